#include "network/protocol/protocol_server.h"

#include <fmt/format.h>
#include <time.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "common/buffer/sample_crc.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "common/server_address.h"
#include "common/sysutils.h"
#include "network/common/conn_info.h"
#include "network/counter/perf.h"
#include "network/interface.h"
#include "network/mempool/block_pool.h"
#include "network/messages/message.h"
#include "network/net_errcode.h"
#include "network/network.h"
#include "network/protocol/controller.h"
#include "network/transport/connection.h"
#include "network/transport/rdma_gate.h"
#include "network/transport/tcp_data_path.h"
#include "network/transport/transport.h"
#include "network/utils/conversion.h"
#include "network/utils/crc_io.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network {

transport::EntityAddrT g_server_addr;
common::SharedSpinLock g_server_conns_spin;
std::set<uint64_t> g_server_conns GUARDED_BY(g_server_conns_spin);
std::atomic<uint64_t> g_server_conn_version{0};
thread_local std::unordered_map<uint64_t, ServerMsgInfo> tls_server_conn_msg_counter;
thread_local ServerMsgInfo tls_server_msg_counter;
thread_local uint64_t tls_server_conn_stat_version = 0;

namespace {

// Servers of the process listening now.
std::atomic<int> g_listening{0};

// The reply head buffer a request reserves: one head-pool block.
constexpr int64_t kReplyHeadBytes = 128;
constexpr uint64_t kSlowNs = 100000000;  // 100 ms
constexpr uint16_t kAllSubQueues = 0xFFFF;

thread_local std::set<uint64_t> tls_server_conns;
thread_local uint64_t tls_server_conn_version = 0;
// The entries of the reply being sent; reused so that replies allocate
// nothing for them.
thread_local std::vector<iovec> tls_reply_iovs;

// What every transport answers a send to a channel whose send queue is full
// (kernel TCP's 33rd pending send, a full RC send queue): nothing was queued.
constexpr int kSendQueueFull = -1742;

// A reply refused for a full send queue, whole (its checksum included).
struct HeldReply {
  uint64_t conn = 0;
  uint16_t sub_queue = 0;
  std::vector<iovec> iovs;
  transport::Mode mode;
  ReplyCtx* ctx = nullptr;
};
thread_local std::deque<HeldReply> tls_held_replies;
// Held replies per connection: a later reply of one goes behind them, or
// it would take each slot a completion frees and starve them.
thread_local std::unordered_map<uint64_t, size_t> tls_held_per_conn;

// The connection this thread is resetting: what the transport delivers on
// it from inside the reset (the last frames of its closing channels) is
// released unanswered, and no reset is asked for from inside the reset
// (the transport's control lock is not re-entrant).
thread_local uint64_t tls_resetting_conn = 0;

uint64_t Now() { return common::PerfClock::FioNow(); }

std::string HeadText(const void* head) {
  std::ostringstream os;
  os << *static_cast<const Message*>(head);
  return os.str();
}

// Lines any peer causes once per connection it opens: at most this many a
// second from each call site (and thread).
constexpr int kConnLinesPerSecond = 10;

const char* ErrText(int code) { return error::GetErrorMessage(code); }

// Gives a reply head buffer back to the calling thread's head pool.
void ReleaseHead(const iovec& head) {
  if (head.iov_base == nullptr) return;
  const common::Error err = mempool::BlockPool::GetHeadPool()->ReturnMem(head.iov_base);
  if (!err.ok()) {
    TLOG_ERROR(network_logger, "return header memory failed. err: {}, addr: {}", err, head.iov_base);
  }
}

// Refreshes the thread's copy of the connection set when the set changed.
void RefreshTlsConns() {
  if (tls_server_conn_version >= g_server_conn_version.load(std::memory_order_acquire)) return;
  {
    common::MutexLock l(g_server_conns_spin);
    tls_server_conns = g_server_conns;
    tls_server_conn_version = g_server_conn_version.load(std::memory_order_relaxed);
  }
  TLOG_LIMIT(network_logger, info, 1, kConnLinesPerSecond,
             "update tls_server_conns, now tls conns: {}, tls version: {}", tls_server_conns.size(),
             tls_server_conn_version);
}

// A request of `conn` failed a check of its framing (`reason`): the
// connection is reset, so that the peer learns of it at once rather than
// by its time-out; a peer that sends such requests gets the same each
// time, but the log does not grow with it.
void ResetMalformedConn(uint64_t conn, int reason) {
  TLOG_LIMIT(network_logger, warning, 1, 10, "reset connection after a malformed request. ret: {}, error text: {}{}",
             reason, ErrText(reason), ExportConnInfo(conn));
  tls_resetting_conn = conn;
  const int rc = TransportInterface::Get()->ResetConnection(conn);
  tls_resetting_conn = 0;
  if (rc != 0) {
    TLOG_LIMIT(network_logger, error, 1, 10, "reset connection failed. ret: {}, conn: {}", rc, conn);
  }
}

void Keep(HeldReply&& h) {
  ++tls_held_per_conn[h.conn];
  tls_held_replies.push_back(std::move(h));
}
void Hold(uint64_t conn, uint16_t sub_queue, const transport::BufVectorT& out, const transport::Mode& mode,
          ReplyCtx* ctx) {
  Keep(HeldReply{conn, sub_queue, std::vector<iovec>(out.iov, out.iov + out.iov_num), mode, ctx});
}

// A full send queue is no failure of the reply: it waits for the next poll.
bool HoldIfFull(int ret, uint64_t conn, uint16_t sub_queue, const transport::BufVectorT& out,
                const transport::Mode& mode, ReplyCtx* ctx) {
  if (ret != kSendQueueFull || tls_held_replies.size() >= ProtocolServer::kMaxHeldReplies) return false;
  TLOG_LIMIT(network_logger, info, 1, 1, "reply held for a full send queue, {} held{}", tls_held_replies.size() + 1,
             ExportConnInfo(conn));
  Hold(conn, sub_queue, out, mode, ctx);
  return true;
}

// A reply of a connection with replies held waits behind them.
bool HoldBehind(uint64_t conn, uint16_t sub_queue, const transport::BufVectorT& out, const transport::Mode& mode,
                ReplyCtx* ctx) {
  if (tls_held_per_conn.count(conn) == 0 || tls_held_replies.size() >= ProtocolServer::kMaxHeldReplies) return false;
  Hold(conn, sub_queue, out, mode, ctx);
  return true;
}

// Hands one message to the transport; the time it took, in ns.
int Submit(uint64_t conn, uint16_t sub_queue, transport::BufVectorT* msg, transport::Mode* mode, ReplyCtx* ctx,
           uint64_t* took) {
  const uint64_t t0 = Now();
  int sent = 0;
  const int ret = TransportInterface::Get()->SendMessage(conn, sub_queue, msg, 1, mode, ctx, &sent);
  *took = Now() - t0;
  if (*took > kSlowNs) {
    TLOG_LIMIT(network_logger, warning, 1, 1, "transport send api cost time(ms).{}, ret : {}, seq : {}, msg info: {}{}",
               *took / 1000000, ret, ctx->seq, HeadText(msg->iov[0].iov_base), ExportConnInfo(conn));
  }
  return ret;
}

}  // namespace

