/*
 * Checks the JSON writer by collecting what it passes to its callback and comparing the joined
 * text. Each test opens a writer through the fixture, issues write calls, and ends the writer,
 * which delivers the remaining bytes and frees it. Text must therefore be read after the end call,
 * and pieces_ cleared between documents in one test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/ustk/jsonrpc/json.h"

namespace zelbo::tolm::network::ustk {
namespace {

// Collects what the writer hands over, piece by piece; can refuse.
class JsonWriteTest : public ::testing::Test {
 protected:
  // The context pointer carries the fixture, since a static function has no `this`. The data is
  // copied because the writer reuses its buffer after the call.
  static int Collect(void* ctx, const void* data, size_t size) {
    auto* self = static_cast<JsonWriteTest*>(ctx);
    if (self->refuse_) return -1;
    self->pieces_.emplace_back(static_cast<const char*>(data), size);
    return 0;
  }
  ustk_json_write_ctx* Begin(uint32_t flags = 0) { return ustk_json_write_begin(Collect, this, flags); }
  std::string Text() const {
    std::string all;
    for (const auto& p : pieces_) all += p;
    return all;
  }

  // One entry per callback call, so tests can check the piece boundaries as well as the text.
  std::vector<std::string> pieces_;
  bool refuse_ = false;
};

// The slash stays bare, 0x7F is escaped, and hex digits are upper case. A character outside the
// 16-bit range becomes a surrogate pair from UTF-8 and UTF-16 input alike.
TEST_F(JsonWriteTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"A/\"\t\xc3\xa9", "\"A/\\\"\\t\\u00E9\""},
      {"\xf0\x9f\x98\x80", "\"\\uD83D\\uDE00\""},
      {std::string("\x01\x7f\b\f\n\r\\", 7), "\"\\u0001\\u007F\\b\\f\\n\\r\\\\\""},
  };
  for (const auto& c : cases) {
    pieces_.clear();
    ustk_json_write_ctx* w = Begin();
    ASSERT_EQ(ustk_json_write_string_raw(w, c.in.data(), c.in.size()), 0);
    ASSERT_EQ(ustk_json_write_end(w), 0);
    EXPECT_EQ(Text(), c.out);
  }
  pieces_.clear();
  ustk_json_write_ctx* w = Begin();
  const uint16_t utf16[] = {0x41, 0xD83D, 0xDE00, 0};
  ASSERT_EQ(ustk_json_write_string_utf16le(w, utf16), 0);
  ASSERT_EQ(ustk_json_write_end(w), 0);
  EXPECT_EQ(Text(), "\"A\\uD83D\\uDE00\"");
}

TEST_F(JsonWriteTest, FailuresAreSticky) {
  struct Case {
    const char* what;
    int (*write)(ustk_json_write_ctx*);
  } cases[] = {
      {"lone 0x80", [](ustk_json_write_ctx* w) { return ustk_json_write_string(w, "a\x80"); }},
      {"cut sequence", [](ustk_json_write_ctx* w) { return ustk_json_write_string(w, "\xc3"); }},
      {"end with nothing open", ustk_json_write_object_end},
      {"lone low surrogate",
       [](ustk_json_write_ctx* w) {
         // The low surrogate has no high one before it; the 0 only ends the string.
         const uint16_t units[] = {0xDC00, 0};
         return ustk_json_write_string_utf16le(w, units);
       }},
      {"value of type 0",
       [](ustk_json_write_ctx* w) {
         // Zero initialization gives type 0, which no case in ustk_json_write_val handles.
         const ustk_json_val invalid{};
         return ustk_json_write_val(w, &invalid);
       }},
  };
  for (const auto& c : cases) {
    ustk_json_write_ctx* w = Begin();
    EXPECT_EQ(c.write(w), -1) << c.what;
    // A later write still succeeds, so only the final result shows that the document is broken.
    EXPECT_EQ(ustk_json_write_null(w), 0) << c.what;
    EXPECT_EQ(ustk_json_write_end(w), -1) << c.what;
  }
}

TEST_F(JsonWriteTest, HandsOverFullPiecesAndTheRestAtEnd) {
  // With its two quotes the string takes 5002 bytes, enough to fill the buffer once with a rest
  // left over.
  const std::string big(5000, 'x');
  ustk_json_write_ctx* w = Begin();
  ASSERT_EQ(ustk_json_write_string(w, big.c_str()), 0);
  ASSERT_EQ(pieces_.size(), 1U);
  EXPECT_EQ(pieces_[0].size(), kUstkJsonWriteBufSize);
  ASSERT_EQ(ustk_json_write_end(w), 0);
  ASSERT_EQ(pieces_.size(), 2U);
  EXPECT_EQ(Text(), "\"" + big + "\"");

  // The end hands over even an empty buffer, and reports its refusal.
  pieces_.clear();
  w = Begin();
  ASSERT_EQ(ustk_json_write_end(w), 0);
  EXPECT_EQ(pieces_.size(), 1U);
  refuse_ = true;
  w = Begin();
  // The four bytes only reach the buffer, so the refusal first shows at the end.
  ustk_json_write_null(w);
  EXPECT_EQ(ustk_json_write_end(w), -1);
}

TEST_F(JsonWriteTest, CompactAndFormattedLayout) {
  // Return codes are ignored here because the end call reports any failure.
  auto write_doc = [](ustk_json_write_ctx* w) {
    ustk_json_write_object_begin(w);
    ustk_json_write_named_array_begin(w, "a");
    ustk_json_write_uint32(w, 1);
    ustk_json_write_int64(w, -2);
    ustk_json_write_array_end(w);
    ustk_json_write_named_object_begin(w, "b");
    ustk_json_write_object_end(w);
    ustk_json_write_object_end(w);
  };
  ustk_json_write_ctx* w = Begin();
  write_doc(w);
  ASSERT_EQ(ustk_json_write_end(w), 0);
  EXPECT_EQ(Text(), "{\"a\":[1,-2],\"b\":{}}");
  pieces_.clear();
  w = Begin(USTK_JSON_WRITE_FLAG_FORMATTED);
  write_doc(w);
  ASSERT_EQ(ustk_json_write_end(w), 0);
  // The empty object stays on one line, while the array puts each element on its own.
  EXPECT_EQ(Text(), "{\n  \"a\": [\n    1,\n    -2\n  ],\n  \"b\": {}\n}");
}

TEST_F(JsonWriteTest, ParsedValuesWrittenBack) {
  std::string text = "{\"id\":1.50,\"s\":\"\\u00e9x\",\"l\":[true,null,{\"k\":false}]}";
  std::vector<ustk_json_val> values(32);
  // In-place decoding is required: the writer escapes the bytes again, and would double the
  // backslashes of undecoded text.
  ASSERT_EQ(ustk_json_parse(text.data(), text.size(), values.data(), values.size(), nullptr,
                            USTK_JSON_PARSE_FLAG_DECODE_IN_PLACE),
            15);
  ustk_json_write_ctx* w = Begin();
  // Passing the first value is enough, as the writer walks to the matching end by itself.
  ASSERT_EQ(ustk_json_write_val(w, values.data()), 0);
  ASSERT_EQ(ustk_json_write_end(w), 0);
  // The escape returns with upper-case digits because it was decoded and encoded anew, while the
  // number keeps its trailing zero.
  EXPECT_EQ(Text(), "{\"id\":1.50,\"s\":\"\\u00E9x\",\"l\":[true,null,{\"k\":false}]}");
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
