// pendrel-mix: mixes sound files with a decoding mixer and writes the result.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "loudness.h"
#include "meters.h"
#include "mix_build.h"
#include "mix_options.h"
#include "output_file.h"
#include "pendrel.h"
#include "play.h"
#include "progress.h"
#include "run_mix.h"
#include "signals.h"
#include "split_command.h"
#include "summary.h"

namespace {

// Returns the exit code, so that main can print and leave in one statement.
int Report(const mix::Failure &failure) {
  std::fprintf(stderr, "pendrel-mix: error: %s\n", failure.message.c_str());
  return failure.code;
}

}  // namespace

int main(int argc, char **argv) {
  // Shifted by one, so that RunSplit sees "split" where a program finds its own name.
  if (argc >= 2 && std::string(argv[1]) == "split") return mix::RunSplit(argc - 1, argv + 1);
  if (argc < 2) {
    std::fputs("usage: pendrel-mix [global options] -o OUT INPUT [input options]...\n"
               "       pendrel-mix split INPUT -o OUT --map CHANNELS [-o OUT --map CHANNELS]... (see --help)\n",
               stderr);
    return mix::kExitUsage;
  }
  mix::MixOptions options;
  mix::Failure failure;
  switch (mix::ParseOptions(argc, argv, options, failure)) {
    case mix::ParseResult::Help:
      std::fputs(mix::HelpText(), stdout);
      return mix::kExitOk;
    case mix::ParseResult::Version:
      std::fputs(mix::VersionText().c_str(), stdout);
      return mix::kExitOk;
    case mix::ParseResult::ListDevices:
      return mix::ListPlayDevices(stdout, failure) ? mix::kExitOk : Report(failure);
    case mix::ParseResult::Fail:
      return Report(failure);
    case mix::ParseResult::Run:
      break;
  }

  // The extension is checked before any input is opened; the rate only once they are.
  mix::OutputFile out;
  const bool to_file = !options.output.empty();  // else --play alone
  // A first pass, to refuse a bad output before the work of building the mix: 48000 fills in for a
  // rate not yet known and dither is taken as off. The call after BuildMix decides again with the
  // mix's real rate and resolution.
  if (to_file &&
      !mix::ChooseOutputFormat(options.output, options.output_type, options.format, false,
                               options.channels, options.rate ? options.rate : 48000,
                               mix::StandardLayout(options.channels), out, failure))
    return Report(failure);
  // Must come before the inputs are worked on, so that a signal during LevelGain or BuildMix is
  // noticed below.
  mix::CatchSignals();
  float gain = 1.0f;
  mix::Mix m;
  // LevelGain runs only if a loudness or true peak target was given; otherwise the gain stays 1.0.
  // If it fails, BuildMix is not run.
  if (((options.has_loudness || options.has_true_peak) && !mix::LevelGain(options, gain, failure)) ||
      !mix::BuildMix(options, m, failure)) {
    // A signal shows up as a failure of whatever step it broke off, so its own message and exit
    // code replace that one.
    if (mix::CaughtSignal()) failure = {mix::InterruptedExitCode(), "interrupted; nothing was written"};
    return Report(failure);
  }
  m.output_gain = gain;
  if (!to_file) {
    // Playing alone opens no file; out then only carries these labels for the summary.
    out.path = "sound server";
    out.kind = "played";
  } else if (!mix::ChooseOutputFormat(options.output, options.output_type, options.format,
                                      mix::DitherNeeded(options.dither, options.format, mix::MixResolution(m)),
                                      options.channels, m.rate, mix::StandardLayout(options.channels), out, failure) ||
             !mix::OpenOutput(out, m.rate, failure)) {
    mix::ReleaseMix(m);
    return Report(failure);
  }

  mix::OutputMeter meter;
  mix::LoudnessMeter loudness;
  // The meter is attached only if measuring really started. With --quiet, or without libebur128,
  // meter.loudness is left as it was and FinishLoudness returns an empty result.
  if (!options.quiet && mix::StartLoudness(loudness, m.channels, m.rate)) meter.loudness = &loudness;
  mix::Progress progress;
  mix::StartProgress(progress, !options.quiet && isatty(STDERR_FILENO), m.expected_frames, m.rate);
  bool ok = options.play ? mix::PlayMix(m, options.play_device, to_file ? &out : nullptr, meter, progress, failure)
                         : mix::RunMix(m, &out, meter, progress, failure);
  // Called whether the run succeeded or not, because it joins the measuring thread and frees its
  // state; it also waits for blocks still queued.
  mix::Loudness measured = mix::FinishLoudness(loudness);
  // After a failure the newline leaves the unfinished progress line, so that the messages below
  // start on a line of their own.
  if (ok) mix::EndProgress(progress, meter.frames);
  else if (progress.enabled) std::fputc('\n', stderr);
  // Taken before FinishOutput, so the time to complete the file is not included.
  double elapsed = mix::ElapsedSeconds(progress);
  // Input losses are reported for failed runs too, and before ReleaseMix gives up the mix.
  mix::WarnInputLosses(m);
  if (!ok) {
    mix::DiscardOutput(out);
    mix::ReleaseMix(m);
    return Report(failure);
  }
  // A mix that ran to its end still counts as failed if its file cannot be completed.
  if (to_file && !mix::FinishOutput(out, failure)) {
    mix::ReleaseMix(m);
    return Report(failure);
  }
  // Standard output may be the sound file itself.
  if (!options.quiet)
    mix::PrintSummary(options.output == "-" ? stderr : stdout, m, out, meter, measured, elapsed);
  // Only now, since the summary still reads the mix.
  mix::ReleaseMix(m);
  return mix::kExitOk;
}
