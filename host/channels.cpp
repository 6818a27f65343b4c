// The handle table and the channel functions: play state, information, flags,
// attributes, positions and lengths.
#include <cmath>
#include <map>

#include "host.h"

namespace orfa {

namespace {

LeafMutex g_table_lock;  // taken by the update thread at every step
std::map<uint32_t, ChannelRef> g_table;
std::atomic<uint32_t> g_next_handle{1};

// Each thread keeps weak references to the channels it looked up, by handle, so that
// a mixer that reads its sources every block takes no lock shared with other threads
// to find them. Handles are never reused, so a slot can only name its own channel;
// one that has left the table is refused by `listed` while references to it remain,
// and one that is gone fails to lock.
constexpr uint32_t kLookupSlots = 1024;
// Handle 0 marks an unused slot, as handles start at 1. The weak reference does not keep a removed
// channel alive.
struct LookupSlot {
  uint32_t handle = 0;
  std::weak_ptr<Channel> channel;
};
thread_local std::unique_ptr<LookupSlot[]> t_lookups;

// Priority-inheriting, so that a real-time playback or pulling thread that waits for a
// stream's lock lifts an ordinary holder to its priority (the holders' work is short).
void InitRecursive(pthread_mutex_t *mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

// Also guards the array access: the attribute code itself is the index into `attributes`, so both
// attribute calls must check it here first.
bool KnownAttribute(uint32_t attrib) {
  return attrib == ORFA_ATTRIB_FREQ || attrib == ORFA_ATTRIB_VOL || attrib == ORFA_ATTRIB_PAN ||
         attrib == ORFA_ATTRIB_QUALITY;
}

// Bytes of a position in mode 0 or 1 (with the decode-to flag removed); false for
// another mode or an overflow.
bool ModeToBytes(const Channel *ch, uint64_t position, uint32_t mode, uint64_t *bytes) {
  // Bytes are rounded down to a whole frame: with 4-byte frames, position 10 becomes 8.
  if (mode == ORFA_POS_BYTE) {
    *bytes = position - position % ch->frame_bytes;
    return true;
  }
  // The limit is tested by division, before the multiplication could wrap. With 4-byte frames,
  // frame 3 becomes byte 12.
  if (mode == ORFA_POS_FRAME && position <= ORFA_FAIL64 / ch->frame_bytes) {
    *bytes = position * ch->frame_bytes;
    return true;
  }
  return false;
}

// A played (not decoding) channel, or error 38 and null.
ChannelRef FindPlayable(uint32_t handle) {
  ChannelRef ch = FindChannel(handle);
  if (ch && ch->decoding) {
    SetError(ORFA_ERROR_DECODE);
    return nullptr;
  }
  return ch;
}

// With the ChannelLock held: the add-on stream's position change, CanSetPosition
// first and SetPosition only after TRUE. The slots' own error code stands on failure.
bool SetAddonPosition(Channel *ch, uint64_t position, uint32_t mode) {
  if (!ch->funcs.CanSetPosition || !ch->funcs.SetPosition) {
    SetError(ORFA_ERROR_NOTAVAIL);
    return false;
  }
  // Cleared first, so that after a refusal a code set by the slot can be told from none; only in
  // the latter case is the general position error used.
  SetError(ORFA_OK);
  if (!ch->funcs.CanSetPosition(ch->user, position, mode)) {
    if (GetError() == ORFA_OK) SetError(ORFA_ERROR_POSITION);
    return false;
  }
  {
    // `m` is held just for the flush and dropped again before the SetPosition slot runs, since
    // nothing may be called under it. The ChannelLock stays held throughout.
    std::lock_guard<std::mutex> hold(ch->m);
    FlushBuffer(ch);
    if (!(mode & ORFA_POS_DECODETO)) SetStreamPosition(ch, 0);
  }
  uint64_t reached = ch->funcs.SetPosition(ch->user, position, mode);
  std::lock_guard<std::mutex> hold(ch->m);
  // The slot answers the position it really reached, which may differ from the one asked for; a
  // failure value counts as 0.
  SetStreamPosition(ch, reached == ORFA_FAIL64 ? 0 : reached);
  return true;
}

// With the ChannelLock held: a memory or file stream's position change.
bool SetDataPosition(Channel *ch, uint64_t position, uint32_t mode) {
  uint64_t bytes = 0;
  // The decode-to flag is removed for the conversion only; the range check below still needs it.
  if (!ModeToBytes(ch, position, mode & ~uint32_t(ORFA_POS_DECODETO), &bytes)) {
    SetError(ORFA_ERROR_NOTAVAIL);
    return false;
  }
  std::lock_guard<std::mutex> hold(ch->m);
  // The exact end of the data is a valid target. Decode-to can only move forward: from byte 800, a
  // target of 400 is refused, while 800 itself is accepted.
  if (bytes > ch->data_length || ((mode & ORFA_POS_DECODETO) && bytes < OwnPosition(ch))) {
    SetError(ORFA_ERROR_POSITION);
    return false;
  }
  FlushBuffer(ch);
  SetStreamPosition(ch, bytes);
  return true;
}

}  // namespace

Channel::Channel() {
  InitRecursive(&locks[0]);
  InitRecursive(&locks[1]);
}

Channel::~Channel() {
  pthread_mutex_destroy(&locks[1]);
  pthread_mutex_destroy(&locks[0]);
}

// Once the count has gone round (2^32 handles), 0 and the handles of channels still in the
// table are stepped over: a handle never names two channels.
uint32_t NewHandle() {
  for (;;) {
    const uint32_t handle = g_next_handle.fetch_add(1);
    if (handle == 0) continue;
    std::lock_guard<std::mutex> hold(g_table_lock);
    if (g_table.find(handle) == g_table.end()) return handle;
  }
}

// The table's node is made before its lock is taken, and a removed one freed after it is
// let go: the update thread takes that lock at every step.
void AddChannel(const ChannelRef &ch) {
  std::map<uint32_t, ChannelRef> made;
  made.emplace(ch->handle, ch);
  auto node = made.extract(made.begin());
  std::lock_guard<std::mutex> hold(g_table_lock);
  g_table.insert(std::move(node));
  ch->listed = true;
}

// Tries the calling thread's cache, then the table under its lock, and remembers what the table
// gave. Success leaves the error code alone.
ChannelRef FindChannel(uint32_t handle) {
  LookupSlot *slots = t_lookups.get();
  if (slots) {
    LookupSlot &slot = slots[handle % kLookupSlots];
    if (slot.handle == handle) {
      ChannelRef ch = slot.channel.lock();
      if (ch && ch->listed.load(std::memory_order_acquire)) return ch;
    }
  }
  ChannelRef ch;
  {
    std::lock_guard<std::mutex> hold(g_table_lock);
    auto it = g_table.find(handle);
    if (it != g_table.end()) ch = it->second;
  }
  if (!ch) {
    SetError(ORFA_ERROR_HANDLE);
    return nullptr;
  }
  if (!slots) {
    // If this allocation fails, lookups still work and simply go to the table each time.
    t_lookups.reset(new (std::nothrow) LookupSlot[kLookupSlots]);
    slots = t_lookups.get();
  }
  // Replaces whatever shared the slot: handles 1 and 1025 both use slot 1, so using them in turn
  // goes back to the table.
  if (slots) slots[handle % kLookupSlots] = LookupSlot{handle, ch};
  return ch;
}

void RemoveChannel(uint32_t handle) {
  decltype(g_table)::node_type last;  // released after the table lock
  std::lock_guard<std::mutex> hold(g_table_lock);
  auto it = g_table.find(handle);
  if (it == g_table.end()) return;
  it->second->listed.store(false, std::memory_order_release);
  last = g_table.extract(it);
}

std::vector<ChannelRef> DeviceChannels(uint32_t device) {
  std::vector<ChannelRef> out;
  DeviceChannels(device, &out);
  return out;
}

void DeviceChannels(uint32_t device, std::vector<ChannelRef> *out) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  for (auto &entry : g_table)
    if (entry.second->device == device) out->push_back(entry.second);
}

// `heard` is a plain integer, so callers hold `m`; `taken` is atomic.
uint64_t OwnPosition(Channel *ch) { return ch->decoding ? ch->taken.load() : ch->heard; }

uint64_t BytesInMode(const Channel *ch, uint64_t bytes, uint32_t mode) {
  if (mode != ORFA_POS_BYTE && mode != ORFA_POS_FRAME) {
    SetError(ORFA_ERROR_NOTAVAIL);
    return ORFA_FAIL64;
  }
  SetError(ORFA_OK);
  // Frames round down: with 4-byte frames, 14 bytes give frame 3.
  return mode == ORFA_POS_BYTE ? bytes : bytes / ch->frame_bytes;
}

}  // namespace orfa

