/*
 * Checks the waiter when completion precedes the wait, when it is reused, and when it is destroyed
 * right after waking, with a second thread completing contexts passed through a one-pointer slot.
 */
#include "vantrel/client/client/async_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace zelbo::tolm::vantrel::client {
namespace {

TEST(WaiterTest, CompletionBeforeWaitDoesNotBlock) {
  auto ctx = std::make_shared<StatFileAsyncContext>();
  int old_cb_calls = 0;
  ctx->cb = [&](AsyncContext*, void*) { ++old_cb_calls; };
  SyncToAsyncHelper waiter;
  waiter.SetResumeCBToAsyncCtx(ctx.get());
  ctx->stat.file_len = 7;
  ctx->Complete(0);
  waiter.WaitCond();
  // A second wake-up changes nothing.
  waiter.Resume();
  // Waiting does not clear the flag, so this returns at once too.
  waiter.WaitCond();
  EXPECT_EQ(old_cb_calls, 0);
  EXPECT_EQ(ctx->ret, 0);
}

TEST(WaiterTest, ResetByANewContext) {
  SyncToAsyncHelper waiter;
  auto first = std::make_shared<AsyncContext>();
  waiter.SetResumeCBToAsyncCtx(first.get());
  first->Complete(0);
  auto second = std::make_shared<AsyncContext>();
  waiter.SetResumeCBToAsyncCtx(second.get());
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    waiter.WaitCond();
    returned = true;
  });
  // A flag left set by the first completion would let the caller through during these 20 ms and
  // fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  second->Complete(12535);
  caller.join();
  EXPECT_TRUE(returned.load());
}

TEST(WaiterTest, ManyCompletionsWithImmediateWaiterDestruction) {
  // The completing thread must be done with the waiter by the time the
  // caller's WaitCond returns and its frame goes.
  std::atomic<std::shared_ptr<AppendAsyncContext>*> slot{nullptr};
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop.load(std::memory_order_acquire)) {
      std::shared_ptr<AppendAsyncContext>* p = slot.exchange(nullptr, std::memory_order_acq_rel);
      if (!p) continue;
      // Copied before Complete: `p` points at the caller's local, which may be gone once the
      // caller wakes.
      std::shared_ptr<AppendAsyncContext> ctx = *p;  // the operation's own reference
      ctx->done_len = ctx->len;
      ctx->Complete(0);
    }
  });
  for (int i = 0; i < 100000; ++i) {
    SyncToAsyncHelper waiter;
    auto ctx = std::make_shared<AppendAsyncContext>();
    ctx->len = static_cast<uint32_t>(i);
    waiter.SetResumeCBToAsyncCtx(ctx.get());
    if (i % 2 == 0) {
      // Synchronous completion on the caller's own thread.
      ctx->done_len = ctx->len;
      ctx->Complete(0);
    } else {
      // The slot is empty here: the previous odd round returned only after its context was taken.
      slot.store(&ctx, std::memory_order_release);
    }
    waiter.WaitCond();
    // For i = 3 the loop thread wrote 3 before Complete, and the waiter's mutex makes it visible
    // here.
    ASSERT_EQ(ctx->done_len, static_cast<uint32_t>(i));
  }
  stop = true;
  loop.join();
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
