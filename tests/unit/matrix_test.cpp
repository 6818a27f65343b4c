// Channel matrices: the starting matrices bit for bit, the compiled form with its mask,
// and values of every kind read back bit for bit through the exported setter and
// getter on a registered hand-built source.
#include <cmath>
#include <cstring>
#include <vector>

#include "common/testkit.h"
#include "pendrel.h"
#include "unit/dsp_records.h"

using namespace dsptest;

namespace {

// Copies the bit pattern instead of converting the number, so a test can name one exact float,
// down to the last mantissa bit or a denormal.
float FromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
// A is about 0.5858 and B about 0.4142. H is half of A, Q half of B and E twice B, each differing
// only in the exponent. B1 is the next float above B, a gap that only a bitwise comparison tells
// apart.
const float A = FromBits(0x3F15F619), B = FromBits(0x3ED413CC), B1 = FromBits(0x3ED413CD),
            H = FromBits(0x3E95F619), Q = FromBits(0x3E5413CC), E = FromBits(0x3F5413CC);

::testing::AssertionResult SameBits(const std::vector<float> &got, const std::vector<float> &want) {
  // Comparing bits separates -0.0 from 0.0 and lets a NaN match itself, which == would not. The
  // loop runs over want, so got must hold at least as many elements.
  for (size_t i = 0; i < want.size(); i++)
    if (Bits(got[i]) != Bits(want[i]))
      return ::testing::AssertionFailure()
             << "element " << i << ": " << std::hexfloat << got[i] << " expected " << want[i];
  return ::testing::AssertionSuccess();
}

TEST(StartingMatrix, DownmixGainsExactly) {
  // dense is row-major, one row of S gains per output. For 3 into 2, the left output is E times
  // channel 0 plus A times channel 2.
  struct Row {
    uint32_t M, S;
    std::vector<float> dense;
  } rows[] = {
      {2, 3, {E, 0, A, 0, E, A}},
      {2, 4, {E, 0, A, 0, 0, E, 0, A}},
      {2, 5, {A, 0, B, B, 0, 0, A, B, 0, B}},
      {2, 6, {A, 0, B, A, B, 0, 0, A, B, A, 0, B}},
      {2, 8, {A, 0, B, A, B, 0, 0, 0, 0, A, B, A, 0, B, 0, 0}},
      {1, 2, {0.5f, 0.5f}},
      {1, 3, {B1, B1, A}},
      {1, 4, {B1, B1, H, H}},
      {1, 5, {H, H, B, Q, Q}},
      {1, 6, {H, H, B, A, Q, Q}},
      {1, 8, {H, H, B, A, Q, Q, 0, 0}},
  };
  for (const Row &row : rows) {
    // The 123 fill exposes any element left unwritten, zeros included.
    std::vector<float> dense(row.M * row.S, 123.0f);
    StartingMatrix(dense.data(), row.M, row.S, true);
    EXPECT_TRUE(SameBits(dense, row.dense)) << row.S << " into " << row.M;
  }
}

// Outputs beyond the source's channels get zero rows (2 into 4), and source channels beyond the
// outputs are dropped (3 into 2).
TEST(StartingMatrix, IdentityAsFarAsBothSizesGo) {
  struct Row {
    uint32_t M, S;
    bool downmix;
    std::vector<float> dense;
  } rows[] = {
      {4, 2, false, {1, 0, 0, 1, 0, 0, 0, 0}},
      {2, 3, false, {1, 0, 0, 0, 1, 0}},
      {1, 1, false, {1}},
      {6, 6, true, {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                    0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}},  // no downmix beyond 2
  };
  for (const Row &row : rows) {
    std::vector<float> dense(row.M * row.S, 123.0f);
    StartingMatrix(dense.data(), row.M, row.S, row.downmix);
    EXPECT_TRUE(SameBits(dense, row.dense)) << row.S << " into " << row.M;
  }
}

TEST(CompileMatrix, RowsOfNonZeroBitsWithTheirMask) {
  // Room for the fullest case: each of the 3 rows can take 4 entries and a terminator.
  MatrixEntry rows[(4 + 1) * 3];
  const float nz = -0.0f;
  const float dense[] = {0.5f, 0,  0, 2.0f,  //
                         0,    0,  0, 0,     // empty row
                         0,    nz, 0, -1.0f};
  // channel 1 only through -0.0, channel 2 unused
  EXPECT_EQ(CompileMatrix(rows, dense, 3, 4), 0b1011u);
  // Rows are packed back to back with no padding. Numbers are channel index plus one, since 0 ends
  // a row; the empty second row is a lone terminator.
  struct Entry {
    uint32_t number;
    float gain;
  } want[] = {{1, 0.5f}, {4, 2.0f}, {0, 0}, {0, 0}, {2, nz}, {4, -1.0f}, {0, 0}};
  for (size_t i = 0; i < sizeof want / sizeof want[0]; i++) {
    EXPECT_EQ(rows[i].number, want[i].number) << i;
    // A terminator's gain is not compared.
    if (want[i].number) {
      EXPECT_EQ(Bits(rows[i].gain), Bits(want[i].gain)) << i;
    }
  }

  const float zeros[12] = {};
  EXPECT_EQ(CompileMatrix(rows, zeros, 3, 4), 0u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(rows[i].number, 0u);
}

// A mixer registered with one source, so that the exported functions find it.
class MatrixApi : public testkit::HostTest {
 protected:
  static constexpr uint32_t kMixer = 0x6101, kChannel = 0x6102, kPlain = 0x6103;
  TestMixer mixer_{2, 44100};
  SourcePtr source_, plain_;
  void SetUp() override {
    testkit::HostTest::SetUp();
    mixer_.mixer.handle = kMixer;
    source_ = MakeSource(&mixer_.mixer, 3, true);
    source_->channel = kChannel;
    plain_ = MakeSource(&mixer_.mixer, 2, false);
    plain_->channel = kPlain;
    // The list is linked by hand, source_ first.
    source_->next = plain_.get();
    plain_->previous = source_.get();
    mixer_.mixer.sources = source_.get();
    std::vector<float> dense(6);
    StartingMatrix(dense.data(), 2, 3, true);
    CompileSourceMatrix(source_.get(), dense.data());
    ASSERT_TRUE(RegisterMixer(&mixer_.mixer));
  }
  void TearDown() override {
    // The registered mixer is a member of this fixture, so it is unregistered before it is
    // destroyed.
    UnregisterMixer(&mixer_.mixer);
    testkit::HostTest::TearDown();
  }
  std::vector<float> Get() {
    // Six elements for 2 outputs by 3 channels; the 99 fill shows any the getter skips.
    std::vector<float> dense(6, 99.0f);
    EXPECT_EQ(ORFA_Mixer_ChannelGetMatrix(kChannel, dense.data()), 1);
    EXPECT_EQ(ORFA_ErrorGetCode(), 0);
    return dense;
  }
};

TEST_F(MatrixApi, ReadsBackBitForBit) {
  EXPECT_TRUE(SameBits(Get(), {E, 0, A, 0, E, A}));
  const float nan = std::nanf("");
  // The plain 0.0f has no non-zero bits to store, yet must read back as zero.
  std::vector<float> set = {-0.0f, 1e30f, -2.5f, nan, 0.0f, FromBits(1)};
  ASSERT_EQ(ORFA_Mixer_ChannelSetMatrix(kChannel, set.data()), 1);
  EXPECT_EQ(ORFA_ErrorGetCode(), 0);
  EXPECT_TRUE(SameBits(Get(), set));
  EXPECT_EQ(source_->matrix_mask, 0b111u);  // -0.0 keeps channel 0, the denormal channel 2
}

}  // namespace
