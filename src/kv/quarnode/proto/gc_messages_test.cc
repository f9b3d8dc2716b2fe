/*
 * Checks the GC helpers with fixed inputs: unit conversion past 32 bits, level mapping, the host
 * check and start spacing. The host cases go through the shared peer address check, so they depend
 * on its parsing as well as on the code next to them.
 */
#include "kv/quarnode/proto/gc_messages.h"

#include <gtest/gtest.h>

#include <limits>

#include "kv/quarnode/proto/proto_codes.h"

namespace zelbo::tolm::kv::qn::proto {
namespace {

TEST(GcMessages, ValidDataBytesDoNotOverflow) {
  EXPECT_EQ(GcBlocksToBytes(3), 12288);
  // 2^31 - 1 blocks are almost 8 TiB, far past 32 bits.
  EXPECT_EQ(GcBlocksToBytes(std::numeric_limits<int32_t>::max()), int64_t{2147483647} * 4096);
}

TEST(GcMessages, Levels) {
  EXPECT_EQ(GcLevelForGcServer(slotserverpb::kDeep), slotserverpb::kDeep);
  EXPECT_EQ(GcLevelForGcServer(5), 5);
  EXPECT_EQ(GcLevelForGcServer(99), slotserverpb::kNormalBitmap);

  struct Row {
    int32_t level;
    bool bitmap;
    int32_t want;
  };
  // The first four rows cross both mapped levels with both bitmap states; the last two show that
  // other levels stay unchanged even without a bitmap.
  const Row rows[] = {
      {slotserverpb::kIdle, false, slotserverpb::kIdleBitmap},
      {slotserverpb::kNormal, false, slotserverpb::kNormalBitmap},
      {slotserverpb::kIdle, true, slotserverpb::kIdle},
      {slotserverpb::kNormal, true, slotserverpb::kNormal},
      {slotserverpb::kDeep, false, slotserverpb::kDeep},
      {slotserverpb::kDelete, false, slotserverpb::kDelete},
  };
  for (const Row& row : rows) EXPECT_EQ(ApplyGcBitmapRule(row.level, row.bitmap), row.want) << row.level;
}

TEST(GcMessages, GcHostMustBeOnTheClusterNetwork) {
  slotserverpb::NewGcRequest req;
  req.set_gc_host("192.168.1.30:7000");
  EXPECT_EQ(CheckNewGcHost(req, "192.168.1.0/24"), 0);
  // A well-formed address, refused only because its network part differs.
  req.set_gc_host("203.0.113.9:7000");
  EXPECT_EQ(CheckNewGcHost(req, "192.168.1.0/24"), -error::kErrorKvInvalidParameters);
  req.set_gc_host("");
  EXPECT_EQ(CheckNewGcHost(req, "192.168.1.0/24"), -error::kErrorKvInvalidParameters);
}

TEST(GcMessages, FullGcSpacing) {
  EXPECT_EQ(FullGcSpacingMs(2), 250000);  // starts at 250 s and 500 s
  // 500000 / 100000 is 5, which the floor raises to 10.
  EXPECT_EQ(FullGcSpacingMs(100000), 10);
  EXPECT_EQ(FullGcSpacingMs(1), 500000);
  EXPECT_EQ(FullGcSpacingMs(0), 0);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::proto
