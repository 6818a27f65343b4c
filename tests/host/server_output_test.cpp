// Device 1 on the sound server: refused quietly without a server, underruns counted
// without a stuck stream, and a server that goes away ends the device's streams.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/pulse_daemon.h"
#include "common/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to `seconds` for `done`.
template <typename F>
bool WaitFor(double seconds, F done) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ServerOutput, WithoutServerDevice1IsRefusedQuietly) {
#ifndef PENDREL_HAVE_PULSE
  GTEST_SKIP() << "built without libpulse: device 1 is a silent device";
#endif
  ::setenv("PULSE_SERVER", "unix:/nonexistent/pendrel-no-server", 1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ORFA_Init(1, 48000, 0));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_DRIVER);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ORFA_GetDevice(), ORFA_FAIL32);
  // On the manual clock it needs no server, and device 0 never does.
  ASSERT_TRUE(ORFA_Init(1, 48000, ORFA_DEVICE_MANUAL_CLOCK));
  ASSERT_TRUE(ORFA_Init(0, 48000, 0));
  EXPECT_TRUE(ORFA_Free());
  ASSERT_TRUE(ORFA_SetDevice(1));
  EXPECT_TRUE(ORFA_Free());
  ::unsetenv("PULSE_SERVER");
}

using ServerOutputLive = testkit::WithPulseDaemon<>;

// A stream whose procedure stalls the update thread once, long enough for the
// server's buffer to run dry.
struct SlowStream {
  std::atomic<bool> stall{false};
  std::atomic<uint64_t> calls{0};
  static uint32_t Proc(uint32_t, void *buffer, uint32_t length, void *user) {
    auto *s = static_cast<SlowStream *>(user);
    s->calls++;
    if (s->stall.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::memset(buffer, 0, length);
    return length;
  }
};

TEST_F(ServerOutputLive, UnderrunsAreCountedAndPlayGoesOn) {
  ASSERT_TRUE(ORFA_Init(1, 48000, 0)) << ORFA_ErrorGetCode();
  SlowStream slow;
  uint32_t s = ORFA_StreamCreate(48000, 2, 0, SlowStream::Proc, &slow);
  ASSERT_NE(s, 0u);
  ASSERT_TRUE(ORFA_ChannelPlay(s, FALSE));
  ASSERT_TRUE(WaitFor(3, [&] { return ORFA_ChannelGetPosition(s, ORFA_POS_BYTE) > 0; }));
  ORFA_INFO info{};
  ASSERT_TRUE(ORFA_GetInfo(&info));
  uint32_t before = info.underruns;
  slow.stall = true;
  EXPECT_TRUE(WaitFor(5, [&] {
    ORFA_GetInfo(&info);
    return info.underruns > before;
  })) << "no underrun counted";
  // It plays on afterwards: the heard position keeps moving.
  uint64_t at = ORFA_ChannelGetPosition(s, ORFA_POS_BYTE);
  EXPECT_TRUE(WaitFor(3, [&] { return ORFA_ChannelGetPosition(s, ORFA_POS_BYTE) > at + 48000; }));
  EXPECT_NE(ORFA_ChannelIsActive(s), uint32_t(ORFA_ACTIVE_STOPPED));
  EXPECT_EQ(info.lost, 0u);
  EXPECT_TRUE(ORFA_Free());
}

std::atomic<int> g_ended{0};
void CountEnd(uint32_t, uint32_t, uint32_t, void *) { g_ended++; }

TEST_F(ServerOutputLive, ServerKilledMidPlayEndsTheStreams) {
  ASSERT_TRUE(ORFA_Init(1, 48000, 0)) << ORFA_ErrorGetCode();
  std::vector<float> tone = testkit::Sine(48000 * 5, 2, 440, 48000, 0.1);
  uint32_t kept = testkit::MemoryStreamFloat(tone, 48000, 2, ORFA_SAMPLE_FLOAT);
  uint32_t freed = testkit::MemoryStreamFloat(tone, 48000, 2, ORFA_SAMPLE_FLOAT | ORFA_STREAM_AUTOFREE);
  ASSERT_NE(kept, 0u);
  ASSERT_NE(freed, 0u);
  g_ended = 0;
  ASSERT_NE(ORFA_ChannelSetSync(kept, ORFA_SYNC_END, 0, CountEnd, nullptr), 0u);
  ASSERT_TRUE(ORFA_ChannelPlay(kept, FALSE));
  ASSERT_TRUE(ORFA_ChannelPlay(freed, FALSE));
  ASSERT_TRUE(WaitFor(3, [&] { return ORFA_ChannelGetPosition(kept, ORFA_POS_BYTE) > 0; }));

  ASSERT_EQ(::kill(daemon_.pid, SIGKILL), 0);
  ::waitpid(daemon_.pid, nullptr, 0);
  daemon_.pid = -1;
  EXPECT_TRUE(WaitFor(3, [&] { return ORFA_ChannelIsActive(kept) == ORFA_ACTIVE_STOPPED; }));
  EXPECT_TRUE(WaitFor(3, [&] {
    ORFA_CHANNELINFO ci;
    return !ORFA_ChannelGetInfo(freed, &ci);
  })) << "the auto-free stream was not freed";
  ORFA_INFO info{};
  ASSERT_TRUE(ORFA_GetInfo(&info));
  EXPECT_EQ(info.lost, 1u);
  EXPECT_EQ(g_ended.load(), 0) << "a stream cut off did not reach its end";
  // The streams stay usable as streams; playing on the lost device is refused.
  EXPECT_LT(ORFA_ChannelGetPosition(kept, ORFA_POS_BYTE), tone.size() * 4);
  EXPECT_FALSE(ORFA_ChannelPlay(kept, FALSE));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_DRIVER);
  auto start = Clock::now();
  EXPECT_TRUE(ORFA_Free());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
