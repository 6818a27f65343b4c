// A source's channel matrix through the exported setter and getter.
#include <string.h>

#include "frame/frame.h"
#include "mixer/mixer.h"
#include "pendrel.h"

void CompileSourceMatrix(MixerSource *source, const float *dense) {
  source->matrix_mask = CompileMatrix(source->matrix, dense, source->mixer->channels, source->S);
}

// Finds the channel's source with its mixer's ChannelLock held and checks that it has a
// matrix and that a matrix was given; on failure the error is set and no lock is held.
static MixerSource *LockMatrixSource(uint32_t handle, const void *matrix) {
  MixerSource *source = LockSource(handle);
  if (!source) return Fail(ORFA_ERROR_HANDLE, static_cast<MixerSource *>(nullptr));
  int error = !source->matrix ? ORFA_ERROR_NOTAVAIL : !matrix ? ORFA_ERROR_ILLPARAM : 0;
  if (!error) return source;
  UnlockSource(source);
  return Fail(error, static_cast<MixerSource *>(nullptr));
}

extern "C" PENDREL_API BOOL ORFA_Mixer_ChannelSetMatrix(uint32_t handle, const float *matrix) {
  MixerSource *source = LockMatrixSource(handle, matrix);
  if (!source) return 0;
  CompileSourceMatrix(source, matrix);
  UnlockSource(source);
  return Succeed(1);
}

extern "C" PENDREL_API BOOL ORFA_Mixer_ChannelGetMatrix(uint32_t handle, float *matrix) {
  MixerSource *source = LockMatrixSource(handle, matrix);
  if (!source) return 0;
  const uint32_t M = source->mixer->channels, S = source->S;
  memset(matrix, 0, size_t(M) * S * sizeof(float));
  const MatrixEntry *entry = source->matrix;
  for (uint32_t r = 0; r < M; r++, entry++) {
    for (; entry->number; entry++) matrix[size_t(r) * S + entry->number - 1] = entry->gain;
  }
  UnlockSource(source);
  return Succeed(1);
}
