/*
 * Drives the opening and completion of slot regions step by step and checks answers, log records,
 * region states and the count of running loads. A test queues a loading job, runs it on the slot's
 * worker with RunPosted, ends region loads with EndLoad and fires retries with FireTimer, so each
 * interleaving is fixed by the order of those calls. The job runner and the service share one
 * SequentialSlotJobs, so a place taken by a load in the service shows in the test's Concurrency().
 * Codes gathered by Answers tell both what was reported and how many times.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/concurrency_limit.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/control.h"
#include "kv/quarnode/slot/sequential_slot_jobs.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_region_control.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/test_workers.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::FakeRegionControl;
using test::SlotTables;
using Closure = SlotService::OpenSlotRegionClosure;

constexpr int kWorker = 1;
constexpr int32_t kSlot = 5;
// 1 << 20 is 1048576, the region_size that the expected log records below spell out.
constexpr int64_t kSize = 1 << 20;

constexpr int kNotOpen = region::Region::kStateNotOpen;
constexpr int kPartial = region::Region::kStatePartial;
constexpr int kReady = region::Region::kStateReady;
constexpr int kClosed = region::Region::kStateClosed;
constexpr int kDeleting = region::Region::kStateDeleting;

// Log severities of a capture.
constexpr int kInfo = 2;
constexpr int kWarn = 3;
constexpr int kError = 4;

// The bound on running loads, read through a virtual call, so a test can change `limit` after the
// jobs object was built. The tests use 1 and 2 as real bounds, 0 and -1 as none.
class FixedLimit : public common::sync::ConcurrencyLimit {
 public:
  int64_t Limit() const override { return limit; }
  int64_t limit = 2;
};

// Takes the slot sn as a parameter, not kSlot, so that a test can build a meta that names another
// slot or carries an sn of 0.
slotdbpb::RegionMeta Meta(int32_t slot_sn, int64_t region_sn) {
  slotdbpb::RegionMeta meta;
  meta.set_slot_sn(slot_sn);
  meta.set_region_sn(region_sn);
  meta.set_region_size(kSize);
  return meta;
}

// The answers of region operations and of closures' completions.
class Answers {
 public:
  // The callback holds a bare `this`, so it is valid only while the Answers object lives. Codes
  // are appended and not overwritten: comparing with a one-element vector also proves that the
  // completion ran once.
  std::function<void(common::Error)> Callback() {
    return [this](common::Error err) {
      std::lock_guard<std::mutex> l(mu_);
      codes_.push_back(err.Code());
    };
  }
  // Returns a copy made under the lock, as answers are added on the worker thread while the test
  // thread reads.
  std::vector<int> codes() {
    std::lock_guard<std::mutex> l(mu_);
    return codes_;
  }

 private:
  std::mutex mu_;
  std::vector<int> codes_;  // guarded by mu_
};

// A started scheduler of two workers and a slot service whose loading
// jobs, their retries and their bound are in the test's hands: a job runs
// on its worker when the test says, a retry when the test fires it. Region
// loads wait in FakeRegionControl until the test ends them.
class SlotServiceLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeRegionControl::Get().Reset();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
    workers_.Install();
    ASSERT_EQ(2, scheduler::GetScheduler()->SetWorkerCount(2));
    ASSERT_EQ(0, scheduler::GetScheduler()->Start().Code());
    SequentialSlotJobs::Runners r;
    // The job is stored with the worker it was meant for, so that RunPosted can check the choice
    // of worker before running it there.
    r.post_worker = [this](int32_t worker, std::function<void()> fn) {
      std::lock_guard<std::mutex> l(mu_);
      posted_.emplace_back(worker, std::move(fn));
      return true;
    };
    // The delay is recorded and not waited for. FireTimer decides when the retry runs.
    r.run_after = [this](int64_t delay_ms, std::function<void()> fn) {
      std::lock_guard<std::mutex> l(mu_);
      delays_.push_back(delay_ms);
      timer_.push_back(std::move(fn));
      return true;
    };
    // Shared with the test: a later write to limit_->limit takes effect without building the jobs
    // again.
    r.limit = limit_;
    jobs_ = std::make_shared<SequentialSlotJobs>(std::move(r));
    service_ = std::make_shared<SlotService>();
    SlotService::OpenOptions o;
    o.threads = test::ProcessThreads();
    o.slot_jobs = jobs_;
    service_->Open(o);
    // The close's slot-writer step runs where it is queued.
    SlotTables::SetInlineRunners(*service_);
    // The slot must be UP and be the very object in the table. Otherwise the loading counts as
    // overtaken by a close, and every run would abandon its regions instead of opening them.
    slot_ = SlotTables::AddSlot(*service_, kSlot, kWorker, SlotStatus_State_UP);
  }
  void TearDown() override {
    workers_.Shutdown();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
    FakeRegionControl::Get().Uninstall();
  }

  // Runs fn on the worker and waits for it; the worker runs its work in
  // order, so whatever was posted to it before has run too.
  void OnWorker(std::function<void()> fn, size_t worker = kWorker) {
    // The lambda captures the promise and fn by reference, which holds because get() keeps this
    // frame alive until the worker has run them. Calling this from the same worker would wait for
    // itself forever.
    std::promise<void> p;
    ASSERT_TRUE(scheduler::GetScheduler()->Schedule(worker, __FILE__, __LINE__, [&] {
      fn();
      p.set_value();
    }));
    p.get_future().get();
  }

  // Runs the oldest posted job attempt on its worker; false when none.
  bool RunPosted() {
    std::pair<int32_t, std::function<void()>> job;
    {
      // The job is taken out under the lock but run after its release. While it runs, it may arm a
      // retry or post another job, and those runners lock mu_ on the worker's thread: with the
      // lock held here, both threads would wait for each other.
      std::lock_guard<std::mutex> l(mu_);
      if (posted_.empty()) return false;
      job = std::move(posted_.front());
      posted_.pop_front();
    }
    // A slot's regions live in the map of its own worker, so a job posted anywhere else would
    // touch the wrong map.
    EXPECT_EQ(static_cast<int32_t>(slot_->io_worker()), job.first);
    OnWorker(std::move(job.second), static_cast<size_t>(job.first));
    return true;
  }
  // Fires the oldest armed retry on this thread; false when none.
  bool FireTimer() {
    std::function<void()> fn;
    {
      // As in RunPosted, the lock is dropped before the call: a fired retry either posts a job or
      // arms the next retry, and both take mu_ again on this same thread.
      std::lock_guard<std::mutex> l(mu_);
      if (timer_.empty()) return false;
      fn = std::move(timer_.front());
      timer_.pop_front();
    }
    fn();
    return true;
  }
  // The whole history of asked delays: firing a retry removes it from timer_ but leaves its delay
  // here.
  std::vector<int64_t> Delays() {
    std::lock_guard<std::mutex> l(mu_);
    return delays_;
  }
  size_t Posted() {
    std::lock_guard<std::mutex> l(mu_);
    return posted_.size();
  }
  size_t Armed() {
    std::lock_guard<std::mutex> l(mu_);
    return timer_.size();
  }
  // Ends the oldest pending region load with `err`; its answer has run on
  // the worker when this returns.
  void EndLoad(common::Error err = common::Error::NoError()) {
    // With no load pending this fails the test, but the assertion returns from this helper alone
    // and the caller goes on. The empty job below is a barrier behind the answer already queued on
    // the worker.
    ASSERT_TRUE(FakeRegionControl::Get().CompleteNext(std::move(err)));
    OnWorker([] {});
  }

  // A region of the slot in the worker's map, with its stored meta.
  std::shared_ptr<region::Region> Mapped(int64_t region_sn, int state, bool meta_deleted = false) {
    // Puts the region into the wanted state directly, without an Open, so no load is started. The
    // meta comes first, on the fresh object, and gives it the size that the log records print; the
    // state is stored afterwards.
    auto r = std::make_shared<region::Region>(region_sn, kSlot);
    EXPECT_EQ(0, r->InitMeta(Meta(kSlot, region_sn)));
    r->set_worker_key(slot_->io_worker());
    r->set_writer_index(static_cast<int64_t>(slot_->writer()));
    r->core()->state.store(state);
    if (meta_deleted) r->core()->MarkMetaDeleted();
    SlotTables::AddRegion(*service_, kSlot, region_sn, r, slot_->io_worker());
    return r;
  }
  // Null when the worker's map has no such region. The pointer returned is a share of the mapped
  // object, so comparing it tells whether the same object is still mapped.
  std::shared_ptr<region::Region> InMap(int64_t region_sn) {
    std::shared_ptr<region::Region> found;
    service_->GetIoWorkerSubMap(slot_->io_worker())->regions.find(region_sn, [&](const auto& e) { found = e.second; });
    return found;
  }

  // What an opening queues: a job that hands out the slot's metas and is
  // done once none is pending.
  std::shared_ptr<Closure> QueueOpen(const std::vector<slotdbpb::RegionMeta>& metas, Answers* done,
                                     bool full_open = true) {
    auto c = std::make_shared<Closure>();
    // The total must equal the number of metas, as each region is counted once, whether it loads,
    // fails or is abandoned, and done_ runs at the last count. With five metas the fifth count
    // reports.
    c->set_total(static_cast<int32_t>(metas.size()));
    c->slot_ = slot_;
    c->full_open_ = full_open;
    c->done_ = done->Callback();
    c->pending_metas_.assign(metas.begin(), metas.end());
    // The closure is shared by all runs of the job: what a run could not start stays in
    // pending_metas_, and the next run goes on from there. Returning false asks for that next run.
    // The service is held by a raw pointer and so must outlive the queued job.
    jobs_->AddSlotJob(kSlot, static_cast<int32_t>(slot_->io_worker()), [service = service_.get(), c] {
      service->OpenSlotRegions(c);
      return c->pending_metas_.empty();
    });
    return c;
  }
  static std::vector<slotdbpb::RegionMeta> Metas(const std::vector<int64_t>& sns) {
    std::vector<slotdbpb::RegionMeta> out;
    for (int64_t sn : sns) out.push_back(Meta(kSlot, sn));
    return out;
  }

  // The runners are called from the test's thread and from workers, so the three containers below
  // need the lock on every access.
  std::mutex mu_;
  std::deque<std::pair<int32_t, std::function<void()>>> posted_;  // guarded by mu_
  std::deque<std::function<void()>> timer_;                       // guarded by mu_
  std::vector<int64_t> delays_;                                   // guarded by mu_
  std::shared_ptr<FixedLimit> limit_ = std::make_shared<FixedLimit>();
  std::shared_ptr<SequentialSlotJobs> jobs_;
  std::shared_ptr<SlotService> service_;
  std::shared_ptr<Slot> slot_;
  test::TestWorkers workers_;
};

// ---- one region ----

// Answers given at once, without a load, by what the worker's map holds.
TEST_F(SlotServiceLoadTest, OpenRegionAnswersAtOnceByTheMappedRegion) {
  struct Case {
    const char* name;
    // Empty means that no region is put into the map before the call.
    std::optional<int> mapped_state;
    bool meta_deleted;
    int32_t meta_slot;
    int64_t region_sn;
    int code;
    int severity;
    std::string log;
  };
  // The order of the checks shows in the mixed cases. Ready is tested before deleted, so a ready
  // region with a deleted meta answers -13154 and not 0. Deleted is tested before the loading
  // state, so a region not open whose meta is deleted answers 0 and not -13155.
  const Case cases[] = {
      {"ready", kReady, false, kSlot, 21, -13154, kWarn,
       "open region=21, slot=5: region ready yet, region_size=1048576"},
      {"ready, meta deleted", kReady, true, kSlot, 22, -13154, kWarn, "region ready yet"},
      {"deleting", kDeleting, false, kSlot, 23, 0, kInfo, "open region=23, slot=5: deleted."},
      {"meta deleted", kNotOpen, true, kSlot, 24, 0, kInfo, "open region=24, slot=5: deleted."},
      {"partial, meta deleted", kPartial, true, kSlot, 25, 0, kInfo, "open region=25, slot=5: deleted."},
      {"not open", kNotOpen, false, kSlot, 26, -13155, kWarn,
       "open region=26, slot=5: region in loading, region_size=1048576"},
      {"closed", kClosed, false, kSlot, 27, -13155, kWarn, "open region=27, slot=5: region in loading"},
      {"region sn 0", std::nullopt, false, kSlot, 0, -13000, kError, "open region=0, slot=5: invalid parameters"},
      {"slot sn 0", std::nullopt, false, 0, 28, -13000, kError, "open region=28, slot=0: invalid parameters"},
      // A stored meta of another slot never enters this slot's map.
      {"another slot", std::nullopt, false, kSlot + 1, 29, -13000, kError,
       "open region=29, slot=6: invalid parameters"},
  };
  // Each case has its own region sn, since regions mapped by earlier cases stay in the map.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<region::Region> mapped;
    if (c.mapped_state) mapped = Mapped(c.region_sn, *c.mapped_state, c.meta_deleted);
    test::LogCapture capture;
    Answers a;
    OnWorker([&] { service_->OpenRegion(Meta(c.meta_slot, c.region_sn), slot_, true, a.Callback()); });
    // No load has to be ended first: these answers are given inside OpenRegion, so they are there
    // once OnWorker returns.
    EXPECT_EQ(std::vector<int>{c.code}, a.codes());
    const std::string log = capture.Take();
    EXPECT_TRUE(test::HasRecord(log, c.severity, c.log)) << log;
    EXPECT_EQ(0u, FakeRegionControl::Get().Started());
    EXPECT_EQ(mapped, InMap(c.region_sn));  // nothing entered or replaced
    if (mapped) {
      EXPECT_EQ(*c.mapped_state, mapped->state());
    }
  }
  // Without a completion only the log tells.
  test::LogCapture capture;
  // Every completion call in OpenRegion is guarded by a null check, and the error record gains ",
  // callback=null" in its place.
  OnWorker([&] { service_->OpenRegion(Meta(kSlot, 0), slot_, true, nullptr); });
  EXPECT_TRUE(test::HasRecord(capture.Take(), kError, "open region=0, slot=5: invalid parameters, callback=null"));
}

// A region not in the map is made from its meta, entered and loaded; a
// partial one in the map is loaded as it is, never replaced by a copy.
TEST_F(SlotServiceLoadTest, OpenRegionLoadsANewOrTheMappedPartialRegion) {
  struct Case {
    const char* name;
    int64_t region_sn;
    bool mapped_partial;
    bool full_open;
    int load_code;  // how the load ends
    int state;      // the region's state afterwards
    int severity;
    std::string log;
  };
  const Case cases[] = {
      {"new, full", 31, false, true, 0, kReady, kInfo, "open region=31, slot=5: callback success"},
      {"new, partial", 32, false, false, 0, kPartial, kInfo, "open region=32, slot=5: callback success"},
      {"new, load fails", 33, false, true, -13110, kNotOpen, kError, "open region=33, slot=5: callback err="},
      {"mapped partial, full", 34, true, true, 0, kReady, kInfo, "open region=34, slot=5: callback success"},
  };
  // Writer 3 is set before any region is made, because both Mapped and OpenRegion copy the slot's
  // writer into the region. The check of writer_index below then shows that the value reaches the
  // load.
  slot_->SetWorkers(slot_->io_worker(), 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the loads of the case before, so that the one pending load expected below belongs to
    // this case.
    FakeRegionControl::Get().Reset();
    std::shared_ptr<region::Region> mapped = c.mapped_partial ? Mapped(c.region_sn, kPartial) : nullptr;
    test::LogCapture capture;
    Answers a;
    OnWorker([&] { service_->OpenRegion(Meta(kSlot, c.region_sn), slot_, c.full_open, a.Callback()); });
    // The region is already in the map here, but the answer waits for the end of its load.
    EXPECT_TRUE(a.codes().empty());
    const std::vector<region::ReloadContext> loads = FakeRegionControl::Get().Pending();
    ASSERT_EQ(1u, loads.size());
    std::shared_ptr<region::Region> region = InMap(c.region_sn);
    ASSERT_TRUE(region);
    if (mapped) {
      EXPECT_EQ(mapped, region);
    }
    EXPECT_EQ(region->core(), loads[0]->core);  // the mapped object loads
    EXPECT_EQ(c.full_open, loads[0]->full);
    EXPECT_EQ(slot_->io_worker(), loads[0]->worker_index);
    EXPECT_EQ(3u, loads[0]->writer_index);
    EXPECT_EQ(kSize, region->get_region_size());
    EndLoad(common::Error(c.load_code));
    EXPECT_EQ(std::vector<int>{c.load_code}, a.codes());
    EXPECT_EQ(c.state, region->state());
    // A failed load leaves its region mapped, back in the not open state. Region 33 opened once
    // more would therefore answer -13155 at once, without a new load.
    EXPECT_EQ(region, InMap(c.region_sn));
    const std::string log = capture.Take();
    EXPECT_TRUE(test::HasRecord(log, c.severity, c.log)) << log;
  }
}

// Completion looks up a region opened before and never makes one. Its checks run in another order
// than OpenRegion's: deleted comes before ready here, so a region that is both would answer 0.
TEST_F(SlotServiceLoadTest, CompleteOpenRegionByTheMappedRegion) {
  struct Case {
    const char* name;
    std::optional<int> mapped_state;
    bool meta_deleted;
    int64_t region_sn;
    int32_t slot_sn;
    int code;
    int severity;
    std::string log;
  };
  // Region 47 is mapped and partial, yet slot sn 0 answers -13000: the parameters are checked
  // before the map is looked at.
  const Case cases[] = {
      {"absent", std::nullopt, false, 41, kSlot, -13153, kError, "open region=41, slot=5 complete: region not found"},
      {"ready", kReady, false, 42, kSlot, -13154, kWarn, "open region=42, slot=5 complete: ready yet."},
      {"not open", kNotOpen, false, 43, kSlot, -13155, kError, "open region=43, slot=5 complete: not open first."},
      {"closed", kClosed, false, 44, kSlot, -13155, kError, "open region=44, slot=5 complete: not open first."},
      {"deleting", kDeleting, false, 45, kSlot, 0, kInfo, "open region=45, slot=5 complete: deleted."},
      {"partial, meta deleted", kPartial, true, 46, kSlot, 0, kInfo, "open region=46, slot=5 complete: deleted."},
      {"region sn 0", std::nullopt, false, 0, kSlot, -13000, kError,
       "open region=0, slot=5 complete: invalid parameters"},
      {"slot sn 0", kPartial, false, 47, 0, -13000, kError, "open region=47, slot=0 complete: invalid parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<region::Region> mapped;
    if (c.mapped_state) mapped = Mapped(c.region_sn, *c.mapped_state, c.meta_deleted);
    test::LogCapture capture;
    Answers a;
    OnWorker([&] { service_->CompleteOpenRegion(c.region_sn, c.slot_sn, slot_->io_worker(), a.Callback()); });
    EXPECT_EQ(std::vector<int>{c.code}, a.codes());
    const std::string log = capture.Take();
    EXPECT_TRUE(test::HasRecord(log, c.severity, c.log)) << log;
    EXPECT_EQ(0u, FakeRegionControl::Get().Started());
    if (mapped) {
      EXPECT_EQ(*c.mapped_state, mapped->state());
    }
  }

  // A partial region loads completely, in place.
  std::shared_ptr<region::Region> partial = Mapped(48, kPartial);
  Answers a;
  OnWorker([&] { service_->CompleteOpenRegion(48, kSlot, slot_->io_worker(), a.Callback()); });
  const std::vector<region::ReloadContext> loads = FakeRegionControl::Get().Pending();
  ASSERT_EQ(1u, loads.size());
  // Completion asks for the full load itself; there is no flag to pass.
  EXPECT_TRUE(loads[0]->full);
  EXPECT_EQ(partial->core(), loads[0]->core);
  // Another worker's map does not hold it.
  Answers other;
  // With two workers numbered 0 and 1, 1 - 1 = 0 names the other one. The load started above is
  // still pending meanwhile and is not disturbed.
  OnWorker([&] { service_->CompleteOpenRegion(48, kSlot, 1 - slot_->io_worker(), other.Callback()); });
  EXPECT_EQ(std::vector<int>{-13153}, other.codes());
  EndLoad();
  EXPECT_EQ(std::vector<int>{0}, a.codes());
  EXPECT_EQ(kReady, partial->state());
}

// ---- the loading job ----

TEST_F(SlotServiceLoadTest, BoundOfTwoHandsOutTwoNowAndTheRestAsLoadsEnd) {
  test::LogCapture capture;
  Answers done;
  QueueOpen(Metas({11, 12, 13, 14, 15}), &done);
  ASSERT_TRUE(RunPosted());
  EXPECT_EQ(2u, FakeRegionControl::Get().Started());
  EXPECT_EQ(2, jobs_->Concurrency());
  // A region enters the map when it is handed out, not when the job is queued, so 13 is absent as
  // long as it waits for a place.
  EXPECT_TRUE(InMap(11) && InMap(12) && !InMap(13));
  std::string log = capture.Take();
  EXPECT_TRUE(test::HasRecord(log, kInfo, "slot=5 start to open 2 regions: [11, 12].")) << log;
  EXPECT_TRUE(test::HasRecord(log, kInfo, "slot=5 concurrency: 2, try 3 regions later.")) << log;
  ASSERT_EQ(1u, Armed());
  EXPECT_EQ(std::vector<int64_t>{11}, Delays());

  // At the bound a retry only arms the next one.
  ASSERT_TRUE(FireTimer());
  // The retry looks at the bound before posting, so a full house costs the worker no run.
  EXPECT_EQ(0u, Posted());
  EXPECT_EQ(1u, Armed());

  // Each ended load frees a place for the next retry.
  test::LogCapture rest;
  std::vector<std::string> starts;
  // Rounds end loads 11, 12 and 13 in turn and start 13, 14 and 15. After the third, nothing is
  // pending and the job arms no further retry, which ends the loop; the cap of 10 stops a job that
  // would never finish.
  for (int round = 0; round < 10 && (Armed() > 0 || Posted() > 0); ++round) {
    EndLoad();
    ASSERT_TRUE(FireTimer());
    ASSERT_TRUE(RunPosted());
  }
  EXPECT_EQ(0u, Armed());
  EXPECT_EQ(0u, Posted());
  EXPECT_EQ(5u, FakeRegionControl::Get().Started());
  log = rest.Take();
  EXPECT_EQ((std::vector<std::string>{"slot=5 start to open 1 regions: [13].", "slot=5 start to open 1 regions: [14].",
                                      "slot=5 start to open 1 regions: [15]."}),
            test::Steps(log, {"slot=5 start to open 1 regions: [13].", "slot=5 start to open 1 regions: [14].",
                              "slot=5 start to open 1 regions: [15]."}))
      << log;
  // Written by the run that started 14, with 15 left. The last run leaves nothing pending and
  // writes no such record.
  EXPECT_TRUE(test::HasRecord(log, kInfo, "slot=5 concurrency: 2, try 1 regions later.")) << log;

  // The slot's completion step waits for the last load.
  EndLoad();
  // Loads 14 and 15 were still running after the loop. This ends 14, the fourth count of five, so
  // the completion is still due.
  EXPECT_TRUE(done.codes().empty());
  EndLoad();
  EXPECT_EQ(std::vector<int>{0}, done.codes());
  // Back to 0 as each place taken for a handed-out region was given back when its load ended.
  EXPECT_EQ(0, jobs_->Concurrency());
  for (int64_t sn : {11, 12, 13, 14, 15}) EXPECT_EQ(kReady, InMap(sn)->state()) << sn;
}

TEST_F(SlotServiceLoadTest, NoBoundHandsOutEveryRegionInOneRun) {
  for (int64_t limit : {0, -1}) {
    SCOPED_TRACE(limit);
    limit_->limit = limit;
    FakeRegionControl::Get().Reset();
    test::LogCapture capture;
    Answers done;
    // The sns depend on the limit, 11 to 13 for 0 and 1 to 3 for -1, so the second pass does not
    // meet the partial regions the first one left in the map.
    QueueOpen(Metas({11 + 10 * limit, 12 + 10 * limit, 13 + 10 * limit}), &done, /*full_open=*/false);
    ASSERT_TRUE(RunPosted());
    EXPECT_EQ(3u, FakeRegionControl::Get().Started());
    EXPECT_EQ(0u, Armed());  // the job is done
    const std::string log = capture.Take();
    EXPECT_TRUE(test::HasRecord(log, kInfo,
                                fmt::format("slot=5 start to open 3 regions: [{}, {}, {}].", 11 + 10 * limit,
                                            12 + 10 * limit, 13 + 10 * limit)))
        << log;
    EXPECT_EQ(std::string::npos, log.find("regions later")) << log;
    for (int i = 0; i < 3; ++i) EndLoad();
    EXPECT_EQ(std::vector<int>{0}, done.codes());
    EXPECT_EQ(kPartial, InMap(11 + 10 * limit)->state());
  }
}

