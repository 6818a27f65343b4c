// Loudness of the mix as ITU-R BS.1770-4 and EBU R128 measure it, with libebur128:
// integrated loudness, loudness range and true peak. Without libebur128 in the build
// nothing is measured and LoudnessAvailable() says so.
#pragma once

#include <cstdint>
#include <string>

namespace mix {

// The measurement runs on a thread of its own, beside the mix: true peaks at four
// times the rate cost as much as mixing does.
struct LoudnessMeter {
  void *work = nullptr;  // the thread, its queue and libebur128's state; null: not measuring
};

struct Loudness {
  bool measured = false;
  double integrated = 0.0;  // LUFS; -HUGE_VAL for silence
  double range = 0.0;       // LU
  double true_peak = 0.0;   // linear, the highest of any channel
};

bool LoudnessAvailable();
// "libebur128 1.2.6", or what the build lacks.
std::string LoudnessLibrary();

// Starts measuring a mix of `channels` in the standard layout at `rate`; false when
// the build has no libebur128 or it refuses (nothing is measured then).
bool StartLoudness(LoudnessMeter &meter, uint32_t channels, uint32_t rate);
// Adds interleaved float frames (copied: the caller may reuse them at once).
void MeasureLoudness(LoudnessMeter &meter, const float *frames, uint32_t count);
// What was measured; frees the meter.
Loudness FinishLoudness(LoudnessMeter &meter);

// "-23.0 LUFS, range 5.2 LU, true peak -1.3 dBTP".
std::string DescribeLoudness(const Loudness &loudness);

}  // namespace mix
