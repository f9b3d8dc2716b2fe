// The process's I/O workers for a test, handed to the regions (the default
// region options' scheduler) and the log as the node hands them, and taken
// back from both before the workers go: a test's posts then meet no worker,
// as after the server's shutdown, instead of a deleted scheduler.
#pragma once

#include <memory>

#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/wal/wal.h"

namespace zelbo::tolm::kv::qn::test {

class TestWorkers {
 public:
  TestWorkers() = default;
  TestWorkers(const TestWorkers&) = delete;
  TestWorkers& operator=(const TestWorkers&) = delete;
  ~TestWorkers() { Shutdown(); }

  // Creates the process's scheduler and installs it; the caller sets the
  // worker count and routines and starts it, as the node does.
  scheduler::Scheduler* Install(const scheduler::SchedulerOptions& options = scheduler::SchedulerOptions()) {
    scheduler::InitializeScheduler(options);
    scheduler_ = scheduler::GetScheduler();
    HandTo(scheduler_);
    return scheduler_;
  }

  // Clears both seams, then destroys the scheduler; a second call does
  // nothing.
  void Shutdown() {
    if (scheduler_ == nullptr) return;
    HandTo(nullptr);
    scheduler_ = nullptr;
    scheduler::ShutdownScheduler();
  }

  scheduler::Scheduler* get() const { return scheduler_; }
  scheduler::Scheduler* operator->() const { return scheduler_; }

 private:
  // The other default region options stay as the test set them.
  static void HandTo(scheduler::Scheduler* s) {
    auto options = std::make_shared<region::RegionOptions>(*region::DefaultRegionOptions());
    options->scheduler = s;
    region::SetDefaultRegionOptions(std::move(options));
    wal::SetWorkerScheduler(s);
  }

  scheduler::Scheduler* scheduler_ = nullptr;
};

}  // namespace zelbo::tolm::kv::qn::test
