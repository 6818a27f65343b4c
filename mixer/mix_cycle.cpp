// The mix cycle: the StreamProc of every mixer stream. One call produces one
// block: the sources are walked in list order, each pulls and mixes its portion,
// and the float sum is handed to ORFA in the mixer's format.
#include <string.h>

#include "frame/frame.h"
#include "mixer/mixer.h"

// A source whose newest mark is still ahead of what has been heard, or that a
// pending sync still names and may still arrive, waits for a later block.
static bool ReadyToRetire(MixerStream *mixer, MixerSource *source) {
  const uint64_t heard = g_host->GetStreamPosition(mixer->handle, 1);
  if (source->newest_mark && source->newest_mark->mixer_position > heard) return false;
  bool named = false;
  LockRegistry();
  for (int32_t i = 0; i < mixer->pending_count && !named; i++)
    named = mixer->pending[i].channel == source->channel &&
            PendingMayArrive(mixer->pending[i], heard);
  UnlockRegistry();
  return !named;
}

void NoteAttributeChange(uint32_t channel) {
  // Under RegistryLock, which a detach takes to unlink the source before releasing it;
  // the setter never waits for a cycle.
  LockRegistry();
  MixerSource *source = FindSource(channel);
  if (source) __atomic_store_n(&source->host_attributes_current, 0u, __ATOMIC_RELEASE);
  UnlockRegistry();
}

// Reads attributes 1-3 when the attribute sync said they changed (every block for a
// source whose sync could not be set) and recomputes the step or gains when they
// differ from the cached values, bit for bit: the markers set by envelope changes
// never equal a real attribute.
static bool RefreshAttributes(MixerStream *mixer, MixerSource *source) {
  float *seen = source->host_attributes;
  // A plain load on the common path; the word is set again before the reads, so a
  // change that lands during them is read again next block.
  if (!source->attrib_sync || !__atomic_load_n(&source->host_attributes_current, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&source->host_attributes_current, 1u, __ATOMIC_SEQ_CST);
    if (!ORFA_ChannelGetAttribute(source->channel, ORFA_ATTRIB_FREQ, &seen[0]) ||
        !ORFA_ChannelGetAttribute(source->channel, ORFA_ATTRIB_VOL, &seen[1]) ||
        !ORFA_ChannelGetAttribute(source->channel, ORFA_ATTRIB_PAN, &seen[2]))
      return false;
  }
  if (memcmp(&seen[0], &source->cached_rate, sizeof(float)) != 0) {
    source->cached_rate = seen[0];
    UpdateSourceStep(mixer, source);
  }
  if (memcmp(&seen[1], &source->cached_volume, sizeof(float)) != 0 ||
      memcmp(&seen[2], &source->cached_pan, sizeof(float)) != 0) {
    source->cached_volume = seen[1];
    source->cached_pan = seen[2];
    UpdateSourceGains(mixer, source, 1);
  }
  return true;
}

static uint32_t MixBlock(void *buffer, uint32_t length, MixerStream *mixer);

// A decoding mixer's sources get the marks for its history at the first block of each
// shorter length, so that pulling blocks of one length allocates no mark after the first.
// Blocks under a millisecond get theirs as they need them.
static void ReserveMarksForBlock(MixerStream *mixer, uint32_t frames) {
  const uint32_t sized = __atomic_load_n(&mixer->marks_block_frames, __ATOMIC_RELAXED);
  if (!mixer->history_length || !IsDecodingMixer(mixer) || (sized && frames >= sized) ||
      uint64_t(frames) * 1000 < uint64_t(mixer->rate))
    return;
  const uint32_t count = MarksToCover(mixer, frames);
  for (MixerSource *source = mixer->sources; source; source = source->next)
    if (!ReservePositionMarks(source, count)) return;  // out of memory: tried again next block
  __atomic_store_n(&mixer->marks_block_frames, frames, __ATOMIC_RELAXED);
}

// A free of the mixer from inside the block (a source's stream procedure, a mix-time
// sync) is finished when the block is done.
uint32_t MixCycle(uint32_t, void *buffer, uint32_t length, void *user) {
  MixerStream *mixer = static_cast<MixerStream *>(user);
  // Entered again from inside its own block (a callback there pulls the mixer or asks
  // its level): the outer block holds the sources, so this one delivers nothing.
  if (mixer->cycling) return 0;
  EnterMixCycle();
  EnterMixer(mixer);
  mixer->cycling++;
  // ORFA's position stays put while the block is mixed, unless a callback inside it
  // seeks the mixer (the SetPosition slot): from then on every mark asks ORFA again.
  mixer->block_start = g_host->GetStreamPosition(mixer->handle, 0);
  mixer->block_start_known = 1;
  const uint32_t bytes = MixBlock(buffer, length, mixer);
  mixer->block_start_known = 0;
  mixer->cycling--;
  LeaveMixer(mixer);
  LeaveMixCycle();
  return bytes;
}

uint64_t MixerBlockStart(MixerStream *mixer) {
  return mixer->block_start_known ? mixer->block_start
                                  : g_host->GetStreamPosition(mixer->handle, 0);
}

// At most the samples of a block of 2048 stereo float frames are fetched ahead.
constexpr uint64_t kHintBytes = 16384;

