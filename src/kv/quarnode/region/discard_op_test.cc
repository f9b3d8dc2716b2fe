/*
 * Checks, through WriteOp::New, that a discard op exposes no data and cannot be made without a
 * whole block.
 */
#include "kv/quarnode/region/discard_op.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "common/testing/death.h"
#include "kv/quarnode/testing/write_io.h"

namespace zelbo::tolm::kv::qn::aligned {
namespace {

using test::MakeWriteIO;

TEST(DiscardOpTest, HoldsNoBytes) {
  auto io = MakeWriteIO(kTypeDiscard, 1000, 10000);
  auto op = WriteOp::New(io.get(), 1);
  // The IO covers [1000, 11000), so these offsets lie before it, at its start, and inside it at
  // and within whole blocks.
  for (int64_t offset : {int64_t{0}, int64_t{1000}, int64_t{4096}, int64_t{6000}}) {
    EXPECT_FALSE(op->contains_sub(offset, 1)) << offset;
    common::OffsetSlice out;
    EXPECT_FALSE(op->sub_data(offset, 512, &out)) << offset;
  }
  EXPECT_TRUE(op->data().empty());
  EXPECT_TRUE(op->aligned_data().empty());
}

TEST(DiscardOpDeathTest, NeedsAWholeBlock) {
  // This style runs the binary anew for the death statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // [1000, 3000) holds no whole block; the region answers it before an op.
  auto tiny = MakeWriteIO(kTypeDiscard, 1000, 2000);
  TOLM_EXPECT_DEATH_OUTPUT(WriteOp::New(tiny.get(), 1), "aligned_end_ > aligned_offset_");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::aligned
