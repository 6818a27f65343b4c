// Command-line parsing: one table row per option, each with its scope (global or the
// input it follows) and the handler that checks and stores its value.
#include "mix_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sndfile.h>

#include "channel_layout.h"
#include "loudness.h"
#include "pendrel.h"

namespace mix {

namespace {

constexpr double kMaxSeconds = 86400.0;  // a day of audio: far beyond any real mix

// Every error found while parsing is a usage error, so the exit code is filled in here. The call
// is qualified because an unqualified name would find only this two-argument function and stop
// looking.
bool Fail(Failure &failure, const std::string &message) {
  return mix::Fail(failure, kExitUsage, message);
}

// A whole string as a finite decimal number (strtod would take "0x10" for 16).
bool ReadNumber(const std::string &text, double &value) {
  // The search for "x" also keeps out hexadecimal numbers with a sign. Exponents pass, so "1e3" is
  // 1000.
  if (text.empty() || text.find_first_of("xX") != std::string::npos) return false;
  // strtod sets errno on overflow or underflow but does not clear it, so an old error would
  // otherwise fail a good number.
  errno = 0;
  char *end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The end pointer must reach the end of the string, which refuses "5s" and "abc"; isfinite
  // refuses "inf" and "nan", which strtod accepts.
  return errno == 0 && end && *end == '\0' && std::isfinite(value);
}

// For the limits in range messages: %g writes 86400 and 0.0625 without trailing zeros.
std::string Show(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// `low_open` leaves the lower limit itself out, for options where 0 is kept to mean "not given".
// `value` is overwritten before the range is tested, so after a failure it must not be used.
bool NumberIn(const std::string &option, const std::string &text, double low, double high,
              bool low_open, double &value, Failure &failure) {
  if (!ReadNumber(text, value)) return Fail(failure, option + ": '" + text + "' is not a number");
  if (value < low || value > high || (low_open && value == low))
    return Fail(failure, option + ": " + text + " is out of range (" + (low_open ? "above " : "") +
                             Show(low) + " to " + Show(high) + ")");
  return true;
}

// Reads through a double, so "48000.0" and "48e3" are whole numbers too, while "1.5" is not.
// `value` is written only on success.
bool IntegerIn(const std::string &option, const std::string &text, uint32_t low, uint32_t high,
               uint32_t &value, Failure &failure) {
  double v = 0;
  if (!ReadNumber(text, v) || v != std::floor(v))
    return Fail(failure, option + ": '" + text + "' is not a whole number");
  // Has to come before the cast: converting a negative or too large double to uint32_t is
  // undefined.
  if (v < low || v > high)
    return Fail(failure, option + ": " + text + " is out of range (" + std::to_string(low) +
                             " to " + std::to_string(high) + ")");
  value = static_cast<uint32_t>(v);
  return true;
}

// "0.5" is a linear factor; "-6dB" a level in decibels.
bool ReadGain(const std::string &option, const std::string &text, double &gain, Failure &failure) {
  // "-6dB" loses its last two characters and becomes 10^(-6 / 20) = 0.501. A bare "dB" is too
  // short for this branch and fails below as not a number. The smallest level, -120 dB, is still
  // 0.000001, so silence takes the plain factor 0.
  size_t n = text.size();
  if (n > 2 && (text.compare(n - 2, 2, "dB") == 0 || text.compare(n - 2, 2, "db") == 0)) {
    double db = 0;
    if (!NumberIn(option, text.substr(0, n - 2), -120.0, 24.0, false, db, failure)) return false;
    gain = std::pow(10.0, db / 20.0);
    return true;
  }
  return NumberIn(option, text, 0.0, 16.0, false, gain, failure);
}

bool ReadSpeakers(const std::string &option, const std::string &text, InputOptions &in,
                  Failure &failure) {
  // Without a colon the whole text is the pair and the side stays empty; "3:left" splits into "3"
  // and "left".
  std::string pair = text, side;
  size_t colon = text.find(':');
  if (colon != std::string::npos) {
    pair = text.substr(0, colon);
    side = text.substr(colon + 1);
  }
  // Only the number's own range is tested here. Whether the mix has that pair waits for
  // CheckWhole, because --channels may still follow.
  if (!IntegerIn(option, pair, 1, 15, in.speaker_pair, failure)) return false;
  // "3" and "3:" both mean the two sides.
  if (side.empty()) {
    in.speaker_side = SpeakerSide::Both;
  } else if (side == "left") {
    in.speaker_side = SpeakerSide::Left;
  } else if (side == "right") {
    in.speaker_side = SpeakerSide::Right;
  } else {
    return Fail(failure, option + ": '" + side + "' is neither left nor right");
  }
  return true;
}

// "a,b,c;d,e,f": rows separated by semicolons, gains by commas.
bool ReadMatrix(const std::string &option, const std::string &text, InputOptions &in,
                Failure &failure) {
  // Cleared first, so that a second --matrix for the same input replaces the first instead of
  // adding rows to it. Gains are stored row by row: "1,0;0.5,0.5" becomes 1, 0, 0.5, 0.5 with 2
  // rows and 2 columns.
  in.matrix.clear();
  in.matrix_rows = 0;
  in.matrix_columns = 0;
  size_t row_start = 0;
  while (true) {
    size_t row_end = text.find(';', row_start);
    std::string row = text.substr(row_start, row_end == std::string::npos ? std::string::npos
                                                                          : row_end - row_start);
    uint32_t columns = 0;
    size_t cell_start = 0;
    while (true) {
      size_t cell_end = row.find(',', cell_start);
      std::string cell = row.substr(cell_start, cell_end == std::string::npos
                                                    ? std::string::npos
                                                    : cell_end - cell_start);
      double gain = 0;
      // An empty cell is not a number either, so "1,,0", a trailing comma and a trailing semicolon
      // all end here. The row is counted from 1 in the message.
      if (!ReadNumber(cell, gain))
        return Fail(failure, option + ": '" + cell + "' in row " +
                                 std::to_string(in.matrix_rows + 1) + " is not a number");
      // Negative gains are allowed and turn the signal over; only the size is limited.
      if (std::fabs(gain) > 16.0)
        return Fail(failure, option + ": gain " + cell + " is out of range (-16 to 16)");
      in.matrix.push_back(static_cast<float>(gain));
      columns++;
      if (cell_end == std::string::npos) break;
      cell_start = cell_end + 1;
    }
    // Compares with the row before, and since those before it agreed too, that is also the count
    // of row 1. Passing it for every row makes the stored gains a full rectangle, which the r *
    // columns + i indexing of the weights needs.
    if (in.matrix_rows > 0 && columns != in.matrix_columns)
      return Fail(failure, option + ": row " + std::to_string(in.matrix_rows + 1) + " has " +
                               std::to_string(columns) + " gains, row 1 has " +
                               std::to_string(in.matrix_columns));
    in.matrix_columns = columns;
    in.matrix_rows++;
    if (row_end == std::string::npos) break;
    row_start = row_end + 1;
  }
  // Set only once the whole text has been read, so the flag always comes with a complete matrix.
  in.has_matrix = true;
  return true;
}

// File options describe the file named next, -o OUT or an INPUT, as a format option
// does in sox and ffmpeg.
enum class Scope { Global, Input, File };

// `apply` is a plain function pointer, so the handlers in the table cannot capture anything: all
// they work on arrives as arguments. It returns false with `failure` filled in. For an option
// without a value, `value` is empty.
struct OptionRow {
  const char *name;
  Scope scope;
  bool takes_value;
  // Global options get a null input.
  bool (*apply)(const std::string &name, const std::string &value, MixOptions &mix,
                InputOptions *in, Failure &failure);
};

// Handlers of Input and File rows use `in` without testing it and depend on the caller to pass
// one. Given twice, an option takes its last value, except -o, which refuses a second. Options
// that conflict are not judged here, as their order is free: that is left to CheckWhole.
const OptionRow kOptions[] = {
    {"-o", Scope::Global, true,
     [](const std::string &n, const std::string &v, MixOptions &m, InputOptions *, Failure &f) {
       // An empty name means that no -o has been seen yet.
       if (!m.output.empty())
         return Fail(f, "a second " + n + " (" + v + "): a mix writes one file, and " + n + " " +
                            m.output + " names it");
       m.output = v;
       return true;
     }},
    {"--rate", Scope::Global, true,
     [](const std::string &n, const std::string &v, MixOptions &m, InputOptions *, Failure &f) {
       // `m` is not always the mix: after --type raw, ParseOptions passes a separate MixOptions
       // that describes the raw file. The same holds for --channels and --format.
       return IntegerIn(n, v, kMinRate, kMaxRate, m.rate, f);
     }},
    {"--channels", Scope::Global, true,
     [](const std::string &n, const std::string &v, MixOptions &m, InputOptions *, Failure &f) {
       return IntegerIn(n, v, 1, 32, m.channels, f);
     }},
    {"--format", Scope::Global, true,
     [](const std::string &n, const std::string &v, MixOptions &m, InputOptions *, Failure &f) {
       if (!ReadSampleFormat(v, m.format))
         return Fail(f, n + ": '" + v + "' is not one of 8, 16, 24, 32, float");
       return true;
     }},
    {"--dither", Scope::Global, false,
     [](const std::string &, const std::string &, MixOptions &m, InputOptions *, Failure &) {
       m.dither = Dither::On;
       return true;
     }},
    {"--no-dither", Scope::Global, false,
     [](const std::string &, const std::string &, MixOptions &m, InputOptions *, Failure &) {
       m.dither = Dither::Off;
       return true;
     }},
    {"--type", Scope::File, true,
     [](const std::string &n, const std::string &v, MixOptions &, InputOptions *in, Failure &f) {
       // Refusing dots and slashes catches ".wav", and also a file name taken for the value when
       // the extension was left out, as in "--type in.wav".
       if (v.empty() || v.find_first_of("./") != std::string::npos)
         return Fail(f, n + ": '" + v + "' is not a file extension (wav, flac, ogg, ...)");
       // `in` is the file still to be named, not the last input.
       in->type = v;
       return true;
     }},
    {"--quality", Scope::Global, true,
     [](const std::string &n, const std::string &v, MixOptions &m, InputOptions *, Failure &f) {
       return IntegerIn(n, v, 0, 6, m.quality, f);
     }},
    {"--length", Scope::Global, true,
     [](const std::string &n, const std::string &v, MixOptions &m, InputOptions *, Failure &f) {
       // Zero is refused because a length of 0.0 stands for no --length in CheckWhole and
       // BuildMix.
       return NumberIn(n, v, 0.0, kMaxSeconds, true, m.length, f);
     }},
    {"--end-when-idle", Scope::Global, false,
     [](const std::string &, const std::string &, MixOptions &m, InputOptions *, Failure &) {
       m.end_when_idle = true;
       return true;
     }},
    {"--no-end-when-idle", Scope::Global, false,
     [](const std::string &, const std::string &, MixOptions &m, InputOptions *, Failure &) {
       m.end_when_idle = false;
       return true;
     }},
    {"--play", Scope::Global, false,
     [](const std::string &, const std::string &, MixOptions &m, InputOptions *, Failure &) {
       m.play = true;
       return true;
     }},
    {"--loudness", Scope::Global, true,
     [](const std::string &n, const std::string &v, MixOptions &m, InputOptions *, Failure &f) {
       // A flag of its own is needed because 0 LUFS is a valid target, so the number cannot also
       // say that the option is missing.
       m.has_loudness = true;
       return NumberIn(n, v, -70.0, 0.0, false, m.loudness, f);
     }},
    {"--true-peak", Scope::Global, true,
     [](const std::string &n, const std::string &v, MixOptions &m, InputOptions *, Failure &f) {
       // As with --loudness, 0 is a valid ceiling, so a flag records that it was given.
       m.has_true_peak = true;
       return NumberIn(n, v, -30.0, 0.0, false, m.true_peak, f);
     }},
    {"--device", Scope::Global, true,
     [](const std::string &n, const std::string &v, MixOptions &m, InputOptions *, Failure &f) {
       // An empty name would look to CheckWhole as if --device had not been given.
       if (v.empty()) return Fail(f, n + " needs an output's name or number (see --list-devices)");
       m.play_device = v;
       return true;
     }},
    {"--quiet", Scope::Global, false,
     [](const std::string &, const std::string &, MixOptions &m, InputOptions *, Failure &) {
       m.quiet = true;
       return true;
     }},
    {"--gain", Scope::Input, true,
     [](const std::string &n, const std::string &v, MixOptions &, InputOptions *in, Failure &f) {
       return ReadGain(n, v, in->gain, f);
     }},
    {"--pan", Scope::Input, true,
     [](const std::string &n, const std::string &v, MixOptions &, InputOptions *in, Failure &f) {
       return NumberIn(n, v, -1.0, 1.0, false, in->pan, f);
     }},
    {"--delay", Scope::Input, true,
     [](const std::string &n, const std::string &v, MixOptions &, InputOptions *in, Failure &f) {
       // Zero is accepted here, unlike for --limit: it is the same as no delay.
       return NumberIn(n, v, 0.0, kMaxSeconds, false, in->delay, f);
     }},
    {"--limit", Scope::Input, true,
     [](const std::string &n, const std::string &v, MixOptions &, InputOptions *in, Failure &f) {
       // Zero is left out because AttachInput reads a limit of 0 as none.
       return NumberIn(n, v, 0.0, kMaxSeconds, true, in->limit, f);
     }},
    {"--speakers", Scope::Input, true,
     [](const std::string &n, const std::string &v, MixOptions &, InputOptions *in, Failure &f) {
       return ReadSpeakers(n, v, *in, f);
     }},
    {"--downmix", Scope::Input, false,
     [](const std::string &, const std::string &, MixOptions &, InputOptions *in, Failure &) {
       in->downmix = true;
       return true;
     }},
    {"--matrix", Scope::Input, true,
     [](const std::string &n, const std::string &v, MixOptions &, InputOptions *in, Failure &f) {
       return ReadMatrix(n, v, *in, f);
     }},
    {"--fade-in", Scope::Input, true,
     [](const std::string &n, const std::string &v, MixOptions &, InputOptions *in, Failure &f) {
       // Zero means no fade. Whether the two fades fit the input can be told only when its length
       // is known, in AttachInput.
       return NumberIn(n, v, 0.0, kMaxSeconds, false, in->fade_in, f);
     }},
    {"--fade-out", Scope::Input, true,
     [](const std::string &n, const std::string &v, MixOptions &, InputOptions *in, Failure &f) {
       return NumberIn(n, v, 0.0, kMaxSeconds, false, in->fade_out, f);
     }},
    {"--rate-factor", Scope::Input, true,
     [](const std::string &n, const std::string &v, MixOptions &, InputOptions *in, Failure &f) {
       // The lower limit keeps the factor above 0, which AttachInput needs, as it divides by the
       // file's rate times this factor. 1/16 is exact in binary, so "0.0625" passes.
       return NumberIn(n, v, 1.0 / 16.0, 16.0, false, in->rate_factor, f);
     }},
    {"--loop", Scope::Input, false,
     [](const std::string &, const std::string &, MixOptions &, InputOptions *in, Failure &) {
       // What ends the loop may come later on the command line, so CheckWhole looks for a --limit
       // or --length.
       in->loop = true;
       return true;
     }},
};

// Matches whole names only, so a shortened option is unknown. The pointer leads into the static
// table and stays valid for the whole run; null means there is no such option.
const OptionRow *FindOption(const std::string &name) {
  for (const OptionRow &row : kOptions)
    if (name == row.name) return &row;
  return nullptr;
}

// What can be judged from the command line alone, once all of it is read.
bool CheckWhole(const MixOptions &m, Failure &failure) {
  // --play alone is enough: a file is needed only when nothing is played.
  if (m.output.empty() && !m.play) return Fail(failure, "no output file: give -o OUT (or --play)");
  if (!m.play_device.empty() && !m.play) return Fail(failure, "--device chooses where --play plays: give --play");
  if (m.inputs.empty()) return Fail(failure, "no input files");
  size_t from_stdin = 0;
  // Each comparison adds 1 for an input named "-", so the sum counts them.
  for (const InputOptions &in : m.inputs) from_stdin += in.path == "-";
  if (from_stdin > 1) return Fail(failure, "standard input ('-') can be read only once");
  // Both options measure the mix in a first pass and write it in a second, and a pipe has nothing
  // left for the second.
  if (from_stdin && (m.has_loudness || m.has_true_peak))
    return Fail(failure, std::string(m.has_loudness ? "--loudness" : "--true-peak") +
                             " measures the inputs before it mixes them, and standard input can be read only "
                             "once: save it to a file first");
  if (!m.end_when_idle && m.length == 0.0)
    return Fail(failure, "--no-end-when-idle needs --length: the mix would never end");
  for (size_t i = 0; i < m.inputs.size(); i++) {
    const InputOptions &in = m.inputs[i];
    std::string who = "input " + std::to_string(i + 1) + " (" + in.path + "): ";
    // Each of the three decides by itself where the channels go, so two together would have no
    // clear meaning.
    int placements = (in.speaker_pair ? 1 : 0) + (in.downmix ? 1 : 0) + (in.has_matrix ? 1 : 0);
    if (placements > 1)
      return Fail(failure, who + "use only one of --speakers, --downmix and --matrix");
    // A matrix always makes --pan pointless, so it is an error here. For a fold, Placement only
    // warns, because whether an input is folded can depend on its channel count.
    if (in.has_matrix && in.pan != 0.0)
      return Fail(failure, who + "--pan has no effect on an input mixed through --matrix");
    // Pair 3 needs 6 channels. Placement relies on this test when it subtracts the pair's offset
    // from the channel count.
    if (in.speaker_pair && 2 * in.speaker_pair > m.channels)
      return Fail(failure, who + "speaker pair " + std::to_string(in.speaker_pair) +
                               " needs " + std::to_string(2 * in.speaker_pair) +
                               " channels; the mix has " + std::to_string(m.channels));
    // Rows can be compared now because the mix's channel count is known; the columns wait for
    // AttachInput, where the file is open.
    if (in.has_matrix && in.matrix_rows != m.channels)
      return Fail(failure, who + "--matrix has " + std::to_string(in.matrix_rows) +
                               " rows; it needs one per mix channel (" +
                               std::to_string(m.channels) + ")");
    // Either one gives the loop an end. Without both the input would play for ever and the mix
    // would not finish.
    if (in.loop && in.limit == 0.0 && m.length == 0.0)
      return Fail(failure, who + "a looping input needs --limit, or the mix --length");
  }
  return true;
}

}  // namespace

// One pass over the arguments. Options that describe a file gather in `next` until a name takes
// them, input options change the last input named, and the others go to the mix. The first error
// stops the pass; rules that span several options wait for CheckWhole.
ParseResult ParseOptions(int argc, char **argv, MixOptions &options, Failure &failure) {
  InputOptions next;  // what the file options so far say of the file named next
  // After --type raw, --rate, --channels and --format describe the file named next:
  // an input's own, an output's the mix's.
  MixOptions raw;
  // The raw options as they were typed, kept in case the file they describe turns out to be the
  // output.
  std::vector<std::pair<std::string, std::string>> raw_given;
  // Starts afresh once a file has been named, so nothing said of one file carries over to the
  // next. The channel count is set to 0 so that a raw input without --channels does not pick up
  // the mix's default.
  auto named = [&] {
    next = InputOptions();
    raw = MixOptions();
    raw.channels = 0;
    raw_given.clear();
  };
  named();
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    // Returned at once, so nothing after it is read, though an error in an earlier argument has
    // already ended the parse.
    if (arg == "--help" || arg == "-h") return ParseResult::Help;
    if (arg == "--version") return ParseResult::Version;
    if (arg == "--list-devices") return ParseResult::ListDevices;
    // A lone "-" is too short to be an option and counts as a file name, as does an empty
    // argument. A file whose name begins with a dash has to be given as "./-name".
    if (arg.size() < 2 || arg[0] != '-') {
      next.path = arg;
      next.raw_rate = raw.rate;
      next.raw_channels = raw.channels;
      next.raw_format = raw.format;
      options.inputs.push_back(next);
      named();
      continue;
    }
    std::string name = arg, value;
    bool inline_value = false;
    size_t equals = arg.find('=');
    // Split at the first equals sign, so a value may contain more of them: "--device=a=b" gives
    // "a=b". Short options take no inline value: "-o=x" is looked up whole and is unknown.
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      inline_value = true;
    }
    if (name == "-q") name = "--quiet";
    const OptionRow *row = FindOption(name);
    if (!row) {
      Fail(failure, "unknown option " + name + " (see --help)");
      return ParseResult::Fail;
    }
    if (row->takes_value && !inline_value) {
      if (i + 1 >= argc) {
        Fail(failure, name + " needs a value (see --help)");
        return ParseResult::Fail;
      }
      // Taken whatever it looks like, so that "--pan -0.3" works. The index moves on so that the
      // value is not read again as an argument.
      value = argv[++i];
    } else if (!row->takes_value && inline_value) {
      // "--loop=" is refused as well, since the flag records the equals sign even when nothing
      // follows it.
      Fail(failure, name + " takes no value");
      return ParseResult::Fail;
    }
    // Global options keep null. For input options the pointer set below leads into a vector that
    // may move when it grows, so it must not be kept beyond this argument.
    InputOptions *in = row->scope == Scope::File ? &next : nullptr;
    if (row->scope == Scope::Input) {
      if (options.inputs.empty()) {
        Fail(failure, name + " must follow the input file it applies to");
        return ParseResult::Fail;
      }
      in = &options.inputs.back();
    }
    // Order decides: in "--type raw --rate 44100 in.raw --rate 48000" the first rate describes
    // in.raw and the second the mix, because naming the file cleared the type. A --rate placed
    // before --type raw also goes to the mix.
    bool describes_raw = next.type == "raw" && (name == "--rate" || name == "--channels" || name == "--format");
    if (describes_raw) raw_given.push_back({name, value});
    // Raw options are checked here too, so a bad value is reported at once, before it is known
    // which file they describe.
    if (!row->apply(name, value, describes_raw ? raw : options, in, failure)) return ParseResult::Fail;
    if (name == "-o") {
      options.output_type = next.type;
      // A raw output has the mix's own rate, channels and format, so the options are applied
      // again, this time to the mix. The results can be ignored: the same handlers accepted the
      // same values above. The null input is fine, as these three rows are Global.
      for (const auto &[n, v] : raw_given) FindOption(n)->apply(n, v, options, nullptr, failure);
      named();
    }
  }
  // Still set at the end only when no file name followed the --type.
  if (!next.type.empty()) {
    Fail(failure, "--type " + next.type + " names no file: it goes before the -o OUT or INPUT it types");
    return ParseResult::Fail;
  }
  return CheckWhole(options, failure) ? ParseResult::Run : ParseResult::Fail;
}

