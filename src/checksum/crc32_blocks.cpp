// CRC-32 of single 16-byte blocks with carry-less multiplication (x86-64 PCLMULQDQ).
//
// For a block D loaded little-endian (bit j is x^(127 - j)), split into H (low 64 bits, the
// high-degree half) and L, and the raw register R(0, D) = D x^32 mod P:
//   T = clmul(H, x^95 mod P) xor L           D x^32, folded to 96 bits
//   U = clmul(T low 32, x^63 mod P) xor T>>32  folded to 64 bits
//   R = U>>32 xor (q P mod x^32), q = (U low 32) mu / x^32   Barrett, mu = x^64 / P
// A reflected product of widths a and b has width a + b - 1, which the x^95 and x^63 (rather
// than x^96 and x^64) make up for. The CRC with preset and final complement is then
// R xor ~(~0 x^128 mod P).
#include "checksum/cpu_features.h"
#include "checksum/crc32.h"
#include "platform/vector_kernels.h"

#ifdef TARVELMINT_X86_KERNELS
#include <immintrin.h>
#define TARVELMINT_CLMUL 1
#endif

namespace tarvelmint {

#ifdef TARVELMINT_CLMUL

namespace {

// P and floor(x^64 / P), 33 bits each, reflected.
constexpr long long kPolynomial33 = 0x1DB710641;
constexpr long long kBarrett33 = 0x1F7011641;

// The raw registers of the blocks in the two 128-bit halves of `d`, in 32-bit lanes 1 and 5.
__attribute__((target("vpclmulqdq,avx2"))) inline __m256i pairRemainders(__m256i d, __m256i factors,
                                                                         __m256i barrett) {
  const __m256i low32 = _mm256_set_epi32(0, 0, 0, -1, 0, 0, 0, -1);
  const __m256i t =
      _mm256_xor_si256(_mm256_clmulepi64_epi128(d, factors, 0x00), _mm256_srli_si256(d, 8));
  const __m256i u = _mm256_xor_si256(
      _mm256_clmulepi64_epi128(_mm256_and_si256(t, low32), factors, 0x10), _mm256_srli_si256(t, 4));
  const __m256i q =
      _mm256_and_si256(_mm256_clmulepi64_epi128(_mm256_and_si256(u, low32), barrett, 0x00), low32);
  return _mm256_xor_si256(u, _mm256_clmulepi64_epi128(q, barrett, 0x10));
}

// The block at `at` and the one `stride` bytes after it, in the two halves.
__attribute__((target("avx2"))) inline __m256i loadPair(const std::byte* at, std::size_t stride) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + stride)), 1);
}

// Two blocks at a time, one in each 128-bit half of a 256-bit register, where the processor
// has VPCLMULQDQ: the same steps as below, half the instructions.
__attribute__((target("vpclmulqdq,avx2"))) std::size_t crc32BlockPairs(const std::byte* blocks,
                                                                       std::size_t count,
                                                                       std::uint32_t* crcs,
                                                                       std::size_t stride,
                                                                       std::uint32_t preset) {
  static const __m256i factors =
      _mm256_set_epi64x(crc32XPower(63), crc32XPower(95), crc32XPower(63), crc32XPower(95));
  const __m256i barrett = _mm256_set_epi64x(kPolynomial33, kBarrett33, kPolynomial33, kBarrett33);
  const __m256i low32 = _mm256_set_epi32(0, 0, 0, -1, 0, 0, 0, -1);
  // Four blocks a step, their CRCs gathered into one store: taking them out one at a time
  // costs more than the products.
  const __m256i lanes15 = _mm256_set_epi32(5, 1, 5, 1, 5, 1, 5, 1);
  const __m128i presets = _mm_set1_epi32(static_cast<int>(preset));
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4, blocks += 4 * stride) {
    const __m256i r0 = _mm256_permutevar8x32_epi32(
        pairRemainders(loadPair(blocks, stride), factors, barrett), lanes15);
    const __m256i r1 = _mm256_permutevar8x32_epi32(
        pairRemainders(loadPair(blocks + 2 * stride, stride), factors, barrett), lanes15);
    const __m128i four = _mm_unpacklo_epi64(_mm256_castsi256_si128(r0), _mm256_castsi256_si128(r1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(crcs + i), _mm_xor_si128(four, presets));
  }
  for (; i + 2 <= count; i += 2, blocks += 2 * stride) {
    const __m256i d = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + stride)), 1);
    const __m256i t =
        _mm256_xor_si256(_mm256_clmulepi64_epi128(d, factors, 0x00), _mm256_srli_si256(d, 8));
    const __m256i u =
        _mm256_xor_si256(_mm256_clmulepi64_epi128(_mm256_and_si256(t, low32), factors, 0x10),
                         _mm256_srli_si256(t, 4));
    const __m256i q = _mm256_and_si256(
        _mm256_clmulepi64_epi128(_mm256_and_si256(u, low32), barrett, 0x00), low32);
    const __m256i r = _mm256_xor_si256(u, _mm256_clmulepi64_epi128(q, barrett, 0x10));
    crcs[i] = preset ^ static_cast<std::uint32_t>(_mm256_extract_epi32(r, 1));
    crcs[i + 1] = preset ^ static_cast<std::uint32_t>(_mm256_extract_epi32(r, 5));
  }
  return i;
}

}  // namespace

bool crc32BlocksAvailable() {
  return cpuAllows(CpuLevel::sse);
}

__attribute__((target("pclmul,sse4.1"))) void crc32Blocks16(const std::byte* blocks,
                                                            std::size_t count, std::uint32_t* crcs,
                                                            std::size_t stride) {
  static const std::uint32_t preset = ~crc32Shift(0xFFFFFFFF, 16);
  static const __m128i factors = _mm_set_epi64x(crc32XPower(63), crc32XPower(95));
  static const __m128i barrett = _mm_set_epi64x(kPolynomial33, kBarrett33);
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  if (cpuAllows(CpuLevel::vpclmul)) {
    const std::size_t done = crc32BlockPairs(blocks, count, crcs, stride, preset);
    blocks += done * stride;
    crcs += done;
    count -= done;
  }
  for (std::size_t i = 0; i < count; ++i, blocks += stride) {
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks));
    const __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(d, factors, 0x00), _mm_srli_si128(d, 8));
    const __m128i u = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(t, low32), factors, 0x10),
                                    _mm_srli_si128(t, 4));
    const __m128i q =
        _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(u, low32), barrett, 0x00), low32);
    const __m128i r = _mm_xor_si128(u, _mm_clmulepi64_si128(q, barrett, 0x10));
    crcs[i] = preset ^ static_cast<std::uint32_t>(_mm_extract_epi32(r, 1));
  }
}

#else

bool crc32BlocksAvailable() {
  return false;
}

void crc32Blocks16(const std::byte*, std::size_t, std::uint32_t*, std::size_t) {}

#endif

}  // namespace tarvelmint
