// Loading the full cache's item tables in reservation passes against
// malloc plus writing the same tables, in the same run: item tables per
// second of each and their ratio (malloc time / pass time; above 1.0 the
// passes are faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "kv/quarnode/cache/full_cache_pool_builder.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {
namespace {

using Clock = std::chrono::steady_clock;
using Table = ItemTable<LbaOverWtItem>;

// 40 MiB of tables a round.
constexpr uint32_t kTables = 64;

void BM_LoadingPassesAgainstMallocAndWrite(benchmark::State& state) {
  // The server logs at info and above; below that every table's trace
  // statement would ask the limiter.
  const int level = Logger::GetCoreSeverityLvl();
  Logger::SetCoreSeverityLvl(::zelbo::tolm::logger::level::info);
  FullCacheSizes sizes;
  sizes.region_num = 1;
  sizes.table_num = kTables;
  sizes.table_cap = uint64_t{kTables} * sizeof(Table);
  sizes.slot_pool_num = 1;
  sizes.slot_region_reserve = 1;
  sizes.slot_table_reserve = 1;
  double pass_s = 0, malloc_s = 0;
  int64_t tables = 0;
  uint64_t check = 0;
  std::vector<Table*> plain(kTables);
  for (auto _ : state) {
    {
      const auto builder = FullCacheMemPoolBuilder::CreatePoolBuilder(sizes);
      const auto t0 = Clock::now();
      while (!builder->BuildFullCacheMemPool()) {
      }
      const auto t1 = Clock::now();
      pass_s += std::chrono::duration<double>(t1 - t0).count();
      check += builder->GetSubTableAllocNum();
    }
    const auto t2 = Clock::now();
    for (uint32_t i = 0; i < kTables; ++i) {
      void* mem = std::malloc(sizeof(Table));
      if (mem == nullptr) throw std::bad_alloc();
      plain[i] = ::new (mem) Table();
    }
    const auto t3 = Clock::now();
    malloc_s += std::chrono::duration<double>(t3 - t2).count();
    for (Table* t : plain) {
      check += LbaOverWtItem{(*t)[kTables]}.chunk_lba;
      t->~Table();
      std::free(t);
    }
    tables += kTables;
  }
  benchmark::DoNotOptimize(check);
  const double n = static_cast<double>(tables);
  state.counters["pass_tables_per_s"] = n / pass_s;
  state.counters["malloc_tables_per_s"] = n / malloc_s;
  state.counters["ratio"] = malloc_s / pass_s;
  Logger::SetCoreSeverityLvl(level);
}

BENCHMARK(BM_LoadingPassesAgainstMallocAndWrite)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace zelbo::tolm::kv::qn::lbapage_cache
