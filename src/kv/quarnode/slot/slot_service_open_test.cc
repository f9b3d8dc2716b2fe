#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/wait_until.h"
#include "kv/quarnode/metaindex/meta_index.h"
#include "kv/quarnode/metaindex/meta_service.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/failing_opens.h"
#include "kv/quarnode/slot/sequential_slot_jobs.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_region_control.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/slot_db_env.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/slot_outcomes.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/task_thread.h"
#include "kv/quarnode/testing/test_workers.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::SlotTables;
using test::TaskThread;
using Outcome = test::SlotOutcome;
using Outcomes = test::SlotOutcomes;

// A gate a scripted step waits at until the test opens it.
class Gate {
 public:
  void Arrive() {
    std::unique_lock<std::mutex> l(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(l, [this] { return open_; });
  }
  void WaitArrived() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return arrived_; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;  // guarded by mu_
  bool open_ = false;     // guarded by mu_
};

// Notes whether the cache of a slot was made, and on which worker.
class WorkerCache : public test::RecordingCache {
 public:
  void InitCacheResource(int slot) override {
    std::lock_guard<std::mutex> l(mu);
    made[slot] = scheduler::IoWorker::GetTlsIndex();
  }
  static inline std::mutex mu;
  static inline std::map<int, int> made;  // guarded by mu
};

// A real slot service over a real meta service in a temporary directory,
// two started I/O workers, and executors of the test's making. The meta
// index load may be scripted per slot.
class SlotOpenTest : public ::testing::Test {
 protected:
  static constexpr int32_t kPool = 2;
  static constexpr std::chrono::milliseconds kLockWait{400};

  void SetUp() override {
    test::FakeRegionControl::Get().Reset();
    test::PublishConf({});
    env_ = std::make_unique<test::SlotDbTestEnv>();
    {
      std::lock_guard<std::mutex> l(WorkerCache::mu);
      WorkerCache::made.clear();
    }
    indexcache::IndexCache::SetFactory([](unsigned) { return std::make_shared<WorkerCache>(); });
    meta_ = std::make_unique<MetaService>([] { return MetaSpace{kPool, "slots"}; });
    ASSERT_EQ(0, meta_->Open().Code());
    scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
    workers_.Install();
    ASSERT_EQ(2, scheduler::GetScheduler()->SetWorkerCount(2));
    ASSERT_EQ(0, scheduler::GetScheduler()->Start().Code());

    SequentialSlotJobs::Runners runners;
    runners.post_worker = [this](int32_t worker, std::function<void()> fn) {
      return jobs_.Post([worker, fn = std::move(fn)]() mutable {
        scheduler::Scheduler* s = scheduler::GetScheduler();
        if (s != nullptr) s->Schedule(static_cast<size_t>(worker), __FILE__, __LINE__, std::move(fn));
      });
    };
    runners.run_after = [this](int64_t, std::function<void()> fn) { return retries_.Post(std::move(fn)); };
    slot_jobs_ = std::make_shared<SequentialSlotJobs>(runners);

    service_ = std::make_shared<SlotService>();
    SlotService::OpenOptions o;
    o.threads = test::ProcessThreads();
    o.meta_service = meta_.get();
    o.load_index = [this](int32_t slot, std::shared_ptr<MetaIndexDB>* index, int32_t* retry_ms) {
      std::function<common::Error(std::shared_ptr<MetaIndexDB>*, int32_t*)> scripted;
      {
        std::lock_guard<std::mutex> l(mu_);
        auto it = scripts_.find(slot);
        if (it != scripts_.end()) scripted = it->second;
      }
      if (scripted) return scripted(index, retry_ms);
      return meta_->LoadIndex(slot, index, retry_ms);
    };
    o.load_gc_info = [this](int32_t slot) {
      Gate* gate = nullptr;
      {
        std::lock_guard<std::mutex> l(mu_);
        gc_loads_.push_back(slot);
        gate = gc_gate_;
      }
      if (gate != nullptr) gate->Arrive();
    };
    o.drop_gc_info = [this](const std::vector<int64_t>& regions) {
      std::lock_guard<std::mutex> l(mu_);
      gc_drops_.insert(gc_drops_.end(), regions.begin(), regions.end());
    };
    o.slot_jobs = slot_jobs_;
    o.slot_db = SlotDbOptions();
    // Short pauses, taken on a thread of the test's.
    o.lock_wait = LockWait{kLockWait, std::chrono::milliseconds(5), std::chrono::milliseconds(20)};
    o.run_after = [this](std::chrono::milliseconds pause, std::function<void()> fn) {
      {
        std::lock_guard<std::mutex> l(mu_);
        pauses_.push_back(pause);
      }
      return pauses_thread_.Post([pause, fn = std::move(fn)] {
        std::this_thread::sleep_for(pause);
        fn();
      });
    };
    service_->Open(o);
    SlotTables::SetRunners(
        *service_, [this](size_t, std::function<void()> fn) { return writer_.Post(std::move(fn)) ? 0 : -1; },
        [this](std::function<void()> fn) { return general_.Post(std::move(fn)); });
  }

