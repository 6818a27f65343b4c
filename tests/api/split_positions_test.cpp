// Positions, syncs and resets of split streams.
#include <gtest/gtest.h>

#include <vector>

#include "common/splitkit.h"
#include "common/testkit.h"
#include "pendrel.h"

namespace {

using splitkit::kFrameBytes;
using splitkit::kRingBytes;
using splitkit::SplitTest;

uint32_t Available(uint32_t handle) { return ORFA_Split_StreamGetAvailable(handle); }

TEST_F(SplitTest, ResetsDropUnreadData) {
  uint32_t source = CounterSource(3000);
  uint32_t a = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  uint32_t b = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  uint32_t c = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  ASSERT_NE(c, 0u);
  ExpectPull(a, 0, 2000);

  EXPECT_TRUE(ORFA_Split_StreamReset(b));
  EXPECT_EQ(ORFA_ErrorGetCode(), 0);
  EXPECT_EQ(Available(b), 0u);
  EXPECT_EQ(Available(c), 2000u);
  EXPECT_TRUE(ORFA_Split_StreamResetEx(c, 0));
  EXPECT_EQ(Available(c), 0u);

  ExpectPull(a, 2000, 1000);
  EXPECT_EQ(Available(b), 1000u);
  EXPECT_EQ(Available(c), 1000u);
  EXPECT_TRUE(ORFA_Split_StreamReset(source));
  EXPECT_EQ(ORFA_ErrorGetCode(), 0);
  EXPECT_EQ(Available(b), 0u);
  EXPECT_EQ(Available(c), 0u);
  EXPECT_EQ(Available(source), 3000u);  // the ring keeps its data
  ExpectPull(b, 3000, 400);
  ExpectPull(a, 3000, 400);

  uint32_t plain = CounterSource(100);
  const uint32_t refused[] = {0, plain};
  for (uint32_t handle : refused) {
    EXPECT_FALSE(ORFA_Split_StreamReset(handle)) << handle;
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
    EXPECT_FALSE(ORFA_Split_StreamResetEx(handle, 100)) << handle;
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  }
}

TEST_F(SplitTest, ResetExReplaysTheNewestData) {
  uint32_t source = CounterSource(3000);
  uint32_t a = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  int32_t right[] = {1, -1};
  uint32_t mono = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, right);
  ASSERT_NE(mono, 0u);
  ExpectPull(a, 0, 2048);
  // More than the ring holds gives what it holds, and the position follows.
  EXPECT_TRUE(ORFA_Split_StreamResetEx(a, 8192));
  EXPECT_EQ(ORFA_ErrorGetCode(), 0);
  EXPECT_EQ(Available(a), 2048u);
  EXPECT_EQ(ORFA_ChannelGetPosition(a, ORFA_POS_BYTE), 0u);
  ExpectPull(a, 0, 2048);
  EXPECT_EQ(ORFA_ChannelGetPosition(a, ORFA_POS_BYTE), 2048u);

  // Part of a frame is not taken back: frames stay whole.
  EXPECT_TRUE(ORFA_Split_StreamResetEx(a, 1002));
  EXPECT_EQ(Available(a), 1000u);
  ExpectPull(a, 1048, 1000);

  // After the ring has wrapped, at most all but one frame.
  ExpectPull(a, 2048, 3000);
  EXPECT_TRUE(ORFA_Split_StreamResetEx(a, 0xFFFFFFFFu));
  EXPECT_EQ(Available(a), kRingBytes - kFrameBytes);
  EXPECT_EQ(ORFA_ChannelGetPosition(a, ORFA_POS_BYTE), 5048u - (kRingBytes - kFrameBytes));
  ExpectPull(a, 5048 - (kRingBytes - kFrameBytes), kRingBytes - kFrameBytes);

  // A mapped split reset by an odd amount still picks its channel out of whole frames.
  EXPECT_TRUE(ORFA_Split_StreamResetEx(mono, 1002));
  std::vector<int16_t> got = testkit::Pull16(mono, 4, 1);
  ASSERT_EQ(got.size(), 4u);
  const uint32_t first = (5048 - 1000) / kFrameBytes;
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(got[i], int16_t((first + i) * 2 + 1)) << i;
}

