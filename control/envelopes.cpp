// Frequency, volume and pan envelopes of mixer sources: setting and moving them,
// their value between nodes and their advance through the mix.
#include <stdint.h>
#include <string.h>

#include <cmath>

#include "frame/frame.h"
#include "mixer/mixer.h"
#include "pendrel.h"

static inline bool SameBits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

// The value where the current segment starts: the previous node's, or the start value
// before the first node.
static inline float SegmentStartValue(const Envelope *env) {
  return env->current == env->nodes ? env->start_value : env->current[-1].value;
}

bool EnvelopeSegmentSlopes(const Envelope *env) {
  if (!env->current) return false;
  return !SameBits(env->current->value, SegmentStartValue(env));
}

long double EnvelopeValue(const Envelope *env, uint32_t offset) {
  if (!env->nodes) return env->start_value;
  const EnvelopeNode *node = env->current;
  if (!node) return env->nodes[env->count - 1].value;
  // AdvanceEnvelope passes every node at or before the position, so x0 <= position < x1.
  const uint64_t d = node->position - env->position;
  if (uint64_t(offset) >= d) return node->value;
  uint64_t x0 = 0;
  long double y0 = env->start_value;
  if (node != env->nodes) {
    x0 = node[-1].position;
    y0 = node[-1].value;
  }
  const uint64_t along = uint64_t(offset) + env->position - x0;
  const uint64_t span = node->position - x0;
  return y0 + (long double)along * ((long double)node->value - y0) / (long double)span;
}

uint32_t AdvanceEnvelope(Envelope *env, uint64_t frames) {
  uint32_t passed = 0;
  EnvelopeNode *const last = env->nodes ? env->nodes + env->count - 1 : nullptr;
  while (env->current) {
    EnvelopeNode *node = env->current;
    // A node placed before one already passed is reached at once, so the position
    // never moves backwards and the segment arithmetic never wraps.
    const uint64_t d = node->position > env->position ? node->position - env->position : 0;
    if (frames < d) {
      env->position += frames;
      break;
    }
    env->position += d;
    frames -= d;
    passed += 1;
    if (node != last) {
      env->current = node + 1;
      continue;
    }
    if (!(env->type & ORFA_MIXER_ENV_LOOP)) {
      env->current = nullptr;  // ended: the rest of the frames are not added
      break;
    }
    const uint64_t span = env->position;
    if (span == 0) {
      // Every node at 0: each loop would take no time. Hold the last node's value.
      env->current = nullptr;
      break;
    }
    env->current = env->nodes;
    env->position = 0;
    // Whole loops change nothing; skip them instead of walking them node by node.
    frames %= span;
  }
  return passed;
}

void FreeEnvelopes(MixerSource *source) {
  for (Envelope &env : source->envelope) {
    Release(env.nodes);
    env.nodes = nullptr;
    env.current = nullptr;
  }
}

// The next block recomputes what the envelope feeds: the step for frequency (no rate
// attribute is 0.0 where it would matter: a rate of 0 gives the minimum step anyway),
// the gains for volume and pan.
static void ForceRecompute(MixerSource *source, uint32_t kind) {
  if (kind == ORFA_MIXER_ENV_FREQ) source->cached_rate = 0.0f;
  else source->cached_pan = kPanMarker;
}

static inline bool IsEnvelopeKind(uint32_t kind) {
  return kind >= ORFA_MIXER_ENV_FREQ && kind <= ORFA_MIXER_ENV_PAN;
}

// The frame size of the mixer the channel is a source of; 0 when it is none.
static uint64_t SourceMixerFrameBytes(uint32_t channel) {
  LockRegistry();
  const MixerSource *source = FindSource(channel);
  const uint64_t frame = source ? MixerFrameBytes(source->mixer) : 0;
  UnlockRegistry();
  return frame;
}

