// Records found anywhere, not only from the first: for a damaged file whose first chunks hide
// its layout. A record is a chunk followed by its checksum; in a file's first bytes every run
// of bytes followed by 4 bytes that hold its checksum is a record of some section, and a
// section whose records follow one another there is a layout the file may have.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "checksum/checksum.h"
#include "checksum/stored_checksum.h"
#include "layout/upgrade_layout.h"

namespace tarvelmint::checker {

// The bytes at the start of a file the search looks at: enough for the records after damage
// in the first chunks of sections up to about a fifth of it.
inline constexpr std::size_t kSearchedHead = 512 << 10;

struct RecordSection {
  std::uint64_t section = 0;
  ByteOrder order = ByteOrder::little;
  std::uint64_t records = 0;  // records found with the next one of the same section after them
};

// What a search did, for tests that its work grows with the head's size alone: positions
// sorted by key, and pairs of a start and an end tried as a record.
struct HeadSearchWork {
  std::uint64_t sorted = 0;
  std::uint64_t tried = 0;
};

// The sections whose records check two in a row somewhere in `head` (records that lie in a run
// of one byte value, which any section reads alike, do not count), the most such records first;
// at most `most` of them. `order`: the given byte order, if any. In time proportional to the
// head's size, whatever its bytes; `work`, if given, counts it.
std::vector<RecordSection> sectionsInHead(ChecksumKind kind, Bytes head,
                                          std::optional<ByteOrder> order, std::size_t most,
                                          HeadSearchWork* work = nullptr);

// Whether bytes [from, to) all hold one value.
bool oneValue(const unsigned char* data, std::uint64_t from, std::uint64_t to);

}  // namespace tarvelmint::checker
