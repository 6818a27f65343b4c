// Device 1 on the sound server: refused quietly without a server, underruns counted
// without a stuck stream, and a server that goes away ends the device's streams.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/pulse_fixture.h"
#include "common/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using testkit::WaitFor;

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

TEST_F(ServerOutputLive, StreamsAreMixedWithRateVolumeAndPan) {
  // A 24 kHz mono tone on the 48 kHz device at volume 0.5, panned hard right, after
  // a silent lead-in: the monitor hears it on the right only, at a quarter of full
  // scale, at the same pitch and for the same time.
  const uint32_t rate = 24000, lead = rate / 5, tone_frames = rate;
  std::vector<float> samples(lead, 0.0f);
  std::vector<float> tone = testkit::Sine(tone_frames, 1, 440, rate, 0.5);
  samples.insert(samples.end(), tone.begin(), tone.end());
  samples.resize(samples.size() + rate / 5, 0.0f);
  ASSERT_TRUE(ORFA_Init(1, kDaemonRate, 0)) << ORFA_ErrorGetCode();
  uint32_t s = testkit::MemoryStreamFloat(samples, rate, 1, ORFA_SAMPLE_FLOAT);
  ASSERT_NE(s, 0u);
  ASSERT_TRUE(ORFA_ChannelSetAttribute(s, ORFA_ATTRIB_VOL, 0.5f));
  ASSERT_TRUE(ORFA_ChannelSetAttribute(s, ORFA_ATTRIB_PAN, 1.0f));
  std::string capture_path = daemon_.dir + "/capture.raw";
  pid_t recorder = testkit::StartMonitorRecording(daemon_, capture_path);
  ASSERT_TRUE(ORFA_ChannelPlay(s, FALSE));
  EXPECT_TRUE(WaitFor(5, [&] { return ORFA_ChannelIsActive(s) == ORFA_ACTIVE_STOPPED; }));
  // The tone and 100 ms of the silence after it.
  const bool whole = testkit::WaitForRecordedFrames(
      capture_path, uint64_t(tone_frames) * kDaemonRate / rate + kDaemonRate / 10, 10);
  testkit::StopMonitorRecording(recorder);
  EXPECT_TRUE(whole) << "the monitor did not record the whole tone";
  EXPECT_TRUE(ORFA_Free());

  std::vector<float> capture = testkit::ReadRawFloats(capture_path);
  size_t first = capture.size(), last = 0;
  for (size_t i = 0; i < capture.size(); i++) {
    if (capture[i] == 0.0f) continue;
    EXPECT_EQ(i % 2, 1u) << "sound on the left at frame " << i / 2;
    first = std::min(first, i / 2);
    last = i / 2;
  }
  ASSERT_LT(first, last) << "the monitor recorded only silence";
  // The tone's first and last samples lie near zero: allow a few frames at each end.
  EXPECT_NEAR(double(last - first + 1), double(tone_frames) * kDaemonRate / rate, 8.0);
  std::vector<float> heard(capture.begin() + long(2 * first), capture.begin() + long(2 * last + 2));
  // Linear interpolation of this tone leaves about 61 dB.
  EXPECT_GT(testkit::SinadDb(heard, 2, 1, 440, kDaemonRate, 100), 55.0);
  double peak = 0;
  for (size_t i = 1; i < heard.size(); i += 2) peak = std::max(peak, double(std::fabs(heard[i])));
  EXPECT_NEAR(peak, 0.25, 0.001);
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

  // The device opened again on the manual clock needs no server: the lost one is forgotten.
  ASSERT_TRUE(ORFA_Init(1, 48000, ORFA_DEVICE_MANUAL_CLOCK));
  ASSERT_TRUE(ORFA_GetInfo(&info));
  EXPECT_EQ(info.lost, 0u);
  const uint32_t again = testkit::MemoryStreamFloat(tone, 48000, 2, ORFA_SAMPLE_FLOAT);
  ASSERT_NE(again, 0u);
  EXPECT_TRUE(ORFA_ChannelPlay(again, FALSE));
  EXPECT_TRUE(ORFA_Free());
}

