#include "network/protocol/protocol_client.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "common/buffer/sample_crc.h"
#include "common/executor/local_timer.h"
#include "common/mutex.h"
#include "common/server_address.h"
#include "common/shared_spin_lock.h"
#include "network/common/conn_info.h"
#include "network/counter/perf.h"
#include "network/interface.h"
#include "network/mempool/block_pool.h"
#include "network/messages/message.h"
#include "network/net_errcode.h"
#include "network/network.h"
#include "network/protocol/controller.h"
#include "network/protocol/send_ctx.h"
#include "network/transport/connection.h"
#include "network/transport/tcp_data_path.h"
#include "network/transport/transport.h"
#include "network/utils/conversion.h"
#include "network/utils/crc_io.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network {

namespace {

constexpr uint64_t kSlowNs = 100000000;  // 100 ms
// A peer that is down fails every request sent to it: each of those lines
// writes this many per this many seconds and peer, then says how many it
// left out.
constexpr long kPeerLogIntervalS = 10;
constexpr unsigned long kPeerLogLines = 3;
constexpr uint64_t kResetWaitUs = 50000;
constexpr uint64_t kMaxRetryUs = 500000;
// The transport's status of a connection in error, and its code of a
// connection closed under a message.
constexpr int kConnInError = 2;
constexpr int kConnClosedCode = -1729;

std::atomic<int32_t> g_client_seq{0};
common::SharedSpinLock g_client_conns_spin;
std::set<uint64_t> g_client_conns GUARDED_BY(g_client_conns_spin);
// The open clients of each connection (a shared one has several, one a
// thread): its status reaches them all. A client leaves before its close.
std::map<uint64_t, std::vector<ProtocolClient*>> g_conn_clients GUARDED_BY(g_client_conns_spin);

thread_local std::set<ProtocolClient*>* tls_clients = nullptr;
thread_local int64_t tls_msg_seq = 0;
thread_local CtxPool* p_send_data_ctx_pool = nullptr;
thread_local CtxPool* p_send_msg_ctx_pool = nullptr;
// Raised (any thread) when a connection of one of this thread's clients is
// reported lost; the thread's poll compares it with what it has seen.
thread_local std::shared_ptr<std::atomic<uint64_t>> tls_lost_word;
thread_local uint64_t tls_lost_seen = 0;
// Clients of this thread with a send completed and requests waiting.
thread_local uint64_t tls_drain_due = 0;

// A thread that made its pools (a statistics dump does) and exits without
// the network thread's clear frees them here.
struct PoolsAtExit {
  bool armed = false;
  ~PoolsAtExit() {
    delete p_send_data_ctx_pool;
    p_send_data_ctx_pool = nullptr;
    delete p_send_msg_ctx_pool;
    p_send_msg_ctx_pool = nullptr;
  }
};
thread_local PoolsAtExit pools_at_exit;

struct DumpBuff {
  common::Mutex mu;
  char buf[512 * 1024] GUARDED_BY(mu) = {};
};

DumpBuff& StatBuff() {
  static DumpBuff* b = new DumpBuff;
  return *b;
}

std::set<ProtocolClient*>& Clients() {
  if (tls_clients == nullptr) {
    // Freed at thread exit; the clients themselves are not destroyed then.
    static thread_local std::unique_ptr<std::set<ProtocolClient*>> holder(new std::set<ProtocolClient*>);
    tls_clients = holder.get();
  }
  return *tls_clients;
}

std::atomic<uint64_t (*)()> g_clock{nullptr};

uint64_t NowNs() {
  uint64_t (*clock)() = g_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : common::LocalTimer::NowNs();
}
uint64_t NowUs() { return NowNs() / 1000; }

std::string HeadText(const Message& m) {
  std::ostringstream os;
  os << m;
  return os.str();
}

bool IsPassingRefusal(int ret) { return ret == -1753 || ret == -1748 || ret == -1742 || ret == -1739; }

// A send completion after which the message surely never reached the peer:
// the TCP transports complete a send still queued on its channel with -1729
// as the channel closes (a frame cut short by the close is never delivered).
// Every other failure may come after the peer took the message -- RDMA's
// 1729 (closed with the send posted to the adapter) and 1747 (the adapter
// failed it), a TCP write error (-1761, part of the frame may be out) -- and
// sending it again could apply a request twice.
bool NeverSent(uint32_t result) { return static_cast<int32_t>(result) == transport::kQxErrSendClosed; }

uint64_t Elapsed(uint64_t now, uint64_t start) { return std::max(now, start) - start; }

void DestroyDataCtx(SendDataCtx* d) {
  d->~SendDataCtx();
  ProtocolClient::GetSendDataCtxPool()->Give(d);
}

// An operation of point `id` that began and ends unmeasured is no longer
// in flight either.
void EndUnmeasured(int id) {
  common::PerfPoint* p = perf_logger.Point(id);
  if (p != nullptr && p->count_in > 0) --p->count_in;
}

// The request's round trip begins once, counted only while perf is on.
void BeginRtt(SendMsgCtx* m) {
  if (m->rtt_open || !perf_logger.enabled()) return;
  perf_logger.Begin(kNetClientRtt);
  m->rtt_open = true;
}

void DestroyMsgCtx(SendMsgCtx* m) {
  // A request that ends without a measured reply (time-out, failure, reset,
  // the client's end).
  if (m->rtt_open) EndUnmeasured(kNetClientRtt);
  m->~SendMsgCtx();
  ProtocolClient::GetSendMsgCtxPool()->Give(m);
}

// The message's piece vectors, reused by every send of the thread.
thread_local std::vector<iovec> tls_send_list;
thread_local std::vector<iovec> tls_resend_list;

}  // namespace

// ---- contexts and pools

SendDataCtx::~SendDataCtx() {
  if (header.iov_base != nullptr) {
    const common::Error err = mempool::BlockPool::GetHeadPool()->ReturnMem(header.iov_base);
    if (!err.ok()) {
      TLOG_ERROR(network_logger, "return header memory failed. err: {}, addr: {}", err.Code(), header.iov_base);
    }
  }
  data.clear();
}

int SendDataCtx::BuildData(const iovec& request, const common::IOSlice& slice) {
  void* block = nullptr;
  int64_t len = 0;
  const common::Error err =
      mempool::BlockPool::GetHeadPool()->GetMem(static_cast<int64_t>(request.iov_len), &block, &len);
  if (!err.ok()) {
    TLOG_LIMIT(network_logger, error, 1, 1, "get head mem failed. err: {}", err.Code());
    return err.Code();
  }
  TOLM_ASSERT(static_cast<uint64_t>(len) >= request.iov_len);
  std::memcpy(block, request.iov_base, request.iov_len);
  header = {block, request.iov_len};
  data = slice;
  data_crc = static_cast<const Message*>(request.iov_base)->data_crc;
  return 0;
}

void SendMsgCtx::Run(uint64_t /*id*/) {
  timer_id = 0;
  if (ret != 0) {
    client->ResendMsg(this);
  } else {
    client->HandleTimeoutReply(this);
  }
}

