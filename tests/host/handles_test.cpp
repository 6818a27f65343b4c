// Channel handles: each names its own channel on every thread, however many there are,
// and none is found once its channel has been freed, by this thread or another.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/testkit.h"

namespace {

class Handles : public testkit::HostTest {};

// The rate a channel reports, or 0 with the error code when it is not found.
uint32_t RateOf(uint32_t handle, int *error) {
  ORFA_CHANNELINFO info{};
  BOOL ok = ORFA_ChannelGetInfo(handle, &info);
  *error = ORFA_ErrorGetCode();
  return ok ? info.rate : 0;
}

// Runs the check on another thread and returns the first handle that failed it (0: none).
template <typename Check>
uint32_t OnOtherThread(const std::vector<uint32_t> &handles, Check check) {
  uint32_t bad = 0;
  std::thread([&] {
    for (size_t i = 0; i < handles.size() && !bad; i++)
      if (!check(i)) bad = handles[i];
  }).join();
  return bad;
}

TEST_F(Handles, EveryThreadFindsEachChannelUntilItIsFreed) {
  // Enough channels that their handles share any small table's slots.
  const uint32_t kCount = 2500;
  std::vector<uint32_t> handles;
  for (uint32_t i = 0; i < kCount; i++) {
    uint32_t h = ORFA_StreamCreateMemory(nullptr, 0, 1000 + i, 1, ORFA_STREAM_DECODE);
    ASSERT_NE(h, 0u);
    handles.push_back(h);
  }
  auto found = [&](size_t i) {
    int error;
    return RateOf(handles[i], &error) == 1000 + i && error == ORFA_OK;
  };
  auto refused = [&](size_t i) {
    int error;
    return RateOf(handles[i], &error) == 0 && error == ORFA_ERROR_HANDLE;
  };
  auto freed = [](size_t i) { return i % 3 == 1; };
  for (int pass = 0; pass < 2; pass++) {
    for (size_t i = 0; i < handles.size(); i++) ASSERT_TRUE(found(i)) << handles[i];
    EXPECT_EQ(OnOtherThread(handles, found), 0u);
  }

  // Freed on another thread after both threads had looked them up.
  std::thread([&] {
    for (size_t i = 0; i < handles.size(); i++) {
      if (freed(i)) {
        EXPECT_TRUE(ORFA_StreamFree(handles[i]));
      }
    }
  }).join();
  auto now = [&](size_t i) { return freed(i) ? refused(i) : found(i); };
  for (size_t i = 0; i < handles.size(); i++) ASSERT_TRUE(now(i)) << handles[i];
  EXPECT_EQ(OnOtherThread(handles, now), 0u);

  // Freed by this thread.
  for (size_t i = 0; i < handles.size(); i++) {
    if (!freed(i)) {
      ASSERT_TRUE(ORFA_StreamFree(handles[i]));
    }
  }
  for (size_t i = 0; i < handles.size(); i++) ASSERT_TRUE(refused(i)) << handles[i];
  EXPECT_EQ(OnOtherThread(handles, refused), 0u);
}

}  // namespace
