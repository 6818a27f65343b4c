// Real output: a device whose clock is the sound server's. Its playing channels are
// summed into one float stream to the server; what is heard is what the server
// reports as played.
//
// Threads: libpulse runs its own main loop thread, which asks for the server's
// timing every period, keeps the answers and counts underruns. The device's update
// thread wakes every period (and at once for a retraction) and does everything
// else: it reads the server's clock, consumes what was played from each channel's
// buffer (firing syncs, ending streams), refills, and keeps the server's queue a
// device buffer ahead. It takes a ChannelLock and the main loop lock one after the
// other, never one inside the other.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <thread>

#include "host.h"

#ifdef ORFA_HAVE_PULSE
#include <pulse/pulseaudio.h>
#endif

namespace orfa {

#ifdef ORFA_HAVE_PULSE

namespace {

constexpr uint32_t kOutputChannels = 2;
constexpr uint32_t kFrameBytes = sizeof(float) * kOutputChannels;
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kStartWait = std::chrono::seconds(1);
constexpr auto kRetractWait = std::chrono::milliseconds(5);  // for the server's timing answer

}  // namespace

struct ServerOutput {
  uint32_t device = 0;
  uint32_t rate = 0;
  pa_threaded_mainloop *loop = nullptr;
  pa_context *context = nullptr;
  pa_stream *stream = nullptr;

  std::thread updater;
  std::mutex wake_lock;
  std::condition_variable wake;
  bool woken = false;
  bool stop = false;
  bool close_on_exit = false;  // closed from its own thread: the thread frees it

  // The stream's buffer as the server granted it, and the refill period (the
  // server's minimum request), in device frames.
  uint32_t buffer_frames = 0;
  uint32_t period_frames = 0;

  // Main loop lock: the server's latest answer to a timing request, and whether
  // one is out.
  pa_timing_info timing{};
  bool timing_valid = false;
  bool timing_asked = false;
  // Asks for the timing each period, on libpulse's thread: the request is made (and
  // allocated) there, not on the update thread.
  pa_time_event *timing_timer = nullptr;
  std::atomic<uint64_t> timing_answers{0};
  std::atomic<bool> started{false};  // the server has answered that the stream plays
  std::atomic<bool> awaiting_timing{true};  // a thread waits for the next answer

  // Update thread. Device frame n is byte n * kFrameBytes of the server's queue for
  // the stream: every write names its place, so a retraction writes over what was
  // sent ahead.
  uint64_t written_frames = 0;  // where the next write goes
  // What the sink held ahead of the listener in the last answers while playing: it
  // takes data in blocks, so the largest of these, and the sink latency the stream
  // asked for (a sink serves the lowest its streams ask), bound how far past the
  // played position it has read.
  uint64_t sink_held[16] = {};
  // How long the last answers took to come back, half the round trip each: a write
  // takes about as long to reach the server, longer on a busy machine.
  uint64_t transport_us[16] = {};
  // How long the last passes took from reading the server's clock to their write:
  // the new mix of a retraction is that much later on its way.
  uint64_t pass_us[16] = {};
  uint64_t passes = 0;
  uint64_t answers_seen = 0;
  uint32_t sink_asked_us = 0;
  uint64_t heard_frames = 0;    // the played position last reported; never steps back
  std::vector<float> mix;
  std::vector<float> convert;
  std::atomic<bool> retract{false};

