// Inputs beyond what the host opens itself: standard input, and a check of a file's
// end, so that a truncated input is mixed with a warning rather than silently.
#pragma once

#include <cstdint>
#include <string>

#include "mix_options.h"

namespace mix {

// Standard input kept in a temporary file, so that the host can open and seek it:
// a file without a name, reached through its descriptor, or where a type must be
// named (or the file system has no such files) a named one.
struct Spool {
  std::string path;  // for the host to open
  int fd = -1;
  bool named = false;  // removed by ReleaseSpool
};

// Copies standard input into a spool (named with `type` as its extension, when
// given, for the file library's sake).
bool SpoolStandardInput(const std::string &type, Spool &spool, Failure &failure);
// Closes the spool and removes its name; the host's stream keeps what it opened.
void ReleaseSpool(Spool &spool);

// Warns, naming the input as `who`, when the file's header promises more sound than
// the file holds.
void CheckInputEnd(const std::string &path, const std::string &who);
// Warns, once the input has been read, of what its file stream could not decode,
// with the real counts.
void WarnDecodeLoss(uint32_t channel, const std::string &who);

// Whether the input is a raw file: --type raw, or a name ending in .raw without a type.
bool IsRaw(const InputOptions &in);
// Copies a raw file's samples as they are into an unnamed W64 file that the host
// can open (its path in `spool`), as the input's --rate, --channels and --format
// describe them.
bool UnpackRaw(const std::string &path, const InputOptions &in, const std::string &who, Spool &spool,
               Failure &failure);

// The bits of a file's integer samples (8 to 32); kUnrounded for float and lossy
// files, whose samples no integer file holds as they are.
uint32_t FileResolution(const std::string &path);

}  // namespace mix
