// Envelopes, the step and the gain ramp on hand-built records: values between nodes,
// advancing and looping, what setting an envelope stores, the fixed-point step with
// its error term, the curves, panning and the ramp lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/testkit.h"
#include "unit/control_records.h"

namespace {

using controltest::kSourceHandle;
using controltest::Nodes;
using controltest::Registered;

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal; several checks below
// depend on that difference.
uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// ---- Values and advancing ------------------------------------------------------------

TEST(EnvelopeValue, LinearBetweenNodesThenHoldsTheLast) {
  Nodes n{{0, 0.0f}, {44100, 1.0f}};
  // The envelope points into n's vector, so n must outlive it. Start passes the node at 0, which
  // is why the value begins at that node's 0.0 and not at the start value of 1.0.
  Envelope env = n.Start(1.0f);
  ASSERT_EQ(env.current, &n.nodes[1]) << "the node at 0 is passed at once";
  // The second argument of EnvelopeValue is an offset in frames from the current position, not an
  // absolute position. After the advance to 11025 below, offset 0 therefore gives 11025 / 44100 =
  // 0.25.
  EXPECT_EQ(EnvelopeValue(&env, 0), 0.0L);
  EXPECT_EQ(EnvelopeValue(&env, 22050), 0.5L);
  EXPECT_EQ(EnvelopeValue(&env, 44100), 1.0L);
  EXPECT_EQ(EnvelopeValue(&env, 90000), 1.0L) << "never looks beyond the current node";
  EXPECT_EQ(AdvanceEnvelope(&env, 11025), 0u);
  EXPECT_EQ(env.position, 11025u);
  EXPECT_EQ(EnvelopeValue(&env, 0), 0.25L);
  // Passing the last node ends it: the position stays on that node, the value holds.
  EXPECT_EQ(AdvanceEnvelope(&env, 100000), 1u);
  EXPECT_FALSE(EnvelopeRuns(&env));
  EXPECT_EQ(env.position, 44100u);
  EXPECT_EQ(EnvelopeValue(&env, 0), 1.0L);
  // Advancing returns how many nodes were passed; once the envelope has ended there are none left,
  // so the call changes nothing.
  EXPECT_EQ(AdvanceEnvelope(&env, 5), 0u);
  EXPECT_EQ(EnvelopeValue(&env, 0), 1.0L);
}

TEST(EnvelopeValue, AbsentAndBeforeTheFirstNode) {
  Envelope absent{};
  absent.start_value = 1.0f;
  // With no nodes the start value is returned whatever the offset.
  EXPECT_EQ(EnvelopeValue(&absent, 123), 1.0L);
  // Before its first node the envelope glides from the start value (a pan from 0.0).
  Nodes n{{100, 1.0f}};
  Envelope pan = n.Start(0.0f);
  EXPECT_EQ(EnvelopeValue(&pan, 25), 0.25L);
}

TEST(EnvelopeValue, ExtendedPrecisionOverLongSegments) {
  // One frame past the middle of a segment of 2^60 frames: beyond a double's mantissa.
  Nodes n{{0, 0.0f}, {uint64_t(1) << 60, 1.0f}};
  Envelope env = n.Start(1.0f);
  AdvanceEnvelope(&env, (uint64_t(1) << 59) + 1);
  const long double expect = 0.5L + 1.0L / (long double)(uint64_t(1) << 60);
  // The exact value is 0.5 + 2^-60, which a 53-bit mantissa rounds to 0.5. This assertion stops
  // the test where long double is no wider than double, since the comparison below would then
  // prove nothing.
  ASSERT_NE(expect, 0.5L);
  EXPECT_EQ(EnvelopeValue(&env, 0), expect);
}

TEST(AdvanceEnvelope, LoopsFromTheStartValue) {
  // First node not at 0: every loop starts again from the start value, not the last node's.
  Nodes n{{100, 0.5f}, {200, 0.25f}};
  Envelope env = n.Start(1.0f, true);
  // Landing exactly on the last node already wraps: position 200 becomes 0 with the first node
  // current again.
  EXPECT_EQ(AdvanceEnvelope(&env, 200), 2u);
  EXPECT_EQ(env.current, &n.nodes[0]);
  EXPECT_EQ(env.position, 0u);
  EXPECT_EQ(EnvelopeValue(&env, 0), 1.0L);
  // 250 frames are one loop of 200 and 50 more. Halfway from the start value 1.0 to 0.5 at frame
  // 100 the value is 0.75.
  EXPECT_EQ(AdvanceEnvelope(&env, 250), 2u);
  EXPECT_EQ(env.position, 50u);
  EXPECT_EQ(EnvelopeValue(&env, 0), 0.75L);
  // A distance of many loops at once takes no time and lands where single steps would.
  EXPECT_GE(AdvanceEnvelope(&env, 200ull * 1000000000000ull), 1u);
  EXPECT_EQ(env.position, 50u);
  EXPECT_EQ(env.current, &n.nodes[0]);
}

TEST(AdvanceEnvelope, LoopWithEveryNodeAtZeroHoldsTheLastValue) {
  Nodes n{{0, 0.3f}, {0, 0.6f}};
  Envelope env = n.Start(1.0f, true);  // would never return if it looped
  EXPECT_FALSE(EnvelopeRuns(&env));
  // 0.6f is not exactly 0.6, so the float itself is widened for an exact comparison.
  EXPECT_EQ(EnvelopeValue(&env, 0), (long double)0.6f);
  EXPECT_EQ(AdvanceEnvelope(&env, 1000), 0u);
}

TEST(AdvanceEnvelope, NodeBeforeAPassedOneIsReachedAtOnce) {
  Nodes n{{100, 1.0f}, {50, 0.0f}, {200, 0.5f}};
  Envelope env = n.Start(1.0f);
  // Reaching frame 100 passes the node there and also the one at 50, which already lies behind,
  // hence a count of 2 with the position still at 100.
  EXPECT_EQ(AdvanceEnvelope(&env, 100), 2u);
  EXPECT_EQ(env.position, 100u);
  EXPECT_EQ(env.current, &n.nodes[2]);
  // On the line from (50, 0.0) to (200, 0.5); the position never went back.
  EXPECT_NEAR(double(EnvelopeValue(&env, 50)), 1.0 / 3.0, 1e-9);
  EXPECT_EQ(AdvanceEnvelope(&env, 100), 1u);
  EXPECT_EQ(env.position, 200u);
}

// A slope means that the segment's end value differs in its bits from its start value, which is
// the previous node's value or, before the first node, the start value. So 0.0 to -0.0 counts as a
// slope although the two compare equal, while an ended envelope has none.
TEST(EnvelopeSegmentSlopes, ComparesBitForBitWithTheSegmentStart) {
  struct Case {
    const char *name;
    Nodes nodes;
    float start;
    uint64_t advance;
    bool slopes;
  };
  Case cases[] = {
      {"first node at the start value", {{100, 1.0f}}, 1.0f, 0, false},
      {"first node below the start value", {{100, 0.5f}}, 1.0f, 0, true},
      {"-0.0 after a start of 0.0", {{100, -0.0f}}, 0.0f, 0, true},
      {"flat segment between nodes", {{100, 0.5f}, {200, 0.5f}}, 1.0f, 100, false},
      {"ended", {{100, 0.5f}}, 1.0f, 100, false},
  };
  // The reference is not const because Start hands out a mutable pointer into the case's own
  // nodes.
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    Envelope env = c.nodes.Start(c.start);
    AdvanceEnvelope(&env, c.advance);
    EXPECT_EQ(EnvelopeSegmentSlopes(&env), c.slopes);
  }
}

