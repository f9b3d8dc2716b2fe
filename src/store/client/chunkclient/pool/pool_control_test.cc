// The pool's delete, seal, query and attribute operations on the real pool,
// the shards answered by the test: answers come from another thread
// through the core's queue, as a transport's would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/executor/local_timer.h"
#include "common/log_limit.h"
#include "common/testing/log_capture.h"
#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/pool/pool_fixture.h"
#include "store/client/chunkclient/testing/bounded_queue.h"

namespace zelbo::tolm::store::cc::control_test {
namespace {

namespace answers = ::zelbo::tolm::store::testing;
using test::LinesWith;
using zelbo::tolm::test::ScopedCapture;

// SetUp() puts this into the pool's options as the wait before a shard is asked again after a
// failed recovery transaction. It is far from the 1000 ms wait before the next shard, so a
// measured delay tells the two kinds of retry apart.
constexpr uint64_t kTxnTimeoutMs = 150;
// Nanoseconds in a millisecond: the timer brackets are in ns and the expected delays in ms, so 150
// ms is compared as 150000000.
constexpr uint64_t kMs = 1000000;

// One control send as the pool made it.
struct ControlSend {
  char kind = 0;  // 'd' delete, 's' seal, 'q' query
  uint64_t chunk_id = 0;
  uint32_t index = 0;
  uint64_t disk_id = 0;
  uint64_t shard_gen = 0;
  uint64_t length = 0;     // seal: the length asked for
  uint32_t shard_idx = 0;  // seal: the shard index sent
  // Borrowed from the pool and handed back to it with the callback. `kind` tells which request
  // type to cast it to.
  void* req = nullptr;
  void* ctx = nullptr;
  // Only the callback that matches `kind` is filled in.
  DeleteChunkCallback del;
  SealChunkCallback seal;
  QueryChunkCallback query;
  // The delay of the timer that made the send, as a bracket in ns (both 0:
  // not made by a timer).
  uint64_t delay_lo = 0;
  uint64_t delay_hi = 0;
};

// The shards of the test: records every control send; send n returns the
// code scripted for it (0 unless set).
class ScriptedShards : public ControlSendSeam {
 public:
  // The three send methods copy what the tests check out of the request at once, so a record can
  // still be read after the pool is done with the request.
  int SendDelete(SingleChunkDeleteRequest* req, DeleteChunkCallback cb, void* ctx) override {
    ControlSend s = Make('d', req->chunk_id, req->index, req->disk, req, ctx);
    s.del = std::move(cb);
    return Record(std::move(s));
  }
  int SendSeal(SingleChunkSealRequest* req, SealChunkCallback cb, void* ctx) override {
    ControlSend s = Make('s', req->chunk_id, req->index, req->disk, req, ctx);
    // Copied now because Answer() later writes the sealed length into the same request field; the
    // record has to keep the length asked for.
    s.length = req->length;
    s.shard_idx = req->shard_idx;
    s.seal = std::move(cb);
    return Record(std::move(s));
  }
  int SendQuery(SingleChunkQueryRequest* req, QueryChunkCallback cb, void* ctx) override {
    ControlSend s = Make('q', req->chunk_id, req->index, req->disk, req, ctx);
    s.query = std::move(cb);
    return Record(std::move(s));
  }

  // Sends are numbered from 0 over all kinds together, and a failed send takes a number too. The
  // code must be set before that send is made.
  void FailSend(size_t n, int code) {
    std::lock_guard<std::mutex> l(mu_);
    fail_[n] = code;
  }
  // From now on, sends are taken as made by a timer of this delay bracket.
  void SetTimerPass(uint64_t lo, uint64_t hi) {
    std::lock_guard<std::mutex> l(mu_);
    // The bracket is stamped on every send until it is set again, so WaitTimedSend() puts it back
    // to 0, 0 once its send has been seen.
    lo_ = lo;
    hi_ = hi;
  }
  // Returns a copy: another thread may add a send at any time, and growth of the vector would
  // invalidate references into it.
  std::vector<ControlSend> Sends() {
    std::lock_guard<std::mutex> l(mu_);
    return sends_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return sends_.size();
  }
  // Called with every send (outside the lock), after it was recorded.
  std::function<void(const ControlSend&)> on_send;

 private:
  static ControlSend Make(char kind, uint64_t chunk_id, uint32_t index, const LocalDiskAddress& disk, void* req,
                          void* ctx) {
    ControlSend s;
    s.kind = kind;
    s.chunk_id = chunk_id;
    s.index = index;
    s.disk_id = disk.disk_id;
    s.shard_gen = disk.shard_gen;
    s.req = req;
    s.ctx = ctx;
    return s;
  }
  // Stores the send with the current timer bracket and returns its scripted code. A send that
  // fails is stored as well, so Count() tells how many shards were tried, not how many accepted.
  int Record(ControlSend s) {
    int code = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      s.delay_lo = lo_;
      s.delay_hi = hi_;
      // The size before the push is the number of this send: the first one looks up 0.
      auto it = fail_.find(sends_.size());
      if (it != fail_.end()) code = it->second;
      // Copied, not moved, since the hook below still needs it.
      sends_.push_back(s);
    }
    // A refused send gets no answer later; the pool learns of it from the returned code alone. The
    // hook runs without the lock, so it may call Sends() or Count(), which would otherwise
    // deadlock on the non-recursive mutex.
    if (code == 0 && on_send) on_send(s);
    return code;
  }

  // Guards the four members below. `on_send` is not covered, so set it only while no operation is
  // under way.
  std::mutex mu_;
  std::vector<ControlSend> sends_;
  std::map<size_t, int> fail_;
  uint64_t lo_ = 0;
  uint64_t hi_ = 0;
};

// A context and the number of times it was completed.
template <typename Ctx>
struct Done {
  // `priv` points back at this object, so it must stay where it is, neither copied nor moved,
  // until the operation has completed.
  explicit Done(uint64_t chunk_id) {
    ctx.chunk_id = chunk_id;
    ctx.priv = this;
    ctx.callback_complete = [](Ctx* c) { ++static_cast<Done*>(c->priv)->calls; };
  }
  Ctx ctx;
  // Stays 0 for a refused operation; a 2 would show a double completion.
  int calls = 0;
};

// Puts ScriptedShards in place of the real control sends. Asynchronous operations are answered by
// hand with Answer() and WaitTimedSend(), which lets a test check the state between two answers.
// Synchronous ones block the test's own thread, so AnswerEverySend() has to be set up before the
// call.
class PoolControl : public test::PoolFixture {
 protected:
  // Pools of one and of two copies.
  static constexpr uint32_t kOnePool = 5;
  static constexpr uint32_t kTwoPool = 6;
  static constexpr uint64_t kOneChunk = answers::ChunkId(kOnePool, 8);
  static constexpr uint64_t kTwoChunk = answers::ChunkId(kTwoPool, 8);

