// The chunk-amount check of one region over a real index and the fake index
// backend: counts read on the slot I/O pool, handed back to the region's
// worker (the one-worker loop of the log tests), judged on every write.
#include "kv/quarnode/region/region_chunk_amount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log_limit.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::CountOf;
using test::FakeIndexBackend;
using test::HasRecord;
using test::LogCapture;
using test::WalWorkerLoop;

constexpr int kError = 4;    // log severity of the alarm
constexpr int kWarning = 3;  // and of a failed read
constexpr int32_t kSlot = 3;
constexpr int64_t kRegion = 21;

std::atomic<int64_t> g_now{0};
int64_t TestNow() { return g_now.load(); }

// What the callbacks of one caller received.
class Answers {
 public:
  CheckRegionChunkAmount::Callback Callback() {
    return [this](int code, const RegionChunkAmount& amount) {
      std::lock_guard<std::mutex> l(mu_);
      got_.emplace_back(code, amount);
      cv_.notify_all();
    };
  }
  // The answers once there are at least n (or after 10 s).
  std::vector<std::pair<int, RegionChunkAmount>> Wait(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return got_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int, RegionChunkAmount>> got_;
};

std::vector<int64_t> Counts(const RegionChunkAmount& a) { return {a.chunk_num, a.gc_chunk_num, a.last_gc_chunk_num}; }

std::vector<uint64_t> Ids(size_t n) {
  std::vector<uint64_t> ids;
  for (size_t i = 1; i <= n; ++i) ids.push_back(i);
  return ids;
}

class ChunkAmountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    CheckRegionChunkAmount::SetClockForTest(&TestNow);
  }
  void TearDown() override {
    if (loop_) loop_->Run([&] { checker_.reset(); });
    loop_.reset();
    checker_.reset();
    CheckRegionChunkAmount::SetClockForTest(nullptr);
  }

  // The worker loop, then a checker over a fresh index.
  void Start(const std::map<std::string, std::string>& conf) {
    test::PublishConf(conf);
    loop_ = std::make_unique<WalWorkerLoop>();
    NewChecker();
  }
  void NewChecker() {
    index_ = std::make_shared<RegionIndex>(FakeIndexBackend::Make(kRegion, &backend_),
                                           test::WithProcessThreads(region::RegionIndexOptions()));
    index_->set_io_worker(WalWorkerLoop::kWorkerKey);
    checker_ = std::make_shared<CheckRegionChunkAmount>(kSlot, kRegion, index_);
  }

  void Query(int interval_s, Answers* answers) {
    loop_->Run([&] { checker_->MaybeStartQuery(interval_s, answers->Callback()); });
  }
  // Stores counts as a finished count does, at the current time.
  void Counted(int64_t chunks, int64_t gc, int64_t last_gc) {
    loop_->Run([&] { checker_->WorkerFinishQuery(0, RegionChunkAmount{kSlot, kRegion, chunks, gc, last_gc}); });
  }
  int Estimate() {
    int r = -1;
    loop_->Run([&] { r = checker_->Estimate(); });
    return r;
  }
  bool Querying() {
    bool q = false;
    loop_->Run([&] { q = checker_->querying(); });
    return q;
  }

  std::unique_ptr<WalWorkerLoop> loop_;
  FakeIndexBackend* backend_ = nullptr;
  std::shared_ptr<RegionIndex> index_;
  std::shared_ptr<CheckRegionChunkAmount> checker_;
};

