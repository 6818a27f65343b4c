#include "mixer/mixer.h"
#include "frame/frame.h"

FilterTable *g_filter_tables = nullptr;

int UpdateSourceFilter(MixerSource *source) {
  source->taps = 8;
  source->phase_shift = 4;
  return 1;
}
void ReleaseFilterTable(float *) {}
void AttribSyncProc(uint32_t, uint32_t, uint32_t, void *) {}
void FreeFilterTables() {}
void ComputeFilterCoefficients(float *, uint32_t, float, bool) {}
float FilterCutoff(uint32_t, int32_t, uint32_t) { return 0.9f; }
uint32_t FilterLevel(bool, float) { return 1; }
