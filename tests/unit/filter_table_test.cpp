// Filter tables: levels and cutoffs, the coefficients against the formula computed
// here independently, sharing and reuse in the global list, and the history refit.
#include <cmath>
#include <complex>
#include <vector>

#include "common/testkit.h"
#include "unit/dsp_records.h"

using namespace dsptest;

namespace {

TEST(FilterLevel, FromAttributeEight) {
  const float nan = std::nanf("");
  struct Row {
    bool read;
    float value;
    uint32_t level;
  } rows[] = {
      {true, 2.9f, 2}, {true, -1.0f, 0}, {true, 10.0f, 6},         {false, 5.0f, 1},
      {true, 0.0f, 0}, {true, 6.99f, 6}, {true, -0.5f, 0},         {true, nan, 0},
      {true, 3e9f, 0}, {true, -3e9f, 0}, {true, 2147483520.0f, 6},
  };
  for (const Row &row : rows)
    EXPECT_EQ(FilterLevel(row.read, row.value), row.level) << row.read << " " << row.value;
}

TEST(FilterCutoff, FollowsRatioAndLength) {
  struct Row {
    uint32_t taps;
    int32_t mixer;
    uint32_t source;
    float cutoff;
  } rows[] = {
      {16, 44100, 22050, 0.9f},
      {16, 44100, 44100, 0.9f},
      {32, 48000, 44100, 0.9f},
      {64, 44100, 44100, 0.9375f},
      {128, 44100, 44100, 0.96875f},
      {256, 44100, 44100, 0.984375f},
      {64, 22050, 44100, 0.45f},
      {4, 22050, 44100, 0.45f},
      {128, 22050, 44100, 0.46875f},
      {256, 11025, 44100, float(0.25 - 4.0 / 256)},
      {64, 44100, 48000, float(44100.0 / 48000 - 4.0 / 64)},
  };
  for (const Row &row : rows)
    EXPECT_EQ(Bits(FilterCutoff(row.taps, row.mixer, row.source, kDesignClassic)), Bits(row.cutoff))
        << row.taps << " taps, " << row.mixer << " from " << row.source;
}

// coef(p, j) straight from the formula for any phase, normalised per phase, in long
// double.
std::vector<long double> ReferenceTable(uint32_t T, float cutoff) {
  const long double pi = 3.141592653589793238462643383279502884L, fc = cutoff;
  const long double half = T / 2;
  std::vector<long double> c(size_t(128) * T);
  for (uint32_t p = 0; p < 128; p++) {
    long double sum = 0;
    for (uint32_t j = 0; j < T; j++) {
      long double x = pi * ((long double)j + 1 - half - p / 128.0L);
      long double s = x == 0 ? fc : std::sin(fc * x) / x;
      long double a = x / half + pi;
      long double w =
          (long double)0.42f - 0.5L * std::cos(a) + (long double)0.08f * std::cos(2 * a);
      c[p * T + j] = s * w;
      sum += s * w;
    }
    for (uint32_t j = 0; j < T; j++) c[p * T + j] /= sum;
  }
  return c;
}

TEST(FilterCoefficients, MatchTheWindowedSincInBothArrangements) {
  for (uint32_t T = 4; T <= 256; T *= 2) {
    for (float fc : {0.9f, 0.45f}) {
      std::vector<long double> ref = ReferenceTable(T, fc);
      auto at = [&](uint32_t p, uint32_t j) { return double(ref[p * T + j]); };
      for (bool sse : {false, true}) {
        SCOPED_TRACE(::testing::Message() << T << " taps, fc " << fc << (sse ? ", SSE" : ""));
        AlignedArea area = CoefficientArea(T, fc, sse);
        const float *a = area.get();
        int bad = 0;
        for (uint32_t p = 0; p < 128 && bad < 5; p++) {
          float sum = 0;
          for (uint32_t j = 0; j < T; j++) {
            float c = Coef(a, T, p, j, sse), d = Delta(a, T, p, j, sse);
            double next = p < 127 ? at(p + 1, j) : at(0, T - 1 - j);
            if (std::fabs(c - at(p, j)) > 2e-7 || std::fabs(d - (next - at(p, j))) > 3e-7) {
              ADD_FAILURE() << "phase " << p << " tap " << j << ": " << c << " " << d << " against "
                            << at(p, j) << " " << next - at(p, j);
              bad++;
            }
            sum += c;
            if (p > 64) {
              EXPECT_EQ(Bits(c), Bits(Coef(a, T, 128 - p, T - 1 - j, sse)));
            }
          }
          EXPECT_NEAR(sum, 1.0f, 2e-6) << "phase " << p;
        }
        // Phase 0 peaks at tap T/2 - 1 and its last tap is zero within rounding; the
        // phase after 127 is phase 0 shifted by one tap.
        for (uint32_t j = 0; j < T; j++) {
          if (j != T / 2 - 1) {
            EXPECT_LT(Coef(a, T, 0, j, sse), Coef(a, T, 0, T / 2 - 1, sse));
          }
          EXPECT_NEAR(Coef(a, T, 127, j, sse) + Delta(a, T, 127, j, sse),
                      Coef(a, T, 0, T - 1 - j, sse), 1e-7);
        }
        EXPECT_NEAR(Coef(a, T, 0, T - 1, sse), 0.0f, 1e-7);
      }
      // The plain and paired areas hold the same coefficients, and phase 128 is the
      // phase after 127.
      AlignedArea pairs = CoefficientArea(T, fc, kTablePairs);
      for (uint32_t arrangement : {kTablePlain, kTablePaired8, kTablePaired16}) {
        SCOPED_TRACE(::testing::Message() << T << " taps, fc " << fc << ", arrangement "
                                          << arrangement);
        AlignedArea plain = CoefficientArea(T, fc, arrangement);
        int bad = 0;
        for (uint32_t p = 0; p <= 128 && bad < 5; p++)
          for (uint32_t j = 0; j < T && bad < 5; j++) {
            float want = p < 128 ? Coef(pairs.get(), T, p, j, false)
                                 : Coef(pairs.get(), T, 0, T - 1 - j, false);
            if (Bits(PlainCoef(plain.get(), T, p, j, arrangement)) != Bits(want)) {
              ADD_FAILURE() << "phase " << p << " tap " << j;
              bad++;
            }
          }
      }
    }
  }
}

// The Kaiser design against its band edges, from the coefficients alone: phase p of P
// samples the interpolation filter at t = j + 1 - T/2 - p/P, so all of a table's
// coefficients together are the filter P times oversampled, whose response at nu
// cycles per source frame is the sum of c·cos(2π·nu·t), over P.
TEST(KaiserDesign, FlatPassbandDeepStopbandPhasesSumToOne) {
  struct Row {
    uint32_t taps;
    int32_t mixer;
    uint32_t source;
    double max_stop_db;  // from the lower Nyquist on
  } rows[] = {
      {128, 48000, 44100, -90}, {128, 44100, 48000, -90},
      {256, 48000, 44100, -120}, {256, 44100, 48000, -120},
  };
  const uint32_t P = 1024;
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << row.taps << " taps, " << row.source << " -> "
                                      << row.mixer);
    const uint32_t T = row.taps;
    const double r = std::min(1.0, double(row.mixer) / row.source);
    const float fc = FilterCutoff(T, row.mixer, row.source, kDesignKaiser);
    EXPECT_EQ(TableFloats(T, kTablePlain, kDesignKaiser), (P + 1) * T);
    EXPECT_EQ(TableFloats(T, kTablePairs, kDesignKaiser), 2 * P * T);
    AlignedArea plain = CoefficientArea(T, fc, kTablePlain, kDesignKaiser);
    const float *c = plain.get();
    for (uint32_t p = 0; p < P; p++) {
      double sum = 0;
      for (uint32_t j = 0; j < T; j++) sum += c[size_t(p) * T + j];
      ASSERT_NEAR(sum, 1.0, 2e-6) << "phase " << p;
    }
    // Phase P is phase 0 of the next frame.
    for (uint32_t j = 0; j < T; j++)
      ASSERT_EQ(Bits(c[size_t(P) * T + j]), Bits(c[T - 1 - j])) << j;
    // Tap by tap, t grows by 1: the cosines of a phase by rotation.
    auto response = [&](double nu) {
      const std::complex<double> turn = std::polar(1.0, 2 * M_PI * nu);
      double re = 0;
      for (uint32_t p = 0; p < P; p++) {
        std::complex<double> z = std::polar(1.0, 2 * M_PI * nu * (1.0 - T / 2 - double(p) / P));
        for (uint32_t j = 0; j < T; j++, z *= turn) re += c[size_t(p) * T + j] * z.real();
      }
      return std::fabs(re) / P;
    };
    double pass = 0, stop = -1e9;
    for (double nu = 0; nu <= 0.45 * r; nu += 0.45 * r / 40)
      pass = std::max(pass, std::fabs(20 * std::log10(response(nu))));
    for (double nu = 0.5 * r; nu <= 1.5; nu += 0.0025)
      stop = std::max(stop, 20 * std::log10(response(nu)));
    EXPECT_LE(pass, 0.005);
    EXPECT_LE(stop, row.max_stop_db);
    // The scalar and SSE tables hold the same coefficients, with deltas to the next phase.
    AlignedArea pairs = CoefficientArea(T, fc, kTablePairs, kDesignKaiser);
    AlignedArea sse = CoefficientArea(T, fc, kTableSse, kDesignKaiser);
    for (uint32_t p = 0; p < P; p += 97)
      for (uint32_t j = 0; j < T; j++) {
        const float coef = pairs.get()[size_t(2 * T) * p + 2 * j];
        ASSERT_EQ(Bits(coef), Bits(c[size_t(p) * T + j])) << p << " " << j;
        ASSERT_EQ(Bits(pairs.get()[size_t(2 * T) * p + 2 * j + 1]),
                  Bits(c[size_t(p + 1) * T + j] - coef));
        ASSERT_EQ(Bits(sse.get()[size_t(2 * T) * p + 8 * (j / 4) + j % 4]), Bits(coef));
      }
  }
}

