// A started scheduler of two workers and a real slot service opened over it,
// its slot writer and general executor the test's own threads.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/fake_region.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/task_thread.h"
#include "kv/quarnode/testing/test_workers.h"

namespace zelbo::tolm::kv::qn::test {

// Runs a real slot service with its slot writer and general executor replaced by two threads that
// a test can hold, refuse or sync. Members are destroyed in reverse order: workers_ and the
// service_ reference go first, then general_ and writer_ run what is left and join, while mu_,
// reports_ and sub_queues_, which the callbacks use, still exist.
class SlotServiceTest : public ::testing::Test {
 protected:
  static constexpr int kWorkers = 2;

  void SetUp() override {
    FakeRegions::Get().Reset();
    // Set ahead of SetWorkerCount, whose result must equal kWorkers for the setup to go on.
    // TearDown sets it back to 0.
    scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
    workers_.Install();
    ASSERT_EQ(kWorkers, scheduler::GetScheduler()->SetWorkerCount(kWorkers));
    ASSERT_EQ(0, scheduler::GetScheduler()->Start().Code());
    service_ = std::make_shared<SlotService>();
    SlotService::OpenOptions o;
    o.threads = test::ProcessThreads();
    // Reports may come from other threads, so they are appended under mu_, and Reports() returns a
    // copy taken under the same lock.
    o.report_state = [this](int32_t slot, SlotStatus_State state) {
      std::lock_guard<std::mutex> l(mu_);
      reports_.emplace_back(slot, state);
    };
    o.space_cache = &space_;
    // Reads sub_queues_ afresh on each call, so a test can change it under mu_ after the service
    // is open.
    o.worker_sub_queues = [this] {
      std::lock_guard<std::mutex> l(mu_);
      return sub_queues_;
    };
    o.drop_gc_info = [](const std::vector<int64_t>& regions) {
      FakeRegions::Get().Record(fmt::format("DelGcInfo {}", regions.size()));
    };
    service_->Open(o);
    // The writer index is ignored, so the steps of all slot writers share one thread and run in
    // posting order. 0 means queued; after writer_.Refuse() the answer is -4. The "general" record
    // lets a test see that a step went to the general executor.
    SlotTables::SetRunners(
        *service_, [this](size_t, std::function<void()> fn) { return writer_.Post(std::move(fn)) ? 0 : -4; },
        [this](std::function<void()> fn) {
          FakeRegions::Get().Record("general");
          general_.Post(std::move(fn));
          return true;
        });
  }
  void TearDown() override {
    // What the service posted still runs before it goes: general, worker,
    // writer, worker.
    general_.Hold(false);
    writer_.Hold(false);
    // One round waits for general, each worker and then the writer. A chain of general, worker,
    // writer, worker has its last step posted by the writer at the end of round one, so the second
    // round is what waits for it.
    for (int round = 0; round < 2; ++round) {
      general_.Sync();
      // Some cases stop the workers themselves.
      for (int w = 0; w < kWorkers && scheduler::GetScheduler() != nullptr; ++w) {
        std::promise<void> ran;
        // Waits only when the task was accepted, since a refused one would never set the promise.
        // Blocking on the future also keeps `ran` alive while the worker uses it.
        if (scheduler::GetScheduler()->Schedule(static_cast<size_t>(w), __FILE__, __LINE__,
                                                [&ran] { ran.set_value(); })) {
          ran.get_future().get();
        }
      }
      writer_.Sync();
    }
    workers_.Shutdown();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
    indexcache::IndexCache::SetFactory(nullptr);
  }

  // Runs fn on worker w and waits for it.
  template <class Fn>
  auto OnWorker(size_t w, Fn fn) {
    // fn has to return a value, as set_value(fn()) does not compile for void. Call this off the
    // workers: a worker waiting for a task queued to itself would never reach it.
    std::promise<decltype(fn())> p;
    EXPECT_TRUE(scheduler::GetScheduler()->Schedule(w, __FILE__, __LINE__, [&] { p.set_value(fn()); }));
    return p.get_future().get();
  }

  // A region of the slot in its worker's map.
  std::shared_ptr<region::Region> AddRegion(int32_t slot, int64_t sn, size_t worker,
                                            int state = region::Region::kStateReady, bool meta_deleted = false) {
    // Add the slot first if its own region set should hold the region too; otherwise only the
    // worker's map gets it.
    auto r = FakeRegions::Get().Make(slot, sn, state, meta_deleted);
    SlotTables::AddRegion(*service_, slot, sn, r, worker);
    return r;
  }

  std::vector<std::pair<int32_t, SlotStatus_State>> Reports() {
    std::lock_guard<std::mutex> l(mu_);
    return reports_;
  }

  std::mutex mu_;
  std::vector<std::pair<int32_t, SlotStatus_State>> reports_;  // guarded by mu_
  SlotService::WorkerSubQueues sub_queues_;                    // guarded by mu_
  SpaceCache space_;
  test::TaskThread writer_;
  test::TaskThread general_;
  std::shared_ptr<SlotService> service_;
  TestWorkers workers_;
};

}  // namespace zelbo::tolm::kv::qn::test
