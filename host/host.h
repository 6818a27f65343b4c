// host.h - liborfa's private declarations: the channel and device records and the
// operations the host's files share.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orfa.h"

#define ORFA_EXPORT extern "C" __attribute__((visibility("default")))

namespace orfa {

// Device 0 (silent), device 1 (the sound server's default output) and one device
// for each further output the server lists.
constexpr uint32_t kDevices = 32;
constexpr uint32_t kMaxChannels = 1024;  // channels per frame a stream may have
constexpr uint32_t kFormatBits = ORFA_SAMPLE_8BITS | ORFA_SAMPLE_FLOAT;
constexpr uint32_t kSyncTypeMask = 0x00FFFFFF;  // sync type without its flags

// Allocation failure injection, compiled into the test build only (ORFA_FAULT_INJECTION,
// fault_injection.cpp): FailAllocationAt(n) makes the n-th allocation from now fail (0
// disarms), InjectedFailureFired tells whether it did and disarms. The host asks
// AllocationFails before each allocation that a call can report as error 1.
#ifdef ORFA_FAULT_INJECTION
bool AllocationFails();
void FailAllocationAt(uint32_t n);
bool InjectedFailureFired();
#else
inline bool AllocationFails() { return false; }
#endif

// Errors (errors_config.cpp).
void SetError(int code);
int GetError();

// Configuration (errors_config.cpp).
uint32_t BufferMs();
uint32_t UpdatePeriodMs();
uint32_t DevBufferMs();  // ORFA_CONFIG_DEV_BUFFER
constexpr uint32_t kDefaultDevBufferMs = 40;
constexpr uint32_t kMaxDevBufferMs = 2000;
BOOL RegisterConfigHandler(ORFA_CONFIGPROC *proc, BOOL remove);
const ORFA_HOSTFUNCTIONS *HostTable();

enum class Kind { User, Memory, File, Addon };

struct FileDecoder;  // file_streams.cpp: the open file of a file stream

// Bytes per sample for a stream's flags.
inline uint32_t SampleSize(uint32_t flags) {
  if (flags & ORFA_SAMPLE_FLOAT) return 4;
  return (flags & ORFA_SAMPLE_8BITS) ? 1 : 2;
}

struct SyncRecord {
  uint32_t handle;
  uint32_t type;  // with its flags
  uint64_t param;
  ORFA_SYNCPROC *proc;
  void *user;
  bool triggered;  // made by NewSync: fires only through TriggerSync
};

// A sync that has fallen due or waits to. `at` is a playback buffer offset for
// heard-time events of a played stream, or a stream byte position for a decoding
// stream's triggered events; `order` sorts the events of one read.
struct SyncEvent {
  uint32_t sync;
  uint32_t data;
  uint64_t position;  // the event's byte position (the 5th callback argument)
  uint64_t at;
  double order;
};

// Where a stretch of the playback buffer went on a real output: `bytes` from buffer
// offset `from` were mixed into device frames [frame, frame + frames), starting at
// resampling phase `phase` (32.32) after `from`.
struct SentSpan {
  uint64_t frame;
  uint32_t frames;
  uint64_t from;
  uint32_t bytes;
  uint64_t phase;
};

// Where a stretch of the playback buffer came from: buffer offset `offset` holds
// stream byte `position`, and so on until the next mark.
struct BufferMark {
  uint64_t offset;
  uint64_t position;
};

// A first-in first-out queue in one ring that keeps its storage: a push grows it (to
// twice its size) only when it is full, a pop or clear never frees, so a queue whose
// length stays bounded stops allocating once it has reached that length.
template <typename T>
class KeptQueue {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T &operator[](size_t i) { return ring_[(first_ + i) & (ring_.size() - 1)]; }
  const T &operator[](size_t i) const { return ring_[(first_ + i) & (ring_.size() - 1)]; }
  T &front() { return (*this)[0]; }
  const T &front() const { return (*this)[0]; }
  void pop_front() {
    first_ = (first_ + 1) & (ring_.size() - 1);
    count_--;
  }
  T &back() { return (*this)[count_ - 1]; }
  void pop_back() { count_--; }
  void clear() { first_ = count_ = 0; }
  void push_back(const T &item) {
    if (count_ == ring_.size()) {
      std::vector<T> grown(ring_.empty() ? 8 : ring_.size() * 2);
      for (size_t i = 0; i < count_; i++) grown[i] = (*this)[i];
      ring_.swap(grown);
      first_ = 0;
    }
    ring_[(first_ + count_) & (ring_.size() - 1)] = item;
    count_++;
  }