  void SetUp() override {
    PoolFixture::SetUp();
    // A failed ASSERT in the base set-up only returns from that function; without this check the
    // lines below would go on with a core that may not be there.
    if (HasFatalFailure()) return;
    options_.seal_txn_timeout_ms = kTxnTimeoutMs;
    NewShards();
    // Each pool arrives as a map change of its own with a single PG: one disk here, two in the
    // next. The seal cases need them because retries depend on how many shards a chunk has.
    answers::Answer one = answers::PoolAnswer(kOnePool, 3, 1, 1, {{1, 0}});
    answers::AddPg(one, 0, {51});
    ASSERT_TRUE(core_->NotifyCDMapChanged(&one));
    answers::Answer two = answers::PoolAnswer(kTwoPool, 3, 1, 1, {{2, 0}});
    answers::AddPg(two, 0, {61, 62});
    ASSERT_TRUE(core_->NotifyCDMapChanged(&two));
  }
  void TearDown() override {
    // The answering threads call into the core and touch this fixture, so they end before either
    // is taken down. Destroying a joinable thread would also terminate the process.
    for (std::thread& t : answerers_) t.join();
    answerers_.clear();
    // The shards are a member of this class and die before the base class does, so the core must
    // let go of them here. The core is already gone after a test that closes it itself.
    if (core_) core_->cs_client()->set_control_seam(nullptr);
    PoolFixture::TearDown();
  }

  // Shards of their own for the next case.
  void NewShards() {
    // Send numbers start from 0 again, and scripted failures and the hook are dropped. Call this
    // only with no operation under way: the assignment destroys the old shards before the core is
    // given the new ones.
    shards_ = std::make_unique<ScriptedShards>();
    core_->cs_client()->set_control_seam(shards_.get());
  }
  ScriptedShards& shards() { return *shards_; }

  // The pool id is the top byte of a chunk id, so a chunk of pool 5 gives 5 after the shift by 56.
  Pool* PoolOf(uint64_t chunk_id) { return core_->GetPool(static_cast<uint32_t>(chunk_id >> 56)); }

  // Answers send n with `code` from another thread, then runs what the core
  // queued. A retry timer the answer started is noted with its delay.
  void Answer(size_t n, int code, uint64_t seal_length = 0, ChunkInfo info = {}) {
    const std::vector<ControlSend> sends = shards().Sends();
    ASSERT_LT(n, sends.size());
    const ControlSend s = sends[n];
    // As the transport: the sealed length only with a seal or "already sealed".
    if (s.kind == 's' && (code == 0 || code == -error::kErrorChunkSealRepeated)) {
      // Written before the callback runs, because the request is how the sealed length gets back
      // to the pool. With any other code the field keeps the length asked for.
      static_cast<SingleChunkSealRequest*>(s.req)->length = seal_length;
    }
    if (s.kind == 'q' && code == 0) static_cast<SingleChunkQueryRequest*>(s.req)->info = info;
    common::LocalTimer* timer = common::LocalTimer::GetInstance();
    // Started only to learn the current timer id, then cancelled. Ids are taken to go up one by
    // one, so a timer started by the answer has an id just above this one.
    const uint64_t probe = timer->StartTimer(1u << 30, &no_timer_);
    timer->CancelTimer(probe);
    // Taken before the answer, as t1 is taken after it, so the start of a retry timer lies between
    // them and its delay between deadline - t1 and deadline - t0. With t0 at 0 ms, a 1000 ms timer
    // started at 2 ms and t1 at 5 ms, the deadline is 1002 and the bracket 997 to 1002.
    const uint64_t t0 = common::LocalTimer::NowNs();
    // Joined before the drain, so whatever the answer queued is there when Drain() runs it on the
    // test's thread.
    std::thread([&] {
      if (s.kind == 'd') s.del(code, static_cast<SingleChunkDeleteRequest*>(s.req), s.ctx);
      if (s.kind == 's') s.seal(code, static_cast<SingleChunkSealRequest*>(s.req), s.ctx);
      if (s.kind == 'q') s.query(code, static_cast<SingleChunkQueryRequest*>(s.req), s.ctx);
    }).join();
    Drain();
    const uint64_t t1 = common::LocalTimer::NowNs();
    // Looks at the seven ids after the probe. If the answer started no timer, the pending bracket
    // is left as it was.
    for (uint64_t id = probe + 1; id < probe + 8; ++id) {
      if (!timer->Exist(id)) continue;
      const uint64_t deadline = timer->GetTimestampNs(id);
      pending_lo_ = deadline - t1;
      pending_hi_ = deadline - t0;
    }
  }
  // Polls the core until send n is made, taking it as made by the timer
  // the last answer started.
  void WaitTimedSend(size_t n) {
    shards().SetTimerPass(pending_lo_, pending_hi_);
    // A retry that never comes fails the test after 20 seconds instead of hanging it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (shards().Count() <= n && std::chrono::steady_clock::now() < limit) {
      core_->ProcessCompletion(16);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    shards().SetTimerPass(0, 0);
    pending_lo_ = pending_hi_ = 0;
    // This ASSERT leaves only the helper; the caller's own check of the count is what stops the
    // case.
    ASSERT_GT(shards().Count(), n) << "no send " << n;
  }

