#include "network/ustk/device/driver_guard.h"

#include <gtest/gtest.h>
#include <rte_bus_vdev.h>
#include <rte_ethdev.h>
#include <rte_interrupts.h>
#include <rte_mbuf.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/testing/temp_dir.h"
#include "network/ustk/testing/eal.h"

namespace zelbo::tolm::network::ustk {
namespace {

using namespace std::chrono_literals;

class DriverGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::StartEal());
    dir_ = zelbo::tolm::test::MakeTempDir("ustk-guard");
  }
  void TearDown() override {
    if (!dir_.empty()) zelbo::tolm::test::RemoveTempDir(dir_);
  }
  std::string dir_;
};

// A memif port of this process and its peer, a client port on the same
// socket, with one queue each way.
class MemifLinkTest : public DriverGuardTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DriverGuardTest::SetUp());
    pool_ = rte_pktmbuf_pool_create("guard_rx", 2048, 128, 0, RTE_MBUF_DEFAULT_BUF_SIZE, SOCKET_ID_ANY);
    ASSERT_NE(pool_, nullptr);
    const std::string sock = "socket=" + dir_ + "/memif.sock,socket-abstract=no";
    ASSERT_EQ(rte_vdev_init("net_memif_gs", ("role=server,id=7," + sock).c_str()), 0);
    ASSERT_EQ(rte_vdev_init("net_memif_gc", ("role=client,id=7," + sock).c_str()), 0);
    ASSERT_EQ(rte_eth_dev_get_port_by_name("net_memif_gs", &server_), 0);
    ASSERT_EQ(rte_eth_dev_get_port_by_name("net_memif_gc", &client_), 0);
    for (uint16_t port : {server_, client_}) {
      rte_eth_conf conf{};
      ASSERT_EQ(rte_eth_dev_configure(port, 1, 1, &conf), 0);
      ASSERT_EQ(rte_eth_rx_queue_setup(port, 0, 512, SOCKET_ID_ANY, nullptr, pool_), 0);
      ASSERT_EQ(rte_eth_tx_queue_setup(port, 0, 512, SOCKET_ID_ANY, nullptr), 0);
    }
  }
  void TearDown() override {
    HoldNextGuardedCallback(nullptr);
    ForgetMemifClients();
    // A test that ended early leaves its ports started. Ports stop and go
    // where their driver's callbacks run, as the stack's do.
    if (started_) {
      for (uint16_t port : {client_, server_}) StopDriverPort(port);
    }
    for (const char* name : {"net_memif_gc", "net_memif_gs"}) Remove(name);
    if (pool_ != nullptr) rte_mempool_free(pool_);
    DriverGuardTest::TearDown();
  }
  static int Remove(const char* name) {
    auto uninit = [name] { return rte_vdev_uninit(name); };
    return RunOnDriverThread(uninit);
  }
  bool WaitLink(uint16_t port, int status) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      rte_eth_link link{};
      if (rte_eth_link_get_nowait(port, &link) == 0 && link.link_status == status) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  rte_mempool* pool_ = nullptr;
  uint16_t server_ = 0;
  uint16_t client_ = 0;
  bool started_ = false;
};

