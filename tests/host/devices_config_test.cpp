// Devices, the current device, device information, configuration options and
// handlers, the version and the error codes of refused calls.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/testkit.h"

namespace {

// Exercises the host library's device handling, its configuration options, the version it reports
// and the error code left by refused calls. Most checks come in pairs: a call returns its failure
// value, then ORFA_ErrorGetCode tells why, so no other host call may come between the two.
// Devices, option values and config handlers are process-wide state shared by the tests, so a test
// that changes them puts them back before it ends. This accessor fetches the host's function
// table, through which tests register handlers and set error codes directly.
const ORFA_HOSTFUNCTIONS *Host() {
  return static_cast<const ORFA_HOSTFUNCTIONS *>(ORFA_GetConfigPtr(ORFA_CONFIG_HOSTFUNCTIONS));
}

// Goes from no device to two and back to none. The first checks need a process in which no device
// is initialised, or they would not see ORFA_ERROR_INIT.
TEST(Devices, TwoDevicesWithTheirOwnChannelsAndInfo) {
  static_assert(offsetof(ORFA_INFO, init_flags) == 44, "init flags at byte 44");
  EXPECT_EQ(ORFA_GetDevice(), ORFA_FAIL32);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_INIT);
  EXPECT_EQ(ORFA_StreamCreate(44100, 2, 0, [](uint32_t, void *, uint32_t, void *) { return 0u; }, nullptr), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_INIT);

  ASSERT_TRUE(ORFA_Init(0, 44100, ORFA_DEVICE_MANUAL_CLOCK | ORFA_DEVICE_NATIVE_ORDER));
  ASSERT_TRUE(ORFA_Init(1, 48000, ORFA_DEVICE_MANUAL_CLOCK));
  EXPECT_EQ(ORFA_GetDevice(), 1u);  // the one initialised last
  EXPECT_FALSE(ORFA_Init(1, 48000, ORFA_DEVICE_MANUAL_CLOCK));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ALREADY);
  // Devices 0 and 1 are accepted here, but number 2 does not exist, which is a different error
  // from initialising device 1 twice.
  EXPECT_FALSE(ORFA_Init(2, 48000, 0));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_DEVICE);
  EXPECT_FALSE(ORFA_SetDevice(5));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_DEVICE);

  struct Row {
    uint32_t device, rate, flags;
  } rows[] = {{0, 44100, ORFA_DEVICE_MANUAL_CLOCK | ORFA_DEVICE_NATIVE_ORDER},
              {1, 48000, ORFA_DEVICE_MANUAL_CLOCK}};
  // Filled in the order of rows, so streams[0] belongs to device 0 and streams[1] to device 1. The
  // checks after ORFA_Free rely on this.
  std::vector<uint32_t> streams;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.device);
    ASSERT_TRUE(ORFA_SetDevice(r.device));
    EXPECT_EQ(ORFA_GetDevice(), r.device);
    ORFA_INFO info;
    ASSERT_TRUE(ORFA_GetInfo(&info));
    EXPECT_EQ(info.rate, r.rate);
    EXPECT_EQ(info.device, r.device);
    uint32_t word;
    // Reads the flags by byte offset instead of by member name, so that the binary layout callers
    // depend on is checked along with the value.
    std::memcpy(&word, reinterpret_cast<const char *>(&info) + 44, 4);
    EXPECT_EQ(word, r.flags);
    std::vector<int16_t> pcm(100);
    uint32_t s = testkit::MemoryStream16(pcm, 22050, 1);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(ORFA_ChannelGetDevice(s), r.device);
    streams.push_back(s);
  }
  // Freeing device 1 frees its channels only.
  ASSERT_TRUE(ORFA_SetDevice(1));
  // ORFA_Free takes no device number and acts on the current device, so the ORFA_SetDevice call
  // before it decides which one goes.
  ASSERT_TRUE(ORFA_Free());
  EXPECT_EQ(ORFA_ChannelGetDevice(streams[1]), ORFA_FAIL32);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  EXPECT_EQ(ORFA_ChannelGetDevice(streams[0]), 0u);
  // A device that exists but is not initialised gives ORFA_ERROR_INIT, whereas number 5 above gave
  // ORFA_ERROR_DECODE's counterpart for unknown devices, ORFA_ERROR_DEVICE.
  EXPECT_FALSE(ORFA_SetDevice(1));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_INIT);
  EXPECT_EQ(ORFA_GetDevice(), 0u);  // falls back to the device still there
  // Device 0 became current by the fallback, so this frees it without another ORFA_SetDevice. The
  // next ORFA_Free then finds nothing left.
  EXPECT_TRUE(ORFA_Free());
  EXPECT_EQ(ORFA_ChannelGetDevice(streams[0]), ORFA_FAIL32);
  EXPECT_FALSE(ORFA_Free());
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_INIT);
}

