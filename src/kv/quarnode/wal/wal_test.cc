/*
 * Checks block metas byte by byte at fixed offsets, then the front end's numbering, refusals and
 * hand-over to the appender. The tests read the appender's in-memory sequence directly: the first
 * op goes into the batch and later ones wait in the buffer behind it. An accepted op is expected
 * to be still unanswered when the call returns, so a preset result such as -100 means "queued",
 * while a refusal must answer inside the call. An op LSN still at 0 shows that no number was
 * taken.
 */
#include "kv/quarnode/wal/wal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/checksum.h"
#include "common/perf_logger.h"
#include "common/testing/death.h"
#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/testing/fake_wal_meta.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/wal/append.h"

namespace zelbo::tolm::kv::qn::wal {
namespace {

using test::FakeWALMeta;

// Block i filled with byte (seed + i), so that every block has its own crc.
common::IOSlice Blocks(uint32_t n, char seed = 'a') {
  // Blocks(3) is 4096 bytes each of 'a', 'b' and 'c', so a checksum taken over the wrong block
  // shows up.
  common::IOSlice data;
  for (uint32_t i = 0; i < n; ++i) data.append(std::string(kBlockSize, static_cast<char>(seed + i)));
  return data;
}

std::string Bytes(const common::IOSlice& s) { return s.to_string(); }

std::shared_ptr<WAL> MakeWAL(int64_t last_lsn = 0) {
  auto append = std::make_shared<AppendWAL>(std::make_shared<FakeWALMeta>());
  return std::make_shared<WAL>(last_lsn, append);
}

Op WriteOp(uint32_t lba, uint32_t count, int64_t version = 1) {
  Op op;
  op.op = kIOWrite;
  op.lba = lba;
  op.count = count;
  op.version = version;
  return op;
}

// Reads the little-endian field of `width` bytes at `offset`.
uint64_t Field(const std::string& meta, size_t offset, size_t width) {
  // Starts at 0 so that a field narrower than 8 bytes reads as its plain value: the copy fills the
  // low bytes on the little-endian hosts types.h insists on.
  uint64_t v = 0;
  std::memcpy(&v, meta.data() + offset, width);
  return v;
}

bool AllZero(const std::string& meta, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (meta[i] != 0) return false;
  }
  return true;
}

TEST(WalBlockMetaTest, CrcIsRawCastagnoliFromZero) {
  // The usual CRC-32C starts from all ones and inverts its result. This pins the raw form, on
  // which the checksums stored in block metas depend.
  EXPECT_EQ(common::crc32v(std::string("abc")), 0x562F9CCDu);
  EXPECT_EQ(common::crc32v(std::string(kBlockSize, '\0')), 0u);
}

// The same 3 blocks laid out in one run, or in pieces whose joins fall
// inside blocks.
std::vector<common::IOSlice> ThreeBlockLayouts() {
  const std::string flat = Blocks(3).to_string();
  common::IOSlice pieced;
  std::vector<common::IOSlice> spacers;  // keep the parts' memory apart
  // The joins fall at bytes 1000 and 6000, inside blocks 0 and 1; block 2 lies whole in the last
  // part. The lengths add up to 12288, exactly three blocks.
  for (auto [from, len] : {std::pair<size_t, size_t>{0, 1000}, {1000, 5000}, {6000, 6288}}) {
    common::IOSlice part;
    part.append(flat.data() + from, len);
    pieced.append(std::move(part));
    spacers.emplace_back();
    spacers.back().append("x", 1);
  }
  return {Blocks(3), pieced};
}

TEST(WalBlockMetaTest, WriteMetasAreByteExact) {
  auto wal = MakeWAL();
  Op op = WriteOp(100, 3, 5);
  // Set by hand because EncodeWriteMeta only copies the LSN; InitOp is not involved here.
  op.lsn = 7;
  const auto layouts = ThreeBlockLayouts();
  // Guards the test data: if the parts had merged into one piece, the case of a block straddling
  // two pieces would go untested.
  ASSERT_GE(layouts[1].backing_block_num(), 3u);
  // A client write and a version copy's, whose flag is byte 1 of each meta.
  for (const uint8_t flags : {uint8_t{0}, kOpFlagCopy})
    for (const common::IOSlice& data : layouts) {
      SCOPED_TRACE(data.backing_block_num());
      SCOPED_TRACE(static_cast<int>(flags));
      op.flags = flags;
      common::IOSlice metas;
      wal->EncodeWriteMeta(op, data, &metas);
      ASSERT_EQ(metas.size(), 3u * kBlockMetaSize);
      const std::string all = Bytes(metas);
      const std::string bytes = Bytes(data);
      for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const std::string m = all.substr(k * kBlockMetaSize, kBlockMetaSize);
        struct {
          size_t offset, width;
          uint64_t want;
        } fields[] = {
            {0, 1, 1},                                                          // op
            {2, 2, 2 - k},                                                      // nremains
            {4, 4, common::crc32v(bytes.data() + k * kBlockSize, kBlockSize)},  // crc32
            {8, 8, 7},                                                          // lsn
            {16, 8, 5},                                                         // version
            {24, 4, 100 + k},                                                   // lba
            {28, 4, 0},                                                         // lba_end
        };
        for (const auto& f : fields) EXPECT_EQ(Field(m, f.offset, f.width), f.want) << "offset " << f.offset;
        EXPECT_EQ(static_cast<uint8_t>(m[1]), flags);
        // Starts at 28, not 32: the write form leaves lba_end at zero as well.
        EXPECT_TRUE(AllZero(m, 28, 64));
      }
      // Each block carries its own checksum.
      EXPECT_NE(Field(all, 4, 4), Field(all, 64 + 4, 4));
    }
}