CtxPool::CtxPool(size_t size) : block_size(size) {
  for (uint32_t i = 0; i < kCapacity; ++i) items[(tail++) & mask] = ::operator new(block_size);
}

CtxPool::~CtxPool() {
  while (head != tail) ::operator delete(items[(head++) & mask]);
}

void* CtxPool::Take() {
  ++used;
  if (head == tail) return ::operator new(block_size);
  return items[(head++) & mask];
}

void CtxPool::Give(void* block) {
  --used;
  if (tail - head == static_cast<int32_t>(capacity)) {
    ::operator delete(block);
    return;
  }
  items[(--head) & mask] = block;
}

CtxPool* ProtocolClient::GetSendDataCtxPool() {
  if (p_send_data_ctx_pool == nullptr) {
    pools_at_exit.armed = true;
    p_send_data_ctx_pool = new CtxPool(sizeof(SendDataCtx));
  }
  return p_send_data_ctx_pool;
}

CtxPool* ProtocolClient::GetSendMsgCtxPool() {
  if (p_send_msg_ctx_pool == nullptr) {
    pools_at_exit.armed = true;
    p_send_msg_ctx_pool = new CtxPool(sizeof(SendMsgCtx));
  }
  return p_send_msg_ctx_pool;
}

void ProtocolClient::ClearPool() {
  delete p_send_data_ctx_pool;
  p_send_data_ctx_pool = nullptr;
  delete p_send_msg_ctx_pool;
  p_send_msg_ctx_pool = nullptr;
  TLOG_INFO(network_logger, "clear protocol client pool. ");
}

void ProtocolClient::SetClock(uint64_t (*now_ns)()) { g_clock.store(now_ns, std::memory_order_relaxed); }

// ---- object and connection

ProtocolClient::ProtocolClient(int sub_queue) : sub_queue_(sub_queue) {
  if (!tls_lost_word) tls_lost_word = std::make_shared<std::atomic<uint64_t>>(0);
  thread_lost_ = tls_lost_word;
  Clients().insert(this);
  client_seq_ = g_client_seq.fetch_add(1);
  TLOG_INFO(network_logger, "create protocol client: {}, seq.:{}", static_cast<void*>(this), client_seq_);
}

ProtocolClient::~ProtocolClient() {
  Close();
  // Requests still in flight end here, once each: their timers and
  // contexts must not outlive the client.
  while (!msg_buffer_.GetMap().empty()) {
    auto it = msg_buffer_.GetMap().begin();
    SendMsgCtx* m = it->second.send_ctx;
    const uint8_t rsp_type = ReplyType(m->type);
    common::IOSlice empty;
    const iovec none = {nullptr, 0};
    HandleData(-error::kErrorNetworkUnknown, m->mode.priority, it->first, rsp_type, &none, empty);
  }
  // Completions the transport still owes find no client.
  for (SendDataCtx* d = in_transport_; d != nullptr; d = d->next) d->client = nullptr;
  in_transport_ = nullptr;
  Clients().erase(this);
  TLOG_INFO(network_logger, "destory protocol client: {}, seq.:{}", static_cast<void*>(this), client_seq_);
}

common::Error ProtocolClient::Open(const std::string& addr, IoChannelOption& option) {
  if (addr == addr_ && conn_ != 0) {
    TLOG_INFO(network_logger, "open the same connection repeatly. addr: {}, conn: {}", addr, conn_);
    return common::Error::NoError();
  }
  if (conn_ != 0) {
    TLOG_INFO(network_logger, "close old conn before opening new conn. old conn: {}", conn_);
    // The old handle is dead from here on, whatever the rest gives.
    Close();
  }
  uint16_t port = 0;
  const uint32_t ip = common::StrToInAddr(addr, &port);
  transport::EntityAddrT peer;
  std::memcpy(peer.addr, &ip, sizeof(ip));
  peer.port = port;
  transport::ConnOptions options;
  if (option.conn_type == "SHARED") {
    options.shared = 1;
  } else if (option.conn_type == "DEDICATED") {
    options.shared = 0;
  } else {
    TLOG_FATAL(network_logger, "no support conn type mode: {}", option.conn_type);
    return common::Error(-error::kErrorNetworkBadParameter);
  }
  const char* type = option.transport_type.c_str();
  if (strcasecmp(type, "rdma") == 0) {
    if (strcasecmp(option.transport_mode.c_str(), "rc") == 0) {
      options.transport = 1;
    } else if (strcasecmp(option.transport_mode.c_str(), "xrc") == 0) {
      options.transport = 2;
    } else {
      TLOG_FATAL(network_logger, "no support rdma transport mode: {}", option.transport_mode);
      return common::Error(-error::kErrorNetworkTypeNotSupported);
    }
  } else if (strcasecmp(type, "kovu-dpdk") == 0) {
    options.transport = 4;
  } else if (strcasecmp(type, "kernel-tcp") == 0) {
    options.transport = 8;
  } else {
    TLOG_FATAL(network_logger, "no support net type mode: {}", option.transport_type);
    return common::Error(-error::kErrorNetworkBadParameter);
  }
  if (ip == 0 || port == 0) {
    TLOG_ERROR(network_logger, "open high speed connection failed!, bad endpoint: {}", addr);
    return common::Error(-error::kErrorNetworkBadParameter);
  }
  TransportInterface* t = TransportInterface::Get();
  if (t == nullptr) return common::Error(-error::kErrorNetworkNotInited);
  const uint64_t start = NowNs();
  conn_ = t->OpenConnection(&peer, &options, nullptr, nullptr);
  if (conn_ != 0) {
    // Listed before its callback is: a status of the connection finds it.
    common::MutexLock lock(g_client_conns_spin);
    g_conn_clients[conn_].push_back(this);
  }
  const uint64_t ms = NowNs() / 1000000 - start / 1000000;
  if (ms >= 1000) TLOG_WARN(network_logger, "OpenConnection too long: ({}) ms!", ms);
  if (conn_ == 0) {
    TLOG_LIMIT(network_logger, error, 1, 8,
               "open high speed connection failed!, endpoints:{}, transport type: {}, {}, conn type: {}", addr,
               option.transport_type, option.transport_mode, option.conn_type);
    return common::Error(-error::kErrorNetworkOpenConnectionFailed);
  }
  const int rc = RegisterCallBack();
  if (rc != 0) {
    Unlist();
    t->CloseConnection(conn_);
    conn_ = 0;
    TLOG_ERROR(network_logger, "open high speed connection failed!, endpoints:{}", addr);
    return common::Error(rc);
  }
  addr_ = addr;
  common::MutexLock lock(g_client_conns_spin);
  g_client_conns.insert(conn_);
  TLOG_INFO(network_logger, "open high speed connection successfully! {}", ExportConnInfo(conn_));
  return common::Error::NoError();
}

