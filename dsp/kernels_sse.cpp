#include "dsp/kernels.h"
#include "source/source.h"

void MixResampleMonoSSE(MixerSource *, const float *, float *, uint32_t, uint32_t) {}
void MixResampleMultiSSE(MixerSource *, const float *, float *, uint32_t, uint32_t) {}
void MixResampleMatrixSSE(MixerSource *, const float *, float *, uint32_t, uint32_t) {}
void MixDirectStereoSSE(MixerSource *, const float *, float *, uint32_t, uint32_t) {}
