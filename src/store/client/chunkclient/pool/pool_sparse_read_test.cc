// The pool's sparse read checks, its entry and its replicated sparse reads
// with their retries, on the real pool with the shards answered by the
// test; on cores of both routes, whose sparse shard reads go over the RPC
// layer all the same.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/testing/log_capture.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/pool/pool_sparse_read_fixture.h"

namespace zelbo::tolm::store::cc::read_test::sparse {
namespace {

using zelbo::tolm::test::ScopedCapture;

// Warnings keeps the captured records whose severity equals this number; records of any other
// severity are left out of the exact counts below.
constexpr int kWarning = 3;

using Segs = std::vector<std::pair<uint32_t, uint32_t>>;

// Keeps the order of capture, which the checks rely on: warnings[0] is taken as the line of the
// check that refused and warnings.back() as the line of the entry point.
std::vector<std::string> Warnings(ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.Records()) {
    if (r.severity == kWarning) out.push_back(r.message);
  }
  return out;
}

// Counts records of every severity. Matching the end of a message ties a line to one chunk id and
// one outcome without spelling out what precedes them.
size_t LinesEndingWith(ScopedCapture& capture, const std::string& text) {
  size_t n = 0;
  for (const auto& r : capture.Records()) {
    // The size test has to come first: for a message shorter than the text the unsigned
    // subtraction would wrap and compare would throw. The bool adds 0 or 1.
    n += r.message.size() >= text.size() && r.message.compare(r.message.size() - text.size(), text.size(), text) == 0;
  }
  return n;
}

// `n` segments of `len` bytes, `gap` bytes apart, from 0.
Segs Spread(size_t n, uint32_t len, uint32_t gap = 0) {
  // With gap 0 the segments touch, so Spread(2, 1048576) covers [0, 2097152). Spread(257, 100, 10)
  // starts its last segment at 256 * 110 = 28160 and ends at 28260, so only the count of segments
  // is over a limit there.
  Segs out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(static_cast<uint32_t>(i * (len + gap)), len);
  return out;
}

// The bool parameter picks the route of the core, so each test here runs once on an RPC core and
// once on a data path core and must see the same sends both times.
class PoolSparseRead : public PoolSparseReadFixture {
 protected:
  // Fails every replica still due until the read completes, so that its
  // group goes.
  void FailTheRest(SparseDone& d, size_t from) {
    // Count() is read again on each turn because failing one replica can send to the next, which
    // the loop then has to fail as well. It ends once the callback has run.
    for (size_t i = from; d.calls == 0 && i < sparse_.Count(); ++i)
      AnswerSparse(i, Error(-error::kErrorChunkClientConnectFail));
  }
  // A replica's reply to every segment of `at`: each wire segment's bytes
  // of replica `seed` back to back, then their metas.
  static ShardReply Replica(size_t n, char seed) { return Good(n, seed); }
};

// Each case calls the pool's entry directly and checks four things: the code returned, that
// nothing was sent, that the caller's buffers are untouched, and which warnings were logged.
// Accepted cases sit right at a limit, next to the refused case one step over it.
TEST_P(PoolSparseRead, ChecksRefuseBeforeSendingAndTheFirstFailingOneDecides) {
  struct Case {
    const char* what;
    uint64_t chunk;
    Segs segs;
    int want;            // 0: accepted
    const char* reason;  // the check's own warning, or null
  };
  const std::string id = std::to_string(kRepChunk);
  const std::string big = std::to_string(kBigChunk);
  Segs zero_late = {{0, 4096}, {8192, 0}};
  // Two segments of 1048576 bytes make 2097152, and the one byte added at offset 2097152 makes
  // 2097153, one over the limit. These reach past 1048576, so they are read from kBigChunk; on a
  // chunk of the usual size the end of the range would be refused as well.
  Segs size_over = Spread(2, 1048576);
  size_over.emplace_back(2097152, 1);
  Segs size_at = Spread(2, 1048576);
  const uint64_t unknown = answers::ChunkId(9, 16);
  // In a reason, % stands for the chunk id, and a reason ending in = must be followed by it. The
  // case out of order and with a length of 0 shows that the order is checked first. For the end,
  // 1044481 + 4096 = 1048577 is one too far. The sum 4294963200 + 8192 = 4294971392 must be formed
  // in 64 bits: in 32 bits it would wrap to 4096 and pass.
  const std::vector<Case> cases = {
      {"no segment", kRepChunk, {}, -error::kErrorChunkClientWrongParameters, nullptr},
      {"257 segments", kRepChunk, Spread(257, 100, 10), -error::kErrorChunkClientWrongParameters,
       "sparse read io count is more than 256, chunk_id="},
      {"256 segments", kRepChunk, Spread(256, 100, 10), 0, nullptr},
      {"2097153 bytes", kBigChunk, size_over, -error::kErrorChunkClientWrongParameters,
       "sparse read io size is more than 2097152, chunk_id="},
      {"2097152 bytes", kBigChunk, size_at, 0, nullptr},
      {"offsets descending",
       kRepChunk,
       {{8192, 4096}, {4096, 4096}},
       -error::kErrorChunkClientWrongParameters,
       "sparse read context offset is not in order, chunk_id=%, pre_start=8192, offset=4096"},
      {"offsets equal",
       kRepChunk,
       {{4096, 10}, {4096, 10}},
       -error::kErrorChunkClientWrongParameters,
       "sparse read context offset is not in order, chunk_id=%, pre_start=4096, offset=4096"},
      {"overlapping",
       kRepChunk,
       {{0, 8192}, {4096, 4096}},
       -error::kErrorChunkClientWrongParameters,
       "sparse read context is not allow to recover, chunk_id=%, pre_end=8192, offset=4096"},
      {"touching", kRepChunk, {{0, 4096}, {4096, 4096}}, 0, nullptr},
      {"first length 0",
       kRepChunk,
       {{0, 0}, {4096, 4096}},
       -error::kErrorChunkClientWrongParameters,
       "sparse read context length is not allow 0, chunk_id="},
      {"last length 0", kRepChunk, zero_late, -error::kErrorChunkClientWrongParameters,
       "sparse read context length is not allow 0, chunk_id="},
      {"length 0 after one out of order",
       kRepChunk,
       {{8192, 4096}, {4096, 0}},
       -error::kErrorChunkClientWrongParameters,
       "sparse read context offset is not in order"},
      {"ending at 1048577",
       kRepChunk,
       {{0, 100}, {1044481, 4096}},
       -error::kErrorChunkClientExceedLength,
       "sparse read is exceed chunk max size 1048576, chunk_id=%, pre_end=1048577"},
      {"ending at 1048576", kRepChunk, {{0, 100}, {1044480, 4096}}, 0, nullptr},
      {"ending past 2^32",
       kRepChunk,
       {{4294963200u, 8192}},
       -error::kErrorChunkClientExceedLength,
       "sparse read is exceed chunk max size 1048576, chunk_id=%, pre_end=4294971392"},
      {"pool not in the map", unknown, {{0, 4096}}, -error::kErrorCmPoolAlreadyDeleted, nullptr},
      {"one shard, two wanted", kOneShardChunk, {{0, 4096}}, -error::kErrorChunkClientNotEnoughShards, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every chunk outside kBigPool is given to the object of kRepPool, the id of pool 9 included.
    // That one is thus refused for the pool in its id, not for the object that was asked.
    Pool* pool = core_->GetPool(PoolIdOfChunk(c.chunk) == kBigPool ? kBigPool : kRepPool);
    ScopedCapture capture;
    const size_t before = sparse_.Count();
    SparseDone d(c.chunk, c.segs);
    // A mark in each buffer, so that a refusal which cleared or filled a segment would show.
    for (ReadSegment& s : d.segs) s.data.append("kept");
    const int got = pool->AioSparseReadChunk(&d.ctx);
    EXPECT_EQ(got, c.want);
    if (got == 0) {
      EXPECT_EQ(sparse_.Count(), before + 1) << "the first replica only";
      for (ReadSegment& s : d.segs) s.data.clear();
      // The context lives in this turn of the loop and the pool still holds it, so the read has to
      // complete before d goes out of scope.
      FailTheRest(d, before);
      EXPECT_EQ(d.calls, 1);
      continue;
    }
    // Completions still queued would surface here, before the test claims that nothing was sent or
    // called back.
    Drain();
    EXPECT_EQ(sparse_.Count(), before) << "a refusal sends nothing";
    EXPECT_EQ(d.calls, 0) << "and calls nothing back";
    for (const ReadSegment& s : d.segs) EXPECT_EQ(s.data.to_string(), "kept");
    const std::vector<std::string> warnings = Warnings(capture);
    // Only the parameter and length checks log. An empty segment list gives the entry's line
    // alone, the other checks give two lines, and a missing pool or too few shards gives none.
    const bool checked =
        c.want == -error::kErrorChunkClientWrongParameters || c.want == -error::kErrorChunkClientExceedLength;
    // The check's own line, then the entry's; nothing else.
    ASSERT_EQ(warnings.size(), checked ? (c.reason != nullptr ? 2u : 1u) : 0u);
    if (!checked) continue;
    // The cases that get this far use only kBigChunk and kRepChunk, so two ids are enough.
    const std::string chunk_id = c.chunk == kBigChunk ? big : id;
    if (c.reason != nullptr) {
      std::string reason = c.reason;
      if (const size_t at = reason.find('%'); at != std::string::npos) reason.replace(at, 1, chunk_id);
      EXPECT_NE(warnings[0].find(reason), std::string::npos) << warnings[0];
      // The text was found above without its id; here it must be found again with the right id
      // directly behind the equals sign.
      if (reason.back() == '=') {
        EXPECT_NE(warnings[0].find(reason + chunk_id), std::string::npos) << warnings[0];
      }
    }
    const std::string entry =
        "check sparse read context failed, chunk_id=" + chunk_id + ", res=" + std::to_string(c.want);
    EXPECT_NE(warnings.back().find(entry), std::string::npos) << warnings.back();
  }
  EXPECT_EQ(reads_.Count(), 0u) << "no normal read was sent";
}

// Limits come from the core's options.
TEST_P(PoolSparseRead, LimitsAreTheCoresOptions) {
  // The core exists already, so these values count only if the check reads the options when it is
  // called.
  options_.max_sparse_io_cnt = 2;
  options_.max_sparse_io_size = 8192;
  Pool* pool = core_->GetPool(kRepPool);
  // Three segments of 100 bytes are one over the count but far below the size, so the count alone
  // refuses them. The next one has two segments, which is allowed, but 4096 + 4097 = 8193 bytes,
  // one over the size. The last meets both limits exactly and passes: the limits are inclusive.
  SparseDone three(kRepChunk, Spread(3, 100, 100));
  EXPECT_EQ(pool->CheckSparseReadContext(&three.ctx), -error::kErrorChunkClientWrongParameters);
  SparseDone large(kRepChunk, {{0, 4096}, {8192, 4097}});
  EXPECT_EQ(pool->CheckSparseReadContext(&large.ctx), -error::kErrorChunkClientWrongParameters);
  SparseDone fits(kRepChunk, {{0, 4096}, {8192, 4096}});
  EXPECT_EQ(pool->CheckSparseReadContext(&fits.ctx), 0);
}

// Touching segments travel as one read segment; each segment gets its own
// bytes and metas out of the reply.
TEST_P(PoolSparseRead, SegmentsTravelMergedAndComeBackApart) {
  for (uint64_t flags : {uint64_t{0}, kIoFlagMetaOnly}) {
    SCOPED_TRACE(flags == 0 ? "data and metas" : "metas only");
    const size_t first = sparse_.Count();
    SparseDone d(kRepChunk, {{0, 4096}, {4096, 4096}, {16384, 8192}}, flags);
    ASSERT_EQ(core_->AioSparseReadChunk(&d.ctx), 0);
    ASSERT_EQ(sparse_.Count(), first + 1);
    const SparseSend s = sparse_.Sends().back();
    // The first two segments touch at 4096 and become {0, 8192}. The third starts at 16384, past a
    // gap, and stays apart.
    EXPECT_EQ(s.segs, (Segs{{0, 8192}, {16384, 8192}}));
    EXPECT_EQ(s.disk_id, 11u);
    EXPECT_EQ(s.io_flag, flags);
    EXPECT_FALSE(s.is_ec);
    const ShardReply r = Replica(16384, 'a');
    AnswerSparse(first, r);
    ASSERT_EQ(d.calls, 1);
    EXPECT_EQ(d.ret, 0);
    // Where each segment starts in the reply, not in the chunk. The gap is not sent, so the
    // segment at 16384 is found at 8192, right behind the merged one.
    const size_t at[3] = {0, 4096, 8192};
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("segment " + std::to_string(i));
      const uint32_t len = d.segs[i].length;
      EXPECT_EQ(d.segs[i].data.to_string(), flags == 0 ? r.data.substr(at[i], len) : "");
      // One meta byte belongs to 64 data bytes, so offsets and lengths shift by 6: the segment of
      // 8192 bytes has 128 metas, starting at meta 128 of the reply.
      EXPECT_EQ(d.segs[i].meta.to_string(), r.meta.substr(at[i] >> 6, len >> 6));
    }
    EXPECT_EQ(d.segs[2].meta.size(), 128u);
  }
  EXPECT_EQ(reads_.Count(), 0u);
}

TEST_P(PoolSparseRead, ReplicasAreTriedInOrderUntilOneDeliversEverySegment) {
  struct Rep {
    int code;  // 0: a reply of `got` bytes
    size_t got;
    int send;  // non-zero: the send itself fails with this
  };
  struct Case {
    const char* what;
    uint64_t chunk;
    std::vector<Rep> replies;
    int ret;
    int data_from;    // the replica whose bytes the segments hold; -1 none
    size_t data_len;  // and how many of its bytes
    std::vector<uint32_t> disks;
    const char* log_line;  // a warning the read must leave, or null
  };
  // The read wants three segments of 4096, so 12288 bytes are whole and anything less sends the
  // read on to the next replica. When no replica is left, a short last reply still completes with
  // 0 and the bytes it had, here 8192. If all fail, the caller gets the code of the last one, not
  // of the first.
  const std::vector<Case> cases = {
      {"first short, second whole", kRepChunk, {{0, 4096, 0}, {0, 12288, 0}}, 0, 1, 12288, {11, 12}, nullptr},
      {"first fails, second whole",
       kRepChunk,
       {{-error::kErrorChunkClientConnectFail, 0, 0}, {0, 12288, 0}},
       0,
       1,
       12288,
       {11, 12},
       " sparse read replica chunk failed, ret=-12308 retry cnt=0"},
      {"first not sent",
       kRepChunk,
       {{0, 0, -error::kErrorChunkClientConnectFail}, {0, 12288, 0}},
       0,
       1,
       12288,
       {11, 12},
       nullptr},
      {"all fail",
       kRepChunk,
       {{-error::kErrorChunkClientConnectFail, 0, 0},
        {-error::kErrorChunkClientConnectFail, 0, 0},
        {-error::kErrorChunkNotExist, 0, 0}},
       -error::kErrorChunkNotExist,
       -1,
       0,
       {11, 12, 13},
       " sparse read replica chunk failed, ret=-12102"},
      {"all short",
       kRepChunk,
       {{0, 4096, 0}, {0, 100, 0}, {0, 8192, 0}},
       0,
       2,
       8192,
       {11, 12, 13},
       " read less but is finished, will callback, read length=8192"},
      {"two shards, the first failing",
       kUpperChunk,
       {{-error::kErrorChunkClientConnectFail, 0, 0}, {0, 12288, 0}},
       0,
       1,
       12288,
       {22, 23},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedCapture capture;
    const size_t first = sparse_.Count();
    for (size_t i = 0; i < c.replies.size(); ++i) {
      // Set before the read starts, because the first send happens inside AioSparseReadChunk.
      if (c.replies[i].send != 0) sparse_.FailSend(first + i, c.replies[i].send);
    }
    SparseDone d(c.chunk, {{0, 4096}, {8192, 4096}, {20480, 4096}});
    // Returns 0 even when the first send fails: that failure comes back as a queued reply and
    // takes the same retry path as a failed answer.
    ASSERT_EQ(core_->AioSparseReadChunk(&d.ctx), 0);
    for (size_t i = 0; i < c.replies.size(); ++i) {
      ASSERT_EQ(sparse_.Count(), first + i + 1) << "one replica at a time";
      ASSERT_EQ(d.calls, 0);
      if (c.replies[i].send != 0) {
        Drain();  // the failed send's reply was queued
        continue;
      }
      const Rep& r = c.replies[i];
      // Replica i answers with bytes seeded by 'a' + i, so the data shows which replica it came
      // from.
      AnswerSparse(first + i, r.code != 0 ? Error(r.code) : Replica(r.got, static_cast<char>('a' + i)));
    }
    Drain();
    const std::vector<SparseSend> sends = sparse_.Sends();
    ASSERT_EQ(sends.size(), first + c.disks.size()) << "no replica past the deciding one";
    for (size_t i = 0; i < c.disks.size(); ++i) {
      EXPECT_EQ(sends[first + i].disk_id, c.disks[i]) << "ascending shard order";
      EXPECT_EQ(sends[first + i].segs, (Segs{{0, 4096}, {8192, 4096}, {20480, 4096}}));
    }
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.ret, c.ret);
    std::string want;
    if (c.data_from >= 0) want = Replica(c.data_len, static_cast<char>('a' + c.data_from)).data;
    std::string got;
    for (const ReadSegment& s : d.segs) got += s.data.to_string();
    // Joining the segments also catches bytes left over from an earlier short reply, which would
    // make the result too long or begin with the wrong seed.
    EXPECT_EQ(got, want) << "the deciding replica's bytes only";
    if (c.log_line != nullptr) {
      EXPECT_EQ(LinesEndingWith(capture, std::to_string(c.chunk) + c.log_line), 1u);
    }
  }
  EXPECT_EQ(reads_.Count(), 0u);
}

// A context without a callback completes silently: its result is set and
// its group goes (the leak checkers of the sanitizer runs see the rest).
TEST_P(PoolSparseRead, NoCallbackCompletesSilently) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "every replica fails" : "the first answers");
    const size_t first = sparse_.Count();
    SparseDone d(kRepChunk, {{0, 4096}}, 0, /*callback=*/false);
    ASSERT_EQ(core_->AioSparseReadChunk(&d.ctx), 0);
    if (fail) {
      // Index first + 1 exists only after first has failed, so the answers must be given in this
      // order.
      for (size_t i = 0; i < 3; ++i) AnswerSparse(first + i, Error(-error::kErrorChunkClientConnectFail));
    } else {
      AnswerSparse(first, Replica(4096, 'q'));
    }
    // Read from the context itself, since no callback runs here.
    EXPECT_EQ(d.ctx.ret, fail ? -error::kErrorChunkClientConnectFail : 0);
    EXPECT_EQ(d.segs[0].data.to_string(), fail ? "" : Replica(4096, 'q').data);
    EXPECT_EQ(sparse_.Count(), first + (fail ? 3u : 1u));
  }
}

