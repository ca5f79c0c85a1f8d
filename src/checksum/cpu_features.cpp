#include "checksum/cpu_features.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "platform/file_io.h"
#include "platform/vector_kernels.h"

#ifdef TARVELMINT_X86_KERNELS
#include <cpuid.h>
#define TARVELMINT_X86_CPUID 1
#endif

namespace tarvelmint {

namespace {

constexpr std::array<std::string_view, 5> kWords = {"plain", "sse", "avx2", "vpclmul", "avx512"};

#ifdef TARVELMINT_X86_CPUID

// CPUID leaf 1, ECX; leaf 7, EBX and ECX.
constexpr unsigned kPclmul = 1u << 1;
constexpr unsigned kSse41 = 1u << 19;
constexpr unsigned kOsXsave = 1u << 27;
constexpr unsigned kAvx = 1u << 28;
constexpr unsigned kAvx2 = 1u << 5;
constexpr unsigned kVpclmulqdq = 1u << 10;
constexpr unsigned kGfni = 1u << 8;
constexpr unsigned kAvx512Vbmi = 1u << 1;
constexpr unsigned kAvx512F = 1u << 16;
constexpr unsigned kAvx512Bw = 1u << 30;
constexpr unsigned kAvx512Vl = 1u << 31;
// XCR0: the system saves the XMM and the upper YMM halves; also the mask registers and the
// 512-bit state.
constexpr unsigned kXmmYmmState = 0x6;
constexpr unsigned kZmmState = 0xe6;

unsigned enabledStates() {
  unsigned low = 0;
  unsigned high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return low;
}

// The 256-bit registers need the processor's AVX and the system's saving of their state,
// which only XGETBV tells, and XGETBV itself only where OSXSAVE says the system enabled it.
CpuLevel detect() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return CpuLevel::plain;
  if ((c & kPclmul) == 0 || (c & kSse41) == 0) return CpuLevel::plain;
  if ((c & kOsXsave) == 0 || (c & kAvx) == 0) return CpuLevel::sse;
  if ((enabledStates() & kXmmYmmState) != kXmmYmmState) return CpuLevel::sse;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0 || (b & kAvx2) == 0) return CpuLevel::sse;
  if ((c & kVpclmulqdq) == 0) return CpuLevel::avx2;
  const unsigned avx512 = kAvx512F | kAvx512Bw | kAvx512Vl;
  if ((b & avx512) != avx512 || (c & kGfni) == 0 || (c & kAvx512Vbmi) == 0) {
    return CpuLevel::vpclmul;
  }
  return (enabledStates() & kZmmState) == kZmmState ? CpuLevel::avx512 : CpuLevel::vpclmul;
}

#else

CpuLevel detect() {
  return CpuLevel::plain;
}

#endif

CpuLevel levelAtStart() {
  static const CpuLevel level =
      std::min(detectedCpuLevel(), cpuLevelFromWord(platform::environmentValue("TARVELMINT_CPU")));
  return level;
}

std::atomic<CpuLevel> testLimit{kTopCpuLevel};

}  // namespace

std::string_view cpuLevelWord(CpuLevel level) {
  return kWords[static_cast<std::size_t>(level)];
}

CpuLevel cpuLevelFromWord(std::string_view word) {
  if (word.empty()) return kTopCpuLevel;
  const auto found = std::find(kWords.begin(), kWords.end(), word);
  if (found == kWords.end()) return CpuLevel::plain;
  return static_cast<CpuLevel>(found - kWords.begin());
}

CpuLevel detectedCpuLevel() {
  static const CpuLevel level = detect();
  return level;
}

CpuLevel cpuLevel() {
  return std::min(levelAtStart(), testLimit.load(std::memory_order_relaxed));
}

void limitCpuLevelForTests(CpuLevel limit) {
  testLimit.store(limit, std::memory_order_relaxed);
}

}  // namespace tarvelmint
