// Syncs: setting and removing them, finding the events that fall due, firing them.
#include <algorithm>

#include "host.h"

namespace orfa {

namespace {

bool KnownType(uint32_t type) {
  return type == ORFA_SYNC_POS || type == ORFA_SYNC_END || type == ORFA_SYNC_FREE ||
         type == ORFA_SYNC_ATTRIB;
}

// With m held.
SyncRecord *FindSync(Channel *ch, uint32_t sync) {
  for (SyncRecord &s : ch->syncs)
    if (s.handle == sync) return &s;
  return nullptr;
}

// With m held: the playback buffer offset that holds (or will hold) stream byte
// `position`, following the marks; false when no stretch of the buffer maps it.
bool MapToOffset(const Channel *ch, uint64_t position, uint64_t *offset) {
  for (size_t i = ch->marks.size(); i-- > 0;) {
    const BufferMark &mark = ch->marks[i];
    if (position < mark.position) continue;
    uint64_t at = mark.offset + (position - mark.position);
    if (i + 1 == ch->marks.size() || at < ch->marks[i + 1].offset) {
      *offset = at;
      return true;
    }
  }
  return false;
}

void SortFrom(std::vector<SyncEvent> *events, size_t first) {
  StableSort(*events, first, [](const SyncEvent &a, const SyncEvent &b) { return a.order < b.order; });
}

// Appends a sync and returns with m held. When the array is full, a larger one is made
// before the lock is taken and swapped in under it (the old storage goes with `spare`,
// which the caller declares before the lock, so it is freed after the lock): the
// stream's reader, which takes m, never waits for an allocation.
std::unique_lock<std::mutex> AppendSync(Channel *ch, const SyncRecord &record,
                                        std::vector<SyncRecord> *spare) {
  for (;;) {
    size_t wanted;
    {
      std::unique_lock<std::mutex> hold(ch->m);
      if (ch->syncs.size() < ch->syncs.capacity()) {
        ch->syncs.push_back(record);
        return hold;
      }
      wanted = ch->syncs.capacity() ? 2 * ch->syncs.capacity() : 4;
      if (spare->capacity() >= wanted) {
        spare->assign(ch->syncs.begin(), ch->syncs.end());
        spare->push_back(record);
        ch->syncs.swap(*spare);
        return hold;
      }
    }
    spare->reserve(wanted);
  }
}

}  // namespace

void CollectPositionEvents(Channel *ch, uint64_t from, uint32_t bytes, bool end, uint64_t end_pos,
                           double base, std::vector<SyncEvent> *events) {
  size_t first = events->size();
  for (const SyncRecord &s : ch->syncs) {
    if (s.triggered) continue;
    uint32_t type = s.type & kSyncTypeMask;
    if (type == ORFA_SYNC_POS && s.param >= from && s.param - from < bytes)
      events->push_back({s.handle, 0, s.param, 0, base + double(s.param - from)});
    else if (type == ORFA_SYNC_END && end)
      events->push_back({s.handle, 0, end_pos, 0, base + bytes});
  }
  SortFrom(events, first);
}

void CollectTypeEvents(Channel *ch, uint32_t type, uint32_t data, uint64_t position,
                       std::vector<SyncEvent> *events) {
  std::lock_guard<std::mutex> hold(ch->m);
  for (const SyncRecord &s : ch->syncs)
    if (!s.triggered && (s.type & kSyncTypeMask) == type)
      events->push_back({s.handle, data, position, 0, 0.0});
}

void CountDataSyncs(Channel *ch) {
  uint32_t n = 0;
  for (const SyncRecord &s : ch->syncs) {
    uint32_t type = s.type & kSyncTypeMask;
    if (!s.triggered && (type == ORFA_SYNC_POS || type == ORFA_SYNC_END)) n++;
  }
  ch->data_syncs.store(n, std::memory_order_release);
}

bool IsMixTime(Channel *ch, uint32_t sync) {
  SyncRecord *s = FindSync(ch, sync);
  return s && (s->type & ORFA_SYNC_MIXTIME);
}

void FireEvent(Channel *ch, const SyncEvent &ev) {
  SyncRecord s;
  {
    std::lock_guard<std::mutex> hold(ch->m);
    SyncRecord *found = FindSync(ch, ev.sync);
    if (!found) return;  // removed meanwhile, or a one-time sync that fired
    s = *found;
    if (s.type & ORFA_SYNC_ONETIME) {
      ch->syncs.erase(ch->syncs.begin() + (found - ch->syncs.data()));
      CountDataSyncs(ch);
    }
  }
  if (s.type & ORFA_SYNC_POSITION_ARG)
    reinterpret_cast<ORFA_SYNCPROC_EX *>(reinterpret_cast<void (*)(void)>(s.proc))(s.handle, ch->handle, ev.data, s.user, ev.position);
  else
    s.proc(s.handle, ch->handle, ev.data, s.user);
}

void FireEvents(Channel *ch, std::vector<SyncEvent> &events) {
  for (const SyncEvent &ev : events) FireEvent(ch, ev);
}

void FireType(Channel *ch, uint32_t type, uint32_t data) {
  uint64_t position;
  {
    std::lock_guard<std::mutex> hold(ch->m);
    position = OwnPosition(ch);
  }
  std::vector<SyncEvent> events;
  CollectTypeEvents(ch, type, data, position, &events);
  FireEvents(ch, events);
}

// HostFunctions slot 6.
uint32_t NewSync(uint32_t handle, uint32_t type, ORFA_SYNCPROC *proc, void *user) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return 0;
  if (!proc) {
    SetError(ORFA_ERROR_ILLPARAM);
    return 0;
  }
  if (AllocationFails()) {
    SetError(ORFA_ERROR_MEM);
    return 0;
  }
  uint32_t sync = NewHandle();
  std::vector<SyncRecord> spare;
  std::unique_lock<std::mutex> hold = AppendSync(ch.get(), {sync, type, 0, proc, user, true}, &spare);
  SetError(ORFA_OK);
  return sync;
}

