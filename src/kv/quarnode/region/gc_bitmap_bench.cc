// Cost of the garbage bitmap per completed write: 64-block writes swept over
// a 1 GiB region (one bit per block), against setting the same bits in a plain
// vector of 64-bit words. Both run interleaved in the same iterations; the
// counters report blocks per second of each and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "kv/quarnode/region/gc_bitmap.h"

namespace zelbo::tolm::kv::qn::gc {
namespace {

constexpr uint32_t kRegionBlocks = (1u << 30) / 4096;
constexpr uint32_t kBlocksPerWrite = 64;

void BM_GcBitmapSet64Blocks(benchmark::State& state) {
  GcBitmap bitmap(kRegionBlocks, 1);
  std::vector<uint64_t> plain(kRegionBlocks / 64, 0);
  // Unaligned starts, so that most writes span two words.
  uint32_t lba = 0;
  std::chrono::nanoseconds bitmap_time{0};
  std::chrono::nanoseconds plain_time{0};
  using Clock = std::chrono::steady_clock;
  constexpr int kWritesPerIteration = 256;
  for (auto _ : state) {
    const uint32_t first = lba;
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kWritesPerIteration; ++i) {
      bitmap.Set(lba, kBlocksPerWrite, false);
      lba = (lba + kBlocksPerWrite + 3) % (kRegionBlocks - kBlocksPerWrite);
    }
    const Clock::time_point t1 = Clock::now();
    lba = first;
    for (int i = 0; i < kWritesPerIteration; ++i) {
      for (uint32_t l = lba; l < lba + kBlocksPerWrite; ++l) plain[l / 64] |= uint64_t{1} << (l % 64);
      benchmark::DoNotOptimize(plain.data());
      lba = (lba + kBlocksPerWrite + 3) % (kRegionBlocks - kBlocksPerWrite);
    }
    const Clock::time_point t2 = Clock::now();
    benchmark::ClobberMemory();
    bitmap_time += t1 - t0;
    plain_time += t2 - t1;
  }
  if (bitmap.io_count() != static_cast<int64_t>(state.iterations()) * kWritesPerIteration * kBlocksPerWrite) {
    state.SkipWithError("a write was not counted");
  }
  const double blocks =
      static_cast<double>(state.iterations()) * kWritesPerIteration * static_cast<double>(kBlocksPerWrite);
  const double bitmap_rate = blocks / std::chrono::duration<double>(bitmap_time).count();
  const double plain_rate = blocks / std::chrono::duration<double>(plain_time).count();
  state.counters["gc_bitmap_blocks_per_s"] = bitmap_rate;
  state.counters["plain_words_blocks_per_s"] = plain_rate;
  state.counters["gc_bitmap_to_plain_words"] = bitmap_rate / plain_rate;
}
BENCHMARK(BM_GcBitmapSet64Blocks);

}  // namespace
}  // namespace zelbo::tolm::kv::qn::gc
