// Data taps: a ring of the raw bytes the mixer read from a source, served through a
// decoding buffer stream so that ORFA's own data and level functions work on it.
#include <string.h>

#include "frame/frame.h"
#include "mixer/mixer.h"

static uint32_t FilledLength(const SourceBuffer *tap) {
  return tap->wrapped ? tap->size : tap->write_position;
}

// Source bytes read between what is being heard and the newest mark of a playing mixer's
// source, in the low 32 bits; 0 without marks. Counted as the ring holds them, in the
// order they were read, so a loop wrap or a jump between the two takes nothing away.
static int32_t BytesAheadOfPlayback(MixerSource *source) {
  if (!source->newest_mark) return 0;
  const int64_t heard = int64_t(g_host->GetStreamPosition(source->mixer->handle, 1));
  return int32_t(uint32_t(source->newest_mark->consumed) - uint32_t(MapMixerConsumed(source, heard)));
}

// ORFA asks a decoding stream again for whatever one call left short. The tap answers
// each request of ORFA_Mixer_ChannelGetData or ORFA_Mixer_ChannelGetLevel once, so that
// a request longer than what the tap can serve is not padded with the same bytes again.
// The request is known by its tap stream's handle, which no later stream has.
static thread_local uint32_t t_request = 0;
static thread_local bool t_answered = false;

static uint32_t RequestTap(MixerSource *source, uint32_t (*call)(uint32_t, void *, uint32_t),
                           void *buffer, uint32_t length) {
  t_request = source->tap.stream;
  t_answered = false;
  uint32_t result = call(source->tap.stream, buffer, length);
  t_request = 0;
  return result;
}
static uint32_t LevelCall(uint32_t stream, void *, uint32_t) { return ORFA_ChannelGetLevel(stream); }

// CONFIG_MIX_BUFFER times ORFA's buffer length of the source's frames.
uint32_t SourceBufferSize(uint32_t frame_bytes, uint32_t rate, uint32_t host_buffer_ms) {
  uint64_t frames = FramesInMs(rate, host_buffer_ms) * CONFIG_MIX_BUFFER_VALUE;
  if (frames > kMaxTapBytes / frame_bytes) frames = kMaxTapBytes / frame_bytes;
  return uint32_t(frames) * frame_bytes;
}

int CreateSourceBuffer(SourceBuffer *tap, MixerSource *source) {
  ORFA_CHANNELINFO info;
  if (!ORFA_ChannelGetInfo(source->channel, &info)) return ORFA_ERROR_UNKNOWN;

  // The buffer stream lives on the mixer's device, whatever device this thread uses.
  uint32_t device = ORFA_GetDevice();
  ORFA_SetDevice(ORFA_ChannelGetDevice(source->mixer->handle));
  uint32_t stream = ORFA_StreamCreate(info.rate, info.chans, info.flags, BufferStreamProc, source);
  const int refused = ORFA_ErrorGetCode();
  ORFA_SetDevice(device);
  if (!stream) return refused == ORFA_ERROR_MEM ? ORFA_ERROR_MEM : ORFA_ERROR_UNKNOWN;

  uint32_t frame_bytes = info.chans * SampleSizeOf(info.flags);
  uint32_t size = SourceBufferSize(frame_bytes, info.rate, source->mixer->host_buffer_ms);
  // A ring that can hold nothing is no tap.
  uint8_t *ring = size ? static_cast<uint8_t *>(AllocZeroed(size)) : nullptr;
  if (!ring) {
    ORFA_StreamFree(stream);
    return size ? ORFA_ERROR_MEM : ORFA_ERROR_UNKNOWN;
  }
  tap->data = ring;
  tap->size = size;
  tap->write_position = 0;
  tap->wrapped = 0;
  tap->stream = stream;
  float rate = float(EnvelopeValue(&source->envelope[kEnvFreq], 0) * source->cached_rate);
  ORFA_ChannelSetAttribute(stream, ORFA_ATTRIB_FREQ, rate);
  return 0;
}

void FreeSourceBuffer(SourceBuffer *tap) {
  if (tap->stream) ORFA_StreamFree(tap->stream);
  Release(tap->data);
  tap->data = nullptr;
  tap->size = 0;
  tap->write_position = 0;
  tap->wrapped = 0;
  tap->stream = 0;
}

