// pendrel-mix's loudness: the summary's figures, --loudness and --true-peak, each
// checked by libebur128 reading back the file the tool wrote.
#include "tools/tool_fixture.h"

#ifdef PENDREL_HAVE_EBUR128
#include <ebur128.h>
#endif

namespace {

using namespace tooltest;

#ifdef PENDREL_HAVE_EBUR128

struct Reading {
  double lufs = 0, dbtp = 0;
};

// Integrated loudness and the highest true peak of a stereo file as it was written.
Reading Measure(const Sound &s) {
  Reading r;
  ebur128_state *st = ebur128_init(unsigned(s.channels), unsigned(s.rate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  if (!st) return r;
  ebur128_add_frames_float(st, s.samples.data(), s.frames());
  ebur128_loudness_global(st, &r.lufs);
  double peak = 0;
  for (int c = 0; c < s.channels; c++) {
    double p = 0;
    ebur128_true_peak(st, unsigned(c), &p);
    peak = std::max(peak, p);
  }
  r.dbtp = 20 * std::log10(peak);
  ebur128_destroy(&st);
  return r;
}

// Noise at about -25 LUFS brought to a target, in an integer and a float file; a
// target its true peak cannot reach gets the gain lowered to the ceiling, with a
// warning; --true-peak alone only lowers.
TEST_F(PendrelMixTest, LoudnessAndTruePeakReadBack) {
  std::vector<float> noise = testkit::Noise(6 * 48000, 2, 9, 0.05f);
  // A click far above the noise: the true peak, not the loudness, bounds the gain.
  for (size_t i = 96000; i < 96004; i++) noise[i] = 0.2f;
  std::string in = Write("noise.wav", 48000, 2, noise);
  Reading source = Measure(Read(in));
  ASSERT_GT(source.dbtp, -15.0);  // about -14 dBTP, 10 dB above the noise's loudness
  ASSERT_LT(source.lufs, -24.0);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *file;
    double lufs;        // expected within 0.5 LU; NAN: below the target
    double ceiling;     // the true peak's
    bool lowered;       // the gain is lowered for the ceiling
  };
  const Case cases[] = {
      {"-23 LUFS, 16-bit", {"--loudness", "-23"}, "out.flac", -23, -1, false},
      {"-16 LUFS, float", {"--loudness", "-16", "--format", "float"}, "out.wav", -16, -1, false},
      {"-10 LUFS: the ceiling lowers it", {"--loudness", "-10"}, "out.flac", NAN, -1, true},
      {"-20 LUFS under a -12 dBTP ceiling", {"--loudness", "-20", "--true-peak", "-12"}, "out.wav", NAN, -12, true},
      {"--true-peak alone lowers the peak", {"--true-peak", "-16"}, "out.wav", NAN, -16, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", Path(c.file), in});
    Outcome r = Mix(args);
    ASSERT_EQ(r.code, 0) << r.err;
    Reading got = Measure(Read(Path(c.file)));
    if (std::isnan(c.lufs)) {
      // Held at the ceiling: the true peak is there, the loudness below the target.
      EXPECT_NEAR(got.dbtp, c.ceiling, 0.1);
      if (c.args[0] == "--loudness") {
        EXPECT_LT(got.lufs, std::stod(c.args[1]));
      }
    } else {
      EXPECT_NEAR(got.lufs, c.lufs, 0.5);
    }
    EXPECT_LE(got.dbtp, c.ceiling + 0.1);
    EXPECT_EQ(r.err.find("the gain is lowered to keep it at") != std::string::npos, c.lowered) << r.err;
    // The summary's figures are those of the file.
    char figure[32];
    std::snprintf(figure, sizeof figure, "loudness %.1f LUFS", got.lufs);
    EXPECT_NE(r.out.find(figure), std::string::npos) << r.out;
  }
}

#endif

TEST_F(PendrelMixTest, LoudnessFailures) {
  std::string in = Write("in.wav", 48000, 2, Constant(4800, {0.1f, 0.1f}));
  struct Case {
    std::vector<std::string> args;
    std::string suffix, message;
  };
  const Case cases[] = {
      {{"--loudness", "-16", "-o", Path("out.wav"), "-"}, " <" + Quote(in),
       "--loudness measures the inputs before it mixes them, and standard input can be read only once"},
      {{"--loudness", "loud", "-o", Path("out.wav"), in}, "", "--loudness: 'loud' is not a number"},
      {{"--true-peak", "3", "-o", Path("out.wav"), in}, "", "--true-peak: 3 is out of range (-30 to 0)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Outcome r = Mix(c.args, "", c.suffix);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Leftovers({in}), std::vector<std::string>{});
  }
}

}  // namespace
