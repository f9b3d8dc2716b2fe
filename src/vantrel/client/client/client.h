// The stream file system client object: one event-loop thread that polls
// the chunk store's completions and the job queues and runs every
// coroutine, timer and table of the client. Other threads reach it only
// through the job queues, the atomic state word and flags, and their own
// waiters.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/coroutine/coroutine.h"

namespace zelbo::tolm::vantrel::client {

class ChunkClientWrapper;
class CoClientPerfCollector;
class WorkQueue;

class Client : public std::enable_shared_from_this<Client> {
 public:
  enum State : int32_t {
    kStateCreated = 0,
    kStateNeedClientId = 1,
    kStateClientIdApplied = 2,
  };
  // Nanoseconds of a steady clock; tests inject their own.
  using NowFn = std::function<uint64_t()>;

  // The coroutine environment of the loop: starts are refused with 12530 on
  // a full priority-0 queue, resumptions never are.
  class CoroutineEnvImpl : public common::coroutine::CoroutineEnv {
   public:
    explicit CoroutineEnvImpl(std::shared_ptr<WorkQueue> wq) : wq_(std::move(wq)) {}
    // The loop thread only; always 0 (the timer cannot be cancelled).
    int AddTimer(std::function<void()>&& fn, uint32_t ms) override;
    int Run(std::function<void()>&& fn) override;
    void RunResume(std::function<void()>&& fn) override;
    ~CoroutineEnvImpl() override = default;

   private:
    std::shared_ptr<WorkQueue> wq_;
  };

  // The lease keeper: applies for the client id and sends the heartbeats.
  class CoClientBackendWork : public common::coroutine::CoroutineBase {
   public:
    explicit CoClientBackendWork(Client* client) : client_(client) {}
    int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;

   private:
    Client* client_;
  };

  static int GlobalInit(uint32_t flags);
  static void GlobalFinit();
  static std::shared_ptr<Client> CreateInstance(const std::string& name);

  // Not on the loop thread: there it cannot join itself, so it logs an
  // error and detaches the loop, which ends at its next pass.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues the lease and the counters' collector and starts the loop.
  void Start();
  // Stops and joins the loop; queued jobs and waiting coroutines are
  // abandoned. Harmless before Start and when repeated.
  void Stop();

  // Clients alive in the process; a new client's instance number is the
  // count before it.
  static std::atomic<int32_t> instance_num_;

  std::atomic<int32_t>& state() { return state_; }
  bool dead() const { return dead_.load(std::memory_order_acquire); }
  void SetDead(bool dead) { dead_.store(dead, std::memory_order_release); }
  int32_t instance_num() const { return instance_num_of_this_; }
  // Rewritten by the loop thread when it starts: read it there, or after
  // Stop.
  const std::string& name() const { return name_; }
  const std::vector<std::string>& fm_addr_list() const { return fm_addr_list_; }
  const std::shared_ptr<WorkQueue>& work_queue() const { return wq_; }
  const std::shared_ptr<CoroutineEnvImpl>& env() const { return env_; }
  // Made by the loop thread; empty before.
  const std::shared_ptr<ChunkClientWrapper>& chunk_client() const { return cc_; }
  std::thread::id loop_thread_id() const { return loop_id_.load(); }

  // Lease fields; the loop thread's.
  int64_t& last_refresh_ns() { return last_refresh_ns_; }
  std::string& alive_master() { return alive_master_; }
  uint32_t max_open_files() const { return max_open_files_; }

  // Before Start.
  void SetClock(NowFn now) { now_ = std::move(now); }
  uint64_t NowNs() const { return now_(); }

 private:
  explicit Client(const std::string& name);
  // The loop thread's body.
  void Process();

  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
  std::atomic<std::thread::id> loop_id_{};
  std::atomic<bool> dead_{false};
  int64_t last_refresh_ns_ = 0;
  std::atomic<int32_t> state_{kStateCreated};
  std::shared_ptr<CoClientBackendWork> backend_work_;
  std::shared_ptr<CoClientPerfCollector> perf_collector_;
  std::vector<std::string> fm_addr_list_;
  std::string alive_master_;
  uint32_t max_open_files_ = UINT32_MAX;
  int32_t instance_num_of_this_ = 0;
  std::string name_;
  std::shared_ptr<WorkQueue> wq_;
  std::shared_ptr<CoroutineEnvImpl> env_;
  std::shared_ptr<ChunkClientWrapper> cc_;
  NowFn now_;
};

}  // namespace zelbo::tolm::vantrel::client
