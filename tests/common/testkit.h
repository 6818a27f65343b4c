// Shared test fixtures: a host device per test, memory-stream builders, pulls,
// float comparisons and deterministic signals.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orfa.h"

namespace testkit {

// Initialises device 0 on the manual clock (rate 44100) for each test and frees it after.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Decoding memory streams from samples.
uint32_t MemoryStreamFloat(const std::vector<float> &samples, uint32_t rate, uint32_t chans,
                           uint32_t flags = ORFA_STREAM_DECODE);
uint32_t MemoryStream16(const std::vector<int16_t> &samples, uint32_t rate, uint32_t chans,
                        uint32_t flags = ORFA_STREAM_DECODE);
uint32_t MemoryStream8(const std::vector<uint8_t> &samples, uint32_t rate, uint32_t chans,
                       uint32_t flags = ORFA_STREAM_DECODE);

// Pulls up to `bytes` bytes from a decoding channel in one ORFA_ChannelGetData call.
// `result` receives the raw return value (may be -1 or carry no end bit).
std::vector<uint8_t> PullBytes(uint32_t handle, uint32_t bytes, uint32_t *result = nullptr);
// Pulls `frames` float frames of `chans` channels from a float decoding channel.
std::vector<float> PullFloats(uint32_t handle, uint32_t frames, uint32_t chans,
                              uint32_t *result = nullptr);
std::vector<int16_t> Pull16(uint32_t handle, uint32_t frames, uint32_t chans,
                            uint32_t *result = nullptr);

// Compares n floats; reports the first index that differs by more than tol.
::testing::AssertionResult FloatsNear(const float *a, const float *b, size_t n, float tol);
#define EXPECT_FLOATS_NEAR(a, b, n, tol) EXPECT_TRUE(::testkit::FloatsNear((a), (b), (n), (tol)))

// Signals.
std::vector<float> Sine(uint32_t frames, uint32_t chans, double freq, double rate,
                        double amplitude = 0.5, double phase = 0.0);
std::vector<float> Counter(uint32_t frames, uint32_t chans, float scale = 1.0f / 65536.0f);
std::vector<float> Noise(uint32_t frames, uint32_t chans, uint32_t seed, float amplitude = 0.5f);

// Signal-to-noise-and-distortion of `got` against a sine of freq/rate/amplitude,
// fitting phase and amplitude by least squares, in dB; skips `skip` frames at each end.
double SinadDb(const std::vector<float> &got, uint32_t chans, uint32_t channel, double freq,
               double rate, uint32_t skip);

// The same, fitted window by window (window frames each) with amplitudes that may
// move linearly inside a window: tolerates a slowly wandering time base (a
// fixed-point rate that alternates between two steps) while still counting the
// filter's noise and images.
double SinadDbWindowed(const std::vector<float> &got, uint32_t chans, uint32_t channel,
                       double freq, double rate, uint32_t window, uint32_t skip);

}  // namespace testkit
