// Cost of putting completed writes into the write cache: 8-block chunk
// locations into a layer until it holds 1310 entries (the default switch
// size), against inserting the same keys and blocks into a plain B-tree map.
// Both run interleaved in the same iterations; the counters report entries
// per second of each and their ratio.
#include <absl/container/btree_map.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include "kv/quarnode/region/region_index.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

// 1310 is not a multiple of 8, so the fill loop below overshoots: 163 writes give 1304 entries and
// the 164th gives 1312.
constexpr uint32_t kBlocksPerWrite = 8;
constexpr uint32_t kLayerEntries = 1310;

// Keeps the index purely in memory: the overrides report success or return a fixed value and leave
// their output arguments untouched. A lookup that fell through to this backend would therefore
// come back without blocks, which the size checks in the lookup benchmarks would catch.
class NoBackend : public IndexBackend {
 public:
  int64_t RegionSn() const override { return 1; }
  common::Error WriteRegionMeta(const slotdbpb::RegionMeta&) override { return {}; }
  common::Error ReadRegionMeta(slotdbpb::RegionMeta*) override { return {}; }
  common::Error ReadRegionVersion(int64_t*) override { return {}; }
  common::Error WriteRegionVersion(int64_t) override { return {}; }
  common::Error ReadCheckPoint(slotdbpb::CheckPoint*) override { return {}; }
  common::Error WriteCheckPoint(const slotdbpb::CheckPoint&) override { return {}; }
  common::Error WriteCheckInfo(const slotdbpb::CheckPoint&, int64_t) override { return {}; }
  common::Error ReadChunkList(std::vector<uint64_t>*, int64_t*) override { return {}; }
  common::Error ReadGCChunkList(std::vector<uint64_t>*) override { return {}; }
  common::Error ReadLastGCChunkList(std::vector<uint64_t>*) override { return {}; }
  common::Error WriteRegionVersionBlocks(int64_t, const object::VersionBlocks&) override { return {}; }
  common::Error WriteBlockIndex(const Point&, const PointBlocks&) override { return {}; }
  int InsertNewCache(int64_t, const object::VersionBlocks&, int64_t) override { return 0; }
  int UpdateCache(int64_t, const PointBlocks&) override { return 0; }
  int UpdateCacheBelowCopy(int64_t, const PointBlocks&, const PointBlocks&, int64_t) override { return 0; }
  int DeleteRegionCache() override { return 0; }
  int InvalidateCache(const std::multimap<uint32_t, int64_t>&) override { return 0; }
  int InvalidateCacheVersion(int64_t, int64_t) override { return 0; }
  int QueryCacheBlockIndex(uint32_t, int64_t, uint32_t, object::VersionBlocks*) override { return 0; }
  common::Error ReadBlockIndex(uint32_t, int64_t, uint32_t, const VersionFilter&, object::VersionBlocks*,
                               int64_t*) override {
    return {};
  }
  common::Error ReadBlockIndexLimit(uint32_t, int64_t, int64_t, const VersionFilter&, object::VersionBlocks*) override {
    return {};
  }
  void DeleteDataIndex(uint64_t, std::multimap<uint32_t, int64_t>,
                       std::function<void(const common::Error&)> callback) override {
    // The callback runs before this call returns; dropping it would leave a caller waiting for a
    // completion that never comes.
    callback({});
  }
  common::Error UpdateDataIndex(uint32_t, int64_t, uint64_t, uint32_t) override { return {}; }
  common::Error ListVersion(uint32_t, const VersionFilter&, std::vector<int64_t>*) override { return {}; }
  common::Error RecoveryVersion(int64_t, int64_t*, int64_t*) override { return {}; }
  common::Error ModifyDataIndex(const std::vector<IndexRelocation>&) override { return {}; }
  int ModifyCache(const std::vector<IndexRelocation>&) override { return 0; }
  common::Error MarkDeleted() override { return {}; }
  void SetLatestVersionToCache(int64_t) override {}
  common::Error ReadVersionCapacity(qnslotdbpb::VersionCapacity*) override { return {}; }
  common::Error WriteVersionCapacity(const qnslotdbpb::VersionCapacity&) override { return {}; }
  common::Error ReadBaseLbas(std::set<uint32_t>*) override { return {}; }
  common::Error WriteBaseLbas(const std::set<uint32_t>&) override { return {}; }
  common::Error ComputerVersionCapacity(const std::set<int64_t>&, int64_t*) override { return {}; }
  common::Error ComputerVersionCapacityWithBaseLba(const std::set<int64_t>&, const std::set<uint32_t>&,
                                                   int64_t*) override {
    return {};
  }
  common::Error ComputerVersionRangeValidLba(std::map<int64_t, int64_t>*, int64_t*) override { return {}; }
  common::Error ComputerVersionRangeValidLba(int64_t, int64_t, int64_t*) override { return {}; }
  common::Error ComputerTotalLba(int64_t*) override { return {}; }
  common::Error ReadRegionRollbackVersionBlocks(int64_t, const VersionFilter&, object::VersionBlocks*) override {
    return {};
  }
  common::Error WriteRegionRollbackVersionData(int64_t, const object::VersionBlocks&) override { return {}; }
  common::Error RegionCompactVersion(int64_t, int64_t, int32_t*) override { return {}; }
  common::Error DiffRegionVersion(int64_t, int64_t, uint32_t, uint32_t, std::set<uint32_t>*) override { return {}; }
};

