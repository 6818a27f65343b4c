// Data taps through the exported functions: a source's data and level as the mixer read
// it (decoding mixer) or as it is being heard (playing mixer on the manual clock).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/testkit.h"
#include "pendrel.h"

namespace {

using testkit::HostTest;

// 16-bit mono samples counting up from 1, so that any byte range names its position.
std::vector<int16_t> Counting(uint32_t frames) {
  std::vector<int16_t> samples(frames);
  for (uint32_t i = 0; i < frames; i++) samples[i] = int16_t(i % 30000 + 1);
  return samples;
}

// Bytes [from, from + count) of the 16-bit samples.
std::vector<uint8_t> BytesOf(const std::vector<int16_t> &samples, uint64_t from, uint32_t count) {
  std::vector<uint8_t> out(count);
  std::memcpy(out.data(), reinterpret_cast<const uint8_t *>(samples.data()) + from, count);
  return out;
}

std::vector<uint8_t> TapData(uint32_t channel, uint32_t length, uint32_t *result) {
  std::vector<uint8_t> out(length, 0xEE);
  *result = ORFA_Mixer_ChannelGetData(channel, out.data(), length);
  out.resize(*result == ORFA_FAIL32 ? 0 : std::min(*result, length));
  return out;
}

class DataTaps : public HostTest {};

TEST_F(DataTaps, Errors) {
  std::vector<int16_t> samples = Counting(1000);
  uint32_t plain = testkit::MemoryStream16(samples, 44100, 1);
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
  uint32_t untapped = testkit::MemoryStream16(samples, 44100, 1);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, untapped, 0));
  struct Case {
    const char *name;
    uint32_t channel;
    int error;
  };
  for (Case c : {Case{"no channel", 0, ORFA_ERROR_HANDLE}, Case{"not a source", plain, ORFA_ERROR_HANDLE},
                 Case{"no tap", untapped, ORFA_ERROR_NOTAVAIL}}) {
    SCOPED_TRACE(c.name);
    uint8_t buffer[16];
    EXPECT_EQ(ORFA_Mixer_ChannelGetData(c.channel, buffer, 0), ORFA_FAIL32);
    EXPECT_EQ(ORFA_ErrorGetCode(), c.error);
    EXPECT_EQ(ORFA_Mixer_ChannelGetData(c.channel, buffer, sizeof buffer), ORFA_FAIL32);
    EXPECT_EQ(ORFA_ErrorGetCode(), c.error);
    EXPECT_EQ(ORFA_Mixer_ChannelGetLevel(c.channel), ORFA_FAIL32);
    EXPECT_EQ(ORFA_ErrorGetCode(), c.error);
  }
}

// A decoding mixer's tap holds the newest raw bytes read from the source, look-ahead
// included; each request serves the newest bytes and nothing advances.
TEST_F(DataTaps, DecodingMixerServesTheNewestBytes) {
  std::vector<int16_t> samples = Counting(60000);
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  uint32_t source = testkit::MemoryStream16(samples, 44100, 1);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_BUFFER));
  EXPECT_EQ(ORFA_Mixer_ChannelGetData(source, nullptr, 0), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_OK);

  testkit::PullFloats(mixer, 1000, 2);
  uint64_t read = ORFA_ChannelGetPosition(source, ORFA_POS_BYTE);
  ASSERT_GT(read, 2000u);
  EXPECT_EQ(ORFA_Mixer_ChannelGetData(source, nullptr, 0), read);
  uint32_t result;
  EXPECT_EQ(TapData(source, 400, &result), BytesOf(samples, read - 400, 400));
  EXPECT_EQ(result, 400u);
  EXPECT_EQ(TapData(source, 400, &result), BytesOf(samples, read - 400, 400));
  // More than the tap holds: all of it, once.
  EXPECT_EQ(TapData(source, 1u << 20, &result), BytesOf(samples, 0, uint32_t(read)));
  EXPECT_EQ(result, read);
  // ORFA's float form of the request: 100 floats, the newest 100 samples.
  std::vector<float> floats(100);
  EXPECT_EQ(ORFA_Mixer_ChannelGetData(source, floats.data(), 400 | ORFA_DATA_FLOAT), 400u);
  for (uint32_t k = 0; k < 100; k++)
    ASSERT_FLOAT_EQ(floats[k], samples[read / 2 - 100 + k] / 32768.0f) << k;

  // Once the ring (2 x 500 ms of 44100 Hz 16-bit mono) has wrapped, it is full.
  testkit::PullFloats(mixer, 50000, 2);
  read = ORFA_ChannelGetPosition(source, ORFA_POS_BYTE);
  EXPECT_EQ(ORFA_Mixer_ChannelGetData(source, nullptr, 0), 88200u);
  EXPECT_EQ(TapData(source, 1000, &result), BytesOf(samples, read - 1000, 1000));

  // The level is ORFA's, of the newest bytes: the counting signal peaks at its end.
  uint32_t level = ORFA_Mixer_ChannelGetLevel(source);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_OK);
  EXPECT_EQ(level & 0xFFFF, uint32_t(samples[read / 2 - 1]));
}

