// The mix cycle and the source pull with real sources: delays, lengths, limiting,
// pause, stalls, the end of a source, exact pass-through and resampling rates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/testkit.h"
#include "common/user_stream.h"
#include "frame/frame.h"
#include "mixer/mixer.h"
#include "unit/mixer_lookup.h"
#include "pendrel.h"

namespace {

using testkit::DripStream;

class MixSources : public testkit::HostTest {
 protected:
  uint32_t FloatMixer(uint32_t rate = 44100, uint32_t flags = 0) {
    uint32_t h = ORFA_Mixer_StreamCreate(rate, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | flags);
    EXPECT_NE(h, 0u);
    return h;
  }
  // A 1 kHz stereo tone of `frames` source frames through a 64-tap filter, pulled in
  // `blocks` blocks of 100 ms.
  std::vector<float> ToneThrough64Taps(uint32_t from, uint32_t to, uint32_t frames,
                                       int blocks, uint32_t *source_out) {
    uint32_t mixer = FloatMixer(to);
    std::vector<float> tone = testkit::Sine(frames, 2, 1000, from, 0.5);
    uint32_t source = testkit::MemoryStreamFloat(tone, from, 2);
    EXPECT_TRUE(ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_QUALITY, 4));
    EXPECT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP));
    std::vector<float> out;
    for (int block = 0; block < blocks; block++) {
      std::vector<float> b = testkit::PullFloats(mixer, to / 10, 2);
      out.insert(out.end(), b.begin(), b.end());
    }
    if (source_out) *source_out = source;
    return out;
  }
  static size_t CountNonZeroFrames(const std::vector<float> &v) {
    size_t n = 0;
    for (size_t i = 0; i < v.size(); i += 2) n += (v[i] != 0.0f || v[i + 1] != 0.0f);
    return n;
  }
};

TEST_F(MixSources, FloatSourcePassesThroughBitForBit) {
  uint32_t mixer = FloatMixer();
  std::vector<float> noise = testkit::Noise(3000, 2, 7);
  uint32_t source = testkit::MemoryStreamFloat(noise, 44100, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP));
  std::vector<float> out = testkit::PullFloats(mixer, 1000, 2);
  std::vector<float> more = testkit::PullFloats(mixer, 2000, 2);
  out.insert(out.end(), more.begin(), more.end());
  ASSERT_EQ(out.size(), noise.size());
  EXPECT_EQ(std::memcmp(out.data(), noise.data(), noise.size() * 4), 0);
  ORFA_StreamFree(mixer);
}

TEST_F(MixSources, SixteenBitSourceIntoSixteenBitMixerIsExact) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
  std::vector<int16_t> pcm(4000);
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = int16_t((i * 7919) % 65536 - 32768);
  uint32_t source = testkit::MemoryStream16(pcm, 44100, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP));
  std::vector<int16_t> out = testkit::Pull16(mixer, 2000, 2);
  ASSERT_EQ(out.size(), pcm.size());
  EXPECT_EQ(out, pcm);
  ORFA_StreamFree(mixer);
}

TEST_F(MixSources, DelayOfOneAndAHalfBlocks) {
  uint32_t mixer = FloatMixer(44100, ORFA_MIXER_END_WHEN_IDLE);
  std::vector<float> ones(4000, 1.0f);
  uint32_t source = testkit::MemoryStreamFloat(ones, 44100, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannelEx(mixer, source, ORFA_MIXER_SOURCE_NORAMP, 768 * 8, 0));
  uint32_t r1 = 0, r2 = 0;
  std::vector<float> b1 = testkit::PullFloats(mixer, 512, 2, &r1);
  std::vector<float> b2 = testkit::PullFloats(mixer, 512, 2, &r2);
  EXPECT_EQ(r1, 512u * 8);  // a full block of lead-in, still active
  EXPECT_EQ(r2, 512u * 8);
  EXPECT_EQ(CountNonZeroFrames(b1), 0u);
  for (int i = 0; i < 512; i++) ASSERT_EQ(b2[i * 2], i < 256 ? 0.0f : 1.0f) << i;
  ORFA_StreamFree(mixer);
}

