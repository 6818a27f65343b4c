// Allocation failure injection for the test build: one armed failure, counted down over
// every allocation the add-on makes, so that a test can fail each of them in turn; the
// reuse of freed blocks at once; and the hook at the gaps between a lookup and its check.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "frame/frame.h"

#ifdef PENDREL_FAULT_INJECTION

static int64_t g_countdown = 0;  // allocations until the failure; 0 when disarmed
static bool g_fired = false;

bool AllocationFails() {
  if (__atomic_load_n(&g_countdown, __ATOMIC_SEQ_CST) <= 0) return false;
  if (__atomic_sub_fetch(&g_countdown, 1, __ATOMIC_SEQ_CST) != 0) return false;
  __atomic_store_n(&g_fired, true, __ATOMIC_SEQ_CST);
  return true;
}

void FailAllocationAt(uint32_t n) {
  __atomic_store_n(&g_fired, false, __ATOMIC_SEQ_CST);
  __atomic_store_n(&g_countdown, int64_t(n), __ATOMIC_SEQ_CST);
}

bool InjectedFailureFired() {
  __atomic_store_n(&g_countdown, int64_t(0), __ATOMIC_SEQ_CST);
  return __atomic_exchange_n(&g_fired, false, __ATOMIC_SEQ_CST);
}

// Blocks made while the reuse is on, with their sizes, and the released ones kept for
// reuse, the newest last. A block beyond the tables' room is made and freed as usual.
struct SizedBlock {
  void *block;
  size_t size;
};
constexpr int kNotedRoom = 8192;
constexpr int kKeptRoom = 1024;
static pthread_mutex_t g_reuse_lock = PTHREAD_MUTEX_INITIALIZER;
static bool g_reusing = false;
static SizedBlock g_noted[kNotedRoom];
static int g_noted_count = 0;
static SizedBlock g_kept[kKeptRoom];
static int g_kept_count = 0;

static int NotedIndex(void *block) {
  for (int i = 0; i < g_noted_count; i++)
    if (g_noted[i].block == block) return i;
  return -1;
}

void ReuseFreedBlocks(bool on) {
  pthread_mutex_lock(&g_reuse_lock);
  g_reusing = on;
  if (!on) {
    for (int i = 0; i < g_kept_count; i++) free(g_kept[i].block);
    g_kept_count = 0;
    g_noted_count = 0;
  }
  pthread_mutex_unlock(&g_reuse_lock);
}

void *ReusedBlock(size_t size) {
  void *block = nullptr;
  pthread_mutex_lock(&g_reuse_lock);
  for (int i = g_kept_count; g_reusing && i-- > 0;) {
    if (g_kept[i].size != size) continue;
    block = g_kept[i].block;
    if (g_noted_count < kNotedRoom) g_noted[g_noted_count++] = g_kept[i];
    memmove(g_kept + i, g_kept + i + 1, sizeof(SizedBlock) * size_t(--g_kept_count - i));
    break;
  }
  pthread_mutex_unlock(&g_reuse_lock);
  return block;
}

void *NoteBlock(void *block, size_t size) {
  pthread_mutex_lock(&g_reuse_lock);
  if (block && g_reusing && g_noted_count < kNotedRoom) g_noted[g_noted_count++] = {block, size};
  pthread_mutex_unlock(&g_reuse_lock);
  return block;
}

void ForgetBlock(void *block) {
  pthread_mutex_lock(&g_reuse_lock);
  int i = block ? NotedIndex(block) : -1;
  if (i >= 0) g_noted[i] = g_noted[--g_noted_count];
  pthread_mutex_unlock(&g_reuse_lock);
}

bool KeepFreedBlock(void *block) {
  pthread_mutex_lock(&g_reuse_lock);
  int i = block && g_reusing ? NotedIndex(block) : -1;
  if (i >= 0) {
    if (g_kept_count == kKeptRoom) {
      free(g_kept[0].block);
      memmove(g_kept, g_kept + 1, sizeof(SizedBlock) * size_t(--g_kept_count));
    }
    g_kept[g_kept_count++] = g_noted[i];
    g_noted[i] = g_noted[--g_noted_count];
  }
  pthread_mutex_unlock(&g_reuse_lock);
  return i >= 0;
}

static void (*g_gap_hook)(GapPoint, void *) = nullptr;
static void *g_gap_user = nullptr;

void SetGapHook(void (*hook)(GapPoint point, void *user), void *user) {
  __atomic_store_n(&g_gap_user, user, __ATOMIC_SEQ_CST);
  __atomic_store_n(&g_gap_hook, hook, __ATOMIC_SEQ_CST);
}

void AtGap(GapPoint point) {
  void (*hook)(GapPoint, void *) = __atomic_load_n(&g_gap_hook, __ATOMIC_SEQ_CST);
  if (hook) hook(point, __atomic_load_n(&g_gap_user, __ATOMIC_SEQ_CST));
}

#endif
