#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_limit.h"
#include "common/testing/wait_until.h"
#include "common/thread_pool/pool.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/fake_region.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/region_peer.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/test_workers.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::FakeRegions;
using test::SlotTables;

constexpr int kSlot = 1;
constexpr size_t kWorker = 1;

// Slot 1 on worker 1 with ready regions 11 and 12 over in-memory indexes,
// and region 13 being deleted.
class SlotServiceVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeRegions::Get().Reset();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
    workers_.Install();
    ASSERT_EQ(2, scheduler::GetScheduler()->SetWorkerCount(2));
    ASSERT_EQ(0, scheduler::GetScheduler()->Start().Code());
    // The executors cannot start twice in a process: the process-wide ones.
    ASSERT_TRUE(test::StartProcessExecutorsOnce());
    service_ = std::make_shared<SlotService>();
    service_->Open(test::WithProcessThreads(SlotService::OpenOptions{}));
    SlotTables::AddSlot(*service_, kSlot, kWorker);
    for (int64_t sn : {11, 12}) regions_[sn] = IndexRegion(sn, region::Region::kStateReady, &backends_[sn]);
    regions_[13] = IndexRegion(13, region::Region::kStateDeleting, &backends_[13]);
  }

  void TearDown() override {
    workers_.Shutdown();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
    regions_.clear();
    service_.reset();
    // A rollback's index job may still have steps queued on the slot writers
    // (they find their index gone and end): let them run before the next
    // case.
    for (int32_t w = 0; w < executor::GetSlotWriterCount(); ++w) {
      auto ran = std::make_shared<std::promise<void>>();
      std::future<void> done = ran->get_future();
      if (common::threadpool::SubmitAsync(executor::GetSlotWriter(), static_cast<uint32_t>(w),
                                          [ran] { ran->set_value(); }) == 0) {
        EXPECT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
      }
    }
  }

  std::shared_ptr<region::Region> IndexRegion(int64_t sn, int state, test::FakeIndexBackend** backend) {
    auto r = FakeRegions::Get().Make(kSlot, sn, region::Region::kStateNotOpen);
    r->set_worker_key(kWorker);
    slotdbpb::RegionMeta meta;
    meta.set_slot_sn(kSlot);
    meta.set_region_sn(sn);
    meta.set_region_size(1 << 20);
    EXPECT_EQ(0, r->InitMeta(meta));
    EXPECT_EQ(
        0, r->InitIndex(std::make_shared<region::RegionIndex>(test::FakeIndexBackend::Make(sn, backend),
                                                              test::WithProcessThreads(region::RegionIndexOptions()))));
    r->core()->version = 1;
    r->core()->state.store(state);
    SlotTables::AddRegion(*service_, kSlot, sn, r, kWorker);
    return r;
  }

  // Runs fn on the slot's worker, where the batch operations are entered,
  // and waits for it.
  template <class Fn>
  void OnWorker(Fn fn) {
    std::promise<void> p;
    ASSERT_TRUE(scheduler::GetScheduler()->Schedule(kWorker, __FILE__, __LINE__, [&] {
      fn();
      p.set_value();
    }));
    p.get_future().get();
  }

  template <class Result>
  struct Answer {
    int calls = 0;
    int code = 1;
    std::vector<Result> results;
  };

  Answer<slotserverpb::RollbackRegionsVersionResponse_RollbackResult> Rollback(
      const slotserverpb::RollbackRegionsVersionRequest& req) {
    Answer<slotserverpb::RollbackRegionsVersionResponse_RollbackResult> a;
    std::promise<void> answered;
    OnWorker([&] {
      service_->RollbackRegionsVersion(req, [&](int code, const auto& results) {
        if (++a.calls > 1) return;
        a.code = code;
        a.results = results;
        answered.set_value();
      });
    });
    // A started rollback is answered once its record is stored.
    EXPECT_EQ(std::future_status::ready, answered.get_future().wait_for(std::chrono::seconds(10)));
    OnWorker([] {});  // a second answer would have come by now
    return a;
  }
  Answer<slotserverpb::GetRegionsVersionCapacityResponse_CapacityResult> Capacity(
      const slotserverpb::GetRegionsVersionCapacityRequest& req) {
    Answer<slotserverpb::GetRegionsVersionCapacityResponse_CapacityResult> a;
    std::promise<void> answered;
    OnWorker([&] {
      service_->GetRegionsVersionsCapacity(req, [&](int code, const auto& results) {
        if (++a.calls > 1) return;
        a.code = code;
        a.results = results;
        answered.set_value();
      });
    });
    // A request longer than a step is answered from a later task.
    EXPECT_EQ(std::future_status::ready, answered.get_future().wait_for(std::chrono::seconds(10)));
    OnWorker([] {});  // a second answer would have come by now
    return a;
  }
  Answer<slotserverpb::CopyRegionsVersionResponse_CopyResult> Copy(const slotserverpb::CopyRegionsVersionRequest& req) {
    Answer<slotserverpb::CopyRegionsVersionResponse_CopyResult> a;
    OnWorker([&] {
      service_->CopyRegionsVersion(req, [&](int code, const auto& results) {
        ++a.calls;
        a.code = code;
        a.results = results;
      });
    });
    return a;
  }
  // (calls, code, status) of one compaction request.
  std::tuple<int, int, int> Compact(int64_t region_sn, int64_t start, int64_t end, int32_t slot = kSlot) {
    slotserverpb::CompactRegionVersionRequest req;
    req.set_slot_sn(slot);
    req.set_region_sn(region_sn);
    req.set_start_version(start);
    req.set_end_version(end);
    std::tuple<int, int, int> a{0, 1, 99};
    OnWorker([&] {
      service_->CompactRegionVersion(req, [&](common::Error err, int status) {
        ++std::get<0>(a);
        std::get<1>(a) = err.Code();
        std::get<2>(a) = status;
      });
    });
    return a;
  }
  std::pair<int, std::set<uint32_t>> Diff(int32_t slot, int64_t region_sn, int64_t source, int64_t target) {
    slotserverpb::DiffRegionVersionRequest req;
    req.set_slot_sn(slot);
    req.set_region_sn(region_sn);
    req.set_source_version(source);
    req.set_target_version(target);
    req.set_length(4096);
    std::promise<std::pair<int, std::set<uint32_t>>> p;
    OnWorker([&] {
      service_->DiffRegionVersion(req, [&](common::Error err, const std::set<uint32_t>& lbas) {
        p.set_value({err.Code(), lbas});
      });
    });
    return p.get_future().get();
  }

  static void AddRollback(slotserverpb::RollbackRegionsVersionRequest* req, int64_t region_sn, int64_t rollback,
                          int64_t new_version) {
    auto* p = req->add_rollback_paremeters();
    p->set_region_sn(region_sn);
    p->set_rollback_version(rollback);
    p->set_new_version(new_version);
  }
  static void AddCopy(slotserverpb::CopyRegionsVersionRequest* req, int64_t region_sn, const std::string& addr) {
    auto* p = req->add_copy_paremeters();
    p->set_source_slot_sn(2);
    p->set_source_region_sn(7);
    p->set_copy_version(3);
    p->set_source_slot_addr(addr);
    p->set_region_sn(region_sn);
  }

  std::shared_ptr<SlotService> service_;
  std::map<int64_t, std::shared_ptr<region::Region>> regions_;
  std::map<int64_t, test::FakeIndexBackend*> backends_;
  test::TestWorkers workers_;
};

