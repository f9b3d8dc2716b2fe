/*
 * Runs a test's closures on the single worker of the process scheduler. WaitUntil is built on Run,
 * and Run on Post. Run blocks its caller until the worker has run the closure, so calling Run or
 * WaitUntil from the worker itself would wait forever.
 */
#include "kv/quarnode/testing/wal_worker_loop.h"

#include <future>
#include <memory>
#include <thread>

#include "kv/quarnode/conf.h"
#include "kv/quarnode/scheduler/chunk_routine.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/testing/process_executors.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::test {

WalWorkerLoop::WalWorkerLoop() {
  Env::get_env()->memstore = 1;
  Env::get_env()->nop = 0;
  TOLM_ASSERT(StartProcessExecutorsOnce());
  // The logs and regions post back through the seams the server fills.
  scheduler::Scheduler* s = workers_.Install();
  s->SetWorkerCount(1);
  s->AddRoutineFactor([] { return std::make_unique<ChunkRoutine>(); });
  TOLM_CHECK_EQ(s->Start().Code(), 0);
}

WalWorkerLoop::~WalWorkerLoop() { workers_.Shutdown(); }

bool WalWorkerLoop::Post(std::function<void()> fn) {
  return workers_->Schedule(kWorkerKey, __FILE__, __LINE__, std::move(fn));
}

void WalWorkerLoop::Run(std::function<void()> fn) {
  // Shared because std::function needs a copyable closure and a promise can only be moved.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  TOLM_ASSERT(Post([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }));
  ran.get();
}

bool WalWorkerLoop::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool ok = false;
    Run([&] { ok = pred(); });
    // The limit is checked only after an evaluation, so pred runs at least once, even with a limit
    // of 0.
    if (ok || std::chrono::steady_clock::now() >= deadline) return ok;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zelbo::tolm::kv::qn::test
