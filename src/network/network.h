// The network message library of the data path: process-wide start and
// stop, the per-thread network context with its completion polling, the
// registry of message dispatchers and the transport's health hook.
//
// GetTlsSubQueueId is the library's own (network.cc). Until the rest of the
// library is built, the server links a stand-in that opens no socket (see
// the README); tests link programmable fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace zelbo::tolm::network {

// One transport domain: a group of channels of one role and one priority.
struct DomainInfo {
  uint32_t service_type = 0;  // 1 chunk store client (sends requests), 2 the server's region I/O
  uint8_t priority = 0;       // 0 normal, 1 high
  uint8_t fc_enable = 0;      // credit flow control on this domain
  uint32_t io_depth = 0;      // outstanding messages of the domain
};

// Options of the library's start; fields the caller does not set keep these
// defaults.
struct InitNetOption {
  std::string data_network_addr;    // local data-network addresses, "," or ";" separated
  std::string data_network_type;    // "rdma", "kovu-dpdk", "kernel-tcp", comma-separated
  std::string rdma_transport_mode;  // "rc" or "xrc"
  int32_t max_io_worker_num = 0;    // threads that will call ThreadLocalInit
  bool enable_head_crc = false;
  bool enable_data_crc = false;
  std::string data_crc_method;  // "sample" or "full"
  uint32_t max_send_sge = 0;
  uint32_t max_rndv_sge = 0;
  uint32_t io_conn_timeout_s = 5;   // channel time-out in seconds
  std::vector<DomainInfo> domains;  // 1 to 4
  bool enable_high_priority_channel = false;
  bool enable_tcp_cross_comm = true;
  int64_t xrc_mem = 0;  // RDMA XRC transport memory, bytes
  int64_t rc_mem = 0;   // RDMA RC transport memory, bytes
  bool tcp_full_conn = false;
  int64_t tcp_mem = 0;  // user-space TCP transport memory, bytes
  // The user-space TCP transport builds its own packet-environment start-up
  // arguments (program name, no shared configuration, the CPU list).
  bool init_dpdk = false;
  // "[2,3,4]": the CPUs the transport may use. Points into the caller's
  // text, which must live until GlobalInit has returned.
  const char* cpu_list = "[]";
};

// Per-thread options of ThreadLocalInit.
struct ThreadInitNetOption {
  int32_t sub_queue = 0;               // the thread's GetTlsSubQueueId()
  std::vector<uint8_t> service_types;  // 1 client, 2 server
};

namespace transport {
struct TransInfo;
}  // namespace transport

// The checksum setting of every message sent and received; both ends must
// run with the same one.
struct CrcInfo {
  bool enable_head_crc = false;
  bool enable_data_crc = false;
  uint32_t method = 0;  // 0 sampled data checksum, 1 full
};

// The library's process-wide protocol options: written once while the
// library starts, before any thread sends, and read without a lock after.
struct NetOption {
  int64_t conn_timeout_us = 5000000;  // connection and reply time-out
  // Most pieces of a rendezvous send; 0 leaves the transport's own limit.
  uint32_t max_rndv_sge = 0;
  CrcInfo crc_info;
};
extern NetOption g_net_option;

// The installed transport interface's GetTransInfo, or -1 without touching
// `out` when no interface is installed.
int GetTransportInfo(transport::TransInfo* out);

// Starts the library for the process. A second call logs "network global
// init success already. please do not init repeatly." and changes nothing.
// One to four domains are accepted; another count fails with -kErrorNetworkBadParameter.
common::Error GlobalInit(const InitNetOption& option);
// Stops the library; logs "network global clear already or not init yet."
// when it is not started.
void GlobalClear();

// Once per thread, after GlobalInit: the thread's buffer pools and its
// transport worker for its sub-queue.
common::Error ThreadLocalInit(const ThreadInitNetOption& option);
// Undoes ThreadLocalInit on the calling thread; logs "network local thread
// clear already or not init yet." when there is nothing to clear.
void ThreadLocalClear();

// The calling thread's sub-queue id: the thread's first call takes the next
// value of a process-wide counter (from 0), later calls return that value.
int GetTlsSubQueueId();

// Runs the transport pollers of one service type and channel priority for
// the calling thread's sub-queue within `num`; the number of completions
// handled.
int PollCompletion(uint16_t sub_queue, int service_type, int channel_priority, int num);

// One connection of the transport; addresses are IPv4 in network byte order
// (the in-memory s_addr value).
struct ConnDetail {
  uint64_t conn_id = 0;
  uint32_t local_addr = 0;
  uint16_t local_port = 0;
  uint32_t peer_addr = 0;
  uint16_t peer_port = 0;
  bool operator==(const ConnDetail&) const = default;
};

// Statistics texts of the transport. The Tls forms are the calling thread's
// own; reading the performance table does not reset it, TlsResetPerf does.
std::string TlsDumpStat();
std::string TlsDumpPerfTable();
void TlsResetPerf();
std::string GlobalDumpStat();
// Appends one entry per connection: client connections, then server ones.
void GlobalDumpConnDetail(std::vector<ConnDetail>* conns);

// Switch the data-path transport's own performance counting on or off; each
// logs "start transport perf. ret: " or "stop transport perf. ret: " with the
// transport's result and returns it (0 success).
int StartTransportPerf();
int StopTransportPerf();

// A handler of the data path's message types.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
};

// The process-wide registry of dispatchers; registration order is lookup
// order. Dispatchers are added at start-up, before any worker polls.
class DispatcherQueue {
 public:
  static DispatcherQueue* GetDispatcherQueue();
  // The registry owns `dispatcher` from now on.
  void AddDispatch(Dispatcher* dispatcher);
  // Deletes every registered dispatcher and empties the registry; at
  // process end, once no worker polls.
  void Clear();

 private:
  std::vector<Dispatcher*> dispatchers_;
};

// `handler` is called (with 0) on a fatal transport health event; the
// library then logs "The process will be force reboot for event: " with the
// event and ends the process through the failed assertion "transport
// fatal!". Register before GlobalInit.
void RegisterExceptionHandler(std::function<void(int)> handler);

}  // namespace zelbo::tolm::network
