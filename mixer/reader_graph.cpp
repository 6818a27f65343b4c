// Which channels a stream reads: a mixer reads its sources, a split stream the
// channel it splits. An attachment that would let a stream read itself is refused,
// since its first pull would recurse without end.
#include "frame/frame.h"
#include "mixer/mixer.h"
#include "split/split.h"

// Longer chains than this are refused as if they closed a loop; no real graph of
// streams comes near it, and the walk stays bounded whatever the registries hold.
constexpr int kMaxReadDepth = 256;

static bool Reads(uint32_t channel, uint32_t target, int depth) {
  if (channel == target) return true;
  if (depth >= kMaxReadDepth) return true;
  if (MixerStream *mixer = FindRegisteredMixer(channel)) {
    for (MixerSource *s = mixer->sources; s; s = s->next)
      if (Reads(s->channel, target, depth + 1)) return true;
    return false;
  }
  const uint32_t split_source = SplitSourceChannel(channel);
  return split_source && Reads(split_source, target, depth + 1);
}

bool ChannelReads(uint32_t channel, uint32_t target) {
  LockRegistry();
  bool reads = Reads(channel, target, 0);
  UnlockRegistry();
  return reads;
}
