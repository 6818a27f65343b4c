// Syncs on mixer sources that fire in the mixer's time: setting and removing them,
// the relay of the source channel's events, the add-on's own stall and envelope
// syncs, and the queue of deliveries that wait for the mixer's playback.
#include <sched.h>
#include <stdlib.h>

#include "frame/frame.h"
#include "mixer/mixer.h"
#include "pendrel.h"

constexpr uint32_t kSyncTypeMask = 0x00FFFFFF;
constexpr uint32_t kSyncOffset = ORFA_MIXER_SYNC_OFFSET;

// The callbacks of syncs that receive the event's position take a fifth argument; ORFA
// and the application store them under the four-argument type.
template <typename To, typename From>
static inline To *ProcCast(From *proc) {
  return reinterpret_cast<To *>(reinterpret_cast<void (*)()>(proc));
}

static inline uint32_t SyncKind(uint32_t type) { return type & kSyncTypeMask; }

static inline bool IsOwnSyncType(uint32_t type) {
  const uint32_t kind = SyncKind(type);
  return kind == ORFA_MIXER_SYNC_STALL || kind == ORFA_MIXER_SYNC_ENV_END ||
         kind == ORFA_MIXER_SYNC_ENV_NODE;
}

// Mix time without the offset: ORFA calls the application on the source channel itself.
static inline bool CallsDirectly(uint32_t type) {
  return !IsOwnSyncType(type) && (type & (ORFA_SYNC_MIXTIME | kSyncOffset)) == ORFA_SYNC_MIXTIME;
}

// A delivery under way with no lock held (a queued event, or an event of a sync called
// with its offset met outside the mixer's block), so a removal of its sync on another
// thread waits until it has returned. Nodes live on the
// delivering thread's stack, listed under RegistryLock.
struct Delivery {
  uint32_t sync;
  pthread_t thread;
  Delivery *next;
};
static Delivery *g_deliveries = nullptr;
// Mix cycles and deliveries under way on this thread.
static thread_local uint32_t t_callback_depth = 0;

void EnterMixCycle() { t_callback_depth++; }
void LeaveMixCycle() { t_callback_depth--; }

// With RegistryLock held.
static void ListDelivery(Delivery *delivery) {
  delivery->next = g_deliveries;
  g_deliveries = delivery;
}

static void UnlistDelivery(Delivery *delivery) {
  LockRegistry();
  Delivery **link = &g_deliveries;
  while (*link != delivery) link = &(*link)->next;
  *link = delivery->next;
  UnlockRegistry();
}

// Once this returns, no delivery of the sync runs on another thread. Inside a mix
// cycle or a delivery it does not wait: the other delivery's callback may itself be
// waiting for this thread.
static void WaitForDeliveries(uint32_t sync) {
  if (t_callback_depth) return;
  for (;;) {
    bool busy = false;
    LockRegistry();
    for (Delivery *d = g_deliveries; d && !busy; d = d->next)
      busy = d->sync == sync && !pthread_equal(d->thread, pthread_self());
    UnlockRegistry();
    if (!busy) return;
    sched_yield();
  }
}

// Removes a sync from a locked source. The application's removal voids its queued
// events, so that its callback is never called again; a one-time sync's own removal
// once it fired keeps the event it has just queued. False when the source has no such
// sync, or when ORFA already removed a sync that calls the application itself (a
// one-time one that fired).
// The record is handed to the caller, to be released once the mixer's lock is let go.
static bool RemoveLockedSync(MixerSource *source, uint32_t sync, bool void_queued,
                             SourceSync **removed) {
  for (int32_t i = 0; i < source->sync_count; i++) {
    SourceSync *s = source->syncs[i];
    if (!s || s->sync != sync) continue;
    const bool known = ORFA_ChannelRemoveSync(source->channel, sync) || !CallsDirectly(s->type);
    *removed = s;
    source->syncs[i] = nullptr;
    if (!void_queued) return known;
    MixerStream *mixer = source->mixer;
    LockRegistry();
    for (int32_t e = 0; e < mixer->pending_count; e++) {
      PendingSync &entry = mixer->pending[e];
      // Voided, not freed: ORFA still holds the event for this index.
      if (entry.channel == source->channel && entry.sync == sync) entry.channel = kPendingDetached;
    }
    UnlockRegistry();
    return known;
  }
  return false;
}

