// The mix cycle: block lengths and the end bit for each combination of flags,
// output formats of a known float sum, and the position counter.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <thread>

#include "common/testkit.h"
#include "pendrel.h"

namespace {

using testkit::HostTest;

class MixCycleTest : public HostTest {};

struct IdleCase {
  const char *name;
  uint32_t flags;
  uint32_t decoding_result;  // ORFA_ChannelGetData of 4096 bytes
  uint32_t playing_state;    // ORFA_ChannelIsActive after play and one update
};

TEST_F(MixCycleTest, MixerWithoutSources) {
  const IdleCase cases[] = {
      {"no flags", 0, 0, ORFA_ACTIVE_STALLED},
      {"whole blocks", ORFA_MIXER_WHOLE_BLOCKS, 4096, ORFA_ACTIVE_PLAYING},
      {"end when idle", ORFA_MIXER_END_WHEN_IDLE, ORFA_FAIL32, ORFA_ACTIVE_STOPPED},
      {"both", ORFA_MIXER_WHOLE_BLOCKS | ORFA_MIXER_END_WHEN_IDLE, ORFA_FAIL32, ORFA_ACTIVE_STOPPED},
  };
  for (const IdleCase &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | c.flags);
    ASSERT_NE(mixer, 0u);
    std::vector<uint8_t> block(4096, 0xAA);
    uint32_t r = ORFA_ChannelGetData(mixer, block.data(), 4096);
    EXPECT_EQ(r, c.decoding_result);
    if (r == 4096) {
      for (uint8_t b : block) ASSERT_EQ(b, 0);
    }
    EXPECT_EQ(ORFA_ChannelIsActive(mixer), c.decoding_result == ORFA_FAIL32 ? 0u : 1u);
    ORFA_StreamFree(mixer);

    uint32_t playing = ORFA_Mixer_StreamCreate(44100, 2, c.flags);
    ASSERT_NE(playing, 0u);
    ASSERT_TRUE(ORFA_ChannelPlay(playing, 0));
    ORFA_Advance(100);
    EXPECT_EQ(ORFA_ChannelIsActive(playing), c.playing_state);
    ORFA_StreamFree(playing);
  }
}

// Two float sources at the mixer's rate, no ramp-in: the output is their exact sum,
// converted by the host with clipping.
TEST_F(MixCycleTest, OutputFormatsOfAKnownSum) {
  const std::vector<float> a = {0.5f, -0.25f, 1.5f, -2.0f, 0.0f, 0.75f, -1.0f, 0.25f};
  const std::vector<float> b = {0.25f, -0.5f, 0.5f, 0.5f, 0.125f, 0.5f, 0.5f, -0.25f};
  struct FormatCase {
    const char *name;
    uint32_t flags, sample_size;
  } formats[] = {{"float", ORFA_SAMPLE_FLOAT, 4}, {"16-bit", 0, 2}, {"8-bit", ORFA_SAMPLE_8BITS, 1}};
  for (const FormatCase &f : formats) {
    SCOPED_TRACE(f.name);
    uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | f.flags);
    uint32_t sa = testkit::MemoryStreamFloat(a, 44100, 2);
    uint32_t sb = testkit::MemoryStreamFloat(b, 44100, 2);
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, sa, ORFA_MIXER_SOURCE_NORAMP));
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, sb, ORFA_MIXER_SOURCE_NORAMP));
    std::vector<uint8_t> out = testkit::PullBytes(mixer, 4 * 2 * f.sample_size);
    ASSERT_EQ(out.size(), 4u * 2 * f.sample_size);
    for (size_t i = 0; i < a.size(); i++) {
      float sum = a[i] + b[i];
      SCOPED_TRACE(testing::Message() << "sample " << i << " sum " << sum);
      if (f.sample_size == 4) {
        float got;
        std::memcpy(&got, &out[i * 4], 4);
        EXPECT_EQ(got, sum);
      } else if (f.sample_size == 2) {
        int16_t got;
        std::memcpy(&got, &out[i * 2], 2);
        long want = std::lrint(sum * 32768.0);
        EXPECT_EQ(got, std::max(-32768L, std::min(32767L, want)));
      } else {
        long want = std::lrint(sum * 128.0 + 128.0);
        EXPECT_EQ(out[i], std::max(0L, std::min(255L, want)));
      }
    }
    ORFA_StreamFree(mixer);
    ORFA_StreamFree(sa);
    ORFA_StreamFree(sb);
  }
}

