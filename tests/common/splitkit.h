// Fixture for split stream tests: small rings (one second of a 1000 Hz source) and
// counter sources whose every byte is known, so that a split's output can be checked
// against the exact slice of the source it should carry.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/testkit.h"
#include "pendrel.h"

namespace splitkit {

constexpr uint32_t kRate = 1000;
// One second of a 1000 Hz 16-bit stereo source.
constexpr uint32_t kRingBytes = 4000;
constexpr uint32_t kFrameBytes = 4;

class SplitTest : public testkit::HostTest {
 protected:
  void SetUp() override {
    testkit::HostTest::SetUp();
    saved_buffer_ = ORFA_GetConfig(CONFIG_SPLIT_BUFFER);
    ASSERT_TRUE(ORFA_SetConfig(CONFIG_SPLIT_BUFFER, 1000));
  }
  void TearDown() override {
    ORFA_SetConfig(CONFIG_SPLIT_BUFFER, saved_buffer_);
    testkit::HostTest::TearDown();
  }

  // A source of `frames` frames whose sample i holds i (as 8-bit, 16-bit or float by
  // sample_size); its bytes go to data_.
  uint32_t CounterSource(uint32_t frames, uint32_t chans = 2, uint32_t flags = ORFA_STREAM_DECODE,
                         uint32_t sample_size = 2) {
    size_t count = size_t(frames) * chans;
    data_.assign(count * sample_size, 0);
    for (size_t i = 0; i < count; i++) {
      uint8_t *at = data_.data() + i * sample_size;
      if (sample_size == 1) {
        *at = uint8_t(i);
      } else if (sample_size == 2) {
        int16_t v = int16_t(uint16_t(i));
        std::memcpy(at, &v, 2);
      } else {
        float v = float(i);
        std::memcpy(at, &v, 4);
      }
    }
    if (sample_size == 1) flags |= ORFA_SAMPLE_8BITS;
    if (sample_size == 4) flags |= ORFA_SAMPLE_FLOAT;
    return ORFA_StreamCreateMemory(data_.data(), data_.size(), kRate, chans, flags);
  }

  // Bytes [offset, offset + n) of the source.
  std::vector<uint8_t> Slice(uint64_t offset, uint32_t n) const {
    return std::vector<uint8_t>(data_.begin() + offset, data_.begin() + offset + n);
  }

  // Pulls n bytes and expects exactly that slice of the source.
  void ExpectPull(uint32_t split, uint64_t offset, uint32_t n) {
    uint32_t r = 0;
    std::vector<uint8_t> got = testkit::PullBytes(split, n, &r);
    EXPECT_EQ(r, n);
    EXPECT_TRUE(got == Slice(offset, n)) << "pull of " << n << " bytes from source byte " << offset;
  }

  std::vector<uint8_t> data_;

 private:
  uint32_t saved_buffer_ = 0;
};

}  // namespace splitkit
