// The AVX2 and FMA kernels: eight floats at a time (four at 4 taps). The only file of
// the add-on compiled with AVX2 and FMA; the steps are those of kernels_wide.h.
#include "dsp/kernels_wide.h"

namespace {
struct Avx2 {
  template <uint32_t T>
  using Vec = std::conditional_t<(T < 8), V128, V256>;
  using Wide = V256;
};
}  // namespace

void MixResampleMonoAVX2(const KernelRun *run, const float *input, float *output, uint32_t count) {
  ResampleMonoOf<Avx2>(run, input, output, count);
}
void MixResampleMultiAVX2(const KernelRun *run, const float *input, float *output, uint32_t count) {
  ResampleMultiOf<Avx2>(run, input, output, count);
}
void MixResampleMatrixAVX2(const KernelRun *run, const float *input, float *output, uint32_t count) {
  ResampleMatrixOfSet<Avx2>(run, input, output, count);
}
void MixDirectMonoAVX2(const KernelRun *run, const float *input, float *output, uint32_t count) {
  DirectMonoOf<V256>(run, input, output, count);
}
void MixDirectMultiAVX2(const KernelRun *run, const float *input, float *output, uint32_t count) {
  DirectMultiOf<V256>(run, input, output, count);
}
void MixDirectStereoAVX2(const KernelRun *run, const float *input, float *output, uint32_t count) {
  DirectStereoOf<V256>(run, input, output, count);
}
void MixDirectMatrixAVX2(const KernelRun *run, const float *input, float *output, uint32_t count) {
  DirectMatrixOf<V256>(run, input, output, count);
}
