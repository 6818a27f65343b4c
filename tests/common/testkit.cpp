/*
 * Gives tests a device, streams made from sample vectors, typed pulls from decoding channels,
 * known signals and ways to compare the result. A test usually generates a signal, wraps it in a
 * memory stream, pulls it back, perhaps through a mixer or split, and measures it sample by sample
 * or as a ratio in dB. The typed pulls share one byte pull, so end and error handling sits in one
 * place. Apart from the device set up for each test, nothing here keeps state between calls.
 */
#include "common/testkit.h"

#include <cmath>
#include <cstring>
#include <random>

namespace testkit {

void HostTest::SetUp() {
  // A fatal failure here makes the framework skip the test body, though TearDown still runs.
  ASSERT_TRUE(ORFA_Init(0, 44100, ORFA_DEVICE_MANUAL_CLOCK)) << ORFA_ErrorGetCode();
}

void HostTest::TearDown() { ORFA_Free(); }

uint32_t MemoryStreamFloat(const std::vector<float> &samples, uint32_t rate, uint32_t chans,
                           uint32_t flags) {
  return ORFA_StreamCreateMemory(samples.data(), samples.size() * sizeof(float), rate, chans,
                                 flags | ORFA_SAMPLE_FLOAT);
}

uint32_t MemoryStream16(const std::vector<int16_t> &samples, uint32_t rate, uint32_t chans,
                        uint32_t flags) {
  // No format flag is added, since 16-bit is what a stream has when neither the 8-bit nor the
  // float flag is set.
  return ORFA_StreamCreateMemory(samples.data(), samples.size() * sizeof(int16_t), rate, chans,
                                 flags);
}

uint32_t MemoryStream8(const std::vector<uint8_t> &samples, uint32_t rate, uint32_t chans,
                       uint32_t flags) {
  return ORFA_StreamCreateMemory(samples.data(), samples.size(), rate, chans,
                                 flags | ORFA_SAMPLE_8BITS);
}

std::vector<uint8_t> PullBytes(uint32_t handle, uint32_t bytes, uint32_t *result) {
  std::vector<uint8_t> out(bytes);
  uint32_t r = ORFA_ChannelGetData(handle, out.data(), bytes);
  if (result) *result = r;
  // The error value must be tested before the top bit, the end mark, is masked off, or it would
  // read as a huge count. A return of 0x80000190 means 400 bytes and the end.
  uint32_t got = (r == 0xFFFFFFFFu) ? 0 : (r & 0x7FFFFFFFu);
  out.resize(got < bytes ? got : bytes);
  return out;
}

std::vector<float> PullFloats(uint32_t handle, uint32_t frames, uint32_t chans, uint32_t *result) {
  std::vector<uint8_t> raw = PullBytes(handle, frames * chans * 4, result);
  std::vector<float> out(raw.size() / 4);
  // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * 4);
  return out;
}

std::vector<int16_t> Pull16(uint32_t handle, uint32_t frames, uint32_t chans, uint32_t *result) {
  std::vector<uint8_t> raw = PullBytes(handle, frames * chans * 2, result);
  std::vector<int16_t> out(raw.size() / 2);
  if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * 2);
  return out;
}

