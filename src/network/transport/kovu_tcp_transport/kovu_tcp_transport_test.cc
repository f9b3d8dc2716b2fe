#include "network/transport/kovu_tcp_transport/kovu_tcp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/testing/temp_dir.h"
#include "common/testing/wait_until.h"
#include "network/transport/connection.h"
#include "network/transport/door.h"
#include "network/transport/posix_tcp_transport.h"
#include "network/transport/testing/net_log_lines.h"
#include "network/transport/testing/raw_peer.h"
#include "network/ustk/base/sock.h"
#include "network/ustk/config.h"

namespace zelbo::tolm::network::transport {
namespace kovu_test {

namespace us = zelbo::tolm::network::ustk;
using common::test::WaitUntil;

// ---- A socket implementation over kernel sockets that answers the
// stack's port, link and route slots ----

struct TestGroup {
  us::sock_group head;
  int epfd;
};

struct ImplLog {
  std::atomic<int> inits{0};
  std::atomic<int> contexts{0};
  std::atomic<int> released{0};
  std::string conf_dir;
  std::vector<int> cpus;
  uint16_t port = 0;  // handed out by check_and_get_tport
};
ImplLog g_impl;

int FdOf(us::sock* s) { return us::sock_get_fd(s); }

int TestInit(void* arg) {
  auto* params = static_cast<const us::ustk_init_params*>(arg);
  g_impl.conf_dir = params->conf_dir;
  g_impl.cpus.clear();
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &params->cpus)) {
      g_impl.cpus.push_back(c);
    }
  }
  ++g_impl.inits;
  return 0;
}
void* TestCreateContext(int) {
  ++g_impl.contexts;
  return reinterpret_cast<void*>(uintptr_t{0x1234});
}
bool TestIsConnected(us::sock* s) {
  int err = 0;
  socklen_t len = sizeof(err);
  sockaddr_in peer{};
  socklen_t plen = sizeof(peer);
  return ::getsockopt(FdOf(s), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
         ::getpeername(FdOf(s), reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
}
// A group reports a socket as the stack's epoll does: when new bytes
// arrive, and again after a read that left some (edge-triggered, re-armed
// by the read); a poll that reads nothing does not bring it back. The
// group of each added socket's descriptor, for the re-arm.
std::mutex g_groups_mu;
std::unordered_map<int, int> g_group_of_fd;
constexpr uint32_t kTestEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
void RearmIfLeft(us::sock* s) {
  int left = 0;
  if (::ioctl(FdOf(s), FIONREAD, &left) != 0 || left == 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(g_groups_mu);
  auto it = g_group_of_fd.find(FdOf(s));
  if (it != g_group_of_fd.end()) {
    epoll_event ev{};
    ev.events = kTestEvents;
    ev.data.ptr = s;
    ::epoll_ctl(it->second, EPOLL_CTL_MOD, FdOf(s), &ev);
  }
}
// The stack's data calls, counted; a write cap above 0 makes each write
// take at most that many bytes, as a nearly full send queue does.
std::atomic<int> g_reads{0};
std::atomic<int> g_writes{0};
std::atomic<size_t> g_write_cap{0};
std::atomic<bool> g_write_refused{false};  // the send queue is full: EAGAIN
std::atomic<uint64_t> g_space_freed{0};
ssize_t TestReadv(us::sock* s, const iovec* iov, int count) {
  ++g_reads;
  ssize_t n = ::readv(FdOf(s), iov, count);
  RearmIfLeft(s);
  return n;
}
ssize_t TestRecv(us::sock* s, void* buf, size_t len, int flags) {
  ++g_reads;
  ssize_t n = ::recv(FdOf(s), buf, len, flags | MSG_DONTWAIT);
  RearmIfLeft(s);
  return n;
}
// One socket whose peer's window stays shut: its writes refused, counted.
std::atomic<us::sock*> g_shut_sock{nullptr};
std::atomic<int> g_shut_writes{0};
ssize_t TestWritev(us::sock* s, const iovec* iov, int count) {
  ++g_writes;
  if (s == g_shut_sock.load()) {
    ++g_shut_writes;
    errno = EAGAIN;
    return -1;
  }
  if (g_write_refused.load()) {
    errno = EAGAIN;
    return -1;
  }
  const size_t cap = g_write_cap.load();
  if (cap == 0) {
    return ::writev(FdOf(s), iov, count);
  }
  std::vector<iovec> cut;
  size_t room = cap;
  for (int i = 0; i < count && room > 0; ++i) {
    cut.push_back({iov[i].iov_base, std::min(room, iov[i].iov_len)});
    room -= cut.back().iov_len;
  }
  return ::writev(FdOf(s), cut.data(), static_cast<int>(cut.size()));
}
us::sock_group* TestGroupCreate(void*) {
  auto* g = static_cast<TestGroup*>(std::calloc(1, sizeof(TestGroup)));
  g->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  return &g->head;
}
int TestGroupAdd(us::sock_group* g, us::sock* s) {
  epoll_event ev{};
  ev.events = kTestEvents;
  ev.data.ptr = s;
  const int epfd = reinterpret_cast<TestGroup*>(g)->epfd;
  // A listener is reported while connections wait, as the stack's is.
  int listening = 0;
  socklen_t len = sizeof(listening);
  if (::getsockopt(FdOf(s), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0) {
    ev.events &= ~static_cast<uint32_t>(EPOLLET);
  }
  {
    std::lock_guard<std::mutex> lock(g_groups_mu);
    g_group_of_fd[FdOf(s)] = epfd;
  }
  return ::epoll_ctl(epfd, EPOLL_CTL_ADD, FdOf(s), &ev);
}
int TestGroupRemove(us::sock_group* g, us::sock* s) {
  {
    std::lock_guard<std::mutex> lock(g_groups_mu);
    g_group_of_fd.erase(FdOf(s));
  }
  return ::epoll_ctl(reinterpret_cast<TestGroup*>(g)->epfd, EPOLL_CTL_DEL, FdOf(s), nullptr);
}
// The stack's packed events: u32 bits, then the socket.
int TestGroupPoll(us::sock_group* g, int max, void* out) {
  epoll_event events[128];
  int n = ::epoll_wait(reinterpret_cast<TestGroup*>(g)->epfd, events, std::min(max, 128), 0);
  auto* b = static_cast<uint8_t*>(out);
  for (int i = 0; i < n; ++i) {
    uint32_t bits = events[i].events;
    uint64_t data = reinterpret_cast<uintptr_t>(events[i].data.ptr);
    std::memcpy(b + i * 12, &bits, 4);
    std::memcpy(b + i * 12 + 4, &data, 8);
  }
  return n;
}
int TestGroupClose(us::sock_group* g) { return ::close(reinterpret_cast<TestGroup*>(g)->epfd); }
int TestGetPort(void*, uint16_t* port) {
  *port = g_impl.port;
  return g_impl.port != 0 ? 0 : -1;
}
int TestReleasePort(void*, uint16_t) {
  ++g_impl.released;
  return 0;
}
int TestNoLeak(void*) { return 0; }
bool TestLinkUp(uint32_t) { return true; }
int TestRoute(uint32_t, uint32_t, int*, uint32_t*) { return 0; }

us::net_impl* TestImpl() {
  static us::net_impl impl = [] {
    us::net_impl t = *us::posix_net_impl();
    t.name = "kovu_test";
    t.next = nullptr;
    t.init = &TestInit;
    t.fini = [](us::net_impl*) {};
    t.create_context = &TestCreateContext;
    t.destroy_context = [](void*) {};
    t.is_connected = &TestIsConnected;
    t.readv = &TestReadv;
    t.recv = &TestRecv;
    t.writev = &TestWritev;
    t.group_impl_create = &TestGroupCreate;
    t.group_impl_add_sock = &TestGroupAdd;
    t.group_impl_remove_sock = &TestGroupRemove;
    t.group_impl_poll = &TestGroupPoll;
    t.group_impl_close = &TestGroupClose;
    t.check_and_get_tport = &TestGetPort;
    t.release_tcp_port = &TestReleasePort;
    t.check_res_leak = &TestNoLeak;
    t.check_port_link_status = &TestLinkUp;
    t.get_route_outif = &TestRoute;
    return t;
  }();
  static bool registered = [] {
    us::net_impl_register(&impl);
    return true;
  }();
  (void)registered;
  return &impl;
}

// ---- Fakes of DPDK, the allocator and the interfaces ----

struct FakePlatform {
  int eal_ret = 0;
  int eal_errno = 0;
  int eal_calls = 0;
  bool eal_pins = false;  // the fake start pins the thread as DPDK's does
  int noiommu = 0;
  uint64_t wybuf_total = 0;
  std::vector<std::pair<std::string, short>> ifs;  // every address's interfaces
  std::vector<std::pair<std::string, std::string>> bus;
};
FakePlatform g_fake;

KovuPlatform Fakes() {
  KovuPlatform p;
  p.eal_init = [](int, char**) {
    ++g_fake.eal_calls;
    if (g_fake.eal_pins) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(sched_getcpu(), &one);
      sched_setaffinity(0, sizeof(one), &one);
    }
    return g_fake.eal_ret;
  };
  p.eal_errno = [] { return g_fake.eal_errno; };
  p.vfio_noiommu = [] { return g_fake.noiommu; };
  p.process_type = [] { return 0; };
  p.wybuf_init = [](uint64_t total) {
    g_fake.wybuf_total = total;
    return 0;
  };
  p.wybuf_post_init = [](const char*) { return 0; };
  p.if_of_ip = [](uint32_t) { return g_fake.ifs; };
  p.if_bus_info = [](const char* name, char* out, int len) {
    for (const auto& [n, b] : g_fake.bus) {
      if (n == name) {
        std::snprintf(out, static_cast<size_t>(len), "%s", b.c_str());
        return true;
      }
    }
    return false;
  };
  return p;
}

void InstallFakes() {
  const KovuPlatform p = Fakes();
  KovuSetPlatform(&p);
}

// A directory tree of sysfs and proc fixtures, removed at the end.
class Tree {
 public:
  Tree() : dir_(zelbo::tolm::test::MakeTempDir("kovu-tree")) {}
  ~Tree() { zelbo::tolm::test::RemoveTempDir(dir_); }
  void File(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel) << text;
  }
  void Link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + rel).parent_path());
    std::filesystem::create_directory_symlink(target, dir_ + "/" + rel);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

int Count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

class HookReset : public ::testing::Test {
 protected:
  void SetUp() override { InstallFakes(); }
  void TearDown() override {
    KovuSetPlatform(nullptr);
    KovuSetSysRoots(nullptr, nullptr);
    KovuSetConfDir(nullptr);
    KovuSetSockImpl(nullptr);
    KovuSetClock(nullptr);
    g_fake = FakePlatform{};
  }
};

// ---- The DPDK arguments ----

using QxKovuArgs = HookReset;

TEST_F(QxKovuArgs, CoreListsBecomeOneOptionAndTheirCpusOthersAreRefused) {
  const struct {
    const char* list;
    bool ok;
    std::vector<std::string> option;
    std::vector<int> cpus;
  } cases[] = {
      {"[2,4,6]", true, {"-l", "2,4,6"}, {2, 4, 6}},
      {"0x54", true, {"-c", "0x54"}, {2, 4, 6}},
      {"54", true, {"-c", "54"}, {2, 4, 6}},
      {"[1023]", true, {"-l", "1023"}, {1023}},
      {"-l 2,4", false, {}, {}},
      {"-d /x.so", false, {}, {}},
      {"[2;rm]", false, {}, {}},
      {"[2,4", false, {}, {}},
      {"[]", false, {}, {}},
      {"[2,,4]", false, {}, {}},
      {"[1024]", false, {}, {}},
      {"0x", false, {}, {}},
      {"0x0", false, {}, {}},
      {"0x54 --vdev=x", false, {}, {}},
      {"", false, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> option;
    std::vector<int> cpus;
    EXPECT_EQ(KovuCoreOption(c.list, &option, &cpus), c.ok) << c.list;
    if (c.ok) {
      EXPECT_EQ(option, c.option) << c.list;
      EXPECT_EQ(cpus, c.cpus) << c.list;
    }
  }
  EXPECT_FALSE(KovuCoreOption(nullptr, nullptr, nullptr));
}

TEST_F(QxKovuArgs, ArgumentsComeInOrderWithPhysicalAddressesForNarrowIommus) {
  Tree t;
  KovuSetSysRoots(t.dir().c_str(), nullptr);
  // No unit at all also asks for physical addresses.
  std::vector<std::string> args;
  ASSERT_TRUE(KovuEalArgs("[2,4,6]", "0000:3b:00.0,0000:3b:00.1,", false, 77, &args));
  const std::vector<std::string> want = {"kovu",
                                         "--no-shconf",
                                         "-l",
                                         "2,4,6",
                                         "--allow=0000:3b:00.0",
                                         "--allow=0000:3b:00.1",
                                         "--log-level=lib.eal:6",
                                         "--log-level=lib.cryptodev:5",
                                         "--log-level=user1:6",
                                         "--iova-mode=pa",
                                         "--base-virtaddr=0x2000000000",
                                         "--match-allocations",
                                         "--file-prefix=kovu_pid77"};
  EXPECT_EQ(args, want);
  // Widths are ((cap >> 16) & 0x3f) + 1; the narrowest unit counts.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> units;
    bool noiommu;
    int pa;
  } cases[] = {
      {"39 bits", {{"dmar0", 0x26ull << 16}}, false, 1},
      {"48 bits", {{"dmar0", 0x2full << 16}}, false, 0},
      {"57 bits and 48", {{"dmar0", 0x38ull << 16}, {"dmar1", (0x2full << 16) | 0x40002ull}}, false, 0},
      {"48 and 39", {{"dmar0", 0x2full << 16}, {"dmar1", 0x26ull << 16}}, false, 1},
      {"48 bits, VFIO without IOMMU", {{"dmar0", 0x2full << 16}}, true, 1},
      {"39 bits, VFIO without IOMMU", {{"dmar0", 0x26ull << 16}}, true, 2},
      {"not an Intel unit", {{"amd0", 0x26ull << 16}}, false, 1},
  };
  for (const auto& c : cases) {
    Tree sys;
    for (const auto& [unit, cap] : c.units) {
      char hex[32];
      std::snprintf(hex, sizeof(hex), "%llx\n", static_cast<unsigned long long>(cap));
      sys.File("devices/virtual/iommu/" + unit + "/intel-iommu/cap", hex);
    }
    KovuSetSysRoots(sys.dir().c_str(), nullptr);
    ASSERT_TRUE(KovuEalArgs("0x54", "", c.noiommu, 1, &args)) << c.name;
    EXPECT_EQ(Count(args, "--iova-mode=pa"), c.pa) << c.name;
    EXPECT_EQ(args[2], "-c") << c.name;
    EXPECT_EQ(args[3], "0x54") << c.name;
    for (const std::string& a : args) {
      EXPECT_NE(a.rfind("--allow", 0), 0u) << c.name << ": " << a;
    }
  }
  EXPECT_FALSE(KovuEalArgs("-d /x.so", "", false, 1, &args));
}

TEST_F(QxKovuArgs, AllowListSkipsEmptyBusInfoAndTakesBondedRdmaPortsOnce) {
  Tree t;
  KovuSetSysRoots((t.dir() + "/sys").c_str(), (t.dir() + "/proc").c_str());
  // Interfaces without bus information add nothing.
  g_fake.ifs = {{"eth0", 0}, {"lo", 0}, {"veth1", 0}};
  g_fake.bus = {{"eth0", "0000:3b:00.0"}, {"lo", ""}, {"veth1", "N/A"}};
  uint32_t a = 0;
  inet_pton(AF_INET, "192.0.2.1", &a);
  EXPECT_EQ(KovuGetBdfByIp({a}), "0000:3b:00.0,");
  g_fake.bus = {{"eth0", ""}};
  g_fake.ifs = {{"eth0", 0}};
  EXPECT_EQ(KovuGetBdfByIp({a}), "");
  std::vector<std::string> args;
  ASSERT_TRUE(KovuEalArgs("[2]", "", false, 1, &args));
  for (const std::string& arg : args) {
    EXPECT_NE(arg.rfind("--allow", 0), 0u) << arg;
  }
  // A bond: its slaves count when they are RDMA ports, each once for two
  // device addresses on it.
  t.Link("sys/class/infiniband/mlx5_0/device", "../../../devices/pci0000:5d/0000:5e:00.0");
  t.Link("sys/class/infiniband/mlx5_1/device", "../../../devices/pci0000:5d/0000:5e:00.1");
  t.File("proc/net/bonding/bond0",
         "Bonding Mode: IEEE 802.3ad\nSlave Interface: eth2\nMII Status: up\n"
         "Slave Interface:   eth3\nSlave Interface: eth4\n");
  g_fake.ifs = {{"bond0", IFF_MASTER}};
  g_fake.bus = {{"eth2", "0000:5e:00.0"}, {"eth3", "0000:5e:00.1"}, {"eth4", "0000:af:00.0"}};
  uint32_t b = 0;
  inet_pton(AF_INET, "192.0.2.2", &b);
  EXPECT_EQ(KovuGetBdfByIp({a, b}), "0000:5e:00.0,0000:5e:00.1,");
}

// ---- Start-up on a bare context ----

// A context with one worker and one device, as QxInit leaves it for the
// transports' init_ctx.
struct BareCtx {
  qx_ctx ctx;
  qx_worker workers[1];
  qx_device devs[2];
  std::string cpu;
  explicit BareCtx(const std::string& cpus, uint8_t kovu_opt = 0, int devices = 1) : cpu(cpus) {
    ctx.workers = workers;
    ctx.worker_num = 1;
    ctx.devices = devs;
    ctx.device_num = static_cast<uint8_t>(devices);
    for (int d = 0; d < devices; ++d) {
      inet_pton(AF_INET, d == 0 ? "127.0.0.2" : "127.0.0.5", devs[d].addr);
      std::memcpy(&devs[d].ipv4, devs[d].addr, 4);
      devs[d].index = static_cast<uint8_t>(d);
    }
    ctx.kovu_opt = kovu_opt;
    ctx.cpu = cpu.c_str();
    ctx.transport_rec[kQxTransportKovu].type = kQxTransportKovu;
    ctx.transport_rec[kQxTransportKovu].ops = get_kovu_tcp_transport();
    ctx.transports[kQxTransportKovu] = &ctx.transport_rec[kQxTransportKovu];
  }
};

class QxKovuStart : public HookReset {
 protected:
  void SetUp() override {
    HookReset::SetUp();
    TestImpl();
    KovuSetSockImpl("kovu_test");
    conf_ = zelbo::tolm::test::MakeTempDir("kovu-conf");
    KovuSetConfDir(conf_.c_str());
    Tree none;
    KovuSetSysRoots(none.dir().c_str(), none.dir().c_str());
  }
  void TearDown() override {
    zelbo::tolm::test::RemoveTempDir(conf_);
    HookReset::TearDown();
  }
  void WriteConf() const { std::ofstream(conf_ + "/wytcp.conf") << "global = { };\n"; }
  std::string conf_;
};

TEST_F(QxKovuStart, MissingConfigurationFileFailsAfterDpdkStarted) {
  test::NetLogLines log;
  BareCtx b("[2]", 1);
  int inits = g_impl.inits.load();
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  g_fake.eal_pins = true;
  EXPECT_EQ(get_kovu_tcp_transport()->init_ctx(&b.ctx), -1741);
  // The thread that DPDK pinned has its CPUs back.
  cpu_set_t after;
  CPU_ZERO(&after);
  ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
  EXPECT_EQ(log.Count("The configuration file of kovu is missing.\n"), 1);
  EXPECT_EQ(g_fake.eal_calls, 1);
  EXPECT_EQ(g_impl.inits.load(), inits);
  EXPECT_EQ(b.ctx.transports[kQxTransportKovu]->priv, nullptr);
}

TEST_F(QxKovuStart, DpdkStartResultsAndRefusedCoreLists) {
  WriteConf();
  const struct {
    const char* name;
    const char* cpu;
    uint8_t kovu_opt;
    int eal_ret;
    int eal_errno;
    int result;
    int eal_calls;
  } cases[] = {
      {"started", "[2,4,6]", 1, 0, 0, 0, 1},
      {"a mask names the stack's CPUs too", "0x54", 1, 0, 0, 0, 1},
      {"already started (EALREADY)", "[2,4,6]", 1, -1, 114, 0, 1},
      {"failed: minus rte_errno", "[2,4,6]", 1, -1, 12, -12, 1},
      {"DPDK started by the host", "[2,4,6]", 0, -1, 12, 0, 0},
      {"injected option", "-d /x.so", 1, 0, 0, -1741, 0},
      {"injected option, DPDK started by the host", "-c 1 -d /x.so", 0, 0, 0, -1741, 0},
  };
  for (const auto& c : cases) {
    test::NetLogLines log;
    g_fake.eal_ret = c.eal_ret;
    g_fake.eal_errno = c.eal_errno;
    g_fake.eal_calls = 0;
    BareCtx b(c.cpu, c.kovu_opt);
    EXPECT_EQ(get_kovu_tcp_transport()->init_ctx(&b.ctx), c.result) << c.name;
    EXPECT_EQ(g_fake.eal_calls, c.eal_calls) << c.name;
    if (c.eal_errno == 114) {
      EXPECT_EQ(log.Count("DPDK already initialized\n"), 1) << c.name;
    }
    if (c.result == -1741) {
      EXPECT_EQ(log.Count("refused: only [list] or a hex mask"), 1) << c.name;
    }
    if (c.result == 0) {
      EXPECT_EQ(g_impl.conf_dir, conf_) << c.name;
      EXPECT_EQ(g_impl.cpus, (std::vector<int>{2, 4, 6})) << c.name;
      // 2 GiB of DMA memory for the one device.
      EXPECT_EQ(g_fake.wybuf_total, 0x80000000ull) << c.name;
      EXPECT_NE(b.workers[0].priv[kQxPrivKovuTcp], nullptr) << c.name;
      get_kovu_tcp_transport()->clean_ctx(&b.ctx);
      EXPECT_EQ(b.workers[0].priv[kQxPrivKovuTcp], nullptr) << c.name;
    }
  }
  EXPECT_EQ(Count(KovuLastEalArgs(), "-l"), 1);
  // Two device addresses on one bond of two RDMA ports: each port allowed
  // once, 2 GiB of DMA memory for each.
  Tree t;
  KovuSetSysRoots((t.dir() + "/sys").c_str(), (t.dir() + "/proc").c_str());
  t.Link("sys/class/infiniband/mlx5_0/device", "../../../0000:5e:00.0");
  t.Link("sys/class/infiniband/mlx5_1/device", "../../../0000:5e:00.1");
  t.File("proc/net/bonding/bond0", "Slave Interface: eth2\nSlave Interface: eth3\n");
  g_fake.ifs = {{"bond0", IFF_MASTER}};
  g_fake.bus = {{"eth2", "0000:5e:00.0"}, {"eth3", "0000:5e:00.1"}};
  g_fake.eal_ret = 0;
  BareCtx bond("[2]", 1, 2);
  ASSERT_EQ(get_kovu_tcp_transport()->init_ctx(&bond.ctx), 0);
  EXPECT_EQ(g_fake.wybuf_total, 0x100000000ull);
  std::vector<std::string> args = KovuLastEalArgs();
  EXPECT_EQ(Count(args, "--allow=0000:5e:00.0"), 1);
  EXPECT_EQ(Count(args, "--allow=0000:5e:00.1"), 1);
  get_kovu_tcp_transport()->clean_ctx(&bond.ctx);
}

TEST_F(QxKovuStart, InstallFillsTheTypeTwoRowTheSocketCallsAndThePollerRows) {
  qx_install_transport_core();
  qx_install_kovu_tcp_transport();
  EXPECT_EQ(qx_core().kovu_run_stack, &KovuRunStack);
  EXPECT_EQ(qx_core().kovu_poll_sock_group, &KovuPollSockGroup);
  EXPECT_EQ(qx_core().kovu_thread_msg_run_batch, &KovuThreadMsgRunBatch);
  const qx_transport_ops* t = get_kovu_tcp_transport();
  EXPECT_EQ(t->type, static_cast<uint64_t>(kQxTransportKovu));
  EXPECT_EQ(t->post_send, &KovuSendMessage);
  EXPECT_EQ(t->pick_channel, &PosixPickChannel);
  EXPECT_EQ(t->create_tx_cq, nullptr);
  EXPECT_EQ(t->query_channel, nullptr);
  // The data path's socket calls of channel kind 3 come with the start.
  WriteConf();
  BareCtx b("[2]");
  ASSERT_EQ(t->init_ctx(&b.ctx), 0);
  const TcpSockOps* ops = TcpGetSockOps(kTcpKindKovu);
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->priv_slot, kQxPrivKovuTcp);
  EXPECT_STREQ(ops->name, "kovu");
  t->clean_ctx(&b.ctx);
  qx_install_transport(kQxTransportKovu, nullptr);
}

