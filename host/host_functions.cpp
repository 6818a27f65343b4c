// The table of internal functions that add-ons use, and the sample conversions.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "host.h"

namespace orfa {

namespace {

pthread_mutex_t *GetChannelLock(uint32_t handle) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return nullptr;
  SetError(ORFA_OK);
  return ch->locks;
}

uint64_t GetStreamPosition(uint32_t handle, uint32_t which) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return ORFA_FAIL64;
  if (which > 1) {
    SetError(ORFA_ERROR_ILLPARAM);
    return ORFA_FAIL64;
  }
  SetError(ORFA_OK);
  // Inside a stream procedure the block's bytes are not counted yet: taken is the
  // block's first byte. It is read without the leaf lock (the add-on asks for it
  // several times per source and block); heard is kept under it.
  if (which == 0 || ch->decoding) return ch->taken.load();
  std::lock_guard<std::mutex> hold(ch->m);
  return ch->heard;
}

uint64_t TranslatePosition(uint32_t handle, uint64_t position, uint32_t mode) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return ORFA_FAIL64;
  return BytesInMode(ch.get(), position, mode);
}

void SetErrorSlot(int code) { SetError(code); }

const ORFA_HOSTFUNCTIONS g_table = [] {
  ORFA_HOSTFUNCTIONS t{};
  t.SetError = SetErrorSlot;
  t.RegisterConfigHandler = RegisterConfigHandler;
  t.CreateStream = CreateAddonStream;
  t.GetChannelLock = GetChannelLock;
  t.NewSync = NewSync;
  t.TriggerSync = TriggerSync;
  t.GetStreamPosition = GetStreamPosition;
  t.TranslatePosition = TranslatePosition;
  t.RetainStream = RetainStream;
  t.ReleaseStream = ReleaseStream;
  t.BorrowStreamData = BorrowStreamData;
  t.ReturnStreamData = ReturnStreamData;
  t.ConvertFloat = ConvertFloat;
  t.ConvertToFloat = ConvertToFloat;
  return t;
}();

// Add-ons find the slots by their place.
static_assert(offsetof(ORFA_HOSTFUNCTIONS, GetChannelLock) == 5 * sizeof(void *));
static_assert(offsetof(ORFA_HOSTFUNCTIONS, TranslatePosition) == 9 * sizeof(void *));
static_assert(offsetof(ORFA_HOSTFUNCTIONS, RetainStream) == 10 * sizeof(void *));
static_assert(offsetof(ORFA_HOSTFUNCTIONS, ReturnStreamData) == 13 * sizeof(void *));
static_assert(offsetof(ORFA_HOSTFUNCTIONS, ConvertFloat) == 25 * sizeof(void *));
static_assert(offsetof(ORFA_HOSTFUNCTIONS, ConvertToFloat) == 26 * sizeof(void *));
static_assert(offsetof(ORFA_INFO, init_flags) == 44);
static_assert(sizeof(ORFA_CHANNELINFO) == 32);

inline float FromSample(const uint8_t *in, uint32_t i, uint32_t size) {
  if (size == 1) return (float(in[i]) - 128.0f) / 128.0f;
  int16_t v;
  std::memcpy(&v, in + 2 * size_t(i), 2);
  return float(v) / 32768.0f;
}

// 8 or 16-bit samples to floats where the two buffers do not overlap: forwards, with
// the vectoriser's full cost model, so that the loop runs on vector instructions.
template <uint32_t kSize>
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
void ConvertApart(const uint8_t *__restrict in, float *__restrict out, uint32_t samples) {
  for (uint32_t i = 0; i < samples; i++) out[i] = FromSample(in, i, kSize);
}

long Clip(float v, float scale, float offset, long lo, long hi) {
  if (std::isnan(v)) return long(offset);
  float t = v * scale + offset;
  if (t <= float(lo)) return lo;
  if (t >= float(hi)) return hi;
  return std::lround(t);
}

}  // namespace

const ORFA_HOSTFUNCTIONS *HostTable() { return &g_table; }

void ConvertFloat(const float *in, void *out, uint32_t samples, uint32_t size) {
  if (size == 1) {
    uint8_t *o = static_cast<uint8_t *>(out);
    for (uint32_t i = 0; i < samples; i++) o[i] = uint8_t(Clip(in[i], 128.0f, 128.0f, 0, 255));
  } else if (size == 2) {
    int16_t *o = static_cast<int16_t *>(out);
    for (uint32_t i = 0; i < samples; i++) o[i] = int16_t(Clip(in[i], 32768.0f, 0.0f, -32768, 32767));
  } else if (size == 4) {
    std::memmove(out, in, size_t(samples) * 4);
  }
}

void ConvertToFloat(const void *in, float *out, uint32_t samples, uint32_t size) {
  const uintptr_t from = reinterpret_cast<uintptr_t>(in), to = reinterpret_cast<uintptr_t>(out);
  if ((size == 1 || size == 2) && (to >= from + uintptr_t(samples) * size || to + uintptr_t(samples) * 4 <= from)) {
    // Apart: forwards, in a loop the compiler can widen.
    if (size == 1) ConvertApart<1>(static_cast<const uint8_t *>(in), out, samples);
    else ConvertApart<2>(static_cast<const uint8_t *>(in), out, samples);
    return;
  }
  // Backwards, so that the conversion works in place (each float is wider than its sample).
  if (size == 1) {
    const uint8_t *s = static_cast<const uint8_t *>(in);
    for (uint32_t i = samples; i-- > 0;) out[i] = (float(s[i]) - 128.0f) / 128.0f;
  } else if (size == 2) {
    const uint8_t *s = static_cast<const uint8_t *>(in);
    for (uint32_t i = samples; i-- > 0;) {
      int16_t v;
      std::memcpy(&v, s + 2 * size_t(i), 2);
      out[i] = float(v) / 32768.0f;
    }
  } else if (size == 4) {
    std::memmove(out, in, size_t(samples) * 4);
  }
}

}  // namespace orfa
