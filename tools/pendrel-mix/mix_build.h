// Building the mix: the host device, one decoding file stream per input, and the
// decoding mixer they are attached to with their placement, delay, length and fades.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mix_options.h"

namespace mix {

constexpr uint64_t kEndless = UINT64_MAX;

// A volume envelope node in mix frames from the input's start.
struct FadeNode {
  uint64_t frame;
  float value;
};

struct MixInput {
  const InputOptions *options = nullptr;
  std::string who;       // how messages name it
  uint32_t channel = 0;  // the decoding file stream, attached to the mixer
  uint32_t rate = 0;     // the file's rate and channels
  uint32_t chans = 0;
  uint64_t file_frames = 0;
  uint32_t resolution = 0;  // bits of its samples (FileResolution)
  uint64_t start_frame = 0;        // mix frames before it is heard
  uint64_t play_frames = kEndless;  // mix frames it is heard for
  std::vector<FadeNode> fade;       // empty: no volume envelope
  // Weight of input channel i in mix channel r at index r * chans + i, before volume
  // and fades: what the mixer's placement does to the input.
  std::vector<float> weights;
  std::vector<float> downmix;  // the standard downmix it is folded in with; empty: none
  std::string placement;
  bool has_tap = false;  // its data can be read back for its peak
  // Metering state.
  uint64_t bytes_read = 0;  // of the file stream, when the last block was metered
  double peak = 0.0;        // in the mix, linear
};

struct Mix {
  uint32_t mixer = 0;
  uint32_t rate = 0;
  uint32_t channels = 0;
  SampleFormat format = SampleFormat::S16;  // of the file; the mixer itself gives floats
  uint32_t frame_bytes = 0;     // of the float mix
  uint64_t length_frames = kEndless;  // --length
  uint64_t expected_frames = 0; // how long the mix will be, for the progress bar
  float output_gain = 1.0f;     // --loudness, --true-peak: applied to every block (PullMix)
  bool host_ready = false;
  std::vector<MixInput> inputs;
};

// Opens one input (path "-": standard input) as a decoding float file stream, with
// a message a user can act on; warns when its end is missing. Needs the host device.
bool OpenInput(const InputOptions &in, size_t index, MixInput &input, Failure &failure);
// Opens every input and builds the mixer. On failure everything made so far is
// released and `failure` says why.
bool BuildMix(const MixOptions &options, Mix &mix, Failure &failure);
// Warns of what each input's file could not decode.
void WarnInputLosses(const Mix &mix);
// The resolution of the mix's samples: the deepest input's where every mix sample is
// one input sample as it was (at the mix rate, unscaled, unfaded, alone in its
// channel), else kUnrounded.
uint32_t MixResolution(const Mix &mix);
// Frees the mixer, the inputs and the host device.
void ReleaseMix(Mix &mix);

// The fade's value at `frame` frames from the input's start.
float FadeValue(const std::vector<FadeNode> &fade, uint64_t frame);
// The largest fade value between two frames (inclusive).
float FadeMax(const std::vector<FadeNode> &fade, uint64_t from, uint64_t to);
// Volume envelope nodes for a fade-in and a fade-out (frames) over an input heard
// for `frames`; where the two overlap the lower of them wins.
std::vector<FadeNode> BuildFade(uint64_t fade_in, uint64_t fade_out, uint64_t frames);

}  // namespace mix
