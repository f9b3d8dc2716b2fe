// The region index's version rollback: requests, status and its paced job.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/executor/timed_executor.h"
#include "common/thread_pool/pool.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/region_index_fixture.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using index_testing::At;
using index_testing::IndexOnWorker;
using index_testing::kRegion;
using index_testing::Text;
using index_testing::WaitFor;
using test::CountOf;
using test::FakeIndexBackend;
using test::WalWorkerLoop;

// -------------------------------------------------------------- rollback

// A timer the test fires by hand, one closure at a time, on the test's
// thread; it notes each deadline and when it was armed.
class HandTimer : public common::TimedExecutor {
 public:
  using Clock = std::chrono::steady_clock;
  struct Arm {
    Clock::time_point when;
    Clock::time_point armed_at;
  };

  int Start() override { return 0; }
  void Stop() override {}
  void Join() override {}
  void Shutdown() override {}
  bool Cancel(uint64_t /*id*/) override { return false; }
  uint64_t DoExecuteAt(const std::string_view& /*site*/, int /*line*/, Clock::time_point when,
                       std::function<void()>&& fn) override {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> l(mu_);
    if (refuse_) return 0;  // as a stopped timer: fn stays with the caller
    arms_.push_back({when, now});
    waiting_.push_back(std::move(fn));
    return arms_.size();
  }

  void Refuse(bool refuse) {
    std::lock_guard<std::mutex> l(mu_);
    refuse_ = refuse;
  }
  size_t Waiting() {
    std::lock_guard<std::mutex> l(mu_);
    return waiting_.size();
  }
  std::vector<Arm> Arms() {
    std::lock_guard<std::mutex> l(mu_);
    return arms_;
  }
  // Runs the oldest waiting closure and drops it; false when none waits.
  bool FireOne() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (waiting_.empty()) return false;
      fn = std::move(waiting_.front());
      waiting_.pop_front();
    }
    fn();
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<Arm> arms_;                      // guarded by mu_
  std::deque<std::function<void()>> waiting_;  // guarded by mu_
  bool refuse_ = false;                        // guarded by mu_
};

class RegionIndexRollbackTest : public IndexOnWorker {
 protected:
  // The indexes go before the timer they may still arm.
  ~RegionIndexRollbackTest() override { DropIndexes(); }

  common::Error Request(int64_t rollback_version, int64_t new_version, slotserverpb::RollbackStatus* status) {
    common::Error err;
    loop_->Run([&] { err = index_->ReadRollbackVersion(rollback_version, new_version, status); });
    return err;
  }
  RollbackVersionMeta Meta() {
    RollbackVersionMeta meta;
    loop_->Run([&] { meta = index_->rollback_meta(); });
    return meta;
  }
  bool WaitMeta(bool processing, int64_t rollback_version, int64_t new_version, slotserverpb::RollbackStatus status) {
    return loop_->WaitUntil([&] {
      const RollbackVersionMeta& m = index_->rollback_meta();
      return m.processing == processing && m.rollback_version == rollback_version && m.new_version == new_version &&
             m.status == status;
    });
  }
  // A fresh index with these settings becomes index_ (backend_ its backend).
  void UseIndex(uint32_t batch, uint32_t interval_ms, common::TimedExecutor* timer = nullptr) {
    RegionIndexOptions options;
    options.snapshot_batch_write_num = batch;
    options.snapshot_write_interval_ms = interval_ms;
    options.threads = test::ProcessThreads();
    if (timer != nullptr) options.threads.timer = timer;
    auto backend = std::make_unique<FakeIndexBackend>(kRegion);
    backend_ = backend.get();
    auto index = std::make_shared<RegionIndex>(std::move(backend), options);
    made_.emplace_back(index, backend_);
    index->set_io_worker(WalWorkerLoop::kWorkerKey);
    index->set_writer(0);
    indexes_.push_back(index);
    index_ = index;
  }
  static object::VersionBlocks Blanks(uint32_t count) {
    object::VersionBlocks blocks;
    for (uint32_t lba = 0; lba < count; ++lba) {
      slotdbpb::RegionBlock block;
      block.mutable_blank()->set_byte(0);
      blocks.emplace(lba, std::make_pair(int64_t{3}, block));
    }
    return blocks;
  }
  static qnslotdbpb::RollbackInfo Record(int64_t rollback_version, int64_t new_version) {
    qnslotdbpb::RollbackInfo info;
    info.set_region_sn(kRegion);
    info.set_rollback_version(rollback_version);
    info.set_new_version(new_version);
    return info;
  }
  HandTimer timer_;
  // Layers queued and entries in the mutable layer: a flush switches it.
  std::pair<size_t, size_t> Layers() {
    std::pair<size_t, size_t> out;
    loop_->Run([&] {
      out = {index_->immutable_layers().size(),
             index_->mutable_layer() ? index_->mutable_layer()->blocks.size() : size_t{0}};
    });
    return out;
  }
};

