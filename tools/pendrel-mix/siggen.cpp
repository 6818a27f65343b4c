// pendrel-siggen: writes simple synthetic signals with libsndfile, for the demo when
// no recordings are installed and for trying the mixer by hand.
//
//   pendrel-siggen [--rate HZ] [--channels N] [--seconds S] [--level DBFS] KIND OUT
//
// KIND: sine:HZ (a steady tone), chord (a slow major chord, like a pad), beat (a
// kick, snare and hat loop at 120 bpm), sweep (20 Hz to the band edge), noise
// (white, fixed seed), bursts:N (N short rising tone bursts, one per second, like a
// voice counting).
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Double precision is used for every phase in Generate, since the products grow with the frame
// number; samples become float just before writing.
constexpr double kPi = 3.14159265358979323846;

const char kUsage[] =
    "usage: pendrel-siggen [--rate HZ] [--channels N] [--seconds S] [--level DBFS] "
    "sine:HZ|chord|beat|sweep|noise|bursts:N OUT\n";

const char kHelp[] = R"(
Writes a synthetic test signal as a sound file: float WAV, or 16-bit FLAC or Ogg
Vorbis by the extension of OUT.

  --rate HZ       1000 to 384000 (default 48000)
  --channels N    1 to 32 (default 1); each channel 3 ms later than the one before
  --seconds S     above 0, up to 3600 (default 2)
  --level DBFS    peak level, -120 to 0 (default -6)
  --help          this text

Kinds: sine:HZ a steady tone; chord a slow major chord, like a pad; beat a kick,
snare and hat loop at 120 bpm; sweep 20 Hz to the band edge; noise white, fixed
seed; bursts:N N short rising tone bursts, one per second, like a voice counting.
)";

// Prints the reason and the usage line, then returns 2, which main passes on as the exit code for
// a bad command line; failed writes exit with 4 instead.
int Usage(const char *why) {
  std::fprintf(stderr, "pendrel-siggen: %s\n%s", why, kUsage);
  return 2;
}

