/*
 * Checks the merging of kernel ARP and route files into the hash tables, the lookups over them,
 * and the data-plane commands. The fixture registers two ports and points the readers at files in
 * a temporary directory; a test writes kernel lines, runs a sync and then looks at buckets,
 * lookups, CONFIG and captured log lines. The command tests build ustk_manager objects by hand and
 * drive them directly or from a thread that plays the core. CONFIG, the file paths, the command
 * slots and g_ustk outlive a test, so they are put back at its end.
 */
#include "network/ustk/ip/neighbour.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/testing/eal.h"
#include "network/ustk/testing/kernel_files.h"

namespace zelbo::tolm::network::ustk {
namespace {

// Two stack ports, eth0 (port 0, 10.0.0.1) and eth1 (port 1, 10.1.0.1),
// and kernel files the test writes.
class NeighbourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::StartEal());
    dir_ = zelbo::tolm::test::MakeTempDir("ustk-neigh");
    test::AddPortEntry("eth0", 0, "10.0.0.1");
    test::AddPortEntry("eth1", 1, "10.1.0.1");
    InitARPTable();
    init_neighbour();
    // From here on a sync reads the test's own files, so results do not depend on the ARP and
    // route tables of the machine.
    neighbour_set_files((dir_ + "/arp").c_str(), (dir_ + "/route").c_str());
  }
  // The port count returns to zero before the next SetUp adds its two ports, and the gateway
  // pointer is cleared because one test aims it at a local variable.
  void TearDown() override {
    destory_neighbour();
    DestoryARPTable();
    neighbour_set_files(nullptr, nullptr);
    sys_dpcmd_unregister_all();
    CONFIG.gateway = nullptr;
    CONFIG.eth_nums = 0;
    zelbo::tolm::test::RemoveTempDir(dir_);
  }
  void WriteArp(const std::string& lines) { test::WriteKernelArp(dir_ + "/arp", lines); }
  void WriteRoutes(const std::vector<std::vector<const char*>>& routes) {
    test::WriteKernelRoutes(dir_ + "/route", routes);
  }
  // Lists the prefixes in chain order, which is the order a lookup meets them. The address is
  // compared because different destinations can share a bucket.
  static std::vector<int> Prefixes(const char* dst) {
    std::vector<int> out;
    for (auto* n = neigh_route_bucket(neigh_bucket(inet_addr(dst))); n != nullptr; n = n->next) {
      if (n->route.daddr == inet_addr(dst)) out.push_back(n->route.prefix);
    }
    return out;
  }
  static std::string Mac(uint32_t ip) {
    uint8_t* mac = nullptr;
    if (find_mac_from_ip(ip, &mac) != 0) return "none";
    // Six pairs of digits, five colons and the terminator make 18 bytes.
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
  }

  std::string dir_;
};

