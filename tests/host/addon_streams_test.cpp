// Add-on streams made through the host function table: every StreamFunctions slot
// is called as add-ons expect, with the stream's ChannelLock held.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/testkit.h"

namespace {

// Tests drive a stream created through the host table's CreateStream, with Recorder's static
// functions as procedure and slots and the Recorder itself as their user pointer. A slot first
// appends a Call holding its arguments, the stream's counts and the state of the channel lock,
// then gives an answer the test can recognise, so both directions of the hand-over are checked.
// Make has to store the handle and lock before slots run, since Record reads both. kFull supplies
// most slots; kBare supplies Free alone and so shows what the host does by itself.
const ORFA_HOSTFUNCTIONS *Host() {
  return static_cast<const ORFA_HOSTFUNCTIONS *>(ORFA_GetConfigPtr(ORFA_CONFIG_HOSTFUNCTIONS));
}

// Whether another thread would find the mutex taken.
bool HeldElsewhere(pthread_mutex_t *m) {
  bool busy = false;
  // The try runs on a fresh thread because the stream locks are recursive: on the holder's own
  // thread trylock would succeed. The join makes busy final before it is returned.
  std::thread([&] {
    busy = pthread_mutex_trylock(m) == EBUSY;
    if (!busy) pthread_mutex_unlock(m);
  }).join();
  return busy;
}

struct Call {
  std::string slot;
  // Holds whatever 64-bit argument the slot got, not only positions: the rate for GetInfo, the
  // param for SetSync, the sync handle for RemoveSync. In the same way mode carries the block
  // length for the procedure and the type for SetSync.
  uint64_t position;
  uint32_t mode;
  uint64_t taken, heard;  // the stream's counts when the slot ran
  bool locked;
  std::thread::id thread;
};

// An add-on stream of 16-bit stereo frames counting up from 0 that records what the
// host calls.
struct Recorder {
  uint32_t handle = 0;
  // Null until Make stores it; Record then reports locked as false instead of trying a null mutex.
  pthread_mutex_t *lock = nullptr;
  // Frame number the procedure writes next; SetPosition moves it to the byte position reached,
  // divided by the 4 bytes of a frame.
  uint64_t frame = 0;
  std::vector<Call> calls;

  ~Recorder() {
    // Members are destroyed only after this body, so calls still exists when the Free slot records
    // into it.
    if (handle) ORFA_StreamFree(handle);  // the slots must not outlive the record
  }

  void Record(const char *slot, uint64_t position = 0, uint32_t mode = 0) {
    // Slots call this before doing their own work, so the counts show the state in which the host
    // called them.
    calls.push_back({slot, position, mode, Host()->GetStreamPosition(handle, 0),
                     Host()->GetStreamPosition(handle, 1), lock && HeldElsewhere(lock),
                     std::this_thread::get_id()});
  }
  std::vector<std::string> Slots() const {
    std::vector<std::string> out;
    for (const Call &c : calls) out.push_back(c.slot);
    return out;
  }

