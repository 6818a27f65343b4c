// One prepare / convert / finish triple per library. Each converts from one buffer
// into another, flushing its filter's tail, single-threaded.
#include "converters.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "pendrel.h"

#ifdef HAVE_SAMPLERATE
#include <samplerate.h>
#endif
#ifdef HAVE_SOXR
#include <soxr.h>
#endif
#ifdef HAVE_SPEEXDSP
#include <speex/speex_resampler.h>
#endif
#ifdef HAVE_ZITA
#include <zita-resampler/resampler.h>
#endif

namespace {

// Wraps each resampling library in three functions with common signatures, so that the benchmark
// can drive them all through the Converter table built by AllConverters. RunConversion makes a
// state with prepare, times convert alone and then hands the state to finish, so a state serves
// one conversion. Each convert sizes the output generously, fills it, drains what the filter still
// holds and trims the vector to the frames really made. Sizes of vectors count floats while the
// library calls mostly count frames, so kChannels converts between the two. Pendrel also needs
// StartPendrel before its first conversion and StopPendrel after its last.
constexpr uint32_t kChannels = 2;

// Upper estimate of the output in frames, not floats. The cast to double comes first, so the rate
// ratio is not cut by integer division: 220500 frames from 44100 to 48000 Hz give 240000, plus
// 8192 spare frames for the filter's tail and rounding. The convert functions treat this size as a
// hard limit and stop when it is full.
size_t Capacity(const Conversion &c, size_t in_frames) {
  return size_t(double(in_frames) * c.out_rate / c.in_rate) + 8192;
}

// ---- Pendrel: a decoding float mixer with one memory-stream source -----------------

struct PendrelState {
  // Handles owned by this state and released in PendrelFinish; 0 means that creation failed.
  uint32_t source = 0;
  uint32_t mixer = 0;
  uint32_t pull = 0;  // frames per ORFA_ChannelGetData of the mixer
};

void *PendrelPrepare(const Converter &conv, const Conversion &c, const std::vector<float> &input) {
  const int level = conv.pendrel_level;
  // The option is read at every block, so it stands for this conversion alone.
  ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, conv.pendrel_precise ? 1 : 0);
  // Read when the source's table is made, at attach.
  ORFA_SetConfig(CONFIG_MIX_FILTER_DESIGN, conv.pendrel_design);
  auto *s = new PendrelState;
  s->pull = conv.pendrel_pull;
  // The stream is given the caller's buffer and a length in bytes. RunConversion keeps input alive
  // until finish has run, and any new caller should do the same.
  s->source = ORFA_StreamCreateMemory(input.data(), input.size() * sizeof(float), c.in_rate,
                                      kChannels, ORFA_SAMPLE_FLOAT | ORFA_STREAM_DECODE);
  s->mixer = ORFA_Mixer_StreamCreate(c.out_rate, kChannels,
                                     ORFA_SAMPLE_FLOAT | ORFA_STREAM_DECODE | ORFA_MIXER_END_WHEN_IDLE);
  if (s->source) ORFA_ChannelSetAttribute(s->source, ORFA_ATTRIB_QUALITY, float(level));
  // Any failed step ends here. Only the handles that exist are freed, and the null result makes
  // RunConversion return false without calling convert or finish.
  if (!s->source || !s->mixer ||
      !ORFA_Mixer_StreamAddChannel(s->mixer, s->source, ORFA_MIXER_SOURCE_NORAMP)) {
    if (s->mixer) ORFA_StreamFree(s->mixer);
    if (s->source) ORFA_StreamFree(s->source);
    delete s;
    return nullptr;
  }
  return s;
}