// Two null sinks: the default is device 1, the other device 2, each with the
// server's name and description; device 2 plays to its own sink only.
class ServerSinks : public testkit::WithPulseDaemon<> {
 protected:
  ServerSinks() { more_sinks_ = {"second"}; }
};

TEST_F(ServerSinks, EachSinkIsADevice) {
  ORFA_DEVICEINFO info{};
  ASSERT_TRUE(ORFA_GetDeviceInfo(0, &info));
  EXPECT_STREQ(info.name, "No sound");
  EXPECT_STREQ(info.driver, "");
  struct Row {
    uint32_t device;
    const char *name, *description;
    uint32_t flags;
  } rows[] = {{1, "out", "out-desc", ORFA_DEVICE_ENABLED | ORFA_DEVICE_DEFAULT},
              {2, "second", "second-desc", ORFA_DEVICE_ENABLED}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.device);
    ASSERT_TRUE(ORFA_GetDeviceInfo(r.device, &info)) << ORFA_ErrorGetCode();
    EXPECT_STREQ(info.driver, r.name);
    EXPECT_STREQ(info.name, r.description);
    EXPECT_EQ(info.flags, r.flags);
  }
  EXPECT_FALSE(ORFA_GetDeviceInfo(3, &info));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_DEVICE);
  EXPECT_FALSE(ORFA_GetDeviceInfo(1, nullptr));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM);
  EXPECT_FALSE(ORFA_Init(3, 48000, 0));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_DEVICE);

  // A tone on device 2 is heard on the second sink and not on the first.
  std::string first = daemon_.dir + "/first.raw", second = daemon_.dir + "/second.raw";
  pid_t rec_first = testkit::StartMonitorRecording(daemon_, first, "out");
  pid_t rec_second = testkit::StartMonitorRecording(daemon_, second, "second");
  ASSERT_TRUE(ORFA_Init(2, kDaemonRate, 0)) << ORFA_ErrorGetCode();
  ASSERT_TRUE(ORFA_GetDeviceInfo(2, &info));
  EXPECT_EQ(info.flags, uint32_t(ORFA_DEVICE_ENABLED | ORFA_DEVICE_INIT));
  std::vector<float> tone = testkit::Sine(4800, 2, 440, 48000, 0.5);
  uint32_t s = testkit::MemoryStreamFloat(tone, 48000, 2, ORFA_SAMPLE_FLOAT);
  ASSERT_TRUE(ORFA_ChannelPlay(s, FALSE));
  EXPECT_TRUE(WaitFor(5, [&] { return ORFA_ChannelIsActive(s) == ORFA_ACTIVE_STOPPED; }));
  const bool whole = testkit::WaitForRecording(second, tone, 10);
  // The first sink's monitor has recorded past the tone's end by now.
  const uint64_t past = testkit::CapturedFrames(first) + 4800;
  const bool first_on = WaitFor(10, [&] { return testkit::CapturedFrames(first) > past; });
  testkit::StopMonitorRecording(rec_first);
  testkit::StopMonitorRecording(rec_second);
  EXPECT_TRUE(ORFA_Free());
  EXPECT_TRUE(whole) << "the second sink did not play the tone";
  EXPECT_TRUE(first_on);
  std::vector<float> heard = testkit::ReadRawFloats(second);
  long offset = testkit::AlignCapture(heard, tone);
  ASSERT_GE(offset, 0) << "the second sink recorded only silence";
  EXPECT_LT(testkit::ResidualDb(heard, offset, tone), -100.0);
  for (float v : testkit::ReadRawFloats(first)) ASSERT_EQ(v, 0.0f) << "the first sink played";
}

}  // namespace
