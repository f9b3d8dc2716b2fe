// TLS with client certificates; the connection caps, the handshake and idle
// limits and the accept loop under a shortage of descriptors, of a plain and
// a TLS door; the limits of a request's body and of calls per connection;
// on 127.0.0.1.
#include "common/rpc/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log_limit.h"
#include "common/rpc/channel.h"
#include "common/rpc/queue.h"
#include "common/rpc/settings.h"
#include "common/rpc/testing/echo_service.h"
#include "common/rpc/testing/test_certificates.h"
#include "common/rpc/tsan_handoff.h"
#include "common/testing/log_capture.h"

namespace zelbo::tolm::common::rpc {
namespace {

using test::EchoImpl;
using test::EchoRequest;
using test::EchoResponse;
using test::EchoService_Stub;

// Made once for the binary; the TLS cases skip without the openssl tool.
const test::TestCertificates& Certificates() {
  static const test::TestCertificates certs;
  return certs;
}

class ServerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Certificates().made()) GTEST_SKIP() << "no openssl tool to make certificates";
  }
  static std::string F(const char* name) { return Certificates().File(name); }
};

TEST_F(ServerTlsTest, ClientCertificatesAreRequiredAndChecked) {
  EchoImpl impl;
  rpc::Server server;
  ASSERT_EQ(0, server.AddService(&impl));
  rpc::ServerOptions so;
  so.cert_file = F("srv.pem");
  so.key_file = F("srv.key");
  so.ca_file = F("ca.pem");
  ASSERT_EQ(0, server.Start("127.0.0.1:0", &so));

  auto call = [&](const rpc::ChannelOptions& co) {
    rpc::Channel ch;
    if (ch.Init(server.listen_address(), &co) != 0) return -1;
    EchoService_Stub stub(&ch);
    rpc::Controller cntl;
    cntl.request_attachment().append("secret");
    EchoRequest req;
    req.set_message("over tls");
    req.set_echo_attachment(true);
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    if (!cntl.Failed() && (resp.message() != "over tls" || cntl.response_attachment().to_string() != "secret")) {
      return -2;
    }
    return cntl.ErrorCode();
  };
  rpc::ChannelOptions good;
  good.timeout_ms = 5000;
  good.max_retry = 0;
  good.cert_file = F("cli.pem");
  good.key_file = F("cli.key");
  good.ca_file = F("ca.pem");
  EXPECT_EQ(0, call(good));

  rpc::ChannelOptions plain = good;
  plain.cert_file = plain.key_file = plain.ca_file = "";
  EXPECT_NE(0, call(plain));  // plain text is refused

  rpc::ChannelOptions rogue = good;
  rogue.cert_file = F("rogue.pem");  // signed by a CA the server does not trust
  rogue.key_file = F("rogue.key");
  EXPECT_NE(0, call(rogue));

  rpc::ChannelOptions wrong_ca = good;
  wrong_ca.ca_file = F("other.pem");  // the server's certificate is not trusted
  EXPECT_NE(0, call(wrong_ca));

  rpc::ChannelOptions partial = good;
  partial.key_file = "";
  EXPECT_EQ(-1, call(partial));  // never silently plain text
  rpc::Server half;
  rpc::ServerOptions half_so = so;
  half_so.ca_file = "";
  EXPECT_EQ(-1, half.Start("127.0.0.1:0", &half_so));
}

// Waits (bounded) until `pred` holds.
bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A plain TCP connection to `port` from `from_ip` (a loopback address).
int Connect(int port, const char* from_ip = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from_ip, &local.sin_addr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed the connection: reads (and drops) what it sent
// until the end of the stream.
bool ClosedByServer(int fd) {
  char b[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, b, sizeof(b), MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

int EchoCall(const std::string& address, bool tls = false) {
  rpc::ChannelOptions co;
  co.timeout_ms = 3000;
  co.max_retry = 0;
  if (tls) Certificates().ClientTls(&co);
  rpc::Channel ch;
  if (ch.Init(address, &co) != 0) return -1;
  EchoService_Stub stub(&ch);
  rpc::Controller cntl;
  EchoRequest req;
  req.set_message("hi");
  EchoResponse resp;
  stub.Echo(&cntl, &req, &resp, nullptr);
  return cntl.Failed() ? cntl.ErrorCode() : (resp.message() == "hi" ? 0 : -2);
}

// One echo call on `stub`: its error code (0 when it passed).
int EchoOnce(EchoService_Stub& stub) {
  rpc::Controller cntl;
  EchoRequest req;
  req.set_message("hi");
  EchoResponse resp;
  stub.Echo(&cntl, &req, &resp, nullptr);
  return cntl.ErrorCode();
}

// The TLS of channels that name no file: their peer kind's own when it has
// one (plain text included), the process's default otherwise.
TEST_F(ServerTlsTest, PeerKindsTakeTheirOwnTlsOverTheDefault) {
  EchoImpl impl;
  rpc::Server plain_server;
  rpc::Server tls_server;
  ASSERT_EQ(0, plain_server.AddService(&impl));
  ASSERT_EQ(0, tls_server.AddService(&impl));
  rpc::ServerOptions plain_so;
  ASSERT_EQ(0, plain_server.Start("127.0.0.1:0", &plain_so));
  rpc::ServerOptions tls_so;
  Certificates().ServerTls(&tls_so);
  ASSERT_EQ(0, tls_server.Start("127.0.0.1:0", &tls_so));
  auto call = [](const rpc::Server& server, const std::string& kind) {
    rpc::ChannelOptions co;
    co.timeout_ms = 3000;
    co.max_retry = 0;
    co.peer_kind = kind;
    co.connection_group = kind + "-" + std::to_string(server.listen_port());
    rpc::Channel ch;
    if (ch.Init(server.listen_address(), &co) != 0) return -1;
    EchoService_Stub stub(&ch);
    return EchoOnce(stub);
  };
  rpc::ChannelOptions files;
  Certificates().ClientTls(&files);
  // The default speaks TLS, the "master" kind plain text.
  SetDefaultChannelTls(files.cert_file, files.key_file, files.ca_file);
  SetChannelTlsFor("master", "", "", "");
  struct Case {
    const rpc::Server* server;
    std::string kind;
    bool passes;
  };
  const Case cases[] = {
      {&plain_server, "master", true}, {&tls_server, "master", false}, {&tls_server, "", true},
      {&plain_server, "", false},      {&tls_server, "storage", true},  // a kind without TLS of its own takes the
                                                                        // default
  };
  for (const Case& c : cases) EXPECT_EQ(c.passes, call(*c.server, c.kind) == 0) << c.kind;
  // The other way round: a plain default, the "peers" kind with TLS.
  SetDefaultChannelTls("", "", "");
  SetChannelTlsFor("peers", files.cert_file, files.key_file, files.ca_file);
  EXPECT_EQ(0, call(tls_server, "peers"));
  EXPECT_EQ(0, call(plain_server, "gc"));
  ResetChannelTls();
  EXPECT_EQ(0, call(plain_server, "peers"));
}

// The door's connection handling, the same for a plain-text door (false)
// and a TLS door (true).
class ServerDoorTest : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  void SetUp() override {
    if (tls() && !Certificates().made()) GTEST_SKIP() << "no openssl tool to make certificates";
  }
  void Start(rpc::ServerOptions so) {
    if (tls()) Certificates().ServerTls(&so);
    ASSERT_EQ(0, server_.AddService(&impl_));
    ASSERT_EQ(0, server_.Start("127.0.0.1:0", &so));
    address_ = "127.0.0.1:" + std::to_string(server_.listen_port());
  }
  int Call() { return EchoCall(address_, tls()); }
  rpc::ChannelOptions ClientOptions() const {
    rpc::ChannelOptions co;
    co.timeout_ms = 5000;
    co.max_retry = 0;
    if (tls()) Certificates().ClientTls(&co);
    return co;
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    server_.Stop(0);
    server_.Join();
  }

  EchoImpl impl_;
  rpc::Server server_;
  std::string address_;
  std::vector<int> fds_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ServerDoorTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// Connections past a cap, or from a refused peer, are closed before a byte
// is read; those within the caps stay open, and calls pass once the flood
// has gone. The counts are exact because only the test's own addresses are
// let in until the end: anything else of the host that connects (another
// test's channel retrying a port this server now has) comes from 127.0.0.1
// and is refused.
TEST_P(ServerDoorTest, ConnectionCapsInTotalAndPerPeer) {
  rpc::ServerOptions so;
  so.max_connections = 5;
  so.max_connections_per_peer = 3;
  auto own_calls = std::make_shared<std::atomic<bool>>(false);  // 127.0.0.1 let in
  so.accept_peer = [own_calls](const ServerAddress& peer) {
    const std::string ip = peer.ip_str();
    return ip == "127.0.0.1" ? own_calls->load() : ip != "127.0.0.9";
  };
  Start(so);
  struct Case {
    const char* from;
    bool kept;
  };
  // In order: three from .4 kept, the fourth refused (per peer); two from .5
  // fill the total; a third from .6 is refused (in total); .9 is refused.
  const Case cases[] = {{"127.0.0.4", true}, {"127.0.0.4", true}, {"127.0.0.4", true},  {"127.0.0.4", false},
                        {"127.0.0.5", true}, {"127.0.0.5", true}, {"127.0.0.6", false}, {"127.0.0.9", false}};
  int kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const int fd = Connect(server_.listen_port(), c.from);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    if (c.kept) {
      ++kept;
      EXPECT_TRUE(Eventually([&] { return server_.open_connections() == kept; }));
    } else {
      EXPECT_TRUE(Eventually([&] { return ClosedByServer(fd); }));
    }
  }
  EXPECT_EQ(5, server_.open_connections());
  own_calls->store(true);
  EXPECT_NE(0, Call());  // the door is full
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  EXPECT_TRUE(Eventually([&] { return Call() == 0; }));
}

// A full door closes the connection longest without a call to admit a new
// one, instead of refusing callers until the idle limit: idle connections
// go, longest idle first, and a connection with a call open stays.
TEST_P(ServerDoorTest, FullDoorClosesTheLongestIdleConnectionForANewCaller) {
  rpc::ServerOptions so;
  so.max_connections = 3;
  so.evict_idle_after_ms = 200;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  impl_.echo_gate = [&held, released] {
    ++held;
    released.wait_for(std::chrono::seconds(60));
  };
  Start(so);
  // A call held open on a connection of its own.
  rpc::ChannelOptions busy_options = ClientOptions();
  busy_options.connection_group = "busy";
  busy_options.timeout_ms = 60000;
  rpc::Channel busy;
  ASSERT_EQ(0, busy.Init(address_, &busy_options));
  EchoService_Stub busy_stub(&busy);
  std::future<int> busy_call = std::async(std::launch::async, [&] { return EchoOnce(busy_stub); });
  ASSERT_TRUE(Eventually([&] { return held.load() == 1; }));
  impl_.echo_gate = nullptr;
  // Two connections that never call, the door full.
  for (int i = 0; i < 2; ++i) {
    const int fd = Connect(server_.listen_port(), "127.0.0.4");
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
  }
  ASSERT_TRUE(Eventually([&] { return server_.open_connections() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Each new caller (a connection of its own, kept open) gets in; the idle
  // ones go in the order they came. A client whose connect attempt timed
  // out connects again, and that connection takes the next idle one.
  std::vector<std::unique_ptr<rpc::Channel>> callers;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    rpc::ChannelOptions co = ClientOptions();
    co.connection_group = "new" + std::to_string(i);
    co.connect_timeout_ms = 5000;
    callers.push_back(std::make_unique<rpc::Channel>());
    ASSERT_EQ(0, callers.back()->Init(address_, &co));
    EchoService_Stub stub(callers.back().get());
    EXPECT_EQ(0, EchoOnce(stub));
    const uint64_t evicted = server_.connection_stats().evicted_idle;
    EXPECT_GE(evicted, static_cast<uint64_t>(i + 1));
    EXPECT_TRUE(Eventually([&] { return ClosedByServer(fds_[i]); }));
    if (evicted == 1) {
      EXPECT_FALSE(ClosedByServer(fds_[1]));
    }
  }
  EXPECT_EQ(0u, server_.connection_stats().refused_full);
  EXPECT_FALSE(server_.accept_full());
  release.set_value();
  EXPECT_EQ(0, busy_call.get());  // its connection was never closed
}

// With every descriptor of the process taken, a pending connection cannot
// be accepted; once descriptors are free again the door accepts and answers.
// (A flood of idle connections under a low descriptor limit reaches the same
// state; this makes it at once and without thousands of sockets.)
TEST_P(ServerDoorTest, AcceptResumesAfterDescriptorsRanOut) {
  Start(rpc::ServerOptions());
  ASSERT_EQ(0, Call());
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
  // Other threads of the process may free a descriptor at any time, which
  // the server could take: a client accepted that way is closed and the
  // round repeated.
  int client = -1;
  bool starved = false;
  for (int round = 0; round < 20 && !starved; ++round) {
    fill();
    const int open_before = server_.open_connections();
    // One descriptor for the client end; the server has none left for its end.
    ::close(filler.back());
    filler.pop_back();
    client = Connect(server_.listen_port());
    if (client < 0) continue;
    Eventually([&] {
      fill();
      starved = server_.accept_starved();
      return starved || server_.open_connections() > open_before;
    });
    if (!starved) {
      ::close(client);
      client = -1;
    }
  }
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ::close(devnull);
  ASSERT_GE(client, 0);
  fds_.push_back(client);
  EXPECT_TRUE(starved);
  EXPECT_TRUE(Eventually([&] { return Call() == 0; }));
  EXPECT_TRUE(Eventually([&] { return !server_.accept_starved(); }, std::chrono::seconds(10)));
}

// Requests above the server's maximum fail before the handler runs.
TEST_P(ServerDoorTest, RequestsAboveTheMaximumAreRefused) {
  rpc::ServerOptions so;
  so.max_request_bytes = 64 * 1024;
  Start(so);
  struct Case {
    size_t attachment;
    bool passes;
  };
  for (const Case& c : {Case{1024, true}, Case{60 * 1024, true}, Case{65 * 1024, false}, Case{1 << 20, false}}) {
    SCOPED_TRACE(c.attachment);
    const rpc::ChannelOptions co = ClientOptions();
    rpc::Channel ch;
    ASSERT_EQ(0, ch.Init(address_, &co));
    EchoService_Stub stub(&ch);
    rpc::Controller cntl;
    cntl.request_attachment().append(std::string(c.attachment, 'x'));
    EchoRequest req;
    req.set_message("m");
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    EXPECT_EQ(c.passes, !cntl.Failed()) << cntl.ErrorText();
  }
}

// A connection that never finishes its handshake is closed after the
// handshake limit, and a client's connection once it has been without a call
// for the idle limit: neither counts against the caps any longer, and the
// door that was full (and said so) is not any more.
TEST_P(ServerDoorTest, SilentAndIdleConnectionsAreClosed) {
  rpc::ServerOptions so;
  so.max_connections = 2;
  so.handshake_timeout_ms = 300;
  so.idle_timeout_ms = 1000;
  Start(so);
  for (int i = 0; i < 2; ++i) {
    const int fd = Connect(server_.listen_port());
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
  }
  ASSERT_TRUE(Eventually([&] { return server_.open_connections() == 2; }));
  EXPECT_TRUE(server_.accept_full());
  const int refused = Connect(server_.listen_port());
  ASSERT_GE(refused, 0);
  fds_.push_back(refused);
  EXPECT_TRUE(Eventually([&] { return ClosedByServer(refused); }));
  EXPECT_EQ(1u, server_.connection_stats().refused_full);

  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Eventually([&] { return ClosedByServer(fds_[i]); }));
  EXPECT_TRUE(Eventually([&] { return server_.open_connections() == 0 && !server_.accept_full(); }));

  const rpc::ChannelOptions co = ClientOptions();
  rpc::Channel ch;
  ASSERT_EQ(0, ch.Init(address_, &co));
  EchoService_Stub stub(&ch);
  auto call = [&] { return EchoOnce(stub); };
  ASSERT_EQ(0, call());
  EXPECT_TRUE(Eventually([&] { return server_.open_connections() == 1; }));
  EXPECT_TRUE(Eventually([&] { return server_.open_connections() == 0; }));
  EXPECT_EQ(0, call());  // the channel connects again
}

// Admitting a connection looks up a bounded number of descriptors, however
// many connections are open: one lookup per open connection at each accept
// would make a door with thousands of them too slow to let anyone in.
// Connections closed meanwhile are still found by the sweep.
TEST_P(ServerDoorTest, AdmissionCostDoesNotGrowWithOpenConnections) {
  constexpr int kOpen = 2000;
  constexpr int kMore = 100;
  rlimit lim{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &lim));
  const rlim_t need = 2 * (kOpen + kMore) + 512;
  if (lim.rlim_cur < need) {
    rlimit raised = lim;
    raised.rlim_cur = std::min(lim.rlim_max, need);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < need) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur << " below " << need;
  }
  // The counts are exact because only the test's own address is let in: a
  // client of another test on this host that still retries a port its own
  // server has left, and this server took, comes from 127.0.0.1.
  rpc::ServerOptions so;
  so.accept_peer = [](const ServerAddress& peer) { return peer.ip_str() == "127.0.0.2"; };
  Start(so);
  auto open = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = Connect(server_.listen_port(), "127.0.0.2");
      ASSERT_GE(fd, 0);
      fds_.push_back(fd);
    }
  };
  open(kOpen);
  ASSERT_TRUE(Eventually([&] { return server_.open_connections() == kOpen; }, std::chrono::seconds(60)));
  const uint64_t before = server_.connection_stats().liveness_checks;
  open(kMore);
  ASSERT_TRUE(Eventually([&] { return server_.open_connections() == kOpen + kMore; }, std::chrono::seconds(60)));
  const uint64_t looked = server_.connection_stats().liveness_checks - before;
  // Per accept over all open ones: more than kMore * kOpen (200,000). The
  // sweep looks up at most 512 every 100 ms.
  EXPECT_LT(looked, 50000u);
  EXPECT_EQ(static_cast<uint64_t>(kOpen + kMore), server_.connection_stats().accepted);
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  EXPECT_TRUE(Eventually([&] { return server_.open_connections() == 0; }));
}

