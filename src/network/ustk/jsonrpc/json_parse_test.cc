/*
 * Checks the JSON parser and the helpers that work on its output. Every test hands text to the
 * fixture's Parse, which fills a flat array of values, and then looks at the return code, the
 * array, or what the find, number and decode functions make of it. The values refer to the text
 * held by the fixture, so another Parse invalidates whatever earlier results pointed at.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "network/ustk/jsonrpc/json.h"

namespace zelbo::tolm::network::ustk {
namespace {

// Parses `text` (kept alive in the fixture) into values.
class JsonParseTest : public ::testing::Test {
 protected:
  // A positive result is the number of values in the text and may exceed `capacity`. The text is
  // copied first because in-place decoding rewrites it.
  ssize_t Parse(const std::string& text, uint32_t flags = 0, size_t capacity = 64) {
    text_ = text;
    values_.assign(capacity, ustk_json_val{});
    return ustk_json_parse(text_.data(), text_.size(), values_.data(), capacity, &end_, flags);
  }
  // Meaningful only after a Parse that set end_, while text_ is unchanged.
  size_t EndOffset() const { return static_cast<size_t>(end_ - text_.data()); }

  std::string text_;
  std::vector<ustk_json_val> values_;
  char* end_ = nullptr;
};

// A positive code counts values, both ends of a container included: [1,2] is begin, 1, 2, end,
// hence 4. Text that more input could complete gives -2, like "tru" or "1."; text that no further
// input can repair gives -1, like "trux".
TEST_F(JsonParseTest, ResultCodes) {
  struct Case {
    std::string text;
    ssize_t rc;
  } cases[] = {
      {"", -2},
      {"   ", -2},
      {"[1,2", -2},
      {"[1,2]", 4},
      {"[]", 2},
      {"{}", 2},
      {"[1,2,]", -1},
      {"[,1]", -1},
      {"{,}", -1},
      {"{\"a\":1,}", -1},
      {"tru", -2},
      {"trux", -1},
      {"nul", -2},
      {"-", -2},
      {"1.", -2},
      {"1e", -2},
      {"1e+", -2},
      {"-a", -1},
      {"1.a", -1},
      {"1ea", -1},
      {"123", 1},
      {"[01]", -1},
      {"\"\\u00", -2},
      {"\"\\u00x1\"", -1},
      {"\"a\x1f\"", -1},
      {"\"\xc0\x80\"", -1},
      {"\"\xed\xa0\x80\"", -1},
      {"\"\\udc00\"", -1},
      {"\"\\ud83dx\"", -1},
      {"\"\\ud83d\\u0041\"", -1},
      {"/* c */{}", -1},
      {"[1}", -1},
      {"{\"a\"}", -1},
      {"\"\xf5\x80\x80\x80\"", -1},
      {"]", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text), c.rc) << c.text;
}

TEST_F(JsonParseTest, Utf8CutByTheEndIsIncomplete) {
  // Each is a valid prefix: a stream reader must wait for the rest.
  for (const std::string text : {"\"\xc3", "\"\xe2\x82", "\"\xf0\x9f\x98", "[\"\xc3"}) {
    EXPECT_EQ(Parse(text), USTK_JSON_PARSE_INCOMPLETE) << text.size();
  }
  EXPECT_EQ(Parse("\"\xc3\xa9\""), 1);
  // A wrong byte before the end is still malformed.
  EXPECT_EQ(Parse("\"\xe2\x41"), USTK_JSON_PARSE_INVALID);
}

TEST_F(JsonParseTest, DepthLimit) {
  // Each level yields a begin and an end value, so 64 levels need room for 128.
  EXPECT_EQ(Parse(std::string(64, '[') + std::string(64, ']'), 0, 128), 128);
  // The text is unfinished too, but the depth error takes precedence.
  EXPECT_EQ(Parse(std::string(65, '[')), USTK_JSON_PARSE_MAX_DEPTH_EXCEEDED);
}

