// Split reading: the stream procedure that serves a split from its source's ring and
// reads the source into the ring when the split has caught up, and the lock that the
// readers and the control operations share.
#include <string.h>
#include <time.h>

#include "frame/frame.h"
#include "pendrel.h"
#include "split/split.h"

void RaiseBusy(SplitSource *source) { __atomic_add_fetch(&source->busy, 1, __ATOMIC_SEQ_CST); }
void LowerBusy(SplitSource *source) { __atomic_sub_fetch(&source->busy, 1, __ATOMIC_SEQ_CST); }
int32_t BusyCount(SplitSource *source) { return __atomic_load_n(&source->busy, __ATOMIC_SEQ_CST); }

// A reader never blocks on the lock: it holds its split's ChannelLock, which a control
// operation holding SplitLock may be about to take, so it polls and gives way to them.
int LockSplitSource(SplitSource *source, int try_only) {
  if (!try_only) {
    pthread_mutex_lock(&source->lock);
    return 1;
  }
  const timespec pause = {0, 1000};
  for (;;) {
    if (pthread_mutex_trylock(&source->lock) == 0) return 1;
    if (BusyCount(source) != 0) return 0;
    nanosleep(&pause, nullptr);
  }
}

void UnlockSplitSource(SplitSource *source) { pthread_mutex_unlock(&source->lock); }

void EnterSplitControl(SplitSource *source) {
  RaiseBusy(source);
  LockSplitSource(source, 0);
}

void LeaveSplitControl(SplitSource *source) {
  UnlockSplitSource(source);
  LowerBusy(source);
}

// Rearranges whole source frames by the split's map. Frames are copied in place from the
// ring; the one frame that may straddle the ring's end is gathered byte by byte.
static void CopyMappedFrames(const SplitStream *split, const SplitSource *source,
                             uint32_t position, uint32_t frames, uint8_t *out) {
  const uint32_t frame_bytes = SplitSourceFrameBytes(source);
  const uint32_t sample_size = SplitSampleSize(source);
  const uint8_t *ring = source->buffer;
  for (uint32_t f = 0; f < frames; f++) {
    if (position + frame_bytes <= source->size) {
      const uint8_t *frame = ring + position;
      for (uint32_t c = 0; c < split->channels; c++, out += sample_size)
        memcpy(out, frame + uint32_t(split->map[c]) * sample_size, sample_size);
    } else {
      for (uint32_t c = 0; c < split->channels; c++) {
        uint32_t at = position + uint32_t(split->map[c]) * sample_size;
        for (uint32_t b = 0; b < sample_size; b++) *out++ = ring[(at + b) % source->size];
      }
    }
    position += frame_bytes;
    if (position >= source->size) position -= source->size;
  }
}

// The pair that maps the split's byte count to the source's position, kept with the
// split's PositionLock. ORFA's count of the split is the block start plus what this
// call has produced, which keeps the pair in step with ORFA after any position change.
static void UpdatePositionPair(SplitStream *split, uint32_t handle, uint32_t produced) {
  SplitSource *source = split->source;
  pthread_mutex_t *position_lock = split->locks + 1;
  pthread_mutex_lock(position_lock);
  split->delivered = g_host->GetStreamPosition(handle, 0) + produced;
  split->source_position =
      g_host->GetStreamPosition(source->source, 0) - RingUnread(source, split->read_position);
  pthread_mutex_unlock(position_lock);
}

