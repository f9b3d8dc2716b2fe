// Recording fake of what the chunk store client and its users call of the
// network library (network/network.h): the process start, thread starts
// and clears, completion polling and the dispatcher registry. One per
// process; Reset between cases.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/protocol/protocol_client.h"

namespace zelbo::tolm::store::cc::test {

struct NetPoll {
  int sub_queue = 0;
  int service_type = 0;
  int priority = 0;
  int budget = 0;
  bool operator==(const NetPoll&) const = default;
};

// One ProtocolClient::Open.
struct ClientOpen {
  const network::ProtocolClient* client = nullptr;
  int sub_queue = 0;
  std::string addr;
  network::IoChannelOption option;
};

// One ProtocolClient::Send.
struct SentMessage {
  const network::ProtocolClient* client = nullptr;
  int priority = 0;
  int remote_sub_queue = 0;
  std::string header;                           // the header iovec's bytes
  std::string data;                             // the data part's bytes
  const common::IOSlice* data_slice = nullptr;  // valid during the call only
  uint32_t data_pieces = 0;
  void* ctx = nullptr;
};

struct FakeNetwork {
  static FakeNetwork& Get();
  // Back to the defaults; registered dispatchers are deleted.
  void Reset();

  std::mutex mu;
  // Programmed results (0 success).
  int global_init_result = 0;
  int thread_init_result = 0;
  int open_result = 0;  // of every ProtocolClient::Open
  int send_result = 0;  // of every ProtocolClient::Send

  // Recorded.
  int global_init_calls = 0;
  network::InitNetOption last_option;
  // What GlobalInitOption reports: set by a successful GlobalInit, or by a
  // case whose host started the library before the client.
  bool running = false;
  network::InitNetOption running_option;
  std::vector<network::ThreadInitNetOption> thread_inits;
  std::vector<uint32_t> thread_clears;  // the clearing threads' sub-queues
  std::vector<NetPoll> polls;
  std::vector<network::Dispatcher*> added;  // in order; owned by the registry
  int clears = 0;
  int dispatchers_deleted = 0;  // by Clear and RemoveDispatch
  std::vector<ClientOpen> opens;
  int clients_alive = 0;  // ProtocolClients made and not destroyed
  int client_closes = 0;
  std::vector<SentMessage> sends;
  // Run by every PollCompletion after it was recorded, outside the lock, on
  // the polling thread (the library dispatches replies there).
  std::function<void()> on_poll;

  std::vector<SentMessage> Sends() {
    std::lock_guard<std::mutex> l(mu);
    return sends;
  }

  std::vector<ClientOpen> Opens() {
    std::lock_guard<std::mutex> l(mu);
    return opens;
  }
  int ClientsAlive() {
    std::lock_guard<std::mutex> l(mu);
    return clients_alive;
  }

  std::vector<uint32_t> ThreadClears() {
    std::lock_guard<std::mutex> l(mu);
    return thread_clears;
  }

  std::vector<NetPoll> Polls() {
    std::lock_guard<std::mutex> l(mu);
    return polls;
  }
};

}  // namespace zelbo::tolm::store::cc::test
