// A playing mixer on a real-time device while application threads attach,
// change and remove sources: no crash, no race, no leak, and it keeps playing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/testkit.h"
#include "pendrel.h"

namespace {

// Two workers with different seeds run random operations on one playing mixer for about 800 ms,
// pausing a millisecond after each. The mixer, the read-only tone and the stop flag are all they
// share: each worker changes only the sources listed in its own vector. The main thread then stops
// and joins them, and checks that the mixer is still active and has advanced before freeing it.
TEST(MixerRealTime, SourcesChangeWhileItPlays) {
  ASSERT_TRUE(ORFA_SetConfig(ORFA_CONFIG_UPDATEPERIOD, 10));
  ASSERT_TRUE(ORFA_SetConfig(ORFA_CONFIG_BUFFER, 100));
  ASSERT_TRUE(ORFA_Init(0, 44100, 0));
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_SAMPLE_FLOAT | ORFA_MIXER_POSITION_HISTORY);
  ASSERT_NE(mixer, 0u);
  ASSERT_TRUE(ORFA_ChannelPlay(mixer, 0));
  std::vector<float> tone = testkit::Sine(44100, 2, 440, 48000, 0.1);

  std::atomic<bool> stop{false};
  auto worker = [&](uint32_t seed) {
    uint32_t x = seed;
    std::vector<uint32_t> mine;
    while (!stop) {
      // The operation comes from the high bits. Multiplier and increment are both odd, so bit 0
      // simply alternates from one step to the next.
      x = x * 1664525u + 1013904223u;
      switch ((x >> 24) % 6) {
        case 0: {
          uint32_t s = testkit::MemoryStreamFloat(tone, 48000, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP);
          if (ORFA_Mixer_StreamAddChannel(mixer, s, (x & 1) ? ORFA_MIXER_SOURCE_AUTOFREE : 0)) mine.push_back(s);
          else ORFA_StreamFree(s);
          break;
        }
        case 1:
          if (!mine.empty()) {
            ORFA_Mixer_ChannelRemove(mine.back());
            ORFA_StreamFree(mine.back());
            mine.pop_back();
          }
          break;
        case 2:
          for (uint32_t s : mine) ORFA_ChannelSetAttribute(s, ORFA_ATTRIB_FREQ, 40000.0f + (x % 16000));
          break;
        case 3:
          for (uint32_t s : mine) {
            EnvelopeNode nodes[2] = {{0, 0.0f}, {17640, 1.0f}};
            ORFA_Mixer_ChannelSetEnvelope(s, ORFA_MIXER_ENV_VOL, nodes, 2);
          }
          break;
        case 4:
          for (uint32_t s : mine) ORFA_Mixer_ChannelFlags(s, x, ORFA_MIXER_SOURCE_PAUSE);
          break;
        case 5:
          for (uint32_t s : mine) ORFA_Mixer_ChannelGetPosition(s, ORFA_POS_BYTE);
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Sources left over are freed without being removed first, while the mixer may still be
    // playing them.
    for (uint32_t s : mine) ORFA_StreamFree(s);
  };
  std::thread a(worker, 1), b(worker, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  stop = true;
  // Both workers use the mixer handle until they return, so the joins have to come before the
  // mixer is freed.
  a.join();
  b.join();
  EXPECT_NE(ORFA_ChannelIsActive(mixer), 0u);
  EXPECT_GT(ORFA_ChannelGetPosition(mixer, ORFA_POS_BYTE), 0u);
  EXPECT_TRUE(ORFA_StreamFree(mixer));
  EXPECT_TRUE(ORFA_Free());
  ORFA_SetConfig(ORFA_CONFIG_UPDATEPERIOD, 100);
  ORFA_SetConfig(ORFA_CONFIG_BUFFER, 500);
}

}  // namespace
