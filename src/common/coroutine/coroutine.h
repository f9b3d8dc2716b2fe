// Stackful, asymmetric coroutines and the environment they run on.
//
// A coroutine is a CoroutineBase subclass whose body is CoEntry. It is owned
// by a std::shared_ptr, handed to CoroutineEnv::Spawn (directly, through
// Call or through Collector::AddTarget) and from then on runs only on the
// environment's thread. Its body waits by drawing a sign (GenResumeCallback
// or GetSign), handing the closure that carries it to whoever will wake it,
// and calling Suspend with that sign. Only a Resume with the current sign
// continues it, so a late or repeated wake-up is ignored without any
// bookkeeping. Other threads never resume a coroutine directly: they call
// CoroutineEnv::AsyncResume.
//
// Stacks hold 131072 usable bytes (four times that in sanitized builds)
// above a guard page: a body that overflows its stack faults at once.
// Boost.Context stays in the sources of this module.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "common/error.h"

namespace zelbo::tolm::common::coroutine {

class CoroutineEnv;
struct CoroutineHandle;

// A fresh wake-up sign from one process-wide counter: the value after the
// increment, so the first sign of a process is 1.
uint32_t GetSign();

class CoroutineBase : public std::enable_shared_from_this<CoroutineBase> {
 public:
  enum State : int32_t {
    kCreated = 0,
    kPrepared = 1,
    kRunning = 2,
    kSuspended = 3,
    kFinished = 4,
  };
  using Callback = std::function<void(CoroutineBase*, int)>;

  CoroutineBase();
  CoroutineBase(const CoroutineBase&) = delete;
  CoroutineBase& operator=(const CoroutineBase&) = delete;

  // The body; its result goes to the completion callback.
  virtual int CoEntry(std::weak_ptr<CoroutineBase> self) = 0;
  // A coroutine destroyed while prepared, running or suspended logs the
  // abnormal-state record; a prepared one is unwound first.
  virtual ~CoroutineBase();

  // Makes the stack and the fiber and stops before the body (state 1).
  // Throws std::bad_weak_ptr when not owned by a std::shared_ptr, and
  // std::bad_alloc when no stack can be had.
  void Prepare();
  // Enters a prepared coroutine (state 2); returns when it suspends or
  // finishes. An exception escaping the body is rethrown here.
  void Run();
  // Continues the coroutine only when it is suspended with exactly `sign`.
  void Resume(uint32_t sign);
  // From the body: waits until resumed with `sign`.
  void Suspend(uint32_t sign);
  // Installs the completion callback unless one is installed already.
  void SetCallback(Callback&& cb);
  void BindEnv(CoroutineEnv* env) { env_ = env; }

  // A closure that resumes this coroutine with a fresh sign, stored at
  // `sign`. The closure keeps the coroutine alive. Null `sign`: an empty
  // function and no sign drawn.
  std::function<void()> GenResumeCallback(uint32_t* sign);
  // The same as a completion callback: it stores its int argument at
  // `result` (when not null) and then resumes.
  Callback GenResumeCallback(uint32_t* sign, int* result);

  // Waits at least `ms` milliseconds on the environment's timer; 0 returns
  // at once.
  void SleepMs(uint32_t ms);
  // Runs `child` on this coroutine's environment and waits for it: its
  // result, or the environment's refusal to start it (without waiting).
  int Call(std::shared_ptr<CoroutineBase>&& child);
  template <typename T, typename... Args>
  int Call(Args&&... args) {
    return Call(std::shared_ptr<CoroutineBase>(new T(std::forward<Args>(args)...)));
  }

  int32_t state() const { return state_; }
  int32_t result() const { return result_; }
  uint32_t sign() const { return sign_; }
  CoroutineEnv* env() const { return env_; }

 private:
  // Switches into the fiber and rethrows what the body let escape.
  void Enter();

  int32_t state_ = kCreated;
  std::unique_ptr<CoroutineHandle> handle_;
  Callback callback_;
  int32_t result_ = 0;
  uint32_t sign_ = 0;
  CoroutineEnv* env_ = nullptr;
};

// Where coroutines run: closures queued to one thread, and a timer on it.
// Run, RunResume and AddTimer accept closures from any thread.
class CoroutineEnv {
 public:
  virtual ~CoroutineEnv();

