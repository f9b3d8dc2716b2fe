// Versioned point writes, reads at a version and paged scans against plain
// RocksDB on the same stored bytes, in the same run. Each benchmark
// alternates batches of the kinds it compares and reports their rates and
// ratios (versioned / plain; 1.0 means no overhead). Reads compare with two
// baselines: a plain Get of the exact stored key (which a versioned read
// cannot know; its database has a whole-key bloom filter) and a plain
// iterator's SeekForPrev, the same lookup done by hand. Reads run over one
// file or over several files of random entries (runs:R), with and without
// the user-key prefix filter (user_key_filter:F).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "kv/tolmdb/db/db.h"

namespace zelbo::tolm::kv::db {
namespace {

constexpr int kKeys = 20000;
constexpr int kVersions = 4;  // versions 10, 20, 30, 40 of every key
constexpr int kBatch = 1000;
const std::string kValue(100, 'v');

std::string UserKey(int k) {
  std::string key;
  StringAppender(&key, 13) << 'D' << int64_t{7} << static_cast<uint32_t>(k);
  return key;
}

// Two databases in a scratch directory on RocksDB's default environment, so
// the figures measure the versioned layer, not the file-system backend.
class Bench {
 public:
  // user_key_filter: the versioned database has the user-key prefix filter.
  explicit Bench(bool user_key_filter = false) {
    std::string tmpl = (boost::filesystem::temp_directory_path() / "tolmdb-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    boost::filesystem::current_path(dir_);
    Configs c("");
    c.db_fs_type = 1;
    FS::GlobalInit(c, 2);  // "PosixEnv": no env of ours
    Options versioned_options(1);
    Options plain_options(1);
    Options iter_options(1);
    for (Options* o : {&versioned_options, &plain_options, &iter_options}) {
      o->cf_options.disable_auto_compactions = true;  // the files stay as loaded
    }
    if (user_key_filter) versioned_options.UseUserKeyFilter();
    rocksdb::BlockBasedTableOptions whole_key;
    whole_key.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10, false));
    plain_options.cf_options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(whole_key));
    if (!DB::Open(versioned_options, 1, &versioned).ok() || !DB::Open(plain_options, 2, &plain).ok() ||
        !DB::Open(iter_options, 3, &plain_iter).ok()) {
      std::abort();
    }
  }
  ~Bench() {
    versioned->Close().PermitUncheckedError();
    plain->Close().PermitUncheckedError();
    plain_iter->Close().PermitUncheckedError();
    versioned.reset();
    plain.reset();
    plain_iter.reset();
    boost::system::error_code ec;
    boost::filesystem::current_path("/", ec);
    boost::filesystem::remove_all(dir_, ec);
  }

  // Every (key, version) entry; with runs > 1 in a random order, flushed in
  // `runs` equal parts, so that each file holds a random share of the
  // entries, as updates spread over time leave them.
  void Load(int runs = 1) {
    std::vector<std::pair<int, uint64_t>> entries;
    for (int k = 0; k < kKeys; ++k) {
      for (int i = 1; i <= kVersions; ++i) entries.emplace_back(k, static_cast<uint64_t>(i) * 10);
    }
    if (runs > 1) std::shuffle(entries.begin(), entries.end(), std::mt19937(7));
    const size_t per_run = (entries.size() + static_cast<size_t>(runs) - 1) / static_cast<size_t>(runs);
    for (size_t n = 0; n < entries.size(); ++n) {
      const auto& [k, v] = entries[n];
      versioned->Put(kDefaultWriteOptions, versioned->DefaultColumnFamily(), UserKey(k), v, kValue)
          .PermitUncheckedError();
      plain->Put(kDefaultWriteOptions, VersionedSliceEncode(UserKey(k), v, kKeyTypeValue), kValue)
          .PermitUncheckedError();
      plain_iter->Put(kDefaultWriteOptions, VersionedSliceEncode(UserKey(k), v, kKeyTypeValue), kValue)
          .PermitUncheckedError();
      if ((n + 1) % per_run == 0 || n + 1 == entries.size()) {
        versioned->Flush(rocksdb::FlushOptions()).PermitUncheckedError();
        plain->Flush(rocksdb::FlushOptions()).PermitUncheckedError();
        plain_iter->Flush(rocksdb::FlushOptions()).PermitUncheckedError();
      }
    }
  }

  std::shared_ptr<DB> versioned;
  std::shared_ptr<DB> plain;
  // The iterator baseline has a database of its own, so that each database
  // serves one kind of read and none gets more of the caches than another.
  std::shared_ptr<DB> plain_iter;

 private:
  std::string dir_;
};

using Clock = std::chrono::steady_clock;

void ReportRates(benchmark::State& state, double versioned_s, double get_s, double iter_s, int64_t ops) {
  const double v_rate = static_cast<double>(ops) / versioned_s;
  const double g_rate = static_cast<double>(ops) / get_s;
  const double i_rate = static_cast<double>(ops) / iter_s;
  state.counters["versioned_ops_per_s"] = v_rate;
  state.counters["plain_get_ops_per_s"] = g_rate;
  state.counters["plain_iter_ops_per_s"] = i_rate;
  state.counters["ratio_to_get"] = v_rate / g_rate;
  state.counters["ratio_to_iter"] = v_rate / i_rate;
}

void Report(benchmark::State& state, double versioned_s, double plain_s, int64_t ops) {
  double v_rate = static_cast<double>(ops) / versioned_s;
  double p_rate = static_cast<double>(ops) / plain_s;
  state.counters["versioned_ops_per_s"] = v_rate;
  state.counters["plain_ops_per_s"] = p_rate;
  state.counters["ratio"] = v_rate / p_rate;
}

