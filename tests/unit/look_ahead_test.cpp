// A resampled source's look-ahead window across blocks: drained at the source's end
// whatever the block size, kept through pauses and stalls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/testkit.h"
#include "common/user_stream.h"
#include "frame/frame.h"
#include "mixer/mixer.h"
#include "pendrel.h"

namespace {

class LookAhead : public testkit::HostTest {};

struct Drained {
  std::vector<float> out;  // every frame the mixer returned, blocks end to end
  uint64_t position;       // the source's position afterwards, in bytes
  uint32_t held;
};

// Mixes a stereo source through the filter of `quality` into a decoding float mixer,
// `block` frames per pull, until well past its end.
Drained Drain(const std::vector<float> &signal, uint32_t from, uint32_t to, uint32_t quality,
              uint32_t block) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(to, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  uint32_t source = testkit::MemoryStreamFloat(signal, from, 2);
  EXPECT_TRUE(ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_QUALITY, float(quality)));
  EXPECT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP));
  const uint64_t frames = signal.size() / 2;
  const uint64_t pulls = (frames * to / from + 1024) / block + 8;
  Drained d;
  for (uint64_t i = 0; i < pulls; i++) {
    std::vector<float> b = testkit::PullFloats(mixer, block, 2);
    d.out.insert(d.out.end(), b.begin(), b.end());
  }
  d.position = ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE);
  d.held = FindSource(source)->held;
  ORFA_StreamFree(mixer);
  ORFA_StreamFree(source);
  return d;
}

// At its end a source mixes its held frames out against trailing zeros, also in chunks
// that consume no whole source frame: the frames it contributes, their count and its
// final position do not depend on how the mixer is pulled.
TEST_F(LookAhead, SourceEndIsTheSameForEveryBlockSize) {
  struct Ratio {
    uint32_t from, to;
    float tolerance;  // between block sizes; < 0: counts only (the step alternates)
  } ratios[] = {{44100, 48000, -1.0f}, {22050, 44100, 1e-6f}};
  const uint32_t frames = 3001;
  const std::vector<float> tone = testkit::Sine(frames, 2, 450, 44100, 0.5, 0.3);
  for (const Ratio &ratio : ratios) {
    // Outputs at source positions i * from / to below the last frame's end.
    const double expect = std::ceil(double(frames) * ratio.to / ratio.from);
    for (uint32_t quality = 0; quality <= 6; quality++) {
      const Drained whole = Drain(tone, ratio.from, ratio.to, quality, 4096);
      for (uint32_t block : {1u, 2u, 3u, 7u, 64u, 4096u}) {
        SCOPED_TRACE(::testing::Message() << ratio.from << " into " << ratio.to << ", "
                                          << (4u << quality) << " taps, blocks of " << block);
        const Drained d = Drain(tone, ratio.from, ratio.to, quality, block);
        const double got = double(d.out.size() / 2);
        EXPECT_NEAR(got, expect, 1.0);
        EXPECT_EQ(d.position, uint64_t(frames) * 8);
        EXPECT_EQ(d.held, 0u);
        // The last frame is heard: the final output still carries the tone.
        ASSERT_GE(d.out.size(), 8u);
        EXPECT_NE(d.out[d.out.size() - 2], 0.0f);
        if (ratio.tolerance >= 0) {
          ASSERT_EQ(d.out.size(), whole.out.size());
          EXPECT_FLOATS_NEAR(d.out.data(), whole.out.data(), d.out.size(), ratio.tolerance);
        }
      }
    }
  }
}

}  // namespace
