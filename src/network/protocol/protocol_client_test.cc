// The protocol client over the fake transport: connections, the re-send
// schedule, reply checks, time-outs, exactly-once endings and the dumps.
// Timers are driven by hand (Fire) on a clock the case sets.
#include "network/protocol/protocol_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "common/executor/local_timer.h"
#include "common/testing/log_capture.h"
#include "common/testing/no_block_memory.h"
#include "network/mempool/block_pool.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "network/protocol/controller.h"
#include "network/protocol/send_ctx.h"
#include "network/testing/fake_network_start.h"
#include "network/transport/connection.h"
#include "network/transport/transport.h"
#include "network/utils/conversion.h"
#include "network/utils/crc_io.h"

namespace zelbo::tolm::network::test {
namespace {

constexpr uint64_t kConn = 0x100;

struct Outcome {
  int err = 0;
  void* ctx = nullptr;
  uint64_t seq = 0;  // 0 when no reply came
  std::string data;
};

std::vector<Outcome>* g_outcomes = nullptr;

// Takes the reply types of requests 1, 3 and 5.
class Recorder : public Dispatcher {
 public:
  bool MsgCanDispatch(int type) override { return type == 2 || type == 4 || type == 6; }
  void MsgDispatch(Controller* cntl, const iovec* reply, void* ctx) override {
    Outcome o;
    o.err = cntl->ErrorCode();
    o.ctx = ctx;
    if (reply != nullptr && reply->iov_base != nullptr) o.seq = static_cast<const Message*>(reply->iov_base)->seq;
    o.data = cntl->ResponseAttachment().to_string();
    g_outcomes->push_back(o);
  }
};

uint64_t g_now_ns = 0;
uint64_t FakeNow() { return g_now_ns; }
void Advance(uint64_t us) { g_now_ns += us * 1000; }

// A request header of `type` in writable memory.
struct Request {
  explicit Request(uint8_t type = 1, size_t len = sizeof(InnerMsg)) : bytes(len, 0) {
    ::new (bytes.data()) InnerMsg();
    head()->SetType(type);
    iov = {bytes.data(), len};
  }
  Message* head() { return reinterpret_cast<Message*>(bytes.data()); }
  // Field values for assertions, which bind their arguments by reference:
  // the packed fields are not aligned.
  uint64_t seq() const { return head_copy().seq; }
  uint32_t data_len() const { return head_copy().data_len; }
  uint32_t header_len() const { return head_copy().header_len; }
  uint32_t head_crc() const { return head_copy().head_crc; }
  Message head_copy() const {
    Message m;
    std::memcpy(&m, bytes.data(), sizeof(m));
    return m;
  }
  std::vector<char> bytes;
  iovec iov;
};

// A received reply: its header and data in buffers of the case's own.
struct Reply {
  Reply(uint64_t seq, uint8_t type, const std::string& payload, uint8_t ret = 0) : data(payload) {
    head.SetType(type);
    head.seq = seq;
    head.ret = ret;
    head.data_len = static_cast<uint32_t>(data.size());
    iov[0] = {&head, sizeof(head)};
    iov[1] = {data.data(), data.size()};
    vec = {iov, data.empty() ? 1 : 2};
    CalcCrc32Io(g_net_option.crc_info, vec);
  }
  InnerMsg head;
  std::string data;
  iovec iov[2];
  transport::BufVectorT vec;
};

class NetProtocolClient : public NetStartFixture {
 protected:
  void SetUp() override {
    fake_ = InstallFakeTransport(&record_);
    fake_->AcceptAnyWorker();
    ASSERT_TRUE(GlobalInit(SmallNetOptions()).ok());
    ThreadInitNetOption t;
    t.sub_queue = GetTlsSubQueueId();
    t.service_types = {1};
    ASSERT_TRUE(ThreadLocalInit(t).ok());
    fake_->SetOpenHandles(kConn);
    g_now_ns = 1000000000000ULL;
    ProtocolClient::SetClock(&FakeNow);
    // Every case its own: other suites of this process clear the registry
    // (deleting what it held) or register dispatchers that would answer first.
    DispatcherQueue::GetDispatcherQueue()->Clear();
    DispatcherQueue::GetDispatcherQueue()->AddDispatch(new Recorder);
    g_outcomes = &outcomes_;
    data_used_ = ProtocolClient::GetSendDataCtxPool()->used;
    msg_used_ = ProtocolClient::GetSendMsgCtxPool()->used;
  }

  void TearDown() override {
    // What the transport still holds comes back, as a transport would.
    fake_->CompleteSends(0);
    RunCompletions();
    client_.reset();
    DispatcherQueue::GetDispatcherQueue()->Clear();
    ThreadLocalClear();
    ProtocolClient::SetClock(nullptr);
    g_outcomes = nullptr;
    NetStartFixture::TearDown();
  }

  ProtocolClient* Client() {
    if (!client_) {
      client_ = std::make_unique<ProtocolClient>(static_cast<int>(GetTlsSubQueueId()));
      IoChannelOption o{"SHARED", "kernel-tcp", ""};
      EXPECT_TRUE(client_->Open("127.0.0.2:9000", o).ok());
    }
    return client_.get();
  }

  // Sends one request with `payload`; the case's Request keeps the header.
  int SendOne(Request* req, const std::string& payload = "abcd", void* ctx = nullptr) {
    common::IOSlice data;
    data.append(payload);
    return Client()->Send(0, 3, req->iov, data, ctx).Code();
  }

  SendMsgCtx* Ctx(int64_t seq) {
    auto& map = Client()->msg_buffer().GetMap();
    auto it = map.find(seq);
    return it == map.end() ? nullptr : it->second.send_ctx;
  }
  int State(int64_t seq) { return Client()->msg_buffer().GetMap().at(seq).state; }

  // Runs the request's armed timer now.
  static void Fire(SendMsgCtx* ctx) {
    const uint64_t id = ctx->timer_id;
    ASSERT_NE(id, 0u);
    common::LocalTimer::GetInstance()->CancelTimer(id);
    ctx->Run(id);
  }

  // The transport's poll alone: the held completions run, the thread's
  // timers (on the real clock) do not.
  void RunCompletions() { fake_->PollCompletion(static_cast<uint16_t>(GetTlsSubQueueId()), 1, 0, 32); }

  // The thread's poll as its owner runs it: the transport, the timers and
  // what the connections reported since.
  void Poll() { PollCompletion(static_cast<uint16_t>(GetTlsSubQueueId()), 1, 0, 32); }

  void Deliver(std::vector<transport::BufVectorT> batch) {
    ASSERT_TRUE(fake_->DeliverBatch(kConn, static_cast<uint16_t>(GetTlsSubQueueId()), 0, std::move(batch)));
  }

  void ExpectPoolsBack() {
    EXPECT_EQ(ProtocolClient::GetSendDataCtxPool()->used, data_used_);
    EXPECT_EQ(ProtocolClient::GetSendMsgCtxPool()->used, msg_used_);
  }