// Requests refused before any region is looked at: nothing changes in the
// regions and the answer carries no result.
TEST_F(SlotServiceVersionTest, RefusedBatchesTouchNoRegion) {
  {
    slotserverpb::RollbackRegionsVersionRequest req;
    req.set_slot_sn(kSlot);
    auto a = Rollback(req);
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(-13000, a.code);
    req.set_slot_sn(0);
    AddRollback(&req, 11, 1, 5);
    a = Rollback(req);
    EXPECT_EQ(-13151, a.code);
    EXPECT_TRUE(a.results.empty());
  }
  {
    slotserverpb::GetRegionsVersionCapacityRequest req;
    req.set_slot_sn(kSlot);
    EXPECT_EQ(-13000, Capacity(req).code);
    req.set_slot_sn(0);
    auto* p = req.add_capacity_paremeters();
    p->set_region_sn(11);
    p->add_versions(1);
    EXPECT_EQ(-13151, Capacity(req).code);
  }
  {
    slotserverpb::CopyRegionsVersionRequest req;
    req.set_slot_sn(kSlot);
    EXPECT_EQ(-13000, Copy(req).code);
    // Slot 0 is a bad parameter of the copy, not a missing slot.
    req.set_slot_sn(0);
    AddCopy(&req, 11, "127.0.0.1:9050");
    EXPECT_EQ(-13000, Copy(req).code);
  }
  for (const auto& [sn, r] : regions_) EXPECT_EQ(1, r->get_version()) << sn;
}

