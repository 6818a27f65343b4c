// Writing the mix with libsndfile. A file is written beside its target without a
// name (or, where the file system cannot, under a hidden one) and renamed over the
// target only when the mix has succeeded, so a failed, interrupted or killed mix
// never leaves a partial file behind; standard output, pipes and devices get the
// finished file copied from an unnamed temporary one, for formats whose header is
// written last.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channel_layout.h"
#include "mix_options.h"
#include "quantise.h"

namespace mix {

struct OutputFile {
  std::string path;       // as given; "-" is standard output
  std::string target;     // the file replaced: the path, or where its symbolic link leads
  std::string temp_path;  // its hidden name beside the target, until the rename
  std::string kind;       // "WAV 16-bit", for the summary
  int sf_format = 0;
  SNDFILE *file = nullptr;
  SampleFormat format = SampleFormat::S16;
  uint32_t channels = 0;
  bool lossy = false;          // the encoder takes the float mix as it is
  int fd = -1;                 // the file libsndfile writes; closed here
  bool unnamed = false;        // fd has no name yet (it gets temp_path at the end)
  bool spooled = false;        // fd is copied to stream_fd at the end
  int stream_fd = -1;          // standard output, a pipe or a device
  bool own_stream_fd = false;  // opened here, so closed here
  std::vector<Speaker> speakers;  // of each channel; empty: the file names none
  std::vector<uint32_t> order;  // file channel k carries mix channel order[k]; empty: as is
  Quantiser quantiser;
  std::vector<int32_t> ints;
  std::vector<float> reordered;
};

// "standard output" or the path, for messages.
std::string OutputName(const OutputFile &out);

// Picks the file format from `type` (an extension) or else the path's extension and
// the sample format; fails when the extension is unknown or the format cannot hold
// such samples. `speakers` is the layout the file names (empty: none).
bool ChooseOutputFormat(const std::string &path, const std::string &type, SampleFormat format,
                        bool dither, uint32_t channels, uint32_t rate,
                        const std::vector<Speaker> &speakers, OutputFile &out, Failure &failure);
// libsndfile's subtype for integer or float samples of `format` in a `major` format.
int PcmSubtype(int major, SampleFormat format);
// Creates the temporary file; refuses an existing file that is not writable.
bool OpenOutput(OutputFile &out, uint32_t rate, Failure &failure);
// Appends float frames of the mix (full scale 1.0).
bool WriteFrames(OutputFile &out, const float *data, uint32_t frames, Failure &failure);
// Closes the file and moves it to its name (or copies it to its stream).
bool FinishOutput(OutputFile &out, Failure &failure);
// Closes and removes the temporary file; harmless when nothing was opened.
void DiscardOutput(OutputFile &out);

}  // namespace mix