  FakeTransport* fake_ = nullptr;
  std::unique_ptr<ProtocolClient> client_;
  std::vector<Outcome> outcomes_;
  uint64_t data_used_ = 0;
  uint64_t msg_used_ = 0;
};

// ---- connections

TEST_F(NetProtocolClient, OpenOptionsAndTheirTransports) {
  struct Case {
    const char* conn_type;
    const char* type;
    const char* mode;
    int code;
    uint16_t shared;
    uint16_t transport;
  };
  const Case cases[] = {
      {"SHARED", "kernel-tcp", "", 0, 1, 8},      {"DEDICATED", "KOVU-DPDK", "", 0, 0, 4},
      {"SHARED", "RDMA", "XRC", 0, 1, 2},         {"SHARED", "rdma", "rc", 0, 1, 1},
      {"shared", "kernel-tcp", "", -11810, 0, 0}, {"SHARED", "rdma", "ud", -11805, 0, 0},
      {"SHARED", "infiniband", "", -11810, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.conn_type) + "/" + c.type + "/" + c.mode);
    const size_t opens = fake_->Opens().size();
    ProtocolClient client(0);
    IoChannelOption o{c.conn_type, c.type, c.mode};
    EXPECT_EQ(client.Open("127.0.0.2:9000", o).Code(), c.code);
    if (c.code == 0) {
      ASSERT_EQ(fake_->Opens().size(), opens + 1);
      EXPECT_EQ(fake_->Opens().back().shared, c.shared);
      EXPECT_EQ(fake_->Opens().back().transport, c.transport);
      EXPECT_TRUE(IsClientConnListed(client.conn()));
    } else {
      EXPECT_EQ(fake_->Opens().size(), opens);
      EXPECT_EQ(client.conn(), 0u);
    }
  }
}

TEST_F(NetProtocolClient, SameAddressOpensOnceAnotherReconnects) {
  ProtocolClient* c = Client();
  IoChannelOption o{"SHARED", "kernel-tcp", ""};
  EXPECT_TRUE(c->Open("127.0.0.2:9000", o).ok());
  EXPECT_EQ(fake_->Opens().size(), 1u);
  EXPECT_TRUE(c->Open("127.0.0.2:9001", o).ok());
  EXPECT_EQ(fake_->Opens().size(), 2u);
  EXPECT_EQ(fake_->Closes(), std::vector<uint64_t>{kConn});
  EXPECT_FALSE(IsClientConnListed(kConn));
  EXPECT_TRUE(IsClientConnListed(kConn + 1));
  EXPECT_EQ(c->addr(), "127.0.0.2:9001");
}

TEST_F(NetProtocolClient, FailedOpensLeaveNoConnection) {
  ProtocolClient c(0);
  IoChannelOption o{"SHARED", "kernel-tcp", ""};
  fake_->RefuseOpens(1);
  EXPECT_EQ(c.Open("127.0.0.2:9000", o).Code(), -11813);
  EXPECT_EQ(c.conn(), 0u);
  EXPECT_TRUE(c.addr().empty());
  EXPECT_EQ(c.Open("no-address", o).Code(), -11810);

  // A failed reconnect: the old connection is closed and its handle gone.
  ASSERT_TRUE(c.Open("127.0.0.2:9000", o).ok());
  const uint64_t old = c.conn();
  IoChannelOption bad{"shared", "kernel-tcp", ""};
  EXPECT_EQ(c.Open("127.0.0.2:9001", bad).Code(), -11810);
  EXPECT_EQ(c.conn(), 0u);
  EXPECT_FALSE(IsClientConnListed(old));
  EXPECT_EQ(fake_->Closes(), std::vector<uint64_t>{old});

  // Nothing goes out on handle 0.
  Request req;
  common::IOSlice data;
  EXPECT_EQ(c.Send(0, 0, req.iov, data, nullptr).Code(), -11813);
  EXPECT_TRUE(c.msg_buffer().GetMap().empty());
  EXPECT_TRUE(fake_->Sends().empty());
}

TEST_F(NetProtocolClient, RegistrationFailuresCloseTheConnection) {
  const struct {
    FakeOp op;
    int code;
  } cases[] = {{FakeOp::kRegisterConnStatusCallback, -11829},
               {FakeOp::kRegisterSendCallback, -11819},
               {FakeOp::kRegisterReceiveCallback, -11817},
               {FakeOp::kRegisterConnectionRxContext, -11818}};
  for (const auto& c : cases) {
    ProtocolClient client(0);
    IoChannelOption o{"SHARED", "kernel-tcp", ""};
    fake_->FailRegistration(c.op, -1);
    const size_t closes = fake_->Closes().size();
    EXPECT_EQ(client.Open("127.0.0.2:9000", o).Code(), c.code);
    EXPECT_EQ(client.conn(), 0u);
    EXPECT_EQ(fake_->Closes().size(), closes + 1);
  }
}

TEST_F(NetProtocolClient, StatusFromAnotherThreadTogglesTheRegistry) {
  ProtocolClient* c = Client();
  std::thread([&] { EXPECT_TRUE(fake_->FireStatus(kConn, 1)); }).join();
  EXPECT_EQ(c->status(), 1);
  EXPECT_FALSE(IsClientConnListed(kConn));
  std::thread([&] { EXPECT_TRUE(fake_->FireStatus(kConn, 0)); }).join();
  EXPECT_EQ(c->status(), 0);
  EXPECT_TRUE(IsClientConnListed(kConn));
  client_.reset();
  EXPECT_FALSE(IsClientConnListed(kConn));
}

// A close waits for the connection thread's batch in progress, which may be
// reporting this connection's status (as at the end of a reconnect's
// handshake): the report must get through while the close waits, and
// leaves no stale entry in the connection list.
TEST_F(NetProtocolClient, ACloseLetsAStatusReportInProgressThrough) {
  Client();
  std::atomic<bool> reported{false};
  bool reported_in_time = false;
  std::thread batch;
  fake_->OnClose([&](uint64_t conn) {
    batch = std::thread([&, conn] {
      EXPECT_TRUE(fake_->FireStatus(conn, 0));
      reported = true;
    });
    for (int i = 0; i < 500 && !reported; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    reported_in_time = reported;
  });
  client_->Close();
  batch.join();
  fake_->OnClose(nullptr);
  EXPECT_TRUE(reported_in_time) << "the status report waited for the close, which waited for it";
  EXPECT_FALSE(IsClientConnListed(kConn));
}

// ---- sending

TEST_F(NetProtocolClient, BadHeadersAreRefusedBeforeASequenceIsTaken) {
  Request first;
  ASSERT_EQ(SendOne(&first), 0);
  const struct {
    uint8_t type;
    size_t len;
    int code;
  } cases[] = {{1, 43, -11803}, {37, 44, -11833}, {0, 44, -11833}};
  for (const auto& c : cases) {
    Request r(c.type, c.len < 44 ? 44 : c.len);
    r.iov.iov_len = c.len;
    EXPECT_EQ(SendOne(&r), c.code);
  }
  EXPECT_EQ(Client()->counters().send_msg_num, 4u);
  Request next;
  ASSERT_EQ(SendOne(&next), 0);
  EXPECT_EQ(next.seq(), first.seq() + 1);
  EXPECT_EQ(fake_->Sends().size(), 2u);
}

TEST_F(NetProtocolClient, SendCompletesTheHeaderAndSendsInPlace) {
  Request req;
  ASSERT_EQ(SendOne(&req, "payload"), 0);
  const FakeSend s = fake_->Sends().at(0);
  EXPECT_EQ(s.conn, kConn);
  EXPECT_EQ(s.mode.reserved, 1);
  EXPECT_EQ(s.mode.priority, 0);
  EXPECT_EQ(s.mode.remote_sub_queue, 3);
  ASSERT_EQ(s.iov.size(), 2u);
  // The header goes from a copy in the head pool, completed.
  EXPECT_NE(s.iov[0].iov_base, req.iov.iov_base);
  EXPECT_EQ(std::memcmp(s.iov[0].iov_base, req.iov.iov_base, sizeof(InnerMsg)), 0);
  EXPECT_EQ(req.data_len(), 7u);
  EXPECT_EQ(req.header_len(), 44u);
  EXPECT_NE(req.head_crc(), 0u);
  EXPECT_EQ(std::string(static_cast<char*>(s.iov[1].iov_base), s.iov[1].iov_len), "payload");
  SendMsgCtx* ctx = Ctx(static_cast<int64_t>(req.head()->seq));
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->ret, 0);
  EXPECT_EQ(ctx->interval_us, 5000000u);
  EXPECT_EQ(Client()->transport_io_depth(), 1);

  // Without data the request takes the high channel.
  Request empty;
  ASSERT_EQ(SendOne(&empty, ""), 0);
  EXPECT_EQ(fake_->Sends().at(1).mode.priority, 1);
  EXPECT_EQ(fake_->Sends().at(1).iov.size(), 1u);
  EXPECT_EQ(empty.data_len(), 0u);

  // A header past the head pool's blocks.
  Request big(1, 129);
  big.head()->SetHeaderLength(44);
  const uint64_t seq_before = empty.head()->seq;
  EXPECT_EQ(SendOne(&big), -11810);
  EXPECT_EQ(big.seq(), seq_before + 1);
  EXPECT_EQ(Client()->msg_buffer().GetMap().size(), 2u);
}

// Ten separate pieces of the caller's memory, on a transport that takes
// `max_sge` pieces a message.
struct Fragmented {
  explicit Fragmented(FakeTransport* fake, uint16_t max_sge) {
    transport::TransInfo info;
    info.max_send_sge = max_sge;
    info.max_rndv_sge = max_sge;
    info.raw_len = 8192;
    fake->SetTransInfo(0, info);
    for (int i = 0; i < 10; ++i) {
      std::memset(mem + 16 * i, 'a' + i, 8);
      iov[i] = {mem + 16 * i, 8};
    }
    data = IoVecToIoSlice(iov, 10);
  }
  char mem[160] = {};
  iovec iov[10];
  common::IOSlice data;
};

TEST_F(NetProtocolClient, FragmentedDataIsFlattenedToFit) {
  Fragmented f(fake_, 3);
  Request req;
  ASSERT_EQ(Client()->Send(0, 3, req.iov, f.data, nullptr).Code(), 0);
  const FakeSend s = fake_->Sends().at(0);
  ASSERT_EQ(s.iov.size(), 2u);
  EXPECT_EQ(s.iov[1].iov_len, 80u);
  EXPECT_EQ(std::string(static_cast<char*>(s.iov[1].iov_base), 10), "aaaaaaaabb");
}

TEST_F(NetProtocolClient, DataThatCannotFitIsRefused) {
  Fragmented f(fake_, 1);
  Request req;
  EXPECT_EQ(Client()->Send(0, 3, req.iov, f.data, nullptr).Code(), -11810);
  EXPECT_TRUE(Client()->msg_buffer().GetMap().empty());
  EXPECT_TRUE(fake_->Sends().empty());
  ExpectPoolsBack();
}

// Data no message carries, or whose copy gets no buffer, fails its send
// with the code: nothing reaches the transport, the process goes on.
TEST_F(NetProtocolClient, DataBeyondOneBufferOrWithoutOneFailsTheSend) {
  Fragmented f(fake_, 3);  // ten pieces, at most three a message
  Request req;
  ASSERT_GT(MaxMessageData(), 0u) << "the library's buffer pool is set up";
  std::string bytes(MaxMessageData() + 1, 'x');
  common::IOSlice big;
  big.append_user_data(bytes.data(), bytes.size(), nullptr);
  EXPECT_EQ(Client()->Send(0, 3, req.iov, big, nullptr).Code(), -11841);
  {
    common::test::NoBlockMemory none;
    EXPECT_EQ(Client()->Send(0, 3, req.iov, f.data, nullptr).Code(), -11001);
  }
  EXPECT_EQ(f.data.backing_block_num(), 10u) << "the caller's data as it was";
  EXPECT_TRUE(Client()->msg_buffer().GetMap().empty());
  EXPECT_TRUE(fake_->Sends().empty());
  ExpectPoolsBack();
}

TEST_F(NetProtocolClient, PassingRefusalsBackOffUntilAccepted) {
  fake_->ScriptSends({-1748, -1748, -1748, -1748, 0});
  Request req;
  ASSERT_EQ(SendOne(&req), 0);
  SendMsgCtx* ctx = Ctx(static_cast<int64_t>(req.head()->seq));
  std::vector<uint64_t> intervals{ctx->interval_us};
  for (int i = 0; i < 4; ++i) {
    Advance(ctx->interval_us);
    Fire(ctx);
    intervals.push_back(ctx->interval_us);
  }
  EXPECT_EQ(intervals, (std::vector<uint64_t>{5000, 10000, 20000, 40000, 5000000}));
  EXPECT_EQ(ctx->ret, 0);
  EXPECT_EQ(Client()->counters().send_retry, 4u);
  EXPECT_EQ(Client()->counters().send_success, 1u);
  EXPECT_EQ(Client()->transport_io_depth(), 1);
  EXPECT_TRUE(outcomes_.empty());
}

TEST_F(NetProtocolClient, InitialisingEndpointRetriesUpToTheTimeOut) {
  g_net_option.conn_timeout_us = 1000000;
  fake_->ScriptSends(std::vector<int>(200, -1739));
  Request req;
  int token = 0;
  common::IOSlice data;
  data.append("x");
  ASSERT_EQ(Client()->Send(0, 3, req.iov, data, &token).Code(), 0);
  const int64_t seq = static_cast<int64_t>(req.head()->seq);
  std::vector<uint64_t> intervals;
  uint64_t waited = 0;
  while (SendMsgCtx* ctx = Ctx(seq)) {
    intervals.push_back(ctx->interval_us);
    waited += ctx->interval_us;
    Advance(ctx->interval_us);
    Fire(ctx);
    ASSERT_LT(intervals.size(), 100u);
  }
  ASSERT_GE(intervals.size(), 3u);
  EXPECT_EQ(intervals[0], 10u);
  EXPECT_EQ(intervals[1], 20u);
  EXPECT_EQ(intervals[2], 40u);
  for (size_t i = 1; i < intervals.size(); ++i) EXPECT_LE(intervals[i], 500000u);
  EXPECT_EQ(waited, 1000000u);  // the last delay cut to the time left
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].err, -11824);
  EXPECT_EQ(outcomes_[0].ctx, &token);
  EXPECT_EQ(Client()->counters().send_timeout, 1u);
  EXPECT_TRUE(Client()->msg_buffer().GetMap().empty());
  ExpectPoolsBack();
}