TEST_F(QxKovuStart, SameHostClientSwitchesToKernelTcpAndDestroyWithoutWorkerFails) {
  BareCtx b("[2]");
  qx_ep ep;
  ep.transport_type = kQxTransportKovu;
  ep.flags.store(kQxEpSameIp);
  uint8_t part[kTcpLbMsgLen] = {};
  EXPECT_EQ(KovuSetupMsg(&b.ctx, 0, part, &ep), 0);
  EXPECT_EQ(ep.transport_type, kQxTransportPosix);
  // Another host: our client announces its part, its stack addresses first.
  qx_ep other;
  other.transport_type = kQxTransportKovu;
  EXPECT_EQ(KovuSetupMsg(&b.ctx, 0, part, &other), static_cast<int>(kTcpLbMsgLen));
  EXPECT_EQ(part[0], kQxTransportKovu);
  EXPECT_EQ(std::memcmp(part + kTcpLbDevOff, b.devs[0].addr, 4), 0);
  EXPECT_EQ(other.transport_type, kQxTransportKovu);

  TcpChannel ch;
  ch.kind = kTcpKindKovu;
  ch.local_wrk = 3;  // beyond the context's one worker
  EXPECT_EQ(KovuDestroyChannel(&b.ctx, &ch), -1758);
  ch.local_wrk = 0;  // a worker without the transport's record
  EXPECT_EQ(KovuDestroyChannel(&b.ctx, &ch), -1758);
  ch.state.store(kQxChStateClosed);
  EXPECT_EQ(KovuDestroyChannel(&b.ctx, &ch), 0);
}

