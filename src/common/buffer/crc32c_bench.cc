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

// Alternates rounds of both routines, so both see the same cache and frequency
// conditions. Both run on a buffer that starts `state.range(1)` bytes past an
// 8-byte boundary: ratio compares them on the same bytes (goal: at least
// 0.95). ratio_to_aligned compares ours there with ISA-L on an aligned buffer:
// what a misaligned caller loses against the best case.
void BM_Crc32cVsIsal(benchmark::State& state) {
  crc32_init();
  const size_t len = static_cast<size_t>(state.range(0));
  const size_t shift = static_cast<size_t>(state.range(1));
  auto storage = Buffer(len + 64);
  // vector storage is 16-byte aligned; start both views on a 64-byte boundary
  // so that only `shift` differs.
  const auto base = reinterpret_cast<uintptr_t>(storage.data());
  uint8_t* aligned = storage.data() + ((64 - base % 64) % 64);
  if (aligned + len + 8 > storage.data() + storage.size()) {
    storage.resize(storage.size() + 64);
    aligned = storage.data() + ((64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64);
  }
  const uint8_t* ours_buf = aligned + shift;
  const size_t reps = std::max<size_t>(1, (256 << 10) / len);
  using Clock = std::chrono::steady_clock;
  auto* isal_buf = const_cast<uint8_t*>(ours_buf);  // ISA-L's signature is not const-correct
  Clock::duration ours{0}, isal{0}, isal_aligned{0};
  uint32_t a = 0, b = 0, c = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < reps; ++i) a = crc32c(a, ours_buf, len);
    benchmark::DoNotOptimize(a);
    const auto t1 = Clock::now();
    for (size_t i = 0; i < reps; ++i) b = crc32_iscsi(isal_buf, static_cast<int>(len), b);
    benchmark::DoNotOptimize(b);
    const auto t2 = Clock::now();
    if (shift != 0) {
      for (size_t i = 0; i < reps; ++i) c = crc32_iscsi(aligned, static_cast<int>(len), c);
      benchmark::DoNotOptimize(c);
    }
    const auto t3 = Clock::now();
    ours += t1 - t0;
    isal += t2 - t1;
    isal_aligned += shift != 0 ? t3 - t2 : t2 - t1;
  }
  if (a != b) state.SkipWithError("checksums differ from ISA-L's");
  const auto over_ours = [&](Clock::duration d) {
    return static_cast<double>(d.count()) / static_cast<double>(std::max<int64_t>(1, ours.count()));
  };
  state.counters["ratio"] = over_ours(isal);
  state.counters["ratio_to_aligned"] = over_ours(isal_aligned);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reps * len * (shift != 0 ? 3 : 2)));
}
BENCHMARK(BM_Crc32cVsIsal)
    ->ArgNames({"bytes", "misalign"})
    ->ArgsProduct({{512, 4096, 64 << 10, 1 << 20}, {0, 1, 3, 5}});

}  // namespace
