// pendrel-mix, run as a user would: on small sound files written here, checking the
// files it writes sample by sample, and its messages and exit codes when it must fail.
#include "tools/tool_fixture.h"

namespace {

using namespace tooltest;

// ---- Content of what is written ------------------------------------------------------

// A 1 kHz mono sine at 44.1 kHz resampled into a stereo mix: the right rate, length,
// frequency and level in both channels, and the summary's peak for it.
TEST_F(PendrelMixTest, ResampledSineKeepsFrequencyAndLevel) {
  struct Case {
    const char *name;
    std::vector<std::string> args;  // after the input
    double freq, amplitude, seconds;
  };
  const Case cases[] = {
      {"gain", {"--gain", "0.5"}, 1000, 0.25, 1.0},
      {"gain in dB", {"--gain", "-6.0206dB"}, 1000, 0.25, 1.0},
      {"rate factor halves the pitch and doubles the length", {"--rate-factor", "0.5"}, 500, 0.5, 2.0},
  };
  std::string in = Write("sine.wav", 44100, 1, testkit::Sine(44100, 1, 1000, 44100, 0.5));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--rate", "48000", "--format", "float", "-o", Path("out.wav"), in};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Mix(args);
    ASSERT_EQ(r.code, 0) << r.err;
    Sound s = Read(Path("out.wav"));
    EXPECT_EQ(s.rate, 48000);
    ASSERT_EQ(s.channels, 2);
    EXPECT_EQ(s.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // 44 100 frames at 44.1 kHz (or 22.05) are exactly so many frames at 48 kHz.
    EXPECT_EQ(s.frames(), size_t(c.seconds * 48000));
    for (int ch = 0; ch < 2; ch++) {
      EXPECT_NEAR(SineAmplitude(s, ch, c.freq, 1000), c.amplitude, c.amplitude * 0.005) << "channel " << ch;
      // The 64-tap filter's own figure: the time base is exact at the tool's large
      // pulls. About 93 dB in the Kaiser design the tool uses, whose band edges (0.9 and
      // 1 of the lower Nyquist) leave 64 taps a stopband near -90 dB where the image of
      // 1 kHz lands (122 dB in the default design, whose band reaches past Nyquist).
      EXPECT_GT(testkit::SinadDb(Channel(s, ch), 1, 0, c.freq, 48000, 1000), 90.0) << "channel " << ch;
    }
    char peak[64];
    std::snprintf(peak, sizeof peak, "peak in the mix %.1f", 20 * std::log10(c.amplitude));
    EXPECT_NE(r.out.find(peak), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("48000 Hz, 2 channels"), std::string::npos) << r.out;
  }
}

// The sample format is the file's: 8 to 32 bits and float in each container, and
// the same sine comes out of each to within its rounding, plus one step of dither
// where it is dithered.
TEST_F(PendrelMixTest, FormatFollowsExtensionAndSampleFormat) {
  struct Case {
    const char *file, *format;
    bool dither;
    int sf_format;
    double step;  // of the format; 0: lossy
  };
  const Case cases[] = {
      {"out.wav", "8", true, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1.0 / 128},
      {"out.wav", "16", true, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0 / 32768},
      {"out.wav", "16", false, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0 / 32768},
      {"out.flac", "16", true, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.0 / 32768},
      {"out.flac", "24", true, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1.0 / 8388608},
      {"out.wav", "24", false, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1.0 / 8388608},
      {"out.wav", "32", true, SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1.0 / 2147483648.0},
      {"out.aiff", "float", true, SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 1e-7},
      {"out.ogg", "16", true, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0},
  };
  std::vector<float> sine = testkit::Sine(48000, 1, 440, 48000, 0.5);
  std::string in = Write("sine.wav", 48000, 1, sine);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.format + (c.dither ? "" : " --no-dither"));
    std::vector<std::string> args = {"--channels", "1", "--format", c.format, "-o", Path(c.file), in};
    if (!c.dither) args.push_back("--no-dither");
    Outcome r = Mix(args);
    ASSERT_EQ(r.code, 0) << r.err;
    Sound s = Read(Path(c.file));
    EXPECT_EQ(s.format, c.sf_format);
    ASSERT_EQ(s.frames(), sine.size());
    if (c.step == 0) {
      EXPECT_NEAR(SineAmplitude(s, 0, 440, 2000), 0.5, 0.02);
      continue;
    }
    // Rounding is half a step; triangular dither adds up to one step more. 32 bits
    // hold every float sample of the mix and take no dither.
    bool dithered = c.dither && std::string(c.format) != "32" && std::string(c.format) != "float";
    double worst = 0, limit = c.step * (dithered ? 1.5 : 0.5) * (1 + 1e-6);
    for (size_t i = 0; i < sine.size(); i++) worst = std::max(worst, std::fabs(double(s.samples[i]) - sine[i]));
    EXPECT_LE(worst, std::max(limit, 1e-7));
    if (dithered) {
      EXPECT_GT(worst, c.step * 0.5);
    }
  }
}

