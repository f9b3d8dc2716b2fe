/*
 * Runs the same configuration group through the shell reader and the C++ reader and compares their
 * text. ShellGroup starts bash on the script and returns its output and exit status, while
 * SingleNodeConf is called in this process. The first test holds both to expected text, or to
 * failure, on a fixture file; the second fills the tree's own file with generated values and
 * compares the two readers with each other.
 */
#include "common/testing/single_node_conf.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace zelbo::tolm::common::test {
namespace {

const std::string kShellReader = std::string(QN_SOURCE_DIR) + "/scripts/lib/single_node.sh";

// Single quotes keep a shell from expanding anything inside. A quote in the text closes the
// string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What the scripts' reader prints for `group` of the file at `path`, and
// its exit status.
std::string ShellGroup(const std::string& path, const std::string& group, const SingleNodeConf::Values& values,
                       int* status) {
  // Two shells parse this: popen's shell removes the outer quoting and bash the inner one around
  // the path. The word "reader" becomes $0, so that "$@" starts at the group.
  std::string cmd =
      "bash -c " +
      Quote("source " + kShellReader + " && SINGLE_NODE_CONF=" + Quote(path) + " && single_node_group \"$@\"") +
      " reader " + Quote(group);
  for (const auto& [name, value] : values) cmd += " " + Quote(name + "=" + value);
  cmd += " 2>/dev/null";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // A status of -1 equals neither the 0 nor the 2 the tests expect, so a shell that could not
  // start fails every case.
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  // Read to the end before pclose, appending by count because fread adds no terminating null.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The process id keeps test processes running side by side apart; a second call in one process
// overwrites the first file. The temporary stream closes at the end of its statement, so the text
// is written before a reader opens the path.
std::string WriteFixture(const std::string& text) {
  const std::string path = ::testing::TempDir() + "single_node_" + std::to_string(getpid()) + ".conf";
  std::ofstream(path) << text;
  return path;
}

// The names data_port and signal_threads have no default here: they are derived, 20000 giving
// 20001 and 2 workers giving 4.
const char* const kFixture =
    "; a comment\n"
    "[defaults]\n"
    "addr = 127.0.0.1\n"
    "workers = 2\n"
    "empty =\n"
    "\n"
    "[doors]\n"
    "qn_cntl_port = {cntl_port}\n"
    "qn_data_port = {data_port}\n"
    "qn_signal_threads_max = {signal_threads}\n"
    "qn_cpu_set = {empty}\n"
    "; between lines\n"
    "data_network_addr = {addr}\n"
    "[braces]\n"
    "qn_cpu_set = {Not_a_name} [{cpu}] {}\n"
    "[other]\n"
    "qn_io_threads = 1\n";

// Both readers give the same lines for the same group and values, or both
// fail: a reader that drifts from the other would give the scripts' stack
// and the C++ tests' servers different configurations.
TEST(SingleNodeConf, BothReadersFillAGroupAlike) {
  const std::string path = WriteFixture(kFixture);
  struct Case {
    const char* what;
    std::string group;
    SingleNodeConf::Values values;
    std::string want;  // empty: both readers fail
  } cases[] = {
      {"defaults and derived values",
       "doors",
       {{"cntl_port", "20000"}},
       "qn_cntl_port = 20000\nqn_data_port = 20001\nqn_signal_threads_max = 4\nqn_cpu_set =\n"
       "data_network_addr = 127.0.0.1\n"},
      {"given values win over defaults and derivations",
       "doors",
       {{"cntl_port", "1"}, {"data_port", "7"}, {"workers", "1"}, {"addr", "127.0.0.2"}},
       "qn_cntl_port = 1\nqn_data_port = 7\nqn_signal_threads_max = 2\nqn_cpu_set =\ndata_network_addr = 127.0.0.2\n"},
      {"only lower-case names are filled", "braces", {{"cpu", "3"}}, "qn_cpu_set = {Not_a_name} [3] {}\n"},
      {"the group ends at the next", "other", {}, "qn_io_threads = 1\n"},
      {"a value missing", "doors", {}, ""},
      {"a count that is no number", "doors", {{"cntl_port", "1"}, {"workers", "a[$(id)]"}}, ""},
      {"a group missing", "nope", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int status = 0;
    const std::string shell = ShellGroup(path, c.group, c.values, &status);
    std::string cc;
    if (c.want.empty()) {
      // The C++ reader reports failure as a nonfatal test failure, which is caught here; the empty
      // substring accepts any message.
      EXPECT_NONFATAL_FAILURE(cc = SingleNodeConf(path).Group(c.group, c.values), "");
      // Exactly 2, since a script that cannot be sourced also gives a nonzero status.
      EXPECT_EQ(status, 2) << shell;
      EXPECT_EQ(cc, "");
    } else {
      cc = SingleNodeConf(path).Group(c.group, c.values);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(shell, c.want);
      EXPECT_EQ(cc, c.want);
    }
  }
  std::remove(path.c_str());
}

// The tree's own file: every group reads alike through both readers, given
// a value for each name it holds.
TEST(SingleNodeConf, TheTreesFileReadsAlikeThroughBothReaders) {
  std::ifstream in(QN_SINGLE_NODE_CONF);
  ASSERT_TRUE(in) << QN_SINGLE_NODE_CONF;
  std::vector<std::string> groups;
  SingleNodeConf::Values values;
  const std::regex name(R"(\{([a-z_]+)\})");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') groups.push_back(line.substr(1, line.size() - 2));
    for (std::sregex_iterator m(line.begin(), line.end(), name), end; m != end; ++m)
      values[(*m)[1]] = "v" + (*m)[1].str();
  }
  // These two feed calculations, so they must be numbers, not "v" texts. Erasing the derived names
  // makes both readers compute them instead of taking given values.
  values["cntl_port"] = "20000";
  values["workers"] = "3";
  values.erase("data_port");
  values.erase("signal_threads");
  // Without a minimum, a file whose headers were not recognized would pass with the loop never
  // run.
  ASSERT_GE(groups.size(), 10u);
  for (const std::string& group : groups) {
    SCOPED_TRACE(group);
    int status = 0;
    const std::string shell = ShellGroup(QN_SINGLE_NODE_CONF, group, values, &status);
    EXPECT_EQ(status, 0);
    // Two empty results would compare equal below.
    EXPECT_FALSE(shell.empty());
    EXPECT_EQ(SingleNodeConf().Group(group, values), shell);
  }
}

}  // namespace
}  // namespace zelbo::tolm::common::test
