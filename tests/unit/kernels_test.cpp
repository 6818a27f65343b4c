// The mixing kernels: each against a reference computed here from the kernel formula,
// every SSE kernel against its scalar twin on the same random input, guard zones and
// channels a source does not feed left untouched, ramps split over calls, and the
// filter peak at a whole-frame position.
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/testkit.h"
#include "unit/dsp_records.h"

using namespace dsptest;

namespace {

uint32_t Seed() {
  static uint32_t seed = [] {
    const char *text = std::getenv("PENDREL_SEED");
    uint32_t s = text ? uint32_t(std::strtoul(text, nullptr, 0)) : 20240611u;
    std::printf("kernel test seed %u (set PENDREL_SEED to repeat another)\n", s);
    return s;
  }();
  return seed;
}

const float *Area(uint32_t taps, bool sse) {
  static std::map<std::pair<uint32_t, bool>, AlignedArea> areas;
  AlignedArea &area = areas[{taps, sse}];
  if (!area) area = CoefficientArea(taps, 0.9f, sse);
  return area.get();
}

enum Family {
  kResampleMono,
  kResampleMulti,
  kResampleMatrix,
  kDirectMono,
  kDirectMulti,
  kDirectMatrix
};

struct Layout {
  const char *name;
  uint32_t S, M, offset;
  int32_t two_output;
  std::vector<float> matrix;  // M x S; empty for a source without a matrix
};

// Matrices with zero, -0.0 and empty rows and with channels no row uses.
const float kNegZero = -0.0f;
const std::vector<Layout> &Layouts() {
  static const std::vector<Layout> layouts = {
      {"mono", 1, 1, 0, 0, {}},
      {"mono two-output", 1, 2, 0, 1, {}},
      {"mono two-output at offset 2 of 4", 1, 4, 2, 1, {}},
      {"mono one output in stereo", 1, 2, 0, 0, {}},
      {"stereo", 2, 2, 0, 0, {}},
      {"stereo in mono", 2, 1, 0, 0, {}},
      {"stereo at offset 2 of 6", 2, 6, 2, 0, {}},
      {"3 channels", 3, 3, 0, 0, {}},
      {"5.1", 6, 6, 0, 0, {}},
      {"5.1 in stereo", 6, 2, 0, 0, {}},
      {"8 channels in 7", 8, 7, 0, 0, {}},
      {"matrix 6 to 3",
       6,
       3,
       0,
       0,
       {0.5f, 0, -1.25f, 0.75f, 0, 0,  //
        0, 0, 0, 0, 0, 0,              // empty row
        0, kNegZero, 0, 0, 0, 2.0f}},  // channel 4 unused, channel 1 only through -0.0
      {"matrix stereo swap", 2, 2, 0, 0, {0, 1, 1, 0}},
      {"matrix 3 to 1", 3, 1, 0, 0, {0.3f, 0.3f, 0.4f}},
      {"matrix 8 to 2",
       8,
       2,
       0,
       0,
       {1, 0, 0.5f, 0.5f, 0.25f, 0, 0, 0.125f, 0, 1, 0.5f, 0.5f, 0, 0.25f, 0.125f, 0}},
      {"matrix all zero", 4, 2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  return layouts;
}

bool Fits(Family family, const Layout &layout) {
  bool matrix = !layout.matrix.empty();
  switch (family) {
    case kResampleMono:
    case kDirectMono: return !matrix && layout.S == 1;
    case kResampleMulti:
    case kDirectMulti: return !matrix && layout.S >= 2;
    default: return matrix;
  }
}

struct Result {
  std::vector<float> out;    // guard, count * M floats, guard
  std::vector<float> gains;  // current gains afterwards
};

constexpr size_t kGuard = 16;

// One kernel call on a fresh source built from the layout and the random setup.
struct Case {
  uint32_t taps, count, position, step;
  std::vector<float> block, out, gains, increments;
};

Case MakeSetup(const Layout &layout, Family family, uint32_t taps, uint32_t count,
               std::mt19937 &rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<uint32_t> bits(0, 0x1FFFF);
  Case s;
  s.taps = taps;
  s.count = count;
  bool resample = family <= kResampleMatrix;
  s.position = resample ? bits(rng) + (rng() % 3) * 0x20000 : 0;
  // Steps from about 0.3 to 3 source frames per output frame, never exactly 1.
  s.step = resample ? 0x9999 + rng() % 0x50000 : 0x20000;
  if (resample && s.step == 0x20000) s.step++;
  uint64_t frames =
      resample ? ((uint64_t(s.position) + uint64_t(count - 1) * s.step) >> 17) + taps : count;
  s.block.resize(frames * layout.S);
  for (float &x : s.block) x = unit(rng);
  s.out.resize(2 * kGuard + size_t(count) * layout.M);
  for (float &x : s.out) x = unit(rng);
  uint32_t N = layout.matrix.empty() ? (layout.S > 2 ? layout.S : 2) : 1;
  for (uint32_t i = 0; i < N; i++) {
    float start = 0.5f + 0.5f * unit(rng), target = 0.5f + 0.5f * unit(rng);
    s.gains.push_back(start);
    s.increments.push_back((target - start) / float(count + 17));
  }
  return s;
}

Result Call(MixKernel kernel, const Layout &layout, const Case &s, bool sse_table,
            std::vector<uint32_t> split = {}) {
  const bool matrix = !layout.matrix.empty();
  std::vector<float> gains(s.gains);
  std::vector<MatrixEntry> rows(size_t(layout.S + 1) * layout.M);
  const uint32_t mask =
      matrix ? CompileMatrix(rows.data(), layout.matrix.data(), layout.M, layout.S) : 0;
  KernelRun run{Area(s.taps, sse_table),
                s.taps,
                uint32_t(std::log2(2 * s.taps)),
                0,
                uint64_t(s.step) << 32,
                layout.S,
                layout.M,
                layout.offset,
                uint32_t(layout.two_output),
                gains.data(),
                s.increments.data(),
                matrix ? rows.data() : nullptr,
                mask};
  // The block in its own exact allocation, so that a read past it shows under ASan.
  std::vector<float> block(s.block);
  Result result{s.out, {}};
  if (split.empty()) split = {s.count};
  uint32_t done = 0;
  for (uint32_t part : split) {
    bool resample = s.step != 0x20000;
    run.position = uint64_t(s.position + done * s.step) << 32;
    const float *input = resample ? block.data() : block.data() + size_t(done) * layout.S;
    kernel(&run, input, result.out.data() + kGuard + size_t(done) * layout.M + layout.offset,
           part);
    done += part;
  }
  result.gains = gains;
  return result;
}

// The kernel formula in double: y from (coef + f·delta) × sample over the taps,
// frame k using start + (k + 1) × increment, added to the channels the source feeds.
Result Reference(Family family, const Layout &layout, const Case &s) {
  const uint32_t S = layout.S, M = layout.M, T = s.taps;
  const float *area = Area(T, false);
  const bool resample = family <= kResampleMatrix;
  Result run{s.out, s.gains};
  for (uint32_t k = 0; k < s.count; k++) {
    uint32_t p = s.position + k * s.step;
    auto value = [&](uint32_t ch) -> double {
      if (!resample) return s.block[size_t(k) * S + ch];
      uint32_t base = p >> 17, phase = (p >> 10) & 127;
      double f = (p & 0x3FF) / 1024.0, y = 0;
      for (uint32_t j = 0; j < T; j++)
        y += (double(Coef(area, T, phase, j, false)) + f * Delta(area, T, phase, j, false)) *
             s.block[size_t(base + j) * S + ch];
      return y;
    };
    float *out = run.out.data() + kGuard + size_t(k) * M + layout.offset;
    auto gain = [&](uint32_t i) { return double(s.gains[i]) + double(k + 1) * s.increments[i]; };
    if (!layout.matrix.empty()) {
      for (uint32_t r = 0; r < M; r++) {
        double sum = 0;
        for (uint32_t i = 0; i < S; i++)
          if (layout.matrix[r * S + i] != 0) sum += layout.matrix[r * S + i] * value(i);
        out[r] = float(out[r] + sum * gain(0));
      }
    } else {
      uint32_t fed = S == 1 ? (layout.two_output ? 2 : 1) : std::min(S, M - layout.offset);
      for (uint32_t ch = 0; ch < fed; ch++)
        out[ch] = float(out[ch] + gain(ch) * value(S == 1 ? 0 : ch));
    }
  }
  uint32_t fed = layout.matrix.empty()
                     ? (S == 1 ? (layout.two_output ? 2 : 1) : std::min(S, M - layout.offset))
                     : 1;
  for (uint32_t i = 0; i < fed; i++)
    run.gains[i] = float(s.gains[i] + double(s.count) * s.increments[i]);
  return run;
}

// Every float must lie within tol of the expected one, except that floats the source
// does not feed (guards, other channels, unused gains) must be the same bits.
::testing::AssertionResult Same(const Result &got, const Result &want, const Case &s, double tol) {
  for (size_t i = 0; i < want.out.size(); i++) {
    bool untouched = want.out[i] == s.out[i];
    if (untouched ? Bits(got.out[i]) != Bits(want.out[i])
                  : !(std::fabs(got.out[i] - want.out[i]) <= tol))
      return ::testing::AssertionFailure()
             << "output float " << i << " (" << (i < kGuard ? "guard" : "buffer") << ") "
             << got.out[i] << " expected " << want.out[i] << (untouched ? " untouched" : "");
  }
  for (size_t i = 0; i < want.gains.size(); i++)
    if (!(std::fabs(got.gains[i] - want.gains[i]) <= tol))
      return ::testing::AssertionFailure()
             << "gain " << i << " " << got.gains[i] << " expected " << want.gains[i];
  return ::testing::AssertionSuccess();
}

struct Kernel {
  const char *name;
  Family family;
  MixKernel scalar, sse;  // sse null: no SSE twin
  bool stereo_only;       // MixDirectStereoSSE: S = 2, M = 2
};
const Kernel kKernels[] = {
    {"ResampleMono", kResampleMono, MixResampleMono, MixResampleMonoSSE, false},
    {"ResampleMulti", kResampleMulti, MixResampleMulti, MixResampleMultiSSE, false},
    {"ResampleMatrix", kResampleMatrix, MixResampleMatrix, MixResampleMatrixSSE, false},
    {"DirectMono", kDirectMono, MixDirectMono, nullptr, false},
    {"DirectMulti", kDirectMulti, MixDirectMulti, MixDirectStereoSSE, true},
    {"DirectMatrix", kDirectMatrix, MixDirectMatrix, nullptr, false},
};

const uint32_t kLengths[] = {1, 3, 4, 5, 15, 16, 17, 1000};

TEST(Kernels, MatchReferenceAndScalarTwin) {
  std::mt19937 rng(Seed());
  for (const Kernel &kernel : kKernels) {
    for (const Layout &layout : Layouts()) {
      if (!Fits(kernel.family, layout)) continue;
      bool twin = kernel.sse && (!kernel.stereo_only ||
                                 (layout.S == 2 && layout.M == 2 && layout.matrix.empty()));
      bool resample = kernel.family <= kResampleMatrix;
      for (uint32_t taps = 4; taps <= 256; taps *= 2) {
        if (!resample && taps > 4) break;
        for (uint32_t count : kLengths) {
          SCOPED_TRACE(::testing::Message() << kernel.name << ", " << layout.name << ", " << taps
                                            << " taps, " << count << " frames");
          Case s = MakeSetup(layout, kernel.family, taps, count, rng);
          Result want = Reference(kernel.family, layout, s);
          Result scalar = Call(kernel.scalar, layout, s, false);
          // Float sums of up to 256 products, and ramps that round once per frame.
          const double ramp = 6e-8 * count;
          EXPECT_TRUE(Same(scalar, want, s, 2e-5 + ramp));
          if (!twin) continue;
          Result sse = Call(kernel.sse, layout, s, true);
          EXPECT_TRUE(Same(sse, want, s, 2e-5 + ramp));
          EXPECT_TRUE(Same(sse, scalar, s, 1e-5 + ramp));
        }
      }
    }
  }
}

TEST(Kernels, RampSplitOverCallsEqualsOneCall) {
  std::mt19937 rng(Seed() + 1);
  struct Row {
    const char *layout;
    Family family;
    MixKernel kernel;
    std::vector<uint32_t> split;
  } rows[] = {
      {"mono two-output", kResampleMono, MixResampleMono, {100, 156}},
      {"mono two-output", kResampleMono, MixResampleMonoSSE, {100, 156}},
      {"5.1", kResampleMulti, MixResampleMulti, {100, 156}},
      {"5.1", kResampleMulti, MixResampleMultiSSE, {100, 100, 56}},
      {"matrix 6 to 3", kResampleMatrix, MixResampleMatrix, {100, 156}},
      {"matrix 6 to 3", kResampleMatrix, MixResampleMatrixSSE, {1, 99, 156}},
      {"mono two-output", kDirectMono, MixDirectMono, {100, 156}},
      {"stereo", kDirectMulti, MixDirectMulti, {100, 156}},
      {"stereo", kDirectMulti, MixDirectStereoSSE, {101, 155}},
      {"stereo", kDirectMulti, MixDirectStereoSSE, {1, 3, 252}},
      {"matrix 8 to 2", kDirectMatrix, MixDirectMatrix, {100, 156}},
  };
  for (const Row &row : rows) {
    const Layout *layout = nullptr;
    for (const Layout &l : Layouts())
      if (std::string(l.name) == row.layout) layout = &l;
    ASSERT_NE(layout, nullptr);
    Case s = MakeSetup(*layout, row.family, 16, 256, rng);
    bool sse = row.kernel == MixResampleMonoSSE || row.kernel == MixResampleMultiSSE ||
               row.kernel == MixResampleMatrixSSE;
    SCOPED_TRACE(::testing::Message() << row.layout << ", split into " << row.split.size());
    Result whole = Call(row.kernel, *layout, s, sse);
    Result parts = Call(row.kernel, *layout, s, sse, row.split);
    EXPECT_TRUE(Same(parts, whole, s, 1e-6));
    EXPECT_TRUE(Same(whole, Reference(row.family, *layout, s), s, 1e-5));
  }
}

// At a position whose low 17 bits are 0 the filter's peak, tap T/2 - 1, weighs block
// frame (p >> 17) + T/2 - 1: an impulse there gives the largest output of all places.
TEST(Kernels, WholeFramePositionPeaksAtHalfTapsLessOne) {
  struct Row {
    const char *name;
    MixKernel kernel;
    bool sse, matrix;
  } rows[] = {
      {"ResampleMono", MixResampleMono, false, false},
      {"ResampleMonoSSE", MixResampleMonoSSE, true, false},
      {"ResampleMulti", MixResampleMulti, false, false},
      {"ResampleMultiSSE", MixResampleMultiSSE, true, false},
      {"ResampleMatrix", MixResampleMatrix, false, true},
      {"ResampleMatrixSSE", MixResampleMatrixSSE, true, true},
  };
  for (const Row &row : rows) {
    for (uint32_t T = 4; T <= 256; T *= 2) {
      SCOPED_TRACE(::testing::Message() << row.name << ", " << T << " taps");
      Layout layout{
          "impulse", row.kernel == MixResampleMono || row.kernel == MixResampleMonoSSE ? 1u : 2u,
          2,         0,
          0,         {}};
      if (row.matrix) layout.matrix = {1, 0, 0, 1};
      Case s;
      s.taps = T;
      s.count = 1;
      s.position = 3u << 17;
      s.step = 0x20001;
      s.out.assign(2 * kGuard + 2, 0.0f);
      s.gains = {1.0f, 1.0f};
      s.increments = {0.0f, 0.0f};
      if (row.matrix) s.gains.resize(1), s.increments.resize(1);
      float best = -1;
      uint32_t best_at = 0;
      for (uint32_t j = 0; j < T; j++) {
        s.block.assign(size_t(3 + T) * layout.S, 0.0f);
        s.block[(3 + j) * layout.S] = 1.0f;
        float y = Call(row.kernel, layout, s, row.sse).out[kGuard];
        if (y > best) best = y, best_at = j;
      }
      EXPECT_EQ(best_at, T / 2 - 1);
      EXPECT_EQ(Bits(best), Bits(Coef(Area(T, row.sse), T, 0, T / 2 - 1, row.sse)));
    }
  }
}

TEST(KernelSelection, FollowsMatrixChannelsAndSse) {
  struct Row {
    uint32_t S, M;
    bool matrix, sse;
    MixKernel resample, direct;
  } rows[] = {
      {1, 2, false, true, MixResampleMonoSSE, MixDirectMono},
      {1, 2, false, false, MixResampleMono, MixDirectMono},
      {2, 2, false, true, MixResampleMultiSSE, MixDirectStereoSSE},
      {2, 2, false, false, MixResampleMulti, MixDirectMulti},
      {2, 6, false, true, MixResampleMultiSSE, MixDirectMulti},
      {6, 2, false, true, MixResampleMultiSSE, MixDirectMulti},
      {2, 2, true, true, MixResampleMatrixSSE, MixDirectMatrix},
      {1, 1, true, false, MixResampleMatrix, MixDirectMatrix},
  };
  for (const Row &row : rows) {
    const KernelPair pair = SelectKernels(row.S, row.M, row.matrix, row.sse);
    EXPECT_EQ(pair.resample, row.resample) << row.S << " in " << row.M;
    EXPECT_EQ(pair.direct, row.direct) << row.S << " in " << row.M;
  }
}

}  // namespace
