/*
 * Drives the region console command through a shared fixture and compares exit codes and answers,
 * mostly as whole strings. A test places slots and regions on numbered workers, then sends options
 * through `Run`, or builds a `RegionCmd` itself when it needs its own limit on waiting for a
 * change. Refused arguments mostly answer 22, while errors met while carrying out a command come
 * back as negative codes. State that belongs to a worker is touched through `OnWorker`. A test
 * that blocks a worker must open it again before `DrainWorkers`, which would otherwise wait behind
 * the block.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log_limit.h"
#include "kv/quarnode/cli/region/region_command_util.h"
#include "kv/quarnode/cli/region_cmd.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/region_cmd_fixture.h"

namespace zelbo::tolm::kv::qn::cli {
namespace {

using test::kSlotNotFound;
using test::RegionArgs;
using test::RegionCmdTest;

// Compared as a whole, line breaks included, so a change to the command's usage text has to be
// repeated here.
constexpr const char* kUsage =
    "region [--help]\n"
    "  [--list [--slot=<slot sn>] [--format=json|table]]\n"
    "  [--delete=<region sn> [--slot=<slot sn>]]\n"
    "  [--create=<region sn> --pool=<pool id> --slot=<slot sn> --size=<region size>]\n"
    "  [--read=<region sn> [--offset=<offset> | --lba=<block>] [--length=<read length>] [--version=<version>]]\n"
    "  [--write=<region sn> [--offset=<offset> | --lba=<block>] [--version=<version>] --data=<some text>]\n"
    "  [--list-version=<region sn> [--offset=<offset> | --lba=<block>]]\n"
    "  [--counter]\n"
    "  [--recovery --version=<version> --regions=<region sn,region sn;...>]\n"
    "  [--remove-limit[=<region sn>]]\n";

// The order is the command's own, not that of the arguments: below, `delete` is passed first both
// times and loses both times.
TEST_F(RegionCmdTest, DispatchTakesTheFirstSubCommandInOrder) {
  std::string out;
  EXPECT_EQ(22, Run({}, &out));
  EXPECT_EQ(kUsage, out);
  // Asking for help ends with 22 just like giving no sub-command, and the extra `slot` changes
  // nothing.
  EXPECT_EQ(22, Run({{"help", ""}, {"slot", "4"}}, &out));
  EXPECT_EQ(kUsage, out);

  // list before delete, whatever the values.
  EXPECT_EQ(0, Run({{"delete", "21"}, {"list", "x"}, {"format", "json"}}, &out));
  // With no slot held the list is empty, so this exact text shows that `list` ran and ignored its
  // value "x".
  EXPECT_EQ("[]", out);
  // create before delete: its checks answer.
  EXPECT_EQ(22, Run({{"delete", "21"}, {"create", "x"}}, &out));
  // The full stop tells the two apart: `delete` words the same refusal as "invalid region" without
  // one, and 21 would have passed its check anyway.
  EXPECT_EQ("invalid region.", out);
}

TEST_F(RegionCmdTest, ListShowsStateAndStoredDeletionUnderTheFormatRule) {
  // The four regions cover each pairing of the two flags: 30 has neither, 21 is only ready, 22
  // only deleted, 23 both. `deleted` is true for a region in the deleting state and also for one
  // whose metadata is marked deleted while its state is still ready.
  HoldSlot(4, 1);
  HoldSlot(5, 0);
  AddRegionOf(4, 21, 1, test::RegionShape{.data = false});
  AddRegionOf(4, 22, 1, test::RegionShape{.state = region::Region::kStateDeleting, .data = false});
  auto meta_deleted = AddRegionOf(4, 23, 1, test::RegionShape{.data = false});
  AddRegionOf(5, 30, 0, test::RegionShape{.state = region::Region::kStateNotOpen, .data = false});
  ASSERT_NE(nullptr, meta_deleted);
  // The mark is set on worker 1, where slot 4 lives. `OnWorker` hands back the lambda's result, so
  // the mark is in place before the first list runs and capturing by reference is fine.
  OnWorker(1, [&] {
    meta_deleted->core()->MarkMetaDeleted();
    return 0;
  });

  // Worker 0 first, then worker 1's regions in order.
  const std::string all_json =
      "[{\"region_sn\":30,\"slot_sn\":5,\"ready\":false,\"deleted\":false},"
      "{\"region_sn\":21,\"slot_sn\":4,\"ready\":true,\"deleted\":false},"
      "{\"region_sn\":22,\"slot_sn\":4,\"ready\":false,\"deleted\":true},"
      "{\"region_sn\":23,\"slot_sn\":4,\"ready\":true,\"deleted\":true}]";
  // The slot filter drops only region 30, which sits on slot 5.
  const std::string slot4_json =
      "[{\"region_sn\":21,\"slot_sn\":4,\"ready\":true,\"deleted\":false},"
      "{\"region_sn\":22,\"slot_sn\":4,\"ready\":false,\"deleted\":true},"
      "{\"region_sn\":23,\"slot_sn\":4,\"ready\":true,\"deleted\":true}]";
  // Ready counts 21 and 23, deleted counts 22 and 23. Region 23 is in both and 30 in neither, so
  // the two numbers are not a split of the total.
  const std::string all_summary = "  4 regions, 2 ready, 2 deleted";
  struct Case {
    RegionArgs args;
    std::string json;     // the whole output when not empty
    std::string summary;  // else the framing of a table
  };
  // `format` is read without regard to case and, once given, beats `json` even when its value is
  // empty, which yields the table. A slot that does not parse ("x") filters nothing here, unlike
  // in `delete`, where it is refused. A slot with no regions is still a success with zero counts.
  const std::vector<Case> cases = {
      {{{"list", ""}, {"format", "JSON"}}, all_json, ""},
      {{{"list", ""}, {"json", ""}}, all_json, ""},
      {{{"list", ""}, {"json", ""}, {"format", "json"}}, all_json, ""},
      {{{"list", ""}, {"slot", "4"}, {"format", "json"}}, slot4_json, ""},
      {{{"list", ""}, {"slot", "x"}, {"format", "json"}}, all_json, ""},
      {{{"list", ""}}, "", all_summary},
      {{{"list", ""}, {"json", ""}, {"format", ""}}, "", all_summary},
      {{{"list", ""}, {"format", "table"}, {"slot", "4"}}, "", "  3 regions, 2 ready, 2 deleted"},
      {{{"list", ""}, {"slot", "6"}}, "", "  0 regions, 0 ready, 0 deleted"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(0, Run(c.args, &out));
    if (!c.json.empty()) {
      EXPECT_EQ(c.json, out) << c.args.size();
      continue;
    }
    // A table is framed by the same summary twice, ending in a colon above and a full stop below.
    const std::string head = c.summary + ":\n\n";
    const std::string tail = c.summary + ".";
    // Must stop the test on short output: the subtraction for the tail below would wrap around and
    // `substr` would throw.
    ASSERT_GE(out.size(), head.size() + tail.size()) << out;
    EXPECT_EQ(head, out.substr(0, head.size()));
    EXPECT_EQ(tail, out.substr(out.size() - tail.size()));
  }
  // One column per key, not the worker.
  EXPECT_EQ(
      "  4 regions, 2 ready, 2 deleted:\n\n"
      "+---+-----------+---------+-------+---------+\n"
      "| # | REGION SN | SLOT SN | READY | DELETED |\n"
      "+---+-----------+---------+-------+---------+\n"
      "| 1 |        30 |       5 | false | false   |\n"
      "| 2 |        21 |       4 | true  | false   |\n"
      "| 3 |        22 |       4 | false | true    |\n"
      "| 4 |        23 |       4 | true  | true    |\n"
      "+---+-----------+---------+-------+---------+\n"
      "  4 regions, 2 ready, 2 deleted.",
      Output({{"list", ""}}));
}

// Region 30 is added first and sits on worker 0, yet 21 comes out first. The rows are merged and
// sorted by region number, whereas `list` keeps worker order.
TEST_F(RegionCmdTest, CounterReadsEachWorkersRegionsSortedByRegion) {
  std::string out;
  EXPECT_EQ(0, Run({{"counter", ""}, {"json", ""}}, &out));
  EXPECT_EQ("[]", out);

  HoldSlot(4, 1);
  HoldSlot(5, 0);
  AddDataRegion(5, 30, 0);
  AddDataRegion(4, 21, 1);
  std::string written;
  // This single write of 4096 bytes is what the row of region 21 reports: count 1, and total,
  // average (4096 / 1) and maximum all 4096.
  ASSERT_EQ(0, Run({{"write", "21"}, {"data", std::string(4096, 'a')}}, &written)) << written;

  EXPECT_EQ(0, Run({{"counter", ""}, {"format", "json"}}, &out));
  // Held by value because the parsed document is a temporary; `r21` below refers into this array.
  const boost::json::array rows = boost::json::parse(out).as_array();
  ASSERT_EQ(2u, rows.size()) << out;
  const boost::json::object& r21 = rows[0].as_object();
  EXPECT_EQ(21, r21.at("region_sn").to_number<int64_t>());
  EXPECT_EQ(1, r21.at("count").to_number<int64_t>()) << out;
  EXPECT_EQ(4096, r21.at("total_bytes").to_number<int64_t>());
  EXPECT_EQ(4096, r21.at("average_bytes").to_number<int64_t>());
  EXPECT_EQ(4096, r21.at("maximum_bytes").to_number<int64_t>());
  // Only a lower bound is checked for the layers, so this row is read field by field. The idle
  // region's row is fully known and is compared as text, which also pins the order of the keys.
  EXPECT_LE(1, r21.at("cache_layers").to_number<int64_t>()) << out;
  // A region without writes: zeros, not a division by zero.
  EXPECT_EQ(
      "{\"region_sn\":30,\"count\":0,\"total_bytes\":0,\"average_bytes\":0,\"maximum_bytes\":0,\"cache_layers\":0}",
      boost::json::serialize(rows[1]));
}

TEST_F(RegionCmdTest, WorkersThatNoLongerTakeWorkDoNotHoldTheConsole) {
  HoldSlot(4, 1);
  // The constructor takes the region number before the slot, the reverse of `PutRegion` below.
  auto region = std::make_shared<region::Region>(41, 4);
  region->core()->state.store(region::Region::kStateReady);
  PutRegion(4, 41, region, 1);
  // The region has to be in place before this point. Once `Join` returns no worker runs, so each
  // command below meets a scheduler that refuses its tasks.
  scheduler::GetScheduler()->Stop();
  scheduler::GetScheduler()->Join();

  std::string out;
  // The rows come from what any thread may read.
  EXPECT_EQ(0, Run({{"list", ""}, {"json", ""}}, &out));
  EXPECT_EQ("[{\"region_sn\":41,\"slot_sn\":4,\"ready\":true,\"deleted\":false}]", out);
  // A refused group is answered, without rows.
  EXPECT_EQ(0, Run({{"counter", ""}, {"json", ""}}, &out));
  EXPECT_EQ("[]", out);
  EXPECT_EQ(0, Run({{"remove-limit", ""}}, &out));
  EXPECT_EQ("ok.", out);
  // Unlike `counter` and `remove-limit`, a refused recovery is a failure: the region is named with
  // the code of the refusal.
  EXPECT_EQ(-125, Run({{"recovery", ""}, {"version", "2"}, {"regions", "41"}}, &out));
  EXPECT_EQ(
      "recovery version failed on 1 of 1 regions: [41]; region 41: err={code: -125, message: \"Operation "
      "canceled\"}",
      out);
  // The write's task is refused: cancelled, not a wait for the time limit.
  EXPECT_EQ(-125, Run({{"write", "41"}, {"data", "a"}}, &out, std::chrono::minutes(10)));
  // The ten-minute limit is there to expose a lost completion: if the refused task were never
  // answered, the test would stall instead of passing after a short timeout. Slot 4 is still
  // looked up from the region although the workers are gone.
  EXPECT_EQ("write slot=4 region=41 version=1 offset=0 length=1: err={code: -125, message: \"Operation canceled\"}",
            out);
}

TEST_F(RegionCmdTest, CreateAndDeleteCheckTheirArgumentsInOrder) {
  struct Case {
    RegionArgs args;
    std::string out;
  };
  // `create` checks region, slot, pool, then size, and names the first that fails: the second case
  // lacks pool and size too, yet only the region is reported. A `region` option overrides the
  // sub-command's value both ways: "x" with region 7 gets as far as the pool check, while 7 with
  // region "y" is refused. Numbers must parse to the end, so "4x" and "10 " fail.
  const std::vector<Case> cases = {
      {{{"create", ""}}, "invalid region."},
      {{{"create", "x"}, {"region", "y"}, {"slot", "4"}}, "invalid region."},
      {{{"create", "7"}, {"pool", "2"}, {"size", "10"}}, "invalid slot."},
      {{{"create", "7"}, {"slot", "4x"}, {"pool", "2"}, {"size", "10"}}, "invalid slot."},
      {{{"create", "x"}, {"region", "7"}, {"slot", "4"}, {"size", "10"}}, "invalid pool."},
      {{{"create", "7"}, {"slot", "4"}, {"pool", "x"}, {"size", "10"}}, "invalid pool."},
      {{{"create", "7"}, {"slot", "4"}, {"pool", "2"}}, "invalid region size."},
      {{{"create", "7"}, {"slot", "4"}, {"pool", "2"}, {"size", "10 "}}, "invalid region size."},
      {{{"delete", ""}}, "invalid region"},
      {{{"delete", "x"}, {"region", "-"}}, "invalid region"},
      // A given option that does not read is refused, not passed over.
      {{{"create", "7"}, {"region", "y"}, {"slot", "4"}, {"pool", "2"}, {"size", "4096"}}, "invalid region."},
      {{{"create", "0"}, {"slot", "4"}, {"pool", "2"}, {"size", "4096"}}, "invalid region."},
      {{{"create", "7"}, {"slot", "-1"}, {"pool", "2"}, {"size", "4096"}}, "invalid slot."},
      {{{"delete", "-3"}}, "invalid region"},
      {{{"delete", "21"}, {"slot", "x"}}, "invalid slot."},
      {{{"delete", "21"}, {"slot", "0"}}, "invalid slot."},
  };
  // Captures from before the first command, so the search after the loop covers each case. The
  // next test finds the same prefix for accepted arguments, which keeps this absence meaningful.
  test::LogCapture log;
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(22, Run(c.args, &out)) << c.out;
    EXPECT_EQ(c.out, out);
  }
  // Refused before anything changes: no audit line.
  EXPECT_EQ(std::string::npos, log.Take().find("console tester:"));
}

TEST_F(RegionCmdTest, CreateAndDeleteAnswerTheSlotServicesErrorWithItsCode) {
  // Starts from fresh log limiters, so that lines logged by earlier tests cannot keep the expected
  // ones out of the capture.
  common::ResetLogLimiters();
  test::LogCapture log;
  std::string out;
  // Slot 9 is not held: answered on the console thread.
  EXPECT_EQ(-13151, Run({{"create", "7"}, {"slot", "9"}, {"pool", "2"}, {"size", "1048576"}}, &out));
  EXPECT_EQ(std::string("create region: {sn=7, size=1048576} on slot=9, pool id=2 err=") + kSlotNotFound, out);
  EXPECT_EQ(-13151, Run({{"delete", "7"}, {"slot", "9"}}, &out));
  EXPECT_EQ(std::string("delete region=7, slot=9 err=") + kSlotNotFound, out);
  const std::string lines = log.Take();
  // The audit line is written even though the command then fails. It does not keep the typed
  // order: `slot` was given second and is printed last.
  EXPECT_NE(std::string::npos, lines.find("console tester: region --create=7 --pool=2 --size=1048576 --slot=9"))
      << lines;
  EXPECT_NE(std::string::npos, lines.find("console tester: region --delete=7 --slot=9")) << lines;
}

TEST_F(RegionCmdTest, CreateAndDeleteWaitForACompletionOnTheWorker) {
  // A slot that is not READY: the worker refuses, after the console thread
  // has started waiting.
  HoldSlot(4, 1, SlotStatus_State_PRE_READY);
  // The region is there to be found, so the refusal comes from the slot's state and not from a
  // failed lookup.
  AddRegionOf(4, 21, 1, test::RegionShape{.data = false});
  const std::string not_ready = "err={code: -13120, message: \"slot server: slot not ready\"}";
  struct Case {
    RegionArgs args;
    int code;
    std::string out;
  };
  // The exit code is the same number as in the error text. Region 8 is held nowhere and no slot is
  // given, so the delete goes out with slot 0 and is rejected as an invalid parameter, not as a
  // missing region.
  const std::vector<Case> cases = {
      {{{"create", "7"}, {"slot", "4"}, {"pool", "2"}, {"size", "4096"}},
       -13120,
       "create region: {sn=7, size=4096} on slot=4, pool id=2 " + not_ready},
      // Without a slot the region's own slot is asked for.
      {{{"delete", "21"}}, -13120, "delete region=21, slot=4 " + not_ready},
      {{{"delete", "x"}, {"region", "8"}},
       -13000,
       "delete region=8, slot=0 err={code: -13000, message: \"kv layer received invalid parameters\"}"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(c.code, Run(c.args, &out)) << c.out;
    EXPECT_EQ(c.out, out);
  }
}

TEST_F(RegionCmdTest, CreateAndDeleteGiveUpWaitingWhileTheirWorkerIsHeld) {
  // A delete whose metadata write waits for a store that is away held the
  // console thread, and with it every later command (health too), until the
  // store came back: the wait is bounded, and the change goes on.
  HoldSlot(4, 1);
  AddRegionOf(4, 21, 1, test::RegionShape{.data = false});
  std::promise<void> release;
  std::once_flag released;
  // Both the watchdog and the test body may open the worker, and a second `set_value` on a promise
  // throws, hence the `call_once`.
  auto open_worker = [&] { std::call_once(released, [&] { release.set_value(); }); };
  std::shared_future<void> held = release.get_future().share();
  // This assertion must stay ahead of the watchdog: returning early with an unjoined `std::thread`
  // would terminate the process. For the same reason the checks up to the `join` are `EXPECT`, not
  // `ASSERT`.
  ASSERT_TRUE(scheduler::GetScheduler()->Schedule(1, __FILE__, __LINE__, [held] { held.wait(); }));
  // An unbounded wait still ends, to fail rather than hang.
  std::thread watchdog([&, held] {
    // On the normal path the future becomes ready when the test opens the worker, and the thread
    // ends without doing anything.
    if (held.wait_for(std::chrono::seconds(10)) != std::future_status::ready) open_worker();
  });
  struct Case {
    RegionArgs args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{{"delete", "21"}}, "delete region=21, slot=4: no answer within 300 ms (it may still run)"},
      {{{"create", "7"}, {"slot", "4"}, {"pool", "2"}, {"size", "4096"}},
       "create region: {sn=7, size=4096} on slot=4, pool id=2: no answer within 300 ms (it may still run)"},
  };
  for (const Case& c : cases) {
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    // The last constructor argument bounds the wait for a change and is the number quoted in the
    // answer: 300 ms here.
    EXPECT_EQ(-110, RegionCmd(scheduler::GetScheduler(), &slots_, RegionCmd::kDataWait, std::chrono::milliseconds(300))
                        .Execute(RegionCommand(c.args), &out));
    EXPECT_EQ(c.out, out);
    // Five seconds lies well under the watchdog's ten, so a wait that ended only because the
    // watchdog stepped in fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // The late answers land in copies nobody reads.
  open_worker();
  // Joining before the worker is opened would sit out the watchdog's full ten seconds, and
  // draining would wait on the held worker.
  watchdog.join();
  DrainWorkers();
  std::string listed;
  EXPECT_EQ(0, Run({{"list", ""}, {"json", ""}}, &listed));
}

// The list splits on both commas and semicolons, and blanks, "x" and repeats are dropped: "3,
// ,4;x;;3,9" becomes 3, 4, 9. Only 9 fails, hence "1 of 3".
TEST_F(RegionCmdTest, RecoveryRunsOnceForEachDistinctHeldRegion) {
  HoldSlot(4, 1);
  AddRegionOf(4, 3, 1, test::RegionShape{.data = false});
  AddRegionOf(4, 4, 1, test::RegionShape{.data = false});
  common::ResetLogLimiters();
  test::LogCapture log;
  std::string out;
  // 9 is not held here: answered as a client's call for it is.
  EXPECT_EQ(-error::kErrorSSRegionNotFound,
            Run({{"recovery", ""}, {"version", "5"}, {"regions", "3, ,4;x;;3,9"}}, &out));
  EXPECT_EQ("recovery version failed on 1 of 3 regions: [3, 4, 9]; region 9: err=" +
                region_cmd::ErrorText(common::Error(error::kErrorSSRegionNotFound)),
            out);
  DrainWorkers();
  // Taken after the drain so that lines still being written on the worker are included. The comma
  // after the number in the patterns keeps region 3 from matching 30 or the like.
  const std::string lines = log.Take();
  // Above the current version there is nothing to undo: each region says so once.
  EXPECT_EQ(1, test::CountOf(lines, "no work, region=3,")) << lines;
  EXPECT_EQ(1, test::CountOf(lines, "no work, region=4,")) << lines;
  // Each answered before the command did.
  EXPECT_EQ(1, test::CountOf(lines, "recovery region version success, sn=3, slot_sn=4, valid_version=")) << lines;
  EXPECT_EQ(1, test::CountOf(lines, "recovery region version success, sn=4, slot_sn=4, valid_version=")) << lines;

  struct Case {
    RegionArgs args;
    int code;
    std::string out;
  };
  // The value of `recovery` itself is not used as a region: "3" without `regions` answers -1. An
  // empty `regions` is different from a missing one and succeeds with nothing done.
  const std::vector<Case> cases = {
      {{{"recovery", "3"}, {"regions", "3"}}, 22, "invalid version."},
      {{{"recovery", "3"}, {"version", "x"}, {"regions", "3"}}, 22, "invalid version."},
      // No stored entry lies at or below these: nothing to recover to.
      {{{"recovery", ""}, {"version", "-1"}, {"regions", "3"}}, 22, "invalid version."},
      {{{"recovery", ""}, {"version", "0"}, {"regions", "3"}}, 22, "invalid version."},
      {{{"recovery", "3"}, {"version", "5"}}, -1, "regions num should bigger than 0"},
      {{{"recovery", ""}, {"version", "5"}, {"regions", ""}}, 0, "recovery version success, process 0 regions: []"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, Run(c.args, &out)) << c.out;
    EXPECT_EQ(c.out, out);
  }
}

// A region this server does not hold is no success: the console answers
// the code a client's call for it gets, and quarcli exits non-zero.
TEST_F(RegionCmdTest, RecoveryOfRegionsNotHeldFailsWithRegionNotFound) {
  HoldSlot(4, 1);
  AddRegionOf(4, 3, 1, test::RegionShape{.data = false});
  const std::string not_found = region_cmd::ErrorText(common::Error(error::kErrorSSRegionNotFound));
  // Each failed region gets its own clause, in the order given, even when the errors are the same.
  const struct {
    const char* regions;
    std::string out;
  } cases[] = {
      {"9", "recovery version failed on 1 of 1 regions: [9]; region 9: err=" + not_found},
      {"8,9", "recovery version failed on 2 of 2 regions: [8, 9]; region 8: err=" + not_found +
                  "; region 9: err=" + not_found},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(-error::kErrorSSRegionNotFound, Run({{"recovery", ""}, {"version", "5"}, {"regions", c.regions}}, &out))
        << c.regions;
    EXPECT_EQ(c.out, out);
  }
}

// All three regions start at version 5 and are asked to go back to 3. The version seen afterwards
// shows what really happened to each one, apart from what the command answered.
TEST_F(RegionCmdTest, RecoveryWaitsForEachRegionAndNamesItsFailures) {
  HoldSlot(4, 1);
  std::map<int64_t, test::FakeIndexBackend*> backends;
  std::map<int64_t, std::shared_ptr<region::Region>> regions;
  for (int64_t sn : {3, 4, 5}) {
    regions[sn] = AddRegionOf(4, sn, 1, test::RegionShape{.version = 5, .data = false}, &backends[sn]);
    ASSERT_NE(nullptr, backends[sn]);
    // The second number is the version a region reports once its recovery has succeeded, so 2
    // below means done and 5 means untouched.
    backends[sn]->SetRecoveryResult(1, 2);
  }
  // 3 fails in the database, 5 does not answer in time, 4 succeeds (the
  // bound is long enough for 3 and 4 on a loaded machine).
  backends[3]->FailNext("RecoveryVersion", {common::Error(-5)});
  backends[5]->Hold("RecoveryVersion");
  // Starts non-empty to show that the command replaces the output instead of appending to it.
  std::string out = "stale";
  const int code = RegionCmd(scheduler::GetScheduler(), &slots_, RegionCmd::kDataWait, std::chrono::milliseconds(2000))
                       .Execute(RegionCommand({{"recovery", ""}, {"version", "3"}, {"regions", "3,4,5"}}), &out);
  // Two regions fail in different ways; the exit code is that of region 3, the first failure in
  // the list, not the -110 of a timeout.
  EXPECT_EQ(-5, code);
  EXPECT_EQ("recovery version failed on 2 of 3 regions: [3, 4, 5]; region 3: err=" +
                region_cmd::ErrorText(common::Error(-5)) + "; region 5: no answer within 2000 ms (it may still run)",
            out);
  // Reads the version on worker 1, which runs these regions, so the read does not race with a
  // recovery still in progress.
  auto version_of = [&](int64_t sn) {
    return OnWorker(1, [&] { return static_cast<int>(regions[sn]->get_version()); });
  };
  EXPECT_EQ(2, version_of(4));
  EXPECT_EQ(5, version_of(3));
  // The late one still finishes.
  backends[5]->Release("RecoveryVersion");
  // Polls because nothing signals the end of the late recovery. It gives up after 5000 tries of at
  // least 1 ms each, and the check below then reports the failure.
  for (int i = 0; i < 5000 && version_of(5) != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(2, version_of(5));
}

TEST_F(RegionCmdTest, RemoveLimitAnswersAtOnceForOneOrEveryRegion) {
  HoldSlot(4, 1);
  AddRegionOf(4, 21, 1, test::RegionShape{.data = false});
  // Zero is accepted here although `create` refuses it as a region, and 99 gets "ok." although no
  // such region is held: the answer does not tell whether a region was found.
  for (const char* value : {"", "0", "21", "99"}) {
    std::string out;
    EXPECT_EQ(0, Run({{"remove-limit", value}}, &out)) << value;
    EXPECT_EQ("ok.", out);
  }
  // A value that is not a region is refused, not taken as every region.
  for (const char* value : {"x", "-1", "21x"}) {
    std::string out;
    EXPECT_EQ(22, Run({{"remove-limit", value}}, &out)) << value;
    EXPECT_EQ("invalid region.", out);
  }
  // The answer does not vouch for the work on the worker being finished, so the test lets it run
  // out before it ends.
  DrainWorkers();
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::cli
