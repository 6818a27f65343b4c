// Memory streams in the three sample formats: data, positions, length, loop and end;
// float requests; channel information, flags and attributes; sample conversion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "common/testkit.h"

namespace {

// Gives the tests the host's function table, used here for stream positions, position translation
// and sample conversion.
const ORFA_HOSTFUNCTIONS *Host() {
  return static_cast<const ORFA_HOSTFUNCTIONS *>(ORFA_GetConfigPtr(ORFA_CONFIG_HOSTFUNCTIONS));
}

class MemoryStreams : public testkit::HostTest {};

// The size is the bytes of one sample in one channel, so a stereo frame takes twice that. 16-bit
// is the format without a flag of its own, hence the 0 in its row.
struct Format {
  const char *name;
  uint32_t flags, size;
};
// The order matters: the loop and no-copy tests take entry 1 as the 16-bit format.
const Format kFormats[] = {{"8-bit", ORFA_SAMPLE_8BITS, 1}, {"16-bit", 0, 2}, {"float", ORFA_SAMPLE_FLOAT, 4}};

// Bytes of a stereo counter: sample i holds a value that identifies it.
std::vector<uint8_t> Counting(const Format &f, uint32_t samples) {
  // The count is in single samples, not frames, so stereo callers pass twice the number of frames.
  std::vector<uint8_t> out(samples * f.size);
  for (uint32_t i = 0; i < samples; i++) {
    // The byte wraps at 256. As 7 is odd, the values repeat only after 256 samples, so data
    // delivered from a nearby wrong offset does not match.
    if (f.size == 1) out[i] = uint8_t(i * 7);
    if (f.size == 2) {
      // Sample 0 is -20000 and sample 1 is -19869; larger indices wrap within 16 bits.
      int16_t v = int16_t(i * 131 - 20000);
      // The vector holds bytes, so wider samples are copied in rather than written through a cast
      // pointer.
      std::memcpy(&out[2 * i], &v, 2);
    }
    if (f.size == 4) {
      // Dividing by a power of two keeps these small values exact, so the streams can be compared
      // byte for byte.
      float v = float(i) / 1024.0f - 0.5f;
      std::memcpy(&out[4 * i], &v, 4);
    }
  }
  return out;
}

// Takes a start and a length in bytes, not an end. The caller keeps from + n within the vector.
std::vector<uint8_t> Slice(const std::vector<uint8_t> &v, size_t from, size_t n) {
  return std::vector<uint8_t>(v.begin() + long(from), v.begin() + long(from + n));
}

// Follows one decoding stream per format through a partial read, a seek, the end and a seek back.
// The steps build on each other, since each read starts where the last one or a seek left off.
TEST_F(MemoryStreams, DataPositionLengthAndEndInEachFormat) {
  for (const Format &f : kFormats) {
    SCOPED_TRACE(f.name);
    // fb is the bytes in a stereo frame: for 16-bit it is 4, and the 300 frames make 1200 bytes.
    const uint32_t frames = 300, fb = 2 * f.size, total = frames * fb;
    std::vector<uint8_t> data = Counting(f, 2 * frames);
    uint32_t s = ORFA_StreamCreateMemory(data.data(), data.size(), 22050, 2, f.flags | ORFA_STREAM_DECODE);
    ASSERT_NE(s, 0u);
    data[0] ^= 0xFF;  // the stream keeps its own copy
    data[0] ^= 0xFF;
    EXPECT_EQ(ORFA_ChannelGetLength(s, ORFA_POS_BYTE), uint64_t(total));
    EXPECT_EQ(ORFA_ChannelGetLength(s, ORFA_POS_FRAME), uint64_t(frames));
    EXPECT_EQ(ORFA_ChannelIsActive(s), uint32_t(ORFA_ACTIVE_PLAYING));

    // A request that is not whole frames delivers whole frames.
    uint32_t r;
    // For 16-bit this asks for 401 bytes and gets 400; the odd byte does not move the position.
    EXPECT_EQ(testkit::PullBytes(s, 100 * fb + 1, &r), Slice(data, 0, 100 * fb));
    EXPECT_EQ(r, 100 * fb);
    EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_BYTE), uint64_t(100 * fb));
    EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_FRAME), 100u);
    EXPECT_EQ(Host()->GetStreamPosition(s, 0), uint64_t(100 * fb));
    EXPECT_EQ(Host()->GetStreamPosition(s, 1), uint64_t(100 * fb));

    // Seeks to frame 250 of 300, so the next request for 100 frames can deliver only 50.
    ASSERT_TRUE(ORFA_ChannelSetPosition(s, 250, ORFA_POS_FRAME));
    EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_BYTE), uint64_t(250 * fb));
    EXPECT_EQ(Host()->GetStreamPosition(s, 0), uint64_t(250 * fb));
    // The read that reaches the end delivers the rest and ends the channel.
    EXPECT_EQ(testkit::PullBytes(s, 100 * fb, &r), Slice(data, 250 * fb, 50 * fb));
    EXPECT_EQ(r, 50 * fb);
    // The channel stops with the short read itself, without waiting for a further read to find
    // nothing.
    EXPECT_EQ(ORFA_ChannelIsActive(s), uint32_t(ORFA_ACTIVE_STOPPED));
    EXPECT_EQ(testkit::PullBytes(s, fb, &r).size(), 0u);
    // Reading an ended channel returns ORFA_FAIL32 rather than 0, and the position stays at the
    // end.
    EXPECT_EQ(r, ORFA_FAIL32);
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ENDED);
    EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_BYTE), uint64_t(total));

    // Seeking back revives it.
    ASSERT_TRUE(ORFA_ChannelSetPosition(s, 8 * fb, ORFA_POS_BYTE));
    EXPECT_EQ(ORFA_ChannelIsActive(s), uint32_t(ORFA_ACTIVE_PLAYING));
    EXPECT_EQ(testkit::PullBytes(s, fb), Slice(data, 8 * fb, fb));
    ORFA_StreamFree(s);
  }
}

