// --play: the mix goes to the sound server (ORFA device 1) as it is made, and to the
// output file as well when one is given.
#pragma once

#include "meters.h"
#include "mix_build.h"
#include "output_file.h"
#include "progress.h"

namespace mix {

// Plays the mix until it ends, --length is met or a signal is caught (the sound
// stops at once). A mix of 3 to 8 channels is heard folded to stereo with the
// standard downmix; the file gets the mix itself. `out` is null without -o. The progress bar shows what has been
// heard and the time left. On failure `failure` says why: no sound server (exit 4),
// the server went away, a write that failed, or the signal (128 + its number).
bool PlayMix(Mix &m, OutputFile *out, OutputMeter &meter, Progress &progress, Failure &failure);

}  // namespace mix
