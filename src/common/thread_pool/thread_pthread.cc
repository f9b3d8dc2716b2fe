/*
 * Runs one pool thread and the queues that feed it. A submitter pushes an entry on the normal or
 * high-priority queue and posts work_sem_; Loop drains both queues, stamps its heartbeat after
 * each task, then sleeps on the semaphore. The thread is detached, so Stop wakes the loop and
 * waits on quit_sem_, which Exit posts, instead of joining. The heartbeat, the running and waiting
 * flags, the id and the handle share time_lock_, so that SignalIfStuck can judge them together.
 */
#include "common/thread_pool/thread_pthread.h"

#include <sched.h>
#include <signal.h>

#include <boost/lockfree/queue.hpp>
#include <boost/lockfree/spsc_queue.hpp>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "common/executor/os_thread.h"
#include "common/sysutils.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

struct ThreadWorkFifo::Ring
    : boost::lockfree::spsc_queue<ThreadWorkerEntryT, boost::lockfree::capacity<ThreadWorkQueue::kCapacity>> {};

// With a compile-time capacity the nodes sit inside the object, so allocating a Queue is what
// allocates them. Several producers may push at once, which Ring does not allow.
struct ThreadWorkCASQueue::Queue
    : boost::lockfree::queue<ThreadWorkerEntryT, boost::lockfree::capacity<ThreadWorkQueue::kCapacity>> {};

ThreadWorkFifo::ThreadWorkFifo() : ring_(new Ring) {}
ThreadWorkFifo::~ThreadWorkFifo() { delete ring_; }

int ThreadWorkFifo::Pop(ThreadWorkerEntryT* out) {
  if (!ring_->pop(*out)) {
    return -2;
  }
  count_.fetch_sub(1, std::memory_order_relaxed);
  return 0;
}