TEST_F(MixCycleTest, SixteenBitBlockOf4096BytesIs1024Frames) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
  std::vector<float> tone = testkit::Sine(4096, 2, 440, 44100, 0.5);
  uint32_t source = testkit::MemoryStreamFloat(tone, 44100, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP));
  std::vector<int16_t> out = testkit::Pull16(mixer, 1024, 2);
  ASSERT_EQ(out.size(), 2048u);
  for (size_t i = 0; i < out.size(); i++)
    ASSERT_EQ(out[i], int16_t(std::lrint(tone[i] * 32768.0))) << i;
  EXPECT_EQ(ORFA_ChannelGetPosition(mixer, ORFA_POS_BYTE), 4096u);
  ORFA_StreamFree(mixer);
}

// Rate, volume and pan set between blocks reach the next block: the mixer learns of
// them from the channel's attribute events, not by reading them every block.
TEST_F(MixCycleTest, AttributeChangesReachTheNextBlock) {
  struct Change {
    const char *name;
    uint32_t attribute;
    float value;
    float left, right;      // the gains at the end of the block after the change
    uint64_t source_bytes;  // the source's position after that block
  } changes[] = {
      {"volume", ORFA_ATTRIB_VOL, 0.5f, 0.5f, 0.5f, 2 * 1024 * 4},
      {"pan", ORFA_ATTRIB_PAN, 1.0f, 0.0f, 0.5f, 3 * 1024 * 4},
      {"rate", ORFA_ATTRIB_FREQ, 22050.0f, 0.0f, 0.5f, 3 * 1024 * 4 + 512 * 4},
      {"volume again", ORFA_ATTRIB_VOL, 0.25f, 0.0f, 0.25f, 3 * 1024 * 4 + 2 * 512 * 4},
  };
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  uint32_t source = testkit::MemoryStreamFloat(std::vector<float>(44100, 1.0f), 44100, 1);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP));
  std::vector<float> out = testkit::PullFloats(mixer, 1024, 2);
  ASSERT_EQ(out.size(), 2048u);
  EXPECT_EQ(out[2046], 1.0f);
  EXPECT_EQ(out[2047], 1.0f);
  for (const Change &c : changes) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ORFA_ChannelSetAttribute(source, c.attribute, c.value));
    out = testkit::PullFloats(mixer, 1024, 2);
    ASSERT_EQ(out.size(), 2048u);
    EXPECT_NEAR(out[2046], c.left, 1e-6f);
    EXPECT_NEAR(out[2047], c.right, 1e-6f);
    EXPECT_EQ(ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE), c.source_bytes);
  }
  ORFA_StreamFree(mixer);
  ORFA_StreamFree(source);
}

// 8 and 16-bit sources reach the mix as the host converts them, whether ORFA hands
// them over as floats (no data tap), raw for the tap and converted after, or from a
// mixer of their own format.
TEST_F(MixCycleTest, IntegerSourcesMixTheSameWithAndWithoutATap) {
  const uint32_t kFrames = 700;
  std::vector<int16_t> pcm16(2 * kFrames);
  std::vector<uint8_t> pcm8(2 * kFrames);
  for (uint32_t i = 0; i < 2 * kFrames; i++) {
    pcm16[i] = int16_t(int32_t(i * 97 % 65536) - 32768);
    pcm8[i] = uint8_t(i * 13);
  }
  struct Row {
    const char *name;
    uint32_t source_flags;
    bool through_mixer;  // the samples reach the mixer through a decoding mixer of that format
  } rows[] = {{"as floats", 0, false},
              {"with a tap", ORFA_MIXER_SOURCE_BUFFER, false},
              {"through a mixer", 0, true}};
  for (int bits : {16, 8}) {
    for (const Row &row : rows) {
      SCOPED_TRACE(testing::Message() << bits << "-bit " << row.name);
      uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
      uint32_t samples = bits == 16 ? testkit::MemoryStream16(pcm16, 44100, 2)
                                    : testkit::MemoryStream8(pcm8, 44100, 2);
      uint32_t source = samples;
      if (row.through_mixer) {
        source = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | (bits == 8 ? ORFA_SAMPLE_8BITS : 0));
        ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(source, samples, ORFA_MIXER_SOURCE_NORAMP));
      }
      ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP | row.source_flags));
      std::vector<float> out;
      for (int block = 0; block < 3; block++) {  // the look-ahead carried across blocks
        std::vector<float> part = testkit::PullFloats(mixer, 200, 2);
        ASSERT_EQ(part.size(), 400u);
        out.insert(out.end(), part.begin(), part.end());
      }
      for (uint32_t i = 0; i < out.size(); i++) {
        float want = bits == 16 ? float(pcm16[i]) / 32768.0f : (float(pcm8[i]) - 128.0f) / 128.0f;
        ASSERT_EQ(out[i], want) << "sample " << i;
      }
      ORFA_StreamFree(mixer);
      if (source != samples) ORFA_StreamFree(source);
      ORFA_StreamFree(samples);
    }
  }
}