  // The delays before the sends match `expected_ms` (0: sent at once, not
  // by a timer).
  void ExpectDelays(const std::vector<uint64_t>& expected_ms) {
    // A delay matches when it lies inside the bracket. An untimed send has the bracket 0, 0 and so
    // fails for an expected 1000 ms, while a timed send fails for an expected 0 because its lower
    // bound is above it.
    const std::vector<ControlSend> sends = shards().Sends();
    ASSERT_EQ(sends.size(), expected_ms.size());
    for (size_t i = 0; i < sends.size(); ++i) {
      SCOPED_TRACE("send " + std::to_string(i));
      const uint64_t want = expected_ms[i] * kMs;
      EXPECT_LE(sends[i].delay_lo, want) << "timer delay at most " << sends[i].delay_hi / kMs << " ms";
      EXPECT_GE(sends[i].delay_hi, want) << "timer delay at least " << sends[i].delay_lo / kMs << " ms";
    }
  }

  std::vector<uint32_t> SentIndexes() {
    std::vector<uint32_t> out;
    for (const ControlSend& s : shards().Sends()) out.push_back(s.index);
    return out;
  }

  // An append of one block left in flight on the cached chunk.
  void StartAppend(uint64_t chunk_id) {
    // The chunk is cached first so that a test can later compare the pointer and see that a
    // refusal neither dropped nor replaced it.
    ASSERT_EQ(PoolOf(chunk_id)->AddChunk({chunk_id}), 0);
    // The context is a fixture member because the append in flight refers to it until
    // FinishAppend(). It is not reset, so a test can use this pair once.
    append_.chunk_id = chunk_id;
    append_.data.append(std::string(4096, 'a'));
    append_.meta.append(std::string(64, 'm'));
    append_.priv = this;
    append_.callback_complete = [](AioAppendChunkContext* c) {
      static_cast<PoolControl*>(c->priv)->append_done_ = true;
    };
    ASSERT_EQ(PoolOf(chunk_id)->AioAppendChunk(&append_), 0);
    // The refusal tests rest on this state, so it is checked here and not taken for granted.
    ASSERT_TRUE(PoolOf(chunk_id)->GetChunk(chunk_id)->appending());
  }
  void FinishAppend() {
    // Answers the fixture's append sends, which do not pass through the control shards; Count() of
    // the shards therefore stays at 0 throughout an append.
    AnswerLast(0);
    ASSERT_TRUE(append_done_);
    EXPECT_EQ(append_.ret, 0);
  }

  // Answers each send with code(send) from a thread of its own, a little
  // later, as a transport would.
  void AnswerEverySend(std::function<int(const ControlSend&)> code) {
    shards().on_send = [this, code](const ControlSend& s) {
      // Worked out on the sending thread, before the new thread starts, so `code` itself never
      // runs on an answering thread.
      const int r = code(s);
      // Sends can come from more than one thread, and each adds to the list that TearDown() joins.
      std::lock_guard<std::mutex> l(answerers_mu_);
      // The send is captured by value, since the reference is good only during the hook call.
      answerers_.emplace_back([s, r, this] {
        // Gives the send time to return to the pool first, so that the answer arrives as a
        // separate event.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (s.kind == 'd') s.del(r, static_cast<SingleChunkDeleteRequest*>(s.req), s.ctx);
        if (s.kind == 's') s.seal(r, static_cast<SingleChunkSealRequest*>(s.req), s.ctx);
        if (s.kind == 'q') s.query(r, static_cast<SingleChunkQueryRequest*>(s.req), s.ctx);
        ++answered_;
      });
    };
  }