// The channel is looked up again: a callback run by the caller may have removed the source.
static void RemoveFiredSync(uint32_t channel, uint32_t sync) {
  SourceHold hold = LockSource(channel);
  MixerSource *source = hold.source;
  if (!source) return;
  SourceSync *removed = nullptr;
  RemoveLockedSync(source, sync, false, &removed);
  UnlockSource(&hold);
  Release(removed);
}

// Entries looked at for a free one before the array grows instead. Entries are mostly
// delivered in the order they were queued, so the search, which goes on where the last
// one ended, finds the oldest ones free; a bounded search and a doubling array keep a
// flood of queued events (a short looping source) linear.
constexpr int32_t kPendingSearch = 64;

// Queues a delivery; returns its token (PendingToken), or -1 when the array cannot grow
// (the event is then lost and nothing is written). Only an entry that was delivered or cleared is
// taken: ORFA may still hold an event for any other index, even one that has been
// heard, until it fires the events of that clock step.
static int32_t QueuePending(MixerStream *mixer, const PendingSync &entry) {
  LockRegistry();
  int32_t index = -1;
  const int32_t count = mixer->pending_count;
  const int32_t search = count < kPendingSearch ? count : kPendingSearch;
  for (int32_t n = 0, i = mixer->pending_next; n < search; n++, i++) {
    if (i >= count) i = 0;
    if (mixer->pending[i].channel == 0) {
      index = i;
      break;
    }
  }
  if (index < 0 && count == mixer->pending_capacity && count <= int32_t(kPendingIndexMask / 2)) {
    const int32_t capacity = count < 8 ? 8 : 2 * count;
    void *grown = AllocResize(mixer->pending, sizeof(PendingSync) * size_t(capacity));
    if (grown) {
      mixer->pending = static_cast<PendingSync *>(grown);
      mixer->pending_capacity = capacity;
    }
  }
  uint32_t generation = 0;
  if (index >= 0) {
    generation = (mixer->pending[index].generation + 1) & (0xFFFFFFFFu >> kPendingIndexBits);
  } else if (count < mixer->pending_capacity) {
    index = mixer->pending_count++;
  }
  int32_t token = -1;
  if (index >= 0) {
    mixer->pending[index] = entry;
    mixer->pending[index].generation = generation;
    mixer->pending_next = index + 1;
    token = int32_t(PendingToken(index, generation));
  }
  UnlockRegistry();
  return token;
}

// The entry that ORFA's event names, or null when the entry it was for has been freed
// (and perhaps taken again). With RegistryLock held.
static PendingSync *PendingOfToken(MixerStream *mixer, uint32_t token) {
  const uint32_t index = token & kPendingIndexMask;
  if (index >= uint32_t(mixer->pending_count)) return nullptr;
  PendingSync *entry = &mixer->pending[index];
  return entry->channel != 0 && entry->generation == token >> kPendingIndexBits ? entry : nullptr;
}

// Frees an entry that ORFA will never deliver.
static void DropPending(MixerStream *mixer, uint32_t token) {
  LockRegistry();
  if (PendingSync *entry = PendingOfToken(mixer, token)) FreePending(entry);
  UnlockRegistry();
}

void FireSourceSync(MixerStream *mixer, MixerSource *source, SourceSync *sync, uint64_t position,
                    uint32_t data) {
  // Copies: the application's callback may remove the sync or the source.
  const uint32_t channel = source->channel;
  const uint32_t handle = sync->sync;
  const uint32_t type = sync->type;
  bool remove = (type & ORFA_SYNC_ONETIME) != 0;
  if (type & kSyncOffset) {
    const uint64_t offset = position - g_host->GetStreamPosition(mixer->handle, 0);
    ProcCast<ORFA_SYNCPROC_EX>(sync->proc)(handle, channel, data, sync->user, offset);
  } else if (type & ORFA_SYNC_MIXTIME) {
    if (!g_host->TriggerSync(channel, handle, position, data)) remove = true;
  } else {
    const PendingSync entry = {channel,    data,       handle,   type,
                               sync->parameter, sync->proc, sync->user, position,
                               g_host->GetStreamPosition(mixer->handle, 1), 0};
    const int32_t token = QueuePending(mixer, entry);
    if (token >= 0 &&
        !g_host->TriggerSync(mixer->handle, mixer->mixer_sync, position, uint32_t(token)))
      DropPending(mixer, uint32_t(token));  // never delivered: it must not hold the source
  }
  if (remove) RemoveFiredSync(channel, handle);
}

