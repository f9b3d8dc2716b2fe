// The three forms of the block-index cache ("lru", "full_cache", "2q", as the
// factory builds them) against a plain hash map keyed by (region, LBA) under
// a mutex, on the same keys in the same run: Get of 8 cached LBAs and Put of
// 8 entries in ops/s with their ratios (map time / cache time; above 1.0 the
// cache is faster), and the heap bytes each form takes per cached LBA (for
// the full cache: the pool objects its region cache holds, which the server
// reserves at start, plus what filling takes from the heap).
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/mutex.h"
#include "config/configs.h"
#include "kv/quarnode/cache/full_cache_overwrite.h"
#include "kv/quarnode/cache/full_cache_resource.h"
#include "kv/quarnode/cache/index_cache.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::indexcache {
namespace {

constexpr int64_t kRegion = 7;
constexpr uint32_t kLbas = 1 << 16;
constexpr uint32_t kBatch = 8;
constexpr double kReckonedEntryBytes = 105;

using Clock = std::chrono::steady_clock;
using Key = std::pair<int64_t, uint32_t>;

slotdbpb::RegionBlock Block(uint32_t lba) {
  slotdbpb::RegionBlock b;
  b.mutable_chunk()->set_chunk_id(uint64_t{0x0100000000000000} | lba / 256);
  b.mutable_chunk()->set_chunk_lba(lba % 256);
  b.mutable_chunk()->set_crc32(lba * 2654435761u);
  return b;
}

// The baseline: the latest block of each (region, LBA), no versions, no
// ranges, no recency.
class MapCache {
 public:
  void Put(int64_t region, const BlockByLbaVersion& blocks) {
    common::MutexLock g(mu_);
    for (const auto& [key, block] : blocks) map_[Key{region, key.first}] = block;
  }
  int Get(int64_t region, int64_t version, uint32_t lba, uint32_t end, VersionBlockByLba* out) {
    out->clear();
    common::MutexLock g(mu_);
    for (uint32_t l = lba; l < end; ++l) {
      auto it = map_.find(Key{region, l});
      if (it != map_.end()) out->emplace(l, std::make_pair(version, it->second));
    }
    return static_cast<int>(out->size());
  }

 private:
  common::Mutex mu_;
  absl::flat_hash_map<Key, slotdbpb::RegionBlock> map_ GUARDED_BY(mu_);
};

// The server logs at info and above; below that every routing decision's
// debug statement would be built.
class InfoLevel {
 public:
  InfoLevel() { Logger::SetCoreSeverityLvl(logger::level::info); }
  ~InfoLevel() { Logger::SetCoreSeverityLvl(level_); }

 private:
  const int level_ = Logger::GetCoreSeverityLvl();
};

// The full cache's pools, loaded once per run with 160 item tables (10M
// LBAs) and nothing posted to a timer.
bool LoadPools() {
  static const bool loaded = [] {
    lbapage_cache::FullCacheOptions o;
    o.cache_type = "2q";
    o.region_num = 64;
    o.table_cap = int64_t{160} * sizeof(lbapage_cache::ItemTable<lbapage_cache::LbaOverWtItem>);
    o.slot_pool_num = 4;
    o.slot_region_reserve = 2;
    o.slot_table_reserve = 4;
    return lbapage_cache::FullCacheResource::GetInstance()->InitResource(o, nullptr).ok();
  }();
  return loaded;
}

// Runs two checks of the resource manager: a released slot's region caches
// go back, then its resource.
void RecyclePools() {
  lbapage_cache::SlotFullCacheResourceManager* manager = lbapage_cache::FullCacheResource::GetInstance()->manager();
  if (manager == nullptr) return;
  manager->TimerCheck();
  manager->TimerCheck();
}

// One slot's cache of the given type, built by the factory and bound to a
// slot of its own.
class FormCache {
 public:
  FormCache(const std::string& type, unsigned capacity) {
    IndexCacheOptions options;
    options.type = type;
    cache_ = IndexCache::CreateInstance(capacity, options);
    static int slot = 0;
    cache_->InitCacheResource(++slot);
  }
  ~FormCache() {
    cache_->ReleaseCacheResource();
    cache_.reset();
    RecyclePools();
  }
  IndexCache& operator*() { return *cache_; }
  IndexCache* operator->() { return cache_.get(); }

  // Bytes of the pool objects the slot's region caches hold.
  uint64_t PoolBytes() const {
    const lbapage_cache::SlotFullCache* full = nullptr;
    if (auto* two_q = dynamic_cast<const TwoQCache*>(cache_.get())) full = two_q->full_cache().get();
    if (auto* proxy = dynamic_cast<const FullCacheProxy*>(cache_.get())) full = proxy->full_cache().get();
    if (full == nullptr || full->resource() == nullptr) return 0;
    const lbapage_cache::SlotFullCacheResource* r = full->resource();
    return r->GetRegionPUsedNum() * sizeof(lbapage_cache::RegionLbaCkOverWriteCache) +
           r->GetDirTableUsedNum() * sizeof(lbapage_cache::DirTable<lbapage_cache::LbaOverWtItem>) +
           r->GetSubTableUsedNum() * sizeof(lbapage_cache::ItemTable<lbapage_cache::LbaOverWtItem>);
  }

