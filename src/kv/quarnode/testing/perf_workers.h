// A started process-wide scheduler with its counter buckets and a slot
// service over it, for the collectors that read counters on the workers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/perf_report/collection.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_network.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/test_workers.h"

namespace zelbo::tolm::kv::qn::test {

class PerfWorkersTest : public ::testing::Test {
 protected:
  static constexpr int kWorkers = 3;
  // A limit no answer should reach, even on a loaded host: the cases that
  // are not about time limits wait for the answers themselves.
  static constexpr uint32_t kLongLimitMs = 3600 * 1000;

  void SetUp() override {
    FakeNetwork::Get().Reset();
    perf::SetCollectWait(std::chrono::milliseconds(kLongLimitMs));
    scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
    workers_.Install();
    sched_ = scheduler::GetScheduler();
    ASSERT_EQ(sched_->SetWorkerCount(kWorkers), kWorkers);
    perf::ThreadCounters::InitBuckets(kWorkers);
    ASSERT_EQ(sched_->Start().Code(), 0);
    slots_ = std::make_shared<SlotService>();
    slots_->Open(test::WithProcessThreads(SlotService::OpenOptions{}));
  }
  void TearDown() override {
    workers_.Shutdown();
    perf::ThreadCounters::DestroyBuckets();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
    FakeNetwork::Get().Reset();
    perf::SetCollectWait(std::chrono::milliseconds(0));
  }

  // A slot on `worker` with fresh counters.
  std::shared_ptr<Slot> AddSlot(int sn, size_t worker) {
    std::shared_ptr<Slot> slot = SlotTables::AddSlot(*slots_, sn, worker);
    slot->counters = std::make_shared<perf::SlotCounters>(sn);
    return slot;
  }

  // Runs fn on `worker` after everything posted to it before, and waits.
  template <typename Fn>
  auto OnWorker(size_t worker, Fn fn) -> decltype(fn()) {
    auto p = std::make_shared<std::promise<decltype(fn())>>();
    auto f = p->get_future();
    EXPECT_TRUE(sched_->Schedule(worker, __FILE__, __LINE__, [p, fn] {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        p->set_value();
      } else {
        p->set_value(fn());
      }
    }));
    return f.get();
  }

  // Holds `worker` until the returned promise is set.
  std::shared_ptr<std::promise<void>> Block(size_t worker) {
    auto release = std::make_shared<std::promise<void>>();
    auto entered = std::make_shared<std::promise<void>>();
    std::shared_future<void> go = release->get_future().share();
    EXPECT_TRUE(sched_->Schedule(worker, __FILE__, __LINE__, [go, entered] {
      entered->set_value();
      go.wait();
    }));
    entered->get_future().wait();
    return release;
  }

  scheduler::Scheduler* sched_ = nullptr;
  std::shared_ptr<SlotService> slots_;
  TestWorkers workers_;
};

}  // namespace zelbo::tolm::kv::qn::test
