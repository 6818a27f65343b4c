// The fuzzer's hold on allocation failures. Built over the libraries with the failure
// switch (PENDREL_FAULT_INJECTION), the n-th allocation from now of the add-on or of the
// host fails; elsewhere the calls do nothing.
#pragma once

#include <stdint.h>

#ifdef PENDREL_FAULT_INJECTION
#include "frame/frame.h"
#include "host.h"

inline void FuzzFailAllocation(bool host, uint32_t n) {
  if (host) orfa::FailAllocationAt(n);
  else FailAllocationAt(n);
}
inline void FuzzStopFailingAllocations() {
  InjectedFailureFired();
  orfa::InjectedFailureFired();
}
#else
inline void FuzzFailAllocation(bool, uint32_t) {}
inline void FuzzStopFailingAllocations() {}
#endif
