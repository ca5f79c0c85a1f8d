// Arbitrary bytes checked against an arbitrary layout and searched for layouts must never
// crash, and whatever checks good is exactly the file that layout gives for the image read
// back. An upgrade file written from arbitrary image bytes checks good and is found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "builder/upgrade_stream.h"
#include "check_sink.h"
#include "checker/check_stream.h"
#include "checker/diagnosis.h"
#include "checker/layout_finder.h"
#include "checker/record_search.h"
#include "memory_run.h"

namespace {

using namespace tarvelmint;
using ByteVector = std::vector<std::byte>;

void require(bool condition) {
  if (!condition) std::abort();
}

testing::CollectingSink check(std::span<const std::byte> file, const Layout& layout,
                              bool orderKnown, std::size_t piece) {
  const std::size_t pieces[] = {piece};
  testing::CollectingSink sink = testing::checkInPieces(layout, orderKnown, file, pieces);
  require(sink.totals.has_value());
  return sink;
}

checker::FinderResult find(std::span<const std::byte> file, const checker::FinderSettings& settings,
                           std::size_t piece) {
  checker::LayoutFinder finder(settings);
  for (std::size_t at = 0; at < file.size(); at += piece) {
    finder.feed(file.subspan(at, std::min(piece, file.size() - at)));
  }
  return finder.finish();
}

// The layout reads the file as good, and the file is what that layout makes of the image.
bool readsBack(std::span<const std::byte> file, const Layout& layout, bool orderKnown,
               std::size_t piece, ByteVector* image) {
  const testing::CollectingSink sink = check(file, layout, orderKnown, piece);
  const checker::CheckTotals& totals = *sink.totals;
  require(totals.imageBytes == sink.extracted.size());
  require(totals.imageBytes <= totals.fileBytes);
  if (!totals.good()) return false;
  Layout used = layout;
  used.order = totals.order;
  const ByteVector again = testing::fileOf(sink.extracted, used);
  require(std::equal(again.begin(), again.end(), file.begin(), file.end()));
  if (image != nullptr) *image = sink.extracted;
  return true;
}

// The file in one piece: how a found layout is checked again. The pieces themselves are the
// business of the check against the fuzzer's own layout; checking each of many found layouts
// one byte at a time would spend the run on what that check already covers.
std::size_t whole(std::span<const std::byte> file) {
  return std::max<std::size_t>(file.size(), 1);
}

// What the diagnosis of a damaged file finds stays within the file: sections whose records
// fit in the bytes searched, shifts between offsets of the file, less than half a record.
void diagnose(std::span<const std::byte> file, const Layout& layout, bool orderKnown,
              std::optional<ByteOrder> order, std::size_t piece) {
  const auto head = file.first(std::min(file.size(), checker::kSearchedHead));
  for (const checker::RecordSection& found : checker::sectionsInHead(layout.kind, head, order, 4)) {
    require(found.section >= 1 && found.section + 2 * kChecksumSize <= head.size());
    require(found.records >= 1 && (!order || found.order == *order));
  }
  checker::RecordTracker tracker(layout, orderKnown);
  for (std::size_t at = 0; at < file.size(); at += piece) {
    tracker.feed(file.subspan(at, std::min(piece, file.size() - at)));
  }
  tracker.finish();
  for (const checker::Shift& shift : tracker.shifts()) {
    const auto bytes = static_cast<std::uint64_t>(shift.bytes < 0 ? -shift.bytes : shift.bytes);
    require(shift.from < shift.to && shift.to < file.size());
    require(bytes != 0 && bytes <= (layout.section + kChecksumSize) / 2);
  }
}

}  // namespace

// Input: 6 bytes of settings, then the file (or the image).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const std::uint8_t flags = data[0];
  std::uint64_t section = data[1] | data[2] << 8;
  if (flags & 0x20) section <<= 40;  // far beyond the bytes
  const std::size_t piece = 1 + (data[3] | data[4] << 8);
  const std::uint8_t given = data[5];  // which settings the finder is told
  const Layout layout{flags & 1 ? ChecksumKind::crc32 : ChecksumKind::sum32,
                      flags & 2 ? ByteOrder::big : ByteOrder::little, section, (flags & 4) != 0};
  const bool orderKnown = flags & 8;
  const std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data + 6), size - 6);

  checker::FinderSettings settings;
  settings.kind = layout.kind;
  if (given & 1) settings.section = layout.section;
  if (given & 2) settings.order = layout.order;
  if (given & 4) settings.trailer = layout.trailer;
  if (given & 8) settings.maxCandidates = 1 + (given >> 4);
  if (given & 0x40) settings.nameChecksum = data[1] | data[2] << 8 | std::uint32_t{data[4]} << 24;

  if (!(flags & 0x10)) {
    // Arbitrary bytes as a file.
    const bool good = readsBack(rest, layout, orderKnown, piece, nullptr);
    settings.fileSize = (given & 0x10) ? std::optional<std::uint64_t>(rest.size()) : std::nullopt;
    // As in the program: only a file that does not check is diagnosed.
    if (!good) diagnose(rest, layout, orderKnown, settings.order, piece);
    const checker::FinderResult result = find(rest, settings, piece);
    for (const auto* list : {&result.layouts, &result.ruledOutByName}) {
      for (const checker::FoundLayout& found : *list) {
        ByteVector image;
        require(readsBack(rest, found.layout, found.orderTold, whole(rest), &image));
        require(image.size() == found.imageBytes);
        require(computeChecksum(layout.kind, 0, image) == found.imageChecksum);
      }
    }
    return 0;
  }

  // Arbitrary bytes as an image.
  const auto built = testing::writtenFile(rest, layout, piece);
  require(built.has_value());
  const ByteVector& file = *built;
  ByteVector image;
  require(readsBack(file, layout, orderKnown, piece, &image));
  require(std::equal(image.begin(), image.end(), rest.begin(), rest.end()));
  if (layout.section == 0 && !layout.trailer) return 0;  // nothing to find it by
  settings.fileSize = file.size();
  const checker::FinderResult result = find(file, settings, piece);
  if (result.outcome == checker::FinderOutcome::tooMany) {
    require(!(given & 1) || (given & 8));  // only when the section is open or few are followed
    return 0;
  }
  require(result.outcome != checker::FinderOutcome::none);
  // The built layout is among those that fit, unless the name the fuzzer made up ruled it out.
  bool seen = false;
  for (const auto* list : {&result.layouts, &result.ruledOutByName}) {
    for (const checker::FoundLayout& found : *list) {
      ByteVector again;
      require(readsBack(file, found.layout, found.orderTold, whole(file), &again));
      seen |= again == image;
    }
  }
  require(seen);
  return 0;
}
