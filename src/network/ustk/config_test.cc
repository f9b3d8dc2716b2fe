/*
 * Drives the configuration loader through small text files and checks what it leaves in the
 * process-wide CONFIG, what it returns and what it logs. Fixture cases write files into a
 * temporary directory, load the main file first, and then read the port, route or ARP file that
 * builds on it. Ports are entered by hand before the routes that name them, and routes are set
 * before the ARP table, whose gateway entry depends on the default route. CONFIG outlives a single
 * case, so tear-down unloads it before the directory goes away.
 */
#include "network/ustk/config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "common/testing/temp_dir.h"
#include "network/ustk/base/testing/log_capture.h"

namespace zelbo::tolm::network::ustk {
namespace {

uint32_t NetIp(const char* text) { return inet_addr(text); }

class UstkConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zelbo::tolm::test::MakeTempDir("ustk-config");
    // Cpus 2 and 3 are the source of several expected values below: two cores, at least two
    // hardware queues, and cpu 2 as the fallback for the rpc core.
    CPU_ZERO(&params_.cpus);
    CPU_SET(2, &params_.cpus);
    CPU_SET(3, &params_.cpus);
    // Borrows the buffer of dir_, so dir_ must not be changed after this while params_ is in use.
    params_.conf_dir = dir_.c_str();
  }
  void TearDown() override {
    // Clears what a case loaded or added to CONFIG, ports included; without it the next case would
    // start from these settings.
    UnloadConfiguration();
    zelbo::tolm::test::RemoveTempDir(dir_);
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a loader opens it. An existing file of that name is replaced.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  // The main file with a valid port range and `settings`.
  int Load(const std::string& settings) {
    Write("wytcp.conf", "global = { port_min = 30720; port_max = 32767; " + settings + " };\n");
    return LoadConfiguration(&params_);
  }
  // Ports as the port set-up would leave them.
  void AddPort(const char* name, int ifindex, const char* ip, int prefix, bool active) {
    // Appends at the current count with no bounds check, so a case may add only as many ports as
    // eths holds. Call it after Load(), as the cases here do.
    eth_entry& e = CONFIG.eths[CONFIG.eth_nums++];
    snprintf(e.dev_name, sizeof(e.dev_name), "%s", name);
    e.ifindex = ifindex;
    e.ip_addr = NetIp(ip);
    e.netmask = UstkPrefixToNetmask(prefix);
    e.flags = active ? ETH_FLAG_ACTIVE : 0;
  }

  std::string dir_;
  ustk_init_params params_{};
};

TEST_F(UstkConfigTest, WithoutADirectoryEveryDefaultHolds) {
  // With no directory there are no files to read, so the values below come from the defaults and
  // from the two cpus set up by the fixture.
  params_.conf_dir = nullptr;
  ASSERT_EQ(LoadConfiguration(&params_), 0);
  EXPECT_EQ(CONFIG.num_cores, 2);
  EXPECT_EQ(CONFIG.hwq_num, 2);
  EXPECT_EQ(CONFIG.max_concurrency, 10);
  EXPECT_EQ(CONFIG.rcvbuf_size, 87380);
  EXPECT_EQ(CONFIG.sndbuf_size, 16384);
  EXPECT_EQ(CONFIG.port_min, 30720);
  EXPECT_EQ(CONFIG.port_max, 32767);
  EXPECT_EQ(CONFIG.mtu, 1500);
  EXPECT_EQ(CONFIG.sock_snd_seg, 1048576);
  EXPECT_EQ(CONFIG.nb_tx_mbufs, 8192);
  EXPECT_STREQ(CONFIG.rpc_addr, "/run/ustk/wytcp.sock") << "not a directory every user can write";
  EXPECT_EQ(CONFIG.rpc_allow_remote, 0) << "management over TCP stays on loopback unless enabled";
  EXPECT_EQ(CONFIG.port_file, nullptr);
  EXPECT_EQ(SetARPTable(), 0) << "no ARP file configured";

  cpu_set_t none;
  CPU_ZERO(&none);
  // An empty cpu set gives a core count of 0, which fails the load even though the other settings
  // have defaults.
  params_.cpus = none;
  test::LogLines log;
  EXPECT_EQ(LoadConfiguration(&params_), -1);
  EXPECT_EQ(log.Count("invalid core count:0"), 1u);
  EXPECT_EQ(LoadConfiguration(nullptr), -1);
}

struct ConfigCase {
  const char* settings;
  int rc;
  const char* message;  // a line that must be logged, or null
  // Runs after the load to inspect CONFIG; left empty where a failed load leaves nothing to check.
  std::function<void()> check;
};

TEST_F(UstkConfigTest, MainFileKeysFollowTheirRules) {
  // A bad value meets one of several fates. It may be replaced by the default (rcvbuf 1000 becomes
  // 87380), rounded up to a power of two (a ring size of 5000 becomes 8192), or moved to a limit
  // (mtu 9600 becomes 9000, and queue_num 1 becomes 2 because there are two cores). Others fail
  // the whole load, such as mtu 68, while 69 is accepted.
  const ConfigCase cases[] = {
      {"rcvbuf = 1000;", 0, "invalid rcvbuf_size 1000, using default value:87380",
       [] { EXPECT_EQ(CONFIG.rcvbuf_size, 87380); }},
      {"rcvbuf = 8000000;", 0, "invalid rcvbuf_size 8000000", [] { EXPECT_EQ(CONFIG.rcvbuf_size, 87380); }},
      {"rcvbuf = 4096; sndbuf = 81920000;", 0, nullptr,
       [] {
         EXPECT_EQ(CONFIG.rcvbuf_size, 4096);
         // The two buffers have different upper limits: 8000000 is refused for rcvbuf above, yet
         // the larger 81920000 is accepted for sndbuf.
         EXPECT_EQ(CONFIG.sndbuf_size, 81920000);
       }},
      {"sock_tx_ring_size = 5000;", 0, "sock tx ring overwritten to 8192",
       [] { EXPECT_EQ(CONFIG.sock_tx_ring_size, 8192); }},
      {"nb_tx_mbufs = 4095;", 0, "invalid nb_tx_mbufs, ignored", [] { EXPECT_EQ(CONFIG.nb_tx_mbufs, 8192); }},
      {"nb_tx_mbufs = 4096;", 0, "nb_tx_mbufs overwritten to 4096", [] { EXPECT_EQ(CONFIG.nb_tx_mbufs, 4096); }},
      {"rxmbuf_pool_size = 100; sock_rcv_seg = 100;", 0, "invalid sock_rcv_seg size: 100",
       [] {
         EXPECT_EQ(CONFIG.rxmbuf_pool_size, 4096);
         EXPECT_EQ(CONFIG.sock_rcv_seg, 4096);
       }},
      {"sock_rcv_seg = 5000;", 0, "sock rcv seg overwritten to 8192", [] { EXPECT_EQ(CONFIG.sock_rcv_seg, 8192); }},
      {"mtu = 68;", -1, "mtu is too small<68>, can't work.", nullptr},
      {"mtu = 69;", 0, nullptr, [] { EXPECT_EQ(CONFIG.mtu, 69); }},
      {"mtu = 9600;", 0, nullptr, [] { EXPECT_EQ(CONFIG.mtu, 9000); }},
      {"queue_num = 1;", 0, nullptr, [] { EXPECT_EQ(CONFIG.hwq_num, 2); }},
      {"queue_num = 5;", 0, nullptr, [] { EXPECT_EQ(CONFIG.hwq_num, 5); }},
      {"s_hash = \"enable\"; vorun_hash = \"enable\";", -1, "s_hash and vorun_hash cannot coexist.", nullptr},
      {"s_hash = \"enabled\"; tso = \"Enable\";", 0, nullptr,
       [] {
         // The switch values match exactly and with case: "enabled" and "Enable" leave the setting
         // off without failing the load.
         EXPECT_EQ(CONFIG.s_hash, 0);
         EXPECT_EQ(CONFIG.tso, 0);
       }},
      {"vorun_hash = \"enable\"; tso = \"enable\";", 0, "TSO is enabled",
       [] {
         EXPECT_EQ(CONFIG.vorun_hash, 1);
         EXPECT_EQ(CONFIG.tso, 1);
       }},
      {"tcp_timeout = 5; tcp_timewait = 2;", 0, nullptr,
       [] {
         // The file gives seconds and CONFIG holds milliseconds, so 5 becomes 5000. The next row
         // shows that -1 is kept as it is and not scaled to -1000.
         EXPECT_EQ(CONFIG.tcp_timeout, 5000);
         EXPECT_EQ(CONFIG.tcp_timewait, 2000);
       }},
      {"tcp_timeout = -1;", 0, nullptr, [] { EXPECT_EQ(CONFIG.tcp_timeout, -1); }},
      {"rpc_allow_remote = \"enable\";", 0, nullptr, [] { EXPECT_EQ(CONFIG.rpc_allow_remote, 1); }},
      {"max_concurrency = -1;", -1, "maximum concurrency should be larger than 0.", nullptr},
      {"max_num_buffers = -1;", -1, "maximum # buffers should be larger than 0.", nullptr},
      {"cycle_num = 0; rpc = \"/tmp/x/wytcp.sock\";", 0, "rpc core not specified, pick ustk cpu:2",
       [] {
         // A cycle count of 0 is raised to 1. The row names no rpc core, so cpu 2 from the
         // fixture's set is picked.
         EXPECT_EQ(CONFIG.cycle_num, 1);
         EXPECT_EQ(CONFIG.rpc_cpu, 2);
         EXPECT_STREQ(CONFIG.rpc_addr, "/tmp/x/wytcp.sock");
       }},
  };
  // The rows reload into the same CONFIG with no unload between them, so a row must also hold
  // after whatever the row before it set.
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.settings);
    // Created anew for each row and before the load, so that a count of 1 covers this row's lines
    // alone.
    test::LogLines log;
    EXPECT_EQ(Load(c.settings), c.rc);
    if (c.message != nullptr) {
      EXPECT_EQ(log.Count(c.message), 1u);
    }
    // A refused setting is logged twice over: its own message, then the general one for the file.
    if (c.rc != 0) {
      EXPECT_EQ(log.Count("Failed to parse configuration file"), 1u);
    }
    // Calling an empty std::function throws, hence the test first.
    if (c.check) c.check();
  }
}

