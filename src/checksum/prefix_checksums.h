// The checksum of every prefix of a block, and the positions where the 4 bytes that follow a
// prefix hold its checksum (in either byte order): what finding a layout needs at every byte.
//
// A CRC register steps byte by byte, one dependent table lookup after another. These kernels
// run many independent chains at once instead: the block is cut into lanes, each lane's chain
// starts at the CRC of everything before it (taken by the fast folding routine), and the
// chains step side by side in vector registers, the register of each lane split into 4 byte
// planes so that a byte's table lookup becomes 16-entry shuffles of its two nibbles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "checksum/checksum.h"
#include "checksum/crc32.h"

namespace tarvelmint {

// Whether the vector kernels run: x86-64 where cpuAllows(CpuLevel::avx2); not in the Windows
// build.
bool prefixKernelsAvailable();

// CRC-32, 32 lanes of `lane` bytes each (lane >= 4): data holds 32 * lane bytes. starts[l] is
// the CRC of everything before lane l. Writes for each step i < lane and lane l the raw
// register (complemented CRC) before byte l * lane + i as 4 bytes planes[128 i + 32 k + l]
// (k: byte of the register, lowest first), and in masks[i] bit l when the 4 bytes from there
// may hold that CRC (a filter: every position where they do is set, and few others). Returns
// the CRC of everything before the block and the block.
constexpr std::size_t kCrcLanes = 32;
std::uint32_t crc32LanePrefixes(const unsigned char* data, std::size_t lane,
                                const std::uint32_t* starts, unsigned char* planes,
                                std::uint32_t* masks);

// The starts crc32LanePrefixes takes: starts[l] the CRC of everything before lane l of the
// kCrcLanes lanes of `lane` bytes at data, given `start`, that of everything before data. Where
// cpuAllows(CpuLevel::avx512) and lane is a multiple of 64 (CpuLevel::vpclmul and 32), the
// lanes are folded side by side and joined by shifts; otherwise one CRC run after another.
void crc32LaneStarts(const unsigned char* data, std::size_t lane, std::uint32_t start,
                     std::uint32_t* starts);

// The CRC before byte i of lane l from the planes crc32LanePrefixes wrote.
inline std::uint32_t crc32FromPlanes(const unsigned char* planes, std::size_t lane,
                                     std::size_t at) {
  const std::size_t l = at / lane;
  const unsigned char* const p = planes + 128 * (at % lane) + l;
  return ~(std::uint32_t{p[0]} | std::uint32_t{p[32]} << 8 | std::uint32_t{p[64]} << 16 |
           std::uint32_t{p[96]} << 24);
}

// The checksum of a prefix one byte longer, by a table step or an add: for work that wants
// the checksum before every byte of a short or scattered run, where a call into the kernels
// per byte costs more than the byte.
inline std::uint32_t nextPrefix(ChecksumKind kind, std::uint32_t prefix, unsigned char byte) {
  if (kind == ChecksumKind::crc32) return crc32Short(prefix, &byte, 1);
  return kind == ChecksumKind::sum32 ? prefix + byte : 0;
}

// a * b mod P in the reflected representation, as crc32Multiply gives it, by one carry-less
// multiplication and four table lookups where cpuAllows(CpuLevel::sse): for work that
// multiplies at every position of a run.
std::uint32_t crc32Product(std::uint32_t a, std::uint32_t b);
// The routine crc32Product takes, chosen once: for loops that multiply at every position.
using Crc32ProductRoutine = std::uint32_t (*)(std::uint32_t, std::uint32_t);
Crc32ProductRoutine crc32ProductRoutine();

// sum32, records of a 16-byte chunk followed by its stored sum (20 bytes each, side by side
// from `records`), count <= kRecordsAtMost of them, 16 at a step in 512-bit registers (8 in
// 256-bit ones, 4 in 128-bit ones at the lower levels): each chunk's sum into sums, and which
// records hold it. Only where sum32RecordsAvailable() (cpuAllows(CpuLevel::sse)).
bool sum32RecordsAvailable();
RecordMatches sum32Records16(const std::byte* records, std::size_t count, std::uint32_t* sums);

// sum32: out[i + 1] = start + data[0] + ... + data[i] for i < size.
void sum32Prefixes(const unsigned char* data, std::size_t size, std::uint32_t start,
                   std::uint32_t* out);

// For i in [0, count): bit i of the result (in groups of 32, masks[i / 32]) set when the 4 bytes
// at bytes + i, read in either order, equal prefixes[i]; bytes must be readable 16 bytes past
// bytes + count + 3.
void matchPrefixes(const unsigned char* bytes, const std::uint32_t* prefixes, std::size_t count,
                   std::uint32_t* masks);

}  // namespace tarvelmint
