/*
 * Checks the chunk queue on its own, then runs whole refills against a fake region meta and a
 * scripted chunk client. The fixture starts each refill through the worker loop, and the refill
 * reports into an Outcome that the test thread polls under a mutex. The fakes can hold an answer
 * until the test releases it, which lets a case put Close or a scheduler stop between a request
 * and its answer. An Outcome is captured by bare pointer, so it has to outlive the refill it was
 * given to.
 */
#include "kv/quarnode/wal/chunklist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log_limit.h"
#include "common/testing/death.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/scheduler/timer.h"
#include "kv/quarnode/testing/fake_wal_meta.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/scripted_mem_chunk.h"
#include "kv/quarnode/testing/wal_worker_loop.h"
#include "kv/quarnode/wal/chunk.h"

namespace zelbo::tolm::kv::qn::wal {
namespace {

using test::FakeWALMeta;
using test::ScriptedMemChunk;
using AnswerOn = FakeWALMeta::AnswerOn;
using Clock = std::chrono::steady_clock;

TEST(WalChunkListTest, TakesChunksInOrder) {
  ChunkList list;
  // An empty batch adds nothing: the first chunk handed out below is 11, not 0.
  list.AddChunk({});
  list.AddChunk({11, 12});
  uint64_t id = 99;
  EXPECT_TRUE(list.GetChunk(&id));
  EXPECT_EQ(id, 11u);
  EXPECT_TRUE(list.GetChunk(&id));  // the current one again
  EXPECT_EQ(id, 11u);
  EXPECT_TRUE(list.Next(&id));
  EXPECT_EQ(id, 12u);
  // 12 is still current and the queue behind it is empty, so this call gives 12 up and writes 0
  // over it in id.
  EXPECT_FALSE(list.Next(&id));
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(list.current(), 0u);
  EXPECT_FALSE(list.GetChunk(&id));

  // A list that ran dry can be filled again, and two batches form one sequence.
  list.AddChunk({13, 14});
  list.AddChunk({15});
  for (uint64_t want : {13u, 14u, 15u}) {
    EXPECT_TRUE(list.Next(&id));
    EXPECT_EQ(id, want);
  }
}

TEST(WalChunkListDeathTest, NullOutPointerStopsTheProcess) {
  // In this style googletest starts the test binary anew for the child instead of going on in a
  // forked copy, which matters once a process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ChunkList list;
  TOLM_EXPECT_DEATH_OUTPUT(list.Next(nullptr), "chunk_id");
  TOLM_EXPECT_DEATH_OUTPUT(list.GetChunk(nullptr), "chunk_id");
}

TEST(WalChunkListTest, ThresholdFollowsTheRefillSize) {
  // lo is a quarter of the refill size, at least 1, and hi is lo + 2: 8 gives 2 to 4, while 5 / 4
  // = 1 gives 1 to 3. "0" and "-4" fall back to 3 chunks.
  struct Case {
    std::string num;
    int chunks;
    int lo, hi;
  } cases[] = {
      {"5", 5, 1, 3}, {"0", 3, 1, 3}, {"-4", 3, 1, 3}, {"1", 1, 1, 3}, {"8", 8, 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.num);
    qn::test::PublishConf({{"qn_alloc_chunk_list_num", c.num}});
    // A fresh thread reads the snapshot published now.
    std::thread([&c] {
      EXPECT_EQ(chunk::Allocation::GetAllocNum(), c.chunks);
      std::set<int> seen;
      // 300 draws miss one of three equally likely values with a chance of about 3 * (2/3)^300,
      // below 1e-50, so the exact set can be expected.
      for (int i = 0; i < 300; ++i) seen.insert(chunk::Allocation::GetAllocThreshold());
      EXPECT_EQ(*seen.begin(), c.lo);
      EXPECT_EQ(*seen.rbegin(), c.hi);
      EXPECT_EQ(seen.size(), 3u);
    }).join();
  }
}

// What a refill's completion saw.
struct Outcome {
  std::mutex mu;
  int calls = 0;
  // Neither 0 nor a negated error code, so a completion that never ran cannot pass for a result.
  int result = 1;
  std::vector<uint64_t> ids;
  int worker = -2;
  Clock::time_point at;

  chunk::Allocation::Done Done() {
    return [this](int r, std::vector<uint64_t> got) {
      std::lock_guard<std::mutex> lock(mu);
      ++calls;
      result = r;
      ids = std::move(got);
      worker = scheduler::IoWorker::GetTlsIndex();
      at = Clock::now();
    };
  }
  // The tests read the other fields without the lock, so they first wait until a completion has
  // been counted.
  int Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

class WalAllocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the loop so that work run on it finds this configuration; the cases rely on the
    // refill size of 5 that it gives.
    qn::test::PublishConf({});
    loop_ = std::make_unique<test::WalWorkerLoop>();
    meta_ = std::make_shared<FakeWALMeta>();
    alloc_ = std::make_shared<chunk::Allocation>(meta_);
    loop_->Run([this] { client_ = ScriptedMemChunk::Install(); });
  }
  // Lets go of the refill before the loop ends, while the fake meta is still alive.
  void TearDown() override {
    alloc_.reset();
    loop_.reset();
  }

