#include "builder/upgrade_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "checksum/crc32.h"

namespace tarvelmint::builder {

namespace {

constexpr std::size_t kStageSize = 1 << 18;
// Pieces shorter than this are copied into the stage; longer ones go out from the lent input.
constexpr std::size_t kCopyBelow = 512;
// Sections below this size are assembled as whole records in the stage.
constexpr std::size_t kRecordBelow = 512;
constexpr std::size_t kMaxPieces = 1024;
// Slices of the lent input small enough to stay in the cache between checksum and write.
constexpr std::size_t kSlice = 1 << 20;
// Chunks up to this size get their CRC from table lookups inline rather than a call.
constexpr std::size_t kShortCrc = 16;

// Collects the pieces of the upgrade file and hands them to the writer in large gather
// writes. Short pieces (checksums, small chunks) are copied so that neighbours merge.
struct PieceWriter {
  const UpgradeIo& io;
  std::span<std::byte> stage;
  std::size_t staged = 0;
  std::vector<Bytes> pieces;
  platform::Status status;
};

bool flush(PieceWriter& writer) {
  if (!writer.pieces.empty() && writer.status.ok) writer.status = writer.io.write(writer.pieces);
  writer.pieces.clear();
  writer.staged = 0;
  return writer.status.ok;
}

// Takes `size` bytes just written at the end of the stage as output, merged with the piece
// before when that one ends where they start.
void takeStaged(PieceWriter& writer, std::size_t size) {
  std::byte* const start = writer.stage.data() + writer.staged;
  writer.staged += size;
  Bytes* last = writer.pieces.empty() ? nullptr : &writer.pieces.back();
  if (last != nullptr && last->data() + last->size() == start) {
    *last = Bytes(last->data(), last->size() + size);
  } else {
    writer.pieces.emplace_back(start, size);
  }
}

bool emit(PieceWriter& writer, Bytes bytes) {
  if (bytes.empty()) return true;
  if (bytes.size() >= kCopyBelow) {
    writer.pieces.push_back(bytes);
  } else {
    if (writer.staged + bytes.size() > writer.stage.size() && !flush(writer)) return false;
    std::memcpy(writer.stage.data() + writer.staged, bytes.data(), bytes.size());
    takeStaged(writer, bytes.size());
  }
  return writer.pieces.size() < kMaxPieces || flush(writer);
}

// Running state of the checksums: the chunk being filled and the image so far.
struct Checksums {
  ChecksumKind kind;
  std::uint64_t section;
  std::unique_ptr<Crc32ShiftTable> fullChunkShift;  // crc32 with chunks only
  std::uint32_t chunk = 0;
  std::uint64_t chunkFill = 0;
  std::uint32_t whole = 0;
};

// Joins the finished chunk into the image checksum without reading its bytes again.
void joinChunk(Checksums& sums) {
  if (sums.fullChunkShift && sums.chunkFill == sums.section) {
    sums.whole = crc32Shift(*sums.fullChunkShift, sums.whole) ^ sums.chunk;
  } else {
    sums.whole = combineChecksums(sums.kind, sums.whole, sums.chunk, sums.chunkFill);
  }
  sums.chunk = 0;
  sums.chunkFill = 0;
}

bool finishChunk(Checksums& sums, PieceWriter& writer, const UpgradeLayout& layout) {
  if (sums.kind == ChecksumKind::unknown) writer.io.unknownChecksum();
  const auto bytes = checksumBytes(sums.chunk, layout.order);
  joinChunk(sums);
  return emit(writer, bytes);
}

// writeSmallRecords for crc32 of 16-byte chunks, whose CRCs come in batches from the
// carry-less multiplier.
std::uint32_t writeBlockRecords(const std::byte* in, std::byte* out, std::size_t count,
                                ByteOrder order, std::uint32_t whole) {
  // One pass over the chunks is cheaper than joining 16-byte CRCs one by one.
  whole = crc32Update(whole, Bytes(in, count * 16));
  constexpr std::size_t kBatch = 256;
  std::uint32_t crcs[kBatch];
  while (count > 0) {
    const std::size_t batch = std::min(count, kBatch);
    crc32Blocks16(in, batch, crcs);
    for (std::size_t i = 0; i < batch; ++i, in += 16, out += 20) {
      std::memcpy(out, in, 16);
      const auto bytes = checksumBytes(crcs[i], order);
      std::memcpy(out + 16, bytes.data(), 4);
    }
    count -= batch;
  }
  return whole;
}

// `count` records of small `size`-byte chunks: chunk bytes then checksum, from `in` to `out`.
// Returns the image checksum joined with every chunk.
template <ChecksumKind kind>
std::uint32_t writeSmallRecords(const std::byte* in, std::byte* out, std::size_t count,
                                std::size_t size, ByteOrder order, std::uint32_t whole,
                                const Crc32ShiftTable* shift) {
  if constexpr (kind == ChecksumKind::crc32) {
    if (size == 16 && crc32BlocksAvailable()) {
      return writeBlockRecords(in, out, count, order, whole);
    }
  }
  for (std::size_t i = 0; i < count; ++i, in += size, out += size + 4) {
    if (size > kShortCrc) {
      std::memcpy(out, in, size);
    } else {
      // Word copies: a call to memcpy would cost more than these few bytes.
      std::size_t copied = 0;
      for (; copied + 8 <= size; copied += 8) std::memcpy(out + copied, in + copied, 8);
      for (; copied < size; ++copied) out[copied] = in[copied];
    }
    std::uint32_t checksum = 0;
    if constexpr (kind == ChecksumKind::sum32) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(in);
      for (std::size_t j = 0; j < size; ++j) checksum += bytes[j];
      whole += checksum;
    } else {
      checksum = size <= kShortCrc ? crc32Short(0, reinterpret_cast<const unsigned char*>(in), size)
                                   : crc32Update(0, Bytes(in, size));
      whole = crc32Shift(*shift, whole) ^ checksum;
    }
    const auto bytes = checksumBytes(checksum, order);
    std::memcpy(out + size, bytes.data(), 4);
  }
  return whole;
}

// Whole records of a small section go straight into the stage, with none of the per-piece
// bookkeeping. Returns the bytes left (less than one chunk).
std::optional<Bytes> emitSmallChunks(Checksums& sums, PieceWriter& writer,
                                     const UpgradeLayout& layout, Bytes data) {
  const auto size = static_cast<std::size_t>(sums.section);
  const std::size_t record = size + 4;
  while (data.size() >= size) {
    if (writer.staged + record > writer.stage.size() && !flush(writer)) return std::nullopt;
    const std::size_t count =
        std::min((writer.stage.size() - writer.staged) / record, data.size() / size);
    std::byte* const start = writer.stage.data() + writer.staged;
    sums.whole =
        sums.kind == ChecksumKind::sum32
            ? writeSmallRecords<ChecksumKind::sum32>(data.data(), start, count, size, layout.order,
                                                     sums.whole, nullptr)
            : writeSmallRecords<ChecksumKind::crc32>(data.data(), start, count, size, layout.order,
                                                     sums.whole, sums.fullChunkShift.get());
    takeStaged(writer, count * record);
    data = data.subspan(count * size);
  }
  return data;
}

// Copies the lent input into chunk records.
bool emitChunked(Checksums& sums, PieceWriter& writer, const UpgradeLayout& layout, Bytes data) {
  const bool asRecords = sums.section < kRecordBelow && sums.kind != ChecksumKind::unknown;
  while (!data.empty()) {
    if (asRecords && sums.chunkFill == 0) {
      const std::optional<Bytes> rest = emitSmallChunks(sums, writer, layout, data);
      if (!rest) return false;
      data = *rest;
      if (data.empty()) break;
    }
    // Part of a chunk: up to its end, or all that is left.
    const auto take = static_cast<std::size_t>(
        std::min<std::uint64_t>(data.size(), sums.section - sums.chunkFill));
    const Bytes part = data.first(take);
    sums.chunk = updateChecksum(sums.kind, sums.chunk, part);
    sums.chunkFill += take;
    if (!emit(writer, part)) return false;
    if (sums.chunkFill == sums.section && !finishChunk(sums, writer, layout)) return false;
    data = data.subspan(take);
  }
  return true;
}

}  // namespace

