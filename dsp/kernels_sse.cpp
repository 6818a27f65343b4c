// The SSE kernels: four floats at a time. Read against kernels_scalar.cpp, which walks
// the same steps in the same order. The only file of the add-on compiled with SSE.
#include <xmmintrin.h>

#include "dsp/kernels.h"
#include "source/source.h"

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

template <TapForm kForm>
static inline __m128 TapSum(const float *c, __m128 f, const float *x, uint32_t S, uint32_t T) {
  __m128 p0 = _mm_setzero_ps(), p1 = _mm_setzero_ps();
  __m128 p2 = _mm_setzero_ps(), p3 = _mm_setzero_ps();
  const size_t S4 = size_t(4) * S;
  for (uint32_t g = 0; g < T; g += 4, c += 8, x += S4) {
    __m128 b = BlendTaps(c, f);
    if (kForm == kQuad) {
      p0 = _mm_add_ps(p0, _mm_mul_ps(_mm_shuffle_ps(b, b, 0x00), _mm_loadu_ps(x)));
      p1 = _mm_add_ps(p1, _mm_mul_ps(_mm_shuffle_ps(b, b, 0x55), _mm_loadu_ps(x + S)));
      p2 = _mm_add_ps(p2, _mm_mul_ps(_mm_shuffle_ps(b, b, 0xAA), _mm_loadu_ps(x + 2 * S)));
      p3 = _mm_add_ps(p3, _mm_mul_ps(_mm_shuffle_ps(b, b, 0xFF), _mm_loadu_ps(x + 3 * S)));
    } else if (kForm == kPair || kForm == kPairAdjacent) {
      // Lanes: taps 4g and 4g + 1 (partials 0, 1), then 4g + 2 and 4g + 3 (2, 3).
      __m128 x01 = kForm == kPairAdjacent ? _mm_loadu_ps(x) : LoadPair(x, x + S);
      __m128 x23 = kForm == kPairAdjacent ? _mm_loadu_ps(x + 4) : LoadPair(x + 2 * S, x + 3 * S);
      p0 = _mm_add_ps(p0, _mm_mul_ps(_mm_unpacklo_ps(b, b), x01));
      p2 = _mm_add_ps(p2, _mm_mul_ps(_mm_unpackhi_ps(b, b), x23));
    } else {
      __m128 xs = kForm == kSingleAdjacent ? _mm_loadu_ps(x)
                                           : _mm_setr_ps(x[0], x[S], x[2 * S], x[3 * S]);
      p0 = _mm_add_ps(p0, _mm_mul_ps(b, xs));
    }
  }
  if (kForm == kQuad) return _mm_add_ps(_mm_add_ps(p0, p2), _mm_add_ps(p1, p3));
  if (kForm == kPair || kForm == kPairAdjacent) {
    __m128 s = _mm_add_ps(p0, p2);
    return _mm_add_ps(s, _mm_movehl_ps(s, s));
  }
  // Both low lanes get the same (0 + 2) + (1 + 3), for a mono source's two outputs.
  __m128 s = _mm_add_ps(p0, _mm_movehl_ps(p0, p0));
  return _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1)));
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

static inline const float *PhaseOf(const MixerSource *source, uint32_t p) {
  return source->coeffs + (size_t((p >> 10) & 127) << source->phase_shift);
}
static inline __m128 BlendOf(uint32_t p) {
  return _mm_set1_ps(float(p & 0x3FF) * 0.0009765625f);
}

