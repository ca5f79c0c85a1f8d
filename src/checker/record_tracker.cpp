// The record tracker of diagnosis.h: the checksum of the last `section` bytes at every file
// position (from the prefix checksums at both ends, kept in a ring), compared with the 4 bytes
// after them. Records that check at the place the layout has them keep the phase; two in a
// row that check elsewhere are a shift.
#include <bit>

#include "checker/diagnosis.h"
#include "checker/record_search.h"
#include "checksum/crc32.h"

namespace tarvelmint::checker {

RecordTracker::RecordTracker(const Layout& layout, bool orderKnown)
    : layout_(layout),
      orderKnown_(orderKnown),
      active_(layout.section > 0 && layout.section <= kTrackedSection),
      record_(layout.section + kChecksumSize) {
  if (!active_) return;
  const std::uint64_t size = std::bit_ceil(layout.section + 2 * kChecksumSize);
  mask_ = size - 1;
  bytes_.assign(size, 0);
  prefixes_.assign(size, 0);
  if (layout.kind == ChecksumKind::crc32) shift_ = makeCrc32ShiftTable(layout.section);
}

std::uint32_t RecordTracker::windowChecksum(std::uint64_t x) const {
  const std::uint32_t to = prefixes_[x & mask_];
  const std::uint32_t from = prefixes_[(x - layout_.section) & mask_];
  return layout_.kind == ChecksumKind::crc32 ? to ^ crc32Shift(shift_, from) : to - from;
}

void RecordTracker::feed(Bytes bytes) {
  if (!active_) return;
  const bool crc = layout_.kind == ChecksumKind::crc32;
  const auto& table = kCrc32Slices[0];
  for (const std::byte b : bytes) {
    const auto value = std::to_integer<unsigned char>(b);
    bytes_[position_ & mask_] = value;
    // The CRC register is kept uncomplemented: prefix_ holds the CRC of the bytes so far.
    prefix_ = crc ? ~((~prefix_ >> 8) ^ table[(~prefix_ ^ value) & 0xff]) : prefix_ + value;
    ++position_;
    prefixes_[position_ & mask_] = prefix_;
    if (position_ >= record_) atRecordEnd(position_ - kChecksumSize);
  }
}

void RecordTracker::atRecordEnd(std::uint64_t x) {
  unsigned char stored[4];
  for (std::uint64_t i = 0; i < 4; ++i) stored[i] = bytes_[(x + i) & mask_];
  const std::uint32_t value = fileOrderValue(stored);
  const std::uint32_t checksum = windowChecksum(x);
  const bool little = storedIn(value, ByteOrder::little) == checksum;
  const bool big = storedIn(value, ByteOrder::big) == checksum;
  if (orderKnown_ ? !(layout_.order == ByteOrder::big ? big : little) : !(little || big)) return;
  const std::uint64_t y = x - layout_.section;
  bool fill = true;
  for (std::uint64_t i = y + 1; i < x + 4 && fill; ++i) {
    fill = bytes_[i & mask_] == bytes_[y & mask_];
  }
  if (fill) return;  // a run of one value checks in any section
  const std::uint64_t phase = y % record_;
  if (phase == phase_) {
    lastGoodEnd_ = x + kChecksumSize;
    pending_.reset();
    return;
  }
  if (!pending_ || *pending_ + record_ != y || *pending_ % record_ != phase) {
    pending_ = y;
    return;
  }
  // Two records in a row at a new phase: the shift is the nearer way round to it.
  auto delta = static_cast<std::int64_t>((phase + record_ - phase_) % record_);
  if (static_cast<std::uint64_t>(delta) > record_ / 2) delta -= static_cast<std::int64_t>(record_);
  total_ += delta;
  const std::uint64_t start = *pending_;
  if (shifts_.size() < 10) {
    const auto original = static_cast<std::uint64_t>(static_cast<std::int64_t>(start) - total_);
    shifts_.push_back({delta, lastGoodEnd_, start, original / record_});
  }
  phase_ = phase;
  lastGoodEnd_ = x + kChecksumSize;
  pending_.reset();
}

}  // namespace tarvelmint::checker
