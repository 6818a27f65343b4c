// The converters under comparison: each turns a whole interleaved stereo float signal
// at one rate into one at another, through its library's own streaming interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Conversion {
  uint32_t in_rate;
  uint32_t out_rate;
};

struct Converter {
  std::string library;  // "Pendrel", "libsamplerate", ...
  std::string setting;  // "level 4 (64 taps)", "SINC_BEST_QUALITY", ...
  int pendrel_level;    // 1-6 for Pendrel's rows, 0 for the peers
  uint32_t pendrel_pull;  // frames the application pulls from Pendrel's mixer at a time; 0 for the peers
  int param;            // the library's own quality parameter
  // Makes the converter ready for `input` (frames of two channels), so that the
  // timed part is the conversion itself.
  void *(*prepare)(const struct Converter &conv, const Conversion &c,
                   const std::vector<float> &input);
  // Converts all of `input` (and flushes what the converter holds back) into `output`,
  // which it resizes; returns false when the library fails.
  bool (*convert)(void *state, const Conversion &c, const std::vector<float> &input,
                  std::vector<float> &output);
  void (*finish)(void *state);
  bool pendrel_precise = false;  // Pendrel's precise-rate mode
  uint32_t pendrel_design = 0;   // CONFIG_MIX_FILTER_DESIGN of Pendrel's rows
};

// Pendrel's main rows: the precise-rate mode at what pendrel-mix pulls. The second
// set of rows is the mode off at the same pulls, where a source's step correction
// once per pull shows in the SNR.
constexpr uint32_t kPendrelPull = 4096;

// Pendrel at a level, pull size, precise-rate mode and filter design.
Converter PendrelConverter(int level, uint32_t pull, bool precise, uint32_t design = 0);
// Every converter this build has: Pendrel's levels 1 to 6 with the mode on, levels 4 to
// 6 in the Kaiser design, levels 1 to 6 with the mode off, pulled `pull` frames at a
// time (kPendrelPull unless --pull says), then the peers.
std::vector<Converter> AllConverters(uint32_t pull);
// Runs one conversion of `input`; the timed part (into *seconds when given) is the
// conversion alone.
bool RunConversion(const Converter &conv, const Conversion &c, const std::vector<float> &input,
                   std::vector<float> &output, double *seconds);
// Sets up the host once for Pendrel's conversions, with a kernel set pinned
// (CONFIG_MIX_KERNELS: 0 the widest, 3 AVX2).
bool StartPendrel(uint32_t kernels);
void StopPendrel();