TEST_F(MixSources, LengthOf1000FramesEndsAndRetires) {
  uint32_t mixer = FloatMixer();
  std::vector<float> ones(10000, 1.0f);
  uint32_t source = testkit::MemoryStreamFloat(ones, 44100, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannelEx(mixer, source, ORFA_MIXER_SOURCE_NORAMP, 0, 1000 * 8));
  // Blocks straight through the cycle, so that their boundaries are the test's own.
  MixerStream *m = PeekMixer(mixer);
  std::vector<float> block(1024);
  EXPECT_EQ(MixCycle(mixer, block.data(), 4096, m), 4096u);
  EXPECT_EQ(MixCycle(mixer, block.data(), 4096, m), 488u * 8);
  EXPECT_EQ(block[975], 1.0f);
  MixerSource *s = FindSource(source);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->state & kStateEnded);
  EXPECT_EQ(MixCycle(mixer, block.data(), 4096, m), 0u);
  EXPECT_EQ(FindSource(source), nullptr);  // no marks in this mixer: retired next block
  ORFA_StreamFree(mixer);
  ORFA_StreamFree(source);
}

TEST_F(MixSources, EndOfADecodingSourceIncludesItsLookAhead) {
  for (uint32_t frames : {1000u, 2000u}) {
    SCOPED_TRACE(frames);
    uint32_t mixer = FloatMixer();
    std::vector<float> ones(size_t(frames) * 2, 1.0f);
    uint32_t source = testkit::MemoryStreamFloat(ones, 44100, 2);
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP));
    size_t heard = 0;
    for (int block = 0; block < 3; block++) heard += CountNonZeroFrames(testkit::PullFloats(mixer, 1024, 2));
    EXPECT_EQ(heard, frames);
    MixerSource *s = FindSource(source);
    ASSERT_NE(s, nullptr);  // stopped, not auto-free: stays attached, holds nothing
    EXPECT_EQ(s->held, 0u);
    ORFA_StreamFree(mixer);
    ORFA_StreamFree(source);
  }
}

TEST_F(MixSources, PausedLimitingSourceHoldsTheMixer) {
  uint32_t mixer = FloatMixer(44100, ORFA_MIXER_WHOLE_BLOCKS | ORFA_MIXER_END_WHEN_IDLE);
  std::vector<float> ones(8000, 1.0f);
  uint32_t limiter = testkit::MemoryStreamFloat(ones, 44100, 2);
  uint32_t other = testkit::MemoryStreamFloat(ones, 44100, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, other, 0));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, limiter, ORFA_MIXER_SOURCE_LIMIT | ORFA_MIXER_SOURCE_PAUSE));
  EXPECT_EQ(PeekMixer(mixer)->sources->channel, limiter);
  uint32_t r = 1;
  testkit::PullFloats(mixer, 512, 2, &r);
  EXPECT_EQ(r, 0u);  // nothing, and no end bit
  EXPECT_EQ(ORFA_ChannelGetPosition(other, ORFA_POS_BYTE), 0u);
  ORFA_Mixer_ChannelFlags(limiter, 0, ORFA_MIXER_SOURCE_PAUSE);
  testkit::PullFloats(mixer, 512, 2, &r);
  EXPECT_EQ(r, 512u * 8);
  ORFA_StreamFree(mixer);
}

