// Source syncs on hand-built records with the host's trigger and stream positions
// under the test's control: the pending queue and its reuse, delivery, detach, the
// three ways an event is delivered, stall and envelope firing, and the relay's mapping
// from source to mixer positions.
#include <gtest/gtest.h>

#include <vector>

#include "unit/control_records.h"

namespace {

using controltest::kMixerHandle;
using controltest::kSourceHandle;
using controltest::Nodes;

// One request to the host's TriggerSync as FakeTrigger saw it. Whole records are compared, so a
// test pins down the handle, the sync, the position and the data together.
struct Trigger {
  uint32_t handle, sync;
  uint64_t position;
  uint32_t data;
  bool operator==(const Trigger &) const = default;
};
// One callback made to a sync's owner. Capture stores 0 as the offset because its signature has
// none; only CaptureOffset records a real one.
struct Call {
  uint32_t sync, channel, data;
  void *user;
  uint64_t offset;
  bool operator==(const Call &) const = default;
};

std::vector<Trigger> g_triggers;
std::vector<Call> g_calls;
// What FakeTrigger answers. Zero plays a host that refuses the event: a queued entry is then
// freed, and a mix-time sync is dropped from its source.
BOOL g_trigger_result = 1;
constexpr uint64_t kBlockStart = 4000;

BOOL FakeTrigger(uint32_t handle, uint32_t sync, uint64_t position, uint32_t data) {
  g_triggers.push_back({handle, sync, position, data});
  return g_trigger_result;
}
// Answers the same for every handle, so the mixer always stands at byte 4000 and an offset
// delivery must report the event position minus 4000.
uint64_t FakeStreamPosition(uint32_t, uint32_t) { return kBlockStart; }
void Capture(uint32_t sync, uint32_t channel, uint32_t data, void *user) {
  g_calls.push_back({sync, channel, data, user, 0});
}
void CaptureOffset(uint32_t sync, uint32_t channel, uint32_t data, void *user, uint64_t offset) {
  g_calls.push_back({sync, channel, data, user, offset});
}
// Passes the five-argument callback through the four-argument type a sync record stores. Use it
// only with ORFA_MIXER_SYNC_OFFSET: that flag is what tells the firing code to call with the extra
// offset, and calling a function through a type it does not have is undefined. The step through
// void (*)() keeps compilers from warning about the mismatched cast.
ORFA_SYNCPROC *OffsetProc() {
  return reinterpret_cast<ORFA_SYNCPROC *>(reinterpret_cast<void (*)()>(CaptureOffset));
}

// The sync handle expected in triggers for queued events, which go to the mixer. Mix-time triggers
// carry the source's handle and the sync's own instead.
constexpr uint32_t kMixerSync = 0x55;

class SyncRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_host, nullptr);
    saved_ = g_host;
    // A copy, so host functions other than the two replaced here still reach the real host.
    table_ = *g_host;
    table_.TriggerSync = FakeTrigger;
    table_.GetStreamPosition = FakeStreamPosition;
    g_host = &table_;
    g_triggers.clear();
    g_calls.clear();
    g_trigger_result = 1;
    r_.mixer.mixer_sync = kMixerSync;  // a playing mixer
  }
  // The order matters: the syncs are freed while the fake table is still in place, and g_host goes
  // back last because table_ dies with the fixture. The envelope is reset first since a test may
  // have started it from Nodes local to its body, which are already destroyed here.
  void TearDown() override {
    source()->newest_mark = nullptr;
    source()->envelope[kEnvVol] = Envelope{};
    if (source()->syncs) FreeSourceSyncs(source());
    g_host = saved_;
  }

  MixerSource *source() { return r_.source.get(); }
  MixerStream *mixer() { return &r_.mixer; }

  // Appends a sync to the source the way a registered one is held: a separately allocated record
  // in a pointer array, whose slot order is the firing order the tests expect. The source owns the
  // record from here on, and TearDown frees what is left through FreeSourceSyncs.
  SourceSync *Add(uint32_t handle, uint32_t type, uint32_t parameter = 0,
                  ORFA_SYNCPROC *proc = Capture) {
    auto *s = static_cast<SourceSync *>(AllocZeroed(sizeof(SourceSync)));
    *s = {handle, type, parameter, proc, &user_};
    MixerSource *src = source();
    // Growing also raises sync_count by one, which is why the new slot is at sync_count - 1.
    EXPECT_TRUE(GrowPointerArray(reinterpret_cast<void ***>(&src->syncs), &src->sync_count));
    src->syncs[src->sync_count - 1] = s;
    return s;
  }

  controltest::Registered r_;
  ORFA_HOSTFUNCTIONS table_;
  const ORFA_HOSTFUNCTIONS *saved_ = nullptr;
  int user_ = 0;
};

