// The server end of the data-path message protocol: listens on one
// address, adopts every connection the transport accepts there, checks each
// received request and hands it with a ServerClosure to the dispatcher of
// its type, and sends each reply back to the sub-queue that asked.
//
// Threads: Start and Stop run on the thread that owns the data door;
// HandleNewConn on the transport's connection thread (under the
// transport's lock: only the callback registrations and GetConnInfo may be
// called from it); a request, its reply and the reply's send completion
// all run on the worker that polls the request's sub-queue.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/recycled.h"
#include "common/shared_spin_lock.h"
#include "network/protocol/controller.h"

namespace boost::json {
class object;
}  // namespace boost::json

namespace zelbo::tolm::network {

namespace transport {
struct BufVectorT;
struct EntityAddrT;
}  // namespace transport

struct ConnDetail;
struct Message;

// What a request's handler runs, exactly once and on the receiving thread,
// when its reply is ready.
class Closure {
 public:
  virtual ~Closure() = default;
  virtual void Run() = 0;
};

struct IoServerOption {
  // Send-completion callback of the application (context, result); only
  // its presence matters: when set, Start makes the server's reply
  // completion the transport's default send callback.
  void (*send_call_back)(void* context, int result) = nullptr;
  // Transport workers serving this server.
  uint32_t server_worker_num = 0;
  uint32_t reserved = 0;  // not read
};

class ProtocolServer {
 public:
  ProtocolServer() = default;
  ProtocolServer(const ProtocolServer&) = delete;
  ProtocolServer& operator=(const ProtocolServer&) = delete;
  // Neither stops the server nor touches its connections.
  virtual ~ProtocolServer();

  // Listens on "a.b.c.d:port" (the library must be started). 0; -11810 for
  // an address or port that does not parse (the transport is not asked);
  // -11812 when the transport refuses. A second start logs "server is
  // started already, do not start repeatly." and returns 0.
  virtual int Start(const std::string& address, IoServerOption& option);
  // Stops listening: the transport closes the listener and every
  // connection accepted on it, each reporting status 3. Logs "server is
  // stoped already or not started yet." when it is not running.
  virtual void Stop();
  bool started() const { return server_started_; }

  // The transport's accept callback: registers the status callback, the
  // receive callback and its context (this server) on every sub-queue of
  // the connection, then adds it to the connection set and logs the count
  // of connections (at most ten lines a second). 0, -11829, -11817 or
  // -11818 (the connection is then not adopted).
  static int HandleNewConn(uint64_t conn, void* arg, int status, void* ctx);
  // 0, -11817 or -11818.
  static int SetRecieveCallBack(uint64_t conn, void* ctx);
  // Status 3 (closed) takes the connection out of the set; every status
  // is logged (with the count of connections, at most ten lines a second).
  // Always 0.
  static int ConnStatusChangedCallback(void* ctx, uint64_t conn, int status);
  // The receive callback of every adopted connection: checks each request
  // of the batch and hands it over, answers it with a status byte, or
  // drops it. A request that fails its header, length or head checksum
  // check is dropped with the rest of its batch, and the connection is
  // reset after the batch (logged, rate-limited): the peer learns of it
  // at once, not by its time-out.
  static void MsDispatch(uint64_t conn, uint16_t sub_queue, uint8_t priority, transport::BufVectorT* messages, int num,
                         void* ctx);
  // Answers `request` with a bare 44-byte header of its type and seq
  // carrying `status`; takes `response` (a head-pool block).
  static void DirectReply(uint64_t conn, uint8_t status, uint16_t sub_queue, int channel_priority,
                          const Message* request, iovec response);
  // The transport's send completion of a reply; `ctx` is its ReplyCtx,
  // freed here.
  static void ReplyMsgCallBack(uint64_t conn, void* ctx, uint32_t status);
  // Replies the transport refused because the channel's send queue was full
  // wait on their thread (at most kMaxHeldReplies) and go again, in order,
  // at its next polls (PollCompletion calls this); a reply whose
  // connection went is dropped. Dropping one would leave its caller to its
  // time-out, though the request was served.
  static void SendHeldReplies();
  // Gives up what the calling thread holds, held replies and requests
  // waiting for a reply head (its network leaves: before its transport
  // worker does, which takes the requests' buffers back).
  static void DropHeldReplies();
  static size_t HeldReplies();
  static constexpr size_t kMaxHeldReplies = 65536;

