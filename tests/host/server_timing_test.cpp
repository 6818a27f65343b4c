// Device 1's timing on the private server. A counter plays throughout on the left,
// so that every frame the monitor records says which device frame it is; the
// channels under test count on the right. A play is heard within the latency the
// server reports, the heard position is where the recording is from the first
// period on, and a stop, pause or seek is heard within a device period while the
// counter plays on without a gap. Every figure is taken in the server's frames,
// none from the wall clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/pulse_daemon.h"
#include "common/testkit.h"

namespace {

using testkit::WaitFor;
constexpr uint32_t kRate = 48000;
constexpr double kCount = 16777216.0;  // counts are exact in floats below 2^24

uint64_t Frames(uint32_t h) { return ORFA_ChannelGetPosition(h, ORFA_POS_FRAME); }

// A user stream whose left side counts its frames from 1; the right is silent.
struct Counter {
  uint64_t next = 0;  // the update thread's alone
  static uint32_t Proc(uint32_t, void *buffer, uint32_t length, void *user) {
    auto *c = static_cast<Counter *>(user);
    float *out = static_cast<float *>(buffer);
    for (uint32_t i = 0; i < length / 8; i++) {
      out[2 * i] = float(double(++c->next) / kCount);
      out[2 * i + 1] = 0.0f;
    }
    return length / 8 * 8;
  }
};

// A memory stream of `frames` whose right side counts from base + 1.
uint32_t RightCounter(uint32_t base, uint32_t frames) {
  std::vector<float> samples(size_t(frames) * 2, 0.0f);
  for (uint32_t i = 0; i < frames; i++) samples[2 * i + 1] = float(double(base + i + 1) / kCount);
  return testkit::MemoryStreamFloat(samples, kRate, 2, ORFA_SAMPLE_FLOAT);
}

// The recording by counter frame: `right[a - first]` is the right side heard with
// counter frame a (0: silence). `gap` is the first counter frame that did not follow
// its predecessor, or 0.
struct Recording {
  uint64_t first = 0;
  std::vector<uint32_t> right;
  uint64_t gap = 0;
  uint64_t Last() const { return first + right.size(); }
  uint32_t RightAt(uint64_t a) const { return a >= first && a < Last() ? right[a - first] : 0; }
};

Recording Decode(const std::vector<float> &capture) {
  Recording r;
  size_t j = 0;
  while (j + 1 < capture.size() && capture[j] == 0.0f) j += 2;
  if (j + 1 >= capture.size()) return r;
  r.first = uint64_t(double(capture[j]) * kCount) - 1;
  for (; j + 1 < capture.size(); j += 2) {
    uint64_t a = uint64_t(double(capture[j]) * kCount) - 1;
    if (a != r.Last() && !r.gap) r.gap = r.Last();
    r.right.push_back(uint32_t(double(capture[j + 1]) * kCount));
  }
  return r;
}

// The counter frame last recorded.
uint64_t LastRecorded(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::streamoff size = in.tellg();
  if (size < 8) return 0;
  float frame[2];
  in.seekg(size / 8 * 8 - 8);
  in.read(reinterpret_cast<char *>(frame), 8);
  return frame[0] == 0.0f ? 0 : uint64_t(double(frame[0]) * kCount);
}

class ServerTiming : public testkit::WithPulseDaemon<> {
 protected:
  void TearDown() override {
    ORFA_SetConfig(ORFA_CONFIG_DEV_BUFFER, 40);
    testkit::WithPulseDaemon<>::TearDown();
  }
};

TEST_F(ServerTiming, PlayStopPauseAndSeekAreHeardWithinAPeriod) {
  ASSERT_TRUE(ORFA_Init(1, kRate, 0)) << ORFA_ErrorGetCode();
  ORFA_INFO info{};
  ASSERT_TRUE(ORFA_GetInfo(&info));
  ASSERT_GT(info.device_period_us, 0u);
  const uint64_t period = uint64_t(info.device_period_us) * kRate / 1000000;
  // What the server's clock and the scheduling of a busy machine may add: 2 ms.
  const uint64_t slack = kRate / 500;
  std::string path = daemon_.dir + "/capture.raw";
  pid_t recorder = testkit::StartMonitorRecording(daemon_, path);
  Counter counter;
  uint32_t a = ORFA_StreamCreate(kRate, 2, ORFA_SAMPLE_FLOAT, Counter::Proc, &counter);
  // The first channel plays at once: the heard position must move from the start.
  ASSERT_TRUE(ORFA_ChannelPlay(a, FALSE));

  struct Row {
    const char *name;
    void (*act)(uint32_t);
    uint32_t seek_to;  // frame the seek goes to; the old sound ends there
  } rows[] = {
      {"stop", [](uint32_t h) { ORFA_ChannelStop(h); }, 0},
      {"pause", [](uint32_t h) { ORFA_ChannelPause(h); }, 0},
      {"seek", [](uint32_t h) { ORFA_ChannelSetPosition(h, 72000, ORFA_POS_FRAME); }, 72000},
  };
  struct Seen {
    uint64_t play_at = 0;                            // the counter when play was called
    std::vector<std::pair<uint64_t, uint64_t>> heard;  // counter and channel positions
    uint64_t acted_at = 0;                           // the channel's position at the act
    uint32_t latency = 0;
  } seen[3];
  const uint32_t length = 2 * kRate;
  for (int r = 0; r < 3; r++) {
    uint32_t b = RightCounter(200000 * (r + 1), length);
    ASSERT_NE(b, 0u);
    seen[r].play_at = Frames(a);
    ASSERT_TRUE(ORFA_ChannelPlay(b, FALSE));
    // Sampled until a fifth of a second has been heard.
    ASSERT_TRUE(WaitFor(5, [&] {
      uint64_t ha = Frames(a), hb = Frames(b);
      seen[r].heard.push_back({ha, hb});
      return hb > kRate / 5;
    })) << rows[r].name << ": the channel is never heard";
    ORFA_GetInfo(&info);
    seen[r].latency = info.latency_ms;
    seen[r].acted_at = Frames(b);
    rows[r].act(b);
    uint64_t after = Frames(a) + kRate / 5;
    ASSERT_TRUE(WaitFor(5, [&] { return Frames(a) > after; }));
    ORFA_StreamFree(b);
  }
  uint64_t end = Frames(a);
  const bool recorded = WaitFor(10, [&] { return LastRecorded(path) > end; });
  testkit::StopMonitorRecording(recorder);
  ASSERT_TRUE(recorded) << "the monitor did not record the counter up to " << end;
  EXPECT_EQ(ORFA_GetInfo(&info) ? info.underruns : 1u, 0u);
  EXPECT_TRUE(ORFA_Free());

  Recording rec = Decode(testkit::ReadRawFloats(path));
  EXPECT_EQ(rec.gap, 0u) << "the counter skipped or repeated at frame " << rec.gap;
  for (int r = 0; r < 3; r++) {
    SCOPED_TRACE(rows[r].name);
    const uint32_t base = 200000 * (r + 1);
    auto frame_of = [&](uint64_t at) -> int64_t {  // the channel's frame heard with counter frame `at`
      uint32_t v = rec.RightAt(at);
      return v > base && v <= base + length ? int64_t(v - base - 1) : -1;
    };
    uint64_t first = rec.Last(), last = 0;
    for (uint64_t at = rec.first; at < rec.Last(); at++) {
      int64_t f = frame_of(at);
      if (f < 0 || (rows[r].seek_to && f >= rows[r].seek_to)) continue;
      first = std::min(first, at);
      last = at;
    }
    ASSERT_LT(first, rec.Last()) << "never recorded";
    EXPECT_LE(frame_of(first), int64_t(slack)) << "the start was not heard";

    // From the play to its first frame: within the latency reported and a period.
    EXPECT_LE(first - seen[r].play_at, uint64_t(seen[r].latency) * kRate / 1000 + period + slack)
        << "latency " << seen[r].latency << " ms";
    // The heard position is the recording's from the first period on.
    uint64_t before_a = 0, before_b = 0;
    for (auto [ha, hb] : seen[r].heard) {
      EXPECT_GE(ha, before_a);
      EXPECT_GE(hb, before_b);
      before_a = ha;
      before_b = hb;
      int64_t played = std::max<int64_t>(frame_of(ha), 0);
      EXPECT_NEAR(double(hb), double(played), double(period + slack)) << "at counter frame " << ha;
    }
    // What was sent ahead is taken back: the old sound ends within a period.
    EXPECT_LE(int64_t(frame_of(last)) + 1 - int64_t(seen[r].acted_at), int64_t(period + slack))
        << "heard " << frame_of(last) + 1 - int64_t(seen[r].acted_at) << " frames after the " << rows[r].name;
    if (rows[r].seek_to) {
      EXPECT_NEAR(double(frame_of(last + 1)), double(rows[r].seek_to), double(slack));
    }
    std::printf("%s: play to sound %.1f ms (latency %u ms), after the act %.1f ms, period %.1f ms\n",
                rows[r].name, (first - seen[r].play_at) * 1000.0 / kRate, seen[r].latency,
                (frame_of(last) + 1 - int64_t(seen[r].acted_at)) * 1000.0 / kRate, period * 1000.0 / kRate);
  }
}

// Busy and total time of all processors so far (/proc/stat), in clock ticks.
std::pair<uint64_t, uint64_t> ProcessorTime() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  uint64_t v[8] = {};
  stat >> cpu;
  for (uint64_t &x : v) stat >> x;
  uint64_t total = 0;
  for (uint64_t x : v) total += x;
  return {total - v[3] - v[4], total};  // less idle and waiting for I/O
}

