#include "loudness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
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

ebur128_state *State(LoudnessMeter &meter) { return static_cast<ebur128_state *>(meter.state); }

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
  meter.state = state;
  meter.channels = channels;
  std::vector<Speaker> layout = StandardLayout(channels);
  bool has_sides = false;
  for (Speaker s : layout) has_sides |= s == Speaker::SL;
  // Without a standard layout every channel counts once.
  for (uint32_t c = 0; c < channels; c++)
    ebur128_set_channel(state, c, layout.empty() ? EBUR128_LEFT : Role(layout[c], has_sides));
  return true;
}

void MeasureLoudness(LoudnessMeter &meter, const float *frames, uint32_t count) {
  if (meter.state && count) ebur128_add_frames_float(State(meter), frames, count);
}

Loudness FinishLoudness(LoudnessMeter &meter) {
  Loudness l;
  if (!meter.state) return l;
  ebur128_state *state = State(meter);
  l.measured = ebur128_loudness_global(state, &l.integrated) == EBUR128_SUCCESS;
  if (ebur128_loudness_range(state, &l.range) != EBUR128_SUCCESS) l.range = 0.0;
  for (uint32_t c = 0; c < meter.channels; c++) {
    double peak = 0.0;
    if (ebur128_true_peak(state, c, &peak) == EBUR128_SUCCESS) l.true_peak = std::max(l.true_peak, peak);
  }
  ebur128_destroy(&state);
  meter.state = nullptr;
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
