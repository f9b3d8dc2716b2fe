/*
 * Starts a fixed set of detached threads once per process and hands them jobs from the calling
 * test thread. Run posts a pointer to the job under the worker's mutex and sleeps; Loop wakes,
 * calls the job with the mutex released, then reports completion through the same condition
 * variable.
 */
#include "network/testing/test_workers.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "network/network.h"

namespace zelbo::tolm::network::test {

struct TestWorkers::Worker {
  std::mutex mu;
  std::condition_variable cv;
  // Points at the caller's own function object, which outlives the job because Run returns only
  // once done is set.
  const std::function<void()>* job = nullptr;
  bool done = false;
  uint32_t id = 0;
  bool ready = false;

  void Loop() {
    std::unique_lock<std::mutex> l(mu);
    id = GetTlsSubQueueId();
    ready = true;
    cv.notify_all();
    for (;;) {
      cv.wait(l, [&] { return job != nullptr; });
      const std::function<void()>* fn = job;
      l.unlock();
      (*fn)();
      l.lock();
      // Cleared before the next wait, whose condition would otherwise still hold and run the same
      // job again.
      job = nullptr;
      done = true;
      cv.notify_all();
    }
  }
};

TestWorkers::TestWorkers() {
  for (Worker*& w : workers_) {
    w = new Worker;
    std::thread(&Worker::Loop, w).detach();
    std::unique_lock<std::mutex> l(w->mu);
    w->cv.wait(l, [&] { return w->ready; });  // ids in order
  }
}

TestWorkers& TestWorkers::Get() {
  // Never destroyed: the threads wait for work until the process ends.
  static TestWorkers* workers = new TestWorkers;
  return *workers;
}

// Takes no lock: the constructor has seen ready under the mutex, and id is not written after that.
uint32_t TestWorkers::id(int i) const { return workers_[i]->id; }

void TestWorkers::Run(int i, const std::function<void()>& fn) {
  Worker* w = workers_[i];
  std::unique_lock<std::mutex> l(w->mu);
  // Left set by the previous job, it would end the wait below before this one has run.
  w->done = false;
  w->job = &fn;
  w->cv.notify_all();
  w->cv.wait(l, [&] { return w->done; });
}

namespace {
// The workers take the first ids, before any case runs.
[[maybe_unused]] const bool kStarted = (TestWorkers::Get(), true);
}  // namespace

}  // namespace zelbo::tolm::network::test
