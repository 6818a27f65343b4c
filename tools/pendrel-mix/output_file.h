// Writing the mix with libsndfile. The file is written under a temporary name beside
// the target and renamed only when the mix has succeeded, so a failed or interrupted
// mix never leaves a partial file behind.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mix_options.h"

namespace mix {

struct OutputFile {
  std::string path;       // where the mix goes
  std::string temp_path;  // where it is written meanwhile
  std::string kind;       // "WAV 16-bit", for the summary
  int sf_format = 0;
  SNDFILE *file = nullptr;
  SampleFormat format = SampleFormat::S16;
  uint32_t channels = 0;
  std::vector<short> convert;  // 8-bit samples widened for writing
};

// Picks the file format from the path's extension and the mix format; fails when the
// extension is unknown or the format cannot hold such samples.
bool ChooseOutputFormat(const std::string &path, SampleFormat format, uint32_t channels,
                        uint32_t rate, OutputFile &out, Failure &failure);
// Creates the temporary file.
bool OpenOutput(OutputFile &out, uint32_t rate, Failure &failure);
// Appends frames in the mix's own sample format.
bool WriteFrames(OutputFile &out, const void *data, uint32_t frames, Failure &failure);
// Closes the file and moves it to its name.
bool FinishOutput(OutputFile &out, Failure &failure);
// Closes and removes the temporary file; harmless when nothing was opened.
void DiscardOutput(OutputFile &out);

}  // namespace mix
