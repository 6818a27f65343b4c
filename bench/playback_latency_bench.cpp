// How soon real output answers, Pendrel's device 1 beside OpenAL Soft, on one private
// sound server in one run. The program starts its own PulseAudio daemon with a float32
// null sink (and ends it by its pid), plays a reference counter on the sink's left
// through a stream of its own, and records the sink's monitor: every frame recorded
// then carries the server's time of its playing, whoever else played into it. Each
// player in turn plays a constant on the right, from a call to play to a call to stop,
// `kTrials` times. Counters, in milliseconds (median over the trials; _max the worst):
//   buffer       the stream's buffer latency as the server reports it (pactl list
//                sink-inputs, "Buffer Latency"), read while it plays
//   sink         the sink latency the server reports beside it
//   play_sound   from the call to play to its first frame at the monitor, in the
//                server's time
//   stop_silent  from the call to stop to the end of its sound there (OpenAL Soft:
//                alSourceStop)
//   pos_moves    from the call to play until the heard position reads more than 0
//                (Pendrel: ORFA_ChannelGetPosition mode 0; OpenAL Soft: the sample
//                offset less the latency, AL_SAMPLE_OFFSET_LATENCY_SOFT)
// The reference stream asks the sink for about 15 ms, so a player that asks for more
// gets that sink latency; it is the same for both. --trials=N sets the count,
// --dev-buffer=MS Pendrel's device buffer (ORFA_CONFIG_DEV_BUFFER; 40 by default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/pulse_daemon.h"
#include "common/reference_clock.h"
#include "pendrel.h"

#ifdef PENDREL_HAVE_OPENAL
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#endif

