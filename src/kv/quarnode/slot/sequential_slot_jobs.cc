/*
 * Drives a queue of slot jobs by posting only the head job to its worker and going on when that
 * attempt reports back. AddSlotJob starts a job through TryDoJob; the posted closure calls it
 * without mutex_ held, then JobDone either moves on to the next job or arms the timer, which comes
 * back through RunJobs. An unfinished job stays at the head, so the jobs behind it wait. mutex_
 * guards the queue and running_slot_, while the count of loading regions is atomic and changes
 * outside the lock.
 */
#include "kv/quarnode/slot/sequential_slot_jobs.h"

#include <chrono>
#include <utility>

#include "common/executor/timed_executor.h"
#include "common/mutex.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

SequentialSlotJobs::Runners SequentialSlotJobs::Runners::Builtin(common::TimedExecutor* timer) {
  Runners r;
  r.post_worker = [](int32_t worker, std::function<void()> fn) {
    scheduler::Scheduler* s = region::WorkerScheduler();
    return s != nullptr && s->Schedule(static_cast<size_t>(worker), __FILE__, __LINE__, std::move(fn));
  };
  r.run_after = [timer](int64_t delay_ms, std::function<void()> fn) {
    if (timer == nullptr) return false;
    const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    return timer->DoExecuteAt(__FILE__, __LINE__, when, std::move(fn)) != 0;
  };
  return r;
}

SequentialSlotJobs::SequentialSlotJobs(Runners runners) : runners_(std::move(runners)) {}

int64_t SequentialSlotJobs::Limit() const { return runners_.limit ? runners_.limit->Limit() : loading_limit_.Limit(); }

void SequentialSlotJobs::AddSlotJob(int32_t slot_sn, int32_t worker, JobFunction job) {
  common::MutexLock l(mutex_);
  auto iter = jobs_queue_.begin();
  while (iter != jobs_queue_.end() && (*iter)->slot_sn != slot_sn) ++iter;
  TOLM_ASSERT(iter == jobs_queue_.end());
  auto j = std::make_shared<Job>();
  j->slot_sn = slot_sn;
  j->worker = worker;
  j->fn = std::move(job);
  jobs_queue_.push_back(std::move(j));
  if (jobs_queue_.size() == 1) TryDoJob();
}

void SequentialSlotJobs::TryDoJob() {
  // A refused post drops its job and tries the next, so that one stopped
  // worker never stalls every later slot.
  while (running_slot_ <= 0 && !jobs_queue_.empty()) {
    std::shared_ptr<Job> job = jobs_queue_.front();
    // Zero or less reads as idle in the loop condition, so slot numbers must be positive for jobs
    // to stay one at a time.
    running_slot_ = job->slot_sn;
    auto run = [self = shared_from_this(), job] {
      const bool finished = job->fn();
      self->JobDone(job, finished);
    };
    // Called with mutex_ held: the runner must not run the closure inside this call, since JobDone
    // takes mutex_ itself.
    if (runners_.post_worker(job->worker, std::move(run))) return;
    TLOG_ERROR(slot_logger, "slot={} job: worker={} refused it, dropped.", job->slot_sn, job->worker);
    running_slot_ = 0;
    job->removed.store(true);
    jobs_queue_.pop_front();
  }
}

void SequentialSlotJobs::JobDone(const std::shared_ptr<Job>& job, bool finished) {
  common::MutexLock l(mutex_);
  if (running_slot_ == job->slot_sn) running_slot_ = 0;
  if (finished || job->removed.load()) {
    // RemoveSlot may have erased this job already; the front is then the next job, not yet run,
    // and must not be popped.
    if (!jobs_queue_.empty() && jobs_queue_.front() == job) jobs_queue_.pop_front();
    TryDoJob();
    return;
  }
  RunJobsLater();
}

void SequentialSlotJobs::RunJobsLater() {
  if (runners_.run_after(kRetryDelayMs, [self = shared_from_this()] { self->RunJobs(); })) return;
  // No timer any more (the server stops): nothing runs the head job again.
  TLOG_WARN(slot_logger, "slot jobs: the timer refused the retry.");
}

void SequentialSlotJobs::RunJobs() {
  const int64_t limit = Limit();
  if (limit > 0 && loading_count_.load() >= limit) {
    RunJobsLater();
    return;
  }
  common::MutexLock l(mutex_);
  TryDoJob();
}

void SequentialSlotJobs::RemoveSlot(int32_t slot_sn) {
  common::MutexLock l(mutex_);
  for (auto it = jobs_queue_.begin(); it != jobs_queue_.end(); ++it) {
    if ((*it)->slot_sn != slot_sn) continue;
    (*it)->removed.store(true);
    jobs_queue_.erase(it);
    return;
  }
}

bool SequentialSlotJobs::TryInc() {
  // Adding before checking keeps two callers from both taking the last place. With limit 2,
  // callers that see 0 and 1 pass; one that sees 2 takes its add back.
  const int64_t old = loading_count_.fetch_add(1);
  const int64_t limit = Limit();
  if (limit <= 0 || old < limit) return true;
  loading_count_.fetch_sub(1);
  return false;
}

void SequentialSlotJobs::Dec() { loading_count_.fetch_sub(1); }

}  // namespace zelbo::tolm::kv::qn
