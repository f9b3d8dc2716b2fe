/*
 * Runs the versioned database against RocksDB on a local directory tree whose reads and appends
 * can be made to fail. The fixture starts the pool before a test builds its options, because
 * building them already asks for an environment; OpenDb or OpenWith then fills db, and CloseDb
 * releases it so that a test can reopen the same directory. Tests check results from two sides:
 * GetAt and List show what a reader sees, while Entries and VersionsOf show what is physically
 * stored. Compaction tests need both, since a registered range changes what reads return before
 * the entries are gone. Fault tests arm the injector, check what a failed operation leaves behind,
 * heal it and run the same work again.
 */
#include "kv/tolmdb/db/db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/statistics.h>
#include <rocksdb/table.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kv/tolmdb/testing/faulty_local_fs.h"
#include "kv/tolmdb/testing/test_dir.h"

namespace zelbo::tolm::kv::db {
namespace {

using rocksdb::Status;
using test::FaultFs;

// The largest version there is. As a read bound it admits every entry, so a read at kMax returns
// the newest state of a key; the "extremes" compaction case also stores an entry at it.
constexpr uint64_t kMax = UINT64_MAX;

// A database "index-17" on the local tree (pool 3, "DBFS") behind a fault
// injector.
class VersionedDbTest : public ::testing::Test {
 protected:
  // The file system state is global to the process, so it is reset before the pool starts. All of
  // this has to happen before the first Options object, whose constructor already obtains the
  // environment.
  void SetUp() override {
    FS::ResetForTest();
    ASSERT_EQ(0, faulty.StartPool(1));  // one backend: faulty.at(0)
  }
  // The database goes first, because an open instance still works through the environment; the
  // hook and the global state are cleared after that, so the next test starts from nothing.
  void TearDown() override {
    CloseDb();
    SetMakeFsHookForTest(nullptr);
    FS::ResetForTest();
  }

  // Every block read reaches the backend, so read faults are seen.
  static Options MakeOptions() {
    // Pool 3 gives the "pool-3" part of the paths that tests check or remove on disk.
    Options o(3);
    rocksdb::BlockBasedTableOptions t;
    t.no_block_cache = true;
    // Small blocks spread the data over many reads, so a fault armed for after 20 or 30 reads
    // stops a scan part way rather than before its start or after its end.
    t.block_size = 256;
    o.cf_options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    return o;
  }
  // The prefix filters a column family can have: none, the slot database's
  // (first byte, with a bloom filter), the user-key filter.
  enum Filter { kNoFilter, kFirstByteFilter, kUserKeyFilter };
  static Options FilteredOptions(Filter f) {
    Options o = MakeOptions();
    o.cf_options.disable_auto_compactions = true;  // every flush stays a file of its own
    if (f == kUserKeyFilter) o.UseUserKeyFilter();
    if (f == kFirstByteFilter) {
      o.cf_options.prefix_extractor.reset(rocksdb::NewCappedPrefixTransform(1));
      // The table options are copied out of the existing factory and changed there. A factory
      // built from fresh options would lose the missing block cache and the small blocks set by
      // MakeOptions.
      rocksdb::BlockBasedTableOptions t = *o.cf_options.table_factory->GetOptions<rocksdb::BlockBasedTableOptions>();
      t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10, false));
      o.cf_options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    }
    return o;
  }
  // The environment's error is checked first, as the database expects from its callers. The open's
  // own status is returned unchecked, so a test can also expect a failure. A database already held
  // in db must be closed before the same index is opened again.
  Status OpenWith(const Options& o) {
    EXPECT_EQ(0, o.env->err());
    return DB::Open(o, 17, &db);
  }
  // A different index means a different directory, which lets one test use several unrelated
  // databases one after another.
  Status OpenDb(bool read_only = false, int index = 17) {
    Options o = MakeOptions();
    EXPECT_EQ(0, o.env->err());
    return read_only ? DB::OpenForReadOnly(o, index, &db) : DB::Open(o, index, &db);
  }
  // Does nothing without a database, so TearDown can call it after a test that closed its own. The
  // status of Close is dropped on purpose: some tests close an instance whose writes were made to
  // fail, and what matters there is that the directory can be opened again.
  void CloseDb() {
    if (!db) return;
    db->Close().PermitUncheckedError();
    db.reset();
  }
  FaultFs& Fault() { return *faulty.at(0); }
  rocksdb::ColumnFamilyHandle* Cf() { return db->DefaultColumnFamily(); }

  std::string GetAt(const std::string& key, uint64_t v, uint64_t* found = nullptr) {
    std::string value;
    uint64_t version = 0;
    Status s = db->Get(kDefaultReadOptions, Cf(), key, v, &value, &version);
    if (s.IsNotFound()) return "<none>";
    if (!s.ok()) return "<" + s.ToString() + ">";
    if (found) *found = version;
    return value;
  }
  // Every entry of the column family: (user key, version, type).
  std::vector<std::tuple<std::string, uint64_t, int>> Entries() {
    // A plain iterator knows nothing of visibility or registered ranges, so superseded versions
    // and deletion markers are all returned. Every key is decoded as a versioned key, so this does
    // not suit a test that also stores plain keys in the column family.
    std::vector<std::tuple<std::string, uint64_t, int>> out;
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(kDefaultReadOptions, Cf()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      VersionedSlice vs(it->key());
      out.emplace_back(vs.user_key.ToString(), vs.version, static_cast<int>(vs.type));
    }
    // Valid() turns false at the end and on an error alike; without this check a broken scan would
    // look like a short but complete list.
    EXPECT_TRUE(it->status().ok());
    return out;
  }
  // The versions come out ascending, the order in which entries of one user key are stored.
  // Markers count as well, so a version with both a value and a marker appears twice.
  std::vector<uint64_t> VersionsOf(const std::string& key) {
    std::vector<uint64_t> out;
    for (const auto& [k, v, t] : Entries()) {
      if (k == key) out.push_back(v);
    }
    return out;
  }

  // Members are destroyed from the last to the first, so the database goes before the fault
  // backend, and the working directory, which the relative paths below depend on, outlives both.
  test::ScopedWorkDir dir;
  test::FaultyLocalFs faulty;
  std::shared_ptr<DB> db;
};