// Tests through UpdateSourceFilter: host memory streams carry attribute 8. Each test
// starts from an empty table list and gives back every table it takes.
class FilterList : public testkit::HostTest {
 protected:
  void SetUp() override {
    testkit::HostTest::SetUp();
    FreeFilterTables();
  }
  void TearDown() override {
    ORFA_SetConfig(CONFIG_MIX_FILTER_DESIGN, 0);
    for (SourcePtr &source : sources_) {
      ReleaseFilterTable(source->coeffs);
      Release(source->row_keys);
      Release(source->shifted_keys);
    }
    FreeFilterTables();
    testkit::HostTest::TearDown();
  }
  // A source of a 1-second float stream at `rate` with attribute 8 set to `quality`.
  MixerSource *Source(TestMixer &mixer, uint32_t rate, float quality, uint32_t S = 1,
                      uint32_t arrangement = kTablePairs) {
    uint32_t handle = testkit::MemoryStreamFloat(std::vector<float>(rate * S), rate, S);
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(ORFA_ChannelSetAttribute(handle, ORFA_ATTRIB_QUALITY, quality));
    sources_.push_back(MakeSource(&mixer.mixer, S, false));
    MixerSource *source = sources_.back().get();
    source->channel = handle;
    source->native_rate = rate;
    source->table_arrangement = arrangement;
    EXPECT_EQ(UpdateSourceFilter(source), 1);
    return source;
  }
  static FilterTable *TableOf(const MixerSource *source) {
    for (FilterTable *t = g_filter_tables; t; t = t->next)
      if (t->coeffs == source->coeffs) return t;
    return nullptr;
  }
  static int TableCount() {
    int n = 0;
    for (FilterTable *t = g_filter_tables; t; t = t->next) n++;
    return n;
  }
  std::vector<SourcePtr> sources_;
};

