// Many sources at once: what a game or a player mixes. Mono sources, each with
// its own volume and pan (stereo output) or position (5.1 output through a channel
// matrix), into a decoding float mixer at 480-frame pulls, against the two peers
// that do the same work on the same sample buffers in the same process:
//
//   plain    a loop that copies each source's block, then pans (or matrixes) and
//            adds it: the work without any of the mixer's bookkeeping
//   openal   OpenAL Soft's loopback device (ALC_SOFT_loopback), one buffer and one
//            source per voice, rendered 480 frames at a time (when built with it)
//
// The three are timed in turns inside every iteration, so that each row is a
// side-by-side measurement. Pendrel and the plain loop read the same samples at the
// same positions, so the second of them finds the first one's samples in the cache:
// they take turns at going first. Counters:
//   ns_per_source_frame   Pendrel's time per source frame
//   plain_ns, openal_ns   the same for the peers
//   vs_plain, vs_openal   Pendrel's time over the peer's (below 1: Pendrel is faster)
// Equal rates: float (and 16-bit) sources at 48 kHz into a 48 kHz mixer. Resampled: 44.1 kHz sources,
// Pendrel at 64 taps, OpenAL Soft with the longest sinc resampler it offers.
// --kernels=N pins Pendrel's kernel set (CONFIG_MIX_KERNELS: 0 the widest, 1 SSE, 2
// scalar, 3 AVX2), so that AVX2 figures come from any machine that has AVX2. The plain
// loop is compiled for AVX2 and FMA where the processor has them (else as written,
// with the build's flags), and the label says which.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orfa.h"
#include "pendrel.h"

#ifdef PENDREL_HAVE_OPENAL
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#endif