// ---- A context of the transport over the test implementation ----

std::atomic<int64_t> g_now_ms{1000000};
void TestClock(timespec* t) {
  int64_t ms = g_now_ms.load();
  t->tv_sec = ms / 1000;
  t->tv_nsec = (ms % 1000) * 1000000;
}

int LowestCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) {
      return c;
    }
  }
  return -1;
}

class QxKovuTransport : public QxKovuStart {
 protected:
  void SetUp() override {
    QxKovuStart::SetUp();
    WriteConf();
    KovuSetClock(&TestClock);
    g_impl.port = test::PickFreePort("127.0.0.2");
  }
  void TearDown() override {
    if (get_qx_ctx() != nullptr) {
      QxExit();
    }
    qx_install_transport(kQxTransportKovu, nullptr);
    QxKovuStart::TearDown();
  }
  int Start(const std::string& cpus) {
    qx_install_transport_core();
    qx_install_kovu_tcp_transport();
    cpu_ = cpus;
    InitOptions o;
    o.worker_num = 1;
    o.domain_num = 1;
    o.domain[0] = {0, 0, 2, 256};
    o.transport = 1u << kQxTransportKovu;
    o.ip_addr_num = 1;
    inet_pton(AF_INET, "127.0.0.2", o.ip_addr[0]);
    o.cpu = cpu_.c_str();
    unsigned mask = kQxOptWorkerNum | kQxOptDomainNum | kQxOptTransport | kQxOptIpAddrNum | kQxOptIpAddr |
                    kQxOptKovuCoreMask | kQxOptKovuDpdkInit;
    return QxInit(&o, mask);
  }
  // Worker 0 with the server role; its listening port is picked free, and
  // another process may take it first.
  int StartServerWorker() {
    int ret = -1;
    for (int tries = 0; tries < 5 && ret != 0; ++tries) {
      g_impl.port = test::PickFreePort("127.0.0.2");
      WorkerInitOptions wo{2};
      ret = QxWorkerInit(0, &wo);
    }
    return ret;
  }
  TcpWrkPriv_t* Priv() const { return static_cast<TcpWrkPriv_t*>(get_qx_ctx()->workers[0].priv[kQxPrivKovuTcp]); }
  int RegisterPool() {
    qx_ctx* c = get_qx_ctx();
    uint64_t need = uint64_t{qx_wr_total_num(c, 0)} * (c->meta_block + c->raw_len) + (16u << 20);
    mem_.assign(need + 4096, 0);
    auto base = reinterpret_cast<uintptr_t>(mem_.data());
    return RegisterMems(reinterpret_cast<void*>((base + 4095) & ~uintptr_t{4095}), need);
  }
  void Poll(int times = 20) {
    for (int i = 0; i < times; ++i) {
      PollCompletion(0, 2, 0, 64);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::string cpu_;
  std::vector<uint8_t> mem_;
};

TEST_F(QxKovuTransport, WorkerOffTheCoreListHasNoStackNoListenerAndIdlePollers) {
  test::NetLogLines log;
  int lowest = LowestCpu();
  ASSERT_GE(lowest, 0);
  // A list without the thread's lowest CPU.
  ASSERT_EQ(Start("[" + std::to_string(lowest == 1023 ? 0 : 1023) + "]"), 0);
  int contexts = g_impl.contexts.load();
  WorkerInitOptions wo{2};
  ASSERT_EQ(QxWorkerInit(0, &wo), 0);
  EXPECT_EQ(log.Count("isn't bind the valid core <" + std::to_string(lowest) + ">"), 1);
  EXPECT_EQ(g_impl.contexts.load(), contexts);
  EXPECT_EQ(Priv()->listen_port, 0);
  EXPECT_EQ(TcpLiveChannels(), 0u);
  qx_ctx* ctx = get_qx_ctx();
  qx_worker* w = &ctx->workers[0];
  EXPECT_EQ(KovuRunStack(ctx, w, 0, nullptr, 64), 0);
  EXPECT_EQ(KovuPollSockGroup(ctx, w, 0, nullptr, 64), 0);
  // Its handshake part offers no listener on that worker.
  qx_ep ep;
  ep.listener = &ep;
  ep.transport_type = kQxTransportKovu;
  uint8_t part[kTcpLbMsgLen] = {};
  ASSERT_EQ(KovuSetupMsg(ctx, 0, part, &ep), static_cast<int>(kTcpLbMsgLen));
  const uint8_t* w0 = part + kTcpLbWorkerOff;
  EXPECT_EQ(w0[0] | (w0[1] << 8), 0);
  EXPECT_EQ((w0[4] | (w0[5] << 8)) & 2, 0);
  // The worker dump carries the transport's counters, on a line of their own.
  char text[4096] = {};
  ASSERT_GT(dump_worker_stat(ctx, w, text, sizeof(text)), 0);
  std::string dump = text;
  EXPECT_NE(dump.find("\nwork[0] kovu tcp_flow:0,borrow_wr_cnt:0,"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("\n\nwork[0] kovu"), std::string::npos) << dump;
  QxWorkerExit(0);
}

// A kernel socket from `src` to 127.0.0.2:port.
int ConnectFrom(const char* src, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, src, &local.sin_addr);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.2", &peer.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(QxKovuTransport, TakenListenPortFailsTheWorkerWhichStartsAgainOnAnother) {
  ASSERT_EQ(Start("[" + std::to_string(LowestCpu()) + "]"), 0);
  // Something else listens on the port the stack hands out.
  uint16_t taken = test::PickFreePort("127.0.0.2");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(taken);
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  g_impl.port = taken;
  int released = g_impl.released.load();
  int contexts = g_impl.contexts.load();
  WorkerInitOptions wo{2};
  EXPECT_NE(QxWorkerInit(0, &wo), 0);
  // The port went back and no listener is left.
  EXPECT_EQ(g_impl.released.load(), released + 1);
  EXPECT_EQ(TcpLiveChannels(), 0u);
  ::close(fd);
  ASSERT_EQ(StartServerWorker(), 0);
  EXPECT_EQ(Priv()->listen_port, g_impl.port);
  EXPECT_EQ(TcpLiveChannels(), 1u);
  // The worker kept its one socket context.
  EXPECT_EQ(g_impl.contexts.load(), contexts + 1);
  QxWorkerExit(0);
}

TEST_F(QxKovuTransport, UnknownFirstFrameClosesWithOneDropAndTheFreeWaitsFiveSeconds) {
  ASSERT_EQ(Start("[" + std::to_string(LowestCpu()) + "]"), 0);
  ASSERT_EQ(StartServerWorker(), 0);
  ASSERT_GE(RegisterPool(), 0);
  ASSERT_EQ(Priv()->listen_port, g_impl.port);
  ASSERT_EQ(TcpLiveChannels(), 1u);  // the listener of the one device
  uint32_t flows = Priv()->tcp_flow_cnt.load();
  uint64_t drops = Priv()->rx_drop_io_cnt.load();
  int released = g_impl.released.load();
  int fd = ConnectFrom("127.0.0.1", g_impl.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitUntil([&] {
    Poll(1);
    return Priv()->tcp_flow_cnt.load() == flows + 1;
  }));
  // No endpoint has this id.
  TcpFrameHdr_t h{0, 0, 1, 0, 4242, 16, 8, kTcpFrameMagic};
  std::vector<uint8_t> frame(sizeof(h) + 24, 7);
  std::memcpy(frame.data(), &h, sizeof(h));
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  ASSERT_TRUE(WaitUntil([&] {
    Poll(1);
    return Priv()->tcp_flow_cnt.load() == flows;
  }));
  EXPECT_EQ(Priv()->rx_drop_io_cnt.load(), drops + 1);
  uint8_t b = 0;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  EXPECT_TRUE(WaitUntil([&] { return ::recv(fd, &b, 1, 0) == 0; }));
  ::close(fd);
  // Closed, every message back: freed no sooner than 5000 ms after closing.
  Poll(200);
  // The close is stamped on the connection thread; the clock may move only
  // after that, or the stamp takes the moved time. Its events run in order,
  // so a call posted now runs after the close.
  std::atomic<bool> stamped{false};
  ASSERT_EQ(
      qx_post_call(
          get_qx_ctx(), [](void* arg, uint8_t) { static_cast<std::atomic<bool>*>(arg)->store(true); }, &stamped, 0),
      0);
  ASSERT_TRUE(WaitUntil([&] { return stamped.load(); }));
  EXPECT_EQ(TcpLiveChannels(), 2u);
  g_now_ms += 4999;
  Poll(200);
  EXPECT_EQ(TcpLiveChannels(), 2u);
  g_now_ms += 1;
  EXPECT_TRUE(WaitUntil([&] {
    Poll(1);
    return TcpLiveChannels() == 1u;
  }));
  // The worker's end gives the listening port back.
  QxWorkerExit(0);
  EXPECT_EQ(g_impl.released.load(), released + 1);
}

// The door's limits at the worker's data port: a peer without a door
// connection has at most its cap of unnamed channels, the next refused at
// accept, and those it holds are closed at the handshake limit.
TEST_F(QxKovuTransport, BareChannelsAtTheDataPortAreCappedPerPeerAndClosedAtTheHandshakeLimit) {
  ASSERT_EQ(Start("[" + std::to_string(LowestCpu()) + "]"), 0);
  ASSERT_EQ(StartServerWorker(), 0);
  ASSERT_GE(RegisterPool(), 0);
  QxAcceptLimits limits;
  limits.handshake_ms = 300;
  limits.per_peer = 2;
  qx_set_accept_limits(limits);
  struct Reset {
    ~Reset() { qx_set_accept_limits(QxAcceptLimits{}); }
  } reset;
  const QxAcceptStats before = qx_get_accept_stats();
  const uint32_t flows = Priv()->tcp_flow_cnt.load();
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(ConnectFrom("127.0.0.1", g_impl.port));
    ASSERT_GE(fds.back(), 0) << i;
    ::fcntl(fds.back(), F_SETFL, O_NONBLOCK);
  }
  auto closed = [&](int fd) {
    uint8_t b = 0;
    const ssize_t n = ::recv(fd, &b, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  ASSERT_TRUE(WaitUntil([&] {
    Poll(1);
    return qx_get_accept_stats().channels_refused == before.channels_refused + 2;
  }));
  EXPECT_EQ(Priv()->tcp_flow_cnt.load(), flows + 2);
  EXPECT_EQ(std::count_if(fds.begin(), fds.end(), closed), 2);
  g_now_ms += 299;
  Poll(200);
  EXPECT_EQ(Priv()->tcp_flow_cnt.load(), flows + 2);
  // The worker looks at them ten times a second.
  g_now_ms += 101;
  ASSERT_TRUE(WaitUntil([&] {
    Poll(1);
    return Priv()->tcp_flow_cnt.load() == flows;
  }));
  EXPECT_EQ(qx_get_accept_stats().channels_closed_handshake, before.channels_closed_handshake + 2);
  for (int fd : fds) {
    EXPECT_TRUE(WaitUntil([&] { return closed(fd); }));
    ::close(fd);
  }
  QxWorkerExit(0);
}

// A close handed to the worker, then the channel's endpoint retired and
// freed before the worker runs the close: the close leaves the endpoint
// alone. The endpoint lies on pages of its own that fault on any access
// once it is gone.
TEST_F(QxKovuTransport, AQueuedCloseAfterItsEndpointWasFreedReadsNoEndpoint) {
  ASSERT_EQ(Start("[" + std::to_string(LowestCpu()) + "]"), 0);
  ASSERT_EQ(StartServerWorker(), 0);
  qx_ctx* ctx = get_qx_ctx();
  const uint64_t live = TcpLiveChannels();
  const size_t len = (sizeof(qx_ep) + 4095) & ~size_t{4095};
  void* pages = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  auto* ep = new (pages) qx_ep;
  ep->state.store(kQxEpStateConnected);
  TcpChannel* ch = KovuNewChannel(ctx, 0);
  ch->ep = ep;
  std::thread([&] { EXPECT_EQ(KovuDestroyChannel(ctx, ch), 1) << "queued to worker 0"; }).join();
  // Never in the registry: as one retired meanwhile.
  ASSERT_EQ(::mprotect(pages, len, PROT_NONE), 0);
  KovuThreadMsgRunBatch(ctx, &ctx->workers[0], 0, nullptr, 64);
  EXPECT_TRUE(WaitUntil([&] {
    g_now_ms += 1000;  // past the free's delay once the close is stamped
    Poll(1);
    return TcpLiveChannels() == live;
  }));
  ASSERT_EQ(::mprotect(pages, len, PROT_READ | PROT_WRITE), 0);
  ep->~qx_ep();
  ::munmap(pages, len);
  QxWorkerExit(0);
}

// The reconnect policy of a closed client channel, on this transport's
// clock and retry run: a close 10 ms after its connect waits on the retry
// list until a second has passed; the 21st close of the slot asks for the
// endpoint's keep-alive check instead.
TEST_F(QxKovuTransport, ClosesOfAClientSlotRetryLaterAndTheTwentyFirstAsksForKeepalive) {
  ASSERT_EQ(Start("[" + std::to_string(LowestCpu()) + "]"), 0);
  ASSERT_EQ(StartServerWorker(), 0);
  qx_ctx* ctx = get_qx_ctx();
  qx_worker* w = &ctx->workers[0];
  const uint64_t live = TcpLiveChannels();
  qx_ep ep;  // an opened endpoint without peer parts: no connect can succeed
  ep.state.store(kQxEpStateConnected);
  ep.remote_worker_num = 1;
  ep.remote_dev_num = 1;
  auto client_channel = [&](uint16_t retry) {
    TcpChannel* ch = KovuNewChannel(ctx, 0);
    ch->ep = &ep;
    ch->dev = &ctx->devices[0];
    ch->retry = retry;
    TestClock(&ch->conn_start);
    return ch;
  };
  TcpChannel* ch = client_channel(3);
  g_now_ms += 10;
  KovuCloseChannel(ctx, ch);
  ASSERT_FALSE(TcpListEmpty(&Priv()->retry_list));
  EXPECT_EQ(reinterpret_cast<TcpConnReq_t*>(Priv()->retry_list.next)->retry, 4);
  // Checked on every 1002nd run only, and only 1000 ms after the connect.
  for (int i = 0; i < 3000; ++i) {
    KovuRunStack(ctx, w, 0, nullptr, 64);
  }
  EXPECT_FALSE(TcpListEmpty(&Priv()->retry_list)) << "a second has not passed";
  g_now_ms += 1000;
  int runs = 0;
  while (!TcpListEmpty(&Priv()->retry_list) && runs < 2000) {
    KovuRunStack(ctx, w, 0, nullptr, 64);
    ++runs;
  }
  EXPECT_TRUE(TcpListEmpty(&Priv()->retry_list));
  EXPECT_GT(runs, 1);

  TcpChannel* last = client_channel(kTcpMaxRetry);
  g_now_ms += 5000;
  KovuCloseChannel(ctx, last);
  EXPECT_TRUE(TcpListEmpty(&Priv()->retry_list));
  EXPECT_TRUE(WaitUntil([&] { return (ep.flags.load() & kQxEpKeepaliveCheck) != 0; }));
  // Both records are freed 5000 ms after their close; the endpoint must
  // outlive that.
  EXPECT_TRUE(WaitUntil([&] {
    g_now_ms += 1000;
    Poll(1);
    return TcpLiveChannels() == live;
  }));
  QxWorkerExit(0);
}

// The close line's text comes from the transport's table at run time (no
// compiler checks it against its values): each close says what closed, and
// a burst of closes says so at most 8 times in the window.
TEST_F(QxKovuTransport, EachCloseIsLoggedWithItsCountsAtMostEightInAWindow) {
  test::NetLogLines log;
  ASSERT_EQ(Start("[" + std::to_string(LowestCpu()) + "]"), 0);
  ASSERT_EQ(StartServerWorker(), 0);
  qx_ctx* ctx = get_qx_ctx();
  const uint64_t live = TcpLiveChannels();
  // The i-th close's line names i sends: the first 8 closes are said.
  for (int i = 0; i < 12; ++i) {
    TcpChannel* ch = KovuNewChannel(ctx, 0);
    ch->snd_io = static_cast<uint64_t>(i);
    KovuCloseChannel(ctx, ch);
  }
  EXPECT_EQ(log.Count(" in lwrk 0 rwork 65535 is closed.<ep:(nil),snd_error_cnt:0;recvIO:0,returnIO 0,sndIO:0,"
                      "tcp_flow_cnt:0,borrow wr:0,inflight wr:0>\n",
                      kQxLogInfo),
            1);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(log.Count(",sndIO:" + std::to_string(i) + ",tcp_flow_cnt:"), i < 8 ? 1 : 0) << i;
  }
  EXPECT_EQ(log.Count("kovu ch 0x"), 8);
  EXPECT_TRUE(WaitUntil([&] {
    g_now_ms += 1000;
    Poll(1);
    return TcpLiveChannels() == live;
  }));
  QxWorkerExit(0);
}

bool WriteAll(int fd, const std::vector<uint8_t>& b) {
  return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) {
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

std::atomic<int> g_delivered{0};
void CountRecv(unsigned long, uint16_t, uint8_t, BufVectorT* msgs, int num, void*) {
  for (int i = 0; i < num; ++i) {
    ++g_delivered;
    ReturnMem(&msgs[i]);
  }
}

std::atomic<uint64_t> g_accepted{0};
int KeepAccept(uint64_t handle, void*, int, void*) {
  g_accepted.store(handle);
  return 0;
}

// The control side of an opener from 127.0.0.1: this process serves on
// 127.0.0.2 at `addr`, the test's control socket (`ctrl_out`, endpoint id
// `ep_id`) makes the opener's handshake.
void OpenControl(EntityAddrT* addr, int* ctrl_out, uint16_t* ep_id) {
  EntityAddrT& a = *addr;
  inet_pton(AF_INET, "127.0.0.2", a.addr);
  uint16_t ctrl_port = 0;
  for (int tries = 0; tries < 5 && ctrl_port == 0; ++tries) {
    ctrl_port = test::PickFreePort("127.0.0.2");
    a.port = htons(ctrl_port);
    ctrl_port = StartServer(&a, 1, &KeepAccept, nullptr) == 0 ? ctrl_port : 0;
  }
  ASSERT_NE(ctrl_port, 0);
  *ctrl_out = ConnectFrom("127.0.0.1", ctrl_port);
  const int ctrl = *ctrl_out;
  ASSERT_GE(ctrl, 0);
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  ::getsockname(ctrl, reinterpret_cast<sockaddr*>(&local), &len);
  *ep_id = ntohs(local.sin_port);
  // The opener's handshake: one domain, two devices (127.0.0.1 and
  // 127.0.0.4), one worker, its user-space part.
  std::vector<uint8_t> msg = test::CtrlHeader(0, 24 + kTcpLbMsgLen);
  msg.resize(24 + kTcpLbMsgLen, 0);
  test::PutLe16(&msg, 16, 8);
  test::PutLe16(&msg, 18, 1u << kQxTransportKovu);
  msg[20] = kQxTransportKovu;
  msg[21] = 1;
  msg[22] = 2;
  msg[23] = 1;
  uint8_t* part = msg.data() + 24;
  part[0] = kQxTransportKovu;
  part[2] = static_cast<uint8_t>(kTcpLbMsgLen);
  part[3] = static_cast<uint8_t>(kTcpLbMsgLen >> 8);
  inet_pton(AF_INET, "127.0.0.1", part + kTcpLbDevOff);
  inet_pton(AF_INET, "127.0.0.4", part + kTcpLbDevOff + 16);
  ASSERT_TRUE(WriteAll(ctrl, msg));
  std::vector<uint8_t> reply(24 + kTcpLbMsgLen);
  ASSERT_TRUE(ReadAll(ctrl, reply.data(), reply.size()));
  const uint8_t* w0 = reply.data() + 24 + kTcpLbWorkerOff;
  EXPECT_EQ(reply[24], kQxTransportKovu);
  ASSERT_EQ(static_cast<uint16_t>(w0[0] | (w0[1] << 8)), g_impl.port);
}

// The peer's first frames: from its control address or an address it
// announced, with a worker below 32, they join its endpoint; anything else
// is closed and counted as one drop.
TEST_F(QxKovuTransport, FirstFramesNeedTheEndpointsPeerAddressAndAWorkerBelow32) {
  g_delivered.store(0);
  ASSERT_EQ(Start("[" + std::to_string(LowestCpu()) + "]"), 0);
  ASSERT_EQ(StartServerWorker(), 0);
  ASSERT_GE(RegisterPool(), 0);
  RegisterReceiveCallback(0, 0xffff, &CountRecv);
  EntityAddrT a;
  int ctrl = -1;
  uint16_t ep_id = 0;
  ASSERT_NO_FATAL_FAILURE(OpenControl(&a, &ctrl, &ep_id));
  const struct {
    const char* name;
    const char* src;
    uint8_t src_worker;
    bool joins;
  } cases[] = {
      {"foreign address", "127.0.0.3", 0, false},
      {"worker 32", "127.0.0.1", 32, false},
      {"control address", "127.0.0.1", 0, true},
      {"announced device", "127.0.0.4", 0, true},
  };
  std::vector<int> fds;
  int delivered = 0;
  for (const auto& c : cases) {
    uint32_t flows = Priv()->tcp_flow_cnt.load();
    uint64_t drops = Priv()->rx_drop_io_cnt.load();
    int fd = ConnectFrom(c.src, g_impl.port);
    ASSERT_GE(fd, 0) << c.name;
    fds.push_back(fd);
    TcpFrameHdr_t h{c.src_worker, 0, 1, 0, ep_id, 16, 8, kTcpFrameMagic};
    std::vector<uint8_t> frame(sizeof(h) + 24, 7);
    std::memcpy(frame.data(), &h, sizeof(h));
    ASSERT_TRUE(WriteAll(fd, frame)) << c.name;
    if (c.joins) {
      ++delivered;
      EXPECT_TRUE(WaitUntil([&] {
        Poll(1);
        return g_delivered.load() == delivered;
      })) << c.name;
      EXPECT_EQ(Priv()->tcp_flow_cnt.load(), flows + 1) << c.name;
      EXPECT_EQ(Priv()->rx_drop_io_cnt.load(), drops) << c.name;
    } else {
      EXPECT_TRUE(WaitUntil([&] {
        Poll(1);
        return Priv()->rx_drop_io_cnt.load() == drops + 1 && Priv()->tcp_flow_cnt.load() == flows;
      })) << c.name;
    }
  }
  EXPECT_EQ(g_delivered.load(), 2);
  for (int fd : fds) {
    ::close(fd);
  }
  ::close(ctrl);
  EXPECT_TRUE(WaitUntil([&] {
    Poll(1);
    return Priv()->tcp_flow_cnt.load() == 0;
  }));
  StopServer(&a);
  QxWorkerExit(0);
}

// Each delivered message: its header area's first byte, its data length,
// and whether every data byte is that first byte.
struct Kept {
  uint8_t tag;
  size_t len;
  bool whole;
};
std::vector<Kept> g_kept;
void KeepRecv(unsigned long, uint16_t, uint8_t, BufVectorT* msgs, int num, void*) {
  for (int i = 0; i < num; ++i) {
    const auto* h = static_cast<const uint8_t*>(msgs[i].iov[0].iov_base);
    const size_t len = msgs[i].iov_num > 1 ? msgs[i].iov[1].iov_len : 0;
    const auto* d = len != 0 ? static_cast<const uint8_t*>(msgs[i].iov[1].iov_base) : nullptr;
    g_kept.push_back({h[0], len, std::all_of(d, d + len, [&](uint8_t b) { return b == h[0]; })});
    ReturnMem(&msgs[i]);
  }
}

std::atomic<int> g_sent_ok{0};

// This process serves over the test implementation; the test's sockets
// play the opener from 127.0.0.1, with one data channel whose first frame
// has joined the endpoint.
class QxKovuServer : public QxKovuTransport {
 protected:
  void SetUp() override {
    QxKovuTransport::SetUp();
    g_write_cap.store(0);
    g_kept.clear();
    g_accepted.store(0);
    ASSERT_EQ(Start("[" + std::to_string(LowestCpu()) + "]"), 0);
    ASSERT_EQ(StartServerWorker(), 0);
    ASSERT_GE(RegisterPool(), 0);
    RegisterReceiveCallback(0, 0xffff, &KeepRecv);
    ASSERT_NO_FATAL_FAILURE(OpenControl(&addr_, &ctrl_, &ep_id_));
    data_ = ConnectFrom("127.0.0.1", g_impl.port);
    ASSERT_GE(data_, 0);
    ASSERT_TRUE(WriteAll(data_, Frame(1, 0)));
    ASSERT_TRUE(WaitUntil([&] {
      Poll(1);
      const uint64_t h = g_accepted.load();
      return g_kept.size() == 1 && h != 0 && (qx_ep_lookup(get_qx_ctx(), h)->flags.load() & kQxEpAvailable) != 0;
    }));
    g_kept.clear();
    g_sent_ok.store(0);
    RegisterSendCallback(g_accepted.load(), [](unsigned long, void*, unsigned status) {
      if (status == 0) g_sent_ok.fetch_add(1);
    });
  }
  void TearDown() override {
    g_write_cap.store(0);
    g_write_refused.store(false);
    if (data_ >= 0) ::close(data_);
    if (ctrl_ >= 0) ::close(ctrl_);
    EXPECT_TRUE(WaitUntil([&] {
      Poll(1);
      return Priv()->tcp_flow_cnt.load() == 0;
    }));
    StopServer(&addr_);
    QxWorkerExit(0);
    QxKovuTransport::TearDown();
  }
  std::vector<uint8_t> Frame(uint8_t tag, uint32_t data_len) const {
    TcpFrameHdr_t h{0, 0, 1, 0, ep_id_, 16, data_len, kTcpFrameMagic};
    std::vector<uint8_t> b(sizeof(h) + 16 + data_len, tag);
    std::memcpy(b.data(), &h, sizeof(h));
    return b;
  }
  EntityAddrT addr_;
  int ctrl_ = -1;
  int data_ = -1;
  uint16_t ep_id_ = 0;
};

// Messages queued on the channel in one poll go into the stack in one
// write; a write the stack takes only in part leaves the rest to the next
// writes, in order. Each message completes once.
TEST_F(QxKovuServer, MessagesQueuedTogetherGoInOneStackWriteAndPartialWritesKeepTheirOrder) {
  constexpr int kMsgs = 16;
  constexpr size_t kData = 4096;
  constexpr size_t kFrame = sizeof(TcpFrameHdr_t) + 8 + kData;
  const struct {
    const char* name;
    size_t cap;  // bytes a stack write takes, 0 all
  } cases[] = {
      {"taken whole", 0},
      {"1000 bytes a write", 1000},
      {"each write ends inside the next frame's header", kFrame + 8},
  };
  uint8_t tag = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> metas;
    std::vector<std::vector<uint8_t>> datas;
    std::vector<iovec> iovs(2 * kMsgs);
    std::vector<BufVectorT> m(kMsgs);
    const uint8_t first = tag;
    for (int i = 0; i < kMsgs; ++i, ++tag) {
      metas.emplace_back(get_qx_ctx()->meta_block, tag);
      datas.emplace_back(kData, tag);
      iovs[2 * i] = {metas.back().data(), 8};
      iovs[2 * i + 1] = {datas.back().data(), kData};
      m[i] = {&iovs[2 * i], 2};
    }
    g_write_cap.store(c.cap);
    g_sent_ok.store(0);
    const int writes = g_writes.load();
    Mode mode{0, 0, 0};
    int sent = 0;
    ASSERT_EQ(SendMessage(g_accepted.load(), 0, m.data(), kMsgs, &mode, nullptr, &sent), 0);
    ASSERT_EQ(sent, kMsgs);
    EXPECT_TRUE(WaitUntil([&] {
      Poll(1);
      return g_sent_ok.load() == kMsgs;
    }));
    if (c.cap == 0) {
      EXPECT_EQ(g_writes.load() - writes, 1);
    } else {
      EXPECT_GE(g_writes.load() - writes, static_cast<int>(kMsgs * kFrame / c.cap));
    }
    std::vector<uint8_t> got(kMsgs * kFrame);
    ASSERT_TRUE(ReadAll(data_, got.data(), got.size()));
    for (int i = 0; i < kMsgs; ++i) {
      const uint8_t* f = got.data() + static_cast<size_t>(i) * kFrame;
      TcpFrameHdr_t h;
      std::memcpy(&h, f, sizeof(h));
      EXPECT_EQ(h.magic, kTcpFrameMagic) << i;
      EXPECT_EQ(h.hdr_len, 8) << i;
      EXPECT_EQ(h.data_len, kData) << i;
      const uint8_t want = static_cast<uint8_t>(first + i);
      EXPECT_EQ(f[sizeof(h)], want) << "queue order, message " << i;
      EXPECT_TRUE(std::all_of(f + sizeof(h) + 8, f + kFrame, [&](uint8_t b) { return b == want; })) << i;
    }
    Poll(5);
    EXPECT_EQ(g_sent_ok.load(), kMsgs) << "completed once";
  }
}

// A write the stack refused for a full send queue (a peer whose window
// stays shut) is not tried again each run, which cost the worker's other
// connections a refused call a poll: it goes again once the stack freed
// send space, or after a long quiet all the same.
TEST_F(QxKovuServer, ARefusedWriteGoesAgainOnceTheStackFreedSendSpaceNotEachRun) {
  KovuPlatform p = Fakes();
  p.send_space_freed = [](void*) { return g_space_freed.load(); };
  KovuSetPlatform(&p);
  std::vector<uint8_t> meta(get_qx_ctx()->meta_block, 7);
  iovec iov{meta.data(), 8};
  BufVectorT m{&iov, 1};
  Mode mode{0, 0, 0};
  constexpr size_t kFrame = sizeof(TcpFrameHdr_t) + 8;
  std::vector<uint8_t> got(kFrame);
  for (const bool freed : {true, false}) {
    SCOPED_TRACE(freed ? "space freed" : "nothing freed");
    g_sent_ok.store(0);
    g_write_refused.store(true);
    const int before = g_writes.load();
    int sent = 0;
    ASSERT_EQ(SendMessage(g_accepted.load(), 0, &m, 1, &mode, nullptr, &sent), 0);
    Poll(100);
    EXPECT_LE(g_writes.load() - before, 2) << "tried once, not once a run";
    EXPECT_EQ(g_sent_ok.load(), 0);
    g_write_refused.store(false);
    if (freed) {
      Poll(10);
      EXPECT_EQ(g_sent_ok.load(), 0) << "the stack said nothing";
      ++g_space_freed;
    }
    EXPECT_TRUE(WaitUntil([&] {
      Poll(1);
      return g_sent_ok.load() == 1;
    }));
    ASSERT_TRUE(ReadAll(data_, got.data(), got.size()));
    EXPECT_EQ(got[sizeof(TcpFrameHdr_t)], 7);
  }
}

// A channel whose peer's window stays shut is not written again while the
// worker's other channels keep sending (each pass flushes for them): the
// stack is asked whether its send queue has room, and the queued message
// goes once it has.
TEST_F(QxKovuServer, AShutWindowChannelIsNotWrittenWhileOthersSendUntilTheStackHasRoom) {
  KovuPlatform p = Fakes();
  p.send_room = [](us::sock* s) { return s != g_shut_sock.load(); };
  KovuSetPlatform(&p);
  qx_ctx* ctx = get_qx_ctx();
  // The shut channel's socket, its peer a kernel listener here.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in la{};
  la.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &la.sin_addr);
  socklen_t llen = sizeof(la);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof(la)), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&la), &llen), 0);
  TcpChannel* shut = KovuNewChannel(ctx, 0);
  shut->sock = us::sock_connect(TestImpl(), "127.0.0.1", ntohs(la.sin_port), "127.0.0.1", nullptr);
  ASSERT_NE(shut->sock, nullptr);
  const int peer = ::accept(lfd, nullptr, nullptr);
  ::close(lfd);
  ASSERT_GE(peer, 0);
  TcpChannelOpened(Priv(), shut);
  TcpMarkConnected(shut);
  g_shut_sock.store(static_cast<us::sock*>(shut->sock));
  g_shut_writes.store(0);

  std::vector<uint8_t> meta(ctx->meta_block, 9);
  iovec iov{meta.data(), 8};
  BufVectorT m{&iov, 1};
  Mode mode{0, 0, 0};
  qx_tx_desc tx{};
  ASSERT_EQ(KovuSendMessage(ctx, &ctx->workers[0], shut, &tx, &m, &mode), 0);
  Poll(1);
  EXPECT_EQ(g_shut_writes.load(), 1) << "tried once";
  constexpr int kOthers = 50;
  for (int i = 0; i < kOthers; ++i) {
    int sent = 0;
    ASSERT_EQ(SendMessage(g_accepted.load(), 0, &m, 1, &mode, nullptr, &sent), 0);
    EXPECT_TRUE(WaitUntil([&] {
      Poll(1);
      return g_sent_ok.load() == i + 1;
    }));
  }
  EXPECT_EQ(g_shut_writes.load(), 1) << "written again while " << kOthers << " messages went on the other channel";
  EXPECT_EQ(shut->tx_pending, 1u);
  constexpr size_t kFrame = sizeof(TcpFrameHdr_t) + 8;
  std::vector<uint8_t> got(kOthers * kFrame);
  ASSERT_TRUE(ReadAll(data_, got.data(), got.size()));

  // Room again: the message goes, once.
  g_shut_sock.store(nullptr);
  EXPECT_TRUE(WaitUntil([&] {
    Poll(1);
    return shut->tx_pending == 0;
  }));
  ASSERT_TRUE(ReadAll(peer, got.data(), kFrame));
  EXPECT_EQ(got[sizeof(TcpFrameHdr_t)], 9);
  EXPECT_EQ(g_shut_writes.load(), 1);
  const uint64_t live = TcpLiveChannels();
  KovuCloseChannel(ctx, shut);
  ::close(peer);
  EXPECT_TRUE(WaitUntil([&] {
    g_now_ms += 1000;
    Poll(1);
    return TcpLiveChannels() == live - 1;
  }));
}