// Reads across the loop point twice in a single request, then clears the loop flag and reads up to
// the final end.
TEST_F(MemoryStreams, LoopWrapsAndTheDataPositionGoesBackToZero) {
  const Format &f = kFormats[1];
  std::vector<uint8_t> data = Counting(f, 20);  // 10 stereo frames, 40 bytes
  uint32_t s = ORFA_StreamCreateMemory(data.data(), data.size(), 44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP);
  ASSERT_NE(s, 0u);
  // The 92 bytes are two passes of 40 and the first 12 of a third, so the position afterwards is
  // 12, not 92.
  std::vector<uint8_t> expected = Slice(data, 0, 40);
  expected.insert(expected.end(), data.begin(), data.end());
  expected.insert(expected.end(), data.begin(), data.begin() + 12);
  EXPECT_EQ(testkit::PullBytes(s, 92), expected);
  EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_BYTE), 12u);
  EXPECT_EQ(Host()->GetStreamPosition(s, 0), 12u);
  EXPECT_EQ(ORFA_ChannelIsActive(s), uint32_t(ORFA_ACTIVE_PLAYING));
  // Without the loop flag it ends at the next end.
  EXPECT_EQ(ORFA_ChannelFlags(s, 0, ORFA_SAMPLE_LOOP), uint32_t(ORFA_STREAM_DECODE));
  uint32_t r;
  // From byte 12 only 28 of the 40 remain, and without the flag the read stops there instead of
  // wrapping.
  EXPECT_EQ(testkit::PullBytes(s, 100, &r), Slice(data, 12, 28));
  EXPECT_EQ(ORFA_ChannelIsActive(s), uint32_t(ORFA_ACTIVE_STOPPED));
}

