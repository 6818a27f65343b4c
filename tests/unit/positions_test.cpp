// Position marks and data taps on hand-built records: recording, the overwrite and
// recycling rules, the mapping from mixer to source positions, the ring of a tap and
// what its buffer stream serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "common/testkit.h"
#include "frame/frame.h"
#include "mixer/mixer.h"
#include "pendrel.h"

namespace {

using Chain = std::vector<std::pair<uint64_t, uint64_t>>;  // (mixer, source) oldest first

// Stream positions the add-on reads through the host table: which 0 (taken) and 1 (heard).
std::map<uint32_t, uint64_t> g_taken, g_heard;
uint64_t FakeStreamPosition(uint32_t handle, uint32_t which) {
  return which ? g_heard[handle] : g_taken[handle];
}

constexpr uint32_t kMixerHandle = 101, kSourceHandle = 202;

// A 16-bit stereo mixer (4 bytes per frame) and a 16-bit mono source (2 bytes per frame),
// not registered anywhere, with the host's stream positions under the test's control.
class HandBuilt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_host, nullptr);
    saved_ = g_host;
    table_ = *g_host;
    table_.GetStreamPosition = FakeStreamPosition;
    g_host = &table_;
    g_taken.clear();
    g_heard.clear();
    mixer_.handle = kMixerHandle;
    mixer_.channels = 2;
    mixer_.sample_size = 2;
    mixer_.rate = 44100;
    mixer_.history_length = 88200;
    source_.mixer = &mixer_;
    source_.channel = kSourceHandle;
    source_.S = 1;
    source_.frame_bytes = 2;
    source_.gains = gains_;
    source_.increments = gains_ + 2;
  }
  void TearDown() override {
    ReleasePositionMarks(&source_);
    Release(source_.tap.data);
    g_host = saved_;
  }

  // Records a mark with the mixer at `taken` bytes, `frames` into the block, and the
  // source channel read up to `read` bytes (all it read: it never looped) with `held`
  // frames of look-ahead.
  void Record(uint64_t taken, uint32_t frames, uint64_t read, uint32_t held = 0) {
    g_taken[kMixerHandle] = taken;
    g_taken[kSourceHandle] = read;
    source_.read_bytes = read;
    source_.held = held;
    RecordPositionMark(&source_, frames);
  }

  void SetChain(const Chain &marks) {
    ClearPositionMarks(&source_);
    for (auto [m, s] : marks) Record(m, 0, s);
    ASSERT_EQ(Marks(), marks);
  }

  // The chain oldest first, checking that both directions of links agree.
  Chain Marks() {
    Chain out;
    PositionMark *previous = nullptr;
    for (PositionMark *mark = source_.oldest_mark; mark; mark = mark->newer) {
      EXPECT_EQ(mark->older, previous);
      out.emplace_back(mark->mixer_position, mark->source_position);
      previous = mark;
    }
    EXPECT_EQ(source_.newest_mark, previous);
    return out;
  }

  ORFA_HOSTFUNCTIONS table_;
  const ORFA_HOSTFUNCTIONS *saved_ = nullptr;
  MixerStream mixer_{};
  MixerSource source_{};
  float gains_[6] = {};
};

using MarkChain = HandBuilt;

TEST_F(MarkChain, RecordsMixerAndSourcePositions) {
  // 1000 bytes into the mixer's output plus 10 frames of 4 bytes; the source has read
  // 500 bytes and still holds 3 frames of 2 bytes.
  Record(1000, 10, 500, 3);
  EXPECT_EQ(Marks(), (Chain{{1040, 494}}));
  Record(1000, 10, 500, 3);  // nothing moved: no second mark
  EXPECT_EQ(Marks(), (Chain{{1040, 494}}));
  Record(1040, 0, 502, 2);   // another source position at the same point: a jump
  EXPECT_EQ(Marks(), (Chain{{1040, 494}, {1040, 498}}));
}

TEST_F(MarkChain, NoHistoryRecordsNothing) {
  mixer_.history_length = 0;
  Record(0, 0, 0);
  Record(4000, 0, 1000);
  EXPECT_EQ(source_.newest_mark, nullptr);
  EXPECT_EQ(source_.oldest_mark, nullptr);
}

