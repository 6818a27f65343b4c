// The AVX-512 kernels: sixteen floats at a time (eight at 8 taps, four at 4). The only
// file of the add-on compiled with AVX-512; the steps are those of kernels_wide.h.
#include "dsp/kernels_wide.h"

namespace {
struct Avx512 {
  template <uint32_t T>
  using Vec = std::conditional_t<(T < 8), V128, std::conditional_t<(T < 16), V256, V512>>;
};
}  // namespace

void MixResampleMonoAVX512(const KernelRun *run, const float *input, float *output, uint32_t count) {
  ResampleMonoOf<Avx512>(run, input, output, count);
}
// Three and more channels go through AVX2's kernel: the broadcast form measured no
// faster with 16 lanes than with 8, nor did the matrix forms.
void MixResampleMultiAVX512(const KernelRun *run, const float *input, float *output,
                            uint32_t count) {
  if (run->S != 2) return MixResampleMultiAVX2(run, input, output, count);
  ForTaps(run->taps, [&]<uint32_t T>() {
    ResampleStereo<typename Avx512::template Vec<T>, T>(run, input, output, count);
  });
}
