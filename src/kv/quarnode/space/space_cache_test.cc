#include "kv/quarnode/space/space_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kv/communal/chunk/chunk_client.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/testing/fake_chunk_info.h"
#include "kv/quarnode/testing/test_workers.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::FakeChunkInfo;
using PoolInfos = SpaceCache::PoolInfos;

store::cc::PoolInfo StorePool(uint32_t id, int32_t type, uint32_t available) {
  store::cc::PoolInfo p;
  p.pool_id = id;
  p.pool_type = type;
  p.available_capacity = available;
  return p;
}

slotmasterpb::SpaceConfig ValidConfig() {
  slotmasterpb::SpaceConfig c;
  c.set_version(3);
  c.set_space_name("space");
  c.set_meta_pool_id(1);
  c.add_data_pools(2);
  c.add_data_pools(3);
  return c;
}

// A cache on a settable clock whose posts are kept until the test runs them
// on its own thread, which holds a fake chunk client.
class SpaceCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeChunkInfo::Get().Reset();
    FakeChunkInfo::Get().pools = {StorePool(1, 1, 10), StorePool(2, 3, 20), StorePool(4, 3, 90), StorePool(3, 2, 30)};
    communal::chunk::SetTlsClient(std::make_shared<test::FakeInfoChunkClient>());
    SpaceCache::Hooks hooks;
    hooks.now_ms = [this] { return now_ms_.load(); };
    hooks.post = [this](size_t key, std::function<void()> fn) {
      std::lock_guard<std::mutex> l(mu_);
      if (refuse_) return false;
      posted_.emplace_back(key, std::move(fn));
      return true;
    };
    cache_ = std::make_shared<SpaceCache>(std::move(hooks));
  }
  void TearDown() override { communal::chunk::DestroyTls(); }

  // Runs what was posted, in order; returns the keys it was posted to.
  std::vector<size_t> RunPosted() {
    std::vector<std::pair<size_t, std::function<void()>>> run;
    {
      std::lock_guard<std::mutex> l(mu_);
      run.swap(posted_);
    }
    std::vector<size_t> keys;
    for (auto& [key, fn] : run) {
      keys.push_back(key);
      fn();
    }
    return keys;
  }
  size_t Listings() {
    std::lock_guard<std::mutex> l(FakeChunkInfo::Get().mu);
    return FakeChunkInfo::Get().calls.size();
  }

  struct Answer {
    int who;
    PoolInfos list;
    int code;
  };
  SpaceCache::ReceivePoolInfos Collect(int who) {
    return [this, who](const PoolInfos& list, const common::Error& e) { answers_.push_back({who, list, e.Code()}); };
  }

  std::atomic<int64_t> now_ms_{0};
  std::mutex mu_;
  std::vector<std::pair<size_t, std::function<void()>>> posted_;  // guarded by mu_
  bool refuse_ = false;                                           // guarded by mu_: every post is refused
  std::vector<Answer> answers_;
  std::shared_ptr<SpaceCache> cache_;
};

TEST_F(SpaceCacheTest, OneFetchServesEveryWaiterInOrder) {
  cache_->set_space_config(ValidConfig());
  // A list never fetched is stale even at the clock's origin.
  cache_->GetRecentPoolInfoList(1, Collect(1));
  cache_->GetRecentPoolInfoList(0, Collect(2));
  cache_->GetRecentPoolInfoList(1, Collect(3));
  EXPECT_TRUE(answers_.empty());
  EXPECT_EQ(std::vector<size_t>{1}, RunPosted());  // one fetch, on the first key's worker
  EXPECT_EQ(1u, Listings());
  ASSERT_EQ(3u, answers_.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(i + 1, answers_[i].who);
    EXPECT_EQ(0, answers_[i].code);
    EXPECT_EQ(answers_[0].list, answers_[i].list);
  }
  EXPECT_EQ(3u, answers_[0].list.size());
  EXPECT_EQ(answers_[0].list, cache_->pool_infos());

  // Fresh for 1000 ms: answered at once, nothing posted.
  now_ms_ = 999;
  cache_->GetRecentPoolInfoList(0, Collect(4));
  EXPECT_EQ(4u, answers_.size());
  EXPECT_TRUE(RunPosted().empty());
  now_ms_ = 1000;
  cache_->GetRecentPoolInfoList(0, Collect(5));
  EXPECT_EQ(4u, answers_.size());
  EXPECT_EQ(std::vector<size_t>{0}, RunPosted());
  EXPECT_EQ(5u, answers_.size());
  EXPECT_EQ(2u, Listings());
}

