// The server's one queue of slot jobs: jobs run one at a time, server-wide,
// in the order added, each on its slot's I/O worker; a job that cannot
// finish yet runs again 11 ms later. Also the server-wide count of regions
// loading, bounded by ss_region_loading_concurrency.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/mutex.h"
#include "kv/quarnode/ratelimit/ratelimit.h"

namespace zelbo::tolm::common {
class TimedExecutor;
}  // namespace zelbo::tolm::common

namespace zelbo::tolm::kv::qn {

class SequentialSlotJobs : public std::enable_shared_from_this<SequentialSlotJobs> {
 public:
  // One attempt of a job: true once it finished, false to run again later.
  using JobFunction = std::function<bool()>;

  // Where jobs and retries run; tests replace them. Each answers false when
  // it refused the closure (destroyed unrun).
  struct Runners {
    // Onto I/O worker `worker` (the scheduler key).
    std::function<bool(int32_t worker, std::function<void()>)> post_worker;
    // Runs `fn` once, `delay_ms` from now, off the calling thread.
    std::function<bool(int64_t delay_ms, std::function<void()>)> run_after;
    // The limit of regions loading at once; null: ss_region_loading_concurrency.
    std::shared_ptr<const common::sync::ConcurrencyLimit> limit;

    // The regions' I/O workers and `timer` (null: every delay refused).
    static Runners Builtin(common::TimedExecutor* timer = nullptr);
  };

  static constexpr int64_t kRetryDelayMs = 11;

  // Always held through a shared pointer (posted jobs and retries hold it).
  explicit SequentialSlotJobs(Runners runners = Runners::Builtin());
  SequentialSlotJobs(const SequentialSlotJobs&) = delete;
  SequentialSlotJobs& operator=(const SequentialSlotJobs&) = delete;

  // Queues a job of `slot_sn` at the tail and starts it when the queue was
  // empty. The slot must not have a job queued (else the process stops).
  void AddSlotJob(int32_t slot_sn, int32_t worker, JobFunction job);
  // Takes the slot's job out of the queue; a running attempt finishes and
  // the next job starts right after it.
  void RemoveSlot(int32_t slot_sn);

  // One region-load place: true when taken. Never waits.
  bool TryInc();
  // Gives a place back.
  void Dec();
  int64_t Concurrency() const { return loading_count_.load(); }

 private:
  struct Job {
    int32_t slot_sn = 0;
    int32_t worker = 0;
    JobFunction fn;
    std::atomic<bool> removed{false};
  };

  // mutex_ held.
  void TryDoJob() EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void JobDone(const std::shared_ptr<Job>& job, bool finished);
  void RunJobs();
  void RunJobsLater();
  int64_t Limit() const;

  const Runners runners_;
  common::Mutex mutex_;
  int32_t running_slot_ GUARDED_BY(mutex_) = 0;
  std::deque<std::shared_ptr<Job>> jobs_queue_ GUARDED_BY(mutex_);
  region::LoadingConcurrencyLimit loading_limit_;
  std::atomic<int64_t> loading_count_{0};
};

}  // namespace zelbo::tolm::kv::qn
