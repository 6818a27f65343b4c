// A mixer stream played on device 1 through a private sound server: what the
// server's monitor records is the same mix rendered by a decoding mixer, frame for
// frame, and the heard positions follow what is recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/pulse_fixture.h"
#include "common/testkit.h"
#include "pendrel.h"

namespace {

constexpr uint32_t kRate = 48000;

using ServerPlayback = testkit::WithPulseDaemon<>;

// Silence, then a second of noise (so that any shift, loss or repeat shows), then silence.
std::vector<float> TestSignal() {
  std::vector<float> signal(size_t(kRate) * 3 / 10 * 2, 0.0f);
  std::vector<float> noise = testkit::Noise(kRate, 2, 1234, 0.3f);
  signal.insert(signal.end(), noise.begin(), noise.end());
  signal.resize(signal.size() + size_t(kRate) / 5 * 2, 0.0f);
  return signal;
}

// A heard-time sync on the mixer notes how much the monitor had recorded when it fired.
struct SyncNote {
  std::string capture;
  std::atomic<uint64_t> captured{0};
};
void NoteCapture(uint32_t, uint32_t, uint32_t, void *user) {
  auto *note = static_cast<SyncNote *>(user);
  note->captured = testkit::CapturedFrames(note->capture);
}

uint32_t MixerOf(uint32_t source, uint32_t flags) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(kRate, 2, ORFA_SAMPLE_FLOAT | ORFA_MIXER_END_WHEN_IDLE | flags);
  if (mixer && !ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_NORAMP)) return 0;
  return mixer;
}

TEST_F(ServerPlayback, MixerOnDevice1IsHeardFrameForFrame) {
  const std::vector<float> signal = TestSignal();
  // The reference: the same mix pulled from a decoding mixer on the manual clock.
  ASSERT_TRUE(ORFA_Init(0, kRate, ORFA_DEVICE_MANUAL_CLOCK));
  uint32_t ref_source = testkit::MemoryStreamFloat(signal, kRate, 2);
  uint32_t ref_mixer = MixerOf(ref_source, ORFA_STREAM_DECODE);
  ASSERT_NE(ref_mixer, 0u);
  std::vector<float> reference;
  for (;;) {
    std::vector<float> block = testkit::PullFloats(ref_mixer, 4096, 2);
    if (block.empty()) break;
    reference.insert(reference.end(), block.begin(), block.end());
  }
  ASSERT_GE(reference.size(), signal.size());

  ASSERT_TRUE(ORFA_Init(1, kRate, 0)) << ORFA_ErrorGetCode();
  uint32_t source = testkit::MemoryStreamFloat(signal, kRate, 2);
  uint32_t mixer = MixerOf(source, ORFA_MIXER_POSITION_HISTORY);
  ASSERT_NE(mixer, 0u);
  EXPECT_EQ(ORFA_ChannelGetDevice(mixer), 1u);

  std::string capture_path = daemon_.dir + "/capture.raw";
  pid_t recorder = testkit::StartMonitorRecording(daemon_, capture_path);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Where the noise starts in the mix: a position sync there fires when it is heard.
  const uint64_t onset = kRate * 3 / 10;
  SyncNote note;
  note.capture = capture_path;
  ASSERT_NE(ORFA_ChannelSetSync(mixer, ORFA_SYNC_POS, onset * 8, NoteCapture, &note), 0u);
  ASSERT_TRUE(ORFA_ChannelPlay(mixer, FALSE));
  // The recording's length is read before and after the positions, so that however
  // long this thread is held up between the reads, what was recorded when heard was
  // read lies between the two.
  struct Sample {
    uint64_t captured_before, heard, source_heard, heard_after, captured_after;
  };
  std::vector<Sample> samples;
  ORFA_INFO info{};
  uint32_t latency_ms = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ORFA_ChannelIsActive(mixer) != ORFA_ACTIVE_STOPPED && std::chrono::steady_clock::now() < deadline) {
    uint64_t captured_before = testkit::CapturedFrames(capture_path);
    uint64_t heard = ORFA_ChannelGetPosition(mixer, ORFA_POS_BYTE) / 8;
    uint64_t source_heard = ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE) / 8;
    uint64_t heard_after = ORFA_ChannelGetPosition(mixer, ORFA_POS_BYTE) / 8;
    samples.push_back({captured_before, heard, source_heard, heard_after, testkit::CapturedFrames(capture_path)});
    ASSERT_TRUE(ORFA_GetInfo(&info));
    latency_ms = std::max(latency_ms, info.latency_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ORFA_ChannelIsActive(mixer), ORFA_ACTIVE_STOPPED) << "the mixer did not end";
  const bool whole = testkit::WaitForRecording(capture_path, reference, 10);
  testkit::StopMonitorRecording(recorder);
  EXPECT_TRUE(whole) << "the monitor did not record the whole mix";
  EXPECT_GT(latency_ms, 0u);
  EXPECT_GT(info.device_buffer_ms, 0u);
  EXPECT_EQ(info.lost, 0u);

  std::vector<float> capture = testkit::ReadRawFloats(capture_path);
  long offset = testkit::AlignCapture(capture, reference);
  ASSERT_GE(offset, 0) << "the monitor recorded only silence (" << capture.size() / 2 << " frames)";
  // A server starved of data (an underrun) plays a gap of silence into the recording.
  EXPECT_LT(testkit::ResidualDb(capture, offset, reference), -100.0) << info.underruns << " underruns while it played";

  // While it played, what was reported heard lay within the latency and one update
  // period of what the monitor had recorded.
  const double tolerance = double(latency_ms + ORFA_GetConfig(ORFA_CONFIG_UPDATEPERIOD)) * kRate / 1000;
  int checked = 0;
  for (const Sample &s : samples) {
    if (s.heard == 0 || s.heard * 2 >= signal.size()) continue;
    EXPECT_GE(double(s.heard), double(s.captured_before) - double(offset) - tolerance) << "heard " << s.heard;
    EXPECT_LE(double(s.heard), double(s.captured_after) - double(offset) + tolerance) << "heard " << s.heard;
    // The source's heard position (its position history) lies where the mixer's was
    // read just before and after it.
    EXPECT_GE(s.source_heard + 48, s.heard);
    EXPECT_LE(s.source_heard, s.heard_after + 48);
    checked++;
  }
  EXPECT_GT(checked, 10);
  ASSERT_GT(note.captured.load(), 0u) << "the position sync did not fire";
  EXPECT_NEAR(double(note.captured.load()) - double(offset), double(onset), tolerance);

  ORFA_StreamFree(mixer);
  ORFA_StreamFree(source);
  EXPECT_TRUE(ORFA_Free());
  ASSERT_TRUE(ORFA_SetDevice(0));
  ORFA_StreamFree(ref_mixer);
  ORFA_StreamFree(ref_source);
  EXPECT_TRUE(ORFA_Free());
}

}  // namespace
