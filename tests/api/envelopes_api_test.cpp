// Envelopes through the exported functions: the error codes, positions and values
// read back, and a volume envelope heard through a decoding mixer.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/testkit.h"
#include "pendrel.h"

namespace {

using testkit::HostTest;

class EnvelopesApi : public HostTest {
 protected:
  // A decoding float stereo mixer at 44100 Hz (8 bytes per frame) with a float stereo
  // source of `frames` frames of 0.5.
  void Attach(uint32_t frames, uint32_t flags = 0) {
    mixer_ = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
    ASSERT_NE(mixer_, 0u);
    source_ = testkit::MemoryStreamFloat(std::vector<float>(size_t(frames) * 2, 0.5f), 44100, 2);
    ASSERT_NE(source_, 0u);
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer_, source_, flags));
  }
  uint32_t mixer_ = 0, source_ = 0;
};

TEST_F(EnvelopesApi, ErrorCodes) {
  Attach(1000);
  const uint32_t stranger = testkit::MemoryStreamFloat(std::vector<float>(64, 0.0f), 44100, 2);
  const EnvelopeNode nodes[] = {{0, 0.5f}, {800, 1.0f}};
  float value = 0;
  struct Call {
    const char *name;
    int error;
    bool (*run)(uint32_t, uint32_t, const EnvelopeNode *, float *);
  };
  const Call calls[] = {
      {"set on a channel that is no source", ORFA_ERROR_HANDLE,
       [](uint32_t, uint32_t other, const EnvelopeNode *n, float *) {
         return ORFA_Mixer_ChannelSetEnvelope(other, 2, n, 2) != 0;
       }},
      {"move on a channel that is no source", ORFA_ERROR_HANDLE,
       [](uint32_t, uint32_t other, const EnvelopeNode *, float *) {
         return ORFA_Mixer_ChannelSetEnvelopePos(other, 2, 0) != 0;
       }},
      {"read on a channel that is no source", ORFA_ERROR_HANDLE,
       [](uint32_t, uint32_t other, const EnvelopeNode *, float *v) {
         return ORFA_Mixer_ChannelGetEnvelopePos(other, 2, v) != ORFA_FAIL64;
       }},
      {"set kind 0", ORFA_ERROR_ILLTYPE,
       [](uint32_t s, uint32_t, const EnvelopeNode *n, float *) {
         return ORFA_Mixer_ChannelSetEnvelope(s, 0, n, 2) != 0;
       }},
      {"set kind 4 looping", ORFA_ERROR_ILLTYPE,
       [](uint32_t s, uint32_t, const EnvelopeNode *n, float *) {
         return ORFA_Mixer_ChannelSetEnvelope(s, 0x10004, n, 2) != 0;
       }},
      {"move with the loop flag", ORFA_ERROR_ILLTYPE,
       [](uint32_t s, uint32_t, const EnvelopeNode *, float *) {
         return ORFA_Mixer_ChannelSetEnvelopePos(s, 0x10002, 0) != 0;
       }},
      {"read with the loop flag", ORFA_ERROR_ILLTYPE,
       [](uint32_t s, uint32_t, const EnvelopeNode *, float *v) {
         return ORFA_Mixer_ChannelGetEnvelopePos(s, 0x10002, v) != ORFA_FAIL64;
       }},
      {"move a kind never set", ORFA_ERROR_NOTAVAIL,
       [](uint32_t s, uint32_t, const EnvelopeNode *, float *) {
         return ORFA_Mixer_ChannelSetEnvelopePos(s, 1, 0) != 0;
       }},
      {"read a kind never set", ORFA_ERROR_NOTAVAIL,
       [](uint32_t s, uint32_t, const EnvelopeNode *, float *) {
         return ORFA_Mixer_ChannelGetEnvelopePos(s, 3, nullptr) != ORFA_FAIL64;
       }},
  };
  for (const Call &c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.run(source_, stranger, nodes, &value));
    EXPECT_EQ(ORFA_ErrorGetCode(), c.error);
  }
}