 private:
  std::vector<T> ring_;  // a power of two in length
  size_t first_ = 0;
  size_t count_ = 0;
};

// A working vector of the audio path, borrowed for one call from the calling thread's
// own set: each nesting depth (a callback that enters the host again on the same
// thread) has its vector, which keeps its capacity from call to call, so the steps,
// reads and fills of steady play allocate nothing. Empty when borrowed and when given
// back, so that it holds no reference past the call.
template <typename T>
class Scratch {
 public:
  Scratch() : v(Borrow()) {}
  ~Scratch() {
    v.clear();
    Pool().depth--;
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  std::vector<T> &v;

 private:
  static constexpr size_t kScratchStart = 64;
  struct Set {
    std::vector<std::unique_ptr<std::vector<T>>> vectors;
    size_t depth = 0;
  };
  static Set &Pool() {
    thread_local Set set;
    return set;
  }
  static std::vector<T> &Borrow() {
    Set &set = Pool();
    if (set.depth == set.vectors.size()) {
      set.vectors.push_back(std::make_unique<std::vector<T>>());
      set.vectors.back()->reserve(kScratchStart);  // past what most steps need
    }
    std::vector<T> &mine = *set.vectors[set.depth++];
    mine.clear();
    return mine;
  }
};

// Sorts v[first..] stably, as std::stable_sort does, through a Scratch buffer instead
// of one allocated for each sort: a merge of runs that double in length.
template <typename T, typename Less>
void StableSort(std::vector<T> &v, size_t first, Less less) {
  const size_t n = v.size() - first;
  if (n < 2) return;
  Scratch<T> borrowed;
  std::vector<T> &other = borrowed.v;
  other.resize(n);
  T *from = v.data() + first;
  T *to = other.data();
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t a = lo, b = mid, k = lo;
      while (a < mid && b < hi) to[k++] = std::move(less(from[b], from[a]) ? from[b++] : from[a++]);
      while (a < mid) to[k++] = std::move(from[a++]);
      while (b < hi) to[k++] = std::move(from[b++]);
    }
    std::swap(from, to);
  }
  if (from != v.data() + first) std::move(from, from + n, v.data() + first);
}

// A std::mutex whose POSIX mutex inherits priority, as the ChannelLocks do: for the locks
// that a real-time playback or pulling thread takes too (a stream's leaf lock, the
// handle table's).
struct LeafMutex : std::mutex {
  LeafMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_destroy(native_handle());
    pthread_mutex_init(native_handle(), &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~LeafMutex() { pthread_mutex_destroy(native_handle()); }
};

// One channel (stream). Shared-owned: lookups hand out references, so a concurrent
// free never leaves a caller with a dangling record.
//
// Locks: locks[0] is the ChannelLock, held around the stream's own procedure and
// StreamFunctions slots and around every change of its data, buffer and positions;
// locks[1] is the PositionLock, which the host itself never takes. `m` is a leaf
// lock for syncs, pending events, attributes, flags and position counters: nothing
// is called and no other lock is taken while it is held. Order: ChannelLock, then m.
struct Channel {
  pthread_mutex_t locks[2];
  LeafMutex m;

  uint32_t handle = 0;
  uint32_t device = 0;
  uint32_t rate = 0;
  uint32_t chans = 0;
  uint32_t sample_size = 2;
  uint32_t frame_bytes = 2;
  uint32_t ctype = ORFA_CTYPE_STREAM;
  Kind kind = Kind::User;
  bool decoding = false;
  std::atomic<uint32_t> flags{0};

  ORFA_STREAMPROC *proc = nullptr;
  void *user = nullptr;
  ORFA_STREAMFUNCTIONS funcs{};
  std::vector<uint8_t> data;  // memory streams: the samples, unless borrowed
  // Memory streams: where their samples are, data.data() or the caller's memory
  // (ORFA_STREAM_MEMORY_NOCOPY).
  const uint8_t *samples = nullptr;
  std::shared_ptr<FileDecoder> file;  // file streams: decoded as they are read
  uint64_t data_length = 0;  // memory and file streams: bytes of samples

  // Positions. taken: stream byte position of the next byte the stream delivers
  // (memory and file streams: their data position), written under the ChannelLock and
  // readable without a lock; heard: what has been played.
  std::atomic<uint64_t> taken{0};
  uint64_t heard = 0;
  std::atomic<bool> source_ended{false};  // the stream has delivered its last byte

