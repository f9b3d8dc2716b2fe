// The slot database read over the database facade: the read-only client,
// the helper's answer frames, and the read-only open of the database the
// server's facade made for a slot number (on the facade's local backend,
// the server's db_fs_type 1, while the server still holds it open).
#include "tools/gcserver_standin/stream_slot_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/configs.h"
#include "kv/tolmdb/db/db.h"
#include "kv/tolmdb/fs/fs.h"
#include "kv/tolmdb/fs/vantrel.h"

namespace zelbo::tolm::tools::gcserver {
namespace {

namespace kdb = kv::db;

std::string EncodedChunkList(std::vector<uint64_t> ids) {
  slotdbpb::ChunkList l;
  for (uint64_t id : ids) l.add_chunk_id(id);
  return l.SerializeAsString();
}

// Answers 7 to everything and counts the calls that reached it.
class CountingOps final : public kdb::VantrelClientOps {
 public:
  // The counter belongs to the test, since the wrapper takes ownership of this object and the test
  // could not ask it afterwards.
  explicit CountingOps(int* calls) : calls_(calls) {}
  int Init(const kdb::StopHook& /*stopping*/) override { return Hit(); }
  void UnInit() override { Hit(); }
  int GetLeaseTime() override { return Hit(); }
  int CreateFS(uint32_t, const std::string&) override { return Hit(); }
  int DeleteFS(uint32_t, const std::string&) override { return Hit(); }
  int MountFS(uint32_t, const std::string&) override { return Hit(); }
  int UnMountFS(int) override { return Hit(); }
  int CreateDirectory(int, const std::string&) override { return Hit(); }
  int DeleteDirectory(int, const std::string&) override { return Hit(); }
  int CreateFile(int, const std::string&) override { return Hit(); }
  int DeleteFile(int, const std::string&) override { return Hit(); }
  int ListDirectory(int, const std::string&, std::vector<std::string>*) override { return Hit(); }
  int RenameFile(int, const std::string&, const std::string&) override { return Hit(); }
  int RenameDirectory(int, const std::string&, const std::string&) override { return Hit(); }
  int IsExist(int, const std::string&) override { return Hit(); }
  int OpenFile(int, const std::string&, uint32_t) override { return Hit(); }
  int CloseFile(int) override { return Hit(); }
  int GetFileStat(int, const std::string&, kdb::FileStat*) override { return Hit(); }
  int64_t Pread(int, uint64_t, uint64_t, void*) override { return Hit(); }
  int64_t Read(int, uint64_t, void*) override { return Hit(); }
  int64_t Append(int, const void*, uint64_t) override { return Hit(); }
  int Seek(int, uint64_t) override { return Hit(); }
  int64_t Tell(int) override { return Hit(); }

