#include "builder/upgrade_stream.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "checksum/image_checksum.h"
#include "pipeline/write_behind.h"

namespace tarvelmint::builder {

namespace {

// The staging buffer: memory of the writer's own, for bytes that must outlive their source
// (checksums computed into locals) and for records assembled one after the other. It grows
// from kStagingStart as bytes are staged, so that a small file pays for no more than it uses.
constexpr std::size_t kStagingSize = 1 << 18;
constexpr std::size_t kStagingStart = 1 << 12;
// Spans handed to one gather write at most.
constexpr std::size_t kMaxSpans = 1024;
// Lent image bytes shorter than this are staged as well, so that they join the staged bytes
// beside them in one span instead of costing a span each. Only a saving: lent bytes written
// from where they are would be as right.
constexpr std::size_t kStageLentBelow = 512;
// The lent image is taken this much at a time, so that its bytes are still in the cache when
// they are written after being checksummed.
constexpr std::size_t kCacheSlice = 1 << 20;
// Chunks up to this size are copied by word moves rather than a call to memcpy: for so few
// bytes the call costs more.
constexpr std::size_t kInlineCopyUpTo = kInlineCrcUpTo;

// The upgrade file on its way out: a list of spans, of lent image bytes and of the staging
// buffer, written in order by one gather write at each flush. Lent spans are valid only until
// the next read: the stream flushes before every read. With a writer behind, a flush queues
// the batch and goes on with a fresh one.
class Output {
 public:
  explicit Output(const UpgradeIo& io) : io_(io) { prepareBatch(); }

  // Lent image bytes: written from where they are (short ones staged, see kStageLentBelow).
  bool lent(Bytes bytes) {
    if (bytes.empty()) return true;
    if (bytes.size() < kStageLentBelow) return copy(bytes);
    batch_.spans.push_back(bytes);
    return batch_.spans.size() < kMaxSpans || flush();
  }

  // Bytes that die before the write, such as a checksum in a local: copied into the staging
  // buffer. At most kStagingSize bytes.
  bool copy(Bytes bytes) {
    std::byte* const to = room(bytes.size());
    if (to == nullptr) return false;
    std::memcpy(to, bytes.data(), bytes.size());
    return commit(bytes.size());
  }

  // Room for at least `size` bytes at the end of the staging buffer, growing it or else
  // flushing first if it is short; nullptr after a failed write. Fill it, then commit what
  // was put there.
  std::byte* room(std::size_t size) {
    if (staged_ + size > batch_.staging.size()) grow(staged_ + size);
    if (staged_ + size > batch_.staging.size() && !flush()) return nullptr;
    if (size > batch_.staging.size()) grow(size);
    return batch_.staging.data() + staged_;
  }
  // Grows the staging buffer towards `size` bytes (at most kStagingSize), ahead of staging
  // that many: only a saving of reallocations, room() grows it as well.
  void expect(std::size_t size) { grow(std::min(size, kStagingSize)); }
  std::size_t roomLeft() const { return batch_.staging.size() - staged_; }

  // Takes the `size` bytes just put at the start of room() as output; they join the span
  // before when that one ends where they start.
  bool commit(std::size_t size) {
    std::vector<Bytes>& spans = batch_.spans;
    std::byte* const start = batch_.staging.data() + staged_;
    staged_ += size;
    if (!spans.empty() && spans.back().data() + spans.back().size() == start) {
      spans.back() = Bytes(spans.back().data(), spans.back().size() + size);
      return true;
    }
    spans.emplace_back(start, size);
    return spans.size() < kMaxSpans || flush();
  }

  bool flush() {
    staged_ = 0;
    if (io_.behind != nullptr) {
      if (!batch_.spans.empty() && status_.ok) {
        batch_ = io_.behind->swap(std::move(batch_));
        prepareBatch();
      }
      batch_.spans.clear();
      if (status_.ok) status_ = io_.behind->status();
      return status_.ok;
    }
    if (!batch_.spans.empty() && status_.ok) status_ = io_.write(batch_.spans);
    batch_.spans.clear();
    return status_.ok;
  }

  // Flushes and waits until every write is done; false when one failed.
  bool finish() {
    if (!flush()) return false;
    if (io_.behind != nullptr) status_ = io_.behind->drain();
    return status_.ok;
  }

  const std::string& failure() const { return status_.reason; }

 private:
  // A batch new from the writer behind gets its memory at its first use.
  void prepareBatch() { batch_.spans.reserve(kMaxSpans); }

