// The SSE kernels: four floats at a time. Read against kernels_scalar.cpp, which walks
// the same steps in the same order. The only file of the add-on compiled with SSE.
#include <xmmintrin.h>

#include "dsp/kernel_taps.h"
#include "dsp/kernels.h"

// SSE arrangement: phase p starts 2T·p floats in; each group of four taps is four
// coefficients then four deltas, on a 16-byte boundary.
static inline __m128 BlendTaps(const float *c, __m128 f) {
  return _mm_add_ps(_mm_load_ps(c), _mm_mul_ps(_mm_load_ps(c + 4), f));
}

// Tap sums keep four partial sums, partial i gathering taps 4g + i, and end with
// (0 + 2) + (1 + 3). Each form holds its channels' results in the low lanes.
enum TapForm {
  kQuad,           // four channels of a frame in one vector
  kPair,           // two channels of two frames in one vector
  kPairAdjacent,   // kPair for S = 2: two whole frames in one vector
  kSingle,         // one channel, four frames gathered
  kSingleAdjacent  // kSingle for S = 1: four consecutive samples
};

static inline __m128 LoadPair(const float *a, const float *b) {
  __m128 v = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(a));
  return _mm_loadh_pi(v, reinterpret_cast<const __m64 *>(b));
}

// Samples between two frames: known for the adjacent forms.
template <TapForm kForm>
static inline uint32_t StrideOf(uint32_t S) {
  return kForm == kSingleAdjacent ? 1 : kForm == kPairAdjacent ? 2 : S;
}

// The tap sums of B output frames at once, frame b with its own phase c[b], weight f[b]
// and first sample x[b]: each frame's partial sums form their own chain of additions,
// so the chains of the batch overlap. T is a template argument so that the compiler
// unrolls the groups of short filters.
template <TapForm kForm, uint32_t T, uint32_t B>
static inline void TapSums(const float *const *c, const __m128 *f, const float *const *x,
                           uint32_t channels, __m128 *y) {
  const uint32_t S = StrideOf<kForm>(channels);
  __m128 p0[B], p1[B], p2[B], p3[B];
#pragma GCC unroll 4
  for (uint32_t b = 0; b < B; b++) p0[b] = p1[b] = p2[b] = p3[b] = _mm_setzero_ps();
  for (uint32_t g = 0; g < T; g += 4) {
#pragma GCC unroll 4
    for (uint32_t b = 0; b < B; b++) {
      const __m128 bl = BlendTaps(c[b] + 2 * g, f[b]);
      const float *xs = x[b] + size_t(g) * S;
      if (kForm == kQuad) {
        p0[b] = _mm_add_ps(p0[b], _mm_mul_ps(_mm_shuffle_ps(bl, bl, 0x00), _mm_loadu_ps(xs)));
        p1[b] = _mm_add_ps(p1[b], _mm_mul_ps(_mm_shuffle_ps(bl, bl, 0x55), _mm_loadu_ps(xs + S)));
        p2[b] =
            _mm_add_ps(p2[b], _mm_mul_ps(_mm_shuffle_ps(bl, bl, 0xAA), _mm_loadu_ps(xs + 2 * S)));
        p3[b] =
            _mm_add_ps(p3[b], _mm_mul_ps(_mm_shuffle_ps(bl, bl, 0xFF), _mm_loadu_ps(xs + 3 * S)));
      } else if (kForm == kPair || kForm == kPairAdjacent) {
        // Lanes: taps 4g and 4g + 1 (partials 0, 1), then 4g + 2 and 4g + 3 (2, 3).
        __m128 x01 = kForm == kPairAdjacent ? _mm_loadu_ps(xs) : LoadPair(xs, xs + S);
        __m128 x23 =
            kForm == kPairAdjacent ? _mm_loadu_ps(xs + 4) : LoadPair(xs + 2 * S, xs + 3 * S);
        p0[b] = _mm_add_ps(p0[b], _mm_mul_ps(_mm_unpacklo_ps(bl, bl), x01));
        p2[b] = _mm_add_ps(p2[b], _mm_mul_ps(_mm_unpackhi_ps(bl, bl), x23));
      } else {
        __m128 xv = kForm == kSingleAdjacent ? _mm_loadu_ps(xs)
                                             : _mm_setr_ps(xs[0], xs[S], xs[2 * S], xs[3 * S]);
        p0[b] = _mm_add_ps(p0[b], _mm_mul_ps(bl, xv));
      }
    }
  }
#pragma GCC unroll 4
  for (uint32_t b = 0; b < B; b++) {
    if (kForm == kQuad) {
      y[b] = _mm_add_ps(_mm_add_ps(p0[b], p2[b]), _mm_add_ps(p1[b], p3[b]));
    } else if (kForm == kPair || kForm == kPairAdjacent) {
      __m128 s = _mm_add_ps(p0[b], p2[b]);
      y[b] = _mm_add_ps(s, _mm_movehl_ps(s, s));
    } else {
      // Both low lanes get the same (0 + 2) + (1 + 3), for a mono source's two outputs.
      __m128 s = _mm_add_ps(p0[b], _mm_movehl_ps(p0[b], p0[b]));
      y[b] = _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1)));
    }
  }
}

