// The audio path allocates nothing once every source has been read once: decoding
// mixers of every sample format pulled for 1000 blocks, and playing mixers on device 0's
// real-time clock and on device 1 through the sound server, for two seconds each.
//
// Every malloc, calloc, realloc, aligned allocation and operator new (which allocates
// through malloc) on the threads being watched is counted: through the allocator's hooks
// in the sanitizer builds, whose allocator stays in place, and by a counting allocator
// put in front of the C library's in the others.
#include <gtest/gtest.h>

#include <malloc.h>
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/pulse_fixture.h"
#include "common/testkit.h"
#include "pendrel.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_ALLOCATOR 1
#else
#define SANITIZER_ALLOCATOR 0
#endif

namespace {

std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_allocations{0};
// Constant-initialised, so touching it never allocates; volatile, since the compiler takes
// malloc for a function that reads none of the program's variables.
thread_local volatile bool t_watched = false;

inline void Count() {
  if (t_watched && g_armed.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// Counts the allocations of the watched threads between Start and the returned count.
struct AllocationCount {
  void Start() {
    g_allocations = 0;
    g_armed = true;
  }
  uint64_t Stop() {
    g_armed = false;
    return g_allocations.load();
  }
};

}  // namespace

#if SANITIZER_ALLOCATOR
// The sanitizers' allocator calls these for every block it hands out or takes back.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
namespace {
void OnAllocation(const volatile void *, size_t) { Count(); }
void OnRelease(const volatile void *) {}
[[maybe_unused]] const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(OnAllocation, OnRelease);
}  // namespace
#else
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
  Count();
  return __libc_calloc(n, size);
}
void *realloc(void *block, size_t size) {
  Count();
  return __libc_realloc(block, size);
}
void *memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void **out, size_t alignment, size_t size) {
  void *block = memalign(alignment, size);
  if (!block) return ENOMEM;
  *out = block;
  return 0;
}
void free(void *block) { __libc_free(block); }
}

void *operator new(size_t size) {
  void *block = malloc(size ? size : 1);
  if (!block) throw std::bad_alloc();
  return block;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return malloc(size ? size : 1); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return malloc(size ? size : 1); }
void operator delete(void *block) noexcept { free(block); }
void operator delete[](void *block) noexcept { free(block); }
void operator delete(void *block, size_t) noexcept { free(block); }
void operator delete[](void *block, size_t) noexcept { free(block); }
#endif

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kBlockFrames = 480;

// What the count makes of one allocation on a watched thread and one on a thread not
// watched: 1 when it sees the build's allocator.
uint64_t CountOfOneWatchedAllocation() {
  AllocationCount count;
  count.Start();
  t_watched = true;
  void *volatile watched = malloc(24);
  t_watched = false;
  void *volatile unwatched = malloc(24);
  const uint64_t made = count.Stop();
  free(watched);
  free(unwatched);
  return made;
}

void Ignore(uint32_t, uint32_t, uint32_t, void *) {}
void IgnoreOffset(uint32_t, uint32_t, uint32_t, void *, uint64_t) {}

// A decoding user stream that delivers a tone and, every `period` calls, nothing: the
// source stalls and recovers again and again.
struct StallingTone {
  uint32_t period = 8;
  uint32_t calls = 0;
  uint64_t frame = 0;
  static uint32_t Proc(uint32_t, void *buffer, uint32_t length, void *user) {
    auto *s = static_cast<StallingTone *>(user);
    if (++s->calls % s->period == 0) return 0;
    float *out = static_cast<float *>(buffer);
    uint32_t frames = length / 8;
    for (uint32_t i = 0; i < frames; i++, s->frame++) {
      out[2 * i] = out[2 * i + 1] = 0.25f * float(sin(double(s->frame) * 0.05));
    }
    return frames * 8;
  }
};

// Looping sources of every kind: direct and resampled, 8, 16 and float samples, a
// matrix, a looping volume envelope with node syncs, a looping pan envelope, a tap,
// ORFA's position and end syncs on the source, relayed position syncs with the offset,
// and a source that stalls with stall syncs.
struct Sources {
  std::vector<uint32_t> taps;
  StallingTone stalling;
  uint32_t stall_stream = 0;

