#include "kv/quarnode/cluster/slot_emigration.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/testing/wait_until.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/cluster/migration_util.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/counting_timer.h"
#include "kv/quarnode/testing/fake_region.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/queue_executor.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/stream_server.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::SlotTables;

struct OutOutcome {
  int code;
  SlotStatus_State state;
  bool operator==(const OutOutcome& o) const { return code == o.code && state == o.state; }
};

// The slot of the slot-database fixture held by a real slot service over one
// real I/O worker (and the slot writers its region indexes flush through); the general and slot-flush executors and the
// timer are the test's.
class SlotEmigrationTest : public test::SlotDbTest {
 protected:
  void SetUp() override {
    test::SlotDbTest::SetUp();
    slotdb_->InitCache(kSlot);  // closing a region drops its cache
    test::FakeRegions::Get().Reset();
    loop_ = std::make_unique<test::WalWorkerLoop>();
    service_ = std::make_shared<SlotService>();
    SlotService::OpenOptions o;
    o.threads = test::ProcessThreads();
    o.space_cache = &space_;
    service_->Open(o);
    test::SlotTables::SetInlineRunners(*service_);
    test::SetWeakStreamServer(service_);
    auto server = std::make_shared<migration::MigrationServer>();
    server->timer = &timer_;
    server->executor = &general_;
    server->slot_flusher = &flusher_;
    server->space_config = [] {
      slotmasterpb::SpaceConfig c;
      c.set_meta_pool_id(kPool);
      c.set_meta_fs("slots");
      return c;
    };
    server->schedule = [this](size_t worker, std::function<void()> fn) {
      if (refuse_schedule_) return false;
      return scheduler::GetScheduler()->Schedule(worker, __FILE__, __LINE__, std::move(fn));
    };
    migration::SetMigrationServer(server);
  }
  void TearDown() override {
    // A close answers before its last step on the worker (the cache release).
    loop_->Run([] {});
    migration::SetMigrationServer(nullptr);
    SetStreamServer(nullptr);
    service_.reset();
    loop_.reset();
    test::SlotDbTest::TearDown();
  }

  std::shared_ptr<Slot> AddSlot(SlotStatus_State state = SlotStatus_State_READY) {
    return SlotTables::AddSlot(*service_, kSlot, kWorker, state, slotdb_);
  }
  // A region of the slot on its worker, with an index over the slot database.
  std::shared_ptr<region::Region> AddRegion(int64_t region_sn) {
    auto r = test::FakeRegions::Get().Make(kSlot, region_sn);
    r->set_region_index(std::make_shared<region::RegionIndex>(service_->NewRegionIndexBackend(kSlot, region_sn),
                                                              test::WithProcessThreads(region::RegionIndexOptions())));
    SlotTables::AddRegion(*service_, kSlot, region_sn, r, kWorker);
    return r;
  }

  // Puts `blocks` index entries from `lba` at `version` into the region's
  // write cache, on its worker.
  void PutIndex(const std::shared_ptr<region::Region>& region, uint32_t lba, uint32_t blocks, int64_t version) {
    object::DataLocation loc;
    loc.lba = lba;
    loc.length = blocks * 4096;
    loc.version = version;
    loc.block.mutable_chunk()->set_chunk_id(77);
    loc.block.mutable_chunk()->set_chunk_lba(lba);
    loop_->Run([&] { region->region_index()->PutDataIndex(loc, 1); });
  }

  // Starts the prepare and drives the executors until it reports.
  OutOutcome Prepare() {
    std::mutex mu;
    std::optional<OutOutcome> outcome;  // guarded by mu
    int reports = 0;                    // guarded by mu
    SlotEmigrationPrepareJob(kSlot).Start([&](common::Error err, SlotStatus_State state) {
      std::lock_guard<std::mutex> l(mu);
      ++reports;
      outcome = OutOutcome{err.Code(), state};
    });
    const bool done = common::test::WaitUntil([&] {
      while (general_.RunOne() || flusher_.RunOne()) {
      }
      std::lock_guard<std::mutex> l(mu);
      return outcome.has_value();
    });
    EXPECT_TRUE(done);
    // Nothing is left to run, and the report came once.
    EXPECT_FALSE(general_.RunOne() || flusher_.RunOne());
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(1, reports);
    return outcome.value_or(OutOutcome{1, SlotStatus_State_UNDEFINED});
  }
  bool Held() {
    std::shared_ptr<Slot> found;
    return service_->GetSlot(kSlot, &found) == 0;
  }

