// The real client and pool against the stand-in chunk store on loopback,
// chunk I/O over the RPC layer: open, allocate, append, what the replicas
// hold, and seal, query and delete.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/wait_until.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pgbackend/pg_backend.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "store/client/chunkclient/testing/fake_network.h"
#include "tools/chunkstore_standin/store_client/testing/start_standin.h"

namespace zelbo::tolm::store::cc {
namespace {

constexpr uint32_t kRepPool = 1;  // the stand-in's 3-replica pool

class PoolStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    test::FakeNetwork::Get().Reset();
    ChunkClientSetUseBrpc();
    store_ = test::StartStandin();
    options_ = test::TestOptions({store_->master_address().as_str()});
    options_.use_brpc = true;
    options_.cs_rpc_timeout_ms = rpc_timeout_ms_;
    options_.updatecdmap_intervel_ms = 50;
    core_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 3, /*use_brpc=*/true);
    ASSERT_EQ(core_->Init(&options_), 0);
    PoolInfo info;
    ASSERT_EQ(core_->OpenPool(kRepPool, &info), 0);
    ASSERT_EQ(info.chunk_size, 64u << 20);
    std::vector<uint64_t> ids;
    ASSERT_EQ(core_->AllocChunk(kRepPool, 1, &ids), 0);
    ASSERT_EQ(ids.size(), 1u);
    chunk_id_ = ids[0];
  }
  void TearDown() override {
    core_.reset();
    store_.reset();
  }

  bool PollUntil(const std::function<bool()>& done) {
    return common::test::WaitUntil([&] {
      core_->ProcessCompletion(16);
      return done();
    });
  }

  // An asynchronous append of `data` with its metas, waited for.
  int AppendAsync(const std::string& data, const std::string& meta, uint32_t* length) {
    struct Wait {
      AioAppendChunkContext ctx;
      bool done = false;
    } w;
    w.ctx.chunk_id = chunk_id_;
    w.ctx.data.append(data);
    w.ctx.meta.append(meta);
    w.ctx.priv = &w;
    w.ctx.callback_complete = [](AioAppendChunkContext* c) { static_cast<Wait*>(c->priv)->done = true; };
    if (const int r = core_->AioAppendChunk(&w.ctx); r != 0) return r;
    EXPECT_TRUE(PollUntil([&] { return w.done; }));
    *length = w.ctx.chunk_length;
    return w.ctx.ret;
  }

  // An asynchronous seal at `length`, waited for; *sealed gets the length
  // the context reports.
  int SealAsync(uint32_t length, uint32_t* sealed) {
    struct Wait {
      AioSealChunkContext ctx;
      bool done = false;
    } w;
    w.ctx.chunk_id = chunk_id_;
    w.ctx.length = length;
    w.ctx.priv = &w;
    w.ctx.callback_complete = [](AioSealChunkContext* c) { static_cast<Wait*>(c->priv)->done = true; };
    if (const int r = core_->AioSealChunk(&w.ctx); r != 0) return r;
    EXPECT_TRUE(PollUntil([&] { return w.done; }));
    *sealed = w.ctx.length;
    return w.ctx.ret;
  }

  // The server of the chunk's shard at `index` (vdisk N is on server N).
  uint32_t ServerOfShard(size_t index) {
    std::vector<ShardInfoS>* shards = nullptr;
    const uint32_t n = core_->cdmap()->GetAddrsByChunkId(chunk_id_, &shards);
    EXPECT_GT(n, index);
    return n > index ? (*shards)[index].vdisk_id : 0;
  }

  void AppendBlock(char seed) {
    common::IOSlice d, m;
    d.append(Bytes(4096, seed));
    m.append(Bytes(64, seed));
    uint32_t length = 0;
    ASSERT_EQ(core_->AppendChunk(chunk_id_, d, m, &length), 0);
  }

  static std::string Bytes(size_t n, char seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
  }

  // Short enough for the case that waits on a hanging server, long enough
  // that an answering server is never taken for a hung one on a loaded
  // machine (300 ms timed out there).
  int64_t rpc_timeout_ms_ = 2000;
  std::unique_ptr<tools::chunkstore::StandinChunkStore> store_;
  ChunkClientOptions options_;
  std::unique_ptr<ChunkClientImpl> core_;
  uint64_t chunk_id_ = 0;
};

