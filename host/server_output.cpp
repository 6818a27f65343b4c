// Real output: a device whose clock is the sound server's. Its playing channels are
// summed into one float stream to the server; what is heard is what the server
// reports as played.
//
// Threads: libpulse runs its own main loop thread, whose callbacks only wake the
// device's update thread and count underruns. The update thread does everything
// else: it reads the server's clock, consumes what was played from each channel's
// buffer (firing syncs, ending streams), refills, and mixes what the server asks
// for. It takes a ChannelLock and the main loop lock one after the other, never
// one inside the other.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "host.h"

#ifdef ORFA_HAVE_PULSE
#include <pulse/pulseaudio.h>
#endif

namespace orfa {

#ifdef ORFA_HAVE_PULSE

namespace {

constexpr uint32_t kOutputChannels = 2;
constexpr auto kConnectTimeout = std::chrono::seconds(5);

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

  uint64_t written_frames = 0;  // frames ever written to the server (update thread)
  std::vector<float> mix;
  std::vector<float> convert;
  std::atomic<uint32_t> underruns{0};
  std::atomic<uint32_t> latency_us{0};
  std::atomic<uint32_t> buffer_us{0};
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
void OnWriteRequest(pa_stream *, size_t, void *user) { Wake(static_cast<ServerOutput *>(user)); }
void OnUnderflow(pa_stream *, void *user) { static_cast<ServerOutput *>(user)->underruns++; }
void OnConnectTimeout(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *user) {
  auto *out = static_cast<ServerOutput *>(user);
  pa_context_disconnect(out->context);  // the wait below then sees a failed context
}

bool ContextGood(pa_context *context) { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); }

// Connects the context and the playback stream; false when no server answers, it
// refuses the stream, or the time runs out. Called with the main loop lock held.
bool Connect(ServerOutput *out) {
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
    pa_stream_set_write_callback(out->stream, OnWriteRequest, out);
    pa_stream_set_underflow_callback(out->stream, OnUnderflow, out);
    // The server holds half of the host's buffer ahead of what is heard; the rest
    // of each channel's buffer is its reserve between update periods.
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(pa_usec_to_bytes(pa_usec_t(BufferMs()) * 500, &spec));
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    // The played time may step back when the server corrects its latency (a sink
    // waking with a long buffer shortens it); the channels' heard positions only
    // ever move forward.
    auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                   PA_STREAM_ADJUST_LATENCY | PA_STREAM_NOT_MONOTONIC);
    ready = pa_stream_connect_playback(out->stream, nullptr, &attr, flags, nullptr, nullptr) == 0;
    while (ready && pa_stream_get_state(out->stream) == PA_STREAM_CREATING && ContextGood(out->context))
      pa_threaded_mainloop_wait(out->loop);
    ready = ready && pa_stream_get_state(out->stream) == PA_STREAM_READY;
  }
  if (timeout) pa_threaded_mainloop_get_api(out->loop)->time_free(timeout);
  if (ready) {
    const pa_buffer_attr *granted = pa_stream_get_buffer_attr(out->stream);
    if (granted) out->buffer_us = uint32_t(pa_bytes_to_usec(granted->tlength, &spec));
  }
  return ready;
}

void Disconnect(ServerOutput *out) {
  if (out->loop) {
    pa_threaded_mainloop_lock(out->loop);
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
  const uint64_t step = (uint64_t(ch->rate) << 32) / out->rate;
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
  ch->sent_spans.push_back({out->written_frames, n, ch->sent, used * fb});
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

void UpdateLoop(ServerOutput *out) {
  SetThreadDevice(out->device);
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(out->wake_lock);
      out->wake.wait_for(hold, std::chrono::milliseconds(UpdatePeriodMs()),
                         [&] { return out->woken || out->stop; });
      out->woken = false;
      if (out->stop) break;
    }
    // The server's clock: what it has played, and how much it asks for.
    pa_usec_t played_us = 0, latency = 0;
    size_t writable = 0;
    pa_threaded_mainloop_lock(out->loop);
    bool good = ContextGood(out->context) && pa_stream_get_state(out->stream) == PA_STREAM_READY;
    if (good) {
      if (pa_stream_get_time(out->stream, &played_us) < 0) played_us = 0;
      int negative = 0;
      if (pa_stream_get_latency(out->stream, &latency, &negative) < 0 || negative) latency = 0;
      writable = pa_stream_writable_size(out->stream);
      if (writable == size_t(-1)) good = false;
    }
    pa_threaded_mainloop_unlock(out->loop);
    if (!good) {
      EndDeviceStreams(out);
      break;
    }
    out->latency_us = uint32_t(std::min<pa_usec_t>(latency, UINT32_MAX));

    HeardClock clock{std::min<uint64_t>(played_us * out->rate / 1000000, out->written_frames)};
    StepDevice(out->device, 0, HeardBytes, &clock);

    uint32_t frames = uint32_t(writable / (sizeof(float) * kOutputChannels));
    if (frames == 0) continue;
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
    pa_stream_write(out->stream, out->mix.data(), out->mix.size() * sizeof(float), nullptr, 0,
                    PA_SEEK_RELATIVE);
    pa_threaded_mainloop_unlock(out->loop);
    out->written_frames += frames;
  }
  if (out->close_on_exit) Disconnect(out);
}

}  // namespace

bool ServerOutputBuilt() { return true; }

ServerOutput *OpenServerOutput(uint32_t device, uint32_t rate, std::atomic<bool> *lost) {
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
  bool ready = Connect(out);
  pa_threaded_mainloop_unlock(out->loop);
  if (!ready) {
    Disconnect(out);
    return nullptr;
  }
  out->updater = std::thread(UpdateLoop, out);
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
  info->underruns = out->underruns.load();
}


#else

struct ServerOutput {};
bool ServerOutputBuilt() { return false; }
ServerOutput *OpenServerOutput(uint32_t, uint32_t, std::atomic<bool> *) { return nullptr; }
void CloseServerOutput(ServerOutput *) {}
void ServerOutputInfo(const ServerOutput *, ORFA_INFO *) {}

#endif

}  // namespace orfa