int ThreadWorkFifo::Push(const ThreadWorkerEntryT& entry) {
  if (!ring_->push(entry)) {
    return -2;
  }
  // Counted after the push, so the consumer may pop and subtract before this line adds: the count
  // is approximate while the queue is in use.
  count_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Must not run while another thread pushes or pops.
void ThreadWorkFifo::reset() {
  ring_->reset();
  count_.store(0, std::memory_order_relaxed);
}

ThreadWorkCASQueue::ThreadWorkCASQueue() = default;
ThreadWorkCASQueue::~ThreadWorkCASQueue() { delete queue_.load(std::memory_order_acquire); }

// Returns the nodes, made on first use, or null when memory runs out, which Push reports as -2
// like a full queue. A producer that loses the race finds the winner's pointer in q after the
// failed exchange and frees its own set. The strong form matters: a spurious failure could leave q
// null.
ThreadWorkCASQueue::Queue* ThreadWorkCASQueue::Nodes() {
  Queue* q = queue_.load(std::memory_order_acquire);
  if (q != nullptr) return q;
  auto* made = new (std::nothrow) Queue;
  if (made == nullptr) return nullptr;
  // Producers racing on the first push: one set of nodes wins.
  if (queue_.compare_exchange_strong(q, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
  delete made;
  return q;
}

int ThreadWorkCASQueue::Pop(ThreadWorkerEntryT* out) {
  Queue* q = queue_.load(std::memory_order_acquire);
  if (q == nullptr || !q->pop(*out)) {
    return -2;
  }
  count_.fetch_sub(1, std::memory_order_relaxed);
  return 0;
}

int ThreadWorkCASQueue::Push(const ThreadWorkerEntryT& entry) {
  Queue* q = Nodes();
  if (q == nullptr || !q->bounded_push(entry)) {
    return -2;
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// --- RatelimitState -------------------------------------------------------

RatelimitState::RatelimitState(int32_t interval, int32_t burst_max) : interval_secs(interval), burst(burst_max) {}

RatelimitState::~RatelimitState() = default;

// Refusals are reported by the first call after the window has ended, so the count waits until
// someone calls again. A window_start_secs of 0 marks a limiter whose first window has not begun.
bool RatelimitRSAt(RatelimitState* rs, const char* func, int line, int64_t now_secs) {
  MutexLock lock(rs->lock);
  if (rs->interval_secs == 0) return true;
  if (rs->window_start_secs == 0) {
    rs->window_start_secs = now_secs;
  }
  int32_t report = 0;
  if (now_secs - rs->interval_secs - rs->window_start_secs > 0) {
    report = rs->suppressed;
    rs->suppressed = 0;
    rs->window_start_secs = now_secs;
    rs->passed = 0;
  }
  bool allowed = false;
  if (rs->burst != 0 && rs->passed < rs->burst) {
    ++rs->passed;
    allowed = true;
  } else {
    ++rs->suppressed;
  }
  lock.unlock();
  // Logged outside the spin lock.
  if (report != 0) {
    TLOG_INFO(common_logger, "{}:{} {} callbacks suppressed.", func, line, report);
  }
  return allowed;
}

bool RatelimitRS(RatelimitState* rs, const char* func, int line) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return RatelimitRSAt(rs, func, line, ts.tv_sec);
}

// --- Thread ---------------------------------------------------------------

Thread::Thread() = default;

// Does not stop the thread: Stop must have returned first, because the loop uses the queues and
// semaphores until it exits. The flags keep sem_destroy off semaphores that Start never
// initialised.
Thread::~Thread() {
  delete high_queue_;
  delete normal_queue_;
  if (work_sem_ok_) {
    sem_destroy(&work_sem_);
  }
  if (quit_sem_ok_) {
    sem_destroy(&quit_sem_);
  }
}

int Thread::QueueInit(bool use_fifo) {
  delete high_queue_;
  delete normal_queue_;
  if (use_fifo) {
    high_queue_ = new ThreadWorkFifo();
    normal_queue_ = new ThreadWorkFifo();
  } else {
    high_queue_ = new ThreadWorkCASQueue();
    normal_queue_ = new ThreadWorkCASQueue();
  }
  high_queue_->reset();
  normal_queue_->reset();
  return 0;
}

int Thread::Start(bool use_fifo, uint32_t cpu) {
  // Stored before the thread exists, because Loop reads it to bind itself.
  cpu_idx_ = static_cast<int32_t>(cpu);
  return Start(use_fifo);
}

int Thread::Start(bool use_fifo) {
  use_fifo_ = use_fifo;
  QueueInit(use_fifo);
  if (sem_init(&work_sem_, 0, 0) != 0) {
    TLOG_ERROR(common_logger, "Init semaphore failed.");
    return -3;
  }
  work_sem_ok_ = true;
  if (sem_init(&quit_sem_, 0, 0) != 0) {
    TLOG_ERROR(common_logger, "Init semaphore failed.");
    return -3;
  }
  quit_sem_ok_ = true;
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    TLOG_ERROR(common_logger, "Clock_gettime failed.");
    std::exit(1);
  }
  {
    MutexLock lock(time_lock_);
    // Gives the watchdog a real starting point for a thread that has not stamped its heartbeat
    // yet.
    last_running_ = now;
    running_ = true;  // before the thread exists, so its exit always wins
  }
  pthread_t handle;
  if (pthread_create(&handle, nullptr, &Thread::ThreadProcess, this) != 0) {
    {
      MutexLock lock(time_lock_);
      running_ = false;
    }
    TLOG_ERROR(common_logger, "create thread failed.");
    return -3;
  }
  {
    MutexLock lock(time_lock_);
    thread_ = handle;
  }
  // Set only once the thread exists: Stop waits for a post that nobody else would give.
  started_ = true;
  return 0;
}

int Thread::SubmitFuncAsync(void (*func)(void*), void* arg, bool high) {
  ThreadWorkQueue* q = high ? high_queue_ : normal_queue_;
  if (q->Push(ThreadWorkerEntryT{func, arg}) != 0) {
    return -2;
  }
  // The push comes first, so a woken thread finds the entry. A post that lands between the loop's
  // last empty Pop and its sem_wait is kept by the semaphore, and the wait returns at once.
  NotifyWork();
  return 0;
}

bool Thread::ThreadDequeueInPriority(ThreadWorkQueue* first, ThreadWorkQueue* second, ThreadWorkerEntryT* out) {
  if (first->Pop(out) == 0 || second->Pop(out) == 0) {
    ++dequeue_cnt_;
    return true;
  }
  return false;
}

bool Thread::GetFuncEntry(ThreadWorkerEntryT* out) {
  // Counts successful dequeues. With both queues filled, counts 33 to 47 take high-priority tasks
  // and 48 takes a normal one, so a steady high-priority load cannot starve the normal queue.
  if (dequeue_cnt_ % 16 != 0) {
    return ThreadDequeueInPriority(high_queue_, normal_queue_, out);
  }
  return ThreadDequeueInPriority(normal_queue_, high_queue_, out);
}

int Thread::GetTaskCnt() { return normal_queue_->GetShardCnt() + high_queue_->GetShardCnt(); }

// Blocks without a time limit and starts over when a signal interrupts the wait.
int Thread::WaitTimeout() {
  while (sem_wait(&work_sem_) != 0) {
  }
  return 0;
}

int Thread::NotifyWork() { return sem_post(&work_sem_); }

int Thread::NotifyQuit() { return sem_post(&quit_sem_); }

int Thread::Stop() {
  // Exit posts quit_sem_ once, so waiting for it a second time would never end.
  if (!started_ || quit_seen_) {
    return 0;
  }
  // Set before the wake-up; the other way round the loop could wake, still read false and go back
  // to sleep.
  should_stop_.store(true);
  NotifyWork();
  int ret;
  while ((ret = sem_wait(&quit_sem_)) != 0 && errno == EINTR) {
  }
  quit_seen_ = true;
  return ret;
}

void Thread::FeedWatchdog() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    TLOG_ERROR(common_logger, "Clock_gettime failed.");
    std::exit(1);
  }
  MutexLock lock(time_lock_);
  last_running_ = now;
}

void Thread::last_running_time(timespec* out) {
  MutexLock lock(time_lock_);
  *out = last_running_;
}

uint32_t Thread::pid() {
  MutexLock lock(time_lock_);
  return pid_;
}

void Thread::SetPid(uint32_t pid) {
  MutexLock lock(time_lock_);
  pid_ = pid;
}

void Thread::thread_id(pthread_t* tid) {
  TOLM_ASSERT(tid != nullptr);
  MutexLock lock(time_lock_);
  *tid = thread_;
}

bool Thread::running() {
  MutexLock lock(time_lock_);
  return running_;
}

void Thread::SetWaiting(bool waiting) {
  MutexLock lock(time_lock_);
  waiting_ = waiting;
}

bool Thread::waiting() {
  MutexLock lock(time_lock_);
  return waiting_;
}

// last is the heartbeat the caller judged. The caller logs before it signals, and a thread that
// finished its task meanwhile carries a new stamp and is spared.
bool Thread::SignalIfStuck(int sig, const timespec& last) {
  bool sent = false;
  MutexLock lock(time_lock_);
  // While running_ holds under this lock the thread has not returned from its
  // start routine, so the handle still names it.
  if (running_ && !waiting_ && last_running_.tv_sec == last.tv_sec && last_running_.tv_nsec == last.tv_nsec) {
    sent = pthread_kill(thread_, sig) == 0;
  }
  return sent;
}

void Thread::Exit() {
  {
    MutexLock lock(time_lock_);
    running_ = false;
  }
  // Comes last: once Stop has seen this post, the owner may delete the object.
  NotifyQuit();
}

void* Thread::ThreadProcess(void* self) {
  static_cast<Thread*>(self)->Loop();
  return nullptr;
}

void Thread::Loop() {
  pthread_detach(pthread_self());
  SetPid(static_cast<uint32_t>(sysutils::GetTid()));
  std::string name = "tolm_t_all";
  if (cpu_idx_ != -1) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // An index outside the range leaves the set empty; the kernel refuses an empty set, so the
    // thread ends through the error path below.
    if (cpu_idx_ >= 0 && cpu_idx_ < CPU_SETSIZE) {
      CPU_SET(cpu_idx_, &set);
    }
    if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) {
      TLOG_ERROR(common_logger, "Bond thread to CPU#{} failed.", cpu_idx_);
      // Ends at once; Stop must still find quit_sem_ posted.
      Exit();
      return;
    }
    TLOG_DEBUG(common_logger, "Bond thread to CPU#{} success.", cpu_idx_);
    name = "tolm_t_" + std::to_string(cpu_idx_);
  }
  os_thread::SetSelfName(name);

  // One limiter for every pool thread of the process; never destroyed, since
  // detached threads may outlive static destruction.
  static RatelimitState* backlog_limit = new RatelimitState(60, 1);
  while (!should_stop_.load()) {
    ThreadWorkerEntryT entry;
    while (GetFuncEntry(&entry)) {
      int left = GetTaskCnt();
      // The entry in hand is no longer counted. Testing left first keeps an empty backlog from
      // using up the one message per 60 seconds.
      if (left != 0 && RatelimitRS(backlog_limit, "ThreadProcess", 198)) {
        TLOG_INFO(common_logger, "Thread#{} task cnt: {} exceed.", pid(), left);
      }
      entry.func(entry.arg);
      FeedWatchdog();
    }
    SetWaiting(true);
    // Posts can outnumber sleeps: three tasks submitted while the thread is busy and drained in
    // one pass leave three posts, so the next three waits return at once and find nothing to run.
    WaitTimeout();
    SetWaiting(false);
    FeedWatchdog();
  }
  Exit();
}

}  // namespace zelbo::tolm::common
