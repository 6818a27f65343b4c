// The body of the wide kernel sets, written once over a vector type and included by
// each wide set's file (kernels_avx2.cpp, kernels_avx512.cpp), which is compiled with
// its own instruction flags and picks the vector for each filter length. Everything
// here has internal linkage, so that the code of one file never stands in for the
// other's.
//
// Resampled forms read plain tables (P + 1 phases of T coefficients, blended as
// (1 - f)·c[p] + f·c[p + 1] with fused multiply-adds); their sums differ from the
// scalar set's in rounding only. Direct forms keep the scalar set's arithmetic
// exactly: the gain advanced by one add per frame, a product, then a sum, never fused
// (the files are compiled with -ffp-contract=off).
#pragma once

#include <immintrin.h>
#include <string.h>

#include <type_traits>

#include "dsp/kernel_taps.h"
#include "dsp/kernels.h"

namespace {

// The low two floats, or one. Pairs go through __m128i, a type that may alias floats
// (a double pointer may not).
inline __m128 LoadPair(const float *p, bool two) {
  return two ? _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)))
             : _mm_load_ss(p);
}
inline void StorePair(float *p, __m128 v, bool two) {
  if (two)
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_castps_si128(v));
  else
    _mm_store_ss(p, v);
}

// The first k <= 4 floats at p (+0 above them), and their store, in loads and stores of
// their own widths: neither reads or writes a float past them. Masked loads and stores
// take several times as long on processors that split 256-bit operations into halves,
// and a kernel's counts stand for a whole call, so that the branches are foreseen.
inline __m128 LoadFirst4(const float *p, uint32_t k) {
  switch (k) {
    case 0: return _mm_setzero_ps();
    case 1: return _mm_load_ss(p);
    case 2: return LoadPair(p, true);
    case 3: return _mm_movelh_ps(LoadPair(p, true), _mm_load_ss(p + 2));
    default: return _mm_loadu_ps(p);
  }
}
inline void StoreFirst4(float *p, __m128 v, uint32_t k) {
  switch (k) {
    case 0: return;
    case 1: return _mm_store_ss(p, v);
    case 2: return StorePair(p, v, true);
    case 3: return StorePair(p, v, true), _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
    default: return _mm_storeu_ps(p, v);
  }
}

// Masks of the lanes from n on, for the 256-bit forms.
alignas(32) const int32_t kLaneFrom[16] = {0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1};

struct V128 {
  using R = __m128;
  static constexpr uint32_t W = 4;
  static R Zero() { return _mm_setzero_ps(); }
  static R Set1(float x) { return _mm_set1_ps(x); }
  static R Load(const float *p) { return _mm_load_ps(p); }
  static R LoadU(const float *p) { return _mm_loadu_ps(p); }
  static void Store(float *p, R v) { _mm_store_ps(p, v); }
  static void StoreU(float *p, R v) { _mm_storeu_ps(p, v); }
  static R LoadN(const float *p, uint32_t n) { return LoadFirst4(p, n); }
  static void StoreN(float *p, R v, uint32_t n) { StoreFirst4(p, v, n); }
  static R Add(R a, R b) { return _mm_add_ps(a, b); }
  static R Mul(R a, R b) { return _mm_mul_ps(a, b); }
  static R And(R a, R b) { return _mm_and_ps(a, b); }
  static R Fma(R a, R b, R c) { return _mm_fmadd_ps(a, b, c); }
  static R Low(R a) { return _mm_unpacklo_ps(a, a); }
  static R High(R a) { return _mm_unpackhi_ps(a, a); }
  // Lanes where bit l of bits is set take b, the others a.
  static R Select(R a, R b, uint32_t bits) {
    const __m128i lane = _mm_setr_epi32(1, 2, 4, 8);
    const __m128i on = _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32(int(bits)), lane), lane);
    return _mm_blendv_ps(a, b, _mm_castsi128_ps(on));
  }
  static __m128 Fold(R a) { return a; }
};

struct V256 {
  using R = __m256;
  static constexpr uint32_t W = 8;
  static R Zero() { return _mm256_setzero_ps(); }
  static R Set1(float x) { return _mm256_set1_ps(x); }
  static R Load(const float *p) { return _mm256_load_ps(p); }
  static R LoadU(const float *p) { return _mm256_loadu_ps(p); }
  static void Store(float *p, R v) { _mm256_store_ps(p, v); }
  static void StoreU(float *p, R v) { _mm256_storeu_ps(p, v); }
  // The first n <= 8 floats at p, +0 above them, and their store (LoadFirst4).
  static R LoadN(const float *p, uint32_t n) {
    if (n == 8) return LoadU(p);
    if (n <= 4) return _mm256_zextps128_ps256(LoadFirst4(p, n));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), LoadFirst4(p + 4, n - 4), 1);
  }
  static void StoreN(float *p, R v, uint32_t n) {
    if (n == 8) return StoreU(p, v);
    if (n <= 4) return StoreFirst4(p, _mm256_castps256_ps128(v), n);
    _mm_storeu_ps(p, _mm256_castps256_ps128(v));
    StoreFirst4(p + 4, _mm256_extractf128_ps(v, 1), n - 4);
  }
  // The d <= 4 stereo frames at p, as LoadN(p, 2 * d) gives them, for an offset that
  // changes from frame to frame: one test of d, where LoadN's two counts measured slower.
  static R LoadFrames(const float *p, uint32_t d) {
    switch (d) {
      case 0: return Zero();
      case 1: return _mm256_zextps128_ps256(LoadPair(p, true));
      case 2: return _mm256_zextps128_ps256(_mm_loadu_ps(p));
      case 3:
        return _mm256_insertf128_ps(_mm256_zextps128_ps256(_mm_loadu_ps(p)), LoadPair(p + 4, true), 1);
      default: return LoadU(p);
    }
  }
  // a with lanes 0 to n - 1 set to +0.
  static R ZeroBelow(R a, uint32_t n) {
    const __m256i from = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kLaneFrom + 8 - n));
    return _mm256_and_ps(a, _mm256_castsi256_ps(from));
  }
  static R Add(R a, R b) { return _mm256_add_ps(a, b); }
  static R Mul(R a, R b) { return _mm256_mul_ps(a, b); }
  static R And(R a, R b) { return _mm256_and_ps(a, b); }
  static R Fma(R a, R b, R c) { return _mm256_fmadd_ps(a, b, c); }
  static R Low(R a) { return _mm256_unpacklo_ps(a, a); }
  static R High(R a) { return _mm256_unpackhi_ps(a, a); }
  static R Select(R a, R b, uint32_t bits) {
    const __m256i lane = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const __m256i on =
        _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(int(bits)), lane), lane);
    return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(on));
  }
  static __m128 Fold(R a) {
    return _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  }
  // Lanes where the mask (all ones or all zeros, as floats) is set take b.
  static R Blend(R a, R b, const uint32_t *mask) {
    return _mm256_blendv_ps(a, b, _mm256_load_ps(reinterpret_cast<const float *>(mask)));
  }
  // Lane l takes lane index[l] of a.
  static R Permute(R a, const int32_t *index) {
    return _mm256_permutevar8x32_ps(a, _mm256_load_si256(reinterpret_cast<const __m256i *>(index)));
  }
  static R Permute(R a, __m256i index) { return _mm256_permutevar8x32_ps(a, index); }
  // A group of taps from the paired arrangement (dsp/dsp.h) into tap order and back:
  // the middle two pairs change places.
  static R PairedToTaps(R a) {
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(a), 0xD8));
  }
  static R TapsToPaired(R a) { return PairedToTaps(a); }
  // The n floats at p in the low lanes, +0 in the lanes above.
  template <uint32_t n>
  static R LoadFirst(const float *p) {
    return LoadN(p, n);
  }
};