void ProtocolClient::Close() {
  if (conn_ == 0) {
    TLOG_INFO(network_logger, "connection is illegal or closed already! conn: {}", conn_);
    return;
  }
  TLOG_INFO(network_logger, "close high speed connection successfully! {}", ExportConnInfo(conn_));
  // Off the list first, so that no status of the connection reaches this
  // client any more (its other clients still hear them). The close itself
  // is not under the list's lock: it waits for the connection thread's
  // batch in progress, which may be reporting this connection's status
  // (the end of a reconnect's handshake) and takes the lock to do so.
  ProtocolClient* heir = Unlist();
  if (TransportInterface* t = TransportInterface::Get(); t != nullptr) {
    // What the transport still delivers on the connection to this worker
    // (replies that came in before the close) must not reach this client
    // once it is gone: the worker's next client on it takes them, or none
    // (they go back unread).
    t->RegisterConnectionRxContext(conn_, static_cast<uint16_t>(sub_queue_ & 0xFFFF), heir);
    t->CloseConnection(conn_);
  }
  conn_ = 0;
}

ProtocolClient* ProtocolClient::Unlist() {
  common::MutexLock lock(g_client_conns_spin);
  auto it = g_conn_clients.find(conn_);
  if (it != g_conn_clients.end()) {
    std::erase(it->second, this);
    for (ProtocolClient* c : it->second) {
      if ((c->sub_queue_ & 0xFFFF) == (sub_queue_ & 0xFFFF)) return c;
    }
    if (!it->second.empty()) return nullptr;
    g_conn_clients.erase(it);
  }
  g_client_conns.erase(conn_);
  return nullptr;
}

int ProtocolClient::ConnStatusChangedCallback(void* /*ctx*/, uint64_t conn, int status) {
  common::MutexLock lock(g_client_conns_spin);
  auto it = g_conn_clients.find(conn);
  if (it == g_conn_clients.end()) return 0;
  if ((status & transport::kQxStatusChannelLost) != 0) {
    // On the channel's worker, the thread whose messages it carried: the
    // clients of this thread hear it.
    const auto remote = static_cast<uint16_t>(status & 0xFF);
    for (ProtocolClient* client : it->second) {
      if (pthread_equal(client->owner_, pthread_self()) == 0) continue;
      client->channel_losses_.push_back({remote, client->accepted_sends_});
      client->thread_lost_->fetch_add(1, std::memory_order_release);
    }
    TLOG_LIMIT(network_logger, info, 1, 10, "conn channel lost! conn: {}, its peer's sub-queue: {}", conn, remote);
    return 0;
  }
  for (ProtocolClient* client : it->second) {
    client->status_.store(status, std::memory_order_relaxed);
    if (status != 0) {
      // The owner's thread ends what the lost connection carried; nothing
      // of the client but these words is touched here.
      client->lost_status_.store(status, std::memory_order_relaxed);
      client->lost_.fetch_add(1, std::memory_order_acq_rel);
      client->thread_lost_->fetch_add(1, std::memory_order_release);
    }
  }
  if (status == 0) {
    g_client_conns.insert(conn);
  } else {
    g_client_conns.erase(conn);
  }
  TLOG_INFO(network_logger, "conn status changed! conn: {}, its clients: {}, status: {}", conn, it->second.size(),
            status);
  return 0;
}

std::vector<ProtocolClient*> TlsClients() {
  const std::set<ProtocolClient*>& c = Clients();
  return std::vector<ProtocolClient*>(c.begin(), c.end());
}

bool IsClientConnListed(uint64_t conn) {
  common::MutexLock lock(g_client_conns_spin);
  return g_client_conns.count(conn) != 0;
}

// ---- sending

int ProtocolClient::GetRetryInternal(int ret) {
  switch (ret) {
    case -1753:
      return 20000;
    case -1748:
    case -1742:
      return 5000;
    case -1739:
      return 10;
    default:
      return 100000;
  }
}

uint8_t ProtocolClient::ReplyType(uint8_t type) {
  switch (type) {
    case 1:
    case 3:
    case 5:
    case 31:
    case 33:
    case 35:
      return static_cast<uint8_t>(type + 1);
    default:
      return 37;
  }
}

void ProtocolClient::Track(SendDataCtx* d) {
  d->prev = nullptr;
  d->next = in_transport_;
  if (in_transport_ != nullptr) in_transport_->prev = d;
  in_transport_ = d;
  d->tracked = true;
}

void ProtocolClient::Untrack(SendDataCtx* d) {
  if (!d->tracked) return;
  if (d->prev != nullptr) d->prev->next = d->next;
  if (d->next != nullptr) d->next->prev = d->prev;
  if (in_transport_ == d) in_transport_ = d->next;
  d->prev = d->next = nullptr;
  d->tracked = false;
}

common::Error ProtocolClient::Send(int priority, int remote_sub_queue, const iovec& header, const common::IOSlice& data,
                                   void* ctx) {
  ++counters_.send_msg_num;
  // The call's point ends on every return (it counts only while perf is
  // on; a call that began counted ends counted).
  struct ApiPoint {
    uint64_t start;
    ~ApiPoint() {
      if (start == 0) return;
      if (perf_logger.enabled()) {
        perf_logger.Record(kNetClientSendApi, NowNs() - start);
      } else {
        EndUnmeasured(kNetClientSendApi);
      }
    }
  };
  const ApiPoint api_point{perf_logger.enabled() ? NowNs() : 0};
  perf_logger.Begin(kNetClientSendApi);
  if (const int rc = CheckHeader(&header); rc != 0) return common::Error(rc);
  if (conn_ == 0) {
    TLOG_ERROR(network_logger, "send on a client without connection. client seq.: {}", client_seq_);
    return common::Error(-error::kErrorNetworkOpenConnectionFailed);
  }
  const int64_t seq = ++tls_msg_seq;
  auto* msg = static_cast<Message*>(header.iov_base);
  msg->seq = static_cast<uint64_t>(seq);
  msg->SetLocalSubQueue(sub_queue_);
  msg->SetHeaderLength(static_cast<uint32_t>(header.iov_len));
  msg->data_len = static_cast<uint32_t>(data.size());
  CalcCrc32Io(g_net_option.crc_info, data, header);
  const int channel_priority = data.empty() ? 1 : priority;

  auto* d = new (GetSendDataCtxPool()->Take()) SendDataCtx;
  d->client = this;
  d->seq = seq;
  const int rc = d->BuildData(header, data);
  if (rc != 0) {
    // The caller has the code at once; the dumps, which every refused send
    // of a shortage would write, once a second.
    if (common::WithFileLineFrequency(__FILE__, __LINE__, 1, 1)) {
      char dump[4096] = {};
      if (TransportInterface* t = TransportInterface::Get(); t != nullptr) t->QxDumpWorkerStat(dump, sizeof(dump) - 1);
      TLOG_WARN(network_logger, "build data failed: msg_stat:\n {}\n, transport worker dump:\n {}", DumpMsgStats(),
                dump);
    }
    DestroyDataCtx(d);
    return common::Error(rc);
  }
  auto* m = new (GetSendMsgCtxPool()->Take()) SendMsgCtx;
  m->client = this;
  m->seq = seq;
  m->type = msg->type;
  m->mode.reserved = mode_flag_;
  m->mode.priority = static_cast<uint8_t>(channel_priority);
  m->mode.remote_sub_queue = static_cast<uint16_t>(remote_sub_queue & 0xFFFF);
  m->start_us = NowUs();
  m->interval_us = 100;
  m->user_ctx = ctx;
  m->data_ctx = d;
  m->header = d->header;
  m->data = d->data;
  m->data_crc = d->data_crc;
  msg_buffer_.Push(seq, MsgInfo{m, MSG_POSTED});
  TLOG_DEBUG(network_logger, "{}, push msg in buffer, seq: {}, ctx: {}", ExportConnInfo(conn_), seq,
             static_cast<void*>(m));
  if (auto line = waiting_.find(LineOf(m)); line != waiting_.end()) {
    // Sent now, it could take the room the queue frees for those before
    // it: it waits its turn, at the pace of the first one's refusal.
    auto first = msg_buffer_.GetMap().find(*line->second.begin());
    Wait(m, first != msg_buffer_.GetMap().end() ? first->second.send_ctx->ret : transport::kQxErrSendQueueFull);
    return common::Error::NoError();
  }
  return common::Error(SendMsg(m));
}

