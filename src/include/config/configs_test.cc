/*
 * Tests the configuration registry through its public calls and pins the built-in key table, so
 * adding, removing or retyping a key means changing the counts here too. The table checks read the
 * process-wide map that ValAttrMap builds on its first call. The value checks make their own
 * Configs, push text in through SetRawVal or ReadSection, and read it back through GetRawVal or
 * the typed members. DefaultListing is the reference that the SimpleListing of an untouched object
 * has to equal, so a test that expects no change compares whole listings instead of single keys.
 */
#include "config/configs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "config/member_attr.h"
#include "config/testing/config_test_util.h"

namespace zelbo::tolm {
namespace {

using test::DefaultListing;
using test::KeysOf;
using test::Lines;
using test::SimpleListing;

// Runs in a fresh process (threadsafe death-test style re-executes the
// binary), so the threads below really race for the first build.
TEST(ConfigKeyTable, ConcurrentFirstBuildGivesOneFullTable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process and only its exit status comes back, so the checks
  // inside are folded into one bool and reported as exit code 0 or 1. The empty pattern accepts
  // whatever the child writes to stderr.
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::vector<const Configs::AttrMap*> seen(kThreads);
        std::vector<size_t> sizes(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          threads.emplace_back([&, i] {
            // A start gate: each thread counts itself in and spins until all 8 have arrived, so
            // the first calls to ValAttrMap overlap. Without it an early thread could finish the
            // build before the last one was even created, and nothing would race.
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            // Each thread writes only its own slot of vectors sized beforehand, so no lock is
            // needed, and the main thread reads them after the joins. The size is taken right
            // after the call, inside the thread, so a table handed out before it was full would
            // show fewer than 435 entries.
            seen[i] = &Configs::ValAttrMap();
            sizes[i] = seen[i]->size();
          });
        }
        for (auto& t : threads) t.join();
        bool ok = true;
        for (int i = 0; i < kThreads; ++i) ok = ok && seen[i] == seen[0] && sizes[i] == 435;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConfigKeyTable, TypeCensusAndEntriesMatchTheirMembers) {
  const Configs::AttrMap& table = Configs::ValAttrMap();
  ASSERT_EQ(table.size(), 435u);
  std::map<int, int> census;
  for (const auto& [name, attr] : table) {
    // A missing counter starts at zero, so a type code outside the five expected ones adds an
    // entry of its own and fails the comparison below. The variant counts its alternatives from 0
    // and the codes start at 1, hence the + 1: a kOptInt key (code 1) has to hold alternative 0.
    ++census[attr.type];
    // The variant's alternative must be the one of the type code, or
    // SetRawVal and GetRawVal would throw for this key.
    EXPECT_EQ(attr.member.which() + 1, attr.type) << name;
  }
  // The five counts add up to the table size: 213 + 143 + 1 + 32 + 46 = 435. A new int key
  // therefore changes both 213 and each 435 in this file, while a key moved from int to uint
  // changes two counts and leaves the total alone.
  EXPECT_EQ(census, (std::map<int, int>{{Configs::kOptInt, 213},
                                        {Configs::kOptUint, 143},
                                        {Configs::kOptDouble, 1},
                                        {Configs::kOptBool, 32},
                                        {Configs::kOptString, 46}}));
  // The listings cover exactly the keys of the table.
  std::vector<std::string> listed = KeysOf(SimpleListing(Configs("x")));
  // The listing comes in declaration order and the table in byte-wise name order, so a sorted copy
  // is compared and the original is kept for the order check at the end. A key listed twice also
  // fails here, because the map holds each name once.
  std::vector<std::string> sorted_listed = listed;
  std::sort(sorted_listed.begin(), sorted_listed.end());
  std::vector<std::string> table_keys;
  for (const auto& entry : table) table_keys.push_back(entry.first);
  EXPECT_EQ(sorted_listed, table_keys);
  // Declaration order is not name order.
  EXPECT_NE(listed, table_keys);
}

TEST(ConfigKeyTable, MembersHaveTheTypesOfTheirKeys) {
  // These are settled at compile time, so a key whose declared kind changes stops the build
  // instead of failing at run time. decltype only names the member, so no object is needed.
  static_assert(std::is_same_v<decltype(Configs::test_int), long>);
  static_assert(std::is_same_v<decltype(Configs::test_uint), unsigned long>);
  static_assert(std::is_same_v<decltype(Configs::test_float), double>);
  static_assert(std::is_same_v<decltype(Configs::test_bool), bool>);
  static_assert(std::is_same_v<decltype(Configs::test_str), std::string>);
  static_assert(std::is_same_v<decltype(Configs::cs_max_journal_size), unsigned long>);
  static_assert(std::is_same_v<decltype(Configs::qn_full_cache_rs_table_cap), long>);
  Configs c("quarnode");
  // Both numbers are too large for 32 bits (200 * 2^30 and 160 * 2^30), so a default that passed
  // through a narrower type on its way to the member would come out different.
  EXPECT_EQ(c.cs_max_journal_size, 214748364800UL);
  EXPECT_EQ(c.qn_full_cache_rs_table_cap, 171798691840L);
  EXPECT_EQ(c.qn_cpu_set, "[30:41:1]");
}

// The quirks of help texts that the dumps show as they are.
TEST(ConfigKeyTable, HelpTextsKeepTheirBlanksAndQuotes) {
  const Configs::AttrMap& table = Configs::ValAttrMap();
  for (const char* key :
       {"fm_addr_list", "fm_db_addr_list", "cm_addr_list", "cm_db_addr_list", "cs_data_endpoint", "cs_mgt_endpoint",
        "cs_cma_endpoint", "cm_rpc_timeout_ms", "root_rpc_timeout_ms", "cs_rpc_timeout_ms"}) {
    // at() throws for a name that is not in the table, so a key that is renamed or removed fails
    // the test here instead of being skipped.
    EXPECT_EQ(table.at(key).help, "") << key;
  }
  EXPECT_EQ(table.at("bvar_dump_interval").help, "bvar_dump_interval");
  for (const char* key : {"cs_journal_water_line", "cs_journal_dead_line", "cs_bp_prepare_seal_cnode",
                          "cs_hdd_num_per_thread", "cc_fc_use_rdma", "vtl_mds_fm_hb_timeout_msecs"}) {
    const std::string& help = table.at(key).help;
    // An ASSERT, because the next two checks index characters 0 and 1. Together they require
    // exactly one leading blank.
    ASSERT_GE(help.size(), 2u) << key;
    EXPECT_EQ(help[0], ' ') << key;
    EXPECT_NE(help[1], ' ') << key;
  }
  for (const char* key :
       {"cm_max_pg_bio_bw", "cm_max_pg_recover_bw", "cm_max_pg_recover_cma_bw", "cm_chunk_catchup_cnt"}) {
    const std::string& help = table.at(key).help;
    ASSERT_GE(help.size(), 2u) << key;
    EXPECT_EQ(help.back(), ' ') << key;
    EXPECT_NE(help[0], ' ') << key;
  }
  EXPECT_EQ(table.at("cluster_network").help,
            "subnet of cluster network, format: ip/mask_bits, examples: \"192.168.100.0/24\", or "
            "\"172.168.0.0/21\"");
  EXPECT_EQ(table.at("qh_addr_list").help,
            "address list for io, examples: "
            "\"192.168.100.1:9001,192.168.100.2:9001,192.168.100.3:9001\"");
  EXPECT_EQ(table.at("cc_fc_use_rdma").help, " chunk client use rdma in vantrel client, default: true");
}

TEST(ConfigKeyTable, EntryOutput) {
  std::ostringstream os;
  // The output is whether the member is set (1), the type code (1 for kOptInt) and the help text,
  // so a changed code or a changed help text for test_int both alter this string.
  os << Configs::ValAttrMap().at("test_int");
  EXPECT_EQ(os.str(), "1, 1, used for test type int");
}

TEST(ConfigDefaults, ListingMatchesReferenceForAnyName) {
  std::string golden = DefaultListing();
  ASSERT_EQ(Lines(golden).size(), 435u);
  // The name selects sections only when a file is read, so the empty name, a dotted one and even
  // "global" have to start from the same defaults.
  for (const char* name : {"", "quarnode", "quarnode.3", "global", "chunkclient"}) {
    Configs c(name);
    EXPECT_EQ(c.SectionName(), name);
    std::string listing = SimpleListing(c);
    EXPECT_EQ(listing, golden) << name;
    // The line count is asserted before single lines are picked out, which keeps the index 5 in
    // range. The first, sixth and last lines then pin the declaration order at both ends of the
    // listing.
    std::vector<std::string> lines = Lines(listing);
    ASSERT_EQ(lines.size(), 435u);
    EXPECT_EQ(lines.front(), "test_int=-1");
    EXPECT_EQ(lines[5], "config_file=/etc/tolm/tolm.conf");
    EXPECT_EQ(lines.back(), "vtl_client_perf_collect_period_sec=60");
  }
}

TEST(ConfigDefaults, RawValuesOfNotableKeys) {
  Configs c("quarnode");
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"qn_wal_io_timeout_ms", "3607"},
      {"qn_slot_write_cache_batch", "1310"},
      {"cs_max_inflight_io_num", "786"},
      {"ss_connect_timeout_ms", "3100"},
      {"qn_cpu_set", "[30:41:1]"},
      {"qn_slot_index_cache_type", "2q"},
      {"enable_high_priority_channel", "true"},
      {"enable_tcp_cross_comm", "true"},
      {"enable_head_crc", "true"},
      {"enable_data_crc", "true"},
      {"enable_flow_control", "true"},
      {"coordinator_enable_auth", "false"},
      {"qn_tcp_full_conn", "false"},
      {"qn_slot_full_cache_disable_all", "true"},
      {"cma_check_prev_len", "true"},
      {"vtl_client_seal_at_close", "false"},
      {"test_int", "-1"},
      {"fm_idle_timeout_s", "-1"},
      {"cm_idle_timeout_s", "-1"},
      {"vtl_mds_idle_timeout_s", "-1"},
      {"test_float", "0"},
      {"test_str", "str test"},
      {"qh_local_ip", ""},
      {"vtl_mds_fm_rpc_link_type", ""},
      {"vtl_mds_inodeshard_skip_log", ""},
      {"cs_max_journal_size", "214748364800"},
      {"qn_full_cache_rs_table_cap", "171798691840"},
      {"cc_chunk_not_append_timeout", "86400000"},
      {"cc_max_sparse_io_size", "2097152"},
      {"vtl_client_brpc_max_retry", "0"},
      {"vtl_client_op_max_retry", "30"},
      {"cluster_id", "520b8c48-3988-4075-9a28-8fd2027c5421"},
      {"no_such_key", ""},
  };
  // GetRawVal returns text, so bools are compared as "true" or "false" and the double 0 as "0". An
  // empty result is ambiguous: qh_local_ip gives it because its default is empty, no_such_key
  // because it does not exist.
  for (const auto& [key, value] : cases) EXPECT_EQ(c.GetRawVal(key), value) << key;
}

