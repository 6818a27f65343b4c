// --play: the mix goes to the sound server (ORFA device 1) as it is made, and to the
// output file as well when one is given.
#pragma once

#include <cstdio>
#include <string>

#include "meters.h"
#include "mix_build.h"
#include "output_file.h"
#include "progress.h"

namespace mix {

// Plays the mix on the server's output `device` (--device: its number, name or
// description; "" the default) until it ends, --length is met or a signal is caught
// (the sound stops at once). A mix of 3 to 8 channels is heard folded to stereo with
// the standard downmix, one of more with odd channels to the left and even ones to
// the right, each side at 1 over its count; meter.heard_peak is then the peak heard.
// The file gets the mix itself. `out` is null without -o. The progress bar shows what
// has been heard and the time left. On failure `failure` says why: no sound server
// or no such output (exit 4), the server went away, a write that failed, or the
// signal (128 + its number).
bool PlayMix(Mix &m, const std::string &device, OutputFile *out, OutputMeter &meter, Progress &progress,
             Failure &failure);

// --list-devices: the server's outputs, the default first, one a line as
// "N  NAME  (DESCRIPTION)"; false (exit 4) without a server.
bool ListPlayDevices(std::FILE *to, Failure &failure);

}  // namespace mix