  static uint32_t Proc(uint32_t, void *buffer, uint32_t length, void *user) {
    Recorder *r = static_cast<Recorder *>(user);
    r->Record("proc", 0, length);
    int16_t *out = static_cast<int16_t *>(buffer);
    // Both channels get the same number, wrapped to 16 bits. A length of 40 makes 10 frames and
    // moves frame from 0 to 10.
    for (uint32_t i = 0; i < length / 4; i++, r->frame++) out[2 * i] = out[2 * i + 1] = int16_t(r->frame);
    return length;
  }
  static void Free(void *user) { static_cast<Recorder *>(user)->Record("Free"); }
  static uint64_t GetLength(void *user, uint32_t mode) {
    static_cast<Recorder *>(user)->Record("GetLength", 0, mode);
    // Adding the mode makes the answer depend on it: 0x80 gives 12473, so a mode altered on the
    // way would show in the result.
    return 12345 + mode;
  }
  static void GetInfo(void *user, ORFA_CHANNELINFO *info) {
    Recorder *r = static_cast<Recorder *>(user);
    // Recorded before the changes below, so a test can tell what the host had filled in from what
    // the slot added.
    r->Record("GetInfo", info->rate, info->flags);
    info->ctype = 0x10800;
    info->flags |= 0x20000;
  }
  static BOOL CanSetPosition(void *user, uint64_t position, uint32_t mode) {
    static_cast<Recorder *>(user)->Record("CanSetPosition", position, mode);
    // 999 is the one position refused. The slot sets the error code itself, and the test expects
    // the host to leave it standing.
    if (position == 999) {
      Host()->SetError(ORFA_ERROR_POSITION);
      return FALSE;
    }
    return TRUE;
  }
  static uint64_t SetPosition(void *user, uint64_t position, uint32_t mode) {
    Recorder *r = static_cast<Recorder *>(user);
    r->Record("SetPosition", position, mode);
    // The stream lands one frame past the request, so the position reached differs from the one
    // asked for: 800 gives 804 and frame 201.
    r->frame = (position + 4) / 4;
    return position + 4;  // the position reached
  }
  static uint64_t GetPosition(void *user, uint64_t position, uint32_t mode) {
    static_cast<Recorder *>(user)->Record("GetPosition", position, mode);
    // The factor 10 tells the slot's answer from the host's own count.
    return position * 10 + mode;
  }
  static uint32_t SetSync(void *user, uint32_t type, uint64_t param, ORFA_SYNCPROC *, void *) {
    static_cast<Recorder *>(user)->Record("SetSync", param, type);
    // The low byte of the type shows in the handle, so a type of 0x10201 gives 0xABC01.
    return 0xABC00 + (type & 0xFF);
  }
  static void RemoveSync(void *user, uint32_t sync) { static_cast<Recorder *>(user)->Record("RemoveSync", sync); }
  static uint32_t SetFlags(void *user, uint32_t flags) {
    static_cast<Recorder *>(user)->Record("SetFlags", 0, flags);
    // Drops loop even when it was asked for and adds 0x1000, so the result matches only if the
    // host keeps the slot's answer.
    return (flags & ~uint32_t(ORFA_SAMPLE_LOOP)) | 0x1000;
  }
};

// Filled by position: the nulls hold the places of slots that are not supplied.
const ORFA_STREAMFUNCTIONS kFull = {2,
                                    Recorder::Free,
                                    Recorder::GetLength,
                                    nullptr,
                                    nullptr,
                                    Recorder::GetInfo,
                                    Recorder::CanSetPosition,
                                    Recorder::SetPosition,
                                    Recorder::GetPosition,
                                    Recorder::SetSync,
                                    Recorder::RemoveSync,
                                    nullptr,
                                    Recorder::SetFlags,
                                    nullptr};
// Value-initialising leaves the other slots null, so the host has to answer length, position and
// flag calls without the add-on.
const ORFA_STREAMFUNCTIONS kBare = [] {
  ORFA_STREAMFUNCTIONS f{};
  f.kind = 3;
  f.Free = Recorder::Free;
  return f;
}();

class AddonStreams : public testkit::HostTest {
 protected:
  // The address of r goes to the callbacks, so the recorder must stay in place while its stream
  // lives. A failed creation leaves handle 0, which the tests assert against.
  uint32_t Make(Recorder &r, const ORFA_STREAMFUNCTIONS *funcs, uint32_t flags = ORFA_STREAM_DECODE) {
    r.handle = Host()->CreateStream(44100, 2, flags, Recorder::Proc, &r, funcs);
    r.lock = Host()->GetChannelLock(r.handle);
    return r.handle;
  }
};

TEST_F(AddonStreams, ProcedureAndSlotsRunUnderTheChannelLock) {
  Recorder r;
  ASSERT_NE(Make(r, &kFull), 0u);
  ASSERT_NE(r.lock, nullptr);
  // Two pulls of 40 bytes run the procedure once each; only the second can show a count other than
  // 0.
  EXPECT_EQ(ORFA_ChannelGetData(r.handle, std::vector<uint8_t>(40).data(), 40), 40u);
  EXPECT_EQ(ORFA_ChannelGetData(r.handle, std::vector<uint8_t>(40).data(), 40), 40u);
  ORFA_CHANNELINFO info;
  ORFA_ChannelGetInfo(r.handle, &info);
  ORFA_ChannelGetLength(r.handle, ORFA_POS_BYTE);
  ORFA_ChannelGetPosition(r.handle, ORFA_POS_BYTE);
  ORFA_ChannelSetPosition(r.handle, 0, ORFA_POS_BYTE);
  ORFA_ChannelFlags(r.handle, ORFA_SAMPLE_LOOP, ORFA_SAMPLE_LOOP);
  uint32_t sync = ORFA_ChannelSetSync(r.handle, ORFA_SYNC_END, 0, [](uint32_t, uint32_t, uint32_t, void *) {}, nullptr);
  ORFA_ChannelRemoveSync(r.handle, sync);
  // Freed here rather than by the destructor, so that Free is in the record before the comparison.
  ASSERT_TRUE(ORFA_StreamFree(r.handle));

  // ORFA_ChannelSetPosition makes two entries, the question and the move. Exact equality also
  // rules out slots called on the side.
  std::vector<std::string> expected = {"proc", "proc", "GetInfo", "GetLength", "GetPosition", "CanSetPosition",
                                       "SetPosition", "SetFlags", "SetSync", "RemoveSync", "Free"};
  EXPECT_EQ(r.Slots(), expected);
  for (const Call &c : r.calls) EXPECT_TRUE(c.locked) << c.slot;
  // Inside the procedure the count is the block's first byte.
  EXPECT_EQ(r.calls[0].taken, 0u);
  EXPECT_EQ(r.calls[1].taken, 40u);
  EXPECT_EQ(r.calls[1].heard, 40u);  // decoding: heard is what was taken
}

TEST_F(AddonStreams, InfoFlagsAndLengthGoThroughTheSlots) {
  Recorder r;
  ASSERT_NE(Make(r, &kFull, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | 0x10), 0u);
  ORFA_CHANNELINFO info;
  ASSERT_TRUE(ORFA_ChannelGetInfo(r.handle, &info));
  // The slot saw the filled record and its changes are kept.
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].position, 44100u);
  EXPECT_EQ(r.calls[0].mode, uint32_t(ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | 0x10));
  EXPECT_EQ(info.ctype, 0x10800u);
  EXPECT_EQ(info.flags, uint32_t(ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | 0x10 | 0x20000));
  EXPECT_EQ(info.handle, r.handle);
  // The slot leaves origres alone, so 32 comes from the host.
  EXPECT_EQ(info.origres, 32u);

  // SetFlags sees every bit but format and decoding, and decides what is kept.
  uint32_t kept = ORFA_ChannelFlags(r.handle, ORFA_SAMPLE_LOOP | ORFA_SAMPLE_8BITS | 0x2000,
                                    ORFA_SAMPLE_LOOP | ORFA_SAMPLE_8BITS | ORFA_SAMPLE_FLOAT | ORFA_STREAM_DECODE | 0x2000);
  // The slot is offered the old 0x10 plus the requested loop and 0x2000. The 8-bit request and the
  // attempt to clear float and decoding do not reach it.
  EXPECT_EQ(r.calls.back().mode, uint32_t(ORFA_SAMPLE_LOOP | 0x10 | 0x2000));
  // From those the slot drops loop and adds 0x1000; the host puts decoding and float back,
  // although the mask asked to clear them.
  EXPECT_EQ(kept, uint32_t(ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | 0x10 | 0x2000 | 0x1000));
  // A zero mask changes no bit, so this checks that the flags returned above were also stored.
  EXPECT_EQ(ORFA_ChannelFlags(r.handle, 0, 0), kept);

  // Length: mode and result unchanged, also for modes the host does not know.
  for (uint32_t mode : {uint32_t(ORFA_POS_BYTE), 0x80u, 0x800001u}) {
    EXPECT_EQ(ORFA_ChannelGetLength(r.handle, mode), 12345u + mode);
    EXPECT_EQ(r.calls.back().mode, mode);
  }

  Recorder bare;
  ASSERT_NE(Make(bare, &kBare), 0u);
  EXPECT_EQ(ORFA_ChannelGetLength(bare.handle, ORFA_POS_BYTE), ORFA_FAIL64);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_NOTAVAIL);
  // Without SetFlags only loop and auto-free change.
  EXPECT_EQ(ORFA_ChannelFlags(bare.handle, ORFA_SAMPLE_LOOP | 0x2000, ORFA_SAMPLE_LOOP | 0x2000),
            uint32_t(ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP));
}

