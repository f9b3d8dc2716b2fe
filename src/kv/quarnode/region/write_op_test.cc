/*
 * Tests how requests are turned into ops and what an op then reports about its range, bytes and
 * padding. The tests build a request with MakeWriteIO, keep it alive in a local, and pass the raw
 * pointer to WriteOp::New. Table rows cover writes, clone writes and discards through the base
 * interface, so the derived classes' overrides are exercised as well. The block size the numbers
 * assume is 4096.
 */
#include "kv/quarnode/region/write_op.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "common/testing/death.h"
#include "kv/quarnode/region/discard_op.h"
#include "kv/quarnode/region/unaligned_write_op.h"
#include "kv/quarnode/testing/write_io.h"

namespace zelbo::tolm::kv::qn::aligned {
namespace {

using test::MakeWriteIO;

// One request and what its op must report. pad_lbas lists the blocks the request covers only
// partly, in rising order, and is empty when nothing needs padding.
struct ClassifyCase {
  int32_t type;
  int64_t offset;
  int64_t length;
  bool aligned;
  int64_t aligned_offset;
  int64_t aligned_end;
  std::vector<uint32_t> pad_lbas;
};

// Writes round outward and discards inward. The write of 4096 bytes at 512 covers [512, 4608), so
// it widens to [0, 8192) and both blocks need padding. The discard of 10000 bytes at 1000 covers
// [1000, 11000), whose only whole block is [4096, 8192).
TEST(WriteOpTest, ClassifiesAndRoundsEachKind) {
  const ClassifyCase cases[] = {
      {kTypeWrite, 8192, 4096, true, 8192, 12288, {}},
      {kTypeWrite, 512, 4096, false, 0, 8192, {0, 1}},
      {kTypeWrite, 4096, 3584, false, 4096, 8192, {1}},
      {kTypeCloneWrite, 4096, 8192, true, 4096, 12288, {}},
      {kTypeCloneWrite, 4096, 3584, false, 4096, 8192, {1}},
      {kTypeDiscard, 1000, 10000, true, 4096, 8192, {}},
      {kTypeDiscard, 4096, 4096, true, 4096, 8192, {}},
      // Head and tail in one block.
      {kTypeWrite, 4608, 512, false, 4096, 8192, {1}},
      {kTypeWrite, 512, 7168, false, 0, 8192, {0, 1}},
      // Tail only, head only.
      {kTypeWrite, 4096, 4608, false, 4096, 12288, {2}},
      {kTypeWrite, 5632, 2560, false, 4096, 8192, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ": " << c.length << " @ " << c.offset);
    auto io = MakeWriteIO(c.type, c.offset, c.length);
    std::unique_ptr<WriteOp> op = WriteOp::New(io.get(), 9);
    EXPECT_EQ(op->wsn(), 9);
    EXPECT_EQ(op->state(), kOpWaiting);
    EXPECT_EQ(op->io(), io.get());
    EXPECT_EQ(op->is_aligned(), c.aligned);
    EXPECT_EQ(op->is_padded(), c.aligned);
    EXPECT_EQ(op->aligned_offset(), c.aligned_offset);
    EXPECT_EQ(op->aligned_end(), c.aligned_end);
    EXPECT_EQ(dynamic_cast<DiscardOp*>(op.get()) != nullptr, c.type == kTypeDiscard);
    EXPECT_EQ(dynamic_cast<UnalignedWriteOp*>(op.get()) != nullptr, !c.aligned);
    // Seeded with a block that no row expects, so the comparison below also proves that
    // get_pad_lba empties the set when there is nothing to pad.
    WriteOp::LBASet lbas{77};
    EXPECT_EQ(op->get_pad_lba(&lbas), !c.aligned);
    EXPECT_EQ(std::vector<uint32_t>(lbas.begin(), lbas.end()), c.pad_lbas);
    if (c.type != kTypeDiscard) {
      EXPECT_EQ(op->offset(), c.offset);
      EXPECT_EQ(op->offset_end(), c.offset + c.length);
      EXPECT_TRUE(op->data().equals(io->slice_.data()));
    }
    // Unaligned writes are left out: before padding, their aligned bytes are not complete.
    if (c.aligned && c.type != kTypeDiscard) {
      EXPECT_TRUE(op->aligned_data().equals(io->slice_.data()));
    }
  }
}

// The padding calls must be harmless on ops that are complete from the start, so a caller can make
// them without knowing the op's class.
TEST(WriteOpTest, AlignedOpsHaveNothingToPad) {
  auto write = MakeWriteIO(kTypeWrite, 0, 4096);
  auto discard = MakeWriteIO(kTypeDiscard, 1000, 10000);
  for (WriteIO* io : {write.get(), discard.get()}) {
    std::unique_ptr<WriteOp> op = WriteOp::New(io, 3);
    // Block 0 is the very block the write covers, and even that is not taken as padding.
    DataSet blocks;
    blocks[0] = test::MakeBlock(1);
    EXPECT_FALSE(op->set_padding(blocks));
    EXPECT_FALSE(op->fill_blanks());
    EXPECT_TRUE(op->is_padded());
    // Sequence numbers below, equal to and above the op's own 3: none of them expires it.
    EXPECT_FALSE(op->is_expired(0));
    EXPECT_FALSE(op->is_expired(3));
    EXPECT_FALSE(op->is_expired(1000));
  }
  // The op never frees its request.
  EXPECT_EQ(write->slice_.data().size(), 4096u);
}

// A request in short form, so that an overlap row can name two of them.
struct Range {
  int32_t type;
  int64_t offset;
  int64_t length;
};

TEST(WriteOpTest, OverlapComparesAlignedRanges) {
  const struct {
    Range a;
    Range b;
    bool overlap;
  } cases[] = {
      {{kTypeWrite, 0, 4096}, {kTypeWrite, 4096, 4096}, false},  // touching
      {{kTypeWrite, 0, 8192}, {kTypeWrite, 4096, 8192}, true},
      {{kTypeWrite, 4096, 4096}, {kTypeWrite, 4096, 4096}, true},
      {{kTypeWrite, 0, 16384}, {kTypeWrite, 4096, 4096}, true},  // containment
      // Different bytes of one block overlap once widened.
      {{kTypeWrite, 4096, 512}, {kTypeWrite, 7680, 512}, true},
      // A discard counts only its whole blocks: [4096, 8192).
      {{kTypeDiscard, 1000, 10000}, {kTypeWrite, 0, 4096}, false},
      {{kTypeDiscard, 1000, 10000}, {kTypeWrite, 8192, 512}, false},
      {{kTypeDiscard, 1000, 10000}, {kTypeWrite, 7680, 512}, true},
      // The unaligned write [3584, 4608) widens to [0, 8192).
      {{kTypeWrite, 3584, 1024}, {kTypeWrite, 4096, 4096}, true},
  };
  for (const auto& c : cases) {
    auto io_a = MakeWriteIO(c.a.type, c.a.offset, c.a.length);
    auto io_b = MakeWriteIO(c.b.type, c.b.offset, c.b.length);
    auto a = WriteOp::New(io_a.get(), 1);
    auto b = WriteOp::New(io_b.get(), 2);
    SCOPED_TRACE(testing::Message() << "[" << a->aligned_offset() << ", " << a->aligned_end() << ") vs ["
                                    << b->aligned_offset() << ", " << b->aligned_end() << ")");
    // Checked in both directions, since the comparison has one branch for each op that may start
    // first.
    EXPECT_EQ(a->overlapped_aligned(*b), c.overlap);
    EXPECT_EQ(b->overlapped_aligned(*a), c.overlap);
  }
}

// The op covers [4096, 8192). A range may end exactly at 8192, as (8191, 1) does, and an empty
// range inside counts as contained. (8000, 400) ends at 8400 and is refused whole, not cut short;
// so is (0, 16384), which surrounds the op.
TEST(WriteOpTest, SubRangesMustLieWhollyInsideTheData) {
  auto io = MakeWriteIO(kTypeWrite, 4096, 4096);
  const std::string bytes = io->slice_.data().to_string();
  auto op = WriteOp::New(io.get(), 1);
  const struct {
    int64_t offset;
    uint32_t length;
    bool inside;
  } cases[] = {
      {4096, 4096, true}, {5000, 100, true},  {5000, 0, true},  {8191, 1, true},
      {4000, 200, false}, {8000, 400, false}, {8192, 1, false}, {0, 16384, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.offset << ", " << c.length << ")");
    EXPECT_EQ(op->contains_sub(c.offset, c.length), c.inside);
    // Offset -7 and the stale bytes show what sub_data touches: on success both are replaced, on
    // refusal the bytes go but the offset stays.
    common::OffsetSlice out(-7, common::IOSlice());
    out.data() = "stale";
    EXPECT_EQ(op->sub_data(c.offset, c.length, &out), c.inside);
    if (c.inside) {
      EXPECT_EQ(out.offset(), c.offset);
      EXPECT_EQ(out.data().to_string(), bytes.substr(static_cast<size_t>(c.offset - 4096), c.length));
    } else {
      EXPECT_EQ(out.offset(), -7);
      EXPECT_TRUE(out.data().empty());
    }
  }
}

// Broken preconditions must stop the process, and the output must name the cause: a null request,
// a request type that has no op, and a null output slice.
TEST(WriteOpDeathTest, CallerContracts) {
  // The threadsafe style runs the test again in a fresh process instead of continuing in a bare
  // fork, which matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TOLM_EXPECT_DEATH_OUTPUT(WriteOp::New(nullptr, 1), "_io");
  auto read = MakeWriteIO(kTypeRead, 0, 4096);
  TOLM_EXPECT_DEATH_OUTPUT(WriteOp::New(read.get(), 1), "unexpected io type\\.");
  auto io = MakeWriteIO(kTypeWrite, 0, 4096);
  auto op = WriteOp::New(io.get(), 1);
  TOLM_EXPECT_DEATH_OUTPUT(op->sub_data(0, 1, nullptr), "_slice");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::aligned