namespace {

constexpr uint32_t kRate = 48000;
constexpr float kLevel = 0.25f;
int g_trials = 7;
int g_dev_buffer = 0;  // option 27 for Pendrel's device; 0 leaves the default

testkit::PulseDaemon g_daemon;
testkit::ReferenceClock *g_clock = nullptr;
std::string g_capture;

int64_t Now() { return testkit::ReferenceFrame(g_clock); }
double Ms(int64_t frames) { return frames * 1000.0 / kRate; }

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits until the server has played `frames` more frames of the reference.
void WaitPlayed(int64_t frames) {
  const int64_t until = Now() + frames;
  while (Now() < until) Sleep(1);
}

// One play and stop: reference frames of the calls and of the position's first move,
// and the latencies the server reported meanwhile.
struct Trial {
  int64_t play_at = 0, moved_at = -1, stop_at = 0;
  double buffer_ms = -1, sink_ms = -1;
};

// The buffer and sink latency of the one sink input that is not the reference, from
// `pactl list sink-inputs` as a user would read them.
void ServerLatencies(Trial *t) {
  std::string command = "pactl --server=" + g_daemon.server + " list sink-inputs 2>/dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return;
  char line[1024];
  double buffer = -1, sink = -1;
  bool reference = false;
  auto take = [&] {
    if (!reference && buffer >= 0) {
      t->buffer_ms = buffer / 1000;
      t->sink_ms = sink / 1000;
    }
  };
  while (fgets(line, sizeof line, pipe)) {
    if (std::strncmp(line, "Sink Input #", 12) == 0) {
      take();
      buffer = sink = -1;
      reference = false;
    }
    std::sscanf(line, " Buffer Latency: %lf usec", &buffer);
    std::sscanf(line, " Sink Latency: %lf usec", &sink);
    if (std::strstr(line, "media.name = \"reference clock\"")) reference = true;
  }
  take();
  pclose(pipe);
}

// A player: play, the heard position, stop.
struct Player {
  void *self;
  bool (*play)(void *self);
  uint64_t (*position)(void *self);
  void (*stop)(void *self);
};

// The trials, then the recording read back for their sound.
bool RunTrials(const Player &p, std::vector<Trial> *trials, std::string *why) {
  trials->assign(size_t(g_trials), Trial{});
  for (Trial &t : *trials) {
    t.play_at = Now();
    if (!p.play(p.self)) {
      *why = "play failed";
      return false;
    }
    for (int i = 0; i < 4000 && t.moved_at < 0; i++) {
      if (p.position(p.self) > 0) t.moved_at = Now();
      else std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    WaitPlayed(kRate * 3 / 10);
    ServerLatencies(&t);
    t.stop_at = Now();
    p.stop(p.self);
    WaitPlayed(kRate * 3 / 10);
  }
  return true;
}

struct Figures {
  std::vector<double> buffer, sink, play_sound, stop_silent, pos_moves;
};

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Max(const std::vector<double> &v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }

bool Measure(const std::vector<Trial> &trials, Figures *f, std::string *why) {
  const int64_t end = Now();
  for (int i = 0; i < 5000 && int64_t(testkit::LastCounterRecorded(g_capture)) <= end; i++) Sleep(1);
  testkit::CounterRecording rec = testkit::DecodeCounter(testkit::ReadRawFloats(g_capture));
  if (rec.gap) {
    *why = "the reference counter is out of place from frame " + std::to_string(rec.gap);
    return false;
  }
  for (size_t i = 0; i < trials.size(); i++) {
    const Trial &t = trials[i];
    const int64_t next = i + 1 < trials.size() ? trials[i + 1].play_at : end;
    int64_t first = -1, last = -1;
    for (int64_t n = std::max<int64_t>(t.play_at, int64_t(rec.first)); n < next && n < int64_t(rec.Last()); n++) {
      if (rec.RightAt(uint64_t(n)) == 0.0f) continue;
      if (first < 0) first = n;
      last = n;
    }
    if (first < 0) {
      *why = "trial " + std::to_string(i) + " was not heard";
      return false;
    }
    f->play_sound.push_back(Ms(first - t.play_at));
    f->stop_silent.push_back(Ms(last + 1 - t.stop_at));
    if (t.moved_at >= 0) f->pos_moves.push_back(Ms(t.moved_at - t.play_at));
    if (t.buffer_ms >= 0) f->buffer.push_back(t.buffer_ms);
    if (t.sink_ms >= 0) f->sink.push_back(t.sink_ms);
  }
  return true;
}

Figures g_figures[2];

void Report(benchmark::State &state, const Figures &f) {
  auto put = [&](const char *name, const std::vector<double> &v) {
    state.counters[name] = Median(v);
    state.counters[std::string(name) + "_max"] = Max(v);
  };
  put("buffer", f.buffer);
  state.counters["sink"] = Median(f.sink);
  put("play_sound", f.play_sound);
  put("stop_silent", f.stop_silent);
  put("pos_moves", f.pos_moves);
}

// ---- Pendrel: device 1, a user stream --------------------------------------------------

uint32_t Constant(uint32_t, void *buffer, uint32_t length, void *) {
  float *out = static_cast<float *>(buffer);
  for (uint32_t i = 0; i < length / 8; i++) {
    out[2 * i] = 0.0f;
    out[2 * i + 1] = kLevel;
  }
  return length / 8 * 8;
}

struct PendrelPlayer {
  uint32_t stream = 0;
};
bool PendrelPlay(void *self) {
  auto *p = static_cast<PendrelPlayer *>(self);
  p->stream = ORFA_StreamCreate(kRate, 2, ORFA_SAMPLE_FLOAT, Constant, nullptr);
  return p->stream && ORFA_ChannelPlay(p->stream, FALSE);
}
uint64_t PendrelPosition(void *self) {
  return ORFA_ChannelGetPosition(static_cast<PendrelPlayer *>(self)->stream, ORFA_POS_BYTE);
}
void PendrelStop(void *self) {
  auto *p = static_cast<PendrelPlayer *>(self);
  ORFA_ChannelStop(p->stream);
  ORFA_StreamFree(p->stream);
}

void BM_Pendrel(benchmark::State &state) {
  for (auto _ : state) {
    if (g_dev_buffer) ORFA_SetConfig(ORFA_CONFIG_DEV_BUFFER, uint32_t(g_dev_buffer));
    if (!ORFA_Init(1, kRate, 0)) {
      state.SkipWithError(("ORFA_Init failed: error " + std::to_string(ORFA_ErrorGetCode())).c_str());
      return;
    }
    ORFA_INFO info{};
    ORFA_GetInfo(&info);
    PendrelPlayer self;
    Player p{&self, PendrelPlay, PendrelPosition, PendrelStop};
    std::vector<Trial> trials;
    std::string why;
    bool ok = RunTrials(p, &trials, &why);
    ORFA_GetInfo(&info);
    ORFA_Free();
    if (!ok || !Measure(trials, &g_figures[0], &why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    Report(state, g_figures[0]);
    state.counters["period"] = info.device_period_us / 1000.0;
    state.counters["underruns"] = info.underruns;
    state.SetLabel("device buffer " + std::to_string(info.device_buffer_ms) + " ms granted, option 27 " +
                   (g_dev_buffer ? "at " + std::to_string(g_dev_buffer) + " ms" : std::string("at its default")));
  }
}
BENCHMARK(BM_Pendrel)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- OpenAL Soft: its default device on the same server, a looping buffer -------------

#ifdef PENDREL_HAVE_OPENAL
struct OpenAlPlayer {
  ALuint source = 0;
  LPALGETSOURCEI64VSOFT offset_latency = nullptr;
};
bool OpenAlPlay(void *self) {
  alSourcePlay(static_cast<OpenAlPlayer *>(self)->source);
  return alGetError() == AL_NO_ERROR;
}
// The frame heard: the offset mixed less the device's latency, both read at once.
uint64_t OpenAlPosition(void *self) {
  auto *p = static_cast<OpenAlPlayer *>(self);
  ALint64SOFT v[2] = {0, 0};
  p->offset_latency(p->source, AL_SAMPLE_OFFSET_LATENCY_SOFT, v);
  const int64_t heard = (v[0] >> 32) - v[1] * int64_t(kRate) / 1000000000;
  return uint64_t(std::max<int64_t>(heard, 0));
}
void OpenAlStop(void *self) {
  auto *p = static_cast<OpenAlPlayer *>(self);
  alSourceStop(p->source);
  alSourceRewind(p->source);
}
#endif

void BM_OpenAl(benchmark::State &state) {
#ifndef PENDREL_HAVE_OPENAL
  state.SkipWithError("built without OpenAL Soft");
  for (auto _ : state) {
  }
#else
  for (auto _ : state) {
    ALCdevice *device = alcOpenDevice(nullptr);
    const ALCint attrs[] = {ALC_FREQUENCY, ALCint(kRate), 0};
    ALCcontext *context = device ? alcCreateContext(device, attrs) : nullptr;
    if (!context || !alcMakeContextCurrent(context)) {
      if (device) alcCloseDevice(device);
      state.SkipWithError("OpenAL Soft did not open the server's default sink");
      return;
    }
    // A second of the constant on the right, played to the output's channels as it is.
    std::vector<int16_t> samples(2 * kRate, 0);
    for (uint32_t i = 0; i < kRate; i++) samples[2 * i + 1] = int16_t(kLevel * 32768);
    ALuint buffer = 0;
    OpenAlPlayer self;
    alGenBuffers(1, &buffer);
    alBufferData(buffer, AL_FORMAT_STEREO16, samples.data(), ALsizei(samples.size() * 2), ALsizei(kRate));
    alGenSources(1, &self.source);
    alSourcei(self.source, AL_BUFFER, ALint(buffer));
    alSourcei(self.source, AL_LOOPING, AL_TRUE);
    alSourcei(self.source, AL_DIRECT_CHANNELS_SOFT, AL_TRUE);
    std::string why;
    self.offset_latency = reinterpret_cast<LPALGETSOURCEI64VSOFT>(alGetProcAddress("alGetSourcei64vSOFT"));
    bool ok = alGetError() == AL_NO_ERROR && self.offset_latency;
    if (!ok) why = "OpenAL Soft refused the source, or lacks AL_SOFT_source_latency";
    Player p{&self, OpenAlPlay, OpenAlPosition, OpenAlStop};
    std::vector<Trial> trials;
    ok = ok && RunTrials(p, &trials, &why);
    std::string label = std::string("OpenAL Soft (AL_VERSION ") + alGetString(AL_VERSION) +
                        "), its default device and buffer";
    alDeleteSources(1, &self.source);
    alDeleteBuffers(1, &buffer);
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
    if (!ok || !Measure(trials, &g_figures[1], &why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    Report(state, g_figures[1]);
    state.SetLabel(label);
  }
#endif
}
BENCHMARK(BM_OpenAl)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++)
    if (std::strncmp(argv[i], "--trials=", 9) == 0) g_trials = std::max(1, std::atoi(argv[i] + 9));
    else if (std::strncmp(argv[i], "--dev-buffer=", 13) == 0) g_dev_buffer = std::atoi(argv[i] + 13);
  benchmark::Initialize(&argc, argv);
  std::string why = testkit::PulseMissing();
  if (!why.empty() || !testkit::StartPulseDaemon(g_daemon, kRate, &why)) {
    std::fprintf(stderr, "no private sound server: %s\n", why.c_str());
    return 1;
  }
  // OpenAL Soft plays through the same server (PULSE_SERVER is set), by no other backend.
  ::setenv("ALSOFT_DRIVERS", "pulse", 1);
  g_clock = testkit::StartReferenceClock("out", kRate, &why);
  int status = 1;
  if (!g_clock) {
    std::fprintf(stderr, "%s\n", why.c_str());
  } else {
    g_capture = g_daemon.dir + "/capture.raw";
    pid_t recorder = testkit::StartMonitorRecording(g_daemon, g_capture);
    benchmark::RunSpecifiedBenchmarks();
    testkit::StopMonitorRecording(recorder);
    testkit::StopReferenceClock(g_clock);
    // Side by side: Pendrel's figure over OpenAL Soft's (below 1: Pendrel answers sooner).
    const Figures &a = g_figures[0], &b = g_figures[1];
    if (!a.play_sound.empty() && !b.play_sound.empty()) {
      std::printf("pendrel over openal: buffer %.2f, play_sound %.2f, stop_silent %.2f, pos_moves %.2f\n",
                  Median(a.buffer) / Median(b.buffer), Median(a.play_sound) / Median(b.play_sound),
                  Median(a.stop_silent) / Median(b.stop_silent), Median(a.pos_moves) / Median(b.pos_moves));
    }
    status = 0;
  }
  testkit::StopPulseDaemon(g_daemon);
  benchmark::Shutdown();
  return status;
}
