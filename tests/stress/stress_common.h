// Shared parts of the thread-stress programs: options, a seeded generator, a table of
// handles that threads share, counter streams and the check of their data.
//
// A counter stream is a decoding float stereo user stream whose frame n holds
// n mod 2^20 on the left and its negative on the right. Mixed alone at its own rate
// without a ramp, or read through a split, every frame that comes out must follow the
// previous one: a lost, repeated or torn frame shows at once.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orfa.h"

namespace stress {

constexpr uint32_t kCounterWrap = 1u << 20;

struct Options {
  double seconds = 3;
  // Free-while-in-use modes: records freed and replaced while other threads use them.
  bool free_mixers = false;
  bool free_sources = false;
  bool free_splits = false;
  bool free_moves = false;  // one channel detached and attached again, mixer to mixer
};

inline void Usage(const char *program) {
  fprintf(stderr,
          "usage: %s [--seconds N] [--free=mixers,sources,splits,moves|all]\n"
          "  --seconds N  run time (default: $STRESS_SECONDS, else 3)\n"
          "  --free=...   also free and replace those records while other threads use them\n",
          program);
  exit(2);
}

inline Options ParseOptions(int argc, char **argv) {
  Options options;
  if (const char *env = getenv("STRESS_SECONDS")) options.seconds = atof(env);
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      options.seconds = atof(argv[++i]);
    } else if (arg.rfind("--free=", 0) == 0) {
      std::string list = arg.substr(7) + ",";
      for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
        std::string mode = list.substr(at, comma - at);
        if (mode == "mixers" || mode == "all") options.free_mixers = true;
        if (mode == "sources" || mode == "all") options.free_sources = true;
        if (mode == "splits" || mode == "all") options.free_splits = true;
        if (mode == "moves" || mode == "all") options.free_moves = true;
        if (mode != "mixers" && mode != "sources" && mode != "splits" && mode != "moves" &&
            mode != "all")
          Usage(argv[0]);
      }
    } else {
      Usage(argv[0]);
    }
  }
  if (!(options.seconds > 0)) Usage(argv[0]);
  return options;
}

struct Rng {
  uint32_t x;
  uint32_t Next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
  uint32_t Below(uint32_t n) { return Next() % n; }
};

// Handles that several threads read and replace; a stale handle is a legal argument.
template <size_t N>
struct Slots {
  std::atomic<uint32_t> at[N] = {};
  uint32_t Any(Rng &rng) { return at[rng.Below(N)].load(); }
  uint32_t Swap(size_t i, uint32_t handle) { return at[i].exchange(handle); }
};

struct CounterStream {
  uint32_t next = 0;  // touched only by the stream's procedure, under its ChannelLock
  static uint32_t Proc(uint32_t, void *buffer, uint32_t length, void *user) {
    CounterStream *c = static_cast<CounterStream *>(user);
    float *out = static_cast<float *>(buffer);
    uint32_t frames = length / 8;
    for (uint32_t f = 0; f < frames; f++) {
      float v = float(c->next);
      out[2 * f] = v;
      out[2 * f + 1] = -v;
      c->next = (c->next + 1) % kCounterWrap;
    }
    return frames * 8;
  }
  uint32_t Create(uint32_t rate) {
    return ORFA_StreamCreate(rate, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT, Proc, this);
  }
};

// Checks pulled counter frames against the running expectation; `swapped` for a split
// that exchanges the two channels. Reports the first few faults on stderr.
struct CounterCheck {
  const char *what;
  bool swapped = false;
  bool started = false;
  uint32_t expected = 0;
  uint64_t frames = 0;
  uint32_t faults = 0;

  void Take(const float *data, uint32_t count) {
    for (uint32_t f = 0; f < count; f++) {
      float left = data[2 * f + (swapped ? 1 : 0)], right = data[2 * f + (swapped ? 0 : 1)];
      if (!started) {
        expected = uint32_t(left);
        started = true;
      }
      if (left != float(expected) || right != -float(expected)) {
        if (faults++ < 5)
          fprintf(stderr, "%s: frame %llu holds (%.9g, %.9g), expected (%u, -%u)\n", what,
                  (unsigned long long)frames, left, right, expected, expected);
        expected = uint32_t(left);  // carry on from what came
      }
      expected = (expected + 1) % kCounterWrap;
      frames++;
    }
  }
};

inline void Pause(uint32_t microseconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

// Runs until the deadline; aborts the process if the threads have not stopped a minute
// after it, so a deadlock shows as a failure with the sanitizer's report.
struct Clock {
  std::chrono::steady_clock::time_point end;
  std::atomic<bool> stop{false};
  explicit Clock(double seconds)
      : end(std::chrono::steady_clock::now() +
            std::chrono::microseconds(int64_t(seconds * 1e6))) {}
  bool Running() {
    if (!stop.load() && std::chrono::steady_clock::now() >= end) stop = true;
    return !stop.load();
  }
  std::thread Watchdog() {
    return std::thread([this] {
      while (Running()) Pause(20000);
      for (int i = 0; i < 600 && !done.load(); i++) Pause(100000);
      if (!done.load()) {
        fprintf(stderr, "stress: threads still running a minute after the end: stuck\n");
        abort();
      }
    });
  }
  std::atomic<bool> done{false};
};

// Initialises device 0 for a program; false (with the error printed) when it cannot.
inline bool InitDevice(uint32_t rate, uint32_t flags) {
  if (ORFA_Init(0, rate, flags)) return true;
  fprintf(stderr, "ORFA_Init failed: %d\n", ORFA_ErrorGetCode());
  return false;
}

// Runs the workers on their own threads and `main_loop` on this one until the clock's
// deadline, under the watchdog; returns what `main_loop` returned.
inline int Run(Clock &clock, const std::vector<std::function<void()>> &workers,
               const std::function<int()> &main_loop) {
  std::thread watchdog = clock.Watchdog();
  std::vector<std::thread> threads;
  for (const std::function<void()> &worker : workers) threads.emplace_back(worker);
  int failed = main_loop();
  for (std::thread &t : threads) t.join();
  clock.done = true;
  watchdog.join();
  return failed;
}

}  // namespace stress
