// Attaching, flagging and detaching sources.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/testkit.h"
#include "frame/frame.h"
#include "mixer/mixer.h"
#include "unit/mixer_lookup.h"
#include "pendrel.h"

namespace {

// Exercises attaching, changing flags and detaching through the public mixer calls, then checks
// the outcome in two ways: the return value with its error code, and the source record itself,
// reached with FindSource or PeekMixer. Sources hold a constant 0.25, so the level of a mix can be
// worked out by hand. Several tests look at state straight after a call; those about removal
// during a mix, automatic freeing and outputs added later first pull blocks with PullFloats, since
// their effects appear only while mixing.
class Attach : public testkit::HostTest {
 protected:
  // The decode flag is always added, so the test pulls the audio itself. A failed creation is
  // reported here, but the test goes on with handle 0.
  uint32_t Mixer(uint32_t channels = 2, uint32_t flags = 0) {
    uint32_t h = ORFA_Mixer_StreamCreate(44100, channels, ORFA_STREAM_DECODE | flags);
    EXPECT_NE(h, 0u);
    return h;
  }
  // The length goes in as bytes: 4410 stereo frames are 8820 floats, or 35280 bytes. Flags given
  // by a caller replace the decode default instead of adding to it, so passing 0 makes a channel
  // that is not a decoding one.
  uint32_t Source(uint32_t chans, uint32_t frames = 4410, uint32_t flags = ORFA_STREAM_DECODE) {
    std::vector<float> samples(size_t(frames) * chans, 0.25f);
    return ORFA_StreamCreateMemory(samples.data(), samples.size() * 4, 44100, chans,
                                   flags | ORFA_SAMPLE_FLOAT);
  }
  // Sums the references over the whole global table list, so comparing two readings shows whether
  // an attach in between kept a reference. The walk takes no lock, so call it while no other
  // thread attaches or frees.
  static uint32_t TableRefs() {
    uint32_t refs = 0;
    for (FilterTable *t = g_filter_tables; t; t = t->next) refs += t->refs;
    return refs;
  }
};

// Besides the call, which also shapes the new source: 4 makes it non-decoding and 7 gives it 33
// channels.
struct ErrorCase {
  const char *name;
  int which;  // how the call is made, see the switch
  int error;
};

// One source stays attached to the first mixer throughout. It serves as the plain stream in row 1,
// the repeated attach in row 5 and the attach to a second mixer in row 6.
TEST_F(Attach, ErrorTable) {
  uint32_t mixer = Mixer();
  uint32_t other = Mixer();
  uint32_t attached = Source(2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, attached, 0));
  const ErrorCase cases[] = {
      {"handle 0", 0, ORFA_ERROR_HANDLE},
      {"handle of a plain stream", 1, ORFA_ERROR_HANDLE},
      {"the mixer itself", 2, ORFA_ERROR_HANDLE},
      {"no such channel", 3, ORFA_ERROR_HANDLE},
      {"not a decoding channel", 4, ORFA_ERROR_DECODE},
      {"already attached here", 5, ORFA_ERROR_ALREADY},
      {"already attached elsewhere", 6, ORFA_ERROR_ALREADY},
      {"matrix with 33 channels", 7, ORFA_ERROR_FORMAT},
      {"speaker pair the mixer lacks", 8, ORFA_ERROR_SPEAKER},
      {"side bit on a stereo source", 9, ORFA_ERROR_SPEAKER},
  };
  for (const ErrorCase &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t fresh = Source(c.which == 7 ? 33 : 2, 64, c.which == 4 ? 0 : ORFA_STREAM_DECODE);
    // Read after the new source exists and just before the call, so a difference can only come
    // from the attach.
    uint32_t refs = TableRefs();
    // Starts as success so that a row whose number has no case in the switch fails the check
    // below.
    BOOL ok = 1;
    switch (c.which) {
      case 0: ok = ORFA_Mixer_StreamAddChannel(0, fresh, 0); break;
      case 1: ok = ORFA_Mixer_StreamAddChannel(attached, fresh, 0); break;
      case 2: ok = ORFA_Mixer_StreamAddChannel(mixer, mixer, 0); break;
      case 3: ok = ORFA_Mixer_StreamAddChannel(mixer, 0x7FFFFFF0, 0); break;
      case 4: ok = ORFA_Mixer_StreamAddChannel(mixer, fresh, 0); break;
      case 5: ok = ORFA_Mixer_StreamAddChannel(mixer, attached, 0); break;
      case 6: ok = ORFA_Mixer_StreamAddChannel(other, attached, 0); break;
      case 7: ok = ORFA_Mixer_StreamAddChannel(mixer, fresh, ORFA_MIXER_SOURCE_MATRIX); break;
      case 8: ok = ORFA_Mixer_StreamAddChannel(mixer, fresh, ORFA_MIXER_SPEAKER_PAIR(2)); break;
      // The side bit would pick one channel of the pair, which a stereo source fills whole.
      // Autofree is added to show that a refused attach does not act on it.
      case 9: ok = ORFA_Mixer_StreamAddChannel(mixer, fresh, ORFA_MIXER_SPEAKER_PAIR(1) | ORFA_MIXER_SPEAKER_FIRST | ORFA_MIXER_SOURCE_AUTOFREE); break;
    }
    EXPECT_EQ(ok, 0);
    // Read before the next library calls, because a later call can replace the code.
    EXPECT_EQ(ORFA_ErrorGetCode(), c.error);
    // A failed attach leaves nothing behind, and never frees the channel.
    EXPECT_EQ(FindSource(fresh), nullptr);
    EXPECT_EQ(TableRefs(), refs);
    ORFA_CHANNELINFO info;
    EXPECT_TRUE(ORFA_ChannelGetInfo(fresh, &info));
    ORFA_StreamFree(fresh);
  }
  // Without the matrix flag a 33-channel source attaches.
  uint32_t wide = Source(33, 64);
  EXPECT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, wide, 0));
  ORFA_StreamFree(mixer);
  ORFA_StreamFree(other);
}