TEST_F(NeighbourTest, CompleteKernelEntriesAreMergedOnceAndUpdatedInPlace) {
  // The third column holds the flags: 0x2 marks a complete entry, 0x0 one still without a MAC. The
  // second sync reads the same file, so a single log line shows that the entry was found again and
  // not added twice.
  WriteArp(
      "10.0.0.7         0x1         0x2         02:00:00:00:00:07     *        eth0\n"
      "10.0.0.8         0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "garbage\n");
  test::LogLines log;
  sync_arp_neighbour();
  sync_arp_neighbour();
  EXPECT_EQ(log.Count("add new arp entry"), 1u);
  EXPECT_EQ(Mac(inet_addr("10.0.0.7")), "02:00:00:00:00:07");
  EXPECT_EQ(Mac(inet_addr("10.0.0.8")), "none") << "incomplete entries are not learnt";

  WriteArp("10.0.0.7         0x1         0x2         02:00:00:00:00:77     *        eth0\n");
  sync_arp_neighbour();
  EXPECT_EQ(log.Count("mac:02:00:00:00:00:77, old: 02:00:00:00:00:07"), 1u);
  EXPECT_EQ(Mac(inet_addr("10.0.0.7")), "02:00:00:00:00:77");
}

TEST_F(NeighbourTest, RoutesToOneDestinationStandByDecreasingPrefixWithoutDuplicates) {
  // The prefixes arrive as 8, 24, 24 and 16 and must stand as 24, 16, 8, so insertion has to sort
  // and drop the repeat. No port named lo is registered.
  WriteRoutes({{"eth0", "10.0.0.0", "0.0.0.0", "255.0.0.0"},
               {"eth0", "10.0.0.0", "0.0.0.0", "255.255.255.0"},
               {"eth0", "10.0.0.0", "0.0.0.0", "255.255.255.0"},
               {"eth1", "10.0.0.0", "0.0.0.0", "255.255.0.0"},
               {"lo", "127.0.0.0", "0.0.0.0", "255.0.0.0"}});
  sync_route_neighbour();
  EXPECT_EQ(Prefixes("10.0.0.0"), (std::vector<int>{24, 16, 8}));
  EXPECT_EQ(Prefixes("127.0.0.0"), std::vector<int>{}) << "not a stack port";
  sync_route_neighbour();
  EXPECT_EQ(Prefixes("10.0.0.0"), (std::vector<int>{24, 16, 8})) << "read again, nothing added";

  int nif = -1;
  // A mark that the lookup must overwrite with 0, since the matching route has no gateway.
  uint32_t gw = 7;
  find_outif_from_ip(inet_addr("10.0.0.9"), 0, &nif, &gw);
  EXPECT_EQ(nif, 0) << "the /24 comes first";
  EXPECT_EQ(gw, 0u);
  nif = -1;
  // The source belongs to eth1, so its /16 wins although the /24 through eth0 stands earlier in
  // the chain.
  find_outif_from_ip(inet_addr("10.0.0.9"), inet_addr("10.1.0.1"), &nif, &gw);
  EXPECT_EQ(nif, 1) << "the route leaving from the given address";
}

TEST_F(NeighbourTest, OnlyTheLastDefaultRouteIsTakenAndNeverForAnUnsourcedLookup) {
  WriteRoutes({{"eth0", "0.0.0.0", "10.0.0.253", "0.0.0.0"}, {"eth0", "0.0.0.0", "10.0.0.254", "0.0.0.0"}});
  sync_route_neighbour();
  ASSERT_NE(CONFIG.gateway, nullptr);
  EXPECT_EQ(CONFIG.gateway->gwaddr, inet_addr("10.0.0.254"));
  EXPECT_EQ(Prefixes("0.0.0.0"), std::vector<int>{0});

  // The gateway's MAC, once the kernel knows it, becomes the static entry.
  WriteArp("10.0.0.254       0x1         0x2         02:00:00:00:00:fe     *        eth0\n");
  test::LogLines log;
  sync_arp_neighbour();
  ASSERT_NE(CONFIG.arp_gateway, nullptr);
  EXPECT_EQ(CONFIG.arp_gateway->ip, inet_addr("10.0.0.254"));
  EXPECT_EQ(log.Count("ARP Gateway SET from kernel!"), 1u);

  // A miss reads the kernel table once more, then leaves the outputs alone.
  neighbour_set_files((dir_ + "/arp").c_str(), (dir_ + "/missing").c_str());
  int nif = -1;
  uint32_t gw = 7;
  find_outif_from_ip(inet_addr("192.168.1.1"), 0, &nif, &gw);
  EXPECT_EQ(nif, -1);
  EXPECT_EQ(gw, 7u);
  EXPECT_EQ(log.Count("failed to open the proc/net/route file."), 1u);

  // With a gateway known no default route is added.
  destory_neighbour();
  // An empty route is enough: what matters is that CONFIG.gateway is not null when the same route
  // file is read.
  route_entry configured{};
  CONFIG.gateway = &configured;
  CONFIG.arp_gateway = nullptr;
  init_neighbour();
  neighbour_set_files(nullptr, (dir_ + "/route").c_str());
  sync_route_neighbour();
  EXPECT_EQ(Prefixes("0.0.0.0"), std::vector<int>{});
}

TEST(DataPlaneCommands, SlotsAreTakenOnceAndTheCoreGoesIdleAfterEach) {
  // Static, because a lambda that captures a local cannot convert to the plain function pointer
  // dpcmd_handler.
  static int calls;
  calls = 0;
  const dpcmd_handler count = [](void* arg) { calls += *static_cast<int*>(arg); };
  EXPECT_EQ(sys_dpcmd_register(16, count), -1);
  EXPECT_EQ(sys_dpcmd_register(0, count), 0);
  EXPECT_EQ(sys_dpcmd_register(0, count), -1);
  ustk_manager ustk{};
  int three = 3;
  ustk.dp_cmd = 0;
  pal_dpcmd_process(&ustk, 0, &three);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(ustk.dp_cmd.load(), kDpCmdIdle);
  // 63 is below the idle mark but has no slot, so nothing runs and the core must still go idle.
  ustk.dp_cmd = 63;
  pal_dpcmd_process(&ustk, 63, &three);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(ustk.dp_cmd.load(), kDpCmdIdle);
  sys_dpcmd_unregister_all();
}

// Cores 200 to 202: one whose loop turns, one ready but stalled, one whose
// slot another command holds. The measurement ends after its time-out with
// what the turning core wrote, and nothing is left for the others to run.
TEST(DataPlaneCommands, CpuUsageGivesUpOnCoresThatDoNotRunTheirLoop) {
  ASSERT_EQ(sys_dpcmd_register(kDpCmdCpuUsage, [](void* arg) { *static_cast<uint32_t*>(arg) = 4242; }), 0);
  static ustk_manager turning{}, stalled{}, busy{};
  for (ustk_manager* m : {&turning, &stalled, &busy}) {
    m->ready = 1;
    m->dp_cmd.store(kDpCmdIdle);
  }
  constexpr uint8_t kOtherCommand = 1;
  busy.dp_cmd.store(kOtherCommand);
  g_ustk[200] = &turning;
  g_ustk[201] = &stalled;
  g_ustk[202] = &busy;
  test::LogLines log;
  std::atomic<bool> stop{false};
  // Plays a core's loop. The command is claimed by exchanging it for kDpCmdTaken before it runs,
  // so a command withdrawn in between is not performed.
  std::thread loop([&] {
    while (!stop) {
      uint8_t cmd = turning.dp_cmd.load();
      if (cmd != kDpCmdIdle && cmd != kDpCmdTaken && turning.dp_cmd.compare_exchange_strong(cmd, kDpCmdTaken)) {
        pal_dpcmd_process(&turning, cmd, turning.dp_cmd_arg);
      }
    }
  });
  uint32_t usage[kUstkMaxCores];
  // 7 marks the outputs that no core wrote.
  for (uint32_t& u : usage) u = 7;
  const auto begin = std::chrono::steady_clock::now();
  // Two cores give no answer: 201 never takes its command and 202 is occupied. The five-second
  // bound is loose so that a slow machine still passes.
  EXPECT_EQ(pal_get_cpu_usage(usage, 50), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  stop = true;
  loop.join();
  EXPECT_EQ(usage[200], 4242u);
  EXPECT_EQ(usage[201], 7u);
  EXPECT_EQ(usage[202], 7u);
  EXPECT_EQ(stalled.dp_cmd.load(), kDpCmdIdle) << "withdrawn: a later loop turn writes nothing";
  EXPECT_EQ(busy.dp_cmd.load(), kOtherCommand) << "the other command is not ours to withdraw";
  EXPECT_EQ(log.Count("cpu 201 did not measure its cpu usage within 50 ms"), 1u);
  EXPECT_EQ(log.Count("cpu 202 is busy with another command"), 1u);
  // The managers are gone from the table before another test can look for ready cores.
  for (int cpu : {200, 201, 202}) g_ustk[cpu] = nullptr;
  sys_dpcmd_unregister_all();
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