// Without the copy the stream reads the caller's memory as it is at each read; it
// otherwise behaves as a copying stream: whole frames, length, loop, end, seeks, and
// a played channel's buffer.
TEST_F(MemoryStreams, NoCopyStreamsReadTheCallersSamples) {
  const Format &f = kFormats[1];
  // 21 samples are 42 bytes, of which 40 form whole frames. The last two bytes must not turn up
  // where the loop wraps.
  std::vector<uint8_t> data = Counting(f, 21);  // 10 stereo frames and half of one
  const uint32_t flags = ORFA_STREAM_MEMORY_NOCOPY | ORFA_SAMPLE_LOOP;
  uint32_t s = ORFA_StreamCreateMemory(data.data(), data.size(), 44100, 2, flags | ORFA_STREAM_DECODE);
  ASSERT_NE(s, 0u);
  EXPECT_EQ(ORFA_ChannelGetLength(s, ORFA_POS_BYTE), 40u);  // the partial frame is dropped
  ORFA_CHANNELINFO info;
  ASSERT_TRUE(ORFA_ChannelGetInfo(s, &info));
  EXPECT_EQ(info.ctype, uint32_t(ORFA_CTYPE_STREAM_MEMORY));
  EXPECT_EQ(info.flags, flags | ORFA_STREAM_DECODE);
  // Byte 4 opens the second frame. The expected data is sliced after this change, so the new value
  // must appear in both the first pass and the wrapped part.
  data[4] = 0x5A;  // seen by the next read
  std::vector<uint8_t> expected = Slice(data, 0, 40);
  expected.insert(expected.end(), data.begin(), data.begin() + 8);
  EXPECT_EQ(testkit::PullBytes(s, 48), expected);
  // Frame 9 is byte 36, which leaves one frame of 4 bytes once looping is switched off.
  ASSERT_TRUE(ORFA_ChannelSetPosition(s, 9, ORFA_POS_FRAME));
  EXPECT_EQ(ORFA_ChannelFlags(s, 0, ORFA_SAMPLE_LOOP) & ORFA_SAMPLE_LOOP, 0u);
  uint32_t r;
  EXPECT_EQ(testkit::PullBytes(s, 100, &r), Slice(data, 36, 4));
  EXPECT_EQ(ORFA_ChannelIsActive(s), uint32_t(ORFA_ACTIVE_STOPPED));
  ORFA_StreamFree(s);

  // Without ORFA_STREAM_DECODE this is a channel to be played, so it is started before its data is
  // pulled.
  uint32_t played = ORFA_StreamCreateMemory(data.data(), 40, 44100, 2, ORFA_STREAM_MEMORY_NOCOPY);
  ASSERT_NE(played, 0u);
  ASSERT_TRUE(ORFA_ChannelPlay(played, FALSE));
  EXPECT_EQ(testkit::PullBytes(played, 40), Slice(data, 0, 40));
  ORFA_StreamFree(played);

  // No samples: a stream that has ended from the start, as with a copy.
  uint32_t empty = ORFA_StreamCreateMemory(nullptr, 0, 44100, 2, ORFA_STREAM_MEMORY_NOCOPY | ORFA_STREAM_DECODE);
  ASSERT_NE(empty, 0u);
  EXPECT_EQ(ORFA_ChannelIsActive(empty), uint32_t(ORFA_ACTIVE_STOPPED));
  EXPECT_EQ(ORFA_ChannelGetLength(empty, ORFA_POS_BYTE), 0u);
  ORFA_StreamFree(empty);
  // A null pointer is accepted with a length of 0 only; here 4 bytes are claimed and the call is
  // refused.
  EXPECT_EQ(ORFA_StreamCreateMemory(nullptr, 4, 44100, 2, ORFA_STREAM_MEMORY_NOCOPY), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM);
}

