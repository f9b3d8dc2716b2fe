/*
 * Pins the stored byte layout of versioned keys and of big-endian integers, then checks the code
 * that reads them back. Expected values are written out as bytes, because a round trip alone would
 * also pass if writer and reader changed together. The sort test ties the layout to its purpose,
 * that bytewise order is key, version and type order. The reader test walks one position through
 * successes and failures, so its steps depend on their order.
 */
#include "kv/tolmdb/db/versioned_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kv/tolmdb/testing/bytes.h"

namespace zelbo::tolm::kv::db {
namespace {

using test::Bytes;

TEST(VersionedKey, EncodingIsByteExact) {
  EXPECT_EQ(Bytes({0x61, 0x62, 0, 0, 0, 0, 0, 0, 0, 5, 1}), VersionedSliceEncode("ab", 5, kKeyTypeValue));
  EXPECT_EQ(Bytes({0x61, 0x62, 0, 0, 0, 0, 0, 0, 0, 5, 0xFF}), VersionedSliceEncode("ab", 5, kKeyTypeDeletion));
  EXPECT_EQ(Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1}),
            VersionedSliceEncode("", UINT64_MAX, kKeyTypeValue));
  // Eight different version bytes make any swap in the byte order visible.
  VersionedSlice vs("ab", 0x0102030405060708ULL, kKeyTypeValue);
  EXPECT_EQ(Bytes({0x61, 0x62, 1, 2, 3, 4, 5, 6, 7, 8, 1}), vs.Encode());
  // Into a buffer a longer key used before: nothing of it stays.
  std::string reused = VersionedSliceEncode("a much longer user key", 9, kKeyTypeDeletion);
  VersionedSliceEncodeInto("ab", 5, kKeyTypeValue, &reused);
  EXPECT_EQ(Bytes({0x61, 0x62, 0, 0, 0, 0, 0, 0, 0, 5, 1}), reused);
}

TEST(VersionedKey, OrderFollowsUserKeyThenVersionThenType) {
  // Fixed-width user keys, versions including the extremes, both types.
  std::vector<std::string> expected;
  // The list is built in the order the encoding must produce. Slices get an explicit length of 2
  // because "a\x00" holds a zero byte, at which a C string would end.
  for (const char* uk : {"a\x00", "a\x01", "a\xff", "b\x00"}) {
    // 255 and 256 would sort the wrong way round in little-endian, and INT64_MAX + 1 sets the top
    // bit, which a signed byte comparison would put first.
    for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{255}, uint64_t{256}, uint64_t{1} << 32, uint64_t{INT64_MAX},
                       uint64_t{INT64_MAX} + 1, UINT64_MAX}) {
      for (KeyType t : {kKeyTypeValue, kKeyTypeDeletion}) {
        expected.push_back(VersionedSliceEncode(rocksdb::Slice(uk, 2), v, t));
      }
    }
  }
  std::vector<std::string> sorted = expected;
  // std::string compares bytes as unsigned, the same order as a bytewise comparator.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(expected, sorted);
  // No two neighbours are equal, so all 64 combinations have distinct encodings.
  EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end()));
}

TEST(VersionedKey, DecodingEveryLength) {
  struct Case {
    std::string key;
    std::string user_key;
    uint64_t version;
    int type;
  };
  // Below nine bytes only the last byte counts, as the type: five bytes ending in 0x77 give type
  // 0x77 and version 0. Exactly nine bytes is a full suffix with an empty user key. Type 7 has no
  // enumerator and still comes through unchanged.
  const std::vector<Case> cases = {
      {"", "", 0, 0},
      {Bytes({1, 2, 3, 4, 0x77}), "", 0, 0x77},
      {Bytes({0, 0, 0, 0, 0, 0, 1, 0, 0xFF}), "", 256, 0xFF},
      {Bytes({'k', 0, 0, 0, 0, 0, 0, 0, 9, 1}), "k", 9, 1},
      {Bytes({'k', 'e', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 7}), "ke", UINT64_MAX, 7},
  };
  for (const Case& c : cases) {
    // Starts from values no case expects together, so an output that decoding leaves unset is
    // noticed.
    rocksdb::Slice uk("junk");
    uint64_t v = 99;
    KeyType t = kKeyTypeValue;
    VersionedSliceDecode(c.key, &uk, &v, &t);
    EXPECT_EQ(c.user_key, uk.ToString()) << c.key.size();
    EXPECT_EQ(c.version, v) << c.key.size();
    EXPECT_EQ(c.type, static_cast<int>(t)) << c.key.size();
    VersionedSliceDecode(c.key, nullptr, nullptr, nullptr);  // all outputs optional
    VersionedSlice vs{rocksdb::Slice(c.key)};
    EXPECT_EQ(c.version, vs.version);
    // Shorter keys cannot be rebuilt: decoding drops their other bytes, and Encode writes at least
    // nine.
    if (c.key.size() >= kVersionSuffixBytes) {
      EXPECT_EQ(c.key, vs.Encode());
      EXPECT_EQ(c.key.data(), vs.user_key.data());  // a view, not a copy
    }
  }
}

