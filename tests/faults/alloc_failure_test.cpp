// Every allocation of the add-on and of the host fails in turn: each operation is run
// with its 1st, 2nd, ... allocation failing until it runs without meeting the failure.
// A failed run must report error 1 and leave nothing half-made; a run that got through
// (an allocation it can do without) must leave objects that work. Leaks show in the
// sanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/testkit.h"
#include "host.h"
#include "pendrel.h"

#include "frame/frame.h"

namespace {

using testkit::HostTest;

// Which library's allocations fail.
enum class Side { Addon, Host };

void Arm(Side side, uint32_t n) {
  if (side == Side::Addon) FailAllocationAt(n);
  else orfa::FailAllocationAt(n);
}
bool Fired(Side side) {
  return side == Side::Addon ? InjectedFailureFired() : orfa::InjectedFailureFired();
}

size_t HostChannels() { return orfa::DeviceChannels(0).size(); }
size_t HostSyncs(uint32_t channel) {
  orfa::ChannelRef ch = orfa::FindChannel(channel);
  return ch ? ch->syncs.size() : 0;
}

// One operation under test. prepare runs before the failure is armed; make is the
// operation (true on success); unchanged checks, after a failure, that nothing was
// left; works checks what a success made; undo takes it away again.
struct Operation {
  const char *name;
  std::function<void()> prepare;
  std::function<bool()> make;
  std::function<void()> unchanged;
  std::function<void()> works;
  std::function<void()> undo;
  bool absorbs = false;  // may get through a failed allocation (position marks)
};

// Walks the failures of one side over an operation; returns how many allocations the
// operation made.
uint32_t Walk(const Operation &op, Side side) {
  for (uint32_t n = 1; n < 1000; n++) {
    SCOPED_TRACE(std::string(op.name) + (side == Side::Addon ? ", add-on" : ", host") +
                 " allocation " + std::to_string(n));
    if (op.prepare) op.prepare();
    const size_t channels = HostChannels();
    Arm(side, n);
    const bool made = op.make();
    const int code = ORFA_ErrorGetCode();
    const bool fired = Fired(side);
    if (!made) {
      EXPECT_TRUE(fired) << "failed with error " << code << " and no failure injected";
      EXPECT_EQ(code, ORFA_ERROR_MEM);
      EXPECT_EQ(HostChannels(), channels) << "a stream was left behind";
      if (op.unchanged) op.unchanged();
      if (!fired) return n;
      continue;
    }
    EXPECT_TRUE(!fired || op.absorbs) << "succeeded over a failed allocation";
    if (op.works) op.works();
    if (op.undo) op.undo();
    if (!fired) return n - 1;
  }
  ADD_FAILURE() << op.name << " never got through";
  return 0;
}

std::vector<float> Tone(uint32_t frames, uint32_t chans) { return testkit::Sine(frames, chans, 440, 44100); }

// Pulls one block of a decoding float mixer and expects sound in it.
void ExpectSound(uint32_t mixer, uint32_t chans) {
  std::vector<float> block(size_t(1024) * chans);
  uint32_t got = ORFA_ChannelGetData(mixer, block.data(), uint32_t(block.size() * 4));
  ASSERT_NE(got, ORFA_FAIL32);
  float peak = 0;
  for (size_t i = 0; i < got / 4; i++) peak = std::max(peak, std::fabs(block[i]));
  EXPECT_GT(peak, 0.01f);
}

class AllocFailureTest : public HostTest {};

TEST_F(AllocFailureTest, MixerCreation) {
  const uint32_t kinds[] = {ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | ORFA_MIXER_POSITION_HISTORY,
                            ORFA_SAMPLE_FLOAT};
  for (uint32_t flags : kinds) {
    uint32_t mixer = 0;
    Operation op{
        flags & ORFA_STREAM_DECODE ? "decoding mixer" : "playing mixer",
        nullptr,
        [&] { return (mixer = ORFA_Mixer_StreamCreate(44100, 2, flags)) != 0; },
        nullptr,
        [&] {
          uint32_t source = testkit::MemoryStreamFloat(Tone(4096, 2), 44100, 2);
          ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_AUTOFREE));
          if (flags & ORFA_STREAM_DECODE) ExpectSound(mixer, 2);
          else EXPECT_TRUE(ORFA_ChannelPlay(mixer, 0));
          // A source's sync goes through the mixer sync of a playing mixer.
          EXPECT_NE(ORFA_Mixer_ChannelSetSync(source, ORFA_SYNC_END, 0, [](uint32_t, uint32_t, uint32_t, void *) {}, nullptr), 0u);
        },
        [&] { EXPECT_TRUE(ORFA_StreamFree(mixer)); },
    };
    EXPECT_GT(Walk(op, Side::Addon) + Walk(op, Side::Host), 0u);
  }
}