TEST(ConfigDefaults, SetDefaultValRestoresEveryKeyAndKeepsName) {
  Configs c("quarnode.3");
  c.SetRawVal("test_int", "5");
  c.SetRawVal("test_str", "changed");
  c.SetRawVal("enable_head_crc", "off");
  // This is the last key of the listing and test_int above is the first, so a reset that stopped
  // short at either end would show up in the full comparison.
  c.SetRawVal("vtl_client_perf_collect_period_sec", "1");
  c.SetDefaultVal();
  EXPECT_EQ(SimpleListing(c), DefaultListing());
  EXPECT_EQ(c.SectionName(), "quarnode.3");
}

// Numbers and bools fail with different exception types, so a refusal has to say which kind it is.
enum class Outcome { kSet, kBadNumber, kBadBool };

// One row drives both ChkOptVal and SetRawVal, which have to agree on whether the text converts.
// raw is null in the rows that fail, since those are compared with the value held before the call.
struct ConversionCase {
  const char* key;
  const char* text;
  Outcome outcome;
  const char* raw;  // GetRawVal afterwards when set
};

TEST(ConfigRawVal, ConversionTable) {
  // The integer rows sit on the edges of 64 bits: one step past either signed limit is refused,
  // whereas "-1" on the unsigned key is taken and becomes 2^64 - 1. The double is printed with 17
  // significant digits, so 0.1 reads back as 0.10000000000000001. For strings just one enclosing
  // pair of quotes goes: ""x"" becomes "x" with its inner quotes kept, and a lone quote is not a
  // pair and stays.
  const std::vector<ConversionCase> cases = {
      // signed
      {"test_int", "-9223372036854775808", Outcome::kSet, "-9223372036854775808"},
      {"test_int", "9223372036854775807", Outcome::kSet, "9223372036854775807"},
      {"test_int", "+5", Outcome::kSet, "5"},
      {"test_int", "-0", Outcome::kSet, "0"},
      {"test_int", "007", Outcome::kSet, "7"},
      {"test_int", "9223372036854775808", Outcome::kBadNumber, nullptr},
      {"test_int", "-9223372036854775809", Outcome::kBadNumber, nullptr},
      {"test_int", "0x10", Outcome::kBadNumber, nullptr},
      {"test_int", "+", Outcome::kBadNumber, nullptr},
      {"test_int", "", Outcome::kBadNumber, nullptr},
      {"test_int", " 5", Outcome::kBadNumber, nullptr},
      {"test_int", "5 ", Outcome::kBadNumber, nullptr},
      {"test_int", "1,000", Outcome::kBadNumber, nullptr},
      {"test_int", "5.0", Outcome::kBadNumber, nullptr},
      {"test_int", "16 # x", Outcome::kBadNumber, nullptr},
      // unsigned
      {"test_uint", "-1", Outcome::kSet, "18446744073709551615"},
      {"test_uint", "18446744073709551615", Outcome::kSet, "18446744073709551615"},
      {"test_uint", "-0", Outcome::kSet, "0"},
      {"test_uint", "+7", Outcome::kSet, "7"},
      {"test_uint", "18446744073709551616", Outcome::kBadNumber, nullptr},
      {"test_uint", "", Outcome::kBadNumber, nullptr},
      {"test_uint", "-", Outcome::kBadNumber, nullptr},
      {"test_uint", "+", Outcome::kBadNumber, nullptr},
      // double
      {"test_float", "1.5", Outcome::kSet, "1.5"},
      {"test_float", "1e3", Outcome::kSet, "1000"},
      {"test_float", "0.1", Outcome::kSet, "0.10000000000000001"},
      {"test_float", "-2.5E-1", Outcome::kSet, "-0.25"},
      {"test_float", "INF", Outcome::kSet, "inf"},
      {"test_float", "-Infinity", Outcome::kSet, "-inf"},
      {"test_float", "nan", Outcome::kSet, "nan"},
      {"test_float", "nan(x)", Outcome::kSet, "nan"},
      {"test_float", "-NaN", Outcome::kSet, "-nan"},
      {"test_float", "1e", Outcome::kBadNumber, nullptr},
      {"test_float", "2+", Outcome::kBadNumber, nullptr},
      {"test_float", "1E-", Outcome::kBadNumber, nullptr},
      {"test_float", "abc", Outcome::kBadNumber, nullptr},
      {"test_float", " 1", Outcome::kBadNumber, nullptr},
      {"test_float", "1.5 ", Outcome::kBadNumber, nullptr},
      {"test_float", "1,5", Outcome::kBadNumber, nullptr},
      {"test_float", "", Outcome::kBadNumber, nullptr},
      // bool
      {"test_bool", "YES", Outcome::kSet, "true"},
      {"test_bool", "on", Outcome::kSet, "true"},
      {"test_bool", "y", Outcome::kSet, "true"},
      {"test_bool", "1", Outcome::kSet, "true"},
      {"test_bool", "TRUE", Outcome::kSet, "true"},
      {"test_bool", "No", Outcome::kSet, "false"},
      {"test_bool", "OFF", Outcome::kSet, "false"},
      {"test_bool", "n", Outcome::kSet, "false"},
      {"test_bool", "0", Outcome::kSet, "false"},
      {"test_bool", "False", Outcome::kSet, "false"},
      {"test_bool", "2", Outcome::kBadBool, nullptr},
      {"test_bool", "tru", Outcome::kBadBool, nullptr},
      {"test_bool", "", Outcome::kBadBool, nullptr},
      {"test_bool", "enabled", Outcome::kBadBool, nullptr},
      {"test_bool", " yes", Outcome::kBadBool, nullptr},
      // string
      {"test_str", "\"a b \"c\" d\"", Outcome::kSet, "a b \"c\" d"},
      {"test_str", "\"\"", Outcome::kSet, ""},
      {"test_str", "\"", Outcome::kSet, "\""},
      {"test_str", "\"abc", Outcome::kSet, "\"abc"},
      {"test_str", "abc\"", Outcome::kSet, "abc\""},
      {"test_str", "\"\"x\"\"", Outcome::kSet, "\"x\""},
      {"test_str", "", Outcome::kSet, ""},
  };
  for (const ConversionCase& tc : cases) {
    SCOPED_TRACE(std::string(tc.key) + " <- '" + tc.text + "'");
    // A fresh object for each row, so a value stored by one case cannot hide a failure in the
    // next.
    Configs c("quarnode");
    // Start from a value no case produces, to see that a failure keeps it.
    if (std::string(tc.key) == "test_bool") c.SetRawVal("test_bool", "true");
    // For the keys not set above this is the built-in default, such as -1 for test_int. It serves
    // twice: after ChkOptVal, which must not store, and after a SetRawVal that throws.
    std::string before = c.GetRawVal(tc.key);
    EXPECT_EQ(c.ChkOptVal(tc.key, tc.text), tc.outcome == Outcome::kSet);
    EXPECT_EQ(c.GetRawVal(tc.key), before) << "ChkOptVal must not store";
    switch (tc.outcome) {
      case Outcome::kSet:
        EXPECT_NO_THROW(c.SetRawVal(tc.key, tc.text));
        EXPECT_EQ(c.GetRawVal(tc.key), tc.raw);
        break;
      case Outcome::kBadNumber:
        EXPECT_THROW(c.SetRawVal(tc.key, tc.text), boost::bad_lexical_cast);
        EXPECT_EQ(c.GetRawVal(tc.key), before);
        break;
      case Outcome::kBadBool:
        // EXPECT_THROW with std::bad_cast would not do here: boost::bad_lexical_cast derives from
        // it and would pass as well. The derived type is therefore caught first and reported as a
        // failure. The order of the two handlers matters, because the base handler placed first
        // would take both.
        try {
          c.SetRawVal(tc.key, tc.text);
          ADD_FAILURE() << "no exception";
        } catch (const boost::bad_lexical_cast&) {
          ADD_FAILURE() << "a bool word must fail with std::bad_cast, not a lexical cast error";
        } catch (const std::bad_cast&) {
        }
        EXPECT_EQ(c.GetRawVal(tc.key), before);
        break;
    }
  }
}

