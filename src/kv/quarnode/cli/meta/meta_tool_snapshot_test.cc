/*
 * Drives the meta sub-commands through Run and checks the return code, the text printed and the
 * lines logged. Where figures matter, a fake index backend is primed first and later asked which
 * requests reached it. Refused commands are also checked for side effects, by the backend's
 * request count or by the regions' versions. Log tests open a LogCapture before Run and read it
 * after the command has finished. The last test joins the scheduler first and so sees the commands
 * answer without a running worker.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/cli/meta_tool_cmd.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/meta_tool_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "slotdbpb.pb.h"

namespace zelbo::tolm::kv::qn::cli {
namespace {

using test::MetaArgs;

constexpr const char* kSlotNotFoundJson = R"({"err_code":-13151,"err_msg":"slot server slot not found"})";

using MetaToolSnapshotTest = test::MetaToolTest;

TEST_F(MetaToolSnapshotTest, SingleCapacityNeedsAVersionRange) {
  test::FakeIndexBackend* db = nullptr;
  AddRegion(6, &db);
  // Primes three valid blocks: 3 * 4096 is the 12288 bytes expected further down.
  db->SetRangeValidLba({}, 0, 3);
  std::string out;
  // Equal, reversed, negative start, negative end and two empty strings: the command's own range
  // check catches all five pairs with the same code.
  for (const auto& [start, end] :
       std::vector<std::pair<std::string, std::string>>{{"3", "3"}, {"5", "3"}, {"-1", "3"}, {"0", "-2"}, {"", ""}}) {
    EXPECT_EQ(
        -13000,
        Run({{"singleSnapshotCapacity", ""}, {"region", "21"}, {"start-version", start}, {"end-version", end}}, &out))
        << start << " " << end;
  }
  ASSERT_EQ(0, Run({{"singleSnapshotCapacity", ""},
                    {"region", "21"},
                    {"start-version", "3"},
                    {"end-version", "5"},
                    {"format", "json"}},
                   &out));
  EXPECT_EQ(R"j({"err_code":0,"result":{"capacity(byte)":12288}})j", out);
  // Region 22 was never added. The other arguments are valid, so the answer is about the slot and
  // not about the parameters.
  EXPECT_EQ(-13151, Run({{"singleSnapshotCapacity", ""},
                         {"region", "22"},
                         {"start-version", "3"},
                         {"end-version", "5"},
                         {"format", "json"}},
                        &out));
  EXPECT_EQ(kSlotNotFoundJson, out);
}

TEST_F(MetaToolSnapshotTest, AllCapacitiesAreAskedForAnOrderedVersionSet) {
  test::FakeIndexBackend* db = nullptr;
  AddRegion(8, &db);
  // One block at version 3 and two at version 7, which makes 4096 and 8192 bytes.
  db->SetRangeValidLba({{3, 1}, {7, 2}}, 0, 0);
  test::LogCapture logs;
  std::string out;
  ASSERT_EQ(0, Run({{"allSnapshotCapacity", ""}, {"region", "21"}, {"versions", "7;3,3"}, {"format", "json"}}, &out));
  EXPECT_EQ(
      R"j({"err_code":0,"result":[{"region_sn:":3,"capacity(byte)":4096},{"region_sn:":7,"capacity(byte)":8192}]})j",
      out);
  // Both versions travel in a single backend request, as the pairs 3 to 3 and 7 to 7; the repeated
  // 3 is gone.
  ASSERT_EQ(1u, db->RangeValidRequests().size());
  EXPECT_EQ((std::map<int64_t, int64_t>{{3, 3}, {7, 7}}), db->RangeValidRequests()[0]);
  EXPECT_EQ(1, test::CountOf(logs.Take(), "MetaToolCmd::GetAllSnapshotCapacity start,, region_sn=21, slot_sn=4"));

  // No number, an empty value and no argument at all end the same way, with an empty version set.
  // The empty MetaArgs adds nothing to args, which leaves versions out.
  for (const MetaArgs& versions : std::vector<MetaArgs>{{{"versions", "x,y"}}, {{"versions", ""}}, {}}) {
    MetaArgs args = {{"allSnapshotCapacity", ""}, {"region", "21"}};
    args.insert(args.end(), versions.begin(), versions.end());
    EXPECT_EQ(-1, Run(args, &out));
    EXPECT_EQ("error: versions len is 0", out);
  }
  EXPECT_EQ(-13000, Run({{"allSnapshotCapacity", ""}, {"region", "0"}, {"versions", "3"}}, &out));
  // A negative version among them: refused before the region is asked.
  for (const char* versions : {"7,-3", "-1", "3;-9223372036854775808"}) {
    // The last list holds the smallest int64: it converts, so it is refused for its sign and not
    // dropped as unreadable text.
    EXPECT_EQ(-13000, Run({{"allSnapshotCapacity", ""}, {"region", "21"}, {"versions", versions}}, &out)) << versions;
  }
  // Still the one request of the first Run: none of the refused calls got as far as the backend.
  EXPECT_EQ(1u, db->RangeValidRequests().size());
  EXPECT_EQ(-13151, Run({{"allSnapshotCapacity", ""}, {"region", "22"}, {"versions", "3"}, {"format", "json"}}, &out));
  EXPECT_EQ(kSlotNotFoundJson, out);
}

// Hundreds of versions asked: the finish line gives how many answered and
// the answer's size, not every version's figure.
TEST_F(MetaToolSnapshotTest, ManyCapacitiesLogTheirCount) {
  test::FakeIndexBackend* db = nullptr;
  AddRegion(400, &db);
  std::string versions;
  // Joins 1 to 300 with commas. That text is 792 digits and 299 commas long, well over the limit
  // of 400 characters a line that is checked at the end.
  for (int v = 1; v <= 300; ++v) versions += (v == 1 ? "" : ",") + std::to_string(v);
  test::LogCapture logs;
  std::string out;
  ASSERT_EQ(0, Run({{"allSnapshotCapacity", ""}, {"region", "21"}, {"versions", versions}, {"format", "json"}}, &out));
  const std::string lines = logs.Take();
  const std::string line = test::LineWith(lines, "MetaToolCmd::GetAllSnapshotCapacity finish,, ");
  EXPECT_NE(std::string::npos,
            line.find("region_sn=21, slot_sn=4, code=0, entries=300, bytes=" + std::to_string(out.size())))
      << line;
  // The slot service's own line sums the list up as a count and its two ends.
  EXPECT_NE(std::string::npos,
            test::LineWith(lines, "get all snapshot capacity success, ").find("versions=300 in [1, 300]"))
      << lines.substr(0, 3000);
  // No line of the call names every version.
  std::string longest;
  // Walks the lines one by one. find gives npos on a last line without a newline; min turns that
  // into the end of the text, and at = end + 1 then ends the loop.
  for (size_t at = 0; at < lines.size();) {
    const size_t end = std::min(lines.find('\n', at), lines.size());
    if (end - at > longest.size()) longest = lines.substr(at, end - at);
    at = end + 1;
  }
  EXPECT_GT(400u, longest.size()) << longest.substr(0, 600);
}

TEST_F(MetaToolSnapshotTest, DiffListsTheLbasThatDiffer) {
  test::FakeIndexBackend* db = nullptr;
  AddRegion(6, &db);
  db->SetDiffLbas({9, 2});
  std::string out;
  ASSERT_EQ(0, Run({{"diffSnapshot", ""},
                    {"region", "21"},
                    {"offset", "4096"},
                    {"length", "40960"},
                    {"source-version", "2"},
                    {"target-version", "4"},
                    {"format", "json"}},
                   &out));
  EXPECT_EQ(R"j({"err_code":0,"result(lba)":[2,9]})j", out);
  ASSERT_EQ(1u, db->DiffRequests().size());
  // The request holds blocks where the command took bytes: offset 4096 / 4096 = 1 and length 40960
  // / 4096 = 10, after the source and target versions.
  EXPECT_EQ((std::tuple<int64_t, int64_t, uint32_t, uint32_t>{2, 4, 1, 10}), db->DiffRequests()[0]);
}

// A diff of a whole region can list every LBA: its log keeps the count.
TEST_F(MetaToolSnapshotTest, ADiffLogsHowManyLbasDifferNotWhich) {
  test::FakeIndexBackend* db = nullptr;
  AddRegion(6, &db);
  std::set<uint32_t> lbas;
  for (uint32_t lba = 0; lba < 5000; ++lba) lbas.insert(lba);
  db->SetDiffLbas(lbas);
  for (const char* format : {"json", ""}) {
    test::LogCapture logs;
    std::string out;
    ASSERT_EQ(0, Run({{"diffSnapshot", ""},
                      {"region", "21"},
                      {"length", std::to_string(5000 * 4096)},
                      {"source-version", "2"},
                      {"target-version", "4"},
                      {"format", format}},
                     &out));
    // Shows that the list really is in the answer: the numbers 0 to 4999 alone take 18890 digits,
    // and the separators bring the text past 20000.
    ASSERT_GT(out.size(), 20'000u) << format;
    const std::string lines = logs.Take();
    EXPECT_EQ(1, test::CountOf(lines, "MetaToolCmd::DiffSnapshot finish,, region_sn=21, slot_sn=4, offset=0, length=" +
                                          std::to_string(5000 * 4096) +
                                          ", source_version=2, target_version=4, code=0, entries=5000, bytes=" +
                                          std::to_string(out.size())))
        << lines;
    // The limit holds for all lines captured during the run together, so no other layer may list
    // the LBAs either.
    EXPECT_LT(lines.size(), 1'000u) << format;
  }
}

// Outside json the LBAs are printed as rows, one a line, or "no entries".
TEST_F(MetaToolSnapshotTest, DiffPrintsTheLbasInTextForms) {
  test::FakeIndexBackend* db = nullptr;
  AddRegion(6, &db);
  struct Case {
    std::set<uint32_t> lbas;
    std::string format;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{9, 2}, "", "2\n9\n"},
      {{9, 2}, "table", "+---+-----+\n| # | LBA |\n+---+-----+\n| 1 |   2 |\n| 2 |   9 |\n+---+-----+\n"},
      {{}, "", "no entries\n"},
      {{}, "json", R"j({"err_code":0,"result(lba)":[]})j"},
  };
  for (const Case& c : cases) {
    db->SetDiffLbas(c.lbas);
    std::string out;
    EXPECT_EQ(0, Run({{"diffSnapshot", ""},
                      {"region", "21"},
                      {"length", "40960"},
                      {"source-version", "2"},
                      {"target-version", "4"},
                      {"format", c.format}},
                     &out))
        << c.format;
    EXPECT_EQ(c.out, out) << c.format;
  }
}

TEST_F(MetaToolSnapshotTest, DiffChecksItsRangeAndVersions) {
  AddRegion(6);
  struct Case {
    std::string offset;
    std::string length;
    std::string source;
    std::string target;
    int code;
  };
  // The two large numbers lie above the int64 maximum. 18446744073709547520 is 2^64 - 4096, which
  // would wrap round to an aligned -4096. The lengths and offsets 4095 and 100 fail on alignment,
  // each with a code of its own.
  const std::vector<Case> cases = {
      {"0", "0", "2", "4", 0},  // an empty range is asked for all the same
      {"0", "4095", "2", "4", -13161},
      {"100", "4096", "2", "4", -13160},
      {"0", "4096", "5", "5", -13000},
      {"0", "4096", "5", "4", -13000},
      {"-4096", "4096", "2", "4", -13000},
      {"0", "-4096", "2", "4", -13000},
      // Values that do not convert: never read as 0.
      {"18446744073709547520", "8192", "2", "4", -13000},
      {"0", "18446744073709551615", "2", "4", -13000},
      {"0", "4096x", "2", "4", -13000},
      {"0", "4096", "x", "4", -13000},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(c.code, Run({{"diffSnapshot", ""},
                           {"region", "21"},
                           {"offset", c.offset},
                           {"length", c.length},
                           {"source-version", c.source},
                           {"target-version", c.target}},
                          &out))
        << c.offset << " " << c.length << " " << c.source << " " << c.target;
  }
  // Slot 0 reaches the slot service, which refuses the request itself.
  std::string out;
  // Region 22 has no slot, so the lookup gives 0. Unlike the capacities, which answer slot not
  // found here, the diff is refused as invalid parameters.
  EXPECT_EQ(-13000, Run({{"diffSnapshot", ""},
                         {"region", "22"},
                         {"length", "4096"},
                         {"source-version", "2"},
                         {"target-version", "4"},
                         {"format", "json"}},
                        &out));
  EXPECT_EQ(R"({"err_code":-13000,"err_msg":"kv layer received invalid parameters"})", out);
}

// Keeps the added regions so that a test can read their versions after the command and tell which
// of them a rollback touched.
class MetaToolRollbackTest : public test::MetaToolTest {
 protected:
  // Regions 11, 12 and 13 at version 4 in kSlot; 12 not ready when asked.
  void AddRegions(bool second_ready) {
    // A single region that is not ready in the middle gives a list with a good region on either
    // side of the failing one.
    for (int64_t sn : {11, 12, 13}) {
      regions_[sn] = AddRegion(4, nullptr, sn,
                               sn == 12 && !second_ready ? region::Region::kStatePartial : region::Region::kStateReady);
    }
  }
  // The version is read on kWorker, not on the test's thread. sn must have been added to regions_
  // first: operator[] would otherwise insert a null pointer, which is then dereferenced.
  int64_t VersionOf(int64_t sn) {
    return OnWorker(kWorker, [&] { return regions_[sn]->get_version(); });
  }
  std::map<int64_t, std::shared_ptr<region::Region>> regions_;
};

TEST_F(MetaToolRollbackTest, RegionsFormAnAscendingSet) {
  AddRegions(true);
  test::LogCapture logs;
  std::string out;
  ASSERT_EQ(0, Run({{"rollback", ""},
                    {"slot", "4"},
                    {"regions", "12,11;11"},
                    {"rollback-version", "3"},
                    {"new-version", "9"},
                    {"format", "json"}},
                   &out));
  const boost::json::object reply = boost::json::parse(out).as_object();
  const boost::json::array& result = reply.at("result").as_array();
  ASSERT_EQ(2u, result.size()) << out;
  EXPECT_EQ(11, result[0].at("region_sn").as_int64());
  EXPECT_EQ(12, result[1].at("region_sn").as_int64());
  EXPECT_TRUE(result[0].at("status").is_string()) << out;
  // The regions take the new version, 9, and not the version rolled back to, 3. Region 13 was not
  // named and stays at 4.
  EXPECT_EQ(9, VersionOf(11));
  EXPECT_EQ(9, VersionOf(12));
  EXPECT_EQ(4, VersionOf(13));
  const std::string lines = logs.Take();
  EXPECT_EQ(1, test::CountOf(lines,
                             "MetaToolCmd::RollbackVersion start,, region_set={11, 12}, slot_sn=4, rollback_version=3, "
                             "new_version=9"))
      << lines;
  // The console line keeps the list as it was typed, 12,11;11, with the arguments sorted by name;
  // the tool's own lines show the set.
  EXPECT_EQ(1, test::CountOf(lines,
                             "console tester: meta --format=json --new-version=9 --regions=12,11;11 "
                             "--rollback --rollback-version=3 --slot=4"))
      << lines;
  EXPECT_EQ(1, test::CountOf(lines,
                             "MetaToolCmd::RollbackVersion finish,, region_set={11, 12}, slot_sn=4, "
                             "rollback_version=3, new_version=9, code=0, rolled=2, bytes=" +
                                 std::to_string(out.size())))
      << lines;
}

// A rollback may name hundreds of regions: its start and finish lines give
// their count and the first few.
TEST_F(MetaToolRollbackTest, ManyRegionsLogACountAndTheFirstFew) {
  AddRegions(true);
  std::string regions;
  // 11 to 310 are 300 regions, of which the fixture added the first three, so the command fails
  // with region not found while its start and finish lines are still written.
  for (int sn = 11; sn < 311; ++sn) regions += (sn == 11 ? "" : ",") + std::to_string(sn);
  test::LogCapture logs;
  std::string out;
  EXPECT_EQ(-13153, Run({{"rollback", ""},
                         {"slot", "4"},
                         {"regions", regions},
                         {"rollback-version", "3"},
                         {"new-version", "9"},
                         {"format", "json"}},
                        &out));
  const std::string lines = logs.Take();
  for (const char* what : {"MetaToolCmd::RollbackVersion start,, ", "MetaToolCmd::RollbackVersion finish,, "}) {
    SCOPED_TRACE(what);
    const std::string line = test::LineWith(lines, what);
    EXPECT_NE(std::string::npos, line.find("region_set={11, 12, 13, 14, 15, 16, 17, 18, ...} (300), slot_sn=4"))
        << line;
    // The 300 numbers written out would take 811 digits, about twice the limit.
    EXPECT_GT(400u, line.size()) << line;
  }
  EXPECT_NE(std::string::npos, test::LineWith(lines, "MetaToolCmd::RollbackVersion finish,, ").find("code=-13153"));
}

TEST_F(MetaToolRollbackTest, ArgumentsAreCheckedBeforeAnyRegionRollsBack) {
  AddRegions(true);
  struct Case {
    MetaArgs args;
    int code;
    std::string output;  // "": rendered by the dispatch in json
  };
  const std::string invalid = R"({"err_code":-13000,"err_msg":"kv layer received invalid parameters"})";
  // A missing regions argument keeps its own text even with format json. A missing slot reads as 0
  // and is refused as not found; a new-version of 3000000000 also reads as 0 and so fails the
  // order check against 3.
  const std::vector<Case> cases = {
      {{{"slot", "4"}, {"rollback-version", "3"}, {"new-version", "9"}}, -1, "regions num should bigger than 0"},
      {{{"slot", "4"}, {"regions", "11"}, {"rollback-version", "9"}, {"new-version", "9"}}, -13000, invalid},
      {{{"slot", "-4"}, {"regions", "11"}, {"rollback-version", "3"}, {"new-version", "9"}}, -13000, invalid},
      // Outside int32: 0, which the slot service refuses.
      {{{"slot", "4"}, {"regions", "11"}, {"rollback-version", "3000000000"}, {"new-version", "9"}}, -13000, invalid},
      {{{"slot", "4"}, {"regions", "abc"}, {"rollback-version", "3"}, {"new-version", "9"}}, -13000, invalid},
      {{{"regions", "11"}, {"rollback-version", "3"}, {"new-version", "9"}}, -13151, kSlotNotFoundJson},
      {{{"slot", "4"}, {"regions", "11"}, {"rollback-version", "3"}, {"new-version", "3000000000"}}, -13000, invalid},
  };
  for (const Case& c : cases) {
    MetaArgs args = c.args;
    args.emplace_back("rollback", "");
    args.emplace_back("format", "json");
    std::string out;
    EXPECT_EQ(c.code, Run(args, &out)) << out;
    EXPECT_EQ(c.output, out);
  }
  // None of the refused commands may have touched a region, including the ones that got as far as
  // the slot service.
  for (int64_t sn : {11, 12, 13}) EXPECT_EQ(4, VersionOf(sn)) << sn;
}

// A failing region refuses the whole list before any region rolls back: the
// ones before it keep their version and the answer names none.
TEST_F(MetaToolRollbackTest, FailureMidListRollsNoRegionBack) {
  AddRegions(false);
  const int64_t before = VersionOf(11);
  std::string out;
  // The slot service does not find a region that is not ready.
  EXPECT_EQ(-13153, Run({{"rollback", ""},
                         {"slot", "4"},
                         {"regions", "13,12,11"},
                         {"rollback-version", "3"},
                         {"new-version", "9"},
                         {"format", "json"}},
                        &out));
  const boost::json::object reply = boost::json::parse(out).as_object();
  EXPECT_EQ(-13153, reply.at("err_code").as_int64());
  EXPECT_EQ("slot server region not found", reply.at("err_msg").as_string());
  // RollbackVersion leaves the key out when a failed call brings no results; an empty array would
  // be accepted here too.
  const boost::json::value* result = reply.if_contains("result");
  EXPECT_TRUE(result == nullptr || result->as_array().empty()) << out;
  EXPECT_EQ(before, VersionOf(11));
  EXPECT_EQ(4, VersionOf(13));
}

// A region whose rollback failed is named kError_Rollback beside the others,
// and the command fails with it: a script must not read it as rolled back.
TEST_F(MetaToolRollbackTest, AFailedRegionFailsTheCommandAndKeepsEveryStatus) {
  test::FakeIndexBackend* failing = nullptr;
  regions_[11] = AddRegion(4, nullptr, 11);
  // Region 12 alone hands out its backend, so the failure set below hits that region and not
  // region 11.
  regions_[12] = AddRegion(4, &failing, 12);
  failing->FailNext("WriteRollbackInfo", {common::Error(-EIO)});
  std::string out;
  // The code is not the -EIO fed to the backend: the call itself succeeds, and the command raises
  // its own error from region 12's status.
  EXPECT_EQ(-13184, Run({{"rollback", ""},
                         {"slot", "4"},
                         {"regions", "11,12"},
                         {"rollback-version", "3"},
                         {"new-version", "9"},
                         {"format", "json"}},
                        &out));
  const boost::json::object reply = boost::json::parse(out).as_object();
  EXPECT_EQ(-13184, reply.at("err_code").as_int64()) << out;
  EXPECT_EQ("slot server region update version failed", reply.at("err_msg").as_string()) << out;
  const boost::json::array& result = reply.at("result").as_array();
  ASSERT_EQ(2u, result.size()) << out;
  EXPECT_EQ(11, result[0].at("region_sn").as_int64());
  // Region 11 is reported as still processing, yet it already has the new version when read below.
  EXPECT_EQ("kProcessing_Rollback", result[0].at("status").as_string()) << out;
  EXPECT_EQ(12, result[1].at("region_sn").as_int64());
  EXPECT_EQ("kError_Rollback", result[1].at("status").as_string()) << out;
  EXPECT_EQ(9, VersionOf(11));
  EXPECT_EQ(4, VersionOf(12));
}

// The figures go through the slot service: a region its worker holds but
// that is not ready is "region not found" whatever the lookup said, with the
// service's error line; a slot without a worker is "slot not found".
TEST_F(MetaToolSnapshotTest, RegionFiguresAnswerRegionNotFoundUnlessReady) {
  AddRegion(6, nullptr, kRegion, region::Region::kStatePartial);
  struct Case {
    MetaArgs args;
    std::string line;
  };
  // The service logs status -13155 while the command answers -13153: the log keeps the cause, the
  // operator gets the not-found code.
  const std::vector<Case> cases = {
      {{{"getCheckInfo", ""}, {"region", "21"}}, "get checkInfo, iowork error, sn=21, slot_sn=4, status=-13155"},
      {{{"singleSnapshotCapacity", ""}, {"region", "21"}, {"start-version", "1"}, {"end-version", "3"}},
       "get singal snapshot, get region error, region_sn=21, slot_sn=4, start_version=1, end_version=3, "
       "status=-13155"},
      {{{"allSnapshotCapacity", ""}, {"region", "21"}, {"versions", "3"}},
       "get all snapshot capacity, get region error, region_sn=21, slot_sn=4, status=-13155"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.args[0].first);
    test::LogCapture logs;
    c.args.emplace_back("format", "json");
    std::string out;
    EXPECT_EQ(-13153, Run(c.args, &out));
    EXPECT_EQ(R"({"err_code":-13153,"err_msg":"slot server region not found"})", out);
    const std::string lines = logs.Take();
    EXPECT_EQ(1, test::CountOf(lines, c.line)) << lines;
  }

  // Straight to the service: a slot without a worker answers at once.
  test::LogCapture logs;
  // Preset to success and -1, values the checks below reject, so a callback that never ran is
  // noticed.
  std::pair<common::Error, int64_t> checked{common::Error(), -1};
  // The result is checked right after the call with no waiting, so the callback, which writes to a
  // local by reference, has to run before GetCheckInfo returns.
  slots_.GetCheckInfo(kRegion, 9, [&checked](common::Error err, const slotdbpb::CheckPoint& cp, int64_t version) {
    // Adds version, chunk_id and lsn so that one comparison with 0 covers all three.
    checked = {err, version + static_cast<int64_t>(cp.chunk_id()) + cp.lsn()};
  });
  EXPECT_TRUE(checked.first.Is(error::kErrorSSSlotNotFound));
  EXPECT_EQ(0, checked.second);
  // Takes no callback, so its log line is what shows the refusal.
  slots_.RecoveryVersion(kRegion, 9, 5);
  const std::string lines = logs.Take();
  EXPECT_EQ(1, test::CountOf(lines, "get checkinfo error, region_sn=21, slot_sn=9, error=not found iowork")) << lines;
  EXPECT_EQ(1, test::CountOf(lines, "recovery region version error, region_sn=21, slot_sn=9, error=not found iowork"))
      << lines;
}

// A stopped worker refuses the post: the sub-commands that post answer
// "cancelled" (the figures: "shutdown") instead of holding the console
// thread.
TEST_F(MetaToolSnapshotTest, RefusedPostIsCancelled) {
  // The slot and the region are set up before Join, after which the worker takes no more posts.
  // The commands then get through their lookups and fail at the post.
  HoldSlot(kSlot, kWorker);
  test::SlotTables::AddRegion(slots_, kSlot, kRegion, nullptr, kWorker);
  scheduler::GetScheduler()->Join();
  const std::string cancelled = R"({"err_code":-125,"err_msg":"Operation canceled"})";
  const std::string shutdown = R"({"err_code":-13003,"err_msg":"da rurure shutdown"})";
  // The arguments are valid on purpose, or -13000 would come first. The single capacity gives no
  // start-version, which reads as 0 and passes against 3.
  const std::vector<std::pair<MetaArgs, std::string>> cases = {
      {{{"addMeta", ""}, {"region", "21"}, {"version", "3"}, {"chunk_id", "9"}}, cancelled},
      {{{"setCheckInfo", ""}, {"region", "21"}}, cancelled},
      {{{"getCheckInfo", ""}, {"region", "21"}}, shutdown},
      {{{"singleSnapshotCapacity", ""}, {"region", "21"}, {"end-version", "3"}}, shutdown},
      {{{"allSnapshotCapacity", ""}, {"region", "21"}, {"versions", "3"}}, shutdown},
      {{{"rollback", ""}, {"slot", "4"}, {"regions", "21"}, {"rollback-version", "1"}, {"new-version", "3"}},
       cancelled},
  };
  for (auto [args, answer] : cases) {
    args.emplace_back("format", "json");
    std::string out;
    EXPECT_EQ(answer == cancelled ? -125 : -13003, Run(args, &out)) << args[0].first;
    EXPECT_EQ(answer, out);
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::cli
