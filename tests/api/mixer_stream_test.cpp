// Mixer streams through ORFA: creation, info, flags, length, positions, freeing.
#include <gtest/gtest.h>

#include <cstring>

#include "common/testkit.h"
#include "pendrel.h"

namespace {

using testkit::HostTest;

// Checks what a mixer handle reports and accepts when it goes through the general channel calls.
// The mixers are all created for decoding, so their position moves only when a test pulls bytes or
// sets it. Expected failures are followed at once by a read of the error code, before another call
// can replace it.
class MixerStreamTest : public HostTest {};

TEST_F(MixerStreamTest, InfoReportsTypeAndTheChangeableFlags) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(48000, 6, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT |
                                                         ORFA_MIXER_WHOLE_BLOCKS |
                                                         ORFA_MIXER_POSITION_HISTORY);
  ASSERT_NE(mixer, 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), 0);
  ORFA_CHANNELINFO info;
  ASSERT_TRUE(ORFA_ChannelGetInfo(mixer, &info));
  EXPECT_EQ(info.rate, 48000u);
  EXPECT_EQ(info.chans, 6u);
  EXPECT_EQ(info.ctype, uint32_t(ORFA_CTYPE_MIXER));
  EXPECT_TRUE(info.flags & ORFA_MIXER_WHOLE_BLOCKS);
  // The history flag was passed at creation, yet it is not among the flags reported back.
  EXPECT_FALSE(info.flags & ORFA_MIXER_POSITION_HISTORY);
  EXPECT_TRUE(info.flags & ORFA_SAMPLE_FLOAT);
  EXPECT_TRUE(ORFA_StreamFree(mixer));
}

TEST_F(MixerStreamTest, FlagsThroughOrfa) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
  ASSERT_NE(mixer, 0u);
  // Both bits are set in the flags and in the mask, so the result shows which one the mixer lets a
  // caller change: the loop bit does not stick.
  uint32_t kept = ORFA_ChannelFlags(mixer, ORFA_MIXER_END_WHEN_IDLE | ORFA_SAMPLE_LOOP,
                                    ORFA_MIXER_END_WHEN_IDLE | ORFA_SAMPLE_LOOP);
  EXPECT_TRUE(kept & ORFA_MIXER_END_WHEN_IDLE);
  EXPECT_FALSE(kept & ORFA_SAMPLE_LOOP);
  ORFA_CHANNELINFO info;
  ORFA_ChannelGetInfo(mixer, &info);
  EXPECT_TRUE(info.flags & ORFA_MIXER_END_WHEN_IDLE);
  ORFA_StreamFree(mixer);
}

TEST_F(MixerStreamTest, HasNoLength) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
  EXPECT_EQ(ORFA_ChannelGetLength(mixer, ORFA_POS_BYTE), ORFA_FAIL64);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_NOTAVAIL);
  ORFA_StreamFree(mixer);
}

TEST_F(MixerStreamTest, RefusedByTheHost) {
  // Zero channels: the host refuses the stream and its error code stands.
  EXPECT_EQ(ORFA_Mixer_StreamCreate(44100, 0, ORFA_STREAM_DECODE), 0u);
  EXPECT_NE(ORFA_ErrorGetCode(), 0);
}

// One position change. On a refusal the error code must match and the position must stay as it
// was; on success the mixer must stand at the requested position, and the error field is not
// looked at.
struct PositionCase {
  const char *name;
  uint64_t position;
  uint32_t mode;
  bool ok;
  int error;
};

