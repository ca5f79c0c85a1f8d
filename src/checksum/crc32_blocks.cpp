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
#include <cstring>

#include "checksum/cpu_features.h"
#include "checksum/crc32.h"
#include "checksum/record_words.h"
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

namespace {

using record_kernels::kRecord;

// The records' matches from their CRCs, one at a time, from record `from` on.
void matchRecords(const std::byte* records, std::size_t from, std::size_t count,
                  const std::uint32_t* crcs, RecordMatches& matches) {
  for (std::size_t j = from; j < count; ++j) {
    std::uint32_t stored;
    std::memcpy(&stored, records + j * kRecord + 16, 4);  // little-endian load
    matches.little |= std::uint64_t{crcs[j] == stored} << j;
    matches.big |= std::uint64_t{crcs[j] == __builtin_bswap32(stored)} << j;
  }
}

// The raw register of the block in `d`, in dword 1 (the steps at the top of the file).
__attribute__((target("pclmul,sse4.1"))) inline __m128i blockRemainder(__m128i d, __m128i factors,
                                                                       __m128i barrett) {
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(d, factors, 0x00), _mm_srli_si128(d, 8));
  const __m128i u = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(t, low32), factors, 0x10),
                                  _mm_srli_si128(t, 4));
  const __m128i q =
      _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(u, low32), barrett, 0x00), low32);
  return _mm_xor_si128(u, _mm_clmulepi64_si128(q, barrett, 0x10));
}

// Four records at a step from record `from` on, their CRCs side by side in flight and gathered
// into one store, the stored words by blends; returns the records done.
__attribute__((target("pclmul,sse4.1"))) std::size_t recordsFour(
    const std::byte* records, std::size_t from, std::size_t count, std::uint32_t* crcs,
    std::uint32_t preset, RecordMatches& matches) {
  static const __m128i factors = _mm_set_epi64x(crc32XPower(63), crc32XPower(95));
  const __m128i barrett = _mm_set_epi64x(kPolynomial33, kBarrett33);
  const __m128i presets = _mm_set1_epi32(static_cast<int>(preset));
  std::size_t j = from;
  for (; j + 4 <= count; j += 4) {
    const std::byte* at = records + j * kRecord;
    __m128i r[4];
    for (int k = 0; k < 4; ++k) {
      r[k] = blockRemainder(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + kRecord * k)),
                            factors, barrett);
    }
    // Dword 1 of each: [r0.1 r1.1 r2.1 r3.1].
    const __m128i four = _mm_xor_si128(
        _mm_unpackhi_epi64(_mm_unpacklo_epi32(r[0], r[1]), _mm_unpacklo_epi32(r[2], r[3])),
        presets);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(crcs + j), four);
    record_kernels::matchFour(four, record_kernels::storedOfFour(at), j, matches);
  }
  return j;
}

// Weights of the chunks joined: kWeights[64 - count + j] = x^(128 (count - 1 - j)) mod P, the
// shift of chunk j over the chunks after it; kShifts[count] = x^(128 count) mod P, the image's.
struct JoinWeights {
  alignas(64) std::uint64_t weights[kRecordsAtMost];
  std::uint32_t shifts[kRecordsAtMost + 1];
};

const JoinWeights& joinWeights() {
  static const JoinWeights table = [] {
    JoinWeights made{};
    for (std::size_t m = 0; m <= kRecordsAtMost; ++m) made.shifts[m] = crc32ShiftFactor(16 * m);
    for (std::size_t i = 0; i < kRecordsAtMost; ++i) {
      made.weights[i] = made.shifts[kRecordsAtMost - 1 - i];
    }
    return made;
  }();
  return table;
}

// The reflected products xored together (each 63 bits wide) reduced mod P: one shift left
// makes them 64 bits, the high half the terms below x^32, the low half those from x^32 on,
// which the slicing tables reduce (table k: a byte followed by k zero bytes).
std::uint32_t reduceProducts(std::uint64_t products) {
  const std::uint64_t wide = products << 1;
  const auto high = static_cast<std::uint32_t>(wide >> 32);
  const auto low = static_cast<std::uint32_t>(wide);
  const auto& t = kCrc32Slices;
  return high ^ t[3][low & 0xff] ^ t[2][(low >> 8) & 0xff] ^ t[1][(low >> 16) & 0xff] ^
         t[0][low >> 24];
}