int ProtocolClient::BuildIoVec(SendMsgCtx* m, std::vector<iovec>* list) {
  list->clear();
  list->push_back(m->header);
  // Data no message carries, or no buffer for its copy: this call fails.
  if (const int rc = IOSliceToIoVec(&m->data_ctx->data, list); rc != 0) return rc;
  const uint64_t total = m->header.iov_len + m->data_ctx->data.size();
  const int max_sge = GetMaxSge(static_cast<uint32_t>(total));
  if (max_sge > 0 && list->size() > static_cast<size_t>(max_sge)) {
    TLOG_ERROR(network_logger, "message has more pieces than the transport takes: {} > {}, seq: {}", list->size(),
               max_sge, m->seq);
    return -error::kErrorNetworkBadParameter;
  }
  return 0;
}

int ProtocolClient::TransportSend(SendMsgCtx* m, std::vector<iovec>* list) {
  if (const int rc = BuildIoVec(m, list); rc != 0) return rc;
  transport::BufVectorT vec{list->data(), static_cast<int>(list->size())};
  int sent = 0;
  return TransportInterface::Get()->SendMessage(conn_, static_cast<uint16_t>(sub_queue_ & 0xFFFF), &vec, 1, &m->mode,
                                                m->data_ctx, &sent);
}

int ProtocolClient::SendMsg(SendMsgCtx* m) {
  int result = BuildIoVec(m, &tls_send_list);
  if (result == 0) {
    transport::BufVectorT vec{tls_send_list.data(), static_cast<int>(tls_send_list.size())};
    const uint64_t start = NowNs();
    int sent = 0;
    result = TransportInterface::Get()->SendMessage(conn_, static_cast<uint16_t>(sub_queue_ & 0xFFFF), &vec, 1,
                                                    &m->mode, m->data_ctx, &sent);
    const uint64_t took = NowNs() - start;
    if (took > kSlowNs) {
      TLOG_LIMIT(network_logger, warning, 1, 1,
                 "transport send api cost time(ms).{}, ret : {}, seq : {}, msg info: {}, io-depth: {}{}",
                 took / 1000000, result, m->seq, HeadText(*static_cast<const Message*>(m->header.iov_base)),
                 transport_io_depth_, ExportConnInfo(conn_));
    }
    perf_logger.Record(kNetClientTransportApi, took);
  }
  return HandleSendMsgRet(m, result);
}

void ProtocolClient::Accepted(SendMsgCtx* m, bool resent) {
  ++counters_.send_success;
  ++transport_io_depth_;
  Track(m->data_ctx);
  m->ret = 0;
  m->lost_seen = lost_.load(std::memory_order_acquire);
  m->send_no = ++accepted_sends_;
  m->interval_us = static_cast<uint64_t>(g_net_option.conn_timeout_us);
  m->timer_id = common::LocalTimer::GetInstance()->StartTimerUs(m->interval_us, m);
  m->send_time = resent || perf_logger.enabled() ? NowNs() : 0;
  BeginRtt(m);
  m->data_ctx->send_time = m->send_time;
}

void ProtocolClient::Wait(SendMsgCtx* m, int code) {
  m->ret = code;
  m->interval_us = static_cast<uint64_t>(GetRetryInternal(code));
  m->timer_id = common::LocalTimer::GetInstance()->StartTimerUs(m->interval_us, m);
  waiting_[LineOf(m)].insert(m->seq);
}

uint32_t ProtocolClient::LineOf(const SendMsgCtx* m) {
  return (uint32_t{m->mode.priority} << 16) | m->mode.remote_sub_queue;
}

void ProtocolClient::Unwait(const SendMsgCtx* m) {
  auto line = waiting_.find(LineOf(m));
  if (line == waiting_.end()) return;
  line->second.erase(m->seq);
  if (line->second.empty()) waiting_.erase(line);
}

int ProtocolClient::HandleSendMsgRet(SendMsgCtx* m, int result) {
  if (result == 0) {
    Accepted(m, false);
    return 0;
  }
  if (IsPassingRefusal(result)) {
    Wait(m, result);
    return 0;
  }
  TLOG_PEER_LIMIT(network_logger, error, conn_, kPeerLogIntervalS, kPeerLogLines,
                  "protocol client send message failed.{}, seq: {}, ret: {}", ExportConnInfo(conn_), m->seq, result);
  MsgInfo gone;
  msg_buffer_.Pop(m->seq, &gone);
  DestroyDataCtx(m->data_ctx);
  DestroyMsgCtx(m);
  return result;
}

void ProtocolClient::DrainWaiting() {
  drain_due_ = false;
  for (auto line = waiting_.begin(); line != waiting_.end();) {
    DrainLine(&line->second);
    line = line->second.empty() ? waiting_.erase(line) : std::next(line);
  }
}

void ProtocolClient::DrainLine(std::set<int64_t>* line) {
  common::LocalTimer* timer = common::LocalTimer::GetInstance();
  while (!line->empty()) {
    const int64_t seq = *line->begin();
    auto it = msg_buffer_.GetMap().find(seq);
    if (it == msg_buffer_.GetMap().end()) {
      line->erase(line->begin());
      continue;
    }
    SendMsgCtx* m = it->second.send_ctx;
    ++counters_.send_retry;
    const int result = TransportSend(m, &tls_resend_list);
    if (IsPassingRefusal(result)) {
      m->ret = result;
      return;
    }
    line->erase(line->begin());
    timer->CancelTimer(m->timer_id);
    if (result == 0) {
      Accepted(m, true);
      continue;
    }
    ++counters_.send_failed;
    msg_buffer_.ModifyMsgState(seq, MSG_REPOSTED);
    // A lost connection refuses every waiting request at once: a few lines,
    // the rest counted in send_failed and in the next line.
    TLOG_PEER_LIMIT(network_logger, error, conn_, kPeerLogIntervalS, kPeerLogLines,
                    "protocol client SendMessage failed. {}, local subqueue: {}, channel priority: {}, seq: {}, "
                    "ctx: {}, send_ret: {}",
                    ExportConnInfo(conn_), sub_queue_, m->mode.priority, m->seq, m->user_ctx, result);
    m->ret = result;
    m->failed = true;
    m->interval_us = 1;
    m->timer_id = timer->StartTimerUs(m->interval_us, m);
  }
}

