// The precise-rate option: the source frames a resampled source has consumed follow the
// exact rate ratio over long runs at any block size, with or without a frequency
// envelope and across a repositioning; the time base inside large blocks is clean enough for the filter's quality
// to show; a change of the option takes effect at the next block, also while a mixer is
// pulled on another thread; values other than 0 and 1 are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "common/testkit.h"
#include "pendrel.h"

namespace {

class PreciseRate : public testkit::HostTest {
 protected:
  void TearDown() override {
    ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, 0);
    testkit::HostTest::TearDown();
  }
  // A float mixer at 48000 Hz with one float source of `frames` frames at 44100 Hz
  // playing a 1 kHz sine, at a filter level (4: 64 taps).
  void Attach(uint32_t chans, uint32_t frames, uint32_t level = 4) {
    chans_ = chans;
    mixer_ = ORFA_Mixer_StreamCreate(48000, chans, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
    ASSERT_NE(mixer_, 0u);
    source_ = testkit::MemoryStreamFloat(testkit::Sine(frames, chans, 1000.0, 44100.0), 44100,
                                         chans);
    ASSERT_NE(source_, 0u);
    ORFA_ChannelSetAttribute(source_, ORFA_ATTRIB_QUALITY, float(level));
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer_, source_, ORFA_MIXER_SOURCE_NORAMP));
  }
  std::vector<float> Pull(uint32_t frames) {
    std::vector<float> out = testkit::PullFloats(mixer_, frames, chans_);
    EXPECT_EQ(out.size(), size_t(frames) * chans_);
    return out;
  }
  // Source frames consumed so far.
  uint64_t Consumed() {
    return ORFA_Mixer_ChannelGetPosition(source_, ORFA_POS_BYTE) / (4 * chans_);
  }
  uint32_t mixer_ = 0, source_ = 0, chans_ = 1;
};

TEST_F(PreciseRate, ConsumedFramesFollowTheExactRatio) {
  struct Row {
    uint32_t block, blocks;
    float factor;  // a frequency envelope's constant value; 0 for none
    bool seek;     // ORFA_Mixer_ChannelSetPosition to source frame 1000 halfway
  } rows[] = {
      {1, 240000, 0, false},      {480, 2000, 0, false},      {65536, 30, 0, false},
      {1, 240000, 1.013f, false}, {480, 2000, 1.013f, true}, {65536, 30, 0.7071f, true},
  };
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, 1));
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << row.block << "-frame blocks, envelope " << row.factor
                                      << (row.seek ? ", repositioned" : ""));
    Attach(1, 44100 * 60);
    long double ratio = 44100.0L / 48000.0L;
    if (row.factor != 0) {
      const EnvelopeNode nodes[] = {{0, row.factor}, {0xFFFFFFFFFFull, row.factor}};
      ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelope(source_, ORFA_MIXER_ENV_FREQ, nodes, 2));
      ratio *= (long double)row.factor;
    }
    uint64_t produced = 0, base = 0;
    for (uint32_t b = 0; b < row.blocks; b++) {
      if (row.seek && b == row.blocks / 2) {
        ASSERT_TRUE(ORFA_Mixer_ChannelSetPosition(source_, 1000 * 4, ORFA_POS_BYTE));
        base = 1000;
        produced = 0;
      }
      testkit::PullFloats(mixer_, row.block, 1);
      produced += row.block;
      // Checked along the way, not only at the end, where errors could cancel.
      if (b % (row.blocks / 10) == 0 || b + 1 == row.blocks) {
        const int64_t want = int64_t(base + std::floor((long double)produced * ratio));
        ASSERT_LE(std::llabs(int64_t(Consumed()) - want), 1) << "after " << produced << " frames";
      }
    }
    ORFA_StreamFree(mixer_);
  }
}

