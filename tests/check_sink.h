// A check sink that keeps everything it is told, for the tests.
#pragma once

#include <optional>
#include <vector>

#include "checker/check_stream.h"

namespace tarvelmint::testing {

struct CollectingSink : checker::CheckSink {
  std::vector<checker::BadChunk> bad;
  std::vector<std::byte> extracted;
  std::optional<checker::CheckTotals> totals;
  bool keepImage = true;

  void badChunk(const checker::BadChunk& chunk) override { bad.push_back(chunk); }
  void image(Bytes bytes) override {
    extracted.insert(extracted.end(), bytes.begin(), bytes.end());
  }
  bool wantsImage() const override { return keepImage; }
  void finished(const checker::CheckTotals& result) override { totals = result; }
};

// Checks `file` fed in pieces of the given sizes (cycled).
inline void checkInPieces(checker::CheckStream& stream, std::span<const std::byte> file,
                          std::span<const std::size_t> pieces) {
  std::size_t at = 0;
  for (std::size_t i = 0; at < file.size(); ++i) {
    const std::size_t size = std::min(pieces[i % pieces.size()], file.size() - at);
    stream.feed(file.subspan(at, size));
    at += size;
  }
  stream.finish();
}

}  // namespace tarvelmint::testing
