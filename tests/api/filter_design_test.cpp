// The Kaiser filter design (CONFIG_MIX_FILTER_DESIGN 1) through the whole mixer: a
// stereo float source resampled 44.1 <-> 48 kHz in the precise-rate mode, pulled 480
// frames at a time, keeps its SINAD, rejects aliases and images from the lower Nyquist
// on and stays flat to 0.9 of it; values other than 0 and 1 are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "common/testkit.h"
#include "pendrel.h"

namespace {

// Amplitude of the component at freq over the whole signal (channel 0 of two), through
// a 4-term Blackman-Harris window: its sidelobes lie below -92 dB and fall 6 dB an
// octave, so tones a few hundred hertz apart do not disturb each other at -130 dB.
double ToneAmplitude(const std::vector<float> &out, double freq, double rate) {
  const size_t n = out.size() / 2;
  double re = 0, im = 0, wsum = 0;
  for (size_t i = 0; i < n; i++) {
    const double a = 2 * M_PI * double(i) / double(n - 1);
    const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) -
                     0.01168 * std::cos(3 * a);
    const double phase = 2 * M_PI * freq * double(i) / rate;
    re += w * out[2 * i] * std::cos(phase);
    im += w * out[2 * i] * std::sin(phase);
    wsum += w;
  }
  return 2 * std::hypot(re, im) / wsum;
}

// f folded into 0 .. rate / 2.
double Fold(double f, double rate) {
  f = std::fmod(std::fabs(f), rate);
  return f > rate / 2 ? rate - f : f;
}

class FilterDesign : public testkit::HostTest {
 protected:
  void TearDown() override {
    ORFA_SetConfig(CONFIG_MIX_FILTER_DESIGN, 0);
    ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, 0);
    ORFA_SetConfig(CONFIG_MIX_KERNELS, 0);
    testkit::HostTest::TearDown();
  }
  // `frames` output frames of a sum of sines (amplitude each) at `from` resampled to
  // `to` at a filter level, past the first 4800 output frames.
  std::vector<float> Mix(uint32_t from, uint32_t to, uint32_t level,
                         const std::vector<double> &tones, double amplitude, uint32_t frames) {
    const uint32_t skip = 4800, source_frames = uint32_t(uint64_t(frames + 2 * skip) * from / to);
    std::vector<float> signal(size_t(source_frames) * 2, 0.0f);
    for (double tone : tones) {
      std::vector<float> sine = testkit::Sine(source_frames, 2, tone, from, amplitude);
      for (size_t i = 0; i < signal.size(); i++) signal[i] += sine[i];
    }
    const uint32_t mixer = ORFA_Mixer_StreamCreate(to, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
    const uint32_t source = testkit::MemoryStreamFloat(signal, from, 2);
    EXPECT_TRUE(ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_QUALITY, float(level)));
    EXPECT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP));
    std::vector<float> out;
    for (uint32_t done = 0; done < frames + skip; done += 480) {
      std::vector<float> block = testkit::PullFloats(mixer, 480, 2);
      if (done >= skip) out.insert(out.end(), block.begin(), block.end());
    }
    ORFA_StreamFree(mixer);
    out.resize(size_t(frames) * 2);
    return out;
  }
};

