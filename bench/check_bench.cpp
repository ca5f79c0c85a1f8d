// Throughput of the upgrade-file writer, the check stream (without and with the image) and the
// layout finder on a 64 MiB image in memory, for both kinds and sections 0, 16 and 1024; the
// finder on 256 MiB files that fit the most first records (zeros, and every 4 bytes the checksum
// of what precedes them) beside a random one, whose times should differ by a small factor only;
// and the search for records in a damaged file's head on random bytes and on runs of zeros and
// of 0xFF of 64 and 256 KiB, whose times should grow with the head's size alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "builder/upgrade_stream.h"
#include "checker/check_stream.h"
#include "checker/layout_finder.h"
#include "checker/record_search.h"
#include "checksum/crc32.h"

namespace {

using namespace tarvelmint;

// Must stay a multiple of 8: image() writes whole 8-byte words without a bounds check on the last
// one.
constexpr std::size_t kImageSize = 64 << 20;
constexpr std::size_t kPiece = 1 << 20;  // what one read of a pipe or mapped window gives

// Filled on the first call and shared by all runs. The fixed seed gives the same bytes each time,
// so figures from different runs compare.
const std::vector<std::byte>& image() {
  static const std::vector<std::byte> bytes = [] {
    std::vector<std::byte> out(kImageSize);
    std::mt19937_64 random(1);
    for (std::size_t i = 0; i < out.size(); i += 8) {
      const std::uint64_t word = random();
      for (std::size_t j = 0; j < 8; ++j) out[i + j] = static_cast<std::byte>(word >> (8 * j));
    }
    return out;
  }();
  return bytes;
}

// Writes the upgrade file, to memory or (sink) nowhere.
std::vector<std::byte> build(const Layout& layout, bool keep) {
  std::vector<std::byte> out;
  std::size_t at = 0;
  const builder::UpgradeIo io{
      [&]() -> platform::Lent {
        // The last piece may be shorter, and once at reaches the image size count is 0, so the
        // piece lent is empty.
        const std::size_t count = std::min(kPiece, image().size() - at);
        const Bytes bytes(image().data() + at, count);
        at += count;
        // The piece points into the static image, which outlives the run, so nothing is copied
        // here.
        return {{}, bytes};
      },
      [&](std::span<const Bytes> pieces) -> platform::Status {
        if (keep) {
          for (const Bytes piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
        } else {
          benchmark::DoNotOptimize(pieces.data());
        }
        return {};
      },
      [] {},
  };
  builder::streamUpgradeFile(layout, io);
  return out;
}

// Reads the arguments in the order layouts() registers them: range(0) is the kind, range(1) the
// section.
Layout layoutOf(const benchmark::State& state) {
  return {state.range(0) == 0 ? ChecksumKind::sum32 : ChecksumKind::crc32, ByteOrder::little,
          static_cast<std::uint64_t>(state.range(1)), true};
}

void write(benchmark::State& state) {
  const Layout layout = layoutOf(state);
  for (auto _ : state) build(layout, false);
  // Counts image bytes, while check and find count file bytes. With section 16 each 16 image bytes
  // bring 4 checksum bytes, so a 64 MiB image makes a file of over 80 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}

// Adds bad chunks and a bad end into one count, so 0 means that the whole file was good.
struct NullSink : checker::CheckSink {
  std::uint64_t bad = 0;
  void badChunk(const checker::BadChunk&) override { ++bad; }
  void finished(const checker::CheckTotals& totals) override { bad += !totals.good(); }
};

// Also takes the image, as the checker does for -x.
struct ImageSink : NullSink {
  std::uint64_t imageBytes = 0;
  void image(Bytes bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    imageBytes += bytes.size();
  }
  bool wantsImage() const override { return true; }
};

template <typename Sink>
void check(benchmark::State& state) {
  const Layout layout = layoutOf(state);
  // Built before the timed loop, so the writer's work is not in the figure.
  const std::vector<std::byte> file = build(layout, true);
  for (auto _ : state) {
    // Each pass needs a new sink and stream, as the count and the position in the file belong to
    // one run.
    Sink sink;
    checker::CheckStream stream(layout, true, sink);
    for (std::size_t at = 0; at < file.size(); at += kPiece) {
      stream.feed(Bytes(file).subspan(at, std::min(kPiece, file.size() - at)));
    }
    stream.finish();
    // Turns a pass that misjudged the file into an error instead of a throughput figure.
    if (sink.bad != 0) state.SkipWithError("the file checks bad");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

// The finder gets the kind and file size only; byte order and section are left for it to work out
// from the bytes.
void find(benchmark::State& state) {
  const Layout built = layoutOf(state);
  const std::vector<std::byte> file = build(built, true);
  for (auto _ : state) {
    checker::FinderSettings settings;
    settings.kind = built.kind;
    settings.fileSize = file.size();
    checker::LayoutFinder finder(settings);
    for (std::size_t at = 0; at < file.size(); at += kPiece) {
      finder.feed(Bytes(file).subspan(at, std::min(kPiece, file.size() - at)));
    }
    if (finder.finish().outcome != checker::FinderOutcome::one) {
      state.SkipWithError("the layout was not found");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

constexpr std::size_t kWorstSize = 256 << 20;

// 0: random bytes; 1: zeros; 2: 4 random bytes, then every 4 bytes the checksum (little-endian)
// of all bytes before them.
std::vector<std::byte> worstFile(ChecksumKind kind, int pattern) {
  std::vector<std::byte> out(kWorstSize);
  std::mt19937_64 random(2);
  if (pattern == 0) {
    for (auto& b : out) b = static_cast<std::byte>(random());
  } else if (pattern == 2) {
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::byte>(random());
    std::uint32_t checksum = computeChecksum(kind, 0, Bytes(out).first(4));
    // With sum32 and first bytes 1, 2, 3, 4 the sum is 10, stored as 0a 00 00 00; that makes it
    // 20, stored as 14 00 00 00, then 40, and so on. The file size must be a multiple of 4, or the
    // last copy would run past the end.
    for (std::size_t at = 4; at < out.size(); at += 4) {
      const auto stored = checksumBytes(checksum, ByteOrder::little);
      std::memcpy(out.data() + at, stored.data(), 4);
      // Chains on over the 4 new bytes only; starting again from the first byte would make the
      // fill quadratic.
      checksum = computeChecksum(kind, checksum, Bytes(out).subspan(at, 4));
    }
  }
  return out;
}

void findWorst(benchmark::State& state) {
  const ChecksumKind kind = state.range(0) == 0 ? ChecksumKind::sum32 : ChecksumKind::crc32;
  const std::vector<std::byte> file = worstFile(kind, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    checker::FinderSettings settings;
    settings.kind = kind;
    settings.fileSize = file.size();
    checker::LayoutFinder finder(settings);
    for (std::size_t at = 0; at < file.size(); at += kPiece) {
      finder.feed(Bytes(file).subspan(at, std::min(kPiece, file.size() - at)));
    }
    // The outcome is not checked, since these files were not built from a layout; it is only kept
    // from being optimised away.
    benchmark::DoNotOptimize(finder.finish().outcome);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

// A head of the searched size: random bytes, then from its middle on a run of `run` KiB of
// zeros (pattern 1) or of 0xFF (pattern 2), then random bytes again.
std::vector<std::byte> headWithRun(int pattern, std::size_t run) {
  std::vector<std::byte> out(checker::kSearchedHead);
  std::mt19937_64 random(3);
  for (auto& b : out) b = static_cast<std::byte>(random());
  const auto value = static_cast<std::byte>(pattern == 1 ? 0x00 : 0xff);
  if (pattern != 0) std::fill_n(out.begin() + out.size() / 4, run << 10, value);
  return out;
}

void searchHead(benchmark::State& state) {
  const ChecksumKind kind = state.range(0) == 0 ? ChecksumKind::sum32 : ChecksumKind::crc32;
  const std::vector<std::byte> head =
      headWithRun(static_cast<int>(state.range(1)), static_cast<std::size_t>(state.range(2)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(checker::sectionsInHead(kind, head, std::nullopt, 4));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

// Gives 2 kinds times 3 sections, 6 runs for each benchmark it is applied to.
void layouts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"crc", "section"})->Unit(benchmark::kMillisecond);
  for (const int kind : {0, 1}) {
    for (const int section : {0, 16, 1024}) b->Args({kind, section});
  }
}

BENCHMARK(write)->Apply(layouts);
BENCHMARK(check<NullSink>)->Name("check")->Apply(layouts);
BENCHMARK(check<ImageSink>)->Name("checkImage")->Apply(layouts);
BENCHMARK(find)->Apply(layouts);
BENCHMARK(searchHead)
    ->ArgNames({"crc", "pattern", "runKiB"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->ArgsProduct({{0, 1}, {1, 2}, {64, 256}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(findWorst)
    ->ArgNames({"crc", "pattern"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
