// For the tests of the device library: a run of the C verifier over a file in pieces, and the
// checker's verdict on the same file in the same terms, so that the two can be compared.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "check_sink.h"
#include "reference_check_stream.h"
#include "tarvelmint_verify.h"

namespace tarvelmint::testing {

// How a run ended: the status, the image bytes read (for a bad record, up to its chunk's end),
// and for a bad record its index, file offset, stored bytes and computed checksum.
struct Verdict {
  int status = TMV_OK;
  std::uint64_t imageBytes = 0;
  std::uint64_t chunk = 0;
  std::uint64_t offset = 0;
  std::array<std::byte, 4> stored{};
  std::uint32_t computed = 0;

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// What a run of the device verifier did: its verdict, what it handed out, and whether every
// chunk handed out was whole, in order and where it belongs.
struct DeviceRun {
  Verdict verdict;
  std::vector<std::byte> written;
  std::size_t chunks = 0;
  bool inOrder = true;
  bool fromBuffer = true;         // every chunk was handed out from the chunk buffer
  std::uint64_t recordBytes = 0;  // the verifier's fields at the end
  unsigned flags = 0;
  bool endKept = false;  // every call after the end returned its status and changed nothing
};

inline unsigned flagsOf(const Layout& layout) {
  return (layout.kind == ChecksumKind::crc32 ? TMV_CRC32 : TMV_SUM32) |
         (layout.order == ByteOrder::big ? TMV_BIG : TMV_LITTLE) |
         (layout.trailer ? TMV_TRAILER : TMV_NO_TRAILER);
}

struct DeviceWriter {
  DeviceRun* run;
  std::uint64_t section;
  std::size_t refuseAt;  // index of the write call that is refused
  const unsigned char* buffer;

  static int write(void* context, tmv_size offset, const unsigned char* chunk, std::size_t size) {
    auto& self = *static_cast<DeviceWriter*>(context);
    DeviceRun& run = *self.run;
    if (run.chunks++ == self.refuseAt) return 1;
    if (offset != run.written.size() || size == 0 || (self.section != 0 && size > self.section)) {
      run.inOrder = false;
    }
    if (chunk != self.buffer) run.fromBuffer = false;
    const auto* bytes = reinterpret_cast<const std::byte*>(chunk);
    run.written.insert(run.written.end(), bytes, bytes + size);
    return 0;
  }
};

// Whether every call after a run's end returns its status (TMV_BAD_CALL after a good end),
// writes nothing (`writes` counts the write calls) and changes nothing in the verifier.
inline bool endKept(tmv_verifier& v, const std::size_t& writes) {
  const int status = v.status == TMV_OK ? TMV_BAD_CALL : v.status;
  const std::size_t writesBefore = writes;
  unsigned char before[sizeof v];
  std::memcpy(before, &v, sizeof v);
  const unsigned char byte = 0x5a;
  const bool same = tmv_finish(&v) == status && tmv_feed(&v, &byte, 1) == status &&
                    tmv_expect(&v, 1) == status && tmv_report_all(&v, nullptr) == status &&
                    tmv_finish(&v) == status;
  return same && std::memcmp(before, &v, sizeof v) == 0 && writes == writesBefore;
}

// Feeds `file` in pieces of the given sizes (cycled) and finishes, while the run is good; the
// run's status, from `status` (that of the calls before).
inline int feedAndFinish(tmv_verifier& v, int status, std::span<const std::byte> file,
                         std::span<const std::size_t> pieces) {
  std::size_t at = 0;
  for (std::size_t i = 0; status == TMV_OK && at < file.size(); ++i) {
    const std::size_t size = std::min(pieces[i % pieces.size()], file.size() - at);
    status = tmv_feed(&v, file.data() + at, size);
    at += size;
  }
  return status == TMV_OK ? tmv_finish(&v) : status;
}

// Verifies `file` in `layout`, fed in pieces of the given sizes (cycled), the write call
// `refuseAt` refused; with `announce`, the file size is announced first; `more` flags given to
// tmv_init beside the layout's.
inline DeviceRun verifyInPieces(const Layout& layout, std::span<const std::byte> file,
                                std::span<const std::size_t> pieces,
                                std::size_t refuseAt = SIZE_MAX, bool announce = false,
                                unsigned more = 0) {
  DeviceRun run;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(layout.section));
  DeviceWriter writer{&run, layout.section, refuseAt, buffer.data()};
  tmv_verifier v;
  int status = tmv_init(&v, flagsOf(layout) | more, static_cast<tmv_size>(layout.section),
                        layout.section ? buffer.data() : nullptr, &DeviceWriter::write, &writer);
  if (status == TMV_OK && announce) status = tmv_expect(&v, static_cast<tmv_size>(file.size()));
  status = feedAndFinish(v, status, file, pieces);
  run.verdict.status = status;
  run.verdict.imageBytes = v.image_bytes;
  run.recordBytes = v.record_bytes;
  run.flags = v.flags;
  run.endKept = endKept(v, run.chunks);
  if (status == TMV_BAD_RECORD) {
    run.verdict.chunk = v.chunk;
    run.verdict.offset = tmv_record_offset(&v);
    std::memcpy(run.verdict.stored.data(), v.stored, 4);
    run.verdict.computed = v.chunk_sum;
  }
  return run;
}

// The checker's verdict in the same terms, as its own C++ stream gave it: its first bad chunk;
// else a size that fits no image; else the trailer.
inline Verdict checkerVerdict(const Layout& layout, std::span<const std::byte> file,
                              std::span<const std::size_t> pieces) {
  const CollectingSink sink = checkInPieces<ReferenceCheckStream>(layout, true, file, pieces);
  Verdict verdict;
  const checker::CheckTotals& totals = *sink.totals;
  verdict.imageBytes = totals.imageBytes;
  if (!sink.bad.empty()) {
    const checker::BadChunk& bad = sink.bad.front();
    verdict.status = TMV_BAD_RECORD;
    verdict.imageBytes = bad.imageStart + bad.length;
    verdict.chunk = bad.index;
    verdict.offset = bad.recordOffset;
    verdict.stored = bad.stored;
    verdict.computed = bad.computed;
  } else if (!totals.sizeFits) {
    verdict.status = totals.tooLongBy ? TMV_BAD_SIZE : TMV_TOO_SHORT;
  } else if (totals.trailer.present && !totals.trailer.good) {
    verdict.status = TMV_BAD_TRAILER;
  }
  return verdict;
}

// What a run the checker's way reports (every bad record, the image handed out as it comes,
// the order given or told by the file), from the device verifier or from the reference stream.
struct CoreReport {
  int status = TMV_OK;
  std::vector<checker::BadChunk> bad;
  std::vector<std::byte> image;
  std::uint64_t chunks = 0;
  std::uint32_t imageSum = 0;
  ByteOrder order = ByteOrder::little;
  bool orderTold = false;
  bool trailerGood = false;

