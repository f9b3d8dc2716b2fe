// A running I/O worker for log tests: the process scheduler with one worker
// whose chunk routine owns an in-memory chunk client, plus the general
// executor and the server timer (started once per process, stopped when the
// test run ends). Work of a region's log is posted to the worker with key 0
// and runs there, as in the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "kv/quarnode/testing/test_workers.h"

namespace zelbo::tolm::kv::qn::test {

class WalWorkerLoop {
 public:
  // The worker key every fake region uses.
  static constexpr uint64_t kWorkerKey = 0;

  WalWorkerLoop();
  // Stops the worker; its chunk client is closed, which empties the
  // in-memory chunk tables.
  ~WalWorkerLoop();
  WalWorkerLoop(const WalWorkerLoop&) = delete;
  WalWorkerLoop& operator=(const WalWorkerLoop&) = delete;

  // Posts fn to the worker without waiting; false when it was refused.
  bool Post(std::function<void()> fn);
  // Runs fn on the worker and waits until it returned.
  void Run(std::function<void()> fn);
  // Evaluates pred on the worker until it holds or `limit` passed; the
  // last value.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

 private:
  TestWorkers workers_;
};

}  // namespace zelbo::tolm::kv::qn::test
