// A NaN or infinite gain silences its own part of the mix and nothing else, while the
// values the caller stored read back unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/testkit.h"
#include "pendrel.h"

namespace {

using testkit::HostTest;

class NonFiniteGains : public HostTest {};

uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A healthy stereo source at 0.25 and an offending one at 0.5 in a stereo mixer: the
// offender's non-finite gains count as 0, so the mix holds the healthy source and the
// offender's finite part only.
TEST_F(NonFiniteGains, OnlyTheOffendingPartIsSilent) {
  struct Row {
    const char *name;
    float volume;         // the offender's volume attribute
    int envelope;         // 0 none; 1 a node of value `bad`; 2 a glide towards `bad`
    bool matrix;          // the offender mixes through {bad, 0; 0, 1}
    float bad;
    float left, right;    // expected mix
  } rows[] = {
      {"volume NaN", kNaN, 0, false, 0, 0.25f, 0.25f},
      {"volume +inf", kInf, 0, false, 0, 0.25f, 0.25f},
      {"volume -inf", -kInf, 0, false, 0, 0.25f, 0.25f},
      {"volume node NaN", 1.0f, 1, false, kNaN, 0.25f, 0.25f},
      {"volume node +inf", 1.0f, 1, false, kInf, 0.25f, 0.25f},
      {"volume glide towards +inf", 1.0f, 2, false, kInf, 0.25f, 0.25f},
      {"matrix element NaN", 1.0f, 0, true, kNaN, 0.25f, 0.75f},
      {"matrix element -inf", 1.0f, 0, true, -kInf, 0.25f, 0.75f},
      {"matrix NaN and volume NaN", kNaN, 0, true, kNaN, 0.25f, 0.25f},
  };
  for (const Row &row : rows) {
    for (uint32_t format : {uint32_t(ORFA_SAMPLE_FLOAT), 0u}) {
      SCOPED_TRACE(::testing::Message() << row.name << (format ? ", float mix" : ", 16-bit mix"));
      uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | format);
      uint32_t healthy = testkit::MemoryStreamFloat(std::vector<float>(8000, 0.25f), 44100, 2);
      uint32_t offender = testkit::MemoryStreamFloat(std::vector<float>(8000, 0.5f), 44100, 2);
      const uint32_t flags = ORFA_MIXER_SOURCE_NORAMP | (row.matrix ? ORFA_MIXER_SOURCE_MATRIX : 0);
      ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, healthy, ORFA_MIXER_SOURCE_NORAMP));
      ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, offender, flags));
      ASSERT_TRUE(ORFA_ChannelSetAttribute(offender, ORFA_ATTRIB_VOL, row.volume));
      float matrix[4] = {row.bad, 0.0f, 0.0f, 1.0f};
      if (row.matrix) {
        ASSERT_TRUE(ORFA_Mixer_ChannelSetMatrix(offender, matrix));
      }
      const EnvelopeNode node[] = {{0, row.bad}};
      const EnvelopeNode glide[] = {{0, 1.0f}, {1000 * 8, row.bad}};
      if (row.envelope) {
        ASSERT_TRUE(row.envelope == 1 ? ORFA_Mixer_ChannelSetEnvelope(offender, ORFA_MIXER_ENV_VOL, node, 1)
                                      : ORFA_Mixer_ChannelSetEnvelope(offender, ORFA_MIXER_ENV_VOL, glide, 2));
      }

      std::vector<float> out;
      for (int block = 0; block < 3; block++) {
        if (format) {
          std::vector<float> b = testkit::PullFloats(mixer, 1024, 2);
          out.insert(out.end(), b.begin(), b.end());
        } else {
          for (int16_t v : testkit::Pull16(mixer, 1024, 2)) out.push_back(v / 32768.0f);
        }
      }
      EXPECT_EQ(out.size(), 3u * 1024 * 2);
      size_t i = 0;
      while (i < out.size() && out[i] == row.left && out[i + 1] == row.right) i += 2;
      if (i < out.size()) ADD_FAILURE() << "frame " << i / 2 << ": " << out[i] << ", " << out[i + 1];
      // What was stored reads back bit for bit.
      float volume = 0;
      ASSERT_TRUE(ORFA_ChannelGetAttribute(offender, ORFA_ATTRIB_VOL, &volume));
      EXPECT_EQ(Bits(volume), Bits(row.volume));
      if (row.matrix) {
        float back[4] = {};
        ASSERT_TRUE(ORFA_Mixer_ChannelGetMatrix(offender, back));
        for (int i = 0; i < 4; i++) EXPECT_EQ(Bits(back[i]), Bits(matrix[i])) << i;
      }
      ORFA_StreamFree(mixer);
      ORFA_StreamFree(healthy);
      ORFA_StreamFree(offender);
    }
  }
}

}  // namespace