// ---- the server and its connections

ProtocolServer::~ProtocolServer() = default;

int ProtocolServer::Start(const std::string& address, IoServerOption& option) {
  if (server_started_) {
    TLOG_INFO(network_logger, "server is started already, do not start repeatly.");
    return 0;
  }
  // An address that does not parse would have the transport listen on
  // 0.0.0.0 or on port 0: refused instead. "0.0.0.0" itself is taken.
  uint16_t port = 0;
  const uint32_t ip = common::StrToInAddr(address, &port);
  bool parsed = port != 0;
  if (parsed && ip == 0) {
    std::string host = address.substr(0, address.find(':'));
    host.erase(0, host.find_first_not_of(' '));
    parsed = host == "0.0.0.0";
  }
  if (!parsed) {
    TLOG_ERROR(network_logger, "start network service failed! bad address: \"{}\", server_worker_num{}", address,
               option.server_worker_num);
    return -error::kErrorNetworkBadParameter;
  }
  g_server_addr = transport::EntityAddrT();
  std::memcpy(g_server_addr.addr, &ip, sizeof(ip));
  g_server_addr.port = port;
  TransportInterface* t = TransportInterface::Get();
  if (t == nullptr) {
    TLOG_ERROR(network_logger, "start network service failed!, endpoints:{}, server_worker_num{}", address,
               option.server_worker_num);
    return -error::kErrorNetworkNotInited;
  }
  const int ret = t->StartServer(&g_server_addr, static_cast<int>(option.server_worker_num), &HandleNewConn, this);
  if (ret < 0) {
    TLOG_ERROR(network_logger, "start network service failed!, endpoints:{}, server_worker_num{}", address,
               option.server_worker_num);
    return -error::kErrorNetworkStartServiceFailed;
  }
  if (option.send_call_back != nullptr) t->RegisterSendCallback(0, &ReplyMsgCallBack);
  TLOG_INFO(network_logger, "start network service success! addr: {}, server_worker_num{}", address,
            option.server_worker_num);
  server_started_ = true;
  g_listening.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void ProtocolServer::Stop() {
  if (!server_started_) {
    TLOG_INFO(network_logger, "server is stoped already or not started yet.");
    return;
  }
  if (TransportInterface* t = TransportInterface::Get(); t != nullptr) t->StopServer(&g_server_addr);
  server_started_ = false;
  g_listening.fetch_sub(1, std::memory_order_relaxed);
}

int ProtocolServer::HandleNewConn(uint64_t conn, void* /*arg*/, int /*status*/, void* ctx) {
  TransportInterface* t = TransportInterface::Get();
  if (const int ret = t->RegisterConnStatusCallback(conn, &ConnStatusChangedCallback, nullptr); ret != 0) {
    TLOG_ERROR(network_logger, "register conn status callback failed. err: {}{}", ret, ExportConnInfo(conn));
    return -error::kErrorNetworkRegisterConnStatusFailed;
  }
  if (const int ret = SetRecieveCallBack(conn, ctx); ret != 0) return ret;
  size_t open = 0;
  uint64_t version = 0;
  {
    common::MutexLock l(g_server_conns_spin);
    g_server_conns.insert(conn);
    version = g_server_conn_version.fetch_add(1, std::memory_order_acq_rel) + 1;
    open = g_server_conns.size();
  }
  TLOG_LIMIT(network_logger, info, 1, kConnLinesPerSecond, "accepted new conn: {}, open conns: {}, global version: {}",
             conn, open, version);
  return 0;
}

int ProtocolServer::SetRecieveCallBack(uint64_t conn, void* ctx) {
  TransportInterface* t = TransportInterface::Get();
  if (t->RegisterReceiveCallback(conn, kAllSubQueues, &MsDispatch) != 0) {
    TLOG_ERROR(network_logger, "set recieve function failed!{}", ExportConnInfo(conn));
    return -error::kErrorNetworkSetRecvCallbackFailed;
  }
  if (t->RegisterConnectionRxContext(conn, kAllSubQueues, ctx) != 0) {
    TLOG_ERROR(network_logger, "set recieve context failed!{}", ExportConnInfo(conn));
    return -error::kErrorNetworkSetRecvCallbackCtxFailed;
  }
  TLOG_LIMIT(network_logger, info, 1, kConnLinesPerSecond, "set recieve callback and context success. {}",
             ExportConnInfo(conn));
  return 0;
}

int ProtocolServer::ConnStatusChangedCallback(void* /*ctx*/, uint64_t conn, int status) {
  size_t open = 0;
  uint64_t version = 0;
  {
    common::MutexLock l(g_server_conns_spin);
    if (status == 3) {
      g_server_conns.erase(conn);
      g_server_conn_version.fetch_add(1, std::memory_order_acq_rel);
    }
    version = g_server_conn_version.load(std::memory_order_relaxed);
    open = g_server_conns.size();
  }
  TLOG_LIMIT(network_logger, info, 1, kConnLinesPerSecond,
             "conn status changed! conn: {}, status: {}, open conns: {}, global version: {}", conn, status, open,
             version);
  return 0;
}

bool SetServerConnLimits(const ServerConnLimits& limits) {
  TransportInterface* t = TransportInterface::Get();
  transport::QxAcceptLimits l;
  l.handshake_ms = limits.handshake_timeout_ms;
  l.idle_ms = limits.idle_timeout_ms;
  l.per_peer = limits.max_conns_per_peer;
  l.max_open = limits.max_connections;
  l.evict_idle_ms = limits.evict_idle_ms;
  return t != nullptr && t->SetAcceptLimits(l) == 0;
}

ServerConnStats GetServerConnStats(uint64_t full_window_us) {
  ServerConnStats out;
  out.listening = g_listening.load(std::memory_order_relaxed) > 0;
  {
    common::MutexLock l(g_server_conns_spin);
    out.open = g_server_conns.size();
  }
  TransportInterface* t = TransportInterface::Get();
  transport::QxAcceptStats st;
  if (t == nullptr || t->GetAcceptStats(&st) != 0) return out;
  out.limited = true;
  out.refused_per_peer = st.refused_per_peer;
  out.refused_full = st.refused_full;
  out.closed_handshake = st.closed_handshake;
  out.closed_idle = st.closed_idle;
  out.evicted_idle = st.evicted_idle;
  out.channels_open = st.channels_open;
  out.channels_refused = st.channels_refused;
  out.channels_closed_handshake = st.channels_closed_handshake;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  out.max_connections = st.max_open;
  // At its cap a door that closes idle connections for new ones is full
  // only once it refuses.
  out.full = (st.max_open != 0 && st.open >= st.max_open && st.evict_idle_ms == 0) ||
             (st.last_full_us != 0 && now >= st.last_full_us && now - st.last_full_us < full_window_us);
  return out;
}

void IncMsgCount(uint64_t conn, int type) {
  if (type < 1 || type > 5) return;
  ServerMsgInfo& c = tls_server_conn_msg_counter[conn];
  ServerMsgInfo& all = tls_server_msg_counter;
  switch (type) {
    case 1:
      ++c.receive_msg_num;
      ++all.receive_msg_num;
      break;
    case 2:
      ++c.reply_success;
      ++all.reply_success;
      break;
    case 3:
      ++c.reply_failed;
      ++all.reply_failed;
      break;
    case 4:
      ++c.reply_done_success;
      ++all.reply_done_success;
      break;
    default:
      ++c.reply_done_failed;
      ++all.reply_done_failed;
      break;
  }
}

void GlobalDumpServerConnInfoJson(boost::json::object* out) {
  common::MutexLock l(g_server_conns_spin);
  DumpConnSetJson(g_server_conns, "server", out);
}

std::string GlobalDumpServerConnInfoTable() {
  common::MutexLock l(g_server_conns_spin);
  return DumpConnSetTable(g_server_conns, "server");
}

void GlobalDumpServerConnDetail(std::vector<ConnDetail>* out) {
  common::MutexLock l(g_server_conns_spin);
  DumpConnSetDetail(g_server_conns, 1, out);
}

// ---- requests

namespace {

// The status of the server's answer to a request it has no room for now;
// the requester reads -12524 "try again".
constexpr uint8_t kStatusTryAgain = 5;

// A checked request that found no reply head, waiting on its thread.
// `status` 0: for its handler; otherwise the status it is answered with.
struct WaitingRequest {
  uint64_t conn = 0;
  uint16_t sub_queue = 0;
  uint8_t priority = 0;
  uint8_t status = 0;
  iovec head{};  // inside the buffers `request` keeps
  common::IOSlice request;
  uint64_t start = 0;  // clock at its arrival (ns)
  bool gated = false;  // Controller::gated
};
thread_local std::deque<WaitingRequest> tls_waiting;
thread_local std::unordered_map<uint64_t, size_t> tls_waiting_per_conn;

enum class HeadShortage { kWaited, kRefused, kDropped };

void CountShortage(uint64_t conn, HeadShortage what) {
  ServerMsgInfo& c = tls_server_conn_msg_counter[conn];
  ServerMsgInfo& all = tls_server_msg_counter;
  switch (what) {
    case HeadShortage::kWaited:
      ++c.head_waited;
      ++all.head_waited;
      break;
    case HeadShortage::kRefused:
      ++c.head_refused;
      ++all.head_refused;
      break;
    case HeadShortage::kDropped:
      ++c.head_dropped;
      ++all.head_dropped;
      break;
  }
}

// A reply head from the thread's pool, or {null, 0}. The last
// kRefusalHeads are kept for the answers to requests that cannot wait.
iovec TakeHead(bool refusal) {
  mempool::BlockPool* pool = mempool::BlockPool::GetHeadPool();
  if (!refusal && pool->Size() <= ProtocolServer::kRefusalHeads) return {};
  void* block = nullptr;
  int64_t got = 0;
  if (!pool->GetMem(kReplyHeadBytes, &block, &got).ok()) return {};
  return {block, static_cast<size_t>(got)};
}

// Answers or hands over a checked request when a reply head is there;
// false (nothing done, `request` untouched) when there is none.
bool Serve(uint64_t conn, uint16_t sub_queue, uint8_t priority, uint8_t status, const iovec& head,
           common::IOSlice& request, uint64_t start, bool gated) {
  const iovec response = TakeHead(false);
  if (response.iov_base == nullptr) return false;
  const auto* req = static_cast<const Message*>(head.iov_base);
  if (status != 0) {
    ProtocolServer::DirectReply(conn, status, sub_queue, priority, req, response);
    return true;
  }
  Dispatcher* dispatcher = DispatcherQueue::GetDispatcherQueue()->GetDispatcher(req->type);
  if (dispatcher == nullptr) {
    TLOG_ERROR(network_logger, "no dispather to handle message. type: {}", req->type);
    ProtocolServer::DirectReply(conn, static_cast<uint8_t>(ExtToInner(-error::kErrorNetworkFuncNotImplemented)),
                                sub_queue, priority, req, response);
    return true;
  }
  TLOG_DEBUG(network_logger, "receive message head addr: {}, header len: {}, data len: {}, message : {}", head.iov_base,
             head.iov_len, request.size(), HeadText(req));
  RequestCtx rctx;
  rctx.conn = conn;
  rctx.seq = req->seq;
  rctx.local_sub_queue = static_cast<uint8_t>(sub_queue);
  rctx.peer_sub_queue = req->subqueue;
  rctx.type = req->type;
  if (perf_logger.enabled() && start != 0) {
    rctx.dispatch_time = Now();
    perf_logger.Record(kNetServerDispatch, rctx.dispatch_time - start);
  }
  // Closure, controller, context and reply head together, in a block the
  // thread reuses.
  auto* done = new ServerClosure(rctx, response, true);
  Controller* cntl = done->controller();
  cntl->conn = conn;
  cntl->channel_priority = priority;
  cntl->gated = gated;
  cntl->RequestAttachment() = std::move(request);
  dispatcher->MsgDispatch(cntl, &head, done->response(), done);
  return true;
}

void Unwait(uint64_t conn) {
  auto it = tls_waiting_per_conn.find(conn);
  if (it != tls_waiting_per_conn.end() && --it->second == 0) tls_waiting_per_conn.erase(it);
}

// A checked request without a reply head: it waits, or is answered "try
// again" when its connection or the thread has too many waiting, or is
// dropped when not even a head for that answer is left.
void WaitForHead(uint64_t conn, uint16_t sub_queue, uint8_t priority, uint8_t status, const iovec& head,
                 common::IOSlice& request, uint64_t start, bool gated) {
  size_t& of_conn = tls_waiting_per_conn[conn];
  if (of_conn < ProtocolServer::kMaxWaitingPerConn && tls_waiting.size() < ProtocolServer::kMaxWaiting) {
    ++of_conn;
    CountShortage(conn, HeadShortage::kWaited);
    TLOG_LIMIT(network_logger, warning, 1, 1,
               "no reply head left: request waits for one. waiting: {} of the connection, {} of the thread{}", of_conn,
               tls_waiting.size() + 1, ExportConnInfo(conn));
    tls_waiting.push_back(WaitingRequest{conn, sub_queue, priority, status, head, std::move(request), start, gated});
    return;
  }
  if (of_conn == 0) tls_waiting_per_conn.erase(conn);
  const auto* req = static_cast<const Message*>(head.iov_base);
  if (const iovec response = TakeHead(true); response.iov_base != nullptr) {
    CountShortage(conn, HeadShortage::kRefused);
    TLOG_LIMIT(network_logger, warning, 1, 1,
               "no reply head left and {} requests wait: answered try again. seq: {}, type: {}{}", tls_waiting.size(),
               uint64_t{req->seq}, req->type, ExportConnInfo(conn));
    ProtocolServer::DirectReply(conn, kStatusTryAgain, sub_queue, priority, req, response);
    return;
  }
  CountShortage(conn, HeadShortage::kDropped);
  if (common::WithFileLineFrequency(__FILE__, __LINE__, 1, 1)) {
    std::ostringstream msg_status;
    TlsDumpServerMsgStatus(msg_status);
    char dump[4096] = {};
    TransportInterface::Get()->QxDumpWorkerStat(dump, sizeof(dump) - 1);
    TLOG_WARN(network_logger, "Get headpoll failed. msg_status:\n {}\n transport worker dump:\n {}", msg_status.str(),
              dump);
  }
}

// Hands over the waiting requests, oldest first, while heads are idle.
void ServeWaiting() {
  if (tls_waiting.empty()) return;
  RefreshTlsConns();
  const uint64_t timeout_ns = static_cast<uint64_t>(g_net_option.conn_timeout_us) * 1000;
  while (!tls_waiting.empty()) {
    // Out of the queue while it is served: its handler may run a dispatch.
    WaitingRequest w = std::move(tls_waiting.front());
    tls_waiting.pop_front();
    if (tls_server_conns.count(w.conn) == 0) {
      Unwait(w.conn);
      continue;  // the connection went: nobody to answer
    }
    const uint64_t now = Now();
    if (timeout_ns != 0 && now > w.start && now - w.start > timeout_ns) {
      Unwait(w.conn);
      CountShortage(w.conn, HeadShortage::kDropped);
      TLOG_LIMIT(network_logger, warning, 1, 1,
                 "request waited {} ms for a reply head, beyond the requesters' time-out: dropped{}",
                 (now - w.start) / 1000000, ExportConnInfo(w.conn));
      continue;
    }
    if (!Serve(w.conn, w.sub_queue, w.priority, w.status, w.head, w.request, w.start, w.gated)) {
      tls_waiting.push_front(std::move(w));
      return;
    }
    Unwait(w.conn);
  }
}

}  // namespace

void ProtocolServer::MsDispatch(uint64_t conn, uint16_t sub_queue, uint8_t priority, transport::BufVectorT* messages,
                                int num, void* /*ctx*/) {
  TOLM_ASSERT(messages);
  TOLM_ASSERT(num > 0);
  TLOG_DEBUG(network_logger, "protocol server dispatch. {}, local subqueue: {}, channel priority: {},  message num: {}",
             ExportConnInfo(conn), sub_queue, priority, num);
  const CrcInfo& crc = g_net_option.crc_info;
  // Set by a request that failed its header, length or head checksum
  // check: the stream behind it is not trusted, the rest of the batch is
  // released unanswered and the connection reset after it.
  int malformed = 0;
  const bool resetting = conn == tls_resetting_conn;
  // Only a transport's receive gate can have held these back.
  const bool gated = transport::TcpGatedDelivery() || transport::RdmaGatedDelivery();
  // Those that came before go first.
  if (!resetting) ServeWaiting();
  for (int i = 0; i < num; ++i) {
    const uint64_t start = Now();
    transport::BufVectorT* msg = &messages[i];
    TOLM_ASSERT(msg->iov_num > 0);
    IncMsgCount(conn, 1);
    const iovec* request_buf = msg->iov;
    TOLM_ASSERT(request_buf);
    // From here the slice owns the request's buffers: its release at the
    // end of the iteration gives them back unless a controller, or the
    // wait for a reply head, keeps them.
    common::IOSlice request = IoVecToIoSlice(request_buf + 1, msg->iov_num - 1, request_buf);
    if (malformed != 0 || resetting) continue;

    const iovec& head = request_buf[0];
    if (const int rc = CheckHeader(&head); rc != 0) {
      const std::string header = head.iov_base != nullptr && head.iov_len >= kMessageHeaderLen
                                     ? ", header: " + HeadText(head.iov_base)
                                     : std::string();
      TLOG_ERROR(network_logger,
                 "recieve header is wrong. ret: {}, error text: {}{}{}, local_sub_queue: {}, "
                 "channel_priority: {}",
                 rc, ErrText(rc), header, ExportConnInfo(conn), sub_queue, priority);
      malformed = rc;
      continue;
    }
    uint8_t status = 0;
    // Over the request's own slice: the data's pieces are not made twice.
    if (const int rc = VerifyCrc32Io(crc, head, request); rc != 0) {
      std::ostringstream entries;
      entries << *msg;
      common::IOSlice data = IoVecToIoSlice(request_buf + 1, msg->iov_num - 1);
      TLOG_WARN(network_logger, "send msg's crc check failed. ret: {}, {}{}{}, local_sub_queue: {}, sample data: {}",
                rc, entries.str(), HeadText(head.iov_base), ExportConnInfo(conn), sub_queue,
                common::GetSampleData_1k(data));
      if (rc != -error::kErrorNetworkDataCrc) {
        malformed = rc;
        continue;
      }
      status = static_cast<uint8_t>(ExtToInner(-error::kErrorNetworkSendDataCrc));
    }
    if (!tls_waiting.empty() || !Serve(conn, sub_queue, priority, status, head, request, start, gated)) {
      WaitForHead(conn, sub_queue, priority, status, head, request, start, gated);
    }
  }
  if (malformed != 0) ResetMalformedConn(conn, malformed);
}

// ---- replies

ServerClosure::ServerClosure(const RequestCtx& request, iovec response, bool need_callback)
    : ReplyCtx(request.seq, response, common::IOSlice()), request_ctx_(request), need_callback_(need_callback) {}

ServerClosure::~ServerClosure() { controller_.ReplyGone(); }

void ServerClosure::Run() {
  // The request's buffers are not needed for its reply.
  controller_.RequestAttachment().clear();
  if (!reply()) delete this;
}

bool ServerClosure::reply() {
  const RequestCtx& r = request_ctx_;
  uint64_t start = 0;
  if (perf_logger.enabled() && r.dispatch_time != 0) {
    start = Now();
    perf_logger.Record(kNetServerUpperHandle, start - r.dispatch_time);
  }
  uint64_t process_time = 0;
  if (start != 0 && r.dispatch_time != 0) process_time = std::min<uint64_t>((start - r.dispatch_time) / 10000, 65535);

  if (const int rc = CheckHeader(&header); rc != 0) {
    TLOG_ERROR(network_logger, "response error.{}, ret: {}, error text: {}", ExportConnInfo(r.conn), rc, ErrText(rc));
    if (header.iov_base != nullptr) {
      // The handler's reply cannot go; the requester hears of the failure
      // now (status 1) instead of at its time-out.
      InnerMsg request;
      request.SetType(r.type);
      request.seq = r.seq;
      request.subqueue = r.peer_sub_queue;
      const iovec head{header.iov_base, static_cast<size_t>(kReplyHeadBytes)};
      header = {};  // the status answer's now
      ProtocolServer::DirectReply(r.conn, 1, r.local_sub_queue, controller_.channel_priority, &request, head);
    }
    return false;
  }
  auto* head = static_cast<Message*>(header.iov_base);
  data = std::move(controller_.ResponseAttachment());
  head->seq = r.seq;
  head->SetHeaderLength(static_cast<uint32_t>(header.iov_len));
  head->process_time = static_cast<uint16_t>(process_time);
  head->data_len = static_cast<uint32_t>(data.size());

  std::vector<iovec>& iovs = tls_reply_iovs;
  iovs.clear();
  iovs.push_back(header);
  if (const int rc = IOSliceToIoVec(&data, &iovs); rc != 0) {
    // Data the transport cannot carry, or no buffer for its copy: this
    // request fails (a status byte, no data), the process goes on.
    TLOG_LIMIT(network_logger, error, 1, 1, "reply data of {} bytes not sent, ret: {}, error text: {}{}, msg: {}",
               data.size(), rc, ErrText(rc), ExportConnInfo(r.conn), HeadText(head));
    data.clear();
    head->data_len = 0;
    head->SetHeaderError(ExtToInner(rc));
  }
  transport::BufVectorT out{iovs.data(), static_cast<int>(iovs.size())};
  // Over the slice the entries were made from: no second view of the data.
  CalcCrc32Io(g_net_option.crc_info, data, header);

  RefreshTlsConns();
  transport::Mode mode;
  mode.reserved = need_callback_ ? 1 : 0;
  mode.priority = static_cast<uint8_t>(data.empty() ? 1 : controller_.channel_priority);
  mode.remote_sub_queue = r.peer_sub_queue;

  if (tls_server_conns.count(r.conn) == 0) {
    IncMsgCount(r.conn, 3);
    // One per reply in flight when its peer went: a peer killed again and
    // again would grow the log with its depth. The count keeps the rest.
    TLOG_LIMIT(network_logger, info, 1, kConnLinesPerSecond, "conn is invalid: {}, replies to it failed: {}", r.conn,
               tls_server_conn_msg_counter[r.conn].reply_failed);
    return false;
  }
  tid = common::sysutils::GetTid();  // the sending thread's, as its completion
  if (HoldBehind(r.conn, r.local_sub_queue, out, mode, this)) return true;
  uint64_t took = 0;
  const int ret = Submit(r.conn, r.local_sub_queue, &out, &mode, this, &took);
  if (perf_logger.enabled()) perf_logger.Record(kNetServerTransportApi, took);
  if (HoldIfFull(ret, r.conn, r.local_sub_queue, out, mode, this)) return true;
  if (ret != 0) {
    IncMsgCount(r.conn, 3);
    TLOG_ERROR(network_logger, "protocol server submit msg to send queue failed. ret: {}{}, msg: {}", ret,
               ExportConnInfo(r.conn), HeadText(head));
    return false;
  }
  IncMsgCount(r.conn, 2);
  if (perf_logger.enabled() && start != 0) {
    const uint64_t now = Now();
    perf_logger.Record(kNetServerReplyApi, now - start);
    send_time = now;
  }
  TLOG_DEBUG(network_logger,
             "rdma server submit msg to send queue success. {}, local sub_queue: {}, peer sub_queue: {}, channel "
             "priority: {}, need_callback: {}, msg header addr: {}, data iov_num: {}, msg: {}",
             ExportConnInfo(r.conn), r.local_sub_queue, r.peer_sub_queue, mode.priority, need_callback_,
             static_cast<const void*>(head), iovs.size() - 1, HeadText(head));
  return true;
}

void ProtocolServer::DirectReply(uint64_t conn, uint8_t status, uint16_t sub_queue, int channel_priority,
                                 const Message* request, iovec response) {
  WritableMessage<InnerMsg> reply(&response);
  reply->SetHeaderError(status);
  reply->SetLocalSubQueue(sub_queue);
  reply->SetType(request->type);
  reply->seq = request->seq;
  transport::BufVectorT out{&response, 1};
  CalcCrc32Io(g_net_option.crc_info, out);
  transport::Mode mode;
  mode.reserved = 1;
  mode.priority = static_cast<uint8_t>(channel_priority);
  mode.remote_sub_queue = request->subqueue;
  auto* ctx = new ReplyCtx(request->seq, response, common::IOSlice());
  if (HoldBehind(conn, sub_queue, out, mode, ctx)) return;
  uint64_t took = 0;
  const int ret = Submit(conn, sub_queue, &out, &mode, ctx, &took);
  if (HoldIfFull(ret, conn, sub_queue, out, mode, ctx)) return;
  if (ret != 0) {
    IncMsgCount(conn, 3);
    TLOG_ERROR(network_logger, "protocol server submit msg to send queue failed. ret: {}{}, msg: {}", ret,
               ExportConnInfo(conn), HeadText(reply.Get()));
    delete ctx;
    return;
  }
  ctx->send_time = Now();
  IncMsgCount(conn, 2);
  TLOG_DEBUG(network_logger, "protocol server submit msg to send queue success. {}, msg: {}", ExportConnInfo(conn),
             HeadText(reply.Get()));
}

void ProtocolServer::ReplyMsgCallBack(uint64_t conn, void* ctx, uint32_t status) {
  TOLM_ASSERT(ctx);
  auto* reply_ctx = static_cast<ReplyCtx*>(ctx);
  if (perf_logger.enabled() && reply_ctx->send_time != 0) {
    const uint64_t took = Now() - reply_ctx->send_time;
    perf_logger.Record(kNetServerReplyDone, took);
    if (took > kSlowNs) {
      TLOG_LIMIT(network_logger, warning, 1, 1, "reply msg done cost time(ms): {}, ret : {}, seq : {}, io info: {}{}",
                 took / 1000000, status, reply_ctx->seq, HeadText(reply_ctx->header.iov_base), ExportConnInfo(conn));
    }
  }
  TOLM_ASSERT(common::sysutils::GetTid() == reply_ctx->tid);
  if (status != 0) {
    IncMsgCount(conn, 5);
    // A peer gone with hundreds of requests in flight fails each of their
    // replies: every one is counted (perf --net), a few a second are logged.
    TLOG_LIMIT(network_logger, error, 1, 10, "protocol server reply msg to peer memory failed.{}, seq : {}, ret: {}",
               ExportConnInfo(conn), reply_ctx->seq, status);
  } else {
    IncMsgCount(conn, 4);
    TLOG_DEBUG(network_logger, "protocol server reply msg to peer memory success. seq: {}", reply_ctx->seq);
  }
  delete reply_ctx;
}

void ProtocolServer::SendHeldReplies() {
  ServeWaiting();
  if (tls_held_replies.empty()) return;
  RefreshTlsConns();
  // Each goes once a poll; one refused again keeps its place in the order,
  // and its connection's later ones stay behind it.
  std::deque<HeldReply> due;
  due.swap(tls_held_replies);
  tls_held_per_conn.clear();
  while (!due.empty()) {
    HeldReply h = std::move(due.front());
    due.pop_front();
    if (tls_server_conns.count(h.conn) == 0) {
      IncMsgCount(h.conn, 3);
      delete h.ctx;
      continue;
    }
    if (tls_held_per_conn.count(h.conn) != 0) {
      Keep(std::move(h));
      continue;
    }
    transport::BufVectorT out{h.iovs.data(), static_cast<int>(h.iovs.size())};
    uint64_t took = 0;
    const int ret = Submit(h.conn, h.sub_queue, &out, &h.mode, h.ctx, &took);
    if (ret == kSendQueueFull) {
      Keep(std::move(h));
      continue;
    }
    if (ret != 0) {
      IncMsgCount(h.conn, 3);
      TLOG_LIMIT(network_logger, error, 1, 1, "protocol server held reply not sent. ret: {}{}, seq: {}", ret,
                 ExportConnInfo(h.conn), h.ctx->seq);
      delete h.ctx;
      continue;
    }
    IncMsgCount(h.conn, 2);
  }
}

void ProtocolServer::DropHeldReplies() {
  for (HeldReply& h : tls_held_replies) delete h.ctx;
  tls_held_replies.clear();
  tls_held_per_conn.clear();
  tls_waiting.clear();
  tls_waiting_per_conn.clear();
}

size_t ProtocolServer::HeldReplies() { return tls_held_replies.size(); }

size_t ProtocolServer::WaitingRequests() { return tls_waiting.size(); }

ReplyCtx::ReplyCtx(uint64_t s, iovec h, common::IOSlice d)
    : seq(s), header(h), data(std::move(d)), tid(common::sysutils::GetTid()) {}

ReplyCtx::~ReplyCtx() { ReleaseHead(header); }

}  // namespace zelbo::tolm::network