// Frames that lie in the socket together are taken by few stack reads,
// not two a frame; those beyond one poll's read budget stay staged and
// arrive with no further readable event. Every frame whole and in order.
TEST_F(QxKovuServer, FewReadsTakeTheFramesTheSocketHoldsWholeAndInOrder) {
  const struct {
    const char* name;
    int frames;
    std::vector<uint32_t> sizes;  // data lengths in turn
    int max_reads;                // stack reads for all of them, 0 unbounded
  } cases[] = {
      {"16 small frames", 16, {100}, 3},
      {"4 KiB bodies across the stage's end", 40, {4096, 4096 + 44, 17}, 0},
      {"small frames beyond the read budget", 300, {0, 8, 100}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_kept.clear();
    std::vector<uint8_t> burst;
    for (int i = 0; i < c.frames; ++i) {
      std::vector<uint8_t> f =
          Frame(static_cast<uint8_t>(1 + i % 250), c.sizes[static_cast<size_t>(i) % c.sizes.size()]);
      burst.insert(burst.end(), f.begin(), f.end());
    }
    const int reads = g_reads.load();
    // As fast as the socket takes it, the receiver polled only while it is
    // full.
    for (size_t at = 0; at < burst.size();) {
      ssize_t n = ::send(data_, burst.data() + at, burst.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<size_t>(n);
      } else {
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
        Poll(1);
      }
    }
    EXPECT_TRUE(WaitUntil([&] {
      Poll(1);
      return g_kept.size() >= static_cast<size_t>(c.frames);
    }));
    ASSERT_EQ(g_kept.size(), static_cast<size_t>(c.frames));
    if (c.max_reads != 0) {
      EXPECT_LE(g_reads.load() - reads, c.max_reads);
    }
    for (int i = 0; i < c.frames; ++i) {
      EXPECT_EQ(g_kept[static_cast<size_t>(i)].tag, 1 + i % 250) << "frame " << i;
      EXPECT_EQ(g_kept[static_cast<size_t>(i)].len, c.sizes[static_cast<size_t>(i) % c.sizes.size()]) << i;
      EXPECT_TRUE(g_kept[static_cast<size_t>(i)].whole) << "frame " << i;
    }
  }
  EXPECT_EQ(Priv()->rx_drop_io_cnt.load(), 0u);
}

// More than 32 sends pending on the channel are refused with -1742, the
// code after which callers hold a message and send it again (as on kernel
// TCP), not for good: a 64-deep client posting its first requests together
// onto a channel just up lost the 34th. Nothing queued is lost, and the
// next send goes once the stack ran. A message without mode cannot be built.
TEST_F(QxKovuServer, TheThirtyFourthPendingSendIsRefusedUntilTheQueueWent) {
  constexpr int kMsgs = 40;
  std::vector<std::vector<uint8_t>> metas;
  std::vector<iovec> iovs(kMsgs);
  std::vector<BufVectorT> m(kMsgs);
  for (int i = 0; i < kMsgs; ++i) {
    metas.emplace_back(get_qx_ctx()->meta_block, static_cast<uint8_t>(i + 1));
    iovs[i] = {metas.back().data(), 8};
    m[i] = {&iovs[i], 1};
  }
  Mode mode{0, 0, 0};
  int sent = 0;
  EXPECT_EQ(SendMessage(g_accepted.load(), 0, m.data(), kMsgs, &mode, nullptr, &sent), kQxErrSendQueueFull);
  ASSERT_EQ(sent, 33);
  EXPECT_TRUE(WaitUntil([&] {
    Poll(1);
    return g_sent_ok.load() == 33;
  }));
  ASSERT_EQ(SendMessage(g_accepted.load(), 0, m.data() + sent, kMsgs - sent, &mode, nullptr, &sent), 0);
  EXPECT_EQ(sent, kMsgs - 33);
  EXPECT_TRUE(WaitUntil([&] {
    Poll(1);
    return g_sent_ok.load() == kMsgs;
  }));
  constexpr size_t kFrame = sizeof(TcpFrameHdr_t) + 8;
  std::vector<uint8_t> got(kMsgs * kFrame);
  ASSERT_TRUE(ReadAll(data_, got.data(), got.size()));
  for (int i = 0; i < kMsgs; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i) * kFrame + sizeof(TcpFrameHdr_t)], i + 1) << "queue order, message " << i;
  }

  qx_ctx* ctx = get_qx_ctx();
  const uint64_t live = TcpLiveChannels();
  TcpChannel* bare = KovuNewChannel(ctx, 0);
  qx_tx_desc tx{};
  EXPECT_EQ(KovuSendMessage(ctx, &ctx->workers[0], bare, &tx, &m[0], nullptr), kQxErrKovuBuildMsg);
  KovuCloseChannel(ctx, bare);
  EXPECT_TRUE(WaitUntil([&] {
    g_now_ms += 1000;
    Poll(1);
    return TcpLiveChannels() == live;
  }));
}