// Float memory sources at the mixer's rate are read where their samples lie unless a sync
// on the channel needs ORFA_ChannelGetData; either way every sample arrives once, in
// order, across loop points inside blocks and up to an end inside one.
TEST_F(MixCycleTest, FloatMemorySourcesMixEverySampleOnceReadInPlaceOrNot) {
  const uint32_t kFrames = 700, kBlock = 300, kBlocks = 5;
  struct Row {
    const char *name;
    uint32_t chans, stream_flags;
    bool sync;  // a position sync that never falls due: read by ORFA_ChannelGetData
  } rows[] = {{"mono, in place", 1, ORFA_STREAM_MEMORY_NOCOPY, false},
              {"mono, copied stream, in place", 1, 0, false},
              {"mono, with a sync", 1, ORFA_STREAM_MEMORY_NOCOPY, true},
              {"stereo, in place", 2, ORFA_STREAM_MEMORY_NOCOPY, false},
              {"stereo, with a sync", 2, ORFA_STREAM_MEMORY_NOCOPY, true}};
  for (const Row &row : rows) {
    for (bool loop : {true, false}) {
      SCOPED_TRACE(testing::Message() << row.name << (loop ? ", looping" : ", ending"));
      const std::vector<float> x = testkit::Noise(kFrames, row.chans, 7);
      const uint32_t channel = ORFA_StreamCreateMemory(
          x.data(), x.size() * 4, 44100, row.chans,
          ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | row.stream_flags | (loop ? ORFA_SAMPLE_LOOP : 0));
      ASSERT_NE(channel, 0u);
      if (row.sync)
        ASSERT_NE(ORFA_ChannelSetSync(channel, ORFA_SYNC_POS, 1u << 30,
                                      [](uint32_t, uint32_t, uint32_t, void *) {}, nullptr),
                  0u);
      ORFA_ChannelSetAttribute(channel, ORFA_ATTRIB_VOL, 0.5f);
      const uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
      ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, channel, ORFA_MIXER_SOURCE_NORAMP));
      std::vector<float> out;
      for (uint32_t block = 0; block < kBlocks; block++) {
        std::vector<float> part = testkit::PullFloats(mixer, kBlock, 2);
        out.insert(out.end(), part.begin(), part.end());
      }
      const uint32_t heard = loop ? kBlock * kBlocks : kFrames;
      ASSERT_GE(out.size(), size_t(2 * heard));
      for (uint32_t i = 0; i < heard; i++) {
        const float *frame = &x[size_t(i % kFrames) * row.chans];
        ASSERT_EQ(out[2 * i], 0.5f * frame[0]) << "frame " << i;
        ASSERT_EQ(out[2 * i + 1], 0.5f * frame[row.chans - 1]) << "frame " << i;
      }
      if (loop)
        EXPECT_EQ(ORFA_Mixer_ChannelGetPosition(channel, ORFA_POS_FRAME), uint64_t(heard % kFrames));
      ORFA_StreamFree(mixer);
      ORFA_StreamFree(channel);
    }
  }
}