TEST_F(VersionedDbTest, OptionsAndDirectories) {
  Options o(7);
  EXPECT_EQ("DBFS", o.fs_name);
  EXPECT_TRUE(o.db_options.create_if_missing);
  EXPECT_TRUE(o.db_options.create_missing_column_families);
  ASSERT_NE(nullptr, o.env);
  EXPECT_EQ(o.env.get(), o.db_options.env);

  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  Options two(3);
  std::vector<rocksdb::ColumnFamilyDescriptor> cfs = {{"default", two.cf_options}, {"extra", two.cf_options}};
  ASSERT_TRUE(DB::Open(two, 17, cfs, &handles, &db).ok());
  // The open also creates the "ranges" column family, but the caller gets one handle for each
  // descriptor it passed, hence 2 and not 3.
  EXPECT_EQ(2u, handles.size());
  EXPECT_EQ("extra", handles[1]->GetName());
  EXPECT_TRUE(boost::filesystem::exists("tolm_db_local_fs/pool-3/DBFS/index-17/CURRENT"));
  // The name handed to RocksDB is relative to the environment's file system. A directory right
  // here in the working directory would mean that files were written past the environment.
  EXPECT_FALSE(boost::filesystem::exists("index-17"));
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, handles[1], "k", 4, "v").ok());
  CloseDb();

  // Without an environment: "DBFS/qn/index-17" below the working directory.
  Configs c("");
  c.db_fs_type = 1;
  ASSERT_EQ(0, FS::GlobalInit(c, 2));  // PosixEnv
  Options plain(3);
  EXPECT_EQ(nullptr, plain.env);
  EXPECT_EQ(rocksdb::Env::Default(), plain.db_options.env);
  ASSERT_TRUE(DB::Open(plain, 17, &db).ok());
  EXPECT_TRUE(boost::filesystem::exists("DBFS/qn/index-17/CURRENT"));
  CloseDb();

  // A read-only open of nothing fails and leaves the result as it was.
  auto sentinel = std::shared_ptr<DB>();
  Options ro(3);
  // Index 18 was never created, so a read-only open has nothing to read; create_if_missing, which
  // the options force on, does not change that.
  Status s = DB::OpenForReadOnly(ro, 18, &sentinel);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(nullptr, sentinel);
}

TEST_F(VersionedDbTest, VisibilityAtVersions) {
  ASSERT_TRUE(OpenDb().ok());
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "K", 5, "a").ok());
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "K", 9, "b").ok());
  ASSERT_TRUE(db->Delete(kDefaultWriteOptions, Cf(), "K", 7).ok());
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "L", 5, "x").ok());
  ASSERT_TRUE(db->Delete(kDefaultWriteOptions, Cf(), "L", 5).ok());  // the marker sorts after the value
  struct Case {
    const char* key;
    uint64_t at;
    const char* value;
    uint64_t found;
  };
  // K holds a value at 5, a marker at 7 and a value at 9. A read at 8 finds the marker as the
  // newest entry at or below 8 and reports nothing; it must not fall back to the value at 5. J
  // sorts before all stored keys and M after them, so these two cases check that a read does not
  // pick up a neighbour's entry.
  for (Case c : {Case{"K", 4, "<none>", 0}, Case{"K", 5, "a", 5}, Case{"K", 6, "a", 5}, Case{"K", 7, "<none>", 0},
                 Case{"K", 8, "<none>", 0}, Case{"K", 9, "b", 9}, Case{"K", kMax, "b", 9}, Case{"L", 5, "<none>", 0},
                 Case{"L", kMax, "<none>", 0}, Case{"J", kMax, "<none>", 0}, Case{"M", kMax, "<none>", 0}}) {
    uint64_t found = 0;
    EXPECT_EQ(c.value, GetAt(c.key, c.at, &found)) << c.key << "@" << c.at;
    EXPECT_EQ(c.found, found) << c.key << "@" << c.at;
  }
  std::string v;
  // RawGet asks for the value entry at exactly this version. What is stored at 7 is a marker,
  // which has a different encoded key, so the answer is NotFound.
  EXPECT_TRUE(db->RawGet(kDefaultReadOptions, Cf(), "K", 7, &v).IsNotFound());
  ASSERT_TRUE(db->RawGet(kDefaultReadOptions, Cf(), "K", 5, &v).ok());
  EXPECT_EQ("a", v);
  ASSERT_TRUE(db->Get(kDefaultReadOptions, Cf(), "K", 6, &v).ok());
  EXPECT_EQ("a", v);
}

TEST_F(VersionedDbTest, VersionZeroIsRefusedAndNothingWritten) {
  ASSERT_TRUE(OpenDb().ok());
  const uint64_t zero = 0;
  std::vector<Status> results;
  results.push_back(db->Put(kDefaultWriteOptions, Cf(), "K", zero, "v"));
  results.push_back(db->Delete(kDefaultWriteOptions, Cf(), "K", zero));
  WriteBatch batch;
  results.push_back(batch.Put(Cf(), "K", zero, "v"));
  results.push_back(batch.Delete(Cf(), "K", zero));
  for (const Status& s : results) {
    EXPECT_TRUE(s.IsInvalidArgument());
    EXPECT_EQ("Invalid argument: version must be greater than 0.", s.ToString());
  }
  // A refused operation must leave no trace in the batch: the count stays 0, and writing the batch
  // succeeds without storing anything.
  EXPECT_EQ(0u, batch.Count());
  ASSERT_TRUE(db->Write(kDefaultWriteOptions, &batch).ok());
  EXPECT_TRUE(Entries().empty());
}

