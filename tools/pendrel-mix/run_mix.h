// Running the mix: pulling it block by block into the output file, and the silent
// first pass that measures it when --loudness or --true-peak sets its level.
#pragma once

#include "meters.h"
#include "mix_build.h"
#include "mix_options.h"
#include "output_file.h"
#include "progress.h"

namespace mix {

// Pulls up to `bytes` of the mix into `to`, at the mix's output gain; the mixer's
// own answer (ORFA_FAIL32 once every input has ended).
uint32_t PullMix(Mix &m, void *to, uint32_t bytes);

// Pulls the mix into `out` (null: nowhere, only measured) until the mixer ends or
// --length is met.
bool RunMix(Mix &m, OutputFile *out, OutputMeter &meter, Progress &progress, Failure &failure);

// The gain that brings the mix to --loudness, lowered where its true peak would pass
// --true-peak, from a first pass that builds, runs and measures the whole mix
// without writing it. Says so when the ceiling lowers the gain.
bool LevelGain(const MixOptions &options, float &gain, Failure &failure);

}  // namespace mix
