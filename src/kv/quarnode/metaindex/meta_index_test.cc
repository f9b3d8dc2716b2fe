/*
 * Drives the handle through its states on databases whose writes can be made to fail, and checks
 * the option tuning and the timed close lock on their own. The handle tests share a fixture whose
 * environment offers a fault switch and a timer that keeps posted tasks until RunAll, so the test
 * decides when a reopen happens. The usual path is a fault, an operation that meets the IOError
 * and posts the reopen, then RunAll with the fault healed or still there. Reported slot states are
 * collected in order and compared at the end. A handle must be closed before it is dropped, which
 * TearDown does for those made by NewHandle.
 */
#include "kv/quarnode/metaindex/meta_index.h"

#include <gtest/gtest.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/table.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/testing/death.h"
#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/testing/slot_db_env.h"

namespace zelbo::tolm::kv::qn {
namespace {

using Handle = ::zelbo::tolm::kv::qn::MetaIndexDB;
namespace catalog = communal::db;

using test::CountLogs;
using test::ScopedLogCapture;
using test::SlotDbTestEnv;

// The log texts counted below contain this number as "pool=3", so the two change together.
constexpr int32_t kPool = 3;
const char* const kFs = "metafs";

// ------------------------------------------------------- options, close

TEST(SlotDbOptions, AdjustOptionsSetsTheSlotTuning) {
  // Has to exist before AdjustOptions, which reads the live settings that this environment
  // supplies.
  SlotDbTestEnv env;
  kv::db::Options options(kPool, kFs);
  AdjustOptions(&options);
  const auto& cfo = options.cf_options;
  const auto& dbo = options.db_options;
  ASSERT_TRUE(cfo.prefix_extractor);
  EXPECT_EQ(cfo.prefix_extractor->GetId(), "rocksdb.CappedPrefix.1");
  // Block-index entries go in with a hint; no key a range deletion begins
  // with may take one (RocksDB shares the hints with its range deletions).
  const auto& hint = cfo.memtable_insert_with_hint_prefix_extractor;
  ASSERT_TRUE(hint);
  const std::string entry = catalog::RegionDataIndexVersionKey(7, 12, 3, kv::db::kKeyTypeValue);
  EXPECT_TRUE(hint->InDomain(entry));
  EXPECT_EQ(hint->Transform(entry).ToString(), entry.substr(0, 1));
  // The first and the last key share their leading byte with a block-index entry, so it is their
  // length that keeps them out.
  for (const std::string& key :
       {catalog::RegionKey(catalog::kRegionDataIndexPrefix, 7), catalog::RegionKey(catalog::kRegionGcVersionPrefix, 7),
        catalog::RegionGcVersionKey(7, 3), catalog::RegionCheckPointKey(7), catalog::RegionDataIndexUserKey(7, 12)}) {
    EXPECT_FALSE(hint->InDomain(key)) << key.size();
  }
  EXPECT_TRUE(dbo.atomic_flush);
  EXPECT_EQ(dbo.max_background_jobs, 3);  // db_compaction_thread 2 + 1
  EXPECT_EQ(cfo.level0_file_num_compaction_trigger, 2);
  EXPECT_EQ(cfo.level0_slowdown_writes_trigger, 36);
  EXPECT_EQ(cfo.level0_stop_writes_trigger, 48);
  EXPECT_EQ(dbo.compaction_readahead_size, 524288u);
  EXPECT_EQ(cfo.write_buffer_size, 134217728u);
  EXPECT_EQ(cfo.target_file_size_base, 134217728u);
  EXPECT_EQ(cfo.max_bytes_for_level_base, 536870912u);
  const auto* table = cfo.table_factory->GetOptions<rocksdb::BlockBasedTableOptions>();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->block_size, 32768u);
  EXPECT_EQ(table->max_auto_readahead_size, 65536u);
  EXPECT_EQ(table->initial_auto_readahead_size, 16384u);
  EXPECT_TRUE(table->pin_l0_filter_and_index_blocks_in_cache);
  ASSERT_TRUE(table->block_cache);
  EXPECT_EQ(table->block_cache->GetCapacity(), size_t{8} << 20);  // the test's db_blockcache_size
  ASSERT_TRUE(table->filter_policy);
  // The default env's pools are process-wide: these numbers are what the call above has just set,
  // and a later call with other settings replaces them.
  EXPECT_EQ(rocksdb::Env::Default()->GetBackgroundThreads(rocksdb::Env::LOW), 2);
  EXPECT_EQ(rocksdb::Env::Default()->GetBackgroundThreads(rocksdb::Env::HIGH), 1);

