// The upgrade-file writer run from memory, for the tests and fuzz targets: the image lent in
// reads of chosen sizes, the output collected, a read or write made to fail on request.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "builder/upgrade_stream.h"
#include "pipeline/write_behind.h"

namespace tarvelmint::testing {

// Feeds the stream from memory in reads of the given sizes (cycled), and collects the output.
struct MemoryRun {
  MemoryRun(std::vector<std::byte> in = {}, std::vector<std::size_t> sizes = {SIZE_MAX})
      : input(std::move(in)), readSizes(std::move(sizes)) {}

  std::vector<std::byte> input;
  std::vector<std::size_t> readSizes;
  std::size_t failReadAt = SIZE_MAX;   // index of the read that fails
  std::size_t failWriteAt = SIZE_MAX;  // index of the write call that fails
  bool behind = false;                 // the writes on a thread of their own, as for large files

  std::vector<std::byte> lent;
  std::vector<std::byte> output;
  std::size_t reads = 0;
  std::size_t writes = 0;
  std::size_t unknownChecksums = 0;

  builder::StreamResult run(const Layout& layout) {
    std::size_t at = 0;
    const auto write = [&](std::span<const Bytes> pieces) -> platform::Status {
      if (writes++ == failWriteAt) return {false, "No space left on device"};
      for (const Bytes piece : pieces) output.insert(output.end(), piece.begin(), piece.end());
      return {};
    };
    std::optional<WriteBehind> writer;
    if (behind) writer.emplace(write, 4);
    const builder::UpgradeIo io{
        [&]() -> platform::Lent {
          // The lent copy is reused below: written first, as a file's buffer is.
          if (writer) writer->drain();
          const std::size_t index = reads++;
          if (index == failReadAt) return {{false, "Input/output error"}, {}};
          // Lend a copy, scribbled over afterwards, so that holding on to it shows up.
          std::fill(lent.begin(), lent.end(), std::byte{0xEE});
          const std::size_t count =
              std::min(readSizes[index % readSizes.size()], input.size() - at);
          lent.assign(input.begin() + static_cast<std::ptrdiff_t>(at),
                      input.begin() + static_cast<std::ptrdiff_t>(at + count));
          at += count;
          return {{}, lent};
        },
        write,
        [&] { ++unknownChecksums; },
        writer ? &*writer : nullptr,
    };
    return builder::streamUpgradeFile(layout, io);
  }
};

// The upgrade file the writer makes of `image` in `layout`, read in pieces of `piece` bytes;
// nothing when the writer fails.
inline std::optional<std::vector<std::byte>> writtenFile(std::span<const std::byte> image,
                                                         const Layout& layout, std::size_t piece) {
  MemoryRun memory({image.begin(), image.end()}, {piece});
  if (memory.run(layout).failure != builder::StreamFailure::none) return std::nullopt;
  return std::move(memory.output);
}

}  // namespace tarvelmint::testing