// ---- What setting and moving an envelope store ----------------------------------------

TEST(SetEnvelope, StoresFramesAndNonNegativeRatesAndVolumes) {
  Registered r;  // 4 bytes per mixer frame
  MixerSource *source = r.source.get();
  // Positions are given in bytes: 7 / 4 rounds down to frame 1, and 176400 / 4 is frame 44100. The
  // negative values show which kinds raise them to zero.
  const EnvelopeNode given[] = {{0, -0.5f}, {7, -0.0f}, {176400, 0.25f}};
  struct Case {
    uint32_t kind;
    uint32_t bits0, bits1;  // the stored values of the first two nodes
  };
  // Kinds 1 and 2 store both -0.5 and -0.0 as +0.0; kind 3, the pan, keeps its sign, even that of
  // -0.0.
  const Case cases[] = {{1, 0, 0}, {2, 0, 0}, {3, Bits(-0.5f), Bits(-0.0f)}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    // Both caches get ordinary values on each pass, so the markers checked at the end must come
    // from this call: a rate of +0.0 for kind 1, and a pan of -2.0 (bits 0xC0000000), outside the
    // range -1 to 1, for kinds 2 and 3.
    source->cached_rate = 44100.0f;
    source->cached_pan = 0.0f;
    ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelope(kSourceHandle, c.kind, given, 3));
    const Envelope &env = source->envelope[c.kind - 1];
    // The nodes are copied, so the caller's array is not what the record points at.
    ASSERT_NE(env.nodes, given);
    EXPECT_EQ(uint64_t(env.nodes[0].position), 0u);
    EXPECT_EQ(uint64_t(env.nodes[1].position), 1u) << "7 bytes: one whole frame";
    EXPECT_EQ(uint64_t(env.nodes[2].position), 44100u);
    EXPECT_EQ(Bits(env.nodes[0].value), c.bits0);
    EXPECT_EQ(Bits(env.nodes[1].value), c.bits1);
    EXPECT_EQ(env.nodes[2].value, 0.25f);
    EXPECT_EQ(env.count, 3u);
    EXPECT_EQ(env.current, env.nodes + 1) << "only the node at frame 0 is passed at once";
    // The next block recomputes what the envelope feeds.
    if (c.kind == 1) EXPECT_EQ(Bits(source->cached_rate), 0u);
    else EXPECT_EQ(Bits(source->cached_pan), 0xC0000000u);
  }
}

