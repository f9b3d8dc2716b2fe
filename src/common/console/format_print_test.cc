/*
 * Checks the console output of JSON values, errors and whole replies in the JSON, table and plain
 * formats, and the conversions to JSON. Small helpers parse a JSON literal, print into a string
 * stream and return the text, which is mostly compared whole with the expected output. Cases that
 * must throw use a stream of their own, since it has to be looked at after the exception to see
 * that it stayed empty. The last test covers statuses, error codes and protobuf messages.
 */
#include "common/console/format_print.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/type.pb.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/console/console_table.h"

namespace zelbo::tolm::common::util {
namespace {

namespace json = boost::json;

// The parsed value is a temporary, so the container is returned by value. Malformed text throws
// and so fails the test.
json::object Obj(std::string_view text) { return json::parse(text).as_object(); }
json::array Arr(std::string_view text) { return json::parse(text).as_array(); }

// T is a JSON object or array, and overload resolution picks the matching FormatPrint.
template <class T>
std::string Print(std::string_view format, const T& v, const FormatPrintOptions& options = {}) {
  std::ostringstream os;
  FormatPrint(os, format, v, options);
  return os.str();
}

// Preferred over the template for an Error, because the FormatPrint for errors takes no options.
std::string Print(std::string_view format, const Error& err) {
  std::ostringstream os;
  FormatPrint(os, format, err);
  return os.str();
}

std::string PrintResult(std::string_view format, std::string_view reply) {
  std::ostringstream os;
  FormatPrintResult(os, format, Obj(reply));
  return os.str();
}

// The counts are right-aligned as numbers, the names left-aligned as strings.
const char kCountTable[] =
    "+---+------+-------+\n"
    "| # | NAME | COUNT |\n"
    "+---+------+-------+\n"
    "| 1 | x    |     5 |\n"
    "| 2 | yy   |    12 |\n"
    "+---+------+-------+\n";

TEST(FormatPrintTest, FormatNamesIgnoreCase) {
  const json::array counts = Arr(R"([{"name":"x","count":5},{"name":"yy","count":12}])");
  struct Case {
    const char* format;
    std::string expected;
  };
  // The name must match as a whole: "tables" gives plain text, just like the empty name.
  const Case cases[] = {
      {"json", R"([{"name":"x","count":5},{"name":"yy","count":12}])"},
      {"JSON", R"([{"name":"x","count":5},{"name":"yy","count":12}])"},
      {"Json", R"([{"name":"x","count":5},{"name":"yy","count":12}])"},
      {"table", kCountTable},
      {"TABLE", kCountTable},
      {"tables", "\"x\", 5\n\"yy\", 12\n"},
      {"", "\"x\", 5\n\"yy\", 12\n"},
      {"text", "\"x\", 5\n\"yy\", 12\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Print(c.format, counts), c.expected);
  }
}

TEST(FormatPrintTest, JsonOutputParsesBack) {
  const json::object obj = Obj(R"({"a":1,"b":"x\"y\n","c":[true,null,-3],"d":{"e":2.5}})");
  // After parsing, b holds a real line feed, so finding none in the output also shows that it was
  // escaped again.
  const std::string text = Print("json", obj);
  EXPECT_EQ(text.find('\n'), std::string::npos);  // compact, no line break
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Object equality ignores member order, hence the position checks below.
  EXPECT_EQ(json::parse(text), json::value(obj));
  // Members keep their order.
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
  EXPECT_LT(text.find("\"c\""), text.find("\"d\""));
}

TEST(FormatPrintTest, PlainText) {
  EXPECT_EQ(Print("", Obj(R"({"a":1,"b":"x","c":2.5})")), "1, \"x\", 2.50\n");
  // Without a float format doubles are written as JSON.
  FormatPrintOptions raw;
  raw.float_format = "";
  // The expected text comes from the library, whose spelling of a double may differ from 2.5.
  EXPECT_EQ(Print("", Obj(R"({"c":2.5})"), raw), json::serialize(json::value(2.5)) + "\n");
  FormatPrintOptions three;
  three.float_format = "{:.3f}";
  // Only a member that is itself a double is formatted; null and the nested object are written as
  // JSON.
  EXPECT_EQ(Print("", Obj(R"({"c":2.5,"n":null,"o":{"k":[1]}})"), three), "2.500, null, {\"k\":[1]}\n");
  // The line feed is written even without members, while the empty array below writes nothing.
  EXPECT_EQ(Print("", Obj("{}")), "\n");

  EXPECT_EQ(Print("", Arr("[1,2,3]")), "1, 2, 3");
  EXPECT_EQ(Print("", Arr("[]")), "");
  EXPECT_EQ(Print("", Arr(R"([{"a":1},{"a":2}])")), "1\n2\n");
  // Objects are whole lines; other elements are joined by ", ".
  EXPECT_EQ(Print("", Arr(R"([{"a":1},2,"s"])")), "1\n, 2, \"s\"");
}

TEST(FormatPrintTest, ObjectTable) {
  const json::object obj = Obj(R"({"name":"node-1","count":12,"ratio":0.5,"tags":["a"],"note":"two\nlines"})");
  // The \n in the note is a JSON escape, so the parsed text has a line feed and its cell takes two
  // lines under one number. Unlike in array tables, the number 12 stays left-aligned. VALUE is
  // centred in a width of 6, with its one spare blank on the right.
  EXPECT_EQ(Print("table", obj),
            "+---+-------+--------+\n"
            "| # | FIELD | VALUE  |\n"
            "+---+-------+--------+\n"
            "| 1 | name  | node-1 |\n"
            "| 2 | count | 12     |\n"
            "| 3 | ratio | 0.50   |\n"
            "| 4 | tags  | [\"a\"]  |\n"
            "| 5 | note  | two    |\n"
            "|   |       | lines  |\n"
            "+---+-------+--------+\n");
  EXPECT_EQ(Print("table", Obj("{}")),
            "+---+-------+-------+\n"
            "| # | FIELD | VALUE |\n"
            "+---+-------+-------+\n");
}

TEST(FormatPrintTest, ArrayTable) {
  // Titles from the first element's keys; numbers right-aligned; members
  // placed by position, extra members open untitled columns.
  const json::array arr = Arr(R"([{"err_code":-5,"source-version":"v1","rate":1.25},
                                   {"x":7,"y":"long text","z":false,"extra":"e"}])");
  // The keys x, y and z appear nowhere, since only the first element gives titles. The fourth
  // member of the second element opens a fifth column, one character wide. The word false widens
  // RATE to 5.
  EXPECT_EQ(Print("table", arr),
            "+---+----------+----------------+-------+---+\n"
            "| # | ERR CODE | SOURCE VERSION | RATE  |   |\n"
            "+---+----------+----------------+-------+---+\n"
            "| 1 |       -5 | v1             |  1.25 |   |\n"
            "| 2 |        7 | long text      | false | e |\n"
            "+---+----------+----------------+-------+---+\n");
  EXPECT_EQ(Print("table", Arr("[]")), "");

