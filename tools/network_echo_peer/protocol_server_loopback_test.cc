// The protocol server in network_echo_peer (role "server") against the
// protocol client of the test process over kernel TCP: the client on
// 127.0.0.1, the server on 127.0.0.2.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "network/interface.h"
#include "network/mempool/block_pool.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "network/protocol/controller.h"
#include "network/protocol/protocol_client.h"
#include "network/protocol/send_ctx.h"
#include "network/transport/connection.h"
#include "network/transport/tcp_data_path.h"
#include "network/transport/transport.h"
#include "network/utils/crc_io.h"
#include "peer_process.h"

namespace zelbo::tolm::network {
namespace server_loopback {
namespace {

struct Outcome {
  int calls = 0;
  int err = 0;
  uint8_t ret = 0;   // the answer's status byte
  uint8_t type = 0;  // the answer's type
  uint64_t seq = 0;
  uint32_t header_len = 0;
  std::string data;
};
std::map<uint64_t, Outcome>* g_outcomes = nullptr;

// Replies of type 1 (2), and of types without a reply type of their own
// (37), such as 7.
class Recorder : public Dispatcher {
 public:
  bool MsgCanDispatch(int type) override { return type == 2 || type == 37; }
  void MsgDispatch(Controller* cntl, const iovec* reply, void* ctx) override {
    Outcome& o = (*g_outcomes)[reinterpret_cast<uintptr_t>(ctx)];
    ++o.calls;
    o.err = cntl->ErrorCode();
    o.data = cntl->ResponseAttachment().to_string();
    if (reply != nullptr && reply->iov_base != nullptr) {
      Message m;
      std::memcpy(&m, reply->iov_base, sizeof(m));
      o.ret = m.ret;
      o.type = m.type;
      o.seq = m.seq;
      o.header_len = static_cast<uint32_t>(reply->iov_len);
    }
  }
};

// The counters the server printed when it stopped.
struct ServerCounts {
  long received = -1;
  long replied = -1;
  long failed = -1;
};
ServerCounts ParseCounts(const std::string& output) {
  ServerCounts c;
  const size_t at = output.find("received=");
  if (at != std::string::npos)
    std::sscanf(output.c_str() + at, "received=%ld replied=%ld failed=%ld", &c.received, &c.replied, &c.failed);
  return c;
}

// The blocks of a request sent past the client, freed at its completion.
struct RawBlocks {
  void* head;
  void* body;
};
int g_raw_done = 0;
// Counts the losses of a connection in place of its client's own status
// callback (it may still be called after the client is gone, so it keeps
// nothing of it).
std::atomic<int> g_conn_lost{0};
int CountLoss(void* /*ctx*/, uint64_t /*conn*/, int status) {
  if (status != 0) g_conn_lost.fetch_add(1);
  return 0;
}
void RawDone(uint64_t, void* ctx, uint32_t) {
  auto* b = static_cast<RawBlocks*>(ctx);
  mempool::BlockPool::GetHeadPool()->ReturnMem(b->head);
  mempool::BlockPool::GetDataPool()->ReturnMem(b->body);
  delete b;
  ++g_raw_done;
}

class ProtoServer : public ::testing::Test {
 protected:
  void StartBoth(bool crc) {
    int port = 0;
    const std::string why =
        peer_.StartAtFreePort(QN_ECHO_PEER_BIN, &port, {"--role", "server", "--crc", crc ? "1" : "0"});
    ASSERT_TRUE(why.empty()) << why;
    InitNetOption o = echo_peer::LoopbackNetOptions(echo_peer::kClientIp, 1);
    o.enable_head_crc = crc;
    o.enable_data_crc = crc;
    o.io_conn_timeout_s = 5;
    ASSERT_TRUE(GlobalInit(o).ok());
    sub_ = static_cast<uint16_t>(GetTlsSubQueueId());
    ThreadInitNetOption t;
    t.sub_queue = sub_;
    t.service_types = {1};
    ASSERT_TRUE(ThreadLocalInit(t).ok());
    DispatcherQueue::GetDispatcherQueue()->AddDispatch(new Recorder);
    g_outcomes = &outcomes_;
    client_ = std::make_unique<ProtocolClient>(sub_);
    IoChannelOption opt{"SHARED", "kernel-tcp", ""};
    addr_ = std::string(echo_peer::kPeerIp) + ":" + std::to_string(port);
    ASSERT_TRUE(client_->Open(addr_, opt).ok());
  }

