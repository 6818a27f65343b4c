// Float mix to integer samples: rounding with TPDF dither for 24 bits or fewer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mix_options.h"

namespace mix {

struct Quantiser {
  uint32_t bits = 16;   // 8, 16, 24 or 32
  bool dither = true;   // only ever applied at 24 bits or fewer
  uint64_t state = 0x9E3779B97F4A7C15ull;  // fixed seed: the same mix gives the same file
};

// Rounds `count` samples (full scale 1.0) to `bits`, clipping at full scale, and
// writes them left-justified in 32 bits, as libsndfile's int writes take them.
// Dither is triangular, two uniform values of one step each; an input sample of
// exactly 0 stays 0, so digital silence stays silent and a delayed input begins on
// its own sample.
void Quantise(Quantiser &q, const float *in, size_t count, int32_t *out);

// The resolution of samples that are no longer a file's own: a gain, a fade,
// resampling, a fold or a sum made them finer than any integer file holds.
constexpr uint32_t kUnrounded = 64;

// 8, 16, 24 or 32; 64 for float.
uint32_t SampleBits(SampleFormat format);

// Whether a file of `format` written from samples of `resolution` bits is dithered:
// --dither always, --no-dither never, else only when the file has 24 bits or fewer
// and fewer than the samples, so that a copy at the same depth stays bit-exact.
bool DitherNeeded(Dither dither, SampleFormat format, uint32_t resolution);

}  // namespace mix