// A frequency glide, then the rate it glided to (or a jump to it): the source frames
// consumed follow the envelope's exact integral during the glide and after it, at any
// pull size, in both modes.
TEST_F(PreciseRate, ConsumedFramesFollowAGlideAndItsEnd) {
  struct Row {
    const char *name;
    float to;          // the glide runs from 1.0 to this factor
    double seconds;    // over this long, then stays there
    double total;      // seconds pulled
    bool jump;         // instead: 1.0 for that long, then a jump to the factor
  } rows[] = {
      {"1.0 -> 1.5 over 5 s", 1.5f, 5.0, 10.0, false},
      {"1.0 -> 2.0 over 100 ms", 2.0f, 0.1, 3.0, false},
      {"1.0 -> 0.5 over 100 ms", 0.5f, 0.1, 3.0, false},
      {"one semitone up over 100 ms", 1.0594631f, 0.1, 3.0, false},
      // The step's rounding, renewed with every piece, must not build up along the glide.
      {"1.0 -> 1.5 over 60 s", 1.5f, 60.0, 61.0, false},
      {"1.0, at 100 ms a jump to 1.5", 1.5f, 0.1, 3.0, true},
  };
  for (const Row &row : rows) {
    for (uint32_t precise : {0u, 1u}) {
      for (uint32_t block : {64u, 480u, 4096u}) {
        SCOPED_TRACE(::testing::Message() << row.name << ", precise " << precise << ", pulls of "
                                          << block);
        ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, precise));
        Attach(1, uint32_t(44100 * row.total * std::max(1.0f, row.to)) + 4410);
        const uint64_t T = uint64_t(row.seconds * 48000);
        const EnvelopeNode glide[] = {{0, 1.0f}, {T * 4, row.to}};
        const EnvelopeNode jump[] = {{0, 1.0f}, {T * 4, 1.0f}, {T * 4, row.to}};
        ASSERT_TRUE(row.jump ? ORFA_Mixer_ChannelSetEnvelope(source_, ORFA_MIXER_ENV_FREQ, jump, 3)
                             : ORFA_Mixer_ChannelSetEnvelope(source_, ORFA_MIXER_ENV_FREQ, glide, 2));
        const long double ratio = 44100.0L / 48000.0L, g1 = row.to;
        auto exact = [&](uint64_t n) {
          const long double t = (long double)n;
          if (n <= T) return ratio * (row.jump ? t : t + (g1 - 1.0L) * t * t / (2.0L * T));
          return ratio * ((row.jump ? T : (1.0L + g1) * T / 2.0L) + g1 * (t - T));
        };
        const uint64_t total = uint64_t(row.total * 48000);
        int64_t worst = 0;
        uint64_t worst_at = 0;
        for (uint64_t produced = 0; produced < total;) {
          testkit::PullFloats(mixer_, block, 1);
          produced += block;
          const int64_t off = int64_t(Consumed()) - int64_t(std::floor(exact(produced)));
          if (std::llabs(off) > std::llabs(worst)) {
            worst = off;
            worst_at = produced;
          }
        }
        EXPECT_LE(std::llabs(worst), 1) << "worst " << worst << " frames after " << worst_at;
        ORFA_StreamFree(mixer_);
      }
    }
  }
}

// Off, the step is corrected once per chunk and the time base inside an 8192-frame block
// saws by up to 1/16 frame: about 55 dB for a 1 kHz tone. On, the 256-tap filter shows
// (about 136 dB; a blend weight of only the classic ten bits would leave a jitter of
// 2^-17 frames and about 129 dB).
TEST_F(PreciseRate, LargeBlocksKeepTheFilterQualityAndTheChangeTakesEffectAtTheNextBlock) {
  Attach(2, 44100 * 4, 6);
  const uint32_t block = 8192;
  auto sinad = [&](const std::vector<float> &out) {
    return testkit::SinadDb(out, 2, 1, 1000.0, 48000.0, 0);
  };
  Pull(block);  // past the start
  const double off = sinad(Pull(block));
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, 1));
  EXPECT_EQ(ORFA_GetConfig(CONFIG_MIX_PRECISE_RATE), 1u);
  const double on = sinad(Pull(block));
  const double on_later = sinad(Pull(block));
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, 0));
  Pull(block);  // the step's error term settles over the first chunk
  const double off_again = sinad(Pull(block));
  EXPECT_LT(off, 70.0);
  EXPECT_GT(on, 133.0);
  EXPECT_GT(on_later, 133.0);
  EXPECT_LT(off_again, 70.0);
}

