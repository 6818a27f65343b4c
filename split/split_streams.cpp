// Split streams: split sources and their rings, creation of split streams, the queries,
// and the callbacks that free them and report their information.
#include <string.h>

#include "frame/frame.h"
#include "pendrel.h"
#include "source/source.h"
#include "split/split.h"

static const ORFA_STREAMFUNCTIONS kSplitFunctions = {
    3,
    SplitFree,
    SplitGetLength,
    nullptr,
    nullptr,
    SplitGetInfo,
    SplitCanSetPosition,
    SplitSetPosition,
    SplitGetPosition,
    SplitSetSync,
    SplitRemoveSync,
    nullptr,
    SplitSetFlags,
    nullptr,
};

// Bits of a split's flags that always come from its source.
constexpr uint32_t kSplitFormatBits = ORFA_SAMPLE_8BITS | ORFA_SAMPLE_FLOAT;
// Reads below 0x40000000 bytes, so that a length never carries ORFA's float flag.
constexpr uint32_t kMaxRingBytes = 0x3FFFFFFFu;

SplitSource *FindRegisteredSplitSource(uint32_t channel) {
  if (!channel) return nullptr;
  SplitSource *found = nullptr;
  LockRegistry();
  for (int32_t i = 0; i < SplitSourceRegistryCount && !found; i++)
    if (SplitSourceRegistry[i] && SplitSourceRegistry[i]->source == channel)
      found = SplitSourceRegistry[i];
  UnlockRegistry();
  return found;
}

SplitSource *FindSplitSource(uint32_t channel) {
  LockRegistry();
  SplitSource *found = FindRegisteredSplitSource(channel);
  if (found) __atomic_add_fetch(&found->refs, 1, __ATOMIC_SEQ_CST);
  UnlockRegistry();
  return found;
}

void ReleaseSplitSource(SplitSource *source) {
  if (__atomic_sub_fetch(&source->refs, 1, __ATOMIC_SEQ_CST) != 0) return;
  pthread_mutex_destroy(&source->lock);
  Release(source->splits);
  Release(source->buffer);
  Release(source);
}

// CONFIG_SPLIT_BUFFER milliseconds of the source, in whole frames, at least two of them
// so that a read that stops a frame short of a full ring still reads something.
static uint32_t RingSizeFor(uint32_t channel, uint32_t frame_bytes) {
  long double seconds = (long double)CONFIG_SPLIT_BUFFER_VALUE * (long double)0.001f;
  uint64_t bytes = ORFA_ChannelSeconds2Bytes(channel, double(seconds));
  if (bytes == ORFA_FAIL64) bytes = 0;
  if (bytes > kMaxRingBytes) bytes = kMaxRingBytes;
  uint32_t size = uint32_t(bytes) - uint32_t(bytes) % frame_bytes;
  return size < 2 * frame_bytes ? 2 * frame_bytes : size;
}

// A new split source for a decoding channel, registered with its free sync; when another
// thread registered one for the channel meanwhile, that one. Null with the error set.
static SplitSource *MakeSplitSource(uint32_t channel) {
  ORFA_CHANNELINFO info;
  if (!ORFA_ChannelGetInfo(channel, &info)) return nullptr;  // ORFA's error stands
  if (!(info.flags & ORFA_STREAM_DECODE)) return Fail(ORFA_ERROR_DECODE, (SplitSource *)nullptr);
  if (!info.chans) return Fail(ORFA_ERROR_FORMAT, (SplitSource *)nullptr);

  SplitSource *source = static_cast<SplitSource *>(AllocZeroed(sizeof(SplitSource)));
  if (!source) return Fail(ORFA_ERROR_MEM, (SplitSource *)nullptr);
  InitRecursiveMutex(&source->lock);
  source->refs = 1;  // the caller's
  source->info = info;
  source->source = channel;
  source->size = RingSizeFor(channel, SplitSourceFrameBytes(source));
  source->buffer = static_cast<uint8_t *>(AllocZeroed(source->size));
  if (!source->buffer) {
    ReleaseSplitSource(source);
    return Fail(ORFA_ERROR_MEM, (SplitSource *)nullptr);
  }
  // Checked again under the lock that an attach links under: the two readers would
  // each get only the chunks the other did not take.
  LockRegistry();
  SplitSource *raced = FindSplitSource(channel);
  const bool mixed = !raced && FindSource(channel);
  bool added = !raced && !mixed && RegisterSplitSource(source);
  if (added) source->refs++;  // the registry's
  UnlockRegistry();
  if (!added) {
    ReleaseSplitSource(source);
    if (mixed) return Fail(ORFA_ERROR_ALREADY, (SplitSource *)nullptr);
    return raced ? raced : Fail(ORFA_ERROR_MEM, (SplitSource *)nullptr);
  }
  // Without the free sync the record would outlive its channel. It is set once the record
  // holds the registry's reference, which the sync's procedure releases, so that the
  // procedure never meets a released record.
  if (!ORFA_ChannelSetSync(channel, ORFA_SYNC_FREE, 0, SourceFreedProc, source)) {
    const int code = ORFA_ErrorGetCode();  // the channel freed meanwhile, or memory out
    LockRegistry();
    __atomic_store_n(&source->dead, 1, __ATOMIC_SEQ_CST);
    const bool registered = UnregisterSplitSource(source);
    UnlockRegistry();
    if (registered) ReleaseSplitSource(source);
    ReleaseSplitSource(source);
    return Fail(code, (SplitSource *)nullptr);
  }
  return source;
}

