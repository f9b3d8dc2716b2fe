/*
 * Runs the console command against real slot and scheduler objects and compares both its integer
 * return code and its exact output text. A test first places a region with AddRegion or
 * AddRegionOf, may load index entries through PutIndex, and then sends argument lists through Run,
 * which builds a fresh MetaToolCmd for each call. The region's data lives on worker kWorker, so
 * setup that touches the index is run there, and the command's own work has to reach that worker
 * too. Tests that block or stop the worker therefore show how the command behaves when its work
 * cannot run.
 */
#include "kv/quarnode/cli/meta/meta_tool_command.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli.pb.h"
#include "kv/quarnode/cli/meta_tool_cmd.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/region_blocks.h"
#include "kv/quarnode/testing/rpc_door_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"

namespace zelbo::tolm::kv::qn::cli {
namespace {

using Args = std::vector<std::pair<std::string, std::string>>;

// Compared as a whole string, so the spaces before the line breaks, the double space after some
// <chunk_id> entries and the missing final newline all count. Any change to the command's usage
// text has to be repeated here.
constexpr const char* kUsage =
    "meta [--help]\n"
    "  [--getCheckInfo --region=<region_sn>] \n"
    "  [--setCheckInfo --region=<region_sn> --chunk_id=<chunk_id> --lsn=<lsn> --check_version=<check_version>] \n"
    "  [--addMeta --region=<region_sn> --offset=<offset> --version=<version> --chunk_id=<chunk_id> "
    "--chunk_offset=<chunk_offset>] \n"
    "  [--delMeta --region=<region_sn> --versions=<version1,version2,...> --offsets=<offset1,offset2,...>] \n"
    "  [--delDbmeta --region=<region sn> --versions=<version1,version2,...> --offsets=<offset1,offset2,...>] \n"
    "  [--delCachemeta --region=<region sn> --versions=<version1,version2,...> --offsets=<offset1,offset2,...>] \n"
    "  [--invalidCachemeta --region=<region sn>] \n"
    "  [--setMeta --region=<region sn> --offset=<offset> --version=<version> --chunk_id=<chunk_id>  "
    "--chunk_offset=<chunk_offset>] \n"
    "  [--setDbmeta --region=<region sn> --offset=<offset> --version=<version> --chunk_id=<chunk_id>  "
    "--chunk_offset=<chunk_offset>] \n"
    "  [--setCachemeta --region=<region sn> --offset=<offset> --version=<version> --chunk_id=<chunk_id>  "
    "--chunk_offset=<chunk_offset>] \n"
    "  [--getMeta --region=<region sn> --offset=<offset> --length=<length> --version=<version>] \n"
    "  [--getDbmeta --region=<region sn> --offset=<offset> --length=<length> --version=<version>] \n"
    "  [--getCachemeta --region=<region sn> --offset=<offset> --length=<length> --version=<version>] \n"
    "  [--allSnapshotCapacity --region=<region sn> --versions=<version1,version2,...>] \n"
    "  [--singleSnapshotCapacity --region=<region sn> --start-version=<start-version> --end-version=<end-version>] \n"
    "  [--diffSnapshot --region=<region sn> --offset=<offset> --length=<length> --source-version=<source-version> "
    "--target-version=<target-version>] \n"
    "  [--rollback --slot=<slot sn> --regions=<region sn1,region sn2,...> --rollback-version=<rollback-version> "
    "--new-version=<new-version>] \n"
    "  [--region-chunklist --region=<region sn>] \n"
    "  [--region-chunkmeta --region=<region sn> --chunk=<chunk>]\n"
    "  [--region-version --region=<region sn>]\n"
    "  [--region-offset --region=<region sn>] \n"
    "  [--region-written-bytes --region=<region sn>] \n"
    "  [--region-range-index --region=<region sn> --offset=<offset> --end=<end>]";

// The JSON form has no trailing newline while the plain form below ends in one; the comparisons
// are exact, so the difference matters.
constexpr const char* kInvalidJson = R"({"err_code":-13000,"err_msg":"kv layer received invalid parameters"})";
constexpr const char* kInvalidPlain = "-13000, \"kv layer received invalid parameters\"\n";
// Expected when the text of --region is not a number at all. A number that is out of range, such
// as 0 or -3, gets kInvalidJson instead, which names no argument.
constexpr const char* kBadRegionJson =
    R"({"err_code":-13000,"err_msg":"invalid parameter: --region does not convert"})";

constexpr int32_t kSlot = 4;
// The tests spell this number as the literal "21" in their argument lists and expected replies,
// and use 22 for a region that does not exist. Changing it means changing those strings as well.
constexpr int64_t kRegion = 21;
// One of the two workers the fixture starts. It is not the first one, so work sent to worker 0 by
// default would miss the region.
constexpr size_t kWorker = 1;

::cli::Command Command(const Args& args) {
  ::cli::Command c;
  c.set_cmd("meta");
  // The arguments land in a map: their order in the list is lost, and if a key is given twice the
  // later value wins.
  for (const auto& [k, v] : args) (*c.mutable_args())[k] = v;
  return c;
}

using test::ChunkBlock;

// The region service's door over the real slot service, with regions whose
// index runs for real and in-memory chunks on the workers.
class MetaToolCmdTest : public test::RpcDoorTest {
 protected:
  MetaToolCmdTest() : RpcDoorTest(Door{.workers = 2, .gc_service = false, .data_regions = true}) {}