TEST_F(SlotServiceLoadTest, AtTheBoundARunStartsNothingAndStillLogs) {
  limit_->limit = 1;
  // Takes the single place by hand. The count is shared by all slots, so slot 5 finds the bound
  // reached without a load of its own.
  ASSERT_TRUE(jobs_->TryInc());  // another slot's region loads
  test::LogCapture capture;
  Answers done;
  QueueOpen(Metas({11, 12}), &done);
  ASSERT_TRUE(RunPosted());
  EXPECT_EQ(0u, FakeRegionControl::Get().Started());
  const std::string log = capture.Take();
  EXPECT_TRUE(test::HasRecord(log, kInfo, "slot=5 start to open 0 regions: [].")) << log;
  EXPECT_TRUE(test::HasRecord(log, kInfo, "slot=5 concurrency: 1, try 2 regions later.")) << log;
  EXPECT_EQ(1u, Armed());
  // With the place free again the next run starts 11 and stops at the bound, leaving 12 for later:
  // one load started, not two.
  jobs_->Dec();
  ASSERT_TRUE(FireTimer());
  ASSERT_TRUE(RunPosted());
  EXPECT_EQ(1u, FakeRegionControl::Get().Started());
}

// A failed region does not stop the others; the completion step runs once,
// after the last one, with the first error counted.
TEST_F(SlotServiceLoadTest, FailedRegionsLetTheOthersLoadAndTheFirstErrorIsReported) {
  struct Case {
    const char* name;
    std::vector<int64_t> sns;
    // Shorter than sns where a region is refused before loading: for {11, 0, 13}, region 0 is
    // answered inside the hand-out and two loads remain to be ended.
    std::vector<int> load_codes;  // of the loads started, in order
    int code;
  };
  const Case cases[] = {
      {"second of three fails", {11, 12, 13}, {0, -13110, 0}, -13110},
      {"two fail", {11, 12, 13}, {0, -13110, -13116}, -13110},
      {"region sn 0", {11, 0, 13}, {0, 0}, -13000},
  };
  // Without a bound one run hands out all three regions, so no retries have to be fired.
  limit_->limit = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegionControl::Get().Reset();
    // The cases reuse the sns. A region left by the case before would be ready or not open and
    // would answer with an error at once, without the load this case expects.
    for (int64_t sn : {11, 12, 13}) service_->GetIoWorkerSubMap(slot_->io_worker())->regions.erase(sn);
    Answers done;
    QueueOpen(Metas(c.sns), &done);
    ASSERT_TRUE(RunPosted());
    ASSERT_EQ(c.load_codes.size(), FakeRegionControl::Get().Started());
    for (size_t i = 0; i < c.load_codes.size(); ++i) {
      // Not even a region refused during the hand-out completes the slot early: its error is kept
      // until all three are counted.
      EXPECT_TRUE(done.codes().empty()) << i;
      EndLoad(common::Error(c.load_codes[i]));
    }
    EXPECT_EQ(std::vector<int>{c.code}, done.codes());
    // Places are given back on failure too, including the refusal of region 0, which took and
    // freed its place within the hand-out.
    EXPECT_EQ(0, jobs_->Concurrency());
    // The region after the first failure loaded all the same.
    EXPECT_EQ(c.load_codes.back() == 0 ? kReady : kNotOpen, InMap(13)->state());
  }
}

