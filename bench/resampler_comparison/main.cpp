// resampler_comparison: converts the same signals with Pendrel's decoding mixer and
// with the resamplers users pick instead, in one single-threaded run, and writes a
// markdown table and a CSV (for the chart) of speed and quality.
//
//   resampler_comparison [--out DIR] [--repeats N] [--seconds S] [--pull FRAMES]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "converters.h"
#include "fma_peak.h"
#include "measures.h"
#include "time_base.h"

#ifdef HAVE_SAMPLERATE
#include <samplerate.h>
#endif
#ifdef HAVE_SOXR
#include <soxr.h>
#endif

namespace {

struct Result {
  double speed = NAN;          // output frames per second, median
  // Pendrel's level 4: flops per second over the 256-bit FMA limit timed just before and
  // after the same conversion (median over the conversions), where the clock is the
  // conversion's own; NAN elsewhere.
  double fma_share = NAN;
  double snr = NAN;            // dB, 1 kHz at -1 dBFS
  double snr10 = NAN;          // dB, 10 kHz at -1 dBFS
  double minus3db = NAN;       // Hz; NAN: never 3 dB down below the top tone
  double top_tone = 0;         // highest tone of the response measurement
  double worst_spur = NAN;     // dB relative to the tone
  double ripple = NAN;         // dB, peak to peak up to 20 kHz
  double passband = NAN;       // dB, peak to peak up to 0.9 of the lower Nyquist
  bool failed = false;
};

// The processor as the figures depend on it: model, family, the widest vector set and the
// data caches of a core (machines of one model name differ in all of these).
std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, name = "unknown CPU", family, model, flags;
  auto value = [&line] {
    const size_t colon = line.find(':');
    return colon == std::string::npos ? std::string() : line.substr(colon + 2);
  };
  while (std::getline(in, line) && line.find_first_not_of(" \t") != std::string::npos) {
    if (line.rfind("model name", 0) == 0) name = value();
    else if (line.rfind("cpu family", 0) == 0) family = value();
    else if (line.rfind("model", 0) == 0) model = value();
    else if (line.rfind("flags", 0) == 0) flags = " " + value() + " ";
  }
  auto has = [&flags](const char *flag) { return flags.find(std::string(" ") + flag + " ") != std::string::npos; };
  std::ostringstream text;
  text << name;
  if (!family.empty()) text << " (family " << family << ", model " << model;
  text << (has("avx512f") ? "; AVX-512" : has("avx2") && has("fma") ? "; AVX2+FMA, no AVX-512" : "");
  const long l1 = sysconf(_SC_LEVEL1_DCACHE_SIZE), l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
  if (l1 > 0) text << "; " << l1 / 1024 << " KiB L1 data";
  if (l2 > 0) text << ", " << l2 / 1024 << " KiB L2 per core";
  if (!family.empty()) text << ")";
  return text.str();
}

// The frequencies of the response measurement: every 100 Hz to 20 kHz for the ripple,
// then every 25 Hz up to just below the narrower band's edge for the -3 dB point.
std::vector<double> ResponseTones(const Conversion &c) {
  // The 0.998 keeps the tones just inside the band: for 44100 and 48000 Hz the edge is 22050 *
  // 0.998 = 22005.9 Hz, so the highest tone is 22000 Hz.
  double edge = std::min(c.in_rate, c.out_rate) / 2.0 * 0.998;
  std::vector<double> f;
  for (double x = 100; x <= 20000 && x < edge; x += 100) f.push_back(x);
  // The fine grid already starts at 16025 Hz and overlaps the coarse one up to 20 kHz. Multiples
  // of 100 in the overlap are skipped, so that no tone is added twice.
  for (double x = 16025; x < edge; x += 25)
    if (std::fmod(x, 100.0) != 0.0 || x > 20000) f.push_back(x);
  // The two grids interleave, while MeasureQuality walks the tones upwards and takes the last one
  // as the top tone.
  std::sort(f.begin(), f.end());
  return f;
}

