// Process-wide state of the add-on: the host binding, registries, locks,
// configuration options and processor features.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "orfa.h"

struct MixerStream;
struct SplitSource;

// Host function table from ORFA_GetConfigPtr(0x8000); null when the host gave none.
extern const ORFA_HOSTFUNCTIONS *g_host;
// 1 when the host is not ORFA 2.4 or gave no table.
extern uint32_t g_unusable;
// Bits 20-31 of CPUID leaf 1 EDX; 0x20 is SSE.
extern uint32_t CpuFeatures;
// Cached ORFA options 7 (volume curve) and 8 (pan curve).
extern uint32_t g_host_option7;
extern uint32_t g_host_option8;

extern uint32_t CONFIG_MIX_BUFFER_VALUE;            // option 0x10601
extern uint32_t CONFIG_MIX_POSITION_HISTORY_VALUE;  // option 0x10602, ms
extern uint32_t CONFIG_SPLIT_BUFFER_VALUE;          // option 0x10610, ms
extern uint32_t CONFIG_MIX_PRECISE_RATE_VALUE;      // option 0x10620, 0 or 1

// The precise-rate mode as it stands now; the mixing threads read it while any thread
// may set it.
inline bool PreciseRate() {
  return __atomic_load_n(&CONFIG_MIX_PRECISE_RATE_VALUE, __ATOMIC_RELAXED) != 0;
}
extern uint32_t CONFIG_MIX_KERNELS_VALUE;           // option 0x10621, 0-3
extern uint32_t CONFIG_MIX_FILTER_DESIGN_VALUE;     // option 0x10622, 0 or 1

// The filter design a table made now follows (kDesignClassic ..., dsp/dsp.h).
inline uint32_t FilterDesign() {
  return __atomic_load_n(&CONFIG_MIX_FILTER_DESIGN_VALUE, __ATOMIC_RELAXED);
}

// Registries: plain pointer arrays whose count is a high-water mark; a null
// entry is an empty slot. Guarded by RegistryLock.
//
// Lifetimes: the rule. A record that a handle reaches (mixer, mixer source, split source,
// split stream) is used only while it is held; a hold is taken by one of the helpers below,
// which returns what its release gives back, and the release gives back exactly that,
// never what a record points at by then; freeing a record waits for or defers past every
// holder. Where a lookup lets one lock go and checks again after taking another, it
// compares something that a freed record cannot share with one made later at its address.
//
//   take                                  gives                   give back
//   FindMixer(handle)                     a mixer reference       ReleaseMixer(mixer)
//   LockMixer(mixer), with a reference    its ChannelLock, a hold UnlockMixer(mixer)
//   LockSource(channel)                   SourceHold: the mixer's UnlockSource(&hold), or
//                                         reference and lock      DetachSource(source, &hold)
//   FindSplitSource(channel)              a split source ref.     ReleaseSplitSource(source)
//   EnterSplitControl(source)             SplitLock, busy count   LeaveSplitControl(source)
//   EnterMixer(mixer), inside ORFA's lock a hold (cycle, slots)   LeaveMixer(mixer)
//
// - A counted reference keeps its record, and so its address, until the last release,
//   which frees it; lookups take theirs under RegistryLock. A mixer's stream holds one
//   reference of its own, and a split stream one of its split source's: only the stream's
//   Free gives it back, after which ORFA calls none of the stream's procedures, so a record
//   reachable from an ORFA stream's user pointer outlives every call ORFA makes with it.
//   A source's data tap stream is freed (ORFA_StreamFree) before the source's record.
// - A mixer source has no reference of its own: its detach frees it, under its mixer's
//   ChannelLock. LockSource finds it, takes the mixer's reference and lock, and knows it
//   again by its serial; SourceStillHeld asks the same after a call that may have run
//   callbacks under the hold. A read of a source that needs no wait for a block (the flags
//   alone, its mixer's handle) is made inside the lookup, under RegistryLock: a detach
//   unlinks the source under that lock before it frees it.
// - Sync records are known again by their ORFA sync handles, channels and streams by their
//   ORFA handles, which ORFA does not hand out again; a per-thread note of a request is
//   kept by handle too. Filter tables are never freed while the add-on is loaded.
// - A stream's ChannelLock goes with the ORFA stream. The add-on's entry points never wait
//   on it unbounded: LockMixer waits in short slices and gives up once the mixer is being
//   freed, and the Free slot waits only for those waiters to leave. No lock pointer is read
//   under one lock and taken after another is released.
// - Work inside a mixer's own cycle or slots counts as a hold of it; a Free arriving on
//   that thread meanwhile is finished by the last hold to leave.
// - Callbacks given a record as user data look it up again by handle when the record can
//   be freed on another thread while they run.
// - An application's callback runs under a hold only where ORFA holds the stream too (the
//   cycle, the slots): one run under LockMixer alone could free the mixer, and its
//   ChannelLock with the ORFA stream, before UnlockMixer lets go of it. Such an event (an
//   offset sync's, met outside the block) is called after the release, as a delivery. The
//   one exception, the seek of a source that is itself a mixer or split stream, whose
//   callbacks may not free the outer mixer, is written in docs/threads.md.
// - Each record's fields say which lock guards them (mixer/mixer.h, source/source.h,
//   split/split.h).
extern MixerStream **MixerRegistry;
extern int32_t MixerRegistryCount;
extern SplitSource **SplitSourceRegistry;
extern int32_t SplitSourceRegistryCount;

