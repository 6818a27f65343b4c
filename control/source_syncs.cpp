#include "mixer/mixer.h"
#include "frame/frame.h"

void FireSourceSync(MixerStream *, MixerSource *, SourceSync *, uint64_t, uint32_t) {}
void FireStallSyncs(MixerStream *, MixerSource *, uint32_t, uint32_t) {}
void FireEnvelopeSyncs(MixerStream *, MixerSource *, uint32_t, uint64_t) {}
void SourceSyncRelay(uint32_t, uint32_t, uint32_t, void *, uint64_t) {}
void PendingSyncProc(uint32_t, uint32_t, uint32_t, void *) {}
void FreeSourceSyncs(MixerSource *) {}
extern "C" PENDREL_API uint32_t ORFA_Mixer_ChannelSetSync(uint32_t, uint32_t, uint64_t,
                                                          ORFA_SYNCPROC *, void *) {
  return Fail(ORFA_ERROR_NOTAVAIL, 0u);
}
extern "C" PENDREL_API BOOL ORFA_Mixer_ChannelRemoveSync(uint32_t, uint32_t) {
  return Fail(ORFA_ERROR_NOTAVAIL, 0);
}
