// A fixed-size pool of pthreads for fire-and-forget function-pointer tasks,
// with two priorities per thread and a watchdog that aborts the process when
// a pool thread stays inside one task too long.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/executor/safe_timer.h"
#include "common/thread_pool/thread_pthread.h"

namespace zelbo::tolm::common {

class ThreadPool {
 public:
  virtual ~ThreadPool() = default;

  // Round-robin over the pool's threads. 0 queued; -2 the queue is full;
  // -4 the pool is not initialised.
  virtual int TPSubmitAsync(void (*func)(void*), void* arg) = 0;
  virtual int TPSubmitAsyncHighPri(void (*func)(void*), void* arg) = 0;
  // To thread `index`; -4 ("Invalid Param.") when index >= thread count.
  virtual int TPSubmitAsync(uint32_t index, void (*func)(void*), void* arg) = 0;
  virtual int TPSubmitAsyncHighPri(uint32_t index, void (*func)(void*), void* arg) = 0;

  // Stops every thread (waiting for each); tasks still queued are not run.
  virtual int TPStop() = 0;

  // TPInit with timeout_secs 0: the watchdog threshold comes from the
  // configuration key thread_timeout_secs.
  bool TPInit(uint32_t thread_cnt, uint64_t cpu_mask, bool use_fifo) {
    return TPInit(thread_cnt, cpu_mask, 0, use_fifo);
  }
  // Starts `thread_cnt` unbound threads, or, when `cpu_mask` is not 0, one
  // thread pinned to each CPU of the mask (thread_cnt is then ignored), and
  // arms the watchdog. `use_fifo` picks single-producer rings (at most one
  // submitting thread per pool thread at a time) over multi-producer queues.
  // The watchdog aborts the process once a thread has stayed inside one task
  // for `timeout_secs` whole seconds (0: the configured thread_timeout_secs;
  // a threshold of 0 there disables it). Idle threads are woken about once a
  // second, so a threshold of 1 would also catch them. Called once.
  virtual bool TPInit(uint32_t thread_cnt, uint64_t cpu_mask, uint32_t timeout_secs, bool use_fifo) = 0;

  // A new, uninitialised pool owned by the caller.
  static ThreadPool* TreadPoolFactory();
  // Deletes the pool; null is ignored.
  static void ThreadPoolDestroy(ThreadPool* pool);
};

class ThreadPoolPthread : public ThreadPool {
 public:
  ThreadPoolPthread();
  // Stops the threads if TPStop has not, then shuts the watchdog down.
  ~ThreadPoolPthread() override;

  using ThreadPool::TPInit;
  bool TPInit(uint32_t thread_cnt, uint64_t cpu_mask, uint32_t timeout_secs, bool use_fifo) override;
  int TPSubmitAsync(void (*func)(void*), void* arg) override;
  int TPSubmitAsyncHighPri(void (*func)(void*), void* arg) override;
  int TPSubmitAsync(uint32_t index, void (*func)(void*), void* arg) override;
  int TPSubmitAsyncHighPri(uint32_t index, void (*func)(void*), void* arg) override;
  int TPStop() override;

  // One watchdog pass over every thread, then arms the next pass.
  void WatchDog();
  // Logs the kernel stack of thread `tid` when /proc lets us read it.
  static void StackTrace(unsigned long tid);

  uint32_t thread_cnt() const { return thread_cnt_; }
  uint64_t thread_timeout_secs() const { return thread_timeout_secs_.load(); }
  // Replaces the watchdog threshold after TPInit; 0 disables the watchdog, as
  // a configured 0 does.
  void set_thread_timeout_secs(uint64_t secs) { thread_timeout_secs_.store(secs); }
  Thread* thread(uint32_t i) { return i < thread_cnt_ ? &threads_[i] : nullptr; }

 private:
  int Submit(uint32_t index, void (*func)(void*), void* arg, bool high);
  int SubmitRoundRobin(void (*func)(void*), void* arg, bool high);

  uint32_t thread_cnt_ = 0;
  uint64_t cpu_mask_ = 0;
  bool use_fifo_ = false;
  std::atomic<uint64_t> thread_timeout_secs_{120};  // read by the watchdog pass
  SafeTimer timer_;
  std::atomic<uint32_t> next_thread_{0};
  Thread* threads_ = nullptr;
};

// The watchdog's timer event: one pass of its pool.
class ThreadPoolWatchdogContext : public Context {
 public:
  explicit ThreadPoolWatchdogContext(ThreadPoolPthread* pool) : pool_(pool) {}
  void Finish(int) override { pool_->WatchDog(); }

 private:
  ThreadPoolPthread* pool_;
};

}  // namespace zelbo::tolm::common