// Loads, stores and adds the low `lanes` floats without touching the ones after them.
static inline __m128 LoadLanes(const float *p, uint32_t lanes) {
  if (lanes == 4) return _mm_loadu_ps(p);
  __m128 v = lanes >= 2 ? _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(p))
                        : _mm_load_ss(p);
  if (lanes == 3) v = _mm_movelh_ps(v, _mm_load_ss(p + 2));
  return v;
}
static inline void StoreLanes(float *p, __m128 v, uint32_t lanes) {
  if (lanes == 4) return _mm_storeu_ps(p, v);
  if (lanes == 1) return _mm_store_ss(p, v);
  _mm_storel_pi(reinterpret_cast<__m64 *>(p), v);
  if (lanes == 3) _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
}
static inline void AddLanes(float *p, __m128 v, uint32_t lanes) {
  StoreLanes(p, _mm_add_ps(LoadLanes(p, lanes), v), lanes);
}


// Frames per batch: enough independent chains to hide the latency of the additions.
template <TapForm kForm>
constexpr uint32_t kBatch = kForm == kQuad                                 ? 1
                            : kForm == kSingle || kForm == kSingleAdjacent ? 4
                                                                           : 2;

// What the frame loops read of the run, in locals.
struct Filter {
  const float *coeffs;
  uint64_t step;
  uint32_t S;
  uint32_t phase_bits;
};

// Phase, blend weight and first sample of kFrames frames from position p on. Phase p starts 2T·p floats in (the
// run's phase shift is log2(2T)).
template <uint32_t T, uint32_t kFrames>
static inline __attribute__((always_inline)) void FramePhases(const Filter &filter, uint32_t S,
                                                              const float *input, uint64_t p,
                                                              const float **c, __m128 *f,
                                                              const float **x) {
#pragma GCC unroll 4
  for (uint32_t b = 0; b < kFrames; b++) {
    const uint64_t position = p + b * filter.step;
    c[b] = filter.coeffs + size_t(PhaseIndex(position, filter.phase_bits)) * (2 * T);
    f[b] = _mm_set1_ps(BlendWeight(position, filter.phase_bits));
    x[b] = input + size_t(Classic(position) >> 17) * S;
  }
}

// kFrames output frames of one group of channels (first to first + lanes - 1).
template <TapForm kForm, uint32_t T, uint32_t kFrames>
static inline __attribute__((always_inline)) void GroupFrames(const Filter &filter,
                                                              const float *input, uint32_t first,
                                                              uint32_t lanes, uint32_t M,
                                                              uint64_t &p, __m128 &current,
                                                              __m128 increment, float *&out) {
  const float *c[kFrames], *x[kFrames];
  __m128 f[kFrames], y[kFrames];
  // phase and blend weight
  FramePhases<T, kFrames>(filter, StrideOf<kForm>(filter.S), input + first, p, c, f, x);
  // blended taps times source
  TapSums<kForm, T, kFrames>(c, f, x, filter.S, y);
#pragma GCC unroll 4
  for (uint32_t b = 0; b < kFrames; b++, out += M) {
    // ramp the gain
    current = _mm_add_ps(current, increment);
    AddLanes(out, _mm_mul_ps(current, y[b]), lanes);
  }
  p += kFrames * filter.step;
}

