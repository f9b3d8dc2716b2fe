/*
 * Checks range tests, the text key, the JSON record and the registry that holds ranges. Two fixed
 * prefixes that differ in their last byte run through most tests, so a mix-up between neighbouring
 * keys shows. The record is tested in three steps: exact bytes written, writing then reading back,
 * and reading hand-made text that Marshal would not write. The registry test is one sequence in
 * which each check depends on the calls before it.
 */
#include "kv/tolmdb/db/version_range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/tolmdb/testing/bytes.h"

namespace zelbo::tolm::kv::db {
namespace {

using test::Bytes;

const std::string kRegion7 = Bytes({0x44, 0, 0, 0, 0, 0, 0, 0, 7});
// The last byte, 0x80, is not valid UTF-8 on its own, so this prefix also tests that records carry
// raw bytes.
const std::string kRegion128 = Bytes({0x44, 0, 0, 0, 0, 0, 0, 0, 0x80});

TEST(VersionRange, KeyAndVersionTests) {
  VersionRange prefix(kRegion7, 3, 9);
  VersionRange interval(Bytes({0x10}), Bytes({0x20}), 0, 100);
  VersionRange open_end(Bytes({0x10}), "", 0, 100);
  VersionRange empty_versions(kRegion7, 5, 5);
  // Holds pointers to the ranges above, which therefore have to outlive the table.
  struct Case {
    const VersionRange* range;
    std::string key;
    uint64_t version;
    bool in;
  };
  // Both bounds are half-open: version 3 is inside [3, 9) and 9 is not, key 0x10 is inside and
  // 0x20 is not. A key shorter than the prefix never matches. An empty key_end does not mean "no
  // upper limit": open_end matches nothing. The versions [5, 5) hold nothing, not even 5.
  const std::vector<Case> cases = {
      {&prefix, kRegion7 + "abc", 3, true},  {&prefix, kRegion7, 8, true},
      {&prefix, kRegion7 + "x", 9, false},   {&prefix, kRegion7 + "x", 2, false},
      {&prefix, Bytes({0x44, 0}), 5, false}, {&prefix, kRegion128, 5, false},
      {&interval, Bytes({0x10}), 1, true},   {&interval, Bytes({0x15, 0}), 1, true},
      {&interval, Bytes({0x20}), 1, false},  {&interval, Bytes({0x0F, 0xFF}), 1, false},
      {&open_end, Bytes({0x15}), 1, false},  {&empty_versions, kRegion7, 5, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].in, cases[i].range->InRange(cases[i].key, cases[i].version)) << i;
  }
  EXPECT_TRUE(prefix.InRange(3));
  EXPECT_FALSE(prefix.InRange(9));
}

TEST(VersionRange, TextKey) {
  // The three underscores in a row come from the empty key_begin and key_end, whose separators are
  // still written.
  EXPECT_EQ(kRegion7 + "___3_9", VersionRange::ToString(VersionRange(kRegion7, 3, 9)));
  EXPECT_EQ("_a_b_0_18446744073709551615", VersionRange::ToString(VersionRange("a", "b", 0, UINT64_MAX)));
}

TEST(VersionRange, RecordFormatIsExact) {
  VersionRange r(Bytes({0x44, 0, 0x80, 0xFF, 0x7F}), 3, 9);
  // Only the zero byte is escaped here; 0x80, 0xFF and 0x7F stay single raw bytes.
  EXPECT_EQ(std::string("{\"version_begin\":\"3\",\"version_end\":\"9\",\"key_prefix\":\"D\\u0000") +
                Bytes({0x80, 0xFF, 0x7F}) + "\",\"key_begin\":\"\",\"key_end\":\"\"}\n",
            VersionRange::Marshal(r));
  VersionRange e(Bytes({0x61, 0x2F, 0x62}), Bytes({0x61, 0x0A, '"', '\\', 0x1F, 0x08, 0x0C, 0x0D, 0x09}), 1, 2);
  EXPECT_EQ(
      "{\"version_begin\":\"1\",\"version_end\":\"2\",\"key_prefix\":\"\",\"key_begin\":\"a\\/b\","
      "\"key_end\":\"a\\n\\\"\\\\\\u001F\\b\\f\\r\\t\"}\n",
      VersionRange::Marshal(e));
}

TEST(VersionRange, RecordRoundTrip) {
  std::string every_byte;
  // The counter is an int because a one-byte type could never reach 256 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  // The largest version is INT64_MAX because reading clamps there; a larger one would not come
  // back equal.
  const std::vector<VersionRange> ranges = {
      VersionRange(kRegion128, 4, 10),  // bytes 0x80 and 0x00 in the prefix
      VersionRange(kRegion7, 0, 0),
      VersionRange(Bytes({0x61, 0x2F, 0x62}), Bytes({0x61, 0x0A}), 5, uint64_t{INT64_MAX}),
      VersionRange(every_byte, every_byte, 1, 2),
      VersionRange(every_byte + every_byte, 7, 8),
  };
  for (const VersionRange& r : ranges) {
    VersionRange back;
    ASSERT_TRUE(VersionRange::Unmarshal(VersionRange::Marshal(r), &back)) << VersionRange::Marshal(r);
    EXPECT_TRUE(back.Equal(r)) << VersionRange::Marshal(r);
  }
}

TEST(VersionRange, ReadingRecords) {
  struct Case {
    std::string json;
    bool ok;
    uint64_t begin;
    uint64_t end;
    std::string prefix;
  };
  // Supplies the last three members and the closing brace, so that a case need only spell out its
  // versions.
  const std::string tail = ",\"key_prefix\":\"p\",\"key_begin\":\"\",\"key_end\":\"\"}";
  const std::vector<Case> cases = {
      {"{\"version_begin\":\"3\",\"version_end\":\"18446744073709551615\"" + tail, true, 3, INT64_MAX, "p"},
      {"{\"version_begin\":\" 12abc\",\"version_end\":\"-1\"" + tail, true, 12, UINT64_MAX, "p"},
      {"{\"version_begin\":\"\",\"version_end\":\"x\"" + tail, true, 0, 0, "p"},
      {"{\"version_begin\":\"-99999999999999999999\",\"version_end\":\"1\"" + tail, true,
       static_cast<uint64_t>(INT64_MIN), 1, "p"},
      // Other members are ignored; blanks between tokens are fine.
      {" { \"extra\" : [1, {\"a\":\"}\"}], \"version_begin\" : \"1\", \"version_end\":\"2\"" + tail + "\n", true, 1, 2,
       "p"},
      // Escapes a JSON writer may use.
      {"{\"version_begin\":\"1\",\"version_end\":\"2\",\"key_prefix\":\"\\u00e9\\u0041\\ud83d\\ude00\","
       "\"key_begin\":\"\",\"key_end\":\"\"}",
       true, 1, 2,
       "\xC3\xA9"
       "A"
       "\xF0\x9F\x98\x80"},
      {"{\"version_begin\":\"1\",\"version_end\":\"2\",\"key_prefix\":\"p\",\"key_begin\":\"\"}", false, 0, 0, ""},
      {"not json", false, 0, 0, ""},
      {"{\"version_begin\":\"1\"", false, 0, 0, ""},
      {"{\"version_begin\":\"1\",\"version_end\":\"2\"" + tail + "garbage", false, 0, 0, ""},
      {"{\"version_begin\":\"\\q\",\"version_end\":\"2\"" + tail, false, 0, 0, ""},
      {"", false, 0, 0, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    VersionRange r;
    // A marker that shows whether a failed read has written to the caller's range.
    r.key_end = "untouched";
    EXPECT_EQ(cases[i].ok, VersionRange::Unmarshal(cases[i].json, &r)) << i;
    if (!cases[i].ok) {
      EXPECT_EQ("untouched", r.key_end) << i;
      continue;
    }
    EXPECT_EQ(cases[i].begin, r.version_begin) << i;
    EXPECT_EQ(cases[i].end, r.version_end) << i;
    EXPECT_EQ(cases[i].prefix, r.key_prefix) << i;
  }
}

TEST(VersionRange, Registry) {
  VersionRanges reg;
  EXPECT_TRUE(reg.Empty());
  EXPECT_FALSE(reg.VersionInRange(kRegion7, 5));
  VersionRange a(kRegion7, 3, 9);
  VersionRange b(kRegion128, 1, 2);
  reg.AddRange(a);
  // Adding the same range twice keeps one entry, so the single DeleteRange(a) further down removes
  // it completely.
  reg.AddRange(a);
  reg.DeleteRange(VersionRange(kRegion7, 3, 10));  // never added: no change
  // Two entries are already present, so a size of 3 shows both that GetRanges appends and that the
  // second AddRange made no duplicate.
  std::vector<VersionRange> got = {VersionRange("x", 1, 2), VersionRange("y", 1, 2)};
  reg.GetRanges(&got);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("x", got[0].key_prefix);
  EXPECT_EQ("y", got[1].key_prefix);
  EXPECT_TRUE(got[2].Equal(a));
  EXPECT_TRUE(reg.FindRange(a));
  EXPECT_FALSE(reg.FindRange(b));

  reg.AddRange(b);
  EXPECT_TRUE(reg.VersionInRange(kRegion7 + "k", 8));
  EXPECT_TRUE(reg.VersionInRange(kRegion128, 1));
  EXPECT_FALSE(reg.VersionInRange(kRegion128, 2));
  reg.DeleteRange(a);
  EXPECT_FALSE(reg.VersionInRange(kRegion7 + "k", 8));
  reg.DeleteRange(b);
  EXPECT_TRUE(reg.Empty());
}

}  // namespace
}  // namespace zelbo::tolm::kv::db
