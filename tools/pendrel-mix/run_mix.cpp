/*
 * Drives a built mix through one block loop that serves two passes. RunMix fetches each block
 * through PullMix, which applies the output gain, then writes it if there is an output, meters it
 * and reports progress. LevelGain runs the same loop over a Mix of its own with no output, and
 * turns the measured loudness and true peak into a linear gain.
 */
#include "run_mix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "loudness.h"
#include "pendrel.h"
#include "signals.h"

namespace mix {

namespace {

double Decibels(double linear) { return 20.0 * std::log10(linear); }

// Standard error sent nowhere while it lives: the measuring pass would give every
// warning of the mix a second time.
struct QuietErrors {
  // This initializer runs before the constructor body, so the duplicate refers to the real
  // standard error, not to /dev/null.
  int saved = dup(STDERR_FILENO);
  QuietErrors() {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
  ~QuietErrors() {
    if (saved >= 0) {
      dup2(saved, STDERR_FILENO);
      close(saved);
    }
  }
};

}  // namespace

uint32_t PullMix(Mix &m, void *to, uint32_t bytes) {
  uint32_t got = ORFA_ChannelGetData(m.mixer, to, bytes);
  // ORFA_FAIL32 is an answer, not a byte count, so it must not reach the loop. The gain works on
  // 4-byte floats: 32768 bytes are 8192 samples over all channels.
  if (got != ORFA_FAIL32 && m.output_gain != 1.0f) {
    float *samples = static_cast<float *>(to);
    for (uint32_t i = 0; i < got / 4; i++) samples[i] *= m.output_gain;
  }
  return got;
}

bool RunMix(Mix &m, OutputFile *out, OutputMeter &meter, Progress &progress, Failure &failure) {
  // The mixer runs in the precise-rate mode (BuildMix), where a resampled input's
  // time base is exact at any pull size: large pulls cost the least per frame.
  const uint32_t block_frames = 4096;
  std::vector<uint8_t> block(size_t(block_frames) * m.frame_bytes);
  uint64_t done = 0;
  int empty_blocks = 0;
  while (!CaughtSignal()) {
    uint64_t want = block_frames;
    // For a length of 10000 frames the requests are 4096, 4096 and 1808, then 0 ends the loop.
    want = std::min<uint64_t>(want, m.length_frames - done);
    if (!want) break;
    uint32_t got = PullMix(m, block.data(), uint32_t(want * m.frame_bytes));
    if (got == ORFA_FAIL32) break;  // every input has ended
    uint32_t frames = got / m.frame_bytes;
    if (!frames) {
      // A decoding mixer with inputs left always makes progress; never spin on it.
      if (++empty_blocks > 1000) {
        failure = {kExitFailure, "the mixer stopped producing data"};
        return false;
      }
      continue;
    }
    empty_blocks = 0;
    if (out && !WriteFrames(*out, reinterpret_cast<const float *>(block.data()), frames, failure)) return false;
    MeterOutput(meter, block.data(), frames, m.channels, m.format);
    // Here done is still the position of the block's first frame; it moves on only afterwards.
    MeterInputs(m, done, frames);
    done += frames;
    UpdateProgress(progress, done);
  }
  if (CaughtSignal()) {
    failure = {InterruptedExitCode(), "interrupted; nothing was written"};
    return false;
  }
  return true;
}

bool LevelGain(const MixOptions &options, float &gain, Failure &failure) {
  gain = 1.0f;
  if (!LoudnessAvailable())
    return Fail(failure, kExitUsage, std::string(options.has_loudness ? "--loudness" : "--true-peak") +
                                         " needs libebur128, and this pendrel-mix was built without it");
  Loudness measured;
  {
    // The enclosing block ends its life before the warnings below, which must reach the real
    // standard error.
    QuietErrors quiet;
    Mix m;
    if (!BuildMix(options, m, failure)) return false;
    LoudnessMeter loudness;
    OutputMeter meter;
    meter.loudness = &loudness;
    Progress none;
    bool ok = StartLoudness(loudness, m.channels, m.rate) || Fail(failure, kExitFailure, "libebur128 refused the mix");
    ok = ok && RunMix(m, nullptr, meter, none, failure);
    measured = FinishLoudness(loudness);
    ReleaseMix(m);
    if (!ok) return false;
  }
  double peak = measured.true_peak > 0.0 ? Decibels(measured.true_peak) : -HUGE_VAL;
  if (!measured.measured || !std::isfinite(measured.integrated) || !std::isfinite(peak)) {
    std::fprintf(stderr, "pendrel-mix: warning: the mix is silent; its level is left as it is\n");
    return true;
  }
  // Without --loudness the gain starts at 0 dB and can only go down. Target -16 LUFS, measured
  // -20: db is +4. A peak of -3 dBTP would reach +1, so a ceiling of -1 lowers db to +2, a factor
  // of about 1.26, and the mix lands at -18 LUFS.
  double db = options.has_loudness ? options.loudness - measured.integrated : 0.0;
  if (peak + db > options.true_peak) {
    double lowered = options.true_peak - peak;
    if (options.has_loudness)
      std::fprintf(stderr, "pendrel-mix: warning: at %.1f LUFS the true peak would be %+.1f dBTP; the gain is "
                           "lowered to keep it at %.1f dBTP: the mix is at %.1f LUFS\n",
                   options.loudness, peak + db, options.true_peak, measured.integrated + lowered);
    db = lowered;
  }
  gain = float(std::pow(10.0, db / 20.0));
  return true;
}

}  // namespace mix