  static constexpr size_t kWorker = test::WalWorkerLoop::kWorkerKey;

  std::unique_ptr<test::WalWorkerLoop> loop_;
  test::QueueExecutor general_;
  test::QueueExecutor flusher_;
  test::CountingTimer timer_;
  std::atomic<bool> refuse_schedule_{false};
  SpaceCache space_;
  std::shared_ptr<SlotService> service_;
};

TEST_F(SlotEmigrationTest, PrepareSwapsInAReadOnlyDatabase) {
  auto slot = AddSlot();
  auto r1 = AddRegion(11);
  auto r2 = AddRegion(12);
  // Index entries still in the regions' write caches: the prepare must
  // bring them into the database before it freezes.
  PutIndex(r1, 100, 3, 7);
  PutIndex(r2, 40, 2, 5);
  ASSERT_TRUE(RawPut("emigration-probe", "v").ok());
  test::ScopedLogCapture capture;
  EXPECT_EQ((OutOutcome{0, SlotStatus_State_READ_ONLY_DB}), Prepare());
  EXPECT_EQ(kDBStateReadOnly, slotdb_->GetState());
  EXPECT_EQ(SlotStatus_State_READ_ONLY_DB, slot->state.load());
  std::string value;
  EXPECT_TRUE(RawGet("emigration-probe", &value).ok());
  EXPECT_EQ("v", value);
  EXPECT_EQ(-13123, RawPut("emigration-probe-2", "w").Code());
  struct Read {
    int64_t region;
    uint32_t lba;
    uint32_t count;
  };
  for (const Read& r : {Read{11, 100, 3}, Read{12, 40, 2}}) {
    VersionFilter filter;
    SlotDB::VersionBlocks blocks;
    ASSERT_TRUE(slotdb_->ReadBlockIndex(r.region, r.lba, 1000, r.count, filter, &blocks).ok()) << r.region;
    EXPECT_EQ(r.count, blocks.size()) << r.region;
  }
  const auto delays = timer_.delays();
  ASSERT_EQ(1u, delays.size());
  EXPECT_GT(delays[0], std::chrono::seconds(34));
  EXPECT_LE(delays[0], std::chrono::seconds(35));
  EXPECT_EQ(1, test::CountLogs(capture.Records(), fmt::format("slot=3 db_state={} meta_pool=2 meta_fs=\"slots\"",
                                                              DBStateName(kDBStateFlushedNotWritable))));
}

TEST_F(SlotEmigrationTest, CommitClosesSlotAndDatabase) {
  AddSlot();
  AddRegion(11);
  ASSERT_EQ((OutOutcome{0, SlotStatus_State_READ_ONLY_DB}), Prepare());
  // The first commit closes, the second finds nothing and says the same.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::mutex mu;
    std::vector<OutOutcome> reports;  // guarded by mu
    SlotEmigrationCommitJob(kSlot).Start([&](common::Error err, SlotStatus_State state) {
      std::lock_guard<std::mutex> l(mu);
      reports.push_back({err.Code(), state});
    });
    ASSERT_TRUE(common::test::WaitUntil([&] {
      std::lock_guard<std::mutex> l(mu);
      return !reports.empty();
    }));
    EXPECT_FALSE(Held());
    EXPECT_EQ(kDBStateClosed, slotdb_->GetState());
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(std::vector<OutOutcome>{(OutOutcome{0, SlotStatus_State_UNDEFINED})}, reports);
  }
}

TEST_F(SlotEmigrationTest, CommitOfASlotAlreadyClosingReportsNothing) {
  AddSlot(SlotStatus_State_CLOSING);
  int reports = 0;
  test::ScopedLogCapture capture;
  // Refused on this thread.
  SlotEmigrationCommitJob(kSlot).Start([&](common::Error, SlotStatus_State) { ++reports; });
  EXPECT_EQ(0, reports);
  EXPECT_TRUE(Held());
  EXPECT_EQ(kDBStateOpenReadWrite, slotdb_->GetState());
  EXPECT_EQ(1, test::CountLogs(capture.Records(), "close slot=3 closing."));
}