// Gives other callers the same names, checks and messages. Input and File options are refused as
// unknown because their handlers would use the null input. Whether the option takes a value is not
// checked, so the caller has to see to that.
bool ApplyGlobalOption(const std::string &name, const std::string &value, MixOptions &options,
                       Failure &failure) {
  const OptionRow *row = FindOption(name);
  if (!row || row->scope != Scope::Global) return Fail(failure, "unknown option " + name + " (see --help)");
  return row->apply(name, value, options, nullptr, failure);
}

// The text must match exactly, so "16-bit" or "Float" is refused. `format` keeps its old value
// when nothing matches.
bool ReadSampleFormat(const std::string &text, SampleFormat &format) {
  static const struct {
    const char *name;
    SampleFormat format;
  } kFormats[] = {{"8", SampleFormat::U8},
                  {"16", SampleFormat::S16},
                  {"24", SampleFormat::S24},
                  {"32", SampleFormat::S32},
                  {"float", SampleFormat::Float}};
  for (const auto &f : kFormats)
    if (text == f.name) {
      format = f.format;
      return true;
    }
  return false;
}

const char *FormatName(SampleFormat format) {
  // Float falls under the default. The strings are literals, so the caller may keep the pointer
  // and must not free it.
  switch (format) {
    case SampleFormat::U8: return "8-bit";
    case SampleFormat::S16: return "16-bit";
    case SampleFormat::S24: return "24-bit";
    case SampleFormat::S32: return "32-bit";
    default: return "float";
  }
}