// Every entry is checked before any rollback starts: a refused batch leaves
// the regions before the failing entry untouched too.
TEST_F(SlotServiceVersionTest, RefusedRollbackBatchStartsNoRegion) {
  struct Case {
    const char* name;
    int64_t rollback;
    int64_t new_version;
    int64_t region_sn;
    int want;
  };
  const Case cases[] = {
      {"equal versions", 4, 4, 12, -13000},
      {"rollback version 0", 0, 4, 12, -13000},
      {"deleting region", 1, 4, 13, -13153},
      {"absent region", 1, 4, 99, -13153},
      {"first region again with another pair", 2, 5, 11, -13000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slotserverpb::RollbackRegionsVersionRequest req;
    req.set_slot_sn(kSlot);
    AddRollback(&req, 11, 1, 3);
    AddRollback(&req, c.region_sn, c.rollback, c.new_version);
    AddRollback(&req, 12, 1, 9);
    auto a = Rollback(req);
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(c.want, a.code);
    EXPECT_TRUE(a.results.empty());
    EXPECT_EQ(1, regions_[11]->get_version()) << "nothing before the failure";
    EXPECT_FALSE(regions_[11]->region_index()->rollback_meta().processing);
    EXPECT_EQ(1, regions_[12]->get_version()) << "nothing after the failure";
  }
  slotserverpb::RollbackRegionsVersionRequest req;
  req.set_slot_sn(kSlot);
  AddRollback(&req, 11, 1, 3);
  AddRollback(&req, 12, 1, 4);
  auto a = Rollback(req);
  ASSERT_EQ(0, a.code);
  ASSERT_EQ(2u, a.results.size());
  EXPECT_EQ(11, a.results[0].region_sn());
  EXPECT_EQ(12, a.results[1].region_sn());
  EXPECT_EQ(kSlot, a.results[1].slot_sn());
  EXPECT_EQ(4, regions_[12]->get_version());
}

// A rollback raises its region's version at once, but only its record makes
// a restart run it again at that version: the answer waits for the record,
// and a job that failed before storing it answers kError_Rollback.
TEST_F(SlotServiceVersionTest, ARollbackIsAnsweredOnceItsRecordIsStored) {
  using Results = std::vector<slotserverpb::RollbackRegionsVersionResponse_RollbackResult>;
  backends_[11]->Hold("WriteRollbackInfo");
  backends_[12]->FailNext("WriteRollbackInfo", {common::Error(-EIO)});
  slotserverpb::RollbackRegionsVersionRequest req;
  req.set_slot_sn(kSlot);
  AddRollback(&req, 11, 1, 3);
  AddRollback(&req, 12, 1, 4);
  std::promise<std::pair<int, Results>> answer;
  std::future<std::pair<int, Results>> answered = answer.get_future();
  OnWorker([&] {
    service_->RollbackRegionsVersion(req, [&answer](int code, const Results& r) { answer.set_value({code, r}); });
  });
  ASSERT_TRUE(common::test::WaitUntil([&] { return backends_[11]->CallCount("WriteRollbackInfo") == 1; }));
  OnWorker([] {});
  EXPECT_NE(std::future_status::ready, answered.wait_for(std::chrono::seconds(0)))
      << "answered while region 11's rollback record was not stored";
  EXPECT_FALSE(backends_[11]->StoredRollbackInfo().has_value());
  backends_[11]->Release("WriteRollbackInfo");
  ASSERT_EQ(std::future_status::ready, answered.wait_for(std::chrono::seconds(10)));
  const auto [code, results] = answered.get();
  ASSERT_EQ(0, code);
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(slotserverpb::kProcessing_Rollback, results[0].status());
  EXPECT_EQ(slotserverpb::kError_Rollback, results[1].status()) << "its record was never stored";
  const std::optional<qnslotdbpb::RollbackInfo> stored = backends_[11]->StoredRollbackInfo();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(3, stored->new_version());
}

// Every entry is checked before any copy starts: a refused batch starts no
// job in the regions before the failing entry.
TEST_F(SlotServiceVersionTest, RefusedCopyBatchStartsNoRegion) {
  using test::RegionTestPeer;
  // Region 12's job of another source region, held processing.
  auto running_on_12 = [&] {
    slotserverpb::CopyRegionsVersionRequest req;
    req.set_slot_sn(kSlot);
    AddCopy(&req, 12, "127.0.0.1:9050");
    req.mutable_copy_paremeters(0)->set_source_region_sn(8);
    ASSERT_EQ(0, Copy(req).code);
    const std::shared_ptr<region::CopyVersionHelper> job = RegionTestPeer::CopyHelper(regions_[12].get());
    ASSERT_NE(nullptr, job);
    // The fixture has no peer: the pull fails at once.
    ASSERT_TRUE(common::test::WaitUntil([&] { return job->Status() == slotserverpb::kError_Copy; }));
    job->SetCopyStatus(slotserverpb::kProcessing_Copy);
  };
  struct Case {
    const char* name;
    int64_t region_sn;
    int64_t source_slot_sn;
    int64_t source_region_sn;
    int64_t copy_version;
    int want;
    std::function<void()> setup;
    std::function<void()> undo;
  };
  const Case cases[] = {
      {"copy version 0", 12, 2, 7, 0, -13000, nullptr, nullptr},
      {"its own source", 12, kSlot, 12, 3, -13000, nullptr, nullptr},
      {"deleting region", 13, 2, 7, 3, -13153, nullptr, nullptr},
      {"absent region", 99, 2, 7, 3, -13153, nullptr, nullptr},
      {"first region again with another version", 11, 2, 7, 4, -13000, nullptr, nullptr},
      {"first region again with another source", 11, 2, 6, 3, -13000, nullptr, nullptr},
      {"region above the copied version", 12, 2, 7, 3, -13168,
       [&] { OnWorker([&] { regions_[12]->core()->version = 5; }); },
       [&] { OnWorker([&] { regions_[12]->core()->version = 1; }); }},
      // Last: region 12 keeps this job.
      {"another copy running", 12, 2, 7, 3, -13187, running_on_12, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup();
    const std::shared_ptr<region::CopyVersionHelper> job12 = RegionTestPeer::CopyHelper(regions_[12].get());
    slotserverpb::CopyRegionsVersionRequest req;
    req.set_slot_sn(kSlot);
    AddCopy(&req, 11, "127.0.0.1:9050");
    AddCopy(&req, c.region_sn, "127.0.0.1:9050");
    auto* p = req.mutable_copy_paremeters(1);
    p->set_source_slot_sn(static_cast<int32_t>(c.source_slot_sn));
    p->set_source_region_sn(c.source_region_sn);
    p->set_copy_version(c.copy_version);
    AddCopy(&req, 12, "127.0.0.1:9050");
    auto a = Copy(req);
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(c.want, a.code);
    EXPECT_TRUE(a.results.empty());
    EXPECT_EQ(nullptr, RegionTestPeer::CopyHelper(regions_[11].get())) << "nothing before the failure";
    EXPECT_EQ(job12, RegionTestPeer::CopyHelper(regions_[12].get()));
    if (job12) {
      EXPECT_EQ(slotserverpb::kProcessing_Copy, job12->Status());
      EXPECT_EQ(8, job12->options().source_region_sn) << "the running job stays";
    }
    if (c.undo) c.undo();
  }
  // Once region 12's job ended: a region named twice with one source, and
  // every entry starts or reports in order. The second entry of region 11
  // reports the job the first started, which without a peer fails on its
  // own thread at once: still processing, or failed (told once) when that
  // thread came first.
  RegionTestPeer::CopyHelper(regions_[12].get())->SetCopyStatus(slotserverpb::kError_Copy);
  slotserverpb::CopyRegionsVersionRequest req;
  req.set_slot_sn(kSlot);
  for (int64_t sn : {11, 11, 12}) AddCopy(&req, sn, "127.0.0.1:9050");
  auto a = Copy(req);
  ASSERT_EQ(0, a.code);
  ASSERT_EQ(3u, a.results.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(i < 2 ? 11 : 12, a.results[i].region_sn());
    if (i == 1 && a.results[i].status() == slotserverpb::kError_Copy) continue;
    EXPECT_EQ(slotserverpb::kProcessing_Copy, a.results[i].status());
  }
  EXPECT_EQ(7, RegionTestPeer::CopyHelper(regions_[12].get())->options().source_region_sn);
}

// A failed job is told once, then the same pair starts it again: a batch
// naming the region twice restarts it with its second entry, which the
// check before any entry acts must see.
TEST_F(SlotServiceVersionTest, CopyBatchNamingAFailedJobTwiceIsCheckedAsItsRestart) {
  slotserverpb::CopyRegionsVersionRequest one;
  one.set_slot_sn(kSlot);
  AddCopy(&one, 12, "127.0.0.1:9050");
  ASSERT_EQ(0, Copy(one).code);
  const std::shared_ptr<region::CopyVersionHelper> job = test::RegionTestPeer::CopyHelper(regions_[12].get());
  ASSERT_NE(nullptr, job);
  // The fixture has no peer: the pull fails at once, the failure untold.
  ASSERT_TRUE(common::test::WaitUntil([&] { return job->Status() == slotserverpb::kError_Copy; }));
  OnWorker([&] { regions_[12]->core()->version = 5; });
  slotserverpb::CopyRegionsVersionRequest twice = one;
  AddCopy(&twice, 12, "127.0.0.1:9050");
  auto a = Copy(twice);
  EXPECT_EQ(-13168, a.code);
  EXPECT_TRUE(a.results.empty());
  // Nothing acted: the failure is still to be told.
  OnWorker([&] { regions_[12]->core()->version = 1; });
  a = Copy(one);
  ASSERT_EQ(0, a.code);
  ASSERT_EQ(1u, a.results.size());
  EXPECT_EQ(slotserverpb::kError_Copy, a.results[0].status());
}

// A slot moving away writes nothing more into its database: a copy,
// rollback or compaction asked of it is refused at once, before any region
// takes the job (a copy would log its blocks first, a rollback raise the
// version), and the same requests run once the slot is ready again.
TEST_F(SlotServiceVersionTest, ASlotMovingAwayTakesNoVersionJob) {
  std::shared_ptr<Slot> slot;
  ASSERT_EQ(0, service_->GetSlot(kSlot, &slot));
  slotserverpb::CopyRegionsVersionRequest copy;
  copy.set_slot_sn(kSlot);
  AddCopy(&copy, 11, "127.0.0.1:9050");
  slotserverpb::RollbackRegionsVersionRequest rollback;
  rollback.set_slot_sn(kSlot);
  AddRollback(&rollback, 12, 1, 4);
  slot->state.store(SlotStatus_State_READ_ONLY_DB);
  auto copied = Copy(copy);
  EXPECT_EQ(1, copied.calls);
  EXPECT_EQ(-13124, copied.code);
  EXPECT_TRUE(copied.results.empty());
  EXPECT_EQ(nullptr, test::RegionTestPeer::CopyHelper(regions_[11].get())) << "no copy job";
  auto rolled = Rollback(rollback);
  EXPECT_EQ(1, rolled.calls);
  EXPECT_EQ(-13124, rolled.code);
  EXPECT_TRUE(rolled.results.empty());
  EXPECT_FALSE(regions_[12]->region_index()->rollback_meta().processing);
  EXPECT_EQ(1, regions_[12]->get_version()) << "the version stays";
  EXPECT_EQ(std::make_tuple(1, -13124, -1), Compact(11, 1, 2));

  slot->state.store(SlotStatus_State_READY);
  copied = Copy(copy);
  ASSERT_EQ(0, copied.code);
  ASSERT_EQ(1u, copied.results.size());
  EXPECT_EQ(slotserverpb::kProcessing_Copy, copied.results[0].status());
  rolled = Rollback(rollback);
  ASSERT_EQ(0, rolled.code);
  EXPECT_EQ(4, regions_[12]->get_version());
  EXPECT_EQ(0, std::get<1>(Compact(11, 1, 2)));
}

TEST_F(SlotServiceVersionTest, CapacityAsksForTheDistinctVersions) {
  test::LogCapture cap;
  slotserverpb::GetRegionsVersionCapacityRequest req;
  req.set_slot_sn(kSlot);
  auto* p = req.add_capacity_paremeters();
  p->set_region_sn(11);
  for (int64_t v : {5, 3, 5}) p->add_versions(v);
  auto a = Capacity(req);
  ASSERT_EQ(0, a.code);
  ASSERT_EQ(1u, a.results.size());
  EXPECT_EQ(11, a.results[0].region_sn());
  EXPECT_NE(std::string::npos, cap.Take().find("versions={3,5}"));

  struct Case {
    const char* name;
    bool clone;
    const char* clone_addr;
    int64_t versions;
    int64_t region_sn;
    int want;
  };
  const Case cases[] = {
      {"no versions", false, "", 0, 11, -13000},
      {"clone without address", true, "", 1, 11, -13000},
      {"deleting region", false, "", 1, 13, -13153},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slotserverpb::GetRegionsVersionCapacityRequest bad;
    bad.set_slot_sn(kSlot);
    auto* q = bad.add_capacity_paremeters();
    q->set_region_sn(c.region_sn);
    for (int64_t v = 1; v <= c.versions; ++v) q->add_versions(v);
    q->set_clone(c.clone);
    q->set_clone_slot_sn(2);
    q->set_clone_region_sn(3);
    q->set_clone_slot_addr(c.clone_addr);
    EXPECT_EQ(c.want, Capacity(bad).code);
  }
}

TEST_F(SlotServiceVersionTest, CopyChecksTheSourceAddressAndFindsTheRegion) {
  struct Case {
    const char* addr;
    int64_t region_sn;
    int want;
    bool itself = false;
  };
  const Case cases[] = {
      {"127.0.0.1", 11, -13000},             // no port
      {"not an address:9050", 11, -13000},   // no IP
      {"127.0.0.1:9050", 13, -13153},        // being deleted
      {"127.0.0.1:9050", 99, -13153},        // absent
      {"127.0.0.1:9050", 11, -13000, true},  // its own source
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.addr << " itself=" << c.itself);
    test::LogCapture cap;
    slotserverpb::CopyRegionsVersionRequest req;
    req.set_slot_sn(kSlot);
    AddCopy(&req, c.region_sn, c.addr);
    if (c.itself) {
      req.mutable_copy_paremeters(0)->set_source_slot_sn(kSlot);
      req.mutable_copy_paremeters(0)->set_source_region_sn(c.region_sn);
    }
    EXPECT_EQ(c.want, Copy(req).code);
    if (c.itself) {
      EXPECT_NE(std::string::npos, cap.Take().find("into itself"));
      EXPECT_EQ(nullptr, test::RegionTestPeer::CopyHelper(regions_[11].get()));
    }
  }
  slotserverpb::CopyRegionsVersionRequest req;
  req.set_slot_sn(kSlot);
  AddCopy(&req, 11, "127.0.0.1:9050");
  auto a = Copy(req);
  ASSERT_EQ(0, a.code);
  ASSERT_EQ(1u, a.results.size());
  EXPECT_EQ(slotserverpb::kProcessing_Copy, a.results[0].status());
}

TEST_F(SlotServiceVersionTest, DiffAndCompactionPassTheLookupCodeOn) {
  struct Case {
    const char* name;
    int32_t slot;
    int64_t region_sn;
    int64_t first;
    int64_t second;
    int want;
  };
  const Case cases[] = {
      {"equal versions", kSlot, 11, 3, 3, -13000}, {"region 0", kSlot, 0, 0, 1, -13000},
      {"slot not served", 7, 11, 0, 1, -13151},    {"deleting region", kSlot, 13, 0, 1, -13157},
      {"absent region", kSlot, 99, 0, 1, -13153},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto diff = Diff(c.slot, c.region_sn, c.first, c.second);
    EXPECT_EQ(c.want, diff.first);
    EXPECT_TRUE(diff.second.empty());
    EXPECT_EQ(std::make_tuple(1, c.want, -1), Compact(c.region_sn, c.first, c.second, c.slot));
  }
  EXPECT_EQ(std::make_tuple(1, -13000, -1), Compact(11, -1, 1));
  EXPECT_EQ(0, Diff(kSlot, 11, 1, 2).first);
  // No version below 0; none farther above the region's version 1 than a
  // write may go unasked (10000 by default).
  struct Range {
    int64_t source;
    int64_t target;
    int want;
  };
  for (const Range& r :
       {Range{-1, 1, -13000}, Range{-1, std::numeric_limits<int64_t>::max(), -13000},
        Range{0, std::numeric_limits<int64_t>::max(), -13000}, Range{0, 10002, -13000}, Range{0, 10001, 0}}) {
    SCOPED_TRACE(fmt::format("{}..{}", r.source, r.target));
    const auto diff = Diff(kSlot, 11, r.source, r.target);
    EXPECT_EQ(r.want, diff.first);
    EXPECT_TRUE(diff.second.empty());
  }
}

// A diff over a large region can list millions of blocks: its success line
// says how many and where they lie, not each one (one line of megabytes
// each time).
TEST_F(SlotServiceVersionTest, DiffSuccessLogsTheCountNotEveryBlock) {
  std::set<uint32_t> many;
  for (uint32_t lba = 0; lba < 256; ++lba) many.insert(lba);
  backends_[11]->SetDiffLbas(many);
  test::LogCapture cap;
  const auto diff = Diff(kSlot, 11, 1, 2);
  EXPECT_EQ(0, diff.first);
  EXPECT_EQ(many, diff.second);
  const std::string text = cap.Take();
  EXPECT_EQ(1, test::CountOf(text, "diff region version success: region=11, slot="));
  EXPECT_NE(std::string::npos, text.find("lbas=256 in [0, 255]")) << text;
  EXPECT_EQ(std::string::npos, text.find("100,101,102")) << text;
}

// What a call logs, but the lines of pool threads starting beside it
// (their number follows the machine's CPUs).
std::string WithoutPoolStarts(const std::string& captured) {
  std::string text;
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[ConsumeRoutine()]") == std::string::npos) text += line + "\n";
  }
  return text;
}