TEST_F(RegionIndexRollbackTest, StatusFollowsTheRequestsAndTheSteps) {
  test::LogCapture logs;
  slotserverpb::RollbackStatus status = slotserverpb::kError_Rollback;
  backend_->HoldWrites();
  loop_->Run([&] { index_->PutDataIndex(At(1, 2), 1); });
  ASSERT_TRUE(Request(2, 5, &status).ok());
  EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("WriteBlockIndex") == 1; }));

  // Running: the same request changes nothing and flushes nothing; another
  // one is refused.
  loop_->Run([&] { index_->PutDataIndex(At(2, 2), 2); });
  status = slotserverpb::kError_Rollback;
  ASSERT_TRUE(Request(2, 5, &status).ok());
  EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
  EXPECT_EQ(Layers(), (std::pair<size_t, size_t>{1, 1}));
  EXPECT_EQ(Request(3, 6, &status).Code(), -13186);
  EXPECT_EQ(Text(Meta()), "{processing=1, rollback_version=2, new_version=5, status=2}");

  // The last step reports the finish: the same request is answered from it.
  index_->SetRollbackFinish();
  ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kFinish_Rollback));
  status = slotserverpb::kError_Rollback;
  ASSERT_TRUE(Request(2, 5, &status).ok());
  EXPECT_EQ(status, slotserverpb::kFinish_Rollback);
  EXPECT_EQ(Layers(), (std::pair<size_t, size_t>{1, 1}));

  // Another request after the finish starts its own rollback.
  ASSERT_TRUE(Request(3, 6, &status).ok());
  EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
  EXPECT_EQ(Layers(), (std::pair<size_t, size_t>{2, 0}));
  EXPECT_TRUE(WaitMeta(true, 3, 6, slotserverpb::kProcessing_Rollback));

  // Once flushed, the jobs run; with nothing to restore both end finished
  // at once, without a finish record, and the region version raised. The
  // two jobs run side by side (the first one's end was reported by hand):
  // both check the region version before either raises it, or the later
  // pair would find the version above its own and fail the earlier one.
  backend_->Hold("WriteRegionVersion");
  backend_->ReleaseWrites();
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("WriteRollbackInfo") == 2; }));
  backend_->Release("WriteRegionVersion");
  // Each job logs its end before it reports it.
  ASSERT_TRUE(WaitFor([&] { return CountOf(logs.Take(), "rollback finish, info={region_sn=7") == 2; }));
  ASSERT_TRUE(WaitMeta(false, 3, 6, slotserverpb::kFinish_Rollback));
  EXPECT_EQ(backend_->CallCount("ReadRegionRollbackVersionBlocks"), 2);
  status = slotserverpb::kError_Rollback;
  ASSERT_TRUE(Request(3, 6, &status).ok());
  EXPECT_EQ(status, slotserverpb::kFinish_Rollback);
  EXPECT_EQ(backend_->CallCount("WriteRegionRollbackVersionData"), 0);
  EXPECT_EQ(backend_->CallCount("DeleteRegionCache"), 0);

  const std::string text = logs.Take();
  EXPECT_EQ(CountOf(text, "same rollback is running. region=7, options={processing=1, rollback_version=2"), 1);
  EXPECT_EQ(CountOf(text,
                    "others rollback is running. region=7, options={processing=1, rollback_version=2, "
                    "new_version=5, status=2}, rollback_version=3, new_version=6"),
            1)
      << text;
  EXPECT_EQ(CountOf(text,
                    "same rollback finish. region=7, options={processing=0, rollback_version=2, "
                    "new_version=5, status=3}"),
            1)
      << text;
  for (const std::string pair : {"rollback_version=2, new_version=5", "rollback_version=3, new_version=6"}) {
    EXPECT_EQ(CountOf(text, "rollback flush success. info={region_sn=7, " + pair +
                                ", push_rollback_task_to_thread_time=0, thread_queuing_cost(ms)="),
              1)
        << text;
    EXPECT_EQ(CountOf(text, "rollback finish, info={region_sn=7, " + pair), 1) << text;
  }
}

