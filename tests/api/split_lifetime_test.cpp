// Split sources freed while their splits are in use: from inside a split's own free, and
// on one thread while others create, reset, pull and free its splits. Run under the
// sanitizer build, a use of a freed record fails these tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/splitkit.h"
#include "common/testkit.h"
#include "pendrel.h"

namespace {

using splitkit::SplitTest;

struct Nested {
  uint32_t source = 0;
  uint32_t split = 0;
  BOOL reset = TRUE;
  int reset_error = 0;
};

// A split's free sync frees the source channel: ORFA is inside that split's free, so the
// source's free cannot free it again and the split outlives its source for a moment.
void FreeSourceFromSplitFree(uint32_t, uint32_t, uint32_t, void *user) {
  Nested *n = static_cast<Nested *>(user);
  ORFA_StreamFree(n->source);
  n->reset = ORFA_Split_StreamResetEx(n->split, 100);
  n->reset_error = ORFA_ErrorGetCode();
}

TEST_F(SplitTest, SourceFreedInsideASplitsFree) {
  Nested n;
  n.source = CounterSource(2000);
  n.split = ORFA_Split_StreamCreate(n.source, ORFA_STREAM_DECODE, nullptr);
  uint32_t other = ORFA_Split_StreamCreate(n.source, ORFA_STREAM_DECODE, nullptr);
  ASSERT_TRUE(n.split && other);
  ExpectPull(n.split, 0, 400);
  ASSERT_NE(ORFA_ChannelSetSync(n.split, ORFA_SYNC_FREE, 0, FreeSourceFromSplitFree, &n), 0u);
  EXPECT_TRUE(ORFA_StreamFree(n.split));
  // The reset inside found the split without a source.
  EXPECT_FALSE(n.reset);
  EXPECT_EQ(n.reset_error, ORFA_ERROR_HANDLE);
  ORFA_CHANNELINFO info;
  EXPECT_FALSE(ORFA_ChannelGetInfo(n.source, &info));
  EXPECT_FALSE(ORFA_ChannelGetInfo(other, &info)) << "the other split went with its source";
  // A new source on the same data starts afresh.
  uint32_t again = CounterSource(2000);
  uint32_t split = ORFA_Split_StreamCreate(again, ORFA_STREAM_DECODE, nullptr);
  ASSERT_NE(split, 0u);
  ExpectPull(split, 0, 400);
  EXPECT_TRUE(ORFA_StreamFree(again));
  EXPECT_FALSE(ORFA_ChannelGetInfo(split, &info));
}

void FreeHandle(uint32_t, uint32_t, uint32_t, void *user) {
  uint32_t *handle = static_cast<uint32_t *>(user);
  if (*handle) ORFA_StreamFree(*handle);
  *handle = 0;
}

// A user stream that frees itself on its first read.
uint32_t SelfFreeingProc(uint32_t handle, void *buffer, uint32_t length, void *) {
  ORFA_StreamFree(handle);
  std::memset(buffer, 0, length);
  return length;
}

// A split freed by a sync inside its own read, and a split whose source channel frees
// itself inside the split's read: the read ends, the split is gone, nothing else breaks.
TEST_F(SplitTest, FreedInsideItsOwnRead) {
  uint32_t source = CounterSource(2000);
  uint32_t split = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  uint32_t other = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  uint32_t victim = split;
  ASSERT_NE(ORFA_ChannelSetSync(split, ORFA_SYNC_POS | ORFA_SYNC_MIXTIME, 100, FreeHandle, &victim), 0u);
  testkit::PullBytes(split, 800);
  EXPECT_EQ(victim, 0u) << "the sync ran";
  ORFA_CHANNELINFO info;
  EXPECT_FALSE(ORFA_ChannelGetInfo(split, &info));
  EXPECT_EQ(ORFA_Split_StreamGetSplits(source, nullptr, 0), 1);
  ExpectPull(other, 0, 800);  // the other split has all that was read, from its start
  EXPECT_TRUE(ORFA_StreamFree(source));

  uint32_t self = ORFA_StreamCreate(splitkit::kRate, 2, ORFA_STREAM_DECODE, SelfFreeingProc, nullptr);
  uint32_t first = ORFA_Split_StreamCreate(self, ORFA_STREAM_DECODE, nullptr);
  uint32_t second = ORFA_Split_StreamCreate(first, ORFA_STREAM_DECODE, nullptr);
  ASSERT_TRUE(self && first && second);
  testkit::PullBytes(second, 400);
  EXPECT_FALSE(ORFA_ChannelGetInfo(self, &info));
  EXPECT_FALSE(ORFA_ChannelGetInfo(first, &info)) << "went with its source";
  EXPECT_FALSE(ORFA_ChannelGetInfo(second, &info)) << "went with its source, the first split";
}

// One thread frees and replaces the source channel while others create splits of it,
// pull, reset and free them, and reset the source and ask after its splits.
TEST_F(SplitTest, SourceFreedAndReplacedWhileSplitsAreUsed) {
  std::atomic<uint32_t> current{CounterSource(4000)};
  std::atomic<bool> stop{false};
  std::vector<uint8_t> data = data_;
  auto replace = [&] {
    for (int i = 0; i < 2000; i++) {
      uint32_t next = ORFA_StreamCreateMemory(data.data(), data.size(), splitkit::kRate, 2,
                                              ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP);
      uint32_t old = current.exchange(next);
      std::this_thread::yield();
      ORFA_StreamFree(old);
    }
    stop = true;
  };
  auto splits = [&] {
    int32_t swap[] = {1, 0, -1};
    uint32_t r = 0;
    while (!stop) {
      uint32_t split = ORFA_Split_StreamCreate(current.load(), ORFA_STREAM_DECODE,
                                               (r & 1) ? swap : nullptr);
      testkit::PullBytes(split, 256, &r);
      ORFA_Split_StreamResetEx(split, 64);
      testkit::PullBytes(split, 256);
      ORFA_ChannelSetPosition(split, 0, ORFA_POS_BYTE);
      ORFA_StreamFree(split);
    }
  };
  auto control = [&] {
    uint32_t handles[4];
    while (!stop) {
      uint32_t source = current.load();
      ORFA_Split_StreamReset(source);
      ORFA_Split_StreamGetSplits(source, handles, 4);
      ORFA_Split_StreamGetAvailable(source);
    }
  };
  std::thread threads[] = {std::thread(replace), std::thread(splits), std::thread(splits),
                           std::thread(control)};
  for (std::thread &t : threads) t.join();
  ORFA_StreamFree(current.load());
}

}  // namespace
