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

struct OptionCase {
  uint32_t option, set, expect;
};

TEST(FrameConfig, OptionsStoreTheirClampedValues) {
  const OptionCase cases[] = {
      {CONFIG_MIX_BUFFER, 0, 1},          {CONFIG_MIX_BUFFER, 9, 5},
      {CONFIG_MIX_BUFFER, 0xFFFFFFFF, 5}, {CONFIG_MIX_BUFFER, 3, 3},
      {CONFIG_SPLIT_BUFFER, 0, 1},        {CONFIG_SPLIT_BUFFER, 1234, 1234},
      {CONFIG_MIX_POSITION_HISTORY, 0, 0}, {CONFIG_MIX_POSITION_HISTORY, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const OptionCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "option " << std::hex << c.option << " set " << c.set);
    EXPECT_TRUE(ORFA_SetConfig(c.option, c.set));
    EXPECT_EQ(ORFA_GetConfig(c.option), c.expect);
  }
  ORFA_SetConfig(CONFIG_MIX_BUFFER, 2);
  ORFA_SetConfig(CONFIG_SPLIT_BUFFER, 2000);
  ORFA_SetConfig(CONFIG_MIX_POSITION_HISTORY, 2000);
}

TEST(FrameConfig, HandlerDeclinesPointerOptionsAndOthers) {
  uint32_t value = 7;
  EXPECT_EQ(ConfigHandler(CONFIG_MIX_BUFFER, ORFA_CONFIG_HANDLER_PTR, &value), 0);
  EXPECT_EQ(ConfigHandler(CONFIG_MIX_BUFFER, ORFA_CONFIG_HANDLER_PTR | ORFA_CONFIG_HANDLER_SET, &value), 0);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(ConfigHandler(0x10603, ORFA_CONFIG_HANDLER_SET, &value), 0);
  EXPECT_EQ(ConfigHandler(0x10603, 0, &value), 0);
  EXPECT_EQ(ORFA_GetConfigPtr(CONFIG_MIX_BUFFER), nullptr);
}

TEST(FrameConfig, CurveOptionsAreSeenAndStillAppliedByTheHost) {
  for (uint32_t option : {uint32_t(ORFA_CONFIG_CURVE_VOL), uint32_t(ORFA_CONFIG_CURVE_PAN)}) {
    uint32_t &cache = option == ORFA_CONFIG_CURVE_VOL ? g_host_option7 : g_host_option8;
    EXPECT_TRUE(ORFA_SetConfig(option, 1));
    EXPECT_EQ(cache, 1u);
    EXPECT_EQ(ORFA_GetConfig(option), 1u);
    EXPECT_TRUE(ORFA_SetConfig(option, 0));
    EXPECT_EQ(cache, 0u);
    EXPECT_EQ(ORFA_GetConfig(option), 0u);
  }
}

TEST(FrameCpu, SseBitMatchesTheProcessor) {
  __builtin_cpu_init();
  EXPECT_EQ((DetectCpuFeatures() & kCpuSse) != 0, __builtin_cpu_supports("sse") != 0);
  EXPECT_EQ(CpuFeatures, DetectCpuFeatures());
}

TEST(FrameVersion, AnswersAndClearsTheError) {
  SetError(ORFA_ERROR_HANDLE);
  EXPECT_EQ(ORFA_Mixer_GetVersion(), 0x02040702u);
  EXPECT_EQ(ORFA_ErrorGetCode(), 0);
}

class FrameRegistry : public HostTest {};

TEST_F(FrameRegistry, FreedSlotIsReusedAndTheCountStays) {
  int32_t base = MixerRegistryCount;
  uint32_t a = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
  uint32_t b = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(MixerRegistryCount, base + 2);
  int32_t slot_a = -1;
  for (int32_t i = 0; i < MixerRegistryCount; i++)
    if (MixerRegistry[i] && MixerRegistry[i]->handle == a) slot_a = i;
  ASSERT_GE(slot_a, 0);
  EXPECT_TRUE(ORFA_StreamFree(a));
  EXPECT_EQ(MixerRegistry[slot_a], nullptr);
  uint32_t c = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
  ASSERT_TRUE(c);
  ASSERT_NE(MixerRegistry[slot_a], nullptr);
  EXPECT_EQ(MixerRegistry[slot_a]->handle, c);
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
  g_host->RegisterConfigHandler(ConfigHandler, 0);
  EXPECT_EQ(ORFA_GetConfig(CONFIG_MIX_BUFFER), CONFIG_MIX_BUFFER_VALUE);
  EXPECT_TRUE(ORFA_StreamFree(mixer));
}

}  // namespace