// A request whose sends kept failing ran out of time: it ends with the
// time-out's code.
void ProtocolClient::EndTimedOut(SendMsgCtx* m, uint64_t elapsed, uint64_t timeout) {
  ++counters_.send_timeout;
  TOLM_ASSERT(m->ret != 0);
  const uint8_t rsp_type = ReplyType(m->type);
  TLOG_PEER_LIMIT(network_logger, error, conn_, kPeerLogIntervalS, kPeerLogLines,
                  " protocol client timeout because resend message failed. {} last ret: {} rsp_type: {}, seq: {}, "
                  "ctx: {} elapsed time(us): {} timeout(us): {}",
                  ExportConnInfo(conn_), m->ret, rsp_type, m->seq, m->user_ctx, elapsed, timeout);
  common::IOSlice empty;
  const iovec none = {nullptr, 0};
  HandleData(-error::kErrorNetworkMessageTimeout, m->mode.priority, m->seq, rsp_type, &none, empty);
}

void ProtocolClient::ResendWaiting(SendMsgCtx* m) {
  const uint8_t rsp_type = ReplyType(m->type);
  common::IOSlice empty;
  const iovec none = {nullptr, 0};
  if (!m->failed) {
    const uint64_t since = Elapsed(NowUs(), std::max(m->start_us, progress_us_));
    const uint64_t timeout = static_cast<uint64_t>(g_net_option.conn_timeout_us);
    if (since >= timeout) {
      EndTimedOut(m, Elapsed(NowUs(), m->start_us), timeout);
      return;
    }
    DrainWaiting();
    if (auto line = waiting_.find(LineOf(m)); line != waiting_.end() && line->second.count(m->seq) != 0) {
      const uint64_t left = std::max<uint64_t>(timeout - since, 1);
      m->interval_us = std::min({m->interval_us * 2, kMaxRetryUs, left});
      m->timer_id = common::LocalTimer::GetInstance()->StartTimerUs(m->interval_us, m);
      return;
    }
  }
  // Refused for good (now or by an earlier drain): it ends with the code.
  if (m->failed) HandleData(m->ret, m->mode.priority, m->seq, rsp_type, &none, empty);
}

void ProtocolClient::SendWaiting() {
  if (tls_drain_due == 0) return;
  tls_drain_due = 0;
  for (ProtocolClient* c : Clients()) {
    if (c->drain_due_) c->DrainWaiting();
  }
}

// A request the transport reported never sent goes again at its own pace,
// not in the line: it went out before those waiting there.
void ProtocolClient::ResendMsg(SendMsgCtx* m) {
  if (!m->unsent) {
    ResendWaiting(m);
    return;
  }
  const uint8_t rsp_type = ReplyType(m->type);
  const uint64_t now = NowUs();
  const uint64_t elapsed = Elapsed(now, m->start_us);
  const uint64_t timeout = static_cast<uint64_t>(g_net_option.conn_timeout_us);
  common::IOSlice empty;
  const iovec none = {nullptr, 0};
  if (lost_.load(std::memory_order_acquire) != m->lost_seen && !LossSparesUnsent()) {
    // The connection that never sent it went into error meanwhile: it ends
    // as the requests that connection carried end.
    HandleData(LostCode(), m->mode.priority, m->seq, rsp_type, &none, empty);
    return;
  }
  if (elapsed >= timeout) {
    EndTimedOut(m, elapsed, timeout);
    return;
  }
  int result = BuildIoVec(m, &tls_resend_list);
  if (result == 0) {
    ++counters_.send_retry;
    transport::BufVectorT vec{tls_resend_list.data(), static_cast<int>(tls_resend_list.size())};
    int sent = 0;
    result = TransportInterface::Get()->SendMessage(conn_, static_cast<uint16_t>(sub_queue_ & 0xFFFF), &vec, 1,
                                                    &m->mode, m->data_ctx, &sent);
  }
  common::LocalTimer* timer = common::LocalTimer::GetInstance();
  if (result == 0) {
    // Taken again: its completion or the reply timer decides anew.
    m->unsent = false;
    msg_buffer_.ModifyMsgState(m->seq, MSG_REPOSTED);
    Accepted(m, true);
    return;
  }
  if (IsPassingRefusal(result)) {
    m->ret = result;
    const uint64_t left = std::max<uint64_t>(timeout - elapsed, 1);
    m->interval_us = std::min({m->interval_us * 2, kMaxRetryUs, left});
    m->timer_id = timer->StartTimerUs(m->interval_us, m);
    return;
  }
  ++counters_.send_failed;
  msg_buffer_.ModifyMsgState(m->seq, MSG_REPOSTED);
  TLOG_PEER_LIMIT(network_logger, error, conn_, kPeerLogIntervalS, kPeerLogLines,
                  "protocol client SendMessage failed. {}, local subqueue: {}, channel priority: {}, seq: {}, ctx: {}, "
                  "send_ret: {}",
                  ExportConnInfo(conn_), sub_queue_, m->mode.priority, m->seq, m->user_ctx, result);
  HandleData(result, m->mode.priority, m->seq, rsp_type, &none, empty);
}

// ---- send completions and time-outs