TEST_F(EnvelopesApi, RemovedEnvelopeReadsAsItsStartValue) {
  Attach(1000);
  const EnvelopeNode nodes[] = {{0, 0.25f}, {800, 0.75f}};
  for (uint32_t kind : {2u, 3u}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelope(source_, kind, nodes, 2));
    float value = -9;
    EXPECT_EQ(ORFA_Mixer_ChannelGetEnvelopePos(source_, kind, &value), 0u);
    EXPECT_EQ(value, 0.25f);
    ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelope(source_, kind, nullptr, 5));
    EXPECT_EQ(ORFA_ErrorGetCode(), 0);
    EXPECT_EQ(ORFA_Mixer_ChannelGetEnvelopePos(source_, kind, &value), 0u);
    EXPECT_EQ(ORFA_ErrorGetCode(), 0);
    EXPECT_EQ(value, kind == 2 ? 1.0f : 0.0f);
    EXPECT_TRUE(ORFA_Mixer_ChannelSetEnvelopePos(source_, kind, 400)) << "it was set once";
  }
}

// Volume nodes (0, 0.0) and (one second, 1.0): the output rises linearly from silence
// over the first second and then stays at the full volume. Each output frame carries the
// envelope's value at its end, within the rounding of one ramp piece.
// The no-ramp flag must not delay the rise by a block.
TEST_F(EnvelopesApi, LinearRiseOverASecond) {
  for (uint32_t flags : {0u, uint32_t(ORFA_MIXER_SOURCE_NORAMP)}) {
    SCOPED_TRACE(flags);
    Attach(2 * 44100, flags);
    const EnvelopeNode nodes[] = {{0, 0.0f}, {352800, 1.0f}};
    ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelope(source_, ORFA_MIXER_ENV_VOL, nodes, 2));
    std::vector<float> out;
    float value = -1;
    for (uint32_t block = 0; block < 60; block++) {
      std::vector<float> got = testkit::PullFloats(mixer_, 1050, 2);
      ASSERT_EQ(got.size(), 2100u);
      out.insert(out.end(), got.begin(), got.end());
      if (block == 20) {
        EXPECT_EQ(ORFA_Mixer_ChannelGetEnvelopePos(source_, 2, &value), 22050u);
        EXPECT_NEAR(value, 0.5f, 1e-6);
      }
    }
    for (uint32_t i = 0; i < 60 * 1050; i++) {
      const float expect = i < 44100 ? 0.5f * float(i + 1) / 44100.0f : 0.5f;
      ASSERT_NEAR(out[2 * i], expect, 1e-4f) << "frame " << i;
      ASSERT_EQ(out[2 * i + 1], out[2 * i]) << "frame " << i;
    }
    EXPECT_EQ(ORFA_Mixer_ChannelGetEnvelopePos(source_, 2, &value), 44100u);
    EXPECT_EQ(value, 1.0f);
    ORFA_StreamFree(mixer_);
  }
}

// A node 2^32 frames or more ahead (6.2 hours at 192 kHz) is far, not near: every block
// is delivered in full and the source plays on at the envelope's slowly moving value.
TEST_F(EnvelopesApi, NodesBeyond32BitsOfFramesAhead) {
  const uint64_t far = uint64_t(1) << 32;
  struct Row {
    const char *name;
    uint32_t kind;
    uint64_t node;  // frames
    float value;
  } rows[] = {{"volume, 2^32", ORFA_MIXER_ENV_VOL, far, 0.0f},
              {"volume, 2^32 + 1000", ORFA_MIXER_ENV_VOL, far + 1000, 0.0f},
              {"pan, 2^32 + 1000", ORFA_MIXER_ENV_PAN, far + 1000, 1.0f},
              {"frequency, 2^32 + 1000", ORFA_MIXER_ENV_FREQ, far + 1000, 2.0f},
              {"volume, 2^40", ORFA_MIXER_ENV_VOL, uint64_t(1) << 40, 0.0f}};
  const uint32_t block = 2048, blocks = 100;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Attach(block * blocks + 1000, ORFA_MIXER_SOURCE_NORAMP);
    const EnvelopeNode nodes[] = {{0, row.kind == ORFA_MIXER_ENV_PAN ? 0.0f : 1.0f},
                                  {row.node * 8, row.value}};
    ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelope(source_, row.kind, nodes, 2));
    for (uint32_t b = 0; b < blocks; b++) {
      std::vector<float> got = testkit::PullFloats(mixer_, block, 2);
      EXPECT_EQ(got.size(), block * 2u) << "block " << b;
      if (got.size() != block * 2u) break;
      for (uint32_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], 0.5f, 1e-3f) << b << ":" << i;
    }
    float value = -1;
    EXPECT_EQ(ORFA_Mixer_ChannelGetEnvelopePos(source_, row.kind, &value), uint64_t(block) * blocks);
    ORFA_StreamFree(mixer_);
  }
}

