/*
 * Drives a StoreChunk client through a fake store backend and pins down how results, error codes
 * and the in-flight count reach the caller. The fixture shares one FakeStoreState with the
 * backend, so a test scripts the store through that state and reads back what was submitted.
 * Accepted asynchronous operations finish when the test calls Completion, which runs their
 * callbacks on the calling thread; refused ones and no-network ones finish inside the call itself.
 * Tests therefore submit, check inflight(), poll, and then compare the locals that their callbacks
 * captured by reference. Most of them open the pool and allocate a chunk first, because an append
 * to an unopened pool is refused.
 */
#include "kv/communal/chunk/storechunk.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/testing/death.h"
#include "kv/communal/testing/fake_store_backend.h"

namespace zelbo::tolm::kv::communal::chunk {
namespace {

namespace cc = store::cc;
using test::FakeStoreBackend;
using test::FakeStoreState;

// Hand-built chunk ids carry the pool in their top eight bits: 5 << 56 | 1 is 0x0500000000000001,
// a chunk of pool 5. The shift binds tighter than the bitwise or, so the expressions need no
// parentheses.
constexpr int kPool = 5;

// GoogleTest builds a new fixture object for each test, so counters such as inits, submissions and
// async_opens start afresh and can be compared with exact numbers.
class StoreChunkTest : public ::testing::Test {
 protected:
  // Replaces both the state and the client, so a test that needs another flag can call it again
  // after SetUp has run. It returns void because ASSERT_EQ leaves the function with a plain
  // return.
  void Make(InitFlag flag) {
    state_ = std::make_shared<FakeStoreState>();
    state_->AddPool(kPool);
    // The 0 asks for the default depth, which depth() then reports as 32; an explicit 4 is
    // reported as 4.
    client_ = std::make_unique<StoreChunk>(flag, 0, FakeStoreBackend::Maker(state_));
    ASSERT_EQ(client_->Init(0), 0);
  }
  void SetUp() override { Make(kInitStore); }

  // Opens kPool synchronously: the map is loaded and the pool cached.
  void OpenSync() {
    cc::PoolInfo info;
    ASSERT_EQ(client_->OpenPool(kPool, &info), 0);
  }
  // A chunk of kPool allocated through the client.
  uint64_t NewChunk() {
    // The synchronous form returns with the ids filled in, so no poll is needed and nothing is
    // left in flight to disturb a test's counts. The checks use EXPECT because ASSERT cannot be
    // used in a function that returns a value. On failure the result is 0, an id that the client
    // refuses with a process stop.
    std::vector<uint64_t> ids;
    EXPECT_EQ(client_->AllocChunk(kPool, 1, &ids), 0);
    return ids.empty() ? 0 : ids[0];
  }