static uint32_t MixBlock(void *buffer, uint32_t length, MixerStream *mixer) {
  const uint32_t M = mixer->channels;
  const uint32_t sample_size = mixer->sample_size;
  if (M == 0) return 0;

  float *mix = nullptr;
  float *scratch = nullptr;
  uint32_t N;
  if (buffer && sample_size == 4) {
    mix = static_cast<float *>(buffer);
    memset(buffer, 0, length);
    N = (length / 4) / M;
  } else if (buffer) {
    uint32_t floats = length / sample_size;
    if (!GrowReadBuffer(&mixer->mix_scratch, floats)) return 0;
    scratch = mixer->mix_scratch.data;
    memset(scratch, 0, size_t(floats) * 4);
    mix = scratch;
    N = floats / M;
  } else {
    N = (length / sample_size) / M;
  }

  ReserveMarksForBlock(mixer, N);
  uint32_t produced = 0;
  int32_t active = 0;

  MixerSource *source = mixer->sources;
  // A callback that freed the mixer ends the walk; the sources stay linked until the
  // cycle leaves.
  while (source && !MixerClosing(mixer)) {
    // The next record's fields, fetched while this source is mixed: the walk would
    // otherwise wait for memory at every source.
    if (source->next) {
      __builtin_prefetch(source->next);
      __builtin_prefetch(reinterpret_cast<const char *>(source->next) + 64);
      // and, for a source read in place, the samples of its next block
      if (const char *hint = static_cast<const char *>(source->next->read_hint)) {
        const uint64_t bytes = uint64_t(N) * source->next->frame_bytes;
        for (uint64_t at = 0; at < bytes && at < kHintBytes; at += 64) __builtin_prefetch(hint + at);
      }
    }
    if (source->state & kStateEnded) {
      if (ReadyToRetire(mixer, source)) {
        source->state |= kStateRetiring;
        source = DetachSource(source, 0);
        continue;
      }
      source = source->next;
      continue;
    }
    if (source->held == 0 && ORFA_ChannelIsActive(source->channel) == 0) {
      if ((source->flags & kSrcAutoFree) && ReadyToRetire(mixer, source)) {
        source->state |= kStateRetiring;
        source = DetachSource(source, 0);
        continue;
      }
      source = source->next;
      continue;
    }

    // The source takes part.
    active++;
    source->contributed = 0;
    source->state |= kStateTookPart;

    if (source->flags & kSrcPause) {
      if (!(source->flags & kSrcNoRamp) && source->cached_volume != 0.0f) ZeroGains(source);
      if (source->flags & kSrcLimit) {
        N = 0;
        break;
      }
      source = source->next;
      continue;
    }

    float *destination = mix ? mix + source->output_offset : nullptr;
    uint32_t wanted = N;
    uint32_t delay = 0;
    if (source->delay >= N) {
      source->delay -= N;
      if (produced < N) produced = N;
      source = source->next;
      continue;
    }
    if (source->delay) {
      delay = uint32_t(source->delay);
      wanted = N - delay;
      if (destination) destination += size_t(delay) * M;
    }

    source->state |= kStateMixing;
    if (source->remaining && source->remaining < wanted) wanted = uint32_t(source->remaining);

    if (!RefreshAttributes(mixer, source)) {
      active--;
      source = DetachSource(source, 0);
      continue;
    }

    // Marks serve the position history and the mapping of the source's events; a
    // source of a mixer that keeps no history makes them once it has syncs.
    const bool marks = mixer->history_length != 0 || source->syncs;
    if (marks) RecordPositionMark(source, delay);
    PortionResult portion = MixSourcePortion(mixer, source, destination, wanted, &mixer->read_buffer);
    uint32_t got = wanted - portion.left;
    if (portion.ran_out || (source->state & kStateRemove)) active--;
    if (source->remaining) {
      source->remaining -= got;
      if (source->remaining == 0) source->state |= kStateEnded;
    }
    if (source->delay) {
      got += delay;
      source->delay = 0;
    }
    source->contributed = got;
    if (produced < got) produced = got;

    if (source->state & kStateRemove) {
      source = DetachSource(source, 0);
      continue;
    }
    if (got > 0) {
      if (marks) RecordPositionMark(source, got);
      if (source->state & kStateStalled) {
        source->state &= ~kStateStalled;
        if (source->syncs) FireStallSyncs(mixer, source, 0, 1);
      }
    }
    bool stop_block = false;
    if (portion.left > 0 && !portion.ran_out && !(source->state & kStateEnded)) {
      if (!(source->state & kStateStalled)) {
        source->state |= kStateStalled;
        if (source->syncs) FireStallSyncs(mixer, source, got * M * sample_size, 0);
      }
      if (source->flags & kSrcLimit) {
        if (got == 0) {
          N = 0;
          stop_block = true;
        } else {
          N = got;
        }
      }
    }
    source->state &= ~kStateMixing;
    if (source->state & kStateFilterPending) {
      source->state &= ~kStateFilterPending;
      UpdateSourceFilter(source);
    }
    if (source->state & kStateRemove) {
      source = DetachSource(source, 0);
    } else {
      source = source->next;
    }
    if (stop_block) break;
  }

  // Block end.
  if ((mixer->flags & kMixWholeBlocks) && (active > 0 || !(mixer->flags & kMixEndIdle)))
    produced = N;
  // A source that took no part (stopped, or attached or restarted since) starts its
  // window afresh; a paused or stalled one keeps its held frames and position.
  for (MixerSource *s = mixer->sources; s; s = s->next) {
    if (produced > 0 && !(s->state & kStateTookPart)) {
      RestartSourceWindow(s);
    }
    s->state &= ~kStateTookPart;
  }
  if (scratch && produced > 0) g_host->ConvertFloat(scratch, buffer, produced * M, sample_size);
  uint32_t bytes = produced * M * sample_size;
  mixer->position += bytes;
  if (active == 0 && (mixer->flags & kMixEndIdle)) bytes |= ORFA_STREAMPROC_END;
  return bytes;
}
