// ReadBlockIndex over 256 LBAs of three versions each, against a plain
// iterator that walks the same keys without decoding them, in the same run:
// the rates of both in entries/s and their ratio (read / plain; 1.0 means
// decoding, filtering and merging cost nothing). The capacity scans of a
// region of 1,048,576 LBAs (the single and all snapshot capacities' counts
// and the total LBA count) against the same plain walk of its keys.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/metaindex/meta_index.h"
#include "kv/quarnode/slot/db_instance.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/tolmdb/db/db.h"
#include "kv/tolmdb/fs/fs.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {
namespace {

constexpr int64_t kRegion = 7;
constexpr uint32_t kLbas = 256;
constexpr int64_t kVersions = 3;

// One slot database in a scratch directory on the local file-system backend,
// with its block index loaded (`lbas` LBAs of `versions` versions each) and
// flushed.
class Bench {
 public:
  explicit Bench(uint32_t lbas = kLbas, int64_t versions = kVersions) {
    std::string tmpl = (boost::filesystem::temp_directory_path() / "slotdb-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    boost::filesystem::current_path(dir_);
    Configs c("quarnode");
    c.db_fs_type = 1;
    c.qn_vantrel_client_num = 1;
    if (kv::db::FS::GlobalInit(c, 1) != 0) std::abort();
    handle_ = std::make_shared<MetaIndexDB>(1);
    handle_->SetReportState([](SlotStatus_State) {});
    if (!handle_->Open(1, "slots", nullptr).ok()) std::abort();
    db = std::make_shared<SlotDB>();
    if (!db->Open(handle_).ok()) std::abort();
    constexpr uint32_t kBatch = 65536;
    for (int64_t v = 1; v <= versions; ++v) {
      for (uint32_t first = 0; first < lbas; first += kBatch) {
        object::VersionBlocks blocks;
        for (uint32_t lba = first; lba < lbas && lba - first < kBatch; ++lba) {
          slotdbpb::RegionBlock b;
          b.mutable_chunk()->set_chunk_id(static_cast<uint64_t>(v) << 32 | lba);
          b.mutable_chunk()->set_chunk_lba(lba);
          b.mutable_chunk()->set_crc32(lba * 2654435761u);
          blocks[lba] = {v, b};
        }
        if (!db->WriteRegionVersionBlocks(kRegion, v, blocks).ok()) std::abort();
      }
    }
    if (!db->Flush().ok()) std::abort();
  }
  ~Bench() {
    db->Close();
    db.reset();
    handle_.reset();
    kv::db::FS::GlobalShut();
    boost::system::error_code ec;
    boost::filesystem::current_path("/", ec);
    boost::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<SlotDB> db;

 private:
  std::string dir_;
  std::shared_ptr<MetaIndexDB> handle_;
};

using Clock = std::chrono::steady_clock;

// The baseline: every key from `start` read, nothing parsed; the count in
// `walked`.
common::Error PlainWalk(const SlotDB& db, const rocksdb::ReadOptions& ro, const std::string& start, int64_t* walked) {
  return db.db_instance()->Iterate(ro, start, [walked](rocksdb::Iterator* it) {
    for (; it->Valid(); it->Next()) {
      benchmark::DoNotOptimize(it->key().data());
      benchmark::DoNotOptimize(it->value().data());
      ++*walked;
    }
  });
}

void BM_ReadBlockIndex(benchmark::State& state) {
  // A server logs at info: per-entry debug lines are not what is measured.
  const int level = Logger::GetCoreSeverityLvl();
  Logger::SetCoreSeverityLvl(logger::level::info);
  Bench bench;
  VersionFilter none;
  const std::string start = communal::db::RegionDataIndexVersionKey(kRegion, 0, 1, kv::db::kKeyTypeValue);
  const std::string end = communal::db::RegionDataIndexVersionKey(kRegion, kLbas, 0, kv::db::kKeyTypeValue);
  rocksdb::Slice upper(end);
  rocksdb::ReadOptions ro;
  ro.iterate_upper_bound = &upper;
  double read_s = 0;
  double plain_s = 0;
  int64_t entries = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    object::VersionBlocks blocks;
    if (!bench.db->ReadBlockIndex(kRegion, 0, kVersions, kLbas, none, &blocks).ok() || blocks.size() != kLbas) {
      state.SkipWithError("ReadBlockIndex failed");
      return;
    }
    benchmark::DoNotOptimize(blocks);
    auto t1 = Clock::now();
    int64_t walked = 0;
    common::Error err = PlainWalk(*bench.db, ro, start, &walked);
    auto t2 = Clock::now();
    if (!err.ok() || walked != kLbas * kVersions) {
      state.SkipWithError("plain walk failed");
      return;
    }
    read_s += std::chrono::duration<double>(t1 - t0).count();
    plain_s += std::chrono::duration<double>(t2 - t1).count();
    entries += walked;
  }
  const double read_rate = static_cast<double>(entries) / read_s;
  const double plain_rate = static_cast<double>(entries) / plain_s;
  state.counters["read_entries_per_s"] = read_rate;
  state.counters["plain_entries_per_s"] = plain_rate;
  state.counters["ratio"] = read_rate / plain_rate;
  Logger::SetCoreSeverityLvl(level);
}

BENCHMARK(BM_ReadBlockIndex)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

constexpr uint32_t kCapacityLbas = uint32_t{1} << 20;

// Each capacity scan and the plain walk of the same keys, timed apart in
// each iteration: the rates in entries/s and each scan's ratio to the walk.
void BM_CapacityScans(benchmark::State& state) {
  const int level = Logger::GetCoreSeverityLvl();
  Logger::SetCoreSeverityLvl(logger::level::info);
  Bench bench(kCapacityLbas, 1);
  const std::string start = communal::db::RegionDataIndexVersionKey(kRegion, 0, 1, kv::db::kKeyTypeValue);
  const std::string end = communal::db::RegionDataIndexVersionKey(kRegion + 1, 0, 0, kv::db::kKeyTypeValue);
  rocksdb::Slice upper(end);
  rocksdb::ReadOptions ro;
  ro.iterate_upper_bound = &upper;
  double plain_s = 0, single_s = 0, all_s = 0, total_s = 0;
  int64_t entries = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int64_t walked = 0;
    common::Error err = PlainWalk(*bench.db, ro, start, &walked);
    auto t1 = Clock::now();
    int64_t single = 0;
    common::Error single_err = bench.db->ComputerVersionRangeValidLba(kRegion, 0, 1, &single);
    auto t2 = Clock::now();
    std::map<int64_t, int64_t> ranges = {{1, 1}};
    int64_t current = 0;
    common::Error all_err = bench.db->ComputerVersionRangeValidLba(kRegion, &ranges, &current);
    auto t3 = Clock::now();
    int64_t total = 0;
    common::Error total_err = bench.db->ComputerRegionTotalLba(kRegion, &total);
    auto t4 = Clock::now();
    if (!err.ok() || !single_err.ok() || !all_err.ok() || !total_err.ok() || walked != kCapacityLbas ||
        single != kCapacityLbas || ranges[1] != kCapacityLbas || total != kCapacityLbas) {
      state.SkipWithError("a capacity scan failed or miscounted");
      return;
    }
    plain_s += std::chrono::duration<double>(t1 - t0).count();
    single_s += std::chrono::duration<double>(t2 - t1).count();
    all_s += std::chrono::duration<double>(t3 - t2).count();
    total_s += std::chrono::duration<double>(t4 - t3).count();
    entries += walked;
  }
  const auto rate = [&](double s) { return static_cast<double>(entries) / s; };
  state.counters["plain_entries_per_s"] = rate(plain_s);
  state.counters["single_entries_per_s"] = rate(single_s);
  state.counters["all_entries_per_s"] = rate(all_s);
  state.counters["total_entries_per_s"] = rate(total_s);
  state.counters["single_ratio"] = plain_s / single_s;
  state.counters["all_ratio"] = plain_s / all_s;
  state.counters["total_ratio"] = plain_s / total_s;
  Logger::SetCoreSeverityLvl(level);
}

BENCHMARK(BM_CapacityScans)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zelbo::tolm::kv::qn