static uint32_t CreateSplit(SplitSource *source, uint32_t channel, uint32_t flags,
                            const int32_t *map);

extern "C" PENDREL_API uint32_t ORFA_Split_StreamCreate(uint32_t channel, uint32_t flags,
                                                        const int32_t *map) {
  // Without the host's table no stream can be made.
  if (!g_host) return Fail(ORFA_ERROR_ADDON_UNUSABLE, 0u);
  SplitSource *source = FindSplitSource(channel);
  // A mixer source is read by its mixer; a split of it is attached instead.
  if (!source && FindSource(channel)) return Fail(ORFA_ERROR_ALREADY, 0u);
  if (!source) source = MakeSplitSource(channel);
  if (!source) return 0;
  // The lookup's reference becomes the new split's. A split source made here stays when
  // the split fails, whole, for the next split of the channel.
  uint32_t handle = CreateSplit(source, channel, flags, map);
  if (!handle) ReleaseSplitSource(source);
  return handle;
}

// A split stream of a split source held by the caller; the reference passes to the split
// when it is made. 0 with the error set.
static uint32_t CreateSplit(SplitSource *source, uint32_t channel, uint32_t flags,
                            const int32_t *map) {

  uint32_t channels = source->info.chans;
  if (map) {
    uint32_t count = 0;
    for (; map[count] >= 0; count++)
      if (uint32_t(map[count]) >= source->info.chans) return Fail(ORFA_ERROR_ILLPARAM, 0u);
    channels = count;
  }

  SplitStream *split = static_cast<SplitStream *>(AllocZeroed(sizeof(SplitStream)));
  if (!split) return Fail(ORFA_ERROR_MEM, 0u);
  if (map) {
    split->map = static_cast<int32_t *>(AllocCopy(map, sizeof(int32_t) * (size_t(channels) + 1)));
    if (!split->map) {
      Release(split);
      return Fail(ORFA_ERROR_MEM, 0u);
    }
  }
  split->source = source;
  split->channels = channels;
  split->flags = (flags & ~kSplitFormatBits) | (source->info.flags & kSplitFormatBits);

  uint32_t handle = g_host->CreateStream(source->info.rate, channels, split->flags,
                                         SplitStreamProc, split, &kSplitFunctions);
  if (!handle) {
    Release(split->map);
    Release(split);
    return 0;  // ORFA's error stands
  }
  split->handle = handle;
  split->locks = g_host->GetChannelLock(handle);

  // The new split starts with nothing to read: only data read from now on is its.
  EnterSplitControl(source);
  StoreRingWord(&split->read_position, source->write_position);
  split->source_position = g_host->GetStreamPosition(channel, 0);
  LeaveSplitControl(source);

  // A source channel freed meanwhile takes no new splits.
  LockRegistry();
  const bool gone = __atomic_load_n(&source->dead, __ATOMIC_SEQ_CST) != 0;
  bool added = !gone && GrowPointerArray(reinterpret_cast<void ***>(&source->splits),
                                         reinterpret_cast<int32_t *>(&source->split_count));
  if (added) source->splits[source->split_count - 1] = split;
  UnlockRegistry();
  if (!added) {
    split->source = nullptr;  // its Free finds no source and releases only the split
    ORFA_StreamFree(handle);
    return Fail(gone ? ORFA_ERROR_HANDLE : ORFA_ERROR_MEM, 0u);
  }
  return Succeed(handle);
}

extern "C" PENDREL_API int32_t ORFA_Split_StreamGetSplits(uint32_t channel, uint32_t *splits,
                                                          uint32_t count) {
  LockRegistry();
  SplitSource *source = FindRegisteredSplitSource(channel);
  if (!source) {
    UnlockRegistry();
    return Fail(ORFA_ERROR_HANDLE, -1);
  }
  if (count && !splits) {
    UnlockRegistry();
    return Fail(ORFA_ERROR_ILLPARAM, -1);
  }
  uint32_t result = source->split_count;
  if (count) {
    if (result > count) result = count;
    for (uint32_t i = 0; i < result; i++) splits[i] = source->splits[i]->handle;
  }
  UnlockRegistry();
  return Succeed(int32_t(result));
}

uint32_t SplitSourceChannel(uint32_t handle) {
  uint32_t channel = 0;
  LockRegistry();
  for (int32_t i = 0; i < SplitSourceRegistryCount && !channel; i++) {
    SplitSource *source = SplitSourceRegistry[i];
    if (!source) continue;
    for (uint32_t s = 0; s < source->split_count && !channel; s++)
      if (source->splits[s]->handle == handle) channel = source->source;
  }
  UnlockRegistry();
  return channel;
}

