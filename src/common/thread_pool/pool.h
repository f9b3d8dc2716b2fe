// An owning holder of a ThreadPool that remembers whether the pool was
// stopped, so that a pool is stopped at most once (by its owner or by the
// deleter), and heap tasks that carry a closure through the pool's
// function-pointer interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/thread_pool/thread_pool_pthread.h"

namespace zelbo::tolm::common::threadpool {

struct Pool {
  ThreadPool* pool = nullptr;  // owned; released by ThreadPoolDeleter
  // Set by StopPool before the threads stop; submissions read it, from any
  // thread, and are refused once it is set.
  std::atomic<bool> stopped{false};
};

// Stops the pool unless it was stopped, destroys it, frees the holder.
struct ThreadPoolDeleter {
  void operator()(Pool* holder) const;
};

using PoolPtr = std::unique_ptr<Pool, ThreadPoolDeleter>;

// Stops the holder's pool unless it was stopped already, then marks it.
void StopPool(Pool* holder);

namespace detail {

// A closure on the heap: Run calls it once and frees the task.
struct Task {
  explicit Task(std::function<void()>&& f) : fn(std::move(f)) {}
  std::function<void()> fn;

  static void Run(void* arg);
};

}  // namespace detail

// Post a closure to the holder's pool (the pool picks the thread, or thread
// `index`). The pool's result: 0 when queued; otherwise (-4 also for a null
// holder or pool, and for a stopped pool, whose queues are no longer
// drained) the closure is destroyed unrun.
int SubmitAsync(Pool* holder, std::function<void()>&& fn);
int SubmitAsync(Pool* holder, uint32_t index, std::function<void()>&& fn);
int SubmitAsyncHighPri(Pool* holder, uint32_t index, std::function<void()>&& fn);

}  // namespace zelbo::tolm::common::threadpool
