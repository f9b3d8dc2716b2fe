// The layer against a real server on 127.0.0.1.
#include "common/rpc/channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/closure.h"
#include "common/rpc/server.h"
#include "common/rpc/settings.h"
#include "common/rpc/stream.h"
#include "common/rpc/testing/echo_service.h"
#include "common/rpc/testing/loopback_door.h"
#include "common/rpc/tsan_handoff.h"
#include "common/testing/held_port.h"

namespace zelbo::tolm::common::rpc {
namespace {

using test::Checksum;
using test::EchoImpl;
using test::EchoRequest;
using test::EchoResponse;
using test::EchoService_Stub;
using test::Pattern;
using test::PlainDescriptorService;
using test::PlainSyncEcho;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct DoneSignal {
  std::promise<void> p;
  std::future<void> f = p.get_future();
  google::protobuf::Closure* closure() { return rpc::NewCallback(&DoneSignal::Fire, this); }
  static void Fire(DoneSignal* d) { d->p.set_value(); }
  bool Wait(std::chrono::milliseconds t) { return f.wait_for(t) == std::future_status::ready; }
};

int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rpc::ChannelOptions co;
    co.timeout_ms = 5000;
    ASSERT_EQ(0, door_.Open({&impl_, &plain_descriptor_}, co));
  }

  EchoImpl impl_;
  PlainDescriptorService plain_descriptor_{&impl_};
  test::LoopbackDoor door_;
  rpc::Server& server_ = door_.server;
  rpc::Channel& channel_ = door_.channel;
  const std::string& addr_ = door_.address;
};

