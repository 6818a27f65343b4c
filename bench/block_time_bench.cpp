// How long the blocks of a busy decoding mixer take, alone and beside a control thread
// that changes its sources as fast as it can, in one run: 32 looping sources (half of
// them resampled, a few enveloped or through a matrix, some with syncs) in a stereo
// float mixer, 20 000 blocks of 480 frames each way. A block that waits for a lock a
// control call holds while it allocates or computes shows in the worst block, not in
// the mean.
//
// Reported, in microseconds, for `alone` and `beside` (the control thread running):
//   p50, p99, p999  block-time percentiles
//   worst           the longest block of the 20 000
//   over_1ms        how many of them took longer than a millisecond
// and worst_ratio = beside_worst / alone_worst, control_calls, the calls the control
// thread made during the blocks beside it, and machine_gap_worst, the longest the
// machine kept a spinning thread of the pulling thread's priority from running.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "pendrel.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kSources = 32;
constexpr uint32_t kBlockFrames = 480;
constexpr int kBlocks = 20000;

void Ignore(uint32_t, uint32_t, uint32_t, void *) {}

struct Mix {
  uint32_t mixer = 0;
  std::vector<uint32_t> sources;
  std::vector<std::vector<float>> data;
};

Mix MakeMix() {
  Mix mix;
  mix.mixer = ORFA_Mixer_StreamCreate(kRate, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  for (uint32_t i = 0; i < kSources; i++) {
    std::vector<float> tone(2 * kRate / 2);
    for (size_t f = 0; f < tone.size() / 2; f++)
      tone[2 * f] = tone[2 * f + 1] = 0.02f * float(std::sin(double(f) * (0.01 + 0.001 * i)));
    mix.data.push_back(std::move(tone));
    const std::vector<float> &samples = mix.data.back();
    const uint32_t rate = (i % 2) ? 48000 - 1000 * (i % 5) : kRate;
    uint32_t source = ORFA_StreamCreateMemory(samples.data(), samples.size() * sizeof(float), rate, 2,
                                              ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | ORFA_SAMPLE_LOOP);
    ORFA_Mixer_StreamAddChannel(mix.mixer, source, (i % 8 == 3) ? ORFA_MIXER_SOURCE_MATRIX : 0);
    if (i % 8 == 5) {
      EnvelopeNode nodes[3] = {{0, 1.0f}, {2000, 0.3f}, {5000, 1.0f}};
      ORFA_Mixer_ChannelSetEnvelope(source, ORFA_MIXER_ENV_VOL | ORFA_MIXER_ENV_LOOP, nodes, 3);
      ORFA_Mixer_ChannelSetSync(source, ORFA_MIXER_SYNC_ENV_NODE, 0, Ignore, nullptr);
    }
    mix.sources.push_back(source);
  }
  return mix;
}

// What an application's control thread does to the mixer's sources between blocks.
void ControlStep(const Mix &mix, uint32_t step) {
  const uint32_t source = mix.sources[step % kSources];
  switch ((step / kSources) % 4) {
    case 0:
      ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_VOL, 0.5f + 0.5f * float(step % 7) / 7);
      break;
    case 1:
      ORFA_Mixer_ChannelFlags(source, (step & 64) ? ORFA_MIXER_SOURCE_PAUSE : 0, ORFA_MIXER_SOURCE_PAUSE);
      break;
    case 2: {
      EnvelopeNode nodes[4] = {{0, 0.5f}, {3000, 1.0f}, {6000, 0.7f}, {9000, 1.0f}};
      ORFA_Mixer_ChannelSetEnvelope(source, ORFA_MIXER_ENV_PAN, nodes, 4);
      break;
    }
    case 3: {
      uint32_t sync = ORFA_Mixer_ChannelSetSync(source, ORFA_MIXER_SYNC_STALL, 0, Ignore, nullptr);
      if (sync) ORFA_Mixer_ChannelRemoveSync(source, sync);
      break;
    }
  }
}

struct Figures {
  double p50, p99, p999, worst;
  int over_1ms;
};

