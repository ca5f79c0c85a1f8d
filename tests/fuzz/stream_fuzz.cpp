// Arbitrary bytes with an arbitrary section, kind, byte order, trailer and read pattern give
// an upgrade file of length N + 4 ceil(N / S) (+4 with the trailer) whose checksums recompute
// with simple independent loops.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "builder/upgrade_stream.h"
#include "memory_run.h"
#include "reference_layout.h"

namespace {

using namespace tarvelmint;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// Input: 8 bytes of settings, then the image.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const std::uint8_t flags = data[0];
  std::int64_t section = static_cast<std::int16_t>(data[1] | data[2] << 8);
  if (flags & 0x80) section <<= 40;  // sections far beyond the image
  const std::size_t readStep = 1 + (data[3] | data[4] << 8);
  const char* types[] = {"sum32", "crc32", "md5"};
  const char* type = types[(flags & 3) % 3];
  const bool big = flags & 4;
  const bool trailer = flags & 8;
  const std::span<const std::byte> image(reinterpret_cast<const std::byte*>(data + 8), size - 8);

  const Layout layout{checksumKindOf(type), big ? ByteOrder::big : ByteOrder::little,
                      sectionOf(section), trailer};
  testing::MemoryRun memory({image.begin(), image.end()}, {readStep});
  const builder::StreamResult result = memory.run(layout);
  const std::vector<std::byte>& output = memory.output;
  require(result.failure == builder::StreamFailure::none);

  const std::uint64_t n = image.size();
  const std::uint64_t chunks = section > 0 ? (n + static_cast<std::uint64_t>(section) - 1) /
                                                 static_cast<std::uint64_t>(section)
                                           : 0;
  require(output.size() == n + 4 * chunks + (trailer ? 4 : 0));
  require(result.checksum == testing::referenceChecksum(type, image));
  require(output == testing::referenceLayout(image, type, big, section, trailer));
  if (std::strcmp(type, "md5") == 0) require(memory.unknownChecksums == chunks + 1);
  return 0;
}
