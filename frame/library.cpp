// Load and unload of the add-on: the version check, the host binding, the
// processor features and the global locks.
#include <stdio.h>
#include <unistd.h>

#include "dsp/dsp.h"
#include "frame/frame.h"
#include "pendrel.h"

// LoadAddon, run as the library's constructor, sets these globals; UnloadAddon, run as its
// destructor, takes the registries and locks down again. g_unusable decides how much happens: at 1
// the processor words keep their defaults and the configuration handler is neither registered nor
// removed. The locks are set up either way.
const ORFA_HOSTFUNCTIONS *g_host = nullptr;
uint32_t g_unusable = 0;
uint32_t CpuFeatures = 0;
uint32_t g_host_option7 = 0;
uint32_t g_host_option8 = 0;

pthread_mutex_t RegistryLock;
pthread_mutex_t FilterLock;

static const char kVersionMessage[] = "Pendrel: Incorrect ORFA version (2.4 is required)\n";
static_assert(sizeof(kVersionMessage) - 1 == 50, "the version message is 50 bytes");

// Priority-inheriting: a mixing thread of real-time priority that waits for one of these
// lifts the holder to its own priority, so an ordinary thread cannot keep it waiting
// for as long as the rest of the machine keeps that thread from running.
void InitRecursiveMutex(pthread_mutex_t *mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void LoadAddon() {
  uint32_t version = ORFA_GetVersion();
  g_host = static_cast<const ORFA_HOSTFUNCTIONS *>(ORFA_GetConfigPtr(ORFA_CONFIG_HOSTFUNCTIONS));
  // Only the upper half is compared: 0x02040702 gives 0x0204 and passes, 0x02050000 does not.
  g_unusable = ((version >> 16) != 0x0204 || g_host == nullptr) ? 1 : 0;
  if (g_unusable) {
    ssize_t written = write(STDERR_FILENO, kVersionMessage, sizeof(kVersionMessage) - 1);
    (void)written;
  } else {
    CpuFeatures = DetectCpuFeatures();
    KernelSets = DetectKernelSets();
    // ConfigHandler caches only later changes, so the curves in force now are read first.
    g_host_option7 = ORFA_GetConfig(ORFA_CONFIG_CURVE_VOL);
    g_host_option8 = ORFA_GetConfig(ORFA_CONFIG_CURVE_PAN);
    g_host->RegisterConfigHandler(ConfigHandler, 0);
  }
  InitRecursiveMutex(&RegistryLock);
  InitRecursiveMutex(&FilterLock);
}

void UnloadAddon() {
  if (!g_unusable) g_host->RegisterConfigHandler(ConfigHandler, 1);
  // Streams that ORFA may still drive keep every record, table and lock.
  for (int32_t i = 0; i < MixerRegistryCount; i++)
    if (MixerRegistry[i]) return;
  for (int32_t i = 0; i < SplitSourceRegistryCount; i++)
    if (SplitSourceRegistry[i]) return;
  // Reached only when every slot is null; pointer and count are reset together so no walk follows
  // the released array.
  Release(MixerRegistry);
  MixerRegistry = nullptr;
  MixerRegistryCount = 0;
  Release(SplitSourceRegistry);
  SplitSourceRegistry = nullptr;
  SplitSourceRegistryCount = 0;
  FreeFilterTables();
  pthread_mutex_destroy(&FilterLock);
  pthread_mutex_destroy(&RegistryLock);
}

__attribute__((constructor)) static void PendrelLoad() { LoadAddon(); }
__attribute__((destructor)) static void PendrelUnload() { UnloadAddon(); }

extern "C" PENDREL_API uint32_t ORFA_Mixer_GetVersion(void) {
  // Does nothing while g_host is null, so the version is returned even on an unusable host.
  SetError(ORFA_OK);
  return kAddonVersion;
}
