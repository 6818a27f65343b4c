// pendrel-mix --play against a private sound server: what the server's monitor
// records is the file the same run wrote, frame for frame; Ctrl-C stops at once;
// without a server it fails with a message.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/pulse_fixture.h"
#include "tools/tool_fixture.h"

namespace {

using tooltest::PendrelMixTest;

using PendrelMixPlay = testkit::WithPulseDaemon<PendrelMixTest>;

// Waits until the recording holds the whole of `expected` (frames of 2 floats), stops
// it and checks that it recorded `expected` frame for frame; returns the recording.
std::vector<float> ExpectRecorded(pid_t recorder, const std::string &capture, const std::vector<float> &expected) {
  const bool whole = testkit::WaitForRecording(capture, expected, 10);
  testkit::StopMonitorRecording(recorder);
  EXPECT_TRUE(whole) << "the monitor did not record the whole mix";
  std::vector<float> sound = testkit::ReadRawFloats(capture);
  long offset = testkit::AlignCapture(sound, expected);
  EXPECT_GE(offset, 0) << "the monitor recorded only silence";
  if (offset >= 0) {
    EXPECT_LT(testkit::ResidualDb(sound, offset, expected), -100.0);
  }
  return sound;
}

TEST_F(PendrelMixPlay, PlaysWhatItWrites) {
  // Mono noise after a silent lead-in, delayed and panned: the file and the sound
  // both carry the mix's placement.
  std::vector<float> input(48000 / 5, 0.0f);
  std::vector<float> noise = testkit::Noise(48000, 1, 77, 0.4f);
  input.insert(input.end(), noise.begin(), noise.end());
  std::string in = Write("in.wav", 48000, 1, input);
  std::string capture = Path("capture.raw");
  pid_t recorder = testkit::StartMonitorRecording(daemon_, capture);
  tooltest::Outcome r = Mix({"--play", "-o", Path("out.wav"), "--format", "float", in, "--delay", "0.1", "--pan", "-0.5"});
  tooltest::Sound written = r.code == 0 ? Read(Path("out.wav")) : tooltest::Sound{};
  const bool whole = testkit::WaitForRecording(capture, written.samples, 10);
  testkit::StopMonitorRecording(recorder);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("out.wav"), std::string::npos) << r.out;
  EXPECT_TRUE(whole) << "the monitor did not record the whole mix";

  ASSERT_EQ(written.channels, 2);
  ASSERT_EQ(written.frames(), input.size() + 4800);
  std::vector<float> sound = testkit::ReadRawFloats(capture);
  long offset = testkit::AlignCapture(sound, written.samples);
  ASSERT_GE(offset, 0) << "the monitor recorded only silence";
  EXPECT_LT(testkit::ResidualDb(sound, offset, written.samples), -100.0);
}

TEST_F(PendrelMixPlay, SurroundMixIsHeardFoldedToStereo) {
  // A 5.1 mix with noise on the centre and other noise on the LFE: the stereo sound
  // is the centre at -3 dB on both sides, scaled so that full scale cannot clip
  // (1/sqrt2 over 1 + sqrt2), and no LFE.
  std::vector<float> lead(48000 / 5, 0.0f), centre = lead, lfe = lead;
  std::vector<float> a = testkit::Noise(24000, 1, 5, 0.5f), b = testkit::Noise(24000, 1, 6, 0.5f);
  centre.insert(centre.end(), a.begin(), a.end());
  lfe.insert(lfe.end(), b.begin(), b.end());
  std::string c = Write("centre.wav", 48000, 1, centre), l = Write("lfe.wav", 48000, 1, lfe);
  std::string capture = Path("capture.raw");
  pid_t recorder = testkit::StartMonitorRecording(daemon_, capture);
  tooltest::Outcome r = Mix({"--play", "--channels", "6", "-o", Path("out.wav"), "--format", "float", c,
                             "--speakers", "2:left", l, "--speakers", "2:right"});
  tooltest::Sound written = r.code == 0 ? Read(Path("out.wav")) : tooltest::Sound{};
  const double gain = std::sqrt(0.5) / (1 + std::sqrt(2.0));
  std::vector<float> expected;
  for (size_t i = 0; written.channels == 6 && i < written.frames(); i++) {
    float v = float(gain * written.at(i, 2));
    expected.insert(expected.end(), {v, v});
  }
  ExpectRecorded(recorder, capture, expected);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(written.channels, 6);
}

