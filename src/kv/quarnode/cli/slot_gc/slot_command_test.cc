// The console command "slot" over the real slot service, its table filled by
// the tests; the database properties over a slot database in a temporary
// directory.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli.pb.h"
#include "common/error.h"
#include "kv/quarnode/cli/slot_cmd.h"
#include "kv/quarnode/metaindex/meta_index.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/slot_db_env.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/test_workers.h"

namespace zelbo::tolm::kv::qn::cli {
namespace {

using Args = std::vector<std::pair<std::string, std::string>>;
using test::HasRecord;
using test::SlotTables;

constexpr const char* kSlotUsage =
    "slot [--help] [--list] [--open=<slot sn>] [--close=<slot sn>] [--status=<slot sn>] [--db_stats=<slot sn>]";

class SlotCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two workers to place slots on; nothing is posted to them.
    workers_.Install();
    ASSERT_EQ(2, scheduler::GetScheduler()->SetWorkerCount(2));
    slots_.Open({});
    // A refused opening answers on the calling thread: nothing outlives the
    // test.
    SlotTables::SetRunners(slots_, nullptr, [](std::function<void()>) { return false; });
  }
  void TearDown() override {
    for (int sn : slots_.ListSlot()) SlotTables::RemoveSlot(slots_, sn);
    workers_.Shutdown();
  }

  int Run(const Args& args, std::string* out) {
    ::cli::Command c;
    c.set_cmd("slot");
    c.set_cli_name("tester(42)");
    for (const auto& [k, v] : args) (*c.mutable_args())[k] = v;
    *out = "stale";
    return SlotCmd(&slots_).Execute(c, out);
  }

  SlotService slots_;
  test::TestWorkers workers_;
};