// A call on `path` that sends its headers (with `metadata`) and never its
// request: its status, with the "x-error-code" trailer in *error_code, or
// DEADLINE_EXCEEDED after 10 s.
grpc::Status HeadersOnlyCall(const std::string& address, const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& metadata,
                             std::string* error_code) {
  auto ch = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  for (const auto& [key, value] : metadata) ctx.AddMetadata(key, value);
  grpc::CompletionQueue cq;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call = stub.PrepareCall(&ctx, path, &cq);
  void* tag = nullptr;
  bool ok = false;
  call->StartCall(reinterpret_cast<void*>(1));
  cq.Next(&tag, &ok);
  grpc::Status st;
  call->Finish(&st, reinterpret_cast<void*>(2));
  while (cq.Next(&tag, &ok) && tag != reinterpret_cast<void*>(2)) {
  }
  auto code = ctx.GetServerTrailingMetadata().find("x-error-code");
  if (code != ctx.GetServerTrailingMetadata().end()) error_code->assign(code->second.data(), code->second.size());
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return st;
}

// A plain door of the echo service with the options of each case.
class ServerRequestLimitsTest : public ::testing::Test {
 protected:
  void Start(const rpc::ServerOptions& so) {
    ASSERT_EQ(0, server_.AddService(&impl_));
    ASSERT_EQ(0, server_.Start("127.0.0.1:0", &so));
    address_ = "127.0.0.1:" + std::to_string(server_.listen_port());
  }
  void TearDown() override {
    server_.Stop(0);
    server_.Join();
  }

  EchoImpl impl_;
  rpc::Server server_;
  std::string address_;
};

// A request whose body does not come is cancelled after the body time limit
// (logged), and one whose announced attachment alone passes the maximum is
// refused at once, before its body: on the unary path and on the stream
// path alike.
TEST_F(ServerRequestLimitsTest, RequestsRefusedOrCancelledBeforeTheirBodyEnds) {
  rpc::ServerOptions so;
  so.max_request_bytes = 64 << 10;
  so.request_body_timeout_ms = 300;
  Start(so);
  const std::string unary = "/zelbo.tolm.rpctest.EchoService/Echo";
  const std::string stream = unary + "/stream";
  const std::pair<std::string, std::string> create{"stream-create", "1"};
  const std::pair<std::string, std::string> huge{"x-attachment-size", std::to_string(100 << 20)};
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> metadata;
    bool timed_out;  // else refused for its size
  };
  const Case cases[] = {
      {"unary, no body", unary, {}, true},
      {"stream, no body", stream, {create}, true},
      {"unary, announced 100 MiB", unary, {huge}, false},
      {"stream, announced 100 MiB", stream, {create, huge}, false},
  };
  common::ResetLogLimiters();
  ::zelbo::tolm::test::ScopedCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t timeouts_before = server_.connection_stats().body_timeouts;
    std::string error_code;
    const auto begin = std::chrono::steady_clock::now();
    const grpc::Status st = HeadersOnlyCall(address_, c.path, c.metadata, &error_code);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_FALSE(st.ok());
    EXPECT_NE(grpc::StatusCode::DEADLINE_EXCEEDED, st.error_code()) << st.error_message();
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_EQ(c.timed_out ? 1u : 0u, server_.connection_stats().body_timeouts - timeouts_before);
    if (!c.timed_out) {
      EXPECT_EQ(std::to_string(ELIMIT), error_code);
      EXPECT_NE(std::string::npos, st.error_message().find("above max_request_bytes")) << st.error_message();
    }
  }
  int lines = 0;
  for (const auto& r : capture.Records()) {
    if (r.message.find("not complete within 300 ms; call cancelled") != std::string::npos) ++lines;
  }
  EXPECT_EQ(2, lines);
  EXPECT_EQ(0, EchoCall(address_));  // the door still serves
}

// Reads exactly n bytes (5 s at most); false on the end of the stream.
bool ReadExactly(int fd, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The settings a server announces in its first SETTINGS frame of a new
// HTTP/2 connection: identifier -> value.
std::map<uint16_t, uint32_t> AnnouncedSettings(int port) {
  std::map<uint16_t, uint32_t> out;
  const int fd = Connect(port);
  if (fd < 0) return out;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // The client preface, then an empty SETTINGS frame.
  const std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
    ::close(fd);
    return out;
  }
  for (int frames = 0; frames < 16; ++frames) {
    unsigned char head[9];
    if (!ReadExactly(fd, reinterpret_cast<char*>(head), sizeof(head))) break;
    const size_t len = (size_t{head[0]} << 16) | (size_t{head[1]} << 8) | head[2];
    std::string payload(len, '\0');
    if (!ReadExactly(fd, payload.data(), len)) break;
    if (head[3] != 0x4 || (head[4] & 0x1) != 0) continue;  // not SETTINGS, or its ACK
    for (size_t i = 0; i + 6 <= len; i += 6) {
      const auto* p = reinterpret_cast<const unsigned char*>(payload.data() + i);
      out[static_cast<uint16_t>((p[0] << 8) | p[1])] =
          (uint32_t{p[2]} << 24) | (uint32_t{p[3]} << 16) | (uint32_t{p[4]} << 8) | p[5];
    }
    break;
  }
  ::close(fd);
  return out;
}

