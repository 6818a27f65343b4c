// A private sound server for playback tests: a PulseAudio daemon in a temporary
// runtime folder with one float32 null sink, reached through PULSE_SERVER, and
// recordings of that sink's monitor. Every process here is started by the test and
// ended by its pid. Free of the test framework: the latency benchmark runs it too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

// Waits up to `seconds` for `done`, looking every millisecond.
template <typename F>
bool WaitFor(double seconds, F done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct PulseDaemon {
  std::string dir;     // runtime folder, removed by StopPulseDaemon
  std::string server;  // "unix:<dir>/native", also set as PULSE_SERVER
  pid_t pid = -1;
  uint32_t rate = 0;
};

// Why the daemon cannot be used here, or "" when its programs are installed.
std::string PulseMissing();
// Starts the daemon with a stereo float32 null sink "out" at `rate` (and one more
// for each of `more_sinks`, by that name) and waits until it accepts clients; false
// with `why` set when it does not come up.
bool StartPulseDaemon(PulseDaemon &daemon, uint32_t rate, std::string *why,
                      const std::vector<std::string> &more_sinks = {});
// Ends the daemon (if it still runs) and removes its folder; PULSE_SERVER is unset.
void StopPulseDaemon(PulseDaemon &daemon);

// Records a null sink's monitor as raw float32 stereo frames into `path`.
pid_t StartMonitorRecording(const PulseDaemon &daemon, const std::string &path,
                            const std::string &sink = "out");
void StopMonitorRecording(pid_t recorder);
std::vector<float> ReadRawFloats(const std::string &path);
// Frames captured into `path` so far.
uint64_t CapturedFrames(const std::string &path);

// Waits up to `seconds` until the recording in `path` holds `frames` frames from its
// first sound on: the recorder writes what the server delivers when it gets to run,
// which under load can be well after the sound was played. False if it never does.
bool WaitForRecordedFrames(const std::string &path, uint64_t frames, double seconds);
// The same for the whole of `signal` (frames of 2 floats) from its first sound to its end.
bool WaitForRecording(const std::string &path, const std::vector<float> &signal, double seconds);
// Where `signal` (frames of 2 floats) lies in `capture`: the first frame that is not
// digital silence, refined by cross-correlation over a few frames around it; -1
// when the capture holds nothing but silence.
long AlignCapture(const std::vector<float> &capture, const std::vector<float> &signal);
// Residual energy of capture (from `offset`) against signal, in dB below the signal.
double ResidualDb(const std::vector<float> &capture, long offset, const std::vector<float> &signal);

}  // namespace testkit