TEST_F(AllocFailureTest, Attach) {
  // A 16-bit mixer with position history: its cycle converts through an allocated mix,
  // records marks and feeds the data tap.
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_MIXER_POSITION_HISTORY);
  ASSERT_NE(mixer, 0u);
  struct Row {
    const char *name;
    uint32_t chans, rate, flags;
  } rows[] = {
      {"stereo resampled with data tap", 2, 48000, ORFA_MIXER_SOURCE_BUFFER},
      {"six channels downmixed", 6, 44100, ORFA_MIXER_SOURCE_DOWNMIX},
      {"mono matrix with tap, limiting", 1, 22050,
       ORFA_MIXER_SOURCE_MATRIX | ORFA_MIXER_SOURCE_BUFFER | ORFA_MIXER_SOURCE_LIMIT},
  };
  for (const Row &row : rows) {
    uint32_t channel = 0;
    Operation op{
        row.name,
        [&] { channel = testkit::MemoryStreamFloat(Tone(8192, row.chans), row.rate, row.chans); },
        [&] { return ORFA_Mixer_StreamAddChannel(mixer, channel, row.flags) != 0; },
        [&] {
          EXPECT_EQ(ORFA_Mixer_ChannelGetMixer(channel), 0u);
          EXPECT_EQ(HostSyncs(channel), 0u) << "syncs left on the channel";
          ORFA_CHANNELINFO info;
          EXPECT_TRUE(ORFA_ChannelGetInfo(channel, &info)) << "the channel stays the caller's";
          ORFA_StreamFree(channel);
        },
        [&] {
          EXPECT_EQ(ORFA_Mixer_ChannelGetMixer(channel), mixer);
          std::vector<int16_t> block(2048);
          EXPECT_EQ(ORFA_ChannelGetData(mixer, block.data(), 4096), 4096u);
          if (row.flags & ORFA_MIXER_SOURCE_BUFFER) {
            EXPECT_NE(ORFA_Mixer_ChannelGetData(channel, nullptr, 0), ORFA_FAIL32);
          }
          EXPECT_NE(ORFA_Mixer_ChannelGetPositionEx(channel, ORFA_POS_BYTE, 0), ORFA_FAIL64);
        },
        [&] {
          EXPECT_TRUE(ORFA_Mixer_ChannelRemove(channel));
          ORFA_StreamFree(channel);
        },
        true,
    };
    EXPECT_GT(Walk(op, Side::Addon) + Walk(op, Side::Host), 0u);
  }
  ORFA_StreamFree(mixer);
}

// Inside the cycle a failed allocation costs the block or a mark; the next block is whole.
TEST_F(AllocFailureTest, MixCycle) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_MIXER_POSITION_HISTORY);
  uint32_t channel = testkit::MemoryStreamFloat(Tone(44100, 2), 48000, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, channel, ORFA_MIXER_SOURCE_BUFFER));
  std::vector<int16_t> block(2048);
  Operation pull{
      "16-bit resampled block",
      nullptr,
      [&] { return ORFA_ChannelGetData(mixer, block.data(), 4096) != ORFA_FAIL32; },
      nullptr,
      [&] { EXPECT_EQ(ORFA_ChannelGetData(mixer, block.data(), 4096), 4096u); },
      nullptr,
      true,
  };
  EXPECT_GT(Walk(pull, Side::Addon), 0u);
  ORFA_StreamFree(mixer);
  ORFA_StreamFree(channel);
}

void NoSync(uint32_t, uint32_t, uint32_t, void *) {}

TEST_F(AllocFailureTest, EnvelopesAndSyncs) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_SAMPLE_FLOAT);
  uint32_t channel = testkit::MemoryStreamFloat(Tone(44100, 2), 44100, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, channel, 0));
  const EnvelopeNode nodes[] = {{0, 0.0f}, {1000, 1.0f}, {4000, 0.5f}};
  Operation envelope{
      "volume envelope",
      nullptr,
      [&] { return ORFA_Mixer_ChannelSetEnvelope(channel, ORFA_MIXER_ENV_VOL, nodes, 3) != 0; },
      [&] { EXPECT_EQ(ORFA_Mixer_ChannelGetEnvelopePos(channel, ORFA_MIXER_ENV_VOL, nullptr), ORFA_FAIL64); },
      [&] { EXPECT_EQ(ORFA_Mixer_ChannelGetEnvelopePos(channel, ORFA_MIXER_ENV_VOL, nullptr), 0u); },
      [&] { ORFA_Mixer_ChannelSetEnvelope(channel, ORFA_MIXER_ENV_VOL, nullptr, 0); },
  };
  EXPECT_GT(Walk(envelope, Side::Addon) + Walk(envelope, Side::Host), 0u);

  struct Row {
    const char *name;
    uint32_t type;
  } rows[] = {
      {"heard-time position sync (relayed)", ORFA_SYNC_POS},
      {"mix-time end sync (ORFA's own)", ORFA_SYNC_END | ORFA_SYNC_MIXTIME},
      {"stall sync (the add-on's own)", ORFA_MIXER_SYNC_STALL},
  };
  for (const Row &row : rows) {
    uint32_t sync = 0;
    size_t syncs = 0;
    Operation op{
        row.name,
        [&] { syncs = HostSyncs(channel); },
        [&] { return (sync = ORFA_Mixer_ChannelSetSync(channel, row.type, 400, NoSync, nullptr)) != 0; },
        [&] { EXPECT_EQ(HostSyncs(channel), syncs); },
        nullptr,
        [&] { EXPECT_TRUE(ORFA_Mixer_ChannelRemoveSync(channel, sync)); },
    };
    EXPECT_GT(Walk(op, Side::Addon) + Walk(op, Side::Host), 0u);
  }
  // Everything still plays.
  EXPECT_TRUE(ORFA_ChannelPlay(mixer, 0));
  ORFA_Advance(200);
  EXPECT_EQ(ORFA_ChannelIsActive(mixer), uint32_t(ORFA_ACTIVE_PLAYING));
  ORFA_StreamFree(mixer);
  ORFA_StreamFree(channel);
}

