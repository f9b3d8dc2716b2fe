// The RPC door's options from the door settings, and its health answer on a
// real server on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/server.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/door_settings.h"
#include "kv/quarnode/server_main/server_main.h"
#include "slotserverrpc.pb.h"
#include "tolmconsole.pb.h"

namespace zelbo::tolm::kv::qn {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(DoorOptionsTest, SettingsAndDescriptorLimitMakeTheOptions) {
  struct Case {
    int max_connections;  // setting
    uint64_t fd_limit;
    int want;  // options.max_connections
  };
  // 0: half the descriptor limit, at least 64.
  const Case cases[] = {{0, 1024, 512}, {0, 100, 64}, {0, uint64_t{1} << 30, 1 << 20}, {300, 1024, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fd_limit);
    DoorSettings door;
    door.max_connections = c.max_connections;
    EXPECT_EQ(c.want, ServerMain::DoorOptions(door, c.fd_limit).max_connections);
  }
  DoorSettings door;
  door.max_connections_per_peer = 7;
  door.max_request_bytes = 1 << 20;
  door.max_held_request_bytes = 5 << 20;
  door.tls_cert = "/c.pem";
  door.tls_key = "/k.pem";
  door.tls_ca = "/ca.pem";
  door.max_streams_per_connection = 9;
  door.door_queues = 3;
  door.request_body_timeout_ms = 1500;
  door.idle_timeout_ms = 4000;
  door.handshake_timeout_ms = 700;
  const common::rpc::ServerOptions o = ServerMain::DoorOptions(door, 1024);
  EXPECT_EQ(7, o.max_connections_per_peer);
  EXPECT_EQ(1 << 20, o.max_request_bytes);
  EXPECT_EQ(5 << 20, o.max_held_request_bytes);
  EXPECT_EQ(10 << 20, o.memory_quota_bytes);  // unset: twice the held bytes
  EXPECT_EQ(9, o.max_streams_per_connection);
  EXPECT_EQ(3, o.own_queues);
  // Named as the region service names them: a rename would leave the I/O
  // with only a few requests posted.
  EXPECT_FALSE(o.busy_methods.empty());
  for (const std::string& name : o.busy_methods) {
    EXPECT_NE(nullptr, slotserverpb::RegionService::descriptor()->FindMethodByName(name)) << name;
  }
  EXPECT_EQ(1500, o.request_body_timeout_ms);
  EXPECT_EQ(4000, o.idle_timeout_ms);
  EXPECT_EQ(700, o.handshake_timeout_ms);
  door.memory_quota_bytes = 64 << 20;
  EXPECT_EQ(64 << 20, ServerMain::DoorOptions(door, 1024).memory_quota_bytes);
  EXPECT_EQ("/c.pem", o.cert_file);
  EXPECT_EQ("/k.pem", o.key_file);
  EXPECT_EQ("/ca.pem", o.ca_file);

  // The peer check follows the allow-list of the snapshot published at the
  // time of each connection.
  ASSERT_TRUE(o.accept_peer);
  const common::ServerAddress inside("10.1.2.3:5000"), outside("192.168.1.1:5000");
  auto publish = [](const std::string& allowed) {
    auto conf = std::make_shared<Conf>("quarnode");
    conf->rpc_allowed_peers = PeerAllowList::Parse(allowed);
    Conf::UpdateConf(std::move(conf));
  };
  publish("");
  EXPECT_TRUE(o.accept_peer(outside));
  publish("10.0.0.0/8");
  EXPECT_TRUE(o.accept_peer(inside));
  EXPECT_FALSE(o.accept_peer(outside));
}

class IdleConsole : public ::console::CommandService {};

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The health answer is not "fine" while the door cannot take connections,
// and is again once descriptors are free.
TEST(DoorOptionsTest, HealthIsNotFineWhileTheDoorIsDeaf) {
  IdleConsole service;
  common::rpc::Server door;
  ASSERT_EQ(0, door.AddService(&service));
  EXPECT_EQ("unhealthy: the rpc door is not serving; open connections: 0", ServerMain::DoorHealth(door));
  common::rpc::ServerOptions so;
  ASSERT_EQ(0, door.Start("127.0.0.1:0", &so));
  EXPECT_EQ("fine; open connections: 0", ServerMain::DoorHealth(door));
  const int first = Connect(door.listen_port());
  ASSERT_GE(first, 0);
  EXPECT_TRUE(Eventually([&] { return ServerMain::DoorHealth(door) == "fine; open connections: 1"; }));

  // Every descriptor taken: the next connection waits in the backlog. Other
  // threads may free a descriptor meanwhile, which the door may take: such
  // a connection is closed and the round repeated.
  rlimit old{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &old));
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, static_cast<rlim_t>(devnull) + 64);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> filler;
  auto fill = [&] {
    for (int fd = ::dup(devnull); fd >= 0; fd = ::dup(devnull)) filler.push_back(fd);
  };
  std::string deaf;
  int client = -1;
  for (int round = 0; round < 20 && deaf.empty(); ++round) {
    fill();
    const int open_before = door.open_connections();
    ::close(filler.back());
    filler.pop_back();
    client = Connect(door.listen_port());
    if (client < 0) continue;
    Eventually([&] {
      fill();
      if (door.accept_starved()) deaf = ServerMain::DoorHealth(door);
      return !deaf.empty() || door.open_connections() > open_before;
    });
    if (deaf.empty()) {
      ::close(client);
      client = -1;
    }
  }
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ::close(devnull);
  EXPECT_EQ(0u, deaf.rfind("unhealthy: the rpc door cannot accept connections (out of file descriptors)", 0)) << deaf;
  EXPECT_TRUE(Eventually([&] { return ServerMain::DoorHealth(door).rfind("fine; ", 0) == 0; }));
  if (client >= 0) ::close(client);
  ::close(first);
  door.Stop(0);
  door.Join();
}

// A door at its connection cap is not "fine": new clients are refused.
// Once a connection goes (and the refusals are 2 s old) it is again.
TEST(DoorOptionsTest, HealthIsNotFineWhileTheDoorIsFull) {
  IdleConsole service;
  common::rpc::Server door;
  ASSERT_EQ(0, door.AddService(&service));
  common::rpc::ServerOptions so;
  so.max_connections = 1;
  ASSERT_EQ(0, door.Start("127.0.0.1:0", &so));
  const int first = Connect(door.listen_port());
  ASSERT_GE(first, 0);
  EXPECT_TRUE(Eventually([&] {
    return ServerMain::DoorHealth(door) ==
           "unhealthy: the rpc door is full (new connections refused: 0 so far); open connections: 1";
  }));
  const int second = Connect(door.listen_port());
  ASSERT_GE(second, 0);
  EXPECT_TRUE(Eventually([&] {
    return ServerMain::DoorHealth(door) ==
           "unhealthy: the rpc door is full (new connections refused: 1 so far); open connections: 1";
  }));
  ::close(first);
  ::close(second);
  EXPECT_TRUE(Eventually([&] { return ServerMain::DoorHealth(door) == "fine; open connections: 0"; }));
  door.Stop(0);
  door.Join();
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