  std::atomic<uint32_t> underruns{0};
  std::atomic<uint32_t> latency_us{0};
  std::atomic<uint32_t> buffer_us{0};
  std::atomic<uint32_t> period_us{0};
  std::atomic<bool> *lost = nullptr;  // the device's: set when the server goes away
};

namespace {

void Wake(ServerOutput *out) {
  {
    std::lock_guard<std::mutex> hold(out->wake_lock);
    out->woken = true;
  }
  out->wake.notify_all();
}

// libpulse callbacks, on its main loop thread with the main loop lock held.
void OnContextState(pa_context *, void *user) {
  auto *out = static_cast<ServerOutput *>(user);
  pa_threaded_mainloop_signal(out->loop, 0);
  Wake(out);
}
void OnStreamState(pa_stream *, void *user) { OnContextState(nullptr, user); }
void OnUnderflow(pa_stream *, void *user) { static_cast<ServerOutput *>(user)->underruns++; }
void OnConnectTimeout(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *user) {
  auto *out = static_cast<ServerOutput *>(user);
  pa_context_disconnect(out->context);  // the wait below then sees a failed context
}
void OnTiming(pa_stream *stream, int success, void *user) {
  auto *out = static_cast<ServerOutput *>(user);
  out->timing_asked = false;
  const pa_timing_info *timing = success ? pa_stream_get_timing_info(stream) : nullptr;
  if (!timing) return;
  out->timing = *timing;
  out->timing_valid = true;
  out->timing_answers++;
  if (timing->playing) out->started = true;
  // Only a retraction, or the opening, waits for an answer; otherwise the thread
  // keeps to the server's requests and its period.
  if (out->awaiting_timing) Wake(out);
}

bool ContextGood(pa_context *context) { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); }

void OnTimingTimer(pa_mainloop_api *, pa_time_event *event, const struct timeval *, void *user) {
  auto *out = static_cast<ServerOutput *>(user);
  if (!out->timing_asked && pa_stream_get_state(out->stream) == PA_STREAM_READY) {
    pa_operation *asked = pa_stream_update_timing_info(out->stream, OnTiming, out);
    out->timing_asked = asked != nullptr;
    if (asked) pa_operation_unref(asked);
  }
  pa_context_rttime_restart(out->context, event, pa_rtclock_now() + out->period_us.load());
}

// Connects the context and the playback stream; false when no server answers, it
// refuses the stream, or the time runs out. Called with the main loop lock held.
bool Connect(ServerOutput *out, const char *sink) {
  pa_context_set_state_callback(out->context, OnContextState, out);
  if (pa_context_connect(out->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  pa_time_event *timeout = pa_context_rttime_new(
      out->context, pa_rtclock_now() + pa_usec_t(std::chrono::microseconds(kConnectTimeout).count()),
      OnConnectTimeout, out);
  while (pa_context_get_state(out->context) != PA_CONTEXT_READY && ContextGood(out->context))
    pa_threaded_mainloop_wait(out->loop);
  bool ready = pa_context_get_state(out->context) == PA_CONTEXT_READY;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, out->rate, uint8_t(kOutputChannels)};
  if (ready) {
    out->stream = pa_stream_new(out->context, "playback", &spec, nullptr);
    ready = out->stream != nullptr;
  }
  if (ready) {
    pa_stream_set_state_callback(out->stream, OnStreamState, out);
    pa_stream_set_underflow_callback(out->stream, OnUnderflow, out);
    // The whole latency is the device buffer: the server gives the sink half of
    // what two refill periods leave. A period of 7/20 of it leaves the sink 3/20,
    // well under a period, so that a retraction is heard within one.
    pa_buffer_attr attr;
    const uint32_t target = uint32_t(pa_usec_to_bytes(pa_usec_t(DevBufferMs()) * 1000, &spec));
    attr.maxlength = uint32_t(-1);
    attr.tlength = target;
    attr.prebuf = uint32_t(-1);
    attr.minreq = std::max<uint32_t>(target * 7 / 20 / kFrameBytes, 1) * kFrameBytes;
    attr.fragsize = uint32_t(-1);
    // The played position comes from the update thread's own timing requests, one
    // each period, interpolated between them: the server's own interpolation waits
    // for several answers before it moves.
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_NOT_MONOTONIC);
    ready = pa_stream_connect_playback(out->stream, sink, &attr, flags, nullptr, nullptr) == 0;
    while (ready && pa_stream_get_state(out->stream) == PA_STREAM_CREATING && ContextGood(out->context))
      pa_threaded_mainloop_wait(out->loop);
    ready = ready && pa_stream_get_state(out->stream) == PA_STREAM_READY;
  }
  if (timeout) pa_threaded_mainloop_get_api(out->loop)->time_free(timeout);
  if (ready) {
    const pa_buffer_attr *granted = pa_stream_get_buffer_attr(out->stream);
    ready = granted != nullptr;
    if (ready) {
      out->buffer_frames = std::max<uint32_t>(granted->tlength / kFrameBytes, 1);
      out->period_frames = std::clamp<uint32_t>(granted->minreq / kFrameBytes, 1, out->buffer_frames);
      out->buffer_us = uint32_t(pa_bytes_to_usec(granted->tlength, &spec));
      out->period_us = uint32_t(pa_bytes_to_usec(uint64_t(out->period_frames) * kFrameBytes, &spec));
      uint64_t periods = 2 * uint64_t(out->period_frames);
      out->sink_asked_us = out->buffer_frames > periods
                               ? uint32_t(pa_bytes_to_usec((out->buffer_frames - periods) / 2 * kFrameBytes, &spec))
                               : 0;
      out->timing_timer = pa_context_rttime_new(out->context, pa_rtclock_now(), OnTimingTimer, out);
      ready = out->timing_timer != nullptr;
    }
  }
  return ready;
}

void Disconnect(ServerOutput *out) {
  if (out->loop) {
    pa_threaded_mainloop_lock(out->loop);
    if (out->timing_timer) pa_threaded_mainloop_get_api(out->loop)->time_free(out->timing_timer);
    if (out->stream) pa_stream_disconnect(out->stream);
    if (out->context) pa_context_disconnect(out->context);
    pa_threaded_mainloop_unlock(out->loop);
    pa_threaded_mainloop_stop(out->loop);
  }
  if (out->stream) pa_stream_unref(out->stream);
  if (out->context) pa_context_unref(out->context);
  if (out->loop) pa_threaded_mainloop_free(out->loop);
  delete out;
}

// The server's clock now, in device frames, from its last timing answer: `read` is
// what it has taken from the stream's queue, `played` what has reached the listener
// (read less what the sink holds). Both move on with the wall clock since the answer
// while the stream plays, so that they move from the first period on.
struct ServerClock {
  uint64_t read = 0;
  uint64_t played = 0;
  uint64_t answered_read = 0;  // read as the server answered, without the interpolation
};

ServerClock ReadServerClock(const pa_timing_info &timing, bool valid, uint32_t rate, uint32_t most_ahead) {
  ServerClock clock;
  if (!valid || timing.read_index < 0) return clock;
  clock.answered_read = uint64_t(timing.read_index) / kFrameBytes;
  uint64_t ahead = 0;
  if (timing.playing)
    ahead = std::min<uint64_t>(uint64_t(pa_timeval_age(&timing.timestamp)) * rate / 1000000, most_ahead);
  clock.read = clock.answered_read + ahead;
  uint64_t held = uint64_t(timing.sink_usec) * rate / 1000000;
  clock.played = clock.read > held ? clock.read - held : 0;
  return clock;
}

// The bytes of a channel's buffer heard by device frame `played`: whole spans that
// have been played, and the played part of the one playing now. With the
// ChannelLock and m held.
struct HeardClock {
  uint64_t played;
};

uint64_t HeardBytes(Channel *ch, void *context) {
  uint64_t played = static_cast<HeardClock *>(context)->played;
  uint64_t target = ch->consumed;
  auto &spans = ch->sent_spans;
  while (!spans.empty()) {
    const SentSpan &s = spans.front();
    if (s.frame + s.frames <= played) {
      target = std::max(target, s.from + s.bytes);
      spans.pop_front();
      continue;
    }
    if (s.frame < played) {
      uint64_t part = uint64_t(s.bytes / ch->frame_bytes) * (played - s.frame) / s.frames;
      target = std::max(target, s.from + part * ch->frame_bytes);
    }
    break;
  }
  return target - ch->consumed;
}

// The resampling step of a channel on the device, 32.32.
uint64_t SendStep(const ServerOutput *out, const Channel *ch) { return (uint64_t(ch->rate) << 32) / out->rate; }

// Takes back what a channel sent for device frames from `frame` on: its first byte
// not sent moves back to the one mixed into that frame. A channel whose buffer was
// emptied since (stop, seek, restart) sends from its new data. With the
// ChannelLock and m held.
void TakeBack(const ServerOutput *out, Channel *ch, uint64_t frame) {
  auto &spans = ch->sent_spans;
  while (!spans.empty()) {
    SentSpan &s = spans.back();
    if (s.frame >= frame) {
      ch->sent = s.from;
      ch->send_phase = s.phase;
      spans.pop_back();
      continue;
    }
    if (s.frame + s.frames > frame) {
      const uint32_t keep = uint32_t(frame - s.frame);
      const uint64_t at = ch->rate == out->rate ? uint64_t(keep) << 32 : s.phase + uint64_t(keep) * SendStep(out, ch);
      s.frames = keep;
      s.bytes = uint32_t(at >> 32) * ch->frame_bytes;
      ch->sent = s.from + s.bytes;
      ch->send_phase = at & 0xFFFFFFFFu;
    }
    break;
  }
  if (ch->sent < ch->consumed) {
    ch->sent = ch->consumed;
    ch->send_phase = 0;
    spans.clear();
  }
}

// Adds `frames` device frames of a playing channel, from the first byte of its
// buffer not sent yet, into `mix`, and records where they went. The channel's own
// rate is followed by linear interpolation when it differs from the device's
// (phase in 32.32 fixed point). With the ChannelLock held.
void MixChannel(ServerOutput *out, Channel *ch, uint32_t frames, float *mix) {
  std::lock_guard<std::mutex> hold(ch->m);
  if (ch->freed || ch->capacity == 0) return;
  if (ch->sent < ch->consumed) {  // the buffer was emptied (stop, seek) since the last mix
    ch->sent = ch->consumed;
    ch->send_phase = 0;
  }
  const uint32_t fb = ch->frame_bytes;
  uint64_t avail = (ch->written - ch->sent) / fb;
  if (avail == 0) return;
  uint32_t n, used, needed;
  const uint64_t step = SendStep(out, ch);
  const uint64_t phase = ch->send_phase;
  if (ch->rate == out->rate) {
    n = uint32_t(std::min<uint64_t>(frames, avail));
    used = needed = n;
  } else {
    uint64_t limit = avail << 32;
    if (phase >= limit) return;
    n = uint32_t(std::min<uint64_t>(frames, (limit - phase - 1) / step + 1));
    uint64_t end = phase + uint64_t(n) * step;
    used = uint32_t(std::min<uint64_t>(end >> 32, avail));
    ch->send_phase = used == (end >> 32) ? end & 0xFFFFFFFFu : 0;
    needed = uint32_t(std::min<uint64_t>(((end - step) >> 32) + 2, avail));
  }
  // The frames from `sent` on, as floats.
  out->convert.resize(size_t(needed) * ch->chans);
  uint8_t *raw = reinterpret_cast<uint8_t *>(out->convert.data());
  uint32_t at = uint32_t((ch->head + (ch->sent - ch->consumed)) % ch->capacity);
  uint32_t bytes = needed * fb;
  uint32_t first = std::min(bytes, ch->capacity - at);
  std::memcpy(raw, ch->ring.data() + at, first);
  std::memcpy(raw + first, ch->ring.data(), bytes - first);
  if (ch->sample_size != 4) ConvertToFloat(raw, out->convert.data(), needed * ch->chans, ch->sample_size);

  // Volume, then pan as a balance: the far side is turned down, the near side kept.
  float volume = ch->attributes[ORFA_ATTRIB_VOL];
  float pan = ch->attributes[ORFA_ATTRIB_PAN];
  if (!(volume == volume)) volume = 0.0f;
  pan = (pan == pan) ? std::clamp(pan, -1.0f, 1.0f) : 0.0f;
  float gain[2] = {volume * std::min(1.0f, 1.0f - pan), volume * std::min(1.0f, 1.0f + pan)};
  const float *in = out->convert.data();
  const uint32_t chans = ch->chans;
  for (uint32_t k = 0; k < n; k++) {
    float *o = mix + size_t(k) * kOutputChannels;
    if (ch->rate == out->rate) {
      const float *f = in + size_t(k) * chans;
      if (chans == 1) {
        o[0] += f[0] * gain[0];
        o[1] += f[0] * gain[1];
      } else {
        for (uint32_t c = 0; c < chans; c++) o[c & 1] += f[c] * gain[c & 1];
      }
      continue;
    }
    uint64_t p = phase + uint64_t(k) * step;
    uint32_t i = uint32_t(p >> 32);
    float t = float(p & 0xFFFFFFFFu) * (1.0f / 4294967296.0f);
    const float *a = in + size_t(i) * chans;
    const float *b = i + 1 < needed ? a + chans : a;
    for (uint32_t c = 0; c < chans; c++) {
      float v = a[c] + (b[c] - a[c]) * t;
      if (chans == 1) {
        o[0] += v * gain[0];
        o[1] += v * gain[1];
      } else {
        o[c & 1] += v * gain[c & 1];
      }
    }
  }
  ch->sent_spans.push_back({out->written_frames, n, ch->sent, used * fb, phase});
  ch->sent += uint64_t(used) * fb;
}

// The server went away: every channel of the device stops, as ORFA_ChannelStop
// would stop it (auto-free streams are freed), and the device reports itself lost.
void EndDeviceStreams(ServerOutput *out) {
  *out->lost = true;
  for (ChannelRef &ch : DeviceChannels(out->device)) {
    uint32_t state = ch->state.load();
    if (!ch->decoding && state != ORFA_ACTIVE_STOPPED) ORFA_ChannelStop(ch->handle);
  }
}

// A channel started, stopped, paused or moved: everything sent for device frames
// from `frame` on (what the server has not taken yet) is mixed again.
void Retract(ServerOutput *out, uint64_t frame) {
  if (frame >= out->written_frames) return;
  Scratch<ChannelRef> channels;
  DeviceChannels(out->device, &channels.v);
  for (ChannelRef &ch : channels.v) {
    if (ch->decoding) continue;
    ChannelLockGuard lock(ch.get());
    std::lock_guard<std::mutex> hold(ch->m);
    TakeBack(out, ch.get(), frame);
  }
  out->written_frames = frame;
}

// Where a retraction starts: past what the server has read, since it drops what is
// written behind that (a late start loses its first frames, a late stop plays on).
// The sink reads in blocks of the latency asked of it, and a timer sink takes a
// second block when the first leaves it short: what it has read may lie up to two
// blocks past the played position, or more where the answers have seen it hold
// more. It moves on while the new mix is on its way: 2 ms, the longest recent
// transport time of an answer and the longest recent pass from clock to write.
uint64_t RetractFrom(const ServerOutput *out, const ServerClock &clock) {
  uint64_t held = *std::max_element(std::begin(out->sink_held), std::end(out->sink_held));
  uint64_t block = std::min<uint64_t>(std::max<uint64_t>(held, 2 * uint64_t(out->sink_asked_us)) * out->rate / 1000000,
                                      out->buffer_frames);
  uint64_t read = std::max(clock.read, clock.played + block);
  uint64_t transport = *std::max_element(std::begin(out->transport_us), std::end(out->transport_us));
  uint64_t pass = *std::max_element(std::begin(out->pass_us), std::end(out->pass_us));
  uint64_t on_its_way = std::min<uint64_t>(2000 + transport + pass, 1000000) * out->rate / 1000000;
  return read + std::min<uint64_t>(on_its_way, out->period_frames);
}

// Copies the server's last timing answer and, with `now`, has the next one asked for
// at once; false when the server or the stream went away.
bool ReadTiming(ServerOutput *out, bool now, pa_timing_info *timing, bool *valid) {
  pa_threaded_mainloop_lock(out->loop);
  bool good = ContextGood(out->context) && pa_stream_get_state(out->stream) == PA_STREAM_READY;
  if (good) {
    *timing = out->timing;
    *valid = out->timing_valid;
    if (now) pa_context_rttime_restart(out->context, out->timing_timer, pa_rtclock_now());
  }
  pa_threaded_mainloop_unlock(out->loop);
  return good;
}

void UpdateLoop(ServerOutput *out) {
  SetThreadDevice(out->device);
  const auto period = std::chrono::microseconds(std::max<uint32_t>(out->period_us.load(), 1000));
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(out->wake_lock);
      out->wake.wait_for(hold, period, [&] { return out->woken || out->stop; });
      out->woken = false;
      if (out->stop) break;
    }
    // The server's clock as last answered. A retraction asks for a new answer and
    // waits for it (a short while at most): it must not start behind what the
    // server has read since.
    const bool retract = out->retract.exchange(false);
    const uint64_t answers = out->timing_answers.load();
    pa_timing_info timing{};
    bool valid = false;
    bool good = ReadTiming(out, retract, &timing, &valid);
    if (good && retract) {
      {
        out->awaiting_timing = true;
        std::unique_lock<std::mutex> hold(out->wake_lock);
        out->wake.wait_for(hold, kRetractWait, [&] { return out->timing_answers.load() != answers || out->stop; });
        out->awaiting_timing = false;
      }
      good = ReadTiming(out, false, &timing, &valid);
    }
    if (!good) {
      EndDeviceStreams(out);
      break;
    }
    ServerClock clock = ReadServerClock(timing, valid, out->rate, out->buffer_frames);
    const uint64_t answered = out->timing_answers.load();
    if (valid && timing.playing && answered != out->answers_seen) {
      out->sink_held[answered % std::size(out->sink_held)] = timing.sink_usec;
      out->transport_us[answered % std::size(out->transport_us)] = timing.transport_usec;
      out->answers_seen = answered;
    }
    // After an underrun the server may have read past what was written: what comes
    // next goes where it reads.
    out->written_frames = std::max(out->written_frames, clock.answered_read);
    out->heard_frames = std::max(out->heard_frames, std::min(clock.played, out->written_frames));
    uint64_t read = std::min(std::max(clock.read, out->heard_frames), out->written_frames);
    out->latency_us = uint32_t(std::min<uint64_t>((out->written_frames - out->heard_frames) * 1000000 / out->rate,
                                                  UINT32_MAX));