using namespace orfa;

ORFA_EXPORT BOOL ORFA_ChannelPlay(uint32_t handle, BOOL restart) {
  ChannelRef ch = FindPlayable(handle);
  if (!ch) return FALSE;
  if (DeviceLost(ch->device)) {
    SetError(ORFA_ERROR_DRIVER);
    return FALSE;
  }
  std::vector<SyncEvent> fire;
  {
    ChannelLockGuard lock(ch.get());
    if (ch->freed) {
      SetError(ORFA_ERROR_HANDLE);
      return FALSE;
    }
    uint32_t state = ch->state.load();
    if (state == ORFA_ACTIVE_PAUSED && !restart) {
      ch->state = ch->fill ? ORFA_ACTIVE_PLAYING : ORFA_ACTIVE_STALLED;
      RetractDeviceOutput(ch->device);
      SetError(ORFA_OK);
      return TRUE;
    }
    if ((state == ORFA_ACTIVE_PLAYING || state == ORFA_ACTIVE_STALLED) && !restart) {
      SetError(ORFA_OK);
      return TRUE;
    }
    {
      std::lock_guard<std::mutex> hold(ch->m);
      // A restart, or a play after the end, begins again: memory and file streams
      // from their start, other streams with an empty buffer.
      if (restart || ch->source_ended) {
        FlushBuffer(ch.get());
        if (ch->kind == Kind::Memory || ch->kind == Kind::File) SetStreamPosition(ch.get(), 0);
        ch->source_ended = false;
      }
      if (ch->fill == 0) {
        // The buffer length is read each time a stream starts playing.
        ch->capacity = BufferBytesFor(ch.get(), BufferMs());
        ch->ring.assign(ch->capacity, 0);
        ch->head = 0;
      }
      ch->state = ORFA_ACTIVE_PLAYING;
    }
    FillBuffer(ch.get(), ch->capacity, &fire);
  }
  RetractDeviceOutput(ch->device);
  FireEvents(ch.get(), fire);
  SetError(ORFA_OK);
  return TRUE;
}

