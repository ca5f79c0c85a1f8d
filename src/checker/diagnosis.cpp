#include "checker/diagnosis.h"

#include <algorithm>
#include <memory>
#include <tuple>

#include "checker/file_passes.h"
#include "checker/layout_choice.h"
#include "checker/record_search.h"
#include "checker/verdict_words.h"
#include "checksum/crc32.h"
#include "checksum/image_checksum.h"

namespace tarvelmint::checker {

namespace {

// The totals of a check pass, for the trailer and the name.
class TotalsSink : public CheckSink {
 public:
  // Once per bad record, which all records after a shift are: only what the end asks for is
  // kept, a field at a time (a copy of the whole chunk waits on the stores that made it).
  void badChunk(const BadChunk& chunk) override {
    lastBad_ = chunk.index;
    last_.stored = chunk.stored;
    last_.computed = chunk.computed;
    last_.order = chunk.order;
  }
  void finished(const CheckTotals& totals) override { totals_ = totals; }
  const CheckTotals& totals() const { return totals_; }
  std::optional<std::uint64_t> lastBad() const { return lastBad_; }
  // The last bad chunk's stored and computed checksums and order (its other fields unset).
  const BadChunk& lastBadChunk() const { return last_; }

 private:
  CheckTotals totals_;
  std::optional<std::uint64_t> lastBad_;
  BadChunk last_;
};

// The difference between a stored and a computed checksum, in which damage to the bytes they
// end with shows alike: the sum's difference, or the CRC's (linear) one.
std::uint32_t offBy(ChecksumKind kind, std::uint32_t stored, std::uint32_t computed) {
  return kind == ChecksumKind::crc32 ? stored ^ computed : stored - computed;
}

// With a trailer: the last chunk and the trailer are off by the same amount, as they are when
// damage lies in the last chunk alone (it ends the image as it ends the chunk).
bool trailerMatchesDamage(const Layout& layout, const TotalsSink& sink) {
  const CheckTotals& totals = sink.totals();
  const TrailerResult& trailer = totals.trailer;
  if (!layout.trailer || layout.section == 0 || !trailer.present || trailer.good ||
      totals.chunks == 0 || sink.lastBad() != totals.chunks - 1) {
    return false;
  }
  const BadChunk& chunk = sink.lastBadChunk();
  const std::uint32_t chunkOff =
      offBy(layout.kind, checksumValue(chunk.stored.data(), chunk.order), chunk.computed);
  return chunkOff ==
         offBy(layout.kind, checksumValue(trailer.stored.data(), trailer.order), trailer.computed);
}

// The image bytes of a short last chunk that checks: the evidence walker sees whole records
// only, and this one tells a layout with a trailer from one without.
std::uint64_t shortLastChunk(const Layout& layout, const TotalsSink& sink) {
  const CheckTotals& totals = sink.totals();
  if (layout.section == 0 || !totals.sizeFits || totals.chunks == 0 ||
      sink.lastBad() == totals.chunks - 1) {
    return 0;
  }
  return totals.imageBytes % layout.section;
}

constexpr std::size_t kNone = ~std::size_t{0};

// The finder's nearest layouts come first: those and the ones the record search found are
// also followed where their records check shifted.
constexpr std::size_t kFollowedNearest = 8;
// Records' worth of bytes a layout's records are searched for in vain before it is given up.
constexpr std::uint64_t kPatience = 16;
bool followed(std::size_t index, std::size_t searchedFrom) {
  return index < kFollowedNearest || index >= searchedFrom;
}

// The first layout up to `i` that differs from layout i in the trailer at most and `usable`
// takes: the walk and the search over their records are the same.
template <class Usable>
std::size_t firstAlike(const std::vector<Layout>& layouts, std::size_t i, const Usable& usable) {
  for (std::size_t j = 0; j < i; ++j) {
    if (layouts[j].kind == layouts[i].kind && layouts[j].order == layouts[i].order &&
        layouts[j].section == layouts[i].section && usable(j)) {
      return j;
    }
  }
  return i;
}

// Each layout's records that checked shifted (0 when not followed): a shared tracker is
// finished for the other layouts by copies before it is for its own.
std::vector<std::uint64_t> finishTrackers(const std::vector<Layout>& layouts,
                                          std::vector<RecordTracker>& trackers,
                                          const std::vector<std::size_t>& trackerOf,
                                          const std::vector<std::size_t>& trackerOwner) {
  std::vector<std::uint64_t> shifted(layouts.size(), 0);
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    if (trackerOf[i] == kNone || trackerOwner[trackerOf[i]] == i) continue;
    RecordTracker copy = trackers[trackerOf[i]].fedAs(layouts[i]);
    copy.finish();
    shifted[i] = copy.shiftedRecords();
  }
  for (std::size_t t = 0; t < trackers.size(); ++t) {
    trackers[t].finish();
    shifted[trackerOwner[t]] = trackers[t].shiftedRecords();
  }
  return shifted;
}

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

EvidenceWalker::EvidenceWalker(const Layout& layout)
    : layout_(layout),
      blocks_(layout.kind == ChecksumKind::crc32 && layout.section == 16 &&
              crc32BlocksAvailable()) {}

void EvidenceWalker::feed(Bytes bytes) {
  checked_.reset();
  if (layout_.section == 0) return;
  while (!bytes.empty()) {
    if (at_ == 0) {
      const std::size_t taken = takeWhole(bytes);
      // The first whole records of these bytes: the ones a record search is handed.
      if (!checked_ && taken > 0) checked_ = CheckedRun{position_, checkedWhole_};
      position_ += taken;
      bytes = bytes.subspan(taken);
      if (bytes.empty()) break;
    }
    if (at_ < layout_.section) {
      const auto piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), layout_.section - at_));
      takeChunk(bytes.first(piece));
      position_ += piece;
      bytes = bytes.subspan(piece);
    } else {
      stored_[at_ - layout_.section] = std::to_integer<unsigned char>(bytes.front());
      ++position_;
      bytes = bytes.subspan(1);
      if (++at_ == layout_.section + kChecksumSize) closeRecord();
    }
  }
}

