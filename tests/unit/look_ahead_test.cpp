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
        EXPECT_EQ(got, expect);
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

// One block in which a source takes part but delivers nothing (paused, or stalled: its
// channel active with no data) loses none of its held frames: the blocks that carry it,
// end to end, equal an uninterrupted pull, and its position stands still meanwhile.
TEST_F(LookAhead, PauseOrStallKeepsTheWindow) {
  struct Row {
    const char *name;
    bool stall;
    uint32_t rate;
  } rows[] = {{"pause", false, 44100}, {"pause, resampled", false, 22050},
              {"stall", true, 44100},  {"stall, resampled", true, 22050}};
  const uint32_t block = 256;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<float> tone = testkit::Sine(6000, 2, 700, row.rate, 0.5);
    std::vector<float> runs[2];  // uninterrupted, interrupted once
    for (int interrupted = 0; interrupted < 2; interrupted++) {
      // Whole blocks: the block is produced though the source delivers nothing.
      uint32_t mixer = ORFA_Mixer_StreamCreate(
          44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | ORFA_MIXER_WHOLE_BLOCKS);
      testkit::DripStream drip;
      drip.samples = tone;
      ASSERT_NE(drip.Create(row.rate, 2), 0u);
      drip.ReleaseFrames(tone.size());
      ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, drip.handle, ORFA_MIXER_SOURCE_NORAMP));
      for (int b = 0; b < 12; b++) {
        const bool gap = interrupted && b == 4;
        uint64_t before = ORFA_Mixer_ChannelGetPosition(drip.handle, ORFA_POS_BYTE);
        if (gap && row.stall) drip.available = drip.delivered;
        if (gap && !row.stall)
          ORFA_Mixer_ChannelFlags(drip.handle, ORFA_MIXER_SOURCE_PAUSE, ORFA_MIXER_SOURCE_PAUSE);
        std::vector<float> out = testkit::PullFloats(mixer, block, 2);
        ASSERT_EQ(out.size(), block * 2u);
        if (!gap) {
          runs[interrupted].insert(runs[interrupted].end(), out.begin(), out.end());
          continue;
        }
        EXPECT_EQ(ORFA_Mixer_ChannelGetPosition(drip.handle, ORFA_POS_BYTE), before);
        EXPECT_EQ(FindSource(drip.handle)->held, 5u);  // the 8-tap filter's look-ahead
        drip.ReleaseFrames(tone.size());
        ORFA_Mixer_ChannelFlags(drip.handle, 0, ORFA_MIXER_SOURCE_PAUSE);
      }
      ORFA_StreamFree(mixer);
      ORFA_StreamFree(drip.handle);
    }
    runs[0].resize(runs[1].size());
    EXPECT_FLOATS_NEAR(runs[1].data(), runs[0].data(), runs[1].size(), 0.0f);
  }
}

// Every sample of a mono source is its frame number.
std::vector<float> FrameNumbers(uint32_t frames) {
  std::vector<float> out(frames);
  for (uint32_t i = 0; i < frames; i++) out[i] = float(i);
  return out;
}

