// Mixing kernels: add a run of a source's float frames into the mix buffer,
// scaled by the source's volume ramp, direct (one source frame per output
// frame) or resampled through the source's filter table, channel for channel
// or through its compiled matrix. The scalar and SSE sets walk the same steps.
#pragma once

#include <stdint.h>

struct MixerSource;
struct MatrixEntry;

// kernel(source, input, output, M, count): input is the first source frame
// (direct) or the start of the block (resampling); output is the mix buffer at
// the source's first output channel; M floats per output frame; count >= 1.
typedef void (*MixKernel)(MixerSource *source, const float *input, float *output, uint32_t M,
                          uint32_t count);

// Scalar set.
void MixResampleMono(MixerSource *source, const float *input, float *output, uint32_t M, uint32_t count);
void MixResampleMulti(MixerSource *source, const float *input, float *output, uint32_t M, uint32_t count);
void MixResampleMatrix(MixerSource *source, const float *input, float *output, uint32_t M, uint32_t count);
void MixDirectMono(MixerSource *source, const float *input, float *output, uint32_t M, uint32_t count);
void MixDirectMulti(MixerSource *source, const float *input, float *output, uint32_t M, uint32_t count);
void MixDirectMatrix(MixerSource *source, const float *input, float *output, uint32_t M, uint32_t count);

// SSE set.
void MixResampleMonoSSE(MixerSource *source, const float *input, float *output, uint32_t M, uint32_t count);
void MixResampleMultiSSE(MixerSource *source, const float *input, float *output, uint32_t M, uint32_t count);
void MixResampleMatrixSSE(MixerSource *source, const float *input, float *output, uint32_t M, uint32_t count);
void MixDirectStereoSSE(MixerSource *source, const float *input, float *output, uint32_t M, uint32_t count);

// Adds, for each of the M rows of a compiled matrix, gain times the row's weighted sum
// of values (indexed by source channel). Compiled without SSE; both sets use it.
void AddMatrixRows(const MatrixEntry *entry, const float *values, float *output, uint32_t M,
                   float gain);

// Picks the source's direct and resampling kernels (once, at attach).
void SelectKernels(MixerSource *source, uint32_t mixer_channels, bool sse);
