// The full view of a 1 MiB read window of 4 KiB pieces, in GB/s, and its
// ratio to one memcpy of the same bytes measured in the same run: the view
// shares the pieces' buffers, so it should beat copying them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kv/quarnode/region/read_data.h"

namespace zelbo::tolm::kv::qn {
namespace {

constexpr uint32_t kPiece = 4096;
constexpr uint32_t kWindow = 1 << 20;
constexpr int kRounds = 16;  // operations per timed batch

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_MergeFullData1MiB(benchmark::State& state) {
  ReadData rd;
  rd.Init(0, kWindow);
  const std::string bytes(kPiece, 'r');
  for (uint32_t lba = 0; lba < kWindow / kPiece; ++lba) rd.blocks_[lba].append(bytes);
  std::vector<char> src(kWindow, 's'), dst(kWindow);

  double merge_s = 0, memcpy_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      common::IOSlice full = rd.MergeFullData();
      benchmark::DoNotOptimize(full);
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      std::memcpy(dst.data(), src.data(), kWindow);
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    }
    auto t2 = std::chrono::steady_clock::now();
    merge_s += Seconds(t1 - t0);
    memcpy_s += Seconds(t2 - t1);
  }
  const double bytes_done = static_cast<double>(state.iterations()) * kRounds * kWindow;
  const double merge_gbps = merge_s > 0 ? bytes_done / merge_s / 1e9 : 0;
  const double memcpy_gbps = memcpy_s > 0 ? bytes_done / memcpy_s / 1e9 : 0;
  state.counters["merge_GB/s"] = merge_gbps;
  state.counters["memcpy_GB/s"] = memcpy_gbps;
  state.counters["ratio_to_memcpy"] = memcpy_gbps > 0 ? merge_gbps / memcpy_gbps : 0;
}
BENCHMARK(BM_MergeFullData1MiB);

}  // namespace
}  // namespace zelbo::tolm::kv::qn
