#include "checker/diagnosis.h"

#include <algorithm>
#include <memory>
#include <tuple>

#include "checker/file_passes.h"
#include "checker/layout_choice.h"
#include "checker/record_search.h"
#include "checker/verdict_words.h"

namespace tarvelmint::checker {

namespace {

// The checksum of `length` bytes of one value, in the layout's kind.
std::uint32_t runChecksum(ChecksumKind kind, unsigned char value, std::uint64_t length) {
  const std::vector<std::byte> block(4096, static_cast<std::byte>(value));
  std::uint32_t checksum = 0;
  for (std::uint64_t left = length; left > 0;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, 4096));
    checksum = updateChecksum(kind, checksum, Bytes(block.data(), piece));
    left -= piece;
  }
  return checksum;
}

// Whether a chunk of `length` bytes of `value` with the checksum `checksum` is a record of one
// byte value throughout: it checks in every section that the run covers.
bool fillRecord(unsigned char value, std::uint32_t checksum) {
  for (const ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
    const auto bytes = checksumBytes(checksum, order);
    if (std::all_of(bytes.begin(), bytes.end(),
                    [&](std::byte b) { return std::to_integer<unsigned char>(b) == value; })) {
      return true;
    }
  }
  return false;
}

// The image bytes of a layout in records that check and are no fill: all chunks that are no
// fill, less the bad ones among them.
class EvidenceSink : public CheckSink {
 public:
  explicit EvidenceSink(const Layout& layout) : layout_(layout) {}

  void badChunk(const BadChunk& chunk) override {
    const auto bytes = checksumBytes(chunk.computed, chunk.order);
    const auto value = std::to_integer<unsigned char>(bytes[0]);
    if (!fillRecord(value, chunk.computed) ||
        runChecksum(layout_.kind, value, chunk.length) != chunk.computed) {
      bad_ += chunk.length;
    }
  }
  void image(Bytes bytes) override {
    for (const std::byte b : bytes) {
      const auto value = std::to_integer<unsigned char>(b);
      if (length_ == 0) value_ = value;
      constant_ = constant_ && value == value_;
      if (++length_ == layout_.section) closeChunk();
    }
  }
  bool wantsImage() const override { return true; }
  void finished(const CheckTotals& totals) override {
    if (length_ > 0) closeChunk();
    totals_ = totals;
  }

  const CheckTotals& totals() const { return totals_; }
  std::uint64_t evidence() const {
    if (layout_.section == 0) return totals_.trailer.good ? clean_ : 0;
    return clean_ > bad_ ? clean_ - bad_ : 0;
  }

 private:
  void closeChunk() {
    if (!constant_ || !fillRecord(value_, runChecksum(layout_.kind, value_, length_))) {
      clean_ += length_;
    }
    length_ = 0;
    constant_ = true;
  }

  Layout layout_;
  std::uint64_t length_ = 0;
  unsigned char value_ = 0;
  bool constant_ = true;
  std::uint64_t clean_ = 0;
  std::uint64_t bad_ = 0;
  CheckTotals totals_;
};

}  // namespace

std::optional<std::uint64_t> nameTailCut(const UpgradeName& name, const StoredBytes& last) {
  const std::optional<std::uint32_t> text = nameChecksumOf(name);
  if (!text) return std::nullopt;
  for (std::uint64_t k = 0; k < 4; ++k) {
    bool same = true;
    for (std::uint64_t i = 0; i + k < 4; ++i) {
      same =
          same && std::to_integer<std::uint32_t>(last[k + i]) == ((*text >> (24 - 8 * i)) & 0xff);
    }
    if (same) return k;
  }
  return std::nullopt;
}