TEST_F(RegionIndexRollbackTest, VersionsBelowOneAreRefusedAndChangeNothing) {
  const std::pair<int64_t, int64_t> bad[] = {{0, 0}, {0, 5}, {5, 0}, {-1, 3}, {3, -1}};
  slotserverpb::RollbackStatus status = slotserverpb::kError_Rollback;
  for (const auto& [rollback_version, new_version] : bad) {
    SCOPED_TRACE(rollback_version);
    SCOPED_TRACE(new_version);
    EXPECT_EQ(Request(rollback_version, new_version, &status).Code(), -22);
  }
  EXPECT_EQ(status, slotserverpb::kError_Rollback);
  EXPECT_EQ(Text(Meta()), "{processing=0, rollback_version=0, new_version=0, status=0}");
  backend_->HoldWrites();
  loop_->Run([&] { index_->PutDataIndex(At(1, 2), 1); });
  ASSERT_TRUE(Request(2, 5, &status).ok());
  EXPECT_EQ(Request(0, 0, &status).Code(), -22);
  EXPECT_EQ(Text(Meta()), "{processing=1, rollback_version=2, new_version=5, status=2}");
}

// Flushing stopped for good: the job fails, the same pair is answered the
// error once and the request after starts it again.
TEST_F(RegionIndexRollbackTest, PermanentFlushStopFailsOnceThenRestarts) {
  backend_->FailNext("WriteBlockIndex", {common::Error(-13122)});
  test::LogCapture logs;
  slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
  loop_->Run([&] { index_->PutDataIndex(At(1, 2), 1); });
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(Request(2, 5, &status).ok());
    EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
    ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kError_Rollback));
    ASSERT_TRUE(Request(2, 5, &status).ok());
    EXPECT_EQ(status, slotserverpb::kError_Rollback);
    EXPECT_EQ(Text(Meta()), "{processing=0, rollback_version=0, new_version=0, status=0}");
  }
  EXPECT_EQ(CountOf(logs.Take(), "rollback flush point error. helper={region_sn=7, rollback_version=2"), 2);
}

// The job restores every entry under the new version in batches of at most
// the configured size, one interval apart (0 still goes through the timer).
TEST_F(RegionIndexRollbackTest, JobWritesPacedBatchesThenTheFinishRecord) {
  struct Case {
    const char* name;
    uint32_t batch;
    uint32_t entries;
    std::vector<size_t> batches;
  };
  const Case cases[] = {
      {"exactly one batch", 10000, 10000, {10000}},
      {"one more entry", 10000, 10001, {10000, 1}},
      {"three batches", 10000, 25000, {10000, 10000, 5000}},
      {"negative size", static_cast<uint32_t>(-1), 25000, {25000}},
      {"nothing to restore", 10000, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseIndex(c.batch, 0);
    backend_->SetRollbackBlocks(Blanks(c.entries));
    slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
    ASSERT_TRUE(Request(2, 5, &status).ok());
    EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
    ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kFinish_Rollback));
    std::vector<size_t> sizes;
    for (const auto& [version, entries] : backend_->RollbackBatches()) {
      EXPECT_EQ(version, 5);
      sizes.push_back(entries);
    }
    EXPECT_EQ(sizes, c.batches);
    EXPECT_EQ(backend_->StoredVersion(), 5);
    const std::vector<qnslotdbpb::RollbackInfo> records = backend_->WrittenRollbackInfos();
    // Nothing to restore: no finish record and the cache untouched.
    const bool wrote = !c.batches.empty();
    ASSERT_EQ(records.size(), wrote ? 2u : 1u);
    EXPECT_EQ(records[0].rollback_status(), qnslotdbpb::RollbackInfo::PROCESSING);
    if (wrote) {
      EXPECT_EQ(records[1].rollback_status(), qnslotdbpb::RollbackInfo::FINISH);
    }
    EXPECT_EQ(backend_->CallCount("DeleteRegionCache"), wrote ? 1 : 0);
    EXPECT_EQ(backend_->CallCount("InvalidateCacheVersion"), wrote ? 1 : 0);
    ASSERT_TRUE(Request(2, 5, &status).ok());
    EXPECT_EQ(status, slotserverpb::kFinish_Rollback);
  }
}