TEST_F(FilterList, InstallsTheLevelsTableAligned) {
  TestMixer mixer(2, 44100);
  struct Row {
    float quality;
    uint32_t taps;
  } rows[] = {{2.9f, 16}, {-1.0f, 4}, {10.0f, 256}, {1.0f, 8}};
  for (const Row &row : rows) {
    MixerSource *source = Source(mixer, 44100, row.quality);
    EXPECT_EQ(source->taps, row.taps) << row.quality;
    EXPECT_EQ(1u << source->phase_shift, 2 * row.taps);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(source->coeffs) % 64, 0u);
    FilterTable *table = TableOf(source);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->taps, row.taps);
    EXPECT_EQ(table->refs, 1u);
    // The area lies in the table's own allocation, right after the header.
    uintptr_t end = reinterpret_cast<uintptr_t>(table + 1);
    EXPECT_GE(reinterpret_cast<uintptr_t>(table->coeffs), end);
    EXPECT_LT(reinterpret_cast<uintptr_t>(table->coeffs), end + 64);
    // The arrangement is the one the source's kernels read.
    EXPECT_EQ(table->arrangement, source->table_arrangement);
    AlignedArea expected = CoefficientArea(row.taps, table->cutoff, kTablePairs);
    EXPECT_EQ(std::memcmp(expected.get(), table->coeffs, size_t(1024) * row.taps), 0);
  }
}

