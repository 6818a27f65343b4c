// The progress bar on standard error: shown only on a terminal, redrawn a few times
// a second, with elapsed time and speed as a multiple of real time.
#pragma once

#include <chrono>
#include <cstdint>

namespace mix {

struct Progress {
  bool enabled = false;
  uint64_t total_frames = 0;  // 0: unknown
  uint32_t rate = 0;
  bool playing = false;  // --play: the frames are those heard; shows the time left
  std::chrono::steady_clock::time_point start, last_draw;
};

void StartProgress(Progress &progress, bool enabled, uint64_t total_frames, uint32_t rate);
void UpdateProgress(Progress &progress, uint64_t done_frames);
// Draws the final state and ends the line.
void EndProgress(Progress &progress, uint64_t done_frames);
// Seconds since StartProgress.
double ElapsedSeconds(const Progress &progress);

}  // namespace mix
