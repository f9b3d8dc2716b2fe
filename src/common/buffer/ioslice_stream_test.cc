#include "common/buffer/ioslice_stream.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/testing/block_leak_check.h"
#include "common/testing/random_bytes.h"

namespace zelbo::tolm::common {
namespace {

using test::RandomBytes;

// The bytes in pieces of `piece` bytes that do not merge.
IOSlice Pieces(const std::string& bytes, size_t piece, IOSlice* junk) {
  IOSlice s;
  for (size_t off = 0; off < bytes.size(); off += piece) {
    s.append(bytes.data() + off, std::min(piece, bytes.size() - off));
    junk->push_back('j');
  }
  return s;
}

class IOSliceAreaTest : public test::BlockLeakCheck {};

TEST_F(IOSliceAreaTest, ReservationsGrowTheSlice) {
  IOSlice s;
  {
    IOSliceArea area(&s);
    EXPECT_EQ(area.reserve(0), nullptr);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(area.block_space(), 0u);

    auto* a = static_cast<char*>(area.reserve(100));
    ASSERT_NE(a, nullptr);
    std::memset(a, 'a', 100);
    auto* b = static_cast<char*>(area.reserve(50));
    ASSERT_EQ(b, a + 100) << "the next reservation follows in the same block";
    std::memset(b, 'b', 50);
    EXPECT_EQ(s.piece_count(), 1u);
    EXPECT_EQ(s.size(), 150u);
    EXPECT_EQ(area.reserved_size(), 150u);
    EXPECT_EQ(area.block_space(), ioslice::kDefaultBlockSize - 150);

    // More than a standard block: a block of exactly that size.
    auto* big = static_cast<char*>(area.reserve(100000));
    ASSERT_NE(big, nullptr);
    std::memset(big, 'c', 100000);
    EXPECT_EQ(s.back_piece().block->capacity, 100000u);
    EXPECT_EQ(ioslice::get_tls_block_num(), 1) << "the 32 KiB block went back to the cache";
    area.release_block();
    EXPECT_EQ(ioslice::get_tls_block_num(), 1) << "other sizes are not cached";
    EXPECT_EQ(s.back_piece().block->ref_count(), 1);
  }
  EXPECT_EQ(s.to_string(), std::string(100, 'a') + std::string(50, 'b') + std::string(100000, 'c'));
}

TEST_F(IOSliceAreaTest, BackupReturnsBytesAndReadoptsBlocks) {
  IOSlice s;
  IOSliceArea area(&s);
  std::memset(area.reserve(100), 'a', 100);
  IOSlice::Block* first = s.back_piece().block;
  ASSERT_NE(area.reserve(40000), nullptr);  // does not fit: a new block
  ASSERT_EQ(s.piece_count(), 2u);

  // Exactly the last reservation: its piece goes, the area has no block.
  area.backup(40000);
  EXPECT_EQ(s.piece_count(), 1u);
  EXPECT_EQ(area.block_space(), 0u);
  EXPECT_EQ(area.reserved_size(), 100u);

  // An earlier reservation's block is adopted again and gets its bytes back.
  area.backup(30);
  EXPECT_EQ(s.size(), 70u);
  EXPECT_EQ(first->size, 70u);
  EXPECT_EQ(area.block_space(), ioslice::kDefaultBlockSize - 70);
  auto* again = static_cast<char*>(area.reserve(10));
  EXPECT_EQ(again, first->data + 70) << "the returned bytes are reused";
  std::memset(again, 'z', 10);
  EXPECT_EQ(s.piece_count(), 1u);

  // More than was reserved gives back what was reserved.
  area.backup(1000000);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(area.reserved_size(), 0u);
  area.backup(5);  // nothing left: no effect
  // The adopted block is also in the thread cache; releasing it must not leak
  // (the fixture checks every block is freed).
}

TEST_F(IOSliceAreaTest, BackupBehindForeignDataDropsBytes) {
  IOSlice s;
  IOSliceArea area(&s);
  std::memset(area.reserve(64), 'a', 64);
  area.release_block();
  // Another slice on this thread appends behind the reservation in the same
  // block, so those bytes can no longer go back to the block.
  IOSlice other;
  other.append("later data");
  ASSERT_EQ(other.front_piece().block, s.back_piece().block);
  area.backup(16);
  EXPECT_EQ(s.size(), 48u);
  EXPECT_EQ(area.reserved_size(), 48u);
  EXPECT_EQ(other.to_string(), "later data");
}

TEST_F(IOSliceAreaTest, BackupKeepsBytesACopyStillHolds) {
  // Whether the bytes are in the area's current block or in an earlier
  // reservation's, a copy of the slice keeps them: the next reservation must
  // not hand them out again.
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "earlier block" : "current block");
    IOSlice s;
    IOSliceArea area(&s);
    std::memset(area.reserve(64), 'a', 64);
    if (released) area.release_block();
    const IOSlice copy = s;
    area.backup(16);
    EXPECT_EQ(s.size(), 48u);
    EXPECT_EQ(area.reserved_size(), 48u);
    std::memset(area.reserve(16), 'b', 16);
    EXPECT_EQ(copy.to_string(), std::string(64, 'a'));
    EXPECT_EQ(s.to_string(), std::string(48, 'a') + std::string(16, 'b'));
  }
}

class IOSliceStreamTest : public test::BlockLeakCheck {};