extern "C" PENDREL_API uint32_t ORFA_Split_StreamGetSource(uint32_t handle) {
  const uint32_t channel = handle ? SplitSourceChannel(handle) : 0;
  if (!channel) return Fail(ORFA_ERROR_HANDLE, 0u);
  return Succeed(channel);
}

extern "C" PENDREL_API uint32_t ORFA_Split_StreamGetAvailable(uint32_t handle) {
  bool found = false;
  uint32_t available = 0;
  LockRegistry();
  for (int32_t i = 0; i < SplitSourceRegistryCount && !found; i++) {
    SplitSource *source = SplitSourceRegistry[i];
    if (!source) continue;
    if (source->source == handle) {
      found = true;
      available = RingHeld(source);
      break;
    }
    for (uint32_t s = 0; s < source->split_count && !found; s++) {
      if (source->splits[s]->handle != handle) continue;
      found = true;
      available = RingUnread(source, LoadRingWord(&source->splits[s]->read_position));
    }
  }
  UnlockRegistry();
  if (!handle || !found) return Fail(ORFA_ERROR_HANDLE, 0u);
  return Succeed(available);
}

void SplitFree(void *user) {
  SplitStream *split = static_cast<SplitStream *>(user);
  SplitSource *source = split->source;
  if (source) {
    LockRegistry();
    for (uint32_t i = 0; i < source->split_count; i++) {
      if (source->splits[i] != split) continue;
      memmove(source->splits + i, source->splits + i + 1,
              sizeof(SplitStream *) * (source->split_count - i - 1));
      source->split_count--;
      break;
    }
    UnlockRegistry();
    // Relays run inside source reads with SplitLock held; none may see a released record.
    EnterSplitControl(source);
    for (uint32_t i = 0; i < split->sync_count; i++)
      if (split->syncs[i]) ORFA_ChannelRemoveSync(source->source, split->syncs[i]->source_sync);
    LeaveSplitControl(source);
  }
  // Freed from a callback inside its own read (a sync, the source's stream procedure): the
  // read still uses the record and the source's, and releases them when it ends.
  if (split->reading) {
    split->closing = 1;
    return;
  }
  ReleaseSplit(split);
}

void ReleaseSplit(SplitStream *split) {
  if (split->source) ReleaseSplitSource(split->source);  // the split's reference
  for (uint32_t i = 0; i < split->sync_count; i++) Release(split->syncs[i]);
  Release(split->syncs);
  Release(split->map);
  Release(split);
}

void SplitGetInfo(void *user, ORFA_CHANNELINFO *info) {
  SplitStream *split = static_cast<SplitStream *>(user);
  info->ctype = ORFA_CTYPE_SPLIT;
  info->flags |= split->flags & ORFA_SPLIT_BUFFERED_ONLY;
}

uint32_t SplitSetFlags(void *user, uint32_t flags) {
  SplitStream *split = static_cast<SplitStream *>(user);
  // The sample format stays the source's, whatever ORFA hands on.
  split->flags = (flags & ~kSplitFormatBits) | (split->flags & kSplitFormatBits);
  return flags;
}

// Runs on the thread that frees the source channel. The splits go with it; one that ORFA
// does not free now (freed on another thread meanwhile, or inside its own free) keeps the
// record through its reference and ends at its next read.
void SourceFreedProc(uint32_t, uint32_t, uint32_t, void *user) {
  SplitSource *source = static_cast<SplitSource *>(user);
  RaiseBusy(source);  // for good: no split reads the source any more
  LockRegistry();
  __atomic_store_n(&source->dead, 1, __ATOMIC_SEQ_CST);
  const bool registered = UnregisterSplitSource(source);
  UnlockRegistry();
  // A dead source takes no new splits, so the handles taken now are all there will be; a
  // split freed meanwhile on another thread only makes its free here a no-op.
  LockRegistry();
  const uint32_t count = source->split_count;
  uint32_t *handles = static_cast<uint32_t *>(AllocZeroed(sizeof(uint32_t) * (count ? count : 1)));
  for (uint32_t i = 0; handles && i < count; i++) handles[i] = source->splits[i]->handle;
  UnlockRegistry();
  if (handles) {
    for (uint32_t i = 0; i < count; i++) ORFA_StreamFree(handles[i]);
    Release(handles);
  } else {
    // Out of memory: one at a time from the front, stepping over one that stays.
    for (uint32_t kept = 0;;) {
      LockRegistry();
      const uint32_t handle = kept < source->split_count ? source->splits[kept]->handle : 0;
      UnlockRegistry();
      if (!handle) break;
      ORFA_StreamFree(handle);  // runs that split's Free, which takes it out of the array
      LockRegistry();
      if (kept < source->split_count && source->splits[kept]->handle == handle) kept++;
      UnlockRegistry();
    }
  }
  if (registered) ReleaseSplitSource(source);  // the registry's
}
