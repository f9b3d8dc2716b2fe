/*
 * Checks how a stub picks up its options and how the cache shares, drops and rebuilds stubs. The
 * stub tests look at the channel behind the stub, with no server running. The cache tests share a
 * fixture with a live index peer, which lets them send a real call through a stub after it was
 * removed. Identity is checked by comparing shared pointers, and the build counter shows whether a
 * call built or reused.
 */
#include "kv/quarnode/rpcclient/slot_server_stub.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "kv/quarnode/rpcclient/testing/index_peer.h"

namespace zelbo::tolm::kv::qn {
namespace {

TEST(SlotServerStub, InitAppliesOnlyPositiveTimeouts) {
  struct Row {
    int32_t connect, call;
    int32_t want_connect, want_call;
  };
  const common::rpc::ChannelOptions defaults;
  // Row two mixes both cases: connect 50 replaces the default while call 0 keeps it. Row three
  // expects negatives to act like 0.
  const Row rows[] = {
      {0, 3000, defaults.connect_timeout_ms, 3000},
      {50, 0, 50, defaults.timeout_ms},
      {-1, -5, defaults.connect_timeout_ms, defaults.timeout_ms},
  };
  for (const Row& row : rows) {
    SlotServerStub stub;
    SlotServerOptions opts;
    opts.address = common::ServerAddress("127.0.0.1:9050");
    opts.connect_timeout_ms = row.connect;
    opts.timeout_ms = row.call;
    ASSERT_EQ(stub.Init(opts).Code(), 0);
    // The stub hands out its channel as the protobuf base type, so a downcast is needed to read
    // the options.
    auto* channel = dynamic_cast<common::rpc::Channel*>(stub.stub()->channel());
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->options().connect_timeout_ms, row.want_connect);
    EXPECT_EQ(channel->options().timeout_ms, row.want_call);
    EXPECT_EQ(channel->options().max_retry, defaults.max_retry);
  }
}

TEST(SlotServerStub, InitWithoutUsableAddressFailsAndKeepsTheEarlierStub) {
  SlotServerStub stub;
  SlotServerOptions good;
  good.address = common::ServerAddress("127.0.0.1:9050");
  ASSERT_EQ(stub.Init(good).Code(), 0);
  auto before = stub.stub();
  // A zero ip, a missing port and a host that is no ip must each fail, and none may disturb the
  // stub from the good call.
  for (const char* text : {"0.0.0.0:9050", "127.0.0.1", "bogus:9050"}) {
    SlotServerOptions bad;
    bad.address = common::ServerAddress(text);
    EXPECT_NE(stub.Init(bad).Code(), 0) << text;
    EXPECT_EQ(stub.stub(), before) << text;
  }
}

class StubCacheTest : public ::testing::Test {
 protected:
  SlotServerOptions Options() const {
    SlotServerOptions o;
    o.address = peer_.address();
    return o;
  }
  // One ReadRegionIndexLba through the stub; true when the call went through.
  static bool CallsThrough(const SlotServerStub& stub) {
    common::rpc::Controller cntl;
    cntl.set_timeout_ms(5000);
    slotserverpb::ReadRegionIndexLbaRequest req;
    slotserverpb::ReadRegionIndexLbaResponse resp;
    // With a null closure the call is synchronous, so Failed() is final when read and the locals
    // outlive the call.
    stub.stub()->ReadRegionIndexLba(&cntl, &req, &resp, nullptr);
    return !cntl.Failed();
  }

  // Declared before cache_, so it is destroyed after it: the cache lets go of its stubs while the
  // server still runs.
  test::IndexPeer peer_;
  SlotServerStubCache cache_;
};

TEST_F(StubCacheTest, OneStubPerAddressUntilRemoved) {
  std::shared_ptr<SlotServerStub> a, b;
  ASSERT_EQ(cache_.Create(Options(), &a).Code(), 0);
  ASSERT_EQ(cache_.Create(Options(), &b).Code(), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(cache_.stubs_built(), 1u);  // the second call built nothing

  // Another port is another peer.
  SlotServerOptions other = Options();
  // Picks a neighbouring port that is never 0, since port 0 would make Init fail: 40000 becomes
  // 39999, and 1 becomes 2.
  other.address.set_port(other.address.port() == 1 ? 2 : other.address.port() - 1);
  std::shared_ptr<SlotServerStub> c;
  ASSERT_EQ(cache_.Create(other, &c).Code(), 0);
  EXPECT_NE(c, a);
  EXPECT_EQ(cache_.size(), 2u);

  EXPECT_TRUE(cache_.Remove(Options().address));
  EXPECT_FALSE(cache_.Remove(Options().address));
  std::shared_ptr<SlotServerStub> fresh;
  ASSERT_EQ(cache_.Create(Options(), &fresh).Code(), 0);
  EXPECT_NE(fresh, a);
  // The three builds are a, c and fresh; the hit for b added none.
  EXPECT_EQ(cache_.stubs_built(), 3u);
  // The removed stub still serves the caller that holds it.
  EXPECT_TRUE(CallsThrough(*a));
  EXPECT_TRUE(CallsThrough(*fresh));
}

TEST_F(StubCacheTest, RemoveOfAStaleStubLeavesTheRebuiltOne) {
  std::shared_ptr<SlotServerStub> old_stub, rebuilt;
  ASSERT_EQ(cache_.Create(Options(), &old_stub).Code(), 0);
  ASSERT_TRUE(cache_.Remove(Options().address));
  ASSERT_EQ(cache_.Create(Options(), &rebuilt).Code(), 0);
  // The test still holds old_stub, so its memory cannot be reused for the rebuilt stub and the
  // pointer comparison is reliable.
  EXPECT_FALSE(cache_.Remove(Options().address, old_stub.get()));
  std::shared_ptr<SlotServerStub> again;
  ASSERT_EQ(cache_.Create(Options(), &again).Code(), 0);
  EXPECT_EQ(again, rebuilt);
  EXPECT_TRUE(cache_.Remove(Options().address, rebuilt.get()));
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(StubCacheTest, FailedBuildCachesNothing) {
  SlotServerOptions bad;  // 0.0.0.0:0
  std::shared_ptr<SlotServerStub> out;
  EXPECT_NE(cache_.Create(bad, &out).Code(), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_EQ(cache_.stubs_built(), 0u);
}

TEST_F(StubCacheTest, ConcurrentFirstCallsAllGetTheCachedStub) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<SlotServerStub>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes its own element of a vector sized beforehand, so the results need no
    // lock.
    threads.emplace_back([&, i] { ASSERT_EQ(cache_.Create(Options(), &got[i]).Code(), 0); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  // The build count is not checked here, because racing callers may build more than one stub.
  EXPECT_EQ(cache_.size(), 1u);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
