// API-sequence fuzzer. Each input is a program of calls on a fresh manual-clock
// device: every byte group picks one call and its arguments. Handles come from a
// small pool of everything made in the run (live or freed), plus 0, sync handles
// (the wrong kind) and values never handed out. Stream procedures and syncs run
// the next call of the program from inside the mix cycle, up to a fixed depth, so
// re-entrant use is fuzzed as much as the plain calls.
//
// PENDREL_FUZZ_AVOID (a comma list, see open_finds.txt) keeps the program away from
// faults that are known and not yet mended, so that a short run can look for new ones:
//   free-in-callback  no stream is freed from inside a callback
//   pull-in-callback  no channel data is read, refilled or skipped from inside a callback
//   prompt-update     no mixer refills at once when a source resumes
// PENDREL_FUZZ_TRACE=1 in the environment prints each call and the handles it
// picked, nested calls indented, to read a reproducer.
//
// Built with libFuzzer where clang is present (PENDREL_FUZZ); otherwise a replay
// program runs the seed corpus as a test in every configuration.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/alloc_failure.h"
#include "pendrel.h"

namespace {

constexpr size_t kMaxCalls = 400;
constexpr int kMaxDepth = 3;
constexpr size_t kMaxHandles = 64;
constexpr size_t kMaxUserStreams = 16;
constexpr uint32_t kMaxFrames = 4096;
constexpr uint32_t kMaxChans = 40;

struct Program {
  const uint8_t *data;
  size_t size;
  size_t at;
  size_t calls;
  int depth;
  bool closing;  // ORFA_Free is tearing the device down: callbacks call nothing
};

// A stream whose procedure writes counting samples and may call into the API.
struct UserStream {
  uint32_t chans;
  uint32_t size;       // bytes per sample
  uint32_t frames;     // frames delivered so far
  uint32_t end_after;  // frames before it reports the end; 0: never
  bool reenter;
};

Program g_program;
uint32_t g_handles[kMaxHandles];
size_t g_handle_count;
uint32_t g_syncs[kMaxHandles];
size_t g_sync_count;
UserStream g_user_streams[kMaxUserStreams];
size_t g_user_stream_count;

// Scratch buffers: samples for memory streams, pulled data, matrices, nodes.
uint8_t g_samples[kMaxFrames * kMaxChans * 4 + 4];  // and a partial frame
uint8_t g_pulled[1 << 17];
float g_matrix[1024 * kMaxChans];
EnvelopeNode g_nodes[8];
uint32_t g_split_list[8];

// Rates within 24:1 of each other: past that, legal calls only make the runs slow.
const uint32_t kRates[] = {44100, 48000, 22050, 8000, 96000, 11025, 16000, 192000};
const float kValues[] = {0.0f, 1.0f, 0.5f, -1.0f, 2.0f, 44100.0f, 12000.0f, 96000.0f, -0.25f,
                         1e-30f, 1e30f, INFINITY, -INFINITY, NAN, 0.75f, 100.0f};
// Rate attributes up to 192 kHz and frequency factors up to 8: past that (NaN counts as
// too fast) a source is read up to 16384 frames per mixer frame, which is right but makes
// every run slow.
const float kRateValues[] = {0.0f,     1.0f,     8000.0f,  22050.0f, 44100.0f, 48000.0f,
                             96000.0f, 192000.0f, -1.0f,   24000.0f, 1e-30f,   11025.0f,
                             16000.0f, 32000.0f, 88200.0f, 176400.0f};
const float kFactorValues[] = {0.0f, 1.0f, 0.5f, -1.0f, 2.0f, 4.0f, 0.25f, 1.5f,
                               3.0f, 1e-30f, 0.75f, 1.1f, 1.01f, 0.99f, 8.0f, 0.125f};

const char *const kCallNames[] = {
    "StreamCreateMemory", "StreamCreate(user)", "Mixer_StreamCreate", "Split_StreamCreate",
    "Mixer_StreamAddChannel(Ex)", "Mixer_ChannelFlags", "Mixer_ChannelRemove",
    "Mixer_ChannelGetPosition(Ex)", "Mixer_ChannelSetPosition", "Mixer_ChannelGetData/Level",
    "Mixer_ChannelSet/GetMatrix", "Mixer_ChannelSetEnvelope", "Mixer_ChannelSet/GetEnvelopePos",
    "Mixer_ChannelSetSync", "Mixer_ChannelRemoveSync", "ChannelSetSync", "ChannelGetData",
    "ChannelGetData", "ChannelPlay/Stop/Pause/Update", "Advance", "StreamFree",
    "ChannelSetAttribute", "ChannelSetPosition", "ChannelFlags", "Split_StreamGetSplits/...",
    "Split_StreamReset(Ex)", "SetConfig", "ChannelGetInfo/Length/Position",
    "ChannelRemoveSync", "FailAllocationAt"};
static_assert(sizeof kCallNames / sizeof kCallNames[0] == 30, "one name per call");
bool g_trace;
bool g_avoid_free_in_callback, g_avoid_pull_in_callback, g_avoid_prompt_update;

void ReadAvoidList() {
  const char *list = getenv("PENDREL_FUZZ_AVOID");
  if (!list) list = "";
  g_avoid_free_in_callback = strstr(list, "free-in-callback") != nullptr;
  g_avoid_pull_in_callback = strstr(list, "pull-in-callback") != nullptr;
  g_avoid_prompt_update = strstr(list, "prompt-update") != nullptr;
}
bool Nested() { return g_program.depth > 0; }

void Trace(const char *format, uint32_t value) {
  if (g_trace) fprintf(stderr, format, value);
}

uint8_t Byte() {
  Program &p = g_program;
  return p.at < p.size ? p.data[p.at++] : 0;
}
uint32_t Word16() { return uint32_t(Byte()) | uint32_t(Byte()) << 8; }
template <typename T, size_t N>
T Pick(const T (&table)[N]) {
  return table[Byte() % N];
}

void Remember(uint32_t *pool, size_t *count, uint32_t handle) {
  Trace(" -> %u", handle);
  if (!handle) return;
  if (*count < kMaxHandles) {
    pool[(*count)++] = handle;
  } else {
    pool[handle % kMaxHandles] = handle;
  }
}

// Mostly a handle made in this run, sometimes one that is no channel at all.
uint32_t PickHandle() {
  uint8_t b = Byte();
  uint32_t handle;
  switch (b & 7) {
    case 0: handle = 0; break;
    case 1: handle = g_sync_count ? g_syncs[(b >> 3) % g_sync_count] : 1; break;
    case 2: handle = (b & 8) ? 0xFFFFFFFFu : uint32_t(b) << 20; break;
    default: handle = g_handle_count ? g_handles[(b >> 3) % g_handle_count] : 0; break;
  }
  Trace(" %u", handle);
  return handle;
}
uint32_t PickSync() {
  uint8_t b = Byte();
  if ((b & 3) == 0) return PickHandle();
  return g_sync_count ? g_syncs[(b >> 2) % g_sync_count] : 0;
}

uint32_t PickSourceFlags() {
  static const uint32_t kBits[] = {ORFA_MIXER_SOURCE_BUFFER,   ORFA_MIXER_SOURCE_LIMIT,
                                   ORFA_MIXER_SOURCE_MATRIX,   ORFA_MIXER_SOURCE_PAUSE,
                                   ORFA_MIXER_SOURCE_AUTOFREE, ORFA_MIXER_SOURCE_DOWNMIX,
                                   ORFA_MIXER_SOURCE_NORAMP,   ORFA_MIXER_SPEAKER_FIRST};
  uint8_t b = Byte();
  uint32_t flags = 0;
  for (int i = 0; i < 8; i++)
    if (b & (1u << i)) flags |= kBits[i];
  uint8_t pair = Byte();
  if (pair & 0x10) flags |= ORFA_MIXER_SPEAKER_PAIR(pair & 0xF);
  if (pair & 0x20) flags |= ORFA_MIXER_SPEAKER_SECOND;
  return flags;
}

uint32_t PickFormat() {
  switch (Byte() % 3) {
    case 0: return ORFA_SAMPLE_8BITS;
    case 1: return 0;
    default: return ORFA_SAMPLE_FLOAT;
  }
}
uint32_t SampleSize(uint32_t flags) {
  return (flags & ORFA_SAMPLE_FLOAT) ? 4 : (flags & ORFA_SAMPLE_8BITS) ? 1 : 2;
}
// Mostly 1 to 8 channels, rarely past the matrix limit or past the host's.
uint32_t PickChans() {
  uint8_t b = Byte();
  if (b == 0xFF) return 2000;
  if (b >= 0xF0) return 33 + b % 8;
  return 1 + b % 8;
}

void Step();

// Runs the program's next call from inside a callback.
void Reenter() {
  Program &p = g_program;
  if (p.closing || p.depth >= kMaxDepth || p.at >= p.size) return;
  p.depth++;
  Step();
  p.depth--;
}

uint32_t UserProc(uint32_t, void *buffer, uint32_t length, void *user) {
  UserStream *s = static_cast<UserStream *>(user);
  uint32_t frame_bytes = s->chans * s->size;
  uint32_t frames = length / frame_bytes;
  bool end = false;
  if (s->end_after && s->frames + frames >= s->end_after) {
    frames = s->end_after - s->frames;
    end = true;
  }
  uint8_t *out = static_cast<uint8_t *>(buffer);
  for (uint32_t i = 0; i < frames * s->chans; i++) {
    uint32_t n = s->frames * s->chans + i;
    if (s->size == 1) {
      out[i] = uint8_t(n);
    } else if (s->size == 2) {
      int16_t v = int16_t(n * 37);
      memcpy(out + 2 * i, &v, 2);
    } else {
      float v = float(n % 200) / 100.0f - 1.0f;
      memcpy(out + 4 * i, &v, 4);
    }
  }
  s->frames += frames;
  if (s->reenter) Reenter();
  return frames * frame_bytes | (end ? ORFA_STREAMPROC_END : 0);
}

void SyncProc(uint32_t, uint32_t, uint32_t, void *) { Reenter(); }
void SyncProcEx(uint32_t, uint32_t, uint32_t, void *, uint64_t) { Reenter(); }
ORFA_SYNCPROC *SyncProcFor(uint32_t type) {
  if (type & (ORFA_SYNC_POSITION_ARG | ORFA_MIXER_SYNC_OFFSET))
    return reinterpret_cast<ORFA_SYNCPROC *>(reinterpret_cast<void (*)(void)>(SyncProcEx));
  return SyncProc;
}

uint32_t MakeMemoryStream() {
  uint32_t flags = PickFormat();
  uint32_t chans = PickChans();
  uint32_t rate = Pick(kRates);
  uint32_t frames = 64 + Word16() % (kMaxFrames - 63);
  uint8_t b = Byte();
  // Looping streams of at least 512 frames: every wrap is an event for the host and the
  // mixer's syncs, each queued one by one, so tiny loops only make the runs slow.
  if ((b & 2) && frames < 512) frames = 512;
  if (!(b & 1)) flags |= ORFA_STREAM_DECODE;
  if (b & 2) flags |= ORFA_SAMPLE_LOOP;
  uint32_t size = SampleSize(flags);
  uint64_t bytes = uint64_t(frames) * (chans > kMaxChans ? 1 : chans) * size;
  for (uint64_t i = 0; i < bytes; i++) g_samples[i] = uint8_t(i * 7 + b);
  if (b & 4) bytes += 1 + b % 3;  // a partial frame at the end
  return ORFA_StreamCreateMemory(g_samples, bytes, rate, chans, flags);
}

uint32_t MakeUserStream() {
  if (g_user_stream_count == kMaxUserStreams) return 0;
  uint32_t flags = PickFormat();
  uint32_t chans = 1 + Byte() % 8;
  uint32_t rate = Pick(kRates);
  uint8_t b = Byte();
  if (!(b & 1)) flags |= ORFA_STREAM_DECODE;
  UserStream &s = g_user_streams[g_user_stream_count++];
  s = UserStream{chans, SampleSize(flags), 0, (b & 2) ? Word16() : 0, (b & 4) != 0};
  return ORFA_StreamCreate(rate, chans, flags, UserProc, &s);
}

uint32_t MakeMixer() {
  static const uint32_t kBits[] = {ORFA_STREAM_DECODE,          ORFA_SAMPLE_FLOAT,
                                   ORFA_SAMPLE_8BITS,           ORFA_MIXER_PROMPT_UPDATE,
                                   ORFA_MIXER_POSITION_HISTORY, ORFA_MIXER_END_WHEN_IDLE,
                                   ORFA_MIXER_WHOLE_BLOCKS,     ORFA_STREAM_AUTOFREE};
  uint32_t rate = Pick(kRates);
  uint32_t chans = PickChans();
  uint8_t b = Byte();
  uint32_t flags = 0;
  for (int i = 0; i < 8; i++)
    if (b & (1u << i)) flags |= kBits[i];
  if (g_avoid_prompt_update) flags &= ~ORFA_MIXER_PROMPT_UPDATE;
  return ORFA_Mixer_StreamCreate(rate, chans, flags);
}

uint32_t MakeSplit() {
  uint32_t source = PickHandle();
  uint8_t b = Byte();
  uint32_t flags = 0;
  if (b & 1) flags |= ORFA_STREAM_DECODE;
  if (b & 2) flags |= ORFA_SPLIT_BUFFERED_ONLY;
  if (b & 4) flags |= ORFA_SAMPLE_LOOP;
  int32_t map[6];
  const int32_t *use = nullptr;
  if (b & 8) {
    uint32_t n = Byte() % 5;
    for (uint32_t i = 0; i < n; i++) map[i] = int32_t(Byte() % 10);
    map[n] = -1;
    use = map;
  }
  return ORFA_Split_StreamCreate(source, flags, use);
}

void SetEnvelope() {
  uint32_t channel = PickHandle();
  uint8_t b = Byte();
  uint32_t type = (b & 3) + ((b & 4) ? 0 : 1);  // 1-3 mostly, sometimes 0 or 4
  if (b & 8) type |= ORFA_MIXER_ENV_LOOP;
  uint32_t count = Byte() % 8;
  uint64_t position = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t step = Word16();
    position = (b & 16) ? position + step : step;  // in order, or anyhow
    g_nodes[i].position = position;
    g_nodes[i].value = (type & 0xFF) == ORFA_MIXER_ENV_FREQ ? Pick(kFactorValues) : Pick(kValues);
  }
  ORFA_Mixer_ChannelSetEnvelope(channel, type, (b & 32) ? nullptr : g_nodes, count);
}

