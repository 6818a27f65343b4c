// The fixture of the tool tests: a folder per test, sound files written and read
// with libsndfile, and the tools run under /bin/sh with their output captured.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testkit.h"

namespace tooltest {

inline const std::string kTool = std::string(PENDREL_BIN_DIR) + "/pendrel-mix";
inline const std::string kSiggen = std::string(PENDREL_BIN_DIR) + "/pendrel-siggen";

struct Sound {
  int rate = 0, channels = 0, format = 0;
  std::vector<float> samples;  // interleaved, full scale 1.0
  size_t frames() const { return channels ? samples.size() / size_t(channels) : 0; }
  float at(size_t frame, int channel) const { return samples[frame * size_t(channels) + size_t(channel)]; }
};

struct Outcome {
  int code = -1;
  std::string out, err;
};

inline std::string Slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Quote(const std::string &arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class PendrelMixTest : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    // In sanitizer builds the tools run with the suppressions of third-party leaks.
    std::string supp = "suppressions=" + std::string(PENDREL_SOURCE_DIR) + "/tests/tools/lsan.supp";
    std::string lsan = std::getenv("LSAN_OPTIONS") ? std::getenv("LSAN_OPTIONS") : "";
    if (lsan.find(supp) == std::string::npos)
      setenv("LSAN_OPTIONS", (lsan.empty() ? supp : lsan + ":" + supp).c_str(), 1);
    char name[] = "/tmp/pendrel-mix-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override { std::system(("rm -rf " + Quote(dir)).c_str()); }

  std::string Path(const std::string &name) const { return dir + "/" + name; }

  // Writes interleaved floats as a sound file (float WAV unless told otherwise).
  std::string Write(const std::string &name, int rate, int channels, const std::vector<float> &samples,
                    int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    std::string path = Path(name);
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f) return path;
    EXPECT_EQ(sf_write_float(f, samples.data(), sf_count_t(samples.size())), sf_count_t(samples.size()));
    sf_close(f);
    return path;
  }

  Sound Read(const std::string &path) {
    Sound s;
    SF_INFO info = {};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    if (!f) return s;
    s.rate = info.samplerate;
    s.channels = info.channels;
    s.format = info.format;
    s.samples.resize(size_t(info.frames) * size_t(info.channels));
    sf_read_float(f, s.samples.data(), sf_count_t(s.samples.size()));
    sf_close(f);
    return s;
  }

  // Runs a program with `args` under /bin/sh, `prefix` going before the command and
  // `suffix` after it (a redirection of standard input, say).
  Outcome Run(const std::string &program, const std::vector<std::string> &args,
              const std::string &prefix = "", const std::string &suffix = "") {
    std::string command = prefix + Quote(program);
    for (const std::string &a : args) command += " " + Quote(a);
    command += suffix + " >" + Quote(Path("stdout.txt")) + " 2>" + Quote(Path("stderr.txt"));
    Outcome r;
    int status = std::system(command.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = Slurp(Path("stdout.txt"));
    r.err = Slurp(Path("stderr.txt"));
    return r;
  }
  // Runs pendrel-mix.
  Outcome Mix(const std::vector<std::string> &args, const std::string &prefix = "",
              const std::string &suffix = "") {
    return Run(kTool, args, prefix, suffix);
  }

  // Files in the test folder other than the inputs and the captured output.
  std::vector<std::string> Leftovers(const std::vector<std::string> &inputs) {
    std::vector<std::string> left;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n == "." || n == ".." || n == "stdout.txt" || n == "stderr.txt") continue;
      bool input = false;
      for (const std::string &i : inputs) input |= Path(n) == i;
      if (!input) left.push_back(n);
    }
    if (d) closedir(d);
    return left;
  }
};

inline std::vector<float> Constant(size_t frames, const std::vector<float> &frame) {
  std::vector<float> s;
  for (size_t n = 0; n < frames; n++) s.insert(s.end(), frame.begin(), frame.end());
  return s;
}

// Amplitude of a sine of `freq` in one channel, by least squares over the middle.
inline double SineAmplitude(const Sound &s, int channel, double freq, size_t skip) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t i = skip; i + skip < s.frames(); i++) {
    double w = 2 * M_PI * freq * double(i) / s.rate, a = std::sin(w), b = std::cos(w), y = s.at(i, channel);
    ss += a * a, cc += b * b, sc += a * b, ys += y * a, yc += y * b;
  }
  double det = ss * cc - sc * sc, x = (ys * cc - yc * sc) / det, z = (yc * ss - ys * sc) / det;
  return std::hypot(x, z);
}

inline std::vector<float> Channel(const Sound &s, int channel) {
  std::vector<float> v(s.frames());
  for (size_t i = 0; i < v.size(); i++) v[i] = s.at(i, channel);
  return v;
}

}  // namespace tooltest
