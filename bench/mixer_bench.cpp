// The whole mixer against its bare kernels: a decoding stereo 44100 Hz mixer with
// 1, 16 and 256 stereo 16-bit sources, at the mixer's rate and resampled from
// 48000 Hz, with 8 and 64 taps, SSE and scalar.
//
// Reported per run:
//   items_per_second      mixer output frames per second
//   ns_per_source_frame   time per source frame consumed (all sources)
//   kernel_ns_per_frame   the bare kernel alone, per output frame and source,
//                         timed in the same run on the same source record
//   overhead              (mixer time per output frame and source) / kernel time:
//                         what the cycle and the pull (reads, 16-bit conversion,
//                         window copies, bookkeeping) cost on top of the kernel
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "dsp/dsp.h"
#include "frame/frame.h"
#include "mixer/mixer.h"
#include "pendrel.h"

namespace {

constexpr uint32_t kMixRate = 44100;
constexpr uint32_t kBlock = 4410;  // 100 ms of output per pull

struct Setup {
  uint32_t mixer = 0;
  std::vector<uint32_t> sources;
};

bool g_host_ready = false;

void EnsureHost() {
  if (!g_host_ready) {
    ORFA_Init(0, kMixRate, ORFA_DEVICE_MANUAL_CLOCK);
    g_host_ready = true;
  }
}

// Tables carry the arrangement of the kernel set that was chosen when they were
// computed: start each set with a fresh list.
void UseKernelSet(bool sse) {
  FreeFilterTables();
  ORFA_SetConfig(CONFIG_MIX_KERNELS, sse ? 1 : 2);
}

Setup Build(uint32_t count, uint32_t source_rate, uint32_t level) {
  Setup s;
  s.mixer = ORFA_Mixer_StreamCreate(kMixRate, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  std::vector<int16_t> pcm(size_t(source_rate) * 2 * 2);  // two seconds, looped
  for (size_t i = 0; i < pcm.size(); i += 2) {
    double t = double(i / 2) / source_rate;
    pcm[i] = pcm[i + 1] = int16_t(8000 * std::sin(2 * M_PI * 440 * t));
  }
  for (uint32_t i = 0; i < count; i++) {
    uint32_t h = ORFA_StreamCreateMemory(pcm.data(), pcm.size() * 2, source_rate, 2,
                                         ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP);
    ORFA_ChannelSetAttribute(h, ORFA_ATTRIB_QUALITY, float(level));
    ORFA_ChannelSetAttribute(h, ORFA_ATTRIB_VOL, 1.0f / count);
    ORFA_Mixer_StreamAddChannel(s.mixer, h, ORFA_MIXER_SOURCE_AUTOFREE);
    s.sources.push_back(h);
  }
  return s;
}

// The bare kernel on the first source's record: the same taps, step and gains.
double KernelNsPerFrame(uint32_t mixer) {
  MixerStream *m = FindMixer(mixer);
  ReleaseMixer(m);  // the bench frees nothing meanwhile
  MixerSource *src = m->sources;
  const uint32_t T = src->taps;
  const uint32_t step = src->step;
  std::vector<float> window(size_t((uint64_t(step) * kBlock >> 17) + T + 4) * 2, 0.25f);
  std::vector<float> out(size_t(kBlock) * 2);
  MixerSource saved = *src;
  src->ramp_frames = 0;
  MixKernel kernel = step == 0x20000 ? src->direct_kernel : src->resample_kernel;
  KernelRun run = SourceKernelRun(src, 2);
  run.position = 0;
  const float *input = step == 0x20000 ? window.data() + (T / 2 - 1) * 2 : window.data();
  int reps = 0;
  auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> spent{};
  do {
    kernel(&run, input, out.data(), kBlock);
    benchmark::DoNotOptimize(out.data());
    reps++;
    spent = std::chrono::steady_clock::now() - start;
  } while (spent.count() < 0.05);
  *src = saved;
  return spent.count() * 1e9 / (double(reps) * kBlock);
}

void BM_Mixer(benchmark::State &state) {
  EnsureHost();
  const uint32_t count = uint32_t(state.range(0));
  const uint32_t source_rate = uint32_t(state.range(1));
  const uint32_t level = uint32_t(state.range(2));
  const bool sse = state.range(3) != 0;
  if (sse && !HasSse()) {
    state.SkipWithError("no SSE on this processor");
    return;
  }
  UseKernelSet(sse);
  Setup s = Build(count, source_rate, level);
  std::vector<float> block(size_t(kBlock) * 2);
  ORFA_ChannelGetData(s.mixer, block.data(), kBlock * 8);  // first block ramps in
  double kernel_ns = KernelNsPerFrame(s.mixer);
  for (auto _ : state) {
    uint32_t got = ORFA_ChannelGetData(s.mixer, block.data(), kBlock * 8);
    benchmark::DoNotOptimize(got);
  }
  const double frames = double(state.iterations()) * kBlock;
  const double source_frames = frames * count * source_rate / kMixRate;
  state.SetItemsProcessed(int64_t(frames));
  state.counters["ns_per_source_frame"] = benchmark::Counter(
      source_frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["kernel_ns_per_frame"] = kernel_ns;
  // Mixer ns per output frame and source, over the kernel's.
  state.counters["overhead"] = benchmark::Counter(
      frames * count * kernel_ns * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(std::string(sse ? "sse" : "scalar") + " T=" + std::to_string(4u << level));
  ORFA_StreamFree(s.mixer);  // frees the auto-free sources with it
  ORFA_SetConfig(CONFIG_MIX_KERNELS, 0);
}

void MixerArgs(benchmark::internal::Benchmark *b) {
  b->ArgNames({"sources", "src_rate", "level", "sse"});
  for (int sse : {1, 0})
    for (int level : {1, 4})
      for (int rate : {44100, 48000})
        for (int count : {1, 16, 256}) b->Args({count, rate, level, sse});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Mixer)->Apply(MixerArgs);

}  // namespace

BENCHMARK_MAIN();