// The syncs array may grow or lose entries while a callback runs, so it is read afresh
// for every entry.
void FireStallSyncs(MixerStream *mixer, MixerSource *source, uint32_t offset, uint32_t data) {
  for (int32_t i = 0; i < source->sync_count; i++) {
    SourceSync *s = source->syncs[i];
    if (!s || SyncKind(s->type) != ORFA_MIXER_SYNC_STALL) continue;
    FireSourceSync(mixer, source, s, g_host->GetStreamPosition(mixer->handle, 0) + offset, data);
  }
}

void FireEnvelopeSyncs(MixerStream *mixer, MixerSource *source, uint32_t kind, uint64_t position) {
  const Envelope *env = &source->envelope[kind - 1];
  const bool ended = !EnvelopeRuns(env);
  // The node just reached; 0xFFFF right after a loop went back to the first node.
  const uint32_t reached = ended ? env->count : uint32_t(env->current - env->nodes);
  const uint32_t node_data = ((reached - 1) & 0xFFFF) << 16 | kind;
  for (int32_t i = 0; i < source->sync_count; i++) {
    SourceSync *s = source->syncs[i];
    if (!s || (s->parameter != 0 && s->parameter != kind)) continue;
    if (SyncKind(s->type) == ORFA_MIXER_SYNC_ENV_NODE)
      FireSourceSync(mixer, source, s, position, node_data);
    else if (SyncKind(s->type) == ORFA_MIXER_SYNC_ENV_END && ended)
      FireSourceSync(mixer, source, s, position, kind);
  }
}

// The record is only trusted once found among the source's syncs with the relay's handle:
// it may have been removed while ORFA was about to run the relay.
static bool HasSourceSync(const MixerSource *source, const SourceSync *sync, uint32_t handle) {
  for (int32_t i = 0; i < source->sync_count; i++)
    if (source->syncs[i] == sync) return sync->sync == handle;
  return false;
}

void BeginSourceRead(MixerSource *source, uint32_t ahead, uint32_t output) {
  SourceRead *read = &source->read;
  read->start = g_host->GetStreamPosition(source->channel, 0);
  read->serial++;
  read->ahead = ahead;
  read->output = output;
  read->active = 1;
}

void EndSourceRead(MixerSource *source) { source->read.active = 0; }

// Bytes into the read under way where the event of sync at a channel byte position lies:
// the first place after the sync's previous event in this read where the channel stood
// there. A looping channel goes back to 0 at its end, so the data after a wrap holds
// earlier positions, and a loop shorter than the read holds each position once a loop.
static int64_t ReadOffset(MixerSource *source, SourceSync *sync, uint64_t position) {
  const SourceRead *read = &source->read;
  const int64_t after = sync->read_serial == read->serial ? sync->read_offset : -1;
  int64_t offset = int64_t(position - read->start);
  if (position < read->start || offset <= after) {
    const uint64_t loop = SourceLoopBytes(source);
    if (loop && read->start <= loop && position <= loop) {
      // The first loop after the read's start begins where the channel reached its end.
      offset = int64_t(loop - read->start + position);
      if (offset <= after) offset += ((after - offset) / int64_t(loop) + 1) * int64_t(loop);
    }
  }
  sync->read_serial = read->serial;
  sync->read_offset = offset;
  return offset;
}