TEST_F(NetProtocolClient, RefusalsForGood) {
  // At the first send: the code back, nothing in flight, no outcome.
  fake_->ScriptSends({-1751});
  Request a;
  EXPECT_EQ(SendOne(&a), -1751);
  EXPECT_TRUE(Client()->msg_buffer().GetMap().empty());
  ExpectPoolsBack();

  // On a re-send: the outcome carries it.
  fake_->ScriptSends({-1748, -1751});
  Request b;
  ASSERT_EQ(SendOne(&b), 0);
  Fire(Ctx(static_cast<int64_t>(b.head()->seq)));
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].err, -1751);
  EXPECT_EQ(Client()->counters().send_failed, 1u);
  EXPECT_TRUE(Client()->msg_buffer().GetMap().empty());
  ExpectPoolsBack();
}

TEST_F(NetProtocolClient, PoolsStackAtTheHeadAndSpillToTheHeap) {
  CtxPool pool(64);
  EXPECT_EQ(pool.free_count(), 1024u);
  std::vector<void*> taken;
  for (int i = 0; i < 1100; ++i) taken.push_back(pool.Take());
  EXPECT_EQ(pool.free_count(), 0u);
  EXPECT_EQ(pool.used, 1100u);
  for (void* p : taken) pool.Give(p);
  EXPECT_EQ(pool.free_count(), 1024u);
  EXPECT_EQ(pool.used, 0u);
  void* last = pool.Take();
  pool.Give(last);
  EXPECT_EQ(pool.Take(), last);
  pool.Give(last);
}

// ---- replies

TEST_F(NetProtocolClient, BadMagicMidBatchDropsOnlyThatMessage) {
  Request r[3];
  for (auto& req : r) ASSERT_EQ(SendOne(&req), 0);
  Reply a(r[0].head()->seq, 2, "one"), b(r[1].head()->seq, 2, "two"), c(r[2].head()->seq, 2, "three");
  b.head.magic = 0x1234;
  const size_t returned = record_.Returned().size();
  Deliver({a.vec, b.vec, c.vec});
  ASSERT_EQ(outcomes_.size(), 2u);
  EXPECT_EQ(outcomes_[0].seq, r[0].seq());
  EXPECT_EQ(outcomes_[0].data, "one");
  EXPECT_EQ(outcomes_[1].seq, r[2].seq());
  EXPECT_EQ(Client()->counters().receive_reply_num, 3u);
  EXPECT_EQ(record_.Returned().size(), returned + 3);  // dropped buffers go back too

  // The dropped one ends by its time-out once its send completed.
  fake_->CompleteSends(0);
  RunCompletions();
  const int64_t seq = static_cast<int64_t>(r[1].head()->seq);
  EXPECT_EQ(State(seq), MSG_SEND_DONE);
  Advance(g_net_option.conn_timeout_us);
  Fire(Ctx(seq));
  ASSERT_EQ(outcomes_.size(), 3u);
  EXPECT_EQ(outcomes_[2].err, -11824);
  EXPECT_EQ(Client()->transport_io_depth(), 0);
  ExpectPoolsBack();
}

TEST_F(NetProtocolClient, ReplyChecksAndTheirCodes) {
  enum Tamper { kNone, kDataCrc, kHeadLen, kModifyRequest };
  const struct {
    const char* name;
    uint8_t ret;
    Tamper tamper;
    int code;
  } cases[] = {
      {"clean", 0, kNone, 0},
      {"data crc, ret 0", 0, kDataCrc, -11837},
      {"data crc, ret 4", 4, kDataCrc, -11834},
      {"server saw a bad crc", 3, kNone, -11836},
      {"request changed in flight", 3, kModifyRequest, -11835},
      {"header length field 48", 0, kHeadLen, -11827},
      {"unknown server code", 9, kNone, -11840},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcomes_.clear();
    Request req;
    common::IOSlice data;
    std::string payload(64, 'p');
    data.append(payload.data(), payload.size());
    ASSERT_EQ(Client()->Send(0, 3, req.iov, data, nullptr).Code(), 0);
    Reply rep(req.head()->seq, 2, "reply", c.ret);
    if (c.tamper == kDataCrc) rep.data[0] = 'X';
    if (c.tamper == kHeadLen) {
      rep.head.header_len = 48;
      CalcCrc32Io(g_net_option.crc_info, rep.vec);
    }
    if (c.tamper == kModifyRequest) {
      // The request's bytes live in the slice's block; change them there.
      const_cast<char*>(data.backing_block(0).data())[0] = 'q';
    }
    Deliver({rep.vec});
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].err, c.code);
  }
  EXPECT_TRUE(Client()->msg_buffer().GetMap().empty());
}

