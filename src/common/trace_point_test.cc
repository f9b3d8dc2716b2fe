#include "common/trace_point.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <string_view>

namespace zelbo::tolm::common::trace {
namespace {

namespace json = boost::json;

TEST(TraceStackTest, SimplifyFile) {
  struct Case {
    std::string_view path;
    std::string_view simplified;
  };
  constexpr Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"b.h", "b.h"},
      {"/x/y", "y"},
      {"a/b.h", "b.h"},
      {"src/a.cc", "a.cc"},
      {"/build/src/kv/log.cc", "kv/log.cc"},
      {"/a/src/b/src/c.cc", "b/src/c.cc"},  // the first "src/" counts
      {"src/", ""},
      {"x/src", "src"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TracePoint::simplify_file(c.path), c.simplified) << c.path;
  }
  static_assert(TracePoint::simplify_file("/w/src/common/x.cc") == "common/x.cc");
}

TracePoint Point(int line) { return TracePoint{"void f()", "f.cc", line}; }

TEST(TraceStackTest, NeverRecorded) {
  TraceStack stack;
  EXPECT_EQ(stack.ring.capacity(), 10u);
  EXPECT_EQ(stack.past_active(), 0);
  EXPECT_EQ(stack.str(), R"({"past_active":0,"stack":[]})");
}

TEST(TraceStackTest, KeepsTheLastPointsNewestFirst) {
  TraceStack stack(3);
  for (int line = 1; line <= 5; ++line) stack += Point(line);
  ASSERT_EQ(stack.ring.size(), 3u);

  const json::object obj = json::parse(stack.str()).as_object();
  EXPECT_GE(obj.at("past_active").as_int64(), 0);
  const json::array& points = obj.at("stack").as_array();
  ASSERT_EQ(points.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const json::object& p = points[i].as_object();
    EXPECT_EQ(p.at("func").as_string(), "void f()");
    EXPECT_EQ(p.at("file").as_string(), "f.cc");
    EXPECT_EQ(p.at("line").as_int64(), 5 - i);
  }
  // Keys in their fixed order, compact.
  const std::string text = stack.str();
  EXPECT_EQ(text.rfind(R"({"past_active":)", 0), 0u);
  EXPECT_NE(text.find(R"x(,"stack":[{"func":"void f()","file":"f.cc","line":5},{"func":)x"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 3), "}]}");
}

TEST(TraceStackTest, ZeroCapacityOnlyStamps) {
  TraceStack stack(0);
  stack.record(Point(1));
  EXPECT_GT(stack.last_active, 0);
  EXPECT_EQ(stack.ring.size(), 0u);
  const json::object obj = json::parse(stack.str()).as_object();
  EXPECT_TRUE(obj.at("stack").as_array().empty());
}

TEST(TraceStackTest, PastActiveGrowsFromTheLastRecord) {
  TraceStack stack(2);
  stack += Point(1);
  const int64_t first = stack.last_active;
  int64_t past = stack.past_active();
  EXPECT_GE(past, 0);
  while (stack.past_active() <= past) {
  }
  stack += Point(2);
  EXPECT_GT(stack.last_active, first);
}

void RecordHere(TraceStack& stack) { stack += TOLM_TRACE_POINT; }

TEST(TraceStackTest, MacroRecordsTheCallingSite) {
  TraceStack stack;
  RecordHere(stack);
  const TracePoint& p = stack.ring[0];
  EXPECT_NE(p.func.find("RecordHere"), std::string_view::npos) << p.func;
  EXPECT_EQ(p.file, "common/trace_point_test.cc");
  EXPECT_GT(p.line, 0);
  // Special characters of a signature survive the JSON text.
  const json::object obj = json::parse(stack.str()).as_object();
  EXPECT_EQ(obj.at("stack").as_array()[0].at("func").as_string(), p.func);
}

}  // namespace
}  // namespace zelbo::tolm::common::trace
