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

SplitSource *FindSplitSource(uint32_t channel) {
  if (!channel) return nullptr;
  SplitSource *found = nullptr;
  LockRegistry();
  for (int32_t i = 0; i < SplitSourceRegistryCount && !found; i++)
    if (SplitSourceRegistry[i] && SplitSourceRegistry[i]->source == channel)
      found = SplitSourceRegistry[i];
  UnlockRegistry();
  return found;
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

static void ReleaseSplitSource(SplitSource *source) {
  Release(source->buffer);
  Release(source);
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
  source->info = info;
  source->source = channel;
  source->size = RingSizeFor(channel, SplitSourceFrameBytes(source));
  source->buffer = static_cast<uint8_t *>(AllocZeroed(source->size));
  if (!source->buffer) {
    ReleaseSplitSource(source);
    return Fail(ORFA_ERROR_MEM, (SplitSource *)nullptr);
  }
  // Without the free sync the record would outlive its channel.
  uint32_t sync = ORFA_ChannelSetSync(channel, ORFA_SYNC_FREE, 0, SourceFreedProc, source);
  if (!sync) {
    ReleaseSplitSource(source);
    return nullptr;  // ORFA's error stands
  }
  InitRecursiveMutex(&source->lock);

  // Checked again under the lock that an attach links under: the two readers would
  // each get only the chunks the other did not take.
  LockRegistry();
  SplitSource *raced = FindSplitSource(channel);
  const bool mixed = !raced && FindSource(channel);
  bool added = !raced && !mixed && RegisterSplitSource(source);
  UnlockRegistry();
  if (added) return source;
  ORFA_ChannelRemoveSync(channel, sync);
  pthread_mutex_destroy(&source->lock);
  ReleaseSplitSource(source);
  if (mixed) return Fail(ORFA_ERROR_ALREADY, (SplitSource *)nullptr);
  return raced ? raced : Fail(ORFA_ERROR_MEM, (SplitSource *)nullptr);
}

extern "C" PENDREL_API uint32_t ORFA_Split_StreamCreate(uint32_t channel, uint32_t flags,
                                                        const int32_t *map) {
  // Without the host's table no stream can be made.
  if (!g_host) return Fail(ORFA_ERROR_ADDON_UNUSABLE, 0u);
  SplitSource *source = FindSplitSource(channel);
  // A mixer source is read by its mixer; a split of it is attached instead.
  if (!source && FindSource(channel)) return Fail(ORFA_ERROR_ALREADY, 0u);
  if (!source) source = MakeSplitSource(channel);
  if (!source) return 0;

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

  LockRegistry();
  bool added = GrowPointerArray(reinterpret_cast<void ***>(&source->splits),
                                reinterpret_cast<int32_t *>(&source->split_count));
  if (added) source->splits[source->split_count - 1] = split;
  UnlockRegistry();
  if (!added) {
    ORFA_StreamFree(handle);  // its Free finds it in no list and releases it
    return Fail(ORFA_ERROR_MEM, 0u);
  }
  return Succeed(handle);
}

extern "C" PENDREL_API int32_t ORFA_Split_StreamGetSplits(uint32_t channel, uint32_t *splits,
                                                          uint32_t count) {
  LockRegistry();
  SplitSource *source = FindSplitSource(channel);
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

// Splits that ORFA would not free lose their source: each is cut off under its own
// ChannelLock, so that no call of it is under way, and ends at its next read.
static void OrphanSplits(SplitSource *source) {
  LockRegistry();
  SplitStream **splits = source->splits;
  uint32_t count = source->split_count;
  source->splits = nullptr;
  source->split_count = 0;
  UnlockRegistry();
  for (uint32_t i = 0; i < count; i++) {
    SplitStream *split = splits[i];
    pthread_mutex_lock(split->locks);
    split->source = nullptr;
    pthread_mutex_unlock(split->locks);
  }
  Release(splits);
}

void SourceFreedProc(uint32_t, uint32_t, uint32_t, void *user) {
  SplitSource *source = static_cast<SplitSource *>(user);
  RaiseBusy(source);  // for good: no split reads the source any more
  UnregisterSplitSource(source);
  for (;;) {
    LockRegistry();
    uint32_t count = source->split_count;
    uint32_t first = count ? source->splits[0]->handle : 0;
    UnlockRegistry();
    if (!count) break;
    // Each free runs that split's Free, which takes it out of the array.
    bool freed = ORFA_StreamFree(first);
    LockRegistry();
    bool gone = source->split_count < count;
    UnlockRegistry();
    if (!freed || !gone) {
      OrphanSplits(source);
      break;
    }
  }
  Release(source->splits);
  pthread_mutex_destroy(&source->lock);
  ReleaseSplitSource(source);
}