// One group of channels over the whole run, its gains held in one vector.
template <TapForm kForm, uint32_t T>
static void ResampleGroup(const KernelRun *run, const float *input, float *output, uint32_t count,
                          uint32_t first, uint32_t lanes) {
  constexpr uint32_t B = kBatch<kForm>;
  const uint32_t M = run->M;
  const Filter filter{run->coeffs, run->step, run->S, run->phase_bits};
  __m128 current = LoadLanes(run->gains + first, lanes);
  const __m128 increment = LoadLanes(run->increments + first, lanes);
  uint64_t p = run->position;
  float *out = output + first;
  uint32_t k = 0;
  for (; k + B <= count; k += B)
    GroupFrames<kForm, T, B>(filter, input, first, lanes, M, p, current, increment, out);
  for (; k < count; k++)
    GroupFrames<kForm, T, 1>(filter, input, first, lanes, M, p, current, increment, out);
  StoreLanes(run->gains + first, current, lanes);
}

template <TapForm kForm>
static void ResampleGroupOfTaps(const KernelRun *run, const float *input, float *output,
                                uint32_t count, uint32_t first, uint32_t lanes) {
  ForTaps(run->taps, [&]<uint32_t T>() {
    ResampleGroup<kForm, T>(run, input, output, count, first, lanes);
  });
}

// The group that starts at channel first of a run ending before end: four channels
// where a whole vector of the frame can be read, else two, else one.
struct ChannelGroup {
  uint32_t first, lanes;
  TapForm form;
};
static ChannelGroup NextGroup(uint32_t first, uint32_t end, uint32_t S) {
  const uint32_t left = end - first;
  if (left >= 3 && first + 4 <= S) return {first, left < 4 ? left : 4, kQuad};
  if (left >= 2) return {first, 2, S == 2 ? kPairAdjacent : kPair};
  return {first, 1, S == 1 ? kSingleAdjacent : kSingle};
}

// One group of channels at a time, so that its gains stay in a register over the whole
// run; every output sample is still the sum and the gain of the per-frame rule.
void MixResampleMultiSSE(const KernelRun *run, const float *input, float *output, uint32_t count) {
  const uint32_t S = run->S;
  const uint32_t n = FedChannels(run);
  for (uint32_t first = 0; first < n;) {
    const ChannelGroup g = NextGroup(first, n, S);
    switch (g.form) {
      case kQuad:
        ResampleGroupOfTaps<kQuad>(run, input, output, count, g.first, g.lanes);
        break;
      case kPair:
        ResampleGroupOfTaps<kPair>(run, input, output, count, g.first, g.lanes);
        break;
      case kPairAdjacent:
        ResampleGroupOfTaps<kPairAdjacent>(run, input, output, count, g.first, g.lanes);
        break;
      case kSingle:
        ResampleGroupOfTaps<kSingle>(run, input, output, count, g.first, g.lanes);
        break;
      case kSingleAdjacent:
        ResampleGroupOfTaps<kSingleAdjacent>(run, input, output, count, g.first, g.lanes);
        break;
    }
    first += g.lanes;
  }
}

void MixResampleMonoSSE(const KernelRun *run, const float *input, float *output, uint32_t count) {
  ResampleGroupOfTaps<kSingleAdjacent>(run, input, output, count, 0, run->two_output ? 2 : 1);
}

// kFrames output frames of a matrix source.
template <uint32_t T, uint32_t kFrames>
static inline __attribute__((always_inline)) void MatrixFrames(
    const Filter &filter, const MatrixEntry *matrix, const float *input, uint32_t M,
    const ChannelGroup *groups, uint32_t planned, uint64_t &p, float &current, float increment,
    float *&output) {
  const float *c[kFrames], *frame[kFrames];
  __m128 f[kFrames];
  alignas(16) float scratch[kFrames][32];
  // phase and blend weight
  FramePhases<T, kFrames>(filter, filter.S, input, p, c, f, frame);
  // blended taps times source
  for (uint32_t i = 0; i < planned; i++) {
    const ChannelGroup &g = groups[i];
    const float *x[kFrames];
    __m128 y[kFrames];
#pragma GCC unroll 4
    for (uint32_t b = 0; b < kFrames; b++) x[b] = frame[b] + g.first;
    switch (g.form) {
      case kQuad: TapSums<kQuad, T, kFrames>(c, f, x, filter.S, y); break;
      case kPair: TapSums<kPair, T, kFrames>(c, f, x, filter.S, y); break;
      case kPairAdjacent: TapSums<kPairAdjacent, T, kFrames>(c, f, x, filter.S, y); break;
      case kSingle: TapSums<kSingle, T, kFrames>(c, f, x, filter.S, y); break;
      default: TapSums<kSingleAdjacent, T, kFrames>(c, f, x, filter.S, y); break;
    }
#pragma GCC unroll 4
    for (uint32_t b = 0; b < kFrames; b++) StoreLanes(scratch[b] + g.first, y[b], g.lanes);
  }
#pragma GCC unroll 4
  for (uint32_t b = 0; b < kFrames; b++, output += M) {
    // ramp the gain
    current += increment;
    AddMatrixRows(matrix, scratch[b], output, M, current);
  }
  p += kFrames * filter.step;
}