TEST_F(ChannelTest, UnaryWithMiBAttachmentsSyncAndAsync) {
  const std::string big_req = Pattern(1 << 20, 1);
  const std::string big_resp = Pattern(1 << 20, 7);
  EchoService_Stub stub(&channel_);

  // Synchronous: 1 MiB up, a different 1 MiB down.
  rpc::Controller cntl;
  cntl.request_attachment().append(big_req);
  EchoRequest req;
  req.set_message("sync");
  req.set_checksum(true);
  req.set_resp_attachment_size(1 << 20);
  EchoResponse resp;
  stub.Echo(&cntl, &req, &resp, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorCode() << " " << cntl.ErrorText();
  EXPECT_EQ("sync", resp.message());
  EXPECT_EQ(1 << 20, resp.attachment_size());
  EXPECT_EQ(Checksum(big_req), resp.attachment_crc());
  EXPECT_TRUE(cntl.response_attachment().equals(big_resp));
  EXPECT_EQ(addr_, cntl.remote_side().as_str());
  EXPECT_EQ(0u, resp.remote_side().rfind("127.0.0.1:", 0)) << resp.remote_side();
  EXPECT_GT(cntl.latency_us(), 0);

  // Asynchronous: caller memory handed over without copy; the server echoes
  // it back (sharing the received blocks) and runs done 20 ms later.
  static std::atomic<int> released{0};
  released = 0;
  auto* mem = new std::string(Pattern(1 << 20, 3));
  const std::string expect = *mem;
  rpc::Controller c2;
  c2.request_attachment().append_user_data(mem->data(), mem->size(), [](void*) { ++released; });
  EchoRequest req2;
  req2.set_message("async");
  req2.set_checksum(true);
  req2.set_echo_attachment(true);
  req2.set_sleep_ms(20);
  EchoResponse resp2;
  DoneSignal ds;
  stub.Echo(&c2, &req2, &resp2, ds.closure());
  ASSERT_TRUE(ds.Wait(10s));
  ASSERT_FALSE(c2.Failed()) << c2.ErrorText();
  EXPECT_EQ("async", resp2.message());
  EXPECT_EQ(Checksum(expect), resp2.attachment_crc());
  EXPECT_TRUE(c2.response_attachment().equals(expect));
  EXPECT_GE(c2.latency_us(), 20000);
  c2.request_attachment().clear();
  EXPECT_EQ(1, released.load());  // the transport let go of the block exactly once
  delete mem;

  // Concurrent asynchronous calls each get their own bytes back.
  constexpr int kN = 32;
  std::vector<std::unique_ptr<rpc::Controller>> cs;
  std::vector<EchoRequest> rq(kN);
  std::vector<EchoResponse> rs(kN);
  std::vector<DoneSignal> sig(kN);
  for (int i = 0; i < kN; ++i) {
    cs.push_back(std::make_unique<rpc::Controller>());
    cs[i]->request_attachment().append(Pattern(1000 + i, 100 + i));
    rq[i].set_message(std::to_string(i));
    rq[i].set_echo_attachment(true);
    rq[i].set_sleep_ms(i % 3);
    stub.Echo(cs[i].get(), &rq[i], &rs[i], sig[i].closure());
  }
  for (int i = 0; i < kN; ++i) {
    ASSERT_TRUE(sig[i].Wait(10s));
    ASSERT_FALSE(cs[i]->Failed()) << cs[i]->ErrorText();
    EXPECT_EQ(std::to_string(i), rs[i].message());
    EXPECT_EQ(Pattern(1000 + i, 100 + i), cs[i]->response_attachment().to_string());
  }
}

// Replies to callers on different threads of one channel arrive over one
// connection: gRPC cuts them from the same received buffers, so each reply's
// blocks are shared with other callers' replies, and whichever caller drops
// the last reference frees a buffer the others read (in a ThreadSanitizer
// build this must not be reported as a race: the order is the reference count's).
TEST_F(ChannelTest, RepliesOfConcurrentCallersShareReceivedBuffers) {
  EchoService_Stub stub(&channel_);
  constexpr int kThreads = 4;
  std::atomic<int> failed{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      const size_t n = 3000 + static_cast<size_t>(t);
      const std::string expect = Pattern(n, 7);
      for (int i = 0; i < 200; ++i) {
        rpc::Controller cntl;
        EchoRequest req;
        req.set_message("r");
        req.set_resp_attachment_size(static_cast<int64_t>(n));
        EchoResponse resp;
        stub.Echo(&cntl, &req, &resp, nullptr);
        if (cntl.Failed()) {
          ++failed;
        } else if (cntl.response_attachment().to_string() != expect) {
          ++wrong;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, wrong.load());
}

TEST_F(ChannelTest, HandlerErrorReachesTheCaller) {
  EchoService_Stub stub(&channel_);
  struct Case {
    int code;
    std::string message;
    int sleep_ms;
    bool async;
  } cases[] = {
      {54321, "boom", 0, false},
      {rpc::EREQUEST, "late", 15, false},
      {ENOENT, "async", 0, true},
      {2, "odd bytes: 100% \xC3\xA9\n\ttab", 0, false},  // survives the metadata encoding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    rpc::Controller cntl;
    EchoRequest req;
    req.set_message(c.message);
    req.set_fail_code(c.code);
    req.set_sleep_ms(c.sleep_ms);
    EchoResponse resp;
    if (c.async) {
      DoneSignal ds;
      stub.Echo(&cntl, &req, &resp, ds.closure());
      ASSERT_TRUE(ds.Wait(10s));
    } else {
      stub.Echo(&cntl, &req, &resp, nullptr);
    }
    EXPECT_TRUE(cntl.Failed());
    EXPECT_EQ(c.code, cntl.ErrorCode());
    EXPECT_EQ("failed on purpose: " + c.message, cntl.ErrorText());
    EXPECT_EQ(0, cntl.retried_count());  // handler errors are not retried
  }

  // A plain gRPC client sees status UNKNOWN and the code in the trailers.
  auto ch = grpc::CreateChannel(addr_, grpc::InsecureChannelCredentials());
  grpc::TemplatedGenericStub<EchoRequest, EchoResponse> plain(ch);
  grpc::ClientContext ctx;
  EchoRequest req;
  req.set_message("nf");
  req.set_fail_code(ENOENT);
  EchoResponse resp;
  std::promise<grpc::Status> ps;
  rpc::internal::HandOffToGrpc(&ps);
  plain.UnaryCall(&ctx, "/zelbo.tolm.rpctest.EchoService/Echo", grpc::StubOptions(), &req, &resp, [&](grpc::Status s) {
    rpc::internal::TakeBackFromGrpc(&ps);
    ps.set_value(s);
  });
  grpc::Status st = ps.get_future().get();
  EXPECT_EQ(grpc::StatusCode::UNKNOWN, st.error_code());
  EXPECT_EQ("failed on purpose: nf", st.error_message());
  auto tr = ctx.GetServerTrailingMetadata().find("x-error-code");
  ASSERT_NE(tr, ctx.GetServerTrailingMetadata().end());
  EXPECT_EQ(std::to_string(ENOENT), std::string(tr->second.data(), tr->second.size()));

  // Unknown method and unknown service, through the layer's own channel.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  google::protobuf::FileDescriptorProto fdp;
  fdp.set_name("missing_rpc_test.proto");
  fdp.set_package("zelbo.tolm.rpctest");
  fdp.add_dependency("common/rpc/test_proto/echo.proto");
  for (const char* svc : {"EchoService", "NoSuchService"}) {
    auto* s = fdp.add_service();
    s->set_name(svc);
    auto* m = s->add_method();
    m->set_name("NoSuchMethod");
    m->set_input_type(".zelbo.tolm.rpctest.EchoRequest");
    m->set_output_type(".zelbo.tolm.rpctest.EchoResponse");
  }
  (void)pool;
  static google::protobuf::DescriptorPool extra(google::protobuf::DescriptorPool::generated_pool());
  const auto* fd = extra.BuildFile(fdp);
  ASSERT_NE(nullptr, fd);
  for (auto [svc, code] : {std::pair{0, rpc::ENOMETHOD}, std::pair{1, rpc::ENOSERVICE}}) {
    rpc::Controller cntl;
    EchoRequest r;
    EchoResponse out;
    channel_.CallMethod(fd->service(svc)->method(0), &cntl, &r, &out, nullptr);
    EXPECT_EQ(code, cntl.ErrorCode()) << cntl.ErrorText();
  }
}

// A reply that does not parse fails the call, and the caller finds none of
// the fields the parse had read before it failed.
TEST(ChannelReplyTest, ReplyThatDoesNotParseLeavesNoFieldSet) {
  class NonUtf8Reply : public test::EchoService {
   public:
    void Echo(google::protobuf::RpcController*, const EchoRequest*, EchoResponse* resp,
              google::protobuf::Closure* done) override {
      resp->set_message("read first");
      // remote_side (a string) comes after it, not UTF-8.
      resp->GetReflection()->MutableUnknownFields(resp)->AddLengthDelimited(4, "\xFF");
      done->Run();
    }
  } service;
  test::LoopbackDoor door;
  rpc::ChannelOptions co;
  co.timeout_ms = 5000;
  ASSERT_EQ(0, door.Open({&service}, co));
  rpc::Controller cntl;
  EchoRequest req;
  EchoResponse resp;
  EchoService_Stub(&door.channel).Echo(&cntl, &req, &resp, nullptr);
  EXPECT_TRUE(cntl.Failed());
  EXPECT_EQ(rpc::ERESPONSE, cntl.ErrorCode());
  EXPECT_EQ("", resp.message());
  door.Close();
}

TEST_F(ChannelTest, TimeoutGivesTimeoutCode) {
  EchoService_Stub stub(&channel_);
  // The server holds its answers until both calls ended (bounded, should an
  // assertion end the test early): only the deadline can end them.
  std::promise<void> release;
  impl_.echo_gate = [released = release.get_future().share()] { released.wait_for(60s); };
  for (bool async : {false, true}) {
    rpc::Controller cntl;
    cntl.set_timeout_ms(60);
    EchoRequest req;
    EchoResponse resp;
    const auto t0 = Clock::now();
    if (async) {
      DoneSignal ds;
      stub.Echo(&cntl, &req, &resp, ds.closure());
      ASSERT_TRUE(ds.Wait(30s));
    } else {
      stub.Echo(&cntl, &req, &resp, nullptr);
    }
    EXPECT_EQ(rpc::ERPCTIMEDOUT, cntl.ErrorCode()) << cntl.ErrorText();
    EXPECT_EQ(1008, cntl.ErrorCode());
    EXPECT_GE(MsSince(t0), 55);
  }
  // Released, the gate holds nothing: the next call is answered at once.
  release.set_value();
  // The channel serves the next call.
  rpc::Controller ok;
  EchoRequest req;
  req.set_message("after");
  EchoResponse resp;
  stub.Echo(&ok, &req, &resp, nullptr);
  EXPECT_FALSE(ok.Failed()) << ok.ErrorText();
  EXPECT_EQ("after", resp.message());
}

TEST(ChannelRestartTest, RestartedServerIsReachedAgainWithinMaxRetry) {
  // The port is held for the whole test, so that no other process takes it
  // while the server is down.
  ::zelbo::tolm::test::HeldPort held;
  ASSERT_TRUE(held.ok());
  const int port = held.port();
  EchoImpl impl;
  rpc::Server first;
  ASSERT_EQ(0, first.AddService(&impl));
  ASSERT_EQ(0, first.Start(held.address(), nullptr));
  rpc::Channel ch;
  rpc::ChannelOptions co;
  co.timeout_ms = 3000;
  co.max_retry = 3;
  ASSERT_EQ(0, ch.Init(held.address(), &co));
  EchoService_Stub stub(&ch);
  auto call = [&](rpc::Controller* cntl) {
    EchoRequest req;
    req.set_message("hi");
    EchoResponse resp;
    stub.Echo(cntl, &req, &resp, nullptr);
    return resp.message();
  };
  rpc::Controller c1;
  EXPECT_EQ("hi", call(&c1));
  ASSERT_FALSE(c1.Failed()) << c1.ErrorText();

  first.Stop(0);
  first.Join();

  // Down: the connection failure is retried, then reported.
  rpc::Controller c2;
  const auto t0 = Clock::now();
  call(&c2);
  EXPECT_EQ(EHOSTDOWN, c2.ErrorCode()) << c2.ErrorText();  // could not connect
  EXPECT_EQ(3, c2.retried_count());
  EXPECT_LT(MsSince(t0), 2500);

  EchoImpl impl2;
  rpc::Server again;
  ASSERT_EQ(0, again.AddService(&impl2));
  ASSERT_EQ(0, again.Start("127.0.0.1:" + std::to_string(port), nullptr));
  rpc::Controller c3;
  EXPECT_EQ("hi", call(&c3));
  EXPECT_FALSE(c3.Failed()) << c3.ErrorCode() << " " << c3.ErrorText();
  EXPECT_LE(c3.retried_count(), 3);

  // Async calls take the same road.
  again.Stop(0);
  again.Join();
  rpc::Server third;
  ASSERT_EQ(0, third.AddService(&impl2));
  ASSERT_EQ(0, third.Start("127.0.0.1:" + std::to_string(port), nullptr));
  rpc::Controller c4;
  EchoRequest req;
  req.set_message("async");
  EchoResponse resp;
  DoneSignal ds;
  stub.Echo(&c4, &req, &resp, ds.closure());
  ASSERT_TRUE(ds.Wait(10s));
  EXPECT_FALSE(c4.Failed()) << c4.ErrorCode() << " " << c4.ErrorText();
  EXPECT_EQ("async", resp.message());
}

// A server that went away refuses connections: each retry finds that out at
// once instead of waiting out a connect time-out (three retries would cost
// three of them), by synchronous and asynchronous calls alike; the call
// still uses its retries and reports a connection that could not be made.
TEST(ChannelRestartTest, AGoneServerFailsEveryRetryAtOnce) {
  ::zelbo::tolm::test::HeldPort held;
  ASSERT_TRUE(held.ok());
  EchoImpl impl;
  rpc::Server server;
  ASSERT_EQ(0, server.AddService(&impl));
  ASSERT_EQ(0, server.Start(held.address(), nullptr));
  rpc::ChannelOptions co;
  co.timeout_ms = 30000;
  co.max_retry = 3;
  co.connect_timeout_ms = 3000;
  rpc::Channel ch;
  ASSERT_EQ(0, ch.Init(held.address(), &co));
  EchoService_Stub stub(&ch);
  EchoRequest req;
  req.set_message("hi");
  {
    rpc::Controller cntl;
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  }
  server.Stop(0);
  server.Join();
  for (const bool async : {false, true, false}) {
    SCOPED_TRACE(async ? "async" : "sync");
    rpc::Controller cntl;
    EchoResponse resp;
    const auto t0 = Clock::now();
    if (async) {
      DoneSignal ds;
      stub.Echo(&cntl, &req, &resp, ds.closure());
      ASSERT_TRUE(ds.Wait(60s));
    } else {
      stub.Echo(&cntl, &req, &resp, nullptr);
    }
    EXPECT_EQ(EHOSTDOWN, cntl.ErrorCode()) << cntl.ErrorText();
    EXPECT_EQ(3, cntl.retried_count());
    EXPECT_LT(MsSince(t0), co.connect_timeout_ms) << "less than one connect time-out for all three retries";
  }
}

// A call that could not connect leaves the channel in its reconnect back-off
// (3 s, health_check_interval), in which every call fails at once, also once
// a server listens there again. A call that allows no retry (a lease's
// heartbeat, a stream) and finds the back-off asks first whether anybody
// listens: a server back is connected to at once, the request sent once; a
// port still refused fails the call at once, as before.
TEST(ChannelRestartTest, ACallWithoutRetriesReachesAServerBackWhereTheLastOneFailed) {
  const struct {
    const char* what;
    bool async;
    bool stream;
  } cases[] = {{"sync", false, false}, {"async", true, false}, {"stream", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::zelbo::tolm::test::HeldPort held;
    ASSERT_TRUE(held.ok());
    rpc::ChannelOptions co;
    co.timeout_ms = 5000;
    co.max_retry = 0;
    co.connect_timeout_ms = 1000;
    rpc::Channel ch;
    ASSERT_EQ(0, ch.Init(held.address(), &co));
    EchoService_Stub stub(&ch);
    test::Collector col;
    auto call = [&](rpc::Controller* cntl) {
      EchoRequest req;
      req.set_message("hi");
      EchoResponse resp;
      rpc::StreamId sid = rpc::INVALID_STREAM_ID;
      if (c.stream) {
        rpc::StreamOptions so;
        so.handler = &col;
        ASSERT_EQ(0, rpc::StreamCreate(&sid, *cntl, &so));
        stub.Stream(cntl, &req, &resp, nullptr);
      } else if (c.async) {
        DoneSignal ds;
        stub.Echo(cntl, &req, &resp, ds.closure());
        ASSERT_TRUE(ds.Wait(10s));
      } else {
        stub.Echo(cntl, &req, &resp, nullptr);
      }
      if (!cntl->Failed()) EXPECT_EQ(c.stream ? "accepted" : "hi", resp.message());
      if (!cntl->Failed() && c.stream) rpc::StreamClose(sid);
    };
    rpc::Controller nobody;
    call(&nobody);
    EXPECT_EQ(EHOSTDOWN, nobody.ErrorCode()) << nobody.ErrorText();
    rpc::Controller still;
    auto t0 = Clock::now();
    call(&still);
    EXPECT_EQ(EHOSTDOWN, still.ErrorCode()) << still.ErrorText();
    EXPECT_LT(MsSince(t0), 500) << "a port still refused fails at once";

    EchoImpl impl;
    rpc::Server server;
    ASSERT_EQ(0, server.AddService(&impl));
    ASSERT_EQ(0, server.Start(held.address(), nullptr));
    t0 = Clock::now();
    rpc::Controller back;
    call(&back);
    EXPECT_FALSE(back.Failed()) << back.ErrorCode() << " " << back.ErrorText();
    EXPECT_EQ(0, back.retried_count());
    EXPECT_LT(MsSince(t0), 1000) << "the back-off is 3 s";
    server.Stop(0);
    server.Join();
  }
}

// A TCP front for a server that takes no connection for its first `gate`:
// the kernel completes each client's TCP handshake at once, as it would for
// a loaded server, but no byte of it reaches the server (whose HTTP/2
// settings the client waits for) until the gate opens; from then on every
// connection, those pending included, is accepted and piped to the server.
class SlowAcceptFront {
 public:
  SlowAcceptFront(int server_port, std::chrono::milliseconds gate) : server_port_(server_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    const auto open_at = Clock::now() + gate;
    accepter_ = std::thread([this, open_at] { Accept(open_at); });
  }
  ~SlowAcceptFront() {
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    if (accepter_.joinable()) accepter_.join();
    for (std::thread& t : pumps_) t.join();
    for (int f : {fd_, stop_[0], stop_[1]}) {
      if (f >= 0) ::close(f);
    }
  }
  SlowAcceptFront(const SlowAcceptFront&) = delete;
  SlowAcceptFront& operator=(const SlowAcceptFront&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits for `ms` or the stop; true on the stop.
  bool Stopped(int fd, int ms) {
    pollfd p[2] = {{stop_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    ::poll(p, fd >= 0 ? 2 : 1, ms);
    return (p[0].revents & POLLIN) != 0;
  }
  void Accept(Clock::time_point open_at) {
    while (Clock::now() < open_at) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(open_at - Clock::now()).count();
      if (Stopped(-1, static_cast<int>(std::max<int64_t>(1, left)))) return;
    }
    for (;;) {
      if (Stopped(fd_, 1000)) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) continue;
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<uint16_t>(server_port_));
      if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(c);
        if (s >= 0) ::close(s);
        continue;
      }
      pumps_.emplace_back([this, c, s] { Pump(c, s); });
    }
  }
  // Copies both ways until either side ends or the front stops.
  void Pump(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, 1000) < 0 || (p[2].revents & POLLIN) != 0) break;
      bool over = false;
      for (int i = 0; i < 2 && !over; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof(buf));
        if (n <= 0) {
          over = n == 0 || (errno != EAGAIN && errno != EINTR);
          continue;
        }
        const int to = i == 0 ? b : a;
        for (ssize_t sent = 0; sent < n && !over;) {
          const ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (w > 0) {
            sent += w;
          } else if (w < 0 && errno == EAGAIN) {
            pollfd o{to, POLLOUT, 0};
            ::poll(&o, 1, 100);
          } else {
            over = true;
          }
        }
      }
      if (over) break;
    }
    ::close(a);
    ::close(b);
  }

  const int server_port_;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread accepter_;
  std::vector<std::thread> pumps_;  // the accepter's until it ends
};

