// The scalar kernels: one float at a time, for processors without SSE. Read against
// kernels_sse.cpp, which walks the same steps in the same order.
#include "dsp/kernels.h"

// Scalar arrangement: phase p starts 2T·p floats in, each tap a coefficient then its
// delta to the next phase.
static inline float TapSum(const float *c, float f, const float *x, uint32_t S, uint32_t T) {
  float y = 0.0f;
  for (uint32_t j = 0; j < T; j++, c += 2, x += S) y += (c[0] + f * c[1]) * x[0];
  return y;
}

// The phase of position q; bits 17-31 of its 15.17 part are the first frame the
// filter covers.
static inline const float *PhaseOf(const KernelRun *run, uint64_t q) {
  return run->coeffs + (size_t(PhaseIndex(q, run->phase_bits)) << run->phase_shift);
}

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
void MixResampleMulti(const KernelRun *run, const float *input, float *output, uint32_t count) {
  const uint32_t S = run->S, T = run->taps, M = run->M;
  const uint32_t n = FedChannels(run);
  for (uint32_t ch = 0; ch < n; ch++) {
    float current = run->gains[ch];
    const float increment = run->increments[ch];
    uint64_t q = run->position;
    float *out = output + ch;
    for (uint32_t k = 0; k < count; k++, out += M, q += run->step) {
      // phase and blend weight
      const uint32_t p = Classic(q);
      const float *c = PhaseOf(run, q);
      const float f = BlendWeight(q, run->phase_bits);
      // blended taps times source
      float y = TapSum(c, f, input + size_t(p >> 17) * S + ch, S, T);
      // ramp the gain
      current += increment;
      *out += current * y;
    }
    run->gains[ch] = current;
  }
}

void MixResampleMono(const KernelRun *run, const float *input, float *output, uint32_t count) {
  const uint32_t T = run->taps, M = run->M;
  const bool two = run->two_output != 0;
  float current0 = run->gains[0], current1 = run->gains[1];
  const float increment0 = run->increments[0], increment1 = run->increments[1];
  uint64_t q = run->position;
  for (uint32_t k = 0; k < count; k++, output += M, q += run->step) {
    // phase and blend weight
    const uint32_t p = Classic(q);
    const float *c = PhaseOf(run, q);
    const float f = BlendWeight(q, run->phase_bits);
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
  run->gains[0] = current0;
  if (two) run->gains[1] = current1;
}

// Only the source channels some row uses are interpolated, from bit 0 upward.
void MixResampleMatrix(const KernelRun *run, const float *input, float *output, uint32_t count) {
  const uint32_t S = run->S, T = run->taps, M = run->M, mask = run->matrix_mask;
  float scratch[32];
  float current = run->gains[0];
  const float increment = run->increments[0];
  uint64_t q = run->position;
  for (uint32_t k = 0; k < count; k++, output += M, q += run->step) {
    // phase and blend weight
    const uint32_t p = Classic(q);
    const float *c = PhaseOf(run, q);
    const float f = BlendWeight(q, run->phase_bits);
    // blended taps times source
    const float *frame = input + size_t(p >> 17) * S;
    for (uint32_t ch = 0; ch < S; ch++)
      if (mask & (1u << ch)) scratch[ch] = TapSum(c, f, frame + ch, S, T);
    // ramp the gain
    current += increment;
    AddMatrixRows(run->matrix, scratch, output, M, current);
  }
  run->gains[0] = current;
}

void MixDirectMono(const KernelRun *run, const float *input, float *output, uint32_t count) {
  const uint32_t M = run->M;
  const bool two = run->two_output != 0;
  float current0 = run->gains[0], current1 = run->gains[1];
  const float increment0 = run->increments[0], increment1 = run->increments[1];
  for (uint32_t k = 0; k < count; k++, output += M, input++) {
    // ramp the gain
    current0 += increment0;
    output[0] += current0 * input[0];
    if (two) {
      current1 += increment1;
      output[1] += current1 * input[0];
    }
  }
  run->gains[0] = current0;
  if (two) run->gains[1] = current1;
}

void MixDirectMulti(const KernelRun *run, const float *input, float *output, uint32_t count) {
  const uint32_t S = run->S, M = run->M;
  const uint32_t n = FedChannels(run);
  for (uint32_t ch = 0; ch < n; ch++) {
    float current = run->gains[ch];
    const float increment = run->increments[ch];
    const float *in = input + ch;
    float *out = output + ch;
    for (uint32_t k = 0; k < count; k++, out += M, in += S) {
      // ramp the gain
      current += increment;
      *out += current * *in;
    }
    run->gains[ch] = current;
  }
}

void MixDirectMatrix(const KernelRun *run, const float *input, float *output, uint32_t count) {
  const uint32_t S = run->S, M = run->M;
  float current = run->gains[0];
  const float increment = run->increments[0];
  for (uint32_t k = 0; k < count; k++, output += M, input += S) {
    // ramp the gain
    current += increment;
    AddMatrixRows(run->matrix, input, output, M, current);
  }
  run->gains[0] = current;
}
