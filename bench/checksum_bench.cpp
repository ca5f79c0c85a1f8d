// Throughput of computeChecksum for both kinds over buffers from 64 B to 1 MiB.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "checksum/checksum.h"

namespace {

// The buffer is filled before timing starts and reused by each iteration, so only the checksum is
// measured.
void checksum(benchmark::State& state, tarvelmint::ChecksumKind kind) {
  std::vector<std::byte> data(static_cast<std::size_t>(state.range(0)));
  std::mt19937 random(1);
  for (auto& b : data) b = static_cast<std::byte>(random());
  for (auto _ : state) {
    // Without this the unused result would let the compiler drop the call.
    benchmark::DoNotOptimize(tarvelmint::computeChecksum(kind, 0, data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The captured kind is passed as the second parameter; Arg gives the buffer size in bytes.
BENCHMARK_CAPTURE(checksum, sum32, tarvelmint::ChecksumKind::sum32)
    ->Arg(64)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20);
BENCHMARK_CAPTURE(checksum, crc32, tarvelmint::ChecksumKind::crc32)
    ->Arg(64)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
