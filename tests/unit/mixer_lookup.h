// The record of a live mixer handle for single-threaded white-box tests: found and its
// reference dropped at once, since nothing frees the mixer while the test reads it.
#pragma once

#include "frame/frame.h"
#include "mixer/mixer.h"

inline MixerStream *PeekMixer(uint32_t handle) {
  MixerStream *mixer = FindMixer(handle);
  if (mixer) ReleaseMixer(mixer);
  return mixer;
}
