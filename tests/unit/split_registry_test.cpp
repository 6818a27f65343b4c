// Split sources in the registry: a freed source's slot is emptied and reused; without
// the host's table no split can be made.
#include <gtest/gtest.h>

#include "common/splitkit.h"
#include "frame/frame.h"
#include "pendrel.h"
#include "split/split.h"

namespace {

using splitkit::SplitTest;

int32_t SlotOf(uint32_t channel) {
  // Emptied slots stay in the table as null entries, so the scan runs to the full count and tests
  // each pointer before reading it.
  for (int32_t i = 0; i < SplitSourceRegistryCount; i++)
    if (SplitSourceRegistry[i] && SplitSourceRegistry[i]->source == channel) return i;
  return -1;
}

TEST_F(SplitTest, FreedSourceSlotIsReused) {
  // This source stays registered throughout, which lets the test check that freeing the other one
  // leaves its entry alone.
  uint32_t kept = CounterSource(100);
  ASSERT_NE(ORFA_Split_StreamCreate(kept, ORFA_STREAM_DECODE, nullptr), 0u);
  uint32_t first = CounterSource(100);
  ASSERT_NE(ORFA_Split_StreamCreate(first, ORFA_STREAM_DECODE, nullptr), 0u);
  int32_t slot = SlotOf(first);
  ASSERT_GE(slot, 0);
  // Taken with both sources registered: an equal count at the end shows that the third went into
  // the emptied slot instead of lengthening the table.
  int32_t count = SplitSourceRegistryCount;

  ASSERT_TRUE(ORFA_StreamFree(first));
  EXPECT_EQ(SplitSourceRegistry[slot], nullptr);
  EXPECT_GE(SlotOf(kept), 0);

  uint32_t next = CounterSource(100);
  ASSERT_NE(ORFA_Split_StreamCreate(next, ORFA_STREAM_DECODE, nullptr), 0u);
  EXPECT_EQ(SlotOf(next), slot);
  EXPECT_EQ(SplitSourceRegistryCount, count);
}

TEST_F(SplitTest, NoSplitWithoutTheHostTable) {
  uint32_t source = CounterSource(100);
  int32_t count = SplitSourceRegistryCount;
  const ORFA_HOSTFUNCTIONS *host = g_host;
  g_host = nullptr;
  uint32_t split = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, nullptr);
  // Restored before the expectations, so that a failing one cannot leave later code with a null
  // table.
  g_host = host;
  EXPECT_EQ(split, 0u);
  EXPECT_EQ(SlotOf(source), -1);
  EXPECT_EQ(SplitSourceRegistryCount, count);
}

}  // namespace
