// Output frames per second of every mixing kernel of every set this processor runs
// (scalar, SSE, AVX2+FMA, AVX-512), for mono, stereo, 6-channel and matrix sources at 4
// to 256 taps, each beside the arithmetic limits of this core measured in the same
// run: SSE multiplies and adds, 256-bit fused multiply-adds and 512-bit ones.
//
// Operations per output frame (one multiply or add of one float each; a fused
// multiply-add counts two):
//   blend of the taps        2T   (coef + f × delta, or (1 - f)·c[p] + f·c[p + 1]),
//                                 needed once per frame
//   tap sum, per channel     2T   (× sample, + partial sum)
//   ramp the gain, per out   3    (+ increment, × y, + output)
//   matrix                   2 per entry (× gain, + row sum), 2 per row (× volume,
//                            + output) and 1 for the one volume's increment
// so a resampled mono source (two outputs) costs 4T + 6, stereo 6T + 6, 6 channels
// 14T + 18, a 6-to-2 downmix matrix (8 entries) 14T + 21, and a mono voice placed in
// 5.1 through a matrix (5 entries) 4T + 23. Direct kernels drop the tap terms.
// A limit is what the core does when it does nothing but one kind of these operations
// at full rate: ratio_X = operations/s ÷ measured peak X operations/s.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dsp/dsp.h"
#include "dsp/kernels.h"
#include "fma_peak.h"
#include "frame/frame.h"

namespace {

// The SSE limit, measured as fma_peak.h measures the others: SSE multiplies and adds
// mixed half and half, four floats each.
double PeakSse(long rounds, int trials) {
  volatile float seed = 1.0f;
  __m128 m = _mm_set1_ps(seed), z = _mm_set1_ps(seed - 1.0f);
  __m128 a0 = m, a1 = m, a2 = m, a3 = m, a4 = m, a5 = m;
  __m128 b0 = z, b1 = z, b2 = z, b3 = z, b4 = z, b5 = z;
  double best = 0;
  for (int trial = 0; trial < trials; trial++) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; i++) {
      a0 = _mm_mul_ps(a0, m);
      a1 = _mm_mul_ps(a1, m);
      a2 = _mm_mul_ps(a2, m);
      a3 = _mm_mul_ps(a3, m);
      a4 = _mm_mul_ps(a4, m);
      a5 = _mm_mul_ps(a5, m);
      b0 = _mm_add_ps(b0, z);
      b1 = _mm_add_ps(b1, z);
      b2 = _mm_add_ps(b2, z);
      b3 = _mm_add_ps(b3, z);
      b4 = _mm_add_ps(b4, z);
      b5 = _mm_add_ps(b5, z);
      asm volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5));
      asm volatile("" : "+x"(b0), "+x"(b1), "+x"(b2), "+x"(b3), "+x"(b4), "+x"(b5));
    }
    best = std::max(best, double(rounds) * 12 * 4 / PeakSeconds(start));
  }
  float sink[4];
  _mm_storeu_ps(sink, _mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(b0, b5)));
  benchmark::DoNotOptimize(sink);
  return best;
}


// The highest of each peak seen so far in the run: a short measurement that other work
// slowed must not make a limit look lower. 0 where the processor lacks the set.
enum Peak { kPeakSse, kPeakFma256, kPeakFma512, kPeaks };
const char *const kPeakNames[] = {"ratio_sse", "ratio_fma256", "ratio_fma512"};
double g_peaks[kPeaks];

void MeasurePeaks(long rounds, int trials) {
  g_peaks[kPeakSse] = std::max(g_peaks[kPeakSse], PeakSse(rounds, trials));
  if (KernelSets & (1u << kSetAvx2))
    g_peaks[kPeakFma256] = std::max(g_peaks[kPeakFma256], PeakFma256(rounds, trials));
  if (KernelSets & (1u << kSetAvx512))
    g_peaks[kPeakFma512] = std::max(g_peaks[kPeakFma512], PeakFma512(rounds, trials));
}

enum Shape { kMono, kStereo, kSix, kMatrix, kPositioned };
const char *const kShapeNames[] = {"mono", "stereo", "6ch", "matrix6to2", "mono-matrix-5.1"};
const char *const kSetNames[] = {"scalar", "SSE", "AVX2", "AVX512"};