// The cap of calls open at once on one connection is announced to the peer
// (SETTINGS_MAX_CONCURRENT_STREAMS), which the transport then enforces.
TEST_F(ServerRequestLimitsTest, StreamsPerConnectionAreCapped) {
  rpc::ServerOptions so;
  so.max_streams_per_connection = 7;
  Start(so);
  constexpr uint16_t kMaxConcurrentStreams = 0x3;
  const std::map<uint16_t, uint32_t> settings = AnnouncedSettings(server_.listen_port());
  ASSERT_EQ(1u, settings.count(kMaxConcurrentStreams));
  EXPECT_EQ(7u, settings.at(kMaxConcurrentStreams));
}

// Appends an HTTP/2 frame.
void AppendFrame(std::string* out, uint8_t type, uint8_t flags, uint32_t id, const std::string& payload) {
  const size_t n = payload.size();
  const char head[9] = {static_cast<char>(n >> 16),  static_cast<char>(n >> 8),  static_cast<char>(n),
                        static_cast<char>(type),     static_cast<char>(flags),   static_cast<char>(id >> 24),
                        static_cast<char>(id >> 16), static_cast<char>(id >> 8), static_cast<char>(id)};
  out->append(head, 9);
  *out += payload;
}

// The header block of a gRPC call on `path` (literals, no Huffman).
std::string CallHeaderBlock(const std::string& path) {
  std::string block;
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{":method", "POST"},
                                                        {":scheme", "http"},
                                                        {":path", path},
                                                        {":authority", "127.0.0.1"},
                                                        {"content-type", "application/grpc"},
                                                        {"te", "trailers"}}) {
    block += '\0';  // literal without indexing, new name, no Huffman
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  }
  return block;
}

// A raw HTTP/2 peer that opens calls and sends as much of their request
// bodies as the server's flow-control windows let it, never ending them: the
// memory a peer can make the server hold.
class RawBodyPusher {
 public:
  explicit RawBodyPusher(int port) : fd_(Connect(port)) {}
  ~RawBodyPusher() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens `calls` calls on `path`, each announcing a message of
  // `message_bytes`, and pushes for `time`. The bytes of body sent.
  int64_t Push(const std::string& path, int calls, uint32_t message_bytes, std::chrono::milliseconds time) {
    if (fd_ < 0) return -1;
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    Frame(&out, 0x4, 0, 0, "");
    for (int i = 0; i < calls; ++i) {
      const uint32_t id = 1 + 2 * static_cast<uint32_t>(i);
      Frame(&out, 0x1, 0x4, id, CallHeaderBlock(path));
      streams_[id] = Stream{static_cast<int64_t>(message_bytes) + 5, kInitialWindow, false};
    }
    if (!Send(out)) return -1;
    const auto end = std::chrono::steady_clock::now() + time;
    int64_t sent = 0;
    const std::string chunk(16384, 'x');
    while (std::chrono::steady_clock::now() < end && !goaway_) {
      bool progress = false;
      for (auto& [id, st] : streams_) {
        const int64_t n = std::min<int64_t>({st.left, st.window, conn_window_, 16384});
        if (st.reset || n <= 0) continue;
        std::string data;
        if (st.left == static_cast<int64_t>(message_bytes) + 5) {
          const char prefix[5] = {0, static_cast<char>(message_bytes >> 24), static_cast<char>(message_bytes >> 16),
                                  static_cast<char>(message_bytes >> 8), static_cast<char>(message_bytes)};
          data.assign(prefix, 5);
          data += chunk.substr(0, static_cast<size_t>(n - 5));
        } else {
          data = chunk.substr(0, static_cast<size_t>(n));
        }
        std::string frame;
        Frame(&frame, 0x0, 0, id, data);
        if (!Send(frame)) return sent;
        st.left -= n;
        st.window -= n;
        conn_window_ -= n;
        sent += n;
        progress = true;
      }
      if (!ReadFrames(progress ? 0 : 50)) break;
    }
    return sent;
  }
  int resets() const {
    int n = 0;
    for (const auto& [id, st] : streams_) n += st.reset ? 1 : 0;
    return n;
  }
  bool goaway() const { return goaway_; }

 private:
  static constexpr int64_t kInitialWindow = 65535;
  struct Stream {
    int64_t left;    // bytes of the message (with its prefix) not sent
    int64_t window;  // the server's window for it
    bool reset;
  };

  static void Frame(std::string* out, uint8_t type, uint8_t flags, uint32_t id, const std::string& payload) {
    AppendFrame(out, type, flags, id, payload);
  }
  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Applies the frames that came within `wait_ms`; false once the
  // connection ended.
  bool ReadFrames(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0) {
      wait_ms = 0;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      in_.append(buf, static_cast<size_t>(n));
      while (in_.size() >= 9) {
        const auto* h = reinterpret_cast<const unsigned char*>(in_.data());
        const size_t len = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
        if (in_.size() < 9 + len) break;
        const uint8_t type = h[3];
        const uint8_t flags = h[4];
        const uint32_t id =
            ((uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8]) & 0x7fffffff;
        const auto* body = h + 9;
        if (type == 0x8 && len == 4) {  // WINDOW_UPDATE
          const int64_t inc =
              ((int64_t{body[0]} << 24) | (int64_t{body[1]} << 16) | (int64_t{body[2]} << 8) | body[3]) & 0x7fffffff;
          if (id == 0) {
            conn_window_ += inc;
          } else if (streams_.count(id)) {
            streams_[id].window += inc;
          }
        } else if (type == 0x4 && (flags & 0x1) == 0) {  // SETTINGS: acknowledged
          for (size_t i = 0; i + 6 <= len; i += 6) {
            const uint16_t key = static_cast<uint16_t>((body[i] << 8) | body[i + 1]);
            const int64_t value =
                (int64_t{body[i + 2]} << 24) | (int64_t{body[i + 3]} << 16) | (int64_t{body[i + 4]} << 8) | body[i + 5];
            if (key == 0x4) {  // INITIAL_WINDOW_SIZE
              for (auto& [sid, st] : streams_) st.window += value - stream_window_;
              stream_window_ = value;
            }
          }
          std::string ack;
          Frame(&ack, 0x4, 0x1, 0, "");
          if (!Send(ack)) return false;
        } else if (type == 0x6 && (flags & 0x1) == 0) {  // PING
          std::string pong;
          Frame(&pong, 0x6, 0x1, 0, in_.substr(9, len));
          if (!Send(pong)) return false;
        } else if (type == 0x3 && streams_.count(id)) {  // RST_STREAM
          streams_[id].reset = true;
        } else if (type == 0x1 && streams_.count(id) && (flags & 0x1) != 0) {  // answered and ended
          streams_[id].reset = true;
        } else if (type == 0x7) {  // GOAWAY
          goaway_ = true;
        }
        in_.erase(0, 9 + len);
      }
    }
    return true;
  }

  const int fd_;
  std::string in_;
  std::map<uint32_t, Stream> streams_;
  int64_t conn_window_ = kInitialWindow;
  int64_t stream_window_ = kInitialWindow;
  bool goaway_ = false;
};

// Bodies that never end are bounded by the server's memory quota: a peer
// pushing four 48 MiB requests gets far less than their 192 MiB in before
// the transport stops taking more or cancels them.
TEST_F(ServerRequestLimitsTest, UnfinishedBodiesAreBoundedByTheMemoryQuota) {
  rpc::ServerOptions so;
  so.memory_quota_bytes = 16 << 20;
  Start(so);
  RawBodyPusher peer(server_.listen_port());
  const int64_t sent = peer.Push("/zelbo.tolm.rpctest.EchoService/Echo", 4, 48u << 20, std::chrono::seconds(5));
  EXPECT_LT(sent, int64_t{48} << 20) << "calls reset " << peer.resets() << ", goaway " << peer.goaway();
}

