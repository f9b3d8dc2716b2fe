#include "vantrel/client/cc_wrapper/chunk_client_proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/testing/log_capture.h"
#include "network/network.h"
#include "store/chunk_distribution/testing/cdmap_answers.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "store/client/chunkclient/testing/fake_pool.h"
#include "store/client/chunkclient/testing/forwarding_check.h"
#include "tools/chunkstore_standin/store_client/testing/start_standin.h"

namespace zelbo::tolm::vantrel::client {
namespace {

namespace answers = zelbo::tolm::store::testing;
using store::cc::test::FakePools;
using store::cc::test::PoolEvent;

constexpr uint32_t kPool = 5;

// A proxy over a stand-in chunk store, all chunk I/O over the RPC layer (no
// data-path network), with the pools' recording fake behind its core.
class ChunkClientProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::cc::test::StartStandin();
    store::cc::ChunkClientOptions* opts = store::cc::ChunkClientOptions::GetInstance();
    saved_ = *opts;
    opts->cm_addr_list = {store_->master_address().as_str()};
    opts->use_brpc = true;
    opts->vantrelclient_use_rdma = false;
    FakePools::Get().Reset();
  }
  void TearDown() override {
    proxy_.reset();
    *store::cc::ChunkClientOptions::GetInstance() = saved_;
    store_.reset();
  }

  std::unique_ptr<tools::chunkstore::StandinChunkStore> store_;
  store::cc::ChunkClientOptions saved_;
  std::unique_ptr<ChunkClientProxy> proxy_;
};

TEST_F(ChunkClientProxyTest, InitChoosesTheTransportAndReplacesTheClientItHeld) {
  const struct {
    const char* name;
    bool use_rdma;
    std::string log;  // empty: the sub-queue line
  } cases[] = {
      {"over the RPC layer", false, "vantrelclient use brpc"},
      {"data path on the thread's sub-queue", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::cc::ChunkClientOptions::GetInstance()->vantrelclient_use_rdma = c.use_rdma;
    FakePools::Get().Reset();
    tolm::test::ScopedCapture capture;
    ChunkClientProxy proxy;
    EXPECT_EQ(proxy.chunk_client(), nullptr);
    ASSERT_EQ(proxy.Init(), 0);
    const int32_t sub_queue = static_cast<int32_t>(network::GetTlsSubQueueId());
    const std::string log = c.log.empty() ? "vantrelclient use rdma, sub_queue_id=" + std::to_string(sub_queue) : c.log;
    EXPECT_EQ(store::cc::test::LinesWith(capture, log).size(), 1u);
    store::cc::ChunkClientImpl* core = proxy.chunk_client()->impl();
    ASSERT_NE(core, nullptr);
    // The process sends all chunk I/O over the RPC layer, whichever the
    // proxy asked for; the data-path client keeps the thread's sub-queue.
    EXPECT_TRUE(core->use_brpc());
    EXPECT_EQ(core->local_sub_queue(), c.use_rdma ? sub_queue : 0);

    // A second Init makes a new client and destroys the first, with its
    // pools.
    store::cc::test::GiveOpenMap(proxy.chunk_client()->impl(), kPool);
    const store::cc::ChunkClient* first = proxy.chunk_client();
    ASSERT_EQ(proxy.Init(), 0);
    EXPECT_NE(proxy.chunk_client(), first);
    EXPECT_FALSE(proxy.chunk_client()->impl()->IsPoolValid(kPool));
    const std::vector<PoolEvent> events = FakePools::Get().Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), PoolEvent{PoolEvent::kGone, kPool, 0}), 1);
  }
}