  // Executes one command with the default wait and returns its code. The output is filled with
  // "stale" beforehand, so a command that leaves it alone or appends to it fails the text
  // comparison.
  int Run(const Args& args, std::string* out) {
    *out = "stale";
    return MetaToolCmd(scheduler::GetScheduler(), &slots_).Execute(Command(args), out);
  }

  // The slot on kWorker and the region in it, at `version`, without data.
  std::shared_ptr<region::Region> AddRegion(int64_t version = 3) {
    // The slot is placed on the worker first, because the region is then added to that slot.
    HoldSlot(kSlot, kWorker);
    return AddRegionOf(kSlot, kRegion, kWorker, test::RegionShape{.version = version, .data = false});
  }

  // Puts index entries into the region's write cache, on its worker.
  void PutIndex(const std::shared_ptr<region::Region>& region, const std::vector<object::DataLocation>& locations) {
    // An entry reads as first LBA, length in bytes, version and chunk block, with 4096 bytes to an
    // LBA: {1, 8192, 2, ...} covers LBAs 1 and 2 at version 2. The lambda captures by reference,
    // so this relies on OnWorker returning only after the lambda has run.
    OnWorker(kWorker, [&] {
      for (const object::DataLocation& l : locations) region->region_index()->PutDataIndex(l, 1);
      return 0;
    });
  }
};

// Covers no arguments, "help", and a valid region with no sub-command beside it. The code is a
// positive 22, unlike the negative codes of a sub-command that was chosen and then failed.
TEST_F(MetaToolCmdTest, DispatchAnswersUsageWithoutAServedKey) {
  AddRegion();
  const std::vector<Args> cases = {
      {},
      {{"help", ""}},
      {{"region", "21"}},
  };
  for (const Args& args : cases) {
    std::string out;
    EXPECT_EQ(22, Run(args, &out)) << args.size();
    EXPECT_EQ(kUsage, out);
  }
}

// One exception has to show up in three places: the usage text as output, the bare message on
// stderr, and a single log line with the message in it.
TEST_F(MetaToolCmdTest, DispatchTurnsAnEscapingExceptionIntoUsage) {
  AddRegion();
  test::LogCapture logs;
  ::testing::internal::CaptureStderr();
  std::string out;
  // regionCapacity cannot run without its "type".
  EXPECT_EQ(22, Run({{"regionCapacity", ""}, {"region", "21"}}, &out));
  // Ends the capture and returns its text. The capture began after AddRegion, so the exact match
  // below is not disturbed by anything the setup printed.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kUsage, out);
  EXPECT_EQ("missing argument: type\n", err);
  EXPECT_EQ(1, test::CountOf(logs.Take(), "=== exception=missing argument: type"));
}

// Crosses four sub-commands with six region arguments in two formats. The padded values matter: a
// parser that trimmed spaces or stopped at the first bad character would read "21 " as the region
// that exists and succeed. A missing --region is treated like an out-of-range number, not like a
// bad one.
TEST_F(MetaToolCmdTest, RegionArgumentIsCheckedBeforeAnythingElse) {
  AddRegion();
  const std::vector<Args> regions = {{{"region", "0"}},  {{"region", "-3"}},  {{"region", "abc"}},
                                     {{"region", " 5"}}, {{"region", "21 "}}, {}};
  for (const char* key : {"region-version", "region-written-bytes", "region-offset", "region-chunklist"}) {
    for (const Args& region : regions) {
      Args args = region;
      args.emplace_back(key, "");
      std::string out;
      // A region that does not convert is named; one out of range is not.
      const bool converts = region.empty() || region[0].second == "0" || region[0].second == "-3";
      EXPECT_EQ(-13000, Run(args, &out)) << key << " " << (region.empty() ? "(none)" : region[0].second);
      EXPECT_EQ(converts ? kInvalidPlain : "-13000, \"invalid parameter: --region does not convert\"\n", out);
      // Upper case on purpose: elsewhere the format is "json", and both spellings have to select
      // the JSON answer.
      args.emplace_back("format", "JSON");
      EXPECT_EQ(-13000, Run(args, &out));
      EXPECT_EQ(converts ? kInvalidJson : kBadRegionJson, out);
    }
  }
}

// A region can be missing at two levels, and both give the same code: region 22 is in no slot,
// while region 23 is listed in the slot but has no region object behind it.
TEST_F(MetaToolCmdTest, RegionNotHeldIsNotFound) {
  AddRegion();
  for (const char* key : {"region-version", "region-written-bytes", "region-offset", "region-chunklist"}) {
    std::string out;
    EXPECT_EQ(-13153, Run({{key, ""}, {"region", "22"}, {"format", "json"}}, &out)) << key;
    EXPECT_EQ(R"({"err_code":-13153,"err_msg":"slot server region not found"})", out);
  }
  // Held by a slot, but missing from the worker's map.
  test::SlotTables::AddRegion(slots_, kSlot, 23, nullptr, 0);
  std::string out;
  EXPECT_EQ(-13153, Run({{"region-version", ""}, {"region", "23"}, {"format", "json"}}, &out));
}

// The format is optional: without one (or with table or plain) the
// version prints alone on its line.
TEST_F(MetaToolCmdTest, RegionVersionPrintsInEveryFormat) {
  // Differs from AddRegion's default of 3, so the 7 in the replies can only come from this region.
  AddRegion(7);
  std::string out;
  EXPECT_EQ(0, Run({{"region-version", ""}, {"region", "21"}, {"format", "json"}}, &out));
  EXPECT_EQ(R"({"err_code":0,"result":7})", out);
  for (const char* format : {"table", "plain", ""}) {
    EXPECT_EQ(0, Run({{"region-version", ""}, {"region", "21"}, {"format", format}}, &out));
    EXPECT_EQ("7\n", out) << format;
  }
  EXPECT_EQ(0, Run({{"region-version", ""}, {"region", "21"}}, &out));
  EXPECT_EQ("7\n", out);
  // Extra arguments are ignored.
  EXPECT_EQ(0, Run({{"region-version", ""}, {"region", "21"}, {"version", "x"}, {"format", "json"}}, &out));
  EXPECT_EQ(R"({"err_code":0,"result":7})", out);
}

TEST_F(MetaToolCmdTest, ASubCommandWhoseWorkIsHeldGivesUpWaiting) {
  // With the store away, a walk of the slot database held the console
  // thread, and with it every later command (health too), for half a
  // minute: the wait is bounded and the work goes on.
  AddRegion(5);
  std::promise<void> release;
  std::once_flag released;
  // Both the watchdog and the test body may open the worker, and a second set_value on the promise
  // would throw; call_once lets just the first caller through.
  auto open_worker = [&] { std::call_once(released, [&] { release.set_value(); }); };
  std::shared_future<void> held = release.get_future().share();
  // Has to come before the watchdog is started: a failed ASSERT returns from the test, and
  // destroying a std::thread that is still joinable ends the process.
  ASSERT_TRUE(scheduler::GetScheduler()->Schedule(kWorker, __FILE__, __LINE__, [held] { held.wait(); }));
  // An unbounded wait still ends, to fail rather than hang.
  std::thread watchdog([&, held] {
    if (held.wait_for(std::chrono::seconds(10)) != std::future_status::ready) open_worker();
  });
  // Set by hand because this test calls Execute directly rather than through Run, in order to pass
  // its own 300 ms wait.
  std::string out = "stale";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-110, MetaToolCmd(scheduler::GetScheduler(), &slots_, std::chrono::milliseconds(300))
                      .Execute(Command({{"region-written-bytes", ""}, {"region", "21"}}), &out));
  // Five seconds lies between the 300 ms wait and the watchdog's ten. A command that waited
  // without a bound would return only after the watchdog opened the worker, and would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ("-110, \"Connection timed out\"\n", out);
  // Opened before the join, since the watchdog sleeps until the future is ready or its ten seconds
  // are over.
  open_worker();
  watchdog.join();
  // The late answer lands in the rendezvous the work holds; the next command
  // is served as ever.
  EXPECT_EQ(0, Run({{"region-written-bytes", ""}, {"region", "21"}, {"format", "json"}}, &out));
  // A region without entries still gets its "total" row, with zero bytes and no "single" rows.
  EXPECT_EQ(R"({"err_code":0,"result":[{"version":0,"type":"total","bytes":0}]})", out);
}

// Bytes are summed per version, so an LBA written again in a later version is counted again rather
// than replaced.
TEST_F(MetaToolCmdTest, WrittenBytesCountsEveryVersionOfAnLba) {
  auto region = AddRegion(5);
  std::string out;
  EXPECT_EQ(0, Run({{"region-written-bytes", ""}, {"region", "21"}, {"format", "json"}}, &out));
  EXPECT_EQ(R"({"err_code":0,"result":[{"version":0,"type":"total","bytes":0}]})", out);

  // LBA 3 in versions 2 and 4, LBAs 4..5 in version 4; version 6 is beyond.
  PutIndex(region, {{3, 4096, 2, ChunkBlock(9, 0)}, {3, 8192, 4, ChunkBlock(9, 1)}, {8, 4096, 6, ChunkBlock(9, 3)}});
  // Without a version argument the region's own version, 5, is the limit: version 2 gives 4096,
  // version 4 gives 8192 for LBAs 3 and 4, and the entry at version 6 is left out, so the total is
  // 12288. The total row then carries version 0; with --version=2 it carries 2 and stops at 4096.
  EXPECT_EQ(0, Run({{"region-written-bytes", ""}, {"region", "21"}, {"format", "json"}}, &out));
  EXPECT_EQ(R"({"err_code":0,"result":[{"version":2,"type":"single","bytes":4096},)"
            R"({"version":4,"type":"single","bytes":8192},{"version":0,"type":"total","bytes":12288}]})",
            out);
  EXPECT_EQ(0, Run({{"region-written-bytes", ""}, {"region", "21"}, {"version", "2"}, {"format", "json"}}, &out));
  EXPECT_EQ(R"({"err_code":0,"result":[{"version":2,"type":"single","bytes":4096},)"
            R"({"version":2,"type":"total","bytes":4096}]})",
            out);
}

// Without "single" the answer spans the entries of all versions up to the region's, here LBAs 1 to
// 6, and a version of -1 acts as if none were given. With "single" just one version counts: the
// region's own, 4, which holds only LBA 3, or the one named. The value of "single" is not read, so
// "false" turns it on as well.
TEST_F(MetaToolCmdTest, RegionOffsetSingleIsSetByPresence) {
  auto region = AddRegion(4);
  // Version 2 spans LBAs 1..6; version 4 only LBA 3.
  PutIndex(region, {{1, 4096, 2, ChunkBlock(7, 0)}, {6, 4096, 2, ChunkBlock(7, 1)}, {3, 4096, 4, ChunkBlock(7, 2)}});
  struct Case {
    Args extra;
    uint32_t min_lba;
    uint32_t max_lba;
  };
  const std::vector<Case> cases = {
      {{}, 1, 6},
      {{{"version", "-1"}}, 1, 6},
      {{{"single", ""}}, 3, 3},
      {{{"single", "false"}}, 3, 3},
      {{{"single", ""}, {"version", "2"}}, 1, 6},
  };
  for (const Case& c : cases) {
    Args args = {{"region-offset", ""}, {"region", "21"}, {"format", "json"}};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string out;
    ASSERT_EQ(0, Run(args, &out));
    boost::json::object reply = boost::json::parse(out).as_object();
    const boost::json::array& r = reply.at("result").as_array();
    // Two elements are expected even when the lowest and highest LBA are the same entry. The
    // ASSERT also protects the indexing of r[0] and r[1] below.
    ASSERT_EQ(2u, r.size()) << out;
    EXPECT_EQ(c.min_lba, r[0].at("lba").as_int64()) << out;
    EXPECT_EQ(c.max_lba, r[1].at("lba").as_int64()) << out;
  }
  // A version without entries is said so, not as -1's system text
  // ("Operation not permitted").
  for (const char* version : {"3", "5"}) {
    // Version 3 falls between the two versions that have entries, and 5 is above the region's own
    // version 4; both get the same message.
    std::string out;
    EXPECT_EQ(-1, Run({{"region-offset", ""}, {"region", "21"}, {"single", ""}, {"version", version}}, &out));
    EXPECT_EQ(fmt::format("-1, \"no block-index entry at version {}\"\n", version), out);
  }
}

TEST_F(MetaToolCmdTest, RangeIndexChecksItsRange) {
  auto region = AddRegion(3);
  PutIndex(region, {{1, 8192, 2, ChunkBlock(5, 10)}, {4, 4096, 3, ChunkBlock(6, 0)}});
  struct Case {
    std::string offset;
    std::string end;
    int code;
  };
  // Offset and end are byte positions with the end excluded. An empty, reversed, negative or
  // unreadable range gives -13000, while a readable one that is not a multiple of 4096, such as
  // 100 or 4097, gives -13160.
  const std::vector<Case> cases = {
      {"0", "0", -13000},
      {"8192", "4096", -13000},
      {"-4096", "4096", -13000},
      {"", "4096", -13000},  // present but empty: not read as offset 0
      {"4096x", "8192", -13000},
      {"100", "4096", -13160},
      {"0", "4097", -13160},
      // An end LBA beyond 32 bits would be cut short.
      {"0", std::to_string((int64_t{1} << 32) * 4096 + 4096), -13000},
  };
  // In the last case the end is 17592186048512, which is LBA 4294967297. Kept in 32 bits it would
  // become LBA 1, and the command would answer for a tiny range as if nothing were wrong.
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(c.code, Run({{"region-range-index", ""}, {"region", "21"}, {"offset", c.offset}, {"end", c.end}}, &out))
        << c.offset << " " << c.end;
  }
  std::string out;
  // The range is valid here, so the missing region alone decides the code.
  EXPECT_EQ(-13153, Run({{"region-range-index", ""}, {"region", "22"}, {"offset", "0"}, {"end", "4096"}}, &out));

