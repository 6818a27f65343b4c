// A fixed set of mixes, resampled and not, with glides, rate changes, matrices and
// repositioning, pulled in blocks of several sizes: every output byte and every source
// position read on the way is folded into a checksum recorded from a build known to be
// right. Any change to the default arithmetic of the mix path shows here.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "common/testkit.h"
#include "pendrel.h"

namespace {

using testkit::HostTest;

struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void Add(const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  }
  void Add64(uint64_t v) { Add(&v, sizeof v); }
};

struct Mix {
  const char *name;
  uint32_t mixer_rate, mixer_chans, mixer_flags;
  uint32_t source_rate, source_chans, source_flags;
  uint32_t level;  // filter level, attribute 8
  uint32_t block;  // frames per pull
  uint32_t pulls;
  float pan;
  bool glide, rate_change, set_position;
};

class MixChecksum : public HostTest {};

uint64_t Checksum(const Mix &m) {
  Fnv fnv;
  const uint32_t frames = m.source_rate * 3;
  std::vector<float> signal = testkit::Noise(frames, m.source_chans, 7, 0.4f);
  const std::vector<float> tone = testkit::Sine(frames, m.source_chans, 997.0, m.source_rate, 0.4);
  for (size_t i = 0; i < signal.size(); i++) signal[i] += tone[i];
  uint32_t source;
  if (m.source_flags & ORFA_SAMPLE_FLOAT) {
    source = testkit::MemoryStreamFloat(signal, m.source_rate, m.source_chans);
  } else {
    std::vector<int16_t> pcm(signal.size());
    for (size_t i = 0; i < signal.size(); i++) pcm[i] = int16_t(signal[i] * 32000.0f);
    source = testkit::MemoryStream16(pcm, m.source_rate, m.source_chans);
  }
  const uint32_t mixer =
      ORFA_Mixer_StreamCreate(m.mixer_rate, m.mixer_chans, ORFA_STREAM_DECODE | m.mixer_flags);
  EXPECT_NE(source, 0u);
  EXPECT_NE(mixer, 0u);
  ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_QUALITY, float(m.level));
  ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_PAN, m.pan);
  EXPECT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, 0));
  if (m.glide) {
    const EnvelopeNode nodes[] = {{0, 1.0f}, {m.mixer_rate / 2, 1.37f}, {m.mixer_rate, 0.61f}};
    EXPECT_TRUE(ORFA_Mixer_ChannelSetEnvelope(source, ORFA_MIXER_ENV_FREQ, nodes, 3));
  }
  const uint32_t frame_bytes = m.mixer_chans * (m.mixer_flags & ORFA_SAMPLE_FLOAT ? 4 : 2);
  for (uint32_t k = 0; k < m.pulls; k++) {
    if (m.rate_change && k == m.pulls / 3)
      ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_FREQ, float(m.source_rate) * 1.0001f);
    if (m.set_position && k == m.pulls / 2)
      ORFA_Mixer_ChannelSetPosition(source, uint64_t(m.source_rate / 3) * 2 * m.source_chans,
                                    ORFA_POS_BYTE);
    std::vector<uint8_t> out = testkit::PullBytes(mixer, m.block * frame_bytes);
    fnv.Add(out.data(), out.size());
    fnv.Add64(ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE));
  }
  ORFA_StreamFree(mixer);
  return fnv.h;
}

TEST_F(MixChecksum, DefaultArithmeticUnchanged) {
  const Mix mixes[] = {
      {"stereo 44100 to 48000, 480-frame pulls", 48000, 2, ORFA_SAMPLE_FLOAT, 44100, 2,
       ORFA_SAMPLE_FLOAT, 4, 480, 100, 0.0f, false, false, false},
      {"mono 16-bit 22050 to 48000, panned, level 6, 4096-frame pulls", 48000, 2,
       ORFA_SAMPLE_FLOAT, 22050, 1, 0, 6, 4096, 12, 0.3f, false, false, false},
      {"5.1 32000 to 16-bit stereo, level 2, 1000-frame pulls", 44100, 2, 0, 32000, 6,
       ORFA_SAMPLE_FLOAT, 2, 1000, 40, 0.0f, false, false, false},
      {"stereo 44100 to 44100 with a glide, 64-frame pulls", 44100, 2, ORFA_SAMPLE_FLOAT, 44100, 2,
       ORFA_SAMPLE_FLOAT, 3, 64, 1000, -0.5f, true, false, false},
      {"stereo 96000 to 44100, rate change, repositioned, 333-frame pulls", 44100, 2,
       ORFA_SAMPLE_FLOAT, 96000, 2, ORFA_SAMPLE_FLOAT, 5, 333, 300, 0.0f, false, true, true},
      {"mono 48000 to 48000, 1-frame pulls", 48000, 1, ORFA_SAMPLE_FLOAT, 48000, 1,
       ORFA_SAMPLE_FLOAT, 1, 1, 3000, 0.0f, false, true, false},
  };
  // Recorded once from a build that predates every change of the mix path's
  // bookkeeping; the 32-bit build's x87 arithmetic gives its own. The glide's sums were
  // recorded again when the SSE set's equal-rate stereo ramp took the scalar set's
  // one add per frame (its ramp in from silence is mixed at equal rates), and again when
  // each piece of a glide took the step of its middle and the end of a glide its value.
#if defined(__i386__)
  const uint64_t want[] = {0x9c63d0372723ef84, 0xfbd2e7ea2e1e8bdc, 0x27c996fa7099dfb2,
                           0xd73a371a00623025, 0x85672b57fcf0c1b4, 0x974e761bb97c1cb0};
#else
  const uint64_t want[] = {0xe3147ba2c1aea433, 0xaf1adbbfd2c2ac15, 0x24cc3e60aa6c0d3a,
                           0x87d0f050cc44efb5, 0xb77a387873e846f6, 0x6485984696aafe46};
#endif
  // The sums are the SSE set's; the wide sets are held to it by the kernel twin test
  // (equal-rate mixing bit for bit, resampling within rounding).
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_KERNELS, 1));
  for (size_t i = 0; i < std::size(mixes); i++) {
    const uint64_t got = Checksum(mixes[i]);
    std::printf("%-70s %016llx\n", mixes[i].name, (unsigned long long)got);
    EXPECT_EQ(got, want[i]) << mixes[i].name;
  }
  ORFA_SetConfig(CONFIG_MIX_KERNELS, 0);
}

}  // namespace