TEST_F(PendrelMixPlay, TenChannelsAreHeardFoldedWithoutClipping) {
  // Every channel of a 10-channel mix near full scale: the server hears odd channels
  // on the left and even ones on the right at a fifth each, never past full scale,
  // and the summary gives that peak.
  std::vector<float> lead(size_t(48000 / 5) * 10, 0.0f), input = lead;
  std::vector<float> noise = testkit::Noise(24000, 10, 9, 0.95f);
  input.insert(input.end(), noise.begin(), noise.end());
  std::string in = Write("ten.wav", 48000, 10, input);
  std::string capture = Path("capture.raw");
  pid_t recorder = testkit::StartMonitorRecording(daemon_, capture);
  tooltest::Outcome r = Mix({"--play", "--channels", "10", "-o", Path("out.wav"), "--format", "float", in});
  tooltest::Sound written = r.code == 0 ? Read(Path("out.wav")) : tooltest::Sound{};
  std::vector<float> expected;
  double peak = 0.0;
  for (size_t i = 0; written.channels == 10 && i < written.frames(); i++) {
    float side[2] = {0.0f, 0.0f};
    for (int c = 0; c < 10; c++) side[c & 1] += 0.2f * written.at(i, c);
    expected.insert(expected.end(), {side[0], side[1]});
    peak = std::max({peak, double(std::fabs(side[0])), double(std::fabs(side[1]))});
  }
  std::vector<float> sound = ExpectRecorded(recorder, capture, expected);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(written.channels, 10);
  float loudest = 0.0f;
  for (float v : sound) loudest = std::max(loudest, std::fabs(v));
  EXPECT_LT(loudest, 1.0f);
  char level[64];
  std::snprintf(level, sizeof level, "heard folded to stereo, peak %.2f dBFS", 20 * std::log10(peak));
  EXPECT_NE(r.out.find(level), std::string::npos) << r.out;
}

// With a second sink: --list-devices names both, and --device plays on the one named.
class PendrelMixDevices : public PendrelMixPlay {
 protected:
  PendrelMixDevices() { more_sinks_ = {"second"}; }
};

TEST_F(PendrelMixDevices, ListedAndChosenByNameOrNumber) {
  tooltest::Outcome list = Mix({"--list-devices"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "1  out  (out-desc)  default\n2  second  (second-desc)\n");
  std::string in = Write("in.wav", 48000, 2, testkit::Noise(9600, 2, 3, 0.5f));
  for (const char *device : {"second", "2", "second-desc"}) {
    SCOPED_TRACE(device);
    std::string first = Path(std::string("first-") + device + ".raw"), second = Path(std::string("second-") + device + ".raw");
    pid_t rec_first = testkit::StartMonitorRecording(daemon_, first, "out");
    pid_t rec_second = testkit::StartMonitorRecording(daemon_, second, "second");
    tooltest::Outcome r = Mix({"--play", "--device", device, "-o", Path("out.wav"), "--format", "float", in});
    tooltest::Sound written = r.code == 0 ? Read(Path("out.wav")) : tooltest::Sound{};
    ExpectRecorded(rec_second, second, written.samples);
    testkit::StopMonitorRecording(rec_first);
    ASSERT_EQ(r.code, 0) << r.err;
    for (float v : testkit::ReadRawFloats(first)) ASSERT_EQ(v, 0.0f) << "the default sink played";
  }
  tooltest::Outcome none = Mix({"--play", "--device", "third", in});
  EXPECT_EQ(none.code, 4);
  EXPECT_NE(none.err.find("no output 'third'"), std::string::npos) << none.err;
  tooltest::Outcome alone = Mix({"--device", "2", "-o", Path("x.wav"), in});
  EXPECT_EQ(alone.code, 2);
}

TEST_F(PendrelMixPlay, InterruptStopsAtOnceAndRemovesTheFile) {
  std::string in = Write("long.wav", 48000, 1, testkit::Sine(48000 * 20, 1, 440, 48000, 0.2));
  std::string out = Path("partial.wav");
  std::string capture = daemon_.dir + "/capture.raw";
  pid_t recorder = testkit::StartMonitorRecording(daemon_, capture);
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(tooltest::kTool.c_str(), "pendrel-mix", "--play", "-o", out.c_str(), in.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Interrupted once it is heard playing (its signal handlers are in place by then),
  // however long it takes to start.
  const bool heard = testkit::WaitForRecordedFrames(capture, 1, 10);
  testkit::StopMonitorRecording(recorder);
  if (!heard) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(heard) << "the play was never heard, so an interrupt would prove nothing";
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(Leftovers({in}), std::vector<std::string>{});
}

TEST_F(PendrelMixTest, PlayWithoutServerFailsWithAMessage) {
  std::string in = Write("in.wav", 48000, 1, std::vector<float>(480, 0.1f));
  tooltest::Outcome r = Mix({"--play", "-o", Path("out.wav"), in}, "PULSE_SERVER=unix:/nonexistent/socket ");
#ifdef PENDREL_HAVE_PULSE
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("no sound server"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Leftovers({in}), std::vector<std::string>{});
#else
  EXPECT_EQ(r.code, 0) << "a build without libpulse plays on a silent device";
#endif
}

}  // namespace
