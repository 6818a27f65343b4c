// pendrel-mix as a command among others: pipes, format names, what it does to files
// that already exist, truncated inputs, signals, and --version.
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tools/tool_fixture.h"

namespace {

using namespace tooltest;

std::vector<float> Tone(size_t frames) { return testkit::Sine(uint32_t(frames), 2, 440, 48000, 0.5); }

// Standard input and output, a real pipe included, give the same file as named
// files; the summary then goes to standard error. --type names the format of the
// file after it (as in sox and ffmpeg) where no extension does.
TEST_F(PendrelMixTest, PipesInAndOut) {
  std::string in = Write("in.wav", 48000, 2, Tone(9600));
  ASSERT_EQ(Mix({"--quiet", "-o", Path("ref.flac"), in}).code, 0);
  Sound ref = Read(Path("ref.flac"));
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string prefix, suffix, written;  // written: the file to compare; "": standard output
  };
  const Case cases[] = {
      {"file to standard output", {"--type", "flac", "-o", "-", in}, "", "", ""},
      {"redirected standard input", {"-o", Path("out.flac"), "-"}, "", " <" + Quote(in), Path("out.flac")},
      {"pipe to pipe", {"--type", "flac", "-o", "-", "--type", "wav", "-"}, "cat " + Quote(in) + " | ", "", ""},
      {"a typed input, an output by its name", {"-o", Path("out.flac"), "--type", "wav", "-"},
       "cat " + Quote(in) + " | ", "", Path("out.flac")},
      {"a name without extension", {"--type", "flac", "-o", Path("mixed"), in}, "", "", Path("mixed")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Mix(c.args, c.prefix, c.suffix);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string written = c.written.empty() ? Path("stdout.txt") : c.written;
    Sound s = Read(written);
    EXPECT_EQ(s.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    EXPECT_EQ(s.samples, ref.samples);
    if (c.written.empty()) {
      EXPECT_NE(r.err.find("standard output: FLAC 16-bit"), std::string::npos) << r.err;
    }
  }
  Outcome r = Mix({"-o", "-", in});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("standard output needs --type EXT"), std::string::npos) << r.err;
  if (std::system("command -v script >/dev/null 2>&1") == 0) {
    // Sound is not written to a terminal.
    std::string command = Quote(kTool) + " --type wav -o - " + Quote(in);
    std::string run = "script -qec " + Quote(command) + " /dev/null >" + Quote(Path("tty.txt")) + " 2>&1";
    int status = std::system(run.c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
    std::string shown = Slurp(Path("tty.txt"));
    EXPECT_NE(shown.find("standard output is a terminal"), std::string::npos) << shown;
    unlink(Path("tty.txt").c_str());
  }
  r = Mix({"-o", Path("out.wav"), "-", "-"}, "", " <" + Quote(in));
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("standard input ('-') can be read only once"), std::string::npos) << r.err;
}

// A raw file written by the tool reads back as it was, from a file or a pipe, when
// --rate, --channels and --format between --type raw and its name describe it.
TEST_F(PendrelMixTest, RawFilesReadBackAsDescribed) {
  for (const char *format : {"24", "float"}) {
    SCOPED_TRACE(format);
    int sf_format = std::string(format) == "24" ? SF_FORMAT_WAV | SF_FORMAT_PCM_24 : SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    std::string in = Write("in.wav", 44100, 2, testkit::Noise(4410, 2, 3, 0.5f), sf_format);
    ASSERT_EQ(Mix({"--quiet", "--format", format, "-o", Path("out.raw"), in}).code, 0);
    const std::vector<std::string> described = {"--type", "raw", "--rate", "44100", "--channels", "2", "--format", format};
    for (bool piped : {false, true}) {
      SCOPED_TRACE(piped ? "standard input" : "file");
      std::vector<std::string> args = {"--quiet", "--format", format, "-o", Path("back.wav")};
      args.insert(args.end(), described.begin(), described.end());
      args.push_back(piped ? "-" : Path("out.raw"));
      Outcome r = Mix(args, "", piped ? " <" + Quote(Path("out.raw")) : "");
      ASSERT_EQ(r.code, 0) << r.err;
      Sound back = Read(Path("back.wav")), original = Read(in);
      EXPECT_EQ(back.rate, 44100);
      EXPECT_EQ(back.samples, original.samples);
    }
  }
  // Between --type raw and -o, the same options are the mix's.
  std::string in = Write("in.wav", 48000, 2, Tone(4800));
  Outcome r = Mix({"--type", "raw", "--rate", "8000", "--channels", "1", "-o", Path("low.raw"), in});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("RAW 16-bit (dithered), 8000 Hz, 1 channel"), std::string::npos) << r.out;
}

