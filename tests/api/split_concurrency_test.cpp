// Two threads read two splits of one source while two more reset them and move the
// source. Run under the sanitizers; what is checked is that every block stays whole
// frames with the channels in place, and that nothing hangs or crashes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/splitkit.h"
#include "common/testkit.h"
#include "pendrel.h"

namespace {

using splitkit::SplitTest;

// Counts the blocks of one reader; a counter source has right = left + 1 in each frame,
// left = right + 1 once swapped.
struct Reader {
  uint32_t split = 0;
  int16_t step = 1;
  uint32_t blocks = 0;
  uint32_t bad = 0;

  void Run(uint32_t pulls) {
    for (uint32_t i = 0; i < pulls; i++) {
      uint32_t r = 0;
      std::vector<uint8_t> got = testkit::PullBytes(split, 512, &r);
      if (r == ORFA_FAIL32 || got.size() % 4) {
        bad++;
        continue;
      }
      if (!got.empty()) blocks++;
      const int16_t *samples = reinterpret_cast<const int16_t *>(got.data());
      for (size_t f = 0; f < got.size() / 4; f++)
        if (int16_t(samples[2 * f] + step) != samples[2 * f + 1]) bad++;
    }
  }
};

TEST_F(SplitTest, ReadersAndResetsOnThreads) {
  uint32_t source = CounterSource(2000);
  int32_t swap[] = {1, 0, -1};
  Reader plain, swapped;
  plain.split = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP, nullptr);
  swapped.split = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP, swap);
  swapped.step = -1;
  ASSERT_NE(plain.split, 0u);
  ASSERT_NE(swapped.split, 0u);

  // One control thread resets the whole source, holding the readers off across all
  // splits; the other works on single splits through ORFA, under their ChannelLocks.
  std::atomic<bool> reading{true};
  std::thread first([&] { plain.Run(3000); });
  std::thread second([&] { swapped.Run(3000); });
  std::thread resetter([&] {
    while (reading.load()) ORFA_Split_StreamReset(source);
  });
  std::thread mover([&] {
    for (uint32_t i = 0; reading.load(); i++) {
      switch (i % 3) {
        case 0: ORFA_Split_StreamResetEx(swapped.split, 1000 + i % 7); break;
        case 1: ORFA_ChannelSetPosition(plain.split, (i % 500) * 4, ORFA_POS_BYTE); break;
        default:
          ORFA_Split_StreamGetAvailable(source);
          ORFA_Split_StreamGetAvailable(plain.split);
          break;
      }
    }
  });
  first.join();
  second.join();
  reading = false;
  resetter.join();
  mover.join();

  EXPECT_EQ(plain.bad, 0u);
  EXPECT_EQ(swapped.bad, 0u);
  // Both carried on after the resets: each delivers data once left alone.
  plain.Run(2);
  swapped.Run(2);
  EXPECT_GT(plain.blocks, 0u);
  EXPECT_GT(swapped.blocks, 0u);
  EXPECT_EQ(plain.bad + swapped.bad, 0u);
}

}  // namespace
