#include "network/transport/load_balancer.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/testing/wait_until.h"
#include "network/transport/connection.h"
#include "network/transport/door.h"
#include "network/transport/testing/conn_record.h"
#include "network/transport/testing/net_log_lines.h"
#include "network/transport/testing/raw_peer.h"
#include "network/transport/testing/stub_transport.h"

namespace zelbo::tolm::network::transport {
namespace {

using common::test::WaitUntil;
using test::ConnRecord;
using test::RawPeer;

// An RC context of two devices and six workers with a normal and a high
// priority server domain; a raw peer with three devices connects and
// handshakes, and the stand-in RC transport makes the channels.
class QxLb : public testing::Test {
 protected:
  void Start(uint8_t transports, uint16_t peer_mask) {
    InitOptions o = test::TcpOptions(6, false, true, 2);
    o.domain_num = 2;
    o.domain[1] = {1, 0, 2, 64};
    o.transport = transports;
    ASSERT_EQ(QxInit(&o, test::kTestInitMask), 0);
    uint16_t port = 0;
    ASSERT_EQ(test::StartServerOnFreePort("127.0.0.1", 0, &record_, &port), 0);
    stub_.options().auto_connect = false;
    peer_ = RawPeer::Connect("127.0.0.1", port);
    ASSERT_NE(peer_, nullptr);
    handle_ = record_.WaitAccepted(0);
    ASSERT_NE(handle_, 0u);
    ASSERT_TRUE(peer_->Write(test::LbMsg({peer_mask, kQxTransportRc, 2, 3, 2})));
    ASSERT_EQ(test::MsgType(peer_->ReadMessage()), kQxMsgLb);
    ep_ = reinterpret_cast<qx_ep*>(handle_);
  }

  qx_channel* Channel(int id) {
    for (const test::StubChannelInfo& c : stub_.Channels()) {
      if (c.type == kQxTransportRc && c.id == id) {
        return c.channel;
      }
    }
    return nullptr;
  }

  // The id of the channel each worker's send would take (-1: none).
  std::vector<int> Picks(uint8_t priority) {
    qx_ctx* ctx = get_qx_ctx();
    std::vector<int> ids;
    for (int w = 0; w < ctx->worker_num; ++w) {
      Mode mode{0, priority, 0};
      qx_channel* ch = ctx->lb->select_channel(ctx, &ctx->workers[w], ep_, nullptr, nullptr, &mode);
      // 100: a kernel TCP channel.
      ids.push_back(ch == nullptr ? -1 : ch->transport_type == kQxTransportPosix ? 100 : ch->id);
    }
    // This thread is no worker the deferred frees wait for: the control lock
    // orders what it read before any later free.
    rpc_write_lock();
    rpc_write_unlock();
    return ids;
  }