    HeardClock heard{out->heard_frames};
    StepDevice(out->device, 0, HeardBytes, &heard);
    const auto clock_read = std::chrono::steady_clock::now();
    if (retract) {
      // The step ran stream procedures and syncs, and the server read on meanwhile:
      // the place to write again is taken from its clock as it is now.
      ServerClock now = ReadServerClock(timing, valid, out->rate, out->buffer_frames);
      read = std::min(std::max(now.read, read), out->written_frames);
      Retract(out, std::max(read, RetractFrom(out, now)));
    }

    // The queue is kept a device buffer ahead of what the server has read.
    uint64_t queued = out->written_frames - read;
    if (queued >= out->buffer_frames) continue;
    uint32_t frames = uint32_t(out->buffer_frames - queued);
    out->mix.assign(size_t(frames) * kOutputChannels, 0.0f);
    Scratch<ChannelRef> channels;
    DeviceChannels(out->device, &channels.v);
    for (ChannelRef &ch : channels.v) {
      uint32_t state = ch->state.load();
      if (ch->decoding || (state != ORFA_ACTIVE_PLAYING && state != ORFA_ACTIVE_STALLED)) continue;
      ChannelLockGuard lock(ch.get());
      MixChannel(out, ch.get(), frames, out->mix.data());
    }
    pa_threaded_mainloop_lock(out->loop);
    pa_stream_write(out->stream, out->mix.data(), out->mix.size() * sizeof(float), nullptr,
                    int64_t(out->written_frames * kFrameBytes), PA_SEEK_ABSOLUTE);
    pa_threaded_mainloop_unlock(out->loop);
    out->written_frames += frames;
    out->pass_us[out->passes++ % std::size(out->pass_us)] = uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - clock_read).count());
  }
  if (out->close_on_exit) Disconnect(out);
}

}  // namespace

