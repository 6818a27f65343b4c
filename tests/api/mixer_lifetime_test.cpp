// Mixer streams freed while they are in use: from inside their own cycle, and on one
// thread while others attach to, change and pull them. Run under the sanitizer builds,
// a use of a freed record (or, under the thread sanitizer, of a freed stream's lock) fails
// these tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/testkit.h"
#include "pendrel.h"

namespace {

using testkit::HostTest;

class MixerLifetimeTest : public HostTest {};

// What a callback inside the cycle frees.
std::atomic<uint32_t> g_victim{0};

void FreeVictim() {
  uint32_t victim = g_victim.exchange(0);
  if (victim) ORFA_StreamFree(victim);
}

// A float stereo source that frees the victim on its first read.
uint32_t FreeingProc(uint32_t, void *buffer, uint32_t length, void *) {
  FreeVictim();
  std::memset(buffer, 0, length);
  return length;
}

void FreeingSync(uint32_t, uint32_t, uint32_t, void *) { FreeVictim(); }

TEST_F(MixerLifetimeTest, FreedInsideItsOwnCycle) {
  enum How { kStreamProc, kMixTimeSync };
  enum Drive { kPull, kPlay, kSkip };
  struct Row {
    const char *name;
    How how;
    Drive drive;
  } rows[] = {
      {"stream procedure, decoding pull", kStreamProc, kPull},
      {"stream procedure, playing", kStreamProc, kPlay},
      {"stream procedure, decode-to skip", kStreamProc, kSkip},
      {"mix-time sync, decoding pull", kMixTimeSync, kPull},
      {"mix-time sync, playing", kMixTimeSync, kPlay},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t flags = ORFA_SAMPLE_FLOAT | (row.drive == kPlay ? 0 : ORFA_STREAM_DECODE);
    uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, flags);
    ASSERT_NE(mixer, 0u);
    // Sources before and after the one whose callback frees the mixer; the auto-free one
    // goes with the mixer.
    uint32_t before = testkit::MemoryStreamFloat(std::vector<float>(20000, 0.25f), 44100, 2);
    uint32_t trigger =
        row.how == kStreamProc
            ? ORFA_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT, FreeingProc, nullptr)
            : testkit::MemoryStreamFloat(std::vector<float>(20000, 0.5f), 44100, 2);
    uint32_t after = testkit::MemoryStreamFloat(std::vector<float>(20000, 0.125f), 44100, 2);
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, before, 0));
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, trigger, 0));
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, after, ORFA_MIXER_SOURCE_AUTOFREE));
    if (row.how == kMixTimeSync) {
      ASSERT_NE(ORFA_Mixer_ChannelSetSync(trigger, ORFA_SYNC_POS | ORFA_SYNC_MIXTIME, 800,
                                          FreeingSync, nullptr),
                0u);
    }
    g_victim = mixer;

    std::vector<float> block(4096);
    if (row.drive == kPull) ORFA_ChannelGetData(mixer, block.data(), 16384);
    else if (row.drive == kPlay) ORFA_ChannelPlay(mixer, 0);
    else ORFA_ChannelSetPosition(mixer, 40000, ORFA_POS_DECODETO);

    EXPECT_EQ(g_victim.load(), 0u) << "the callback ran";
    ORFA_CHANNELINFO info;
    EXPECT_FALSE(ORFA_ChannelGetInfo(mixer, &info)) << "the mixer is gone";
    EXPECT_FALSE(ORFA_ChannelGetInfo(after, &info)) << "its auto-free source went with it";
    // The others are detached and still the caller's.
    for (uint32_t kept : {before, trigger}) {
      EXPECT_EQ(ORFA_Mixer_ChannelGetMixer(kept), 0u);
      EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
      EXPECT_TRUE(ORFA_StreamFree(kept));
    }
    EXPECT_EQ(ORFA_Mixer_StreamAddChannel(mixer, before, 0), 0);
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  }
}

// The refill that an attach or an unpause asks of a stalled prompt mixer runs the cycle
// on the caller's thread; a source's stream procedure frees the mixer there.
TEST_F(MixerLifetimeTest, FreedByTheRefillOfAnAttachOrUnpause) {
  for (bool unpause : {false, true}) {
    SCOPED_TRACE(unpause ? "unpause" : "attach");
    uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_SAMPLE_FLOAT | ORFA_MIXER_PROMPT_UPDATE);
    ASSERT_TRUE(ORFA_ChannelPlay(mixer, 0));
    ASSERT_EQ(ORFA_ChannelIsActive(mixer), uint32_t(ORFA_ACTIVE_STALLED));
    uint32_t trigger =
        ORFA_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT, FreeingProc, nullptr);
    g_victim = mixer;
    EXPECT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, trigger, unpause ? ORFA_MIXER_SOURCE_PAUSE : 0));
    if (unpause) {
      EXPECT_NE(g_victim.load(), 0u) << "a paused source is not read";
      ORFA_Mixer_ChannelFlags(trigger, 0, ORFA_MIXER_SOURCE_PAUSE);
    }
    EXPECT_EQ(g_victim.load(), 0u) << "the refill ran the source";
    ORFA_CHANNELINFO info;
    EXPECT_FALSE(ORFA_ChannelGetInfo(mixer, &info));
    EXPECT_EQ(ORFA_Mixer_ChannelGetMixer(trigger), 0u);
    EXPECT_TRUE(ORFA_StreamFree(trigger));
  }
}

