// A small stand-in for the transport core: a context with workers, buffer
// domains, devices and transports (fake RC and XRC completion-queue and
// affinity operations), counting pollers installed as the core's poller
// rows, and PollCompletion's loop over the scheduler. It builds the
// facilities the real start builds (hooks, clock, one epoch domain per buffer
// domain) and installs itself as the core; one at a time per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "network/transport/scheduler.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport::test {

struct FakeCoreOptions {
  int workers = 1;
  int domains = 1;
  int devices = 0;          // RDMA devices (state 0)
  uint32_t transports = 0;  // enabled-transport bits
  bool all_domains = true;  // the workers serve every buffer domain
  int fail_cq_at = -1;      // the n-th completion queue created (from 0) fails
  bool poller_rows = true;  // install the poller operations
};

// What a poller of the fake core is, by operation.
enum FakePoller : int {
  kFakeRefill,
  kFakePollTxCq,
  kFakeTxDone,
  kFakePollRxCq,
  kFakeRxDone,
  kFakeKovuRun,
  kFakeKovuPoll,
  kFakeKovuMsg,
  kFakePosixPoll,
  kFakePosixMsg,
  kFakeTimer,
  kFakeUnknown,
};

class FakeCore {
 public:
  explicit FakeCore(const FakeCoreOptions& options);
  ~FakeCore();
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  // The scheduler of the policy the enabled transports choose.
  int InitScheduler();
  const qx_sched_policy* policy() const { return policy_; }
  qx_ctx* ctx() { return &ctx_; }
  qx_worker* worker(int i) { return &ctx_.workers[i]; }

  // PollCompletion's loop for a worker and domain: the scheduler's pollers
  // until it answers none, each through qx_sched_run_poller; then the
  // worker's poll count, poll time and epoch. Returns the work done. Call it
  // from one thread per worker.
  int Poll(int worker, int domain, int budget = 64);

  // The pollers a worker ran, in order; cleared by TakeTrace.
  std::vector<int> TakeTrace(int worker);
  // Receive queues lent to the worker at each RC receive poll.
  std::vector<uint32_t> TakeRxBorrowed(int worker);
  int live_cqs() const { return live_cqs_.load(); }

  static FakePoller Kind(const qx_poller* p);

 private:
  friend struct FakeCoreAccess;
  struct PerWorker {
    std::vector<int> trace;
    std::vector<uint32_t> rx_borrowed;
  };

  FakeCoreOptions options_;
  qx_ctx ctx_;
  std::vector<qx_device> devices_;
  qx_transport transports_[kQxMaxTransports];
  const qx_sched_policy* policy_ = nullptr;
  std::vector<PerWorker> per_worker_;
  std::atomic<int> live_cqs_{0};
  std::atomic<int> cqs_created_{0};
};

}  // namespace zelbo::tolm::network::transport::test