  // LBAs 1 and 2 at version 3.
  ASSERT_EQ(0, Run({{"region-range-index", ""},
                    {"region", "21"},
                    {"offset", "4096"},
                    {"end", "12288"},
                    {"version", "3"},
                    {"bypass-cache", "0"},
                    {"format", "json"}},
                   &out));
  // Bytes 4096 to 12288 are LBAs 1 and 2. Both come from one entry written at version 2, still
  // visible at version 3, and it is split into a row per LBA with the chunk position advancing
  // from 10 to 11. LBA 4 lies outside the range.
  EXPECT_EQ(R"({"err_code":0,"result":[)"
            R"({"lba":1,"length":0,"version":2,"chunk":{"chunk_id":"5","chunk_lba":10}},)"
            R"({"lba":2,"length":0,"version":2,"chunk":{"chunk_id":"5","chunk_lba":11}}]})",
            out);
  // Nothing indexed there.
  ASSERT_EQ(0, Run({{"region-range-index", ""},
                    {"region", "21"},
                    {"offset", "40960"},
                    {"end", "49152"},
                    {"version", "3"},
                    {"format", "json"}},
                   &out));
  // Bytes 40960 to 49152 are LBAs 10 and 11. An empty range is a success with an empty list, not a
  // "not found" error.
  EXPECT_EQ(R"({"err_code":0,"result":[]})", out);
}