// Position changes before the next block leave at most two marks at one mixer position:
// the first recorded there and the latest.
TEST_F(MarkChain, JumpsAtOnePositionKeepFirstAndLatest) {
  struct Case {
    const char *name;
    Chain before;
    Chain expect;
  };
  const Case cases[] = {
      {"last block ended at the jump", {{0, 0}, {4000, 1000}}, {{0, 0}, {4000, 1000}, {4000, 200}}},
      {"no mark at the jump yet", {{0, 0}, {3000, 750}}, {{0, 0}, {3000, 750}, {4000, 0}, {4000, 200}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetChain(c.before);
    for (uint64_t target : {0u, 600u, 200u}) Record(4000, 0, target);
    EXPECT_EQ(Marks(), c.expect);
    // The next block starts where the last jump left the source: no new mark; its end
    // is a new segment.
    Record(4000, 0, 200);
    Record(4000, 1000, 700);
    Chain more = c.expect;
    more.emplace_back(8000, 700);
    EXPECT_EQ(Marks(), more);
  }
}

// The oldest mark is recycled only once the mark after it lies more than the history
// length behind the new one; in steady play no mark is allocated.
TEST_F(MarkChain, RecyclesBeyondTheHistoryLength) {
  struct Case {
    const char *name;
    uint32_t step, history, span;  // span: mixer bytes between oldest and newest
  };
  const Case cases[] = {
      {"marks every 400 bytes", 400, 1000, 1200},
      {"second-oldest exactly at the limit is kept", 500, 1000, 1500},
      {"one mark per history length", 1000, 1000, 2000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ClearPositionMarks(&source_);
    mixer_.history_length = c.history;
    std::vector<PositionMark *> steady;
    for (uint64_t m = 0; m <= 20 * c.step; m += c.step) {
      Record(m, 0, m / 4);
      Chain marks = Marks();
      uint64_t oldest = m > c.span ? m - c.span : 0;
      ASSERT_EQ(marks.front().first, oldest) << "at " << m;
      ASSERT_EQ(marks.size(), (m - oldest) / c.step + 1) << "at " << m;
      if (m >= c.span + c.step) {
        std::vector<PositionMark *> now;
        for (PositionMark *p = source_.oldest_mark; p; p = p->newer) now.push_back(p);
        std::sort(now.begin(), now.end());
        if (!steady.empty()) {
          ASSERT_EQ(now, steady) << "a mark was allocated at " << m;
        }
        steady = now;
      }
    }
  }
}

// A clear empties the chain and the tap and keeps the marks for the chain that follows.
TEST_F(MarkChain, ClearEmptiesTheChainAndTheTapAndKeepsTheMarks) {
  uint8_t ring[8] = {};
  source_.tap = {ring, 8, 5, 1, 0};
  SetChain({{0, 0}, {4000, 1000}});
  const MarkBlock *blocks = source_.mark_blocks;
  const uint32_t count = source_.mark_count;
  ClearPositionMarks(&source_);
  EXPECT_EQ(source_.newest_mark, nullptr);
  EXPECT_EQ(source_.oldest_mark, nullptr);
  EXPECT_EQ(source_.tap.write_position, 0u);
  EXPECT_EQ(source_.tap.wrapped, 0u);
  EXPECT_EQ(source_.tap.data, ring);  // the ring stays
  source_.tap = {};
  SetChain({{0, 0}, {4000, 1000}});
  EXPECT_EQ(source_.mark_blocks, blocks);
  EXPECT_EQ(source_.mark_count, count);
  ReleasePositionMarks(&source_);
  EXPECT_EQ(source_.mark_blocks, nullptr);
  EXPECT_EQ(source_.mark_count, 0u);
}

// How many marks the history needs depends on how the blocks fall, which the host's
// scheduling decides for a playing mixer: marks reserved for the mixer's block length
// cover a history of blocks that length and some shorter ones, and a chain that needs
// more than the source has doubles what it has, so that needing one more now and then
// does not allocate each time.
TEST_F(MarkChain, ReservedMarksCoverTheHistoryAndGrowByDoubling) {
  mixer_.history_length = 40000;                       // 10000 frames
  const uint32_t reserved = MarksToCover(&mixer_, 1000);  // 10 blocks in the history
  ASSERT_TRUE(ReservePositionMarks(&source_, reserved));
  const MarkBlock *blocks = source_.mark_blocks;
  // Blocks of 1000 frames, then a tenth shorter, every tenth cut in two where a buffer wraps.
  uint64_t m = 0;
  for (int i = 0; i < 40; i++, m += 4000) Record(m, 0, m / 4);
  for (int i = 0; i < 40; i++) {
    Record(m, 0, m / 4);
    if (i % 10 == 0) Record(m + 400, 0, (m + 400) / 4);
    m += 3600;
  }
  EXPECT_EQ(source_.mark_blocks, blocks) << "marks allocated for blocks near the reserved length";
  EXPECT_EQ(source_.mark_count, reserved);
  // Much shorter blocks: the marks double, then the chain recycles them.
  uint32_t count = 0;
  for (int i = 0; i < 400; i++, m += 400) {
    Record(m, 0, m / 4);
    if (i == 200) count = source_.mark_count;
  }
  EXPECT_GE(count, 2 * reserved);
  EXPECT_EQ(source_.mark_count, count) << "marks allocated in steady play of short blocks";
  // A few more marks in the history than those blocks needed: the doubling covers them.
  for (int i = 0; i < 400; i++, m += 400) {
    Record(m, 0, m / 4);
    if (i % 8 == 0) Record(m + 200, 0, (m + 200) / 4);
  }
  EXPECT_EQ(source_.mark_count, count) << "marks allocated for a history a tenth denser";
}

using MapPosition = HandBuilt;

TEST_F(MapPosition, InterpolatesBetweenMarks) {
  const int64_t big = int64_t(1) << 62;
  struct Case {
    const char *name;
    Chain marks;
    int64_t position;
    int strict;
    int64_t expect;
  };
  const Case cases[] = {
      {"half rate, 2010", {{0, 0}, {4000, 1000}}, 2010, 0, 502},
      {"half rate, 2006: 501.5 to a whole frame", {{0, 0}, {4000, 1000}}, 2006, 0, 500},
      {"just before the newest", {{0, 0}, {4000, 1000}}, 3999, 0, 998},
      {"at the newest", {{0, 0}, {4000, 1000}}, 4000, 0, 1000},
      {"beyond the newest: no extrapolation", {{0, 0}, {4000, 1000}}, 90000, 1, 1000},
      {"at the oldest", {{1000, 300}, {5000, 1300}}, 1000, 1, 300},
      {"before the oldest, strict 0", {{1000, 300}, {5000, 1300}}, 500, 0, 300},
      {"before the oldest, strict 1", {{1000, 300}, {5000, 1300}}, 500, 1, -1},
      {"no marks, strict 0", {}, 500, 0, 0},
      {"no marks, strict 1", {}, 500, 1, -1},
      {"before a jump: towards 1000", {{0, 0}, {4000, 1000}, {4000, 0}, {8000, 1000}}, 3000, 1, 750},
      {"at a jump: from 0", {{0, 0}, {4000, 1000}, {4000, 0}, {8000, 1000}}, 4000, 1, 0},
      {"after a jump", {{0, 0}, {4000, 1000}, {4000, 0}, {8000, 1000}}, 6002, 1, 500},
      {"stalled segment", {{0, 0}, {4000, 1000}, {8000, 1000}}, 6000, 1, 1000},
      // 2^62 + 502.5 needs more than a double's 53-bit mantissa.
      {"extended precision", {{0, uint64_t(big)}, {4000, uint64_t(big) + 1000}}, 2010, 1, big + 502},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetChain(c.marks);
    EXPECT_EQ(MapMixerPosition(&source_, c.position, c.strict), c.expect);
  }
}

using DataTap = HandBuilt;

std::vector<uint8_t> Pattern(uint32_t count, uint32_t first = 0) {
  std::vector<uint8_t> bytes(count);
  for (uint32_t i = 0; i < count; i++) bytes[i] = uint8_t((first + i) % 251);
  return bytes;
}

void MakeRing(SourceBuffer *tap, uint32_t size) {
  *tap = {};
  tap->data = static_cast<uint8_t *>(AllocZeroed(size));
  tap->size = size;
}

TEST_F(DataTap, PushWrapsAndKeepsTheNewestBytes) {
  SourceBuffer &tap = source_.tap;
  MakeRing(&tap, 10);
  PushSourceBuffer(&tap, Pattern(4).data(), 4);
  EXPECT_EQ(tap.write_position, 4u);
  EXPECT_EQ(tap.wrapped, 0u);
  PushSourceBuffer(&tap, Pattern(6, 4).data(), 6);  // ends exactly at the ring's end
  EXPECT_EQ(tap.write_position, 0u);
  EXPECT_EQ(tap.wrapped, 1u);
  PushSourceBuffer(&tap, Pattern(3, 10).data(), 3);
  EXPECT_EQ(std::vector<uint8_t>(tap.data, tap.data + 10),
            (std::vector<uint8_t>{10, 11, 12, 3, 4, 5, 6, 7, 8, 9}));
  PushSourceBuffer(&tap, Pattern(0).data(), 0);
  EXPECT_EQ(tap.write_position, 3u);
}

TEST_F(DataTap, PushLongerThanTheRing) {
  SourceBuffer &tap = source_.tap;
  MakeRing(&tap, 176400);
  PushSourceBuffer(&tap, Pattern(1234).data(), 1234);
  std::vector<uint8_t> bytes = Pattern(200000, 7);
  PushSourceBuffer(&tap, bytes.data(), 200000);
  EXPECT_EQ(tap.write_position, 1234u);
  EXPECT_EQ(tap.wrapped, 1u);
  // Oldest kept byte at the write position, newest just before it.
  for (uint32_t k = 0; k < 176400; k++)
    ASSERT_EQ(tap.data[(1234 + k) % 176400], bytes[200000 - 176400 + k]) << k;
}

std::vector<uint8_t> Serve(MixerSource *source, uint32_t length) {
  std::vector<uint8_t> out(length, 0xEE);
  uint32_t got = BufferStreamProc(0, out.data(), length, source);
  EXPECT_LE(got, length);
  out.resize(got);
  return out;
}

TEST_F(DataTap, DecodingMixerServesTheNewestBytes) {
  mixer_.flags = ORFA_STREAM_DECODE;
  SourceBuffer &tap = source_.tap;
  MakeRing(&tap, 16);
  EXPECT_TRUE(Serve(&source_, 4).empty());
  PushSourceBuffer(&tap, Pattern(10).data(), 10);
  EXPECT_EQ(Serve(&source_, 4), Pattern(4, 6));
  EXPECT_EQ(Serve(&source_, 4), Pattern(4, 6));  // nothing advances
  EXPECT_EQ(Serve(&source_, 50), Pattern(10));   // fewer while the ring holds fewer
  PushSourceBuffer(&tap, Pattern(10, 10).data(), 10);
  EXPECT_EQ(Serve(&source_, 16), Pattern(16, 4));  // across the ring's end
  EXPECT_EQ(Serve(&source_, 9), Pattern(9, 11));
}

TEST_F(DataTap, PlayingMixerServesFromWhatIsHeard) {
  SourceBuffer &tap = source_.tap;
  MakeRing(&tap, 2000);
  SetChain({{0, 0}, {4000, 1000}});  // before the push: discarding marks empties the ring
  // The mixer has read source bytes 0-1005 and holds the last 3 frames as look-ahead.
  PushSourceBuffer(&tap, Pattern(1006).data(), 1006);
  source_.held = 3;
  // Heard 2010 mixer bytes: source byte 502, so 498 bytes lie ahead up to the newest
  // mark, and the 6 held bytes after them.
  g_heard[kMixerHandle] = 2010;
  EXPECT_EQ(Serve(&source_, 100), Pattern(100, 502));
  EXPECT_EQ(Serve(&source_, 600), Pattern(504, 502));
  g_heard[kMixerHandle] = 4000;
  EXPECT_TRUE(Serve(&source_, 100).empty());  // everything marked has been heard
  ClearPositionMarks(&source_);
  EXPECT_TRUE(Serve(&source_, 100).empty());
}

// The ring holds CONFIG_MIX_BUFFER times the host buffer length of source data, and the
// buffer stream has the source's format and lives on the mixer's device.
class TapCreation : public testkit::HostTest {};

TEST_F(TapCreation, RingSizeAndBufferStream) {
  struct Case {
    const char *name;
    uint32_t rate, chans, flags, buffer_ms, mix_buffer, expect;
  };
  const Case cases[] = {
      {"44100 16-bit stereo, 500 ms, x2", 44100, 2, 0, 500, 2, 176400},
      {"48000 float mono, 500 ms, x3", 48000, 1, ORFA_SAMPLE_FLOAT, 500, 3, 288000},
      {"22050 8-bit mono, 100 ms, x1", 22050, 1, ORFA_SAMPLE_8BITS, 100, 1, 2205},
      {"11025 16-bit stereo, 333 ms, x5: the ms product truncates", 11025, 2, 0, 333, 5, 73420},
      {"192000 16-bit stereo, 30 s, x2: rate x ms beyond 32 bits", 192000, 2, 0, 30000, 2, 46080000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ORFA_SetConfig(ORFA_CONFIG_BUFFER, c.buffer_ms));
    ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_BUFFER, c.mix_buffer));
    uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
    std::vector<uint8_t> silence(4096, c.flags & ORFA_SAMPLE_8BITS ? 0x80 : 0);
    uint32_t channel = ORFA_StreamCreateMemory(silence.data(), silence.size(), c.rate, c.chans,
                                               c.flags | ORFA_STREAM_DECODE);
    ASSERT_TRUE(mixer && channel);
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, channel, ORFA_MIXER_SOURCE_BUFFER))
        << ORFA_ErrorGetCode();
    MixerSource *source = FindSource(channel);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->tap.size, c.expect);
    EXPECT_EQ(source->tap.write_position, 0u);
    ORFA_CHANNELINFO info;
    ASSERT_TRUE(ORFA_ChannelGetInfo(source->tap.stream, &info));
    EXPECT_EQ(info.rate, c.rate);
    EXPECT_EQ(info.chans, c.chans);
    EXPECT_EQ(info.flags & (ORFA_SAMPLE_FLOAT | ORFA_SAMPLE_8BITS | ORFA_STREAM_DECODE),
              c.flags | ORFA_STREAM_DECODE);
    EXPECT_EQ(ORFA_ChannelGetDevice(source->tap.stream), ORFA_ChannelGetDevice(mixer));
    ORFA_StreamFree(mixer);
    ORFA_StreamFree(channel);
  }
  ORFA_SetConfig(ORFA_CONFIG_BUFFER, 500);
  ORFA_SetConfig(CONFIG_MIX_BUFFER, 2);
}