// Replies whose header cannot be trusted (its checksum, its version) say
// nothing sure of their request, which waits on; one of the wrong type for
// its request ends it at once: that request gets no right answer.
TEST_F(NetProtocolClient, UntrustedRepliesLeaveTheRequestAndAWrongTypeEndsIt) {
  Request req;
  ASSERT_EQ(SendOne(&req), 0);
  const int64_t seq = static_cast<int64_t>(req.head()->seq);
  Reply bad_crc(req.head()->seq, 2, "x");
  bad_crc.head.head_crc ^= 1;
  Reply version0(req.head()->seq, 2, "x");
  version0.head.version = 0;
  CalcCrc32Io(g_net_option.crc_info, version0.vec);
  Deliver({bad_crc.vec, version0.vec});
  EXPECT_TRUE(outcomes_.empty());
  ASSERT_NE(Ctx(seq), nullptr);
  EXPECT_EQ(State(seq), MSG_POSTED);
  EXPECT_NE(Ctx(seq)->timer_id, 0u);

  Reply wrong_type(req.head()->seq, 4, "x");  // a read's reply to a write
  Deliver({wrong_type.vec});
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].err, -11801);
  EXPECT_EQ(outcomes_[0].data, "") << "its body is not read";
  EXPECT_EQ(Ctx(seq), nullptr);
  fake_->CompleteSends(0);
  RunCompletions();
  ExpectPoolsBack();
}

// ---- exactly once

TEST_F(NetProtocolClient, DuplicateAndLateRepliesChangeNothing) {
  Request a, b;
  ASSERT_EQ(SendOne(&a), 0);
  ASSERT_EQ(SendOne(&b), 0);
  Reply ra(a.head()->seq, 2, "a");
  Deliver({ra.vec});
  Deliver({ra.vec});
  ASSERT_EQ(outcomes_.size(), 1u);

  fake_->CompleteSends(1);
  RunCompletions();
  Advance(g_net_option.conn_timeout_us);
  Fire(Ctx(static_cast<int64_t>(b.head()->seq)));
  ASSERT_EQ(outcomes_.size(), 2u);
  EXPECT_EQ(outcomes_[1].err, -11824);
  Reply rb(b.head()->seq, 2, "late");
  Deliver({rb.vec});
  EXPECT_EQ(outcomes_.size(), 2u);
  ExpectPoolsBack();
}

TEST_F(NetProtocolClient, DestroyedClientEndsEachRequestOnce) {
  // Sixteen in flight: accepted and pending, completed, retrying (the
  // thirteenth refused, those after it waiting behind it).
  std::vector<int> results(12, 0);
  results.push_back(-1748);
  fake_->ScriptSends(results);
  std::vector<Request> reqs(16);
  int tokens[16];
  for (int i = 0; i < 16; ++i) {
    common::IOSlice data;
    data.append("d");
    ASSERT_EQ(Client()->Send(0, 3, reqs[i].iov, data, &tokens[i]).Code(), 0);
  }
  fake_->CompleteSends(0, 4);
  RunCompletions();
  ASSERT_EQ(fake_->HeldCompletions(), 8u);
  client_.reset();
  ASSERT_EQ(outcomes_.size(), 16u);
  std::vector<int> seen(16, 0);
  for (const Outcome& o : outcomes_) {
    EXPECT_EQ(o.err, -11840);
    ++seen[static_cast<int*>(o.ctx) - tokens];
  }
  EXPECT_EQ(seen, std::vector<int>(16, 1));
  EXPECT_EQ(common::LocalTimer::GetInstance()->size(), 0u);
  // The completions still owed touch nothing of the gone client.
  fake_->CompleteSends(0);
  RunCompletions();
  EXPECT_EQ(outcomes_.size(), 16u);
  ExpectPoolsBack();
}

// A gone client is no receive context of its connection any more: replies
// the transport still delivers on it (those that came in before the close,
// from a peer back from a stop, say) go back unread instead of reaching the
// client's freed memory.
TEST_F(NetProtocolClient, RepliesAfterTheClientIsGoneGoBackUnread) {
  Request req;
  ASSERT_EQ(SendOne(&req), 0);
  const uint64_t seq = req.seq();
  const auto sq = static_cast<uint16_t>(GetTlsSubQueueId());
  ASSERT_EQ(fake_->RxContext(kConn, sq), client_.get());
  client_.reset();
  ASSERT_EQ(outcomes_.size(), 1u);
  ASSERT_EQ(fake_->RxContext(kConn, sq), nullptr) << "the gone client";
  const size_t returned = record_.Returned().size();
  Reply late(seq, 2, "late");
  Deliver({late.vec});
  EXPECT_EQ(outcomes_.size(), 1u) << "nothing more ends";
  EXPECT_EQ(record_.Returned().size(), returned + 1) << "its buffers go back";
  fake_->CompleteSends(0);
  RunCompletions();
  ExpectPoolsBack();
}

// A peer may answer any seq, also those of requests it never received:
// requests still waiting to be re-sent and seqs never sent at all. The
// contexts and header blocks of every request such replies end come back,
// so the thread keeps sending.
TEST_F(NetProtocolClient, RepliesToRequestsNotYetSentGiveBackEveryContextAndHeadBlock) {
  mempool::BlockPool* heads = mempool::BlockPool::GetHeadPool();
  const int64_t idle_heads = heads->Size();
  constexpr size_t kRetrying = 64;
  fake_->ScriptSends(std::vector<int>(kRetrying, -1753));
  std::vector<Request> reqs(kRetrying);
  for (Request& r : reqs) ASSERT_EQ(SendOne(&r), 0);
  ASSERT_EQ(heads->Size(), idle_heads - static_cast<int64_t>(kRetrying));
  std::vector<std::unique_ptr<Reply>> replies;
  for (const Request& r : reqs) replies.push_back(std::make_unique<Reply>(r.seq(), 2, "early"));
  for (uint64_t k = 1; k <= 8; ++k) replies.push_back(std::make_unique<Reply>(reqs.back().seq() + 1000 * k, 2, "none"));
  std::vector<transport::BufVectorT> batch;
  for (const auto& r : replies) batch.push_back(r->vec);
  Deliver(batch);
  ASSERT_EQ(outcomes_.size(), kRetrying);
  for (const Outcome& o : outcomes_) EXPECT_EQ(o.err, 0);
  EXPECT_TRUE(Client()->msg_buffer().GetMap().empty());
  EXPECT_EQ(common::LocalTimer::GetInstance()->size(), 0u);
  EXPECT_EQ(heads->Size(), idle_heads);
  ExpectPoolsBack();
  Request after;
  EXPECT_EQ(SendOne(&after), 0);
}

// ---- a connection that goes down

// Requests the transport took end at the thread's next poll with the
// connection's error once it reports the connection down (1) or in error
// (2), not at their time-out; nothing ends on the transport's thread. A
// request waiting to be re-sent goes on: it goes out on the connection that
// comes back, and so does one sent after the loss, behind it.
TEST_F(NetProtocolClient, ALostConnectionEndsTheRequestsItCarriedAtTheNextPoll) {
  fake_->ScriptSends({0, 0, 0, -1753});
  Request r[4];
  int tokens[4];
  for (int i = 0; i < 4; ++i) {
    common::IOSlice data;
    data.append("d");
    ASSERT_EQ(Client()->Send(0, 3, r[i].iov, data, &tokens[i]).Code(), 0);
  }
  fake_->CompleteSends(0, 1);  // the first one reached the peer, the others are still sending
  RunCompletions();
  std::thread([&] { EXPECT_TRUE(fake_->FireStatus(kConn, 1)); }).join();
  EXPECT_TRUE(outcomes_.empty());
  Poll();
  ASSERT_EQ(outcomes_.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcomes_[i].err, -1729);
    EXPECT_EQ(outcomes_[i].seq, 0u);
  }
  std::vector<void*> ended;
  for (const Outcome& o : outcomes_) ended.push_back(o.ctx);
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<void*>{&tokens[0], &tokens[1], &tokens[2]}));
  ASSERT_NE(Ctx(static_cast<int64_t>(r[3].seq())), nullptr);

  // The connection comes back; what is sent now is not the lost one's.
  std::thread([&] { EXPECT_TRUE(fake_->FireStatus(kConn, 0)); }).join();
  Request later;
  ASSERT_EQ(SendOne(&later), 0);
  Fire(Ctx(static_cast<int64_t>(r[3].seq())));
  Poll();
  EXPECT_EQ(outcomes_.size(), 3u);
  ASSERT_NE(Ctx(static_cast<int64_t>(later.seq())), nullptr);
  const std::vector<FakeSend> sends = fake_->Sends();
  ASSERT_EQ(sends.size(), 6u);
  EXPECT_EQ(static_cast<const Message*>(sends[4].iov[0].iov_base)->seq, r[3].seq());
  EXPECT_EQ(static_cast<const Message*>(sends[5].iov[0].iov_base)->seq, later.seq());

  // In error: the error's code.
  std::thread([&] { EXPECT_TRUE(fake_->FireStatus(kConn, 2)); }).join();
  Poll();
  ASSERT_GE(outcomes_.size(), 4u);
  EXPECT_EQ(outcomes_[3].err, -1751);
  EXPECT_EQ(Ctx(static_cast<int64_t>(later.seq())), nullptr);
  // Replies that still come for ended requests change nothing.
  Reply late(r[0].seq(), 2, "late");
  const size_t seen = outcomes_.size();
  Deliver({late.vec});
  Poll();
  EXPECT_EQ(outcomes_.size(), seen);
}