TEST_F(FilterList, UnreadableAttributeGivesEightTaps) {
  TestMixer mixer(2, 44100);
  SourcePtr source = MakeSource(&mixer.mixer, 1, false);
  source->native_rate = 44100;  // channel 0: the query fails
  ASSERT_EQ(UpdateSourceFilter(source.get()), 1);
  EXPECT_EQ(source->taps, 8u);
  EXPECT_EQ(source->phase_shift, 4u);
  ReleaseFilterTable(source->coeffs);
}

TEST_F(FilterList, SharesByCutoffToleranceOfTheLength) {
  // fc 0.45 and 0.441 (similarity 0.98): one table at 16 taps (tolerance 0.975), two
  // at 64 taps (tolerance 0.9875).
  TestMixer mixer(2, 22050);
  MixerSource *a16 = Source(mixer, 44100, 2);
  MixerSource *b16 = Source(mixer, 45000, 2);
  EXPECT_EQ(a16->coeffs, b16->coeffs);
  EXPECT_EQ(TableOf(a16)->refs, 2u);
  EXPECT_EQ(Bits(TableOf(a16)->cutoff), Bits(0.45f));

  MixerSource *a64 = Source(mixer, 44100, 4);
  MixerSource *b64 = Source(mixer, 45000, 4);
  EXPECT_NE(a64->coeffs, b64->coeffs);
  EXPECT_EQ(Bits(TableOf(a64)->cutoff), Bits(0.45f));
  EXPECT_EQ(Bits(TableOf(b64)->cutoff), Bits(0.441f));
  EXPECT_EQ(TableOf(a64)->refs, 1u);
  EXPECT_EQ(TableCount(), 3);
}

// Kernels that read other arrangements never share a table, whatever the cutoff.
TEST_F(FilterList, OneTablePerArrangement) {
  TestMixer mixer(2, 48000);
  MixerSource *pairs = Source(mixer, 44100, 4);
  MixerSource *plain = Source(mixer, 44100, 4, 1, kTablePlain);
  MixerSource *paired = Source(mixer, 44100, 4, 2, kTablePaired8);
  MixerSource *plain_too = Source(mixer, 44100, 4, 1, kTablePlain);
  EXPECT_EQ(TableCount(), 3);
  EXPECT_EQ(plain->coeffs, plain_too->coeffs);
  EXPECT_EQ(TableOf(plain)->refs, 2u);
  EXPECT_NE(plain->coeffs, pairs->coeffs);
  EXPECT_NE(plain->coeffs, paired->coeffs);
  EXPECT_EQ(plain->phase_shift, 6u);  // 64 floats a phase
  EXPECT_EQ(pairs->phase_shift, 7u);
  for (MixerSource *source : {pairs, plain, paired}) {
    const uint32_t arrangement = source->table_arrangement;
    EXPECT_EQ(TableOf(source)->arrangement, arrangement);
    AlignedArea expected = CoefficientArea(64, TableOf(source)->cutoff, arrangement);
    EXPECT_EQ(std::memcmp(expected.get(), source->coeffs, TableFloats(64, arrangement, kDesignClassic) * 4), 0)
        << arrangement;
  }
}

