#include "kv/quarnode/region/write_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <thread>

#include "common/testing/death.h"
#include "kv/quarnode/testing/write_io.h"

namespace zelbo::tolm::kv::qn::aligned {
namespace {

// One region's buffer; the requests outlive their ops.
class WriteBufferTest : public ::testing::Test {
 protected:
  WriteIO* Request(int32_t type, int64_t offset, int64_t length) {
    ios_.push_back(test::MakeWriteIO(type, offset, length));
    return ios_.back().get();
  }
  WriteOp* New(int32_t type, int64_t offset, int64_t length) { return buf_.NewOp(Request(type, offset, length)); }

  static DataSet Blocks(std::initializer_list<uint32_t> lbas) {
    DataSet set;
    for (uint32_t lba : lbas) set[lba] = test::MakeBlock(lba);
    return set;
  }

  std::deque<std::unique_ptr<WriteIO>> ios_;
  WriteBuffer buf_;
};

using WriteBufferDeathTest = WriteBufferTest;

TEST_F(WriteBufferTest, WriteSNsFollowTheThreadAcrossBuffers) {
  WriteSN first = 0;
  WriteSN second = 0;
  std::thread t([&] {
    WriteBuffer a;
    WriteBuffer b;
    first = a.NewOp(Request(kTypeWrite, 0, 4096))->wsn();
    second = b.NewOp(Request(kTypeWrite, 0, 4096))->wsn();
  });
  t.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  // Increasing on this thread too, whatever came before.
  WriteOp* a = New(kTypeWrite, 0, 4096);
  WriteOp* b = New(kTypeWrite, 0, 4096);
  EXPECT_GT(a->wsn(), 0);
  EXPECT_GT(b->wsn(), a->wsn());
}

TEST_F(WriteBufferTest, AlignedWritesAndDiscardsGoOutOverIssuedOps) {
  WriteOp* first = New(kTypeWrite, 4096, 4096);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->state(), kOpReady);
  WriteOp* second = New(kTypeWrite, 4096, 4096);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->state(), kOpReady);
  WriteOp* discard = New(kTypeDiscard, 0, 16384);
  ASSERT_NE(discard, nullptr);
  EXPECT_EQ(discard->state(), kOpReady);
  EXPECT_EQ(buf_.issued_size(), 3u);
  EXPECT_EQ(buf_.pending_size(), 0u);
}

TEST_F(WriteBufferTest, UnalignedWriteWaitsForAnIssuedOverlap) {
  WriteOp* issued = New(kTypeWrite, 0, 8192);
  ASSERT_NE(issued, nullptr);
  EXPECT_EQ(New(kTypeWrite, 4608, 512), nullptr);
  EXPECT_EQ(buf_.CheckNext(), nullptr);  // still being written
  buf_.DeleteOp(issued->wsn());
  WriteOp* next = buf_.CheckNext();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->state(), kOpTryPadding);
  EXPECT_EQ(next->offset(), 4608);
  EXPECT_EQ(buf_.pending_size(), 1u);
  EXPECT_EQ(buf_.CheckNext(), nullptr);  // nothing waits any more
  // Without an overlap an unaligned write starts padding at once.
  WriteOp* apart = New(kTypeWrite, 65536 + 512, 512);
  ASSERT_NE(apart, nullptr);
  EXPECT_EQ(apart->state(), kOpTryPadding);
}

TEST_F(WriteBufferTest, AlignedWriteWaitsForAPaddingOp) {
  WriteOp* unaligned = New(kTypeWrite, 512, 1024);
  ASSERT_NE(unaligned, nullptr);
  ASSERT_EQ(unaligned->state(), kOpTryPadding);
  ASSERT_EQ(New(kTypeWrite, 0, 4096), nullptr);
  WriteOp* out = nullptr;
  ASSERT_TRUE(buf_.PadOp(unaligned->wsn(), Blocks({0}), true, &out));
  EXPECT_EQ(out, unaligned);
  // Issued, not written yet: the waiting op stays behind it.
  EXPECT_EQ(buf_.CheckNext(), nullptr);
  buf_.DeleteOp(unaligned->wsn());
  WriteOp* next = buf_.CheckNext();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->state(), kOpReady);
  EXPECT_EQ(next->aligned_offset(), 0);
  EXPECT_EQ(buf_.pending_size(), 0u);
  EXPECT_EQ(buf_.issued_size(), 1u);
}

TEST_F(WriteBufferTest, OnlyTheOldestWaitingOpIsConsidered) {
  WriteOp* blocker = New(kTypeWrite, 8192, 4096);
  WriteOp* a = New(kTypeWrite, 512, 512);  // A: padding block 0
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->state(), kOpTryPadding);
  EXPECT_EQ(New(kTypeWrite, 0, 4096), nullptr);          // B: over A
  EXPECT_EQ(New(kTypeWrite, 8192 + 512, 512), nullptr);  // C: over the blocker only
  buf_.DeleteOp(blocker->wsn());
  // B is blocked by A; C, free now, is not looked at.
  EXPECT_EQ(buf_.CheckNext(), nullptr);
  EXPECT_EQ(buf_.pending_size(), 3u);
  // A written: B goes, then C once B is done.
  WriteOp* out = nullptr;
  ASSERT_TRUE(buf_.PadOp(a->wsn(), Blocks({0}), false, &out));
  buf_.DeleteOp(a->wsn());
  WriteOp* b = buf_.CheckNext();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->state(), kOpReady);
  buf_.DeleteOp(b->wsn());
  WriteOp* c = buf_.CheckNext();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->state(), kOpTryPadding);
  EXPECT_EQ(c->offset(), 8192 + 512);
}