#if defined(__AVX512F__)
struct V512 {
  using R = __m512;
  static constexpr uint32_t W = 16;
  static R Zero() { return _mm512_setzero_ps(); }
  static R Set1(float x) { return _mm512_set1_ps(x); }
  static R Load(const float *p) { return _mm512_load_ps(p); }
  static R LoadU(const float *p) { return _mm512_loadu_ps(p); }
  static void Store(float *p, R v) { _mm512_store_ps(p, v); }
  static void StoreU(float *p, R v) { _mm512_storeu_ps(p, v); }
  static __mmask16 Mask(uint32_t n) { return __mmask16((1u << n) - 1); }
  static R LoadN(const float *p, uint32_t n) { return _mm512_maskz_loadu_ps(Mask(n), p); }
  static void StoreN(float *p, R v, uint32_t n) { _mm512_mask_storeu_ps(p, Mask(n), v); }
  static R LoadFrames(const float *p, uint32_t d) { return LoadN(p, 2 * d); }
  static R ZeroBelow(R a, uint32_t n) { return _mm512_maskz_mov_ps(__mmask16(~Mask(n)), a); }
  static R Add(R a, R b) { return _mm512_add_ps(a, b); }
  static R Mul(R a, R b) { return _mm512_mul_ps(a, b); }
  static R Fma(R a, R b, R c) { return _mm512_fmadd_ps(a, b, c); }
  static R Low(R a) { return _mm512_unpacklo_ps(a, a); }
  static R High(R a) { return _mm512_unpackhi_ps(a, a); }
  static R Select(R a, R b, uint32_t bits) { return _mm512_mask_blend_ps(__mmask16(bits), a, b); }
  // (maskz: GCC 12 warns of the undefined source of the plain form)
  static R PairedToTaps(R a) {
    const __m512i index = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    return _mm512_castpd_ps(_mm512_maskz_permutexvar_pd(0xFF, index, _mm512_castps_pd(a)));
  }
  static R TapsToPaired(R a) {
    const __m512i index = _mm512_setr_epi64(0, 4, 1, 5, 2, 6, 3, 7);
    return _mm512_castpd_ps(_mm512_maskz_permutexvar_pd(0xFF, index, _mm512_castps_pd(a)));
  }
  static __m128 Fold(R a) {
    const __m256 h = _mm256_add_ps(_mm512_castps512_ps256(a),
                                   _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a), 1)));
    return V256::Fold(h);
  }
};
#endif

// The sum of the four lanes, (0 + 2) + (1 + 3), in lanes 0 and 1 alike (for a mono
// source's two outputs).
inline __m128 Sum4(__m128 v) {
  const __m128 s = _mm_add_ps(v, _mm_movehl_ps(v, v));
  return _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1)));
}
// The even lanes' sum in lane 0, the odd lanes' in lane 1.
inline __m128 SumPairs4(__m128 v) { return _mm_add_ps(v, _mm_movehl_ps(v, v)); }

// What the frame loops read of the source, in locals.
struct Filter {
  const float *coeffs;
  uint64_t step;
  uint32_t S;
  uint32_t phase_bits;
  float *rows;  // blended rows (dsp/kernels.h), or null
  uint32_t *keys;
  uint32_t slots;
  float *shifted;  // shifted rows, or null
  uint32_t *shifted_keys;
};

inline Filter FilterOf(const KernelRun *run) {
  return {run->coeffs, run->step, run->S, run->phase_bits,
          run->row_slots ? run->rows : nullptr, run->row_keys, run->row_slots,
          run->row_slots ? run->shifted_rows : nullptr, run->shifted_keys};
}

// The phase of a position q (dsp/kernels.h); bits 17-31 of its 15.17 part are the
// first frame the filter covers. Phase p starts T·p floats in.
template <uint32_t T>
inline const float *PhaseOf(const Filter &filter, uint64_t q) {
  return filter.coeffs + size_t(PhaseIndex(q, filter.phase_bits)) * T;
}
inline size_t FrameOf(uint64_t q) { return size_t(Classic(q) >> 17); }

// W taps of one phase blended with the next: (1 - f)·c[p] + f·c[p + 1].
template <class V, uint32_t T>
inline __attribute__((always_inline)) typename V::R Blend(const float *c, typename V::R f,
                                                          typename V::R g) {
  return V::Fma(f, V::Load(c + T), V::Mul(g, V::Load(c)));
}

// Position q's T blended taps into row, with the steps and rounding of Blend, so that a
// frame mixes the same bits from its row as from the two phases.
template <class V, uint32_t T>
inline __attribute__((always_inline)) void MakeRow(const Filter &filter, uint64_t q, float *row) {
  // phase and blend weight
  const float *c = PhaseOf<T>(filter, q);
  const float w = BlendWeight(q, filter.phase_bits);
  const typename V::R f = V::Set1(w), g = V::Set1(1.0f - w);
  for (uint32_t j = 0; j < T; j += V::W) V::Store(row + j, Blend<V, T>(c + j, f, g));
}

// Out of the frame loops: a row is made once per slot and key.
template <class V, uint32_t T>
__attribute__((noinline)) void MakeSlotRow(const Filter &filter, uint64_t q, float *row) {
  MakeRow<V, T>(filter, q, row);
}

// The blended rows of B positions from p on, made where their slot holds another; false
// when two of them need one slot at once (the batch then blends its phases itself).
template <class V, uint32_t T, uint32_t B>
inline __attribute__((always_inline)) bool RowsOf(const Filter &filter, uint64_t p,
                                                  const float **row) {
  uint32_t key[B], slot[B];
#pragma GCC unroll 4
  for (uint32_t b = 0; b < B; b++) {
    const uint64_t q = p + b * filter.step;
    key[b] = RowKey(q, filter.phase_bits);
    slot[b] = RowSlot(q, filter.slots);
    float *at = filter.rows + size_t(slot[b]) * T;
    if (__builtin_expect(filter.keys[slot[b]] != key[b], 0)) {
      MakeSlotRow<V, T>(filter, q, at);
      filter.keys[slot[b]] = key[b];
    }
    row[b] = at;
  }
  // The last row made stands; an earlier one may have been made over.
  bool whole = true;
#pragma GCC unroll 4
  for (uint32_t b = 0; b + 1 < B; b++) whole &= filter.keys[slot[b]] == key[b];
  return whole;
}

template <class V, uint32_t T, uint32_t B, bool kRows>
inline __attribute__((always_inline)) void MonoFramesOf(const Filter &filter, const float *input,
                                                        uint64_t p, const float *const *row,
                                                        __m128 *y) {
  const float *c[B], *x[B];
  typename V::R f[B], g[B], acc[B];
#pragma GCC unroll 4
  for (uint32_t b = 0; b < B; b++) {
    // phase and blend weight
    const uint64_t q = p + b * filter.step;
    if (!kRows) {
      c[b] = PhaseOf<T>(filter, q);
      const float w = BlendWeight(q, filter.phase_bits);
      f[b] = V::Set1(w);
      g[b] = V::Set1(1.0f - w);
    }
    x[b] = input + FrameOf(q);
    acc[b] = V::Zero();
  }
  // blended taps times source
  for (uint32_t j = 0; j < T; j += V::W) {
#pragma GCC unroll 4
    for (uint32_t b = 0; b < B; b++) {
      const typename V::R taps = kRows ? V::Load(row[b] + j) : Blend<V, T>(c[b] + j, f[b], g[b]);
      acc[b] = V::Fma(taps, V::LoadU(x[b] + j), acc[b]);
    }
  }
#pragma GCC unroll 4
  for (uint32_t b = 0; b < B; b++) y[b] = Sum4(V::Fold(acc[b]));
}


// The mono tap sums of a run, B frames a batch, each handed to frame(y) in order.
template <class V, uint32_t T, typename Fn>
inline __attribute__((always_inline)) void MonoRun(const KernelRun *run, const float *input,
                                                   uint32_t count, Fn frame) {
  constexpr uint32_t B = 4;
  const Filter filter = FilterOf(run);
  uint64_t p = run->position;
  __m128 y[B];
  for (uint32_t k = 0; k < count;) {
    const uint32_t frames = count - k >= B ? B : 1;
    if (frames == B)
      MonoFrames<V, T, B>(filter, input, p, y);
    else
      MonoFrames<V, T, 1>(filter, input, p, y);
    for (uint32_t b = 0; b < frames; b++) frame(y[b]);
    k += frames;
  }
}

// Frames of a run whose sums and gains are held before they are mixed (16 KB of stack).
constexpr uint32_t kPeriodBlock = 1024;

// One block of a run's frames made a period apart: L frames of the `left` (a whole number
// of 2P, at most kPeriodBlock). sums_of(L, sums, ramp) makes their sums, two floats a
// frame, calling ramp(n) now and then to take the gain n frames on beside them (so that
// the chain of the ramp's adds hides behind the multiply-adds); mix(gains, sums, L) then
// mixes them in order, with the gain each frame took. Returns L.
template <typename SumsOf, typename Mix>
inline __attribute__((always_inline)) uint32_t PeriodBlock(uint32_t left, uint32_t P,
                                                           __m128 &current, __m128 increment,
                                                           SumsOf sums_of, Mix mix) {
  alignas(16) float sums[2 * kPeriodBlock], gains[2 * kPeriodBlock];
  const uint32_t most = left < kPeriodBlock ? left : kPeriodBlock;
  const uint32_t L = most / (2 * P) * (2 * P);
  uint32_t ramped = 0;
  auto ramp = [&](uint32_t n) {
    for (; n && ramped < L; n--, ramped++) {
      current = _mm_add_ps(current, increment);
      StorePair(gains + 2 * ramped, current, true);
    }
  };
  sums_of(L, sums, ramp);
  ramp(L);
  mix(gains, sums, L);
  return L;
}

