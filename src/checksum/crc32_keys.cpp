// The products run at every position of a search's bytes, so they are inlined, and the powers
// of x they need are stepped one byte at a time (one table lookup) in independent chains that
// overlap, rather than worked out or multiplied in one serial chain.
#include "checksum/crc32_keys.h"

#include <array>

#include "checksum/cpu_features.h"
#include "checksum/crc32.h"
#include "checksum/crc32_product.h"
#include "checksum/stored_checksum.h"
#include "platform/vector_kernels.h"

#ifdef TARVELMINT_X86_KERNELS
#include <immintrin.h>
#endif

namespace tarvelmint {

namespace {

// f * x^8 mod P: one step of the register over a zero byte.
inline std::uint32_t timesXTo8(std::uint32_t f) {
  return (f >> 8) ^ kCrc32Slices[0][f & 0xff];
}

// Chains the positions are cut into; below this many positions a chain each, one chain.
constexpr std::size_t kChains = 8;

void moveToTopPlain(std::uint32_t* values, std::size_t count, std::uint64_t top) {
  std::uint32_t factor = crc32ShiftFactor(top - (count - 1));
  for (std::size_t i = count; i-- > 0;) {
    values[i] = crc32Multiply(values[i], factor);
    factor = timesXTo8(factor);
  }
}

void moveStoredToTopPlain(const unsigned char* data, const std::uint32_t* base, std::size_t count,
                          std::uint64_t top, std::uint32_t* out) {
  std::uint32_t factor = crc32ShiftFactor(top - (count - 1));
  for (std::size_t i = count; i-- > 0;) {
    const std::uint32_t stored = fileOrderValue(data + i);
    out[2 * i] = base[i] ^ crc32Multiply(__builtin_bswap32(stored), factor);
    out[2 * i + 1] = base[i] ^ crc32Multiply(stored, factor);
    factor = timesXTo8(factor);
  }
}

}  // namespace

#ifdef TARVELMINT_X86_KERNELS

namespace {

#define TARVELMINT_KEYS_TARGET __attribute__((target("pclmul,sse4.1")))

// x^(8 length) mod P, as crc32ShiftFactor gives it, by the inlined product: the factors of
// each call's chains, with one call for every block of a search's ends.
TARVELMINT_KEYS_TARGET inline std::uint32_t shiftFactor(std::uint64_t length) {
  static const std::array<std::uint32_t, 64> ofBit = [] {
    std::array<std::uint32_t, 64> factors{};
    for (unsigned bit = 0; bit < 64; ++bit)
      factors[bit] = crc32ShiftFactor(std::uint64_t{1} << bit);
    return factors;
  }();
  std::uint32_t result = crc32ShiftFactor(0);
  for (unsigned bit = 0; length != 0; ++bit, length >>= 1) {
    if (length & 1) result = crc32ProductClmul(result, ofBit[bit]);
  }
  return result;
}

// Calls at(i, x^(8 (top - i))) for every i in [0, count): first the positions after
// kChains length from the last down, then chain c takes positions [c length, (c + 1) length)
// from the top down, its first factor that of chain c + 1 times x^(8 length).
template <class At>
TARVELMINT_KEYS_TARGET inline void forEachFactor(std::size_t count, std::uint64_t top, At& at) {
  const std::size_t length = count / kChains;
  std::uint32_t factor = shiftFactor(top - (count - 1));
  for (std::size_t i = count; i-- > kChains * length;) {
    at(i, factor);
    factor = timesXTo8(factor);
  }
  if (length == 0) return;
  std::uint32_t factors[kChains];
  factors[kChains - 1] = factor;
  const std::uint32_t step = shiftFactor(length);
  for (std::size_t c = kChains - 1; c-- > 0;) factors[c] = crc32ProductClmul(factors[c + 1], step);
  for (std::size_t k = length; k-- > 0;) {
    for (std::size_t c = 0; c < kChains; ++c) {
      at(c * length + k, factors[c]);
      factors[c] = timesXTo8(factors[c]);
    }
  }
}

struct MoveValue {
  std::uint32_t* values;
  TARVELMINT_KEYS_TARGET void operator()(std::size_t i, std::uint32_t factor) {
    values[i] = crc32ProductClmul(values[i], factor);
  }
};

struct MoveStored {
  const unsigned char* data;
  const std::uint32_t* base;
  std::uint32_t* out;
  TARVELMINT_KEYS_TARGET void operator()(std::size_t i, std::uint32_t factor) {
    const std::uint32_t stored = fileOrderValue(data + i);
    out[2 * i] = base[i] ^ crc32ProductClmul(__builtin_bswap32(stored), factor);
    out[2 * i + 1] = base[i] ^ crc32ProductClmul(stored, factor);
  }
};

TARVELMINT_KEYS_TARGET void moveToTopClmul(std::uint32_t* values, std::size_t count,
                                           std::uint64_t top) {
  MoveValue at{values};
  forEachFactor(count, top, at);
}

TARVELMINT_KEYS_TARGET void moveStoredToTopClmul(const unsigned char* data,
                                                 const std::uint32_t* base, std::size_t count,
                                                 std::uint64_t top, std::uint32_t* out) {
  MoveStored at{data, base, out};
  forEachFactor(count, top, at);
}

#ifdef TARVELMINT_X86_SPILLED_AVX2

#define TARVELMINT_KEYS_WIDE_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))

// Four values at a time, one in the low half of each 64-bit lane, by 256-bit carry-less
// multiplication: each instruction multiplies the even or the odd lanes.
TARVELMINT_KEYS_WIDE_TARGET inline __m256i clmul4(__m256i a, __m256i b) {
  return _mm256_unpacklo_epi64(_mm256_clmulepi64_epi128(a, b, 0x00),
                               _mm256_clmulepi64_epi128(a, b, 0x11));
}

// Each lane's 64 reflected bits (bit k for x^(63 - k)) mod P, into its low half: Barrett's
// reduction, a quotient by floor(x^64 / P) and its product with P.
TARVELMINT_KEYS_WIDE_TARGET inline __m256i reduce4(__m256i v) {
  const __m256i low = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i quotient = _mm256_set1_epi64x(0x1F7011641);
  const __m256i polynomial = _mm256_set1_epi64x(0x1DB710641);
  const __m256i t1 = clmul4(_mm256_and_si256(v, low), quotient);
  const __m256i t2 = clmul4(_mm256_and_si256(t1, low), polynomial);
  return _mm256_srli_epi64(_mm256_xor_si256(v, t2), 32);
}

// a * b mod P in each lane; the reflected product comes out one bit short of 64.
TARVELMINT_KEYS_WIDE_TARGET inline __m256i product4(__m256i a, __m256i b) {
  return reduce4(_mm256_slli_epi64(clmul4(a, b), 1));
}

// The factors of positions p .. p + 3, x^(8 (top - p - l)) in lane l.
TARVELMINT_KEYS_WIDE_TARGET inline __m256i factorsAt(std::uint64_t top, std::size_t p) {
  const std::uint32_t f3 = shiftFactor(top - p - 3);
  const std::uint32_t f2 = timesXTo8(f3);
  const std::uint32_t f1 = timesXTo8(f2);
  const std::uint32_t f0 = timesXTo8(f1);
  return _mm256_set_epi64x(f3, f2, f1, f0);
}

constexpr std::size_t kWideChains = 4;

// Calls at(p, factors) for groups of 4 positions p .. p + 3 covering [0, groups 4) and
// returns their count: chain c takes groups [c k, (c + 1) k) from the top down, each step
// down one group the factors times x^32, which is the reduction of the factors alone.
template <class At>
TARVELMINT_KEYS_WIDE_TARGET inline std::size_t forEachGroup(std::size_t count, std::uint64_t top,
                                                            At& at) {
  const std::size_t k = count / 4 / kWideChains;
  if (k == 0) return 0;
  __m256i factors[kWideChains];
  for (std::size_t c = 0; c < kWideChains; ++c) factors[c] = factorsAt(top, 4 * ((c + 1) * k - 1));
  for (std::size_t step = k; step-- > 0;) {
    for (std::size_t c = 0; c < kWideChains; ++c) {
      at(4 * (c * k + step), factors[c]);
      factors[c] = reduce4(factors[c]);
    }
  }
  return 4 * k * kWideChains;
}

// The low halves of the four lanes, as four 32-bit values.
TARVELMINT_KEYS_WIDE_TARGET inline __m128i lowHalves(__m256i v) {
  return _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)));
}

