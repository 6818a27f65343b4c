// Thread stress of mixer streams on a real-time device. One thread pulls a counter
// mixer (one counter source, checked frame by frame) and a decoding mixer that others
// keep changing; the device's update thread plays a third mixer. Other threads attach
// and remove sources on the changing mixers, and set attributes, flags, envelopes,
// matrices, positions and syncs on every source, the counter source included (with
// calls that leave its data as it is).
//
// With --free: mixers (free and replace the changing mixers, the playing one included,
// while sources are attached to them), sources (free attached sources without removing
// them first), moves (one channel attached to a mixer, removed and attached to another, over
// and over, while other threads pause and resume it, set and remove its syncs and pull
// both mixers: each attach may get the record the last removal freed).
#include "pendrel.h"
#include "stress/stress_common.h"

namespace {

using stress::Rng;

constexpr uint32_t kRate = 44100;
constexpr uint32_t kPull = 1024;  // frames per pull

stress::Options g_options;
stress::Clock *g_clock;
stress::Slots<2> g_mixers;     // 0: decoding, 1: playing
stress::Slots<12> g_sources;   // sources of those mixers (or just made, or freed)
uint32_t g_counter_source;
std::atomic<uint32_t> g_sync_calls{0};
uint32_t g_moving;            // the channel that moves between two mixers
uint32_t g_move_mixers[2];    // decoding mixers of one format, so their records are alike

std::vector<float> MakeTone(uint32_t frames, uint32_t chans) {
  std::vector<float> tone(size_t(frames) * chans);
  for (size_t i = 0; i < tone.size(); i++) tone[i] = float(i % 97) / 97.0f - 0.5f;
  return tone;
}
const std::vector<float> g_tone = MakeTone(4410, 6);

uint32_t MakeMixer(bool decoding) {
  uint32_t flags = ORFA_SAMPLE_FLOAT | ORFA_MIXER_POSITION_HISTORY;
  uint32_t mixer = ORFA_Mixer_StreamCreate(kRate, 2, flags | (decoding ? ORFA_STREAM_DECODE : 0));
  if (mixer && !decoding) ORFA_ChannelPlay(mixer, 0);
  return mixer;
}

// A mixer-time sync that calls back into the add-on from inside the cycle; on a
// changing source (user not null) it now and then removes its own source there.
void SyncProc(uint32_t, uint32_t channel, uint32_t, void *user) {
  uint32_t calls = ++g_sync_calls;
  ORFA_Mixer_ChannelGetPosition(channel, ORFA_POS_BYTE);
  ORFA_Mixer_ChannelFlags(channel, 0, 0);
  if (user && calls % 16 == 0) ORFA_Mixer_ChannelRemove(channel);
}

// Frames of source data are made on this thread; attaching happens on any.
uint32_t MakeSource(Rng &rng) {
  uint32_t chans = 1 + rng.Below(6);
  static const uint32_t kRates[] = {22050, 44100, 48000, 96000};
  uint32_t flags = ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT;
  if (rng.Below(2)) flags |= ORFA_SAMPLE_LOOP;
  return ORFA_StreamCreateMemory(g_tone.data(), uint64_t(4410) * chans * 4, kRates[rng.Below(4)],
                                 chans, flags);
}

void Attacher(uint32_t seed) {
  Rng rng{seed};
  while (g_clock->Running()) {
    uint32_t source = MakeSource(rng);
    uint32_t mixer = g_mixers.Any(rng);
    static const uint32_t kFlags[] = {0,
                                      ORFA_MIXER_SOURCE_BUFFER,
                                      ORFA_MIXER_SOURCE_MATRIX,
                                      ORFA_MIXER_SOURCE_PAUSE,
                                      ORFA_MIXER_SOURCE_AUTOFREE,
                                      ORFA_MIXER_SOURCE_DOWNMIX | ORFA_MIXER_SOURCE_BUFFER,
                                      ORFA_MIXER_SOURCE_LIMIT,
                                      ORFA_MIXER_SPEAKER_PAIR(1)};
    uint32_t flags = kFlags[rng.Below(8)];
    uint64_t start = rng.Below(4) == 0 ? rng.Below(8192) * 8 : 0;
    if (!ORFA_Mixer_StreamAddChannelEx(mixer, source, flags, start, 0)) {
      ORFA_StreamFree(source);
      continue;
    }
    uint32_t old = g_sources.Swap(rng.Below(12), source);
    if (old) {
      // Without the free mode an old source leaves its mixer before its stream goes.
      if (!g_options.free_sources || rng.Below(2)) ORFA_Mixer_ChannelRemove(old);
      ORFA_StreamFree(old);
    }
    stress::Pause(200 + rng.Below(800));
  }
}

// Calls that change how a source is mixed, on a changing source or the counter source.
void ChangeSource(Rng &rng, uint32_t source) {
  switch (rng.Below(12)) {
    case 0: ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_FREQ, 30000.0f + rng.Below(30000)); break;
    case 1: ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_VOL, rng.Below(100) / 50.0f); break;
    case 2: ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_PAN, rng.Below(200) / 100.0f - 1); break;
    case 3: {
      EnvelopeNode nodes[3] = {{0, 1.0f}, {rng.Below(20000) * 8ull, 0.2f}, {200000, 1.0f}};
      uint32_t type = 1 + rng.Below(3);
      ORFA_Mixer_ChannelSetEnvelope(source, type | (rng.Below(2) ? ORFA_MIXER_ENV_LOOP : 0),
                                    rng.Below(4) ? nodes : nullptr, 3);
      break;
    }
    case 4: ORFA_Mixer_ChannelSetEnvelopePos(source, 1 + rng.Below(3), rng.Below(100000)); break;
    case 5: ORFA_Mixer_ChannelSetPosition(source, rng.Below(4000) * 4, ORFA_POS_BYTE); break;
    case 6: ORFA_Mixer_ChannelFlags(source, rng.Next(), ORFA_MIXER_SOURCE_PAUSE); break;
    case 7: ORFA_Mixer_ChannelFlags(source, rng.Next(), ORFA_MIXER_SOURCE_BUFFER); break;
    case 8: {
      float matrix[2 * 6];
      for (float &m : matrix) m = rng.Below(100) / 100.0f;
      ORFA_Mixer_ChannelSetMatrix(source, matrix);
      break;
    }
    default: ORFA_ChannelSetPosition(source, rng.Below(4000) * 4, ORFA_POS_BYTE); break;
  }
}

