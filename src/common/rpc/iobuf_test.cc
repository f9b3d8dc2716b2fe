#include "common/rpc/iobuf.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/rpc/brpcutil/brpc_stream_util.h"

namespace zelbo::tolm::common::rpc {
namespace {

// Counts deleter runs per buffer.
struct Released {
  static inline std::atomic<int> count{0};
  static void Free(void* p) {
    ++count;
    delete[] static_cast<char*>(p);
  }
};

IOBuf ThreeBlocks() {
  IOBuf b;
  b.append("0123456789");                                   // small: copied into a block of its own
  b.append(std::string(100, 'a') + std::string(100, 'b'));  // adopted
  char* mem = new char[50];
  std::memset(mem, 'z', 50);
  b.append_user_data(mem, 50, &Released::Free);
  return b;
}

TEST(IOBufTest, BlocksAreSharedAndCutByReference) {
  IOBuf b = ThreeBlocks();
  ASSERT_EQ(3u, b.backing_block_num());
  ASSERT_EQ(260u, b.size());
  const std::string all = b.to_string();

  // append_to covers a range block-exactly, sharing the same bytes.
  for (size_t i = 0, pos = 0; i < b.backing_block_num(); pos += b.backing_block(i).size(), ++i) {
    IOBuf part;
    EXPECT_EQ(b.backing_block(i).size(), b.append_to(&part, b.backing_block(i).size(), pos));
    ASSERT_EQ(1u, part.backing_block_num());
    EXPECT_EQ(b.backing_block(i).data(), part.backing_block(0).data());
    EXPECT_EQ(b.backing_block(i).data(), part.fetch1());
  }
  // A range inside one block and one across blocks.
  IOBuf mid;
  EXPECT_EQ(30u, b.append_to(&mid, 30, 95));
  EXPECT_EQ(all.substr(95, 30), mid.to_string());
  EXPECT_EQ(0u, b.append_to(&mid, 5, 260));
  EXPECT_EQ(5u, b.append_to(&mid, 100, 255));  // stops at the end

  // cutn splits a block without copying it.
  IOBuf copy = b;
  IOBuf head;
  EXPECT_EQ(15u, copy.cutn(&head, 15));
  EXPECT_EQ(all.substr(0, 15), head.to_string());
  EXPECT_EQ(all.substr(15), copy.to_string());
  EXPECT_EQ(b.backing_block(1).data() + 5, copy.backing_block(0).data());

  std::string s;
  EXPECT_EQ(3u, copy.cutn(&s, 3));
  char raw[4] = {};
  EXPECT_EQ(4u, copy.cutn(raw, 4));
  EXPECT_EQ(all.substr(15, 3), s);
  EXPECT_EQ(all.substr(18, 4), std::string(raw, 4));
  EXPECT_EQ(10u, copy.pop_back(10));
  EXPECT_EQ(all.substr(22, 260 - 32), copy.to_string());
  const size_t left = copy.size();
  EXPECT_EQ(left, copy.pop_front(left + 1));
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(nullptr, copy.fetch1());

  // The source is unchanged by all of the above.
  EXPECT_EQ(all, b.to_string());
  EXPECT_TRUE(b == ThreeBlocks());
  IOBuf other;
  other.append(all);
  EXPECT_TRUE(b == other);  // same bytes, other boundaries
  other.pop_back(1);
  other.append("?");
  EXPECT_FALSE(b == other);
}

TEST(IOBufTest, UserDataIsReleasedOnceByTheLastReference) {
  Released::count = 0;
  {
    IOBuf b = ThreeBlocks();
    IOBuf keep;
    b.append_to(&keep, 10, 255);  // a part of the user block
    b.clear();
    EXPECT_EQ(0, Released::count.load());
    std::thread([k = std::move(keep)]() mutable { k.clear(); }).join();  // released on another thread
    EXPECT_EQ(1, Released::count.load());
  }
  EXPECT_EQ(1, Released::count.load());

  IOBuf e;
  EXPECT_EQ(-1, e.append(nullptr, 5));
  EXPECT_EQ(0, e.append(nullptr, 0));
  EXPECT_TRUE(e.empty());
}

TEST(IOBufTest, SmallBlocksKeepTheirAddress) {
  // Short slices may be stored inside the slice value itself; the buffer
  // must never hand out such addresses, which move with the value.
  IOBuf b;
  for (int i = 0; i < 40; ++i) b.append("x" + std::to_string(i));
  const void* first = b.backing_block(0).data();
  IOBuf moved = std::move(b);
  EXPECT_EQ(first, moved.backing_block(0).data());
  IOBuf small;
  moved.append_to(&small, 1, 1);  // a one-byte part
  IOBuf holder = small;
  EXPECT_EQ(small.backing_block(0).data(), holder.backing_block(0).data());
}

TEST(IOBufTest, SelfAppendDoublesTheBytes) {
  IOBuf b;
  b.append("abc");
  b.append(b);
  EXPECT_EQ("abcabc", b.to_string());
  b.append(std::move(b));
  EXPECT_EQ("abcabcabcabc", b.to_string());
  std::string out = "keep:";
  b.append_to(&out, 3, 1);
  EXPECT_EQ("keep:bca", out);
  b.copy_to(&out, 2, 10);
  EXPECT_EQ("bc", out);
}

TEST(BrpcGlueTest, SeverityMapping) {
  const struct {
    int brpc;
    int level;
  } cases[] = {{-2, 0}, {-1, 1}, {0, 2}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}, {100, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.level, brpcutil::ToTolmSeverity(c.brpc)) << c.brpc;
}

}  // namespace
}  // namespace zelbo::tolm::common::rpc
