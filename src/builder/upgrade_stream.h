// The upgrade file, streamed: one pass over the image computes every chunk checksum and the
// whole-image checksum and writes the records (or the image) and the trailer, in bounded
// memory. The parts of the file and their words (image, section, chunk, checksum, record,
// trailer) are those of layout/upgrade_layout.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "checksum/checksum.h"
#include "layout/names.h"
#include "layout/upgrade_layout.h"
#include "platform/file_io.h"

namespace tarvelmint {
class WriteBehind;
}

namespace tarvelmint::builder {

// Where the stream reads the image from and writes the upgrade file to.
struct UpgradeIo {
  // The next image bytes, lent until the next call; empty at the end. Any amount at a time.
  std::function<platform::Lent()> next;
  // Writes the spans, in order, completely.
  std::function<platform::Status(std::span<const Bytes>)> write;
  // Called once for each checksum taken with an unknown kind (each chunk, then the image).
  std::function<void()> unknownChecksum;
  // When set, the writes go through it, on its thread: lent bytes must then stay valid until
  // it has written them, not only until the next call of `next`.
  WriteBehind* behind = nullptr;
};

enum class StreamFailure { none, read, write };

struct StreamResult {
  StreamFailure failure = StreamFailure::none;
  std::string reason;          // the system's text, on failure
  std::uint32_t checksum = 0;  // of the whole image
};

// Streams the image through to the upgrade file. Every checksum is taken from the bytes that
// are written: from the staged copy of a record assembled in memory, otherwise from the lent
// bytes written as they are. Stops at the first read or write failure; what was written until
// then stays written.
StreamResult streamUpgradeFile(const Layout& layout, const UpgradeIo& io);

}  // namespace tarvelmint::builder