std::size_t EvidenceWalker::takeWhole(Bytes bytes) {
  const auto section = static_cast<std::size_t>(layout_.section);
  const std::size_t record = section + kChecksumSize;
  const std::size_t count = bytes.size() / record;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  constexpr std::size_t kBatch = 256;
  std::uint32_t checksums[kBatch];
  bool allChecked = true;
  std::size_t checked = 0;  // the records from the start that all check
  for (std::size_t done = 0; done < count;) {
    const std::size_t batch = std::min(kBatch, count - done);
    const unsigned char* const first = data + done * record;
    const auto* firstBytes = reinterpret_cast<const std::byte*>(first);
    if (blocks_) {
      crc32Blocks16(firstBytes, batch, checksums, record);
    } else if (section < kSmallSectionBelow && layout_.kind == ChecksumKind::crc32) {
      for (std::size_t i = 0; i < batch; ++i) {
        checksums[i] = chunkChecksum<ChecksumKind::crc32>(firstBytes + i * record, section);
      }
    } else if (section < kSmallSectionBelow) {
      for (std::size_t i = 0; i < batch; ++i) {
        checksums[i] = chunkChecksum<ChecksumKind::sum32>(firstBytes + i * record, section);
      }
    } else {
      for (std::size_t i = 0; i < batch; ++i) {
        checksums[i] = computeChecksum(layout_.kind, 0, Bytes(firstBytes + i * record, section));
      }
    }
    for (std::size_t i = 0; i < batch; ++i) {
      const unsigned char* chunk = first + i * record;
      if (storedIn(fileOrderValue(chunk + section), layout_.order) == checksums[i]) {
        checked += allChecked;
        countGood(chunk);
      } else {
        allChecked = false;
      }
    }
    done += batch;
  }
  checkedWhole_ = checked * record;
  records_ += count;
  return count * record;
}