// A server slower to finish its handshake than a connect attempt lasts (at
// least connect_timeout_ms, 200 ms by default; with health_check_interval 1
// about a second here) is still reached within the call's time-out, by
// synchronous and asynchronous calls, with no retry to spare: the request
// never left, so trying the connection again is no resend. What bounds it:
// the time-out (a call without one gives up after its attempts), and a
// server that refuses fails the call at once.
TEST(ChannelConnectTest, ServerSlowerThanAConnectAttemptIsReachedWithinTheTimeOut) {
  struct Case {
    const char* what;
    int gate_ms;  // -1: nobody listens
    int max_retry;
    int timeout_ms;
    bool async;
    int want;
  };
  const Case cases[] = {
      {"sync, no retry", 1600, 0, 10000, false, 0},   {"async, no retry", 1600, 0, 10000, true, 0},
      {"sync, retries", 1600, 3, 10000, false, 0},    {"time-out first", 1600, 3, 600, false, ERPCTIMEDOUT},
      {"no time-out", 10000, 0, 0, false, EHOSTDOWN}, {"refused", -1, 0, 10000, false, EHOSTDOWN},
  };
  std::string interval;
  ASSERT_TRUE(rpc::GetFlag("health_check_interval", &interval));
  ASSERT_TRUE(rpc::SetFlag("health_check_interval", "1"));
  struct Restore {
    std::string value;
    ~Restore() { rpc::SetFlag("health_check_interval", value); }
  } restore{interval};
  EchoImpl impl;
  test::LoopbackDoor door;
  ASSERT_EQ(0, door.Open({&impl}, rpc::ChannelOptions()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<SlowAcceptFront> front;
    ::zelbo::tolm::test::HeldPort refusing;
    const auto made = Clock::now();  // the gate opens gate_ms after this at the earliest
    std::string address = refusing.address();
    if (c.gate_ms >= 0) {
      front = std::make_unique<SlowAcceptFront>(door.server.listen_port(), std::chrono::milliseconds(c.gate_ms));
      ASSERT_NE(0, front->port());
      address = front->address();
    }
    rpc::ChannelOptions co;
    co.max_retry = c.max_retry;
    co.timeout_ms = c.timeout_ms;
    ASSERT_EQ(200, co.connect_timeout_ms);
    rpc::Channel ch;
    ASSERT_EQ(0, ch.Init(address, &co));
    EchoService_Stub stub(&ch);
    rpc::Controller cntl;
    EchoRequest req;
    req.set_message(c.what);
    EchoResponse resp;
    const auto t0 = Clock::now();
    if (c.async) {
      DoneSignal ds;
      stub.Echo(&cntl, &req, &resp, ds.closure());
      ASSERT_TRUE(ds.Wait(30s));
    } else {
      stub.Echo(&cntl, &req, &resp, nullptr);
    }
    const int64_t took = MsSince(t0);
    EXPECT_EQ(c.want, cntl.ErrorCode()) << cntl.ErrorText() << " after " << took << " ms";
    EXPECT_EQ(0, cntl.retried_count());  // slow handshakes and refusals without retries use none
    if (c.want == 0) {
      EXPECT_EQ(c.what, resp.message());
      EXPECT_GE(MsSince(made), c.gate_ms);
    } else if (c.gate_ms < 0) {
      EXPECT_LT(took, 3000);  // long before the time-out
    }
  }
  door.Close();
}

TEST(ChannelInitTest, NumericAddressesMustBeValidEndpoints) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {"127.0.0.1:9001", 0}, {"localhost:9001", 0}, {"dns:localhost:9001", 0},
      {"0.0.0.0:9001", 0},   {"127.0.0.1:0", -1},   {"127.0.0.1", -1},
      {"1.2.3:9001", -1},    {"0.0.0.0:0", -1},     {"", -1},
  };
  for (const Case& c : cases) {
    rpc::Channel ch;
    EXPECT_EQ(c.want, ch.Init(c.text, nullptr)) << c.text;
  }
  // A connection group is a channel option like any other.
  rpc::ChannelOptions co;
  co.connection_group = "subscription streaming";
  rpc::Channel grouped;
  ASSERT_EQ(0, grouped.Init("127.0.0.1:9001", &co));
  EXPECT_EQ("subscription streaming", grouped.options().connection_group);
}