TEST_F(VersionedDbTest, BatchesAndPlainOperationsStayAvailable) {
  ASSERT_TRUE(OpenDb().ok());
  WriteBatch batch;
  // The integer version selects the versioned overload. A call without one, as for "plain" below,
  // reaches RocksDB's own operation and stores the key as given, with no version added.
  ASSERT_TRUE(batch.Put(Cf(), "K", 3, "three").ok());
  ASSERT_TRUE(batch.Delete(Cf(), "K", 4).ok());
  ASSERT_TRUE(batch.Put(Cf(), "plain", "p").ok());  // the base operations
  ASSERT_TRUE(db->Write(kDefaultWriteOptions, &batch).ok());
  EXPECT_EQ("three", GetAt("K", 3));
  EXPECT_EQ("<none>", GetAt("K", 4));
  std::string v;
  ASSERT_TRUE(db->Get(kDefaultReadOptions, Cf(), "plain", &v).ok());
  EXPECT_EQ("p", v);
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, "plain2", "q").ok());
  ASSERT_TRUE(db->Get(kDefaultReadOptions, "plain2", &v).ok());
  ASSERT_TRUE(db->Delete(kDefaultWriteOptions, "plain2").ok());
  EXPECT_TRUE(db->Get(kDefaultReadOptions, "plain2", &v).IsNotFound());
  rocksdb::WriteBatch raw;
  ASSERT_TRUE(raw.Put("plain3", "r").ok());
  ASSERT_TRUE(db->Write(kDefaultWriteOptions, &raw).ok());
  EXPECT_FALSE(db->IsDBStopped());
  db->ForceStoppedForTest(true);
  EXPECT_TRUE(db->IsDBStopped());
}

TEST_F(VersionedDbTest, ListingAtAVersion) {
  ASSERT_TRUE(OpenDb().ok());
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "K1", 3, "k1@3").ok());
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "K1", 8, "k1@8").ok());
  ASSERT_TRUE(db->Delete(kDefaultWriteOptions, Cf(), "K2", 2).ok());
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "K2", 4, "k2@4").ok());
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "X1", 1, "other prefix").ok());

  struct Case {
    uint64_t at;
    int limit;
    std::string start;
    bool skip;
    std::vector<std::string> keys;
    std::vector<std::string> values;
    std::vector<uint64_t> versions;
  };
  // At 6, K1 shows its entry 3 because 8 is too new. At 3, K2 is missing because all it has by
  // then is the marker at 2, and at 2 K1 has no entry yet either. The limit 1 case and the one
  // after it form a page and its successor: the second starts at K1, skips it and continues with
  // K2. X1 stays out because of the prefix.
  const std::vector<Case> cases = {
      {6, 10, "K", false, {"K1", "K2"}, {"k1@3", "k2@4"}, {3, 4}},
      {3, 10, "K", false, {"K1"}, {"k1@3"}, {3}},
      {kMax, 10, "K", false, {"K1", "K2"}, {"k1@8", "k2@4"}, {8, 4}},
      {2, 10, "K", false, {}, {}, {}},
      {6, 1, "K", false, {"K1"}, {"k1@3"}, {3}},
      {6, 1, "K1", true, {"K2"}, {"k2@4"}, {4}},
      {6, 10, "K2", true, {}, {}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::vector<std::string> keys, values;
    std::vector<uint64_t> versions;
    std::string last;
    ASSERT_TRUE(
        db->List(kDefaultReadOptions, Cf(), c.at, "K", c.start, c.limit, &keys, &values, &versions, &last, c.skip)
            .ok());
    EXPECT_EQ(c.keys, keys) << i;
    EXPECT_EQ(c.values, values) << i;
    EXPECT_EQ(c.versions, versions) << i;
    EXPECT_EQ(c.keys.empty() ? "" : c.keys.back(), last) << i;
  }
  // Limit 0 appends nothing and reports what keys already held.
  std::vector<std::string> keys = {"earlier"}, values;
  std::string last;
  ASSERT_TRUE(db->List(kDefaultReadOptions, Cf(), 6, "K", "K", 0, &keys, &values, &last, false).ok());
  EXPECT_EQ("earlier", last);
  EXPECT_EQ(1u, keys.size());
  // The newest-version form.
  keys.clear();
  ASSERT_TRUE(db->List(kDefaultReadOptions, Cf(), "", "", 10, &keys, nullptr, false).ok());
  EXPECT_EQ((std::vector<std::string>{"K1", "K2", "X1"}), keys);
}

// A model of the written entries: user key -> version -> value (empty
// optional for a marker).
using Model = std::map<std::string, std::map<uint64_t, std::optional<std::string>>>;

// Restates the visibility rule independently of the database. upper_bound gives the first version
// above `at`, and the one before it is the newest at or below. With versions 3 and 8 and at = 6 it
// lands on 8 and steps back to 3; at = 2 lands on the first entry, so nothing is visible. A marker
// in that place also means nothing, without looking at older versions.
std::optional<std::pair<uint64_t, std::string>> Visible(const Model& m, const std::string& key, uint64_t at) {
  auto k = m.find(key);
  if (k == m.end()) return std::nullopt;
  auto it = k->second.upper_bound(at);
  if (it == k->second.begin()) return std::nullopt;
  --it;
  if (!it->second) return std::nullopt;
  return std::make_pair(it->first, *it->second);
}

TEST_F(VersionedDbTest, PagesEqualTheFullListing) {
  ASSERT_TRUE(OpenDb().ok());
  // Build the model from the database itself: raw entries are the truth.
  std::mt19937 rng(7);
  for (int k = 0; k < 60; ++k) {
    std::string key = fmt::format("P{:04d}", k);
    for (int i = 0, n = 1 + static_cast<int>(rng() % 5); i < n; ++i) {
      // Versions from 1 to 20 can repeat within a key. A second value at a version replaces the
      // first, but a value and a marker at one version are both stored, and the marker wins even
      // if the value was written later. That is why the model is read back from the entries
      // instead of being tracked in write order.
      uint64_t v = 1 + rng() % 20;
      if (rng() % 4 == 0) {
        ASSERT_TRUE(db->Delete(kDefaultWriteOptions, Cf(), key, v).ok());
      } else {
        ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), key, v, fmt::format("{}@{}#{}", key, v, i)).ok());
      }
    }
  }
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "Q0000", 1, "other prefix").ok());
  ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
  Model m;
  {
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(kDefaultReadOptions, Cf()));
    for (it->Seek("P"); it->Valid() && it->key().starts_with("P"); it->Next()) {
      VersionedSlice vs(it->key());
      // At one version the marker comes after the value and wins.
      auto& slot = m[vs.user_key.ToString()][vs.version];
      if (vs.type == kKeyTypeDeletion) {
        slot = std::nullopt;
      } else {
        slot = it->value().ToString();
      }
    }
  }
  for (uint64_t at : {uint64_t{1}, uint64_t{7}, uint64_t{13}, kMax}) {
    std::vector<std::string> want_keys, want_values;
    for (const auto& [key, versions] : m) {
      if (auto vis = Visible(m, key, at)) {
        want_keys.push_back(key);
        want_values.push_back(vis->second);
      }
    }
    std::vector<std::string> full_keys, full_values;
    ASSERT_TRUE(db->List(kDefaultReadOptions, Cf(), at, "P", "P", 1000, &full_keys, &full_values, false).ok());
    EXPECT_EQ(want_keys, full_keys) << at;
    EXPECT_EQ(want_values, full_values) << at;
    for (int page : {1, 2, 3, 7}) {
      std::vector<std::string> keys, values;
      // The first page starts at the prefix itself without skipping. From then on `last` is both
      // the start passed in and the output of the same call, so List has to be done with the start
      // before it overwrites it.
      std::string last = "P";
      bool skip = false;
      for (int round = 0; round < 200; ++round) {
        size_t before = keys.size();
        ASSERT_TRUE(db->List(kDefaultReadOptions, Cf(), at, "P", last, page, &keys, &values, &last, skip).ok());
        // Later pages start at the last key already returned, which would be listed twice if it
        // were not skipped.
        skip = true;
        // The vectors are appended to, so an unchanged size means an empty page and the end of the
        // listing. The 200 rounds only guard against a listing that never ends: 60 keys at one per
        // page need at most 61 calls.
        if (keys.size() == before) break;
        EXPECT_LE(keys.size() - before, static_cast<size_t>(page));
      }
      EXPECT_EQ(full_keys, keys) << at << "/" << page;
      EXPECT_EQ(full_values, values) << at << "/" << page;
    }
  }
}

