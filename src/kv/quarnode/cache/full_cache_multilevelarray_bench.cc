// The two-level LBA array of 10-byte items over 1M LBAs against a hash map
// of the same items under a mutex, on the same LBAs in the same run: read
// and write lookups per second with their ratios (map time / array time;
// above 1.0 the array is faster), and the bytes each takes per item.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <mutex>

#include "common/mutex.h"
#include "kv/quarnode/cache/full_cache_multilevelarray.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {
namespace {

#pragma pack(push, 1)
struct Item {
  uint64_t chunk_id = 0;
  uint16_t chunk_lba = 0xFFFF;
};
#pragma pack(pop)
static_assert(sizeof(Item) == 10);

constexpr uint32_t kArrayLbas = 1 << 20;
constexpr uint32_t kArrayTables = kArrayLbas / kItemTableItems;
constexpr uint32_t kArrayBatch = 1024;

using Clock = std::chrono::steady_clock;

// Scattered over the 1M LBAs: an odd step visits each once per round.
uint32_t LbaAt(uint64_t i) { return static_cast<uint32_t>(i * 40503u) & (kArrayLbas - 1); }

// The baseline: the same items in a hash map under a lock.
class LockedMap {
 public:
  void Set(uint32_t lba, const Item& item) {
    common::MutexLock g(mu_);
    map_[lba] = item;
  }
  Item Get(uint32_t lba) {
    common::MutexLock g(mu_);
    auto it = map_.find(lba);
    return it == map_.end() ? Item{} : it->second;
  }
  void Reserve(size_t n) {
    common::MutexLock g(mu_);
    map_.reserve(n);
  }

 private:
  common::Mutex mu_;
  absl::flat_hash_map<uint32_t, Item> map_ GUARDED_BY(mu_);
};

// The slot's pools with room for one region of kArrayLbas.
struct ArrayPools {
  ArrayPools() {
    dirs.Reserve(1);
    items.Reserve(kArrayTables);
    dir_sub.Reserve();
    item_sub.Reserve();
  }
  InstancePool<DirTable<Item>> dirs{1};
  InstancePool<ItemTable<Item>> items{kArrayTables};
  SubInstancePool<DirTable<Item>> dir_sub{dirs, 1};
  SubInstancePool<ItemTable<Item>> item_sub{items, kArrayTables};
};

void BM_TwoLevelArrayAgainstLockedMap(benchmark::State& state) {
  // The server logs at info and above; below that every lookup's trace
  // statement would ask the limiter.
  const int level = Logger::GetCoreSeverityLvl();
  Logger::SetCoreSeverityLvl(::zelbo::tolm::logger::level::info);
  ArrayPools pools;
  TwoLevelArray<Item, unsigned int> array(&pools.dir_sub, &pools.item_sub);
  array.InitDirTable();
  const auto& read = array;
  LockedMap map;
  for (uint32_t lba = 0; lba < kArrayLbas; ++lba) {
    array[lba] = Item{lba + 1u, 1};
    map.Set(lba, Item{lba + 1u, 1});
  }
  double array_read_s = 0, map_read_s = 0, array_write_s = 0, map_write_s = 0;
  int64_t ops = 0;
  uint64_t i = 0, sum_array = 0, sum_map = 0;
  for (auto _ : state) {
    const uint64_t first = i;
    auto t0 = Clock::now();
    for (uint64_t k = first; k < first + kArrayBatch; ++k) sum_array += read[LbaAt(k)].chunk_id;
    auto t1 = Clock::now();
    for (uint64_t k = first; k < first + kArrayBatch; ++k) sum_map += map.Get(LbaAt(k)).chunk_id;
    auto t2 = Clock::now();
    for (uint64_t k = first; k < first + kArrayBatch; ++k) array[LbaAt(k)] = Item{k, 2};
    auto t3 = Clock::now();
    for (uint64_t k = first; k < first + kArrayBatch; ++k) map.Set(LbaAt(k), Item{k, 2});
    auto t4 = Clock::now();
    i += kArrayBatch;
    array_read_s += std::chrono::duration<double>(t1 - t0).count();
    map_read_s += std::chrono::duration<double>(t2 - t1).count();
    array_write_s += std::chrono::duration<double>(t3 - t2).count();
    map_write_s += std::chrono::duration<double>(t4 - t3).count();
    ops += kArrayBatch;
  }
  benchmark::DoNotOptimize(sum_array);
  benchmark::DoNotOptimize(sum_map);
  if (sum_array != sum_map) state.SkipWithError("the array and the map disagree");
  const double n = static_cast<double>(ops);
  state.counters["array_read_per_s"] = n / array_read_s;
  state.counters["read_ratio"] = map_read_s / array_read_s;
  state.counters["array_write_per_s"] = n / array_write_s;
  state.counters["write_ratio"] = map_write_s / array_write_s;
  array.ReleaseTables();
  Logger::SetCoreSeverityLvl(level);
}

BENCHMARK(BM_TwoLevelArrayAgainstLockedMap)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Heap in use, large blocks (mapped on their own) included.
size_t ArrayHeapBytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The memory of 1M cached items: the array's directory and item tables
// against the heap the map takes.
void BM_TwoLevelArrayBytesPerItem(benchmark::State& state) {
  double array_bytes = 0, map_bytes = 0;
  for (auto _ : state) {
    array_bytes =
        static_cast<double>(sizeof(DirTable<Item>) + uint64_t{kArrayTables} * sizeof(ItemTable<Item>)) / kArrayLbas;
    ::malloc_trim(0);
    const size_t before = ArrayHeapBytes();
    {
      LockedMap map;
      for (uint32_t lba = 0; lba < kArrayLbas; ++lba) map.Set(lba, Item{lba + 1u, 1});
      map_bytes = static_cast<double>(ArrayHeapBytes() - before) / kArrayLbas;
    }
  }
  state.counters["array_bytes_per_item"] = array_bytes;
  state.counters["map_bytes_per_item"] = map_bytes;
  state.counters["bytes_ratio"] = map_bytes / array_bytes;
}

BENCHMARK(BM_TwoLevelArrayBytesPerItem)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace zelbo::tolm::kv::qn::lbapage_cache
