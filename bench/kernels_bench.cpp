// Output frames per second of every mixing kernel, SSE and scalar, for mono, stereo,
// 6-channel and matrix sources at 4 to 256 taps, each beside the arithmetic limit of
// this core: the kernel's floating-point operations per output frame against the
// core's SSE multiply and add throughput, measured first in the same run.
//
// Operations per output frame (one multiply or add of one float each):
//   blend of the taps        2T   (coef + f × delta), needed once per frame
//   tap sum, per channel     2T   (× sample, + partial sum)
//   ramp the gain, per out   3    (+ increment, × y, + output)
//   matrix                   2 per entry (× gain, + row sum), 2 per row (× volume,
//                            + output) and 1 for the one volume's increment
// so a resampled mono source (two outputs) costs 4T + 6, stereo 6T + 6, 6 channels
// 14T + 18, and a 6-to-2 downmix matrix (8 entries) 14T + 21. Direct kernels drop the
// two tap terms.
// The limit is what the core does when it does nothing but these operations, four
// floats each, at full rate: ratio = operations/s ÷ measured peak operations/s.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "dsp/dsp.h"
#include "dsp/kernels.h"
#include "frame/frame.h"
#include "mixer/mixer.h"

namespace {

// The core's peak of SSE multiplies and adds mixed half and half: twelve independent
// chains, so that neither latency nor dependencies limit it; flops per second of the
// fastest of `trials` runs of `rounds` rounds.
double MeasurePeak(long rounds, int trials) {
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
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double flops = double(rounds) * 12 * 4 / seconds;
    if (flops > best) best = flops;
  }
  float sink[4];
  _mm_storeu_ps(sink, _mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(b0, b5)));
  benchmark::DoNotOptimize(sink);
  return best;
}

double g_peak = 0;

enum Shape { kMono, kStereo, kSix, kMatrix };
const char *const kShapeNames[] = {"mono", "stereo", "6ch", "matrix6to2"};

struct KernelInfo {
  const char *name;
  MixKernel kernel;
  bool sse, resample;
  Shape shape;
};

double FlopsPerFrame(Shape shape, bool resample, uint32_t T) {
  double taps = resample ? 2.0 * T : 0.0;
  switch (shape) {
    case kMono: return taps * 2 + 6;
    case kStereo: return taps * 3 + 6;
    case kSix: return taps * 7 + 18;
    default: return taps * 7 + 8 * 2 + 2 * 2 + 1;
  }
}

// One source, its filter, block and mix buffer, laid out as a mixer holds them.
struct Bench {
  MixerStream mixer{};
  pthread_mutex_t lock;
  MixerSource *source = nullptr;
  float *area = nullptr;
  std::vector<float> block, out;

  Bench(Shape shape, uint32_t T, bool sse, uint32_t frames, uint32_t step) {
    const uint32_t S = shape == kMono ? 1 : shape == kStereo ? 2 : 6;
    const uint32_t M = shape == kSix ? 6 : 2;
    const bool matrix = shape == kMatrix;
    InitRecursiveMutex(&lock);
    mixer.channels = M;
    mixer.rate = 48000;
    mixer.lock = &lock;
    source = static_cast<MixerSource *>(AllocZeroed(SourceAllocationSize(S, M, matrix)));
    source->mixer = &mixer;
    source->S = S;
    const uint32_t N = matrix ? 1 : (S > 2 ? S : 2);
    float *floats = reinterpret_cast<float *>(source + 1);
    source->gains = floats;
    source->increments = floats + N;
    if (matrix) source->matrix = reinterpret_cast<MatrixEntry *>(floats + 3 * N);
    for (uint32_t i = 0; i < N; i++) source->gains[i] = 0.5f, source->increments[i] = 1e-9f;
    source->two_output = S == 1 ? 1 : 0;  // a mono source in a stereo mixer feeds both
    area = static_cast<float *>(aligned_alloc(16, size_t(1024) * T));
    ComputeFilterCoefficients(area, T, FilterCutoff(T, 48000, 44100), sse);
    source->taps = T;
    source->phase_shift = uint32_t(std::log2(2 * T));
    source->coeffs = area;
    source->step = step;
    if (matrix) {
      std::vector<float> dense(M * S);
      StartingMatrix(dense.data(), M, S, true);
      CompileSourceMatrix(source, dense.data());
    }
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> unit(-1, 1);
    block.resize(((uint64_t(frames) * step) >> 17) * S + size_t(T + 1) * S);
    for (float &x : block) x = unit(rng);
    out.assign(size_t(frames) * M, 0.0f);
  }
  ~Bench() {
    Release(source);
    free(area);
    pthread_mutex_destroy(&lock);
  }
};