  // Makes the staging buffer at least `size` bytes where it may grow (doubling, up to
  // kStagingSize); the spans into it move along with the bytes staged so far.
  void grow(std::size_t size) {
    std::vector<std::byte>& staging = batch_.staging;
    if (size <= staging.size() || staging.size() >= kStagingSize) return;
    const std::size_t grown =
        std::min(kStagingSize, std::max({size, 2 * staging.size(), kStagingStart}));
    const std::byte* const old = staging.data();
    staging.resize(grown);
    const std::less<const std::byte*> before;
    for (Bytes& span : batch_.spans) {
      if (old == nullptr || before(span.data(), old) || !before(span.data(), old + staged_))
        continue;
      span = Bytes(staging.data() + (span.data() - old), span.size());
    }
  }

  const UpgradeIo& io_;
  WriteBatch batch_;
  std::size_t staged_ = 0;
  platform::Status status_;
};

// The checksums so far: of the chunk being filled and of the image before it (chunks are
// joined into it without reading their bytes again).
struct Checksums {
  Layout layout;
  ImageChecksum image;
  std::uint32_t chunk = 0;
  std::uint64_t chunkFill = 0;
};

void storeChecksum(std::byte* to, std::uint32_t checksum, ByteOrder order) {
  const auto bytes = checksumBytes(checksum, order);
  std::memcpy(to, bytes.data(), kChecksumSize);
}

void copyChunk(std::byte* to, const std::byte* from, std::size_t size) {
  if (size > kInlineCopyUpTo) {
    std::memcpy(to, from, size);
    return;
  }
  std::size_t copied = 0;
  for (; copied + 8 <= size; copied += 8) std::memcpy(to + copied, from + copied, 8);
  for (; copied < size; ++copied) to[copied] = from[copied];
}

// With a writer behind, records of sections up to this size are assembled too: the copy costs
// the checksum thread less than the writer saves by writing one span instead of two a record.
constexpr std::uint64_t kAssembleBehindUpTo = 16 << 10;

// Records assembled at a time: all their chunks are copied before any is checksummed, so that
// reading a staged chunk back never waits for the store that put it there.
constexpr std::size_t kAssembleBatch = 256;

// Checksums of `count` staged chunks of `size` bytes, `record` bytes apart, into `checksums`.
template <ChecksumKind kind>
void checksumStagedChunks(const std::byte* chunks, std::size_t count, std::size_t size,
                          std::uint32_t* checksums) {
  const std::size_t record = size + kChecksumSize;
  for (std::size_t i = 0; i < count; ++i)
    checksums[i] = chunkChecksum<kind>(chunks + i * record, size);
}

// Records of 16-byte chunks for crc32, by way of a copy of a batch of chunks side by side: one
// pass of the CRC over that copy gives the image CRC (cheaper than joining 16-byte CRCs one by
// one), the carry-less multiplier gives the chunk CRCs, and the records are written from it.
void assembleBlockRecords(Checksums& sums, const std::byte* in, std::byte* out, std::size_t count) {
  constexpr std::size_t kRecord = 16 + kChecksumSize;
  std::byte chunks[kAssembleBatch * 16];
  std::uint32_t crcs[kAssembleBatch];
  while (count > 0) {
    const std::size_t batch = std::min(count, kAssembleBatch);
    std::memcpy(chunks, in, batch * 16);
    crc32Blocks16(chunks, batch, crcs);
    sums.image.add(Bytes(chunks, batch * 16));
    for (std::size_t i = 0; i < batch; ++i) {
      std::memcpy(out + i * kRecord, chunks + i * 16, 16);
      storeChecksum(out + i * kRecord + 16, crcs[i], sums.layout.order);
    }
    in += batch * 16;
    out += batch * kRecord;
    count -= batch;
  }
}

// `count` records of small chunks, from the image bytes `in` to the staging buffer `out`. Each
// checksum is taken from the staged copy.
template <ChecksumKind kind>
void assembleRecords(Checksums& sums, const std::byte* in, std::byte* out, std::size_t count) {
  const auto size = static_cast<std::size_t>(sums.layout.section);
  if constexpr (kind == ChecksumKind::crc32) {
    if (size == 16 && crc32BlocksAvailable()) return assembleBlockRecords(sums, in, out, count);
  }
  const std::size_t record = size + kChecksumSize;
  // The stores through bytes below may alias anything: the order is read into a local and the
  // image checksum joined in a loop of its own, or both would go through memory at every record.
  const ByteOrder order = sums.layout.order;
  std::uint32_t checksums[kAssembleBatch];
  while (count > 0) {
    const std::size_t batch = std::min(count, kAssembleBatch);
    for (std::size_t i = 0; i < batch; ++i) copyChunk(out + i * record, in + i * size, size);
    checksumStagedChunks<kind>(out, batch, size, checksums);
    for (std::size_t i = 0; i < batch; ++i) {
      storeChecksum(out + i * record + size, checksums[i], order);
    }
    for (std::size_t i = 0; i < batch; ++i) sums.image.joinFull<kind>(checksums[i]);
    in += batch * size;
    out += batch * record;
    count -= batch;
  }
}

// Whole records of a small section, assembled in the staging buffer. Returns the image bytes
// left over (less than one chunk), or nothing after a failed write.
std::optional<Bytes> writeAssembledRecords(Checksums& sums, Output& out, Bytes image) {
  const auto size = static_cast<std::size_t>(sums.layout.section);
  const std::size_t record = size + kChecksumSize;
  while (image.size() >= size) {
    out.expect(image.size() / size * record);
    std::byte* const to = out.room(record);
    if (to == nullptr) return std::nullopt;
    const std::size_t count = std::min(out.roomLeft() / record, image.size() / size);
    if (sums.layout.kind == ChecksumKind::sum32) {
      assembleRecords<ChecksumKind::sum32>(sums, image.data(), to, count);
    } else {
      assembleRecords<ChecksumKind::crc32>(sums, image.data(), to, count);
    }
    if (!out.commit(count * record)) return std::nullopt;
    image = image.subspan(count * size);
  }
  return image;
}

bool endChunk(Checksums& sums, Output& out, const UpgradeIo& io) {
  if (sums.layout.kind == ChecksumKind::unknown) io.unknownChecksum();
  const auto stored = checksumBytes(sums.chunk, sums.layout.order);
  sums.image.join(sums.chunk, sums.chunkFill);
  sums.chunk = 0;
  sums.chunkFill = 0;
  return out.copy(stored);
}

// Image bytes into records: whole small records assembled, otherwise the chunk bytes written
// as lent and each checksum staged.
bool writeRecords(Checksums& sums, Output& out, const UpgradeIo& io, Bytes image) {
  const bool assemble = sums.layout.kind != ChecksumKind::unknown &&
                        (sums.layout.section < kSmallSectionBelow ||
                         (io.behind != nullptr && sums.layout.section <= kAssembleBehindUpTo));
  while (!image.empty()) {
    if (assemble && sums.chunkFill == 0) {
      const std::optional<Bytes> rest = writeAssembledRecords(sums, out, image);
      if (!rest) return false;
      image = *rest;
      if (image.empty()) break;
    }
    // Up to the end of the chunk, or all there is.
    const auto take = static_cast<std::size_t>(
        std::min<std::uint64_t>(image.size(), sums.layout.section - sums.chunkFill));
    const Bytes part = image.first(take);
    sums.chunk = computeChecksum(sums.layout.kind, sums.chunk, part);
    sums.chunkFill += take;
    if (!out.lent(part)) return false;
    if (sums.chunkFill == sums.layout.section && !endChunk(sums, out, io)) return false;
    image = image.subspan(take);
  }
  return true;
}

}  // namespace

StreamResult streamUpgradeFile(const Layout& layout, const UpgradeIo& io) {
  Output out(io);
  Checksums sums{layout, ImageChecksum(layout.kind, layout.section)};

  const auto writeFailure = [&] { return StreamResult{StreamFailure::write, out.failure(), 0}; };
  while (true) {
    const platform::Lent got = io.next();
    if (!got.status.ok) {
      // A write behind may have failed first.
      if (!out.finish()) return writeFailure();
      return {StreamFailure::read, got.status.reason, 0};
    }
    if (got.bytes.empty()) break;
    for (Bytes rest = got.bytes; !rest.empty();) {
      const Bytes slice = rest.first(std::min(rest.size(), kCacheSlice));
      rest = rest.subspan(slice.size());
      if (layout.section > 0) {
        if (!writeRecords(sums, out, io, slice)) return writeFailure();
      } else {
        sums.image.add(slice);
        if (!out.lent(slice)) return writeFailure();
      }
      // The lent spans die at the next read.
      if (!out.flush()) return writeFailure();
    }
  }

  if (sums.chunkFill > 0 && !endChunk(sums, out, io)) return writeFailure();
  if (layout.kind == ChecksumKind::unknown) io.unknownChecksum();
  if (layout.trailer && !out.copy(checksumBytes(sums.image.value(), layout.order)))
    return writeFailure();
  if (!out.finish()) return writeFailure();
  return {StreamFailure::none, {}, sums.image.value()};
}

}  // namespace tarvelmint::builder