// HostFunctions slot 7.
BOOL TriggerSync(uint32_t handle, uint32_t sync, uint64_t position, uint32_t data) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return FALSE;
  SyncEvent ev{sync, data, position, position, 0.0};
  bool now = false;
  {
    std::lock_guard<std::mutex> hold(ch->m);
    SyncRecord *s = FindSync(ch.get(), sync);
    if (!s) {
      SetError(ORFA_ERROR_HANDLE);
      return FALSE;
    }
    if (s->type & ORFA_SYNC_MIXTIME) {
      now = true;
    } else if (ch->decoding) {
      // Waits until the data has been taken past the position. A memory read moves
      // `taken` without this lock: the flag goes up before `taken` is read, and the read
      // looks at the flag after moving `taken`, so this call or that read fires it.
      ch->taken_waiting = true;
      if (position < ch->taken) {
        now = true;
        ch->taken_waiting = !ch->taken_events.empty();
      } else {
        ch->taken_events.push_back(ev);
      }
    } else {
      // Waits until the position is heard; a position already heard fires at the
      // next step of the clock.
      uint64_t at = ch->consumed;
      if (MapToOffset(ch.get(), position, &at)) at = std::max(at, ch->consumed);
      ev.at = at;
      ch->heard_events.push_back(ev);
    }
  }
  if (now) FireEvent(ch.get(), ev);
  SetError(ORFA_OK);
  return TRUE;
}

}  // namespace orfa

using namespace orfa;

ORFA_EXPORT uint32_t ORFA_ChannelSetSync(uint32_t handle, uint32_t type, uint64_t param,
                                         ORFA_SYNCPROC *proc, void *user) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return 0;
  if (!proc) {
    SetError(ORFA_ERROR_ILLPARAM);
    return 0;
  }
  uint32_t base = type & kSyncTypeMask;
  if (ch->kind == Kind::Addon && ch->funcs.SetSync && base != ORFA_SYNC_FREE && base != ORFA_SYNC_ATTRIB) {
    ChannelLockGuard lock(ch.get());
    if (ch->freed) {
      SetError(ORFA_ERROR_HANDLE);
      return 0;
    }
    SetError(ORFA_OK);
    uint32_t sync = ch->funcs.SetSync(ch->user, type, param, proc, user);
    if (!sync) {
      if (GetError() == ORFA_OK) SetError(ORFA_ERROR_ILLTYPE);
      return 0;
    }
    std::lock_guard<std::mutex> hold(ch->m);
    ch->addon_syncs.push_back(sync);
    return sync;
  }
  if (!KnownType(base)) {
    SetError(ORFA_ERROR_ILLTYPE);
    return 0;
  }
  if (AllocationFails()) {
    SetError(ORFA_ERROR_MEM);
    return 0;
  }
  uint32_t sync = NewHandle();
  std::vector<SyncRecord> spare;
  std::unique_lock<std::mutex> hold = AppendSync(ch.get(), {sync, type, param, proc, user, false}, &spare);
  CountDataSyncs(ch.get());
  // A heard-time position sync on data already buffered but not yet heard.
  uint64_t at = 0;
  if (base == ORFA_SYNC_POS && !ch->decoding && !(type & ORFA_SYNC_MIXTIME) &&
      MapToOffset(ch.get(), param, &at) && at >= ch->consumed && at < ch->written)
    ch->heard_events.push_back({sync, 0, param, at, 0.0});
  SetError(ORFA_OK);
  return sync;
}

ORFA_EXPORT BOOL ORFA_ChannelRemoveSync(uint32_t handle, uint32_t sync) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return FALSE;
  // Only a sync that the add-on's SetSync made goes back to its RemoveSync; the
  // host's own syncs (an add-on's NewSync syncs among them) are the host's alone.
  bool handed = false;
  {
    std::lock_guard<std::mutex> hold(ch->m);
    auto &own = ch->addon_syncs;
    for (size_t i = 0; i < own.size(); i++) {
      if (own[i] != sync) continue;
      own.erase(own.begin() + long(i));
      handed = true;
      break;
    }
  }
  if (handed && ch->funcs.RemoveSync) {
    ChannelLockGuard lock(ch.get());
    if (!ch->freed) ch->funcs.RemoveSync(ch->user, sync);
  }
  bool found = false;
  {
    std::lock_guard<std::mutex> hold(ch->m);
    if (SyncRecord *s = FindSync(ch.get(), sync)) {
      ch->syncs.erase(ch->syncs.begin() + (s - ch->syncs.data()));
      CountDataSyncs(ch.get());
      found = true;
    }
  }
  if (!found && !handed) {
    SetError(ORFA_ERROR_HANDLE);
    return FALSE;
  }
  SetError(ORFA_OK);
  return TRUE;
}
