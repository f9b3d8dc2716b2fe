// The TCP data path's lines that any host can cause: bare connections to a
// worker's data port, over the kernel TCP transport in this process.
#include "network/transport/tcp_data_path.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/testing/wait_until.h"
#include "network/transport/door.h"
#include "network/transport/posix_tcp_transport.h"
#include "network/transport/testing/loopback_dial.h"
#include "network/transport/testing/net_log_lines.h"

namespace zelbo::tolm::network::transport {
namespace {

// Connects from `src` to 127.0.0.2:port and closes again at once.
bool ConnectAndClose(const char* src, uint16_t port) {
  const int fd = test::DialFrom(src, "127.0.0.2", port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Hundreds of hosts' connections that send nothing and close: the worker
// accepts each, reads its end and closes it, logging a bounded number of
// lines over all of them instead of three each.
TEST(QxTcpDataPort, BareConnectionsAndTheirClosesWriteABoundedNumberOfLines) {
  test::NetLogLines log;
  qx_install_transport_core();
  qx_install_posix_tcp_transport();
  InitOptions o;
  o.worker_num = 1;
  o.domain_num = 1;
  o.domain[0] = {0, 0, 2, 256};
  o.transport = 1u << kQxTransportPosix;
  o.ip_addr_num = 1;
  inet_pton(AF_INET, "127.0.0.2", o.ip_addr[0]);
  ASSERT_EQ(QxInit(&o, kQxOptWorkerNum | kQxOptDomainNum | kQxOptTransport | kQxOptIpAddrNum | kQxOptIpAddr), 0);
  WorkerInitOptions wo{2};
  ASSERT_EQ(QxWorkerInit(0, &wo), 0);
  const auto* priv = static_cast<TcpWrkPriv_t*>(get_qx_ctx()->workers[0].priv[kQxPrivKernelTcp]);
  const uint16_t port = priv->listen_port;
  ASSERT_NE(port, 0);
  const uint64_t listeners = TcpLiveChannels();

  constexpr int kConns = 300;
  for (int i = 0; i < kConns; ++i) {
    ASSERT_TRUE(ConnectAndClose(i % 2 == 0 ? "127.0.0.3" : "127.0.0.4", port)) << i;
    PollCompletion(0, 2, 0, 64);
  }
  // Every accepted channel is closed and freed.
  EXPECT_TRUE(common::test::WaitUntil([&] {
    PollCompletion(0, 2, 0, 64);
    return TcpLiveChannels() == listeners;
  }));
  int lines = 0;
  for (const char* part : {"is accepted successfully", "read data error", "is closed."}) {
    const int n = log.Count(part);
    EXPECT_GE(n, 1) << part;
    lines += n;
  }
  EXPECT_LT(lines, kConns) << "a line or more per connection";

  QxWorkerExit(0);
  QxExit();
  qx_install_transport(kQxTransportPosix, nullptr);
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
