// What the kernels use, from a source's attributes and envelopes: the fixed-point
// step with its error term, and the gain ramp with its volume and pan curves.
#include <math.h>
#include <string.h>

#include "frame/frame.h"
#include "mixer/mixer.h"

constexpr long double kStepOne = 131072.0L;  // 1.0 in 15.17 fixed point
constexpr long double kMaxRatio = 16384.0L;  // 2^31 as a step


// The step for the source's effective rate, frequency envelope factor x rate attribute.
// follow_drift: the drift at once picks the step above the ratio rather than the one
// below it, as the pull's correction would after the chunk: a glide's steps, renewed
// every piece, then keep the long-term rate exact along it, not only past its end.
static void SetSourceRate(MixerStream *mixer, MixerSource *source, long double factor,
                          bool follow_drift) {
  const long double f = factor * source->cached_rate;
  long double ratio = f / (long double)mixer->rate;
  if (!(ratio <= kMaxRatio)) ratio = kMaxRatio;  // NaN counts as too fast
  // A negative rate cannot be played backwards here: it holds the source as a rate of 0 does.
  if (ratio < 0) ratio = 0;
  const bool precise = PreciseRate();
  if (!precise) {
    // Back from the precise mode: the 15.17 position stands, its finer bits go.
    source->position_fraction = 0;
    source->step_fraction = 0;
  }
  if (precise != (source->precise_rate != 0)) source->drift = 0.0;
  source->precise_rate = precise;
  const uint32_t step = uint32_t(int64_t(ratio * kStepOne));
  if (step == 0) {
    source->step = 1;
    source->step_fraction = 0;
    source->step_error = 0.0;
  } else if (precise) {
    // At most 2^63 (kMaxRatio); the truncation is below 2^-49 frames per output frame,
    // so no drift correction is needed. The pull still sums it, to know the exact
    // positions where a source ends.
    SetSourceStep(source, uint64_t(ratio * (long double)kPositionOne));
    source->step_error = double(ratio - (long double)SourceStep(source) / (long double)kPositionOne);
  } else {
    source->step = step;
    source->step_error = double(ratio - (long double)step / kStepOne);
    if (follow_drift && source->drift > 0 && source->step_error > 0) {
      source->step += 1;
      source->step_error -= 1.0 / 131072.0;
    }
  }
  // The tap plays at the source's effective rate.
  if (source->tap.data) ORFA_ChannelSetAttribute(source->tap.stream, ORFA_ATTRIB_FREQ, float(f));
}

void UpdateSourceStep(MixerStream *mixer, MixerSource *source) {
  SetSourceRate(mixer, source, EnvelopeValue(&source->envelope[kEnvFreq], 0), false);
}

void UpdateGlideStep(MixerStream *mixer, MixerSource *source, uint32_t frames) {
  // The piece's middle, half a frame in for an odd length: over a straight segment the
  // frames consumed are then its exact integral.
  const Envelope *freq = &source->envelope[kEnvFreq];
  const long double middle =
      (EnvelopeValue(freq, frames / 2) + EnvelopeValue(freq, (frames + 1) / 2)) / 2;
  SetSourceRate(mixer, source, middle, true);
}

float ApplyCurve(uint32_t option, float v) {
  uint32_t bits;
  memcpy(&bits, &v, sizeof bits);
  if (bits == 0) return 0.0f;
  if (option == 0) return v;
  // 100 dB over 0 to 1.
  return float(pow(10.0, (double(v) - 1.0) * 5.0));
}

// Envelope segments longer than this ramp in pieces of at most this many frames, each
// aimed at the envelope's exact value where it ends, so that rounding cannot build up
// along a long ramp; shorter segments ramp in one go.
constexpr uint32_t kRampPiece = 512;

// Whether the running envelope's next node ends the ramp and closes a long segment.
static bool EndsLongSegment(const Envelope *env, uint32_t R) {
  if (!EnvelopeRuns(env) || NodeDistance(env) != R) return false;
  const uint64_t x0 = env->current == env->nodes ? 0 : env->current[-1].position;
  return env->current->position - x0 > kRampPiece;
}

// Ramp length in output frames: a short one after an attribute change (none for a
// source that asked not to ramp in and has not delivered yet), otherwise up to the next
// node; either way it ends at the next volume or pan node. Along a long segment the ramp
// is one piece (*piece), and the segment's last frame a ramp of its own, which lands on
// the node's value exactly.
static uint32_t RampLength(const MixerStream *mixer, const MixerSource *source, int short_ramp,
                           bool *piece) {
  uint32_t R;
  if (!short_ramp) R = 0xFFFFFFFFu;
  else if (source->held == 0 && (source->flags & kSrcNoRamp)) R = 0;
  else R = mixer->rate > 2199 ? uint32_t(mixer->rate / 200) : 10u;  // 5 ms
  const Envelope *vol = &source->envelope[kEnvVol];
  const Envelope *pan = &source->envelope[kEnvPan];
  if (EnvelopeRuns(vol)) R = UpToNode(R, vol);
  if (EnvelopeRuns(pan)) R = UpToNode(R, pan);
  *piece = false;
  if (short_ramp || !(EnvelopeRuns(vol) || EnvelopeRuns(pan))) return R;
  if (R > kRampPiece) {
    *piece = true;
    return kRampPiece;
  }
  if (R > 1 && (EndsLongSegment(vol, R) || EndsLongSegment(pan, R))) {
    *piece = true;
    return R - 1;
  }
  return R;
}