__attribute__((target("pclmul,sse4.1"))) std::uint64_t joinProducts(std::uint32_t image,
                                                                    const std::uint32_t* crcs,
                                                                    std::size_t count,
                                                                    const JoinWeights& w) {
  const std::uint64_t* weights = w.weights + kRecordsAtMost - count;
  __m128i sum = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(image)),
                                     _mm_cvtsi32_si128(static_cast<int>(w.shifts[count])), 0);
  std::size_t j = 0;
  for (; j + 2 <= count; j += 2) {
    const __m128i c = _mm_set_epi64x(crcs[j + 1], crcs[j]);
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + j));
    sum = _mm_xor_si128(
        sum, _mm_xor_si128(_mm_clmulepi64_si128(c, k, 0x00), _mm_clmulepi64_si128(c, k, 0x11)));
  }
  if (j < count) {
    sum = _mm_xor_si128(
        sum, _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(crcs[j])),
                                  _mm_cvtsi64_si128(static_cast<long long>(weights[j])), 0));
  }
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sum));
}

#ifdef TARVELMINT_X86_SPILLED_AVX2

// Eight records at a step from record `from` on, where the processor has VPCLMULQDQ: records k
// and k + 4 in the two halves of one register, so that the steps of recordsFour, each within
// a half, leave the CRCs of records 0 .. 3 in the low half and 4 .. 7 in the high.
__attribute__((target("vpclmulqdq,avx2,pclmul"))) std::size_t recordsEight(
    const std::byte* records, std::size_t from, std::size_t count, std::uint32_t* crcs,
    std::uint32_t preset, RecordMatches& matches) {
  static const __m256i factors =
      _mm256_set_epi64x(crc32XPower(63), crc32XPower(95), crc32XPower(63), crc32XPower(95));
  const __m256i barrett = _mm256_set_epi64x(kPolynomial33, kBarrett33, kPolynomial33, kBarrett33);
  const __m256i presets = _mm256_set1_epi32(static_cast<int>(preset));
  std::size_t j = from;
  for (; j + 8 <= count; j += 8) {
    const std::byte* at = records + j * kRecord;
    __m256i r[4];
    for (int k = 0; k < 4; ++k) {
      r[k] =
          pairRemainders(record_kernels::loadTwo(at + kRecord * k, 4 * kRecord), factors, barrett);
    }
    const __m256i eight = _mm256_xor_si256(
        _mm256_unpackhi_epi64(_mm256_unpacklo_epi32(r[0], r[1]), _mm256_unpacklo_epi32(r[2], r[3])),
        presets);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(crcs + j), eight);
    record_kernels::matchEight(eight, record_kernels::storedOfEight(at), j, matches);
  }
  return j;
}

// joinProducts four chunks to a product pair, in 256-bit registers.
__attribute__((target("vpclmulqdq,avx2,pclmul"))) std::uint64_t joinProductsPairs(
    std::uint32_t image, const std::uint32_t* crcs, std::size_t count, const JoinWeights& w) {
  const std::uint64_t* weights = w.weights + kRecordsAtMost - count;
  __m256i sum = _mm256_setzero_si256();
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const __m256i c =
        _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(crcs + j)));
    const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + j));
    sum = _mm256_xor_si256(sum, _mm256_xor_si256(_mm256_clmulepi64_epi128(c, k, 0x00),
                                                 _mm256_clmulepi64_epi128(c, k, 0x11)));
  }
  const __m128i halves =
      _mm_xor_si128(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  const auto products = static_cast<std::uint64_t>(_mm_cvtsi128_si64(halves)) ^
                        static_cast<std::uint64_t>(_mm_extract_epi64(halves, 1));
  const __m128i own = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(image)),
                                           _mm_cvtsi32_si128(static_cast<int>(w.shifts[count])), 0);
  // The last chunks' products, as those of an image of CRC 0 followed by them.
  return products ^ static_cast<std::uint64_t>(_mm_cvtsi128_si64(own)) ^
         joinProducts(0, crcs + j, count - j, w);
}

// Bits [0, count) of a word.
std::uint64_t lowBits(std::size_t count) {
  return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

// The same products eight at a time in 512-bit registers.
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul"))) std::uint64_t
joinProductsWide(std::uint32_t image, const std::uint32_t* crcs, std::size_t count,
                 const JoinWeights& w) {
  const std::uint64_t* weights = w.weights + kRecordsAtMost - count;
  __m512i sum = _mm512_setzero_si512();
  for (std::size_t j = 0; j < count; j += 8) {
    const auto mask = static_cast<__mmask8>(lowBits(count - j));
    const __m512i c = _mm512_maskz_cvtepu32_epi64(0xff, _mm256_maskz_loadu_epi32(mask, crcs + j));
    const __m512i k = _mm512_maskz_loadu_epi64(mask, weights + j);
    sum = _mm512_ternarylogic_epi64(sum, _mm512_clmulepi64_epi128(c, k, 0x00),
                                    _mm512_clmulepi64_epi128(c, k, 0x11), 0x96);
  }
  alignas(64) std::uint64_t products[8];
  _mm512_store_si512(products, sum);
  std::uint64_t all = 0;
  for (const std::uint64_t product : products) all ^= product;
  const __m128i own = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(image)),
                                           _mm_cvtsi32_si128(static_cast<int>(w.shifts[count])), 0);
  return all ^ static_cast<std::uint64_t>(_mm_cvtsi128_si64(own));
}

