// Starting the real message library over FakeTransport in a test: options
// that ask for little memory and a fixture that clears whatever the case
// left started.
#pragma once

#include <gtest/gtest.h>

#include "network/interface.h"
#include "network/network.h"
#include "network/testing/fake_transport.h"

namespace zelbo::tolm::network::test {

// Kernel TCP on the loopback address, 64 KiB of transport memory, the
// server's two domains, sampled data checksums.
inline InitNetOption SmallNetOptions(uint32_t workers = 32) {
  InitNetOption o;
  o.data_network_addr = "127.0.0.1";
  o.data_network_type = "kernel-tcp";
  o.rdma_transport_mode = "XRC";
  o.max_io_worker_num = workers;
  o.enable_head_crc = true;
  o.enable_data_crc = true;
  o.data_crc_method = "sample";
  o.max_send_sge = 10;
  o.max_rndv_sge = 18;
  o.io_conn_timeout_s = 5;
  o.domains = {{2, 0, 1, 1024}, {1, 0, 0, 4096}};
  o.xrc_mem = 1 << 20;
  o.rc_mem = 3 << 20;
  o.tcp_mem = 64 << 10;
  return o;
}

// Installs a fresh FakeTransport that reports into `record`; the library's
// clear deletes it.
inline FakeTransport* InstallFakeTransport(FakeTransportRecord* record) {
  auto* fake = new FakeTransport(record);
  TransportInterface::SetMockPtr(fake);
  return fake;
}

class NetStartFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    GlobalClear();
    TransportInterface::Clear();
    BufInterface::Clear();
    LoggerInterface::Clear();
    g_net_option = NetOption();  // other cases read the defaults
  }

  // Starts the library over a new fake; fails the case when it does not
  // start.
  FakeTransport* Start(const InitNetOption& options = SmallNetOptions()) {
    FakeTransport* fake = InstallFakeTransport(&record_);
    const common::Error err = GlobalInit(options);
    EXPECT_TRUE(err.ok()) << err;
    return fake;
  }

  FakeTransportRecord record_;
};

}  // namespace zelbo::tolm::network::test