TEST_F(JsonParseTest, ContainerLayout) {
  // Index map: 0 {, 1 name a, 2 [, 3 number 1, 4 {, 5 name b, 6 null, 7 }, 8 ], 9 name c, 10 "x",
  // 11 }.
  ASSERT_EQ(Parse("{\"a\":[1,{\"b\":null}],\"c\":\"x\"}"), 12);
  EXPECT_EQ(values_[0].type, USTK_JSON_VAL_OBJECT_BEGIN);
  // The length of a container counts the values strictly between its ends, nested ones included,
  // so the end sits at begin + len + 1: 0 + 10 + 1 = 11 here, and 2 + 5 + 1 = 8 for the array.
  EXPECT_EQ(values_[0].len, 10U);
  EXPECT_EQ(values_[1].type, USTK_JSON_VAL_NAME);
  EXPECT_EQ(values_[2].type, USTK_JSON_VAL_ARRAY_BEGIN);
  EXPECT_EQ(values_[2].len, 5U);
  EXPECT_EQ(values_[8].type, USTK_JSON_VAL_ARRAY_END);
  EXPECT_EQ(values_[11].type, USTK_JSON_VAL_OBJECT_END);

  ustk_json_val* val = nullptr;
  EXPECT_EQ(ustk_json_find(values_.data(), "c", nullptr, &val, USTK_JSON_VAL_STRING), 0);
  EXPECT_EQ(val, &values_[10]);
  EXPECT_EQ(ustk_json_find_array(values_.data(), "a", nullptr, &val), 0);
  // A member that exists with another type gives -EDOM, which keeps it distinct from a missing
  // one, -ENOENT.
  EXPECT_EQ(ustk_json_find_string(values_.data(), "a", nullptr, &val), -EDOM);
  EXPECT_EQ(ustk_json_find(values_.data(), "zz", nullptr, &val, 0), -ENOENT);
  // Stepping on from the first member must jump over the whole nested array, from name a to name
  // c.
  EXPECT_EQ(ustk_json_next(ustk_json_object_first(values_.data())), &values_[9]);

  ASSERT_EQ(Parse("{\"a\":1,\"a\":2}"), 6);
  // A repeated name is an error rather than a silent choice of one member. Both output pointers
  // may be null.
  EXPECT_EQ(ustk_json_find(values_.data(), "a", nullptr, nullptr, 0), -EINVAL);
}

TEST_F(JsonParseTest, StringsDecodeInPlace) {
  // The six-character escape shrinks to two UTF-8 bytes, so the result fits in the space of the
  // source.
  ASSERT_EQ(Parse("\"\\u00e9\"", USTK_JSON_PARSE_FLAG_DECODE_IN_PLACE), 1);
  EXPECT_EQ(std::string(values_[0].start, values_[0].len), "\xc3\xa9");
  ASSERT_EQ(Parse("\"\\uD83D\\uDE00\\n\\/\"", USTK_JSON_PARSE_FLAG_DECODE_IN_PLACE), 1);
  EXPECT_EQ(std::string(values_[0].start, values_[0].len), "\xf0\x9f\x98\x80\n/");
  // Without the flag the text stays escaped but len counts decoded bytes.
  ASSERT_EQ(Parse("\"\\u00e9\""), 1);
  // The escape still takes six characters in the text, so start and len together do not delimit an
  // undecoded string.
  EXPECT_EQ(values_[0].len, 2U);
  EXPECT_EQ(values_[0].start[0], '\\');
  EXPECT_FALSE(ustk_json_strequal(&values_[0], "\xc3\xa9\xc3"));
}

TEST_F(JsonParseTest, StopsAfterOneValueAndCountsPastCapacity) {
  ASSERT_EQ(Parse("12 34"), 1);
  // The end lies past the whitespace after the value, at the 3 of the second number.
  EXPECT_EQ(EndOffset(), 3U);
  // Only two values are stored, yet all six are counted, which tells a caller the capacity it
  // needs.
  ASSERT_EQ(Parse("[1,2,3,4]", 0, 2), 6);
  EXPECT_EQ(values_[1].type, USTK_JSON_VAL_NUMBER);
  ASSERT_EQ(Parse("{} \n {}"), 2);
  EXPECT_EQ(EndOffset(), 5U);
}

TEST_F(JsonParseTest, Comments) {
  EXPECT_EQ(Parse("/* x */{\"a\":1}", USTK_JSON_PARSE_FLAG_ALLOW_COMMENTS), 4);
  EXPECT_EQ(Parse("[1, // x\n 2]", USTK_JSON_PARSE_FLAG_ALLOW_COMMENTS), 4);
  EXPECT_EQ(Parse("/*/ [1]", USTK_JSON_PARSE_FLAG_ALLOW_COMMENTS), -2);
  EXPECT_EQ(Parse("/* x", USTK_JSON_PARSE_FLAG_ALLOW_COMMENTS), -2);
}