TEST_F(SyncRecords, QueuedEventsWaitForPlaybackAndFreeEntriesAreReused) {
  SourceSync *end = Add(901, ORFA_SYNC_END, 5);
  FireSourceSync(mixer(), source(), end, 8000, 7);
  FireSourceSync(mixer(), source(), end, 9000, 8);
  ASSERT_EQ(mixer()->pending_count, 2);
  const PendingSync &first = mixer()->pending[0];
  EXPECT_EQ(first.channel, kSourceHandle);
  EXPECT_EQ(first.data, 7u);
  EXPECT_EQ(first.sync, 901u);
  EXPECT_EQ(first.type, uint32_t(ORFA_SYNC_END));
  EXPECT_EQ(first.parameter, 5u);
  EXPECT_EQ(first.proc, Capture);
  EXPECT_EQ(first.user, &user_);
  EXPECT_EQ(g_triggers, (std::vector<Trigger>{{kMixerHandle, kMixerSync, 8000, 0},
                                              {kMixerHandle, kMixerSync, 9000, 1}}));
  EXPECT_TRUE(g_calls.empty()) << "nothing is called before playback gets there";

  PendingSyncProc(kMixerSync, kMixerHandle, 0, mixer());
  EXPECT_EQ(g_calls, (std::vector<Call>{{901, kSourceHandle, 7, &user_, 0}}));
  EXPECT_EQ(mixer()->pending[0].channel, 0u);
  PendingSyncProc(kMixerSync, kMixerHandle, 0, mixer());
  EXPECT_EQ(g_calls.size(), 1u) << "an entry is delivered once";

  // The entry is taken again under its next generation, which its event carries.
  FireSourceSync(mixer(), source(), end, 9500, 9);
  // The second delivery of token 0 above was ignored because the entry was free. With the
  // generation in the token, a late event for the old use can be told from one for the new use of
  // entry 0.
  EXPECT_EQ(g_triggers.back(), (Trigger{kMixerHandle, kMixerSync, 9500, PendingToken(0, 1)}));
  // Entry 1 is still waiting, so the third event fits in the freed entry 0 and the array does not
  // grow.
  EXPECT_EQ(mixer()->pending_count, 2);
}

// A steady flow of queued events, each delivered some events after it was queued,
// reuses the delivered entries: the array stays the size of what is outstanding, with
// every delivery made once and in order.
TEST_F(SyncRecords, SteadyFlowOfQueuedEventsReusesDeliveredEntries) {
  SourceSync *end = Add(901, ORFA_SYNC_END);
  constexpr uint32_t kOutstanding = 100, kEvents = 20000;
  for (uint32_t n = 0; n < kEvents; n++) {
    FireSourceSync(mixer(), source(), end, 8000 + n, n);
    if (n >= kOutstanding) {
      // The event queued 100 rounds ago, delivered with the very token its trigger carried. At
      // most 101 entries are taken at once, between a fire and the delivery after it, so the bound
      // of 200 leaves room for slack but not for growth with the 20000 events.
      const Trigger &oldest = g_triggers[n - kOutstanding];
      PendingSyncProc(kMixerSync, kMixerHandle, oldest.data, mixer());
    }
  }
  EXPECT_LE(mixer()->pending_count, int32_t(2 * kOutstanding));
  ASSERT_EQ(g_calls.size(), size_t(kEvents - kOutstanding));
  for (uint32_t n = 0; n < g_calls.size(); n++) ASSERT_EQ(g_calls[n].data, n);
}

TEST_F(SyncRecords, AnEntryThatWillNeverBeDeliveredIsFreed) {
  SourceSync *end = Add(901, ORFA_SYNC_END);
  g_trigger_result = 0;
  FireSourceSync(mixer(), source(), end, 8000, 7);
  ASSERT_EQ(mixer()->pending_count, 1);
  EXPECT_EQ(mixer()->pending[0].channel, 0u) << "it would keep the source from retiring";
}

