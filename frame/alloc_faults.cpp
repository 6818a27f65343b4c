// Allocation failure injection for the test build: one armed failure, counted down over
// every allocation the add-on makes, so that a test can fail each of them in turn.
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

#endif
