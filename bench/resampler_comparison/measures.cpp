/*
 * Builds the stereo test signals and turns a converter's output back into figures. Tones and Noise
 * write one value to both channels of each frame, so the measuring functions read the even indexes
 * alone. SineSnrDb and ToneAmplitudes both keep away from the ends of longer outputs, the first by
 * a given margin and the second by centring its window. No function keeps state between calls.
 */
#include "measures.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kPi = 3.14159265358979323846;
}

std::vector<float> Tones(uint32_t rate, double seconds, const std::vector<double> &freqs,
                         double amplitude) {
  size_t frames = size_t(seconds * rate);
  std::vector<double> sum(frames, 0.0);
  for (size_t k = 0; k < freqs.size(); k++) {
    // The phase grows with the square of k so that the tones do not peak together. Four tones get
    // 0, pi/4, pi and 9pi/4; a single tone gets 0.
    double phase = kPi * double(k * k) / double(freqs.size());
    double w = 2 * kPi * freqs[k] / rate;
    // The angle is computed from n each time, not accumulated, so rounding does not build up over
    // a long signal.
    for (size_t n = 0; n < frames; n++) sum[n] += std::sin(w * double(n) + phase);
  }
  std::vector<float> out(frames * 2);
  for (size_t n = 0; n < frames; n++) out[2 * n] = out[2 * n + 1] = float(sum[n] * amplitude);
  return out;
}

std::vector<float> Noise(uint32_t rate, double seconds) {
  size_t frames = size_t(seconds * rate);
  std::vector<float> out(frames * 2);
  // The xorshift steps below need a seed other than zero: zero would stay zero and give a constant
  // signal.
  uint32_t seed = 0x2545F491u;
  for (float &v : out) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    // The 32-bit value maps to -0.5 .. 0.5: 0x80000000 gives 0.5 * 2 - 1 = 0.
    v = float((seed / 4294967296.0 * 2.0 - 1.0) * 0.5);
  }
  return out;
}

double SineSnrDb(const std::vector<float> &out, uint32_t rate, double freq, double skip) {
  size_t frames = out.size() / 2, from = size_t(skip * rate);
  // Besides asking for 1000 frames to fit, this keeps the unsigned subtraction below from wrapping
  // when the output is shorter than the two margins.
  if (frames < 2 * from + 1000) return NAN;
  size_t to = frames - from;
  // Normal equations for x ~ a sin + b cos + c.
  double w = 2 * kPi * freq / rate, S[3][3] = {}, r[3] = {};
  for (size_t n = from; n < to; n++) {
    double basis[3] = {std::sin(w * double(n)), std::cos(w * double(n)), 1.0};
    for (int i = 0; i < 3; i++) {
      r[i] += basis[i] * out[2 * n];
      for (int j = 0; j < 3; j++) S[i][j] += basis[i] * basis[j];
    }
  }
  // Gaussian elimination of the 3 by 3 system.
  double coef[3];
  // There is no pivoting, so the three basis functions must be independent over the range. A freq
  // of 0 would make the sine column zero and leave a zero pivot.
  for (int i = 0; i < 3; i++) {
    for (int k = i + 1; k < 3; k++) {
      double f = S[k][i] / S[i][i];
      for (int j = i; j < 3; j++) S[k][j] -= f * S[i][j];
      r[k] -= f * r[i];
    }
  }
  for (int i = 2; i >= 0; i--) {
    double v = r[i];
    for (int j = i + 1; j < 3; j++) v -= S[i][j] * coef[j];
    coef[i] = v / S[i][i];
  }
  double signal = 0, noise = 0;
  for (size_t n = from; n < to; n++) {
    double fit = coef[0] * std::sin(w * double(n)) + coef[1] * std::cos(w * double(n));
    // The fitted offset is taken out here and left out of the signal, so a constant shift counts
    // as neither.
    double e = out[2 * n] - fit - coef[2];
    signal += fit * fit;
    noise += e * e;
  }
  // The floor keeps the quotient finite when the fit leaves no residue.
  return 10.0 * std::log10(signal / std::max(noise, 1e-300));
}

std::vector<double> ToneAmplitudes(const std::vector<float> &out, uint32_t rate,
                                   const std::vector<double> &freqs) {
  size_t frames = out.size() / 2, length = std::min<size_t>(rate, frames);
  size_t from = (frames - length) / 2;
  const double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  std::vector<double> windowed(length);
  double weight = 0;
  for (size_t n = 0; n < length; n++) {
    double x = 2 * kPi * double(n) / double(length - 1);
    double win = a0 - a1 * std::cos(x) + a2 * std::cos(2 * x) - a3 * std::cos(3 * x);
    windowed[n] = out[2 * (from + n)] * win;
    weight += win;
  }
  std::vector<double> amplitudes;
  for (double freq : freqs) {
    // A rotating phasor in place of a sine and cosine per sample.
    double w = 2 * kPi * freq / rate, step_re = std::cos(w), step_im = -std::sin(w);
    double p_re = 1, p_im = 0, re = 0, im = 0;
    for (size_t n = 0; n < length; n++) {
      re += windowed[n] * p_re;
      im += windowed[n] * p_im;
      // The old real part is still needed for the imaginary part, so the new one waits in t.
      double t = p_re * step_re - p_im * step_im;
      p_im = p_re * step_im + p_im * step_re;
      p_re = t;
    }
    // A sine of amplitude A correlates to about A * weight / 2, so this scaling gives back A.
    amplitudes.push_back(2.0 * std::hypot(re, im) / weight);
  }
  return amplitudes;
}

double Fold(double freq, uint32_t rate) {
  double f = std::fmod(std::fabs(freq), double(rate));
  // At a rate of 48000, 30000 folds to 18000 and 50000 first wraps to 2000.
  return f > rate / 2.0 ? rate - f : f;
}

double Median(std::vector<double> v) {
  // The vector is passed by value, so sorting leaves the caller's order alone.
  std::sort(v.begin(), v.end());
  if (v.empty()) return NAN;
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}