TEST(SetEnvelope, PositionBeyondTheEndAndInsideALoop) {
  Registered r;
  // A reference into the record, so it shows the effect of each later call that replaces the
  // envelope.
  const Envelope &env = r.source->envelope[kEnvVol];
  const EnvelopeNode once[] = {{0, 0.0f}, {400, 0.5f}};  // frames 0 and 100
  ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelope(kSourceHandle, 2, once, 2));
  // The position goes in as bytes and is read back in frames: 1000000 bytes are frame 250000, far
  // past the last node, so the envelope ends and reports that node's frame, 100.
  ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelopePos(kSourceHandle, 2, 1000000));
  EXPECT_FALSE(EnvelopeRuns(&env));
  float value = -1;
  EXPECT_EQ(ORFA_Mixer_ChannelGetEnvelopePos(kSourceHandle, 2, &value), 100u);
  EXPECT_EQ(value, 0.5f);

  const EnvelopeNode loop[] = {{400, 0.5f}, {800, 0.25f}};  // frames 100 and 200
  // The bit 0x10000 added to kind 2 makes the envelope loop.
  ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelope(kSourceHandle, 0x10002, loop, 2));
  // 250000000000050 frames: a whole number of loops and 50 frames.
  ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelopePos(kSourceHandle, 2, 1000000000000200ull));
  EXPECT_EQ(ORFA_Mixer_ChannelGetEnvelopePos(kSourceHandle, 2, &value), 50u);
  // Frame 50 lies halfway between the start value of 1.0, set by Registered, and 0.5 at frame 100.
  EXPECT_EQ(value, 0.75f);

  const EnvelopeNode at_zero[] = {{0, 0.3f}, {0, 0.6f}};
  ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelope(kSourceHandle, 0x10002, at_zero, 2));
  EXPECT_EQ(ORFA_Mixer_ChannelGetEnvelopePos(kSourceHandle, 2, &value), 0u);
  EXPECT_EQ(value, 0.6f);
  EXPECT_FALSE(EnvelopeRuns(&env));
}

// ---- The step ---------------------------------------------------------------------------

