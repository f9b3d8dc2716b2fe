// Streams between the layer's channel and server on 127.0.0.1.
#include "common/rpc/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/rpc/brpcutil/brpc_stream_util.h"
#include "common/rpc/channel.h"
#include "common/rpc/server.h"
#include "common/rpc/testing/echo_service.h"
#include "common/rpc/testing/loopback_door.h"
#include "common/testing/log_capture.h"
#include "common/testing/wait_until.h"

namespace zelbo::tolm::common::rpc {
namespace {

using test::Collector;
using test::EchoImpl;
using test::EchoRequest;
using test::EchoResponse;
using test::EchoService_Stub;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

timespec DueIn(std::chrono::milliseconds ms) {
  timespec due;
  clock_gettime(CLOCK_REALTIME, &due);
  due.tv_sec += ms.count() / 1000;
  due.tv_nsec += (ms.count() % 1000) * 1000000L;
  if (due.tv_nsec >= 1000000000L) {
    ++due.tv_sec;
    due.tv_nsec -= 1000000000L;
  }
  return due;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    impl_.server_collector = &server_col_;
    rpc::ChannelOptions co;
    co.timeout_ms = 5000;
    ASSERT_EQ(0, door_.Open({&impl_}, co));
  }
  void TearDown() override { door_.Close(); }

  // Opens a stream with the Stream method; false when the call failed.
  bool Open(rpc::StreamId* sid, const rpc::StreamOptions& so, int replies, rpc::Controller* cntl) {
    EXPECT_EQ(0, rpc::StreamCreate(sid, *cntl, &so));
    EchoRequest req;
    req.set_stream_replies(replies);
    EchoResponse resp;
    EchoService_Stub stub(&channel_);
    stub.Stream(cntl, &req, &resp, nullptr);
    return !cntl->Failed() && resp.message() == "accepted";
  }