TEST_F(ChannelTest, GroupedChannelCallsTheSameServer) {
  rpc::ChannelOptions co;
  co.timeout_ms = 5000;
  co.connection_group = "subscription streaming";
  rpc::Channel grouped;
  ASSERT_EQ(0, grouped.Init(addr_, &co));
  EchoService_Stub stub(&grouped);
  rpc::Controller cntl;
  EchoRequest req;
  req.set_message("grouped");
  EchoResponse resp;
  stub.Echo(&cntl, &req, &resp, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ("grouped", resp.message());
}

TEST_F(ChannelTest, ServerListensOnlyOnItsAddressAndPort) {
  // A second server cannot take a port that is in use.
  EchoImpl impl2;
  rpc::Server second;
  ASSERT_EQ(0, second.AddService(&impl2));
  EXPECT_EQ(-1, second.Start(addr_, nullptr));
  EXPECT_EQ("127.0.0.1", server_.listen_address().ip_str());
}

TEST_F(ChannelTest, PlainGeneratedStubIsServedAndPlainServerIsCalled) {
  // A generated gRPC stub, no attachment.
  auto ch = grpc::CreateChannel(addr_, grpc::InsecureChannelCredentials());
  auto stub = rpcplain::PlainEcho::NewStub(ch);
  grpc::ClientContext ctx;
  EchoRequest req;
  req.set_message("plain client");
  req.set_payload("abc");
  req.set_checksum(true);
  EchoResponse resp;
  grpc::Status st = stub->Echo(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ("plain client", resp.message());
  EXPECT_EQ(0, resp.attachment_size());
  EXPECT_EQ(Checksum(std::string("abc")), resp.attachment_crc());

  // The layer's channel against a plain generated gRPC server.
  PlainSyncEcho plain_impl;
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&plain_impl);
  auto plain_server = b.BuildAndStart();
  ASSERT_TRUE(plain_server);
  rpc::ChannelOptions co;
  co.timeout_ms = 10000;  // the default 500 ms is too short on a loaded host
  rpc::Channel ours;
  ASSERT_EQ(0, ours.Init("127.0.0.1", port, &co));
  const auto* md =
      google::protobuf::DescriptorPool::generated_pool()->FindMethodByName("zelbo.tolm.rpcplain.PlainEcho.Echo");
  ASSERT_NE(nullptr, md);
  rpc::Controller cntl;
  req.set_message("to plain server");
  ours.CallMethod(md, &cntl, &req, &resp, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ("to plain server", resp.message());
  rpc::Controller c2;
  req.set_fail_code(ENOENT);
  ours.CallMethod(md, &c2, &req, &resp, nullptr);
  EXPECT_EQ(rpc::EINTERNAL, c2.ErrorCode());  // NOT_FOUND has no brpc number
  EXPECT_EQ("plain not found", c2.ErrorText());
  plain_server->Shutdown();
}

TEST_F(ChannelTest, LimitsRefuseInsteadOfQueueing) {
  // Server concurrency limit: ELIMIT while the only slot is busy.
  EchoImpl impl2;
  rpc::Server limited;
  ASSERT_EQ(0, limited.AddService(&impl2));
  rpc::ServerOptions so;
  so.max_concurrency = 1;
  ASSERT_EQ(0, limited.Start("127.0.0.1:0", &so));
  rpc::Channel ch;
  rpc::ChannelOptions co;
  co.timeout_ms = 5000;
  ASSERT_EQ(0, ch.Init(limited.listen_address(), &co));
  // The first call is held on the server until the second was refused.
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  impl2.echo_gate = [&arrived, released] {
    arrived.set_value();
    released.wait();
  };
  EchoService_Stub stub(&ch);
  rpc::Controller slow;
  EchoRequest slow_req;
  EchoResponse slow_resp;
  DoneSignal ds;
  stub.Echo(&slow, &slow_req, &slow_resp, ds.closure());
  ASSERT_EQ(std::future_status::ready, arrived.get_future().wait_for(10s));
  rpc::Controller second;
  EchoRequest req;
  EchoResponse resp;
  stub.Echo(&second, &req, &resp, nullptr);
  EXPECT_EQ(rpc::ELIMIT, second.ErrorCode()) << second.ErrorText();
  release.set_value();
  ASSERT_TRUE(ds.Wait(10s));
  EXPECT_FALSE(slow.Failed()) << slow.ErrorText();

  // Channel: bytes in flight beyond socket_max_unwritten_bytes are refused.
  std::string old;
  ASSERT_TRUE(rpc::GetFlag("socket_max_unwritten_bytes", &old));
  ASSERT_TRUE(rpc::SetFlag("socket_max_unwritten_bytes", "1000"));
  EchoService_Stub stub2(&channel_);
  // `a` stays in flight, held on the server, while `b` is tried.
  std::promise<void> release_a;
  impl_.echo_gate = [released_a = release_a.get_future().share()] { released_a.wait(); };
  rpc::Controller a, b;
  a.request_attachment().append(Pattern(800, 1));
  b.request_attachment().append(Pattern(800, 2));
  EchoRequest ra;
  EchoResponse out_a, out_b;
  DoneSignal da;
  stub2.Echo(&a, &ra, &out_a, da.closure());
  stub2.Echo(&b, &req, &out_b, nullptr);
  EXPECT_EQ(rpc::EOVERCROWDED, b.ErrorCode());
  release_a.set_value();
  ASSERT_TRUE(da.Wait(10s));
  EXPECT_FALSE(a.Failed()) << a.ErrorText();
  ASSERT_TRUE(rpc::SetFlag("socket_max_unwritten_bytes", old));
}

}  // namespace
}  // namespace zelbo::tolm::common::rpc