TEST_F(UstkConfigTest, BrokenMainFilesFailTheLoad) {
  struct Broken {
    const char* text;  // null: no file
    const char* message;
  };
  // The range must be complete, ordered and within 16 bits: 9 to 8 is reversed, 70000 exceeds
  // 65535, and -1 is negative. The second row is a syntax error, since its group is never closed,
  // and is reported like a file that cannot be read.
  const Broken cases[] = {
      {nullptr, "Failed to read configuration file"},
      {"global = { port_min = 1; ", "Failed to read configuration file"},
      {"other = { port_min = 1; port_max = 2; };", "missing global section"},
      {"global = { port_min = 1; };", "failed to find port range"},
      {"global = { port_min = 9; port_max = 8; };", "invalid port range"},
      {"global = { port_min = 9; port_max = 70000; };", "invalid port range"},
      {"global = { port_min = -1; port_max = 8; };", "invalid port range"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "no file");
    // Removes the previous row's file so that the row without text really finds none. The result
    // is ignored because the first row has nothing to remove.
    std::remove((dir_ + "/wytcp.conf").c_str());
    if (c.text != nullptr) Write("wytcp.conf", c.text);
    test::LogLines log;
    EXPECT_EQ(LoadConfiguration(&params_), -1);
    EXPECT_EQ(log.Count(c.message), 1u);
  }
}

