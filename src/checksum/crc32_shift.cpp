#include "checksum/crc32.h"

namespace tarvelmint {

namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320;  // reflected: bit 31 is x^0, bit 0 is x^31
constexpr std::uint32_t kOne = 0x80000000;         // x^0
constexpr std::uint32_t kXToThe8 = kOne >> 8;      // x^8: one byte of zeros

}  // namespace

std::uint32_t crc32Multiply(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = kOne; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

namespace {

// base^exponent mod P by square and multiply over the bits of the exponent.
std::uint32_t power(std::uint32_t base, std::uint64_t exponent) {
  std::uint32_t result = kOne;
  for (; exponent != 0; exponent >>= 1) {
    if (exponent & 1) result = crc32Multiply(result, base);
    base = crc32Multiply(base, base);
  }
  return result;
}

constexpr std::array<std::array<std::uint32_t, 256>, 8> makeSlices() {
  std::array<std::array<std::uint32_t, 256>, 8> slices{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kPolynomial : crc >> 1;
    slices[0][byte] = crc;
  }
  // Slice k: the byte followed by k zero bytes.
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
      const std::uint32_t previous = slices[k - 1][byte];
      slices[k][byte] = (previous >> 8) ^ slices[0][previous & 0xff];
    }
  }
  return slices;
}

}  // namespace

const std::array<std::array<std::uint32_t, 256>, 8> kCrc32Slices = makeSlices();

namespace {

// x^(8 2^k) for every bit k of a length, made once: a shift factor is then the product of
// those of its length's bits, without the squarings.
std::array<std::uint32_t, 64> makeBitFactors() {
  std::array<std::uint32_t, 64> factors{};
  std::uint32_t factor = kXToThe8;
  for (std::uint32_t& entry : factors) {
    entry = factor;
    factor = crc32Multiply(factor, factor);
  }
  return factors;
}

}  // namespace

// x^(8 length): the exponent 8 length may not fit in 64 bits, so the powers are of x^8.
std::uint32_t crc32ShiftFactor(std::uint64_t length) {
  static const std::array<std::uint32_t, 64> bitFactors = makeBitFactors();
  std::uint32_t result = kOne;
  for (unsigned bit = 0; length != 0; ++bit, length >>= 1) {
    if (length & 1)
      result = result == kOne ? bitFactors[bit] : crc32Multiply(result, bitFactors[bit]);
  }
  return result;
}

std::uint32_t crc32XPower(std::uint64_t exponent) {
  return power(kOne >> 1, exponent);
}

std::uint32_t crc32Shift(std::uint32_t crc, std::uint64_t length) {
  return crc32Multiply(crc, crc32ShiftFactor(length));
}

Crc32ShiftTable makeCrc32ShiftTable(std::uint64_t length) {
  // The product is linear in the value: the entry of each bit, then every other entry the sum
  // of those of its bits. Bit j stands for x^(31 - j), so going down from bit 31 each bit's
  // product is the one before times x: one step of the register, not a multiplication.
  std::uint32_t ofBit[32];
  std::uint32_t product = crc32ShiftFactor(length);
  for (int bit = 31; bit >= 0; --bit) {
    ofBit[bit] = product;
    product = (product & 1) ? (product >> 1) ^ kPolynomial : product >> 1;
  }
  // Every entry is written below, so the table is left uninitialised here.
  Crc32ShiftTable table;
  for (unsigned lane = 0; lane < 4; ++lane) {
    auto& entries = table.bytes[lane];
    entries[0] = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      const std::uint32_t high = ofBit[8 * lane + bit];
      const unsigned below = 1u << bit;
      for (unsigned low = 0; low < below; ++low) entries[below + low] = entries[low] ^ high;
    }
  }
  return table;
}

}  // namespace tarvelmint
