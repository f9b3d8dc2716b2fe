// The chunk distribution map on the chunk operation path and on a map
// refresh, each against a plain baseline run in the same iterations:
//   lookup   the shards of a chunk (GetAddrsByChunkId) against copying the
//            same six records out of a plain per-PG array;
//   install  installing a master's answer against a protobuf copy of it.
// ratio = ours / baseline (time). allocs counts the heap allocations per
// operation of ours: lookups allocate nothing, and an install into a map
// that holds the pool's previous answer reuses its tables.
#include <benchmark/benchmark.h>
#include <chunk_distribution_map.pb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "store/chunk_distribution/chunk_distribution_map.h"
#include "tolm_log/tolm_log.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// GCC sees the malloc behind this operator new only as "operator new".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using zelbo::tolm::store::ChunkDistributionMap;
using zelbo::tolm::store::PgIdOf;
using zelbo::tolm::store::ShardInfoS;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPool = 3;
constexpr uint32_t kShards = 6;

// A pool of `pgs` PGs, each on 4 + 2 shards of `vdisks` vdisks.
::store::ChunkDistributionMapResponse MakeAnswer(uint32_t pgs, uint32_t vdisks, uint64_t ver) {
  ::store::ChunkDistributionMapResponse a;
  auto* m = a.mutable_cdmap();
  m->set_cdmap_ver(ver);
  auto* pool = m->mutable_pool();
  pool->set_pool_id(kPool);
  pool->set_total_pg_cnt(pgs);
  pool->set_avail_pg_cnt(pgs);
  auto* level = pool->add_protect_table()->add_protect_level();
  level->set_data_shard_cnt(4);
  level->set_parity_shard_cnt(2);
  std::mt19937 gen(7);
  for (uint32_t i = 0; i < pgs; ++i) {
    auto* pg = m->mutable_pgs_set()->add_pgs();
    pg->set_pg_id(PgIdOf(kPool, i));
    pg->set_pg_status(::store::PG_STATUS_ACTIVE);
    for (uint32_t s = 0; s < kShards; ++s) {
      const uint32_t v = gen() % vdisks;
      for (auto* set : {pg->add_init_set(), pg->add_auth_set()}) {
        set->set_vdisk_id(v);
        set->set_shard_idx(s);
      }
    }
  }
  for (uint32_t v = 0; v < vdisks; ++v) {
    auto* d = m->mutable_vdisks_set()->add_vdisks_set();
    d->set_vdisk_id(v);
    d->set_io_address("10.1." + std::to_string(v / 250) + "." + std::to_string(v % 250) + ":9000@3");
  }
  return a;
}

void SetCounters(benchmark::State& state, Clock::duration ours, Clock::duration plain, uint64_t ops, uint64_t allocs) {
  const double ours_ns = std::chrono::duration<double, std::nano>(ours).count() / static_cast<double>(ops);
  const double plain_ns = std::chrono::duration<double, std::nano>(plain).count() / static_cast<double>(ops);
  state.counters["ours_ns"] = ours_ns;
  state.counters["plain_ns"] = plain_ns;
  state.counters["ratio"] = ours_ns / plain_ns;
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(ops);
}

// Arg: PG count.
void BM_LookupVsPlainTable(benchmark::State& state) {
  zelbo::tolm::Logger::SetCoreSeverityLvl(zelbo::tolm::logger::level::info);
  const uint32_t pgs = static_cast<uint32_t>(state.range(0));
  ChunkDistributionMap map;
  map.Init();
  if (!map.InstallCDMap(MakeAnswer(pgs, 1000, 1))) state.SkipWithError("answer refused");

  // The baseline: the same records, precomputed per PG.
  std::vector<std::array<ShardInfoS, kShards>> plain(pgs);
  for (uint32_t i = 0; i < pgs; ++i) {
    std::vector<ShardInfoS> shards;
    map.GetAddrsByPGId(PgIdOf(kPool, i), &shards);
    for (uint32_t s = 0; s < kShards; ++s) plain[i][s] = shards[s];
  }
  std::vector<uint64_t> chunks(4096);
  std::mt19937_64 gen(11);
  for (auto& c : chunks) c = (uint64_t{kPool} << 56) | (gen() & 0x00FFFFFFFFFFFFFFull);
  std::vector<ShardInfoS> out(kShards);

  Clock::duration t_ours{0}, t_plain{0};
  uint64_t allocs = 0, sink = 0;
  for (auto _ : state) {
    const uint64_t a0 = g_allocs.load(std::memory_order_relaxed);
    const auto t0 = Clock::now();
    for (uint64_t c : chunks) {
      std::vector<ShardInfoS>* shards = nullptr;
      sink += map.GetAddrsByChunkId(c, &shards);
      sink += (*shards)[0].vdisk_id;
    }
    const auto t1 = Clock::now();
    allocs += g_allocs.load(std::memory_order_relaxed) - a0;
    for (uint64_t c : chunks) {
      const auto& shards = plain[(c & 0x00FFFFFFFFFFFFFFull) & (pgs - 1)];
      for (uint32_t s = 0; s < kShards; ++s) out[s] = shards[s];
      sink += kShards + out[0].vdisk_id;
    }
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(sink);
    t_ours += t1 - t0;
    t_plain += t2 - t1;
  }
  SetCounters(state, t_ours, t_plain, state.iterations() * chunks.size(), allocs);
}

// Args: PG count, vdisk count.
void BM_InstallVsCopy(benchmark::State& state) {
  zelbo::tolm::Logger::SetCoreSeverityLvl(zelbo::tolm::logger::level::info);
  const auto answer = MakeAnswer(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)), 2);
  ChunkDistributionMap map;
  map.Init();
  map.InstallCDMap(answer);  // the pool's previous map

  Clock::duration t_ours{0}, t_plain{0};
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t a0 = g_allocs.load(std::memory_order_relaxed);
    const auto t0 = Clock::now();
    if (!map.InstallCDMap(answer)) state.SkipWithError("answer refused");
    const auto t1 = Clock::now();
    allocs += g_allocs.load(std::memory_order_relaxed) - a0;
    ::store::ChunkDistributionMapResponse copy;
    copy.CopyFrom(answer);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(copy);
    t_ours += t1 - t0;
    t_plain += t2 - t1;
  }
  SetCounters(state, t_ours, t_plain, state.iterations(), allocs);
}

BENCHMARK(BM_LookupVsPlainTable)->ArgName("pgs")->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_InstallVsCopy)->ArgNames({"pgs", "vdisks"})->Args({256, 100})->Args({4096, 1000});

}  // namespace
