/*
 * Runs sines and noise through Pendrel converters at different pull sizes and reports the results
 * as Markdown, with the sine figures also as CSV. MeasureTimeBase gathers every row before it
 * writes anything, because its last table column compares a row with another that is measured
 * later. MeasurePreciseCost works on its own: it times four settings in alternation, then measures
 * the sine quality of two of them. Both get their signals and figures from the helpers in
 * measures.h.
 */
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
// In 17-bit steps 44100 / 48000 is 120422.4, which is not whole, while 120422 / 131072 is exactly
// 120422. The scale moves the 1000 Hz tone to about 2730.7 Hz at the reference's input.
constexpr TimeBaseConversion kConversions[] = {
    {{44100, 48000}, 1.0, false},
    {{120422, 131072}, 120422.0 / 44100.0, true},
    {{24000, 48000}, 1.0, false},
};

// One table line: a conversion, tone, level and mode, with sinad[p] measured at kPulls[p]. A
// failed conversion leaves NAN in its place.
struct Row {
  TimeBaseConversion t;
  double tone;  // as named; the input's tone is tone * t.tone_scale
  int level;
  bool precise;
  double sinad[kPullCount];
};

// The CSV goes through here too, so a missing figure appears as a dash in both outputs.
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
  // The tones can be compared exactly because both come unchanged from kTones. The returned
  // pointer is into rows, so it holds only while the vector does not grow.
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
      // Conversion changes the sample rate but not the frequency in Hz, so this one value serves
      // both to make the input and to fit the output.
      const double at = tone * t.tone_scale;
      // One input serves 80 runs: four levels, two modes and ten pull sizes. Of its 2.5 seconds,
      // the fit leaves out a quarter second at each end of the output, where the converter starts
      // and stops.
      const std::vector<float> input = Tones(c.in_rate, 2.5, {at}, kSineLevel);
      for (int level = kFirstLevel; level <= kLastLevel; level++) {
        for (bool precise : {false, true}) {
          Row r{t, tone, level, precise, {}};
          for (size_t p = 0; p < kPullCount; p++) {
            const Converter conv = PendrelConverter(level, kPulls[p], precise);
            // Set before the run, so that a failure leaves a gap in the row while the remaining
            // pull sizes are still measured. The failure reaches the caller through ok at the end.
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

  // The CSV has one line per figure, not per row, so each Row becomes ten lines that differ in
  // pull size and SINAD.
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
  // Each tone gets its own table, and the rows of the other tone are skipped inside. The header
  // and alignment lines must keep the same columns as the rows: three labels, one per pull size,
  // then two derived figures.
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
      // Only the 44100 rows have a counterpart; the others leave the last column blank. Rows with
      // the mode on are also compared with the reference's mode-off row. A lowest figure of 90.0
      // against 120.0 prints as -30.0.
      const Row *exact = r.t.c.in_rate == 44100 ? ExactRow(rows, r) : nullptr;
      // The tap count follows from the level as 4 << level: 32 at level 3 and 256 at level 6.
      md << "| " << RateText(r.t.c.in_rate) << " → " << RateText(r.t.c.out_rate) << " kHz | "
         << r.level << " (" << (4 << r.level) << " taps) | " << (r.precise ? "on" : "off") << " |";
      for (double v : r.sinad) md << " " << Db(v) << " |";
      md << " " << Db(hi - lo) << " | " << (exact ? Db(lo - Lowest(*exact)) : "") << " |\n";
    }
    md << "\n";
  }
  // The plot is only linked by name; nothing in this function draws it.
  md << "![SINAD against pull size](resampler-timebase.png)\n\n";
  return ok;
}

void MeasurePreciseCost(std::ostream &md, double seconds, int repeats) {
  const Conversion c{44100, 48000};
  const int level = 4;
  // The mode's cost at the usual device period, then pendrel-mix's pulls before (64
  // frames, mode off) and now (4096 frames, mode on).
  struct Setting {
    const char *name;
    uint32_t pull;
    bool precise;
    // Output frames per second, one entry per counted round. The order of the settings matters:
    // the code below takes 0 and 1 as mode off and on, and 2 and 3 as the old and new pulls.
    std::vector<double> speeds;
  } settings[] = {{"480-frame pulls, precise rate off", 480, false, {}},
                  {"480-frame pulls, precise rate on", 480, true, {}},
                  {"64-frame pulls, precise rate off", 64, false, {}},
                  {"4096-frame pulls, precise rate on", 4096, true, {}}};
  const std::vector<float> noise = Noise(c.in_rate, seconds);
  // Rounds that run every setting in turn, so that a slow spell of the machine falls on
  // all of them alike.
  std::vector<double> ratios;
  std::vector<float> out;
  // At least ten rounds are counted: 3 repeats give 10, 8 repeats give 16. The loop runs one more,
  // since round 0 is the warm-up.
  const int rounds = std::max(2 * repeats, 10);
  for (int round = 0; round <= rounds; round++) {
    for (Setting &setting : settings) {
      double t = 0;
      // A failed run leaves before anything has been written, so md gets no partial section.
      if (!RunConversion(PendrelConverter(level, setting.pull, setting.precise), c, noise, out, &t))
        return;
      // out holds two floats per frame, so half its size is the number of frames produced.
      if (round > 0) setting.speeds.push_back(double(out.size() / 2) / t);  // after a warm-up
    }
    // Both speeds come from the same round, so a slowdown that covers the two runs largely cancels
    // out of their ratio. The back() calls rely on the push above having just happened for both
    // settings.
    if (round > 0) ratios.push_back(settings[1].speeds.back() / settings[0].speeds.back());
  }
  // The 1 kHz SINAD of pendrel-mix's old and new pulls.
  double sinad[2] = {NAN, NAN};
  const std::vector<float> tone = Tones(c.in_rate, 2.5, {1000.0}, kSineLevel);
  for (int i = 0; i < 2; i++)
    if (RunConversion(PendrelConverter(level, settings[2 + i].pull, settings[2 + i].precise), c,
                      tone, out, nullptr))
      sinad[i] = SineSnrDb(out, c.out_rate, 1000.0, 0.25);
  // The buffer is reused for each piece of text; snprintf would cut a piece longer than 511
  // characters.
  char text[512];
  std::snprintf(text, sizeof text,
                "## Cost of the precise-rate mode\n\n"
                "44.1 kHz to 48 kHz, stereo float, level %d (%d taps), %.1f s of noise, %d "
                "rounds running every setting in turn (after a warm-up round):\n\n"
                "| Setting | Speed (M frames/s, median) |\n|---|---:|\n",
                level, 4 << level, seconds, rounds);
  md << text;
  for (const Setting &setting : settings) {
    std::snprintf(text, sizeof text, "| %s | %.2f |\n", setting.name, Median(setting.speeds) / 1e6);
    md << text;
  }
  // The on over off figure is a median of ratios taken round by round, while the last figure
  // divides two medians. Above 1 means that the mode on, or the new pull size, is faster.
  std::snprintf(text, sizeof text,
                "\nAt 480-frame pulls, on over off: %.3f (median of the rounds' ratios). "
                "pendrel-mix pulled 64 frames with the mode off to keep its time base clean "
                "(SINAD %.1f dB for a 1 kHz tone at this level); it now pulls 4096 with the "
                "mode on (%.1f dB) at %.2f times the speed.\n\n",
                Median(ratios), sinad[0], sinad[1],
                Median(settings[3].speeds) / Median(settings[2].speeds));
  md << text;
  std::fprintf(stderr, "precise rate cost: on/off = %.3f\n", Median(ratios));
}
