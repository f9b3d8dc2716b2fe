/*
 * Carries closures through the pool's function-pointer interface and guards them with the holder's
 * stopped flag. A submission checks the flag, moves the closure into a heap Task and hands over
 * Task::Run with the task as its argument; the pool thread that runs it frees it. StopPool sets
 * the flag before it stops the threads.
 */
#include "common/thread_pool/pool.h"

namespace zelbo::tolm::common::threadpool {

void StopPool(Pool* holder) {
  // The exchange lets one caller through to TPStop; a second one returns at once, perhaps before
  // the first has finished stopping.
  if (holder == nullptr || holder->pool == nullptr || holder->stopped.exchange(true)) return;
  holder->pool->TPStop();
}

void ThreadPoolDeleter::operator()(Pool* holder) const {
  if (holder == nullptr) return;
  StopPool(holder);
  ThreadPool::ThreadPoolDestroy(holder->pool);
  holder->pool = nullptr;
  delete holder;
}

namespace detail {

void Task::Run(void* arg) {
  auto* task = static_cast<Task*>(arg);
  task->fn();
  delete task;
}

}  // namespace detail

namespace {

template <typename SubmitFn>
int Submit(Pool* holder, std::function<void()>&& fn, SubmitFn&& submit) {
  // A stopped pool would queue the task and never run it nor free it.
  if (holder == nullptr || holder->pool == nullptr || holder->stopped.load()) return -4;
  auto* task = new detail::Task(std::move(fn));
  int r = submit(holder->pool, task);
  // The pool owns the task only after a 0; by then Run may already have freed it.
  if (r != 0) delete task;
  return r;
}

}  // namespace

int SubmitAsync(Pool* holder, std::function<void()>&& fn) {
  return Submit(holder, std::move(fn),
                [](ThreadPool* p, detail::Task* t) { return p->TPSubmitAsync(&detail::Task::Run, t); });
}

int SubmitAsync(Pool* holder, uint32_t index, std::function<void()>&& fn) {
  return Submit(holder, std::move(fn),
                [index](ThreadPool* p, detail::Task* t) { return p->TPSubmitAsync(index, &detail::Task::Run, t); });
}

int SubmitAsyncHighPri(Pool* holder, uint32_t index, std::function<void()>&& fn) {
  return Submit(holder, std::move(fn), [index](ThreadPool* p, detail::Task* t) {
    return p->TPSubmitAsyncHighPri(index, &detail::Task::Run, t);
  });
}

}  // namespace zelbo::tolm::common::threadpool
