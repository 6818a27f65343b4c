// Mixing kernels: add a run of a source's float frames into the mix buffer,
// scaled by a volume ramp, direct (one source frame per output frame) or
// resampled through a filter table, channel for channel or through a compiled
// matrix. The scalar and SSE sets walk the same steps.
//
// A kernel knows nothing of sources or mixers: it works on a KernelRun, which
// the caller fills before the call and reads the gains back from after it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One entry of a compiled matrix row: source channel + 1 (0 ends the row) and gain.
struct MatrixEntry {
  uint32_t number;
  float gain;
};

// Read positions and steps are 15.49 fixed point: bits 49-63 a source frame, the
// next B bits the filter phase of a table of 2^B phases (B = 7: bits 42-48), the 20
// bits below them the blend weight towards the next phase, and the rest a fraction
// that only carries from frame to frame. The top 32 bits are the classic 15.17
// position, whose bits 0-9 are the classic 10-bit blend weight at 128 phases.
constexpr uint32_t kPositionShift = 49;
constexpr uint64_t kPositionOne = uint64_t(1) << kPositionShift;

// The classic 15.17 part of position q.
inline uint32_t Classic(uint64_t q) { return uint32_t(q >> 32); }

// The phase of position q in a table of 2^bits phases.
inline uint32_t PhaseIndex(uint64_t q, uint32_t bits) {
  return uint32_t(q >> (kPositionShift - bits)) & ((1u << bits) - 1);
}

// The blend weight of position q between phases of a table of 2^bits phases. At 128
// phases with bits 22-31 zero (all positions of the default mode) it is the classic
// (p & 0x3FF) / 1024 exactly; the ten bits below it keep the precise mode's positions
// from jittering by up to 2^-17 frames, which would cost a 1 kHz tone about 7 dB at
// 256 taps.
inline float BlendWeight(uint64_t q, uint32_t bits) {
  return float(uint32_t(q >> (kPositionShift - 20 - bits)) & 0xFFFFFu) * (1.0f / 1048576.0f);
}

// What one kernel call reads and writes.
struct KernelRun {
  const float *coeffs;        // filter coefficient area (resampling only)
  uint32_t taps;              // T: 4 to 256, a power of two
  uint32_t phase_shift;       // phase p starts p << phase_shift floats in: log2(2T),
                              // log2(T) in the plain arrangements (dsp/dsp.h)
  uint64_t position;          // of output frame 0, relative to the input's frame 0
  uint64_t step;              // per output frame; kPositionOne = one source frame
  uint32_t S;                 // source channels: floats per input frame
  uint32_t M;                 // mixer channels: floats per output frame
  uint32_t output_offset;     // mixer channel of output[0]; min(S, M - offset) are fed
  uint32_t two_output;        // a mono source feeds two mixer channels
  float *gains;               // N current gains: read, then written back
  const float *increments;    // N increments, added before each frame's gain is used
  const MatrixEntry *matrix;  // M compiled rows, or null
  uint32_t matrix_mask;       // source channels some matrix row reads, bit ch
  uint32_t phase_bits = 7;    // the table holds 2^phase_bits phases (resampling only)
  // Blended rows (wide sets): slot s holds the row (1 - f)·c[p] + f·c[p + 1] of T floats
  // in the table's arrangement for the phase and weight row_keys[s] names (bit 31 set; 0:
  // none yet). A position whose fraction's top 32 bits are u takes slot u·slots >> 32, so
  // a step whose positions come back to the same places every `slots` frames finds its
  // rows made once. No slots: every frame blends its two phases.
  float *rows = nullptr;
  uint32_t *row_keys = nullptr;
  uint32_t row_slots = 0;
  // A stereo source's shifted rows (wide sets): in the same slots, under the same keys,
  // the row of the second frame of a pair moved by its frame offset d from the first
  // frame (taps t - d, zeros below d; T + kShiftedRowPad floats), so that the pair reads one set of
  // source vectors. Valid for one step: cleared when the step changes. Null: none.
  float *shifted_rows = nullptr;
  uint32_t *shifted_keys = nullptr;
};

// Floats of a shifted row past T.
constexpr uint32_t kShiftedRowPad = 16;
// Stereo frames from blended rows go in pairs from eight groups of taps of the vector's
// lanes on (shorter filters ran no faster in pairs: 64 taps with 8 lanes, 128 with 16).
constexpr bool PairsFrames(uint32_t taps, uint32_t lanes) { return lanes >= 8 && taps >= 8 * lanes; }