  // A new client in place of the current one, on a connection of its own
  // (a shared one cannot open while the old one is closing).
  void Reopen() {
    client_ = std::make_unique<ProtocolClient>(sub_);
    IoChannelOption opt{"DEDICATED", "kernel-tcp", ""};
    ASSERT_TRUE(client_->Open(addr_, opt).ok());
  }

  void TearDown() override {
    client_.reset();
    common::ioslice::remove_tls_block_chain();
    ThreadLocalClear();
    GlobalClear();
    DispatcherQueue::GetDispatcherQueue()->Clear();
    peer_.Stop();
    g_outcomes = nullptr;
  }

  static std::string Payload(uint64_t i) {
    std::string p = "request " + std::to_string(i);
    p.resize(512, static_cast<char>('a' + i % 26));
    return p;
  }

  // Sends request `i` of `type`; the request's seq, 0 when refused.
  uint64_t Send(uint64_t i, uint8_t type = 1) {
    InnerMsg head;
    head.SetType(type);
    iovec iov{&head, sizeof(head)};
    common::IOSlice data;
    data.append(Payload(i));
    if (!client_->Send(0, 0, iov, data, reinterpret_cast<void*>(i)).ok()) return 0;
    return head.seq;
  }

  size_t Ended() const {
    size_t n = 0;
    for (const auto& [k, o] : outcomes_) n += o.calls > 0 ? 1 : 0;
    return n;
  }

  // Polls until `n` requests ended or 60 s passed.
  void PollUntil(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Ended() < n && std::chrono::steady_clock::now() < deadline) PollCompletion(sub_, 1, 0, 64);
  }

  echo_peer::PeerProcess peer_;
  std::string addr_;
  uint16_t sub_ = 0;
  std::unique_ptr<ProtocolClient> client_;
  std::map<uint64_t, Outcome> outcomes_;
};

TEST_F(ProtoServer, EchoTwoProcess) {
  StartBoth(true);
  constexpr uint64_t kTotal = 1000;
  constexpr uint64_t kWindow = 16;
  uint64_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Ended() < kTotal && std::chrono::steady_clock::now() < deadline) {
    while (sent < kTotal && sent - Ended() < kWindow) ASSERT_NE(Send(++sent), 0u);
    PollCompletion(sub_, 1, 0, 64);
  }
  ASSERT_EQ(Ended(), kTotal);
  for (uint64_t i = 1; i <= kTotal; ++i) {
    const Outcome& o = outcomes_[i];
    ASSERT_EQ(o.calls, 1) << i;
    ASSERT_EQ(o.err, 0) << i;
    ASSERT_EQ(o.type, 2) << i;
    ASSERT_EQ(o.data, Payload(i)) << i;
  }

  // A request whose data checksum does not match its data: the client
  // leaves the checksum it was given when its own data check is off.
  g_net_option.crc_info.data_crc_on = false;
  InnerMsg head;
  head.SetType(1);
  head.data_crc = 0x12345678;
  iovec iov{&head, sizeof(head)};
  common::IOSlice data;
  data.append(Payload(kTotal + 1));
  ASSERT_TRUE(client_->Send(0, 0, iov, data, reinterpret_cast<void*>(kTotal + 1)).ok());
  g_net_option.crc_info.data_crc_on = true;
  const uint64_t bad_seq = head.seq;
  // A type no handler of the server takes.
  const uint64_t type7_seq = Send(kTotal + 2, 7);
  ASSERT_NE(type7_seq, 0u);
  PollUntil(kTotal + 2);

