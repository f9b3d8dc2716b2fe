/*
 * Drives one backend through a table of calls, comparing each return value and the exact text
 * printed, then checks that the caller's output objects were left alone.
 */
#include "kv/tolmdb/fs/errfs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zelbo::tolm::kv::db {
namespace {

TEST(ErrFs, EveryFileOperationFails) {
  ::testing::internal::CaptureStdout();
  // Built inside a capture because the constructor prints. That capture ends before the loop, as
  // gtest allows one stdout capture at a time.
  ErrFs fs;
  EXPECT_EQ("init errfs\n", ::testing::internal::GetCapturedStdout());

  // Non-empty and non-zero start values, so a call that cleared the list or zeroed the stat would
  // show up at the end.
  std::vector<std::string> names = {"kept"};
  FileStat st{7, 8};
  char buf[4];
  struct Case {
    const char* op;
    // int64_t takes both the int and the int64_t results; an int -1 widens to -1.
    std::function<int64_t()> call;
    int64_t result;
    const char* out;  // what the call writes to standard output
  };
  // The lambdas hold references to fs, names, st and buf, which therefore have to be declared
  // before the loop runs them. MountFS appears twice to show that pool and name don't change the
  // id. Initialize and GetLeaseTime come from the base class and give 0.
  const std::vector<Case> cases = {
      {"CreateFS", [&] { return fs.CreateFS(1, "a"); }, -1, ""},
      {"DeleteFS", [&] { return fs.DeleteFS(1, "a"); }, -1, ""},
      {"MountFS", [&] { return fs.MountFS(1, "a"); }, 1, ""},
      {"MountFS again", [&] { return fs.MountFS(9, "b"); }, 1, ""},
      {"UnMountFS", [&] { return fs.UnMountFS(1); }, -1, ""},
      {"CreateDirectory", [&] { return fs.CreateDirectory(1, "d"); }, -1, ""},
      {"DeleteDirectory", [&] { return fs.DeleteDirectory(1, "d"); }, -1, ""},
      {"CreateFile", [&] { return fs.CreateFile(1, "f"); }, -1, ""},
      {"DeleteFile", [&] { return fs.DeleteFile(1, "f"); }, -1, ""},
      {"ListDirectory", [&] { return fs.ListDirectory(1, "d", &names); }, -1, ""},
      {"RenameFile", [&] { return fs.RenameFile(1, "a", "b"); }, -1, "err rename file\n"},
      {"RenameDirectory", [&] { return fs.RenameDirectory(1, "a", "b"); }, -1, "err rename dir\n"},
      {"IsExist", [&] { return fs.IsExist(1, "a"); }, -1, "err exist\n"},
      {"OpenFile", [&] { return fs.OpenFile(1, "f", kFileAuthReadWrite); }, -1, ""},
      {"CloseFile", [&] { return fs.CloseFile(3); }, -1, ""},
      {"GetFileStat", [&] { return fs.GetFileStat(1, "f", &st); }, -1, ""},
      {"Pread", [&] { return fs.Pread(3, 0, buf, 4); }, -1, ""},
      {"Seek", [&] { return fs.Seek(3, 0); }, -1, ""},
      {"Tell", [&] { return fs.Tell(3); }, -1, ""},
      {"Read", [&] { return fs.Read(3, buf, 4); }, -1, ""},
      {"Append", [&] { return fs.Append(3, buf, 4); }, -1, ""},
      {"Initialize", [&] { return fs.Initialize({}); }, 0, ""},
      {"GetLeaseTime", [&] { return fs.GetLeaseTime(); }, 0, ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    int64_t r = c.call();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.result, r) << c.op;
    // Callers read this code as "does not exist", so a failing backend must not return it.
    EXPECT_NE(-error::kErrorInfoNotExist, r) << c.op;
    // out is a std::string, so this compares text, not pointers; an empty expectation demands
    // silence.
    EXPECT_EQ(c.out, out) << c.op;
  }
  EXPECT_EQ((std::vector<std::string>{"kept"}), names);
  EXPECT_EQ(7u, st.file_len);
  EXPECT_EQ(8u, st.last_modify);
}

}  // namespace
}  // namespace zelbo::tolm::kv::db