// A finished job drops the cached entries of the versions it rolled back,
// a new version at the top of the range included; those below stay.
TEST_F(RegionIndexRollbackTest, FinishDropsTheCachedVersionsAboveTheRolledBackOne) {
  for (const int64_t new_version : {int64_t{5}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(new_version);
    UseIndex(10000, 0);
    indexcache::IndexCacheOptions options;
    options.type = "lru";
    std::shared_ptr<indexcache::IndexCache> cache = indexcache::IndexCache::CreateInstance(1000, options);
    backend_->UseCache(cache);
    slotdbpb::RegionBlock block;
    block.mutable_blank()->set_byte(0);
    cache->Put(kRegion, 3, indexcache::BlockByLbaVersion{{{0, 1}, block}, {{0, 3}, block}, {{1, new_version}, block}});
    backend_->SetRollbackBlocks(Blanks(1));
    slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
    ASSERT_TRUE(Request(2, new_version, &status).ok());
    ASSERT_TRUE(WaitMeta(false, 2, new_version, slotserverpb::kFinish_Rollback));
    indexcache::VersionBlockByLba out;
    EXPECT_EQ(cache->Get(kRegion, 3, 0, 2, &out, false, true), 0);
    EXPECT_EQ(cache->Get(kRegion, new_version, 1, 2, &out, false, true), 0);
    EXPECT_EQ(cache->Get(kRegion, 2, 0, 2, &out, false, true), 1);
  }
}

// A job is a repeat only when the stored record names the same pair; a new
// job must raise the stored version, a repeat may keep it. A failed check is
// reported once to the same pair, and the request after starts again.
TEST_F(RegionIndexRollbackTest, CheckTellsRepeatsFromNewJobsAndFailuresSurfaceOnce) {
  struct Case {
    const char* name;
    std::optional<qnslotdbpb::RollbackInfo> stored;
    int64_t region_version;
    common::Error read_error;
    bool passes;
  };
  const Case cases[] = {
      {"new job above the stored version", std::nullopt, 4, {}, true},
      {"new job at the stored version", std::nullopt, 5, {}, false},
      {"repeat at the stored version", Record(2, 5), 5, {}, true},
      {"same rollback, other new version", Record(2, 6), 5, {}, false},
      {"record unreadable", std::nullopt, 4, common::Error(-5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseIndex(10000, 0);
    backend_->SetRollbackBlocks(Blanks(3));
    backend_->SetRollbackInfo(c.stored);
    backend_->SetStoredVersion(c.region_version);
    if (!c.read_error.ok()) backend_->FailNext("ReadRollbackInfo", {c.read_error});
    slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
    ASSERT_TRUE(Request(2, 5, &status).ok());
    EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
    if (c.passes) {
      ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kFinish_Rollback));
      EXPECT_EQ(backend_->RollbackBatches().size(), 1u);
      continue;
    }
    ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kError_Rollback));
    EXPECT_EQ(backend_->CallCount("WriteRegionVersion"), 0);
    EXPECT_TRUE(backend_->RollbackBatches().empty());
    ASSERT_TRUE(Request(2, 5, &status).ok());
    EXPECT_EQ(status, slotserverpb::kError_Rollback);
    ASSERT_TRUE(Request(2, 5, &status).ok());
    EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
    ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("ReadRollbackInfo") == 2; }));
  }
}

// A batch that fails leaves the earlier ones and the raised version; the
// restarted job is a repeat of it and completes.
TEST_F(RegionIndexRollbackTest, FailedBatchRestartsAsARepeat) {
  UseIndex(10000, 0);
  backend_->SetRollbackBlocks(Blanks(25000));
  backend_->FailNext("WriteRegionRollbackVersionData", {common::Error(), common::Error(-5)});
  test::LogCapture logs;
  slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
  ASSERT_TRUE(Request(2, 5, &status).ok());
  ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kError_Rollback));
  EXPECT_EQ(backend_->RollbackBatches().size(), 1u);
  EXPECT_EQ(backend_->StoredVersion(), 5);
  EXPECT_EQ(CountOf(logs.Take(), "write rollback version blocks data error, rollback_info={region_sn=7"), 1);
  ASSERT_TRUE(Request(2, 5, &status).ok());
  EXPECT_EQ(status, slotserverpb::kError_Rollback);
  ASSERT_TRUE(Request(2, 5, &status).ok());
  EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
  ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kFinish_Rollback));
  EXPECT_EQ(backend_->RollbackBatches().size(), 4u);
  EXPECT_EQ(CountOf(logs.Take(), "first_rollback=false"), 1);
}

