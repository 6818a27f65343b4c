#include "common/testkit.h"

#include <cmath>
#include <cstring>
#include <random>

namespace testkit {

void HostTest::SetUp() {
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
  uint32_t got = (r == 0xFFFFFFFFu) ? 0 : (r & 0x7FFFFFFFu);
  out.resize(got < bytes ? got : bytes);
  return out;
}

std::vector<float> PullFloats(uint32_t handle, uint32_t frames, uint32_t chans, uint32_t *result) {
  std::vector<uint8_t> raw = PullBytes(handle, frames * chans * 4, result);
  std::vector<float> out(raw.size() / 4);
  std::memcpy(out.data(), raw.data(), out.size() * 4);
  return out;
}

std::vector<int16_t> Pull16(uint32_t handle, uint32_t frames, uint32_t chans, uint32_t *result) {
  std::vector<uint8_t> raw = PullBytes(handle, frames * chans * 2, result);
  std::vector<int16_t> out(raw.size() / 2);
  std::memcpy(out.data(), raw.data(), out.size() * 2);
  return out;
}

::testing::AssertionResult FloatsNear(const float *a, const float *b, size_t n, float tol) {
  for (size_t i = 0; i < n; i++) {
    float d = std::fabs(a[i] - b[i]);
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
  if (frames <= 2 * size_t(skip)) return 0.0;
  // Least-squares fit of a*sin + b*cos (+ dc) at the known frequency.
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t i = skip; i < frames - skip; i++) {
    double w = 2.0 * M_PI * freq * double(i) / rate;
    double s = std::sin(w), c = std::cos(w), y = got[i * chans + channel];
    ss += s * s; cc += c * c; sc += s * c; ys += y * s; yc += y * c;
  }
  double det = ss * cc - sc * sc;
  double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double signal = 0, noise = 0;
  for (size_t i = skip; i < frames - skip; i++) {
    double w = 2.0 * M_PI * freq * double(i) / rate;
    double fit = a * std::sin(w) + b * std::cos(w);
    double e = got[i * chans + channel] - fit;
    signal += fit * fit;
    noise += e * e;
  }
  if (noise <= 0) return 300.0;
  return 10.0 * std::log10(signal / noise);
}

}  // namespace testkit
