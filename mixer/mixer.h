// Mixer streams: the record, its callbacks, the mix cycle and the source pull.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "control/control.h"
#include "orfa.h"
#include "source/source.h"

// Mixer stream flags.
constexpr uint32_t kMixPrompt = 0x1000;
constexpr uint32_t kMixHistory = 0x2000;
constexpr uint32_t kMixEndIdle = 0x10000;
constexpr uint32_t kMixWholeBlocks = 0x20000;
constexpr uint32_t kMixSetFlagsBits = 0x31000;
constexpr uint32_t kMixCreateMask = 0x3F240199;

// A float buffer that only grows: the read buffer shared by the sources of a block,
// and the float sum of an 8 or 16-bit block.
struct ReadBuffer {
  float *data;
  uint32_t floats;
};
// Grows the buffer to at least `floats` (the contents do not survive a growth); false,
// with the buffer as it was, when memory is out.
bool GrowReadBuffer(ReadBuffer *buffer, uint32_t floats);

// What guards each field: "fixed" fields are set before the record is registered and
// never change; "ChannelLock" ones are read and written with the stream's ChannelLock held;
// "RegistryLock" ones with RegistryLock held; "both" ones are written with the ChannelLock
// and RegistryLock held and read with either; "atomic" ones with atomic operations only.
struct MixerStream {
  uint32_t handle;          // fixed
  uint32_t flags;           // ChannelLock; stored atomically by SetFlags for PromptUpdate
  uint32_t channels;        // fixed
  uint32_t sample_size;     // fixed
  int32_t rate;             // fixed
  uint64_t history_length;  // fixed: bytes of output covered by position marks; 0 keeps none
  uint32_t host_buffer_ms;  // fixed: ORFA option 0 at creation
  uint64_t position;        // ChannelLock: bytes delivered since creation or the last reset
  MixerSource *sources;     // both
  PendingSync *pending;      // RegistryLock, as the three below
  int32_t pending_count;
  int32_t pending_capacity;  // entries allocated; pending_count of them are in use
  int32_t pending_next;      // where the search for a free entry starts
  uint32_t mixer_sync;      // fixed: NewSync handle of a playing mixer
  pthread_mutex_t *lock;    // fixed: the stream's ChannelLock
  // atomic: the stream's own reference, which only its Free gives back, and the lookups'
  int32_t refs;
  int32_t holds;            // ChannelLock: cycles, slots and lock holders inside it
  int32_t waiting;          // atomic: threads waiting for the ChannelLock
  int32_t closing;          // atomic: set by Free; the last hold to leave finishes the free
  uint32_t cycling;         // ChannelLock: blocks under way on the thread that holds it
  // Under the ChannelLock: ORFA's position of the block being mixed (its first byte),
  // known while block_start_known is set, so that marks need not ask ORFA each time.
  uint64_t block_start;
  int32_t block_start_known;
  // The cycle's working buffers, under the ChannelLock: kept from block to block and
  // grown only when a longer block or a wider source needs more, so that a cycle in
  // steady state allocates nothing. Freed with the record.
  ReadBuffer read_buffer;
  ReadBuffer mix_scratch;
  // atomic: the block length, in frames, for which the sources' position marks are
  // reserved; 0 while it is not known. A playing mixer's is ORFA's update period at
  // creation; a decoding mixer's is its shortest block of at least a millisecond, set by
  // the cycle.
  uint32_t marks_block_frames;
};

inline bool IsDecodingMixer(const MixerStream *mixer) {
  return (mixer->flags & ORFA_STREAM_DECODE) != 0;
}
inline uint32_t MixerFrameBytes(const MixerStream *mixer) {
  return mixer->channels * mixer->sample_size;
}

// Whether reading channel reads target, itself or through mixers and split streams.
// Takes RegistryLock, under which every source list and split list stays put.
bool ChannelReads(uint32_t channel, uint32_t target);

// References and holds (mixer/mixer_refs.cpp). RetainMixer needs RegistryLock or a
// reference already held; the last ReleaseMixer frees the record.
void RetainMixer(MixerStream *mixer);
void ReleaseMixer(MixerStream *mixer);
// Takes the ChannelLock as a hold; false (nothing taken) once the mixer is being freed.
bool LockMixer(MixerStream *mixer);
void UnlockMixer(MixerStream *mixer);
// A hold by work that ORFA already runs under the ChannelLock (the cycle, the slots).
void EnterMixer(MixerStream *mixer);
void LeaveMixer(MixerStream *mixer);
inline bool MixerClosing(const MixerStream *mixer) {
  return __atomic_load_n(&mixer->closing, __ATOMIC_SEQ_CST) != 0;
}

// The mix cycle (the mixer's StreamProc); a null buffer skips.
uint32_t MixCycle(uint32_t handle, void *buffer, uint32_t length, void *user);
// GetStreamPosition(mixer, 0): the first byte of the block being mixed, or of the
// next one. With the ChannelLock held.
uint64_t MixerBlockStart(MixerStream *mixer);
// From the attribute sync, on any thread: the source of channel reads its rate, volume
// and pan again before its next portion.
void NoteAttributeChange(uint32_t channel);

struct PortionResult {
  uint32_t left;  // frames of the portion not produced
  bool ran_out;   // no more data and the look-ahead is used up
};

PortionResult MixSourcePortion(MixerStream *mixer, MixerSource *source, float *destination,
                               uint32_t wanted, ReadBuffer *read_buffer);

// Mixer callbacks (the StreamFunctions slots).
void MixerFree(void *user);
uint64_t MixerGetLength(void *user, uint32_t mode);
void MixerGetInfo(void *user, ORFA_CHANNELINFO *info);
BOOL MixerCanSetPosition(void *user, uint64_t position, uint32_t mode);
uint64_t MixerSetPosition(void *user, uint64_t position, uint32_t mode);
uint32_t MixerSetFlags(void *user, uint32_t flags);