TEST_F(ChunkAmountTest, EstimateAgainstWarnAndLimit) {
  Start({{"ss_region_chunk_warn", "10"}, {"ss_region_chunk_limit", "20"}});
  struct Case {
    int64_t chunks, gc, last_gc;
    int want;
    std::string alarm;  // empty: none
  };
  const Case cases[] = {
      {9, 0, 0, 0, ""},
      {4, 3, 3, 0, "slot=3 region=21 chunk_num=4 gc_chunk_num=6"},  // at the warning: logged, passes
      {19, 0, 0, 0, "slot=3 region=21 chunk_num=19 gc_chunk_num=0"},
      {10, 5, 5, 13133, "slot=3 region=21 chunk_num=10 gc_chunk_num=10"},  // at the limit: refused
      {30, 0, 1, 13133, "slot=3 region=21 chunk_num=30 gc_chunk_num=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunks + c.gc + c.last_gc);
    Counted(c.chunks, c.gc, c.last_gc);
    LogCapture cap;
    EXPECT_EQ(c.want, Estimate());
    const std::string logs = cap.Take();
    if (c.alarm.empty()) {
      EXPECT_EQ(0, CountOf(logs, "alarm_code")) << logs;
    } else {
      EXPECT_TRUE(HasRecord(logs, kError, "alarm_code: 3189; error_msg: too many chunks; params: " + c.alarm)) << logs;
    }
  }
  // Within the interval no check counted the lists again.
  EXPECT_EQ(0, backend_->CallCount("ReadChunkList"));
}

TEST_F(ChunkAmountTest, LimitBelowWarnLogsEveryRefusal) {
  Start({{"ss_region_chunk_warn", "50"}, {"ss_region_chunk_limit", "5"}});
  Counted(2, 2, 1);
  LogCapture cap;
  EXPECT_EQ(13133, Estimate());
  EXPECT_EQ(13133, Estimate());
  EXPECT_EQ(2, CountOf(cap.Take(), "alarm_code: 3189"));
}

TEST_F(ChunkAmountTest, CountsTheThreeListsAndAnswersOnce) {
  Start({});
  backend_->SetChunkLists(Ids(3), Ids(1), Ids(2));
  Answers a;
  Query(600, &a);  // a new checker's count is due at once
  const auto got = a.Wait(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0, got[0].first);
  EXPECT_EQ((std::vector<int64_t>{3, 1, 2}), Counts(got[0].second));
  EXPECT_EQ(kRegion, got[0].second.region_sn);
  EXPECT_FALSE(Querying());
  EXPECT_EQ(1u, a.Count());
}

TEST_F(ChunkAmountTest, IntervalAfterSuccessAndFailure) {
  Start({});
  struct Case {
    int interval_s;
    bool fail;
    int64_t due_after_s;
    int64_t start_s;  // the clock at the first check
  };
  const Case cases[] = {
      {0, false, 60, 1000},
      {-5, false, 60, 1000},
      {600, false, 600, 1000},
      {600, true, 60, 1000},
      {30, true, 30, 1000},
      // A clock younger than the interval (a server started soon after
      // boot): a new checker still counts at once.
      {600, false, 600, 5},
      {600, true, 60, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval_s) + (c.fail ? " failed" : " ok") + " at " + std::to_string(c.start_s));
    loop_->Run([&] { checker_.reset(); });
    NewChecker();
    backend_->SetChunkLists(Ids(2), Ids(1), {});
    if (c.fail) backend_->FailNext("ReadChunkList", {common::Error(-13000)});
    g_now = c.start_s;
    Answers first;
    Query(c.interval_s, &first);
    ASSERT_EQ(1u, first.Wait(1).size());
    EXPECT_EQ(c.fail ? -13000 : 0, first.Wait(1)[0].first);
    EXPECT_EQ(1, backend_->CallCount("ReadChunkList"));

    // One second early: the stored result at once, nothing read.
    g_now = c.start_s + c.due_after_s - 1;
    Answers early;
    Query(c.interval_s, &early);
    ASSERT_EQ(1u, early.Count());
    EXPECT_EQ(c.fail ? -13000 : 0, early.Wait(1)[0].first);
    EXPECT_EQ(1, backend_->CallCount("ReadChunkList"));

    g_now = c.start_s + c.due_after_s;
    Answers due;
    Query(c.interval_s, &due);
    ASSERT_EQ(1u, due.Wait(1).size());
    EXPECT_EQ(0, due.Wait(1)[0].first);
    EXPECT_EQ(2, backend_->CallCount("ReadChunkList"));
  }
}

