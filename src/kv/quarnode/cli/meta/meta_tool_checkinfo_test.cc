/*
 * Drives the getCheckInfo and setCheckInfo sub-commands through the fixture and compares the
 * replies with what a fake index backend has stored. A set travels from the console arguments
 * through the region's worker and index into that backend, and a get reads the same records back.
 * Refusals are checked from both sides: the code the console gets, and the backend's records or
 * call counts, which must show that nothing was written. The backend can also be given a running
 * rollback or a failing write, to reach the paths that depend on them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/cli/meta_tool_cmd.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/meta_tool_fixture.h"

namespace zelbo::tolm::kv::qn::cli {
namespace {

using test::MetaArgs;

using MetaToolCheckInfoTest = test::MetaToolTest;

TEST_F(MetaToolCheckInfoTest, SetThenGetRoundTrips) {
  test::FakeIndexBackend* db = nullptr;
  AddRegion(6, &db);
  test::LogCapture logs;
  // The value is 4294967299, just past 32 bits: a narrowing step anywhere on the way would leave
  // 3.
  const std::string big = std::to_string((uint64_t{1} << 32) + 3);
  std::string out;
  ASSERT_EQ(0, Run({{"setCheckInfo", ""},
                    {"region", "21"},
                    {"chunk_id", big},
                    {"lsn", "77"},
                    {"check_version", "6"},
                    {"format", "json"}},
                   &out));
  EXPECT_EQ(R"({"err_code":0})", out);
  EXPECT_EQ((uint64_t{1} << 32) + 3, db->StoredCheckPoint().chunk_id());
  EXPECT_EQ(77, db->StoredCheckPoint().lsn());
  EXPECT_EQ(6, db->StoredVersion());

  ASSERT_EQ(0, Run({{"getCheckInfo", ""}, {"region", "21"}, {"format", "json"}}, &out));
  EXPECT_EQ(R"({"err_code":0,"result":{"chunk_id":)" + big + R"(,"lsn":77,"check_version":6}})", out);
  ASSERT_EQ(0, Run({{"getCheckInfo", ""}, {"region", "21"}}, &out));
  // Without a format the result is the bare values on one line, and a successful set, as below,
  // prints nothing.
  EXPECT_EQ(big + ", 77, 6\n", out);

  // "version" is not the check version: 0 is stored.
  ASSERT_EQ(0, Run({{"setCheckInfo", ""}, {"region", "21"}, {"chunk_id", "0"}, {"lsn", "0"}, {"version", "9"}}, &out));
  EXPECT_EQ("", out);
  // The first set stored 6, so finding 0 proves that the omitted option was written as 0 and not
  // skipped.
  EXPECT_EQ(0, db->StoredVersion());
  EXPECT_EQ(0u, db->StoredCheckPoint().chunk_id());

  const std::string lines = logs.Take();
  EXPECT_EQ(1, test::CountOf(
                   lines, "MetaToolCmd::SetCheckInfo start, region=21, chunk_id=" + big + ", lsn=77, check_version=6"))
      << lines;
  // The logged change lists its options sorted by name, not in the order given: setCheckInfo comes
  // first in the call and last here. An option with an empty value is logged without "=".
  EXPECT_EQ(1, test::CountOf(lines, "console tester: meta --check_version=6 --chunk_id=" + big +
                                        " --format=json --lsn=77 --region=21 --setCheckInfo"))
      << lines;
  EXPECT_EQ(2, test::CountOf(lines, "MetaToolCmd::GetCheckInfo start, region_sn=21, slot_sn=4"));
  // Both gets log a finish line, but only the JSON one has this text, hence one match against two
  // starts.
  EXPECT_EQ(1, test::CountOf(lines, "MetaToolCmd::GetCheckInfo finish, result ={\"err_code\":0,"));
}

// Each case breaks a single rule. Region 22 does not exist here, and the two commands refuse it
// with different codes: the set fails while locating the worker, the get because the region has no
// slot.
TEST_F(MetaToolCheckInfoTest, RefusedArgumentsWriteNothing) {
  test::FakeIndexBackend* db = nullptr;
  AddRegion(6, &db);
  struct Case {
    MetaArgs args;
    int code;
  };
  const std::vector<Case> cases = {
      {{{"setCheckInfo", ""}, {"region", "21"}, {"lsn", "-1"}}, -13000},
      {{{"setCheckInfo", ""}, {"region", "21"}, {"chunk_id", "-2"}}, -13000},
      {{{"setCheckInfo", ""}, {"region", "21"}, {"check_version", "-3"}}, -13000},
      {{{"setCheckInfo", ""}, {"region", "x"}}, -13000},
      {{{"setCheckInfo", ""}, {"region", "22"}}, -13153},
      // Held by no open slot: refused before the slot service is asked.
      {{{"getCheckInfo", ""}, {"region", "22"}}, -13000},
      {{{"getCheckInfo", ""}, {"region", "0"}}, -13000},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(c.code, Run(c.args, &out)) << c.args[0].first << " " << c.args[1].second << " " << c.args.back().second;
  }
  // Counted once after the whole table, so a write slipping through in any of the cases shows up.
  EXPECT_EQ(0, db->CallCount("WriteCheckInfo"));
}

// While a rollback to new version 6 runs, a checkpoint version or an entry
// the console would store above it is refused: the stored version would
// pass the job's, which then fails whenever a restart runs it again, and an
// entry at it would be undone by the job. What stays below is taken.
TEST_F(MetaToolCheckInfoTest, VersionsPastARunningRollbackAreRefused) {
  test::FakeIndexBackend* db = nullptr;
  std::shared_ptr<region::Region> region = AddRegion(6, &db);
  qnslotdbpb::RollbackInfo running;
  running.set_region_sn(21);
  running.set_rollback_version(2);
  running.set_new_version(6);
  running.set_rollback_status(qnslotdbpb::RollbackInfo::PROCESSING);
  db->SetRollbackInfo(running);
  // The record placed in the backend takes effect only once the index has loaded it, and that is
  // done on the region's worker thread.
  ASSERT_EQ(0, OnWorker(kWorker, [&] { return region->region_index()->RestoreRollback().Code(); }));
  // Guards the setup: were no rollback active, the refusals below would not be put to the test.
  ASSERT_TRUE(region->region_index()->rollback_meta().processing);
  struct Case {
    MetaArgs args;
    int code;
  };
  // The two limits differ by one. With new version 6, a checkpoint version of 6 is still taken and
  // 7 is refused, while an entry is already refused at 6 and taken at 5.
  const std::vector<Case> cases = {
      {{{"setCheckInfo", ""}, {"check_version", "6"}}, 0},
      {{{"setCheckInfo", ""}, {"check_version", "7"}}, -13186},
      {{{"addMeta", ""}, {"offset", "8192"}, {"version", "7"}, {"chunk_id", "9"}}, -13186},
      {{{"addMeta", ""}, {"offset", "8192"}, {"version", "6"}, {"chunk_id", "9"}}, -13186},
      {{{"addMeta", ""}, {"offset", "4096"}, {"version", "5"}, {"chunk_id", "9"}}, 0},
  };
  for (const Case& c : cases) {
    MetaArgs args = c.args;
    args.emplace_back("region", "21");
    std::string out;
    EXPECT_EQ(c.code, Run(args, &out)) << args[0].first << " " << args[1].second;
  }
  // The cases share one region: the first stored 6, and the refused 7 must not have replaced it.
  EXPECT_EQ(6, db->StoredVersion());
  std::string out;
  // Reads at version 7 over 0 to 16384, a range that covers both offsets, so a wrongly stored
  // entry at 8192 would be visible.
  ASSERT_EQ(0, Run({{"getMeta", ""},
                    {"region", "21"},
                    {"offset", "0"},
                    {"length", "16384"},
                    {"version", "7"},
                    {"format", "json"}},
                   &out));
  EXPECT_NE(std::string::npos, out.find(R"({"offset":4096,)")) << out;
  EXPECT_EQ(std::string::npos, out.find(R"({"offset":8192,)")) << out;
}

// The checkpoint moves only once the index entries before it are stored: a
// failed flush must leave both records as they were.
TEST_F(MetaToolCheckInfoTest, FailedFlushWritesNoCheckpoint) {
  test::FakeIndexBackend* db = nullptr;
  auto region = AddRegion(6, &db);
  slotdbpb::CheckPoint before;
  // The old values 5, 40 and 4 all differ from the 8, 90 and 6 sent below, so even a partial write
  // would be noticed.
  before.set_chunk_id(5);
  before.set_lsn(40);
  db->SetStoredCheckPoint(before);
  db->SetStoredVersion(4);
  // Gives the index an entry that still has to be flushed. Without one the set would have no block
  // index write to fail on.
  PutIndex(region, {{3, 4096, 6, test::MetaChunkBlock(9, 0)}});
  db->FailNext("WriteBlockIndex", {common::Error(error::kErrorSSRegionNotReady)});
  std::string out;
  // The flush's own error comes back unchanged, both as the return code and in the reply.
  EXPECT_EQ(-13155, Run({{"setCheckInfo", ""},
                         {"region", "21"},
                         {"chunk_id", "8"},
                         {"lsn", "90"},
                         {"check_version", "6"},
                         {"format", "json"}},
                        &out));
  EXPECT_EQ(R"({"err_code":-13155,"err_msg":"slot server region not ready"})", out);
  // Zero calls shows that the checkpoint write was not even tried, which the unchanged records
  // alone would not prove.
  EXPECT_EQ(0, db->CallCount("WriteCheckInfo"));
  EXPECT_EQ(5u, db->StoredCheckPoint().chunk_id());
  EXPECT_EQ(40, db->StoredCheckPoint().lsn());
  EXPECT_EQ(4, db->StoredVersion());
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::cli
