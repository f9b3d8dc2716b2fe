// network_echo_peer: the message library on kernel TCP, answering each
// request.
//
//   network_echo_peer --local IP --port PORT [--seconds S] [--crc 0|1]
//                     [--role bare|server] [--reset-after N [--answer-first K]]
//                     [--handshake-ms H] [--idle-ms I]
//
// Listens on IP:PORT, prints "listening" and answers until SIGTERM or S
// seconds (default 60). --crc 1 (the default) switches both checksums on,
// as the client must. Role "bare" (the default) answers every request
// through the transport interface itself, with a bare header of the
// request's reply type (request type + 1) carrying the request's seq and a
// copy of its data. Role "server" runs the protocol server with an echo
// dispatcher of type 1 (reply type 2, the request's data sent back in
// place); other types get the server's own answers. At the end it prints
// "received=R replied=S failed=F" (the server's counters; R - S - F
// requests were dropped). --reset-after N (role bare): the peer answers the
// first K requests of a connection only (all without --answer-first) and
// resets the connection once N have come, with the rest unanswered; it
// prints "reset conn 0x..." each time. --handshake-ms and --idle-ms set
// the handshake and idle limits of the connections it accepts; it prints
// "closed at the handshake limit H, idle I" at the end. --hold-heads K:MS
// (role server): a request whose data is "hold" makes the worker take its
// idle reply heads down to K, given back MS ms later, as if that many
// requests were in hand (the head-shortage probe). Exit code 0; 2 for bad
// arguments or a failed start.
#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/log/log_settings.h"
#include "network/interface.h"
#include "network/mempool/block_pool.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "network/protocol/controller.h"
#include "network/protocol/protocol_server.h"
#include "network/transport/posix_tcp_transport.h"
#include "network/transport/transport.h"
#include "network/utils/crc_io.h"
#include "peer_process.h"
#include "tolm_log/tolm_log.h"

namespace net = zelbo::tolm::network;
namespace transport = zelbo::tolm::network::transport;

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop.store(true); }

uint16_t g_sub_queue = 0;
uint64_t g_answered = 0;
uint64_t g_failed = 0;
// --reset-after and --answer-first; requests received on the connection
// being counted; the connection being reset (what its closing channels
// still deliver is only given back).
int64_t g_reset_after = 0;
int64_t g_answer_first = -1;
std::map<uint64_t, int64_t> g_received;
uint64_t g_resetting = 0;

// The blocks of one reply, given back at its send completion.
struct ReplyBlocks {
  void* head = nullptr;
  void* data = nullptr;
};

void OnSendDone(uint64_t, void* ctx, uint32_t status) {
  auto* r = static_cast<ReplyBlocks*>(ctx);
  net::mempool::BlockPool::GetHeadPool()->ReturnMem(r->head);
  if (r->data != nullptr) net::mempool::BlockPool::GetDataPool()->ReturnMem(r->data);
  delete r;
  if (status != 0) ++g_failed;
}

void Answer(uint64_t conn, const transport::BufVectorT& m) {
  const iovec& head = m.iov[0];
  if (net::CheckHeader(&head) != 0) {
    ++g_failed;
    return;
  }
  const auto* req = static_cast<const net::Message*>(head.iov_base);
  uint64_t len = 0;
  for (int i = 1; i < m.iov_num; ++i) len += m.iov[i].iov_len;
  auto* r = new ReplyBlocks;
  int64_t got = 0;
  if (!net::mempool::BlockPool::GetHeadPool()->GetMem(sizeof(net::InnerMsg), &r->head, &got).ok() ||
      (len > 0 && !net::mempool::BlockPool::GetDataPool()->GetMem(static_cast<int64_t>(len), &r->data, &got).ok())) {
    if (r->head != nullptr) net::mempool::BlockPool::GetHeadPool()->ReturnMem(r->head);
    delete r;
    ++g_failed;
    return;
  }
  auto* reply = ::new (r->head) net::InnerMsg();
  reply->SetType(req->type + 1);
  reply->seq = req->seq;
  reply->data_len = static_cast<uint32_t>(len);
  uint64_t off = 0;
  for (int i = 1; i < m.iov_num; ++i) {
    std::memcpy(static_cast<char*>(r->data) + off, m.iov[i].iov_base, m.iov[i].iov_len);
    off += m.iov[i].iov_len;
  }
  iovec iov[2] = {{r->head, sizeof(net::InnerMsg)}, {r->data, len}};
  transport::BufVectorT out{iov, len == 0 ? 1 : 2};
  net::CalcCrc32Io(net::g_net_option.crc_info, out);
  transport::Mode mode{1, 0, req->subqueue};
  int sent = 0;
  if (net::TransportInterface::Get()->SendMessage(conn, g_sub_queue, &out, 1, &mode, r, &sent) != 0) {
    OnSendDone(conn, r, 1);
    return;
  }
  ++g_answered;
}