bool PendrelConvert(void *state, const Conversion &c, const std::vector<float> &input,
                    std::vector<float> &output) {
  auto *s = static_cast<PendrelState *>(state);
  output.resize(Capacity(c, input.size() / kChannels) * kChannels);
  size_t done = 0;  // floats
  // A pull of 4096 frames is 8192 floats, or 32768 bytes per call. The pull size belongs to what
  // is measured, so the loop keeps to it except where less room is left.
  const size_t block = size_t(s->pull) * kChannels;
  while (done < output.size()) {
    size_t want = std::min(block, output.size() - done);
    uint32_t got = ORFA_ChannelGetData(s->mixer, output.data() + done, uint32_t(want * sizeof(float)));
    // The failure value is tested before got is used as a byte count, since it would otherwise
    // advance done far past the buffer. A result of 0 ends the loop normally.
    if (got == ORFA_FAIL32 || got == 0) break;
    done += got / sizeof(float);
  }
  output.resize(done);
  return done > 0;
}

void PendrelFinish(void *state) {
  auto *s = static_cast<PendrelState *>(state);
  // The mixer is freed first, while the source attached to it still exists.
  ORFA_StreamFree(s->mixer);
  ORFA_StreamFree(s->source);
  delete s;
}

// ---- libsamplerate -------------------------------------------------------------------

#ifdef HAVE_SAMPLERATE
void *SrcPrepare(const Converter &conv, const Conversion &, const std::vector<float> &) {
  const int type = conv.param;
  int error = 0;
  // src_new returns null on failure, which RunConversion takes as a failed prepare, so the error
  // code is not needed.
  return src_new(type, kChannels, &error);
}

bool SrcConvert(void *state, const Conversion &c, const std::vector<float> &input,
                std::vector<float> &output) {
  auto *src = static_cast<SRC_STATE *>(state);
  size_t in_frames = input.size() / kChannels, used = 0, made = 0;
  output.resize(Capacity(c, in_frames) * kChannels);
  SRC_DATA d = {};
  d.src_ratio = double(c.out_rate) / c.in_rate;
  // Set from the first call because the whole signal is on offer at once. Once the input is used
  // up, further calls with input_frames at 0 bring out the tail.
  d.end_of_input = 1;
  while (true) {
    d.data_in = input.data() + used * kChannels;
    d.input_frames = long(in_frames - used);
    d.data_out = output.data() + made * kChannels;
    d.output_frames = long(output.size() / kChannels - made);
    if (src_process(src, &d) != 0) return false;
    used += size_t(d.input_frames_used);
    made += size_t(d.output_frames_gen);
    // Ends when a call makes nothing more, which means the tail is out, or when the output is
    // full. Used input alone is no reason to stop, as the filter may still hold frames.
    if (d.output_frames_gen == 0 || made == output.size() / kChannels) break;
  }
  output.resize(made * kChannels);
  return true;
}

void SrcFinish(void *state) { src_delete(static_cast<SRC_STATE *>(state)); }
#endif

// ---- libsoxr ---------------------------------------------------------------------------

