// The upgrade file, streamed: one pass over the input computes every chunk checksum and the
// whole-image checksum and writes the body and the trailer, in bounded memory.
//
// Layout (S = section, N = input size):
//   S <= 0: the N input bytes, then the trailer.
//   S > 0 : each chunk of S bytes (the last holds the remaining 1..S) followed by its 4-byte
//           checksum, then the trailer.
// The trailer, written only when asked for, is the checksum of the input bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "checksum/checksum.h"
#include "layout/names.h"
#include "platform/file_io.h"

namespace tarvelmint::builder {

struct UpgradeLayout {
  ChecksumKind kind = ChecksumKind::sum32;
  ByteOrder order = ByteOrder::little;
  std::int64_t section = 0;  // chunk size; 0 or negative: no chunks
  bool trailer = true;
};

// Where the stream reads the image from and writes the upgrade file to.
struct UpgradeIo {
  // The next input bytes, valid until the next call; empty at the end. Any amount at a time.
  std::function<platform::Lent()> next;
  // Writes the pieces, in order, completely.
  std::function<platform::Status(std::span<const Bytes>)> write;
  // Called once for each checksum taken with an unknown kind (each chunk, then the image).
  std::function<void()> unknownChecksum;
};

enum class StreamFailure { none, read, write };

struct StreamResult {
  StreamFailure failure = StreamFailure::none;
  std::string reason;          // the system's text, on failure
  std::uint32_t checksum = 0;  // of the whole input
};

// Streams the input through to the upgrade file. Stops at the first read or write failure;
// what was written until then stays written.
StreamResult streamUpgradeFile(const UpgradeLayout& layout, const UpgradeIo& io);

}  // namespace tarvelmint::builder
