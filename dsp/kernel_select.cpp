// The choice of a source's two kernels, made once when it is attached. Compiled
// without SSE: it only takes the SSE kernels' addresses.
#include "dsp/kernels.h"
#include "source/source.h"

void SelectKernels(MixerSource *source, uint32_t mixer_channels, bool sse) {
  if (source->matrix) {
    source->resample_kernel = sse ? MixResampleMatrixSSE : MixResampleMatrix;
    source->direct_kernel = MixDirectMatrix;
  } else if (source->S == 1) {
    source->resample_kernel = sse ? MixResampleMonoSSE : MixResampleMono;
    source->direct_kernel = MixDirectMono;
  } else {
    source->resample_kernel = sse ? MixResampleMultiSSE : MixResampleMulti;
    source->direct_kernel =
        sse && source->S == 2 && mixer_channels == 2 ? MixDirectStereoSSE : MixDirectMulti;
  }
}