// Lines per statement ("file.cc:line") of a capture.
std::map<std::string, int> LinesPerStatement(const std::string& text) {
  std::map<std::string, int> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find("] [");
    const size_t close = open == std::string::npos ? open : line.find(']', open + 3);
    if (close != std::string::npos) ++out[line.substr(open + 3, close - open - 3)];
  }
  return out;
}

// The limiters count a statement's lines per whole second of their clock:
// a call in flight when the second turns gets each burst again (39 lines of
// a capacity call became 69, three statements at 20). The windows a capture
// begun at `first_s` spans, read once it is taken.
long LimitWindowsSince(long first_s) { return common::LogLimitRecorder::GetTimeS() - first_s + 1; }

// A capture's lines bounded by `per_window` and each statement by its burst,
// in every window the capture spans.
void ExpectBurstBound(const std::string& text, int per_window, long windows) {
  EXPECT_GE(per_window * windows, test::CountOf(text, "\n")) << windows << " window(s):\n" << text;
  for (const auto& [statement, n] : LinesPerStatement(text)) {
    EXPECT_GE(static_cast<long>(kBurstLogLimit.max) * windows, n) << statement;
  }
}

// A capacity call may name thousands of regions: what it logs is bounded by
// the burst limit, not a line or more for each entry.
TEST_F(SlotServiceVersionTest, ALargeCapacityCallLogsAFewLines) {
  slotserverpb::GetRegionsVersionCapacityRequest req;
  req.set_slot_sn(kSlot);
  for (int i = 0; i < 300; ++i) {
    auto* p = req.add_capacity_paremeters();
    p->set_region_sn(11 + i % 2);
    p->add_versions(1 + i);
  }
  test::LogCapture cap;
  const long first_s = common::LogLimitRecorder::GetTimeS();
  const auto a = Capacity(req);
  ASSERT_EQ(0, a.code);
  EXPECT_EQ(300u, a.results.size());
  // The capacity threads' pool starts beside the call, a line a thread.
  const std::string text = WithoutPoolStarts(cap.Take());
  ExpectBurstBound(text, 40, LimitWindowsSince(first_s));
  EXPECT_EQ(1, test::CountOf(text, "get regions version capacity success, entries=300"));
}

