// The region caches of both kinds against a hash map of whole blocks under a
// mutex, on the same ranges in the same run: RangeGet and RangePut of 8 LBAs
// per second with their ratios (map time / cache time; above 1.0 the cache
// is faster), and the bytes each takes per cached LBA of a dense 1M-LBA
// region. Then the I/O worker's step of a flushed layer, from its messages
// against from its entries in the cache's form.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "kv/quarnode/cache/full_cache_deduplication.h"
#include "kv/quarnode/cache/full_cache_overwrite.h"
#include "kv/quarnode/cache/index_cache.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {
namespace {

constexpr uint32_t kLbas = 1 << 20;
constexpr uint32_t kTables = kLbas / kItemTableItems;
constexpr uint32_t kRangeLbas = 8;
constexpr uint32_t kBatch = 256;    // range operations timed together
constexpr uint32_t kRanges = 4096;  // distinct ranges, scattered over the region
// Blocks of 64 MiB chunks: 64 chunk ids over the region.
constexpr uint32_t kChunkBlocks = 16384;

using Clock = std::chrono::steady_clock;

slotdbpb::RegionBlock BlockOf(uint32_t lba, uint32_t round) {
  slotdbpb::RegionBlock b;
  auto* c = b.mutable_chunk();
  c->set_chunk_id(1 + lba / kChunkBlocks + 1000 * (round % 2));
  c->set_chunk_lba(lba % kChunkBlocks);
  return b;
}

// Range i starts at an 8-LBA boundary; an odd step visits each once.
uint32_t RangeStart(uint32_t i) { return (i * 40503u * kRangeLbas) & (kLbas - 1); }

// Two flush batches per range (the chunk alternates), built before timing.
std::vector<indexcache::BlockByLbaVersion> MakeBatches() {
  std::vector<indexcache::BlockByLbaVersion> batches;
  for (uint32_t round = 0; round < 2; ++round) {
    for (uint32_t i = 0; i < kRanges; ++i) {
      indexcache::BlockByLbaVersion batch;
      for (uint32_t k = 0; k < kRangeLbas; ++k)
        batch[{RangeStart(i) + k, 1 + round}] = BlockOf(RangeStart(i) + k, round);
      batches.push_back(std::move(batch));
    }
  }
  return batches;
}

// The baseline: whole blocks in a hash map under a lock.
class LockedBlockMap {
 public:
  void RangePut(const indexcache::BlockByLbaVersion& entries) {
    common::MutexLock g(mu_);
    for (const auto& [key, block] : entries) map_[key.first] = block;
  }
  int32_t RangeGet(uint32_t start, uint32_t end, int64_t version, object::VersionBlocks* out) {
    common::MutexLock g(mu_);
    out->clear();
    for (uint32_t lba = start; lba < end; ++lba) {
      auto it = map_.find(lba);
      if (it != map_.end()) out->emplace(lba, std::make_pair(version, it->second));
    }
    return static_cast<int32_t>(out->size());
  }

 private:
  common::Mutex mu_;
  absl::flat_hash_map<uint32_t, slotdbpb::RegionBlock> map_ GUARDED_BY(mu_);
};

struct OverWrite {
  using Cache = RegionLbaCkOverWriteCache;
  using Item = LbaOverWtItem;
};
struct Dedup {
  using Cache = RegionLbaCkDeduplicationCache;
  using Item = LbaCkDepItem;
};

// One region cache of the kind with room for kLbas.
template <typename Kind>
class OneRegion {
 public:
  OneRegion() {
    regions_.Reserve(1);
    dirs_.Reserve(1);
    items_.Reserve(kTables);
    if constexpr (std::is_same_v<Kind, Dedup>) {
      chunk_tables_.Reserve(1);
      pool_ = std::make_unique<SlotCkDeduplicationMemPool>(regions_, dirs_, items_, chunk_tables_, 1, kTables);
    } else {
      pool_ = std::make_unique<SlotOverWriteMemPool>(regions_, dirs_, items_, 1, kTables);
    }
    pool_->Build();
    cache_ = pool_->GetRegionInstance(1);
    cache_->set_slot_pool(pool_.get());
    if (!cache_->Init()) {
      cache_->DeleteCache();
      cache_ = nullptr;
    }
  }
  ~OneRegion() {
    if (cache_ != nullptr) cache_->DeleteCache();
    pool_.reset();
  }
  RegionFullCache* cache() { return cache_; }
  // The tables the region holds once every range is written.
  static uint64_t TableBytes() {
    uint64_t bytes = sizeof(typename Kind::Cache) + sizeof(DirTable<typename Kind::Item>) +
                     uint64_t{kTables} * sizeof(ItemTable<typename Kind::Item>);
    if constexpr (std::is_same_v<Kind, Dedup>) bytes += sizeof(ChunkIdTable);
    return bytes;
  }