TEST_F(AddonStreams, PositionQueriesUseTheStreamsOwnPosition) {
  Recorder r, bare;
  ASSERT_NE(Make(r, &kFull), 0u);
  ASSERT_NE(Make(bare, &kBare), 0u);
  // 400 bytes are 100 frames. Both streams are pulled alike, so their answers differ only through
  // their slots.
  for (Recorder *x : {&r, &bare}) testkit::PullBytes(x->handle, 400);
  // The host passes its byte count of 400 to the slot, which answers 400 * 10 + mode, and returns
  // that unchanged.
  EXPECT_EQ(ORFA_ChannelGetPosition(r.handle, 0x800000), 4000u + 0x800000);
  EXPECT_EQ(r.calls.back().position, 400u);
  // Without the slot the host translates its own position.
  EXPECT_EQ(ORFA_ChannelGetPosition(bare.handle, ORFA_POS_FRAME), 100u);
  // With no slot to hand it to, the host refuses a mode it cannot translate.
  EXPECT_EQ(ORFA_ChannelGetPosition(bare.handle, 0x80), ORFA_FAIL64);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_NOTAVAIL);
  // Seeking has no fallback in the host: without the slots even a move to 0 is refused.
  EXPECT_FALSE(ORFA_ChannelSetPosition(bare.handle, 0, ORFA_POS_BYTE));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_NOTAVAIL);
}

