#include "kv/quarnode/region/region_capacity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelbo::tolm::kv::qn::region {
namespace {

TEST(LbaCapcityTest, StartsEmptyAndPrintsBothCapacities) {
  LbaCapcity capacity;
  EXPECT_EQ(capacity.total_refresh_time, 0u);
  EXPECT_EQ(capacity.valid_refresh_time, 0u);
  EXPECT_TRUE(capacity.total_last_error.ok());
  EXPECT_TRUE(capacity.valid_last_error.ok());
  EXPECT_EQ(fmt::format("{}", capacity), "{total_lba_capacity(byte)=0, valid_lba_capacity(byte)=0}");

  capacity.total_lba_capacity = 12582912;
  capacity.valid_lba_capacity = 4096;
  capacity.total_refresh_time = 7;  // bookkeeping is not printed
  EXPECT_EQ(fmt::format("{}", capacity), "{total_lba_capacity(byte)=12582912, valid_lba_capacity(byte)=4096}");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
