// The mixing kernels: each against a reference computed here from the kernel formula,
// every kernel of every set this processor runs against its scalar twin on the same
// random input, guard zones and channels a source does not feed left untouched, ramps
// split over calls, and the filter peak at a whole-frame position.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <tuple>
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

const float *Area(uint32_t taps, uint32_t arrangement, uint32_t design = kDesignClassic) {
  static std::map<std::tuple<uint32_t, uint32_t, uint32_t>, AlignedArea> areas;
  AlignedArea &area = areas[{taps, arrangement, design}];
  if (!area) area = CoefficientArea(taps, 0.9f, arrangement, design);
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
      // Counts that leave the last vector of a 4-lane form partly filled.
      {"17 channels", 17, 17, 0, 0, {}},
      {"27 channels", 27, 27, 0, 0, {}},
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
      // Positioned mono voices: rows without an entry, one through -0.0.
      {"matrix mono in 5.1", 1, 6, 0, 0, {0.7f, 0.25f, 0, kNegZero, 0.5f, 0}},
      {"matrix mono in 3", 1, 3, 0, 0, {0, 1.5f, -0.75f}},
      {"matrix mono in 4", 1, 4, 0, 0, {0, 0.5f, 0.5f, 0}},
      {"matrix mono in 7", 1, 7, 0, 0, {0.1f, 0, 0.2f, 0.3f, 0, 0, 0.4f}},
      {"matrix mono in 7.1", 1, 8, 0, 0, {0, 0.6f, 0, 0, 0.3f, 0.2f, 0, 0.1f}},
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
  std::vector<double> bound;  // reference only: the rounding allowed on each output float
};

constexpr size_t kGuard = 16;

// One kernel call on a fresh source built from the layout and the random setup.
struct Case {
  uint32_t taps, count;
  uint64_t position, step;  // 15.49, as the kernels take them
  uint32_t design;          // of the filter table
  std::vector<float> block, out, gains, increments;
};

// step: 0 for a random one.
Case MakeSetup(const Layout &layout, Family family, uint32_t taps, uint32_t count,
               std::mt19937 &rng, bool steady = false, uint64_t fixed_step = 0) {
  // Samples and mix of one amplitude from 2^-12 to 2^12, so that a tolerance that is
  // not scaled to the input shows.
  const float amplitude = std::ldexp(1.0f, int(rng() % 25) - 12);
  std::uniform_real_distribution<float> unit(-amplitude, amplitude), one(-1.0f, 1.0f);
  std::uniform_int_distribution<uint32_t> bits(0, 0x1FFFF);
  Case s;
  s.taps = taps;
  s.count = count;
  bool resample = family <= kResampleMatrix;
  const uint32_t position = resample ? bits(rng) + (rng() % 3) * 0x20000 : 0;
  // Steps from about 0.3 to 3 source frames per output frame, never exactly 1.
  uint32_t step = resample ? 0x9999 + rng() % 0x50000 : 0x20000;
  if (resample && step == 0x20000) step++;
  // Half the resampled cases carry the finer fraction of the precise rate.
  const bool fine = resample && rng() % 2;
  s.position = (uint64_t(position) << 32) | (fine ? rng() : 0);
  // Half the resampled cases read the Kaiser design's tables of 1024 phases.
  s.design = resample && rng() % 2 ? kDesignKaiser : kDesignClassic;
  s.step = fixed_step ? fixed_step : (uint64_t(step) << 32) | (fine ? rng() : 0);
  uint64_t frames =
      resample ? ((s.position + uint64_t(count - 1) * s.step) >> kPositionShift) + taps : count;
  s.block.resize(frames * layout.S);
  for (float &x : s.block) x = unit(rng);
  s.out.resize(2 * kGuard + size_t(count) * layout.M);
  for (float &x : s.out) x = unit(rng);
  uint32_t N = layout.matrix.empty() ? (layout.S > 2 ? layout.S : 2) : 1;
  for (uint32_t i = 0; i < N; i++) {
    float start = 0.5f + 0.5f * one(rng), target = 0.5f + 0.5f * one(rng);
    s.gains.push_back(start);
    // A steady volume, which some kernels take apart.
    s.increments.push_back(steady ? 0.0f : (target - start) / float(count + 17));
  }
  return s;
}