  void TearDown() override {
    general_.Hold(false);
    writer_.Hold(false);
    jobs_.Hold(false);
    service_->CloseAllSlots();
    ASSERT_TRUE(common::test::WaitUntil([this] { return service_->ListSlot().empty(); }));
    workers_.Shutdown();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
    meta_->Close();
    indexcache::IndexCache::SetFactory(nullptr);
    test::FakeRegionControl::Get().Uninstall();
  }

  // Not the defaults: what a slot's database is made with shows where it
  // came from.
  static SlotDBOptions SlotDbOptions() {
    SlotDBOptions o;
    o.index_cache.type = "lru";
    o.index_cache.ck_deduplication = true;
    o.blockcache_max_level = 5;
    return o;
  }

  // Runs nothing on the slot's worker and waits: what was posted there
  // before has run.
  void DrainWorker(int32_t slot) {
    size_t worker = 0;
    ASSERT_TRUE(service_->GetSlotIoWorker(slot, &worker));
    std::promise<void> p;
    ASSERT_TRUE(scheduler::GetScheduler()->Schedule(worker, __FILE__, __LINE__, [&p] { p.set_value(); }));
    p.get_future().get();
  }

  void Script(int32_t slot, std::function<common::Error(std::shared_ptr<MetaIndexDB>*, int32_t*)> fn) {
    std::lock_guard<std::mutex> l(mu_);
    if (fn) {
      scripts_[slot] = std::move(fn);
    } else {
      scripts_.erase(slot);
    }
  }
  std::vector<int32_t> GcLoads() {
    std::lock_guard<std::mutex> l(mu_);
    return gc_loads_;
  }
  // The regions whose GC records closes dropped.
  std::vector<int64_t> GcDrops() {
    std::lock_guard<std::mutex> l(mu_);
    return gc_drops_;
  }
  // Where the reading of a slot's GC records waits (null: nowhere).
  void SetGcGate(Gate* gate) {
    std::lock_guard<std::mutex> l(mu_);
    gc_gate_ = gate;
  }

  // Stores region metas in the slot's database before the slot opens.
  void StoreRegions(int32_t slot, const std::vector<int64_t>& regions) {
    std::shared_ptr<MetaIndexDB> index;
    ASSERT_EQ(0, meta_->LoadIndex(slot, &index, nullptr).Code());
    SlotDB db;
    ASSERT_EQ(0, db.Open(index).Code());
    for (int64_t sn : regions) {
      slotdbpb::RegionMeta meta;
      meta.set_region_sn(sn);
      meta.set_slot_sn(slot);
      meta.set_region_size(1 << 20);
      meta.mutable_creation();
      ASSERT_EQ(0, db.WriteRegionMeta(meta).Code());
    }
    (void)db.Close();
    meta_->UnloadIndex(slot);
  }

  Outcome Open(int32_t slot, bool full_open) {
    service_->OpenSlot(slot, full_open, outcomes_.Retry(-slot));
    return outcomes_.Wait(-slot);
  }
  bool Held(int32_t slot) {
    std::shared_ptr<Slot> s;
    return service_->GetSlot(slot, &s) == 0;
  }
  // Nothing of the slot is left: no table entry, no balancer assignment, no
  // loaded meta index, no mapped region.
  void ExpectGone(int32_t slot) {
    ASSERT_TRUE(common::test::WaitUntil([&] { return !Held(slot); }));
    EXPECT_FALSE(service_->GetSlotWorker(slot, nullptr, nullptr));
    EXPECT_EQ(-13112, meta_->GetIndex(slot, nullptr).Code());
    for (const auto& [slot_sn, region_sn] : service_->ListRegionSn()) EXPECT_NE(slot, slot_sn) << region_sn;
  }