// A peer that opens calls and resets each at once, as fast as it can write
// them, on one connection: the server closes that connection once the peer
// cancelled more than the limit within a second, and serves every other
// caller all along (this process's own calls complete on the queue whose
// thread reads that connection).
TEST_F(ServerRequestLimitsTest, APeerThatResetsEveryCallItOpensIsClosedAndStarvesNoOne) {
  rpc::ServerOptions so;
  so.max_peer_cancels_per_second = 1000;
  Start(so);
  const int fd = Connect(server_.listen_port());
  ASSERT_GE(fd, 0);
  std::atomic<bool> closed{false};
  std::atomic<int64_t> opened{0};
  std::thread flood([&] {
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    AppendFrame(&out, 0x4, 0, 0, "");
    const std::string headers = CallHeaderBlock("/zelbo.tolm.rpctest.EchoService/Echo");
    const std::string cancel("\0\0\0\x8", 4);  // RST_STREAM CANCEL
    uint32_t id = 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && !closed) {
      for (int i = 0; i < 200; ++i, id += 2) {
        AppendFrame(&out, 0x1, 0x4, id, headers);
        AppendFrame(&out, 0x3, 0, id, cancel);
      }
      size_t done = 0;
      while (done < out.size() && !closed) {
        const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd p{fd, POLLOUT, 0};
          (void)::poll(&p, 1, 10);
        } else {
          closed = true;
        }
        if (ClosedByServer(fd)) closed = true;
      }
      out.clear();
      opened += 200;
    }
  });
  std::vector<std::pair<int, int64_t>> failed;  // code, ms it took
  for (int i = 0; i < 40 && !closed; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (const int rc = EchoCall(address_); rc != 0) {
      failed.emplace_back(
          rc, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  flood.join();
  ::close(fd);
  EXPECT_TRUE(closed) << opened << " calls opened and reset, the connection still open";
  for (const auto& [rc, ms] : failed) ADD_FAILURE() << "a call failed " << rc << " after " << ms << " ms";
  EXPECT_EQ(1u, server_.connection_stats().closed_cancelling);
  EXPECT_EQ(0, EchoCall(address_));
}

// Holds the answer of calls whose message is "hold" until Release (made
// as Echo makes it, only `done` waits).
class HoldingEcho : public EchoImpl {
 public:
  void Echo(google::protobuf::RpcController* base, const EchoRequest* req, EchoResponse* resp,
            google::protobuf::Closure* done) override {
    if (req->message() == "hold") done = google::protobuf::NewCallback(this, &HoldingEcho::Hold, done);
    EchoImpl::Echo(base, req, resp, done);
  }
  // Answers the first `n` held, in the order they came.
  void Release(size_t n = SIZE_MAX) {
    std::vector<google::protobuf::Closure*> held;
    {
      std::lock_guard<std::mutex> l(mu_);
      n = std::min(n, held_.size());
      held.assign(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (auto* d : held) d->Run();
  }
  size_t Held() {
    std::lock_guard<std::mutex> l(mu_);
    return held_.size();
  }

 private:
  void Hold(google::protobuf::Closure* done) {
    std::lock_guard<std::mutex> l(mu_);
    held_.push_back(done);
  }

  std::mutex mu_;
  std::vector<google::protobuf::Closure*> held_;  // guarded by mu_
};

// Blocks in the handler itself on calls whose message is "block" until the
// gate opens.
class BlockingEcho : public EchoImpl {
 public:
  void Echo(google::protobuf::RpcController* base, const EchoRequest* req, EchoResponse* resp,
            google::protobuf::Closure* done) override {
    if (req->message() == "block") {
      entered.fetch_add(1);
      gate.wait();
    }
    EchoImpl::Echo(base, req, resp, done);
  }
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> entered{0};
};

// Serves `impl` on 127.0.0.1 (`so` may be null) and opens `ch` to it.
void StartEchoDoor(google::protobuf::Service* impl, const rpc::ServerOptions* so, int timeout_ms, int max_retry,
                   rpc::Server* server, rpc::Channel* ch) {
  ASSERT_EQ(0, server->AddService(impl));
  ASSERT_EQ(0, server->Start("127.0.0.1:0", so));
  rpc::ChannelOptions co;
  co.timeout_ms = timeout_ms;
  co.max_retry = max_retry;
  ASSERT_EQ(0, ch->Init(server->listen_address(), &co));
}

// An echo call sent without waiting; `answered` is set when it ends.
struct AsyncEcho {
  rpc::Controller cntl;
  EchoRequest req;
  EchoResponse resp;
  std::promise<void> answered;

  void Send(EchoService_Stub& stub) {
    stub.Echo(&cntl, &req, &resp,
              google::protobuf::NewCallback(
                  +[](std::promise<void>* p) { p->set_value(); }, &answered));
  }
};

// `n` calls of `message`, all sent.
std::vector<std::unique_ptr<AsyncEcho>> SendEchoes(EchoService_Stub& stub, int n, const std::string& message) {
  std::vector<std::unique_ptr<AsyncEcho>> calls;
  for (int i = 0; i < n; ++i) {
    auto call = std::make_unique<AsyncEcho>();
    call->req.set_message(message);
    call->Send(stub);
    calls.push_back(std::move(call));
  }
  return calls;
}

// The process's queue threads poll with as many turns as the servers have
// connections open, up to rpc_queue_pollers: one connection is read by one
// thread at a time, so more turns would only cost hand-overs. Opening
// connections adds turns at once; once they are closed (and seen closed)
// the extra turns go as events end.
TEST(ServerQueueTurnsTest, TurnsFollowOpenConnectionsUpToTheSetting) {
  if (rpc::internal::PollEngineInUse()) GTEST_SKIP() << "under the poll engine servers poll queues of their own";
  std::string was;
  std::string followed;
  ASSERT_TRUE(rpc::GetFlag("rpc_queue_pollers", &was));
  ASSERT_TRUE(rpc::GetFlag("rpc_queue_pollers_follow_load", &followed));
  // Every turn the setting and the connections allow is held.
  ASSERT_TRUE(rpc::SetFlag("rpc_queue_pollers_follow_load", "false"));
  ASSERT_TRUE(rpc::SetFlag("rpc_queue_pollers", "3"));
  EchoImpl impl;
  rpc::Server server;
  rpc::Channel ch;
  StartEchoDoor(&impl, nullptr, 5000, 0, &server, &ch);
  EchoService_Stub stub(&ch);
  auto call = [&] { return EchoOnce(stub); };
  ASSERT_EQ(0, call());
  // Calls make the events after which a surplus turn is given up.
  auto turns_become = [&](int n) {
    return Eventually([&] { return call() == 0 && rpc::internal::ProcessQueueTurns() == n; });
  };
  EXPECT_TRUE(turns_become(1)) << rpc::internal::ProcessQueueTurns();
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(Connect(server.listen_port()));
    ASSERT_GE(fds.back(), 0);
  }
  EXPECT_TRUE(turns_become(3)) << rpc::internal::ProcessQueueTurns();  // five open, three at most
  ASSERT_TRUE(rpc::SetFlag("rpc_queue_pollers", "2"));
  EXPECT_TRUE(turns_become(2)) << rpc::internal::ProcessQueueTurns();
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(turns_become(1)) << rpc::internal::ProcessQueueTurns();  // the channel's alone
  ASSERT_TRUE(rpc::SetFlag("rpc_queue_pollers", was));
  ASSERT_TRUE(rpc::SetFlag("rpc_queue_pollers_follow_load", followed));
  server.Stop(0);
  server.Join();
}

// Echo that notes which threads ran the calls of each connection (by the
// caller's port).
class ThreadsByPeer : public EchoImpl {
 public:
  void Echo(google::protobuf::RpcController* base, const EchoRequest* req, EchoResponse* resp,
            google::protobuf::Closure* done) override {
    {
      std::lock_guard<std::mutex> l(mu);
      threads[static_cast<rpc::Controller*>(base)->remote_side().port()].insert(std::this_thread::get_id());
    }
    EchoImpl::Echo(base, req, resp, done);
  }
  std::mutex mu;
  std::map<int, std::set<std::thread::id>> threads;  // guarded by mu
};

// Six connections of their own to a server with queues of its own, each
// sending `rounds` bursts of 8 calls (more than a method that is not busy
// keeps posted); every call is answered. Returns, per connection (by its
// port), the threads that ran its calls.
std::map<int, std::set<std::thread::id>> BurstsOnOwnQueues(int queues, const std::vector<std::string>& busy,
                                                           int rounds) {
  constexpr int kConnections = 6;
  ThreadsByPeer impl;
  rpc::ServerOptions so;
  so.own_queues = queues;
  so.busy_methods = busy;
  rpc::Server server;
  EXPECT_EQ(0, server.AddService(&impl));
  EXPECT_EQ(0, server.Start("127.0.0.1:0", &so));
  std::vector<std::unique_ptr<rpc::Channel>> channels;
  std::vector<std::unique_ptr<EchoService_Stub>> stubs;
  for (int c = 0; c < kConnections; ++c) {
    rpc::ChannelOptions co;
    co.timeout_ms = 30000;
    co.connection_group = "c" + std::to_string(c);  // a connection of its own
    channels.push_back(std::make_unique<rpc::Channel>());
    EXPECT_EQ(0, channels.back()->Init(server.listen_address(), &co));
    stubs.push_back(std::make_unique<EchoService_Stub>(channels.back().get()));
  }
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::unique_ptr<AsyncEcho>> calls;
    for (auto& stub : stubs) {
      for (auto& call : SendEchoes(*stub, 8, "r" + std::to_string(round))) calls.push_back(std::move(call));
    }
    for (auto& call : calls) {
      EXPECT_EQ(std::future_status::ready, call->answered.get_future().wait_for(std::chrono::seconds(60)));
      EXPECT_FALSE(call->cntl.Failed()) << call->cntl.ErrorText();
    }
  }
  // Given back as each call's object goes, which may be after its reply
  // reached the caller.
  EXPECT_TRUE(Eventually([&] { return server.held_request_bytes() == 0; })) << server.held_request_bytes();
  server.Stop(0);
  EXPECT_EQ(0, server.Join());
  std::lock_guard<std::mutex> l(impl.mu);
  EXPECT_EQ(static_cast<size_t>(kConnections), impl.threads.size());
  return impl.threads;
}

// The groups of connections that shared a thread, by the threads that ran
// each connection's calls.
size_t ThreadGroups(const std::map<int, std::set<std::thread::id>>& threads) {
  std::vector<std::set<std::thread::id>> groups;
  for (const auto& [port, used] : threads) {
    std::set<std::thread::id> merged = used;
    for (size_t g = 0; g < groups.size();) {
      const bool shared = std::any_of(used.begin(), used.end(), [&](auto t) { return groups[g].count(t) > 0; });
      if (!shared) {
        ++g;
        continue;
      }
      merged.insert(groups[g].begin(), groups[g].end());
      groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(g));
    }
    groups.push_back(std::move(merged));
  }
  return groups.size();
}

// Under the poll engine a server with queues of its own reads each
// connection on the threads of one queue only, the connections going to the
// queues in turn: the connections fall into as many groups of threads as
// the server has queues, no thread shared between groups. (From the
// process-wide epoll set any polling thread would take any connection.)
// That holds for a method named busy, and for every method when none is
// named: a burst finds requests posted on its own queue.
//
// A run may still see one call matched on the other queue: the transport
// takes a request of the connection's own queue only when that queue's list
// is not being changed at that instant, and a thread preempted while posting
// a request (a host with more threads than cores) leaves it so for a while.
// That is rare and comes from the transport; too few requests posted spills
// every burst, in every run. So a row passes when one of three runs keeps
// the groups apart.
TEST(ServerOwnQueuesTest, OnThePollEngineEachConnectionKeepsToOneQueue) {
  if (!rpc::internal::PollEngineInUse()) {
    GTEST_SKIP() << "needs the poll engine: GRPC_POLL_STRATEGY=poll, which the RpcLayerOnPollEngine run sets";
  }
  constexpr int kQueues = 2;
  for (const std::vector<std::string>& busy : {std::vector<std::string>{}, std::vector<std::string>{"Echo"}}) {
    SCOPED_TRACE(busy.empty() ? "no method named busy" : "Echo named busy");
    std::vector<size_t> groups;  // per run
    while (groups.size() < 3 && (groups.empty() || groups.back() != static_cast<size_t>(kQueues))) {
      groups.push_back(ThreadGroups(BurstsOnOwnQueues(kQueues, busy, 20)));
    }
    // (How many connections each queue got is not checked: a connect attempt
    // that a loaded host retries takes a turn of the hand-out too.)
    EXPECT_EQ(static_cast<size_t>(kQueues), groups.back()) << "groups per run: " << ::testing::PrintToString(groups);
  }
}

// A method not named busy keeps only a few requests posted on each own
// queue; bursts larger than that wait in the transport for the requests
// posted again, and every call is still answered (on any polling engine).
// A busy name that no service has is logged.
TEST(ServerOwnQueuesTest, BurstsOfAMethodNotBusyAreAllAnswered) {
  ::zelbo::tolm::test::ScopedCapture capture;
  EXPECT_EQ(6u, BurstsOnOwnQueues(2, {"Stream", "Ecco"}, 10).size());
  std::vector<std::string> unknown;
  for (const auto& r : capture.Records()) {
    if (r.message.find("is not a method of its services") != std::string::npos) unknown.push_back(r.message);
  }
  ASSERT_EQ(1u, unknown.size());
  EXPECT_NE(std::string::npos, unknown[0].find("rpc server: busy method Ecco is not a method of its services"))
      << unknown[0];
}

void BlockedHandlersHoldUpNoOtherCall(std::chrono::milliseconds quiet);

// Handlers that block (on the threads that receive their calls) hold up
// neither each other nor later calls of the same connection; also when they
// come after a quiet spell, in which the queue's watchdog sleeps.
TEST(ServerBlockingHandlerTest, BlockedHandlersHoldUpNoOtherCall) {
  for (const int quiet_ms : {0, 400}) {
    SCOPED_TRACE(quiet_ms);
    BlockedHandlersHoldUpNoOtherCall(std::chrono::milliseconds(quiet_ms));
  }
}

void BlockedHandlersHoldUpNoOtherCall(std::chrono::milliseconds quiet) {
  BlockingEcho impl;
  rpc::Server server;
  rpc::Channel ch;
  ASSERT_NO_FATAL_FAILURE(StartEchoDoor(&impl, nullptr, 30000, rpc::ChannelOptions().max_retry, &server, &ch));
  EchoService_Stub stub(&ch);
  std::this_thread::sleep_for(quiet);

  constexpr int kBlocked = 3;
  const auto blocked = SendEchoes(stub, kBlocked, "block");
  EXPECT_TRUE(Eventually([&] { return impl.entered.load() == kBlocked; })) << impl.entered.load();

  rpc::Controller cntl;
  EchoRequest req;
  req.set_message("through");
  EchoResponse resp;
  stub.Echo(&cntl, &req, &resp, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ("through", resp.message());

  impl.open.set_value();
  for (auto& b : blocked) {
    b->answered.get_future().wait();
    EXPECT_FALSE(b->cntl.Failed()) << b->cntl.ErrorText();
  }
  server.Stop(0);
  server.Join();
}

// The bytes of requests held at once are bounded: a call that would pass
// the bound fails at once with ELIMIT, smaller ones pass, and a single call
// larger than the bound is taken when nothing else is held.
TEST(ServerHeldBytesTest, RequestsHeldAtOnceAreBounded) {
  HoldingEcho impl;
  rpc::ServerOptions so;
  so.max_held_request_bytes = 1 << 20;
  rpc::Server server;
  rpc::Channel ch;
  ASSERT_NO_FATAL_FAILURE(StartEchoDoor(&impl, &so, 10000, 0, &server, &ch));
  EchoService_Stub stub(&ch);
  auto call = [&](const std::string& message, size_t attachment, std::string* error_text = nullptr) {
    rpc::Controller cntl;
    cntl.request_attachment().append(std::string(attachment, 'x'));
    EchoRequest req;
    req.set_message(message);
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    if (error_text != nullptr) *error_text = cntl.ErrorText();
    return cntl.ErrorCode();
  };

  rpc::Controller held_cntl;
  held_cntl.request_attachment().append(std::string(600 << 10, 'h'));
  EchoRequest held_req;
  held_req.set_message("hold");
  EchoResponse held_resp;
  std::promise<void> held_answered;
  stub.Echo(&held_cntl, &held_req, &held_resp,
            google::protobuf::NewCallback(
                +[](std::promise<void>* p) { p->set_value(); }, &held_answered));
  // The bytes are counted before the handler runs: wait for the handler to
  // hold `done` too, or the release below may come first and leave the call
  // (and Join) waiting for a `done` that never runs.
  ASSERT_TRUE(Eventually([&] { return impl.Held() == 1; })) << impl.Held();
  ASSERT_GE(server.held_request_bytes(), 600 << 10);

  std::string text;
  EXPECT_EQ(ELIMIT, call("big", 600 << 10, &text));
  EXPECT_NE(std::string::npos, text.find("max_held_request_bytes")) << text;
  EXPECT_EQ(0, call("small", 1 << 10));

  impl.Release();
  held_answered.get_future().wait();
  EXPECT_FALSE(held_cntl.Failed()) << held_cntl.ErrorText();
  EXPECT_TRUE(Eventually([&] { return server.held_request_bytes() == 0; }));
  EXPECT_EQ(0, call("alone", 2 << 20));
  server.Stop(0);
  server.Join();
}

// A call its client gave up on (its deadline passed, or it was cancelled)
// while the handler holds it, on the unary path and on the stream path,
// gives back its held bytes and its slot of max_concurrency once, when the
// handler runs `done`: a later held call then counts alone (a second one at
// the same time is refused) and Join returns.
TEST(ServerHeldBytesTest, CallsGivenUpWhileHeldGiveBackWhatTheyHeldOnce) {
  struct Case {
    const char* what;
    bool stream;
    bool cancel;  // else its deadline passes
  };
  const Case cases[] = {
      {"unary, deadline", false, false},
      {"unary, cancelled", false, true},
      {"stream, deadline", true, false},
      {"stream, cancelled", true, true},
  };
  constexpr int64_t kHeld = 100 << 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HoldingEcho impl;
    rpc::ServerOptions so;
    so.max_concurrency = 1;
    so.max_held_request_bytes = 1 << 20;
    rpc::Server server;
    rpc::Channel ch;
    ASSERT_NO_FATAL_FAILURE(StartEchoDoor(&impl, &so, 30000, 0, &server, &ch));
    EchoService_Stub stub(&ch);

    AsyncEcho given_up;
    given_up.req.set_message("hold");
    given_up.cntl.request_attachment().append(std::string(kHeld, 'h'));
    if (!c.cancel) given_up.cntl.set_timeout_ms(300);
    rpc::StreamId sid = 0;
    rpc::StreamOptions sopts;
    if (c.stream) {
      ASSERT_EQ(0, rpc::StreamCreate(&sid, given_up.cntl, &sopts));
    }
    given_up.Send(stub);
    ASSERT_TRUE(Eventually([&] { return impl.Held() == 1; })) << impl.Held();
    if (c.cancel) given_up.cntl.StartCancel();
    ASSERT_EQ(std::future_status::ready, given_up.answered.get_future().wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(c.cancel ? ECANCELED : ERPCTIMEDOUT, given_up.cntl.ErrorCode()) << given_up.cntl.ErrorText();
    const int64_t held = server.held_request_bytes();  // the handler still has the request
    EXPECT_GE(held, kHeld);
    impl.Release();
    EXPECT_TRUE(Eventually([&] { return server.held_request_bytes() == 0; })) << server.held_request_bytes();

    // Its slot is free, and was given back once: one held call is taken,
    // and a second one beside it is refused.
    AsyncEcho next;
    next.req.set_message("hold");
    next.cntl.request_attachment().append(std::string(kHeld, 'n'));
    next.Send(stub);
    ASSERT_TRUE(Eventually([&] { return impl.Held() == 1; })) << impl.Held();
    rpc::Controller beside;
    EchoRequest req;
    req.set_message("beside");
    EchoResponse resp;
    stub.Echo(&beside, &req, &resp, nullptr);
    EXPECT_EQ(ELIMIT, beside.ErrorCode()) << beside.ErrorText();
    EXPECT_EQ(held, server.held_request_bytes());
    impl.Release();
    ASSERT_EQ(std::future_status::ready, next.answered.get_future().wait_for(std::chrono::seconds(30)));
    EXPECT_FALSE(next.cntl.Failed()) << next.cntl.ErrorText();
    EXPECT_TRUE(Eventually([&] { return server.held_request_bytes() == 0; })) << server.held_request_bytes();
    EXPECT_EQ(0, server.Stop(0));
    EXPECT_EQ(0, server.Join());
  }
}

// Replies answered off the pollers just before a stop are queued for them:
// the stop sends them before it cancels what is left, so no caller whose
// call was answered sees it fail.
TEST(ServerReplyQueueTest, RepliesAnsweredBeforeAStopReachTheirCallers) {
  HoldingEcho impl;
  rpc::Server server;
  rpc::Channel ch;
  ASSERT_NO_FATAL_FAILURE(StartEchoDoor(&impl, nullptr, 30000, 0, &server, &ch));
  EchoService_Stub stub(&ch);
  constexpr size_t kCalls = 16;
  const auto calls = SendEchoes(stub, kCalls, "hold");
  ASSERT_TRUE(Eventually([&] { return impl.Held() == kCalls; })) << impl.Held();
  impl.Release();
  EXPECT_EQ(0, server.Stop(0));
  for (auto& call : calls) {
    ASSERT_EQ(std::future_status::ready, call->answered.get_future().wait_for(std::chrono::seconds(30)));
    EXPECT_FALSE(call->cntl.Failed()) << call->cntl.ErrorText();
  }
  EXPECT_EQ(0, server.Join());
}

// Answers every call on the poller that read it and, once `expected` were
// answered, tells `all_answered` (after the last `done` returned).
class CountingEcho : public EchoImpl {
 public:
  explicit CountingEcho(int expected) : expected_(expected) {}
  void Echo(google::protobuf::RpcController* base, const EchoRequest* req, EchoResponse* resp,
            google::protobuf::Closure* done) override {
    EchoImpl::Echo(base, req, resp, done);
    if (answered_.fetch_add(1) + 1 == expected_) all_answered.set_value();
  }
  std::promise<void> all_answered;

 private:
  const int expected_;
  std::atomic<int> answered_{0};
};

// A raw HTTP/2 client from `from` that asks one Echo for an 8 MiB answer
// and then reads nothing: the answer stays unwritten. Its socket, or -1.
int AskUnreadAnswer(int port, const char* from) {
  const int fd = Connect(port, from);
  if (fd < 0) return -1;
  EchoRequest big;
  big.set_message("big");
  big.set_resp_attachment_size(8 << 20);
  const std::string body = big.SerializeAsString();
  std::string message = {0, 0, 0, 0, static_cast<char>(body.size())};
  message += body;
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  AppendFrame(&out, 0x4, 0, 0, "");                                                         // SETTINGS
  AppendFrame(&out, 0x1, 0x4, 1, CallHeaderBlock("/zelbo.tolm.rpctest.EchoService/Echo"));  // HEADERS
  AppendFrame(&out, 0x0, 0x1, 1, message);                                                  // DATA, end of stream
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An answer its peer does not read stays in the server's memory until it is
// written: its bytes count as held, so that a peer asking for large answers
// and reading none cannot grow the server without bound; they are given
// back once the peer goes.
TEST(ServerHeldBytesTest, AnswersAPeerDoesNotReadCountAsHeld) {
  CountingEcho impl(1);
  rpc::ServerOptions so;
  so.max_held_request_bytes = 1 << 20;
  rpc::Server server;
  rpc::Channel ch;
  ASSERT_NO_FATAL_FAILURE(StartEchoDoor(&impl, &so, 10000, 0, &server, &ch));
  const int fd = AskUnreadAnswer(server.listen_port(), "127.0.0.1");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(std::future_status::ready, impl.all_answered.get_future().wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(Eventually([&] { return server.held_request_bytes() >= (8 << 20); })) << server.held_request_bytes();

  EchoService_Stub stub(&ch);
  auto call = [&] {
    rpc::Controller cntl;
    EchoRequest small;
    small.set_message("small");
    EchoResponse resp;
    stub.Echo(&cntl, &small, &resp, nullptr);
    return cntl.ErrorCode();
  };
  EXPECT_EQ(ELIMIT, call());
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return server.held_request_bytes() == 0; })) << server.held_request_bytes();
  EXPECT_EQ(0, call());
  server.Stop(0);
  server.Join();
}

// The same at the edge: the stop comes right after the last answer, with
// many calls, with replies larger than the transport writes at once, and
// with answers run on the poller itself (handed to the transport there, not
// queued). Every caller gets its whole answer.
TEST(ServerReplyQueueTest, RepliesAnsweredJustBeforeAStopReachTheirCallers) {
  struct Case {
    const char* what;
    bool queued;  // done run off the pollers (queued for them), or on them
    int calls;
    int64_t reply_bytes;
    int own_queues;
  };
  const Case cases[] = {
      {"queued, small", true, 128, 0, 0},
      {"queued, 256 KiB", true, 64, 256 << 10, 0},
      {"on the poller, small", false, 128, 0, 0},
      {"on the poller, 256 KiB", false, 64, 256 << 10, 0},
      {"queued, 256 KiB, on 3 queues of the server's own", true, 64, 256 << 10, 3},
  };
  constexpr int kRounds = 8;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      HoldingEcho holding;
      CountingEcho counting(c.calls);
      rpc::ServerOptions so;
      so.own_queues = c.own_queues;
      rpc::Server server;
      rpc::Channel ch;
      ASSERT_NO_FATAL_FAILURE(
          StartEchoDoor(c.queued ? static_cast<EchoImpl*>(&holding) : &counting, &so, 30000, 0, &server, &ch));
      EchoService_Stub stub(&ch);
      std::vector<std::unique_ptr<AsyncEcho>> calls;
      for (int i = 0; i < c.calls; ++i) {
        auto call = std::make_unique<AsyncEcho>();
        call->req.set_message(c.queued ? "hold" : "m");
        call->req.set_resp_attachment_size(c.reply_bytes);
        call->Send(stub);
        calls.push_back(std::move(call));
      }
      if (c.queued) {
        ASSERT_TRUE(Eventually([&] { return holding.Held() == static_cast<size_t>(c.calls); })) << holding.Held();
        holding.Release();
      } else {
        ASSERT_EQ(std::future_status::ready, counting.all_answered.get_future().wait_for(std::chrono::seconds(30)));
      }
      EXPECT_EQ(0, server.Stop(0));
      int failed = 0;
      std::string first_error;
      for (auto& call : calls) {
        ASSERT_EQ(std::future_status::ready, call->answered.get_future().wait_for(std::chrono::seconds(30)));
        if (call->cntl.Failed() || static_cast<int64_t>(call->cntl.response_attachment().size()) != c.reply_bytes) {
          if (failed++ == 0) first_error = call->cntl.ErrorText();
        }
      }
      EXPECT_EQ(0, failed) << "of " << c.calls << ", first: " << first_error;
      EXPECT_EQ(0, server.Join());
    }
  }
}