// The mono sums of four frames from q[0] on and four from q[1] on, a whole number of step
// periods later, the rows of each phase read once for both; false when the rows cannot
// stand for both (a slot conflict, or a key that moved between them).
template <class V, uint32_t T>
inline __attribute__((always_inline)) bool MonoSharedFrames(const Filter &filter,
                                                            const float *input,
                                                            const uint64_t *q, __m128 *y) {
  constexpr uint32_t B = 4;
  const float *row[B], *x[2 * B];
  if (!RowsOf<V, T, B>(filter, q[0], row)) return false;
  bool same = true;
#pragma GCC unroll 4
  for (uint32_t b = 0; b < B; b++) {
    same &= RowKey(q[1] + b * filter.step, filter.phase_bits) ==
            RowKey(q[0] + b * filter.step, filter.phase_bits);
    x[b] = input + FrameOf(q[0] + b * filter.step);
    x[B + b] = input + FrameOf(q[1] + b * filter.step);
  }
  if (!same) return false;
  typename V::R acc[2 * B];
#pragma GCC unroll 8
  for (uint32_t b = 0; b < 2 * B; b++) acc[b] = V::Zero();
  // blended taps times source, as MonoFramesOf sums each frame
  for (uint32_t j = 0; j < T; j += V::W) {
#pragma GCC unroll 4
    for (uint32_t b = 0; b < B; b++) {
      const typename V::R taps = V::Load(row[b] + j);
      acc[b] = V::Fma(taps, V::LoadU(x[b] + j), acc[b]);
      acc[B + b] = V::Fma(taps, V::LoadU(x[B + b] + j), acc[B + b]);
    }
  }
#pragma GCC unroll 8
  for (uint32_t b = 0; b < 2 * B; b++) y[b] = Sum4(V::Fold(acc[b]));
  return true;
}

// The mono sums of a run's first L frames from p on into sums (two floats a frame), where
// the rows come back every P frames and L is a multiple of 2P: four phases at a time, each
// frame with its partner a period on. ramp(n) takes the gain n frames on, beside the sums.
template <class V, uint32_t T, typename Ramp>
inline __attribute__((always_inline)) void MonoPeriodSums(const Filter &filter,
                                                          const float *input, uint64_t p,
                                                          uint32_t P, uint32_t L, float *sums,
                                                          Ramp ramp) {
  const uint32_t share = (4 * L + P - 1) / P;
  for (uint32_t i = 0; i < P; i += 4) {
    ramp(share);
    for (uint32_t f = i; f < L; f += 2 * P) {
      __m128 y[8];
      const uint64_t q[2] = {p + f * filter.step, p + (f + P) * filter.step};
      if (i + 4 <= P) {
        if (!MonoSharedFrames<V, T>(filter, input, q, y)) {
          uint64_t at[2] = {q[0], q[1]};
          MonoFrames<V, T, 4>(filter, input, at[0], y);
          MonoFrames<V, T, 4>(filter, input, at[1], y + 4);
        }
        for (uint32_t b = 0; b < 4; b++) {
          StorePair(sums + 2 * (f + b), y[b], true);
          StorePair(sums + 2 * (f + P + b), y[4 + b], true);
        }
      } else {
        // the last phases of a period of 4n + 1 to 4n + 3
        for (uint32_t b = 0; i + b < P; b++)
          for (uint32_t h = 0; h < 2; h++) {
            uint64_t at = q[h] + b * filter.step;
            MonoFrames<V, T, 1>(filter, input, at, y);
            StorePair(sums + 2 * (f + h * P + b), y[0], true);
          }
      }
    }
  }
}

template <class V, uint32_t T>
void ResampleMono(const KernelRun *run, const float *input, float *output, uint32_t count) {
  const uint32_t M = run->M;
  const bool two = run->two_output != 0;
  __m128 current = LoadPair(run->gains, two);
  const __m128 increment = LoadPair(run->increments, two);
  const Filter filter = FilterOf(run);
  uint32_t k = 0;
  // Runs of two periods and more, where the source keeps rows: the frames a period apart
  // read their rows once (from 128 taps on; with shorter rows the block's own work did not
  // pay for the loads it saves).
  const uint32_t P = T >= 128 && filter.rows ? filter.slots : 0;
  while (P >= 4 && 2 * P <= kPeriodBlock && count - k >= 2 * P) {
    const uint64_t p = run->position + uint64_t(k) * filter.step;
    k += PeriodBlock(
        count - k, P, current, increment,
        [&](uint32_t n, float *sums, auto ramp) {
          MonoPeriodSums<V, T>(filter, input, p, P, n, sums, ramp);
        },
        [&](const float *gains, const float *sums, uint32_t n) {
          for (uint32_t f = 0; f < n; f++, output += M) {
            const __m128 mixed =
                _mm_mul_ps(LoadPair(gains + 2 * f, true), LoadPair(sums + 2 * f, true));
            StorePair(output, _mm_add_ps(LoadPair(output, two), mixed), two);
          }
        });
  }
  KernelRun rest = *run;
  rest.position += uint64_t(k) * filter.step;
  MonoRun<V, T>(&rest, input, count - k, [&](__m128 y) {
    // ramp the gain
    current = _mm_add_ps(current, increment);
    StorePair(output, _mm_add_ps(LoadPair(output, two), _mm_mul_ps(current, y)), two);
    output += M;
  });
  StorePair(run->gains, current, two);
}

// Stereo from a paired table: unpacking W blended taps with themselves gives taps
// 0 .. W/2 - 1 and W/2 .. W - 1, each twice, against W/2 interleaved frames each, with
// no other shuffle. B frames at once, two chains each.
template <class V, uint32_t T, uint32_t B, bool kRows>
inline __attribute__((always_inline)) void StereoFramesOf(const Filter &filter,
                                                          const float *input, uint64_t p,
                                                          const float *const *row, __m128 *y) {
  const float *c[B], *x[B];
  typename V::R f[B], g[B], acc0[B], acc1[B];
#pragma GCC unroll 4
  for (uint32_t b = 0; b < B; b++) {
    // phase and blend weight
    const uint64_t q = p + b * filter.step;
    if (!kRows) {
      c[b] = PhaseOf<T>(filter, q);
      const float w = BlendWeight(q, filter.phase_bits);
      f[b] = V::Set1(w);
      g[b] = V::Set1(1.0f - w);
    }
    x[b] = input + FrameOf(q) * 2;
    acc0[b] = acc1[b] = V::Zero();
  }
  // blended taps times source
  for (uint32_t j = 0; j < T; j += V::W) {
#pragma GCC unroll 4
    for (uint32_t b = 0; b < B; b++) {
      const typename V::R blend = kRows ? V::Load(row[b] + j) : Blend<V, T>(c[b] + j, f[b], g[b]);
      acc0[b] = V::Fma(V::Low(blend), V::LoadU(x[b] + 2 * j), acc0[b]);
      acc1[b] = V::Fma(V::High(blend), V::LoadU(x[b] + 2 * j + V::W), acc1[b]);
    }
  }
  // Lanes 0 and 2 of each frame's sum hold left, 1 and 3 right.
#pragma GCC unroll 4
  for (uint32_t b = 0; b < B; b++) y[b] = V::Fold(V::Add(acc0[b], acc1[b]));
}

// The tap sums of B frames from p on (S = 1: mono, 2: stereo) from the blended rows where
// the source keeps them, else blending the phases; p moves past them.
template <class V, uint32_t T, uint32_t B, uint32_t S>
inline __attribute__((always_inline)) void FramesOf(const Filter &filter, const float *input,
                                                    uint64_t &p, __m128 *y) {
  const float *row[B];
  const bool rows = filter.rows && RowsOf<V, T, B>(filter, p, row);
  if constexpr (S == 1) {
    if (rows) MonoFramesOf<V, T, B, true>(filter, input, p, row, y);
    else MonoFramesOf<V, T, B, false>(filter, input, p, row, y);
  } else {
    if (rows) StereoFramesOf<V, T, B, true>(filter, input, p, row, y);
    else StereoFramesOf<V, T, B, false>(filter, input, p, row, y);
  }
  p += B * filter.step;
}

