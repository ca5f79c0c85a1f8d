// CRCs moved to one common end: a value v that belongs at position i of a run, multiplied by
// x^(8 (top - i)) mod P, is what it would be after the bytes up to `top`. Two prefix CRCs so
// moved are equal exactly when the bytes between them hold the CRC that makes them so, which
// lets a search match chunk starts with chunk ends by equal values alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvelmint {

// values[i] = values[i] * x^(8 (top - i)) mod P for i in [0, count); top >= count - 1.
void crc32MoveToTop(std::uint32_t* values, std::size_t count, std::uint64_t top);

// For i in [0, count) and both readings of the 4 bytes at data + i as a stored checksum
// (storedIn of fileOrderValue; o = 0 little, 1 big):
//   out[2 i + o] = base[i] ^ stored_o * x^(8 (top - i)) mod P.
// data must be readable up to data + count + 3; top >= count - 1.
void crc32MoveStoredToTop(const unsigned char* data, const std::uint32_t* base, std::size_t count,
                          std::uint64_t top, std::uint32_t* out);

}  // namespace tarvelmint
