// The source record: its allocation, the lookup of a source by channel handle,
// and ORFA_Mixer_ChannelGetMixer.
#include "frame/frame.h"
#include "mixer/mixer.h"
#include "pendrel.h"

// Record, then 3N gain floats, then (matrix sources) (S + 1) x M matrix entries and
// M x S floats of the matrix as set, then 256 frames of history.
uint32_t SourceAllocationSize(uint32_t S, uint32_t M, bool matrix) {
  uint32_t N = matrix ? 1u : (S > 2 ? S : 2u);
  uint32_t size = sizeof(MixerSource) + 3 * N * sizeof(float);
  if (matrix) size += (S + 1) * M * sizeof(MatrixEntry) + S * M * sizeof(float);
  return size + 256 * S * sizeof(float);
}

// Points the gain, matrix and history pointers at the arrays behind the record.
void LayOutSourceArrays(MixerSource *source, uint32_t M, bool matrix) {
  uint32_t N = matrix ? 1u : (source->S > 2 ? source->S : 2u);
  float *floats = reinterpret_cast<float *>(source + 1);
  source->gains = floats;
  source->increments = floats + N;
  uint8_t *next = reinterpret_cast<uint8_t *>(floats + 3 * N);
  if (matrix) {
    source->matrix = reinterpret_cast<MatrixEntry *>(next);
    next += (source->S + 1) * M * sizeof(MatrixEntry);
    source->matrix_set = reinterpret_cast<float *>(next);
    next += source->S * M * sizeof(float);
  }
  source->history = reinterpret_cast<float *>(next);
}

MixerSource *FindSource(uint32_t channel) {
  if (!channel) return nullptr;
  MixerSource *found = nullptr;
  LockRegistry();
  for (int32_t i = 0; i < MixerRegistryCount && !found; i++) {
    MixerStream *mixer = MixerRegistry[i];
    if (!mixer) continue;
    for (MixerSource *source = mixer->sources; source; source = source->next) {
      if (source->channel == channel) {
        found = source;
        break;
      }
    }
  }
  UnlockRegistry();
  return found;
}

// Under RegistryLock, with every link of every source list.
static uint64_t g_last_serial = 0;

void LinkSourceSerial(MixerSource *source) { source->serial = ++g_last_serial; }

// Between the lookup and the lock the source may be detached, its record freed and a new
// one made at the same address for the same channel, in another mixer: only the serial
// tells them apart. The mixer's reference keeps its own record (and address) meanwhile.
SourceHold LockSource(uint32_t channel) {
  for (;;) {
    SourceHold hold = {nullptr, nullptr, 0, channel};
    LockRegistry();
    MixerSource *source = FindSource(channel);
    if (source) {
      hold.mixer = source->mixer;
      hold.serial = source->serial;
      RetainMixer(hold.mixer);
    }
    UnlockRegistry();
    if (!source) return hold;
    AtGap(kGapSourceLookup);
    if (LockMixer(hold.mixer)) {
      hold.source = source;
      if (SourceStillHeld(&hold)) return hold;
      UnlockMixer(hold.mixer);
    }
    // Moved, removed or its mixer freed meanwhile: follow the channel to where it is now.
    ReleaseMixer(hold.mixer);
  }
}

bool SourceStillHeld(const SourceHold *hold) {
  if (MixerClosing(hold->mixer)) return false;
  LockRegistry();
  const MixerSource *found = FindSource(hold->channel);
  const bool same = found && found->serial == hold->serial;
  UnlockRegistry();
  return same;
}

void UnlockSource(SourceHold *hold) {
  UnlockMixer(hold->mixer);
  ReleaseMixer(hold->mixer);
  hold->source = nullptr;
}

extern "C" PENDREL_API uint32_t ORFA_Mixer_ChannelGetMixer(uint32_t channel) {
  // Read under the registry lock, so that a concurrent detach cannot release the
  // record in between.
  LockRegistry();
  MixerSource *source = FindSource(channel);
  uint32_t mixer = source ? source->mixer->handle : 0;
  UnlockRegistry();
  if (!source) return Fail(ORFA_ERROR_HANDLE, 0u);
  return Succeed(mixer);
}