TEST_F(SlotCmdTest, DispatchAndUsage) {
  struct Case {
    Args args;
    int code;
    std::string output;
  };
  const Case cases[] = {
      {{}, 22, kSlotUsage},
      {{{"help", ""}}, 22, kSlotUsage},
      {{{"slot", "3"}}, 22, kSlotUsage},
      // list comes first whatever else is given.
      {{{"open", "5"}, {"list", ""}, {"json", ""}}, 0, "[]"},
      {{{"open", ""}}, 22, "slot --open=<slot sn>"},
      {{{"close", "x"}}, 22, "slot --close=<slot sn>"},
      {{{"status", "3 "}}, 22, "slot --status=<slot sn>"},
      {{{"db_stats", ""}, {"slot", "y"}}, 22, "slot --db_stats=<slot sn>"},
      {{{"close", "-1"}}, 22, "slot --close=<slot sn>"},
      {{{"close", "4"}, {"slot", "0"}}, 22, "slot --close=<slot sn>"},
      // open before close, close before status.
      {{{"close", "4"}, {"open", "x"}}, 22, "slot --open=<slot sn>"},
      {{{"status", "4"}, {"close", "9"}},
       -error::kErrorSSSlotNotFound,
       "close slot=9 refused: {code: -13151, message: \"slot server slot not found\"} (state UNDEFINED)"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(c.code, Run(c.args, &out)) << c.output;
    EXPECT_EQ(c.output, out);
  }
}

// The slot service refuses to open a slot it holds, naming it in its log:
// that shows which slot the command asked for.
TEST_F(SlotCmdTest, OpenTakesOptionSlotFirstAndLogsTheChange) {
  SlotTables::AddSlot(slots_, 5, 0);
  SlotTables::AddSlot(slots_, 7, 1);
  struct Case {
    Args args;
    int code;
    std::string output;
    std::string opened;  // the slot service's line; empty: none
    std::string audit;   // the change line; empty: none
  };
  const Case cases[] = {
      {{{"slot", "5"}, {"open", "7"}},
       0,
       "try open slot=5",
       "open slot=5 already exists.",
       "console tester(42): slot --open=7 --slot=5"},
      {{{"open", "7x"}}, 22, "slot --open=<slot sn>", "", ""},
      // A slot option that is not a slot serial number is refused, not
      // passed over for the other.
      {{{"slot", "x"}, {"open", "7"}}, 22, "slot --open=<slot sn>", "", ""},
      {{{"open", "-1"}}, 22, "slot --open=<slot sn>", "", ""},
      {{{"open", "0"}}, 22, "slot --open=<slot sn>", "", ""},
      {{{"slot", "-7"}, {"open", "7"}}, 22, "slot --open=<slot sn>", "", ""},
  };
  for (const Case& c : cases) {
    test::LogCapture capture;
    std::string out;
    EXPECT_EQ(c.code, Run(c.args, &out));
    EXPECT_EQ(c.output, out);
    const std::string log = capture.Take();
    if (c.opened.empty()) {
      EXPECT_EQ(std::string::npos, log.find("open slot=")) << log;
      EXPECT_EQ(std::string::npos, log.find("console tester")) << log;
    } else {
      EXPECT_TRUE(HasRecord(log, 3, c.opened)) << log;
      EXPECT_TRUE(HasRecord(log, 3, c.audit)) << log;
      // The change is logged before the slot service acts.
      EXPECT_LT(log.find(c.audit), log.find(c.opened)) << log;
    }
  }
}

// Closing refuses a slot that is still opening: the command asks with both
// flags set and does not wait. A close refused at once, of a slot opening
// or not held, answers the refusal and its code, not "try close".
TEST_F(SlotCmdTest, CloseStartsTheCheckedCloseAndReturns) {
  SlotTables::AddSlot(slots_, 5, 0, SlotStatus_State_UP);
  test::LogCapture capture;
  std::string out;
  EXPECT_GT(0, Run({{"close", "5"}}, &out));
  EXPECT_EQ(0u, out.rfind("close slot=5 refused: ", 0)) << out;
  EXPECT_NE(std::string::npos, out.find("(state UP)")) << out;
  EXPECT_EQ(-error::kErrorSSSlotNotFound, Run({{"close", "9"}}, &out));
  EXPECT_EQ(0u, out.rfind("close slot=9 refused: ", 0)) << out;
  const std::string log = capture.Take();
  EXPECT_TRUE(HasRecord(log, 3, "console tester(42): slot --close=5")) << log;
  EXPECT_TRUE(HasRecord(log, 3, "close slot=5: state=UP")) << log;
  EXPECT_TRUE(HasRecord(log, 4, "close slot=9: err=")) << log;
  std::shared_ptr<Slot> slot;
  ASSERT_EQ(0, slots_.GetSlot(5, &slot));
  EXPECT_EQ(SlotStatus_State_UP, slot->state.load());
}

TEST_F(SlotCmdTest, ListSortsByWorkerThenSlotInEachFormat) {
  SlotTables::AddSlot(slots_, 3, 1, SlotStatus_State_READY);
  SlotTables::AddSlot(slots_, 1, 1, SlotStatus_State_UP);
  SlotTables::AddSlot(slots_, 9, 0, static_cast<SlotStatus_State>(42));
  SlotTables::AddSlot(slots_, 2, 0, SlotStatus_State_READY);
  const std::string json = R"([{"slot_sn":2,"state":"READY","thread":0},{"slot_sn":9,"state":"","thread":0},)"
                           R"({"slot_sn":1,"state":"UP","thread":1},{"slot_sn":3,"state":"READY","thread":1}])";
  std::string out;
  for (const Args& args : {Args{{"list", ""}, {"json", ""}}, Args{{"list", ""}, {"format", "json"}},
                           Args{{"list", ""}, {"format", "JsOn"}, {"json", ""}}}) {
    ASSERT_EQ(0, Run(args, &out));
    EXPECT_EQ(json, out);
  }
  const std::string head = "  4 slots, 2 ready:\n\n";
  const std::string tail = "\n  4 slots, 2 ready.";
  const std::string table =
      "+---+---------+-------+--------+\n"
      "| # | SLOT SN | STATE | THREAD |\n"
      "+---+---------+-------+--------+\n"
      "| 1 |       2 | READY |      0 |\n"
      "| 2 |       9 |       |      0 |\n"
      "| 3 |       1 | UP    |      1 |\n"
      "| 4 |       3 | READY |      1 |\n"
      "+---+---------+-------+--------+\n";
  // An empty format means the table, even beside "json".
  for (const Args& args : {Args{{"list", ""}}, Args{{"list", ""}, {"format", ""}, {"json", ""}},
                           Args{{"list", ""}, {"format", "TABLE"}}}) {
    ASSERT_EQ(0, Run(args, &out));
    EXPECT_EQ(head + table + tail, out);
  }
  ASSERT_EQ(0, Run({{"list", ""}, {"format", "plain"}}, &out));
  EXPECT_EQ(head + "2, \"READY\", 0\n9, \"\", 0\n1, \"UP\", 1\n3, \"READY\", 1\n" + tail, out);
}

TEST_F(SlotCmdTest, ListOfAServerWithoutSlots) {
  std::string out;
  ASSERT_EQ(0, Run({{"list", ""}}, &out));
  EXPECT_EQ("  0 slots, 0 ready:\n\n\n  0 slots, 0 ready.", out);
  ASSERT_EQ(0, Run({{"list", ""}, {"json", ""}}, &out));
  EXPECT_EQ("[]", out);
}

TEST_F(SlotCmdTest, PropertiesOfASlotWithoutDatabaseOrNotHeld) {
  // A slot database never opened provides no property.
  SlotTables::AddSlot(slots_, 4, 0);
  std::string out;
  for (const char* sub : {"status", "db_stats"}) {
    // Not held: the error is the command's code too.
    EXPECT_EQ(-13151, Run({{sub, "9"}}, &out));
    EXPECT_EQ("get index=9 failed, ret=-13151", out);
    EXPECT_EQ(0, Run({{sub, "x"}, {"slot", "4"}}, &out));
    EXPECT_EQ("", out);
  }
}

TEST_F(SlotCmdTest, PropertiesOfAnOpenDatabase) {
  auto env = std::make_shared<test::SlotDbTestEnv>(test::SlotDbFs::kLocal);
  auto handle = std::make_shared<MetaIndexDB>(4);
  handle->SetReportState([](SlotStatus_State) {});
  ASSERT_EQ(0, handle->Open(2, "slots", nullptr).Code());
  auto db = std::make_shared<SlotDB>();
  ASSERT_EQ(0, db->Open(handle).Code());
  SlotTables::AddSlot(slots_, 4, 0, SlotStatus_State_READY, db);

  std::string status;
  std::string stats;
  EXPECT_EQ(0, Run({{"status", "4"}}, &status));
  EXPECT_EQ(0, Run({{"db_stats", "4"}}, &stats));
  SlotTables::RemoveSlot(slots_, 4);
  db->Close();
  handle->Close();

  EXPECT_NE(std::string::npos, status.find("Compaction Stats")) << status;
  EXPECT_EQ('\n', status.back());
  // The estimate of an empty database, then the level and database tables.
  EXPECT_EQ(0u, stats.rfind("estimate num keys: 0\n", 0)) << stats;
  EXPECT_NE(std::string::npos, stats.find("Level Files Size(MB)")) << stats;
  EXPECT_NE(std::string::npos, stats.find("DB Stats")) << stats;
}

TEST(SlotListToJSON, CountsReadyRowsAndNamesStates) {
  int ready = -1;
  const boost::json::array arr =
      slotcmd::SlotListToJSON({{.slot_sn = 1, .state = SlotStatus_State_READY, .thread = 2},
                               {.slot_sn = 6, .state = SlotStatus_State_READ_ONLY_DB, .thread = 0},
                               {.slot_sn = 8, .state = SlotStatus_State_READY, .thread = 4294967295u}},
                              &ready);
  EXPECT_EQ(2, ready);
  EXPECT_EQ(R"([{"slot_sn":1,"state":"READY","thread":2},{"slot_sn":6,"state":"READ_ONLY_DB","thread":0},)"
            R"({"slot_sn":8,"state":"READY","thread":4294967295}])",
            boost::json::serialize(arr));
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::cli
