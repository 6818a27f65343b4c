#include "mixer/mixer.h"
#include "frame/frame.h"

bool EnvelopeSegmentSlopes(const Envelope *) { return false; }
long double EnvelopeValue(const Envelope *env, uint32_t) { return env->start_value; }
uint32_t AdvanceEnvelope(Envelope *, uint64_t) { return 0; }
void FreeEnvelopes(MixerSource *source) {
  for (Envelope &env : source->envelope) {
    Release(env.nodes);
    env.nodes = nullptr;
  }
}
extern "C" PENDREL_API BOOL ORFA_Mixer_ChannelSetEnvelope(uint32_t, uint32_t, const EnvelopeNode *,
                                                          uint32_t) {
  return Fail(ORFA_ERROR_NOTAVAIL, 0);
}
extern "C" PENDREL_API BOOL ORFA_Mixer_ChannelSetEnvelopePos(uint32_t, uint32_t, uint64_t) {
  return Fail(ORFA_ERROR_NOTAVAIL, 0);
}
extern "C" PENDREL_API uint64_t ORFA_Mixer_ChannelGetEnvelopePos(uint32_t, uint32_t, float *) {
  return Fail(ORFA_ERROR_NOTAVAIL, ORFA_FAIL64);
}
