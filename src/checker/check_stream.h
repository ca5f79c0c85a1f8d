// Checking an upgrade file against a layout, in one pass over its bytes.
//
// The stream is fed the file's bytes in any amounts and told when they end; it need not know
// the file size in advance (pipes), because it holds back the last bytes that may turn out to
// be the last checksum and the trailer. It reports what it finds as it goes to a sink, and
// allocates nothing: no platform, no printing, no heap. The checksum of the whole image is
// joined from the chunk checksums, so every byte is checksummed once.
//
// Byte order: given, or decided by the stream. Undecided, the first checksum that tells the
// orders apart (its 4 bytes differ between them) and is stored in one of them decides it; until
// then, and when nothing ever tells, results are given in little-endian (which then reads the
// same).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "checker/check_results.h"
#include "checksum/checksum.h"
#include "checksum/crc32.h"
#include "layout/upgrade_layout.h"
// The core's own declarations, in the checker's build: its renamed functions and its state.
#include "tarvelmint_verify_host.h"

namespace tarvelmint::checker {

// The checking itself is the device library's core (device/tarvelmint_verify.c, built as the
// checker's with the host's checksums plugged in), so a device and the checker cannot disagree
// on a file; this layer turns what the core reports into the checker's terms.
class CheckStream {
 public:
  // Checks against `layout`, whose kind is sum32 or crc32; with orderKnown false the layout's
  // order is ignored and decided from the stored checksums. The sink must outlive the stream.
  CheckStream(const Layout& layout, bool orderKnown, CheckSink& sink);
  CheckStream(const CheckStream&) = delete;  // the core holds the stream's address
  CheckStream& operator=(const CheckStream&) = delete;

  // The next bytes of the file, any amount (also none).
  void feed(Bytes bytes);
  // The end of the file: reports the last record, the trailer and the totals. Call once; the
  // stream takes no bytes after it.
  void finish();

  // What the core calls back; see the .cpp.
  struct Hooks;

 private:
  void takeImage(const std::byte* data, std::size_t size);
  void flushImage();

  Layout layout_;
  CheckSink& sink_;
  bool finished_ = false;
  bool blockCrc_;  // crc32 chunks of 16 bytes by carry-less multiplication
  std::uint64_t badChunks_ = 0;
  Crc32ShiftTable fullShift_{};    // crc32 with chunks: the shift by one full chunk
  Crc32ShiftTable doubleShift_{};  // ... and by two

  tmv_verifier core_{};  // the core's state (the checker's build of it)

  // Image bytes for the sink: small pieces (the chunks of small sections) are gathered and
  // handed on together.
  static constexpr std::size_t kGatherSize = 16 << 10;
  std::array<std::byte, kGatherSize> gathered_;  // written before read: not cleared
  std::size_t gatheredSize_ = 0;
};

}  // namespace tarvelmint::checker