TEST_F(MixerStreamTest, PositionChanges) {
  // No source is attached, so whole blocks are what make the pull below return its full 4000
  // bytes, which is 1000 frames of 16-bit stereo.
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_MIXER_WHOLE_BLOCKS);
  ASSERT_NE(mixer, 0u);
  uint32_t r = 0;
  testkit::PullBytes(mixer, 4000, &r);
  EXPECT_EQ(r, 4000u);
  EXPECT_EQ(ORFA_ChannelGetPosition(mixer, ORFA_POS_BYTE), 4000u);
  const PositionCase cases[] = {
      {"byte position 1", 1, ORFA_POS_BYTE, false, ORFA_ERROR_POSITION},
      {"frame mode", 0, ORFA_POS_FRAME, false, ORFA_ERROR_NOTAVAIL},
      {"decode-to backwards", 3996, ORFA_POS_DECODETO, false, ORFA_ERROR_POSITION},
      {"decode-to here", 4000, ORFA_POS_DECODETO, true, 0},
      {"decode-to forward", 8000, ORFA_POS_DECODETO, true, 0},
      {"reset to 0", 0, ORFA_POS_BYTE, true, 0},
  };
  // The rows share one mixer and depend on their order. The refused ones leave it at 4000, which
  // makes 3996 one frame backwards and 4000 the current place; the forward skip then moves it to
  // 8000, and the last row returns it to 0.
  for (const PositionCase &c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t before = ORFA_ChannelGetPosition(mixer, ORFA_POS_BYTE);
    EXPECT_EQ(ORFA_ChannelSetPosition(mixer, c.position, c.mode), c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_EQ(ORFA_ErrorGetCode(), c.error);
      EXPECT_EQ(ORFA_ChannelGetPosition(mixer, ORFA_POS_BYTE), before);
    } else {
      EXPECT_EQ(ORFA_ChannelGetPosition(mixer, ORFA_POS_BYTE), c.position);
    }
  }
  // The counter goes on from 0 after the reset.
  testkit::PullBytes(mixer, 400);
  EXPECT_EQ(ORFA_ChannelGetPosition(mixer, ORFA_POS_BYTE), 400u);
  ORFA_StreamFree(mixer);
}

TEST_F(MixerStreamTest, DecodeToSkipsBeyond2Pow28Bytes) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT |
                                                         ORFA_MIXER_WHOLE_BLOCKS);
  ASSERT_NE(mixer, 0u);
  // 3 * 0x10000000 + 8, where the 8 left over is one stereo float frame, so an error of a single
  // frame would show.
  const uint64_t target = 0x30000008ull;  // three and a bit of the largest single skip
  EXPECT_TRUE(ORFA_ChannelSetPosition(mixer, target, ORFA_POS_DECODETO));
  EXPECT_EQ(ORFA_ChannelGetPosition(mixer, ORFA_POS_BYTE), target);
  // 80 bytes are ten frames; the counter must carry on from the skipped-to position without a gap.
  testkit::PullBytes(mixer, 80);
  EXPECT_EQ(ORFA_ChannelGetPosition(mixer, ORFA_POS_BYTE), target + 80);
  ORFA_StreamFree(mixer);
}

TEST_F(MixerStreamTest, DecodeToReturnsThePositionReached) {
  // Without whole blocks an idle mixer produces nothing, so a skip reaches nowhere.
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
  ASSERT_NE(mixer, 0u);
  // The call succeeds although the target is not reached, so only the position read back tells how
  // far the skip got.
  EXPECT_TRUE(ORFA_ChannelSetPosition(mixer, 0x40000000ull, ORFA_POS_DECODETO));
  EXPECT_EQ(ORFA_ChannelGetPosition(mixer, ORFA_POS_BYTE), 0u);
  ORFA_StreamFree(mixer);
}

TEST_F(MixerStreamTest, FreeDetachesSourcesAndFreesAutoFreeChannels) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
  std::vector<float> samples(2000, 0.25f);
  uint32_t kept = testkit::MemoryStreamFloat(samples, 44100, 2);
  uint32_t freed = testkit::MemoryStreamFloat(samples, 44100, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, kept, 0));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, freed, ORFA_MIXER_SOURCE_AUTOFREE));
  EXPECT_TRUE(ORFA_StreamFree(mixer));
  ORFA_CHANNELINFO info;
  // The info call succeeds only if the handle is still valid, so it tells the source that outlives
  // the mixer from the auto-free one, whose handle must be gone below.
  EXPECT_TRUE(ORFA_ChannelGetInfo(kept, &info));
  // The source is still alive but has no mixer any more, which is reported as 0 with a handle
  // error.
  EXPECT_EQ(ORFA_Mixer_ChannelGetMixer(kept), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  EXPECT_FALSE(ORFA_ChannelGetInfo(freed, &info));
  ORFA_StreamFree(kept);
}

}  // namespace
