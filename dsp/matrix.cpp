#include "mixer/mixer.h"
#include "frame/frame.h"

void CompileMatrix(MixerStream *, MixerSource *, const float *) {}
void StartingMatrix(float *, uint32_t, uint32_t, bool) {}
extern "C" PENDREL_API BOOL ORFA_Mixer_ChannelSetMatrix(uint32_t, const float *) {
  return Fail(ORFA_ERROR_NOTAVAIL, 0);
}
extern "C" PENDREL_API BOOL ORFA_Mixer_ChannelGetMatrix(uint32_t, float *) {
  return Fail(ORFA_ERROR_NOTAVAIL, 0);
}
