// Source positions through the exported functions: what a decoding mixer has consumed,
// what a playing mixer's output being heard holds, the history reaching back, and
// position changes with and without a ramp-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "common/testkit.h"
#include "pendrel.h"

namespace {

using testkit::HostTest;

class SourcePositions : public HostTest {
 protected:
  void TearDown() override {
    ORFA_SetConfig(CONFIG_MIX_POSITION_HISTORY, 2000);
    HostTest::TearDown();
  }
  // A 16-bit mono source of `frames` frames counting up from 1.
  static uint32_t CountingSource(uint32_t frames, uint32_t rate) {
    std::vector<int16_t> samples(frames);
    for (uint32_t i = 0; i < frames; i++) samples[i] = int16_t(i % 30000 + 1);
    return testkit::MemoryStream16(samples, rate, 1);
  }
  static uint32_t Attach(uint32_t mixer, uint32_t channel, uint32_t flags = 0) {
    EXPECT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, channel, flags)) << ORFA_ErrorGetCode();
    return channel;
  }
};

TEST_F(SourcePositions, Errors) {
  uint32_t plain = CountingSource(1000, 44100);
  for (uint32_t channel : {0u, plain}) {
    SCOPED_TRACE(channel);
    EXPECT_EQ(ORFA_Mixer_ChannelGetPosition(channel, ORFA_POS_BYTE), ORFA_FAIL64);
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
    EXPECT_EQ(ORFA_Mixer_ChannelGetPositionEx(channel, ORFA_POS_BYTE, 0), ORFA_FAIL64);
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
    EXPECT_FALSE(ORFA_Mixer_ChannelSetPosition(channel, 0, ORFA_POS_BYTE));
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  }

  // A decoding mixer without the history flag keeps no marks.
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
  uint32_t source = Attach(mixer, CountingSource(1000, 44100));
  EXPECT_EQ(ORFA_Mixer_ChannelGetPositionEx(source, ORFA_POS_BYTE, 0), ORFA_FAIL64);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_NOTAVAIL);

  // With the flag: nothing produced yet, so any delay reaches before the start.
  uint32_t history = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_MIXER_POSITION_HISTORY);
  uint32_t kept = Attach(history, CountingSource(1000, 44100));
  EXPECT_EQ(ORFA_Mixer_ChannelGetPositionEx(kept, ORFA_POS_BYTE, 1), ORFA_FAIL64);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM);
  EXPECT_EQ(ORFA_Mixer_ChannelGetPositionEx(kept, ORFA_POS_BYTE, 0), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_OK);
  // A mode the host cannot translate: its error stands.
  EXPECT_EQ(ORFA_Mixer_ChannelGetPosition(kept, 0x7F), ORFA_FAIL64);
  EXPECT_NE(ORFA_ErrorGetCode(), ORFA_OK);
}

// A decoding mixer's source stands where the mixer has consumed it: ORFA's read
// position less the look-ahead the filter holds.
TEST_F(SourcePositions, DecodingMixerReportsWhatWasConsumed) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  uint32_t source = Attach(mixer, CountingSource(10000, 44100));
  EXPECT_EQ(ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE), 0u);
  testkit::PullFloats(mixer, 1000, 2);
  EXPECT_EQ(ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE), 2000u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_OK);
  EXPECT_GT(ORFA_ChannelGetPosition(source, ORFA_POS_BYTE), 2000u);  // read ahead
  testkit::PullFloats(mixer, 500, 2);
  EXPECT_EQ(ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_FRAME), 1500u);
}