  // Playback buffer: a ring of `capacity` bytes, `fill` of them not yet heard.
  std::vector<uint8_t> ring;
  uint32_t capacity = 0;
  uint32_t head = 0;
  uint32_t fill = 0;
  uint64_t written = 0;   // bytes ever put into the buffer
  uint64_t consumed = 0;  // bytes ever heard
  KeptQueue<BufferMark> marks;
  uint64_t clock_remainder = 0;  // sub-frame time the clock still owes
  // Real output: buffer offset up to which the data was mixed for the server (from
  // `consumed` on), where it went, and the resampling phase (32.32) at `sent`.
  uint64_t sent = 0;
  KeptQueue<SentSpan> sent_spans;
  uint64_t send_phase = 0;

  std::atomic<uint32_t> state{ORFA_ACTIVE_STOPPED};
  std::atomic<bool> listed{false};  // in the handle table: lookups find it
  std::atomic<bool> freeing{false};
  bool freed = false;  // under the ChannelLock: no slot or procedure runs any more

  float attributes[9] = {0, 0, 1, 0, 0, 0, 0, 0, 1};
  std::vector<SyncRecord> syncs;
  // Position and end syncs among them (not triggered ones): a memory read that meets
  // none collects no events and takes no leaf lock. Kept by CountDataSyncs.
  std::atomic<uint32_t> data_syncs{0};
  std::vector<uint32_t> addon_syncs;  // handles the add-on's SetSync returned
  std::vector<SyncEvent> heard_events;  // played stream: wait for the heard position
  std::vector<SyncEvent> taken_events;  // decoding stream: wait for the data taken
  std::atomic<bool> taken_waiting{false};  // taken_events is not empty: a read looks at it