// Rollback and copy batches name their regions as often as a caller likes
// (each time with the same pair or source): a batch of 300 entries logs a
// few lines, as a capacity call does, and answers every entry.
TEST_F(SlotServiceVersionTest, LargeRollbackAndCopyBatchesLogAFewLines) {
  for (const bool rollback : {false, true}) {
    SCOPED_TRACE(rollback ? "rollback" : "copy");
    slotserverpb::RollbackRegionsVersionRequest rollback_req;
    rollback_req.set_slot_sn(kSlot);
    slotserverpb::CopyRegionsVersionRequest copy_req;
    copy_req.set_slot_sn(kSlot);
    for (int i = 0; i < 300; ++i) {
      AddRollback(&rollback_req, 11 + i % 2, 1, 5);
      AddCopy(&copy_req, 11 + i % 2, "127.0.0.1:9050");
    }
    test::LogCapture cap;
    const long first_s = common::LogLimitRecorder::GetTimeS();
    size_t results = 0;
    if (rollback) {
      const auto a = Rollback(rollback_req);
      ASSERT_EQ(0, a.code);
      results = a.results.size();
    } else {
      const auto a = Copy(copy_req);
      ASSERT_EQ(0, a.code);
      results = a.results.size();
    }
    EXPECT_EQ(300u, results);
    // A copy job with no source to pull from fails at once on its own
    // thread, and a later entry naming its region starts it again (a failure
    // is told once): which lines an entry meets hangs on that race, each
    // line ten a second at most, and the pools' thread starts beside.
    ExpectBurstBound(WithoutPoolStarts(cap.Take()), 80, LimitWindowsSince(first_s));
  }
}

