// References to mixer records and holds of a mixer's ChannelLock: the lookup, the
// release that frees the record, and the Free that lets waiters go and defers past
// holders (the rule is written at the registry, frame/frame.h).
#include <sched.h>
#include <time.h>

#include "frame/frame.h"
#include "mixer/mixer.h"

MixerStream *FindRegisteredMixer(uint32_t handle) {
  if (!handle) return nullptr;
  LockRegistry();
  MixerStream *found = nullptr;
  for (int32_t i = 0; i < MixerRegistryCount && !found; i++)
    if (MixerRegistry[i] && MixerRegistry[i]->handle == handle) found = MixerRegistry[i];
  UnlockRegistry();
  return found;
}

MixerStream *FindMixer(uint32_t handle) {
  LockRegistry();
  MixerStream *found = FindRegisteredMixer(handle);
  if (found) RetainMixer(found);
  UnlockRegistry();
  return found;
}

void RetainMixer(MixerStream *mixer) { __atomic_add_fetch(&mixer->refs, 1, __ATOMIC_SEQ_CST); }

void ReleaseMixer(MixerStream *mixer) {
  if (__atomic_sub_fetch(&mixer->refs, 1, __ATOMIC_SEQ_CST) != 0) return;
  Release(mixer->pending);
  Release(mixer->read_buffer.data);
  Release(mixer->mix_scratch.data);
  Release(mixer);
}

// The sources go and the stream's reference with them; runs under the ChannelLock.
static void FinishMixerFree(MixerStream *mixer) {
  while (mixer->sources) DetachSource(mixer->sources, 0);
  ReleaseMixer(mixer);
}

void EnterMixer(MixerStream *mixer) { mixer->holds++; }

void LeaveMixer(MixerStream *mixer) {
  if (--mixer->holds == 0 && MixerClosing(mixer)) FinishMixerFree(mixer);
}

// The ChannelLock lives in ORFA's stream record, which may go as soon as the stream's Free
// has returned: a thread still waiting on it then would wake on a destroyed mutex. So the
// wait is in slices of a millisecond, between which the thread looks for Free's mark and
// leaves; Free, which runs with the lock held, waits for the waiters to go.
bool LockMixer(MixerStream *mixer) {
  __atomic_add_fetch(&mixer->waiting, 1, __ATOMIC_SEQ_CST);
  while (!MixerClosing(mixer)) {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 1000000;
    if (until.tv_nsec >= 1000000000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000;
    }
    if (pthread_mutex_timedlock(mixer->lock, &until) != 0) continue;
    __atomic_sub_fetch(&mixer->waiting, 1, __ATOMIC_SEQ_CST);
    if (MixerClosing(mixer)) {
      // Freed earlier on this thread, which holds the lock around it.
      pthread_mutex_unlock(mixer->lock);
      return false;
    }
    EnterMixer(mixer);
    return true;
  }
  __atomic_sub_fetch(&mixer->waiting, 1, __ATOMIC_SEQ_CST);
  return false;
}

void UnlockMixer(MixerStream *mixer) {
  pthread_mutex_t *lock = mixer->lock;
  LeaveMixer(mixer);  // may finish a free; the record then lives on through the caller's reference
  pthread_mutex_unlock(lock);
}

// ORFA calls this with the ChannelLock held, on the thread that frees the stream.
void MixerFree(void *user) {
  MixerStream *mixer = static_cast<MixerStream *>(user);
  if (!UnregisterMixer(mixer)) return;
  __atomic_store_n(&mixer->closing, 1, __ATOMIC_SEQ_CST);
  // Waiters see the mark within a slice; none of them holds anything we wait for.
  while (__atomic_load_n(&mixer->waiting, __ATOMIC_SEQ_CST) != 0) sched_yield();
  // Freed from inside the mixer's own cycle or while this thread holds the lock: the
  // holder finishes the free when it leaves.
  if (mixer->holds == 0) FinishMixerFree(mixer);
}
