// The library frame: configuration options, the cached host curve options, the
// registries' slot reuse, processor features and unload with streams alive.
#include <gtest/gtest.h>

#include "common/testkit.h"
#include "frame/frame.h"
#include "mixer/mixer.h"
#include "unit/mixer_lookup.h"
#include "pendrel.h"

namespace {

using testkit::HostTest;

// One write and the value the option must read back, which differs from `set` where the write
// falls outside the option's range.
struct OptionCase {
  uint32_t option, set, expect;
};

// CONFIG_MIX_BUFFER keeps to 1 through 5, so 0 reads back as 1 and 9 as 5. CONFIG_SPLIT_BUFFER
// raises 0 to 1, while CONFIG_MIX_POSITION_HISTORY takes both 0 and 0xFFFFFFFF unchanged.
TEST(FrameConfig, OptionsStoreTheirClampedValues) {
  const OptionCase cases[] = {
      {CONFIG_MIX_BUFFER, 0, 1},          {CONFIG_MIX_BUFFER, 9, 5},
      {CONFIG_MIX_BUFFER, 0xFFFFFFFF, 5}, {CONFIG_MIX_BUFFER, 3, 3},
      {CONFIG_SPLIT_BUFFER, 0, 1},        {CONFIG_SPLIT_BUFFER, 1234, 1234},
      {CONFIG_MIX_POSITION_HISTORY, 0, 0}, {CONFIG_MIX_POSITION_HISTORY, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const OptionCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "option " << std::hex << c.option << " set " << c.set);
    // An out-of-range value still counts as a successful set, unlike CONFIG_MIX_KERNELS, which
    // refuses one.
    EXPECT_TRUE(ORFA_SetConfig(c.option, c.set));
    EXPECT_EQ(ORFA_GetConfig(c.option), c.expect);
  }
  // Options outlive the test, so it must not leave its last extreme values behind for whatever
  // runs next in the process.
  ORFA_SetConfig(CONFIG_MIX_BUFFER, 2);
  ORFA_SetConfig(CONFIG_SPLIT_BUFFER, 2000);
  ORFA_SetConfig(CONFIG_MIX_POSITION_HISTORY, 2000);
}

TEST(FrameConfig, HandlerDeclinesPointerOptionsAndOthers) {
  uint32_t value = 7;
  EXPECT_EQ(ConfigHandler(CONFIG_MIX_BUFFER, ORFA_CONFIG_HANDLER_PTR, &value), 0);
  EXPECT_EQ(ConfigHandler(CONFIG_MIX_BUFFER, ORFA_CONFIG_HANDLER_PTR | ORFA_CONFIG_HANDLER_SET, &value), 0);
  // The 7 shows that neither pointer call wrote through `value`, even though CONFIG_MIX_BUFFER is
  // an option the handler serves as an integer.
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(ConfigHandler(0x10603, ORFA_CONFIG_HANDLER_SET, &value), 0);
  EXPECT_EQ(ConfigHandler(0x10603, 0, &value), 0);
  EXPECT_EQ(ORFA_GetConfigPtr(CONFIG_MIX_BUFFER), nullptr);
}

TEST(FrameConfig, CurveOptionsAreSeenAndStillAppliedByTheHost) {
  for (uint32_t option : {uint32_t(ORFA_CONFIG_CURVE_VOL), uint32_t(ORFA_CONFIG_CURVE_PAN)}) {
    // A reference, so the checks below read the cache as it is after each set.
    uint32_t &cache = option == ORFA_CONFIG_CURVE_VOL ? g_host_option7 : g_host_option8;
    EXPECT_TRUE(ORFA_SetConfig(option, 1));
    // The cache shows that the handler saw the value, and the read back through the host shows
    // that seeing it did not keep the host from storing it.
    EXPECT_EQ(cache, 1u);
    EXPECT_EQ(ORFA_GetConfig(option), 1u);
    EXPECT_TRUE(ORFA_SetConfig(option, 0));
    EXPECT_EQ(cache, 0u);
    EXPECT_EQ(ORFA_GetConfig(option), 0u);
  }
}

TEST(FrameCpu, SseBitMatchesTheProcessor) {
  __builtin_cpu_init();
  // Both sides are reduced to bool because the builtin promises only a nonzero value, not 1.
  EXPECT_EQ((DetectCpuFeatures() & kCpuSse) != 0, __builtin_cpu_supports("sse") != 0);
  EXPECT_EQ(CpuFeatures, DetectCpuFeatures());
}

TEST(FrameVersion, AnswersAndClearsTheError) {
  // A stale error is planted first; otherwise the 0 below could be left from before the call.
  SetError(ORFA_ERROR_HANDLE);
  EXPECT_EQ(ORFA_Mixer_GetVersion(), 0x02040702u);
  EXPECT_EQ(ORFA_ErrorGetCode(), 0);
}

class FrameRegistry : public HostTest {};

TEST_F(FrameRegistry, FreedSlotIsReusedAndTheCountStays) {
  // Counts are taken relative to this, so entries already in the registry don't matter.
  int32_t base = MixerRegistryCount;
  uint32_t a = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
  uint32_t b = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(MixerRegistryCount, base + 2);
  int32_t slot_a = -1;
  // The slot is looked up by handle rather than assumed, and null entries are skipped because a
  // freed stream leaves a hole.
  for (int32_t i = 0; i < MixerRegistryCount; i++)
    if (MixerRegistry[i] && MixerRegistry[i]->handle == a) slot_a = i;
  ASSERT_GE(slot_a, 0);
  EXPECT_TRUE(ORFA_StreamFree(a));
  EXPECT_EQ(MixerRegistry[slot_a], nullptr);
  uint32_t c = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
  ASSERT_TRUE(c);
  ASSERT_NE(MixerRegistry[slot_a], nullptr);
  EXPECT_EQ(MixerRegistry[slot_a]->handle, c);
  // Three creations raise the count by only two: freeing `a` empties its slot without lowering the
  // count, and `c` fills that hole instead of extending the array.
  EXPECT_EQ(MixerRegistryCount, base + 2);
  ORFA_StreamFree(b);
  ORFA_StreamFree(c);
}

TEST_F(FrameRegistry, UnloadWithAMixerAliveKeepsEverything) {
  uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
  ASSERT_TRUE(mixer);
  MixerStream **registry = MixerRegistry;
  int32_t count = MixerRegistryCount;
  UnloadAddon();
  EXPECT_EQ(MixerRegistry, registry);
  EXPECT_EQ(MixerRegistryCount, count);
  // The locks still work and the mixer is still found and served.
  EXPECT_EQ(PeekMixer(mixer) != nullptr, true);
  testkit::PullBytes(mixer, 400);
  // The handler is gone with the unload: the host answers the option itself now.
  EXPECT_EQ(ORFA_GetConfig(CONFIG_MIX_BUFFER), 0xFFFFFFFFu);
  // Unload removed the handler, so it is registered again by hand; without this, later option
  // tests in the same process would get the host's answer.
  g_host->RegisterConfigHandler(ConfigHandler, 0);
  EXPECT_EQ(ORFA_GetConfig(CONFIG_MIX_BUFFER), CONFIG_MIX_BUFFER_VALUE);
  EXPECT_TRUE(ORFA_StreamFree(mixer));
}

// The wide sets need the processor's instructions and the operating system's saving of
// their registers: any one missing leaves the set out.
TEST(FrameCpu, KernelSetsNeedInstructionsAndSavedRegisters) {
  const uint32_t kSse = 1u << 25;                                  // leaf 1 EDX
  const uint32_t kFma = 1u << 12, kOsxsave = 1u << 27, kAvx = 1u << 28;  // leaf 1 ECX
  const uint32_t kAvx2 = 1u << 5, kAvx512f = 1u << 16;            // leaf 7 EBX
  const uint32_t all_ecx = kFma | kOsxsave | kAvx;
  struct Row {
    const char *name;
    uint32_t ecx, edx, ebx7;
    // The register state the system saves: bit 1 is SSE, bit 2 YMM, bit 5 opmask, bits 6 and 7
    // ZMM. So 0xC7 lacks only opmask out of 0xE7, and 0xE3 only YMM.
    uint64_t xcr0;
    // The sets are nested: 0x7 is scalar, SSE and AVX2. Losing a narrower set drops the wider ones
    // too, as in "no AVX2", where AVX-512F alone still gives 0x3.
    uint32_t sets;  // bits 1 << set
  } rows[] = {
      {"nothing", 0, 0, 0, 0, 0x1},
      {"SSE", 0, kSse, 0, 0, 0x3},
      {"everything", all_ecx, kSse, kAvx2 | kAvx512f, 0xE7, 0xF},
      {"no ZMM state saved", all_ecx, kSse, kAvx2 | kAvx512f, 0x07, 0x7},
      {"ZMM state without opmask", all_ecx, kSse, kAvx2 | kAvx512f, 0xC7, 0x7},
      {"no YMM state saved", all_ecx, kSse, kAvx2 | kAvx512f, 0xE3, 0x3},
      {"no OSXSAVE", kFma | kAvx, kSse, kAvx2 | kAvx512f, 0xE7, 0x3},
      {"no FMA", kOsxsave | kAvx, kSse, kAvx2 | kAvx512f, 0xE7, 0x3},
      {"no AVX2", all_ecx, kSse, kAvx512f, 0xE7, 0x3},
      {"AVX2 without AVX-512", all_ecx, kSse, kAvx2, 0xE7, 0x7},
      {"wide without SSE", all_ecx, 0, kAvx2 | kAvx512f, 0xE7, 0x1},
  };
  for (const Row &row : rows)
    EXPECT_EQ(KernelSetsOf(row.ecx, row.edx, row.ebx7, row.xcr0), row.sets) << row.name;
  // This machine, as the compiler's own test sees it (Linux saves what it enables).
  __builtin_cpu_init();
  const uint32_t sets = DetectKernelSets();
  EXPECT_EQ((sets >> kSetAvx2) & 1,
            uint32_t(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")));
  EXPECT_EQ((sets >> kSetAvx512) & 1, uint32_t(__builtin_cpu_supports("avx512f") != 0));
  EXPECT_EQ(KernelSets, sets);
}

TEST(FrameConfig, KernelSetOptionPinsASetOrRefusesTheValue) {
  // Steps down to the nearest set this machine runs. With KernelSets 0x3, a start at AVX2 ends at
  // SSE; scalar ends the walk without its bit being tested.
  auto widest_up_to = [](uint32_t set) {
    while (set > kSetScalar && !(KernelSets & (1u << set))) set--;
    return set;
  };
  // Indexed by option value, which does not follow the set order: 0 takes the widest set, 1 SSE, 2
  // scalar and 3 AVX2.
  const uint32_t expect[] = {widest_up_to(kSetAvx512), widest_up_to(kSetSse), kSetScalar,
                             widest_up_to(kSetAvx2)};
  for (uint32_t value = 0; value < 4; value++) {
    EXPECT_TRUE(ORFA_SetConfig(CONFIG_MIX_KERNELS, value));
    // The option reads back as requested even when the machine falls back to a narrower set.
    EXPECT_EQ(ORFA_GetConfig(CONFIG_MIX_KERNELS), value);
    EXPECT_EQ(ChosenKernelSet(), expect[value]) << value;
  }
  for (uint32_t bad : {4u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(ORFA_SetConfig(CONFIG_MIX_KERNELS, bad));
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM);
    // The 3 is left from the last pass of the loop above, so a refused value changes nothing.
    EXPECT_EQ(ORFA_GetConfig(CONFIG_MIX_KERNELS), 3u);
  }
  // Back to the automatic choice, or kernels chosen later in the process would stay limited to
  // AVX2.
  ORFA_SetConfig(CONFIG_MIX_KERNELS, 0);
}

}  // namespace
