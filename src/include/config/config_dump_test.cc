#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <cstdio>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/configs.h"
#include "config/member_attr.h"
#include "config/testing/config_test_util.h"

namespace zelbo::tolm {
namespace {

using test::DefaultListing;
using test::KeysOf;
using test::Lines;
using test::SimpleListing;

std::string Annotated(const Configs& c) {
  std::ostringstream os;
  c.DumpConfigs(os);
  return os.str();
}

const char* TypeName(int type) {
  static const std::map<int, const char*> names = {{1, "int"}, {2, "uint"}, {3, "float"}, {4, "bool"}, {5, "string"}};
  return names.at(type);
}

TEST(ConfigDump, AnnotatedListingOfDefaults) {
  std::vector<std::string> lines = Lines(Annotated(Configs("quarnode")));
  ASSERT_EQ(lines.size(), 870u);
  const std::vector<std::string> head = {
      "test_int -1",
      "type:int, description:used for test type int",
      "test_uint 0",
      "type:uint, description:used for test type uint",
      "test_float 0",
      "type:float, description:used for test type float",
      "test_bool 0",
      "type:bool, description:used for test type bool",
      "test_str str test",
      "type:string, description:used for test type string",
      "config_file /etc/tolm/tolm.conf",
      "type:string, description:the path of config file",
      "log_config_file /etc/tolm/tolm_log.conf",
      "type:string, description:the path of log config file",
      "log_dir /var/log/tolm",
      "type:string, description:the dir which store the log files",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 16), head);

