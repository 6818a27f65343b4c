// Interpolation filter tables and channel matrices.
#pragma once

#include <stdint.h>

#include "dsp/kernels.h"

// A shared polyphase windowed-sinc filter: 128 phases of T taps, each tap a
// coefficient and the delta to the next phase. One allocation holds the header
// and the coefficient area, which starts on the first 16-byte boundary after it.
struct FilterTable {
  FilterTable *next;  // next table of the global list
  uint32_t taps;      // T: 4 to 256
  uint32_t refs;      // sources using the table; 0 = free for reuse
  float cutoff;       // normalised cutoff the coefficients were computed for
  float *coeffs;      // 256 * T floats
};

// Head of the global list (guarded by FilterLock); freed at unload.
extern FilterTable *g_filter_tables;

// A table of T taps for cutoff fc with one more reference taken; null when out of memory.
FilterTable *AcquireFilterTable(uint32_t taps, float fc);
// Lowers the reference count of the table owning coeffs; unknown pointers are ignored.
void ReleaseFilterTable(float *coeffs);
// Frees every table (unload only).
void FreeFilterTables();

// Fills a coefficient area of 256 * T floats for T taps and cutoff fc, in the
// scalar (sse false) or SSE arrangement.
void ComputeFilterCoefficients(float *coeffs, uint32_t taps, float cutoff, bool sse);
// The cutoff for T taps and a mixer/source rate ratio.
float FilterCutoff(uint32_t taps, int32_t mixer_rate, uint32_t source_rate);
// Level 0-6 from attribute 8 (read: false when the query failed).
uint32_t FilterLevel(bool read, float value);

// Compiles M x S floats into rows (room for (S + 1) x M entries); returns the mask of
// source channels some row reads.
uint32_t CompileMatrix(MatrixEntry *rows, const float *dense, uint32_t M, uint32_t S);
// Fills the M x S starting matrix: identity, or the downmix matrix when downmix is set.
void StartingMatrix(float *dense, uint32_t mixer_channels, uint32_t source_channels, bool downmix);
