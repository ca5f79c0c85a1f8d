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

// x^(8 length): the exponent 8 length may not fit in 64 bits, so the power taken is of x^8.
std::uint32_t crc32ShiftFactor(std::uint64_t length) {
  return power(kXToThe8, length);
}

std::uint32_t crc32XPower(std::uint64_t exponent) {
  return power(kOne >> 1, exponent);
}

std::uint32_t crc32Shift(std::uint32_t crc, std::uint64_t length) {
  return crc32Multiply(crc, crc32ShiftFactor(length));
}

Crc32ShiftTable makeCrc32ShiftTable(std::uint64_t length) {
  const std::uint32_t factor = crc32ShiftFactor(length);
  Crc32ShiftTable table{};
  // The product is linear in the byte: one multiplication per bit, and each other entry the
  // sum of the entry without its lowest bit and that bit's.
  for (unsigned lane = 0; lane < 4; ++lane) {
    auto& entries = table.bytes[lane];
    for (unsigned bit = 0; bit < 8; ++bit) {
      entries[1u << bit] = crc32Multiply(std::uint32_t{1} << (8 * lane + bit), factor);
    }
    for (std::uint32_t byte = 3; byte < 256; ++byte) {
      const std::uint32_t lowest = byte & (0u - byte);
      if (byte != lowest) entries[byte] = entries[byte ^ lowest] ^ entries[lowest];
    }
  }
  return table;
}

}  // namespace tarvelmint