// A sync of any type, heard-time, mix-time, one-time or called with its offset. The
// attribute sync fires on the thread that sets an attribute, outside any cycle.
uint32_t SetAnySync(Rng &rng, uint32_t source, bool may_remove) {
  static const uint32_t kTypes[] = {ORFA_SYNC_POS,         ORFA_SYNC_END,
                                    ORFA_SYNC_ATTRIB,      ORFA_MIXER_SYNC_STALL,
                                    ORFA_MIXER_SYNC_ENV_END, ORFA_MIXER_SYNC_ENV_NODE};
  static const uint32_t kFlags[] = {0, ORFA_SYNC_MIXTIME, ORFA_SYNC_ONETIME,
                                    ORFA_SYNC_ONETIME | ORFA_SYNC_MIXTIME, ORFA_MIXER_SYNC_OFFSET};
  uint32_t type = kTypes[rng.Below(6)] | kFlags[rng.Below(5)];
  return ORFA_Mixer_ChannelSetSync(source, type, rng.Below(20000) * 8ull, SyncProc,
                                   may_remove ? &g_sync_calls : nullptr);
}

// Calls that read, or set syncs; safe on the counter source.
void WatchSource(Rng &rng, uint32_t source, std::vector<uint32_t> &syncs, bool may_remove) {
  uint8_t buffer[4096];
  float matrix[2 * 6];
  float value;
  switch (rng.Below(10)) {
    case 0: ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE); break;
    case 1: ORFA_Mixer_ChannelGetPositionEx(source, ORFA_POS_BYTE, rng.Below(4000) * 8); break;
    case 2: ORFA_Mixer_ChannelGetData(source, buffer, sizeof buffer); break;
    case 3: ORFA_Mixer_ChannelGetLevel(source); break;
    case 4: ORFA_Mixer_ChannelGetMatrix(source, matrix); break;
    case 5: ORFA_Mixer_ChannelGetEnvelopePos(source, 1 + rng.Below(3), &value); break;
    case 6: ORFA_Mixer_ChannelGetMixer(source); break;
    case 7:
    case 8: {
      uint32_t sync = SetAnySync(rng, source, may_remove);
      if (sync) syncs.push_back(source), syncs.push_back(sync);
      break;
    }
    default:
      if (!syncs.empty()) {
        uint32_t sync = syncs.back();
        syncs.pop_back();
        uint32_t channel = syncs.back();
        syncs.pop_back();
        ORFA_Mixer_ChannelRemoveSync(channel, sync);
      }
      break;
  }
}

