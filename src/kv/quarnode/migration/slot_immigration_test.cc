/*
 * Runs the prepare and commit jobs of a slot migration against a slot service and checks what
 * reaches their callbacks. The jobs are given only a slot number and find the service and the
 * timer through the globally installed stream and migration servers, so SetUp installs both and
 * TearDown removes them. Opening a slot goes through load_index, which yields the shared handle or
 * the error a test has set.
 */
#include "kv/quarnode/migration/slot_immigration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/testing/wait_until.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/migration/migration_util.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/counting_timer.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/task_thread.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn {
namespace {

// The three values a prepare callback receives, held together so that one comparison covers them
// all.
struct Outcome {
  int code;
  SlotStatus_State state;
  int retry_ms;
  bool operator==(const Outcome& o) const { return code == o.code && state == o.state && retry_ms == o.retry_ms; }
};

// A real slot service over one real I/O worker whose slot openings load the
// index the test scripts; the timer and the general and slot-writer threads
// are the test's.
class SlotImmigrationTest : public test::SlotDbTest {
 protected:
  void SetUp() override {
    test::SlotDbTest::SetUp();
    loop_ = std::make_unique<test::WalWorkerLoop>();
    service_ = std::make_shared<SlotService>();
    SlotService::OpenOptions o;
    o.space_cache = &space_;
    o.load_index = [this](int32_t, std::shared_ptr<MetaIndexDB>* index, int32_t* retry_ms) {
      // Read at each opening, so a test can set the error after SetUp; left as constructed, the
      // opening succeeds.
      if (!load_error_.ok()) {
        if (retry_ms) *retry_ms = 2000;
        return load_error_;
      }
      *index = handle_;
      return common::Error();
    };
    service_->Open(o);
    // The writer runner turns the result of Post into a code, 0 for accepted and -1 for refused,
    // while the general runner passes it on as it is.
    test::SlotTables::SetRunners(
        *service_, [this](size_t, std::function<void()> fn) { return writer_.Post(std::move(fn)) ? 0 : -1; },
        [this](std::function<void()> fn) { return general_.Post(std::move(fn)); });
    auto stream = std::make_shared<StreamServer>();
    // A weak pointer keeps the installed stream server from holding the service alive past the
    // reset in TearDown.
    std::weak_ptr<SlotService> weak = service_;
    stream->slot_service = [weak] { return weak.lock(); };
    SetStreamServer(stream);
    auto server = std::make_shared<migration::MigrationServer>();
    server->timer = &timer_;
    migration::SetMigrationServer(server);
  }
  void TearDown() override {
    // A failed opening closes its slot after the report: general, worker,
    // writer, worker. The service must outlive that close.
    for (int round = 0; round < 2; ++round) {
      general_.Sync();
      loop_->Run([] {});
      writer_.Sync();
      loop_->Run([] {});
    }
    // The migration server holds a raw pointer to timer_, a member of this fixture, so it must be
    // uninstalled before the fixture goes.
    migration::SetMigrationServer(nullptr);
    SetStreamServer(nullptr);
    service_.reset();
    loop_.reset();
    test::SlotDbTest::TearDown();
  }

  Outcome Prepare() {
    std::mutex mu;
    std::optional<Outcome> outcome;  // guarded by mu
    // The job object is a temporary that ends with this statement, while the callback may come
    // later; the wait below turns it into a return value.
    SlotImmigrationPrepareJob(kSlot).Start([&](common::Error err, SlotStatus_State state, int retry_ms) {
      std::lock_guard<std::mutex> l(mu);
      outcome = Outcome{err.Code(), state, retry_ms};
    });
    EXPECT_TRUE(common::test::WaitUntil([&] {
      std::lock_guard<std::mutex> l(mu);
      return outcome.has_value();
    }));
    std::lock_guard<std::mutex> l(mu);
    // If the wait ran out, code 1 stands in for the answer; the codes expected in these tests are
    // 0 or negative, so it cannot pass for one.
    return outcome.value_or(Outcome{1, SlotStatus_State_UNDEFINED, -1});
  }

  common::Error load_error_;
  std::unique_ptr<test::WalWorkerLoop> loop_;
  test::CountingTimer timer_;
  SpaceCache space_;
  test::TaskThread general_;
  test::TaskThread writer_;
  std::shared_ptr<SlotService> service_;
};

TEST_F(SlotImmigrationTest, PrepareThenCommit) {
  EXPECT_EQ((Outcome{0, SlotStatus_State_PRE_READY, 0}), Prepare());
  std::shared_ptr<Slot> slot;
  ASSERT_EQ(0, service_->GetSlot(kSlot, &slot));
  // Read without waiting: the state must already be set by the time the callback has reported it.
  EXPECT_EQ(SlotStatus_State_PRE_READY, slot->state.load());
  // The watchdog for PRE_READY, 15 s ahead.
  const auto delays = timer_.delays();
  ASSERT_EQ(1u, delays.size());
  // A range, because time passing before the delay is measured may shorten it: 14.9 s passes,
  // while 14 s or anything above 15 s fails.
  EXPECT_GT(delays[0], std::chrono::seconds(14));
  EXPECT_LE(delays[0], std::chrono::seconds(15));

  std::mutex mu;
  std::optional<std::pair<int, SlotStatus_State>> done;  // guarded by mu
  SlotImmigrationCommitJob(kSlot).Start([&](common::Error err, SlotStatus_State state) {
    std::lock_guard<std::mutex> l(mu);
    done.emplace(err.Code(), state);
  });
  // ASSERT rather than EXPECT, because reading the optional below is undefined while it is empty.
  ASSERT_TRUE(common::test::WaitUntil([&] {
    std::lock_guard<std::mutex> l(mu);
    return done.has_value();
  }));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(std::make_pair(0, SlotStatus_State_READY), *done);
  EXPECT_EQ(SlotStatus_State_READY, slot->state.load());
}

TEST_F(SlotImmigrationTest, FailedPrepareReportsTheRetryAndArmsNothing) {
  load_error_ = common::Error(error::kErrorKvNotInitialized);
  const Outcome o = Prepare();
  EXPECT_EQ(-13001, o.code);
  // The 2000 that load_index wrote must arrive unchanged.
  EXPECT_EQ(2000, o.retry_ms);
  EXPECT_TRUE(timer_.delays().empty());
  // The failed opening leaves nothing behind.
  EXPECT_TRUE(common::test::WaitUntil([this] { return service_->ListSlot().empty(); }));
}

TEST_F(SlotImmigrationTest, CommitWithoutPreparePassesTheRefusalOn) {
  std::mutex mu;
  std::optional<int> code;  // guarded by mu
  // No prepare ran, so there is no slot to commit; the refusal must still arrive through the
  // callback, or the wait below fails.
  SlotImmigrationCommitJob(kSlot).Start([&](common::Error err, SlotStatus_State) {
    std::lock_guard<std::mutex> l(mu);
    code = err.Code();
  });
  ASSERT_TRUE(common::test::WaitUntil([&] {
    std::lock_guard<std::mutex> l(mu);
    return code.has_value();
  }));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(-13151, *code);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