// The mixer position of an event of sync at a channel byte position. An event met in the
// source pull's read lies where that data is mixed; any other (nothing is being read)
// is placed through the latest mark (at the start of the source's portion) and the read
// state. Without a mark (nothing mixed since the marks were cleared), the start of the
// source's part of the block being mixed.
static uint64_t MapSourceEvent(MixerStream *mixer, MixerSource *source, SourceSync *sync,
                               uint64_t position) {
  const uint64_t frame = MixerFrameBytes(mixer);
  // Source frames from the current frame, and the mixer position where it is mixed.
  int64_t q;
  uint64_t base;
  if (source->read.active) {
    q = int64_t(source->read.ahead) + ReadOffset(source, sync, position) / int64_t(source->frame_bytes);
    base = MixerBlockStart(mixer) + uint64_t(source->read.output) * frame;
  } else if (source->has_latest_mark) {
    // Signed: an event at or just before the current frame maps to the mark, not wraps
    // far ahead.
    q = int64_t(position - source->latest_mark.source_position) / int64_t(source->frame_bytes);
    base = source->latest_mark.mixer_position;
  } else {
    const uint64_t lead_in = (source->state & kStateMixing) ? source->delay : 0;
    return g_host->GetStreamPosition(mixer->handle, 0) + lead_in * frame;
  }
  int64_t frames;
  if (!source->precise_rate) {
    frames = (q * 131072 - int64_t(source->read_position)) / int64_t(source->step);
  } else {
    // 15.49 values do not fit a 64-bit product; the quotient is good to far below a frame.
    frames = int64_t(((long double)q * (long double)kPositionOne -
                      (long double)SourcePosition(source)) /
                     (long double)SourceStep(source));
  }
  if (frames < 0) frames = 0;
  return base + uint64_t(frames) * frame;
}

// An event met outside the mixer's own block (an attribute set on this thread) of a sync
// called with its offset: the callback may free the mixer, whose ChannelLock goes with its
// ORFA stream, so it is called once the hold is given back, as a delivery that a removal
// of the sync waits for. A one-time sync is removed before, so that it fires once.
static void CallAfterHold(SourceHold *hold, SourceSync *sync, uint64_t position, uint32_t data) {
  const uint32_t channel = hold->channel;
  const uint32_t handle = sync->sync;
  ORFA_SYNCPROC_EX *proc = ProcCast<ORFA_SYNCPROC_EX>(sync->proc);
  void *user = sync->user;
  const uint64_t offset = position - g_host->GetStreamPosition(hold->mixer->handle, 0);
  SourceSync *removed = nullptr;
  if (sync->type & ORFA_SYNC_ONETIME) RemoveLockedSync(hold->source, handle, false, &removed);
  Delivery delivery = {handle, pthread_self(), nullptr};
  LockRegistry();
  ListDelivery(&delivery);
  UnlockRegistry();
  UnlockSource(hold);
  Release(removed);
  t_callback_depth++;
  proc(handle, channel, data, user, offset);
  t_callback_depth--;
  UnlistDelivery(&delivery);
}

void SourceSyncRelay(uint32_t relay, uint32_t channel, uint32_t data, void *user,
                     uint64_t position) {
  SourceHold hold = LockSource(channel);
  MixerSource *source = hold.source;
  if (!source) return;  // no longer a source: the event is dropped
  MixerStream *mixer = hold.mixer;  // the callback may detach the source
  SourceSync *sync = static_cast<SourceSync *>(user);
  if (!HasSourceSync(source, sync, relay)) {
    UnlockSource(&hold);
    return;
  }
  const uint64_t at = MapSourceEvent(mixer, source, sync, position);
  if ((sync->type & kSyncOffset) && !mixer->cycling) {
    CallAfterHold(&hold, sync, at, data);
    return;
  }
  FireSourceSync(mixer, source, sync, at, data);
  UnlockSource(&hold);
}

// The mixer is found by its handle: the stream may be freed on another thread while ORFA
// runs this.
void PendingSyncProc(uint32_t, uint32_t channel, uint32_t token, void *) {
  MixerStream *mixer = FindMixer(channel);
  if (!mixer) return;
  PendingSync entry = {};
  Delivery delivery = {0, pthread_self(), nullptr};
  LockRegistry();
  if (PendingSync *queued = PendingOfToken(mixer, token)) {
    entry = *queued;
    FreePending(queued);
  }
  // Cleared by a position reset of the mixer, its sync removed or its source detached.
  const bool deliver = entry.channel != 0 && entry.channel != kPendingDetached;
  if (deliver) {
    delivery.sync = entry.sync;
    ListDelivery(&delivery);
  }
  UnlockRegistry();
  ReleaseMixer(mixer);
  if (!deliver) return;
  t_callback_depth++;
  entry.proc(entry.sync, entry.channel, entry.data, entry.user);
  t_callback_depth--;
  UnlistDelivery(&delivery);
}

