// TLS with client certificates, the connection caps and the accept loop
// under a shortage of descriptors, on 127.0.0.1.
#include "common/rpc/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log_limit.h"
#include "common/rpc/channel.h"
#include "common/rpc/internal/tsan_handoff.h"
#include "common/rpc/testing/echo_service.h"
#include "common/testing/log_capture.h"

namespace zelbo::tolm::common::rpc {
namespace {

using test::EchoImpl;
using test::EchoRequest;
using test::EchoResponse;
using test::EchoService_Stub;

namespace fs = std::filesystem;

// A CA, a server certificate for 127.0.0.1 and client certificates from the
// CA and from another CA, made with the openssl tool.
class ServerTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("openssl version >/dev/null 2>&1") != 0) return;
    dir_ = new fs::path(fs::temp_directory_path() / ("rpc_tls_test_" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    std::ofstream(*dir_ / "san.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::string d = dir_->string();
    const std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string script =
        "cd " + d + " && " + key + "-x509 -keyout ca.key -out ca.pem -days 2 -subj /CN=ca && " + key +
        "-x509 -keyout other.key -out other.pem -days 2 -subj /CN=other && " + key +
        "-keyout srv.key -out srv.csr -subj /CN=server && " +
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile san.cnf && " +
        key + "-keyout cli.key -out cli.csr -subj /CN=client && " +
        "openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2 && " + key +
        "-keyout rogue.key -out rogue.csr -subj /CN=rogue && " +
        "openssl x509 -req -in rogue.csr -CA other.pem -CAkey other.key -CAcreateserial -out rogue.pem -days 2";
    made_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() {
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "no openssl tool to make certificates";
  }
  static std::string F(const char* name) { return (*dir_ / name).string(); }

  static inline fs::path* dir_ = nullptr;
  static inline bool made_ = false;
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

// Whether the server closed the connection (reads end of stream).
bool ClosedByServer(int fd) {
  char b = 0;
  const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
  return n == 0;
}

int EchoCall(const std::string& address) {
  rpc::ChannelOptions co;
  co.timeout_ms = 3000;
  co.max_retry = 0;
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

class ServerDoorTest : public ::testing::Test {
 protected:
  void Start(const rpc::ServerOptions& so) {
    ASSERT_EQ(0, server_.AddService(&impl_));
    ASSERT_EQ(0, server_.Start("127.0.0.1:0", &so));
    address_ = "127.0.0.1:" + std::to_string(server_.listen_port());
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

// Connections past a cap, or from a refused peer, are closed before a byte
// is read; those within the caps stay open, and calls pass once the flood
// has gone.
TEST_F(ServerDoorTest, ConnectionCapsInTotalAndPerPeer) {
  rpc::ServerOptions so;
  so.max_connections = 5;
  so.max_connections_per_peer = 3;
  so.accept_peer = [](const ServerAddress& peer) { return peer.ip_str() != "127.0.0.9"; };
  Start(so);
  struct Case {
    const char* from;
    bool kept;
  };
  // In order: three from .1 kept, the fourth refused (per peer); two from .2
  // fill the total; a third from .3 is refused (in total); .9 is refused.
  const Case cases[] = {{"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", true},  {"127.0.0.1", false},
                        {"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.3", false}, {"127.0.0.9", false}};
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
  EXPECT_NE(0, EchoCall(address_));  // the door is full
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  EXPECT_TRUE(Eventually([&] { return EchoCall(address_) == 0; }));
}

// With every descriptor of the process taken, a pending connection cannot
// be accepted; once descriptors are free again the door accepts and answers.
// (A flood of idle connections under a low descriptor limit reaches the same
// state; this makes it at once and without thousands of sockets.)
TEST_F(ServerDoorTest, AcceptResumesAfterDescriptorsRanOut) {
  Start(rpc::ServerOptions());
  ASSERT_EQ(0, EchoCall(address_));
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
  EXPECT_TRUE(Eventually([&] { return EchoCall(address_) == 0; }));
  EXPECT_TRUE(Eventually([&] { return !server_.accept_starved(); }, std::chrono::seconds(10)));
}

// Requests above the server's maximum fail before the handler runs.
TEST_F(ServerDoorTest, RequestsAboveTheMaximumAreRefused) {
  rpc::ServerOptions so;
  so.max_request_bytes = 64 * 1024;
  Start(so);
  struct Case {
    size_t attachment;
    bool passes;
  };
  for (const Case& c : {Case{1024, true}, Case{60 * 1024, true}, Case{65 * 1024, false}, Case{1 << 20, false}}) {
    SCOPED_TRACE(c.attachment);
    rpc::ChannelOptions co;
    co.timeout_ms = 5000;
    co.max_retry = 0;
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

// Holds the answer of calls whose message is "hold" until Release.
class HoldingEcho : public EchoImpl {
 public:
  void Echo(google::protobuf::RpcController* base, const EchoRequest* req, EchoResponse* resp,
            google::protobuf::Closure* done) override {
    if (req->message() == "hold") {
      std::lock_guard<std::mutex> l(mu_);
      held_.push_back(done);
      return;
    }
    EchoImpl::Echo(base, req, resp, done);
  }
  void Release() {
    std::vector<google::protobuf::Closure*> held;
    {
      std::lock_guard<std::mutex> l(mu_);
      held.swap(held_);
    }
    for (auto* d : held) d->Run();
  }

 private:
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

// Handlers that block (on the threads that receive their calls) hold up
// neither each other nor later calls of the same connection.
TEST(ServerBlockingHandlerTest, BlockedHandlersHoldUpNoOtherCall) {
  BlockingEcho impl;
  rpc::Server server;
  ASSERT_EQ(0, server.AddService(&impl));
  ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
  rpc::ChannelOptions co;
  co.timeout_ms = 30000;
  rpc::Channel ch;
  ASSERT_EQ(0, ch.Init(server.listen_address(), &co));
  EchoService_Stub stub(&ch);

  constexpr int kBlocked = 3;
  struct Blocked {
    rpc::Controller cntl;
    EchoRequest req;
    EchoResponse resp;
    std::promise<void> answered;
  };
  std::vector<std::unique_ptr<Blocked>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    auto b = std::make_unique<Blocked>();
    b->req.set_message("block");
    stub.Echo(&b->cntl, &b->req, &b->resp,
              google::protobuf::NewCallback(
                  +[](std::promise<void>* p) { p->set_value(); }, &b->answered));
    blocked.push_back(std::move(b));
  }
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
  rpc::Server server;
  ASSERT_EQ(0, server.AddService(&impl));
  rpc::ServerOptions so;
  so.max_held_request_bytes = 1 << 20;
  ASSERT_EQ(0, server.Start("127.0.0.1:0", &so));
  rpc::ChannelOptions co;
  co.timeout_ms = 10000;
  co.max_retry = 0;
  rpc::Channel ch;
  ASSERT_EQ(0, ch.Init(server.listen_address(), &co));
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
  ASSERT_TRUE(Eventually([&] { return server.held_request_bytes() >= (600 << 10); }));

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

}  // namespace
}  // namespace zelbo::tolm::common::rpc
