// A real-time device under load: playing streams with syncs, changed and freed from
// two application threads while the update thread plays them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/testkit.h"

namespace {

// Two worker threads make pseudo-random calls on streams of their own for one second, while the
// device plays those streams and runs their sync callbacks. Each worker keeps the handles it
// created in a private list and steps a generator from its own seed. Callbacks raise g_fired, and
// workers raise progressed when they read a position above zero. Once both threads are joined, the
// test expects the two counts to be nonzero, frees the device and sets the configuration again.
std::atomic<uint32_t> g_fired{0};

void Count(uint32_t, uint32_t channel, uint32_t, void *) {
  g_fired++;
  ORFA_ChannelGetPosition(channel, ORFA_POS_BYTE);  // callbacks may call the host
}

// Frees its own channel from inside the sync, as add-ons do on an end.
void FreeSelf(uint32_t, uint32_t channel, uint32_t, void *) {
  g_fired++;
  ORFA_StreamFree(channel);
}

// Each call draws a fresh seed from the atomic counter, so calls on different threads share no
// generator state. It always fills the whole request, so the stream never ends by itself.
uint32_t Noise(uint32_t, void *buffer, uint32_t length, void *) {
  static std::atomic<uint32_t> next{1};
  uint32_t seed = next.fetch_add(1);
  int16_t *out = static_cast<int16_t *>(buffer);
  for (uint32_t i = 0; i < length / 2; i++) {
    seed = seed * 1664525u + 1013904223u;
    // The high half is used because the low bits of such a generator repeat after short periods.
    out[i] = int16_t(seed >> 16);
  }
  return length;
}

TEST(RealTime, StreamsWithSyncsOnTwoThreads) {
  ASSERT_TRUE(ORFA_SetConfig(ORFA_CONFIG_UPDATEPERIOD, 5));
  ASSERT_TRUE(ORFA_SetConfig(ORFA_CONFIG_BUFFER, 50));
  ASSERT_TRUE(ORFA_Init(0, 44100, 0));
  std::vector<int16_t> tone(2 * 2205);  // 50 ms of stereo
  for (size_t i = 0; i < tone.size(); i++) tone[i] = int16_t((i * 97) & 0x3FFF);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> progressed{0};
  auto worker = [&](uint32_t seed) {
    uint32_t x = seed;
    std::vector<uint32_t> mine;
    while (!stop) {
      x = x * 1664525u + 1013904223u;
      // Handle 0 stands for an empty list. A picked handle may also be gone already, freed by its
      // sync or at its end, so results below go unchecked.
      uint32_t pick = mine.empty() ? 0 : mine[(x >> 8) % mine.size()];
      // With seed 1 the first x is 1015568748, whose top byte 60 gives case 4 on handle 0.
      switch ((x >> 24) % 8) {
        case 0: {  // a looping or ending memory stream, some of them freeing themselves
          uint32_t flags = (x & 1) ? ORFA_SAMPLE_LOOP : ORFA_STREAM_AUTOFREE;
          uint32_t s = testkit::MemoryStream16(tone, 44100, 2, flags);
          ORFA_ChannelSetSync(s, ORFA_SYNC_POS, 400, Count, nullptr);
          ORFA_ChannelSetSync(s, ORFA_SYNC_POS | ORFA_SYNC_MIXTIME | ORFA_SYNC_ONETIME, 4000, Count, nullptr);
          ORFA_ChannelSetSync(s, ORFA_SYNC_END, 0, (x & 2) ? FreeSelf : Count, nullptr);
          ORFA_ChannelSetSync(s, ORFA_SYNC_FREE, 0, Count, nullptr);
          ORFA_ChannelPlay(s, FALSE);
          mine.push_back(s);
          break;
        }
        case 1: {  // a user stream
          uint32_t s = ORFA_StreamCreate(22050, 1, 0, Noise, nullptr);
          ORFA_ChannelSetSync(s, ORFA_SYNC_POS, 1000, Count, nullptr);
          ORFA_ChannelPlay(s, FALSE);
          mine.push_back(s);
          break;
        }
        case 2:
          if (pick) {
            ORFA_StreamFree(pick);
            // A nonzero pick came from this list, so the find succeeds.
            mine.erase(std::find(mine.begin(), mine.end(), pick));
          }
          break;
        case 3:
          ORFA_ChannelSetPosition(pick, x % 8000, ORFA_POS_BYTE);
          break;
        case 4:
          ORFA_ChannelPause(pick);
          ORFA_ChannelPlay(pick, (x & 4) != 0);
          break;
        case 5: {
          uint8_t buffer[256];
          ORFA_ChannelGetData(pick, buffer, sizeof buffer);
          ORFA_ChannelGetLevel(pick);
          ORFA_ChannelSetAttribute(pick, ORFA_ATTRIB_VOL, 0.5f);
          break;
        }
        case 6:
          ORFA_ChannelUpdate(pick, 0);
          break;
        case 7: {
          uint64_t p = ORFA_ChannelGetPosition(pick, ORFA_POS_BYTE);
          // ORFA_FAIL64 is itself above zero and must be excluded first.
          if (p != ORFA_FAIL64 && p > 0) progressed++;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    for (uint32_t s : mine) ORFA_StreamFree(s);  // some are gone already: refused
  };
  std::thread a(worker, 1), b(worker, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  stop = true;
  a.join();
  b.join();
  EXPECT_GT(g_fired.load(), 0u);
  EXPECT_GT(progressed.load(), 0u);
  EXPECT_TRUE(ORFA_Free());
  ORFA_SetConfig(ORFA_CONFIG_UPDATEPERIOD, 100);
  ORFA_SetConfig(ORFA_CONFIG_BUFFER, 500);
}

}  // namespace