void PushSourceBuffer(SourceBuffer *tap, const void *bytes, uint32_t count) {
  if (!tap->data || tap->size == 0 || count == 0) return;
  const uint8_t *in = static_cast<const uint8_t *>(bytes);
  if (count > tap->size) {
    in += count - tap->size;
    count = tap->size;
  }
  uint32_t first = tap->size - tap->write_position;
  if (first > count) first = count;
  memcpy(tap->data + tap->write_position, in, first);
  memcpy(tap->data, in + first, count - first);
  // Both terms are below size, so the sum is below 2 × size; 64 bits keep it exact.
  uint64_t end = uint64_t(tap->write_position) + count;
  if (end >= tap->size) {
    end -= tap->size;
    tap->wrapped = 1;
  }
  tap->write_position = uint32_t(end);
}

uint32_t BufferStreamProc(uint32_t handle, void *buffer, uint32_t length, void *user) {
  MixerSource *source = static_cast<MixerSource *>(user);
  SourceBuffer *tap = &source->tap;
  if (!tap->data) return 0;
  if (t_request && t_request == handle) {
    if (t_answered) return 0;
    t_answered = true;
  }
  // n: how far back from the newest byte the served bytes begin.
  int64_t n = length;
  if (!IsDecodingMixer(source->mixer)) {
    int32_t ahead = BytesAheadOfPlayback(source);
    if (ahead <= 0) return 0;
    // The ring ends at what the mixer has read, the newest mark at what it has
    // consumed: the held look-ahead lies between them.
    n = int64_t(ahead) + uint32_t(source->held * source->frame_bytes);
  }
  uint32_t filled = FilledLength(tap);
  if (n > int64_t(filled)) n = filled;
  if (n <= 0) return 0;
  uint32_t count = uint32_t(n) < length ? uint32_t(n) : length;
  int64_t start = int64_t(tap->write_position) - n;
  if (start < 0) start += tap->size;
  uint8_t *out = static_cast<uint8_t *>(buffer);
  uint32_t first = tap->size - uint32_t(start);
  if (first > count) first = count;
  memcpy(out, tap->data + start, first);
  memcpy(out + first, tap->data, count - first);
  return count;
}

extern "C" PENDREL_API uint32_t ORFA_Mixer_ChannelGetData(uint32_t channel, void *buffer,
                                                          uint32_t length) {
  SourceHold hold = LockSource(channel);
  MixerSource *source = hold.source;
  if (!source) return Fail(ORFA_ERROR_HANDLE, ORFA_FAIL32);
  SourceBuffer *tap = &source->tap;
  if (!tap->data) {
    UnlockSource(&hold);
    return Fail(ORFA_ERROR_NOTAVAIL, ORFA_FAIL32);
  }
  uint32_t result;
  if (length == 0) {
    if (IsDecodingMixer(source->mixer)) {
      result = FilledLength(tap);
    } else {
      int32_t d = BytesAheadOfPlayback(source);
      result = d <= 0 ? 0 : (uint32_t(d) > tap->size ? tap->size : uint32_t(d));
    }
    SetError(ORFA_OK);
  } else {
    result = RequestTap(source, ORFA_ChannelGetData, buffer, length);  // ORFA sets the error
  }
  UnlockSource(&hold);
  return result;
}

extern "C" PENDREL_API uint32_t ORFA_Mixer_ChannelGetLevel(uint32_t channel) {
  SourceHold hold = LockSource(channel);
  MixerSource *source = hold.source;
  if (!source) return Fail(ORFA_ERROR_HANDLE, ORFA_FAIL32);
  int error = ORFA_OK;
  uint32_t result = 0;
  if (!source->tap.data) {
    error = ORFA_ERROR_NOTAVAIL;
  } else {
    uint32_t active = ORFA_ChannelIsActive(source->mixer->handle);
    if (active == ORFA_ACTIVE_STOPPED || active == ORFA_ACTIVE_PAUSED) {
      error = ORFA_ERROR_NOPLAY;
    } else if (active == ORFA_ACTIVE_STALLED) {
      result = 0;  // nothing is being heard
    } else {
      // ORFA runs BufferStreamProc inside this call, under the lock, and sets the error.
      result = RequestTap(source, LevelCall, nullptr, 0);
      UnlockSource(&hold);
      return result;
    }
  }
  UnlockSource(&hold);
  return error != ORFA_OK ? Fail(error, ORFA_FAIL32) : Succeed(result);
}
