// Split positions, syncs and resets: the position slots that move the source or a
// split's read position, the syncs relayed from the source, and the two resets.
#include "frame/frame.h"
#include "pendrel.h"
#include "split/split.h"

// A relay watches the split's event on the source, in mix time (inside the source read
// of SplitStreamProc) and with the event's source position as fifth argument.
constexpr uint32_t kRelayTypeBits = ORFA_SYNC_MIXTIME | ORFA_SYNC_POSITION_ARG;

BOOL SplitCanSetPosition(void *user, uint64_t position, uint32_t mode) {
  SplitStream *split = static_cast<SplitStream *>(user);
  SplitSource *source = LiveSource(split);
  if (!source) return Fail(ORFA_ERROR_HANDLE, 0);
  if (mode == ORFA_SPLIT_POS_RESET) return 1;
  // The source moves; SplitLock and the busy count stay held for SetPosition.
  EnterSplitControl(source);
  if (ORFA_ChannelSetPosition(source->source, position, mode)) return 1;
  LeaveSplitControl(source);
  return 0;  // ORFA's error for the source stands
}

uint64_t SplitSetPosition(void *user, uint64_t position, uint32_t mode) {
  SplitStream *split = static_cast<SplitStream *>(user);
  // Past CanSetPosition the source is held in control already, dead or alive.
  SplitSource *source = mode == ORFA_SPLIT_POS_RESET ? LiveSource(split) : split->source;
  if (!source) return Fail(ORFA_ERROR_HANDLE, 0ull);
  if (mode == ORFA_SPLIT_POS_RESET) EnterSplitControl(source);

  // The split drops its unread data; a reset then takes back the newest data the ring
  // holds, up to position bytes in whole source frames.
  uint32_t write = source->write_position;
  uint32_t read = write;
  uint64_t source_position = g_host->GetStreamPosition(source->source, 0);
  if (mode == ORFA_SPLIT_POS_RESET) {
    uint64_t held = RingHeld(source);
    uint32_t amount = uint32_t(position < held ? position : held);
    amount -= amount % SplitSourceFrameBytes(source);
    read = write >= amount ? write - amount : write + source->size - amount;
    source_position -= amount;
  }
  StoreRingWord(&split->read_position, read);
  // ORFA takes the result, 0, as the split's new byte count.
  pthread_mutex_t *position_lock = split->locks + 1;
  pthread_mutex_lock(position_lock);
  split->delivered = 0;
  split->source_position = source_position;
  pthread_mutex_unlock(position_lock);

  LeaveSplitControl(source);
  return Succeed(0ull);
}

uint64_t SplitGetPosition(void *user, uint64_t position, uint32_t mode) {
  SplitStream *split = static_cast<SplitStream *>(user);
  SplitSource *source = LiveSource(split);
  if (!source) return Fail(ORFA_ERROR_HANDLE, ORFA_FAIL64);
  // The split's bytes behind what it has delivered, in source bytes.
  uint64_t behind = 0;
  if (split->channels)
    behind = (split->delivered - position) * source->info.chans / split->channels;
  return g_host->TranslatePosition(source->source, split->source_position - behind, mode);
}

uint32_t SplitSetSync(void *user, uint32_t type, uint64_t param, ORFA_SYNCPROC *proc,
                      void *procuser) {
  SplitStream *split = static_cast<SplitStream *>(user);
  SplitSource *source = LiveSource(split);
  if (!source) return Fail(ORFA_ERROR_HANDLE, 0u);
  uint32_t slot = 0;
  while (slot < split->sync_count && split->syncs[slot]) slot++;
  if (slot == split->sync_count &&
      !GrowPointerArray(reinterpret_cast<void ***>(&split->syncs),
                        reinterpret_cast<int32_t *>(&split->sync_count)))
    return Fail(ORFA_ERROR_MEM, 0u);
  SplitSync *relay = static_cast<SplitSync *>(AllocZeroed(sizeof(SplitSync)));
  if (!relay) return Fail(ORFA_ERROR_MEM, 0u);
  relay->split = split;
  relay->split_sync = g_host->NewSync(split->handle, type, proc, procuser);
  if (!relay->split_sync) {
    Release(relay);
    return 0;  // ORFA's error stands; no relay was set
  }
  split->syncs[slot] = relay;
  // ORFA keeps the five-argument relay under the four-argument type.
  ORFA_SYNCPROC *relay_proc =
      reinterpret_cast<ORFA_SYNCPROC *>(reinterpret_cast<void (*)()>(SplitSyncRelay));
  relay->source_sync =
      ORFA_ChannelSetSync(source->source, type | kRelayTypeBits, param, relay_proc, relay);
  if (!relay->source_sync) {
    int code = ORFA_ErrorGetCode();
    // Emptied first: ORFA hands the removal to this split's RemoveSync slot too.
    split->syncs[slot] = nullptr;
    ORFA_ChannelRemoveSync(split->handle, relay->split_sync);
    Release(relay);
    return Fail(code, 0u);
  }
  return Succeed(relay->split_sync);
}