TEST_F(SyncRecords, DetachVoidsOnlyTheChannelsEntries) {
  SourceSync *end = Add(901, ORFA_SYNC_END);
  FireSourceSync(mixer(), source(), end, 8000, 7);
  FireSourceSync(mixer(), source(), end, 8000, 7);
  mixer()->pending[1].channel = 0x9999;  // another source's event
  FreeSourceSyncs(source());
  EXPECT_EQ(source()->syncs, nullptr);
  EXPECT_EQ(source()->sync_count, 0);
  // A detached entry is not free yet: its trigger is still on the way, and reuse before that
  // arrives could mix up two events. The delivery below calls nobody and only then sets the
  // channel to 0.
  EXPECT_EQ(mixer()->pending[0].channel, kPendingDetached);
  EXPECT_EQ(mixer()->pending[1].channel, 0x9999u);
  PendingSyncProc(kMixerSync, kMixerHandle, 0, mixer());
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(mixer()->pending[0].channel, 0u);
  // Still delivered although the sync record is gone, because the entry holds its own copy of the
  // callback, user pointer and data.
  PendingSyncProc(kMixerSync, kMixerHandle, 1, mixer());
  EXPECT_EQ(g_calls.size(), 1u);
  PendingSyncProc(kMixerSync, kMixerHandle, 7, mixer());  // no such entry
  EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(SyncRecords, MixTimeAndOffsetDeliveries) {
  SourceSync *mix = Add(901, ORFA_SYNC_MIXTIME | ORFA_SYNC_END);
  SourceSync *offset = Add(902, ORFA_MIXER_SYNC_OFFSET | ORFA_SYNC_END, 0, OffsetProc());
  FireSourceSync(mixer(), source(), mix, 8000, 7);
  // A mix-time sync is handed to the host under its own handle with the event's data, so it needs
  // no pending entry.
  EXPECT_EQ(g_triggers, (std::vector<Trigger>{{kSourceHandle, 901, 8000, 7}}));
  FireSourceSync(mixer(), source(), offset, kBlockStart + 400, 3);
  EXPECT_EQ(g_calls, (std::vector<Call>{{902, kSourceHandle, 3, &user_, 400}}));
  EXPECT_EQ(mixer()->pending_count, 0);
  EXPECT_EQ(source()->syncs[0], mix);
  EXPECT_EQ(source()->syncs[1], offset);
}

TEST_F(SyncRecords, OneTimeAndRefusedMixTimeSyncsAreRemoved) {
  SourceSync *once = Add(901, ORFA_SYNC_ONETIME | ORFA_MIXER_SYNC_OFFSET | ORFA_SYNC_END, 0,
                         OffsetProc());
  SourceSync *refused = Add(902, ORFA_SYNC_MIXTIME | ORFA_SYNC_END);
  Add(903, ORFA_SYNC_MIXTIME | ORFA_SYNC_END);
  FireSourceSync(mixer(), source(), once, kBlockStart, 0);
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(source()->syncs[0], nullptr);
  g_trigger_result = 0;
  FireSourceSync(mixer(), source(), refused, kBlockStart, 0);
  // Removal leaves a null slot instead of closing the gap, so sync 903 stays at index 2 and code
  // walking the array must skip nulls.
  EXPECT_EQ(source()->syncs[1], nullptr);
  ASSERT_NE(source()->syncs[2], nullptr);
  EXPECT_EQ(source()->syncs[2]->sync, 903u);
}

TEST_F(SyncRecords, StallSyncsFireAtTheirPointOfTheBlock) {
  Add(901, ORFA_MIXER_SYNC_OFFSET | ORFA_MIXER_SYNC_STALL, 0, OffsetProc());
  Add(902, ORFA_MIXER_SYNC_OFFSET | ORFA_SYNC_END, 0, OffsetProc());
  Add(903, ORFA_MIXER_SYNC_OFFSET | ORFA_SYNC_ONETIME | ORFA_MIXER_SYNC_STALL, 0, OffsetProc());
  // The 64 comes back unchanged as the callback's offset, and the last argument as its data. The
  // end sync in the middle slot must not fire.
  FireStallSyncs(mixer(), source(), 64, 0);
  EXPECT_EQ(g_calls, (std::vector<Call>{{901, kSourceHandle, 0, &user_, 64},
                                        {903, kSourceHandle, 0, &user_, 64}}));
  g_calls.clear();
  FireStallSyncs(mixer(), source(), 0, 1);
  EXPECT_EQ(g_calls, (std::vector<Call>{{901, kSourceHandle, 1, &user_, 0}}))
      << "the one-time sync is gone";
}

TEST_F(SyncRecords, EnvelopeSyncsByKindWithNodeIndex) {
  const uint32_t node = ORFA_MIXER_SYNC_OFFSET | ORFA_MIXER_SYNC_ENV_NODE;
  const uint32_t end = ORFA_MIXER_SYNC_OFFSET | ORFA_MIXER_SYNC_ENV_END;
  Add(1, node, 0, OffsetProc());
  Add(2, node, 2, OffsetProc());
  Add(3, node, 1, OffsetProc());
  Add(4, end, 0, OffsetProc());
  Add(5, ORFA_MIXER_SYNC_OFFSET | ORFA_MIXER_SYNC_STALL, 0, OffsetProc());
  Envelope &vol = source()->envelope[kEnvVol];
  // Moves the envelope on and returns what fired. Syncs are fired only if the advance reports
  // something, and the event is placed 40 bytes into the block.
  auto fired = [&](uint64_t frames) {
    g_calls.clear();
    if (AdvanceEnvelope(&vol, frames)) FireEnvelopeSyncs(mixer(), source(), 2, kBlockStart + 40);
    std::vector<std::pair<uint32_t, uint32_t>> out;  // (sync, data)
    for (const Call &c : g_calls) {
      EXPECT_EQ(c.offset, 40u);
      out.emplace_back(c.sync, c.data);
    }
    return out;
  };
  using Fired = std::vector<std::pair<uint32_t, uint32_t>>;

  Nodes once{{100, 0.5f}, {200, 1.0f}};
  vol = once.Start(1.0f);
  EXPECT_EQ(fired(50), Fired{});
  // The low word of the data is the envelope kind passed above, 2, and the high word the node
  // index, here 0 at frame 100. Parameters 0 and 2 match this kind and parameter 1 does not.
  EXPECT_EQ(fired(50), (Fired{{1, 0x00000002}, {2, 0x00000002}}));
  // Frame 200 is the last node, index 1, so the end sync fires too; its data is the kind alone.
  EXPECT_EQ(fired(100), (Fired{{1, 0x00010002}, {2, 0x00010002}, {4, 2}}));

  Nodes loop{{100, 0.5f}, {200, 1.0f}};
  vol = loop.Start(1.0f, true);
  // One advance passes both nodes and wraps, yet each sync fires once, with 0xFFFF in place of a
  // node index. The end sync stays silent.
  EXPECT_EQ(fired(200), (Fired{{1, 0xFFFF0002}, {2, 0xFFFF0002}})) << "wrapped, not ended";
}

TEST_F(SyncRecords, RelayMapsTheSourcePositionThroughTheLatestMark) {
  // A mono 16-bit source (2 bytes per frame) at half speed into 4-byte mixer frames.
  MixerSource *src = source();
  src->S = 1;
  src->frame_bytes = 2;
  // In these cases 0x20000 counts as one source frame, so this step is half a frame per output
  // frame.
  src->step = 0x10000;
  src->latest_mark = PositionMark{4000, 1000, nullptr, nullptr};
  src->has_latest_mark = 1;
  SourceSync *end = Add(901, ORFA_SYNC_END);

  struct Case {
    const char *name;
    uint32_t read_position;
    uint64_t event;
    uint64_t expect;
    // The precise-rate mode's finer bits of position and step.
    uint32_t position_fraction = 0, step_fraction = 0;
  };
  // The second case traced: byte 1020 lies 20 bytes or 10 frames past the mark at 1000, and half a
  // frame is already read. The 9.5 left at 0.5 per output frame make 19 frames of 4 bytes, so 4000
  // + 76 = 4076. Part frames are cut off, as 19.9998 gives 19, and an event already passed maps to
  // the mark itself.
  const Case cases[] = {
      {"10 source frames are 20 output frames", 0, 1020, 4080},
      {"the read position is already past frame 0", 0x10000, 1020, 4076},
      {"an event at the current frame, already passed", 0x18000, 1000, 4000},
      {"a step a 2^-18 frame longer: 19.9998 output frames", 0, 1020, 4076, 0, 0x80000000},
      {"a position just past half a frame: 18.99999", 0x10000, 1020, 4072, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_triggers.clear();
    src->read_position = c.read_position;
    src->position_fraction = c.position_fraction;
    src->step_fraction = c.step_fraction;
    src->precise_rate = c.position_fraction || c.step_fraction;
    SourceSyncRelay(901, kSourceHandle, 3, end, c.event);
    ASSERT_EQ(g_triggers.size(), 1u);
    EXPECT_EQ(g_triggers[0].position, c.expect);
    // No delivery runs in this loop, so the entry is freed by hand and the next case can take it
    // again.
    mixer()->pending[0].channel = 0;
  }

  src->position_fraction = src->step_fraction = src->precise_rate = 0;
  g_triggers.clear();
  int stranger = 0;
  // The user pointer is really an int, so it has to be rejected by comparing addresses with the
  // source's syncs, before anything is read through it.
  SourceSyncRelay(901, kSourceHandle, 3, &stranger, 1020);  // not one of the source's syncs
  SourceSyncRelay(902, kSourceHandle, 3, end, 1020);        // another relay's record
  SourceSyncRelay(901, 0x9999, 3, end, 1020);               // not a source
  EXPECT_TRUE(g_triggers.empty());

  // Without marks: the start of the source's part of the block.
  src->has_latest_mark = 0;
  src->delay = 10;
  src->state = kStateMixing;
  SourceSyncRelay(901, kSourceHandle, 3, end, 1020);
  ASSERT_EQ(g_triggers.size(), 1u);
  // The delay of 10 mixer frames at 4 bytes each gives the 40; the event's source position plays
  // no part without a mark to measure from.
  EXPECT_EQ(g_triggers[0].position, kBlockStart + 40);
}

}  // namespace
