#include "checker/check_stream.h"

#include <cstring>
#include <stdexcept>

#include "checksum/image_checksum.h"

namespace tarvelmint::checker {

namespace {

ByteOrder orderOf(const tmv_verifier& core) {
  return (core.flags & TMV_BIG) ? ByteOrder::big : ByteOrder::little;
}

const std::byte* asBytes(const unsigned char* data) {
  return reinterpret_cast<const std::byte*>(data);
}

// Records of 16-byte chunks whose image CRC is taken from the chunks gathered: a batch's worth.
constexpr std::size_t kGatheredRecords = 256;

// Pieces from this size on go to the sink as they are; smaller ones are gathered.
constexpr std::size_t kGatherBelow = 512;

}  // namespace

// The core's calls into the stream: its context is the stream.
struct CheckStream::Hooks {
  static CheckStream& of(void* context) { return *static_cast<CheckStream*>(context); }

  static int write(void* context, tmv_size, const unsigned char* data, std::size_t size) {
    of(context).takeImage(asBytes(data), size);
    return 0;
  }

  static void report(void* context, const tmv_verifier* v) {
    CheckStream& stream = of(context);
    stream.flushImage();  // the image before the record's report: the sink hears in file order
    ++stream.badChunks_;
    BadChunk bad;
    bad.index = v->chunk;
    bad.imageStart = tmv_image_offset(v);
    bad.length = v->record_bytes - kChecksumSize;
    bad.recordOffset = tmv_record_offset(v);
    std::memcpy(bad.stored.data(), v->stored, kChecksumSize);
    bad.computed = v->chunk_sum;
    bad.order = orderOf(*v);
    stream.sink_.badChunk(bad);
  }

  static void chunks(void* context, const unsigned char* data, std::size_t count) {
    CheckStream& stream = of(context);
    const auto section = static_cast<std::size_t>(stream.layout_.section);
    const std::byte* record = asBytes(data);
    const std::size_t stride = section + kChecksumSize;
    if (section >= kGatherBelow || count * section > kGatherSize) {
      for (std::size_t i = 0; i < count; ++i) stream.takeImage(record + i * stride, section);
      return;
    }
    // The chunks side by side in the gathered bytes, a constant-size copy each for the most
    // common small section.
    if (stream.gatheredSize_ + count * section > kGatherSize) stream.flushImage();
    std::byte* out = stream.gathered_.data() + stream.gatheredSize_;
    if (section == 16) {
      for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i * 16, record + i * stride, 16);
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(out + i * section, record + i * stride, section);
      }
    }
    stream.gatheredSize_ += count * section;
  }

  static std::uint32_t update(void* context, std::uint32_t sum, const unsigned char* data,
                              std::size_t size) {
    return computeChecksum(of(context).layout_.kind, sum, Bytes(asBytes(data), size));
  }

  static std::uint32_t join(void* context, std::uint32_t image, std::uint32_t chunk,
                            std::uint64_t length) {
    const CheckStream& stream = of(context);
    return joinChunk(stream.layout_.kind, image, chunk, length, stream.layout_.section,
                     [&stream](std::uint32_t crc) { return crc32Shift(stream.fullShift_, crc); });
  }

  static std::uint32_t records(void* context, std::uint32_t image, const unsigned char* data,
                               std::size_t count, std::uint32_t* sums) {
    const CheckStream& stream = of(context);
    if (stream.layout_.kind == ChecksumKind::crc32) {
      return records<ChecksumKind::crc32>(stream, image, asBytes(data), count, sums);
    }
    return records<ChecksumKind::sum32>(stream, image, asBytes(data), count, sums);
  }

  // Whole records side by side, each chunk's checksum on its own, then joined.
  template <ChecksumKind kKind>
  static std::uint32_t records(const CheckStream& stream, std::uint32_t image,
                               const std::byte* data, std::size_t count, std::uint32_t* sums) {
    const auto section = static_cast<std::size_t>(stream.layout_.section);
    const std::size_t record = section + kChecksumSize;
    if (kKind == ChecksumKind::crc32 && stream.blockCrc_) {
      crc32Blocks16(data, count, sums, record);
    } else if (section < kSmallSectionBelow) {
      for (std::size_t i = 0; i < count; ++i) {
        sums[i] = chunkChecksum<kKind>(data + i * record, section);
      }
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        sums[i] = computeChecksum(kKind, 0, Bytes(data + i * record, section));
      }
    }
    if (kKind == ChecksumKind::crc32 && stream.blockCrc_ && count <= kGatheredRecords) {
      // The image's CRC from the chunks side by side, in one run at the platform routine's
      // speed: fewer steps than a shift per chunk.
      std::array<std::byte, kGatheredRecords * 16> chunks;
      for (std::size_t i = 0; i < count; ++i) std::memcpy(&chunks[i * 16], data + i * record, 16);
      return crc32Update(image, Bytes(chunks.data(), count * 16));
    }
    if constexpr (kKind == ChecksumKind::crc32) {
      // Two chunks a step, so that one shift of the image stands in the chain of steps and the
      // other is done beside it.
      std::size_t i = 0;
      for (; i + 1 < count; i += 2) {
        image = crc32Shift(stream.doubleShift_, image) ^ crc32Shift(stream.fullShift_, sums[i]) ^
                sums[i + 1];
      }
      if (i < count) image = crc32Shift(stream.fullShift_, image) ^ sums[i];
    } else {
      for (std::size_t i = 0; i < count; ++i) image += sums[i];
    }
    return image;
  }
};

}  // namespace tarvelmint::checker