// Blended rows for a call: keys and rows of `slots` slots (dsp/kernels.h).
struct Rows {
  std::vector<uint32_t> keys;
  AlignedArea rows;
  uint32_t slots = 0;
  // A stereo source's shifted rows, or none.
  std::vector<uint32_t> shifted_keys;
  AlignedArea shifted;
};

Result Call(MixKernel kernel, const Layout &layout, const Case &s, uint32_t arrangement,
            std::vector<uint32_t> split = {}, Rows *blended = nullptr) {
  const bool matrix = !layout.matrix.empty();
  std::vector<float> gains(s.gains);
  std::vector<MatrixEntry> rows(size_t(layout.S + 1) * layout.M);
  const uint32_t mask =
      matrix ? CompileMatrix(rows.data(), layout.matrix.data(), layout.M, layout.S) : 0;
  KernelRun run{Area(s.taps, arrangement, s.design),
                s.taps,
                PhaseShiftOf(s.taps, arrangement),
                0,
                s.step,
                layout.S,
                layout.M,
                layout.offset,
                uint32_t(layout.two_output),
                gains.data(),
                s.increments.data(),
                matrix ? rows.data() : nullptr,
                mask,
                PhaseBitsOf(s.design)};
  if (blended) {
    run.rows = blended->rows.get();
    run.row_keys = blended->keys.data();
    run.row_slots = blended->slots;
    if (blended->shifted) {
      run.shifted_rows = blended->shifted.get();
      run.shifted_keys = blended->shifted_keys.data();
    }
  }
  // The block in its own exact allocation, so that a read past it shows under ASan.
  std::vector<float> block(s.block);
  Result result{s.out, {}, {}};
  if (split.empty()) split = {s.count};
  uint32_t done = 0;
  for (uint32_t part : split) {
    bool resample = s.step != kPositionOne;
    run.position = s.position + done * s.step;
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
// Beside each output float, the rounding a float kernel may add to it: (2T + 8) units
// of the last place (2^-24) of the sum of magnitudes that make the float (gain × each
// |tap × sample| and the mix value), that is T roundings of the tap sum, two of each
// blended tap and a few of the gain, the product and the add, plus the ramp's one
// rounding per frame of the gain so far.
Result Reference(Family family, const Layout &layout, const Case &s) {
  const uint32_t S = layout.S, M = layout.M, T = s.taps;
  const float *area = Area(T, kTablePairs, s.design);
  const bool resample = family <= kResampleMatrix;
  const uint32_t bits = PhaseBitsOf(s.design);
  const double u = std::ldexp(1.0, -24);
  Result run{s.out, s.gains, std::vector<double>(s.out.size(), 0.0)};
  for (uint32_t k = 0; k < s.count; k++) {
    const uint64_t q = s.position + k * s.step;
    const uint32_t p = uint32_t(q >> 32);
    auto value = [&](uint32_t ch, double *magnitude) -> double {
      if (!resample) return *magnitude = std::fabs(s.block[size_t(k) * S + ch]), s.block[size_t(k) * S + ch];
      // bits of phase below the frame, then 20 of blend weight
      uint32_t base = p >> 17, phase = uint32_t(q >> (kPositionShift - bits)) & ((1u << bits) - 1);
      double f = ((q >> (kPositionShift - bits - 20)) & 0xFFFFF) / 1048576.0, y = 0;
      *magnitude = 0;
      for (uint32_t j = 0; j < T; j++) {
        double term = (double(Coef(area, T, phase, j, false)) + f * Delta(area, T, phase, j, false)) *
                      s.block[size_t(base + j) * S + ch];
        y += term;
        *magnitude += std::fabs(term);
      }
      return y;
    };
    const size_t at = kGuard + size_t(k) * M + layout.offset;
    float *out = run.out.data() + at;
    auto gain = [&](uint32_t i) { return double(s.gains[i]) + double(k + 1) * s.increments[i]; };
    const double units = (resample ? 2.0 * T : 0.0) + 8.0;
    // A gain that took k + 1 rounded adds may be off by that many units of the larger
    // of its start and its path.
    auto drift = [&](uint32_t i) {
      return 2.0 * (k + 1) * (std::fabs(s.gains[i]) + (k + 1) * std::fabs(s.increments[i]));
    };
    if (!layout.matrix.empty()) {
      for (uint32_t r = 0; r < M; r++) {
        double sum = 0, magnitude = 0;
        for (uint32_t i = 0; i < S; i++)
          if (layout.matrix[r * S + i] != 0) {
            double m;
            sum += layout.matrix[r * S + i] * value(i, &m);
            magnitude += std::fabs(layout.matrix[r * S + i]) * m;
          }
        run.bound[at + r] =
            u * ((units * std::fabs(gain(0)) + drift(0)) * magnitude + units * std::fabs(out[r]));
        out[r] = float(out[r] + sum * gain(0));
      }
    } else {
      uint32_t fed = S == 1 ? (layout.two_output ? 2 : 1) : std::min(S, M - layout.offset);
      for (uint32_t ch = 0; ch < fed; ch++) {
        double m, y = value(S == 1 ? 0 : ch, &m);
        run.bound[at + ch] =
            u * ((units * std::fabs(gain(ch)) + drift(ch)) * m + units * std::fabs(out[ch]));
        out[ch] = float(out[ch] + gain(ch) * y);
      }
    }
  }
  uint32_t fed = layout.matrix.empty()
                     ? (S == 1 ? (layout.two_output ? 2 : 1) : std::min(S, M - layout.offset))
                     : 1;
  for (uint32_t i = 0; i < fed; i++)
    run.gains[i] = float(s.gains[i] + double(s.count) * s.increments[i]);
  return run;
}

// Every float must lie within its bound (both results' bounds: `bounds`, from the
// reference) times `scale`, except that floats the source does not feed (guards,
// other channels, unused gains) must be the same bits; scale 0 asks for the same bits
// everywhere.
::testing::AssertionResult Same(const Result &got, const Result &want, const Case &s,
                                const Result &bounds, double scale) {
  for (size_t i = 0; i < want.out.size(); i++) {
    bool untouched = want.out[i] == s.out[i] && bounds.bound[i] == 0;
    bool exact = untouched || scale == 0;
    if (exact ? Bits(got.out[i]) != Bits(want.out[i])
              : !(std::fabs(got.out[i] - want.out[i]) <= scale * bounds.bound[i]))
      return ::testing::AssertionFailure()
             << "output float " << i << " (" << (i < kGuard ? "guard" : "buffer") << ") "
             << got.out[i] << " expected " << want.out[i] << (untouched ? " untouched" : "")
             << ", bound " << scale * bounds.bound[i];
  }
  for (size_t i = 0; i < want.gains.size(); i++) {
    const double tol = scale * (2.0 * s.count + 2) * std::ldexp(1.0, -24);
    if (scale == 0 ? Bits(got.gains[i]) != Bits(want.gains[i])
                   : !(std::fabs(got.gains[i] - want.gains[i]) <= tol))
      return ::testing::AssertionFailure()
             << "gain " << i << " " << got.gains[i] << " expected " << want.gains[i];
  }
  return ::testing::AssertionSuccess();
}

// One form in each set (null: the set has none of its own) and the arrangement each
// set's kernel reads.
struct Kernel {
  const char *name;
  Family family;
  MixKernel set[4];  // scalar, SSE, AVX2, AVX-512
  bool stereo_only;  // the SSE and wide sets' stereo direct kernels: S = 2, M = 2
};
const Kernel kKernels[] = {
    {"ResampleMono",
     kResampleMono,
     {MixResampleMono, MixResampleMonoSSE, MixResampleMonoAVX2, MixResampleMonoAVX512},
     false},
    {"ResampleMulti",
     kResampleMulti,
     {MixResampleMulti, MixResampleMultiSSE, MixResampleMultiAVX2, MixResampleMultiAVX512},
     false},
    {"ResampleMatrix",
     kResampleMatrix,
     {MixResampleMatrix, MixResampleMatrixSSE, MixResampleMatrixAVX2, nullptr},
     false},
    {"DirectMono", kDirectMono, {MixDirectMono, nullptr, MixDirectMonoAVX2, nullptr}, false},
    {"DirectMulti", kDirectMulti, {MixDirectMulti, nullptr, MixDirectMultiAVX2, nullptr}, false},
    {"DirectStereo",
     kDirectMulti,
     {MixDirectMulti, MixDirectStereoSSE, MixDirectStereoAVX2, nullptr},
     true},
    {"DirectMatrix",
     kDirectMatrix,
     {MixDirectMatrix, nullptr, MixDirectMatrixAVX2, nullptr},
     false},
};
const char *const kSetNames[] = {"scalar", "SSE", "AVX2", "AVX-512"};

uint32_t ArrangementOf(uint32_t set, Family family, uint32_t S) {
  static const uint32_t kStereo[] = {kTablePairs, kTableSse, kTablePaired8, kTablePaired16};
  if (set <= kSetSse) return set == kSetSse ? kTableSse : kTablePairs;
  return family == kResampleMulti && S == 2 ? kStereo[set] : kTablePlain;
}

bool Runs(uint32_t set) { return (KernelSets & (1u << set)) != 0; }

// Direct kernels of every set give the scalar set's bits; where the scalar set
// itself rounds in wider registers (x87) only the bound holds.
constexpr bool kExactFloats = FLT_EVAL_METHOD == 0;

const uint32_t kLengths[] = {1, 3, 4, 5, 15, 16, 17, 1000};

TEST(Kernels, EverySetMatchesReferenceAndScalarTwin) {
  std::mt19937 rng(Seed());
  for (uint32_t set = kSetSse; set <= kSetAvx512; set++)
    if (!Runs(set)) std::printf("the %s set is not run: this processor lacks it\n", kSetNames[set]);
  for (const Kernel &kernel : kKernels) {
    for (const Layout &layout : Layouts()) {
      if (!Fits(kernel.family, layout)) continue;
      const bool resample = kernel.family <= kResampleMatrix;
      for (uint32_t taps = 4; taps <= 256; taps *= 2) {
        if (!resample && taps > 4) break;
        for (uint32_t count : kLengths)
        for (bool steady : {false, true}) {
          SCOPED_TRACE(::testing::Message() << kernel.name << ", " << layout.name << ", " << taps
                                            << " taps, " << count << " frames"
                                            << (steady ? ", steady volume" : ""));
          Case s = MakeSetup(layout, kernel.family, taps, count, rng, steady);
          Result want = Reference(kernel.family, layout, s);
          Result scalar = Call(kernel.set[kSetScalar], layout, s, kTablePairs);
          EXPECT_TRUE(Same(scalar, want, s, want, 1.0));
          for (uint32_t set = kSetSse; set <= kSetAvx512; set++) {
            MixKernel twin = kernel.set[set];
            if (!twin || !Runs(set)) continue;
            if (kernel.stereo_only && !(layout.S == 2 && layout.M == 2 && layout.matrix.empty()))
              continue;
            SCOPED_TRACE(kSetNames[set]);
            Result got = Call(twin, layout, s, ArrangementOf(set, kernel.family, layout.S));
            EXPECT_TRUE(Same(got, want, s, want, 1.0));
            // Two float kernels each within the bound of the exact sum.
            EXPECT_TRUE(Same(got, scalar, s, want, 2.0));
            // Equal-rate output: every set gives the scalar set's bits, ramping or not.
            if (resample || !kExactFloats) continue;
            EXPECT_TRUE(Same(got, scalar, s, want, 0.0));
          }
        }
      }
    }
  }
}

const Kernel &KernelOf(Family family) {
  for (const Kernel &kernel : kKernels)
    if (kernel.family == family) return kernel;
  return kKernels[0];
}

TEST(Kernels, RampSplitOverCallsEqualsOneCall) {
  std::mt19937 rng(Seed() + 1);
  struct Row {
    const char *layout;
    Family family;
    std::vector<uint32_t> split;
  } rows[] = {
      {"mono two-output", kResampleMono, {100, 156}},
      {"stereo", kResampleMulti, {1, 99, 156}},
      {"5.1", kResampleMulti, {100, 100, 56}},
      {"matrix 6 to 3", kResampleMatrix, {1, 99, 156}},
      {"mono two-output", kDirectMono, {100, 156}},
      {"stereo", kDirectMulti, {101, 155}},
      {"stereo", kDirectMulti, {1, 3, 252}},
      {"3 channels", kDirectMulti, {5, 251}},
      {"5.1", kDirectMulti, {7, 100, 149}},
      {"matrix 8 to 2", kDirectMatrix, {100, 156}},
      {"matrix mono in 5.1", kDirectMatrix, {3, 101, 152}},
  };
  for (const Row &row : rows) {
    const Layout *layout = nullptr;
    for (const Layout &l : Layouts())
      if (std::string(l.name) == row.layout) layout = &l;
    ASSERT_NE(layout, nullptr);
    Case s = MakeSetup(*layout, row.family, 16, 256, rng);
    Result want = Reference(row.family, *layout, s);
    for (const Kernel &kernel : kKernels)
    for (uint32_t set = kSetScalar; set <= kSetAvx512; set++) {
      if (kernel.family != row.family || !kernel.set[set] || !Runs(set)) continue;
      if (kernel.stereo_only && layout->S != 2) continue;
      SCOPED_TRACE(::testing::Message() << kernel.name << " " << kSetNames[set] << ", "
                                        << row.layout << ", split into " << row.split.size());
      const uint32_t arrangement = ArrangementOf(set, row.family, layout->S);
      Result whole = Call(kernel.set[set], *layout, s, arrangement);
      Result parts = Call(kernel.set[set], *layout, s, arrangement, row.split);
      // A direct ramp carries its gains across calls exactly.
      const bool direct = row.family > kResampleMatrix;
      EXPECT_TRUE(Same(parts, whole, s, want, direct && kExactFloats ? 0.0 : 1.0));
      EXPECT_TRUE(Same(whole, want, s, want, 1.0));
    }
  }
}

// The wide sets mix a frame from the blended row its slot keeps as from the two phases,
// to the bit, and so a stereo source's pairs, the second frame from its shifted row: rows
// made in one call and met again in the next, steps whose period leaves one slot for
// every frame or whose frames within a batch share a slot, and slots too few for the
// step, where frames of one batch need one slot at once.
TEST(Kernels, BlendedRowsGiveTheBlendsBits) {
  std::mt19937 rng(Seed() + 2);
  const uint64_t one = kPositionOne;
  struct Row {
    const char *name;
    uint64_t step;
    uint32_t slots;  // 0: the step's own period
  } rows[] = {
      {"44.1 to 48 kHz, precise", uint64_t((long double)one * 147 / 160), 0},
      {"48 to 44.1 kHz, precise", uint64_t((long double)one * 160 / 147), 0},
      {"half a frame", one / 2, 0},
      {"two frames", 2 * one, 0},
      {"44.1 to 48 kHz in 3 slots", uint64_t((long double)one * 147 / 160), 3},
      {"a step of no period in 7 slots", (uint64_t(0x1D0F3) << 32) | 0x9E3779B9u, 7},
  };
  const char *layouts[] = {"mono two-output", "stereo", "stereo at offset 2 of 6", "5.1",
                           "matrix mono in 5.1", "matrix mono in 3", "matrix 6 to 3"};
  for (const Row &row : rows)
  for (const char *name : layouts) {
    const Layout *layout = nullptr;
    for (const Layout &l : Layouts())
      if (std::string(l.name) == name) layout = &l;
    ASSERT_NE(layout, nullptr);
    const Family family = !layout->matrix.empty() ? kResampleMatrix
                          : layout->S == 1       ? kResampleMono
                                                 : kResampleMulti;
    for (uint32_t taps = 4; taps <= 256; taps *= 2)
    for (uint32_t set = kSetAvx2; set <= kSetAvx512; set++) {
      const MixKernel kernel = KernelOf(family).set[set];
      if (!kernel || !Runs(set)) continue;
      SCOPED_TRACE(::testing::Message() << row.name << ", " << name << ", " << taps << " taps, "
                                        << kSetNames[set]);
      Case s = MakeSetup(*layout, family, taps, 517, rng, false, row.step);
      const uint32_t arrangement = ArrangementOf(set, family, layout->S);
      Rows blended;
      blended.slots = row.slots ? row.slots : StepPeriod(row.step, BlendRowCapacity(taps));
      ASSERT_NE(blended.slots, 0u);
      blended.keys.assign(blended.slots, 0);
      // Rows left over from before, which the zero keys say nothing of.
      const size_t floats = size_t(blended.slots) * taps;
      blended.rows.reset(static_cast<float *>(aligned_alloc(64, (floats * 4 + 63) & ~size_t(63))));
      for (size_t i = 0; i < floats; i++) blended.rows.get()[i] = 1e30f;
      // A stereo source's frames go in pairs, the second from its shifted row.
      if (PairsFramesOf(taps, arrangement)) {
        const size_t shifted = size_t(blended.slots) * (taps + kShiftedRowPad);
        blended.shifted_keys.assign(blended.slots, 0);
        blended.shifted.reset(
            static_cast<float *>(aligned_alloc(64, (shifted * 4 + 63) & ~size_t(63))));
        for (size_t i = 0; i < shifted; i++) blended.shifted.get()[i] = 1e30f;
      }
      Result want = Call(kernel, *layout, s, arrangement);
      want.bound.assign(want.out.size(), 0.0);  // the same bits everywhere
      const Result got = Call(kernel, *layout, s, arrangement, {200, 1, 316}, &blended);
      EXPECT_TRUE(Same(got, want, s, want, 0.0));
      // Every row met again, from the slots as the calls left them.
      const Result again = Call(kernel, *layout, s, arrangement, {}, &blended);
      EXPECT_TRUE(Same(again, want, s, want, 0.0));
    }
  }
}

// The period of a step: the fewest frames after which its positions come back to within
// 2^-39 frames of where they were, or none within the limit.
TEST(BlendRows, StepPeriod) {
  const uint64_t one = kPositionOne;
  struct Row {
    uint64_t step;
    uint32_t limit, period;
  } rows[] = {
      {uint64_t((long double)one * 147 / 160), 512, 160},
      {uint64_t((long double)one * 160 / 147), 512, 147},
      {uint64_t((long double)one * 147 / 320), 512, 320},
      {uint64_t((long double)one * 147 / 320), 256, 0},
      {uint64_t((long double)one * 2 / 3), 512, 3},
      {3 * one, 512, 1},
      {one / 2 + 1, 512, 2},
      // The 17-bit step of 44.1 to 48 kHz outside the precise mode has none.
      {uint64_t(120422) << 32, 512, 0},
      {uint64_t(0x10000) << 32, 512, 2},
      {uint64_t(0x34000) << 32, 512, 8},
      {uint64_t(0x20000) << 32, 512, 1},
  };
  for (const Row &row : rows)
    EXPECT_EQ(StepPeriod(row.step, row.limit), row.period) << std::hex << row.step;
  EXPECT_EQ(BlendRowCapacity(64), 512u);
  EXPECT_EQ(BlendRowCapacity(256), 256u);
}

// At a position whose low 17 bits are 0 the filter's peak, tap T/2 - 1, weighs block
// frame (p >> 17) + T/2 - 1: an impulse there gives the largest output of all places,
// and exactly the coefficient.
TEST(Kernels, WholeFramePositionPeaksAtHalfTapsLessOne) {
  for (Family family : {kResampleMono, kResampleMulti, kResampleMatrix}) {
    const Kernel &kernel = KernelOf(family);
    for (uint32_t set = kSetScalar; set <= kSetAvx512; set++) {
      if (!Runs(set) || !kernel.set[set]) continue;
      const uint32_t S = family == kResampleMono ? 1 : 2;
      const uint32_t arrangement = ArrangementOf(set, family, S);
      for (uint32_t T = 4; T <= 256; T *= 2) {
        SCOPED_TRACE(::testing::Message() << kernel.name << " " << kSetNames[set] << ", " << T
                                          << " taps");
        Layout layout{"impulse", S, 2, 0, 0, {}};
        if (family == kResampleMatrix) layout.matrix = {1, 0, 0, 1};
        Case s;
        s.taps = T;
        s.count = 1;
        s.position = uint64_t(3u << 17) << 32;
        s.step = uint64_t(0x20001) << 32;
        s.out.assign(2 * kGuard + 2, 0.0f);
        s.gains = {1.0f, 1.0f};
        s.increments = {0.0f, 0.0f};
        if (family == kResampleMatrix) s.gains.resize(1), s.increments.resize(1);
        float best = -1;
        uint32_t best_at = 0;
        for (uint32_t j = 0; j < T; j++) {
          s.block.assign(size_t(3 + T) * layout.S, 0.0f);
          s.block[(3 + j) * layout.S] = 1.0f;
          float y = Call(kernel.set[set], layout, s, arrangement).out[kGuard];
          if (y > best) best = y, best_at = j;
        }
        EXPECT_EQ(best_at, T / 2 - 1);
        const float *area = Area(T, arrangement);
        const float peak = arrangement >= kTablePlain
                               ? PlainCoef(area, T, 0, T / 2 - 1, arrangement)
                               : Coef(area, T, 0, T / 2 - 1, arrangement == kTableSse);
        EXPECT_EQ(Bits(best), Bits(peak));
      }
    }
  }
}

TEST(KernelSelection, FollowsMatrixChannelsAndSet) {
  struct Row {
    uint32_t S, M;
    bool matrix;
    uint32_t set;
    MixKernel resample, direct;
    uint32_t arrangement;
  } rows[] = {
      {1, 2, false, kSetSse, MixResampleMonoSSE, MixDirectMono, kTableSse},
      {1, 2, false, kSetScalar, MixResampleMono, MixDirectMono, kTablePairs},
      {2, 2, false, kSetSse, MixResampleMultiSSE, MixDirectStereoSSE, kTableSse},
      {2, 2, false, kSetScalar, MixResampleMulti, MixDirectMulti, kTablePairs},
      {2, 6, false, kSetSse, MixResampleMultiSSE, MixDirectMulti, kTableSse},
      {6, 2, false, kSetSse, MixResampleMultiSSE, MixDirectMulti, kTableSse},
      {2, 2, true, kSetSse, MixResampleMatrixSSE, MixDirectMatrix, kTableSse},
      {1, 1, true, kSetScalar, MixResampleMatrix, MixDirectMatrix, kTablePairs},
      {1, 2, false, kSetAvx2, MixResampleMonoAVX2, MixDirectMonoAVX2, kTablePlain},
      {2, 2, false, kSetAvx2, MixResampleMultiAVX2, MixDirectStereoAVX2, kTablePaired8},
      {2, 6, false, kSetAvx2, MixResampleMultiAVX2, MixDirectMultiAVX2, kTablePaired8},
      {6, 6, false, kSetAvx2, MixResampleMultiAVX2, MixDirectMultiAVX2, kTablePlain},
      {6, 2, true, kSetAvx2, MixResampleMatrixAVX2, MixDirectMatrixAVX2, kTablePlain},
      // AVX-512 forms where they pay, AVX2's elsewhere.
      {1, 2, false, kSetAvx512, MixResampleMonoAVX512, MixDirectMonoAVX2, kTablePlain},
      {2, 2, false, kSetAvx512, MixResampleMultiAVX512, MixDirectStereoAVX2, kTablePaired16},
      {6, 2, true, kSetAvx512, MixResampleMatrixAVX2, MixDirectMatrixAVX2, kTablePlain},
      {6, 6, false, kSetAvx512, MixResampleMultiAVX512, MixDirectMultiAVX2, kTablePlain},
      // Frames wider than the wide sets' registers stay with SSE.
      {33, 33, false, kSetAvx2, MixResampleMultiSSE, MixDirectMulti, kTableSse},
  };
  for (const Row &row : rows) {
    const KernelPair pair = SelectKernels(row.S, row.M, row.matrix, row.set);
    EXPECT_EQ(pair.resample, row.resample) << row.S << " in " << row.M << ", set " << row.set;
    EXPECT_EQ(pair.direct, row.direct) << row.S << " in " << row.M << ", set " << row.set;
    EXPECT_EQ(pair.table, row.arrangement) << row.S << " in " << row.M << ", set " << row.set;
  }
}

}  // namespace