struct KernelInfo {
  uint32_t set;
  bool resample;
  Shape shape;
  uint32_t design;  // filter design of the table (CONFIG_MIX_FILTER_DESIGN)
  bool rows;        // the precise step of 44.1 to 48 kHz, from blended rows as a source keeps
};

double FlopsPerFrame(Shape shape, bool resample, uint32_t T) {
  double taps = resample ? 2.0 * T : 0.0;
  switch (shape) {
    case kMono: return taps * 2 + 6;
    case kStereo: return taps * 3 + 6;
    case kSix: return taps * 7 + 18;
    case kMatrix: return taps * 7 + 8 * 2 + 2 * 2 + 1;
    default: return taps * 2 + 5 * 2 + 6 * 2 + 1;
  }
}

// One source's kernel record, filter, block and mix buffer, the kernels the set picks
// for it at attach and the table arrangement they read.
struct Bench {
  uint32_t S, M;
  KernelPair kernels;
  float *area = nullptr;
  std::vector<float> gains, increments, block, out;
  std::vector<MatrixEntry> matrix;
  uint32_t *row_keys = nullptr;  // the allocation of the blended rows, or null
  uint32_t *shifted_keys = nullptr;  // and of a stereo source's shifted rows
  KernelRun run{};

  Bench(Shape shape, uint32_t set, uint32_t T, uint32_t frames, uint64_t step, uint32_t design,
        bool rows) {
    S = shape == kMono || shape == kPositioned ? 1 : shape == kStereo ? 2 : 6;
    M = shape == kSix || shape == kPositioned ? 6 : 2;
    const bool has_matrix = shape == kMatrix || shape == kPositioned;
    kernels = SelectKernels(S, M, has_matrix, set);
    const uint32_t N = has_matrix ? 1 : (S > 2 ? S : 2);
    gains.assign(N, 0.5f);
    increments.assign(N, 1e-9f);
    const size_t bytes = (size_t(TableFloats(T, kernels.table, design)) * 4 + 63) & ~size_t(63);
    area = static_cast<float *>(aligned_alloc(64, bytes));
    ComputeFilterCoefficients(area, T, FilterCutoff(T, 48000, 44100, design), kernels.table, design);
    uint32_t mask = 0;
    if (has_matrix) {
      // The downmix, or a voice placed front left of centre with some surround.
      std::vector<float> dense(M * S);
      if (shape == kMatrix) StartingMatrix(dense.data(), M, S, true);
      else dense = {0.7f, 0.4f, 0.5f, 0.0f, 0.3f, 0.2f};
      matrix.resize(size_t(S + 1) * M);
      mask = CompileMatrix(matrix.data(), dense.data(), M, S);
    }
    // A mono source in a stereo mixer feeds both channels.
    run = {area,       T,    PhaseShiftOf(T, kernels.table),
           0,          step, S,
           M,          0,    S == 1 ? 1u : 0u,
           gains.data(), increments.data(), has_matrix ? matrix.data() : nullptr,
           mask,       PhaseBitsOf(design)};
    if (rows) {
      row_keys = AllocBlendRows(T, BlendRowCapacity(T), &run.rows);
      run.row_keys = row_keys;
      run.row_slots = StepPeriod(step, BlendRowCapacity(T));
      // A stereo source keeps the shifted rows of its pairs' second frames too.
      if (PairsFramesOf(T, kernels.table)) {
        shifted_keys = AllocBlendRows(T + kShiftedRowPad, BlendRowCapacity(T), &run.shifted_rows);
        run.shifted_keys = shifted_keys;
      }
    }
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> unit(-1, 1);
    block.resize(((uint64_t(frames) * step) >> kPositionShift) * S + size_t(T + 1) * S);
    for (float &x : block) x = unit(rng);
    out.assign(size_t(frames) * M, 0.0f);
  }
  ~Bench() {
    free(area);
    Release(row_keys);
    Release(shifted_keys);
  }
  Bench(const Bench &) = delete;
  Bench &operator=(const Bench &) = delete;
};

