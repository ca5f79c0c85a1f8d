// For the tests of the checker: the check stream as it was written in C++ on its own, before the
// checker checked through the device library's core. A second implementation of the same
// verdicts, kept as the oracle the core is compared with, on every file and in every detail
// (every bad chunk, the image, the totals).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "checker/check_results.h"
#include "checksum/image_checksum.h"
#include "layout_positions.h"

namespace tarvelmint::testing {

using checker::BadChunk;
using checker::CheckSink;
using checker::CheckTotals;
using checker::StoredBytes;
using checker::TrailerResult;

class ReferenceCheckStream {
 public:
  ReferenceCheckStream(const Layout& layout, bool orderKnown, CheckSink& sink);

  // The next bytes of the file, any amount (also none).
  void feed(Bytes bytes);
  // The end of the file: reports the last record, the trailer and the totals. Call once; the
  // stream takes no bytes after it.
  void finish();

 private:
  void settle(const std::byte* data, std::size_t size);
  void settleRecords(const std::byte*& data, std::size_t& size);
  void endChunk(const std::byte* stored);
  bool storedMatches(const std::byte* stored, std::uint32_t computed);
  void reportBadChunk(const std::byte* stored, std::uint32_t computed, std::uint64_t length);

  Layout layout_;
  CheckSink& sink_;
  ByteOrder order_;
  bool orderTold_;
  bool wantsImage_;

  // The file so far: bytes taken, and the last ones held back (they may end the file).
  std::uint64_t fileBytes_ = 0;
  std::size_t holdBack_;
  std::array<std::byte, 8> held_{};
  std::size_t heldSize_ = 0;

  // The record being read: chunk bytes so far, its running checksum, its checksum bytes so far.
  std::uint64_t chunkIndex_ = 0;
  std::uint64_t chunkFill_ = 0;
  std::uint32_t chunkChecksum_ = 0;
  StoredBytes stored_{};
  std::size_t storedFill_ = 0;

  std::uint64_t imageBytes_ = 0;
  std::uint64_t badChunks_ = 0;
  ImageChecksum imageChecksum_;
  bool finished_ = false;

  // For the image sink, small chunks are gathered side by side, a batch at a time.
  static constexpr std::size_t kBlockBatch = 256;
  std::array<std::byte, kBlockBatch * 16> blocks_{};
};

namespace reference {

inline bool sameBytes(const std::byte* stored, const std::array<std::byte, 4>& expected) {
  return std::memcmp(stored, expected.data(), 4) == 0;
}

// Whether the 4 bytes hold the checksum in the order: one load, not a byte at a time.
inline bool storedIs(const std::byte* stored, std::uint32_t checksum, ByteOrder order) {
  std::uint32_t value;
  std::memcpy(&value, stored, 4);
  if ((order == ByteOrder::big) != (std::endian::native == std::endian::big)) {
    value = __builtin_bswap32(value);
  }
  return value == checksum;
}

}  // namespace reference

inline ReferenceCheckStream::ReferenceCheckStream(const Layout& layout, bool orderKnown,
                                                  CheckSink& sink)
    : layout_(layout),
      sink_(sink),
      order_(orderKnown ? layout.order : ByteOrder::little),
      orderTold_(orderKnown),
      wantsImage_(sink.wantsImage()),
      holdBack_((layout.section > 0 ? kChecksumSize : 0) + (layout.trailer ? kChecksumSize : 0)),
      imageChecksum_(layout.kind, layout.section) {}

inline bool ReferenceCheckStream::storedMatches(const std::byte* stored, std::uint32_t computed) {
  if (orderTold_) return reference::storedIs(stored, computed, order_);
  const bool little = reference::sameBytes(stored, checksumBytes(computed, ByteOrder::little));
  const bool big = reference::sameBytes(stored, checksumBytes(computed, ByteOrder::big));
  if (little != big) {
    order_ = little ? ByteOrder::little : ByteOrder::big;
    orderTold_ = true;
  }
  return little || big;
}

inline void ReferenceCheckStream::feed(Bytes bytes) {
  if (finished_ || bytes.empty()) return;
  fileBytes_ += bytes.size();
  const std::size_t total = heldSize_ + bytes.size();
  if (total <= holdBack_) {
    std::memcpy(held_.data() + heldSize_, bytes.data(), bytes.size());
    heldSize_ = total;
    return;
  }
  // All but the last holdBack_ bytes are known not to end the file.
  const std::size_t settling = total - holdBack_;
  const std::size_t fromHeld = std::min(heldSize_, settling);
  const std::size_t fromNew = settling - fromHeld;
  settle(held_.data(), fromHeld);
  settle(bytes.data(), fromNew);
  const std::size_t stillHeld = heldSize_ - fromHeld;
  std::memmove(held_.data(), held_.data() + fromHeld, stillHeld);
  std::memcpy(held_.data() + stillHeld, bytes.data() + fromNew, bytes.size() - fromNew);
  heldSize_ = stillHeld + bytes.size() - fromNew;
}

// Bytes that do not end the file. With chunks, every such byte lies in a whole record (the
// last record and the trailer are held back), so its place in the record says what it is.
inline void ReferenceCheckStream::settle(const std::byte* data, std::size_t size) {
  if (size == 0) return;
  if (layout_.section == 0) {
    const Bytes image(data, size);
    imageChecksum_.add(image);
    imageBytes_ += size;
    if (wantsImage_) sink_.image(image);
    return;
  }
  while (size > 0) {
    if (chunkFill_ == 0 && storedFill_ == 0 && layout_.section < kSmallSectionBelow) {
      settleRecords(data, size);
      if (size == 0) break;
    }
    if (chunkFill_ < layout_.section) {
      const auto take =
          static_cast<std::size_t>(std::min<std::uint64_t>(size, layout_.section - chunkFill_));
      const Bytes part(data, take);
      chunkChecksum_ = computeChecksum(layout_.kind, chunkChecksum_, part);
      chunkFill_ += take;
      imageBytes_ += take;
      if (wantsImage_) sink_.image(part);
      data += take;
      size -= take;
    } else {
      const std::size_t take = std::min(size, kChecksumSize - storedFill_);
      std::memcpy(stored_.data() + storedFill_, data, take);
      storedFill_ += take;
      data += take;
      size -= take;
      if (storedFill_ == kChecksumSize) endChunk(stored_.data());
    }
  }
}

// Whole records of a small section, read in place: a call per record, not per piece. For the
// image sink the chunks are gathered side by side, a batch at a time.
inline void ReferenceCheckStream::settleRecords(const std::byte*& data, std::size_t& size) {
  const auto section = static_cast<std::size_t>(layout_.section);
  const std::size_t record = section + kChecksumSize;
  const bool crc = layout_.kind == ChecksumKind::crc32;
  const bool blockCrc = crc && section == 16 && crc32BlocksAvailable();
  while (size >= record) {
    const std::size_t count = std::min(size / record, blocks_.size() / section);
    if (wantsImage_) {
      for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(blocks_.data() + i * section, data + i * record, section);
      }
    }
    std::uint32_t blockCrcs[kBlockBatch];
    if (blockCrc) crc32Blocks16(data, count, blockCrcs, record);
    for (std::size_t i = 0; i < count; ++i) {
      const std::byte* const chunk = data + i * record;
      std::uint32_t computed;
      if (!crc) {
        computed = chunkChecksum<ChecksumKind::sum32>(chunk, section);
        imageChecksum_.joinFull<ChecksumKind::sum32>(computed);
      } else {
        computed = blockCrc ? blockCrcs[i] : chunkChecksum<ChecksumKind::crc32>(chunk, section);
        imageChecksum_.joinFull<ChecksumKind::crc32>(computed);
      }
      const std::byte* const stored = chunk + section;
      if (!storedMatches(stored, computed)) reportBadChunk(stored, computed, section);
      ++chunkIndex_;
    }
    if (wantsImage_) sink_.image(Bytes(blocks_.data(), count * section));
    imageBytes_ += count * section;
    data += count * record;
    size -= count * record;
  }
}

