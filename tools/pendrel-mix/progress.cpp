/*
 * Turns a count of frames into one terminal line, rewritten in place. StartProgress must come
 * first: it sets the rate Draw divides by and the start time ElapsedSeconds measures from, even
 * when drawing is disabled. UpdateProgress drops calls that come too soon after the last draw;
 * EndProgress draws regardless.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace mix {

namespace {

constexpr int kBarWidth = 30;

void Draw(Progress &p, uint64_t done) {
  double elapsed = ElapsedSeconds(p);
  double mixed = double(done) / p.rate;
  std::string bar;
  char tail[128];
  if (p.total_frames) {
    double part = std::min(1.0, double(done) / double(p.total_frames));
    // Adding 0.5 rounds to the nearest cell: a quarter done is 7.5 of 30, so 8 are filled.
    int filled = int(part * kBarWidth + 0.5);
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "[" + std::string.
    bar.assign(1, '[').append(size_t(filled), '#').append(size_t(kBarWidth - filled), '-').append(1, ']');
    std::snprintf(tail, sizeof tail, " %3d%%  %.1f of %.1f s", int(part * 100.0 + 0.5), mixed,
                  double(p.total_frames) / p.rate);
  } else {
    std::snprintf(tail, sizeof tail, " %.1f s", mixed);
  }
  char speed[64] = "";
  if (p.playing && p.total_frames)
    std::snprintf(speed, sizeof speed, "  %.1f s left", std::max(0.0, double(p.total_frames) / p.rate - mixed));
  else if (!p.playing && elapsed > 0.0)
    std::snprintf(speed, sizeof speed, "  %.1fx real time", mixed / elapsed);
  // The carriage return restarts the line, and the closing escape erases what a longer previous
  // one left.
  std::fprintf(stderr, "\r%s%s  elapsed %.1f s%s\033[K", bar.c_str(), tail, elapsed, speed);
  std::fflush(stderr);
  p.last_draw = std::chrono::steady_clock::now();
}

}  // namespace

void StartProgress(Progress &p, bool enabled, uint64_t total_frames, uint32_t rate) {
  p.enabled = enabled;
  p.total_frames = total_frames;
  p.rate = rate;
  p.start = std::chrono::steady_clock::now();
  // Backdated past the 100 ms limit so that the first update draws at once.
  p.last_draw = p.start - std::chrono::seconds(1);
}

void UpdateProgress(Progress &p, uint64_t done) {
  if (!p.enabled) return;
  if (std::chrono::steady_clock::now() - p.last_draw < std::chrono::milliseconds(100)) return;
  Draw(p, done);
}

void EndProgress(Progress &p, uint64_t done) {
  if (!p.enabled) return;
  // An unknown or exceeded total becomes the final count, so the bar ends at 100%.
  if (p.total_frames < done) p.total_frames = done;
  Draw(p, done);
  std::fputc('\n', stderr);
}

double ElapsedSeconds(const Progress &p) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - p.start).count();
}

}  // namespace mix