TEST_F(UstkConfigTest, EachPortTakesTheElementNamingIt) {
  // The port lookup takes no path, so the main load has to come first to make the directory known.
  // The port file is written only afterwards, so it is read at the lookup itself.
  ASSERT_EQ(Load(""), 0);
  Write("port.conf",
        "portinfo = ( { vlan_id = 5; ip = \"10.66.0.1\"; prefix = 24; ifname = \"net_ring0\"; },\n"
        "             { vlan_id = 0; ip = \"10.66.1.2\"; prefix = 16; ifname = \"net_ring1\"; } );\n");
  struct PortCase {
    const char* dev;
    uint16_t vlan;
    const char* ip;
    const char* mask;
  };
  const PortCase cases[] = {
      {"net_ring0", 5, "10.66.0.1", "255.255.255.0"},
      {"net_ring1", 0, "10.66.1.2", "255.255.0.0"},
      {"net_memif0", 0, "10.66.1.2", "255.255.0.0"},  // named nowhere: the last element
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.dev);
    // Starts at a value no element uses, so a row expecting 0 proves that the lookup wrote it.
    uint16_t vlan = 99;
    uint32_t ip = 0, mask = 0;
    char name[kUstkDevNameLen] = {};
    ASSERT_EQ(load_port_conf_info(c.dev, &vlan, &ip, &mask, name), 0);
    EXPECT_EQ(vlan, c.vlan);
    EXPECT_EQ(ip, NetIp(c.ip));
    EXPECT_EQ(mask, NetIp(c.mask));
  }

  // An incomplete element ends the reading; what was read stays.
  Write("port.conf",
        "portinfo = ( { vlan_id = 1; ip = \"10.0.0.1\"; prefix = 40; ifname = \"a\"; },\n"
        "             { vlan_id = 2; ip = \"10.0.0.300\"; prefix = 8; ifname = \"b\"; } );\n");
  test::LogLines log;
  uint16_t vlan = 0;
  uint32_t ip = 0, mask = 0;
  char name[kUstkDevNameLen] = {};
  // No element is named "zzz", so the last one read supplies the result. Reading stops at element
  // 1 for its bad address, which leaves element 0: vlan 1, name "a", and a full mask from prefix
  // 40. The call still succeeds.
  EXPECT_EQ(load_port_conf_info("zzz", &vlan, &ip, &mask, name), 0);
  EXPECT_EQ(vlan, 1);
  EXPECT_EQ(mask, 0xFFFFFFFFu) << "a prefix above 32 is a host mask here";
  EXPECT_STREQ(name, "a");
  EXPECT_EQ(log.Count("port info\tidx:1 Invalid IP address:10.0.0.300"), 1u);

  Write("port.conf", "ports = ();\n");
  // A file without the portinfo list fails the lookup, unlike a list with a bad element.
  EXPECT_EQ(load_port_conf_info("a", &vlan, &ip, &mask, name), -1);
  EXPECT_EQ(log.Count("the wytcp.conf missing port info."), 1u);
}