// One mono signal; the channels get it with a small offset in time each, so that
// stereo and surround files are not identical in every channel.
std::vector<double> Generate(const std::string &kind, double rate, size_t frames, bool &ok) {
  // Frames that no branch writes stay 0, such as the gaps between bursts. Loudness here matters
  // only between the parts of one signal, because main divides by the peak afterwards.
  std::vector<double> s(frames, 0.0);
  ok = true;
  if (kind.rfind("sine:", 0) == 0) {
    // With nothing or a plain word after the colon atof gives 0, which the next check refuses
    // along with frequencies at or above half the rate.
    double f = std::atof(kind.c_str() + 5);
    if (f <= 0 || f >= rate / 2) ok = false;
    for (size_t n = 0; n < frames; n++) s[n] = std::sin(2 * kPi * f * n / rate);
  } else if (kind == "chord") {
    const double notes[] = {220.0, 277.18, 329.63, 440.0};
    for (size_t n = 0; n < frames; n++) {
      double t = n / rate, v = 0;
      // Each note swells between 0.2 and 1.0 of its level over four seconds. Adding f to the slow
      // sine's phase starts the notes at different points, so they do not swell together.
      for (double f : notes) v += std::sin(2 * kPi * f * t) * (0.6 + 0.4 * std::sin(2 * kPi * 0.25 * t + f));
      s[n] = v / 4;
    }
  } else if (kind == "beat") {
    uint32_t seed = 12345;
    double beat = rate / 2;  // 120 bpm
    for (size_t n = 0; n < frames; n++) {
      double in_beat = std::fmod(double(n), beat) / rate;
      // Beats count 0 to 3 within a bar. At 48000 Hz a beat is 24000 frames, so frame 60000 is 2.5
      // beats in, giving which 2 and in_beat 0.25 s.
      size_t which = size_t(n / beat) % 4;
      double v = 0;
      // Kick on every beat: a falling sine.
      v += std::exp(-in_beat * 18) * std::sin(2 * kPi * (50 + 80 * std::exp(-in_beat * 30)) * in_beat);
      // The seed advances on every frame and wraps at 32 bits, so the same rate and length give
      // the same loop. Snare and hat share this one noise value.
      seed = seed * 1664525u + 1013904223u;
      // The upper 24 bits, divided by 2 to the 24th, give 0 up to just below 1, which is then
      // stretched to -1 up to just below 1.
      double noise = (seed >> 8) / double(1 << 24) * 2 - 1;
      if (which == 1 || which == 3) v += 0.5 * noise * std::exp(-in_beat * 25);  // snare
      double in_half = std::fmod(double(n), beat / 2) / rate;
      v += 0.15 * noise * std::exp(-in_half * 120);  // hat on every half beat
      s[n] = v * 0.7;
    }
  } else if (kind == "sweep") {
    double f0 = 20, f1 = rate * 0.45, T = frames / rate;
    for (size_t n = 0; n < frames; n++) {
      double t = n / rate;
      // The phase is the integral of a frequency that grows exponentially from f0 to f1, so each
      // octave takes equally long. At 48000 Hz the sweep ends at 21600 Hz, short of half the rate.
      s[n] = std::sin(2 * kPi * f0 * T / std::log(f1 / f0) * (std::exp(t / T * std::log(f1 / f0)) - 1));
    }
  } else if (kind == "noise") {
    uint32_t seed = 1;
    for (size_t n = 0; n < frames; n++) {
      seed = seed * 1664525u + 1013904223u;
      s[n] = ((seed >> 8) / double(1 << 24) * 2 - 1) * 0.5;
    }
  } else if (kind.rfind("bursts:", 0) == 0) {
    int count = std::atoi(kind.c_str() + 7);
    if (count < 1) ok = false;
    for (int k = 0; k < count; k++) {
      // Each burst is a quarter of an octave above the last, so burst 4 plays at 880 Hz, twice
      // burst 0.
      double f = 440.0 * std::pow(2.0, k / 4.0);
      size_t from = size_t(k * rate), length = size_t(0.4 * rate);
      // Bursts past the end are cut or dropped without an error. With the default 2 seconds,
      // bursts:5 gives two, as burst 2 would start at the very end.
      for (size_t n = 0; n < length && from + n < frames; n++) {
        // Half a sine over 0.4 s fades the burst in and out, so it starts and ends without a
        // click.
        double t = n / rate, envelope = std::sin(kPi * n / length);
        s[from + n] = envelope * (std::sin(2 * kPi * f * t) + 0.3 * std::sin(4 * kPi * f * t)) / 1.3;
      }
    }
  } else {
    ok = false;
  }
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  double rate = 48000, seconds = 2, level = -6;
  int channels = 1;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it again as an
    // option. Trailing text such as in 48k makes it fail.
    auto value = [&](double &out) {
      if (i + 1 >= argc) return false;
      char *end = nullptr;
      out = std::strtod(argv[++i], &end);
      return end && *end == '\0';
    };
    double v = 0;
    if (a == "--help" || a == "-h") {
      std::printf("%s%s", kUsage, kHelp);
      return 0;
    }
    if (a == "--rate") {
      if (!value(rate) || rate < 1000 || rate > 384000) return Usage("--rate: 1000 to 384000");
    } else if (a == "--channels") {
      if (!value(v) || v < 1 || v > 32) return Usage("--channels: 1 to 32");
      channels = int(v);
    } else if (a == "--seconds") {
      if (!value(seconds) || seconds <= 0 || seconds > 3600) return Usage("--seconds: above 0, up to 3600");
    } else if (a == "--level") {
      if (!value(level) || level > 0 || level < -120) return Usage("--level: -120 to 0 dBFS");
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 2) return Usage("give a KIND and an OUT file");
  // The fraction is dropped, so a very short length can come to 0 frames; the loops below then do
  // nothing.
  size_t frames = size_t(seconds * rate);
  bool ok = true;
  std::vector<double> mono = Generate(rest[0], rate, frames, ok);
  if (!ok) return Usage(("unknown or bad kind: " + rest[0]).c_str());

  // The level becomes a linear gain and is divided by the measured peak. At -6 dBFS that is about
  // 0.501, and a signal peaking at 0.7 gets about 0.716.
  double gain = std::pow(10.0, level / 20.0), peak = 0;
  for (double v : mono) peak = std::max(peak, std::fabs(v));
  // A signal that is silent throughout keeps the plain gain, which avoids dividing by zero.
  if (peak > 0) gain /= peak;
  std::vector<float> samples(frames * size_t(channels));
  size_t spread = size_t(rate * 0.003);  // 3 ms between channels
  for (size_t n = 0; n < frames; n++)
    for (int c = 0; c < channels; c++) {
      // At 48000 Hz the third channel starts 288 frames late, with zeros before it. The file does
      // not grow, so later channels lose that much of their end.
      size_t back = spread * size_t(c);
      samples[n * size_t(channels) + size_t(c)] = n >= back ? float(mono[n - back] * gain) : 0.0f;
    }

  std::string out = rest[1];
  // Without a dot, find_last_of gives npos and adding 1 wraps to 0, so the whole name is compared.
  // Names that match nothing below, upper case ones included, become WAV.
  std::string ext = out.substr(out.find_last_of('.') + 1);
  SF_INFO info = {};
  info.samplerate = int(rate);
  info.channels = channels;
  info.format = ext == "flac" ? SF_FORMAT_FLAC | SF_FORMAT_PCM_16
                : (ext == "ogg" || ext == "oga") ? SF_FORMAT_OGG | SF_FORMAT_VORBIS
                : SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE *file = sf_open(out.c_str(), SFM_WRITE, &info);
  if (!file) {
    std::fprintf(stderr, "pendrel-siggen: cannot write %s: %s\n", out.c_str(), sf_strerror(nullptr));
    return 4;
  }
  sf_count_t written = sf_writef_float(file, samples.data(), sf_count_t(frames));
  sf_close(file);
  // sf_writef_float counts frames, not single samples, hence the comparison with frames. A short
  // write removes the file, so no truncated signal is left behind.
  if (written != sf_count_t(frames)) {
    std::remove(out.c_str());
    std::fprintf(stderr, "pendrel-siggen: cannot write %s\n", out.c_str());
    return 4;
  }
  return 0;
}
