// Syncs: position and end events, mix time against heard time on a playing stream,
// one-time syncs, the position argument, triggered syncs, attribute syncs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/testkit.h"

namespace {

const ORFA_HOSTFUNCTIONS *Host() {
  return static_cast<const ORFA_HOSTFUNCTIONS *>(ORFA_GetConfigPtr(ORFA_CONFIG_HOSTFUNCTIONS));
}

struct Fire {
  uint32_t sync, channel, data;
  uint64_t position;    // the 5th argument, or all ones without it
  uint64_t heard;       // the channel's own position when it fired
};

struct Log {
  std::vector<Fire> fires;
  static void Proc(uint32_t sync, uint32_t channel, uint32_t data, void *user) {
    static_cast<Log *>(user)->fires.push_back({sync, channel, data, ORFA_FAIL64, ORFA_ChannelGetPosition(channel, 0)});
  }
  static void ProcEx(uint32_t sync, uint32_t channel, uint32_t data, void *user, uint64_t position) {
    static_cast<Log *>(user)->fires.push_back({sync, channel, data, position, ORFA_ChannelGetPosition(channel, 0)});
  }
  uint32_t Set(uint32_t handle, uint32_t type, uint64_t param) {
    ORFA_SYNCPROC *proc = (type & ORFA_SYNC_POSITION_ARG) ? reinterpret_cast<ORFA_SYNCPROC *>(
                                                                reinterpret_cast<void (*)()>(ProcEx))
                                                          : Proc;
    return ORFA_ChannelSetSync(handle, type, param, proc, this);
  }
  std::vector<uint32_t> Syncs() const {
    std::vector<uint32_t> out;
    for (const Fire &f : fires) out.push_back(f.sync);
    return out;
  }
};

class Syncs : public testkit::HostTest {};

// 16-bit mono, 44100 Hz: 1 ms is 44.1 frames, 100 ms is 8820 bytes.
std::vector<int16_t> Ramp(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = int16_t(i);
  return v;
}

TEST_F(Syncs, DecodingChannelFiresWhereTheDataPassesTheEvent) {
  uint32_t s = testkit::MemoryStream16(Ramp(100), 44100, 1);  // 200 bytes
  Log log;
  uint32_t p50 = log.Set(s, ORFA_SYNC_POS | ORFA_SYNC_POSITION_ARG, 50);
  uint32_t p10 = log.Set(s, ORFA_SYNC_POS, 10);
  uint32_t once = log.Set(s, ORFA_SYNC_POS | ORFA_SYNC_ONETIME, 10);
  uint32_t end = log.Set(s, ORFA_SYNC_END | ORFA_SYNC_POSITION_ARG | ORFA_SYNC_MIXTIME, 0);
  testkit::PullBytes(s, 10);  // bytes 0-9: nothing yet
  EXPECT_TRUE(log.fires.empty());
  testkit::PullBytes(s, 60);  // 10-69: in position order, fired inside the call
  EXPECT_EQ(log.Syncs(), (std::vector<uint32_t>{p10, once, p50}));
  EXPECT_EQ(log.fires[2].position, 50u);
  EXPECT_EQ(log.fires[2].heard, 70u);
  EXPECT_EQ(log.fires[0].channel, s);
  // Again from the start: the one-time sync has gone.
  log.fires.clear();
  ASSERT_TRUE(ORFA_ChannelSetPosition(s, 0, ORFA_POS_BYTE));
  testkit::PullBytes(s, 300);
  EXPECT_EQ(log.Syncs(), (std::vector<uint32_t>{p10, p50, end}));
  EXPECT_EQ(log.fires[2].position, 200u);
  EXPECT_FALSE(ORFA_ChannelRemoveSync(s, once));
  EXPECT_TRUE(ORFA_ChannelRemoveSync(s, p10));
  // Removed syncs stay silent, and with none left the data passes without events; a
  // sync set after that is met again.
  for (uint32_t sync : {p50, end}) EXPECT_TRUE(ORFA_ChannelRemoveSync(s, sync));
  log.fires.clear();
  ASSERT_TRUE(ORFA_ChannelSetPosition(s, 0, ORFA_POS_BYTE));
  testkit::PullBytes(s, 100);
  EXPECT_TRUE(log.fires.empty());
  uint32_t p150 = log.Set(s, ORFA_SYNC_POS, 150);
  testkit::PullBytes(s, 100);
  EXPECT_EQ(log.Syncs(), (std::vector<uint32_t>{p150}));
}

TEST_F(Syncs, LoopingStreamFiresEndAtEachWrap) {
  uint32_t s = testkit::MemoryStream16(Ramp(10), 44100, 1, ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP);
  Log log;
  log.Set(s, ORFA_SYNC_END | ORFA_SYNC_POSITION_ARG, 0);
  log.Set(s, ORFA_SYNC_POS | ORFA_SYNC_POSITION_ARG, 4);
  testkit::PullBytes(s, 50);  // 2.5 passes
  std::vector<uint64_t> positions;
  for (const Fire &f : log.fires) positions.push_back(f.position);
  EXPECT_EQ(positions, (std::vector<uint64_t>{4, 20, 4, 20, 4}));
}

// On a playing stream a mix-time sync fires when its data goes into the buffer, any
// other when the clock has played it.
TEST_F(Syncs, MixTimeAgainstHeardTimeOnAPlayingStream) {
  ASSERT_TRUE(ORFA_SetConfig(ORFA_CONFIG_BUFFER, 100));
  uint32_t s = testkit::MemoryStream16(Ramp(44100), 44100, 1, 0);
  Log log;
  const uint64_t at = 2 * 3000;  // frame 3000, 68 ms in
  uint32_t mix = log.Set(s, ORFA_SYNC_POS | ORFA_SYNC_MIXTIME, at);
  uint32_t heard = log.Set(s, ORFA_SYNC_POS | ORFA_SYNC_POSITION_ARG, at);
  uint32_t end_heard = log.Set(s, ORFA_SYNC_END, 0);
  uint32_t end_mix = log.Set(s, ORFA_SYNC_END | ORFA_SYNC_MIXTIME, 0);
  ASSERT_TRUE(ORFA_ChannelPlay(s, FALSE));  // buffers 100 ms
  EXPECT_EQ(log.Syncs(), (std::vector<uint32_t>{mix}));
  EXPECT_EQ(log.fires[0].heard, 0u);
  ASSERT_TRUE(ORFA_Advance(60));  // 2646 frames heard
  EXPECT_EQ(log.fires.size(), 1u);
  ASSERT_TRUE(ORFA_Advance(10));  // 3087 frames heard: the position has been played
  ASSERT_EQ(log.Syncs(), (std::vector<uint32_t>{mix, heard}));
  EXPECT_EQ(log.fires[1].position, at);
  EXPECT_EQ(log.fires[1].heard, 2u * 3087);
  // The end is buffered 100 ms before it is heard.
  ASSERT_TRUE(ORFA_Advance(830));  // 39690 frames heard, the buffer reaches the end
  EXPECT_EQ(log.Syncs(), (std::vector<uint32_t>{mix, heard, end_mix}));
  EXPECT_EQ(ORFA_ChannelIsActive(s), uint32_t(ORFA_ACTIVE_PLAYING));
  ASSERT_TRUE(ORFA_Advance(100));
  EXPECT_EQ(log.Syncs(), (std::vector<uint32_t>{mix, heard, end_mix, end_heard}));
  EXPECT_EQ(log.fires[3].heard, 88200u);
  EXPECT_EQ(ORFA_ChannelIsActive(s), uint32_t(ORFA_ACTIVE_STOPPED));
  ORFA_SetConfig(ORFA_CONFIG_BUFFER, 500);
}

TEST_F(Syncs, HeardTimeSyncSetOnDataAlreadyBuffered) {
  uint32_t s = testkit::MemoryStream16(Ramp(44100), 44100, 1, 0);
  ASSERT_TRUE(ORFA_ChannelPlay(s, FALSE));  // 500 ms buffered
  Log log;
  log.Set(s, ORFA_SYNC_POS, 2 * 4410);  // 100 ms in
  ASSERT_TRUE(ORFA_Advance(90));
  EXPECT_TRUE(log.fires.empty());
  ASSERT_TRUE(ORFA_Advance(20));
  EXPECT_EQ(log.fires.size(), 1u);
}

// NewSync syncs fire only when triggered: mix-time types at once, others when the
// position is heard (playing) or taken past (decoding).
TEST_F(Syncs, TriggeredSyncsWaitForTheirPosition) {
  Log log;
  uint32_t playing = testkit::MemoryStream16(Ramp(44100), 44100, 1, 0);
  uint32_t decoding = testkit::MemoryStream16(Ramp(44100), 44100, 1);
  uint32_t at_once = Host()->NewSync(playing, ORFA_SYNC_MIXTIME, Log::Proc, &log);
  uint32_t when_heard = Host()->NewSync(playing, 0, Log::Proc, &log);
  uint32_t when_taken = Host()->NewSync(decoding, ORFA_SYNC_POSITION_ARG,
                                        reinterpret_cast<ORFA_SYNCPROC *>(reinterpret_cast<void (*)()>(Log::ProcEx)),
                                        &log);
  ASSERT_NE(at_once, 0u);
  ASSERT_TRUE(ORFA_ChannelPlay(playing, FALSE));
  testkit::PullBytes(decoding, 1000);
  testkit::PullBytes(playing, 1000);  // no event of their own
  EXPECT_TRUE(log.fires.empty());

  EXPECT_TRUE(Host()->TriggerSync(playing, at_once, 123456, 7));
  ASSERT_EQ(log.Syncs(), (std::vector<uint32_t>{at_once}));
  EXPECT_EQ(log.fires[0].data, 7u);
  EXPECT_TRUE(Host()->TriggerSync(playing, when_heard, 2 * 2205, 8));  // 50 ms in
  EXPECT_TRUE(Host()->TriggerSync(decoding, when_taken, 1500, 9));
  ASSERT_TRUE(ORFA_Advance(40));
  testkit::PullBytes(decoding, 500);  // taken up to 1500, not past it
  EXPECT_EQ(log.fires.size(), 1u);
  ASSERT_TRUE(ORFA_Advance(20));
  testkit::PullBytes(decoding, 2);
  ASSERT_EQ(log.Syncs(), (std::vector<uint32_t>{at_once, when_heard, when_taken}));
  EXPECT_EQ(log.fires[1].data, 8u);
  EXPECT_EQ(log.fires[2].position, 1500u);
  EXPECT_EQ(log.fires[2].data, 9u);
  // Triggered again for a position already taken: at once.
  EXPECT_TRUE(Host()->TriggerSync(decoding, when_taken, 10, 10));
  EXPECT_EQ(log.fires.size(), 4u);

  EXPECT_FALSE(Host()->TriggerSync(playing, when_taken, 0, 0));  // another channel's sync
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  EXPECT_FALSE(Host()->TriggerSync(0x7FFFFF00, at_once, 0, 0));
}

// Events triggered on one thread while another reads the decoding stream fire once
// each, on whichever thread sees the data pass them: the read moves the position
// without the leaf lock, the trigger decides under it.
TEST_F(Syncs, TriggeredEventsRacingAReadFireOnceEach) {
  const uint32_t kEvents = 2000;
  const std::vector<int16_t> samples = Ramp(200000);  // 400000 bytes
  uint32_t s = testkit::MemoryStream16(samples, 44100, 1);
  struct Count {
    std::vector<std::atomic<uint32_t>> fired;
    static void Proc(uint32_t, uint32_t, uint32_t data, void *user) {
      static_cast<Count *>(user)->fired[data]++;
    }
  } count{std::vector<std::atomic<uint32_t>>(kEvents)};
  uint32_t sync = Host()->NewSync(s, 0, Count::Proc, &count);
  ASSERT_NE(sync, 0u);
  std::atomic<uint64_t> read{0};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(64);
    uint32_t r;
    while ((r = ORFA_ChannelGetData(s, buffer.data(), 64)) != ORFA_FAIL32) read += r;
  });
  // Each event a little ahead of the data read so far: some fall behind the reader
  // before they are set, most are passed later.
  for (uint32_t i = 0; i < kEvents; i++) {
    uint64_t at = read.load() + (i % 7) * 16;
    if (at >= 400000) at = i;
    EXPECT_TRUE(Host()->TriggerSync(s, sync, at, i));
  }
  reader.join();
  for (uint32_t i = 0; i < kEvents; i++) ASSERT_EQ(count.fired[i].load(), 1u) << "event " << i;
}