TEST_F(VersionedDbTest, CompactionKeepsTheNewestAtOrBelowTheBound) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, bool>> entries;  // (version, is marker)
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::vector<uint64_t> left;
    int dropped;
  };
  // An entry inside [begin, end) goes when a newer entry of its key lies at or below end, with end
  // itself included. In the first case 5 goes because of 7, while 7 stays because the next entry,
  // 12, is above 10, and 3 stays because it is below 4. An entry at 10 is outside the interval but
  // still supersedes 5, whereas one at 11 does not. With (4,6) then (6,10), 5 goes because of 6,
  // and then 6 because of 8.
  const std::vector<Case> cases = {
      {"3 5 7 12 over [4,10)", {{3, false}, {5, false}, {7, false}, {12, false}}, {{4, 10}}, {3, 7, 12}, 1},
      {"5 10 over [4,10)", {{5, false}, {10, false}}, {{4, 10}}, {10}, 1},
      {"5 11 over [4,10)", {{5, false}, {11, false}}, {{4, 10}}, {5, 11}, 0},
      {"value 5 marker 6", {{5, false}, {6, true}}, {{4, 10}}, {6}, 1},
      {"empty interval", {{5, false}, {6, false}}, {{5, 5}}, {5, 6}, 0},
      {"(4,6) then (6,10)", {{5, false}, {6, false}, {8, false}}, {{4, 6}, {6, 10}}, {8}, 2},
      {"extremes", {{1, false}, {2, false}, {kMax - 1, false}, {kMax, false}}, {{0, kMax}}, {kMax}, 3},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each case has an index of its own, so entries of earlier cases cannot affect it.
    ASSERT_TRUE(OpenDb(false, 100 + static_cast<int>(i)).ok());
    for (const auto& [v, marker] : c.entries) {
      if (marker)
        ASSERT_TRUE(db->Delete(kDefaultWriteOptions, Cf(), "KEY", v).ok());
      else
        ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "KEY", v, std::to_string(v)).ok());
    }
    // A neighbour key is never touched: the last entry of one key and the
    // first of the next never cause a drop.
    ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "KEZ", 5, "n").ok());
    // Starts at 100 to show that the compaction adds to the caller's count and does not set it.
    int count = 100;
    rocksdb::Slice prefix("KE");
    ASSERT_TRUE(db->CompactWithVersion(Cf(), &prefix, &c.ranges, &count).ok()) << c.name;
    EXPECT_EQ(100 + c.dropped, count) << c.name;
    EXPECT_EQ(c.left, VersionsOf("KEY")) << c.name;
    EXPECT_EQ(std::vector<uint64_t>{5}, VersionsOf("KEZ")) << c.name;
    // A range is registered only for the duration of the work; after a success the list must be
    // empty again.
    EXPECT_TRUE(db->GetVersionRanges().empty()) << c.name;
    CloseDb();
  }

  // After "3 5 7 12 over [4,10)" a read at 6 sees 3; markers compact alike.
  ASSERT_TRUE(OpenDb().ok());
  for (uint64_t v : {3, 5, 7, 12}) ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "K", v, std::to_string(v)).ok());
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "M", 5, "5").ok());
  ASSERT_TRUE(db->Delete(kDefaultWriteOptions, Cf(), "M", 6).ok());
  int count = 0;
  ASSERT_TRUE(db->CompactWithVersion(Cf(), nullptr, 4, 10, &count).ok());
  // One drop each: 5 of K, superseded by 7, and 5 of M, superseded by the marker at 6. K at 6
  // therefore falls back to 3, and M at 5, where a value was visible before, now has nothing.
  EXPECT_EQ(2, count);
  EXPECT_EQ("3", GetAt("K", 6));
  EXPECT_EQ("7", GetAt("K", 9));
  EXPECT_EQ("<none>", GetAt("M", 5));
  EXPECT_EQ("<none>", GetAt("M", 6));

  // end < begin: refused before anything is registered or written.
  count = 0;
  EXPECT_TRUE(db->CompactWithVersion(Cf(), nullptr, 9, 4, &count).IsInvalidArgument());
  EXPECT_EQ(0, count);
  EXPECT_TRUE(db->GetVersionRanges().empty());
}

