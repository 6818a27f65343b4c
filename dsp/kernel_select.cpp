// The choice of a source's two kernels and of the table arrangement they read, made
// once when it is attached. Compiled without SSE: it only takes the kernels' addresses.
#include "dsp/dsp.h"
#include "dsp/kernels.h"
#include "frame/frame.h"

// One set's kernels by form; null takes the next narrower set's.
struct KernelForms {
  MixKernel resample_mono, resample_multi, resample_matrix;
  MixKernel direct_mono, direct_multi, direct_stereo, direct_matrix;
  uint32_t table, stereo_table;  // arrangements: most forms, and S = 2 resampled
};

static const KernelForms kForms[] = {
    {MixResampleMono, MixResampleMulti, MixResampleMatrix, MixDirectMono, MixDirectMulti,
     MixDirectMulti, MixDirectMatrix, kTablePairs, kTablePairs},
    {MixResampleMonoSSE, MixResampleMultiSSE, MixResampleMatrixSSE, nullptr, nullptr,
     MixDirectStereoSSE, nullptr, kTableSse, kTableSse},
    {MixResampleMonoAVX2, MixResampleMultiAVX2, MixResampleMatrixAVX2, MixDirectMonoAVX2,
     MixDirectMultiAVX2, MixDirectStereoAVX2, MixDirectMatrixAVX2, kTablePlain, kTablePaired8},
    {MixResampleMonoAVX512, MixResampleMultiAVX512, nullptr, nullptr, nullptr, nullptr, nullptr,
     kTablePlain, kTablePaired16},
};

// The form's kernel of the set, or of the widest narrower set that has one.
static MixKernel FormOf(uint32_t set, MixKernel KernelForms::*form) {
  while (!(kForms[set].*form)) set--;
  return kForms[set].*form;
}

KernelPair SelectKernels(uint32_t S, uint32_t M, bool matrix, uint32_t set) {
  // The wide sets hold up to 32 channels of a frame in registers.
  if (set > kSetSse && S > 32) set = kSetSse;
  const KernelForms &forms = kForms[set];
  if (matrix)
    return {FormOf(set, &KernelForms::resample_matrix), FormOf(set, &KernelForms::direct_matrix),
            forms.table};
  if (S == 1) return {forms.resample_mono, FormOf(set, &KernelForms::direct_mono), forms.table};
  return {forms.resample_multi,
          FormOf(set, S == 2 && M == 2 ? &KernelForms::direct_stereo : &KernelForms::direct_multi),
          S == 2 ? forms.stereo_table : forms.table};
}