// The kernel set option counts for sources attached after it is set: a source keeps
// its kernels and table, and both agree.
TEST_F(Attach, KernelSetOptionTakesEffectAtTheNextAttach) {
  uint32_t mixer = Mixer();
  uint32_t widest = Source(2), scalar = Source(2), sse = Source(2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, widest, 0));
  // The option changes between attaches: 2 selects the plain kernel, 1 the SSE one and 0 the
  // widest set available.
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_KERNELS, 2));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, scalar, 0));
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_KERNELS, 1));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, sse, 0));
  // Back at 0 before the checks, so the rows below also show that the earlier sources kept what
  // they were attached with.
  ASSERT_TRUE(ORFA_SetConfig(CONFIG_MIX_KERNELS, 0));
  // The first row follows the order AVX-512, AVX2, SSE. With the AVX2 bit set and the AVX-512 bit
  // clear it expects MixResampleMultiAVX2 with kTablePaired8.
  struct Row {
    uint32_t channel;
    MixKernel resample;
    uint32_t arrangement;
  } rows[] = {
      {widest, KernelSets & (1u << kSetAvx512)  ? MixResampleMultiAVX512
               : KernelSets & (1u << kSetAvx2) ? MixResampleMultiAVX2
                                               : MixResampleMultiSSE,
       KernelSets & (1u << kSetAvx512)  ? kTablePaired16
       : KernelSets & (1u << kSetAvx2) ? kTablePaired8
                                       : kTableSse},
      {scalar, MixResampleMulti, kTablePairs},
      {sse, MixResampleMultiSSE, kTableSse},
  };
  for (const Row &row : rows) {
    MixerSource *source = FindSource(row.channel);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->resample_kernel, row.resample);
    EXPECT_EQ(source->table_arrangement, row.arrangement);
    // The table is found by its coefficient pointer, so the arrangement noted in the source is
    // compared with the table it really reads from.
    FilterTable *table = g_filter_tables;
    while (table && table->coeffs != source->coeffs) table = table->next;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->arrangement, row.arrangement);
  }
}

// Start and length are given in bytes. 1000 / 4 is exactly 250 frames; 1001 / 4 is 250.25, and the
// expected 251 shows that a partial last frame of the length counts as a whole one.
TEST_F(Attach, StartAndLengthBecomeWholeFrames) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);  // 4 bytes a frame
  uint32_t source = Source(1);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannelEx(mixer, source, 0, 1000, 1001));
  MixerSource *s = FindSource(source);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->delay, 250u);
  EXPECT_EQ(s->remaining, 251u);
  EXPECT_EQ(ORFA_Mixer_ChannelGetMixer(source), mixer);
  ORFA_StreamFree(mixer);
}

