#include "network/mempool/proxy_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "network/mempool/memory_register.h"
#include "network/testing/fake_network_start.h"

namespace zelbo::tolm::network::mempool {
namespace {

using test::FakeOp;
using test::FakeTransport;
using test::NetStartFixture;

class NetProxyPool : public NetStartFixture {};

TEST_F(NetProxyPool, SecondInitKeepsThePool) {
  ProxyPool pool;
  ASSERT_EQ(pool.Init(1 << 20), 0);
  void* base = pool.base();
  EXPECT_EQ(pool.Init(2 << 20), 0);
  EXPECT_EQ(pool.base(), base);
  EXPECT_EQ(pool.size(), 1 << 20);
  pool.Clear();
  EXPECT_FALSE(pool.inited());
  EXPECT_EQ(pool.size(), 1 << 20);
}

TEST_F(NetProxyPool, BeforeInitNoTransportCall) {
  FakeTransport* fake = InstallFakeTransport(&record_);
  ProxyPool pool;
  EXPECT_EQ(pool.RegisterMemory(), -11808);
  pool.UnRegisterMemory();
  pool.Clear();
  EXPECT_EQ(fake->calls(FakeOp::kRegisterMems), 0);
  EXPECT_EQ(fake->calls(FakeOp::kUnRegisterMems), 0);
}

TEST_F(NetProxyPool, RegisterWithoutTransportIsRefused) {
  ASSERT_EQ(TransportInterface::Get(), nullptr);
  ProxyPool pool;
  ASSERT_EQ(pool.Init(1 << 20), 0);
  EXPECT_EQ(pool.RegisterMemory(), -11839);
  pool.UnRegisterMemory();  // only logged
  pool.Clear();
  char range[8192];
  EXPECT_EQ(Register(range, sizeof(range), 0x2), -11839);
  EXPECT_EQ(UnRegister(range, 0), -11839);
}

TEST_F(NetProxyPool, RangesUnregisterByAddressOldestFirst) {
  Start();
  alignas(4096) static char range[4096];
  ASSERT_EQ(Register(range, 4096, 0x2), 0);
  ASSERT_EQ(Register(range, 4096, 0x8), 0);
  const std::vector<MRInfo> infos = Registrations();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_NE(infos[0].mr_id, infos[1].mr_id);

  EXPECT_EQ(UnRegister(range, 8192), -11820) << "a length that differs matches nothing";
  EXPECT_EQ(Registrations().size(), 2u);
  ASSERT_EQ(UnRegister(range, 0), 0);
  EXPECT_EQ(record_.Unregistered().back(), infos[0].mr_id) << "the older record goes first";
  ASSERT_EQ(UnRegister(range, 4096), 0);
  EXPECT_EQ(record_.Unregistered().back(), infos[1].mr_id);
  EXPECT_EQ(UnRegister(range, 0), -11820);

  EXPECT_EQ(Register(range, 100, 0x2), -11809) << "the transport refuses a short range";
  EXPECT_TRUE(Registrations().empty());
  EXPECT_TRUE(RegisterMemory(range, 4096, 0x2).ok());
  EXPECT_TRUE(UnRegisterMemory(range, 4096).ok());
  EXPECT_EQ(UnRegisterMemory(range, 4096).Code(), -11820);
}

}  // namespace
}  // namespace zelbo::tolm::network::mempool
