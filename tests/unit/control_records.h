// A hand-built mixer with one source, registered so that the exported envelope and
// sync functions find it, for the white-box tests of envelopes, gains and syncs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frame/frame.h"
#include "mixer/mixer.h"
#include "unit/dsp_records.h"

namespace controltest {

constexpr uint32_t kMixerHandle = 0x7001, kSourceHandle = 0x7002;

// A 16-bit stereo 44100 Hz mixer (4 bytes per frame) with one 16-bit source.
struct Registered {
  dsptest::TestMixer test_mixer{2, 44100};
  MixerStream &mixer = test_mixer.mixer;
  dsptest::SourcePtr source;

  explicit Registered(uint32_t S = 2, uint32_t M = 2, bool matrix = false) {
    mixer.handle = kMixerHandle;
    mixer.channels = M;
    mixer.sample_size = 2;
    source = dsptest::MakeSource(&mixer, S, matrix);
    source->channel = kSourceHandle;
    source->frame_bytes = 2 * S;
    source->cached_volume = 1.0f;
    source->envelope[kEnvFreq].start_value = 1.0f;
    source->envelope[kEnvVol].start_value = 1.0f;
    mixer.sources = source.get();
    EXPECT_TRUE(RegisterMixer(&mixer));
  }
  ~Registered() {
    UnregisterMixer(&mixer);
    FreeEnvelopes(source.get());
    Release(mixer.pending);
  }
  Registered(const Registered &) = delete;
  Registered &operator=(const Registered &) = delete;
};

// Nodes of an envelope in mixer frames, as the stored copy holds them.
struct Nodes {
  std::vector<EnvelopeNode> nodes;
  Nodes(std::initializer_list<std::pair<uint64_t, float>> list) {
    for (auto [position, value] : list) nodes.push_back({position, value});
  }
  // An envelope of these nodes at position 0, as setting it leaves it (nodes at 0 passed).
  Envelope Start(float start_value, bool loop = false) {
    Envelope env{};
    env.nodes = nodes.data();
    env.current = env.nodes;
    env.count = uint32_t(nodes.size());
    env.type = loop ? 0x10002u : 2u;
    env.start_value = start_value;
    AdvanceEnvelope(&env, 0);
    return env;
  }
};

}  // namespace controltest
