// 4 KiB appends and reads per second through the in-memory chunk client on
// one thread, the way a worker drives it: issue, then reap in Completion.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kv/communal/chunk/memchunk.h"

namespace zelbo::tolm::kv::communal::chunk {
namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kMeta = 64;
constexpr int kPool = 1;

// The process runs with the memory settings the server runs with (no
// allocator tuning here): what the figures show is what the server gets.

// p50 and p99 of the recorded latencies, in nanoseconds.
void ReportPercentiles(benchmark::State& state, std::vector<int64_t>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["p50_ns"] = static_cast<double>(ns[ns.size() / 2]);
  state.counters["p99_ns"] = static_cast<double>(ns[ns.size() * 99 / 100]);
}

common::IOSlice Filled(size_t n, char c) {
  common::IOSlice s;
  s.append(std::string(n, c));
  return s;
}

// Appends of one block and its meta; a full chunk is deleted and the next
// one started, so memory stays bounded. Args: completions reaped per poll;
// kept: 1 keeps deleted chunks' blocks (the server's default), 2 also
// faults the kept blocks in before the first append (as the server does at
// start in memstore mode), 0 makes every block fresh memory (huge pages
// only).
void BM_Append4K(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const uint64_t kept_before = MemChunk::SetKeptBlockBytes(state.range(1) ? MemChunk::kDefaultKeptBlockBytes : 0);
  if (state.range(1) == 2) MemChunk::PrefaultKeptBlocks(MemChunk::kDefaultKeptBlockBytes);
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 22);
  MemChunk client(kInitMemory, MemChunk::kDefaultChunkSize);
  const common::IOSlice data = Filled(kBlock, 'd');
  const common::IOSlice meta = Filled(kMeta, 'm');
  const uint32_t per_chunk = MemChunk::kDefaultChunkSize / kBlock;
  std::vector<uint64_t> ids;
  client.AllocChunk(kPool, 1, &ids);
  uint64_t id = ids[0];
  uint32_t in_chunk = 0;
  int failures = 0;
  int pending = 0;
  for (auto _ : state) {
    if (in_chunk == per_chunk) {
      client.Completion(-1);
      pending = 0;
      client.DeleteChunk(id, [](int) {});
      client.AllocChunk(kPool, 1, &ids);
      id = ids[0];
      in_chunk = 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    client.AppendChunk(id, data, meta, [&failures](int r, uint32_t) { failures += (r != 0); });
    const auto t1 = std::chrono::steady_clock::now();
    if (latencies.size() < latencies.capacity()) latencies.push_back((t1 - t0).count());
    ++in_chunk;
    if (++pending == batch) {
      client.Completion(-1);
      pending = 0;
    }
  }
  client.Completion(-1);
  if (failures != 0) state.SkipWithError("append failed");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kBlock);
  ReportPercentiles(state, latencies);
  client.Close();
  MemChunk::SetKeptBlockBytes(kept_before);
}
BENCHMARK(BM_Append4K)->ArgNames({"batch", "kept"})->ArgsProduct({{1, 128}, {1, 0, 2}});

// Reads of one block with its meta from a 64 MiB chunk, walking it in a
// stride that touches every 4 MiB block.
void BM_Read4K(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  MemChunk client(kInitMemory, MemChunk::kDefaultChunkSize);
  std::vector<uint64_t> ids;
  client.AllocChunk(kPool, 1, &ids);
  const uint64_t id = ids[0];
  constexpr uint32_t kBlocks = 16384;  // 64 MiB
  const common::IOSlice data = Filled(size_t{kBlock} * 256, 'd');
  const common::IOSlice meta = Filled(size_t{kMeta} * 256, 'm');
  for (uint32_t i = 0; i < kBlocks / 256; ++i) client.AppendChunk(id, data, meta, [](int, uint32_t) {});
  client.Completion(-1);
  uint32_t block = 0;
  uint64_t bytes = 0;
  int pending = 0;
  for (auto _ : state) {
    client.ReadChunk(id, block * kBlock, kBlock, [&bytes](int r, const common::IOSlice& d, const common::IOSlice& m) {
      if (r == 0) bytes += d.size() + m.size();
    });
    block = (block + 1031) % kBlocks;
    if (++pending == batch) {
      client.Completion(-1);
      pending = 0;
    }
  }
  client.Completion(-1);
  if (bytes != static_cast<uint64_t>(state.iterations()) * (kBlock + kMeta)) state.SkipWithError("read failed");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kBlock);
  client.Close();
}
BENCHMARK(BM_Read4K)->Arg(1)->Arg(128);

}  // namespace
}  // namespace zelbo::tolm::kv::communal::chunk
