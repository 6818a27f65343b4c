#include "quantise.h"

#include <cmath>

namespace mix {

namespace {

// xorshift64*: fast, and plenty for dither.
double Uniform(uint64_t &state) {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return double((state * 0x2545F4914F6CDD1Dull) >> 11) * (1.0 / 9007199254740992.0);
}

}  // namespace

void Quantise(Quantiser &q, const float *in, size_t count, int32_t *out) {
  const double scale = std::ldexp(1.0, int(q.bits) - 1);
  const double low = -scale, high = scale - 1.0;
  const int shift = 32 - int(q.bits);
  const bool dither = q.dither && q.bits <= 24;
  for (size_t i = 0; i < count; i++) {
    double v = double(in[i]);
    if (v == 0.0 || std::isnan(v)) {
      out[i] = 0;
      continue;
    }
    v *= scale;
    if (dither) v += Uniform(q.state) - Uniform(q.state);
    v = std::floor(v + 0.5);
    v = v < low ? low : v > high ? high : v;
    // Left-justify through unsigned arithmetic: shifting a negative value is not
    // defined before C++20's rules and reads plainer this way.
    out[i] = int32_t(uint32_t(int64_t(v)) << shift);
  }
}

uint32_t SampleBits(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8: return 8;
    case SampleFormat::S16: return 16;
    case SampleFormat::S24: return 24;
    case SampleFormat::S32: return 32;
    default: return kUnrounded;
  }
}

bool DitherNeeded(Dither dither, SampleFormat format, uint32_t resolution) {
  if (dither != Dither::Auto) return dither == Dither::On;
  uint32_t bits = SampleBits(format);
  return bits <= 24 && bits < resolution;
}

}  // namespace mix