ORFA_EXPORT BOOL ORFA_ChannelStop(uint32_t handle) {
  ChannelRef ch = FindPlayable(handle);
  if (!ch) return FALSE;
  {
    ChannelLockGuard lock(ch.get());
    std::lock_guard<std::mutex> hold(ch->m);
    ch->state = ORFA_ACTIVE_STOPPED;
    // Memory and file streams resume where they were heard; for other streams the
    // buffered data is lost.
    uint64_t heard = ch->heard;
    FlushBuffer(ch.get());
    if (ch->kind == Kind::Memory || ch->kind == Kind::File) {
      SetStreamPosition(ch.get(), heard);
      ch->source_ended = false;
    }
  }
  RetractDeviceOutput(ch->device);
  if (ch->flags & ORFA_STREAM_AUTOFREE) FreeStream(handle);
  SetError(ORFA_OK);
  return TRUE;
}

ORFA_EXPORT BOOL ORFA_ChannelPause(uint32_t handle) {
  ChannelRef ch = FindPlayable(handle);
  if (!ch) return FALSE;
  uint32_t state = ch->state.load();
  if (state != ORFA_ACTIVE_PLAYING && state != ORFA_ACTIVE_STALLED) {
    SetError(state == ORFA_ACTIVE_PAUSED ? ORFA_ERROR_ALREADY : ORFA_ERROR_NOPLAY);
    return FALSE;
  }
  ch->state = ORFA_ACTIVE_PAUSED;
  RetractDeviceOutput(ch->device);
  SetError(ORFA_OK);
  return TRUE;
}

