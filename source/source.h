// Mixer sources: the source record, attachment, position history and data taps.
#pragma once

#include <stdint.h>
#include <string.h>

#include "control/control.h"
#include "dsp/dsp.h"
#include "dsp/kernels.h"
#include "orfa.h"

struct MixerStream;
struct MixerSource;

// What LockSource took: a reference to the mixer and its ChannelLock, given back whole by
// UnlockSource (or DetachSource), whatever the source has become meanwhile. source is null
// when the channel is attached to no mixer; nothing is held then.
struct SourceHold {
  MixerSource *source;
  MixerStream *mixer;
  uint64_t serial;   // the source's, which no other record ever has
  uint32_t channel;
};

// Source state bits.
constexpr uint32_t kStateStalled = 0x1;
constexpr uint32_t kStateMixing = 0x4;
constexpr uint32_t kStateRemove = 0x8;
constexpr uint32_t kStateEnded = 0x10;
constexpr uint32_t kStateOwnStream = 0x20;
// A filter change asked for from a callback inside the source's own portion; the
// cycle carries it out when the portion is done.
constexpr uint32_t kStateFilterPending = 0x40;
// The source took part in the block being mixed (even if paused or stalled); cleared at
// the block's end.
constexpr uint32_t kStateTookPart = 0x80;
// Detached by the cycle because it ended and nothing it is owed can still arrive.
constexpr uint32_t kStateRetiring = 0x100;

// Source flags.
constexpr uint32_t kSrcBuffer = 0x2000;
constexpr uint32_t kSrcLimit = 0x4000;
constexpr uint32_t kSrcMatrix = 0x10000;
constexpr uint32_t kSrcPause = 0x20000;
constexpr uint32_t kSrcAutoFree = 0x40000;
constexpr uint32_t kSrcDownmix = 0x400000;
constexpr uint32_t kSrcNoRamp = 0x800000;
constexpr uint32_t kSrcSpeakerPair = 0x0F000000;
constexpr uint32_t kSrcSpeakerFirst = 0x10000000;
constexpr uint32_t kSrcSpeakerSecond = 0x20000000;
constexpr uint32_t kSrcSpeakerBits = 0x3F000000;
constexpr uint32_t kSrcAttachMask = 0x3FC76000;
constexpr uint32_t kSrcChangeMask = 0x3F866000;

// One entry of a source's position history: a mixer byte position and the source
// byte position at that point.
struct PositionMark {
  uint64_t mixer_position;
  uint64_t source_position;
  PositionMark *older;
  PositionMark *newer;
  // The source's read_bytes less its look-ahead then: differences between marks are the
  // bytes it went through, every loop included.
  uint64_t consumed;
};

// An allocation of position marks; `count` marks follow the header.
struct MarkBlock {
  MarkBlock *next;
  uint32_t count;
};

// A read of the source channel under way in the source pull.
struct SourceRead {
  uint64_t start;   // the channel's byte position where the read began
  uint64_t serial;  // counts the reads
  uint32_t ahead;   // frames from the current frame to the first frame read
  uint32_t output;  // frames of the block before the first output frame of the chunk
  uint32_t active;
};

// Data tap: a ring of the raw bytes the mixer read from the source, and the
// decoding stream that serves them to ORFA's data and level functions.
struct SourceBuffer {
  uint8_t *data;  // null when the source has no tap
  uint32_t size;
  uint32_t write_position;
  uint32_t wrapped;
  uint32_t stream;
};