  std::unique_ptr<test::SlotDbTestEnv> env_;
  std::unique_ptr<MetaService> meta_;
  std::mutex mu_;
  std::map<int32_t, std::function<common::Error(std::shared_ptr<MetaIndexDB>*, int32_t*)>> scripts_;  // guarded by mu_
  std::vector<int32_t> gc_loads_;                                                                     // guarded by mu_
  std::vector<int64_t> gc_drops_;                                                                     // guarded by mu_
  Gate* gc_gate_ = nullptr;                                                                           // guarded by mu_
  std::vector<std::chrono::milliseconds> pauses_;                                                     // guarded by mu_
  Outcomes outcomes_;
  std::shared_ptr<SequentialSlotJobs> slot_jobs_;
  std::shared_ptr<SlotService> service_;
  // Stopped first: what they still hold runs while the rest is alive.
  TaskThread general_;
  TaskThread writer_;
  TaskThread jobs_;
  TaskThread retries_;
  TaskThread pauses_thread_;
  test::TestWorkers workers_;
};

// ---- opening ----

TEST_F(SlotOpenTest, IndexLoadOutcomesAndTheSlotOpensAgainAfterEachFailure) {
  struct Case {
    int load_code;  // what the load answers
    bool index_open;
    int32_t retry_ms;
    Outcome want;
  };
  const Case cases[] = {
      {0, true, 0, {0, SlotStatus_State_READY, 0}},
      {-13113, true, 0, {0, SlotStatus_State_READY, 0}},  // already open: goes on
      {-13114, false, 7, {-13120, SlotStatus_State_UNDEFINED, 7}},
      {-13110, false, 9, {-13110, SlotStatus_State_DOWN, 9}},
      {0, false, 5, {-13120, SlotStatus_State_UNDEFINED, 0}},  // loaded, not open
  };
  int32_t sn = 10;
  for (const Case& c : cases) {
    ++sn;
    SCOPED_TRACE(fmt::format("load={} open={}", c.load_code, c.index_open));
    Script(sn, [this, sn, c](std::shared_ptr<MetaIndexDB>* index, int32_t* retry_ms) {
      *retry_ms = c.retry_ms;
      if (c.index_open) {
        EXPECT_EQ(0, meta_->LoadIndex(sn, index, nullptr).Code());
      } else if (c.load_code == 0) {
        *index = std::make_shared<MetaIndexDB>(sn);
      }
      return common::Error(c.load_code);
    });
    const int failing = FailingOpensNow().slots;
    EXPECT_EQ(c.want, Open(sn, true));
    if (c.want.code == 0) {
      EXPECT_TRUE(Held(sn));
      EXPECT_TRUE(service_->GetSlotWorker(sn, nullptr, nullptr));
      EXPECT_EQ(FailingOpensNow().slots, failing);
      continue;
    }
    ExpectGone(sn);
    EXPECT_EQ(FailingOpensNow().slots, failing + 1) << "health hears of the failed opening";
    // The sn opens again once the load works.
    Script(sn, nullptr);
    service_->OpenSlot(sn, true, outcomes_.Retry(100 + sn));
    EXPECT_EQ((Outcome{0, SlotStatus_State_READY, 0}), outcomes_.Wait(100 + sn));
    EXPECT_EQ(0, meta_->GetIndex(sn, nullptr).Code());
    EXPECT_EQ(FailingOpensNow().slots, failing);
  }
}

// The database's lock still held by an earlier holder (a server killed
// within its fs lease): only that refusal is tried again, the slot UP in
// the table meanwhile, until the lock is free or the wait is over.
TEST_F(SlotOpenTest, AHeldDatabaseLockIsWaitedOutAndNoOtherRefusal) {
  const common::Error held = common::Error::WithMessage(
      5, "IO error: index-3/LOCK: open lock failed: already locked by others, {code: -12505}.");
  const common::Error other = common::Error::WithMessage(5, "IO error: index-3/MANIFEST-000004: read failed");
  struct Case {
    const char* name;
    common::Error refusal;
    int refusals;  // before the load works; -1: never
    Outcome want;
    int loads;  // -1: more than one
    bool alarm;
  };
  const Case cases[] = {
      {"held twice", held, 2, {0, SlotStatus_State_READY, 0}, 3, false},
      {"fs code once", common::Error(-12505), 1, {0, SlotStatus_State_READY, 0}, 2, false},
      {"other I/O error", other, 1, {-5, SlotStatus_State_DOWN, 0}, 1, false},
      {"held for good", held, -1, {-5, SlotStatus_State_DOWN, 0}, -1, true},
  };
  int32_t sn = 40;
  for (const Case& c : cases) {
    ++sn;
    SCOPED_TRACE(c.name);
    auto loads = std::make_shared<std::atomic<int>>(0);
    auto up_while_waiting = std::make_shared<std::atomic<bool>>(true);
    Script(sn, [this, sn, c, loads, up_while_waiting](std::shared_ptr<MetaIndexDB>* index, int32_t* retry_ms) {
      const int n = ++*loads;
      if (n > 1) {
        std::shared_ptr<Slot> slot;
        if (service_->GetSlot(sn, &slot) != 0 || slot->state.load() != SlotStatus_State_UP) *up_while_waiting = false;
      }
      if (c.refusals < 0 || n <= c.refusals) return c.refusal;
      return meta_->LoadIndex(sn, index, retry_ms);
    });
    test::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.want, Open(sn, true));
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string logs = capture.Take();
    if (c.loads > 0) {
      EXPECT_EQ(c.loads, loads->load());
    } else {
      EXPECT_GT(loads->load(), 2);
      EXPECT_GE(took, kLockWait);
    }
    EXPECT_TRUE(up_while_waiting->load());
    EXPECT_EQ(c.alarm ? 1 : 0, test::CountOf(logs, "alarm_code: 3190; error_msg: slot database still locked")) << logs;
    EXPECT_EQ(1u, outcomes_.Count(-sn));
    if (c.want.code == 0) {
      EXPECT_TRUE(Held(sn));
    } else {
      ExpectGone(sn);
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  for (std::chrono::milliseconds p : pauses_) {
    EXPECT_GT(p.count(), 0);
    EXPECT_LE(p, std::chrono::milliseconds(20));
  }
}

// The master moves the slot away while its opening waits for the lock: the
// close ends the wait, nothing is loaded after it, and the sn opens again.
TEST_F(SlotOpenTest, ACloseEndsTheWaitForAHeldLock) {
  constexpr int32_t kSn = 47;
  auto loads = std::make_shared<std::atomic<int>>(0);
  Script(kSn, [loads](std::shared_ptr<MetaIndexDB>*, int32_t*) {
    ++*loads;
    return common::Error(-12505);
  });
  service_->OpenSlot(kSn, true, outcomes_.Retry(kSn));
  ASSERT_TRUE(common::test::WaitUntil([&] { return loads->load() >= 2; }));
  std::promise<int> closed;
  SlotService::CloseSlotOptions o;
  o.callback = [&closed](common::Error e, SlotStatus_State) { closed.set_value(e.Code()); };
  service_->CloseSlot(kSn, o);
  EXPECT_EQ(0, closed.get_future().get());
  const Outcome got = outcomes_.Wait(kSn);
  EXPECT_EQ(-13119, got.code);
  const int seen = loads->load();
  pauses_thread_.Sync();
  general_.Sync();
  pauses_thread_.Sync();
  EXPECT_EQ(seen, loads->load());
  EXPECT_EQ(1u, outcomes_.Count(kSn));
  ExpectGone(kSn);
  Script(kSn, nullptr);
  EXPECT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open(kSn, true));
}

TEST_F(SlotOpenTest, BadSlotNumberAnswersAtOnceOnTheCallersThread) {
  for (int32_t sn : {0, -3}) {
    bool answered = false;
    std::thread::id where;
    service_->OpenSlot(sn, true, [&](common::Error e, SlotStatus_State s, int retry) {
      answered = true;
      where = std::this_thread::get_id();
      EXPECT_EQ((Outcome{-13000, SlotStatus_State_UNDEFINED, 0}), (Outcome{e.Code(), s, retry}));
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(std::this_thread::get_id(), where);
  }
  EXPECT_TRUE(service_->ListSlot().empty());
}

TEST_F(SlotOpenTest, AHeldSlotAnswers13152WithItsStateAndIsLeftAlone) {
  for (SlotStatus_State state : {SlotStatus_State_READY, SlotStatus_State_UP}) {
    const int32_t sn = 20 + static_cast<int32_t>(state);
    auto slot = SlotTables::AddSlot(*service_, sn, 1, state);
    EXPECT_EQ((Outcome{-13152, state, 0}), Open(sn, true));
    std::shared_ptr<Slot> found;
    ASSERT_EQ(0, service_->GetSlot(sn, &found));
    EXPECT_EQ(slot, found);
    EXPECT_EQ(state, slot->state.load());
  }
  // The plain form reports the error alone.
  std::promise<int> p;
  service_->OpenSlot(23, false, [&p](common::Error e) { p.set_value(e.Code()); });
  EXPECT_EQ(-13152, p.get_future().get());
}

TEST_F(SlotOpenTest, SlotWithoutRegionsIsReadyOrPreReadyAfterItsCacheIsMade) {
  for (bool full_open : {true, false}) {
    const int32_t sn = full_open ? 5 : 6;
    const Outcome got = Open(sn, full_open);
    EXPECT_EQ((Outcome{0, full_open ? SlotStatus_State_READY : SlotStatus_State_PRE_READY, 0}), got);
    EXPECT_EQ(-1, got.worker);  // never on a worker
    size_t worker = 9;
    ASSERT_TRUE(service_->GetSlotIoWorker(sn, &worker));
    {
      std::lock_guard<std::mutex> l(WorkerCache::mu);
      ASSERT_EQ(1u, WorkerCache::made.count(sn));
      EXPECT_EQ(static_cast<int>(worker), WorkerCache::made[sn]);
    }
    std::shared_ptr<SlotDB> db;
    ASSERT_EQ(0, service_->GetSlotDB(sn, &db));
    EXPECT_EQ(kDBStateOpenReadWrite, db->GetState());
    // Made with the service's options.
    EXPECT_EQ(db->index_cache_options().type, "lru");
    EXPECT_TRUE(db->index_cache_options().ck_deduplication);
    EXPECT_EQ(db->blockcache_max_level(), 5);
  }
  EXPECT_TRUE(GcLoads().empty());  // nothing stored to read
}

// The second of three regions fails: the third still loads, then the slot
// closes with the loaded regions and the report carries that region's
// error, not the listing's 0.
TEST_F(SlotOpenTest, FailedRegionLoadClosesTheSlotAndReportsTheRegionError) {
  StoreRegions(7, {70, 71, 72});
  service_->OpenSlot(7, true, outcomes_.Retry(7));
  ASSERT_TRUE(common::test::WaitUntil([] { return test::FakeRegionControl::Get().Started() == 3; }));
  EXPECT_EQ(3u, service_->ListRegion(7).size());
  ASSERT_TRUE(test::FakeRegionControl::Get().CompleteNext(common::Error::NoError()));
  ASSERT_TRUE(test::FakeRegionControl::Get().CompleteNext(common::Error(error::kErrorSSBadRegionIndexValue)));
  DrainWorker(7);
  EXPECT_EQ(0u, outcomes_.Count(7));  // the third is still loading
  ASSERT_TRUE(test::FakeRegionControl::Get().CompleteNext(common::Error::NoError()));
  EXPECT_EQ((Outcome{-13116, SlotStatus_State_DOWN, 0}), outcomes_.Wait(7));
  ExpectGone(7);
  EXPECT_EQ(std::vector<int32_t>{7}, GcLoads());
}

// The region fails and closes the slot while the opening's own step still
// runs (the general executor refuses from the index load on, so the step
// reads the GC records in line and waits there, its job already queued): the
// step leaves the close alone, which reports the region's error once.
TEST_F(SlotOpenTest, RegionFailureWhileTheOpeningStepRunsReportsTheRegionError) {
  StoreRegions(12, {120});
  Gate gc;
  SetGcGate(&gc);
  // Also when a check below fails: the step must not wait for good.
  struct AtExit {
    std::function<void()> fn;
    ~AtExit() { fn(); }
  } release{[&] {
    SetGcGate(nullptr);
    gc.Open();
    general_.Sync();
  }};
  Script(12, [this](std::shared_ptr<MetaIndexDB>* index, int32_t* retry_ms) {
    general_.Refuse();
    return meta_->LoadIndex(12, index, retry_ms);
  });
  writer_.Hold(true);  // the close stays CLOSING
  service_->OpenSlot(12, true, outcomes_.Retry(12));
  ASSERT_TRUE(common::test::WaitUntil([] { return test::FakeRegionControl::Get().Started() == 1; }));
  gc.WaitArrived();
  ASSERT_TRUE(test::FakeRegionControl::Get().CompleteNext(common::Error(error::kErrorSSBadRegionIndexValue)));
  std::shared_ptr<Slot> slot;
  ASSERT_EQ(0, service_->GetSlot(12, &slot));
  // The load's end reaches the slot on its worker, which starts the close.
  ASSERT_TRUE(common::test::WaitUntil([&] { return slot->state.load() == SlotStatus_State_CLOSING; }));
  gc.Open();
  general_.Sync();  // the opening's step has ended
  EXPECT_EQ(0u, outcomes_.Count(12));
  EXPECT_TRUE(service_->GetSlotWorker(12, nullptr, nullptr));  // the close gives it back
  writer_.Hold(false);
  EXPECT_EQ((Outcome{-13116, SlotStatus_State_DOWN, 0}), outcomes_.Wait(12));
  ExpectGone(12);
  EXPECT_EQ(1u, outcomes_.Count(12));
}

// ---- an opening that a close overtakes ----

TEST_F(SlotOpenTest, CloseDuringIndexLoadLeavesNothingAndANewerOpeningKeepsItsOwn) {
  Gate gate;
  Script(8, [this, &gate](std::shared_ptr<MetaIndexDB>* index, int32_t* retry_ms) {
    gate.Arrive();
    return meta_->LoadIndex(8, index, retry_ms);
  });
  service_->OpenSlot(8, true, outcomes_.Retry(1));
  gate.WaitArrived();
  std::promise<std::pair<int, SlotStatus_State>> closed;
  SlotService::CloseSlotOptions o;
  o.callback = [&closed](common::Error e, SlotStatus_State s) { closed.set_value({e.Code(), s}); };
  service_->CloseSlot(8, o);
  EXPECT_EQ(std::make_pair(0, SlotStatus_State_DOWN), closed.get_future().get());
  // A newer opening of the sn waits behind the first.
  Script(8, nullptr);
  service_->OpenSlot(8, true, outcomes_.Retry(2));
  gate.Open();
  const Outcome first = outcomes_.Wait(1);
  EXPECT_EQ(-13119, first.code);
  EXPECT_EQ(SlotStatus_State_DOWN, first.state);
  EXPECT_EQ((Outcome{0, SlotStatus_State_READY, 0}), outcomes_.Wait(2));
  std::shared_ptr<Slot> slot;
  ASSERT_EQ(0, service_->GetSlot(8, &slot));
  EXPECT_EQ(SlotStatus_State_READY, slot->state.load());
  EXPECT_TRUE(service_->GetSlotWorker(8, nullptr, nullptr));
  EXPECT_EQ(0, meta_->GetIndex(8, nullptr).Code());
  EXPECT_EQ(1u, outcomes_.Count(1));
}

TEST_F(SlotOpenTest, CloseWhileTheLoadingJobWaitsMapsNoRegion) {
  StoreRegions(9, {90, 91});
  jobs_.Hold(true);  // the job is queued, not yet on the worker
  service_->OpenSlot(9, true, outcomes_.Retry(9));
  ASSERT_TRUE(common::test::WaitUntil([this] { return jobs_.queued() == 1; }));
  std::promise<int> closed;
  SlotService::CloseSlotOptions o;
  o.callback = [&closed](common::Error e, SlotStatus_State) { closed.set_value(e.Code()); };
  service_->CloseSlot(9, o);
  EXPECT_EQ(0, closed.get_future().get());
  jobs_.Hold(false);
  const Outcome got = outcomes_.Wait(9);
  EXPECT_EQ(-13119, got.code);
  EXPECT_TRUE(got.state == SlotStatus_State_CLOSING || got.state == SlotStatus_State_DOWN) << got.state;
  EXPECT_EQ(1u, outcomes_.Count(9));
  ExpectGone(9);
}

// ---- completion ----

TEST_F(SlotOpenTest, CompletionAdmission) {
  struct Case {
    std::optional<SlotStatus_State> state;  // empty: not in the table
    int32_t sn;
    int code;
  };
  const Case cases[] = {
      {SlotStatus_State_READY, 31, -13152},
      {SlotStatus_State_UP, 32, -13125},
      {SlotStatus_State_FINAL_LOAD_LOG, 33, -13125},
      {SlotStatus_State_DOWN, 34, -13122},
      {SlotStatus_State_READ_ONLY_DB, 35, -13124},
      {SlotStatus_State_CLOSING, 36, -13121},
      {std::nullopt, 37, -13151},
      {std::nullopt, 0, -13000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sn);
    if (c.state) SlotTables::AddSlot(*service_, c.sn, 0, *c.state);
    bool answered = false;
    service_->CompleteOpenSlot(c.sn, [&](common::Error e, SlotStatus_State s) {
      answered = true;
      EXPECT_EQ(c.code, e.Code());
      EXPECT_EQ(c.state.value_or(SlotStatus_State_UNDEFINED), s);
    });
    EXPECT_TRUE(answered);  // refusals answer on the caller's thread
    std::shared_ptr<Slot> slot;
    if (c.state && service_->GetSlot(c.sn, &slot) == 0) {
      EXPECT_EQ(*c.state, slot->state.load());
    }
  }
  SlotTables::RemoveSlot(*service_, 36);  // no close takes a CLOSING slot
}

TEST_F(SlotOpenTest, PreReadyWithoutRegionsIsReadyOnTheCallersThread) {
  EXPECT_EQ(SlotStatus_State_PRE_READY, Open(4, false).state);
  std::shared_ptr<Slot> slot;
  ASSERT_EQ(0, service_->GetSlot(4, &slot));
  general_.Hold(true);  // the report waits; the state does not
  service_->CompleteOpenSlot(4, outcomes_.Plain(40));
  EXPECT_EQ(SlotStatus_State_READY, slot->state.load());
  general_.Hold(false);
  EXPECT_EQ((Outcome{0, SlotStatus_State_READY, 0}), outcomes_.Wait(40));
}

// A close overtook the opening and a newer slot took the sn before a region
// failed: the failure closes only the opening's own slot object.
TEST_F(SlotOpenTest, AFailedRegionLeavesANewerSlotOfTheSnAlone) {
  struct Case {
    bool full_open;  // false: the completion of a pre-ready slot loads the region
    int32_t sn;
  };
  for (const Case& c : {Case{true, 51}}) {
    SCOPED_TRACE(c.sn);
    const int64_t region_sn = c.sn * 10;
    test::FakeRegionControl::Get().Reset();
    if (c.full_open) {
      StoreRegions(c.sn, {region_sn});
      service_->OpenSlot(c.sn, true, outcomes_.Retry(c.sn));
    } else {
      ASSERT_EQ(SlotStatus_State_PRE_READY, Open(c.sn, false).state);
      std::shared_ptr<Slot> opened;
      ASSERT_EQ(0, service_->GetSlot(c.sn, &opened));
      slotdbpb::RegionMeta meta;
      meta.set_region_sn(region_sn);
      meta.set_slot_sn(c.sn);
      meta.set_region_size(1 << 20);
      meta.mutable_creation();
      ASSERT_EQ(0, opened->db->WriteRegionMeta(meta).Code());
      service_->CompleteOpenSlot(c.sn, outcomes_.Plain(c.sn));
    }
    ASSERT_TRUE(common::test::WaitUntil([] { return test::FakeRegionControl::Get().Started() == 1; }));
    std::shared_ptr<Slot> old;
    ASSERT_EQ(0, service_->GetSlot(c.sn, &old));
    SlotTables::RemoveSlot(*service_, c.sn);
    auto newer = SlotTables::AddSlot(*service_, c.sn, old->io_worker(), SlotStatus_State_READY, old->db);

    ASSERT_TRUE(test::FakeRegionControl::Get().CompleteNext(common::Error(error::kErrorSSBadRegionIndexValue)));
    const Outcome got = outcomes_.Wait(c.sn);
    EXPECT_NE(0, got.code);
    DrainWorker(c.sn);
    std::shared_ptr<Slot> found;
    ASSERT_EQ(0, service_->GetSlot(c.sn, &found));
    EXPECT_EQ(newer, found);
    EXPECT_EQ(SlotStatus_State_READY, newer->state.load());
  }
}

// Region numbers come from the clients, so two slots' databases may name
// the same one (a slot moved in beside another holding it): the newcomer's
// opening is refused and closes it, and the slot already serving the region
// keeps it mapped, ready and with its GC records.
TEST_F(SlotOpenTest, ARefusedOpeningLeavesTheRegionOfTheSlotHoldingItsNumber) {
  // Worker 1 busier: both slots go to worker 0.
  SlotTables::AddSlot(*service_, 91, 1);
  SlotTables::AddSlot(*service_, 92, 1);
  StoreRegions(61, {600});
  StoreRegions(62, {600});
  service_->OpenSlot(61, true, outcomes_.Retry(61));
  ASSERT_TRUE(common::test::WaitUntil([] { return test::FakeRegionControl::Get().Started() == 1; }));
  ASSERT_TRUE(test::FakeRegionControl::Get().CompleteNext(common::Error::NoError()));
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), outcomes_.Wait(61));
  const std::vector<std::shared_ptr<region::Region>> before = service_->ListRegion(61);
  ASSERT_EQ(1u, before.size());

  EXPECT_EQ(-13154, Open(62, true).code);
  ExpectGone(62);
  size_t worker = 9;
  ASSERT_TRUE(service_->GetSlotIoWorker(61, &worker));
  EXPECT_EQ(0u, worker);
  DrainWorker(61);
  EXPECT_EQ(1u, test::FakeRegionControl::Get().Started());  // the refused one never loaded
  const std::vector<std::shared_ptr<region::Region>> after = service_->ListRegion(61);
  ASSERT_EQ(1u, after.size());
  EXPECT_EQ(before[0], after[0]);
  EXPECT_EQ(region::Region::kStateReady, after[0]->state());
  EXPECT_EQ(std::vector<int64_t>{}, GcDrops());
}

// The option itself: a close for a slot object the table no longer holds.
TEST_F(SlotOpenTest, CloseOfAReplacedSlotObjectIsRefused) {
  auto old = SlotTables::AddSlot(*service_, 53, 0, SlotStatus_State_UP);
  SlotTables::RemoveSlot(*service_, 53);
  auto newer = SlotTables::AddSlot(*service_, 53, 0, SlotStatus_State_READY);
  SlotService::CloseSlotOptions o;
  o.only = old;
  bool answered = false;
  o.callback = [&](common::Error e, SlotStatus_State s) {
    answered = true;
    EXPECT_EQ(-13151, e.Code());
    EXPECT_EQ(SlotStatus_State_UP, s);
  };
  service_->CloseSlot(53, o);
  EXPECT_TRUE(answered);
  EXPECT_EQ(SlotStatus_State_READY, newer->state.load());
  EXPECT_EQ(SlotStatus_State_UP, old->state.load());
}

// ---- the slot view ----

slotmasterpb::UpdateSlotView View(int64_t version, const std::vector<int32_t>& slots) {
  slotmasterpb::UpdateSlotView view;
  view.set_view_version(version);
  for (int32_t sn : slots) view.add_slot_sn(sn);
  return view;
}

std::map<int32_t, SlotStatus_State> States(const std::vector<slotmasterpb::SlotStatus>& list) {
  std::map<int32_t, SlotStatus_State> out;
  for (const auto& s : list) out[s.slot_sn()] = static_cast<SlotStatus_State>(s.state());
  return out;
}

using SlotViewTest = SlotOpenTest;

TEST_F(SlotViewTest, OpensTheNewKeepsTheListedAndClosesTheRest) {
  SlotTables::AddSlot(*service_, 2, 0);
  SlotTables::AddSlot(*service_, 3, 1);
  general_.Hold(true);  // slot 1 stays UP
  writer_.Hold(true);   // slot 3 stays CLOSING
  test::ScopedLogCapture capture;
  const auto result = service_->UpdateSlotView(View(5, {1, 2}), outcomes_.View());
  EXPECT_EQ((std::map<int32_t, SlotStatus_State>{
                {1, SlotStatus_State_UP}, {2, SlotStatus_State_READY}, {3, SlotStatus_State_CLOSING}}),
            States(result));
  EXPECT_EQ(5, service_->view_version());
  const auto records = capture.Records();
  EXPECT_EQ(1, test::CountLogs(records, "open slot=1 new."));
  EXPECT_EQ(1, test::CountLogs(records, "close slot=3 state=READY."));
  general_.Hold(false);
  writer_.Hold(false);
  EXPECT_EQ((Outcome{0, SlotStatus_State_READY, 0}), outcomes_.Wait(1));
  EXPECT_EQ((Outcome{0, SlotStatus_State_DOWN, 0}), outcomes_.Wait(3));
  EXPECT_EQ(0u, outcomes_.Count(2));
}

TEST_F(SlotViewTest, ReadOnlyClosesPreReadyCompletesAndATwiceListedSlotIsAlreadyOpen) {
  SlotTables::AddSlot(*service_, 4, 0, SlotStatus_State_READ_ONLY_DB);
  EXPECT_EQ(SlotStatus_State_PRE_READY, Open(5, false).state);
  SlotTables::AddSlot(*service_, 6, 1);
  test::ScopedLogCapture capture;
  service_->UpdateSlotView(View(1, {4, 5, 6, 6}), outcomes_.View());
  const auto records = capture.Records();
  EXPECT_EQ(1, test::CountLogs(records, "close slot=4 readonly."));
  EXPECT_EQ(1, test::CountLogs(records, "close slot=4 state=READ_ONLY_DB."));
  EXPECT_EQ(1, test::CountLogs(records, "open slot=5 pre-ready to ready."));
  EXPECT_EQ((Outcome{0, SlotStatus_State_DOWN, 0}), outcomes_.Wait(4));
  EXPECT_EQ((Outcome{0, SlotStatus_State_READY, 0}), outcomes_.Wait(5));
  EXPECT_EQ((Outcome{-13152, SlotStatus_State_READY, 0}), outcomes_.Wait(6));
  EXPECT_EQ(1u, outcomes_.Count(6));
  EXPECT_EQ((std::map<int32_t, SlotStatus_State>{{5, SlotStatus_State_READY}, {6, SlotStatus_State_READY}}),
            States(service_->ListSlotStatus({})));
}

TEST_F(SlotViewTest, VersionOnlyRisesButAnOlderViewStillMovesSlots) {
  SlotTables::AddSlot(*service_, 2, 0);
  SlotTables::AddSlot(*service_, 3, 1);
  service_->UpdateSlotView(View(10, {2, 3}), outcomes_.View());
  EXPECT_EQ(10, service_->view_version());
  // Older: slot 3 still closes, the version stays.
  service_->UpdateSlotView(View(4, {2}), outcomes_.View());
  EXPECT_EQ(10, service_->view_version());
  EXPECT_EQ((std::vector<int32_t>{2}), service_->AssignedSlots());
  EXPECT_EQ((Outcome{0, SlotStatus_State_DOWN, 0}), outcomes_.Wait(3));
  // Empty and newer: every slot closes, the version rises.
  service_->UpdateSlotView(View(11, {}), outcomes_.View());
  EXPECT_EQ(11, service_->view_version());
  EXPECT_EQ((Outcome{0, SlotStatus_State_DOWN, 0}), outcomes_.Wait(2));
  EXPECT_TRUE(service_->ListSlot().empty());
}

// The master drops a slot that is still opening: the close overtakes the
// opening, which leaves nothing behind.
TEST_F(SlotViewTest, DroppingASlotStillOpeningLeavesNothingBehind) {
  StoreRegions(7, {70, 71});
  jobs_.Hold(true);  // the regions wait to load
  service_->UpdateSlotView(View(1, {7}), outcomes_.View());
  ASSERT_TRUE(common::test::WaitUntil([this] { return jobs_.queued() == 1; }));
  std::shared_ptr<Slot> slot;
  ASSERT_EQ(0, service_->GetSlot(7, &slot));
  EXPECT_EQ(SlotStatus_State_UP, slot->state.load());
  EXPECT_TRUE(service_->GetSlotWorker(7, nullptr, nullptr));
  EXPECT_EQ(0, meta_->GetIndex(7, nullptr).Code());
  const auto result = service_->UpdateSlotView(View(2, {}), outcomes_.View());
  EXPECT_EQ(SlotStatus_State_CLOSING, States(result)[7]);
  jobs_.Hold(false);
  ExpectGone(7);
  // Both reach the slot's callback: the close's success and the opening's
  // -13119, each once.
  ASSERT_TRUE(common::test::WaitUntil([this] { return outcomes_.Count(7) == 2; }));
  std::vector<Outcome> got = outcomes_.All(7);
  if (got[0].code != 0) std::swap(got[0], got[1]);
  EXPECT_EQ((Outcome{0, SlotStatus_State_DOWN, 0}), got[0]);
  EXPECT_EQ(-13119, got[1].code);
  // As the opening saw it: the close may not have ended yet.
  EXPECT_TRUE(got[1].state == SlotStatus_State_CLOSING || got[1].state == SlotStatus_State_DOWN) << got[1].state;
}

// Regions handed out before the master dropped the slot leave the map with
// the close, also when their loads end afterwards.
TEST_F(SlotViewTest, DroppingASlotWhileItsRegionsLoadUnmapsThem) {
  StoreRegions(6, {60, 61});
  service_->UpdateSlotView(View(1, {6}), outcomes_.View());
  ASSERT_TRUE(common::test::WaitUntil([] { return test::FakeRegionControl::Get().Started() == 2; }));
  EXPECT_EQ(2u, service_->ListRegion(6).size());
  service_->UpdateSlotView(View(2, {}), outcomes_.View());
  // The close is answered once the slot is DOWN (it leaves the table just
  // before): the loads end after that.
  ASSERT_TRUE(common::test::WaitUntil([this] { return outcomes_.Count(6) == 1; }));
  ASSERT_TRUE(test::FakeRegionControl::Get().CompleteNext(common::Error::NoError()));
  ASSERT_TRUE(test::FakeRegionControl::Get().CompleteNext(common::Error::NoError()));
  ASSERT_TRUE(common::test::WaitUntil([this] { return outcomes_.Count(6) == 2; }));
  std::vector<Outcome> got = outcomes_.All(6);
  if (got[0].code != 0) std::swap(got[0], got[1]);
  EXPECT_EQ((Outcome{0, SlotStatus_State_DOWN, 0}), got[0]);
  EXPECT_EQ((Outcome{-13119, SlotStatus_State_DOWN, 0}), got[1]);
  ExpectGone(6);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