TEST_F(VersionedDbTest, CompactionForms) {
  ASSERT_TRUE(OpenDb().ok());
  for (const char* k : {"A1", "A2", "B1"}) {
    for (uint64_t v : {3, 5, 7}) ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), k, v, "x").ok());
  }
  // Key interval [A2, B1): compares whole encoded keys, so all of A2 is in.
  rocksdb::Slice kb("A2"), ke("B1");
  int count = 0;
  ASSERT_TRUE(db->CompactWithVersion(Cf(), &kb, &ke, 1, 9, &count).ok());
  // Versions 3 and 5 of A2 are superseded by 5 and 7, all below 9. B1's encoded keys are longer
  // than the bare end key and sort after it, so none of them is in the interval.
  EXPECT_EQ(2, count);
  EXPECT_EQ(std::vector<uint64_t>{7}, VersionsOf("A2"));
  EXPECT_EQ((std::vector<uint64_t>{3, 5, 7}), VersionsOf("A1"));
  EXPECT_EQ((std::vector<uint64_t>{3, 5, 7}), VersionsOf("B1"));
  // No key end: nothing at all.
  count = 0;
  // The interval has a start and no end, and this form treats that as empty rather than as open to
  // the last key.
  ASSERT_TRUE(db->CompactWithVersion(Cf(), &kb, nullptr, 1, 9, &count).ok());
  EXPECT_EQ(0, count);

  // Several jobs: the second fails (end < begin), the third does not run.
  rocksdb::Slice a1("A1"), b1("B1");
  std::vector<DB::CompactJob> jobs = {{Cf(), a1, 1, 6}, {Cf(), b1, 9, 1}, {Cf(), b1, 1, 9}};
  std::vector<int> counts = {42};
  EXPECT_TRUE(db->CompactWithVersion(&jobs, &counts).IsInvalidArgument());
  // 42 was there before, as counts are appended. The first job drops 3 of A1, superseded by 5, but
  // keeps 5, because 7 is above its end of 6. The failed job still appends its 0, and the third
  // adds nothing because it never ran.
  EXPECT_EQ((std::vector<int>{42, 1, 0}), counts);
  EXPECT_EQ((std::vector<uint64_t>{5, 7}), VersionsOf("A1"));
  EXPECT_EQ((std::vector<uint64_t>{3, 5, 7}), VersionsOf("B1"));
  // A missing job list is no work and therefore a success.
  EXPECT_TRUE(db->CompactWithVersion(nullptr, &counts).ok());
}

TEST_F(VersionedDbTest, ReadsInsideARegisteredRangeAreAdjusted) {
  ASSERT_TRUE(OpenDb().ok());
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "K1", 3, "three").ok());
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "K1", 8, "eight").ok());
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "K7", 3, "k7@3").ok());
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "K7", 8, "k7@8").ok());
  uint64_t v = 6;
  // With no range registered the version stays as it is, although 6 lies between two entries.
  EXPECT_FALSE(db->AdjustVersion(Cf(), "K1", &v));
  EXPECT_EQ(6u, v);

  // Two ranges; the first in registry order does not apply to K7 (its key
  // has no entries): the second must still be tested.
  ASSERT_TRUE(db->AddVersionRange(VersionRange("K0", 4, 10)).ok());
  ASSERT_TRUE(db->AddVersionRange(VersionRange("K1", 4, 10)).ok());
  ASSERT_TRUE(db->AddVersionRange(VersionRange("K7", 4, 10)).ok());
  struct Case {
    const char* key;
    uint64_t at;
    bool moved;
    uint64_t to;
  };
  // K1 has entries 3 and 8, so the newest entry at or below the range's end of 10 is 8. Reads from
  // 4 to 7 move to 3, the version just before the range. Reads at 8 and 9 see an entry that the
  // compaction keeps and are not moved, and neither are reads below 4 or at 12. K9 matches no
  // registered prefix.
  for (Case c : {Case{"K1", 6, true, 3}, Case{"K1", 4, true, 3}, Case{"K1", 9, false, 9}, Case{"K1", 8, false, 8},
                 Case{"K1", 2, false, 2}, Case{"K1", 3, false, 3}, Case{"K1", 12, false, 12}, Case{"K7", 6, true, 3},
                 Case{"K9", 6, false, 6}}) {
    uint64_t at = c.at;
    EXPECT_EQ(c.moved, db->AdjustVersion(Cf(), c.key, &at)) << c.key << "@" << c.at;
    EXPECT_EQ(c.to, at) << c.key << "@" << c.at;
  }
  EXPECT_EQ("three", GetAt("K1", 6));
  EXPECT_EQ("eight", GetAt("K1", 9));
  // Listing reads adjusted values; the version reported is the visited one.
  std::vector<std::string> keys, values;
  std::vector<uint64_t> versions;
  std::string last;
  ASSERT_TRUE(db->List(kDefaultReadOptions, Cf(), 6, "K1", "K1", 10, &keys, &values, &versions, &last, false).ok());
  EXPECT_EQ(std::vector<std::string>{"three"}, values);
  // A range starting at 0 moves reads below it to "nothing".
  ASSERT_TRUE(db->AddVersionRange(VersionRange("K7", 0, 10)).ok());
  ASSERT_TRUE(db->RemoveVersionRange(VersionRange("K7", 4, 10)).ok());
  // The newest entry of K7 at or below 10 is 8, so a read at 5 is redirected to before the range.
  // There is no version before 0, so the answer is none, although an entry at 3 is still stored:
  // the compaction would drop that one as well.
  EXPECT_EQ("<none>", GetAt("K7", 5));
}

TEST_F(VersionedDbTest, RangesSurviveReopenInBothModes) {
  ASSERT_TRUE(OpenDb().ok());
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "K1", 3, "three").ok());
  ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "K1", 8, "eight").ok());
  // A region-128 prefix: the record holds raw 0x80 and 0x00 bytes.
  const std::string region128("D\0\0\0\0\0\0\0\x80", 9);
  // Both ranges are added through the database and then found again after a close, so they must
  // come from their stored records and not from memory.
  ASSERT_TRUE(db->AddVersionRange(VersionRange("K1", 4, 10)).ok());
  ASSERT_TRUE(db->AddVersionRange(VersionRange(region128, 1, 2)).ok());
  CloseDb();

  for (bool read_only : {false, true}) {
    ASSERT_TRUE(OpenDb(read_only).ok()) << read_only;
    auto ranges = db->GetVersionRanges();
    ASSERT_EQ(2u, ranges.size());
    // The list is in key order, 'D' before 'K', although the K1 range was added first.
    EXPECT_TRUE(ranges[0].Equal(VersionRange(region128, 1, 2)));
    EXPECT_TRUE(ranges[1].Equal(VersionRange("K1", 4, 10)));
    uint64_t v = 6;
    EXPECT_TRUE(db->AdjustVersion(Cf(), "K1", &v));
    EXPECT_EQ(3u, v);
    v = 9;
    EXPECT_FALSE(db->AdjustVersion(Cf(), "K1", &v));
    EXPECT_EQ("three", GetAt("K1", 6));
    CloseDb();
  }
}