std::optional<std::string> gatherEvidence(const std::string& path, platform::FileHandle source,
                                          const UpgradeName& name,
                                          const std::vector<Layout>& layouts,
                                          std::vector<LayoutEvidence>& evidence) {
  if (const platform::Status rewound = platform::rewindInput(source); !rewound.ok) {
    return report::failureText("seek", path, rewound.reason);
  }
  std::vector<std::unique_ptr<EvidenceSink>> sinks;
  std::vector<std::unique_ptr<CheckStream>> streams;
  for (const Layout& layout : layouts) {
    sinks.push_back(std::make_unique<EvidenceSink>(layout));
    streams.push_back(std::make_unique<CheckStream>(layout, true, *sinks.back()));
  }
  LastBytes last;
  const PassRead read = readAll(source, [&](Bytes bytes) {
    for (auto& stream : streams) stream->feed(bytes);
    last.take(bytes);
    return true;
  });
  if (read.changed) return std::string(kChanged);
  if (read.failure) return report::failureText("read", path, *read.failure);
  evidence.clear();
  const std::optional<std::uint64_t> cut = nameTailCut(name, last.bytes);
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    streams[i]->finish();
    const CheckTotals& totals = sinks[i]->totals();
    const TrailerResult& trailer = totals.trailer;
    const NameCheck named = checkNameText(name, layouts[i], trailer.present, trailer.stored,
                                          totals.imageChecksum, totals.order, totals.orderTold);
    LayoutEvidence e;
    e.imageBytes = sinks[i]->evidence();
    e.badRecords = totals.badChunks + (trailer.present && !trailer.good);
    e.trailerIsName = layouts[i].trailer && cut.has_value();
    e.confirmed = (named.compared && named.good) || (trailer.present && trailer.good);
    evidence.push_back(e);
  }
  return std::nullopt;
}

std::size_t nearestByEvidence(const std::vector<LayoutEvidence>& evidence) {
  const auto score = [&](std::size_t i) {
    const LayoutEvidence& e = evidence[i];
    return std::tuple(~e.imageBytes, !e.trailerIsName, e.badRecords, !e.confirmed);
  };
  std::size_t nearest = 0;
  for (std::size_t i = 1; i < evidence.size(); ++i) {
    if (score(i) < score(nearest)) nearest = i;
  }
  return nearest;
}

std::string shiftWords(const Shift& shift) {
  const auto bytes = static_cast<std::uint64_t>(shift.bytes < 0 ? -shift.bytes : shift.bytes);
  return plural(bytes, "byte") + (shift.bytes < 0 ? " missing" : " added") +
         " between file offsets " + std::to_string(shift.from) + " and " +
         std::to_string(shift.to) + "; records check again from chunk " +
         std::to_string(shift.chunk);
}

std::optional<std::int64_t> endOffBy(const UpgradeName& name, const Layout& layout,
                                     const CheckTotals& totals, const StoredBytes& last,
                                     bool shifted) {
  const std::optional<std::uint64_t> cut = nameTailCut(name, last);
  if (layout.trailer && cut && *cut > 0 && !totals.trailer.good &&
      imageSizeFor(layout, totals.fileBytes + *cut).imageSize) {
    return static_cast<std::int64_t>(*cut);
  }
  // Without a trailer, cut in the last checksum: the last 4 bytes are image bytes, and the
  // image with them is what the name says.
  const std::optional<std::uint32_t> text = nameChecksumOf(name);
  if (text && !layout.trailer && layout.section > 0 && totals.badChunks > 0 &&
      totals.fileBytes >= kChecksumSize) {
    const std::uint32_t tail = updateChecksum(layout.kind, 0, Bytes(last.data(), last.size()));
    const std::uint32_t whole =
        combineChecksums(layout.kind, totals.imageChecksum, tail, kChecksumSize);
    if (storedIn(*text, ByteOrder::big) == whole || storedIn(*text, ByteOrder::little) == whole) {
      return static_cast<std::int64_t>(kChecksumSize);
    }
  }
  if (shifted || totals.sizeFits || (totals.tooShortBy && totals.tooLongBy)) return std::nullopt;
  if (totals.tooShortBy) return static_cast<std::int64_t>(*totals.tooShortBy);
  if (totals.tooLongBy) return -static_cast<std::int64_t>(*totals.tooLongBy);
  return std::nullopt;
}

std::string endWords(std::int64_t offBy, const std::string& layout) {
  const auto bytes = static_cast<std::uint64_t>(offBy < 0 ? -offBy : offBy);
  return "the file ends " + plural(bytes, "byte") + (offBy < 0 ? " late" : " early") + " for " +
         layout;
}

}  // namespace tarvelmint::checker
