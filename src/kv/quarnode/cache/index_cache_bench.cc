// The LRU block-index cache against a plain hash map keyed by (region, LBA,
// version) under a mutex, on the same keys in the same run: Get of 8 cached
// LBAs and Put of 8 entries in ops/s with their ratios (cache / map; 1.0
// means the version ranges and the recency list cost nothing), and the heap
// bytes one cached entry takes beside the 105 bytes the slot budget reckons.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <tuple>

#include "kv/quarnode/cache/index_cache.h"

namespace zelbo::tolm::kv::qn::indexcache {
namespace {

constexpr int64_t kRegion = 7;
constexpr uint32_t kLbas = 1 << 16;
constexpr uint32_t kBatch = 8;
constexpr double kReckonedEntryBytes = 105;

using Clock = std::chrono::steady_clock;
using Key = std::tuple<int64_t, uint32_t, int64_t>;

slotdbpb::RegionBlock Block(uint32_t lba) {
  slotdbpb::RegionBlock b;
  b.mutable_chunk()->set_chunk_id(uint64_t{0x0100000000000000} | lba / 256);
  b.mutable_chunk()->set_chunk_lba(lba % 256);
  b.mutable_chunk()->set_crc32(lba * 2654435761u);
  return b;
}

// The baseline: exact (region, LBA, version) keys, no ranges, no recency.
class MapCache {
 public:
  void Put(int64_t region, const BlockByLbaVersion& blocks) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [key, block] : blocks) map_[Key{region, key.first, key.second}] = block;
  }
  int Get(int64_t region, int64_t version, uint32_t lba, uint32_t end, VersionBlockByLba* out) {
    out->clear();
    std::lock_guard<std::mutex> g(mu_);
    for (uint32_t l = lba; l < end; ++l) {
      auto it = map_.find(Key{region, l, version});
      if (it != map_.end()) out->emplace(l, std::make_pair(version, it->second));
    }
    return static_cast<int>(out->size());
  }

 private:
  std::mutex mu_;
  absl::flat_hash_map<Key, slotdbpb::RegionBlock> map_;  // guarded by mu_
};

// Batches of 8 consecutive LBAs of version 1, in a scattered order.
BlockByLbaVersion PutBatch(uint64_t i) {
  const uint32_t first = static_cast<uint32_t>(i * 8191 * kBatch) % kLbas;
  BlockByLbaVersion batch;
  for (uint32_t l = first; l < first + kBatch; ++l) batch.emplace(std::make_pair(l, int64_t{1}), Block(l));
  return batch;
}

void BM_LruAgainstMap(benchmark::State& state) {
  LruCacheProxy lru(2 * kLbas);
  MapCache map;
  for (uint64_t i = 0; i < kLbas / kBatch; ++i) {
    lru.Put(kRegion, 1, PutBatch(i));
    map.Put(kRegion, PutBatch(i));
  }
  double lru_get_s = 0, map_get_s = 0, lru_put_s = 0, map_put_s = 0;
  int64_t ops = 0;
  uint64_t i = 0;
  VersionBlockByLba out;
  for (auto _ : state) {
    const BlockByLbaVersion batch = PutBatch(i++);
    const uint32_t lba = batch.begin()->first.first;
    auto t0 = Clock::now();
    const int lru_hits = lru.Get(kRegion, 1, lba, lba + kBatch, &out, true, false);
    benchmark::DoNotOptimize(out);
    auto t1 = Clock::now();
    const int map_hits = map.Get(kRegion, 1, lba, lba + kBatch, &out);
    benchmark::DoNotOptimize(out);
    auto t2 = Clock::now();
    lru.Put(kRegion, 1, batch);
    auto t3 = Clock::now();
    map.Put(kRegion, batch);
    auto t4 = Clock::now();
    if (lru_hits != static_cast<int>(kBatch) || map_hits != static_cast<int>(kBatch)) {
      state.SkipWithError("an LBA was not cached");
      return;
    }
    lru_get_s += std::chrono::duration<double>(t1 - t0).count();
    map_get_s += std::chrono::duration<double>(t2 - t1).count();
    lru_put_s += std::chrono::duration<double>(t3 - t2).count();
    map_put_s += std::chrono::duration<double>(t4 - t3).count();
    ++ops;
  }
  const double n = static_cast<double>(ops);
  state.counters["lru_get_per_s"] = n / lru_get_s;
  state.counters["get_ratio"] = map_get_s / lru_get_s;
  state.counters["lru_put_per_s"] = n / lru_put_s;
  state.counters["put_ratio"] = map_put_s / lru_put_s;
}

BENCHMARK(BM_LruAgainstMap)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_LruHeapPerEntry(benchmark::State& state) {
  constexpr uint32_t kEntries = 1'000'000;
  double per_entry = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const size_t before = ::mallinfo2().uordblks;
    {
      LruCacheProxy lru(kEntries);
      for (uint32_t first = 0; first < kEntries; first += 256) {
        VersionBlockByLba blocks;
        for (uint32_t l = first; l < first + 256 && l < kEntries; ++l)
          blocks.emplace(l, std::make_pair(int64_t{1}, Block(l)));
        lru.InsertNew(kRegion, 1, blocks, true);
      }
      if (lru.GetLruCacheSize() != kEntries) {
        state.SkipWithError("entries were evicted");
        return;
      }
      per_entry = static_cast<double>(::mallinfo2().uordblks - before) / kEntries;
    }
  }
  state.counters["heap_bytes_per_entry"] = per_entry;
  state.counters["reckoned_bytes_per_entry"] = kReckonedEntryBytes;
}

BENCHMARK(BM_LruHeapPerEntry)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace zelbo::tolm::kv::qn::indexcache
