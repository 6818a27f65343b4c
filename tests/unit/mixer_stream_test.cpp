// Mixer stream records: history length arithmetic and flag handling at creation.
#include <gtest/gtest.h>

#include "common/testkit.h"
#include "frame/frame.h"
#include "mixer/mixer.h"
#include "unit/mixer_lookup.h"
#include "pendrel.h"

namespace {

class MixerRecord : public testkit::HostTest {};

// option_ms is written to CONFIG_MIX_POSITION_HISTORY; expect is in bytes.
struct HistoryCase {
  const char *name;
  uint32_t rate, channels, flags, option_ms;
  uint64_t expect;
};

TEST_F(MixerRecord, HistoryLength) {
  const HistoryCase cases[] = {
      {"decoding, no history flag", 44100, 2, ORFA_STREAM_DECODE, 2000, 0},
      {"decoding, history 2000 ms", 44100, 2, ORFA_STREAM_DECODE | kMixHistory, 2000, 352800},
      {"decoding float mono 100 ms", 48000, 1, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | kMixHistory, 100, 19200},
      {"playing, no flag: host buffer", 44100, 2, 0, 2000, 88200},
      {"playing, option below host buffer", 44100, 2, kMixHistory, 100, 88200},
      {"playing, option above host buffer", 44100, 2, kMixHistory, 1000, 176400},
      // rate x ms passes 32 bits: 44100 * 100000 = 4410000000.
      {"product beyond 32 bits", 44100, 1, ORFA_STREAM_DECODE | ORFA_SAMPLE_8BITS | kMixHistory, 100000, 4410000},
      {"60 s at 96 kHz", 96000, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | kMixHistory, 60000, 46080000},
      {"all-ones ms: beyond 32 bits of bytes", 44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | kMixHistory, 0xFFFFFFFF, 1515264461672},
  };
  for (const HistoryCase &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_POSITION_HISTORY, c.option_ms));
    uint32_t handle = ORFA_Mixer_StreamCreate(c.rate, c.channels, c.flags);
    ASSERT_NE(handle, 0u) << ORFA_ErrorGetCode();
    MixerStream *mixer = PeekMixer(handle);
    ASSERT_NE(mixer, nullptr);
    EXPECT_EQ(mixer->history_length, c.expect);
    // The expected 88200 bytes rest on this length: 22050 frames of 4 bytes.
    EXPECT_EQ(mixer->host_buffer_ms, 500u);
    EXPECT_EQ(mixer->mixer_sync != 0, !(c.flags & ORFA_STREAM_DECODE));
    ORFA_StreamFree(handle);
  }
  // The last case left the option at all ones, which later tests must not inherit.
  ORFA_SetConfig(CONFIG_MIX_POSITION_HISTORY, 2000);
}

TEST_F(MixerRecord, PromptUpdateIsKeptOnlyByPlayingMixers) {
  uint32_t playing = ORFA_Mixer_StreamCreate(44100, 2, kMixPrompt);
  uint32_t decoding = ORFA_Mixer_StreamCreate(44100, 2, kMixPrompt | ORFA_STREAM_DECODE);
  ASSERT_TRUE(playing && decoding);
  EXPECT_TRUE(PeekMixer(playing)->flags & kMixPrompt);
  EXPECT_FALSE(PeekMixer(decoding)->flags & kMixPrompt);
  // Asking for the flag after creation must not bring it back either.
  ORFA_ChannelFlags(decoding, kMixPrompt, kMixPrompt);
  EXPECT_FALSE(PeekMixer(decoding)->flags & kMixPrompt);
  EXPECT_EQ(PeekMixer(decoding)->sample_size, 2u);
  ORFA_StreamFree(playing);
  ORFA_StreamFree(decoding);
}

// Of 0x10004 only 0x10000 gets through, while bits outside kMixSetFlagsBits keep the values they
// were created with.
TEST_F(MixerRecord, SetFlagsReplacesOnlyItsBits) {
  uint32_t handle = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | kMixHistory | 0x40000000);
  ASSERT_TRUE(handle);
  MixerStream *mixer = PeekMixer(handle);
  EXPECT_EQ(MixerSetFlags(mixer, 0x10004), 0x10000u);
  EXPECT_EQ(mixer->flags & kMixSetFlagsBits, 0x10000u);
  EXPECT_TRUE(mixer->flags & kMixHistory);
  EXPECT_TRUE(mixer->flags & 0x40000000);
  ORFA_StreamFree(handle);
}

}  // namespace
