#include "common/thread_pool/pool.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace zelbo::tolm::common::threadpool {
namespace {

PoolPtr MakePool(uint32_t threads) {
  PoolPtr holder(new Pool());
  holder->pool = ThreadPool::TreadPoolFactory();
  EXPECT_TRUE(holder->pool->TPInit(threads, 0, 30, false));
  return holder;
}

TEST(ThreadPoolHolder, ClosuresRunOnceOrAreFreedUnrun) {
  PoolPtr holder = MakePool(2);
  std::promise<int> ran;
  ASSERT_EQ(SubmitAsync(holder.get(), 1, [&] { ran.set_value(1); }), 0);
  EXPECT_EQ(ran.get_future().get(), 1);

  // Refused submissions destroy the closure without running it.
  auto token = std::make_shared<int>(0);
  EXPECT_EQ(SubmitAsync(holder.get(), 2, [token] { ++*token; }), -4);
  EXPECT_EQ(SubmitAsyncHighPri(holder.get(), 5, [token] { ++*token; }), -4);
  EXPECT_EQ(SubmitAsync(nullptr, [token] { ++*token; }), -4);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(*token, 0);
}

TEST(ThreadPoolHolder, StoppedOnceWhoeverStopsIt) {
  PoolPtr holder = MakePool(1);
  EXPECT_FALSE(holder->stopped);
  StopPool(holder.get());
  EXPECT_TRUE(holder->stopped);
  StopPool(holder.get());
  EXPECT_TRUE(holder->stopped);
  // A stopped pool refuses work: queued, it would never run nor be freed.
  auto token = std::make_shared<int>(0);
  EXPECT_EQ(SubmitAsync(holder.get(), [token] { ++*token; }), -4);
  EXPECT_EQ(SubmitAsyncHighPri(holder.get(), 0, [token] { ++*token; }), -4);
  EXPECT_EQ(token.use_count(), 1);
  holder.reset();  // the deleter does not stop it again

  PoolPtr running = MakePool(1);
  running.reset();  // the deleter stops a pool nobody stopped
  StopPool(nullptr);
}

}  // namespace
}  // namespace zelbo::tolm::common::threadpool
