#include "kv/quarnode/region/util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

namespace zelbo::tolm::kv::qn::region::util {
namespace {

TEST(RegionUtilTest, OffsetToLBA) {
  struct Case {
    int64_t offset;
    uint32_t want;
  };
  const Case cases[] = {
      {0, 0}, {4096, 1}, {8192, 2}, {int64_t{4096} * 1048576, 1048576}, {(int64_t{1} << 44) - 4096, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, OffsetToLBA(c.offset)) << c.offset;
}

// A few versions in full; past eight, "..." and the count.
TEST(RegionUtilTest, VersionsText) {
  struct Case {
    std::set<int64_t> versions;
    const char* sep;
    std::string want;
  };
  const Case cases[] = {
      {{}, ", ", "{}"},
      {{3, 5}, ", ", "{3, 5}"},
      {{3, 5}, ",", "{3,5}"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, ",", "{1,2,3,4,5,6,7,8}"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, ", ", "{1, 2, 3, 4, 5, 6, 7, 8, ...} (9)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, VersionsText(c.versions, c.sep));
}

TEST(RegionUtilTest, RegionMetaChecks) {
  struct Case {
    int64_t size;
    bool want;
  };
  const Case cases[] = {
      {0, false},
      {-4096, false},
      {4096, true},
      {1073741824, true},
      {4097, false},
      {4095, false},
      {INT64_MIN, false},        // a multiple of 4096, but negative
      {INT64_MAX - 4095, true},  // the largest multiple of 4096
      {INT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    slotdbpb::RegionMeta meta;
    meta.set_region_size(c.size);
    EXPECT_EQ(c.want, AlignedRegionMeta(meta));
    EXPECT_EQ(c.want, ValidRegionMeta(meta));
  }
}

TEST(RegionUtilDeathTest, OffsetToLBAOfUnalignedOrNegativeOffset) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int64_t offset : {int64_t{4095}, int64_t{-4096}, int64_t{1}}) {
    SCOPED_TRACE(offset);
    EXPECT_DEATH(
        {
          ::dup2(2, 1);
          OffsetToLBA(offset);
        },
        "offset >= 0 && IsAlignedBlock\\(offset\\)");
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region::util
