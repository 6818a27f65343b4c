// Mixer streams: creation, registration and the callbacks ORFA drives them with
// besides the mix cycle.
#include "frame/frame.h"
#include "mixer/mixer.h"
#include "pendrel.h"

static const ORFA_STREAMFUNCTIONS kMixerFunctions = {
    2,
    MixerFree,
    MixerGetLength,
    nullptr,
    nullptr,
    MixerGetInfo,
    MixerCanSetPosition,
    MixerSetPosition,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    MixerSetFlags,
    nullptr,
};

// A decode-to skip runs the cycle with one 32-bit byte length; skips of 2^28 bytes
// or more go in several cycles of this many bytes at most, whole frames each.
constexpr uint32_t kMaxSkipBytes = 0x0FFFFFFF;

extern "C" PENDREL_API uint32_t ORFA_Mixer_StreamCreate(uint32_t rate, uint32_t channels,
                                                        uint32_t flags) {
  if (g_unusable) return Fail(ORFA_ERROR_ADDON_UNUSABLE, 0u);
  // The record keeps the rate signed, and every frame count derived from it too.
  if (rate > uint32_t(INT32_MAX)) return Fail(ORFA_ERROR_ILLPARAM, 0u);
  MixerStream *mixer = static_cast<MixerStream *>(AllocZeroed(sizeof(MixerStream)));
  if (!mixer) return Fail(ORFA_ERROR_MEM, 0u);
  mixer->rate = int32_t(rate);
  mixer->channels = channels;
  if (flags & ORFA_STREAM_DECODE) flags &= ~kMixPrompt;
  mixer->flags = flags;
  mixer->sample_size = SampleSizeOf(flags);

  uint32_t handle = g_host->CreateStream(rate, channels, flags & kMixCreateMask, MixCycle, mixer,
                                         &kMixerFunctions);
  if (!handle) {
    Release(mixer);
    return 0;  // ORFA's error code stands
  }
  mixer->handle = handle;
  mixer->host_buffer_ms = ORFA_GetConfig(ORFA_CONFIG_BUFFER);

  uint32_t ms = (flags & kMixHistory) ? CONFIG_MIX_POSITION_HISTORY_VALUE : 0;
  // A playing mixer keeps marks at least for what ORFA holds buffered.
  if (!(flags & ORFA_STREAM_DECODE) && int32_t(mixer->host_buffer_ms) > int32_t(ms))
    ms = mixer->host_buffer_ms;
  const uint64_t frame_bytes = uint64_t(channels) * mixer->sample_size;
  const uint64_t frames = FramesInMs(rate, ms);
  mixer->history_length = frames > UINT64_MAX / frame_bytes ? UINT64_MAX : frames * frame_bytes;
  // ORFA refills a playing mixer's buffer once per update period, a block each time, and
  // twice where the buffer wraps.
  if (!(flags & ORFA_STREAM_DECODE)) {
    const uint64_t period = FramesInMs(rate, ORFA_GetConfig(ORFA_CONFIG_UPDATEPERIOD));
    mixer->marks_block_frames = period == 0 ? 0 : period > UINT32_MAX ? UINT32_MAX : uint32_t(period);
  }

  if (!(flags & ORFA_STREAM_DECODE)) {
    // A playing mixer without its sync could never deliver a heard-time event.
    mixer->mixer_sync = g_host->NewSync(handle, 0, PendingSyncProc, mixer);
    if (!mixer->mixer_sync) {
      const int refused = ORFA_ErrorGetCode();
      ORFA_StreamFree(handle);  // its Free finds no registered record and leaves it to us
      Release(mixer);
      return Fail(refused, 0u);
    }
  }
  mixer->lock = g_host->GetChannelLock(handle);
  mixer->refs = 1;  // the stream's own, which only its Free gives back

  if (!RegisterMixer(mixer)) {
    // The stream goes; its Free finds no registered record and leaves it to us.
    ORFA_StreamFree(handle);
    Release(mixer);
    return Fail(ORFA_ERROR_MEM, 0u);
  }
  return Succeed(handle);
}

