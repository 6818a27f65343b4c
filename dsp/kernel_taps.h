// The filter length as a template argument, so that the vector kernels unroll the tap
// groups of short filters.
#pragma once

#include <stdint.h>

// Calls fn.template operator()<T>() for T taps (4 to 256, a power of two). Static, so
// that each kernel file keeps its own instances, compiled with its own instructions.
template <typename Fn>
static inline void ForTaps(uint32_t taps, Fn fn) {
  switch (taps) {
    case 4: return fn.template operator()<4>();
    case 8: return fn.template operator()<8>();
    case 16: return fn.template operator()<16>();
    case 32: return fn.template operator()<32>();
    case 64: return fn.template operator()<64>();
    case 128: return fn.template operator()<128>();
    default: return fn.template operator()<256>();
  }
}
