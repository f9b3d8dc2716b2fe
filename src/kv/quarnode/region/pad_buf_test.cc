/*
 * Seeds a PadBuf by hand with held bytes and missing LBAs, supplies the missing blocks by one of
 * the two routes, then reads ranges back to show which bytes won.
 */
#include "kv/quarnode/region/pad_buf.h"

#include <gtest/gtest.h>

#include <string>

#include "kv/quarnode/testing/write_io.h"

namespace zelbo::tolm::kv::qn::aligned {
namespace {

TEST(PadBufTest, HeldBytesWinOverSuppliedBlocks) {
  PadBuf buf;
  buf.pad_lbas = {3, 4};
  common::IOSlice own;
  own = std::string(1024, 'w');
  // The held bytes span 15872 to 16896: the last 512 of block 3 and the first 512 of block 4.
  buf.pad_data.overwrite(common::OffsetSlice(4 * 4096 - 512, own));
  const common::IOSlice block3 = test::MakeBlock(3);
  const common::IOSlice block4 = test::MakeBlock(4);
  // LBA 3 is still outstanding after this call, so the result is false.
  EXPECT_FALSE(buf.set_padding(DataSet{{4, block4}}));
  EXPECT_EQ(buf.pad_lbas, WriteOp::LBASet{3});
  EXPECT_TRUE(buf.set_padding(DataSet{{3, block3}}));
  common::OffsetSlice all;
  ASSERT_TRUE(buf.pad_data.complete_slice(3 * 4096, 5 * 4096, &all));
  EXPECT_EQ(all.data().to_string(),
            block3.to_string().substr(0, 3584) + std::string(1024, 'w') + block4.to_string().substr(512));
}

TEST(PadBufTest, BlanksShareOneZeroBlock) {
  PadBuf buf;
  buf.pad_lbas = {0, 2};
  common::IOSlice own;
  own = std::string(4096, 'w');
  buf.pad_data.overwrite(common::OffsetSlice(4096, own));
  buf.fill_blanks();
  EXPECT_TRUE(buf.pad_lbas.empty());
  common::OffsetSlice head;
  common::OffsetSlice tail;
  ASSERT_TRUE(buf.pad_data.complete_slice(0, 4096, &head));
  ASSERT_TRUE(buf.pad_data.complete_slice(8192, 12288, &tail));
  EXPECT_EQ(head.data().to_string(), std::string(4096, '\0'));
  // Equal contents would not prove sharing; equal backing addresses do.
  EXPECT_EQ(head.data().backing_block(0).data(), tail.data().backing_block(0).data());
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::aligned