  std::map<std::string, std::pair<std::string, std::string>> by_key;
  for (size_t i = 0; i < lines.size(); i += 2) {
    by_key[lines[i].substr(0, lines[i].find(' '))] = {lines[i], lines[i + 1]};
  }
  const std::vector<std::array<std::string, 3>> rows = {
      {"connect_timeout_ms", "connect_timeout_ms 5000", "type:int, description:network connect timeout, unit (ms)"},
      {"bvar_dump_interval", "bvar_dump_interval 0", "type:int, description:bvar_dump_interval"},
      {"enable_head_crc", "enable_head_crc 1", "type:bool, description:enable head crc"},
      {"cm_rpc_timeout_ms", "cm_rpc_timeout_ms 10000", "type:int, description:"},
      {"qh_local_ip", "qh_local_ip ", "type:string, description:quarhead local server default IP"},
      {"cc_fc_use_rdma", "cc_fc_use_rdma 1",
       "type:bool, description: chunk client use rdma in vantrel client, default: true"},
  };
  for (const auto& [key, first, second] : rows) {
    EXPECT_EQ(by_key[key].first, first);
    EXPECT_EQ(by_key[key].second, second);
  }
  EXPECT_EQ(by_key["cm_max_pg_bio_bw"].second.back(), ' ');
}

// All three listings walk the same keys in the same order, and the second
// annotated line carries exactly the table's type and help text.
TEST(ConfigDump, ListingsShareDeclarationOrder) {
  Configs c("quarnode");
  std::vector<std::string> simple = Lines(SimpleListing(c));
  std::vector<std::string> order = KeysOf(SimpleListing(c));
  ASSERT_EQ(order, KeysOf(DefaultListing()));

  std::vector<std::string> lines = Lines(Annotated(c));
  ASSERT_EQ(lines.size(), 2 * order.size());
  const Configs::AttrMap& table = Configs::ValAttrMap();
  for (size_t i = 0; i < order.size(); ++i) {
    const Configs::MemberAttr& attr = table.at(order[i]);
    // "key=value" in the plain listing is "key value" here.
    EXPECT_EQ(lines[2 * i], order[i] + " " + simple[i].substr(order[i].size() + 1));
    EXPECT_EQ(lines[2 * i + 1], std::string("type:") + TypeName(attr.type) + ", description:" + attr.help);
  }

  boost::json::object obj;
  c.DumpJsonConfigs(obj);
  std::vector<std::string> json_order;
  for (const auto& member : obj) json_order.push_back(member.key());
  EXPECT_EQ(json_order, order);
}

TEST(ConfigDump, ListingsFollowTheStreamState) {
  Configs c("quarnode");
  c.SetRawVal("test_float", "1.23456789");
  std::ostringstream os;
  os << std::boolalpha << std::setprecision(3);
  const auto flags = os.flags();
  c.DumpConfigs(os);
  c.DumpSimpleConfigs(os);
  EXPECT_EQ(os.flags(), flags);
  EXPECT_EQ(os.precision(), 3);
  std::string text = os.str();
  EXPECT_NE(text.find("\nenable_head_crc true\n"), std::string::npos);
  EXPECT_NE(text.find("\ntest_float 1.23\n"), std::string::npos);
  EXPECT_NE(text.find("\nenable_head_crc=true\n"), std::string::npos);
}

TEST(ConfigDump, ExtremeValuesInTextAndJson) {
  Configs c("quarnode");
  c.SetRawVal("test_uint", "-1");
  c.SetRawVal("test_int", "-9223372036854775808");
  c.SetRawVal("test_str", "");
  std::string text = Annotated(c);
  EXPECT_NE(text.find("\ntest_uint 18446744073709551615\n"), std::string::npos);
  EXPECT_NE(text.find("test_int -9223372036854775808\n"), std::string::npos);
  EXPECT_NE(text.find("\ntest_str \n"), std::string::npos);

  boost::json::object obj;
  c.DumpJsonConfigs(obj);
  ASSERT_TRUE(obj.at("test_uint").is_uint64());
  EXPECT_EQ(obj.at("test_uint").as_uint64(), 18446744073709551615UL);
  ASSERT_TRUE(obj.at("test_int").is_int64());
  EXPECT_EQ(obj.at("test_int").as_int64(), INT64_MIN);
  EXPECT_EQ(obj.at("test_str").as_string(), "");
}

TEST(ConfigDump, JsonKindsOfDefaults) {
  boost::json::object obj;
  Configs("quarnode").DumpJsonConfigs(obj);
  ASSERT_EQ(obj.size(), 435u);
  std::map<boost::json::kind, int> census;
  for (const auto& member : obj) ++census[member.value().kind()];
  EXPECT_EQ(census, (std::map<boost::json::kind, int>{{boost::json::kind::int64, 213},
                                                      {boost::json::kind::uint64, 143},
                                                      {boost::json::kind::double_, 1},
                                                      {boost::json::kind::bool_, 32},
                                                      {boost::json::kind::string, 46}}));
  EXPECT_EQ(obj.at("test_int"), boost::json::value(std::int64_t{-1}));
  EXPECT_TRUE(obj.at("test_uint").is_uint64());
  EXPECT_EQ(obj.at("test_uint").as_uint64(), 0u);
  EXPECT_TRUE(obj.at("test_float").is_double());
  EXPECT_EQ(obj.at("test_float").as_double(), 0.0);
  EXPECT_EQ(obj.at("test_bool"), boost::json::value(false));
  EXPECT_EQ(obj.at("test_str").as_string(), "str test");
  EXPECT_EQ(obj.at("config_file").as_string(), "/etc/tolm/tolm.conf");
  EXPECT_EQ(obj.at("enable_head_crc"), boost::json::value(true));
  EXPECT_TRUE(obj.at("cm_rpc_timeout_ms").is_int64());
  EXPECT_EQ(obj.at("cm_rpc_timeout_ms").as_int64(), 10000);
}

TEST(ConfigDump, JsonReplacesInPlaceAndKeepsOtherMembers) {
  Configs c("quarnode");
  boost::json::object obj;
  obj["before"] = 1;
  obj["test_int"] = "not a number";
  obj["after"] = true;
  c.DumpJsonConfigs(obj);
  ASSERT_EQ(obj.size(), 435u + 2);
  auto it = obj.begin();
  EXPECT_EQ(it->key(), "before");
  EXPECT_EQ(it->value(), boost::json::value(1));
  ++it;
  EXPECT_EQ(it->key(), "test_int");
  EXPECT_TRUE(it->value().is_int64());
  EXPECT_EQ(it->value().as_int64(), -1);
  ++it;
  EXPECT_EQ(it->key(), "after");
  EXPECT_EQ(it->value(), boost::json::value(true));

  std::string once = boost::json::serialize(obj);
  c.DumpJsonConfigs(obj);
  EXPECT_EQ(boost::json::serialize(obj), once);
}

// The serialised JSON dump parses back, and its values set into a fresh
// registry reproduce the original exactly.
TEST(ConfigDump, JsonParsesBackToTheSameValues) {
  Configs c("quarnode");
  c.SetRawVal("test_int", "-9223372036854775808");
  c.SetRawVal("test_uint", "-1");
  c.SetRawVal("test_float", "0.1");
  c.SetRawVal("test_bool", "yes");
  c.SetRawVal("test_str", "quote \" backslash \\ tab \t unicode \xc3\xa9");
  c.SetRawVal("qh_addr_list", "10.0.0.1:9001,10.0.0.2:9001");
  c.SetRawVal("enable_data_crc", "off");
  c.SetRawVal("cs_max_journal_size", "1");

  boost::json::object dumped;
  c.DumpJsonConfigs(dumped);
  boost::json::value parsed = boost::json::parse(boost::json::serialize(dumped));
  ASSERT_TRUE(parsed.is_object());
  const boost::json::object& obj = parsed.as_object();
  ASSERT_EQ(obj.size(), 435u);

  Configs back("other");
  std::vector<std::string> order;
  for (const auto& member : obj) {
    order.push_back(member.key());
    const boost::json::value& v = member.value();
    std::string text;
    switch (v.kind()) {
      case boost::json::kind::int64:
        text = std::to_string(v.as_int64());
        break;
      case boost::json::kind::uint64:
        text = std::to_string(v.as_uint64());
        break;
      case boost::json::kind::double_: {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%.17g", v.as_double());
        text = buf;
        break;
      }
      case boost::json::kind::bool_:
        text = v.as_bool() ? "true" : "false";
        break;
      case boost::json::kind::string:
        text = v.as_string().c_str();
        break;
      default:
        ADD_FAILURE() << member.key() << " has an unexpected kind";
    }
    back.SetRawVal(member.key(), text);
  }
  EXPECT_EQ(order, KeysOf(DefaultListing()));
  EXPECT_EQ(SimpleListing(back), SimpleListing(c));
}

}  // namespace
}  // namespace zelbo::tolm