  bool Attach(uint32_t mixer) {
    const std::vector<float> tone = testkit::Sine(kRate / 2, 2, 440, kRate, 0.2);
    std::vector<int16_t> tone16(tone.size());
    std::vector<uint8_t> tone8(tone.size());
    for (size_t i = 0; i < tone.size(); i++) {
      tone16[i] = int16_t(tone[i] * 32767);
      tone8[i] = uint8_t(128 + int(tone[i] * 127));
    }
    const uint32_t loop = ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP;
    struct Plan {
      uint32_t stream;
      uint32_t flags;
    } plans[] = {
        {testkit::MemoryStreamFloat(tone, kRate, 2, loop), 0},
        {testkit::MemoryStreamFloat(tone, 48000, 2, loop), 0},
        {testkit::MemoryStream16(tone16, kRate, 2, loop), ORFA_MIXER_SOURCE_BUFFER},
        {testkit::MemoryStream16(tone16, 22050, 2, loop), ORFA_MIXER_SOURCE_MATRIX},
        {testkit::MemoryStream8(tone8, kRate, 2, loop), ORFA_MIXER_SOURCE_BUFFER},
        {testkit::MemoryStream8(tone8, 32000, 2, loop), 0},
        {testkit::MemoryStreamFloat(tone, 11025, 2, loop), ORFA_MIXER_SOURCE_MATRIX},
        {testkit::MemoryStreamFloat(tone, kRate, 2, loop), 0},
    };
    for (const Plan &plan : plans) {
      if (!plan.stream || !ORFA_Mixer_StreamAddChannel(mixer, plan.stream, plan.flags)) return false;
      if (plan.flags & ORFA_MIXER_SOURCE_BUFFER) taps.push_back(plan.stream);
    }
    EnvelopeNode volume[3] = {{0, 1.0f}, {3000, 0.2f}, {7000, 1.0f}};
    EnvelopeNode pan[2] = {{0, -0.5f}, {5000, 0.5f}};
    EnvelopeNode freq[2] = {{0, 1.0f}, {9000, 1.1f}};
    if (!ORFA_Mixer_ChannelSetEnvelope(plans[1].stream, ORFA_MIXER_ENV_VOL | ORFA_MIXER_ENV_LOOP, volume, 3) ||
        !ORFA_Mixer_ChannelSetEnvelope(plans[3].stream, ORFA_MIXER_ENV_PAN | ORFA_MIXER_ENV_LOOP, pan, 2) ||
        !ORFA_Mixer_ChannelSetEnvelope(plans[5].stream, ORFA_MIXER_ENV_FREQ | ORFA_MIXER_ENV_LOOP, freq, 2))
      return false;
    float matrix[2 * 2] = {0.7f, 0.3f, 0.3f, 0.7f};
    if (!ORFA_Mixer_ChannelSetMatrix(plans[3].stream, matrix)) return false;
    auto *offset = reinterpret_cast<ORFA_SYNCPROC *>(reinterpret_cast<void (*)(void)>(IgnoreOffset));
    if (!ORFA_Mixer_ChannelSetSync(plans[1].stream, ORFA_MIXER_SYNC_ENV_NODE, 0, Ignore, nullptr) ||
        !ORFA_Mixer_ChannelSetSync(plans[0].stream, ORFA_SYNC_POS, 4000, Ignore, nullptr) ||
        !ORFA_Mixer_ChannelSetSync(plans[0].stream, ORFA_SYNC_END, 0, Ignore, nullptr) ||
        !ORFA_Mixer_ChannelSetSync(plans[2].stream, ORFA_SYNC_POS | ORFA_MIXER_SYNC_OFFSET, 4000, offset, nullptr))
      return false;
    stall_stream = ORFA_StreamCreate(kRate, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT, StallingTone::Proc, &stalling);
    return stall_stream && ORFA_Mixer_StreamAddChannel(mixer, stall_stream, 0) &&
           ORFA_Mixer_ChannelSetSync(stall_stream, ORFA_MIXER_SYNC_STALL, 0, Ignore, nullptr);
  }

  // What an application asks of the taps beside each block.
  void ReadTaps(uint8_t *scratch, uint32_t bytes) const {
    for (uint32_t tap : taps) ORFA_Mixer_ChannelGetData(tap, scratch, bytes);
  }
};

struct Format {
  const char *name;
  uint32_t flags;
  uint32_t sample_size;
};
void PrintTo(const Format &format, std::ostream *out) { *out << format.name; }

class DecodingMixerAllocations : public testkit::HostTest, public ::testing::WithParamInterface<Format> {};