namespace {

constexpr uint32_t kMixRate = 48000;
constexpr uint32_t kPull = 480;          // 10 ms
constexpr uint32_t kSourceFrames = 12000;  // a quarter second per voice, looped
constexpr int kTurnPulls = 8;            // pulls of each engine per turn

using Clock = std::chrono::steady_clock;

// One voice: its samples (float, and the same as 16-bit), its volume and pan, and its
// 5.1 position.
struct Voice {
  std::vector<float> samples;
  std::vector<int16_t> samples16;
  float volume;
  float pan;    // -1 left to +1 right
  float angle;  // radians, 0 ahead, positive to the right
};

std::vector<Voice> MakeVoices(uint32_t count, uint32_t frames = kSourceFrames) {
  std::vector<Voice> voices(count);
  uint32_t seed = 12345;
  for (uint32_t v = 0; v < count; v++) {
    Voice &voice = voices[v];
    voice.samples.resize(frames);
    double freq = 110.0 + 37.0 * v;
    for (uint32_t i = 0; i < frames; i++) {
      seed = seed * 1664525u + 1013904223u;
      double noise = double(seed >> 8) / double(1u << 24) - 0.5;
      voice.samples[i] = float(0.5 * std::sin(2 * M_PI * freq * i / kMixRate) + 0.1 * noise);
      voice.samples16.push_back(int16_t(std::lrint(voice.samples[i] * 32767.0f)));
    }
    voice.volume = 0.25f + 0.5f * float((v * 7) % 11) / 11.0f;
    voice.pan = -1.0f + 2.0f * float((v * 5) % 17) / 16.0f;
    voice.angle = float(2 * M_PI) * float((v * 3) % 13) / 13.0f - float(M_PI);
  }
  return voices;
}

// Gains of a 5.1 layout (FL FR C LFE SL SR) for a source at `angle`: pairwise
// constant-power panning between the two nearest speakers, nothing to the LFE.
void SurroundGains(float angle, float gains[6]) {
  static const int kOrder[5] = {4, 0, 2, 1, 5};  // speakers from left-back to right-back
  static const float kAt[5] = {-1.9199f, -0.5236f, 0.0f, 0.5236f, 1.9199f};
  for (int c = 0; c < 6; c++) gains[c] = 0.0f;
  if (angle <= kAt[0] || angle >= kAt[4]) {
    // Behind: between the two surround speakers, across the back.
    float a = angle <= kAt[0] ? angle + float(2 * M_PI) : angle;
    float span = kAt[0] + float(2 * M_PI) - kAt[4];
    float t = (a - kAt[4]) / span;
    gains[5] = std::cos(t * float(M_PI_2));
    gains[4] = std::sin(t * float(M_PI_2));
    return;
  }
  for (int k = 0; k < 4; k++) {
    if (angle <= kAt[k + 1]) {
      float t = (angle - kAt[k]) / (kAt[k + 1] - kAt[k]);
      gains[kOrder[k]] = std::cos(t * float(M_PI_2));
      gains[kOrder[k + 1]] = std::sin(t * float(M_PI_2));
      return;
    }
  }
}

// ---- Pendrel -------------------------------------------------------------------

struct PendrelMix {
  uint32_t mixer = 0;
  uint32_t channels = 0;
  std::vector<float> out;
};

bool g_host_ready = false;
uint32_t g_kernels = 0;  // CONFIG_MIX_KERNELS for every mixer here

bool BuildPendrel(PendrelMix *mix, const std::vector<Voice> &voices, uint32_t channels,
                  uint32_t source_rate, uint32_t level, bool sixteen) {
  if (!g_host_ready) {
    if (!ORFA_Init(0, kMixRate, ORFA_DEVICE_MANUAL_CLOCK)) return false;
    if (!ORFA_SetConfig(CONFIG_MIX_KERNELS, g_kernels)) return false;
    g_host_ready = true;
  }
  mix->channels = channels;
  mix->out.assign(size_t(kPull) * channels, 0.0f);
  mix->mixer = ORFA_Mixer_StreamCreate(kMixRate, channels, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  if (!mix->mixer) return false;
  for (const Voice &voice : voices) {
    const uint32_t flags = ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP | ORFA_STREAM_MEMORY_NOCOPY;
    uint32_t h = sixteen ? ORFA_StreamCreateMemory(voice.samples16.data(), voice.samples16.size() * 2,
                                                   source_rate, 1, flags)
                         : ORFA_StreamCreateMemory(voice.samples.data(), voice.samples.size() * 4,
                                                   source_rate, 1, flags | ORFA_SAMPLE_FLOAT);
    if (!h) return false;
    ORFA_ChannelSetAttribute(h, ORFA_ATTRIB_QUALITY, float(level));
    ORFA_ChannelSetAttribute(h, ORFA_ATTRIB_VOL, voice.volume);
    if (channels == 2) {
      ORFA_ChannelSetAttribute(h, ORFA_ATTRIB_PAN, voice.pan);
      if (!ORFA_Mixer_StreamAddChannel(mix->mixer, h, ORFA_MIXER_SOURCE_AUTOFREE)) return false;
    } else {
      if (!ORFA_Mixer_StreamAddChannel(mix->mixer, h,
                                       ORFA_MIXER_SOURCE_AUTOFREE | ORFA_MIXER_SOURCE_MATRIX))
        return false;
      float gains[6];
      SurroundGains(voice.angle, gains);
      if (!ORFA_Mixer_ChannelSetMatrix(h, gains)) return false;
    }
  }
  return true;
}

void PullPendrel(PendrelMix *mix) {
  uint32_t got = ORFA_ChannelGetData(mix->mixer, mix->out.data(), kPull * mix->channels * 4);
  benchmark::DoNotOptimize(got);
  benchmark::ClobberMemory();
}

// ---- The plain loop --------------------------------------------------------------

struct PlainMix {
  const std::vector<Voice> *voices = nullptr;
  uint32_t channels = 0;
  bool sixteen = false;
  uint32_t position = 0;
  std::vector<float> gains;  // channels per voice
  std::vector<float> block;  // one voice's block
  std::vector<float> out;
};

void BuildPlain(PlainMix *mix, const std::vector<Voice> &voices, uint32_t channels, bool sixteen) {
  mix->voices = &voices;
  mix->channels = channels;
  mix->sixteen = sixteen;
  mix->block.assign(kPull, 0.0f);
  mix->out.assign(size_t(kPull) * channels, 0.0f);
  for (const Voice &voice : voices) {
    if (channels == 2) {
      // The linear pan law the mixer applies by default.
      mix->gains.push_back(voice.volume * std::min(1.0f, 1.0f - voice.pan));
      mix->gains.push_back(voice.volume * std::min(1.0f, 1.0f + voice.pan));
    } else {
      float g[6];
      SurroundGains(voice.angle, g);
      for (float x : g) mix->gains.push_back(x * voice.volume);
    }
  }
}

// Inlined into each caller below, and compiled with its instructions.
inline __attribute__((always_inline)) void PlainLoop(PlainMix *mix) {
  const uint32_t C = mix->channels;
  float *out = mix->out.data();
  std::memset(out, 0, mix->out.size() * sizeof(float));
  const uint32_t at = mix->position;
  for (size_t v = 0; v < mix->voices->size(); v++) {
    // The copy out of the source (16-bit: converted as it is copied), wrapping at its
    // loop point.
    const uint32_t first = std::min(kPull, kSourceFrames - at);
    if (mix->sixteen) {
      const int16_t *samples = (*mix->voices)[v].samples16.data();
      float *block = mix->block.data();
      for (uint32_t i = 0; i < first; i++) block[i] = float(samples[at + i]) / 32768.0f;
      for (uint32_t i = first; i < kPull; i++) block[i] = float(samples[i - first]) / 32768.0f;
    } else {
      const std::vector<float> &samples = (*mix->voices)[v].samples;
      std::memcpy(mix->block.data(), samples.data() + at, first * sizeof(float));
      std::memcpy(mix->block.data() + first, samples.data(), (kPull - first) * sizeof(float));
    }
    const float *g = mix->gains.data() + v * C;
    const float *x = mix->block.data();
    if (C == 2) {
      const float gl = g[0], gr = g[1];
      for (uint32_t i = 0; i < kPull; i++) {
        out[2 * i] += gl * x[i];
        out[2 * i + 1] += gr * x[i];
      }
    } else {
      for (uint32_t i = 0; i < kPull; i++)
        for (uint32_t c = 0; c < 6; c++) out[6 * i + c] += g[c] * x[i];
    }
  }
  mix->position = (at + kPull) % kSourceFrames;
  benchmark::DoNotOptimize(out);
  benchmark::ClobberMemory();
}
void PullPlainAsWritten(PlainMix *mix) { PlainLoop(mix); }
__attribute__((target("avx2,fma"), optimize("tree-vectorize"))) void PullPlainAvx2(PlainMix *mix) {
  PlainLoop(mix);
}
bool PlainIsAvx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
void PullPlain(PlainMix *mix) { PlainIsAvx2() ? PullPlainAvx2(mix) : PullPlainAsWritten(mix); }

// ---- OpenAL Soft ------------------------------------------------------------------

#ifdef PENDREL_HAVE_OPENAL
struct OpenAlMix {
  ALCdevice *device = nullptr;
  ALCcontext *context = nullptr;
  std::vector<ALuint> buffers, sources;
  uint32_t channels = 0;
  std::vector<float> out;
  std::string resampler;
  LPALCRENDERSAMPLESSOFT render = nullptr;
};

void FreeOpenAl(OpenAlMix *mix) {
  if (mix->context) {
    alSourceStopv(ALsizei(mix->sources.size()), mix->sources.data());
    alDeleteSources(ALsizei(mix->sources.size()), mix->sources.data());
    alDeleteBuffers(ALsizei(mix->buffers.size()), mix->buffers.data());
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(mix->context);
  }
  if (mix->device) alcCloseDevice(mix->device);
  *mix = OpenAlMix{};
}

// False with the reason when the loopback device cannot be had.
bool BuildOpenAl(OpenAlMix *mix, const std::vector<Voice> &voices, uint32_t channels,
                 uint32_t source_rate, bool sixteen, std::string *why) {
  if (!alcIsExtensionPresent(nullptr, "ALC_SOFT_loopback")) {
    *why = "OpenAL without ALC_SOFT_loopback";
    return false;
  }
  auto open = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(
      alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
  mix->render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(
      alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
  mix->device = open && mix->render ? open(nullptr) : nullptr;
  if (!mix->device) {
    *why = "no OpenAL loopback device";
    return false;
  }
  mix->channels = channels;
  mix->out.assign(size_t(kPull) * channels, 0.0f);
  const ALCint attrs[] = {ALC_FORMAT_CHANNELS_SOFT,
                          channels == 2 ? ALC_STEREO_SOFT : ALC_5POINT1_SOFT,
                          ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT,
                          ALC_FREQUENCY, ALCint(kMixRate),
                          ALC_MONO_SOURCES, ALCint(voices.size()),
                          ALC_HRTF_SOFT, ALC_FALSE,
                          0};
  mix->context = alcCreateContext(mix->device, attrs);
  if (!mix->context || !alcMakeContextCurrent(mix->context)) {
    *why = "OpenAL refused the loopback context";
    FreeOpenAl(mix);
    return false;
  }
  const bool resampling = source_rate != kMixRate;
  ALint sinc = -1;
  if (resampling && alIsExtensionPresent("AL_SOFT_source_resampler")) {
    auto name_of = reinterpret_cast<const ALchar *(*)(ALenum, ALsizei)>(
        alGetProcAddress("alGetStringiSOFT"));
    ALint count = alGetInteger(AL_NUM_RESAMPLERS_SOFT);
    for (ALint i = 0; name_of && i < count; i++) {
      std::string name = name_of(AL_RESAMPLER_NAME_SOFT, i);
      // The longest sinc on offer: they are listed shortest first.
      if (name.find("inc") != std::string::npos) {
        sinc = i;
        mix->resampler = name;
      }
    }
  }
  mix->buffers.resize(voices.size());
  mix->sources.resize(voices.size());
  alGenBuffers(ALsizei(voices.size()), mix->buffers.data());
  alGenSources(ALsizei(voices.size()), mix->sources.data());
  for (size_t v = 0; v < voices.size(); v++) {
    const Voice &voice = voices[v];
    if (sixteen)
      alBufferData(mix->buffers[v], AL_FORMAT_MONO16, voice.samples16.data(),
                   ALsizei(voice.samples16.size() * 2), ALsizei(source_rate));
    else
      alBufferData(mix->buffers[v], AL_FORMAT_MONO_FLOAT32, voice.samples.data(),
                   ALsizei(voice.samples.size() * 4), ALsizei(source_rate));
    ALuint s = mix->sources[v];
    alSourcei(s, AL_BUFFER, ALint(mix->buffers[v]));
    alSourcei(s, AL_LOOPING, AL_TRUE);
    alSourcef(s, AL_GAIN, voice.volume);
    alSourcei(s, AL_SOURCE_RELATIVE, AL_TRUE);
    alSourcef(s, AL_ROLLOFF_FACTOR, 0.0f);
    // Stereo: the pan as a direction in front; 5.1: the voice's angle.
    float a = channels == 2 ? voice.pan * float(M_PI_2) : voice.angle;
    alSource3f(s, AL_POSITION, std::sin(a), 0.0f, -std::cos(a));
    if (sinc >= 0) alSourcei(s, AL_SOURCE_RESAMPLER_SOFT, sinc);
  }
  if (alGetError() != AL_NO_ERROR) {
    *why = "OpenAL refused a buffer or source";
    FreeOpenAl(mix);
    return false;
  }
  alSourcePlayv(ALsizei(mix->sources.size()), mix->sources.data());
  return true;
}

void PullOpenAl(OpenAlMix *mix) {
  mix->render(mix->device, mix->out.data(), ALCsizei(kPull));
  benchmark::DoNotOptimize(mix->out.data());
  benchmark::ClobberMemory();
}
#else
struct OpenAlMix {};
void FreeOpenAl(OpenAlMix *) {}
#endif

// ---- The benchmarks -----------------------------------------------------------------

// OpenAL's time per item (in the unit that per_item scales seconds to) and the ratio,
// the label, and the teardown that every benchmark here ends with.
void Finish(benchmark::State &state, const char *openal_counter, double per_item, double t_pendrel,
            double t_openal, bool have_openal, const std::string &label, PendrelMix *pendrel,
            OpenAlMix *openal) {
  if (have_openal) {
    state.counters[openal_counter] = t_openal * per_item;
    state.counters["vs_openal"] = t_pendrel / t_openal;
    FreeOpenAl(openal);
  }
  state.SetLabel(label);
  ORFA_StreamFree(pendrel->mixer);  // frees the auto-free sources with it
}

template <typename F>
double TimeTurn(F pull) {
  auto start = Clock::now();
  for (int i = 0; i < kTurnPulls; i++) pull();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Args: sources, output channels (2 or 6), source rate, Pendrel's quality level, bits
// per source sample (32: float, 16).
void BM_ManySources(benchmark::State &state) {
  const uint32_t count = uint32_t(state.range(0));
  const uint32_t channels = uint32_t(state.range(1));
  const uint32_t source_rate = uint32_t(state.range(2));
  const uint32_t level = uint32_t(state.range(3));
  const bool sixteen = state.range(4) == 16;
  const bool resampling = source_rate != kMixRate;
  std::vector<Voice> voices = MakeVoices(count);

  PendrelMix pendrel;
  if (!BuildPendrel(&pendrel, voices, channels, source_rate, level, sixteen)) {
    state.SkipWithError("the Pendrel mixer could not be built");
    return;
  }
  PlainMix plain;
  BuildPlain(&plain, voices, channels, sixteen);
  std::string label = std::to_string(channels == 2 ? 2 : 6) + "ch " + (sixteen ? "16-bit" : "float") +
                      " kernels:" + std::to_string(g_kernels) +
                      (resampling ? "" : PlainIsAvx2() ? " plain:AVX2" : " plain:as-written");
#ifdef PENDREL_HAVE_OPENAL
  OpenAlMix openal;
  std::string why;
  bool have_openal = BuildOpenAl(&openal, voices, channels, source_rate, sixteen, &why);
  if (!have_openal) label += " (" + why + ")";
  else if (resampling) label += " openal:" + (openal.resampler.empty() ? "default" : openal.resampler);
#else
  OpenAlMix openal;
  const bool have_openal = false;
  label += " (built without OpenAL)";
#endif

  // Warm up: the ramps in from silence, the first reads, the caches.
  for (int i = 0; i < 4; i++) {
    PullPendrel(&pendrel);
    if (!resampling) PullPlain(&plain);
#ifdef PENDREL_HAVE_OPENAL
    if (have_openal) PullOpenAl(&openal);
#endif
  }

  double t_pendrel = 0, t_plain = 0, t_openal = 0;
  bool plain_first = false;
  for (auto _ : state) {
    if (!resampling && plain_first) t_plain += TimeTurn([&] { PullPlain(&plain); });
    double t = TimeTurn([&] { PullPendrel(&pendrel); });
    t_pendrel += t;
    state.SetIterationTime(t);
    if (!resampling && !plain_first) t_plain += TimeTurn([&] { PullPlain(&plain); });
    plain_first = !plain_first;
#ifdef PENDREL_HAVE_OPENAL
    if (have_openal) t_openal += TimeTurn([&] { PullOpenAl(&openal); });
#endif
  }

  const double source_frames = double(state.iterations()) * kTurnPulls * kPull * count;
  state.SetItemsProcessed(int64_t(source_frames));
  state.counters["ns_per_source_frame"] = t_pendrel * 1e9 / source_frames;
  if (!resampling) {
    state.counters["plain_ns"] = t_plain * 1e9 / source_frames;
    state.counters["vs_plain"] = t_pendrel / t_plain;
  }
  Finish(state, "openal_ns", 1e9 / source_frames, t_pendrel, t_openal, have_openal, label, &pendrel,
         &openal);
}

void ManySourcesArgs(benchmark::internal::Benchmark *b) {
  b->ArgNames({"sources", "out_ch", "src_rate", "level", "bits"});
  for (int channels : {2, 6})
    for (int count : {16, 64, 256}) b->Args({count, channels, int(kMixRate), 1, 32});
  for (int count : {16, 64, 256}) b->Args({count, 2, int(kMixRate), 1, 16});
  for (int channels : {2, 6})
    for (int count : {16, 64, 256}) b->Args({count, channels, 44100, 4, 32});  // 64 taps
  b->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
}

BENCHMARK(BM_ManySources)->Apply(ManySourcesArgs);

// A one-shot voice: a 10 s mono sample started, heard for one pull and dropped, as a
// game fires a sound effect. Pendrel makes a memory stream of the caller's samples
// (copied, or in place with ORFA_STREAM_MEMORY_NOCOPY), attaches it and removes it
// (auto-free); OpenAL Soft starts a new source on a buffer made beforehand.
// Counters: us_per_voice for Pendrel, openal_us, vs_openal.
void BM_OneShotVoice(benchmark::State &state) {
  const bool no_copy = state.range(0) != 0;
  std::vector<Voice> voices = MakeVoices(1, 10 * kMixRate);
  const Voice &voice = voices[0];
  PendrelMix pendrel;
  if (!BuildPendrel(&pendrel, {}, 2, kMixRate, 1, false)) {
    state.SkipWithError("the Pendrel mixer could not be built");
    return;
  }
  const uint32_t flags =
      ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | (no_copy ? ORFA_STREAM_MEMORY_NOCOPY : 0);
  auto pendrel_voice = [&] {
    uint32_t h =
        ORFA_StreamCreateMemory(voice.samples.data(), voice.samples.size() * 4, kMixRate, 1, flags);
    ORFA_ChannelSetAttribute(h, ORFA_ATTRIB_VOL, voice.volume);
    ORFA_Mixer_StreamAddChannel(pendrel.mixer, h, ORFA_MIXER_SOURCE_AUTOFREE);
    PullPendrel(&pendrel);
    ORFA_Mixer_ChannelRemove(h);
  };
  std::string label = no_copy ? "no copy" : "copied";
#ifdef PENDREL_HAVE_OPENAL
  OpenAlMix openal;
  std::string why;
  bool have_openal = BuildOpenAl(&openal, voices, 2, kMixRate, false, &why);
  if (have_openal) alSourceStop(openal.sources[0]);
  else label += " (" + why + ")";
  auto openal_voice = [&] {
    ALuint s;
    alGenSources(1, &s);
    alSourcei(s, AL_BUFFER, ALint(openal.buffers[0]));
    alSourcef(s, AL_GAIN, voice.volume);
    alSourcePlay(s);
    PullOpenAl(&openal);
    alSourceStop(s);
    alDeleteSources(1, &s);
  };
#else
  OpenAlMix openal;
  const bool have_openal = false;
  label += " (built without OpenAL)";
#endif
  double t_pendrel = 0, t_openal = 0;
  for (auto _ : state) {
    double t = TimeTurn(pendrel_voice);
    t_pendrel += t;
    state.SetIterationTime(t);
#ifdef PENDREL_HAVE_OPENAL
    if (have_openal) t_openal += TimeTurn(openal_voice);
#endif
  }
  const double count = double(state.iterations()) * kTurnPulls;
  state.counters["us_per_voice"] = t_pendrel * 1e6 / count;
  Finish(state, "openal_us", 1e6 / count, t_pendrel, t_openal, have_openal, label, &pendrel, &openal);
}

BENCHMARK(BM_OneShotVoice)
    ->ArgName("no_copy")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);

}  // namespace

int main(int argc, char **argv) {
  // --kernels=N is ours; the rest is Google Benchmark's.
  int kept = 1;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--kernels=", 10) == 0) g_kernels = uint32_t(std::atoi(argv[i] + 10));
    else argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