// A channel of the connection lost, told on the client's thread: the
// requests it took to that channel's peer sub-queue before the loss end at
// the next poll with the closed code; those to another sub-queue, those
// still waiting to be sent and those sent after the loss go on. A loss told
// on another thread is not this client's channel.
TEST_F(NetProtocolClient, ALostChannelEndsTheRequestsItCarriedAtTheNextPoll) {
  // The waiting request's resends (its timer runs on the real clock: a slow
  // host reaches it before the loss) are refused too until the loss is in.
  std::vector<int> script(32, -1753);
  script[0] = script[1] = 0;
  fake_->ScriptSends(script);
  Request to3, other_queue, waiting;
  int tokens[4];
  common::IOSlice data;
  data.append("d");
  ASSERT_EQ(Client()->Send(0, 3, to3.iov, data, &tokens[0]).Code(), 0);
  ASSERT_EQ(Client()->Send(0, 5, other_queue.iov, data, &tokens[1]).Code(), 0);
  ASSERT_EQ(Client()->Send(0, 3, waiting.iov, data, &tokens[2]).Code(), 0);  // refused for now: re-sent later
  fake_->CompleteSends(0);
  RunCompletions();
  std::thread([&] { EXPECT_TRUE(fake_->FireStatus(kConn, transport::kQxStatusChannelLost | 3)); }).join();
  Poll();
  EXPECT_TRUE(outcomes_.empty()) << "told on another thread";
  EXPECT_TRUE(fake_->FireStatus(kConn, transport::kQxStatusChannelLost | 3));
  fake_->ScriptSends({});
  Request after;
  ASSERT_EQ(Client()->Send(0, 3, after.iov, data, &tokens[3]).Code(), 0);
  Poll();
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].ctx, &tokens[0]);
  EXPECT_EQ(outcomes_[0].err, -1729);
  EXPECT_NE(Ctx(static_cast<int64_t>(other_queue.seq())), nullptr);
  EXPECT_NE(Ctx(static_cast<int64_t>(waiting.seq())), nullptr);
  EXPECT_NE(Ctx(static_cast<int64_t>(after.seq())), nullptr);
  EXPECT_EQ(Client()->status(), 0) << "the connection stays up";
  for (int i = 0; i < 3; ++i) Poll();
  EXPECT_EQ(outcomes_.size(), 1u);
}

// A connection two threads' clients share: its loss reaches both, whichever
// registered its callback last, and a client gone from it hears nothing.
TEST_F(NetProtocolClient, ALossOfASharedConnectionReachesTheClientOfEveryThread) {
  Request mine;
  ASSERT_EQ(SendOne(&mine), 0);
  fake_->CompleteSends(0);
  RunCompletions();
  std::atomic<int> lost_there{-1};
  std::atomic<int> step{0};
  std::thread other([&] {
    ProtocolClient there(static_cast<int>(GetTlsSubQueueId()) + 1);
    IoChannelOption o{"SHARED", "kernel-tcp", ""};
    fake_->SetOpenHandles(kConn);  // the shared connection's handle again
    EXPECT_TRUE(there.Open("127.0.0.2:9000", o).ok());
    EXPECT_EQ(there.conn(), kConn);
    step = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (step.load() != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    lost_there = there.status();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (step.load() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  std::thread([&] { EXPECT_TRUE(fake_->FireStatus(kConn, 1)); }).join();
  step = 2;
  other.join();
  EXPECT_EQ(lost_there.load(), 1);
  Poll();
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].err, -1729);
  // The other client has gone: a status now finds only this one.
  std::thread([&] { EXPECT_TRUE(fake_->FireStatus(kConn, 0)); }).join();
  EXPECT_EQ(Client()->status(), 0);
}

// The loss reaches the client's thread after a reply or a time-out that
// ended some of its requests first: each request still ends once.
TEST_F(NetProtocolClient, ALostConnectionRacingAReplyAndATimeOutEndsEachRequestOnce) {
  Request replied, timed_out, lost;
  int tokens[3];
  common::IOSlice data;
  data.append("d");
  ASSERT_EQ(Client()->Send(0, 3, replied.iov, data, &tokens[0]).Code(), 0);
  ASSERT_EQ(Client()->Send(0, 3, timed_out.iov, data, &tokens[1]).Code(), 0);
  ASSERT_EQ(Client()->Send(0, 3, lost.iov, data, &tokens[2]).Code(), 0);
  fake_->CompleteSends(0);
  RunCompletions();
  std::thread([&] { EXPECT_TRUE(fake_->FireStatus(kConn, 1)); }).join();
  Advance(5000000);
  Fire(Ctx(static_cast<int64_t>(timed_out.seq())));
  Reply reply(replied.seq(), 2, "first");
  fake_->QueuePollWork([&] { Deliver({reply.vec}); });
  Poll();
  ASSERT_EQ(outcomes_.size(), 3u);
  EXPECT_EQ(outcomes_[0].ctx, &tokens[1]);
  EXPECT_EQ(outcomes_[0].err, -11824);
  EXPECT_EQ(outcomes_[1].ctx, &tokens[0]);
  EXPECT_EQ(outcomes_[1].err, 0);
  EXPECT_EQ(outcomes_[1].data, "first");
  EXPECT_EQ(outcomes_[2].ctx, &tokens[2]);
  EXPECT_EQ(outcomes_[2].err, -1729);
  for (int i = 0; i < 3; ++i) Poll();
  EXPECT_EQ(outcomes_.size(), 3u);
  EXPECT_EQ(common::LocalTimer::GetInstance()->size(), 0u);
  ExpectPoolsBack();
}

// ---- time-outs

TEST_F(NetProtocolClient, FailedSendEndsAtTheTimeOut) {
  Request req;
  ASSERT_EQ(SendOne(&req), 0);
  const int64_t seq = static_cast<int64_t>(req.head()->seq);
  fake_->CompleteSends(5);
  RunCompletions();
  EXPECT_EQ(State(seq), MSG_SEND_FAILED);
  EXPECT_EQ(Client()->counters().send_done_failed, 1u);
  Advance(5000000);
  Fire(Ctx(seq));
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].err, -11824);
  EXPECT_TRUE(fake_->Resets().empty());
  ExpectPoolsBack();
}

// The client's clock decides a request's time-out: the thread's timer,
// due by its own clock first, only arms again for what is left.
TEST_F(NetProtocolClient, AReplyTimerDueBeforeTheClientsTimeOutDoesNotEndTheRequest) {
  g_net_option.conn_timeout_us = 20000;
  for (const int completion : {0, 5}) {
    SCOPED_TRACE(completion == 0 ? "sent" : "send failed");
    outcomes_.clear();
    Request req;
    ASSERT_EQ(SendOne(&req), 0);
    const int64_t seq = static_cast<int64_t>(req.head()->seq);
    fake_->CompleteSends(completion);
    RunCompletions();
    Advance(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    Poll();
    EXPECT_TRUE(outcomes_.empty()) << "ended at 5 ms of a 20 ms time-out";
    SendMsgCtx* m = Ctx(seq);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->interval_us, 15000u);
    Advance(15000);
    Fire(m);
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].err, -11824);
    EXPECT_TRUE(fake_->Resets().empty());
  }
  ExpectPoolsBack();
}

// A peer that stopped answering times out every request it was sent: the
// first time-outs are logged whole, then the line stays bounded in time.
TEST_F(NetProtocolClient, TimeOutsOfAPeerThatStoppedAnsweringLogBoundedLines) {
  constexpr int kTotal = 40;
  std::vector<Request> reqs(kTotal);
  for (Request& r : reqs) ASSERT_EQ(SendOne(&r), 0);
  fake_->CompleteSends(0);
  RunCompletions();
  zelbo::tolm::test::ScopedCapture capture;
  Advance(5000000);
  for (Request& r : reqs) Fire(Ctx(static_cast<int64_t>(r.head()->seq)));
  ASSERT_EQ(outcomes_.size(), static_cast<size_t>(kTotal));
  for (const auto& o : outcomes_) EXPECT_EQ(o.err, -error::kErrorNetworkMessageTimeout);
  std::vector<std::string> lines;
  for (const auto& r : capture.Records()) {
    if (r.message.find("has not get reply from server") != std::string::npos) lines.push_back(r.message);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].find("more like this"), std::string::npos) << lines[0];
  EXPECT_LE(lines.size(), 3u) << "logged for each of the " << kTotal << " requests";
  ExpectPoolsBack();
}