// Sizes past what a ring holds are cut to the largest whole number of frames in it.
TEST_F(TapCreation, SizeIsCutToTheLargestRing) {
  struct Case {
    uint32_t frame_bytes, rate, buffer_ms, mix_buffer, expect;
  } cases[] = {{32, 192000, 30000, 5, 921600000},
               {32, 192000, 100000, 5, kMaxTapBytes / 32 * 32},
               {4096, 0xFFFFFFFF, 0xFFFFFFFF, 5, kMaxTapBytes / 4096 * 4096},
               {6, 0xFFFFFFFF, 0xFFFFFFFF, 1, kMaxTapBytes / 6 * 6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frame_bytes << " bytes, " << c.rate << " Hz, "
                                      << c.buffer_ms << " ms, x" << c.mix_buffer);
    ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_BUFFER, c.mix_buffer));
    EXPECT_EQ(SourceBufferSize(c.frame_bytes, c.rate, c.buffer_ms), c.expect);
  }
  ORFA_SetConfig(CONFIG_MIX_BUFFER, 2);
}

TEST_F(TapCreation, StreamGoesOnTheMixersDevice) {
  ASSERT_TRUE(ORFA_Init(1, 48000, ORFA_DEVICE_MANUAL_CLOCK)) << ORFA_ErrorGetCode();
  ASSERT_TRUE(ORFA_SetDevice(0));
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
  std::vector<int16_t> silence(2048, 0);
  uint32_t channel = testkit::MemoryStream16(silence, 44100, 2);
  ASSERT_TRUE(ORFA_SetDevice(1));  // this thread now works on the other device
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, channel, ORFA_MIXER_SOURCE_BUFFER));
  MixerSource *source = FindSource(channel);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(ORFA_ChannelGetDevice(source->tap.stream), 0u);
  EXPECT_EQ(ORFA_GetDevice(), 1u);  // and keeps it
  ORFA_Free();
  ASSERT_TRUE(ORFA_SetDevice(0));
  ORFA_StreamFree(mixer);
  ORFA_StreamFree(channel);
}

}  // namespace
