#include "mixer/mixer.h"
#include "frame/frame.h"

void UpdateSourceStep(MixerStream *, MixerSource *source) { source->step = 0x20000; }
void UpdateSourceGains(MixerStream *, MixerSource *source, int) {
  uint32_t n = SourceGainCount(source);
  for (uint32_t i = 0; i < n; i++) source->gains[i] = source->cached_volume;
}
float ApplyCurve(uint32_t, float v) { return v; }
