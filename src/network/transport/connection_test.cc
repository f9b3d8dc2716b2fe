#include "network/transport/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/refusing_port.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait_until.h"
#include "network/transport/door.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/testing/conn_record.h"
#include "network/transport/testing/net_log_lines.h"
#include "network/transport/testing/raw_peer.h"
#include "network/transport/testing/stub_transport.h"

namespace zelbo::tolm::network::transport {
namespace {

using common::test::WaitUntil;
using test::Bytes;
using test::ConnRecord;
using test::EpState;
using test::RawPeer;
using test::WaitEpState;

// A kernel TCP transport (the stub) with a client domain and a server
// domain, listening on 127.0.0.1.
class QxCtrlMsg : public testing::Test {
 protected:
  void SetUp() override {
    InitOptions o = test::TcpOptions(2, true, true);
    ASSERT_EQ(QxInit(&o, test::kTestInitMask), 0);
    ASSERT_EQ(test::StartServerOnFreePort("127.0.0.1", 0, &record_, &port_), 0);
  }

  // A raw peer connected to the listener and the handle of its endpoint.
  std::unique_ptr<RawPeer> Peer(uint64_t* handle) {
    auto peer = RawPeer::Connect("127.0.0.1", port_);
    *handle = peer != nullptr ? record_.WaitAccepted(accepted_++) : 0;
    return peer;
  }

  // The handshake from a raw peer, and the endpoint's answer.
  std::unique_ptr<RawPeer> HandshakenPeer(uint64_t* handle) {
    auto peer = Peer(handle);
    if (peer == nullptr || !peer->Write(test::LbMsg({}))) {
      return nullptr;
    }
    Bytes answer = peer->ReadMessage();
    return test::MsgType(answer) == kQxMsgLb ? std::move(peer) : nullptr;
  }

  // Destroyed in reverse: the transport ends before what its callbacks use.
  ConnRecord record_;
  test::NetLogLines lines_;
  test::StubTransport stub_;
  uint16_t port_ = 0;
  size_t accepted_ = 0;
};

TEST_F(QxCtrlMsg, TheAcceptedSideAnswersAHandshakeWithItsOwnAndBuildsChannels) {
  uint64_t h = 0;
  auto peer = Peer(&h);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->Write(test::LbMsg({})));
  Bytes answer = peer->ReadMessage();
  ASSERT_EQ(answer.size(), 32u);  // 24 and the stub's 8-byte part
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data()), 8), std::string("QXCTRL1\0", 8));
  EXPECT_EQ(test::MsgType(answer), kQxMsgLb);
  EXPECT_EQ(answer[16], 8);  // extension length
  EXPECT_EQ(answer[18], 1u << kQxTransportPosix);
  EXPECT_EQ(answer[20], kQxTransportPosix);
  EXPECT_EQ(answer[21], 1);  // domains
  EXPECT_EQ(answer[22], 1);  // devices
  EXPECT_EQ(answer[23], 2);  // workers
  EXPECT_EQ(answer[24], kQxTransportPosix);
  EXPECT_EQ(lines_.Count("recv lb msg, remote dev num 1, remote work num 2, remote transport_type 3, remote domain "
                         "num 1, remote transport_mask 8."),
            1);
  EXPECT_EQ(stub_.process_msg_calls(), 1);
  ASSERT_EQ(stub_.Channels().size(), 1u);
  EXPECT_EQ(stub_.Channels()[0].primary, 1);
  // The channel connects at its first tick: the connection is available.
  EXPECT_TRUE(record_.WaitStatus(h, kQxStatusAvailable));
}