#ifdef HAVE_SOXR
void *SoxrPrepare(const Converter &conv, const Conversion &c, const std::vector<float> &) {
  const int recipe = conv.param;
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(unsigned(recipe), 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // one thread
  soxr_t s = soxr_create(c.in_rate, c.out_rate, kChannels, &error, &io, &quality, &runtime);
  // The error decides, not the pointer: soxr_create reports failure through it.
  return error ? nullptr : s;
}

bool SoxrConvert(void *state, const Conversion &c, const std::vector<float> &input,
                 std::vector<float> &output) {
  auto s = static_cast<soxr_t>(state);
  size_t in_frames = input.size() / kChannels, idone = 0, odone = 0;
  output.resize(Capacity(c, in_frames) * kChannels);
  if (soxr_process(s, input.data(), in_frames, &idone, output.data(), output.size() / kChannels,
                   &odone))
    return false;
  size_t made = odone;
  while (made < output.size() / kChannels) {  // no input: flush the tail
    size_t more = 0;
    // A null input tells libsoxr that the signal has ended. It may hand out the tail in several
    // pieces, so the loop asks until a call yields 0 frames.
    if (soxr_process(s, nullptr, 0, nullptr, output.data() + made * kChannels,
                     output.size() / kChannels - made, &more))
      return false;
    if (!more) break;
    made += more;
  }
  output.resize(made * kChannels);
  return true;
}

void SoxrFinish(void *state) { soxr_delete(static_cast<soxr_t>(state)); }
#endif

// ---- speexdsp ------------------------------------------------------------------------

#ifdef HAVE_SPEEXDSP
void *SpeexPrepare(const Converter &conv, const Conversion &c, const std::vector<float> &) {
  const int quality = conv.param;
  int error = 0;
  return speex_resampler_init(kChannels, c.in_rate, c.out_rate, quality, &error);
}

bool SpeexConvert(void *state, const Conversion &c, const std::vector<float> &input,
                  std::vector<float> &output) {
  auto *st = static_cast<SpeexResamplerState *>(state);
  size_t in_frames = input.size() / kChannels;
  // The tail: as many zero frames as the filter holds back.
  std::vector<float> padded(input);
  // The latency is in frames, and the code appends twice that many: a latency of 64 would add 64 *
  // 2 * 2 = 256 floats, or 128 zero frames. Padding a copy leaves the caller's input untouched for
  // the other converters.
  padded.resize(input.size() + size_t(speex_resampler_get_input_latency(st)) * kChannels * 2, 0.0f);
  in_frames = padded.size() / kChannels;
  output.resize(Capacity(c, in_frames) * kChannels);
  size_t used = 0, made = 0;
  while (used < in_frames && made < output.size() / kChannels) {
    // Both lengths work in two directions: they go in as frames available and come back as frames
    // consumed and produced, so they are set anew on each pass.
    spx_uint32_t in_len = spx_uint32_t(in_frames - used);
    spx_uint32_t out_len = spx_uint32_t(output.size() / kChannels - made);
    if (speex_resampler_process_interleaved_float(st, padded.data() + used * kChannels, &in_len,
                                                  output.data() + made * kChannels, &out_len))
      return false;
    used += in_len;
    made += out_len;
    // Without this exit, a call that neither consumes nor produces would repeat forever.
    if (!in_len && !out_len) break;
  }
  output.resize(made * kChannels);
  return true;
}

void SpeexFinish(void *state) { speex_resampler_destroy(static_cast<SpeexResamplerState *>(state)); }
#endif

// ---- zita-resampler ----------------------------------------------------------------------

#ifdef HAVE_ZITA
void *ZitaPrepare(const Converter &conv, const Conversion &c, const std::vector<float> &) {
  const int hlen = conv.param;
  auto *r = new Resampler;
  if (r->setup(c.in_rate, c.out_rate, kChannels, unsigned(hlen)) != 0) {
    delete r;
    return nullptr;
  }
  return r;
}

bool ZitaConvert(void *state, const Conversion &c, const std::vector<float> &input,
                 std::vector<float> &output) {
  auto *r = static_cast<Resampler *>(state);
  size_t in_frames = input.size() / kChannels;
  output.resize(Capacity(c, in_frames) * kChannels);
  r->inp_count = unsigned(in_frames);
  // The library's field is a pointer to non-const, hence the cast; process only reads through it.
  r->inp_data = const_cast<float *>(input.data());
  r->out_count = unsigned(output.size() / kChannels);
  r->out_data = output.data();
  if (r->process() != 0) return false;
  // A null input feeds zeros: the filter's tail.
  r->inp_count = unsigned(r->inpsize());
  r->inp_data = nullptr;
  if (r->process() != 0) return false;
  // out_count now holds the unused room in frames, so subtracting it leaves what was written.
  output.resize(output.size() - size_t(r->out_count) * kChannels);
  return true;
}

void ZitaFinish(void *state) { delete static_cast<Resampler *>(state); }
#endif

}  // namespace