// ---- a full send queue

// Requests the transport refuses for a full send queue wait in the order
// they came and go out as the queue frees: a steady load that keeps the
// queue full (each reply sends the next request), and a burst longer than
// the time-out covers, end every request with its reply, in order, none at
// the time-out, while the peer takes one message a step.
TEST_F(NetProtocolClient, AFullSendQueueSendsWaitingRequestsInOrderAsItFrees) {
  const struct {
    const char* name;
    size_t depth;        // the transport's send queue
    int in_flight;       // requests kept outstanding
    int total;           // requests in all
    uint64_t step_us;    // the peer takes one message a step
    uint64_t within_us;  // each request's outcome this long after its Send at most
  } cases[] = {
      {"steady load, queue kept full", 4, 16, 300, 1000, 100000},
      {"burst past the time-out", 2, 40, 40, 50000, 2100000},
  };
  g_net_option.conn_timeout_us = 1000000;
  const std::string bytes(std::min<size_t>(MaxMessageData(), size_t{1} << 20), 'q');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcomes_.clear();
    fake_->SetSendQueueDepth(c.depth);
    std::vector<Request> reqs(static_cast<size_t>(c.total));
    std::map<uint64_t, uint64_t> sent_at;  // seq -> the clock at its Send
    int next = 0;
    auto send_next = [&] {
      Request& r = reqs[static_cast<size_t>(next++)];
      common::IOSlice data;
      data.append_user_data(const_cast<char*>(bytes.data()), bytes.size(), nullptr);
      ASSERT_EQ(Client()->Send(0, 3, r.iov, data, nullptr).Code(), 0);
      sent_at[r.seq()] = g_now_ns / 1000;
    };
    // The seqs of the accepted sends, read while the transport holds them.
    size_t scanned = fake_->Sends().size();
    std::vector<uint64_t> accepted;
    auto scan = [&] {
      const std::vector<FakeSend> sends = fake_->Sends();
      for (; scanned < sends.size(); ++scanned) {
        if (sends[scanned].result == 0) accepted.push_back(static_cast<Message*>(sends[scanned].iov[0].iov_base)->seq);
      }
    };
    while (next < c.in_flight) send_next();
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> armed;  // seq -> its timer, armed when
    size_t replied = 0;
    int late = 0;
    for (int step = 0; outcomes_.size() < static_cast<size_t>(c.total) && step < 100000; ++step) {
      Advance(c.step_us);
      scan();
      // The peer takes one message and answers it.
      fake_->CompleteSends(0, 1);
      Poll();
      scan();
      const size_t ended = outcomes_.size();
      for (; replied + fake_->HeldCompletions() < accepted.size(); ++replied) {
        Reply reply(accepted[replied], 2, "ok");
        Deliver({reply.vec});
      }
      for (size_t i = ended; i < outcomes_.size(); ++i) {
        if (g_now_ns / 1000 - sent_at[outcomes_[i].seq] > c.within_us) ++late;
      }
      while (next < c.total && outcomes_.size() + static_cast<size_t>(c.in_flight) > static_cast<size_t>(next)) {
        send_next();
      }
      // The timers due by now run, as the thread's poll runs them.
      std::vector<std::pair<int64_t, uint64_t>> due;
      for (auto& [seq, info] : Client()->msg_buffer().GetMap()) {
        const SendMsgCtx* m = info.send_ctx;
        if (m->timer_id == 0) continue;
        auto& a = armed[static_cast<uint64_t>(seq)];
        if (a.first != m->timer_id) a = {m->timer_id, g_now_ns / 1000};
        if (g_now_ns / 1000 >= a.second + m->interval_us) due.emplace_back(seq, m->timer_id);
      }
      for (const auto& [seq, id] : due) {
        SendMsgCtx* m = Ctx(seq);
        if (m != nullptr && m->timer_id == id) Fire(m);
      }
    }
    scan();
    ASSERT_EQ(outcomes_.size(), static_cast<size_t>(c.total));
    EXPECT_TRUE(std::is_sorted(accepted.begin(), accepted.end())) << "requests went out of their order";
    EXPECT_EQ(accepted.size(), static_cast<size_t>(c.total)) << "each goes out once";
    int timed_out = 0;
    bool ordered = true;
    for (size_t i = 0; i < outcomes_.size(); ++i) {
      if (outcomes_[i].err == -11824) ++timed_out;
      if (outcomes_[i].err != 0 || (i > 0 && outcomes_[i].seq <= outcomes_[i - 1].seq)) ordered = false;
    }
    EXPECT_EQ(timed_out, 0);
    EXPECT_TRUE(ordered) << "every request answered, in order";
    EXPECT_EQ(late, 0);
    EXPECT_TRUE(Client()->msg_buffer().GetMap().empty());
    fake_->SetSendQueueDepth(0);
  }
  ExpectPoolsBack();
}

// A queue that never frees (the peer takes nothing): the requests waiting
// behind it end at the time-out from their Send, once each.
TEST_F(NetProtocolClient, AFullSendQueueThatNeverFreesEndsItsWaitersAtTheTimeOut) {
  g_net_option.conn_timeout_us = 1000000;
  fake_->SetSendQueueDepth(2);
  Request reqs[5];
  int tokens[5];
  for (int i = 0; i < 5; ++i) {
    common::IOSlice data;
    data.append("d");
    ASSERT_EQ(Client()->Send(0, 3, reqs[i].iov, data, &tokens[i]).Code(), 0);
  }
  EXPECT_EQ(fake_->HeldCompletions(), 2u);
  uint64_t waited = 0;
  while (SendMsgCtx* m = Ctx(static_cast<int64_t>(reqs[4].seq()))) {
    ASSERT_LT(waited, 2000000u);
    waited += m->interval_us;
    Advance(m->interval_us);
    for (int i = 2; i < 5; ++i) {
      if (SendMsgCtx* w = Ctx(static_cast<int64_t>(reqs[i].seq())); w != nullptr) Fire(w);
    }
  }
  EXPECT_EQ(waited, 1000000u);
  ASSERT_EQ(outcomes_.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcomes_[i].err, -11824);
    EXPECT_EQ(outcomes_[i].ctx, &tokens[i + 2]);
  }
  EXPECT_EQ(fake_->HeldCompletions(), 2u) << "nothing more went out";
  EXPECT_EQ(Client()->counters().send_timeout, 3u);
  fake_->SetSendQueueDepth(0);
}

// A connection lost under a deep line refuses every waiting request at
// once: each ends with the transport's code, and the log takes a few lines
// a second, not one a request.
TEST_F(NetProtocolClient, ALineRefusedForGoodEndsEachWaiterAndLogsAFewLines) {
  constexpr int kTotal = 40;
  fake_->SetSendQueueDepth(2);
  std::vector<Request> reqs(kTotal);
  for (Request& r : reqs) {
    common::IOSlice data;
    data.append("d");
    ASSERT_EQ(Client()->Send(0, 3, r.iov, data, nullptr).Code(), 0);
  }
  ASSERT_EQ(fake_->HeldCompletions(), 2u);
  zelbo::tolm::test::ScopedCapture capture;
  fake_->ScriptSends(std::vector<int>(kTotal, -1719));
  fake_->CompleteSends(0, 1);
  Poll();
  Advance(1);
  for (Request& r : reqs) {
    if (SendMsgCtx* m = Ctx(static_cast<int64_t>(r.seq())); m != nullptr && m->failed) Fire(m);
  }
  ASSERT_EQ(outcomes_.size(), static_cast<size_t>(kTotal - 2));
  for (const auto& o : outcomes_) EXPECT_EQ(o.err, -1719);
  int lines = 0;
  for (const auto& r : capture.Records()) lines += r.message.find("SendMessage failed") != std::string::npos;
  EXPECT_GT(lines, 0);
  EXPECT_LE(lines, 10);
  fake_->SetSendQueueDepth(0);
  fake_->CompleteSends(0);
  Poll();
}

// A line per channel: a request to another channel (here the priority
// channel of requests without data) does not wait behind a full one.
TEST_F(NetProtocolClient, ARequestToAnotherChannelDoesNotWaitBehindAFullOne) {
  fake_->ScriptSends({-1742});
  Request full, other, behind;
  ASSERT_EQ(SendOne(&full), 0);
  common::IOSlice none;
  ASSERT_EQ(Client()->Send(0, 3, other.iov, none, nullptr).Code(), 0);
  ASSERT_EQ(SendOne(&behind), 0);
  const std::vector<FakeSend> sends = fake_->Sends();
  ASSERT_EQ(sends.size(), 2u) << "the one behind the full channel waits its turn";
  EXPECT_EQ(sends[1].result, 0);
  EXPECT_EQ(sends[1].mode.priority, 1);
  EXPECT_EQ(Ctx(static_cast<int64_t>(other.seq()))->ret, 0);
  EXPECT_NE(Ctx(static_cast<int64_t>(behind.seq()))->ret, 0);
  Fire(Ctx(static_cast<int64_t>(full.seq())));
  ASSERT_EQ(fake_->Sends().size(), 4u);
  EXPECT_EQ(Ctx(static_cast<int64_t>(full.seq()))->ret, 0);
  EXPECT_EQ(Ctx(static_cast<int64_t>(behind.seq()))->ret, 0);
}

