// A job queue of the chunk store client's core that takes at most
// `capacity` tasks: a full queue makes the owning thread drain on the spot.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "store/client/chunkclient/chunkclientimpl.h"

namespace zelbo::tolm::store::cc::test {

class BoundedQueue final : public JobQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  bool Push(Task* task) override {
    std::lock_guard<std::mutex> l(mu_);
    if (tasks_.size() >= capacity_) return false;
    tasks_.push_back(task);
    return true;
  }
  bool Pop(Task** task) override {
    std::lock_guard<std::mutex> l(mu_);
    if (tasks_.empty()) return false;
    *task = tasks_.front();
    tasks_.pop_front();
    return true;
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::deque<Task*> tasks_;
};

}  // namespace zelbo::tolm::store::cc::test