TEST_F(VersionedDbTest, UnreadableRangeRecordFailsTheOpenCleanly) {
  ASSERT_TRUE(OpenDb().ok());
  CloseDb();
  {
    // Plant a broken record with plain RocksDB through an env of our own.
    auto env = VantrelEnv::GetEnv(3, "DBFS");
    rocksdb::DBOptions o;
    o.env = env.get();
    std::vector<rocksdb::ColumnFamilyDescriptor> cfs = {{"default", {}}, {"ranges", {}}};
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    rocksdb::DB* raw = nullptr;
    // RocksDB refuses a read-write open that leaves out an existing column family, so "ranges" has
    // to be named along with "default".
    ASSERT_TRUE(rocksdb::DB::Open(o, "index-17", cfs, &handles, &raw).ok());
    // The record is well-formed JSON but has no end version, so it cannot be turned into a range.
    ASSERT_TRUE(raw->Put(kDefaultWriteOptions, handles[1], "K1___4_10", "{\"version_begin\":\"4\"}\n").ok());
    // The order matters: handles before the database they belong to, and the database before the
    // environment, which the options hold only as a raw pointer.
    for (auto* h : handles) raw->DestroyColumnFamilyHandle(h).PermitUncheckedError();
    delete raw;
    VantrelEnv::ReleaseEnv(env);
  }
  Options o = MakeOptions();
  std::shared_ptr<DB> previous;
  Status s = DB::Open(o, 17, &previous);
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  EXPECT_NE(std::string::npos, s.ToString().find("ranges")) << s.ToString();
  EXPECT_EQ(nullptr, previous);
  // The instance is gone: its lock is free again and the env still works.
  EXPECT_EQ(0, o.env->err());
  std::vector<std::string> children;
  EXPECT_TRUE(o.env->GetChildren("index-17", &children).ok());
  EXPECT_EQ(0u, o.env->open_files().CountPath(o.env->fs_id(), "index-17/LOCK"));
}

TEST_F(VersionedDbTest, ReadErrorsAreErrorsNotMissingValues) {
  ASSERT_TRUE(OpenDb().ok());
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), fmt::format("P{:04d}", i), 5, std::string(40, 'v')).ok());
  }
  // Entries still in the memtable are read without touching a file, so without this flush the
  // injected read fault would never be reached.
  ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
  Fault().FailReadsAfter(0);
  std::string value;
  Status s = db->Get(kDefaultReadOptions, Cf(), "P0100", 6, &value);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();

  Fault().FailReadsAfter(20);  // some pages, then the error
  std::vector<std::string> keys = {"before"}, values;
  std::string last;
  s = db->List(kDefaultReadOptions, Cf(), 6, "P", "P", 1000, &keys, &values, &last, false);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  // A complete listing would hold 301 elements, the earlier one and 300 keys, so fewer than that
  // shows that the page was cut short.
  EXPECT_LT(keys.size(), 301u);
  EXPECT_EQ("before", keys.front());  // what was there and what was read stay
  // Also after an error, last names the final key that was appended, which is the point from which
  // a caller could continue.
  EXPECT_EQ(keys.back(), last);
  Fault().Heal();
  keys.clear();
  ASSERT_TRUE(db->List(kDefaultReadOptions, Cf(), 6, "P", "P", 1000, &keys, &values, false).ok());
  EXPECT_EQ(300u, keys.size());
}

// Keys P0000.. with entries at 1..9; the range [3, 7) of prefix "P".
void FillForCompaction(DB* db, int keys) {
  for (int k = 0; k < keys; ++k) {
    std::string key = fmt::format("P{:04d}", k);
    for (uint64_t v = 1; v <= 9; ++v) {
      // The value names its key and version, such as "P0007@4", so a read shows which entry
      // answered it. The assertion leaves this helper only; the test that called it continues.
      ASSERT_TRUE(db->Put(kDefaultWriteOptions, db->DefaultColumnFamily(), key, v, fmt::format("{}@{}", key, v)).ok());
    }
  }
}

// After compacting [3, 7): 1, 2, 7, 8, 9 remain of each key.
const std::vector<uint64_t> kAfterCompaction = {1, 2, 7, 8, 9};

TEST_F(VersionedDbTest, ConcurrentReadersSeeTheCompactedAnswer) {
  ASSERT_TRUE(OpenDb().ok());
  const int kKeys = 1500;
  FillForCompaction(db.get(), kKeys);
  ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());

  // What a read at v must give once the range is registered: the state the
  // compaction leaves (3..6 see 2; the rest are unchanged).
  auto expected = [](int k, uint64_t v) {
    // Reads at 3 to 6 see 2, the version just before the range, because all entries there are
    // superseded by 7. Version 10 is above the last entry and sees 9.
    uint64_t seen = (v >= 3 && v < 7) ? 2 : std::min<uint64_t>(v, 9);
    return fmt::format("P{:04d}@{}", k, seen);
  };
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!done.load()) {
        // Before the registration a read at 5 correctly sees 5, so such reads are not judged. Once
        // a range has been seen, the read may still run during the compaction or after it has
        // ended, and both must give the same answer: the redirected version before an entry is
        // dropped, the remaining entry afterwards.
        if (db->GetVersionRanges().empty()) continue;  // not started yet
        int k = static_cast<int>(rng() % kKeys);
        uint64_t v = 1 + rng() % 10;
        std::string value;
        Status s = db->Get(kDefaultReadOptions, db->DefaultColumnFamily(), fmt::format("P{:04d}", k), v, &value);
        if (!s.ok() || value != expected(k, v)) ++mismatches;
        ++reads;
      }
    });
  }
  rocksdb::Slice prefix("P");
  int count = 0;
  Status s = db->CompactWithVersion(db->DefaultColumnFamily(), &prefix, 3, 7, &count);
  // The flag must be set before the joins, or the readers would never leave their loop. The status
  // is asserted only after the joins, because an assertion that returned with threads still
  // joinable would end the whole process.
  done = true;
  for (auto& r : readers) r.join();
  ASSERT_TRUE(s.ok()) << s.ToString();
  // Each key loses 3, 4, 5 and 6, the last one because 7 lies exactly on the bound. With 1500 keys
  // that makes 6000.
  EXPECT_EQ(4 * kKeys, count);
  EXPECT_EQ(0, mismatches.load()) << "of " << reads.load();
  for (int k : {0, 777, kKeys - 1}) EXPECT_EQ(kAfterCompaction, VersionsOf(fmt::format("P{:04d}", k)));
  for (int k = 0; k < kKeys; k += 97) {
    for (uint64_t v = 1; v <= 10; ++v) EXPECT_EQ(expected(k, v), GetAt(fmt::format("P{:04d}", k), v));
  }
}