  // Target of the probe timer in Answer(), which is cancelled before it could run and so has
  // nothing to do.
  struct NoTimer : common::LocalTimerContext {
    void Run(uint64_t) override {}
    void Cancel(uint64_t) override {}
  } no_timer_;
  std::unique_ptr<ScriptedShards> shards_;
  uint64_t pending_lo_ = 0;
  uint64_t pending_hi_ = 0;
  AioAppendChunkContext append_;
  bool append_done_ = false;
  std::mutex answerers_mu_;
  std::vector<std::thread> answerers_;
  std::atomic<int> answered_{0};
};

// --- Delete. ---

using PoolDelete = PoolControl;

// A delete goes to all three shards at once and completes when the third result is in. The table
// pins how the results combine: 0 and "already deleted" count as success, a later failure replaces
// an earlier one, and a later success does not clear it.
TEST_F(PoolDelete, EveryShardIsAskedAtOnceAndTheLastFailureHandledDecides) {
  struct Case {
    const char* what;
    bool cached;
    int send_failure_at;                       // -1: none
    std::vector<std::pair<int, int>> replies;  // (send, code) in arrival order
    int ret;
  };
  // In the arrival order case shard 2 fails to connect, then shard 0 says "not exist", then shard
  // 1 succeeds: the result is "not exist", the last failure handled, although shard 2 has the
  // highest index.
  const std::vector<Case> cases = {
      {"done or already deleted", true, -1, {{0, 0}, {1, -error::kErrorChunkAlreadyDeleted}, {2, 0}}, 0},
      {"last failure wins",
       true,
       -1,
       {{0, 0}, {1, -error::kErrorChunkNotExist}, {2, -error::kErrorChunkClientConnectFail}},
       -error::kErrorChunkClientConnectFail},
      {"arrival order, not shard order",
       true,
       -1,
       {{2, -error::kErrorChunkClientConnectFail}, {0, -error::kErrorChunkNotExist}, {1, 0}},
       -error::kErrorChunkNotExist},
      {"a failed send counts as its shard's answer", true, 1, {{0, 0}, {2, 0}}, -error::kErrorChunkClientNeedSeal},
      {"never cached", false, -1, {{1, 0}, {0, 0}, {2, -error::kErrorChunkAlreadyDeleted}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewShards();
    if (c.cached) {
      ASSERT_EQ(pool_->AddChunk({kChunk}), 0);
    }
    // The failed send is still recorded, so three sends are seen, but only shards 0 and 2 are
    // answered below. The delete must count the failure itself or it would never complete.
    if (c.send_failure_at >= 0)
      shards().FailSend(static_cast<size_t>(c.send_failure_at), -error::kErrorChunkClientNeedSeal);
    Done<AioDeleteChunkContext> done(kChunk);
    ASSERT_EQ(pool_->AioDeleteChunk(&done.ctx), 0);
    const std::vector<ControlSend> sends = shards().Sends();
    ASSERT_EQ(sends.size(), 3u) << "every shard before any answer";
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(sends[i].kind, 'd');
      EXPECT_EQ(sends[i].chunk_id, kChunk);
      EXPECT_EQ(sends[i].index, i);
      // The fixture's chunk has its three copies on disks 11, 12 and 13, so this also checks that
      // the shard order follows the map.
      EXPECT_EQ(sends[i].disk_id, 11u + i);
      EXPECT_EQ(sends[i].shard_gen, 1u);
    }
    for (size_t k = 0; k < c.replies.size(); ++k) {
      EXPECT_EQ(done.calls, 0) << "completed before every shard answered";
      const ControlSend& s = sends[static_cast<size_t>(c.replies[k].first)];
      const int code = c.replies[k].second;
      // Answered directly and not through Answer(): a delete brings no data back and has no retry
      // timer to measure.
      std::thread([&] { s.del(code, static_cast<SingleChunkDeleteRequest*>(s.req), s.ctx); }).join();
      Drain();
    }
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.ctx.ret, c.ret);
    EXPECT_EQ(pool_->GetChunk(kChunk), nullptr) << "the chunk leaves the cache whatever the result";
    EXPECT_EQ(shards().Count(), 3u) << "no retry";
  }
}

// A refusal is told by the return code alone. Each reason has its own code and log line, and no
// shard may hear of it.
TEST_F(PoolDelete, RefusalsSendNothing) {
  // An append in flight: the chunk stays cached, appending.
  StartAppend(kChunk);
  Chunk* chunk = pool_->GetChunk(kChunk);
  {
    ScopedCapture capture;
    Done<AioDeleteChunkContext> done(kChunk);
    EXPECT_EQ(pool_->AioDeleteChunk(&done.ctx), -error::kErrorChunkClientInflightIo);
    EXPECT_EQ(LinesWith(capture, "chunk is appending, chunk id=" + std::to_string(kChunk)).size(), 1u);
    // Nothing answers the shards in this test, so a synchronous delete that did send would wait
    // here for good.
    EXPECT_EQ(pool_->DeleteChunk(kChunk), -error::kErrorChunkClientInflightIo) << "the synchronous form at once";
  }
  EXPECT_EQ(pool_->GetChunk(kChunk), chunk);
  FinishAppend();
  // A PG outside the map.
  {
    ScopedCapture capture;
    Done<AioDeleteChunkContext> done(kChunkNoPg);
    EXPECT_EQ(pool_->AioDeleteChunk(&done.ctx), -error::kErrorCmPoolAlreadyDeleted);
    EXPECT_EQ(LinesWith(capture, "chunk is not find pg, chunk id =" + std::to_string(kChunkNoPg)).size(), 1u);
  }
  // Runs anything still queued first, so that a send made late from the queue would show in the
  // count.
  Drain();
  EXPECT_EQ(shards().Count(), 0u);
}

TEST_F(PoolDelete, SynchronousFormReturnsAfterTheLastAnswer) {
  // Shard 2 reports "already deleted", which must still give 0 for the whole delete.
  AnswerEverySend([](const ControlSend& s) { return s.index == 2 ? -error::kErrorChunkAlreadyDeleted : 0; });
  ASSERT_EQ(pool_->AddChunk({kChunk}), 0);
  EXPECT_EQ(pool_->DeleteChunk(kChunk), 0);
  EXPECT_EQ(answered_.load(), 3);
  EXPECT_EQ(pool_->GetChunk(kChunk), nullptr);

  AnswerEverySend([](const ControlSend& s) { return s.index == 0 ? -error::kErrorChunkClientConnectFail : 0; });
  // A different chunk that was never put in the cache, with one shard failing: the synchronous
  // form returns that shard's code.
  EXPECT_EQ(pool_->DeleteChunk(kChunkPg2), -error::kErrorChunkClientConnectFail);
  EXPECT_EQ(answered_.load(), 6);
}

// --- Seal. ---

using PoolSeal = PoolControl;

// `replies`, `indexes` and `delays_ms` run in parallel: entry k of each is about send k. The first
// delay is 0 in every case because the first shard is asked at once.
struct SealCase {
  const char* what;
  uint64_t chunk;
  // Also picks the retry path: after an ordinary failure the next shard is asked at once if a
  // length is given, and after 1000 ms if it is 0.
  uint32_t length;
  // (code, sealed length) answering each send in turn.
  std::vector<std::pair<int, uint64_t>> replies;
  std::vector<uint32_t> indexes;  // the shard index of each send
  std::vector<uint64_t> delays_ms;
  int ret;
  // The length left in the context: the sealed length after 0 or "already sealed", otherwise the
  // one asked for.
  uint32_t ctx_length;
};

// A seal asks one shard and goes on only when that one has failed. Success and "already sealed"
// end it at any shard; when the shards run out, the last code is the result.
TEST_F(PoolSeal, ShardsOneAtATimeWithTimedRetries) {
  constexpr uint64_t kRep = test::PoolFixture::kChunk;
  // After a failed recovery transaction the same shard is asked once more 150 ms later, and that
  // second answer is final: with three copies the indexes are 0, 0 and shard 1 is never asked.
  // With a single copy there is no second send and the seal fails at once.
  const std::vector<SealCase> cases = {
      {"first shard seals", kRep, 0, {{0, 12288}}, {0}, {0}, 0, 12288},
      {"length given: next shard at once",
       kRep,
       4096,
       {{-error::kErrorChunkClientConnectFail, 0}, {-error::kErrorChunkClientConnectFail, 0}, {0, 4096}},
       {0, 1, 2},
       {0, 0, 0},
       0,
       4096},
      {"length 0: next shard after 1000 ms",
       kRep,
       0,
       {{-error::kErrorChunkClientConnectFail, 0}, {0, 8192}},
       {0, 1},
       {0, 1000},
       0,
       8192},
      {"recovery transaction: same shard once more, the last chance",
       kRep,
       4096,
       {{-error::kErrorChunkRecoveryTransactionFailed, 0}, {-error::kErrorChunkClientConnectFail, 0}},
       {0, 0},
       {0, kTxnTimeoutMs},
       -error::kErrorChunkClientConnectFail,
       4096},
      {"recovery transaction, then sealed",
       kRep,
       0,
       {{-error::kErrorChunkRecoveryTransactionFailed, 0}, {0, 4096}},
       {0, 0},
       {0, kTxnTimeoutMs},
       0,
       4096},
      {"two shards, recovery transaction twice",
       kTwoChunk,
       4096,
       {{-error::kErrorChunkRecoveryTransactionFailed, 0}, {-error::kErrorChunkRecoveryTransactionFailed, 0}},
       {0, 0},
       {0, kTxnTimeoutMs},
       -error::kErrorChunkRecoveryTransactionFailed,
       4096},
      {"one shard, recovery transaction: fails at once",
       kOneChunk,
       4096,
       {{-error::kErrorChunkRecoveryTransactionFailed, 0}},
       {0},
       {0},
       -error::kErrorChunkRecoveryTransactionFailed,
       4096},
      {"already sealed ends it with the sealed length",
       kRep,
       4096,
       {{-error::kErrorChunkSealRepeated, 8192}},
       {0},
       {0},
       -error::kErrorChunkSealRepeated,
       8192},
      {"already sealed at the last shard",
       kRep,
       4096,
       {{-error::kErrorChunkClientConnectFail, 0},
        {-error::kErrorChunkClientNeedSeal, 0},
        {-error::kErrorChunkSealRepeated, 8192}},
       {0, 1, 2},
       {0, 0, 0},
       -error::kErrorChunkSealRepeated,
       8192},
      {"every shard fails: the last code",
       kRep,
       4096,
       {{-error::kErrorChunkClientConnectFail, 0},
        {-error::kErrorChunkClientNeedSeal, 0},
        {-error::kErrorChunkNotExist, 0}},
       {0, 1, 2},
       {0, 0, 0},
       -error::kErrorChunkNotExist,
       4096},
  };
  for (const SealCase& c : cases) {
    SCOPED_TRACE(c.what);
    NewShards();
    Pool* pool = PoolOf(c.chunk);
    ASSERT_EQ(pool->AddChunk({c.chunk}), 0);
    // Counted after AddChunk(), so the chunk's idle timer is included. That is why the count at
    // the end is one less, and any retry timer left behind would spoil it.
    const size_t timers = common::LocalTimer::GetInstance()->size();
    ScopedCapture capture;
    Done<AioSealChunkContext> done(c.chunk);
    done.ctx.length = c.length;
    ASSERT_EQ(pool->AioSealChunk(&done.ctx), 0);
    for (size_t k = 0; k < c.replies.size(); ++k) {
      // A retry without delay was already made inside the last Answer(), so the count is ahead of
      // k. With length 0 the count is still 1 at k = 1, and the timed send has to be waited for.
      if (shards().Count() <= k) WaitTimedSend(k);
      ASSERT_EQ(shards().Count(), k + 1) << "one shard at a time";
      EXPECT_EQ(done.calls, 0);
      Answer(k, c.replies[k].first, c.replies[k].second);
    }
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.ctx.ret, c.ret);
    EXPECT_EQ(done.ctx.length, c.ctx_length);
    EXPECT_EQ(SentIndexes(), c.indexes);
    ExpectDelays(c.delays_ms);
    for (const ControlSend& s : shards().Sends()) {
      EXPECT_EQ(s.length, c.length) << "the length asked for goes to every shard";
      EXPECT_EQ(s.shard_idx, 0xFFFFFFFFu) << "a replicated chunk names no shard";
    }
    EXPECT_EQ(pool->seal_retry_count(), 0u);
    EXPECT_EQ(pool->GetChunk(c.chunk), nullptr) << "the chunk leaves the cache whatever the result";
    EXPECT_EQ(common::LocalTimer::GetInstance()->size(), timers - 1) << "only the chunk's idle timer went";
    // The failure line is checked only for real failures; "already sealed" is non-zero too but is
    // left out here.
    if (c.ret != 0 && c.ret != -error::kErrorChunkSealRepeated) {
      EXPECT_EQ(
          LinesWith(capture, "seal chunk failed, chunk_id=" + std::to_string(c.chunk) + " ret=" + std::to_string(c.ret))
              .size(),
          1u);
    }
  }
}

