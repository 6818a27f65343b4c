// Fitting a source to the filter table its attribute 8 asks for, and the sync that
// refits it when the attribute changes.
#include <string.h>

#include "frame/frame.h"
#include "mixer/mixer.h"

// The filter length the channel's attribute 8 asks for.
static uint32_t RequestedTaps(uint32_t channel) {
  float value = 0.0f;
  BOOL read = ORFA_ChannelGetAttribute(channel, 8, &value);
  return 4u << FilterLevel(read != 0, value);
}

int UpdateSourceFilter(MixerSource *source) {
  uint32_t taps = RequestedTaps(source->channel);
  if (taps == source->taps) return 1;

  const uint32_t design = FilterDesign();
  float fc = FilterCutoff(taps, source->mixer->rate, source->native_rate, design);
  FilterTable *table = AcquireFilterTable(taps, fc, source->table_arrangement, design);
  if (!table) return 0;
  // Rows for the new table, made before the lock, for a source of the wide sets whose
  // native rate is not the mixer's; without them (memory out, or a source resampled only
  // by a later rate change) every frame blends, at the same bits.
  float *rows = nullptr;
  const bool resampled = int64_t(source->native_rate) != int64_t(source->mixer->rate);
  const uint32_t capacity =
      source->table_arrangement >= kTablePlain && resampled ? BlendRowCapacity(taps) : 0;
  uint32_t *keys = capacity ? AllocBlendRows(taps, capacity, &rows) : nullptr;
  // A stereo source's shifted rows beside them (dsp/kernels.h), where its kernels pair
  // frames; without them (memory out) its frames go one by one.
  float *shifted_rows = nullptr;
  uint32_t *shifted_keys =
      keys && PairsFramesOf(taps, source->table_arrangement)
          ? AllocBlendRows(taps + kShiftedRowPad, capacity, &shifted_rows)
          : nullptr;

  // FilterLock is released before the ChannelLock is taken: the order is always
  // ChannelLock first.
  MixerStream *mixer = source->mixer;
  if (!LockMixer(mixer)) {
    ReleaseFilterTable(table->coeffs);  // the mixer is being freed
    Release(keys);
    Release(shifted_keys);
    return 1;
  }
  if (source->state & kStateMixing) {
    // Asked from a callback inside this source's portion, on the mixing thread:
    // the window in use is laid out for the present length, so the change waits
    // until the portion is done.
    source->state |= kStateFilterPending;
    ReleaseFilterTable(table->coeffs);
    UnlockMixer(mixer);
    Release(keys);
    Release(shifted_keys);
    return 1;
  }
  ReleaseFilterTable(source->coeffs);
  source->coeffs = table->coeffs;
  // The history is laid out for the longest filter: the current frame and the held frames
  // stay where they are, and a longer filter finds the real context it convolves.
  source->taps = taps;
  source->phase_shift = PhaseShiftOf(taps, source->table_arrangement);
  source->phase_bits = PhaseBitsOf(design);
  uint32_t *old_keys = source->row_keys, *old_shifted_keys = source->shifted_keys;
  source->row_keys = keys;
  source->rows = rows;
  source->shifted_keys = shifted_keys;
  source->shifted_rows = shifted_rows;
  source->row_capacity = keys ? capacity : 0;
  source->row_slots = 0;
  source->row_step = 0;  // no step: the period is found at the next chunk
  UnlockMixer(mixer);
  Release(old_keys);
  Release(old_shifted_keys);
  return 1;
}

// The table that the channel's filter length asks for, with a reference, made before
// its mixer's lock is taken: computing a new table takes milliseconds, which no block may
// wait for. Null when the channel is no source (or memory is out).
static FilterTable *PrepareFilterTable(uint32_t channel) {
  const uint32_t taps = RequestedTaps(channel);
  const uint32_t design = FilterDesign();
  LockRegistry();
  const MixerSource *source = FindSource(channel);
  const int32_t mixer_rate = source ? source->mixer->rate : 0;
  const uint32_t native_rate = source ? source->native_rate : 0;
  const uint32_t arrangement = source ? source->table_arrangement : 0;
  UnlockRegistry();
  if (!source) return nullptr;
  return AcquireFilterTable(taps, FilterCutoff(taps, mixer_rate, native_rate, design), arrangement,
                            design);
}

// ORFA runs this on the thread that set the attribute, while the source may be detached on
// another: the source is looked up and held rather than taken from the user pointer. The
// table is made first, so the change under the mixer's lock finds it ready.
void AttribSyncProc(uint32_t, uint32_t channel, uint32_t data, void *) {
  if (data >= ORFA_ATTRIB_FREQ && data <= ORFA_ATTRIB_PAN) NoteAttributeChange(channel);
  if (data != ORFA_ATTRIB_QUALITY) return;
  FilterTable *prepared = PrepareFilterTable(channel);
  SourceHold hold = LockSource(channel);
  MixerSource *source = hold.source;
  if (source) {
    UpdateSourceFilter(source);
    UnlockSource(&hold);
  }
  if (prepared) ReleaseFilterTable(prepared->coeffs);
}
