// The protocol server over the fake transport: start and adoption of
// connections, the connection set and its dumps, the checks and hand-over
// of received requests, the status answers, replies and their send
// completions. Everything runs on the test thread, which is the worker.
#include "network/protocol/protocol_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/log_limit.h"
#include "common/mutex.h"
#include "common/server_address.h"
#include "common/testing/log_capture.h"
#include "network/counter/perf.h"
#include "network/mempool/block_pool.h"
#include "network/messages/message.h"
#include "network/net_errcode.h"
#include "network/network.h"
#include "network/protocol/controller.h"
#include "network/testing/fake_network_start.h"
#include "network/transport/transport.h"
#include "network/utils/conversion.h"
#include "network/utils/crc_io.h"

namespace zelbo::tolm::network::test {
namespace proto_server {
namespace {

constexpr uint64_t kConn = 0x7A10;
constexpr uint8_t kPeerSub = 5;

void AppCallback(void*, int) {}

int g_data_freed = 0;
void CountFree(void*) { ++g_data_freed; }
// The handler's hook for when a reply has left.
int g_replies_gone = 0;
void CountGone(void*) { ++g_replies_gone; }

// A request as the transport delivers it: header and data in the case's
// memory, the checksums of the process's setting filled.
struct Req {
  Req(uint8_t type, uint64_t seq, const std::string& payload) : data(payload) {
    head.SetType(type);
    head.seq = seq;
    head.subqueue = kPeerSub;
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

// A handed-over request as the handler saw it.
struct Taken {
  Controller* cntl = nullptr;
  iovec* response = nullptr;
  Closure* done = nullptr;
  uint64_t seq = 0;
  std::string data;
  size_t returned_before = 0;  // ReturnMem calls when it was handed over
};

std::vector<Taken>* g_taken = nullptr;
FakeTransportRecord* g_record = nullptr;

// Takes types 1 and 3 and keeps each request for the case to answer.
class Keeper : public Dispatcher {
 public:
  bool MsgCanDispatch(int type) override { return type == 1 || type == 3; }
  void MsgDispatch(Controller* cntl, const iovec* request, iovec* response, Closure* done) override {
    Taken t;
    t.cntl = cntl;
    t.response = response;
    t.done = done;
    t.seq = static_cast<const Message*>(request->iov_base)->seq;
    t.data = cntl->RequestAttachment().to_string();
    t.returned_before = g_record->Returned().size();
    g_taken->push_back(t);
  }
};

// Takes type 5 but leaves its requests to the base handling.
class TypeOnly : public Dispatcher {
 public:
  bool MsgCanDispatch(int type) override { return type == 5; }
};

// Answers a kept request with a reply of type + 1 carrying `payload`.
void Answer(const Taken& t, uint8_t type, const std::string& payload) {
  WritableMessage<InnerMsg> reply(t.response);
  reply->SetType(type);
  t.cntl->ResponseAttachment().append(payload);
  t.done->Run();
}

Message HeadOf(const FakeSend& s) {
  Message m;
  std::memcpy(&m, s.iov[0].iov_base, sizeof(m));
  return m;
}

bool Logged(zelbo::tolm::test::ScopedCapture& capture, const std::string& text) {
  for (const auto& r : capture.Records()) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

class ProtoServerTest : public NetStartFixture {
 protected:
  void SetUp() override {
    // The accept and close lines are limited per second: a storm an earlier
    // case made would keep this case's lines out.
    common::ResetLogLimiters();
    fake_ = InstallFakeTransport(&record_);
    fake_->AcceptAnyWorker();
    // Reply data goes out in place within the transport's piece limits.
    transport::TransInfo info;
    info.max_send_sge = 8;
    info.max_rndv_sge = 16;
    info.raw_len = 8192;
    fake_->SetTransInfo(0, info);
    ASSERT_TRUE(GlobalInit(SmallNetOptions()).ok());
    sub_ = GetTlsSubQueueId();
    ThreadInitNetOption t;
    t.sub_queue = sub_;
    t.service_types = {2};
    ASSERT_TRUE(ThreadLocalInit(t).ok());
    DispatcherQueue::GetDispatcherQueue()->AddDispatch(new Keeper);
    DispatcherQueue::GetDispatcherQueue()->AddDispatch(new TypeOnly);
    g_taken = &taken_;
    g_record = &record_;
    tls_server_conn_msg_counter.clear();
    tls_server_msg_counter = ServerMsgInfo();
    perf_logger.set_enabled(true);
    pool_idle_ = mempool::BlockPool::GetHeadPool()->Size();
  }

  void TearDown() override {
    // What the transport still holds comes back, as a transport would.
    fake_->CompleteSends(0);
    Poll();
    for (const Taken& t : taken_) {
      if (t.done != nullptr) t.done->Run();
    }
    for (uint64_t c : Conns()) ProtocolServer::ConnStatusChangedCallback(nullptr, c, 3);
    DispatcherQueue::GetDispatcherQueue()->Clear();
    g_taken = nullptr;
    g_record = nullptr;
    perf_logger.set_enabled(true);
    // The thread's cached IOSlice blocks are transport buffers: back
    // before the library goes.
    common::ioslice::remove_tls_block_chain();
    ThreadLocalClear();
    NetStartFixture::TearDown();
  }

  static std::vector<uint64_t> Conns() {
    zelbo::tolm::common::MutexLock l(g_server_conns_spin);
    return std::vector<uint64_t>(g_server_conns.begin(), g_server_conns.end());
  }

  int Start(const std::string& addr = "127.0.0.1:9051", bool callback = true) {
    IoServerOption o;
    o.send_call_back = callback ? &AppCallback : nullptr;
    o.server_worker_num = 1;
    return server_.Start(addr, o);
  }

  // A started server with connection kConn adopted.
  void StartAndAccept() {
    ASSERT_EQ(Start(), 0);
    ASSERT_TRUE(fake_->Accept(kConn));
  }

  void Deliver(std::vector<Req*> reqs, uint8_t priority = 0) {
    std::vector<transport::BufVectorT> batch;
    for (Req* r : reqs) batch.push_back(r->vec);
    ASSERT_TRUE(fake_->DeliverBatch(kConn, static_cast<uint16_t>(sub_), priority, batch));
  }

  // The send completions queued by the fake run in the thread's next poll.
  void Poll() { fake_->PollCompletion(static_cast<uint16_t>(sub_), 2, 0, 32); }

  int64_t IdleHeads() const { return mempool::BlockPool::GetHeadPool()->Size(); }

  FakeTransport* fake_ = nullptr;
  ProtocolServer server_;
  uint32_t sub_ = 0;
  std::vector<Taken> taken_;
  int64_t pool_idle_ = 0;
};

// ---- start, adoption and the connection set

TEST_F(ProtoServerTest, StartParsesTheAddressBeforeAskingTheTransport) {
  struct Case {
    const char* addr;
    int code;
  };
  const Case cases[] = {
      {"127.0.0.1", -11810},
      {"127.0.0.1:abc", -11810},
      {"127.0.0.1:0", -11810},
      {"127.0.0.1:65535", -11810},
      {"1.2.3:9051", -11810},
      {"host:9051", -11810},
      {"", -11810},
      {"0.0.0.1.2:9051", -11810},
      {"0.0.0.0:9051", 0},  // every address, asked for in so many words
      {"127.0.0.2:65534", 0},
  };
  for (const Case& c : cases) {
    ProtocolServer s;
    IoServerOption o;
    o.server_worker_num = 3;
    const size_t before = record_.ServerStarts().size();
    zelbo::tolm::test::ScopedCapture capture;
    EXPECT_EQ(s.Start(c.addr, o), c.code) << c.addr;
    const auto starts = record_.ServerStarts();
    if (c.code != 0) {
      EXPECT_EQ(starts.size(), before) << c.addr;
      EXPECT_TRUE(Logged(capture, std::string("bad address: \"") + c.addr + "\"")) << c.addr;
      EXPECT_FALSE(s.started());
      continue;
    }
    ASSERT_EQ(starts.size(), before + 1) << c.addr;
    uint32_t ip = 0;
    uint16_t port = 0;
    ip = common::StrToInAddr(c.addr, &port);
    EXPECT_EQ(std::memcmp(starts.back().addr.addr, &ip, 4), 0) << c.addr;
    EXPECT_EQ(starts.back().addr.port, port) << c.addr;
    EXPECT_EQ(starts.back().worker_num, 3);
    EXPECT_TRUE(s.started());
    s.Stop();
  }
}

TEST_F(ProtoServerTest, StartOnceRefusedAndTheSendCallbackOnlyWhenAsked) {
  fake_->ScriptServerStart(-1700);
  zelbo::tolm::test::ScopedCapture capture;
  EXPECT_EQ(Start(), -11812);
  EXPECT_FALSE(server_.started());
  EXPECT_TRUE(Logged(capture, "start network service failed!, endpoints:127.0.0.1:9051, server_worker_num1"));
  fake_->ScriptServerStart(0);

  ASSERT_EQ(Start("127.0.0.1:9051", false), 0);
  EXPECT_EQ(fake_->SendCallback(0), nullptr) << "no application callback: no default set";
  server_.Stop();
  ASSERT_EQ(Start("127.0.0.1:9052"), 0);
  EXPECT_EQ(fake_->SendCallback(0), &ProtocolServer::ReplyMsgCallBack);
  // A second start changes nothing, not even the listening address.
  const size_t starts = record_.ServerStarts().size();
  EXPECT_EQ(Start("127.0.0.1:9999"), 0);
  EXPECT_EQ(record_.ServerStarts().size(), starts);
  EXPECT_EQ(g_server_addr.port, htons(9052));
  EXPECT_TRUE(Logged(capture, "server is started already, do not start repeatly."));
}

TEST_F(ProtoServerTest, AdoptionRegistersEverySubQueueAndFailuresAreNotAdopted) {
  ASSERT_EQ(Start(), 0);
  struct Case {
    FakeOp failing;  // kCount: none
    int code;
  };
  const Case cases[] = {
      {FakeOp::kCount, 0},
      {FakeOp::kRegisterConnStatusCallback, -11829},
      {FakeOp::kRegisterReceiveCallback, -11817},
      {FakeOp::kRegisterConnectionRxContext, -11818},
  };
  uint64_t conn = 0x100;
  for (const Case& c : cases) {
    ++conn;
    if (c.failing != FakeOp::kCount) fake_->FailRegistration(c.failing, -1700);
    EXPECT_EQ(ProtocolServer::HandleNewConn(conn, nullptr, 0, &server_), c.code);
    const std::vector<uint64_t> conns = Conns();
    const bool adopted = std::find(conns.begin(), conns.end(), conn) != conns.end();
    EXPECT_EQ(adopted, c.code == 0) << c.code;
  }
  // The adopted connection takes requests on every sub-queue, with the
  // server as context.
  Req r(1, 9, "x");
  std::vector<transport::BufVectorT> batch{r.vec};
  EXPECT_TRUE(fake_->DeliverBatch(0x101, 0xFFFF, 0, batch));
  ASSERT_EQ(taken_.size(), 1u);
}

TEST_F(ProtoServerTest, EveryAttemptOnTheSetRaisesTheVersion) {
  ASSERT_EQ(Start(), 0);
  zelbo::tolm::test::ScopedCapture capture;
  const uint64_t v0 = g_server_conn_version.load();
  ASSERT_TRUE(fake_->Accept(kConn));
  EXPECT_EQ(g_server_conn_version.load(), v0 + 1);
  EXPECT_TRUE(Logged(capture, fmt::format("accepted new conn: {}, open conns: 1,", kConn)));
  // The same handle again: the set stays, the version moves.
  ASSERT_EQ(ProtocolServer::HandleNewConn(kConn, nullptr, 0, &server_), 0);
  EXPECT_EQ(Conns(), std::vector<uint64_t>{kConn});
  EXPECT_EQ(g_server_conn_version.load(), v0 + 2);
  // Status 1 and 2 only log; 3 for an unknown handle moves the version.
  ASSERT_TRUE(fake_->FireStatus(kConn, 1));
  ASSERT_TRUE(fake_->FireStatus(kConn, 2));
  EXPECT_EQ(g_server_conn_version.load(), v0 + 2);
  EXPECT_EQ(ProtocolServer::ConnStatusChangedCallback(nullptr, 0x999, 3), 0);
  EXPECT_EQ(Conns(), std::vector<uint64_t>{kConn});
  EXPECT_EQ(g_server_conn_version.load(), v0 + 3);
  EXPECT_TRUE(Logged(capture, fmt::format("conn status changed! conn: {}, status: 2, open conns: 1,", kConn)));
}

// However many connections are open, the lines of their accepts and closes
// give the count, not the list, and a storm of them writes a bounded number
// of lines.
TEST_F(ProtoServerTest, AcceptAndCloseLinesCountTheConnectionsAndAStormOfThemIsBounded) {
  ASSERT_EQ(Start(), 0);
  zelbo::tolm::test::ScopedCapture capture;
  constexpr uint64_t kConns = 3000;
  for (uint64_t i = 0; i < kConns; ++i) ASSERT_TRUE(fake_->Accept(kConn + i));
  ASSERT_EQ(Conns().size(), kConns);
  for (uint64_t i = 0; i < kConns; ++i) ASSERT_EQ(ProtocolServer::ConnStatusChangedCallback(nullptr, kConn + i, 3), 0);
  EXPECT_TRUE(Conns().empty());
  size_t longest = 0;
  for (const auto& r : capture.Records()) longest = std::max(longest, r.message.size());
  EXPECT_LT(longest, 256u);
  EXPECT_LT(capture.Records().size(), 300u);
  EXPECT_TRUE(Logged(capture, "open conns: 1,"));
}

TEST_F(ProtoServerTest, StopEmptiesTheSetAndTheDumps) {
  ASSERT_EQ(Start(), 0);
  fake_->SetConnInfo(kConn, {});
  ASSERT_TRUE(fake_->Accept(kConn));
  ASSERT_TRUE(fake_->Accept(kConn + 1));
  fake_->HideConnInfo(kConn + 1);
  boost::json::object o;
  GlobalDumpServerConnInfoJson(&o);
  EXPECT_EQ(
      boost::json::serialize(o),
      fmt::format(R"({{"role":"server","all conns":[{{"no.":{},"local":"0.0.0.0:0","peer":"0.0.0.0:0"}}]}})", kConn));
  // A connection the transport cannot describe: only its " conn: " part.
  EXPECT_EQ(GlobalDumpServerConnInfoTable(),
            "server\n conn: 7a10 [local addr: 0.0.0.0:0, peer addr: 0.0.0.0:0]\n conn: 7a11\n");
  std::vector<ConnDetail> details(1);
  GlobalDumpServerConnDetail(&details);
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[1].conn_id, kConn);
  EXPECT_EQ(details[1].role, 1);

  server_.Stop();
  EXPECT_TRUE(Conns().empty());
  o = boost::json::object();
  GlobalDumpServerConnInfoJson(&o);
  EXPECT_EQ(boost::json::serialize(o), R"({"role":"server","all conns":[]})");
  EXPECT_EQ(GlobalDumpServerConnInfoTable(), "server\n");
  zelbo::tolm::test::ScopedCapture capture;
  server_.Stop();
  EXPECT_EQ(record_.ServerStops(), 1);
  EXPECT_TRUE(Logged(capture, "server is stoped already or not started yet."));
}

TEST_F(ProtoServerTest, CountsOnlyTheFiveKinds) {
  for (int type : {0, 6, -1}) IncMsgCount(kConn, type);
  EXPECT_TRUE(tls_server_conn_msg_counter.empty());
  for (int type : {1, 1, 2, 3, 4, 5, 5}) IncMsgCount(kConn, type);
  const ServerMsgInfo& c = tls_server_conn_msg_counter.at(kConn);
  EXPECT_EQ(std::vector<int64_t>(
                {c.receive_msg_num, c.reply_success, c.reply_failed, c.reply_done_success, c.reply_done_failed}),
            std::vector<int64_t>({2, 1, 1, 1, 2}));
  EXPECT_EQ(tls_server_msg_counter.reply_done_failed, 2);
  EXPECT_TRUE(c.status);
}

// ---- dispatch

TEST_F(ProtoServerTest, BadMagicInTheMiddleOfABatchEndsItAndResetsTheConnection) {
  StartAndAccept();
  Req r1(1, 1, "one"), r2(1, 2, "two"), r3(3, 3, "three");
  r2.head.magic = 0x1234;
  size_t returned_at_reset = 0;
  fake_->OnReset([&](uint64_t) { returned_at_reset = record_.Returned().size(); });
  zelbo::tolm::test::ScopedCapture capture;
  Deliver({&r1, &r2, &r3});
  // The one before it is handed over; the rest of the stream behind it is
  // not trusted: released unanswered, then the connection reset once.
  ASSERT_EQ(taken_.size(), 1u);
  EXPECT_EQ(taken_[0].seq, 1u);
  EXPECT_EQ(taken_[0].data, "one");
  EXPECT_EQ(tls_server_msg_counter.receive_msg_num, 3);
  EXPECT_TRUE(Logged(capture, "recieve header is wrong. ret: -11830"));
  EXPECT_TRUE(Logged(capture, "reset connection after a malformed request. ret: -11830"));
  EXPECT_EQ(fake_->Resets(), std::vector<uint64_t>{kConn});
  EXPECT_TRUE(fake_->Sends().empty()) << "nothing is answered";
  const auto returned = record_.Returned();
  ASSERT_EQ(returned.size(), 2u);
  EXPECT_EQ(returned[0][0].iov_base, &r2.head);
  EXPECT_EQ(returned[1][0].iov_base, &r3.head);
  EXPECT_EQ(returned_at_reset, 2u) << "their buffers are back before the reset";
  EXPECT_EQ(IdleHeads(), pool_idle_ - 1) << "only the handed-over one holds a reply head";
  Answer(taken_[0], 2, "");
  taken_[0].done = nullptr;
  EXPECT_EQ(record_.Returned().size(), 3u) << "a closure's end releases its request";
}

TEST_F(ProtoServerTest, WhatComesFromInsideTheResetIsReleasedWithoutASecondReset) {
  StartAndAccept();
  // The transport closes the connection's channels inside the reset and
  // hands over their last frames there: good and bad, none is handed over
  // and none asks for another reset (the transport's lock is held).
  Req bad(1, 1, "bad"), late_bad(1, 2, "late"), late_good(1, 3, "good");
  bad.head.version = 0;
  late_bad.head.magic = 0x4321;
  int nested = 0;
  fake_->OnReset([&](uint64_t conn) {
    ++nested;
    Deliver({&late_bad, &late_good});
    EXPECT_EQ(conn, kConn);
  });
  Deliver({&bad});
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(fake_->Resets(), std::vector<uint64_t>{kConn});
  EXPECT_TRUE(taken_.empty());
  EXPECT_TRUE(fake_->Sends().empty());
  EXPECT_EQ(record_.Returned().size(), 3u);
  EXPECT_EQ(IdleHeads(), pool_idle_);
  // Afterwards the thread dispatches as before.
  fake_->OnReset(nullptr);
  Req next(1, 4, "next");
  Deliver({&next});
  ASSERT_EQ(taken_.size(), 1u);
  EXPECT_EQ(taken_[0].seq, 4u);
}

TEST_F(ProtoServerTest, StatusAnswersAndDrops) {
  StartAndAccept();
  struct Case {
    const char* name;
    bool crc;              // both checksums on
    uint8_t type;          // of the request
    int header_len_delta;  // to the header's own value
    int data_len_delta;
    bool corrupt_data;  // after the checksums
    int status;         // of the answer; -1 dropped
  };
  const Case cases[] = {
      {"data checksum wrong", true, 1, 0, 0, true, 3},
      {"no handler for type 7", true, 7, 0, 0, false, 4},
      {"handler without request handling", true, 5, 0, 0, false, 4},
      {"header_len mismatch", false, 1, 4, 0, false, -1},
      {"data_len mismatch", false, 1, 0, 1, false, -1},
      {"head checksum wrong", true, 1, 0, 0, false, -2},
  };
  uint64_t seq = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_net_option.crc_info.head_crc_on = c.crc;
    g_net_option.crc_info.data_crc_on = c.crc;
    Req r(c.type, ++seq, "payload bytes");
    r.head.header_len = static_cast<uint8_t>(r.head.header_len + c.header_len_delta);
    r.head.data_len += static_cast<uint32_t>(c.data_len_delta);
    if (c.corrupt_data) r.data[0] ^= 0x55;
    if (c.status == -2) r.head.head_crc ^= 1;
    const size_t sends = fake_->Sends().size();
    const size_t returned = record_.Returned().size();
    const size_t resets = fake_->Resets().size();
    Deliver({&r}, 0);
    EXPECT_TRUE(taken_.empty());
    EXPECT_EQ(record_.Returned().size(), returned + 1) << "the request's buffers are back";
    const auto all = fake_->Sends();
    if (c.status < 0) {
      // Dropped: the connection is reset so the peer does not wait for
      // its time-out.
      EXPECT_EQ(all.size(), sends);
      EXPECT_EQ(IdleHeads(), pool_idle_);
      const auto now = fake_->Resets();
      ASSERT_EQ(now.size(), resets + 1);
      EXPECT_EQ(now.back(), kConn);
      continue;
    }
    EXPECT_EQ(fake_->Resets().size(), resets) << "an answered request keeps its connection";
    ASSERT_EQ(all.size(), sends + 1);
    const FakeSend& s = all.back();
    ASSERT_EQ(s.iov.size(), 1u);
    EXPECT_EQ(s.iov[0].iov_len, 44u);
    const Message m = HeadOf(s);
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.ret, c.status);
    EXPECT_EQ(uint64_t{m.seq}, seq);  // copied: the fields are packed
    // The server's own answers name its sub-queue.
    if (c.type != 5) {
      EXPECT_EQ(m.subqueue, sub_);
    }
    EXPECT_EQ(uint32_t{m.data_len}, 0u);
    EXPECT_EQ(uint32_t{m.data_crc}, 0u);
    EXPECT_EQ(m.header_len, 44u);
    EXPECT_EQ(s.mode.remote_sub_queue, kPeerSub);
    EXPECT_EQ(s.worker, sub_);
    transport::BufVectorT back{const_cast<iovec*>(s.iov.data()), 1};
    EXPECT_EQ(VerifyCrc32Io(g_net_option.crc_info, back), 0);
    fake_->CompleteSends(0);
    Poll();
    EXPECT_EQ(IdleHeads(), pool_idle_) << "the answer's head is back after its completion";
  }
}

TEST_F(ProtoServerTest, HeadOnlyRequestHoldsItsBufferUntilTheClosureEnds) {
  StartAndAccept();
  Req r(1, 7, "");
  Deliver({&r});
  ASSERT_EQ(taken_.size(), 1u);
  EXPECT_TRUE(taken_[0].cntl->RequestAttachment().empty());
  EXPECT_TRUE(record_.Returned().empty());
  Answer(taken_[0], 2, "");
  taken_[0].done = nullptr;
  ASSERT_EQ(record_.Returned().size(), 1u);
  EXPECT_EQ(record_.Returned()[0][0].iov_base, &r.head);
}

// Takes idle heads of the thread's pool until `left` are idle; gives them
// back when it goes.
class HeadsTaken {
 public:
  explicit HeadsTaken(int64_t left) {
    mempool::BlockPool* pool = mempool::BlockPool::GetHeadPool();
    while (pool->Size() > left) {
      void* p = nullptr;
      int64_t len = 0;
      if (!pool->GetMem(128, &p, &len).ok()) break;
      held_.push_back(p);
    }
  }
  ~HeadsTaken() { Release(); }
  void Release() {
    for (void* p : held_) mempool::BlockPool::GetHeadPool()->ReturnMem(p);
    held_.clear();
  }