void RunKernel(benchmark::State &state, KernelInfo info) {
  const uint32_t T = info.resample ? uint32_t(state.range(0)) : 16;
  const uint32_t frames = 4096;
  // 44100 to 48000: every phase and blend weight comes up.
  const uint32_t step = info.resample ? 120422 : 0x20000;
  Bench bench(info.shape, T, info.sse, frames, step);
  const uint32_t M = bench.mixer.channels;
  // Other work on the machine slows some calls: the fastest call, set against the peak
  // measured right after it, stands for what the core does.
  double fastest = 1e30;
  for (auto _ : state) {
    KernelRun run = SourceKernelRun(bench.source, M);
    run.position = uint64_t(0x1234) << 32;
    auto start = std::chrono::steady_clock::now();
    info.kernel(&run, bench.block.data(), bench.out.data(), frames);
    benchmark::ClobberMemory();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < fastest) fastest = seconds;
  }
  // A short measurement that other work slowed must not make the limit look lower:
  // the highest peak seen in the run stands.
  const double peak = std::max(MeasurePeak(20000, 50), g_peak);
  g_peak = peak;
  state.SetItemsProcessed(int64_t(state.iterations()) * frames);
  const double flops = FlopsPerFrame(info.shape, info.resample, T);
  state.counters["flop/frame"] = flops;
  state.counters["best_frames/s"] = frames / fastest;
  state.counters["peak_Gflop/s"] = peak / 1e9;
  state.counters["ratio"] = flops * frames / fastest / peak;
}

const KernelInfo kKernels[] = {
    {"MixResampleMonoSSE", MixResampleMonoSSE, true, true, kMono},
    {"MixResampleMono", MixResampleMono, false, true, kMono},
    {"MixResampleMultiSSE", MixResampleMultiSSE, true, true, kStereo},
    {"MixResampleMulti", MixResampleMulti, false, true, kStereo},
    {"MixResampleMultiSSE", MixResampleMultiSSE, true, true, kSix},
    {"MixResampleMulti", MixResampleMulti, false, true, kSix},
    {"MixResampleMatrixSSE", MixResampleMatrixSSE, true, true, kMatrix},
    {"MixResampleMatrix", MixResampleMatrix, false, true, kMatrix},
    {"MixDirectMono", MixDirectMono, false, false, kMono},
    {"MixDirectStereoSSE", MixDirectStereoSSE, true, false, kStereo},
    {"MixDirectMulti", MixDirectMulti, false, false, kStereo},
    {"MixDirectMulti", MixDirectMulti, false, false, kSix},
    {"MixDirectMatrix", MixDirectMatrix, false, false, kMatrix},
};

}  // namespace

int main(int argc, char **argv) {
  g_peak = MeasurePeak(50'000'000, 5);
  std::printf(
      "Arithmetic limit: SSE multiplies and adds (four floats each) at %.2f Gflop/s on one "
      "core, measured now and again beside every row (peak_Gflop/s: the highest so far).\n"
      "Operations per output frame: mono (two outputs) 4T+6, stereo 6T+6, 6ch 14T+18, 6-to-2 "
      "matrix "
      "14T+21 (direct kernels without the T terms).\n"
      "ratio = flop/frame x best_frames/s / peak; frames = output frames, 44100 -> 48000,\n"
      "4096 per call; best_frames/s is the fastest call, items_per_second the mean.\n\n",
      g_peak / 1e9);
  for (const KernelInfo &info : kKernels) {
    std::string name = std::string(info.name) + "/" + kShapeNames[info.shape];
    auto *b = benchmark::RegisterBenchmark(name.c_str(), RunKernel, info);
    if (info.resample) b->RangeMultiplier(2)->Range(4, 256);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
