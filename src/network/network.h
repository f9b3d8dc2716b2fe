// The network message library of the data path: process-wide start and
// stop, the per-thread network context with its completion polling, the
// registry of message dispatchers and the transport's health hook.
//
// Calling order: GlobalInit once, then per thread GetTlsSubQueueId,
// ThreadLocalInit, PollCompletion from the thread's own loop, and
// ThreadLocalClear, then GlobalClear. Tests install
// network/testing/FakeTransport before GlobalInit.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

struct iovec;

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
  uint32_t max_io_worker_num = 0;   // threads that will call ThreadLocalInit; the transport takes 1 to 32
  bool enable_head_crc = false;
  bool enable_data_crc = false;
  std::string data_crc_method;  // "sample" or "full", letter case counts
  int32_t max_mr_num = 0;       // transport's registration table; 0 or less keeps its default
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
  uint32_t sub_queue = 0;              // the thread's GetTlsSubQueueId()
  std::vector<uint8_t> service_types;  // 1 client, 2 server
};

namespace transport {
struct TransInfo;
}  // namespace transport

// The checksum setting of every message sent and received; both ends must
// run with the same one.
struct CrcInfo {
  bool head_crc_on = false;
  bool data_crc_on = false;
  int crc_mode = 0;  // 0 sampled data checksum, 1 full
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

// Starts the library for the process: protocol options, the transport's
// memory (the proxy pool), the transport itself, then the pool's
// registration. A second call logs "network global init success already.
// please do not init repeatly." and changes nothing. A failure undoes the
// steps done before it, so a later call starts afresh.
common::Error GlobalInit(const InitNetOption& option);
// Stops the library in the reverse order; logs "network global clear
// already or not init yet." when it is not started.
void GlobalClear();
bool IsGlobalInited();
// The options the running library was started with (their cpu_list is not
// kept): true, or false when it is not started. A user that joins a library
// its host started (the chunk store client in the server) follows them.
bool GlobalInitOption(InitNetOption* out);

// The steps of GlobalInit, apart for tests. SetGlobalOption fills
// g_net_option (0 or -11810); GetMem is the transport's memory in bytes or
// a negative code; InitTransport starts the transport (0, -11805, -11810 or
// -11821); ExitTransport stops it.
common::Error SetGlobalOption(const InitNetOption& option);
long GetMem(const InitNetOption& option);
int InitTransport(const InitNetOption& option);
int ExitTransport();

// Registers a range of the caller's with the transport, and drops it again
// by address (a length of 0 matches any).
common::Error RegisterMemory(void* addr, long len, int access_flags);
common::Error UnRegisterMemory(void* addr, long len);

// Faults in the first `bytes` of the message buffers' memory (after
// GlobalInit), so that the first messages' blocks touch no fresh page: the
// bytes faulted in, 0 when there is nothing to fault in.
uint64_t PrefaultBufferMemory(uint64_t bytes);

// Once per thread, after GlobalInit: the thread's block pools and its
// transport worker for its sub-queue, which must be GetTlsSubQueueId().
common::Error ThreadLocalInit(const ThreadInitNetOption& option);
// Undoes ThreadLocalInit on the calling thread; logs "network local thread
// clear already or not init yet." when there is nothing to clear. The
// thread keeps its sub-queue id.
void ThreadLocalClear();

// The next process-wide sub-queue id (0, 1, ...); ids are never reused.
uint32_t AcquireSubQueueId();
// The calling thread's sub-queue id, taken with AcquireSubQueueId on the
// thread's first call and kept for the thread's life.
uint32_t GetTlsSubQueueId();

// Runs the transport pollers of one service type and channel priority for
// the calling thread's sub-queue within `num`, then the thread's timers and
// the buffer environment's tick; returns the transport's count unchanged.
int PollCompletion(uint16_t sub_queue, int service_type, int channel_priority, int num);

// 1 (the high-priority channel) for message priorities 5 to 9, else 0.
int GetChannelPriority(int priority);

// One connection of the transport; addresses are IPv4 in network byte order
// (the in-memory s_addr value).
struct ConnDetail {
  uint64_t conn_id = 0;
  uint32_t local_addr = 0;
  uint16_t local_port = 0;
  uint32_t peer_addr = 0;
  uint16_t peer_port = 0;
  uint8_t role = 0;  // 0 a client connection, 1 a server one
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

struct Controller;
class Closure;

// A handler of the data path's message types. The base accepts no type; its
// request handling answers status 4 ("func is not implemented in server")
// through `done`, so a handler that takes a type without handling its
// requests still ends each one.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual bool MsgCanDispatch(int /*msg_type*/) { return false; }
  // A request on the server side; the handler lays the reply header into
  // `response`, leaves the reply data in the controller and runs `done`
  // once, on the calling thread.
  virtual void MsgDispatch(Controller* cntl, const iovec* request, iovec* response, Closure* done);
  // A reply on the client side, with the sender's context.
  virtual void MsgDispatch(Controller* /*cntl*/, const iovec* /*reply*/, void* /*ctx*/) {}
};

// The process-wide registry of dispatchers; registration order is lookup
// order. Dispatchers are added at start-up, before any worker polls; there
// is no lock. Lookups are inline so that a program only looking up pulls in
// no registration code.
class DispatcherQueue {
 public:
  static DispatcherQueue* GetDispatcherQueue() {
    // Never destroyed: dispatchers may be looked up during process exit.
    static DispatcherQueue* q = new DispatcherQueue;
    return q;
  }
  // The registry owns `dispatcher` from now on.
  void AddDispatch(Dispatcher* dispatcher);
  // The first registered dispatcher that accepts the type, or null.
  Dispatcher* GetDispatcher(int msg_type) const {
    for (Dispatcher* d : dispatchers_) {
      if (d->MsgCanDispatch(msg_type)) return d;
    }
    return nullptr;
  }
  // Takes `dispatcher` out of the registry and deletes it: true, or false
  // (nothing deleted) when it is not registered. Lookups are not locked:
  // only once no worker polls (a server's front end going after its
  // workers were joined).
  bool RemoveDispatch(Dispatcher* dispatcher);
  // Deletes every registered dispatcher, in registration order, and empties
  // the registry; at process end, once no worker polls.
  void Clear();

 private:
  std::vector<Dispatcher*> dispatchers_;
};

// `handler` is called (with 0) on a fatal transport health event; the
// library then logs "The process will be force reboot for event: " with the
// event and ends the process through the failed assertion "transport
// fatal!". Register before GlobalInit; a second call replaces the first.
void RegisterExceptionHandler(std::function<void(int)> handler);

// The transport's health callback: event 0 calls the handler, logs, and
// kills the process; other events are ignored.
void TransportHealthCallback(int event, void* ctx);

// The transport's log hook: one record of the network logger at `level`,
// with the transport's own source position; nothing below the logger's
// level. 0, or 1 when the text could not be formatted (it then goes to the
// system log).
int NetLogHandler(const char* func, const char* file, int line, int level, const char* fmt, va_list args);

}  // namespace zelbo::tolm::network
