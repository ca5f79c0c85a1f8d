// The record tracker of diagnosis.h. While records check where the layout has them, each costs
// one chunk checksum. From one that does not, every file position is tried: the checksum of the
// `section` bytes before it (from prefix checksums at both ends, kept in a ring) against the 4
// bytes after them, until records check again two in a row.
#include <algorithm>
#include <bit>
#include <cstring>

#include "checker/diagnosis.h"
#include "checksum/crc32.h"
#include "checksum/prefix_checksums.h"

namespace tarvelmint::checker {

RecordTracker::RecordTracker(const Layout& layout, bool orderKnown, std::uint64_t patience)
    : layout_(layout),
      orderKnown_(orderKnown),
      active_(layout.section > 0 && layout.section <= kTrackedSection),
      record_(layout.section + kChecksumSize),
      nextEnd_(record_) {
  patience_ = patience;
  if (!active_) return;
  const std::uint64_t size = std::bit_ceil(layout.section + 2 * kChecksumSize);
  mask_ = size - 1;
  bytes_.assign(size, 0);
  prefixes_.assign(size, 0);
  if (layout.kind == ChecksumKind::crc32) shift_ = makeCrc32ShiftTable(layout.section);
}

namespace {

// Whether the 4 file bytes at `stored` hold `checksum` in the orders allowed.
bool holds(const Layout& layout, bool orderKnown, const unsigned char* stored,
           std::uint32_t checksum) {
  const std::uint32_t value = fileOrderValue(stored);
  const bool little = storedIn(value, ByteOrder::little) == checksum;
  const bool big = storedIn(value, ByteOrder::big) == checksum;
  return orderKnown ? (layout.order == ByteOrder::big ? big : little) : little || big;
}

// From a record's start, the records that lie whole in `bytes`, checked straight from them
// while they check: the bytes they take.
std::size_t checkWhole(const Layout& layout, bool orderKnown, Bytes bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto section = static_cast<std::size_t>(layout.section);
  const std::size_t record = section + kChecksumSize;
  const std::size_t count = bytes.size() / record;
  // Chunks of 16 bytes of CRC-32 in batches by carry-less multiplication.
  const bool blocks = layout.kind == ChecksumKind::crc32 && section == 16 && crc32BlocksAvailable();
  constexpr std::size_t kBatch = 256;
  std::uint32_t checksums[kBatch];
  for (std::size_t done = 0; done < count;) {
    const std::size_t batch = std::min(kBatch, count - done);
    const unsigned char* const first = data + done * record;
    if (blocks) {
      crc32Blocks16(reinterpret_cast<const std::byte*>(first), batch, checksums, record);
    } else {
      for (std::size_t i = 0; i < batch; ++i) {
        checksums[i] = computeChecksum(
            layout.kind, 0, Bytes(reinterpret_cast<const std::byte*>(first + i * record), section));
      }
    }
    for (std::size_t i = 0; i < batch; ++i) {
      if (!holds(layout, orderKnown, first + i * record + section, checksums[i])) {
        return (done + i) * record;
      }
    }
    done += batch;
  }
  return count * record;
}

}  // namespace

bool RecordTracker::storedAt(std::uint64_t x, std::uint32_t checksum) const {
  unsigned char stored[4];
  for (std::uint64_t i = 0; i < 4; ++i) stored[i] = bytes_[(x + i) & mask_];
  return holds(layout_, orderKnown_, stored, checksum);
}

bool RecordTracker::fillBetween(std::uint64_t from, std::uint64_t to) const {
  for (std::uint64_t i = from + 1; i < to; ++i) {
    if (bytes_[i & mask_] != bytes_[from & mask_]) return false;
  }
  return true;
}

void RecordTracker::feed(Bytes bytes) {
  feed(bytes, std::nullopt);
}

void RecordTracker::feed(Bytes bytes, std::optional<CheckedRun> checked) {
  if (!active_) return;
  const bool crc = layout_.kind == ChecksumKind::crc32;
  const auto& table = kCrc32Slices[0];
  while (!bytes.empty()) {
    if (!searching_ && position_ + record_ == nextEnd_) {
      // At a record's start: the whole records that check need no copy into the ring, which
      // only a search reads, from the record that did not check on.
      const std::size_t taken = checked && checked->from == position_
                                    ? checked->bytes
                                    : checkWhole(layout_, orderKnown_, bytes);
      if (taken > 0) {
        if (total_ != 0) shiftedRecords_ += taken / record_;
        position_ += taken;
        lastGoodEnd_ = position_;
        nextEnd_ = position_ + record_;
        bytes = bytes.subspan(taken);
        continue;
      }
    }
    if (!searching_) {
      // Up to the end of the next record, into the ring in at most two copies.
      const auto piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), nextEnd_ - position_));
      const std::uint64_t at = position_ & mask_;
      const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(piece, mask_ + 1 - at));
      std::memcpy(&bytes_[at], bytes.data(), first);
      std::memcpy(bytes_.data(), bytes.data() + first, piece - first);
      position_ += piece;
      bytes = bytes.subspan(piece);
      if (position_ == nextEnd_) checkExpected();
      continue;
    }
    const auto value = std::to_integer<unsigned char>(bytes.front());
    bytes = bytes.subspan(1);
    bytes_[position_ & mask_] = value;
    ++position_;
    // The CRC register is kept uncomplemented: prefix_ is the CRC of the bytes so far.
    prefix_ = crc ? ~((~prefix_ >> 8) ^ table[(~prefix_ ^ value) & 0xff]) : prefix_ + value;
    prefixes_[position_ & mask_] = prefix_;
    searchAt(position_ - kChecksumSize);
    if (searching_ && patience_ > 0 && position_ - searchStart_ > patience_ * record_) {
      active_ = false;
      return;
    }
  }
}