TEST_F(PoolStandin, EveryReplicaHoldsTheAppendedBytes) {
  const std::string data1 = Bytes(4096, 'a'), meta1 = Bytes(64, 'm');
  const std::string data2 = Bytes(4096, 'k'), meta2 = Bytes(64, 'z');
  common::IOSlice d, m;
  d.append(data1);
  m.append(meta1);
  uint32_t length = 0;
  ASSERT_EQ(core_->AppendChunk(chunk_id_, d, m, &length), 0);
  EXPECT_EQ(length, 4096u);
  ASSERT_EQ(AppendAsync(data2, meta2, &length), 0);
  EXPECT_EQ(length, 8192u);
  for (uint32_t vdisk = 1; vdisk <= 3; ++vdisk) {
    SCOPED_TRACE(vdisk);
    auto shard = store_->core().Shard(vdisk, chunk_id_);
    ASSERT_TRUE(shard.has_value());
    EXPECT_EQ(shard->data, data1 + data2);
    EXPECT_EQ(shard->metas, meta1 + meta2);
  }
}

TEST_F(PoolStandin, FullDiskOnOneReplicaFailsTheAppendAndTheNext) {
  store_->SetReplyCode("write", 12107, 1);
  uint32_t length = 0;
  EXPECT_EQ(AppendAsync(Bytes(4096, 'a'), Bytes(64, 'm'), &length), -12107);
  EXPECT_EQ(AppendAsync(Bytes(4096, 'a'), Bytes(64, 'm'), &length), -12312);
}

TEST_F(PoolStandin, HangingServerFailsTheAppendAfterTheTimeOut) {
  store_->SetServerHung(2, true);
  const auto start = std::chrono::steady_clock::now();
  uint32_t length = 0;
  EXPECT_EQ(AppendAsync(Bytes(4096, 'a'), Bytes(64, 'm'), &length), -12306);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(options_.cs_rpc_timeout_ms));
  store_->SetServerHung(2, false);
}

TEST_F(PoolStandin, BackendsFollowMapChanges) {
  uint32_t length = 0;
  ASSERT_EQ(AppendAsync(Bytes(4096, 'a'), Bytes(64, 'm'), &length), 0);
  Pool* pool = core_->GetPool(kRepPool);
  const uint32_t pg_id = core_->cdmap()->GetPGIdByChunkId(chunk_id_);
  PGBackend* backend = pool->GetPGBackend(pg_id);
  ASSERT_NE(backend, nullptr);
  ASSERT_EQ(backend->active_shards().size(), 3u);
  const uint32_t down = backend->active_shards()[1].vdisk_id;
  ASSERT_EQ(store_->SetVdiskDown(down, true), "");
  // The core's periodic refresh fetches the newer map.
  ASSERT_TRUE(PollUntil([&] { return backend->active_shards().size() == 2; }));
  EXPECT_EQ(pool->GetPGBackend(pg_id), backend);
  for (const ShardInfoS& s : backend->active_shards()) EXPECT_NE(s.vdisk_id, down);
  // A group short of its replicas takes no append: the map refuses it
  // first, the pool's chunk as well.
  EXPECT_EQ(AppendAsync(Bytes(4096, 'b'), Bytes(64, 'n'), &length), -12122);
  common::IOSlice d, m;
  d.append(Bytes(4096, 'b'));
  m.append(Bytes(64, 'n'));
  EXPECT_EQ(pool->AppendChunk(chunk_id_, d, m, &length), -12301);
}

// --- Seal, query and delete. ---

// No case here waits for a time-out: a long one keeps a loaded machine's
// slow answers from failing them.
class PoolStandinControl : public PoolStandin {
 protected:
  PoolStandinControl() { rpc_timeout_ms_ = 10000; }
};

TEST_F(PoolStandinControl, SealAtZeroSealsAtTheWrittenLengthAndOnlyOnce) {
  AppendBlock('a');
  AppendBlock('b');
  uint32_t sealed = 0;
  ASSERT_EQ(SealAsync(0, &sealed), 0);
  EXPECT_EQ(sealed, 8192u);
  EXPECT_EQ(core_->GetPool(kRepPool)->GetChunk(chunk_id_), nullptr) << "a sealed chunk leaves the cache";
  ChunkInfo info;
  ASSERT_EQ(core_->QueryChunk(chunk_id_, &info), 0);
  EXPECT_EQ(info.chunk_id, chunk_id_);
  EXPECT_EQ(info.length, 8192u);
  EXPECT_TRUE(info.sealed);
  sealed = 0;
  EXPECT_EQ(SealAsync(4096, &sealed), -12132);
  EXPECT_EQ(sealed, 8192u) << "the length it was sealed at";
  EXPECT_EQ(store_->CallCount("seal"), 2);
  uint32_t length = 0;
  EXPECT_EQ(AppendAsync(Bytes(4096, 'c'), Bytes(64, 'c'), &length), -12302);
}

