#include "kv/quarnode/slot/sequential_slot_jobs.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/death.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/published_conf.h"

namespace zelbo::tolm::kv::qn {
namespace {

// Posted jobs and armed retries wait until the test runs them, so every
// step is taken in a known order and no test waits for time to pass.
class SlotJobsTest : public ::testing::Test {
 protected:
  void SetUp() override { Limit("2"); }

  void Limit(const std::string& value) { test::PublishConf({{"ss_region_loading_concurrency", value}}); }

  std::shared_ptr<SequentialSlotJobs> Make() {
    SequentialSlotJobs::Runners r;
    r.post_worker = [this](int32_t worker, std::function<void()> fn) {
      if (refuse_worker_ == worker) return false;
      posted_.emplace_back(worker, std::move(fn));
      return true;
    };
    r.run_after = [this](int64_t delay_ms, std::function<void()> fn) {
      delays_.push_back(delay_ms);
      timer_.push_back(std::move(fn));
      return true;
    };
    return std::make_shared<SequentialSlotJobs>(std::move(r));
  }

  // Runs the oldest posted attempt; false when none is posted.
  bool RunPosted() {
    if (posted_.empty()) return false;
    std::function<void()> fn = std::move(posted_.front().second);
    posted_.pop_front();
    fn();
    return true;
  }
  bool FireTimer() {
    if (timer_.empty()) return false;
    std::function<void()> fn = std::move(timer_.front());
    timer_.pop_front();
    fn();
    return true;
  }

  // A slot-open job: before each region a load place, stopping at the
  // first refusal; done when every region's load was started.
  SequentialSlotJobs::JobFunction OpenJob(SequentialSlotJobs* jobs, int32_t slot, int regions) {
    return [this, jobs, slot, pending = std::make_shared<int>(regions)] {
      while (*pending > 0 && jobs->TryInc()) {
        --*pending;
        started_.push_back(slot);
      }
      return *pending == 0;
    };
  }