struct MoveValues {
  std::uint32_t* values;
  TARVELMINT_KEYS_WIDE_TARGET void operator()(std::size_t p, __m256i factors) {
    auto* at = reinterpret_cast<__m128i*>(values + p);
    const __m256i v = _mm256_cvtepu32_epi64(_mm_loadu_si128(at));
    _mm_storeu_si128(at, lowHalves(product4(v, factors)));
  }
};

struct MoveStoredValues {
  const unsigned char* data;
  const std::uint32_t* base;
  std::uint32_t* out;
  TARVELMINT_KEYS_WIDE_TARGET void operator()(std::size_t p, __m256i factors) {
    std::uint32_t little[4];
    for (std::size_t l = 0; l < 4; ++l) little[l] = __builtin_bswap32(fileOrderValue(data + p + l));
    const __m256i lows = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<__m128i*>(little)));
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, -1, -1, -1, -1, 11, 10, 9, 8, -1, -1, -1, -1,
                                          3, 2, 1, 0, -1, -1, -1, -1, 11, 10, 9, 8, -1, -1, -1, -1);
    const __m256i bigs = _mm256_shuffle_epi8(lows, swap);
    const __m256i b =
        _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + p)));
    const __m256i both = _mm256_or_si256(b, _mm256_slli_epi64(b, 32));
    const __m256i keys =
        _mm256_or_si256(product4(lows, factors), _mm256_slli_epi64(product4(bigs, factors), 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * p), _mm256_xor_si256(keys, both));
  }
};