// Chunk `chunkIndex_`, of `length` image bytes, does not have the checksum stored after it.
inline void ReferenceCheckStream::reportBadChunk(const std::byte* stored, std::uint32_t computed,
                                                 std::uint64_t length) {
  ++badChunks_;
  BadChunk bad;
  bad.index = chunkIndex_;
  bad.imageStart = chunkImageStart(layout_, chunkIndex_);
  bad.length = length;
  bad.recordOffset = chunkFileStart(layout_, chunkIndex_);
  std::memcpy(bad.stored.data(), stored, kChecksumSize);
  bad.computed = computed;
  bad.order = order_;
  sink_.badChunk(bad);
}

// The record is complete: compares its checksum and joins the chunk into the image checksum.
inline void ReferenceCheckStream::endChunk(const std::byte* stored) {
  if (!storedMatches(stored, chunkChecksum_)) reportBadChunk(stored, chunkChecksum_, chunkFill_);
  imageChecksum_.join(chunkChecksum_, chunkFill_);
  ++chunkIndex_;
  chunkFill_ = 0;
  chunkChecksum_ = 0;
  storedFill_ = 0;
}

inline void ReferenceCheckStream::finish() {
  if (finished_) return;
  finished_ = true;
  const std::uint64_t trailerSize = layout_.trailer ? kChecksumSize : 0;
  CheckTotals totals;
  totals.fileBytes = fileBytes_;
  const SizeFit fit = imageSizeFor(layout_, fileBytes_);
  totals.sizeFits = fit.imageSize.has_value();
  if (fit.fileBelow) totals.tooLongBy = fileBytes_ - *fit.fileBelow;
  if (fit.fileAbove) totals.tooShortBy = *fit.fileAbove - fileBytes_;

  if (fileBytes_ >= trailerSize) {
    // The held bytes: the last checksum (with chunks), then the trailer.
    const std::size_t beforeTrailer = heldSize_ - static_cast<std::size_t>(trailerSize);
    if (totals.sizeFits) {
      if (beforeTrailer == kChecksumSize && chunkFill_ > 0) endChunk(held_.data());
    } else {
      // An incomplete last record: read by place like any other, then joined unchecked, so
      // that the trailer is compared with the checksum of every image byte there is.
      settle(held_.data(), beforeTrailer);
      if (chunkFill_ > 0) imageChecksum_.join(chunkChecksum_, chunkFill_);
    }
    if (layout_.trailer) {
      TrailerResult& trailer = totals.trailer;
      trailer.present = true;
      trailer.fileOffset = fileBytes_ - kChecksumSize;
      std::memcpy(trailer.stored.data(), held_.data() + beforeTrailer, kChecksumSize);
      trailer.computed = imageChecksum_.value();
      trailer.good = storedMatches(trailer.stored.data(), trailer.computed);
      trailer.order = order_;
    }
  }
  totals.imageBytes = imageBytes_;
  totals.chunks = chunkIndex_;
  totals.badChunks = badChunks_;
  totals.imageChecksum = imageChecksum_.value();
  totals.order = order_;
  totals.orderTold = orderTold_;
  sink_.finished(totals);
}

}  // namespace tarvelmint::testing
