// The device library and the checker must give the same verdict on any file: the same first
// bad record (index, offset, stored bytes, computed checksum), else the same end; run the
// checker's way, the same reports in every detail, as must the checker itself. Files are
// mostly the builder's, damaged here and there, so that runs reach past the first record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "device_verify.h"
#include "memory_run.h"

namespace tarvelmint::testing {
// In check_agreement.cpp: what the checker's stream reports equals the reference stream's.
bool checkerAgreesWithReference(const Layout& layout, bool orderKnown,
                                std::span<const std::byte> file,
                                std::span<const std::size_t> pieces);
}  // namespace tarvelmint::testing

namespace {

using namespace tarvelmint;
using ByteVector = std::vector<std::byte>;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// Input: 8 bytes of settings, then the image (or, raw, the file itself).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const std::uint8_t flags = data[0];
  const std::uint64_t section = data[1] & 0x80 ? 1000 + (data[1] & 0x7f) : data[1] & 0x3f;
  const std::size_t pieces[] = {1u + data[2], 1u + (data[3] | data[4] << 4), 1};
  const Layout layout{flags & 1 ? ChecksumKind::crc32 : ChecksumKind::sum32,
                      flags & 2 ? ByteOrder::big : ByteOrder::little, section, (flags & 4) != 0};
  const std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data + 8), size - 8);

  ByteVector file;
  ByteVector good;
  if (flags & 8) {
    file.assign(rest.begin(), rest.end());
  } else {
    const auto built = testing::writtenFile(rest, layout, 4096);
    require(built.has_value());
    good = *built;
    file = good;
    // Up to three damages: a flipped byte, a cut or an added byte, at places the input picks.
    for (int i = 0; i < 3 && !file.empty(); ++i) {
      const std::size_t place = (data[5 + i] * 131u + i) % file.size();
      switch ((flags >> (4 + 2 * (i % 2))) & 3) {
        case 1:
          file[place] ^= std::byte{static_cast<unsigned char>(1u << (data[5 + i] & 7))};
          break;
        case 2:
          file.erase(file.begin() + static_cast<std::ptrdiff_t>(place));
          break;
        case 3:
          file.insert(file.begin() + static_cast<std::ptrdiff_t>(place), std::byte{0x5a});
          break;
        default:
          break;
      }
    }
  }

  const testing::Verdict checker = testing::checkerVerdict(layout, file, pieces);
  const testing::DeviceRun device = testing::verifyInPieces(layout, file, pieces);
  require(device.verdict == checker);
  require(device.inOrder && device.endKept);
  // The file's own size announced changes nothing.
  const testing::DeviceRun announced =
      testing::verifyInPieces(layout, file, pieces, SIZE_MAX, true);
  require(announced.verdict == checker && announced.written == device.written && announced.endKept);
  if (section != 0) {
    // Every chunk from the buffer: the same verdict and chunks.
    const testing::DeviceRun aligned =
        testing::verifyInPieces(layout, file, pieces, SIZE_MAX, false, TMV_FROM_BUFFER);
    require(aligned.verdict == checker && aligned.fromBuffer && aligned.written == device.written);
  }
  if (device.verdict.status == TMV_OK && !(flags & 8) && file == good) {
    require(std::equal(device.written.begin(), device.written.end(), rest.begin(), rest.end()));
  }

  // The checker's way, on the device build and in the checker itself (the core built with the
  // host's checksums): every report as the reference stream gives it.
  const bool orderKnown = (data[1] & 0x40) != 0;
  const testing::CoreReport expected = testing::referenceReport(layout, orderKnown, file);
  require(testing::runTheCheckersWay(layout, orderKnown, file, pieces) == expected);
  require(testing::checkerAgreesWithReference(layout, orderKnown, file, pieces));
  return 0;
}