  Channel();
  ~Channel();
};

using ChannelRef = std::shared_ptr<Channel>;

// Handle table (channels.cpp). Channel and sync handles come from one counter and
// are not reused until it has gone round, a live channel's never. FindChannel takes no lock once a thread has looked a handle up.
uint32_t NewHandle();
void AddChannel(const ChannelRef &ch);
ChannelRef FindChannel(uint32_t handle);  // null with error 5 when unknown
void RemoveChannel(uint32_t handle);
std::vector<ChannelRef> DeviceChannels(uint32_t device);
void DeviceChannels(uint32_t device, std::vector<ChannelRef> *out);  // appends to out

// Channel locking.
// Takes a ChannelLock. Its holders let go within microseconds, so the taker first
// tries for a few microseconds before it sleeps: woken from sleep, it would wait for the
// scheduler, and a thread that makes one control call after another would meanwhile
// take the lock again, and again, while the block waits.
inline void LockChannel(Channel *ch) {
  constexpr int kTries = 400;
  for (int i = 0; i < kTries; i++) {
    if (pthread_mutex_trylock(&ch->locks[0]) == 0) return;
    __builtin_ia32_pause();
  }
  pthread_mutex_lock(&ch->locks[0]);
}

struct ChannelLockGuard {
  explicit ChannelLockGuard(Channel *ch) : ch_(ch) { LockChannel(ch); }
  ~ChannelLockGuard() { pthread_mutex_unlock(&ch_->locks[0]); }
  ChannelLockGuard(const ChannelLockGuard &) = delete;
  ChannelLockGuard &operator=(const ChannelLockGuard &) = delete;
 private:
  Channel *ch_;
};

// Devices (devices.cpp).
int CurrentDevice();  // -1 when none is initialised
int CurrentDeviceOrError();  // the same, setting error 8 when there is none
bool DeviceIsManual(uint32_t device);
bool DeviceLost(uint32_t device);  // its sound server went away
void SetThreadDevice(uint32_t device);  // the calling thread's current device

void RetractDeviceOutput(uint32_t device);  // a channel of it started, stopped, paused or moved

// Real output through the sound server (server_output.cpp). OpenServerOutput
// connects to `sink` (null: the server's default) and starts the device's update
// thread; null when no server answers. It sets `lost` when the server goes away.
// CloseServerOutput stops the thread and disconnects (from the thread itself too).
// ServerOutputInfo fills the latency, buffer, period and underrun fields.
// RetractServerOutput has the update thread take back what it sent ahead and mix
// it again, at once.
struct ServerOutput;
bool ServerOutputBuilt();  // false in a build without the sound server library
ServerOutput *OpenServerOutput(uint32_t device, uint32_t rate, const char *sink, std::atomic<bool> *lost);
void CloseServerOutput(ServerOutput *out);
void ServerOutputInfo(const ServerOutput *out, ORFA_INFO *info);
void RetractServerOutput(ServerOutput *out);

// The server's outputs (server_sinks.cpp), the default one first; false when no
// server answers.
struct ServerSink {
  std::string name;
  std::string description;
};
bool ListServerSinks(std::vector<ServerSink> *sinks);

// Streams (streams.cpp).
uint32_t CreateStreamRecord(uint32_t rate, uint32_t chans, uint32_t flags, Kind kind,
                            ORFA_STREAMPROC *proc, void *user, const ORFA_STREAMFUNCTIONS *funcs,
                            std::vector<uint8_t> *data, uint32_t ctype,
                            std::shared_ptr<FileDecoder> file = nullptr, uint64_t file_bytes = 0,
                            const uint8_t *borrowed = nullptr, uint64_t borrowed_bytes = 0);
uint32_t CreateAddonStream(uint32_t rate, uint32_t chans, uint32_t flags, ORFA_STREAMPROC *proc,
                           void *user, const ORFA_STREAMFUNCTIONS *funcs);
BOOL FreeStream(uint32_t handle);
// One delivery from the stream into out (whole frames, at most length bytes), with the
// ChannelLock held. Events met are appended with `order` = offset into out + base.
// With floats (memory streams of 8 or 16-bit samples only), the samples are converted
// into floats instead of copied into out; the count stays in bytes of samples.
uint32_t ProduceOnce(Channel *ch, uint8_t *out, uint32_t length, std::vector<SyncEvent> *events,
                     std::vector<BufferMark> *marks, double base, float *floats = nullptr);
// HostFunctions slots 10 to 13: a reference to a decoding memory stream, its data read
// in place, and the borrow given back.
void *RetainStream(uint32_t handle);
void ReleaseStream(void *stream);
uint32_t BorrowStreamData(void *stream, uint32_t length, const void **data);
void ReturnStreamData(void *stream);

// File streams (file_streams.cpp). OpenFileStream is ORFA_StreamCreateFile after the
// path check. ReadFileSamples decodes up to `bytes` from byte `position` with the
// ChannelLock held and answers the bytes delivered (a damaged stretch as silence);
// fewer means the file cannot be decoded from there to its end. FileDecodeLoss fills
// in what could not be decoded so far; false when the channel is no file stream.
uint32_t OpenFileStream(const char *path, uint32_t flags);
uint32_t ReadFileSamples(Channel *ch, uint64_t position, uint8_t *out, uint32_t bytes);
bool FileDecodeLoss(const Channel *ch, ORFA_DECODELOSS *loss);

// Playback (playback.cpp).
uint32_t BufferBytesFor(const Channel *ch, uint32_t ms);
// Fills the playback buffer until it holds `target` bytes, with the ChannelLock held;
// mix-time events go to `fire`.
void FillBuffer(Channel *ch, uint32_t target, std::vector<SyncEvent> *fire);
void FlushBuffer(Channel *ch);  // with the ChannelLock and m held
void SetStreamPosition(Channel *ch, uint64_t position);  // with both locks held
// One clock step: consumes `microseconds` of every playing stream, or, given `heard`,
// the bytes it answers for each (called with the ChannelLock and m held).
void StepDevice(uint32_t device, uint64_t microseconds,
                uint64_t (*heard)(Channel *ch, void *context) = nullptr, void *context = nullptr);
uint64_t OwnPosition(Channel *ch);  // heard for a played stream, taken for a decoding one
// A byte position in mode 0 or 1; error 37 and ORFA_FAIL64 for another mode.
uint64_t BytesInMode(const Channel *ch, uint64_t bytes, uint32_t mode);

// Syncs (syncs.cpp).
// With m held: appends the events of position syncs in [from, from + bytes) of the
// stream, at offsets base + (position - from), and of the end (end = true) at
// base + bytes.
void CollectPositionEvents(Channel *ch, uint64_t from, uint32_t bytes, bool end, uint64_t end_pos,
                           double base, std::vector<SyncEvent> *events);
void CollectTypeEvents(Channel *ch, uint32_t type, uint32_t data, uint64_t position,
                       std::vector<SyncEvent> *events);
bool IsMixTime(Channel *ch, uint32_t sync);  // with m held
void CountDataSyncs(Channel *ch);            // with m held, after every change of syncs
void FireEvents(Channel *ch, std::vector<SyncEvent> &events);
void FireEvent(Channel *ch, const SyncEvent &ev);
void FireType(Channel *ch, uint32_t type, uint32_t data);
uint32_t NewSync(uint32_t handle, uint32_t type, ORFA_SYNCPROC *proc, void *user);
BOOL TriggerSync(uint32_t handle, uint32_t sync, uint64_t position, uint32_t data);

// Sample conversion (host_functions.cpp).
void ConvertFloat(const float *in, void *out, uint32_t samples, uint32_t size);
void ConvertToFloat(const void *in, float *out, uint32_t samples, uint32_t size);

}  // namespace orfa
