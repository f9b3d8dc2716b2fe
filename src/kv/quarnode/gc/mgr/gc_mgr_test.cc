/*
 * Checks how GcMgr::CompactionGcversion folds runs of consecutive GC versions into one record
 * each, and how it reports the outcome. Two tests hand it a recording store made of lambdas, so
 * the exact order of compactions and deletions can be compared. The fixture test goes through the
 * GC job environment to a real slot database and reads back what is left. In both, completion is
 * held in a queue that the test runs itself, which separates success through the executor from
 * failure on the calling thread.
 */
#include "kv/quarnode/gc/mgr/gc_mgr.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/executor/executor.h"
#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/gc/gc_client.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/queue_executor.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::gc {

namespace {

namespace catalog = communal::db;

// ------------------------------------------------------ version compaction

// A store over a fixed version list that records each call and fails the
// n-th deletion (1 first) on request.
struct RecordingStore {
  std::vector<int64_t> versions;
  // Zero never matches, since the count it is compared with is at least 1.
  int fail_delete_at = 0;
  int fail_code = -5;
  bool refuse_post = false;
  std::vector<std::string> calls;
  std::vector<std::function<void()>> posted;

  // The lambdas capture this, so the RecordingStore must stay in place and outlive the store it
  // returns.
  GcMgr::GcVersionStore Store() {
    GcMgr::GcVersionStore s;
    s.list = [this](std::vector<int64_t>* out) {
      *out = versions;
      return common::Error::NoError();
    };
    s.compact = [this](int64_t from, int64_t to, int* count) {
      calls.push_back("compact " + std::to_string(from) + ".." + std::to_string(to));
      *count += 1;
      return common::Error::NoError();
    };
    s.delete_range = [this](int64_t from, int64_t to) {
      // Recorded before the count below, so n includes the current call: with fail_delete_at = 2,
      // the calls compact, delete, compact, delete give n = 2 and the fourth fails.
      calls.push_back("delete " + std::to_string(from) + ".." + std::to_string(to));
      int n = 0;
      for (const std::string& c : calls) n += c.rfind("delete", 0) == 0 ? 1 : 0;
      return n == fail_delete_at ? common::Error(fail_code) : common::Error::NoError();
    };
    s.post = [this](std::function<void()> fn) {
      if (refuse_post) return false;
      posted.push_back(std::move(fn));
      return true;
    };
    return s;
  }
};

TEST(GcVersionCompaction, MergesRunsOfConsecutiveVersions) {
  struct Case {
    std::vector<int64_t> versions;
    std::vector<std::string> calls;
  };
  // For 3, 4, 5 the compaction starts one below the run, at 2, while the deletion starts at 3. A
  // gap (7, 9) or a single version leaves nothing to merge, and a repeated 7 neither breaks the
  // run nor starts another. Cases without store calls must still post a completion.
  const Case cases[] = {
      {{3, 4, 5, 9, 10}, {"compact 2..5", "delete 3..5", "compact 8..10", "delete 9..10"}},
      {{7, 8}, {"compact 6..8", "delete 7..8"}},
      {{7, 9}, {}},
      {{7, 7, 8}, {"compact 6..8", "delete 7..8"}},
      {{}, {}},
      {{4}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.versions));
    RecordingStore store;
    store.versions = c.versions;
    std::vector<int> codes;
    GcMgr::CompactionGcversion(3, 7, store.Store(), [&](int code) { codes.push_back(code); });
    EXPECT_EQ(c.calls, store.calls);
    // Success comes through the executor, not on the calling thread.
    EXPECT_TRUE(codes.empty());
    // An assertion that stops the test, because posted[0] is used next.
    ASSERT_EQ(1u, store.posted.size());
    store.posted[0]();
    EXPECT_EQ(std::vector<int>{0}, codes);
  }
}