bool StartPendrel(uint32_t kernels) {
  // The kernel set is configured only if the host started; false from either step makes main give
  // up.
  return ORFA_Init(0, 48000, ORFA_DEVICE_MANUAL_CLOCK) && ORFA_SetConfig(CONFIG_MIX_KERNELS, kernels);
}

void StopPendrel() { ORFA_Free(); }

Converter PendrelConverter(int level, uint32_t pull, bool precise, uint32_t design) {
  // Taps are 4 shifted left by the level: level 1 gives 8, level 4 gives 64, level 6 gives 256.
  // StereoFlops in main.cpp relies on the same formula.
  std::string setting = "level " + std::to_string(level) + " (" + std::to_string(4 << level) + " taps)";
  if (design) setting += ", Kaiser design";
  // Replaces the whole text, so a row with the mode off shows neither taps nor design.
  if (!precise) setting = "level " + std::to_string(level) + ", precise rate off";
  Converter conv{"Pendrel", setting, level, pull, level, PendrelPrepare, PendrelConvert, PendrelFinish};
  conv.pendrel_precise = precise;
  conv.pendrel_design = design;
  return conv;
}

std::vector<Converter> AllConverters(uint32_t pull) {
  std::vector<Converter> all;
  // Peers below carry level 0, which is how main.cpp tells them from Pendrel's rows.
  for (int level = 1; level <= 6; level++) all.push_back(PendrelConverter(level, pull, true));
  for (int level = 4; level <= 6; level++) all.push_back(PendrelConverter(level, pull, true, 1));
  for (int level = 1; level <= 6; level++) all.push_back(PendrelConverter(level, pull, false));
#ifdef HAVE_SAMPLERATE
  const std::pair<int, const char *> src_types[] = {{SRC_SINC_FASTEST, "SINC_FASTEST"},
                                                    {SRC_SINC_MEDIUM_QUALITY, "SINC_MEDIUM_QUALITY"},
                                                    {SRC_SINC_BEST_QUALITY, "SINC_BEST_QUALITY"}};
  for (auto [type, name] : src_types)
    all.push_back({"libsamplerate", name, 0, 0, type, SrcPrepare, SrcConvert, SrcFinish});
#endif
#ifdef HAVE_SOXR
  // Keep these from lowest to highest quality: PeerTier takes the first as the lowest tier and the
  // last one met as the highest. The name "high" is also matched as text in main.cpp.
  const std::pair<int, const char *> recipes[] = {
      {SOXR_QQ, "quick"}, {SOXR_LQ, "low"}, {SOXR_MQ, "medium"}, {SOXR_HQ, "high"}, {SOXR_VHQ, "very high"}};
  for (auto [recipe, name] : recipes)
    all.push_back({"libsoxr", name, 0, 0, recipe, SoxrPrepare, SoxrConvert, SoxrFinish});
#endif
#ifdef HAVE_SPEEXDSP
  for (int q : {0, 3, 5, 8, 10})
    all.push_back({"speexdsp", "quality " + std::to_string(q), 0, 0, q, SpeexPrepare, SpeexConvert, SpeexFinish});
#endif
#ifdef HAVE_ZITA
  for (int hlen : {32, 96})
    all.push_back({"zita-resampler", "hlen " + std::to_string(hlen), 0, 0, hlen, ZitaPrepare, ZitaConvert, ZitaFinish});
#endif
  return all;
}

bool RunConversion(const Converter &conv, const Conversion &c, const std::vector<float> &input,
                   std::vector<float> &output, double *seconds) {
  void *state = conv.prepare(conv, c, input);
  if (!state) return false;
  auto t0 = std::chrono::steady_clock::now();
  bool ok = conv.convert(state, c, input, output);
  auto t1 = std::chrono::steady_clock::now();
  // Runs even when convert failed, so the state is released on both paths.
  conv.finish(state);
  if (seconds) *seconds = std::chrono::duration<double>(t1 - t0).count();
  // An empty output counts as failure too. When prepare fails, *seconds is left unwritten.
  return ok && !output.empty();
}