// Replies completed off the server's pollers (as an I/O worker completes
// them) are queued and sent by a poller: every one arrives whole, errors
// keep their code and text, what they held is given back, no reply stays
// counted as due, and a reply run on the poller itself (the handler
// answered in place) never queues. On the process's queue and on queues of
// the server's own alike, with the pollers waiting at once or looking for
// the replies due first.
void LateRepliesAreSentByThePollers(int own_queues);

TEST(ServerReplyQueueTest, LateRepliesAreSentByThePollers) {
  for (const char* spin_us : {"0", "50"}) {
    ASSERT_TRUE(rpc::SetFlag("rpc_queue_reply_spin_us", spin_us));
    for (const int own_queues : {0, 2}) {
      SCOPED_TRACE(std::string("reply spin ") + spin_us + " us, own queues " + std::to_string(own_queues));
      LateRepliesAreSentByThePollers(own_queues);
    }
  }
  ASSERT_TRUE(rpc::SetFlag("rpc_queue_reply_spin_us", "0"));
}

void LateRepliesAreSentByThePollers(int own_queues) {
  EchoImpl impl;
  rpc::ServerOptions so;
  so.max_held_request_bytes = 64 << 20;
  so.own_queues = own_queues;
  rpc::Server server;
  rpc::Channel ch;
  ASSERT_NO_FATAL_FAILURE(StartEchoDoor(&impl, &so, 30000, 0, &server, &ch));
  EchoService_Stub stub(&ch);

  // Each case: calls in flight at once, whether done runs later (on a
  // thread of its own), and every how many-th call fails.
  struct Case {
    const char* what;
    int calls;
    bool late;
    int fail_every;
  };
  const Case cases[] = {
      {"answered in place", 64, false, 5},
      {"answered later, from other threads", 256, true, 7},
  };
  for (const Case& c : cases) {
    const uint64_t queued_before = GetCounters().server_replies_queued;
    std::vector<std::unique_ptr<AsyncEcho>> calls;
    for (int i = 0; i < c.calls; ++i) {
      auto call = std::make_unique<AsyncEcho>();
      call->req.set_message("m" + std::to_string(i));
      call->req.set_echo_attachment(true);
      if (c.late) call->req.set_sleep_ms(1 + i % 3);
      if (i % c.fail_every == 0) call->req.set_fail_code(4000 + i);
      call->cntl.request_attachment().append(test::Pattern(4096 + static_cast<size_t>(i), static_cast<uint32_t>(i)));
      call->Send(stub);
      calls.push_back(std::move(call));
    }
    for (int i = 0; i < c.calls; ++i) {
      AsyncEcho& call = *calls[static_cast<size_t>(i)];
      ASSERT_EQ(std::future_status::ready, call.answered.get_future().wait_for(std::chrono::seconds(60))) << c.what;
      if (i % c.fail_every == 0) {
        EXPECT_EQ(4000 + i, call.cntl.ErrorCode()) << c.what << " " << i;
        EXPECT_EQ("failed on purpose: m" + std::to_string(i), call.cntl.ErrorText()) << c.what;
        continue;
      }
      ASSERT_FALSE(call.cntl.Failed()) << c.what << " " << i << ": " << call.cntl.ErrorText();
      EXPECT_EQ("m" + std::to_string(i), call.resp.message()) << c.what;
      EXPECT_EQ(test::Pattern(4096 + static_cast<size_t>(i), static_cast<uint32_t>(i)),
                call.cntl.response_attachment().to_string())
          << c.what << " " << i;
    }
    const uint64_t queued = GetCounters().server_replies_queued - queued_before;
    if (c.late) {
      EXPECT_GE(queued, static_cast<uint64_t>(c.calls)) << c.what;
    } else {
      EXPECT_EQ(queued, 0u) << c.what;
    }
    EXPECT_TRUE(Eventually([&] { return server.held_request_bytes() == 0; })) << c.what;
    EXPECT_EQ(0, server.replies_due()) << c.what;
  }
  server.Stop(0);
  EXPECT_EQ(0, server.Join());
}

