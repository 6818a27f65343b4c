// Channel matrices through attached sources: the matrices sources start with, the
// errors, and the mix through a matrix, direct and resampled.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "common/testkit.h"
#include "pendrel.h"

namespace {

using testkit::HostTest;

float FromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
// The inverse of FromBits. Comparing bits is stricter than comparing floats: 0.0f and -0.0f are
// equal as floats but differ here.
uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
const float A = FromBits(0x3F15F619), B = FromBits(0x3ED413CC), H = FromBits(0x3E95F619),
            Q = FromBits(0x3E5413CC), E = FromBits(0x3F5413CC);

class MatrixApiTest : public HostTest {};

// A dense matrix is stored row by row, one row per mixer channel and one column per source
// channel, so the gain from source s to output m is at m * S + s. In the 5.1 row, elements 2 and 8
// are both B: source channel 2 goes to both outputs at the same gain.
TEST_F(MatrixApiTest, SourcesStartWithIdentityOrDownmix) {
  struct Row {
    const char *name;
    uint32_t M, S, flags;
    std::vector<float> dense;
  } rows[] = {
      {"5.1 downmixed to stereo",
       2,
       6,
       ORFA_MIXER_SOURCE_DOWNMIX,
       {A, 0, B, A, B, 0, 0, A, B, A, 0, B}},
      {"8 channels downmixed to mono", 1, 8, ORFA_MIXER_SOURCE_DOWNMIX, {H, H, B, A, Q, Q, 0, 0}},
      {"3 channels downmixed to stereo", 2, 3, ORFA_MIXER_SOURCE_DOWNMIX, {E, 0, A, 0, E, A}},
      {"stereo with a matrix in 4 channels",
       4,
       2,
       ORFA_MIXER_SOURCE_MATRIX,
       {1, 0, 0, 1, 0, 0, 0, 0}},
      {"6 channels with a matrix in stereo",
       2,
       6,
       ORFA_MIXER_SOURCE_MATRIX,
       {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t mixer = ORFA_Mixer_StreamCreate(44100, row.M, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
    uint32_t source = testkit::MemoryStreamFloat(std::vector<float>(1000 * row.S), 44100, row.S);
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, row.flags));
    // No expected element is 99, so one that the getter leaves unwritten fails the comparison.
    std::vector<float> dense(row.M * row.S, 99.0f);
    ASSERT_TRUE(ORFA_Mixer_ChannelGetMatrix(source, dense.data()));
    EXPECT_EQ(ORFA_ErrorGetCode(), 0);
    for (size_t i = 0; i < dense.size(); i++)
      EXPECT_EQ(Bits(dense[i]), Bits(row.dense[i])) << "element " << i;
    // These sources are attached without the auto-free flag, so freeing the mixer leaves them to
    // be freed here.
    ORFA_StreamFree(mixer);
    ORFA_StreamFree(source);
  }
}

// Three sources cover the states a handle can be in: attached with a matrix, attached without one,
// and never attached.
TEST_F(MatrixApiTest, ErrorsLeaveTheMatrixAlone) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  uint32_t with = testkit::MemoryStreamFloat(std::vector<float>(2000), 44100, 2);
  uint32_t without = testkit::MemoryStreamFloat(std::vector<float>(2000), 44100, 2);
  uint32_t loose = testkit::MemoryStreamFloat(std::vector<float>(2000), 44100, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, with, ORFA_MIXER_SOURCE_MATRIX));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, without, 0));
  float dense[4] = {5, 6, 7, 8};
  struct Row {
    uint32_t handle;
    float *matrix;
    int error;
  } rows[] = {{without, dense, ORFA_ERROR_NOTAVAIL},
              {loose, dense, ORFA_ERROR_HANDLE},
              {0, dense, ORFA_ERROR_HANDLE},
              {with, nullptr, ORFA_ERROR_ILLPARAM}};
  for (const Row &row : rows) {
    // Setter and getter must refuse the same arguments with the same code. The code is read
    // straight after each call, before the next one can replace it.
    EXPECT_FALSE(ORFA_Mixer_ChannelSetMatrix(row.handle, row.matrix));
    EXPECT_EQ(ORFA_ErrorGetCode(), row.error);
    EXPECT_FALSE(ORFA_Mixer_ChannelGetMatrix(row.handle, row.matrix));
    EXPECT_EQ(ORFA_ErrorGetCode(), row.error);
  }
  // A refused get must not write to the caller's buffer, so the values 5 to 8 are still there. The
  // get that follows shows that the refused set on the same source left its starting identity in
  // place.
  const float kept[4] = {5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(dense, kept, sizeof dense), 0);
  ASSERT_TRUE(ORFA_Mixer_ChannelGetMatrix(with, dense));
  const float identity[4] = {1, 0, 0, 1};
  EXPECT_EQ(std::memcmp(dense, identity, sizeof dense), 0);
  ORFA_StreamFree(mixer);
  ORFA_StreamFree(with);
  ORFA_StreamFree(without);
  ORFA_StreamFree(loose);
}

// A stereo source of constant channels 0.25 and -0.5 through a swapping matrix, then
// through an all-zero one, at the mixer's rate (direct kernel) and at half of it
// (resampling kernel, whose filter passes a constant unchanged).
TEST_F(MatrixApiTest, MixesThroughTheMatrixItIsGiven) {
  for (uint32_t rate : {44100u, 22050u}) {
    SCOPED_TRACE(rate);
    uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
    std::vector<float> samples;
    // 20000 frames outlast both pulls, 3000 output frames in all, so the source does not end early
    // at either rate; at 22050 they use only about half as many source frames.
    for (int i = 0; i < 20000; i++) samples.insert(samples.end(), {0.25f, -0.5f});
    uint32_t source = testkit::MemoryStreamFloat(samples, rate, 2);
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source,
                                            ORFA_MIXER_SOURCE_MATRIX | ORFA_MIXER_SOURCE_NORAMP));
    // Row 0 is {0, 1}, so the left output is 0 * 0.25 + 1 * -0.5 = -0.5; row 1 gives 0.25 on the
    // right.
    const float swap[4] = {0, 1, 1, 0};
    ASSERT_TRUE(ORFA_Mixer_ChannelSetMatrix(source, swap));
    std::vector<float> out = testkit::PullFloats(mixer, 2000, 2);
    ASSERT_EQ(out.size(), 4000u);
    // The first 300 frames are not checked, so a transient at the start of the stream does not
    // count against the bound.
    for (size_t k = 300; k < 2000; k++) {
      ASSERT_NEAR(out[2 * k], -0.5f, 1e-5) << "frame " << k;
      ASSERT_NEAR(out[2 * k + 1], 0.25f, 1e-5) << "frame " << k;
    }
    const float zeros[4] = {};
    ASSERT_TRUE(ORFA_Mixer_ChannelSetMatrix(source, zeros));
    out = testkit::PullFloats(mixer, 1000, 2);
    ASSERT_EQ(out.size(), 2000u);
    // No frames are skipped this time: the new matrix must hold from the first sample of the next
    // pull, with no fade from the old gains. The comparison is by value, so a product such as -0.5
    // * 0, which is -0.0f, passes too.
    for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], 0.0f) << "sample " << i;
    ORFA_StreamFree(mixer);
    ORFA_StreamFree(source);
  }
}

}  // namespace