// A half-rate source in a 16-bit stereo mixer: 4 mixer bytes per frame, 2 source bytes
// per frame, one source frame per two mixer frames.
TEST_F(SourcePositions, HistoryReachesBackAlongTheOutput) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_MIXER_POSITION_HISTORY);
  uint32_t source = Attach(mixer, CountingSource(20000, 22050));
  testkit::PullBytes(mixer, 16384);  // 4096 mixer frames, 2048 source frames
  struct Case {
    uint32_t delay;
    uint64_t expect;
  };
  const Case cases[] = {{0, 4096}, {8192, 2048}, {8190, 2048}, {8184, 2050}, {16384, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.delay);
    EXPECT_EQ(ORFA_Mixer_ChannelGetPositionEx(source, ORFA_POS_BYTE, c.delay), c.expect);
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_OK);
  }
  EXPECT_EQ(ORFA_Mixer_ChannelGetPositionEx(source, ORFA_POS_FRAME, 8192), 1024u);
  EXPECT_EQ(ORFA_Mixer_ChannelGetPositionEx(source, ORFA_POS_BYTE, 16385), ORFA_FAIL64);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM);
  EXPECT_EQ(ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE), 4096u);
}

TEST_F(SourcePositions, ShortHistoryForgetsTheStart) {
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_POSITION_HISTORY, 10));  // 441 frames: 1764 bytes
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_MIXER_POSITION_HISTORY);
  uint32_t source = Attach(mixer, CountingSource(20000, 44100));
  for (int i = 0; i < 16; i++) testkit::PullBytes(mixer, 1024);  // 256 frames a block
  EXPECT_EQ(ORFA_Mixer_ChannelGetPositionEx(source, ORFA_POS_BYTE, 0), 8192u);
  EXPECT_EQ(ORFA_Mixer_ChannelGetPositionEx(source, ORFA_POS_BYTE, 1024), 7680u);
  EXPECT_EQ(ORFA_Mixer_ChannelGetPositionEx(source, ORFA_POS_BYTE, 16384), ORFA_FAIL64);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_NOTAVAIL);
}

// A history of 60 s at 96 kHz (more than 2^32 rate x ms) reaches back that far.
TEST_F(SourcePositions, LongHistoryAtAHighRate) {
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_POSITION_HISTORY, 60000));
  const uint32_t rate = 96000, seconds = 25;
  uint32_t mixer = ORFA_Mixer_StreamCreate(rate, 2, ORFA_STREAM_DECODE | ORFA_MIXER_POSITION_HISTORY);
  uint32_t source = Attach(mixer, CountingSource(rate * seconds + 1000, rate));
  for (uint32_t s = 0; s < seconds; s++) testkit::PullBytes(mixer, rate * 4);
  for (uint32_t delay : {1u, 15u, 16u, 20u, 24u}) {
    SCOPED_TRACE(delay);
    EXPECT_EQ(ORFA_Mixer_ChannelGetPositionEx(source, ORFA_POS_BYTE, delay * rate * 4),
              uint64_t(seconds - delay) * rate * 2);
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_OK);
  }
}

