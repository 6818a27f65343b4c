#include "time_base.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "converters.h"
#include "measures.h"

namespace {

constexpr uint32_t kPulls[] = {16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192};
constexpr size_t kPullCount = sizeof kPulls / sizeof kPulls[0];
constexpr double kTones[] = {1000.0, 10000.0};
constexpr int kFirstLevel = 3, kLastLevel = 6;

// 44100 -> 48000 lies between two 17-bit steps. 24000 -> 48000 is exactly 0x10000.
// 120422 -> 131072 is 44100 -> 48000's ratio made an exact step (120422 / 2^17, 3 ppm
// away), with the tones moved to the same place in the band: the same filter, phases
// and blend weights, with no error in the time base, so its figure is what 44100 ->
// 48000 should reach.
struct TimeBaseConversion {
  Conversion c;
  double tone_scale;  // tone at the input over the tone named
  bool reference;     // the exact step of 44100 -> 48000's ratio
};
constexpr TimeBaseConversion kConversions[] = {
    {{44100, 48000}, 1.0, false},
    {{120422, 131072}, 120422.0 / 44100.0, true},
    {{24000, 48000}, 1.0, false},
};

struct Row {
  TimeBaseConversion t;
  double tone;  // as named; the input's tone is tone * t.tone_scale
  int level;
  bool precise;
  double sinad[kPullCount];
};

std::string Db(double v) {
  if (std::isnan(v)) return "—";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

std::string RateText(uint32_t rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", rate / 1000.0);
  return text;
}

// The exact-step row of 44100 -> 48000's ratio at the same tone and level, mode off.
const Row *ExactRow(const std::vector<Row> &rows, const Row &r) {
  for (const Row &e : rows)
    if (e.t.reference && e.tone == r.tone && e.level == r.level && !e.precise) return &e;
  return nullptr;
}

double Lowest(const Row &r) { return *std::min_element(r.sinad, r.sinad + kPullCount); }

}  // namespace

bool MeasureTimeBase(std::ostream &md, std::ostream &csv) {
  std::vector<Row> rows;
  bool ok = true;
  std::vector<float> out;
  for (const TimeBaseConversion &t : kConversions) {
    const Conversion &c = t.c;
    for (double tone : kTones) {
      std::fprintf(stderr, "time base: %u -> %u Hz, %g Hz\n", c.in_rate, c.out_rate, tone);
      const double at = tone * t.tone_scale;
      const std::vector<float> input = Tones(c.in_rate, 2.5, {at}, kSineLevel);
      for (int level = kFirstLevel; level <= kLastLevel; level++) {
        for (bool precise : {false, true}) {
          Row r{t, tone, level, precise, {}};
          for (size_t p = 0; p < kPullCount; p++) {
            const Converter conv = PendrelConverter(level, kPulls[p], precise);
            r.sinad[p] = NAN;
            if (RunConversion(conv, c, input, out, nullptr))
              r.sinad[p] = SineSnrDb(out, c.out_rate, at, 0.25);
            else
              ok = false;
          }
          rows.push_back(r);
        }
      }
    }
  }

  csv << "conversion,tone_hz,level,precise,pull_frames,sinad_db\n";
  for (const Row &r : rows)
    for (size_t p = 0; p < kPullCount; p++)
      csv << r.t.c.in_rate << "->" << r.t.c.out_rate << "," << r.tone << "," << r.level << ","
          << (r.precise ? 1 : 0) << "," << kPulls[p] << "," << Db(r.sinad[p]) << "\n";

  md << "## Time base against pull size\n\n"
        "SINAD (dB) of a sine at -1 dBFS through Pendrel's decoding mixer, stereo float, "
        "against the number of frames pulled from the mixer at a time, with the precise-rate "
        "mode (CONFIG_MIX_PRECISE_RATE) off and on. With the mode off, 44.1 kHz to 48 kHz "
        "corrects its 17-bit step once per chunk and its time base saws by up to the chunk's "
        "length times 2^-17 frames: 6 dB lost per doubling of the pull, whatever the filter. "
        "With the mode on the step carries 32 more fraction bits from frame to frame and the "
        "figure does not depend on the pull. Two exact ratios, whose figure is the filter's own "
        "at any pull size: 24 kHz to 48 kHz (a step of exactly 0x10000, which uses only two "
        "phases of the filter and no blend, so its figure is not 44.1 kHz's), and "
        "120.422 kHz to 131.072 kHz, 44.1 kHz to 48 kHz's ratio made an exact 17-bit step "
        "(3 ppm away) with the tone at the same place in the band (2.73 and 27.3 kHz at its "
        "input): the same filter, phases and blends as 44.1 kHz to 48 kHz with no error in the "
        "time base, so its figure is the one 44.1 kHz to 48 kHz should reach. (44.1 kHz to "
        "48 kHz is 147/160: its output frames fall on only 160 places between source frames, "
        "so its interpolation error averages less than a generic ratio's, which at 10 kHz "
        "leaves it about 1.4 dB under the exact step at every pull size; 44.1 kHz to "
        "48.001 kHz, a generic ratio, measures as the exact step does.) **Spread**: "
        "highest less lowest figure of the row. **vs exact**: the row's lowest figure less "
        "the exact-step row's (same tone and level).\n\n";
  for (double tone : kTones) {
    md << "### " << tone / 1000 << " kHz\n\n| Conversion | Level | Precise rate |";
    for (uint32_t pull : kPulls) md << " " << pull << " |";
    md << " Spread | vs exact |\n|---|---|---|";
    for (size_t p = 0; p < kPullCount; p++) md << "---:|";
    md << "---:|---:|\n";
    for (const Row &r : rows) {
      if (r.tone != tone) continue;
      const double lo = Lowest(r);
      const double hi = *std::max_element(r.sinad, r.sinad + kPullCount);
      const Row *exact = r.t.c.in_rate == 44100 ? ExactRow(rows, r) : nullptr;
      md << "| " << RateText(r.t.c.in_rate) << " → " << RateText(r.t.c.out_rate) << " kHz | "
         << r.level << " (" << (4 << r.level) << " taps) | " << (r.precise ? "on" : "off") << " |";
      for (double v : r.sinad) md << " " << Db(v) << " |";
      md << " " << Db(hi - lo) << " | " << (exact ? Db(lo - Lowest(*exact)) : "") << " |\n";
    }
    md << "\n";
  }
  md << "![SINAD against pull size](resampler-timebase.png)\n\n";
  return ok;
}

void MeasurePreciseCost(std::ostream &md, double seconds, int repeats) {
  const Conversion c{44100, 48000};
  const uint32_t pull = 480;
  const int level = 4;
  const Converter off = PendrelConverter(level, pull, false), on = PendrelConverter(level, pull, true);
  const std::vector<float> noise = Noise(c.in_rate, seconds);
  // Rounds that run both in turn, so that a slow spell of the machine falls on both.
  std::vector<double> speed_off, speed_on, ratios;
  std::vector<float> out;
  const int rounds = std::max(2 * repeats, 10);
  for (int round = 0; round <= rounds; round++) {
    double t_off = 0, t_on = 0;
    if (!RunConversion(off, c, noise, out, &t_off)) return;
    const double frames = double(out.size() / 2);
    if (!RunConversion(on, c, noise, out, &t_on)) return;
    if (round == 0) continue;  // warm-up
    speed_off.push_back(frames / t_off);
    speed_on.push_back(double(out.size() / 2) / t_on);
    ratios.push_back(speed_on.back() / speed_off.back());
  }
  char text[512];
  std::snprintf(text, sizeof text,
                "## Cost of the precise-rate mode\n\n"
                "44.1 kHz to 48 kHz, stereo float, level %d (%d taps), %u-frame pulls, %.1f s of "
                "noise, %d rounds running the mode off and on in turn (after a warm-up round):\n\n"
                "| Precise rate | Speed (M frames/s, median) |\n|---|---:|\n"
                "| off | %.2f |\n| on | %.2f |\n\n"
                "On over off: %.3f (median of the rounds' ratios).\n\n",
                level, 4 << level, pull, seconds, rounds, Median(speed_off) / 1e6,
                Median(speed_on) / 1e6, Median(ratios));
  md << text;
  std::fprintf(stderr, "precise rate cost: on/off = %.3f\n", Median(ratios));
}
