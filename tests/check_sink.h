// For the tests of the checking core: a check sink that keeps everything it is told, and
// upgrade files made by the tests' own model.
#pragma once

#include <optional>
#include <random>
#include <vector>

#include "checker/check_results.h"
#include "reference_layout.h"

namespace tarvelmint::checker {
// Declared only: a source that checks with it includes checker/check_stream.h, and one that
// runs the device library cannot (the checker's build of the core renames the same names).
class CheckStream;
}  // namespace tarvelmint::checker

namespace tarvelmint::testing {

struct CollectingSink : checker::CheckSink {
  std::vector<checker::BadChunk> bad;
  std::vector<std::byte> extracted;
  std::optional<checker::CheckTotals> totals;

  void badChunk(const checker::BadChunk& chunk) override { bad.push_back(chunk); }
  void image(Bytes bytes) override {
    extracted.insert(extracted.end(), bytes.begin(), bytes.end());
  }
  bool wantsImage() const override { return true; }
  void finished(const checker::CheckTotals& result) override { totals = result; }

  // Told the same, in every detail.
  friend bool operator==(const CollectingSink& a, const CollectingSink& b) {
    return a.bad == b.bad && a.extracted == b.extracted && a.totals == b.totals;
  }
};

// What checking `file` in `layout` reports, fed in pieces of the given sizes (cycled), by the
// checker's stream or another with its interface.
template <class Stream = checker::CheckStream>
CollectingSink checkInPieces(const Layout& layout, bool orderKnown, std::span<const std::byte> file,
                             std::span<const std::size_t> pieces) {
  CollectingSink sink;
  Stream stream(layout, orderKnown, sink);
  std::size_t at = 0;
  for (std::size_t i = 0; at < file.size(); ++i) {
    const std::size_t size = std::min(pieces[i % pieces.size()], file.size() - at);
    stream.feed(file.subspan(at, size));
    at += size;
  }
  stream.finish();
  return sink;
}

using ByteVector = std::vector<std::byte>;

inline ByteVector randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  ByteVector out(size);
  for (auto& b : out) b = static_cast<std::byte>(random());
  return out;
}

inline const char* typeOf(ChecksumKind kind) {
  return kind == ChecksumKind::crc32 ? "crc32" : "sum32";
}

// The upgrade file of `image` in `layout`, as the tests' model writes it.
inline ByteVector fileOf(std::span<const std::byte> image, const Layout& layout) {
  return referenceLayout(image, typeOf(layout.kind), layout.order == ByteOrder::big,
                         static_cast<std::int64_t>(layout.section), layout.trailer);
}

}  // namespace tarvelmint::testing
