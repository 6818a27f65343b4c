// Reading split streams: the shared ring, buffered-only splits, requests across the
// ring's end, lagging splits, the source's end and looping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/splitkit.h"
#include "common/testkit.h"
#include "pendrel.h"

namespace {

using splitkit::kFrameBytes;
using splitkit::kRingBytes;
using splitkit::SplitTest;

// Pulls bytes from several decoding splits of one source and checks which pulls move the source
// and which are met from the shared ring. ExpectPull names the source byte offset where the data
// must begin, so it checks order and content together. The ring and the source's position are
// shared by the splits, so the order of pulls in a test is part of what it tests. SourcePosition
// is the witness: if it stays put across a pull, the data was already in the ring.
uint64_t SourcePosition(uint32_t source) { return ORFA_ChannelGetPosition(source, ORFA_POS_BYTE); }

TEST_F(SplitTest, TwoSplitsShareOneRead) {
  uint32_t source = CounterSource(3000);
  uint32_t a = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  uint32_t b = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  ASSERT_NE(b, 0u);
  ExpectPull(a, 0, 2048);
  EXPECT_EQ(SourcePosition(source), 2048u);
  EXPECT_EQ(ORFA_Split_StreamGetAvailable(b), 2048u);
  ExpectPull(b, 0, 2048);
  EXPECT_EQ(SourcePosition(source), 2048u);  // served from the ring
  // Whoever is ahead reads on; the other finds it in the ring.
  ExpectPull(b, 2048, 1000);
  ExpectPull(a, 2048, 1000);
  // 2048 + 1000: b's pull moved the source, and a's equal pull added nothing.
  EXPECT_EQ(SourcePosition(source), 3048u);
}

TEST_F(SplitTest, BufferedOnlyDeliversWhatOthersRead) {
  uint32_t source = CounterSource(3000);
  uint32_t buffered = ORFA_Split_StreamCreate(
      source, ORFA_STREAM_DECODE | ORFA_SPLIT_BUFFERED_ONLY, nullptr);
  ASSERT_NE(buffered, 0u);
  // Starts at 1 so that the 0 below has to come from the pull.
  uint32_t r = 1;
  testkit::PullBytes(buffered, 400, &r);
  EXPECT_EQ(r, 0u);
  // An empty ring is a pause for this split, not an end: it gets 0 bytes and does not stop.
  EXPECT_NE(ORFA_ChannelIsActive(buffered), uint32_t(ORFA_ACTIVE_STOPPED));
  EXPECT_EQ(SourcePosition(source), 0u);

  uint32_t reader = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  ExpectPull(reader, 0, 400);
  ExpectPull(buffered, 0, 400);
  // The source still has data past byte 400, but this split does not fetch it: caught up, it gets
  // 0 again.
  testkit::PullBytes(buffered, 400, &r);
  EXPECT_EQ(r, 0u);
  EXPECT_NE(ORFA_ChannelIsActive(buffered), uint32_t(ORFA_ACTIVE_STOPPED));
}

TEST_F(SplitTest, RequestAcrossTheRingEndInOneCall) {
  uint32_t source = CounterSource(3000);
  uint32_t a = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  // The swap makes the data that crosses the ring's end go through the channel mapping too.
  int32_t map[] = {1, 0, -1};
  uint32_t b = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, map);
  ASSERT_NE(b, 0u);
  ExpectPull(a, 0, 1000);
  testkit::PullBytes(b, 1000);
  // a reads to the ring's end and on from its start; b has all of it unread.
  ExpectPull(a, 1000, kRingBytes - 100);
  // Both splits stood at byte 1000. The new data is 100 bytes less than a ring, so none of b's
  // unread data has been overwritten.
  EXPECT_EQ(ORFA_Split_StreamGetAvailable(b), kRingBytes - 100);
  uint64_t read = SourcePosition(source);

  const uint32_t frames = (kRingBytes - 100) / kFrameBytes;
  std::vector<int16_t> got = testkit::Pull16(b, frames, 2);
  ASSERT_EQ(got.size(), size_t(frames) * 2);
  for (uint32_t f = 0; f < frames; f++) {
    // Frame 250 comes first because b already took 1000 bytes of 4 per frame. The source holds 500
    // and 501 there, so the swapped split must give 501, then 500.
    int16_t left = int16_t(uint16_t((250 + f) * 2));
    ASSERT_EQ(got[f * 2], int16_t(left + 1)) << "frame " << f;
    ASSERT_EQ(got[f * 2 + 1], left) << "frame " << f;
  }
  EXPECT_EQ(SourcePosition(source), read);
}

// A decoding user stream that records each length it is asked for.
struct RecordingSource {
  std::vector<uint32_t> requests;
  // Running byte total over all calls, which keeps the pattern unbroken from one request to the
  // next.
  uint32_t produced = 0;
  static uint32_t Proc(uint32_t, void *buffer, uint32_t length, void *user) {
    RecordingSource *self = static_cast<RecordingSource *>(user);
    self->requests.push_back(length);
    uint8_t *out = static_cast<uint8_t *>(buffer);
    // Each byte is the low 8 bits of its stream position: position 300 gives 44.
    for (uint32_t i = 0; i < length; i++) out[i] = uint8_t(self->produced + i);
    self->produced += length;
    return length;
  }
};

