// What the endpoint tests watch: the handles a listener accepted and every
// status each connection was told, through callbacks that record them; and
// the small set-up steps those tests share.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport::test {

class ConnRecord {
 public:
  // The accept callback: records the handle, registers RecordStatus for it
  // and answers accept_result().
  static int OnAccept(uint64_t handle, void* unused, int status, void* record);
  static int OnStatus(void* record, uint64_t handle, int status);

  void set_accept_result(int r) { accept_result_ = r; }
  std::vector<uint64_t> Accepted() const;
  std::vector<int> Statuses(uint64_t handle) const;
  // The n-th accepted handle (from 0), once it came; 0 after `limit`.
  uint64_t WaitAccepted(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool WaitStatus(uint64_t handle, int status, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  int accept_result_ = 0;
  std::vector<uint64_t> accepted_;
  std::map<uint64_t, std::vector<int>> statuses_;
};

// Kernel TCP on 127.0.0.1 (and 127.0.0.2 for two devices) with `workers`
// workers and a normal-priority domain for each side asked for.
InitOptions TcpOptions(int workers, bool client, bool server, int devices = 1);
inline constexpr unsigned kTestInitMask =
    kQxOptWorkerNum | kQxOptDomainNum | kQxOptTransport | kQxOptIpAddrNum | kQxOptIpAddr;

EntityAddrT Addr(const char* ip, uint16_t port);
// StartServer on `ip` and a free port: its result (0 with *port set).
int StartServerOnFreePort(const char* ip, int workers, ConnRecord* record, uint16_t* port);

// The state of the endpoint behind a live handle, read under the control
// lock.
int EpState(uint64_t handle);
bool WaitEpState(uint64_t handle, int state, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Until the connection thread has run `n` more event batches.
bool WaitPasses(uint64_t n);

}  // namespace zelbo::tolm::network::transport::test