TEST(ConfigRawVal, UnknownKeyIsIgnored) {
  Configs c("quarnode");
  EXPECT_NO_THROW(c.SetRawVal("no_such_key", "1"));
  // Key names are case-sensitive, unlike the words for bools, so this does not reach test_int.
  // SetRawVal says nothing about an unknown key while ChkOptVal answers false, so a caller that
  // needs to notice a misspelt key has to ask ChkOptVal or ValueError.
  EXPECT_NO_THROW(c.SetRawVal("TEST_INT", "1"));
  EXPECT_FALSE(c.ChkOptVal("no_such_key", "1"));
  EXPECT_FALSE(c.ChkOptVal("", ""));
  EXPECT_EQ(c.GetRawVal("no_such_key"), "");
  EXPECT_EQ(SimpleListing(c), DefaultListing());
}

TEST(ConfigRawVal, MostNegativeAndUnsignedMaxRoundTripThroughText) {
  Configs a("a");
  a.SetRawVal("test_int", "-9223372036854775808");
  a.SetRawVal("test_uint", "-1");
  a.SetRawVal("test_float", "0.1");
  a.SetRawVal("enable_head_crc", "N");
  Configs b("b");
  for (const char* key : {"test_int", "test_uint", "test_float", "enable_head_crc"}) {
    // The text form has to be accepted as input again. The wrapped unsigned value travels as
    // "18446744073709551615" instead of "-1", and enable_head_crc as "false". That key defaults to
    // true, so the false found in b at the end really came through the text.
    b.SetRawVal(key, a.GetRawVal(key));
  }
  EXPECT_EQ(b.test_int, a.test_int);
  EXPECT_EQ(b.test_uint, 18446744073709551615UL);
  // Exact equality is right for this double: 17 significant digits are enough to get the same IEEE
  // 754 double back from its text.
  EXPECT_EQ(b.test_float, 0.1);
  EXPECT_FALSE(b.enable_head_crc);
}

