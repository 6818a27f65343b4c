// A clock on the sound server that owes nothing to the library under test: a stream
// of its own plays a counter on the left of a sink, and the server's timing of that
// stream says which counter frame is being played now. Recorded from the sink's
// monitor, every frame then carries its own time in the counter's frames, and what
// another player put on the right is read against it. Free of the test framework:
// the latency benchmark runs it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

struct ReferenceClock;

// Starts the counter on `sink` of the server in PULSE_SERVER at `rate` and waits
// until the server plays it; null with `why` set when it cannot. Its stream asks the
// sink for about 15 ms, and it never waits to refill: a late write loses frames but
// never moves the counter against the server's clock.
ReferenceClock *StartReferenceClock(const std::string &sink, uint32_t rate, std::string *why);
// The counter frame the server plays now (its frame n is the recorded value n + 1).
int64_t ReferenceFrame(ReferenceClock *clock);
void StopReferenceClock(ReferenceClock *clock);

// A monitor recording (frames of 2 floats) by counter frame: `right[n - first]` is
// what was heard on the right with counter frame n; `gap` is the first counter frame
// not recorded in its place, or 0. A frame the counter lost (left silent) keeps its
// place.
struct CounterRecording {
  uint64_t first = 0;
  std::vector<float> right;
  uint64_t gap = 0;
  uint64_t Last() const { return first + right.size(); }
  float RightAt(uint64_t n) const { return n >= first && n < Last() ? right[n - first] : 0.0f; }
};
// The counter is exact up to 2^24 frames (nearly 6 minutes at 48 kHz).
constexpr double kCounterScale = 16777216.0;
CounterRecording DecodeCounter(const std::vector<float> &capture);
// One past the counter frame last recorded in the raw capture at `path`, 0 for none yet.
uint64_t LastCounterRecorded(const std::string &path);

}  // namespace testkit
