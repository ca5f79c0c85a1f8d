// Throughput of the upgrade-file writer, the check stream and the layout finder on a 64 MiB
// image in memory, for both kinds and sections 0, 16 and 1024.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "builder/upgrade_stream.h"
#include "checker/check_stream.h"
#include "checker/layout_finder.h"

namespace {

using namespace tarvelmint;

constexpr std::size_t kImageSize = 64 << 20;
constexpr std::size_t kPiece = 1 << 20;  // what one read of a pipe or mapped window gives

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
std::vector<std::byte> build(const builder::UpgradeLayout& layout, bool keep) {
  std::vector<std::byte> out;
  std::size_t at = 0;
  const builder::UpgradeIo io{
      [&]() -> platform::Lent {
        const std::size_t count = std::min(kPiece, image().size() - at);
        const Bytes bytes(image().data() + at, count);
        at += count;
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

builder::UpgradeLayout layoutOf(const benchmark::State& state) {
  return {state.range(0) == 0 ? ChecksumKind::sum32 : ChecksumKind::crc32, ByteOrder::little,
          state.range(1), true};
}

void write(benchmark::State& state) {
  const builder::UpgradeLayout layout = layoutOf(state);
  for (auto _ : state) build(layout, false);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}

struct NullSink : checker::CheckSink {
  std::uint64_t bad = 0;
  void badChunk(const checker::BadChunk&) override { ++bad; }
  void finished(const checker::CheckTotals& totals) override { bad += !totals.good(); }
};

void check(benchmark::State& state) {
  const builder::UpgradeLayout built = layoutOf(state);
  const std::vector<std::byte> file = build(built, true);
  const Layout layout{built.kind, built.order, sectionOf(built.section), built.trailer};
  for (auto _ : state) {
    NullSink sink;
    checker::CheckStream stream(layout, true, sink);
    for (std::size_t at = 0; at < file.size(); at += kPiece) {
      stream.feed(Bytes(file).subspan(at, std::min(kPiece, file.size() - at)));
    }
    stream.finish();
    if (sink.bad != 0) state.SkipWithError("the file checks bad");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

void find(benchmark::State& state) {
  const builder::UpgradeLayout built = layoutOf(state);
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

void layouts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"crc", "section"})->Unit(benchmark::kMillisecond);
  for (const int kind : {0, 1}) {
    for (const int section : {0, 16, 1024}) b->Args({kind, section});
  }
}

BENCHMARK(write)->Apply(layouts);
BENCHMARK(check)->Apply(layouts);
BENCHMARK(find)->Apply(layouts);

}  // namespace

BENCHMARK_MAIN();