// A read in place takes what ORFA_ChannelGetData would, up to the end of the data, and
// points into the stream's own memory (the caller's without the copy); what would run a
// callback, and streams that are no decoding memory streams, are left to
// ORFA_ChannelGetData.
TEST_F(MemoryStreams, BorrowedReadsLieInTheStreamsMemory) {
  const ORFA_HOSTFUNCTIONS *host = Host();
  ASSERT_NE(host->BorrowStreamData, nullptr);
  const Format &f = kFormats[2];
  std::vector<uint8_t> data = Counting(f, 20);  // 10 stereo float frames
  for (uint32_t copy : {0u, 1u}) {
    SCOPED_TRACE(copy ? "copied" : "not copied");
    const uint32_t flags = ORFA_SAMPLE_FLOAT | ORFA_SAMPLE_LOOP | ORFA_STREAM_DECODE |
                           (copy ? 0u : uint32_t(ORFA_STREAM_MEMORY_NOCOPY));
    uint32_t s = ORFA_StreamCreateMemory(data.data(), data.size(), 44100, 2, flags);
    ASSERT_NE(s, 0u);
    void *stream = host->RetainStream(s);
    ASSERT_NE(stream, nullptr);
    const void *at = nullptr;
    // Whole frames, from the position on, up to the loop point; then on from the start.
    ASSERT_TRUE(ORFA_ChannelSetPosition(s, 6, ORFA_POS_FRAME));
    EXPECT_EQ(host->BorrowStreamData(stream, 40 + 3, &at), 32u);
    EXPECT_EQ(std::memcmp(at, data.data() + 48, 32), 0);
    if (!copy) EXPECT_EQ(at, data.data() + 48);
    host->ReturnStreamData(stream);
    EXPECT_EQ(host->GetStreamPosition(s, 0), 0u);
    EXPECT_EQ(host->BorrowStreamData(stream, 16, &at), 16u);
    EXPECT_EQ(std::memcmp(at, data.data(), 16), 0);
    host->ReturnStreamData(stream);
    EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_FRAME), 2u);
    // Less than a frame takes nothing and lends nothing.
    EXPECT_EQ(host->BorrowStreamData(stream, 7, &at), 0u);

    // A position sync is met by ORFA_ChannelGetData only.
    const uint32_t sync = ORFA_ChannelSetSync(s, ORFA_SYNC_POS, 64, [](uint32_t, uint32_t, uint32_t, void *) {}, nullptr);
    ASSERT_NE(sync, 0u);
    EXPECT_EQ(host->BorrowStreamData(stream, 16, &at), ORFA_FAIL32);
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_NOTAVAIL);
    EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_FRAME), 2u) << "nothing was taken";
    ASSERT_TRUE(ORFA_ChannelRemoveSync(s, sync));

    // The end of data that does not loop ends the stream, as a read does.
    ORFA_ChannelFlags(s, 0, ORFA_SAMPLE_LOOP);
    EXPECT_EQ(host->BorrowStreamData(stream, 1000, &at), 64u);
    host->ReturnStreamData(stream);
    EXPECT_EQ(ORFA_ChannelIsActive(s), uint32_t(ORFA_ACTIVE_STOPPED));
    EXPECT_EQ(host->BorrowStreamData(stream, 8, &at), ORFA_FAIL32);
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ENDED);
    EXPECT_EQ(host->BorrowStreamData(stream, 0x80000000u, &at), ORFA_FAIL32);
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM);
    // The reference outlives the stream, whose borrows then fail.
    ORFA_StreamFree(s);
    EXPECT_EQ(host->BorrowStreamData(stream, 8, &at), ORFA_FAIL32);
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
    host->ReleaseStream(stream);
  }

  const uint32_t played = ORFA_StreamCreateMemory(data.data(), data.size(), 44100, 2, ORFA_SAMPLE_FLOAT);
  const uint32_t user = ORFA_StreamCreate(44100, 2, ORFA_SAMPLE_FLOAT | ORFA_STREAM_DECODE,
                                          [](uint32_t, void *, uint32_t n, void *) { return n; }, nullptr);
  for (uint32_t s : {played, user}) {
    EXPECT_EQ(host->RetainStream(s), nullptr);
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_NOTAVAIL);
  }
}