 private:
  ObjectPrtPool<typename Kind::Cache> regions_{1};
  InstancePool<DirTable<typename Kind::Item>> dirs_{1};
  InstancePool<ItemTable<typename Kind::Item>> items_{kTables};
  InstancePool<ChunkIdTable> chunk_tables_{std::is_same_v<Kind, Dedup> ? 1u : 0u};
  std::unique_ptr<SlotFullCacheMemPool> pool_;
  RegionFullCache* cache_ = nullptr;
};

// The server logs at info and above; below that every lookup's debug
// statement would be built.
class InfoLevel {
 public:
  InfoLevel() { Logger::SetCoreSeverityLvl(logger::level::info); }
  ~InfoLevel() { Logger::SetCoreSeverityLvl(level_); }

 private:
  const int level_ = Logger::GetCoreSeverityLvl();
};

template <typename Kind>
void BM_RegionCacheRangesAgainstLockedMap(benchmark::State& state) {
  InfoLevel info;
  const std::vector<indexcache::BlockByLbaVersion> batches = MakeBatches();
  OneRegion<Kind> region;
  RegionFullCache* cache = region.cache();
  if (cache == nullptr) {
    state.SkipWithError("no region cache");
    return;
  }
  LockedBlockMap map;
  for (uint32_t i = 0; i < kRanges; ++i) {
    cache->RangePut(batches[i]);
    map.RangePut(batches[i]);
  }
  object::VersionBlocks out;
  double cache_get_s = 0, map_get_s = 0, cache_put_s = 0, map_put_s = 0;
  int64_t ops = 0, hits_cache = 0, hits_map = 0;
  uint64_t next = 0;
  for (auto _ : state) {
    const uint64_t first = next;
    auto t0 = Clock::now();
    for (uint64_t k = first; k < first + kBatch; ++k) {
      const uint32_t start = RangeStart(static_cast<uint32_t>(k % kRanges));
      hits_cache += cache->RangeGet(start, start + kRangeLbas, 5, &out);
    }
    auto t1 = Clock::now();
    for (uint64_t k = first; k < first + kBatch; ++k) {
      const uint32_t start = RangeStart(static_cast<uint32_t>(k % kRanges));
      hits_map += map.RangeGet(start, start + kRangeLbas, 5, &out);
    }
    auto t2 = Clock::now();
    for (uint64_t k = first; k < first + kBatch; ++k) cache->RangePut(batches[k % batches.size()]);
    auto t3 = Clock::now();
    for (uint64_t k = first; k < first + kBatch; ++k) map.RangePut(batches[k % batches.size()]);
    auto t4 = Clock::now();
    next += kBatch;
    ops += kBatch;
    cache_get_s += std::chrono::duration<double>(t1 - t0).count();
    map_get_s += std::chrono::duration<double>(t2 - t1).count();
    cache_put_s += std::chrono::duration<double>(t3 - t2).count();
    map_put_s += std::chrono::duration<double>(t4 - t3).count();
  }
  if (hits_cache != hits_map) state.SkipWithError("the cache and the map disagree");
  const double n = static_cast<double>(ops);
  state.counters["range_get_per_s"] = n / cache_get_s;
  state.counters["get_ratio"] = map_get_s / cache_get_s;
  state.counters["range_put_per_s"] = n / cache_put_s;
  state.counters["put_ratio"] = map_put_s / cache_put_s;
}

BENCHMARK_TEMPLATE(BM_RegionCacheRangesAgainstLockedMap, OverWrite)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK_TEMPLATE(BM_RegionCacheRangesAgainstLockedMap, Dedup)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Heap in use, large blocks (mapped on their own) included.
size_t HeapBytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A dense region: every LBA cached. The cache's tables plus what it takes
// from the heap while filling (the deduplicating kind's chunk-id map),
// against the heap the map takes.
template <typename Kind>
void BM_RegionCacheBytesPerLba(benchmark::State& state) {
  InfoLevel info;
  double cache_bytes = 0, map_bytes = 0;
  for (auto _ : state) {
    {
      OneRegion<Kind> region;
      RegionFullCache* cache = region.cache();
      if (cache == nullptr) {
        state.SkipWithError("no region cache");
        return;
      }
      ::malloc_trim(0);
      const size_t before = HeapBytes();
      for (uint32_t lba = 0; lba < kLbas; ++lba) cache->Set(lba, BlockOf(lba, 0), WriteBehavior::kPut);
      const size_t after = HeapBytes();
      cache_bytes = static_cast<double>(OneRegion<Kind>::TableBytes() + (after > before ? after - before : 0)) / kLbas;
    }
    ::malloc_trim(0);
    const size_t before = HeapBytes();
    {
      LockedBlockMap map;
      indexcache::BlockByLbaVersion one;
      for (uint32_t lba = 0; lba < kLbas; ++lba) {
        one.clear();
        one[{lba, 1}] = BlockOf(lba, 0);
        map.RangePut(one);
      }
      map_bytes = static_cast<double>(HeapBytes() - before) / kLbas;
    }
  }
  state.counters["cache_bytes_per_lba"] = cache_bytes;
  state.counters["map_bytes_per_lba"] = map_bytes;
  state.counters["bytes_ratio"] = map_bytes / cache_bytes;
}

BENCHMARK_TEMPLATE(BM_RegionCacheBytesPerLba, OverWrite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_TEMPLATE(BM_RegionCacheBytesPerLba, Dedup)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- A flushed layer on the I/O worker ----

constexpr uint32_t kLayerEntries = 1310;  // the default switch size
constexpr uint32_t kLayers = 64;          // made ahead, one per iteration

struct FlushedLayer {
  indexcache::BlockByLbaVersion messages;
  PutEntries entries;
};

// Runs `fn` on a thread on another CPU than the caller's when the process
// may use one: the slot writer makes a layer, the worker reads it from
// another core's cache.
template <typename Fn>
void OnOtherCpu(Fn fn) {
  std::thread t([&fn, caller = sched_getcpu()] {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (cpu == caller || !CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
        break;
      }
    }
    fn();
  });
  t.join();
}

// 4 KiB writes at random LBAs of the region, landed one after another in
// the region's chunk: one entry per write, the chunk LBA in write order.
std::vector<std::unique_ptr<FlushedLayer>> MakeLayers(uint32_t first) {
  std::vector<std::unique_ptr<FlushedLayer>> layers(kLayers);
  OnOtherCpu([&layers, first] {
    std::mt19937 gen(first);
    for (uint32_t i = 0; i < kLayers; ++i) {
      auto layer = std::make_unique<FlushedLayer>();
      const int64_t version = first + i + 1;
      uint32_t chunk_lba = 0;
      while (layer->messages.size() < kLayerEntries) {
        slotdbpb::RegionBlock b;
        b.mutable_chunk()->set_chunk_id(1 + (first + i) % 1000);
        b.mutable_chunk()->set_chunk_lba(chunk_lba++ % kChunkBlocks);
        layer->messages.try_emplace({gen() % kLbas, version}, std::move(b));
      }
      layer->entries.reserve(kLayerEntries);
      for (const auto& [key, block] : layer->messages) layer->entries.push_back(PutEntry::Of(key.first, block));
      layers[i] = std::move(layer);
    }
  });
  return layers;
}

// Per layer of 1310 entries, the worker's part: storing it and letting go
// of what it was handed, from the messages (the old step) and from the
// cache's form (the new one), on fresh layers of the same LBAs and blocks.
template <typename Kind>
void BM_FlushedLayerUpdate(benchmark::State& state) {
  InfoLevel info;
  OneRegion<Kind> from_messages;
  OneRegion<Kind> from_entries;
  RegionFullCache* old_cache = from_messages.cache();
  RegionFullCache* new_cache = from_entries.cache();
  if (old_cache == nullptr || new_cache == nullptr) {
    state.SkipWithError("no region cache");
    return;
  }
  // Every item table attached, as in a region written for a while.
  for (uint32_t lba = 0; lba < kLbas; lba += kItemTableItems) {
    old_cache->Set(lba, BlockOf(lba, 0), WriteBehavior::kPut);
    new_cache->Set(lba, BlockOf(lba, 0), WriteBehavior::kPut);
  }
  double old_s = 0, new_s = 0;
  int64_t layers_done = 0;
  uint32_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<FlushedLayer>> layers = MakeLayers(round++ * kLayers);
    state.ResumeTiming();
    for (auto& layer : layers) {
      indexcache::BlockByLbaVersion messages = std::move(layer->messages);
      PutEntries entries = std::move(layer->entries);
      auto t0 = Clock::now();
      old_cache->RangePut(messages);
      { indexcache::BlockByLbaVersion drop = std::move(messages); }
      auto t1 = Clock::now();
      new_cache->RangePut(entries);
      { PutEntries drop = std::move(entries); }
      auto t2 = Clock::now();
      old_s += std::chrono::duration<double>(t1 - t0).count();
      new_s += std::chrono::duration<double>(t2 - t1).count();
      ++layers_done;
    }
  }
  for (uint32_t lba = 0; lba < kLbas; lba += 4099) {
    RegionFullCache::CachedChunk a, b;
    if (old_cache->Find(lba, &a) != new_cache->Find(lba, &b) || a.chunk_id != b.chunk_id ||
        a.chunk_lba != b.chunk_lba) {
      state.SkipWithError("the two caches disagree");
      break;
    }
  }
  const double n = static_cast<double>(layers_done);
  state.counters["messages_us_per_layer"] = old_s / n * 1e6;
  state.counters["entries_us_per_layer"] = new_s / n * 1e6;
  state.counters["messages_to_entries"] = old_s / new_s;
}

BENCHMARK_TEMPLATE(BM_FlushedLayerUpdate, OverWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_TEMPLATE(BM_FlushedLayerUpdate, Dedup)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace zelbo::tolm::kv::qn::lbapage_cache