// The sparse plan of an erasure-coded group is sent whole, over the RPC
// layer whatever the core's route.
TEST_P(PoolSparseRead, AnErasureCodedPlanIsSentWhole) {
  SparseDone d(kECChunk, {{1000, 2000}, {50000, 100}, {60000, 10000}});
  ASSERT_EQ(core_->AioSparseReadChunk(&d.ctx), 0);
  const std::vector<SparseSend> sends = sparse_.Sends();
  ASSERT_EQ(sends.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sends[i].shard_idx, i);
    EXPECT_EQ(sends[i].disk_id, 31u + i);
    EXPECT_TRUE(sends[i].is_ec);
    // The asserted ranges follow from 4096-byte units on four data shards, a stripe of 16384
    // bytes. Segment {1000, 2000} lies in stripe 0, {50000, 100} in stripe 3 and {60000, 10000} in
    // stripes 3 and 4. Each shard therefore reads [0, 4096) and [12288, 20480), the second range
    // serving two segments at once.
    EXPECT_EQ(sends[i].segs, (Segs{{0, 4096}, {12288, 8192}}));
  }
  EXPECT_EQ(reads_.Count(), 0u);
  // A chunk that does not exist ends the read without a try at the parity shards; the count of
  // sends is still 4 at the end of the test.
  for (size_t i = 0; i < 4; ++i) AnswerSparse(i, Error(-error::kErrorChunkNotExist));
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(d.ret, -error::kErrorChunkNotExist);
  // Fewer than k shards available: no plan, nothing sent.
  auto* ec = dynamic_cast<ECBackend*>(core_->GetPool(kECPool)->GetPGBackend(PgOf(kECPool, 0)));
  ASSERT_NE(ec, nullptr);
  MockDownSettings down;
  // Of a 4 + 2 group this leaves shards 2, 3 and 4, one fewer than decoding needs.
  down.shards = {0, 1, 5};
  ec->set_mock_down(down);
  SparseDone refused(kECChunk, {{0, 4096}});
  // The refusal is the return value of the call itself, before any shard is asked.
  EXPECT_EQ(core_->AioSparseReadChunk(&refused.ctx), -error::kErrorChunkClientNotEnoughShards);
  EXPECT_EQ(sparse_.Count(), 4u);
}

// The names follow the parameter: false runs as data_path_core, true as rpc_core.
INSTANTIATE_TEST_SUITE_P(Routes, PoolSparseRead, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "rpc_core" : "data_path_core"; });

}  // namespace
}  // namespace zelbo::tolm::store::cc::read_test::sparse
