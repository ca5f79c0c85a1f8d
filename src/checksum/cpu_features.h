// The processor features the vector kernels use, found once for the whole run: what the
// processor has and the operating system saves on a task switch, lowered by the environment
// variable TARVELMINT_CPU (for tests and bug reports). Every kernel asks cpuAllows() before it
// runs, so that a level taken away is a level no kernel uses.
#pragma once

#include <string_view>

namespace tarvelmint {

// Each level holds the kernels of the levels below it and needs their features.
enum class CpuLevel {
  plain,    // no vector kernels: table lookups, and the CRC library's own routine
  sse,      // SSE4.1 with PCLMULQDQ: CRCs of 16-byte blocks by carry-less multiplication
  avx2,     // AVX2, with the registers' state saved by the system: prefix checksums in lanes
  vpclmul,  // VPCLMULQDQ: long CRC runs folded 128 bytes at a step, blocks taken in pairs
  avx512,   // AVX-512 (F, BW, VL, VBMI) with GFNI, the 512-bit state saved by the system: the CRC
            // prefix lanes by affine byte transforms, sum32 prefixes 64 bytes at a step
};
inline constexpr CpuLevel kTopCpuLevel = CpuLevel::avx512;

// The word for a level, as TARVELMINT_CPU takes it: "plain", "sse", "avx2", "vpclmul",
// "avx512".
std::string_view cpuLevelWord(CpuLevel level);

// The ceiling a TARVELMINT_CPU value sets: an empty value (or none) sets none; a word that is
// not one of the levels' (any other spelling or case) is read as plain, so that a mistyped
// value can take features away but never leave one on.
CpuLevel cpuLevelFromWord(std::string_view word);

// The highest level the processor and the operating system support.
CpuLevel detectedCpuLevel();

// The level the kernels use: the detected one, at most TARVELMINT_CPU's (read at the first
// call) and at most the tests' limit.
CpuLevel cpuLevel();

inline bool cpuAllows(CpuLevel level) {
  return cpuLevel() >= level;
}

// For tests: lowers cpuLevel() to at most `limit` from now on; kTopCpuLevel lifts the limit.
// It cannot raise the level above what the processor and TARVELMINT_CPU allow.
void limitCpuLevelForTests(CpuLevel limit);

}  // namespace tarvelmint