void FreeSourceSyncs(MixerSource *source) {
  MixerStream *mixer = source->mixer;
  // A retiring source is owed nothing that may still arrive, but an event already heard
  // may not have fired yet: it keeps its entry and is delivered from its own copy.
  if (!(source->state & kStateRetiring)) {
    LockRegistry();
    for (int32_t i = 0; i < mixer->pending_count; i++)
      if (mixer->pending[i].channel == source->channel)
        mixer->pending[i].channel = kPendingDetached;
    UnlockRegistry();
  }
  for (int32_t i = 0; i < source->sync_count; i++) {
    SourceSync *s = source->syncs[i];
    if (!s) continue;
    ORFA_ChannelRemoveSync(source->channel, s->sync);
    Release(s);
  }
  Release(source->syncs);
  source->syncs = nullptr;
  source->sync_count = 0;
}

extern "C" PENDREL_API uint32_t ORFA_Mixer_ChannelSetSync(uint32_t channel, uint32_t type,
                                                          uint64_t parameter, ORFA_SYNCPROC *proc,
                                                          void *user) {
  // The record is made before the mixer's lock is taken, so that a block waiting for the
  // lock waits for no allocation (the array of slots grows only when none is free).
  SourceSync *sync = static_cast<SourceSync *>(AllocZeroed(sizeof(SourceSync)));
  SourceHold hold = LockSource(channel);
  MixerSource *source = hold.source;
  auto refuse = [&](int error) {
    if (source) UnlockSource(&hold);
    Release(sync);
    return Fail(error, 0u);
  };
  if (!source) return refuse(ORFA_ERROR_HANDLE);
  if ((type & ORFA_SYNC_POSITION_ARG) || SyncKind(type) == ORFA_SYNC_FREE)
    return refuse(ORFA_ERROR_NOTAVAIL);
  // Every kind of sync ends in a call of proc, most of them through the add-on's relay
  // long after this returns: refuse it now rather than crash then.
  if (!proc) return refuse(ORFA_ERROR_ILLPARAM);
  if (!sync) return refuse(ORFA_ERROR_MEM);
  if (!source->mixer->mixer_sync) type |= ORFA_SYNC_MIXTIME;  // a decoding mixer

  // Without a position history the cycle makes no marks for a source without syncs:
  // its first one starts from where the source is now.
  const bool first_sync = !source->syncs;
  int32_t slot = 0;
  while (slot < source->sync_count && source->syncs[slot]) slot++;
  if (slot == source->sync_count &&
      !GrowPointerArray(reinterpret_cast<void ***>(&source->syncs), &source->sync_count))
    return refuse(ORFA_ERROR_MEM);
  sync->type = type;
  sync->parameter = uint32_t(parameter);
  sync->proc = proc;
  sync->user = user;
  source->syncs[slot] = sync;

  uint32_t handle;
  if (IsOwnSyncType(type)) {
    handle = g_host->NewSync(channel, type, proc, user);
  } else if (CallsDirectly(type)) {
    // Heard as it is read: ORFA calls the application directly.
    handle = ORFA_ChannelSetSync(channel, type, parameter, proc, user);
  } else {
    handle = ORFA_ChannelSetSync(channel, type | ORFA_SYNC_MIXTIME | ORFA_SYNC_POSITION_ARG,
                                 parameter, ProcCast<ORFA_SYNCPROC>(SourceSyncRelay),
                                 sync);
  }
  if (!handle) {
    // Out of memory stays that; any other refusal is the type's.
    const int refused = ORFA_ErrorGetCode() == ORFA_ERROR_MEM ? ORFA_ERROR_MEM : ORFA_ERROR_ILLTYPE;
    source->syncs[slot] = nullptr;
    return refuse(refused);
  }
  sync->sync = handle;
  if (first_sync && source->mixer->history_length == 0) RecordPositionMark(source, 0);
  UnlockSource(&hold);
  return Succeed(handle);
}

extern "C" PENDREL_API BOOL ORFA_Mixer_ChannelRemoveSync(uint32_t channel, uint32_t sync) {
  SourceHold hold = LockSource(channel);
  MixerSource *source = hold.source;
  if (!source) return Fail(ORFA_ERROR_HANDLE, 0);
  SourceSync *record = nullptr;
  bool removed = RemoveLockedSync(source, sync, true, &record);
  UnlockSource(&hold);
  Release(record);
  if (!removed) return Fail(ORFA_ERROR_HANDLE, 0);
  WaitForDeliveries(sync);
  return Succeed(1);
}
