// The summary printed when the mix is written: each input's rate, channels, placement
// and peak in the mix, and the output's format, length, peak and clipping.
#pragma once

#include <cstdio>
#include <string>

#include "loudness.h"
#include "meters.h"
#include "mix_build.h"
#include "output_file.h"

namespace mix {

// A peak as "-3.01 dBFS", or "silent".
std::string Level(double peak);

// `loudness` is left out when it was not measured.
void PrintSummary(std::FILE *to, const Mix &mix, const OutputFile &out, const OutputMeter &meter,
                  const Loudness &loudness, double elapsed_seconds);

}  // namespace mix