namespace gate_test {
// Holds the endpoint g_hold_conn after letting g_starts of its frames start.
std::atomic<uint64_t> g_hold_conn{0};
std::atomic<int> g_starts{-1};
bool Hold(void*, uint64_t conn, uint32_t, bool deliver, TcpHeld) {
  if (conn != g_hold_conn.load() || deliver) return true;
  int left = g_starts.load();
  if (left <= 0) return false;
  g_starts.store(left - 1);
  return true;
}
}  // namespace gate_test

// A held endpoint's frames wait (in the socket, or staged), and arrive whole
// and in order once the gate lets it through, with no new bytes behind
// them: the stack reports a socket again only for new bytes or after a read
// that left some, and a peer waiting for its answers sends none.
TEST_F(QxKovuServer, AHeldEndpointsFramesArriveOnceLetThroughWithNoNewBytes) {
  const struct {
    const char* name;
    int starts;  // frames let through before the hold
  } cases[] = {
      {"held before its bytes arrive", 0},
      {"held after one frame, the rest staged", 1},
  };
  uint8_t tag = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_kept.clear();
    gate_test::g_starts.store(c.starts);
    gate_test::g_hold_conn.store(g_accepted.load());
    TcpSetRecvGate(2, &gate_test::Hold, nullptr);
    std::vector<uint8_t> burst;
    const uint8_t first = tag;
    for (int i = 0; i < 8; ++i, ++tag) {
      std::vector<uint8_t> f = Frame(tag, 100);
      burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(WriteAll(data_, burst));
    Poll(50);
    EXPECT_EQ(g_kept.size(), static_cast<size_t>(c.starts)) << "the held endpoint's frames wait";
    gate_test::g_hold_conn.store(0);
    EXPECT_TRUE(WaitUntil([&] {
      Poll(1);
      return g_kept.size() >= 8;
    }));
    TcpSetRecvGate(0, nullptr, nullptr);
    ASSERT_EQ(g_kept.size(), 8u);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(g_kept[static_cast<size_t>(i)].tag, first + i) << "frame " << i;
      EXPECT_EQ(g_kept[static_cast<size_t>(i)].len, 100u) << i;
      EXPECT_TRUE(g_kept[static_cast<size_t>(i)].whole) << i;
    }
  }
}

}  // namespace kovu_test
}  // namespace zelbo::tolm::network::transport
