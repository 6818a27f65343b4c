// What a control call on a source costs while its mixer is busy: a flag change on a
// source of a decoding stereo mixer, with nobody pulling the mixer and with a second
// thread pulling it flat out (4096-frame blocks of one 48000 Hz source), side by side
// in one run.
//
// Reported:
//   idle_us         mean time of one flag change with the mixer idle
//   contended_us    mean time with the mixer pulled without pause on another thread
//   contended_max   the longest single call in the contended run, in microseconds
//   ratio           contended / idle: what waiting for the block in progress costs
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pendrel.h"

namespace {

constexpr int kCalls = 2000;

// Mean and longest time of kCalls flag changes, in microseconds.
std::pair<double, double> TimeFlagChanges(uint32_t source) {
  double total = 0, longest = 0;
  for (int i = 0; i < kCalls; i++) {
    auto start = std::chrono::steady_clock::now();
    ORFA_Mixer_ChannelFlags(source, (i & 1) ? ORFA_MIXER_SOURCE_NORAMP : 0, ORFA_MIXER_SOURCE_NORAMP);
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    total += us;
    longest = std::max(longest, us);
  }
  return {total / kCalls, longest};
}

void BM_FlagChangeBesideAPull(benchmark::State &state) {
  ORFA_Init(0, 44100, ORFA_DEVICE_MANUAL_CLOCK);
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  std::vector<float> samples(2 * 48000, 0.1f);
  uint32_t source = ORFA_StreamCreateMemory(samples.data(), samples.size() * sizeof(float), 48000, 2,
                                            ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | ORFA_SAMPLE_LOOP);
  ORFA_Mixer_StreamAddChannel(mixer, source, 0);
  double idle = 0, contended = 0, longest = 0;
  for (auto _ : state) {
    idle = TimeFlagChanges(source).first;
    std::atomic<bool> stop{false};
    std::thread puller([&] {
      std::vector<float> block(2 * 4096);
      while (!stop) ORFA_ChannelGetData(mixer, block.data(), uint32_t(block.size() * sizeof(float)));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto [mean, most] = TimeFlagChanges(source);
    stop = true;
    puller.join();
    contended = mean;
    longest = most;
  }
  state.counters["idle_us"] = idle;
  state.counters["contended_us"] = contended;
  state.counters["contended_max"] = longest;
  state.counters["ratio"] = idle > 0 ? contended / idle : 0;
  ORFA_Free();
}
BENCHMARK(BM_FlagChangeBesideAPull)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
