// Split streams through ORFA: creation with channel maps and formats, the split source
// shared by later splits, the queries, information and freeing with the source.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/splitkit.h"
#include "common/testkit.h"
#include "pendrel.h"

namespace {

using splitkit::kFrameBytes;
using splitkit::kRingBytes;
using splitkit::SplitTest;

// Creates splits of counter sources and checks their handles, error codes, formats, delivered
// bytes and lifetime. Each MapCase row drives one round of the first test: make a source, split
// it, rebuild the expected bytes from data_ and compare them with a pull. The later tests cover
// what the splits of one source share: the ring and its write position, the ordered list of
// splits, and the split source that ends when the channel is freed. The error code is read
// straight after the call it belongs to, because a return of 0 can be either a valid count or a
// failure.
struct MapCase {
  const char *name;
  uint32_t sample_size;       // of the stereo source
  uint32_t flags;             // passed to the creation, besides the decoding flag
  std::vector<int32_t> map;   // empty: no map
  uint32_t channels;          // of the split; 0 when the creation fails
  // Error code expected right after the creation, 0 for success.
  int error;
};

TEST_F(SplitTest, ChannelMapsAndFormats) {
  // Any negative entry ends a map: in {1, -5, 7} the -5 does, so the out-of-range 7 causes no
  // error. The row that passes the 8-bit flag shows that the sample format comes from the source,
  // not from the creation flags.
  const MapCase cases[] = {
      {"no map", 2, 0, {}, 2, 0},
      {"swap", 2, 0, {1, 0, -1}, 2, 0},
      {"left only", 2, 0, {0, -1}, 1, 0},
      {"four channels", 2, 0, {0, 0, 1, 1, -1}, 4, 0},
      {"entry past the source", 2, 0, {2, -1}, 0, ORFA_ERROR_ILLPARAM},
      {"entries after the terminator are not looked at", 2, 0, {1, -5, 7}, 1, 0},
      {"8-bit swap", 1, 0, {1, 0, -1}, 2, 0},
      {"float with the 8-bit flag passed", 4, ORFA_SAMPLE_8BITS, {}, 2, 0},
      {"float right only", 4, 0, {1, -1}, 1, 0},
  };
  const uint32_t frames = 16;
  for (const MapCase &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t source = CounterSource(100, 2, ORFA_STREAM_DECODE, c.sample_size);
    ASSERT_NE(source, 0u);
    // An empty vector's data() need not be null, so the no-map case passes nullptr explicitly.
    uint32_t split = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE | c.flags,
                                             c.map.empty() ? nullptr : c.map.data());
    EXPECT_EQ(ORFA_ErrorGetCode(), c.error);
    if (!c.channels) {
      EXPECT_EQ(split, 0u);
      ORFA_StreamFree(source);
      continue;
    }
    ASSERT_NE(split, 0u);
    ORFA_CHANNELINFO info;
    ASSERT_TRUE(ORFA_ChannelGetInfo(split, &info));
    EXPECT_EQ(info.chans, c.channels);
    EXPECT_EQ(info.rate, splitkit::kRate);
    // Both format bits are compared together, so a float split must not report 8-bit as well;
    // 16-bit is neither bit set.
    EXPECT_EQ(info.flags & (ORFA_SAMPLE_8BITS | ORFA_SAMPLE_FLOAT),
              c.sample_size == 1 ? uint32_t(ORFA_SAMPLE_8BITS)
              : c.sample_size == 4 ? uint32_t(ORFA_SAMPLE_FLOAT) : 0u);

    // Frame f of the split carries source channel map[e] of source frame f.
    const uint32_t ss = c.sample_size;
    std::vector<uint8_t> expected;
    for (uint32_t f = 0; f < frames; f++)
      for (uint32_t e = 0; e < c.channels; e++) {
        uint32_t channel = c.map.empty() ? e : uint32_t(c.map[e]);
        // The source is stereo, hence the 2. For the swap at 16 bits, frame 3, entry 0: channel 1,
        // byte (3 * 2 + 1) * 2 = 14.
        const uint8_t *sample = data_.data() + (size_t(f) * 2 + channel) * ss;
        expected.insert(expected.end(), sample, sample + ss);
      }
    uint32_t r = 0;
    // The length is in the split's own format: four channels at 16 bits need 16 * 4 * 2 = 128
    // bytes.
    std::vector<uint8_t> got = testkit::PullBytes(split, frames * c.channels * ss, &r);
    EXPECT_EQ(r, frames * c.channels * ss);
    EXPECT_TRUE(got == expected);
    ORFA_StreamFree(source);
  }
}

