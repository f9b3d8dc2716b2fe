// One thread standing in for an executor in tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace zelbo::tolm::kv::qn::test {

// One thread standing in for an executor: runs what is posted in order, or
// keeps it while held; the rest runs when it stops.
class TaskThread {
 public:
  TaskThread() : thread_([this] { Loop(); }) {}
  ~TaskThread() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      hold_ = false;
    }
    cv_.notify_all();
    thread_.join();
  }
  // False, and nothing queued, after Refuse.
  bool Post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (refuse_) return false;
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
    return true;
  }
  // Takes no more work, as an executor that stopped.
  void Refuse() {
    std::lock_guard<std::mutex> l(mu_);
    refuse_ = true;
  }
  void Hold(bool hold) {
    {
      std::lock_guard<std::mutex> l(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  // Waits until what was posted before has run.
  void Sync() {
    std::promise<void> ran;
    {
      std::lock_guard<std::mutex> l(mu_);
      queue_.push_back([&ran] { ran.set_value(); });  // also when refusing
    }
    cv_.notify_all();
    ran.get_future().get();
  }
  size_t queued() {
    std::lock_guard<std::mutex> l(mu_);
    return queue_.size();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    while (true) {
      cv_.wait(l, [this] { return stop_ || (!hold_ && !queue_.empty()); });
      if (queue_.empty()) return;  // stopping
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool hold_ = false;                        // guarded by mu_
  bool refuse_ = false;                      // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::thread thread_;
};

}  // namespace zelbo::tolm::kv::qn::test