// A free waits, before its free syncs (where the caller may release its samples), until
// every borrow of the stream has been given back.
TEST_F(MemoryStreams, FreeWaitsForBorrowsToBeGivenBack) {
  std::vector<float> samples(64, 0.25f);
  const uint32_t s = ORFA_StreamCreateMemory(samples.data(), samples.size() * 4, 44100, 1,
                                             ORFA_SAMPLE_FLOAT | ORFA_STREAM_DECODE | ORFA_STREAM_MEMORY_NOCOPY);
  static std::atomic<bool> returned;
  static std::atomic<bool> freed_early;
  returned = false;
  freed_early = false;
  ASSERT_NE(ORFA_ChannelSetSync(s, ORFA_SYNC_FREE, 0,
                                [](uint32_t, uint32_t, uint32_t, void *) { freed_early = !returned; },
                                nullptr),
            0u);
  void *stream = Host()->RetainStream(s);
  const void *at;
  ASSERT_EQ(Host()->BorrowStreamData(stream, 64, &at), 64u);
  std::thread other([&] { ORFA_StreamFree(s); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  returned = true;
  Host()->ReturnStreamData(stream);
  other.join();
  EXPECT_FALSE(freed_early);
  Host()->ReleaseStream(stream);
}

// Each row holds two stereo frames in its own format and the floats they must become. 8-bit
// samples are centred on 128, so 64 gives (64 - 128) / 128 = -0.5; 16-bit ones are divided by
// 32768.
TEST_F(MemoryStreams, FloatRequestsConvertIntegerSamples) {
  struct Row {
    const char *name;
    uint32_t flags;
    std::vector<uint8_t> bytes;
    std::vector<float> floats;
  } rows[] = {
      {"8-bit", ORFA_SAMPLE_8BITS, {0, 128, 255, 64}, {-1.0f, 0.0f, 127.0f / 128, -0.5f}},
      {"16-bit", 0, {0x00, 0x80, 0x00, 0x00, 0xFF, 0x7F, 0x00, 0x40}, {-1.0f, 0.0f, 32767.0f / 32768, 0.5f}},
      {"float", ORFA_SAMPLE_FLOAT, {0, 0, 0x80, 0x3F, 0, 0, 0, 0xBF, 0, 0, 0, 0, 0, 0, 0x80, 0x3E},
       {1.0f, -0.5f, 0.0f, 0.25f}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t s = ORFA_StreamCreateMemory(row.bytes.data(), row.bytes.size(), 8000, 2, row.flags | ORFA_STREAM_DECODE);
    ASSERT_NE(s, 0u);
    // The 9.0 filling marks floats that have not been written, so got[4] shows whether the reads
    // went past the fourth.
    std::vector<float> got(8, 9.0f);
    // Three floats asked: one whole frame and no more.
    EXPECT_EQ(ORFA_ChannelGetData(s, got.data(), 12 | ORFA_DATA_FLOAT), 8u);
    // Asks for two frames when one is left. Both results count bytes of float output, 8 for a
    // stereo frame, whatever the size of the stored samples.
    EXPECT_EQ(ORFA_ChannelGetData(s, got.data() + 2, 16 | ORFA_DATA_FLOAT), 8u);
    // No tolerance is needed, as dividing by 128 or 32768 is exact in a float.
    EXPECT_FLOATS_NEAR(got.data(), row.floats.data(), 4, 0.0f);
    EXPECT_EQ(got[4], 9.0f);
    EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_FRAME), 2u);
  }
}

// The rows share one stream and must stay in order, because each starts from the position the
// previous one left.
TEST_F(MemoryStreams, PositionChangesThatAreRefused) {
  std::vector<int16_t> pcm(200);  // 100 stereo frames, 400 bytes
  uint32_t s = testkit::MemoryStream16(pcm, 44100, 2);
  // Moves to byte 80, which is frame 20. That puts the decode-to target of frame 10 behind it and
  // frame 30, at byte 120, ahead.
  testkit::PullBytes(s, 80);
  struct Row {
    const char *name;
    uint64_t position;
    uint32_t mode;
    bool ok;
    int error;
    // The expected position in bytes, given for refusals too, since a refused seek must not move
    // the stream. Byte 203 lies inside the frame that starts at 200, and 400 is allowed because
    // the end itself is a valid position.
    uint64_t after;
  } rows[] = {
      {"beyond the end", 404, ORFA_POS_BYTE, false, ORFA_ERROR_POSITION, 80},
      {"frames beyond the end", 101, ORFA_POS_FRAME, false, ORFA_ERROR_POSITION, 80},
      {"decode-to backwards", 10, ORFA_POS_FRAME | ORFA_POS_DECODETO, false, ORFA_ERROR_POSITION, 80},
      {"decode-to forwards", 30, ORFA_POS_FRAME | ORFA_POS_DECODETO, true, ORFA_OK, 120},
      {"unknown mode", 0, 0x80, false, ORFA_ERROR_NOTAVAIL, 120},
      {"rounded down to a frame", 203, ORFA_POS_BYTE, true, ORFA_OK, 200},
      {"the very end", 400, ORFA_POS_BYTE, true, ORFA_OK, 400},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ORFA_ChannelSetPosition(s, r.position, r.mode), r.ok ? TRUE : FALSE);
    EXPECT_EQ(ORFA_ErrorGetCode(), r.error);
    EXPECT_EQ(ORFA_ChannelGetPosition(s, ORFA_POS_BYTE), r.after);
  }
  // Seeking to the end is enough to stop the channel, with no read in between.
  EXPECT_EQ(ORFA_ChannelIsActive(s), uint32_t(ORFA_ACTIVE_STOPPED));
}