  const Outcome& bad = outcomes_[kTotal + 1];
  ASSERT_EQ(bad.calls, 1);
  EXPECT_EQ(bad.ret, 3);
  EXPECT_EQ(bad.type, 1) << "the server's own answer carries the request's type";
  EXPECT_EQ(bad.seq, bad_seq);
  EXPECT_EQ(bad.header_len, 44u);
  EXPECT_TRUE(bad.data.empty());
  // The client learns the data went wrong on the way (it still has the
  // data, whose checksum is not the one sent).
  EXPECT_TRUE(bad.err == -11836 || bad.err == -11835) << bad.err;
  const Outcome& t7 = outcomes_[kTotal + 2];
  ASSERT_EQ(t7.calls, 1);
  EXPECT_EQ(t7.ret, 4);
  EXPECT_EQ(t7.type, 7);
  EXPECT_EQ(t7.seq, type7_seq);
  EXPECT_EQ(t7.err, -11834);

  client_.reset();
  peer_.Stop();
  const ServerCounts c = ParseCounts(peer_.Output());
  std::printf("replies=%ld status3=%d status4=%d dropped=%ld\n", c.replied - 2, bad.ret == 3 ? 1 : 0,
              t7.ret == 4 ? 1 : 0, c.received - c.replied - c.failed);
  EXPECT_EQ(c.received, static_cast<long>(kTotal) + 2) << peer_.Output();
  EXPECT_EQ(c.replied, static_cast<long>(kTotal) + 2);
  EXPECT_EQ(c.failed, 0);
}

// Requests written past the protocol client, whose header lengths do not
// match what they carry: dropped by the server even with both checksums
// off, and the connection they came on is reset, so the client learns at
// once; the server goes on with a new connection.
TEST_F(ProtoServer, LengthMismatchesResetTheirConnectionWithChecksumsOff) {
  StartBoth(false);
  TransportInterface* t = TransportInterface::Get();
  struct Bad {
    int header_len_delta;
    int data_len_delta;
  };
  const Bad bads[] = {{4, 0}, {0, 1}};
  uint64_t seq = uint64_t{1} << 40;
  uint64_t next = 0;
  g_raw_done = 0;
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.header_len_delta != 0 ? "header_len" : "data_len");
    if (next != 0) {
      ASSERT_NO_FATAL_FAILURE(Reopen());
    }
    // A first request shows the connection up.
    ASSERT_NE(Send(++next), 0u);
    PollUntil(next);
    ASSERT_EQ(outcomes_[next].err, 0);
    // The raw send completes into a callback of the case's own; a loss of
    // the connection is counted (the client reconnects at once, so its
    // status may be back before a look at it).
    ASSERT_EQ(t->RegisterSendCallback(client_->conn(), &RawDone), 0);
    g_conn_lost = 0;
    ASSERT_EQ(t->RegisterConnStatusCallback(client_->conn(), &CountLoss, nullptr), 0);
    void* head = nullptr;
    void* body = nullptr;
    int64_t got = 0;
    ASSERT_TRUE(mempool::BlockPool::GetHeadPool()->GetMem(sizeof(InnerMsg), &head, &got).ok());
    ASSERT_TRUE(mempool::BlockPool::GetDataPool()->GetMem(16, &body, &got).ok());
    auto* m = ::new (head) InnerMsg();
    m->SetType(1);
    m->seq = ++seq;
    m->SetLocalSubQueue(sub_);
    m->header_len = static_cast<uint8_t>(sizeof(InnerMsg) + b.header_len_delta);
    m->data_len = static_cast<uint32_t>(16 + b.data_len_delta);
    std::memset(body, 'z', 16);
    iovec parts[2] = {{head, sizeof(InnerMsg)}, {body, 16}};
    transport::BufVectorT vec{parts, 2};
    transport::Mode mode{1, 0, 0};
    int n = 0;
    const int done_before = g_raw_done;
    ASSERT_EQ(t->SendMessage(client_->conn(), sub_, &vec, 1, &mode, new RawBlocks{head, body}, &n), 0);
    // The connection goes down at once, long before any time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((g_conn_lost.load() == 0 || g_raw_done == done_before) && std::chrono::steady_clock::now() < deadline) {
      PollCompletion(sub_, 1, 0, 64);
    }
    EXPECT_GT(g_conn_lost.load(), 0) << "the server left the connection open";
    // The opener dials again at once; the client goes while that runs.
    ASSERT_EQ(g_raw_done, done_before + 1);
  }
  // The server goes on.
  ASSERT_NO_FATAL_FAILURE(Reopen());
  ASSERT_NE(Send(++next), 0u);
  PollUntil(next);
  ASSERT_EQ(outcomes_[next].calls, 1);
  EXPECT_EQ(outcomes_[next].err, 0);
  EXPECT_EQ(outcomes_[next].data, Payload(next));
  EXPECT_EQ(outcomes_.size(), next) << "nothing came for the dropped ones";
  client_.reset();
  peer_.Stop();
  const ServerCounts c = ParseCounts(peer_.Output());
  EXPECT_EQ(c.received, 5) << peer_.Output();
  EXPECT_EQ(c.replied, 3);
  EXPECT_EQ(c.failed, 0);
}