TEST(WalBlockMetaTest, EmptyDataGivesNoMetas) {
  auto wal = MakeWAL();
  common::IOSlice metas;
  // With no pieces and nothing filled, the encoder never emits a meta, so count - 1 is not
  // computed for count 0, where it would wrap.
  wal->EncodeWriteMeta(WriteOp(0, 0), common::IOSlice(), &metas);
  EXPECT_TRUE(metas.empty());
}

TEST(WalBlockMetaTest, DiscardIsOneZeroBlockHoldingTheRange) {
  auto wal = MakeWAL(40);
  Op op;
  op.op = kIODiscard;
  op.lba = 32;
  op.count = 16;
  op.version = 9;
  int answered = 0;
  // Stays unanswered for now; the callback runs only when the whole sequence is failed further
  // down.
  wal->Discard(op, [&](int, const Op&) { ++answered; });
  EXPECT_EQ(op.lsn, 41);
  auto& seq = wal->append()->io_sequence();
  ASSERT_EQ(seq.append.ios.size(), 1u);
  const auto& io = *seq.append.ios.front();
  EXPECT_EQ(Bytes(io.data), std::string(kBlockSize, '\0'));
  const std::string m = Bytes(io.meta);
  ASSERT_EQ(m.size(), kBlockMetaSize);
  EXPECT_EQ(Field(m, 0, 1), 2u);
  EXPECT_EQ(Field(m, 2, 2), 0u);
  EXPECT_EQ(Field(m, 4, 4), 0u);
  EXPECT_EQ(Field(m, 8, 8), 41u);
  EXPECT_EQ(Field(m, 16, 8), 9u);
  EXPECT_EQ(Field(m, 24, 4), 32u);
  EXPECT_EQ(Field(m, 28, 4), 48u);
  EXPECT_EQ(m[1], 0);
  EXPECT_TRUE(AllZero(m, 32, 64));

  // The completion gets the op, not the chunk.
  Op seen;
  int result = 1;
  // Passes the same Op again: it is renumbered to 42, while the queued first discard has its own
  // copy of the op.
  wal->Discard(op, [&](int r, const Op& o) {
    result = r;
    seen = o;
  });
  // Answers both discards, the one in the batch and the one waiting behind it, while the locals
  // their callbacks refer to are still alive.
  seq.failed_all(-5);
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(result, -5);
  EXPECT_EQ(seen.lsn, 42);
}

