/*
 * Collects counters and network texts by posting closures to the I/O workers, so that thread-local
 * data is read on its own thread. The worker and slot walks go one worker at a time: a closure
 * does its visit, advances the shared Walk and posts the next one, while the caller blocks in
 * Walk::Wait. GetSlotsPerf builds on the slot walk; GetSlotPerf and the per-worker network
 * collections post closures of their own. Results that a late closure may still write sit behind a
 * shared_ptr and so outlive a caller that has timed out.
 */
#include "kv/quarnode/perf_report/collection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "common/error.h"
#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "common/synchronize.h"
#include "kv/communal/chunk/chunk_client.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "network/network.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::perf {

namespace {

constexpr int64_t kDefaultCollectWaitMs = 5000;
// Longest wait the uint32 walk limits can carry (about 49 days).
constexpr int64_t kMaxCollectWaitMs = UINT32_MAX;

std::atomic<int64_t> s_collect_wait_ms{kDefaultCollectWaitMs};

uint64_t PerfNowMs() { return common::PerfClock::FioNow() / 1000000; }

// False when the closure could not be posted (no scheduler, or the worker
// stopped); the closure is then gone unrun.
bool PostToWorker(scheduler::Scheduler* s, size_t worker, std::function<void()>&& closure) {
  if (s == nullptr || !s->started()) return false;
  return s->Schedule(worker, __FILE__, __LINE__, std::move(closure));
}

// What the worker and slot iterations share with their caller. The chain of
// closures advances `next` and calls the callback under `mu`; the caller
// waits on `cv` and, when it gives up, marks the walk abandoned under the
// same mutex, so no callback starts after it returned and none is still
// running then.
struct Walk {
  explicit Walk(uint32_t limit) : limit_ms(limit), deadline_ms(PerfNowMs() + limit) {}

  // Waits until `end` steps are done or the limit passes; 0 or -110.
  int Wait(size_t end) {
    common::MutexLock l(mu);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    if (cv.wait_until(l, until, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu) { return next >= end; })) return 0;
    abandoned = true;
    return kErrTimedOut;
  }
  // Needs no lock, because deadline_ms is const.
  bool PastDeadline() const { return PerfNowMs() >= deadline_ms; }

  const uint32_t limit_ms;
  const uint64_t deadline_ms;
  common::Mutex mu;
  common::CondVar cv;
  size_t next GUARDED_BY(mu) = 0;
  bool first GUARDED_BY(mu) = true;
  bool abandoned GUARDED_BY(mu) = false;
};

// Visits the workers in index order with at most one closure outstanding, so callbacks never
// overlap. Each closure holds a shared_ptr to the iterator, which keeps it alive after Run has
// given up; the object must therefore be owned by a shared_ptr before Run.
class WorkerIterator : public std::enable_shared_from_this<WorkerIterator> {
 public:
  WorkerIterator(scheduler::Scheduler* workers, WorkerPerfFn fn, uint32_t limit_ms, int count)
      : workers_(workers), fn_(std::move(fn)), count_(static_cast<size_t>(count)), walk_(limit_ms) {}

  int Run() {
    Next();
    return walk_.Wait(count_);
  }

 private:
  // Posts the visit of the next worker; a worker that takes no post is
  // passed over.
  void Next() {
    for (;;) {
      size_t i = 0;
      {
        common::MutexLock l(walk_.mu);
        i = walk_.next;
        if (i >= count_) {
          // The only wake-up of Wait: steps before the last one don't signal.
          walk_.cv.notify_all();
          return;
        }
      }
      auto self = shared_from_this();
      if (PostToWorker(workers_, i, [self, i] { self->Visit(i); })) return;
      common::MutexLock l(walk_.mu);
      // No closure will run for this worker, so its step is counted here; otherwise the walk would
      // never reach its end.
      ++walk_.next;
    }
  }

  // Runs on worker i, so the thread-local client and bucket are that worker's own. The latencies
  // are a local, so the callback must not keep the pointer.
  void Visit(size_t i) {
    store::cc::ChunkClientLatencies latencies{};
    if (std::shared_ptr<communal::chunk::ChunkClient> client = communal::chunk::GetTlsClient()) {
      client->GetLatencies(&latencies);
    }
    WorkerCounters view{static_cast<int>(count_), ThreadCounters::GetTlCounter(), &latencies};
    {
      common::MutexLock l(walk_.mu);
      if (!walk_.abandoned && !walk_.PastDeadline()) {
        // The flag goes to the first callback made, not to worker 0: if worker 0 takes no post,
        // worker 1 sees true. The call is made under mu, so a slow callback also holds up a caller
        // whose limit has passed.
        fn_(view, static_cast<int>(i), walk_.first);
        walk_.first = false;
      }
      // Counted even when the callback was skipped, so an expired walk still runs on to its end.
      ++walk_.next;
    }
    Next();
  }

  scheduler::Scheduler* const workers_;
  const WorkerPerfFn fn_;
  const size_t count_;
  Walk walk_;
};