  EchoImpl impl_;
  Collector server_col_;
  test::LoopbackDoor door_;
  rpc::Server& server_ = door_.server;
  rpc::Channel& channel_ = door_.channel;
};

std::string Msg(int i) { return "m" + std::to_string(i) + ":" + std::string(48, char('a' + i % 26)); }

TEST_F(StreamTest, TenThousandMessagesEachWayInOrderWithBackPressureAndClose) {
  // The server's consumer holds its first batch until the client has seen
  // EAGAIN: unconsumed bytes pile up to max_buf_size and the writer must wait.
  std::promise<void> eagain_seen;
  std::shared_future<void> eagain_f = eagain_seen.get_future().share();
  server_col_.first_batch_gate = [eagain_f] { eagain_f.wait_for(10s); };
  impl_.server_max_buf_size = 32 * 1024;

  Collector client_col;
  rpc::StreamOptions so;
  so.handler = &client_col;
  so.max_buf_size = 16 * 1024;
  rpc::StreamId sid;
  rpc::Controller cntl;
  ASSERT_TRUE(Open(&sid, so, /*replies=*/1, &cntl)) << cntl.ErrorText();

  constexpr int kMsgs = 10000;
  int eagain = 0;
  for (int i = 0; i < kMsgs;) {
    rpc::IOBuf m;
    m.append(Msg(i));
    const int rc = rpc::StreamWrite(sid, m);
    if (rc == EAGAIN) {
      if (eagain++ == 0) eagain_seen.set_value();
      const timespec due = DueIn(10s);
      ASSERT_EQ(0, rpc::StreamWait(sid, &due));
      continue;
    }
    ASSERT_EQ(0, rc);
    ++i;
  }
  EXPECT_GT(eagain, 0) << "the writer was never held back";

  // Every message is answered, in order.
  ASSERT_TRUE(client_col.WaitFor([](Collector& c) { return c.msgs.size() >= kMsgs; }, 20s)) << client_col.Count();
  ASSERT_EQ(0, rpc::StreamClose(sid));
  ASSERT_TRUE(server_col_.WaitFor([](Collector& c) { return c.closed; }, 10s));
  ASSERT_TRUE(client_col.WaitFor([](Collector& c) { return c.closed; }, 10s));
  EXPECT_EQ(0, impl_.writer_errors.load());

  ASSERT_EQ(size_t(kMsgs), server_col_.msgs.size());
  for (int i = 0; i < kMsgs; ++i) ASSERT_EQ(Msg(i), server_col_.msgs[i]) << i;
  ASSERT_EQ(size_t(kMsgs), client_col.msgs.size());
  for (int i = 0; i < kMsgs; ++i) ASSERT_EQ("r" + Msg(i), client_col.msgs[i]) << i;
  size_t max_batch = 0;
  for (size_t b : server_col_.batches) max_batch = std::max(max_batch, b);
  EXPECT_GT(max_batch, 1u);  // delivered in batches
  EXPECT_LE(max_batch, 128u);
  EXPECT_EQ(EINVAL, rpc::StreamWrite(sid, rpc::IOBuf()));  // gone after close
}

TEST_F(StreamTest, ServerCloseIdleTimeoutAndRefusedStream) {
  // The server closes when it reads "bye"; the client sees the close.
  server_col_.hook = [](rpc::StreamId id, const std::string& s) {
    if (s == "bye") rpc::StreamClose(id);
  };
  Collector client_col;
  rpc::StreamOptions so;
  so.handler = &client_col;
  so.idle_timeout_ms = 30;
  rpc::StreamId sid;
  rpc::Controller cntl;
  ASSERT_TRUE(Open(&sid, so, 0, &cntl)) << cntl.ErrorText();
  ASSERT_TRUE(client_col.WaitFor([](Collector& c) { return c.idle >= 2; }, 5s));
  for (const char* s : {"hello", "bye"}) {
    rpc::IOBuf m;
    m.append(s);
    ASSERT_EQ(0, rpc::StreamWrite(sid, m));
  }
  ASSERT_TRUE(server_col_.WaitFor([](Collector& c) { return c.closed; }, 5s));
  ASSERT_TRUE(client_col.WaitFor([](Collector& c) { return c.closed; }, 5s));
  EXPECT_EQ((std::vector<std::string>{"hello", "bye"}), server_col_.msgs);
  EXPECT_EQ(EINVAL, rpc::StreamWrite(sid, rpc::IOBuf()));

  // A stream offered to a method that does not accept it is closed, and the
  // call itself still succeeds.
  Collector refused_col;
  rpc::StreamOptions so2;
  so2.handler = &refused_col;
  rpc::Controller c2;
  rpc::StreamId sid2;
  ASSERT_EQ(0, rpc::StreamCreate(&sid2, c2, &so2));
  EXPECT_EQ(EINVAL, rpc::StreamCreate(&sid2, c2, &so2));  // one per call
  EchoService_Stub stub(&channel_);
  EchoRequest req;
  req.set_message("no stream here");
  EchoResponse resp;
  stub.Echo(&c2, &req, &resp, nullptr);
  EXPECT_FALSE(c2.Failed()) << c2.ErrorText();
  EXPECT_EQ("no stream here", resp.message());
  ASSERT_TRUE(refused_col.WaitFor([](Collector& c) { return c.closed; }, 5s));

  // A stream whose call is never issued is closed with its controller.
  Collector orphan_col;
  so2.handler = &orphan_col;
  {
    rpc::Controller c3;
    rpc::StreamId sid3;
    ASSERT_EQ(0, rpc::StreamCreate(&sid3, c3, &so2));
  }
  ASSERT_TRUE(orphan_col.WaitFor([](Collector& c) { return c.closed; }, 5s));
}

TEST_F(StreamTest, StreamCallTimeoutAndServerStopCloseTheStream) {
  // The server holds the call until the client has given up on it. The
  // timeout leaves the request ample time to reach the server: a call
  // cancelled before the server reads it has no server end to close.
  std::promise<void> received, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> gate_calls{0};
  impl_.stream_gate = [&received, &gate_calls, released] {
    if (gate_calls++ > 0) return;  // only the first call is held
    received.set_value();
    released.wait();
  };
  Collector client_col;
  rpc::StreamOptions so;
  so.handler = &client_col;
  rpc::StreamId sid;
  rpc::Controller cntl;
  cntl.set_timeout_ms(2000);
  ASSERT_EQ(0, rpc::StreamCreate(&sid, cntl, &so));
  EchoRequest req;
  EchoResponse resp;
  EchoService_Stub stub(&channel_);
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  stub.Stream(&cntl, &req, &resp,
              google::protobuf::NewCallback(
                  +[](std::promise<void>* p) { p->set_value(); }, &done));
  const bool got = received.get_future().wait_for(10s) == std::future_status::ready;
  ASSERT_EQ(std::future_status::ready, finished.wait_for(10s));
  release.set_value();
  ASSERT_TRUE(got) << "the server never read the request";
  EXPECT_EQ(rpc::ERPCTIMEDOUT, cntl.ErrorCode()) << cntl.ErrorText();
  EXPECT_TRUE(client_col.WaitFor([](Collector& c) { return c.closed; }, 5s));
  EXPECT_TRUE(server_col_.WaitFor([](Collector& c) { return c.closed; }, 5s));

  // An open stream is closed on both ends when the server stops.
  Collector col2, srv2;
  impl_.server_collector = &srv2;
  so.handler = &col2;
  rpc::Controller c2;
  ASSERT_TRUE(Open(&sid, so, 0, &c2)) << c2.ErrorText();
  server_.Stop(0);
  EXPECT_TRUE(col2.WaitFor([](Collector& c) { return c.closed; }, 5s));
  EXPECT_TRUE(srv2.WaitFor([](Collector& c) { return c.closed; }, 5s));
  EXPECT_EQ(EINVAL, rpc::StreamWrite(sid, rpc::IOBuf()));
}

// The resend of a message once the stream is writable again.
TEST_F(StreamTest, RewriteStreamWaitWritable) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_col_.first_batch_gate = [released] { released.wait_for(10s); };
  impl_.server_max_buf_size = 1024;
  rpc::StreamOptions so;
  so.max_buf_size = 1024;
  rpc::StreamId sid;
  rpc::Controller cntl;
  ASSERT_TRUE(Open(&sid, so, 0, &cntl)) << cntl.ErrorText();

