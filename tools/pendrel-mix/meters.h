// Peak meters: the output's, from the blocks written, and each input's share of the
// mix, from its data tap.
#pragma once

#include <cstdint>

#include "loudness.h"
#include "mix_build.h"

namespace mix {

struct OutputMeter {
  double peak = 0.0;     // linear, 1.0 = full scale
  uint64_t clipped = 0;  // samples at or beyond full scale
  uint64_t frames = 0;
  LoudnessMeter *loudness = nullptr;  // fed every block when set
  double heard_peak = -1.0;  // --play folding the mix to stereo: the peak sent; else below 0
};

// Adds a block of the float mix; `format` is the file's.
void MeterOutput(OutputMeter &meter, const void *data, uint32_t frames, uint32_t channels,
                 SampleFormat format);

// After the mixer produced frames [block_start, block_start + frames): reads back what
// each input's stream gave up for the block and weighs it as the mixer placed it.
void MeterInputs(Mix &mix, uint64_t block_start, uint32_t frames);

}  // namespace mix