// Position changes: the source continues from the new position, ramping in from silence
// unless the mode carries the no-ramp bit, which ORFA never sees.
TEST_F(SourcePositions, SetPositionRestartsTheSource) {
  // The host refuses the no-ramp bit as a mode of its own, so a success below shows
  // that the bit was taken off.
  uint32_t probe = CountingSource(1000, 44100);
  ASSERT_FALSE(ORFA_ChannelSetPosition(probe, 0, ORFA_MIXER_POS_NORAMP));

  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  uint32_t source = Attach(mixer, CountingSource(20000, 44100));
  std::vector<float> before = testkit::PullFloats(mixer, 2000, 2);
  ASSERT_EQ(before.size(), 4000u);
  // Past the ramp-in of the start, the output is the source times a fixed gain.
  const float gain = before[2 * 1999] / (2000.0f / 32768.0f);
  ASSERT_GT(gain, 0.1f);
  auto expected = [&](uint32_t frame) { return gain * float(frame + 1) / 32768.0f; };

  ASSERT_TRUE(ORFA_Mixer_ChannelSetPosition(source, 10000, ORFA_POS_BYTE | ORFA_MIXER_POS_NORAMP));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_OK);
  EXPECT_EQ(ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE), 10000u);
  std::vector<float> jumped = testkit::PullFloats(mixer, 4, 2);
  ASSERT_EQ(jumped.size(), 8u);
  for (uint32_t k = 0; k < 4; k++) EXPECT_NEAR(jumped[2 * k], expected(5000 + k), 1e-5f) << k;

  ASSERT_TRUE(ORFA_Mixer_ChannelSetPosition(source, 1000, ORFA_POS_FRAME));
  EXPECT_EQ(ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_FRAME), 1000u);
  std::vector<float> ramped = testkit::PullFloats(mixer, 2000, 2);
  ASSERT_EQ(ramped.size(), 4000u);
  EXPECT_LT(std::fabs(ramped[0]), 0.5f * expected(1000));  // fades in from silence
  EXPECT_NEAR(ramped[2 * 1999], expected(2999), 1e-5f);     // and reaches full gain

  // A position ORFA refuses leaves the source where it was, with ORFA's error.
  EXPECT_FALSE(ORFA_Mixer_ChannelSetPosition(source, 1u << 30, ORFA_POS_BYTE));
  EXPECT_NE(ORFA_ErrorGetCode(), ORFA_OK);
  EXPECT_NE(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  EXPECT_EQ(ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_FRAME), 3000u);
}

// Whether a position change fades the source in: the mode's no-ramp bit or the source's
// own no-ramp flag keeps the gains.
TEST_F(SourcePositions, RampInAfterAPositionChange) {
  struct Case {
    const char *name;
    uint32_t source_flags, mode;
    bool ramps;
  };
  const Case cases[] = {
      {"plain change", 0, ORFA_POS_BYTE, true},
      {"no-ramp mode bit", 0, ORFA_POS_BYTE | ORFA_MIXER_POS_NORAMP, false},
      {"no-ramp source", ORFA_MIXER_SOURCE_NORAMP, ORFA_POS_BYTE, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
    uint32_t source = Attach(mixer, testkit::MemoryStreamFloat(std::vector<float>(20000, 0.5f), 44100, 1),
                             c.source_flags);
    std::vector<float> before = testkit::PullFloats(mixer, 1000, 2);
    ASSERT_EQ(before.size(), 2000u);
    const float steady = before[1998];
    ASSERT_GT(steady, 0.1f);
    ASSERT_TRUE(ORFA_Mixer_ChannelSetPosition(source, 400, c.mode));
    std::vector<float> after = testkit::PullFloats(mixer, 1000, 2);
    ASSERT_EQ(after.size(), 2000u);
    if (c.ramps) {
      EXPECT_LT(after[0], 0.5f * steady);
    } else {
      EXPECT_FLOAT_EQ(after[0], steady);
    }
    EXPECT_FLOAT_EQ(after[1998], steady);
    ORFA_StreamFree(mixer);
  }
}

// A looping source read up to a few frames before its loop end holds look-ahead from the
// loop's start: it stands at the frame being mixed, inside the loop, at every filter
// length and distance, and it goes on from the loop's start after the wrap.
TEST_F(SourcePositions, LoopingSourceStandsInsideTheLoop) {
  const uint32_t loop = 1000;
  struct Case {
    uint32_t level;  // 4 << level taps
    uint32_t before_end;
  };
  const Case cases[] = {{0, 1}, {0, 3}, {1, 1}, {1, 5}, {1, 6},  {3, 1},
                        {3, 17}, {6, 1}, {6, 64}, {6, 129}, {6, 130}, {6, 400}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (4u << c.level) << " taps, " << c.before_end << " before the end");
    uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_MIXER_POSITION_HISTORY);
    std::vector<int16_t> samples(loop, 100);
    uint32_t channel = testkit::MemoryStream16(samples, 44100, 1, ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP);
    ASSERT_TRUE(ORFA_ChannelSetAttribute(channel, ORFA_ATTRIB_QUALITY, float(c.level)));
    uint32_t source = Attach(mixer, channel);
    const uint32_t first = loop - c.before_end, then = c.before_end + 10;
    for (uint32_t pull : {first, then}) {
      SCOPED_TRACE(pull);
      testkit::PullBytes(mixer, pull * 4);
      const uint64_t expect = pull == first ? first : 10;
      EXPECT_EQ(ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_FRAME), expect);
      EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_OK);
      EXPECT_EQ(ORFA_Mixer_ChannelGetPositionEx(source, ORFA_POS_FRAME, 0), expect);
      EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_OK);
    }
    ORFA_StreamFree(mixer);
  }
}