TEST_F(SlotServiceLoadTest, CompletionLoadsThePartialRegionsUnderTheBound) {
  for (int64_t sn : {51, 52, 53}) Mapped(sn, kPartial);
  // Region 54 is left out of the map on purpose. The deque is shared with the job below, since
  // each run removes what it hands out and the next must see the rest.
  auto regions = std::make_shared<std::deque<int64_t>>(std::deque<int64_t>{51, 52, 53, 54});
  auto c = std::make_shared<Closure>();
  // Counts the unmapped region 54 as well: it is answered with an error but still is one of the
  // four.
  c->set_total(4);
  c->slot_ = slot_;
  Answers done;
  c->done_ = done.Callback();
  test::LogCapture capture;
  jobs_->AddSlotJob(kSlot, static_cast<int32_t>(slot_->io_worker()), [service = service_.get(), c, regions] {
    service->CompleteOpenSlotRegions(c, regions);
    return regions->empty();
  });
  ASSERT_TRUE(RunPosted());
  EXPECT_EQ(2u, FakeRegionControl::Get().Started());
  std::string log = capture.Take();
  EXPECT_TRUE(test::HasRecord(log, kInfo, "slot=5 start to open 2 regions: [51, 52].")) << log;
  EXPECT_TRUE(test::HasRecord(log, kInfo, "slot=5 concurrency: 2, try 2 regions later.")) << log;
  // Holds although this closure never sets full_open_: the completion path does not read it.
  for (const auto& load : FakeRegionControl::Get().Pending()) EXPECT_TRUE(load->full);
  EndLoad();
  EndLoad();
  ASSERT_TRUE(FireTimer());
  ASSERT_TRUE(RunPosted());  // 53 loads, 54 is not in the map
  EXPECT_EQ(3u, FakeRegionControl::Get().Started());
  // 51, 52 and 54 are counted by now, 54 with -13153 inside the hand-out. The load of 53 is the
  // fourth, and its success does not replace that first error.
  EXPECT_TRUE(done.codes().empty());
  EndLoad();
  EXPECT_EQ(std::vector<int>{-13153}, done.codes());
  EXPECT_EQ(0, jobs_->Concurrency());
  for (int64_t sn : {51, 52, 53}) EXPECT_EQ(kReady, InMap(sn)->state()) << sn;
}