// Like WorkerIterator, but one step is a worker with all its slots. Slots 1 and 3 on worker 0 and
// slot 2 on worker 1 form two groups, so two posts do instead of three. The groups don't change
// after the constructor and are read without a lock. The service is held by reference and must
// outlive closures still queued after a timeout.
class SlotIterator : public std::enable_shared_from_this<SlotIterator> {
 public:
  SlotIterator(scheduler::Scheduler* workers, const SlotService& slots, SlotPerfFn fn, uint32_t limit_ms)
      : workers_(workers), slots_(slots), fn_(std::move(fn)), walk_(limit_ms) {
    std::vector<std::pair<int, size_t>> pairs;
    slots_.ListSlotWorker(&pairs);
    std::map<size_t, std::vector<int>> by_worker;
    for (const auto& [slot, worker] : pairs) by_worker[worker].push_back(slot);
    groups_.assign(by_worker.begin(), by_worker.end());
  }

  int Run() {
    Next();
    return walk_.Wait(groups_.size());
  }

 private:
  void Next() {
    for (;;) {
      size_t g = 0;
      {
        common::MutexLock l(walk_.mu);
        g = walk_.next;
        if (g >= groups_.size()) {
          walk_.cv.notify_all();
          return;
        }
      }
      auto self = shared_from_this();
      if (PostToWorker(workers_, groups_[g].first, [self, g] { self->Visit(g); })) return;
      common::MutexLock l(walk_.mu);
      ++walk_.next;
    }
  }

  void Visit(size_t g) {
    const auto& [worker, slot_sns] = groups_[g];
    for (int sn : slot_sns) {
      if (walk_.PastDeadline()) break;
      std::shared_ptr<Slot> slot;
      // The list was taken when the iterator was built, so a slot may be gone by now; it's passed
      // over, as is one without counters.
      if (slots_.GetSlot(sn, &slot) != 0 || !slot->counters) continue;
      // Locked per slot rather than per group, so a caller at its limit can abandon the walk
      // between two slots.
      common::MutexLock l(walk_.mu);
      if (walk_.abandoned) break;
      fn_(slot->counters.get(), static_cast<int>(worker), walk_.first);
      walk_.first = false;
    }
    {
      common::MutexLock l(walk_.mu);
      ++walk_.next;
    }
    Next();
  }

  scheduler::Scheduler* const workers_;
  const SlotService& slots_;
  const SlotPerfFn fn_;
  std::vector<std::pair<size_t, std::vector<int>>> groups_;
  Walk walk_;
};

void MergeWalCounters(wal::Counters* a, const wal::Counters& b) {
  a->perf_logger.Merge(b.perf_logger);
  a->append_bytes.Merge(b.append_bytes);
  a->appends.Merge(b.appends);
  a->largest_append.Merge(b.largest_append);
}

}  // namespace

// Folds b into a, field by field. A counter newly added to the structs has to be merged here or in
// MergeWalCounters, or totals over several slots would show only the first slot's.
void MergeSlotCounters(SlotCounters* a, const SlotCounters& b) {
  a->read_logger.Merge(b.read_logger);
  a->read_counters.Merge(b.read_counters);
  a->write_logger.Merge(b.write_logger);
  MergeWalCounters(&a->wal, b.wal);
}

int IterateWorkersPerf(scheduler::Scheduler* workers, WorkerPerfFn fn, uint32_t limit_ms) {
  const int count = ThreadCounters::GetThreadCount();
  if (count <= 0) return 0;
  return std::make_shared<WorkerIterator>(workers, std::move(fn), limit_ms, count)->Run();
}

int IterateSlotsPerf(scheduler::Scheduler* workers, const SlotService& slots, SlotPerfFn fn, uint32_t limit_ms) {
  return std::make_shared<SlotIterator>(workers, slots, std::move(fn), limit_ms)->Run();
}

int GetSlotsPerf(scheduler::Scheduler* workers, const SlotService& slots, SlotCounters* total) {
  TOLM_ASSERT(total);
  // The sum lives with the closures; the caller copies it out once they
  // can no longer write it.
  struct Sum {
    common::Mutex mu;
    bool any GUARDED_BY(mu) = false;
    SlotCounters counters GUARDED_BY(mu);
  };
  auto sum = std::make_shared<Sum>();
  const int rc = IterateSlotsPerf(
      workers, slots,
      [sum](SlotCounters* c, int /*worker*/, bool first) {
        common::MutexLock l(sum->mu);
        if (first) {
          sum->counters = *c;
        } else {
          MergeSlotCounters(&sum->counters, *c);
        }
        sum->any = true;
      },
      static_cast<uint32_t>(CollectWait().count()));
  common::MutexLock l(sum->mu);
  // On a timeout the part gathered so far is still handed over along with the error code. If no
  // slot was visited, total keeps what it held.
  if (sum->any) *total = sum->counters;
  return rc;
}