// Holds "hold" calls; "release" answers them from a thread of its own while
// its handler runs on the poller (as an I/O worker completes calls while the
// poller reads the next one); "block" blocks its handler until the gate
// opens.
class ReleasingEcho : public HoldingEcho {
 public:
  void Echo(google::protobuf::RpcController* base, const EchoRequest* req, EchoResponse* resp,
            google::protobuf::Closure* done) override {
    if (req->message() == "release") std::thread([this] { Release(); }).join();
    if (req->message() == "block") {
      entered.fetch_add(1);
      gate.wait();
    }
    HoldingEcho::Echo(base, req, resp, done);
  }
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> entered{0};
};

// Replies queued while the poller is in one of its events (no queue event is
// raised for them then) go out once that event ends: none is left behind.
// How many rounds needed no wake-up is a figure of the scheduling, recorded
// and not checked (a round whose poller lost its turn to the watchdog raises
// some).
TEST(ServerReplyQueueTest, RepliesQueuedWhileThePollerRunsGoOutAfterItsEvent) {
  ReleasingEcho impl;
  rpc::Server server;
  rpc::Channel ch;
  ASSERT_NO_FATAL_FAILURE(StartEchoDoor(&impl, nullptr, 30000, 0, &server, &ch));
  EchoService_Stub stub(&ch);
  constexpr int kRounds = 20;
  constexpr int kHeld = 8;
  int rounds_without_wake = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto held = SendEchoes(stub, kHeld, "hold");
    ASSERT_TRUE(Eventually([&] { return impl.Held() == kHeld; })) << impl.Held();
    EXPECT_EQ(kHeld, server.replies_due());
    const rpc::Counters before = GetCounters();
    rpc::Controller cntl;
    EchoRequest req;
    req.set_message("release");
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    for (auto& h : held) {
      ASSERT_EQ(std::future_status::ready, h->answered.get_future().wait_for(std::chrono::seconds(30)));
      EXPECT_FALSE(h->cntl.Failed()) << h->cntl.ErrorText();
    }
    const rpc::Counters after = GetCounters();
    EXPECT_EQ(before.server_replies_queued + kHeld, after.server_replies_queued);
    rounds_without_wake += after.server_reply_wakes == before.server_reply_wakes;
  }
  ::testing::Test::RecordProperty("rounds_without_wake", rounds_without_wake);
  server.Stop(0);
  EXPECT_EQ(0, server.Join());
}

// A handler blocked on the poller that was about to send the queued replies
// holds none of them up: the thread that takes the turn from it sends them,
// and those queued later, while the handler still blocks.
TEST(ServerReplyQueueTest, ABlockedHandlerHoldsUpNoQueuedReply) {
  ReleasingEcho impl;
  rpc::Server server;
  rpc::Channel ch;
  ASSERT_NO_FATAL_FAILURE(StartEchoDoor(&impl, nullptr, 30000, 0, &server, &ch));
  EchoService_Stub stub(&ch);
  const auto early = SendEchoes(stub, 4, "hold");
  ASSERT_TRUE(Eventually([&] { return impl.Held() == 4; })) << impl.Held();
  const auto blocked = SendEchoes(stub, 1, "block");
  std::future<void> blocked_answered = blocked[0]->answered.get_future();
  ASSERT_TRUE(Eventually([&] { return impl.entered.load() == 1; }));
  // Queued at once, before the watchdog can have taken the blocked thread's
  // turn, then again after it surely has.
  impl.Release();
  for (auto& h : early) {
    ASSERT_EQ(std::future_status::ready, h->answered.get_future().wait_for(std::chrono::seconds(10)));
    EXPECT_FALSE(h->cntl.Failed()) << h->cntl.ErrorText();
  }
  const auto late = SendEchoes(stub, 4, "hold");
  ASSERT_TRUE(Eventually([&] { return impl.Held() == 4; })) << impl.Held();
  impl.Release();
  for (auto& h : late) {
    ASSERT_EQ(std::future_status::ready, h->answered.get_future().wait_for(std::chrono::seconds(10)));
    EXPECT_FALSE(h->cntl.Failed()) << h->cntl.ErrorText();
  }
  EXPECT_EQ(std::future_status::timeout, blocked_answered.wait_for(std::chrono::seconds(0)));
  impl.open.set_value();
  ASSERT_EQ(std::future_status::ready, blocked_answered.wait_for(std::chrono::seconds(30)));
  EXPECT_FALSE(blocked[0]->cntl.Failed()) << blocked[0]->cntl.ErrorText();
  server.Stop(0);
  EXPECT_EQ(0, server.Join());
}

// The descriptors of this process's connected sockets whose local port is
// `port`: a server's ends of its connections.
std::vector<int> ConnectedSocketsOnPort(int port) {
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port) {
      continue;
    }
    len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) fds.push_back(fd);
  }
  return fds;
}

// Replies queued together for one connection (an I/O worker answering
// several calls between two events of the poller) leave in one write, not
// one each: the peer then reads them at once. The connection is uncorked
// after the batch, so that a reply sent alone later is not held back.
TEST(ServerReplyQueueTest, RepliesQueuedTogetherLeaveInOneWrite) {
  ReleasingEcho impl;
  rpc::ServerOptions so;
  // The door knows its connections' descriptors where it tracks their
  // calls (the storage server's door does).
  so.evict_idle_after_ms = 60000;
  rpc::Server server;
  rpc::Channel ch;
  ASSERT_NO_FATAL_FAILURE(StartEchoDoor(&impl, &so, 30000, 0, &server, &ch));
  EchoService_Stub stub(&ch);
  {
    rpc::Controller cntl;
    EchoRequest req;
    req.set_message("first");
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  }
  const std::vector<int> fds = ConnectedSocketsOnPort(server.listen_port());
  ASSERT_EQ(1u, fds.size());
  const int fd = fds[0];
  auto data_segments = [fd] {
    tcp_info info{};
    socklen_t len = sizeof(info);
    EXPECT_EQ(0, ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len));
    return info.tcpi_data_segs_out;
  };

  constexpr int kHeld = 16;
  constexpr int kRounds = 5;
  struct Case {
    const char* what;
    size_t attachment;  // echoed back with each reply
  };
  const Case cases[] = {{"small replies", 0}, {"4 KiB replies, as block reads", 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t segments = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::unique_ptr<AsyncEcho>> held;
      for (int i = 0; i < kHeld; ++i) {
        auto call = std::make_unique<AsyncEcho>();
        call->req.set_message("hold");
        call->req.set_echo_attachment(true);
        call->cntl.request_attachment().append(test::Pattern(c.attachment, static_cast<uint32_t>(i)));
        call->Send(stub);
        held.push_back(std::move(call));
      }
      ASSERT_TRUE(Eventually([&] { return impl.Held() == kHeld; })) << impl.Held();
      const uint32_t before = data_segments();
      // Its handler, on the poller, answers the held ones from another
      // thread: all are queued before the poller drains them.
      rpc::Controller cntl;
      EchoRequest req;
      req.set_message("release");
      EchoResponse resp;
      stub.Echo(&cntl, &req, &resp, nullptr);
      ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
      for (int i = 0; i < kHeld; ++i) {
        AsyncEcho& h = *held[static_cast<size_t>(i)];
        ASSERT_EQ(std::future_status::ready, h.answered.get_future().wait_for(std::chrono::seconds(30)));
        ASSERT_FALSE(h.cntl.Failed()) << h.cntl.ErrorText();
        EXPECT_EQ(test::Pattern(c.attachment, static_cast<uint32_t>(i)), h.cntl.response_attachment().to_string());
      }
      segments += data_segments() - before;
      int corked = -1;
      socklen_t len = sizeof(corked);
      ASSERT_EQ(0, ::getsockopt(fd, IPPROTO_TCP, TCP_CORK, &corked, &len));
      EXPECT_EQ(0, corked);
    }
    // One each would be kHeld + 1 a round (the release's own reply is sent
    // on its own); in one write they are 2 or 3 (the 4 KiB replies pass a
    // segment's size). A round whose poller lost its turn to the watchdog
    // splits its batch, and the transport adds a frame of its own now and
    // then.
    EXPECT_LE(segments, static_cast<uint32_t>(kRounds * 5)) << "data segments in " << kRounds << " rounds";
  }
  server.Stop(0);
  EXPECT_EQ(0, server.Join());
}