  // Runs `fn` once on the environment's thread after `ms` milliseconds.
  virtual int AddTimer(std::function<void()>&& fn, uint32_t ms) = 0;
  // Queues `fn`; 0, or the refusal's code (a full queue: 12530).
  virtual int Run(std::function<void()>&& fn) = 0;
  // Queues a resumption. It never refuses: a refused wake-up would leave
  // its coroutine waiting for good.
  virtual void RunResume(std::function<void()>&& fn) = 0;

  // Binds, installs `cb` (when not empty), prepares, and queues the start
  // through Run: the coroutine never starts inside Spawn. Run's result.
  int Spawn(std::shared_ptr<CoroutineBase>&& co, CoroutineBase::Callback&& cb);
  // Queues co->Resume(sign) through RunResume; always 0.
  int AsyncResume(std::shared_ptr<CoroutineBase>&& co, uint32_t sign);
};

// A coroutine whose body is a function object.
class AnonymousCoroutine : public CoroutineBase {
 public:
  using Body = std::function<int(std::weak_ptr<CoroutineBase>)>;
  explicit AnonymousCoroutine(Body fn) : fn_(std::move(fn)) {}
  // Throws std::bad_function_call for an empty body.
  int CoEntry(std::weak_ptr<CoroutineBase> self) override;

 private:
  Body fn_;
};

// Runs one child coroutine per element of a batch and hands the parent
// their results as they finish. Children whose start was refused report
// first, in AddTarget order. Used only on the parent's thread.
template <typename T>
class Collector : public std::enable_shared_from_this<Collector<T>> {
 public:
  static std::shared_ptr<Collector<T>> Create(const std::shared_ptr<CoroutineBase>& parent) {
    return std::shared_ptr<Collector<T>>(new Collector<T>(parent));
  }

  // Starts `child` on the parent's environment: 0, or the refusal's code,
  // which is then that element's result.
  int AddTarget(std::shared_ptr<CoroutineBase>&& child, const T& element) {
    const uint32_t key = GetSign();
    std::shared_ptr<CoroutineBase> parent = parent_.lock();
    CoroutineEnv* env = parent->env();
    std::shared_ptr<Collector<T>> self = this->shared_from_this();
    const int r = env->Spawn(std::move(child), [key, parent, self](CoroutineBase*, int result) {
      self->Finished(key, result, parent.get());
    });
    if (r != 0) {
      results_.emplace_back(r, element);
      return r;
    }
    running_.emplace(key, element);
    started_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }

  // The oldest uncollected result, waiting while none has arrived; returns
  // how many are still to come. With nothing left: result -11201, 0.
  uint32_t Collect(int& result, T& element) {
    if (started_.load(std::memory_order_relaxed) != finished_.load(std::memory_order_relaxed)) {
      std::shared_ptr<CoroutineBase> parent = parent_.lock();
      while (results_.empty()) parent->Suspend(sign_);
    } else if (results_.empty()) {
      result = -error::kErrorCoroutineCollectorEmpty;
      return 0;
    }
    std::tie(result, element) = results_.front();
    results_.pop_front();
    return static_cast<uint32_t>(results_.size() + started_.load(std::memory_order_relaxed) -
                                 finished_.load(std::memory_order_relaxed));
  }

 private:
  explicit Collector(const std::shared_ptr<CoroutineBase>& parent) : parent_(parent), sign_(GetSign()) {}

  void Finished(uint32_t key, int result, CoroutineBase* parent) {
    auto it = running_.find(key);
    if (it == running_.end()) return;
    results_.emplace_back(result, it->second);
    finished_.fetch_add(1, std::memory_order_relaxed);
    running_.erase(it);
    parent->Resume(sign_);
  }

  std::weak_ptr<CoroutineBase> parent_;
  std::map<uint32_t, T> running_;
  std::deque<std::tuple<int, T>> results_;
  std::atomic<uint64_t> finished_{0};
  std::atomic<uint64_t> started_{0};
  uint32_t sign_;
};

}  // namespace zelbo::tolm::common::coroutine