// Reads the source into the ring at the write position. Returns 1 when the loop may go
// on, 0 when the source has nothing now, -1 when it has ended.
static int FillRing(SplitStream *split, uint32_t wanted, bool *restarted) {
  SplitSource *source = split->source;
  const uint32_t frame_bytes = SplitSourceFrameBytes(source);
  uint32_t write = source->write_position;
  uint32_t n = source->size - write;
  if (wanted < n) n = wanted;
  // A full ring would look empty: a read stops one frame short of it, which keeps
  // every frame whole in the ring.
  if (n == source->size) n -= frame_bytes;
  source->read_start = g_host->GetStreamPosition(source->source, 0);
  uint32_t got = ORFA_ChannelGetData(source->source, source->buffer + write, n);
  if (got == ORFA_FAIL32) {
    // Once restarted, a source that ends again before giving anything is empty.
    if ((split->flags & ORFA_SAMPLE_LOOP) && !*restarted &&
        ORFA_ChannelSetPosition(source->source, 0, ORFA_POS_BYTE)) {
      *restarted = true;
      return 1;
    }
    return -1;
  }
  if (got == 0) return 0;
  if (got > n) got = n;
  *restarted = false;
  write += got;
  if (write >= source->size) {
    write -= source->size;
    StoreRingWord(&source->filled, 1);
  }
  StoreRingWord(&source->write_position, write);
  return 1;
}

static uint32_t ReadSplit(SplitStream *split, uint32_t handle, void *buffer, uint32_t length);

uint32_t SplitStreamProc(uint32_t handle, void *buffer, uint32_t length, void *user) {
  SplitStream *split = static_cast<SplitStream *>(user);
  // Entered again from inside its own read: the outer read holds the ring's place.
  if (split->reading) return 0;
  split->reading++;
  uint32_t result = ReadSplit(split, handle, buffer, length);
  split->reading--;
  if (split->closing) {
    ReleaseSplit(split);  // freed from inside this read
    return ORFA_STREAMPROC_END;
  }
  return result;
}

static uint32_t ReadSplit(SplitStream *split, uint32_t handle, void *buffer, uint32_t length) {
  SplitSource *source = LiveSource(split);
  if (!source) return ORFA_STREAMPROC_END;  // its source channel has gone
  const uint32_t frame_bytes = SplitSourceFrameBytes(source);
  if (split->map) {
    if (!split->channels) return 0;
    // The request in source bytes, whole source frames.
    uint64_t wanted = uint64_t(length) * source->info.chans / split->channels;
    if (wanted > 0xFFFFFFFFu) wanted = 0xFFFFFFFFu;
    length = uint32_t(wanted) - uint32_t(wanted) % frame_bytes;
  }
  // With a map a pass hands out whole frames only; less than a frame counts as nothing.
  const uint32_t least = split->map ? frame_bytes : 1;
  if (!LockSplitSource(source, 1)) return 0;

  uint8_t *out = static_cast<uint8_t *>(buffer);
  uint32_t total = 0;
  bool restarted = false;
  while (length && BusyCount(source) == 0 && !split->closing) {
    uint32_t read = split->read_position;
    uint32_t unread = RingUnread(source, read);
    if (unread >= least) {
      uint32_t used, written;
      if (!split->map) {
        used = read + unread <= source->size ? unread : source->size - read;
        if (used > length) used = length;
        memcpy(out, source->buffer + read, used);
        written = used;
      } else {
        uint32_t frames = (unread < length ? unread : length) / frame_bytes;
        CopyMappedFrames(split, source, read, frames, out);
        used = frames * frame_bytes;
        written = frames * split->channels * SplitSampleSize(source);
      }
      out += written;
      total += written;
      read += used;
      if (read >= source->size) read -= source->size;
      StoreRingWord(&split->read_position, read);
      UpdatePositionPair(split, handle, total);
      length -= used;
      continue;
    }
    if (split->flags & ORFA_SPLIT_BUFFERED_ONLY) break;
    int filled = FillRing(split, length, &restarted);
    if (filled == 0 || split->closing) break;
    if (filled < 0) {
      total |= ORFA_STREAMPROC_END;
      break;
    }
  }
  UnlockSplitSource(source);
  return total;
}

uint64_t SplitGetLength(void *user, uint32_t mode) {
  SplitStream *split = static_cast<SplitStream *>(user);
  SplitSource *source = LiveSource(split);
  if (!source) return Fail(ORFA_ERROR_HANDLE, ORFA_FAIL64);
  return ORFA_ChannelGetLength(source->source, mode);
}