// An existing file is replaced only when it may be written: a read-only one is left
// as it is, a symbolic link is written through (and stays a link), and a replaced
// file keeps its permissions.
TEST_F(PendrelMixTest, ExistingOutputs) {
  std::string in = Write("in.wav", 48000, 2, Tone(4800));
  std::vector<std::string> inputs = {in};
  auto is_sound = [&](const std::string &path) { return Read(path).frames() == 4800; };

  std::string locked = Path("locked.wav");
  std::ofstream(locked) << "keep me";
  chmod(locked.c_str(), 0444);
  Outcome r = Mix({"-o", locked, in});
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("cannot write " + locked + ": the file exists and is read-only"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(locked), "keep me");
  inputs.push_back(locked);
  EXPECT_EQ(Leftovers(inputs), std::vector<std::string>{});

  std::string real = Path("real.wav"), link = Path("link.wav");
  std::ofstream(real) << "old";
  chmod(real.c_str(), 0640);
  ASSERT_EQ(symlink("real.wav", link.c_str()), 0);
  r = Mix({"-o", link, in});
  ASSERT_EQ(r.code, 0) << r.err;
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(is_sound(real));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  std::string dangling = Path("dangling.wav");
  ASSERT_EQ(symlink("made.wav", dangling.c_str()), 0);
  r = Mix({"-o", dangling, in});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(is_sound(Path("made.wav")));
  ASSERT_EQ(lstat(dangling.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A file whose header announces more than it holds, or whose last frames cannot be
// decoded, is mixed as far as it goes, with a warning.
TEST_F(PendrelMixTest, TruncatedInputsWarn) {
  struct Case {
    const char *name, *file;
    int format;
    std::string warning;
  };
  const Case cases[] = {
      {"WAV", "cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "ends before the sound its header announces"},
      {"FLAC", "cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "cannot be decoded"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole = Write(c.file, 48000, 2, testkit::Noise(48000, 2, 7, 0.5f), c.format);
    Outcome r = Mix({"--quiet", "-o", Path("out.wav"), whole});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string bytes = Slurp(whole);
    std::ofstream(whole, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size() / 2));
    r = Mix({"--quiet", "-o", Path("out.wav"), whole});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("pendrel-mix: warning: input 1 (" + whole + "): "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
  }
}

// A damaged frame in the middle of an input is heard as silence of its length: the mix
// keeps every frame after it in time, and the warning gives the real count. A cut input's
// warning counts every frame it lost, not only those near the end.
TEST_F(PendrelMixTest, DamagedInputsKeepTheirLengthAndCountTheLoss) {
  const int frames = 88200;
  std::string whole = Write("whole.flac", 44100, 2, testkit::Noise(frames, 2, 5, 0.5f),
                            SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  std::string bytes = Slurp(whole);
  std::string damaged = bytes;
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 200; i++) damaged[i] = char(damaged[i] ^ 0x5a);
  std::ofstream(Path("damaged.flac"), std::ios::binary) << damaged;
  std::ofstream(Path("cut.flac"), std::ios::binary) << bytes.substr(0, bytes.size() / 4);

  Outcome r = Mix({"--quiet", "-o", Path("out.wav"), Path("damaged.flac")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Read(Path("out.wav")).samples.size(), size_t(frames) * 2);
  EXPECT_NE(r.err.find("frames in 1 damaged stretch cannot be decoded; silence stands in for them"),
            std::string::npos) << r.err;

  r = Mix({"--quiet", "-o", Path("out.wav"), Path("cut.flac")});
  ASSERT_EQ(r.code, 0) << r.err;
  size_t kept = Read(Path("out.wav")).samples.size() / 2;
  EXPECT_NE(r.err.find("its last " + std::to_string(frames - kept) + " frames cannot be decoded"),
            std::string::npos) << r.err;
  EXPECT_GT(frames - kept, 4096u) << "the cut should lose more than one probe's worth";
}

// Waits up to 10 s until process `pid` catches `sig` (its handler is installed), as
// /proc shows; however long the tool takes to start, the signal then finds it ready.
bool Catches(pid_t pid, int sig) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  for (int i = 0; i < 1000; i++) {
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ull << (sig - 1))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// SIGINT, SIGTERM and SIGHUP end a mix (or a wait for standard input) with 128 plus
// the signal's number, leaving no file behind; the file being written has no name
// until it is finished, so even SIGKILL leaves nothing.
TEST_F(PendrelMixTest, SignalsEndTheMixCleanly) {
  std::string in = Write("in.wav", 48000, 2, Tone(48000));
  struct Case {
    int signal;
    bool waiting_for_input, split;
  };
  const Case cases[] = {{SIGTERM, false, false}, {SIGHUP, false, false}, {SIGINT, false, false},
                        {SIGTERM, true, false},  {SIGHUP, true, true},    {SIGKILL, false, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.waiting_for_input ? ", reading standard input" : "") +
                 (c.split ? ", split" : ""));
    if (c.signal == SIGKILL) {
      int probe = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
      if (probe < 0) {
        std::printf("skipped SIGKILL: the test folder's file system has no unnamed files\n");
        continue;
      }
      close(probe);
    }
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    std::string out = Path("out.wav"), err = Path("stderr.txt");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(feed[0], STDIN_FILENO);
      close(feed[1]);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(e, STDERR_FILENO);
      // Hours of looped input: far longer than the test waits.
      if (c.split)
        execl(kTool.c_str(), kTool.c_str(), "split", "-", "-o", out.c_str(), (char *)nullptr);
      else if (c.waiting_for_input)
        execl(kTool.c_str(), kTool.c_str(), "--quiet", "-o", out.c_str(), "-", (char *)nullptr);
      else
        execl(kTool.c_str(), kTool.c_str(), "--quiet", "--quality", "6", "-o", out.c_str(), in.c_str(),
              "--loop", "--limit", "36000", (char *)nullptr);
      _exit(127);
    }
    close(feed[0]);
    // Once the tool has set its handlers (SIGKILL cannot be caught: once it catches
    // SIGTERM), and a little longer for the mix to be under way or the tool to sit
    // reading its input; a signal before the mix has begun ends it the same way.
    EXPECT_TRUE(Catches(pid, c.signal == SIGKILL ? SIGTERM : c.signal)) << "the tool never set its handlers";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, c.signal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(feed[1]);
    EXPECT_EQ(Leftovers({in}), std::vector<std::string>{});
    if (c.signal == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status));
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
    EXPECT_NE(Slurp(err).find("interrupted; nothing was written"), std::string::npos) << Slurp(err);
  }
}

TEST_F(PendrelMixTest, VersionAndSiggenHelp) {
  Outcome r = Mix({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("pendrel-mix 2.", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("libsndfile"), std::string::npos) << r.out;
  r = Run(kSiggen, {"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("usage: pendrel-siggen", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("bursts:N"), std::string::npos);
}

}  // namespace