// Unlike a replicated chunk, which sends 0xFFFFFFFF, an erasure coded one sends the index of the
// shard asked: 0 for disk 31, then 1 for disk 32.
TEST_F(PoolSeal, ErasureCodedShardsAreNamedByTheirIndex) {
  Pool* pool = core_->GetPool(kECPool);
  Done<AioSealChunkContext> done(kECChunk);
  done.ctx.length = 65536;
  ASSERT_EQ(pool->AioSealChunk(&done.ctx), 0);
  // The length is not 0, so the next shard is asked within this call and no timer has to be waited
  // for.
  Answer(0, -error::kErrorChunkClientConnectFail);
  Answer(1, 0, 65536);
  ASSERT_EQ(shards().Count(), 2u);
  const std::vector<ControlSend> sends = shards().Sends();
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sends[i].shard_idx, i);
    EXPECT_EQ(sends[i].disk_id, 31u + i);
  }
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.ctx.ret, 0);
  EXPECT_EQ(done.ctx.length, 65536u);
}

TEST_F(PoolSeal, RefusalsSendNothing) {
  StartAppend(kChunk);
  Chunk* chunk = pool_->GetChunk(kChunk);
  {
    ScopedCapture capture;
    Done<AioSealChunkContext> done(kChunk);
    EXPECT_EQ(pool_->AioSealChunk(&done.ctx), -error::kErrorChunkClientInflightIo);
    // Both forms are refused the same way, which makes two log lines below.
    EXPECT_EQ(pool_->SealChunk(kChunk, 4096), -error::kErrorChunkClientInflightIo);
    EXPECT_EQ(LinesWith(capture, " chunk is appending, chunk id =" + std::to_string(kChunk)).size(), 2u);
  }
  EXPECT_EQ(pool_->GetChunk(kChunk), chunk) << "still cached";
  FinishAppend();
  {
    ScopedCapture capture;
    Done<AioSealChunkContext> done(kChunkNoPg);
    // The same missing PG gives a delete another code, kErrorCmPoolAlreadyDeleted; a seal reports
    // that it found 0 shards.
    EXPECT_EQ(pool_->AioSealChunk(&done.ctx), -error::kErrorChunkClientNotEnoughShards)
        << "a PG outside the map has no shards";
    EXPECT_EQ(
        LinesWith(capture, "chunk have not enough shard, chunk_id=" + std::to_string(kChunkNoPg) + " size=0").size(),
        1u);
  }
  Drain();
  EXPECT_EQ(shards().Count(), 0u);
}

