// The products run at every position of a search's bytes, so they are inlined, and the powers
// of x they need are stepped one byte at a time (one table lookup) in independent chains that
// overlap, rather than worked out or multiplied in one serial chain.
#include "checksum/crc32_keys.h"

#include <array>

#include "checksum/cpu_features.h"
#include "checksum/crc32.h"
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

// a * b mod P: the reflected product shifted left once is 64 bits whose high half is reduced
// already and whose low half the slicing tables reduce.
TARVELMINT_KEYS_TARGET inline std::uint32_t product(std::uint32_t a, std::uint32_t b) {
  const __m128i p = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(a)),
                                         _mm_cvtsi32_si128(static_cast<int>(b)), 0);
  const auto wide = static_cast<std::uint64_t>(_mm_cvtsi128_si64(p)) << 1;
  const auto high = static_cast<std::uint32_t>(wide >> 32);
  const auto low = static_cast<std::uint32_t>(wide);
  const auto& t = kCrc32Slices;
  return high ^ t[3][low & 0xff] ^ t[2][(low >> 8) & 0xff] ^ t[1][(low >> 16) & 0xff] ^
         t[0][low >> 24];
}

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
    if (length & 1) result = product(result, ofBit[bit]);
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
  for (std::size_t c = kChains - 1; c-- > 0;) factors[c] = product(factors[c + 1], step);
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
    values[i] = product(values[i], factor);
  }
};

struct MoveStored {
  const unsigned char* data;
  const std::uint32_t* base;
  std::uint32_t* out;
  TARVELMINT_KEYS_TARGET void operator()(std::size_t i, std::uint32_t factor) {
    const std::uint32_t stored = fileOrderValue(data + i);
    out[2 * i] = base[i] ^ product(__builtin_bswap32(stored), factor);
    out[2 * i + 1] = base[i] ^ product(stored, factor);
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

}  // namespace

void crc32MoveToTop(std::uint32_t* values, std::size_t count, std::uint64_t top) {
  if (count == 0) return;
  if (cpuAllows(CpuLevel::sse)) return moveToTopClmul(values, count, top);
  moveToTopPlain(values, count, top);
}

void crc32MoveStoredToTop(const unsigned char* data, const std::uint32_t* base, std::size_t count,
                          std::uint64_t top, std::uint32_t* out) {
  if (count == 0) return;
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
