/*
 * Runs the immigration jobs against the fixture's slot service and checks the reported outcome,
 * the slot's state and the delays asked of the timer. SetUp installs the service and the timer as
 * process-wide servers, since the jobs take only a slot number, and TearDown clears them again. A
 * report may come on another thread, so results are kept under a mutex and waited for.
 */
#include "kv/quarnode/cluster/slot_immigration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/testing/wait_until.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/cluster/migration_util.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/counting_timer.h"
#include "kv/quarnode/testing/loop_slot_service.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/stream_server.h"
#include "kv/quarnode/testing/task_thread.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn {
namespace {

struct InOutcome {
  int code;
  SlotStatus_State state;
  int retry_ms;
  bool operator==(const InOutcome& o) const { return code == o.code && state == o.state && retry_ms == o.retry_ms; }
};

// The slot service's openings load the index the test scripts; the timer is
// the test's.
class SlotImmigrationTest : public test::LoopSlotServiceTest {
 protected:
  void SetUp() override {
    test::LoopSlotServiceTest::SetUp();
    test::SetWeakStreamServer(service_);
    // The executors and the space config stay unset: no emigration is started here.
    auto server = std::make_shared<migration::MigrationServer>();
    server->timer = &timer_;
    migration::SetMigrationServer(server);
  }
  void TearDown() override {
    // A failed opening closes its slot after the report: the service must
    // outlive that close.
    Settle();
    migration::SetMigrationServer(nullptr);
    SetStreamServer(nullptr);
    test::LoopSlotServiceTest::TearDown();
  }

  // Returns once the report is in, which is before the watchdog is armed: a test that expects a
  // delay must wait for the timer separately.
  InOutcome Prepare() {
    std::mutex mu;
    std::optional<InOutcome> outcome;  // guarded by mu
    SlotImmigrationPrepareJob(kSlot).Start([&](common::Error err, SlotStatus_State state, int retry_ms) {
      std::lock_guard<std::mutex> l(mu);
      outcome = InOutcome{err.Code(), state, retry_ms};
    });
    EXPECT_TRUE(common::test::WaitUntil([&] {
      std::lock_guard<std::mutex> l(mu);
      return outcome.has_value();
    }));
    std::lock_guard<std::mutex> l(mu);
    // After a timeout this fallback matches no outcome the tests expect, and the empty optional is
    // not read.
    return outcome.value_or(InOutcome{1, SlotStatus_State_UNDEFINED, -1});
  }

  test::CountingTimer timer_;
};

TEST_F(SlotImmigrationTest, PrepareThenCommit) {
  EXPECT_EQ((InOutcome{0, SlotStatus_State_PRE_READY, 0}), Prepare());
  std::shared_ptr<Slot> slot;
  ASSERT_EQ(0, service_->GetSlot(kSlot, &slot));
  EXPECT_EQ(SlotStatus_State_PRE_READY, slot->state.load());
  // The watchdog for PRE_READY, 15 s ahead, armed right after the report.
  ASSERT_TRUE(common::test::WaitUntil([this] { return !timer_.delays().empty(); }));
  const auto delays = timer_.delays();
  ASSERT_EQ(1u, delays.size());
  // A range, not exactly 15 s, leaves room for time lost before arming: 14.9 s passes, 14 s does
  // not.
  EXPECT_GT(delays[0], std::chrono::seconds(14));
  EXPECT_LE(delays[0], std::chrono::seconds(15));

  std::mutex mu;
  std::optional<std::pair<int, SlotStatus_State>> done;  // guarded by mu
  SlotImmigrationCommitJob(kSlot).Start([&](common::Error err, SlotStatus_State state) {
    std::lock_guard<std::mutex> l(mu);
    done.emplace(err.Code(), state);
  });
  ASSERT_TRUE(common::test::WaitUntil([&] {
    std::lock_guard<std::mutex> l(mu);
    return done.has_value();
  }));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(std::make_pair(0, SlotStatus_State_READY), *done);
  // This is the Slot fetched before the commit, so the commit completed the prepared slot and did
  // not open another.
  EXPECT_EQ(SlotStatus_State_READY, slot->state.load());
}

TEST_F(SlotImmigrationTest, FailedPrepareReportsTheRetryAndArmsNothing) {
  // The index load fails with this error, which comes out of the prepare as -13001 with a retry
  // after 2000 ms.
  load_error_ = common::Error(error::kErrorKvNotInitialized);
  const InOutcome o = Prepare();
  EXPECT_EQ(-13001, o.code);
  EXPECT_EQ(2000, o.retry_ms);
  // The prepare's callback returns on an error before it reaches the watchdog.
  EXPECT_TRUE(timer_.delays().empty());
  // The failed opening leaves nothing behind.
  EXPECT_TRUE(common::test::WaitUntil([this] { return service_->ListSlot().empty(); }));
}

TEST_F(SlotImmigrationTest, CommitWithoutPreparePassesTheRefusalOn) {
  std::mutex mu;
  std::optional<int> code;  // guarded by mu
  SlotImmigrationCommitJob(kSlot).Start([&](common::Error err, SlotStatus_State) {
    std::lock_guard<std::mutex> l(mu);
    code = err.Code();
  });
  ASSERT_TRUE(common::test::WaitUntil([&] {
    std::lock_guard<std::mutex> l(mu);
    return code.has_value();
  }));
  std::lock_guard<std::mutex> l(mu);
  // The slot service's own code for a slot it does not hold; the commit job adds no check and no
  // translation.
  EXPECT_EQ(-13151, *code);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
