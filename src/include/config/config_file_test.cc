/*
 * Tests reading an INI file into a Configs registry, and the separate check that lists a file's
 * problems without applying it. The fixture gives each test its own temporary directory; a test
 * writes a file there, builds a registry under some section name, reads the file and compares
 * members, raw text or a whole listing. Two kinds of failure are kept apart: a value that does not
 * convert leaves the entries before it applied, while a file the INI parser refuses applies
 * nothing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "config/configs.h"
#include "config/testing/config_test_util.h"

namespace zelbo::tolm {
namespace {

using test::DefaultListing;
using test::SimpleListing;

// Captures what the code under test writes to std::cerr.
class CerrCapture {
 public:
  CerrCapture() : old_(std::cerr.rdbuf(buf_.rdbuf())) {}
  // Runs while buf_ still exists, so std::cerr is never left pointing at a destroyed buffer, even
  // when a test body returns early.
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  std::string Text() const { return buf_.str(); }

 private:
  // Must stay declared before old_: members are initialized in declaration order, and old_'s
  // initializer already hands this stream's buffer to std::cerr.
  std::ostringstream buf_;
  std::streambuf* old_;
};

class ConfigFileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template has to be a writable string with the
    // X's at its end.
    std::string tmpl = ::testing::TempDir() + "config_file_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream is closed at the end of its statement, so the content is written out
  // before the path is returned. A second call with the same name replaces the file; a test that
  // keeps several passes names.
  std::string Write(const std::string& content, const std::string& name = "tolm.conf") {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  std::string dir_;
};

// One file, read by registries of different names.
TEST_F(ConfigFileReadTest, SectionPrecedenceByRegistryName) {
  // Sections apply as global, then the name up to its first dot, then the full name, and a later
  // one overrides. For quarnode.3, test_int goes 1, 2, 3, while test_str stays at the quarnode
  // value because [quarnode.3] does not name it.
  std::string path = Write(R"(
; keys before the first section belong to no section
test_bool = yes

[global]
test_int = 1
test_uint = 100
rdma_transport_mode = RC

[quarnode]
test_int = 2
test_str = quarnode

[quarnode.3]
test_int = 3
test_float = 3.5

[chunkclient]
rdma_transport_mode = "RC-cc"
max_send_sge = 4

[a]
test_int = 10
[a.b]
test_int = 20
test_str = never
[a.b.c]
test_str = abc
)");
  struct Case {
    const char* name;
    long test_int;
    const char* test_str;
    double test_float;
    const char* rdma_transport_mode;
    long max_send_sge;
  };
  // Where no applied section names a key, the row expects its default, such as 10 for
  // max_send_sge. The registry named global reads [global] twice, with the same result.
  const std::vector<Case> cases = {
      {"quarnode.3", 3, "quarnode", 3.5, "RC", 10},
      {"quarnode", 2, "quarnode", 0.0, "RC", 10},
      {"chunkclient", 1, "str test", 0.0, "RC-cc", 4},
      {"a.b.c", 10, "abc", 0.0, "RC", 10},  // global, a, a.b.c; never a.b
      {"global", 1, "str test", 0.0, "RC", 10},
      {"quarhead", 1, "str test", 0.0, "RC", 10},  // no section of its own
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Configs c(tc.name);
    c.ReadConfFile(path);
    EXPECT_EQ(c.test_int, tc.test_int);
    EXPECT_EQ(c.test_str, tc.test_str);
    EXPECT_EQ(c.test_float, tc.test_float);
    EXPECT_EQ(c.rdma_transport_mode, tc.rdma_transport_mode);
    EXPECT_EQ(c.max_send_sge, tc.max_send_sge);
    EXPECT_EQ(c.test_uint, 100u) << "set only in global: reaches every reader";
    EXPECT_FALSE(c.test_bool) << "keys before the first section are never applied";
  }
}

// The expected text is what GetRawVal gives, which is normalized and not as written in the file:
// YES comes back as true, +5 as 5.
struct SyntaxCase {
  const char* line;
  const char* key;
  const char* raw;  // nullptr: reading must throw a conversion error
};

// Each line is the only entry of [global]; the file is read by "quarnode".
TEST_F(ConfigFileReadTest, ValueSyntaxTable) {
  // A minus sign on an unsigned key is accepted and wraps, so -1 reads back as 2^64 - 1.
  // Hexadecimal is refused. Quotes go only as a pair, so a lone opening quote stays in the value.
  const std::vector<SyntaxCase> cases = {
      {"test_bool = YES", "test_bool", "true"},
      {"test_bool = y", "test_bool", "true"},
      {"test_bool = Off", "test_bool", "false"},
      {"test_bool = 0", "test_bool", "false"},
      {"test_bool = enabled", "test_bool", nullptr},
      {"test_uint = -1", "test_uint", "18446744073709551615"},
      {"test_int = +5", "test_int", "5"},
      {"test_int = 0x10", "test_int", nullptr},
      {"test_int=   -7   ", "test_int", "-7"},
      // No end-of-line comments: the hash sign is part of the value.
      {"qn_io_threads = 16 # x", "qn_io_threads", nullptr},
      {"qn_io_threads = 16 ; x", "qn_io_threads", nullptr},
      {"test_str = a # b", "test_str", "a # b"},
      {"qh_addr_list = \"10.0.0.1:9001,10.0.0.2:9001\"", "qh_addr_list", "10.0.0.1:9001,10.0.0.2:9001"},
      {"qh_addr_list = \"a", "qh_addr_list", "\"a"},
      {"qh_local_ip =", "qh_local_ip", ""},
      {"test_str = x = y", "test_str", "x = y"},
      {"test_float = 2.5e-1", "test_float", "0.25"},
  };
  for (const SyntaxCase& tc : cases) {
    SCOPED_TRACE(tc.line);
    std::string path = Write(std::string("[global]\n") + tc.line + "\n");
    Configs c("quarnode");
    std::string before = c.GetRawVal(tc.key);
    if (tc.raw != nullptr) {
      EXPECT_NO_THROW(c.ReadConfFile(path));
      EXPECT_EQ(c.GetRawVal(tc.key), tc.raw);
    } else {
      // bad_lexical_cast derives from std::bad_cast; both kinds end here.
      EXPECT_THROW(c.ReadConfFile(path), std::bad_cast);
      EXPECT_EQ(c.GetRawVal(tc.key), before);
    }
  }
}

// Entries are applied one by one with no rollback. Everything up to test_str is in place when
// "many" fails to convert; test_bool and the whole [quarnode.3] section come after the throw and
// keep their defaults.
TEST_F(ConfigFileReadTest, BadValueKeepsEarlierEntriesAndStopsTheRest) {
  std::string path = Write(R"(
[global]
test_int = 1
qn_io_threads = 16

[quarnode]
test_str = applied
test_uint = many
test_bool = yes

[quarnode.3]
test_float = 1.5
)");
  Configs c("quarnode.3");
  EXPECT_THROW(c.ReadConfFile(path), boost::bad_lexical_cast);
  EXPECT_EQ(c.test_int, 1);
  EXPECT_EQ(c.qn_io_threads, 16);
  EXPECT_EQ(c.test_str, "applied");
  EXPECT_EQ(c.test_uint, 0u);
  EXPECT_FALSE(c.test_bool);
  EXPECT_EQ(c.test_float, 0.0) << "later sections are not applied";
}

// Key names match with their case, so QN_IO_THREADS = 99 is just another unknown key and
// qn_io_threads gets only the 20 from [quarnode].
TEST_F(ConfigFileReadTest, UnknownKeysAndCommentsAreSilent) {
  std::string path = Write(R"(
# a comment
[global]
; another comment
no_such_key = whatever
QN_IO_THREADS = 99
test_int = 4
[quarnode]
    # indented comment
    qn_io_threads = 20
)");
  Configs c("quarnode");
  CerrCapture err;
  EXPECT_NO_THROW(c.ReadConfFile(path));
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(c.test_int, 4);
  EXPECT_EQ(c.qn_io_threads, 20);
}

// The parser builds the whole tree before the first section is applied, so the valid test_int = 7
// ahead of each error leaves no trace in the registry.
TEST_F(ConfigFileReadTest, MalformedFileAppliesNothing) {
  struct Case {
    const char* what;
    const char* content;
    const char* reason;
    int line;
  };
  const std::vector<Case> cases = {
      {"duplicate key", "[global]\ntest_int = 7\ntest_int = 8\n", "duplicate key name", 3},
      {"duplicate section", "[global]\ntest_int = 7\n[quarnode]\na = 1\n[global]\nb = 2\n", "duplicate section name",
       5},
      {"no equals sign", "[global]\ntest_int = 7\ntest_uint 8\n", "'=' character not found in line", 3},
      {"leading equals sign", "[global]\ntest_int = 7\n= 8\n", "key expected", 3},
      {"unmatched bracket", "[global]\ntest_int = 7\n[quarnode\n", "unmatched '['", 3},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string path = Write(tc.content);
    Configs c("quarnode");
    try {
      c.ReadConfFile(path);
      ADD_FAILURE() << "no exception";
    } catch (const boost::property_tree::ini_parser_error& e) {
      EXPECT_EQ(e.message(), tc.reason);
      EXPECT_EQ(e.line(), static_cast<unsigned long>(tc.line));
      EXPECT_EQ(std::string(e.what()), path + "(" + std::to_string(tc.line) + "): " + tc.reason);
    }
    EXPECT_EQ(SimpleListing(c), DefaultListing());
  }
}

TEST_F(ConfigFileReadTest, MissingFileWritesOneLineAndKeepsValues) {
  const std::string path = dir_ + "/no/such/tolm.conf";
  Configs c("quarnode");
  c.SetRawVal("test_int", "5");
  std::string before = SimpleListing(c);
  CerrCapture err;
  EXPECT_NO_THROW(c.ReadConfFile(path));
  EXPECT_EQ(err.Text(), "Configs cannot access file: " + path + ", maybe not exist\n");
  EXPECT_EQ(SimpleListing(c), before);
}

TEST_F(ConfigFileReadTest, MissingDefaultFileGivesDefaults) {
  Configs c("quarnode");
  // With the default file present the result would depend on the machine, so the test steps aside
  // there.
  if (::access(c.config_file.c_str(), F_OK) == 0) GTEST_SKIP() << c.config_file << " exists here";
  CerrCapture err;
  c.ReadConfFile(c.config_file);
  EXPECT_EQ(err.Text(), "Configs cannot access file: /etc/tolm/tolm.conf, maybe not exist\n");
  EXPECT_EQ(SimpleListing(c), DefaultListing());
}

// stat succeeds on a directory, so the existence check lets it through and the refusal comes from
// the INI reader as an exception, before any section is applied.
TEST_F(ConfigFileReadTest, DirectoryInsteadOfFileThrowsAndAppliesNothing) {
  Configs c("quarnode");
  EXPECT_THROW(c.ReadConfFile(dir_), boost::property_tree::ini_parser_error);
  EXPECT_EQ(SimpleListing(c), DefaultListing());
}

// The check before a program applies a file: every problem, each with its
// file, line and section, whatever section it is in; a clean file gives none.
TEST_F(ConfigFileReadTest, CheckNamesEachUnknownKeyAndBadValueWithItsLine) {
  std::string path = Write(R"(; a comment
[global]
cluster_network = 127.0.0.1/32
qn_wal_io_timout_ms = 36070

[quarnode]
qn_io_thread = 3
qn_io_threads = two
qn_cntl_port = 9050 # the door
enable_head_crc = maybe
test_float = 1e
QN_IO_THREADS = 4
frobnicate = 1
test_uint = -1
qn_cpu_set =

[quarnode.7]
qh_addr_list = "127.0.0.1:9001"
)");
  // The vectors are compared in order, so problems must come in file order. test_uint = -1 is not
  // among them because it converts, by wrapping.
  const std::vector<std::string> want = {
      path + ":4: [global] qn_wal_io_timout_ms: no such configuration key (did you mean qn_wal_io_timeout_ms?)",
      path + ":7: [quarnode] qn_io_thread: no such configuration key (did you mean qn_io_threads?)",
      path + ":8: [quarnode] qn_io_threads = two: not a whole number (int: decimal digits with an optional sign, " +
          "-9223372036854775808 to 9223372036854775807)",
      path + ":9: [quarnode] qn_cntl_port = 9050 # the door: not a whole number (int: decimal digits with an " +
          "optional sign, -9223372036854775808 to 9223372036854775807)",
      path + ":10: [quarnode] enable_head_crc = maybe: not a boolean (bool: true or false, on or off, yes or no, Y " +
          "or N, 1 or 0)",
      path + ":11: [quarnode] test_float = 1e: not a number (float: decimal notation, inf or nan)",
      path + ":12: [quarnode] QN_IO_THREADS: no such configuration key (did you mean qn_io_threads?)",
      path + ":13: [quarnode] frobnicate: no such configuration key",
  };
  EXPECT_EQ(Configs::CheckConfFile(path), want);

  EXPECT_EQ(Configs::CheckConfFile(Write("[global]\nkey_before = 1\n[quarnode]\nqn_io_threads = 4\n", "clean.conf")),
            std::vector<std::string>{dir_ + "/clean.conf:2: [global] key_before: no such configuration key"});
  // A key ahead of the first section is never applied by a read, yet the check still looks at its
  // value.
  EXPECT_EQ(Configs::CheckConfFile(Write("test_int = x\n[quarnode]\nqn_io_threads = 4\n", "top.conf")),
            std::vector<std::string>{dir_ + "/top.conf:1: (before any section) test_int = x: not a whole number " +
                                     "(int: decimal digits with an optional sign, -9223372036854775808 to " +
                                     "9223372036854775807)"});
  EXPECT_EQ(Configs::CheckConfFile(Write("[global]\ntest_int = 1\n[quarnode]\nqn_io_threads = 4\n", "ok.conf")),
            std::vector<std::string>{});
  // A file the INI reader refuses: its own line, nothing more.
  const std::string dup = Write("[global]\ntest_int = 1\nno_such = 2\ntest_int = 3\n", "dup.conf");
  EXPECT_EQ(Configs::CheckConfFile(dup), std::vector<std::string>{dup + "(4): duplicate key name"});
  // A path that cannot be examined is the reader's to report.
  EXPECT_EQ(Configs::CheckConfFile(dir_ + "/no/such.conf"), std::vector<std::string>{});
}

// Case is ignored and the nearest key wins: qn_io_thread is one letter short of qn_io_threads. An
// exact name gives itself, and a name with nothing close gives an empty string.
TEST(ConfigNearestKeys, CloseSpellingsOnly) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"qn_io_thread", "qn_io_threads"},
      {"qn_io_thraeds", "qn_io_threads"},  // a swap counts once
      {"QN_CNTL_PORT", "qn_cntl_port"},
      {"qn_slot_copy_worker", "qn_slot_copy_woker"},  // the key's own spelling
      {"qn_data_prot", "qn_data_port"},
      {"test_in", "test_int"},
      {"qn", ""},
      {"frobnicate", ""},
      {"qn_cntl_port", "qn_cntl_port"},
  };
  for (const auto& [name, nearest] : cases) EXPECT_EQ(Configs::NearestKeys(name), nearest) << name;
  // A name from the console longer than any key costs no more than a key.
  EXPECT_EQ(Configs::NearestKeys(std::string(1 << 20, 'q')), "");
}

}  // namespace
}  // namespace zelbo::tolm