TEST_F(AllocFailureTest, SplitStreams) {
  const std::vector<float> samples = Tone(8192, 2);
  const int32_t swap[] = {1, 0, -1};
  uint32_t split = 0;
  // The first split of a channel makes its split source, on a fresh channel each time.
  uint32_t fresh = 0;
  Operation first{
      "first split (with its source)",
      [&] { fresh = testkit::MemoryStreamFloat(samples, 44100, 2); },
      [&] { return (split = ORFA_Split_StreamCreate(fresh, ORFA_STREAM_DECODE, nullptr)) != 0; },
      [&] {
        // A split source that was made stays whole for the next split, as after a
        // refused map; no split stream is left.
        EXPECT_LE(ORFA_Split_StreamGetSplits(fresh, nullptr, 0), 0);
        ORFA_StreamFree(fresh);
      },
      [&] {
        std::vector<float> block(512);
        EXPECT_EQ(ORFA_ChannelGetData(split, block.data(), 2048), 2048u);
      },
      [&] {
        ORFA_CHANNELINFO info;
        EXPECT_TRUE(ORFA_StreamFree(fresh));
        EXPECT_FALSE(ORFA_ChannelGetInfo(split, &info)) << "the split went with its source";
      },
  };
  EXPECT_GT(Walk(first, Side::Addon) + Walk(first, Side::Host), 0u);

  // A mapped split joins a split source that has one already.
  uint32_t source = testkit::MemoryStreamFloat(samples, 44100, 2);
  ASSERT_NE(ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr), 0u);
  Operation second{
      "second split, mapped",
      nullptr,
      [&] { return (split = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, swap)) != 0; },
      [&] { EXPECT_EQ(ORFA_Split_StreamGetSplits(source, nullptr, 0), 1); },
      [&] {
        std::vector<float> block(512);
        EXPECT_EQ(ORFA_ChannelGetData(split, block.data(), 2048), 2048u);
      },
      [&] { EXPECT_TRUE(ORFA_StreamFree(split)); },
  };
  EXPECT_GT(Walk(second, Side::Addon) + Walk(second, Side::Host), 0u);
  ORFA_StreamFree(source);
}

// The host's own streams.
TEST_F(AllocFailureTest, HostStreams) {
  const std::vector<float> samples = Tone(1024, 2);
  // A 16-bit stereo WAV of 100 frames.
  std::string path = testing::TempDir() + "alloc_failure.wav";
  {
    const uint32_t data_bytes = 400;
    uint8_t header[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                          16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0,
                          4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    uint32_t riff = 36 + data_bytes;
    std::memcpy(header + 4, &riff, 4);
    std::memcpy(header + 40, &data_bytes, 4);
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(header, 1, sizeof header, file);
    std::vector<uint8_t> data(data_bytes, 1);
    std::fwrite(data.data(), 1, data.size(), file);
    std::fclose(file);
  }
  uint32_t stream = 0;
  auto pull = [&] {
    std::vector<uint8_t> block(256);
    EXPECT_NE(ORFA_ChannelGetData(stream, block.data(), 256), ORFA_FAIL32);
  };
  auto free_it = [&] { EXPECT_TRUE(ORFA_StreamFree(stream)); };
  std::vector<Operation> ops = {
      {"memory stream", nullptr,
       [&] { return (stream = testkit::MemoryStreamFloat(samples, 44100, 2)) != 0; }, nullptr, pull, free_it},
      {"user stream", nullptr,
       [&] {
         return (stream = ORFA_StreamCreate(44100, 2, ORFA_STREAM_DECODE,
                                            [](uint32_t, void *, uint32_t length, void *) { return length; },
                                            nullptr)) != 0;
       },
       nullptr, pull, free_it},
  };
  ORFA_CHANNELINFO info;
  uint32_t probe = ORFA_StreamCreateFile(path.c_str(), ORFA_STREAM_DECODE);
  if (probe) {
    ORFA_StreamFree(probe);
    ops.push_back({"file stream", nullptr,
                   [&] { return (stream = ORFA_StreamCreateFile(path.c_str(), ORFA_STREAM_DECODE)) != 0; },
                   nullptr, pull, free_it});
  }
  for (const Operation &op : ops) EXPECT_GT(Walk(op, Side::Host), 0u);
  EXPECT_FALSE(ORFA_ChannelGetInfo(stream, &info));
  std::remove(path.c_str());
}

}  // namespace