  friend bool operator==(const CoreReport&, const CoreReport&) = default;
};

inline ByteOrder orderOf(const tmv_verifier& v) {
  return (v.flags & TMV_BIG) ? ByteOrder::big : ByteOrder::little;
}

inline CoreReport runTheCheckersWay(const Layout& layout, bool orderKnown,
                                    std::span<const std::byte> file,
                                    std::span<const std::size_t> pieces) {
  struct Collector {
    static int write(void* context, tmv_size, const unsigned char* data, std::size_t size) {
      auto& image = static_cast<CoreReport*>(context)->image;
      const auto* bytes = reinterpret_cast<const std::byte*>(data);
      image.insert(image.end(), bytes, bytes + size);
      return 0;
    }
    static void report(void* context, const tmv_verifier* v) {
      checker::BadChunk bad;
      bad.index = v->chunk;
      bad.imageStart = tmv_image_offset(v);
      bad.length = v->record_bytes - 4;
      bad.recordOffset = tmv_record_offset(v);
      std::memcpy(bad.stored.data(), v->stored, 4);
      bad.computed = v->chunk_sum;
      bad.order = orderOf(*v);
      static_cast<CoreReport*>(context)->bad.push_back(bad);
    }
  };
  CoreReport report;
  tmv_verifier v;
  const unsigned flags =
      flagsOf(layout) | TMV_AS_IT_COMES | (orderKnown ? 0u : unsigned{TMV_EITHER_ORDER});
  int status = tmv_init(&v, flags, static_cast<tmv_size>(layout.section), nullptr,
                        &Collector::write, &report);
  if (status == TMV_OK) status = tmv_report_all(&v, &Collector::report);
  status = feedAndFinish(v, status, file, pieces);
  report.status = status;
  report.chunks = v.chunk;
  report.imageSum = v.image_sum;
  report.order = orderOf(v);
  report.orderTold = (v.flags & TMV_EITHER_ORDER) == 0;
  report.trailerGood = (v.state & TMV_TRAILER_GOOD) != 0;
  return report;
}

inline CoreReport referenceReport(const Layout& layout, bool orderKnown,
                                  std::span<const std::byte> file) {
  const std::size_t whole[] = {SIZE_MAX};
  const CollectingSink sink = checkInPieces<ReferenceCheckStream>(layout, orderKnown, file, whole);
  const checker::CheckTotals& totals = *sink.totals;
  CoreReport report;
  if (!totals.sizeFits) {
    report.status = totals.tooLongBy ? TMV_BAD_SIZE : TMV_TOO_SHORT;
  } else if (totals.badChunks != 0) {
    report.status = TMV_BAD_RECORD;
  } else if (totals.trailer.present && !totals.trailer.good) {
    report.status = TMV_BAD_TRAILER;
  }
  report.bad = sink.bad;
  report.image = sink.extracted;
  report.chunks = totals.chunks;
  report.imageSum = totals.imageChecksum;
  report.order = totals.order;
  report.orderTold = totals.orderTold;
  report.trailerGood = totals.trailer.present && totals.trailer.good;
  return report;
}

}  // namespace tarvelmint::testing
