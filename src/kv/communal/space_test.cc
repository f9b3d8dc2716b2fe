/*
 * Tests the validity rule and the JSON form of a space configuration. The ToJSON tests go through
 * the real printer and compare the serialized text, which pins field names, order and number or
 * string form at once. The error paths are driven through detail::JsonFromPrinted with made-up
 * statuses and texts, because a well-formed message gives no easy way to make the printer or the
 * parser fail.
 */
#include "kv/communal/space.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace zelbo::tolm::kv::communal::space {
namespace {

// Sets every field that IsValid reads and no other, so a case shows its whole reason in its
// arguments.
slotmasterpb::SpaceConfig Config(int64_t version, const std::string& name, int32_t meta_pool,
                                 const std::vector<int32_t>& data_pools) {
  slotmasterpb::SpaceConfig c;
  c.set_version(version);
  c.set_space_name(name);
  c.set_meta_pool_id(meta_pool);
  for (int32_t id : data_pools) c.add_data_pools(id);
  return c;
}

TEST(SpaceConfigTest, IsValid) {
  struct Case {
    const char* what;
    slotmasterpb::SpaceConfig config;
    bool valid;
  };
  // The cases with a bad version or an empty name still carry a pool, so only the field under test
  // can make them fail. A meta pool of -1 counts as no pool: with {2} the config passes on the
  // data pool, with {} it fails.
  const std::vector<Case> cases = {
      {"meta pool", Config(1, "s", 1, {}), true},
      {"version 0", Config(0, "s", 1, {}), false},
      {"negative version", Config(INT64_MIN, "s", 1, {2}), false},
      {"empty name", Config(1, "", 1, {2}), false},
      {"data pools only", Config(1, "s", 0, {2, 3}), true},
      {"no pool at all", Config(1, "s", 0, {}), false},
      {"negative meta pool, one data pool", Config(1, "s", -1, {2}), true},
      {"negative meta pool alone", Config(1, "s", -1, {}), false},
      {"data pool ids are not checked", Config(1, "s", 0, {0}), true},
      {"default config", slotmasterpb::SpaceConfig(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValid(c.config), c.valid) << c.what;
  }
}

TEST(SpaceConfigTest, ToJSONPrintsSetFieldsOnly) {
  slotmasterpb::SpaceConfig c;
  c.set_space_id(7);
  c.set_version(3);
  c.add_data_pools(2);
  c.add_data_pools(3);
  const boost::json::value v = ToJSON(c);
  // Both were set as integers, but version is an int64 and becomes the string "3", while the
  // 32-bit space_id stays the number 7.
  EXPECT_EQ(boost::json::serialize(v), R"({"space_id":7,"version":"3","data_pools":[2,3]})");
  ASSERT_TRUE(v.is_object());
  EXPECT_TRUE(v.at("version").is_string());
  EXPECT_TRUE(v.at("space_id").is_number());

  // With every field at its default the printer gives an empty object, which must come back as
  // such and not as an error object.
  const boost::json::value empty = ToJSON(slotmasterpb::SpaceConfig());
  ASSERT_TRUE(empty.is_object());
  EXPECT_TRUE(empty.as_object().empty());
}

TEST(SpaceConfigTest, ToJSONKeepsFieldNamesAndOrder) {
  slotmasterpb::SpaceConfig c;
  // Set out of field order, with extreme values.
  c.add_data_pools(INT32_MIN);
  c.add_data_pools(INT32_MAX);
  c.set_meta_pool_id(12);
  c.set_meta_fs("fs");
  c.set_ss_slot_limit(3);
  c.set_ss_worker_slot(2);
  c.set_topo_limit(-1);
  c.set_cpu_model("m");
  c.set_cpu_arch("x86_64");
  c.set_version(1);
  c.set_space_name("s");
  c.set_modify_time(INT64_MAX);
  c.set_create_time(INT64_MIN);
  // Has to print as 4294967295; a pass through a signed 32-bit value would turn it into -1.
  c.set_space_id(UINT32_MAX);
  // Comparing text also checks the order, since a Boost.JSON object keeps its keys in the order
  // they were inserted.
  EXPECT_EQ(boost::json::serialize(ToJSON(c)),
            R"({"space_id":4294967295,"create_time":"-9223372036854775808","modify_time":"9223372036854775807",)"
            R"("space_name":"s","version":"1","cpu_arch":"x86_64","cpu_model":"m","topo_limit":-1,)"
            R"("ss_worker_slot":2,"ss_slot_limit":3,"meta_fs":"fs","meta_pool_id":12,)"
            R"("data_pools":[-2147483648,2147483647]})");
}

// Names come from the master and end up in log lines: they must come out
// escaped, on one line, and read back as the same text.
TEST(SpaceConfigTest, ToJSONEscapesStrings) {
  // The hex escape ends at '<', which is no hex digit, so this holds the single byte 0x01 followed
  // by "</e".
  const std::string name = "a\"b\\c\nd\x01</e";
  slotmasterpb::SpaceConfig c;
  c.set_space_name(name);
  c.set_meta_fs("\r\t");
  const boost::json::value v = ToJSON(c);
  ASSERT_TRUE(v.is_object()) << boost::json::serialize(v);
  EXPECT_EQ(v.at("space_name").as_string(), name);
  EXPECT_EQ(v.at("meta_fs").as_string(), "\r\t");
  const std::string line = boost::json::serialize(v);
  EXPECT_NE(line.find(R"("space_name":"a\"b\\c\nd\u0001</e")"), std::string::npos) << line;
  // Searches for the raw bytes. An escaped newline is a backslash and an 'n', so it does not
  // match.
  EXPECT_EQ(line.find_first_of("\r\n\t\x01"), std::string::npos) << line;
  EXPECT_EQ(boost::json::parse(line), v);
}

TEST(SpaceConfigTest, PrinterFailureGivesTheErrorObject) {
  // The text is valid JSON on purpose: the non-zero status alone must decide, and space_id must
  // not show up in the result.
  const boost::json::value v = detail::JsonFromPrinted(3, "bad message", R"({"space_id":7})");
  EXPECT_EQ(boost::json::serialize(v), R"({"err_code":3,"err_msg":"bad message"})");
  EXPECT_TRUE(v.at("err_code").is_int64());
}

TEST(SpaceConfigTest, ParseFailureGivesTheErrorObject) {
  // Boost.JSON parses to a depth of 32 by default, so 32 nested arrays are the last to pass and 33
  // the first to fail.
  const std::string too_deep = std::string(33, '[') + std::string(33, ']');
  const std::string deepest = std::string(32, '[') + std::string(32, ']');
  struct Case {
    const char* what;
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"empty text", "", false},
      {"truncated", R"({"space_id":)", false},
      {"trailing comma", R"({"a":1,})", false},
      {"comment", "{}//x", false},
      {"invalid UTF-8", "{\"a\":\"\xff\"}", false},
      {"nested 33 deep", too_deep, false},
      {"nested 32 deep", deepest, true},
      {"plain object", R"({"a":"1"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boost::json::value v;
    ASSERT_NO_THROW(v = detail::JsonFromPrinted(0, "", c.text));
    if (c.parses) {
      EXPECT_EQ(v, boost::json::parse(c.text));
      continue;
    }
    ASSERT_TRUE(v.is_object());
    const boost::json::object& error = v.as_object();
    ASSERT_EQ(error.size(), 2u) << boost::json::serialize(v);
    // Read by position, because a lookup by key would not show that err_code comes before err_msg.
    EXPECT_EQ(error.begin()->key(), "err_code");
    EXPECT_EQ((error.begin() + 1)->key(), "err_msg");
    ASSERT_TRUE(error.at("err_code").is_int64());
    // Zero is the printer's success status, so an error object carrying it would contradict
    // itself.
    EXPECT_NE(error.at("err_code").as_int64(), 0);
    ASSERT_TRUE(error.at("err_msg").is_string());
    EXPECT_FALSE(error.at("err_msg").as_string().empty());
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::communal::space