// Mono: B frames at once, each with its own chain of sums over its T consecutive
// samples, so that the chains of the batch overlap.
template <class V, uint32_t T, uint32_t B>
inline __attribute__((always_inline)) void MonoFrames(const Filter &filter, const float *input,
                                                      uint64_t &p, __m128 *y) {
  FramesOf<V, T, B, 1>(filter, input, p, y);
}
template <class V, uint32_t T, uint32_t B>
inline __attribute__((always_inline)) void StereoFrames(const Filter &filter, const float *input,
                                                        uint64_t &p, __m128 *y) {
  FramesOf<V, T, B, 2>(filter, input, p, y);
}

// Paired frames. The second frame of a pair, d source frames after the first, is summed
// against the first one's source vectors with its row shifted by d taps: one load of the
// source per multiply-add instead of one and a half. Its products then meet in lanes
// moved by d frames, and each of its chains takes the same products in the same order as
// on its own (the taps below d meet lanes set to zero, which add +0 to +0 first): the sums
// across lanes are a rotation of its own, whose pairings are the same, so that the pair
// gives each frame the bits it has alone, and no sample outside a frame's window reaches
// it.

// Frames between position q's frame and the frame of the position a step before it.
inline uint32_t PairOffset(uint64_t q, uint64_t step) {
  return uint32_t((((q - step) & (kPositionOne - 1)) + step) >> kPositionShift);
}

// The shifted row of position q into row (T + kShiftedRowPad floats): the blended row's taps
// with the bits MakeRow gives them, moved by the pair offset d. The offset depends on the
// position a step before, which the key does not tell apart near a whole frame: float
// T + 2, a high-half tap of the last group that no sum reads, holds the d it was made for.
template <class V, uint32_t T>
__attribute__((noinline)) void MakeShiftedRow(const Filter &filter, uint64_t q, float *row) {
  constexpr uint32_t W = V::W;
  // The taps in their own order between zeros, so that each group of the moved row is
  // one unaligned load (d <= W / 2).
  alignas(64) float taps[W + T + kShiftedRowPad];
  MakeRow<V, T>(filter, q, taps + W);
  for (uint32_t g = W; g < W + T; g += W) V::Store(taps + g, V::PairedToTaps(V::Load(taps + g)));
  V::Store(taps, V::Zero());
  for (uint32_t g = W + T; g < W + T + kShiftedRowPad; g += W) V::Store(taps + g, V::Zero());
  const uint32_t d = PairOffset(q, filter.step);
  for (uint32_t g = 0; g < T + kShiftedRowPad; g += W)
    V::Store(row + g, V::TapsToPaired(V::LoadU(taps + W + g - d)));
  row[T + 2] = float(d);
}

// The shifted row of position q at pair offset d, made where its slot holds another.
template <class V, uint32_t T>
inline __attribute__((always_inline)) const float *ShiftedRowOf(const Filter &filter, uint64_t q,
                                                                uint32_t d) {
  const uint32_t key = RowKey(q, filter.phase_bits), slot = RowSlot(q, filter.slots);
  float *at = filter.shifted + size_t(slot) * (T + kShiftedRowPad);
  if (__builtin_expect(filter.shifted_keys[slot] != key || at[T + 2] != float(d), 0)) {
    MakeShiftedRow<V, T>(filter, q, at);
    filter.shifted_keys[slot] = key;
  }
  return at;
}

// The sums of P pairs of frames, the first frames at q[0..P) (y: first, second, first,
// second); false when two of them need one slot at once (the frames then go one by one).
// kShared: pairs a whole number of step periods apart, whose rows are the same (same keys
// and offset, or false), read once for all of them.
template <class V, uint32_t T, uint32_t P, bool kShared = false>
inline __attribute__((always_inline)) bool PairFrames(const Filter &filter, const float *input,
                                                      const uint64_t *q, __m128 *y) {
  constexpr uint32_t W = V::W;
  const float *first[P], *second[P], *x[P];
  uint32_t d[P];
  typename V::R a0[P], a1[P], b0[P], b1[P];
#pragma GCC unroll 2
  for (uint32_t c = 0; c < P; c++) {
    d[c] = PairOffset(q[c] + filter.step, filter.step);
    x[c] = input + 2 * FrameOf(q[c]);
    if (!kShared || c == 0) {
      RowsOf<V, T, 1>(filter, q[c], &first[c]);
      second[c] = ShiftedRowOf<V, T>(filter, q[c] + filter.step, d[c]);
    }
    a0[c] = a1[c] = b0[c] = b1[c] = V::Zero();
  }
  if constexpr (kShared) {
    bool same = true;
#pragma GCC unroll 2
    for (uint32_t c = 1; c < P; c++)
      same &= RowKey(q[c], filter.phase_bits) == RowKey(q[0], filter.phase_bits) &&
              RowKey(q[c] + filter.step, filter.phase_bits) ==
                  RowKey(q[0] + filter.step, filter.phase_bits) &&
              d[c] == d[0];
    if (!same) return false;
  } else if constexpr (P > 1) {
    // The last pair's rows stand; an earlier pair's may have been made over.
    bool whole = true;
#pragma GCC unroll 2
    for (uint32_t c = 0; c + 1 < P; c++) {
      const uint64_t q2 = q[c] + filter.step;
      whole &= filter.keys[RowSlot(q[c], filter.slots)] == RowKey(q[c], filter.phase_bits) &&
               filter.shifted_keys[RowSlot(q2, filter.slots)] == RowKey(q2, filter.phase_bits) &&
               second[c][T + 2] == float(d[c]);
    }
    if (!whole) return false;
  }
  // the pair whose rows pair c reads
  auto own = [](uint32_t c) { return kShared ? 0 : c; };
  // blended taps times source; in the first group the second frame's lanes below its
  // offset are set to zero
#pragma GCC unroll 2
  for (uint32_t c = 0; c < P; c++) {
    const typename V::R x0 = V::LoadU(x[c]), x1 = V::LoadU(x[c] + W);
    const typename V::R r = V::Load(first[own(c)]), s = V::Load(second[own(c)]);
    a0[c] = V::Fma(V::Low(r), x0, a0[c]);
    a1[c] = V::Fma(V::High(r), x1, a1[c]);
    b0[c] = V::Fma(V::Low(s), V::ZeroBelow(x0, 2 * d[c]), b0[c]);
    b1[c] = V::Fma(V::High(s), x1, b1[c]);
  }
  // Rolled: fully unrolled, the pairs measured slower than frames one by one.
#pragma GCC unroll 4
  for (uint32_t j = W; j < T; j += W) {
#pragma GCC unroll 2
    for (uint32_t c = 0; c < P; c++) {
      const typename V::R x0 = V::LoadU(x[c] + 2 * j), x1 = V::LoadU(x[c] + 2 * j + W);
      const typename V::R r = V::Load(first[own(c)] + j), s = V::Load(second[own(c)] + j);
      a0[c] = V::Fma(V::Low(r), x0, a0[c]);
      a1[c] = V::Fma(V::High(r), x1, a1[c]);
      b0[c] = V::Fma(V::Low(s), x0, b0[c]);
      b1[c] = V::Fma(V::High(s), x1, b1[c]);
    }
  }
  // The second frame's last d taps (d <= W / 2: the low half of one more group), read no
  // further than its window.
#pragma GCC unroll 2
  for (uint32_t c = 0; c < P; c++) {
    const typename V::R s = V::Load(second[own(c)] + T);
    b0[c] = V::Fma(V::Low(s), V::LoadFrames(x[c] + 2 * T, d[c]), b0[c]);
  }
#pragma GCC unroll 2
  for (uint32_t c = 0; c < P; c++) {
    y[2 * c] = V::Fold(V::Add(a0[c], a1[c]));
    y[2 * c + 1] = V::Fold(V::Add(b0[c], b1[c]));
  }
  return true;
}

// Whether a run's frames go in pairs: a length that pairs at W lanes (dsp/dsp.h), both
// row stores, and a step of less than W / 2 source frames (the offset fits half a group).
template <class V, uint32_t T>
constexpr bool PairsFit() {
  return PairsFrames(T, V::W);
}
template <class V, uint32_t T>
inline bool Pairs(const Filter &filter) {
  return PairsFit<V, T>() && filter.rows && filter.shifted &&
         (filter.step >> kPositionShift) < V::W / 2;
}

