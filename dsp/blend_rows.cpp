// Blended rows: a source's own store of the rows its positions blend from two phases,
// sized at its filter length, and the period after which a step's positions come back.
#include <stdint.h>
#include <string.h>

#include "frame/frame.h"
#include "dsp/dsp.h"

// At most 512 slots (44.1 to 96 kHz needs 320, 16 to 44.1 kHz 441) and 256 KB of rows.
uint32_t BlendRowCapacity(uint32_t taps) {
  const uint32_t by_size = 65536 / taps;
  return by_size < 512 ? by_size : 512;
}

uint32_t *AllocBlendRows(uint32_t taps, uint32_t capacity, float **rows) {
  const size_t keys = (size_t(capacity) * sizeof(uint32_t) + 63) & ~size_t(63);
  // Only the keys are cleared: a row is read after its key is set, and clearing up to
  // 256 KB would cost an attach more than the rest of it.
  uint8_t *block = static_cast<uint8_t *>(
      AllocResize(nullptr, keys + 63 + size_t(capacity) * taps * sizeof(float)));
  if (!block) return nullptr;
  memset(block, 0, keys);
  const uintptr_t end = reinterpret_cast<uintptr_t>(block + keys);
  *rows = reinterpret_cast<float *>((end + 63) & ~uintptr_t(63));
  return reinterpret_cast<uint32_t *>(block);
}

uint32_t StepPeriod(uint64_t step, uint32_t limit) {
  const uint64_t mask = kPositionOne - 1, near = 1024;
  const uint64_t fraction = step & mask;
  // A 17-bit step (the default mode's, whose drift correction changes it by one every few
  // chunks) comes back exactly after 2^17 over the largest power of two dividing it.
  if ((step & 0xFFFFFFFFu) == 0) {
    const uint32_t bits = uint32_t(fraction >> 32);
    const uint32_t period = bits ? 1u << (17 - __builtin_ctz(bits)) : 1;
    return period <= limit ? period : 0;
  }
  // A position drifts by the period's remainder every period: 2^10 of 2^-49 frames moves
  // a key (a weight bit of 2^-29 frames at 1024 phases) at most once in 2^9 periods.
  uint64_t at = 0;
  for (uint32_t n = 1; n <= limit; n++) {
    at = (at + fraction) & mask;
    if (at <= near || at >= kPositionOne - near) return n;
  }
  return 0;
}
