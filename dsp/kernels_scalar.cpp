#include "dsp/kernels.h"
#include "source/source.h"

void MixResampleMono(MixerSource *, const float *, float *, uint32_t, uint32_t) {}
void MixResampleMulti(MixerSource *, const float *, float *, uint32_t, uint32_t) {}
void MixResampleMatrix(MixerSource *, const float *, float *, uint32_t, uint32_t) {}
void MixDirectMono(MixerSource *, const float *, float *, uint32_t, uint32_t) {}
void MixDirectMulti(MixerSource *, const float *, float *, uint32_t, uint32_t) {}
void MixDirectMatrix(MixerSource *, const float *, float *, uint32_t, uint32_t) {}
void SelectKernels(MixerSource *source, uint32_t, bool) {
  source->direct_kernel = MixDirectMulti;
  source->resample_kernel = MixResampleMulti;
}
