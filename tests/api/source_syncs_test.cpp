// Syncs on mixer sources through the exported functions: refused types, stall syncs,
// envelope node and end syncs, ORFA's end sync in mix time, the byte offset of
// 0x01000000 syncs, and deliveries that wait for a playing mixer's playback.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/testkit.h"
#include "common/user_stream.h"
#include "pendrel.h"

namespace {

using testkit::HostTest;

struct Event {
  uint32_t sync, channel, data;
  uint64_t offset;
  bool operator==(const Event &) const = default;
};
using Log = std::vector<Event>;

void Record(uint32_t sync, uint32_t channel, uint32_t data, void *user) {
  static_cast<Log *>(user)->push_back({sync, channel, data, 0});
}
void RecordOffset(uint32_t sync, uint32_t channel, uint32_t data, void *user, uint64_t offset) {
  static_cast<Log *>(user)->push_back({sync, channel, data, offset});
}
ORFA_SYNCPROC *OffsetProc() {
  return reinterpret_cast<ORFA_SYNCPROC *>(reinterpret_cast<void (*)()>(RecordOffset));
}

class SourceSyncs : public HostTest {
 protected:
  // A float stereo mixer at 44100 Hz (8 bytes per frame) and a float stereo source of
  // `frames` frames of 0.5.
  void Attach(uint32_t mixer_flags, uint32_t frames) {
    mixer_ = ORFA_Mixer_StreamCreate(44100, 2, ORFA_SAMPLE_FLOAT | mixer_flags);
    ASSERT_NE(mixer_, 0u);
    source_ = testkit::MemoryStreamFloat(std::vector<float>(size_t(frames) * 2, 0.5f), 44100, 2);
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer_, source_, 0));
  }
  void Pull(uint32_t frames) { ASSERT_EQ(testkit::PullFloats(mixer_, frames, 2).size(), frames * 2u); }

  uint32_t mixer_ = 0, source_ = 0;
  Log log_;
};

TEST_F(SourceSyncs, RefusedTypesAndUnknownSyncs) {
  Attach(ORFA_STREAM_DECODE, 100);
  const uint32_t stranger = testkit::MemoryStreamFloat(std::vector<float>(8, 0.0f), 44100, 2);
  EXPECT_EQ(ORFA_Mixer_ChannelSetSync(source_, ORFA_SYNC_FREE, 0, Record, &log_), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_NOTAVAIL);
  EXPECT_EQ(ORFA_Mixer_ChannelSetSync(source_, ORFA_SYNC_ONETIME | ORFA_SYNC_FREE, 0, Record, &log_), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_NOTAVAIL);
  EXPECT_EQ(ORFA_Mixer_ChannelSetSync(source_, ORFA_SYNC_POSITION_ARG | ORFA_SYNC_END, 0, Record, &log_), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_NOTAVAIL);
  EXPECT_EQ(ORFA_Mixer_ChannelSetSync(stranger, ORFA_SYNC_END, 0, Record, &log_), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  EXPECT_EQ(ORFA_Mixer_ChannelSetSync(source_, 0x777, 0, Record, &log_), 0u) << "ORFA refuses it";
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLTYPE);

  const uint32_t sync = ORFA_Mixer_ChannelSetSync(source_, ORFA_SYNC_END, 0, Record, &log_);
  ASSERT_NE(sync, 0u);
  EXPECT_FALSE(ORFA_Mixer_ChannelRemoveSync(source_, sync + 1000));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  EXPECT_FALSE(ORFA_Mixer_ChannelRemoveSync(stranger, sync));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  EXPECT_TRUE(ORFA_Mixer_ChannelRemoveSync(source_, sync));
  EXPECT_EQ(ORFA_ErrorGetCode(), 0);
  EXPECT_FALSE(ORFA_Mixer_ChannelRemoveSync(source_, sync));
  // The slot it left is taken by the next sync.
  EXPECT_NE(ORFA_Mixer_ChannelSetSync(source_, ORFA_SYNC_END, 0, Record, &log_), 0u);
}