// On the thread that pulls: its first blocks take what a thread takes once (its lookups
// of the channels, its working vectors), and are not counted.
Figures TimeBlocks(const Mix &mix) {
  std::vector<float> block(2 * kBlockFrames);
  for (int i = 0; i < 200; i++)
    ORFA_ChannelGetData(mix.mixer, block.data(), uint32_t(block.size() * sizeof(float)));
  std::vector<double> us(kBlocks);
  for (int i = 0; i < kBlocks; i++) {
    auto start = std::chrono::steady_clock::now();
    ORFA_ChannelGetData(mix.mixer, block.data(), uint32_t(block.size() * sizeof(float)));
    us[i] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min<size_t>(size_t(q * kBlocks), kBlocks - 1)]; };
  const int over = int(us.end() - std::upper_bound(us.begin(), us.end(), 1000.0));
  return {at(0.5), at(0.99), at(0.999), us.back(), over};
}

// The blocks are pulled as an audio thread pulls them: at a real-time priority where
// the system allows it (realtime = 1), so that what they wait for is the mixer, not the
// other load of the machine; and again at the ordinary priority. The control thread
// keeps the ordinary priority.
bool PullAtRealTimePriority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// The longest the machine itself kept a thread of the same priority from running over
// a second (a loop that only reads the clock): a worst block near it says the machine,
// not the mixer, set it.
double MachineGapWorst() {
  double worst = 0;
  auto last = std::chrono::steady_clock::now();
  const auto end = last + std::chrono::seconds(1);
  for (auto now = last; now < end; last = now) {
    now = std::chrono::steady_clock::now();
    worst = std::max(worst, std::chrono::duration<double, std::micro>(now - last).count());
  }
  return worst;
}

void BM_BlockTimeBesideControl(benchmark::State &state) {
  ORFA_Init(0, kRate, ORFA_DEVICE_MANUAL_CLOCK);
  Mix mix = MakeMix();
  std::vector<float> block(2 * kBlockFrames);
  for (int i = 0; i < 500; i++)  // every source read, every buffer grown
    ORFA_ChannelGetData(mix.mixer, block.data(), uint32_t(block.size() * sizeof(float)));
  Figures alone{}, beside{};
  uint64_t calls = 0;
  bool realtime = false;
  double gap = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> made{0};
    std::thread puller([&] {
      realtime = state.range(0) && PullAtRealTimePriority();
      gap = MachineGapWorst();
      alone = TimeBlocks(mix);
    });
    puller.join();
    std::thread control([&] {
      for (uint32_t step = 0; !stop.load(std::memory_order_relaxed); step++) {
        ControlStep(mix, step);
        made.fetch_add(1, std::memory_order_relaxed);
      }
    });
    puller = std::thread([&] {
      if (realtime) PullAtRealTimePriority();
      beside = TimeBlocks(mix);
    });
    puller.join();
    stop = true;
    control.join();
    calls = made.load();
  }
  state.counters["alone_p50"] = alone.p50;
  state.counters["alone_p99"] = alone.p99;
  state.counters["alone_p999"] = alone.p999;
  state.counters["alone_worst"] = alone.worst;
  state.counters["alone_over_1ms"] = alone.over_1ms;
  state.counters["beside_p50"] = beside.p50;
  state.counters["beside_p99"] = beside.p99;
  state.counters["beside_p999"] = beside.p999;
  state.counters["beside_worst"] = beside.worst;
  state.counters["beside_over_1ms"] = beside.over_1ms;
  state.counters["worst_ratio"] = alone.worst > 0 ? beside.worst / alone.worst : 0;
  state.counters["control_calls"] = double(calls);
  state.counters["realtime"] = realtime ? 1 : 0;
  state.counters["machine_gap_worst"] = gap;
  ORFA_StreamFree(mix.mixer);
  for (uint32_t source : mix.sources) ORFA_StreamFree(source);
  ORFA_Free();
}
// Argument 1: the blocks pulled at a real-time priority; 0: at the ordinary priority, as
// the control thread.
BENCHMARK(BM_BlockTimeBesideControl)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
