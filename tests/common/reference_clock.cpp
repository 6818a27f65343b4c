// The reference counter on the sound server (reference_clock.h).
#include "common/reference_clock.h"

#include <chrono>
#include <fstream>
#include <thread>

#ifdef PENDREL_HAVE_PULSE
#include <pulse/pulseaudio.h>
#endif

namespace testkit {

#ifdef PENDREL_HAVE_PULSE

// Carries a playing counter stream between the caller's thread and PulseAudio's main loop thread.
// StartReferenceClock builds the objects under the loop lock and sleeps until the callbacks, which
// get this struct as their user pointer, report a state change. From then on Write feeds the
// stream, and ReferenceFrame takes the lock to ask how far it has played.
struct ReferenceClock {
  pa_threaded_mainloop *loop = nullptr;
  pa_context *context = nullptr;
  pa_stream *stream = nullptr;
  uint32_t rate = 0;
  uint64_t next = 0;  // the counter frame the next write starts with; main loop thread
  std::vector<float> frames;
};

namespace {

// Wakes the thread sleeping in WaitState; the 0 means the loop does not wait for that thread to
// acknowledge.
void Signal(pa_context *, void *user) {
  pa_threaded_mainloop_signal(static_cast<ReferenceClock *>(user)->loop, 0);
}
void SignalStream(pa_stream *, void *user) { Signal(nullptr, user); }

// Every write goes to the place of its first frame, so that the counter's value is
// its stream position even after the server ran ahead of a late write.
void Write(pa_stream *stream, size_t bytes, void *user) {
  auto *clock = static_cast<ReferenceClock *>(user);
  const size_t count = bytes / 8;
  clock->frames.resize(2 * count);
  for (size_t i = 0; i < count; i++) {
    // Left holds n + 1, so frame 0 is 1/16777216 and differs from silence.
    clock->frames[2 * i] = float(double(clock->next + i + 1) / kCounterScale);
    clock->frames[2 * i + 1] = 0.0f;
  }
  // The offset is in bytes, 8 per frame: frame 480 goes to byte 3840. With no free callback the
  // library copies the data, so the buffer can be reused.
  pa_stream_write(stream, clock->frames.data(), count * 8, nullptr, int64_t(clock->next * 8), PA_SEEK_ABSOLUTE);
  clock->next += count;
}

// Call with the loop lock held: the wait releases it while sleeping and takes it again before
// returning. A wake-up may be for something else, so the state is read afresh each time.
template <typename Get, typename Good>
bool WaitState(ReferenceClock *clock, Get get, Good good, int ready) {
  for (;;) {
    int state = get();
    if (state == ready) return true;
    if (!good(state)) return false;
    pa_threaded_mainloop_wait(clock->loop);
  }
}

}  // namespace

ReferenceClock *StartReferenceClock(const std::string &sink, uint32_t rate, std::string *why) {
  auto *clock = new ReferenceClock;
  clock->rate = rate;
  clock->loop = pa_threaded_mainloop_new();
  clock->context = pa_context_new(pa_threaded_mainloop_get_api(clock->loop), "reference clock");
  pa_context_set_state_callback(clock->context, Signal, clock);
  // Held from before the loop starts, so no state change slips in between a check and its wait.
  pa_threaded_mainloop_lock(clock->loop);
  bool ok = pa_context_connect(clock->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0 &&
            pa_threaded_mainloop_start(clock->loop) == 0 &&
            WaitState(
                clock, [&] { return int(pa_context_get_state(clock->context)); },
                [](int s) { return PA_CONTEXT_IS_GOOD(pa_context_state_t(s)); }, PA_CONTEXT_READY);
  if (ok) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 2};
    clock->stream = pa_stream_new(clock->context, "reference clock", &spec, nullptr);
    pa_stream_set_state_callback(clock->stream, SignalStream, clock);
    pa_stream_set_write_callback(clock->stream, Write, clock);
    // 50 ms with 10 ms requests: the server asks the sink for (50 - 2 * 10) / 2 ms.
    // No prebuffering: the stream plays from its start and goes on through a late write.
    pa_buffer_attr attr{uint32_t(-1), uint32_t(pa_usec_to_bytes(50000, &spec)), 0,
                        uint32_t(pa_usec_to_bytes(10000, &spec)), uint32_t(-1)};
    // Timing updates arrive only now and then; interpolation lets the reported time advance
    // between them.
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                   PA_STREAM_AUTO_TIMING_UPDATE);
    ok = pa_stream_connect_playback(clock->stream, sink.c_str(), &attr, flags, nullptr, nullptr) == 0 &&
         WaitState(
             clock, [&] { return int(pa_stream_get_state(clock->stream)); },
             [](int s) { return PA_STREAM_IS_GOOD(pa_stream_state_t(s)); }, PA_STREAM_READY);
  }
  // Read the error while the context still exists; StopReferenceClock releases it.
  if (!ok) *why = std::string("the reference stream did not start: ") + pa_strerror(pa_context_errno(clock->context));
  // Stopping the loop joins its thread, which must not be done with the lock held.
  pa_threaded_mainloop_unlock(clock->loop);
  if (!ok) {
    StopReferenceClock(clock);
    return nullptr;
  }
  // The server's timing settles over its first answers: wait for a tenth of a second played.
  for (int i = 0; i < 2000 && ReferenceFrame(clock) < int64_t(rate / 10); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return clock;
}