// Fades of a second and more, in and out, pulled as a file tool pulls (64 frames) and
// in long blocks: every frame stays within the fade's range and close to its line, and
// the last frame of the fade is exactly its end value, held from there on.
TEST_F(EnvelopesApi, LongRampsEndOnTheirEndValue) {
  for (uint32_t rate : {44100u, 48000u}) {
    for (double seconds : {1.0, 3.0, 10.0}) {
      for (bool in : {true, false}) {
        for (uint32_t block : {64u, 4096u}) {
          SCOPED_TRACE(::testing::Message() << (in ? "fade in " : "fade out ") << seconds
                                            << " s at " << rate << ", blocks of " << block);
          const uint32_t F = uint32_t(seconds * rate), total = F + 512;
          uint32_t mixer = ORFA_Mixer_StreamCreate(rate, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
          uint32_t source =
              testkit::MemoryStreamFloat(std::vector<float>(size_t(total) * 2, 1.0f), rate, 2);
          ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP));
          const float from = in ? 0.0f : 1.0f, to = in ? 1.0f : 0.0f;
          const EnvelopeNode nodes[] = {{0, from}, {uint64_t(F) * 8, to}};
          ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelope(source, ORFA_MIXER_ENV_VOL, nodes, 2));
          std::vector<float> out;
          while (out.size() < size_t(total) * 2) {
            std::vector<float> b = testkit::PullFloats(mixer, block, 2);
            ASSERT_FALSE(b.empty());
            out.insert(out.end(), b.begin(), b.end());
          }
          // Frame k plays the envelope at k + 1.
          uint32_t outside = 0, off_line = 0;
          for (uint32_t k = 0; k < F; k++) {
            const float g = out[2 * k];
            outside += !(g >= 0.0f && g <= 1.0f);
            const double line = double(k + 1) / F;
            off_line += !(std::fabs(g - (in ? line : 1.0 - line)) <= 5e-5);
          }
          EXPECT_EQ(outside, 0u);
          EXPECT_EQ(off_line, 0u);
          for (uint32_t k = F - 1; k < total; k++) {
            if (out[2 * k] != to || out[2 * k + 1] != to) {
              ADD_FAILURE() << "frame " << k << " of " << F << ": " << out[2 * k];
              break;
            }
          }
          ORFA_StreamFree(mixer);
          ORFA_StreamFree(source);
        }
      }
    }
  }
}

