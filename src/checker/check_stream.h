// Checking an upgrade file against a layout, in one pass over its bytes.
//
// The stream is fed the file's bytes in any amounts and told when they end; it need not know
// the file size in advance (pipes), because it holds back the last bytes that may turn out to
// be the last checksum and the trailer. It reports what it finds as it goes to a sink, and
// allocates nothing: no platform, no printing, no heap. The checksum of the whole image is
// joined from the chunk checksums, so every byte is checksummed once.
//
// Byte order: given, or decided by the stream. Undecided, the first checksum that tells the
// orders apart (its 4 bytes differ between them) and is stored in one of them decides it; until
// then, and when nothing ever tells, results are given in little-endian (which then reads the
// same).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "checksum/checksum.h"
#include "checksum/crc32.h"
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

// The checking itself is the device library's core (device/tarvelmint_verify.c, built as the
// checker's with the host's checksums plugged in), so a device and the checker cannot disagree
// on a file; this layer turns what the core reports into the checker's terms.
class CheckStream {
 public:
  // Checks against `layout`, whose kind is sum32 or crc32; with orderKnown false the layout's
  // order is ignored and decided from the stored checksums. The sink must outlive the stream.
  CheckStream(const Layout& layout, bool orderKnown, CheckSink& sink);
  CheckStream(const CheckStream&) = delete;  // the core holds the stream's address
  CheckStream& operator=(const CheckStream&) = delete;

  // The next bytes of the file, any amount (also none).
  void feed(Bytes bytes);
  // The end of the file: reports the last record, the trailer and the totals. Call once; the
  // stream takes no bytes after it.
  void finish();

  // What the core calls back; see the .cpp.
  struct Hooks;

 private:
  void takeImage(const std::byte* data, std::size_t size);
  void flushImage();

  Layout layout_;
  CheckSink& sink_;
  bool finished_ = false;
  bool blockCrc_;  // crc32 chunks of 16 bytes by carry-less multiplication
  std::uint64_t badChunks_ = 0;
  Crc32ShiftTable fullShift_{};    // crc32 with chunks: the shift by one full chunk
  Crc32ShiftTable doubleShift_{};  // ... and by two

  // The core's state, a C struct whose header the stream keeps out of its users' sight (the
  // checker's build renames the core's functions, which a device build beside it must not see).
  static constexpr std::size_t kCoreSize = 128;
  alignas(8) std::array<std::byte, kCoreSize> core_{};

  // Image bytes for the sink: small pieces (the chunks of small sections) are gathered and
  // handed on together.
  static constexpr std::size_t kGatherSize = 16 << 10;
  std::array<std::byte, kGatherSize> gathered_{};
  std::size_t gatheredSize_ = 0;
};

}  // namespace tarvelmint::checker
