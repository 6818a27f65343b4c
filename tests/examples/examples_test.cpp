// The programs in examples/, run as a user would run them: each prints what it
// did on the manual clock or from a decoding mixer, and the lines that carry its
// point are checked against values worked out here.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/pulse_fixture.h"

namespace {

struct Output {
  int code = -1;
  std::string out;
};

Output RunExample(const std::string &name) {
  Output r;
  std::string command = std::string(PENDREL_BIN_DIR) + "/" + name;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  int status = pclose(pipe);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(Examples, PrintWhatTheyShow) {
  struct Case {
    const char *program;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // Onsets on the frames asked for, whatever the block size; each click is 480
      // frames and its end sync names its last frame + 1; the tone is cut at 4800.
      {"schedule",
       {"mix: sound starts at frame 12000\n", "mix: sound stops at frame 12480\n",
        "sync: click 1 ended at frame 12480\n", "mix: sound starts at frame 24001\n",
        "sync: click 2 ended at frame 24481\n", "mix: sound starts at frame 47999\n",
        "sync: click 3 ended at frame 48479\n", "mix: sound starts at frame 60000\n",
        "mix: ended after 64800 frames\n"}},
      // Each source's level is its own, before volume, and ends with the source.
      {"meter",
       {"   0.5     -6.0   -12.0   -20.0\n", "   0.6     -6.0  silent   -20.0\n",
        "   1.0     -6.0  silent  silent\n"}},
      // The cue reads a second ahead; the master then gets the same part of the track
      // from the ring, and both follow on in step.
      {"cue_master",
       {"cue    1000 ms: track 0.000 s to 1.000 s; 0 ms more ready\n",
        "master  250 ms: track 0.000 s to 0.250 s; 750 ms more ready\n",
        "master  250 ms: track 0.750 s to 1.000 s; 0 ms more ready\n",
        "master  500 ms: track 1.500 s to 2.000 s; 0 ms more ready\n", "splits of the track: 2\n"}},
      // Reading runs 500 ms (the playback buffer) ahead of hearing; after the speed
      // halves at 1 s, hearing slows half a second later.
      {"heard",
       {"    0.0    0.500     0.000\n", "    1.0    1.500     1.000\n", "    1.5    1.750     1.500\n",
        "    2.0    2.000     1.750\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    Output r = RunExample(c.program);
    EXPECT_EQ(r.code, 0);
    for (const std::string &line : c.lines) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "in:\n" << r.out;
    }
  }
}

using ExamplesPlaying = testkit::WithPulseDaemon<>;

// In real time on the private server the meters read as on the manual clock: each
// row is printed when the server has played up to its time.
TEST_F(ExamplesPlaying, MeterPlaysAsOnTheManualClock) {
  Output manual = RunExample("meter");
  Output played = RunExample("meter --play");
  EXPECT_EQ(played.code, 0);
  EXPECT_EQ(played.out, manual.out);
}

}  // namespace
