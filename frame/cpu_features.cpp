// What the processor runs: the feature word of CPUID leaf 1 and the kernel sets that
// the processor and the operating system both support.
#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

#include "frame/frame.h"

uint32_t KernelSets = 1u << kSetScalar;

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

#if defined(__i386__) || defined(__x86_64__)
// XCR0: which register states the operating system saves on a context switch.
// Written as bytes so that this file needs no XSAVE code generation.
static uint64_t ReadXcr0() {
  uint32_t low, high;
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t(high) << 32) | low;
}
#endif

uint32_t KernelSetsOf(uint32_t leaf1_ecx, uint32_t leaf1_edx, uint32_t leaf7_ebx, uint64_t xcr0) {
  uint32_t sets = 1u << kSetScalar;
  if (leaf1_edx & (1u << 25)) sets |= 1u << kSetSse;
  // AVX2 and FMA need AVX, and the OS saving the XMM and YMM halves (XCR0 bits 1, 2),
  // which it announces by OSXSAVE.
  const bool osxsave = (leaf1_ecx & (1u << 27)) != 0;
  const bool ymm = osxsave && (xcr0 & 0x6) == 0x6;
  const bool avx2 = (leaf1_ecx & (1u << 28)) && (leaf1_ecx & (1u << 12)) && (leaf7_ebx & (1u << 5));
  if ((sets & (1u << kSetSse)) && ymm && avx2) sets |= 1u << kSetAvx2;
  // AVX-512 F also needs the opmask and both ZMM halves saved (XCR0 bits 5, 6, 7).
  const bool zmm = ymm && (xcr0 & 0xE0) == 0xE0;
  if ((sets & (1u << kSetAvx2)) && zmm && (leaf7_ebx & (1u << 16))) sets |= 1u << kSetAvx512;
  return sets;
}

uint32_t DetectKernelSets() {
#if defined(__i386__) || defined(__x86_64__)
  if (!HasCpuid()) return 1u << kSetScalar;
  uint32_t eax, ebx, ecx, edx;
  __cpuid(0, eax, ebx, ecx, edx);
  const uint32_t max_leaf = eax;
  __cpuid(1, eax, ebx, ecx, edx);
  const uint32_t leaf1_ecx = ecx, leaf1_edx = edx;
  uint32_t leaf7_ebx = 0;
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    leaf7_ebx = ebx;
  }
  const uint64_t xcr0 = (leaf1_ecx & (1u << 27)) ? ReadXcr0() : 0;
  return KernelSetsOf(leaf1_ecx, leaf1_edx, leaf7_ebx, xcr0);
#else
  return 1u << kSetScalar;
#endif
}

uint32_t ChosenKernelSet() {
  // Option values: 0 the widest, 1 SSE, 2 scalar, 3 AVX2 and FMA.
  static const uint32_t kCeiling[] = {kSetAvx512, kSetSse, kSetScalar, kSetAvx2};
  const uint32_t pinned = __atomic_load_n(&CONFIG_MIX_KERNELS_VALUE, __ATOMIC_RELAXED);
  uint32_t set = kCeiling[pinned < 4 ? pinned : 0];
  while (set > kSetScalar && !(KernelSets & (1u << set))) set--;
  // The feature word has the last say on SSE, and every wider set needs it.
  if (!HasSse()) set = kSetScalar;
  return set;
}