TEST_F(SpaceCacheTest, FailedFetchKeepsTheListAndTheNextRequestFetches) {
  cache_->set_space_config(ValidConfig());
  cache_->GetRecentPoolInfoList(0, Collect(1));
  RunPosted();
  const PoolInfos first = cache_->pool_infos();
  ASSERT_FALSE(first.empty());

  now_ms_ = 5000;
  FakeChunkInfo::Get().code = -5;
  cache_->GetRecentPoolInfoList(0, Collect(2));
  RunPosted();
  ASSERT_EQ(2u, answers_.size());
  EXPECT_EQ(-5, answers_[1].code);
  EXPECT_EQ(first, answers_[1].list);
  EXPECT_EQ(first, cache_->pool_infos());
  // Still stale: fetched again at once.
  FakeChunkInfo::Get().code = 0;
  cache_->GetRecentPoolInfoList(0, Collect(3));
  EXPECT_EQ(1u, RunPosted().size());
  EXPECT_EQ(0, answers_[2].code);
  EXPECT_EQ(3u, Listings());
}

TEST_F(SpaceCacheTest, InvalidConfigFailsWithoutPosting) {
  // Never received (version 0), and a version without a name.
  slotmasterpb::SpaceConfig nameless = ValidConfig();
  nameless.clear_space_name();
  for (const slotmasterpb::SpaceConfig& config : {slotmasterpb::SpaceConfig(), nameless}) {
    answers_.clear();
    cache_->set_space_config(config);
    cache_->GetRecentPoolInfoList(0, Collect(1));
    ASSERT_EQ(1u, answers_.size());
    EXPECT_EQ(-13245, answers_[0].code);
    EXPECT_TRUE(RunPosted().empty());
  }
  EXPECT_EQ(0u, Listings());
  // SelectDataPool passes it on with pool 0, through the worker.
  std::vector<std::pair<int, int>> picks;
  cache_->SelectDataPool(1, [&picks](int pool, const common::Error& e) { picks.emplace_back(pool, e.Code()); });
  EXPECT_TRUE(picks.empty());
  EXPECT_EQ(std::vector<size_t>{1}, RunPosted());
  EXPECT_EQ((std::vector<std::pair<int, int>>{{0, -13245}}), picks);
}

// Workers that refuse posts (the server stopping) still get one answer
// per pick: with the list fresh (only the answer is refused) and with a
// fetch to make (the fetch is refused too).
TEST_F(SpaceCacheTest, SelectDataPoolAnswersOnceWhenTheWorkerRefuses) {
  cache_->set_space_config(ValidConfig());
  struct Case {
    const char* name;
    int64_t now_ms;
  };
  const Case cases[] = {{"fresh list", 0}, {"stale list", 5000}};
  cache_->GetRecentPoolInfoList(0, Collect(1));
  RunPosted();
  ASSERT_FALSE(cache_->pool_infos().empty());
  {
    std::lock_guard<std::mutex> l(mu_);
    refuse_ = true;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ms_ = c.now_ms;
    std::vector<std::pair<int, int>> picks;
    cache_->SelectDataPool(1, [&picks](int pool, const common::Error& e) { picks.emplace_back(pool, e.Code()); });
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, -error::kErrorKvShutdown}}), picks);
    EXPECT_TRUE(RunPosted().empty());
  }
}