TEST_F(MixSources, StalledLimitingSourceBoundsTheBlock) {
  uint32_t mixer = FloatMixer(44100, ORFA_MIXER_WHOLE_BLOCKS);
  DripStream drip;
  drip.samples.assign(20000, 0.5f);
  ASSERT_NE(drip.Create(44100, 2), 0u);
  drip.ReleaseFrames(300 + 5);  // 300 frames and the 8-tap filter's look-ahead
  std::vector<float> ones(8000, 1.0f);
  uint32_t other = testkit::MemoryStreamFloat(ones, 44100, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, drip.handle, ORFA_MIXER_SOURCE_LIMIT | ORFA_MIXER_SOURCE_NORAMP));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, other, ORFA_MIXER_SOURCE_NORAMP));
  uint32_t r = 0;
  std::vector<float> out = testkit::PullFloats(mixer, 1024, 2, &r);
  EXPECT_EQ(r, 300u * 8);
  EXPECT_EQ(CountNonZeroFrames(out), 300u);
  MixerSource *s = FindSource(drip.handle);
  EXPECT_TRUE(s->state & kStateStalled);
  EXPECT_EQ(FindSource(other)->contributed, 300u);
  // Nothing more: the block stops at 0 frames and no other source advances.
  uint64_t other_position = ORFA_ChannelGetPosition(other, ORFA_POS_BYTE);
  testkit::PullFloats(mixer, 1024, 2, &r);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(ORFA_ChannelGetPosition(other, ORFA_POS_BYTE), other_position);
  // Recovery clears the stall.
  drip.ReleaseFrames(2000);
  testkit::PullFloats(mixer, 1024, 2, &r);
  EXPECT_EQ(r, 1024u * 8);
  EXPECT_FALSE(s->state & kStateStalled);
  ORFA_StreamFree(mixer);
  ORFA_StreamFree(drip.handle);
}

// A block of one frame while upsampling needs no whole source frame; it must still
// read the look-ahead before it mixes, so one-frame blocks equal one long block.
TEST_F(MixSources, OneFrameBlocksWhileUpsamplingMatchOneLongBlock) {
  std::vector<float> tone = testkit::Sine(2000, 2, 300, 22050, 0.5);
  uint32_t m1 = FloatMixer(), m2 = FloatMixer();
  uint32_t s1 = testkit::MemoryStreamFloat(tone, 22050, 2);
  uint32_t s2 = testkit::MemoryStreamFloat(tone, 22050, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(m1, s1, ORFA_MIXER_SOURCE_NORAMP));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(m2, s2, ORFA_MIXER_SOURCE_NORAMP));
  std::vector<float> whole = testkit::PullFloats(m1, 200, 2);
  std::vector<float> singles;
  for (int i = 0; i < 200; i++) {
    std::vector<float> f = testkit::PullFloats(m2, 1, 2);
    singles.insert(singles.end(), f.begin(), f.end());
  }
  ASSERT_EQ(whole.size(), singles.size());
  EXPECT_FLOATS_NEAR(singles.data(), whole.data(), whole.size(), 1e-6f);
  EXPECT_NE(whole[2], 0.0f);
  ORFA_StreamFree(m1);
  ORFA_StreamFree(m2);
}

TEST_F(MixSources, HalfRateSourceHasHalfStep) {
  uint32_t mixer = FloatMixer(44100);
  std::vector<float> tone = testkit::Sine(20000, 2, 440, 22050);
  uint32_t source = testkit::MemoryStreamFloat(tone, 22050, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, 0));
  testkit::PullFloats(mixer, 4410, 2);
  MixerSource *s = FindSource(source);
  EXPECT_EQ(s->step, 0x10000u);
  EXPECT_EQ(s->step_error, 0.0);
  double consumed = double(ORFA_ChannelGetPosition(source, ORFA_POS_BYTE) / 8 - s->held) +
                    s->read_position / 131072.0;
  EXPECT_NEAR(consumed, 2205.0, 1e-6);
  ORFA_StreamFree(mixer);
}