 private:
  std::vector<void*> held_;
};

// Every reply head is with a request in hand or a reply being sent: a
// request that comes meanwhile waits with its buffers, and is handed over,
// in its order, at the thread's first poll with heads idle again. Dropped,
// its requester learnt of it only at its time-out, though the server was
// merely busy.
TEST_F(ProtoServerTest, RequestsWithoutAReplyHeadWaitAndAreHandedOverWhenHeadsFree) {
  StartAndAccept();
  HeadsTaken taken(0);
  Req r1(1, 1, "a"), r2(1, 2, "b");
  zelbo::tolm::test::ScopedCapture capture;
  Deliver({&r1, &r2});
  Poll();
  EXPECT_TRUE(taken_.empty());
  EXPECT_TRUE(fake_->Sends().empty());
  EXPECT_TRUE(record_.Returned().empty()) << "the waiting requests keep their buffers";
  EXPECT_EQ(ProtocolServer::WaitingRequests(), 2u);
  EXPECT_TRUE(Logged(capture, "no reply head left: request waits for one."));
  EXPECT_EQ(tls_server_msg_counter.head_waited, 2);
  std::ostringstream dump;
  TlsDumpServerMsgStatus(dump);
  EXPECT_NE(dump.str().find("      no reply head: waited=2, answered try again=0, dropped=0\n"), std::string::npos)
      << dump.str();
  EXPECT_TRUE(fake_->Resets().empty()) << "the server's own shortage is no fault of the peer";
  // One arriving behind them waits behind them, heads or not.
  taken.Release();
  Req r3(1, 3, "c");
  Deliver({&r3});
  PollCompletion(static_cast<uint16_t>(sub_), 2, 0, 32);
  ASSERT_EQ(taken_.size(), 3u);
  EXPECT_EQ(ProtocolServer::WaitingRequests(), 0u);
  const std::vector<std::pair<uint64_t, std::string>> want = {{1, "a"}, {2, "b"}, {3, "c"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(taken_[i].seq, want[i].first);
    EXPECT_EQ(taken_[i].data, want[i].second);
  }
  for (const Taken& t : taken_) Answer(t, 2, "done");
  taken_.clear();
  EXPECT_EQ(fake_->Sends().size(), 3u);
  EXPECT_EQ(record_.Returned().size(), 3u);
  EXPECT_EQ(tls_server_msg_counter.head_refused, 0);
  EXPECT_EQ(tls_server_msg_counter.head_dropped, 0);
}

// Past the bound of its connection a request is answered at once with
// "try again" from the heads kept for it; past those too it is dropped. A
// waiting request whose connection went, or that waited beyond the
// requesters' time-out, is released unanswered.
TEST_F(ProtoServerTest, BeyondTheWaitingBoundsRequestsAreAnsweredTryAgain) {
  StartAndAccept();
  constexpr uint64_t kOther = kConn + 1;
  ASSERT_TRUE(fake_->Accept(kOther));
  HeadsTaken taken(ProtocolServer::kRefusalHeads);
  const size_t bound = ProtocolServer::kMaxWaitingPerConn;
  std::vector<std::unique_ptr<Req>> reqs;
  std::vector<transport::BufVectorT> batch;
  for (size_t i = 0; i < bound + 2; ++i) {
    reqs.push_back(std::make_unique<Req>(1, 1000 + i, "w"));
    batch.push_back(reqs.back()->vec);
  }
  ASSERT_TRUE(fake_->DeliverBatch(kConn, static_cast<uint16_t>(sub_), 0, batch));
  EXPECT_TRUE(taken_.empty());
  EXPECT_EQ(ProtocolServer::WaitingRequests(), bound);
  const auto sends = fake_->Sends();
  ASSERT_EQ(sends.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Message m = HeadOf(sends[i]);
    EXPECT_EQ(m.ret, 5);
    EXPECT_EQ(InnerToExt(m.ret), -error::kErrorTryAgain);
    EXPECT_EQ(m.type, 1);
    EXPECT_EQ(uint64_t{m.seq}, 1000 + bound + i);
    EXPECT_EQ(sends[i].iov[0].iov_len, 44u);
  }
  EXPECT_EQ(record_.Returned().size(), 2u) << "the refused requests' buffers are back";
  // Another peer still waits: the bound is per connection.
  Req other(1, 7, "o");
  ASSERT_TRUE(fake_->DeliverBatch(kOther, static_cast<uint16_t>(sub_), 0, {other.vec}));
  EXPECT_EQ(ProtocolServer::WaitingRequests(), bound + 1);

  // With the kept heads in use by answers not yet completed: dropped.
  HeadsTaken rest(0);
  Req late(1, 9, "l");
  Deliver({&late});
  EXPECT_EQ(fake_->Sends().size(), 2u);
  EXPECT_EQ(tls_server_msg_counter.head_refused, 2);
  EXPECT_EQ(tls_server_msg_counter.head_dropped, 1);
  EXPECT_EQ(tls_server_msg_counter.head_waited, static_cast<int64_t>(bound + 1));
  rest.Release();
  taken.Release();

  // The first connection goes; the other's request waited too long.
  ASSERT_TRUE(fake_->FireStatus(kConn, 3));
  const int64_t timeout = g_net_option.conn_timeout_us;
  g_net_option.conn_timeout_us = 1000;
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const size_t returned = record_.Returned().size();
  PollCompletion(static_cast<uint16_t>(sub_), 2, 0, 32);
  g_net_option.conn_timeout_us = timeout;
  EXPECT_EQ(ProtocolServer::WaitingRequests(), 0u);
  EXPECT_TRUE(taken_.empty());
  EXPECT_EQ(record_.Returned().size(), returned + bound + 1);
  EXPECT_EQ(tls_server_msg_counter.head_dropped, 2);
  fake_->CompleteSends(0);
  Poll();
  EXPECT_EQ(IdleHeads(), pool_idle_);
}

// ---- replies

// A peer that dies with many requests in flight fails all their replies at
// once: each is counted, and the log takes a few lines, not one per reply.
TEST_F(ProtoServerTest, RepliesFailedTogetherAreCountedEachAndLoggedAFewTimes) {
  StartAndAccept();
  constexpr int kReplies = 200;
  std::vector<std::unique_ptr<Req>> reqs;
  for (int i = 0; i < kReplies; ++i) {
    reqs.push_back(std::make_unique<Req>(1, 1000 + i, "req"));
    Deliver({reqs.back().get()});
  }
  ASSERT_EQ(taken_.size(), static_cast<size_t>(kReplies));
  for (Taken& t : taken_) {
    Answer(t, 2, "");
    t.done = nullptr;
  }
  zelbo::tolm::test::ScopedCapture capture;
  fake_->CompleteSends(1729);
  for (int i = 0; i < kReplies; ++i) Poll();
  EXPECT_EQ(tls_server_msg_counter.reply_done_failed, kReplies);
  int lines = 0;
  for (const auto& r : capture.Records())
    lines += r.message.find("reply msg to peer memory failed") != std::string::npos;
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 20);  // ten a second; a stalled second may add ten
}

TEST_F(ProtoServerTest, ReplyCompletesTheHeaderAndPicksTheChannel) {
  StartAndAccept();
  struct Case {
    uint8_t request_channel;
    std::string payload;
    uint8_t reply_channel;
  };
  const Case cases[] = {{0, "", 1}, {0, "reply data", 0}, {1, "reply data", 1}, {1, "", 1}};
  uint64_t seq = 100;
  for (const Case& c : cases) {
    Req r(1, ++seq, "req");
    taken_.clear();
    Deliver({&r}, c.request_channel);
    ASSERT_EQ(taken_.size(), 1u);
    EXPECT_EQ(taken_[0].cntl->ChannelPriority(), c.request_channel);
    EXPECT_EQ(taken_[0].cntl->conn, kConn);
    Answer(taken_[0], 2, c.payload);
    taken_.clear();
    const FakeSend s = fake_->Sends().back();
    EXPECT_EQ(s.mode.priority, c.reply_channel) << c.payload << "/" << int(c.request_channel);
    EXPECT_EQ(s.mode.remote_sub_queue, kPeerSub);
    EXPECT_EQ(s.mode.reserved, 1) << "the completion is asked for";
    EXPECT_EQ(s.conn, kConn);
    EXPECT_EQ(s.worker, sub_);
    const Message m = HeadOf(s);
    EXPECT_EQ(uint64_t{m.seq}, seq);  // copied: the fields are packed
    EXPECT_EQ(m.type, 2);
    EXPECT_EQ(m.header_len, 44u);
    EXPECT_EQ(uint32_t{m.data_len}, c.payload.size());
    transport::BufVectorT back{const_cast<iovec*>(s.iov.data()), static_cast<int>(s.iov.size())};
    EXPECT_EQ(VerifyCrc32Io(g_net_option.crc_info, back), 0);
    std::string sent;
    for (size_t i = 1; i < s.iov.size(); ++i) sent.append(static_cast<char*>(s.iov[i].iov_base), s.iov[i].iov_len);
    EXPECT_EQ(sent, c.payload);
  }
  EXPECT_EQ(tls_server_msg_counter.reply_success, 4);
}

// The data checksum is the sent bytes', whether the reply's pieces go as
// they are or, more than the channel takes, by a copy; sampled and full.
TEST_F(ProtoServerTest, ReplyChecksumCoversTheDataAsSent) {
  StartAndAccept();
  struct Case {
    int crc_mode;
    int pieces;  // apart in memory: not merged
  };
  const Case cases[] = {{0, 1}, {0, 3}, {0, 20}, {1, 3}, {1, 20}};
  const int saved_mode = g_net_option.crc_info.crc_mode;
  uint64_t seq = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "crc mode " << c.crc_mode << ", " << c.pieces << " pieces");
    g_net_option.crc_info.crc_mode = c.crc_mode;
    Req r(1, ++seq, "req");
    taken_.clear();
    Deliver({&r});
    ASSERT_EQ(taken_.size(), 1u);
    std::vector<std::string> parts;
    std::string expected;
    for (int i = 0; i < c.pieces; ++i) {
      // Below one receive buffer in all (the fixture's 8192: the send
      // channel's 8 entries), the sampled checksum reading across pieces.
      parts.emplace_back(300, static_cast<char>('a' + i));
      expected += parts.back();
    }
    {
      WritableMessage<InnerMsg> reply(taken_[0].response);
      reply->SetType(2);
    }
    for (std::string& p : parts) taken_[0].cntl->ResponseAttachment().append_user_data(p.data(), p.size(), nullptr);
    taken_[0].done->Run();
    taken_.clear();
    const FakeSend s = fake_->Sends().back();
    const Message m = HeadOf(s);
    ASSERT_EQ(uint64_t{m.seq}, seq);
    ASSERT_EQ(m.ret, 0);
    std::string sent;
    for (size_t i = 1; i < s.iov.size(); ++i) sent.append(static_cast<char*>(s.iov[i].iov_base), s.iov[i].iov_len);
    EXPECT_EQ(sent, expected);
    if (c.pieces > 8) EXPECT_LT(s.iov.size(), static_cast<size_t>(c.pieces) + 1) << "copied";
    transport::BufVectorT back{const_cast<iovec*>(s.iov.data()), static_cast<int>(s.iov.size())};
    EXPECT_EQ(VerifyCrc32Io(g_net_option.crc_info, back), 0);
    fake_->CompleteSends(0);
    Poll();
  }
  g_net_option.crc_info.crc_mode = saved_mode;
}

// Reply data no message carries fails that request, not the process: the
// reply goes with a status byte and without the data.
TEST_F(ProtoServerTest, ReplyDataBeyondOneMessageGoesAsAStatus) {
  StartAndAccept();
  ASSERT_GT(MaxMessageData(), 0u) << "the library's buffer pool is set up";
  Req r(1, 7, "req");
  Deliver({&r});
  ASSERT_EQ(taken_.size(), 1u);
  const std::string big(MaxMessageData() + 1, 'r');
  {
    WritableMessage<InnerMsg> reply(taken_[0].response);
    reply->SetType(2);
  }
  taken_[0].cntl->ResponseAttachment().append_user_data(const_cast<char*>(big.data()), big.size(), nullptr);
  taken_[0].done->Run();
  taken_.clear();
  ASSERT_EQ(fake_->Sends().size(), 1u);
  const FakeSend s = fake_->Sends().back();
  ASSERT_EQ(s.iov.size(), 1u);
  const Message m = HeadOf(s);
  EXPECT_EQ(m.ret, ExtToInner(-error::kErrorNetworkMessageTooLarge));
  EXPECT_EQ(uint32_t{m.data_len}, 0u);
  EXPECT_EQ(uint64_t{m.seq}, 7u);
  EXPECT_EQ(s.mode.priority, 1) << "no data: the high-priority channel";
}

// A client killed with its requests in flight leaves one failed reply each:
// they are counted, and logged a few lines a second, so a client that dies
// again and again cannot grow the log with its depth.
TEST_F(ProtoServerTest, ReplyOnAClosedConnectionIsNotSent) {
  StartAndAccept();
  constexpr int kInFlight = 200;
  std::vector<std::unique_ptr<Req>> reqs;
  std::vector<Req*> batch;
  for (int i = 0; i < kInFlight; ++i) {
    reqs.push_back(std::make_unique<Req>(1, 5 + i, "x"));
    batch.push_back(reqs.back().get());
  }
  Deliver(batch);
  ASSERT_EQ(taken_.size(), static_cast<size_t>(kInFlight));
  ASSERT_TRUE(fake_->FireStatus(kConn, 3));
  zelbo::tolm::test::ScopedCapture capture;
  for (const Taken& t : taken_) Answer(t, 2, "late");
  taken_.clear();
  EXPECT_TRUE(fake_->Sends().empty());
  EXPECT_EQ(tls_server_conn_msg_counter.at(kConn).reply_failed, kInFlight);
  EXPECT_TRUE(Logged(capture, fmt::format("conn is invalid: {}", kConn)));
  int lines = 0;
  for (const auto& rec : capture.Records()) lines += rec.message.find("conn is invalid") != std::string::npos ? 1 : 0;
  EXPECT_LE(lines, 10) << "one line per failed reply";
  EXPECT_EQ(IdleHeads(), pool_idle_);
  EXPECT_EQ(record_.Returned().size(), static_cast<size_t>(kInFlight));
}

TEST_F(ProtoServerTest, ProcessTimeIsMeasuredOnlyWithTheLogger) {
  StartAndAccept();
  struct Case {
    bool logger;
    std::chrono::milliseconds wait;
    uint16_t process_time;  // exact, or at least when not 65535
  };
  // 655.35 ms is the most the field holds.
  const Case cases[] = {{true, std::chrono::milliseconds(700), 65535}, {false, std::chrono::milliseconds(5), 0}};
  for (const Case& c : cases) {
    perf_logger.set_enabled(c.logger);
    Req r(1, 11, "x");
    taken_.clear();
    Deliver({&r});
    ASSERT_EQ(taken_.size(), 1u);
    std::this_thread::sleep_for(c.wait);
    Answer(taken_[0], 2, "");
    taken_.clear();
    const FakeSend s = fake_->Sends().back();
    EXPECT_EQ(HeadOf(s).process_time, c.process_time);
    auto* ctx = static_cast<ReplyCtx*>(s.ctx);
    EXPECT_EQ(ctx->send_time != 0, c.logger) << "a send time only when measured";
  }
}

// A reply head its handler left broken does not go; the server answers
// with status 1 in its place, so the requester does not wait for its
// time-out.
TEST_F(ProtoServerTest, AReplyHeadWithoutTypeGoesAsAStatusAnswer) {
  StartAndAccept();
  Req r(1, 12, "x");
  Deliver({&r}, 0);
  ASSERT_EQ(taken_.size(), 1u);
  WritableMessage<InnerMsg> reply(taken_[0].response);
  taken_[0].cntl->ResponseAttachment().append("not sent");
  zelbo::tolm::test::ScopedCapture capture;
  taken_[0].done->Run();
  taken_.clear();
  EXPECT_TRUE(Logged(capture, "response error."));
  EXPECT_TRUE(Logged(capture, "ret: -11833"));
  const auto sends = fake_->Sends();
  ASSERT_EQ(sends.size(), 1u);
  ASSERT_EQ(sends[0].iov.size(), 1u) << "without the reply's data";
  const Message m = HeadOf(sends[0]);
  EXPECT_EQ(m.ret, 1);
  EXPECT_EQ(m.type, 1);
  EXPECT_EQ(uint64_t{m.seq}, 12u);
  EXPECT_EQ(sends[0].mode.remote_sub_queue, kPeerSub);
  fake_->CompleteSends(0);
  Poll();
  EXPECT_EQ(IdleHeads(), pool_idle_);
}

TEST_F(ProtoServerTest, SendRefusalsAndCompletionsFreeTheReply) {
  StartAndAccept();
  struct Case {
    int send_result;
    uint32_t completion;
    ServerMsgInfo counts;  // receive, success, failed, done success, done failed
  };
  const Case cases[] = {
      {0, 0, {true, 1, 1, 0, 1, 0}},
      {0, 5, {true, 1, 1, 0, 0, 1}},
      {-1700, 0, {true, 1, 0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    tls_server_msg_counter = ServerMsgInfo();
    fake_->ScriptSends({c.send_result});
    Req r(1, 13, "x");
    taken_.clear();
    Deliver({&r});
    ASSERT_EQ(taken_.size(), 1u);
    // The reply data lives on with the transport until the completion.
    static char bytes[64] = "reply data of the case's own";
    g_data_freed = 0;
    taken_[0].cntl->ResponseAttachment().append_user_data(bytes, sizeof(bytes), &CountFree);
    g_replies_gone = 0;
    taken_[0].cntl->reply_gone = &CountGone;
    Answer(taken_[0], 2, "");
    taken_.clear();
    EXPECT_EQ(IdleHeads(), c.send_result == 0 ? pool_idle_ - 1 : pool_idle_);
    EXPECT_EQ(g_data_freed, c.send_result == 0 ? 0 : 1);
    EXPECT_EQ(g_replies_gone, c.send_result == 0 ? 0 : 1) << "a reply the transport took has not left yet";
    fake_->CompleteSends(c.completion);
    Poll();
    EXPECT_EQ(IdleHeads(), pool_idle_);
    EXPECT_EQ(g_data_freed, 1) << "the reply's data went with its context";
    EXPECT_EQ(g_replies_gone, 1);
    const ServerMsgInfo& t = tls_server_msg_counter;
    EXPECT_EQ(std::vector<int64_t>(
                  {t.receive_msg_num, t.reply_success, t.reply_failed, t.reply_done_success, t.reply_done_failed}),
              std::vector<int64_t>({c.counts.receive_msg_num, c.counts.reply_success, c.counts.reply_failed,
                                    c.counts.reply_done_success, c.counts.reply_done_failed}))
        << c.send_result << "/" << c.completion;
  }
}

// However a reply ends, the request's block goes back to the thread and
// the next request takes it from there: a warm worker allocates nothing
// for its requests' closures. A block that ended elsewhere (freed through
// the wrong class, or never) leaves the thread's count of kept blocks
// short.
TEST_F(ProtoServerTest, EveryEndOfAReplyGivesItsBlockToTheNextRequest) {
  using Blocks = common::Recycled<ServerClosure>;
  if (!Blocks::kKeeps) GTEST_SKIP() << "sanitizer builds keep nothing, so that a use after free shows";
  StartAndAccept();
  struct Case {
    const char* end;
    int send_result;
    uint32_t completion;
    bool broken_head;  // the handler left the reply's type out: a status answer goes
    bool close;        // the connection closes before the completions
  };
  const Case cases[] = {
      {"sent", 0, 0, false, false},
      {"send failed", 0, 5, false, false},
      {"send refused", -1700, 0, false, false},
      {"status answer in its place", 0, 0, true, false},
      {"held, its connection closed", -1742, 0, false, true},
      {"its connection closed before the reply", 0, 0, false, true},
  };
  uint64_t conn = kConn;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    if (c.close) {
      ASSERT_TRUE(fake_->FireStatus(conn, 3));
      ++conn;
      ASSERT_TRUE(fake_->Accept(conn));
    }
    Req r(1, 31, "x");
    Req next(1, 32, "y");
    taken_.clear();
    ASSERT_TRUE(fake_->DeliverBatch(conn, static_cast<uint16_t>(sub_), 0, {r.vec}));
    ASSERT_EQ(taken_.size(), 1u);
    const int kept = Blocks::kept();
    fake_->ScriptSends({c.send_result});
    if (c.close && c.send_result == 0) ASSERT_TRUE(fake_->FireStatus(conn, 3));
    Answer(taken_[0], c.broken_head ? 0 : 2, "reply");
    taken_.clear();
    if (c.close && c.send_result != 0) ASSERT_TRUE(fake_->FireStatus(conn, 3));
    // The thread's poll: held replies go or are dropped, completions run.
    PollCompletion(static_cast<uint16_t>(sub_), 2, 0, 32);
    fake_->CompleteSends(c.completion);
    Poll();
    EXPECT_EQ(ProtocolServer::HeldReplies(), 0u);
    EXPECT_EQ(IdleHeads(), pool_idle_);
    EXPECT_EQ(Blocks::kept(), kept + 1);
    if (c.close) {
      ++conn;
      ASSERT_TRUE(fake_->Accept(conn));
    }
    ASSERT_TRUE(fake_->DeliverBatch(conn, static_cast<uint16_t>(sub_), 0, {next.vec}));
    ASSERT_EQ(taken_.size(), 1u);
    EXPECT_EQ(Blocks::kept(), kept) << "the next request's closure is the kept block";
    Answer(taken_[0], 2, "");
    taken_.clear();
    fake_->CompleteSends(0);
    Poll();
  }
}

// A reply refused for a full send queue (the kernel TCP channel's 33rd
// pending send) is held and sent again at the thread's next polls, in its
// order, whole; one whose connection went meanwhile is dropped and freed.
// Dropped at once, its caller waited for its time-out though its request
// was served.
TEST_F(ProtoServerTest, RepliesRefusedForAFullSendQueueGoAtTheNextPolls) {
  StartAndAccept();
  constexpr int kFull = -1742;
  tls_server_msg_counter = ServerMsgInfo();
  fake_->ScriptSends({kFull, kFull});
  Req a(1, 21, "a");
  Req b(1, 22, "b");
  Deliver({&a, &b});
  ASSERT_EQ(taken_.size(), 2u);
  Answer(taken_[0], 2, "first");
  Answer(taken_[1], 2, "second");
  taken_.clear();
  EXPECT_EQ(ProtocolServer::HeldReplies(), 2u);
  EXPECT_EQ(tls_server_msg_counter.reply_failed, 0);
  EXPECT_EQ(IdleHeads(), pool_idle_ - 2) << "the held replies keep their heads";
  // The first poll: the first is refused again and keeps its place; the
  // second stays behind it. The next poll sends both, in order.
  PollCompletion(static_cast<uint16_t>(sub_), 2, 0, 32);
  EXPECT_EQ(ProtocolServer::HeldReplies(), 2u);
  PollCompletion(static_cast<uint16_t>(sub_), 2, 0, 32);
  EXPECT_EQ(ProtocolServer::HeldReplies(), 0u);
  const std::vector<FakeSend> sends = fake_->Sends();
  ASSERT_EQ(sends.size(), 4u);
  std::vector<uint64_t> seqs;
  for (const FakeSend& s : sends) seqs.push_back(uint64_t{HeadOf(s).seq});
  EXPECT_EQ(seqs, (std::vector<uint64_t>{21, 21, 21, 22}));
  transport::BufVectorT back{const_cast<iovec*>(sends[2].iov.data()), static_cast<int>(sends[2].iov.size())};
  EXPECT_EQ(VerifyCrc32Io(g_net_option.crc_info, back), 0);
  std::string sent;
  for (size_t i = 1; i < sends[2].iov.size(); ++i) {
    sent.append(static_cast<char*>(sends[2].iov[i].iov_base), sends[2].iov[i].iov_len);
  }
  EXPECT_EQ(sent, "first");
  EXPECT_EQ(tls_server_msg_counter.reply_success, 2);
  EXPECT_EQ(tls_server_msg_counter.reply_failed, 0);
  fake_->CompleteSends(0);
  Poll();
  EXPECT_EQ(IdleHeads(), pool_idle_);

  // Held while its connection closes: dropped at the next poll.
  fake_->ScriptSends({kFull});
  Req c(1, 23, "c");
  Deliver({&c});
  ASSERT_EQ(taken_.size(), 1u);
  g_replies_gone = 0;
  taken_[0].cntl->reply_gone = &CountGone;
  Answer(taken_[0], 2, "late");
  taken_.clear();
  EXPECT_EQ(ProtocolServer::HeldReplies(), 1u);
  EXPECT_EQ(g_replies_gone, 0);
  ASSERT_TRUE(fake_->FireStatus(kConn, 3));
  PollCompletion(static_cast<uint16_t>(sub_), 2, 0, 32);
  EXPECT_EQ(ProtocolServer::HeldReplies(), 0u);
  EXPECT_EQ(g_replies_gone, 1) << "a dropped reply has gone too";
  EXPECT_EQ(fake_->Sends().size(), 5u) << "not sent again";
  EXPECT_EQ(tls_server_msg_counter.reply_failed, 1);
  EXPECT_EQ(IdleHeads(), pool_idle_);
}

// Under a load deeper than a channel's send queue (the user-space stack's,
// whose sends complete as its peer acknowledges) the queue is full at each
// poll: a held reply that fresh replies went ahead of, into every slot a
// completion freed, stayed held until the load stopped and its caller
// timed out. Replies of its connection queue behind it; another
// connection's replies do not wait for it.
TEST_F(ProtoServerTest, AReplyHeldForAFullQueueGoesBeforeLaterOnes) {
  StartAndAccept();
  fake_->SetSendQueueDepth(2);
  std::vector<std::unique_ptr<Req>> reqs;
  auto answer = [&](uint64_t seq, uint64_t conn = kConn) {
    reqs.push_back(std::make_unique<Req>(1, seq, "r"));
    taken_.clear();
    ASSERT_TRUE(fake_->DeliverBatch(conn, static_cast<uint16_t>(sub_), 0, {reqs.back()->vec}));
    ASSERT_EQ(taken_.size(), 1u);
    Answer(taken_[0], 2, "reply");
    taken_.clear();
  };
  auto sent = [&] {
    std::vector<uint64_t> seqs;
    for (const FakeSend& s : fake_->Sends()) {
      if (s.result == 0) seqs.push_back(uint64_t{HeadOf(s).seq});
    }
    return seqs;
  };
  answer(1);
  answer(2);
  answer(3);  // the queue holds 1 and 2: held
  ASSERT_EQ(ProtocolServer::HeldReplies(), 1u);
  // Each round one send completes and a new reply comes before the poll.
  uint64_t next = 4;
  for (int round = 0; round < 4; ++round) {
    fake_->CompleteSends(0, 1);
    answer(next++);
    PollCompletion(static_cast<uint16_t>(sub_), 2, 0, 32);
  }
  const std::vector<uint64_t> seqs = sent();
  ASSERT_GE(seqs.size(), 3u);
  EXPECT_EQ(std::vector<uint64_t>(seqs.begin(), seqs.begin() + 3), (std::vector<uint64_t>{1, 2, 3}))
      << "the held reply went after later ones, or not at all";
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << "replies of one connection left out of order";

  // A connection's held replies hold back none of another's.
  fake_->SetSendQueueDepth(0);
  fake_->CompleteSends(0);
  for (int i = 0; i < 4; ++i) PollCompletion(static_cast<uint16_t>(sub_), 2, 0, 32);
  ASSERT_EQ(ProtocolServer::HeldReplies(), 0u);
  constexpr uint64_t kOther = kConn + 1;
  ASSERT_TRUE(fake_->Accept(kOther));
  fake_->ScriptSends({-1742});
  answer(20);
  ASSERT_EQ(ProtocolServer::HeldReplies(), 1u);
  const size_t before = fake_->Sends().size();
  answer(21, kOther);
  ASSERT_EQ(fake_->Sends().size(), before + 1);
  EXPECT_EQ(HeadOf(fake_->Sends().back()).seq, 21u);
  EXPECT_EQ(fake_->Sends().back().result, 0);
  EXPECT_EQ(ProtocolServer::HeldReplies(), 1u);
}

}  // namespace
}  // namespace proto_server
}  // namespace zelbo::tolm::network::test