TEST_F(AddonStreams, SetPositionAfterCanSetPositionWithCountsCleared) {
  struct Row {
    const char *name;
    uint64_t position;
    uint32_t mode;
    uint64_t counts_during;  // taken and heard when SetPosition runs
  } rows[] = {
      {"bytes", 800, ORFA_POS_BYTE, 0},
      {"unknown mode handed on", 16, 0x80, 0},
      {"decode-to keeps the counts", 1200, ORFA_POS_BYTE | ORFA_POS_DECODETO, 400},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Recorder r;
    ASSERT_NE(Make(r, &kFull), 0u);
    testkit::PullBytes(r.handle, 400);
    // Drops the procedure's entry from the pull, leaving just the seek to compare.
    r.calls.clear();
    ASSERT_TRUE(ORFA_ChannelSetPosition(r.handle, row.position, row.mode));
    ASSERT_EQ(r.Slots(), (std::vector<std::string>{"CanSetPosition", "SetPosition"}));
    for (const Call &c : r.calls) {
      EXPECT_EQ(c.position, row.position);
      EXPECT_EQ(c.mode, row.mode);
      EXPECT_EQ(c.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(r.calls[1].taken, row.counts_during);
    EXPECT_EQ(r.calls[1].heard, row.counts_during);
    // Afterwards the stream stands where SetPosition said.
    EXPECT_EQ(Host()->GetStreamPosition(r.handle, 0), row.position + 4);
    EXPECT_EQ(Host()->GetStreamPosition(r.handle, 1), row.position + 4);
    r.calls.clear();
    // One more frame shows the new count from inside the procedure as well.
    testkit::PullBytes(r.handle, 4);
    EXPECT_EQ(r.calls[0].taken, row.position + 4);
    ORFA_StreamFree(r.handle);
  }

  Recorder r;
  ASSERT_NE(Make(r, &kFull), 0u);
  testkit::PullBytes(r.handle, 400);
  EXPECT_FALSE(ORFA_ChannelSetPosition(r.handle, 999, ORFA_POS_BYTE));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_POSITION);  // the slot's own code
  EXPECT_EQ(r.Slots().back(), "CanSetPosition");
  // A refused seek leaves the 400 bytes counted, so the counts may be cleared only after
  // CanSetPosition has agreed.
  EXPECT_EQ(Host()->GetStreamPosition(r.handle, 0), 400u);
}

TEST_F(AddonStreams, SyncsAreHandedOnExceptFreeAndAttribute) {
  Recorder r;
  ASSERT_NE(Make(r, &kFull), 0u);
  // Lambdas passed as plain function pointers cannot capture, so the counters are static; they are
  // zeroed separately because statics keep their values if the test is repeated in one process.
  static int free_fired, attrib_fired;
  free_fired = attrib_fired = 0;
  auto on_free = [](uint32_t, uint32_t, uint32_t, void *) { free_fired++; };
  // Sums the data argument instead of counting calls, so the total also shows which attribute was
  // reported.
  auto on_attrib = [](uint32_t, uint32_t, uint32_t data, void *) { attrib_fired += int(data); };
  auto none = [](uint32_t, uint32_t, uint32_t, void *) {};

  uint32_t pos = ORFA_ChannelSetSync(r.handle, ORFA_SYNC_POS | ORFA_SYNC_MIXTIME, 77, none, nullptr);
  uint32_t odd = ORFA_ChannelSetSync(r.handle, 0x10201, 0, none, nullptr);  // a type the host does not know
  // These are the values Recorder::SetSync made up: the host gives the caller the add-on's handle
  // unchanged.
  EXPECT_EQ(pos, 0xABC00u);
  EXPECT_EQ(odd, 0xABC01u);
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].position, 77u);
  EXPECT_EQ(r.calls[0].mode, uint32_t(ORFA_SYNC_POS | ORFA_SYNC_MIXTIME));
  uint32_t fs = ORFA_ChannelSetSync(r.handle, ORFA_SYNC_FREE, 0, on_free, nullptr);
  uint32_t as = ORFA_ChannelSetSync(r.handle, ORFA_SYNC_ATTRIB | ORFA_SYNC_MIXTIME, 0, on_attrib, nullptr);
  EXPECT_NE(fs, 0u);
  EXPECT_NE(as, 0u);
  EXPECT_EQ(r.calls.size(), 2u);  // kept by the host

  ASSERT_TRUE(ORFA_ChannelRemoveSync(r.handle, pos));
  EXPECT_EQ(r.calls.back().slot, "RemoveSync");
  EXPECT_EQ(r.calls.back().position, uint64_t(pos));
  ASSERT_TRUE(ORFA_ChannelSetAttribute(r.handle, ORFA_ATTRIB_QUALITY, 2));
  EXPECT_EQ(attrib_fired, ORFA_ATTRIB_QUALITY);
  ASSERT_TRUE(ORFA_ChannelRemoveSync(r.handle, as));
  EXPECT_EQ(r.calls.back().slot, "RemoveSync");  // not handed on
  EXPECT_EQ(r.calls.size(), 3u);
  ASSERT_TRUE(ORFA_ChannelSetAttribute(r.handle, ORFA_ATTRIB_VOL, 2));
  EXPECT_EQ(attrib_fired, ORFA_ATTRIB_QUALITY);

  ASSERT_TRUE(ORFA_StreamFree(r.handle));
  EXPECT_EQ(free_fired, 1);
  EXPECT_EQ(r.calls.back().slot, "Free");
}

