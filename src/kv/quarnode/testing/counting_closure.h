// A done closure for calling handlers and routines directly: counts its runs
// and notes the I/O worker index of the thread that ran it last.
#pragma once

#include <google/protobuf/stubs/callback.h>

#include <atomic>
#include <future>
#include <thread>

#include "kv/quarnode/scheduler/io_worker.h"

namespace zelbo::tolm::kv::qn::test {

class CountingClosure : public google::protobuf::Closure {
 public:
  void Run() override {
    worker_index = scheduler::IoWorker::GetTlsIndex();
    thread = std::this_thread::get_id();
    if (runs.fetch_add(1) == 0) ran.set_value();
  }
  // Waits for the first run.
  void Wait() { ran_future.wait(); }

  std::atomic<int> runs{0};
  std::atomic<int> worker_index{-2};
  std::thread::id thread;

 private:
  std::promise<void> ran;
  std::shared_future<void> ran_future{ran.get_future().share()};
};

}  // namespace zelbo::tolm::kv::qn::test