  // Held here as well as by the test's backend, so flags such as destroyed can still be read after
  // Close has dropped the store client.
  std::shared_ptr<FakeStoreState> state_;
  // Declared after state_, so it is destroyed first, while the state still exists.
  std::unique_ptr<StoreChunk> client_;
};

TEST_F(StoreChunkTest, InitKeepsTheFirstStoreClientAndDepthDefaults) {
  // SetUp has already run Init(0), so this is a second Init: it succeeds without creating or
  // initialising another store client, and inits stays at 1.
  EXPECT_EQ(client_->Init(3), 0);
  EXPECT_EQ(state_->inits, 1);
  EXPECT_EQ(client_->depth(), 32);
  // A failed Init keeps the store client: InitTls drops the whole object.
  auto failing = std::make_shared<FakeStoreState>();
  failing->init_result = -error::kErrorChunkClientConnectFail;
  StoreChunk other(kInitStore, 4, FakeStoreBackend::Maker(failing));
  EXPECT_EQ(other.Init(0), -error::kErrorChunkClientConnectFail);
  // init_result still holds the failure, yet this call returns 0: the store client from the first
  // attempt is kept and its init is not run again. A caller must act on the first failure, because
  // repeating Init does not report it.
  EXPECT_EQ(other.Init(0), 0);
  EXPECT_EQ(failing->inits, 1);
  EXPECT_EQ(other.depth(), 4);
  // Close drops the store client.
  client_->Close();
  EXPECT_TRUE(state_->destroyed);
}

TEST_F(StoreChunkTest, BrpcFlagSetsTheProcessOptionBeforeTheStoreClientExists) {
  // The option object is one per process, so it is forced to false here to make the later true
  // meaningful, and put back to false at the end so that other tests in the same process don't
  // inherit it.
  cc::ChunkClientOptions::GetInstance()->use_brpc = false;
  bool set_when_made = false;
  auto state = std::make_shared<FakeStoreState>();
  // The maker samples the option at the moment the backend is built. Setting the flag after
  // construction would leave set_when_made false, even though the option would look right once
  // Init returned.
  StoreChunk rpc(kInitStoreBrpc, 1, [&](int) -> std::unique_ptr<StoreBackend> {
    set_when_made = cc::ChunkClientOptions::GetInstance()->use_brpc;
    return std::make_unique<FakeStoreBackend>(state);
  });
  EXPECT_EQ(rpc.Init(0), 0);
  EXPECT_TRUE(set_when_made);
  cc::ChunkClientOptions::GetInstance()->use_brpc = false;
}

// In no-network mode the operations that honour it complete inside the call
// with -1 and default results; the synchronous open still asks the store.
TEST_F(StoreChunkTest, NoNetworkCompletesAtOnceWithMinusOne) {
  Make(kInitStoreNoNetwork);
  // Nothing in this test calls Completion, so every entry here must have been added inside the
  // call that asked for it. The order of the entries is the order of the calls.
  std::vector<std::string> seen;
  EXPECT_EQ(client_->ListPoolsInfo([&](int r, std::vector<cc::PoolInfo> pools) {
    seen.push_back("list " + std::to_string(r) + " " + std::to_string(pools.size()));
  }),
            0);
  EXPECT_EQ(client_->GetClusterInfo([&](int r, const cc::ClusterInfo& info) {
    seen.push_back("cluster " + std::to_string(r) + " '" + info.wwn + "'");
  }),
            0);
  EXPECT_EQ(client_->GetCapacityInfo({1, 2},
                                     [&](int r, const cc::CapicityInfo* info) {
                                       ASSERT_NE(info, nullptr);
                                       seen.push_back("cap " + std::to_string(r) + " " +
                                                      std::to_string(info->total_cluster_capacity) + " " +
                                                      std::to_string(info->pool_cap_infos.size()));
                                     }),
            0);
  EXPECT_EQ(client_->DeleteChunk(uint64_t{5} << 56 | 1, [&](int r) { seen.push_back("delete " + std::to_string(r)); }),
            0);
  // The length handed to the callback is the one passed in, 100, and not 0. This differs from a
  // seal refused by the store, whose callback gets length 0.
  EXPECT_EQ(client_->SealChunk(
                uint64_t{5} << 56 | 1, 100,
                [&](int r, uint32_t len) { seen.push_back("seal " + std::to_string(r) + " " + std::to_string(len)); }),
            0);
  EXPECT_EQ(client_->OpenPool(kPool,
                              [&](int r, const cc::PoolInfo* info) {
                                ASSERT_NE(info, nullptr);
                                seen.push_back("open " + std::to_string(r) + " " + std::to_string(info->pool_id));
                              }),
            0);
  EXPECT_EQ(
      std::vector<std::string>({"list -1 0", "cluster -1 ''", "cap -1 0 0", "delete -1", "seal -1 100", "open -1 0"}),
      seen);
  EXPECT_EQ(client_->inflight(), 0);
  EXPECT_EQ(state_->submissions, 0);
  EXPECT_EQ(state_->async_opens, 0);

  // Synchronous alloc reports the failure instead of 0 with no ids.
  std::vector<uint64_t> ids = {42};
  // The vector starts with 42 so that the next check can tell "left untouched" from "cleared": on
  // failure the caller's old contents remain and must not be read as new ids.
  EXPECT_EQ(client_->AllocChunk(kPool, 2, &ids), -1);
  EXPECT_EQ(ids, std::vector<uint64_t>{42});

  // The synchronous open reaches the store; after it the pool is cached, so
  // a query runs its no-network path: -1 and zero info.
  OpenSync();
  EXPECT_EQ(state_->sync_opens, 1);
  // An optional shows whether the callback ran at all; a plain ChunkInfo with zero fields would
  // look the same as one that was never assigned.
  std::optional<cc::ChunkInfo> info;
  int qr = 0;
  client_->QueryChunk(uint64_t{kPool} << 56 | 9, [&](int r, const cc::ChunkInfo& i) {
    qr = r;
    info = i;
  });
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(qr, -1);
  EXPECT_EQ(info->chunk_id, 0u);
  EXPECT_EQ(info->length, 0u);
  EXPECT_FALSE(info->sealed);

  // A context form runs the caller's completion with -1 before returning 0.
  struct Seen {
    int calls = 0;
    int ret = 0;
  } ctx_seen;
  cc::AioDeleteChunkContext del;
  del.chunk_id = uint64_t{kPool} << 56 | 9;
  // A value the client would not produce here, so the -1 seen by the completion proves that ret
  // was written before the callback ran.
  del.ret = 77;
  del.priv = &ctx_seen;
  del.callback_complete = [](cc::AioDeleteChunkContext* c) {
    auto* s = static_cast<Seen*>(c->priv);
    ++s->calls;
    s->ret = c->ret;
  };
  EXPECT_EQ(client_->DeleteChunk(&del), 0);
  EXPECT_EQ(ctx_seen.calls, 1);
  EXPECT_EQ(ctx_seen.ret, -1);
  EXPECT_EQ(client_->inflight(), 0);
  EXPECT_EQ(state_->submissions, 0);
}

TEST_F(StoreChunkTest, CompletionPollsWith127ForNonPositiveMaxAndCountsTheInflightChange) {
  EXPECT_EQ(client_->Completion(0), 0);
  EXPECT_EQ(client_->Completion(-5), 0);
  EXPECT_EQ(client_->Completion(9), 0);
  // Zero and negative limits both become 127, while a positive limit such as 9 is passed on
  // unchanged.
  EXPECT_EQ(state_->polls, (std::vector<uint32_t>{127, 127, 9}));

  OpenSync();
  const uint64_t chunk = NewChunk();
  common::IOSlice data;
  data = std::string(4096, 'a');
  int done = 0;
  // Two operations complete in one step; one callback starts a third.
  client_->AppendChunk(chunk, data, common::IOSlice(), [&](int r, uint32_t) {
    EXPECT_EQ(r, 0);
    ++done;
    // Submitting from inside a callback is allowed. The new operation joins the in-flight count at
    // once but completes in a later poll, not in the one that is running.
    client_->QueryChunk(chunk, [&](int, const cc::ChunkInfo&) { ++done; });
  });
  EXPECT_EQ(client_->inflight(), 1);
  client_->SealChunk(chunk, 0, [&](int, uint32_t) { ++done; });
  EXPECT_EQ(client_->inflight(), 2);
  // The return value is the drop in inflight(), not the number of callbacks run. Two operations
  // were in flight, two completed and one was started, so the count went from 2 to 1 and the
  // result is 1, although done rose by 2.
  EXPECT_EQ(client_->Completion(0), 1);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(client_->inflight(), 1);
  EXPECT_EQ(client_->Completion(0), 1);
  EXPECT_EQ(done, 3);
  EXPECT_EQ(client_->inflight(), 0);
}

TEST_F(StoreChunkTest, PoolOpeningCachesSendsAgainWhenUncachedAndRetriesAfterFailure) {
  // Uncached: two calls issue two opens; each waits for its own.
  std::vector<int> results;
  // The lambda below captures this by reference, so changing it later redirects the same recorder
  // to the other pool.
  uint32_t expect_pool = kPool;
  auto record = [&](int r, std::vector<uint64_t> ids) {
    // Each completion adds two numbers, the code and then the id count. {0, 4, 0, 1} therefore
    // means two successful allocations, of four ids and of one.
    results.push_back(r);
    for (uint64_t id : ids) EXPECT_EQ(cc::GetPoolId(id), expect_pool);
    results.push_back(static_cast<int>(ids.size()));
  };
  client_->AllocChunk(kPool, 4, record);
  client_->AllocChunk(kPool, 1, record);
  EXPECT_EQ(state_->async_opens, 2);
  EXPECT_EQ(state_->submissions, 0);
  EXPECT_TRUE(results.empty());
  client_->Completion(-1);  // opens complete, the allocations are submitted
  EXPECT_EQ(state_->submissions, 2);
  // An uncached pool costs two polls: the first completes the open and submits the allocation from
  // its callback, the second completes the allocation. With a single poll results would still be
  // empty.
  client_->Completion(-1);
  EXPECT_EQ(results, (std::vector<int>{0, 4, 0, 1}));

  // The open cached the description with an empty name and topology 0.
  cc::PoolInfo cached;
  ASSERT_EQ(client_->GetPoolInfo(kPool, &cached), 0);
  EXPECT_EQ(cached.pool_id, static_cast<uint32_t>(kPool));
  EXPECT_EQ(cached.pool_type, 3);
  EXPECT_EQ(cached.chunk_size, 1u << 26);
  EXPECT_EQ(cached.pool_name, "");
  EXPECT_EQ(cached.topo_id, 0u);

  // Cached: done runs inside the call, nothing is sent.
  bool ran = false;
  client_->CheckPoolOpen(kPool, [&](int r) {
    EXPECT_EQ(r, 0);
    ran = true;
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(state_->async_opens, 2);

  // A failed open: the error, empty results, no operation; the next call
  // opens again.
  constexpr int kOther = 7;
  // Scripts the failure for this pool alone; kPool stays open and cached.
  state_->open_results[kOther] = -12308;
  results.clear();
  client_->AllocChunk(kOther, 1, record);
  int qr = 0;
  // Starts with non-zero fields so that the zero checks below prove the callback delivered an
  // empty ChunkInfo.
  cc::ChunkInfo qinfo{1, 1, true};
  client_->QueryChunk(uint64_t{kOther} << 56 | 1, [&](int r, const cc::ChunkInfo& i) {
    qr = r;
    qinfo = i;
  });
  common::IOSlice rdata, rmeta;
  int rr = 0;
  client_->ReadChunk(uint64_t{kOther} << 56 | 1, 0, 4096,
                     [&](int r, const common::IOSlice& d, const common::IOSlice& m) {
                       rr = r;
                       rdata = d;
                       rmeta = m;
                     });
  client_->Completion(-1);
  EXPECT_EQ(results, (std::vector<int>{-12308, 0}));
  EXPECT_EQ(qr, -12308);
  EXPECT_EQ(qinfo.chunk_id, 0u);
  EXPECT_FALSE(qinfo.sealed);
  EXPECT_EQ(rr, -12308);
  EXPECT_TRUE(rdata.empty());
  EXPECT_TRUE(rmeta.empty());
  // Still the two allocations from the start of the test: none of the three operations on the
  // failed pool was submitted.
  EXPECT_EQ(state_->submissions, 2);
  EXPECT_EQ(client_->GetPoolInfo(kOther, &cached), -error::kErrorChunkClientPoolNotOpened);
  // Two opens for kPool plus one each for the failed alloc, query and read. A failure isn't
  // remembered, so the alloc after AddPool issues the sixth.
  EXPECT_EQ(state_->async_opens, 5);
  state_->AddPool(kOther);
  results.clear();
  expect_pool = kOther;
  client_->AllocChunk(kOther, 1, record);
  client_->Completion(-1);
  client_->Completion(-1);
  EXPECT_EQ(results, (std::vector<int>{0, 1}));
  EXPECT_EQ(state_->async_opens, 6);
  EXPECT_EQ(client_->inflight(), 0);
}

TEST_F(StoreChunkTest, SynchronousOpenCachesOnlyOnSuccessAndStripeSizeCarriesCodes) {
  cc::PoolInfo info;
  info.pool_name = "mine";
  // Pool 9 was not added to the store, so the open fails with the store's code and the pool must
  // not enter the cache, which the next line checks.
  EXPECT_EQ(client_->OpenPool(9, &info), -12308);
  EXPECT_EQ(client_->GetPoolInfo(9, &info), -error::kErrorChunkClientPoolNotOpened);
  // Before the pool's map is loaded the stripe size is the code as uint32.
  EXPECT_EQ(static_cast<int32_t>(client_->GetStripeSize(uint64_t{kPool} << 56 | 1)),
            -error::kErrorChunkClientPoolNotOpened);
  // A negative int32 converted to uint32 lands in the upper half of the range: -12308 becomes
  // 4294954988. Callers can thus tell a code from a size by testing against 2^31, or by casting
  // back to int32.
  EXPECT_GE(client_->GetStripeSize(uint64_t{kPool} << 56 | 1), 1u << 31);
  ASSERT_EQ(client_->OpenPool(kPool, &info), 0);
  EXPECT_EQ(info.pool_name, "mine");  // the store leaves it as the caller had it
  cc::PoolInfo cached;
  // Reads the client's cached copy. Unlike the asynchronous open, which caches an empty name, the
  // synchronous one keeps the name that the caller put into info.
  ASSERT_EQ(client_->GetPoolInfo(kPool, &cached), 0);
  EXPECT_EQ(cached.pool_name, "mine");
  EXPECT_EQ(cached.chunk_size, 1u << 26);
  EXPECT_EQ(client_->GetStripeSize(uint64_t{kPool} << 56 | 1), 16384u);
  cc::ChunkClientLatencies lat;
  EXPECT_EQ(client_->GetLatencies(&lat), 0);
  EXPECT_EQ(lat.send_append_req_lat, 7u);
  EXPECT_EQ(lat.max_shard_read_reply_lat, 9u);
}

TEST_F(StoreChunkTest, ListingCapacityAndClusterDeliverTheStoreAnswer) {
  cc::PoolInfo listed;
  listed.pool_id = 3;
  listed.pool_type = 2;
  state_->listing = {listed};
  std::vector<cc::PoolInfo> pools;
  std::string wwn;
  uint64_t total = 0;
  size_t pool_caps = 0;
  client_->ListPoolsInfo([&](int r, std::vector<cc::PoolInfo> p) {
    EXPECT_EQ(r, 0);
    pools = std::move(p);
  });
  client_->GetClusterInfo([&](int r, const cc::ClusterInfo& c) {
    EXPECT_EQ(r, 0);
    wwn = c.wwn;
  });
  // The answer arrives by pointer, so the callback copies the fields it needs and does not keep
  // the pointer for use after it returns.
  client_->GetCapacityInfo({3, 5}, [&](int r, const cc::CapicityInfo* c) {
    EXPECT_EQ(r, 0);
    total = c->total_cluster_capacity;
    pool_caps = c->pool_cap_infos.size();
  });
  EXPECT_EQ(client_->inflight(), 3);
  // Three operations complete and no callback starts another, so the drop in inflight() equals the
  // number completed.
  EXPECT_EQ(client_->Completion(-1), 3);
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].pool_id, 3u);
  EXPECT_EQ(wwn, "wwn-1");
  EXPECT_EQ(total, 1000u);
  EXPECT_EQ(pool_caps, 2u);
  // Listing does not open: the listed pool is still not cached.
  cc::PoolInfo info;
  EXPECT_EQ(client_->GetPoolInfo(3, &info), -error::kErrorChunkClientPoolNotOpened);
}

// A refused submission completes a callback form inside the call with the
// code and empty results, and leaves inflight() as it was.
TEST_F(StoreChunkTest, RefusalsCompleteCallbackFormsInsideTheCall) {
  // An append on a pool never opened here is refused by the store.
  common::IOSlice data;
  data = std::string(4096, 'a');
  std::optional<std::pair<int, uint32_t>> appended;
  client_->AppendChunk(uint64_t{kPool} << 56 | 1, data, common::IOSlice(), [&](int r, uint32_t len) {
    appended = {r, len};
  });
  ASSERT_TRUE(appended.has_value());
  EXPECT_EQ(appended->first, -error::kErrorChunkClientPoolNotOpened);
  EXPECT_EQ(appended->second, 0u);
  EXPECT_EQ(client_->inflight(), 0);

  OpenSync();
  const uint64_t chunk = NewChunk();
  struct Case {
    const char* name;
    int code;
  };
  const Case cases[] = {
      {"read", -error::kErrorCdmapCheck}, {"seal", -12307}, {"delete", -12301}, {"query", -12301}, {"alloc", -12305}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One refusal is queued just before each call, and the single submission that follows takes
    // it. A case that submitted nothing, or submitted twice, would shift the codes of later cases.
    state_->refusals.push_back(c.code);
    const std::string name = c.name;
    int got = 0;
    bool empty = false;
    if (name == "read") {
      client_->ReadChunk(chunk, 0, 4096, [&](int r, const common::IOSlice& d, const common::IOSlice& m) {
        got = r;
        empty = d.empty() && m.empty();
      });
    } else if (name == "seal") {
      client_->SealChunk(chunk, 0, [&](int r, uint32_t len) {
        got = r;
        empty = len == 0;
      });
    } else if (name == "delete") {
      client_->DeleteChunk(chunk, [&](int r) {
        got = r;
        // Delete delivers a code and no payload, so there is nothing to be empty; the flag is set
        // to satisfy the shared check and still shows that the callback ran.
        empty = true;
      });
    } else if (name == "query") {
      client_->QueryChunk(chunk, [&](int r, const cc::ChunkInfo& i) {
        got = r;
        empty = i.chunk_id == 0 && i.length == 0;
      });
    } else {
      client_->AllocChunk(kPool, 2, [&](int r, std::vector<uint64_t> ids) {
        got = r;
        empty = ids.empty();
      });
    }
    EXPECT_EQ(got, c.code);
    EXPECT_TRUE(empty);
    EXPECT_EQ(client_->inflight(), 0);
  }
  // A read of length 0 is the store's to refuse.
  int zero_len = 0;
  client_->ReadChunk(chunk, 0, 0, [&](int r, const common::IOSlice&, const common::IOSlice&) { zero_len = r; });
  EXPECT_EQ(zero_len, -error::kErrorChunkClientWrongParameters);
  // Neither the queued refusals nor the zero-length read left an operation waiting in the store.
  EXPECT_EQ(state_->store.pending(), 0u);
}

// A refused context form returns the code, leaves ret at -1, never calls the
// caller's completion and gives the caller its completion and priv back.
TEST_F(StoreChunkTest, RefusedContextFormsReturnTheCodeAndRestoreTheCaller) {
  OpenSync();
  const uint64_t chunk = NewChunk();
  int marker = 0;
  // Generic over the context type, so four forms share it. The call is an argument, so it has
  // already returned when these checks run. The batch context names its members differently and is
  // checked by hand below.
  auto check = [&](auto* ctx, auto fn, int r) {
    EXPECT_EQ(r, -error::kErrorCdmapCheck);
    EXPECT_EQ(ctx->ret, -1);
    EXPECT_EQ(ctx->callback_complete, fn);
    EXPECT_EQ(ctx->priv, &marker);
    EXPECT_EQ(client_->inflight(), 0);
  };
  {
    cc::AioReadChunkContext ctx;
    ctx.chunk_id = chunk;
    ctx.length = 4096;
    ctx.priv = &marker;
    // Spelled as a function pointer, not auto, so that it has the same type as callback_complete
    // and the two can be compared. If it ran, it would increment marker through priv.
    void (*fn)(cc::AioReadChunkContext*) = [](cc::AioReadChunkContext* c) { ++*static_cast<int*>(c->priv); };
    ctx.callback_complete = fn;
    state_->refusals.push_back(-error::kErrorCdmapCheck);
    check(&ctx, fn, client_->ReadChunk(&ctx));
  }
  {
    cc::AioAppendChunkContext ctx;
    ctx.chunk_id = chunk;
    ctx.priv = &marker;
    void (*fn)(cc::AioAppendChunkContext*) = [](cc::AioAppendChunkContext* c) { ++*static_cast<int*>(c->priv); };
    ctx.callback_complete = fn;
    state_->refusals.push_back(-error::kErrorCdmapCheck);
    check(&ctx, fn, client_->AppendChunk(&ctx));
  }
  {
    cc::AioSealChunkContext ctx;
    ctx.chunk_id = chunk;
    ctx.priv = &marker;
    void (*fn)(cc::AioSealChunkContext*) = [](cc::AioSealChunkContext* c) { ++*static_cast<int*>(c->priv); };
    ctx.callback_complete = fn;
    state_->refusals.push_back(-error::kErrorCdmapCheck);
    check(&ctx, fn, client_->SealChunk(&ctx));
  }
  {
    cc::AioAllocChunkContext ctx;
    ctx.pool_id = kPool;
    ctx.count = 1;
    ctx.priv = &marker;
    void (*fn)(cc::AioAllocChunkContext*) = [](cc::AioAllocChunkContext* c) { ++*static_cast<int*>(c->priv); };
    ctx.callback_complete = fn;
    state_->refusals.push_back(-error::kErrorCdmapCheck);
    check(&ctx, fn, client_->AllocChunk(&ctx));
  }
  {
    cc::AioBatchReadChunkContext batch;
    batch.priv_ = &marker;
    void (*fn)(cc::AioBatchReadChunkContext*) = [](cc::AioBatchReadChunkContext* c) { ++*static_cast<int*>(c->priv_); };
    batch.callback_complete_ = fn;
    // A preset that differs from both the refusal code and -1. The single-chunk contexts end a
    // refusal with ret at -1, but a batch keeps what the caller stored.
    batch.ret = 5;
    state_->refusals.push_back(-error::kErrorCdmapCheck);
    EXPECT_EQ(client_->AioBatchReadChunk(&batch), -error::kErrorCdmapCheck);
    EXPECT_EQ(batch.ret, 5);  // the batch's result is left alone
    EXPECT_EQ(batch.callback_complete_, fn);
    EXPECT_EQ(batch.priv_, &marker);
  }
  // All five completions would have incremented this, so zero proves that none was called. The
  // caller learns of a refusal from the return value and still owns the context.
  EXPECT_EQ(marker, 0);
  EXPECT_EQ(client_->inflight(), 0);
  EXPECT_EQ(state_->store.pending(), 0u);
}

TEST_F(StoreChunkTest, ContextFormsCompleteThroughTheCallersCompletion) {
  OpenSync();
  const uint64_t chunk = NewChunk();
  struct Seen {
    std::vector<std::string> order;
  } seen;
  // The contexts are locals passed by address and must stay alive until Completion has run their
  // callbacks; they are declared in the test body, outside any inner scope, for that reason.
  cc::AioAppendChunkContext append;
  append.chunk_id = chunk;
  append.data = std::string(8192, 'x');
  append.priv = &seen;
  append.callback_complete = [](cc::AioAppendChunkContext* c) {
    static_cast<Seen*>(c->priv)->order.push_back("append " + std::to_string(c->ret) + " " +
                                                 std::to_string(c->chunk_length));
  };
  cc::AioQueryChunkContext query;
  query.chunk_id = chunk;
  query.priv = &seen;
  query.callback_complete = [](cc::AioQueryChunkContext* c) {
    static_cast<Seen*>(c->priv)->order.push_back("query " + std::to_string(c->ret) + " " +
                                                 std::to_string(c->info.length));
  };
  cc::AioSparseReadChunkContext sparse;
  sparse.chunk_id = chunk;
  // Preset to a non-zero value so that "sparse 0" shows the result was written on completion.
  sparse.ret = 3;
  sparse.priv = &seen;
  sparse.callback_complete = [](cc::AioSparseReadChunkContext* c) {
    static_cast<Seen*>(c->priv)->order.push_back("sparse " + std::to_string(c->ret));
  };
  EXPECT_EQ(client_->AppendChunk(&append), 0);
  EXPECT_EQ(client_->QueryChunk(&query), 0);
  EXPECT_EQ(client_->AioSparseReadChunk(&sparse), 0);
  EXPECT_EQ(client_->inflight(), 3);
  EXPECT_EQ(client_->Completion(-1), 3);
  // Operations complete in the order they were submitted, so the query already sees the 8192 bytes
  // appended in the same poll.
  EXPECT_EQ(seen.order, (std::vector<std::string>{"append 0 8192", "query 0 8192", "sparse 0"}));
  EXPECT_EQ(append.priv, &seen);
  EXPECT_EQ(query.priv, &seen);
}

TEST_F(StoreChunkTest, AppendsReportTheLengthAfterEachAndShareTheCallersBlocks) {
  OpenSync();
  const uint64_t chunk = NewChunk();
  common::IOSlice data;
  data = std::string(4096, 'a');
  common::IOSlice meta;
  meta = std::string(64, 'm');
  std::vector<uint32_t> lengths;
  client_->AppendChunk(chunk, data, meta, [&](int r, uint32_t len) {
    EXPECT_EQ(r, 0);
    lengths.push_back(len);
    // The second append is issued from the first one's completion, so it needs its own poll. The
    // reported length is that of the whole chunk after the append: 4096, then 8192.
    client_->AppendChunk(chunk, data, meta, [&](int r2, uint32_t len2) {
      EXPECT_EQ(r2, 0);
      lengths.push_back(len2);
    });
  });
  // The context shares the caller's block; the offset stays "any".
  EXPECT_EQ(state_->append_data, data.backing_block(0).data());
  EXPECT_EQ(state_->append_offset, cc::kAppendAnyOffset);
  EXPECT_EQ(state_->append_io_flag, 0u);
  EXPECT_EQ(state_->append_priority, 0u);
  client_->Completion(-1);
  client_->Completion(-1);
  EXPECT_EQ(lengths, (std::vector<uint32_t>{4096, 8192}));

  ChunkClient::AppendOptions opts;
  opts.priority = 2;
  opts.flags = 8;
  client_->AppendChunk(chunk, data, meta, opts, [](int, uint32_t) {});
  EXPECT_EQ(state_->append_priority, 2u);
  EXPECT_EQ(state_->append_io_flag, 8u);
  client_->Completion(-1);
}

TEST_F(StoreChunkTest, ReadsDeliverMetasOnlyForAlignedRangesAndHonourMetaOnly) {
  OpenSync();
  const uint64_t chunk = NewChunk();
  struct Case {
    uint32_t offset, length;
    uint64_t flags;
    size_t data, meta;
  };
  // Metas need both ends of the range aligned. 0+8192 returns 128 meta bytes, 64 for each 4096 of
  // data. 100+4096 starts off a boundary and 0+5000 ends 904 bytes past one, so both return data
  // without metas. The meta-only flag drops the data and keeps the 128 bytes.
  const Case cases[] = {
      {0, 8192, 0, 8192, 128},
      {0, 8192, ChunkClient::kReadMetaOnly, 0, 128},
      {100, 4096, 0, 4096, 0},
      {0, 5000, 0, 5000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length << " flags " << c.flags);
    ChunkClient::ReadOptions opts;
    opts.flags = c.flags;
    opts.priority = 1;
    // 99 matches no expected size, so a callback that didn't run fails even the cases that expect
    // 0.
    size_t data = 99, meta = 99;
    client_->ReadChunk(chunk, c.offset, c.length, opts, [&](int r, const common::IOSlice& d, const common::IOSlice& m) {
      EXPECT_EQ(r, 0);
      data = d.size();
      meta = m.size();
    });
    EXPECT_EQ(state_->read_io_flag, c.flags);
    EXPECT_EQ(state_->read_priority, 1u);
    client_->Completion(-1);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(meta, c.meta);
  }
  // The forwarder passes default options.
  client_->ReadChunk(chunk, 0, 4096, [](int, const common::IOSlice&, const common::IOSlice&) {});
  EXPECT_EQ(state_->read_io_flag, 0u);
  EXPECT_EQ(state_->read_priority, 0u);
  client_->Completion(-1);
  EXPECT_EQ(client_->inflight(), 0);
}

TEST_F(StoreChunkTest, SealAndQueryDeliverTheStoreResults) {
  OpenSync();
  const uint64_t chunk = NewChunk();
  common::IOSlice data;
  data = std::string(8192, 'a');
  client_->AppendChunk(chunk, data, common::IOSlice(), [](int, uint32_t) {});
  std::vector<std::pair<int, uint32_t>> seals;
  // Length 0 accepts whatever the chunk holds and reports 8192. The second seal asks for 4096 but
  // gets the repeated-seal code together with the length already sealed, 8192, so the caller can
  // learn it from the failure.
  client_->SealChunk(chunk, 0, [&](int r, uint32_t len) { seals.emplace_back(r, len); });
  client_->SealChunk(chunk, 4096, [&](int r, uint32_t len) { seals.emplace_back(r, len); });
  std::optional<cc::ChunkInfo> info;
  client_->QueryChunk(chunk, [&](int r, const cc::ChunkInfo& i) {
    EXPECT_EQ(r, 0);
    info = i;
  });
  int missing = 0;
  // Adding 1000 changes the low bits and leaves the pool in place, so the query passes the pool
  // check and the store itself answers that the chunk doesn't exist.
  client_->QueryChunk(chunk + 1000, [&](int r, const cc::ChunkInfo& i) {
    missing = r;
    EXPECT_EQ(i.length, 0u);
  });
  int deleted = 1;
  client_->DeleteChunk(chunk, [&](int r) { deleted = r; });
  // One poll completes all six operations in order: the query sees the chunk sealed, and the
  // delete submitted after it succeeds.
  client_->Completion(-1);
  EXPECT_EQ(seals, (std::vector<std::pair<int, uint32_t>>{{0, 8192}, {-error::kErrorChunkSealRepeated, 8192}}));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->length, 8192u);
  EXPECT_TRUE(info->sealed);
  EXPECT_EQ(missing, -error::kErrorChunkNotExist);
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(client_->inflight(), 0);
}

// Closing completes what is in flight with -12308 on the closing thread, as
// the store client's destructor does; a completion that asks for more then
// (the log seals a chunk after a failed append) is refused with the same
// code in every form, never stopped on the missing client.
TEST_F(StoreChunkTest, OperationsAskedForDuringTheCloseAreRefused) {
  OpenSync();
  const uint64_t chunk = NewChunk();
  common::IOSlice data;
  data = std::string(4096, 'a');
  // Opening and allocating may already have counted, so the later check compares against this
  // baseline instead of a fixed number.
  const int submitted = state_->submissions;
  state_->complete_at_destroy = -error::kErrorChunkClientConnectFail;
  std::vector<std::string> seen;
  cc::AioSealChunkContext seal_ctx;
  seal_ctx.chunk_id = chunk;
  seal_ctx.callback_complete = [](cc::AioSealChunkContext*) { ADD_FAILURE() << "a refused context completed"; };
  cc::PoolInfo info;
  std::vector<uint64_t> ids;
  // This callback runs inside Close, while the store client is going away. Each nested call must
  // finish before it returns, so the entries in seen follow the order of the statements below.
  client_->AppendChunk(chunk, data, common::IOSlice(), [&](int r, uint32_t) {
    seen.push_back("append " + std::to_string(r));
    client_->SealChunk(chunk, 0, [&](int sr, uint32_t) { seen.push_back("seal " + std::to_string(sr)); });
    client_->ReadChunk(chunk, 0, 4096, [&](int rr, const common::IOSlice& d, const common::IOSlice&) {
      seen.push_back("read " + std::to_string(rr) + " " + std::to_string(d.size()));
    });
    client_->AppendChunk(chunk, data, common::IOSlice(),
                         [&](int ar, uint32_t) { seen.push_back("append again " + std::to_string(ar)); });
    client_->QueryChunk(chunk, [&](int qr, const cc::ChunkInfo&) { seen.push_back("query " + std::to_string(qr)); });
    client_->DeleteChunk(chunk, [&](int dr) { seen.push_back("delete " + std::to_string(dr)); });
    // Pool 6 has not been opened, so the cache cannot answer and the request has to take the
    // refusal path.
    client_->OpenPool(kPool + 1, [&](int orr, const cc::PoolInfo*) { seen.push_back("open " + std::to_string(orr)); });
    seen.push_back("context seal " + std::to_string(client_->SealChunk(&seal_ctx)));
    seen.push_back("sync open " + std::to_string(client_->OpenPool(kPool + 1, &info)));
    seen.push_back("sync alloc " + std::to_string(client_->AllocChunk(kPool, 1, &ids)));
    seen.push_back("stripe " + std::to_string(static_cast<int32_t>(client_->GetStripeSize(chunk))));
    // During the close a poll returns 0. Once Close has returned, the same call stops the process,
    // as the death test below shows.
    seen.push_back("poll " + std::to_string(client_->Completion(0)));
  });
  client_->Close();
  const std::string code = std::to_string(-error::kErrorChunkClientConnectFail);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"append " + code, "seal " + code, "read " + code + " 0", "append again " + code,
                                      "query " + code, "delete " + code, "open " + code, "context seal " + code,
                                      "sync open " + code, "sync alloc " + code, "stripe " + code, "poll 0"}));
  EXPECT_EQ(state_->submissions, submitted + 1) << "only the first append reached the store";
  EXPECT_TRUE(state_->destroyed);
  EXPECT_EQ(client_->inflight(), 0);
  // Opened again, it works as before.
  ASSERT_EQ(client_->Init(0), 0);
  OpenSync();
  EXPECT_NE(NewChunk(), 0u);
}