void RunKernel(benchmark::State &state, KernelInfo info) {
  const uint32_t T = info.resample ? uint32_t(state.range(0)) : 16;
  const uint32_t frames = 4096;
  // 44100 to 48000: every phase and blend weight comes up. The precise mode's step comes
  // back to the same 160 places between source frames, whose rows are made once.
  const uint64_t precise = uint64_t((long double)kPositionOne * 44100 / 48000);
  const uint64_t step = !info.resample ? kPositionOne : info.rows ? precise : uint64_t(120422) << 32;
  Bench bench(info.shape, info.set, T, frames, step, info.design, info.rows);
  const MixKernel kernel = info.resample ? bench.kernels.resample : bench.kernels.direct;
  // Other work on the machine slows some calls: the fastest call, set against the
  // peaks measured right after it, stands for what the core does.
  double fastest = 1e30;
  for (auto _ : state) {
    bench.run.position = uint64_t(0x1234) << 32;
    auto start = std::chrono::steady_clock::now();
    kernel(&bench.run, bench.block.data(), bench.out.data(), frames);
    benchmark::ClobberMemory();
    fastest = std::min(fastest, PeakSeconds(start));
  }
  MeasurePeaks(20000, 50);
  state.SetItemsProcessed(int64_t(state.iterations()) * frames);
  const double flops = FlopsPerFrame(info.shape, info.resample, T);
  state.counters["flop/frame"] = flops;
  state.counters["best_frames/s"] = frames / fastest;
  for (int peak = 0; peak < kPeaks; peak++)
    if (g_peaks[peak] > 0) state.counters[kPeakNames[peak]] = flops * frames / fastest / g_peaks[peak];
}

}  // namespace

int main(int argc, char **argv) {
  KernelSets = DetectKernelSets();
  MeasurePeaks(50'000'000, 5);
  std::printf(
      "Arithmetic limits on one core, measured now and again beside every row (the highest "
      "so far stands):\n  SSE multiplies and adds %.2f Gflop/s, 256-bit FMA %.2f, 512-bit "
      "FMA %.2f (0: not run here).\n"
      "Operations per output frame: mono (two outputs) 4T+6, stereo 6T+6, 6ch 14T+18, 6-to-2 "
      "matrix 14T+21, mono voice in 5.1 4T+23 (direct kernels without the T terms).\n"
      "ratio_X = flop/frame x best_frames/s / peak X; frames = output frames, 44100 -> "
      "48000,\n4096 per call; best_frames/s is the fastest call, items_per_second the mean.\n"
      "Rows: set/resample|direct/shape[/taps], the kernels the set picks at attach; -kaiser: the\n"
      "Kaiser design's table (CONFIG_MIX_FILTER_DESIGN 1: 1024 phases, 8 times the size); -rows:\n"
      "the precise mode's step (its positions on 160 places between source frames), each\n"
      "place's blended taps made once and kept, as a source of the wide sets keeps them.\n\n",
      g_peaks[kPeakSse] / 1e9, g_peaks[kPeakFma256] / 1e9, g_peaks[kPeakFma512] / 1e9);
  for (bool resample : {true, false})
    for (Shape shape : {kMono, kStereo, kSix, kMatrix, kPositioned})
      for (uint32_t set = kSetScalar; set <= kSetAvx512; set++) {
        if (!(KernelSets & (1u << set))) continue;
        std::string name = std::string(kSetNames[set]) + (resample ? "/resample/" : "/direct/") +
                           kShapeNames[shape];
        for (uint32_t design : {kDesignClassic, kDesignKaiser})
        for (bool rows : {false, true}) {
          // The design only changes the tables of the resampling kernels, and only the wide
          // sets keep blended rows.
          if ((design || rows) && !resample) continue;
          if (rows && set < kSetAvx2) continue;
          const std::string variant = std::string(design ? "-kaiser" : "") + (rows ? "-rows" : "");
          auto *b = benchmark::RegisterBenchmark((name + variant).c_str(), RunKernel,
                                                 KernelInfo{set, resample, shape, design, rows});
          if (resample) b->RangeMultiplier(2)->Range(4, 256);
        }
      }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
