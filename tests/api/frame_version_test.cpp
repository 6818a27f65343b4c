// The version check at load, run for real: the add-on is loaded in a child
// process beside a host build that reports the version under test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

// Both streams are kept whole, so the test can require an empty error stream as well as an exact
// message.
struct ProbeResult {
  std::string out, err;
};

// A file that cannot be opened gives an empty string, not an error; for the probe's output this
// then shows up as a failed parse in the test.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ProbeResult RunProbe(const char *version) {
  std::string dir = ::testing::TempDir();
  // The version and the process id are both in the name, so cases run in parallel by separate
  // processes do not overwrite each other's files.
  std::string stem = dir + "probe_" + version + "_" + std::to_string(getpid());
  std::string out = stem + ".out", err = stem + ".err";
  // The assignments stand before the command, so they hold for the child alone. The library path
  // has to be set before the child starts, because the dynamic loader reads it at startup.
  std::string cmd = std::string("ORFA_TEST_VERSION=") + version + " LD_LIBRARY_PATH=" +
                    PENDREL_TESTHOST_DIR + " " + PENDREL_BIN_DIR + "/version_probe >" + out +
                    " 2>" + err;
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  ProbeResult result = {ReadFile(out), ReadFile(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return result;
}

struct VersionCase {
  const char *version;
  bool usable;
};

class VersionCheck : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionCheck, MessageAndMixerCreation) {
  const VersionCase &c = GetParam();
  ProbeResult r = RunProbe(c.version);
  unsigned host = 0, version = 0;
  int before = 0, error = -2, mixer = -1, create_error = -2;
  // %x accepts the 0x prefix. Fewer than six converted fields ends the test here, before unset
  // values are compared.
  ASSERT_EQ(std::sscanf(r.out.c_str(), "host=%x before=%d version=%x error=%d mixer=%d create_error=%d",
                        &host, &before, &version, &error, &mixer, &create_error),
            6)
      << r.out;
  EXPECT_EQ(host, std::strtoul(c.version, nullptr, 16)) << "the test host did not load";
  EXPECT_NE(before, 0);
  EXPECT_EQ(version, 0x02040702u);
  EXPECT_EQ(error, 0);
  if (c.usable) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mixer, 1);
  } else {
    EXPECT_EQ(r.err, "Pendrel: Incorrect ORFA version (2.4 is required)\n");
    EXPECT_EQ(mixer, 0);
    EXPECT_EQ(create_error, 43);
  }
}

// The upper 16 bits decide: 0x0204FFFF is accepted, while 0x02050000, just one higher, is refused.
INSTANTIATE_TEST_SUITE_P(Versions, VersionCheck,
                         ::testing::Values(VersionCase{"0x02040000", true},
                                           VersionCase{"0x0204FFFF", true},
                                           VersionCase{"0x02030000", false},
                                           VersionCase{"0x02050000", false},
                                           VersionCase{"0x02031234", false}),
                         [](const ::testing::TestParamInfo<VersionCase> &info) {
                           // Skipping two characters drops the "0x", so "0x02040000" becomes
                           // v02040000; the names must be unique and alphanumeric.
                           return std::string("v") + (info.param.version + 2);
                         });

}  // namespace
