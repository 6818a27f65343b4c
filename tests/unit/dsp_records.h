// Hand-built mixer and source records and coefficient areas for the white-box tests of
// the filter tables, kernels and matrices.
#pragma once

#include <pthread.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "frame/frame.h"
#include "mixer/mixer.h"

namespace dsptest {

// A mixer record with its own recursive ChannelLock; no host stream behind it.
struct TestMixer {
  MixerStream mixer{};
  pthread_mutex_t lock;
  TestMixer(uint32_t channels, int32_t rate) {
    InitRecursiveMutex(&lock);
    mixer.channels = channels;
    mixer.sample_size = 4;
    mixer.rate = rate;
    mixer.lock = &lock;
    mixer.refs = 1;  // the test's own: lookups never free it
  }
  ~TestMixer() { pthread_mutex_destroy(&lock); }
  TestMixer(const TestMixer &) = delete;
  TestMixer &operator=(const TestMixer &) = delete;
};

struct ReleaseDeleter {
  void operator()(MixerSource *source) const { Release(source); }
};
using SourcePtr = std::unique_ptr<MixerSource, ReleaseDeleter>;

// A zero-filled source record of S channels with its arrays behind it, laid out as an
// attach lays them out.
inline SourcePtr MakeSource(MixerStream *mixer, uint32_t S, bool matrix) {
  const uint32_t M = mixer->channels;
  auto *source = static_cast<MixerSource *>(AllocZeroed(SourceAllocationSize(S, M, matrix)));
  source->mixer = mixer;
  source->S = S;
  source->step = 0x20000;
  LayOutSourceArrays(source, M, matrix);
  return SourcePtr(source);
}

struct FreeDeleter {
  void operator()(float *p) const { free(p); }
};
using AlignedArea = std::unique_ptr<float, FreeDeleter>;

// A coefficient area in an arrangement (kTablePairs ...) and design on a 64-byte
// boundary, as a table holds it.
inline AlignedArea CoefficientArea(uint32_t taps, float cutoff, uint32_t arrangement,
                                   uint32_t design = kDesignClassic) {
  const size_t bytes =
      (size_t(TableFloats(taps, arrangement, design)) * sizeof(float) + 63) & ~size_t(63);
  auto *area = static_cast<float *>(aligned_alloc(64, bytes));
  ComputeFilterCoefficients(area, taps, cutoff, arrangement, design);
  return AlignedArea(area);
}

// coef(p, j) and delta(p, j) of an area in either arrangement.
inline size_t CoefIndex(uint32_t T, uint32_t p, uint32_t j, bool sse) {
  return size_t(2 * T) * p + (sse ? 8 * (j / 4) + j % 4 : 2 * j);
}
inline float Coef(const float *area, uint32_t T, uint32_t p, uint32_t j, bool sse) {
  return area[CoefIndex(T, p, j, sse)];
}
inline float Delta(const float *area, uint32_t T, uint32_t p, uint32_t j, bool sse) {
  return area[CoefIndex(T, p, j, sse) + (sse ? 4 : 1)];
}

// c(p, j), p 0 to 128, of a plain or paired area.
inline float PlainCoef(const float *area, uint32_t T, uint32_t p, uint32_t j, uint32_t arrangement) {
  const uint32_t wide = arrangement == kTablePaired8 ? 8 : arrangement == kTablePaired16 ? 16 : 1;
  const uint32_t W = wide == 1 ? 1 : (T < wide ? T : wide);
  uint32_t i = j % W, at = i;
  if (W > 1) at = i < W / 2 ? 4 * (i / 2) + i % 2 : 4 * ((i - W / 2) / 2) + 2 + (i - W / 2) % 2;
  return area[size_t(T) * p + j - i + at];
}

inline uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace dsptest
