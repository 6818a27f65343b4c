// Inputs beyond what the host opens itself: standard input, and a check of a file's
// end, so that a truncated input is mixed with a warning rather than silently.
#pragma once

#include <string>

#include "mix_options.h"

namespace mix {

// Copies standard input into a temporary file (named with `type` as its extension,
// when given, for the file library's sake) and gives its path; the caller removes it.
bool SpoolStandardInput(const std::string &type, std::string &path, Failure &failure);

// Warns, naming the input as `who`, when the file's header promises more sound than
// the file holds, or when its last frames cannot be decoded.
void CheckInputEnd(const std::string &path, const std::string &who);

}  // namespace mix