StreamResult streamUpgradeFile(const UpgradeLayout& layout, const UpgradeIo& io) {
  std::vector<std::byte> stage(kStageSize);
  PieceWriter writer{io, stage, 0, {}, {}};
  writer.pieces.reserve(kMaxPieces);

  const bool chunked = layout.section > 0;
  Checksums sums{layout.kind, chunked ? static_cast<std::uint64_t>(layout.section) : 0, nullptr};
  if (chunked && layout.kind == ChecksumKind::crc32) {
    sums.fullChunkShift = std::make_unique<Crc32ShiftTable>(makeCrc32ShiftTable(sums.section));
  }

  const auto writeFailure = [&] {
    return StreamResult{StreamFailure::write, writer.status.reason, 0};
  };
  while (true) {
    const platform::Lent got = io.next();
    if (!got.status.ok) return {StreamFailure::read, got.status.reason, 0};
    if (got.bytes.empty()) break;
    for (Bytes rest = got.bytes; !rest.empty();) {
      const Bytes data = rest.first(std::min(rest.size(), kSlice));
      rest = rest.subspan(data.size());
      if (chunked) {
        if (!emitChunked(sums, writer, layout, data)) return writeFailure();
      } else {
        sums.whole = updateChecksum(layout.kind, sums.whole, data);
        if (!emit(writer, data)) return writeFailure();
      }
      // The pieces point into the lent bytes, which the next call takes back.
      if (!flush(writer)) return writeFailure();
    }
  }

  if (sums.chunkFill > 0 && !finishChunk(sums, writer, layout)) return writeFailure();
  if (layout.kind == ChecksumKind::unknown) io.unknownChecksum();
  if (layout.trailer && !emit(writer, checksumBytes(sums.whole, layout.order))) {
    return writeFailure();
  }
  if (!flush(writer)) return writeFailure();
  return {StreamFailure::none, {}, sums.whole};
}

}  // namespace tarvelmint::builder
