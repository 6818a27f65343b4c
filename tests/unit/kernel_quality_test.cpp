// Resampling quality: a sine resampled through the kernels at each filter length, up
// and down, must keep its error level (SINAD) near what the filter achieves, so that a
// wrong phase, delta, blend or arrangement shows at once.
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/testkit.h"
#include "unit/dsp_records.h"

using namespace dsptest;

namespace {

struct Row {
  uint32_t from, to, taps;
  double tone;    // Hz at the source rate
  double min_db;  // a little below what the filter reaches
};

// Output frames of one kernel call over a source sine; the source frame that block
// frame T/2 - 1 holds is time 0, so output frame k stands for time k·step/131072.
std::vector<float> Resample(MixKernel kernel, uint32_t arrangement, const Row &row,
                            uint32_t frames, uint32_t *step_out) {
  const uint32_t T = row.taps;
  const float fc = FilterCutoff(T, int32_t(row.to), row.from, kDesignClassic);
  AlignedArea area = CoefficientArea(T, fc, arrangement);
  const uint32_t step = uint32_t(std::llround(131072.0 * row.from / row.to));
  float gains[2] = {1.0f, 0.0f}, increments[2] = {0.0f, 0.0f};
  const KernelRun run{area.get(), T, PhaseShiftOf(T, arrangement), 0, uint64_t(step) << 32, 1, 1,
                      0, 0, gains, increments, nullptr, 0};
  *step_out = step;
  uint64_t need = ((uint64_t(frames - 1) * step) >> 17) + T;
  std::vector<float> block(need);
  for (size_t b = 0; b < need; b++)
    block[b] = float(0.5 * std::sin(2 * M_PI * row.tone * (double(b) - (T / 2 - 1)) / row.from));
  std::vector<float> out(frames, 0.0f);
  kernel(&run, block.data(), out.data(), frames);
  return out;
}

TEST(KernelQuality, SineThroughEveryLength) {
  // Measured (every set alike, within 0.5 dB up to 64 taps; beyond that float
  // rounding is the limit, about 132 dB) and less about 3 dB.
  const Row rows[] = {
      {44100, 48000, 4, 1000, 48},    {44100, 48000, 8, 1000, 76},
      {44100, 48000, 16, 1000, 88},   {44100, 48000, 32, 1000, 104},
      {44100, 48000, 64, 1000, 119},  {44100, 48000, 128, 1000, 128},
      {44100, 48000, 256, 1000, 128}, {48000, 44100, 4, 1000, 53},
      {48000, 44100, 8, 1000, 78},    {48000, 44100, 16, 1000, 89},
      {48000, 44100, 32, 1000, 103},  {48000, 44100, 64, 1000, 122},
      {48000, 44100, 128, 1000, 130}, {48000, 44100, 256, 1000, 129},
      {44100, 48000, 4, 8000, 22},    {44100, 48000, 16, 8000, 78},
      {44100, 48000, 64, 8000, 107},  {44100, 48000, 256, 8000, 107},
      {48000, 44100, 16, 8000, 87},   {48000, 44100, 256, 8000, 109},
  };
  const uint32_t frames = 16384;
  for (const Row &row : rows) {
    struct Set {
      const char *name;
      uint32_t set;
      MixKernel kernel;
      uint32_t arrangement;
    } sets[] = {{"scalar", kSetScalar, MixResampleMono, kTablePairs},
                {"SSE", kSetSse, MixResampleMonoSSE, kTableSse},
                {"AVX2", kSetAvx2, MixResampleMonoAVX2, kTablePlain},
                {"AVX-512", kSetAvx512, MixResampleMonoAVX512, kTablePlain}};
    for (const Set &set : sets) {
      if (!(KernelSets & (1u << set.set))) continue;
      uint32_t step;
      std::vector<float> out = Resample(set.kernel, set.arrangement, row, frames, &step);
      double freq = row.tone * step / 131072.0;  // cycles per output frame, times from
      double db = testkit::SinadDb(out, 1, 0, freq, row.from, 0);
      std::printf("%5u -> %5u  %3u taps  %5.0f Hz  %-7s  SINAD %6.1f dB\n", row.from, row.to,
                  row.taps, row.tone, set.name, db);
      EXPECT_GE(db, row.min_db) << row.from << " -> " << row.to << ", " << row.taps << " taps, "
                                << row.tone << " Hz, " << set.name;
    }
  }
}

}  // namespace