TEST_P(DecodingMixerAllocations, NoneAfterEverySourceWasReadOnce) {
  ASSERT_EQ(CountOfOneWatchedAllocation(), 1u) << "the count does not see the allocator";
  const Format format = GetParam();
  uint32_t mixer = ORFA_Mixer_StreamCreate(kRate, 2, ORFA_STREAM_DECODE | ORFA_MIXER_POSITION_HISTORY | format.flags);
  ASSERT_NE(mixer, 0u);
  Sources sources;
  ASSERT_TRUE(sources.Attach(mixer));
  const uint32_t bytes = kBlockFrames * 2 * format.sample_size;
  std::vector<uint8_t> block(bytes), tap(4096);

  t_watched = true;
  AllocationCount count;
  // Two blocks: the first sizes what the mixer keeps for its blocks (read buffer, sum,
  // position marks for the history); the second finds the filter windows full, and a
  // resampled source reads its most. Every loop, envelope turn, sync and stall comes after.
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(ORFA_ChannelGetData(mixer, block.data(), bytes), bytes);
    sources.ReadTaps(tap.data(), uint32_t(tap.size()));
  }
  count.Start();
  for (int i = 0; i < 1000; i++) {
    ORFA_ChannelGetData(mixer, block.data(), bytes);
    sources.ReadTaps(tap.data(), uint32_t(tap.size()));
  }
  const uint64_t allocations = count.Stop();
  t_watched = false;
  EXPECT_EQ(allocations, 0u) << format.name << " mixer, over 1000 blocks";
  EXPECT_GT(sources.stalling.calls, 1000u);
  EXPECT_TRUE(ORFA_StreamFree(mixer));
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodingMixerAllocations,
                         ::testing::Values(Format{"8-bit", ORFA_SAMPLE_8BITS, 1}, Format{"16-bit", 0, 2},
                                           Format{"float", ORFA_SAMPLE_FLOAT, 4}),
                         [](const ::testing::TestParamInfo<Format> &info) {
                           return std::string(info.param.flags & ORFA_SAMPLE_FLOAT   ? "Float"
                                              : info.param.flags & ORFA_SAMPLE_8BITS ? "Eight"
                                                                                     : "Sixteen");
                         });

// Marks the thread it runs on, the device's update thread, as watched.
std::atomic<bool> g_update_thread_watched{false};
void WatchThisThread(uint32_t, uint32_t, uint32_t, void *) {
  t_watched = true;
  g_update_thread_watched = true;
}

// A playing float mixer of the sources above: the allocations on the thread that steps
// the device's clock, fills the buffers and (device 1) writes to the server, over two
// seconds after a second of warm-up; the count of each second goes to `seen`.
uint64_t AllocationsWhilePlaying(uint32_t device, std::string *seen) {
  ORFA_SetConfig(ORFA_CONFIG_UPDATEPERIOD, 10);
  ORFA_SetConfig(ORFA_CONFIG_BUFFER, 100);
  if (!ORFA_Init(int(device), kRate, 0)) {
    *seen = "ORFA_Init failed";
    return ~0ull;
  }
  uint64_t made = ~0ull;
  g_update_thread_watched = false;
  uint32_t mixer = ORFA_Mixer_StreamCreate(kRate, 2, ORFA_SAMPLE_FLOAT);
  Sources sources;
  sources.stalling.period = 32;  // a few heard-time events in flight at a time
  if (!mixer || !sources.Attach(mixer) ||
      !ORFA_ChannelSetSync(mixer, ORFA_SYNC_POS, 0, WatchThisThread, nullptr) ||
      !ORFA_ChannelSetSync(mixer, ORFA_SYNC_POS, 12 * kRate, Ignore, nullptr) ||
      !ORFA_ChannelPlay(mixer, FALSE)) {
    *seen = "the playing mixer could not be set up";
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    *seen = "allocations per second:";
    made = 0;
    for (int second = 0; second < 2; second++) {
      AllocationCount count;
      count.Start();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const uint64_t in_second = count.Stop();
      made += in_second;
      *seen += " " + std::to_string(in_second);
    }
    if (!g_update_thread_watched || ORFA_ChannelGetPosition(mixer, ORFA_POS_BYTE) < uint64_t(kRate) * 8) {
      *seen = "the mixer was not heard for a second";
      made = ~0ull;
    }
  }
  ORFA_Free();
  ORFA_SetConfig(ORFA_CONFIG_UPDATEPERIOD, 100);
  ORFA_SetConfig(ORFA_CONFIG_BUFFER, 500);
  return made;
}

TEST(PlayingMixerAllocations, NoneOnDevice0sRealTimeClock) {
  ASSERT_EQ(CountOfOneWatchedAllocation(), 1u) << "the count does not see the allocator";
  std::string seen;
  EXPECT_EQ(AllocationsWhilePlaying(0, &seen), 0u) << seen;
}

using ServerPlayingMixerAllocations = testkit::WithPulseDaemon<>;

TEST_F(ServerPlayingMixerAllocations, NoneOnDevice1) {
  ASSERT_EQ(CountOfOneWatchedAllocation(), 1u) << "the count does not see the allocator";
  std::string seen;
  EXPECT_EQ(AllocationsWhilePlaying(1, &seen), 0u) << seen;
}

}  // namespace
