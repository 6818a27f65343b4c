// The split command: the input is a decoding file stream; every output is a split
// stream of it with its channel map, and all of them are pulled by the same number
// of frames in turn, so the shared ring buffer never holds more than one block.
#include "split_command.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "input_file.h"
#include "channel_layout.h"
#include "meters.h"
#include "mix_build.h"
#include "output_file.h"
#include "pendrel.h"
#include "signals.h"
#include "summary.h"

namespace mix {

namespace {

// One -o of the command line, from its parsed options to its open file. Once OpenAll has run, map
// holds at least the channels to write in order, and its size is the channel count of the file.
struct SplitOutput {
  std::string path, type;
  bool has_map = false;
  std::vector<int32_t> map;  // input channels, from 0
  uint32_t stream = 0;       // the split stream
  bool ended = false;
  OutputFile file;
  OutputMeter meter;
};

// The format and dither are shared by all outputs, while a map belongs to one output only.
struct SplitOptions {
  InputOptions input;  // only its path and type are used
  SampleFormat format = SampleFormat::S16;
  Dither dither = Dither::Auto;
  bool quiet = false;
  std::vector<SplitOutput> outputs;
};

int Report(const Failure &failure) {
  std::fprintf(stderr, "pendrel-mix: error: %s\n", failure.message.c_str());
  return failure.code;
}

bool Usage(Failure &failure, const std::string &message) {
  return Fail(failure, kExitUsage, "split: " + message);
}

// "0,1,3": input channels counting from 0.
bool ReadMap(const std::string &text, std::vector<int32_t> &map, Failure &failure) {
  // Clearing first means a repeated --map replaces the earlier one instead of adding to it.
  map.clear();
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    char *end = nullptr;
    // An empty item, as in "0,,1" or after a trailing comma, never reaches strtol, so end stays
    // null. The test below must therefore look at item.empty() before it reads *end.
    long v = item.empty() ? -1 : std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || v < 0 || v > 1023)
      return Usage(failure, "--map: '" + item + "' is not a channel number (0, 1, ...)");
    map.push_back(int32_t(v));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Reads the arguments from left to right, and the order matters: --type waits in next_type for the
// next file named, and --map goes to the latest -o. Nothing is opened here, so a usage error
// leaves no file behind.
bool ParseSplit(int argc, char **argv, SplitOptions &o, Failure &failure) {
  std::string next_type;  // --type of the file named next
  // After --type raw, --rate, --channels and --format describe the input named next.
  MixOptions raw;
  // Zero stands for "not given", which lets the -o branch notice a --channels meant for a raw
  // input.
  raw.channels = 0;
  bool raw_format = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    // Takes the following argument and moves i past it, so the loop doesn't read it again as an
    // option. A value may begin with a dash, which is how "-o -" names standard output.
    auto value = [&](std::string &v) {
      if (i + 1 >= argc) return Usage(failure, arg + " needs a value");
      v = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "-o") {
      if (!value(v)) return false;
      o.outputs.push_back({});
      o.outputs.back().path = v;
      o.outputs.back().type = next_type;
      if (raw.rate || raw.channels)
        return Usage(failure, "--rate and --channels describe a raw input; a split keeps the input's");
      // After --type raw a --format is held in raw until the next file shows whom it describes.
      // When that file is an output, it becomes the format of the whole split.
      if (raw_format) o.format = raw.format;
      next_type.clear();
      raw_format = false;
    } else if (arg == "--map") {
      if (o.outputs.empty()) return Usage(failure, "--map must follow the -o OUT it applies to");
      if (!value(v) || !ReadMap(v, o.outputs.back().map, failure)) return false;
      o.outputs.back().has_map = true;
    } else if (arg == "--type") {
      // The branch below applies only while the pending type is raw. Otherwise --format sets the
      // output format directly, and --rate or --channels falls through to the unknown option
      // error.
      if (!value(next_type)) return false;
    } else if (next_type == "raw" && (arg == "--rate" || arg == "--channels" || arg == "--format")) {
      if (!value(v) || !ApplyGlobalOption(arg, v, raw, failure)) return false;
      raw_format |= arg == "--format";
    } else if (arg == "--format") {
      if (!value(v)) return false;
      if (!ReadSampleFormat(v, o.format))
        return Usage(failure, "--format: '" + v + "' is not one of 8, 16, 24, 32, float");
    } else if (arg == "--dither" || arg == "--no-dither") {
      o.dither = arg == "--dither" ? Dither::On : Dither::Off;
    } else if (arg == "--quiet" || arg == "-q") {
      o.quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" has size 1, so it passes this test and is taken as the input path.
      return Usage(failure, "unknown option " + arg + " (see --help)");
    } else if (o.input.path.empty()) {
      o.input.path = arg;
      o.input.type = next_type;
      o.input.raw_rate = raw.rate;
      o.input.raw_channels = raw.channels;
      o.input.raw_format = raw.format;
      next_type.clear();
      // The raw settings now belong to the input. Without this reset its rate and channels would
      // make the next -o fail as if they had been given for an output.
      raw = MixOptions();
      raw.channels = 0;
      raw_format = false;
    } else {
      return Usage(failure, "one input only; '" + arg + "' is a second one");
    }
  }
  // A type still pending after the last argument was written behind the file it was meant for.
  if (!next_type.empty())
    return Usage(failure, "--type " + next_type + " names no file: it goes before the -o OUT or INPUT it types");
  if (o.input.path.empty()) return Usage(failure, "no input file");
  if (o.outputs.empty()) return Usage(failure, "no output: give -o OUT --map CHANNELS");
  size_t to_stdout = 0;
  // Two outputs on standard output would interleave their blocks in one stream.
  for (const SplitOutput &out : o.outputs) to_stdout += out.path == "-";
  if (to_stdout > 1) return Usage(failure, "only one output can be standard output");
  return true;
}

void Summary(std::FILE *to, const SplitOutput &out, uint32_t rate) {
  std::string channels;
  for (int32_t c : out.map) channels.append(channels.empty() ? "" : ",").append(std::to_string(c));
  std::fprintf(to, "%s: %s, %u Hz, input channel%s %s, %.3f s (%llu frames), peak %s\n",
               OutputName(out.file).c_str(), out.file.kind.c_str(), rate, out.map.size() == 1 ? "" : "s",
               channels.c_str(), double(out.meter.frames) / rate,
               static_cast<unsigned long long>(out.meter.frames), Level(out.meter.peak).c_str());
}

// Opens the input and one split stream and file per output.
bool OpenAll(SplitOptions &o, MixInput &input, Failure &failure) {
  if (!OpenInput(o.input, 0, input, failure)) return false;
  for (SplitOutput &out : o.outputs) {
    // An output without --map gets every input channel in order: for a stereo input the map
    // becomes 0,1.
    if (!out.has_map)
      for (uint32_t c = 0; c < input.chans; c++) out.map.push_back(int32_t(c));
    for (int32_t c : out.map)
      if (uint32_t(c) >= input.chans)
        return Usage(failure, (out.path == "-" ? std::string("standard output") : out.path) + ": --map names channel " + std::to_string(c) + "; the input has " +
                                  std::to_string(input.chans) + " (0 to " + std::to_string(input.chans - 1) + ")");
    // The split stream takes a list ended by -1, so 0,2 is passed as 0,2,-1. The end mark goes on
    // a copy because the size of out.map is used as the channel count from here on.
    std::vector<int32_t> map = out.map;
    map.push_back(-1);
    out.stream = ORFA_Split_StreamCreate(input.channel, ORFA_STREAM_DECODE, map.data());
    if (!out.stream)
      return Fail(failure, kExitFailure, "cannot split the input (error " + std::to_string(ORFA_ErrorGetCode()) + ")");
    // A split changes no sample: only a smaller depth needs dither.
    if (!ChooseOutputFormat(out.path, out.type, o.format, DitherNeeded(o.dither, o.format, input.resolution),
                            uint32_t(out.map.size()), input.rate, MappedLayout(input.chans, out.map),
                            out.file, failure) ||
        !OpenOutput(out.file, input.rate, failure))
      return false;
  }
  return true;
}

// Pulls every split by the same block in turn until all have ended.
bool Pull(SplitOptions &o, Failure &failure) {
  const uint32_t block_frames = 4096;
  std::vector<float> block;
  while (!CaughtSignal()) {
    bool any = false;
    for (SplitOutput &out : o.outputs) {
      if (out.ended) continue;
      uint32_t chans = uint32_t(out.map.size());
      // The buffer is shared by outputs of different widths, so it is resized for each: two
      // channels need 8192 floats, or 32768 bytes.
      block.resize(size_t(block_frames) * chans);
      uint32_t got = ORFA_ChannelGetData(out.stream, block.data(), uint32_t(block.size() * 4));
      if (got == ORFA_FAIL32) {
        out.ended = true;
        continue;
      }
      any = true;
      uint32_t frames = got / (chans * 4);
      if (!WriteFrames(out.file, block.data(), frames, failure)) return false;
      MeterOutput(out.meter, block.data(), frames, chans, o.format);
    }
    if (!any) return true;
  }
  return Fail(failure, InterruptedExitCode(), "interrupted; nothing was written");
}

}  // namespace