// The host's checksums for the core (see tarvelmint_verify_host.h).
using tarvelmint::checker::CheckStream;

extern "C" std::uint32_t tmv_host_update(void* context, std::uint32_t sum,
                                         const unsigned char* data, std::size_t size) {
  return CheckStream::Hooks::update(context, sum, data, size);
}

extern "C" std::uint32_t tmv_host_join(void* context, std::uint32_t image, std::uint32_t chunk,
                                       tmv_size length) {
  return CheckStream::Hooks::join(context, image, chunk, length);
}

extern "C" void tmv_host_chunks(void* context, const unsigned char* records, std::size_t count) {
  CheckStream::Hooks::chunks(context, records, count);
}

extern "C" std::uint32_t tmv_host_records(void* context, std::uint32_t image,
                                          const unsigned char* records, std::size_t count,
                                          std::uint32_t* sums) {
  return CheckStream::Hooks::records(context, image, records, count, sums);
}

namespace tarvelmint::checker {

CheckStream::CheckStream(const Layout& layout, bool orderKnown, CheckSink& sink)
    : layout_(layout),
      sink_(sink),
      blockCrc_(layout.kind == ChecksumKind::crc32 && layout.section == 16 &&
                crc32BlocksAvailable()) {
  if (layout.kind == ChecksumKind::crc32 && layout.section > 0) {
    fullShift_ = makeCrc32ShiftTable(layout.section);
    doubleShift_ = makeCrc32ShiftTable(2 * layout.section);
  }
  const unsigned flags = (layout.kind == ChecksumKind::crc32 ? TMV_CRC32 : TMV_SUM32) |
                         (layout.order == ByteOrder::big ? TMV_BIG : TMV_LITTLE) |
                         (layout.trailer ? TMV_TRAILER : TMV_NO_TRAILER) |
                         (orderKnown ? 0u : TMV_EITHER_ORDER) | TMV_AS_IT_COMES;
  // The core refuses only sections of 2^63 bytes and more, which no option or file gives; a
  // stream that could not check must not report as if it had.
  if (tmv_init(&core_, flags, layout.section, nullptr, sink.wantsImage() ? &Hooks::write : nullptr,
               this) != TMV_OK ||
      tmv_report_all(&core_, &Hooks::report) != TMV_OK) {
    throw std::invalid_argument("section too large to check");
  }
}

void CheckStream::takeImage(const std::byte* data, std::size_t size) {
  if (size >= kGatherBelow) {
    flushImage();
    sink_.image(Bytes(data, size));
    return;
  }
  if (gatheredSize_ + size > gathered_.size()) flushImage();
  std::memcpy(gathered_.data() + gatheredSize_, data, size);
  gatheredSize_ += size;
}

void CheckStream::flushImage() {
  if (gatheredSize_ == 0) return;
  sink_.image(Bytes(gathered_.data(), gatheredSize_));
  gatheredSize_ = 0;
}

void CheckStream::feed(Bytes bytes) {
  if (finished_) return;
  tmv_feed(&core_, bytes.data(), bytes.size());
  flushImage();
}

void CheckStream::finish() {
  if (finished_) return;
  finished_ = true;
  const tmv_verifier& core = core_;
  tmv_finish(&core_);
  flushImage();

  CheckTotals totals;
  totals.fileBytes = core.file_bytes;
  const SizeFit fit = imageSizeFor(layout_, totals.fileBytes);
  totals.sizeFits = fit.imageSize.has_value();
  if (fit.fileBelow) totals.tooLongBy = totals.fileBytes - *fit.fileBelow;
  if (fit.fileAbove) totals.tooShortBy = *fit.fileAbove - totals.fileBytes;
  // The image when the size fits; otherwise the whole chunks and what the incomplete last
  // record holds of its chunk.
  totals.imageBytes = core.image_bytes;
  totals.chunks = core.chunk;
  totals.badChunks = badChunks_;
  totals.imageChecksum = core.image_sum;
  totals.order = orderOf(core);
  totals.orderTold = (core.flags & TMV_EITHER_ORDER) == 0;
  if (layout_.trailer && totals.fileBytes >= kChecksumSize) {
    TrailerResult& trailer = totals.trailer;
    trailer.present = true;
    trailer.fileOffset = totals.fileBytes - kChecksumSize;
    std::memcpy(trailer.stored.data(), core.stored, kChecksumSize);
    trailer.computed = core.image_sum;
    trailer.good = (core.state & TMV_TRAILER_GOOD) != 0;
    trailer.order = totals.order;
  }
  sink_.finished(totals);
}

}  // namespace tarvelmint::checker