void SetMixerSync() {
  static const uint32_t kTypes[] = {ORFA_SYNC_POS,         ORFA_SYNC_END,
                                    ORFA_SYNC_FREE,        ORFA_SYNC_ATTRIB,
                                    ORFA_MIXER_SYNC_STALL, ORFA_MIXER_SYNC_ENV_END,
                                    ORFA_MIXER_SYNC_ENV_NODE, 99};
  uint32_t channel = PickHandle();
  uint8_t b = Byte();
  uint32_t type = kTypes[b & 7];
  if (b & 0x10) type |= ORFA_SYNC_MIXTIME;
  if (b & 0x20) type |= ORFA_SYNC_ONETIME;
  if (b & 0x40) type |= ORFA_MIXER_SYNC_OFFSET;
  if (b & 0x80) type |= ORFA_SYNC_POSITION_ARG;
  uint64_t param = Word16();
  uint32_t sync = ORFA_Mixer_ChannelSetSync(channel, type, param, SyncProcFor(type), nullptr);
  Remember(g_syncs, &g_sync_count, sync);
}

void SetHostSync() {
  static const uint32_t kTypes[] = {ORFA_SYNC_POS, ORFA_SYNC_END, ORFA_SYNC_FREE, ORFA_SYNC_ATTRIB};
  uint32_t channel = PickHandle();
  uint8_t b = Byte();
  uint32_t type = kTypes[b & 3];
  if (b & 4) type |= ORFA_SYNC_MIXTIME;
  if (b & 8) type |= ORFA_SYNC_ONETIME;
  uint32_t sync = ORFA_ChannelSetSync(channel, type, Word16(), SyncProcFor(type), nullptr);
  Remember(g_syncs, &g_sync_count, sync);
}