// Sixteen records (320 bytes, five 512-bit loads) at a step: their chunks four to a register
// and their stored CRCs gathered by permutes, the CRCs as crc32BlockPairs takes them.
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul"))) std::size_t recordsWide(
    const std::byte* records, std::size_t count, std::uint32_t* crcs, std::uint32_t preset,
    RecordMatches& matches) {
  static const __m512i factors =
      _mm512_set_epi64(crc32XPower(63), crc32XPower(95), crc32XPower(63), crc32XPower(95),
                       crc32XPower(63), crc32XPower(95), crc32XPower(63), crc32XPower(95));
  const __m512i barrett = _mm512_set_epi64(kPolynomial33, kBarrett33, kPolynomial33, kBarrett33,
                                           kPolynomial33, kBarrett33, kPolynomial33, kBarrett33);
  const __m512i low32 =
      _mm512_set_epi64(0, 0xffffffff, 0, 0xffffffff, 0, 0xffffffff, 0, 0xffffffff);
  const __m512i crcAt = _mm512_setr_epi32(1, 5, 9, 13, 17, 21, 25, 29, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512i presets = _mm512_set1_epi32(static_cast<int>(preset));
  std::size_t j = 0;
  for (; j + 16 <= count; j += 16, records += 16 * kRecord) {
    const record_kernels::SixteenRecords z = record_kernels::loadSixteen(records);
    __m512i r[4];
    for (int q = 0; q < 4; ++q) {
      const __m512i d = record_kernels::chunksOfFour(z, q);
      const __m512i t =
          _mm512_xor_si512(_mm512_clmulepi64_epi128(d, factors, 0x00), _mm512_bsrli_epi128(d, 8));
      const __m512i u =
          _mm512_xor_si512(_mm512_clmulepi64_epi128(_mm512_and_si512(t, low32), factors, 0x10),
                           _mm512_bsrli_epi128(t, 4));
      const __m512i quotient = _mm512_and_si512(
          _mm512_clmulepi64_epi128(_mm512_and_si512(u, low32), barrett, 0x00), low32);
      r[q] = _mm512_xor_si512(u, _mm512_clmulepi64_epi128(quotient, barrett, 0x10));
    }
    const __m512i first = _mm512_permutex2var_epi32(r[0], crcAt, r[1]);
    const __m512i second = _mm512_permutex2var_epi32(r[2], crcAt, r[3]);
    const __m512i sixteen =
        _mm512_xor_si512(_mm512_maskz_shuffle_i64x2(0xff, first, second, 0x44), presets);
    _mm512_storeu_si512(crcs + j, sixteen);
    record_kernels::matchSixteen(sixteen, z, j, matches);
  }
  return j;
}

#endif

}  // namespace

RecordMatches crc32Records16(const std::byte* records, std::size_t count, std::uint32_t* crcs) {
  static const std::uint32_t preset = ~crc32Shift(0xFFFFFFFF, 16);
  RecordMatches matches;
  std::size_t done = 0;
#ifdef TARVELMINT_X86_SPILLED_AVX2
  if (cpuAllows(CpuLevel::avx512)) {
    done = recordsWide(records, count, crcs, preset, matches);
  } else if (cpuAllows(CpuLevel::vpclmul)) {
    done = recordsEight(records, 0, count, crcs, preset, matches);
  }
#endif
  done = recordsFour(records, done, count, crcs, preset, matches);
  if (done < count) {
    crc32Blocks16(records + done * kRecord, count - done, crcs + done, kRecord);
    matchRecords(records, done, count, crcs, matches);
  }
  return matches;
}

std::uint32_t crc32JoinBlocks16(std::uint32_t image, const std::uint32_t* crcs, std::size_t count) {
  const JoinWeights& weights = joinWeights();
#ifdef TARVELMINT_X86_SPILLED_AVX2
  if (cpuAllows(CpuLevel::avx512)) {
    return reduceProducts(joinProductsWide(image, crcs, count, weights));
  }
  if (cpuAllows(CpuLevel::vpclmul)) {
    return reduceProducts(joinProductsPairs(image, crcs, count, weights));
  }
#endif
  return reduceProducts(joinProducts(image, crcs, count, weights));
}

#else

bool crc32BlocksAvailable() {
  return false;
}

void crc32Blocks16(const std::byte*, std::size_t, std::uint32_t*, std::size_t) {}

RecordMatches crc32Records16(const std::byte*, std::size_t, std::uint32_t*) {
  return {};
}

std::uint32_t crc32JoinBlocks16(std::uint32_t image, const std::uint32_t*, std::size_t) {
  return image;
}

#endif

}  // namespace tarvelmint