TEST_F(MetaToolCmdTest, ChunkMetaListsTheChunksLocations) {
  auto region = AddRegion(3);
  PutIndex(region, {{1, 8192, 2, ChunkBlock(5, 10)}, {4, 4096, 3, ChunkBlock(6, 0)}});
  // Zero, negative, padded, empty and non-numeric chunks all get the general message. Unlike
  // --region, a chunk that does not convert is not named in the reply.
  for (const char* chunk : {"0", "x", "-5", " 5", ""}) {
    std::string out;
    EXPECT_EQ(-13000, Run({{"region-chunkmeta", ""}, {"region", "21"}, {"chunk", chunk}}, &out)) << chunk;
    EXPECT_EQ(kInvalidPlain, out);
  }
  std::string out;
  EXPECT_EQ(-13000, Run({{"region-chunkmeta", ""}, {"region", "21"}}, &out));
  EXPECT_EQ(-13000, Run({{"region-chunkmeta", ""}, {"region", "0"}, {"chunk", "6"}}, &out));
  EXPECT_EQ(-13153, Run({{"region-chunkmeta", ""}, {"region", "22"}, {"chunk", "6"}}, &out));

  ASSERT_EQ(0, Run({{"region-chunkmeta", ""}, {"region", "21"}, {"chunk", "6"}, {"format", "json"}}, &out));
  // Only the entry stored in chunk 6 is listed, though the region also has one in chunk 5. The
  // block sits at position 0 of its chunk, and the reply leaves "chunk_lba" out for it.
  EXPECT_EQ(R"({"err_code":0,"result":[{"lba":4,"length":0,"version":3,"chunk":{"chunk_id":"6"}}]})", out);
  ASSERT_EQ(0, Run({{"region-chunkmeta", ""}, {"region", "21"}, {"chunk", "77"}, {"format", "json"}}, &out));
  EXPECT_EQ(R"({"err_code":0,"result":[]})", out);
}