bool ServerOutputBuilt() { return true; }

ServerOutput *OpenServerOutput(uint32_t device, uint32_t rate, const char *sink, std::atomic<bool> *lost) {
  auto *out = new (std::nothrow) ServerOutput;
  if (!out) return nullptr;
  out->device = device;
  out->rate = rate;
  out->lost = lost;
  out->loop = pa_threaded_mainloop_new();
  if (out->loop) out->context = pa_context_new(pa_threaded_mainloop_get_api(out->loop), "liborfa");
  if (!out->context || pa_threaded_mainloop_start(out->loop) < 0) {
    Disconnect(out);
    return nullptr;
  }
  pa_threaded_mainloop_lock(out->loop);
  bool ready = Connect(out, sink);
  pa_threaded_mainloop_unlock(out->loop);
  if (!ready) {
    Disconnect(out);
    return nullptr;
  }
  // A write is at most a device buffer: the mix never grows while playing, nor the
  // conversion of stereo channels at up to twice the device's rate.
  out->mix.reserve(size_t(out->buffer_frames) * kOutputChannels);
  out->convert.reserve(size_t(out->buffer_frames) * 4 + 8);
  out->updater = std::thread(UpdateLoop, out);
  // The device is ready once the server plays the stream: when it starts, the sink
  // takes a block at once, and a retraction made before the server has said so could
  // start behind what it took.
  std::unique_lock<std::mutex> hold(out->wake_lock);
  out->wake.wait_for(hold, kStartWait, [&] { return out->started.load(); });
  out->awaiting_timing = false;
  return out;
}