TEST_F(SpaceCacheTest, SpaceCapacityAge) {
  slotmasterpb::SpaceCapacityInfo info;
  EXPECT_FALSE(cache_->GetSpaceCapacity(&info));
  EXPECT_TRUE(cache_->IsSpaceCapacityUpdateNeeded());
  info.set_space_id(4);
  info.set_total_capacity(100);
  now_ms_ = 7'000;
  cache_->SetSpaceCapacity(info);
  // A third of qn_gc_query_capacity_period (30 s): the free-space checks
  // read a capacity at most 10 s old.
  const std::pair<int64_t, bool> cases[] = {{7'000, false}, {7'000 + 9'999, false}, {7'000 + 10'000, true}};
  for (const auto& [now, needed] : cases) {
    now_ms_ = now;
    EXPECT_EQ(needed, cache_->IsSpaceCapacityUpdateNeeded()) << now;
  }
  slotmasterpb::SpaceCapacityInfo out;
  EXPECT_TRUE(cache_->GetSpaceCapacity(&out));
  EXPECT_EQ(100, out.total_capacity());
}

// The console's health carries the store's fill; a store with nothing free
// makes a "fine" answer unhealthy (the writes it refuses are failures).
TEST_F(SpaceCacheTest, HealthCarriesTheStoresFill) {
  const std::string door = "fine; open connections: 2";
  EXPECT_EQ(door, WithStoreHealth(door, nullptr));
  EXPECT_EQ(door + "; store: unknown; the master has not told the space's capacity yet",
            WithStoreHealth(door, cache_.get()));
  struct Case {
    int64_t total, available;
    SpacePressure pressure;
    std::string health;
  };
  SpacePressure checked;
  checked.free_percent = 50;
  checked.gc_below_percent = 20;
  SpacePressure limited = checked;
  limited.free_percent = 0;
  limited.gc = true;
  limited.write_limit_mib = 100;
  const Case cases[] = {
      {int64_t{4} << 30,
       int64_t{2} << 30,
       {},
       door + "; store: fine; used 2.0 GiB of 4.0 GiB, 50% free (capacity 0 s old); no free-space check yet"},
      {int64_t{4} << 30, int64_t{2} << 30, checked,
       door + "; store: fine; used 2.0 GiB of 4.0 GiB, 50% free (capacity 0 s old); gc under pressure at 20% free or "
              "less: idle (0 jobs so far); writes not limited"},
      {int64_t{4} << 30, 0, limited,
       "unhealthy: the store is full; open connections: 2; store: full; used 4.0 GiB of 4.0 GiB, 0% free (capacity 0 "
       "s old); gc under pressure at 20% free or less: collecting (0 jobs so far); writes limited to 100 MiB/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.health);
    slotmasterpb::SpaceCapacityInfo info;
    info.set_total_capacity(c.total);
    info.set_available_capacity(c.available);
    cache_->SetSpaceCapacity(info);
    cache_->set_pressure(c.pressure);
    EXPECT_EQ(c.health, WithStoreHealth(door, cache_.get()));
  }
  // An unhealthy answer keeps its reasons and adds this one.
  EXPECT_EQ(0u, WithStoreHealth("unhealthy: the rpc door is full; open connections: 9", cache_.get())
                    .find("unhealthy: the rpc door is full; the store is full; open connections: 9; store: full; "));
}

// Each wait for the first configuration is answered once: by the store or
// by its limit, whichever comes first; once one is stored, at once. A waiter
// reads the stored configuration.
TEST(SpaceConfigWaitTest, AnsweredOnceByTheFirstStoreOrTheLimit) {
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> limits;
  bool refuse = false;
  SpaceCache::Hooks hooks;
  hooks.after = [&](std::chrono::milliseconds wait, std::function<void()> fn) {
    if (refuse) return false;
    limits.emplace_back(wait, std::move(fn));
    return true;
  };
  auto cache = std::make_shared<SpaceCache>(std::move(hooks));
  std::vector<std::string> got;
  auto waiter = [&](std::string name) {
    return [&got, &cache, name](bool stored) {
      got.push_back(name + (stored ? ":stored v" + std::to_string(cache->space_config_version()) : ":limit"));
    };
  };
  EXPECT_TRUE(cache->AwaitSpaceConfig(std::chrono::milliseconds(100), waiter("a")));
  EXPECT_TRUE(cache->AwaitSpaceConfig(std::chrono::milliseconds(200), waiter("b")));
  refuse = true;  // no timer: waits for the store only
  EXPECT_TRUE(cache->AwaitSpaceConfig(std::chrono::milliseconds(300), waiter("c")));
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_EQ(limits[0].first, std::chrono::milliseconds(100));
  EXPECT_EQ(limits[1].first, std::chrono::milliseconds(200));
  limits[0].second();
  EXPECT_EQ(got, (std::vector<std::string>{"a:limit"}));
  cache->set_space_config(ValidConfig());
  const std::vector<std::string> want = {"a:limit", "b:stored v3", "c:stored v3"};
  EXPECT_EQ(got, want);
  limits[1].second();  // b's limit after the store
  limits[0].second();  // a's again
  cache->set_space_config(ValidConfig());
  EXPECT_EQ(got, want);
  EXPECT_FALSE(cache->AwaitSpaceConfig(std::chrono::milliseconds(100), waiter("d")));
  EXPECT_EQ(got.back(), "d:stored v3");
  EXPECT_EQ(limits.size(), 2u);
  // A limit that outlives the cache calls nobody.
  refuse = false;
  SpaceCache::Hooks timed;
  timed.after = [&](std::chrono::milliseconds wait, std::function<void()> fn) {
    limits.emplace_back(wait, std::move(fn));
    return true;
  };
  auto gone = std::make_shared<SpaceCache>(std::move(timed));
  EXPECT_TRUE(gone->AwaitSpaceConfig(std::chrono::milliseconds(100), waiter("e")));
  gone.reset();
  limits.back().second();
  EXPECT_EQ(got.size(), want.size() + 1);
}

TEST(PoolInfoToStrategyTest, KeepsTheSpacesPoolsInTheStoresOrder) {
  slotmasterpb::SpaceConfig config;
  config.set_meta_pool_id(1);
  config.add_data_pools(2);
  config.add_data_pools(3);
  std::vector<communal::strategy::PoolInfo> out(1);  // appended to
  PoolInfoToStrategy(config, {StorePool(1, 1, 10), StorePool(2, 3, 20), StorePool(4, 3, 90), StorePool(3, 2, 30)},
                     &out);
  ASSERT_EQ(4u, out.size());
  const communal::strategy::PoolInfo want[] = {{1, 0, 1, 10}, {2, 1, 3, 20}, {3, 1, 2, 30}};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(want[i], out[i + 1]) << i;
}

// The real workers: each answer on the worker of its key.
TEST(SpaceCacheWorkerTest, SelectDataPoolAnswersOnTheKeysWorker) {
  FakeChunkInfo::Get().Reset();
  FakeChunkInfo::Get().pools = {StorePool(2, 3, 20), StorePool(3, 3, 50), StorePool(9, 5, 500)};
  scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
  test::TestWorkers io_workers;
  io_workers.Install();
  ASSERT_EQ(2, scheduler::GetScheduler()->SetWorkerCount(2));
  ASSERT_EQ(0, scheduler::GetScheduler()->Start().Code());
  for (size_t w = 0; w < 2; ++w) {
    std::promise<void> installed;
    ASSERT_TRUE(scheduler::GetScheduler()->Schedule(w, __FILE__, __LINE__, [&installed] {
      communal::chunk::SetTlsClient(std::make_shared<test::FakeInfoChunkClient>());
      installed.set_value();
    }));
    installed.get_future().wait();
  }
  auto cache = std::make_shared<SpaceCache>();
  auto workers = std::make_shared<scheduler::SchedulerCell>(scheduler::GetScheduler());
  cache->set_scheduler(workers);
  cache->set_space_config(ValidConfig());
  struct Pick {
    int pool;
    int code;
    int worker;
  };
  for (size_t key : {1, 0, 3}) {
    std::promise<Pick> p;
    cache->SelectDataPool(key, [&p](int pool, const common::Error& e) {
      p.set_value({pool, e.Code(), scheduler::IoWorker::GetTlsIndex()});
    });
    const Pick pick = p.get_future().get();
    EXPECT_EQ(3, pick.pool);  // the data pool with the most room; 9 is not the space's
    EXPECT_EQ(0, pick.code);
    EXPECT_EQ(static_cast<int>(key % 2), pick.worker);
  }
  {
    std::lock_guard<std::mutex> l(FakeChunkInfo::Get().mu);
    ASSERT_EQ(1u, FakeChunkInfo::Get().calls.size());  // later picks came from the cache
    EXPECT_EQ(1, FakeChunkInfo::Get().calls[0].worker);
  }
  // No candidate: the "write" strategy's -22.
  auto empty = std::make_shared<SpaceCache>();
  empty->set_scheduler(workers);
  slotmasterpb::SpaceConfig other = ValidConfig();
  other.set_meta_pool_id(7);
  other.clear_data_pools();
  other.add_data_pools(8);
  empty->set_space_config(other);
  std::promise<std::pair<int, int>> none;
  empty->SelectDataPool(0, [&none](int pool, const common::Error& e) { none.set_value({pool, e.Code()}); });
  EXPECT_EQ((std::pair<int, int>{0, -22}), none.get_future().get());
  workers->store(nullptr);
  io_workers.Shutdown();
  scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
