/*
 * Checks that copies are independent of their source, that shared pieces keep the source's memory
 * alive until the last reference goes, and that checksums do not depend on block boundaries.
 * Lifetime is observed through g_released, which the deleters of the caller-owned blocks increase.
 */
#include "common/rpc/iobuf_convert.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/rpc/iobuf_checksum.h"

namespace zelbo::tolm::common::buffer {
namespace {

TEST(IOBufConvertTest, CopiesBothWays) {
  // Empty input must give an empty result in all three conversions.
  EXPECT_TRUE(buffer::CopyToIOBuf(IOSlice()).empty());
  EXPECT_TRUE(buffer::CopyFromIOBuf(rpc::IOBuf()).empty());
  EXPECT_TRUE(buffer::RefFromIOBuf(rpc::IOBuf()).empty());

  rpc::IOBuf src;
  src.append("first block ");
  // The temporary string is long enough to be adopted, while the literals around it are copied, so
  // the source mixes both kinds of block.
  src.append(std::string(5000, 'q'));
  src.append(" third");
  const std::string all = src.to_string();
  IOSlice copy = buffer::CopyFromIOBuf(src);
  EXPECT_EQ(all, copy.to_string());
  EXPECT_EQ(all, buffer::CopyToIOBuf(copy).to_string());
  EXPECT_EQ(all, buffer::CopyToIOBuf(buffer::RefFromIOBuf(src)).to_string());
  src.clear();
  EXPECT_EQ(all, copy.to_string());  // a real copy
}

// Three blocks of caller memory; the count of released blocks is kept.
std::atomic<int> g_released{0};
// Each part gets its own allocation and deleter, so g_released counts blocks let go, one by one.
rpc::IOBuf ThreeUserBlocks(const std::vector<std::string>& parts) {
  rpc::IOBuf b;
  for (const auto& p : parts) {
    char* mem = new char[p.size()];
    std::memcpy(mem, p.data(), p.size());
    b.append_user_data(mem, p.size(), [](void* m) {
      ++g_released;
      delete[] static_cast<char*>(m);
    });
  }
  return b;
}

TEST(IOBufConvertTest, RefKeepsBytesAliveUntilTheLastSliceCopyIsGone) {
  // The counter is global, so it starts from zero here.
  g_released = 0;
  const std::vector<std::string> parts = {std::string(100, 'a'), std::string(3000, 'b'), std::string(7, 'c')};
  const int64_t blocks_before = IOSlice::block_count();
  IOSlice ref;
  const void* second = nullptr;
  {
    rpc::IOBuf src = ThreeUserBlocks(parts);
    ASSERT_EQ(3u, src.backing_block_num());
    // Taken while src is alive; the address stays valid afterwards because ref holds the block.
    second = src.backing_block(1).data();
    ref = buffer::RefFromIOBuf(src);
  }  // the source is gone
  EXPECT_EQ(0, g_released.load());
  EXPECT_EQ(3u, ref.backing_block_num());          // one piece per block, never merged
  EXPECT_EQ(second, ref.backing_block(1).data());  // the same bytes, not a copy
  EXPECT_EQ(parts[0] + parts[1] + parts[2], ref.to_string());
  EXPECT_EQ(blocks_before, IOSlice::block_count());  // user-data blocks are not counted

  IOSlice copy = ref;
  ref.clear();
  // Clearing ref releases nothing, as copy still refers to all three blocks.
  EXPECT_EQ(0, g_released.load());
  // The join makes sure the deleters have finished before the counter is read.
  std::thread([c = std::move(copy)]() mutable { c.clear(); }).join();  // last reference, another thread
  EXPECT_EQ(3, g_released.load());
}

TEST(IOBufChecksumTest, SameResultWhateverTheBlocks) {
  rpc::IOBuf abc;
  abc.append("a");
  abc.append("b");
  abc.append("c");
  EXPECT_EQ(0x562F9CCDu, crc32v(abc));
  EXPECT_EQ(0u, crc32v(rpc::IOBuf()));
  // With no bytes to add, the seed comes back unchanged.
  EXPECT_EQ(7u, crc32c(7, rpc::IOBuf()));
  EXPECT_EQ(0x562F9CCDu, crc32c(0, std::string_view("abc")));

  std::string bytes(10000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  rpc::IOBuf one, many;
  one.append(bytes);
  // 777 does not divide 10000: this makes 13 blocks, the last of 676 bytes, so the ranges below
  // begin and end inside blocks.
  for (size_t off = 0; off < bytes.size(); off += 777) many.append(bytes.substr(off, 777));
  EXPECT_EQ(crc32v(bytes), crc32v(one));
  EXPECT_EQ(crc32v(bytes), crc32v(many));
  // Position 4096 lies 211 bytes into the sixth block, after five blocks totalling 3885 bytes.
  EXPECT_EQ(crc32v(bytes.substr(4096, 4096)), crc32v(many, 4096, 4096));
  EXPECT_EQ(crc32v(bytes.substr(100, 1000)), crc32v(many, 100, 1000));
  // Only 1000 bytes remain after 9000, so the requested 5000 are cut to that.
  EXPECT_EQ(crc32v(bytes.substr(9000)), crc32v(many, 9000, 5000));  // stops at the end
  // A position equal to the size, like the zero length below, covers no bytes and returns the
  // seed.
  EXPECT_EQ(9u, crc32c(9, many, 10000, 5));
  EXPECT_EQ(9u, crc32c(9, many, 5, 0));

  std::vector<uint32_t> sums{42};
  // One entry was there already and 10000 bytes add three, so the returned count is 4 and the
  // first entry must survive.
  EXPECT_EQ(4u, CRC32Blocks(many, 4096, &sums));
  EXPECT_EQ(42u, sums[0]);
  EXPECT_EQ(crc32v(bytes.substr(8192)), sums[3]);  // the last one covers 1808 bytes
  // An empty buffer appends nothing, so the count stays 4.
  EXPECT_EQ(4u, CRC32Blocks(rpc::IOBuf(), 4096, &sums));
  EXPECT_EQ(10000u, many.size());  // the source is left as it was
}

}  // namespace
}  // namespace zelbo::tolm::common::buffer