// A free sync runs before the Free slot and may free the stream again.
TEST_F(AddonStreams, FreeSyncsFirstThenFreeAndNestedFreesDoNothing) {
  // The sync procedure cannot capture r, so it finds the recorder through this static.
  static Recorder *seen;
  Recorder r;
  seen = &r;
  ASSERT_NE(Make(r, &kFull), 0u);
  auto nested = [](uint32_t, uint32_t channel, uint32_t, void *) {
    seen->Record("free sync");
    // While free syncs run the handle is still accepted: the nested free reports success but
    // starts no second round of syncs and no second Free.
    EXPECT_TRUE(ORFA_StreamFree(channel));
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_OK);
  };
  ASSERT_NE(ORFA_ChannelSetSync(r.handle, ORFA_SYNC_FREE, 0, nested, nullptr), 0u);
  // One sync has the mixtime flag and one has not, and both must run before the Free slot.
  ASSERT_NE(ORFA_ChannelSetSync(r.handle, ORFA_SYNC_FREE | ORFA_SYNC_MIXTIME, 0, nested, nullptr), 0u);
  ASSERT_TRUE(ORFA_StreamFree(r.handle));
  EXPECT_EQ(r.Slots(), (std::vector<std::string>{"free sync", "free sync", "Free"}));
  EXPECT_FALSE(r.calls[0].locked);  // syncs run without the stream's lock
  // Once the outer free has returned the handle is dead, so the same call that succeeded inside
  // the sync now fails.
  EXPECT_FALSE(ORFA_StreamFree(r.handle));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  EXPECT_EQ(Host()->GetChannelLock(r.handle), nullptr);
}

TEST_F(AddonStreams, ChannelAndPositionLocksAreRecursiveAndAdjacent) {
  Recorder r;
  ASSERT_NE(Make(r, &kBare), 0u);
  // The pointer leads to a pair of mutexes, so index 1 reaches the one lying directly after the
  // channel lock.
  pthread_mutex_t *locks = r.lock;
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(pthread_mutex_lock(&locks[i]), 0);
    // A second lock from the same thread returns 0 only on a recursive mutex.
    ASSERT_EQ(pthread_mutex_lock(&locks[i]), 0);
    EXPECT_TRUE(HeldElsewhere(&locks[i]));
    pthread_mutex_unlock(&locks[i]);
    pthread_mutex_unlock(&locks[i]);
    // Two locks need two unlocks; after the second another thread can take the mutex again.
    EXPECT_FALSE(HeldElsewhere(&locks[i]));
  }
}

}  // namespace
