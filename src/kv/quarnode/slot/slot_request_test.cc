/*
 * Pins the precedence of the early answers with tables of cases, and the field mapping of the
 * one-region batches with filled-in messages.
 */
#include "kv/quarnode/slot/slot_request.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace zelbo::tolm::kv::qn {
namespace {

TEST(SlotRequestTest, RegionBatchSettledBeforeTheWorker) {
  struct Case {
    const char* what;
    int32_t slot_sn;
    size_t batch_size;
    std::optional<int> code;  // empty: the worker is asked
  };
  const Case cases[] = {
      {"slot 0", 0, 1, -13000},
      {"negative slot", -5, 3, -13000},
      {"lowest slot", std::numeric_limits<int32_t>::min(), 1, -13000},
      {"bad slot beats an empty batch", 0, 0, -13000},
      {"empty batch", 1, 0, 0},
      {"first slot, one region", 1, 1, std::nullopt},
      {"many regions", std::numeric_limits<int32_t>::max(), 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<common::Error> settled = SettleRegionBatch(c.slot_sn, c.batch_size);
    // ASSERT stops the test on a mismatch; going on could dereference an empty c.code below.
    ASSERT_EQ(settled.has_value(), c.code.has_value()) << c.what;
    if (settled) {
      // An Error built from the positive constant is expected to read back as -13000, the same
      // negative form that SettleRegionLookup returns directly.
      EXPECT_EQ(settled->Code(), *c.code) << c.what;
    }
  }
}

TEST(SlotRequestTest, RegionLookupSettledBeforeTheMap) {
  struct Case {
    const char* what;
    bool slot_held;
    int64_t region_sn;
    int code;
  };
  const Case cases[] = {
      {"slot not held beats a bad region", false, 0, -13151},
      {"slot not held", false, 7, -13151},
      {"region 0", true, 0, -13000},
      {"negative region", true, -1, -13000},
      {"first region", true, 1, 0},
      {"highest region", true, std::numeric_limits<int64_t>::max(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SettleRegionLookup(c.slot_held, c.region_sn), c.code) << c.what;
}

TEST(SlotRequestTest, SingleRegionRequestsAsBatches) {
  slotserverpb::NewRegionRequest create;
  create.set_slot_sn(3);
  create.set_region_sn(42);
  create.set_region_size(int64_t{1} << 40);
  create.set_initial_version(0);  // passed on unchanged
  // The expected entry below has none of these three values, so the comparison also shows that
  // they stay out of the batch.
  create.set_pool_id(9);
  create.set_object_size(4096);
  create.set_view_version(17);
  auto batch = CreateBatchOf(create);
  ASSERT_EQ(batch.size(), 1u);
  slotserverpb::CreateSlotRegionRequest_RegionParameters want;
  want.set_region_sn(42);
  want.set_region_size(int64_t{1} << 40);
  want.set_initial_version(0);
  // Comparing serialized bytes covers the whole message, so a field set by mistake fails too, not
  // just a wrong value in the three copied ones.
  EXPECT_EQ(batch[0].SerializeAsString(), want.SerializeAsString()) << batch[0].ShortDebugString();

  // A second, nonzero version shows that the value is really carried over, which 0 alone may not
  // tell from a field left unset.
  create.set_initial_version(5);
  EXPECT_EQ(CreateBatchOf(create)[0].initial_version(), 5);

  slotserverpb::DeleteRegionRequest del;
  del.set_slot_sn(3);
  del.set_region_sn(42);
  del.set_view_version(17);
  EXPECT_EQ(DeleteBatchOf(del), (std::unordered_set<int64_t>{42}));
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