TEST_F(WriteBufferTest, PadOpIssuesOnlyAPaddedTryPaddingOp) {
  // 7168 @ 512 needs blocks 0 and 1.
  const struct {
    const char* name;
    DataSet blocks;
    bool fill;
    bool issued;
  } cases[] = {
      {"all blocks", Blocks({0, 1}), false, true},       {"all blocks, fill", Blocks({0, 1}), true, true},
      {"one block, no fill", Blocks({0}), false, false}, {"one block, fill", Blocks({1}), true, true},
      {"no block, no fill", {}, false, false},           {"no block, fill", {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteOp* op = New(kTypeWrite, 512, 7168);
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(op->state(), kOpTryPadding);
    WriteOp* out = op;
    EXPECT_EQ(buf_.PadOp(op->wsn(), c.blocks, c.fill, &out), c.issued);
    if (c.issued) {
      EXPECT_EQ(out, op);
      EXPECT_EQ(op->state(), kOpReady);
      EXPECT_TRUE(op->is_padded());
      EXPECT_EQ(op->aligned_data().size(), 8192u);
      EXPECT_EQ(buf_.issued_size(), 1u);
      EXPECT_EQ(buf_.pending_size(), 0u);
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(op->state(), kOpTryPadding);
      EXPECT_EQ(buf_.issued_size(), 0u);
      EXPECT_EQ(buf_.pending_size(), 1u);
    }
    buf_.DeleteOp(op->wsn());
    EXPECT_EQ(buf_.issued_size() + buf_.pending_size(), 0u);
  }
}

TEST_F(WriteBufferTest, PadOpRefusesOpsNotWaitingForPadding) {
  WriteOp* issued = New(kTypeWrite, 0, 4096);
  WriteOp* unaligned = New(kTypeWrite, 512, 512);
  ASSERT_EQ(unaligned, nullptr);  // waits over the issued write
  const WriteSN waiting = issued->wsn() + 1;
  WriteOp* deleted = New(kTypeWrite, 65536 + 512, 512);
  const WriteSN deleted_wsn = deleted->wsn();
  buf_.DeleteOp(deleted_wsn);
  for (WriteSN wsn : {issued->wsn(), waiting, deleted_wsn, deleted_wsn + 1000}) {
    SCOPED_TRACE(wsn);
    WriteOp* out = issued;
    EXPECT_FALSE(buf_.PadOp(wsn, Blocks({0}), true, &out));
    EXPECT_EQ(out, nullptr);
  }
  // The waiting op was neither padded nor passed its blocker.
  EXPECT_EQ(buf_.issued_size(), 1u);
  EXPECT_EQ(buf_.pending_size(), 1u);
  buf_.DeleteOp(issued->wsn());
  WriteOp* next = buf_.CheckNext();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->wsn(), waiting);
  EXPECT_EQ(next->state(), kOpTryPadding);
  EXPECT_FALSE(next->is_padded());
}

TEST_F(WriteBufferTest, DeleteOpFindsIssuedAndPendingOps) {
  WriteOp* issued = New(kTypeWrite, 0, 4096);
  WriteOp* padding = New(kTypeWrite, 65536 + 512, 512);
  ASSERT_EQ(New(kTypeWrite, 512, 512), nullptr);
  const WriteSN waiting = padding->wsn() + 1;
  buf_.DeleteOp(waiting + 1000);  // unknown: no change
  EXPECT_EQ(buf_.issued_size(), 1u);
  EXPECT_EQ(buf_.pending_size(), 2u);
  buf_.DeleteOp(padding->wsn());  // e.g. its padding read failed
  buf_.DeleteOp(waiting);
  EXPECT_EQ(buf_.pending_size(), 0u);
  buf_.DeleteOp(issued->wsn());
  EXPECT_EQ(buf_.issued_size(), 0u);
  EXPECT_EQ(buf_.CheckNext(), nullptr);
}

TEST_F(WriteBufferTest, DestroyingTheBufferLeavesTheRequests) {
  {
    WriteBuffer buf;
    buf.NewOp(Request(kTypeWrite, 0, 4096));
    buf.NewOp(Request(kTypeWrite, 512, 512));
    buf.NewOp(Request(kTypeDiscard, 0, 8192));
  }
  for (const auto& io : ios_) {
    EXPECT_EQ(static_cast<int64_t>(io->slice_.data().size()), io->type_ == kTypeDiscard ? 0 : io->length_);
  }
}

TEST_F(WriteBufferDeathTest, MisuseStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WriteOp* out = nullptr;
  TOLM_EXPECT_DEATH_OUTPUT(buf_.NewOp(nullptr), "_io");
  for (WriteSN wsn : {WriteSN{0}, WriteSN{-1}}) {
    TOLM_EXPECT_DEATH_OUTPUT(buf_.DeleteOp(wsn), "tolm check failed at .*_wsn > 0.* vs ");
    TOLM_EXPECT_DEATH_OUTPUT(buf_.PadOp(wsn, {}, true, &out), "tolm check failed at .*_wsn > 0.* vs ");
  }
  TOLM_EXPECT_DEATH_OUTPUT(buf_.PadOp(1, {}, true, nullptr), "_write_op");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::aligned