void SplitRemoveSync(void *user, uint32_t sync) {
  SplitStream *split = static_cast<SplitStream *>(user);
  for (uint32_t i = 0; i < split->sync_count; i++) {
    SplitSync *relay = split->syncs[i];
    if (!relay || relay->split_sync != sync) continue;
    SplitSource *source = split->source;
    if (source) {
      // A relay may be running inside another split's read, which holds SplitLock.
      EnterSplitControl(source);
      ORFA_ChannelRemoveSync(source->source, relay->source_sync);
      split->syncs[i] = nullptr;
      LeaveSplitControl(source);
    } else {
      split->syncs[i] = nullptr;
    }
    Release(relay);
    return;
  }
}

// Runs inside a source read with SplitLock held. The event lies `ahead` bytes into the
// data being read, which the split meets after its unread data.
void SplitSyncRelay(uint32_t, uint32_t, uint32_t data, void *user, uint64_t position) {
  SplitSync *relay = static_cast<SplitSync *>(user);
  SplitStream *split = relay->split;
  SplitSource *source = LiveSource(split);
  if (!source) return;
  uint32_t unread = RingUnread(source, split->read_position);
  uint32_t ahead = uint32_t(position - source->read_start);
  int32_t offset = int32_t((ahead + unread) * split->channels / source->info.chans);
  g_host->TriggerSync(split->handle, relay->split_sync, split->delivered + int64_t(offset), data);
}

static BOOL ResetSplit(uint32_t handle, uint32_t offset) {
  if (!ORFA_ChannelSetPosition(handle, offset, ORFA_SPLIT_POS_RESET))
    return Fail(ORFA_ERROR_HANDLE, 0);
  return Succeed(1);
}

static BOOL ResetSplits(SplitSource *source);

extern "C" PENDREL_API BOOL ORFA_Split_StreamReset(uint32_t handle) {
  SplitSource *source = FindSplitSource(handle);
  if (!source) return ResetSplit(handle, 0);
  BOOL reset = ResetSplits(source);
  ReleaseSplitSource(source);
  return reset;
}

// Every split of a split source held by the caller.
static BOOL ResetSplits(SplitSource *source) {
  // The handles are taken first: a split freed meanwhile only fails its reset.
  LockRegistry();
  uint32_t count = source->split_count;
  uint32_t *handles = static_cast<uint32_t *>(AllocZeroed(sizeof(uint32_t) * (count ? count : 1)));
  for (uint32_t i = 0; handles && i < count; i++) handles[i] = source->splits[i]->handle;
  UnlockRegistry();
  if (!handles) return Fail(ORFA_ERROR_MEM, 0);

  // No split may read between the resets: the busy count stays raised across them, and
  // one pass through SplitLock lets a read under way finish. SplitLock itself is not held
  // meanwhile, because ORFA takes each split's ChannelLock, which everywhere else comes
  // before SplitLock.
  RaiseBusy(source);
  LockSplitSource(source, 0);
  UnlockSplitSource(source);
  for (uint32_t i = 0; i < count; i++) ORFA_ChannelSetPosition(handles[i], 0, ORFA_SPLIT_POS_RESET);
  LowerBusy(source);
  Release(handles);
  return Succeed(1);
}

extern "C" PENDREL_API BOOL ORFA_Split_StreamResetEx(uint32_t handle, uint32_t offset) {
  return ResetSplit(handle, offset);
}