class WalFrontEndTest : public ::testing::Test {
 protected:
  // Appends one 1-block write and returns (result, answered inside the
  // call); -100 when not answered yet. An answer inside the call also sets
  // `chunk`. A later answer (the IO failed or finished afterwards) lands in
  // state the callback owns, not in this frame.
  static std::pair<int, bool> AppendOne(WAL& wal, Op* op, const common::IOSlice& block, uint64_t* chunk = nullptr) {
    struct Answer {
      int result = -100;
      uint64_t chunk = 0;
      bool answered = false;
    };
    auto answer = std::make_shared<Answer>();
    wal.Append(*op, block, [answer](int r, uint64_t c, const Op&) {
      answer->result = r;
      answer->chunk = c;
      answer->answered = true;
    });
    if (answer->answered && chunk != nullptr) *chunk = answer->chunk;
    return {answer->result, answer->answered};
  }
};

TEST_F(WalFrontEndTest, LsnsAreConsecutiveFromTheLastOne) {
  // Covers a new region, whose first LSN is 1, and one continuing after LSN 41.
  for (int64_t last : {int64_t{0}, int64_t{41}}) {
    SCOPED_TRACE(last);
    auto wal = MakeWAL(last);
    const common::IOSlice block = Blocks(1);
    for (int i = 1; i <= 3; ++i) {
      Op op = WriteOp(0, 1);
      AppendOne(*wal, &op, block);
      EXPECT_EQ(op.lsn, last + i);
    }
    // Discards draw from the same counter as writes, so this one follows the three writes
    // directly.
    Op discard;
    discard.op = kIODiscard;
    discard.count = 1;
    wal->Discard(discard, [](int, const Op&) {});
    EXPECT_EQ(discard.lsn, last + 4);
    EXPECT_EQ(wal->lsn(), last + 4);
  }
}

TEST_F(WalFrontEndTest, QueuedIOCarriesOpDataAndMetas) {
  auto wal = MakeWAL();
  const common::IOSlice data = Blocks(2, 'k');
  Op op = WriteOp(10, 2);
  op.cookie = 3;
  AppendOne(*wal, &op, data);
  auto& seq = wal->append()->io_sequence();
  ASSERT_EQ(seq.append.ios.size(), 1u);
  const auto& io = *seq.append.ios.front();
  EXPECT_EQ(io.op.lsn, 1);
  // The cookie has no place in the block meta, so the queued op is the only thing that carries it
  // onward.
  EXPECT_EQ(io.op.cookie, 3);
  EXPECT_TRUE(io.data.equals(data));
  EXPECT_EQ(io.meta.size(), 2u * kBlockMetaSize);
  EXPECT_EQ(io.op.start_ns, 0);  // no counters attached: the logger is off
}

TEST_F(WalFrontEndTest, EnabledLoggerStampsAndCounts) {
  auto wal = MakeWAL();
  auto counters = std::make_shared<Counters>();
  // Attached after the log was built, which works because the logger is looked up at each use.
  wal->append()->set_counters(counters);
  EXPECT_EQ(wal->GetPerfLogger(), &counters->perf_logger);
  Op op = WriteOp(0, 2);
  AppendOne(*wal, &op, Blocks(2));
  EXPECT_GT(op.start_ns, 0);
  const common::PerfLogger& perf = counters->perf_logger;
  // The points count differently: queuing begins once per op, the checksum is recorded once per
  // block (2 here), and encoding once per op.
  EXPECT_EQ(perf.Point(kPointQueuing)->count_in, 1u);
  EXPECT_EQ(perf.Point(kPointCrc32)->count_out, 2u);
  EXPECT_EQ(perf.Point(kPointEncode)->count_out, 1u);
  // The name table is indexed by WALPoint value, so this catches an entry added or dropped ahead
  // of it.
  EXPECT_EQ(kWALPointNames[kPointAlloc], "  alloc");
}