  // Every call makes a cache of its own.
  kv::db::Options other(kPool, kFs);
  AdjustOptions(&other);
  EXPECT_NE(other.cf_options.table_factory->GetOptions<rocksdb::BlockBasedTableOptions>()->block_cache,
            table->block_cache);
}

// The four keys are live: a published change reaches the next call.
TEST(SlotDbOptions, AdjustOptionsTakesTheLiveKeysOfEachCall) {
  SlotDbTestEnv env;
  // Published before AdjustOptions runs, since the settings are read at the time of the call and
  // options built earlier would keep the old numbers.
  env.UpdateConf([](Configs* c) {
    c->db_blockcache_size = 16 << 20;
    c->db_compaction_thread = 5;
    c->db_bg_thread_low = 3;
    c->db_bg_thread_high = 2;
  });
  kv::db::Options options(kPool, kFs);
  AdjustOptions(&options);
  // The compaction setting of 5 plus one.
  EXPECT_EQ(options.db_options.max_background_jobs, 6);
  const auto* table = options.cf_options.table_factory->GetOptions<rocksdb::BlockBasedTableOptions>();
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(table->block_cache);
  EXPECT_EQ(table->block_cache->GetCapacity(), size_t{16} << 20);
  EXPECT_EQ(rocksdb::Env::Default()->GetBackgroundThreads(rocksdb::Env::LOW), 3);
  EXPECT_EQ(rocksdb::Env::Default()->GetBackgroundThreads(rocksdb::Env::HIGH), 2);
}

TEST(SlotDbOptions, AdjustOptionsKeepsAPrefixExtractorAlreadySet) {
  SlotDbTestEnv env;
  kv::db::Options options(kPool, kFs);
  options.cf_options.prefix_extractor.reset(rocksdb::NewFixedPrefixTransform(4));
  AdjustOptions(&options);
  EXPECT_EQ(options.cf_options.prefix_extractor->GetId(), "rocksdb.FixedPrefix.4");
  // Shows that only the extractor is spared: the rest of the tuning still overwrites what the
  // options held.
  EXPECT_EQ(options.cf_options.write_buffer_size, 134217728u);
}

TEST(SlotDbOptions, LockForCloseTakesAFreeLockAtOnce) {
  common::SharedMutex mu;
  std::unique_lock<common::SharedMutex> lock(mu, std::defer_lock);
  auto start = std::chrono::steady_clock::now();
  LockForClose(1, &lock);
  EXPECT_TRUE(lock.owns_lock());
  // An attempt may last 6,200 ms, so one second is enough to tell taking a free lock from waiting
  // for one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(SlotDbOptions, LockForCloseRetriesUntilTheReaderLeaves) {
  // Attempts of 60 ms make a timeout quick to reach. The limit of 5,000 ms must stay above the
  // reader's longest hold of 4 s, or LockForClose would stop the test process.
  SetLockForCloseTimingForTest(60, 5000);
  common::SharedMutex mu;
  std::atomic<bool> holding{false};
  ScopedLogCapture logs;
  // The reader leaves once an attempt has timed out (a fixed hold could end
  // before the first attempt on a loaded machine), at the latest after 4 s.
  std::thread reader([&] {
    std::shared_lock<common::SharedMutex> shared(mu);
    holding = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    // The warning in the log is the signal that an attempt has failed, so the reader needs no
    // other sign from the closing thread.
    while (CountLogs(logs.Records(), "try lock slot=2 db timedout. (") == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  while (!holding) std::this_thread::yield();
  std::unique_lock<common::SharedMutex> lock(mu, std::defer_lock);
  auto start = std::chrono::steady_clock::now();
  LockForClose(2, &lock);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(lock.owns_lock());
  // At least one attempt timed out (more on a loaded machine) and a later one
  // got the lock once the reader left.
  EXPECT_GE(CountLogs(logs.Records(), "try lock slot=2 db timedout. ("), 1);
  // The first attempt alone uses up its full 60 ms before it can fail.
  EXPECT_GE(waited, std::chrono::milliseconds(60));
  lock.unlock();
  reader.join();
  // The timing is global to the process. Without this, each later Close in the same run would work
  // with the short values.
  SetLockForCloseTimingForTest(0, 0);
}

TEST(SlotDbOptions, LockForCloseRefusesMisuse) {
  std::unique_lock<common::SharedMutex> none;
  // A lock without a mutex skips the retry loop and fails in the plain lock() after it.
  EXPECT_THROW(LockForClose(1, &none), std::system_error);
  common::SharedMutex mu;
  std::unique_lock<common::SharedMutex> owned(mu);
  // A lock that is already owned fails in try_lock_until, in the first attempt.
  EXPECT_THROW(LockForClose(1, &owned), std::system_error);
}

TEST(SlotDbOptions, LockForCloseTimeoutKills) {
  // This style starts the child from a fresh run of the test binary, so threads of the parent
  // process do not disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With attempts of 20 ms and a limit of 50 ms, failures come at about 20, 40 and 60 ms; the
  // third is over the limit and ends the process with the text matched here.
  TOLM_EXPECT_ASSERTION_FAILS(
      {
        SetLockForCloseTimingForTest(20, 50);
        common::SharedMutex mu;
        std::shared_lock<common::SharedMutex> reader(mu);  // never released
        std::unique_lock<common::SharedMutex> lock(mu, std::defer_lock);
        LockForClose(7, &lock);
      },
      "try lock slot=7 db timedout\\. \\([0-9]+ ms\\)\\.");
}

TEST(SlotDbOptions, CloseSlotDBSkipsAnEmptyPointer) {
  std::shared_ptr<kv::db::DB> db;
  // Must return before it calls Close through the empty pointer. The handle's Close relies on this
  // when no database is attached.
  CloseSlotDB(1, &db);
  EXPECT_FALSE(db);
}

// -------------------------------------------------------------- handle

class MetaIndexDbTest : public ::testing::Test {
 protected:
  // The faulty local file system is what gives the tests env_->fault().
  void SetUp() override { env_ = std::make_unique<SlotDbTestEnv>(test::SlotDbFs::kFaultyLocal); }
  void TearDown() override {
    // The order matters. The hook may refer to locals of a test that has ended, so it goes first.
    // The handles are closed before they are dropped, because destroying an open one stops the
    // process. The environment goes last, after the databases that live on it.
    SetBuildOptionsHookForTest(nullptr);
    for (auto& h : handles_) h->Close();
    handles_.clear();
    env_.reset();
  }

  std::shared_ptr<Handle> NewHandle(int32_t slot) {
    auto h = std::make_shared<Handle>(slot);
    h->SetReportState([this](SlotStatus_State s) {
      // Locked because a report comes from whatever thread runs the reopen.
      std::lock_guard<std::mutex> g(mu_);
      reports_.push_back(s);
    });
    // The fixture keeps a second reference, so resetting the test's own pointer does not destroy
    // the handle. Tests about destruction make theirs directly.
    handles_.push_back(h);
    return h;
  }
  std::vector<SlotStatus_State> Reports() {
    std::lock_guard<std::mutex> g(mu_);
    return reports_;
  }

  static rocksdb::Status Put(Handle* h, const std::string& k, const std::string& v) {
    return h->Put(kv::db::kDefaultWriteOptions, k, v);
  }
  static rocksdb::Status Get(Handle* h, const std::string& k, std::string* v) {
    return h->Get(kv::db::kDefaultReadOptions, k, v);
  }

  std::unique_ptr<SlotDbTestEnv> env_;
  std::vector<std::shared_ptr<Handle>> handles_;
  std::mutex mu_;
  std::vector<SlotStatus_State> reports_;
};

TEST_F(MetaIndexDbTest, StateTable) {
  auto h = NewHandle(5);
  EXPECT_EQ(h->state(), Handle::kStateNotOpen);
  // With no database attached, the status is derived from the state: NotOpen gives Aborted.
  EXPECT_TRUE(h->db_status().IsAborted());

  ASSERT_EQ(h->Open(kPool, kFs, nullptr).Code(), 0);
  EXPECT_EQ(h->state(), Handle::kStateOpen);
  ASSERT_TRUE(Put(h.get(), "@k", "v").ok());

  // A second open of either kind leaves the open database alone.
  EXPECT_EQ(h->Open(kPool, kFs, nullptr).Code(), -13113);
  // DoOpen finds a database attached and answers kErrorISIndexAlreadyOpen, here -13113, for both
  // kinds of open.
  EXPECT_EQ(h->OpenReadOnly(kPool, kFs, nullptr).Code(), -13113);
  EXPECT_EQ(h->state(), Handle::kStateOpen);
  std::string v;
  ASSERT_TRUE(Get(h.get(), "@k", &v).ok());
  EXPECT_EQ(v, "v");
  std::string prop;
  EXPECT_TRUE(h->GetProperty("rocksdb.estimate-num-keys", &prop));

  h->Close();
  EXPECT_EQ(h->state(), Handle::kStateClosed);
  EXPECT_TRUE(h->db_status().IsShutdownInProgress());
  // SafeOp has no database to pass on after Close and returns the status that stands for the
  // closed state.
  EXPECT_TRUE(Get(h.get(), "@k", &v).IsShutdownInProgress());
  EXPECT_FALSE(h->GetProperty("rocksdb.estimate-num-keys", &prop));
  // kErrorSSSlotAlreadyClosed: the read-write open stops at the state check and the handle stays
  // closed.
  EXPECT_EQ(h->Open(kPool, kFs, nullptr).Code(), -13122);

  // Only a read-only open leaves the closed state.
  ASSERT_EQ(h->OpenReadOnly(kPool, kFs, nullptr).Code(), 0);
  EXPECT_EQ(h->state(), Handle::kStateReadOnly);
  // The value written before Close is there again, although the test never flushed it.
  ASSERT_TRUE(Get(h.get(), "@k", &v).ok());
  EXPECT_EQ(v, "v");
  EXPECT_EQ(h->OpenReadOnly(kPool, kFs, nullptr).Code(), -13113);
  h->Close();
  // Reports come only from Reopen; opening and closing by hand are silent.
  EXPECT_TRUE(Reports().empty());
}

TEST_F(MetaIndexDbTest, ParallelOpenAnswersAtOnce) {
  auto h = NewHandle(6);
  // The first open blocks while it builds its options, holding the lock
  // upgradable.
  std::mutex m;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  // The second open must fail before it reaches this hook. If it got here too, it would wait for a
  // release that is only given after it returns.
  SetBuildOptionsHookForTest([&] {
    std::unique_lock<std::mutex> g(m);
    inside = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  });
  common::Error first;
  std::thread opener([&] { first = h->Open(kPool, kFs, nullptr); });
  {
    std::unique_lock<std::mutex> g(m);
    // Once the hook has started, the opener is known to hold the upgradable lock, so the next open
    // meets it without any guess about timing.
    cv.wait(g, [&] { return inside; });
  }
  auto start = std::chrono::steady_clock::now();
  // Answers kErrorISIndexParallelOpen, here -13114, because the read-write open only tries for the
  // lock.
  EXPECT_EQ(h->Open(kPool, kFs, nullptr).Code(), -13114);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
    cv.notify_all();
  }
  opener.join();
  // Read after the join, so it needs no lock of its own.
  EXPECT_EQ(first.Code(), 0);
  EXPECT_EQ(h->state(), Handle::kStateOpen);
}

TEST_F(MetaIndexDbTest, FailedOpenRecordsTheError) {
  auto h = NewHandle(7);
  // From here on appends fail. An open has to write files, so it cannot succeed.
  env_->fault().FailAppendsAfter(0);
  common::Error err = h->Open(kPool, kFs, nullptr);
  EXPECT_NE(err.Code(), 0);
  EXPECT_EQ(h->state(), Handle::kStateError);
  EXPECT_FALSE(h->db_status().ok());
  // Pool and file system are kept although the open failed, since a reopen takes them from the
  // handle.
  EXPECT_EQ(h->pool(), kPool);
  EXPECT_EQ(h->fs(), kFs);
  h->Close();
}

TEST_F(MetaIndexDbTest, IoErrorAtOpenReopensOnceThenServes) {
  auto h = NewHandle(8);
  env_->fault().FailAppendsAfter(0);
  common::Error err = h->Open(kPool, kFs, nullptr);
  ASSERT_EQ(err.Code(), -5) << err;
  ASSERT_EQ(h->state(), Handle::kStateError);

  std::string v;
  ScopedLogCapture logs;
  // The first operation meets the failed open's I/O error and schedules the
  // reopen; the ones after it answer at once while it is pending.
  EXPECT_TRUE(Get(h.get(), "@k", &v).IsIOError());
  // The flag goes up when the task is posted, not when it runs.
  EXPECT_TRUE(h->reopening());
  ASSERT_EQ(env_->timer.size(), 1u);
  const int64_t delay = env_->timer.delays_ms().front();
  EXPECT_GE(delay, 0);
  // ReopenDelayMs draws at most 50.
  EXPECT_LE(delay, 50);
  for (int i = 0; i < 3; ++i) {
    rocksdb::Status s = Put(h.get(), "@k", "v");
    EXPECT_TRUE(s.IsIOError());
    EXPECT_NE(s.ToString().find("db reopening"), std::string::npos) << s.ToString();
  }
  EXPECT_EQ(env_->timer.size(), 1u);
  // One and not four: the three Puts are turned away by the flag before SafeOp gets to its error
  // log.
  EXPECT_EQ(CountLogs(logs.Records(), "db error: index=8 pool=3 err=IO error"), 1);

  // Healed before the task runs, so the reopen that the timer has been holding back now succeeds.
  env_->fault().Heal();
  EXPECT_EQ(env_->timer.RunAll(), 1);
  EXPECT_FALSE(h->reopening());
  EXPECT_EQ(h->state(), Handle::kStateOpen);
  // REPAIRING comes before the old database is closed, READY after the new one is open.
  EXPECT_EQ(Reports(), (std::vector<SlotStatus_State>{SlotStatus_State_REPAIRING, SlotStatus_State_READY}));
  ASSERT_TRUE(Put(h.get(), "@k", "v").ok());
  ASSERT_TRUE(Get(h.get(), "@k", &v).ok());
  EXPECT_EQ(v, "v");
  EXPECT_EQ(env_->timer.size(), 0u);
}

TEST_F(MetaIndexDbTest, FailedReopenGoesDownForGood) {
  auto creator = NewHandle(9);
  // Creates the database first, so that the handle under test fails on one that exists already.
  ASSERT_EQ(creator->Open(kPool, kFs, nullptr).Code(), 0);
  creator->Close();

  auto h = NewHandle(9);
  env_->fault().FailAppendsAfter(0);
  ASSERT_NE(h->Open(kPool, kFs, nullptr).Code(), 0);
  std::string v;
  EXPECT_TRUE(Get(h.get(), "@k", &v).IsIOError());
  // The fault is still on, so the open inside Reopen fails with kStateError and Reopen turns that
  // into kStateDown.
  EXPECT_EQ(env_->timer.RunAll(), 1);  // still failing

  EXPECT_EQ(h->state(), Handle::kStateDown);
  EXPECT_EQ(Reports(), (std::vector<SlotStatus_State>{SlotStatus_State_REPAIRING, SlotStatus_State_DOWN}));
  env_->fault().Heal();
  // The disk works again, but a handle that is down answers NotSupported. That is no IOError, so
  // nothing new is posted.
  EXPECT_TRUE(Get(h.get(), "@k", &v).IsNotSupported());
  EXPECT_EQ(env_->timer.size(), 0u);
  EXPECT_EQ(h->Open(kPool, kFs, nullptr).Code(), -13122);
  // Read-only still opens a handle that is down.
  EXPECT_EQ(h->OpenReadOnly(kPool, kFs, nullptr).Code(), 0);
}

TEST_F(MetaIndexDbTest, WalWriteErrorStopsTheDatabaseAndReopens) {
  auto h = NewHandle(10);
  ASSERT_EQ(h->Open(kPool, kFs, nullptr).Code(), 0);
  ASSERT_TRUE(Put(h.get(), "@a", "1").ok());
  env_->fault().FailAppendsAfter(0);
  // The failed write to the log makes the database stop itself, and that stop is the reason
  // UnsafeReopen needs to post a task.
  rocksdb::Status s = Put(h.get(), "@b", "2");
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  ASSERT_EQ(env_->timer.size(), 1u);
  env_->fault().Heal();
  EXPECT_EQ(env_->timer.RunAll(), 1);
  EXPECT_EQ(h->state(), Handle::kStateOpen);
  std::string v;
  // This write was acknowledged before the fault and has to survive the close and the new open.
  ASSERT_TRUE(Get(h.get(), "@a", &v).ok());
  EXPECT_EQ(v, "1");
  // The failed write is simply repeated; the handle takes writes again after the reopen.
  EXPECT_TRUE(Put(h.get(), "@b", "2").ok());
  EXPECT_EQ(Reports(), (std::vector<SlotStatus_State>{SlotStatus_State_REPAIRING, SlotStatus_State_READY}));
}

// Block-index layers go in with insert hints, a region's clear as a range
// deletion between them: the memtable stays sound and answers each state.
TEST_F(MetaIndexDbTest, HintedIndexWritesAroundARegionsClear) {
  auto h = NewHandle(12);
  ASSERT_EQ(h->Open(kPool, kFs, nullptr).Code(), 0);
  const auto key = [](int64_t region, uint32_t lba) {
    return catalog::RegionDataIndexVersionKey(region, lba, 1, kv::db::kKeyTypeValue);
  };
  const auto layer = [&](int64_t region, const std::string& value) {
    rocksdb::WriteBatch batch;
    // Ascending block numbers 0 to 63 keep the batch in key order, the case the insert hint is
    // meant for.
    for (uint32_t lba = 0; lba < 64; ++lba) ASSERT_TRUE(batch.Put(key(region, lba), value).ok());
    ASSERT_TRUE(h->Write(kv::db::kDefaultWriteOptions, &batch).ok());
  };
  const auto clear = [&](int64_t region) {
    rocksdb::WriteBatch batch;
    // The end of a range deletion is exclusive, so clearing region 7 ends at the region key of 8
    // and leaves the entries of 8 in place.
    ASSERT_TRUE(batch
                    .DeleteRange(catalog::RegionKey(catalog::kRegionDataIndexPrefix, region),
                                 catalog::RegionKey(catalog::kRegionDataIndexPrefix, region + 1))
                    .ok());
    ASSERT_TRUE(h->Write(kv::db::kDefaultWriteOptions, &batch).ok());
  };
  std::string v;
  // Each further round inserts entries again after a range deletion, so a hint left by earlier
  // entries is used once more with the deletion in between.
  for (int round = 0; round < 3; ++round) {
    layer(7, "a");
    layer(8, "b");
    clear(7);
    EXPECT_TRUE(Get(h.get(), key(7, 5), &v).IsNotFound());
    ASSERT_TRUE(Get(h.get(), key(8, 5), &v).ok());
    EXPECT_EQ(v, "b");
    layer(7, "c");
    // The last entry of the layer. It was written after the clear, so it is newer than the range
    // deletion and is not hidden by it.
    ASSERT_TRUE(Get(h.get(), key(7, 63), &v).ok());
    EXPECT_EQ(v, "c");
  }
}

TEST_F(MetaIndexDbTest, IoErrorsThatDoNotReopen) {
  auto h = NewHandle(11);
  ASSERT_EQ(h->Open(kPool, kFs, nullptr).Code(), 0);
  // The database did not stop: logged and returned, nothing scheduled.
  rocksdb::Status s = h->SafeOp([](kv::db::DB*) { return rocksdb::Status::IOError("disk"); });
  // The operation makes up the error and leaves the database running, so IsDBStopped is false and
  // UnsafeReopen lowers the flag again without a task.
  EXPECT_TRUE(s.IsIOError());
  EXPECT_FALSE(h->reopening());
  EXPECT_EQ(env_->timer.size(), 0u);
  // Other failures are returned silently.
  EXPECT_TRUE(h->SafeOp([](kv::db::DB*) { return rocksdb::Status::Corruption("x"); }).IsCorruption());
  EXPECT_EQ(env_->timer.size(), 0u);
  // Closed before the next handle opens the same slot.
  h->Close();

  // A read-only handle never reopens, stopped or not.
  auto ro = NewHandle(11);
  ASSERT_EQ(ro->OpenReadOnly(kPool, kFs, nullptr).Code(), 0);
  s = ro->SafeOp([](kv::db::DB* db) {
    // Marked as stopped, which would start a reopen on a read-write handle; the read-only state is
    // checked before that.
    db->ForceStoppedForTest(true);
    return rocksdb::Status::IOError("disk");
  });
  EXPECT_TRUE(s.IsIOError());
  EXPECT_FALSE(ro->reopening());
  EXPECT_EQ(env_->timer.size(), 0u);
}

TEST_F(MetaIndexDbTest, CorruptDatabaseStartsNoReopen) {
  auto h = NewHandle(12);
  ASSERT_EQ(h->Open(kPool, kFs, nullptr).Code(), 0);
  h->Close();
  // CURRENT must end with a newline.
  std::string current;
  for (auto& e : boost::filesystem::recursive_directory_iterator(".")) {
    // The directory name carries the slot number, so "index-12" must match the handles made here.
    if (e.path().filename() == "CURRENT" && e.path().parent_path().filename() == "index-12") {
      current = e.path().string();
    }
  }
  ASSERT_FALSE(current.empty());
  std::ofstream(current, std::ios::trunc) << "MANIFEST-000001";

  auto again = NewHandle(12);
  common::Error err = again->Open(kPool, kFs, nullptr);
  EXPECT_EQ(err.Code(), -2) << err;  // Corruption
  std::string v;
  // The recorded status of the failed open is returned for the missing database. Corruption is no
  // IOError, so SafeOp does not call UnsafeReopen.
  EXPECT_TRUE(Get(again.get(), "@k", &v).IsCorruption());
  EXPECT_FALSE(again->reopening());
  EXPECT_EQ(env_->timer.size(), 0u);
}

// A CURRENT naming a manifest that is gone: the failure names the file and
// the system's reason, not "Operation not permitted".
TEST_F(MetaIndexDbTest, MissingManifestIsNamedNotReadAsAnErrno) {
  auto h = NewHandle(14);
  ASSERT_EQ(h->Open(kPool, kFs, nullptr).Code(), 0);
  h->Close();
  std::string current;
  for (auto& e : boost::filesystem::recursive_directory_iterator(".")) {
    if (e.path().filename() == "CURRENT" && e.path().parent_path().filename() == "index-14") {
      current = e.path().string();
    }
  }
  ASSERT_FALSE(current.empty());
  // The newline is in place this time, so CURRENT itself is accepted and the open fails on the
  // manifest it names.
  std::ofstream(current, std::ios::trunc) << "MANIFEST-000099\n";

  auto again = NewHandle(14);
  const common::Error err = again->Open(kPool, kFs, nullptr);
  EXPECT_NE(err.Code(), 0);
  const std::string text = err.Message();
  // A plain -1 read as a negated errno would be EPERM, whose text is the one ruled out here.
  // EnvError sends the status text along, which names the file and the reason.
  EXPECT_EQ(text.find("Operation not permitted"), std::string::npos) << text;
  EXPECT_NE(text.find("MANIFEST-000099"), std::string::npos) << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
}

TEST_F(MetaIndexDbTest, ReopenAfterCloseDoesNothing) {
  auto h = NewHandle(13);
  ASSERT_EQ(h->Open(kPool, kFs, nullptr).Code(), 0);
  h->SafeOp([](kv::db::DB* db) {
    db->ForceStoppedForTest(true);
    return rocksdb::Status::IOError("disk");
  });
  ASSERT_EQ(env_->timer.size(), 1u);
  // Comes between the scheduling and the run of the task, which stays in the timer.
  h->Close();
  EXPECT_EQ(env_->timer.RunAll(), 1);
  EXPECT_EQ(h->state(), Handle::kStateClosed);
  // The task did run, but Reopen's first check found the handle closed and returned before
  // reporting REPAIRING.
  EXPECT_TRUE(Reports().empty());
  // The task lowers the flag whatever Reopen answered.
  EXPECT_FALSE(h->reopening());
}

TEST_F(MetaIndexDbTest, ReopenOfADroppedHandleDoesNothing) {
  // Not made by NewHandle, because the fixture's reference would keep the handle alive through the
  // reset below.
  auto h = std::make_shared<Handle>(14);
  h->SetReportState([this](SlotStatus_State s) { reports_.push_back(s); });
  env_->fault().FailAppendsAfter(0);
  ASSERT_NE(h->Open(kPool, kFs, nullptr).Code(), 0);
  std::string v;
  EXPECT_TRUE(Get(h.get(), "@k", &v).IsIOError());
  ASSERT_EQ(env_->timer.size(), 1u);
  h.reset();  // kStateError without a database: may go
  // The task still runs, but its weak pointer no longer leads to a handle, so it returns without a
  // report.
  EXPECT_EQ(env_->timer.RunAll(), 1);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(MetaIndexDbTest, StoppedDatabaseReopensThroughTheTimer) {
  auto h = NewHandle(15);
  ASSERT_EQ(h->Open(kPool, kFs, nullptr).Code(), 0);
  ASSERT_TRUE(Put(h.get(), "@k", "v").ok());
  auto stop = [](kv::db::DB* db) {
    db->ForceStoppedForTest(true);
    return rocksdb::Status::IOError("disk");
  };
  ScopedLogCapture logs;
  // An operation that was already running when another one scheduled the
  // reopen meets its error too: it schedules nothing more.
  rocksdb::Status outer = h->SafeOp([&](kv::db::DB* db) {
    // The inner operation starts after the outer one has passed the flag check, as a second
    // thread's would. It posts the reopen, and the outer error then finds the flag already up.
    EXPECT_TRUE(h->SafeOp(stop).IsIOError());
    return stop(db);
  });
  EXPECT_TRUE(outer.IsIOError());
  auto records = logs.Records();
  EXPECT_EQ(CountLogs(records, "reopen slot=15 db: for db IO error reopening after "), 1);
  EXPECT_EQ(CountLogs(records, "slot=15 db another inprogress."), 1);
  // Both errors are logged, since both operations reached the database; only the scheduling
  // happens once.
  EXPECT_EQ(CountLogs(records, "db error: index=15 pool=3 err=IO error: disk"), 2);
  EXPECT_EQ(env_->timer.size(), 1u);
  EXPECT_EQ(env_->timer.RunAll(), 1);
  EXPECT_EQ(h->state(), Handle::kStateOpen);
  std::string v;
  ASSERT_TRUE(Get(h.get(), "@k", &v).ok());
  EXPECT_EQ(v, "v");
}

TEST_F(MetaIndexDbTest, DestroyingAnOpenHandleStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed open would leave the handle free to go, so the child would survive and the test would
  // fail. The text is that of the state check, which comes before the check for an attached
  // database.
  EXPECT_DEATH(
      {
        auto h = std::make_shared<Handle>(16);
        if (h->Open(kPool, kFs, nullptr).Code() == 0) h.reset();
      },
      "tolm check failed at meta_index\\.cc:[0-9]+ .*state_ != kStateOpen");
}

TEST_F(MetaIndexDbTest, VersionedAndPlainBatches) {
  auto h = NewHandle(17);
  ASSERT_EQ(h->Open(kPool, kFs, nullptr).Code(), 0);
  kv::db::WriteBatch versioned;
  ASSERT_TRUE(versioned.Put(nullptr, "Dkey", 7, "v7").ok());
  rocksdb::WriteBatch plain;
  ASSERT_TRUE(plain.Put("Dkey", "raw").ok());
  ASSERT_TRUE(h->Write(kv::db::kDefaultWriteOptions, &versioned).ok());
  // The raw batch writes the key as it is, while the versioned one stored it with version 7
  // encoded in the key. They are two different keys, so neither write replaces the other.
  ASSERT_TRUE(h->Write(kv::db::kDefaultWriteOptions, &plain).ok());
  std::string v;
  ASSERT_TRUE(Get(h.get(), "Dkey", &v).ok());
  EXPECT_EQ(v, "raw");
  ASSERT_TRUE(Get(h.get(), kv::db::VersionedSliceEncode("Dkey", 7, kv::db::kKeyTypeValue), &v).ok());
  EXPECT_EQ(v, "v7");
  ASSERT_TRUE(h->Delete(kv::db::kDefaultWriteOptions, "Dkey").ok());
  EXPECT_TRUE(Get(h.get(), "Dkey", &v).IsNotFound());
  // NotFound is an ordinary answer and starts no reopen.
  EXPECT_FALSE(h->reopening());
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
