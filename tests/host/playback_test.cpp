// Playing streams on the manual clock: buffer length, what is heard, stalls,
// ChannelUpdate, end and auto-free, pause, stop, restart and levels.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/testkit.h"

namespace {

const ORFA_HOSTFUNCTIONS *Host() {
  return static_cast<const ORFA_HOSTFUNCTIONS *>(ORFA_GetConfigPtr(ORFA_CONFIG_HOSTFUNCTIONS));
}

class Playback : public testkit::HostTest {
 protected:
  void TearDown() override {
    ORFA_SetConfig(ORFA_CONFIG_BUFFER, 500);
    testkit::HostTest::TearDown();
  }
};

// 16-bit mono at 44100 Hz whose sample i is i (mod 2^16): 1 ms is 44.1 frames.
std::vector<int16_t> Ramp(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = int16_t(i);
  return v;
}

uint32_t Buffered(uint32_t h) { return ORFA_ChannelGetData(h, nullptr, 0); }

// A playing user stream that delivers only what the test releases, counting up,
// and notes the heard position each time it is asked.
struct Tap {
  uint32_t handle = 0;
  uint64_t released = 0, delivered = 0;
  bool end = false;
  std::vector<uint64_t> heard_in_proc;
  static uint32_t Proc(uint32_t h, void *buffer, uint32_t length, void *user) {
    Tap *t = static_cast<Tap *>(user);
    t->heard_in_proc.push_back(Host()->GetStreamPosition(h, 1));
    uint32_t n = uint32_t(std::min<uint64_t>(length / 2, t->released - t->delivered));
    int16_t *out = static_cast<int16_t *>(buffer);
    for (uint32_t i = 0; i < n; i++) out[i] = int16_t(t->delivered++);
    uint32_t r = 2 * n;
    if (t->end && t->delivered == t->released) r |= ORFA_STREAMPROC_END;
    return r;
  }
  uint32_t Create(uint32_t flags = 0) {
    handle = ORFA_StreamCreate(44100, 1, flags, Proc, this);
    return handle;
  }
};

TEST_F(Playback, BufferLengthIsReadWhenPlayingStartsAndHeardDataIsConsumed) {
  uint32_t s = testkit::MemoryStream16(Ramp(44100), 44100, 1, 0);
  ASSERT_TRUE(ORFA_SetConfig(ORFA_CONFIG_BUFFER, 200));
  ASSERT_TRUE(ORFA_ChannelPlay(s, FALSE));
  ASSERT_TRUE(ORFA_SetConfig(ORFA_CONFIG_BUFFER, 100));
  EXPECT_EQ(Buffered(s), 2u * 8820);
  EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_FRAME), 0u);
  EXPECT_EQ(Host()->GetStreamPosition(s, 0), 2u * 8820);  // taken: what went into the buffer

  ASSERT_TRUE(ORFA_Advance(100));
  EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_FRAME), 4410u);
  EXPECT_EQ(Host()->GetStreamPosition(s, 1), 2u * 4410);
  EXPECT_EQ(Buffered(s), 2u * 8820);  // refilled
  // The data from the heard position on, not consumed by looking at it.
  for (int look = 0; look < 2; look++) {
    std::vector<int16_t> got(4);
    EXPECT_EQ(ORFA_ChannelGetData(s, got.data(), 8), 8u);
    EXPECT_EQ(got, (std::vector<int16_t>{4410, 4411, 4412, 4413}));
  }
  std::vector<float> f(2);
  EXPECT_EQ(ORFA_ChannelGetData(s, f.data(), 8 | ORFA_DATA_FLOAT), 8u);
  EXPECT_EQ(f[1], 4411.0f / 32768);

  // Stopped and played again: the new buffer length, from where it was heard.
  ASSERT_TRUE(ORFA_ChannelStop(s));
  EXPECT_EQ(ORFA_ChannelIsActive(s), uint32_t(ORFA_ACTIVE_STOPPED));
  EXPECT_EQ(Buffered(s), 0u);
  EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_FRAME), 4410u);
  ASSERT_TRUE(ORFA_ChannelPlay(s, FALSE));
  EXPECT_EQ(Buffered(s), 2u * 4410);
  ASSERT_TRUE(ORFA_Advance(10));
  EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_FRAME), 4851u);
  // A restart begins at 0.
  ASSERT_TRUE(ORFA_ChannelPlay(s, TRUE));
  EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_FRAME), 0u);
  ASSERT_TRUE(ORFA_Advance(10));
  EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_FRAME), 441u);
}