// The answer to a refused request may free it (the door's done does): each
// refusal names the request's fields before it answers, never after. The
// answers here overwrite the request the way reused memory would.
TEST_F(SlotServiceVersionTest, RefusalsNameTheRequestBeforeTheAnswer) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* line;
  };
  slotserverpb::GetRegionsVersionCapacityRequest capacity;
  capacity.set_slot_sn(0);
  capacity.add_capacity_paremeters()->set_region_sn(11);
  slotserverpb::DiffRegionVersionRequest diff;
  diff.set_slot_sn(kSlot);
  diff.set_region_sn(11);
  diff.set_source_version(3);
  diff.set_target_version(3);
  slotserverpb::CompactRegionVersionRequest compact;
  compact.set_slot_sn(kSlot);
  compact.set_region_sn(11);
  compact.set_start_version(4);
  compact.set_end_version(2);
  const Case cases[] = {
      {"capacity",
       [&] { service_->GetRegionsVersionsCapacity(capacity, [&](int, const auto&) { capacity.set_slot_sn(999); }); },
       "slot not found., slot=0"},
      {"diff",
       [&] {
         service_->DiffRegionVersion(diff, [&](common::Error, const std::set<uint32_t>&) {
           diff.set_slot_sn(999);
           diff.set_region_sn(999);
         });
       },
       "region=11, slot=1, source_version=3, target_version=3"},
      {"compact",
       [&] {
         service_->CompactRegionVersion(compact, [&](common::Error, int) {
           compact.set_slot_sn(999);
           compact.set_region_sn(999);
         });
       },
       "region=11, slot=1, start_version=4, end_version=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture cap;
    c.call();
    const std::string logs = cap.Take();
    EXPECT_NE(std::string::npos, logs.find(c.line)) << logs;
    // A field's value, never a bare "999": every record carries its thread
    // id, and the process's other threads log while the capture runs.
    EXPECT_EQ(std::string::npos, logs.find("=999")) << logs;
    // A caller can repeat them at any rate: they pass the burst limiter.
    EXPECT_NE(std::string::npos, test::LineWith(logs, c.line).find("] [10/1:")) << logs;
  }
}

