#include "mixer/mixer.h"
#include "frame/frame.h"

int CreateSourceBuffer(SourceBuffer *, MixerSource *) { return 0; }
void FreeSourceBuffer(SourceBuffer *tap) { tap->data = nullptr; }
void PushSourceBuffer(SourceBuffer *, const void *, uint32_t) {}
uint32_t BufferStreamProc(uint32_t, void *, uint32_t, void *) { return 0; }
extern "C" PENDREL_API uint32_t ORFA_Mixer_ChannelGetData(uint32_t, void *, uint32_t) {
  return Fail(ORFA_ERROR_NOTAVAIL, ORFA_FAIL32);
}
extern "C" PENDREL_API uint32_t ORFA_Mixer_ChannelGetLevel(uint32_t) {
  return Fail(ORFA_ERROR_NOTAVAIL, ORFA_FAIL32);
}