// The key of a blended row: position q's phase and weight bits, bit 31 set.
inline uint32_t RowKey(uint64_t q, uint32_t bits) {
  return (uint32_t(q >> (kPositionShift - 20 - bits)) & ((1u << (20 + bits)) - 1)) | 0x80000000u;
}
// The slot of position q among `slots`.
inline uint32_t RowSlot(uint64_t q, uint32_t slots) {
  return uint32_t((uint64_t(uint32_t(q >> (kPositionShift - 32))) * slots) >> 32);
}

// Channels a channel-for-channel kernel feeds.
inline uint32_t FedChannels(const KernelRun *run) {
  const uint32_t room = run->M - run->output_offset;
  return run->S < room ? run->S : room;
}

// kernel(run, input, output, count), count >= 1. Direct kernels: input is the
// first source frame, position, step and coeffs are not read. Resampling kernels:
// input is the start of the window, output frame k reads input frames
// (position + k·step) >> 49 to that + T - 1, and position + (count - 1)·step does
// not overflow. Output is the mix buffer at the source's first mixer channel. The
// record is not changed; the gains it points to hold the ramp's state after the
// last frame, and the caller advances the position by count·step itself.
typedef void (*MixKernel)(const KernelRun *run, const float *input, float *output,
                          uint32_t count);

// Scalar set.
void MixResampleMono(const KernelRun *run, const float *input, float *output, uint32_t count);
void MixResampleMulti(const KernelRun *run, const float *input, float *output, uint32_t count);
void MixResampleMatrix(const KernelRun *run, const float *input, float *output, uint32_t count);
void MixDirectMono(const KernelRun *run, const float *input, float *output, uint32_t count);
void MixDirectMulti(const KernelRun *run, const float *input, float *output, uint32_t count);
void MixDirectMatrix(const KernelRun *run, const float *input, float *output, uint32_t count);

// SSE set.
void MixResampleMonoSSE(const KernelRun *run, const float *input, float *output, uint32_t count);
void MixResampleMultiSSE(const KernelRun *run, const float *input, float *output, uint32_t count);
void MixResampleMatrixSSE(const KernelRun *run, const float *input, float *output, uint32_t count);
void MixDirectStereoSSE(const KernelRun *run, const float *input, float *output, uint32_t count);

// AVX2 and FMA set (kernels_avx2.cpp): resampled kernels read plain tables (paired for
// a stereo source); direct kernels give the scalar set's output bit for bit, ramps
// included.
void MixResampleMonoAVX2(const KernelRun *run, const float *input, float *output, uint32_t count);
void MixResampleMultiAVX2(const KernelRun *run, const float *input, float *output, uint32_t count);
void MixResampleMatrixAVX2(const KernelRun *run, const float *input, float *output, uint32_t count);
void MixDirectMonoAVX2(const KernelRun *run, const float *input, float *output, uint32_t count);
void MixDirectMultiAVX2(const KernelRun *run, const float *input, float *output, uint32_t count);
void MixDirectStereoAVX2(const KernelRun *run, const float *input, float *output, uint32_t count);
void MixDirectMatrixAVX2(const KernelRun *run, const float *input, float *output, uint32_t count);

// AVX-512 set (kernels_avx512.cpp): mono and stereo resampling, where 16 lanes are
// faster than 8; its other forms are AVX2's.
void MixResampleMonoAVX512(const KernelRun *run, const float *input, float *output, uint32_t count);
void MixResampleMultiAVX512(const KernelRun *run, const float *input, float *output, uint32_t count);

// Adds, for each of the M rows of a compiled matrix, gain times the row's weighted sum
// of values (indexed by source channel). Compiled without SSE; both sets use it.
void AddMatrixRows(const MatrixEntry *entry, const float *values, float *output, uint32_t M,
                   float gain);

// A source's two kernels and the arrangement of filter table its resampling kernel reads
// (kTablePairs ..., dsp/dsp.h).
struct KernelPair {
  MixKernel resample;
  MixKernel direct;
  uint32_t table;
};

// The kernels of a kernel set (kSetScalar ..., frame/frame.h) for S source channels into
// M mixer channels, with or without a matrix (chosen once, at attach, before the
// source's filter table is fitted).
KernelPair SelectKernels(uint32_t S, uint32_t M, bool matrix, uint32_t set);