TEST_F(FilterDesign, QualityThroughTheMixer) {
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, 1));
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_FILTER_DESIGN, 1));
  struct Row {
    uint32_t from, to, level;
    double tone;         // Hz at the source rate
    double min_sinad;    // dB, for a tone in the passband
    double max_spur;     // dB below the tone, for one in the stopband or whose images are
  } rows[] = {
      {44100, 48000, 5, 1000, 120, 0},    {44100, 48000, 5, 10000, 120, 0},
      {48000, 44100, 5, 1000, 120, 0},    {48000, 44100, 5, 10000, 120, 0},
      {44100, 48000, 6, 1000, 130, 0},    {44100, 48000, 6, 10000, 130, 0},
      {48000, 44100, 6, 1000, 130, 0},    {48000, 44100, 6, 10000, 130, 0},
      {44100, 48000, 5, 18000, 0, -90},   {44100, 48000, 5, 21000, 0, -90},
      {48000, 44100, 5, 22100, 0, -90},   {48000, 44100, 5, 23000, 0, -90},
      {44100, 48000, 6, 18000, 0, -120},  {44100, 48000, 6, 21000, 0, -120},
      {48000, 44100, 6, 22100, 0, -120},  {48000, 44100, 6, 23000, 0, -120},
  };
  const uint32_t frames = 32768;
  // Every kernel set: CONFIG_MIX_KERNELS 2 scalar, 1 SSE, 3 AVX2, 0 the widest.
  for (uint32_t set : {2u, 1u, 3u, 0u})
  for (const Row &row : rows) {
    ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_KERNELS, set));
    SCOPED_TRACE(::testing::Message() << row.from << " -> " << row.to << ", level " << row.level
                                      << ", " << row.tone << " Hz, kernel option " << set);
    const double amplitude = 0.5;
    std::vector<float> out = Mix(row.from, row.to, row.level, {row.tone}, amplitude, frames);
    if (row.min_sinad > 0) {
      const double db = testkit::SinadDb(out, 2, 0, row.tone, row.to, 0);
      std::printf("set %u  %5u -> %5u  level %u  %5.0f Hz  SINAD %6.1f dB\n", set, row.from, row.to,
                  row.level, row.tone, db);
      EXPECT_GE(db, row.min_sinad);
      continue;
    }
    // Where the tone's aliases and images land in the output's band.
    double worst = 0;
    for (double image : {row.tone, row.from - row.tone, row.from + row.tone,
                         2.0 * row.from - row.tone}) {
      const double at = Fold(image, row.to);
      if (image != row.tone && std::fabs(at - row.tone) < 200) continue;
      if (image == row.tone && row.tone < row.to / 2.0) continue;
      if (at < 100 || at > row.to / 2.0 - 100) continue;
      worst = std::max(worst, ToneAmplitude(out, at, row.to));
    }
    const double db = 20 * std::log10(std::max(worst, 1e-12) / amplitude);
    std::printf("set %u  %5u -> %5u  level %u  %5.0f Hz  worst alias/image %6.1f dB\n", set,
                row.from, row.to, row.level, row.tone, db);
    EXPECT_LE(db, row.max_spur);
  }
}

// Flat within 0.01 dB to 0.9 of the lower Nyquist (19.845 kHz), both ways, at levels 5
// and 6: tones 1 kHz apart and one at the edge, each against the 1 kHz tone.
TEST_F(FilterDesign, FlatToTheEndOfThePassband) {
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, 1));
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_FILTER_DESIGN, 1));
  std::vector<double> tones;
  for (double f = 1000; f < 19845; f += 1000) tones.push_back(f);
  tones.push_back(19800);
  const double amplitude = 0.02;
  struct Row {
    uint32_t from, to, level;
  } rows[] = {{44100, 48000, 5}, {48000, 44100, 5}, {44100, 48000, 6}, {48000, 44100, 6}};
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << row.from << " -> " << row.to << ", level " << row.level);
    std::vector<float> out = Mix(row.from, row.to, row.level, tones, amplitude, 32768);
    double lo = 1e9, hi = -1e9;
    for (double f : tones) {
      const double db = 20 * std::log10(ToneAmplitude(out, f, row.to) / amplitude);
      lo = std::min(lo, db);
      hi = std::max(hi, db);
    }
    std::printf("%5u -> %5u  level %u  ripple %.4f dB\n", row.from, row.to, row.level, hi - lo);
    EXPECT_LE(hi - lo, 0.01);
  }
}

TEST_F(FilterDesign, OnlyZeroAndOneAreTaken) {
  EXPECT_EQ(ORFA_GetConfig(CONFIG_MIX_FILTER_DESIGN), 0u);
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_FILTER_DESIGN, 1));
  for (uint32_t bad : {2u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(ORFA_SetConfig(CONFIG_MIX_FILTER_DESIGN, bad)) << bad;
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM) << bad;
    EXPECT_EQ(ORFA_GetConfig(CONFIG_MIX_FILTER_DESIGN), 1u) << bad;
  }
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_FILTER_DESIGN, 0));
  EXPECT_EQ(ORFA_GetConfig(CONFIG_MIX_FILTER_DESIGN), 0u);
}

}  // namespace
