/*
 * Runs the meta sub-commands as a console caller would and checks the returned code, the exact
 * printed text, the entries left behind and the log lines. The MetaToolIndexTest cases work on a
 * fake index backend that counts its calls, and the MetaToolIndexDbTest cases on a slot database.
 * Region 21 is the one the commands find, and region 22 stands for one that is not there.
 * AddRegion fills in the backend pointer, so it has to run before entries are stored.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kv/quarnode/cli/meta_tool_cmd.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/meta_tool_fixture.h"

namespace zelbo::tolm::kv::qn::cli {
namespace {

using test::MetaArgs;
using test::MetaChunkBlock;

// Calling mutable_blank is enough to mark the field as present. EntryToJSON then finds no chunk
// and prints zeros with chunk_type "blank".
slotdbpb::RegionBlock BlankBlock() {
  slotdbpb::RegionBlock b;
  b.mutable_blank();
  return b;
}

// The stored entries, each block in its wire form.
std::map<std::pair<uint32_t, int64_t>, std::string> Stored(const test::FakeIndexBackend* db) {
  // Generated protobuf messages have no operator==, so blocks are kept as serialized strings. Two
  // snapshots, taken before and after a command, can then be compared with a single EXPECT_EQ.
  std::map<std::pair<uint32_t, int64_t>, std::string> out;
  for (const auto& [key, block] : db->Stored()) out[{key.first, key.second}] = block.SerializeAsString();
  return out;
}

using MetaToolIndexTest = test::MetaToolTest;

TEST_F(MetaToolIndexTest, GetDbmetaPrintsTheStoredEntries) {
  test::FakeIndexBackend* db = nullptr;
  AddRegion(5, &db);
  db->StoreEntry(0, 5, MetaChunkBlock(10, 1));
  db->StoreEntry(1, 4, BlankBlock());
  // Traced to the output: LBA 2 prints as offset 8192, chunk LBA 3 as chunk_offset 12288, and crc
  // 0xabcd as 43981.
  db->StoreEntry(2, 5, MetaChunkBlock(77, 3, 0xabcd));
  db->StoreEntry(3, 0, MetaChunkBlock(9, 9));  // version 0: not shown
  std::string out;
  // The range covers LBAs 2 and 3, but LBA 3 is stored at version 0 and is dropped, which leaves
  // one object.
  ASSERT_EQ(0, Run({{"getDbmeta", ""},
                    {"region", "21"},
                    {"offset", "8192"},
                    {"length", "8192"},
                    {"version", "5"},
                    {"format", "json"}},
                   &out));
  EXPECT_EQ(R"({"err_code":0,"result":[{"offset":8192,"length":8192,"version":5,"chunk_id":77,)"
            R"("chunk_offset":12288,"chunk_crc":43981,"source":"REGION"}]})",
            out);
  // Every object carries the asked length; a blank entry shows version 0.
  ASSERT_EQ(0, Run({{"getDbmeta", ""},
                    {"region", "21"},
                    {"offset", "0"},
                    {"length", "16384"},
                    {"version", "5"},
                    {"format", "json"}},
                   &out));
  // Four LBAs are asked for and three objects come back. The blank entry stored at version 4 is
  // found by the read at version 5, yet prints version 0.
  EXPECT_EQ(
      R"({"err_code":0,"result":[)"
      R"({"offset":0,"length":16384,"version":5,"chunk_id":10,"chunk_offset":4096,"chunk_crc":0,"source":"REGION"},)"
      R"({"offset":4096,"length":16384,"version":0,"chunk_id":0,"chunk_offset":0,"chunk_crc":0,"chunk_type":"blank"},)"
      R"({"offset":8192,"length":16384,"version":5,"chunk_id":77,"chunk_offset":12288,"chunk_crc":43981,)"
      R"("source":"REGION"}]})",
      out);
  // Without a format: one line of values an entry, and an empty answer
  // says so.
  ASSERT_EQ(0,
            Run({{"getDbmeta", ""}, {"region", "21"}, {"offset", "8192"}, {"length", "8192"}, {"version", "5"}}, &out));
  // The values come in the order of the JSON keys, and the string keeps its quotes.
  EXPECT_EQ("8192, 8192, 5, 77, 12288, 43981, \"REGION\"\n", out);
  // Offset 16384 is LBA 4, where nothing is stored. All three read paths must answer code 0 and
  // say so in text.
  for (const char* key : {"getDbmeta", "getMeta", "getCachemeta"}) {
    ASSERT_EQ(0, Run({{key, ""}, {"region", "21"}, {"offset", "16384"}, {"length", "4096"}, {"version", "5"}}, &out));
    EXPECT_EQ("no entries\n", out) << key;
  }
  // A region no open slot holds reaches the slot service with slot 0.
  EXPECT_EQ(-13151, Run({{"getMeta", ""}, {"region", "22"}, {"length", "4096"}, {"format", "json"}}, &out));
  // The read itself failed, so GetMetaInplace rendered this text.
  EXPECT_EQ(R"({"err_code":-13151,"err_msg":"slot server slot not found"})", out);
}

// Each command breaks one rule, and the backend must come out of it unchanged.
TEST_F(MetaToolIndexTest, ArgumentsAreCheckedBeforeAnythingIsStored) {
  test::FakeIndexBackend* db = nullptr;
  AddRegion(5, &db);
  db->StoreEntry(1, 5, MetaChunkBlock(10, 1));
  const auto stored = Stored(db);
  // The cases leave out the region, which the loop below adds.
  struct Case {
    MetaArgs args;
    int code;
    std::string own_output;  // empty: rendered by the dispatch
  };
  // The codes follow the check that fires: -13160 for a misaligned offset, -13161 for a misaligned
  // length, -13000 for a value out of range, and -1 where the sub-command writes its own text.
  // Offset -4096 is a multiple of the block size, so the sign check refuses it, not the alignment
  // check. Version 0 is refused by addMeta although the overwrites take it.
  const std::vector<Case> cases = {
      {{{"getMeta", ""}, {"offset", "4095"}, {"length", "4096"}}, -13160, ""},
      {{{"getDbmeta", ""}, {"offset", "0"}, {"length", "100"}}, -13161, ""},
      {{{"getCachemeta", ""}, {"offset", "0"}, {"length", "4096"}, {"version", "-1"}}, -13000, ""},
      {{{"setMeta", ""}, {"offset", "4095"}, {"version", "5"}, {"chunk_id", "3"}}, -13160, ""},
      {{{"setDbmeta", ""}, {"offset", "4096"}, {"version", "-1"}, {"chunk_id", "3"}}, -13000, ""},
      {{{"setDbmeta", ""}, {"offset", "4096"}, {"version", "5"}, {"chunk_id", "3"}, {"chunk_offset", "6000"}},
       -1,
       "chunk_offset/TOLM_BLOCK_SIZE is not 0"},
      // A chunk LBA past 32 bits would be stored cut short.
      {{{"setDbmeta", ""},
        {"offset", "4096"},
        {"version", "5"},
        {"chunk_id", "3"},
        {"chunk_offset", std::to_string((int64_t{1} << 32) * 4096)}},
       -13000,
       ""},
      {{{"addMeta", ""}, {"offset", "4096"}, {"version", "5"}, {"chunk_id", "3"}, {"chunk_offset", "6000"}},
       -13160,
       ""},
      {{{"addMeta", ""}, {"offset", "4096"}, {"version", "0"}, {"chunk_id", "3"}}, -13000, ""},
      {{{"addMeta", ""}, {"offset", "4096"}, {"version", "5"}, {"chunk_id", "0"}}, -13000, ""},
      {{{"delMeta", ""}, {"versions", "5"}, {"offsets", "0,4097"}}, -1, "offset/4096 is not 0"},
      {{{"delDbmeta", ""}, {"versions", "5"}, {"offsets", "0,-4096"}}, -13000, ""},
      {{{"delCachemeta", ""}, {"offsets", "0"}}, -1, "versions num should bigger than 0"},
      {{{"delMeta", ""}, {"versions", "5"}}, -1, "offsets num should bigger than 0"},
  };
  for (const Case& c : cases) {
    // Copied because the cases are const. The region goes in last, so args[0] stays the command
    // and args[1] the first argument for the failure message.
    MetaArgs args = c.args;
    args.emplace_back("region", "21");
    std::string out;
    EXPECT_EQ(c.code, Run(args, &out)) << args[0].first << " " << args[1].second;
    // Text is compared only for cases that name one; for the others the code alone is checked.
    if (!c.own_output.empty()) {
      EXPECT_EQ(c.own_output, out) << args[0].first;
    }
  }
  // All five commands refuse region 0. The versions and offsets are there for delMeta, and the
  // other commands do not read them.
  for (const char* key : {"getMeta", "setMeta", "delMeta", "addMeta", "invalidCachemeta"}) {
    std::string out;
    EXPECT_EQ(-13000, Run({{key, ""}, {"region", "0"}, {"versions", "5"}, {"offsets", "0"}}, &out)) << key;
  }
  // The slot service refuses chunk 0, rendered by the sub-command.
  std::string out;
  // SetMetaInplace refuses only negative chunk ids, so this command passes its checks and gets its
  // error from the service call.
  EXPECT_EQ(-13000, Run({{"setMeta", ""},
                         {"region", "21"},
                         {"offset", "4096"},
                         {"version", "5"},
                         {"chunk_id", "0"},
                         {"format", "json"}},
                        &out));
  EXPECT_EQ(R"({"err_code":-13000,"err_msg":"kv layer received invalid parameters"})", out);
  // Equal snapshots alone would also pass if an entry had been rewritten with the same bytes. The
  // call counts below show that no update or delete reached the backend.
  EXPECT_EQ(stored, Stored(db));
  EXPECT_EQ(0, db->CallCount("UpdateDataIndex"));
  EXPECT_EQ(0, db->CallCount("DeleteDataIndex"));
}

// A typo or a value past 64 bits in any numeric argument is refused naming
// it, never read as its default (offset 0, version 0).
TEST_F(MetaToolIndexTest, ArgumentsThatDoNotConvertAreRefusedNamingThem) {
  test::FakeIndexBackend* db = nullptr;
  AddRegion(5, &db);
  db->StoreEntry(1, 5, MetaChunkBlock(10, 1));
  const auto stored = Stored(db);
  // A valid set of arguments. The loop spoils one value at a time, so the refusal can come only
  // from that key.
  const MetaArgs set = {{"region", "21"}, {"offset", "4096"}, {"version", "5"}, {"chunk_id", "3"}};
  // The key in bad_key has to occur in args, or nothing would be spoiled and the command would
  // run.
  struct Case {
    std::string command;
    MetaArgs args;
    std::string bad_key;
  };
  // The list reaches past the index commands, since the refusal has to read the same for the other
  // sub-commands that take numbers.
  const std::vector<Case> cases = {
      {"setMeta", set, "offset"},
      {"setDbmeta", set, "chunk_id"},
      {"setCachemeta", set, "version"},
      {"addMeta", set, "offset"},
      {"addMeta", set, "region"},
      {"setDbmeta",
       {{"region", "21"}, {"offset", "4096"}, {"version", "5"}, {"chunk_id", "3"}, {"chunk_offset", ""}},
       "chunk_offset"},
      {"getMeta", {{"region", "21"}, {"offset", "0"}, {"length", "4096"}, {"version", "5"}}, "length"},
      {"setCheckInfo", {{"region", "21"}, {"chunk_id", "3"}, {"lsn", "1"}, {"check_version", "5"}}, "lsn"},
      {"singleSnapshotCapacity", {{"region", "21"}, {"start-version", "1"}, {"end-version", "5"}}, "start-version"},
      {"region-range-index", {{"region", "21"}, {"offset", "0"}, {"end", "4096"}}, "end"},
      {"region-written-bytes", {{"region", "21"}, {"version", "5"}}, "version"},
  };
  // Three ways not to convert: a trailing letter, 2^64, which is one past the largest unsigned
  // 64-bit value, and a leading space.
  for (const char* bad : {"4096x", "18446744073709551616", " 1"}) {
    for (const Case& c : cases) {
      MetaArgs args = {{c.command, ""}, {"format", "json"}};
      // An empty value is passed on as it is; the chunk_offset case has one and gets its bad value
      // on the next line.
      for (const auto& [k, v] : c.args) args.emplace_back(k, k == c.bad_key && !v.empty() ? bad : v);
      // Writes to the last argument, so chunk_offset has to stay last in its case.
      if (c.bad_key == "chunk_offset") args.back().second = bad;
      std::string out;
      EXPECT_EQ(-13000, Run(args, &out)) << c.command << " " << c.bad_key << "=" << bad;
      // The message names the key as typed on the command line, which shows that the right
      // argument was blamed.
      EXPECT_EQ(R"({"err_code":-13000,"err_msg":"invalid parameter: --)" + c.bad_key + R"( does not convert"})", out)
          << c.command << " " << c.bad_key;
    }
  }
  EXPECT_EQ(stored, Stored(db));
  EXPECT_EQ(0, db->CallCount("UpdateDataIndex"));
}

TEST_F(MetaToolIndexTest, SetMetaRewritesTheWholeChunkId) {
  test::FakeIndexBackend* db = nullptr;
  AddRegion(5, &db);
  db->StoreEntry(2, 5, MetaChunkBlock(7, 0));
  db->StoreEntry(1, 0, MetaChunkBlock(7, 1));
  // 4294967301. If the id were cut to 32 bits anywhere on the way, the read below would show chunk
  // 5.
  const std::string big = std::to_string((uint64_t{1} << 32) + 5);
  std::string out;
  // Rewrites the entry at LBA 2, version 5. The chunk_offset of 40960 is stored as chunk LBA 10
  // and has to read back as 40960.
  ASSERT_EQ(0, Run({{"setMeta", ""},
                    {"region", "21"},
                    {"offset", "8192"},
                    {"version", "5"},
                    {"chunk_id", big},
                    {"chunk_offset", "40960"},
                    {"format", "json"}},
                   &out));
  EXPECT_EQ(R"({"err_code":0})", out);
  // Written with setMeta but read with getDbmeta, so the new entry must have reached the stored
  // index.
  ASSERT_EQ(0, Run({{"getDbmeta", ""},
                    {"region", "21"},
                    {"offset", "8192"},
                    {"length", "4096"},
                    {"version", "5"},
                    {"format", "json"}},
                   &out));
  EXPECT_EQ(R"({"err_code":0,"result":[{"offset":8192,"length":4096,"version":5,"chunk_id":)" + big +
                R"(,"chunk_offset":40960,"chunk_crc":0,"source":"REGION"}]})",
            out);
  // Version 0 is a version like any other here.
  EXPECT_EQ(0,
            Run({{"setDbmeta", ""}, {"region", "21"}, {"offset", "4096"}, {"version", "0"}, {"chunk_id", "8"}}, &out));
  // LBA 1, version 0, chunk 8, and chunk LBA 0 because chunk_offset was left out. It is checked at
  // the backend since a read command would skip an entry at version 0.
  EXPECT_EQ((std::tuple<uint32_t, int64_t, uint64_t, uint32_t>{1, 0, 8, 0}), db->LastUpdateDataIndex());

  // No record at (3, 5): the database's read error, nothing changed.
  const auto stored = Stored(db);
  EXPECT_EQ(-1, Run({{"setDbmeta", ""},
                     {"region", "21"},
                     {"offset", "12288"},
                     {"version", "5"},
                     {"chunk_id", "8"},
                     {"format", "json"}},
                    &out));
  // rfind with position 0 matches only at the start of the string, so this is a prefix test that
  // leaves the wording of the message open.
  EXPECT_EQ(0u, out.rfind(R"({"err_code":-1,"err_msg":)", 0)) << out;
  EXPECT_EQ(stored, Stored(db));
}

TEST_F(MetaToolIndexTest, DeleteListIsEveryOffsetAtEveryVersion) {
  test::FakeIndexBackend* db = nullptr;
  AddRegion(9, &db);
  // Six entries that the delete list names in full; the seventh, stored after the loop at version
  // 6, is the one that has to survive.
  for (uint32_t lba : {0u, 1u}) {
    for (int64_t v : {5, 7, 8}) db->StoreEntry(lba, v, MetaChunkBlock(3, lba));
  }
  db->StoreEntry(1, 6, MetaChunkBlock(3, 9));
  std::string out;
  // The list reads as 5, 7 and 8: comma and semicolon both separate, and the empty piece between
  // the two commas is skipped. Offsets 0 and 4096 are LBAs 0 and 1.
  ASSERT_EQ(0, Run({{"delMeta", ""}, {"region", "21"}, {"versions", "5,,7;8"}, {"offsets", "0,4096"}}, &out));
  // Without a format, success prints nothing.
  EXPECT_EQ("", out);
  // A multimap, since each LBA appears once for each version.
  const std::multimap<uint32_t, int64_t> six = {{0, 5}, {0, 7}, {0, 8}, {1, 5}, {1, 7}, {1, 8}};
  // One invalidation carrying all six pairs, not one for each pair.
  ASSERT_EQ(1u, db->Invalidations().size());
  EXPECT_EQ(six, db->Invalidations()[0]);
  auto stored = Stored(db);
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ(1u, stored.begin()->first.first);
  EXPECT_EQ(6, stored.begin()->first.second);

  // Versions that do not convert make an empty list, which is no error.
  ASSERT_EQ(0, Run({{"delDbmeta", ""}, {"region", "21"}, {"versions", "abc"}, {"offsets", "4096"}}, &out));
  EXPECT_EQ(1u, db->Stored().size());
  ASSERT_EQ(0, Run({{"delCachemeta", ""}, {"region", "21"}, {"versions", "abc"}, {"offsets", "0"}}, &out));
  // Still the one from the first delete: an empty selector invalidates nothing.
  EXPECT_EQ(1u, db->Invalidations().size());
}

// No backend pointer is taken: the new entry is looked for with getMeta, which has to find what
// addMeta put into the region's index.
TEST_F(MetaToolIndexTest, AddMetaEntersTheRegionIndex) {
  AddRegion(3);
  std::string out;
  ASSERT_EQ(0, Run({{"addMeta", ""},
                    {"region", "21"},
                    {"offset", "8192"},
                    {"version", "3"},
                    {"chunk_id", "9"},
                    {"chunk_offset", "4096"},
                    {"format", "json"}},
                   &out));
  EXPECT_EQ(R"({"err_code":0})", out);
  ASSERT_EQ(0, Run({{"getMeta", ""},
                    {"region", "21"},
                    {"offset", "8192"},
                    {"length", "4096"},
                    {"version", "3"},
                    {"format", "json"}},
                   &out));
  EXPECT_EQ(R"({"err_code":0,"result":[{"offset":8192,"length":4096,"version":3,"chunk_id":9,)"
            R"("chunk_offset":4096,"chunk_crc":0,"source":"REGION"}]})",
            out);
  // addMeta goes to the region's worker and not through a slot service read, so a missing region
  // gives -13153 here where getMeta gives -13151.
  EXPECT_EQ(-13153, Run({{"addMeta", ""}, {"region", "22"}, {"version", "3"}, {"chunk_id", "9"}}, &out));
  // Past the region's end (1 MiB).
  EXPECT_EQ(-13158, Run({{"addMeta", ""},
                         {"region", "21"},
                         {"offset", std::to_string(1 << 20)},
                         {"version", "3"},
                         {"chunk_id", "9"},
                         {"format", "json"}},
                        &out));
  // Offset 1048576 is aligned and is the first byte past the region; 1044480 would be the last
  // block accepted. The size is tested on the worker, so the sub-command renders this error
  // itself.
  EXPECT_EQ(R"({"err_code":-13158,"err_msg":"slot server offset out of range"})", out);
}

TEST_F(MetaToolIndexTest, InvalidCacheMetaFlushesAndDropsTheCache) {
  test::FakeIndexBackend* db = nullptr;
  AddRegion(3, &db);
  std::string out;
  EXPECT_EQ(0, Run({{"invalidCachemeta", ""}, {"region", "21"}, {"format", "json"}}, &out));
  EXPECT_EQ(R"({"err_code":0})", out);
  // Counted before the second run below, which would call the backend again.
  EXPECT_EQ(1, db->CallCount("DeleteRegionCache"));
  EXPECT_EQ(0, Run({{"invalidCachemeta", ""}, {"region", "21"}, {"format", "table"}}, &out));
  // Success in table form has nothing to show, whereas json always carries err_code.
  EXPECT_EQ("", out);
  // Region 22 has no slot, so slot 0 is passed on and the service call itself answers with the
  // error.
  EXPECT_EQ(-13151, Run({{"invalidCachemeta", ""}, {"region", "22"}, {"format", "json"}}, &out));
  EXPECT_EQ(R"({"err_code":-13151,"err_msg":"slot server slot not found"})", out);
}

TEST_F(MetaToolIndexTest, ChangesAreLoggedWithTheirCallerAndArguments) {
  test::FakeIndexBackend* db = nullptr;
  AddRegion(5, &db);
  db->StoreEntry(1, 5, MetaChunkBlock(10, 1));
  // Created after the region and its entry are set up, so that the captured lines come from the
  // commands below.
  test::LogCapture logs;
  std::string out;
  ASSERT_EQ(0, Run({{"setDbmeta", ""},
                    {"region", "21"},
                    {"offset", "4096"},
                    {"version", "5"},
                    {"chunk_id", "8"},
                    {"chunk_offset", "8192"}},
                   &out));
  // Refused: logged at start, but neither as a change nor as finished.
  EXPECT_EQ(-1, Run({{"delMeta", ""}, {"region", "21"}, {"versions", "5"}, {"offsets", "4097"}}, &out));
  ASSERT_EQ(0,
            Run({{"getDbmeta", ""}, {"region", "21"}, {"offset", "4096"}, {"length", "4096"}, {"version", "5"}}, &out));
  const std::string lines = logs.Take();
  // The arguments are logged sorted by key and not in the order given, and a flag without a value
  // is printed without an equals sign.
  EXPECT_EQ(1, test::CountOf(lines,
                             "console tester: meta --chunk_id=8 --chunk_offset=8192 --offset=4096 --region=21 "
                             "--setDbmeta --version=5"))
      << lines;
  // Enum values are logged as numbers; type 2 is what setDbmeta passes.
  EXPECT_EQ(1, test::CountOf(lines,
                             "MetaToolCmd::SetMetaInplace start, type=2, region_sn=21, offset=4096, version=5, "
                             "chunk_id=8, chunk_offset=8192"))
      << lines;
  // Nothing follows "result=", since the command had no format and success then renders empty.
  EXPECT_EQ(1, test::CountOf(lines, "MetaToolCmd::SetMetaInplace finish, type=2, region_sn=21, result="));
  // DelInplace logs its start right after the region check and before it parses the offsets, so a
  // command refused for offset 4097 still leaves this line.
  EXPECT_EQ(1, test::CountOf(lines, "MetaToolCmd::DelInplace start, region_sn=21, dtype=0"));
  EXPECT_EQ(0, test::CountOf(lines, "MetaToolCmd::DelInplace finish"));
  // Arguments are sorted, so --delMeta would come ahead of offsets, region and versions. This text
  // would therefore match if the change had been logged.
  EXPECT_EQ(0, test::CountOf(lines, "console tester: meta --delMeta"));
  EXPECT_EQ(1, test::CountOf(lines,
                             "MetaToolCmd::GetMetaInplace start, from=2, region_sn=21, slot_sn=4, offset=4096, "
                             "version=5, length=4096"));
  // A read logs its start and finish but is not a change. The flag would again sort first, so the
  // search would find such a line.
  EXPECT_EQ(0, test::CountOf(lines, "console tester: meta --getDbmeta"));
}

// A walk of a whole region answered megabytes: its log says what was asked
// and how much was answered, one bounded line, never the entries.
TEST_F(MetaToolIndexTest, AWalkLogsWhatItAnsweredNotTheEntries) {
  test::FakeIndexBackend* db = nullptr;
  AddRegion(5, &db);
  constexpr uint32_t kEntries = 256;  // the whole 1 MiB region
  // The chunk LBA is one more than the entry's own LBA, so no two entries are alike.
  for (uint32_t lba = 0; lba < kEntries; ++lba) db->StoreEntry(lba, 5, MetaChunkBlock(10, lba + 1));
  // Both forms are run because the limit on the log has to hold however the answer is rendered.
  for (const char* format : {"json", ""}) {
    test::LogCapture logs;
    std::string out;
    ASSERT_EQ(0, Run({{"getDbmeta", ""},
                      {"region", "21"},
                      {"offset", "0"},
                      {"length", std::to_string(kEntries * 4096)},
                      {"version", "5"},
                      {"format", format}},
                     &out));
    // Makes sure the answer is large enough for the limit below to mean something: even the line
    // form takes about 40 bytes an entry, so 256 entries come to some 10,000.
    ASSERT_GT(out.size(), 8'000u) << format;
    const std::string lines = logs.Take();
    // The logged byte count must equal the size of the text the caller received.
    EXPECT_EQ(1, test::CountOf(lines,
                               "MetaToolCmd::GetMetaInplace finish, from=2, region_sn=21, slot_sn=4, code=0, "
                               "entries=256, bytes=" +
                                   std::to_string(out.size())))
        << lines;
    // Covers all the lines of the command together. Logging the entries as well would exceed it
    // many times over.
    EXPECT_LT(lines.size(), 1'000u) << format;
  }
}

using MetaToolIndexDbTest = test::MetaToolSlotDbTest;

// Repeats the read and the overwrite on a slot database, so the entries pass through its storage
// and not through the fake.
TEST_F(MetaToolIndexDbTest, EntriesRoundTripThroughTheSlotDatabase) {
  AddDbRegion(6);
  // Keyed by LBA, each value being a version and its block. Both entries are stored at version 5.
  object::VersionBlocks blocks;
  blocks[2] = {5, MetaChunkBlock(77, 3, 0xabcd)};
  blocks[3] = {5, BlankBlock()};
  StoreEntries(5, blocks);
  std::string out;
  ASSERT_EQ(0, Run({{"getDbmeta", ""},
                    {"region", "21"},
                    {"offset", "8192"},
                    {"length", "8192"},
                    {"version", "5"},
                    {"format", "json"}},
                   &out));
  // The blank entry was stored at version 5 and still prints version 0, and both objects carry the
  // asked length of 8192.
  EXPECT_EQ(R"({"err_code":0,"result":[{"offset":8192,"length":8192,"version":5,"chunk_id":77,)"
            R"("chunk_offset":12288,"chunk_crc":43981,"source":"REGION"},)"
            R"({"offset":12288,"length":8192,"version":0,"chunk_id":0,"chunk_offset":0,"chunk_crc":0,)"
            R"("chunk_type":"blank"}]})",
            out);

  // Every chunk of a pool other than 0 has an id of 2^32 or more.
  const std::string big = std::to_string((uint64_t{1} << 32) + 5);
  ASSERT_EQ(0, Run({{"setDbmeta", ""},
                    {"region", "21"},
                    {"offset", "8192"},
                    {"version", "5"},
                    {"chunk_id", big},
                    {"chunk_offset", "4096"}},
                   &out));
  ASSERT_EQ(0, Run({{"getDbmeta", ""},
                    {"region", "21"},
                    {"offset", "8192"},
                    {"length", "4096"},
                    {"version", "5"},
                    {"format", "json"}},
                   &out));
  // The crc 43981 stored earlier now reads 0: the overwrite names a new chunk and carries no crc
  // for it.
  EXPECT_EQ(R"({"err_code":0,"result":[{"offset":8192,"length":4096,"version":5,"chunk_id":)" + big +
                R"(,"chunk_offset":4096,"chunk_crc":0,"source":"REGION"}]})",
            out);

  // No record at (LBA 2, version 4): the database's read error, and the
  // entry at version 5 stays as it was.
  const int rc = Run({{"setDbmeta", ""},
                      {"region", "21"},
                      {"offset", "8192"},
                      {"version", "4"},
                      {"chunk_id", "9"},
                      {"format", "json"}},
                     &out);
  // The exact code is the database's and is left open. The test holds it to being non-zero and the
  // same in the returned value and in the printed text.
  EXPECT_NE(0, rc);
  EXPECT_EQ(0u, out.rfind(R"({"err_code":)" + std::to_string(rc) + R"(,"err_msg":)", 0)) << out;
  ASSERT_EQ(0, Run({{"getDbmeta", ""},
                    {"region", "21"},
                    {"offset", "8192"},
                    {"length", "4096"},
                    {"version", "5"},
                    {"format", "json"}},
                   &out));
  // Version 5 still points at the chunk written before, so the failed overwrite at version 4 did
  // not fall on a neighbouring version.
  EXPECT_NE(std::string::npos, out.find(R"("chunk_id":)" + big)) << out;
}

// The slot's index cache is the worker's alone (its rings and maps take no
// lock): setMeta writes the database on the general executor and brings
// the entry into the cache back on the region's worker.
TEST_F(MetaToolIndexDbTest, SetMetaChangesTheCacheOnTheRegionsWorker) {
  AddDbRegion(6);
  object::VersionBlocks blocks;
  blocks[2] = {5, MetaChunkBlock(77, 3)};
  StoreEntries(5, blocks);
  // The fixture's cache records its calls and the worker each ran on. The cast fails on any other
  // cache type, and the assertion then stops the test before the pointer is used.
  auto* cache = dynamic_cast<test::RecordingCache*>(slotdb_->index_cache().get());
  ASSERT_NE(nullptr, cache);
  // Storing the entries may have used the cache already, so the loop below starts after the calls
  // recorded so far.
  const size_t before = cache->Calls().size();
  std::string out;
  ASSERT_EQ(0, Run({{"setMeta", ""},
                    {"region", "21"},
                    {"offset", "8192"},
                    {"version", "5"},
                    {"chunk_id", "9"},
                    {"chunk_offset", "4096"}},
                   &out));
  const std::vector<std::string> calls = cache->Calls();
  const std::vector<int> workers = cache->Workers();
  // The two lists are read by the same index, so they must have equal length before the loop.
  ASSERT_EQ(calls.size(), workers.size());
  int puts = 0;
  for (size_t i = before; i < calls.size(); ++i) {
    // Other cache calls are passed over; only the put of this entry is tied to the worker.
    if (calls[i] != "Put 21 5 1") continue;
    ++puts;
    EXPECT_EQ(static_cast<int>(kWorker), workers[i]);
  }
  // Without this count the test would pass if the loop had found no matching call at all.
  EXPECT_EQ(1, puts);
  // The database holds the new entry.
  object::VersionBlocks stored;
  // Asks the database itself and not a command, so a value held only in the cache would not
  // satisfy the checks below.
  ASSERT_TRUE(slotdb_->ReadBlockIndex(kRegion, 2, 5, 1, VersionFilter(), &stored).ok());
  ASSERT_EQ(1u, stored.count(2));
  EXPECT_EQ(9u, stored[2].second.chunk().chunk_id());
  // The chunk_offset of 4096 given to setMeta is stored as block number 1.
  EXPECT_EQ(1u, stored[2].second.chunk().chunk_lba());
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::cli