// A channel attached to a mixer. The gains, increments, targets, compiled matrix
// space, the matrix as set and history lie in the same allocation, directly after the
// record. Until the attach links it the record is the attaching thread's alone; from then
// on every field is read and written with its mixer's ChannelLock held, except where the
// field says otherwise (the words of MixerStream: fixed, both, atomic).
struct MixerSource {
  MixerSource *next;      // both
  MixerSource *previous;  // both
  MixerStream *mixer;     // fixed
  uint32_t channel;       // fixed
  // fixed, given under RegistryLock as the record is linked, from a count that never goes
  // back: a record that reuses a freed one's address is told from it by this.
  uint64_t serial;
  float cached_rate;
  float cached_volume;
  float cached_pan;
  uint32_t sample_flags;  // fixed
  uint32_t S;             // fixed
  uint32_t frame_bytes;   // fixed
  uint32_t flags;         // both (SetSourceFlags), so a read of the flags alone needs no wait
  uint32_t output_offset;
  int32_t two_output;
  uint64_t delay;      // mixer frames before the source starts
  uint64_t remaining;  // mixer frames it may still contribute; 0 = no limit
  uint32_t state;
  uint32_t taps;
  uint32_t native_rate;  // fixed
  // fixed: the host's reference to a float memory stream, whose samples are borrowed
  // where they lie at step 1 (RetainStream); null for other sources. Released with the record.
  void *in_place;
  // Where its last read in place ended, and so most likely where its next one begins:
  // the cycle prefetches from there while the source before it is mixed. Never read
  // (a prefetch reads nothing, and ignores an address that has gone).
  const void *read_hint;
  uint32_t phase_shift;
  uint32_t phase_bits;         // the table holds 2^phase_bits phases
  uint32_t table_arrangement;  // what the resampling kernel reads (kTablePairs ...)
  float *coeffs;
  // The rows of the table that the source's positions blend (wide sets, dsp/kernels.h):
  // row_capacity keys, the allocation, then the rows; null for the other sets or when
  // memory was out. row_slots: the period of row_step, the step it was found for, when it
  // has one within the capacity, else 0 (every frame blends).
  uint32_t *row_keys;
  float *rows;
  uint32_t row_capacity;
  uint32_t row_slots;
  uint64_t row_step;
  // A stereo source's shifted rows (dsp/kernels.h), in row_capacity slots of their own,
  // their keys cleared with each new step; null where there are no rows.
  uint32_t *shifted_keys;
  float *shifted_rows;
  MixKernel direct_kernel;
  MixKernel resample_kernel;
  uint32_t read_position;  // 15.17 fixed point, relative to the current frame
  uint32_t step;           // 0x20000 = one source frame per output frame
  uint32_t position_fraction;  // 32 more fraction bits below read_position
  uint32_t step_fraction;      // 32 more fraction bits below step
  uint32_t precise_rate;       // the step was set in the precise-rate mode
  uint32_t held;           // look-ahead frames read and not yet consumed
  uint64_t read_bytes;     // read from the channel in all, wherever its position went
  uint32_t ramp_frames;
  double drift;
  double step_error;
  float *history;     // kHistoryContext frames before the current frame, then the held ones
  float *gains;       // N current gains
  float *increments;  // N increments, then N targets
  MatrixEntry *matrix;
  uint32_t matrix_mask;
  float *matrix_set;  // M x S elements as last set, bit for bit, for the getter
  Envelope envelope[3];  // frequency, volume, pan
  uint32_t free_sync;
  uint32_t attrib_sync;
  // Rate, volume and pan as the channel last gave them, and whether they are still
  // current: the attribute sync clears the word (from any thread, atomic, with
  // RegistryLock held so that the record stays), the cycle sets it when it reads them again.
  float host_attributes[3];
  uint32_t host_attributes_current;
  uint32_t contributed;
  PositionMark *newest_mark;
  PositionMark *oldest_mark;
  // Marks not in the chain, linked by their older links, and the blocks every mark of the
  // source lies in: a mark is taken from the spares and given back to them, and only the
  // detach releases the blocks, so that the chain never allocates once it is sized.
  PositionMark *spare_marks;
  MarkBlock *mark_blocks;
  uint32_t mark_count;  // in the chain and spare
  // The latest mark's positions, kept also by a mixer without position history, so
  // that events met while the source is read map to the mixer's time (links unused).
  PositionMark latest_mark;
  uint32_t has_latest_mark;
  SourceBuffer tap;
  SourceRead read;
  SourceSync **syncs;
  int32_t sync_count;
};

// The history keeps the context that the longest filter (256 taps) convolves before the
// current frame, whatever the source's own length, so that a change of length finds real
// frames where it needs them; the current frame is history frame kHistoryContext, and the
// held frames (up to 129, more than a shortened filter holds) follow it, 256 frames at most.
constexpr uint32_t kHistoryContext = 127;

// N: one gain with a matrix, else one per source channel and at least two.
inline uint32_t SourceGainCount(const MixerSource *source) {
  return source->matrix ? 1u : (source->S > 2 ? source->S : 2u);
}
inline float *SourceTargets(MixerSource *source) {
  return source->increments + SourceGainCount(source);
}

// Read position and step in the kernels' 15.49 form: the 15.17 fields on top, their
// fractions below.
inline uint64_t SourcePosition(const MixerSource *source) {
  return uint64_t(source->read_position) << 32 | source->position_fraction;
}
inline uint64_t SourceStep(const MixerSource *source) {
  return uint64_t(source->step) << 32 | source->step_fraction;
}
inline void SetSourcePosition(MixerSource *source, uint64_t position) {
  source->read_position = uint32_t(position >> 32);
  source->position_fraction = uint32_t(position);
}
inline void SetSourceStep(MixerSource *source, uint64_t step) {
  source->step = uint32_t(step >> 32);
  source->step_fraction = uint32_t(step);
}
// Back to the first source frame of a fresh window.
inline void RestartSourceWindow(MixerSource *source) {
  source->held = 0;
  SetSourcePosition(source, 0);
  source->drift = 0.0;
}
// One source frame per output frame: mixed by the direct kernel.
inline bool SourceStepIsOne(const MixerSource *source) {
  return source->step == 0x20000 && source->step_fraction == 0;
}

// The kernel record of a source mixing into M channels, pointing at its gain arrays.
inline KernelRun SourceKernelRun(const MixerSource *source, uint32_t M) {
  return {source->coeffs,   source->taps, source->phase_shift,  SourcePosition(source),
          SourceStep(source), source->S,  M,                    source->output_offset,
          uint32_t(source->two_output), source->gains, source->increments, source->matrix,
          source->matrix_mask, source->phase_bits, source->rows, source->row_keys,
          source->row_slots, source->shifted_rows, source->shifted_keys};
}