// A resampled source of L frames gives ceil(L x mixer rate / source rate) frames in
// either mode, at any pull size: where that is a whole number too (44 100 frames of
// 44.1 kHz into 48 kHz are 48 000) as elsewhere.
TEST_F(PreciseRate, SourceLengthIsTheExactRatioInBothModes) {
  struct Row {
    uint32_t from, to, frames;
  } rows[] = {
      {44100, 48000, 44100}, {44100, 48000, 441000}, {44100, 96000, 44100}, {48000, 44100, 48000},
      {44100, 48000, 3001},  {32000, 44100, 12345},  {96000, 44100, 96001}, {8000, 48000, 777},
      {11025, 48000, 5},     {44100, 88200, 1000},   {44100, 22050, 1001},  {22050, 96000, 22050},
  };
  for (uint32_t precise : {0u, 1u}) {
    ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, precise));
    for (const Row &row : rows) {
      for (uint32_t block : {4096u, 333u}) {
        SCOPED_TRACE(::testing::Message() << row.frames << " frames of " << row.from << " Hz into "
                                          << row.to << " Hz, precise " << precise << ", "
                                          << block << "-frame pulls");
        const uint32_t mixer =
            ORFA_Mixer_StreamCreate(row.to, 1, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
        const uint32_t source = testkit::MemoryStreamFloat(
            std::vector<float>(row.frames, 0.25f), row.from, 1);
        ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP));
        uint64_t produced = 0;
        for (;;) {
          const size_t got = testkit::PullFloats(mixer, block, 1).size();
          produced += got;
          if (got < block) break;
        }
        const uint64_t want = (uint64_t(row.frames) * row.to + row.from - 1) / row.from;
        EXPECT_EQ(produced, want);
        ORFA_StreamFree(mixer);
        ORFA_StreamFree(source);
      }
    }
  }
}

// A source that ends after twenty minutes: the precise step's truncation, below 2^-49
// frames per output frame, has then added up to more than a thousandth of the grid of
// 1/48 000 frames that the exact positions lie on; the count still comes out exact. (The
// default mode corrects its step every chunk, so its error never grows.)
TEST_F(PreciseRate, LongSourceLengthIsTheExactRatio) {
  struct Generator {
    uint64_t left;  // frames still to deliver
    static uint32_t Proc(uint32_t, void *buffer, uint32_t length, void *user) {
      Generator *g = static_cast<Generator *>(user);
      uint64_t frames = std::min<uint64_t>(length / 4, g->left);
      std::fill_n(static_cast<float *>(buffer), frames, 0.25f);
      g->left -= frames;
      return uint32_t(frames * 4) | (g->left == 0 ? ORFA_STREAMPROC_END : 0);
    }
  };
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, 1));
  Generator generator{44100ull * 1200};
  const uint32_t source = ORFA_StreamCreate(44100, 1, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT,
                                            Generator::Proc, &generator);
  const uint32_t mixer = ORFA_Mixer_StreamCreate(48000, 1, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  ASSERT_TRUE(ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_QUALITY, 0));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP));
  std::vector<float> block(65536);
  uint64_t produced = 0;
  for (;;) {
    const uint32_t got = ORFA_ChannelGetData(mixer, block.data(), uint32_t(block.size() * 4));
    if (got == ORFA_FAIL32) break;
    produced += got / 4;
    if (got / 4 < block.size()) break;
  }
  EXPECT_EQ(produced, 48000ull * 1200);
  ORFA_StreamFree(mixer);
  ORFA_StreamFree(source);
}

TEST_F(PreciseRate, OnlyZeroAndOneAreAccepted) {
  EXPECT_EQ(ORFA_GetConfig(CONFIG_MIX_PRECISE_RATE), 0u);
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, 1));
  for (uint32_t bad : {2u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, bad));
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM);
    EXPECT_EQ(ORFA_GetConfig(CONFIG_MIX_PRECISE_RATE), 1u);
  }
}

// A mixer pulled on one thread in blocks of changing size while another flips the option:
// every block whole and finite, the consumed frames still on the ratio at the end.
TEST_F(PreciseRate, ToggledWhileAMixerIsPulled) {
  Attach(2, 44100 * 30);
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    for (uint32_t v = 1; !done.load(); v ^= 1) {
      ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, v);
      std::this_thread::yield();
    }
  });
  const uint32_t sizes[] = {1, 7, 480, 4096, 333, 65536};
  uint64_t produced = 0;
  for (uint32_t k = 0; k < 120; k++) {
    const uint32_t n = sizes[k % 6];
    std::vector<float> out = Pull(n);
    produced += n;
    for (float x : out) ASSERT_TRUE(std::fabs(x) <= 0.6f) << "at " << produced;
  }
  done = true;
  toggler.join();
  const int64_t want = int64_t(std::floor((long double)produced * 44100.0L / 48000.0L));
  EXPECT_LE(std::llabs(int64_t(Consumed()) - want), 2);
}

}  // namespace