TEST_F(SlotEmigrationTest, StateCheckTable) {
  struct Case {
    DBState state;
    int flush_steps;  // steps 1 and 2
    int switch_step;  // step 3
  };
  const Case cases[] = {
      {kDBStateUndefined, -13120, -13120},     {kDBStateOpenReadWrite, 0, -13120},
      {kDBStateFlushedNotWritable, -13124, 0}, {kDBStateReadOnly, -13124, -13124},
      {kDBStateClosed, -13122, -13122},        {static_cast<DBState>(9), -13121, -13121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    EXPECT_EQ(c.flush_steps, emigration::CheckDBState(c.state, false).Code());
    EXPECT_EQ(c.switch_step, emigration::CheckDBState(c.state, true).Code());
  }
}

TEST_F(SlotEmigrationTest, FailuresCloseTheSlotUnlessItIsNotFound) {
  // Not held: reported with UNDEFINED, nothing closed.
  EXPECT_EQ((OutOutcome{-13151, SlotStatus_State_UNDEFINED}), Prepare());
  // A second prepare of an unwritable slot: refused and the slot closed.
  {
    auto slot = AddSlot();
    ASSERT_TRUE(slotdb_->MakeUnwritable().ok());
    EXPECT_EQ((OutOutcome{-13124, SlotStatus_State_DOWN}), Prepare());
    EXPECT_FALSE(Held());
  }
}

// Nothing was flushed, so the database must not freeze: the slot closes and
// the refusal is reported.
TEST_F(SlotEmigrationTest, RefusedRegionFlushPostFailsThePrepare) {
  auto slot = AddSlot();
  AddRegion(11);
  refuse_schedule_ = true;
  EXPECT_EQ((OutOutcome{-13003, SlotStatus_State_DOWN}), Prepare());
  EXPECT_FALSE(Held());
  EXPECT_NE(kDBStateReadOnly, slotdb_->GetState());
  EXPECT_TRUE(timer_.delays().empty());
}

TEST_F(SlotEmigrationTest, RefusedExecutorPosts) {
  // At the start: reported with UNDEFINED, the slot left alone.
  {
    auto slot = AddSlot();
    general_.set_refuse(true);
    EXPECT_EQ((OutOutcome{-13003, SlotStatus_State_UNDEFINED}), Prepare());
    EXPECT_TRUE(Held());
    general_.set_refuse(false);
  }
  // Between the steps: the slot closes.
  flusher_.set_refuse(true);
  EXPECT_EQ((OutOutcome{-13003, SlotStatus_State_DOWN}), Prepare());
  EXPECT_FALSE(Held());
}

TEST_F(SlotEmigrationTest, RegionGoneFromItsWorkerCountsAsFlushed) {
  auto slot = AddSlot();
  AddRegion(11);
  AddRegion(12);
  // Still listed in the slot, but gone from the worker's map.
  loop_->Run([this] {
    service_->CloseRegion(
        kSlot, 12, kWorker, [](const common::Error&) {}, false);
  });
  std::vector<int64_t> listed;
  ASSERT_TRUE(service_->ListSlotRegion(kSlot, &listed));
  ASSERT_EQ(2u, listed.size());
  EXPECT_EQ((OutOutcome{0, SlotStatus_State_READ_ONLY_DB}), Prepare());
}

TEST(FlushSlotRegionsClosureTest, FirstFailureInRecordedOrder) {
  struct Case {
    std::vector<int> codes;  // recorded in this order
    int done;
  };
  const Case cases[] = {
      {{}, 0},
      {{0, 0}, 0},
      {{0, -13110, -13005}, -13110},
      {{-13005, -13110}, -13005},
  };
  for (const Case& c : cases) {
    std::vector<int> calls;
    {
      auto g = std::make_shared<emigration::FlushSlotRegionsClosure>(
          [&calls](common::Error err) { calls.push_back(err.Code()); });
      auto other = g;  // a flush callback still holding it
      for (size_t i = 0; i < c.codes.size(); ++i) g->Record(static_cast<int64_t>(i + 1), common::Error(c.codes[i]));
      g.reset();
      EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(std::vector<int>{c.done}, calls);
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