// Buffer limits: the batch in flight never counts, only waiting IOs do.
TEST_F(WalFrontEndTest, FullBufferRefusesWithoutTakingAnLsn) {
  // With limit 1000, 999 waiting IOs let one more in and 1000 do not. Limit 0 still takes an op
  // while nothing waits, but refuses it once one does. Limit -1 takes an op behind 1500 others.
  struct Case {
    std::string limit;
    int waiting;  // IOs waiting behind the one in the batch
    bool accepted;
  } cases[] = {
      {"1000", 999, true}, {"1000", 1000, false}, {"0", 0, true}, {"0", 1, false}, {"-1", 1500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit + " with " + std::to_string(c.waiting) + " waiting");
    // A fresh thread reads the snapshot published now.
    qn::test::PublishConf({{"qn_wal_buffer_full", c.limit}});
    // Joined at the end of each round, so the next limit is not published while this one is in use
    // and the reference to c stays valid.
    std::thread([&c] {
      auto wal = MakeWAL();
      const common::IOSlice block = Blocks(1);
      // The extra op fills the batch; the others wait. They use LSNs 1 to waiting + 1, so the next
      // accepted op gets waiting + 2: 1001 for 999 waiting.
      for (int i = 0; i < 1 + c.waiting; ++i) {
        Op op = WriteOp(0, 1);
        ASSERT_EQ(AppendOne(*wal, &op, block).first, -100);
      }
      ASSERT_EQ(wal->append()->io_sequence().buffer.size(), static_cast<size_t>(c.waiting));
      Op op = WriteOp(0, 1);
      // Preset to a nonzero value, so reading 0 later proves the refusal passed chunk 0.
      uint64_t chunk = 99;
      auto [result, inside] = AppendOne(*wal, &op, block, &chunk);
      if (c.accepted) {
        EXPECT_EQ(result, -100);
        EXPECT_EQ(op.lsn, c.waiting + 2);
        // Leaves only this thread's function; the loop goes on with the next case.
        return;
      }
      EXPECT_EQ(result, -error::kErrorSSWriteBufferFull);
      EXPECT_TRUE(inside);
      EXPECT_EQ(chunk, 0u);
      EXPECT_EQ(op.lsn, 0);
      int discard_result = 0;
      Op discard;
      discard.op = kIODiscard;
      discard.count = 1;
      wal->Discard(discard, [&](int r, const Op&) { discard_result = r; });
      EXPECT_EQ(discard_result, -error::kErrorSSWriteBufferFull);

      // Once the queue drains the next op gets the LSN the refused one
      // would have had.
      wal->append()->io_sequence().buffer.failed_all(-1);
      Op next = WriteOp(0, 1);
      EXPECT_EQ(AppendOne(*wal, &next, block).first, -100);
      EXPECT_EQ(next.lsn, c.waiting + 2);
    }).join();
  }
}

TEST_F(WalFrontEndTest, MisshapenOpsAreRefusedBeforeAnLsn) {
  // Between them the rows reach each part of Append's shape check. With 65537 blocks, the first
  // nremains would be 65536, which wraps to 0 in 16 bits; LBA 0xFFFFFFFF with count 2 ends one
  // past the limit.
  struct Case {
    const char* what;
    uint32_t lba;
    uint32_t count;
    uint32_t blocks;  // data handed over
  } cases[] = {
      {"data shorter than count", 0, 2, 1},
      {"data longer than count", 0, 1, 2},
      {"count 0", 0, 0, 1},
      {"more blocks than nremains counts", 0, WAL::kMaxOpBlocks + 1, WAL::kMaxOpBlocks + 1},
      {"range past the last lba", 0xFFFFFFFFu, 2, 2},
  };
  // One slice of kMaxOpBlocks + 1 blocks; shorter ones share its blocks.
  common::IOSlice huge;
  huge.resize(static_cast<uint64_t>(WAL::kMaxOpBlocks + 1) * kBlockSize);
  auto first_blocks = [&huge](uint32_t n) {
    common::IOSlice s = huge;
    // Trims from the end: for n = 1 everything but the first 4096 bytes goes, and for the full
    // count nothing does.
    s.pop_back(s.size() - static_cast<uint64_t>(n) * kBlockSize);
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from 5 lets the check on lsn() tell an untouched counter from a reset one.
    auto wal = MakeWAL(5);
    Op op = WriteOp(c.lba, c.count);
    auto [result, inside] = AppendOne(*wal, &op, first_blocks(c.blocks));
    EXPECT_EQ(result, -error::kErrorChunkClientWrongParameters);
    EXPECT_TRUE(inside);
    EXPECT_EQ(op.lsn, 0);
    EXPECT_EQ(wal->lsn(), 5);
    EXPECT_TRUE(wal->append()->io_sequence().append.empty());
  }
  // The largest op and the last LBA are still accepted.
  auto wal = MakeWAL();
  Op big = WriteOp(0, WAL::kMaxOpBlocks);
  EXPECT_EQ(AppendOne(*wal, &big, first_blocks(WAL::kMaxOpBlocks)).first, -100);
  Op last = WriteOp(0xFFFFFFFFu, 1);
  EXPECT_EQ(AppendOne(*wal, &last, Blocks(1)).first, -100);
  // The largest op took LSN 1, so a 2 here shows that both were accepted.
  EXPECT_EQ(last.lsn, 2);
}