// The rc fields are the expected return codes per target type. What counts is the numeric value,
// not the spelling: 150e-1 is the integer 15 and converts, 1.5 has a fraction and gives -ERANGE. A
// quoted number has the wrong type and gives -EINVAL.
TEST_F(JsonParseTest, NumberConversions) {
  struct Case {
    const char* text;
    int rc16;
    int rc32;
    int rc64;
    int rci32;
  } cases[] = {
      {"65535", 0, 0, 0, 0},
      {"65536", -ERANGE, 0, 0, 0},
      {"-1", -ERANGE, -ERANGE, -ERANGE, 0},
      {"-0", -ERANGE, -ERANGE, -ERANGE, 0},
      {"-2147483648", -ERANGE, -ERANGE, -ERANGE, 0},
      {"2147483648", -ERANGE, 0, 0, -ERANGE},
      {"4294967296", -ERANGE, -ERANGE, 0, -ERANGE},
      {"18446744073709551615", -ERANGE, -ERANGE, 0, -ERANGE},
      {"18446744073709551616", -ERANGE, -ERANGE, -ERANGE, -ERANGE},
      {"1.0", 0, 0, 0, 0},
      {"150e-1", 0, 0, 0, 0},
      {"1.5", -ERANGE, -ERANGE, -ERANGE, -ERANGE},
      {"1.50", -ERANGE, -ERANGE, -ERANGE, -ERANGE},
      {"0.0", -ERANGE, -ERANGE, -ERANGE, -ERANGE},
      {"0e999999999999", 0, 0, 0, 0},
      {"1e3", 0, 0, 0, 0},
      {"1e20", -ERANGE, -ERANGE, -ERANGE, -ERANGE},
      {"\"5\"", -EINVAL, -EINVAL, -EINVAL, -EINVAL},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Parse(c.text), 1) << c.text;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    int32_t i32 = 0;
    EXPECT_EQ(ustk_json_number_to_uint16(&values_[0], &u16), c.rc16) << c.text;
    EXPECT_EQ(ustk_json_number_to_uint32(&values_[0], &u32), c.rc32) << c.text;
    EXPECT_EQ(ustk_json_number_to_uint64(&values_[0], &u64), c.rc64) << c.text;
    EXPECT_EQ(ustk_json_number_to_int32(&values_[0], &i32), c.rci32) << c.text;
  }
  uint64_t u64 = 0;
  ASSERT_EQ(Parse("18446744073709551615"), 1);
  ASSERT_EQ(ustk_json_number_to_uint64(&values_[0], &u64), 0);
  // The table checks return codes only, so the converted values at the limits are checked here.
  EXPECT_EQ(u64, UINT64_MAX);
  int32_t i32 = 0;
  ASSERT_EQ(Parse("-2147483648"), 1);
  ASSERT_EQ(ustk_json_number_to_int32(&values_[0], &i32), 0);
  EXPECT_EQ(i32, INT32_MIN);
  ASSERT_EQ(Parse("150e-1"), 1);
  ASSERT_EQ(ustk_json_number_to_uint64(&values_[0], &u64), 0);
  EXPECT_EQ(u64, 15U);
}

// `optional` receives an allocated string that the owner of the record must free.
struct DecodedRecord {
  uint32_t required;
  char* optional;
};

// Each entry ties a member name to a field offset and a decoder, and the decoder must match the
// type of that field.
const ustk_json_object_decoder kRecordDecoders[] = {
    {"required", offsetof(DecodedRecord, required), ustk_json_decode_uint32, false},
    {"optional", offsetof(DecodedRecord, optional), ustk_json_decode_string, true},
};

TEST_F(JsonParseTest, DecodeObject) {
  struct Case {
    const char* text;
    int rc;
    uint32_t required;
  } cases[] = {
      {"{\"required\":7,\"optional\":\"x\"}", 0, 7},
      {"{\"optional\":\"x\"}", -1, 0},
      // The unknown member fails the decode, yet the others are decoded.
      {"{\"extra\":1,\"required\":7}", -1, 7},
      {"{\"required\":7,\"required\":8}", -1, 7},
      {"{\"required\":\"7\"}", -1, 0},
      {"[1]", -1, 0},
  };
  for (const auto& c : cases) {
    ASSERT_GT(Parse(c.text, USTK_JSON_PARSE_FLAG_DECODE_IN_PLACE), 0) << c.text;
    // Zeroed so that `optional` is null, and fine to free, when nothing was decoded into it.
    DecodedRecord out{};
    // The count 2 must follow the size of kRecordDecoders.
    EXPECT_EQ(ustk_json_decode_object(values_.data(), kRecordDecoders, 2, &out), c.rc) << c.text;
    EXPECT_EQ(out.required, c.required) << c.text;
    // Needed after a failed decode as well, since members may have been decoded before the failure
    // was reported.
    free(out.optional);
  }
  ASSERT_EQ(Parse("{\"required\":1,\"optional\":\"a\\u0000b\"}", USTK_JSON_PARSE_FLAG_DECODE_IN_PLACE), 6);
  DecodedRecord out{};
  // The decoded string holds a zero byte, which a C string cannot carry, so the decode fails and
  // leaves the pointer null.
  EXPECT_EQ(ustk_json_decode_object(values_.data(), kRecordDecoders, 2, &out), -1);
  EXPECT_EQ(out.optional, nullptr);
}

TEST_F(JsonParseTest, DecodeArray) {
  uint16_t out[3] = {};
  size_t count = 0;
  ASSERT_EQ(Parse("[1,2,3]"), 5);
  EXPECT_EQ(ustk_json_decode_array(values_.data(), ustk_json_decode_uint16, out, 3, &count, sizeof(uint16_t)), 0);
  EXPECT_EQ(count, 3U);
  EXPECT_EQ(out[2], 3);
  // Three elements do not fit a limit of two, which is an error and not a truncation.
  EXPECT_EQ(ustk_json_decode_array(values_.data(), ustk_json_decode_uint16, out, 2, &count, sizeof(uint16_t)), -1);
  ASSERT_EQ(Parse("[1,true]"), 4);
  EXPECT_EQ(ustk_json_decode_array(values_.data(), ustk_json_decode_uint16, out, 3, &count, sizeof(uint16_t)), -1);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