void ProtocolClient::SendMsgCallBack(uint64_t /*conn*/, void* ctx, uint32_t result) {
  TOLM_ASSERT(ctx != nullptr);
  auto* d = static_cast<SendDataCtx*>(ctx);
  if (p_send_data_ctx_pool == nullptr) {
    TLOG_INFO(network_logger, "memory is free. send ctx: {}, pool: {}", ctx, static_cast<void*>(p_send_data_ctx_pool));
    return;
  }
  ProtocolClient* client = d->client;
  if (client == nullptr) {  // its client is gone
    DestroyDataCtx(d);
    return;
  }
  --client->transport_io_depth_;
  client->Untrack(d);
  if (d->send_time != 0 && perf_logger.enabled()) {
    const uint64_t took = NowNs() - d->send_time;
    perf_logger.Record(kNetClientSendDone, took);
    if (took > kSlowNs) {
      TLOG_WARN(network_logger, "send msg done cost time(ms).{}, ret : {}, seq : {}, transport io depth: {}{}",
                took / 1000000, result, d->seq, client->transport_io_depth_, ExportConnInfo(client->conn_));
    }
  }
  const int64_t seq = d->seq;
  auto it = client->msg_buffer_.GetMap().find(seq);
  SendMsgCtx* m =
      it != client->msg_buffer_.GetMap().end() && it->second.send_ctx->data_ctx == d ? it->second.send_ctx : nullptr;
  if (result != 0) {
    ++client->counters_.send_done_failed;
    client->msg_buffer_.ModifyMsgState(seq, MSG_SEND_FAILED);
    TLOG_PEER_LIMIT(network_logger, error, client->conn_, kPeerLogIntervalS, kPeerLogLines,
                    "protocol client send msg to peer memory failed!{}, seq: {}, ret: {}, transport io depth: {}",
                    ExportConnInfo(client->conn_), seq, static_cast<int32_t>(result), client->transport_io_depth_);
    // The request keeps its data context to go out again.
    if (m != nullptr && NeverSent(result) && client->RetryUnsent(m, static_cast<int32_t>(result))) return;
  } else {
    ++client->counters_.send_done_success;
    client->progress_us_ = NowUs();
    if (!client->waiting_.empty() && !client->drain_due_) {
      client->drain_due_ = true;
      ++tls_drain_due;
    }
    client->msg_buffer_.ModifyMsgState(seq, MSG_SEND_DONE);
    TLOG_DEBUG(network_logger, "protocol client send msg to peer memory success!{}, seq: {}, transport io depth: {}",
               ExportConnInfo(client->conn_), seq, client->transport_io_depth_);
  }
  // The request keeps no pointer to a recycled data context.
  if (m != nullptr) {
    m->data_ctx = nullptr;
    m->header = {nullptr, 0};
  }
  DestroyDataCtx(d);
}

bool ProtocolClient::RetryUnsent(SendMsgCtx* m, int code) {
  const uint64_t timeout = static_cast<uint64_t>(g_net_option.conn_timeout_us);
  const uint64_t elapsed = Elapsed(NowUs(), m->start_us);
  // Out of time: the reply timer ends it. Connection in error since the
  // send: EndLostRequests ends it with the others the connection carried.
  if (elapsed >= timeout || (lost_.load(std::memory_order_acquire) != m->lost_seen && !LossSparesUnsent())) {
    return false;
  }
  common::LocalTimer* timer = common::LocalTimer::GetInstance();
  timer->CancelTimer(m->timer_id);
  m->ret = code;
  m->unsent = true;
  m->interval_us = std::min<uint64_t>(static_cast<uint64_t>(GetRetryInternal(code)), timeout - elapsed);
  m->timer_id = timer->StartTimerUs(m->interval_us, m);
  TLOG_LIMIT(network_logger, warning, 1, 10,
             "protocol client message never went out, send it again. {}, seq: {}, ret: {}, and start timer "
             "timeout={} us.",
             ExportConnInfo(conn_), m->seq, code, m->interval_us);
  return true;
}

bool ProtocolClient::LossSparesUnsent() const {
  return lost_status_.load(std::memory_order_relaxed) == transport::kQxStatusDown;
}

int ProtocolClient::LostCode() const {
  return lost_status_.load(std::memory_order_relaxed) == kConnInError ? transport::kQxErrEpError : kConnClosedCode;
}

void ProtocolClient::HandleTimeoutReply(SendMsgCtx* m) {
  const uint8_t rsp_type = ReplyType(m->type);
  auto it = msg_buffer_.GetMap().find(m->seq);
  if (it == msg_buffer_.GetMap().end()) {
    std::ostringstream os;
    os << msg_buffer_;
    TLOG_ERROR(network_logger, " can't find seq in buffer, seq: {}{}, now buffer: {}", m->seq, ExportConnInfo(conn_),
               os.str());
    return;
  }
  const int state = it->second.state;
  const uint64_t now = NowUs();
  const uint64_t elapsed = Elapsed(now, m->start_us);
  const uint64_t timeout = static_cast<uint64_t>(g_net_option.conn_timeout_us);
  if (m->reset_us == 0 && elapsed < timeout) {
    // Due by the thread's timer before the client's own clock says so: the
    // client's clock decides.
    m->interval_us = timeout - elapsed;
    m->timer_id = common::LocalTimer::GetInstance()->StartTimerUs(m->interval_us, m);
    return;
  }
  common::IOSlice empty;
  const iovec none = {nullptr, 0};
  if (state == MSG_SEND_DONE || state == MSG_SEND_FAILED) {
    TLOG_PEER_LIMIT(network_logger, error, conn_, kPeerLogIntervalS, kPeerLogLines,
                    " protocol client timeout because has not get reply from server. {}, last ret: {}, rsp_type: {}, "
                    "seq: {}, ctx: {}, elapsed_time(us): {} timeout(us): {}, io stat: {}",
                    ExportConnInfo(conn_), m->ret, rsp_type, m->seq, m->user_ctx, elapsed, timeout, state);
    HandleData(-error::kErrorNetworkMessageTimeout, m->mode.priority, m->seq, rsp_type, &none, empty);
    return;
  }
  // The transport never completed the send: after a reset and a second
  // full time-out the request ends anyway; the data context stays with the
  // transport until its completion.
  if (m->reset_us != 0 && Elapsed(now, m->reset_us) >= timeout) {
    TLOG_PEER_LIMIT(network_logger, error, conn_, kPeerLogIntervalS, kPeerLogLines,
                    " protocol client timeout because the send never completed after reset. {}, rsp_type: {}, "
                    "seq: {}, ctx: {}, elapsed_time(us): {}, io stat: {}",
                    ExportConnInfo(conn_), rsp_type, m->seq, m->user_ctx, elapsed, state);
    HandleData(-error::kErrorNetworkMessageTimeout, m->mode.priority, m->seq, rsp_type, &none, empty);
    return;
  }
  DumpBuff& b = StatBuff();
  common::MutexLock lock(b.mu);
  TransportInterface* t = TransportInterface::Get();
  t->QxDumpStat(b.buf, static_cast<int>(sizeof(b.buf) - 1));
  b.buf[sizeof(b.buf) - 1] = 0;
  const uint64_t start = NowNs();
  t->ResetConnection(conn_);
  TLOG_WARN(network_logger, "reset connection success. latency(ns): {}, transport stat : {}", NowNs() - start, b.buf);
  if (m->reset_us == 0) m->reset_us = now == 0 ? 1 : now;
  m->interval_us = kResetWaitUs;
  m->timer_id = common::LocalTimer::GetInstance()->StartTimerUs(m->interval_us, m);
  TLOG_WARN(network_logger,
            " protocol client timeout because can't send data to server. {}, reset connection and wait for io's send "
            "callback, now io stat: {}, rsp_type: {}, seq: {}, ctx: {}, elapsed_time(us): {}, and start timer "
            "timeout(us): {}",
            ExportConnInfo(conn_), state, rsp_type, m->seq, m->user_ctx, elapsed, kResetWaitUs);
}

// ---- receiving

