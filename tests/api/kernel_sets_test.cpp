// Whole mixes with every kernel set this processor runs, pinned through
// CONFIG_MIX_KERNELS, against the SSE set's: equal-rate mixes the same bits, the ramp
// in from silence included,
// resampled ones within float rounding (2 x (2T + 8) x 2^-24 at 64 taps). A set that picked the wrong kernels or read a
// table in another arrangement would be far off.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/testkit.h"
#include "pendrel.h"

namespace {

class KernelSets : public testkit::HostTest {
 protected:
  void TearDown() override {
    ORFA_SetConfig(CONFIG_MIX_KERNELS, 0);
    testkit::HostTest::TearDown();
  }
};

struct MixCase {
  const char *name;
  uint32_t source_rate, source_chans, mixer_chans, flags;
  float pan;
  bool matrix;  // a positioned voice: a mono source through a matrix
};

// 2400 frames of noise, ramped in over the first block and then at a steady volume,
// pulled in blocks of 480.
std::vector<float> Mix(const MixCase &c, uint32_t option) {
  EXPECT_TRUE(ORFA_SetConfig(CONFIG_MIX_KERNELS, option));
  const uint32_t frames = 5 * 480;
  const uint32_t source = testkit::MemoryStreamFloat(
      testkit::Noise(c.source_rate / 10 + frames, c.source_chans, 11), c.source_rate,
      c.source_chans);
  const uint32_t mixer = ORFA_Mixer_StreamCreate(48000, c.mixer_chans,
                                                 ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_QUALITY, 4.0f);
  ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_PAN, c.pan);
  EXPECT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, c.flags));
  if (c.matrix) {
    std::vector<float> placed(c.mixer_chans);
    for (uint32_t r = 0; r < c.mixer_chans; r++) placed[r] = r == 3 ? 0.0f : 0.2f + 0.1f * r;
    EXPECT_TRUE(ORFA_Mixer_ChannelSetMatrix(source, placed.data()));
  }
  std::vector<float> out;
  for (uint32_t done = 0; done < frames; done += 480) {
    std::vector<float> block = testkit::PullFloats(mixer, 480, c.mixer_chans);
    out.insert(out.end(), block.begin(), block.end());
  }
  ORFA_StreamFree(mixer);
  return out;
}

TEST_F(KernelSets, EverySetMixesAsTheSseSetDoes) {
  const MixCase cases[] = {
      {"stereo, equal rates", 48000, 2, 2, 0, 0.3f, false},
      {"mono, equal rates", 48000, 1, 2, 0, -0.4f, false},
      {"5.1 downmixed to stereo, equal rates", 48000, 6, 2, ORFA_MIXER_SOURCE_DOWNMIX, 0, false},
      {"positioned voice in 5.1, equal rates", 48000, 1, 6, ORFA_MIXER_SOURCE_MATRIX, 0, true},
      {"5.1 in 5.1, equal rates", 48000, 6, 6, 0, 0, false},
      {"stereo from 44100", 44100, 2, 2, 0, 0.3f, false},
      {"mono from 44100", 44100, 1, 2, 0, -0.4f, false},
      {"5.1 downmixed to stereo from 44100", 44100, 6, 2, ORFA_MIXER_SOURCE_DOWNMIX, 0, false},
      {"positioned voice in 5.1 from 32000", 32000, 1, 6, ORFA_MIXER_SOURCE_MATRIX, 0, true},
      {"5.1 in 5.1 from 96000", 96000, 6, 6, 0, 0, false},
  };
  const uint32_t widest = ORFA_GetConfig(CONFIG_MIX_KERNELS);  // 0 until set
  EXPECT_EQ(widest, 0u);
  for (const MixCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> sse = Mix(c, 1);
    ASSERT_EQ(sse.size(), size_t(5 * 480) * c.mixer_chans);
    double energy = 0;
    for (float x : sse) energy += double(x) * x;
    ASSERT_GT(energy, 1.0);  // the source is heard
    // Where the scalar kernels round in wider registers (x87), only the bound holds.
    const bool equal = c.source_rate == 48000 && FLT_EVAL_METHOD == 0;
    // 0: the widest set, 2: scalar, 3: AVX2 and FMA at most.
    for (uint32_t option : {0u, 2u, 3u}) {
      const std::vector<float> got = Mix(c, option);
      ASSERT_EQ(got.size(), sse.size());
      size_t bad = 0;
      for (size_t i = 0; i < got.size() && bad < 3; i++) {
        const bool same = equal ? std::memcmp(&got[i], &sse[i], sizeof(float)) == 0
                                : std::fabs(got[i] - sse[i]) <= 2e-5f;
        if (!same) {
          ADD_FAILURE() << "option " << option << ", float " << i << ": " << got[i]
                        << " against the SSE set's " << sse[i];
          bad++;
        }
      }
    }
  }
}