ORFA_EXPORT uint32_t ORFA_ChannelIsActive(uint32_t handle) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return ORFA_ACTIVE_STOPPED;
  SetError(ORFA_OK);
  // A decoding channel has no play state of its own: it counts as playing until its source has
  // ended.
  if (ch->decoding) return ch->source_ended ? ORFA_ACTIVE_STOPPED : ORFA_ACTIVE_PLAYING;
  return ch->state.load();
}

ORFA_EXPORT BOOL ORFA_ChannelGetInfo(uint32_t handle, ORFA_CHANNELINFO *info) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return FALSE;
  if (!info) {
    SetError(ORFA_ERROR_ILLPARAM);
    return FALSE;
  }
  *info = ORFA_CHANNELINFO{ch->rate, ch->chans, ch->flags.load(), ch->ctype, ch->sample_size * 8,
                           ch->device, ch->handle, 0};
  // The add-on's slot runs last and can overwrite the fields the host has just filled in.
  if (ch->kind == Kind::Addon && ch->funcs.GetInfo) {
    ChannelLockGuard lock(ch.get());
    if (!ch->freed) ch->funcs.GetInfo(ch->user, info);
  }
  SetError(ORFA_OK);
  return TRUE;
}

ORFA_EXPORT uint32_t ORFA_ChannelFlags(uint32_t handle, uint32_t flags, uint32_t mask) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return ORFA_FAIL32;
  // Sample format and decode mode are settled at creation, because frame size and buffers depend
  // on them, so no mask can change them.
  const uint32_t fixed = kFormatBits | ORFA_STREAM_DECODE;
  ChannelLockGuard lock(ch.get());
  uint32_t old = ch->flags.load();
  if (ch->kind == Kind::Addon && ch->funcs.SetFlags) {
    // A mask of 0 only reads the flags and does not call the slot.
    if (mask) {
      // Bits in the mask come from `flags`, the others from `old`. The slot may then answer with
      // fewer or other flags, and its answer is what gets stored.
      uint32_t wanted = ((old & ~mask) | (flags & mask)) & ~fixed;
      uint32_t kept = ch->freed ? wanted : ch->funcs.SetFlags(ch->user, wanted);
      ch->flags = (kept & ~fixed) | (old & fixed);
    }
  } else {
    // Other streams can change only these two flags; further mask bits are ignored without an
    // error.
    mask &= ORFA_SAMPLE_LOOP | ORFA_STREAM_AUTOFREE;
    ch->flags = (old & ~mask) | (flags & mask);
  }
  SetError(ORFA_OK);
  return ch->flags.load();
}

ORFA_EXPORT BOOL ORFA_ChannelGetAttribute(uint32_t handle, uint32_t attrib, float *value) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return FALSE;
  if (!KnownAttribute(attrib)) {
    SetError(ORFA_ERROR_ILLTYPE);
    return FALSE;
  }
  if (!value) {
    SetError(ORFA_ERROR_ILLPARAM);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> hold(ch->m);
    *value = ch->attributes[attrib];
  }
  SetError(ORFA_OK);
  return TRUE;
}