// The same downmix request has two outcomes. Six channels into two get a matrix and report both
// flags; stereo into stereo gets no matrix and reports neither.
TEST_F(Attach, DownmixAndMatrixFlags) {
  uint32_t mixer = Mixer(2);
  uint32_t six = Source(6), stereo = Source(2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, six, ORFA_MIXER_SOURCE_DOWNMIX | ORFA_MIXER_SPEAKER_PAIR(1)));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, stereo, ORFA_MIXER_SOURCE_DOWNMIX));
  uint32_t f6 = ORFA_Mixer_ChannelFlags(six, 0, 0);
  EXPECT_EQ(f6 & (ORFA_MIXER_SOURCE_DOWNMIX | ORFA_MIXER_SOURCE_MATRIX),
            uint32_t(ORFA_MIXER_SOURCE_DOWNMIX | ORFA_MIXER_SOURCE_MATRIX));
  EXPECT_EQ(f6 & 0x3F000000u, 0u);  // a matrix source has no speakers
  EXPECT_EQ(ORFA_Mixer_ChannelFlags(stereo, 0, 0) & (ORFA_MIXER_SOURCE_DOWNMIX | ORFA_MIXER_SOURCE_MATRIX), 0u);
  MixerSource *s6 = FindSource(six);
  EXPECT_NE(s6->matrix, nullptr);
  EXPECT_EQ(SourceGainCount(s6), 1u);
  EXPECT_EQ(FindSource(stereo)->matrix, nullptr);
  // Matrix and downmix cannot be changed later.
  EXPECT_EQ(ORFA_Mixer_ChannelFlags(stereo, ORFA_MIXER_SOURCE_MATRIX, ORFA_MIXER_SOURCE_MATRIX) & ORFA_MIXER_SOURCE_MATRIX, 0u);
  ORFA_StreamFree(mixer);
}

// In flags, the low four bits of the top byte hold the pair number, 0x10000000 the first side and
// 0x20000000 the second. The offset and two_output fields are compared only when error is 0.
struct SpeakerCase {
  const char *name;
  uint32_t mixer_channels, source_channels, flags;
  bool native_order;
  int error;
  uint32_t offset;
  int32_t two_output;
};

// Pair n normally starts at channel 2(n - 1), so pair 2 starts at 2 in a 4-channel mixer. With six
// channels and no native order, pairs 2 and 3 trade places: pair 2 starts at 4 and pair 3 at 2.
// With five channels both are refused, pair 3 too, although its swapped place, channels 2 and 3,
// would exist.
TEST_F(Attach, SpeakerPairs) {
  ASSERT_TRUE(ORFA_Init(1, 44100, ORFA_DEVICE_MANUAL_CLOCK | ORFA_DEVICE_NATIVE_ORDER));
  const SpeakerCase cases[] = {
      {"mono in stereo, no flags", 2, 1, 0, false, 0, 0, 1},
      {"mono in mono", 1, 1, 0, false, 0, 0, 0},
      {"mono pair 1 first", 2, 1, 0x11000000, false, 0, 0, 0},
      {"mono pair 1 second", 2, 1, 0x21000000, false, 0, 1, 0},
      {"mono pair 1", 2, 1, 0x01000000, false, 0, 0, 1},
      {"stereo pair 2 in stereo", 2, 2, 0x02000000, false, ORFA_ERROR_SPEAKER, 0, 0},
      {"stereo pair 1 first", 2, 2, 0x11000000, false, ORFA_ERROR_SPEAKER, 0, 0},
      {"6 ch, pair 2 swapped", 6, 2, 0x02000000, false, 0, 4, 0},
      {"6 ch, pair 3 swapped", 6, 2, 0x03000000, false, 0, 2, 0},
      {"6 ch, pair 2 native order", 6, 2, 0x02000000, true, 0, 2, 0},
      {"5 ch, pair 2 swapped to 3", 5, 2, 0x02000000, false, ORFA_ERROR_SPEAKER, 0, 0},
      {"5 ch, pair 3 swapped to 2", 5, 2, 0x03000000, false, ORFA_ERROR_SPEAKER, 0, 0},
      {"4 ch, pair 2 not swapped", 4, 2, 0x02000000, false, 0, 2, 0},
      {"6-channel source keeps its bits", 2, 6, 0x01000000, false, 0, 0, 0},
  };
  for (const SpeakerCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Device 1 was initialised with native order, so choosing it before the mixer is made is what
    // moves pair 2 of six channels from offset 4 to 2.
    ORFA_SetDevice(c.native_order ? 1 : 0);
    uint32_t mixer = Mixer(c.mixer_channels);
    uint32_t source = Source(c.source_channels);
    BOOL ok = ORFA_Mixer_StreamAddChannel(mixer, source, c.flags);
    EXPECT_EQ(ok, c.error ? 0 : 1);
    EXPECT_EQ(ORFA_ErrorGetCode(), c.error);
    // A refused source has no record to look at.
    if (ok) {
      MixerSource *s = FindSource(source);
      EXPECT_EQ(s->output_offset, c.offset);
      EXPECT_EQ(s->two_output, c.two_output);
      // The flags keep the pair that was asked for: the swapped pair 2 row still reads 0x02000000
      // while its offset is 4.
      EXPECT_EQ(s->flags & 0x3F000000u, c.flags);
    }
    ORFA_StreamFree(mixer);
    ORFA_StreamFree(source);
  }
  // ORFA_Free takes no device argument, so device 1 is made current first; device 0 is selected
  // again afterwards.
  ORFA_SetDevice(1);
  ORFA_Free();
  ORFA_SetDevice(0);
}