// The sums of a run's first L frames from p on into sums (left, right per frame), where the
// rows come back every P frames and L is a multiple of 2P: each pair and the pair P frames
// after it read their rows once (unless a key has moved between them). Each frame gets the
// bits it has in any other grouping; ramp(n) takes the gain n frames on.
template <class V, uint32_t T, typename Ramp>
inline __attribute__((always_inline)) void PeriodSums(const Filter &filter, const float *input,
                                                      uint64_t p, uint32_t P, uint32_t L,
                                                      float *sums, Ramp ramp) {
  // The gain ramp's chain of adds goes on beside the sums, a share at each phase.
  const uint32_t share = (2 * L + P - 1) / P;
  for (uint32_t i = 0; i < P; i += 2) {
    ramp(share);
    for (uint32_t f = i; f < L; f += 2 * P) {
      __m128 y[4];
      uint64_t q[2] = {p + f * filter.step, p + (f + P) * filter.step};
      if (i + 1 < P) {
        if (!PairFrames<V, T, 2, true>(filter, input, q, y)) {
          PairFrames<V, T, 1>(filter, input, q, y);
          PairFrames<V, T, 1>(filter, input, q + 1, y + 2);
        }
        StorePair(sums + 2 * f, SumPairs4(y[0]), true);
        StorePair(sums + 2 * f + 2, SumPairs4(y[1]), true);
        StorePair(sums + 2 * (f + P), SumPairs4(y[2]), true);
        StorePair(sums + 2 * (f + P) + 2, SumPairs4(y[3]), true);
      } else {
        // the last frame of an odd period, in each of the two
        StereoFrames<V, T, 1>(filter, input, q[0], y);
        StereoFrames<V, T, 1>(filter, input, q[1], y + 1);
        StorePair(sums + 2 * f, SumPairs4(y[0]), true);
        StorePair(sums + 2 * (f + P), SumPairs4(y[1]), true);
      }
    }
  }
}

// The two gains in the low lanes of one vector, as the SSE set holds a pair. Into a
// stereo mixer two frames' outputs are four adjacent floats: their sums, gains and
// mix go as one vector, with the same additions as frame by frame.
template <class V, uint32_t T, bool kPairs>
void ResampleStereoOf(const KernelRun *run, const float *input, float *output, uint32_t count) {
  constexpr uint32_t B = 2;
  const uint32_t M = kPairs ? 2 : run->M;
  const Filter filter = FilterOf(run);
  const bool both = kPairs || FedChannels(run) >= 2;
  __m128 current = LoadPair(run->gains, both);
  const __m128 increment = LoadPair(run->increments, both);
  uint64_t p = run->position;
  // mix one frame's left and right sums at a gain, or two adjacent frames' as one vector
  auto mix_one = [&](__m128 gain, __m128 sum) {
    StorePair(output, _mm_add_ps(LoadPair(output, both), _mm_mul_ps(gain, sum)), both);
    output += M;
  };
  auto mix_two = [&](__m128 gains, __m128 sums) {
    if (!kPairs)
      return mix_one(gains, sums), mix_one(_mm_movehl_ps(gains, gains), _mm_movehl_ps(sums, sums));
    _mm_storeu_ps(output, _mm_add_ps(_mm_loadu_ps(output), _mm_mul_ps(gains, sums)));
    output += 2 * M;
  };
  // the same, ramping the gain
  auto one = [&](__m128 sum) {
    current = _mm_add_ps(current, increment);
    mix_one(current, sum);
  };
  auto two = [&](__m128 sums) {
    const __m128 first = _mm_add_ps(current, increment);
    current = _mm_add_ps(first, increment);
    mix_two(_mm_movelh_ps(first, current), sums);
  };
  // of two frames' lane sums
  auto both_of = [](__m128 s0, __m128 s1) {
    return _mm_add_ps(_mm_movelh_ps(s0, s1), _mm_movehl_ps(s1, s0));
  };
  __m128 y[4];
  uint32_t k = 0;
  if constexpr (PairsFit<V, T>()) {
    if (Pairs<V, T>(filter)) {
      // Runs of more than a period: the rows of pairs a period apart are read once. A short
      // odd period is taken twice over, so that its frames pair.
      uint32_t P = filter.slots;
      while ((P & 1) && P < 64) P *= 2;
      // whole pairs of periods; the frames after them go two pairs at a time below
      while (2 * P <= kPeriodBlock && count - k >= 2 * P) {
        const uint32_t L = PeriodBlock(
            count - k, P, current, increment,
            [&](uint32_t n, float *sums, auto ramp) {
              PeriodSums<V, T>(filter, input, p, P, n, sums, ramp);
            },
            [&](const float *gains, const float *sums, uint32_t n) {
              uint32_t f = 0;
              for (; f + 2 <= n; f += 2)
                mix_two(_mm_loadu_ps(gains + 2 * f), _mm_loadu_ps(sums + 2 * f));
              if (f < n) mix_one(LoadPair(gains + 2 * f, true), LoadPair(sums + 2 * f, true));
            });
        k += L;
        p += uint64_t(L) * filter.step;
      }
      for (; k + 4 <= count; k += 4) {
        const uint64_t q[2] = {p, p + 2 * filter.step};
        if (PairFrames<V, T, 2>(filter, input, q, y)) {
          p += 4 * filter.step;
        } else {
          for (uint32_t b = 0; b < 4; b++) StereoFrames<V, T, 1>(filter, input, p, y + b);
        }
        two(both_of(y[0], y[1]));
        two(both_of(y[2], y[3]));
      }
      for (; k + 2 <= count; k += 2, p += 2 * filter.step) {
        PairFrames<V, T, 1>(filter, input, &p, y);
        two(both_of(y[0], y[1]));
      }
    }
  }
  for (; k + B <= count; k += B) {
    StereoFrames<V, T, B>(filter, input, p, y);
    two(both_of(y[0], y[1]));
  }
  if (k < count) {
    StereoFrames<V, T, 1>(filter, input, p, y);
    one(SumPairs4(y[0]));
  }
  StorePair(run->gains, current, both);
}

template <class V, uint32_t T>
void ResampleStereo(const KernelRun *run, const float *input, float *output, uint32_t count) {
  if (run->M == 2 && run->output_offset == 0)
    return ResampleStereoOf<V, T, true>(run, input, output, count);
  ResampleStereoOf<V, T, false>(run, input, output, count);
}

// A compiled matrix as M-lane columns for one vector of V: column u holds each row's
// gain of the u-th source channel some row uses, and a mask of the rows with an entry
// there, so that a sample that is not finite reaches only the rows that use it.
template <class V>
struct Columns {
  alignas(64) float gain[32][V::W];
  alignas(64) uint32_t rows[32][V::W];  // all ones where the row has an entry
  uint32_t used[32];                    // the source channel of each column
  uint32_t count;
};

template <class V>
void CompileColumns(const MatrixEntry *entry, uint32_t M, Columns<V> &columns) {
  memset(&columns, 0, sizeof columns);
  uint32_t at[32];
  for (uint32_t i = 0; i < 32; i++) at[i] = 32;
  const MatrixEntry *first = entry;
  // Columns in source channel order.
  for (uint32_t r = 0; r < M; r++, entry++)
    for (; entry->number; entry++) at[entry->number - 1] = 0;
  for (uint32_t i = 0; i < 32; i++)
    if (at[i] == 0) at[i] = columns.count, columns.used[columns.count++] = i;
  entry = first;
  for (uint32_t r = 0; r < M; r++, entry++)
    for (; entry->number; entry++) {
      const uint32_t u = at[entry->number - 1];
      columns.gain[u][r] = entry->gain;
      columns.rows[u][r] = 0xFFFFFFFFu;
    }
}

// output[r] += gain × (sum over row r's entries of entry gain × values[number - 1]), the
// columns summed in two chains.
template <class V>
inline __attribute__((always_inline)) void AddColumns(const Columns<V> &columns,
                                                      const float *values, float *output,
                                                      uint32_t M, float gain) {
  typename V::R s[2] = {V::Zero(), V::Zero()};
  for (uint32_t u = 0; u < columns.count; u++) {
    const typename V::R term = V::Mul(V::Load(columns.gain[u]), V::Set1(values[columns.used[u]]));
    s[u & 1] = V::Add(s[u & 1], V::And(term, V::Load(reinterpret_cast<const float *>(columns.rows[u]))));
  }
  V::StoreN(output, V::Add(V::LoadN(output, M), V::Mul(V::Add(s[0], s[1]), V::Set1(gain))), M);
}