// Envelopes that jump: a looping envelope whose last value differs from its first, and
// two nodes at one position. The output jumps at that frame and then follows the new
// segment; frame k carries the envelope's value at k + 1 (on a constant-1 source,
// pulled in blocks that do not divide the loop).
TEST_F(EnvelopesApi, JumpsAtLoopWrapsAndCoincidentNodes) {
  struct Shape {
    const char *name;
    uint32_t kind;
    std::vector<EnvelopeNode> nodes;  // positions in frames, made bytes below
    bool loop;
    double (*value)(uint32_t at);     // the envelope at frame `at`, by hand
  } shapes[] = {
      {"sawtooth 0:0 -> 1000:1", ORFA_MIXER_ENV_VOL, {{0, 0.0f}, {1000, 1.0f}}, true,
       [](uint32_t at) { return at % 1000 == 0 && at ? 1.0 : (at % 1000) / 1000.0; }},
      {"rise, two nodes at 1000 (1 -> 0), rise", ORFA_MIXER_ENV_VOL,
       {{0, 0.0f}, {1000, 1.0f}, {1000, 0.0f}, {2000, 1.0f}}, false,
       [](uint32_t at) { return at <= 1000 ? at / 1000.0 : at >= 2000 ? 1.0 : (at - 1000) / 1000.0; }},
      {"gate 1 then 0", ORFA_MIXER_ENV_VOL, {{0, 1.0f}, {500, 1.0f}, {500, 0.0f}, {1000, 0.0f}}, true,
       [](uint32_t at) { return at % 1000 != 0 && at % 1000 <= 500 ? 1.0 : at ? 0.0 : 1.0; }},
      {"loop ending at 0.9, restarting from 1.0", ORFA_MIXER_ENV_VOL, {{0, 1.0f}, {1000, 0.9f}},
       true, [](uint32_t at) { return 1.0 - 0.1 * (at % 1000 == 0 && at ? 1.0 : (at % 1000) / 1000.0); }},
      {"pan loop ending at -0.25", ORFA_MIXER_ENV_PAN, {{0, 0.0f}, {1000, -0.25f}}, true,
       [](uint32_t at) { return -0.25 * (at % 1000 == 0 && at ? 1.0 : (at % 1000) / 1000.0); }},
  };
  struct Source {
    const char *name;
    uint32_t chans, flags;
  } sources[] = {{"mono", 1, 0}, {"stereo", 2, 0}, {"matrix", 2, ORFA_MIXER_SOURCE_MATRIX}};
  const uint32_t frames = 3500;
  for (const Shape &shape : shapes) {
    for (const Source &src : sources) {
      // A matrix source is not panned.
      if (shape.kind == ORFA_MIXER_ENV_PAN && (src.flags & ORFA_MIXER_SOURCE_MATRIX)) continue;
      for (uint32_t block : {64u, 441u, 4096u}) {
        SCOPED_TRACE(::testing::Message() << shape.name << ", " << src.name << ", blocks of "
                                          << block);
        mixer_ = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
        source_ = testkit::MemoryStreamFloat(std::vector<float>(size_t(frames) * src.chans, 1.0f),
                                             44100, src.chans);
        ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer_, source_,
                                                src.flags | ORFA_MIXER_SOURCE_NORAMP));
        if (src.flags & ORFA_MIXER_SOURCE_MATRIX) {
          const float identity[] = {1, 0, 0, 1};
          ASSERT_TRUE(ORFA_Mixer_ChannelSetMatrix(source_, identity));
        }
        std::vector<EnvelopeNode> nodes = shape.nodes;
        for (EnvelopeNode &node : nodes) node.position *= 8;
        ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelope(
            source_, shape.kind | (shape.loop ? ORFA_MIXER_ENV_LOOP : 0), nodes.data(),
            uint32_t(nodes.size())));
        std::vector<float> out;
        while (out.size() < size_t(frames) * 2) {
          std::vector<float> b = testkit::PullFloats(mixer_, block, 2);
          ASSERT_FALSE(b.empty());
          out.insert(out.end(), b.begin(), b.end());
        }
        double worst = 0;
        uint32_t worst_at = 0;
        for (uint32_t k = 0; k < frames; k++) {
          const double v = shape.value(k + 1);
          double left = v, right = v;
          if (shape.kind == ORFA_MIXER_ENV_PAN) {
            left = v > 0 ? 1.0 - v : 1.0;
            right = v > 0 ? 1.0 : 1.0 + v;
          }
          for (double err : {std::fabs(out[2 * k] - left), std::fabs(out[2 * k + 1] - right)}) {
            if (err > worst) {
              worst = err;
              worst_at = k;
            }
          }
        }
        EXPECT_LT(worst, 1e-4) << "worst at frame " << worst_at;
        ORFA_StreamFree(mixer_);
        ORFA_StreamFree(source_);
      }
    }
  }
}

}  // namespace