  // A non-object element throws before anything is drawn.
  for (const char* bad : {"[1]", R"([{"a":1},2])"}) {
    SCOPED_TRACE(bad);
    // [1] fails while the header is made, the other input after its first row is already in the
    // table; both must leave the stream empty.
    std::ostringstream os;
    EXPECT_THROW(FormatPrint(os, "table", Arr(bad)), std::invalid_argument);
    EXPECT_EQ(os.str(), "");
  }
}

TEST(FormatPrintTest, TableHelpers) {
  pemrick::ConsoleTable t;
  // The quoted text below makes this title's column 12 wide, so the 5 characters of A B C leave 7
  // blanks: 3 on the left and 4 on the right.
  PrintTableHeader(Obj(R"({"a_b-c":1,"Mixed":2})"), t);
  t[1][0] = 1;
  json::object row = Obj(R"({"s":"plain \"text\"","d":3.14159,"b":true})");
  FormatPrintOptions opts;
  size_t c = 1;
  // The helper sets only the text, so 3.14 stays left-aligned here; PrintTable is what
  // right-aligns numbers.
  for (const auto& kv : row) PrintTableCell(kv, opts, t[1][c++]);
  std::ostringstream os;
  os << t;
  EXPECT_EQ(os.str(),
            "+---+--------------+-------+------+\n"
            "| # |    A B C     | MIXED |      |\n"
            "+---+--------------+-------+------+\n"
            "| 1 | plain \"text\" | 3.14  | true |\n"
            "+---+--------------+-------+------+\n");
}