// A close that overtook the opening: no region enters the map the close
// has emptied, and the completion step still runs once.
TEST_F(SlotServiceLoadTest, LoadingOvertakenByACloseHandsOutNothing) {
  struct Case {
    const char* name;
    // Changes the slot between queueing and running the job. The first two cases are caught by the
    // slot's state, the third by the table lookup, which no longer yields this slot.
    std::function<void(SlotService&, Slot&)> overtake;
  };
  const Case cases[] = {
      {"closing", [](SlotService&, Slot& s) { s.state.store(SlotStatus_State_CLOSING); }},
      {"down", [](SlotService&, Slot& s) { s.state.store(SlotStatus_State_DOWN); }},
      {"out of the table", [](SlotService& svc, Slot&) { SlotTables::RemoveSlot(svc, kSlot); }},
  };
  // Removes the slot of SetUp, as each case adds a fresh one in state UP and takes it out again at
  // its end.
  SlotTables::RemoveSlot(*service_, kSlot);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot_ = SlotTables::AddSlot(*service_, kSlot, kWorker, SlotStatus_State_UP);
    Answers done;
    QueueOpen(Metas({11, 12}), &done);
    c.overtake(*service_, *slot_);
    ASSERT_TRUE(RunPosted());
    EXPECT_EQ(0u, FakeRegionControl::Get().Started());
    EXPECT_FALSE(InMap(11));
    // Both regions are counted as failed, yet one answer comes, after the second.
    EXPECT_EQ(std::vector<int>{-13119}, done.codes());
    // Abandoned regions never take a place, so none may be given back for them either.
    EXPECT_EQ(0, jobs_->Concurrency());
    // Abandoning empties the pending metas, so the job reports itself done and no retry is armed.
    EXPECT_EQ(0u, Armed());
    SlotTables::RemoveSlot(*service_, kSlot);
  }
}

