// A thread of its own for a test: it runs what it is given, one closure at
// a time, and ends when the object goes (its thread-local state with it).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zelbo::tolm::network::test {

class Runner {
 public:
  Runner() : thread_([this] { Loop(); }) {}
  ~Runner() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Run(const std::function<void()>& fn) {
    bool done = false;
    std::unique_lock<std::mutex> l(mu_);
    work_.push_back([&] {
      fn();
      std::lock_guard<std::mutex> g(mu_);
      done = true;
      cv_.notify_all();
    });
    cv_.notify_all();
    cv_.wait(l, [&] { return done; });
  }

  template <typename T>
  T Get(const std::function<T()>& fn) {
    T value{};
    Run([&] { value = fn(); });
    return value;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !work_.empty(); });
      if (work_.empty()) return;
      std::function<void()> fn = std::move(work_.front());
      work_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zelbo::tolm::network::test
