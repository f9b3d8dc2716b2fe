// The console command "gc" over the real cluster client, its GC records
// filled by the fake GC manager.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli.pb.h"
#include "kv/quarnode/cli/gc_cmd.h"
#include "kv/quarnode/cluster/cluster.h"
#include "kv/quarnode/testing/fake_gc.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn::cli {
namespace {

using Args = std::vector<std::pair<std::string, std::string>>;
using test::FakeGc;

// A copy of the text in gc_command.cc, whose constant is private to that file. The tests compare
// whole outputs, so both must change together.
constexpr const char* kGcUsage =
    "gc [--help]\n"
    "  [--info --pool=<pool id> --slot=<slot sn> --region=<region sn>]\n";

// 2024-01-02 03:04:05 UTC.
constexpr int64_t kStart = 1704164645;

// FakeGc is one shared object reached through Get(), so it is reset both before and after each
// test; otherwise records, codes and queries would leak from one test into the next.
class GcCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeGc::Get().Reset();
    // Start times print in local time: pin it.
    if (const char* tz = getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    // The C library picks up a changed TZ through tzset; without the call, a conversion may still
    // use the zone read earlier.
    tzset();
  }
  void TearDown() override {
    // An empty optional means TZ was not set at all. It is then removed instead of being set to
    // "", which is a different setting.
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    FakeGc::Get().Reset();
  }

  // Runs one command through Execute with a fresh GcCmd. The output starts as "stale", so a path
  // that appends to it or leaves it untouched fails the comparisons. A key given twice keeps its
  // last value.
  int Run(const Args& args, std::string* out) {
    ::cli::Command c;
    c.set_cmd("gc");
    c.set_cli_name("tester(42)");
    for (const auto& [k, v] : args) (*c.mutable_args())[k] = v;
    *out = "stale";
    return GcCmd(&cluster_).Execute(c, out);
  }

  // A record with a start time other than 0, so that it is printed. Nearly every number differs,
  // which shows up a value printed under the wrong key. The plan_remove_chunk_num, region_sn and
  // host fields are set although the command does not print them: the exact comparison fails if
  // one turns up.
  static slotserverpb::GcInfo Record(slotserverpb::GcInfo::GCStatus status) {
    slotserverpb::GcInfo r;
    r.set_gc_start_time(kStart);
    r.set_valid_data_num(1);
    r.set_valid_data_num_withoutsnap(2);
    r.set_chunk_num_before_gc(3);
    r.set_chunk_num_after_gc(4);
    r.set_plan_move_data_num(5);
    r.set_plan_remove_chunk_num(66);
    r.set_plan_alloc_chunk_num(6);
    r.set_moved_data_num2hot(7);
    r.set_moved_data_num2warm(8);
    r.set_moved_data_num2cold(9);
    r.set_slot_sn(4);
    r.set_region_sn(21);
    r.set_host("10.0.0.1:7000");
    r.set_gc_status(status);
    return r;
  }

  std::optional<std::string> saved_tz_;
  Cluster cluster_;
};

// Without --info the command answers its usage (22); a missing or bad
// option of --info is a bad usage too (22, what quarcli exits with), its
// reason after the usage, which the console prints under "usage:".
TEST_F(GcCmdTest, ArgumentsAreCheckedBeforeTheLookup) {
  struct Case {
    Args args;
    int code;
    std::string output;
  };
  const std::string pool = std::string(kGcUsage) + "invalid pool id.";
  const std::string slot = std::string(kGcUsage) + "invalid slot.";
  const std::string region = std::string(kGcUsage) + "invalid region.";
  // The first three cases lack "info" and get the bare usage. The others break one option each:
  // missing, empty, not a number, a trailing blank, a fraction. 4294967296 is 2^32, which cut to
  // 32 bits would pass as pool 0, so it has to be refused and not narrowed.
  const Case cases[] = {
      {{}, 22, kGcUsage},
      {{{"help", ""}}, 22, kGcUsage},
      {{{"pool", "1"}, {"slot", "2"}, {"region", "3"}}, 22, kGcUsage},
      {{{"info", ""}, {"slot", "2"}, {"region", "3"}}, 22, pool},
      {{{"info", ""}, {"pool", "x"}, {"slot", "2"}, {"region", "3"}}, 22, pool},
      {{{"info", ""}, {"pool", "3 "}, {"slot", "2"}, {"region", "3"}}, 22, pool},
      {{{"info", ""}, {"pool", "4294967296"}, {"slot", "2"}, {"region", "3"}}, 22, pool},
      {{{"info", ""}, {"pool", "1"}, {"slot", ""}, {"region", "3"}}, 22, slot},
      {{{"info", ""}, {"pool", "1"}, {"slot", "2"}}, 22, region},
      {{{"info", ""}, {"pool", "1"}, {"slot", "2"}, {"region", "3.5"}}, 22, region},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(c.code, Run(c.args, &out)) << c.output;
    EXPECT_EQ(c.output, out);
  }
  std::lock_guard<std::mutex> l(FakeGc::Get().mu);
  // No query was recorded, so each refusal came before the cluster client was asked.
  EXPECT_TRUE(FakeGc::Get().gc_info_queries.empty());
}

