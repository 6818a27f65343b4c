// Fitting a source to the filter table its attribute 8 asks for, and the sync that
// refits it when the attribute changes.
#include <string.h>

#include "frame/frame.h"
#include "mixer/mixer.h"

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
  // The history is laid out for the longest filter: the current frame and the held frames
  // stay where they are, and a longer filter finds the real context it convolves.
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