// An increment that the kernels add R times without rounding, in whatever order they
// add: the start and the increment become multiples of the unit in the last place of
// the larger of start and target, the increment cut towards the start, so that no gain
// of the piece passes its target.
static float ExactIncrement(float *current, float target, uint32_t R) {
  const double larger = fmax(fabs(double(*current)), fabs(double(target)));
  if (larger == 0.0) return 0.0f;
  int exponent;
  frexp(larger, &exponent);
  const double unit = fmax(ldexp(1.0, exponent - 24), ldexp(1.0, -149));
  const double start = nearbyint(double(*current) / unit) * unit;
  *current = float(start);
  return float(trunc((double(target) - start) / R / unit) * unit);
}

// The pan value at the ramp's end, through the pan curve, in [-1, 1].
static float PanValue(MixerSource *source, uint32_t R) {
  float p = float(EnvelopeValue(&source->envelope[kEnvPan], R) + source->cached_pan);
  if (!(p <= 1.0f)) p = 1.0f;  // NaN too
  else if (p < -1.0f) p = -1.0f;
  return signbit(p) ? -ApplyCurve(g_host_option8, -p) : ApplyCurve(g_host_option8, p);
}

// Sets the ramp over R frames towards the gains at its end; from silence for a source
// that ramps in.
static void SetGainRamp(MixerStream *mixer, MixerSource *source, uint32_t R, bool from_silence,
                        bool piece) {
  float vol = ApplyCurve(
      g_host_option7, float(EnvelopeValue(&source->envelope[kEnvVol], R) * source->cached_volume));
  // A NaN or infinite volume (attribute or node) silences this source only; the stored
  // values stay as they are.
  if (!isfinite(vol)) vol = 0.0f;

  float g[2] = {vol, vol};
  uint32_t N;
  if (source->matrix) {
    N = 1;  // the matrix does the spreading
  } else {
    N = source->S + uint32_t(source->two_output);
    if (N == 0) return;
    if (N == 2 && mixer->channels > 1) {
      // A balance: the side panned away from is lowered, the other keeps the volume.
      const float pv = PanValue(source, R);
      if (pv > 0) g[0] = (1.0f - pv) * vol;
      else g[1] = (1.0f + pv) * vol;
    }
  }

  float *current = source->gains;
  float *increment = source->increments;
  float *target = SourceTargets(source);
  for (uint32_t i = 0; i < N; i++) {
    const float gain = i < 2 ? g[i] : vol;
    target[i] = gain;
    if (from_silence && R > 0) current[i] = 0.0f;
    const float step = R == 0 ? 0.0f
                       : piece ? ExactIncrement(&current[i], gain, R)
                               : (gain - current[i]) / float(R);
    // Finite gains of opposite signs past half the float range jump instead of ramping.
    if (R > 0 && isfinite(step)) {
      increment[i] = step;
    } else {
      current[i] = gain;
      increment[i] = 0.0f;
    }
  }
  source->ramp_frames = R;
}

static bool GainEnvelopeSlopes(const MixerSource *source) {
  return EnvelopeSegmentSlopes(&source->envelope[kEnvVol]) ||
         EnvelopeSegmentSlopes(&source->envelope[kEnvPan]);
}

void UpdateSourceGains(MixerStream *mixer, MixerSource *source, int short_ramp) {
  bool piece;
  if (short_ramp) {
    const uint32_t R = RampLength(mixer, source, short_ramp, &piece);
    if (R > 0) {
      SetGainRamp(mixer, source, R, source->held == 0, piece);
      return;
    }
  }
  // Along the envelopes, and after a change without ramp-in, the gains take the
  // envelopes' present values at once: where an envelope jumps (a loop's wrap, two nodes
  // at one position) the output jumps with it; elsewhere they are where the ramp
  // reached. A sloping envelope then glides on from there; without that ramp the first
  // chunk, which only a ramp or the next node bounds, would hold the segment's start
  // value throughout.
  SetGainRamp(mixer, source, 0, false, false);
  if (GainEnvelopeSlopes(source)) {
    const uint32_t glide = RampLength(mixer, source, 0, &piece);
    SetGainRamp(mixer, source, glide, false, piece);
  }
}