// A copy of the nodes in frames of `frame` bytes; null when memory is out.
static EnvelopeNode *ConvertNodes(const EnvelopeNode *nodes, uint32_t count, uint32_t kind,
                                  uint64_t frame) {
  if (size_t(count) > SIZE_MAX / sizeof(EnvelopeNode)) return nullptr;
  EnvelopeNode *copy = static_cast<EnvelopeNode *>(AllocCopy(nodes, size_t(count) * sizeof(EnvelopeNode)));
  if (!copy) return nullptr;
  for (uint32_t i = 0; i < count; i++) {
    copy[i].position /= frame;
    // Rates and volumes are never negative; -0.0 included.
    if (kind != ORFA_MIXER_ENV_PAN && std::signbit(copy[i].value)) copy[i].value = 0.0f;
  }
  return copy;
}

// The nodes are copied and converted before the mixer's lock is taken, and the old ones
// released after it is let go: a block waiting for the lock waits for no allocation or
// conversion, only for the swap.
extern "C" PENDREL_API BOOL ORFA_Mixer_ChannelSetEnvelope(uint32_t channel, uint32_t type,
                                                          const EnvelopeNode *nodes,
                                                          uint32_t count) {
  const uint32_t kind = type & 0xFFFF;
  for (;;) {
    const uint64_t frame = SourceMixerFrameBytes(channel);
    EnvelopeNode *copy = nullptr;
    const bool wanted = frame && IsEnvelopeKind(kind) && nodes && count;
    if (wanted) copy = ConvertNodes(nodes, count, kind, frame);
    SourceHold hold = LockSource(channel);
    MixerSource *source = hold.source;
    if (!source) {
      Release(copy);
      return Fail(ORFA_ERROR_HANDLE, 0);
    }
    if (!IsEnvelopeKind(kind)) {
      UnlockSource(&hold);
      Release(copy);
      return Fail(ORFA_ERROR_ILLTYPE, 0);
    }
    if (MixerFrameBytes(source->mixer) != frame) {
      // Attached to another mixer meanwhile: convert again for that one.
      UnlockSource(&hold);
      Release(copy);
      continue;
    }
    Envelope *env = &source->envelope[kind - 1];
    EnvelopeNode *old = env->nodes;
    env->nodes = copy;
    if (copy) {
      env->count = count;
      env->type = type;
    }
    env->current = env->nodes;
    env->position = 0;
    AdvanceEnvelope(env, 0);
    ForceRecompute(source, kind);
    UnlockSource(&hold);
    Release(old);
    return wanted && !copy ? Fail(ORFA_ERROR_MEM, 0) : Succeed(1);
  }
}

// Finds and locks the source of an envelope call that names its kind exactly; sets the
// error and returns null (nothing held) when it cannot.
static MixerSource *LockEnvelopeSource(uint32_t channel, uint32_t type, Envelope **env,
                                       SourceHold *hold) {
  *hold = LockSource(channel);
  MixerSource *source = hold->source;
  if (!source) return Fail(ORFA_ERROR_HANDLE, nullptr);
  if (!IsEnvelopeKind(type)) {
    UnlockSource(hold);
    return Fail(ORFA_ERROR_ILLTYPE, nullptr);
  }
  *env = &source->envelope[type - 1];
  if ((*env)->count == 0) {
    UnlockSource(hold);
    return Fail(ORFA_ERROR_NOTAVAIL, nullptr);
  }
  return source;
}

extern "C" PENDREL_API BOOL ORFA_Mixer_ChannelSetEnvelopePos(uint32_t channel, uint32_t type,
                                                             uint64_t position) {
  Envelope *env;
  SourceHold hold;
  MixerSource *source = LockEnvelopeSource(channel, type, &env, &hold);
  if (!source) return 0;
  env->current = env->nodes;
  env->position = 0;
  AdvanceEnvelope(env, position / source->mixer->channels / source->mixer->sample_size);
  ForceRecompute(source, type);
  UnlockSource(&hold);
  return Succeed(1);
}

extern "C" PENDREL_API uint64_t ORFA_Mixer_ChannelGetEnvelopePos(uint32_t channel, uint32_t type,
                                                                 float *value) {
  // The lock keeps the node copy alive while it is read.
  Envelope *env;
  SourceHold hold;
  MixerSource *source = LockEnvelopeSource(channel, type, &env, &hold);
  if (!source) return ORFA_FAIL64;
  if (value) *value = float(EnvelopeValue(env, 0));
  const uint64_t position = env->position;
  UnlockSource(&hold);
  return Succeed(position);
}