// A stall fires once with data 0 however long it lasts, and recovery once with data 1;
// a one-time stall sync fires once and is gone.
TEST_F(SourceSyncs, StallOncePerStallAndOnRecovery) {
  mixer_ = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  testkit::DripStream drip;
  drip.samples.assign(20000 * 2, 0.25f);
  ASSERT_NE(drip.Create(44100, 2), 0u);
  drip.ReleaseFrames(3000);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer_, drip.handle, ORFA_MIXER_SOURCE_NORAMP));
  const uint32_t stall = ORFA_Mixer_ChannelSetSync(drip.handle, ORFA_MIXER_SYNC_STALL, 0, Record, &log_);
  const uint32_t once = ORFA_Mixer_ChannelSetSync(
      drip.handle, ORFA_SYNC_ONETIME | ORFA_MIXER_SYNC_STALL, 0, Record, &log_);
  ASSERT_NE(stall, 0u);
  ASSERT_NE(once, 0u);

  Pull(1024);
  Pull(1024);
  EXPECT_EQ(log_, Log{});
  for (int block = 0; block < 4; block++) testkit::PullBytes(mixer_, 1024 * 8);  // may be empty
  EXPECT_EQ(log_, (Log{{stall, drip.handle, 0, 0}, {once, drip.handle, 0, 0}}));
  log_.clear();
  drip.ReleaseFrames(10000);
  Pull(1024);
  Pull(1024);
  EXPECT_EQ(log_, (Log{{stall, drip.handle, 1, 0}}));
  EXPECT_FALSE(ORFA_Mixer_ChannelRemoveSync(drip.handle, once));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  EXPECT_TRUE(ORFA_Mixer_ChannelRemoveSync(drip.handle, stall));
  ORFA_StreamFree(drip.handle);
}

// Volume nodes at frames 100 and 200, a pan node at 150: a node sync with parameter 2
// hears only the volume nodes, one with parameter 0 every node, an end sync with
// parameter 0 whichever envelope ends, with its kind.
TEST_F(SourceSyncs, EnvelopeNodeAndEndSyncs) {
  Attach(ORFA_STREAM_DECODE, 1000);
  const EnvelopeNode vol[] = {{800, 0.5f}, {1600, 1.0f}};
  const EnvelopeNode pan[] = {{1200, 0.5f}};
  ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelope(source_, ORFA_MIXER_ENV_VOL, vol, 2));
  ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelope(source_, ORFA_MIXER_ENV_PAN, pan, 1));
  const uint32_t a = ORFA_Mixer_ChannelSetSync(source_, ORFA_MIXER_SYNC_ENV_NODE, 2, Record, &log_);
  const uint32_t b = ORFA_Mixer_ChannelSetSync(source_, ORFA_MIXER_SYNC_ENV_NODE, 0, Record, &log_);
  const uint32_t c = ORFA_Mixer_ChannelSetSync(source_, ORFA_MIXER_SYNC_ENV_END, 0, Record, &log_);
  const uint32_t d = ORFA_Mixer_ChannelSetSync(source_, ORFA_MIXER_SYNC_ENV_END, 1, Record, &log_);
  ASSERT_TRUE(a && b && c && d);
  Pull(512);
  const uint32_t s = source_;
  EXPECT_EQ(log_, (Log{{a, s, 0x00000002, 0},
                       {b, s, 0x00000002, 0},
                       {b, s, 0x00000003, 0},
                       {c, s, 3, 0},
                       {a, s, 0x00010002, 0},
                       {b, s, 0x00010002, 0},
                       {c, s, 2, 0}}));
}

// On a decoding mixer every sync is mix time: ORFA's end sync on the source runs during
// the mixer's read that meets the end, with ORFA's own handle.
TEST_F(SourceSyncs, EndSyncOfADecodingMixerAtMixTime) {
  Attach(ORFA_STREAM_DECODE, 1000);
  const uint32_t end = ORFA_Mixer_ChannelSetSync(source_, ORFA_SYNC_END, 0, Record, &log_);
  ASSERT_NE(end, 0u);
  Pull(512);
  EXPECT_EQ(log_, Log{});
  testkit::PullFloats(mixer_, 512, 2);  // the source ends in this block
  EXPECT_EQ(log_, (Log{{end, source_, 0, 0}}));
}