// Only keys the server reads again at run time; those copied at start (the
// workers, the doors' ports, the transports) and those it never reads are not.
TEST(ConfigRawVal, RuntimeChangeableKeys) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"config_file", false},
      {"log_config_file", false},
      {"log_dir", false},
      {"no_such_key", false},
      {"cluster_network", false},
      {"qn_io_threads", false},
      {"qn_cntl_port", false},
      {"qn_data_network_type", false},
      {"enable_head_crc", false},
      {"test_str", false},
      {"ss_connect_timeout_ms", false},
      {"vtl_client_op_max_retry", false},
      {"qn_wal_io_timeout_ms", true},
      {"ss_io_action_slow_ms", true},
      {"qn_fc_inflight_io", true},
      {"qn_gc_query_capacity_period", true},
  };
  for (const auto& [key, changeable] : cases) {
    EXPECT_EQ(Configs::IsRuntimeChangeable(key), changeable) << key;
  }
  const std::vector<std::string>& keys = Configs::RuntimeChangeableKeys();
  // The count pins the size of the live list, so a key that becomes live or stops being live
  // changes this number, and also the first or last name below if it sits at an end.
  EXPECT_EQ(keys.size(), 58u);
  for (const std::string& key : keys) EXPECT_TRUE(Configs::IsRuntimeChangeable(key)) << key;
  // Declaration order, as the listings.
  EXPECT_EQ(keys.front(), "ss_io_action_slow_ms");
  EXPECT_EQ(keys.back(), "gc_space_avail_rate_shift2");
}

