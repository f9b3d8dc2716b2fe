/*
 * Runs tables of inputs through ParseSlots, CheckOptions and LoadSpaceConfig, accepted and refused
 * ones side by side. A refused case names a fragment of the expected reason, so a case that fails
 * for another rule than the intended one is noticed. The cases of a table do not depend on each
 * other: each starts from fresh values, and the configuration files go to a temporary directory
 * under names of their own.
 */
#include "tools/quarhead_standin/standin_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zelbo::tolm::tools::standin {
namespace {

TEST(StandinConfig, ParseSlots) {
  struct Case {
    const char* text;
    std::vector<int32_t> slots;  // empty: refused
    const char* reason;
  };
  // Several cases sit on a limit: 2147483647 is the last slot an int32 holds, and a range ending
  // one higher is refused as no range. That test comes before the count, so "1-2147483648" does
  // not report too many slots.
  const std::vector<Case> cases = {
      {"1-4", {1, 2, 3, 4}, ""},
      {"3", {3}, ""},
      {"7,1,2", {1, 2, 7}, ""},
      {"1-3, 8,2", {1, 2, 3, 8}, ""},
      {"2147483647", {2147483647}, ""},
      {"0", {}, "slots start at 1"},
      {"0-3", {}, "slots start at 1"},
      {"-3", {}, "slots start at 1"},
      {"4-1", {}, "not a range"},
      {"1-2147483648", {}, "not a range"},
      {"1-70000", {}, "more than 65536"},
      {"1,,2", {}, "neither a slot nor a range"},
      {"a-b", {}, "neither a slot nor a range"},
      {"", {}, "neither a slot nor a range"},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> slots;
    std::string why;
    const bool ok = ParseSlots(c.text, &slots, &why);
    // An empty expected list can stand for a refusal because ParseSlots never succeeds without at
    // least one slot.
    EXPECT_EQ(!c.slots.empty(), ok) << c.text << ": " << why;
    if (ok) {
      EXPECT_EQ(c.slots, slots) << c.text;
    } else {
      EXPECT_NE(std::string::npos, why.find(c.reason)) << c.text << ": " << why;
    }
  }
}

TEST(StandinConfig, CheckOptions) {
  struct Case {
    const char* what;
    // Changes default options, so a refusal comes from the edit alone; the "defaults" case shows
    // that the starting point passes.
    std::function<void(StandinOptions&)> edit;
    const char* reason;  // "": accepted
  };
  // The keepalive cases lean on the default ttl of 12000, whose third is 4000. With a ttl of 120
  // the derived period is 10, well below 40. Changing the default ttl means changing these
  // numbers.
  const std::vector<Case> cases = {
      {"defaults", [](StandinOptions&) {}, ""},
      {"free port", [](StandinOptions& o) { o.listen = "127.0.0.1:0"; }, ""},
      {"other loopback", [](StandinOptions& o) { o.listen = "127.0.0.2:9001"; }, ""},
      {"remote refused", [](StandinOptions& o) { o.listen = "192.168.1.20:9001"; }, "--allow_remote"},
      {"remote allowed",
       [](StandinOptions& o) {
         o.listen = "192.168.1.20:9001";
         o.allow_remote = true;
       },
       ""},
      {"wildcard", [](StandinOptions& o) { o.listen = "0.0.0.0:9001"; }, "no address a server can reach"},
      {"host name", [](StandinOptions& o) { o.listen = "localhost:9001"; }, "is not ip:port"},
      {"bad port", [](StandinOptions& o) { o.listen = "127.0.0.1:65536"; }, "is not ip:port"},
      {"bad leader", [](StandinOptions& o) { o.leader = "127.0.0.1:0"; }, "leader"},
      {"bad reap node", [](StandinOptions& o) { o.reap_node = "x"; }, "reap_node"},
      {"ttl 0", [](StandinOptions& o) { o.ttl_ms = 0; }, "--allow_kill_ttl"},
      {"ttl 99", [](StandinOptions& o) { o.ttl_ms = 99; }, "--allow_kill_ttl"},
      {"ttl 0 allowed",
       [](StandinOptions& o) {
         // Also shows that the ttl/3 rule is skipped for 0: the derived period of 1000 could not
         // stay below a third of nothing.
         o.ttl_ms = 0;
         o.allow_kill_ttl = true;
       },
       ""},
      {"keepalive at ttl/3", [](StandinOptions& o) { o.stream_keepalive_ms = 4000; }, "below ttl_ms/3"},
      {"keepalive below ttl/3", [](StandinOptions& o) { o.stream_keepalive_ms = 3999; }, ""},
      {"default keepalive of a short ttl", [](StandinOptions& o) { o.ttl_ms = 120; }, ""},
      {"slot 0", [](StandinOptions& o) { o.slots = {0}; }, "slots start at 1"},
      {"bad space config", [](StandinOptions& o) { o.space_config.set_version(0); }, "space config: version"},
      {"no server expected", [](StandinOptions& o) { o.expect_servers = 0; }, "expect_servers"},
      {"three servers expected", [](StandinOptions& o) { o.expect_servers = 3; }, ""},
      {"stream databases", [](StandinOptions& o) { o.db_fs = "stream"; }, ""},
      {"unknown databases", [](StandinOptions& o) { o.db_fs = "nfs"; }, "db_fs: want local or stream"},
  };
  for (const Case& c : cases) {
    StandinOptions o;
    c.edit(o);
    const std::string why = CheckOptions(o);
    // Accepted cases need an exact comparison, since searching for an empty fragment succeeds in
    // every text and would hide a refusal.
    if (*c.reason == '\0') {
      EXPECT_EQ("", why) << c.what;
    } else {
      EXPECT_NE(std::string::npos, why.find(c.reason)) << c.what << ": " << why;
    }
  }
}

TEST(StandinConfig, SpaceConfigFiles) {
  // A writable array, because mkdtemp replaces the X's in place with the name it made.
  char tmpl[] = "/tmp/standin_space_XXXXXX";
  // Ends the test on failure, as the cases below have nowhere to write their files.
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  struct Case {
    const char* text;
    const char* reason;  // "": accepted
  };
  // The third case has a negative meta pool but a data pool, and either kind is enough. 2147483648
  // is 2^31, the first space id refused.
  const std::vector<Case> cases = {
      {"version: 3 space_id: 9 space_name: \"s\" meta_pool_id: 4 meta_fs: \"m\"", ""},
      {"version: 1 space_id: 1 space_name: \"s\" data_pools: [2, 3] meta_fs: \"m\"", ""},
      {"version: 1 space_id: 1 space_name: \"s\" meta_pool_id: -1 data_pools: 2 meta_fs: \"m\"", ""},
      {"version: 1 space_id: oops", "line 1:"},
      {"no_such_field: 1", "line 1:"},
      {"version: 0 space_id: 1 space_name: \"s\" meta_pool_id: 1 meta_fs: \"m\"", "version"},
      {"version: 1 space_id: 1 meta_pool_id: 1 meta_fs: \"m\"", "space_name"},
      {"version: 1 space_id: 1 space_name: \"s\" meta_fs: \"m\"", "meta_pool_id"},
      {"version: 1 space_id: 0 space_name: \"s\" meta_pool_id: 1 meta_fs: \"m\"", "space_id is 0"},
      {"version: 1 space_id: 2147483648 space_name: \"s\" meta_pool_id: 1 meta_fs: \"m\"", "below 2^31"},
      {"version: 1 space_id: 1 space_name: \"s\" meta_pool_id: 1 meta_fs: \"a/b\"", "meta_fs"},
      {"version: 1 space_id: 1 space_name: \"s\" meta_pool_id: 1 meta_fs: \"..\"", "meta_fs"},
      {"version: 1 space_id: 1 space_name: \"s\" meta_pool_id: 1", "meta_fs"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir + "/space" + std::to_string(n++) + ".textproto";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before LoadSpaceConfig opens it.
    std::ofstream(path) << c.text;
    slotmasterpb::SpaceConfig config;
    std::string why;
    const bool ok = LoadSpaceConfig(path, &config, &why);
    if (*c.reason == '\0') {
      EXPECT_TRUE(ok) << c.text << ": " << why;
      // What was loaded must still pass the check by itself, which ties the result to *config and
      // not only to the return value.
      EXPECT_EQ("", CheckSpaceConfig(config));
    } else {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_NE(std::string::npos, why.find(path)) << why;  // the file is named
      EXPECT_NE(std::string::npos, why.find(c.reason)) << c.text << ": " << why;
    }
  }
  std::string why;
  slotmasterpb::SpaceConfig config;
  // Covers the branch where the file cannot be opened, which the table does not reach because it
  // writes each file first.
  EXPECT_FALSE(LoadSpaceConfig(dir + "/missing", &config, &why));
  EXPECT_NE(std::string::npos, why.find(dir + "/missing")) << why;
  // Reached also after failed cases, as EXPECT macros do not leave the test.
  std::filesystem::remove_all(dir);

  // The built-in configuration never passes through a file, so it is checked directly.
  EXPECT_EQ("", CheckSpaceConfig(DefaultSpaceConfig()));
}

}  // namespace
}  // namespace zelbo::tolm::tools::standin