// Three and more channels, and matrix sources: the frame's blended taps go to a
// scratch vector, then each tap, broadcast, multiplies the G vectors of the frame's
// channels. K chains of sums (taps j mod K) hide the latency of the adds. Loads past
// the frame's channels read later frames of the block, whose lanes are dropped; near
// the end of the window they are masked so that nothing past the block is read.
template <class V, uint32_t T, uint32_t G>
inline __attribute__((always_inline)) void ChannelSums(const Filter &filter, const float *input,
                                                       uint64_t p, float *y) {
  constexpr uint32_t K = G <= 2 ? 4 : 2;
  const uint32_t S = filter.S;
  alignas(64) float own[T];
  const float *blended = own;
  if (filter.rows) RowsOf<V, T, 1>(filter, p, &blended);
  else MakeRow<V, T>(filter, p, own);
  // blended taps times source
  const float *x = input + FrameOf(p) * S;
  typename V::R acc[K][G];
#pragma GCC unroll 8
  for (uint32_t k = 0; k < K; k++)
#pragma GCC unroll 4
    for (uint32_t v = 0; v < G; v++) acc[k][v] = V::Zero();
  // Tap j's vector v reads floats j·S + v·W to j·S + v·W + W - 1 of the window (T·S).
  const uint32_t last = S - (G - 1) * V::W;  // lanes of the last vector
  const uint32_t whole = (T * S - (G - 1) * V::W - V::W) / S + 1;  // taps read unmasked
  uint32_t j = 0;
  for (; j + K <= whole; j += K) {
#pragma GCC unroll 8
    for (uint32_t k = 0; k < K; k++) {
      const typename V::R b = V::Set1(blended[j + k]);
      const float *frame = x + size_t(j + k) * S;
#pragma GCC unroll 4
      for (uint32_t v = 0; v < G; v++) acc[k][v] = V::Fma(b, V::LoadU(frame + v * V::W), acc[k][v]);
    }
  }
  for (; j < T; j++) {
    const typename V::R b = V::Set1(blended[j]);
    const float *frame = x + size_t(j) * S;
#pragma GCC unroll 4
    for (uint32_t v = 0; v < G; v++)
      acc[0][v] = V::Fma(b, v + 1 < G ? V::LoadU(frame + v * V::W) : V::LoadN(frame + v * V::W, last),
                         acc[0][v]);
  }
#pragma GCC unroll 4
  for (uint32_t v = 0; v < G; v++) {
    typename V::R s = acc[0][v];
#pragma GCC unroll 8
    for (uint32_t k = 1; k < K; k++) s = V::Add(s, acc[k][v]);
    V::StoreU(y + v * V::W, s);
  }
}

template <class V, uint32_t T, uint32_t G>
void ResampleChannels(const KernelRun *run, const float *input, float *output, uint32_t count) {
  const uint32_t M = run->M;
  const Filter filter = FilterOf(run);
  const uint32_t n = FedChannels(run);
  typename V::R current[G], increment[G];
#pragma GCC unroll 4
  for (uint32_t v = 0; v < G; v++) {
    const uint32_t lanes = n > v * V::W ? (n - v * V::W < V::W ? n - v * V::W : V::W) : 0;
    current[v] = V::LoadN(run->gains + v * V::W, lanes);
    increment[v] = V::LoadN(run->increments + v * V::W, lanes);
  }
  uint64_t p = run->position;
  alignas(64) float y[G * V::W];
  for (uint32_t k = 0; k < count; k++, output += M, p += filter.step) {
    ChannelSums<V, T, G>(filter, input, p, y);
    // ramp the gain
#pragma GCC unroll 4
    for (uint32_t v = 0; v < G; v++) {
      if (n <= v * V::W) break;
      const uint32_t lanes = n - v * V::W < V::W ? n - v * V::W : V::W;
      current[v] = V::Add(current[v], increment[v]);
      float *out = output + v * V::W;
      V::StoreN(out, V::Add(V::LoadN(out, lanes), V::Mul(current[v], V::Load(y + v * V::W))), lanes);
    }
  }
#pragma GCC unroll 4
  for (uint32_t v = 0; v < G; v++) {
    if (n <= v * V::W) break;
    V::StoreN(run->gains + v * V::W, current[v], n - v * V::W < V::W ? n - v * V::W : V::W);
  }
}

// The rows walked as the scalar set walks them: with several source channels that
// measured faster than the columns.
template <class V, uint32_t T, uint32_t G>
void ResampleMatrixOf(const KernelRun *run, const float *input, float *output, uint32_t count) {
  const uint32_t M = run->M;
  const Filter filter = FilterOf(run);
  float current = run->gains[0];
  const float increment = run->increments[0];
  uint64_t p = run->position;
  alignas(64) float y[G * V::W];
  for (uint32_t k = 0; k < count; k++, output += M, p += filter.step) {
    ChannelSums<V, T, G>(filter, input, p, y);
    // ramp the gain
    current += increment;
    AddMatrixRows(run->matrix, y, output, M, current);
  }
  run->gains[0] = current;
}

// Calls fn.template operator()<G>() for the vectors of W lanes that S channels need.
template <uint32_t W, typename Fn>
inline void ForGroups(uint32_t S, Fn fn) {
  const uint32_t G = (S + W - 1) / W;
  if (G <= 1) return fn.template operator()<1>();
  if (G == 2) return fn.template operator()<2>();
  if constexpr (W <= 8) {
    if (G == 3) return fn.template operator()<3>();
    if (G == 4) return fn.template operator()<4>();
  }
  if constexpr (W == 4) {
    // The exact count: the last vector's lanes are S - (G - 1) W, never fewer than one.
    if (G == 5) return fn.template operator()<5>();
    if (G == 6) return fn.template operator()<6>();
    if (G == 7) return fn.template operator()<7>();
    return fn.template operator()<8>();
  }
  return fn.template operator()<2>();
}

// The resampled kernels of a set whose vector for T taps is Set::Vec<T> (W <= T) and
// whose widest vector is Set::Wide.
template <class Set>
void ResampleMonoOf(const KernelRun *run, const float *input, float *output, uint32_t count) {
  ForTaps(run->taps, [&]<uint32_t T>() {
    ResampleMono<typename Set::template Vec<T>, T>(run, input, output, count);
  });
}

template <class Set>
void ResampleMultiOf(const KernelRun *run, const float *input, float *output, uint32_t count) {
  ForTaps(run->taps, [&]<uint32_t T>() {
    using V = typename Set::template Vec<T>;
    if (run->S == 2) return ResampleStereo<V, T>(run, input, output, count);
    ForGroups<V::W>(run->S, [&]<uint32_t G>() {
      ResampleChannels<V, T, G>(run, input, output, count);
    });
  });
}

// Frames whose M floats fill whole vectors of W lanes.
constexpr uint32_t WholeFrames(uint32_t M, uint32_t W) {
  uint32_t F = 1;
  while ((F * M) % W) F++;
  return F;
}

// A positioned mono voice's output into M <= W mixer channels in whole vectors: F
// frames make P vectors of output floats, lane l of vector v being row (vW + l) mod M
// of frame (vW + l) / M. Each lane has its row's gain (0 where the row has no entry),
// all ones where the row has one, and its frame.
template <class V, uint32_t M>
struct MonoLanes {
  static constexpr uint32_t F = WholeFrames(M, V::W), P = F * M / V::W;
  alignas(64) float gain[P][V::W];
  alignas(64) uint32_t used[P][V::W];
  alignas(64) int32_t frame[P][V::W];
};

template <class V, uint32_t M>
void LayOutMonoLanes(const MatrixEntry *entry, MonoLanes<V, M> &lanes) {
  float row_gain[M] = {};
  uint32_t rows = 0;
  for (uint32_t r = 0; r < M; r++, entry++)
    for (; entry->number; entry++) row_gain[r] = entry->gain, rows |= 1u << r;
  for (uint32_t v = 0; v < lanes.P; v++)
    for (uint32_t l = 0; l < V::W; l++) {
      const uint32_t i = v * V::W + l;
      lanes.frame[v][l] = int32_t(i / M);
      lanes.gain[v][l] = row_gain[i % M];
      lanes.used[v][l] = rows & (1u << (i % M)) ? 0xFFFFFFFFu : 0u;
    }
}

// A mono source through a matrix: the mono tap sums, then the rows.
template <class V, uint32_t T, class C>
void ResampleMatrixMono(const KernelRun *run, const float *input, float *output, uint32_t count) {
  const uint32_t M = run->M;
  Columns<C> columns;
  const bool by_columns = M <= C::W;
  if (by_columns) CompileColumns<C>(run->matrix, M, columns);
  float current = run->gains[0];
  const float increment = run->increments[0];
  MonoRun<V, T>(run, input, count, [&](__m128 sum) {
    const float y = _mm_cvtss_f32(sum);
    // ramp the gain
    current += increment;
    if (by_columns)
      AddColumns<C>(columns, &y, output, M, current);
    else
      AddMatrixRows(run->matrix, &y, output, M, current);
    output += M;
  });
  run->gains[0] = current;
}