TARVELMINT_KEYS_WIDE_TARGET void moveToTopWide(std::uint32_t* values, std::size_t count,
                                               std::uint64_t top) {
  MoveValues at{values};
  const std::size_t done = forEachGroup(count, top, at);
  if (done < count) moveToTopClmul(values + done, count - done, top - done);
}

TARVELMINT_KEYS_WIDE_TARGET void moveStoredToTopWide(const unsigned char* data,
                                                     const std::uint32_t* base, std::size_t count,
                                                     std::uint64_t top, std::uint32_t* out) {
  MoveStoredValues at{data, base, out};
  const std::size_t done = forEachGroup(count, top, at);
  if (done < count) {
    moveStoredToTopClmul(data + done, base + done, count - done, top - done, out + 2 * done);
  }
}

#endif

}  // namespace

void crc32MoveToTop(std::uint32_t* values, std::size_t count, std::uint64_t top) {
  if (count == 0) return;
#ifdef TARVELMINT_X86_SPILLED_AVX2
  if (cpuAllows(CpuLevel::vpclmul)) return moveToTopWide(values, count, top);
#endif
  if (cpuAllows(CpuLevel::sse)) return moveToTopClmul(values, count, top);
  moveToTopPlain(values, count, top);
}

void crc32MoveStoredToTop(const unsigned char* data, const std::uint32_t* base, std::size_t count,
                          std::uint64_t top, std::uint32_t* out) {
  if (count == 0) return;
#ifdef TARVELMINT_X86_SPILLED_AVX2
  if (cpuAllows(CpuLevel::vpclmul)) return moveStoredToTopWide(data, base, count, top, out);
#endif
  if (cpuAllows(CpuLevel::sse)) return moveStoredToTopClmul(data, base, count, top, out);
  moveStoredToTopPlain(data, base, count, top, out);
}

#else

void crc32MoveToTop(std::uint32_t* values, std::size_t count, std::uint64_t top) {
  if (count != 0) moveToTopPlain(values, count, top);
}

void crc32MoveStoredToTop(const unsigned char* data, const std::uint32_t* base, std::size_t count,
                          std::uint64_t top, std::uint32_t* out) {
  if (count != 0) moveStoredToTopPlain(data, base, count, top, out);
}

#endif

}  // namespace tarvelmint