  std::deque<std::pair<int32_t, std::function<void()>>> posted_;
  std::deque<std::function<void()>> timer_;
  std::vector<int64_t> delays_;
  std::vector<int32_t> started_;  // slot of every load started, in order
  int32_t refuse_worker_ = -1;
};

TEST_F(SlotJobsTest, LimitTwoStartsTheThirdLoadOnlyAfterAPlaceIsGivenBack) {
  auto jobs = Make();
  jobs->AddSlotJob(1, 4, OpenJob(jobs.get(), 1, 3));
  jobs->AddSlotJob(2, 5, OpenJob(jobs.get(), 2, 1));
  ASSERT_EQ(posted_.size(), 1u);  // the first job only, on its worker
  EXPECT_EQ(posted_.front().first, 4);
  ASSERT_TRUE(RunPosted());
  EXPECT_EQ(started_, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(jobs->Concurrency(), 2);
  EXPECT_EQ(delays_, (std::vector<int64_t>{11}));
  EXPECT_TRUE(posted_.empty());  // the job behind waits

  // At the limit the retry runs nothing and arms itself again.
  ASSERT_TRUE(FireTimer());
  EXPECT_TRUE(posted_.empty());
  EXPECT_EQ(delays_, (std::vector<int64_t>{11, 11}));

  jobs->Dec();
  ASSERT_TRUE(FireTimer());
  ASSERT_TRUE(RunPosted());
  EXPECT_EQ(started_, (std::vector<int32_t>{1, 1, 1}));
  // Finished: the next slot's job is posted at once, whatever the count.
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_.front().first, 5);
  EXPECT_TRUE(timer_.empty());
  ASSERT_TRUE(RunPosted());
  EXPECT_EQ(started_.back(), 1);  // still at the limit: slot 2 waits
  EXPECT_EQ(timer_.size(), 1u);
}

TEST_F(SlotJobsTest, RemovedJobsNeverRunAgainAndFreeTheQueue) {
  auto jobs = Make();
  int runs = 0;
  auto never_done = [&runs] {
    ++runs;
    return false;
  };
  int second = 0;
  jobs->AddSlotJob(1, 0, never_done);
  jobs->AddSlotJob(2, 0, [&second] {
    ++second;
    return true;
  });
  jobs->RemoveSlot(9);  // no job: nothing changes
  // Removed while its attempt runs: no retry, the next job starts at once.
  ASSERT_EQ(posted_.size(), 1u);
  jobs->RemoveSlot(1);
  ASSERT_TRUE(RunPosted());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(timer_.empty());
  ASSERT_TRUE(RunPosted());
  EXPECT_EQ(second, 1);

  // Removed while waiting for its retry: the retry starts the next job.
  jobs->AddSlotJob(3, 0, never_done);
  jobs->AddSlotJob(4, 0, [&second] {
    ++second;
    return true;
  });
  jobs->AddSlotJob(5, 0, [&second] {
    second += 100;
    return true;
  });
  ASSERT_TRUE(RunPosted());
  EXPECT_EQ(runs, 2);
  jobs->RemoveSlot(3);
  jobs->RemoveSlot(5);  // queued behind: never runs
  ASSERT_TRUE(FireTimer());
  ASSERT_TRUE(RunPosted());
  EXPECT_EQ(second, 2);
  EXPECT_FALSE(RunPosted());
  EXPECT_EQ(runs, 2);
  // A slot may queue a job again once its last one is gone.
  jobs->AddSlotJob(3, 0, [] { return true; });
  EXPECT_TRUE(RunPosted());
}

TEST_F(SlotJobsTest, PlacesTable) {
  struct Row {
    const char* limit;
    int tries;
    int taken;
  };
  const Row rows[] = {{"2", 3, 2}, {"1", 2, 1}, {"0", 5, 5}, {"-1", 5, 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limit);
    Limit(row.limit);
    auto jobs = Make();
    int taken = 0;
    for (int i = 0; i < row.tries; ++i) taken += jobs->TryInc() ? 1 : 0;
    EXPECT_EQ(taken, row.taken);
    // A refusal leaves the count as it was.
    EXPECT_EQ(jobs->Concurrency(), row.taken);
  }
  // The key's default applies when it is not set.
  test::PublishConf({});
  EXPECT_EQ(region::LoadingConcurrencyLimit().Limit(), 256);
}

TEST_F(SlotJobsTest, WithoutALimitRetriesNeverWait) {
  Limit("0");
  auto jobs = Make();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(jobs->TryInc());
  int runs = 0;
  jobs->AddSlotJob(1, 0, [&runs] { return ++runs == 2; });
  ASSERT_TRUE(RunPosted());
  ASSERT_TRUE(FireTimer());
  ASSERT_TRUE(RunPosted());  // run again despite ten loads
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(timer_.empty());
}

TEST_F(SlotJobsTest, RefusedPostDropsTheJobAndStartsTheNext) {
  auto jobs = Make();
  refuse_worker_ = 7;
  int first = 0;
  int second = 0;
  jobs->AddSlotJob(1, 0, [&first] {
    ++first;
    return true;
  });
  jobs->AddSlotJob(2, 7, [&second] {
    ++second;
    return true;
  });
  jobs->AddSlotJob(3, 0, [&second] {
    second += 10;
    return true;
  });
  test::LogCapture logs;
  ASSERT_TRUE(RunPosted());  // slot 1 done; slot 2's post is refused
  EXPECT_NE(logs.Take().find("slot=2 job: worker=7 refused it, dropped."), std::string::npos);
  ASSERT_TRUE(RunPosted());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 10);
  EXPECT_FALSE(RunPosted());
  // The dropped slot may queue a job again.
  refuse_worker_ = -1;
  jobs->AddSlotJob(2, 7, [] { return true; });
  EXPECT_TRUE(RunPosted());
}

TEST_F(SlotJobsTest, SecondJobOfOneSlotStopsTheProcess) {
  auto jobs = Make();
  jobs->AddSlotJob(1, 0, [] { return true; });
  TOLM_EXPECT_ASSERTION_FAILS(jobs->AddSlotJob(1, 0, [] { return true; }), "iter == jobs_queue_.end\\(\\)");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