// What the index gives along with an error is dropped; the error is rendered.
TEST_F(MetaToolCmdTest, IndexErrorsAreRenderedWithoutResults) {
  HoldSlot(kSlot, kWorker);
  test::FakeIndexBackend* backend = nullptr;
  auto region = AddRegionOf(kSlot, kRegion, kWorker, test::RegionShape{.version = 3, .data = false}, &backend);
  ASSERT_NE(nullptr, backend);
  PutIndex(region, {{1, 4096, 2, ChunkBlock(5, 10)}});
  struct Case {
    std::string op;
    Args args;
  };
  // Each case pairs a sub-command with the backend call it depends on. The range case reaches past
  // the cached LBA 1 to LBA 2, because a range served wholly from the write cache would not meet
  // the planted error.
  const std::vector<Case> cases = {
      {"QueryMinLocation", {{"region-offset", ""}}},
      {"QueryIndexByChunk", {{"region-chunkmeta", ""}, {"chunk", "5"}}},
      // LBA 1 is in the write cache; LBA 2 must be read.
      {"ReadBlockIndex", {{"region-range-index", ""}, {"offset", "4096"}, {"end", "12288"}, {"version", "3"}}},
  };
  for (const Case& c : cases) {
    // Plants one error for the next call of this operation, so every case sets its own before
    // running. The expected reply holds the error alone, even where LBA 1 was already found in the
    // cache.
    backend->FailNext(c.op, {common::Error(error::kErrorKvParseMessageFailed)});
    Args args = c.args;
    args.emplace_back("region", "21");
    args.emplace_back("format", "json");
    std::string out;
    EXPECT_EQ(-13004, Run(args, &out)) << c.op;
    EXPECT_EQ(R"({"err_code":-13004,"err_msg":"kv layer parse message failed"})", out) << c.op;
  }
}