int64_t ReferenceFrame(ReferenceClock *clock) {
  pa_usec_t played = 0;
  pa_threaded_mainloop_lock(clock->loop);
  int got = pa_stream_get_time(clock->stream, &played);
  pa_threaded_mainloop_unlock(clock->loop);
  // Microseconds to frames: 100000 at 48000 Hz gives 4800. Without timing data yet the result is
  // -1.
  return got == 0 ? int64_t(played * clock->rate / 1000000) : -1;
}

void StopReferenceClock(ReferenceClock *clock) {
  if (!clock) return;
  // Once the loop thread has ended no callback can touch the clock, so the rest needs no lock. The
  // loop goes last because the context uses its API.
  if (clock->loop) pa_threaded_mainloop_stop(clock->loop);
  if (clock->stream) {
    pa_stream_disconnect(clock->stream);
    pa_stream_unref(clock->stream);
  }
  if (clock->context) {
    pa_context_disconnect(clock->context);
    pa_context_unref(clock->context);
  }
  if (clock->loop) pa_threaded_mainloop_free(clock->loop);
  delete clock;
}

#else

struct ReferenceClock {};

ReferenceClock *StartReferenceClock(const std::string &, uint32_t, std::string *why) {
  *why = "built without libpulse";
  return nullptr;
}
int64_t ReferenceFrame(ReferenceClock *) { return -1; }
void StopReferenceClock(ReferenceClock *) {}

#endif

CounterRecording DecodeCounter(const std::vector<float> &capture) {
  CounterRecording r;
  size_t j = 0;
  while (j + 1 < capture.size() && capture[j] == 0.0f) j += 2;
  // All silence or empty: the result keeps first 0 and no frames.
  if (j + 1 >= capture.size()) return r;
  r.first = uint64_t(double(capture[j]) * kCounterScale) - 1;
  for (; j + 1 < capture.size(); j += 2) {
    // A frame the counter lost plays as silence in its place.
    uint64_t n = capture[j] == 0.0f ? r.Last() : uint64_t(double(capture[j]) * kCounterScale) - 1;
    // Last() is the frame due at this position: with first 100 and 3 frames stored it is 103, so
    // decoding 105 sets gap to 103. Later mismatches leave it alone.
    if (n != r.Last() && !r.gap) r.gap = r.Last();
    r.right.push_back(capture[j + 1]);
  }
  return r;
}

uint64_t LastCounterRecorded(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::streamoff size = in.tellg();
  if (size < 8) return 0;
  float frame[2];
  // Rounds down to whole frames, as the recorder may be mid-write: of 4100 bytes, the frame at
  // 4088 is read.
  in.seekg(size / 8 * 8 - 8);
  in.read(reinterpret_cast<char *>(frame), 8);
  return frame[0] == 0.0f ? 0 : uint64_t(double(frame[0]) * kCounterScale);
}

}  // namespace testkit