using StoreChunkDeathTest = StoreChunkTest;

// The suite name ends in DeathTest so that GoogleTest runs it before the ordinary suites. Each
// statement dies in a child process, so client_ in the parent stays usable for the next one. The
// last argument is text expected in the child's output, which ties each death to a particular
// check.
TEST_F(StoreChunkDeathTest, CallerErrorsStopTheProcess) {
  // The threadsafe style starts the test binary again for each death check instead of continuing
  // from a bare fork, so the statements before it, including SetUp, run again in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pool is not open yet, so the zero id must be caught at the call itself and not in a
  // callback after an open.
  TOLM_EXPECT_DEATH_OUTPUT(client_->DeleteChunk(0, [](int) {}), "chunk_id");
  TOLM_EXPECT_DEATH_OUTPUT(client_->SealChunk(0, 0, [](int, uint32_t) {}), "chunk_id");
  TOLM_EXPECT_DEATH_OUTPUT(client_->OpenPool(-1, [](int, const cc::PoolInfo*) {}), "pool_id");
  OpenSync();
  TOLM_EXPECT_DEATH_OUTPUT(client_->AllocChunk(kPool, 0, [](int, std::vector<uint64_t>) {}), "count");
  // After a completed Close these calls stop the process, whereas calls made while the close is
  // running are refused with a code. Init must succeed again before the client is used.
  client_->Close();
  TOLM_EXPECT_DEATH_OUTPUT(client_->GetStripeSize(1), "client_");
  TOLM_EXPECT_DEATH_OUTPUT(client_->GetLatencies(nullptr), "client_");
  TOLM_EXPECT_DEATH_OUTPUT(client_->ListPoolsInfo([](int, std::vector<cc::PoolInfo>) {}), "client_");
  TOLM_EXPECT_DEATH_OUTPUT(client_->GetClusterInfo([](int, const cc::ClusterInfo&) {}), "client_");
  TOLM_EXPECT_DEATH_OUTPUT(client_->Completion(0), "client_");
  cc::AioSealChunkContext seal;
  seal.callback_complete = [](cc::AioSealChunkContext*) {};
  TOLM_EXPECT_DEATH_OUTPUT(client_->SealChunk(&seal), "client_");
}

}  // namespace
}  // namespace zelbo::tolm::kv::communal::chunk