// Tones whose aliases or images should be gone: above the output's band when
// downsampling, near the top of the input's band when upsampling.
std::vector<double> SpurTones(const Conversion &c) {
  // From 48000 to 44100 Hz, 23000 Hz lies above the new limit of 22050 Hz and would alias to 44100
  // - 23000 = 21100 Hz.
  if (c.out_rate < c.in_rate) return {23000.0, 23500.0};
  // From 44100 to 48000 Hz, 20000 Hz has an image at 44100 - 20000 = 24100 Hz, which would show up
  // at 48000 - 24100 = 23900 Hz.
  return {20000.0, 21000.0};
}

// Flops per second of Pendrel's stereo rows at `level` (6T operations a frame at T taps).
double StereoFlops(double frames_per_second, int level) { return frames_per_second * 6.0 * (4 << level); }

// Speed of every converter: rounds that run each converter once in turn, so that a
// slow spell of a shared machine falls on all of them alike; one warm-up round first.
void MeasureSpeeds(const std::vector<Converter> &converters, const Conversion &c,
                   const std::vector<float> &noise, int repeats, bool fma, std::vector<Result> &results) {
  std::vector<std::vector<double>> speeds(converters.size()), shares(converters.size());
  std::vector<float> out;
  for (int round = 0; round <= repeats; round++) {
    for (size_t i = 0; i < converters.size(); i++) {
      if (results[i].failed) continue;
      const Converter &conv = converters[i];
      const bool beside = fma && conv.pendrel_level == 4 && conv.pendrel_precise;
      // a few milliseconds each, as long as the conversion
      double limit = beside ? PeakFma256(400'000, 3) : 0;
      double seconds = 0;
      if (!RunConversion(conv, c, noise, out, &seconds)) {
        results[i].failed = true;
        continue;
      }
      if (beside) limit = std::max(limit, PeakFma256(400'000, 3));
      if (round == 0) continue;
      const double speed = double(out.size() / 2) / seconds;
      speeds[i].push_back(speed);
      if (beside) shares[i].push_back(StereoFlops(speed, conv.pendrel_level) / limit);
    }
  }
  for (size_t i = 0; i < converters.size(); i++) {
    results[i].speed = Median(speeds[i]);
    if (!shares[i].empty()) results[i].fma_share = Median(shares[i]);
  }
}

void MeasureQuality(const Converter &conv, const Conversion &c, Result &r) {
  std::vector<float> out;
  // SNR of a 1 kHz sine at -1 dBFS.
  if (RunConversion(conv, c, Tones(c.in_rate, 2.5, {1000.0}, kSineLevel), out, nullptr))
    r.snr = SineSnrDb(out, c.out_rate, 1000.0, 0.25);
  if (RunConversion(conv, c, Tones(c.in_rate, 2.5, {10000.0}, kSineLevel), out, nullptr))
    r.snr10 = SineSnrDb(out, c.out_rate, 10000.0, 0.25);

  // Frequency response: ripple to 20 kHz and the -3 dB point, relative to 1 kHz.
  std::vector<double> tones = ResponseTones(c);
  const double amplitude = 0.01;
  if (RunConversion(conv, c, Tones(c.in_rate, 2.5, tones, amplitude), out, nullptr)) {
    std::vector<double> amp = ToneAmplitudes(out, c.out_rate, tones);
    // The passband of the Kaiser design's goal: to 0.9 of the lower Nyquist.
    const double band = 0.9 * std::min(c.in_rate, c.out_rate) / 2.0;
    double ref = 0, lo = 1e9, hi = -1e9, band_lo = 1e9, band_hi = -1e9;
    for (size_t i = 0; i < tones.size(); i++) {
      double db = 20 * std::log10(std::max(amp[i], 1e-12) / amplitude);
      if (tones[i] == 1000.0) ref = db;
      if (tones[i] <= 20000.0) {
        lo = std::min(lo, db);
        hi = std::max(hi, db);
      }
      if (tones[i] <= band) {
        band_lo = std::min(band_lo, db);
        band_hi = std::max(band_hi, db);
      }
    }
    r.ripple = hi - lo;
    r.passband = band_hi - band_lo;
    r.top_tone = tones.back();
    double prev_f = 0, prev_db = 0;
    for (size_t i = 0; i < tones.size(); i++) {
      double db = 20 * std::log10(std::max(amp[i], 1e-12) / amplitude) - ref;
      if (db < -3.0) {
        r.minus3db = i == 0 ? tones[i] : prev_f + (tones[i] - prev_f) * (-3.0 - prev_db) / (db - prev_db);
        break;
      }
      prev_f = tones[i];
      prev_db = db;
    }
  }

  // Worst alias or image: everywhere the spur tones may fold to in the output.
  std::vector<double> spurs = SpurTones(c);
  const double spur_amplitude = 0.4;
  if (RunConversion(conv, c, Tones(c.in_rate, 2.5, spurs, spur_amplitude), out, nullptr)) {
    std::vector<double> at;
    for (double f : spurs) {
      std::vector<double> candidates;
      if (f > c.out_rate / 2.0) candidates.push_back(Fold(f, c.out_rate));
      for (int k = 1; k <= 2; k++) {
        candidates.push_back(Fold(k * double(c.in_rate) - f, c.out_rate));
        candidates.push_back(Fold(k * double(c.in_rate) + f, c.out_rate));
      }
      for (double g : candidates) {
        bool clear = g > 50.0 && g < c.out_rate / 2.0 - 50.0;
        for (double t : spurs)
          if (t < c.out_rate / 2.0 && std::fabs(g - t) < 30.0) clear = false;
        if (clear) at.push_back(g);
      }
    }
    double worst = 0;
    for (double a : ToneAmplitudes(out, c.out_rate, at)) worst = std::max(worst, a);
    r.worst_spur = 20 * std::log10(std::max(worst, 1e-9) / spur_amplitude);
  }
}

std::string Fixed(double v, int decimals) {
  if (std::isnan(v)) return "—";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// NAN becomes an empty cell, so the dash of the markdown table never lands in a numeric column.
std::string Csv(double v, int decimals) { return std::isnan(v) ? "" : Fixed(v, decimals); }

// A text field of the CSV, quoted when it holds a comma ("level 4, 4096-frame pulls").
std::string Csv(const std::string &text) {
  // Quotes force quoting as well, and each one inside is doubled, so a"b is written as "a""b".
  if (text.find_first_of(",\"") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char ch : text) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return quoted + "\"";
}

// The highest libsoxr tier whose SNRs and alias rejection a row meets (within 0.5 dB),
// or "below <lowest>".
std::string PeerTier(const std::vector<Converter> &converters, const std::vector<Result> &results,
                     const Result &r) {
  std::string met, lowest;
  for (size_t j = 0; j < converters.size(); j++) {
    if (converters[j].library != "libsoxr" || results[j].failed) continue;
    if (lowest.empty()) lowest = converters[j].setting;
    const Result &peer = results[j];
    if (r.snr >= peer.snr - 0.5 && r.snr10 >= peer.snr10 - 0.5 && r.worst_spur <= peer.worst_spur + 0.5)
      met = converters[j].setting;
  }
  if (lowest.empty()) return "—";
  return met.empty() ? "below " + lowest : met;
}

// "holds" or "does not hold" for a figure against a goal.
std::string Holds(bool holds) { return holds ? "holds" : "does not hold"; }

// The figures of one row against the Kaiser design's quality goals at its level (5: SINAD
// >= 120 dB, alias or image <= -90 dB; 6: >= 130 and <= -120; both: passband ripple
// within 0.01 dB).
std::string QualityGoals(const Result &r, int level) {
  const double sinad = level == 5 ? 120 : 130, spur = level == 5 ? -90 : -120;
  std::ostringstream text;
  text << "level " << level << ": SINAD " << Fixed(r.snr, 1) << " and " << Fixed(r.snr10, 1)
       << " dB at 1 and 10 kHz (>= " << sinad << ": " << Holds(r.snr >= sinad && r.snr10 >= sinad)
       << "), worst alias or image " << Fixed(r.worst_spur, 1) << " dB (<= " << spur << ": "
       << Holds(r.worst_spur <= spur) << "), passband ripple " << Fixed(r.passband, 4)
       << " dB (<= 0.01: " << Holds(r.passband <= 0.01) << ")";
  return text.str();
}

std::string KernelSetText(uint32_t kernels) {
  const char *names[] = {"the widest the processor runs", "SSE (pinned)", "scalar (pinned)",
                         "AVX2+FMA (pinned)"};
  return std::string(kernels < 4 ? names[kernels] : "?") + ", CONFIG_MIX_KERNELS " + std::to_string(kernels);
}

std::string Today() {
  std::time_t t = std::time(nullptr);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
  return text;
}

}  // namespace

int main(int argc, char **argv) {
  std::string out_dir = "docs";
  int repeats = 5;
  double seconds = 5.0;
  uint32_t pull = kPendrelPull;
  uint32_t kernels = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) out_dir = argv[++i];
    else if (a == "--repeats" && i + 1 < argc) repeats = std::max(1, std::atoi(argv[++i]));
    else if (a == "--seconds" && i + 1 < argc) seconds = std::max(0.5, std::atof(argv[++i]));
    else if (a == "--pull" && i + 1 < argc) pull = uint32_t(std::max(1, std::atoi(argv[++i])));
    else if (a == "--kernels" && i + 1 < argc) kernels = uint32_t(std::atoi(argv[++i]));
    else {
      std::fprintf(stderr,
                   "usage: resampler_comparison [--out DIR] [--repeats N] [--seconds S] "
                   "[--pull FRAMES] [--kernels 0-3]\n");
      return 2;
    }
  }
  const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  double peak = fma ? PeakFma256(50'000'000, 5) : 0;
  if (!StartPendrel(kernels)) {
    std::fprintf(stderr, "resampler_comparison: liborfa did not start\n");
    return 1;
  }
  const Conversion conversions[] = {{44100, 48000}, {48000, 44100}, {44100, 96000}};
  std::vector<Converter> converters = AllConverters(pull);

  std::ostringstream md, csv;
  csv << "conversion,library,setting,level,pull_frames,precise,speed_fps,vs_level4,vs_nearest,snr_db,minus3db_hz,worst_spur_db,ripple_db,design,snr10_db,passband_ripple_db\n";
  md << "# Resampler comparison\n\n";
  md << "Measured " << Today() << " on " << CpuModel() << ", one thread, stereo float, "
     << "median of " << repeats << " conversions of " << seconds << " s of noise for speed "
     << "(in rounds through all converters, after a warm-up round).\n";
  md << "Pendrel's kernel set: " << KernelSetText(kernels) << ".\n";
  md << "Libraries: Pendrel (decoding mixer, one source, pulled " << pull
     << " frames at a time, precise-rate mode on and off, default and Kaiser filter designs)";
#ifdef HAVE_SAMPLERATE
  md << ", " << src_get_version();
#endif
#ifdef HAVE_SOXR
  md << ", libsoxr " << soxr_version();
#endif
#ifdef HAVE_SPEEXDSP
  md << ", speexdsp";
#endif
#ifdef HAVE_ZITA
  md << ", zita-resampler";
#endif
  md << ".\n\n";
  md << "- **Speed**: output frames per second (millions), each conversion timed alone (the "
        "converter is made before and freed after). **vs Pendrel L4**: the speed over Pendrel's at "
        "level 4 (64 taps, the default of pendrel-mix). **vs Pendrel, like filter**: over Pendrel's "
        "at the level whose alias and image rejection is nearest (that level in brackets). Both "
        "ratios are to Pendrel's main rows.\n"
        "- **Pull**: Pendrel's rows pull " << pull << " frames at a time from the mixer"
     << (pull == kPendrelPull ? ", as pendrel-mix does" : "") << ". The main rows run in the precise-rate mode (CONFIG_MIX_PRECISE_RATE, "
        "as pendrel-mix does), where position and step carry 32 more fraction bits from frame to "
        "frame. In the rows marked 'precise rate off' a source whose rate ratio lies between two "
        "17-bit fixed-point steps corrects its step once per chunk, so its time base wanders by up "
        "to the pull's length times 2^-17 source frames: that wander, not the filter, sets their "
        "SNR (see the time-base table below).\n"
        "- **SNR**: a 1 kHz and a 10 kHz sine at -1 dBFS; everything that is not the sine counts as noise.\n"
        "- **Kaiser design**: CONFIG_MIX_FILTER_DESIGN 1 (as pendrel-mix sets it), the passband to 0.9 of "
        "the lower Nyquist and the stopband from it, 1024 phases. **Peer tier**: the highest libsoxr "
        "setting whose SNRs and alias/image figure the row meets, within 0.5 dB.\n"
        "- **-3 dB**: where the response falls 3 dB below its level at 1 kHz ('—': not within "
        "the band measured).\n"
        "- **Alias/image**: the strongest leftover of tones that should be removed "
        "(23 and 23.5 kHz when downsampling, images of 20 and 21 kHz when upsampling), "
        "relative to the tone.\n"
        "- **Ripple**: peak-to-peak deviation of the response from 100 Hz to 20 kHz "
        "(a filter whose band ends below 20 kHz shows its roll-off here). **Passband**: the same "
        "from 100 Hz to 0.9 of the lower Nyquist frequency (19.8 kHz at 44.1 kHz), where the Kaiser "
        "design's passband ends.\n"
        "- **FMA limit**: 256-bit fused multiply-adds on one core; a resampled stereo frame counts "
        "6T operations at T taps. Level 4's share is set against the limit timed just before and "
        "after each of its conversions, at the clock the conversion ran at (the median of its "
        "conversions' shares); beside it, its share of the highest limit seen in the run, which "
        "reads low where the clock moves during the run.\n\n";

  for (const Conversion &c : conversions) {
    std::fprintf(stderr, "%u -> %u Hz\n", c.in_rate, c.out_rate);
    std::vector<float> noise = Noise(c.in_rate, seconds);
    std::vector<Result> results(converters.size());
    MeasureSpeeds(converters, c, noise, repeats, fma, results);
    if (fma) peak = std::max(peak, PeakFma256(20'000'000, 5));
    for (size_t i = 0; i < converters.size(); i++) {
      std::fprintf(stderr, "  %s %s\n", converters[i].library.c_str(), converters[i].setting.c_str());
      if (!results[i].failed) MeasureQuality(converters[i], c, results[i]);
    }
    md << "## " << c.in_rate << " Hz to " << c.out_rate << " Hz\n\n";
    md << "| Library | Setting | Speed (M frames/s) | vs Pendrel L4 | vs Pendrel, like filter | SNR (dB) | "
          "SNR 10 kHz (dB) | -3 dB (kHz) | Alias/image (dB) | Ripple (dB) | Passband (dB) | Peer tier |\n";
    md << "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
    for (size_t i = 0; i < converters.size(); i++) {
      const Converter &conv = converters[i];
      const Result &r = results[i];
      if (r.failed) {
        md << "| " << conv.library << " | " << conv.setting << " | failed | | | | | | | | | |\n";
        continue;
      }
      // Pendrel's main rows in this run: level 4 (the default of pendrel-mix) and the
      // level whose alias and image rejection, which follows the filter length, is nearest.
      size_t level4 = converters.size(), nearest = converters.size();
      for (size_t j = 0; j < converters.size(); j++) {
        if (!converters[j].pendrel_level || !converters[j].pendrel_precise || results[j].failed)
          continue;
        if (converters[j].pendrel_level == 4 && !converters[j].pendrel_design) level4 = j;
        if (nearest == converters.size() ||
            std::fabs(results[j].worst_spur - r.worst_spur) < std::fabs(results[nearest].worst_spur - r.worst_spur))
          nearest = j;
      }
      double vs_level4 = level4 < converters.size() ? r.speed / results[level4].speed : NAN;
      double vs_nearest = nearest < converters.size() ? r.speed / results[nearest].speed : NAN;
      std::string nearest_text = "—";
      if (!conv.pendrel_level && nearest < converters.size())
        nearest_text = Fixed(vs_nearest, 2) + "× (L" + std::to_string(converters[nearest].pendrel_level) +
                       (converters[nearest].pendrel_design ? " Kaiser" : "") + ")";
      std::string minus3 = std::isnan(r.minus3db) ? "> " + Fixed(r.top_tone / 1000, 2) : Fixed(r.minus3db / 1000, 2);
      md << "| " << conv.library << " | " << conv.setting << " | " << Fixed(r.speed / 1e6, 2) << " | "
         << Fixed(vs_level4, 2) << "× | " << nearest_text << " | " << Fixed(r.snr, 1) << " | " << Fixed(r.snr10, 1) << " | "
         << minus3 << " | " << Fixed(r.worst_spur, 1) << " | " << Fixed(r.ripple, 3) << " | "
         << Fixed(r.passband, 4) << " | " << (conv.pendrel_level ? PeerTier(converters, results, r) : "")
         << " |\n";
      csv << c.in_rate << "->" << c.out_rate << "," << Csv(conv.library) << "," << Csv(conv.setting) << ","
          << conv.pendrel_level << "," << conv.pendrel_pull << ","
          << (conv.pendrel_level ? (conv.pendrel_precise ? "1" : "0") : "") << "," << Csv(r.speed, 0) << "," << Csv(vs_level4, 3) << ","
          << (conv.pendrel_level ? "" : Csv(vs_nearest, 3)) << ","
          << Csv(r.snr, 2) << "," << Csv(r.minus3db, 1) << "," << Csv(r.worst_spur, 2) << ","
          << Csv(r.ripple, 4) << "," << (conv.pendrel_level ? std::to_string(conv.pendrel_design) : "") << ","
          << Csv(r.snr10, 2) << "," << Csv(r.passband, 4) << "\n";
    }
    // Level 5 of each design against libsoxr's high quality, side by side in this run (the
    // aim: 1.5 times), level 4's share of the FMA limit (the aim: 0.55), and the Kaiser
    // design's quality goals.
    md << "\n";
    for (size_t i = 0; i < converters.size(); i++) {
      const Converter &conv = converters[i];
      if (!conv.pendrel_precise || results[i].failed) continue;
      if (conv.pendrel_level == 5)
        for (size_t j = 0; j < converters.size(); j++)
          if (converters[j].library == "libsoxr" && converters[j].setting == "high" && !results[j].failed) {
            const double ratio = results[i].speed / results[j].speed;
            md << "- Pendrel " << conv.setting << ": " << Fixed(ratio, 2)
               << "× the speed of libsoxr high (>= 1.5: " << Holds(ratio >= 1.5) << ").\n";
          }
      if (conv.pendrel_level == 4 && peak > 0) {
        const double flops = StereoFlops(results[i].speed, conv.pendrel_level);
        const double share = results[i].fma_share;
        md << "- Pendrel " << conv.setting << ": " << Fixed(flops / 1e9, 1) << " Gflop/s, "
           << Fixed(share, 2) << " of the 256-bit FMA limit timed beside each conversion (>= 0.55: "
           << Holds(share >= 0.55) << "); " << Fixed(flops / peak, 2) << " of the run's highest limit, "
           << Fixed(peak / 1e9, 1) << " Gflop/s.\n";
      }
      if (conv.pendrel_design && conv.pendrel_level >= 5)
        md << "- Kaiser design, " << QualityGoals(results[i], conv.pendrel_level) << ".\n";
    }
    md << "\n";
  }
  md << "![Speed against quality](resampler-comparison.png)\n\n";
  std::ostringstream time_base_csv;
  if (!MeasureTimeBase(md, time_base_csv)) std::fprintf(stderr, "resampler_comparison: a time-base conversion failed\n");
  MeasurePreciseCost(md, seconds, repeats);
  StopPendrel();

  std::ofstream md_file(out_dir + "/resampler-comparison.md"), csv_file(out_dir + "/resampler-comparison.csv"),
      time_base_file(out_dir + "/resampler-timebase.csv");
  if (!md_file || !csv_file || !time_base_file) {
    std::fprintf(stderr, "resampler_comparison: cannot write into %s\n", out_dir.c_str());
    return 1;
  }
  md_file << md.str();
  csv_file << csv.str();
  time_base_file << time_base_csv.str();
  std::fprintf(stderr, "wrote %s/resampler-comparison.md and .csv\n", out_dir.c_str());
  return 0;
}
