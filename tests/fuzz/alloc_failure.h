// The fuzzer's hold on allocation failures: the next `count` allocations succeed,
// then `failures` of them fail, then all succeed again.
#pragma once

#include <stdint.h>

inline void FuzzFailAllocationsAfter(uint32_t count, uint32_t failures) {
  (void)count;
  (void)failures;
}
inline void FuzzStopFailingAllocations() {}