void CloseServerOutput(ServerOutput *out) {
  {
    std::lock_guard<std::mutex> hold(out->wake_lock);
    out->stop = true;
  }
  out->wake.notify_all();
  // Closed from a callback on its own update thread: that thread frees it on its way out.
  if (out->updater.get_id() == std::this_thread::get_id()) {
    out->close_on_exit = true;
    out->updater.detach();
    return;
  }
  if (out->updater.joinable()) out->updater.join();
  Disconnect(out);
}

void ServerOutputInfo(const ServerOutput *out, ORFA_INFO *info) {
  info->latency_ms = (out->latency_us.load() + 999) / 1000;
  info->device_buffer_ms = (out->buffer_us.load() + 999) / 1000;
  info->device_period_us = out->period_us.load();
  info->underruns = out->underruns.load();
}

void RetractServerOutput(ServerOutput *out) {
  out->retract = true;
  Wake(out);
}

#else

struct ServerOutput {};
bool ServerOutputBuilt() { return false; }
ServerOutput *OpenServerOutput(uint32_t, uint32_t, const char *, std::atomic<bool> *) { return nullptr; }
void CloseServerOutput(ServerOutput *) {}
void ServerOutputInfo(const ServerOutput *, ORFA_INFO *) {}
void RetractServerOutput(ServerOutput *) {}

#endif

}  // namespace orfa