TEST_F(UstkConfigTest, RouteTableOrdersPortsFileRoutesAndTheDefault) {
  ASSERT_EQ(Load(""), 0);
  // Only active ports get a route of their own, so eth0 (/24) and eth2 (/30) do and eth1 does not.
  AddPort("eth0", 0, "192.168.1.10", 24, true);
  AddPort("eth1", 1, "172.16.0.1", 12, false);
  AddPort("eth2", 2, "10.200.0.1", 30, true);
  Write("route.conf",
        "routes = (\n"
        " { daddr = \"10.1.0.0\"; gwaddr = \"192.168.1.1\"; prefix = 16; ifname = \"eth0\"; },\n"
        " { daddr = \"0.0.0.0\"; gwaddr = \"192.168.1.1\"; prefix = 0; ifname = \"eth0\"; },\n"
        " { daddr = \"10.1.2.0\"; gwaddr = \"172.16.0.9\"; prefix = 24; ifname = \"eth1\"; },\n"
        " { daddr = \"10.3.0.0\"; gwaddr = \"192.168.1.3\"; prefix = 16; ifname = \"nosuch\"; },\n"
        " { daddr = \"10.4.0.0\"; prefix = 16; ifname = \"eth0\"; },\n"
        " { daddr = \"0.0.0.0\"; gwaddr = \"192.168.1.254\"; prefix = 0; ifname = \"eth0\"; } );\n");
  test::LogLines log;
  // The unknown device and the entry without a gateway are logged and skipped; neither fails the
  // call.
  ASSERT_EQ(SetRoutingTable(), 0);
  // Two port routes, two usable file routes and one default. The two prefix-0 entries share a
  // single slot, and activating eth1 through its file route adds no port route for it.
  ASSERT_EQ(CONFIG.routes, 5);
  const route_entry* r = CONFIG.rtable;
  EXPECT_EQ(r[0].prefix, 30) << "port routes first, longest prefix first";
  EXPECT_EQ(r[0].nif, 2);
  EXPECT_EQ(r[1].prefix, 24);
  EXPECT_EQ(r[1].saddr, NetIp("192.168.1.10"));
  EXPECT_EQ(r[2].daddr, NetIp("10.1.2.0")) << "file routes: /24 before /16";
  EXPECT_EQ(r[2].nif, 1);
  EXPECT_EQ(r[3].daddr, NetIp("10.1.0.0"));
  EXPECT_EQ(r[3].masked, NetIp("10.1.0.0"));
  // The gateway is a pointer into rtable, so it must name the slot where the default ends up after
  // ordering.
  EXPECT_EQ(CONFIG.gateway, &r[4]) << "the last prefix-0 route is the default, kept last";
  EXPECT_EQ(r[4].gwaddr, NetIp("192.168.1.254"));
  EXPECT_NE(CONFIG.eths[1].flags & ETH_FLAG_ACTIVE, 0) << "a route naming an inactive port activates it";
  EXPECT_EQ(log.Count("device nosuch isn't in the ethernet port init table."), 1u);
  EXPECT_EQ(log.Count("Invalid route entry"), 1u);
  EXPECT_EQ(log.Count("Default Route GW set!"), 1u);

  struct Refused {
    const char* daddr;
    int prefix;
    const char* message;
  };
  for (const Refused& c : {Refused{"10.9.0.0", 33, "Prefix length should be between 0 - 32."},
                           Refused{"10.9.0.0", -1, "Prefix length should be between 0 - 32."},
                           Refused{"255.255.255.255", 8, "Invalid route daddr"}}) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(EnrollRouteTableEntry("eth0", c.daddr, "0.0.0.0", c.prefix), -1);
    // A refused entry must leave the table as it was.
    EXPECT_EQ(CONFIG.routes, 5);
  }
  // With prefix 0 no bit of the destination counts, so the address refused above with prefix 8 is
  // accepted as a default route.
  EXPECT_EQ(EnrollRouteTableEntry("eth0", "255.255.255.255", "192.168.1.1", 0), 0);
}