// An attribute sync called with its offset runs on the thread that sets the attribute,
// outside any cycle; its callback frees the mixer, playing or decoding, or (one-time) is
// called once however often the attribute is set.
std::atomic<uint32_t> g_attribute_calls{0};
void CountingFreeingSync(uint32_t, uint32_t, uint32_t, void *) {
  g_attribute_calls++;
  FreeVictim();
}

TEST_F(MixerLifetimeTest, AttributeSyncWithOffsetOnTheSettersThread) {
  struct Row {
    const char *name;
    uint32_t decode, type;
    bool frees;
  } rows[] = {
      {"frees its playing mixer", 0, 0, true},
      {"frees its decoding mixer", ORFA_STREAM_DECODE, 0, true},
      {"one-time", ORFA_STREAM_DECODE, ORFA_SYNC_ONETIME, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_SAMPLE_FLOAT | row.decode);
    ASSERT_NE(mixer, 0u);
    uint32_t source = testkit::MemoryStreamFloat(std::vector<float>(20000, 0.25f), 44100, 2);
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, 0));
    uint32_t sync = ORFA_Mixer_ChannelSetSync(
        source, ORFA_SYNC_ATTRIB | ORFA_MIXER_SYNC_OFFSET | row.type, 0, CountingFreeingSync, nullptr);
    ASSERT_NE(sync, 0u);
    g_attribute_calls = 0;
    g_victim = row.frees ? mixer : 0;
    EXPECT_TRUE(ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_VOL, 0.5f));
    EXPECT_TRUE(ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_VOL, 0.25f));
    EXPECT_EQ(g_attribute_calls.load(), 1u);
    ORFA_CHANNELINFO info;
    EXPECT_EQ(ORFA_ChannelGetInfo(mixer, &info), row.frees ? FALSE : TRUE);
    EXPECT_EQ(ORFA_Mixer_ChannelGetMixer(source), row.frees ? 0u : mixer);
    if (!row.frees) {
      EXPECT_FALSE(ORFA_Mixer_ChannelRemoveSync(source, sync)) << "it went when it fired";
      EXPECT_TRUE(ORFA_StreamFree(mixer));
    }
    EXPECT_TRUE(ORFA_StreamFree(source));
  }
}

struct Reentry {
  uint32_t mixer = 0;
  uint32_t got = 1;
  BOOL moved = TRUE;
  int moved_error = 0;
};

// From inside the mixer's own block: pull it, ask its level, move it.
void ReenterSync(uint32_t, uint32_t, uint32_t, void *user) {
  Reentry *r = static_cast<Reentry *>(user);
  float block[256];
  r->got = ORFA_ChannelGetData(r->mixer, block, sizeof block);
  ORFA_ChannelGetLevel(r->mixer);
  r->moved = ORFA_ChannelSetPosition(r->mixer, 0, ORFA_POS_BYTE);
  r->moved_error = ORFA_ErrorGetCode();
}

// A cycle entered again from inside itself delivers nothing and a position change is
// refused; the outer block goes on with its sources untouched.
TEST_F(MixerLifetimeTest, EnteredAgainFromInsideItsOwnCycle) {
  Reentry r;
  r.mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  // A short source that ends inside the block, so that an inner cycle would retire it.
  uint32_t source = testkit::MemoryStreamFloat(std::vector<float>(2 * 300, 0.5f), 44100, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(r.mixer, source, ORFA_MIXER_SOURCE_NORAMP));
  ASSERT_NE(ORFA_Mixer_ChannelSetSync(source, ORFA_SYNC_POS | ORFA_SYNC_MIXTIME, 800, ReenterSync, &r), 0u);
  std::vector<float> block(2 * 512);
  EXPECT_EQ(ORFA_ChannelGetData(r.mixer, block.data(), 4096), 300u * 8);
  EXPECT_EQ(r.got, 0u);
  EXPECT_FALSE(r.moved);
  EXPECT_EQ(r.moved_error, ORFA_ERROR_NOTAVAIL);
  for (size_t i = 0; i < 600; i++) ASSERT_EQ(block[i], 0.5f) << i;
  EXPECT_TRUE(ORFA_ChannelSetPosition(r.mixer, 0, ORFA_POS_BYTE)) << "outside the cycle it may";
  ORFA_StreamFree(r.mixer);
  ORFA_StreamFree(source);
}

// Removes the inner mixer from the outer one on its first read.
uint32_t RemovingProc(uint32_t, void *buffer, uint32_t length, void *user) {
  uint32_t *inner = static_cast<uint32_t *>(user);
  if (*inner) ORFA_Mixer_ChannelRemove(*inner);
  *inner = 0;
  std::memset(buffer, 0, length);
  return length;
}

