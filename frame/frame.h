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

// Registries: plain pointer arrays whose count is a high-water mark; a null
// entry is an empty slot. Guarded by RegistryLock.
extern MixerStream **MixerRegistry;
extern int32_t MixerRegistryCount;
extern SplitSource **SplitSourceRegistry;
extern int32_t SplitSourceRegistryCount;

extern pthread_mutex_t RegistryLock;
extern pthread_mutex_t FilterLock;

constexpr uint32_t kAddonVersion = 0x02040702u;
constexpr uint32_t kCpuSse = 0x20;

inline bool HasSse() { return (CpuFeatures & kCpuSse) != 0; }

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

// Allocation: zero-filled, or a copy; null when memory is out. Release accepts null.
void *AllocZeroed(size_t size);
void *AllocCopy(const void *block, size_t size);
void Release(void *block);

// Grows an array of pointers by one null entry; returns false (array unchanged) when
// memory is out.
bool GrowPointerArray(void ***array, int32_t *count);

// Registry operations; each takes RegistryLock for its own duration.
bool RegisterMixer(MixerStream *mixer);
bool UnregisterMixer(MixerStream *mixer);  // false when it was not registered
MixerStream *FindMixer(uint32_t handle);  // mixer/mixer_stream.cpp
bool RegisterSplitSource(SplitSource *source);
void UnregisterSplitSource(SplitSource *source);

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