// Device -1 is reported as device 0 once initialised. Without ORFA_DEVICE_MANUAL_CLOCK in the
// flags, ORFA_Advance is refused.
TEST(Devices, AdvanceIsForTheManualClockOnly) {
  ASSERT_TRUE(ORFA_Init(-1, 44100, 0));
  EXPECT_EQ(ORFA_GetDevice(), 0u);
  EXPECT_FALSE(ORFA_Advance(10));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_NOTAVAIL);
  EXPECT_TRUE(ORFA_Free());
}

// No device is initialised here: options can be read and set without one.
TEST(Config, DefaultsSetAndUnknownOptions) {
  struct Row {
    uint32_t option, def, set;
  } rows[] = {{ORFA_CONFIG_BUFFER, 500, 200},
              {ORFA_CONFIG_UPDATEPERIOD, 100, 20},
              {ORFA_CONFIG_CURVE_VOL, 0, 1},
              {ORFA_CONFIG_CURVE_PAN, 0, 1},
              {ORFA_CONFIG_DEV_BUFFER, 40, 20}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.option);
    EXPECT_EQ(ORFA_GetConfig(r.option), r.def);
    EXPECT_TRUE(ORFA_SetConfig(r.option, r.set));
    EXPECT_EQ(ORFA_GetConfig(r.option), r.set);
    // Restoring the default matters within this test too, since the checks below expect 500 and 40
    // again after the refused sets.
    EXPECT_TRUE(ORFA_SetConfig(r.option, r.def));
  }
  // ORFA_FAIL32 is the failure result of a get, and the error code confirms that the option is
  // unknown.
  EXPECT_EQ(ORFA_GetConfig(0x10601), ORFA_FAIL32);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM);
  EXPECT_FALSE(ORFA_SetConfig(0x10601, 3));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM);
  // A refused set must leave the stored value alone, so the buffer still reads 500 afterwards.
  EXPECT_FALSE(ORFA_SetConfig(ORFA_CONFIG_BUFFER, 0));
  EXPECT_EQ(ORFA_GetConfig(ORFA_CONFIG_BUFFER), 500u);
  for (uint32_t refused : {0u, 2001u}) {
    EXPECT_FALSE(ORFA_SetConfig(ORFA_CONFIG_DEV_BUFFER, refused));
    EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM);
  }
  EXPECT_EQ(ORFA_GetConfig(ORFA_CONFIG_DEV_BUFFER), 40u);
  EXPECT_EQ(ORFA_GetConfigPtr(7), nullptr);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM);
}

// A handler that owns option 0x777 and watches everything else.
struct Seen {
  // For a get, value is logged as 0, whatever the handler answers.
  uint32_t option, flags, value;
};
// Calls in the order the handler received them; the test compares them by index.
std::vector<Seen> g_seen;
// The first get in the test expects this starting value, and the set then changes it to 42.
uint32_t g_owned = 11;
int g_pointer_target;

// The meaning of value depends on flags: with ORFA_CONFIG_HANDLER_SET it points to the new number,
// with ORFA_CONFIG_HANDLER_PTR to a pointer to fill in, and otherwise to a number to fill in.
// Returning TRUE claims the call, and FALSE passes it on to the host.
BOOL Handler(uint32_t option, uint32_t flags, void *value) {
  uint32_t v = (flags & ORFA_CONFIG_HANDLER_SET) ? *static_cast<uint32_t *>(value) : 0;
  // Logged before the option is looked at, so declined calls are recorded as well.
  g_seen.push_back({option, flags, v});
  // Pointer requests are kept out because value then refers to a void pointer, not a 32-bit
  // number.
  if (option == 0x777 && !(flags & ORFA_CONFIG_HANDLER_PTR)) {
    if (flags & ORFA_CONFIG_HANDLER_SET) g_owned = v;
    else *static_cast<uint32_t *>(value) = g_owned;
    return TRUE;
  }
  if (option == 0x778 && (flags & ORFA_CONFIG_HANDLER_PTR)) {
    *static_cast<void **>(value) = &g_pointer_target;
    return TRUE;
  }
  return FALSE;
}

