// A record freed and made again at the same address while a call is between its lookup
// and the check that follows the lock: the allocator hands every freed block back to the
// next allocation of its size, and the hook at the gap moves the channel to another mixer
// (its record freed, a new one made for it there). Each call must then act on the source
// where it is now, or fail as if it had come later, and give back exactly the lock and the
// reference it took.
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <thread>
#include <vector>

#include "common/testkit.h"
#include "frame/frame.h"
#include "mixer/mixer.h"
#include "pendrel.h"

namespace {

void NoSync(uint32_t, uint32_t, uint32_t, void *) {}

// Whether another thread could take the lock now.
bool FreeToLock(pthread_mutex_t *lock) {
  bool free = false;
  std::thread([&] {
    free = pthread_mutex_trylock(lock) == 0;
    if (free) pthread_mutex_unlock(lock);
  }).join();
  return free;
}

struct Move {
  GapPoint at;
  uint32_t channel;
  uint32_t to;             // the mixer it moves to
  bool free_from = false;  // free the mixer it leaves as well
  uint32_t from;
  MixerSource *before = nullptr;
  MixerSource *after = nullptr;
  bool moved = false;
};

void MoveAtGap(GapPoint point, void *user) {
  Move *move = static_cast<Move *>(user);
  if (move->moved || point != move->at) return;
  move->moved = true;  // the calls below pass the same gap
  move->before = FindSource(move->channel);
  ASSERT_TRUE(ORFA_Mixer_ChannelRemove(move->channel));
  if (move->free_from) {
    ASSERT_TRUE(ORFA_StreamFree(move->from));
  }
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(move->to, move->channel, 0));
  move->after = FindSource(move->channel);
}

struct Case {
  const char *name;
  GapPoint at;
  bool free_from;  // the mixer the channel leaves is freed in the gap too
  // Runs before the hook is armed; its result goes to call.
  std::function<uint32_t(uint32_t channel)> prepare;
  // The call met by the move; checks what it did.
  std::function<void(uint32_t channel, uint32_t prepared)> call;
};

class AddressReuseTest : public testkit::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ReuseFreedBlocks(true);
  }
  void TearDown() override {
    SetGapHook(nullptr, nullptr);
    HostTest::TearDown();
    ReuseFreedBlocks(false);
  }
  // The mixer's record holds nothing but the registry's reference, and its lock is free.
  void ExpectReleased(uint32_t handle) {
    MixerStream *mixer = FindMixer(handle);
    ASSERT_NE(mixer, nullptr);
    EXPECT_EQ(mixer->refs, 2) << "references beside the registry's and this lookup's";
    EXPECT_EQ(mixer->holds, 0);
    EXPECT_TRUE(FreeToLock(mixer->lock)) << "the mixer's ChannelLock is still held";
    ReleaseMixer(mixer);
  }
  void Run(const Case &c) {
    SCOPED_TRACE(c.name);
    const uint32_t a = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
    const uint32_t b = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
    const uint32_t channel = testkit::MemoryStreamFloat(testkit::Sine(4410, 2, 440, 44100), 44100,
                                                        2, ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP);
    ASSERT_TRUE(a && b && channel);
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(a, channel, 0));
    const uint32_t prepared = c.prepare ? c.prepare(channel) : 0;

    Move move{c.at, channel, b, c.free_from, a};
    SetGapHook(MoveAtGap, &move);
    c.call(channel, prepared);
    SetGapHook(nullptr, nullptr);

    ASSERT_TRUE(move.moved) << "the call never passed the gap";
    // Otherwise the case proves nothing: the new record must have the old one's address.
    EXPECT_EQ(move.after, move.before);
    if (!c.free_from) {
      ExpectReleased(a);
    }
    ExpectReleased(b);
    // Both mixers still mix: a record freed early, or a lock kept, shows here.
    EXPECT_NE(ORFA_ChannelGetData(b, std::vector<float>(512).data(), 2048), ORFA_FAIL32);
    if (!c.free_from) {
      EXPECT_TRUE(ORFA_StreamFree(a));
    }
    EXPECT_TRUE(ORFA_StreamFree(b));
    EXPECT_TRUE(ORFA_StreamFree(channel));
  }
};

TEST_F(AddressReuseTest, CallsBetweenLookupAndCheckMeetTheSourceWhereItIsNow) {
  const Case cases[] = {
      {"pause", kGapSourceLookup, false, nullptr,
       [](uint32_t channel, uint32_t) {
         EXPECT_NE(ORFA_Mixer_ChannelFlags(channel, ORFA_MIXER_SOURCE_PAUSE,
                                           ORFA_MIXER_SOURCE_PAUSE) & ORFA_MIXER_SOURCE_PAUSE, 0u);
         EXPECT_NE(ORFA_Mixer_ChannelFlags(channel, 0, 0) & ORFA_MIXER_SOURCE_PAUSE, 0u);
       }},
      {"set a sync", kGapSourceLookup, false, nullptr,
       [](uint32_t channel, uint32_t) {
         uint32_t sync = ORFA_Mixer_ChannelSetSync(channel, ORFA_SYNC_END, 0, NoSync, nullptr);
         EXPECT_NE(sync, 0u);
         EXPECT_TRUE(ORFA_Mixer_ChannelRemoveSync(channel, sync));
       }},
      {"remove a sync that went with the old record", kGapSourceLookup, false,
       [](uint32_t channel) {
         return ORFA_Mixer_ChannelSetSync(channel, ORFA_SYNC_END, 0, NoSync, nullptr);
       },
       [](uint32_t channel, uint32_t sync) {
         ASSERT_NE(sync, 0u);
         EXPECT_FALSE(ORFA_Mixer_ChannelRemoveSync(channel, sync));
         EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
       }},
      {"envelope", kGapSourceLookup, false, nullptr,
       [](uint32_t channel, uint32_t) {
         const EnvelopeNode nodes[] = {{0, 1.0f}, {4096, 0.5f}};
         EXPECT_TRUE(ORFA_Mixer_ChannelSetEnvelope(channel, ORFA_MIXER_ENV_VOL, nodes, 2));
       }},
      {"position", kGapSourceLookup, false, nullptr,
       [](uint32_t channel, uint32_t) {
         EXPECT_NE(ORFA_Mixer_ChannelGetPosition(channel, ORFA_POS_BYTE), ORFA_FAIL64);
       }},
      {"remove", kGapSourceLookup, false, nullptr,
       [](uint32_t channel, uint32_t) {
         EXPECT_TRUE(ORFA_Mixer_ChannelRemove(channel));
         EXPECT_EQ(ORFA_Mixer_ChannelGetMixer(channel), 0u);
       }},
      {"seek", kGapSourceSeek, false, nullptr,
       [](uint32_t channel, uint32_t) {
         EXPECT_TRUE(ORFA_Mixer_ChannelSetPosition(channel, 0, ORFA_POS_BYTE));
       }},
      {"pause while the mixer it left is freed", kGapSourceLookup, true, nullptr,
       [](uint32_t channel, uint32_t) {
         EXPECT_NE(ORFA_Mixer_ChannelFlags(channel, ORFA_MIXER_SOURCE_PAUSE,
                                           ORFA_MIXER_SOURCE_PAUSE) & ORFA_MIXER_SOURCE_PAUSE, 0u);
       }},
  };
  for (const Case &c : cases) Run(c);
}

}  // namespace
