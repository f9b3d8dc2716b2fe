/*
 * Runs the close helpers and the watchdog against a real SlotService, with the timer and the
 * reports to the master replaced by recorders in the fixture. A test puts a slot into the
 * service's tables in the state it needs, calls a helper, then looks at the reports, the log and
 * whether the slot is still held. Closes that go ahead end on the slot's I/O worker, so the tests
 * wait for a report before they check. Timer closures run only through RunAll, so nothing waits
 * for the real 15 or 35 seconds.
 */
#include "kv/quarnode/cluster/migration_util.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/wait_until.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/stream_server.h"
#include "kv/quarnode/testing/test_workers.h"

namespace zelbo::tolm::kv::qn::migration {
namespace {

using test::SlotTables;

// A timer whose closures run only when the test says so, whatever their time.
class ManualTimedExecutor : public common::TimedExecutor {
 public:
  // No thread stands behind this timer, so starting and stopping have nothing to do.
  int Start() override { return 0; }
  void Stop() override {}
  void Join() override {}
  void Shutdown() override {}
  bool Cancel(uint64_t) override { return false; }
  uint64_t DoExecuteAt(const std::string_view&, int, std::chrono::steady_clock::time_point when,
                       std::function<void()>&& fn) override {
    std::lock_guard<std::mutex> l(mu_);
    // Keeps the time left rather than the time point. The caller read the clock a moment earlier,
    // so a delay of 35 s is stored as slightly less.
    delays_.push_back(when - std::chrono::steady_clock::now());
    tasks_.push_back(std::move(fn));
    // Serves as an id from 1 upwards and starts again once RunAll has emptied the queue; the
    // watchdog ignores it.
    return tasks_.size();
  }
  void RunAll() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Taken out under the lock and run without it: a closure that armed the timer again would
      // otherwise lock mu_ a second time. What it adds waits for the next RunAll.
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
  }
  std::vector<std::chrono::steady_clock::duration> delays() {
    std::lock_guard<std::mutex> l(mu_);
    // RunAll does not clear this list, so its size counts the armings since the fixture was built.
    return delays_;
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;                  // guarded by mu_
  std::vector<std::chrono::steady_clock::duration> delays_;  // guarded by mu_
};

struct Report {
  int code;
  SlotStatus_State state;
  bool operator==(const Report& o) const { return code == o.code && state == o.state; }
};

// A real slot service over two started I/O workers, with its slot-writer
// steps run in place, installed as the server's; the master's reports and
// the timer are the test's.
class MigrationUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
    workers_.Install();
    // Exactly two workers are needed, because the cases place their slots on workers 0 and 1.
    ASSERT_EQ(2, scheduler::GetScheduler()->SetWorkerCount(2));
    ASSERT_EQ(0, scheduler::GetScheduler()->Start().Code());
    service_ = std::make_shared<SlotService>();
    SlotService::OpenOptions o;
    o.threads = test::ProcessThreads();
    o.space_cache = &space_;
    service_->Open(o);
    test::SlotTables::SetInlineRunners(*service_);
    test::SetWeakStreamServer(service_);
    auto server = std::make_shared<MigrationServer>();
    // Can be called on an I/O worker while the test thread reads, hence the lock here and the copy
    // returned by MasterReports().
    server->report_slot_status = [this](int32_t slot, SlotStatus_State state) {
      std::lock_guard<std::mutex> l(mu_);
      master_reports_.emplace_back(slot, state);
      return common::Error();
    };
    server->timer = &timer_;
    SetMigrationServer(server);
  }
  void TearDown() override {
    // Removed first: the view's report function captures this fixture and its timer is a member,
    // so new work must stop finding them before they are destroyed.
    SetMigrationServer(nullptr);
    SetStreamServer(nullptr);
    // Done while the members still exist, since a close completion on a worker may already hold a
    // copy of the view.
    workers_.Shutdown();
    // The setting is static and would otherwise carry over into later tests of the process.
    scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
  }

  std::vector<std::pair<int32_t, SlotStatus_State>> MasterReports() {
    std::lock_guard<std::mutex> l(mu_);
    return master_reports_;
  }
  bool Held(int32_t sn) {
    std::shared_ptr<Slot> found;
    return service_->GetSlot(sn, &found) == 0;
  }

  std::mutex mu_;
  std::vector<std::pair<int32_t, SlotStatus_State>> master_reports_;  // guarded by mu_
  ManualTimedExecutor timer_;
  SpaceCache space_;
  std::shared_ptr<SlotService> service_;
  // Declared last and therefore destroyed first, ahead of the service.
  test::TestWorkers workers_;
};

