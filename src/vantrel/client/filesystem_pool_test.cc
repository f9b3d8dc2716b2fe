// The free-chunk pool and the unmount of a mounted file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/testing/log_capture.h"
#include "config/configs.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/filesystem.h"
#include "vantrel/client/testing/fs_rig.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using test::ChunkWaiters;
using test::CountLogged;
using test::Map;

using VtlFreeChunkPool = test::FsRig;

TEST_F(VtlFreeChunkPool, AllocationsServeTheQueuedRequests) {
  // Completion codes here are 0 or positive, so -1 cannot be mistaken for one.
  constexpr int kWaiting = -1;
  struct Case {
    const char* name;
    std::vector<uint64_t> pool;  // ids already free
    std::vector<uint64_t> needs;
    uint64_t alloc_num;
    uint32_t asked;  // by the first allocation
    std::vector<uint64_t> answer;
    int answer_code;           // negative: the allocation fails
    std::vector<int> results;  // per request: its code, or kWaiting
    uint32_t asked_next;       // by a follow-up allocation, 0: none
    size_t pool_after;
  };
  // The first request starts the allocation and the later ones queue behind it, so only its need
  // counts: needs 2 and 10 with batch 5 ask for max(2, 5) = 5. Of the 5 ids, 2 are set aside for
  // the first request and 10 does not fit in the other 3. The follow-up asks for the full 10, not
  // for 10 - 3.
  const Case cases[] = {
      {"one chunk from an empty pool", {}, {1}, 5, 5, {105, 101, 102, 103, 104}, 0, {0}, 0, 5},
      {"a need above the batch size", {}, {8}, 5, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 0, {0}, 0, 8},
      {"a short pool keeps its ids", {1, 2, 3}, {4}, 5, 5, {4, 5, 6, 7, 8}, 0, {0}, 0, 8},
      {"the rest is asked for at once", {}, {2, 10}, 5, 5, {1, 2, 3, 4, 5}, 0, {0, kWaiting}, 10, 5},
      {"a large head holds back nobody", {}, {10, 2}, 5, 10, {1, 2, 3, 4, 5}, 0, {kWaiting, 0}, 10, 5},
      {"two of three in five", {}, {3, 3}, 5, 5, {1, 2, 3, 4, 5}, 0, {0, kWaiting}, 5, 5},
      {"a failure fails every request", {9}, {2, 3}, 5, 5, {}, -12202, {12202, 12202}, 0, 1},
      {"ids already held are stored once", {7}, {3}, 5, 5, {7, 8, 9}, 0, {0}, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configs_->vtl_client_chunk_alloc_num = c.alloc_num;
    // A new file system per row keeps ids, waiters and the count of useless answers from leaking
    // into the next row. The chunk store is shared, so its calls are counted from `before`.
    auto fs = NewFs(2, "fs2");
    ChunkWaiters w(c.needs);
    const size_t before = chunks_->AllocCounts().size();
    const bool queued = Loop([&] {
      // Calling the completion directly fills the pool without a request to the chunk store, so it
      // does not show up in the counts.
      fs->AllocChunkCB(0, c.pool);
      bool ok = true;
      for (auto& ctx : w.ctxs) {
        std::set<uint64_t> got;
        // A pool that is too small must refuse without handing out part of its ids: with 3 ids
        // free and 4 needed, `got` stays empty and all 3 remain.
        ok = ok && fs->GetFreeChunk(got, ctx.need_num) == 12511 && got.empty();
        ok = ok && fs->AllocChunkAsync(&ctx) == 0;
      }
      return ok && fs->free_chunks().size() == c.pool.size();
    });
    ASSERT_TRUE(queued);
    ASSERT_TRUE(chunks_->WaitAllocs(before + 1));
    EXPECT_EQ(chunks_->AllocCounts().size(), before + 1);  // one call for all
    EXPECT_EQ(chunks_->AllocCounts().back(), c.asked);
    ASSERT_TRUE(chunks_->AnswerAlloc(c.answer, c.answer_code));
    const size_t answered =
        static_cast<size_t>(std::count_if(c.results.begin(), c.results.end(), [](int r) { return r != kWaiting; }));
    // The flag must be down exactly when no follow-up is expected. When requests are left over,
    // the completion starts the next allocation and the flag stays up.
    ASSERT_TRUE(Eventually([&] { return w.Called() == answered && !fs->is_allocing() == (c.asked_next == 0); }));
    if (c.asked_next != 0) {
      ASSERT_TRUE(chunks_->WaitAllocs(before + 2));
      EXPECT_EQ(chunks_->AllocCounts().back(), c.asked_next);
    }
    Loop([&] {
      for (size_t i = 0; i < c.results.size(); ++i) {
        // Comparing whole lists also catches a request that was called twice, or one that was
        // called although it should still wait.
        const std::vector<int> want = c.results[i] == kWaiting ? std::vector<int>{} : std::vector<int>{c.results[i]};
        EXPECT_EQ(w.results[i], want) << "request " << i;
      }
      // Waking a request takes nothing out of the pool, it only tells the request that enough is
      // there. With needs 3 and 3 and five ids, one request is woken and all five are still free.
      EXPECT_EQ(fs->free_chunks().size(), c.pool_after);
      // A woken request takes the smallest ids.
      if (c.results[0] == 0) {
        // Only the first request is tried, and only if it succeeded: in the row with needs 10 and
        // 2 it is still waiting.
        std::set<uint64_t> got;
        EXPECT_EQ(fs->GetFreeChunk(got, c.needs[0]), 0);
        std::set<uint64_t> all(c.pool.begin(), c.pool.end());
        all.insert(c.answer.begin(), c.answer.end());
        // The minimum is taken over old and new ids together, whatever order the answer had: 105,
        // 101, 102, 103, 104 gives 101 first.
        EXPECT_EQ(*got.begin(), *all.begin());
        EXPECT_EQ(got.size(), c.needs[0]);
        EXPECT_EQ(fs->free_chunks().size(), c.pool_after - c.needs[0]);
      }
      return 0;
    });
    // Whatever still waits ends with the follow-up's failure.
    if (c.asked_next != 0) {
      // The file system keeps plain pointers to the contexts in `w`, so each must be answered
      // before `w` goes out of scope at the end of the row.
      ASSERT_TRUE(chunks_->AnswerAlloc({}, -12210));
      ASSERT_TRUE(Eventually([&] { return w.Called() == c.needs.size(); }));
    }
  }
}

TEST_F(VtlFreeChunkPool, TakingCleaningAndAskingAgain) {
  // Ids come out smallest first and leave the pool even when the caller
  // holds them already; a count of 0 takes nothing.
  Loop([&] {
    fs_->AllocChunkCB(0, {30, 10, 20});
    std::set<uint64_t> got = {10};
    EXPECT_EQ(fs_->GetFreeChunk(got, 0), 0);
    EXPECT_EQ(got, std::set<uint64_t>{10});
    // The two smallest ids, 10 and 20, leave the pool. The caller already has 10, so its set grows
    // by one id only and 30 is what stays free.
    EXPECT_EQ(fs_->GetFreeChunk(got, 2), 0);
    EXPECT_EQ(got, (std::set<uint64_t>{10, 20}));
    EXPECT_EQ(fs_->free_chunks(), std::set<uint64_t>{30});
    fs_->CleanFreeChunks();
    // Id 30 was still free before the clean, so this refusal shows that it was dropped.
    EXPECT_EQ(fs_->GetFreeChunk(got, 1), 12511);
    return 0;
  });
  // After a clean the next need allocates again; a second request while it
  // is in flight starts no second call.
  ChunkWaiters w({1, 1});
  ASSERT_EQ(Loop([&] { return fs_->AllocChunkAsync(&w.ctxs[0]) | fs_->AllocChunkAsync(&w.ctxs[1]); }), 0);
  ASSERT_TRUE(chunks_->WaitAllocs(1));
  ASSERT_TRUE(chunks_->AnswerAlloc({41, 42, 43, 44, 45}));
  ASSERT_TRUE(Eventually([&] { return w.Called() == 2; }));
  // Two needs of 1 lead to one call for a whole batch of 5. The ids put in by hand above caused no
  // call.
  EXPECT_EQ(chunks_->AllocCounts(), std::vector<uint32_t>{5});
}

TEST_F(VtlFreeChunkPool, ARequestQueuedFromACallbackIsServedByTheNextAllocation) {
  ChunkWaiters w({2, 2});
  w.ctxs[0].cb = [&](int r) {
    w.results[0].push_back(r);
    // Its ids were taken by another append meanwhile: it asks again.
    std::set<uint64_t> got;
    // Taking all five ids plays the part of the other append: being woken reserves nothing, so a
    // woken request must be ready to find the pool empty.
    EXPECT_EQ(fs_->GetFreeChunk(got, 5), 0);
    EXPECT_EQ(fs_->GetFreeChunk(got, 2), 12511);
    // The request is queued while the queue is being served. It must survive that and get an
    // allocation of its own.
    EXPECT_EQ(fs_->AllocChunkAsync(&w.ctxs[1]), 0);
  };
  ASSERT_EQ(Loop([&] { return fs_->AllocChunkAsync(&w.ctxs[0]); }), 0);
  ASSERT_TRUE(chunks_->WaitAllocs(1));
  ASSERT_TRUE(chunks_->AnswerAlloc({1, 2, 3, 4, 5}));
  ASSERT_TRUE(chunks_->WaitAllocs(2));
  ASSERT_TRUE(chunks_->AnswerAlloc({6, 7, 8, 9, 10}));
  ASSERT_TRUE(Eventually([&] { return w.Called() == 2; }));
  EXPECT_EQ(w.results[1], std::vector<int>{0});
  // The second callback only records its code, so the second batch is still untouched.
  EXPECT_EQ(Loop([&] { return fs_->free_chunks().size(); }), 5u);
}

TEST_F(VtlFreeChunkPool, AChunkStoreThatKeepsAnsweringTooFewIsPaced) {
  configs_->vtl_client_op_retry_period_ms = 300;
  tolm::test::ScopedCapture capture;
  ChunkWaiters w({6});
  ASSERT_EQ(Loop([&] { return fs_->AllocChunkAsync(&w.ctxs[0]); }), 0);
  std::vector<std::chrono::steady_clock::time_point> asked;
  for (size_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(chunks_->WaitAllocs(i));
    // The time is taken after the request was seen and before it is answered. The pause after the
    // fourth answer therefore lies entirely between asked[3] and asked[4].
    asked.push_back(std::chrono::steady_clock::now());
    ASSERT_TRUE(chunks_->AnswerAlloc(i < 5 ? std::vector<uint64_t>{} : std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  }
  ASSERT_TRUE(Eventually([&] { return w.Called() == 1; }));
  EXPECT_EQ(w.results[0], std::vector<int>{0});
  // A need of 6 exceeds the batch of 5, and each retry asks for the same 6 again; the need does
  // not add up over the rounds.
  EXPECT_EQ(chunks_->AllocCounts(), (std::vector<uint32_t>{6, 6, 6, 6, 6}));
  EXPECT_GE(asked[4] - asked[3], std::chrono::milliseconds(300));
  EXPECT_EQ(CountLogged(capture, "4 answers in a row for fs with id:1 served no waiter (chunk ids)"), 1);
}

using VtlUnmount = test::FsRig;

TEST_F(VtlUnmount, AnOpenInodeRefusesTheUnmount) {
  tolm::test::ScopedCapture capture;
  auto first = std::make_shared<UnMountFSAsyncContext>();
  int completions = 0;
  first->cb = [&](AsyncContext*, void*) { ++completions; };
  const auto refused = Loop([&] {
    // The client must know the file system, so that the lookups can tell a refused unmount from a
    // completed one.
    client_->AddMountedFS(1, fs_);
    fs_->AddOpenedInode(77, kFileOpenReadWrite);
    const int r = fs_->UnMountFSAsync(first);
    return std::make_pair(r, client_->GetMountedFS(1, nullptr));
  });
  EXPECT_EQ(refused.first, 12505);
  EXPECT_EQ(first->ret, 12505);
  EXPECT_TRUE(refused.second);  // still mounted, still answering
  EXPECT_EQ(CountLogged(capture, "Opened files are found when unmount fs. fs_name=fs1, fsid=1"), 1);
  // A context completes once, so the second attempt gets its own. Two completions in total mean
  // one for each attempt, the refused one included.
  auto second = std::make_shared<UnMountFSAsyncContext>();
  second->cb = [&](AsyncContext*, void*) { ++completions; };
  const auto done = Loop([&] {
    fs_->RemoveOpenedInode(77, kFileOpenReadWrite);
    const int r = fs_->UnMountFSAsync(second);
    return std::make_pair(r, client_->GetMountedFS(1, nullptr));
  });
  EXPECT_EQ(done.first, 0);
  EXPECT_EQ(second->ret, 0);
  EXPECT_FALSE(done.second);
  EXPECT_EQ(completions, 2);
}

TEST_F(VtlUnmount, QueuedWaitersAreFailedBeforeTheFileSystemLeavesTheTable) {
  std::vector<std::pair<int, bool>> seen;  // code, still in the table
  FileSystem::WaitMapUpdateCtx map_wait;
  map_wait.cb = [&](int r, uint64_t m, uint64_t f) {
    EXPECT_EQ(m + f, 0u);
    // The table is looked up inside the callback, because the order of waking and removal can be
    // observed only at that moment.
    seen.emplace_back(r, client_->GetMountedFS(1, nullptr));
  };
  FileSystem::WaitChunkAllocCtx alloc_wait;
  alloc_wait.need_num = 2;
  alloc_wait.cb = [&](int r) { seen.emplace_back(r, client_->GetMountedFS(1, nullptr)); };
  ASSERT_EQ(Loop([&] {
              client_->AddMountedFS(1, fs_);
              return fs_->UpdateMapAsync(&map_wait) | fs_->AllocChunkAsync(&alloc_wait);
            }),
            0);
  // Both calls must have arrived before the unmount, so that their answers really come in after
  // it.
  ASSERT_TRUE(master_.WaitHeld(1));
  ASSERT_TRUE(chunks_->WaitAllocs(1));
  auto ctx = std::make_shared<UnMountFSAsyncContext>();
  ASSERT_EQ(Loop([&] { return fs_->UnMountFSAsync(ctx); }), 0);
  EXPECT_TRUE(Loop([&] {
    // Both entries are the same, so this fixes that the waiters come before the removal but not
    // which queue is emptied first.
    return seen == std::vector<std::pair<int, bool>>{{12504, true}, {12504, true}} &&
           !client_->GetMountedFS(1, nullptr);
  }));
  // The calls in flight end later on the unmounted object: the pool keeps
  // the ids, nobody is called again.
  std::weak_ptr<FileSystem> weak = fs_;
  fs_.reset();
  ASSERT_TRUE(master_.ReleaseHeld(0, Map(4)));
  ASSERT_TRUE(chunks_->AnswerAlloc({1, 2, 3, 4, 5}));
  // With the test's own reference gone, only the calls in flight keep the object alive. Its end
  // shows that they held it up to their answers and then released it.
  ASSERT_TRUE(Eventually([&] { return weak.expired(); }));
  EXPECT_EQ(Loop([&] { return seen.size(); }), 2u);
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
