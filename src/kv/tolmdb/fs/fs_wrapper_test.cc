/*
 * Checks that FsWrapper passes calls on to its target and that a derived class can replace a
 * single one. A ScriptedFs target is given distinctive answers, then a table of calls is run
 * through a wrapper that overrides only Append. For each row the test compares the returned value
 * and what the target recorded, so both the way in and the way back are covered.
 */
#include "kv/tolmdb/fs/fs_wrapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kv/tolmdb/testing/scripted_fs.h"

namespace zelbo::tolm::kv::db {
namespace {

using test::ScriptedFs;

// Overrides one call; everything else must reach the target.
class FailingAppends : public FsWrapper {
 public:
  using FsWrapper::FsWrapper;
  // Ignores its arguments and never reaches the target, so a -5 can only come from here.
  int64_t Append(int, const void*, uint64_t) override { return -5; }
};

TEST(FsWrapperTest, ForwardsEveryCallItDoesNotOverride) {
  auto target = std::make_shared<ScriptedFs>();
  // Answers that differ from the interface's defaults, so a call that stops
  // at the base class shows.
  target->init_result = 7;
  target->lease_time = 9;
  target->create_fs_result = 11;
  // Results given as lists are scripted per call; one entry is enough because the table mounts
  // once.
  target->mount_results = {12};
  target->list_result = 14;
  target->is_exist_result = 15;
  target->open_result = 16;
  target->close_results = {-17};
  target->stat_result = 18;
  target->seek_result = 20;
  target->tell_result = 21;
  // The wrapper shares ownership, and the test keeps its own pointer to read the target's records.
  FailingAppends fs(target);
  EXPECT_EQ(target.get(), fs.target());

  std::vector<std::string> names;
  FileStat st;
  char buf[8] = {};
  struct Case {
    const char* name;
    // The lambdas capture by reference and run later in the loop, so names, st and buf must
    // outlive the table.
    std::function<int64_t()> call;
    int64_t result;
    ScriptedFs::Call args;  // what the target records; op "" for nothing
  };
  // Results not set above, such as -1 from DeleteFS or -9 from Pread, are what ScriptedFs answers
  // by itself. A new forwarding method needs its own row here, since nothing derives the table
  // from the interface.
  const std::vector<Case> cases = {
      {"Initialize", [&] { return fs.Initialize({}); }, 7, {"Initialize"}},
      {"Shutdown", [&] { return (fs.Shutdown(), 0); }, 0, {"Shutdown"}},
      {"GetLeaseTime", [&] { return fs.GetLeaseTime(); }, 9, {""}},
      {"CreateFS", [&] { return fs.CreateFS(2, "a"); }, 11, {"CreateFS", 0, 0, 0, "a"}},
      {"DeleteFS", [&] { return fs.DeleteFS(2, "none"); }, -1, {"DeleteFS", 0, 0, 0, "none"}},
      {"MountFS", [&] { return fs.MountFS(2, "b"); }, 12, {"MountFS", 0, 0, 0, "b"}},
      {"UnMountFS", [&] { return fs.UnMountFS(13); }, 0, {"UnMountFS", 13}},
      {"CreateDirectory", [&] { return fs.CreateDirectory(4, "d"); }, 0, {"CreateDirectory", 4, 0, 0, "d"}},
      {"DeleteDirectory", [&] { return fs.DeleteDirectory(4, "e"); }, -1, {"DeleteDirectory", 4, 0, 0, "e"}},
      {"CreateFile", [&] { return fs.CreateFile(4, "f"); }, 0, {"CreateFile", 4, 0, 0, "f"}},
      {"DeleteFile", [&] { return fs.DeleteFile(4, "g"); }, -1, {"DeleteFile", 4, 0, 0, "g"}},
      {"ListDirectory", [&] { return fs.ListDirectory(4, "h", &names); }, 14, {"ListDirectory", 4, 0, 0, "h"}},
      {"RenameFile", [&] { return fs.RenameFile(4, "i", "j"); }, -1, {"RenameFile", 4, 0, 0, "i"}},
      {"RenameDirectory", [&] { return fs.RenameDirectory(4, "k", "l"); }, -1, {"RenameDirectory", 4, 0, 0, "k"}},
      {"IsExist", [&] { return fs.IsExist(4, "m"); }, 15, {"IsExist", 4, 0, 0, "m"}},
      {"OpenFile", [&] { return fs.OpenFile(4, "n", kFileAuthWrite); }, 16, {"OpenFile", 4, 0, 2, "n"}},
      {"CloseFile", [&] { return fs.CloseFile(17); }, -17, {"CloseFile", 17}},
      {"GetFileStat", [&] { return fs.GetFileStat(4, "o", &st); }, 18, {"GetFileStat", 4, 0, 0, "o"}},
      {"Pread", [&] { return fs.Pread(19, 5, buf, 3); }, -9, {"Pread", 19, 5, 3}},
      {"Seek", [&] { return fs.Seek(20, 6); }, 20, {"Seek", 20, 6}},
      {"Tell", [&] { return fs.Tell(21); }, 21, {"Tell", 21}},
      {"Read", [&] { return fs.Read(22, buf, 4); }, -9, {"Read", 22, 0, 4}},
      {"Sync", [&] { return fs.Sync(24); }, -9, {"Sync", 24}},
      // The one call the wrapper overrides stays with it.
      {"Append", [&] { return fs.Append(23, buf, 6); }, -5, {""}},
  };
  for (const Case& c : cases) {
    // Dropping earlier records makes the count of exactly one below belong to this row alone.
    target->calls.clear();
    EXPECT_EQ(c.result, c.call()) << c.name;
    // GetLeaseTime leaves no record even though it is forwarded, so its answer 9 is the proof. For
    // Append the empty record shows that the target was not reached.
    if (c.args.op.empty()) {
      EXPECT_TRUE(target->calls.empty()) << c.name;
      continue;
    }
    // Must be an ASSERT: calls[0] is read next and would not exist if nothing had been recorded.
    ASSERT_EQ(1u, target->calls.size()) << c.name;
    const ScriptedFs::Call& got = target->calls[0];
    EXPECT_EQ(c.args.op, got.op) << c.name;
    // This is an fs id or a file id. Calls that take a pool, such as CreateFS(2, "a"), expect 0
    // here.
    EXPECT_EQ(c.args.id, got.id) << c.name;
    EXPECT_EQ(c.args.offset, got.offset) << c.name;
    EXPECT_EQ(c.args.length, got.length) << c.name;
    EXPECT_EQ(c.args.path, got.path) << c.name;
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::db