// A table serves sources of one design only; the Kaiser design's fixed band edges share
// it only at the same cutoff, and its sources blend between 1024 phases.
TEST_F(FilterList, SharedOnlyAtEqualDesign) {
  TestMixer mixer(2, 22050);
  MixerSource *classic = Source(mixer, 44100, 2);
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_FILTER_DESIGN, 1));
  MixerSource *kaiser = Source(mixer, 44100, 2);
  MixerSource *kaiser_too = Source(mixer, 44100, 2);
  MixerSource *near = Source(mixer, 45000, 2);  // a cutoff 0.98 of the first's
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_FILTER_DESIGN, 0));
  MixerSource *classic_too = Source(mixer, 45000, 2);
  EXPECT_EQ(classic->coeffs, classic_too->coeffs);
  EXPECT_NE(kaiser->coeffs, classic->coeffs);
  EXPECT_EQ(kaiser->coeffs, kaiser_too->coeffs);
  EXPECT_NE(near->coeffs, kaiser->coeffs);
  EXPECT_EQ(TableOf(kaiser)->design, kDesignKaiser);
  EXPECT_EQ(TableOf(kaiser)->refs, 2u);
  EXPECT_EQ(TableOf(classic)->design, kDesignClassic);
  EXPECT_EQ(kaiser->phase_bits, 10u);
  EXPECT_EQ(classic->phase_bits, 7u);
  EXPECT_EQ(Bits(TableOf(kaiser)->cutoff), Bits(float(0.948 * 0.5)));
  AlignedArea expected = CoefficientArea(16, TableOf(kaiser)->cutoff, kTablePairs, kDesignKaiser);
  EXPECT_EQ(std::memcmp(expected.get(), kaiser->coeffs, TableFloats(16, kTablePairs, 1) * 4), 0);
  EXPECT_EQ(TableCount(), 3);

  // A free table of the other design is not recomputed for a source of this one.
  float *area = classic->coeffs;
  ReleaseFilterTable(classic->coeffs);
  ReleaseFilterTable(classic_too->coeffs);
  classic->coeffs = classic_too->coeffs = nullptr;
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_FILTER_DESIGN, 1));
  MixerSource *third = Source(mixer, 88200, 2);
  ORFA_SetConfig(CONFIG_MIX_FILTER_DESIGN, 0);
  EXPECT_NE(third->coeffs, area);
  EXPECT_EQ(TableCount(), 4);
}

TEST_F(FilterList, FreeTablesAreSharedOrRecomputedInPlace) {
  TestMixer mixer(2, 44100);
  MixerSource *first = Source(mixer, 44100, 5);  // 128 taps, fc 0.96875
  float *area = first->coeffs;
  FilterTable *table = TableOf(first);
  ReleaseFilterTable(area);
  EXPECT_EQ(table->refs, 0u);
  first->coeffs = nullptr;

  // A matching cutoff shares the free table unchanged.
  std::vector<float> before(area, area + 128 * 256);
  MixerSource *same = Source(mixer, 44100, 5);
  EXPECT_EQ(same->coeffs, area);
  EXPECT_EQ(table->refs, 1u);
  EXPECT_EQ(std::memcmp(before.data(), area, before.size() * sizeof(float)), 0);
  ReleaseFilterTable(area);
  same->coeffs = nullptr;

  // Another cutoff of the same length reuses the memory, recomputed for it.
  MixerSource *other = Source(mixer, 88200, 5);  // r = 0.5: fc 0.46875
  EXPECT_EQ(other->coeffs, area);
  EXPECT_EQ(Bits(table->cutoff), Bits(0.46875f));
  EXPECT_EQ(table->refs, 1u);
  AlignedArea expected = CoefficientArea(128, 0.46875f, kTablePairs);
  EXPECT_EQ(std::memcmp(expected.get(), area, size_t(1024) * 128), 0);
  EXPECT_EQ(TableCount(), 1);

  // A table in use is never recomputed: a third cutoff gets a new table.
  MixerSource *third = Source(mixer, 176400, 5);
  EXPECT_NE(third->coeffs, area);
  EXPECT_EQ(TableCount(), 2);

  // Pointers that no table owns are ignored.
  ReleaseFilterTable(nullptr);
  ReleaseFilterTable(area + 4);
  EXPECT_EQ(table->refs, 1u);
}