// Resampled float memory sources are read in place too, the frames whose windows begin
// before the lent run mixed from the read buffer: the output is the copied read's to the
// bit in every kernel set (the x87 scalar set's within rounding), through loop points, a
// filter length change and the end.
TEST_F(MixCycleTest, ResampledFloatMemorySourcesMixTheSameReadInPlaceOrCopied) {
  const uint32_t kFrames = 2000, kBlocks = 12;
  const uint32_t blocks[] = {480, 64, 1000, 1};  // frames per pull, in turn
  struct Row {
    const char *name;
    uint32_t chans, source_rate, mixer_rate;
  } rows[] = {{"mono 44.1 to 48 kHz", 1, 44100, 48000},
              {"stereo 44.1 to 48 kHz", 2, 44100, 48000},
              {"stereo 48 to 44.1 kHz", 2, 48000, 44100},
              {"stereo 96 to 22.05 kHz", 2, 96000, 22050}};
  for (uint32_t set = 0; set <= 3; set++) {
    if (!ORFA_SetConfig(CONFIG_MIX_KERNELS, set)) continue;  // a set the machine lacks
    for (const Row &row : rows) {
      for (bool loop : {true, false}) {
        SCOPED_TRACE(testing::Message() << row.name << (loop ? ", looping" : ", ending")
                                        << ", kernel set " << set);
        const std::vector<float> x = testkit::Noise(kFrames, row.chans, 11);
        std::vector<float> heard[2];
        for (int copied = 0; copied < 2; copied++) {
          const uint32_t channel = ORFA_StreamCreateMemory(
              x.data(), x.size() * 4, row.source_rate, row.chans,
              ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | ORFA_STREAM_MEMORY_NOCOPY |
                  (loop ? ORFA_SAMPLE_LOOP : 0));
          ASSERT_NE(channel, 0u);
          // A position sync that never falls due: read by ORFA_ChannelGetData.
          if (copied)
            ASSERT_NE(ORFA_ChannelSetSync(channel, ORFA_SYNC_POS, 1u << 30,
                                          [](uint32_t, uint32_t, uint32_t, void *) {}, nullptr),
                      0u);
          ORFA_ChannelSetAttribute(channel, ORFA_ATTRIB_QUALITY, 4.0f);
          const uint32_t mixer =
              ORFA_Mixer_StreamCreate(row.mixer_rate, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
          ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, channel, 0));  // ramps in
          for (uint32_t block = 0; block < kBlocks; block++) {
            if (block == kBlocks / 2) ORFA_ChannelSetAttribute(channel, ORFA_ATTRIB_QUALITY, 6.0f);
            std::vector<float> part = testkit::PullFloats(mixer, blocks[block % 4], 2);
            heard[copied].insert(heard[copied].end(), part.begin(), part.end());
          }
          ORFA_StreamFree(mixer);
          ORFA_StreamFree(channel);
        }
        ASSERT_GE(heard[0].size(), 900u);
        ASSERT_EQ(heard[0].size(), heard[1].size());
        // The scalar set rounding in wider registers (x87) rounds where a kernel call ends,
        // and the read in place ends one more call per chunk: its last bit may differ.
        const bool exact = FLT_EVAL_METHOD == 0 || set != 2;
        for (size_t i = 0; i < heard[0].size(); i++) {
          if (exact)
            ASSERT_EQ(heard[0][i], heard[1][i]) << "sample " << i;
          else
            ASSERT_NEAR(heard[0][i], heard[1][i], 1e-6f * (1.0f + std::fabs(heard[1][i])))
                << "sample " << i;
        }
      }
    }
  }
  ORFA_SetConfig(CONFIG_MIX_KERNELS, 0);
}

// The attribute sync reaches the source from the setter's thread while another thread
// attaches and removes it and the mixer pulls: no use of a detached source (the
// sanitizer builds watch this), and the last volume set before an attach is heard.
TEST_F(MixCycleTest, AttributesSetWhileTheSourceComesAndGoes) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  uint32_t source = testkit::MemoryStreamFloat(std::vector<float>(4410, 1.0f), 44100, 1,
                                               ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP);
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (uint32_t i = 0; !stop; i++) {
      ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_VOL, 0.5f + float(i % 8) / 16.0f);
      ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_PAN, float(i % 3) - 1.0f);
    }
  });
  std::thread churn([&] {
    for (int i = 0; i < 300; i++) {
      ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP);
      std::this_thread::yield();
      ORFA_Mixer_ChannelRemove(source);
    }
  });
  std::vector<float> block(256 * 2);
  for (int i = 0; i < 2000; i++) ORFA_ChannelGetData(mixer, block.data(), 256 * 8);
  churn.join();
  stop = true;
  setter.join();

  ASSERT_TRUE(ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_VOL, 0.25f));
  ASSERT_TRUE(ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_PAN, 0.0f));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP));
  std::vector<float> out = testkit::PullFloats(mixer, 256, 2);
  ASSERT_EQ(out.size(), 512u);
  EXPECT_EQ(out[510], 0.25f);
  EXPECT_EQ(out[511], 0.25f);
  ORFA_StreamFree(mixer);
  ORFA_StreamFree(source);
}

}  // namespace
