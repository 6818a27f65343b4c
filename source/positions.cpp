#include "mixer/mixer.h"
#include "frame/frame.h"

void RecordPositionMark(MixerSource *, uint32_t) {}
void ClearPositionMarks(MixerSource *source) {
  source->tap.write_position = 0;
  source->tap.wrapped = 0;
}
int64_t MapMixerPosition(MixerSource *, int64_t, int strict) { return strict ? -1 : 0; }
int64_t MapPlaybackPosition(MixerSource *source) { return MapMixerPosition(source, 0, 0); }
void ZeroGains(MixerSource *source) {
  uint32_t n = SourceGainCount(source);
  for (uint32_t i = 0; i < n; i++) source->gains[i] = 0.0f;
  source->cached_volume = 0.0f;
}
extern "C" PENDREL_API uint64_t ORFA_Mixer_ChannelGetPosition(uint32_t, uint32_t) {
  return Fail(ORFA_ERROR_NOTAVAIL, ORFA_FAIL64);
}
extern "C" PENDREL_API uint64_t ORFA_Mixer_ChannelGetPositionEx(uint32_t, uint32_t, uint32_t) {
  return Fail(ORFA_ERROR_NOTAVAIL, ORFA_FAIL64);
}
extern "C" PENDREL_API BOOL ORFA_Mixer_ChannelSetPosition(uint32_t, uint64_t, uint32_t) {
  return Fail(ORFA_ERROR_NOTAVAIL, 0);
}