  // Fill the window.
  int sent = 0;
  for (;; ++sent) {
    rpc::IOBuf m;
    m.append(std::string(100, 'x'));
    const int rc = rpc::StreamWrite(sid, m);
    if (rc == EAGAIN) break;
    ASSERT_EQ(0, rc);
  }
  ::zelbo::tolm::test::ScopedCapture drops;
  rpc::IOBuf late, later, dropped;
  late.append("resent-no-deadline");
  later.append("resent-within-2s");
  dropped.append("dropped-after-30ms");
  common::RewriteStreamWaitWritable(sid, late, 0);
  common::RewriteStreamWaitWritable(sid, later, 2000);  // relative: not already past
  common::RewriteStreamWaitWritable(sid, dropped, 30);
  late.clear();  // the resend keeps its own copy
  // The 30 ms one times out while the window is still full.
  const std::string timed_out = "stream " + std::to_string(sid) + ": resend of 18 bytes dropped, wait failed";
  EXPECT_TRUE(common::test::WaitUntil([&] {
    for (const auto& r : drops.Records()) {
      if (r.message.find(timed_out) != std::string::npos) return true;
    }
    return false;
  })) << timed_out;
  release.set_value();

  ASSERT_TRUE(server_col_.WaitFor([&](Collector& c) { return c.msgs.size() >= size_t(sent + 2); }, 10s));
  std::this_thread::sleep_for(50ms);
  std::vector<std::string> tail;
  {
    std::lock_guard<std::mutex> l(server_col_.mu);
    tail.assign(server_col_.msgs.begin() + sent, server_col_.msgs.end());
  }
  std::sort(tail.begin(), tail.end());
  EXPECT_EQ((std::vector<std::string>{"resent-no-deadline", "resent-within-2s"}), tail);

  // On a closed stream nothing is written: the resend is dropped and logged.
  ASSERT_EQ(0, rpc::StreamClose(sid));
  ASSERT_TRUE(server_col_.WaitFor([](Collector& c) { return c.closed; }, 5s));
  const size_t before = server_col_.Count();
  ::zelbo::tolm::test::ScopedCapture logs;
  rpc::IOBuf after_close;
  after_close.append("after-close");
  common::RewriteStreamWaitWritable(sid, after_close, 0);
  const std::string dropped_text = "stream " + std::to_string(sid) + ": resend of 11 bytes dropped";
  EXPECT_TRUE(common::test::WaitUntil([&] {
    for (const auto& r : logs.Records()) {
      if (r.message.find(dropped_text) != std::string::npos) return true;
    }
    return false;
  })) << dropped_text;
  EXPECT_EQ(before, server_col_.Count());
}

// A client stream that outlives its channel and then its server: the call's
// end drops the last gRPC object, which must not happen on gRPC's own
// callback thread (it would wait for itself and abort the process).
TEST(StreamLifetimeTest, StreamOutlivingItsChannelAndServerEndsCleanly) {
  for (int round = 0; round < 30; ++round) {
    auto client_col = std::make_unique<Collector>();
    {
      EchoImpl impl;
      Collector server_col;
      impl.server_collector = &server_col;
      rpc::Server server;
      ASSERT_EQ(0, server.AddService(&impl));
      ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
      {
        // The default call timeout (500 ms) is too short on a loaded host.
        rpc::ChannelOptions co;
        co.timeout_ms = 10000;
        rpc::Channel channel;
        ASSERT_EQ(0, channel.Init(server.listen_address(), &co));
        rpc::StreamOptions so;
        so.handler = client_col.get();
        rpc::StreamId sid;
        rpc::Controller cntl;
        ASSERT_EQ(0, rpc::StreamCreate(&sid, cntl, &so));
        EchoRequest req;
        EchoResponse resp;
        EchoService_Stub(&channel).Stream(&cntl, &req, &resp, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
      }
      ASSERT_EQ(0, server.Stop(0));
      ASSERT_EQ(0, server.Join());
      ASSERT_TRUE(server_col.WaitFor([](Collector& c) { return c.closed; }, 10s));
    }
    ASSERT_TRUE(client_col->WaitFor([](Collector& c) { return c.closed; }, 10s)) << round;
  }
}

}  // namespace
}  // namespace zelbo::tolm::common::rpc
