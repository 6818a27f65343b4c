// Load and unload of the add-on: the version check, the host binding, the
// processor features and the global locks.
#include <stdio.h>
#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif
#include <unistd.h>

#include "dsp/dsp.h"
#include "frame/frame.h"
#include "pendrel.h"

const ORFA_HOSTFUNCTIONS *g_host = nullptr;
uint32_t g_unusable = 0;
uint32_t CpuFeatures = 0;
uint32_t g_host_option7 = 0;
uint32_t g_host_option8 = 0;

pthread_mutex_t RegistryLock;
pthread_mutex_t FilterLock;

static const char kVersionMessage[] = "Pendrel: Incorrect ORFA version (2.4 is required)\n";
static_assert(sizeof(kVersionMessage) - 1 == 50, "the version message is 50 bytes");

// CPUID exists when the identification bit 0x200000 of EFLAGS can be toggled.
// On x86-64 it always exists.
static bool HasCpuid() {
#if defined(__i386__)
  uint32_t before, after;
  __asm__ volatile(
      "pushfl\n\t"
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl $0x200000, %1\n\t"
      "pushl %1\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %1\n\t"
      "popfl\n\t"
      : "=&r"(before), "=&r"(after)
      :
      : "cc");
  return ((before ^ after) & 0x200000) != 0;
#elif defined(__x86_64__)
  return true;
#else
  return false;
#endif
}

uint32_t DetectCpuFeatures() {
#if defined(__i386__) || defined(__x86_64__)
  if (!HasCpuid()) return 0;
  uint32_t eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  return edx >> 20;
#else
  return 0;
#endif
}

void InitRecursiveMutex(pthread_mutex_t *mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void LoadAddon() {
  uint32_t version = ORFA_GetVersion();
  g_host = static_cast<const ORFA_HOSTFUNCTIONS *>(ORFA_GetConfigPtr(ORFA_CONFIG_HOSTFUNCTIONS));
  g_unusable = ((version >> 16) != 0x0204 || g_host == nullptr) ? 1 : 0;
  if (g_unusable) {
    ssize_t written = write(STDERR_FILENO, kVersionMessage, sizeof(kVersionMessage) - 1);
    (void)written;
  } else {
    CpuFeatures = DetectCpuFeatures();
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
  SetError(ORFA_OK);
  return kAddonVersion;
}
