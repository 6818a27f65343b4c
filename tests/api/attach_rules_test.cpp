// What an attachment, a split creation, a mixer creation and a sync may not do: close a
// loop of streams, give one channel two readers, hold a rate the mixer cannot, or leave
// a callback that would be called through a null pointer.
#include <gtest/gtest.h>

#include <vector>

#include "common/testkit.h"
#include "pendrel.h"

namespace {

using testkit::HostTest;

constexpr uint32_t kDecodeFloat = ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT;

uint32_t Mixer() { return ORFA_Mixer_StreamCreate(44100, 2, kDecodeFloat); }
uint32_t Tone() {
  return testkit::MemoryStreamFloat(testkit::Sine(4096, 2, 441.0, 44100.0), 44100, 2);
}

// Every attachment that would let a stream read itself is refused with error 5 and
// changes nothing; the streams still pull.
TEST_F(HostTest, AttachmentsThatCloseALoopAreRefused) {
  struct Case {
    const char *name;
    int chain;        // mixers m[0] <- m[1] <- ... <- m[chain-1] attached first
    bool via_split;   // the closing channel is a split stream of m[0]
  };
  const Case cases[] = {
      {"a mixer to itself", 1, false},
      {"a mixer to its own source", 2, false},
      {"three mixers in a ring", 3, false},
      {"a split of a mixer to that mixer", 1, true},
      {"a split of the head to the end of a chain", 3, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> m;
    for (int i = 0; i < c.chain; i++) m.push_back(Mixer());
    const uint32_t tone = Tone();
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(m.back(), tone, 0));
    for (int i = 1; i < c.chain; i++) ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(m[i - 1], m[i], 0));
    const uint32_t closing = c.via_split ? ORFA_Split_StreamCreate(m[0], ORFA_STREAM_DECODE, nullptr)
                                         : m[0];
    ASSERT_NE(closing, 0u);
    EXPECT_FALSE(ORFA_Mixer_StreamAddChannel(m.back(), closing, 0));
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
    EXPECT_EQ(ORFA_Mixer_ChannelGetMixer(closing), 0u) << "the refused channel is no source";
    // The chain still plays: the tone comes out of the head.
    std::vector<float> out = testkit::PullFloats(m[0], 512, 2);
    ASSERT_EQ(out.size(), 1024u);
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.4f);
    if (c.via_split) ORFA_StreamFree(closing);
    for (uint32_t h : m) ORFA_StreamFree(h);
    ORFA_StreamFree(tone);
  }
  // A split of one mixer into another is no loop.
  const uint32_t a = Mixer(), b = Mixer(), tone = Tone();
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(b, tone, 0));
  const uint32_t split_of_b = ORFA_Split_StreamCreate(b, ORFA_STREAM_DECODE, nullptr);
  EXPECT_TRUE(ORFA_Mixer_StreamAddChannel(a, split_of_b, 0));
}

// A channel has one reader: a mixer source cannot also feed split streams, nor a split
// source a mixer (error 14 both ways); a split stream of it is what goes to the mixer.
TEST_F(HostTest, ChannelReadByAMixerOrBySplitsNotBoth) {
  const uint32_t mixer = Mixer();
  const uint32_t mixed = Tone();
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, mixed, 0));
  EXPECT_EQ(ORFA_Split_StreamCreate(mixed, ORFA_STREAM_DECODE, nullptr), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ALREADY);
  EXPECT_EQ(ORFA_Split_StreamGetSplits(mixed, nullptr, 0), -1) << "no split source was left";

  const uint32_t split_channel = Tone();
  const uint32_t split = ORFA_Split_StreamCreate(split_channel, ORFA_STREAM_DECODE, nullptr);
  ASSERT_NE(split, 0u);
  EXPECT_FALSE(ORFA_Mixer_StreamAddChannel(mixer, split_channel, 0));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ALREADY);
  EXPECT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, split, 0));

  // Both readers now see every frame of their channels: once the sources have ramped
  // in, the mixer's output is the sum of both tones, whole.
  std::vector<float> out = testkit::PullFloats(mixer, 2048, 2);
  const std::vector<float> tone = testkit::Sine(2048, 2, 441.0, 44100.0);
  ASSERT_EQ(out.size(), tone.size());
  const size_t skip = 2 * 1024;
  std::vector<float> twice(tone.begin() + skip, tone.end());
  for (float &v : twice) v *= 2;
  EXPECT_FLOATS_NEAR(out.data() + skip, twice.data(), twice.size(), 1e-6f);
}

TEST_F(HostTest, MixerRatesBeyondASignedWordAreRefused) {
  for (uint32_t rate : {0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(ORFA_Mixer_StreamCreate(rate, 2, kDecodeFloat), 0u) << rate;
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM) << rate;
  }
}

// A null callback is refused for every kind of sync, on playing and decoding mixers,
// and the mixer goes on mixing.
TEST_F(HostTest, SyncsWithoutACallbackAreRefused) {
  for (uint32_t mixer_flags : {uint32_t(ORFA_SAMPLE_FLOAT), kDecodeFloat}) {
    const uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, mixer_flags);
    const uint32_t tone = Tone();
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, tone, 0));
    for (uint32_t type : {uint32_t(ORFA_SYNC_END), uint32_t(ORFA_SYNC_END | ORFA_SYNC_MIXTIME),
                          uint32_t(ORFA_SYNC_POS | ORFA_MIXER_SYNC_OFFSET),
                          uint32_t(ORFA_MIXER_SYNC_STALL), uint32_t(ORFA_MIXER_SYNC_ENV_END)}) {
      EXPECT_EQ(ORFA_Mixer_ChannelSetSync(tone, type, 0, nullptr, nullptr), 0u) << type;
      EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM) << type;
    }
    if (mixer_flags & ORFA_STREAM_DECODE) {
      EXPECT_EQ(testkit::PullFloats(mixer, 8192, 2).size(), 8192u);
    } else {
      ASSERT_TRUE(ORFA_ChannelPlay(mixer, FALSE));
      ASSERT_TRUE(ORFA_Advance(200));
    }
    ORFA_StreamFree(mixer);
  }
}

}  // namespace