TEST_F(WalFrontEndTest, DiscardRangesMustFitTheMeta) {
  // Only the range decides here. 0xFFFFFFF0 + 0x0F is 0xFFFFFFFF, the largest end that fits in 32
  // bits; one block more is refused.
  struct Case {
    uint32_t lba;
    uint32_t count;
    bool accepted;
  } cases[] = {
      {0, 0, false},
      {0xFFFFFFF0u, 0x10, false},  // the stored end would wrap to 0
      {0xFFFFFFF0u, 0x0F, true},
      {0, 0x100000, true},  // a discard is one block whatever its range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lba);
    auto wal = MakeWAL();
    Op op;
    op.op = kIODiscard;
    op.lba = c.lba;
    op.count = c.count;
    int result = -100;
    wal->Discard(op, [&](int r, const Op&) { result = r; });
    EXPECT_EQ(result, c.accepted ? -100 : -error::kErrorChunkClientWrongParameters);
    EXPECT_EQ(op.lsn, c.accepted ? 1 : 0);
  }
}

TEST_F(WalFrontEndTest, LoadFillsTheChunkListInOrder) {
  auto wal = MakeWAL();
  // An empty list is valid and adds nothing, as the queue check after the second call shows.
  EXPECT_EQ(wal->Load({}), 0);
  EXPECT_EQ(wal->Load({11, 12}), 0);
  EXPECT_EQ(wal->append()->chunk_list().queue(), (std::deque<uint64_t>{11, 12}));
  EXPECT_EQ(wal->append()->get_region_sn(), 7);
  // Closing the front end must reach both the appender and its chunk allocation.
  wal->Close();
  EXPECT_TRUE(wal->append()->closed());
  EXPECT_TRUE(wal->append()->allocation()->closed());
}

TEST(WalFrontEndDeathTest, MisuseStopsTheProcess) {
  // This style runs the test binary anew for each death check instead of only forking, so threads
  // already running in this process do not disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto wal = MakeWAL();
  const common::IOSlice block = Blocks(1);
  Op none = WriteOp(0, 1);
  none.op = kOpNone;
  TOLM_EXPECT_DEATH_OUTPUT(wal->Append(none, block, [](int, uint64_t, const Op&) {}), "_op.op > kOpNone");
  Op op = WriteOp(0, 1);
  // The op kind is valid here, so the data check is what fires. It comes before the shape check,
  // which would otherwise answer with an error instead of stopping. The parentheses are escaped
  // because the expected text is a regular expression.
  TOLM_EXPECT_DEATH_OUTPUT(wal->Append(op, common::IOSlice(), [](int, uint64_t, const Op&) {}), "_data.size\\(\\) > 0");
  TOLM_EXPECT_DEATH_OUTPUT(wal->Append(op, block, AppendDone()), "_done");
  TOLM_EXPECT_DEATH_OUTPUT(wal->Discard(none, [](int, const Op&) {}), "_op.op > kOpNone");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::wal