TEST(Config, HandlersSeeEveryGetAndSetFirst) {
  const ORFA_HOSTFUNCTIONS *host = Host();  // also before any device exists
  ASSERT_NE(host, nullptr);
  g_seen.clear();
  ASSERT_TRUE(host->RegisterConfigHandler(Handler, 0));

  EXPECT_EQ(ORFA_GetConfig(0x777), 11u);
  EXPECT_TRUE(ORFA_SetConfig(0x777, 42));
  EXPECT_EQ(ORFA_GetConfig(0x777), 42u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_OK);
  // Declined options go on to the host.
  EXPECT_TRUE(ORFA_SetConfig(ORFA_CONFIG_CURVE_VOL, 1));
  EXPECT_EQ(ORFA_GetConfig(ORFA_CONFIG_CURVE_VOL), 1u);
  EXPECT_EQ(ORFA_GetConfigPtr(0x778), &g_pointer_target);
  // This option is declined by the handler, so the host answers with the same table address as
  // before registration.
  EXPECT_EQ(ORFA_GetConfigPtr(ORFA_CONFIG_HOSTFUNCTIONS), host);
  // Puts the default back, and is itself the eighth call in the expected log.
  ORFA_SetConfig(ORFA_CONFIG_CURVE_VOL, 0);

  // One entry for each config call since registration. The get that returned 42 appears as {0x777,
  // 0, 0}, because only sets log a number.
  std::vector<Seen> expected = {{0x777, 0, 0},
                                {0x777, ORFA_CONFIG_HANDLER_SET, 42},
                                {0x777, 0, 0},
                                {ORFA_CONFIG_CURVE_VOL, ORFA_CONFIG_HANDLER_SET, 1},
                                {ORFA_CONFIG_CURVE_VOL, 0, 0},
                                {0x778, ORFA_CONFIG_HANDLER_PTR, 0},
                                {ORFA_CONFIG_HOSTFUNCTIONS, ORFA_CONFIG_HANDLER_PTR, 0},
                                {ORFA_CONFIG_CURVE_VOL, ORFA_CONFIG_HANDLER_SET, 0}};
  // Stops the test on a length mismatch, as the loop below indexes both lists by the same i.
  ASSERT_EQ(g_seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_seen[i].option, expected[i].option);
    EXPECT_EQ(g_seen[i].flags, expected[i].flags);
    EXPECT_EQ(g_seen[i].value, expected[i].value);
  }

  // A second argument of 1 removes the handler, so removing it again fails and option 0x777 is
  // unknown once more.
  ASSERT_TRUE(host->RegisterConfigHandler(Handler, 1));
  EXPECT_FALSE(host->RegisterConfigHandler(Handler, 1));
  EXPECT_EQ(ORFA_GetConfig(0x777), ORFA_FAIL32);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM);
}

// Run in a child beside the test build of the host: prints the version it reports.
TEST(Version, DISABLED_Print) { std::printf("version=%08x\n", ORFA_GetVersion()); }

// The test build of the host reports ORFA_TEST_VERSION, in hex or decimal, and is
// found through LD_LIBRARY_PATH before the library the executable was linked with.
TEST(Version, TestBuildReportsTheEnvironment) {
  std::string dir = PENDREL_TESTHOST_DIR;
  if (!std::ifstream(dir + "/liborfa.so.2")) GTEST_SKIP() << "no test build of the host";
  // The first two rows are one number in two notations: 0x02050001 is 2 * 16777216 + 5 * 65536 + 1
  // = 33882113. Text that is not a number, such as junk, gives the ordinary ORFA_VERSION.
  struct Row {
    const char *value;
    uint32_t version;
  } rows[] = {{"0x02050001", 0x02050001}, {"33882113", 0x02050001}, {"0X0203ffff", 0x0203FFFF},
              {"", ORFA_VERSION}, {"junk", ORFA_VERSION}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.value);
    std::string out = ::testing::TempDir() + "host_version_" + std::to_string(::getpid()) + ".txt";
    // Runs this same executable again with only the printing test. The process id is put in here
    // by the parent, since /proc/self/exe would name the shell instead. The printing test is
    // disabled by name, so it needs the extra flag to run.
    std::string cmd = std::string("ORFA_TEST_VERSION='") + r.value + "' LD_LIBRARY_PATH=" + dir +
                      " /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=Version.DISABLED_Print"
                      " --gtest_also_run_disabled_tests >" + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(out.c_str());
    // The child's output also holds the test framework's own lines, so the marker is searched for.
    // It is 8 characters long and followed by 8 hex digits: "version=02050001" yields 02050001,
    // read in base 16.
    size_t at = text.find("version=");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(std::stoul(text.substr(at + 8, 8), nullptr, 16), r.version);
  }
  EXPECT_EQ(ORFA_GetVersion(), ORFA_VERSION);  // this process has the ordinary host
}

TEST(Errors, CodesAreKeptPerThreadAndSetByTheTable) {
  EXPECT_EQ(ORFA_GetVersion() >> 16, 0x0204u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_OK);
  Host()->SetError(ORFA_ERROR_FORMAT);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_FORMAT);
  // Starts at a value that fails the check below, so the test passes only if the thread really
  // stored its own code. The join makes sure it has done so before the comparison.
  int other = -2;
  std::thread([&] { other = ORFA_ErrorGetCode(); }).join();
  EXPECT_EQ(other, ORFA_OK);
}