// The record that ends here, where the layout has it.
void RecordTracker::checkExpected() {
  const std::uint64_t start = nextEnd_ - record_;
  const std::uint64_t from = start & mask_;
  const std::uint64_t first = std::min(layout_.section, mask_ + 1 - from);
  std::uint32_t checksum = computeChecksum(
      layout_.kind, 0,
      Bytes(reinterpret_cast<const std::byte*>(&bytes_[from]), static_cast<std::size_t>(first)));
  checksum = computeChecksum(layout_.kind, checksum,
                             Bytes(reinterpret_cast<const std::byte*>(bytes_.data()),
                                   static_cast<std::size_t>(layout_.section - first)));
  if (storedAt(start + layout_.section, checksum)) {
    if (total_ != 0) ++shiftedRecords_;
    lastGoodEnd_ = nextEnd_;
    nextEnd_ += record_;
    return;
  }
  startSearch();
}

// From the record that did not check on: the prefix checksums from its start.
void RecordTracker::startSearch() {
  searching_ = true;
  pending_.reset();
  const std::uint64_t start = nextEnd_ - record_;
  searchStart_ = start;
  prefix_ = 0;
  prefixes_[start & mask_] = 0;
  for (std::uint64_t at = start; at < position_; ++at) {
    prefix_ = nextPrefix(layout_.kind, prefix_, bytes_[at & mask_]);
    prefixes_[(at + 1) & mask_] = prefix_;
  }
}

void RecordTracker::searchAt(std::uint64_t x) {
  const std::uint64_t y = x - layout_.section;
  if (y <= nextEnd_ - record_) return;  // before the record that did not check
  const std::uint32_t to = prefixes_[x & mask_];
  const std::uint32_t from = prefixes_[y & mask_];
  const std::uint32_t checksum =
      layout_.kind == ChecksumKind::crc32 ? to ^ crc32Shift(shift_, from) : to - from;
  if (!storedAt(x, checksum) || fillBetween(y, x + kChecksumSize)) return;
  const std::uint64_t phase = y % record_;
  if (phase == phase_) {
    // Checks again where the layout has it: the records between were bad chunks.
    if (total_ != 0) ++shiftedRecords_;
    lastGoodEnd_ = x + kChecksumSize;
    nextEnd_ = lastGoodEnd_ + record_;
    searching_ = false;
    return;
  }
  if (!pending_ || *pending_ + record_ != y) {
    pending_ = y;
    return;
  }
  nameShift(*pending_, phase, x + kChecksumSize);
}

void RecordTracker::nameShift(std::uint64_t again, std::uint64_t phase, std::uint64_t end) {
  // The shift is the nearer way round to the new phase.
  auto delta = static_cast<std::int64_t>((phase + record_ - phase_) % record_);
  if (static_cast<std::uint64_t>(delta) > record_ / 2) delta -= static_cast<std::int64_t>(record_);
  total_ += delta;
  shiftedRecords_ += 2;
  if (shifts_.size() < 10) {
    const auto original = static_cast<std::uint64_t>(static_cast<std::int64_t>(again) - total_);
    shifts_.push_back({delta, lastGoodEnd_, again, original / record_});
  }
  phase_ = phase;
  lastGoodEnd_ = end;
  nextEnd_ = lastGoodEnd_ + record_;
  searching_ = false;
}

bool RecordTracker::shortRecordAt(std::uint64_t start) const {
  const std::uint64_t trailer = layout_.trailer ? kChecksumSize : 0;
  if (position_ < start + trailer + kChecksumSize + 1) return false;
  const std::uint64_t end = position_ - trailer;
  if (end - start - kChecksumSize >= layout_.section || position_ - start > mask_) return false;
  const std::uint64_t x = end - kChecksumSize;
  std::uint32_t checksum = 0;
  for (std::uint64_t at = start; at < x; ++at) {
    checksum = computeChecksum(layout_.kind, checksum,
                               Bytes(reinterpret_cast<const std::byte*>(&bytes_[at & mask_]), 1));
  }
  return storedAt(x, checksum) && !fillBetween(start, end);
}

RecordTracker RecordTracker::fedAs(const Layout& layout) const {
  RecordTracker copy = *this;
  copy.layout_ = layout;
  return copy;
}

void RecordTracker::finish() {
  if (!active_) return;
  const std::uint64_t end =
      position_ - std::min<std::uint64_t>(position_, layout_.trailer ? kChecksumSize : 0);
  if (searching_ && pending_ && shortRecordAt(*pending_ + record_)) {
    nameShift(*pending_, *pending_ % record_, end);
  } else if (!searching_ && total_ != 0 && shortRecordAt(nextEnd_ - record_)) {
    ++shiftedRecords_;
  }
}

}  // namespace tarvelmint::checker
