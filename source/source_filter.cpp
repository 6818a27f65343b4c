// Fitting a source to the filter table its attribute 8 asks for, and the sync that
// refits it when the attribute changes.
#include <string.h>

#include "frame/frame.h"
#include "mixer/mixer.h"

// The history holds T0 frames of S floats: T0/2 - 1 frames of context, the current
// frame, then the held look-ahead. Refits it to T taps keeping the current frame's
// context and as much of the look-ahead as the new window holds.
static void RefitHistory(MixerSource *source, uint32_t old_taps, uint32_t taps) {
  const size_t frame = size_t(source->S) * sizeof(float);
  float *history = source->history;
  if (taps < old_taps) {
    // Keep the newest held frames, up to T/2 + 1, with T/2 - 1 frames before them.
    // With a full look-ahead these are the last T frames.
    uint32_t held = source->held < taps / 2 + 1 ? source->held : taps / 2 + 1;
    uint32_t end = old_taps / 2 - 1 + source->held;  // one past the last valid frame
    uint32_t first = end - held - (taps / 2 - 1);
    memmove(history, history + size_t(first) * source->S, taps * frame);
    source->held = held;
  } else {
    uint32_t shift = (taps - old_taps) / 2;
    memmove(history + size_t(shift) * source->S, history, old_taps * frame);
    memset(history, 0, shift * frame);
  }
}

int UpdateSourceFilter(MixerSource *source) {
  float value = 0.0f;
  BOOL read = ORFA_ChannelGetAttribute(source->channel, 8, &value);
  uint32_t level = FilterLevel(read != 0, value);
  uint32_t taps = 4u << level;
  if (taps == source->taps) return 1;

  const uint32_t design = FilterDesign();
  float fc = FilterCutoff(taps, source->mixer->rate, source->native_rate, design);
  FilterTable *table = AcquireFilterTable(taps, fc, source->table_arrangement, design);
  if (!table) return 0;

  // FilterLock is released before the ChannelLock is taken: the order is always
  // ChannelLock first.
  MixerStream *mixer = source->mixer;
  if (!LockMixer(mixer)) {
    ReleaseFilterTable(table->coeffs);  // the mixer is being freed
    return 1;
  }
  if (source->state & kStateMixing) {
    // Asked from a callback inside this source's portion, on the mixing thread:
    // the window in use is laid out for the present length, so the change waits
    // until the portion is done.
    source->state |= kStateFilterPending;
    ReleaseFilterTable(table->coeffs);
    UnlockMixer(mixer);
    return 1;
  }
  ReleaseFilterTable(source->coeffs);
  source->coeffs = table->coeffs;
  if (source->held != 0 && source->taps != 0) RefitHistory(source, source->taps, taps);
  source->taps = taps;
  source->phase_shift = PhaseShiftOf(taps, source->table_arrangement);
  source->phase_bits = PhaseBitsOf(design);
  UnlockMixer(mixer);
  return 1;
}

// ORFA runs this on the thread that set the attribute, while the source may be detached on
// another: the source is looked up and held rather than taken from the user pointer. The
// table is then made with the mixer held, which delays a cycle only when the table is new.
void AttribSyncProc(uint32_t, uint32_t channel, uint32_t data, void *) {
  if (data >= ORFA_ATTRIB_FREQ && data <= ORFA_ATTRIB_PAN) NoteAttributeChange(channel);
  if (data != ORFA_ATTRIB_QUALITY) return;
  SourceHold hold = LockSource(channel);
  MixerSource *source = hold.source;
  if (!source) return;
  UpdateSourceFilter(source);
  UnlockSource(&hold);
}
