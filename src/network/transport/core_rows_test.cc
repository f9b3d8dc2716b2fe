// The core's rows that flow control, link health and rendezvous transfers
// use: the real core fills them, and a start without one is refused with a
// line naming it instead of running a facility that silently does nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/testing/wait_until.h"
#include "network/transport/connection.h"
#include "network/transport/door.h"
#include "network/transport/health.h"
#include "network/transport/posix_tcp_transport.h"
#include "network/transport/rndv.h"
#include "network/transport/testing/conn_record.h"
#include "network/transport/testing/net_log_lines.h"
#include "network/transport/testing/raw_peer.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {
namespace {

TEST(QxCoreRows, TheCoreFillsEveryRowItsFacilitiesUse) {
  qx_install_transport_core();
  EXPECT_EQ(qx_missing_core_row(), nullptr);
  const QxCoreTable& t = qx_core();
  EXPECT_NE(t.for_each_ep, nullptr);
  EXPECT_NE(t.for_each_channel, nullptr);
  EXPECT_NE(t.ep_count, nullptr);
  EXPECT_NE(t.send_message, nullptr);
  EXPECT_NE(t.return_mem, nullptr);
  EXPECT_NE(t.send_ep_keepalive, nullptr);
}

TEST(QxCoreRows, AStartWithoutARowItsFacilitiesNeedIsRefusedNamingIt) {
  struct Case {
    const char* row;
    void (*drop)(QxCoreTable* t);
  };
  const Case cases[] = {
      {"for_each_ep", [](QxCoreTable* t) { t->for_each_ep = nullptr; }},
      {"for_each_channel", [](QxCoreTable* t) { t->for_each_channel = nullptr; }},
      {"ep_count", [](QxCoreTable* t) { t->ep_count = nullptr; }},
      {"send_message", [](QxCoreTable* t) { t->send_message = nullptr; }},
      {"return_mem", [](QxCoreTable* t) { t->return_mem = nullptr; }},
      {"send_ep_keepalive", [](QxCoreTable* t) { t->send_ep_keepalive = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    qx_install_transport_core();
    qx_install_posix_tcp_transport();
    QxCoreTable t = qx_core();
    c.drop(&t);
    qx_install_core(&t);
    test::NetLogLines log;
    InitOptions o = test::TcpOptions(1, true, false);
    EXPECT_EQ(QxInit(&o, test::kTestInitMask), kQxErrPolicy);
    EXPECT_EQ(get_qx_ctx(), nullptr);
    EXPECT_EQ(log.Count(std::string("has no row ") + c.row, kQxLogError), 1);
  }
  // Whole again, the same start goes.
  qx_install_transport_core();
  InitOptions o = test::TcpOptions(1, true, false);
  ASSERT_EQ(QxInit(&o, test::kTestInitMask), 0);
  QxExit();
}

TEST(QxCoreRows, RendezvousTransfersRefuseToStartWithoutTheirRows) {
  qx_install_transport_core();
  QxCoreTable t = qx_core();
  // The RDMA transports' rows are not there: no pollers installed (an RDMA
  // case earlier in the process installed them).
  QxCoreTable without = t;
  without.pending_add = nullptr;
  without.get_free_wr = nullptr;
  without.return_wr = nullptr;
  without.wr_pool_requeued = nullptr;
  without.get_mr_key_by_range = nullptr;
  without.get_sgl_from_iovs = nullptr;
  without.query_qp_state = nullptr;
  qx_install_core(&without);
  ASSERT_STRNE(qx_missing_rndv_row(), nullptr);
  test::NetLogLines log;
  qx_rndv_ops ops;
  ops.transport = kQxTransportRc;
  ops.set_dest = [](qx_channel*, ibv_send_wr*, uint16_t) {};
  ops.wr_pool = [](qx_channel*, uint16_t) -> void* { return nullptr; };
  ops.qp = [](qx_channel*) -> ibv_qp* { return nullptr; };
  EXPECT_NE(rndv_init(&ops), 0);
  EXPECT_EQ(log.Count("rendezvous transfers cannot run", kQxLogError), 1);
  qx_install_core(&t);
}

// An endpoint the kernel TCP transport hands to its keep-alive check (after
// its channels' 20 reconnects) sends one keep-alive on its control
// connection at the next health run.
TEST(QxCoreRows, AKeepaliveAskedForGoesOutOnTheControlConnection) {
  qx_install_transport_core();
  qx_install_posix_tcp_transport();
  InitOptions o = test::TcpOptions(1, true, false);
  ASSERT_EQ(QxInit(&o, test::kTestInitMask), 0);
  auto peer = test::RawPeer::Listen("127.0.0.1");
  ASSERT_NE(peer, nullptr);
  EntityAddrT a = test::Addr("127.0.0.1", peer->port());
  ConnOptions opts{0, 1u << kQxTransportPosix};
  test::ConnRecord record;
  uint64_t conn = OpenConnection(&a, &opts, &test::ConnRecord::OnStatus, &record);
  ASSERT_NE(conn, 0u);
  ASSERT_TRUE(peer->Accept());
  ASSERT_EQ(test::MsgType(peer->ReadMessage()), kQxMsgLb);
  ASSERT_TRUE(test::WaitEpState(conn, kQxEpStateConnected));
  qx_ep* ep = qx_ep_lookup(get_qx_ctx(), conn);
  ASSERT_NE(ep, nullptr);
  ep->flags.fetch_or(kQxEpKeepaliveRequested);
  EXPECT_EQ(test::MsgType(peer->ReadMessage(std::chrono::seconds(5))), kQxMsgKeepalive);
  // The health run clears the request once the keep-alive is sent: the
  // peer may read it first.
  EXPECT_TRUE(common::test::WaitUntil([&] { return (ep->flags.load() & kQxEpKeepaliveRequested) == 0; },
                                      std::chrono::seconds(5)));
  CloseConnection(conn);
  QxExit();
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
