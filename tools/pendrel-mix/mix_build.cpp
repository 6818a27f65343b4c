// Builds the mix through the public API alone, as any application would.
#include "mix_build.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "channel_layout.h"
#include "input_file.h"
#include "pendrel.h"
#include "quantise.h"

namespace mix {

namespace {

void Warn(const std::string &message) { std::fprintf(stderr, "pendrel-mix: warning: %s\n", message.c_str()); }

// Rounds to the nearest frame: 1.25 s at 48000 is frame 60000, while 0.00001 s is 0.48 frames and
// becomes 0. Callers pass times of 0 or more, since a negative one would wrap in the unsigned
// result.
uint64_t Frames(double seconds, uint32_t rate) {
  return static_cast<uint64_t>(std::llround(seconds * rate));
}

// `first` counts from 0 and the text from 1: first 2 and count 2 read "channels 3-4". The count
// must be at least 1.
std::string ChannelRange(uint32_t first, uint32_t count) {
  if (count == 1) return "channel " + std::to_string(first + 1);
  return "channels " + std::to_string(first + 1) + "-" + std::to_string(first + count);
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

// The balance the mixer applies to a source with two gains: the side panned towards
// keeps the volume, the other is scaled down.
void Balance(double pan, float &left, float &right) {
  // Pan 0.3 gives left 0.7 and right 1; pan -0.5 gives left 1 and right 0.5. Pan 0 takes the else
  // branch and leaves both at 1.
  left = right = 1.0f;
  if (pan > 0) left = static_cast<float>(1.0 - pan);
  else right = static_cast<float>(1.0 + pan);
}

// Source flags for the placement, the weights the mixer will apply and the words
// that describe it; weights of matrix inputs are read back after the attach.
uint32_t Placement(const InputOptions &in, uint32_t M, MixInput &input) {
  uint32_t S = input.chans;
  // Every cell starts at 0, so a mix channel the input does not reach stays silent in the
  // metering. The returns below that ask for a matrix or the library's downmix leave the zeros in
  // place until AttachInput reads the real gains back.
  input.weights.assign(size_t(M) * S, 0.0f);
  if (in.has_matrix) {
    input.placement = "matrix " + std::to_string(M) + "x" + std::to_string(S);
    return ORFA_MIXER_SOURCE_MATRIX;
  }
  // An input of more channels than the mix and no placement of its own is folded in,
  // as --downmix asks, with the standard downmix of its layout into the mix's.
  std::vector<float> standard = StandardDownmix(S, M);
  // An input placed on a speaker pair is not folded unasked. An empty standard matrix means that
  // the layouts have none, and the code falls through to the cases below.
  if ((in.downmix || (!in.speaker_pair && S > M)) && !standard.empty()) {
    input.downmix = standard;
    input.placement = "standard downmix " + LayoutName(S) + " to " + LayoutName(M) +
                      (in.downmix ? "" : " (more channels than the mix)");
    if (in.pan != 0.0) Warn("input " + in.path + ": --pan has no effect on a downmixed input");
    return ORFA_MIXER_SOURCE_MATRIX;
  }
  if (in.downmix) {
    // Beyond 8 channels there is no standard layout; the library's own downmix
    // still folds any count into mono or stereo.
    if (S > M && M <= 2) {
      input.placement = "downmix " + std::to_string(S) + " to " + std::to_string(M);
      return ORFA_MIXER_SOURCE_DOWNMIX;
    }
    // Only a warning: the input goes on to the plain placement below, as if --downmix had not been
    // given.
    Warn("input " + in.path + ": --downmix folds more channels into fewer; it has " +
         std::to_string(S) + " for " + std::to_string(M) + ", so it is mixed as it is");
  }
  uint32_t flags = 0, offset = 0;
  // A mono input in a mix of two or more channels feeds the first two of them, both from its
  // single channel.
  bool two_outputs = S == 1 && M > 1;
  if (in.speaker_pair) {
    flags = ORFA_MIXER_SPEAKER_PAIR(in.speaker_pair);
    // Pair 1 starts at mix channel 0, pair 2 at 2, pair 3 at 4. A right side moves one further, so
    // 3:right lands on index 5, the sixth channel.
    offset = 2 * in.speaker_pair - 2;
    two_outputs = S == 1 && in.speaker_side == SpeakerSide::Both;
    if (in.speaker_side == SpeakerSide::Left) flags |= ORFA_MIXER_SPEAKER_FIRST;
    if (in.speaker_side == SpeakerSide::Right) {
      flags |= ORFA_MIXER_SPEAKER_SECOND;
      offset++;
    }
  }
  // The subtraction is unsigned and relies on CheckWhole having refused a pair beyond the mix:
  // with 2 * pair <= M at least one channel is left after the offset. Otherwise it would wrap and
  // the weights below would be written out of bounds.
  uint32_t outputs = two_outputs ? 2 : std::min(S, M - offset);
  if (!two_outputs && S > outputs)
    Warn("input " + in.path + ": " + std::to_string(S) + " channels into " +
         std::to_string(outputs) + " mix channels: the rest are dropped (try --downmix or --matrix)");
  float gains[2] = {1.0f, 1.0f};
  // Balance needs exactly two mix channels fed by a mono or stereo input. Every other shape keeps
  // weights of 1 whatever the pan.
  bool panned = (two_outputs || S == 2) && outputs == 2 && M > 1;
  if (panned) Balance(in.pan, gains[0], gains[1]);
  for (uint32_t k = 0; k < outputs; k++) {
    uint32_t source_channel = two_outputs ? 0 : k;
    // Row is the mix channel, column the input channel. A stereo input on pair 2 fills index (2 +
    // 0) * 2 + 0 = 4 and (2 + 1) * 2 + 1 = 7; a mono input on two outputs uses column 0 for both
    // rows.
    input.weights[size_t(offset + k) * S + source_channel] = panned ? gains[k] : 1.0f;
  }
  input.placement = in.speaker_pair ? "speakers " + std::to_string(in.speaker_pair) +
                                          (in.speaker_side == SpeakerSide::Left    ? ":left"
                                           : in.speaker_side == SpeakerSide::Right ? ":right"
                                                                                   : "") +
                                          " (" + ChannelRange(offset, outputs) + ")"
                                    : ChannelRange(offset, outputs);
  if (two_outputs) input.placement += " from mono";
  if (panned && in.pan != 0.0) {
    char text[32];
    std::snprintf(text, sizeof text, ", pan %+.2f", in.pan);
    input.placement += text;
  }
  return flags;
}

// The rest of the description: gain, time, rate and fades.
void DescribeTiming(const InputOptions &in, const Mix &mix, MixInput &input) {
  char text[64];
  if (in.gain != 1.0) {
    // A factor of 0.5 reads as -6.0 dB. Zero has no logarithm, hence the separate word for it.
    if (in.gain > 0) std::snprintf(text, sizeof text, ", gain %+.1f dB", 20.0 * std::log10(in.gain));
    else std::snprintf(text, sizeof text, ", muted");
    input.placement += text;
  }
  if (input.start_frame) input.placement += ", from " + Seconds(double(input.start_frame) / mix.rate);
  if (in.limit > 0) input.placement += ", for " + Seconds(in.limit);
  if (in.loop) input.placement += ", looped";
  if (in.rate_factor != 1.0) {
    std::snprintf(text, sizeof text, ", rate x%g", in.rate_factor);
    input.placement += text;
  }
  if (in.fade_in > 0) input.placement += ", fade in " + Seconds(in.fade_in);
  if (in.fade_out > 0) input.placement += ", fade out " + Seconds(in.fade_out);
}

// Expects OpenInput to have filled the channel, rate and channel count, and the mixer to exist. It
// checks what depends on the file, works out the timing, sets attributes, attaches, then sets
// matrix and fade. On failure it frees nothing: BuildMix calls ReleaseMix.
bool AttachInput(const MixOptions &options, size_t index, Mix &mix, Failure &failure) {
  const InputOptions &in = options.inputs[index];
  MixInput &input = mix.inputs[index];
  std::string who = "input " + std::to_string(index + 1) + " (" + in.path + ")";
  uint32_t M = mix.channels, S = input.chans;

  // This and the next checks need the file's channel count, which the command line alone does not
  // give, so CheckWhole cannot make them.
  if (in.speaker_pair && in.speaker_side != SpeakerSide::Both && S != 1)
    return Fail(failure, kExitUsage, who + ": --speakers " + std::to_string(in.speaker_pair) +
                                         (in.speaker_side == SpeakerSide::Left ? ":left" : ":right") +
                                         " takes a mono input; it has " + std::to_string(S) +
                                         " channels");
  if (in.speaker_pair && S > 2)
    return Fail(failure, kExitUsage, who + ": --speakers places mono or stereo inputs; it has " +
                                         std::to_string(S) + " channels (use --matrix)");
  if (in.has_matrix && in.matrix_columns != S)
    return Fail(failure, kExitUsage, who + ": --matrix has " + std::to_string(in.matrix_columns) +
                                         " columns; it needs one per input channel (" +
                                         std::to_string(S) + ")");
  if (in.has_matrix && S > 32)
    return Fail(failure, kExitUsage, who + ": a matrix takes at most 32 input channels");

  // Timing in mix frames. The file plays for its length at the mix rate over the factor.
  input.start_frame = Frames(in.delay, mix.rate);
  // Rounded up so that a last partial frame still counts. 44100 file frames at 44100 Hz, played at
  // factor 2 into a 48000 Hz mix, last 44100 * 48000 / 88200 = 24000 frames.
  double natural = std::ceil(double(input.file_frames) * mix.rate / (input.rate * in.rate_factor));
  if (in.limit > 0) input.play_frames = Frames(in.limit, mix.rate);
  // The shorter of the limit and the file wins. A looped input ignores the file's length, so
  // without a limit it keeps the default kEndless.
  if (!in.loop) input.play_frames = std::min<uint64_t>(input.play_frames, uint64_t(natural));
  uint64_t heard = input.play_frames;
  if (mix.length_frames != kEndless) {
    // What is left of the mix after the input's start. With a start at 96000 and a mix of 240000
    // frames, an input of 480000 is heard for 144000, and its fade-out ends there rather than at
    // its own end. The comparison keeps the unsigned subtraction from wrapping.
    uint64_t room = mix.length_frames > input.start_frame ? mix.length_frames - input.start_frame : 0;
    heard = std::min(heard, room);
    if (room == 0) Warn(who + " starts after the mix has ended and is not heard");
  }

  uint64_t fade_in = Frames(in.fade_in, mix.rate), fade_out = Frames(in.fade_out, mix.rate);
  // Fades that just touch are allowed: 1000 + 2000 frames fit an input heard for 3000. Nothing is
  // tested while the heard length is endless.
  if (fade_in && fade_out && heard != kEndless && fade_in + fade_out > heard)
    return Fail(failure, kExitUsage, who + ": fade-out overlaps fade-in (" + Seconds(in.fade_in) + " and " +
                                         Seconds(in.fade_out) + " of " + Seconds(double(heard) / mix.rate) +
                                         " heard)");

  // Attributes first: the filter is chosen when the input joins the mixer.
  ORFA_ChannelSetAttribute(input.channel, ORFA_ATTRIB_QUALITY, float(options.quality));
  // Volume is set here and kept out of `weights`, so MeterInputs multiplies by the gain itself.
  // Pan is different: Balance has already put it into the weights.
  ORFA_ChannelSetAttribute(input.channel, ORFA_ATTRIB_VOL, float(in.gain));
  ORFA_ChannelSetAttribute(input.channel, ORFA_ATTRIB_PAN, float(in.pan));
  // The factor scales the rate the samples are read at: a 44100 Hz file at 0.5 plays as 22050 Hz,
  // half as fast and an octave lower.
  if (in.rate_factor != 1.0)
    ORFA_ChannelSetAttribute(input.channel, ORFA_ATTRIB_FREQ, float(input.rate * in.rate_factor));

  // Files are mixed to the frame: no ramp-in softens an input's first samples.
  uint32_t flags = Placement(in, M, input) | ORFA_MIXER_SOURCE_NORAMP;
  // Must follow Placement, which assigns the text this appends to, and the start frame worked out
  // above.
  DescribeTiming(in, mix, input);
  // The mixer takes positions in bytes of its float output: one second of a 48000 Hz stereo mix is
  // 48000 * 8 = 384000. A length of 0 is passed when there is no --limit, and the input's own end
  // then decides.
  uint64_t start = input.start_frame * mix.frame_bytes;
  uint64_t length = in.limit > 0 ? input.play_frames * mix.frame_bytes : 0;
  input.has_tap = true;
  BOOL ok = ORFA_Mixer_StreamAddChannelEx(mix.mixer, input.channel, flags | ORFA_MIXER_SOURCE_BUFFER,
                                          start, length);
  if (!ok && ORFA_ErrorGetCode() == ORFA_ERROR_UNKNOWN) {
    // Without its data tap the input is still mixed; only its peak goes unmeasured.
    input.has_tap = false;
    ok = ORFA_Mixer_StreamAddChannelEx(mix.mixer, input.channel, flags, start, length);
  }
  if (!ok) {
    int code = ORFA_ErrorGetCode();
    // Errors the user can cure by other options exit as usage errors; any other code is reported
    // as a library failure.
    if (code == ORFA_ERROR_SPEAKER)
      return Fail(failure, kExitUsage, who + ": the mix has no speaker pair " +
                                           std::to_string(in.speaker_pair) + " for it");
    if (code == ORFA_ERROR_FORMAT)
      return Fail(failure, kExitUsage, who + ": too many channels for a matrix");
    return Fail(failure, kExitFailure, who + ": the mixer refused it (error " + std::to_string(code) + ")");
  }

  // The user's matrix comes first, then the standard downmix; null means the mixer keeps the
  // placement the flags chose. The mixer is handed M * S floats: the columns were checked above,
  // the rows in CheckWhole.
  const float *matrix = in.has_matrix ? in.matrix.data() : input.downmix.empty() ? nullptr : input.downmix.data();
  if (matrix && !ORFA_Mixer_ChannelSetMatrix(input.channel, matrix))
    return Fail(failure, kExitFailure, who + ": the mixer refused the matrix (error " +
                                           std::to_string(ORFA_ErrorGetCode()) + ")");
  // Replaces the zeros left by Placement with the gains in force, including those the library
  // picks for its own downmix. MeterInputs and MixResolution both work from these weights.
  if (flags & (ORFA_MIXER_SOURCE_MATRIX | ORFA_MIXER_SOURCE_DOWNMIX))
    ORFA_Mixer_ChannelGetMatrix(input.channel, input.weights.data());

  // A fade-out is counted back from the end of what is heard, so an endless input gets no
  // envelope, nor does one that is not heard at all.
  if ((in.fade_in > 0 || in.fade_out > 0) && heard != kEndless && heard > 0) {
    input.fade = BuildFade(fade_in, fade_out, heard);
    std::vector<EnvelopeNode> nodes;
    // The mixer wants byte positions, while `input.fade` stays in frames for FadeValue and
    // FadeMax.
    for (const FadeNode &n : input.fade) nodes.push_back({n.frame * mix.frame_bytes, n.value});
    if (!ORFA_Mixer_ChannelSetEnvelope(input.channel, ORFA_MIXER_ENV_VOL, nodes.data(),
                                       uint32_t(nodes.size())))
      return Fail(failure, kExitFailure, who + ": the mixer refused the fade (error " +
                                             std::to_string(ORFA_ErrorGetCode()) + ")");
  }
  return true;
}

}  // namespace

// The library opens a path, so standard input is first spooled to a file and raw data unpacked
// into one. A channel that was opened is left in `input` even when a later step fails; ReleaseMix
// frees it.
bool OpenInput(const InputOptions &in, size_t index, MixInput &input, Failure &failure) {
  std::string who = "input " + std::to_string(index + 1) + " (" + (in.path == "-" ? "standard input" : in.path) + ")";
  std::string path = in.path;
  Spool spool, unpacked;
  if (path == "-") {
    if (!SpoolStandardInput(in.type, spool, failure)) return false;
    path = spool.path;
  } else {
    struct stat st;
    // Tested before the library sees the path, so that the message can carry the system's own
    // reason instead of an error number.
    if (stat(path.c_str(), &st) != 0)
      return Fail(failure, kExitInput, "cannot open " + who + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return Fail(failure, kExitInput, "cannot open " + who + ": it is a directory");
    if (access(path.c_str(), R_OK) != 0)
      return Fail(failure, kExitInput, "cannot open " + who + ": " + std::strerror(errno));
  }
  if (IsRaw(in)) {
    // Raw data from standard input passes through both files: the spool is unpacked, then released
    // whether that worked or not, and the unpacked file takes its place.
    bool ok = UnpackRaw(path, in, who, unpacked, failure);
    ReleaseSpool(spool);
    if (!ok) return false;
    path = unpacked.path;
  }
  CheckInputEnd(path, who);
  input.who = who;
  // Reads the file by its path, so it has to come before the temporary files are released.
  input.resolution = FileResolution(path);
  uint32_t flags = ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | (in.loop ? ORFA_SAMPLE_LOOP : 0);
  input.channel = ORFA_StreamCreateFile(path.c_str(), flags);
  // Taken straight after the open, before the releases below can disturb it. Those run on success
  // and failure alike, so no early return leaves a temporary file behind.
  int code = ORFA_ErrorGetCode();
  ReleaseSpool(spool);
  ReleaseSpool(unpacked);
  if (!input.channel) {
    if (code == ORFA_ERROR_FILEFORM)
      return Fail(failure, kExitInput, who + ": unsupported file format");
    if (code == ORFA_ERROR_NOTAVAIL)
      return Fail(failure, kExitInput, who + ": this build of liborfa reads no sound files");
    return Fail(failure, kExitInput, "cannot read " + who + " (error " + std::to_string(code) + ")");
  }
  ORFA_CHANNELINFO info;
  // A count or rate of 0 is refused here because both are divisors later, in the line for
  // file_frames and in AttachInput.
  if (!ORFA_ChannelGetInfo(input.channel, &info) || info.chans == 0 || info.rate == 0)
    return Fail(failure, kExitInput, who + ": no channel information");
  input.rate = info.rate;
  input.chans = info.chans;
  uint64_t bytes = ORFA_ChannelGetLength(input.channel, ORFA_POS_BYTE);
  // Four bytes a float sample: 384000 bytes of stereo are 48000 frames. An unknown length is
  // stored as 0.
  input.file_frames = bytes == ORFA_FAIL64 ? 0 : bytes / (uint64_t(info.chans) * 4);
  return true;
}

// Samples the lower of the two ramps at each place where it changes slope; straight lines between
// these nodes give the whole curve. A fade-in of 100 and fade-out of 200 over 1000 frames give (0,
// 0), (100, 1), (800, 1), (1000, 0).
std::vector<FadeNode> BuildFade(uint64_t fade_in, uint64_t fade_out, uint64_t frames) {
  auto value = [&](double t) {
    double v = 1.0;
    if (fade_in) v = std::min(v, t / double(fade_in));
    if (fade_out) v = std::min(v, (double(frames) - t) / double(fade_out));
    return std::clamp(v, 0.0, 1.0);
  };
  // The lower of two ramps bends only at the ramps' own ends and where they cross.
  std::vector<double> points = {0.0, double(frames)};
  // A fade-in longer than the input is cut to its end, where the value stays below 1.
  if (fade_in) points.push_back(double(std::min(fade_in, frames)));
  // A fade-out as long as the input or longer has no bend inside it. The input then starts
  // part-way down: 200 frames of fade over 100 frames begin at 0.5.
  if (fade_out && fade_out < frames) points.push_back(double(frames - fade_out));
  if (fade_in && fade_out) {
    // Solves t / fade_in = (frames - t) / fade_out. Fades of 80 and 60 over 100 frames cross at
    // 100 * 80 / 140 = 57.1, at a value of 0.71. The test below keeps the point only where both
    // ramps are under way.
    double cross = double(frames) * double(fade_in) / double(fade_in + fade_out);
    if (cross < double(fade_in) && cross > double(frames) - double(fade_out)) points.push_back(cross);
  }
  std::sort(points.begin(), points.end());
  std::vector<FadeNode> nodes;
  for (double t : points) {
    uint64_t frame = static_cast<uint64_t>(std::llround(t));
    // Two points can round to one frame. Keeping only the first leaves the frames strictly rising,
    // which FadeValue needs because it divides by their difference.
    if (!nodes.empty() && nodes.back().frame == frame) continue;
    nodes.push_back({frame, static_cast<float>(value(t))});
  }
  return nodes;
}

float FadeValue(const std::vector<FadeNode> &fade, uint64_t frame) {
  // No envelope counts as full volume, so callers can multiply without testing for one.
  if (fade.empty()) return 1.0f;
  if (frame <= fade.front().frame) {
    if (fade.front().frame == 0) return fade.front().value;
    double t = double(frame) / double(fade.front().frame);  // from the start value 1
    return static_cast<float>(1.0 + t * (fade.front().value - 1.0));
  }
  for (size_t i = 1; i < fade.size(); i++) {
    // The earlier tests have ruled out frames up to the previous node, so the difference cannot
    // wrap. Between (800, 1) and (1000, 0), frame 850 gives t = 0.25 and a value of 0.75.
    if (frame <= fade[i].frame) {
      double t = double(frame - fade[i - 1].frame) / double(fade[i].frame - fade[i - 1].frame);
      return static_cast<float>(fade[i - 1].value + t * (fade[i].value - fade[i - 1].value));
    }
  }
  // Past the last node its value holds.
  return fade.back().value;
}

// The fade is straight between nodes, so its maximum over a range lies at either end or on a node
// inside. With a node of 1 at frame 100, a range of 50 to 150 gives 1 even if both ends are lower.
float FadeMax(const std::vector<FadeNode> &fade, uint64_t from, uint64_t to) {
  float v = std::max(FadeValue(fade, from), FadeValue(fade, to));
  for (const FadeNode &n : fade)
    if (n.frame > from && n.frame < to) v = std::max(v, n.value);
  return v;
}

// The order matters: device, configuration, inputs, mix rate, mixer, attachment. The rate may come
// from the first input, and the mixer cannot be created without it.
bool BuildMix(const MixOptions &options, Mix &mix, Failure &failure) {
  // The device only owns the channels; nothing is played, so its clock is manual. Speaker
  // pairs follow the file's channel order (pair 2 = channels 3 and 4).
  if (!ORFA_Init(0, 48000, ORFA_DEVICE_MANUAL_CLOCK | ORFA_DEVICE_NATIVE_ORDER))
    return Fail(failure, kExitFailure, "cannot start liborfa (error " + std::to_string(ORFA_ErrorGetCode()) + ")");
  mix.host_ready = true;
  // Resampled inputs keep an exact time base at the large pulls RunMix makes, through
  // filters with fixed band edges and no floor from blending between phases.
  ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, 1);
  ORFA_SetConfig(CONFIG_MIX_FILTER_DESIGN, 1);
  mix.inputs.resize(options.inputs.size());
  for (size_t i = 0; i < options.inputs.size(); i++) {
    // Only a pointer is kept, so `options` and its input list must outlive the mix and stay
    // unchanged.
    mix.inputs[i].options = &options.inputs[i];
    if (!OpenInput(options.inputs[i], i, mix.inputs[i], failure)) {
      ReleaseMix(mix);
      return false;
    }
  }

  // Relies on at least one input, which CheckWhole guarantees. The range test that follows matters
  // for a rate taken from a file, as --rate was checked when it was parsed.
  mix.rate = options.rate ? options.rate : mix.inputs[0].rate;
  if (mix.rate < kMinRate || mix.rate > kMaxRate) {
    Fail(failure, kExitUsage, mix.inputs[0].who + ": its rate, " + std::to_string(mix.rate) +
                                  " Hz, is no mix rate (" + std::to_string(kMinRate) + " to " +
                                  std::to_string(kMaxRate) + "): give --rate HZ");
    ReleaseMix(mix);
    return false;
  }
  mix.channels = options.channels;
  mix.format = options.format;
  // The mixer always gives floats: the output file quantises and dithers them.
  mix.frame_bytes = mix.channels * 4;
  // A length that rounds to no frame writes none, as sox does.
  mix.length_frames = options.length > 0 ? Frames(options.length, mix.rate) : kEndless;
  uint32_t flags = ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT;
  // Ending when idle, blocks end with the last input; otherwise silence runs to --length.
  flags |= options.end_when_idle ? ORFA_MIXER_END_WHEN_IDLE : ORFA_MIXER_WHOLE_BLOCKS;
  mix.mixer = ORFA_Mixer_StreamCreate(mix.rate, mix.channels, flags);
  if (!mix.mixer) {
    Fail(failure, kExitFailure, "cannot create the mixer (error " + std::to_string(ORFA_ErrorGetCode()) + ")");
    ReleaseMix(mix);
    return false;
  }

  uint64_t expected = 0;
  for (size_t i = 0; i < options.inputs.size(); i++) {
    if (!AttachInput(options, i, mix, failure)) {
      ReleaseMix(mix);
      return false;
    }
    const MixInput &input = mix.inputs[i];
    // The latest end among the inputs: ends at 480000 and 600000 give 600000.
    if (input.play_frames != kEndless) expected = std::max(expected, input.start_frame + input.play_frames);
  }
  bool has_length = mix.length_frames != kEndless;
  // The length replaces that estimate when the mix runs on through silence, when no input gave
  // one, or when it cuts the inputs short: with a length of 540000 the 600000 becomes 540000. An
  // endless input, handled next, runs to the length, or leaves 0 when there is none.
  if (has_length && (!options.end_when_idle || expected == 0 || expected > mix.length_frames))
    expected = mix.length_frames;
  for (const MixInput &input : mix.inputs)
    if (input.play_frames == kEndless) expected = has_length ? mix.length_frames : 0;
  mix.expected_frames = expected;
  return true;
}

// Uses the file streams, so it has to run before ReleaseMix zeroes them.
void WarnInputLosses(const Mix &mix) {
  for (const MixInput &input : mix.inputs) WarnDecodeLoss(input.channel, input.who);
}

// Needs the weights AttachInput leaves, so call it after BuildMix. Pan has no test of its own: it
// shows up as a weight other than 1.
uint32_t MixResolution(const Mix &mix) {
  if (mix.output_gain != 1.0f) return kUnrounded;
  uint32_t bits = 0;
  std::vector<uint32_t> feeds(mix.channels, 0);
  for (const MixInput &input : mix.inputs) {
    const InputOptions &in = *input.options;
    if (input.rate != mix.rate || in.rate_factor != 1.0 || in.gain != 1.0 || !input.fade.empty())
      return kUnrounded;
    for (uint32_t r = 0; r < mix.channels; r++)
      for (uint32_t c = 0; c < input.chans; c++) {
        float w = input.weights[size_t(r) * input.chans + c];
        if (w == 0.0f) continue;
        // The count goes up only for a weight of exactly 1, and a second input channel in the same
        // mix channel ends the search, since a sum can need more bits. One mono input copied into
        // two mix channels passes, as each is fed once.
        if (w != 1.0f || ++feeds[r] > 1) return kUnrounded;
      }
    // A 16-bit and a 24-bit input in separate channels make a 24-bit mix.
    bits = std::max(bits, input.resolution);
  }
  return bits;
}

// Works at any stage of BuildMix and again afterwards, because each handle is tested first and
// cleared once freed.
void ReleaseMix(Mix &mix) {
  // Freeing the mixer detaches every input; the device then frees the file streams.
  if (mix.mixer) ORFA_StreamFree(mix.mixer);
  mix.mixer = 0;
  for (MixInput &input : mix.inputs) {
    if (input.channel) ORFA_StreamFree(input.channel);
    input.channel = 0;
  }
  if (mix.host_ready) ORFA_Free();
  mix.host_ready = false;
}

}  // namespace mix