// Through the client's interface every chunk operation reaches the chunk
// store client's core as it was given, and the core's result comes back
// unchanged.
TEST_F(ChunkClientProxyTest, OperationsForwardUnchanged) {
  proxy_ = std::make_unique<ChunkClientProxy>();
  ASSERT_EQ(proxy_->Init(), 0);
  store::cc::test::GiveOpenMap(proxy_->chunk_client()->impl(), kPool);
  ChunkClientWrapper& cc = *proxy_;
  store::cc::test::ExpectChunkOperationsForwarded(cc, kPool);

  // The core's own answers pass unchanged too: a pool without a map, and
  // the asynchronous attribute change it refuses.
  FakePools& pools = FakePools::Get();
  store::cc::AioSealChunkContext other;
  other.chunk_id = answers::ChunkId(kPool + 1, 9);
  EXPECT_EQ(cc.AioSealChunk(&other), -error::kErrorChunkClientPoolNotOpened);
  store::cc::AioSetChunkAttrContext attrs;
  attrs.chunk_id = answers::ChunkId(kPool, 9);
  EXPECT_EQ(cc.AioSetChunkAttr(&attrs), -error::kErrorChunkClientWrongParameters);

  // The pool, capacity and batch requests reach the core too, which asks
  // the stand-in's master or refuses before asking it.
  pools.Reset();
  const int64_t maps_asked = store_->CallCount("map");
  store::cc::PoolInfo pool_info;
  EXPECT_EQ(cc.OpenPool(300, &pool_info), -error::kErrorChunkClientWrongParameters);
  store::cc::AioOpenPoolContext far;
  far.pool_id = 300;
  far.callback_complete = [](store::cc::AioOpenPoolContext*) { ADD_FAILURE() << "a refused open completed"; };
  EXPECT_EQ(cc.AioOpenPool(&far), -error::kErrorChunkClientWrongParameters);
  EXPECT_EQ(store_->CallCount("map"), maps_asked);
  EXPECT_EQ(cc.OpenPool(9, &pool_info), -error::kErrorCmPoolAlreadyDeleted);  // unknown to the master
  EXPECT_EQ(store_->CallCount("map"), maps_asked + 1);
  ASSERT_EQ(cc.OpenPool(1, &pool_info), 0);
  EXPECT_EQ(pool_info.pool_id, 1u);
  std::vector<store::cc::PoolInfo> pool_list;
  ASSERT_EQ(cc.ListPoolsInfo(&pool_list), 0);
  EXPECT_TRUE(std::any_of(pool_list.begin(), pool_list.end(), [](const auto& p) { return p.pool_id == 1; }));
  store::cc::CapicityInfo capacity;
  EXPECT_EQ(cc.GetCapicityInfo({1}, &capacity), 0);
  store::cc::AioBatchReadChunkContext empty_batch;
  EXPECT_EQ(cc.AioBatchReadChunk(&empty_batch), -error::kErrorChunkClientWrongParameters);
  EXPECT_EQ(cc.AioBatchReadChunk(nullptr), -error::kErrorChunkClientWrongParameters);

  // The asynchronous queries complete through the proxy's own polling.
  store::cc::AioListPoolsInfoContext list_ctx;
  store::cc::AioGetPoolsCapContext cap_ctx;
  cap_ctx.pool_ids = {1};
  int done = 0;
  list_ctx.priv = &done;
  cap_ctx.priv = &done;
  list_ctx.callback_complete = [](store::cc::AioListPoolsInfoContext* c) { ++*static_cast<int*>(c->priv); };
  cap_ctx.callback_complete = [](store::cc::AioGetPoolsCapContext* c) { ++*static_cast<int*>(c->priv); };
  ASSERT_EQ(cc.AioListPoolsInfo(&list_ctx), 0);
  ASSERT_EQ(cc.AioGetPoolsCap(&cap_ctx), 0);
  for (int i = 0; i < 5000 && done < 2; ++i) {
    cc.ProcessCompletion(16);
    if (done < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(done, 2);
  EXPECT_EQ(list_ctx.ret, 0);
  EXPECT_EQ(list_ctx.pools.size(), pool_list.size());
  EXPECT_EQ(cap_ctx.ret, 0);
  EXPECT_EQ(cc.GetSendAppendReqLat(), 0u);  // no sample yet
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