TEST_F(UstkConfigTest, StaticArpTableLoadsWholeOrNotAtAll) {
  ASSERT_EQ(Load(""), 0);
  AddPort("eth0", 0, "192.168.1.10", 24, true);
  Write("route.conf",
        "routes = ( { daddr = \"0.0.0.0\"; gwaddr = \"192.168.1.1\"; prefix = 0; ifname = \"eth0\"; } );");
  ASSERT_EQ(SetRoutingTable(), 0);

  Write("arp.conf",
        "arp = ( { ip = \"192.168.1.1\"; prefix = 32; mac = \"aa:BB:cc:1:2:1ff\"; },\n"
        "        { ip = \"192.168.1.7\"; prefix = 24; mac = \"00:11:22:33:44:55\"; } );\n");
  ASSERT_EQ(SetARPTable(), 0);
  ASSERT_EQ(CONFIG.arp_entries, 2);
  EXPECT_EQ(CONFIG.arp_gateway, &CONFIG.arp_table[0]);
  // Digits may be of either case, a group may have a single digit, and a longer group keeps its
  // low eight bits: 1ff is stored as 0xff.
  const uint8_t mac[6] = {0xaa, 0xbb, 0xcc, 0x01, 0x02, 0xff};
  EXPECT_EQ(memcmp(CONFIG.arp_table[0].haddr, mac, 6), 0);
  EXPECT_EQ(CONFIG.arp_table[1].masked, NetIp("192.168.1.0"));

  struct Bad {
    const char* entry;
    const char* message;
  };
  const Bad cases[] = {
      {"{ ip = \"192.168.1.9\"; prefix = 32; }", "ARP idx:2 missing mac"},
      {"{ ip = \"192.168.1.9\"; prefix = 32; mac = \"aa:bb:cc:dd:ee\"; }", "ARP idx:2 invalid mac address"},
      {"{ ip = \"192.168.1.9\"; prefix = 32; mac = \"aa:bb:cc:dd:ee:ff junk\"; }", "ARP idx:2 invalid mac address"},
      {"{ ip = \"192.168.1.9\"; prefix = 32; mac = \"aa:bb:cc:dd:ee:ff:00\"; }", "ARP idx:2 invalid mac address"},
      {"{ ip = \"192.168.1.9\"; prefix = 33; mac = \"aa:bb:cc:dd:ee:ff\"; }", "ARP idx:2 invalid prefix value:33"},
      {"{ ip = \"192.168.1\"; prefix = 32; mac = \"aa:bb:cc:dd:ee:ff\"; }", "ARP idx:2 Invalid IP address"},
      {"{ prefix = 32; mac = \"aa:bb:cc:dd:ee:ff\"; }", "ARP idx:2 missing IP address"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.entry);
    // The faulty entry comes third, at index 2, behind two good ones of which the first is the
    // gateway. The load has therefore accepted entries before it fails, and these must be dropped
    // again.
    Write("arp.conf", std::string("arp = ( { ip = \"192.168.1.1\"; prefix = 32; mac = \"aa:bb:cc:dd:ee:ff\"; },\n") +
                          "        { ip = \"192.168.1.2\"; prefix = 32; mac = \"aa:bb:cc:dd:ee:fe\"; },\n        " +
                          c.entry + " );\n");
    test::LogLines log;
    EXPECT_EQ(SetARPTable(), -1);
    EXPECT_EQ(CONFIG.arp_entries, 0) << "a faulty file leaves the table empty";
    // A pointer kept here would refer to an entry that no longer counts as part of the table.
    EXPECT_EQ(CONFIG.arp_gateway, nullptr);
    EXPECT_EQ(log.Count(c.message), 1u);
  }

  // More entries than the table holds: refused, nothing written past its end.
  std::string big = "arp = (";
  for (int i = 0; i < kUstkMaxArpEntries + 1; ++i) {
    big += std::string(i ? "," : "") + "{ ip = \"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
           "\"; prefix = 32; mac = \"aa:bb:cc:dd:ee:ff\"; }";
  }
  Write("arp.conf", big + ");\n");
  test::LogLines log;
  EXPECT_EQ(SetARPTable(), -1);
  EXPECT_EQ(CONFIG.arp_entries, 0);
  EXPECT_EQ(log.Count("ARP idx:1024 table full"), 1u);

  Write("arp.conf", "arp = ();\n");
  // An empty list is an error, whereas having no ARP file configured at all returns 0.
  EXPECT_EQ(SetARPTable(), -1);
  EXPECT_EQ(log.Count("No ARP entry found"), 1u);
}