void BM_PutDataIndexLayerOf1310(benchmark::State& state) {
  object::DataLocation loc;
  // The length is in bytes: 8 blocks of 4096 make 32768 per location.
  loc.length = kBlocksPerWrite * 4096;
  loc.version = 3;
  loc.block.mutable_chunk()->set_chunk_id((5ULL << 56) | 7);
  using Clock = std::chrono::steady_clock;
  // Both sides run in the same iteration, so the library's own iteration time mixes them with the
  // setup. These sums hold only the intervals between the clock reads, and the counters are
  // computed from them.
  std::chrono::nanoseconds put_time{0};
  std::chrono::nanoseconds plain_time{0};
  int64_t entries = 0;
  // Carried from one iteration to the next, so each new layer starts at the LBA where the previous
  // one stopped.
  uint32_t next_lba = 0;
  for (auto _ : state) {
    // A fresh index per layer: the mutable layer is the one being filled.
    auto index = std::make_shared<RegionIndex>(std::make_unique<NoBackend>());
    // Built before the first clock read and destroyed after the last, so neither step counts
    // toward either side's time.
    absl::btree_map<BlockKey, slotdbpb::RegionBlock> plain;
    const uint32_t first_lba = next_lba;
    uint32_t lba = first_lba;
    const Clock::time_point t0 = Clock::now();
    // The layer pointer is tested first because a new index may have no mutable layer until its
    // first put. The size is read again before each write, and that small cost is part of the put
    // time.
    while (index->mutable_layer() == nullptr || index->mutable_layer()->blocks.size() < kLayerEntries) {
      loc.lba = lba;
      // The chunk LBA follows the region LBA, so the block at LBA l sits at chunk LBA l. The plain
      // loop below sets the same value for each block.
      loc.block.mutable_chunk()->set_chunk_lba(lba);
      index->PutDataIndex(loc, lba + 1);
      lba += kBlocksPerWrite;
    }
    const Clock::time_point t1 = Clock::now();
    // Taken after the second clock read, so this single copy counts toward the map's time.
    slotdbpb::RegionBlock block = loc.block;
    // Covers exactly the LBAs written above, one entry per block, in ascending key order. The
    // index received the same blocks as locations of 8.
    for (uint32_t l = first_lba; l < lba; ++l) {
      block.mutable_chunk()->set_chunk_lba(l);
      plain.insert_or_assign(BlockKey{l, loc.version}, block);
    }
    const Clock::time_point t2 = Clock::now();
    put_time += t1 - t0;
    plain_time += t2 - t1;
    entries += static_cast<int64_t>(plain.size());
    // Both rates divide the map's entry count, so they are comparable only while the layer holds
    // the same number. A mismatch marks the run as failed.
    if (plain.size() != index->mutable_layer()->blocks.size()) state.SkipWithError("layer and map differ");
    benchmark::DoNotOptimize(plain);
    next_lba = lba;
  }
  const double n = static_cast<double>(entries);
  const double put_rate = n / std::chrono::duration<double>(put_time).count();
  const double plain_rate = n / std::chrono::duration<double>(plain_time).count();
  state.counters["put_entries_per_s"] = put_rate;
  state.counters["btree_entries_per_s"] = plain_rate;
  // The entry count cancels out, leaving map time over put time. If 1312 entries take 100 us to
  // put and 50 us in the map, the ratio is 0.5; above 1 the index is the faster one.
  state.counters["put_to_btree"] = put_rate / plain_rate;
}
BENCHMARK(BM_PutDataIndexLayerOf1310);