// 0x01000000: the add-on calls the callback when the mix meets the event, with its byte
// offset from the start of the block being mixed, with or without position history.
TEST_F(SourceSyncs, OffsetFromTheBlockStart) {
  struct Case {
    const char *name;
    uint32_t flags;
    uint64_t offset;
  };
  const Case cases[] = {
      {"decoding with history, fourth block of 256", ORFA_STREAM_DECODE | ORFA_MIXER_POSITION_HISTORY,
       (1000 - 768) * 8},
      {"decoding without history", ORFA_STREAM_DECODE, (1000 - 768) * 8},
      {"playing, the first fill", 0, 1000 * 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    Attach(c.flags, 1000);
    const uint32_t end = ORFA_Mixer_ChannelSetSync(source_, ORFA_MIXER_SYNC_OFFSET | ORFA_SYNC_END,
                                                   0, OffsetProc(), &log_);
    ASSERT_NE(end, 0u);
    if (c.flags & ORFA_STREAM_DECODE) {
      for (int block = 0; block < 3; block++) Pull(256);
      EXPECT_EQ(log_, Log{});
      testkit::PullFloats(mixer_, 256, 2);  // the source ends in this block
    } else {
      ASSERT_TRUE(ORFA_ChannelPlay(mixer_, 0));  // fills ahead of what is heard
    }
    EXPECT_EQ(log_, (Log{{end, source_, 0, c.offset}}));
    ORFA_StreamFree(mixer_);
  }
}

// On a playing mixer ORFA's end sync waits until the mixer's playback reaches the place
// where the source's last frame was mixed (0.1 s in), not when the cycle read it. A
// queued event goes with its source or with the mixer's position reset; removing the
// sync does not take back what was already queued.
TEST_F(SourceSyncs, PendingDeliveriesOfAPlayingMixer) {
  struct Case {
    const char *name;
    void (*act)(uint32_t mixer, uint32_t source, uint32_t sync);
    size_t delivered;
  };
  const Case cases[] = {
      {"heard", [](uint32_t, uint32_t, uint32_t) {}, 1},
      {"source removed", [](uint32_t, uint32_t s, uint32_t) { ORFA_Mixer_ChannelRemove(s); }, 0},
      {"mixer position reset",
       [](uint32_t m, uint32_t, uint32_t) { ORFA_ChannelSetPosition(m, 0, ORFA_POS_BYTE); }, 0},
      // Its callback is never called after the removal, queued events included.
      {"sync removed",
       [](uint32_t, uint32_t s, uint32_t y) { EXPECT_TRUE(ORFA_Mixer_ChannelRemoveSync(s, y)); }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    Attach(0, 4410);
    const uint32_t end = ORFA_Mixer_ChannelSetSync(source_, ORFA_SYNC_END, 0, Record, &log_);
    ASSERT_NE(end, 0u);
    ASSERT_TRUE(ORFA_ChannelPlay(mixer_, 0));  // 0.5 s buffered: the source is read to its end
    ORFA_Advance(50);
    EXPECT_EQ(log_, Log{}) << "not heard yet";
    c.act(mixer_, source_, end);
    ORFA_Advance(100);
    EXPECT_EQ(log_.size(), c.delivered);
    if (c.delivered) {
      EXPECT_EQ(log_[0], (Event{end, source_, 0, 0}));
    }
    ORFA_Advance(500);
    EXPECT_EQ(log_.size(), c.delivered) << "delivered once";
    ORFA_StreamFree(mixer_);
  }
}

// A one-time sync on a playing mixer fires once and is gone, however often its event
// recurs (a looping source, an envelope of two nodes, stall after stall, an attribute
// set again), whether it is heard or met in the mix: its own removal does not take back
// the event just queued.
TEST_F(SourceSyncs, OneTimeSyncsOfAPlayingMixerFireOnce) {
  struct Kind {
    const char *name;
    uint32_t type;
    uint64_t parameter;
  };
  const Kind kinds[] = {
      {"position", ORFA_SYNC_POS, 1000 * 8},
      {"end of each loop", ORFA_SYNC_END, 0},
      {"envelope node", ORFA_MIXER_SYNC_ENV_NODE, 0},
      {"envelope end", ORFA_MIXER_SYNC_ENV_END, 0},
      {"stall and recovery", ORFA_MIXER_SYNC_STALL, 0},
      {"attribute set, outside the mix", ORFA_SYNC_ATTRIB, 0},
  };
  const uint32_t modes[] = {0, ORFA_SYNC_MIXTIME, ORFA_MIXER_SYNC_OFFSET};
  for (const Kind &k : kinds) {
    for (uint32_t mode : modes) {
      SCOPED_TRACE(testing::Message() << k.name << ", mode " << std::hex << mode);
      log_.clear();
      mixer_ = ORFA_Mixer_StreamCreate(44100, 2, ORFA_SAMPLE_FLOAT);
      ASSERT_NE(mixer_, 0u);
      testkit::DripStream drip;
      const bool stalls = k.type == ORFA_MIXER_SYNC_STALL;
      if (stalls) {
        drip.samples.assign(44100 * 2, 0.25f);
        source_ = drip.Create(44100, 2);
        drip.ReleaseFrames(3000);
      } else {
        // 0.1 s looping: every event but the envelope end recurs in every loop.
        source_ = testkit::MemoryStreamFloat(std::vector<float>(4410 * 2, 0.5f), 44100, 2,
                                             ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP);
      }
      ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer_, source_, 0));
      const EnvelopeNode vol[] = {{800, 0.5f}, {1600, 1.0f}};
      ASSERT_TRUE(ORFA_Mixer_ChannelSetEnvelope(source_, ORFA_MIXER_ENV_VOL, vol, 2));
      ORFA_SYNCPROC *proc = (mode & ORFA_MIXER_SYNC_OFFSET) ? OffsetProc() : Record;
      const uint32_t sync =
          ORFA_Mixer_ChannelSetSync(source_, ORFA_SYNC_ONETIME | mode | k.type, k.parameter, proc, &log_);
      ASSERT_NE(sync, 0u);
      ASSERT_TRUE(ORFA_ChannelPlay(mixer_, 0));
      for (int step = 0; step < 4; step++) {
        ORFA_Advance(250);
        if (stalls) drip.ReleaseFrames(step % 2 ? 1000 : 20000);  // recovers, stalls again
        ORFA_ChannelSetAttribute(source_, ORFA_ATTRIB_VOL, 1.0f);
      }
      EXPECT_EQ(log_.size(), 1u);
      EXPECT_FALSE(ORFA_Mixer_ChannelRemoveSync(source_, sync)) << "gone once it fired";
      ORFA_StreamFree(mixer_);
      if (stalls) ORFA_StreamFree(drip.handle);
    }
  }
}