// A positioned mono voice into M <= W mixer channels, resampled: the tap sums of F
// frames, then whole vectors of output floats rather than a masked write of M floats a
// frame; each lane adds (gain × y, +0 where its row has no entry, so that a sample that
// is not finite reaches only the rows that use it) times its frame's volume, the volume
// advanced by one add per frame. The frames after the last whole group take the
// per-frame form.
template <class V, uint32_t T, class C, uint32_t M>
void ResampleMatrixMonoLanes(const KernelRun *run, const float *input, float *output,
                             uint32_t count) {
  using R = typename C::R;
  using Lanes = MonoLanes<C, M>;
  constexpr uint32_t F = Lanes::F, P = Lanes::P, B = F < 4 ? F : 4;
  Lanes lanes;
  LayOutMonoLanes<C, M>(run->matrix, lanes);
  __m256i at[P];
  for (uint32_t v = 0; v < P; v++)
    at[v] = _mm256_load_si256(reinterpret_cast<const __m256i *>(lanes.frame[v]));
  const Filter filter = FilterOf(run);
  uint64_t p = run->position;
  float current = run->gains[0];
  const float increment = run->increments[0];
  alignas(32) float y[F], volume[F];
  uint32_t k = 0;
  for (; k + F <= count; k += F, output += F * M) {
    // phase and blend weight, blended taps times source
#pragma GCC unroll 2
    for (uint32_t b = 0; b < F; b += B) {
      __m128 sums[B];
      MonoFrames<V, T, B>(filter, input, p, sums);
#pragma GCC unroll 4
      for (uint32_t j = 0; j < B; j++) y[b + j] = _mm_cvtss_f32(sums[j]);
    }
    // ramp the gain
#pragma GCC unroll 8
    for (uint32_t f = 0; f < F; f++) volume[f] = current += increment;
    const R ys = C::template LoadFirst<F>(y), volumes = C::template LoadFirst<F>(volume);
#pragma GCC unroll 8
    for (uint32_t v = 0; v < P; v++) {
      const R term = C::And(C::Mul(C::Load(lanes.gain[v]), C::Permute(ys, at[v])),
                            C::Load(reinterpret_cast<const float *>(lanes.used[v])));
      float *out = output + v * C::W;
      C::StoreU(out, C::Add(C::LoadU(out), C::Mul(term, C::Permute(volumes, at[v]))));
    }
  }
  run->gains[0] = current;
  if (k == count) return;
  KernelRun rest = *run;
  rest.position = p;
  ResampleMatrixMono<V, T, C>(&rest, input, output, count - k);
}

// Calls fn.template operator()<M>() for 1 to 8 mixer channels.
template <typename Fn>
inline void ForChannels(uint32_t M, Fn fn) {
  switch (M) {
    case 1: return fn.template operator()<1>();
    case 2: return fn.template operator()<2>();
    case 3: return fn.template operator()<3>();
    case 4: return fn.template operator()<4>();
    case 5: return fn.template operator()<5>();
    case 6: return fn.template operator()<6>();
    case 7: return fn.template operator()<7>();
    default: return fn.template operator()<8>();
  }
}

template <class Set>
void ResampleMatrixOfSet(const KernelRun *run, const float *input, float *output,
                         uint32_t count) {
  ForTaps(run->taps, [&]<uint32_t T>() {
    using V = typename Set::template Vec<T>;
    using C = typename Set::Wide;
    if (run->S == 1 && run->M <= C::W)
      return ForChannels(run->M, [&]<uint32_t M>() {
        ResampleMatrixMonoLanes<V, T, C, M>(run, input, output, count);
      });
    if (run->S == 1) return ResampleMatrixMono<V, T, C>(run, input, output, count);
    ForGroups<V::W>(run->S, [&]<uint32_t G>() {
      ResampleMatrixOf<V, T, G>(run, input, output, count);
    });
  });
}

// Direct kernels. The gains of frames k0 .. k0 + F - 1, laid out as the frames' floats
// (F frames of S), advanced exactly as the scalar set advances them: one add of the
// increment per frame.
inline void RampGains(float *current, const float *increment, uint32_t S, uint32_t F,
                      float *pattern) {
  for (uint32_t k = 0; k < F; k++)
    for (uint32_t ch = 0; ch < S; ch++) {
      current[ch] += increment[ch];
      pattern[k * S + ch] = current[ch];
    }
}

// True when adding the increments leaves every gain's bits as they are: the gains are
// then one pattern for the whole call.
inline bool Steady(const float *current, const float *increment, uint32_t N) {
  for (uint32_t i = 0; i < N; i++) {
    const float next = current[i] + increment[i];
    if (memcmp(&next, &current[i], sizeof next) != 0) return false;
  }
  return true;
}

// Frames of S floats in and out alike (S = M, offset 0): output[i] += gain[i] ×
// input[i] over the call's floats, W frames (S vectors) at a time.
template <class V>
void DirectFlat(float *current, const float *increment, uint32_t S, const float *input,
                float *output, uint32_t count) {
  alignas(64) float pattern[32 * V::W];
  const bool steady = Steady(current, increment, S);
  if (steady) RampGains(current, increment, S, V::W, pattern);
  uint32_t k = 0;
  for (; k + V::W <= count; k += V::W, input += S * V::W, output += S * V::W) {
    // ramp the gain
    if (!steady) RampGains(current, increment, S, V::W, pattern);
    for (uint32_t v = 0; v < S; v++) {
      const typename V::R product = V::Mul(V::Load(pattern + v * V::W), V::LoadU(input + v * V::W));
      V::StoreU(output + v * V::W, V::Add(V::LoadU(output + v * V::W), product));
    }
  }
  for (; k < count; k++, input += S, output += S)
    for (uint32_t ch = 0; ch < S; ch++) {
      current[ch] += increment[ch];
      output[ch] += current[ch] * input[ch];
    }
}

// A mono source feeding both channels of a stereo mixer: each sample, twice, against
// the pattern of the two gains. Eight frames a step: one load of their samples, each
// half spread over a vector of four frames by a permute.
template <class V>
void DirectMonoPair(float *current, const float *increment, const float *input, float *output,
                    uint32_t count) {
  static_assert(V::W == 8, "four frames of two floats a vector");
  alignas(32) static const int32_t kTwice[2][8] = {{0, 0, 1, 1, 2, 2, 3, 3},
                                                   {4, 4, 5, 5, 6, 6, 7, 7}};
  const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i *>(kTwice[0]));
  const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i *>(kTwice[1]));
  alignas(64) float pattern[16];
  uint32_t k = 0;
  // Eight samples onto the output's sixteen floats, against gains g0 (frames 0-3) and
  // g1 (frames 4-7).
  auto eight = [&](const float *in, float *out, typename V::R g0, typename V::R g1) {
    const typename V::R x = V::LoadU(in);
    V::StoreU(out, V::Add(V::LoadU(out), V::Mul(g0, V::Permute(x, low))));
    V::StoreU(out + 8, V::Add(V::LoadU(out + 8), V::Mul(g1, V::Permute(x, high))));
  };
  if (Steady(current, increment, 2)) {
    // One pattern for the whole call, sixteen frames a step.
    RampGains(current, increment, 2, 4, pattern);
    const typename V::R g = V::Load(pattern);
    for (; k + 16 <= count; k += 16, input += 16, output += 32) {
      eight(input, output, g, g);
      eight(input + 8, output + 16, g, g);
    }
    for (; k + 8 <= count; k += 8, input += 8, output += 16) eight(input, output, g, g);
  } else {
    for (; k + 8 <= count; k += 8, input += 8, output += 16) {
      // ramp the gain
      RampGains(current, increment, 2, 8, pattern);
      eight(input, output, V::Load(pattern), V::Load(pattern + 8));
    }
  }
  for (; k < count; k++, input++, output += 2) {
    current[0] += increment[0];
    output[0] += current[0] * input[0];
    current[1] += increment[1];
    output[1] += current[1] * input[0];
  }
}

// A stereo source in a stereo mixer: its frames are the mixer's. Steady gains are one
// vector of pairs over the whole call.
template <class V>
void DirectStereoOf(const KernelRun *run, const float *input, float *output, uint32_t count) {
  const float *gains = run->gains;
  if (!Steady(gains, run->increments, 2))
    return DirectFlat<V>(run->gains, run->increments, 2, input, output, count);
  alignas(64) float pattern[V::W];
  for (uint32_t i = 0; i < V::W; i += 2) pattern[i] = gains[0], pattern[i + 1] = gains[1];
  const typename V::R volume = V::Load(pattern);
  const size_t floats = size_t(count) * 2, whole = floats - floats % V::W;
  for (size_t i = 0; i < whole; i += V::W)
    V::StoreU(output + i, V::Add(V::LoadU(output + i), V::Mul(V::LoadU(input + i), volume)));
  for (size_t i = whole; i < floats; i += 2) {
    output[i] += gains[0] * input[i];
    output[i + 1] += gains[1] * input[i + 1];
  }
}