  // A request that finds no reply head in its thread's pool (every head is
  // with a request being handled or a reply being sent) waits on its
  // thread, its buffers kept, and is handed over in arrival order once
  // heads are idle again (at the thread's next polls). Beyond
  // kMaxWaitingPerConn waiting requests of its connection, or kMaxWaiting
  // of the thread, it is answered at once with status 5, which the
  // requester reads as -12524 "try again", from the last kRefusalHeads
  // heads the pool keeps for such answers; only with those gone too is it
  // dropped. A request that waited longer than the requesters' time-out is
  // dropped: its requester has given up on it. Each outcome is counted per
  // connection (ServerMsgInfo) and logged, rate-limited.
  static size_t WaitingRequests();
  static constexpr size_t kMaxWaitingPerConn = 256;
  static constexpr size_t kMaxWaiting = 4096;
  static constexpr int64_t kRefusalHeads = 16;

 protected:
  bool server_started_ = false;
};

// What the reply path keeps of a dispatched request.
struct RequestCtx {
  uint64_t conn = 0;
  uint64_t seq = 0;
  uint8_t local_sub_queue = 0;  // where the request arrived
  uint8_t peer_sub_queue = 0;   // the requester's, where the reply goes
  uint8_t type = 0;             // of the request, for an answer of the server's own
  uint64_t dispatch_time = 0;   // clock at hand-over (ns); 0 when not measured
};

// One reply the transport holds: its head buffer (given back to the
// creating thread's head pool on destruction) and the data it sends. The
// transport frees it with delete once the reply has left or failed.
struct ReplyCtx {
  ReplyCtx(uint64_t seq, iovec header, common::IOSlice data);
  virtual ~ReplyCtx();
  ReplyCtx(const ReplyCtx&) = delete;
  ReplyCtx& operator=(const ReplyCtx&) = delete;

  uint64_t seq = 0;
  iovec header{};  // {null, 0} once given away
  common::IOSlice data;
  int64_t tid = 0;
  uint64_t send_time = 0;  // clock after the hand-over (ns), 0 when not measured
};

// The `done` of a handed-over request, and everything the request keeps in
// one block: its context, the controller (request and reply data) and
// the reply head buffer (header, the handler's reply buffer). Run sends
// the reply: the object is the reply's ReplyCtx from then on, freed when
// the reply has left, or at once when none goes. The request's buffers go
// back at Run; the controller's reply_gone runs when the object goes. Its
// storage is reused by the thread's next requests (freed through ReplyCtx
// too: the destructor is virtual), so a warm worker allocates none.
class ServerClosure final : public Closure, public ReplyCtx, public common::Recycled<ServerClosure> {
 public:
  ServerClosure(const RequestCtx& request, iovec response, bool need_callback);
  ~ServerClosure() override;
  ServerClosure(const ServerClosure&) = delete;
  ServerClosure& operator=(const ServerClosure&) = delete;
  void Run() override;

  Controller* controller() { return &controller_; }
  // The reply buffer handed to the dispatcher.
  iovec* response() { return &header; }

 private:
  // True when the transport took the reply (and with it this object).
  bool reply();