// Range lookups of 8 LBAs over ten layers of 1310 entries (layer k holds
// the LBAs equal to k modulo 10, so a range is answered by several layers),
// against the same lookups in one B-tree map holding every entry.
void BM_QueryIndexTenLayers(benchmark::State& state) {
  constexpr uint32_t kLayers = 10;
  constexpr uint32_t kRange = 8;
  // Above the highest version stored, which is 10, so the version limit excludes no entry here.
  constexpr int64_t kVersion = 100;
  // The lookups' debug records would be most of what is measured.
  const int log_level = Logger::GetCoreSeverityLvl();
  Logger::SetCoreSeverityLvl(logger::level::info);
  auto index = std::make_shared<RegionIndex>(std::make_unique<NoBackend>());
  absl::btree_map<BlockKey, slotdbpb::RegionBlock> plain;
  object::DataLocation loc;
  // One block per location, so each put adds a single LBA.
  loc.length = 4096;
  loc.block.mutable_chunk()->set_chunk_id((5ULL << 56) | 7);
  for (uint32_t k = 0; k < kLayers; ++k) {
    // Layer k carries version k + 1. For k = 3 and i = 2 the entry is LBA 23 at version 4. Each
    // LBA exists once, and 8 consecutive LBAs fall in 8 different layers.
    loc.version = k + 1;
    for (uint32_t i = 0; i < kLayerEntries; ++i) {
      loc.lba = i * kLayers + k;
      loc.block.mutable_chunk()->set_chunk_lba(loc.lba);
      index->PutDataIndex(loc, 1);
      plain.insert_or_assign(BlockKey{loc.lba, loc.version}, loc.block);
    }
    // Called after the last layer too, so the queries start with all ten layers handled alike.
    index->SealMutableForTest();
  }
  const uint32_t lbas = kLayerEntries * kLayers;
  // The same walk as one layer's lookup, over the single map.
  auto plain_lookup = [&plain](uint32_t lba, int64_t version, uint32_t count, object::VersionBlocks* out) {
    uint64_t limit = static_cast<uint64_t>(lba) + count;
    auto it = plain.lower_bound(BlockKey{lba + count, version});
    while (it != plain.begin()) {
      --it;
      if (it->first.first < lba) break;
      // The first test drops entries at or past the limit, including those of LBA lba + count,
      // which can sort before the starting key when their version is lower.
      if (it->first.first < limit && it->first.second <= version) {
        out->emplace(it->first.first, std::make_pair(it->first.second, it->second));
        // Lowering the limit to the LBA just taken makes the walk skip that LBA's older versions.
        limit = it->first.first;
      }
    }
  };
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds query_time{0};
  std::chrono::nanoseconds plain_time{0};
  int64_t lookups = 0;
  uint32_t seed = 12345;
  for (auto _ : state) {
    // Unsigned arithmetic wraps modulo 2^32, and the fixed seed repeats the same lookups in each
    // run. The low 8 bits are shifted out because they cycle quickly in such a generator. The
    // first lookup starts at LBA 1908.
    seed = seed * 1664525u + 1013904223u;
    // The start is at most 13091, so the range ends at 13098 or below and all 8 LBAs exist. That
    // is what lets the check below demand exactly 8 results.
    const uint32_t lba = (seed >> 8) % (lbas - kRange);
    object::VersionBlocks layered;
    object::VersionBlocks single;
    const Clock::time_point t0 = Clock::now();
    index->QueryIndex(lba, kVersion, kRange, &layered);
    const Clock::time_point t1 = Clock::now();
    plain_lookup(lba, kVersion, kRange, &single);
    const Clock::time_point t2 = Clock::now();
    query_time += t1 - t0;
    plain_time += t2 - t1;
    ++lookups;
    if (layered.size() != kRange || single.size() != kRange) state.SkipWithError("a lookup missed an LBA");
    benchmark::DoNotOptimize(layered);
    benchmark::DoNotOptimize(single);
  }
  const double n = static_cast<double>(lookups);
  const double query_rate = n / std::chrono::duration<double>(query_time).count();
  const double plain_rate = n / std::chrono::duration<double>(plain_time).count();
  state.counters["query_lookups_per_s"] = query_rate;
  state.counters["btree_lookups_per_s"] = plain_rate;
  state.counters["query_to_btree"] = query_rate / plain_rate;
  // Later benchmarks in the same process would otherwise run at the level set above.
  Logger::SetCoreSeverityLvl(log_level);
}
BENCHMARK(BM_QueryIndexTenLayers);