TEST(VersionedKey, UserKeyComparison) {
  // Versions and types are chosen to disagree with the user-key order: "abc" has version 900 and
  // "abd" version 2, yet "abd" must compare greater.
  std::string ab = VersionedSliceEncode("ab", 1, kKeyTypeValue);
  std::string abc = VersionedSliceEncode("abc", 900, kKeyTypeDeletion);
  std::string abd = VersionedSliceEncode("abd", 2, kKeyTypeValue);
  EXPECT_EQ(0, VersionedSlice::CompareUserKey(ab, abc));  // a proper prefix compares equal
  EXPECT_TRUE(VersionedSlice::EqualUserKey(ab, abc));
  EXPECT_GT(VersionedSlice::CompareUserKey(abd, abc), 0);
  EXPECT_LT(VersionedSlice::CompareUserKey(abc, abd), 0);
  EXPECT_FALSE(VersionedSlice::EqualUserKey(abd, abc));
}

TEST(VersionedKey, AppenderWritesBigEndian) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The generic lambda keeps the argument's exact type, which selects the Append overload and so
  // the number of bytes written.
  auto put = [](auto v) {
    std::string s;
    StringAppender(&s).Append(v);
    return s;
  };
  const std::vector<Case> cases = {
      {put(int32_t{-1}), Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {put(uint16_t{258}), Bytes({1, 2})},
      {put(int8_t{-1}), Bytes({0xFF})},
      {put(uint8_t{255}), Bytes({0xFF})},
      {put(int64_t{-2}), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
      {put(uint32_t{0x01020304}), Bytes({1, 2, 3, 4})},
      {put(int16_t{-32768}), Bytes({0x80, 0})},
      {put(uint64_t{1}), Bytes({0, 0, 0, 0, 0, 0, 0, 1})},
      {put('D'), "D"},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].want, cases[i].got) << i;

  // A slot key: prefix byte, region, block; appended, never cleared.
  std::string key = "x";
  // 13 is only a capacity hint, 1 + 8 + 4 bytes for the three values below; the string then grows
  // past it to 17.
  StringAppender app(&key, 13);
  app << 'D' << int64_t{5} << uint32_t{7};
  // The std::string overload keeps the leading zero byte, at which the const char* overload would
  // stop.
  app.Append(std::string("\0z", 2));
  app.Append("c");
  app.Append("ignored", 0);
  EXPECT_EQ(Bytes({'x', 'D', 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 7, 0, 'z', 'c'}), app.ToString());
}

TEST(VersionedKey, ReaderChecksEveryBound) {
  const std::string five = Bytes({'D', 1, 2, 3, 4});
  StringReader r(five);
  EXPECT_TRUE(r.Seekg(1));
  EXPECT_EQ(1, r.Getg());
  EXPECT_FALSE(r.Seekg(4));  // would land exactly on the end
  EXPECT_FALSE(r.Seekg(-2));
  EXPECT_EQ(1, r.Getg());
  uint32_t u = 0;
  EXPECT_TRUE(r.Read(&u));
  EXPECT_EQ(0x01020304u, u);
  uint8_t b = 42;
  EXPECT_FALSE(r.Read(&b));
  EXPECT_EQ(42, b);
  r >> b;  // the flag is dropped; the variable stays
  EXPECT_EQ(42, b);
  // Reading may reach the end position, 5, although Seekg refuses to land there.
  EXPECT_EQ(5, r.Getg());

  StringReader s(five.data(), five.size());
  int64_t big = 7;
  EXPECT_FALSE(s.Read(&big));
  EXPECT_EQ(7, big);
  EXPECT_EQ(0, s.Getg());
  std::string str = "keep";
  EXPECT_FALSE(s.Read(&str, 6));
  EXPECT_EQ("keep", str);
  // Length 0 succeeds and clears the string, unlike the failed read before it, which left "keep"
  // alone.
  EXPECT_TRUE(s.Read(&str, 0));
  EXPECT_EQ("", str);
  char two[2];
  EXPECT_TRUE(s.Read(two, 2));
  // A negative length succeeds without moving: the next read starts at the third byte and gets 2,
  // 3, 4.
  EXPECT_TRUE(s.Read(two, -1));
  EXPECT_TRUE(s.Read(&str, 3));
  EXPECT_EQ(Bytes({2, 3, 4}), str);

  // Round trip of each width, signed values included.
  std::string all;
  StringAppender(&all) << int8_t{-3} << uint16_t{65535} << int32_t{-70000} << int64_t{INT64_MIN} << uint64_t{9};
  StringReader rd(all);
  int8_t i8;
  uint16_t u16;
  int32_t i32;
  int64_t i64;
  uint64_t u64;
  // Types must follow in the order written, since the bytes carry no tags: 1 + 2 + 4 + 8 + 8 = 23
  // bytes, all consumed.
  rd >> i8 >> u16 >> i32 >> i64 >> u64;
  EXPECT_EQ(-3, i8);
  EXPECT_EQ(65535, u16);
  EXPECT_EQ(-70000, i32);
  EXPECT_EQ(INT64_MIN, i64);
  EXPECT_EQ(9u, u64);
}

}  // namespace
}  // namespace zelbo::tolm::kv::db
