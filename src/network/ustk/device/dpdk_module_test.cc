/*
 * Loads the DPDK device module on in-memory ring ports and checks what the load leaves behind:
 * packet pools, queue layout, flow rules, link reports and log lines. Most tests configure the
 * stack, add ports and then call dpdk_load_module. They read the results from the shared CONFIG,
 * the pool tables, DPDK's lookup by pool name, and the log and flow captures. Hooks and settings
 * must be in place before the step that uses them, which is the load for link checks and the
 * adding of a port for kernel sharing. Failure cases also check that pools are gone and started
 * ports are stopped. The last part builds a real tap interface, so that a port can take its
 * address and mtu from the kernel.
 */
#include "network/ustk/device/dpdk_module.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <rte_mempool.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/device/io_module.h"
#include "network/ustk/device/ustk_wybuf.h"
#include "network/ustk/testing/eal.h"
#include "network/ustk/testing/flow_capture.h"
#include "network/ustk/testing/port_setup.h"
#include "network/ustk/testing/ring_port.h"
#include "network/ustk/wybuf/testing/wybuf_env.h"

namespace zelbo::tolm::network::ustk {
namespace {

// Returns 0, so the query counts as answered and the down state comes from the link itself, not
// from a failed call.
int LinkAlwaysDown(uint16_t, rte_eth_link* link) {
  *link = {};
  link->link_status = RTE_ETH_LINK_DOWN;
  return 0;
}

using DpdkModuleTest = test::PortSetupTest;

// One input pair (mtu, tx_zero_copy) and the pools it must lead to: the receive pool's name and
// element size, and whether a transmit data pool exists.
struct MtuCase {
  const char* name;
  int mtu;
  uint8_t tx_zero_copy;
  const char* rx_pool;
  uint32_t rx_element;
  bool data_pool;
};
// Test names show the case by name.
void PrintTo(const MtuCase& c, std::ostream* os) { *os << c.name; }

class DpdkModuleMtuTest : public DpdkModuleTest, public ::testing::WithParamInterface<MtuCase> {};

TEST_P(DpdkModuleMtuTest, PoolsFollowTheMtuAndTheCopyMode) {
  if (IsSkipped()) return;
  const MtuCase& c = GetParam();
  Configure(1);
  CONFIG.mtu = c.mtu;
  CONFIG.tx_zero_copy = c.tx_zero_copy;
  ASSERT_EQ(AddPort("ring0", 1), 0);
  ASSERT_EQ(CONFIG.eth_nums, 1);
  EXPECT_EQ(CONFIG.eths[0].ip_addr, inet_addr("10.66.0.1"));
  EXPECT_EQ(CONFIG.eths[0].flags, ETH_FLAG_ACTIVE);

  // The receive pool is chosen from the mtu as configured, before the cap checked at the end: with
  // 1501 the jumbo pool is built although CONFIG.mtu ends at 1500.
  ASSERT_EQ(dpdk_load_module(), 0);
  rte_mempool* rx = rte_mempool_lookup(c.rx_pool);
  ASSERT_NE(rx, nullptr);
  EXPECT_EQ(rx, pktmbuf_rx_pool[0][0]);
  EXPECT_EQ(rx->elt_size, c.rx_element);
  EXPECT_EQ(rx->cache_size, 64u);
  EXPECT_EQ(wybuf_get_mbuf(rx->pool_data) == nullptr, true) << "the ring lives outside the area";

  const int core = cpus_[0];
  rte_mempool* hdr = rte_mempool_lookup(CoreName("mbuf_pool_tx-%d", core).c_str());
  ASSERT_NE(hdr, nullptr);
  // The mempool library rounds an element's size up to a multiple of 8, so the constant is rounded
  // the same way before comparing.
  EXPECT_EQ(hdr->elt_size, RTE_ALIGN_CEIL(kTxHdrElementSize, 8u));
  EXPECT_EQ(rte_mempool_lookup(CoreName("mbuf_pool_tx_data-%d", core).c_str()) != nullptr, c.data_pool);
  EXPECT_NE(rte_mempool_lookup(CoreName("mbuf_tx_payload-%d", core).c_str()), nullptr);
  rte_mempool* snd = rte_mempool_lookup(CoreName("mbuf_snd_seg-%d", core).c_str());
  ASSERT_NE(snd, nullptr);
  EXPECT_EQ(snd->size, 65536u);
  // One thread at a time may put and one may get with these flags. The mask drops other flags that
  // the library may set by itself.
  EXPECT_EQ(snd->flags & (RTE_MEMPOOL_F_SP_PUT | RTE_MEMPOOL_F_SC_GET), RTE_MEMPOOL_F_SP_PUT | RTE_MEMPOOL_F_SC_GET);
  EXPECT_EQ(CONFIG.mtu, 1500) << "a port without segmentation offload caps the mtu";
}

// 1500 and 1501 stand on either side of the step to the jumbo pool. The case names become part of
// the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Mtu, DpdkModuleMtuTest,
                         ::testing::Values(MtuCase{"Standard", 1500, 0, "mbuf_pool_rx-0-0", 2304, true},
                                           MtuCase{"JumboZeroCopy", 1501, 1, "jumbombuf_pool_rx-0-0", 9472, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DpdkModuleTest, APortWithoutAMacIsNotRecorded) {
  if (IsSkipped()) return;
  Configure(1);
  test::LogLines log;
  const int port = test::AddRingPort("ring_nomac", 1, 0);
  ASSERT_GE(port, 0);
  rte_eth_dev_info info{};
  ASSERT_EQ(rte_eth_dev_info_get(static_cast<uint16_t>(port), &info), 0);
  // A port with a zero MAC is left out without an error: the call returns 0, and only eth_nums and
  // the log show it. A null info is an error, -1.
  EXPECT_EQ(setup_dpdk_device(static_cast<uint16_t>(port), true, &info), 0);
  EXPECT_EQ(CONFIG.eth_nums, 0);
  EXPECT_EQ(log.Count("mac is 0x00."), 1u);
  EXPECT_EQ(setup_dpdk_device(static_cast<uint16_t>(port), true, nullptr), -1);
}

TEST_F(DpdkModuleTest, ALinkThatStaysDownIsReportedAndTheLoadSucceeds) {
  if (IsSkipped()) return;
  Configure(1);
  // The first hook answers whether a port is shared with the kernel; false keeps this port a plain
  // one.
  const dpdk_module_hooks hooks = {[](const rte_eth_dev_info*) { return false; }, LinkAlwaysDown, 3, 1000};
  dpdk_module_set_hooks(&hooks);
  ASSERT_EQ(AddPort("ring_down", 1), 0);
  test::LogLines log;
  EXPECT_EQ(dpdk_load_module(), 0);
  EXPECT_EQ(log.Count("done"), 1u);
  EXPECT_EQ(log.Count("Port 0 Link Down"), 1u);
  EXPECT_EQ(log.Count("Link Up"), 0u);
}

// At file scope because the link hook has no context argument to carry a counter; set back to 0
// before each load.
int g_link_asks = 0;
int LinkDownCounted(uint16_t port, rte_eth_link* link) {
  ++g_link_asks;
  return LinkAlwaysDown(port, link);
}

// A bounded wait asks the link once a 10 ms pass, then once more for the
// report, and keeps the hooks set before it.
TEST_F(DpdkModuleTest, ABoundedLinkWaitAsksTheLinkOnceAPass) {
  if (IsSkipped()) return;
  struct Case {
    int ms;
    int asks;
  };
  // Passes are the wait divided by 10 ms, rounded up, plus one ask for the report: 25 ms gives 3 +
  // 1 = 4, 10 ms gives 1 + 1 = 2, and 0 ms leaves only the report's ask.
  const Case cases[] = {{0, 1}, {1, 2}, {10, 2}, {25, 4}};
  Configure(1);
  ASSERT_EQ(AddPort("ring_wait", 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    const dpdk_module_hooks hooks = {[](const rte_eth_dev_info*) { return false; }, LinkDownCounted, 90, 100000};
    dpdk_module_set_hooks(&hooks);
    // Set after the hooks: the count below shows that LinkDownCounted is still the function being
    // asked.
    dpdk_module_set_link_wait_ms(c.ms);
    g_link_asks = 0;
    test::LogLines log;
    ASSERT_EQ(dpdk_load_module(), 0);
    EXPECT_EQ(g_link_asks, c.asks);
    EXPECT_EQ(log.Count("Port 0 Link Down"), 1u);
    // The port is added once for all rounds, so the module is unloaded before the next round loads
    // it again.
    dpdk_unload_module();
  }
}

TEST_F(DpdkModuleTest, FewerDeviceQueuesDealTheLayoutAgain) {
  if (IsSkipped()) return;
  // One core with two queues: the layout is dealt before any port is known, and the load has to
  // deal it again for the port's single queue.
  Configure(1, 2);
  ASSERT_EQ(Queues(ustk_layout()[0]), (std::vector<uint16_t>{0, 1}));
  ASSERT_EQ(AddPort("ring_1q", 1), 0);
  ASSERT_EQ(dpdk_load_module(), 0);
  EXPECT_EQ(CONFIG.hwq_num, 1);
  EXPECT_EQ(Queues(ustk_layout()[0]), (std::vector<uint16_t>{0})) << "no core polls a queue the port lacks";
}

TEST_F(DpdkModuleTest, FewerDeviceQueuesThanCoresFailTheLoadAndFreeEveryPool) {
  if (IsSkipped()) return;
  Configure(2);
  ASSERT_EQ(AddPort("ring_short", 1), 0);
  test::LogLines log;
  EXPECT_EQ(dpdk_load_module(), -1);
  EXPECT_EQ(log.Count("nic hw queue num(1) less-than cpu num(2)."), 1u);
  // A lookup by name finds a pool that still exists even if the table's pointer was cleared. A
  // pool left behind would also make a later creation under the same name fail.
  EXPECT_EQ(rte_mempool_lookup("mbuf_pool_rx-0-0"), nullptr);
  EXPECT_EQ(rte_mempool_lookup("mbuf_pool_rx-0-1"), nullptr);
  // Takes the two cores to be numbered one after the other from cpus_[0].
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pktmbuf_tx_hdr_pool[cpus_[0] + i], nullptr);
    EXPECT_EQ(pktmbuf_tx_data_pool[cpus_[0] + i], nullptr);
    EXPECT_EQ(rte_mempool_lookup(CoreName("mbuf_snd_seg-%d", cpus_[0] + i).c_str()), nullptr);
  }
}

TEST_F(DpdkModuleTest, EveryPortGetsTheQueueCountOfThePortWithTheFewest) {
  if (IsSkipped()) return;
  Configure(1, 2);
  ASSERT_EQ(AddPort("ring_two", 2, 1), 0);
  // AddPort gives back the port number, so the second port must be 1.
  ASSERT_EQ(AddPort("ring_one", 1, 2), 1);
  ASSERT_EQ(dpdk_load_module(), 0);
  EXPECT_EQ(CONFIG.hwq_num, 1);
  EXPECT_EQ(Queues(ustk_layout()[0]), (std::vector<uint16_t>{0}));
  for (uint16_t port : {0, 1}) {
    rte_eth_dev_info info{};
    ASSERT_EQ(rte_eth_dev_info_get(port, &info), 0);
    // nb_rx_queues is the number configured, not the number the device could offer, so port 0 must
    // show 1 although it was made with 2.
    EXPECT_EQ(info.nb_rx_queues, 1) << "port " << port << " has no queue that no core polls";
  }
}

TEST_F(DpdkModuleTest, AFailedLoadStopsThePortsItStarted) {
  if (IsSkipped()) return;
  test::FlowCapture capture(true);
  // Only port 1 refuses its rule, so the load fails after port 0 is already running and has to be
  // undone.
  test::FlowCapture::fail_port = 1;
  Configure(1);
  ASSERT_EQ(AddPort("ring_first", 1, 1), 0);
  ASSERT_EQ(AddPort("ring_second", 1, 2), 1);
  test::LogLines log;
  EXPECT_EQ(dpdk_load_module(), -1);
  EXPECT_EQ(log.Count("failed configure rte flow,nic port:1"), 1u);
  EXPECT_EQ(test::FlowCapture::rules.size(), 1u) << "port 0 started with its rule";
  EXPECT_EQ(pktmbuf_rx_pool[0][0], nullptr);
  EXPECT_EQ(rte_mempool_lookup("mbuf_pool_rx-0-0"), nullptr);
  // A started port refuses a new configuration (-EBUSY).
  const rte_eth_conf conf{};
  for (uint16_t port : {0, 1}) EXPECT_EQ(rte_eth_dev_configure(port, 1, 1, &conf), 0) << "port " << port;
}

TEST_F(DpdkModuleTest, MoreQueuesThanTheCoreTablesHoldFailTheLoad) {
  if (IsSkipped()) return;
  // One more than the limit of 128. The port has a single queue, yet the load fails with 129 in
  // its message: the configured count is checked before it could be lowered to the port's.
  Configure(1, kIoMaxQueues + 1);
  ASSERT_EQ(AddPort("ring_wide", 1), 0);
  test::LogLines log;
  EXPECT_EQ(dpdk_load_module(), -1);
  EXPECT_EQ(log.Count("nic hw queue num(129) more than 128."), 1u);
  EXPECT_EQ(rte_mempool_lookup("mbuf_pool_rx-0-0"), nullptr);
}

// Compares addresses slot by slot, since two functions with the same signature could change places
// without a compile error. Needs no port, so it runs without the fixture.
TEST(DpdkModuleTable, SlotsStandInTheirOrder) {
  EXPECT_EQ(current_iomodule_func, &dpdk_module_func);
  const io_module_ops& ops = dpdk_module_func;
  EXPECT_EQ(ops.load_module, dpdk_load_module);
  EXPECT_EQ(ops.init_handle, dpdk_init_handle);
  EXPECT_EQ(ops.attach, dpdk_attach_devices);
  EXPECT_EQ(ops.get_tx_buf, dpdk_get_tx_buf);
  EXPECT_EQ(ops.send_pkts, dpdk_send_pkts);
  EXPECT_EQ(ops.get_rx_buf, dpdk_get_rx_buf);
  EXPECT_EQ(ops.recv_pkts, dpdk_receive_pkts);
  EXPECT_EQ(ops.select, dpdk_select);
  EXPECT_EQ(ops.release_handle, dpdk_release_handle);
  EXPECT_EQ(ops.dev_ctl, dpdk_dev_ctl);
  EXPECT_EQ(ops.link_status, dpdk_port_link_status);
}

// queues[i] and ranges[i] describe rule i, so both lists need the same length. The ranges are TCP
// ports in host byte order, both ends included.
struct RulesCase {
  const char* name;
  bool s_hash;
  std::vector<std::vector<uint16_t>> queues;
  std::vector<std::pair<uint16_t, uint16_t>> ranges;
};
// Test names show the case by name.
void PrintTo(const RulesCase& c, std::ostream* os) { *os << c.name; }

class DpdkModuleRulesTest : public DpdkModuleTest, public ::testing::WithParamInterface<RulesCase> {};

TEST_P(DpdkModuleRulesTest, EachCoresRuleFollowsItsLayoutEntry) {
  if (IsSkipped()) return;
  const RulesCase& c = GetParam();
  test::FlowCapture capture(true);
  Configure(2, 4);
  CONFIG.s_hash = c.s_hash;
  // Configure has already dealt the layout, so it is dealt again for the changed s_hash to take
  // effect.
  ASSERT_EQ(ustk_hwq_and_tcp_port_assign(), 0);
  ASSERT_EQ(AddPort("ring_4q", 4), 0);
  ASSERT_EQ(dpdk_load_module(), 0);
  EXPECT_EQ(test::FlowCapture::isolated, (std::vector<uint16_t>{0}));
  // Must stop the test on a mismatch, as the loop indexes the captured rules by the expected
  // count.
  ASSERT_EQ(test::FlowCapture::rules.size(), c.queues.size());
  for (size_t i = 0; i < c.queues.size(); ++i) {
    const test::CapturedRule& r = test::FlowCapture::rules[i];
    EXPECT_EQ(r.queues, c.queues[i]) << i;
    // A flow rule's range runs from its spec to its last value, both in network byte order.
    EXPECT_EQ(ntohs(r.tcp_spec.hdr.dst_port), c.ranges[i].first) << i;
    EXPECT_EQ(ntohs(r.tcp_last.hdr.dst_port), c.ranges[i].second) << i;
    EXPECT_EQ(r.types, 0x3Cu) << "a ring port answers no hash query";
  }
}

// Two cores share four queues in turn, so core 0 gets 0 and 2. The 2048 ports from 30720 to 32767
// are halved: 30720 + 1024 - 1 = 31743 ends the first range. With s_hash a single rule spans all
// queues and ports.
INSTANTIATE_TEST_SUITE_P(
    Steering, DpdkModuleRulesTest,
    ::testing::Values(RulesCase{"PerCore", false, {{0, 2}, {1, 3}}, {{30720, 31743}, {31744, 32767}}},
                      RulesCase{"SHash", true, {{0, 1, 2, 3}}, {{30720, 32767}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DpdkModuleTest, TheRteFlowSettingSkipsIsolationAndRules) {
  if (IsSkipped()) return;
  test::FlowCapture capture(true);
  // Written before Configure, which reads it into CONFIG.
  WriteMainConf("rte_flow = \"disable\";");
  Configure(1);
  EXPECT_EQ(CONFIG.rte_flow_off, 1);
  ASSERT_EQ(AddPort("ring_noflow", 1), 0);
  ASSERT_EQ(dpdk_load_module(), 0);
  EXPECT_TRUE(test::FlowCapture::isolated.empty());
  EXPECT_TRUE(test::FlowCapture::rules.empty());
}

// A tap interface in a network namespace of this thread's own, with a known
// MAC, address and mtu; both go when the process ends.
class KernelInterface {
 public:
  // Empty when it cannot be made; `why` then names what is missing.
  bool Make(const char* name, uint8_t mac_last_byte, const char* ip, const char* mask, int mtu, std::string* why) {
    // The checks that change nothing come first: unshare moves the calling thread to a new
    // namespace, and nothing here moves it back.
    if (geteuid() != 0) return Fail("root (CAP_NET_ADMIN)", why);
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return Fail("/dev/net/tun", why);
    if (unshare(CLONE_NEWNET) != 0) return Fail("a network namespace of its own (unshare)", why);
    // Both descriptors are opened after unshare, so the tap and the ioctl calls belong to the new
    // namespace.
    tun_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (tun_ < 0 || sock_ < 0) return Fail("a tap device", why);
    // The fields of ifreq other than the name share one union, so each ioctl must run before the
    // next field is written; the name stays valid throughout.
    ifreq req{};
    snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", name);
    req.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (ioctl(tun_, TUNSETIFF, &req) != 0) return Fail("a tap device (TUNSETIFF)", why);
    req.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    // A first byte of 0x02 marks a locally administered unicast address.
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, mac_last_byte};
    memcpy(req.ifr_hwaddr.sa_data, mac, sizeof(mac));
    bool ok = ioctl(sock_, SIOCSIFHWADDR, &req) == 0;
    auto* in = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = inet_addr(ip);
    ok = ok && ioctl(sock_, SIOCSIFADDR, &req) == 0;
    // The mask follows the address because setting an address gives it the default mask of its
    // class, which for 10.x would be 255.0.0.0.
    in->sin_addr.s_addr = inet_addr(mask);
    ok = ok && ioctl(sock_, SIOCSIFNETMASK, &req) == 0;
    req.ifr_mtu = mtu;
    ok = ok && ioctl(sock_, SIOCSIFMTU, &req) == 0;
    return ok || Fail("interface settings", why);
  }
  // The tap is not persistent, so closing its descriptor removes it; the object must outlive the
  // AddPort calls that look for the interface.
  ~KernelInterface() {
    if (tun_ >= 0) close(tun_);
    if (sock_ >= 0) close(sock_);
  }

 private:
  // Gives false so that callers can return it directly; after `ok ||` it runs, and writes the
  // reason, only on failure.
  static bool Fail(const char* what, std::string* why) {
    *why = std::string("needs ") + what;
    return false;
  }
  int tun_ = -1;
  int sock_ = -1;
};

TEST_F(DpdkModuleTest, KernelSharedPortsTakeTheirInterfaceByMac) {
  if (IsSkipped()) return;
  KernelInterface tap;
  std::string why;
  if (!tap.Make("ustkt0", 7, "10.88.0.2", "255.255.255.0", 9000, &why)) GTEST_SKIP() << why;
  Configure(1);
  // Set before the ports are added: this test never loads the module, so everything checked below
  // is filled in by AddPort.
  const dpdk_module_hooks hooks = {[](const rte_eth_dev_info*) { return true; }, nullptr, 90, 100000};
  dpdk_module_set_hooks(&hooks);

  ASSERT_EQ(AddPort("ring_shared", 1, 7), 0);
  // No interface has a MAC ending in 8, so this port is still recorded, but with an empty name and
  // zero addresses.
  ASSERT_EQ(AddPort("ring_alone", 1, 8), 1);
  ASSERT_EQ(CONFIG.eth_nums, 2);
  const eth_entry& shared = CONFIG.eths[0];
  EXPECT_STREQ(shared.dev_name, "ustkt0");
  EXPECT_EQ(shared.ip_addr, inet_addr("10.88.0.2"));
  EXPECT_EQ(shared.netmask, inet_addr("255.255.255.0"));
  EXPECT_EQ(shared.vlan_id, 0);
  EXPECT_EQ(shared.flags, ETH_FLAG_ACTIVE | ETH_FLAG_KERNEL_SHARED);
  EXPECT_EQ(CONFIG.mtu, 9000) << "the kernel's mtu wins";

  const eth_entry& alone = CONFIG.eths[1];
  EXPECT_STREQ(alone.dev_name, "");
  EXPECT_EQ(alone.ip_addr, 0u);
  EXPECT_EQ(alone.netmask, 0u);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