TEST_F(SplitTest, SettingAPositionMovesTheSource) {
  uint32_t source = CounterSource(3000);
  uint32_t a = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  uint32_t b = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  ASSERT_NE(b, 0u);
  ExpectPull(a, 0, 2000);

  ASSERT_TRUE(ORFA_ChannelSetPosition(a, 800, ORFA_POS_BYTE));
  EXPECT_EQ(ORFA_ChannelGetPosition(source, ORFA_POS_BYTE), 800u);
  EXPECT_EQ(ORFA_ChannelGetPosition(a, ORFA_POS_BYTE), 800u);
  ExpectPull(a, 800, 1000);
  // The other split plays its unread data first, then the data from the new position.
  ExpectPull(b, 0, 2000);
  ExpectPull(b, 800, 1000);

  // The split that is moved drops its own unread data at once.
  ExpectPull(a, 1800, 500);
  ASSERT_TRUE(ORFA_ChannelSetPosition(b, 40, ORFA_POS_BYTE));
  EXPECT_EQ(Available(b), 0u);
  EXPECT_EQ(ORFA_ChannelGetPosition(b, ORFA_POS_BYTE), 40u);
  ExpectPull(b, 40, 400);
  ExpectPull(a, 40, 400);

  // Frames mode goes through to the source as well.
  ASSERT_TRUE(ORFA_ChannelSetPosition(a, 100, ORFA_POS_FRAME));
  EXPECT_EQ(ORFA_ChannelGetPosition(source, ORFA_POS_BYTE), 400u);
  ExpectPull(a, 400, 400);

  // A refused move leaves nothing held: both splits read on.
  EXPECT_FALSE(ORFA_ChannelSetPosition(a, 1u << 30, ORFA_POS_BYTE));
  EXPECT_NE(ORFA_ErrorGetCode(), 0);
  ExpectPull(a, 800, 400);
  ExpectPull(b, 400, 800);
}

TEST_F(SplitTest, PositionsOfAMonoSplitAreTheSourcesBytes) {
  uint32_t source = CounterSource(3000);
  int32_t left[] = {0, -1};
  uint32_t decoding = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, left);
  ASSERT_NE(decoding, 0u);
  testkit::PullBytes(decoding, 500);
  EXPECT_EQ(ORFA_ChannelGetPosition(decoding, ORFA_POS_BYTE), 1000u);
  EXPECT_EQ(ORFA_ChannelGetPosition(decoding, ORFA_POS_FRAME), 250u);

  // Played, the split is heard behind what it delivered: that distance doubles too.
  uint32_t other = CounterSource(3000);
  uint32_t playing = ORFA_Split_StreamCreate(other, 0, left);
  ASSERT_NE(playing, 0u);
  ASSERT_TRUE(ORFA_ChannelPlay(playing, FALSE));
  ASSERT_TRUE(ORFA_Advance(100));
  EXPECT_EQ(ORFA_ChannelGetPosition(playing, ORFA_POS_FRAME), 100u);
  EXPECT_EQ(ORFA_ChannelGetPosition(playing, ORFA_POS_BYTE), 400u);
  ORFA_ChannelStop(playing);
}

struct Fired {
  uint32_t count = 0;
  uint32_t channel = 0;
  static void Proc(uint32_t, uint32_t channel, uint32_t, void *user) {
    Fired *self = static_cast<Fired *>(user);
    self->count++;
    self->channel = channel;
  }
};

TEST_F(SplitTest, SyncsFireAtTheSplitsOwnPosition) {
  uint32_t source = CounterSource(3000);
  int32_t left[] = {0, -1};
  uint32_t a = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, left);
  uint32_t b = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  ASSERT_NE(b, 0u);
  Fired on_a, on_b, removed;
  // Positions of syncs on a split are the source's bytes.
  ASSERT_NE(ORFA_ChannelSetSync(a, ORFA_SYNC_POS, 2000, Fired::Proc, &on_a), 0u);
  ASSERT_NE(ORFA_ChannelSetSync(b, ORFA_SYNC_POS, 2400, Fired::Proc, &on_b), 0u);
  uint32_t gone = ORFA_ChannelSetSync(a, ORFA_SYNC_POS, 1800, Fired::Proc, &removed);
  ASSERT_NE(gone, 0u);
  EXPECT_TRUE(ORFA_ChannelRemoveSync(a, gone));

  ExpectPull(b, 0, 1000);
  // b's read of source bytes 1000-2999 meets both events.
  ExpectPull(b, 1000, 2000);
  EXPECT_EQ(on_b.count, 1u);
  EXPECT_EQ(on_b.channel, b);
  // a meets its event after its 1000 unread source bytes and 1000 more: 1000 mono bytes.
  EXPECT_EQ(on_a.count, 0u);
  testkit::PullBytes(a, 998);
  EXPECT_EQ(on_a.count, 0u);
  testkit::PullBytes(a, 4);
  EXPECT_EQ(on_a.count, 1u);
  EXPECT_EQ(on_a.channel, a);
  testkit::PullBytes(a, 400);
  EXPECT_EQ(removed.count, 0u);
  EXPECT_EQ(on_a.count, 1u);
}

TEST_F(SplitTest, SyncRefusedByTheSourceLeavesNone) {
  uint32_t source = CounterSource(3000);
  uint32_t a = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  ASSERT_NE(a, 0u);
  Fired fired;
  // The source refuses an unknown type for the relay; its error stands and the split
  // keeps no half of the sync.
  EXPECT_EQ(ORFA_ChannelSetSync(a, 0x7777, 0, Fired::Proc, &fired), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLTYPE);
  ExpectPull(a, 0, 2000);
  EXPECT_EQ(fired.count, 0u);
}

}  // namespace
