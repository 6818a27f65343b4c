// pendrel-mix split: one input read once through split streams into several files,
// each with its own channel map, written side by side.
#pragma once

namespace mix {

// Runs `pendrel-mix split ...`; argv[0] is "split". Returns the exit code.
int RunSplit(int argc, char **argv);

}  // namespace mix