  void Apply(Outcome* out) {
    // The tests need the call to have run on return: GoneWorkerEndsTheRefill checks pool_calls()
    // right after it.
    loop_->Run([this, out] { alloc_->Apply(out->Done()); });
  }
  // Waits for the first completion, then a little for a wrong second one.
  void WaitDone(Outcome* out) {
    // A failing ASSERT leaves only this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(loop_->WaitUntil([out] { return out->Calls() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loop_->Run([] {});
  }

  std::unique_ptr<test::WalWorkerLoop> loop_;
  std::shared_ptr<FakeWALMeta> meta_;
  std::shared_ptr<chunk::Allocation> alloc_;
  std::shared_ptr<ScriptedMemChunk> client_;
};

TEST_F(WalAllocationTest, RefillOutcomes) {
  using A = ScriptedMemChunk::AllocAnswer;
  // allocs holds the chunk store's scripted answers in order, each a result and a number of ids;
  // with none scripted a request yields 5 ids. A failure that comes twice is reported with its
  // second code, so -21 then -22 ends in -22.
  struct Case {
    const char* what;
    int pool_error;
    int pool_id;
    AnswerOn pool_on;
    std::vector<A> allocs;
    int commit_failures;
    int result;
    // Counted on failure too: when the commit fails twice, the completion gets -31 together with
    // the 5 ids already allocated.
    size_t ids;          // delivered
    size_t alloc_calls;  // chunk store requests
    size_t commits;      // commit attempts
    bool delayed;        // a 101 ms retry came in between
  } cases[] = {
      {"plain success", 0, 1, AnswerOn::kInline, {}, 0, 0, 5, 1, 1, false},
      {"short allocation is used",
       0,
       1,
       AnswerOn::kInline,
       {{-error::kErrorCmAllocChunksTooFew, 2}},
       0,
       0,
       2,
       1,
       1,
       false},
      {"allocation fails twice", 0, 1, AnswerOn::kInline, {{-21, 0}, {-22, 0}}, 0, -22, 0, 2, 0, true},
      {"allocation fails once", 0, 1, AnswerOn::kInline, {{-21, 0}}, 0, 0, 5, 2, 1, true},
      {"no ids twice", 0, 1, AnswerOn::kInline, {{0, 0}, {0, 0}}, 0, -error::kErrorCmAllocChunksTooFew, 0, 2, 0, true},
      {"commit fails once", 0, 1, AnswerOn::kInline, {}, 1, 0, 5, 1, 2, true},
      {"commit fails twice", 0, 1, AnswerOn::kInline, {}, 2, -31, 5, 1, 2, true},
      {"pool choice fails", -9, 1, AnswerOn::kInline, {}, 0, -9, 0, 0, 0, false},
      {"pool id 0", 0, 0, AnswerOn::kInline, {}, 0, -error::kErrorChunkClientWrongParameters, 0, 0, 0, false},
      {"negative pool id", 0, -3, AnswerOn::kInline, {}, 0, -error::kErrorChunkClientWrongParameters, 0, 0, 0, false},
      {"pool answered on another thread", 0, 1, AnswerOn::kExecutor, {}, 0, 0, 5, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    meta_ = std::make_shared<FakeWALMeta>();
    alloc_ = std::make_shared<chunk::Allocation>(meta_);
    meta_->SetDataPool(c.pool_error, c.pool_id, c.pool_on);
    meta_->FailCommits(c.commit_failures, -31);
    // The client serves all cases and its count runs on, so a case is measured by the difference.
    // Meta and allocation are new per case, so commits() needs none.
    const int calls_before = client_->alloc_calls();
    client_->ScriptAlloc(c.allocs);
    Outcome out;
    const auto start = Clock::now();
    Apply(&out);
    WaitDone(&out);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.ids.size(), c.ids);
    EXPECT_EQ(out.worker, 0);
    EXPECT_EQ(static_cast<size_t>(client_->alloc_calls() - calls_before), c.alloc_calls);
    for (int w : client_->alloc_workers()) EXPECT_EQ(w, 0);
    const auto commits = meta_->commits();
    ASSERT_EQ(commits.size(), c.commits);
    for (const auto& ids : commits) EXPECT_EQ(ids, out.ids);  // a retry commits the same ids
    if (c.delayed) {
      EXPECT_GE(out.at - start, std::chrono::milliseconds(101));
    }
    // A delayed commit made a single chunk store request, so the last two request times would not
    // both belong to it.
    if (c.delayed && c.alloc_calls == 2) {
      // The second try waited 101 ms after the first one was asked.
      const auto times = client_->alloc_times();
      EXPECT_GE(times.back() - times[times.size() - 2], std::chrono::milliseconds(101));
    }
    EXPECT_FALSE(alloc_->running());
  }
  // Every request asked for the configured refill size.
  for (int n : client_->alloc_counts()) EXPECT_EQ(n, 5);
}

TEST_F(WalAllocationTest, RepeatedApplyIsDropped) {
  common::ResetLogLimiters();  // its line is one of a few a second
  qn::test::LogCapture logs;
  Outcome first, second, from_done;
  // Both calls sit in one task. The pool answer is posted back to the same worker, so the first
  // refill cannot end before the second Apply meets it.
  loop_->Run([&] {
    alloc_->Apply([&, done = first.Done()](int r, std::vector<uint64_t> ids) {
      // Still running while its completion runs: dropped too.
      alloc_->Apply(from_done.Done());
      // Reports after the nested Apply, so when WaitDone sees the count, both dropped calls have
      // been made and logged.
      done(r, std::move(ids));
    });
    alloc_->Apply(second.Done());
  });
  WaitDone(&first);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(second.Calls(), 0);
  EXPECT_EQ(from_done.Calls(), 0);
  EXPECT_EQ(qn::test::CountOf(logs.Take(), "repeated apply"), 2);

  // Once it ended a new refill starts.
  Outcome third;
  Apply(&third);
  WaitDone(&third);
  EXPECT_EQ(third.result, 0);
  // One commit from the first refill and one from the third; the dropped calls committed nothing.
  EXPECT_EQ(meta_->commits().size(), 2u);
}

TEST_F(WalAllocationTest, CloseEndsTheRunningRefill) {
  // Close acts at the next step. An allocation answered after it is discarded, with 0 ids and no
  // commit. A commit already out keeps its own result, but its failure is not retried: one
  // attempt, -31 and the 5 ids.
  struct Case {
    const char* what;
    bool hold_alloc;   // close while the chunk store has the request
    bool hold_commit;  // close while the commit is out
    int commit_error;
    int result;
    size_t ids;
  } cases[] = {
      {"during allocation", true, false, 0, -error::kErrorSSRegionClosed, 0},
      {"during a commit that succeeds", false, true, 0, 0, 5},
      {"during a commit that fails", false, true, -31, -31, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    meta_ = std::make_shared<FakeWALMeta>();
    alloc_ = std::make_shared<chunk::Allocation>(meta_);
    client_->ScriptAlloc({{0, 5, c.hold_alloc}});
    if (c.hold_commit) meta_->SetCommitAnswerOn(AnswerOn::kHeld);
    meta_->FailCommits(c.commit_error != 0 ? 1 : 0, c.commit_error);
    Outcome out;
    Apply(&out);
    if (c.hold_alloc) {
      ASSERT_TRUE(loop_->WaitUntil([&] { return client_->alloc_calls() > 0; }));
    } else {
      ASSERT_TRUE(loop_->WaitUntil([&] { return meta_->commits().size() == 1; }));
    }
    // Closing and releasing in one task leaves the refill no chance to take a step on the worker
    // in between.
    loop_->Run([&] {
      alloc_->Close();
      if (c.hold_alloc) {
        EXPECT_TRUE(client_->ReleaseAlloc());
      }
      if (c.hold_commit) {
        EXPECT_TRUE(meta_->ReleaseCommit());
      }
    });
    WaitDone(&out);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.ids.size(), c.ids);
    EXPECT_EQ(meta_->commits().size(), c.hold_alloc ? 0u : 1u);
    // A refill started after Close fails at its allocation step.
    Outcome late;
    Apply(&late);
    WaitDone(&late);
    EXPECT_EQ(late.result, -error::kErrorSSRegionClosed);
  }
}

TEST_F(WalAllocationTest, GoneWorkerEndsTheRefill) {
  // Holding the pool answer keeps the refill waiting while the scheduler is stopped.
  meta_->SetDataPool(0, 1, AnswerOn::kHeld);
  Outcome out;
  Apply(&out);
  ASSERT_EQ(meta_->pool_calls(), 1);
  scheduler::GetScheduler()->Stop();
  scheduler::GetScheduler()->Join();
  // The pool answer cannot reach the worker any more.
  EXPECT_TRUE(meta_->ReleasePool());
  // Needs no waiting: with the worker gone, the refill ends inside ReleasePool, on this thread.
  EXPECT_EQ(out.Calls(), 1);
  EXPECT_EQ(out.result, -error::kErrorKvShutdown);
}

TEST_F(WalAllocationTest, RefusedTimerEndsTheRefill) {
  timer::StopTimer();  // refuses new closures until joined
  // One failed allocation makes the refill ask for its delayed retry. The refused timer then
  // decides the result, which is the shutdown code and not -21.
  client_->ScriptAlloc({{-21, 0}});
  Outcome out;
  Apply(&out);
  WaitDone(&out);
  EXPECT_EQ(out.result, -error::kErrorKvShutdown);
  EXPECT_EQ(out.worker, 0);
  timer::JoinTimer();
  // The timer is shared by the process, so it is started again for the tests that follow.
  ASSERT_EQ(timer::GetTimer()->Start(), 0);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::wal
