// Allocation failure injection for the test build: one armed failure, counted down over
// the host's allocations that a call can report as error 1.
#include "host.h"

#ifdef ORFA_FAULT_INJECTION

namespace orfa {

namespace {
std::atomic<int64_t> g_countdown{0};  // allocations until the failure; 0 when disarmed
std::atomic<bool> g_fired{false};
}  // namespace

bool AllocationFails() {
  if (g_countdown.load() <= 0) return false;
  if (--g_countdown != 0) return false;
  g_fired = true;
  return true;
}

void FailAllocationAt(uint32_t n) {
  g_fired = false;
  g_countdown = n;
}

bool InjectedFailureFired() {
  g_countdown = 0;
  return g_fired.exchange(false);
}

}  // namespace orfa

#endif