// ---- a send the transport reports never sent

constexpr uint32_t kNeverSent = static_cast<uint32_t>(-1729);  // the TCP channel closed with it still queued

// A connection lost under a load fails the sends of every request it
// carried, and then their sends again: a few lines for each, not one per
// request.
TEST_F(NetProtocolClient, SendsFailedByALostPeerLogBoundedLines) {
  constexpr int kTotal = 40;
  std::vector<Request> reqs(kTotal);
  for (Request& r : reqs) ASSERT_EQ(SendOne(&r), 0);
  zelbo::tolm::test::ScopedCapture capture;
  fake_->CompleteSends(kNeverSent);
  RunCompletions();
  EXPECT_EQ(Client()->counters().send_done_failed, static_cast<uint64_t>(kTotal));
  EXPECT_TRUE(outcomes_.empty());
  fake_->ScriptSends(std::vector<int>(kTotal, -1719));
  Advance(100000);
  for (Request& r : reqs) Fire(Ctx(static_cast<int64_t>(r.seq())));
  ASSERT_EQ(outcomes_.size(), static_cast<size_t>(kTotal));
  for (const auto& o : outcomes_) EXPECT_EQ(o.err, -1719);
  for (const char* line : {"send msg to peer memory failed", "protocol client SendMessage failed"}) {
    int lines = 0;
    for (const auto& r : capture.Records()) lines += r.message.find(line) != std::string::npos;
    EXPECT_GE(lines, 1) << line;
    EXPECT_LE(lines, 3) << line << " logged for each of the " << kTotal << " requests";
  }
  ExpectPoolsBack();
}

// The message never left: it goes out again, the same bytes, at the retry
// pace, and its reply ends it -- not the time-out.
TEST_F(NetProtocolClient, AMessageNeverSentGoesOutAgainAndIsAnswered) {
  Request req;
  int token = 0;
  ASSERT_EQ(SendOne(&req, "abcd", &token), 0);
  const int64_t seq = static_cast<int64_t>(req.seq());
  const std::vector<char> first(static_cast<char*>(fake_->Sends().at(0).iov[0].iov_base),
                                static_cast<char*>(fake_->Sends().at(0).iov[0].iov_base) + sizeof(InnerMsg));
  fake_->CompleteSends(kNeverSent);
  RunCompletions();
  EXPECT_TRUE(outcomes_.empty());
  ASSERT_NE(Ctx(seq), nullptr);
  EXPECT_EQ(Ctx(seq)->ret, -1729);
  EXPECT_EQ(Ctx(seq)->interval_us, 100000u);
  EXPECT_EQ(Client()->transport_io_depth(), 0);
  Advance(100000);
  Fire(Ctx(seq));
  const std::vector<FakeSend> sends = fake_->Sends();
  ASSERT_EQ(sends.size(), 2u);
  ASSERT_EQ(sends[1].iov.size(), 2u);
  EXPECT_EQ(std::memcmp(sends[1].iov[0].iov_base, first.data(), first.size()), 0);
  EXPECT_EQ(std::string(static_cast<char*>(sends[1].iov[1].iov_base), sends[1].iov[1].iov_len), "abcd");
  EXPECT_EQ(sends[1].mode.remote_sub_queue, 3);
  EXPECT_EQ(Ctx(seq)->ret, 0);
  EXPECT_EQ(Ctx(seq)->interval_us, 5000000u);
  EXPECT_EQ(State(seq), MSG_REPOSTED);
  EXPECT_EQ(Client()->transport_io_depth(), 1);
  fake_->CompleteSends(0);
  RunCompletions();
  Reply reply(req.seq(), 2, "answer");
  Deliver({reply.vec});
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].err, 0);
  EXPECT_EQ(outcomes_[0].ctx, &token);
  EXPECT_EQ(outcomes_[0].data, "answer");
  EXPECT_EQ(Client()->counters().send_retry, 1u);
  EXPECT_EQ(Client()->counters().send_done_failed, 1u);
  EXPECT_EQ(Client()->counters().send_done_success, 1u);
  EXPECT_TRUE(Client()->msg_buffer().GetMap().empty());
  EXPECT_EQ(common::LocalTimer::GetInstance()->size(), 0u);
  ExpectPoolsBack();
}

// Which failed completions are sent again, and until when. A message that
// may have reached the peer is never sent twice: it waits for its reply or
// its time-out. One never sent goes again only within its call's time.
TEST_F(NetProtocolClient, OnlyAMessageSurelyNeverSentGoesAgainWithinItsTime) {
  const struct {
    const char* name;
    uint32_t result;
    uint64_t before_us;  // from the send to the completion
    int ret;             // the request's ret after the completion
    uint64_t fire_us;    // from the completion to the timer's expiry
    bool sent_again;
  } cases[] = {
      {"tcp channel closed before it went out", kNeverSent, 0, -1729, 100000, true},
      {"never sent, 2 s left: the full pace", kNeverSent, 3000000, -1729, 100000, true},
      {"never sent, 50 ms left: cut to the time left", kNeverSent, 4950000, -1729, 50000, false},
      {"never sent, after the reset: no time left", kNeverSent, 5000000, 0, 50000, false},
      {"rdma closed with the send posted", 1729, 0, 0, 5000000, false},
      {"rdma adapter failed the send", 1747, 0, 0, 5000000, false},
      {"tcp write error", static_cast<uint32_t>(-1761), 0, 0, 5000000, false},
      {"another failure", 5, 0, 0, 5000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcomes_.clear();
    const size_t sends = fake_->Sends().size();
    Request req;
    ASSERT_EQ(SendOne(&req), 0);
    const int64_t seq = static_cast<int64_t>(req.seq());
    if (c.before_us >= 5000000) {
      Advance(c.before_us);
      Fire(Ctx(seq));  // the send still pending at the time-out: reset, 50 ms more
    } else {
      Advance(c.before_us);
    }
    fake_->CompleteSends(c.result);
    RunCompletions();
    ASSERT_NE(Ctx(seq), nullptr);
    EXPECT_EQ(State(seq), MSG_SEND_FAILED);
    EXPECT_EQ(Ctx(seq)->ret, c.ret);
    if (c.ret != 0) EXPECT_EQ(Ctx(seq)->interval_us, c.fire_us);
    Advance(c.fire_us);
    Fire(Ctx(seq));
    EXPECT_EQ(fake_->Sends().size() - sends, c.sent_again ? 2u : 1u);
    if (c.sent_again) {
      EXPECT_TRUE(outcomes_.empty());
      ASSERT_NE(Ctx(seq), nullptr);
      EXPECT_EQ(Ctx(seq)->ret, 0);
      fake_->CompleteSends(0);
      RunCompletions();
      Reply reply(req.seq(), 2, "r");
      Deliver({reply.vec});
      ASSERT_EQ(outcomes_.size(), 1u);
      EXPECT_EQ(outcomes_[0].err, 0);
    } else {
      ASSERT_EQ(outcomes_.size(), 1u);
      EXPECT_EQ(outcomes_[0].err, -11824);
    }
  }
}

// The connection that never sent it goes down (the peer closed the channel
// it was queued on and the connection dials back): the request cannot have
// reached the peer and goes out again once it is back, whether the loss
// came before or after the failed completion. In error (the peer refused
// it) the request ends at the thread's next poll with the loss's code, as
// the others it carried, and is not sent again. A channel that closes
// with it (the TCP transports drain a closing channel's queue first, then
// tell the channel lost) does not end it either.
TEST_F(NetProtocolClient, AConnectionInErrorEndsAMessageNeverSentAndOneDownOrALostChannelDoesNot) {
  const struct {
    const char* name;
    std::vector<int> statuses;
    bool loss_first;
    int code;  // 0: sent again on the connection back, and answered
  } cases[] = {
      {"down after the completion", {1}, false, 0},         {"down before the completion", {1}, true, 0},
      {"in error after the completion", {2}, false, -1751}, {"in error before the completion", {2}, true, -1751},
      {"down, then in error", {1, 2}, false, -1751},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcomes_.clear();
    const size_t sends = fake_->Sends().size();
    Request req;
    ASSERT_EQ(SendOne(&req), 0);
    const int64_t seq = static_cast<int64_t>(req.seq());
    auto lose = [&] {
      for (int status : c.statuses) std::thread([&] { EXPECT_TRUE(fake_->FireStatus(kConn, status)); }).join();
    };
    if (c.loss_first) lose();
    fake_->CompleteSends(kNeverSent);
    RunCompletions();
    if (!c.loss_first) lose();
    Poll();
    if (c.code != 0) {
      ASSERT_EQ(outcomes_.size(), 1u);
      EXPECT_EQ(outcomes_[0].err, c.code);
      EXPECT_EQ(fake_->Sends().size() - sends, 1u);
    } else {
      EXPECT_TRUE(outcomes_.empty());
      ASSERT_NE(Ctx(seq), nullptr);
      EXPECT_TRUE(Ctx(seq)->unsent);
      std::thread([&] { EXPECT_TRUE(fake_->FireStatus(kConn, 0)); }).join();
      Poll();
      Advance(Ctx(seq)->interval_us);
      Fire(Ctx(seq));
      EXPECT_EQ(fake_->Sends().size() - sends, 2u);
      fake_->CompleteSends(0);
      RunCompletions();
      Reply reply(req.seq(), 2, "after the redial");
      Deliver({reply.vec});
      ASSERT_EQ(outcomes_.size(), 1u);
      EXPECT_EQ(outcomes_[0].err, 0);
      EXPECT_EQ(outcomes_[0].data, "after the redial");
    }
    EXPECT_TRUE(Client()->msg_buffer().GetMap().empty());
    EXPECT_EQ(common::LocalTimer::GetInstance()->size(), 0u);
    std::thread([&] { EXPECT_TRUE(fake_->FireStatus(kConn, 0)); }).join();
  }
  ExpectPoolsBack();

  outcomes_.clear();
  const size_t sends = fake_->Sends().size();
  Request req;
  ASSERT_EQ(SendOne(&req), 0);
  const int64_t seq = static_cast<int64_t>(req.seq());
  fake_->CompleteSends(kNeverSent);
  RunCompletions();
  EXPECT_TRUE(fake_->FireStatus(kConn, transport::kQxStatusChannelLost | 3));
  Poll();
  EXPECT_TRUE(outcomes_.empty());
  ASSERT_NE(Ctx(seq), nullptr);
  Advance(Ctx(seq)->interval_us);
  Fire(Ctx(seq));
  EXPECT_EQ(fake_->Sends().size() - sends, 2u);
  fake_->CompleteSends(0);
  RunCompletions();
  Reply reply(req.seq(), 2, "late but whole");
  Deliver({reply.vec});
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].err, 0);
  ExpectPoolsBack();
}