TEST_F(Playback, PauseHoldsThePosition) {
  uint32_t s = testkit::MemoryStream16(Ramp(44100), 44100, 1, 0);
  ASSERT_TRUE(ORFA_ChannelPlay(s, FALSE));
  ASSERT_TRUE(ORFA_Advance(20));
  ASSERT_TRUE(ORFA_ChannelPause(s));
  EXPECT_EQ(ORFA_ChannelIsActive(s), uint32_t(ORFA_ACTIVE_PAUSED));
  EXPECT_EQ(ORFA_ChannelGetLevel(s), ORFA_FAIL32);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_NOPLAY);
  ASSERT_TRUE(ORFA_Advance(100));
  EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_FRAME), 882u);
  ASSERT_TRUE(ORFA_ChannelPlay(s, FALSE));
  EXPECT_EQ(ORFA_ChannelIsActive(s), uint32_t(ORFA_ACTIVE_PLAYING));
  ASSERT_TRUE(ORFA_Advance(20));
  EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_FRAME), 1764u);
}

TEST_F(Playback, StallsWithoutDataAndRecoversWhenItComes) {
  ASSERT_TRUE(ORFA_SetConfig(ORFA_CONFIG_BUFFER, 100));
  Tap t;
  ASSERT_NE(t.Create(), 0u);
  ASSERT_TRUE(ORFA_ChannelPlay(t.handle, FALSE));
  EXPECT_EQ(ORFA_ChannelIsActive(t.handle), uint32_t(ORFA_ACTIVE_STALLED));
  ASSERT_TRUE(ORFA_Advance(50));
  EXPECT_EQ(ORFA_ChannelIsActive(t.handle), uint32_t(ORFA_ACTIVE_STALLED));

  // ChannelUpdate fills at once: as far as asked, or the whole buffer.
  t.released = 10000;
  ASSERT_TRUE(ORFA_ChannelUpdate(t.handle, 20));
  EXPECT_EQ(Buffered(t.handle), 2u * 882);
  EXPECT_EQ(ORFA_ChannelIsActive(t.handle), uint32_t(ORFA_ACTIVE_PLAYING));
  ASSERT_TRUE(ORFA_ChannelUpdate(t.handle, 0));
  EXPECT_EQ(Buffered(t.handle), 2u * 4410);

  // Played dry: stalled until the procedure delivers again.
  ASSERT_TRUE(ORFA_Advance(230));  // 10143 frames of time, 10000 of data
  EXPECT_EQ(ORFA_ChannelGetPosition(t.handle, ORFA_POS_FRAME), 10000u);
  EXPECT_EQ(ORFA_ChannelIsActive(t.handle), uint32_t(ORFA_ACTIVE_STALLED));
  EXPECT_EQ(ORFA_ChannelGetLevel(t.handle), 0u);
  t.released = 20000;
  ASSERT_TRUE(ORFA_Advance(10));
  EXPECT_EQ(ORFA_ChannelIsActive(t.handle), uint32_t(ORFA_ACTIVE_PLAYING));
  EXPECT_EQ(ORFA_ChannelGetPosition(t.handle, ORFA_POS_FRAME), 10441u);
  // Inside the procedure the heard position is what the clock has played.
  EXPECT_EQ(t.heard_in_proc.back(), 2u * 10441);
}