// 44100 Hz into 48000 Hz lies between two fixed-point steps: over ten seconds of
// output the source must advance by exactly the ratio's number of frames.
TEST_F(MixSources, DriftCorrectionKeepsTheExactRate) {
  uint32_t source = 0;
  std::vector<float> out = ToneThrough64Taps(44100, 48000, 441000 + 2000, 100, &source);
  ASSERT_EQ(out.size(), 960000u);
  MixerSource *s = FindSource(source);
  double consumed = double(ORFA_ChannelGetPosition(source, ORFA_POS_BYTE) / 8 - s->held) +
                    s->read_position / 131072.0;
  EXPECT_NEAR(consumed, 441000.0, 0.01);
  // The step alternates between its two neighbours chunk by chunk, so the time
  // base wanders by a few hundredths of a frame; fitted over 10 ms windows the
  // 64-tap filter's own error stays about 100 dB down.
  EXPECT_GT(testkit::SinadDbWindowed(out, 2, 0, 1000, 48000, 480, 480), 96.0);
}

// A ratio that the step holds exactly has no wandering time base: through the whole
// pull the tone keeps the 64-tap filter's error level.
TEST_F(MixSources, ExactRatioKeepsTheFilterQuality) {
  std::vector<float> out = ToneThrough64Taps(24000, 48000, 60000, 20, nullptr);
  EXPECT_GT(testkit::SinadDb(out, 2, 0, 1000, 48000, 200), 112.0);
}

// A source that arrives late, a few frames at a time, only delays its output: the
// frames of every block that delivered, put end to end, equal the output of the
// same source delivered at once, even when a read brings fewer frames than the
// read position has already passed (a step of 1.75 runs up to two frames ahead).
TEST_F(MixSources, LateSourceLosesNothing) {
  const uint32_t rate = 77175;  // 1.75 x 44100: an exact step of 0x38000
  std::vector<float> tone = testkit::Sine(40000, 2, 700, rate, 0.5);
  uint32_t m1 = FloatMixer(), m2 = FloatMixer();
  uint32_t whole = testkit::MemoryStreamFloat(tone, rate, 2);
  DripStream drip;
  drip.samples = tone;
  ASSERT_NE(drip.Create(rate, 2), 0u);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(m1, whole, ORFA_MIXER_SOURCE_NORAMP));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(m2, drip.handle, ORFA_MIXER_SOURCE_NORAMP));
  std::vector<float> expect = testkit::PullFloats(m1, 8000, 2);
  std::vector<float> got;
  uint32_t seed = 12345;
  while (got.size() < expect.size()) {
    seed = seed * 1664525u + 1013904223u;
    drip.ReleaseFrames(1 + (seed >> 16) % 40);
    std::vector<float> b = testkit::PullFloats(m2, 64, 2);
    got.insert(got.end(), b.begin(), b.end());
  }
  got.resize(expect.size());
  EXPECT_FLOATS_NEAR(got.data(), expect.data(), expect.size(), 0.0f);
  ORFA_StreamFree(m1);
  ORFA_StreamFree(m2);
  ORFA_StreamFree(drip.handle);
}

void LongerFilter(uint32_t, uint32_t channel, uint32_t, void *) {
  ORFA_ChannelSetAttribute(channel, ORFA_ATTRIB_QUALITY, 6);
}

// A filter change asked from a callback inside the source's own read waits for the
// end of the portion: the window in use is laid out for the old length.
TEST_F(MixSources, FilterChangeInsideTheReadWaitsForThePortion) {
  uint32_t mixer = FloatMixer(48000);
  std::vector<float> tone = testkit::Sine(20000, 2, 500, 44100, 0.5);
  uint32_t source = testkit::MemoryStreamFloat(tone, 44100, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP));
  ASSERT_NE(ORFA_ChannelSetSync(source, ORFA_SYNC_POS | ORFA_SYNC_MIXTIME | ORFA_SYNC_ONETIME,
                                12000, LongerFilter, nullptr), 0u);
  testkit::PullFloats(mixer, 1024, 2);
  MixerSource *s = FindSource(source);
  EXPECT_EQ(s->taps, 8u);
  testkit::PullFloats(mixer, 1024, 2);  // the read passing byte 12000 asks for 256 taps
  EXPECT_EQ(s->taps, 256u);
  EXPECT_FALSE(s->state & kStateFilterPending);
  std::vector<float> out = testkit::PullFloats(mixer, 4096, 2);
  EXPECT_GT(testkit::SinadDb(out, 2, 0, 500, 48000, 256), 55.0);
  ORFA_StreamFree(mixer);
}