// Merges the slot's counters into what the caller already has instead of replacing it, and leaves
// that alone on failure. The closure looks the slot up again on the worker, since it may be gone
// by then.
int GetSlotPerf(scheduler::Scheduler* workers, const SlotService& slots, int slot_sn, SlotCounters* counters) {
  bool _counters = counters != nullptr;
  TOLM_ASSERT(_counters);
  size_t worker = 0;
  if (!slots.GetSlotIoWorker(slot_sn, &worker)) return -error::kErrorSSSlotNotFound;
  struct HandOff {
    common::Mutex mu;
    common::CondVar cv;
    bool set GUARDED_BY(mu) = false;
    int code GUARDED_BY(mu) = 0;
    SlotCounters copy GUARDED_BY(mu);
  };
  auto hand_off = std::make_shared<HandOff>();
  const SlotService* service = &slots;
  if (!PostToWorker(workers, worker, [service, slot_sn, hand_off] {
        std::shared_ptr<Slot> slot;
        const int code = service->GetSlot(slot_sn, &slot);
        common::MutexLock l(hand_off->mu);
        // Already true only if the caller gave up, and then nobody reads the copy.
        if (hand_off->set) return;
        if (code == 0 && slot->counters) hand_off->copy = *slot->counters;
        hand_off->code = code;
        hand_off->set = true;
        hand_off->cv.notify_all();
      })) {
    return kErrCanceled;
  }
  common::MutexLock l(hand_off->mu);
  if (!hand_off->cv.wait_for(l, CollectWait(),
                             [&]() EXCLUSIVE_LOCKS_REQUIRED(hand_off->mu) { return hand_off->set; })) {
    hand_off->set = true;  // a late closure finds the answer taken
    return kErrTimedOut;
  }
  if (hand_off->code == 0) MergeSlotCounters(counters, hand_off->copy);
  return hand_off->code;
}

std::chrono::milliseconds CollectWait() { return std::chrono::milliseconds(s_collect_wait_ms.load()); }

void SetCollectWait(std::chrono::milliseconds limit) {
  int64_t ms = limit.count();
  if (ms <= 0) ms = kDefaultCollectWaitMs;
  // GetSlotsPerf narrows the wait to uint32. Without the cap, 4294967296 ms would turn into 0 and
  // its walk would expire at once.
  s_collect_wait_ms.store(std::min(ms, kMaxCollectWaitMs));
}

int CollectNetwork(std::string* out) {
  *out = network::GlobalDumpStat();
  return 0;
}

// The dumps and the reset work on the worker's thread-local data, so they must run there. The
// caller's string is written only on success.
int CollectNetwork(scheduler::Scheduler* workers, int worker, std::string* out) {
  auto sync = std::make_shared<common::Synchronize<std::string>>();
  if (worker < 0 || !PostToWorker(workers, static_cast<size_t>(worker), [sync] {
        std::string text = network::TlsDumpPerfTable() + "\n" + network::TlsDumpStat();
        network::TlsResetPerf();
        sync->SetValue(std::move(text));
      })) {
    return kErrCanceled;
  }
  auto [value, timed_out] = sync->WaitForValue(CollectWait());
  if (timed_out) {
    sync->Stop();
    return kErrTimedOut;
  }
  if (!value) return kErrCanceled;
  *out = std::move(*value);
  return 0;
}

namespace {

// The vector form's shared texts: one cell per worker, each on its own cache
// line, filled by the workers and moved out by the caller under mu.
class NetworkCollection {
 public:
  explicit NetworkCollection(size_t n) : size_(n), cells_(n) {}

  void CollectTls(size_t worker) {
    if (worker >= size_) return;
    std::string text = network::TlsDumpPerfTable() + network::TlsDumpStat();
    network::TlsResetPerf();
    common::MutexLock l(mu_);
    cells_[worker].text = std::move(text);
    if (++answered_ == cells_.size()) cv_.notify_all();
  }

  int Wait(std::vector<std::string>* out) {
    common::MutexLock l(mu_);
    // All or nothing: on a timeout the caller gets no text, even from workers that did answer. On
    // success the texts are appended in worker order.
    if (!cv_.wait_for(l, CollectWait(), [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return answered_ == cells_.size(); }))
      return kErrTimedOut;
    for (Cell& c : cells_) out->push_back(std::move(c.text));
    return 0;
  }

 private:
  struct alignas(64) Cell {
    std::string text;
  };
  const size_t size_;
  common::Mutex mu_;
  common::CondVar cv_;
  std::vector<Cell> cells_ GUARDED_BY(mu_);
  size_t answered_ GUARDED_BY(mu_) = 0;
};

}  // namespace

// Posts to the workers before waiting, so they can dump side by side within one CollectWait.
int CollectNetwork(scheduler::Scheduler* workers, std::vector<std::string>* per_worker_dump) {
  TOLM_ASSERT(per_worker_dump);
  const int n = ThreadCounters::GetThreadCount();
  if (n <= 0) return 0;
  auto collection = std::make_shared<NetworkCollection>(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const size_t worker = static_cast<size_t>(i);
    // After one refused post the count of answers could never reach n, so there is no point in
    // waiting. Closures already posted keep the collection alive until they have run.
    if (!PostToWorker(workers, worker, [collection, worker] { collection->CollectTls(worker); })) return kErrTimedOut;
  }
  return collection->Wait(per_worker_dump);
}

}  // namespace zelbo::tolm::kv::qn::perf