// A case that loads settings and leaves them leaves nothing to the next
// case: cases that read a setting without loading one (the flow rules')
// otherwise pass or fail by the order the cases run in. The two run in
// this order; alone or shuffled, the second holds as well.
TEST_F(UstkConfigTest, ACaseLeavesItsSettingsLoaded) {
  ASSERT_EQ(Load("rte_flow = \"disable\"; s_hash = \"enable\"; mtu = 9000;"), 0);
  EXPECT_EQ(CONFIG.rte_flow_off, 1);
  EXPECT_EQ(CONFIG.s_hash, 1);
  // Adds state that no file load wrote, so tear-down has to clear the port count as well as the
  // settings.
  AddPort("net_ring_left", 3, "10.1.1.1", 24, true);
}

// Uses no fixture and loads nothing, so it sees CONFIG just as the previous tear-down left it.
TEST(UstkConfigBetweenCases, TheNextCaseFindsNoSettingOfTheOneBefore) {
  // Static storage is zeroed before initialization, padding included, which makes the bytewise
  // comparison of the whole structure meaningful.
  static const ustk_config kNone{};
  EXPECT_EQ(memcmp(&CONFIG, &kNone, sizeof(CONFIG)), 0);
  // The comparison above says only that something differs; these checks name the likely field.
  EXPECT_EQ(CONFIG.rte_flow_off, 0);
  EXPECT_EQ(CONFIG.s_hash, 0);
  EXPECT_EQ(CONFIG.eth_nums, 0);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