// A source that is itself a mixer is moved with a decode-to skip, which runs its cycle
// inside the call; a stream procedure there detaches it from the outer mixer.
TEST_F(MixerLifetimeTest, DetachedInsideItsOwnSeek) {
  uint32_t outer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  uint32_t inner = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  uint32_t pending = inner;
  uint32_t leaf = ORFA_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT, RemovingProc, &pending);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(inner, leaf, 0));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(outer, inner, 0));
  EXPECT_TRUE(ORFA_Mixer_ChannelSetPosition(inner, 8000, ORFA_POS_DECODETO));
  EXPECT_EQ(pending, 0u) << "the procedure ran inside the seek";
  EXPECT_EQ(ORFA_Mixer_ChannelGetMixer(inner), 0u);
  std::vector<float> block(1024);
  EXPECT_NE(ORFA_ChannelGetData(outer, block.data(), 4096), ORFA_FAIL32);
  ORFA_StreamFree(outer);
  ORFA_StreamFree(inner);
  ORFA_StreamFree(leaf);
}

void NoSync(uint32_t, uint32_t, uint32_t, void *) {}

// One thread frees and replaces the current mixer (playing and decoding in turn) while
// two attach sources to it and change them, and one pulls it and runs the clock.
// ORFA fires the events that fall due in one clock step after it has collected them all.
// A delivery among them that resets the mixer and refills it queues new events into the
// entries the reset freed; the events still to fire in that step were for the old entries
// and must not deliver the new ones, which are not heard yet.
std::atomic<uint32_t> g_heard_calls{0};
uint32_t g_reset_mixer = 0;

void ResetOnFirstDelivery(uint32_t, uint32_t, uint32_t, void *) {
  if (g_heard_calls++ != 0) return;
  ASSERT_TRUE(ORFA_ChannelSetPosition(g_reset_mixer, 0, ORFA_POS_BYTE));
  ASSERT_TRUE(ORFA_ChannelUpdate(g_reset_mixer, 0));
}

TEST_F(MixerLifetimeTest, QueuedEventOfAResetMixerDoesNotDeliverTheNextOne) {
  g_heard_calls = 0;
  g_reset_mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_SAMPLE_FLOAT);
  ASSERT_NE(g_reset_mixer, 0u);
  // 441 frames a loop: an end event every 10 ms of the mixer's output.
  uint32_t source = testkit::MemoryStreamFloat(testkit::Sine(441, 2, 440, 44100), 44100, 2,
                                               ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(g_reset_mixer, source, ORFA_MIXER_SOURCE_NORAMP));
  ASSERT_NE(ORFA_Mixer_ChannelSetSync(source, ORFA_SYNC_END, 0, ResetOnFirstDelivery, nullptr), 0u);
  ASSERT_TRUE(ORFA_ChannelPlay(g_reset_mixer, 0));
  // Several ends fall due in this one step; the first resets the mixer.
  ASSERT_TRUE(ORFA_Advance(45));
  EXPECT_EQ(g_heard_calls.load(), 1u) << "an event of the refill was delivered before it was heard";
  EXPECT_TRUE(ORFA_StreamFree(g_reset_mixer));
  ORFA_StreamFree(source);
}

TEST_F(MixerLifetimeTest, FreedAndReplacedWhileOthersUseIt) {
  std::atomic<uint32_t> current{0};
  std::atomic<bool> stop{false};
  auto replace = [&] {
    for (int i = 0; i < 2000; i++) {
      uint32_t flags = (i % 2 ? ORFA_STREAM_DECODE : 0) | ORFA_SAMPLE_FLOAT;
      uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, flags);
      if (!(flags & ORFA_STREAM_DECODE)) ORFA_ChannelPlay(mixer, 0);
      uint32_t old = current.exchange(mixer);
      std::this_thread::yield();
      if (old) ORFA_StreamFree(old);
    }
    stop = true;
  };
  auto attach = [&] {
    std::vector<float> samples(2048, 0.25f);
    while (!stop) {
      uint32_t source = testkit::MemoryStreamFloat(samples, 48000, 2);
      uint32_t mixer = current.load();
      if (ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_BUFFER)) {
        ORFA_Mixer_ChannelSetSync(source, ORFA_SYNC_END, 0, NoSync, nullptr);
        ORFA_Mixer_ChannelFlags(source, ORFA_MIXER_SOURCE_PAUSE, ORFA_MIXER_SOURCE_PAUSE);
        ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE);
        ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_QUALITY, 3.0f);
        ORFA_Mixer_ChannelFlags(source, 0, ORFA_MIXER_SOURCE_PAUSE);
        if (source & 1) ORFA_Mixer_ChannelRemove(source);
      } else {
        EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
      }
      ORFA_StreamFree(source);
    }
  };
  auto pull = [&] {
    std::vector<float> block(512);
    while (!stop) {
      ORFA_ChannelGetData(current.load(), block.data(), 2048);
      ORFA_Advance(5);
    }
  };
  std::thread threads[] = {std::thread(replace), std::thread(attach), std::thread(attach),
                           std::thread(pull)};
  for (std::thread &t : threads) t.join();
  ORFA_StreamFree(current.load());
}

}  // namespace