TEST(GcVersionCompaction, FailuresAndRefusedPostCallDoneOnce) {
  {
    // The second run's deletion fails: reported at once, the first run stays
    // done and nothing is posted.
    RecordingStore store;
    store.versions = {3, 4, 5, 9, 10};
    store.fail_delete_at = 2;
    std::vector<int> codes;
    GcMgr::CompactionGcversion(3, 7, store.Store(), [&](int code) { codes.push_back(code); });
    EXPECT_EQ((std::vector<std::string>{"compact 2..5", "delete 3..5", "compact 8..10", "delete 9..10"}), store.calls);
    EXPECT_EQ(std::vector<int>{-5}, codes);
    EXPECT_TRUE(store.posted.empty());
  }
  {
    // A refused post still completes the caller, on its own thread.
    RecordingStore store;
    store.versions = {7, 8};
    store.refuse_post = true;
    std::vector<int> codes;
    GcMgr::CompactionGcversion(3, 7, store.Store(), [&](int code) { codes.push_back(code); });
    EXPECT_EQ(std::vector<int>{0}, codes);
  }
}

// The slot's database found through the slot service of the GC job
// environment.
class GcVersionCompactionTest : public test::SlotDbTest {
 protected:
  void SetUp() override {
    test::SlotDbTest::SetUp();
    loop_ = std::make_unique<test::WalWorkerLoop>();
    service_ = std::make_shared<SlotService>();
    service_->Open(test::WithProcessThreads(SlotService::OpenOptions{}));
    test::SlotTables::AddSlot(*service_, kSlot, 0, SlotStatus_State_READY, slotdb_);
    GcJobEnv env;
    env.slots = service_;
    // A raw pointer to a fixture member, so the environment must be replaced before the fixture
    // goes away.
    env.executor = &executor_;
    SetGcJobEnv(env);
  }
  void TearDown() override {
    // First, so that the environment no longer refers to the service and the executor when they
    // are torn down.
    SetGcJobEnv(GcJobEnv{});
    service_.reset();
    loop_.reset();
    test::SlotDbTest::TearDown();
  }

  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  std::vector<int64_t> Versions(int64_t region) {
    std::vector<int64_t> versions;
    EXPECT_TRUE(slotdb_->ListRegionGcVersion(region, &versions).ok());
    return versions;
  }

  std::unique_ptr<test::WalWorkerLoop> loop_;
  std::shared_ptr<SlotService> service_;
  test::QueueExecutor executor_;
};

TEST_F(GcVersionCompactionTest, KeepsTheLastRecordOfEachRunInTheSlotDatabase) {
  for (int64_t v : {3, 4, 5, 9, 10}) ASSERT_TRUE(RawPut(catalog::RegionGcVersionKey(7, v), "").ok());
  // Version 4 lies inside region 7's run 3..5, so this record would vanish if the deletion reached
  // into another region.
  ASSERT_TRUE(RawPut(catalog::RegionGcVersionKey(8, 4), "").ok());
  std::vector<int> codes;
  GcMgr::CompactionGcversion(kSlot, 7, [&](int code) { codes.push_back(code); });
  EXPECT_TRUE(codes.empty());
  EXPECT_EQ(1u, executor_.Drain());
  EXPECT_EQ(std::vector<int>{0}, codes);
  // The deletion of 3..5 leaves 5, so its upper bound is the record that survives.
  EXPECT_EQ((std::vector<int64_t>{5, 10}), Versions(7));
  EXPECT_EQ(std::vector<int64_t>{4}, Versions(8));

  // A slot this server does not hold.
  codes.clear();
  GcMgr::CompactionGcversion(kSlot + 1, 7, [&](int code) { codes.push_back(code); });
  // Checked before draining: the error arrives during the call itself, and the queue stays empty.
  EXPECT_EQ(std::vector<int>{-13151}, codes);
  EXPECT_EQ(0u, executor_.Drain());
}

}  // namespace

}  // namespace zelbo::tolm::kv::qn::gc