 private:
  // A fixed 7 is neither the usual 0 nor the refusal code, so seeing it at the caller proves the
  // result came through the wrapper unchanged.
  int Hit() {
    ++*calls_;
    return 7;
  }
  int* calls_;
};

TEST(StreamSlotDbTest, TheReadOnlyClientPassesReadsAndRefusesEveryChange) {
  using Ops = kdb::VantrelClientOps;
  struct Case {
    const char* name;
    // Returns int64_t so that calls giving int and calls giving int64_t fit in one table.
    std::function<int64_t(Ops&)> call;
    bool passes;
  };
  char buf[8];
  kdb::FileStat stat;
  std::vector<std::string> names;
  const Case cases[] = {
      {"mount", [](Ops& o) { return o.MountFS(1, "fs"); }, true},
      {"list", [&](Ops& o) { return o.ListDirectory(1, "d", &names); }, true},
      {"exists", [](Ops& o) { return o.IsExist(1, "f"); }, true},
      {"open read-only", [](Ops& o) { return o.OpenFile(1, "f", 0); }, true},
      {"stat", [&](Ops& o) { return o.GetFileStat(1, "f", &stat); }, true},
      {"pread", [&](Ops& o) { return o.Pread(3, 0, 8, buf); }, true},
      {"read", [&](Ops& o) { return o.Read(3, 8, buf); }, true},
      {"close", [](Ops& o) { return o.CloseFile(3); }, true},
      {"open read-write (a lock file)", [](Ops& o) { return o.OpenFile(1, "LOCK", 1); }, false},
      {"open write-only", [](Ops& o) { return o.OpenFile(1, "f", 2); }, false},
      {"append", [&](Ops& o) { return o.Append(3, buf, 8); }, false},
      {"create fs", [](Ops& o) { return o.CreateFS(1, "fs"); }, false},
      {"delete fs", [](Ops& o) { return o.DeleteFS(1, "fs"); }, false},
      {"create dir", [](Ops& o) { return o.CreateDirectory(1, "index-1"); }, false},
      {"delete dir", [](Ops& o) { return o.DeleteDirectory(1, "index-1"); }, false},
      {"create file", [](Ops& o) { return o.CreateFile(1, "f"); }, false},
      {"delete file", [](Ops& o) { return o.DeleteFile(1, "f"); }, false},
      {"rename file (LOG aside)", [](Ops& o) { return o.RenameFile(1, "LOG", "LOG.old"); }, false},
      {"rename dir", [](Ops& o) { return o.RenameDirectory(1, "a", "b"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // Each case gets a new wrapper and a counter at zero, so one call cannot hide behind another's
    // count.
    auto ops = ReadOnlyClientOps(std::make_unique<CountingOps>(&calls));
    const int64_t r = c.call(*ops);
    EXPECT_EQ(r, c.passes ? 7 : -error::kErrorClientNotSupported);
    // The return value alone would not show that a refused change stayed away from the client; the
    // count of 0 does.
    EXPECT_EQ(calls, c.passes ? 1 : 0);
  }
}

TEST(StreamSlotDbTest, AnswerFramesRoundTripAndIncompleteAnswersAreRefused) {
  slotdbpb::RegionBlock b;
  b.mutable_chunk()->set_chunk_id(77);
  std::string whole;
  PutRecordFrame(&whole, DataIndexKey(2, 9, 4, false), b.SerializeAsString());
  PutRecordFrame(&whole, ChunkListKey(2, 0, 1), EncodedChunkList({11, 12}));
  PutRecordFrame(&whole, ChunkIdKey('I', 2, 20), EncodedChunkList({20}));
  // The offset where the end frame begins, used below to cut it off or to replace it.
  const size_t records_end = whole.size();
  PutEndFrame(&whole, 3);

  RegionRecords r;
  ASSERT_EQ(ParseRecordFrames(whole, 2, &r), "");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].lba, 9u);
  EXPECT_EQ(r.entries[0].block.chunk().chunk_id(), 77u);
  ASSERT_EQ(r.wal_lists.size(), 1u);
  EXPECT_EQ(r.wal_lists[0].second, (std::vector<uint64_t>{11, 12}));
  EXPECT_EQ(r.released, std::vector<uint64_t>{20});
  // A region without records is still a complete answer: just the 12-byte end frame with count 0.
  std::string none;
  PutEndFrame(&none, 0);
  ASSERT_EQ(ParseRecordFrames(none, 2, &r), "");
  // r still held the entry from the parse above, so this also checks that each parse starts from
  // empty records.
  EXPECT_TRUE(r.entries.empty());

  // Three whole records followed by a count of 4, as if one had been lost on the way.
  std::string wrong_count = whole.substr(0, records_end);
  PutEndFrame(&wrong_count, 4);
  // A well-formed answer whose single record belongs to region 3; read for region 2, it is refused
  // for its content and not for its framing.
  std::string other_region;
  PutRecordFrame(&other_region, DataIndexKey(3, 9, 4, false), b.SerializeAsString());
  PutEndFrame(&other_region, 1);
  struct Case {
    const char* name;
    std::string answer;
  };
  // Ten bytes hold the first key length and six bytes of the key. Taking three bytes off the end
  // leaves 9 of the end frame's 12: the mark is whole and the count is not.
  const Case cases[] = {
      {"nothing (the helper died first)", ""},
      {"cut inside a record", whole.substr(0, 10)},
      {"records without the end frame", whole.substr(0, records_end)},
      {"end frame cut", whole.substr(0, whole.size() - 3)},
      {"a record count that differs", wrong_count},
      {"bytes after the end frame", whole + "x"},
      {"a record of another region", other_region},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(ParseRecordFrames(c.answer, 2, &r), "");
  }
  // Asked for, another region's records say what it names.
  OtherRegions others;
  // The same bytes that were refused above are accepted once there is a place for other regions'
  // records.
  ASSERT_EQ(ParseRecordFrames(other_region, 2, &r, &others), "");
  EXPECT_TRUE(r.entries.empty());
  // LiveNamer answers with the number of the region that names the chunk, here 3.
  EXPECT_EQ(others.LiveNamer(77), 3);
}

TEST(StreamSlotDbTest, SettingsThatCouldReachTheConfigurationAreRefused) {
  StreamDbOptions o;
  EXPECT_EQ(CheckStreamDbOptions(o), "");
  const std::string config = StreamDbConfig(o);
  // The newlines on both sides make the search match a whole line, so a longer key or value would
  // not pass.
  EXPECT_NE(config.find("\nfm_addr_list = 127.0.0.1:9399\n"), std::string::npos);
  EXPECT_NE(config.find("\ndb_fs_type = 0\n"), std::string::npos);
  EXPECT_NE(config.find("\ncc_fc_use_rdma = false\n"), std::string::npos);
  struct Case {
    const char* name;
    std::function<void(StreamDbOptions*)> change;
  };
  // In the first case the newline would add a second db_fs_type line to the configuration, which
  // is what the character check prevents.
  const Case cases[] = {
      {"a second line in the fs masters", [](StreamDbOptions* s) { s->fm_addr_list = "1.2.3.4:1\ndb_fs_type = 1"; }},
      {"no fs master", [](StreamDbOptions* s) { s->fm_addr_list = ""; }},
      {"a chunk store with a space", [](StreamDbOptions* s) { s->cm_addr_list = "127.0.0.1:1 x"; }},
      {"a file system below another", [](StreamDbOptions* s) { s->meta_fs = "a/b"; }},
      {"the parent directory", [](StreamDbOptions* s) { s->meta_fs = ".."; }},
      {"pool 0", [](StreamDbOptions* s) { s->meta_pool_id = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDbOptions bad;
    // Changes one field of options that are otherwise the accepted defaults, so the refusal must
    // be due to that field.
    c.change(&bad);
    EXPECT_NE(CheckStreamDbOptions(bad), "");
  }
  // The helper's command line carries the slot as a number and the place
  // as configured.
  o.program = "/x/gcserver_standin";
  // The last argument is left at its default, so the flag for other regions is not part of this
  // command line.
  const std::vector<std::string> args = HelperArguments(o, 3, 12);
  EXPECT_EQ(args[0], "/x/gcserver_standin");
  EXPECT_EQ(args[1], "--read_slot_db");
  EXPECT_EQ(args[2], "--slot=3");
  EXPECT_EQ(args[3], "--region=12");
}

// The facade's databases on its local backend, below a directory of the
// case's own (the backend's tree is relative to the working directory).
class SlotDbFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    dir_ = std::filesystem::path(::testing::TempDir()) / ("gcs_facade_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Comes before GlobalInit and any open, because the local backend puts its tree below the
    // current directory.
    std::filesystem::current_path(dir_);
    // The file system layer keeps global state, so each case starts and ends with a reset and does
    // not inherit from the one before.
    kdb::FS::ResetForTest();
    Configs conf("quarnode");
    // ScanSlotDb refuses to run unless this environment type is in force.
    conf.db_env_type = "VantrelEnv";
    ASSERT_EQ(kdb::FS::GlobalInit(conf, 1), 0);
  }
  void TearDown() override {
    // Goes from the inside out: database, environment, file system layer, then the directory. The
    // null checks cover a case that failed before OpenAsServer had set both.
    if (db_) db_->Close().PermitUncheckedError();
    db_.reset();
    if (options_) kdb::VantrelEnv::ReleaseEnv(options_->env);
    options_.reset();
    kdb::FS::GlobalShut();
    kdb::FS::ResetForTest();
    // Leaves the directory before deleting it, so the process is never left with a working
    // directory that is gone.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  // Opens slot `slot`'s database as the server does, and keeps it open.
  void OpenAsServer(int32_t slot) {
    // Kept as a member because the open database works through this environment until TearDown
    // releases it.
    options_ = std::make_unique<kdb::Options>(1, "standin_meta");
    ASSERT_TRUE(options_->env && options_->env->err() == 0);
    ASSERT_TRUE(kdb::DB::Open(*options_, slot, &db_).ok());
  }
  void Put(const std::string& key, const std::string& value) {
    // A failed ASSERT returns from this helper only; the case is marked as failed but runs on.
    ASSERT_TRUE(db_->Put(kdb::kDefaultWriteOptions, key, value).ok());
  }

  // Every file and directory below the case's directory, with its size.
  std::map<std::string, uintmax_t> Tree() const {
    std::map<std::string, uintmax_t> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      // The size is recorded as well as the name, so an append to an existing file would show up
      // in a comparison.
      out[e.path().string()] = e.is_regular_file() ? e.file_size() : 0;
    }
    return out;
  }

  // Takes the helper's path without a process: every record is framed, counted, closed with an end
  // frame and parsed again. Scanning and the answer format are thus tested together.
  static std::string Scan(int32_t slot, int64_t region, RegionRecords* r, OtherRegions* others = nullptr) {
    std::string answer;
    uint64_t n = 0;
    const std::string why = ScanSlotDb(
        1, "standin_meta", slot, region,
        [&](std::string_view k, std::string_view v) {
          PutRecordFrame(&answer, k, v);
          ++n;
        },
        others != nullptr);
    // As in the helper, a failed scan gets no end frame; its reason is returned as it is.
    if (!why.empty()) return why;
    PutEndFrame(&answer, n);
    return ParseRecordFrames(answer, region, r, others);
  }

  std::filesystem::path old_cwd_, dir_;
  std::unique_ptr<kdb::Options> options_;
  std::shared_ptr<kdb::DB> db_;
};

TEST_F(SlotDbFacadeTest, ReadsTheSlotNumbersDatabaseWhileTheServerHoldsItAndWritesNothing) {
  OpenAsServer(3);
  slotdbpb::RegionBlock b;
  b.mutable_chunk()->set_chunk_id(77);
  b.mutable_chunk()->set_chunk_lba(5);
  Put(DataIndexKey(2, 9, 4, false), b.SerializeAsString());
  Put(DataIndexKey(3, 1, 1, false), b.SerializeAsString());
  Put(ChunkListKey(2, 0, 1), EncodedChunkList({11, 12}));
  // Moves the three records above into a table file, so the read has to combine table data with
  // the later records from the log.
  ASSERT_TRUE(db_->Flush(rocksdb::FlushOptions()).ok());
  // Only in the server's write-ahead log.
  Put(DataIndexKey(2, 9, 6, true), "");
  Put(ChunkIdKey('H', 2, 40), EncodedChunkList({40, 41}));
  // Belongs to region 3, so gc_last of region 2 must stay empty further down.
  Put(RegionPrefix('J', 3), EncodedChunkList({99}));

  // Taken while the server has the database open, so its own lock and log files are part of the
  // comparison.
  const auto before = Tree();
  RegionRecords r;
  ASSERT_EQ(Scan(3, 2, &r), "");
  // Version 4 and the deletion at version 6 of the same address; region 3's entry is left out.
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].version, 4);
  EXPECT_EQ(r.entries[0].block.chunk().chunk_lba(), 5u);
  EXPECT_TRUE(r.entries[1].deletion);
  ASSERT_EQ(r.wal_lists.size(), 1u);
  EXPECT_EQ(r.gc_appended, (std::vector<uint64_t>{40, 41}));
  EXPECT_TRUE(r.gc_last.empty());
  // No lock, no info log, nothing moved aside.
  EXPECT_EQ(Tree(), before);

  // What the server writes later, the next read sees.
  Put(ChunkIdKey('I', 2, 20), EncodedChunkList({20}));
  // r is used again, so this also shows that a scan replaces the earlier records and does not add
  // to them.
  ASSERT_EQ(Scan(3, 2, &r), "");
  EXPECT_EQ(r.released, std::vector<uint64_t>{20});

  // With the other regions: what region 3 names, until it is marked deleted.
  OtherRegions others;
  ASSERT_EQ(Scan(3, 2, &r, &others), "");
  EXPECT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.released, std::vector<uint64_t>{20});
  // Region 2 names chunk 77 as well, but its records go to r; the namer found here is region 3
  // through its own entry.
  EXPECT_EQ(others.LiveNamer(77), 3);
  EXPECT_EQ(others.LiveNamer(99), 3);
  // Chunk 11 stands only in region 2's list, and 0 means that no other live region names it.
  EXPECT_EQ(others.LiveNamer(11), 0);
  slotdbpb::RegionMeta gone;
  gone.set_region_sn(3);
  gone.mutable_deleted()->set_deleted(true);
  // Only the region's meta record is added; its entry for chunk 77 stays in the database. The 0
  // below therefore comes from the deletion mark.
  Put(RegionPrefix('@', 3), gone.SerializeAsString());
  ASSERT_EQ(Scan(3, 2, &r, &others), "");
  EXPECT_EQ(others.LiveNamer(77), 0);