// Without the no-ramp flag a source fades in over 5 ms: 220 frames at 44100 Hz, frame
// k (from 0) at (k + 1) / 220, then the target exactly.
TEST_F(MixSources, RampInOver220Frames) {
  uint32_t mixer = FloatMixer();
  std::vector<float> ones(4000, 1.0f);
  uint32_t source = testkit::MemoryStreamFloat(ones, 44100, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, 0));
  std::vector<float> out = testkit::PullFloats(mixer, 512, 2);
  for (int k : {0, 1, 109, 218}) EXPECT_NEAR(out[k * 2], (k + 1) / 220.0f, 1e-5f) << k;
  EXPECT_NEAR(out[219 * 2], 1.0f, 1e-5f);
  for (int k = 220; k < 512; k++) ASSERT_EQ(out[k * 2], 1.0f) << k;
  ORFA_StreamFree(mixer);
}

// A sloping volume segment ends its chunk at each node: the ramps meet the nodes'
// values and the volume holds the last node's value exactly, not a ramp run past it.
TEST_F(MixSources, ChunksEndAtEnvelopeNodes) {
  uint32_t mixer = FloatMixer();
  std::vector<float> ones(8000, 1.0f);
  uint32_t source = testkit::MemoryStreamFloat(ones, 44100, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP));
  EnvelopeNode nodes[3] = {{0, 1.0f}, {500 * 8, 0.0f}, {700 * 8, 0.5f}};
  ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelope(source, ORFA_MIXER_ENV_VOL, nodes, 3));
  std::vector<float> out = testkit::PullFloats(mixer, 1024, 2);
  // The ramp adds its increment before use: frame k plays the envelope at k + 1.
  EXPECT_NEAR(out[250 * 2], 1.0f - 251 / 500.0f, 1e-5f);
  EXPECT_NEAR(out[499 * 2], 0.0f, 1e-5f);
  EXPECT_NEAR(out[600 * 2], 0.5f * 101 / 200.0f, 1e-5f);
  for (int k = 700; k < 1024; k++) ASSERT_EQ(out[k * 2], 0.5f) << k;
  ORFA_StreamFree(mixer);
}

// A frequency glide recomputes the step at least every 20 ms of output: every 882
// frames at 44100 Hz, every 100 frames at 4000 Hz.
TEST_F(MixSources, FrequencyGlideUpdatesTheStepEvery20Ms) {
  struct Row {
    uint32_t rate, interval;
  } rows[] = {{44100, 882}, {4000, 100}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.rate);
    uint32_t mixer = FloatMixer(row.rate);
    std::vector<float> ones(size_t(row.rate) * 8, 0.5f);
    uint32_t source = testkit::MemoryStreamFloat(ones, row.rate, 2);
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP));
    // From 1x to 2x over one second of output.
    EnvelopeNode nodes[2] = {{0, 1.0f}, {uint64_t(row.rate) * 8, 2.0f}};
    ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelope(source, ORFA_MIXER_ENV_FREQ, nodes, 2));
    MixerSource *s = FindSource(source);
    // Each piece plays at the glide's value in its middle.
    testkit::PullFloats(mixer, row.interval, 2);
    EXPECT_NEAR(double(s->step), 131072.0 * (1.0 + row.interval / 2.0 / row.rate), 2.0);
    testkit::PullFloats(mixer, 1, 2);
    double expect = 131072.0 * (1.0 + (row.interval + 0.5) / row.rate);
    EXPECT_NEAR(double(s->step), expect, 2.0);
    ORFA_StreamFree(mixer);
  }
}

}  // namespace