// One group of channels (first to first + lanes - 1) over the whole run, its gains held
// in one vector.
template <TapForm kForm>
static void ResampleGroup(MixerSource *source, const float *input, float *output, uint32_t M,
                          uint32_t count, uint32_t first, uint32_t lanes) {
  const uint32_t S = source->S, T = source->taps;
  __m128 current = LoadLanes(source->gains + first, lanes);
  const __m128 increment = LoadLanes(source->increments + first, lanes);
  uint32_t p = source->read_position;
  float *out = output + first;
  for (uint32_t k = 0; k < count; k++, out += M, p += source->step) {
    // phase and blend weight
    const float *c = PhaseOf(source, p);
    const __m128 f = BlendOf(p);
    // blended taps times source
    __m128 y = TapSum<kForm>(c, f, input + size_t(p >> 17) * S + first, S, T);
    // ramp the gain
    current = _mm_add_ps(current, increment);
    AddLanes(out, _mm_mul_ps(current, y), lanes);
  }
  StoreLanes(source->gains + first, current, lanes);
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
void MixResampleMultiSSE(MixerSource *source, const float *input, float *output, uint32_t M,
                         uint32_t count) {
  const uint32_t S = source->S;
  const uint32_t n = S < M - source->output_offset ? S : M - source->output_offset;
  for (uint32_t first = 0; first < n;) {
    const ChannelGroup g = NextGroup(first, n, S);
    switch (g.form) {
      case kQuad: ResampleGroup<kQuad>(source, input, output, M, count, g.first, g.lanes); break;
      case kPair: ResampleGroup<kPair>(source, input, output, M, count, g.first, g.lanes); break;
      case kPairAdjacent:
        ResampleGroup<kPairAdjacent>(source, input, output, M, count, g.first, g.lanes);
        break;
      case kSingle: ResampleGroup<kSingle>(source, input, output, M, count, g.first, g.lanes); break;
      case kSingleAdjacent:
        ResampleGroup<kSingleAdjacent>(source, input, output, M, count, g.first, g.lanes);
        break;
    }
    first += g.lanes;
  }
}

void MixResampleMonoSSE(MixerSource *source, const float *input, float *output, uint32_t M,
                        uint32_t count) {
  ResampleGroup<kSingleAdjacent>(source, input, output, M, count, 0,
                                 source->two_output ? 2 : 1);
}

// Only the source channels some row uses are interpolated, in runs of set mask bits.
void MixResampleMatrixSSE(MixerSource *source, const float *input, float *output, uint32_t M,
                          uint32_t count) {
  const uint32_t S = source->S, T = source->taps, mask = source->matrix_mask;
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
  alignas(16) float scratch[32];
  float current = source->gains[0];
  const float increment = source->increments[0];
  uint32_t p = source->read_position;
  for (uint32_t k = 0; k < count; k++, output += M, p += source->step) {
    // phase and blend weight
    const float *c = PhaseOf(source, p);
    const __m128 f = BlendOf(p);
    // blended taps times source
    const float *frame = input + size_t(p >> 17) * S;
    for (uint32_t i = 0; i < planned; i++) {
      const ChannelGroup &g = groups[i];
      const float *x = frame + g.first;
      __m128 y;
      switch (g.form) {
        case kQuad: y = TapSum<kQuad>(c, f, x, S, T); break;
        case kPair: y = TapSum<kPair>(c, f, x, S, T); break;
        case kPairAdjacent: y = TapSum<kPairAdjacent>(c, f, x, S, T); break;
        case kSingle: y = TapSum<kSingle>(c, f, x, S, T); break;
        default: y = TapSum<kSingleAdjacent>(c, f, x, S, T); break;
      }
      StoreLanes(scratch + g.first, y, g.lanes);
    }
    // ramp the gain
    current += increment;
    AddMatrixRows(source->matrix, scratch, output, M, current);
  }
  source->gains[0] = current;
}

// Two frames (four floats) per step; frame k of the call (from 1) uses current + k
// increments, the pair's volumes held in one vector that grows by two increments.
void MixDirectStereoSSE(MixerSource *source, const float *input, float *output, uint32_t,
                        uint32_t count) {
  float *current = source->gains;
  const float *increment = source->increments;
  const __m128 inc = _mm_setr_ps(increment[0], increment[1], increment[0], increment[1]);
  const __m128 inc2 = _mm_add_ps(inc, inc);
  __m128 volume = _mm_add_ps(_mm_setr_ps(current[0], current[1], current[0], current[1]),
                             _mm_mul_ps(inc, _mm_setr_ps(1.0f, 1.0f, 2.0f, 2.0f)));
  __m128 last = _mm_setzero_ps();
  const uint32_t pairs = count / 2;
  for (uint32_t k = 0; k < pairs; k++, input += 4, output += 4) {
    // ramp the gain
    _mm_storeu_ps(output, _mm_add_ps(_mm_loadu_ps(output), _mm_mul_ps(_mm_loadu_ps(input), volume)));
    last = volume;
    volume = _mm_add_ps(volume, inc2);
  }
  if (pairs) _mm_storel_pi(reinterpret_cast<__m64 *>(current), _mm_movehl_ps(last, last));
  if (count & 1) {
    // ramp the gain
    current[0] += increment[0];
    current[1] += increment[1];
    output[0] += current[0] * input[0];
    output[1] += current[1] * input[1];
  }
}