TEST_F(IOSliceStreamTest, MessageSerialisesIntoBlocksWithoutCopies) {
  google::protobuf::BytesValue msg;
  msg.set_value(RandomBytes(39996, 1));
  ASSERT_EQ(msg.ByteSizeLong(), 40000u);  // tag, 3-byte length, value

  IOSlice s;
  const int64_t blocks = IOSlice::block_count();
  {
    IOSliceAsZeroCopyOutputStream out(&s);
    ASSERT_TRUE(msg.SerializeToZeroCopyStream(&out));
    EXPECT_EQ(out.ByteCount(), 40000);
  }
  EXPECT_EQ(s.size(), 40000u);
  ASSERT_EQ(s.piece_count(), 2u);
  EXPECT_EQ(s.backing_block(0).size(), ioslice::kDefaultBlockSize);
  EXPECT_EQ(s.backing_block(1).size(), 40000u - ioslice::kDefaultBlockSize);
  EXPECT_EQ(IOSlice::block_count(), blocks + 2) << "written straight into two blocks";
  EXPECT_EQ(s.to_string(), msg.SerializeAsString());

  // The unused rest of the last block went back to the cache for later use.
  IOSlice next;
  next.append("x");
  EXPECT_EQ(next.front_piece().block, s.back_piece().block);

  google::protobuf::BytesValue back;
  IOSliceAsZeroCopyInputStream in(s);
  ASSERT_TRUE(back.ParseFromZeroCopyStream(&in));
  EXPECT_EQ(back.value(), msg.value());
  EXPECT_EQ(in.ByteCount(), 40000);
}

google::protobuf::Struct MakeStruct() {
  google::protobuf::Struct st;
  auto& fields = *st.mutable_fields();
  for (int i = 0; i < 200; ++i) {
    google::protobuf::Value v;
    if (i % 3 == 0) {
      v.set_string_value(std::string(i % 97, 'q'));
    } else if (i % 3 == 1) {
      v.set_number_value(i * 1.5);
    } else {
      auto* list = v.mutable_list_value();
      for (int k = 0; k < i % 5; ++k) list->add_values()->set_bool_value(k % 2 == 0);
    }
    fields["field_" + std::to_string(i)] = v;
  }
  return st;
}

TEST_F(IOSliceStreamTest, MessagesParseAcrossPieceBoundaries) {
  const google::protobuf::Struct st = MakeStruct();
  const std::string wire = st.SerializeAsString();
  IOSlice junk;
  for (size_t piece : {wire.size(), size_t{4096}, size_t{100}, size_t{7}, size_t{1}}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    const IOSlice s = Pieces(wire, piece, &junk);
    google::protobuf::Struct back;
    IOSliceAsZeroCopyInputStream in(s);
    ASSERT_TRUE(back.ParseFromZeroCopyStream(&in));
    // Map order on the wire is not fixed: compare the messages.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, st));
    EXPECT_EQ(in.ByteCount(), static_cast<int64_t>(wire.size()));
  }

  // Serialise two messages one behind the other and read them back.
  IOSlice both;
  {
    IOSliceAsZeroCopyOutputStream out(&both);
    ASSERT_TRUE(st.SerializeToZeroCopyStream(&out));
  }
  const uint64_t first_size = both.size();
  google::protobuf::BytesValue tail;
  tail.set_value("tail");
  {
    IOSliceAsZeroCopyOutputStream out(&both);
    ASSERT_TRUE(tail.SerializeToZeroCopyStream(&out));
  }
  IOSlice second;
  both.append_to(&second, both.size() - first_size, first_size);
  google::protobuf::BytesValue tail_back;
  IOSliceAsZeroCopyInputStream in(second);
  ASSERT_TRUE(tail_back.ParseFromZeroCopyStream(&in));
  EXPECT_EQ(tail_back.value(), "tail");
}

TEST_F(IOSliceStreamTest, InputStreamHandsOutThePiecesThemselves) {
  IOSlice junk;
  const std::string bytes = RandomBytes(300, 3);
  const IOSlice s = Pieces(bytes, 100, &junk);
  IOSliceAsZeroCopyInputStream in(s);
  in.BackUp(10);  // before any Next: nothing happens
  EXPECT_EQ(in.ByteCount(), 0);

  const void* data = nullptr;
  int size = 0;
  ASSERT_TRUE(in.Next(&data, &size));
  EXPECT_EQ(data, s.backing_block(0).data());
  EXPECT_EQ(size, 100);
  in.BackUp(30);
  EXPECT_EQ(in.ByteCount(), 70);
  ASSERT_TRUE(in.Next(&data, &size));
  EXPECT_EQ(data, s.backing_block(0).data() + 70);
  EXPECT_EQ(size, 30);

  EXPECT_TRUE(in.Skip(50));  // into the second piece
  EXPECT_EQ(in.ByteCount(), 150);
  ASSERT_TRUE(in.Next(&data, &size));
  EXPECT_EQ(data, s.backing_block(1).data() + 50);
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), bytes.substr(150, 50));

  EXPECT_FALSE(in.Skip(100)) << "a skip that ends exactly at the end reports the end";
  EXPECT_EQ(in.ByteCount(), 300);
  EXPECT_FALSE(in.Next(&data, &size));
}

TEST_F(IOSliceStreamTest, SkipPastTheEnd) {
  IOSlice s;
  s.append("0123456789");
  IOSliceAsZeroCopyInputStream in(s);
  EXPECT_TRUE(in.Skip(9));
  const void* data = nullptr;
  int size = 0;
  ASSERT_TRUE(in.Next(&data, &size));
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), "9");
  IOSliceAsZeroCopyInputStream in2(s);
  EXPECT_FALSE(in2.Skip(11));
  EXPECT_EQ(in2.ByteCount(), 10);
}

}  // namespace
}  // namespace zelbo::tolm::common