// A playing mixer's tap serves from the point being heard.
TEST_F(DataTaps, PlayingMixerServesWhatIsHeard) {
  std::vector<int16_t> samples = Counting(3 * 44100);
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, 0);
  uint32_t source = testkit::MemoryStream16(samples, 44100, 1);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_BUFFER));
  EXPECT_EQ(ORFA_Mixer_ChannelGetLevel(source), ORFA_FAIL32);  // stopped
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_NOPLAY);

  ASSERT_TRUE(ORFA_ChannelPlay(mixer, FALSE));
  for (uint32_t ms : {100u, 300u}) {
    SCOPED_TRACE(ms);
    ASSERT_TRUE(ORFA_Advance(ms));
    uint64_t heard = ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE);
    uint64_t newest = ORFA_Mixer_ChannelGetPositionEx(source, ORFA_POS_BYTE, 0);
    ASSERT_GT(newest, heard);
    EXPECT_EQ(ORFA_Mixer_ChannelGetData(source, nullptr, 0), newest - heard);
    uint32_t result;
    EXPECT_EQ(TapData(source, 1000, &result), BytesOf(samples, heard, 1000));
    uint32_t level = ORFA_Mixer_ChannelGetLevel(source);
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_OK);
    // 20 ms from the heard point: the counter's last value in that span.
    EXPECT_EQ(level & 0xFFFF, uint32_t(samples[heard / 2 + 882 - 1]));
  }

  ASSERT_TRUE(ORFA_ChannelPause(mixer));
  EXPECT_EQ(ORFA_Mixer_ChannelGetLevel(source), ORFA_FAIL32);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_NOPLAY);
}

// A looping source of 1000 frames, shorter than ORFA's buffer: the tap serves from the
// frame being heard on, round the loop, whichever loop the newest data came from.
TEST_F(DataTaps, PlayingLoopServesWhatIsHeard) {
  std::vector<int16_t> samples = Counting(1000);
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, 0);
  uint32_t source = testkit::MemoryStream16(samples, 44100, 1, ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_BUFFER));
  ASSERT_TRUE(ORFA_ChannelPlay(mixer, FALSE));
  for (uint32_t ms = 10; ms <= 700; ms += 10) {
    SCOPED_TRACE(ms);
    ASSERT_TRUE(ORFA_Advance(10));
    const uint32_t heard = ms * 441 / 10 % 1000;
    std::vector<uint8_t> expect;
    for (uint32_t k = 0; k < 50; k++) {
      const std::vector<uint8_t> frame = BytesOf(samples, (heard + k) % 1000 * 2, 2);
      expect.insert(expect.end(), frame.begin(), frame.end());
    }
    uint32_t result;
    EXPECT_EQ(TapData(source, 100, &result), expect);
    // The counter's highest value in the 882 frames from the heard point.
    EXPECT_EQ(ORFA_Mixer_ChannelGetLevel(source) & 0xFFFF, std::min(heard + 882, 1000u));
  }
}

// A playing mixer whose buffer ran dry is heard as silence.
TEST_F(DataTaps, StalledMixerHasLevelZero) {
  std::vector<int16_t> samples = Counting(1000);
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, 0);
  uint32_t source = testkit::MemoryStream16(samples, 44100, 1);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_BUFFER));
  ASSERT_TRUE(ORFA_ChannelPlay(mixer, FALSE));
  ASSERT_TRUE(ORFA_Advance(200));
  ASSERT_EQ(ORFA_ChannelIsActive(mixer), uint32_t(ORFA_ACTIVE_STALLED));
  ORFA_ChannelGetLength(mixer, ORFA_POS_BYTE);  // leaves error 37 behind
  EXPECT_EQ(ORFA_Mixer_ChannelGetLevel(source), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_OK);
}

}  // namespace
