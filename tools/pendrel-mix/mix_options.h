// The command line of pendrel-mix: what the user asked for, before any file is opened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mix {

// Exit codes: every failure names its cause on standard error and exits with one of these.
enum ExitCode {
  kExitOk = 0,
  kExitFailure = 1,  // the library refused something the checks did not foresee
  kExitUsage = 2,    // a bad command line: unknown option, bad number, impossible placement
  kExitInput = 3,    // an input that cannot be opened or decoded
  kExitOutput = 4,   // an output that cannot be written
  // Interrupted by a signal: 128 + its number (130 SIGINT, 143 SIGTERM, 129 SIGHUP),
  // InterruptedExitCode() in signals.h.
};

// A failure on its way to main: the message (without the program name) and the exit code.
struct Failure {
  int code = kExitOk;
  std::string message;
};

// Records a failure and answers false, so that a check can end with `return Fail(...)`.
inline bool Fail(Failure &failure, int code, const std::string &message) {
  failure.code = code;
  failure.message = message;
  return false;
}

enum class SampleFormat { U8, S16, S24, S32, Float };

// The mix rates pendrel-mix makes, given with --rate or taken from the first input.
constexpr uint32_t kMinRate = 1000, kMaxRate = 384000;

enum class SpeakerSide { Both, Left, Right };

// Auto: integer files of 24 bits or fewer are dithered only where the mix holds
// finer samples than the file can (see DitherNeeded).
enum class Dither { Auto, On, Off };

struct InputOptions {
  std::string path;         // "-": standard input
  std::string type;         // --type before it: the format's extension
  double gain = 1.0;        // linear volume
  double pan = 0.0;         // -1 left .. +1 right
  double delay = 0.0;       // seconds of mix before the input starts
  double limit = 0.0;       // seconds the input plays; 0: to its end
  uint32_t speaker_pair = 0;  // 1-15: mix channels 2p-1 and 2p (counting from 1); 0: none
  SpeakerSide speaker_side = SpeakerSide::Both;
  bool downmix = false;
  bool has_matrix = false;
  uint32_t matrix_rows = 0, matrix_columns = 0;
  std::vector<float> matrix;  // rows (mix channels) after one another
  double fade_in = 0.0;       // seconds
  double fade_out = 0.0;      // seconds, ending where the input ends
  double rate_factor = 1.0;   // frequency attribute = the file's rate times this
  bool loop = false;
  // A raw file (--type raw) has no header: its rate, channels and sample format are
  // the --rate, --channels and --format given between --type raw and its name.
  uint32_t raw_rate = 0, raw_channels = 0;
  SampleFormat raw_format = SampleFormat::S16;
};

struct MixOptions {
  std::string output;       // "-": standard output
  std::string output_type;  // --type before -o: the format's extension
  uint32_t rate = 0;  // 0: the first input's rate
  uint32_t channels = 2;
  SampleFormat format = SampleFormat::S16;
  Dither dither = Dither::Auto;
  uint32_t quality = 4;
  double length = 0.0;  // seconds; 0: until every input has ended
  bool end_when_idle = true;
  bool quiet = false;
  bool play = false;  // --play: to the sound server, and to the output file when one is named
  bool has_loudness = false;  // --loudness: the mix's integrated loudness is set to this
  double loudness = -23.0;    // LUFS
  bool has_true_peak = false;  // --true-peak, or --loudness: the true peak is kept below this
  double true_peak = -1.0;     // dBTP
  std::string play_device;  // --device: the server's output by name or number; "": the default
  std::vector<InputOptions> inputs;
};

enum class ParseResult { Run, Help, Version, ListDevices, Fail };

// Fills `options` from the arguments. On Fail, `failure` says why (exit code 2).
ParseResult ParseOptions(int argc, char **argv, MixOptions &options, Failure &failure);

// Applies one global option (--rate with "44100", say) to `options` as the command
// line would; false with `failure` set when the value is bad.
bool ApplyGlobalOption(const std::string &name, const std::string &value, MixOptions &options,
                       Failure &failure);

// The --help text.
const char *HelpText();
// The --version text: the tool's and its libraries' versions.
std::string VersionText();

// "8", "16", "24", "32" or "float"; false for anything else.
bool ReadSampleFormat(const std::string &text, SampleFormat &format);

const char *FormatName(SampleFormat format);

}  // namespace mix
