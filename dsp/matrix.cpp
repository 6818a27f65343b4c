// Channel matrices: the compiled sparse form the matrix kernels walk and the matrices
// a source starts with.
#include <string.h>

#include "dsp/dsp.h"

// An element makes an entry unless its bit pattern is all zeros (so -0.0 is kept) or
// it is not finite: a NaN or infinite gain counts as 0.
static bool MakesEntry(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits != 0 && (bits & 0x7F800000u) != 0x7F800000u;
}

// Rows r = 0..M-1, each: one entry (i + 1, gain) per element that makes one, in column
// order, then an entry with number 0. At most (S + 1) x M entries.
uint32_t CompileMatrix(MatrixEntry *entry, const float *dense, uint32_t M, uint32_t S) {
  uint32_t mask = 0;
  for (uint32_t r = 0; r < M; r++) {
    for (uint32_t i = 0; i < S; i++) {
      float gain = dense[size_t(r) * S + i];
      if (!MakesEntry(gain)) continue;
      mask |= 1u << i;
      entry->number = i + 1;
      entry->gain = gain;
      entry++;
    }
    entry->number = 0;
    entry++;
  }
  return mask;
}

// Downmix gains, exact single-precision values.
static const float kA = 0.585786402f;   // 0x3F15F619
static const float kB = 0.414213538f;   // 0x3ED413CC
static const float kB1 = 0.414213568f;  // 0x3ED413CD
static const float kH = 0.292893201f;   // 0x3E95F619
static const float kQ = 0.207106769f;   // 0x3E5413CC
static const float kE = 0.828427076f;   // 0x3F5413CC

// Rows of the downmix matrices by source channel count (6 stands for 6 or more);
// columns s0..s5, the channels from 6 on are silent.
static const float kStereoDownmix[4][2][6] = {
    {{kE, 0, kA, 0, 0, 0}, {0, kE, kA, 0, 0, 0}},      // S = 3
    {{kE, 0, kA, 0, 0, 0}, {0, kE, 0, kA, 0, 0}},      // S = 4
    {{kA, 0, kB, kB, 0, 0}, {0, kA, kB, 0, kB, 0}},    // S = 5
    {{kA, 0, kB, kA, kB, 0}, {0, kA, kB, kA, 0, kB}},  // S = 6+
};
static const float kMonoDownmix[5][6] = {
    {0.5f, 0.5f, 0, 0, 0, 0},  // S = 2
    {kB1, kB1, kA, 0, 0, 0},   // S = 3
    {kB1, kB1, kH, kH, 0, 0},  // S = 4
    {kH, kH, kB, kQ, kQ, 0},   // S = 5
    {kH, kH, kB, kA, kQ, kQ},  // S = 6+
};

void StartingMatrix(float *dense, uint32_t M, uint32_t S, bool downmix) {
  memset(dense, 0, size_t(M) * S * sizeof(float));
  const float *rows = nullptr;
  if (downmix && S > M && M == 2)
    rows = kStereoDownmix[(S < 6 ? S : 6) - 3][0];
  else if (downmix && S > M && M == 1)
    rows = kMonoDownmix[(S < 6 ? S : 6) - 2];
  if (!rows) {
    for (uint32_t r = 0; r < M && r < S; r++) dense[size_t(r) * S + r] = 1.0f;
    return;
  }
  const uint32_t columns = S < 6 ? S : 6;
  for (uint32_t r = 0; r < M; r++)
    for (uint32_t i = 0; i < columns; i++) dense[size_t(r) * S + i] = rows[r * 6 + i];
}