// Every live key has a range that holds its default; its bounds are taken and
// the values just past them refused, and keys that are not live have none.
TEST(ConfigRawVal, EveryLiveKeyHasARangeHoldingItsDefault) {
  const Configs defaults("quarnode");
  for (const std::string& key : Configs::RuntimeChangeableKeys()) {
    long long lo = 0;
    unsigned long long hi = 0;
    ASSERT_TRUE(Configs::RuntimeRange(key, &lo, &hi)) << key;
    // lo is signed and hi unsigned, and a plain lo <= hi would convert lo first: a lower bound of
    // -1 would turn into 2^64 - 1 and compare as the larger. cmp_less_equal compares the
    // mathematical values.
    ASSERT_TRUE(std::cmp_less_equal(lo, hi)) << key;
    const std::string dflt = defaults.GetRawVal(key);
    EXPECT_EQ("", Configs::RuntimeRangeError(key, dflt)) << key << "=" << dflt;
    // The kind of key is told from the text of its default, since GetRawVal prints bools as these
    // two words. Bools leave the loop over the bounds at once and are held to the range 0..1
    // further down.
    const bool is_bool = dflt == "true" || dflt == "false";
    const std::string range = "out of range: " + std::to_string(lo) + ".." + std::to_string(hi);
    for (const std::string& inside : {std::to_string(lo), std::to_string(hi)}) {
      if (is_bool) break;
      EXPECT_EQ("", Configs::RuntimeRangeError(key, inside)) << key << "=" << inside;
    }
    if (is_bool) {
      EXPECT_EQ(0, lo) << key;
      EXPECT_EQ(1u, hi) << key;
      continue;
    }
    // Past the bounds, where the key's type can hold the value at all.
    EXPECT_EQ(range, Configs::RuntimeRangeError(key, std::to_string(lo - 1))) << key;
    // With hi at the signed maximum, hi + 1 is 9223372036854775808, which a signed key cannot
    // hold. RuntimeRangeError then gives an empty string, because the text is no value of the
    // type, and not the range message expected here.
    if (hi < static_cast<unsigned long long>(INT64_MAX)) {
      EXPECT_EQ(range, Configs::RuntimeRangeError(key, std::to_string(hi + 1))) << key;
    }
  }
  long long lo = 0;
  unsigned long long hi = 0;
  for (const char* key : {"qn_io_threads", "qn_cntl_port", "no_such_key", "test_int"}) {
    EXPECT_FALSE(Configs::RuntimeRange(key, &lo, &hi)) << key;
    // An empty answer means there is no range complaint, not that the value is acceptable: a key
    // without live bounds, or an unknown one, gets it even for -1.
    EXPECT_EQ("", Configs::RuntimeRangeError(key, "-1")) << key;
  }
  // No value of the type: ValueError's to say.
  EXPECT_EQ("", Configs::RuntimeRangeError("qn_fc_inflight_mem", "abc"));
  // The GC bitmap's cluster is whole blocks.
  EXPECT_EQ("not a multiple of 4096", Configs::RuntimeRangeError("qn_gc_bitmap_cluster", "6000"));
  // 8192 is 2 * 4096 and passes, while 6000 leaves a remainder of 1904 and is refused for that and
  // not for its size.
  EXPECT_EQ("", Configs::RuntimeRangeError("qn_gc_bitmap_cluster", "8192"));
}

