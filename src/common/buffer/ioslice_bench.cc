// IOSlice append and cut of 4 KiB pieces (items per second).
#include <benchmark/benchmark.h>

#include <string>

#include "common/buffer/ioslice.h"

namespace {

using zelbo::tolm::common::IOSlice;

constexpr size_t kPiece = 4096;
constexpr int kBatch = 1024;  // 4 MiB per slice before it is dropped

// Copies 4 KiB from memory into the thread's blocks.
void BM_IOSliceAppend4K(benchmark::State& state) {
  const std::string piece(kPiece, 'x');
  IOSlice s;
  int n = 0;
  for (auto _ : state) {
    s.append(piece.data(), piece.size());
    if (++n == kBatch) {
      s.clear();
      n = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPiece));
}
BENCHMARK(BM_IOSliceAppend4K);

// Moves 4 KiB from the front of one slice to the back of another (no byte copy).
void BM_IOSliceCut4K(benchmark::State& state) {
  IOSlice master;
  const std::string bytes(kPiece * kBatch, 'y');
  master.append(bytes);
  IOSlice src(master), out;
  for (auto _ : state) {
    if (src.empty()) {
      src = master;
      out.clear();
    }
    src.cutn(&out, kPiece);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IOSliceCut4K);

// Appends a 4 KiB slice by reference.
void BM_IOSliceAppendSlice4K(benchmark::State& state) {
  IOSlice piece;
  piece.append(std::string(kPiece, 'z'));
  IOSlice junk;
  IOSlice s;
  int n = 0;
  for (auto _ : state) {
    s.append(piece);
    junk.push_back('j');  // keeps the appended pieces from merging
    if (++n == kBatch) {
      s.clear();
      junk.clear();
      n = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IOSliceAppendSlice4K);

}  // namespace
