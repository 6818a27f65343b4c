// A source's channel matrix through the exported setter and getter.
#include <string.h>

#include "frame/frame.h"
#include "mixer/mixer.h"
#include "pendrel.h"

// The getter returns the matrix as given; the mix uses its compiled rows, which leave
// out non-finite elements, so that a NaN or infinite gain silences only its own part.
void CompileSourceMatrix(MixerSource *source, const float *dense) {
  const uint32_t M = source->mixer->channels, S = source->S;
  memcpy(source->matrix_set, dense, size_t(M) * S * sizeof(float));
  source->matrix_mask = CompileMatrix(source->matrix, dense, M, S);
}

// Finds the channel's source with its mixer's ChannelLock held and checks that it has a
// matrix and that a matrix was given; on failure the error is set and no lock is held.
static MixerSource *LockMatrixSource(uint32_t handle, const void *matrix, SourceHold *hold) {
  *hold = LockSource(handle);
  MixerSource *source = hold->source;
  if (!source) return Fail(ORFA_ERROR_HANDLE, static_cast<MixerSource *>(nullptr));
  int error = !source->matrix ? ORFA_ERROR_NOTAVAIL : !matrix ? ORFA_ERROR_ILLPARAM : 0;
  if (!error) return source;
  UnlockSource(hold);
  return Fail(error, static_cast<MixerSource *>(nullptr));
}

extern "C" PENDREL_API BOOL ORFA_Mixer_ChannelSetMatrix(uint32_t handle, const float *matrix) {
  SourceHold hold;
  MixerSource *source = LockMatrixSource(handle, matrix, &hold);
  if (!source) return 0;
  CompileSourceMatrix(source, matrix);
  UnlockSource(&hold);
  return Succeed(1);
}

extern "C" PENDREL_API BOOL ORFA_Mixer_ChannelGetMatrix(uint32_t handle, float *matrix) {
  SourceHold hold;
  MixerSource *source = LockMatrixSource(handle, matrix, &hold);
  if (!source) return 0;
  memcpy(matrix, source->matrix_set, size_t(source->mixer->channels) * source->S * sizeof(float));
  UnlockSource(&hold);
  return Succeed(1);
}