void BM_PointWrites(benchmark::State& state) {
  Bench bench;
  double vs = 0, ps = 0;
  int64_t ops = 0;
  uint64_t version = 1;
  int k = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto s = bench.versioned->Put(kDefaultWriteOptions, bench.versioned->DefaultColumnFamily(),
                                    UserKey((k + i) % kKeys), version, kValue);
      benchmark::DoNotOptimize(s);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto s = bench.plain->Put(kDefaultWriteOptions,
                                VersionedSliceEncode(UserKey((k + i) % kKeys), version, kKeyTypeValue), kValue);
      benchmark::DoNotOptimize(s);
    }
    auto t2 = Clock::now();
    vs += std::chrono::duration<double>(t1 - t0).count();
    ps += std::chrono::duration<double>(t2 - t1).count();
    ops += kBatch;
    k += kBatch;
    if (k >= kKeys) {
      k = 0;
      ++version;
    }
  }
  Report(state, vs, ps, ops);
}

void BM_ReadsAtVersion(benchmark::State& state) {
  Bench bench(state.range(0) != 0);
  bench.Load(static_cast<int>(state.range(1)));
  std::mt19937 rng(1);
  double vs = 0, gs = 0, is = 0;
  int64_t ops = 0;
  std::string value;
  std::vector<std::pair<int, uint64_t>> reads(kBatch);
  uint64_t round = 0;
  for (auto _ : state) {
    // A read at 10..49 sees the newest of 10, 20, 30, 40 at or below it;
    // the plain Get asks for exactly that entry, the plain iterator looks
    // for it as the versioned read does.
    for (auto& r : reads) r = {static_cast<int>(rng() % kKeys), 10 + rng() % 40};
    auto versioned = [&] {
      for (const auto& [key, at] : reads) {
        auto s =
            bench.versioned->Get(kDefaultReadOptions, bench.versioned->DefaultColumnFamily(), UserKey(key), at, &value);
        if (!s.ok()) state.SkipWithError("versioned read failed");
      }
    };
    auto plain_get = [&] {
      for (const auto& [key, at] : reads) {
        auto s = bench.plain->Get(kDefaultReadOptions, VersionedSliceEncode(UserKey(key), at / 10 * 10, kKeyTypeValue),
                                  &value);
        if (!s.ok()) state.SkipWithError("plain read failed");
      }
    };
    auto plain_iter = [&] {
      for (const auto& [key, at] : reads) {
        std::unique_ptr<rocksdb::Iterator> it(bench.plain_iter->NewIterator(kDefaultReadOptions));
        it->SeekForPrev(VersionedSliceEncode(UserKey(key), at, kKeyTypeDeletion));
        if (!it->Valid()) state.SkipWithError("plain iterator read failed");
        value.assign(it->value().data(), it->value().size());
      }
    };
    // The kinds take turns at going first, so none always finds the caches
    // warmed by another.
    const std::function<void()> kinds[] = {versioned, plain_get, plain_iter};
    double* totals[] = {&vs, &gs, &is};
    for (int i = 0; i < 3; ++i) {
      const int k = static_cast<int>((round + i) % 3);
      const auto t0 = Clock::now();
      kinds[k]();
      *totals[k] += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    ++round;
    ops += kBatch;
  }
  ReportRates(state, vs, gs, is, ops);
}

// Pages of 100 keys at a version through the whole key space, against one
// plain iterator pass that keeps the newest entry at or below the version of
// each key, the same work done by hand.
void BM_PagedScan(benchmark::State& state) {
  Bench bench;
  bench.Load();
  constexpr int kPage = 100;
  constexpr uint64_t kAt = 25;  // sees version 20 of every key
  const std::string prefix = "D";
  double vs = 0, ps = 0;
  int64_t ops = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string start = prefix;
    bool skip = false;
    int64_t listed = 0;
    for (;;) {
      std::vector<std::string> keys, values;
      std::string last;
      auto s = bench.versioned->List(kDefaultReadOptions, bench.versioned->DefaultColumnFamily(), kAt, prefix, start,
                                     kPage, &keys, &values, &last, skip);
      if (!s.ok()) state.SkipWithError("versioned list failed");
      listed += static_cast<int64_t>(keys.size());
      if (static_cast<int>(keys.size()) < kPage) break;
      start = last;
      skip = true;
    }
    auto t1 = Clock::now();
    int64_t plain_listed = 0;
    {
      std::unique_ptr<rocksdb::Iterator> it(bench.plain->NewIterator(kDefaultReadOptions));
      std::string cur_key, cur_value;
      for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
        rocksdb::Slice user_key;
        uint64_t version = 0;
        VersionedSliceDecode(it->key(), &user_key, &version, nullptr);
        if (version > kAt) continue;
        if (cur_key != user_key) {
          if (!cur_key.empty()) ++plain_listed;
          cur_key.assign(user_key.data(), user_key.size());
        }
        cur_value.assign(it->value().data(), it->value().size());
      }
      if (!cur_key.empty()) ++plain_listed;
    }
    auto t2 = Clock::now();
    if (listed != kKeys || plain_listed != kKeys) state.SkipWithError("a scan missed keys");
    vs += std::chrono::duration<double>(t1 - t0).count();
    ps += std::chrono::duration<double>(t2 - t1).count();
    ops += kKeys;
  }
  Report(state, vs, ps, ops);
}

BENCHMARK(BM_PointWrites)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadsAtVersion)
    ->ArgNames({"user_key_filter", "runs"})
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_PagedScan)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace zelbo::tolm::kv::db