template <uint32_t T>
static void ResampleMatrixOfTaps(const KernelRun *run, const float *input, float *output,
                                 uint32_t count, const ChannelGroup *groups, uint32_t planned) {
  constexpr uint32_t B = 2;
  const uint32_t M = run->M;
  const Filter filter{run->coeffs, run->step, run->S, run->phase_bits};
  float current = run->gains[0];
  const float increment = run->increments[0];
  uint64_t p = run->position;
  uint32_t k = 0;
  for (; k + B <= count; k += B)
    MatrixFrames<T, B>(filter, run->matrix, input, M, groups, planned, p, current, increment,
                       output);
  for (; k < count; k++)
    MatrixFrames<T, 1>(filter, run->matrix, input, M, groups, planned, p, current, increment,
                       output);
  run->gains[0] = current;
}

// Only the source channels some row uses are interpolated, in runs of set mask bits.
void MixResampleMatrixSSE(const KernelRun *run, const float *input, float *output,
                          uint32_t count) {
  const uint32_t S = run->S, mask = run->matrix_mask;
  ChannelGroup groups[32];
  uint32_t planned = 0;
  for (uint32_t ch = 0; ch < S;) {
    if (!(mask & (1u << ch))) {
      ch++;
      continue;
    }
    uint32_t end = ch;
    while (end < S && (mask & (1u << end))) end++;
    for (; ch < end; ch += groups[planned++].lanes) groups[planned] = NextGroup(ch, end, S);
  }
  ForTaps(run->taps, [&]<uint32_t T>() {
    ResampleMatrixOfTaps<T>(run, input, output, count, groups, planned);
  });
}

// Two frames (four floats) per step. Each channel's gain takes one add of its increment
// per frame, as the scalar set's does, so that equal-rate stereo is the same bits in
// every set; gains that the increment leaves as they are skip the adds.
void MixDirectStereoSSE(const KernelRun *run, const float *input, float *output, uint32_t count) {
  float *current = run->gains;
  const float *increment = run->increments;
  const __m128 inc = _mm_setr_ps(increment[0], increment[1], 0.0f, 0.0f);
  __m128 gain = _mm_setr_ps(current[0], current[1], 0.0f, 0.0f);
  const __m128 next = _mm_add_ps(gain, inc);
  alignas(16) float moved[4], kept[4];
  _mm_store_ps(moved, next);
  _mm_store_ps(kept, gain);
  const bool steady = __builtin_memcmp(moved, kept, 2 * sizeof(float)) == 0;
  const uint32_t pairs = count / 2;
  if (steady) {
    const __m128 volume = _mm_movelh_ps(gain, gain);
    for (uint32_t k = 0; k < pairs; k++, input += 4, output += 4)
      _mm_storeu_ps(output,
                    _mm_add_ps(_mm_loadu_ps(output), _mm_mul_ps(_mm_loadu_ps(input), volume)));
  } else {
    for (uint32_t k = 0; k < pairs; k++, input += 4, output += 4) {
      // ramp the gain
      const __m128 first = _mm_add_ps(gain, inc);
      gain = _mm_add_ps(first, inc);
      const __m128 volume = _mm_movelh_ps(first, gain);
      _mm_storeu_ps(output,
                    _mm_add_ps(_mm_loadu_ps(output), _mm_mul_ps(_mm_loadu_ps(input), volume)));
    }
  }
  if (count & 1) {
    // ramp the gain
    gain = _mm_add_ps(gain, inc);
    const __m128 in = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(input));
    const __m128 out = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(output));
    _mm_storel_pi(reinterpret_cast<__m64 *>(output), _mm_add_ps(out, _mm_mul_ps(in, gain)));
  }
  _mm_storel_pi(reinterpret_cast<__m64 *>(current), gain);
}