TEST_F(PoolStandinControl, RecoveryTransactionFailureAsksTheSameShardAgain) {
  AppendBlock('a');
  options_.seal_txn_timeout_ms = 200;
  // Any call to the other replicas would hang: the retry must not go there.
  const uint32_t first = ServerOfShard(0);
  for (uint32_t server = 1; server <= 3; ++server) {
    if (server != first) store_->SetServerHung(server, true);
  }
  store_->SetReplyCode("seal", 12141, 1);
  const auto start = std::chrono::steady_clock::now();
  uint32_t sealed = 0;
  EXPECT_EQ(SealAsync(0, &sealed), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(sealed, 4096u);
  EXPECT_EQ(store_->CallCount("seal"), 2);
  EXPECT_EQ(store_->HeldCalls(), 0u);
  for (uint32_t server = 1; server <= 3; ++server) store_->SetServerHung(server, false);
}

TEST_F(PoolStandinControl, ZeroLengthSealAsksTheNextReplicaASecondAfterTheFirstFailed) {
  AppendBlock('a');
  const uint32_t first = ServerOfShard(0);
  ASSERT_EQ(store_->SetServerGone(first, true), "");
  const auto start = std::chrono::steady_clock::now();
  uint32_t sealed = 0;
  EXPECT_EQ(SealAsync(0, &sealed), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(sealed, 4096u);
  EXPECT_EQ(store_->CallCount("seal"), 1) << "the gone server took none";
  ASSERT_EQ(store_->SetServerGone(first, false), "");
}

// A chunk allocated and never written (the last chunk of a log whose writer
// died) seals empty at the first replica: the log replay that seals it goes
// on at once instead of after a second per replica. A replica that fails
// still passes the seal on to the next.
TEST_F(PoolStandinControl, ChunkNeverWrittenSealsEmptyAtTheFirstReplica) {
  ChunkInfo info;
  EXPECT_EQ(core_->QueryChunk(chunk_id_, &info), -12102) << "no bytes, not sealed: unknown to a query";
  uint32_t sealed = 1;
  ASSERT_EQ(SealAsync(0, &sealed), 0);
  EXPECT_EQ(sealed, 0u);
  EXPECT_EQ(store_->CallCount("seal"), 1);
  ASSERT_EQ(core_->QueryChunk(chunk_id_, &info), 0);
  EXPECT_EQ(info.length, 0u);
  EXPECT_TRUE(info.sealed);

  std::vector<uint64_t> ids;
  ASSERT_EQ(core_->AllocChunk(kRepPool, 1, &ids), 0);
  chunk_id_ = ids.at(0);
  store_->SetReplyCode("seal", 12105, 1);  // overloaded
  const auto start = std::chrono::steady_clock::now();
  sealed = 1;
  ASSERT_EQ(SealAsync(0, &sealed), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(sealed, 0u);
  EXPECT_EQ(store_->CallCount("seal"), 3);
}

TEST_F(PoolStandinControl, DeleteTwiceSucceedsAndTheQueryThenFindsTheChunkDeleted) {
  AppendBlock('a');
  ChunkInfo info;
  ASSERT_EQ(core_->QueryChunk(chunk_id_, &info), 0);
  EXPECT_EQ(info.length, 4096u);
  EXPECT_FALSE(info.sealed);
  EXPECT_EQ(core_->DeleteChunk(chunk_id_), 0);
  EXPECT_EQ(core_->GetPool(kRepPool)->GetChunk(chunk_id_), nullptr);
  for (uint32_t vdisk = 1; vdisk <= 3; ++vdisk) {
    auto shard = store_->core().Shard(vdisk, chunk_id_);
    ASSERT_TRUE(shard.has_value());
    EXPECT_TRUE(shard->tombstone) << vdisk;
  }
  EXPECT_EQ(core_->DeleteChunk(chunk_id_), 0) << "already deleted counts as done";
  EXPECT_EQ(core_->QueryChunk(chunk_id_, &info), -12117);
  EXPECT_EQ(store_->CallCount("query"), 2) << "one good answer, then a shard's \"already deleted\" ends it";
}

}  // namespace
}  // namespace zelbo::tolm::store::cc