int ProtocolClient::RegisterCallBack() {
  TransportInterface* t = TransportInterface::Get();
  int rc = t->RegisterConnStatusCallback(conn_, &ProtocolClient::ConnStatusChangedCallback, this);
  if (rc != 0) {
    TLOG_ERROR(network_logger, "register conn status callback failed. err: {}{}", rc, ExportConnInfo(conn_));
    return -error::kErrorNetworkRegisterConnStatusFailed;
  }
  rc = t->RegisterSendCallback(conn_, &ProtocolClient::SendMsgCallBack);
  if (rc != 0) {
    TLOG_ERROR(network_logger, "register send function failed. err: {}{}", rc, ExportConnInfo(conn_));
    return -error::kErrorNetworkSetSendCallbackFailed;
  }
  const auto sq = static_cast<uint16_t>(sub_queue_ & 0xFFFF);
  if (t->RegisterReceiveCallback(conn_, sq, &ProtocolClient::MsDispatch) != 0) {
    TLOG_ERROR(network_logger, "set recieve call back failed!");
    return -error::kErrorNetworkSetRecvCallbackFailed;
  }
  if (t->RegisterConnectionRxContext(conn_, sq, this) != 0) {
    TLOG_ERROR(network_logger, "set recieve context failed!");
    return -error::kErrorNetworkSetRecvCallbackCtxFailed;
  }
  return 0;
}

void ProtocolClient::MsDispatch(uint64_t conn, uint16_t sub_queue, uint8_t priority, transport::BufVectorT* messages,
                                int num, void* ctx) {
  TOLM_ASSERT(messages != nullptr);
  TOLM_ASSERT(num >= 1);
  if (ctx == nullptr) {
    // Its client closed the connection and is gone: the buffers go back.
    for (int i = 0; i < num; ++i) {
      (void)IoVecToIoSlice(messages[i].iov + 1, messages[i].iov_num - 1, &messages[i].iov[0]);
    }
    TLOG_LIMIT(network_logger, info, 1, 1, "{} replies on a closed connection dropped{}", num, ExportConnInfo(conn));
    return;
  }
  auto* client = static_cast<ProtocolClient*>(ctx);
  TLOG_DEBUG(network_logger,
             "protocol client dispatch. {}, local subqueue: {}, channel priority: {},  Buf Vector num: {}",
             ExportConnInfo(conn), sub_queue, priority, num);
  for (int i = 0; i < num; ++i) {
    transport::BufVectorT& msg = messages[i];
    TOLM_ASSERT(msg.iov_num > 0);
    TOLM_ASSERT(msg.iov != nullptr);
    const uint64_t start = NowNs();
    ++client->counters_.receive_reply_num;
    // Owns the receive buffers: they go back when the last copy is dropped.
    common::IOSlice data = IoVecToIoSlice(msg.iov + 1, msg.iov_num - 1, &msg.iov[0]);
    const iovec* head = &msg.iov[0];
    const int bad = CheckHeader(head);
    if (bad != 0) {
      TLOG_ERROR(network_logger, "recieve header is wrong. ret: {}, error text: {}, header: {}{}, local_sub_queue: {}",
                 bad, ::ErrorMessage(bad),
                 head->iov_base != nullptr && head->iov_len >= kMessageHeaderLen
                     ? HeadText(*static_cast<const Message*>(head->iov_base))
                     : std::string(),
                 ExportConnInfo(conn), sub_queue);
      continue;
    }
    const auto* reply = static_cast<const Message*>(head->iov_base);
    int err = VerifyCrc32Io(g_net_option.crc_info, *head, data);
    if (err != 0) {
      TLOG_ERROR(network_logger,
                 "reply msg's crc check failed. ret: {}, msg info: {}, header: {}{}, local_sub_queue: {}, sample "
                 "data: {}",
                 err, HeadText(*reply), static_cast<const void*>(reply), ExportConnInfo(conn), sub_queue,
                 common::GetSampleData_1k(data));
      if (err == -error::kErrorNetworkHeadCrc) {
        TLOG_ERROR(network_logger, "reply header is wrong,skip. wait for retry.");
        continue;
      }
      if (err == -error::kErrorNetworkDataCrc) err = -error::kErrorNetworkReplyDataCrc;
    }
    const int server = InnerToExt(reply->ret);
    if (server != 0 || err == 0) err = server;
    // A reply must answer its request's type: another type would hand the
    // request's context to a dispatcher of another kind.
    const auto seq = static_cast<int64_t>(reply->seq);  // a copy: the field is packed
    // The server's own answers (a status byte, no reply body) carry the
    // request's type; they go to the dispatcher of its reply type.
    uint8_t type = reply->type;
    auto it = client->msg_buffer_.GetMap().find(seq);
    if (it != client->msg_buffer_.GetMap().end()) {
      const uint8_t want = ReplyType(it->second.send_ctx->type);
      const bool status_answer = reply->ret != 0 && reply->type == it->second.send_ctx->type;
      if (want != reply->type && !status_answer) {
        // Its body is not read; the request will not be answered rightly,
        // so it ends now rather than at its time-out.
        TLOG_LIMIT(network_logger, error, 1, 10,
                   "reply type does not match its request: the request ends with {}. seq: {}, reply type: {}, "
                   "expected: {}{}",
                   -error::kErrorNetworkInvalidHeader, seq, reply->type, want, ExportConnInfo(conn));
        common::IOSlice empty;
        const iovec none = {nullptr, 0};
        client->HandleData(-error::kErrorNetworkInvalidHeader, priority, seq, want, &none, empty);
        continue;
      }
      type = want;
    }
    client->HandleData(err, priority, seq, type, head, data);
    perf_logger.Record(kNetClientTotalDispatch, NowNs() - start);
  }
}

void ProtocolClient::HandleData(int err, int channel_priority, int64_t seq, uint8_t type, const iovec* header,
                                common::IOSlice& data) {
  MsgInfo info;
  if (msg_buffer_.Pop(seq, &info) != 0) {
    // A peer back from a stop answers every request that timed out meanwhile.
    TLOG_PEER_LIMIT(network_logger, info, conn_, kPeerLogIntervalS, kPeerLogLines,
                    "{}, message seq: {} come back, but it is not exist in buffer. may be discarded already or seq "
                    "changed.",
                    ExportConnInfo(conn_), seq);
    return;
  }
  SendMsgCtx* m = info.send_ctx;
  if (!waiting_.empty()) Unwait(m);
  TLOG_DEBUG(network_logger, "pop msg in buffer, seq: {}{}, ctx: {}", seq, ExportConnInfo(conn_),
             static_cast<void*>(m));
  common::LocalTimer::GetInstance()->CancelTimer(m->timer_id);
  m->timer_id = 0;
  // A data context the transport does not hold (the request was waiting to
  // be re-sent) ends with the request; one it holds goes at its completion.
  SendDataCtx* own = m->data_ctx != nullptr && !m->data_ctx->tracked ? m->data_ctx : nullptr;
  if (err == -error::kErrorNetworkSendDataCrc) {
    TLOG_WARN(network_logger, "{} failed to send the message to server. ret: {}, seq: {}, recorded crc: {}",
              ExportConnInfo(conn_), err, seq, m->data_crc);
    if (g_net_option.crc_info.data_crc_on) {
      const uint32_t now_crc = CRC32Data(g_net_option.crc_info, m->data);
      if (now_crc != m->data_crc) {
        TLOG_WARN(network_logger, "{} the message has modified unexpectedly, seq: {}, calc crc: {}, recorded crc: {}",
                  ExportConnInfo(conn_), seq, now_crc, m->data_crc);
        err = -error::kErrorNetworkDataModifiedInSending;
      }
    }
  } else if (err == 0 && m->send_time != 0) {
    const uint64_t now = NowNs();
    const auto* reply = static_cast<const Message*>(header->iov_base);
    perf_logger.Record(kNetClientRtt, now - m->send_time);
    // Recorded only while perf is on; else the context's end takes it out.
    if (perf_logger.enabled()) m->rtt_open = false;
    const uint64_t server_ns = 10000ULL * (reply != nullptr ? reply->process_time : 0);
    if (now > m->send_time + server_ns) perf_logger.Record(kNetTransportRtt, now - (m->send_time + server_ns));
  }
  CallbackUpperHandler(err, channel_priority, type, header, data, m->user_ctx);
  DestroyMsgCtx(m);
  if (own != nullptr) DestroyDataCtx(own);
}

