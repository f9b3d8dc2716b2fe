#include "tools/quarhead_standin/standin_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zelbo::tolm::tools::standin {
namespace {

class StandinStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/standin_statefile_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(StandinStateTest, RoundTripReplacesTheFileWhole) {
  const std::string path = StateFilePath(dir_ + "/new");  // the directory is made
  StandinState s;
  s.view_version = 1797517806;
  s.slots_by_host[common::ServerAddress("127.0.0.1", 9050)] = {1, 2, 3, 4};
  s.slots_by_host[common::ServerAddress("10.0.0.2", 9051)] = {};
  s.region_versions[-5] = 3;
  s.region_versions[1LL << 40] = 1LL << 50;
  std::string why;
  ASSERT_TRUE(SaveState(path, s, &why)) << why;
  StandinState back;
  bool found = false;
  ASSERT_TRUE(LoadState(path, &back, &found, &why)) << why;
  EXPECT_TRUE(found);
  EXPECT_EQ(s, back);

  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat((dir_ + "/new").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  // A left-over temporary file (even a link) is replaced, never written through.
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(0, ::symlink(victim.c_str(), (path + ".tmp").c_str()));
  s.view_version += 1;
  ASSERT_TRUE(SaveState(path, s, &why)) << why;
  ASSERT_TRUE(LoadState(path, &back, &found, &why)) << why;
  EXPECT_EQ(s, back);
  std::ifstream v(victim);
  std::string content;
  v >> content;
  EXPECT_EQ("keep", content);
}

TEST_F(StandinStateTest, MissingFileIsNoStateAndDamagedFileIsAnError) {
  StandinState s;
  s.view_version = 77;
  bool found = true;
  std::string why;
  EXPECT_TRUE(LoadState(dir_ + "/none", &s, &found, &why)) << why;
  EXPECT_FALSE(found);
  EXPECT_EQ(77, s.view_version);

  struct Case {
    const char* text;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"", "incomplete"},
      {"something else\n", "line 1: not a stand-in state file"},
      {"quarhead_standin state 1\n", "incomplete"},
      {"quarhead_standin state 1\nview_version 0\n", "line 2: bad view_version"},
      {"quarhead_standin state 1\nview_version 5 6\n", "line 2: unknown line"},
      {"quarhead_standin state 1\nview_version 5\nhost 127.0.0.1:0 1\n", "line 3: bad host"},
      {"quarhead_standin state 1\nview_version 5\nhost 127.0.0.1:1 0-2\n", "line 3: slots"},
      {"quarhead_standin state 1\nview_version 5\nhost 127.0.0.1:1 1\nhost 127.0.0.1:1 2\n", "line 4: host listed"},
      {"quarhead_standin state 1\nview_version 5\nregion 1 x\n", "line 3: bad region"},
      {"quarhead_standin state 1\nview_version 5\nregion 1 2 3\n", "line 3: trailing"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir_ + "/s" + std::to_string(n++);
    std::ofstream(path) << c.text;
    StandinState out;
    EXPECT_FALSE(LoadState(path, &out, &found, &why)) << c.text;
    EXPECT_NE(std::string::npos, why.find(path)) << why;
    EXPECT_NE(std::string::npos, why.find(c.reason)) << c.text << ": " << why;
  }
}

}  // namespace
}  // namespace zelbo::tolm::tools::standin