// Every key with start bounds holds its default within them, takes the
// bounds and refuses the values just past them; no key has both kinds.
TEST(ConfigRawVal, EveryStartKeyHasARangeHoldingItsDefault) {
  const Configs defaults("quarnode");
  size_t keys = 0;
  // Configs has no call that lists the keys with start bounds, so the whole table is walked and
  // StartRange picks them out. Each remaining key, live ones included, has to give no start
  // complaint.
  for (const auto& [key, attr] : Configs::ValAttrMap()) {
    long long lo = 0;
    unsigned long long hi = 0;
    if (!Configs::StartRange(key, &lo, &hi)) {
      EXPECT_EQ("", Configs::StartRangeError(key, "-1")) << key;
      continue;
    }
    ++keys;
    EXPECT_FALSE(Configs::IsRuntimeChangeable(key)) << key;
    ASSERT_TRUE(std::cmp_less_equal(lo, hi)) << key;
    EXPECT_EQ("", Configs::StartRangeError(key, defaults.GetRawVal(key))) << key;
    const std::string range = "out of range: " + std::to_string(lo) + ".." + std::to_string(hi);
    for (const std::string& inside : {std::to_string(lo), std::to_string(hi)}) {
      EXPECT_EQ("", Configs::StartRangeError(key, inside)) << key << "=" << inside;
    }
    EXPECT_EQ(range, Configs::StartRangeError(key, std::to_string(lo - 1))) << key;
    // Unlike the live keys, these have no special handling for bools or for a bound at the limit
    // of the type. A key given start bounds therefore has to be a number whose type can still hold
    // hi + 1, as a long holds 2147483648 when hi is 2147483647.
    EXPECT_EQ(range, Configs::StartRangeError(key, std::to_string(hi + 1))) << key;
  }
  // Without this count the loop would also pass if StartRange answered false for each key.
  EXPECT_EQ(keys, 11u);
  // No value of the type: ValueError's to say.
  EXPECT_EQ("", Configs::StartRangeError("qn_fc_io_depth", "abc"));
}