TEST(UpdateSourceStep, FixedPointStepAndErrorTerm) {
  struct Case {
    const char *name;
    float rate;        // attribute 1
    float envelope;    // constant frequency envelope value; 0 = none
    int32_t mixer_rate;
    uint32_t step;
    double error;
  };
  const float nan = std::nanf("");
  // The step counts 1/131072ths of a source frame per mixer frame, so 0x20000 is a ratio of 1. For
  // 48000 into 44100 the ratio gives 142663.40; the step keeps 142663 and the error holds the
  // rest, 0.40 / 131072 = 3.06e-6. Results are held between 1 and 16384 * 131072 = 0x80000000,
  // with no error at either limit. The "envelope 0" row uses 1e-30 because 0 in that column means
  // no envelope.
  const Case cases[] = {
      {"half rate", 22050, 0, 44100, 0x10000, 0.0},
      {"envelope doubles", 22050, 2.0f, 44100, 0x20000, 0.0},
      {"48000 in 44100", 48000, 0, 44100, 142663, 3.0621379411139456e-06},
      {"rate 0", 0, 0, 44100, 1, 0.0},
      {"envelope 0", 44100, 1e-30f, 44100, 1, 0.0},
      {"capped at 16384", 1e12f, 0, 44100, 0x80000000u, 0.0},
      {"not a number", nan, 0, 44100, 0x80000000u, 0.0},
      {"negative rate", -44100, 0, 44100, 1, 0.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Registered r;
    r.mixer.rate = c.mixer_rate;
    MixerSource *source = r.source.get();
    source->cached_rate = c.rate;
    Nodes constant{{0, c.envelope}};
    if (c.envelope != 0) source->envelope[kEnvFreq] = constant.Start(1.0f);
    UpdateSourceStep(&r.mixer, source);
    // The nodes belong to the local vector, which is destroyed before r; the record must let go of
    // them before r's destructor calls FreeEnvelopes.
    source->envelope[kEnvFreq] = Envelope{};
    EXPECT_EQ(source->step, c.step);
    EXPECT_NEAR(source->step_error, c.error, 1e-15);
    EXPECT_GE(source->step_error, 0.0);
    // The step is rounded down, so the remainder is never negative and stays below one unit of the
    // step.
    EXPECT_LT(source->step_error, 1.0 / 131072);
  }
}

// This test creates a real host stream and so needs the host fixture; the other tests in this file
// create none.
class StepHost : public testkit::HostTest {};

// Claims a full buffer without writing to it; the test reads back the stream's rate, not its
// sound.
uint32_t SilentProc(uint32_t, void *, uint32_t length, void *) { return length; }

TEST_F(StepHost, DataTapPlaysAtTheEffectiveRate) {
  Registered r;
  MixerSource *source = r.source.get();
  uint8_t ring[16];
  source->tap.data = ring;
  source->tap.stream = ORFA_StreamCreate(22050, 2, ORFA_STREAM_DECODE, SilentProc, nullptr);
  ASSERT_NE(source->tap.stream, 0u);
  source->cached_rate = 22050;
  Nodes doubled{{0, 2.0f}};
  source->envelope[kEnvFreq] = doubled.Start(1.0f);
  // The tap stream must follow the rate after the envelope, 22050 * 2.0 = 44100, and not the
  // source's own rate.
  UpdateSourceStep(&r.mixer, source);
  source->envelope[kEnvFreq] = Envelope{};
  float rate = 0;
  ASSERT_TRUE(ORFA_ChannelGetAttribute(source->tap.stream, ORFA_ATTRIB_FREQ, &rate));
  EXPECT_EQ(rate, 44100.0f);
  ORFA_StreamFree(source->tap.stream);
}

// ---- Curves and gains ------------------------------------------------------------------

TEST(ApplyCurve, LinearOrOneHundredDecibels) {
  EXPECT_EQ(ApplyCurve(0, 0.5f), 0.5f);
  EXPECT_EQ(ApplyCurve(1, 1.0f), 1.0f);
  // The curve spans 100 dB over 0 to 1, so 0.5 is -50 dB, or 10^-2.5. At -0.0 it gives the full
  // -100 dB, 10^-5, where +0.0 gives true zero.
  EXPECT_NEAR(ApplyCurve(1, 0.5f), 0.0031622777, 1e-9);
  EXPECT_EQ(Bits(ApplyCurve(1, 0.0f)), 0u);
  EXPECT_NEAR(ApplyCurve(1, -0.0f), 1e-5, 1e-12) << "only +0.0 is silence";
}

// Sets the two global curve options for one scope. The old values are saved by the member
// initialisers, before the constructor body overwrites them, and come back even when an ASSERT
// leaves the test early.
struct CurveOptions {
  uint32_t saved7 = g_host_option7, saved8 = g_host_option8;
  CurveOptions(uint32_t o7, uint32_t o8) {
    g_host_option7 = o7;
    g_host_option8 = o8;
  }
  ~CurveOptions() {
    g_host_option7 = saved7;
    g_host_option8 = saved8;
  }
};

TEST(UpdateSourceGains, PanningAndCurves) {
  struct Case {
    const char *name;
    uint32_t S, M;
    int32_t two_output;
    bool matrix;
    float volume, pan;
    uint32_t option7, option8;
    std::vector<float> targets;
  };
  const float curve_half = 0.0031622777f;
  // Pan lowers the side it moves away from and leaves the other at the volume: 0.5 gives left 1 -
  // 0.5 and right 1. It is limited to -1 to 1 and has no effect on the four-channel, matrix,
  // mono-output and single-target rows. With the pan curve, -0.5 lowers the right side by the
  // curved 0.00316 instead of 0.5.
  const Case cases[] = {
      {"stereo pan 0.5", 2, 2, 0, false, 1.0f, 0.5f, 0, 0, {0.5f, 1.0f}},
      {"stereo pan -1", 2, 2, 0, false, 1.0f, -1.0f, 0, 0, {1.0f, 0.0f}},
      {"volume 0.5 pan -0.5", 2, 2, 0, false, 0.5f, -0.5f, 0, 0, {0.5f, 0.25f}},
      {"pan beyond 1", 2, 2, 0, false, 1.0f, 7.0f, 0, 0, {0.0f, 1.0f}},
      {"mono into two outputs", 1, 2, 1, false, 1.0f, 0.5f, 0, 0, {0.5f, 1.0f}},
      {"mono into one of four", 1, 4, 0, false, 1.0f, 1.0f, 0, 0, {1.0f}},
      {"stereo into mono", 2, 1, 0, false, 1.0f, 1.0f, 0, 0, {1.0f, 1.0f}},
      {"four channels", 4, 4, 0, false, 0.5f, -1.0f, 0, 0, {0.5f, 0.5f, 0.5f, 0.5f}},
      {"matrix", 2, 2, 0, true, 0.5f, 1.0f, 0, 0, {0.5f}},
      {"volume curve", 2, 2, 0, false, 0.5f, 0.0f, 1, 0, {curve_half, curve_half}},
      {"pan curve", 2, 2, 0, false, 1.0f, -0.5f, 0, 1, {1.0f, 1.0f - curve_half}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CurveOptions options(c.option7, c.option8);
    Registered r(c.S, c.M, c.matrix);
    MixerSource *source = r.source.get();
    source->two_output = c.two_output;
    source->cached_volume = c.volume;
    source->cached_pan = c.pan;
    // A nonzero held marks a source that has delivered; with 0 the ramp would start from silence
    // instead of the gains set below.
    source->held = 1;
    const size_t N = c.targets.size();
    for (size_t i = 0; i < N; i++) source->gains[i] = 1.0f;
    UpdateSourceGains(&r.mixer, source, 1);
    ASSERT_EQ(source->ramp_frames, 220u);
    const float *targets = SourceTargets(source);
    for (size_t i = 0; i < N; i++) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(targets[i], c.targets[i], 1e-7);
      EXPECT_EQ(source->gains[i], 1.0f) << "a source that delivered ramps from where it is";
      EXPECT_NEAR(source->increments[i], (c.targets[i] - 1.0f) / 220.0f, 1e-9);
    }
  }
}

TEST(UpdateSourceGains, RampLengths) {
  struct Case {
    const char *name;
    int32_t rate;
    uint32_t held, flags;
    uint32_t ramp;
    float start;  // current gain once computed
  };
  // The ramp is rate / 200 in whole frames but at least 10: 44100 gives 220, and 2200 gives 11.
  // kSrcNoRamp matters just while held is 0, when the gain jumps straight to its target.
  const Case cases[] = {
      {"5 ms at 44100", 44100, 1, 0, 220, 1.0f},
      {"10 frames up to 2199 Hz", 2199, 1, 0, 10, 1.0f},
      {"rate / 200 from 2200 Hz", 2200, 1, 0, 11, 1.0f},
      {"ramps in from silence", 44100, 0, 0, 220, 0.0f},
      {"no ramp before delivering", 44100, 0, kSrcNoRamp, 0, 0.5f},
      {"no-ramp flag after delivering", 44100, 3, kSrcNoRamp, 220, 1.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Registered r;
    r.mixer.rate = c.rate;
    MixerSource *source = r.source.get();
    source->held = c.held;
    source->flags = c.flags;
    source->cached_volume = 0.5f;
    // Starting at 1.0, neither silence nor the target of 0.5, shows whether the call kept, cleared
    // or replaced the current gain.
    source->gains[0] = source->gains[1] = 1.0f;
    UpdateSourceGains(&r.mixer, source, 1);
    EXPECT_EQ(source->ramp_frames, c.ramp);
    EXPECT_EQ(source->gains[0], c.start);
    EXPECT_EQ(SourceTargets(source)[0], 0.5f);
    // Without a ramp there is no length to divide by, and the increment is expected to be zero.
    const float increment = c.ramp ? (0.5f - c.start) / float(c.ramp) : 0.0f;
    EXPECT_EQ(source->increments[0], increment);
  }
}

TEST(UpdateSourceGains, RampEndsAtTheNextNodeWithItsValue) {
  Registered r;
  MixerSource *source = r.source.get();
  source->held = 1;
  source->cached_volume = 0.5f;
  Nodes rise{{0, 0.0f}, {1000, 1.0f}};
  source->envelope[kEnvVol] = rise.Start(1.0f);
  // Towards the node of a segment longer than a piece: 512 frames, aimed at the
  // envelope's value there; then the rest but the last frame, then the last frame.
  struct Piece {
    uint32_t frames;
    // Targets are the envelope times the volume of 0.5: 0.512 * 0.5 at frame 512, 0.999 * 0.5 at
    // frame 999, and 0.5 on the node at 1000.
    float target;
  } pieces[] = {{512, 0.256f}, {487, 0.4995f}, {1, 0.5f}};
  for (const Piece &p : pieces) {
    UpdateSourceGains(&r.mixer, source, 0);
    EXPECT_EQ(source->ramp_frames, p.frames);
    EXPECT_FLOAT_EQ(SourceTargets(source)[0], p.target);
    // The ramp never passes its target; the last frame lands on the node exactly.
    EXPECT_LE(source->gains[0] + float(p.frames) * source->increments[0], p.target);
    if (p.frames == 1) {
      EXPECT_EQ(source->gains[0] + source->increments[0], 0.5f);
    }
    // Acts as if the piece had been mixed: the gain arrives at its target and the envelope moves
    // on by the same frames, so the next call starts from there.
    source->gains[0] = p.target;
    AdvanceEnvelope(&source->envelope[kEnvVol], p.frames);
  }
  source->envelope[kEnvVol] = rise.Start(1.0f);
  // A short ramp 100 frames before the node ends with the envelope's value there.
  AdvanceEnvelope(&source->envelope[kEnvVol], 900);
  // The usual 220 frames would overshoot the node, so the ramp is cut to the 100 frames left.
  UpdateSourceGains(&r.mixer, source, 1);
  EXPECT_EQ(source->ramp_frames, 100u);
  EXPECT_EQ(SourceTargets(source)[0], 0.5f);
  AdvanceEnvelope(&source->envelope[kEnvVol], 50);
  // The pan envelope's node may come first.
  Nodes right{{20, 1.0f}};
  source->envelope[kEnvPan] = right.Start(0.0f);
  // At frame 950 the volume node is 50 frames away and the pan node 20, so the nearer one sets the
  // length. The right target uses the volume at frame 970: 0.97 * 0.5 = 0.485.
  UpdateSourceGains(&r.mixer, source, 1);
  EXPECT_EQ(source->ramp_frames, 20u);
  EXPECT_NEAR(SourceTargets(source)[0], 0.0f, 1e-7) << "panned fully right";
  EXPECT_NEAR(SourceTargets(source)[1], (950.0f + 20.0f) / 1000.0f * 0.5f, 1e-6);
  // Both envelopes borrow nodes from local vectors and are cleared before r's destructor reaches
  // them.
  source->envelope[kEnvVol] = Envelope{};
  source->envelope[kEnvPan] = Envelope{};
}

// A source that asked not to ramp in still follows a sloping envelope from its first
// frame, rather than holding the value it had when the gains were set.
TEST(UpdateSourceGains, NoRampStillGlidesWithTheEnvelope) {
  Registered r;
  MixerSource *source = r.source.get();
  source->flags = kSrcNoRamp;
  source->cached_volume = 0.5f;
  Nodes rise{{0, 0.0f}, {1000, 1.0f}};
  source->envelope[kEnvVol] = rise.Start(1.0f);
  // At frame 200 the gain is 0.2 * 0.5 = 0.1, and 512 frames later 0.712 * 0.5 = 0.356, a rise of
  // 0.256. Without a sloping envelope the same flag gives a ramp of 0 frames, as the table in
  // RampLengths shows.
  AdvanceEnvelope(&source->envelope[kEnvVol], 200);
  UpdateSourceGains(&r.mixer, source, 1);
  EXPECT_EQ(source->ramp_frames, 512u) << "one piece of the 800 frames to the node";
  EXPECT_NEAR(source->gains[0], 0.1f, 1e-7) << "the value now, at once";
  EXPECT_FLOAT_EQ(SourceTargets(source)[0], 0.356f);
  EXPECT_NEAR(source->increments[0], 0.256f / 512, 3e-8);
  source->envelope[kEnvVol] = Envelope{};
}

}  // namespace