int RunSplit(int argc, char **argv) {
  SplitOptions o;
  Failure failure;
  // Help is looked for before parsing, so it is printed even when the rest of the command line is
  // wrong.
  for (int i = 1; i < argc; i++)
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(HelpText(), stdout);
      return kExitOk;
    }
  if (!ParseSplit(argc, argv, o, failure)) return Report(failure);
  CatchSignals();
  if (!ORFA_Init(0, 48000, ORFA_DEVICE_MANUAL_CLOCK | ORFA_DEVICE_NATIVE_ORDER))
    return Report({kExitFailure, "cannot start liborfa (error " + std::to_string(ORFA_ErrorGetCode()) + ")"});
  MixInput input;
  bool ok = OpenAll(o, input, failure) && Pull(o, failure);
  // A signal can also make the opening fail, with some other message; the interruption is then
  // reported as the cause.
  if (!ok && CaughtSignal()) failure = {InterruptedExitCode(), "interrupted; nothing was written"};
  // This needs the input's channel, so it comes before ORFA_Free.
  if (input.channel) WarnDecodeLoss(input.channel, input.who);
  for (SplitOutput &out : o.outputs) {
    // After a failed pull every output is discarded. If finishing one output fails, ok turns false
    // and the outputs after it are discarded.
    if (ok) ok = FinishOutput(out.file, failure);
    else DiscardOutput(out.file);
  }
  // A file finished before a later one failed stays: each is whole on its own.
  bool to_stdout = false;
  // With audio on standard output, the summaries of all outputs go to standard error to keep text
  // out of the data.
  for (const SplitOutput &out : o.outputs) to_stdout |= out.path == "-";
  if (ok && !o.quiet)
    for (const SplitOutput &out : o.outputs) Summary(to_stdout ? stderr : stdout, out, input.rate);
  // Freeing the device frees the file stream and its split streams.
  ORFA_Free();
  return ok ? kExitOk : Report(failure);
}

}  // namespace mix
