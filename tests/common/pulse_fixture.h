// The playback tests' fixture: a private sound server (pulse_daemon.h) for each test.
#pragma once

#include <gtest/gtest.h>

#include "common/pulse_daemon.h"

namespace testkit {

// A fixture (on top of `Base`) with a private daemon at 48 kHz for each test; the
// test is skipped, saying why, in a build without libpulse or where the daemon's
// programs are missing.
template <typename Base = ::testing::Test>
class WithPulseDaemon : public Base {
 protected:
  static constexpr uint32_t kDaemonRate = 48000;
  void SetUp() override {
    Base::SetUp();
#ifndef PENDREL_HAVE_PULSE
    GTEST_SKIP() << "built without libpulse: device 1 is a silent device";
#endif
    std::string why = PulseMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(StartPulseDaemon(daemon_, kDaemonRate, &why, more_sinks_)) << why;
  }
  void TearDown() override {
    StopPulseDaemon(daemon_);
    Base::TearDown();
  }
  PulseDaemon daemon_;
  std::vector<std::string> more_sinks_;  // null sinks besides "out", set before SetUp
};

}  // namespace testkit
