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
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/pulse_fixture.h"
#include "common/reference_clock.h"
#include "common/testkit.h"

namespace {

using testkit::WaitFor;
constexpr uint32_t kRate = 48000;
constexpr double kCount = testkit::kCounterScale;

uint64_t Frames(uint32_t h) { return ORFA_ChannelGetPosition(h, ORFA_POS_FRAME); }
double Ms(int64_t frames) { return frames * 1000.0 / kRate; }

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

// The channel frame heard with counter frame `n` of a recording whose right side
// counts a channel's frames from base + 1 for `length` frames; -1 for none of them.
int64_t FrameOf(const testkit::CounterRecording &rec, uint64_t n, uint32_t base, uint32_t length) {
  uint32_t v = uint32_t(double(rec.RightAt(n)) * kCount);
  return v > base && v <= base + length ? int64_t(v - base - 1) : -1;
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

// The share of the processors busy between two readings of ProcessorTime.
double Busy(std::pair<uint64_t, uint64_t> before, std::pair<uint64_t, uint64_t> after) {
  return double(after.first - before.first) / double(std::max<uint64_t>(after.second - before.second, 1));
}

// Instrumented builds run the update thread several times slower: on a busy machine
// even the default buffer may run dry, and a recording with a gap says nothing of
// the timing.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif

// Ends a run that has played on the server since `before`: waits for the monitor to
// record the reference counter past `end`, stops the recording, frees ORFA and decodes
// what was recorded into `rec`. Skips, saying why, where an instrumented build on a busy
// machine ran the device dry; the caller returns on IsSkipped() or HasFatalFailure().
void EndRun(pid_t recorder, const std::string &path, int64_t end, std::pair<uint64_t, uint64_t> before,
            testkit::CounterRecording *rec) {
  const bool recorded = WaitFor(10, [&] { return int64_t(testkit::LastCounterRecorded(path)) > end; });
  testkit::StopMonitorRecording(recorder);
  ORFA_INFO info{};
  ASSERT_TRUE(ORFA_GetInfo(&info));
  EXPECT_TRUE(ORFA_Free());
  ASSERT_TRUE(recorded) << "the monitor did not record the counter up to " << end;
  const double busy = Busy(before, ProcessorTime());
  if (kInstrumented && info.underruns && busy > 0.5)
    GTEST_SKIP() << info.underruns << " underruns in an instrumented build with the processors " << int(busy * 100)
                 << "% busy";
  EXPECT_EQ(info.underruns, 0u);
  *rec = testkit::DecodeCounter(testkit::ReadRawFloats(path));
}

// The longest this machine held a polling thread off beyond its 1 ms sleep, in
// frames: the device's update thread, which moves the heard position and takes
// back what was sent ahead, may be held off as long.
struct HoldOff {
  std::chrono::steady_clock::time_point last{};
  int64_t worst = 0;
  void Poll() {
    auto now = std::chrono::steady_clock::now();
    if (last != std::chrono::steady_clock::time_point{})
      worst = std::max<int64_t>(worst, (now - last - std::chrono::milliseconds(1)) / std::chrono::microseconds(1) *
                                           int64_t(kRate) / 1000000);
    last = now;
  }
};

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
  // What the server's clock and the scheduling of a busy machine may add (the
  // update thread woken late holds the heard position back, and a retraction is
  // placed later while the server's answers come back slowly): 5 ms.
  const uint64_t slack = kRate / 200;
  std::string path = daemon_.dir + "/capture.raw";
  pid_t recorder = testkit::StartMonitorRecording(daemon_, path);
  const auto before = ProcessorTime();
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
  HoldOff held;
  for (int r = 0; r < 3; r++) {
    uint32_t b = RightCounter(200000 * (r + 1), length);
    ASSERT_NE(b, 0u);
    seen[r].play_at = Frames(a);
    ASSERT_TRUE(ORFA_ChannelPlay(b, FALSE));
    held.last = {};
    // Sampled until a fifth of a second has been heard.
    ASSERT_TRUE(WaitFor(5, [&] {
      held.Poll();
      uint64_t ha = Frames(a), hb = Frames(b);
      seen[r].heard.push_back({ha, hb});
      return hb > kRate / 5;
    })) << rows[r].name << ": the channel is never heard";
    ORFA_GetInfo(&info);
    seen[r].latency = info.latency_ms;
    seen[r].acted_at = Frames(b);
    rows[r].act(b);
    uint64_t after = Frames(a) + kRate / 5;
    held.last = {};
    ASSERT_TRUE(WaitFor(5, [&] {
      held.Poll();
      return Frames(a) > after;
    }));
    ORFA_StreamFree(b);
  }
  testkit::CounterRecording rec;
  EndRun(recorder, path, int64_t(Frames(a)), before, &rec);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(rec.gap, 0u) << "the counter skipped or repeated at frame " << rec.gap;
  for (int r = 0; r < 3; r++) {
    SCOPED_TRACE(rows[r].name);
    const uint32_t base = 200000 * (r + 1);
    auto frame_of = [&](uint64_t at) { return FrameOf(rec, at, base, length); };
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
    const uint64_t late = uint64_t(held.worst);
    EXPECT_LE(first - seen[r].play_at, uint64_t(seen[r].latency) * kRate / 1000 + period + slack + late)
        << "latency " << seen[r].latency << " ms";
    // The heard position is the recording's from the first period on.
    uint64_t before_a = 0, before_b = 0;
    for (auto [ha, hb] : seen[r].heard) {
      EXPECT_GE(ha, before_a);
      EXPECT_GE(hb, before_b);
      before_a = ha;
      before_b = hb;
      int64_t played = std::max<int64_t>(frame_of(ha), 0);
      EXPECT_NEAR(double(hb), double(played), double(period + slack + late)) << "at counter frame " << ha;
    }
    // What was sent ahead is taken back: the old sound ends within a period.
    EXPECT_LE(int64_t(frame_of(last)) + 1 - int64_t(seen[r].acted_at), int64_t(period + slack + late))
        << "heard " << frame_of(last) + 1 - int64_t(seen[r].acted_at) << " frames after the " << rows[r].name
        << "; the machine held threads off for " << Ms(int64_t(late)) << " ms";
    if (rows[r].seek_to) {
      EXPECT_NEAR(double(frame_of(last + 1)), double(rows[r].seek_to), double(kRate / 500));
    }
    std::printf("%s: play to sound %.1f ms (latency %u ms), after the act %.1f ms, period %.1f ms\n",
                rows[r].name, (first - seen[r].play_at) * 1000.0 / kRate, seen[r].latency,
                (frame_of(last) + 1 - int64_t(seen[r].acted_at)) * 1000.0 / kRate, period * 1000.0 / kRate);
  }
}

// A heard-time sync and the moment it fired on the reference clock.
struct Fired {
  testkit::ReferenceClock *clock = nullptr;
  uint64_t frame = 0;  // the channel frame whose playing it marks
  std::atomic<int64_t> at{-1};
};
void RecordFiring(uint32_t, uint32_t, uint32_t, void *user) {
  auto *f = static_cast<Fired *>(user);
  if (f->at < 0) f->at = testkit::ReferenceFrame(f->clock);
}

// The same against a clock of the server's own: a counter the test plays on the left
// through its own stream. What the library reports is then held against what the
// server played when, not against the library's own idea of it.
TEST_F(ServerTiming, PlaySyncsAndStopAgainstTheServersClock) {
  std::string why;
  std::unique_ptr<testkit::ReferenceClock, void (*)(testkit::ReferenceClock *)> clock(
      testkit::StartReferenceClock("out", kRate, &why), testkit::StopReferenceClock);
  ASSERT_TRUE(clock) << why;
  auto now = [&] { return testkit::ReferenceFrame(clock.get()); };
  ASSERT_TRUE(ORFA_Init(1, kRate, 0)) << ORFA_ErrorGetCode();
  ORFA_INFO info{};
  ASSERT_TRUE(ORFA_GetInfo(&info));
  const int64_t period = int64_t(info.device_period_us) * kRate / 1000000;
  // The reference's timing is the server's interpolated by libpulse and read across
  // a lock, and a busy machine wakes the device's update thread late, which holds
  // the heard position and the syncs back: 5 ms.
  const int64_t slack = kRate * 5 / 1000;
  std::string path = daemon_.dir + "/capture.raw";
  pid_t recorder = testkit::StartMonitorRecording(daemon_, path);

  // One second counted on the right, with heard-time syncs through it and at its end.
  const uint32_t length = kRate;
  uint32_t b = RightCounter(0, length);
  ASSERT_NE(b, 0u);
  Fired fired[5];
  const uint64_t marks[] = {0, 4800, 24000, 43200};
  for (int i = 0; i < 4; i++) {
    fired[i].clock = clock.get();
    fired[i].frame = marks[i];
    ASSERT_NE(ORFA_ChannelSetSync(b, ORFA_SYNC_POS, marks[i] * 8, RecordFiring, &fired[i]), 0u);
  }
  fired[4].clock = clock.get();
  fired[4].frame = length;  // the end: its last frame has played
  ASSERT_NE(ORFA_ChannelSetSync(b, ORFA_SYNC_END, 0, RecordFiring, &fired[4]), 0u);
  struct Sample {
    int64_t before, heard, after;  // reference frames around a heard position
  };
  std::vector<Sample> samples;
  samples.reserve(100000);
  const auto before = ProcessorTime();
  const int64_t play_at = now();
  ASSERT_TRUE(ORFA_ChannelPlay(b, FALSE));
  HoldOff held;
  EXPECT_TRUE(WaitFor(5, [&] {
    held.Poll();
    int64_t before = now();
    int64_t heard = int64_t(Frames(b));
    samples.push_back({before, heard, now()});
    return ORFA_ChannelIsActive(b) == ORFA_ACTIVE_STOPPED;
  }));
  ORFA_GetInfo(&info);
  const uint32_t latency_ms = info.latency_ms;
  EXPECT_TRUE(WaitFor(5, [&] { return fired[4].at >= 0; })) << "no end sync";

  // A stop: the sound ends within a period of the call.
  uint32_t c = RightCounter(2 * length, 5 * kRate);
  ASSERT_TRUE(ORFA_ChannelPlay(c, FALSE));
  ASSERT_TRUE(WaitFor(5, [&] { return Frames(c) > kRate / 5; }));
  const int64_t stop_at = now();
  ORFA_ChannelStop(c);
  const int64_t end = now() + kRate / 5;
  ASSERT_TRUE(WaitFor(5, [&] { return now() > end; }));
  testkit::CounterRecording rec;
  EndRun(recorder, path, end, before, &rec);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(rec.gap, 0u) << "the reference counter is out of place from frame " << rec.gap;
  int64_t first = -1, last = -1;  // reference frames where b's frame 0 played and its last
  int64_t c_last = -1;            // and of the last sound of c
  for (uint64_t n = rec.first; n < rec.Last(); n++) {
    int64_t f = FrameOf(rec, n, 0, length);
    if (f >= 0 && first < 0) {
      // The server drops what reaches it after it has read past the place: a start
      // written a few milliseconds late loses those.
      EXPECT_LE(f, slack) << "the start was not heard";
      first = int64_t(n) - f;
    }
    if (f == int64_t(length) - 1) last = int64_t(n);
    if (FrameOf(rec, n, 2 * length, 5 * kRate) >= 0) c_last = int64_t(n);
  }
  ASSERT_GE(first, 0) << "the channel was not heard";
  ASSERT_GT(last, first) << "the end was not heard";
  ASSERT_GE(c_last, 0) << "the second channel was not heard";
  // Frame f of b played at reference frame first + f: the channel plays without a gap.
  EXPECT_EQ(last - first, int64_t(length) - 1);
  EXPECT_LE(first - play_at, int64_t(latency_ms) * kRate / 1000 + period + slack)
      << "heard " << Ms(first - play_at) << " ms after the play, latency " << latency_ms << " ms";
  const int64_t late = held.worst;  // also holds the syncs back
  // The heard position is the frame played as of the device's last period, from the
  // first period on; it is never ahead of the server and never steps back.
  auto played = [&](int64_t n) { return std::clamp<int64_t>(n - first, 0, length); };
  int64_t previous = 0;
  for (const Sample &s : samples) {
    ASSERT_GE(s.heard, previous) << "the heard position stepped back";
    previous = s.heard;
    if (s.before < 0 || played(s.after) >= int64_t(length)) continue;
    EXPECT_GE(s.heard, played(s.before) - period - slack - late)
        << "behind at reference frame " << s.before << ", the machine held threads off for " << Ms(late) << " ms";
    EXPECT_LE(s.heard, played(s.after) + slack) << "ahead at reference frame " << s.after;
  }
  // A heard-time sync fires when its frame plays, within a period.
  for (const Fired &f : fired) {
    SCOPED_TRACE(f.frame);
    ASSERT_GE(f.at.load(), 0) << "never fired";
    const int64_t due = first + int64_t(f.frame);
    EXPECT_GE(f.at.load(), due - slack) << "fired before its frame played";
    EXPECT_LE(f.at.load(), due + period + slack + late)
        << Ms(f.at.load() - due) << " ms late; the machine held threads off for " << Ms(late) << " ms";
  }
  EXPECT_LE(c_last + 1 - stop_at, period + slack) << "heard " << Ms(c_last + 1 - stop_at) << " ms after the stop";
  std::printf("play to sound %.1f ms (latency %u ms); stop to silence %.1f ms; period %.1f ms; held off %.1f ms\n",
              Ms(first - play_at), latency_ms, Ms(c_last + 1 - stop_at), Ms(period), Ms(late));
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
  const double busy = Busy(before, after);
  if (info.underruns && busy > 0.5)
    GTEST_SKIP() << info.underruns << " underruns while the processors were " << int(busy * 100)
                 << "% busy: a 20 ms buffer is promised on an idle machine only";
  EXPECT_EQ(info.underruns, 0u) << "processors " << int(busy * 100) << "% busy";
}

}  // namespace
