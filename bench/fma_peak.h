// The fused multiply-add limits of one core, which the benchmarks set their figures
// against: twelve independent chains, so that neither latency nor dependencies limit
// them; flops per second of the fastest of `trials` runs of `rounds` rounds.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <chrono>

// Measures peak fused multiply-add throughput by timing loops whose results mean nothing, so most
// of the care goes into keeping the compiler from removing them. The multiplier 1 and the addend 0
// come from a volatile seed, so they can't be folded as constants, and the accumulators stay at 0
// however many rounds run. The empty asm statements claim to change all twelve accumulators each
// round, which stops rounds from being merged or dropped. One lane of a final combination goes
// into this volatile, which the functions only write.
inline volatile float g_peak_sink;

// Reads the clock at the moment of the call, so call it directly after the timed work; the steady
// clock never runs backwards.
inline double PeakSeconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Fused multiply-adds of 8 or 16 floats, two operations each.
#define PENDREL_FMA_PEAK(Name, Target, Vec, Set1, Fma, Lanes, Store)                         \
  __attribute__((target(Target))) inline double Name(long rounds, int trials) {             \
    volatile float seed = 1.0f;                                                              \
    const Vec m = Set1(seed), z = Set1(seed - 1.0f);                                         \
    Vec a0 = z, a1 = z, a2 = z, a3 = z, a4 = z, a5 = z, a6 = z, a7 = z, a8 = z, a9 = z,      \
        a10 = z, a11 = z;                                                                    \
    double best = 0;                                                                         \
    for (int trial = 0; trial < trials; trial++) {                                           \
      auto start = std::chrono::steady_clock::now();                                         \
      for (long i = 0; i < rounds; i++) {                                                    \
        a0 = Fma(a0, m, z), a1 = Fma(a1, m, z), a2 = Fma(a2, m, z), a3 = Fma(a3, m, z);      \
        a4 = Fma(a4, m, z), a5 = Fma(a5, m, z), a6 = Fma(a6, m, z), a7 = Fma(a7, m, z);      \
        a8 = Fma(a8, m, z), a9 = Fma(a9, m, z), a10 = Fma(a10, m, z), a11 = Fma(a11, m, z);  \
        asm volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4), "+v"(a5));       \
        asm volatile("" : "+v"(a6), "+v"(a7), "+v"(a8), "+v"(a9), "+v"(a10), "+v"(a11));     \
      }                                                                                      \
      best = std::max(best, double(rounds) * 12 * 2 * Lanes / PeakSeconds(start));           \
    }                                                                                        \
    alignas(64) float sink[Lanes];                                                           \
    Store(sink, Fma(a0, a1, a11));                                                           \
    g_peak_sink = sink[0];                                                                   \
    return best;                                                                             \
  }
// Each target attribute covers its own function only, so callers must check that the processor has
// the set before calling, as MeasurePeaks does. A round counts 12 * 2 * 8 = 192 operations here
// and 384 with 16 lanes.
PENDREL_FMA_PEAK(PeakFma256, "avx2,fma", __m256, _mm256_set1_ps, _mm256_fmadd_ps, 8,
                 _mm256_store_ps)
PENDREL_FMA_PEAK(PeakFma512, "avx512f", __m512, _mm512_set1_ps, _mm512_fmadd_ps, 16,
                 _mm512_store_ps)
#undef PENDREL_FMA_PEAK