void Controller(uint32_t seed) {
  Rng rng{seed};
  std::vector<uint32_t> syncs;
  while (g_clock->Running()) {
    uint32_t source = g_sources.Any(rng);
    if (rng.Below(2)) ChangeSource(rng, source);
    WatchSource(rng, source, syncs, true);
    WatchSource(rng, g_counter_source, syncs, false);
    if (rng.Below(3) == 0) {
      // The counter source's volume and rate set to what they are: no change to its data.
      ORFA_ChannelSetAttribute(g_counter_source, ORFA_ATTRIB_VOL, 1.0f);
      ORFA_ChannelSetAttribute(g_counter_source, ORFA_ATTRIB_FREQ, float(kRate));
    }
    if (syncs.size() > 64) syncs.erase(syncs.begin(), syncs.begin() + 32);
    stress::Pause(100 + rng.Below(300));
  }
}

// Frees and replaces the changing mixers while the others attach to them and pull them.
void MixerFreer(uint32_t seed) {
  Rng rng{seed};
  while (g_clock->Running()) {
    stress::Pause(5000 + rng.Below(20000));
    size_t which = rng.Below(2);
    uint32_t old = g_mixers.Swap(which, MakeMixer(which == 0));
    ORFA_StreamFree(old);
  }
}

// The moving channel: attached to one mixer, removed, attached to the other, removed, and
// now and then to the playing mixer, whose syncs wait for the device's clock.
void Mover(uint32_t seed) {
  Rng rng{seed};
  static const uint32_t kFlags[] = {0, ORFA_MIXER_SOURCE_LIMIT, ORFA_MIXER_SOURCE_BUFFER,
                                    ORFA_MIXER_SOURCE_PAUSE};
  while (g_clock->Running()) {
    const uint32_t mixers[] = {g_move_mixers[0], g_move_mixers[1],
                               rng.Below(4) ? g_move_mixers[0] : g_mixers.at[1].load()};
    for (uint32_t mixer : mixers) {
      ORFA_Mixer_StreamAddChannel(mixer, g_moving, kFlags[rng.Below(4)]);
      if (rng.Below(2)) stress::Pause(rng.Below(50));
      ORFA_Mixer_ChannelRemove(g_moving);
    }
  }
}

// Pauses and resumes the moving channel, reads its flags and makes it the limiting source,
// beside a second source of each mixer that stays.
void MovePauser(uint32_t seed) {
  Rng rng{seed};
  while (g_clock->Running()) {
    switch (rng.Below(4)) {
      case 0: ORFA_Mixer_ChannelFlags(g_moving, rng.Next(), ORFA_MIXER_SOURCE_PAUSE); break;
      case 1: ORFA_Mixer_ChannelFlags(g_moving, 0, 0); break;
      case 2: ORFA_Mixer_ChannelFlags(g_moving, rng.Next(), ORFA_MIXER_SOURCE_LIMIT); break;
      default: ORFA_Mixer_ChannelGetMixer(g_moving); break;
    }
  }
}

// Sets and removes syncs of every type on the moving channel, and changes how it is mixed.
void MoveSyncer(uint32_t seed) {
  Rng rng{seed};
  while (g_clock->Running()) {
    uint32_t sync = SetAnySync(rng, g_moving, false);
    if (rng.Below(4) == 0) ChangeSource(rng, g_moving);
    if (sync && rng.Below(8)) ORFA_Mixer_ChannelRemoveSync(g_moving, sync);
  }
}