// Device setup is left to the base fixture: the test creates a user stream without calling
// ORFA_Init, which would fail if no device existed.
class ErrorCodes : public testkit::HostTest {};

TEST_F(ErrorCodes, RefusedCalls) {
  std::vector<int16_t> pcm(64);
  uint32_t decoding = testkit::MemoryStream16(pcm, 44100, 2);
  // Never played, so the pause and level rows find it stopped. Its data comes from a callback,
  // which is why the seek and length rows expect ORFA_ERROR_NOTAVAIL.
  uint32_t user = ORFA_StreamCreate(44100, 2, 0, [](uint32_t, void *, uint32_t, void *) { return 0u; }, nullptr);
  ASSERT_NE(decoding, 0u);
  ASSERT_NE(user, 0u);
  auto no_sync = [](uint32_t, uint32_t, uint32_t, void *) {};
  float f;
  // Each call fails with its code and leaves a failure result.
  struct Row {
    const char *name;
    // Returns true when the call gave its own failure value, which may be 0, ORFA_FAIL32 or
    // ORFA_FAIL64. The lambdas capture the locals above by reference, so they must run within this
    // test.
    std::function<bool()> failed;
    int error;
  } rows[] = {
      {"play a bad handle", [&] { return !ORFA_ChannelPlay(0x7FFFFFF0, 0); }, ORFA_ERROR_HANDLE},
      {"free handle 0", [&] { return !ORFA_StreamFree(0); }, ORFA_ERROR_HANDLE},
      {"music free", [&] { return !ORFA_MusicFree(decoding); }, ORFA_ERROR_HANDLE},
      {"play a decoding channel", [&] { return !ORFA_ChannelPlay(decoding, 0); }, ORFA_ERROR_DECODE},
      {"unknown attribute", [&] { return !ORFA_ChannelGetAttribute(decoding, 4, &f); }, ORFA_ERROR_ILLTYPE},
      {"set unknown attribute", [&] { return !ORFA_ChannelSetAttribute(decoding, 99, 1); }, ORFA_ERROR_ILLTYPE},
      {"seek a user stream", [&] { return !ORFA_ChannelSetPosition(user, 0, ORFA_POS_BYTE); }, ORFA_ERROR_NOTAVAIL},
      {"length of a user stream", [&] { return ORFA_ChannelGetLength(user, ORFA_POS_BYTE) == ORFA_FAIL64; },
       ORFA_ERROR_NOTAVAIL},
      {"position in an unknown mode", [&] { return ORFA_ChannelGetPosition(decoding, 0x80) == ORFA_FAIL64; },
       ORFA_ERROR_NOTAVAIL},
      {"seek in an unknown mode", [&] { return !ORFA_ChannelSetPosition(decoding, 0, 0x800000); }, ORFA_ERROR_NOTAVAIL},
      {"unknown sync type", [&] { return !ORFA_ChannelSetSync(decoding, 0x7777, 0, no_sync, nullptr); },
       ORFA_ERROR_ILLTYPE},
      {"remove an unknown sync", [&] { return !ORFA_ChannelRemoveSync(decoding, 0x7FFFFFF1); }, ORFA_ERROR_HANDLE},
      {"pause a stopped channel", [&] { return !ORFA_ChannelPause(user); }, ORFA_ERROR_NOPLAY},
      {"level of a stopped channel", [&] { return ORFA_ChannelGetLevel(user) == ORFA_FAIL32; }, ORFA_ERROR_NOPLAY},
      {"update a decoding channel", [&] { return !ORFA_ChannelUpdate(decoding, 0); }, ORFA_ERROR_DECODE},
      {"user stream without a procedure", [&] { return !ORFA_StreamCreate(44100, 2, 0, nullptr, nullptr); },
       ORFA_ERROR_ILLPARAM},
      {"stream of no channels", [&] { return !testkit::MemoryStream16(pcm, 44100, 0); }, ORFA_ERROR_FORMAT},
      {"stream of rate 0", [&] { return !testkit::MemoryStream16(pcm, 0, 1); }, ORFA_ERROR_ILLPARAM},
      {"info into nothing", [&] { return !ORFA_ChannelGetInfo(decoding, nullptr); }, ORFA_ERROR_ILLPARAM},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // Clears the code left by the row before. The first two rows both expect ORFA_ERROR_HANDLE, so
    // a call that set no code could otherwise pass on a stale one.
    Host()->SetError(ORFA_OK);
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(ORFA_ErrorGetCode(), r.error);
  }
}

}  // namespace