TEST_F(ChunkAmountTest, FailedGcReadKeepsTheOlderGcCounts) {
  Start({});
  backend_->SetChunkLists(Ids(1), Ids(2), Ids(1));
  Answers first;
  Query(600, &first);
  ASSERT_EQ(1u, first.Wait(1).size());

  backend_->SetChunkLists(Ids(5), Ids(7), Ids(9));
  backend_->FailNext("ReadGCChunkList", {common::Error(-13000)});
  g_now += 600;
  common::ResetLogLimiters();  // the line is limited process-wide
  LogCapture cap;
  Answers failed;
  Query(600, &failed);
  const auto got = failed.Wait(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(-13000, got[0].first);
  EXPECT_EQ((std::vector<int64_t>{5, 2, 1}), Counts(got[0].second));  // the log list is new
  EXPECT_TRUE(HasRecord(cap.Take(), kWarning, "read chunklist failed: slot=3 region=21")) << "no warning";
  EXPECT_EQ(1, backend_->CallCount("ReadLastGCChunkList"));  // the count ended at the failure
  loop_->Run([&] { EXPECT_EQ((std::vector<int64_t>{5, 2, 1}), Counts(checker_->amount())); });
}

TEST_F(ChunkAmountTest, CallersDuringACountGetItsResultOnce) {
  Start({});
  backend_->SetChunkLists(Ids(4), {}, Ids(1));
  backend_->Hold("ReadChunkList");
  Answers a;
  Answers b;
  Query(600, &a);
  loop_->WaitUntil([&] { return backend_->CallCount("ReadChunkList") == 1; });
  Query(600, &b);
  EXPECT_EQ(0, Estimate());  // parks nothing and judges the stored counts
  EXPECT_EQ(0u, a.Count() + b.Count());
  EXPECT_TRUE(Querying());
  backend_->Release("ReadChunkList");
  for (Answers* x : {&a, &b}) {
    const auto got = x->Wait(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0, got[0].first);
    EXPECT_EQ((std::vector<int64_t>{4, 0, 1}), Counts(got[0].second));
  }
  EXPECT_FALSE(Querying());
  EXPECT_EQ(1, backend_->CallCount("ReadChunkList"));
  EXPECT_EQ(1u, a.Count());
  EXPECT_EQ(1u, b.Count());
}

TEST_F(ChunkAmountTest, ResetPassesWritesUntilTheNextCount) {
  Start({{"ss_region_chunk_limit", "3"}});
  backend_->SetChunkLists(Ids(5), {}, {});
  Counted(3, 0, 0);
  EXPECT_EQ(13133, Estimate());
  loop_->Run([&] { checker_->Reset(); });
  g_now += 599;
  EXPECT_EQ(0, Estimate());
  EXPECT_EQ(0, backend_->CallCount("ReadChunkList"));
  g_now += 1;
  EXPECT_EQ(0, Estimate());  // starts the count, judges the old counts
  ASSERT_TRUE(loop_->WaitUntil([&] { return !checker_->querying(); }));
  EXPECT_EQ(13133, Estimate());
}

// A step the slot I/O pool refuses ends the count with -kErrorKvShutdown:
// the checker leaves its querying state, answers its callers, and counts
// again after the shortened interval. Runs where no pool was made (each case
// has a process of its own), so every submission is refused.
TEST_F(ChunkAmountTest, RefusedStepAnswersAndTheNextCountRuns) {
  if (executor::GetSlotIOExecutor() != nullptr) GTEST_SKIP() << "the slot I/O pool runs in this process";
  test::PublishConf({});
  NewChecker();
  LogCapture cap;
  Answers a;
  checker_->MaybeStartQuery(600, a.Callback());
  ASSERT_EQ(1u, a.Count());
  EXPECT_EQ(-13003, a.Wait(1)[0].first);
  EXPECT_FALSE(checker_->querying());

  g_now += 59;
  Answers early;
  checker_->MaybeStartQuery(600, early.Callback());
  ASSERT_EQ(1u, early.Count());
  EXPECT_EQ(-13003, early.Wait(1)[0].first);
  g_now += 1;
  Answers again;
  checker_->MaybeStartQuery(600, again.Callback());
  ASSERT_EQ(1u, again.Count());
  EXPECT_EQ(2, CountOf(cap.Take(), "refused a chunk count step"));
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
