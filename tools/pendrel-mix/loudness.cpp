#include "loudness.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#ifdef PENDREL_HAVE_EBUR128
#include <ebur128.h>
#endif

#include "channel_layout.h"

namespace mix {

#ifdef PENDREL_HAVE_EBUR128

namespace {

// BS.1770 weighs the speakers between 60 and 120 degrees off centre by 1.41: the
// surrounds of 5.1 (WAVE's back pair) and the sides of 6.1 and 7.1, whose back pair
// is behind the listener. The LFE is not measured.
int Role(Speaker s, bool has_sides) {
  switch (s) {
    case Speaker::FL: return EBUR128_LEFT;
    case Speaker::FR: return EBUR128_RIGHT;
    case Speaker::FC: return EBUR128_CENTER;
    case Speaker::LFE: return EBUR128_UNUSED;
    case Speaker::BL: return has_sides ? EBUR128_Mp135 : EBUR128_LEFT_SURROUND;
    case Speaker::BR: return has_sides ? EBUR128_Mm135 : EBUR128_RIGHT_SURROUND;
    case Speaker::BC: return EBUR128_Mp180;
    case Speaker::SL: return EBUR128_Mp090;
    case Speaker::SR: return EBUR128_Mm090;
  }
  return EBUR128_LEFT;
}

// Blocks of the mix on their way to the meter; at most kQueued wait, so the mix
// waits for the meter rather than buffer ahead of it.
constexpr size_t kQueued = 8;

struct Work {
  ebur128_state *state = nullptr;
  uint32_t channels = 0;
  std::thread thread;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::vector<float>> queue;
  std::vector<std::vector<float>> spare;  // blocks measured, kept for reuse
  bool finished = false;
};

void Measure(Work &w) {
  std::unique_lock<std::mutex> hold(w.lock);
  while (true) {
    w.changed.wait(hold, [&] { return !w.queue.empty() || w.finished; });
    if (w.queue.empty()) return;
    std::vector<float> block = std::move(w.queue.front());
    w.queue.pop_front();
    hold.unlock();
    ebur128_add_frames_float(w.state, block.data(), block.size() / w.channels);
    hold.lock();
    w.spare.push_back(std::move(block));
    w.changed.notify_all();
  }
}

}  // namespace

bool LoudnessAvailable() { return true; }

std::string LoudnessLibrary() {
  int major = 0, minor = 0, patch = 0;
  ebur128_get_version(&major, &minor, &patch);
  char text[48];
  std::snprintf(text, sizeof text, "libebur128 %d.%d.%d", major, minor, patch);
  return text;
}

bool StartLoudness(LoudnessMeter &meter, uint32_t channels, uint32_t rate) {
  // The histogram keeps the meter's memory fixed however long the mix.
  ebur128_state *state = ebur128_init(
      channels, rate, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM);
  if (!state) return false;
  std::vector<Speaker> layout = StandardLayout(channels);
  bool has_sides = false;
  for (Speaker s : layout) has_sides |= s == Speaker::SL;
  // Without a standard layout every channel counts once.
  for (uint32_t c = 0; c < channels; c++)
    ebur128_set_channel(state, c, layout.empty() ? EBUR128_LEFT : Role(layout[c], has_sides));
  Work *w = new Work;
  w->state = state;
  w->channels = channels;
  // Started with the stop signals blocked: they reach the main thread, which acts on them.
  sigset_t stops, old;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, &old);
  w->thread = std::thread(Measure, std::ref(*w));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  meter.work = w;
  return true;
}

void MeasureLoudness(LoudnessMeter &meter, const float *frames, uint32_t count) {
  Work *w = static_cast<Work *>(meter.work);
  if (!w || !count) return;
  std::unique_lock<std::mutex> hold(w->lock);
  w->changed.wait(hold, [&] { return w->queue.size() < kQueued; });
  std::vector<float> block;
  if (!w->spare.empty()) {
    block = std::move(w->spare.back());
    w->spare.pop_back();
  }
  block.assign(frames, frames + size_t(count) * w->channels);
  w->queue.push_back(std::move(block));
  w->changed.notify_all();
}

Loudness FinishLoudness(LoudnessMeter &meter) {
  Loudness l;
  Work *w = static_cast<Work *>(meter.work);
  if (!w) return l;
  {
    std::lock_guard<std::mutex> hold(w->lock);
    w->finished = true;
  }
  w->changed.notify_all();
  w->thread.join();
  l.measured = ebur128_loudness_global(w->state, &l.integrated) == EBUR128_SUCCESS;
  if (ebur128_loudness_range(w->state, &l.range) != EBUR128_SUCCESS) l.range = 0.0;
  for (uint32_t c = 0; c < w->channels; c++) {
    double peak = 0.0;
    if (ebur128_true_peak(w->state, c, &peak) == EBUR128_SUCCESS) l.true_peak = std::max(l.true_peak, peak);
  }
  ebur128_destroy(&w->state);
  delete w;
  meter.work = nullptr;
  return l;
}

#else

bool LoudnessAvailable() { return false; }
std::string LoudnessLibrary() { return "no libebur128 (built without loudness measurement)"; }
bool StartLoudness(LoudnessMeter &, uint32_t, uint32_t) { return false; }
void MeasureLoudness(LoudnessMeter &, const float *, uint32_t) {}
Loudness FinishLoudness(LoudnessMeter &) { return Loudness(); }

#endif

std::string DescribeLoudness(const Loudness &l) {
  char text[96];
  if (!std::isfinite(l.integrated)) return "silent";
  double peak = l.true_peak > 0.0 ? 20.0 * std::log10(l.true_peak) : -HUGE_VAL;
  std::snprintf(text, sizeof text, "%.1f LUFS, range %.1f LU, true peak %.1f dBTP", l.integrated, l.range, peak);
  return text;
}

}  // namespace mix
