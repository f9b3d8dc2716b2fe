// The kernel TCP roles of qx_test_peer and of the two-process tests and the
// benchmark: an echo server over the real transport, a pinger that counts
// what it sent and got back (with round-trip times), and a plain
// blocking-socket echo as a baseline.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace zelbo::tolm::network::transport {
struct InitOptions;
}

namespace qx_peer {

struct PingParams {
  uint64_t count = 10000;
  uint32_t size = 65536;
  int in_flight = 16;
  int seconds = 60;
  // Workers of the pinging side; only worker 0 joins (the ping's).
  int workers = 1;
  // Called on the pinging thread once the connection is available.
  void (*after_available)(uint64_t conn) = nullptr;
};

struct PingResult {
  uint64_t sent = 0;
  uint64_t limited = 0;  // sends refused by the peer's flow control (-1748), tried again
  uint64_t done = 0;
  uint64_t received = 0;
  uint64_t returned = 0;
  uint64_t errors = 0;
  double seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
  uint64_t conn = 0;
};

// The transport type the roles below run (kernel TCP unless set; RC runs
// and XRC run over the software device of rdma_peer.h, started first).
void SetPeerTransport(int type);
// Called by the roles below just before QxInit, after the transports are
// installed: a role of another transport adds its options (null: none).
void SetPeerInitHook(void (*hook)(zelbo::tolm::network::transport::InitOptions* options, unsigned* mask));
// Unmaps an RDMA role's registered memory (after QxExit).
void ReleaseRdmaMemory();
// The echo keeps the buffers of the first `count` messages it echoes until
// it has taken none of them for `ms` milliseconds, then gives them back, on a
// domain under flow control: a worker that holds its domain's depth turns
// Red, the sender stops, and the hold ends `ms` later.
void SetPeerEchoHold(uint32_t count, int ms);

// Starts the transport (kernel TCP only, one domain of `service`), registers
// memory and installs the echo or ping callbacks. 0 or the failure.
int StartPosix(const std::string& local, int workers, uint16_t service, uint32_t max_len, std::vector<uint8_t>* mem);
// Echoes every message back to the sub-queue its header names, until
// `stop` or `seconds`. The exit code.
int RunPosixEcho(const std::string& local, int port, int workers, int seconds, std::atomic<bool>* stop);
// Echoes `size`-byte messages on a blocking socket; ends when no
// connection comes for `seconds`.
int RunPlainEcho(const std::string& local, int port, uint32_t size, int seconds);
// Opens a connection from `local` to peer:port and runs the ping on the
// calling thread as worker 0; the transport stays up (StopPosixPing ends it).
int RunPosixPing(const std::string& local, const std::string& peer, int port, const PingParams& params,
                 PingResult* out);
void StopPosixPing(uint64_t conn);
// The id of the running context's buffer memory (the region large buffers
// come from), or -1.
int BufferRegionId();
// Polls worker 0 on a thread of its own until Stop, as a live worker does
// while control calls run on the caller's thread (after RunPosixPing).
class PollingWorker {
 public:
  PollingWorker();
  PollingWorker(const PollingWorker&) = delete;
  PollingWorker& operator=(const PollingWorker&) = delete;
  ~PollingWorker() { Stop(); }
  void Stop();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Starts `bin` with `args`, both output streams into the file `out`; the
// pid, or -1.
pid_t SpawnTestPeer(const std::string& bin, const std::vector<std::string>& args, const std::string& out);
std::string ReadFileText(const std::string& path);

}  // namespace qx_peer