// The keys that change nothing in the storage-node server say so in their
// help text, and none of them is offered for a change at run time.
TEST(ConfigRawVal, KeysWithoutEffectSaySo) {
  const std::vector<std::string>& keys = Configs::NoEffectKeys();
  for (const char* key : {"qn_slot_capacity_woker", "qn_slot_snapshot_woker", "db_blockcache_max_level"}) {
    EXPECT_TRUE(Configs::HasNoEffect(key)) << key;
  }
  // An unknown key gives false as well, so false alone does not show that a key exists or that it
  // has an effect.
  for (const char* key : {"qn_signal_threads_max", "qn_normal_gc_use_bitmap", "no_such_key", "qh_port"}) {
    EXPECT_FALSE(Configs::HasNoEffect(key)) << key;
  }
  for (const std::string& key : keys) {
    // at() throws for a name missing from the table, so this also shows that each listed name is a
    // real key. The marker may stand anywhere in the help text, but its leading blank and its
    // colon are part of the match.
    EXPECT_NE(Configs::ValAttrMap().at(key).help.find(" (no effect: "), std::string::npos) << key;
    EXPECT_FALSE(Configs::IsRuntimeChangeable(key)) << key;
  }
  EXPECT_EQ(keys.front(), "cluster_id");
}

TEST(ConfigRawVal, ValueErrorSaysWhyATextIsNoValueOfItsKey) {
  // The second text is only the beginning of the expected message, so the hint after "(int:" can
  // be reworded without touching this table. ValueError judges the type and not the range, which
  // is why "-1" is fine for test_uint.
  const std::vector<std::pair<std::pair<const char*, const char*>, const char*>> cases = {
      {{"qn_io_threads", "8"}, ""},
      {{"qn_io_threads", "two"}, "not a whole number (int:"},
      {{"test_uint", "-1"}, ""},
      {{"test_uint", "1.5"}, "not a whole number (uint:"},
      {{"test_float", "2+"}, "not a number (float:"},
      {{"enable_head_crc", "maybe"}, "not a boolean (bool:"},
      {{"test_str", ""}, ""},
      {{"no_such_key", "1"}, "no such key"},
  };
  for (const auto& [kv, why] : cases) {
    const std::string got = Configs::ValueError(kv.first, kv.second);
    // An empty expectation needs its own branch: any message starts with the empty string, so the
    // prefix check below would accept every answer.
    if (why[0] == '\0') {
      EXPECT_EQ(got, "") << kv.first << "=" << kv.second;
    } else {
      // rfind with position 0 can match only at the start of the string, which makes this a
      // starts-with test.
      EXPECT_EQ(got.rfind(why, 0), 0u) << kv.first << "=" << kv.second << ": " << got;
    }
  }
}