void SetConfig() {
  static const uint32_t kOptions[] = {CONFIG_MIX_BUFFER, CONFIG_MIX_POSITION_HISTORY,
                                      CONFIG_SPLIT_BUFFER, ORFA_CONFIG_BUFFER};
  static const uint32_t kSettings[] = {0, 1, 2, 5, 6, 50, 100, 2000, 10000, 0xFFFFFFFFu};
  uint32_t option = Pick(kOptions);
  uint32_t value = Pick(kSettings);
  // The host's playback buffer stays within what one run can fill quickly.
  if (option == ORFA_CONFIG_BUFFER && (value < 50 || value > 500)) value = 100;
  ORFA_SetConfig(option, value);
}

void Step() {
  Program &p = g_program;
  if (p.calls++ >= kMaxCalls) {
    p.at = p.size;
    return;
  }
  uint8_t op = Byte();
  if (g_trace) fprintf(stderr, "\n%*s%s", 2 * p.depth, "", kCallNames[op % 30]);
  switch (op % 30) {
    case 0: Remember(g_handles, &g_handle_count, MakeMemoryStream()); break;
    case 1: Remember(g_handles, &g_handle_count, MakeUserStream()); break;
    case 2: Remember(g_handles, &g_handle_count, MakeMixer()); break;
    case 3: Remember(g_handles, &g_handle_count, MakeSplit()); break;
    case 4: {
      uint32_t mixer = PickHandle(), channel = PickHandle(), flags = PickSourceFlags();
      uint64_t start = (op & 0x20) ? Word16() : 0, length = (op & 0x40) ? Word16() : 0;
      if (op & 0x80)
        ORFA_Mixer_StreamAddChannel(mixer, channel, flags);
      else
        ORFA_Mixer_StreamAddChannelEx(mixer, channel, flags, start, length);
      break;
    }
    case 5: {
      uint32_t channel = PickHandle(), flags = PickSourceFlags(), mask = PickSourceFlags();
      ORFA_Mixer_ChannelFlags(channel, flags, (op & 0x20) ? 0 : mask);
      break;
    }
    case 6: ORFA_Mixer_ChannelRemove(PickHandle()); break;
    case 7: {
      static const uint32_t kModes[] = {ORFA_POS_BYTE, ORFA_POS_FRAME, 2, ORFA_POS_DECODETO};
      uint32_t channel = PickHandle(), mode = Pick(kModes);
      if (op & 0x20)
        ORFA_Mixer_ChannelGetPositionEx(channel, mode, Word16());
      else
        ORFA_Mixer_ChannelGetPosition(channel, mode);
      ORFA_Mixer_ChannelGetMixer(channel);
      break;
    }
    case 8: {
      static const uint32_t kModes[] = {ORFA_POS_BYTE, ORFA_POS_FRAME,
                                        ORFA_POS_BYTE | ORFA_MIXER_POS_NORAMP, 2};
      uint32_t channel = PickHandle(), mode = Pick(kModes);
      ORFA_Mixer_ChannelSetPosition(channel, Word16(), mode);
      break;
    }
    case 9: {
      uint32_t channel = PickHandle();
      uint32_t length = Word16();
      if (op & 0x20) length |= ORFA_DATA_FLOAT;
      ORFA_Mixer_ChannelGetData(channel, g_pulled, length);
      ORFA_Mixer_ChannelGetLevel(channel);
      break;
    }
    case 10: {
      uint32_t channel = PickHandle();
      if (op & 0x20) {
        ORFA_Mixer_ChannelGetMatrix(channel, (op & 0x40) ? nullptr : g_matrix);
      } else {
        for (size_t i = 0; i < sizeof g_matrix / sizeof g_matrix[0]; i++)
          g_matrix[i] = kValues[(i + op) % 16];
        ORFA_Mixer_ChannelSetMatrix(channel, (op & 0x40) ? nullptr : g_matrix);
      }
      break;
    }
    case 11: SetEnvelope(); break;
    case 12: {
      uint32_t channel = PickHandle(), type = Byte() % 5;
      if (op & 0x20) {
        float value;
        ORFA_Mixer_ChannelGetEnvelopePos(channel, type, (op & 0x40) ? nullptr : &value);
      } else {
        ORFA_Mixer_ChannelSetEnvelopePos(channel, type, Word16());
      }
      break;
    }
    case 13: SetMixerSync(); break;
    case 14: {
      uint32_t channel = PickHandle();
      ORFA_Mixer_ChannelRemoveSync(channel, PickSync());
      break;
    }
    case 15: SetHostSync(); break;
    case 16:
    case 17: {
      // Pulls run mix cycles and split reads.
      uint32_t channel = PickHandle();
      uint32_t length = Word16() * ((op & 0x20) ? 2 : 1);
      if (op & 0x40) length |= ORFA_DATA_FLOAT;
      if (g_avoid_pull_in_callback && Nested()) break;
      ORFA_ChannelGetData(channel, g_pulled, length);
      break;
    }
    case 18: {
      uint32_t channel = PickHandle();
      if (g_avoid_pull_in_callback && Nested() && (op >> 5) <= 5) break;
      switch (op >> 5) {
        case 0: ORFA_ChannelPlay(channel, 0); break;
        case 1: ORFA_ChannelPlay(channel, 1); break;
        case 2: ORFA_ChannelStop(channel); break;
        case 3: ORFA_ChannelPause(channel); break;
        case 4: ORFA_ChannelUpdate(channel, Byte()); break;
        case 5: ORFA_ChannelGetLevel(channel); break;
        default: ORFA_ChannelIsActive(channel); break;
      }
      break;
    }
    case 19:
      // The manual clock only moves from the top level: ORFA refuses nothing here, but
      // a nested advance inside a mix cycle is not a use any player makes.
      if (p.depth == 0) ORFA_Advance(Byte() * 4u);
      break;
    case 20: {
      uint32_t channel = PickHandle();
      if (!(g_avoid_free_in_callback && Nested())) ORFA_StreamFree(channel);
      break;
    }
    case 21: {
      static const uint32_t kAttribs[] = {ORFA_ATTRIB_FREQ, ORFA_ATTRIB_VOL, ORFA_ATTRIB_PAN,
                                          ORFA_ATTRIB_QUALITY};
      uint32_t channel = PickHandle(), attrib = Pick(kAttribs);
      float value = attrib == ORFA_ATTRIB_FREQ ? Pick(kRateValues) : Pick(kValues);
      ORFA_ChannelSetAttribute(channel, attrib, value);
      break;
    }
    case 22: {
      static const uint32_t kModes[] = {ORFA_POS_BYTE, ORFA_POS_FRAME, ORFA_SPLIT_POS_RESET,
                                        ORFA_POS_BYTE | ORFA_POS_DECODETO};
      uint32_t channel = PickHandle(), mode = Pick(kModes);
      uint32_t position = Word16();
      // A skip by decoding pulls the channel.
      if (g_avoid_pull_in_callback && Nested() && (mode & ORFA_POS_DECODETO)) break;
      ORFA_ChannelSetPosition(channel, position, mode);
      break;
    }
    case 23: {
      static const uint32_t kBits[] = {ORFA_SAMPLE_LOOP, ORFA_STREAM_AUTOFREE,
                                       ORFA_MIXER_END_WHEN_IDLE, ORFA_MIXER_WHOLE_BLOCKS,
                                       ORFA_MIXER_PROMPT_UPDATE, ORFA_MIXER_POSITION_HISTORY,
                                       ORFA_SAMPLE_FLOAT, ORFA_STREAM_DECODE};
      uint32_t channel = PickHandle();
      uint8_t f = Byte(), m = Byte();
      uint32_t flags = 0, mask = 0;
      for (int i = 0; i < 8; i++) {
        if (f & (1u << i)) flags |= kBits[i];
        if (m & (1u << i)) mask |= kBits[i];
      }
      if (g_avoid_prompt_update) flags &= ~ORFA_MIXER_PROMPT_UPDATE;
      ORFA_ChannelFlags(channel, flags, mask);
      break;
    }
    case 24: {
      uint32_t channel = PickHandle();
      ORFA_Split_StreamGetSplits(channel, (op & 0x20) ? nullptr : g_split_list, Byte() % 9);
      ORFA_Split_StreamGetSource(channel);
      ORFA_Split_StreamGetAvailable(channel);
      break;
    }
    case 25: {
      uint32_t channel = PickHandle();
      if (op & 0x20)
        ORFA_Split_StreamResetEx(channel, Word16());
      else
        ORFA_Split_StreamReset(channel);
      break;
    }
    case 26: SetConfig(); break;
    case 27: {
      uint32_t channel = PickHandle();
      ORFA_CHANNELINFO info;
      ORFA_ChannelGetInfo(channel, &info);
      ORFA_ChannelGetLength(channel, (op & 0x20) ? ORFA_POS_FRAME : ORFA_POS_BYTE);
      ORFA_ChannelGetPosition(channel, (op & 0x40) ? ORFA_POS_FRAME : ORFA_POS_BYTE);
      break;
    }
    case 28: {
      uint32_t channel = PickHandle();
      ORFA_ChannelRemoveSync(channel, PickSync());
      break;
    }
    case 29:
      // One allocation of the add-on or of the host, a few from now, fails.
      FuzzFailAllocation((op & 0x40) != 0, 1 + ((op & 0x20) ? Byte() : 0));
      break;
  }
}

void ResetConfig() {
  ORFA_SetConfig(CONFIG_MIX_BUFFER, 2);
  ORFA_SetConfig(CONFIG_MIX_POSITION_HISTORY, 2000);
  ORFA_SetConfig(CONFIG_SPLIT_BUFFER, 2000);
  ORFA_SetConfig(ORFA_CONFIG_BUFFER, 500);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  g_trace = getenv("PENDREL_FUZZ_TRACE") != nullptr;
  ReadAvoidList();
  g_program = Program{data, size, 0, 0, 0, false};
  g_handle_count = g_sync_count = g_user_stream_count = 0;
  ResetConfig();
  uint8_t first = Byte();
  if (!ORFA_Init(0, kRates[first % 8], ORFA_DEVICE_MANUAL_CLOCK)) return 0;
  while (g_program.at < g_program.size) Step();
  FuzzStopFailingAllocations();
  g_program.closing = true;
  Trace("\nFree%.0u\n", 0);
  ORFA_Free();
  return 0;
}