ORFA_EXPORT BOOL ORFA_ChannelSetAttribute(uint32_t handle, uint32_t attrib, float value) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return FALSE;
  if (!KnownAttribute(attrib)) {
    SetError(ORFA_ERROR_ILLTYPE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> hold(ch->m);
    ch->attributes[attrib] = value;
  }
  // Fired after `m` is released, since no callback may run under it.
  FireType(ch.get(), ORFA_SYNC_ATTRIB, attrib);
  SetError(ORFA_OK);
  return TRUE;
}

ORFA_EXPORT BOOL ORFA_ChannelSetPosition(uint32_t handle, uint64_t position, uint32_t mode) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return FALSE;
  bool done = false;
  {
    ChannelLockGuard lock(ch.get());
    if (ch->freed) {
      SetError(ORFA_ERROR_HANDLE);
      return FALSE;
    }
    if (ch->kind == Kind::Addon) done = SetAddonPosition(ch.get(), position, mode);
    else if (ch->kind == Kind::User) SetError(ORFA_ERROR_NOTAVAIL);
    else done = SetDataPosition(ch.get(), position, mode);
  }
  if (done) RetractDeviceOutput(ch->device);
  if (done) SetError(ORFA_OK);
  return done ? TRUE : FALSE;
}

ORFA_EXPORT uint64_t ORFA_ChannelGetPosition(uint32_t handle, uint32_t mode) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return ORFA_FAIL64;
  uint64_t own;
  {
    // Released before the add-on branch takes the ChannelLock; taking them the other way round
    // would break the lock order.
    std::lock_guard<std::mutex> hold(ch->m);
    own = OwnPosition(ch.get());
  }
  if (ch->kind == Kind::Addon && ch->funcs.GetPosition) {
    ChannelLockGuard lock(ch.get());
    // Set before the slot runs, so an error code the slot sets survives the return.
    SetError(ORFA_OK);
    return ch->freed ? ORFA_FAIL64 : ch->funcs.GetPosition(ch->user, own, mode);
  }
  return BytesInMode(ch.get(), own, mode);
}

ORFA_EXPORT uint64_t ORFA_ChannelGetLength(uint32_t handle, uint32_t mode) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return ORFA_FAIL64;
  if (ch->kind == Kind::Addon && ch->funcs.GetLength) {
    ChannelLockGuard lock(ch.get());
    SetError(ORFA_OK);
    return ch->freed ? ORFA_FAIL64 : ch->funcs.GetLength(ch->user, mode);
  }
  if (ch->kind != Kind::Memory && ch->kind != Kind::File) {
    SetError(ORFA_ERROR_NOTAVAIL);
    return ORFA_FAIL64;
  }
  uint64_t length;
  {
    std::lock_guard<std::mutex> hold(ch->m);  // a file cut short shortens as it is read
    length = ch->data_length;
  }
  return BytesInMode(ch.get(), length, mode);
}

ORFA_EXPORT uint64_t ORFA_ChannelSeconds2Bytes(uint32_t handle, double seconds) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return ORFA_FAIL64;
  double frames = std::floor(seconds * ch->rate);
  // Written as a negated comparison so that NaN is refused along with negative times. The second
  // test keeps the product within 64 bits.
  if (!(frames >= 0) || frames * ch->frame_bytes >= 18446744073709551615.0) {
    SetError(ORFA_ERROR_ILLPARAM);
    return ORFA_FAIL64;
  }
  SetError(ORFA_OK);
  // Whole frames only: 0.5 s at 44100 Hz with 4-byte frames is 22050 frames, or 88200 bytes.
  return uint64_t(frames) * ch->frame_bytes;
}

ORFA_EXPORT double ORFA_ChannelBytes2Seconds(uint32_t handle, uint64_t bytes) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return -1.0;
  SetError(ORFA_OK);
  // The integer division drops a partial frame: 88203 bytes of 4-byte frames at 44100 Hz still
  // give 0.5 s.
  return double(bytes / ch->frame_bytes) / ch->rate;
}

ORFA_EXPORT uint32_t ORFA_ChannelGetDevice(uint32_t handle) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return ORFA_FAIL32;
  SetError(ORFA_OK);
  return ch->device;
}