TEST_F(VersionedDbTest, FailedScanKeepsTheRangeAndARetryFinishes) {
  ASSERT_TRUE(OpenDb().ok());
  FillForCompaction(db.get(), 400);
  // The scan must read from files to meet the fault. The deletes it issues are appends, which stay
  // unaffected, so some succeed before the scan fails.
  ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
  Fault().FailReadsAfter(30);
  rocksdb::Slice prefix("P");
  int count = 0;
  Status s = db->CompactWithVersion(Cf(), &prefix, 3, 7, &count);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_GT(count, 0);  // stopped part way
  EXPECT_LT(count, 1600);
  ASSERT_EQ(1u, db->GetVersionRanges().size());
  Fault().Heal();
  // Reads stay redirected to the result while the range is registered.
  EXPECT_EQ("P0399@2", GetAt("P0399", 5));
  int more = 0;
  ASSERT_TRUE(db->CompactWithVersion(Cf(), &prefix, 3, 7, &more).ok());
  // The retry finds only what the first run left, so the two counts add up to 400 keys times 4
  // drops, with nothing missed or counted twice.
  EXPECT_EQ(1600, count + more);
  EXPECT_TRUE(db->GetVersionRanges().empty());
  EXPECT_EQ(kAfterCompaction, VersionsOf("P0399"));
}

TEST_F(VersionedDbTest, FailedDeleteKeepsTheRangeAcrossReopenAndARetryFinishes) {
  ASSERT_TRUE(OpenDb().ok());
  FillForCompaction(db.get(), 50);
  Fault().FailAppendsAfter(5);  // the range record and a few deletes
  rocksdb::Slice prefix("P");
  int count = 0;
  Status s = db->CompactWithVersion(Cf(), &prefix, 3, 7, &count);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_LT(count, 200);
  EXPECT_EQ(1u, db->GetVersionRanges().size());
  // A failed append makes RocksDB stop accepting writes, so the retry goes through a close and a
  // reopen, whereas after the read failure in the previous test the same instance could carry on.
  EXPECT_TRUE(db->IsDBStopped());
  CloseDb();
  Fault().Heal();

  ASSERT_TRUE(OpenDb().ok());
  ASSERT_EQ(1u, db->GetVersionRanges().size());  // reloaded from its record
  EXPECT_EQ("P0049@2", GetAt("P0049", 4));
  int more = 0;
  ASSERT_TRUE(db->CompactWithVersion(Cf(), &prefix, 3, 7, &more).ok());
  // A delete that failed must not have been counted: the drops of the first run that survived the
  // reopen and those of the retry make exactly 50 keys times 4.
  EXPECT_EQ(200, count + more);
  EXPECT_TRUE(db->GetVersionRanges().empty());
  CloseDb();
  // This second reopen shows that the stored record was removed too. If only the registration in
  // memory had gone, the range would come back here.
  ASSERT_TRUE(OpenDb().ok());
  EXPECT_TRUE(db->GetVersionRanges().empty());
  for (int k : {0, 49}) EXPECT_EQ(kAfterCompaction, VersionsOf(fmt::format("P{:04d}", k)));
}

TEST_F(VersionedDbTest, RangeThatCannotBeStoredIsNotCompacted) {
  ASSERT_TRUE(OpenDb().ok());
  FillForCompaction(db.get(), 5);
  // The range's record is written before the first delete, so that an interrupted compaction can
  // be recognised after a reopen. Failing the very next append hits that record, and the work must
  // end there with no entry dropped.
  Fault().FailAppendsAfter(0);
  rocksdb::Slice prefix("P");
  int count = 0;
  EXPECT_TRUE(db->CompactWithVersion(Cf(), &prefix, 3, 7, &count).IsIOError());
  EXPECT_EQ(0, count);
  EXPECT_TRUE(db->GetVersionRanges().empty());
  CloseDb();
  Fault().Heal();
  ASSERT_TRUE(OpenDb().ok());
  EXPECT_TRUE(db->GetVersionRanges().empty());
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}), VersionsOf("P0004"));
}

// A user key that begins with another can interleave its entries with the
// other's: a read finds the entries of exactly its own key, whatever prefix
// filter the column family has and wherever the entries are.
TEST_F(VersionedDbTest, ReadsFindExactlyTheirUserKey) {
  // "ab" at a version whose first byte is 'c' is stored as "abc" and 8 more
  // bytes, among the entries of "abc".
  const uint64_t kC = uint64_t{'c'} << 56;
  struct Read {
    std::string key;
    uint64_t at;
    std::string want;
  };
  // After "abc", the entry of "ab" at kC + 1 continues with six zero bytes and a 1, while that of
  // "abc" at 5 continues with seven zero bytes and a 5, so the "ab" entry sorts later. Looking
  // backwards from "abc" at kMax therefore meets an entry of "ab" first and has to go on to "abc"
  // at 5. For "ab" at kC the entries of both keys likewise lie close together, and the answer is
  // the one at 3.
  const std::vector<Read> reads = {
      {"ab", 2, "<none>"},      {"ab", 3, "ab@3"},     {"ab", kMax, "ab@c+1"},  {"ab", kC, "ab@3"},
      {"abc", 4, "<none>"},     {"abc", 5, "abc@5"},   {"abc", kMax, "abc@5"},  {"abc", kC + 1, "abc@5"},
      {"abcd", kMax, "<none>"}, {"a", kMax, "<none>"}, {"abd", kMax, "<none>"}, {"ab", kC + 1, "ab@c+1"},
      {"abc", kC - 1, "abc@5"},
  };
  for (Filter f : {kNoFilter, kFirstByteFilter, kUserKeyFilter}) {
    for (bool flushed : {false, true}) {
      SCOPED_TRACE(fmt::format("filter {} flushed {}", static_cast<int>(f), flushed));
      boost::system::error_code ec;
      CloseDb();
      // Every combination starts with an empty directory, after the database has been closed. The
      // error code is not looked at; if something were left behind, the reads below would show it.
      boost::filesystem::remove_all("tolm_db_local_fs/pool-3/DBFS/index-17", ec);
      ASSERT_TRUE(OpenWith(FilteredOptions(f)).ok());
      ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "ab", 3, "ab@3").ok());
      ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "abc", 5, "abc@5").ok());
      if (flushed) {
        ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
      }
      ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "ab", kC + 1, "ab@c+1").ok());
      if (flushed) {
        // The second flush puts the newer "ab" entry in a file of its own. Depending on the
        // version, the answer for "ab" then comes from one file or the other, and a read of "abc"
        // has to get past a file that holds no entry of its key.
        ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
      }
      for (const Read& r : reads) EXPECT_EQ(r.want, GetAt(r.key, r.at)) << r.key << " at " << r.at;
    }
  }
}

