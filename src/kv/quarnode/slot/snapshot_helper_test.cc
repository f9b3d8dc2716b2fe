#include "kv/quarnode/slot/snapshot_helper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "kv/quarnode/testing/log_capture.h"

namespace zelbo::tolm::kv::qn {
namespace {

TEST(RangeOfVersionTest, LowestRequestedVersionAtOrAbove) {
  constexpr int64_t kHuge = int64_t{1} << 40;
  struct Case {
    std::set<int64_t> versions;
    int64_t version;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {{5, 10}, 1, 5},  {{5, 10}, 5, 5}, {{5, 10}, 6, 10},           {{5, 10}, 10, 10},
      {{5, 10}, 11, 0}, {{5, 10}, 0, 0}, {{5, kHuge}, kHuge, kHuge}, {{5, kHuge}, kHuge + 1, 0},
      {{}, 3, 0},       {{0, 5}, 1, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RangeOfVersion(c.versions, c.version), c.want) << c.version;
  }
}

TEST(VersionRangeValidLbaHelperTest, CountsEachLbaOncePerRange) {
  VersionRangeValidLbaHelper helper({{5, 99}, {10, 99}});
  // LBA 0 in both ranges twice, LBA 3 in range 10, LBA 4 in none.
  for (auto [lba, version] : std::vector<std::pair<uint32_t, int64_t>>{{0, 1}, {0, 2}, {0, 7}, {3, 8}, {4, 11}}) {
    helper.BeginLba(lba);
    if (int64_t range = helper.RangeOf(version)) helper.Hit(range);
  }
  helper.Finish();
  EXPECT_EQ(helper.range_lba_counts(), (std::map<int64_t, int64_t>{{5, 1}, {10, 2}}));
}

// One line per range for a few versions; past the first few, one line for
// the rest: a caller names as many versions as its request holds. The sum
// covers every range either way.
TEST(VersionRangeValid4MLbaHelperTest, CapacityLogsAFewRangesAndSumsThemAll) {
  struct Case {
    int64_t versions;
    size_t most_lines;
  };
  for (const Case& c : {Case{3, 3}, Case{100000, 10}}) {
    SCOPED_TRACE(c.versions);
    std::set<int64_t> versions;
    for (int64_t v = 1; v <= c.versions; ++v) versions.insert(v);
    VersionRangeValid4MLbaHelper helper;
    helper.Init(7, versions, {});
    // Two extents in every range.
    for (int64_t v = 1; v <= c.versions; ++v) {
      helper.AddExtent(v, 0);
      helper.AddExtent(v, 1u << VersionRangeValid4MLbaHelper::kExtentShift);
    }
    test::LogCapture cap;
    EXPECT_EQ(2 * c.versions, helper.Capacity());
    const std::string lines = cap.Take();
    EXPECT_LE(static_cast<size_t>(test::CountOf(lines, "\n")), c.most_lines) << lines.substr(0, 1024);
    EXPECT_NE(std::string::npos, lines.find("region=7version: 1, count=2")) << lines.substr(0, 1024);
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
