#include "play.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "channel_layout.h"
#include "orfa.h"
#include "pendrel.h"
#include "run_mix.h"
#include "signals.h"

namespace mix {

namespace {

constexpr uint32_t kPlayDevice = 1;  // ORFA's first real output: the sound server
// The latency asked of the server. A mix played from files waits for nobody, while a gap
// breaks it: a busy machine stalls the device's refills for longer than the host's 40 ms
// default. An interrupt still falls silent at once (closing the device drops it).
constexpr uint32_t kPlayLatencyMs = 250;

// What the play stream's procedure works with. It runs on the host's update thread;
// the main thread reads `done`, `failed` and `failure` only after the stream is freed,
// and watches for signals itself (freeing the stream stops the procedure).
struct Player {
  Mix *m = nullptr;
  OutputFile *out = nullptr;
  OutputMeter *meter = nullptr;
  uint64_t done = 0;  // frames taken from the mixer
  int empty_blocks = 0;
  // A mix of more than 2 channels is played folded to stereo (2 rows of m->channels
  // gains, PlayFold); mono and stereo as they are (the host sends mono to both sides).
  std::vector<float> fold;
  double heard_peak = 0.0;  // of what was sent to the server
  std::vector<float> block;  // the mix before the fold
  uint32_t play_chans = 0;
  bool failed = false;
  Failure failure;
};

// The fold of a mix of `channels` into stereo: the standard downmix for 3 to 8;
// beyond, odd channels (1, 3, ...) to the left and even ones to the right, each side
// at 1 over its count, so that full scale on every channel cannot clip.
std::vector<float> PlayFold(uint32_t channels) {
  if (channels <= 2) return {};
  if (channels <= 8) return StandardDownmix(channels, 2);
  std::vector<float> fold(size_t(2) * channels, 0.0f);
  const uint32_t left = (channels + 1) / 2, right = channels / 2;
  for (uint32_t c = 0; c < channels; c++) fold[(c & 1) * channels + c] = 1.0f / float(c & 1 ? right : left);
  return fold;
}

// Stereo frames from `frames` frames of the mix, through the fold's two rows.
void Fold(const std::vector<float> &fold, const float *in, uint32_t chans, uint32_t frames, float *out) {
  for (uint32_t f = 0; f < frames; f++, in += chans) {
    float left = 0.0f, right = 0.0f;
    for (uint32_t c = 0; c < chans; c++) {
      left += fold[c] * in[c];
      right += fold[chans + c] * in[c];
    }
    out[2 * f] = left;
    out[2 * f + 1] = right;
  }
}

// Fills the play stream's buffer from the decoding mixer, writing each block to the
// file too. Pulls of at most 4096 frames, as for a mix to a file.
uint32_t PlayProc(uint32_t, void *buffer, uint32_t length, void *user) {
  Player &p = *static_cast<Player *>(user);
  Mix &m = *p.m;
  const uint32_t block_frames = 4096;
  const uint32_t play_bytes = p.play_chans * 4;
  uint8_t *to = static_cast<uint8_t *>(buffer);
  uint32_t filled = 0;
  while (length - filled >= play_bytes) {
    if (p.failed) return filled | ORFA_STREAMPROC_END;
    uint64_t want = std::min<uint64_t>(block_frames, (length - filled) / play_bytes);
    want = std::min<uint64_t>(want, m.length_frames - p.done);
    if (!want) return filled | ORFA_STREAMPROC_END;
    uint8_t *mixed = to + filled;
    if (!p.fold.empty()) {
      p.block.resize(size_t(want) * m.channels);
      mixed = reinterpret_cast<uint8_t *>(p.block.data());
    }
    uint32_t got = PullMix(m, mixed, uint32_t(want * m.frame_bytes));
    if (got == ORFA_FAIL32) return filled | ORFA_STREAMPROC_END;  // every input has ended
    uint32_t frames = got / m.frame_bytes;
    if (!frames) {
      if (++p.empty_blocks > 1000) {
        p.failed = true;
        p.failure = {kExitFailure, "the mixer stopped producing data"};
        return filled | ORFA_STREAMPROC_END;
      }
      continue;
    }
    p.empty_blocks = 0;
    const float *floats = reinterpret_cast<const float *>(mixed);
    if (p.out && !WriteFrames(*p.out, floats, frames, p.failure)) {
      p.failed = true;
      return filled | ORFA_STREAMPROC_END;
    }
    MeterOutput(*p.meter, floats, frames, m.channels, m.format);
    MeterInputs(m, p.done, frames);
    if (!p.fold.empty()) Fold(p.fold, floats, m.channels, frames, reinterpret_cast<float *>(to + filled));
    const float *sent = reinterpret_cast<const float *>(to + filled);
    for (uint32_t i = 0; i < frames * p.play_chans; i++) p.heard_peak = std::max(p.heard_peak, double(std::fabs(sent[i])));
    p.done += frames;
    filled += frames * play_bytes;
  }
  return filled;
}

// Opens the output device with the stop signals blocked, so that the threads the host
// starts for it inherit the mask and every signal reaches the main thread.
bool OpenPlayDevice(uint32_t device, uint32_t rate) {
  sigset_t stops, old;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, &old);
  ORFA_SetConfig(ORFA_CONFIG_DEV_BUFFER, kPlayLatencyMs);
  bool ok = ORFA_Init(int(device), rate, 0);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// The device of the server's output named by `spec`: its number, its name or its
// description; 0 when there is none.
uint32_t FindPlayDevice(const std::string &spec) {
  if (spec.empty()) return kPlayDevice;
  ORFA_DEVICEINFO info;
  bool number = spec.find_first_not_of("0123456789") == std::string::npos && spec.size() < 4;
  if (number) {
    uint32_t n = uint32_t(std::stoul(spec));
    return n >= kPlayDevice && ORFA_GetDeviceInfo(n, &info) ? n : 0;
  }
  for (uint32_t n = kPlayDevice; ORFA_GetDeviceInfo(n, &info); n++)
    if (spec == info.driver || spec == info.name) return n;
  return 0;
}

}  // namespace

bool ListPlayDevices(std::FILE *to, Failure &failure) {
  ORFA_DEVICEINFO info;
  uint32_t n = kPlayDevice;
  for (; ORFA_GetDeviceInfo(n, &info) && *info.driver; n++)
    std::fprintf(to, "%u  %s  (%s)%s\n", n, info.driver, info.name, n == kPlayDevice ? "  default" : "");
  if (n == kPlayDevice)
    return Fail(failure, kExitOutput, "no sound server answered (is PulseAudio or PipeWire running? "
                                      "PULSE_SERVER names another one)");
  return true;
}

bool PlayMix(Mix &m, const std::string &device_spec, OutputFile *out, OutputMeter &meter, Progress &progress,
             Failure &failure) {
  const uint32_t device = FindPlayDevice(device_spec);
  if (!device)
    return Fail(failure, kExitOutput, "cannot play: the sound server has no output '" + device_spec +
                                          "' (see --list-devices)");
  if (!OpenPlayDevice(device, m.rate)) {
    int code = ORFA_ErrorGetCode();
    return Fail(failure, kExitOutput,
                code == ORFA_ERROR_DRIVER
                    ? "cannot play: no sound server answered (is PulseAudio or PipeWire running? "
                      "PULSE_SERVER names another one)"
                    : "cannot play: the host refused its output device (error " + std::to_string(code) + ")");
  }
  Player p;
  p.m = &m;
  p.out = out;
  p.meter = &meter;
  p.fold = PlayFold(m.channels);
  p.play_chans = p.fold.empty() ? m.channels : 2;
  progress.playing = true;
  uint32_t stream = ORFA_StreamCreate(m.rate, p.play_chans, ORFA_SAMPLE_FLOAT, PlayProc, &p);
  bool ok = stream && ORFA_ChannelPlay(stream, FALSE);
  if (!ok) Fail(failure, kExitFailure, "cannot play: error " + std::to_string(ORFA_ErrorGetCode()));
  bool lost = false;
  while (ok && !CaughtSignal()) {
    ORFA_INFO info{};
    if (ORFA_GetInfo(&info) && info.lost) {
      lost = true;
      break;
    }
    if (ORFA_ChannelIsActive(stream) == ORFA_ACTIVE_STOPPED) break;
    UpdateProgress(progress, ORFA_ChannelGetPosition(stream, ORFA_POS_FRAME));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Freeing the stream waits for its procedure; closing the device drops whatever the
  // server still holds, so an interrupted play falls silent at once.
  if (stream) ORFA_StreamFree(stream);
  ORFA_Free();
  if (!p.fold.empty()) meter.heard_peak = p.heard_peak;
  ORFA_SetDevice(0);
  if (!ok) return false;
  if (CaughtSignal())
    return Fail(failure, InterruptedExitCode(),
                out ? "interrupted; the output file was removed" : "interrupted");
  if (lost) return Fail(failure, kExitOutput, "the sound server went away while playing");
  if (p.failed) {
    failure = p.failure;
    return false;
  }
  return true;
}

}  // namespace mix