TEST_F(GcCmdTest, InfoPrintsBothRecordsAsPrettyJson) {
  {
    FakeGc& f = FakeGc::Get();
    // The block ends the lock before Run: a std::mutex cannot be taken again by the thread that
    // holds it, and the lookup works on this same fake.
    std::lock_guard<std::mutex> l(f.mu);
    // Only the current record is filled. The last one stays as Reset left it and is expected as ""
    // in the output.
    f.cur_info = Record(slotserverpb::GcInfo::kStatusError);
    f.cur_info.set_error_code(-13151);
    f.cur_info.set_error_message("slot server slot not found");
    f.region_size = 1073741824;
  }
  std::string out;
  ASSERT_EQ(0, Run({{"info", ""}, {"pool", "3"}, {"slot", "4"}, {"region", "21"}}, &out));
  // The whole text is compared, which fixes the key order, the indentation, the quoted numbers and
  // the place of the error fields after the status.
  EXPECT_EQ(
      "{\n"
      "    \"pool_id\": \"3\",\n"
      "    \"slot_sn\": \"4\",\n"
      "    \"region_sn\": \"21\",\n"
      "    \"region_size\": \"1073741824\",\n"
      "    \"cur_info\": {\n"
      "        \"gc_start_time\": \"2024-01-02 03:04:05\",\n"
      "        \"valid_data_num\": \"1\",\n"
      "        \"valid_data_num_withoutsnap\": \"2\",\n"
      "        \"chunk_num_before_gc\": \"3\",\n"
      "        \"chunk_num_after_gc\": \"4\",\n"
      "        \"plan_move_data_num\": \"5\",\n"
      "        \"plan_alloc_chunk_num\": \"6\",\n"
      "        \"moved_data_num2hot\": \"7\",\n"
      "        \"moved_data_num2warm\": \"8\",\n"
      "        \"moved_data_num2cold\": \"9\",\n"
      "        \"slot_sn\": \"4\",\n"
      "        \"status\": \"error\",\n"
      "        \"error_code\": \"-13151\",\n"
      "        \"error_message\": \"slot server slot not found\"\n"
      "    },\n"
      "    \"last_info\": \"\"\n"
      "}\n",
      out);
  std::lock_guard<std::mutex> l(FakeGc::Get().mu);
  // One command makes exactly one lookup. The ids 3, 4 and 21 all differ, so options passed on in
  // the wrong order would be caught.
  ASSERT_EQ(1u, FakeGc::Get().gc_info_queries.size());
  const FakeGc::GcInfoQuery& q = FakeGc::Get().gc_info_queries[0];
  EXPECT_EQ(3, q.pool_id);
  EXPECT_EQ(4, q.slot_sn);
  EXPECT_EQ(21, q.region_sn);
}

TEST_F(GcCmdTest, StatusNamesOfTheRecords) {
  struct Case {
    slotserverpb::GcInfo::GCStatus status;
    std::string shown;
  };
  // kStatusError is left out because it adds fields after the status, which the search below does
  // not allow; the test above covers it. The 17 matches no case of the command's switch and
  // reaches its default.
  const Case cases[] = {
      {slotserverpb::GcInfo::kStatusQueueing, "queueing"},
      {slotserverpb::GcInfo::kStatusScanning, "scanning"},
      {slotserverpb::GcInfo::kStatusReplaying, "replaying"},
      {slotserverpb::GcInfo::kStatusDone, "done"},
      // A finished job that freed no chunk.
      {slotserverpb::GcInfo::kStatusNotNeedGc, "done"},
      {static_cast<slotserverpb::GcInfo::GCStatus>(17), "Error"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> l(FakeGc::Get().mu);
      // The reverse of the test above: the last record is filled and the current one stays empty,
      // so the two tests together show that the records are not exchanged.
      FakeGc::Get().last_info = Record(c.status);
    }
    std::string out;
    ASSERT_EQ(0, Run({{"info", ""}, {"pool", "3"}, {"slot", "4"}, {"region", "21"}}, &out));
    // The searched text runs from the status to the closing braces, so it matches only if the
    // status is the final field of the final record. The search is case-sensitive, which tells
    // "Error" from "error".
    EXPECT_NE(std::string::npos, out.find("        \"status\": \"" + c.shown + "\"\n    }\n}\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\"cur_info\": \"\",\n    \"last_info\": {")) << out;
    EXPECT_EQ(std::string::npos, out.find("error_code")) << out;
  }
}

TEST_F(GcCmdTest, LookupFailureAnswersItsMessageAndCode) {
  {
    std::lock_guard<std::mutex> l(FakeGc::Get().mu);
    FakeGc::Get().gc_info_code = 13153;
  }
  std::string out;
  // The fake is given 13153 and the command returns -13153: Code() carries the negative value, and
  // Execute passes it on unchanged.
  EXPECT_EQ(-13153, Run({{"info", ""}, {"pool", "3"}, {"slot", "4"}, {"region", "21"}}, &out));
  EXPECT_EQ(common::Error(13153).Message(), out);
  // A failed lookup answers with the plain message; no JSON is begun.
  EXPECT_EQ(std::string::npos, out.find('{'));
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::cli