void EvidenceWalker::countGood(const unsigned char* record) {
  const auto section = static_cast<std::size_t>(layout_.section);
  const unsigned char* const end = record + section + kChecksumSize;
  // A record of one byte value throughout, its checksum included, tells no section.
  if (std::all_of(record, end, [&](unsigned char b) { return b == record[0]; })) return;
  std::size_t leading = 0;
  while (leading < section && record[leading] == 0) ++leading;
  evidence_ += section - (layout_.kind == ChecksumKind::sum32 ? leading : 0);
  ++goodRecords_;
}

void EvidenceWalker::takeChunk(Bytes piece) {
  const auto* data = reinterpret_cast<const unsigned char*>(piece.data());
  if (at_ == 0) first_ = data[0];
  for (std::size_t i = 0; i < piece.size() && (constant_ || leading_ == at_ + i); ++i) {
    constant_ = constant_ && data[i] == first_;
    if (data[i] == 0 && leading_ == at_ + i) ++leading_;
  }
  checksum_ = computeChecksum(layout_.kind, checksum_, piece);
  at_ += piece.size();
}

void EvidenceWalker::closeRecord() {
  const std::uint32_t stored = storedIn(fileOrderValue(stored_), layout_.order);
  const bool fill = constant_ && std::all_of(std::begin(stored_), std::end(stored_),
                                             [&](unsigned char b) { return b == first_; });
  ++records_;
  if (stored == checksum_ && !fill) {
    evidence_ += layout_.section - (layout_.kind == ChecksumKind::sum32 ? leading_ : 0);
    ++goodRecords_;
  }
  at_ = 0;
  leading_ = 0;
  checksum_ = 0;
  constant_ = true;
}