// On the manual clock, a playing mixer's source reports what has been heard, not what
// the mixer has read ahead into ORFA's buffer.
TEST_F(SourcePositions, PlayingMixerReportsWhatIsHeard) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, 0);
  uint32_t source = Attach(mixer, CountingSource(3 * 44100, 44100));
  ASSERT_TRUE(ORFA_ChannelPlay(mixer, FALSE));
  struct Step {
    uint32_t advance_ms;
    uint64_t heard_frames;
  };
  for (Step s : {Step{100, 4410}, Step{250, 15435}, Step{400, 33075}}) {
    SCOPED_TRACE(s.heard_frames);
    ASSERT_TRUE(ORFA_Advance(s.advance_ms));
    EXPECT_EQ(ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_FRAME), s.heard_frames);
    EXPECT_GT(ORFA_ChannelGetPosition(source, ORFA_POS_FRAME), s.heard_frames);
    // Further back along the output by 100 frames of mixer output.
    uint64_t newest = ORFA_Mixer_ChannelGetPositionEx(source, ORFA_POS_FRAME, 0);
    EXPECT_EQ(ORFA_Mixer_ChannelGetPositionEx(source, ORFA_POS_FRAME, 400), newest - 100);
  }
}

// A playing mixer's looping source, a loop of 1000 frames: what is heard at every 10 ms
// is the frame heard, inside the loop, also in blocks that wrapped round it.
TEST_F(SourcePositions, PlayingLoopReportsWhatIsHeard) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, 0);
  std::vector<int16_t> samples(1000, 100);
  uint32_t source = Attach(mixer, testkit::MemoryStream16(samples, 44100, 1, ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP));
  ASSERT_TRUE(ORFA_ChannelPlay(mixer, FALSE));
  for (uint32_t ms = 10; ms <= 700; ms += 10) {
    ASSERT_TRUE(ORFA_Advance(10));
    EXPECT_EQ(ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_FRAME), ms * 441 / 10 % 1000) << ms;
  }
}

// Queries on one thread while another attaches and removes the source: each query either
// finds the source or fails with error 5, and never touches a released record.
TEST_F(SourcePositions, QueriesRaceRemoval) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_MIXER_POSITION_HISTORY);
  uint32_t source = CountingSource(44100, 44100);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; i < 2000; i++) {
      ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_BUFFER);
      ORFA_Mixer_ChannelRemove(source);
    }
    done = true;
  });
  int found = 0, failed = 0;
  uint8_t buffer[64];
  do {  // at least once, however soon the churn is done
    uint64_t p = ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE);
    int error = ORFA_ErrorGetCode();
    if (p == ORFA_FAIL64) {
      ASSERT_EQ(error, ORFA_ERROR_HANDLE);
      failed++;
    } else {
      found++;
    }
    ORFA_Mixer_ChannelGetPositionEx(source, ORFA_POS_BYTE, 0);
    ORFA_Mixer_ChannelGetData(source, buffer, sizeof buffer);
    ORFA_Mixer_ChannelSetPosition(source, 0, ORFA_POS_BYTE);
  } while (!done);
  churn.join();
  EXPECT_GT(found + failed, 0);
}

}  // namespace