// A 0.3 s loop with two position syncs 0.1 s into it: each loop's events are placed
// where that loop's data is mixed, however many loops one read holds. A decoding mixer's
// offset syncs give the mixer frames (4410 + 13230 k twice, and each loop's end at
// 13230 k), at any pull size and when the source is resampled.
TEST_F(SourceSyncs, LoopingSourceEventsInEveryLoop) {
  struct Case {
    const char *name;
    uint32_t rate, pull, precise;
  };
  const Case cases[] = {
      {"1 s pulls", 44100, 44100, 0},
      {"0.1 s pulls", 44100, 4410, 0},
      {"1000-frame pulls", 44100, 1000, 0},
      {"half rate, 1 s pulls", 22050, 44100, 0},
      {"half rate, 999-frame pulls", 22050, 999, 0},
      {"48 kHz, 1 s pulls, precise rate", 48000, 44100, 1},
      {"48 kHz, 999-frame pulls, precise rate", 48000, 999, 1},
  };
  std::vector<uint64_t> expected;
  for (uint64_t f = 4410; f < 88200; f += 13230) expected.insert(expected.end(), {f, f});
  for (uint64_t f = 13230; f < 88200; f += 13230) expected.push_back(f);
  std::sort(expected.begin(), expected.end());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, c.precise));
    mixer_ = ORFA_Mixer_StreamCreate(44100, 2, ORFA_SAMPLE_FLOAT | ORFA_STREAM_DECODE);
    const uint32_t loop = c.rate * 3 / 10;
    source_ = testkit::MemoryStreamFloat(std::vector<float>(size_t(loop) * 2, 0.5f), c.rate, 2,
                                         ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP);
    ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer_, source_, 0));
    for (int twice = 0; twice < 2; twice++)
      ASSERT_NE(ORFA_Mixer_ChannelSetSync(source_, ORFA_MIXER_SYNC_OFFSET | ORFA_SYNC_POS,
                                          uint64_t(loop / 3) * 8, OffsetProc(), &log_), 0u);
    ASSERT_NE(ORFA_Mixer_ChannelSetSync(source_, ORFA_MIXER_SYNC_OFFSET | ORFA_SYNC_END, 0,
                                        OffsetProc(), &log_), 0u);
    std::vector<uint64_t> frames;
    for (uint64_t start = 0; start < 88200; start += c.pull) {
      const uint32_t n = uint32_t(std::min<uint64_t>(c.pull, 88200 - start));
      Pull(n);
      for (size_t i = frames.size(); i < log_.size(); i++)
        frames.push_back(start + log_[i].offset / 8);
    }
    EXPECT_EQ(frames, expected);
    ORFA_StreamFree(mixer_);
  }
  ORFA_SetConfig(CONFIG_MIX_PRECISE_RATE, 0);
}

