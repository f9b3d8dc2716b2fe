// The RDMA side of the two-process transport tests and qx_test_peer: a
// software verbs device named "soft0" whose port 1 has the GID of one local
// IPv4 address (RoCE v2, in a sysfs tree of its own that the device lookup
// reads), serving its queue pairs to other processes through sockets in a
// directory both processes name. One at a time per process.
#pragma once

#include <infiniband/verbs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qx_peer {

// 0, or -1 when the tree or the fabric cannot be made. `no_srq`: a device
// without shared receive queues (max_srq 0).
int StartRdmaFabric(const std::string& local, const std::string& fabric_dir, ibv_mtu mtu, bool no_srq = false);
void StopRdmaFabric();

// What of this process's receive accounting has not come back, once every
// message it received was given back: "" when worker 0 and the
// connection's endpoint count as many returned as received and no receive
// record (the connection's RC channels', worker 0's XRC shared queue's) is
// left with a request in a worker's queue or out with the application.
// Connection 0: worker 0 and its XRC queue only (the endpoint is gone).
std::string ReceiveCountsLeft(uint64_t conn);

// This process as the RC or XRC echo of qx_test_peer on `local` (the
// fabric above, then the echo role on a thread of its own), for cases that
// speak the control protocol to it byte by byte.
class LocalRdmaEcho {
 public:
  LocalRdmaEcho() = default;
  LocalRdmaEcho(const LocalRdmaEcho&) = delete;
  LocalRdmaEcho& operator=(const LocalRdmaEcho&) = delete;
  ~LocalRdmaEcho() { Stop(); }
  // True once the echo takes connections on local:port(); its fabric is in
  // a directory of its own below /tmp, removed by Stop.
  bool Start(const std::string& local, int transport);
  void Stop();
  uint16_t port() const { return port_; }
  // The directory of its device's sockets, for a peer process's device.
  const std::string& fabric() const { return dir_; }

  // For each payload a raw control peer on a connection of its own: the
  // handshake of this echo's transport, then channel message 2 (the channel
  // handshake) to channel 0 of `kind` carrying the payload, then a
  // keepalive. By payload length, the types of the messages that came back
  // up to the keepalive's echo, for the payloads that got any (a failed
  // handshake reads as ~0): an endpoint in error reads nothing more. A
  // payload of `whole` bytes is waited for 20 s, the others 2 s, both
  // times `scale`; the keepalive's echo takes milliseconds.
  std::map<size_t, std::vector<uint32_t>> Answers(uint8_t kind, const std::vector<std::vector<uint8_t>>& payloads,
                                                  size_t whole, int scale);

 private:
  std::vector<uint32_t> SendNego(uint8_t kind, const std::vector<uint8_t>& payload, std::chrono::milliseconds limit);

  std::atomic<bool> stop_{false};
  std::string dir_;
  std::thread thread_;
  std::string local_;
  uint16_t port_ = 0;
  int transport_ = -1;
};

}  // namespace qx_peer