void OnReceive(uint64_t conn, uint16_t, uint8_t, transport::BufVectorT* msgs, int num, void*) {
  for (int i = 0; i < num; ++i) {
    if (conn != g_resetting) {
      const int64_t n = ++g_received[conn];
      if (g_answer_first < 0 || n <= g_answer_first) Answer(conn, msgs[i]);
      if (g_reset_after > 0 && n == g_reset_after) {
        g_resetting = conn;
        net::TransportInterface::Get()->ResetConnection(conn);
        g_resetting = 0;
        g_received.erase(conn);
        std::printf("reset conn 0x%lx\n", static_cast<unsigned long>(conn));
      }
    }
    net::TransportInterface::Get()->ReturnMem(&msgs[i]);
  }
}

// --hold-heads: the idle heads to leave, for how long; the heads taken and
// when they go back.
int64_t g_hold_left = -1;
int64_t g_hold_ms = 0;
std::vector<void*> g_held_heads;
std::chrono::steady_clock::time_point g_hold_until;

void HoldHeads() {
  net::mempool::BlockPool* pool = net::mempool::BlockPool::GetHeadPool();
  while (pool->Size() > g_hold_left) {
    void* p = nullptr;
    int64_t len = 0;
    if (!pool->GetMem(128, &p, &len).ok()) break;
    g_held_heads.push_back(p);
  }
  g_hold_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_hold_ms);
  std::printf("holding %zu reply heads for %ld ms\n", g_held_heads.size(), static_cast<long>(g_hold_ms));
}

void ReleaseHeldHeads() {
  if (g_held_heads.empty() || std::chrono::steady_clock::now() < g_hold_until) return;
  for (void* p : g_held_heads) net::mempool::BlockPool::GetHeadPool()->ReturnMem(p);
  g_held_heads.clear();
}

// The server role's handler: the request's data goes back as the reply's.
class Echo : public net::Dispatcher {
 public:
  bool MsgCanDispatch(int type) override { return type == 1; }
  void MsgDispatch(net::Controller* cntl, const iovec* request, iovec* response, net::Closure* done) override {
    if (g_hold_left >= 0 && cntl->RequestAttachment().size() == 4 && cntl->RequestAttachment().to_string() == "hold") {
      HoldHeads();
    }
    net::WritableMessage<net::InnerMsg> reply(response);
    reply->SetType(static_cast<const net::Message*>(request->iov_base)->type + 1);
    cntl->ResponseAttachment() = cntl->RequestAttachment();
    done->Run();
  }
};

void IgnoreSendDone(void*, int) {}