TEST_F(QxCtrlMsg, SeveralMessagesInOneWriteAreHandledInOrder) {
  uint64_t h = 0;
  auto peer = Peer(&h);
  ASSERT_NE(peer, nullptr);
  Bytes all = test::LbMsg({});
  for (const Bytes& m : {test::KeepaliveMsg(), test::ChannelMsg(9, 7, 4, {1, 2, 3, 4}), test::KeepaliveMsg()}) {
    all.insert(all.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(peer->Write(all));
  for (uint32_t type : {kQxMsgLb, kQxMsgKeepalive, kQxMsgUnknownChannel, kQxMsgKeepalive}) {
    EXPECT_EQ(test::MsgType(peer->ReadMessage()), type);
  }
  EXPECT_EQ(EpState(h), kQxEpStateConnected);
}

TEST_F(QxCtrlMsg, AMessageSplitOverReadsIsReassembled) {
  // The pieces a handshake and a keepalive arrive in.
  const std::vector<std::vector<size_t>> splits = {
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
       1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {15, 1, 16, 16},
      {16, 8, 8, 16},
      {47, 1},
      {20, 20, 8},
  };
  for (size_t c = 0; c < splits.size(); ++c) {
    SCOPED_TRACE(c);
    uint64_t h = 0;
    auto peer = Peer(&h);
    ASSERT_NE(peer, nullptr);
    Bytes bytes = test::LbMsg({});
    Bytes ka = test::KeepaliveMsg();
    bytes.insert(bytes.end(), ka.begin(), ka.end());
    ASSERT_EQ(bytes.size(), 48u);
    int before = lines_.Count("recv lb msg");
    size_t at = 0;
    // Each piece as one read of the connection thread.
    rpc_write_lock();
    for (size_t n : splits[c]) {
      qx_ep_process_ctrl(get_qx_ctx(), reinterpret_cast<qx_ep*>(h), bytes.data() + at, n);
      at += n;
    }
    rpc_write_unlock();
    ASSERT_EQ(at, bytes.size());
    EXPECT_EQ(test::MsgType(peer->ReadMessage()), kQxMsgLb);
    EXPECT_EQ(test::MsgType(peer->ReadMessage()), kQxMsgKeepalive);
    EXPECT_EQ(lines_.Count("recv lb msg"), before + 1);
    EXPECT_EQ(EpState(h), kQxEpStateConnected);
  }
}

TEST_F(QxCtrlMsg, MalformedOrRefusedMessagesPutTheEndpointInErrorAndLostFramingClosesIt) {
  auto lb = [](test::LbFields f) { return test::LbMsg(f); };
  Bytes short_part = test::LbMsg({});
  short_part.resize(27);  // a 3-byte part
  test::PutLe32(&short_part, 12, 27);
  Bytes long_part = test::LbMsg({});
  test::PutLe16(&long_part, 26, 12);  // runs 4 bytes past the end
  Bytes ext_past = test::LbMsg({});
  test::PutLe16(&ext_past, 16, 100);
  Bytes ext_short = test::SecondaryMsg(0);
  test::PutLe16(&ext_short, 16, 2);  // the payload would start inside the fixed fields
  struct Case {
    const char* name;
    Bytes bytes;
    const char* line;
    bool framing_lost = false;  // the control stream cannot be read on: closed at once
  };
  const Case cases[] = {
      {"check text", test::CtrlHeader(7, 16, "QXCTRL2"), "received wrong check data msg QXCTRL2", true},
      {"0 devices", lb({8, 3, 1, 0, 2}), "recv wrong lb message, dev num 0"},
      {"17 devices", lb({8, 3, 1, 17, 2}), "recv wrong lb message, dev num 17"},
      {"transport type 4", lb({8, 4, 1, 1, 2}), "recv wrong lb message, dev num 1"},
      {"length 15", test::CtrlHeader(7, 15), "received wrong length msg, msg type 7 len 15", true},
      {"length 8193", test::CtrlHeader(0, 8193), "received wrong length msg, msg type 0 len 8193", true},
      {"handshake of 20", test::CtrlHeader(0, 20), "received wrong length msg, msg type 0 len 20", true},
      {"33 workers", lb({8, 3, 1, 1, 33}), "recv wrong lb message, worker num 33"},
      {"a part past the end", long_part, "transport part at 24 len 12"},
      {"a part under 4 bytes", short_part, "transport part at 24 len 0"},
      {"extension past the end", ext_past, "wrong extension length 100"},
      {"extension inside the fields", ext_short, "wrong extension length 2"},
      {"2 domains", lb({8, 3, 2, 1, 2}), "unsupport domain num 2, local domain num 1"},
      {"RC, not enabled", lb({1, 0, 1, 1, 2}), "asks for transport rdma (rc), which is not running here"},
      {"user-space TCP without cross communication", lb({4, 2, 1, 1, 2}),
       "asks for transport kovu-dpdk, which is not running here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t h = 0;
    auto peer = Peer(&h);
    ASSERT_NE(peer, nullptr);
    size_t channels = stub_.Channels().size();
    int before = lines_.Count(c.line);
    ASSERT_TRUE(peer->Write(c.bytes));
    EXPECT_TRUE(record_.WaitStatus(h, kQxStatusError));
    if (c.framing_lost) {
      // The accepted side closes it: the peer learns at once.
      EXPECT_TRUE(peer->WaitClosed());
      EXPECT_TRUE(record_.WaitStatus(h, kQxStatusClosed));
      // Its line is rate-limited (8 a second for the process): at most one.
      EXPECT_LE(lines_.Count(c.line), before + 1);
      EXPECT_EQ(stub_.Channels().size(), channels);
      continue;
    }
    EXPECT_TRUE(WaitEpState(h, kQxEpStateError));
    EXPECT_EQ(lines_.Count(c.line), before + 1);
    EXPECT_EQ(stub_.Channels().size(), channels);
    // Further bytes change nothing; the peer's close then closes it.
    EXPECT_TRUE(peer->Write(test::LbMsg({})));
    peer->Close();
    EXPECT_TRUE(record_.WaitStatus(h, kQxStatusClosed));
    EXPECT_EQ(stub_.Channels().size(), channels);
  }
  EXPECT_EQ(lines_.Count("recv lb msg,"), 0);
}

TEST_F(QxCtrlMsg, AChannelMessageForAnUnknownChannelGetsTheShortReply) {
  uint64_t h = 0;
  auto peer = HandshakenPeer(&h);
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(stub_.Channels().size(), 1u);
  // Known: the stub's channel 0 of kind 4 takes it, nothing is answered.
  ASSERT_TRUE(peer->Write(test::ChannelMsg(9, 0, 4, {1, 2, 3, 4})));
  EXPECT_TRUE(WaitUntil([&] { return stub_.process_msg_calls() == 2; }));
  // Unknown id, and a known id of another kind: the first 24 bytes come
  // back as a type-4 message of 24 bytes.
  for (auto [id, kind] : {std::pair<uint8_t, uint8_t>{5, 4}, {0, 2}}) {
    Bytes msg = test::ChannelMsg(9, id, kind, {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(peer->Write(msg));
    Bytes reply = peer->ReadMessage();
    ASSERT_EQ(reply.size(), 24u);
    EXPECT_EQ(test::MsgType(reply), kQxMsgUnknownChannel);
    EXPECT_EQ(test::MsgLen(reply), 24u);
    EXPECT_TRUE(std::equal(reply.begin(), reply.begin() + 8, msg.begin()));
    EXPECT_TRUE(std::equal(reply.begin() + 16, reply.end(), msg.begin() + 16));
  }
  // A type-4 reply about an unknown channel is not answered again.
  ASSERT_TRUE(peer->Write(test::ChannelMsg(kQxMsgUnknownChannel, 5, 4, {})));
  ASSERT_TRUE(peer->Write(test::KeepaliveMsg()));
  EXPECT_EQ(test::MsgType(peer->ReadMessage()), kQxMsgKeepalive);
  EXPECT_EQ(stub_.process_msg_calls(), 2);
  EXPECT_EQ(EpState(h), kQxEpStateConnected);
}

// The transport learns how many payload bytes the message holds (from the
// extension on), never more; one that it refuses as malformed puts the
// endpoint in error.
TEST_F(QxCtrlMsg, AChannelMessageIsHandedOnWithItsPayloadLengthAndARefusedOneIsAnError) {
  uint64_t h = 0;
  auto peer = HandshakenPeer(&h);
  ASSERT_NE(peer, nullptr);
  int calls = stub_.process_msg_calls();
  for (size_t n : {0, 1, 47, 200}) {
    ASSERT_TRUE(peer->Write(test::ChannelMsg(9, 0, 4, Bytes(n, 0xab))));
    ASSERT_TRUE(WaitUntil([&] { return stub_.process_msg_calls() == calls + 1; })) << n;
    ++calls;
    EXPECT_EQ(stub_.last_msg_kind(), 9);
    EXPECT_EQ(stub_.last_msg_len(), n);
  }
  // An extension of 12: the payload starts 4 bytes later.
  Bytes wide = test::ChannelMsg(9, 0, 4, Bytes(20, 0xab));
  test::PutLe16(&wide, 16, 12);
  ASSERT_TRUE(peer->Write(wide));
  ASSERT_TRUE(WaitUntil([&] { return stub_.process_msg_calls() == calls + 1; }));
  EXPECT_EQ(stub_.last_msg_len(), 16u);
  EXPECT_EQ(EpState(h), kQxEpStateConnected);
  stub_.options().process_msg_result = kQxErrNotInit;
  ASSERT_TRUE(peer->Write(test::ChannelMsg(9, 0, 4, {1})));
  EXPECT_TRUE(WaitEpState(h, kQxEpStateError));
}

TEST_F(QxCtrlMsg, OnlyTheAcceptedSideEchoesAKeepalive) {
  uint64_t h = 0;
  auto accepted_peer = Peer(&h);
  ASSERT_NE(accepted_peer, nullptr);
  Bytes ka = test::KeepaliveMsg();
  ASSERT_TRUE(accepted_peer->Write(ka));
  EXPECT_EQ(accepted_peer->ReadMessage(), ka);

  // The opened side sends its handshake first; a keepalive to it is logged,
  // not answered: the next answer is the unknown-channel reply.
  auto peer = RawPeer::Listen("127.0.0.1");
  ASSERT_NE(peer, nullptr);
  EntityAddrT a = test::Addr("127.0.0.1", peer->port());
  ConnOptions opts{0, 1u << kQxTransportPosix};
  uint64_t opened = OpenConnection(&a, &opts, &ConnRecord::OnStatus, &record_);
  ASSERT_NE(opened, 0u);
  ASSERT_TRUE(peer->Accept());
  Bytes hello = peer->ReadMessage();
  ASSERT_EQ(test::MsgType(hello), kQxMsgLb);
  EXPECT_EQ(hello[21], 1);  // its one client domain
  int keepalives = lines_.Count("recv keepalive msg");
  ASSERT_TRUE(peer->Write(test::KeepaliveMsg()));
  ASSERT_TRUE(peer->Write(test::ChannelMsg(9, 3, 4, {})));
  EXPECT_EQ(test::MsgType(peer->ReadMessage()), kQxMsgUnknownChannel);
  EXPECT_EQ(lines_.Count("recv keepalive msg"), keepalives + 1);
  // The answer to its handshake is not answered again.
  ASSERT_TRUE(peer->Write(test::LbMsg({})));
  EXPECT_TRUE(record_.WaitStatus(opened, kQxStatusAvailable));
  ASSERT_TRUE(peer->Write(test::KeepaliveMsg()));
  ASSERT_TRUE(peer->Write(test::ChannelMsg(9, 3, 4, {})));
  EXPECT_EQ(test::MsgType(peer->ReadMessage()), kQxMsgUnknownChannel);
}

// Both sides in one context: a client and a server domain.
class QxEndpoint : public testing::Test {
 protected:
  void Start(int workers = 2) {
    InitOptions o = test::TcpOptions(workers, true, true);
    ASSERT_EQ(QxInit(&o, test::kTestInitMask), 0);
  }
  uint64_t Open(uint16_t port, uint16_t shared = 0) {
    EntityAddrT a = test::Addr("127.0.0.1", port);
    ConnOptions opts{shared, 1u << kQxTransportPosix};
    return OpenConnection(&a, &opts, &ConnRecord::OnStatus, &record_);
  }

  ConnRecord record_;
  test::NetLogLines lines_;
  test::StubTransport stub_;
};

uint64_t g_now_us = 0;
bool DrivenClock(uint64_t* us) {
  *us = __atomic_load_n(&g_now_us, __ATOMIC_ACQUIRE);
  return true;
}

TEST_F(QxEndpoint, ARefusedConnectStaysInInitAndRetriesAfterOneSecond) {
  __atomic_store_n(&g_now_us, 5000000, __ATOMIC_RELEASE);
  lpt_set_time_source(&DrivenClock);
  Start();
  const zelbo::tolm::test::RefusingPort refusing;  // nobody listens there
  uint64_t h = Open(refusing.port());
  ASSERT_NE(h, 0u);
  auto failures = [&] { return lines_.Count("connect to server failed"); };
  EXPECT_TRUE(WaitUntil([&] { return failures() == 1; }));
  struct Step {
    uint64_t at_ms;  // after the open
    int failures;
  };
  for (Step s : {Step{500, 1}, Step{999, 1}, Step{1000, 2}, Step{1999, 2}, Step{2000, 3}}) {
    SCOPED_TRACE(s.at_ms);
    __atomic_store_n(&g_now_us, 5000000 + s.at_ms * 1000, __ATOMIC_RELEASE);
    // The clock is read at the end of one batch, the ticks of the next see it.
    ASSERT_TRUE(test::WaitPasses(3));
    EXPECT_TRUE(WaitUntil([&] { return failures() == s.failures; }, std::chrono::milliseconds(2000)));
    EXPECT_EQ(EpState(h), kQxEpStateInit);
  }
  EXPECT_TRUE(record_.Statuses(h).empty());
  lpt_set_time_source(nullptr);
}

TEST_F(QxEndpoint, SharedOpensShareOneHandleAndOnlyTheLastCloseClosesIt) {
  Start();
  auto peer = RawPeer::Listen("127.0.0.1");
  ASSERT_NE(peer, nullptr);
  stub_.options().hold_destroyed = true;
  uint64_t a = Open(peer->port(), 1);
  uint64_t b = Open(peer->port(), 1);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(lines_.Count("reopend"), 1);
  ASSERT_TRUE(peer->Accept());
  uint64_t exclusive = Open(peer->port(), 0);
  EXPECT_NE(exclusive, 0u);
  EXPECT_NE(exclusive, a);
  ASSERT_EQ(test::MsgType(peer->ReadMessage()), kQxMsgLb);
  ASSERT_TRUE(peer->Write(test::LbMsg({})));
  ASSERT_TRUE(record_.WaitStatus(a, kQxStatusAvailable));

  EXPECT_EQ(CloseConnection(a), 0);
  EXPECT_EQ(lines_.Count("close connection"), 0);
  EXPECT_EQ(EpState(a), kQxEpStateConnected);
  EXPECT_EQ(CloseConnection(a), 0);
  EXPECT_EQ(lines_.Count("close connection"), 1);
  EXPECT_EQ(EpState(a), kQxEpStateWaiting);
  // Closing, it is not shared again; a caller trying again meanwhile
  // (as long as the peer is away) does not fill the log.
  EXPECT_EQ(Open(peer->port(), 1), 0u);
  EXPECT_EQ(lines_.Count("can not open while it is closing"), 1);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(Open(peer->port(), 1), 0u);
  EXPECT_LT(lines_.Count("can not open while it is closing"), 20);
  // A close past the last one only warns, here and once it is gone.
  EXPECT_EQ(CloseConnection(a), 0);
  EXPECT_EQ(lines_.Count("is already closed", kQxLogWarn), 1);
  EXPECT_TRUE(peer->WaitClosed());
  stub_.ReleaseDestroyed();
  EXPECT_TRUE(WaitUntil([&] { return lines_.Count("totally free ep") == 1; }));
  struct Case {
    const char* name;
    uint64_t handle;
  };
  for (Case c : {Case{"freed", a}, Case{"never opened", 0x1234}, Case{"zero", 0}}) {
    SCOPED_TRACE(c.name);
    int before = lines_.Count("Wrong connection ID", kQxLogWarn);
    EXPECT_EQ(CloseConnection(c.handle), 0);
    EXPECT_EQ(ResetConnection(c.handle), 0);
    EXPECT_EQ(lines_.Count("Wrong connection ID", kQxLogWarn), before + 2);
  }
  EXPECT_EQ(lines_.Count("totally free ep"), 1);
}

TEST_F(QxEndpoint, AnAcceptedEndpointWhosePeerClosesIsToldThreeAndFreedOnceItsChannelsAreGone) {
  Start();
  uint16_t port = 0;
  ASSERT_EQ(test::StartServerOnFreePort("127.0.0.1", 0, &record_, &port), 0);
  auto peer = RawPeer::Connect("127.0.0.1", port);
  ASSERT_NE(peer, nullptr);
  uint64_t h = record_.WaitAccepted(0);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(peer->Write(test::LbMsg({})));
  ASSERT_TRUE(record_.WaitStatus(h, kQxStatusAvailable));
  stub_.options().hold_destroyed = true;
  peer->Close();
  EXPECT_TRUE(record_.WaitStatus(h, kQxStatusClosed));
  EXPECT_TRUE(WaitEpState(h, kQxEpStateWaiting));
  EXPECT_EQ(lines_.Count("peer close, server ep close connection"), 1);
  ASSERT_TRUE(test::WaitPasses(5));
  EXPECT_EQ(lines_.Count("totally free ep"), 0);
  EXPECT_EQ(stub_.live_channels(), 1);
  stub_.ReleaseDestroyed();
  EXPECT_TRUE(WaitUntil([&] { return lines_.Count("totally free ep") == 1; }));
  // Available, then closed: the down notice is kept from a closing one.
  EXPECT_EQ(record_.Statuses(h), (std::vector<int>{kQxStatusAvailable, kQxStatusClosed}));
  EXPECT_EQ(stub_.live_channels(), 0);
}

TEST_F(QxEndpoint, AFailingAcceptCallbackClosesTheEndpoint) {
  Start();
  uint16_t port = 0;
  record_.set_accept_result(-1);
  ASSERT_EQ(test::StartServerOnFreePort("127.0.0.1", 0, &record_, &port), 0);
  auto peer = RawPeer::Connect("127.0.0.1", port);
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return lines_.Count("totally free ep") == 1; }));
  EXPECT_EQ(lines_.Count("accept callback failed, ret -1"), 1);
  ASSERT_EQ(record_.Accepted().size(), 1u);
  EXPECT_EQ(record_.Statuses(record_.Accepted()[0]), (std::vector<int>{kQxStatusClosed}));
}

TEST_F(QxEndpoint, AResetOpenedEndpointConnectsAgainAndAResetAcceptedOneIsClosed) {
  Start();
  auto listener = RawPeer::Listen("127.0.0.1");
  ASSERT_NE(listener, nullptr);
  uint64_t opened = Open(listener->port());
  ASSERT_TRUE(listener->Accept());
  ASSERT_EQ(test::MsgType(listener->ReadMessage()), kQxMsgLb);
  ASSERT_TRUE(listener->Write(test::LbMsg({})));
  ASSERT_TRUE(record_.WaitStatus(opened, kQxStatusAvailable));
  EXPECT_EQ(ResetConnection(opened), 0);
  EXPECT_TRUE(record_.WaitStatus(opened, kQxStatusDown));
  EXPECT_TRUE(listener->WaitClosed());
  // A new control connection with a new handshake.
  ASSERT_TRUE(listener->Accept());
  EXPECT_EQ(test::MsgType(listener->ReadMessage()), kQxMsgLb);

  uint16_t port = 0;
  ASSERT_EQ(test::StartServerOnFreePort("127.0.0.1", 0, &record_, &port), 0);
  auto peer = RawPeer::Connect("127.0.0.1", port);
  uint64_t accepted = record_.WaitAccepted(0);
  ASSERT_NE(accepted, 0u);
  EXPECT_EQ(ResetConnection(accepted), 0);
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(record_.WaitStatus(accepted, kQxStatusClosed));
  EXPECT_TRUE(WaitUntil([&] { return lines_.Count("totally free ep") == 1; }));
}

// The connection thread rewrites an opened endpoint's local address on every
// reconnect while other threads read it without the control lock (connection
// queries, the global dump): each answer is one whole address the endpoint
// had, never a mix of two (a ThreadSanitizer build also checks the reads).
TEST_F(QxEndpoint, AddressesReadWhileTheEndpointReconnectsAreWhole) {
  Start();
  auto listener = RawPeer::Listen("127.0.0.1");
  ASSERT_NE(listener, nullptr);
  const uint64_t h = Open(listener->port());
  ASSERT_NE(h, 0u);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  std::atomic<int> reads{0};
  std::atomic<int> mixed{0};
  std::atomic<int> wrong_remote{0};
  std::mutex seen_mutex;
  std::set<uint16_t> seen;
  // Stopped and joined however the case ends.
  std::jthread reader([&](std::stop_token stop) {
    std::vector<char> dump(16384);
    while (!stop.stop_requested()) {
      ConnInfo info{};
      if (GetConnInfo(h, &info) != 0) {
        wrong_remote.fetch_add(1);
        continue;
      }
      uint32_t local = 0;
      uint32_t remote = 0;
      std::memcpy(&local, info.local.addr, 4);
      std::memcpy(&remote, info.remote.addr, 4);
      // Unset before the first connect, else the loopback address and a port.
      const bool unset = local == 0 && info.local.port == 0;
      const bool whole = local == loopback && info.local.port != 0;
      if (!unset && !whole) {
        mixed.fetch_add(1);
      }
      if (whole) {
        std::lock_guard<std::mutex> lock(seen_mutex);
        seen.insert(ntohs(info.local.port));
      }
      if (remote != loopback || ntohs(info.remote.port) != listener->port()) {
        wrong_remote.fetch_add(1);
      }
      // The dump shares the control door, which a stream of dumps would
      // keep from the connection thread: one now and then.
      if (reads.fetch_add(1) % 64 == 0) {
        QxDumpStat(dump.data(), static_cast<int>(dump.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  std::set<uint16_t> used;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(listener->Accept());
    used.insert(listener->PeerPort());
    ASSERT_EQ(test::MsgType(listener->ReadMessage()), kQxMsgLb);
    const size_t told = record_.Statuses(h).size();
    ASSERT_TRUE(listener->Write(test::LbMsg({})));
    ASSERT_TRUE(WaitUntil([&] { return record_.Statuses(h).size() > told; }));
    EXPECT_EQ(record_.Statuses(h).back(), kQxStatusAvailable);
    EXPECT_EQ(ResetConnection(h), 0);
    ASSERT_TRUE(WaitUntil([&] { return record_.Statuses(h).back() == kQxStatusDown; }));
    EXPECT_TRUE(listener->WaitClosed());
  }
  // The connection after the last reset, whose address the reader may see.
  ASSERT_TRUE(listener->Accept());
  used.insert(listener->PeerPort());
  EXPECT_TRUE(WaitUntil([&] { return reads.load() > 10; }));
  reader.request_stop();
  reader.join();
  EXPECT_EQ(used.size(), static_cast<size_t>(kRounds + 1)) << "every reconnect takes a new local port";
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(wrong_remote.load(), 0);
  std::lock_guard<std::mutex> lock(seen_mutex);
  EXPECT_FALSE(seen.empty());
  for (uint16_t port : seen) {
    EXPECT_EQ(used.count(port), 1u) << "port " << port << " was never this endpoint's";
  }
}

TEST_F(QxEndpoint, StartServerNeedsEveryReadyServerWorkerAndStopServerClosesItsConnections) {
  Start();
  uint16_t port = test::PickFreePort("127.0.0.1");
  EntityAddrT a = test::Addr("127.0.0.1", port);
  EXPECT_EQ(StartServer(&a, 1, &ConnRecord::OnAccept, &record_), kQxErrInvalid);
  EXPECT_EQ(lines_.Count("server worker num 1 init worker num 0"), 1);
  EXPECT_TRUE(RawPeer::Connect("127.0.0.1", port) == nullptr);
  ASSERT_EQ(StartServer(&a, 0, &ConnRecord::OnAccept, &record_), 0);
  EntityAddrT again = a;
  EXPECT_EQ(StartServer(&again, 0, &ConnRecord::OnAccept, &record_), kQxErrBind);
  auto peer = RawPeer::Connect("127.0.0.1", port);
  ASSERT_NE(peer, nullptr);
  uint64_t h = record_.WaitAccepted(0);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(StopServer(&a), 0);
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(record_.WaitStatus(h, kQxStatusClosed));
  EXPECT_TRUE(RawPeer::Connect("127.0.0.1", port) == nullptr);
}

// The connection thread takes its events from epoll before it takes the
// control lock: a stop that comes in between leaves it an event naming the
// stopped listener, which it must neither accept on nor read freed. Held
// under the lock past the thread's epoll wait, a connection that arrived
// meanwhile is in that batch.
TEST_F(QxEndpoint, AStopBetweenTheThreadsEpollWaitAndItsBatchAcceptsNothing) {
  Start();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    uint16_t port = 0;
    ASSERT_EQ(test::StartServerOnFreePort("127.0.0.1", 0, &record_, &port), 0);
    EntityAddrT a = test::Addr("127.0.0.1", port);
    rpc_write_lock();
    auto peer = RawPeer::Connect("127.0.0.1", port);  // the kernel completes it in the backlog
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop_server_internal(&a);  // what StopServer runs under the lock
    rpc_write_unlock();
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(peer->WaitClosed());
    ASSERT_TRUE(test::WaitPasses(2));
  }
  EXPECT_TRUE(record_.Accepted().empty());
  EXPECT_EQ(lines_.Count("Failed to accept new connection"), 0);
  EXPECT_EQ(lines_.Count("stop server 127.0.0.1"), 10);
}

// A client of many workers reaches a peer of as many: its endpoint holds a
// channel for each pair of workers, primary and secondary (a TCP client
// dials every listening worker of the peer from each of its own), and takes
// them all again after all of them closed and were dialled anew. A channel
// the endpoint refused would be closed by its own side, and its worker's
// calls to the peer would fail.
TEST_F(QxEndpoint, AnEndpointHoldsAChannelForEachPairOfWorkersAlsoAfterAReconnect) {
  constexpr int kWorkers = 8;
  Start(kWorkers);
  auto peer = RawPeer::Listen("127.0.0.1");
  ASSERT_NE(peer, nullptr);
  uint64_t h = Open(peer->port());
  ASSERT_NE(h, 0u);
  std::vector<qx_channel> channels(2 * kWorkers * kQxMaxWorkers);
  qx_ep* ep = qx_ep_lookup(get_qx_ctx(), h);
  ASSERT_NE(ep, nullptr);
  // Under the control lock: the connection thread's ticks walk the
  // endpoint's channels, which these records are not.
  rpc_write_lock();
  const uint64_t before = qx_ep_channel_count(ep);
  for (int round = 0; round < 3; ++round) {
    size_t taken = 0;
    while (taken < channels.size() && qx_ep_add_channel(ep, &channels[taken]) == 0) ++taken;
    EXPECT_EQ(taken, channels.size()) << "round " << round;
    EXPECT_EQ(qx_ep_channel_count(ep), before + taken);
    for (size_t i = 0; i < taken; ++i) qx_ep_remove_channel(ep, &channels[i]);
  }
  EXPECT_EQ(qx_ep_channel_count(ep), before);
  rpc_write_unlock();
}

TEST_F(QxEndpoint, AnOpenTakesExactlyOneEnabledTransport) {
  Start();
  auto peer = RawPeer::Listen("127.0.0.1");
  ASSERT_NE(peer, nullptr);
  struct Case {
    const char* name;
    uint16_t transport;
    bool opened;
  };
  const Case cases[] = {
      {"kernel TCP", 1u << kQxTransportPosix, true},
      {"user-space TCP, not enabled: kernel TCP", 1u << kQxTransportKovu, true},
      {"none", 0, false},
      {"two", (1u << kQxTransportPosix) | (1u << kQxTransportKovu), false},
      {"RC, not enabled", 1u << kQxTransportRc, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = lines_.Count("Failed to get transport type for ep");
    EntityAddrT a = test::Addr("127.0.0.1", peer->port());
    ConnOptions opts{0, c.transport};
    uint64_t h = OpenConnection(&a, &opts, nullptr, nullptr);
    EXPECT_EQ(h != 0, c.opened);
    if (h != 0) {
      rpc_write_lock();
      EXPECT_EQ(reinterpret_cast<qx_ep*>(h)->transport_type, kQxTransportPosix);
      rpc_write_unlock();
    }
    EXPECT_EQ(lines_.Count("Failed to get transport type for ep"), before + (c.opened ? 0 : 1));
  }
  EXPECT_EQ(OpenConnection(nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST_F(QxEndpoint, WithCrossCommunicationATcpPeerGetsTheTcpTransportThisSideHas) {
  InitOptions o = test::TcpOptions(2, true, true);
  ASSERT_EQ(QxInit(&o, test::kTestInitMask | kQxOptCrossComm), 0);
  uint16_t port = 0;
  ASSERT_EQ(test::StartServerOnFreePort("127.0.0.1", 0, &record_, &port), 0);
  auto peer = RawPeer::Connect("127.0.0.1", port);
  ASSERT_NE(peer, nullptr);
  uint64_t h = record_.WaitAccepted(0);
  ASSERT_NE(h, 0u);
  // The peer runs user-space TCP; its part goes to this side's kernel TCP.
  ASSERT_TRUE(peer->Write(test::LbMsg({1u << kQxTransportKovu, kQxTransportKovu, 1, 1, 2})));
  Bytes answer = peer->ReadMessage();
  ASSERT_EQ(test::MsgType(answer), kQxMsgLb);
  EXPECT_EQ(answer[20], kQxTransportPosix);
  EXPECT_EQ(stub_.process_msg_calls(), 1);
  ASSERT_EQ(stub_.Channels().size(), 1u);
  EXPECT_EQ(stub_.Channels()[0].type, kQxTransportPosix);
  EXPECT_TRUE(record_.WaitStatus(h, kQxStatusAvailable));
}

struct Calls {
  std::atomic<int> count{0};
  std::atomic<int> values{0};
  std::atomic<int> elsewhere{0};  // calls not on the connection thread
  pthread_t conn_thread{};
};

void CountCall(void* arg, uint8_t value) {
  auto* c = static_cast<Calls*>(arg);
  c->elsewhere.fetch_add(pthread_equal(pthread_self(), c->conn_thread) ? 0 : 1);
  c->values.fetch_add(value);
  c->count.fetch_add(1);
}

TEST_F(QxEndpoint, EventsPostedFromOtherThreadsRunOnTheConnectionThread) {
  Start();
  qx_ctx* ctx = get_qx_ctx();
  Calls calls;
  calls.conn_thread = ctx->conn_thread;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        while (qx_post_call(ctx, &CountCall, &calls, 2) != 0) {
          std::this_thread::yield();  // the ring is full for a moment
        }
      }
    });
  }
  for (std::thread& t : posters) {
    t.join();
  }
  EXPECT_TRUE(WaitUntil([&] { return calls.count.load() == 400; }));
  EXPECT_EQ(calls.values.load(), 800);
  EXPECT_EQ(calls.elsewhere.load(), 0);

  // A region notice registers the segments it names, one after another.
  std::vector<uint8_t> area(8192);
  int id = RegisterMem(area.data(), area.size(), kQxMrBuffer);
  ASSERT_GE(id, 0);
  size_t before = stub_.RegisteredSegments().size();
  ASSERT_EQ(qx_post_mr_notice(ctx, &ctx->mrs[id], kQxTransportPosix, 2, 3), 0);
  EXPECT_TRUE(WaitUntil([&] { return stub_.RegisteredSegments().size() == before + 3; }));
  std::vector<uint32_t> segs = stub_.RegisteredSegments();
  EXPECT_EQ(std::vector<uint32_t>(segs.begin() + before, segs.end()), (std::vector<uint32_t>{2, 3, 4}));
  // A transport that is not enabled registers nothing.
  ASSERT_EQ(qx_post_mr_notice(ctx, &ctx->mrs[id], kQxTransportXrc, 0, 1), 0);
  EXPECT_TRUE(WaitUntil([&] { return lines_.Count("Not initialized, or transport is NULL.") == 1; }));
  EXPECT_EQ(stub_.RegisteredSegments().size(), before + 3);
  EXPECT_EQ(UnRegisterMem(id), 0);
}

// An endpoint with `n` channels and a transport that lets other control
// calls in while it handles channel `at`'s tick, as a build does around its
// device calls; one of them changes the list meanwhile: it unlinks channel
// `unlink`, or links one more (number n) when that is -1.
struct ChannelWalkRig {
  ChannelWalkRig(int n, int at, int unlink) : ch(new qx_channel[n + 1]), n(n), at(at), unlink(unlink) {
    rig = this;
    ops.transfer_ch_state = &Transfer;
    transport.ops = &ops;
    ep.ch_reg = qx_gen_table_create(256);
    for (int i = 0; i <= n; ++i) {
      ch[i].id = static_cast<uint8_t>(i);
      ch[i].transport = &transport;
    }
    for (int i = 0; i < n; ++i) {
      qx_ep_add_channel(&ep, &ch[i]);
    }
    ep.state.store(kQxEpStateConnected);
  }
  ~ChannelWalkRig() {
    qx_gen_table_destroy(ep.ch_reg);
    rig = nullptr;
  }

  // The change, made by another thread through the door.
  void Change() {
    rpc_write_lock();
    if (unlink >= 0) {
      qx_ep_remove_channel(&ep, &ch[unlink]);
    } else {
      qx_ep_add_channel(&ep, &ch[n]);
    }
    rpc_write_unlock();
  }

  static int Transfer(qx_channel* c, int event, void*) {
    rig->called.push_back(c->id);
    if (event == 4 && c == &rig->ch[rig->at]) {
      rpc_write_unlock();
      std::thread other([] { rig->Change(); });
      other.join();
      rpc_write_lock();
    }
    return 0;
  }

  static ChannelWalkRig* rig;
  std::unique_ptr<qx_channel[]> ch;
  int n;
  int at;
  int unlink;
  qx_transport_ops ops;
  qx_transport transport;
  qx_ep ep;
  std::vector<int> called;
};
ChannelWalkRig* ChannelWalkRig::rig = nullptr;

TEST(QxEpChannelWalk, ATickCallsEachLinkedChannelOnceAndNeverOneUnlinkedMeanwhile) {
  // Past the 64 channels a walk remembers on the stack: all of 0 to 69 but 66.
  std::vector<int> past64(70);
  std::iota(past64.begin(), past64.end(), 0);
  past64.erase(past64.begin() + 66);
  struct Case {
    const char* name;
    int n, at, unlink;
    std::vector<int> called;
  };
  const Case cases[] = {
      {"the channel being called goes", 4, 0, 0, {0, 1, 2, 3}},
      {"the next one goes", 4, 0, 1, {0, 2, 3}},
      {"the last one goes", 4, 0, 3, {0, 1, 2}},
      {"a new one comes", 4, 0, -1, {0, 1, 2, 3, 4}},
      {"the next one goes past the first 64", 70, 65, 66, past64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelWalkRig r(c.n, c.at, c.unlink);
    rpc_write_lock();
    ep_run(nullptr, &r.ep, kQxEpEvTick);
    rpc_write_unlock();
    EXPECT_EQ(r.called, c.called);
  }
}

TEST(QxGenTable, RemovedEntriesStayReadableForFifteenGenerationsThenAreReused) {
  qx_gen_table* t = qx_gen_table_create(2);
  int a = 0;
  int b = 0;
  int c = 0;
  ASSERT_EQ(qx_gen_table_insert(t, 1, &a), 0);
  ASSERT_EQ(qx_gen_table_insert(t, 2, &b), 0);
  EXPECT_EQ(qx_gen_table_insert(t, 3, &c), -1);  // full
  EXPECT_EQ(qx_gen_table_lookup(t, 1), &a);
  EXPECT_EQ(qx_gen_table_lookup(t, 2), &b);
  qx_gen_table_remove(t, &a);
  EXPECT_EQ(qx_gen_table_lookup(t, 1), nullptr);
  EXPECT_EQ(qx_gen_table_lookup(t, 2), &b);
  // The retired slot waits 15 generations.
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(qx_gen_table_insert(t, 3, &c), -1);
  }
  EXPECT_EQ(qx_gen_table_insert(t, 3, &c), 0);
  EXPECT_EQ(qx_gen_table_lookup(t, 3), &c);
  EXPECT_EQ(qx_gen_table_lookup(t, 2), &b);
  EXPECT_EQ(qx_gen_table_lookup(t, 1), nullptr);
  qx_gen_table_destroy(t);
}

// ---- Two processes ----

// Sanitized builds run slower: ctest says how much longer the waits are.
int WaitScale() {
  const char* s = std::getenv("QN_TEST_WAIT_SCALE");
  int n = s != nullptr ? std::atoi(s) : 1;
  return n > 0 ? n : 1;
}

// A qx_test_peer process writing its output (both streams) to `out`.
pid_t SpawnPeer(const std::vector<std::string>& args, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  std::string bin = QX_TEST_PEER_BIN;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Its exit code, or -1 when it did not end in time (it is killed then).
int WaitExit(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit * WaitScale();
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(QxTwoProcess, BothSidesLogTheHandshakeAndTheOpenerIsToldAvailable) {
  std::string dir = zelbo::tolm::test::MakeTempDir("qx-two-process");
  std::string server_out = dir + "/server.out";
  std::string opener_out = dir + "/opener.out";
  pid_t server = -1;
  uint16_t port = 0;
  // A free port on 127.0.0.2; another process may take it in between.
  for (int tries = 0; tries < 5 && server < 0; ++tries) {
    port = test::PickFreePort("127.0.0.2");
    server = SpawnPeer({"--role", "server", "--local", "127.0.0.2", "--port", std::to_string(port)}, server_out);
    ASSERT_GT(server, 0);
    bool started = WaitUntil(
        [&] {
          std::string s = ReadAll(server_out);
          return s.find("listening") != std::string::npos || s.find("failed") != std::string::npos;
        },
        std::chrono::seconds(20 * WaitScale()));
    if (!started || ReadAll(server_out).find("listening") == std::string::npos) {
      WaitExit(server, std::chrono::seconds(1));
      server = -1;
    }
  }
  ASSERT_GT(server, 0) << ReadAll(server_out);
  pid_t opener = SpawnPeer({"--role", "opener", "--local", "127.0.0.1", "--peer", "127.0.0.2", "--port",
                            std::to_string(port), "--seconds", std::to_string(20 * WaitScale())},
                           opener_out);
  ASSERT_GT(opener, 0);
  EXPECT_EQ(WaitExit(opener, std::chrono::seconds(30)), 0) << ReadAll(opener_out);
  ::kill(server, SIGTERM);
  EXPECT_EQ(WaitExit(server, std::chrono::seconds(30)), 0) << ReadAll(server_out);
  std::string s = ReadAll(server_out);
  std::string o = ReadAll(opener_out);
  const std::string handshake = "recv lb msg, remote dev num 1, remote work num 2, ";
  EXPECT_NE(s.find(handshake), std::string::npos) << s;
  EXPECT_NE(o.find(handshake), std::string::npos) << o;
  EXPECT_NE(o.find("status 0 conn"), std::string::npos) << o;
  EXPECT_NE(s.find("accepted conn"), std::string::npos) << s;
  // The opener came from 127.0.0.1 to the server's address.
  EXPECT_NE(s.find("local: 127.0.0.2:" + std::to_string(port) + ", remote: 127.0.0.1:"), std::string::npos) << s;
  zelbo::tolm::test::RemoveTempDir(dir);
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
