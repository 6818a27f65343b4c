// Interpolation filter tables and channel matrices.
#pragma once

#include <stdint.h>

#include "dsp/kernels.h"

// Filter designs. The classic one: a Blackman-windowed sinc in 128 phases whose cutoff
// follows the length (wider for longer filters, up to 0.984 of the lower Nyquist at 256
// taps). The Kaiser one: fixed band edges, the passband to 0.9 of the lower Nyquist and
// the stopband from it, in 1024 phases, so that blending between phases stays below
// float rounding (the classic table's linear blend leaves a floor near -105 dB at
// 10 kHz).
constexpr uint32_t kDesignClassic = 0;
constexpr uint32_t kDesignKaiser = 1;

// log2 of a design's phases.
inline uint32_t PhaseBitsOf(uint32_t design) { return design == kDesignKaiser ? 10 : 7; }

// Arrangements of a coefficient area of P phases. Pairs (scalar) and SSE hold P phases
// of T taps, each tap a coefficient and the delta to the next phase: phase p starts
// 2T·p floats in. The plain ones hold P + 1 phases of T coefficients, phase P being
// phase 0 of the next frame, blended as (1 - f)·c[p] + f·c[p + 1]: phase p starts T·p
// floats in, half the size. Paired8 and Paired16 reorder each group of W = min(8 or
// 16, T) taps so that unpacking a vector with itself in each 128-bit lane gives taps
// 0 .. W/2 - 1 and W/2 .. W - 1 each twice, in order, for interleaved stereo:
// stored float 4l, 4l + 1, 4l + 2, 4l + 3 = tap 2l, 2l + 1, W/2 + 2l, W/2 + 2l + 1.
constexpr uint32_t kTablePairs = 0;
constexpr uint32_t kTableSse = 1;
constexpr uint32_t kTablePlain = 2;
constexpr uint32_t kTablePaired8 = 3;
constexpr uint32_t kTablePaired16 = 4;

// Floats of a coefficient area of T taps in an arrangement and design.
inline uint32_t TableFloats(uint32_t taps, uint32_t arrangement, uint32_t design) {
  const uint32_t phases = 1u << PhaseBitsOf(design);
  return arrangement >= kTablePlain ? (phases + 1) * taps : 2 * phases * taps;
}
// log2 of the floats from one phase to the next.
inline uint32_t PhaseShiftOf(uint32_t taps, uint32_t arrangement) {
  return uint32_t(__builtin_ctz(taps)) + (arrangement >= kTablePlain ? 0 : 1);
}

// A shared polyphase windowed-sinc filter in one arrangement. One allocation holds the
// header and the coefficient area, which starts on the first 64-byte boundary after it.
struct FilterTable {
  FilterTable *next;     // next table of the global list
  uint32_t taps;         // T: 4 to 256
  uint32_t refs;         // sources using the table; 0 = free for reuse
  float cutoff;          // normalised cutoff the coefficients were computed for
  uint32_t arrangement;  // kTablePairs ... kTablePaired16
  uint32_t design;       // kDesignClassic or kDesignKaiser
  float *coeffs;         // TableFloats(T, arrangement, design) floats
};

// Head of the global list (guarded by FilterLock); freed at unload.
extern FilterTable *g_filter_tables;

// A table of T taps in an arrangement and design for cutoff fc with one more reference
// taken; null when out of memory.
FilterTable *AcquireFilterTable(uint32_t taps, float fc, uint32_t arrangement, uint32_t design);
// Lowers the reference count of the table owning coeffs; unknown pointers are ignored.
void ReleaseFilterTable(float *coeffs);
// Frees every table (unload only).
void FreeFilterTables();

// Fills a coefficient area of TableFloats(T, arrangement, design) floats for T taps and
// cutoff fc.
void ComputeFilterCoefficients(float *coeffs, uint32_t taps, float cutoff, uint32_t arrangement,
                               uint32_t design);
// The cutoff of a design for T taps and a mixer/source rate ratio, as a fraction of the
// source's Nyquist frequency.
float FilterCutoff(uint32_t taps, int32_t mixer_rate, uint32_t source_rate, uint32_t design);
// Level 0-6 from attribute 8 (read: false when the query failed).
uint32_t FilterLevel(bool read, float value);

// Slots of blended rows (KernelRun::rows) a source of T taps may keep.
uint32_t BlendRowCapacity(uint32_t taps);
// Whether a source of T taps whose kernels read a table in this arrangement pairs frames.
inline bool PairsFramesOf(uint32_t taps, uint32_t arrangement) {
  return (arrangement == kTablePaired8 && PairsFrames(taps, 8)) ||
         (arrangement == kTablePaired16 && PairsFrames(taps, 16));
}
// One allocation of `capacity` zeroed keys (the block to release) and as many rows of T
// floats, not cleared, from the first 64-byte boundary after them (*rows); null when
// memory is out.
uint32_t *AllocBlendRows(uint32_t taps, uint32_t capacity, float **rows);
// The fewest output frames, 1 to limit, after which positions advanced by step come
// back to the same places between source frames (to within 2^-39 frames), or 0.
uint32_t StepPeriod(uint64_t step, uint32_t limit);

// Compiles M x S floats into rows (room for (S + 1) x M entries); returns the mask of
// source channels some row reads.
uint32_t CompileMatrix(MatrixEntry *rows, const float *dense, uint32_t M, uint32_t S);
// Fills the M x S starting matrix: identity, or the downmix matrix when downmix is set.
void StartingMatrix(float *dense, uint32_t mixer_channels, uint32_t source_channels, bool downmix);
