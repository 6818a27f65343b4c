// Envelopes, step and gain computation, and source syncs.
#pragma once

#include <stdint.h>

#include "orfa.h"
#include "pendrel.h"

struct MixerSource;
struct MixerStream;

static_assert(sizeof(EnvelopeNode) == 12, "envelope nodes are 12 bytes, packed");

// One of a source's three envelopes (frequency, volume, pan).
struct Envelope {
  EnvelopeNode *nodes;    // own copy, positions in mixer frames; null when absent
  EnvelopeNode *current;  // next node not yet reached; null once ended or without nodes
  uint32_t count;         // nodes of the last envelope set with nodes
  uint32_t type;          // type of the last envelope set with nodes, flags included
  uint64_t position;      // mixer frames from the start or the last loop
  float start_value;      // 1.0 for frequency and volume, 0.0 for pan
};

constexpr uint32_t kEnvFreq = 0, kEnvVol = 1, kEnvPan = 2;  // index = kind - 1

// Marker for the cached pan (bits 0xC0000000) that forces a gain recomputation.
constexpr float kPanMarker = -2.0f;

inline bool EnvelopeRuns(const Envelope *env) { return env->current != nullptr; }
// Frames from a running envelope's position to its current node, in 64 bits: a node may
// lie more than 2^32 frames ahead.
inline uint64_t NodeDistance(const Envelope *env) {
  return env->current->position - env->position;
}
// A length of n frames cut short at a running envelope's current node, never wrapped.
inline uint32_t UpToNode(uint32_t n, const Envelope *env) {
  const uint64_t d = NodeDistance(env);
  return d < n ? uint32_t(d) : n;
}
// The segment slopes when the current node's value differs, bit for bit, from the
// value at the segment's start.
bool EnvelopeSegmentSlopes(const Envelope *env);
long double EnvelopeValue(const Envelope *env, uint32_t offset);
uint32_t AdvanceEnvelope(Envelope *env, uint64_t frames);
void UpdateSourceStep(MixerStream *mixer, MixerSource *source);
// The step for the next `frames` output frames of the frequency envelope: its value at
// their middle (0 frames: where it is), taking the step above the ratio while the source
// is behind it.
void UpdateGlideStep(MixerStream *mixer, MixerSource *source, uint32_t frames);
void UpdateSourceGains(MixerStream *mixer, MixerSource *source, int short_ramp);
float ApplyCurve(uint32_t option, float v);
// Releases the node copies of all three envelopes.
void FreeEnvelopes(MixerSource *source);

// A sync the application set on a source.
struct SourceSync {
  uint32_t sync;        // handle returned to the application
  uint32_t type;        // caller's type (+ mix time on a decoding mixer)
  uint32_t parameter;   // low 32 bits of the parameter
  ORFA_SYNCPROC *proc;
  void *user;
  // Where its latest relayed event lay in the source read of that serial: a position
  // that recurs in one read (a short loop) is met once per loop, in order.
  uint64_t read_serial;
  int64_t read_offset;
};

// One queued delivery of a playing mixer.
struct PendingSync {
  uint32_t channel;     // 0 free; 0xFFFFFFFF source detached
  uint32_t data;
  uint32_t sync;
  uint32_t type;
  uint32_t parameter;
  ORFA_SYNCPROC *proc;
  void *user;
  uint64_t position;    // mixer byte position at which ORFA is to deliver it
  uint64_t heard;       // the mixer's heard position when it was queued
  // Raised each time the entry is taken and kept when it is freed: ORFA's event names the
  // entry by its index and this, so an event of an entry freed by a reset, whose slot a
  // later event took, finds the slot not its own.
  uint32_t generation;
};

constexpr uint32_t kPendingDetached = 0xFFFFFFFFu;
// The data of the mixer sync's event: the entry's index below, its generation above.
constexpr uint32_t kPendingIndexBits = 20;
constexpr uint32_t kPendingIndexMask = (1u << kPendingIndexBits) - 1;
inline uint32_t PendingToken(int32_t index, uint32_t generation) {
  return uint32_t(index) | generation << kPendingIndexBits;
}
// Frees an entry, keeping its generation.
inline void FreePending(PendingSync *entry) {
  const uint32_t generation = entry->generation;
  *entry = PendingSync{};
  entry->generation = generation;
}

// Whether ORFA may still deliver a queued entry. ORFA delivers it in the clock step that
// plays its position, or at the next step when that position was already heard; and it
// drops it when the mixer stops or is repositioned first. So once the heard position
// has moved since the entry was queued and reached the entry's position, the entry is
// delivered, dropped, or about to fire in the step under way: it no longer holds its
// source back (the source retires and leaves the entry to be delivered), but its slot
// stays taken until it is delivered or cleared.
inline bool PendingMayArrive(const PendingSync &entry, uint64_t heard) {
  return entry.channel != 0 && (entry.position > heard || entry.heard == heard);
}
// Count the mix cycles under way on the calling thread: a sync removal made inside one
// does not wait for deliveries on other threads, which may be waiting for it.
void EnterMixCycle();
void LeaveMixCycle();

void FireSourceSync(MixerStream *mixer, MixerSource *source, SourceSync *sync, uint64_t position,
                    uint32_t data);
void FireStallSyncs(MixerStream *mixer, MixerSource *source, uint32_t offset, uint32_t data);
// Fires the envelope syncs of kind k (1-3) after a chunk that passed nodes; position is
// the mixer byte position of the chunk's end.
void FireEnvelopeSyncs(MixerStream *mixer, MixerSource *source, uint32_t kind, uint64_t position);
void SourceSyncRelay(uint32_t sync, uint32_t channel, uint32_t data, void *user, uint64_t position);
// Around the source pull's read of the channel: the relay places the events met in the
// read where its data is mixed, ahead frames past the current frame and output frames
// into the block. Only for a source with syncs.
void BeginSourceRead(MixerSource *source, uint32_t ahead, uint32_t output);
void EndSourceRead(MixerSource *source);
void PendingSyncProc(uint32_t sync, uint32_t channel, uint32_t data, void *user);
// Detach: voids the mixer's pending entries of the channel, removes and frees every sync.
void FreeSourceSyncs(MixerSource *source);