// Length 0 sends the seal through the timed path: shard 0 fails, 1000 ms pass, shard 1 succeeds.
// The call must hold out through the wait and return the second result, not the first.
TEST_F(PoolSeal, SynchronousFormWaitsThroughTheRetries) {
  AnswerEverySend([](const ControlSend& s) { return s.index == 0 ? -error::kErrorChunkClientConnectFail : 0; });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pool_->SealChunk(kChunk, 0), 0);
  // Only a lower bound: how much longer it takes depends on the load of the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(answered_.load(), 2);
}

// A seal waiting on its retry timer when the core closes completes there,
// once, with -12308; its timer goes, and a seal its callback asks for is
// refused.
struct SealAtCloseCase {
  const char* what;
  uint32_t length;
  int reply;         // the first shard's answer, which starts the timer
  uint64_t wait_ms;  // the timer's delay
};

// gtest finds this by argument lookup and prints the case by its name; otherwise it would print
// the raw bytes of the struct.
void PrintTo(const SealAtCloseCase& c, std::ostream* os) { *os << c.what; }

class PoolSealAtClose : public PoolControl, public ::testing::WithParamInterface<SealAtCloseCase> {};

TEST_P(PoolSealAtClose, ARetryPendingAtCloseCompletesTheSealOnce) {
  const SealAtCloseCase& c = GetParam();
  // Everything the callback needs is reached through `priv`, since a plain callback captures
  // nothing. The object must outlive the core, because the completion runs while the core is being
  // destroyed.
  struct Seal {
    AioSealChunkContext ctx;
    ChunkClientImpl* core = nullptr;
    int calls = 0;
    // `ret` and `again` start at 1, which no expected code equals, so a value never written is
    // noticed.
    int ret = 1;
    int again = 1;  // the callback's new seal
    AioSealChunkContext next;
  } seal;
  // A plain pointer, since core_ itself no longer points at the core while reset() is destroying
  // it.
  seal.core = core_.get();
  seal.ctx.chunk_id = kChunk;
  seal.ctx.length = c.length;
  seal.ctx.priv = &seal;
  seal.ctx.callback_complete = [](AioSealChunkContext* ctx) {
    auto* s = static_cast<Seal*>(ctx->priv);
    ++s->calls;
    s->ret = ctx->ret;
    s->next.chunk_id = kChunk;
    s->next.callback_complete = [](AioSealChunkContext*) { ADD_FAILURE() << "a refused seal completed"; };
    // Asks for a new seal from inside the completion, the moment at which a closing core could be
    // drawn into new work.
    s->again = s->core->AioSealChunk(&s->next);
  };
  ASSERT_EQ(pool_->AddChunk({kChunk}), 0);
  ASSERT_EQ(pool_->AioSealChunk(&seal.ctx), 0);
  // The answer leaves the seal waiting on its timer: a connect failure with length 0 starts the
  // 1000 ms one, a failed recovery transaction the 150 ms one.
  Answer(0, c.reply);
  ASSERT_EQ(pool_->seal_retry_count(), 1u);
  ASSERT_EQ(seal.calls, 0);
  common::LocalTimer* timer = common::LocalTimer::GetInstance();
  // Holds both the retry timer and the idle timer of the cached chunk, hence the two fewer
  // expected after the close.
  const size_t pending = timer->size();
  {
    ScopedCapture capture;
    core_.reset();
    EXPECT_EQ(LinesWith(capture, " chunk_id=" + std::to_string(kChunk) +
                                     " seal waiting to retry ends with ret=-12308: the chunk client is closing")
                  .size(),
              1u);
  }
  EXPECT_EQ(seal.calls, 1);
  EXPECT_EQ(seal.ret, -error::kErrorChunkClientConnectFail);
  EXPECT_EQ(seal.again, -error::kErrorChunkClientConnectFail) << "refused while the core closes";
  // The retry's timer and the chunk's idle timer went.
  EXPECT_EQ(timer->size(), pending - 2);
  // Waits past the moment the retry was due, 1100 ms or 250 ms after the close. The timer is a
  // single instance that outlives the core, so a retry left in it would run now.
  std::this_thread::sleep_for(std::chrono::milliseconds(c.wait_ms + 100));
  timer->Process();  // would fire into the freed pool
  // The shards belong to the fixture and not to the core, so they can still be asked after the
  // close.
  EXPECT_EQ(shards().Count(), 1u);
  EXPECT_EQ(seal.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Retries, PoolSealAtClose,
    ::testing::Values(SealAtCloseCase{"next shard after 1000 ms", 0, -error::kErrorChunkClientConnectFail, 1000},
                      SealAtCloseCase{"same shard after the transaction time-out", 4096,
                                      -error::kErrorChunkRecoveryTransactionFailed, kTxnTimeoutMs}),
    [](const ::testing::TestParamInfo<SealAtCloseCase>& info) {
      // A test name may hold only letters, digits and underscores, so `what` cannot serve. The two
      // cases differ in their length, which is enough to name them.
      return info.param.length == 0 ? std::string("NextShard") : std::string("SameShard");
    });

// --- Query. ---

using PoolQuery = PoolControl;

// A query asks one shard at a time without delays. It stops at the first 0, and also at "not
// exist" or "already deleted", which are taken as final; other failures move on to the next shard.
TEST_F(PoolQuery, FirstGoodAnswerWins) {
  struct Case {
    const char* what;
    int send_failure_at;       // -1: none
    std::vector<int> replies;  // answering the sends in turn (the failed send's place skipped)
    size_t sends;
    int ret;
    ChunkInfo info;
  };
  const ChunkInfo good{kChunk, 1048576, false};
  // Expected after every failure: the context must not be left with partial or old information.
  const ChunkInfo zero{};
  const std::vector<Case> cases = {
      {"first shard", -1, {0}, 1, 0, good},
      {"second shard", -1, {-error::kErrorChunkClientConnectFail, 0}, 2, 0, good},
      {"not exist ends it", -1, {-error::kErrorChunkNotExist}, 1, -error::kErrorChunkNotExist, zero},
      {"already deleted ends it", -1, {-error::kErrorChunkAlreadyDeleted}, 1, -error::kErrorChunkAlreadyDeleted, zero},
      {"every shard fails",
       -1,
       {-error::kErrorChunkClientConnectFail, -error::kErrorChunkClientConnectFail,
        -error::kErrorChunkClientConnectFail},
       3,
       -error::kErrorChunkClientConnectFail,
       zero},
      {"not exist after a failure",
       -1,
       {-error::kErrorChunkClientConnectFail, -error::kErrorChunkNotExist},
       2,
       -error::kErrorChunkNotExist,
       zero},
      {"a failed first send moves on", 0, {0}, 2, 0, good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewShards();
    if (c.send_failure_at >= 0)
      shards().FailSend(static_cast<size_t>(c.send_failure_at), -error::kErrorChunkClientConnectFail);
    Done<AioQueryChunkContext> done(kChunk);
    ASSERT_EQ(pool_->AioQueryChunk(&done.ctx), 0);
    Drain();
    // A failed first send took number 0 and is never answered, so the answers start at send 1.
    size_t n = c.send_failure_at >= 0 ? 1 : 0;
    for (int code : c.replies) {
      ASSERT_EQ(shards().Count(), n + 1) << "each shard right after the previous answer";
      EXPECT_EQ(done.calls, 0);
      Answer(n, code, 0, good);
      ++n;
    }
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(shards().Count(), c.sends);
    EXPECT_EQ(done.ctx.ret, c.ret);
    EXPECT_EQ(done.ctx.info.chunk_id, c.info.chunk_id);
    EXPECT_EQ(done.ctx.info.length, c.info.length);
    EXPECT_EQ(done.ctx.info.sealed, c.info.sealed);
    std::vector<uint32_t> indexes;
    // The indexes must be 0, 1, 2 in order up to the number of sends, which also rules out a shard
    // asked twice.
    for (uint32_t i = 0; i < c.sends; ++i) indexes.push_back(i);
    EXPECT_EQ(SentIndexes(), indexes);
  }
}

// Chunks GC purged stay in the lists the usage queries walk: their answers
// are no warning, and failures are a few lines a second however many.
TEST_F(PoolQuery, ChunksGoneAreNoWarningAndFailuresAreLimited) {
  const struct {
    const char* what;
    int answer;
    int queries;
    size_t lines;
  } cases[] = {
      {"already deleted", -error::kErrorChunkAlreadyDeleted, 5, 0},
      {"one query, its three shards failing", -error::kErrorChunkClientConnectFail, 1, 3},
      {"many failures", -error::kErrorChunkClientConnectFail, 50, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedCapture capture;
    // Read before the first query, so the count of seconds below covers the whole loop.
    const long from_s = common::LogLimitRecorder::GetTimeS();
    for (int q = 0; q < c.queries; ++q) {
      NewShards();
      Done<AioQueryChunkContext> done(kChunk);
      ASSERT_EQ(pool_->AioQueryChunk(&done.ctx), 0);
      Drain();
      // Each answer may bring one more send, so the count is read anew every time. "Already
      // deleted" ends after one answer, a connect failure after three.
      for (size_t n = 0; done.calls == 0 && n < shards().Count(); ++n) Answer(n, c.answer, 0, ChunkInfo{});
      EXPECT_EQ(done.calls, 1);
      EXPECT_EQ(done.ctx.ret, c.answer);
    }
    // Ten lines a second: the loop may have spanned a second's turn.
    const size_t windows = static_cast<size_t>(common::LogLimitRecorder::GetTimeS() - from_s + 1);
    const size_t lines = LinesWith(capture, "GetChunkGroupQueryRequest failed").size();
    // Fewer lines than the limit must match exactly: one for each failed shard, none for a chunk
    // already deleted.
    if (c.lines < 10) {
      EXPECT_EQ(lines, c.lines);
    } else {
      EXPECT_GE(lines, c.lines);
      EXPECT_LE(lines, c.lines * windows);
    }
  }
}

// Delete and seal refuse a chunk with an append in flight; a query does not, and it must leave the
// cached chunk, its appending state and the cache size as they were.
TEST_F(PoolQuery, AChunkBeingAppendedCanBeQueried) {
  StartAppend(kChunk);
  Chunk* chunk = pool_->GetChunk(kChunk);
  const size_t cached = pool_->chunk_count();
  Done<AioQueryChunkContext> done(kChunk);
  ASSERT_EQ(pool_->AioQueryChunk(&done.ctx), 0);
  Answer(0, 0, 0, ChunkInfo{kChunk, 4096, false});
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.ctx.ret, 0);
  EXPECT_EQ(pool_->GetChunk(kChunk), chunk);
  EXPECT_TRUE(chunk->appending());
  EXPECT_EQ(pool_->chunk_count(), cached);
  FinishAppend();
}

TEST_F(PoolQuery, RefusalsAndTheSynchronousForm) {
  // Marked with values that are neither zero nor a real answer, so "not written" and "set to zero"
  // can be told apart below.
  ChunkInfo info{7, 7, true};
  {
    ScopedCapture capture;
    EXPECT_EQ(pool_->QueryChunk(kChunkNoPg, &info), -error::kErrorCmPoolAlreadyDeleted);
    EXPECT_EQ(LinesWith(capture, " chunk is not find pg, chunk id =" + std::to_string(kChunkNoPg)).size(), 1u);
  }
  EXPECT_EQ(info.chunk_id, 7u) << "not written when refused";
  EXPECT_EQ(shards().Count(), 0u);

  AnswerEverySend([](const ControlSend&) { return -error::kErrorChunkClientConnectFail; });
  EXPECT_EQ(pool_->QueryChunk(kChunk, &info), -error::kErrorChunkClientConnectFail);
  EXPECT_EQ(answered_.load(), 3);
  EXPECT_EQ(info.chunk_id, 0u) << "a failed query gives zero information";
  EXPECT_EQ(info.length, 0u);
  EXPECT_FALSE(info.sealed);
}

// --- Map data no chunk can have: refused, the process goes on. (A map
// without levels is refused by the map itself.) ---

TEST_F(PoolControl, LevelsNoChunkCanHaveRefuseSealAndQuery) {
  struct Case {
    const char* what;
    uint32_t pool;
    std::function<void(answers::Answer&)> levels;
  };
  // Both cases use pool ids of their own, so the bad maps do not disturb the pools of the fixture.
  const std::vector<Case> cases = {
      {"policy 3", 7,
       [](answers::Answer& a) {
         a.mutable_cdmap()->mutable_pool()->mutable_protect_table(0)->mutable_protect_level(0)->set_protect_policy(
             static_cast<::store::ProtectPolicy>(3));
       }},
      {"policy 0", 8,
       [](answers::Answer& a) {
         a.mutable_cdmap()->mutable_pool()->mutable_protect_table(0)->mutable_protect_level(0)->set_protect_policy(
             static_cast<::store::ProtectPolicy>(0));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answers::Answer a = answers::PoolAnswer(c.pool, 3, 1, 1, {{2, 0}});
    c.levels(a);
    answers::AddPg(a, 0, {71, 72});
    // The map itself is accepted; the bad policy comes to light only when a chunk of the pool is
    // used.
    ASSERT_TRUE(core_->NotifyCDMapChanged(&a));
    const uint64_t chunk = answers::ChunkId(c.pool, 8);
    Done<AioSealChunkContext> seal(chunk);
    EXPECT_EQ(core_->GetPool(c.pool)->AioSealChunk(&seal.ctx), -error::kErrorChunkClientNotEnoughShards);
    Done<AioQueryChunkContext> query(chunk);
    EXPECT_EQ(core_->GetPool(c.pool)->AioQueryChunk(&query.ctx), -error::kErrorChunkClientNotEnoughShards);
    Drain();
    EXPECT_EQ(shards().Count(), 0u);
    // A refused operation reports through its return code only, so neither callback may run, not
    // even after the drain.
    EXPECT_EQ(seal.calls + query.calls, 0);
  }
}

// --- Attributes. ---

using PoolAttr = PoolControl;

// Chunks keep no attributes: asking to set some is refused (never 0 for
// nothing done); an empty set changes nothing and succeeds.
TEST_F(PoolAttr, AttributesAreRefusedAndAnEmptySetCompletesOnceLater) {
  ASSERT_EQ(pool_->AddChunk({kChunk}), 0);
  Chunk* chunk = pool_->GetChunk(kChunk);
  EXPECT_EQ(pool_->SetChunkAttr(kChunk, {{"owner", "x"}, {"", ""}}), -error::kErrorChunkClientWrongParameters);
  EXPECT_EQ(pool_->SetChunkAttr(kChunk, {}), 0);
  Done<AioSetChunkAttrContext> refused(kChunk);
  refused.ctx.attrs = {{"k", "v"}};
  EXPECT_EQ(pool_->AioSetChunkAttr(&refused.ctx), -error::kErrorChunkClientWrongParameters);
  Done<AioSetChunkAttrContext> done(kChunk);
  // A value the completion has to overwrite; without it, a `ret` that was never written could pass
  // for success.
  done.ctx.ret = 99;
  EXPECT_EQ(pool_->AioSetChunkAttr(&done.ctx), 0);
  EXPECT_EQ(done.calls, 0) << "never inside the call";
  Drain();
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.ctx.ret, 0);
  // A second drain shows that the completion was not queued twice.
  Drain();
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(refused.calls, 0);
  EXPECT_EQ(shards().Count(), 0u);
  EXPECT_EQ(pool_->GetChunk(kChunk), chunk);

  // An append behaves as without them.
  common::IOSlice data, meta;
  data.append(std::string(4096, 'd'));
  meta.append(std::string(64, 'm'));
  // The append's sends go through the fixture's `sends_`, one for each of the three copies, and
  // not through the control shards.
  sends_.answer = true;
  uint32_t length = 0;
  EXPECT_EQ(pool_->AppendChunk(kChunk, data, meta, &length), 0);
  EXPECT_EQ(length, 4096u);
  EXPECT_EQ(sends_.sends.size(), 3u);
}

// --- A full job queue: failed sends handed back are drained on the spot. ---

class PoolControlFullQueue : public PoolControl {
 protected:
  // Ignores the size the core asks for and gives the queue a bound of 1, so that the failures of a
  // delete to three shards cannot all wait in it.
  void AdjustEnv(CoreEnv& env) override {
    env.make_queue = [](size_t) { return std::make_unique<test::BoundedQueue>(1); };
  }
};

TEST_F(PoolControlFullQueue, EveryFailedSendIsCountedOnce) {
  // Every send fails with a code that holds its number, so the result tells which send decided it.
  // Sixteen are scripted but nine are expected, so a surplus send would fail too and show in the
  // count.
  for (size_t i = 0; i < 16; ++i) shards().FailSend(i, -1000 - static_cast<int>(i));
  Done<AioDeleteChunkContext> del(kChunk);
  ASSERT_EQ(pool_->AioDeleteChunk(&del.ctx), 0);
  Drain();
  EXPECT_EQ(del.calls, 1);
  // The delete makes sends 0 to 2, and the last one handled decides: -1000 - 2. A failure counted
  // twice would complete it early with another code.
  EXPECT_EQ(del.ctx.ret, -1002);
  Done<AioSealChunkContext> seal(kChunk);
  // A length other than 0 keeps the seal off the 1000 ms timer, so a single drain takes it through
  // sends 3 to 5 and ends with -1005.
  seal.ctx.length = 4096;
  ASSERT_EQ(pool_->AioSealChunk(&seal.ctx), 0);
  Drain();
  EXPECT_EQ(seal.calls, 1);
  EXPECT_EQ(seal.ctx.ret, -1005);
  Done<AioQueryChunkContext> query(kChunk);
  ASSERT_EQ(pool_->AioQueryChunk(&query.ctx), 0);
  Drain();
  EXPECT_EQ(query.calls, 1);
  // The query makes sends 6 to 8, so its last code is -1008.
  EXPECT_EQ(query.ctx.ret, -1008);
  EXPECT_EQ(shards().Count(), 9u);
}

}  // namespace
}  // namespace zelbo::tolm::store::cc::control_test
