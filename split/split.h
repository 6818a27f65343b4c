// Split streams: several streams playing one decoding source from a shared ring.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "frame/frame.h"
#include "orfa.h"

struct SplitStream;

// What guards each field, in the words of MixerStream (fixed, atomic, RegistryLock), and
// "SplitLock": written with SplitLock held and stored atomically, so that the queries read
// it atomically without the lock; the ring's bytes and read_start are read under it too.
struct SplitSource {
  uint8_t *buffer;         // fixed; the bytes under SplitLock
  uint32_t size;           // fixed
  uint32_t write_position; // SplitLock
  int32_t filled;          // SplitLock: 1 once the write position has wrapped
  uint32_t source;         // fixed
  ORFA_CHANNELINFO info;   // fixed: the source's information at creation, whole
  SplitStream **splits;    // RegistryLock: in creation order, without gaps
  uint32_t split_count;    // RegistryLock
  uint64_t read_start;     // SplitLock: source decode position before the latest read
  pthread_mutex_t lock;    // SplitLock
  int32_t busy;            // atomic: control operations holding or waiting for the lock
  // atomic: the registry's, one per split stream, one per lookup; the last frees the record
  int32_t refs;
  int32_t dead;            // atomic: the source channel was freed
};

struct SplitSync {
  SplitStream *split;
  uint32_t split_sync;
  uint32_t source_sync;
};

// A split's own ChannelLock guards what its slots and its read use; read_position is a
// SplitLock word; delivered and source_position are written with the split's ChannelLock,
// SplitLock and PositionLock held, and read with any of them (a relay of another split's
// read holds only SplitLock).
struct SplitStream {
  uint32_t handle;         // fixed
  uint32_t read_position;  // SplitLock
  uint32_t flags;          // ChannelLock
  uint32_t channels;       // fixed
  int32_t *map;            // fixed: own copy with terminator; null without a map
  SplitSource *source;     // fixed; holds one of the split source's references
  uint64_t delivered;      // bytes delivered, in ORFA's count of the split stream
  uint64_t source_position;
  SplitSync **syncs;       // ChannelLock
  uint32_t sync_count;     // ChannelLock
  pthread_mutex_t *locks;  // fixed: ChannelLock, then PositionLock
  uint32_t reading;        // ChannelLock: reads under way on the thread that holds it
  int32_t closing;         // ChannelLock: freed from inside its own read; the read releases it
};

inline uint32_t SplitSampleSize(const SplitSource *source) {
  return SampleSizeOf(source->info.flags);
}
inline uint32_t SplitSourceFrameBytes(const SplitSource *source) {
  return source->info.chans * SplitSampleSize(source);
}

// Ring words that the queries read without SplitLock; written under it.
inline uint32_t LoadRingWord(const uint32_t *word) { return __atomic_load_n(word, __ATOMIC_RELAXED); }
inline int32_t LoadRingWord(const int32_t *word) { return __atomic_load_n(word, __ATOMIC_RELAXED); }
inline void StoreRingWord(uint32_t *word, uint32_t value) {
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
}
inline void StoreRingWord(int32_t *word, int32_t value) {
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
}

// Bytes from a read position up to the write position, around the ring.
inline uint32_t RingUnread(const SplitSource *source, uint32_t read_position) {
  uint32_t write = LoadRingWord(&source->write_position);
  return write >= read_position ? write - read_position : write + source->size - read_position;
}
// The most recent source data that the ring holds: everything once it has wrapped,
// which is all but one frame (a read never fills the ring).
inline uint32_t RingHeld(const SplitSource *source) {
  return LoadRingWord(&source->filled) ? source->size - SplitSourceFrameBytes(source)
                                       : LoadRingWord(&source->write_position);
}

// The registered split source of a source channel with a reference the caller drops with
// ReleaseSplitSource, or null. Each split stream holds a reference of its own, so the
// record outlives its source channel until its last split has gone.
SplitSource *FindSplitSource(uint32_t channel);
// The same without a reference: valid only while the caller holds RegistryLock.
SplitSource *FindRegisteredSplitSource(uint32_t channel);
void ReleaseSplitSource(SplitSource *source);
// A split's source, or null once the source channel has been freed.
inline SplitSource *LiveSource(const SplitStream *split) {
  SplitSource *source = split->source;
  return source && !__atomic_load_n(&source->dead, __ATOMIC_SEQ_CST) ? source : nullptr;
}
// The channel a split stream reads, or 0 when handle is no split stream. Takes
// RegistryLock.
uint32_t SplitSourceChannel(uint32_t handle);

int LockSplitSource(SplitSource *source, int try_only);
void UnlockSplitSource(SplitSource *source);
// A control operation's hold of SplitLock: raises the busy count, so that readers give
// way, then waits for the lock; the release lowers it again.
void EnterSplitControl(SplitSource *source);
void LeaveSplitControl(SplitSource *source);
void RaiseBusy(SplitSource *source);
void LowerBusy(SplitSource *source);
int32_t BusyCount(SplitSource *source);

uint32_t SplitStreamProc(uint32_t handle, void *buffer, uint32_t length, void *user);
uint64_t SplitGetLength(void *user, uint32_t mode);
void SplitFree(void *user);
// Releases a split's memory and its reference to its source; SplitFree, or the read that
// a free from inside it deferred to.
void ReleaseSplit(SplitStream *split);
void SplitGetInfo(void *user, ORFA_CHANNELINFO *info);
uint32_t SplitSetFlags(void *user, uint32_t flags);
BOOL SplitCanSetPosition(void *user, uint64_t position, uint32_t mode);
uint64_t SplitSetPosition(void *user, uint64_t position, uint32_t mode);
uint64_t SplitGetPosition(void *user, uint64_t position, uint32_t mode);
uint32_t SplitSetSync(void *user, uint32_t type, uint64_t param, ORFA_SYNCPROC *proc, void *procuser);
void SplitRemoveSync(void *user, uint32_t sync);
void SplitSyncRelay(uint32_t sync, uint32_t channel, uint32_t data, void *user, uint64_t position);
void SourceFreedProc(uint32_t sync, uint32_t channel, uint32_t data, void *user);