// A change of filter length while a source plays keeps the current frame and every
// held frame where they are: the output stays on the line the source draws (exactly at
// equal rates, within the filter's error on a ramp when resampled), and the source's
// position does not move at the change.
TEST_F(LookAhead, FilterLengthChangeKeepsEveryFrame) {
  struct Row {
    const char *name;
    uint32_t from, to;
    std::vector<uint32_t> levels;  // the first at attach, then one after each 4th pull
    uint32_t block;
  } rows[] = {
      {"3 to 1, equal rates", 44100, 44100, {3, 1}, 300},
      {"6 to 0 to 6, equal rates", 44100, 44100, {6, 0, 6}, 300},
      {"every level, equal rates, short pulls", 44100, 44100, {6, 5, 1, 2, 0, 4, 3, 6}, 37},
      {"0 to 6, 32 to 44.1 kHz", 32000, 44100, {0, 6}, 441},
      {"6 to 0 to 6, 32 to 44.1 kHz", 32000, 44100, {6, 0, 6}, 441},
      {"every level, 48 to 44.1 kHz", 48000, 44100, {4, 1, 6, 0, 3, 5, 2}, 128},
  };
  const uint32_t kPullsPerLevel = 4;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t mixer = ORFA_Mixer_StreamCreate(row.to, 1, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
    const uint32_t source = testkit::MemoryStreamFloat(FrameNumbers(row.from * 2), row.from, 1);
    ASSERT_TRUE(ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_QUALITY, float(row.levels[0])));
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP));
    std::vector<float> out;
    for (size_t level = 1; level <= row.levels.size(); level++) {
      for (uint32_t k = 0; k < kPullsPerLevel; k++) {
        std::vector<float> b = testkit::PullFloats(mixer, row.block, 1);
        ASSERT_EQ(b.size(), row.block);
        out.insert(out.end(), b.begin(), b.end());
      }
      if (level == row.levels.size()) break;
      const uint64_t before = ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE);
      ASSERT_TRUE(ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_QUALITY, float(row.levels[level])));
      EXPECT_EQ(FindSource(source)->taps, 4u << row.levels[level]);
      EXPECT_EQ(ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE), before) << "level " << level;
    }
    // Output frame i lies at source frame i x from / to; the first 128 source frames
    // are mixed against the silence before the source's start.
    const double ratio = double(row.from) / row.to;
    const float tolerance = row.from == row.to ? 0.0f : 0.05f;
    double worst = 0;
    size_t worst_at = 0;
    for (size_t i = size_t(128 / ratio) + 1; i < out.size(); i++) {
      const double error = std::fabs(out[i] - i * ratio);
      if (error > worst) worst = error, worst_at = i;
    }
    EXPECT_LE(worst, tolerance) << "at output frame " << worst_at << " of " << out.size();
    // Consumed frames follow the rate ratio.
    const double consumed = double(ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE) / 4);
    EXPECT_NEAR(consumed, std::floor(out.size() * ratio), 1.0);
    ORFA_StreamFree(mixer);
    ORFA_StreamFree(source);
  }
}

// A channel detached from a mixer gets back the frames the mixer read ahead and did not
// mix: moved from mixer to mixer, removed, ended by its length or left by a mixer freed
// under it, it plays on from the first frame not mixed, its position there after every
// detach.
TEST_F(LookAhead, DetachGivesTheHeldFramesBack) {
  struct Row {
    const char *name;
    uint32_t from, to, level;
    uint32_t loop;  // frames of a looping source; 0: no loop
  } rows[] = {
      {"equal rates, 8 taps", 44100, 44100, 1, 0},
      {"equal rates, 256 taps", 44100, 44100, 6, 0},
      {"equal rates, looping over 700 frames", 44100, 44100, 3, 700},
      {"32 to 44.1 kHz, 64 taps", 32000, 44100, 4, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t frames = row.loop ? row.loop : row.from * 2;
    const uint32_t source = testkit::MemoryStreamFloat(
        FrameNumbers(frames), row.from, 1,
        ORFA_STREAM_DECODE | (row.loop ? ORFA_SAMPLE_LOOP : 0));
    ASSERT_TRUE(ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_QUALITY, float(row.level)));
    std::vector<float> out;
    for (uint32_t move = 0; move < 78; move++) {
      const uint32_t mixer =
          ORFA_Mixer_StreamCreate(row.to, 1, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
      const uint32_t block = 50 + move * 7 % 300;
      // One move in three the source ends by its length, one in three the mixer goes
      // with the source still attached, the others remove it.
      const uint32_t how = move % 3;
      ASSERT_TRUE(ORFA_Mixer_StreamAddChannelEx(mixer, source, ORFA_MIXER_SOURCE_NORAMP, 0,
                                                how == 0 ? block * 4 : 0));
      std::vector<float> b = testkit::PullFloats(mixer, block, 1);
      out.insert(out.end(), b.begin(), b.end());
      const uint64_t mixed = ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE);
      if (how == 0) {
        testkit::PullFloats(mixer, 64, 1);  // the cycle lets the ended source go
        EXPECT_EQ(ORFA_Mixer_ChannelGetMixer(source), 0u);
      }
      if (how == 1) {
        ASSERT_TRUE(ORFA_Mixer_ChannelRemove(source));
      }
      ORFA_StreamFree(mixer);
      const uint64_t position = ORFA_ChannelGetPosition(source, ORFA_POS_BYTE);
      if (position != mixed) {
        ADD_FAILURE() << "after move " << move << " the channel is at byte " << position
                      << ", the mixer had mixed up to " << mixed;
        break;
      }
    }
    // Equal rates: the output is the source's frames, each once, in order.
    size_t bad = 0;
    while (row.from == row.to && bad < out.size() && out[bad] == float(bad % frames)) bad++;
    if (row.from == row.to && bad < out.size())
      ADD_FAILURE() << "output frame " << bad << " is " << out[bad] << " of " << out.size();
    ORFA_StreamFree(source);
  }
}

}  // namespace