::testing::AssertionResult FloatsNear(const float *a, const float *b, size_t n, float tol) {
  for (size_t i = 0; i < n; i++) {
    float d = std::fabs(a[i] - b[i]);
    // Written as a negation so that a NaN on either side fails; d > tol would let it pass.
    if (!(d <= tol)) {
      return ::testing::AssertionFailure()
             << "first difference at index " << i << ": " << a[i] << " vs " << b[i]
             << " (tolerance " << tol << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<float> Sine(uint32_t frames, uint32_t chans, double freq, double rate,
                        double amplitude, double phase) {
  std::vector<float> out(size_t(frames) * chans);
  for (uint32_t i = 0; i < frames; i++) {
    float v = float(amplitude * std::sin(2.0 * M_PI * freq * i / rate + phase));
    for (uint32_t c = 0; c < chans; c++) out[size_t(i) * chans + c] = v;
  }
  return out;
}

std::vector<float> Counter(uint32_t frames, uint32_t chans, float scale) {
  std::vector<float> out(size_t(frames) * chans);
  // Counts samples, not frames, and starts at 1 so that the first sample differs from silence:
  // stereo frame 0 holds 1 and 2 times scale.
  for (size_t i = 0; i < out.size(); i++) out[i] = float(i + 1) * scale;
  return out;
}

std::vector<float> Noise(uint32_t frames, uint32_t chans, uint32_t seed, float amplitude) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(size_t(frames) * chans);
  for (float &v : out) v = dist(gen);
  return out;
}

double SinadDb(const std::vector<float> &got, uint32_t chans, uint32_t channel, double freq,
               double rate, uint32_t skip) {
  size_t frames = got.size() / chans;
  // Also keeps the unsigned frames - skip below from wrapping.
  if (frames <= 2 * size_t(skip)) return 0.0;
  // Least-squares fit of a*sin + b*cos (+ dc) at the known frequency.
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t i = skip; i < frames - skip; i++) {
    double w = 2.0 * M_PI * freq * double(i) / rate;
    double s = std::sin(w), c = std::cos(w), y = got[i * chans + channel];
    ss += s * s; cc += c * c; sc += s * c; ys += y * s; yc += y * c;
  }
  // Solves the 2x2 normal equations by determinants. At a frequency of 0 the sine column vanishes
  // and det is 0.
  double det = ss * cc - sc * sc;
  double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double signal = 0, noise = 0;
  for (size_t i = skip; i < frames - skip; i++) {
    double w = 2.0 * M_PI * freq * double(i) / rate;
    double fit = a * std::sin(w) + b * std::cos(w);
    // Whatever the sinusoid does not explain counts as noise, a constant offset included.
    double e = got[i * chans + channel] - fit;
    signal += fit * fit;
    noise += e * e;
  }
  // A residual of exactly zero would divide by zero, so 300 stands for a perfect fit.
  if (noise <= 0) return 300.0;
  return 10.0 * std::log10(signal / noise);
}

double SinadDbWindowed(const std::vector<float> &got, uint32_t chans, uint32_t channel,
                       double freq, double rate, uint32_t window, uint32_t skip) {
  size_t frames = got.size() / chans;
  double signal = 0, noise = 0;
  // Windows do not overlap, and a partial one at the end is left out: 1000 frames with skip 100
  // and window 300 give starts 100 and 400.
  for (size_t start = skip; start + window + skip <= frames; start += window) {
    // Least squares over (a + b t) sin + (c + d t) cos: a 4x4 system.
    double A[4][5] = {};
    auto basis = [&](size_t i, double x[4]) {
      double w = 2.0 * M_PI * freq * double(i) / rate;
      // Time runs from -0.5 to just under 0.5 across the window; centring it keeps the slope terms
      // nearly independent of the constant ones.
      double t = (double(i) - double(start) - window / 2.0) / window;
      x[0] = std::sin(w); x[1] = std::cos(w); x[2] = t * x[0]; x[3] = t * x[1];
    };
    for (size_t i = start; i < start + window; i++) {
      double x[4];
      basis(i, x);
      double y = got[i * chans + channel];
      for (int r = 0; r < 4; r++) {
        for (int c = 0; c < 4; c++) A[r][c] += x[r] * x[c];
        // Column 4 holds the right-hand side, so row swaps and eliminations carry it along.
        A[r][4] += x[r] * y;
      }
    }
    for (int c = 0; c < 4; c++) {
      int p = c;
      // Takes the largest remaining entry as pivot, to avoid dividing by a tiny one.
      for (int r = c + 1; r < 4; r++) if (std::fabs(A[r][c]) > std::fabs(A[p][c])) p = r;
      for (int k = 0; k < 5; k++) std::swap(A[c][k], A[p][k]);
      // Clears the column above and below the pivot, leaving a diagonal system that needs no
      // back-substitution.
      for (int r = 0; r < 4; r++) {
        if (r == c) continue;
        double q = A[r][c] / A[c][c];
        for (int k = 0; k < 5; k++) A[r][k] -= q * A[c][k];
      }
    }
    double coef[4];
    for (int r = 0; r < 4; r++) coef[r] = A[r][4] / A[r][r];
    for (size_t i = start; i < start + window; i++) {
      double x[4];
      basis(i, x);
      double fit = coef[0] * x[0] + coef[1] * x[1] + coef[2] * x[2] + coef[3] * x[3];
      double e = got[i * chans + channel] - fit;
      // Energies are pooled over the windows, so the result is one overall ratio, not a mean of dB
      // values.
      signal += fit * fit;
      noise += e * e;
    }
  }
  if (noise <= 0) return 300.0;
  return 10.0 * std::log10(signal / noise);
}

}  // namespace testkit