// Finds the period of the source's step again when the step has changed since.
inline void RefreshRowSlots(MixerSource *source) {
  if (!source->row_keys || SourceStep(source) == source->row_step) return;
  source->row_step = SourceStep(source);
  source->row_slots = StepPeriod(source->row_step, source->row_capacity);
  // A shifted row holds its frame's offset from the frame a step before.
  if (source->shifted_keys)
    memset(source->shifted_keys, 0, size_t(source->row_capacity) * sizeof(uint32_t));
}

// Builds the source's compiled matrix and mask from its mixer's M x S floats.
void CompileSourceMatrix(MixerSource *source, const float *dense);
// Gives the source the table its attribute 8 asks for; 1 on success, 0 when out of memory.
int UpdateSourceFilter(MixerSource *source);
// Sync on every source's attribute changes: data 8 refits the filter.
void AttribSyncProc(uint32_t sync, uint32_t channel, uint32_t data, void *user);

// Source record and lookup.
MixerSource *FindSource(uint32_t channel);
// Gives a source its serial as it is linked into its mixer's list, under RegistryLock.
void LinkSourceSerial(MixerSource *source);
// Bytes of one record with its arrays.
uint32_t SourceAllocationSize(uint32_t S, uint32_t M, bool matrix);
// Points the gain, matrix and history pointers of a record allocated with that size
// at its arrays (S must be set).
void LayOutSourceArrays(MixerSource *source, uint32_t M, bool matrix);

// Attachment. DetachSource unlinks and disposes of a source and returns the one that
// followed it. With release (the hold that found the source) the ChannelLock and the
// reference are let go straight after the unlink; without it (null) the caller's
// ChannelLock stays held throughout.
MixerSource *DetachSource(MixerSource *source, SourceHold *release);
// Writes a linked source's flags, with its mixer's ChannelLock held by the caller.
void SetSourceFlags(MixerSource *source, uint32_t flags);
void SetLimitingSource(MixerSource *source);
int AssignSpeakers(MixerSource *source, MixerStream *mixer, uint32_t flags);
void PromptUpdate(MixerStream *mixer);
void FreeSyncProc(uint32_t sync, uint32_t channel, uint32_t data, void *user);

// Finds a channel's source and holds its mixer. Every entry point that takes a source's
// channel handle reaches the source through this.
SourceHold LockSource(uint32_t channel);
void UnlockSource(SourceHold *hold);
// After a call that may run callbacks under the hold (a seek of a source that is itself a
// stream): whether hold->source is still attached. When not, only UnlockSource is left.
bool SourceStillHeld(const SourceHold *hold);

// Frames in ms milliseconds at rate, in 64 bits (the product passes 32 bits at 45 s of
// 96 kHz).
inline uint64_t FramesInMs(uint32_t rate, uint32_t ms) { return uint64_t(rate) * ms / 1000u; }

// Positions.
// The byte position of the source's current frame, the first one not mixed.
uint64_t ConsumedPosition(MixerSource *source);
void RecordPositionMark(MixerSource *source, uint32_t frames);
// Empties the chain into the spares (and the data tap); ReleasePositionMarks also frees them.
void ClearPositionMarks(MixerSource *source);
void ReleasePositionMarks(MixerSource *source);
// Marks enough for the mixer's history in blocks of block_frames, with room for jumps,
// stalls and the shorter blocks where ORFA's buffer wraps.
uint32_t MarksToCover(const MixerStream *mixer, uint32_t block_frames);
// Gives the source at least count marks in all; false, with the marks as they were, when
// memory is out.
bool ReservePositionMarks(MixerSource *source, uint32_t count);
int64_t MapMixerPosition(MixerSource *source, int64_t position, int strict);
int64_t MapPlaybackPosition(MixerSource *source);
// The source's consumed count (its marks' consumed) at a mixer position, as
// MapMixerPosition with strict 0: it counts the bytes read in their order, every loop
// and jump included.
uint64_t MapMixerConsumed(MixerSource *source, int64_t position);
void ZeroGains(MixerSource *source);
// Bytes of the loop the channel plays (its length, from where it wraps back to 0); 0 when
// it does not loop.
uint64_t SourceLoopBytes(const MixerSource *source);

// Data taps. A ring holds at most kMaxTapBytes (whole frames); a longer one is cut to that.
constexpr uint32_t kMaxTapBytes = 0x3FFFFFFFu;
uint32_t SourceBufferSize(uint32_t frame_bytes, uint32_t rate, uint32_t host_buffer_ms);
// 0, or the error: 1 when memory ran out, -1 when the tap cannot be made otherwise.
int CreateSourceBuffer(SourceBuffer *tap, MixerSource *source);
void FreeSourceBuffer(SourceBuffer *tap);
void PushSourceBuffer(SourceBuffer *tap, const void *bytes, uint32_t count);
uint32_t BufferStreamProc(uint32_t handle, void *buffer, uint32_t length, void *user);