TEST_F(SplitTest, ARingSizedReadStopsAFrameShort) {
  RecordingSource recorder;
  uint32_t source = ORFA_StreamCreate(splitkit::kRate, 2, ORFA_STREAM_DECODE,
                                      RecordingSource::Proc, &recorder);
  ASSERT_NE(source, 0u);
  uint32_t a = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  uint32_t b = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  ASSERT_NE(b, 0u);
  uint32_t r = 0;
  // The caller still gets the full ring size in one pull; only the requests to the source are cut
  // smaller.
  std::vector<uint8_t> got = testkit::PullBytes(a, kRingBytes, &r);
  ASSERT_EQ(r, kRingBytes);
  for (uint32_t i = 0; i < kRingBytes; i++) ASSERT_EQ(got[i], uint8_t(i)) << i;
  ASSERT_FALSE(recorder.requests.empty());
  // A completely filled ring would leave the write position where it started and look empty, so
  // one frame stays free.
  EXPECT_EQ(recorder.requests[0], kRingBytes - kFrameBytes);
  EXPECT_LT(*std::max_element(recorder.requests.begin(), recorder.requests.end()), kRingBytes);
  // The ring is full, not empty: it holds all but one frame.
  EXPECT_EQ(ORFA_Split_StreamGetAvailable(source), kRingBytes - kFrameBytes);
}

TEST_F(SplitTest, LaggingSplitSkipsWholeRingsAndKeepsItsPosition) {
  uint32_t source = CounterSource(3000);
  uint32_t a = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  uint32_t b = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  ASSERT_NE(b, 0u);
  // The last pull ends at kRingBytes + 1000, one ring and 1000 bytes ahead of b.
  for (uint64_t offset = 0; offset < kRingBytes + 1000; offset += 1000) ExpectPull(a, offset, 1000);
  EXPECT_EQ(ORFA_ChannelGetPosition(b, ORFA_POS_BYTE), 0u);
  // One whole ring of b's data was overwritten; what is left is the newest 1000 bytes.
  EXPECT_EQ(ORFA_Split_StreamGetAvailable(b), 1000u);
  // b resumes at offset kRingBytes: the skip is exactly one ring, so its place within the ring is
  // unchanged.
  ExpectPull(b, kRingBytes, 400);
  // The skipped ring counts towards the position, although b has received only 400 bytes.
  EXPECT_EQ(ORFA_ChannelGetPosition(b, ORFA_POS_BYTE), kRingBytes + 400u);
  ExpectPull(b, kRingBytes + 400, 600);
  EXPECT_EQ(ORFA_ChannelGetPosition(b, ORFA_POS_BYTE), kRingBytes + 1000u);
  // b has now caught up with a, so these 800 bytes have to be read from the source.
  ExpectPull(b, kRingBytes + 1000, 800);
  EXPECT_EQ(ORFA_ChannelGetPosition(b, ORFA_POS_BYTE), kRingBytes + 1800u);
}

TEST_F(SplitTest, SourceEndReachesEachSplitWhenItCatchesUp) {
  uint32_t source = CounterSource(750);  // 3000 bytes
  uint32_t a = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  uint32_t b = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  ASSERT_NE(b, 0u);
  uint32_t r = 0;
  std::vector<uint8_t> got = testkit::PullBytes(a, 4000, &r);
  // The mask drops the top bit, leaving the byte count whether or not that bit is set on the last
  // data.
  EXPECT_EQ(r & 0x7FFFFFFFu, 3000u);
  EXPECT_TRUE(got == Slice(0, 3000));
  testkit::PullBytes(a, 4000, &r);
  EXPECT_EQ(r, ORFA_FAIL32);

  // b has its unread data first and ends only when it reads the ended source itself.
  ExpectPull(b, 0, 2000);
  // The source has already ended through a's pulls, yet b stays active while it has 1000 bytes
  // unread.
  EXPECT_NE(ORFA_ChannelIsActive(b), uint32_t(ORFA_ACTIVE_STOPPED));
  got = testkit::PullBytes(b, 2000, &r);
  EXPECT_EQ(r & 0x7FFFFFFFu, 1000u);
  EXPECT_TRUE(got == Slice(2000, 1000));
  testkit::PullBytes(b, 2000, &r);
  EXPECT_EQ(r, ORFA_FAIL32);
  EXPECT_EQ(ORFA_ChannelIsActive(b), uint32_t(ORFA_ACTIVE_STOPPED));
}

TEST_F(SplitTest, LoopFlagRestartsTheSource) {
  uint32_t source = CounterSource(750);  // 3000 bytes
  uint32_t looping = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP, nullptr);
  ASSERT_NE(looping, 0u);
  std::vector<uint8_t> expected = Slice(0, 3000);
  std::vector<uint8_t> again = Slice(0, 2000);
  expected.insert(expected.end(), again.begin(), again.end());
  uint32_t r = 0;
  std::vector<uint8_t> got = testkit::PullBytes(looping, 5000, &r);
  // Compared without a mask: 3000 + 2000 bytes arrive as one full pull, with no end marked at the
  // restart.
  EXPECT_EQ(r, 5000u);
  EXPECT_TRUE(got == expected);
  // Ends exactly at byte 3000, so the next pull tests a restart that falls between two pulls.
  ExpectPull(looping, 2000, 1000);
  ExpectPull(looping, 0, 400);
}

}  // namespace
