// Registries of mixer streams and split sources, the global locks and the
// allocation helpers.
#include <stdlib.h>
#include <string.h>

#include "frame/frame.h"

// Keeps the live mixer streams and split sources in two growable pointer arrays, in which a null
// entry is a free slot. Adding and removing run under RegistryLock, so LoadAddon must have set up
// the locks first. The arrays grow through the allocation helpers, which try a reused block before
// the C heap. Records are neither allocated nor freed here; the arrays hold only their addresses.
MixerStream **MixerRegistry = nullptr;
int32_t MixerRegistryCount = 0;
SplitSource **SplitSourceRegistry = nullptr;
int32_t SplitSourceRegistryCount = 0;

void *AllocZeroed(size_t size) {
  if (AllocationFails()) return nullptr;
  // A reused block may hold old data, so it is cleared here; calloc clears a fresh one.
  if (void *reused = ReusedBlock(size)) return memset(reused, 0, size);
  return NoteBlock(calloc(1, size ? size : 1), size);
}

void *AllocCopy(const void *block, size_t size) {
  if (AllocationFails()) return nullptr;
  void *copy = ReusedBlock(size);
  // Size 0 asks for one byte, because malloc(0) may return null, which callers would read as
  // failure.
  if (!copy) copy = NoteBlock(malloc(size ? size : 1), size);
  if (copy && size) memcpy(copy, block, size);
  return copy;
}

void *AllocResize(void *block, size_t size) {
  if (AllocationFails()) return nullptr;
  if (!block) {
    if (void *reused = ReusedBlock(size)) return reused;
  }
  ForgetBlock(block);
  // The contents survive the resize, but bytes added at the end are not zeroed.
  return NoteBlock(realloc(block, size ? size : 1), size);
}

void Release(void *block) {
  if (!KeepFreedBlock(block)) free(block);
}

// On failure the array and count stay as they were. With 8-byte pointers, a count of 3 requests 32
// bytes and becomes 4.
bool GrowPointerArray(void ***array, int32_t *count) {
  void **grown = static_cast<void **>(AllocResize(*array, sizeof(void *) * (size_t(*count) + 1)));
  if (!grown) return false;
  grown[*count] = nullptr;
  *array = grown;
  *count += 1;
  return true;
}

void LockMutex(pthread_mutex_t *mutex) { pthread_mutex_lock(mutex); }
void UnlockMutex(pthread_mutex_t *mutex) { pthread_mutex_unlock(mutex); }
// The mutex is recursive: a thread may lock again, with one unlock per lock.
void LockRegistry() { pthread_mutex_lock(&RegistryLock); }
void UnlockRegistry() { pthread_mutex_unlock(&RegistryLock); }
void LockFilters() { pthread_mutex_lock(&FilterLock); }
void UnlockFilters() { pthread_mutex_unlock(&FilterLock); }

// First empty slot from index 0 upward; else the array grows by one entry.
static bool AddToRegistry(void ***array, int32_t *count, void *record) {
  LockRegistry();
  for (int32_t i = 0; i < *count; i++) {
    if (!(*array)[i]) {
      (*array)[i] = record;
      UnlockRegistry();
      return true;
    }
  }
  bool grown = GrowPointerArray(array, count);
  // The count has already risen: from 3 to 4, the record goes in slot 3.
  if (grown) (*array)[*count - 1] = record;
  UnlockRegistry();
  return grown;
}

static bool RemoveFromRegistry(void **array, int32_t count, void *record) {
  LockRegistry();
  for (int32_t i = 0; i < count; i++) {
    if (array[i] == record) {
      // Later entries do not move up and the count stays; the next add can take this slot.
      array[i] = nullptr;
      UnlockRegistry();
      return true;
    }
  }
  UnlockRegistry();
  return false;
}

bool RegisterMixer(MixerStream *mixer) {
  return AddToRegistry(reinterpret_cast<void ***>(&MixerRegistry), &MixerRegistryCount, mixer);
}
bool UnregisterMixer(MixerStream *mixer) {
  return RemoveFromRegistry(reinterpret_cast<void **>(MixerRegistry), MixerRegistryCount, mixer);
}
bool RegisterSplitSource(SplitSource *source) {
  return AddToRegistry(reinterpret_cast<void ***>(&SplitSourceRegistry), &SplitSourceRegistryCount,
                       source);
}
bool UnregisterSplitSource(SplitSource *source) {
  return RemoveFromRegistry(reinterpret_cast<void **>(SplitSourceRegistry),
                            SplitSourceRegistryCount, source);
}