// This sub-command answers under "results", not "result" like the others, and ignores the case of
// its type.
TEST_F(MetaToolCmdTest, RegionCapacityAsksTheSlotsWorker) {
  AddRegion(3);
  test::LogCapture logs;
  std::string out;
  EXPECT_EQ(0, Run({{"regionCapacity", ""}, {"region", "21"}, {"type", "total"}, {"format", "json"}}, &out));
  EXPECT_EQ(R"j({"err_code":0,"results":[{"region_sn":21,"capacity(byte)":0}]})j", out);
  // The text forms print the figures as well, never an empty answer.
  EXPECT_EQ(0, Run({{"regionCapacity", ""}, {"region", "21"}, {"type", "Total"}, {"format", "table"}}, &out));
  EXPECT_EQ(
      "+---+-----------+----------------+\n| # | REGION SN | CAPACITY(BYTE) |\n+---+-----------+----------------+\n"
      "| 1 |        21 |              0 |\n+---+-----------+----------------+\n",
      out);
  // Both ';' and ',' separate versions and empty pieces are dropped, so "3;,,7" is logged below as
  // {3, 7}.
  EXPECT_EQ(0, Run({{"regionCapacity", ""}, {"region", "21"}, {"type", "valid"}, {"versions", "3;,,7"}}, &out));
  EXPECT_EQ("21, 0\n", out);
  // Taken before the failing requests, so the counts below cover the three successful runs only.
  const std::string lines = logs.Take();
  // The start line logs the type as it was typed, which singles out the run with "Total"; the
  // finish line shows it in lower case.
  EXPECT_EQ(1, test::CountOf(lines,
                             "MetaToolCmd::RegionCapacity start, region_sn=21, slot_sn=4, ctype_str=Total, "
                             "versions={}"))
      << lines;
  EXPECT_EQ(1, test::CountOf(lines, "ctype_str=valid, versions={3, 7}")) << lines;
  EXPECT_EQ(1, test::CountOf(lines,
                             "MetaToolCmd::RegionCapacity finish,, region_sn=21, slot_sn=4, ctype_str=total, "
                             "result={\"err_code\":0,\"results\":[{\"region_sn\":21,\"capacity(byte)\":0}]}"))
      << lines;

  // No slot holds region 22: the slot service answers for slot 0, and its
  // answer is the output in every format.
  EXPECT_EQ(-13151, Run({{"regionCapacity", ""}, {"region", "22"}, {"type", "total"}, {"format", "json"}}, &out));
  EXPECT_EQ(R"({"err_code":-13151,"err_msg":"slot server slot not found"})", out);
  EXPECT_EQ(-13151, Run({{"regionCapacity", ""}, {"region", "22"}, {"type", "total"}}, &out));
  EXPECT_EQ("-13151, \"slot server slot not found\"\n", out);
  EXPECT_EQ(-13000, Run({{"regionCapacity", ""}, {"region", "x"}, {"type", "total"}, {"format", "json"}}, &out));
  EXPECT_EQ(kBadRegionJson, out);
}