std::optional<std::string> gatherEvidence(
    const std::string& path, platform::FileHandle source, const UpgradeName& name,
    const std::vector<Layout>& layouts, std::vector<LayoutEvidence>& evidence,
    std::size_t followFrom, std::vector<SharedPass::Consumer> alongside, std::size_t helpers) {
  if (const platform::Status rewound = platform::rewindInput(source); !rewound.ok) {
    return report::failureText("seek", path, rewound.reason);
  }
  std::vector<std::unique_ptr<TotalsSink>> sinks;
  std::vector<std::unique_ptr<CheckStream>> streams;
  std::vector<EvidenceWalker> walkers;
  std::vector<std::size_t> walkerOf;  // layouts that differ in the trailer alone share one
  std::vector<RecordTracker> trackers;
  std::vector<std::size_t> trackerOf;     // each layout's tracker, or kNone; shared as walkers
  std::vector<std::size_t> trackerOwner;  // each tracker's first layout
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    sinks.push_back(std::make_unique<TotalsSink>());
    streams.push_back(std::make_unique<CheckStream>(layouts[i], true, *sinks.back()));
    const std::size_t alike = firstAlike(layouts, i, [](std::size_t) { return true; });
    walkerOf.push_back(alike < i ? walkerOf[alike] : walkers.size());
    if (alike == i) walkers.emplace_back(layouts[i]);
    if (!followed(i, followFrom)) {
      trackerOf.push_back(kNone);
      continue;
    }
    const std::size_t tracked =
        firstAlike(layouts, i, [&](std::size_t j) { return trackerOf[j] != kNone; });
    trackerOf.push_back(tracked < i ? trackerOf[tracked] : trackers.size());
    if (tracked == i) {
      trackers.emplace_back(layouts[i], true, kPatience);
      trackerOwner.push_back(i);
    }
  }
  // Each stream alone, and each walker with the trackers that take its records.
  std::vector<SharedPass::Consumer> consumers = std::move(alongside);
  for (auto& stream : streams) {
    consumers.emplace_back([&stream = *stream](Bytes bytes) { stream.feed(bytes); });
  }
  for (std::size_t w = 0; w < walkers.size(); ++w) {
    consumers.emplace_back([&, w](Bytes bytes) {
      walkers[w].feed(bytes);
      for (std::size_t t = 0; t < trackers.size(); ++t) {
        if (walkerOf[trackerOwner[t]] == w) trackers[t].feed(bytes, walkers[w].checked());
      }
    });
  }
  SharedPass pass(std::move(consumers), helpers);
  LastBytes last;
  const PassRead read = readAll(source, [&](Bytes bytes) {
    pass.feed(bytes);
    last.take(bytes);
    return true;
  });
  if (read.changed) return std::string(kChanged);
  if (read.failure) return report::failureText("read", path, *read.failure);
  const std::vector<std::uint64_t> shifted =
      finishTrackers(layouts, trackers, trackerOf, trackerOwner);
  evidence.clear();
  const std::optional<std::uint64_t> cut = nameTailCut(name, last.bytes);
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    streams[i]->finish();
    const CheckTotals& totals = sinks[i]->totals();
    const TrailerResult& trailer = totals.trailer;
    const NameCheck named = checkNameText(name, layouts[i], trailer.present, trailer.stored,
                                          totals.imageChecksum, totals.order, totals.orderTold);
    LayoutEvidence e;
    // Without chunks the trailer alone checks the image.
    const EvidenceWalker& walker = walkers[walkerOf[i]];
    e.imageBytes = layouts[i].section > 0 ? walker.evidence()
                   : trailer.good         ? totals.imageBytes
                                          : 0;
    // A last record too short to hold a checksum does not check either.
    e.badRecords = totals.badChunks + (trailer.present && !trailer.good) + !totals.sizeFits;
    e.damageAtEnd =
        e.badRecords > 0 && (totals.badChunks == 0 ||
                             (totals.badChunks == 1 && sinks[i]->lastBad() == totals.chunks - 1));
    e.trailerIsName = layouts[i].trailer && cut.has_value();
    e.trailerMatchesDamage = trailerMatchesDamage(layouts[i], *sinks[i]);
    e.records = walker.records();
    e.goodRecords = walker.goodRecords();
    if (const std::uint64_t tail = shortLastChunk(layouts[i], *sinks[i]); tail > 0) {
      e.imageBytes += tail;
      ++e.records;
      ++e.goodRecords;
    }
    e.imageBytes += shifted[i] * layouts[i].section;
    e.goodRecords += shifted[i];
    e.confirmed = (named.compared && named.good) || (trailer.present && trailer.good);
    evidence.push_back(e);
  }
  return std::nullopt;
}

bool isEvidence(const LayoutEvidence& evidence, ChecksumKind kind) {
  if (evidence.trailerIsName) return true;
  if (evidence.imageBytes == 0) return false;
  // A CRC matches by chance one time in 2^32: one record is evidence.
  return kind == ChecksumKind::crc32 || evidence.records == 0 ||
         4 * evidence.goodRecords >= evidence.records;
}

std::size_t nearestByEvidence(const std::vector<LayoutEvidence>& evidence) {
  const auto score = [&](std::size_t i) {
    const LayoutEvidence& e = evidence[i];
    return std::tuple(~e.imageBytes, !e.trailerIsName, !e.trailerMatchesDamage, e.badRecords,
                      !e.confirmed);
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
  // Two bytes of the name's text at least: one byte matches by chance one time in 256.
  if (layout.trailer && cut && *cut > 0 && *cut <= 2 && !totals.trailer.good &&
      imageSizeFor(layout, totals.fileBytes + *cut).imageSize) {
    return static_cast<std::int64_t>(*cut);
  }
  // Without a trailer, cut in the last checksum: the last 4 bytes are image bytes, and the
  // image with them is what the name says.
  const std::optional<std::uint32_t> text = nameChecksumOf(name);
  if (text && !layout.trailer && layout.section > 0 && totals.badChunks > 0 &&
      totals.fileBytes >= kChecksumSize) {
    const std::uint32_t tail = computeChecksum(layout.kind, 0, Bytes(last.data(), last.size()));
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
