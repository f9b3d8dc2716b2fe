// Programmable fake of the network message library and the data-door server
// (network/network.h, network/protocol/protocol_server.h), with the data
// door's flow control and region I/O dispatcher (message/flowcontrol.h,
// message/io_dispatcher.h).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/protocol/protocol_server.h"

namespace zelbo::tolm::kv::qn::test {

struct PollRecord {
  int sub_queue;
  int service_type;
  int priority;
  int budget;
  bool operator==(const PollRecord&) const = default;
};

struct FakeNetwork {
  static FakeNetwork& Get();
  // Back to the defaults below; deletes the registered dispatchers.
  void Reset();

  std::mutex mu;
  // Programmed results (0 = success).
  int global_init_result = 0;
  std::function<int(int sub_queue)> thread_init_result;                        // null: 0
  std::function<int(int service_type, int priority, int budget)> poll_result;  // null: 0
  int server_start_result = 0;

  // Recorded.
  int global_init_calls = 0;
  network::InitNetOption last_option;
  std::string last_cpu_list;  // copy of *last_option.cpu_list taken during the call
  int global_clear_calls = 0;
  std::vector<int> thread_inits;  // sub-queue ids, in call order
  std::vector<std::vector<uint8_t>> thread_init_types;
  int thread_clears = 0;
  std::vector<PollRecord> polls;
  std::vector<std::string> server_starts;  // addresses
  network::IoServerOption last_server_option;
  int server_stops = 0;
  int servers_deleted = 0;
  std::vector<network::Dispatcher*> dispatchers;
  std::function<void(int)> exception_handler;
  // Statistics texts, asked on the calling thread (null: empty), and the
  // connection list; resets of the per-thread table by worker index (-1 off
  // the workers).
  std::function<std::string()> tls_stat;
  std::function<std::string()> tls_perf_table;
  std::string global_stat;
  std::vector<network::ConnDetail> conns;
  std::vector<int> perf_resets;
  // Transport counting switches in call order (true: on), and their result.
  std::vector<bool> transport_perf;
  int transport_perf_result = 0;

  std::vector<PollRecord> Polls() {
    std::lock_guard<std::mutex> l(mu);
    return polls;
  }
};

struct FakeFlowControl {
  static FakeFlowControl& Get();
  void Reset();

  std::mutex mu;
  std::vector<uint32_t> global_inits;                        // worker counts
  std::vector<uint32_t> thread_inits;                        // worker indexes
  std::vector<network::ProtocolServer*> dispatcher_servers;  // IoDispatcher constructions
  std::atomic<bool> control_all{false};                      // IsControl on every thread

  // IsControl on the calling thread only.
  static void SetControlForThisThread(bool control);
};

}  // namespace zelbo::tolm::kv::qn::test