// A stopped worker refuses the post: the command answers "cancelled" instead
// of holding the console thread.
TEST_F(MetaToolCmdTest, RefusedPostIsCancelled) {
  HoldSlot(kSlot, kWorker);
  // The slot lists the region with no object behind it. On a running worker that would give
  // -13153, as for region 23 above, so -125 shows that the command stopped at the refused post and
  // never reached the lookup.
  test::SlotTables::AddRegion(slots_, kSlot, kRegion, nullptr, kWorker);
  // Stops the workers for good, so all setup has to be done before this line.
  scheduler::GetScheduler()->Join();
  const std::vector<Args> cases = {
      {{"region-version", ""}},
      {{"region-written-bytes", ""}},
      {{"region-offset", ""}},
      {{"region-range-index", ""}, {"offset", "0"}, {"end", "4096"}},
      {{"region-chunkmeta", ""}, {"chunk", "3"}},
  };
  // Copied, because arguments are appended to it. The sub-command stays first, so args[0].first
  // names the failing case.
  for (Args args : cases) {
    args.emplace_back("region", "21");
    args.emplace_back("format", "json");
    std::string out;
    EXPECT_EQ(-125, Run(args, &out)) << args[0].first;
    EXPECT_EQ(R"({"err_code":-125,"err_msg":"Operation canceled"})", out);
  }
  std::string out;
  EXPECT_EQ(-125, Run({{"regionCapacity", ""}, {"region", "21"}, {"type", "total"}, {"format", "json"}}, &out));
  EXPECT_EQ(R"({"err_code":-125,"err_msg":"Operation canceled"})", out);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::cli