int OnAccept(uint64_t conn, void*, int, void*) {
  std::printf("accepted conn 0x%lx\n", static_cast<unsigned long>(conn));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string local;
  int port = 0;
  int seconds = 60;
  bool crc = true;
  bool server_role = false;
  net::ServerConnLimits limits;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--local") {
      local = v;
    } else if (k == "--port") {
      port = std::atoi(v.c_str());
    } else if (k == "--seconds") {
      seconds = std::atoi(v.c_str());
    } else if (k == "--crc") {
      crc = v != "0";
    } else if (k == "--reset-after") {
      g_reset_after = std::atoll(v.c_str());
    } else if (k == "--answer-first") {
      g_answer_first = std::atoll(v.c_str());
    } else if (k == "--handshake-ms") {
      limits.handshake_timeout_ms = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--idle-ms") {
      limits.idle_timeout_ms = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--hold-heads" && v.find(':') != std::string::npos) {
      g_hold_left = std::atoll(v.c_str());
      g_hold_ms = std::atoll(v.c_str() + v.find(':') + 1);
    } else if (k == "--role" && (v == "bare" || v == "server")) {
      server_role = v == "server";
    } else if (k == "--log-level" && (v == "trace" || zelbo::tolm::logger::ParseFilterLevel(v) != 0)) {
      // A benchmark's peer runs at info; the tests keep every line.
      zelbo::tolm::Logger::SetCoreSeverityLvl(zelbo::tolm::logger::ParseFilterLevel(v));
    } else {
      port = 0;
      break;
    }
  }
  in_addr probe{};
  if (local.empty() || inet_pton(AF_INET, local.c_str(), &probe) != 1 || port <= 0 || port > 65535 || seconds <= 0 ||
      g_reset_after < 0 || (g_reset_after > 0 && server_role) || (g_hold_left >= 0 && !server_role)) {
    std::fprintf(
        stderr,
        "usage: network_echo_peer --local IP --port PORT [--seconds S] [--crc 0|1] [--role bare|server] "
        "[--reset-after N [--answer-first K]] [--handshake-ms H] [--idle-ms I] [--hold-heads K:MS] [--log-level L]\n");
    return 2;
  }
  signal(SIGTERM, &OnSignal);
  signal(SIGINT, &OnSignal);
  signal(SIGPIPE, SIG_IGN);
  net::InitNetOption o = echo_peer::LoopbackNetOptions(local.c_str(), 2);
  o.enable_head_crc = crc;
  o.enable_data_crc = crc;
  if (!net::GlobalInit(o).ok()) {
    std::printf("init failed\n");
    return 2;
  }
  int code = 0;
  std::thread worker([&] {
    g_sub_queue = static_cast<uint16_t>(net::GetTlsSubQueueId());
    net::ThreadInitNetOption t;
    t.sub_queue = g_sub_queue;
    t.service_types = {2};
    if (!net::ThreadLocalInit(t).ok()) {
      std::printf("thread init failed\n");
      code = 2;
      return;
    }
    net::TransportInterface* ti = net::TransportInterface::Get();
    transport::EntityAddrT a;
    inet_pton(AF_INET, local.c_str(), a.addr);
    a.port = htons(static_cast<uint16_t>(port));
    net::ProtocolServer server;
    net::SetServerConnLimits(limits);
    int ret = 0;
    if (server_role) {
      net::DispatcherQueue::GetDispatcherQueue()->AddDispatch(new Echo);
      net::IoServerOption opt;
      opt.send_call_back = &IgnoreSendDone;
      opt.server_worker_num = 1;
      ret = server.Start(local + ":" + std::to_string(port), opt);
    } else {
      ti->RegisterSendCallback(0, &OnSendDone);
      ti->RegisterReceiveCallback(0, 0xffff, &OnReceive);
      ret = ti->StartServer(&a, 1, &OnAccept, nullptr);
    }
    if (ret != 0) {
      std::printf("start server failed %d\n", ret);
      code = 2;
    } else {
      std::printf("listening\n");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (!g_stop.load() && std::chrono::steady_clock::now() < deadline) {
        ReleaseHeldHeads();
        if (net::PollCompletion(g_sub_queue, 2, 0, 64) == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      const net::ServerConnStats conns = net::GetServerConnStats();
      std::printf("closed at the handshake limit %lu, idle %lu\n", static_cast<unsigned long>(conns.closed_handshake),
                  static_cast<unsigned long>(conns.closed_idle));
      if (server_role) {
        server.Stop();
        const net::ServerMsgInfo& c = net::tls_server_msg_counter;
        std::printf("received=%ld replied=%ld failed=%ld\n", static_cast<long>(c.receive_msg_num),
                    static_cast<long>(c.reply_success), static_cast<long>(c.reply_failed));
      } else {
        ti->StopServer(&a);
      }
    }
    g_hold_until = std::chrono::steady_clock::time_point();
    ReleaseHeldHeads();
    zelbo::tolm::common::ioslice::remove_tls_block_chain();
    net::ThreadLocalClear();
  });
  worker.join();
  net::GlobalClear();
  std::printf("answered %lu failed %lu\n", static_cast<unsigned long>(g_answered),
              static_cast<unsigned long>(g_failed));
  return code;
}
