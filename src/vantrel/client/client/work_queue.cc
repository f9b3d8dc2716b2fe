#include "vantrel/client/client/work_queue.h"

#include <atomic>
#include <boost/lockfree/policies.hpp>
#include <boost/lockfree/queue.hpp>
#include <set>
#include <utility>
#include <vector>

#include "common/executor/local_timer.h"

namespace zelbo::tolm::vantrel::client {

namespace {

using Job = std::function<void()>;
using JobQueue = boost::lockfree::queue<Job*>;

constexpr uint32_t kCapacities[kJobPrioNum] = {65536, 512};

// Timers of this thread fired through a TimerCtx: tells the loop whether a
// pass did anything.
thread_local uint64_t t_timers_fired = 0;

// The timers a queue armed and that are still pending, with the LocalTimer
// each belongs to.
using TimerSet = std::set<std::pair<common::LocalTimer*, uint64_t>>;

// A timer that owns its function and frees itself when fired or cancelled.
class TimerCtx : public common::LocalTimerContext {
 public:
  TimerCtx(const Job& fn, std::shared_ptr<TimerSet> armed) : fn_(fn), armed_(std::move(armed)) {}
  void Run(uint64_t id) override {
    ++t_timers_fired;
    std::unique_ptr<TimerCtx> self(this);
    armed_->erase({common::LocalTimer::GetInstance(), id});
    fn_();
  }
  void Cancel(uint64_t id) override {
    armed_->erase({common::LocalTimer::GetInstance(), id});
    delete this;
  }

 private:
  Job fn_;
  std::shared_ptr<TimerSet> armed_;
};

}  // namespace

struct WorkQueue::Impl {
  struct Node {
    Job fn;
    Node* next = nullptr;
    // The priority-0 jobs queued before it: it runs once the loop has taken
    // that many, so jobs queued after it never overtake it.
    uint64_t turn = 0;
  };

  // The queue adds its dummy node to the n it preallocates: n jobs fit
  // exactly (the capacity test pins it).
  Impl() {
    for (uint32_t p = 0; p < kJobPrioNum; ++p) queues[p] = std::make_unique<JobQueue>(kCapacities[p]);
  }
  ~Impl() {
    for (auto& q : queues) {
      Job* job = nullptr;
      while (q && q->pop(job)) delete job;
    }
    Node* n = overflow.exchange(nullptr, std::memory_order_acquire);
    while (n) delete std::exchange(n, n->next);
    while (taken) delete std::exchange(taken, taken->next);
  }

  bool Push(Job* job, JobPrio prio) {
    if (prio >= kJobPrioNum || !queues[prio] || !queues[prio]->bounded_push(job)) {
      delete job;
      return false;
    }
    if (prio == kJobPrio0) queued0.fetch_add(1, std::memory_order_release);
    return true;
  }

  // The oldest resumption of the overflow list, left on it; or null.
  Node* PeekOverflow() {
    if (!taken) {
      Node* n = overflow.exchange(nullptr, std::memory_order_acquire);
      // The list is pushed at its head: reverse it to run the oldest first.
      while (n) {
        Node* next = n->next;
        n->next = taken;
        taken = n;
        n = next;
      }
    }
    return taken;
  }

  // Runs one job of priority 0 in arrival order: the overflow list's oldest
  // once the jobs queued before it have run (or the queue is empty), else
  // the queue's. A queue that keeps refilling cannot hold an overflowed
  // resumption back longer than one queue's worth of jobs. False when there
  // is none.
  bool RunOwn() {
    Node* head = PeekOverflow();
    Job* job = nullptr;
    if (head != nullptr && taken0 >= head->turn) return RunOverflow();
    if (queues[kJobPrio0]->pop(job)) {
      ++taken0;
      std::unique_ptr<Job> owned(job);
      (*owned)();
      return true;
    }
    return head != nullptr && RunOverflow();
  }

  bool RunOverflow() {
    std::unique_ptr<Node> node(taken);
    taken = node->next;
    node->fn();
    return true;
  }

  std::unique_ptr<JobQueue> queues[kJobPrioNum];
  std::shared_ptr<TimerSet> armed = std::make_shared<TimerSet>();
  std::atomic<Node*> overflow{nullptr};
  Node* taken = nullptr;  // the loop's share of the overflow list, oldest first
  // Priority-0 jobs queued (any thread) and taken off the queue (the loop).
  std::atomic<uint64_t> queued0{0};
  uint64_t taken0 = 0;
};

uint32_t WorkQueue::Capacity(JobPrio prio) { return prio < kJobPrioNum ? kCapacities[prio] : 0; }

WorkQueue::WorkQueue() : impl_(std::make_unique<Impl>()) {}
WorkQueue::~WorkQueue() = default;

bool WorkQueue::SubmitJob(const Job& job, JobPrio prio) { return impl_->Push(new Job(job), prio); }
bool WorkQueue::SubmitJob(Job&& job, JobPrio prio) { return impl_->Push(new Job(std::move(job)), prio); }

void WorkQueue::SubmitResume(Job&& job) {
  Job* copy = new Job(std::move(job));
  if (impl_->queues[kJobPrio0]->bounded_push(copy)) {
    impl_->queued0.fetch_add(1, std::memory_order_release);
    return;
  }
  auto* node = new Impl::Node{std::move(*copy), nullptr, impl_->queued0.load(std::memory_order_acquire)};
  delete copy;
  Impl::Node* head = impl_->overflow.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!impl_->overflow.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
}

uint64_t WorkQueue::AddTimer(uint64_t ms, const Job& fn) {
  common::LocalTimer* timer = common::LocalTimer::GetInstance();
  const uint64_t id = timer->StartTimer(ms, new TimerCtx(fn, impl_->armed));
  impl_->armed->emplace(timer, id);
  return id;
}

void WorkQueue::CancelTimers() {
  common::LocalTimer* timer = common::LocalTimer::GetInstance();
  std::vector<uint64_t> ids;
  for (const auto& [owner, id] : *impl_->armed) {
    if (owner == timer) ids.push_back(id);
  }
  for (uint64_t id : ids) timer->CancelTimer(id);
}

uint64_t WorkQueue::Process(uint64_t n) {
  const uint64_t fired_before = t_timers_fired;
  common::LocalTimer::GetInstance()->Process();
  uint64_t done = t_timers_fired - fired_before;
  for (uint64_t i = 0; i < n; ++i) {
    Job* job = nullptr;
    if (impl_->RunOwn()) {
      ++done;
    } else if (impl_->queues[kJobPrio1]->pop(job)) {
      std::unique_ptr<Job> owned(job);
      ++done;
      (*owned)();
    }
  }
  return done;
}

uint64_t WorkQueue::ProcessOwn(uint64_t n) {
  uint64_t done = 0;
  while (done < n && impl_->RunOwn()) ++done;
  return done;
}

}  // namespace zelbo::tolm::vantrel::client