// A client polls one range: in progress until its commit has run, then
// finished; a failed commit is started again by the next request.
TEST_F(SlotServiceVersionTest, CompactionIsPolledUntilItsCommitRan) {
  test::FakeIndexBackend* backend = backends_[11];
  backend->Hold("RegionCompactVersion");
  EXPECT_EQ(std::make_tuple(1, 0, 0), Compact(11, 0, 1));
  EXPECT_TRUE(common::test::WaitUntil([&] { return backend->CallCount("RegionCompactVersion") == 1; }));
  EXPECT_EQ(std::make_tuple(1, 0, 0), Compact(11, 0, 1));
  backend->Release("RegionCompactVersion");
  EXPECT_TRUE(common::test::WaitUntil([&] { return Compact(11, 0, 1) == std::make_tuple(1, 0, 1); }));
  EXPECT_EQ(1, backend->CallCount("RegionCompactVersion"));

  backend->FailNext("RegionCompactVersion", {common::Error(-5)});
  EXPECT_EQ(std::make_tuple(1, 0, 0), Compact(11, 1, 2));
  EXPECT_TRUE(common::test::WaitUntil([&] { return backend->CallCount("RegionCompactVersion") == 2; }));
  // The failed range is forgotten: the next request commits it again.
  EXPECT_TRUE(common::test::WaitUntil([&] {
    Compact(11, 1, 2);
    return backend->CallCount("RegionCompactVersion") == 3;
  }));
}

