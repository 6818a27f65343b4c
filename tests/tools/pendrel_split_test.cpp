// pendrel-mix split against reading the input directly: each output holds exactly
// the input channels its map names, however long the input.
#include "tools/tool_fixture.h"

namespace {

using namespace tooltest;

// Five seconds of four different channels: longer than a split's ring buffer, so
// the outputs must be read side by side for none of them to lose data.
TEST_F(PendrelMixTest, SplitOutputsHoldTheirMappedChannels) {
  std::vector<float> four = testkit::Noise(5 * 48000, 4, 11, 0.5f);
  std::string in = Write("four.wav", 48000, 4, four);
  Sound direct = Read(in);
  // The same channels as a raw file, split from its description.
  ASSERT_EQ(Mix({"--quiet", "--format", "float", "--channels", "4", "-o", Path("four.raw"), in}).code, 0);
  struct Output {
    std::string file;
    std::vector<int> map;
  };
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string suffix;
    std::vector<Output> outputs;  // "": standard output
  };
  const Case cases[] = {
      {"three maps", {in, "-o", Path("a.wav"), "--map", "0,1", "-o", Path("b.wav"), "--map", "3", "-o",
                      Path("c.wav"), "--map", "2,0"}, "",
       {{Path("a.wav"), {0, 1}}, {Path("b.wav"), {3}}, {Path("c.wav"), {2, 0}}}},
      {"no map: every channel", {in, "-o", Path("all.caf")}, "", {{Path("all.caf"), {0, 1, 2, 3}}}},
      {"a raw input", {"--type", "raw", "--rate", "48000", "--channels", "4", "--format", "float", Path("four.raw"),
                       "-o", Path("r.wav"), "--map", "3,0"}, "", {{Path("r.wav"), {3, 0}}}},
      {"pipes", {"-", "--type", "wav", "-o", "-", "--map", "1", "-o", Path("d.wav"), "--map", "2"}, " <" + Quote(in),
       {{"", {1}}, {Path("d.wav"), {2}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"split", "--format", "float"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Mix(args, "", c.suffix);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const Output &o : c.outputs) {
      SCOPED_TRACE(o.file);
      Sound s = Read(o.file.empty() ? Path("stdout.txt") : o.file);
      ASSERT_EQ(s.channels, int(o.map.size()));
      ASSERT_EQ(s.frames(), direct.frames());
      for (size_t f = 0; f < s.frames(); f++)
        for (size_t k = 0; k < o.map.size(); k++)
          ASSERT_EQ(s.at(f, int(k)), direct.at(f, o.map[k])) << "frame " << f << ", channel " << k;
      std::string name = o.file.empty() ? "standard output" : o.file;
      // With standard output taken, every summary line goes to standard error.
      EXPECT_NE((r.out + r.err).find(name + ": "), std::string::npos) << r.out << r.err;
    }
  }
}

TEST_F(PendrelMixTest, SplitFailuresLeaveNothing) {
  std::string in = Write("two.wav", 48000, 2, Constant(4800, {0.1f, 0.2f}));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {{in, "-o", Path("a.wav"), "--map", "0", "-o", Path("b.wav"), "--map", "2"}, 2,
       "--map names channel 2; the input has 2 (0 to 1)"},
      {{in, "-o", Path("a.wav"), "--map", "0,x"}, 2, "--map: 'x' is not a channel number"},
      {{in}, 2, "no output: give -o OUT --map CHANNELS"},
      {{in, in, "-o", Path("a.wav")}, 2, "one input only"},
      {{Path("missing.wav"), "-o", Path("a.wav")}, 3, "cannot open input 1"},
      {{in, "-o", Path("a.flac"), "--type", "wav"}, 2, "--type wav names no file"},
      {{in, "--type", "raw", "--rate", "8000", "-o", Path("a.raw")}, 2,
       "--rate and --channels describe a raw input; a split keeps the input's"},
      {{in, "--type", "wav", "-o", Path("a.flac")}, 2, "--type wav (WAV) and the extension .flac (FLAC) disagree"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"split"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.message);
    Outcome r = Mix(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Leftovers({in}), std::vector<std::string>{});
  }
}

}  // namespace
