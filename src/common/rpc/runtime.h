// Threads of the RPC layer: the worker pool where user code runs (handlers,
// late `done` closures, stream handlers may all block) and one timer thread.
// Also the process-wide set-up (gRPC log routing) and counters.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace zelbo::tolm::common::rpc::internal {

// Runs once per process before the first server or channel: routes gRPC's log
// into the system log.
void EnsureInit();

class Workers {
 public:
  static Workers& Instance();
  void Submit(std::function<void()> fn);
  // Adds threads until there are n.
  void Grow(int n);

 private:
  Workers();
  void Loop();
  // Pops a task; spins a little before sleeping, so a steady flow of calls
  // is picked up without waking a sleeping thread for each.
  std::function<void()> Next();
  common::Mutex mu_;
  common::CondVar cv_;
  std::deque<std::function<void()>> q_;  // guarded by mu_
  std::atomic<int> pending_{0};          // q_.size(), readable without the lock
  int threads_ GUARDED_BY(mu_) = 0;
  int sleepers_ GUARDED_BY(mu_) = 0;
  int spinners_ GUARDED_BY(mu_) = 0;
};

class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  static Timer& Instance();
  // fn runs on the timer thread and must be short; it must guard itself
  // against the object it touches being gone (capture a weak_ptr).
  uint64_t Schedule(Clock::time_point when, std::function<void()> fn);
  // False when fn already ran or is running; never waits for it.
  bool Unschedule(uint64_t id);

 private:
  Timer();
  void Loop();
  common::Mutex mu_;
  common::CondVar cv_;
  std::multimap<Clock::time_point, uint64_t> by_time_ GUARDED_BY(mu_);
  std::map<uint64_t, std::pair<Clock::time_point, std::function<void()>>> tasks_;  // guarded by mu_
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
};

inline int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct AtomicCounters {
  std::atomic<uint64_t> client_calls{0};
  std::atomic<uint64_t> client_failures{0};
  std::atomic<uint64_t> client_retries{0};
  std::atomic<uint64_t> server_calls{0};
  std::atomic<uint64_t> server_failures{0};
  std::atomic<uint64_t> server_replies_queued{0};
  std::atomic<uint64_t> server_reply_wakes{0};
  std::atomic<uint64_t> server_reply_spins{0};
  std::atomic<uint64_t> stream_messages_sent{0};
  std::atomic<uint64_t> stream_messages_received{0};
};
AtomicCounters& Stats();

}  // namespace zelbo::tolm::common::rpc::internal