  // A slot without a database: refused, and no directory made for it.
  const auto with_slot_3 = Tree();
  // The failed open is tried five times, so this line takes at least 800 ms.
  EXPECT_NE(Scan(4, 2, &r), "");
  EXPECT_EQ(Tree(), with_slot_3);
  // Slot 0 is turned down before anything is mounted or opened, so it costs no attempts.
  EXPECT_NE(Scan(0, 2, &r), "");
}

// A chunk can be named by a region of another slot of the node: with the
// other regions asked for, every other slot database at the root is read
// too, and one that cannot be read fails the read.
TEST_F(SlotDbFacadeTest, OtherRegionsIncludeTheNodesOtherSlotDatabases) {
  OpenAsServer(3);
  slotdbpb::RegionBlock b;
  b.mutable_chunk()->set_chunk_id(77);
  Put(DataIndexKey(2, 9, 4, false), b.SerializeAsString());
  // Slot 5, held open by the server too: region 7 names chunks 88 and 66.
  kdb::Options five(1, "standin_meta");
  ASSERT_TRUE(five.env && five.env->err() == 0);
  std::shared_ptr<kdb::DB> db5;
  ASSERT_TRUE(kdb::DB::Open(five, 5, &db5).ok());
  // Reuses the message: region 2's record was serialized with 77 already, so only slot 5's entry
  // carries 88.
  b.mutable_chunk()->set_chunk_id(88);
  ASSERT_TRUE(db5->Put(kdb::kDefaultWriteOptions, DataIndexKey(7, 1, 1, false), b.SerializeAsString()).ok());
  ASSERT_TRUE(db5->Put(kdb::kDefaultWriteOptions, ChunkListKey(7, 0, 1), EncodedChunkList({66})).ok());
  // The fixture closes only the slot it opened itself, so slot 5 has to be closed here before
  // TearDown shuts the file system layer down.
  auto close5 = [&] {
    if (db5) db5->Close().PermitUncheckedError();
    db5.reset();
    kdb::VantrelEnv::ReleaseEnv(five.env);
  };

  // Names at the root that are no slot database are passed over.
  std::filesystem::path root;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    // The root is found as the parent of index-3, so the test does not depend on how the local
    // backend lays out pools and file systems.
    if (e.is_directory() && e.path().filename() == "index-3") root = e.path().parent_path();
  }
  // With an empty root the directories below would be made in the working directory, and the scan
  // would never meet them.
  ASSERT_FALSE(root.empty());
  // The names fail in turn for having no digits, for a character that is no digit, for a number
  // below 1 and for lacking the prefix.
  for (const char* name : {"index-", "index-x1", "index-0", "slots"}) std::filesystem::create_directories(root / name);

  RegionRecords r;
  OtherRegions others;
  ASSERT_EQ(Scan(3, 2, &r, &others), "");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(others.LiveNamer(88), 7);
  EXPECT_EQ(others.LiveNamer(66), 7);
  // Only region 2 names chunk 77, and it is the region being read, so it does not count among the
  // others.
  EXPECT_EQ(others.LiveNamer(77), 0);
  // The job's slot read alone does not need the others.
  std::filesystem::create_directories(root / "index-9");
  EXPECT_EQ(Scan(3, 2, &r), "");
  // index-9 passes the name check but holds no database. It comes after index-5 in slot order, so
  // slot 5 has been read by the time the open fails and the whole result is refused.
  const std::string why = Scan(3, 2, &r, &others);
  EXPECT_NE(why.find("index-9"), std::string::npos) << why;
  close5();
}

}  // namespace
}  // namespace zelbo::tolm::tools::gcserver