// Delays are exact to the frame when no resampling is involved.
TEST_F(PendrelMixTest, DelayToTheFrame) {
  std::vector<float> click(4800, 0.0f);
  click[0] = 0.5f;
  std::string in = Write("click.wav", 48000, 1, click);
  for (double delay : {0.0, 0.0125, 1.0}) {
    SCOPED_TRACE(delay);
    Outcome r = Mix({"--channels", "1", "--format", "float", "-o", Path("out.wav"), in, "--delay",
                 std::to_string(delay)});
    ASSERT_EQ(r.code, 0) << r.err;
    Sound s = Read(Path("out.wav"));
    size_t at = size_t(std::llround(delay * 48000));
    ASSERT_EQ(s.frames(), at + click.size());
    for (size_t i = 0; i < s.frames(); i++)
      ASSERT_EQ(s.samples[i], i == at ? 0.5f : 0.0f) << "frame " << i;
  }
}

// Fades are straight lines from and to silence, ending where the input ends.
TEST_F(PendrelMixTest, FadesInAndOut) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::pair<double, double>> points;  // seconds, level of a 0.5 constant
  };
  const Case cases[] = {
      {"in and out", {"--fade-in", "0.5", "--fade-out", "0.5"},
       {{0, 0}, {0.25, 0.25}, {0.5, 0.5}, {1.0, 0.5}, {1.75, 0.25}, {1.99, 0.01}}},
      {"fade-out of a limited input", {"--limit", "1", "--fade-out", "1"}, {{0.0, 0.5}, {0.5, 0.25}, {0.9, 0.05}}},
  };
  std::string in = Write("dc.wav", 48000, 1, Constant(96000, {0.5f}));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--channels", "1", "--format", "float", "-o", Path("out.wav"), in};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Mix(args);
    ASSERT_EQ(r.code, 0) << r.err;
    Sound s = Read(Path("out.wav"));
    for (auto [t, level] : c.points) {
      size_t frame = size_t(t * 48000);
      ASSERT_LT(frame, s.frames());
      EXPECT_NEAR(s.samples[frame], level, 1e-3) << "at " << t << " s";
    }
  }
}

