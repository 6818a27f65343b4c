// The choice of a source's two kernels, made once when it is attached. Compiled
// without SSE: it only takes the SSE kernels' addresses.
#include "dsp/kernels.h"

KernelPair SelectKernels(uint32_t S, uint32_t M, bool matrix, bool sse) {
  if (matrix) return {sse ? MixResampleMatrixSSE : MixResampleMatrix, MixDirectMatrix};
  if (S == 1) return {sse ? MixResampleMonoSSE : MixResampleMono, MixDirectMono};
  return {sse ? MixResampleMultiSSE : MixResampleMulti,
          sse && S == 2 && M == 2 ? MixDirectStereoSSE : MixDirectMulti};
}