// The peer comes and goes fifty times while a core receives on the
// server's port without pause: the driver's registrations (its listening
// socket, each connection's control channel) are the guard's, every
// departure hands them back, and no receive meets the departed peer's
// unmapped rings (without the guard the core dies of a SIGSEGV).
TEST_F(MemifLinkTest, APeerThatComesAndGoesNeverLeavesAReceiveOnItsRings) {
  // The server's listening socket is registered when the port is made.
  const int before = GuardedCallbacks();
  EXPECT_GE(before, 1);
  ASSERT_EQ(StartDriverPort(server_), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> bursts{0};
  std::thread core([&] {
    rte_mbuf* got[32];
    while (!stop.load()) {
      if (!EnterDriverBurst(5)) continue;
      const uint16_t n = rte_eth_rx_burst(server_, 0, got, 32);
      LeaveDriverBurst(5);
      rte_pktmbuf_free_bulk(got, n);
      bursts.fetch_add(1);
    }
  });
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(StartDriverPort(client_), 0);
    ASSERT_TRUE(WaitLink(server_, RTE_ETH_LINK_UP)) << round;
    ASSERT_TRUE(WaitLink(client_, RTE_ETH_LINK_UP)) << round;
    EXPECT_EQ(GuardedCallbacks(), before + 2) << "a control channel on each side";
    ASSERT_EQ(StopDriverPort(client_), 0);
    ASSERT_TRUE(WaitLink(server_, RTE_ETH_LINK_DOWN)) << round;
  }
  const long seen = bursts.load();
  stop.store(true);
  core.join();
  EXPECT_GT(seen, 50);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (GuardedCallbacks() != before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(GuardedCallbacks(), before) << "the departures handed back their channels";
  ASSERT_EQ(StopDriverPort(server_), 0);
}

// The server leaves (its port stops and closes the client's control
// channel, as a killed server's end does) and comes back on the same
// socket while a core receives on the client's port: the watched client
// attaches again by itself (the driver dials only when its port starts),
// also when the server stays away past the first try, and the core's
// receives go on.
TEST_F(MemifLinkTest, AWatchedClientAttachesAgainToAServerThatCameBack) {
  EXPECT_TRUE(MemifClientPort(client_));
  EXPECT_FALSE(MemifClientPort(server_));
  ASSERT_EQ(StartDriverPort(server_), 0);
  ASSERT_EQ(StartDriverPort(client_), 0);
  started_ = true;
  WatchMemifClient(client_);
  ASSERT_TRUE(WaitLink(client_, RTE_ETH_LINK_UP));
  std::atomic<bool> stop{false};
  std::atomic<long> bursts{0};
  std::thread core([&] {
    rte_mbuf* got[32];
    while (!stop.load()) {
      if (!EnterPortBurst(6, client_)) continue;
      const uint16_t n = rte_eth_rx_burst(client_, 0, got, 32);
      LeaveDriverBurst(6);
      rte_pktmbuf_free_bulk(got, n);
      bursts.fetch_add(1);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& core;
    ~Join() {
      stop.store(true);
      core.join();
    }
  } join{stop, core};
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(StopDriverPort(server_), 0);
    ASSERT_TRUE(WaitLink(client_, RTE_ETH_LINK_DOWN)) << round;
    if (round == 1) std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(StartDriverPort(server_), 0);
    ASSERT_TRUE(WaitLink(client_, RTE_ETH_LINK_UP)) << round;
    ASSERT_TRUE(WaitLink(server_, RTE_ETH_LINK_UP)) << round;
  }
  const long at = bursts.load();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (bursts.load() == at && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_GT(bursts.load(), at) << "receives go on once attached";
}

// Set while the held callback waits; the removal's end lets it go.
std::atomic<bool> g_held{false};
std::atomic<bool> g_removed{false};

// The peer leaves and this port is removed right away, while the driver's
// callback for the departure is about to run (held there, as a loaded
// machine holds the framework's thread): removed where the callbacks run,
// the port goes after that callback, never under it (removed from this
// thread, the held callback ran on the freed device: a SIGSEGV).
TEST_F(MemifLinkTest, APortRemovedAsItsPeerLeavesIsNeverFreedUnderItsDriversCallback) {
  ASSERT_EQ(StartDriverPort(server_), 0);
  ASSERT_EQ(StartDriverPort(client_), 0);
  started_ = true;
  ASSERT_TRUE(WaitLink(server_, RTE_ETH_LINK_UP));
  ASSERT_TRUE(WaitLink(client_, RTE_ETH_LINK_UP));
  g_held = false;
  g_removed = false;
  HoldNextGuardedCallback([] {
    g_held.store(true);
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (!g_removed.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  });
  // The client's departure reaches the server's control channel.
  ASSERT_EQ(StopDriverPort(client_), 0);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!g_held.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(g_held.load());
  EXPECT_EQ(StopDriverPort(server_), 0);
  EXPECT_EQ(Remove("net_memif_gs"), 0);
  g_removed.store(true);
  started_ = false;
  uint16_t gone = 0;
  EXPECT_NE(rte_eth_dev_get_port_by_name("net_memif_gs", &gone), 0);
}

struct Watch {
  int fd = -1;
  std::atomic<bool> core_inside{false};
  std::atomic<bool> in_callback{false};
  std::atomic<int> calls{0};
  std::atomic<int> overlaps{0};
  // Set: a callback, once counted, stays in until `release`.
  std::atomic<bool> hold{false};
  std::atomic<bool> release{false};
  // The last thing a callback does.
  std::atomic<int> returned{0};
};

void Callback(void* p) {
  auto* w = static_cast<Watch*>(p);
  uint64_t v = 0;
  if (::read(w->fd, &v, sizeof(v)) != sizeof(v)) return;
  w->in_callback.store(true);
  // The departing peer's unmapping takes a while; the core stays out.
  for (int i = 0; i < 20; ++i) {
    if (w->core_inside.load()) w->overlaps.fetch_add(1);
    std::this_thread::sleep_for(100us);
  }
  w->in_callback.store(false);
  w->calls.fetch_add(1);
  if (w->hold.load()) {
    while (!w->release.load()) std::this_thread::yield();
  }
  w->returned.fetch_add(1);
}

// A core bursting without pause and a callback run twenty times: never
// both at once, and the core's bursts go on between the callbacks.
TEST_F(DriverGuardTest, ACallbackNeverRunsWhileACoreIsInsideABurst) {
  Watch w;
  w.fd = ::eventfd(0, EFD_NONBLOCK);
  ASSERT_GE(w.fd, 0);
  rte_intr_handle* handle = rte_intr_instance_alloc(RTE_INTR_INSTANCE_F_PRIVATE);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(rte_intr_fd_set(handle, w.fd), 0);
  ASSERT_EQ(rte_intr_type_set(handle, RTE_INTR_HANDLE_EXT), 0);
  const int before = GuardedCallbacks();
  ASSERT_EQ(RegisterGuardedCallback(handle, Callback, &w), 0);
  EXPECT_EQ(GuardedCallbacks(), before + 1);

  std::atomic<bool> stop{false};
  std::atomic<long> bursts{0};
  std::thread core([&] {
    while (!stop.load()) {
      if (!EnterDriverBurst(3)) continue;
      w.core_inside.store(true);
      if (w.in_callback.load()) w.overlaps.fetch_add(1);
      for (int i = 0; i < 200; ++i) asm volatile("" ::: "memory");
      w.core_inside.store(false);
      LeaveDriverBurst(3);
      bursts.fetch_add(1);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const long at = bursts.load();
    const uint64_t one = 1;
    ASSERT_EQ(::write(w.fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (w.calls.load() <= i && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(w.calls.load(), i + 1);
    while (bursts.load() == at && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  }
  stop.store(true);
  core.join();
  EXPECT_EQ(w.overlaps.load(), 0);
  EXPECT_GT(bursts.load(), 20);

  // A callback counted may not have returned yet (a loaded machine stops
  // its thread there for a while): held there, the unregistration is
  // refused for now and the entry stays; once it returned, the entry goes.
  // The watch and the descriptor outlive the callback.
  w.hold.store(true);
  const uint64_t one = 1;
  ASSERT_EQ(::write(w.fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (w.calls.load() <= 20 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(w.calls.load(), 21);
  int rc = rte_intr_callback_unregister(handle, Callback, &w);
  EXPECT_EQ(rc, -EAGAIN) << "the callback still runs";
  EXPECT_EQ(GuardedCallbacks(), before + 1);
  w.release.store(true);
  while (rc == -EAGAIN && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
    rc = rte_intr_callback_unregister(handle, Callback, &w);
  }
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(w.returned.load(), 21) << "taken only once the callback returned";
  EXPECT_EQ(GuardedCallbacks(), before);
  rte_intr_instance_free(handle);
  ::close(w.fd);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