// QueryDataIndex of 8 LBAs answered from the write cache (one layer of 1310
// entries, two versions per LBA: the query skips the newer one), against the
// same lookups in a plain std::map keyed by (LBA, version). Both run in the
// same iterations; the counters report queries per second of each and their
// ratio.
void BM_QueryDataIndexWriteCache8(benchmark::State& state) {
  constexpr uint32_t kRange = 8;
  // 655 LBAs with two versions each make 1310 entries.
  constexpr uint32_t kLbas = kLayerEntries / 2;
  constexpr int64_t kVersion = 5;
  const int log_level = Logger::GetCoreSeverityLvl();
  Logger::SetCoreSeverityLvl(logger::level::info);
  auto index = std::make_shared<RegionIndex>(std::make_unique<NoBackend>());
  std::map<BlockKey, slotdbpb::RegionBlock> plain;
  object::DataLocation loc;
  loc.length = 4096;
  loc.block.mutable_chunk()->set_chunk_id((5ULL << 56) | 7);
  // Version 5 is the one queried and 6 is the newer one to be skipped. There is no seal call here,
  // unlike in the ten-layer benchmark.
  for (int64_t version : {kVersion, kVersion + 1}) {
    loc.version = version;
    for (uint32_t lba = 0; lba < kLbas; ++lba) {
      loc.lba = lba;
      loc.block.mutable_chunk()->set_chunk_lba(lba);
      index->PutDataIndex(loc, 1);
      plain.insert_or_assign(BlockKey{lba, version}, loc.block);
    }
  }
  // Per LBA of the range, the newest entry at or below the version.
  auto plain_lookup = [&plain](uint32_t lba, int64_t version, uint32_t count) {
    // The result is allocated inside the timed call, so the allocation counts toward the map's
    // time.
    auto out = std::make_shared<object::VersionBlocks>();
    for (uint32_t l = lba; l < lba + count; ++l) {
      // Finds the first key past (l, version); the one before it is the greatest key not above it.
      // For l = 3 and version 5 this lands on (3, 6) and steps back to (3, 5).
      auto it = plain.upper_bound(BlockKey{l, version});
      if (it == plain.begin()) continue;
      --it;
      // When LBA l has no version low enough, the step back lands on a smaller LBA, which must not
      // be reported for l.
      if (it->first.first == l) out->emplace(l, std::make_pair(it->first.second, it->second));
    }
    return out;
  };
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds query_time{0};
  std::chrono::nanoseconds plain_time{0};
  int64_t queries = 0;
  uint32_t seed = 4321;
  for (auto _ : state) {
    seed = seed * 1664525u + 1013904223u;
    // Starts run from 0 to 646, so the last LBA touched is at most 653 of 654. With this seed the
    // first query starts at 450.
    const uint32_t lba = (seed >> 8) % (kLbas - kRange);
    RegionIndex::IndexPtr answer;
    // Starts as true so that a callback that never ran fails the check below.
    bool from_db = true;
    const Clock::time_point t0 = Clock::now();
    // The callback writes to locals of this iteration by reference, and the check reads them right
    // afterwards, so it has to run before the call returns. Its error argument is ignored; only
    // the answer and its source are examined.
    index->QueryDataIndex(kVersion, lba, kRange, false,
                          [&answer, &from_db](common::Error, RegionIndex::IndexPtr blocks, bool db) {
                            answer = std::move(blocks);
                            from_db = db;
                          });
    const Clock::time_point t1 = Clock::now();
    std::shared_ptr<object::VersionBlocks> single = plain_lookup(lba, kVersion, kRange);
    const Clock::time_point t2 = Clock::now();
    query_time += t1 - t0;
    plain_time += t2 - t1;
    ++queries;
    // The null test comes first because the later terms dereference the answer.
    if (!answer || from_db || answer->size() != kRange || single->size() != kRange) {
      state.SkipWithError("a query was not answered from the write cache");
    }
    benchmark::DoNotOptimize(answer);
    benchmark::DoNotOptimize(single);
  }
  const double n = static_cast<double>(queries);
  const double query_rate = n / std::chrono::duration<double>(query_time).count();
  const double plain_rate = n / std::chrono::duration<double>(plain_time).count();
  state.counters["query_data_index_per_s"] = query_rate;
  state.counters["std_map_queries_per_s"] = plain_rate;
  // The query count cancels out here as well: the ratio is std::map time over query time, and
  // above 1 the index is faster.
  state.counters["query_to_std_map"] = query_rate / plain_rate;
  Logger::SetCoreSeverityLvl(log_level);
}
BENCHMARK(BM_QueryDataIndexWriteCache8);

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
