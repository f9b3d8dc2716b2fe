// The pool's read entry, its replicated reads with their retries, the
// synchronous read and the stripe width, on the real pool with the shards
// answered by the test over both routes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/executor/local_timer.h"
#include "common/testing/log_capture.h"
#include "store/client/chunkclient/pgbackend/pg_backend.h"
#include "store/client/chunkclient/pool/pool_read_fixture.h"
#include "store/client/chunkclient/testing/bounded_queue.h"

namespace zelbo::tolm::store::cc::read_test {
namespace {

using test::LinesWith;
using zelbo::tolm::test::ScopedCapture;

using PoolRead = PoolReadFixture;

// Runs `fn` when its timer fires.
class LaterAnswer : public common::LocalTimerContext {
 public:
  // The timer is handed only a raw pointer to this object, so whoever starts it has to keep the
  // object alive until `fn_` has run.
  explicit LaterAnswer(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run(uint64_t /*id*/) override { fn_(); }
  void Cancel(uint64_t /*id*/) override {}

 private:
  std::function<void()> fn_;
};

TEST_P(PoolRead, EntryRefusesBadRangesAndGroupsBeforeSending) {
  struct Case {
    const char* what;
    uint64_t chunk;
    uint32_t offset, length;
    uint64_t io_flag;
    int want;  // 0: accepted
  };
  // A chunk of a pool the map lacks, asked of pool 1, whose chunk size is
  // known: its group is looked up, not its levels.
  const uint64_t unknown = answers::ChunkId(9, 16);
  // Each row is one request and the entry's expected return. The chunk holds 1048576 bytes, so
  // 1048064 + 512 ends exactly on its edge and 513 is one too many. An empty range gives the
  // wrong-parameters code up to and including offset 1048576, but the exceed-length code from
  // 1048577. The 2^32 row ends at 4294971392, which cut to 32 bits would be 4096 and look like a
  // valid range.
  const std::vector<Case> cases = {
      {"last 512 bytes", kRepChunk, 1048064, 512, 0, 0},
      {"one byte past the end", kRepChunk, 1048064, 513, 0, -error::kErrorChunkClientExceedLength},
      {"nothing at 0", kRepChunk, 0, 0, 0, -error::kErrorChunkClientWrongParameters},
      {"nothing at the end", kRepChunk, 1048576, 0, 0, -error::kErrorChunkClientWrongParameters},
      {"nothing past the end", kRepChunk, 1048577, 0, 0, -error::kErrorChunkClientExceedLength},
      {"end past 2^32", kRepChunk, 4294963200u, 8192, 0, -error::kErrorChunkClientExceedLength},
      {"metas only, unaligned offset", kRepChunk, 100, 8192, kIoFlagMetaOnly, -error::kErrorChunkClientWrongParameters},
      {"metas only, unaligned length", kRepChunk, 4096, 100, kIoFlagMetaOnly, -error::kErrorChunkClientWrongParameters},
      {"metas only, whole blocks", kRepChunk, 4096, 8192, kIoFlagMetaOnly, 0},
      {"pool not in the map", unknown, 0, 4096, 0, -error::kErrorCmPoolAlreadyDeleted},
      {"one shard, two wanted", kOneShardChunk, 0, 4096, 0, -error::kErrorChunkClientNotEnoughShards},
  };
  // The requests go to this pool directly, so the chunk of pool 9 reaches the checks of pool 1 and
  // fails on its group.
  Pool* pool = core_->GetPool(kRepPool);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedCapture capture;
    // The send recorder is not reset between rows, so counts and answer indexes are relative to
    // this value.
    const size_t before = reads_.Count();
    ReadDone d(c.chunk, c.offset, c.length, c.io_flag);
    EXPECT_EQ(pool->AioReadChunk(&d.ctx), c.want);
    if (c.want != 0) {
      // Queued work is run before counting, so a send or completion that was merely deferred would
      // show up here too.
      Drain();
      EXPECT_EQ(reads_.Count(), before) << "a refusal sends nothing";
      EXPECT_EQ(d.calls, 0) << "and calls nothing back";
    } else {
      EXPECT_EQ(reads_.Count(), before + 1) << "the first replica only";
      // Metas come only with whole 4096-byte blocks. The accepted row at 1048064 starts inside a
      // block, so its answer must carry none, while the row at 4096 for 8192 bytes carries them.
      const bool whole_blocks = c.offset % 4096 == 0 && c.length % 4096 == 0;
      Answer(before, Good(c.length, 'a', whole_blocks));
      EXPECT_EQ(d.calls, 1);
      EXPECT_EQ(d.ret, 0);
    }
    // The refusal for too few shards also has to leave one warning naming both counts, which tells
    // it apart from the other refusals in the log.
    if (c.chunk == kOneShardChunk) {
      EXPECT_EQ(LinesWith(capture, " have not enough shard, shard count=1 min shard count=2").size(), 1u);
    }
  }
}

// One replica's answer in a table: an error code, or `got` bytes of data
// (and their metas unless `no_metas`).
struct Rep {
  // Zero means success. With any other value `got` and `no_metas` are ignored, because the answer
  // is built from the code alone.
  int code;
  uint32_t got;
  bool no_metas;
};

TEST_P(PoolRead, ReplicasAreTriedInOrderUntilOneDeliversTheRange) {
  struct Case {
    const char* what;
    uint32_t offset, length;
    uint64_t io_flag;
    std::vector<Rep> replies;
    // Matches the number of entries in `replies`, since the loop below answers each send in turn
    // and expects no further one after the last.
    size_t asked;          // replicas asked
    int ret;               // the read's result
    int data_from;         // the replica whose bytes the read holds; -1 none
    // Zero for a read of metas only, although its metas still cover the whole requested length.
    uint32_t data_len;     // and how many
    // 128 for the 8192-byte reads here, which is 64 for each 4096-byte block, and 0 when the
    // offset is not on a block boundary.
    uint32_t meta_asked;   // meta bytes each shard request asks for
    const char* log_line;  // one warning the read must leave, or null
  };
  // A short answer moves the read on to the next replica just as an error does. The last replica
  // decides: if it is short too, the read succeeds with its 4096 bytes, but if it fails, the read
  // fails and the earlier short data is dropped.
  const std::vector<Case> cases = {
      {"second answers in full",
       0,
       8192,
       0,
       {{-error::kErrorChunkClientConnectFail, 0, false}, {0, 8192, false}},
       2,
       0,
       1,
       8192,
       128,
       nullptr},
      {"all fail",
       0,
       8192,
       0,
       {{-error::kErrorChunkClientConnectFail, 0, false},
        {-error::kErrorChunkNotExist, 0, false},
        {-error::kErrorChunkClientConnectFail, 0, false}},
       3,
       -error::kErrorChunkClientConnectFail,
       -1,
       0,
       128,
       " read replica chunk failed, ret=-12308 retry cnt=2"},
      {"first short", 0, 8192, 0, {{0, 4096, false}, {0, 8192, false}}, 2, 0, 1, 8192, 128, nullptr},
      {"all short",
       0,
       8192,
       0,
       {{0, 4096, false}, {0, 4096, false}, {0, 4096, false}},
       3,
       0,
       2,
       4096,
       128,
       " read less but is finished, will callback, data length=4096"},
      {"aligned at 4096", 4096, 8192, 0, {{0, 8192, false}}, 1, 0, 0, 8192, 128, nullptr},
      {"unaligned asks no metas", 100, 8192, 0, {{0, 8192, true}}, 1, 0, 0, 8192, 0, nullptr},
      {"metas only", 0, 8192, kIoFlagMetaOnly, {{0, 8192, false}}, 1, 0, 0, 0, 128, nullptr},
      // A reply the backend cannot take (its metas missing) is that
      // replica's failure, not an empty read.
      {"malformed, then good", 0, 8192, 0, {{0, 8192, true}, {0, 8192, false}}, 2, 0, 1, 8192, 128, nullptr},
      {"short, then malformed last",
       0,
       8192,
       0,
       {{0, 4096, false}, {0, 4096, false}, {0, 8192, true}},
       3,
       -error::kErrorChunkClientConnectFail,
       -1,
       0,
       128,
       " read replica chunk failed, ret=-12308 retry cnt=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedCapture capture;
    const size_t first = reads_.Count();
    ReadDone d(kRepChunk, c.offset, c.length, c.io_flag);
    ASSERT_EQ(core_->AioReadChunk(&d.ctx), 0);
    for (size_t i = 0; i < c.replies.size(); ++i) {
      // The next replica must have been asked by the time the previous answer has been handled.
      // The assert also keeps the lines below from looking at an older send.
      ASSERT_EQ(reads_.Count(), first + i + 1) << "one replica at a time";
      ASSERT_EQ(d.calls, 0);
      const ReadSend s = reads_.Sends().back();
      EXPECT_EQ(s.disk_id, 11u + i) << "ascending shard order";
      EXPECT_EQ(s.offset, c.offset);
      EXPECT_EQ(s.data_length, c.length);
      EXPECT_EQ(s.meta_length, c.meta_asked);
      EXPECT_EQ(s.io_flag, c.io_flag);
      const Rep& r = c.replies[i];
      // Every replica fills its data with its own letter, 'a' for the first and 'b' for the
      // second, so the final bytes show whose answer was kept.
      Answer(first + i, r.code != 0 ? Error(r.code) : Good(r.got, static_cast<char>('a' + i), !r.no_metas));
    }
    EXPECT_EQ(reads_.Count(), first + c.asked) << "no replica past the deciding one";
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.ret, c.ret);
    // These stay empty for a failed read, so the comparison below also proves that no partial data
    // from a short replica leaks into the context.
    std::string want_data, want_meta;
    if (c.data_from >= 0) {
      const ShardReply g = Good(c.data_len, static_cast<char>('a' + c.data_from));
      if (!IsMetaOnly(c.io_flag)) want_data = g.data;
      // An unaligned read requests no metas, so none are expected even though the sample built
      // here has them.
      if (c.meta_asked != 0) want_meta = g.meta;
      // `data_len` is 0 for this kind of read, so the expected metas are rebuilt from the full
      // requested length of 8192.
      if (IsMetaOnly(c.io_flag)) want_meta = Good(c.length, static_cast<char>('a' + c.data_from)).meta;
    }
    EXPECT_EQ(d.ctx.data.to_string(), want_data);
    EXPECT_EQ(d.ctx.meta.to_string(), want_meta);
    if (c.log_line != nullptr) {
      EXPECT_EQ(LinesWith(capture, c.log_line).size(), 1u) << c.log_line;
    }
  }
}

TEST_P(PoolRead, AllReplicasFailingAddOneSampleOfTheLongestReply) {
  ScopedCapture capture;
  ReadDone d(kRepChunk, 0, 4096);
  ASSERT_EQ(core_->AioReadChunk(&d.ctx), 0);
  // The largest value sits in the middle, so a sample taken from the first or the last reply would
  // give 100000 or 200000 and fail the check for 300000.
  const uint64_t latencies[] = {100000, 300000, 200000};
  const int codes[] = {-error::kErrorChunkClientConnectFail, -error::kErrorChunkNotExist,
                       -error::kErrorChunkClientConnectFail};
  for (size_t i = 0; i < 3; ++i) {
    // Checked before each of the three answers, so it also holds after one and two replicas have
    // already failed.
    EXPECT_EQ(core_->GetMaxShardReadReplyLat(), 0u) << "no sample before the read ends";
    Answer(i, Error(codes[i], latencies[i]));
  }
  EXPECT_EQ(d.ret, -error::kErrorChunkClientConnectFail);
  EXPECT_EQ(core_->GetMaxShardReadReplyLat(), 300000u) << "one sample: the group's longest reply";
  // The retry count in the log starts at 0 for the first replica, and each line carries that
  // replica's own code rather than the final one.
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(LinesWith(capture, " read replica chunk failed, ret=" + std::to_string(codes[n]) +
                                     " retry cnt=" + std::to_string(n))
                  .size(),
              1u);
  }
  EXPECT_EQ(LinesWith(capture, " read replica chunk failed, ret=-12308").size(), 3u) << "two retries and the last";
  EXPECT_NE(core_->GetSendReadReqLat(), 0u) << "the accepted entry's sample";
}

TEST_P(PoolRead, AFailedSendIsThatReplicasFailure) {
  // Has to be scripted before the read starts, because the first send happens inside the entry
  // call. Send 0 is the first replica, on disk 11.
  reads_.FailSend(0, -error::kErrorChunkClientConnectFail);
  ReadDone d(kRepChunk, 0, 4096);
  // The entry still returns 0: the failed send is not reported to the caller, it only makes the
  // read go on to disk 12 once the queue is drained.
  ASSERT_EQ(core_->AioReadChunk(&d.ctx), 0);
  EXPECT_EQ(d.calls, 0) << "handled later, on the core's thread";
  Drain();
  ASSERT_EQ(reads_.Count(), 2u);
  EXPECT_EQ(reads_.Sends()[1].disk_id, 12u);
  Answer(1, Good(4096, 'x'));
  EXPECT_EQ(d.ret, 0);
  EXPECT_EQ(d.ctx.data.to_string(), Good(4096, 'x').data);
}

TEST_P(PoolRead, AGroupWithoutItsFirstShardsStartsAtItsLowestIndex) {
  ReadDone d(kUpperChunk, 0, 4096);
  ASSERT_EQ(core_->AioReadChunk(&d.ctx), 0);
  ASSERT_EQ(reads_.Count(), 1u);
  // The retry order follows the shards the group really has: 22 is asked first and 23 after its
  // failure, with no attempt spent on an absent index.
  EXPECT_EQ(reads_.Sends()[0].disk_id, 22u);
  Answer(0, Error(-error::kErrorChunkClientConnectFail));
  ASSERT_EQ(reads_.Count(), 2u);
  EXPECT_EQ(reads_.Sends()[1].disk_id, 23u);
  Answer(1, Good(4096, 'q'));
  EXPECT_EQ(d.ret, 0);
}

// The route is the one the core was built with: the process's record
// asking for the other one (another client's settings) changes nothing.
TEST_P(PoolRead, TheRouteIsTheCoresOwnWhateverTheProcessRecordSays) {
  ChunkClientOptions* process = ChunkClientOptions::GetInstance();
  const bool saved = process->use_brpc;
  // Set to the opposite of the route under test, so a pool that consulted the process record would
  // send over the wrong one and fail the check on `brpc`.
  process->use_brpc = !Brpc();
  ReadDone d(kRepChunk, 0, 4096);
  const int r = core_->AioReadChunk(&d.ctx);
  // Restored before the first assert, because a failing assert leaves the test at once and would
  // leave the changed setting to the tests that follow.
  process->use_brpc = saved;
  ASSERT_EQ(r, 0);
  ASSERT_EQ(reads_.Count(), 1u);
  EXPECT_EQ(reads_.Sends()[0].brpc, Brpc());
  Answer(0, Good(4096, 'r'));
  EXPECT_EQ(d.ret, 0);
}

TEST_P(PoolRead, ErasureCodedEntrySendsTheWholePlan) {
  // 4 * 4096 = 16384 bytes is one full stripe, so disks 31 to 34 are each asked once, all before
  // any answer arrives.
  ReadDone d(kECChunk, 0, 4 * 4096);
  ASSERT_EQ(core_->AioReadChunk(&d.ctx), 0);
  const std::vector<ReadSend> sends = reads_.Sends();
  ASSERT_EQ(sends.size(), 4u) << "a full stripe of the four data shards";
  for (size_t i = 0; i < sends.size(); ++i) {
    EXPECT_EQ(sends[i].disk_id, 31u + i);
    EXPECT_NE(sends[i].req->GetReqType(), kReplicaReq);
  }
  // All four sends fail, which makes the read ask all six shards of the group: 4 + 6 = 10 sends in
  // total, with the new ones at indexes 4 to 9.
  for (size_t i = 0; i < sends.size(); ++i) Answer(i, Error(-error::kErrorChunkClientConnectFail));
  Drain();
  // Stage 3 then fails on every shard: the read ends with the code.
  ASSERT_EQ(reads_.Count(), 10u);
  for (size_t i = 4; i < 10; ++i) Answer(i, Error(-error::kErrorChunkClientConnectFail));
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(d.ret, -error::kErrorChunkClientConnectFail);
}

TEST_P(PoolRead, SynchronousReadHandsOverOnlyASuccess) {
  Pool* pool = core_->GetPool(kRepPool);
  common::IOSlice data, meta;
  // Filled beforehand so that a refused read which cleared or replaced the output would be
  // noticed.
  data.append("untouched");
  EXPECT_EQ(pool->ReadChunk(kRepChunk, 0, 0, false, &data, &meta), -error::kErrorChunkClientWrongParameters);
  EXPECT_EQ(data.to_string(), "untouched");
  EXPECT_EQ(reads_.Count(), 0u);

  // The shards answer once asked, from the core's own timer: the
  // synchronous form's polling must bring the answers in.
  std::vector<ShardReply> script = {Good(8192, 'm'), Error(-error::kErrorChunkClientConnectFail),
                                    Error(-error::kErrorChunkNotExist), Error(-error::kErrorChunkClientConnectFail)};
  size_t next = 0;
  // Owns the timer contexts until the test ends, since the timer keeps only the pointers it was
  // given.
  std::vector<std::unique_ptr<LaterAnswer>> later;
  reads_.on_send = [&](const ReadSend& s) {
    const ShardReply r = script.at(next++);
    // The send and its reply are captured by value because the lambda runs after this callback has
    // returned, when both locals are gone.
    later.push_back(std::make_unique<LaterAnswer>([this, s, r] { Deliver(s, r); }));
    common::LocalTimer::GetInstance()->StartTimer(0, later.back().get());
  };
  EXPECT_EQ(pool->ReadChunk(kRepChunk, 0, 8192, true, &data, &meta), 0);
  // The earlier "untouched" is gone: a successful read replaces the output even when it has no
  // data to give.
  EXPECT_EQ(data.to_string(), "") << "metas only";
  EXPECT_EQ(meta.to_string(), Good(8192, 'm').meta);
  EXPECT_EQ(reads_.Sends()[0].io_flag, kIoFlagMetaOnly);
  common::IOSlice kept = meta;
  // All three replicas fail, so `meta` must still hold what the previous read delivered.
  EXPECT_EQ(pool->ReadChunk(kRepChunk, 0, 8192, false, &data, &meta), -error::kErrorChunkClientConnectFail);
  EXPECT_TRUE(meta.equals(kept)) << "a failed read leaves the outputs";
}

TEST_P(PoolRead, StripeWidthComesFromTheBackendOrTheLevelWithoutBuildingOne) {
  Pool* ec = core_->GetPool(kECPool);
  // Four data shards of 4096 bytes make 16384. The same value is expected again below once a read
  // has built the backend, so both sources have to agree.
  EXPECT_EQ(ec->GetStripeWidth(PgOf(kECPool, 0)), 16384u);
  EXPECT_EQ(ec->backend_count(), 0u) << "the width builds no backend";
  ReadDone d(kECChunk, 0, 4096);
  ASSERT_EQ(ec->AioReadChunk(&d.ctx), 0);
  EXPECT_EQ(ec->backend_count(), 1u);
  EXPECT_EQ(ec->GetStripeWidth(PgOf(kECPool, 0)), 16384u);
  Pool* rep = core_->GetPool(kRepPool);
  EXPECT_EQ(rep->GetStripeWidth(PgOf(kRepPool, 0)), 4096u);
  EXPECT_EQ(rep->GetStripeWidth(PgOf(kRepPool, 7)), 0u) << "a PG the map lacks";
  EXPECT_EQ(core_->GetStripeSizeByChunkId(kECChunk), 16384);
  // The read must be finished before `d` leaves the scope, as its completion writes there. Failing
  // the first shard brings further sends, so the loop asks for the count on every round.
  Answer(0, Error(-error::kErrorChunkClientConnectFail));
  Drain();
  for (size_t i = 1; i < reads_.Count(); ++i) Answer(i, Error(-error::kErrorChunkClientConnectFail));
}

// A full job queue: a send that fails is handed back and handled on the
// spot, so the read may end, and its context be freed, inside a send.
class PoolReadFullQueue : public PoolReadFixture {
 protected:
  void AdjustEnv(CoreEnv& env) override {
    // The size passed in is ignored: a capacity of 1 is what makes handing back a failed send hit
    // a full queue.
    env.make_queue = [](size_t) { return std::make_unique<test::BoundedQueue>(1); };
  }
};

TEST_P(PoolReadFullQueue, AReadEndsOnceWhenEverySendFails) {
  struct Case {
    uint64_t chunk;
    uint32_t length;
    size_t sends;  // replicas; or a partial read's two shards, then all six
  };
  // The 8192 bytes of the erasure-coded chunk span two 4096-byte shards, so 2 sends fail first and
  // then 6 more, 8 in all.
  for (const Case& c : {Case{kRepChunk, 4096, 3}, Case{kECChunk, 8192, 8}}) {
    SCOPED_TRACE(c.chunk);
    const size_t before = reads_.Count();
    // Every send gets its own code, -1000 to -1007 for eight sends, so a result in that range must
    // have come from one of them.
    for (size_t i = 0; i < c.sends; ++i) reads_.FailSend(before + i, -1000 - static_cast<int>(i));
    // The context lives on the heap with pointers to counters outside it, so the counts can still
    // be read after the completion has deleted it.
    struct HeapRead {
      AioReadChunkContext ctx;
      int* calls;
      int* ret;
    };
    int calls = 0, ret = 0;
    auto* h = new HeapRead{{}, &calls, &ret};
    h->ctx.chunk_id = c.chunk;
    h->ctx.length = c.length;
    h->ctx.priv = h;
    h->ctx.callback_complete = [](AioReadChunkContext* ctx) {
      auto* read = static_cast<HeapRead*>(ctx->priv);
      ++*read->calls;
      *read->ret = ctx->ret;
      // Has to come last, since `ctx` is part of the deleted object.
      delete read;  // the caller may free the context in its completion
    };
    // The read may already be over when this returns, so `h` must not be touched from here on.
    ASSERT_EQ(core_->AioReadChunk(&h->ctx), 0);
    Drain();
    EXPECT_EQ(calls, 1);
    EXPECT_LE(ret, -1000);
    EXPECT_GT(ret, -1000 - static_cast<int>(c.sends));
    // No send may follow the end of the read, which by now has freed its context.
    EXPECT_EQ(reads_.Count(), before + c.sends);
  }
}

// Runs every test of the suite once per route, with the parameter true for "rpc" and false for
// "datapath", and puts that word into the test name.
INSTANTIATE_TEST_SUITE_P(Routes, PoolReadFullQueue, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "rpc" : "datapath"; });

INSTANTIATE_TEST_SUITE_P(Routes, PoolRead, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "rpc" : "datapath"; });

}  // namespace
}  // namespace zelbo::tolm::store::cc::read_test