template <class V>
void DirectMonoOf(const KernelRun *run, const float *input, float *output, uint32_t count) {
  if (!run->two_output && run->M == 1)
    return DirectFlat<V>(run->gains, run->increments, 1, input, output, count);
  if (run->two_output && run->M == 2)
    return DirectMonoPair<V>(run->gains, run->increments, input, output, count);
  MixDirectMono(run, input, output, count);
}

template <class V>
void DirectMultiOf(const KernelRun *run, const float *input, float *output, uint32_t count) {
  if (run->S == run->M && run->output_offset == 0 && run->M <= 32)
    return DirectFlat<V>(run->gains, run->increments, run->M, input, output, count);
  MixDirectMulti(run, input, output, count);
}

// A mono source through a matrix (a positioned voice) into M <= W mixer channels: F
// frames make P whole vectors of output floats, lane l of vector v being row
// (vW + l) mod M of frame (vW + l) / M, whose sample and volume a permute of the F
// frames' samples and volumes gives. Each lane gets the scalar set's 0 + gain × sample
// in the rows with an entry and 0 in the others (where F < W, by reading the +0 lane
// F with a gain of 0, which costs no masking), times the frame's volume, added: the
// same bits. A moving volume takes the scalar set's one add per frame.
template <class V, uint32_t M>
void DirectMatrixMono(const KernelRun *run, const float *input, float *output, uint32_t count) {
  using R = typename V::R;
  MonoLanes<V, M> lanes;
  LayOutMonoLanes<V, M>(run->matrix, lanes);
  constexpr uint32_t F = MonoLanes<V, M>::F, P = MonoLanes<V, M>::P;
  constexpr bool kZeroLane = F < V::W;
  const auto &gain = lanes.gain;
  const auto &used = lanes.used;
  const auto &frame = lanes.frame;
  alignas(64) int32_t sample[P][V::W];
  for (uint32_t v = 0; v < P; v++)
    for (uint32_t l = 0; l < V::W; l++)
      sample[v][l] = kZeroLane && !used[v][l] ? int32_t(F) : frame[v][l];
  __m256i index[P];
  for (uint32_t v = 0; v < P; v++)
    index[v] = _mm256_load_si256(reinterpret_cast<const __m256i *>(sample[v]));
  float *current = run->gains;
  const float increment = run->increments[0];
  const R volume = V::Set1(current[0]);
  uint32_t k = 0;
  auto frames = [&]<bool kSteady>() {
    alignas(32) float ramp[F];
    for (; k + F <= count; k += F, input += F, output += F * M) {
      const R x = V::template LoadFirst<F>(input);
      R volumes = volume;
      if (!kSteady) {
        // ramp the gain
        RampGains(current, &increment, 1, F, ramp);
        volumes = V::template LoadFirst<F>(ramp);
      }
#pragma GCC unroll 8
      for (uint32_t v = 0; v < P; v++) {
        const R term = V::Mul(V::Load(gain[v]), V::Permute(x, index[v]));
        R sum = V::Add(V::Zero(), term);
        if (!kZeroLane) sum = V::And(sum, V::Load(reinterpret_cast<const float *>(used[v])));
        const R scaled = V::Mul(sum, kSteady ? volume : V::Permute(volumes, frame[v]));
        float *out = output + v * V::W;
        V::StoreU(out, V::Add(V::LoadU(out), scaled));
      }
    }
  };
  if (Steady(current, run->increments, 1))
    frames.template operator()<true>();
  else
    frames.template operator()<false>();
  if (k < count) MixDirectMatrix(run, input, output, count - k);
}

// Calls fn.template operator()<Q>() for 1 to 4 input vectors.
template <typename Fn>
inline uint32_t ForInputs(uint32_t Q, Fn fn) {
  switch (Q) {
    case 1: return fn.template operator()<1>();
    case 2: return fn.template operator()<2>();
    case 3: return fn.template operator()<3>();
    default: return fn.template operator()<4>();
  }
}

// A matrix source of several channels at a steady volume, M <= W: F frames make P whole vectors of output
// floats, lane l of vector v being row r = (vW + l) mod M of frame f = (vW + l) / M, and
// their samples Q vectors of input. Slot (v, e) gathers, lane by lane, the sample of
// the e-th entry of the lane's row (permuted out of the input vector that holds it)
// with that entry's gain, so that each lane sums its row's entries in their order from
// 0, as the scalar walk does, skipping the slots past the row's last entry; then the
// sum times the volume is added: the same bits. Matrices whose slots would not fit in
// registers and tables, and calls whose volume moves, take the scalar walk.
template <class V>
void DirectMatrixFrames(const KernelRun *run, const float *input, float *output,
                        uint32_t count) {
  constexpr uint32_t kSlots = 16, kInputs = 4;
  const uint32_t M = run->M, S = run->S;
  const uint32_t F = WholeFrames(M, V::W);
  const uint32_t P = F * M / V::W, Q = (F * S + V::W - 1) / V::W;
  const MatrixEntry *first[8];
  uint32_t entries[8], E = 0;
  const MatrixEntry *entry = run->matrix;
  for (uint32_t r = 0; r < M; r++, entry++) {
    first[r] = entry;
    for (entries[r] = 0; entry->number; entry++) entries[r]++;
    E = entries[r] > E ? entries[r] : E;
  }
  if (P * E > kSlots || Q > kInputs || count < 4 * F) return MixDirectMatrix(run, input, output, count);
  struct Slot {
    alignas(64) float gain[V::W];
    alignas(64) uint32_t has[V::W];             // all ones: the row has this entry
    alignas(64) int32_t lane[kInputs][V::W];    // lane of the input vector
    alignas(64) uint32_t from[kInputs][V::W];   // all ones: the sample is in that vector
    uint32_t inputs;                            // bit q: some lane reads input vector q
  } slots[kSlots];
  memset(slots, 0, sizeof slots);
  for (uint32_t v = 0; v < P; v++)
    for (uint32_t e = 0; e < E; e++) {
      Slot &slot = slots[v * E + e];
      for (uint32_t l = 0; l < V::W; l++) {
        const uint32_t i = v * V::W + l, r = i % M;
        if (e >= entries[r]) continue;
        const uint32_t at = (i / M) * S + first[r][e].number - 1, q = at / V::W;
        slot.gain[l] = first[r][e].gain;
        slot.has[l] = 0xFFFFFFFFu;
        slot.lane[q][l] = int32_t(at % V::W);
        slot.from[q][l] = 0xFFFFFFFFu;
        slot.inputs |= 1u << q;
      }
    }
  const typename V::R volume = V::Set1(run->gains[0]);
  const uint32_t done = ForInputs(Q, [&]<uint32_t kQ>() {
    typename V::R in[kQ];
    uint32_t k = 0;
    for (; k + F <= count; k += F, input += F * S, output += F * M) {
#pragma GCC unroll 4
      for (uint32_t q = 0; q < kQ; q++)
        in[q] = q + 1 < kQ ? V::LoadU(input + q * V::W) : V::LoadN(input + q * V::W, F * S - q * V::W);
      const Slot *slot = slots;
      for (uint32_t v = 0; v < P; v++) {
        typename V::R sum = V::Zero();
        for (uint32_t e = 0; e < E; e++, slot++) {
          typename V::R x = V::Permute(in[0], slot->lane[0]);
#pragma GCC unroll 4
          for (uint32_t q = 1; q < kQ; q++) x = V::Blend(x, V::Permute(in[q], slot->lane[q]), slot->from[q]);
          sum = V::Blend(sum, V::Add(sum, V::Mul(V::Load(slot->gain), x)), slot->has);
        }
        float *out = output + v * V::W;
        V::StoreU(out, V::Add(V::LoadU(out), V::Mul(sum, volume)));
      }
    }
    return k;
  });
  // The loop has moved input and output past the frames it did.
  if (done < count) MixDirectMatrix(run, input, output, count - done);
}

// Positioned mono voices into up to W mixer channels take a vector form, and so do
// matrix sources of several channels at a steady volume; the others walk the rows as
// the scalar set does.
template <class V>
void DirectMatrixOf(const KernelRun *run, const float *input, float *output, uint32_t count) {
  if (run->M > V::W || run->M > 8) return MixDirectMatrix(run, input, output, count);
  if (run->S == 1)
    return ForChannels(run->M, [&]<uint32_t M>() { DirectMatrixMono<V, M>(run, input, output, count); });
  if (!Steady(run->gains, run->increments, 1)) return MixDirectMatrix(run, input, output, count);
  DirectMatrixFrames<V>(run, input, output, count);
}

}  // namespace
