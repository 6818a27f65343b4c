// The scalar kernels: one float at a time, for processors without SSE. Read against
// kernels_sse.cpp, which walks the same steps in the same order.
#include "dsp/kernels.h"
#include "source/source.h"

// Scalar arrangement: phase p starts 2T·p floats in, each tap a coefficient then its
// delta to the next phase.
static inline float TapSum(const float *c, float f, const float *x, uint32_t S, uint32_t T) {
  float y = 0.0f;
  for (uint32_t j = 0; j < T; j++, c += 2, x += S) y += (c[0] + f * c[1]) * x[0];
  return y;
}

// Read position: bits 17-31 the first frame the filter covers, 10-16 the phase, 0-9
// the blend weight towards the next phase in 1/1024.
static inline const float *PhaseOf(const MixerSource *source, uint32_t p) {
  return source->coeffs + (size_t((p >> 10) & 127) << source->phase_shift);
}
static inline float BlendOf(uint32_t p) { return float(p & 0x3FF) * 0.0009765625f; }

void AddMatrixRows(const MatrixEntry *entry, const float *values, float *output, uint32_t M,
                   float gain) {
  for (uint32_t r = 0; r < M; r++, entry++) {
    float s = 0.0f;
    for (; entry->number; entry++) s += entry->gain * values[entry->number - 1];
    output[r] += s * gain;
  }
}

// One channel at a time, so that its gain stays in a register over the whole run;
// every output sample is still the sum and the gain of the per-frame rule.
void MixResampleMulti(MixerSource *source, const float *input, float *output, uint32_t M,
                      uint32_t count) {
  const uint32_t S = source->S, T = source->taps;
  const uint32_t n = S < M - source->output_offset ? S : M - source->output_offset;
  for (uint32_t ch = 0; ch < n; ch++) {
    float current = source->gains[ch];
    const float increment = source->increments[ch];
    uint32_t p = source->read_position;
    float *out = output + ch;
    for (uint32_t k = 0; k < count; k++, out += M, p += source->step) {
      // phase and blend weight
      const float *c = PhaseOf(source, p);
      const float f = BlendOf(p);
      // blended taps times source
      float y = TapSum(c, f, input + size_t(p >> 17) * S + ch, S, T);
      // ramp the gain
      current += increment;
      *out += current * y;
    }
    source->gains[ch] = current;
  }
}

void MixResampleMono(MixerSource *source, const float *input, float *output, uint32_t M,
                     uint32_t count) {
  const uint32_t T = source->taps;
  const bool two = source->two_output != 0;
  float current0 = source->gains[0], current1 = source->gains[1];
  const float increment0 = source->increments[0], increment1 = source->increments[1];
  uint32_t p = source->read_position;
  for (uint32_t k = 0; k < count; k++, output += M, p += source->step) {
    // phase and blend weight
    const float *c = PhaseOf(source, p);
    const float f = BlendOf(p);
    // blended taps times source
    float y = TapSum(c, f, input + (p >> 17), 1, T);
    // ramp the gain
    current0 += increment0;
    output[0] += current0 * y;
    if (two) {
      current1 += increment1;
      output[1] += current1 * y;
    }
  }
  source->gains[0] = current0;
  if (two) source->gains[1] = current1;
}

// Only the source channels some row uses are interpolated, from bit 0 upward.
void MixResampleMatrix(MixerSource *source, const float *input, float *output, uint32_t M,
                       uint32_t count) {
  const uint32_t S = source->S, T = source->taps, mask = source->matrix_mask;
  float scratch[32];
  float current = source->gains[0];
  const float increment = source->increments[0];
  uint32_t p = source->read_position;
  for (uint32_t k = 0; k < count; k++, output += M, p += source->step) {
    // phase and blend weight
    const float *c = PhaseOf(source, p);
    const float f = BlendOf(p);
    // blended taps times source
    const float *frame = input + size_t(p >> 17) * S;
    for (uint32_t ch = 0; ch < S; ch++)
      if (mask & (1u << ch)) scratch[ch] = TapSum(c, f, frame + ch, S, T);
    // ramp the gain
    current += increment;
    AddMatrixRows(source->matrix, scratch, output, M, current);
  }
  source->gains[0] = current;
}

void MixDirectMono(MixerSource *source, const float *input, float *output, uint32_t M,
                   uint32_t count) {
  const bool two = source->two_output != 0;
  float current0 = source->gains[0], current1 = source->gains[1];
  const float increment0 = source->increments[0], increment1 = source->increments[1];
  for (uint32_t k = 0; k < count; k++, output += M, input++) {
    // ramp the gain
    current0 += increment0;
    output[0] += current0 * input[0];
    if (two) {
      current1 += increment1;
      output[1] += current1 * input[0];
    }
  }
  source->gains[0] = current0;
  if (two) source->gains[1] = current1;
}

void MixDirectMulti(MixerSource *source, const float *input, float *output, uint32_t M,
                    uint32_t count) {
  const uint32_t S = source->S;
  const uint32_t n = S < M - source->output_offset ? S : M - source->output_offset;
  for (uint32_t ch = 0; ch < n; ch++) {
    float current = source->gains[ch];
    const float increment = source->increments[ch];
    const float *in = input + ch;
    float *out = output + ch;
    for (uint32_t k = 0; k < count; k++, out += M, in += S) {
      // ramp the gain
      current += increment;
      *out += current * *in;
    }
    source->gains[ch] = current;
  }
}

void MixDirectMatrix(MixerSource *source, const float *input, float *output, uint32_t M,
                     uint32_t count) {
  const uint32_t S = source->S;
  float current = source->gains[0];
  const float increment = source->increments[0];
  for (uint32_t k = 0; k < count; k++, output += M, input += S) {
    // ramp the gain
    current += increment;
    AddMatrixRows(source->matrix, input, output, M, current);
  }
  source->gains[0] = current;
}