// Every batch after the first, and the finish record, wait for the timer,
// armed one interval ahead, also when the interval is 0.
TEST_F(RegionIndexRollbackTest, BatchesArePacedThroughTheTimerAlsoAtIntervalZero) {
  for (const uint32_t interval : {0u, 200u}) {
    SCOPED_TRACE(interval);
    UseIndex(10000, interval, &timer_);
    backend_->SetRollbackBlocks(Blanks(25000));
    const size_t arms_before = timer_.Arms().size();
    slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
    // Each step is armed after `before`, for its interval after its own now.
    auto before = HandTimer::Clock::now();
    ASSERT_TRUE(Request(2, 5, &status).ok());
    for (size_t written = 1; written <= 3; ++written) {
      ASSERT_TRUE(WaitFor([&] { return timer_.Waiting() == 1; }));
      // Held by the timer: nothing more is written until it fires.
      EXPECT_EQ(backend_->RollbackBatches().size(), written);
      EXPECT_EQ(backend_->WrittenRollbackInfos().size(), 1u);
      const HandTimer::Arm arm = timer_.Arms().back();
      EXPECT_GE(arm.when, before + std::chrono::milliseconds(interval));
      EXPECT_LE(arm.when, arm.armed_at + std::chrono::milliseconds(interval));
      EXPECT_TRUE(Meta().processing);
      before = HandTimer::Clock::now();
      ASSERT_TRUE(timer_.FireOne());
    }
    ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kFinish_Rollback));
    EXPECT_EQ(backend_->WrittenRollbackInfos().size(), 2u);
    EXPECT_EQ(timer_.Arms().size() - arms_before, 3u);
    EXPECT_EQ(timer_.Waiting(), 0u);
  }
}

// The index goes while its next batch waits for the timer: the waiting step
// finds it gone, frees the job and arms or writes nothing more.
TEST_F(RegionIndexRollbackTest, IndexDestroyedWhileAStepWaitsEndsTheJobQuietly) {
  UseIndex(10000, 0, &timer_);
  backend_->SetRollbackBlocks(Blanks(25000));
  slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
  ASSERT_TRUE(Request(2, 5, &status).ok());
  ASSERT_TRUE(WaitFor([&] { return timer_.Waiting() == 1; }));
  EXPECT_EQ(backend_->RollbackBatches().size(), 1u);
  std::weak_ptr<RegionIndex> weak = index_;
  loop_->Run([this] {
    indexes_.clear();
    index_.reset();
  });
  // The waiting step holds the index only weakly.
  ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
  ASSERT_TRUE(timer_.FireOne());
  loop_->Run([] {});
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  ASSERT_EQ(common::threadpool::SubmitAsync(executor::GetSlotWriter(), 0, [&ran] { ran.set_value(); }), 0);
  done.wait();
  EXPECT_EQ(timer_.Waiting(), 0u);
  EXPECT_EQ(timer_.Arms().size(), 1u);
}

// A timer that takes no more work (shutdown) ends the job as failed instead
// of leaving it "processing" forever; the same pair then starts it again,
// as a repeat.
TEST_F(RegionIndexRollbackTest, TimerRefusingTheNextBatchFailsTheJobOnce) {
  UseIndex(10000, 0, &timer_);
  backend_->SetRollbackBlocks(Blanks(25000));
  timer_.Refuse(true);
  slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
  ASSERT_TRUE(Request(2, 5, &status).ok());
  ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kError_Rollback));
  EXPECT_EQ(backend_->RollbackBatches().size(), 1u);
  ASSERT_TRUE(Request(2, 5, &status).ok());
  EXPECT_EQ(status, slotserverpb::kError_Rollback);
  timer_.Refuse(false);
  ASSERT_TRUE(Request(2, 5, &status).ok());
  EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
  for (int fired = 0; fired < 3; ++fired) {
    ASSERT_TRUE(WaitFor([&] { return timer_.Waiting() == 1; }));
    ASSERT_TRUE(timer_.FireOne());
  }
  ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kFinish_Rollback));
  EXPECT_EQ(backend_->RollbackBatches().size(), 4u);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
