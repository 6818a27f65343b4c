// pendrel-mix --play against a private sound server: what the server's monitor
// records is the file the same run wrote, frame for frame; Ctrl-C stops at once;
// without a server it fails with a message.
#include <fcntl.h>
#include <signal.h>

#include <chrono>

#include "common/pulse_daemon.h"
#include "tools/tool_fixture.h"

namespace {

using tooltest::PendrelMixTest;

using PendrelMixPlay = testkit::WithPulseDaemon<PendrelMixTest>;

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
  const bool whole = testkit::WaitForRecording(capture, expected, 10);
  testkit::StopMonitorRecording(recorder);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(written.channels, 6);
  EXPECT_TRUE(whole) << "the monitor did not record the whole mix";
  std::vector<float> sound = testkit::ReadRawFloats(capture);
  long offset = testkit::AlignCapture(sound, expected);
  ASSERT_GE(offset, 0) << "the monitor recorded only silence";
  EXPECT_LT(testkit::ResidualDb(sound, offset, expected), -100.0);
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