TEST_F(Attach, FlagChanges) {
  uint32_t mixer = Mixer(2);
  uint32_t a = Source(1), b = Source(2), c = Source(6);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, a, ORFA_MIXER_SOURCE_LIMIT | 0x100));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, b, 0));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, c, 0x01000000));
  // With a mask of 0 the call changes nothing and just returns the flags. Failure is ORFA_FAIL32,
  // since 0 is a valid set of flags.
  EXPECT_EQ(ORFA_Mixer_ChannelFlags(a, 0, 0), uint32_t(ORFA_MIXER_SOURCE_LIMIT));  // 0x100 masked off
  EXPECT_EQ(ORFA_ErrorGetCode(), 0);
  // Limiting moves the third source to the head and takes the flag from the first.
  EXPECT_TRUE(ORFA_Mixer_ChannelFlags(c, ORFA_MIXER_SOURCE_LIMIT, ORFA_MIXER_SOURCE_LIMIT) & ORFA_MIXER_SOURCE_LIMIT);
  MixerStream *m = PeekMixer(mixer);
  // The list was a, b, c and becomes c, a, b: the others keep their order.
  EXPECT_EQ(m->sources->channel, c);
  EXPECT_EQ(m->sources->next->channel, a);
  EXPECT_EQ(m->sources->next->next->channel, b);
  // The move has to mend the links in both directions.
  EXPECT_EQ(m->sources->next->previous, m->sources);
  EXPECT_FALSE(ORFA_Mixer_ChannelFlags(a, 0, 0) & ORFA_MIXER_SOURCE_LIMIT);
  // Speaker bits on a 6-channel source are refused; the flags stay.
  EXPECT_EQ(ORFA_Mixer_ChannelFlags(c, 0x02000000, 0x0F000000), ORFA_FAIL32);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_SPEAKER);
  EXPECT_EQ(ORFA_Mixer_ChannelFlags(c, 0, 0) & 0x0F000000u, 0x01000000u);
  // Clearing a mono source's speakers leaves it on channel 0 alone; the side bits
  // go with the pair.
  ASSERT_NE(ORFA_Mixer_ChannelFlags(a, 0x21000000, 0x0F000000), ORFA_FAIL32);
  // The record is looked up once and read again after later flag changes, which therefore must
  // update it in place.
  MixerSource *sa = FindSource(a);
  // The mask named only the pair bits, yet the second side took effect: offset 1, one output.
  EXPECT_EQ(sa->output_offset, 1u);
  EXPECT_EQ(sa->two_output, 0);
  uint32_t pan_bits;
  // Here the mask is a single pair bit, but the side bit 0x20000000 set before is gone from the
  // result, so the mono source feeds both channels of the pair.
  EXPECT_EQ(ORFA_Mixer_ChannelFlags(a, 0x01000000, 0x01000000) & 0x3F000000u, 0x01000000u);
  EXPECT_EQ(sa->two_output, 1);
  // Copying the bytes allows an exact comparison of the bits; reading a float through an integer
  // pointer is undefined in C++.
  std::memcpy(&pan_bits, &sa->cached_pan, 4);
  EXPECT_EQ(pan_bits, 0xC0000000u);  // gains are recomputed for the new output
  // Not the same as attaching without flags, where a mono source in a stereo mixer gets two
  // outputs.
  EXPECT_EQ(ORFA_Mixer_ChannelFlags(a, 0, 0x3F000000) & 0x3F000000u, 0u);
  EXPECT_EQ(sa->output_offset, 0u);
  EXPECT_EQ(sa->two_output, 0);
  // Matrix and downmix alone change nothing.
  uint32_t before = ORFA_Mixer_ChannelFlags(b, 0, 0);
  // Every flag bit is set, but only those in the mask count.
  EXPECT_EQ(ORFA_Mixer_ChannelFlags(b, 0xFFFFFFFF, ORFA_MIXER_SOURCE_MATRIX), before);
  EXPECT_EQ(ORFA_Mixer_ChannelFlags(b, 0xFFFFFFFF, ORFA_MIXER_SOURCE_DOWNMIX), before);
  EXPECT_EQ(ORFA_Mixer_ChannelFlags(0x7FFFFFF0, 0, 0), ORFA_FAIL32);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  ORFA_StreamFree(mixer);
}

