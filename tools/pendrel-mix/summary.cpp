/*
 * Turns the meters' results into the text shown after a mix. PrintSummary writes one line for the
 * output, one per input and one for the output peak, then a loudness line when there is a
 * measurement or a gain to report. Every peak goes through Level, which turns a linear value into
 * dBFS.
 */
#include "summary.h"

#include <cmath>
#include <string>

namespace mix {

std::string Level(double peak) {
  // Zero has no finite logarithm, so it gets a word instead.
  if (peak <= 0.0) return "silent";
  char text[32];
  // Full scale of an integer mix (32767 / 32768) reads as 0.00, not -0.00.
  double db = 20.0 * std::log10(peak);
  if (db < 0.0 && db > -0.005) db = 0.0;
  std::snprintf(text, sizeof text, "%.2f dBFS", db);
  return text;
}

void PrintSummary(std::FILE *to, const Mix &mix, const OutputFile &out, const OutputMeter &meter,
                  const Loudness &loudness, double elapsed) {
  double seconds = double(meter.frames) / mix.rate;
  std::fprintf(to, "%s: %s, %u Hz, %u channel%s, %.3f s (%llu frames)\n", OutputName(out).c_str(),
               out.kind.c_str(), mix.rate, mix.channels, mix.channels == 1 ? "" : "s", seconds,
               static_cast<unsigned long long>(meter.frames));
  for (size_t i = 0; i < mix.inputs.size(); i++) {
    const MixInput &in = mix.inputs[i];
    std::fprintf(to, "  input %zu %s: %u Hz, %u channel%s; %s; peak in the mix %s\n", i + 1,
                 in.options->path == "-" ? "standard input" : in.options->path.c_str(), in.rate, in.chans, in.chans == 1 ? "" : "s",
                 in.placement.c_str(), in.has_tap ? Level(in.peak).c_str() : "not measured");
  }
  std::fprintf(to, "  output peak %s", Level(meter.peak).c_str());
  if (mix.format == SampleFormat::Float) {
    if (meter.clipped)
      std::fprintf(to, ", %llu samples at or above full scale (kept in the float mix)",
                   static_cast<unsigned long long>(meter.clipped));
  } else if (meter.clipped) {
    std::fprintf(to, ", %llu samples clipped", static_cast<unsigned long long>(meter.clipped));
  } else {
    std::fprintf(to, ", no clipping");
  }
  // A negative heard_peak means there is no folded peak to show; zero is a real result and prints
  // as "silent".
  if (meter.heard_peak >= 0.0) std::fprintf(to, "; heard folded to stereo, peak %s", Level(meter.heard_peak).c_str());
  // A 180 s mix made in 4.5 s reads as 40x real time. The test also avoids dividing by zero.
  if (elapsed > 0.0) std::fprintf(to, "; mixed in %.2f s, %.0fx real time", elapsed, seconds / elapsed);
  std::fputc('\n', to);
  if (loudness.measured || mix.output_gain != 1.0f) {
    std::fprintf(to, "  loudness %s", loudness.measured ? DescribeLoudness(loudness).c_str() : "not measured");
    // The gain is a linear factor: 0.5 is shown as -6.02 dB.
    if (mix.output_gain != 1.0f) std::fprintf(to, "; gain %+.2f dB to set it", 20.0 * std::log10(mix.output_gain));
    std::fputc('\n', to);
  }
}

}  // namespace mix