  // Destroyed in reverse: the transport ends before what its callbacks use.
  ConnRecord record_;
  test::NetLogLines lines_;
  test::StubTransport stub_;
  std::unique_ptr<RawPeer> peer_;
  uint64_t handle_ = 0;
  qx_ep* ep_ = nullptr;
};

TEST_F(QxLb, ChannelsSpreadOverTheLocalDevicesForEveryPeerDevice) {
  Start(1u << kQxTransportRc, 1u << kQxTransportRc);
  std::vector<test::StubChannelInfo> chs = stub_.Channels();
  ASSERT_EQ(chs.size(), 6u);  // max(2, 3) per priority
  const struct {
    int id;
    int device;
    int domain;
  } want[] = {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {3, 0, 1}, {4, 1, 1}, {5, 0, 1}};
  for (size_t i = 0; i < chs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chs[i].id, want[i].id);
    EXPECT_EQ(chs[i].device, want[i].device);
    EXPECT_EQ(chs[i].domain, want[i].domain);
    EXPECT_EQ(chs[i].ep, ep_);
  }
  EXPECT_EQ(get_qx_ctx()->channel_count[kQxTransportRc].load(), 6u);
  EXPECT_EQ(ep_->secondary, 0);  // the peer has no kernel TCP
  peer_->Close();
  EXPECT_TRUE(WaitUntil([&] { return lines_.Count("totally free ep") == 1; }));
  EXPECT_EQ(get_qx_ctx()->channel_count[kQxTransportRc].load(), 0u);
}

TEST_F(QxLb, WorkersShareTheConnectedChannelsInTurnAndHighPriorityFallsBackToNormal) {
  Start(1u << kQxTransportRc, 1u << kQxTransportRc);
  struct Step {
    const char* name;
    std::function<void()> change;
    uint8_t priority;
    std::vector<int> picks;
  };
  const Step steps[] = {
      {"none connected", [] {}, 0, {-1, -1, -1, -1, -1, -1}},
      {"three normal",
       [&] {
         for (int id : {0, 1, 2}) {
           stub_.Connect(Channel(id));
         }
       },
       0,
       {0, 1, 2, 0, 1, 2}},
      {"no high yet", [] {}, 1, {0, 1, 2, 0, 1, 2}},
      {"channel 1 drops", [&] { stub_.Disconnect(Channel(1)); }, 0, {0, 2, 0, 2, 0, 2}},
      {"two high", [&] { stub_.Connect(Channel(3)), stub_.Connect(Channel(5)); }, 1, {3, 5, 3, 5, 3, 5}},
      {"channel 1 back", [&] { stub_.Connect(Channel(1)); }, 0, {0, 1, 2, 0, 1, 2}},
      {"priority 2", [] {}, 2, {-1, -1, -1, -1, -1, -1}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    EXPECT_EQ(Picks(s.priority), s.picks);
  }
}

TEST_F(QxLb, SecondaryKernelTcpChannelsCarryWhatNoRdmaChannelCan) {
  Start((1u << kQxTransportRc) | (1u << kQxTransportPosix), (1u << kQxTransportRc) | (1u << kQxTransportPosix));
  ASSERT_EQ(ep_->secondary, 1);
  stub_.Connect(Channel(0));
  EXPECT_EQ(Picks(0), (std::vector<int>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ep_->primary_lost[0].load(), 0u);

  ASSERT_TRUE(peer_->Write(test::SecondaryMsg(0)));
  ASSERT_TRUE(WaitUntil([&] { return (ep_->flags.load() & kQxEpSecondary) != 0; }));
  ASSERT_TRUE(peer_->Write(test::SecondaryMsg(0)));
  ASSERT_TRUE(WaitUntil([&] { return lines_.Count("posix tcp channel already init") == 1; }));
  std::vector<test::StubChannelInfo> chs = stub_.Channels();
  ASSERT_EQ(chs.size(), 7u);  // one secondary channel, made once
  ASSERT_EQ(chs.back().type, kQxTransportPosix);
  EXPECT_EQ(chs.back().primary, 0);
  stub_.Connect(chs.back().channel);
  // RDMA still serves; once it is gone, kernel TCP takes over.
  EXPECT_EQ(Picks(0), (std::vector<int>{0, 0, 0, 0, 0, 0}));
  stub_.Disconnect(Channel(0));
  EXPECT_EQ(Picks(0), (std::vector<int>{100, 100, 100, 100, 100, 100}));
  EXPECT_NE(ep_->primary_lost[3].load(), 0u);
  EXPECT_NE(ep_->secondary_used[3].load(), 0u);
  stub_.Connect(Channel(0));
  EXPECT_EQ(Picks(0), (std::vector<int>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ep_->primary_lost[3].load(), 0u);

  ASSERT_TRUE(peer_->Write(test::SecondaryMsg(7)));
  ASSERT_TRUE(peer_->Write(test::SecondaryMsg(1)));
  ASSERT_TRUE(WaitUntil([&] { return lines_.Count("destroy secondary channels. ") == 1; }));
  EXPECT_EQ(lines_.Count("recv wrong lb backup message, opcode 7"), 1);
  EXPECT_EQ((ep_->flags.load() & kQxEpSecondary), 0u);
  EXPECT_EQ(stub_.Channels().back().channel, nullptr);  // destroyed
  stub_.Disconnect(Channel(0));
  EXPECT_EQ(Picks(0), (std::vector<int>{-1, -1, -1, -1, -1, -1}));
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
