// What checking an upgrade file against a layout reports, and the sink it reports to: the
// check stream's results, apart from the stream, for code that takes them without checking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "checksum/checksum.h"
#include "layout/upgrade_layout.h"

namespace tarvelmint::checker {

using StoredBytes = std::array<std::byte, 4>;

// A record whose stored checksum is not the checksum of its chunk.
struct BadChunk {
  std::uint64_t index = 0;              // chunk number, from 0
  std::uint64_t imageStart = 0;         // the chunk's first image byte
  std::uint64_t length = 0;             // image bytes in the chunk
  std::uint64_t recordOffset = 0;       // file offset of the record (its first chunk byte); the
                                        // stored checksum follows the chunk's `length` bytes
  StoredBytes stored{};                 // the 4 bytes found, in file order
  std::uint32_t computed = 0;           // the chunk's checksum
  ByteOrder order = ByteOrder::little;  // the order the stream went by at this record

  friend bool operator==(const BadChunk&, const BadChunk&) = default;
};

struct TrailerResult {
  bool present = false;          // the layout has a trailer and the file holds 4 bytes for it
  bool good = false;             // stored == checksumBytes(computed, order)
  std::uint64_t fileOffset = 0;  // where the stored trailer starts
  StoredBytes stored{};
  std::uint32_t computed = 0;  // the image checksum
  ByteOrder order = ByteOrder::little;

  friend bool operator==(const TrailerResult&, const TrailerResult&) = default;
};

struct CheckTotals {
  std::uint64_t fileBytes = 0;
  std::uint64_t imageBytes = 0;  // image bytes read (with a size that does not fit: all chunk
                                 // bytes before the trailer, the incomplete last chunk included)
  std::uint64_t chunks = 0;      // records whose checksum was compared
  std::uint64_t badChunks = 0;
  // The file size fits the layout; otherwise by how many bytes the file is too long (from the
  // nearest possible size below, none when shorter than the trailer) and too short (to the
  // nearest possible size above).
  bool sizeFits = true;
  std::optional<std::uint64_t> tooLongBy;
  std::optional<std::uint64_t> tooShortBy;
  std::uint32_t imageChecksum = 0;  // checksum of the whole image
  ByteOrder order = ByteOrder::little;
  bool orderTold = false;  // a stored checksum told the order (always true when it was given)
  TrailerResult trailer;
  // Every chunk and the trailer good and the size fits.
  bool good() const { return sizeFits && badChunks == 0 && (!trailer.present || trailer.good); }

  friend bool operator==(const CheckTotals&, const CheckTotals&) = default;
};

// Receives the results. Each call reports something final, in file order.
class CheckSink {
 public:
  virtual ~CheckSink() = default;
  // A record whose checksum does not match.
  virtual void badChunk(const BadChunk& chunk) = 0;
  // Image bytes, in order, once they are known to be image bytes (not a checksum or the
  // trailer). The span is valid only during the call. Called only when wantsImage() is true.
  virtual void image(Bytes bytes) { (void)bytes; }
  virtual bool wantsImage() const { return false; }
  // Once, at the end: the totals, the trailer among them.
  virtual void finished(const CheckTotals& totals) = 0;
};

}  // namespace tarvelmint::checker