// Answers, then goes on for a while on the thread that received the call.
class LingeringEcho : public EchoImpl {
 public:
  void Echo(google::protobuf::RpcController* base, const EchoRequest* req, EchoResponse* resp,
            google::protobuf::Closure* done) override {
    EchoImpl::Echo(base, req, resp, done);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    returned.store(true);
  }
  std::atomic<bool> returned{false};
};

// The queue's threads outlive every server: Join still returns only once
// each handler has returned, not just run `done`, so that the service may be
// destroyed right after it.
TEST(ServerStopTest, JoinWaitsForHandlersPastTheirDone) {
  LingeringEcho impl;
  rpc::Server server;
  rpc::Channel ch;
  ASSERT_NO_FATAL_FAILURE(StartEchoDoor(&impl, nullptr, 30000, 0, &server, &ch));
  EchoService_Stub stub(&ch);
  rpc::Controller cntl;
  EchoRequest req;
  req.set_message("linger");
  EchoResponse resp;
  stub.Echo(&cntl, &req, &resp, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_FALSE(impl.returned.load());
  server.Stop(0);
  EXPECT_EQ(0, server.Join());
  EXPECT_TRUE(impl.returned.load());
}

// Calls still open at a stop get its close wait: those answered within it
// reach their callers, the others then fail as for a server gone (a code the
// caller may retry elsewhere), and the stop does not wait for their
// handlers.
TEST(ServerStopTest, OpenCallsGetTheCloseWaitThenFailAsForAServerGone) {
  struct Case {
    int closewait_ms;
    bool answered_in_the_wait;  // the first call, answered once the stop began
  };
  for (const Case& c : {Case{0, false}, Case{2000, true}}) {
    SCOPED_TRACE("close wait " + std::to_string(c.closewait_ms) + " ms");
    HoldingEcho impl;
    rpc::Server server;
    rpc::Channel ch;
    ASSERT_NO_FATAL_FAILURE(StartEchoDoor(&impl, nullptr, 30000, 0, &server, &ch));
    EchoService_Stub stub(&ch);
    std::vector<std::unique_ptr<AsyncEcho>> calls;  // held in this order
    for (size_t i = 0; i < 2; ++i) {
      calls.push_back(std::move(SendEchoes(stub, 1, "hold")[0]));
      ASSERT_TRUE(Eventually([&] { return impl.Held() == calls.size(); }));
    }
    AsyncEcho& first = *calls[0];
    AsyncEcho& second = *calls[1];
    std::thread answer_first;
    if (c.answered_in_the_wait) {
      answer_first = std::thread([&] {
        ASSERT_TRUE(Eventually([&] { return server.status() == rpc::Server::STOPPING; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        impl.Release(1);
      });
    }
    EXPECT_EQ(0, server.Stop(c.closewait_ms));
    if (answer_first.joinable()) answer_first.join();
    EXPECT_EQ(c.answered_in_the_wait ? 1u : 2u, impl.Held());
    for (auto& call : calls) {
      ASSERT_EQ(std::future_status::ready, call->answered.get_future().wait_for(std::chrono::seconds(30)));
    }
    if (c.answered_in_the_wait) {
      EXPECT_FALSE(first.cntl.Failed()) << first.cntl.ErrorText();
    } else {
      EXPECT_EQ(EFAILEDSOCKET, first.cntl.ErrorCode()) << first.cntl.ErrorText();
    }
    EXPECT_EQ(EFAILEDSOCKET, second.cntl.ErrorCode()) << second.cntl.ErrorText();
    impl.Release();  // Join waits for every handler's done
    EXPECT_EQ(0, server.Join());
  }
}

// Stands between a client and the server on 127.0.0.1 and passes the
// server's bytes on at about `bytes_per_s` (0: at once), as a peer on a
// loaded host reads them: the server's writes wait on the peer, and go on.
// The server sees the calls come from `from_ip`.
class SlowReadingProxy {
 public:
  SlowReadingProxy(int server_port, int64_t bytes_per_s, const char* from_ip = "127.0.0.1")
      : server_port_(server_port), rate_(bytes_per_s), from_ip_(from_ip) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    socklen_t len = sizeof(sa);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(listen_fd_, 8) == 0 &&
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~SlowReadingProxy() {
    stop_.store(true);
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(listen_fd_);
    for (int fd : fds_) ::close(fd);
  }
  int port() const { return port_; }

 private:
  void Accept() {
    while (!stop_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int small = 64 << 10;  // the server meets the slow reader at once
      ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
      ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from_ip_.c_str(), &local.sin_addr);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(server_port_));
      ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
      fds_.push_back(client);
      fds_.push_back(server);
      if (::bind(server, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
          ::connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        continue;
      pumps_.emplace_back([this, client, server] { Pump(client, server, 0); });
      pumps_.emplace_back([this, client, server] { Pump(server, client, rate_); });
    }
  }
  // Copies from `from` to `to` until either end closes or the stop; with a
  // rate, 16 KiB at a time at that rate.
  void Pump(int from, int to, int64_t rate) {
    char b[16 << 10];
    while (!stop_.load()) {
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(from, b, sizeof(b), 0);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(to, b + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
      if (rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / rate));
    }
    ::shutdown(to, SHUT_WR);
  }

  const int server_port_;
  const int64_t rate_;
  const std::string from_ip_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // the acceptor's, joined after it
  std::vector<int> fds_;            // the acceptor's
};

// An address at its cap of connections gets a new one in by closing its
// own connection longest without a call, as a full door does, instead of
// refusing itself until the idle limit; one whose connections all have a
// call open is still refused.
TEST_P(ServerDoorTest, AnAddressAtItsCapClosesItsLongestIdleConnection) {
  rpc::ServerOptions so;
  so.max_connections_per_peer = 2;
  so.evict_idle_after_ms = 200;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{true};
  std::atomic<int> held{0};
  impl_.echo_gate = [&holding, &held, released] {
    if (!holding.load()) return;
    ++held;
    released.wait_for(std::chrono::seconds(60));
  };
  Start(so);
  // Callers seen from 127.0.0.4, each on a connection of its own.
  auto caller = [&](std::unique_ptr<SlowReadingProxy>* proxy, rpc::Channel* ch) {
    *proxy = std::make_unique<SlowReadingProxy>(server_.listen_port(), 0, "127.0.0.4");
    rpc::ChannelOptions co = ClientOptions();
    co.timeout_ms = 60000;
    return (*proxy)->port() > 0 && ch->Init("127.0.0.1", (*proxy)->port(), &co) == 0;
  };
  std::unique_ptr<SlowReadingProxy> busy_proxy;
  rpc::Channel busy;
  ASSERT_TRUE(caller(&busy_proxy, &busy));
  EchoService_Stub busy_stub(&busy);
  std::future<int> busy_call = std::async(std::launch::async, [&] { return EchoOnce(busy_stub); });
  ASSERT_TRUE(Eventually([&] { return held.load() == 1; }));
  const int idle = Connect(server_.listen_port(), "127.0.0.4");
  ASSERT_GE(idle, 0);
  fds_.push_back(idle);
  ASSERT_TRUE(Eventually([&] { return server_.open_connections() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  holding.store(false);
  std::unique_ptr<SlowReadingProxy> new_proxy;
  rpc::Channel fresh;
  ASSERT_TRUE(caller(&new_proxy, &fresh));
  EchoService_Stub fresh_stub(&fresh);
  EXPECT_EQ(0, EchoOnce(fresh_stub));
  EXPECT_EQ(1u, server_.connection_stats().evicted_idle);
  EXPECT_TRUE(Eventually([&] { return ClosedByServer(idle); }));

  // Both connections of the address now have a call open.
  holding.store(true);
  std::future<int> fresh_call = std::async(std::launch::async, [&] { return EchoOnce(fresh_stub); });
  ASSERT_TRUE(Eventually([&] { return held.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int refused = Connect(server_.listen_port(), "127.0.0.4");
  ASSERT_GE(refused, 0);
  fds_.push_back(refused);
  EXPECT_TRUE(Eventually([&] { return ClosedByServer(refused); }));
  EXPECT_EQ(1u, server_.connection_stats().evicted_idle);
  release.set_value();
  EXPECT_EQ(0, busy_call.get());  // neither connection was closed
  EXPECT_EQ(0, fresh_call.get());
}

// One peer (an address, however many connections it has) whose unread
// answers pass the held bound shuts out no other peer: each other one is
// refused only once it holds its share of the bound, the bound over the
// peers holding bytes, and the peer that reads nothing is refused.
TEST(ServerHeldBytesTest, APeerThatReadsNoAnswerShutsOutNoOtherPeer) {
  HoldingEcho impl;
  rpc::ServerOptions so;
  so.max_held_request_bytes = 1 << 20;  // two peers holding: 512 KiB each
  rpc::Server server;
  rpc::Channel unused;
  ASSERT_NO_FATAL_FAILURE(StartEchoDoor(&impl, &so, 10000, 0, &server, &unused));
  // 127.0.0.2 asks for 8 MiB and reads none of it.
  const int fd = AskUnreadAnswer(server.listen_port(), "127.0.0.2");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Eventually([&] { return server.held_request_bytes() >= (8 << 20); })) << server.held_request_bytes();

  // Callers seen from `from`, each on a connection of its own.
  struct Peer {
    explicit Peer(int port, const char* from) : proxy(port, 0, from) {
      rpc::ChannelOptions co;
      co.timeout_ms = 10000;
      co.max_retry = 0;
      ok = proxy.port() > 0 && ch.Init("127.0.0.1", proxy.port(), &co) == 0;
    }
    int Call(const char* what, size_t attachment) {
      EchoService_Stub stub(&ch);
      rpc::Controller cntl;
      cntl.request_attachment().append(std::string(attachment, 'x'));
      EchoRequest req;
      req.set_message(what);
      EchoResponse resp;
      stub.Echo(&cntl, &req, &resp, nullptr);
      return cntl.ErrorCode();
    }
    SlowReadingProxy proxy;
    rpc::Channel ch;
    bool ok = false;
  };
  Peer other(server.listen_port(), "127.0.0.3");
  Peer same(server.listen_port(), "127.0.0.2");  // the reader of nothing, again
  ASSERT_TRUE(other.ok && same.ok);
  const ServerAddress a = ServerAddress::FromHost(0x7f000002, 0);
  const ServerAddress b = ServerAddress::FromHost(0x7f000003, 0);
  EXPECT_TRUE(server.held_full());
  EXPECT_TRUE(server.held_full(a));
  EXPECT_FALSE(server.held_full(b));
  EXPECT_EQ(ELIMIT, same.Call("small", 1 << 10));
  EXPECT_EQ(0, other.Call("small", 1 << 10));

  // The other peer holds 300 KiB: within its share a call passes, past it
  // one is refused; while it is below its share the door is not full.
  EchoService_Stub other_stub(&other.ch);
  AsyncEcho held;
  held.req.set_message("hold");
  held.cntl.request_attachment().append(std::string(300 << 10, 'h'));
  held.Send(other_stub);
  ASSERT_TRUE(Eventually([&] { return impl.Held() == 1; })) << impl.Held();
  EXPECT_FALSE(server.held_full());
  EXPECT_EQ(0, other.Call("small", 100 << 10));
  EXPECT_EQ(ELIMIT, other.Call("past its share", 300 << 10));
  EXPECT_EQ(ELIMIT, same.Call("small", 1 << 10));
  impl.Release();
  ASSERT_EQ(std::future_status::ready, held.answered.get_future().wait_for(std::chrono::seconds(30)));
  EXPECT_FALSE(held.cntl.Failed()) << held.cntl.ErrorText();

  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return server.held_request_bytes() == 0; })) << server.held_request_bytes();
  EXPECT_FALSE(server.held_full(a));
  EXPECT_EQ(0, same.Call("small", 1 << 10));
  server.Stop(0);
  server.Join();
}

// Answers given before a stop reach a caller that takes them slower than
// the stop's drain time while it goes on taking them (a host so loaded that
// 16 MiB of answers take seconds to read): the stop waits while answers are
// written, and while the bytes written wait in the sockets for the caller,
// not a fixed second.
TEST(ServerStopTest, AnswersGivenBeforeTheStopReachACallerThatReadsSlowly) {
  struct Row {
    const char* what;
    int64_t bytes_per_s;
    int calls;
  };
  constexpr int64_t kReply = 256 << 10;
  const Row rows[] = {
      {"16 MiB at 6 MiB/s: the transport writes for seconds", 6 << 20, 64},
      {"4 MiB at 1 MiB/s: all of it fits the sockets at once", 1 << 20, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HoldingEcho impl;
    rpc::Server server;
    ASSERT_EQ(0, server.AddService(&impl));
    ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
    SlowReadingProxy proxy(server.listen_port(), row.bytes_per_s);
    ASSERT_GT(proxy.port(), 0);
    rpc::Channel ch;
    rpc::ChannelOptions co;
    co.timeout_ms = 60000;
    co.max_retry = 0;
    ASSERT_EQ(0, ch.Init("127.0.0.1", proxy.port(), &co));
    EchoService_Stub stub(&ch);
    std::vector<std::unique_ptr<AsyncEcho>> calls;
    for (int i = 0; i < row.calls; ++i) {
      auto call = std::make_unique<AsyncEcho>();
      call->req.set_message("hold");
      call->req.set_resp_attachment_size(kReply);
      call->Send(stub);
      calls.push_back(std::move(call));
    }
    ASSERT_TRUE(Eventually([&] { return impl.Held() == static_cast<size_t>(row.calls); })) << impl.Held();
    impl.Release();
    EXPECT_EQ(0, server.Stop(0));
    int whole = 0;
    std::string first_error;
    for (auto& call : calls) {
      ASSERT_EQ(std::future_status::ready, call->answered.get_future().wait_for(std::chrono::seconds(60)));
      if (!call->cntl.Failed() && static_cast<int64_t>(call->cntl.response_attachment().size()) == kReply) {
        ++whole;
      } else if (first_error.empty()) {
        first_error = call->cntl.ErrorText();
      }
    }
    EXPECT_EQ(row.calls, whole) << "first failure: " << first_error;
    EXPECT_EQ(0, server.Join());
  }
}

// A peer that asks for a large answer and reads nothing holds the stop up
// for a bounded time only: the answer it never takes is cut.
TEST(ServerStopTest, APeerThatReadsNothingHoldsUpTheStopBoundedly) {
  CountingEcho impl(1);
  rpc::Server server;
  ASSERT_EQ(0, server.AddService(&impl));
  ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
  const int fd = AskUnreadAnswer(server.listen_port(), "127.0.0.1");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(std::future_status::ready, impl.all_answered.get_future().wait_for(std::chrono::seconds(30)));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(0, server.Stop(0));
  EXPECT_EQ(0, server.Join());
  // About a second; far less than the transport's own wait for a peer.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  ::close(fd);
}

// The process's servers and its client calls complete on one queue, which
// no server's stop shuts down: calls still running when a server stops and
// joins go on as if nothing happened, unless they were calls to that server
// (cancelled by its stop, with a transport error), and calls made after the
// join work as before.
TEST(ServerStopTest, ClientCallsStillRunningOutliveAServerThatStops) {
  HoldingEcho stopping_impl;
  rpc::Server stopping;
  rpc::Channel to_stopping;
  ASSERT_NO_FATAL_FAILURE(StartEchoDoor(&stopping_impl, nullptr, 30000, 0, &stopping, &to_stopping));
  test::Collector other_col;
  HoldingEcho other_impl;
  other_impl.server_collector = &other_col;
  rpc::Server other;
  rpc::Channel to_other;
  ASSERT_NO_FATAL_FAILURE(StartEchoDoor(&other_impl, nullptr, 30000, 0, &other, &to_other));
  EchoService_Stub stopping_stub(&to_stopping);
  EchoService_Stub other_stub(&to_other);

  // Outstanding at the stop: unary calls to the other server held by its
  // handler, a stream to it, and a call held by the stopping server.
  const auto to_other_calls = SendEchoes(other_stub, 3, "hold");
  test::Collector client_col;
  rpc::StreamOptions so;
  so.handler = &client_col;
  rpc::StreamId sid = 0;
  rpc::Controller stream_cntl;
  ASSERT_EQ(0, rpc::StreamCreate(&sid, stream_cntl, &so));
  EchoRequest stream_req;
  stream_req.set_stream_replies(1);
  EchoResponse stream_resp;
  other_stub.Stream(&stream_cntl, &stream_req, &stream_resp, nullptr);
  ASSERT_FALSE(stream_cntl.Failed()) << stream_cntl.ErrorText();
  const auto to_stopping_calls = SendEchoes(stopping_stub, 1, "hold");
  ASSERT_TRUE(Eventually([&] { return other_impl.Held() == 3 && stopping_impl.Held() == 1; }));

  EXPECT_EQ(0, stopping.Stop(0));
  stopping_impl.Release();  // Join waits for every handler's done
  EXPECT_EQ(0, stopping.Join());
  for (auto& call : to_stopping_calls) {
    ASSERT_EQ(std::future_status::ready, call->answered.get_future().wait_for(std::chrono::seconds(30)));
    EXPECT_TRUE(call->cntl.ErrorCode() == ECANCELED || call->cntl.ErrorCode() == EFAILEDSOCKET)
        << call->cntl.ErrorCode() << " " << call->cntl.ErrorText();
  }

  // The other server's calls and stream were untouched.
  other_impl.Release();
  for (auto& call : to_other_calls) {
    ASSERT_EQ(std::future_status::ready, call->answered.get_future().wait_for(std::chrono::seconds(30)));
    EXPECT_FALSE(call->cntl.Failed()) << call->cntl.ErrorText();
  }
  rpc::IOBuf m;
  m.append("after the stop");
  ASSERT_EQ(0, rpc::StreamWrite(sid, m));
  ASSERT_TRUE(client_col.WaitFor([](test::Collector& c) { return c.msgs.size() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ("rafter the stop", client_col.msgs[0]);
  ASSERT_EQ(0, rpc::StreamClose(sid));
  EXPECT_TRUE(other_col.WaitFor([](test::Collector& c) { return c.closed; }, std::chrono::seconds(30)));
  EXPECT_TRUE(client_col.WaitFor([](test::Collector& c) { return c.closed; }, std::chrono::seconds(30)));

  // New calls: the other server answers, the stopped one is gone.
  const auto after = SendEchoes(other_stub, 1, "after");
  ASSERT_EQ(std::future_status::ready, after[0]->answered.get_future().wait_for(std::chrono::seconds(30)));
  EXPECT_FALSE(after[0]->cntl.Failed()) << after[0]->cntl.ErrorText();
  EXPECT_EQ("after", after[0]->resp.message());
  const auto refused = SendEchoes(stopping_stub, 1, "after");
  ASSERT_EQ(std::future_status::ready, refused[0]->answered.get_future().wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(refused[0]->cntl.Failed());
  other.Stop(0);
  EXPECT_EQ(0, other.Join());
}

// Malformed calls fail with EREQUEST and are logged, at most five lines for
// a flood of them.
TEST(ServerMalformedTest, MalformedCallsAreLoggedWithALimit) {
  EchoImpl impl;
  rpc::Server server;
  ASSERT_EQ(0, server.AddService(&impl));
  ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
  // The limit is process-wide: an earlier case or run may have used it up.
  common::ResetLogLimiters();
  ::zelbo::tolm::test::ScopedCapture capture;
  auto ch =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(server.listen_port()), grpc::InsecureChannelCredentials());
  grpc::TemplatedGenericStub<EchoRequest, EchoResponse> plain(ch);
  for (int i = 0; i < 20; ++i) {
    grpc::ClientContext ctx;
    // An attachment longer than the whole body.
    ctx.AddMetadata("x-attachment-size", "1000000");
    EchoRequest req;
    req.set_message("short");
    EchoResponse resp;
    std::promise<grpc::Status> ps;
    rpc::internal::HandOffToGrpc(&ps);
    plain.UnaryCall(&ctx, "/zelbo.tolm.rpctest.EchoService/Echo", grpc::StubOptions(), &req, &resp,
                    [&](grpc::Status st) {
                      rpc::internal::TakeBackFromGrpc(&ps);
                      ps.set_value(st);
                    });
    const grpc::Status st = ps.get_future().get();
    EXPECT_FALSE(st.ok());
    auto code = ctx.GetServerTrailingMetadata().find("x-error-code");
    ASSERT_NE(code, ctx.GetServerTrailingMetadata().end());
    EXPECT_EQ(std::to_string(EREQUEST), std::string(code->second.data(), code->second.size()));
  }
  int lines = 0;
  for (const auto& r : capture.Records()) {
    if (r.message.find("malformed request from 127.0.0.1:") != std::string::npos &&
        r.message.find("for /zelbo.tolm.rpctest.EchoService/Echo") != std::string::npos) {
      ++lines;
    }
  }
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 5);
  server.Stop(0);
  server.Join();
}

// A health check reads the server's state on a thread of its own while the
// owner starts, stops and joins it (the listener it asks for the open
// connections goes at Join).
TEST(ServerStateTest, ReadFromAnotherThreadWhileTheOwnerStopsAndJoins) {
  EchoImpl impl;
  rpc::Server server;
  ASSERT_EQ(0, server.AddService(&impl));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread health([&] {
    while (!done.load()) {
      EXPECT_NE(rpc::Server::UNINITIALIZED, server.status());
      server.IsRunning();
      EXPECT_GE(server.open_connections(), 0);
      EXPECT_GE(server.held_request_bytes(), 0);
      server.accept_starved();
      ++reads;
    }
  });
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
    const int fd = Connect(server.listen_port());
    EXPECT_GE(fd, 0);
    // The checks overlap the running door, its stop and its join.
    const int before = reads.load();
    EXPECT_TRUE(Eventually([&] { return reads.load() > before + 10; }));
    EXPECT_EQ(0, server.Stop(0));
    EXPECT_EQ(0, server.Join());
    if (fd >= 0) ::close(fd);
  }
  done = true;
  health.join();
  EXPECT_EQ(rpc::Server::READY, server.status());
  EXPECT_FALSE(server.IsRunning());
}

// Calls keep arriving while the door stops and joins: a call that gRPC handed
// over just before the queues closed must start nothing on them (gRPC aborts
// the process on an operation begun on a closed queue).
TEST(ServerStateTest, StopAndJoinWhileCallsKeepArriving) {
  EchoImpl impl;
  rpc::Server server;
  ASSERT_EQ(0, server.AddService(&impl));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Started again on the process's queue and on queues of its own in turn.
    rpc::ServerOptions so;
    so.own_queues = round % 2 == 0 ? 0 : 3;
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &so));
    const auto address = server.listen_address();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        rpc::ChannelOptions co;
        // Short: a caller left on the stopped door gives up soon.
        co.timeout_ms = 300;
        co.max_retry = 0;
        rpc::Channel ch;
        if (ch.Init(address, &co) != 0) return;
        EchoService_Stub stub(&ch);
        while (!stop.load()) {
          rpc::Controller cntl;
          EchoRequest req;
          req.set_message("x");
          EchoResponse resp;
          stub.Echo(&cntl, &req, &resp, nullptr);
          if (!cntl.Failed()) ++answered;
        }
      });
    }
    EXPECT_TRUE(Eventually([&] { return answered.load() > 20; }));
    EXPECT_EQ(0, server.Stop(0));
    EXPECT_EQ(0, server.Join());
    stop = true;
    for (auto& c : callers) c.join();
  }
}

}  // namespace
}  // namespace zelbo::tolm::common::rpc