// ---- closing ----

// A close drops the slot's queued loading job, also when the slot is not in
// the table any more.
TEST_F(SlotServiceLoadTest, CloseDropsTheQueuedLoadingJob) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held);
    const int32_t running = 8;
    // Slot 8's job is posted first and keeps slot 5's job in the queue, where the close can still
    // drop it before it has run at all.
    jobs_->AddSlotJob(running, static_cast<int32_t>(slot_->io_worker()), [] { return true; });
    Answers done;
    QueueOpen(Metas({11}), &done);  // waits behind slot 8's job
    if (!held) SlotTables::RemoveSlot(*service_, kSlot);
    std::promise<std::pair<int, SlotStatus_State>> closed;
    SlotService::CloseSlotOptions o;
    // The callback refers to the promise on this frame; waiting for the future below keeps it
    // alive until the answer is in.
    o.callback = [&closed](common::Error err, SlotStatus_State state) { closed.set_value({err.Code(), state}); };
    service_->CloseSlot(kSlot, o);
    const auto answer = closed.get_future().get();
    EXPECT_EQ(held ? 0 : -13151, answer.first);
    EXPECT_EQ(held ? SlotStatus_State_DOWN : SlotStatus_State_UNDEFINED, answer.second);
    // When slot 8's job ends, the next queued job would be posted. Nothing posted afterwards shows
    // that slot 5's job is gone.
    ASSERT_TRUE(RunPosted());  // slot 8's job ends; nothing follows it
    EXPECT_EQ(0u, Posted());
    EXPECT_EQ(0u, FakeRegionControl::Get().Started());
    // The slot is out of the table after either pass, by the close or by the removal before it, so
    // the next pass needs a new one.
    slot_ = SlotTables::AddSlot(*service_, kSlot, kWorker, SlotStatus_State_UP);
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
