#include "network/transport/testing/fake_core.h"

#include <cstdlib>

#include "network/transport/hook.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/rcu.h"

namespace zelbo::tolm::network::transport::test {

struct FakeCoreAccess {
  static FakeCore* current;

  static qx_cq* CreateCq(qx_ctx*, int device) {
    FakeCore* f = current;
    int n = f->cqs_created_.fetch_add(1);
    // Attempts are numbered from 0 across transmit and receive queues together: fail_cq_at = 2
    // fails the third. The failed attempt counts as created but not as live.
    if (n == f->options_.fail_cq_at) {
      return nullptr;
    }
    auto* cq = new qx_cq;
    cq->device = device;
    f->live_cqs_.fetch_add(1);
    return cq;
  }
  static void DestroyCq(qx_ctx*, qx_cq* cq) {
    current->live_cqs_.fetch_sub(1);
    delete cq;
  }
  // Names worker 0 for every channel queried.
  static int Affinity(qx_ctx*, int, void*, void* worker) {
    *static_cast<uint16_t*>(worker) = 0;
    return 0;
  }
  static int RecordRx(qx_ctx*, qx_worker* worker, int domain_id, void* arg, int) {
    // The argument is an array of slots indexed by domain; only the polled domain's count is kept.
    current->per_worker_[worker->id].rx_borrowed.push_back(static_cast<qx_rx_cq_slot*>(arg)[domain_id].count);
    return 1;
  }
};
FakeCore* FakeCoreAccess::current = nullptr;

namespace {

// Distinct operations (each with a counter of its own, so that no two are
// folded into one), so that a poller's kind shows in its operation.
template <int Kind>
int FakeOp(qx_ctx*, qx_worker*, int, void*, int) {
  static std::atomic<uint64_t> calls{0};
  calls.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

const qx_transport_ops kFakeRdmaOps = [] {
  qx_transport_ops ops;
  ops.create_tx_cq = &FakeCoreAccess::CreateCq;
  ops.destroy_tx_cq = &FakeCoreAccess::DestroyCq;
  ops.create_rx_cq = &FakeCoreAccess::CreateCq;
  ops.destroy_rx_cq = &FakeCoreAccess::DestroyCq;
  ops.query_channel = &FakeCoreAccess::Affinity;
  return ops;
}();
const qx_transport_ops kFakeTcpOps = {};

}  // namespace

// Recognises a poller by its operation's address, which works only while each kind has a function
// of its own. Both refill rows share one, so they report the same kind.
FakePoller FakeCore::Kind(const qx_poller* p) {
  struct Row {
    qx_poller_op op;
    FakePoller kind;
  };
  static const Row rows[] = {
      {&FakeOp<kFakeRefill>, kFakeRefill},       {&FakeOp<kFakePollTxCq>, kFakePollTxCq},
      {&FakeOp<kFakeTxDone>, kFakeTxDone},       {&FakeCoreAccess::RecordRx, kFakePollRxCq},
      {&FakeOp<kFakeRxDone>, kFakeRxDone},       {&FakeOp<kFakeKovuRun>, kFakeKovuRun},
      {&FakeOp<kFakeKovuPoll>, kFakeKovuPoll},   {&FakeOp<kFakeKovuMsg>, kFakeKovuMsg},
      {&FakeOp<kFakePosixPoll>, kFakePosixPoll}, {&FakeOp<kFakePosixMsg>, kFakePosixMsg},
      {&qx_poller_run_timer, kFakeTimer},
  };
  for (const Row& r : rows) {
    if (p->op == r.op) {
      return r.kind;
    }
  }
  return kFakeUnknown;
}

FakeCore::FakeCore(const FakeCoreOptions& options) : options_(options), per_worker_(options.workers) {
  // Set before the table is installed, because get_ctx dereferences it.
  FakeCoreAccess::current = this;
  QxCoreTable core;
  core.get_ctx = [] { return &FakeCoreAccess::current->ctx_; };
  if (options.poller_rows) {
    core.refill_rx_buffer = &FakeOp<kFakeRefill>;
    core.refill_rx_buffer_slowpath = &FakeOp<kFakeRefill>;
    core.poll_tx_cq = &FakeOp<kFakePollTxCq>;
    core.process_tx_done = &FakeOp<kFakeTxDone>;
    core.poll_rx_cq = &FakeCoreAccess::RecordRx;
    core.process_rx_done = &FakeOp<kFakeRxDone>;
    core.kovu_run_stack = &FakeOp<kFakeKovuRun>;
    core.kovu_poll_sock_group = &FakeOp<kFakeKovuPoll>;
    core.kovu_thread_msg_run_batch = &FakeOp<kFakeKovuMsg>;
    core.posix_poll_sock_group = &FakeOp<kFakePosixPoll>;
    core.posix_thread_msg_run_batch = &FakeOp<kFakePosixMsg>;
  }
  qx_install_core(&core);

  if (qx_hooks_init(&ctx_) != 0 || lpt_timer_init(&ctx_) != 0) {
    // A constructor has no result to return, so a failed set-up ends the process.
    std::abort();
  }
  ctx_.domain_num = static_cast<uint8_t>(options.domains);
  ctx_.worker_num = static_cast<uint8_t>(options.workers);
  devices_.resize(options.devices);
  // Points into the vector's storage: resizing devices_ after this would leave the context with a
  // dangling pointer.
  ctx_.devices = devices_.data();
  ctx_.device_num = static_cast<uint8_t>(options.devices);
  ctx_.enabled_transports = options.transports;
  for (int t = 0; t < kQxMaxTransports; ++t) {
    // Bit t enables transport type t, so a mask of 5 enables types 0 and 2. Types up to
    // kQxTransportXrc get the queue operations, later ones the empty table.
    if ((options.transports & (1u << t)) != 0) {
      transports_[t].type = static_cast<uint8_t>(t);
      transports_[t].ops = t <= kQxTransportXrc ? &kFakeRdmaOps : &kFakeTcpOps;
      ctx_.transports[t] = &transports_[t];
    }
  }
  ctx_.workers = new qx_worker[options.workers];
  for (int d = 0; d < options.domains; ++d) {
    // Each domain's RCU state has to exist before the workers below register their readers with
    // it.
    rcu_init(&ctx_, d);
  }
  for (int w = 0; w < options.workers; ++w) {
    qx_worker& worker = ctx_.workers[w];
    worker.id = static_cast<uint16_t>(w);
    worker.flags.store(qx_worker::kInitialised | (options.all_domains ? qx_worker::kServesAllDomains : 0));
    for (int d = 0; d < options.domains; ++d) {
      register_rcu_thread(&ctx_, d, &worker.rcu_readers[d]);
      start_rcu_thread(&worker.rcu_readers[d]);
    }
  }
  int type = qx_sched_policy_type(options.transports);
  // A negative type leaves the policy null, which InitScheduler reports as kQxErrPolicy.
  policy_ = type >= 0 ? get_sched_policy(type) : nullptr;
  ctx_.sched_policy = policy_;
}

FakeCore::~FakeCore() {
  // Teardown runs against the order of set-up: the scheduler goes while the workers still exist,
  // and the readers, which live inside the workers, are unregistered before the RCU state and the
  // worker array are freed.
  qx_sched_destroy(&ctx_);
  for (int w = 0; w < options_.workers; ++w) {
    for (int d = 0; d < options_.domains; ++d) {
      unregister_rcu_thread(&ctx_, d, &ctx_.workers[w].rcu_readers[d]);
    }
  }
  for (int d = 0; d < options_.domains; ++d) {
    rcu_clean(&ctx_, d);
    rcu_destroy(&ctx_, d);
  }
  delete[] ctx_.workers;
  lpt_timer_clean(&ctx_);
  qx_hooks_clean(&ctx_);
  qx_install_core(nullptr);
  // Cleared last, since the installed get_ctx and the queue callbacks read through it until then.
  FakeCoreAccess::current = nullptr;
}

int FakeCore::InitScheduler() { return policy_ != nullptr ? policy_->init(&ctx_) : kQxErrPolicy; }

int FakeCore::Poll(int w, int domain, int budget) {
  qx_worker* worker = &ctx_.workers[w];
  int left = budget;
  // Only a null poller ends the pass; a used-up budget does not. With a budget of 64 and runs
  // returning 1, 0 and 2, the pollers are offered 64, 63 and 63, and the result is 3.
  for (int i = 0;; ++i) {
    qx_poller* p = policy_->next_poller(&ctx_, worker, domain, i);
    if (p == nullptr) {
      break;
    }
    per_worker_[w].trace.push_back(Kind(p));
    left -= qx_sched_run_poller(&ctx_, worker, p, domain, left);
  }
  worker->poll_count.fetch_add(1, std::memory_order_relaxed);
  worker->last_poll_us.store(get_current_time(&ctx_), std::memory_order_relaxed);
  // Comes after the pass's last poller has returned, and publishes for the polled domain's reader
  // alone; the worker's other readers stay where they were.
  rcu_publish(&ctx_, domain, &worker->rcu_readers[domain]);
  return budget - left;
}

std::vector<int> FakeCore::TakeTrace(int worker) {
  std::vector<int> t;
  // Swapping with an empty vector also clears the record, so the next call returns only what was
  // traced since this one.
  t.swap(per_worker_[worker].trace);
  return t;
}

std::vector<uint32_t> FakeCore::TakeRxBorrowed(int worker) {
  std::vector<uint32_t> t;
  t.swap(per_worker_[worker].rx_borrowed);
  return t;
}

}  // namespace zelbo::tolm::network::transport::test