// Placement: the downmix of a 5.1 input, a matrix, speaker pairs and pan, each
// checked against gains worked out here from channel constants.
TEST_F(PendrelMixTest, Placement) {
  // The standard 5.1 fold: centre and surrounds at -3 dB, no LFE, each side's gains
  // adding up to 1.
  const double A = 1 / (1 + std::sqrt(2.0)), B = A / std::sqrt(2.0), K = 1 + M_SQRT1_2;
  const std::vector<float> six = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  struct Case {
    const char *name;
    std::vector<float> frame;  // the input's constant frame
    std::vector<std::string> args;
    int channels;
    std::vector<double> expected;  // the output's frame
  };
  const Case cases[] = {
      {"5.1 downmix to stereo", six, {"--downmix"}, 2,
       {A * 0.1 + B * 0.3 + B * 0.5, A * 0.2 + B * 0.3 + B * 0.6}},
      {"5.1 into stereo without a placement", six, {}, 2,
       {A * 0.1 + B * 0.3 + B * 0.5, A * 0.2 + B * 0.3 + B * 0.6}},
      {"stereo into mono: both sides, halved", {0.2f, 0.4f}, {}, 1, {0.3}},
      // Both sides of the stereo fold at -3 dB: fronts 0.707, centre 1, surrounds 0.5.
      {"5.1 into mono", six, {}, 1, {((0.1 + 0.2) * M_SQRT1_2 + 0.3 + (0.5 + 0.6) * 0.5) / (2 + M_SQRT2)}},
      // Every channel at -4.6 dB: the backs take the sides at -3 dB.
      {"7.1 into 5.1: sides join the backs", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, {}, 6,
       {0.1 / K, 0.2 / K, 0.3 / K, 0.4 / K, (0.5 + 0.7 * M_SQRT1_2) / K, (0.6 + 0.8 * M_SQRT1_2) / K}},
      {"matrix", {0.2f, 0.4f}, {"--matrix", "1,0;0.5,0.5;0,-1"}, 3, {0.2, 0.3, -0.4}},
      {"stereo on the rear pair", {0.2f, 0.4f}, {"--speakers", "3"}, 6, {0, 0, 0, 0, 0.2, 0.4}},
      {"mono on one side of a pair", {0.3f}, {"--speakers", "2:right"}, 6, {0, 0, 0, 0.3, 0, 0}},
      {"mono on both of a pair", {0.3f}, {"--speakers", "2"}, 4, {0, 0, 0.3, 0.3}},
      {"mono into stereo, panned", {0.4f}, {"--pan", "0.5"}, 2, {0.2, 0.4}},
      {"stereo panned left", {0.2f, 0.4f}, {"--pan", "-0.25"}, 2, {0.2, 0.3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = Write("in.wav", 48000, int(c.frame.size()), Constant(4800, c.frame));
    std::vector<std::string> args = {"--channels", std::to_string(c.channels), "--format", "float",
                                     "-o", Path("out.wav"), in};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Mix(args);
    ASSERT_EQ(r.code, 0) << r.err;
    Sound s = Read(Path("out.wav"));
    ASSERT_EQ(s.channels, c.channels);
    ASSERT_EQ(s.frames(), 4800u);
    for (int ch = 0; ch < c.channels; ch++)
      EXPECT_NEAR(s.at(2400, ch), c.expected[size_t(ch)], 1e-6) << "channel " << ch;
  }
}

// How long the mix runs: inputs end it, --limit and --loop shape an input, --length
// cuts it, and without ending when idle it is padded with silence.
TEST_F(PendrelMixTest, Length) {
  struct Case {
    const char *name;
    std::vector<std::string> global, input;
    size_t frames;
    double last;  // the last frame's level
  };
  const Case cases[] = {
      {"ends with the longest input", {}, {"--delay", "0.5"}, 48000, 0.5},
      {"limit", {}, {"--limit", "0.2"}, 9600, 0.5},
      {"loop with a limit", {}, {"--loop", "--limit", "1.25"}, 60000, 0.5},
      {"loop to the mix length", {"--length", "2"}, {"--loop"}, 96000, 0.5},
      {"length cuts", {"--length", "0.1"}, {}, 4800, 0.5},
      {"padded to the length", {"--no-end-when-idle", "--length", "1"}, {}, 48000, 0.0},
      {"a length under half a frame", {"--length", "0.00001"}, {}, 0, 0.0},
  };
  std::string in = Write("dc.wav", 48000, 1, Constant(24000, {0.5f}));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--channels", "1", "--format", "float", "-o", Path("out.wav")};
    args.insert(args.end(), c.global.begin(), c.global.end());
    args.push_back(in);
    args.insert(args.end(), c.input.begin(), c.input.end());
    Outcome r = Mix(args);
    ASSERT_EQ(r.code, 0) << r.err;
    Sound s = Read(Path("out.wav"));
    ASSERT_EQ(s.frames(), c.frames);
    if (c.frames) {
      EXPECT_EQ(s.samples.back(), c.last);
    }
  }
}

// Two loud inputs clip in a 16-bit mix and the summary counts the clipped samples; a
// float mix keeps them and says so.
TEST_F(PendrelMixTest, SummaryReportsClipping) {
  std::string in = Write("dc.wav", 48000, 1, Constant(1000, {0.75f}));
  Outcome r = Mix({"--channels", "1", "-o", Path("out.wav"), in, in});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("1000 samples clipped"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("output peak 0.00 dBFS"), std::string::npos) << r.out;
  Sound s = Read(Path("out.wav"));
  EXPECT_FLOAT_EQ(s.samples[500], 32767.0f / 32768.0f);

  r = Mix({"--channels", "1", "--format", "float", "-o", Path("out.wav"), in, in});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("1000 samples at or above full scale"), std::string::npos) << r.out;
  EXPECT_NEAR(Read(Path("out.wav")).samples[500], 1.5f, 1e-6);

  for (const char *quiet : {"--quiet", "-q"}) {
    r = Mix({"--channels", "1", quiet, "-o", Path("out.wav"), in});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// ---- Failures ------------------------------------------------------------------------

// Every bad command line, input and output: its message, its exit code, and no output
// file (nor a temporary one) left behind.
TEST_F(PendrelMixTest, FailuresSayWhyAndLeaveNothing) {
  std::string mono = Write("mono.wav", 48000, 1, Constant(4800, {0.1f}));
  std::string stereo = Write("stereo.wav", 48000, 2, Constant(4800, {0.1f, 0.2f}));
  std::string text = Path("notes.wav");
  std::ofstream(text) << "not a sound file\n";
  std::string slow = Write("slow.wav", 500, 1, Constant(50, {0.1f}));
  std::string fast = Write("fast.wav", 1000000, 1, Constant(50, {0.1f}));
  std::string raw = Path("in.raw");
  std::ofstream(raw) << std::string(400, '\0');
  std::string out = Path("out.wav");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string prefix;  // shell words before the command
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"missing input", {"-o", out, Path("missing.wav")}, "", 3,
       "cannot open input 1 (" + Path("missing.wav") + "): No such file or directory"},
      {"not a sound file", {"-o", out, mono, text}, "", 3, "input 2 (" + text + "): unsupported file format"},
      {"input is a folder", {"-o", out, dir}, "", 3, "it is a directory"},
      {"speaker pair the mix lacks", {"-o", out, stereo, "--speakers", "2"}, "", 2,
       "speaker pair 2 needs 4 channels; the mix has 2"},
      {"one side of a stereo input", {"--channels", "4", "-o", out, stereo, "--speakers", "2:left"}, "", 2,
       "takes a mono input; it has 2 channels"},
      {"matrix rows", {"-o", out, stereo, "--matrix", "1,0"}, "", 2,
       "--matrix has 1 rows; it needs one per mix channel (2)"},
      {"matrix columns", {"-o", out, stereo, "--matrix", "1;1"}, "", 2,
       "--matrix has 1 columns; it needs one per input channel (2)"},
      {"ragged matrix", {"-o", out, stereo, "--matrix", "1,0;1"}, "", 2, "row 2 has 1 gains, row 1 has 2"},
      {"gain out of range", {"-o", out, mono, "--gain", "20"}, "", 2, "--gain: 20 is out of range (0 to 16)"},
      {"gain in hexadecimal", {"-o", out, mono, "--gain", "0x10"}, "", 2, "--gain: '0x10' is not a number"},
      {"overlapping fades", {"-o", out, mono, "--fade-in", "0.06", "--fade-out", "0.05"}, "", 2,
       "input 1 (" + mono + "): fade-out overlaps fade-in (0.060 s and 0.050 s of 0.100 s heard)"},
      {"first input's rate too low for a mix", {"-o", out, slow}, "", 2,
       "input 1 (" + slow + "): its rate, 500 Hz, is no mix rate (1000 to 384000): give --rate HZ"},
      {"first input's rate too high for a mix", {"-o", out, fast}, "", 2, "its rate, 1000000 Hz, is no mix rate"},
      {"raw input not described", {"-o", out, raw}, "", 2,
       "input 1 (" + raw + "): a raw file has no header: give --type raw --rate HZ --channels N"},
      {"pan not a number", {"-o", out, mono, "--pan", "left"}, "", 2, "--pan: 'left' is not a number"},
      {"quality out of range", {"--quality", "7", "-o", out, mono}, "", 2, "--quality: 7 is out of range (0 to 6)"},
      {"rate out of range", {"--rate", "100", "-o", out, mono}, "", 2, "--rate: 100 is out of range"},
      {"channels not whole", {"--channels", "2.5", "-o", out, mono}, "", 2, "--channels: '2.5' is not a whole number"},
      {"zero limit", {"-o", out, mono, "--limit", "0"}, "", 2, "--limit: 0 is out of range (above 0"},
      {"unknown option", {"--volume", "2", "-o", out, mono}, "", 2, "unknown option --volume"},
      {"input option before any input", {"--gain", "2", "-o", out, mono}, "", 2,
       "--gain must follow the input file it applies to"},
      {"missing value", {"-o", out, mono, "--delay"}, "", 2, "--delay needs a value"},
      {"no output", {mono}, "", 2, "no output file: give -o OUT"},
      {"endless loop", {"-o", out, mono, "--loop"}, "", 2, "a looping input needs --limit, or the mix --length"},
      {"idle mix without length", {"--no-end-when-idle", "-o", out, mono}, "", 2, "--no-end-when-idle needs --length"},
      {"unknown extension", {"-o", Path("out.xyz"), mono}, "", 2, "no sound file format is written as .xyz"},
      {"a second output", {"-o", out, "-o", Path("b.wav"), mono}, "", 2,
       "a second -o (" + Path("b.wav") + "): a mix writes one file, and -o " + out + " names it"},
      {"--type and the extension disagree", {"--type", "wav", "-o", Path("trap.flac"), mono}, "", 2,
       "output " + Path("trap.flac") + ": --type wav (WAV) and the extension .flac (FLAC) disagree"},
      {"--type after its file", {"-o", out, mono, "--type", "wav"}, "", 2,
       "--type wav names no file: it goes before the -o OUT or INPUT it types"},
      {"format the file cannot hold", {"--format", "float", "-o", Path("out.flac"), mono}, "", 2,
       "FLAC files cannot hold float samples\n"},
      {"channels the file cannot hold", {"--channels", "12", "-o", Path("out.flac"), mono}, "", 2,
       "FLAC files cannot hold 12 channels\n"},
      {"output folder missing", {"-o", Path("no/such/out.wav"), mono}, "", 4,
       "cannot write " + Path("no/such/out.wav") + ": No such file or directory"},
      {"output is a folder", {"-o", dir + "/", mono}, "", 2, "has no extension"},
      // 8 blocks of 512 bytes: the file outgrows the limit while the mix is written.
      {"output fails while writing", {"-o", out, mono, "--loop", "--limit", "5"}, "ulimit -f 8; ", 4,
       "cannot write " + out},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Mix(c.args, c.prefix);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err.rfind("pendrel-mix: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> left = Leftovers({mono, stereo, text, slow, fast, raw});
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

// ---- Help and progress -----------------------------------------------------------------

TEST_F(PendrelMixTest, HelpShowsEveryOptionWithAnExample) {
  Outcome r = Mix({"--help"});
  ASSERT_EQ(r.code, 0);
  const char *options[] = {"-o OUT", "--type", "--rate", "--channels", "--format", "--dither", "--no-dither",
                           "--quality", "--length", "--end-when-idle", "--quiet", "--gain", "--pan",
                           "--delay", "--limit", "--speakers", "--downmix", "--matrix", "--fade-in",
                           "--fade-out", "--rate-factor", "--loop"};
  // The man page describes every option the help lists (with roff's escaped dashes).
  std::string page = Slurp(std::string(PENDREL_SOURCE_DIR) + "/tools/pendrel-mix/pendrel-mix.1.in");
  // The page reads as it is under man -l: the build gives it the version.
  EXPECT_EQ(page.find("@PROJECT_VERSION@"), std::string::npos);
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80u) << line;
    if (line.rfind("  -", 0) != 0) continue;
    std::string name = line.substr(2, line.find_first_of(" =,", 2) - 2), escaped;
    for (char ch : name) escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
    EXPECT_NE(page.find(escaped), std::string::npos) << name << " is not in the man page";
  }
  for (const char *o : options) {
    size_t at = r.out.find("  " + std::string(o));
    ASSERT_NE(at, std::string::npos) << o;
    // The example: an indented line using the option, before the next option starts.
    std::string name = std::string(o).substr(0, std::string(o).find(' '));
    size_t example = r.out.find("                        " + name, at);
    EXPECT_NE(example, std::string::npos) << o << " has no example";
  }
}

// The progress bar shows on a terminal only, and --quiet hides it there too.
TEST_F(PendrelMixTest, ProgressBarOnATerminalOnly) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no 'script' to make a terminal";
  std::string in = Write("dc.wav", 48000, 1, Constant(48000, {0.1f}));
  std::string out = Path("out.wav");
  auto on_terminal = [&](const std::string &extra) {
    std::string command = Quote(kTool) + extra + " -o " + Quote(out) + " " + Quote(in) + " >/dev/null";
    std::string run = "script -qec " + Quote(command) + " /dev/null >" + Quote(Path("tty.txt")) + " 2>&1";
    EXPECT_EQ(std::system(run.c_str()), 0);
    return Slurp(Path("tty.txt"));
  };
  std::string shown = on_terminal("");
  EXPECT_NE(shown.find("100%"), std::string::npos) << shown;
  EXPECT_NE(shown.find("real time"), std::string::npos) << shown;
  EXPECT_EQ(on_terminal(" --quiet").find("real time"), std::string::npos);
  Outcome piped = Mix({"-o", out, in});
  EXPECT_EQ(piped.err, "");
}

}  // namespace
