// One thread of the pthread pool: two bounded work queues (high-priority and
// normal), a semaphore to sleep on, and a heartbeat the pool's watchdog reads.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "common/mutex.h"

namespace zelbo::tolm::common {

// One task: `func(arg)`.
struct ThreadWorkerEntryT {
  void (*func)(void*);
  void* arg;
};

// A bounded queue of tasks.
class ThreadWorkQueue {
 public:
  virtual ~ThreadWorkQueue() = default;
  // 0 after copying the oldest entry to *out, -2 when empty.
  virtual int Pop(ThreadWorkerEntryT* out) = 0;
  // 0 after queueing a copy, -2 when full (nothing queued).
  virtual int Push(const ThreadWorkerEntryT& entry) = 0;
  // Entries queued; may briefly lag the queue.
  virtual int GetShardCnt() = 0;
  virtual void reset() = 0;

  static constexpr int kCapacity = 32768;
};

// Wait-free ring for one producer and one consumer.
class ThreadWorkFifo : public ThreadWorkQueue {
 public:
  ThreadWorkFifo();
  ~ThreadWorkFifo() override;
  int Pop(ThreadWorkerEntryT* out) override;
  int Push(const ThreadWorkerEntryT& entry) override;
  int GetShardCnt() override { return count_.load(std::memory_order_relaxed); }
  // Empties the ring; only while nobody pushes or pops.
  void reset() override;

 private:
  struct Ring;
  Ring* ring_;
  std::atomic<int32_t> count_{0};
};

// Lock-free multi-producer, multi-consumer queue with every node
// preallocated. The nodes (2 MiB, written when made) are made at the first
// push: most pool threads of a process never get a task, and a process of
// 56 pool threads would otherwise write 224 MiB before it starts.
class alignas(64) ThreadWorkCASQueue : public ThreadWorkQueue {
 public:
  ThreadWorkCASQueue();
  ~ThreadWorkCASQueue() override;
  int Pop(ThreadWorkerEntryT* out) override;
  // -2 also when the nodes cannot be made.
  int Push(const ThreadWorkerEntryT& entry) override;
  int GetShardCnt() override { return count_.load(std::memory_order_relaxed); }
  void reset() override {}
  // Whether the nodes exist (a push happened).
  bool HasNodes() const { return queue_.load(std::memory_order_acquire) != nullptr; }

 private:
  struct Queue;
  Queue* Nodes();

  std::atomic<Queue*> queue_{nullptr};
  std::atomic<int32_t> count_{0};
};

// A pool thread. Submitters push into its queues and post its semaphore; the
// thread drains the queues, stamping its heartbeat after every task and
// every wake-up.
class Thread {
 public:
  Thread();
  // Neither stops nor joins the thread: Stop must have returned.
  ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Creates the queues (single-producer rings when `use_fifo`, else
  // multi-producer queues), the semaphores and the lock, stamps the
  // heartbeat and starts the thread. 0, or -3 on failure.
  int Start(bool use_fifo);
  // The same, the thread binding itself to `cpu`.
  int Start(bool use_fifo, uint32_t cpu);

  int QueueInit(bool use_fifo);

  // Queues func(arg) (high-priority queue when `high`) and wakes the thread;
  // -2 when that queue is full (nothing queued, nobody woken).
  int SubmitFuncAsync(void (*func)(void*), void* arg, bool high);

  // Takes the next entry: the high-priority queue first, except on every
  // 16th successful dequeue, which tries the normal queue first.
  bool GetFuncEntry(ThreadWorkerEntryT* out);
  bool ThreadDequeueInPriority(ThreadWorkQueue* first, ThreadWorkQueue* second, ThreadWorkerEntryT* out);
  int GetTaskCnt();

  // Sleeps on the work semaphore until it is posted.
  int WaitTimeout();
  int NotifyWork();

  // Asks the thread to leave its loop and waits until it has. Entries still
  // queued are not run. Returns at once for a thread that never started, and
  // when called again. Never from the thread itself.
  int Stop();
  int NotifyQuit();

  void FeedWatchdog();
  void last_running_time(timespec* out);
  uint32_t pid();
  void SetPid(uint32_t pid);
  void thread_id(pthread_t* tid);
  int32_t cpu_idx() const { return cpu_idx_; }
  bool should_stop() const { return should_stop_.load(); }

  // True from a successful Start until the thread leaves its loop (or ends
  // because it could not bind to its CPU).
  bool running();

  // True while the thread sleeps for work, between tasks: it is idle, not
  // stuck, however late the scheduler wakes it.
  bool waiting();

  // Sends `sig` to the thread only while it is still in its loop, not
  // waiting for work, and its heartbeat is still `last` (it has not moved on
  // since the caller looked). True when the signal was sent.
  bool SignalIfStuck(int sig, const timespec& last);

 private:
  static void* ThreadProcess(void* self);
  void Loop();
  // Marks the thread ended and posts quit_sem_; the last touch of `this` by
  // the thread.
  void Exit();
  void SetWaiting(bool waiting);

  // The thread's state the watchdog reads from other threads.
  SpinLock time_lock_;

  ThreadWorkQueue* high_queue_ = nullptr;
  ThreadWorkQueue* normal_queue_ = nullptr;
  bool use_fifo_ = false;
  pthread_t thread_ GUARDED_BY(time_lock_){};
  uint32_t pid_ GUARDED_BY(time_lock_) = 0;
  int32_t cpu_idx_ = -1;
  sem_t work_sem_{};
  sem_t quit_sem_{};
  std::atomic<bool> should_stop_{false};
  timespec last_running_ GUARDED_BY(time_lock_){};
  uint32_t dequeue_cnt_ = 1;

  bool work_sem_ok_ = false;
  bool quit_sem_ok_ = false;
  bool started_ = false;    // pthread_create succeeded
  bool quit_seen_ = false;  // Stop has consumed quit_sem_
  bool running_ GUARDED_BY(time_lock_) = false;
  bool waiting_ GUARDED_BY(time_lock_) = false;
};

// Rate limiting of the pool's backlog message.
struct RatelimitState {
  RatelimitState(int32_t interval, int32_t burst_max);
  ~RatelimitState();
  RatelimitState(const RatelimitState&) = delete;
  RatelimitState& operator=(const RatelimitState&) = delete;

  int32_t interval_secs;  // 0 turns limiting off
  int32_t burst;          // messages allowed per interval
  SpinLock lock;
  int32_t passed GUARDED_BY(lock) = 0;
  int32_t suppressed GUARDED_BY(lock) = 0;
  int64_t window_start_secs GUARDED_BY(lock) = 0;
};

// True when the caller may emit its message. At the start of a new window
// with refused calls behind it, logs "<func>:<line> <n> callbacks
// suppressed.".
bool RatelimitRS(RatelimitState* rs, const char* func, int line);
// The same with an explicit monotonic time in seconds.
bool RatelimitRSAt(RatelimitState* rs, const char* func, int line, int64_t now_secs);

}  // namespace zelbo::tolm::common
