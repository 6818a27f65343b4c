// Thread stress of split streams. One thread reads two splits of a counter source in
// step (one plain, one with its channels swapped; neither more than one read ahead of
// the other), checked frame by frame, and the splits of a second, changing source, one
// of them through a decoding mixer. Other threads create and free splits of both
// sources, reset and move the changing ones, set and remove their syncs, and ask for
// splits, sources and available data.
//
// With --free: splits (free and replace the changing source while the others create,
// reset, read and free its splits).
#include "pendrel.h"
#include "stress/stress_common.h"

namespace {

using stress::Rng;

constexpr uint32_t kRate = 44100;
constexpr uint32_t kPull = 512;  // frames per pull

stress::Options g_options;
stress::Clock *g_clock;
std::atomic<uint32_t> g_source{0};  // the changing source
stress::Slots<8> g_splits;          // splits of the changing source
stress::Slots<4> g_counter_extras;  // splits of the counter source nobody reads
uint32_t g_counter_source;
uint32_t g_mixer;                   // decoding mixer with changing splits as sources

std::vector<int16_t> MakeRamp(uint32_t frames, uint32_t chans) {
  std::vector<int16_t> ramp(size_t(frames) * chans);
  for (size_t i = 0; i < ramp.size(); i++) ramp[i] = int16_t(i * 13);
  return ramp;
}
const std::vector<int16_t> g_ramp = MakeRamp(8820, 4);

uint32_t MakeChangingSource() {
  return ORFA_StreamCreateMemory(g_ramp.data(), g_ramp.size() * 2, kRate, 4,
                                 ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP);
}

uint32_t MakeSplit(Rng &rng, uint32_t source) {
  static const int32_t kMaps[][4] = {{0, 1, -1}, {3, 2, 1, 0}, {2, -1}, {1, 1, 0, -1}};
  int32_t map[5] = {};
  uint32_t pick = rng.Below(5);
  if (pick < 4) {
    memcpy(map, kMaps[pick], sizeof kMaps[pick]);
    map[4] = -1;
  }
  uint32_t flags = ORFA_STREAM_DECODE | (rng.Below(4) == 0 ? ORFA_SPLIT_BUFFERED_ONLY : 0);
  return ORFA_Split_StreamCreate(source, flags, pick < 4 ? map : nullptr);
}

void Creator(uint32_t seed) {
  Rng rng{seed};
  while (g_clock->Running()) {
    uint32_t split = MakeSplit(rng, g_source.load());
    if (split) {
      if (rng.Below(3) == 0) ORFA_Mixer_StreamAddChannel(g_mixer, split, 0);
      ORFA_StreamFree(g_splits.Swap(rng.Below(8), split));
    }
    if (rng.Below(4) == 0) {
      uint32_t extra = ORFA_Split_StreamCreate(g_counter_source, ORFA_STREAM_DECODE, nullptr);
      ORFA_StreamFree(g_counter_extras.Swap(rng.Below(4), extra));
    }
    stress::Pause(300 + rng.Below(1000));
  }
}

std::atomic<uint32_t> g_sync_calls{0};
void CountSync(uint32_t, uint32_t, uint32_t, void *) { ++g_sync_calls; }

// A sync of the changing splits' kinds: relayed from the source channel, in mix time or
// heard, once or every time.
uint32_t SetSplitSync(Rng &rng, uint32_t split) {
  static const uint32_t kTypes[] = {ORFA_SYNC_POS, ORFA_SYNC_END, ORFA_SYNC_POS | ORFA_SYNC_MIXTIME,
                                    ORFA_SYNC_END | ORFA_SYNC_MIXTIME | ORFA_SYNC_ONETIME,
                                    ORFA_SYNC_POS | ORFA_SYNC_ONETIME};
  return ORFA_ChannelSetSync(split, kTypes[rng.Below(5)], rng.Below(8820) * 8ull, CountSync,
                             nullptr);
}

void Resetter(uint32_t seed) {
  Rng rng{seed};
  uint32_t list[16];
  std::vector<uint32_t> syncs;  // split, sync, split, sync...
  while (g_clock->Running()) {
    uint32_t split = g_splits.Any(rng);
    switch (rng.Below(10)) {
      case 0: ORFA_Split_StreamReset(g_source.load()); break;
      case 1: ORFA_Split_StreamReset(split); break;
      case 2: ORFA_Split_StreamResetEx(split, rng.Below(4000) * 8); break;
      case 3: ORFA_ChannelSetPosition(split, rng.Below(2000) * 8, ORFA_SPLIT_POS_RESET); break;
      case 4: ORFA_Split_StreamGetSplits(g_source.load(), list, 16); break;
      case 5: ORFA_Split_StreamGetSource(split); break;
      case 6:
        ORFA_Split_StreamGetAvailable(split);
        ORFA_Split_StreamGetAvailable(g_counter_source);
        break;
      case 7:
        if (uint32_t sync = SetSplitSync(rng, split)) syncs.push_back(split), syncs.push_back(sync);
        break;
      case 8:
        if (!syncs.empty()) {
          ORFA_ChannelRemoveSync(syncs[syncs.size() - 2], syncs.back());
          syncs.resize(syncs.size() - 2);
        }
        break;
      default:
        ORFA_Split_StreamGetSplits(g_counter_source, list, 16);
        ORFA_Split_StreamGetAvailable(g_counter_extras.Any(rng));
        break;
    }
    if (syncs.size() > 64) syncs.erase(syncs.begin(), syncs.begin() + 32);
    stress::Pause(50 + rng.Below(200));
  }
}

// Frees and replaces the changing source while its splits are in use.
void SourceFreer(uint32_t seed) {
  Rng rng{seed};
  while (g_clock->Running()) {
    stress::Pause(5000 + rng.Below(20000));
    ORFA_StreamFree(g_source.exchange(MakeChangingSource()));
  }
}

int Reader(uint32_t plain, uint32_t swapped) {
  std::vector<float> buffer(kPull * 2);
  std::vector<uint8_t> bytes(kPull * 16);
  stress::CounterCheck plain_check{"plain split"}, swapped_check{"swapped split"};
  swapped_check.swapped = true;
  Rng rng{5};
  uint64_t changing_bytes = 0;
  while (g_clock->Running()) {
    // A read that gives way to a control call on the source delivers nothing, so the two
    // are kept in step: one that fell a whole ring behind would rightly lose data.
    uint32_t r;
    if (plain_check.frames <= swapped_check.frames) {
      r = ORFA_ChannelGetData(plain, buffer.data(), kPull * 8);
      if (r != ORFA_FAIL32) plain_check.Take(buffer.data(), (r & 0x7FFFFFFF) / 8);
    }
    if (swapped_check.frames <= plain_check.frames) {
      r = ORFA_ChannelGetData(swapped, buffer.data(), kPull * 8);
      if (r != ORFA_FAIL32) swapped_check.Take(buffer.data(), (r & 0x7FFFFFFF) / 8);
    }
    for (int i = 0; i < 2; i++) {
      r = ORFA_ChannelGetData(g_splits.Any(rng), bytes.data(), uint32_t(bytes.size()));
      if (r != ORFA_FAIL32) changing_bytes += r & 0x7FFFFFFF;
    }
    ORFA_ChannelGetData(g_mixer, buffer.data(), kPull * 8);
  }
  printf("plain split: %llu frames, %u faults; swapped split: %llu frames, %u faults; "
         "changing splits: %llu bytes\n",
         (unsigned long long)plain_check.frames, plain_check.faults,
         (unsigned long long)swapped_check.frames, swapped_check.faults,
         (unsigned long long)changing_bytes);
  bool empty = plain_check.frames == 0 || swapped_check.frames == 0;
  if (empty) fprintf(stderr, "counter splits: nothing read\n");
  return plain_check.faults || swapped_check.faults || empty;
}

}  // namespace