// Resampled sources in the precise mode, whose steps come back to the same places and so
// keep blended rows: the wide sets mix stereo frames in pairs there, the second frame of a
// pair against the first one's samples with its row shifted, and frames a period apart
// (stereo pairs, and mono frames from 128 taps) read their rows once for both. Each frame's
// sum is the SSE set's within rounding, and the same bits whatever the pulls cut (pulls of
// one frame mix every frame alone). Steps up to just under four source frames (the largest
// that pairs at eight lanes), and over.
TEST_F(KernelSets, RowSharingFramesMixAsTheSseSetAtEveryPullSize) {
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, 1));
  // source and mixer rates: frames whose rows come back every 160, 2, 1, 24 and 147 frames,
  // and a step too long to pair
  const std::pair<uint32_t, uint32_t> rates[] = {
      {44100, 48000},  {24000, 48000},  {96000, 48000},
      {190000, 48000}, {200000, 48000}, {48000, 44100}};
  const uint32_t frames = 4800;
  auto mix = [&](uint32_t channels, uint32_t rate, uint32_t out_rate, uint32_t level,
                 uint32_t option, const uint32_t *pulls) {
    EXPECT_TRUE(ORFA_SetConfig(CONFIG_MIX_KERNELS, option));
    const uint32_t source = testkit::MemoryStreamFloat(
        testkit::Noise(uint32_t(uint64_t(rate) * frames / out_rate) + 600, channels, 5), rate,
        channels);
    const uint32_t mixer =
        ORFA_Mixer_StreamCreate(out_rate, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
    ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_QUALITY, float(level));
    EXPECT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, 0));  // ramps in
    std::vector<float> out;
    for (uint32_t i = 0; out.size() < 2 * frames; i++) {
      std::vector<float> block = testkit::PullFloats(mixer, pulls[i % 3], 2);
      if (block.empty()) break;
      out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(2 * frames);
    ORFA_StreamFree(mixer);
    return out;
  };
  // Pulls of 2500 hold runs of more than one 1024-frame block.
  const uint32_t even[] = {480, 2500, 480}, odd[] = {7, 333, 1};
  // Stereo sources pair their frames; mono ones from 128 taps share rows a period apart too.
  for (uint32_t channels : {2u, 1u})
  for (auto [rate, out_rate] : rates)
    for (uint32_t level : {4u, 5u, 6u}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, " << rate << " -> " << out_rate
                                      << " Hz, level " << level);
      const std::vector<float> sse = mix(channels, rate, out_rate, level, 1, even);
      const float bound = 2.0f * (2 * (4 << level) + 8) * 0x1p-24f;
      for (uint32_t option : {0u, 3u}) {
        const std::vector<float> got = mix(channels, rate, out_rate, level, option, even);
        const std::vector<float> cut = mix(channels, rate, out_rate, level, option, odd);
        for (size_t i = 0; i < got.size(); i++) {
          ASSERT_NEAR(got[i], sse[i], bound) << "option " << option << ", float " << i;
          ASSERT_EQ(std::memcmp(&got[i], &cut[i], sizeof(float)), 0)
              << "option " << option << ", float " << i << ": " << got[i]
              << " pulled in 480s and 2500s, "
              << cut[i] << " in 7, 333 and 1";
        }
      }
    }
  ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, 0);
}

}  // namespace