TEST_F(SplitTest, SecondSplitStartsAtTheWritePosition) {
  uint32_t source = CounterSource(2000);
  uint32_t a = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  uint32_t b = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ExpectPull(a, 0, 1000);
  // b existed before the read, so all of it counts as unread for b.
  EXPECT_EQ(ORFA_Split_StreamGetAvailable(b), 1000u);

  int32_t map[] = {1, -1};
  uint32_t late = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, map);
  ASSERT_NE(late, 0u);
  // The 1000 bytes are still in the ring, but a new split starts behind them with nothing unread.
  // Creating it leaves b's count and the ring's content as they were.
  EXPECT_EQ(ORFA_Split_StreamGetAvailable(late), 0u);
  EXPECT_EQ(ORFA_Split_StreamGetAvailable(b), 1000u);
  EXPECT_EQ(ORFA_Split_StreamGetAvailable(source), 1000u);
  // Its first data is what is read from now on: the right channel of frame 250 on.
  std::vector<int16_t> got = testkit::Pull16(late, 4, 1);
  ASSERT_EQ(got.size(), 4u);
  // 1000 bytes are 250 stereo frames, so the values are 501, 503, 505 and 507.
  for (int i = 0; i < 4; i++) EXPECT_EQ(got[i], int16_t((250 + i) * 2 + 1)) << i;
}

TEST_F(SplitTest, RefusesWhatCannotBeSplit) {
  // Flags 0: the source lacks ORFA_STREAM_DECODE, which splitting requires.
  uint32_t playing = CounterSource(100, 2, 0);
  ASSERT_NE(playing, 0u);
  EXPECT_EQ(ORFA_Split_StreamCreate(playing, ORFA_STREAM_DECODE, nullptr), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_DECODE);
  // No split source was left behind.
  EXPECT_EQ(ORFA_Split_StreamGetSplits(playing, nullptr, 0), -1);
  // -1 with a handle error means the channel has no split source. A split source without splits
  // gives 0 and no error, as at the end of this test.
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  EXPECT_EQ(ORFA_Split_StreamGetAvailable(playing), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);

  // Not a channel at all: the host's own error stands.
  EXPECT_EQ(ORFA_Split_StreamCreate(0x7FFFFFF0u, ORFA_STREAM_DECODE, nullptr), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);

  // A refused map keeps the split source it made, for the next split of the channel.
  uint32_t source = CounterSource(100);
  // Entry 0 is valid; 2 is past the last channel of a stereo source.
  int32_t bad[] = {0, 2, -1};
  EXPECT_EQ(ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, bad), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM);
  EXPECT_EQ(ORFA_Split_StreamGetSplits(source, nullptr, 0), 0);
  EXPECT_EQ(ORFA_ErrorGetCode(), 0);
}

TEST_F(SplitTest, ListsSplitsAndFindsTheirSource) {
  uint32_t source = CounterSource(100);
  uint32_t splits[3];
  for (uint32_t &s : splits) {
    s = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
    ASSERT_NE(s, 0u);
  }
  // A null array with size 0 asks for the total.
  EXPECT_EQ(ORFA_Split_StreamGetSplits(source, nullptr, 0), 3);
  uint32_t got[5] = {};
  // With an array, the result is the number of handles written, not the total of 3, and the next
  // slot stays untouched.
  EXPECT_EQ(ORFA_Split_StreamGetSplits(source, got, 1), 1);
  EXPECT_EQ(got[0], splits[0]);
  EXPECT_EQ(got[1], 0u);
  EXPECT_EQ(ORFA_Split_StreamGetSplits(source, got, 5), 3);
  EXPECT_EQ(std::vector<uint32_t>(got, got + 3), std::vector<uint32_t>(splits, splits + 3));
  for (uint32_t s : splits) {
    EXPECT_EQ(ORFA_Split_StreamGetSource(s), source);
    EXPECT_EQ(ORFA_ErrorGetCode(), 0);
  }
  // The source is not a split itself, so it has no source to report.
  EXPECT_EQ(ORFA_Split_StreamGetSource(source), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);

  // Freeing the middle one keeps the order of the others.
  ASSERT_TRUE(ORFA_StreamFree(splits[1]));
  EXPECT_EQ(ORFA_Split_StreamGetSplits(source, got, 5), 2);
  EXPECT_EQ(got[0], splits[0]);
  EXPECT_EQ(got[1], splits[2]);
  EXPECT_EQ(ORFA_Split_StreamGetSource(splits[1]), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);

  ORFA_StreamFree(splits[0]);
  ORFA_StreamFree(splits[2]);
  // Freeing the last split does not remove the split source: the list is empty, but the call still
  // succeeds.
  EXPECT_EQ(ORFA_Split_StreamGetSplits(source, got, 5), 0);
  EXPECT_EQ(ORFA_ErrorGetCode(), 0);

  uint32_t never = CounterSource(100);
  EXPECT_EQ(ORFA_Split_StreamGetSplits(never, got, 5), -1);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
}