 private:
  std::shared_ptr<IndexCache> cache_;
};

// Batches of 8 consecutive LBAs of version 1, in a scattered order.
BlockByLbaVersion PutBatch(uint64_t i) {
  const uint32_t first = static_cast<uint32_t>(i * 8191 * kBatch) % kLbas;
  BlockByLbaVersion batch;
  for (uint32_t l = first; l < first + kBatch; ++l) batch.emplace(std::make_pair(l, int64_t{1}), Block(l));
  return batch;
}

void BM_FormAgainstMap(benchmark::State& state, const std::string& type) {
  InfoLevel info;
  if (!LoadPools()) {
    state.SkipWithError("the full cache's pools did not load");
    return;
  }
  double form_get_s = 0, map_get_s = 0, form_put_s = 0, map_put_s = 0;
  int64_t ops = 0;
  {
    FormCache form(type, 2 * kLbas);
    MapCache map;
    for (uint64_t i = 0; i < kLbas / kBatch; ++i) {
      form->Put(kRegion, 1, PutBatch(i));
      map.Put(kRegion, PutBatch(i));
    }
    uint64_t i = 0;
    VersionBlockByLba out;
    for (auto _ : state) {
      const BlockByLbaVersion batch = PutBatch(i++);
      const uint32_t lba = batch.begin()->first.first;
      auto t0 = Clock::now();
      const int form_hits = form->Get(kRegion, 1, lba, lba + kBatch, &out, true, false);
      benchmark::DoNotOptimize(out);
      auto t1 = Clock::now();
      const int map_hits = map.Get(kRegion, 1, lba, lba + kBatch, &out);
      benchmark::DoNotOptimize(out);
      auto t2 = Clock::now();
      form->Put(kRegion, 1, batch);
      auto t3 = Clock::now();
      map.Put(kRegion, batch);
      auto t4 = Clock::now();
      if (form_hits != static_cast<int>(kBatch) || map_hits != static_cast<int>(kBatch)) {
        state.SkipWithError("an LBA was not cached");
        return;
      }
      form_get_s += std::chrono::duration<double>(t1 - t0).count();
      map_get_s += std::chrono::duration<double>(t2 - t1).count();
      form_put_s += std::chrono::duration<double>(t3 - t2).count();
      map_put_s += std::chrono::duration<double>(t4 - t3).count();
      ++ops;
    }
  }
  const double n = static_cast<double>(ops);
  state.counters["get_per_s"] = n / form_get_s;
  state.counters["get_ratio"] = map_get_s / form_get_s;
  state.counters["put_per_s"] = n / form_put_s;
  state.counters["put_ratio"] = map_put_s / form_put_s;
}

BENCHMARK_CAPTURE(BM_FormAgainstMap, lru, std::string("lru"))->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_FormAgainstMap, full_cache, std::string("full_cache"))
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_FormAgainstMap, 2q, std::string("2q"))->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Heap in use, large blocks (mapped on their own) included.
size_t HeapBytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A dense region of 1M LBAs flushed in batches of 256, against the same
// LBAs in the map.
void BM_HeapPerCachedLba(benchmark::State& state, const std::string& type) {
  constexpr uint32_t kEntries = 1 << 20;
  InfoLevel info;
  if (!LoadPools()) {
    state.SkipWithError("the full cache's pools did not load");
    return;
  }
  double form_bytes = 0, map_bytes = 0;
  for (auto _ : state) {
    {
      FormCache form(type, kEntries);
      ::malloc_trim(0);
      const size_t before = HeapBytes();
      for (uint32_t first = 0; first < kEntries; first += 256) {
        BlockByLbaVersion batch;
        for (uint32_t l = first; l < first + 256; ++l) batch.emplace(std::make_pair(l, int64_t{1}), Block(l));
        form->Put(kRegion, 1, batch);
      }
      const size_t after = HeapBytes();
      VersionBlockByLba out;
      if (form->Get(kRegion, 1, kEntries - 8, kEntries, &out, true, false) != 8) {
        state.SkipWithError("an LBA was not cached");
        return;
      }
      form_bytes = static_cast<double>(form.PoolBytes() + (after > before ? after - before : 0)) / kEntries;
    }
    ::malloc_trim(0);
    const size_t before = HeapBytes();
    {
      MapCache map;
      for (uint32_t first = 0; first < kEntries; first += 256) {
        BlockByLbaVersion batch;
        for (uint32_t l = first; l < first + 256; ++l) batch.emplace(std::make_pair(l, int64_t{1}), Block(l));
        map.Put(kRegion, batch);
      }
      map_bytes = static_cast<double>(HeapBytes() - before) / kEntries;
    }
  }
  state.counters["bytes_per_lba"] = form_bytes;
  state.counters["map_bytes_per_lba"] = map_bytes;
  state.counters["bytes_ratio"] = map_bytes / form_bytes;
  state.counters["reckoned_lru_bytes_per_entry"] = kReckonedEntryBytes;
}

BENCHMARK_CAPTURE(BM_HeapPerCachedLba, lru, std::string("lru"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_HeapPerCachedLba, full_cache, std::string("full_cache"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_HeapPerCachedLba, 2q, std::string("2q"))->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace zelbo::tolm::kv::qn::indexcache
