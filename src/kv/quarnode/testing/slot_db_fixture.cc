/*
 * Opens a slot database over a local file system that can be made to fail, with a clock the test
 * moves and index caches that only write down their calls. SetUp installs the environment and the
 * cache factory before it opens anything. TearDown goes in the reverse order, so the database and
 * its handles close while the executors, timer and file system still exist. Work put on the timer,
 * such as a reopen, waits until a test runs it.
 */
#include "kv/quarnode/testing/slot_db_fixture.h"

#include <fmt/format.h>

#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/metaindex/meta_index.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/slot/db_instance.h"
#include "kv/tolmdb/db/db.h"

namespace zelbo::tolm::kv::qn::test {

// Both lists grow under one lock, so entry i of Workers() belongs to entry i of Calls(). The two
// getters lock separately, so compare them only once no more calls are arriving.
void RecordingCache::Record(std::string line) {
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back(std::move(line));
  workers_.push_back(scheduler::IoWorker::GetTlsIndex());
}

std::vector<std::string> RecordingCache::Calls() {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

std::vector<int> RecordingCache::Workers() {
  std::lock_guard<std::mutex> g(mu_);
  return workers_;
}

void RecordingCache::InitCacheResource(int slot) { Record(fmt::format("InitCacheResource {}", slot)); }
void RecordingCache::ReleaseCacheResource() { Record("ReleaseCacheResource"); }

int RecordingCache::Put(int64_t region, int64_t version, const indexcache::BlockByLbaVersion& blocks) {
  Record(fmt::format("Put {} {} {}", region, version, blocks.size()));
  return 0;
}

// Leaves the output map untouched. The fixed results 7 here, 5 from InsertNew and 3 from
// DeleteRegionCache differ, so a test can tell that a code was passed through from the right call.
int RecordingCache::Get(int64_t region, int64_t version, uint32_t lba, uint64_t end_lba,
                        indexcache::VersionBlockByLba* /*out*/, bool flag1, bool flag2) {
  Record(fmt::format("Get {} {} {} {} {} {}", region, version, lba, end_lba, flag1, flag2));
  return 7;
}

int RecordingCache::Update(int64_t region, const std::vector<indexcache::BlockChange>& changes) {
  Record(fmt::format("Update {} {}", region, changes.size()));
  return 0;
}

int RecordingCache::InsertNew(int64_t region, int64_t version, const indexcache::VersionBlockByLba& blocks, bool flag) {
  Record(fmt::format("InsertNew {} {} {} {}", region, version, blocks.size(), flag));
  return 5;
}

int RecordingCache::DeleteRegionCache(int64_t region) {
  Record(fmt::format("DeleteRegionCache {}", region));
  return 3;
}

// The multimap iterates by ascending lba, with equal lbas in insertion order, so the line is
// predictable: region 9 with 4→100, 4→101 and 8→90 gives "Invalidate 9 4@100 4@101 8@90".
void RecordingCache::Invalidate(int64_t region, const std::multimap<uint32_t, int64_t>& entries) {
  std::string line = fmt::format("Invalidate {}", region);
  for (const auto& [lba, version] : entries) line += fmt::format(" {}@{}", lba, version);
  Record(line);
}

void RecordingCache::InvalidateCurrent(int64_t region, const std::vector<uint32_t>& lbas) {
  Record(fmt::format("InvalidateCurrent {} {}", region, fmt::join(lbas, ",")));
}

void RecordingCache::InvalidateVersion(int64_t region, int64_t a, int64_t b) {
  Record(fmt::format("InvalidateVersion {} {} {}", region, a, b));
}

void RecordingCache::SetLruCapacity(unsigned capacity) { Record(fmt::format("SetLruCapacity {}", capacity)); }

void SlotDbTest::SetUp() {
  env_ = std::make_unique<SlotDbTestEnv>(SlotDbFs::kFaultyLocal);
  // caches_ shares ownership, so a test can still read the recorded calls after the database has
  // let its cache go. The lambda captures the fixture, which is why TearDown clears the factory.
  indexcache::IndexCache::SetFactory([this](unsigned capacity) {
    auto cache = std::make_shared<RecordingCache>();
    cache->created_capacity = capacity;
    caches_.push_back(cache);
    return cache;
  });
  handle_ = OpenHandle();
  slotdb_ = std::make_shared<SlotDB>();
  // Time stands still until a test changes now_ns_; it is atomic because the clock may be read
  // from another thread.
  slotdb_->SetClockForTest([this] { return now_ns_.load(); });
  ASSERT_EQ(slotdb_->Open(handle_).Code(), 0);
}

void SlotDbTest::TearDown() {
  // The slot database closes before the handles it was opened on. A test may already have reset
  // slotdb_, hence the check; handle_ needs no Close of its own because it is also in handles_.
  if (slotdb_) slotdb_->Close();
  slotdb_.reset();
  for (auto& h : handles_) h->Close();
  handles_.clear();
  handle_.reset();
  indexcache::IndexCache::SetFactory(nullptr);
  env_.reset();
}

std::shared_ptr<MetaIndexDB> SlotDbTest::OpenHandle(bool read_only) {
  auto h = std::make_shared<MetaIndexDB>(kSlot);
  h->SetReportState([](SlotStatus_State) {});
  // Registered before the open, so TearDown also closes a handle whose open failed.
  handles_.push_back(h);
  common::Error err = read_only ? h->OpenReadOnly(kPool, "slots", nullptr) : h->Open(kPool, "slots", nullptr);
  // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void.
  EXPECT_EQ(err.Code(), 0) << err;
  return h;
}

common::Error SlotDbTest::RawPut(const std::string& key, const std::string& value) {
  return slotdb_->db_instance()->Put(kv::db::kDefaultWriteOptions, key, value);
}

common::Error SlotDbTest::RawGet(const std::string& key, std::string* value) {
  return slotdb_->db_instance()->Get(kv::db::kDefaultReadOptions, key, value);
}

uint64_t SlotDbTest::MemtableEntries() {
  std::string v;
  // UINT64_MAX marks an unreadable property, so a failure cannot pass for an empty memtable.
  // RocksDB counts entries, not distinct keys: two puts of one key add 2.
  if (!slotdb_->GetProperty("rocksdb.num-entries-active-mem-table", &v)) return UINT64_MAX;
  return std::stoull(v);
}

void SlotDbTest::HealAndReopen() {
  // Heal comes first: RunAll runs the pending reopen at once, whatever its delay, and it would
  // otherwise meet the armed faults again.
  env_->fault().Heal();
  env_->timer.RunAll();
}

}  // namespace zelbo::tolm::kv::qn::test