extern pthread_mutex_t RegistryLock;
extern pthread_mutex_t FilterLock;

constexpr uint32_t kAddonVersion = 0x02040702u;
constexpr uint32_t kCpuSse = 0x20;

inline bool HasSse() { return (CpuFeatures & kCpuSse) != 0; }

// Kernel sets, from the narrowest; KernelSets has bit 1 << set for each set this
// processor and its operating system run (found at load).
constexpr uint32_t kSetScalar = 0;
constexpr uint32_t kSetSse = 1;
constexpr uint32_t kSetAvx2 = 2;    // AVX2 and FMA
constexpr uint32_t kSetAvx512 = 3;  // AVX-512 F
extern uint32_t KernelSets;

// Bytes per sample of a stream's flags: float, else 8-bit, else 16-bit.
inline uint32_t SampleSizeOf(uint32_t flags) {
  return (flags & ORFA_SAMPLE_FLOAT) ? 4 : (flags & ORFA_SAMPLE_8BITS) ? 1 : 2;
}

// Error convention: every exported function ends through one of these.
inline void SetError(int code) {
  if (g_host) g_host->SetError(code);
}
template <typename T>
inline T Fail(int code, T result) {
  SetError(code);
  return result;
}
template <typename T>
inline T Succeed(T result) {
  SetError(0);
  return result;
}

// Allocation: zero-filled, a copy, or a block resized (the old block stays on failure);
// null when memory is out. Release accepts null.
void *AllocZeroed(size_t size);
void *AllocCopy(const void *block, size_t size);
void *AllocResize(void *block, size_t size);
void Release(void *block);

// Where a lookup lets its lock go and checks again after taking another (test hooks below).
enum GapPoint : uint32_t {
  kGapSourceLookup = 1,  // LockSource: between the lookup and the mixer's lock
  kGapSourceSeek = 2,    // ORFA_Mixer_ChannelSetPosition: after the channel's seek
};

// Allocation failure injection, compiled into the test build only (PENDREL_FAULT_INJECTION):
// FailAllocationAt(n) makes the n-th allocation from now fail (0 disarms);
// InjectedFailureFired tells whether it did, and disarms.
#ifdef PENDREL_FAULT_INJECTION
bool AllocationFails();
void FailAllocationAt(uint32_t n);
bool InjectedFailureFired();
// ReuseFreedBlocks(true) makes every block released from then on come back, zeroed,
// from the next allocation of the same size, as a quick allocator would hand it out;
// false frees what it kept. AtGap(point) calls the hook of SetGapHook at the places where
// a lookup lets its lock go and checks again after taking another, so that a test can
// free and remake records there.
void ReuseFreedBlocks(bool on);
void SetGapHook(void (*hook)(GapPoint point, void *user), void *user);
void AtGap(GapPoint point);
// The allocation helpers' side of the reuse: a kept block of exactly size bytes, or null;
// the size of a new block noted; a block that is resized forgotten; a released block kept
// (true) instead of freed.
void *ReusedBlock(size_t size);
void *NoteBlock(void *block, size_t size);
void ForgetBlock(void *block);
bool KeepFreedBlock(void *block);
#else
inline bool AllocationFails() { return false; }
inline void AtGap(GapPoint) {}
inline void *ReusedBlock(size_t) { return nullptr; }
inline void *NoteBlock(void *block, size_t) { return block; }
inline void ForgetBlock(void *) {}
inline bool KeepFreedBlock(void *) { return false; }
#endif

// Grows an array of pointers by one null entry; returns false (array unchanged) when
// memory is out.
bool GrowPointerArray(void ***array, int32_t *count);

// Registry operations; each takes RegistryLock for its own duration.
bool RegisterMixer(MixerStream *mixer);
bool UnregisterMixer(MixerStream *mixer);  // false when it was not registered
// The registered mixer of a handle with a reference the caller drops with ReleaseMixer
// (mixer/mixer_refs.cpp), or null.
MixerStream *FindMixer(uint32_t handle);
// The same without a reference, for walks that hold RegistryLock throughout: the record
// is valid only while the caller holds that lock.
MixerStream *FindRegisteredMixer(uint32_t handle);
bool RegisterSplitSource(SplitSource *source);
bool UnregisterSplitSource(SplitSource *source);  // false when it was not registered

void LockRegistry();
void UnlockRegistry();
void LockFilters();
void UnlockFilters();
void LockMutex(pthread_mutex_t *mutex);
void UnlockMutex(pthread_mutex_t *mutex);
void InitRecursiveMutex(pthread_mutex_t *mutex);

// The frame's configuration handler, registered with the host at load.
BOOL ConfigHandler(uint32_t option, uint32_t flags, void *value);
// Runs the load and unload steps; the library's constructor and destructor call them.
void LoadAddon();
void UnloadAddon();
// Reads the processor's feature word (0 without CPUID).
uint32_t DetectCpuFeatures();
// The kernel sets from CPUID leaves 1 and 7 and XCR0 (bits of 1 << set).
uint32_t KernelSetsOf(uint32_t leaf1_ecx, uint32_t leaf1_edx, uint32_t leaf7_ebx, uint64_t xcr0);
uint32_t DetectKernelSets();
// The set a source attached now gets: the widest that option 0x10621 allows.
uint32_t ChosenKernelSet();