namespace heard {
uint32_t clock_ms = 0;
void Note(uint32_t, uint32_t, uint32_t, void *user) {
  static_cast<std::vector<uint32_t> *>(user)->push_back(clock_ms);
}
}  // namespace heard

// On a playing mixer the same loop's position events are heard 0.1, 0.4, 0.7 and 1.0 s in.
TEST_F(SourceSyncs, LoopingSourceEventsHeardInEveryLoop) {
  mixer_ = ORFA_Mixer_StreamCreate(44100, 2, ORFA_SAMPLE_FLOAT);
  source_ = testkit::MemoryStreamFloat(std::vector<float>(13230 * 2, 0.5f), 44100, 2,
                                       ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer_, source_, 0));
  std::vector<uint32_t> heard_at;
  ASSERT_NE(ORFA_Mixer_ChannelSetSync(source_, ORFA_SYNC_POS, 4410 * 8, heard::Note, &heard_at), 0u);
  heard::clock_ms = 0;
  ASSERT_TRUE(ORFA_ChannelPlay(mixer_, 0));
  for (heard::clock_ms = 10; heard::clock_ms <= 1050; heard::clock_ms += 10) ORFA_Advance(10);
  EXPECT_EQ(heard_at, (std::vector<uint32_t>{100, 400, 700, 1000}));
  ORFA_StreamFree(mixer_);
}

// ORFA drops the queued events of a mixer that stops before they are heard; an ended
// auto-free source owed nothing more then retires, and its channel is freed.
TEST_F(SourceSyncs, AnEndedSourceRetiresWhenItsQueuedEventWasDropped) {
  mixer_ = ORFA_Mixer_StreamCreate(44100, 2, ORFA_SAMPLE_FLOAT);
  ASSERT_NE(mixer_, 0u);
  source_ = testkit::MemoryStreamFloat(std::vector<float>(4410 * 2, 0.5f), 44100, 2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer_, source_, ORFA_MIXER_SOURCE_AUTOFREE));
  ASSERT_NE(ORFA_Mixer_ChannelSetSync(source_, ORFA_SYNC_END, 0, Record, &log_), 0u);
  ASSERT_TRUE(ORFA_ChannelPlay(mixer_, 0));  // the whole source is read into the buffer
  ORFA_Advance(20);
  ASSERT_TRUE(ORFA_ChannelStop(mixer_));
  ASSERT_TRUE(ORFA_ChannelPlay(mixer_, 0));
  ORFA_Advance(2000);
  EXPECT_EQ(ORFA_Mixer_ChannelGetMixer(source_), 0u) << "the source retired";
  ORFA_CHANNELINFO info;
  EXPECT_FALSE(ORFA_ChannelGetInfo(source_, &info)) << "its channel was freed";
  EXPECT_EQ(log_, Log{}) << "the event was dropped with the buffered output";
  ORFA_StreamFree(mixer_);
}

}  // namespace