int main(int argc, char **argv) {
  g_options = stress::ParseOptions(argc, argv);
  if (!stress::InitDevice(kRate, ORFA_DEVICE_MANUAL_CLOCK)) return 1;
  stress::Clock clock(g_options.seconds);
  g_clock = &clock;

  stress::CounterStream counter;
  g_counter_source = counter.Create(kRate);
  int32_t swap[] = {1, 0, -1};
  uint32_t plain = ORFA_Split_StreamCreate(g_counter_source, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT,
                                           nullptr);
  uint32_t swapped = ORFA_Split_StreamCreate(g_counter_source,
                                             ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT, swap);
  g_source = MakeChangingSource();
  g_mixer = ORFA_Mixer_StreamCreate(kRate, 2, ORFA_SAMPLE_FLOAT | ORFA_STREAM_DECODE);
  if (!plain || !swapped || !g_source.load() || !g_mixer) {
    fprintf(stderr, "setup failed: %d\n", ORFA_ErrorGetCode());
    return 1;
  }

  std::vector<std::function<void()>> workers = {[] { Creator(11); }, [] { Creator(12); },
                                                [] { Resetter(21); }, [] { Resetter(22); }};
  if (g_options.free_splits) workers.push_back([] { SourceFreer(31); });
  int failed = stress::Run(clock, workers, [&] { return Reader(plain, swapped); });
  printf("%u split syncs called\n", g_sync_calls.load());
  ORFA_Free();
  return failed;
}
