#include "kv/quarnode/region/unaligned_write_op.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/testing/death.h"
#include "kv/quarnode/testing/write_io.h"

namespace zelbo::tolm::kv::qn::aligned {
namespace {

std::vector<uint32_t> PadLbas(const WriteOp& op) {
  WriteOp::LBASet lbas;
  op.get_pad_lba(&lbas);
  return {lbas.begin(), lbas.end()};
}

// 7168 bytes at 512: the aligned range [0, 8192) needs the head of block 0
// and the tail of block 1.
class UnalignedWriteOpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Remake();
    ASSERT_NE(dynamic_cast<UnalignedWriteOp*>(op_.get()), nullptr);
  }

  void Remake() { op_ = WriteOp::New(io_.get(), 5); }

  std::string Aligned() const { return op_->aligned_data().to_string(); }

  std::unique_ptr<WriteIO> io_ = test::MakeWriteIO(kTypeWrite, 512, 7168);
  const std::string own_ = io_->slice_.data().to_string();
  const common::IOSlice block0_ = test::MakeBlock(100);
  const common::IOSlice block1_ = test::MakeBlock(101);
  std::unique_ptr<WriteOp> op_;
};

TEST_F(UnalignedWriteOpTest, BothBlocksPadTheWrite) {
  EXPECT_FALSE(op_->is_padded());
  EXPECT_TRUE(op_->aligned_data().empty());
  EXPECT_EQ(PadLbas(*op_), (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(op_->set_padding(DataSet{{0, block0_}, {1, block1_}}));
  EXPECT_TRUE(op_->is_padded());
  EXPECT_EQ(Aligned(), block0_.to_string().substr(0, 512) + own_ + block1_.to_string().substr(3584));
  // Shared, not copied: the head bytes are block 0's own memory.
  EXPECT_EQ(op_->aligned_data().backing_block(0).data(), block0_.backing_block(0).data());

  // Padded stays padded.
  WriteOp::LBASet lbas{9};
  EXPECT_FALSE(op_->get_pad_lba(&lbas));
  EXPECT_EQ(lbas, WriteOp::LBASet{9});
  EXPECT_FALSE(op_->set_padding(DataSet{{0, block1_}}));
  EXPECT_FALSE(op_->fill_blanks());
  EXPECT_EQ(Aligned(), block0_.to_string().substr(0, 512) + own_ + block1_.to_string().substr(3584));
  EXPECT_FALSE(op_->is_aligned());
  EXPECT_EQ(op_->aligned_offset(), 0);
  EXPECT_EQ(op_->aligned_end(), 8192);
  EXPECT_EQ(op_->offset(), 512);
  EXPECT_EQ(op_->offset_end(), 7680);
}

TEST_F(UnalignedWriteOpTest, MissingBlocksReadAsZerosOnlyWhenFilled) {
  const std::string zeros(512, '\0');
  const struct {
    const char* name;
    DataSet given;
    std::vector<uint32_t> left;
    std::string head;
    std::string tail;
  } cases[] = {
      {"block 0 only", {{0, block0_}}, {1}, block0_.to_string().substr(0, 512), zeros},
      {"block 1 only", {{1, block1_}}, {0}, zeros, block1_.to_string().substr(3584)},
      {"no block", {}, {0, 1}, zeros, zeros},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Remake();
    EXPECT_FALSE(op_->set_padding(c.given));
    EXPECT_FALSE(op_->is_padded());
    EXPECT_EQ(PadLbas(*op_), c.left);
    EXPECT_TRUE(op_->fill_blanks());
    EXPECT_TRUE(op_->is_padded());
    EXPECT_EQ(Aligned(), c.head + own_ + c.tail);
    EXPECT_FALSE(op_->fill_blanks());
  }
}

TEST_F(UnalignedWriteOpTest, BlocksMayArriveInTwoHandOvers) {
  EXPECT_FALSE(op_->set_padding(DataSet{{1, block1_}}));
  EXPECT_TRUE(op_->set_padding(DataSet{{0, block0_}}));
  EXPECT_EQ(Aligned(), block0_.to_string().substr(0, 512) + own_ + block1_.to_string().substr(3584));
}

TEST_F(UnalignedWriteOpTest, PaddedBytesCountAsSubRangesOnceThere) {
  const struct {
    int64_t offset;
    uint32_t length;
    bool before;
    bool after;
  } cases[] = {
      {0, 512, false, true},    {512, 7168, true, true},   {0, 8192, false, true},
      {7680, 512, false, true}, {7680, 513, false, false}, {8192, 0, false, true},
  };
  for (bool padded : {false, true}) {
    if (padded) {
      ASSERT_TRUE(op_->fill_blanks());
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "padded " << padded << " (" << c.offset << ", " << c.length << ")");
      const bool inside = padded ? c.after : c.before;
      EXPECT_EQ(op_->contains_sub(c.offset, c.length), inside);
      common::OffsetSlice out;
      // Nothing to share for a zero length: always true.
      EXPECT_EQ(op_->sub_data(c.offset, c.length, &out), inside || c.length == 0);
      if (inside) {
        EXPECT_EQ(out.offset(), c.offset);
        const std::string all = padded ? Aligned() : std::string(512, '?') + own_;
        EXPECT_EQ(out.data().to_string(), all.substr(static_cast<size_t>(c.offset), c.length));
      }
    }
  }
}

TEST_F(UnalignedWriteOpTest, SubDataOfSuppliedHeadIsTheOldBlock) {
  ASSERT_TRUE(op_->set_padding(DataSet{{0, block0_}, {1, block1_}}));
  common::OffsetSlice out;
  ASSERT_TRUE(op_->sub_data(0, 512, &out));
  EXPECT_EQ(out.data().to_string(), block0_.to_string().substr(0, 512));
}

TEST_F(UnalignedWriteOpTest, DestroyingAnUnpaddedOpLeavesTheRequest) {
  op_->set_padding(DataSet{{0, block0_}});
  op_.reset();
  EXPECT_EQ(io_->slice_.data().to_string(), own_);
}

using UnalignedWriteOpDeathTest = UnalignedWriteOpTest;

TEST_F(UnalignedWriteOpDeathTest, PaddingOutsideTheContract) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A block the op does not need, or one it has been given already.
  TOLM_EXPECT_DEATH_OUTPUT(op_->set_padding(DataSet{{2, block0_}}), "Invalid sparse lba value / data\\.");
  TOLM_EXPECT_DEATH_OUTPUT(
      {
        op_->set_padding(DataSet{{0, block0_}});
        op_->set_padding(DataSet{{0, block0_}});
      },
      "Invalid sparse lba value / data\\.");
  // A short block leaves a hole in the aligned range.
  common::IOSlice short_block;
  short_block = std::string(100, 'x');
  TOLM_EXPECT_DEATH_OUTPUT(
      op_->set_padding(DataSet{{0, short_block}, {1, block1_}}),
      "pad_buf_->pad_data\\.complete_slice\\(aligned_offset\\(\\), aligned_end_, &aligned_slice_\\)");
  TOLM_EXPECT_DEATH_OUTPUT(op_->get_pad_lba(nullptr), "_pad_lbas");
  TOLM_EXPECT_DEATH_OUTPUT(op_->sub_data(0, 1, nullptr), "_slice");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::aligned