TEST_F(ServerTiming, TwentyMillisecondsPlayWithoutUnderruns) {
  ASSERT_TRUE(ORFA_SetConfig(ORFA_CONFIG_DEV_BUFFER, 20));
  ASSERT_TRUE(ORFA_Init(1, kRate, 0)) << ORFA_ErrorGetCode();
  Counter counter;
  uint32_t a = ORFA_StreamCreate(kRate, 2, ORFA_SAMPLE_FLOAT, Counter::Proc, &counter);
  auto before = ProcessorTime();
  ASSERT_TRUE(ORFA_ChannelPlay(a, FALSE));
  // Ten seconds as the server plays them.
  EXPECT_TRUE(WaitFor(30, [&] { return Frames(a) >= 10 * kRate; }));
  auto after = ProcessorTime();
  ORFA_INFO info{};
  ASSERT_TRUE(ORFA_GetInfo(&info));
  EXPECT_TRUE(ORFA_Free());
  EXPECT_LE(info.device_buffer_ms, 21u);
  EXPECT_LE(info.latency_ms, 21u);
  double busy = double(after.first - before.first) / double(std::max<uint64_t>(after.second - before.second, 1));
  if (info.underruns && busy > 0.5)
    GTEST_SKIP() << info.underruns << " underruns while the processors were " << int(busy * 100)
                 << "% busy: a 20 ms buffer is promised on an idle machine only";
  EXPECT_EQ(info.underruns, 0u) << "processors " << int(busy * 100) << "% busy";
}

}  // namespace