TEST_F(NetProtocolClient, PendingSendResetsThenEnds) {
  // Completed after the reset: ends at the next expiry.
  Request a;
  ASSERT_EQ(SendOne(&a), 0);
  const int64_t sa = static_cast<int64_t>(a.head()->seq);
  Advance(5000000);
  Fire(Ctx(sa));
  EXPECT_EQ(fake_->Resets(), std::vector<uint64_t>{kConn});
  EXPECT_EQ(Ctx(sa)->interval_us, 50000u);
  EXPECT_TRUE(outcomes_.empty());
  fake_->CompleteSends(0);
  RunCompletions();
  Advance(50000);
  Fire(Ctx(sa));
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].err, -11824);

  // Never completed: 50 ms re-arms until a second full time-out has passed.
  Request b;
  ASSERT_EQ(SendOne(&b), 0);
  const int64_t sb = static_cast<int64_t>(b.head()->seq);
  Advance(5000000);
  Fire(Ctx(sb));
  int rearms = 1;
  while (Ctx(sb) != nullptr) {
    ASSERT_EQ(Ctx(sb)->interval_us, 50000u);
    Advance(50000);
    Fire(Ctx(sb));
    ASSERT_LT(++rearms, 1000);
  }
  EXPECT_EQ(rearms, 101);  // 5 s in 50 ms steps after the first reset
  ASSERT_EQ(outcomes_.size(), 2u);
  EXPECT_EQ(outcomes_[1].err, -11824);
  // Its completion comes later and only recycles the data context.
  EXPECT_EQ(fake_->HeldCompletions(), 1u);
  fake_->CompleteSends(0);
  RunCompletions();
  EXPECT_EQ(Client()->transport_io_depth(), 0);
  ExpectPoolsBack();
}

TEST_F(NetProtocolClient, TimeOutOfATypeWithoutReplyDispatcher) {
  Request req(7);
  ASSERT_EQ(SendOne(&req), 0);
  fake_->CompleteSends(0);
  RunCompletions();
  zelbo::tolm::test::ScopedCapture capture;
  Advance(g_net_option.conn_timeout_us);
  Fire(Ctx(static_cast<int64_t>(req.head()->seq)));
  EXPECT_TRUE(outcomes_.empty());
  EXPECT_TRUE(Client()->msg_buffer().GetMap().empty());
  bool logged = false;
  for (const auto& r : capture.Records()) {
    logged |= r.message.find("can not find msg dispatch, msg type: 37") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  ExpectPoolsBack();
}

// ---- dumps

transport::ConnInfo Info(const char* local, uint16_t lport, const char* peer, uint16_t pport) {
  transport::ConnInfo info;
  const uint32_t l = inet_addr(local), p = inet_addr(peer);
  std::memcpy(info.local.addr, &l, 4);
  std::memcpy(info.remote.addr, &p, 4);
  info.local.port = htons(lport);
  info.remote.port = htons(pport);
  return info;
}

TEST_F(NetProtocolClient, DumpMsgStatsText) {
  fake_->SetConnInfo(kConn, Info("127.0.0.1", 40000, "127.0.0.2", 9000));
  ProtocolClient* c = Client();
  Request req;
  ASSERT_EQ(SendOne(&req), 0);
  const std::string seq = std::to_string(c->client_seq());
  const std::string heads =
      "             send_msg_num        send_success         send_failed          send_retry        send_timeout"
      "   send_done_success    send_done_failed   receive_reply_num\n";
  const std::string values =
      "                        1                   1                   0                   0                   0"
      "                   0                   0                   0\n";
  const std::string tail =
      "           [no reply msg]\n               total : 1\n               seq: " + std::to_string(req.head()->seq) +
      ", state: 1\n";
  EXPECT_EQ(c->DumpMsgStats(), "      client seq.: " + seq +
                                   " conn: 100 [local addr: 127.0.0.1:40000, peer addr: 127.0.0.2:9000]\n" + heads +
                                   values + tail);
  fake_->FireStatus(kConn, 3);
  EXPECT_EQ(c->DumpMsgStats(), "      client seq.: " + seq + " , status is abnormal: 3\n" + heads + values + tail);

  ProtocolClient idle(0);
  EXPECT_NE(idle.client_seq(), c->client_seq());
  const std::string text = idle.DumpMsgStats();
  const std::string want_tail = "           [no reply msg]\n               total : 0\n";
  ASSERT_GE(text.size(), want_tail.size());
  EXPECT_EQ(text.substr(text.size() - want_tail.size()), want_tail);
}

TEST_F(NetProtocolClient, GlobalConnectionDumps) {
  boost::json::object empty;
  GlobalDumpClientConnInfoJson(&empty);
  EXPECT_EQ(boost::json::serialize(empty), R"({"role":"client","all conns":[]})");
  EXPECT_EQ(GlobalDumpClientConnInfoTable(), "client\n");
  std::vector<ConnDetail> none;
  GlobalDumpClientConnDetail(&none);
  EXPECT_TRUE(none.empty());

  fake_->SetConnInfo(kConn, Info("127.0.0.1", 40000, "127.0.0.2", 9000));
  fake_->HideConnInfo(kConn + 1);
  Client();
  ProtocolClient hidden(0);
  IoChannelOption o{"SHARED", "kernel-tcp", ""};
  ASSERT_TRUE(hidden.Open("127.0.0.2:9001", o).ok());
  ASSERT_EQ(hidden.conn(), kConn + 1);

  boost::json::object out;
  GlobalDumpClientConnInfoJson(&out);
  EXPECT_EQ(boost::json::serialize(out),
            R"({"role":"client","all conns":[{"no.":256,"local":"127.0.0.1:40000","peer":"127.0.0.2:9000"}]})");
  EXPECT_EQ(GlobalDumpClientConnInfoTable(),
            "client\n conn: 100 [local addr: 127.0.0.1:40000, peer addr: 127.0.0.2:9000]\n conn: 101\n");
  std::vector<ConnDetail> details;
  GlobalDumpClientConnDetail(&details);
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].role, 0);
  EXPECT_EQ(details[0].conn_id, kConn);
  EXPECT_EQ(details[0].peer_port, htons(9000));
  EXPECT_EQ(details[0].local_addr, inet_addr("127.0.0.1"));
}

}  // namespace
}  // namespace zelbo::tolm::network::test
