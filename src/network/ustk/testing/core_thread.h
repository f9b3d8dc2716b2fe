// A thread registered with the packet framework that stands for one stack
// core: it creates, runs and destroys that core's context as the core's
// own worker would, on the test's request.
#pragma once

#include <rte_lcore.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zelbo::tolm::network::ustk::test {

class CoreThread {
 public:
  CoreThread() : thread_([this] { Main(); }) {}
  ~CoreThread() {
    Call([this] { stop_ = true; });
    thread_.join();
  }
  CoreThread(const CoreThread&) = delete;
  CoreThread& operator=(const CoreThread&) = delete;

  // Runs `fn` on the thread and waits for it.
  void Call(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mutex_);
    task_ = std::move(fn);
    cond_.notify_all();
    cond_.wait(lock, [this] { return !task_; });
  }
  // Runs `fn` again and again on the thread until Stop().
  void Loop(std::function<void()> fn) {
    looping_ = true;
    Call([this, fn = std::move(fn)] {
      while (looping_.load()) fn();
    });
  }
  void Stop() { looping_ = false; }
  // Valid once a Call returned.
  unsigned lcore() const { return lcore_.load(); }

 private:
  void Main() {
    rte_thread_register();
    lcore_ = rte_lcore_id();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      cond_.wait(lock, [this] { return static_cast<bool>(task_); });
      std::function<void()> fn = std::move(task_);
      if (looping_.load()) {
        // A loop hands the caller back at once and runs unlocked.
        task_ = nullptr;
        cond_.notify_all();
        lock.unlock();
        fn();
        lock.lock();
        continue;
      }
      fn();
      task_ = nullptr;
      cond_.notify_all();
    }
    lock.unlock();
    rte_thread_unregister();
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::function<void()> task_;
  std::atomic<bool> looping_{false};
  bool stop_ = false;
  std::atomic<unsigned> lcore_{LCORE_ID_ANY};
  std::thread thread_;
};

}  // namespace zelbo::tolm::network::ustk::test