TEST_F(MigrationUtilTest, CloseSlotThenReportErr) {
  struct Case {
    std::optional<SlotStatus_State> slot_state;  // empty: not held
    int given;
    std::optional<Report> reported;  // empty: no report
    std::string log;
  };
  const Case cases[] = {
      // Success reports UNDEFINED, whatever the close left.
      {SlotStatus_State_READ_ONLY_DB, 0, Report{0, SlotStatus_State_UNDEFINED}, "done. state=DOWN."},
      // An error reports the close's state.
      {SlotStatus_State_READY, -13122, Report{-13122, SlotStatus_State_DOWN}, "done. state=DOWN."},
      // The step's error, not the close's.
      {std::nullopt, -13120, Report{-13120, SlotStatus_State_UNDEFINED}, "done. state=UNDEFINED."},
      // Another close runs: it reports, this one does not.
      {SlotStatus_State_CLOSING, -13124, std::nullopt, "closing. state=CLOSING."},
  };
  int sn = 10;
  for (const Case& c : cases) {
    // The cases use slots 11 to 14, one each, so what one case leaves behind, such as the slot
    // still closing, cannot affect another. The parity spreads them over both workers.
    ++sn;
    SCOPED_TRACE(fmt::format("slot={} given={}", sn, c.given));
    if (c.slot_state) SlotTables::AddSlot(*service_, sn, sn % 2, *c.slot_state);
    test::LogCapture capture;
    std::mutex mu;
    std::vector<Report> reports;  // guarded by mu
    // The callback refers to locals of this round; the wait below keeps the round open until an
    // expected report has arrived.
    CloseSlotThenReportErr(
        sn,
        [&](common::Error err, SlotStatus_State state) {
          std::lock_guard<std::mutex> l(mu);
          reports.push_back({err.Code(), state});
        },
        common::Error(c.given));
    const std::string line = fmt::format("close slot={} {}", sn, c.log);
    // A refused close answers on this thread; the others end on the slot's worker.
    ASSERT_TRUE(common::test::WaitUntil([&] {
      std::lock_guard<std::mutex> l(mu);
      // A case without a report passes at once: its close was refused, and logged, before the call
      // returned.
      return !c.reported || !reports.empty();
    }));
    const std::string log = capture.Take();
    EXPECT_EQ(1, test::CountOf(log, fmt::format("close slot={} ", sn))) << log;
    // The number is the record's level: 2 matches TLOG_INFO, and the watchdog's TLOG_WARN line is
    // looked up with 3.
    EXPECT_TRUE(test::HasRecord(log, 2, line)) << log;
    std::lock_guard<std::mutex> l(mu);
    if (c.reported) {
      EXPECT_EQ(std::vector<Report>{*c.reported}, reports);
      EXPECT_FALSE(Held(sn));
    } else {
      EXPECT_TRUE(reports.empty());
      EXPECT_TRUE(Held(sn));  // left to the running close
    }
  }
  // The results went to the callback given with each call; the server's own way of reporting to
  // the master was not used.
  EXPECT_TRUE(MasterReports().empty());
}

TEST_F(MigrationUtilTest, WatchdogArmsOnlyForTheHeldState) {
  struct Case {
    SlotStatus_State now;
    SlotStatus_State watched;
    uint32_t delay_s;
    bool armed;
  };
  const Case cases[] = {
      {SlotStatus_State_READY, SlotStatus_State_READ_ONLY_DB, 35, false},
      {SlotStatus_State_READ_ONLY_DB, SlotStatus_State_READ_ONLY_DB, 35, true},
      {SlotStatus_State_PRE_READY, SlotStatus_State_PRE_READY, 15, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("now={} watched={}", static_cast<int>(c.now), static_cast<int>(c.watched)));
    // The list grows over the rounds, so each one is compared with the count before it.
    const size_t before = timer_.delays().size();
    auto slot = SlotTables::AddSlot(*service_, 7, 0, c.now);
    CheckSlotStateLater(slot, c.watched, c.delay_s);
    const auto delays = timer_.delays();
    ASSERT_EQ(before + (c.armed ? 1 : 0), delays.size());
    if (c.armed) {
      // Due delay_s after arming: not before, and not far after.
      EXPECT_GT(delays.back(), std::chrono::seconds(c.delay_s) - std::chrono::seconds(1));
      EXPECT_LE(delays.back(), std::chrono::seconds(c.delay_s));
    }
    SlotTables::RemoveSlot(*service_, 7);
  }
  CheckSlotStateLater(nullptr, SlotStatus_State_READ_ONLY_DB, 35);
  // Two armings in all, from the second and third cases; the state mismatch and the null slot
  // added none.
  EXPECT_EQ(2u, timer_.delays().size());
}