  RequestCtx request_ctx_;
  Controller controller_;
  bool need_callback_;
};

// Per-thread message counters of one server connection.
struct ServerMsgInfo {
  bool status = true;
  int64_t receive_msg_num = 0;
  int64_t reply_success = 0;
  int64_t reply_failed = 0;
  int64_t reply_done_success = 0;
  int64_t reply_done_failed = 0;
  // Requests that found no reply head: waited for one, answered "try
  // again" (status 5), dropped (no head even for that answer, or waited
  // beyond the requesters' time-out).
  int64_t head_waited = 0;
  int64_t head_refused = 0;
  int64_t head_dropped = 0;
};

// Counts one event of the calling thread on `conn`: 1 received, 2 reply
// handed over, 3 reply refused or not sent, 4 reply sent, 5 reply send
// failed; other types are ignored.
void IncMsgCount(uint64_t conn, int type);

// The process-wide set of adopted connections, guarded by the spin lock
// (exclusive mode only); the version rises after every insert or remove
// attempt, under the lock.
extern transport::EntityAddrT g_server_addr;
extern common::SharedSpinLock g_server_conns_spin;
extern std::set<uint64_t> g_server_conns GUARDED_BY(g_server_conns_spin);
extern std::atomic<uint64_t> g_server_conn_version;
// The calling thread's counters per connection and in total, and the
// version up to which its per-connection entries were pruned.
// Local-exec, as perf_logger (network/counter/perf.h).
extern thread_local std::unordered_map<uint64_t, ServerMsgInfo> tls_server_conn_msg_counter
    [[gnu::tls_model("local-exec")]];
extern thread_local ServerMsgInfo tls_server_msg_counter [[gnu::tls_model("local-exec")]];
extern thread_local uint64_t tls_server_conn_stat_version [[gnu::tls_model("local-exec")]];

// Limits of the connections the server accepts (0 turns one off): a
// connection whose peer has not sent the transport's handshake this long
// after the accept is closed; one that carries no request or reply this long is
// closed; a connection from an address with max_conns_per_peer open, or
// while max_connections are open, is closed at accept.
struct ServerConnLimits {
  uint64_t handshake_timeout_ms = 0;
  uint64_t idle_timeout_ms = 0;
  uint32_t max_conns_per_peer = 0;
  uint32_t max_connections = 0;
  uint64_t evict_idle_ms = 0;  // at max_connections, an idle one this long makes room
};

// The server's connections: open (adopted) now, and what the limits did
// since the process started. `limited` is false when the transport keeps
// no limits (the counts are then 0); `full` while max_connections are open
// (and no idle one makes room) or a connection was refused for it within
// the window asked for.
struct ServerConnStats {
  bool listening = false;  // a server of the process listens
  uint64_t open = 0;
  bool limited = false;
  uint32_t max_connections = 0;
  uint64_t refused_per_peer = 0;
  uint64_t refused_full = 0;
  uint64_t closed_handshake = 0;
  uint64_t closed_idle = 0;
  uint64_t evicted_idle = 0;
  // The channels the workers' data ports accepted: open now, refused for
  // their peer's cap, closed at the handshake limit without naming their
  // connection.
  uint64_t channels_open = 0;
  uint64_t channels_refused = 0;
  uint64_t channels_closed_handshake = 0;
  bool full = false;
};

// Any thread, before or after Start: the transport takes them for its next
// accept and its next look at the connections. False when the transport
// has no limits.
bool SetServerConnLimits(const ServerConnLimits& limits);
ServerConnStats GetServerConnStats(uint64_t full_window_us = 2000000);

// Dumps of the connection set in ascending handle order, under its lock:
// {"role":"server","all conns":[...]} (connections that cannot be
// described are left out), "server\n" and one ExportConnInfo line per
// connection, and one ConnDetail (role 1) per describable connection
// appended to `out`.
void GlobalDumpServerConnInfoJson(boost::json::object* out);
std::string GlobalDumpServerConnInfoTable();
void GlobalDumpServerConnDetail(std::vector<ConnDetail>* out);

}  // namespace zelbo::tolm::network