// Three ways to end: a removed source without autofree lives on, one with autofree is freed by the
// removal, and one freed directly leaves its mixer by itself.
TEST_F(Attach, RemoveAndFree) {
  uint32_t mixer = Mixer(2);
  uint32_t kept = Source(2), freed = Source(2), gone = Source(2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, kept, 0));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, freed, ORFA_MIXER_SOURCE_AUTOFREE));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, gone, 0));
  ORFA_CHANNELINFO info;
  EXPECT_TRUE(ORFA_Mixer_ChannelRemove(kept));
  EXPECT_TRUE(ORFA_ChannelGetInfo(kept, &info));
  EXPECT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, kept, 0));  // can be attached again
  EXPECT_TRUE(ORFA_Mixer_ChannelRemove(freed));
  EXPECT_FALSE(ORFA_ChannelGetInfo(freed, &info));
  // Freeing a source channel with ORFA removes it through its free sync.
  EXPECT_TRUE(ORFA_StreamFree(gone));
  EXPECT_EQ(ORFA_Mixer_ChannelGetMixer(gone), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  EXPECT_FALSE(ORFA_Mixer_ChannelRemove(gone));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  EXPECT_EQ(ORFA_Mixer_ChannelGetMixer(0), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  ORFA_StreamFree(mixer);
  ORFA_StreamFree(kept);
}

// Carries the callback's findings to the test, which checks them after the pull. The sync holds
// the address of a local, so that local must outlive any pull that can fire it.
struct RemoveInside {
  uint32_t channel;
  BOOL removed;
  uint32_t mixer_seen;
};

void RemoveFromSync(uint32_t, uint32_t channel, uint32_t, void *user) {
  RemoveInside *r = static_cast<RemoveInside *>(user);
  r->removed = ORFA_Mixer_ChannelRemove(channel);
  r->mixer_seen = ORFA_Mixer_ChannelGetMixer(channel);  // still attached until its portion ends
}

// Neither source ramps in, so the first sample is already 0.25 + 0.25 = 0.5.
TEST_F(Attach, RemovalFromAMixTimeCallbackWaitsForThePortion) {
  uint32_t mixer = Mixer(2, ORFA_SAMPLE_FLOAT);
  uint32_t first = Source(2), second = Source(2);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, first, ORFA_MIXER_SOURCE_NORAMP));
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, second, ORFA_MIXER_SOURCE_NORAMP));
  RemoveInside r = {first, 0, 0};
  // The position is in bytes of the source: at 8 bytes a stereo float frame, 80 is frame 10, well
  // inside the 512 frames pulled.
  ASSERT_NE(ORFA_ChannelSetSync(first, ORFA_SYNC_POS | ORFA_SYNC_MIXTIME, 80, RemoveFromSync, &r), 0u);
  std::vector<float> out = testkit::PullFloats(mixer, 512, 2);
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(r.mixer_seen, mixer);
  EXPECT_EQ(ORFA_Mixer_ChannelGetMixer(first), 0u);
  EXPECT_EQ(ORFA_Mixer_ChannelGetMixer(second), mixer);
  EXPECT_EQ(PeekMixer(mixer)->sources->channel, second);
  ASSERT_EQ(out.size(), 1024u);
  EXPECT_FLOAT_EQ(out[0], 0.5f);  // both sources mixed in this block
  ORFA_StreamFree(mixer);
  ORFA_StreamFree(first);
}

