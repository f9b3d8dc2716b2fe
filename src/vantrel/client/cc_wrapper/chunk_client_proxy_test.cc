#include "vantrel/client/cc_wrapper/chunk_client_proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/testing/log_capture.h"
#include "network/network.h"
#include "store/chunk_distribution/testing/cdmap_answers.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "store/client/chunkclient/testing/fake_pool.h"

namespace zelbo::tolm::vantrel::client {
namespace {

namespace answers = zelbo::tolm::store::testing;
using store::cc::test::FakePools;
using store::cc::test::PoolCall;
using store::cc::test::PoolEvent;

// kPool + 1 serves below as a pool without a map, so GiveMap must not cover it.
constexpr uint32_t kPool = 5;

// A proxy over a stand-in chunk store, all chunk I/O over the RPC layer (no
// data-path network), with the pools' recording fake behind its core.
class ChunkClientProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::cc::test::StartStandin();
    store::cc::ChunkClientOptions* opts = store::cc::ChunkClientOptions::GetInstance();
    // The options are one object for the process; the full copy lets TearDown undo every change,
    // including those a test makes itself.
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

  // The proxy's core learns a map of pool kPool with one active group:
  // every chunk of the pool may be read, written and deleted.
  static void GiveMap(ChunkClientProxy& proxy) {
    answers::Answer map = answers::PoolAnswer(kPool, 3, 1, 1);
    answers::AddPg(map, 0, {450});
    store::cc::CDMapRefresh refresh{0, 0, kPool, 0};
    // The answer is handed straight to the core as if a reply had come in, so no request has to be
    // sent or waited for.
    proxy.chunk_client()->impl()->HandleGetCDMAPResponse(0, &map, &refresh);
    ASSERT_TRUE(proxy.chunk_client()->impl()->IsPoolValid(kPool));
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
    // The fake outlives each row; without this the count of kGone events at the end would include
    // those of the row before.
    FakePools::Get().Reset();
    // Capturing has to start before Init, which writes the line looked for.
    tolm::test::ScopedCapture capture;
    ChunkClientProxy proxy;
    EXPECT_EQ(proxy.chunk_client(), nullptr);
    ASSERT_EQ(proxy.Init(), 0);
    // Read on the thread that called Init, so it is the same id that Init logged.
    const int32_t sub_queue = static_cast<int32_t>(network::GetTlsSubQueueId());
    const std::string log = c.log.empty() ? "vantrelclient use rdma, sub_queue_id=" + std::to_string(sub_queue) : c.log;
    // Exactly one line is expected because Init has run once so far; the second Init below logs
    // again.
    EXPECT_EQ(store::cc::test::LinesWith(capture, log).size(), 1u);
    store::cc::ChunkClientImpl* core = proxy.chunk_client()->impl();
    ASSERT_NE(core, nullptr);
    // The process sends all chunk I/O over the RPC layer, whichever the
    // proxy asked for; the data-path client keeps the thread's sub-queue.
    EXPECT_TRUE(core->use_brpc());
    EXPECT_EQ(core->local_sub_queue(), c.use_rdma ? sub_queue : 0);

    // A second Init makes a new client and destroys the first, with its
    // pools.
    GiveMap(proxy);
    // Kept only to compare addresses: after the next Init it points at a destroyed client and must
    // not be dereferenced. The comparison is sound because Init builds the new client while the
    // old one still lives, so the two can't share an address.
    const store::cc::ChunkClient* first = proxy.chunk_client();
    ASSERT_EQ(proxy.Init(), 0);
    EXPECT_NE(proxy.chunk_client(), first);
    // The map was given to the first client's core, so a core that doesn't know the pool must be a
    // new one.
    EXPECT_FALSE(proxy.chunk_client()->impl()->IsPoolValid(kPool));
    const std::vector<PoolEvent> events = FakePools::Get().Events();
    // The count is taken while the proxy is still alive, so the one kGone event comes from the
    // replacement and not from the proxy's destructor.
    EXPECT_EQ(std::count(events.begin(), events.end(), PoolEvent{PoolEvent::kGone, kPool, 0}), 1);
  }
}

// Through the client's interface every chunk operation reaches the chunk
// store client's core as it was given, and the core's result comes back
// unchanged; what the chunk store client does not offer yet is refused at
// once and reaches nothing.
TEST_F(ChunkClientProxyTest, OperationsForwardUnchanged) {
  proxy_ = std::make_unique<ChunkClientProxy>();
  ASSERT_EQ(proxy_->Init(), 0);
  GiveMap(*proxy_);
  // Calling through the base class exercises the virtual functions as the rest of the client
  // would.
  ChunkClientWrapper& cc = *proxy_;
  FakePools& pools = FakePools::Get();

  // The pool is part of the chunk id. Most operations pass no pool, yet the fake must still see
  // kPool, so the core has to work it out from this id.
  const uint64_t chunk = answers::ChunkId(kPool, 9);
  // Pointer arguments are compared as decimal addresses in text, which shows that the caller's own
  // object arrived and not a copy.
  const auto addr = [](const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); };
  std::vector<uint64_t> ids;
  store::cc::ChunkInfo info;
  common::IOSlice data, meta;
  uint32_t length = 0;
  store::cc::AioAllocChunkContext alloc;
  // An allocation has no chunk id yet, so this context names the pool directly, and its row
  // expects a chunk id of 0.
  alloc.pool_id = kPool;
  store::cc::AioDeleteChunkContext del;
  del.chunk_id = chunk;
  store::cc::AioSealChunkContext seal;
  seal.chunk_id = chunk;
  store::cc::AioQueryChunkContext query;
  query.chunk_id = chunk;
  store::cc::AioReadChunkContext read;
  read.chunk_id = chunk;
  store::cc::AioAppendChunkContext append;
  append.chunk_id = chunk;
  store::cc::AioSparseReadChunkContext sparse;
  sparse.chunk_id = chunk;
  // ctx is the request context the fake should receive: null for the blocking calls, the caller's
  // own object for the Aio ones. The lambdas capture by reference, so all the objects above must
  // outlive the table.
  const struct {
    const char* op;
    std::function<int()> call;
    uint64_t chunk_id;  // AllocChunk: the count
    const void* ctx;
    std::string args;
  } cases[] = {
      {"AllocChunk", [&] { return cc.AllocChunk(kPool, 4, &ids); }, 4, nullptr, addr(&ids)},
      {"DeleteChunk", [&] { return cc.DeleteChunk(chunk); }, chunk, nullptr, ""},
      {"SealChunk", [&] { return cc.SealChunk(chunk, 4096); }, chunk, nullptr, "4096"},
      {"QueryChunk", [&] { return cc.QueryChunk(chunk, &info); }, chunk, nullptr, addr(&info)},
      {"ReadChunk", [&] { return cc.ReadChunk(chunk, 512, 8192, true, &data, &meta); }, chunk, nullptr,
       "512,8192,1," + addr(&data) + "," + addr(&meta)},
      {"AppendChunk", [&] { return cc.AppendChunk(chunk, data, meta, &length); }, chunk, nullptr,
       addr(&data) + "," + addr(&meta) + "," + addr(&length)},
      {"SetChunkAttr",
       [&] {
         return cc.SetChunkAttr(chunk, {{"k", "v"}});
       },
       chunk, nullptr, "k=v;"},
      {"ClearAllocatedChunk", [&] { return cc.ClearAllocatedChunk(chunk); }, chunk, nullptr, ""},
      {"AioAllocChunk", [&] { return cc.AioAllocChunk(&alloc); }, 0, &alloc, ""},
      {"AioDeleteChunk", [&] { return cc.AioDeleteChunk(&del); }, chunk, &del, ""},
      {"AioSealChunk", [&] { return cc.AioSealChunk(&seal); }, chunk, &seal, ""},
      {"AioQueryChunk", [&] { return cc.AioQueryChunk(&query); }, chunk, &query, ""},
      {"AioReadChunk", [&] { return cc.AioReadChunk(&read); }, chunk, &read, ""},
      {"AioAppendChunk", [&] { return cc.AioAppendChunk(&append); }, chunk, &append, ""},
      {"AioSparseReadChunk", [&] { return cc.AioSparseReadChunk(&sparse); }, chunk, &sparse, ""},
  };
  // One success and one failure; the failure would expose a changed sign or a result replaced by a
  // generic code.
  for (const int result : {0, -12399}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.op) + " answering " + std::to_string(result));
      // Starting each row with no recorded calls makes calls[0] the call that this row made.
      pools.Reset();
      pools.result = result;
      EXPECT_EQ(c.call(), result);
      const std::vector<PoolCall> calls = pools.Calls();
      // Must be an ASSERT: indexing an empty vector on the next lines would be undefined
      // behaviour.
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls[0].op, c.op);
      EXPECT_EQ(calls[0].pool_id, kPool);
      EXPECT_EQ(calls[0].chunk_id, c.chunk_id);
      EXPECT_EQ(calls[0].req, c.ctx);
      EXPECT_EQ(calls[0].args, c.args);
    }
  }

  // The core's own answers pass unchanged too: a pool without a map, and
  // the asynchronous attribute change it refuses.
  pools.Reset();
  store::cc::AioSealChunkContext other;
  // This chunk belongs to pool 6, for which no map was given.
  other.chunk_id = answers::ChunkId(kPool + 1, 9);
  EXPECT_EQ(cc.AioSealChunk(&other), -error::kErrorChunkClientPoolNotOpened);
  store::cc::AioSetChunkAttrContext attrs;
  attrs.chunk_id = chunk;
  EXPECT_EQ(cc.AioSetChunkAttr(&attrs), -error::kErrorChunkClientWrongParameters);

  std::vector<store::cc::PoolInfo> pool_list;
  store::cc::CapicityInfo capacity;
  store::cc::PoolInfo pool_info;
  store::cc::AioListPoolsInfoContext list_ctx;
  store::cc::AioOpenPoolContext open_ctx;
  store::cc::AioGetPoolsCapContext cap_ctx;
  store::cc::AioBatchReadChunkContext batch_ctx;
  const struct {
    const char* op;
    std::function<int()> call;
  } not_offered[] = {
      {"ListPoolsInfo", [&] { return cc.ListPoolsInfo(&pool_list); }},
      {"GetCapicityInfo", [&] { return cc.GetCapicityInfo({kPool}, &capacity); }},
      {"OpenPool", [&] { return cc.OpenPool(kPool, &pool_info); }},
      {"AioListPoolsInfo", [&] { return cc.AioListPoolsInfo(&list_ctx); }},
      {"AioOpenPool", [&] { return cc.AioOpenPool(&open_ctx); }},
      {"AioGetPoolsCap", [&] { return cc.AioGetPoolsCap(&cap_ctx); }},
      {"AioBatchReadChunk", [&] { return cc.AioBatchReadChunk(&batch_ctx); }},
  };
  for (const auto& c : not_offered) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(c.call(), -error::kErrorClientNotSupported);
  }
  // Nothing has been reset since the two refused Aio calls, so this covers them as well as the
  // whole table above. A Reset added in between would narrow the check.
  EXPECT_TRUE(pools.Calls().empty());
  // Init has run, so this 0 is the store client's own answer and not the proxy's fallback for a
  // null client.
  EXPECT_EQ(cc.GetSendAppendReqLat(), 0u);  // no sample yet
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