TEST_F(Syncs, AttributeSyncsGetTheAttributeAndFreeSyncsFireOnFree) {
  uint32_t s = testkit::MemoryStream16(Ramp(100), 44100, 1);
  Log log;
  uint32_t attrib = log.Set(s, ORFA_SYNC_ATTRIB | ORFA_SYNC_MIXTIME, 0);
  uint32_t once = log.Set(s, ORFA_SYNC_ATTRIB | ORFA_SYNC_ONETIME, 0);
  uint32_t freed = log.Set(s, ORFA_SYNC_FREE | ORFA_SYNC_POSITION_ARG, 0);
  testkit::PullBytes(s, 20);
  ASSERT_TRUE(ORFA_ChannelSetAttribute(s, ORFA_ATTRIB_PAN, 0.5f));
  ASSERT_TRUE(ORFA_ChannelSetAttribute(s, ORFA_ATTRIB_QUALITY, 3));
  EXPECT_EQ(log.Syncs(), (std::vector<uint32_t>{attrib, once, attrib}));
  EXPECT_EQ(log.fires[0].data, uint32_t(ORFA_ATTRIB_PAN));
  EXPECT_EQ(log.fires[2].data, uint32_t(ORFA_ATTRIB_QUALITY));
  EXPECT_FALSE(ORFA_ChannelSetAttribute(s, 5, 1));
  EXPECT_EQ(log.fires.size(), 3u);
  ASSERT_TRUE(ORFA_StreamFree(s));
  ASSERT_EQ(log.fires.size(), 4u);
  EXPECT_EQ(log.fires[3].sync, freed);
  EXPECT_EQ(log.fires[3].position, 20u);
}

TEST_F(Syncs, DeviceFreeFiresFreeSyncsOfItsChannels) {
  Log log;
  uint32_t a = testkit::MemoryStream16(Ramp(10), 44100, 1);
  uint32_t b = testkit::MemoryStream16(Ramp(10), 44100, 1, 0);
  log.Set(a, ORFA_SYNC_FREE, 0);
  log.Set(b, ORFA_SYNC_FREE, 0);
  ASSERT_TRUE(ORFA_Free());
  ASSERT_EQ(log.fires.size(), 2u);
  EXPECT_EQ(log.fires[0].channel, a);
  EXPECT_EQ(log.fires[1].channel, b);
  ASSERT_TRUE(ORFA_Init(0, 44100, ORFA_DEVICE_MANUAL_CLOCK));  // for TearDown
}

}  // namespace