// The source has 100 frames, so the first pull runs past its end. The checks wait for a second
// pull and do not settle which of the two retires it.
TEST_F(Attach, AutoFreeSourceIsRetiredWhenItEnds) {
  uint32_t mixer = Mixer(2, ORFA_SAMPLE_FLOAT);
  uint32_t source = Source(2, 100);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, source, ORFA_MIXER_SOURCE_AUTOFREE));
  testkit::PullFloats(mixer, 512, 2);
  testkit::PullFloats(mixer, 512, 2);
  ORFA_CHANNELINFO info;
  EXPECT_FALSE(ORFA_ChannelGetInfo(source, &info));
  EXPECT_EQ(PeekMixer(mixer)->sources, nullptr);
  ORFA_StreamFree(mixer);
}

// Either mixer may win, but exactly one must. The race is repeated because a single round could
// easily miss an overlap.
TEST_F(Attach, ConcurrentAttachesOfOneChannelLetOneWin) {
  uint32_t m1 = Mixer(2), m2 = Mixer(2);
  for (int round = 0; round < 100; round++) {
    uint32_t source = Source(2, 16);
    // Both threads spin on this so that their calls start close together. It must be atomic: with
    // a plain int the loops would be a data race.
    std::atomic<int> go{0};
    BOOL r1 = 0, r2 = 0;
    std::thread t1([&] { while (!go) {} r1 = ORFA_Mixer_StreamAddChannel(m1, source, 0); });
    std::thread t2([&] { while (!go) {} r2 = ORFA_Mixer_StreamAddChannel(m2, source, 0); });
    go = 1;
    // The results are plain variables written by the threads, so they may be read only after both
    // joins.
    t1.join();
    t2.join();
    ASSERT_EQ(r1 + r2, 1) << "round " << round;
    // Frees the source without knowing which mixer holds it; the lookup that follows shows that it
    // was detached.
    ORFA_StreamFree(source);
    ASSERT_EQ(FindSource(source), nullptr);
  }
  ORFA_StreamFree(m1);
  ORFA_StreamFree(m2);
}

// Giving a mono source its second output through its flags is heard from the next
// block on (after the short ramp), without waiting for an attribute change.
TEST_F(Attach, SecondOutputIsHeardAfterAFlagChange) {
  uint32_t mixer = Mixer(2, ORFA_SAMPLE_FLOAT);
  // Long enough for the three pulls of 512 frames, so silence on a channel cannot come from the
  // source ending.
  uint32_t mono = Source(1, 20000);
  ASSERT_TRUE(ORFA_Mixer_StreamAddChannel(mixer, mono, ORFA_MIXER_SOURCE_NORAMP | 0x11000000));
  std::vector<float> out = testkit::PullFloats(mixer, 512, 2);
  // Indices 1022 and 1023 are the left and right samples of the last frame, 511. Looking there
  // leaves any ramp the rest of the block to finish.
  EXPECT_EQ(out[1022], 0.25f);
  EXPECT_EQ(out[1023], 0.0f);
  ASSERT_NE(ORFA_Mixer_ChannelFlags(mono, 0x01000000, 0x0F000000), ORFA_FAIL32);
  out = testkit::PullFloats(mixer, 512, 2);
  EXPECT_NEAR(out[1022], 0.25f, 1e-6);
  EXPECT_NEAR(out[1023], 0.25f, 1e-6);  // the new output ramped in within the block
  // Moves the source to the second side alone: the left channel has to fade out within the block
  // while the right one holds its level.
  ASSERT_NE(ORFA_Mixer_ChannelFlags(mono, 0x21000000, 0x0F000000), ORFA_FAIL32);
  out = testkit::PullFloats(mixer, 512, 2);
  EXPECT_NEAR(out[1022], 0.0f, 1e-6);
  EXPECT_NEAR(out[1023], 0.25f, 1e-6);
  ORFA_StreamFree(mixer);
}

}  // namespace