TEST_F(SplitTest, AvailableInTheRing) {
  uint32_t source = CounterSource(5000);
  uint32_t a = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  uint32_t b = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE | ORFA_SPLIT_BUFFERED_ONLY,
                                       nullptr);
  ASSERT_NE(b, 0u);
  // The ring exists but is empty; only the error code tells this 0 from the 0 for a bad handle.
  EXPECT_EQ(ORFA_Split_StreamGetAvailable(source), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), 0);
  ExpectPull(a, 0, 1200);
  // For the source the count is what the ring holds; for a split it is what that split has not yet
  // taken. After the same read a has 0 and b has 1200.
  EXPECT_EQ(ORFA_Split_StreamGetAvailable(source), 1200u);
  EXPECT_EQ(ORFA_Split_StreamGetAvailable(a), 0u);
  EXPECT_EQ(ORFA_Split_StreamGetAvailable(b), 1200u);
  ExpectPull(b, 0, 200);
  EXPECT_EQ(ORFA_Split_StreamGetAvailable(b), 1000u);

  // From the first wrap on the ring holds all but one frame, whatever is read later.
  for (uint64_t offset = 1200; offset < 12000; offset += 1200) {
    ExpectPull(a, offset, 1200);
    // offset + 1200 is the total read so far. Until it reaches the ring's size the ring is still
    // filling, so nothing is checked.
    if (offset + 1200 >= kRingBytes) {
      EXPECT_EQ(ORFA_Split_StreamGetAvailable(source), kRingBytes - kFrameBytes) << offset;
    }
  }

  // Handle 0 is refused like any other unknown handle.
  EXPECT_EQ(ORFA_Split_StreamGetAvailable(0), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
}

TEST_F(SplitTest, FreeingTheSourceFreesItsSplits) {
  uint32_t source = CounterSource(1000);
  uint32_t a = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  int32_t map[] = {0, -1};
  uint32_t b = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, map);
  ASSERT_NE(b, 0u);
  // Its relay on the source goes with it.
  ASSERT_NE(ORFA_ChannelSetSync(b, ORFA_SYNC_POS, 100, [](uint32_t, uint32_t, uint32_t, void *) {},
                                nullptr),
            0u);
  ExpectPull(a, 0, 400);

  ASSERT_TRUE(ORFA_StreamFree(source));
  ORFA_CHANNELINFO info;
  // The splits' handles die with the source, without being freed one by one.
  EXPECT_FALSE(ORFA_ChannelGetInfo(a, &info));
  EXPECT_FALSE(ORFA_ChannelGetInfo(b, &info));
  EXPECT_EQ(ORFA_Split_StreamGetSource(a), 0u);
  // The split source is gone too, unlike after freeing only the splits, where the list is empty
  // but valid.
  EXPECT_EQ(ORFA_Split_StreamGetSplits(source, nullptr, 0), -1);

  // A new source starts afresh.
  uint32_t next = CounterSource(1000);
  uint32_t c = ORFA_Split_StreamCreate(next, ORFA_STREAM_DECODE, nullptr);
  ASSERT_NE(c, 0u);
  // The 400 bytes read through the earlier source are not carried into the new ring.
  EXPECT_EQ(ORFA_Split_StreamGetAvailable(next), 0u);
  ExpectPull(c, 0, 400);
}

TEST_F(SplitTest, InfoFlagsAndLength) {
  uint32_t source = CounterSource(1000);
  int32_t map[] = {0, -1};
  uint32_t plain = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  uint32_t mono = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE | ORFA_SPLIT_BUFFERED_ONLY,
                                          map);
  ASSERT_NE(mono, 0u);
  ORFA_CHANNELINFO info;
  ASSERT_TRUE(ORFA_ChannelGetInfo(plain, &info));
  EXPECT_EQ(info.ctype, uint32_t(ORFA_CTYPE_SPLIT));
  // The flag belongs to the split created with it, not to the source both splits share.
  EXPECT_FALSE(info.flags & ORFA_SPLIT_BUFFERED_ONLY);
  ASSERT_TRUE(ORFA_ChannelGetInfo(mono, &info));
  EXPECT_EQ(info.ctype, uint32_t(ORFA_CTYPE_SPLIT));
  EXPECT_TRUE(info.flags & ORFA_SPLIT_BUFFERED_ONLY);

  // Lengths and positions of a split are the source's.
  EXPECT_EQ(ORFA_ChannelGetLength(plain, ORFA_POS_BYTE), 4000u);
  // Mono 16-bit output of 1000 frames would be 2000 bytes; the length stays 1000 * 4 = 4000
  // because it is counted in source bytes.
  EXPECT_EQ(ORFA_ChannelGetLength(mono, ORFA_POS_BYTE), 4000u);
  // 4000 bytes are divided by the source's 4-byte frame; the mono split's 2-byte frame would give
  // 2000.
  EXPECT_EQ(ORFA_ChannelGetLength(mono, ORFA_POS_FRAME), 1000u);

  // The loop flag is kept for the split's reads.
  EXPECT_TRUE(ORFA_ChannelFlags(plain, ORFA_SAMPLE_LOOP, ORFA_SAMPLE_LOOP) & ORFA_SAMPLE_LOOP);
  ASSERT_TRUE(ORFA_ChannelGetInfo(plain, &info));
  // A flag changed after creation shows in the information as well as in the call's result.
  EXPECT_TRUE(info.flags & ORFA_SAMPLE_LOOP);
}

}  // namespace