TEST_F(Playback, EndIsHeardAfterTheBufferAndAutoFreeFrees) {
  struct Row {
    const char *name;
    uint32_t flags;
  } rows[] = {{"kept", 0}, {"auto-free", ORFA_STREAM_AUTOFREE}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    static int freed;
    freed = 0;
    Tap t;
    t.released = 4410;
    t.end = true;
    ASSERT_NE(t.Create(row.flags), 0u);
    ORFA_ChannelSetSync(t.handle, ORFA_SYNC_FREE, 0, [](uint32_t, uint32_t, uint32_t, void *) { freed++; }, nullptr);
    ASSERT_TRUE(ORFA_ChannelPlay(t.handle, FALSE));
    ASSERT_TRUE(ORFA_Advance(90));
    EXPECT_EQ(ORFA_ChannelIsActive(t.handle), uint32_t(ORFA_ACTIVE_PLAYING));  // the end is not heard yet
    ASSERT_TRUE(ORFA_Advance(20));
    EXPECT_EQ(ORFA_ChannelIsActive(t.handle), uint32_t(ORFA_ACTIVE_STOPPED));
    EXPECT_EQ(freed, row.flags ? 1 : 0);
    EXPECT_EQ(ORFA_ChannelGetPosition(t.handle, ORFA_POS_FRAME), row.flags ? ORFA_FAIL64 : 4410u);
    if (!row.flags) {
      EXPECT_TRUE(ORFA_StreamFree(t.handle));
    }
  }
  // Stopping an auto-free stream frees it too.
  uint32_t s = testkit::MemoryStream16(Ramp(1000), 44100, 1, ORFA_STREAM_AUTOFREE);
  ASSERT_TRUE(ORFA_ChannelPlay(s, FALSE));
  ASSERT_TRUE(ORFA_ChannelStop(s));
  EXPECT_EQ(ORFA_ChannelIsActive(s), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
}

TEST_F(Playback, EndedMemoryStreamPlaysAgainFromTheStart) {
  uint32_t s = testkit::MemoryStream16(Ramp(441), 44100, 1, 0);
  ASSERT_TRUE(ORFA_ChannelPlay(s, FALSE));
  ASSERT_TRUE(ORFA_Advance(20));
  EXPECT_EQ(ORFA_ChannelIsActive(s), uint32_t(ORFA_ACTIVE_STOPPED));
  EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_FRAME), 441u);
  ASSERT_TRUE(ORFA_ChannelPlay(s, FALSE));
  EXPECT_EQ(ORFA_ChannelIsActive(s), uint32_t(ORFA_ACTIVE_PLAYING));
  EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_FRAME), 0u);
}

TEST_F(Playback, LevelsArePeaksOfTheNext20Milliseconds) {
  // Stereo 16-bit: left ramps up, right holds -32768 after frame 10.
  std::vector<int16_t> st(2 * 4410);
  for (size_t i = 0; i < 4410; i++) {
    st[2 * i] = int16_t(i);
    st[2 * i + 1] = i > 10 ? -32768 : 0;
  }
  uint32_t playing = testkit::MemoryStream16(st, 44100, 2, 0);
  ASSERT_TRUE(ORFA_ChannelPlay(playing, FALSE));
  ASSERT_TRUE(ORFA_Advance(10));  // heard 441 frames: the next 882 end at 1322
  EXPECT_EQ(ORFA_ChannelGetLevel(playing), 1322u | (32768u << 16));
  ASSERT_TRUE(ORFA_Advance(10));
  EXPECT_EQ(ORFA_ChannelGetLevel(playing) & 0xFFFF, 1763u);

  struct Row {
    const char *name;
    uint32_t flags;
    std::vector<uint8_t> bytes;
    uint32_t level;
  } rows[] = {
      {"8-bit mono", ORFA_SAMPLE_8BITS, {128, 192, 0, 100}, 32768u | (32768u << 16)},
      {"8-bit quiet", ORFA_SAMPLE_8BITS, {128, 130, 127}, 512u | (512u << 16)},
      {"float mono", ORFA_SAMPLE_FLOAT, {0, 0, 0, 0x3F, 0, 0, 0x80, 0xBE}, 16384u | (16384u << 16)},
      {"float over full scale", ORFA_SAMPLE_FLOAT, {0, 0, 0x20, 0xC0}, 32768u | (32768u << 16)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t s = ORFA_StreamCreateMemory(row.bytes.data(), row.bytes.size(), 44100, 1, row.flags | ORFA_STREAM_DECODE);
    EXPECT_EQ(ORFA_ChannelGetLevel(s), row.level);
    // On a decoding channel the level reading takes the data.
    EXPECT_EQ(ORFA_ChannelGetLevel(s), ORFA_FAIL32);
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ENDED);
  }
  // Mono decoding, two readings of 882 frames each.
  uint32_t mono = testkit::MemoryStream16(Ramp(4410), 44100, 1);
  EXPECT_EQ(ORFA_ChannelGetLevel(mono), 881u | (881u << 16));
  EXPECT_EQ(ORFA_ChannelGetLevel(mono), 1763u | (1763u << 16));
  EXPECT_EQ(ORFA_ChannelGetPosition(mono, ORFA_POS_FRAME), 1764u);
}

}  // namespace