TEST_F(MemoryStreams, InfoFlagsAttributesAndTime) {
  // With three 8-bit channels a frame is 3 bytes, so this is 200 frames.
  std::vector<uint8_t> pcm(600);
  uint32_t flags = ORFA_SAMPLE_8BITS | ORFA_STREAM_DECODE | 0x10 | 0x3F000000;  // ignored bits are kept
  uint32_t s = ORFA_StreamCreateMemory(pcm.data(), pcm.size(), 8000, 3, flags);
  ASSERT_NE(s, 0u);
  ORFA_CHANNELINFO info;
  ASSERT_TRUE(ORFA_ChannelGetInfo(s, &info));
  EXPECT_EQ(info.rate, 8000u);
  EXPECT_EQ(info.chans, 3u);
  EXPECT_EQ(info.flags, flags);
  EXPECT_EQ(info.ctype, uint32_t(ORFA_CTYPE_STREAM_MEMORY));
  EXPECT_EQ(info.origres, 8u);
  EXPECT_EQ(info.device, 0u);
  EXPECT_EQ(info.handle, s);

  // Loop and auto-free change; format and decoding bits do not.
  uint32_t kept = ORFA_ChannelFlags(s, ORFA_SAMPLE_LOOP | ORFA_SAMPLE_FLOAT,
                                    ORFA_SAMPLE_LOOP | ORFA_SAMPLE_FLOAT | ORFA_SAMPLE_8BITS | ORFA_STREAM_DECODE);
  EXPECT_EQ(kept, flags | ORFA_SAMPLE_LOOP);
  // An empty mask changes nothing and just returns the current flags.
  EXPECT_EQ(ORFA_ChannelFlags(s, 0, 0), kept);

  struct Attr {
    uint32_t attrib;
    float def, set;
  } attrs[] = {{ORFA_ATTRIB_FREQ, 8000, 96000}, {ORFA_ATTRIB_VOL, 1, -3.5f}, {ORFA_ATTRIB_PAN, 0, 7}, {ORFA_ATTRIB_QUALITY, 1, 4}};
  for (const Attr &a : attrs) {
    SCOPED_TRACE(a.attrib);
    float v = -1;
    ASSERT_TRUE(ORFA_ChannelGetAttribute(s, a.attrib, &v));
    EXPECT_EQ(v, a.def);
    // Values such as a volume of -3.5 or a pan of 7 come back unchanged instead of being clamped.
    ASSERT_TRUE(ORFA_ChannelSetAttribute(s, a.attrib, a.set));  // stored as given
    ASSERT_TRUE(ORFA_ChannelGetAttribute(s, a.attrib, &v));
    EXPECT_EQ(v, a.set);
  }

  EXPECT_EQ(ORFA_ChannelSeconds2Bytes(s, 0.01), 240u);     // 80 frames of 3 bytes
  // 0.0001249 s at 8000 Hz is 0.9992 of a frame, which is rounded down to none.
  EXPECT_EQ(ORFA_ChannelSeconds2Bytes(s, 0.0001249), 0u);  // less than one frame
  // 241 bytes hold 80 whole frames, and the spare byte adds no time: 80 / 8000 is 0.01 s.
  EXPECT_DOUBLE_EQ(ORFA_ChannelBytes2Seconds(s, 241), 0.01);
  EXPECT_EQ(Host()->TranslatePosition(s, 300, ORFA_POS_FRAME), 100u);
  EXPECT_EQ(Host()->TranslatePosition(s, 300, 0x80), ORFA_FAIL64);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_NOTAVAIL);
}