TEST(ConfigCopy, CopyTakesValuesNotName) {
  Configs a("quarnode");
  a.SetRawVal("test_str", "original");
  a.SetRawVal("test_int", "42");
  a.SetRawVal("vtl_client_seal_at_close", "yes");

  Configs copy(a);
  EXPECT_EQ(copy.SectionName(), "");
  EXPECT_EQ(SimpleListing(copy), SimpleListing(a));

  Configs assigned("chunkclient");
  // The declaration and the assignment have to stay separate. Written as one initialisation, this
  // would call the copy constructor, and the name "chunkclient" would never be set.
  assigned = a;
  EXPECT_EQ(assigned.SectionName(), "chunkclient");
  EXPECT_EQ(SimpleListing(assigned), SimpleListing(a));

  copy.test_str = "changed";
  // Both targets are changed in different ways to show that neither shares its string with a. The
  // resulting "original too" is also what the self-assignment below has to preserve.
  assigned.test_str += " too";
  EXPECT_EQ(a.test_str, "original");

  const Configs& same = assigned;
  assigned = same;  // self-assignment keeps everything
  EXPECT_EQ(assigned.test_str, "original too");
  EXPECT_EQ(assigned.SectionName(), "chunkclient");
}

// A run-time change goes to a copy; the published object stays as it was.
TEST(ConfigCopy, ChangeOnCopyLeavesPublishedObject) {
  const Configs published("quarnode");
  Configs next(published);
  next.SetRawVal("qn_io_threads", "16");
  // 12 is the built-in default of qn_io_threads, so a new default in the key table has to be
  // repeated here.
  EXPECT_EQ(published.qn_io_threads, 12);
  EXPECT_EQ(next.qn_io_threads, 16);
}

// Builds one section the way an INI reader delivers it: children in file order, each with its
// value as data. push_back takes a key literally and keeps duplicates, whereas put would read a
// '.' in the key as a path separator.
boost::property_tree::ptree Section(std::vector<std::pair<std::string, std::string>> entries) {
  boost::property_tree::ptree s;
  for (auto& [k, v] : entries) s.push_back({k, boost::property_tree::ptree(v)});
  return s;
}

TEST(ConfigReadSection, AppliesExactSectionInOrderAndStopsAtBadValue) {
  boost::property_tree::ptree tree;
  // The order of the entries is the point of this section: two good ones and an unknown key come
  // before the bad number, and one good entry follows it.
  tree.push_back({"quarnode", Section({{"test_int", "2"},
                                       {"no_such_key", "whatever"},
                                       {"test_str", "\"q\""},
                                       {"test_uint", "bad"},
                                       {"test_bool", "yes"}})});
  tree.push_back({"quarnode.3", Section({{"test_int", "3"}})});
  // A '.' in a section name is not a path: "quarnode.3" must not reach the
  // child "3" of "quarnode".
  boost::property_tree::ptree nested;
  nested.push_back({"3", Section({{"test_int", "99"}})});
  boost::property_tree::ptree path_tree;
  path_tree.push_back({"quarnode", nested});

  {
    Configs c("x");
    c.ReadSection(tree, "missing");
    // A section that is not in the tree is no error and changes nothing.
    EXPECT_EQ(SimpleListing(c), DefaultListing());
  }
  {
    Configs c("x");
    c.ReadSection(tree, "quarnode.3");
    EXPECT_EQ(c.test_int, 3);
    // path_tree has no top-level section with this exact name, so the read applies nothing and the
    // 3 from the first read stays. A lookup by path would have found the nested entry and stored
    // 99. Reading a section does not reset keys to their defaults first.
    c.ReadSection(path_tree, "quarnode.3");
    EXPECT_EQ(c.test_int, 3);
  }
  {
    Configs c("x");
    // ReadSection does not roll back: test_int becomes 2, the unknown key is passed over, test_str
    // loses its quotes, and then "bad" throws with test_uint still at its default 0. A caller that
    // catches the error holds a partly updated object.
    EXPECT_THROW(c.ReadSection(tree, "quarnode"), boost::bad_lexical_cast);
    EXPECT_EQ(c.test_int, 2);
    EXPECT_EQ(c.test_str, "q");
    EXPECT_EQ(c.test_uint, 0u);
    EXPECT_FALSE(c.test_bool) << "entries after the bad one are not applied";
  }
}

}  // namespace
}  // namespace zelbo::tolm
