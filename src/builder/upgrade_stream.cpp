#include "builder/upgrade_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "builder/crc32.h"

namespace tarvelmint::builder {

namespace {

constexpr std::size_t kReadSize = 1 << 18;
constexpr std::size_t kStageSize = 1 << 18;
// Pieces shorter than this are copied into the stage; longer ones go out from the read buffer.
constexpr std::size_t kCopyBelow = 512;
constexpr std::size_t kMaxPieces = 1024;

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

bool emit(PieceWriter& writer, Bytes bytes) {
  if (bytes.empty()) return true;
  if (bytes.size() >= kCopyBelow) {
    writer.pieces.push_back(bytes);
  } else {
    if (writer.staged + bytes.size() > writer.stage.size() && !flush(writer)) return false;
    std::byte* at = writer.stage.data() + writer.staged;
    std::memcpy(at, bytes.data(), bytes.size());
    writer.staged += bytes.size();
    Bytes* last = writer.pieces.empty() ? nullptr : &writer.pieces.back();
    if (last != nullptr && last->data() + last->size() == at) {
      *last = Bytes(last->data(), last->size() + bytes.size());
    } else {
      writer.pieces.emplace_back(at, bytes.size());
    }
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

// Copies one read's worth of input into chunk records.
bool emitChunked(Checksums& sums, PieceWriter& writer, const UpgradeLayout& layout, Bytes data) {
  while (!data.empty()) {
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
  std::vector<std::byte> memory(kReadSize + kStageSize);
  const std::span<std::byte> readBuffer(memory.data(), kReadSize);
  PieceWriter writer{io, std::span<std::byte>(memory).subspan(kReadSize), 0, {}, {}};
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
    const platform::ReadResult got = io.read(readBuffer);
    if (!got.status.ok) return {StreamFailure::read, got.status.reason, 0};
    if (got.count == 0) break;
    const Bytes data(readBuffer.data(), got.count);
    if (chunked) {
      if (!emitChunked(sums, writer, layout, data)) return writeFailure();
    } else {
      sums.whole = updateChecksum(layout.kind, sums.whole, data);
      if (!emit(writer, data)) return writeFailure();
    }
    // The pieces point into the read buffer, which the next read overwrites.
    if (!flush(writer)) return writeFailure();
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
