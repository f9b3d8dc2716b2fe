/*
 * Runs the state file helpers against a real temporary directory, made anew for each test.
 * Replacement is checked by planting obstacles at the temporary name and then looking at the
 * contents, the file type and mode, and the error text. Reading is checked with a table of file
 * texts and a callback that records the lines it is handed.
 */
#include "tools/standin_common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/testing/temp_dir.h"

namespace zelbo::tolm::tools::standin_common {
namespace {

// A file that cannot be opened reads as "", the same as an empty one.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StandinFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::MakeTempDir("standin_files"); }
  void TearDown() override { test::RemoveTempDir(dir_); }
  std::string dir_;
};

// Whatever a crash or a hostile user left at the temporary name, the new
// contents land whole in the file, and nothing is written through a link.
TEST_F(StandinFilesTest, ReplacesWholeWhateverLiesAtTheTemporaryName) {
  const std::string path = dir_ + "/state";
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  // `leave` plants the obstacle at the temporary name just before the replacement runs.
  struct Case {
    const char* name;
    void (*leave)(const std::string& tmp, const std::string& victim);
  };
  const Case cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}},
      {"a torn file", [](const std::string& tmp, const std::string&) { std::ofstream(tmp) << "half"; }},
      {"a link to another file",
       [](const std::string& tmp, const std::string& victim) { ASSERT_EQ(0, ::symlink(victim.c_str(), tmp.c_str())); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    c.leave(path + ".tmp", victim);
    // The round number makes each case's data differ, so contents kept from the round before would
    // not pass. The 100000 bytes make the new file far longer than the planted "half".
    const std::string data = "round " + std::to_string(++round) + "\n" + std::string(100000, 'x');
    std::string error;
    ASSERT_TRUE(ReplaceFile(path, data, &error)) << c.name << ": " << error;
    EXPECT_EQ(data, Read(path)) << c.name;
    EXPECT_EQ("keep", Read(victim)) << c.name;
    // symlink_status looks at the name itself, so a left-over link counts as existing whatever it
    // points to.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".tmp"))) << c.name;
    struct stat st {};
    // lstat, so that a link at `path` would show as a link and not as its target.
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(0600u, st.st_mode & 0777) << c.name;
  }
}

TEST_F(StandinFilesTest, AFailureLeavesTheOldFileAndNamesWhatFailed) {
  const std::string path = dir_ + "/state";
  std::string error;
  ASSERT_TRUE(ReplaceFile(path, "old", &error)) << error;
  // A temporary name that cannot be cleared: nothing is replaced.
  ASSERT_EQ(0, ::mkdir((path + ".tmp").c_str(), 0700));
  // The unlink in the helper does not ask for directory removal, so a directory here stops it
  // before anything is opened or renamed.
  ASSERT_EQ(0, ::mkdir((path + ".tmp/x").c_str(), 0700));
  EXPECT_FALSE(ReplaceFile(path, "new", &error));
  EXPECT_EQ(0u, error.find("state " + path + ".tmp: ")) << error;
  EXPECT_EQ("old", Read(path));

  // No directory to write in.
  EXPECT_FALSE(ReplaceFile(dir_ + "/missing/state", "new", &error));
  EXPECT_EQ(0u, error.find("state directory " + dir_ + "/missing: ")) << error;
  // Here the parent is a regular file, which O_DIRECTORY refuses to open.
  EXPECT_FALSE(ReplaceFile(path + "/state", "new", &error));
  EXPECT_EQ(0u, error.find("state directory " + path + ": ")) << error;
}

TEST_F(StandinFilesTest, StateLinesAreHandedOnOrRefusedNamingTheLine) {
  const std::string path = dir_ + "/state";
  struct Case {
    const char* text;  // null: no file
    bool ok;
    const char* error;  // what follows "state <path>"
    const char* lines;  // what the reader saw, one '|' after each
  };
  // In the fourth case the empty line is handed on and so is "b" without a newline, giving
  // "a||b|". In the last, "bad" is recorded but "c" is not, as reading stops at the first refusal.
  const Case cases[] = {
      {nullptr, true, "", ""},
      {"", false, ": incomplete", ""},
      {"magic 1\n", true, "", ""},
      {"magic 1\na\n\nb", true, "", "a||b|"},
      {"magic 2\na\n", false, ": line 1: not ours", ""},
      {"magic 1\na\nbad\nc\n", false, ": line 3: bad line", "a|bad|"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's file, without which the null case would find one.
    std::filesystem::remove(path);
    if (c.text != nullptr) std::ofstream(path) << c.text;
    std::string seen;
    auto line = [&](const std::string& text) -> std::string {
      seen += text + "|";
      return text == "bad" ? "bad line" : "";
    };
    // Starts true so that the missing file case proves it gets cleared.
    bool exists = true;
    std::string error;
    const char* name = c.text == nullptr ? "(none)" : c.text;
    EXPECT_EQ(c.ok, ReadStateLines(path, "magic 1", "not ours", line, &exists, &error)) << name;
    if (c.ok) {
      EXPECT_EQ(c.text != nullptr, exists) << name;
    }
    EXPECT_EQ(c.ok ? "" : "state " + path + c.error, error) << name;
    EXPECT_EQ(c.lines, seen) << name;
  }
}

TEST_F(StandinFilesTest, ReplaceAtWorksInTheOpenDirectory) {
  const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  std::string error;
  // The explicit length 3 keeps the zero byte and the "b" after it, which a plain C string would
  // lose.
  EXPECT_TRUE(ReplaceFileAt(dir_fd, dir_, "snapshot", std::string("a\0b", 3), &error)) << error;
  EXPECT_EQ(std::string("a\0b", 3), Read(dir_ + "/snapshot"));
  ASSERT_EQ(0, ::mkdir((dir_ + "/snapshot.tmp").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((dir_ + "/snapshot.tmp/x").c_str(), 0700));
  EXPECT_FALSE(ReplaceFileAt(dir_fd, dir_, "snapshot", "new", &error));
  EXPECT_EQ(0u, error.find("state " + dir_ + "/snapshot.tmp: ")) << error;
  ::close(dir_fd);
}

}  // namespace
}  // namespace zelbo::tolm::tools::standin_common