void MovePuller() {
  std::vector<float> buffer(256 * 2);
  while (g_clock->Running())
    for (uint32_t mixer : g_move_mixers) ORFA_ChannelGetData(mixer, buffer.data(), 256 * 8);
}

int Puller(uint32_t counter_mixer) {
  std::vector<float> buffer(kPull * 2);
  stress::CounterCheck check{"counter mixer"};
  uint64_t changing_frames = 0;
  while (g_clock->Running()) {
    uint32_t r = ORFA_ChannelGetData(counter_mixer, buffer.data(), kPull * 8);
    if (r == ORFA_FAIL32) {
      fprintf(stderr, "counter mixer: pull failed with error %d\n", ORFA_ErrorGetCode());
      return 1;
    }
    check.Take(buffer.data(), (r & 0x7FFFFFFF) / 8);
    r = ORFA_ChannelGetData(g_mixers.at[0].load(), buffer.data(), kPull * 8);
    if (r != ORFA_FAIL32) changing_frames += (r & 0x7FFFFFFF) / 8;
  }
  printf("counter mixer: %llu frames checked, %u faults; changing mixer: %llu frames\n",
         (unsigned long long)check.frames, check.faults, (unsigned long long)changing_frames);
  if (check.frames == 0) fprintf(stderr, "counter mixer: nothing pulled\n");
  return check.faults || check.frames == 0;
}

}  // namespace

int main(int argc, char **argv) {
  g_options = stress::ParseOptions(argc, argv);
  ORFA_SetConfig(ORFA_CONFIG_UPDATEPERIOD, 10);
  ORFA_SetConfig(ORFA_CONFIG_BUFFER, 100);
  if (!stress::InitDevice(kRate, 0)) return 1;
  stress::Clock clock(g_options.seconds);
  g_clock = &clock;

  stress::CounterStream counter;
  uint32_t counter_mixer = ORFA_Mixer_StreamCreate(kRate, 2, ORFA_SAMPLE_FLOAT | ORFA_STREAM_DECODE);
  g_counter_source = counter.Create(kRate);
  if (!ORFA_Mixer_StreamAddChannel(counter_mixer, g_counter_source, ORFA_MIXER_SOURCE_NORAMP |
                                                                        ORFA_MIXER_SOURCE_BUFFER)) {
    fprintf(stderr, "counter source: attach failed: %d\n", ORFA_ErrorGetCode());
    return 1;
  }
  g_mixers.Swap(0, MakeMixer(true));
  g_mixers.Swap(1, MakeMixer(false));

  std::vector<std::function<void()>> workers = {[] { Attacher(11); }, [] { Attacher(12); },
                                                [] { Controller(21); }, [] { Controller(22); }};
  if (g_options.free_mixers) workers.push_back([] { MixerFreer(31); });
  if (g_options.free_moves) {
    g_moving = ORFA_StreamCreateMemory(g_tone.data(), uint64_t(4410) * 2 * 4, kRate, 2,
                                       ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT | ORFA_SAMPLE_LOOP);
    for (uint32_t &mixer : g_move_mixers) {
      mixer = MakeMixer(true);
      // A source that stays, so the moving one is not always alone in its list.
      uint32_t stays = ORFA_StreamCreateMemory(g_tone.data(), uint64_t(4410) * 4, kRate, 1,
                                               ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT |
                                                   ORFA_SAMPLE_LOOP);
      ORFA_Mixer_StreamAddChannel(mixer, stays, ORFA_MIXER_SOURCE_AUTOFREE);
    }
    workers.push_back([] { Mover(41); });
    workers.push_back([] { MovePauser(42); });
    workers.push_back([] { MoveSyncer(43); });
    workers.push_back([] { MovePuller(); });
  }
  int failed = stress::Run(clock, workers, [&] { return Puller(counter_mixer); });

  printf("%u syncs called\n", g_sync_calls.load());
  if (!ORFA_ChannelIsActive(g_mixers.at[1].load())) {
    fprintf(stderr, "the playing mixer stopped\n");
    failed = 1;
  }
  ORFA_Free();
  ORFA_SetConfig(ORFA_CONFIG_UPDATEPERIOD, 100);
  ORFA_SetConfig(ORFA_CONFIG_BUFFER, 500);
  return failed;
}