TEST_F(MigrationUtilTest, WatchdogFiring) {
  // Still in the state: warning, close, one report to the master.
  {
    auto slot = SlotTables::AddSlot(*service_, 4, 0, SlotStatus_State_READ_ONLY_DB);
    CheckSlotStateLater(slot, SlotStatus_State_READ_ONLY_DB, 35);
    // Started after the arming, so it holds only what the firing logs.
    test::LogCapture capture;
    timer_.RunAll();
    // The completion writes its log line before it reports, so once the report is there the line
    // is in the capture.
    ASSERT_TRUE(common::test::WaitUntil([this] { return !MasterReports().empty(); }));
    EXPECT_FALSE(Held(4));
    const std::string log = capture.Take();
    EXPECT_TRUE(test::HasRecord(
        log, 3, "slot=4 hold state: \"READ_ONLY_DB\" too long, didn't wait for next command. self close."))
        << log;
    EXPECT_TRUE(test::HasRecord(log, 2, "close slot=4 done. state=DOWN.")) << log;
    EXPECT_EQ((std::vector<std::pair<int32_t, SlotStatus_State>>{{4, SlotStatus_State_DOWN}}), MasterReports());
  }
  // The master's command came first: nothing happens.
  {
    auto slot = SlotTables::AddSlot(*service_, 5, 1, SlotStatus_State_PRE_READY);
    CheckSlotStateLater(slot, SlotStatus_State_PRE_READY, 15);
    // Plays the part of the master's command: the check then finds READY instead of the watched
    // PRE_READY and returns before its warning.
    slot->state.store(SlotStatus_State_READY);
    test::LogCapture capture;
    timer_.RunAll();
    EXPECT_TRUE(Held(5));
    EXPECT_EQ("", capture.Take());
  }
  // Closed and opened again under the same sn: the new slot is left alone.
  {
    auto old_slot = SlotTables::AddSlot(*service_, 6, 0, SlotStatus_State_READ_ONLY_DB);
    CheckSlotStateLater(old_slot, SlotStatus_State_READ_ONLY_DB, 35);
    // old_slot still refers to the removed object, so the watchdog can lock its weak pointer:
    // expiry is not what spares the new slot.
    SlotTables::RemoveSlot(*service_, 6);
    auto new_slot = SlotTables::AddSlot(*service_, 6, 0, SlotStatus_State_READ_ONLY_DB);
    test::LogCapture capture;
    timer_.RunAll();
    EXPECT_TRUE(Held(6));
    EXPECT_EQ(SlotStatus_State_READ_ONLY_DB, new_slot->state.load());
    // Counts closes instead of asking for an empty log, because the check writes its warning
    // before it compares the two objects.
    EXPECT_EQ(0, test::CountOf(capture.Take(), "close slot=6"));
  }
  // The watchdog does not keep a dropped slot alive, and then does nothing.
  {
    auto slot = SlotTables::AddSlot(*service_, 8, 1, SlotStatus_State_READ_ONLY_DB);
    CheckSlotStateLater(slot, SlotStatus_State_READ_ONLY_DB, 35);
    std::weak_ptr<Slot> weak = slot;
    SlotTables::RemoveSlot(*service_, 8);
    // Drops the test's last strong reference. The armed closure has only a weak one, so the object
    // must be gone before the timer fires.
    slot.reset();
    EXPECT_TRUE(weak.expired());
    test::LogCapture capture;
    timer_.RunAll();
    EXPECT_EQ("", capture.Take());
  }
  // Reports add up over all four blocks: the single one is slot 4's, and the later firings told
  // the master nothing.
  EXPECT_EQ(1u, MasterReports().size());
}

TEST_F(MigrationUtilTest, CloseSlotReportsTheFinalStateUnlessAlreadyClosing) {
  auto ready = SlotTables::AddSlot(*service_, 21, 0, SlotStatus_State_READY);
  auto closing = SlotTables::AddSlot(*service_, 22, 1, SlotStatus_State_CLOSING);
  test::LogCapture capture;
  CloseSlot(closing);  // refused on this thread
  CloseSlot(ready);
  // The refusal of 22 was answered before the close of 21 began, so a report for 22 would already
  // be in the list and fail the comparison.
  ASSERT_TRUE(common::test::WaitUntil([this] { return !MasterReports().empty(); }));
  EXPECT_EQ((std::vector<std::pair<int32_t, SlotStatus_State>>{{21, SlotStatus_State_DOWN}}), MasterReports());
  const std::string log = capture.Take();
  EXPECT_TRUE(test::HasRecord(log, 2, "close slot=22 closing. state=CLOSING.")) << log;
  EXPECT_TRUE(Held(22));
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::migration