TEST_F(SlotServiceVersionTest, RegionsCapacityAnswersPerRegionInRequestOrder) {
  struct Case {
    const char* name;
    int32_t slot;
    std::vector<int64_t> regions;
    int type;
    int want;
    std::vector<int64_t> answered;
  };
  const Case cases[] = {
      {"repeated regions asked again", kSlot, {12, 11, 12}, slotserverpb::kTotalCapacity, 0, {12, 11, 12}},
      {"missing second region", kSlot, {11, 99, 12}, slotserverpb::kChunkCapacity, -13153, {11}},
      {"deleting region", kSlot, {13}, slotserverpb::kValidCapacity, -13153, {}},
      {"no region", kSlot, {}, slotserverpb::kTotalCapacity, -13000, {}},
      {"slot not served", 7, {11}, slotserverpb::kTotalCapacity, -13151, {}},
      {"unknown kind", kSlot, {11}, 99, -13000, {}},
      {"negative kind", kSlot, {11}, -5, -13000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slotserverpb::GetRegionsCapacityRequest req;
    req.set_slot_sn(c.slot);
    for (int64_t sn : c.regions) req.add_region_sns(sn);
    req.set_capacity_type(static_cast<slotserverpb::RegionCapacityType>(c.type));
    int calls = 0;
    int code = 1;
    std::vector<int64_t> answered;
    std::vector<int64_t> capacities;
    OnWorker([&] {
      service_->GetRegionsCapacity(req, [&](int rc, const auto& results) {
        ++calls;
        code = rc;
        for (const auto& r : results) {
          EXPECT_EQ(c.slot, r.slot_sn());
          answered.push_back(r.region_sn());
          capacities.push_back(r.capacity());
        }
      });
    });
    EXPECT_EQ(1, calls);
    EXPECT_EQ(c.want, code);
    EXPECT_EQ(c.answered, answered);
    for (int64_t capacity : capacities) EXPECT_EQ(0, capacity);  // nothing written, nothing counted
  }
}

// What a capacity call answered, and whether a task queued on the worker
// while the call was being entered had run by then.
struct SteppedAnswer {
  int calls = 0;
  int code = 1;
  std::vector<int64_t> regions;
  bool queued_ran_first = false;
};

// A capacity call of many entries answers in steps of the slot's worker: a
// task queued behind its first step (a read of the slot, say) runs before its
// answer, and the answer is the one a single pass gives, a bad last entry
// included. A slot that goes between steps ends the call as not found after
// the entries answered before.
TEST_F(SlotServiceVersionTest, ManyEntriesLetQueuedWorkRunBetweenSteps) {
  using VersionsResult = slotserverpb::GetRegionsVersionCapacityResponse_CapacityResult;
  using RegionsResult = slotserverpb::GetRegionsCapacityResponse_CapacityResult;
  const int n = 3 * SlotService::kCapacityStepEntries + 7;
  enum class Last { kGood, kMissingRegion, kNoVersions, kSlotGone };
  struct Case {
    const char* name;
    bool versions_call;
    Last last;
    int want;
  };
  const Case cases[] = {
      {"versions capacity", true, Last::kGood, 0},
      {"versions capacity, last region missing", true, Last::kMissingRegion, -13153},
      {"versions capacity, last entry without versions", true, Last::kNoVersions, -13000},
      {"regions capacity", false, Last::kGood, 0},
      {"regions capacity, last region missing", false, Last::kMissingRegion, -13153},
      {"versions capacity, slot gone between steps", true, Last::kSlotGone, -13151},
      {"regions capacity, slot gone between steps", false, Last::kSlotGone, -13151},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> asked;
    for (int i = 0; i < n; ++i) asked.push_back(11 + i % 2);
    if (c.last == Last::kMissingRegion) asked.back() = 99;
    slotserverpb::GetRegionsVersionCapacityRequest versions_req;
    versions_req.set_slot_sn(kSlot);
    slotserverpb::GetRegionsCapacityRequest regions_req;
    regions_req.set_slot_sn(kSlot);
    regions_req.set_capacity_type(slotserverpb::kTotalCapacity);
    for (size_t i = 0; i < asked.size(); ++i) {
      auto* p = versions_req.add_capacity_paremeters();
      p->set_region_sn(asked[i]);
      if (c.last != Last::kNoVersions || i + 1 < asked.size()) p->add_versions(1);
      regions_req.add_region_sns(asked[i]);
    }
    SteppedAnswer a;
    std::promise<void> answered;
    bool queued_ran = false;
    auto answer = [&](int code, const std::vector<int64_t>& regions) {
      if (++a.calls > 1) return;
      a.code = code;
      a.regions = regions;
      a.queued_ran_first = queued_ran;
      answered.set_value();
    };
    OnWorker([&] {
      ASSERT_TRUE(scheduler::GetScheduler()->Schedule(kWorker, __FILE__, __LINE__, [&] {
        queued_ran = true;
        if (c.last == Last::kSlotGone) SlotTables::RemoveSlot(*service_, kSlot);
      }));
      if (c.versions_call) {
        service_->GetRegionsVersionsCapacity(versions_req, [&](int code, const std::vector<VersionsResult>& results) {
          std::vector<int64_t> regions;
          for (const auto& r : results) regions.push_back(r.region_sn());
          answer(code, regions);
        });
      } else {
        service_->GetRegionsCapacity(regions_req, [&](int code, const std::vector<RegionsResult>& results) {
          std::vector<int64_t> regions;
          for (const auto& r : results) regions.push_back(r.region_sn());
          answer(code, regions);
        });
      }
    });
    ASSERT_EQ(std::future_status::ready, answered.get_future().wait_for(std::chrono::seconds(10)));
    OnWorker([] {});  // a second answer would have been queued by now
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(c.want, a.code);
    // The entries before the failing one come back beside the code.
    std::vector<int64_t> kept = asked;
    if (c.last == Last::kSlotGone) kept.resize(SlotService::kCapacityStepEntries);
    if (c.last == Last::kMissingRegion || c.last == Last::kNoVersions) kept.pop_back();
    EXPECT_EQ(kept, a.regions);
    EXPECT_TRUE(a.queued_ran_first);
    if (c.last == Last::kSlotGone) {
      SlotTables::AddSlot(*service_, kSlot, kWorker);
      for (const auto& [sn, r] : regions_) SlotTables::AddRegion(*service_, kSlot, sn, r, kWorker);
    }
  }
}

// A caller may name as many versions as its request holds (a call of a few
// hundred KiB names 100,000): the log of the call names the first few and
// their count, not each one, however many the region is asked for, and the
// computation still gets every version.
TEST_F(SlotServiceVersionTest, ACallOfManyVersionsLogsFewOfThem) {
  constexpr int64_t kVersions = 100000;
  slotserverpb::GetRegionsVersionCapacityRequest req;
  req.set_slot_sn(kSlot);
  auto* p = req.add_capacity_paremeters();
  p->set_region_sn(11);
  for (int64_t v = 1; v <= kVersions; ++v) p->add_versions(v);
  test::LogCapture cap;
  auto a = Capacity(req);
  ASSERT_EQ(0, a.code);
  ASSERT_EQ(1u, a.results.size());
  // The computation it started has its versions once it ran.
  ASSERT_TRUE(common::test::WaitUntil([&] { return !backends_[11]->CapacityRequests().empty(); }));
  const std::vector<std::set<int64_t>> asked = backends_[11]->CapacityRequests();
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ(static_cast<size_t>(kVersions), asked[0].size());
  OnWorker([] {});
  const std::string lines = cap.Take();
  EXPECT_LT(lines.size(), 8192u) << lines.substr(0, 2048);
  EXPECT_NE(std::string::npos, lines.find("(100000)")) << lines.substr(0, 2048);
}

// Entries that name many versions each take a step of the worker's apiece
// (the work of an entry grows with its versions): a task queued behind the
// call runs between two entries of 100,000 versions, which once held the
// worker for as long as 64 of them took (about a second).
TEST_F(SlotServiceVersionTest, EntriesOfManyVersionsLetQueuedWorkRunBetweenThem) {
  slotserverpb::GetRegionsVersionCapacityRequest req;
  req.set_slot_sn(kSlot);
  for (int64_t sn : {11, 12}) {
    auto* p = req.add_capacity_paremeters();
    p->set_region_sn(sn);
    for (int64_t v = 1; v <= 100000; ++v) p->add_versions(v);
  }
  std::promise<void> answered;
  bool queued_ran = false;
  bool queued_ran_first = false;
  int code = 1;
  size_t results = 0;
  OnWorker([&] {
    ASSERT_TRUE(scheduler::GetScheduler()->Schedule(kWorker, __FILE__, __LINE__, [&] { queued_ran = true; }));
    service_->GetRegionsVersionsCapacity(
        req, [&](int c, const std::vector<slotserverpb::GetRegionsVersionCapacityResponse_CapacityResult>& r) {
          code = c;
          results = r.size();
          queued_ran_first = queued_ran;
          answered.set_value();
        });
  });
  ASSERT_EQ(std::future_status::ready, answered.get_future().wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(0, code);
  EXPECT_EQ(2u, results);
  EXPECT_TRUE(queued_ran_first);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