// Covers full scale, values beyond it, rounding and NaN, which becomes silence: 0 in 16-bit and
// 128 in 8-bit.
TEST(Conversion, FloatToIntegerClipsAndRounds) {
  const float in[] = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -2.0f, 1.0f / 256, -1.0f / 65536, -3.0f / 65536, NAN};
  // Samples are scaled by 32768, so 1.0 would be 32768 and is clipped to 32767. The two tiny
  // negatives scale to -0.5 and -1.5 and round away from zero to -1 and -2.
  const int16_t want16[] = {0, 16384, -16384, 32767, -32768, 32767, -32768, 128, -1, -2, 0};
  const uint8_t want8[] = {128, 192, 64, 255, 0, 255, 0, 129, 128, 128, 128};
  const size_t n = sizeof(in) / sizeof(in[0]);
  // The extra element past the end is a guard that must keep its pattern through the conversion.
  int16_t out16[n + 1];
  uint8_t out8[n + 1];
  out16[n] = 0x5555;
  out8[n] = 0x55;
  // The third argument counts samples, not bytes, and the last is the bytes per output sample.
  Host()->ConvertFloat(in, out16, n, 2);
  Host()->ConvertFloat(in, out8, n, 1);
  for (size_t i = 0; i < n; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out16[i], want16[i]);
    EXPECT_EQ(out8[i], want8[i]);
  }
  EXPECT_EQ(out16[n], 0x5555);
  EXPECT_EQ(out8[n], 0x55);
}

// Source and destination are the same buffer and the floats are wider than the samples, so the
// conversion must not overwrite a sample it has yet to read.
TEST(Conversion, IntegerToFloatInPlace) {
  // Sample values at the start of a buffer wide enough for the floats.
  float buffer[4];
  const int16_t s16[] = {-32768, -1, 16384, 32767};
  std::memcpy(buffer, s16, sizeof(s16));
  // The first float covers bytes 0 to 3, where the first two 16-bit samples lie.
  Host()->ConvertToFloat(buffer, buffer, 4, 2);
  const float want16[] = {-1.0f, -1.0f / 32768, 0.5f, 32767.0f / 32768};
  EXPECT_FLOATS_NEAR(buffer, want16, 4, 0.0f);

  const uint8_t s8[] = {0, 64, 128, 255};
  // All four 8-bit samples lie within the space of the first float, which makes this the tighter
  // case.
  std::memcpy(buffer, s8, sizeof(s8));
  Host()->ConvertToFloat(buffer, buffer, 4, 1);
  const float want8[] = {-1.0f, -0.5f, 0.0f, 127.0f / 128};
  EXPECT_FLOATS_NEAR(buffer, want8, 4, 0.0f);
}

}  // namespace