TEST(FormatPrintTest, ErrorsAndReplies) {
  // Built from a positive code but printed with the negative one, and with a message that is not
  // given here.
  const Error err(13151);
  EXPECT_EQ(Print("json", err), R"({"err_code":-13151,"err_msg":"slot server slot not found"})");
  EXPECT_EQ(Print("", err), "-13151, \"slot server slot not found\"\n");
  EXPECT_EQ(Print("json", Error()), R"({"err_code":0,"err_msg":""})");

  struct Case {
    const char* name;
    const char* format;
    const char* reply;
    std::string expected;
  };
  // Codes pass through Error on their way out, so 5 prints as -5 while -7 stays -7. In the JSON
  // format the reply is written whole and 5 stays 5. A plain error line ends with a line feed and
  // a plain array of numbers does not, which gives -5, "m" on one line and 1, 2 on the next, left
  // open.
  const Case cases[] = {
      {"success prints only the result", "", R"({"err_code":0,"result":{"a":1}})", "1\n"},
      // A missing "err_msg" is an empty text, not the catalogue's.
      {"error without result", "", R"({"err_code":13151})", "-13151, \"\"\n"},
      {"error text from the reply", "", R"({"err_code":-7,"err_msg":"bad"})", "-7, \"bad\"\n"},
      {"error then result", "", R"({"err_code":5,"err_msg":"m","result":[1,2]})", "-5, \"m\"\n1, 2"},
      {"neither member", "", R"({"other":1})", ""},
      {"result of another kind", "", R"({"result":"text"})", ""},
      {"json is the whole reply", "JSON", R"({"err_code":5,"result":[1]})", R"({"err_code":5,"result":[1]})"},
      {"table", "table", R"({"result":[{"id":1}]})",
       "+---+----+\n"
       "| # | ID |\n"
       "+---+----+\n"
       "| 1 |  1 |\n"
       "+---+----+\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrintResult(c.format, c.reply), c.expected);
  }

  for (const char* bad : {R"({"err_code":"5"})", R"({"err_code":1.5})", R"({"err_code":5,"err_msg":3})"}) {
    SCOPED_TRACE(bad);
    // The plain format matters here, as JSON output does not read these members. The last reply
    // needs its non-zero code, because err_msg is read only then.
    std::ostringstream os;
    EXPECT_THROW(FormatPrintResult(os, "", Obj(bad)), std::invalid_argument);
    EXPECT_EQ(os.str(), "");
  }
}

TEST(FormatPrintTest, ToJsonOfStatusErrorCodeAndMessages) {
  google::protobuf::util::Status st(google::protobuf::util::StatusCode::kInvalidArgument, "bad arg");
  EXPECT_EQ(json::serialize(ToJSON(st)), R"({"err_code":3,"err_msg":"bad arg"})");
  const std::error_code ec = std::make_error_code(std::errc::no_such_file_or_directory);
  // The message text depends on the platform, so it is taken from ec itself.
  EXPECT_EQ(ToJSON(ec), json::value({{"err_code", 2}, {"err_msg", ec.message()}}));

  // Proto field names are kept, default values left out, enums by name.
  google::protobuf::Field field;
  field.set_kind(google::protobuf::Field::TYPE_STRING);
  field.set_name("slot_id");
  field.set_type_url("t");
  // Fields left unset here, such as number, must not appear in the output.
  field.set_oneof_index(2);
  EXPECT_EQ(json::serialize(ToJSON(field)),
            R"({"kind":"TYPE_STRING","name":"slot_id","type_url":"t","oneof_index":2})");

  // A conversion failure comes back as an error object.
  google::protobuf::Any any;
  // No such type is known to the program, so the payload cannot be written out as JSON.
  any.set_type_url("type.googleapis.com/no.such.Type");
  any.set_value(std::string("\x08\x01", 2));
  json::value v;
  ASSERT_NO_THROW(v = ToJSON(any));
  // Stops the test here if v is no object, since the lookups below need one.
  ASSERT_TRUE(v.is_object());
  // The exact code and text come from protobuf, so the test asks only that both are there.
  EXPECT_NE(v.at("err_code").as_int64(), 0);
  EXPECT_FALSE(v.at("err_msg").as_string().empty());
}

}  // namespace
}  // namespace zelbo::tolm::common::util