uint64_t MixerGetLength(void *, uint32_t) { return Fail(ORFA_ERROR_NOTAVAIL, ORFA_FAIL64); }

void MixerGetInfo(void *user, ORFA_CHANNELINFO *info) {
  MixerStream *mixer = static_cast<MixerStream *>(user);
  info->ctype = ORFA_CTYPE_MIXER;
  info->flags |= mixer->flags & kMixSetFlagsBits;
}

BOOL MixerCanSetPosition(void *user, uint64_t position, uint32_t mode) {
  MixerStream *mixer = static_cast<MixerStream *>(user);
  if (mode & 0xFF) return Fail(ORFA_ERROR_NOTAVAIL, 0);
  // From inside its own block the sources are the block's: no reset or skip now.
  if (mixer->cycling) return Fail(ORFA_ERROR_NOTAVAIL, 0);
  if (mode & ORFA_POS_DECODETO) {
    if (position < mixer->position) return Fail(ORFA_ERROR_POSITION, 0);
    return 1;
  }
  if (position != 0) return Fail(ORFA_ERROR_POSITION, 0);
  return 1;
}

// Back to the start: pending deliveries are dropped and every kept source starts
// afresh with one mark at 0, ramping in unless it asked not to.
static void ResetSources(MixerStream *mixer) {
  LockRegistry();
  for (int32_t i = 0; i < mixer->pending_count; i++) FreePending(&mixer->pending[i]);
  UnlockRegistry();
  MixerSource *source = mixer->sources;
  while (source) {
    if ((source->state & kStateEnded) ||
        ((source->flags & kSrcAutoFree) && ORFA_ChannelIsActive(source->channel) == 0)) {
      source = DetachSource(source, 0);
      continue;
    }
    if (!(source->flags & kSrcNoRamp) && source->cached_volume != 0.0f) ZeroGains(source);
    ClearPositionMarks(source);
    RecordPositionMark(source, 0);
    source = source->next;
  }
}

uint64_t MixerSetPosition(void *user, uint64_t position, uint32_t mode) {
  MixerStream *mixer = static_cast<MixerStream *>(user);
  // A callback inside the skip may free the mixer: the hold keeps the record until the
  // skip ends, and the loop stops there.
  EnterMixer(mixer);
  mixer->block_start_known = 0;  // ORFA's position has moved (a seek from inside a block)
  if (g_host->GetStreamPosition(mixer->handle, 0) == 0) ResetSources(mixer);
  if (mode & ORFA_POS_DECODETO) {
    int64_t distance = int64_t(position - mixer->position);
    uint32_t frame_bytes = MixerFrameBytes(mixer);
    uint32_t most = frame_bytes ? kMaxSkipBytes - kMaxSkipBytes % frame_bytes : 0;
    while (distance > 0 && most) {
      uint32_t bytes = distance > int64_t(most) ? most : uint32_t(distance);
      uint64_t before = mixer->position;
      MixCycle(mixer->handle, nullptr, bytes, mixer);
      if (mixer->position == before || MixerClosing(mixer)) break;  // nothing more to skip
      distance = int64_t(position - mixer->position);
    }
  } else {
    mixer->position = 0;
  }
  uint64_t reached = mixer->position;
  LeaveMixer(mixer);
  return reached;
}

uint32_t MixerSetFlags(void *user, uint32_t flags) {
  MixerStream *mixer = static_cast<MixerStream *>(user);
  if (IsDecodingMixer(mixer)) flags &= ~kMixPrompt;
  __atomic_store_n(&mixer->flags, (mixer->flags & ~kMixSetFlagsBits) | (flags & kMixSetFlagsBits),
                   __ATOMIC_RELAXED);
  return flags & ~uint32_t(ORFA_SAMPLE_LOOP);
}