std::string VersionText() {
  // Each version packs four parts into one number, a byte each with the highest first: 0x01020304
  // prints as 1.2.3.4. The text is cut at 255 characters if the library names run long.
  uint32_t v = ORFA_Mixer_GetVersion(), h = ORFA_GetVersion();
  char text[256];
  std::snprintf(text, sizeof text, "pendrel-mix %s\nlibpendrel %u.%u.%u.%u, liborfa %u.%u.%u.%u, %s, %s\n",
                PENDREL_VERSION_STRING, v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff, h >> 24,
                (h >> 16) & 0xff, (h >> 8) & 0xff, h & 0xff, sf_version_string(), LoudnessLibrary().c_str());
  return text;
}

// Built on the first call and kept, because the 5.1 to stereo table is computed: it comes from the
// same StandardDownmix that places inputs, so the help shows the gains really used. In the raw
// strings a closing bracket followed directly by a double quote ends the text, so the wording must
// avoid that pair.
const char *HelpText() {
  static const std::string text = std::string(R"(Usage: pendrel-mix [global options] -o OUT INPUT [input options]
                   [INPUT [input options]]...
       pendrel-mix split INPUT -o OUT --map CHANNELS
                   [-o OUT --map CHANNELS]... [options]

Mixes sound files into one file. Each input is resampled to the mix rate with a
windowed-sinc filter, placed, delayed, limited and faded as its options say;
the output format follows the extension of OUT (wav, flac, ogg, aiff, au, caf,
w64, raw, ...). The mix runs in the precise-rate mode and is pulled 4096 frames
at a time: every resampled input keeps an exact time base, so large pulls are
both fast and clean.
Its filters follow the Kaiser design (CONFIG_MIX_FILTER_DESIGN 1): flat to 0.9
of the lower Nyquist frequency, aliases and images removed from it on.
Options take their value as the next argument or after '=' (--rate=48000).
An INPUT or OUT of '-' is standard input or output (not a terminal).

Global options:
  -o OUT              the file to write, one per mix; nothing is left there if
                      the mix fails. An existing read-only file is refused, a
                      symbolic link written through
                        -o scene.flac
  --type EXT          the format of the file named next, -o OUT or an INPUT (as
                      sox's -t), for '-' or a name without the extension; an OUT
                      whose extension names another format is refused. A raw
                      INPUT has no header: --rate, --channels and --format
                      between --type raw and its name describe it
                        --type flac -o -    --type wav -
                        --type raw --rate 44100 --channels 2 --format 16 in.raw
  --rate HZ           mix rate, 1000 to 384000 (default: the first input's rate)
                        --rate 48000
  --channels N        mix channels, 1 to 32 (default 2)
                        --channels 6
  --format 8|16|24|32|float
                      sample format of the file (default 16); lossy formats take
                      the float mix as it is
                        --format 24
  --dither            always give 8-, 16- and 24-bit files triangular dither of
                      one step. By default only a file with fewer bits than the
                      mix is dithered: a gain, fade, resampling, fold or two
                      inputs in one channel make the mix finer, as does a deeper
                      input; a copy, channel map or split at the same depth is
                      bit-exact. Digital silence stays silent either way
                        --dither
  --no-dither         round integer samples without dither
                        --no-dither
  --quality 0..6      resampling filter of every input: 4, 8, 16, 32, 64, 128
                      or 256 taps (default 4: 64 taps; 5 keeps aliases below
                      -90 dB, 6 below -120 dB)
                        --quality 6
  --length SECONDS    stop the mix after this long (default: when every input
                      has ended); a length under half a frame writes none
                        --length 30
  --end-when-idle     end the mix when no input is left (the default)
                        --end-when-idle --length 60
  --no-end-when-idle  run the mix to --length, silence included
                        --no-end-when-idle --length 10
  --play              play the mix on the sound server (PulseAudio or PipeWire)
                      as it is made, instead of writing a file, or besides
                      -o OUT; the progress bar shows what has been heard and the
                      time left; a mix of 3 to 8 channels is heard folded to
                      stereo with the standard downmix, one of more channels
                      with odd channels to the left and even to the right,
                      each side scaled so that it cannot clip (the file keeps
                      every channel); the summary gives the peak heard.
                      Ctrl-C stops the sound at once, exits 130 and removes the
                      partial file
                        --play scene.flac
  --device NAME|N     with --play: the sound server's output by its name, its
                      description or its number in --list-devices (default:
                      the server's default output)
  --list-devices      list the sound server's outputs, the default one first,
                      and exit
  --loudness LUFS     set the mix's integrated loudness (ITU-R BS.1770-4, EBU
                      R128), -70 to 0: a first pass measures the mix, a second
                      writes it at the gain that reaches the target, lowered
                      with a warning where the true peak would pass --true-peak.
                      Not with standard input, which is read only once
                        --loudness -23
  --true-peak DBTP    the true peak's ceiling, -30 to 0 (default -1 with
                      --loudness); alone, it lowers a mix whose true peak is
                      above it. Both need libebur128 (see --version)
                        --true-peak -2
  --quiet, -q         no progress bar and no summary
                        --quiet
  --version           the versions of pendrel-mix and its libraries
  --help              this text

Input options (they apply to the input they follow):
  --gain G            volume: a factor 0 to 16, or a level in dB (default 1)
                        --gain 0.5    --gain -6dB
  --pan P             -1 (left) to 1 (right), as a balance on stereo (default 0)
                        --pan -0.3
  --delay SECONDS     start this far into the mix (default 0)
                        --delay 1.25
  --limit SECONDS     play this long, then end (default: to the input's end)
                        --limit 4
  --speakers N[:left|right]
                      feed speaker pair N, mix channels 2N-1 and 2N; a mono
                      input may take one side only. In a 5.1 mix: 1 front,
                      2 centre and LFE, 3 rear
                        --speakers 3    --speakers 2:left
  --downmix           fold an input of more channels into the mix with the
                      standard downmix below; an input with more channels than
                      the mix and no placement of its own gets it anyway
                        --downmix
  --matrix "ROWS"     gains from input channels (columns, comma-separated) to
                      mix channels (rows, semicolon-separated); one row per mix
                      channel
                        --matrix "1,0;0.5,0.5"
  --fade-in SECONDS   rise from silence over this long at the input's start
                        --fade-in 0.5
  --fade-out SECONDS  fall to silence over this long before the input's end; a
                      fade-out that overlaps the fade-in is refused
                        --fade-out 2
  --rate-factor F     play at F times the file's rate, 1/16 to 16: pitch and
                      speed change together (default 1)
                        --rate-factor 0.5
  --loop              repeat the input; needs --limit or the mix --length
                        --loop --limit 8

Channel layouts (WAVE order; WAV, AIFF and CAF files carry it as a channel mask
or map, FLAC has it by count, Ogg files are written in their own order):
  1 mono FC; 2 FL FR; 3 FL FR FC; 4 FL FR BL BR; 5 FL FR FC BL BR;
  6 (5.1) FL FR FC LFE BL BR; 7 (6.1) FL FR FC LFE BC SL SR;
  8 (7.1) FL FR FC LFE BL BR SL SR

Standard downmix: a speaker the mix has keeps its place; the centre goes to FL
and FR at -3 dB; surrounds to the mix's nearest surround, else to their front
side, at -3 dB; BC to the back or side pair at -3 dB each, else to both fronts
at -6 dB; the LFE is left out unless the mix has one; mono takes the stereo
fold's sides at -3 dB each. The matrix is then scaled so that no mix channel's
gains add up to more than 1, so full-scale input cannot clip (7.1 into 5.1:
every channel at -4.6 dB). 5.1 into stereo:
)") + DescribeDownmix(StandardDownmix(6, 2), 6, 2, "  ") +
      R"(
Split: pendrel-mix split reads INPUT once through split streams and writes each
OUT with the input channels its --map lists (counting from 0), side by side.
--format, --dither, --no-dither, --type and --quiet work as above (a raw INPUT
is described as for a mix); each --map follows its -o. An OUT names the
speakers its channels had in the input's layout where, in that order, they
form one (--map 4,5 of 5.1: BL BR), else no speakers.
  pendrel-mix split film.wav -o front.wav --map 0,1 -o lfe.wav --map 3

Example:
  pendrel-mix --rate 48000 -o scene.wav drums.flac --loop --limit 8 \
      --fade-out 2 voice.ogg --delay 1 --pan -0.5 --gain -3dB

On a terminal a progress bar shows on standard error; at the end a summary
gives each input's rate, channels, placement and peak in the mix, and the
output's peak, length and clipped samples, its integrated loudness, loudness
range and true peak (on standard error when the output is standard output).
Exit codes: 0 done, 1 library failure, 2 bad command line, 3 unreadable input,
4 output not written, 128 + the signal's number when interrupted (130 SIGINT,
143 SIGTERM, 129 SIGHUP).
)";
  // The string is static, so the pointer stays valid after the return.
  return text.c_str();
}

}  // namespace mix
