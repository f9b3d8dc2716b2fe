// CRC-32C throughput of the system's checksum against ISA-L's crc32_iscsi on
// the same buffers. BM_Crc32cVsIsal reports ratio = our throughput / ISA-L's
// (goal: at least 0.9).
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/buffer/checksum.h"

namespace {

using zelbo::tolm::common::crc32_init;
using zelbo::tolm::common::crc32c;

std::vector<uint8_t> Buffer(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937 gen(1);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

void BM_Crc32c(benchmark::State& state) {
  crc32_init();
  const auto buf = Buffer(state.range(0));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = crc32c(crc, buf.data(), buf.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_Crc32c)->Arg(4096)->Arg(1 << 20);

void BM_IsalCrc32Iscsi(benchmark::State& state) {
  auto buf = Buffer(state.range(0));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = crc32_iscsi(buf.data(), static_cast<int>(buf.size()), crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_IsalCrc32Iscsi)->Arg(4096)->Arg(1 << 20);

// Alternates rounds of both routines on the same buffer, so both see the same
// cache and frequency conditions.
void BM_Crc32cVsIsal(benchmark::State& state) {
  crc32_init();
  auto buf = Buffer(state.range(0));
  const size_t reps = std::max<size_t>(1, (256 << 10) / buf.size());
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{0}, isal{0};
  uint32_t a = 0, b = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < reps; ++i) a = crc32c(a, buf.data(), buf.size());
    benchmark::DoNotOptimize(a);
    const auto t1 = Clock::now();
    for (size_t i = 0; i < reps; ++i) b = crc32_iscsi(buf.data(), static_cast<int>(buf.size()), b);
    benchmark::DoNotOptimize(b);
    const auto t2 = Clock::now();
    ours += t1 - t0;
    isal += t2 - t1;
  }
  if (a != b) state.SkipWithError("checksums differ from ISA-L's");
  state.counters["ratio"] = static_cast<double>(isal.count()) / static_cast<double>(std::max<int64_t>(1, ours.count()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reps * buf.size() * 2));
}
BENCHMARK(BM_Crc32cVsIsal)->Arg(4096)->Arg(1 << 20);

}  // namespace