// Files written under one prefix filter are read under another (RocksDB
// leaves a file's prefix filter unused when its extractor differs), and
// scans see the keys of every file: a prefix seek would skip the files
// without the start key's prefix.
TEST_F(VersionedDbTest, ScansAndFilterChangesKeepEveryKey) {
  const std::vector<std::pair<Filter, Filter>> changes = {
      {kFirstByteFilter, kFirstByteFilter}, {kNoFilter, kUserKeyFilter},        {kUserKeyFilter, kNoFilter},
      {kFirstByteFilter, kUserKeyFilter},   {kUserKeyFilter, kFirstByteFilter}, {kUserKeyFilter, kUserKeyFilter},
  };
  const std::vector<std::string> all = {"A1", "A2", "B1", "B2", "C1"};
  for (const auto& [before, after] : changes) {
    SCOPED_TRACE(fmt::format("filter {} then {}", static_cast<int>(before), static_cast<int>(after)));
    boost::system::error_code ec;
    CloseDb();
    boost::filesystem::remove_all("tolm_db_local_fs/pool-3/DBFS/index-17", ec);
    ASSERT_TRUE(OpenWith(FilteredOptions(before)).ok());
    // One file per first byte, the C key in the memtable.
    for (const std::string k : {"A1", "A2"}) {
      ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), k, 1, k + "@1").ok());
      ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), k, 2, k + "@2").ok());
    }
    ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
    for (const std::string k : {"B1", "B2"}) {
      ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), k, 1, k + "@1").ok());
      ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), k, 2, k + "@2").ok());
    }
    ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
    // The options take effect at the reopen, while the two files already written keep the filter
    // they were built with; from here on, both kinds have to work together.
    CloseDb();
    ASSERT_TRUE(OpenWith(FilteredOptions(after)).ok());
    ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "C1", 1, "C1@1").ok());
    ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), "C1", 2, "C1@2").ok());

    for (const std::string& k : all) {
      EXPECT_EQ(k + "@1", GetAt(k, 1)) << k;
      EXPECT_EQ(k + "@2", GetAt(k, kMax)) << k;
    }
    std::vector<std::string> keys, values;
    ASSERT_TRUE(db->List(kDefaultReadOptions, Cf(), 1, "", "", 100, &keys, &values, false).ok());
    EXPECT_EQ(all, keys);
    keys.clear();
    ASSERT_TRUE(db->List(kDefaultReadOptions, Cf(), 1, "", "A2", 100, &keys, &values, true).ok());
    EXPECT_EQ(std::vector<std::string>({"B1", "B2", "C1"}), keys);
    if (after != kFirstByteFilter) {
      // A plain iterator with default options from the middle on (with the
      // first-byte filter it is RocksDB's prefix seek, as the caller chose).
      std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(kDefaultReadOptions, Cf()));
      int n = 0;
      for (it->Seek("A2"); it->Valid(); it->Next()) ++n;
      EXPECT_TRUE(it->status().ok());
      // From A2 on there are four keys, A2, B1, B2 and C1, with two versions each, hence 8 entries
      // from two files and the memtable.
      EXPECT_EQ(8, n);
    }
    // Compaction by version over every key drops version 1 everywhere.
    int count = 0;
    ASSERT_TRUE(db->CompactWithVersion(Cf(), static_cast<const rocksdb::Slice*>(nullptr), 1, 2, &count).ok());
    // Only version 1 lies in [1, 2), and the 2 on the bound supersedes it: one drop for each of
    // the five keys, whether it is stored in a file or still in the memtable.
    EXPECT_EQ(5, count);
    for (const std::string& k : all) EXPECT_EQ(std::vector<uint64_t>({2}), VersionsOf(k)) << k;
  }
}

TEST_F(VersionedDbTest, UserKeyFilterSkipsFilesWithoutTheKey) {
  Options o = FilteredOptions(kUserKeyFilter);
  // The statistics object must be in the options before the open, since the database reports to
  // the one it was opened with.
  o.db_options.statistics = rocksdb::CreateDBStatistics();
  ASSERT_TRUE(OpenWith(o).ok());
  EXPECT_TRUE(db->UsesUserKeyFilter(Cf()));
  for (int file = 0; file < 3; ++file) {
    for (int k = 0; k < 20; ++k) {
      // The file number is at the end of the key, so the three files cover overlapping key ranges:
      // K05-1 lies between the first and the last key of all of them. The ranges alone cannot rule
      // a file out, and what the counter shows is the work of the filter.
      ASSERT_TRUE(db->Put(kDefaultWriteOptions, Cf(), fmt::format("K{:02}-{}", k, file), 7, "v").ok());
    }
    ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
  }
  // The counter is cumulative, so only the difference counts. A bloom filter may wrongly report a
  // key as present, which would make the sum smaller than 5; changing the keys or the bits per key
  // can therefore change the expected number.
  const uint64_t useful = o.db_options.statistics->getTickerCount(rocksdb::BLOOM_FILTER_PREFIX_USEFUL);
  EXPECT_EQ("v", GetAt("K05-1", 9));
  EXPECT_EQ("<none>", GetAt("K05-3", 9));
  // The first read skips the two other files, the second all three.
  EXPECT_EQ(useful + 5, o.db_options.statistics->getTickerCount(rocksdb::BLOOM_FILTER_PREFIX_USEFUL));
}

}  // namespace
}  // namespace zelbo::tolm::kv::db