// Every form of message the server cannot read on, sent on the
// connection's one channel, with a request of the client's behind it: the
// server resets the connection (a header, length or checksum it refuses)
// or closes the channel (a frame larger than its buffers, or a stream that
// lost its framing), and the request behind is settled long before its 5 s
// time-out, once: it ends with the closed connection's code when it went
// out; queued behind a frame still being written, it never went out and is
// sent again on the channel that comes back, and answered.
TEST_F(ProtoServer, EveryFormTheServerCannotReadOnSettlesTheRequestBehindItAtOnce) {
  StartBoth(true);
  TransportInterface* t = TransportInterface::Get();
  // A message past the client (its completion drops the context): a head of
  // `head_len` bytes from `head` and `data_len` bytes of data.
  static uint8_t head_buf[256];
  auto raw = [&](size_t head_len, size_t data_len, const std::function<void(Message*, const iovec&)>& spoil) {
    std::memset(head_buf, 0, sizeof(head_buf));
    auto* m = ::new (head_buf) InnerMsg();
    m->SetType(1);
    m->SetLocalSubQueue(sub_);
    m->seq = uint64_t{1} << 40;
    m->header_len = static_cast<uint8_t>(std::min<size_t>(head_len, 255));
    m->data_len = static_cast<uint32_t>(data_len);
    common::IOSlice data;
    if (data_len != 0) {
      void* body = std::calloc(1, data_len);
      data.append_user_data(body, data_len, [](void* p) { std::free(p); });
    }
    const iovec head{head_buf, head_len};
    CalcCrc32Io(g_net_option.crc_info, data, head);
    spoil(m, head);
    auto* d = new (ProtocolClient::GetSendDataCtxPool()->Take()) SendDataCtx;
    d->data = data;
    std::vector<iovec> parts = {head};
    for (size_t i = 0; i < data.backing_block_num(); ++i) {
      parts.push_back({const_cast<char*>(data.backing_block(i).data()), data.backing_block(i).size()});
    }
    transport::BufVectorT vec{parts.data(), static_cast<int>(parts.size())};
    transport::Mode mode{1, 0, 0};
    int n = 0;
    return t->SendMessage(client_->conn(), sub_, &vec, 1, &mode, d, &n) == 0;
  };
  // 16 bytes that are no frame header, written into the channel's stream.
  auto garbage = [&] {
    transport::qx_ep* ep = transport::qx_ep_lookup(transport::get_qx_ctx(), client_->conn());
    if (ep == nullptr) return false;
    int fd = -1;
    {
      transport::QxSpinGuard lock(ep->ch_lock);
      for (transport::qx_channel* c = ep->ch_head; c != nullptr && fd < 0; c = c->ep_next) {
        fd = static_cast<transport::TcpChannel*>(c)->fd;
      }
    }
    const uint8_t bytes[16] = {0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33,
                               0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33};
    return fd >= 0 && ::send(fd, bytes, sizeof(bytes), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(bytes));
  };
  auto keep = [](Message*, const iovec&) {};
  const struct {
    const char* name;
    std::function<bool()> send;
    int err;  // of the request behind
  } forms[] = {
      {"message magic", [&] { return raw(44, 16, [](Message* m, const iovec&) { m->magic = 0x1234; }); }, -1729},
      {"version 0", [&] { return raw(44, 16, [](Message* m, const iovec&) { m->version = 0; }); }, -1729},
      {"type 200", [&] { return raw(44, 16, [](Message* m, const iovec&) { m->type = 200; }); }, -1729},
      {"a head of 40 bytes", [&] { return raw(40, 16, keep); }, -1729},
      {"header_len one over", [&] { return raw(44, 16, [](Message* m, const iovec&) { m->header_len = 45; }); }, -1729},
      {"data_len one over", [&] { return raw(44, 16, [](Message* m, const iovec&) { m->data_len = 17; }); }, -1729},
      {"head checksum", [&] { return raw(44, 16, [](Message* m, const iovec&) { m->head_crc ^= 1; }); }, -1729},
      {"a head of 129 bytes", [&] { return raw(129, 16, keep); }, -1729},
      {"a head of 255 bytes", [&] { return raw(255, 16, keep); }, -1729},
      {"a frame larger than any buffer", [&] { return raw(44, 5u << 20, keep); }, 0},
      {"lost framing", garbage, -1729},
  };
  uint64_t next = 0;
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    if (next != 0) {
      ASSERT_NO_FATAL_FAILURE(Reopen());
    }
    // A first request shows the connection up.
    ASSERT_NE(Send(++next), 0u);
    PollUntil(next);
    ASSERT_EQ(outcomes_[next].err, 0);
    ASSERT_TRUE(f.send());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NE(Send(++next), 0u);
    PollUntil(next);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(outcomes_[next].calls, 1);
    EXPECT_EQ(outcomes_[next].err, f.err);
    if (f.err == 0) EXPECT_EQ(outcomes_[next].data, Payload(next));
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << "it waited for its time-out";
  }
  // Nothing comes twice, and the server goes on.
  for (int k = 0; k < 100; ++k) PollCompletion(sub_, 1, 0, 64);
  for (const auto& [i, o] : outcomes_) EXPECT_EQ(o.calls, 1) << i;
  ASSERT_NO_FATAL_FAILURE(Reopen());
  ASSERT_NE(Send(++next), 0u);
  PollUntil(next);
  EXPECT_EQ(outcomes_[next].err, 0);
  EXPECT_EQ(outcomes_[next].data, Payload(next));
}

// A connection closed while its reconnect runs: the close returns whatever
// point of the handshake it meets (the connection thread may be reporting
// the connection available again at that moment), and the next connection
// works.
TEST_F(ProtoServer, ACloseDuringTheReconnectHandshakeReturns) {
  StartBoth(false);
  TransportInterface* t = TransportInterface::Get();
  uint64_t next = 0;
  for (int round = 0; round < 200; ++round) {
    ASSERT_NE(Send(++next), 0u);
    PollUntil(next);
    ASSERT_EQ(outcomes_[next].err, 0) << round;
    // The client side dials again at once; the worker's polls bring its
    // channels up, a little further each round.
    ASSERT_EQ(t->ResetConnection(client_->conn()), 0);
    for (int i = 0; i < (round % 25) * 20; ++i) PollCompletion(sub_, 1, 0, 64);
    ASSERT_NO_FATAL_FAILURE(Reopen());
  }
  ASSERT_NE(Send(++next), 0u);
  PollUntil(next);
  EXPECT_EQ(outcomes_[next].err, 0);
  EXPECT_EQ(outcomes_[next].data, Payload(next));
}

}  // namespace
}  // namespace server_loopback
}  // namespace zelbo::tolm::network
