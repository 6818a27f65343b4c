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

}  // namespace