TEST_F(FilterList, SameLevelChangesNothingAndSyncRefits) {
  TestMixer mixer(2, 44100);
  MixerSource *source = Source(mixer, 44100, 2.9f);
  // The sync finds the source by its channel, so the mixer is registered with it.
  mixer.mixer.handle = 0x7001;
  mixer.mixer.sources = source;
  ASSERT_TRUE(RegisterMixer(&mixer.mixer));
  float *area = source->coeffs;
  ASSERT_TRUE(ORFA_ChannelSetAttribute(source->channel, ORFA_ATTRIB_QUALITY, 2.1f));
  AttribSyncProc(0, source->channel, 8, source);
  EXPECT_EQ(source->coeffs, area);
  EXPECT_EQ(TableOf(source)->refs, 1u);

  ASSERT_TRUE(ORFA_ChannelSetAttribute(source->channel, ORFA_ATTRIB_QUALITY, 3.0f));
  AttribSyncProc(0, source->channel, 2, source);  // another attribute: ignored
  EXPECT_EQ(source->taps, 16u);
  AttribSyncProc(0, source->channel, 8, source);
  EXPECT_EQ(source->taps, 32u);
  EXPECT_EQ(source->phase_shift, 6u);
  // The old table was given back.
  for (FilterTable *t = g_filter_tables; t; t = t->next)
    EXPECT_EQ(t->refs, t->coeffs == source->coeffs ? 1u : 0u);
  UnregisterMixer(&mixer.mixer);
}

// History frame f, channel c holds 1000 f + c + 1.
void FillHistory(MixerSource *source, uint32_t frames) {
  for (uint32_t f = 0; f < frames; f++)
    for (uint32_t c = 0; c < source->S; c++)
      source->history[f * source->S + c] = 1000.0f * f + c + 1;
}

// Sets attribute 8 and refits the source, as the attribute sync does.
void Refit(MixerSource *source, float quality) {
  ASSERT_TRUE(ORFA_ChannelSetAttribute(source->channel, ORFA_ATTRIB_QUALITY, quality));
  ASSERT_EQ(UpdateSourceFilter(source), 1);
}

// The history keeps the longest filter's context whatever the length: a change of length
// moves no frame and keeps every held one (more than a shorter filter's look-ahead).
TEST_F(FilterList, LengthChangeLeavesTheHistoryAlone) {
  struct Row {
    uint32_t from, to, held;
  } rows[] = {{4, 2, 33}, {2, 4, 9}, {6, 0, 129}, {0, 6, 3}, {4, 2, 5}, {4, 2, 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << row.from << " to " << row.to << ", held " << row.held);
    TestMixer mixer(2, 44100);
    MixerSource *source = Source(mixer, 44100, float(row.from), 2);
    FillHistory(source, 256);
    const std::vector<float> before(source->history, source->history + 512);
    source->held = row.held;
    Refit(source, float(row.to));
    EXPECT_EQ(source->taps, 4u << row.to);
    EXPECT_EQ(source->held, row.held);
    EXPECT_FLOATS_NEAR(source->history, before.data(), 512, 0.0f);
  }
}

}  // namespace