void ProtocolClient::EndLostRequests() {
  if (!channel_losses_.empty()) {
    std::vector<ChannelLoss> losses;
    losses.swap(channel_losses_);
    std::vector<int64_t> seqs;
    for (const auto& [seq, info] : msg_buffer_.GetMap()) {
      const SendMsgCtx* m = info.send_ctx;
      if (m->ret != 0) continue;
      for (const ChannelLoss& l : losses) {
        if (m->mode.remote_sub_queue == l.remote_sub_queue && m->send_no <= l.sends) {
          seqs.push_back(seq);
          break;
        }
      }
    }
    EndRequests(std::move(seqs), kConnClosedCode, "channel lost");
  }
  const uint64_t lost = lost_.load(std::memory_order_acquire);
  if (lost == lost_handled_) return;
  lost_handled_ = lost;
  const bool spare_unsent = LossSparesUnsent();
  std::vector<int64_t> seqs;
  for (const auto& [seq, info] : msg_buffer_.GetMap()) {
    const SendMsgCtx* m = info.send_ctx;
    if ((m->ret == 0 || (m->unsent && !spare_unsent)) && m->lost_seen < lost) seqs.push_back(seq);
  }
  EndRequests(std::move(seqs), LostCode(), "connection lost");
}

void ProtocolClient::EndRequests(std::vector<int64_t> seqs, int code, const char* why) {
  if (seqs.empty()) return;
  std::sort(seqs.begin(), seqs.end());
  TLOG_LIMIT(network_logger, warning, 1, 10, "{}: {} requests in flight end with {}. client seq.: {}{}", why,
             seqs.size(), code, client_seq_, ExportConnInfo(conn_));
  common::IOSlice empty;
  const iovec none = {nullptr, 0};
  for (int64_t seq : seqs) {
    // An upper handler may have ended others meanwhile.
    auto it = msg_buffer_.GetMap().find(seq);
    if (it == msg_buffer_.GetMap().end()) continue;
    const SendMsgCtx* m = it->second.send_ctx;
    HandleData(code, m->mode.priority, seq, ReplyType(m->type), &none, empty);
  }
}

void ProtocolClient::ProcessLostConnections() {
  if (!tls_lost_word) return;
  const uint64_t word = tls_lost_word->load(std::memory_order_acquire);
  if (word == tls_lost_seen) return;
  tls_lost_seen = word;
  // An upper handler may destroy clients of this thread: each is looked up
  // before its turn.
  const std::vector<ProtocolClient*> clients = TlsClients();
  for (ProtocolClient* c : clients) {
    if (Clients().count(c) != 0) c->EndLostRequests();
  }
}

void ProtocolClient::CallbackUpperHandler(int err, int channel_priority, uint8_t type, const iovec* header,
                                          common::IOSlice& data, void* user_ctx) {
  Dispatcher* d = DispatcherQueue::GetDispatcherQueue()->GetDispatcher(type);
  if (d == nullptr) {
    TLOG_ERROR(network_logger, "can not find msg dispatch, msg type: {}", type);
    return;
  }
  Controller cntl;
  cntl.error_code = err;
  cntl.channel_priority = channel_priority;
  cntl.ResponseAttachment() = data;
  const uint64_t start = NowNs();
  d->MsgDispatch(&cntl, header, user_ctx);
  const uint64_t took = NowNs() - start;
  perf_logger.Record(kNetClientUpperHandle, took);
  if (took > kSlowNs) {
    TLOG_INFO(network_logger,
              "upper MsgDispatch time is too long. cost(ms): {} channel priority: {} message type: {} {}",
              took / 1000000, channel_priority, type, ExportConnInfo(conn_));
  }
}

// ---- statistics and dumps

std::string ProtocolClient::GetNoReplyMsg() {
  std::ostringstream os;
  os << msg_buffer_;
  return os.str();
}

std::string ProtocolClient::DumpMsgStats() {
  std::ostringstream os;
  os << "      client seq.: " << client_seq_;
  const int32_t st = status();
  if (st != 0) {
    os << " , status is abnormal: " << st;
  } else {
    os << ExportConnInfo(conn_);
  }
  os << "\n";
  os << std::setw(25) << "send_msg_num" << std::setw(20) << "send_success" << std::setw(20) << "send_failed"
     << std::setw(20) << "send_retry" << std::setw(20) << "send_timeout" << std::setw(20) << "send_done_success"
     << std::setw(20) << "send_done_failed" << std::setw(20) << "receive_reply_num"
     << "\n";
  const ClientCounters& c = counters_;
  auto s = [](uint64_t v) { return static_cast<int64_t>(v); };
  os << std::setw(25) << s(c.send_msg_num) << std::setw(20) << s(c.send_success) << std::setw(20) << s(c.send_failed)
     << std::setw(20) << s(c.send_retry) << std::setw(20) << s(c.send_timeout) << std::setw(20)
     << s(c.send_done_success) << std::setw(20) << s(c.send_done_failed) << std::setw(20) << s(c.receive_reply_num)
     << "\n";
  os << std::string(11, ' ') << "[no reply msg]\n";
  os << GetNoReplyMsg();
  return os.str();
}

void GlobalDumpClientConnInfoJson(boost::json::object* out) {
  common::MutexLock lock(g_client_conns_spin);
  DumpConnSetJson(g_client_conns, "client", out);
}

std::string GlobalDumpClientConnInfoTable() {
  common::MutexLock lock(g_client_conns_spin);
  return DumpConnSetTable(g_client_conns, "client");
}

void GlobalDumpClientConnDetail(std::vector<ConnDetail>* out) {
  common::MutexLock lock(g_client_conns_spin);
  DumpConnSetDetail(g_client_conns, 0, out);
}

}  // namespace zelbo::tolm::network
