// Erasure-coded appends through the real client and pool against the
// stand-in chunk store on loopback (chunk I/O over the RPC layer): its k 2,
// m 1 pool and a k 4, m 2 pool on 6 servers. The shards hold the layout's
// data units and temporary extents, and the parity checks out.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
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
#include "tools/chunkstore_standin/standin_chunk_store.h"

namespace zelbo::tolm::store::cc {
namespace {

namespace cs = ::zelbo::tolm::tools::chunkstore;

// Appends random data to a freshly allocated chunk, then compares what the store's shards hold
// with a layout worked out by the test itself. The fixture builds a store and a client for each
// test, and the pool case picks both the pool used and the layout expected. Append turns the
// asynchronous call into a blocking one, and Vdisks gives the vdisk under which the store is asked
// for a shard. One test follows ten appends that succeed; the other makes a write fail and counts
// the calls.
struct PoolCase {
  uint32_t pool_id, k, m;
};

class PoolECStandin : public ::testing::TestWithParam<PoolCase> {
 protected:
  void SetUp() override {
    test::FakeNetwork::Get().Reset();
    ChunkClientSetUseBrpc();
    cs::StandinOptions o;
    // Port 0 lets the system choose a free port, so the address is read only after Start.
    o.listen = "127.0.0.1:0";
    // As many servers as the wide pool has shards: 4 + 2.
    o.servers = 6;
    o.log = [](std::string_view) {};
    cs::PoolSpec wide;
    wide.pool_id = 3;
    wide.name = "standin_ec4_2";
    wide.protect_policy = ::store::PROTECT_POLICY_EC;
    wide.data_shard_cnt = 4;
    wide.parity_shard_cnt = 2;
    wide.ec_type = ::store::EC_REED_SOL_VAN;
    o.pools.push_back(wide);
    store_ = std::make_unique<cs::StandinChunkStore>(std::move(o));
    ASSERT_EQ(store_->Start(), "");
    options_ = test::TestOptions({store_->master_address().as_str()});
    options_.use_brpc = true;
    options_.cs_rpc_timeout_ms = 2000;
    core_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 3, /*use_brpc=*/true);
    ASSERT_EQ(core_->Init(&options_), 0);
    PoolInfo info;
    ASSERT_EQ(core_->OpenPool(GetParam().pool_id, &info), 0);
    std::vector<uint64_t> ids;
    ASSERT_EQ(core_->AllocChunk(GetParam().pool_id, 1, &ids), 0);
    ASSERT_EQ(ids.size(), 1u);
    chunk_id_ = ids[0];
  }
  void TearDown() override {
    // The client goes first, while the store it talks to still runs.
    core_.reset();
    store_.reset();
  }

  // Polls the client until the callback has run, then returns the append's result. An error at
  // submission is returned at once, without waiting.
  int Append(const std::string& data, const std::string& meta) {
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
    EXPECT_TRUE(common::test::WaitUntil([&] {
      core_->ProcessCompletion(16);
      return w.done;
    }));
    return w.ctx.ret;
  }

  // vdisk of each shard index of the chunk's group.
  std::vector<uint32_t> Vdisks() {
    const uint32_t pg = core_->cdmap()->GetPGIdByChunkId(chunk_id_);
    PGBackend* b = core_->GetPool(GetParam().pool_id)->GetPGBackend(pg);
    EXPECT_NE(b, nullptr);
    // A shard index that is not active keeps vdisk 0.
    std::vector<uint32_t> out(GetParam().k + GetParam().m, 0);
    if (b != nullptr) {
      for (const ShardInfoS& s : b->active_shards()) out.at(s.shard_idx) = s.vdisk_id;
    }
    return out;
  }

  std::unique_ptr<cs::StandinChunkStore> store_;
  // Declared before core_, which is given a pointer to it, so that it is destroyed after core_.
  ChunkClientOptions options_;
  std::unique_ptr<ChunkClientImpl> core_;
  uint64_t chunk_id_ = 0;
};

std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST_P(PoolECStandin, RandomAppendsLeaveTheLayoutOnTheShards) {
  const uint32_t k = GetParam().k, m = GetParam().m, u = 4096, w = k * u;
  std::mt19937 rng(GetParam().pool_id * 31);
  std::string all, all_meta;
  for (int step = 0; step < 10; ++step) {
    // 1 to 9 whole units, so an append may stay within a stripe or span several.
    const uint32_t len = u * (1 + rng() % 9);
    // Each 4096-byte unit carries 64 bytes of meta, hence the shifts by 6.
    const std::string data = Bytes(len, step), meta = Bytes(len >> 6, 100 + step);
    ASSERT_EQ(Append(data, meta), 0) << "append " << step;
    all += data;
    all_meta += meta;
    const std::vector<uint32_t> vdisks = Vdisks();
    // Bytes in full stripes. With k 2 and 5 units appended, 16384 of 20480 bytes are whole: shard
    // 0 holds units 0, 2 and 4, shard 1 holds 1 and 3, and a code shard has 8192 parity bytes plus
    // unit 4 in its extent.
    const size_t whole = all.size() / w * w;
    for (uint32_t i = 0; i < k; ++i) {
      std::string want, want_meta;
      for (size_t o = i * u; o < all.size(); o += w) {
        want += all.substr(o, u);
        want_meta += all_meta.substr(o >> 6, u >> 6);
      }
      auto shard = store_->core().Shard(vdisks[i], chunk_id_);
      ASSERT_TRUE(shard.has_value());
      ASSERT_EQ(shard->data, want) << "data shard " << i << " after append " << step;
      ASSERT_EQ(shard->metas, want_meta) << "data shard " << i;
    }
    for (uint32_t j = k; j < k + m; ++j) {
      auto shard = store_->core().Shard(vdisks[j], chunk_id_);
      ASSERT_TRUE(shard.has_value());
      ASSERT_EQ(shard->data.size(), whole / k) << "parity units of code shard " << j;
      // Each code shard keeps the entire tail; when the data ends on a stripe boundary, the extent
      // must be empty.
      ASSERT_EQ(shard->extent, all.substr(whole)) << "extent of code shard " << j;
      ASSERT_EQ(shard->extent_metas, all_meta.substr(whole >> 6));
    }
    std::string why;
    // Only the parity's size was compared above; this checks its content.
    ASSERT_TRUE(store_->VerifyParity(chunk_id_, &why)) << why;
  }
}

TEST_P(PoolECStandin, ADataShardErrorInABatchedAppendStopsTheCodeShards) {
  const uint32_t k = GetParam().k, u = 4096, w = k * u;
  ASSERT_EQ(Append(Bytes(u, 1), Bytes(u >> 6, 2)), 0);
  // Taken after the first append, whose own writes must not count.
  const int64_t writes = store_->CallCount("write");
  // Completes the cached stripe: the data shards go first.
  store_->SetReplyCode("write", 12118, 1);
  // One unit is already there, so these k units start at shard 1 and wrap round to shard 0: every
  // data shard gets one write, hence the count of k.
  EXPECT_EQ(Append(Bytes(w, 3), Bytes(w >> 6, 4)), -12306);
  EXPECT_EQ(store_->CallCount("write") - writes, k) << "only the data shards were written to";
  // After the failed append, the next one is refused too, with a different code.
  EXPECT_EQ(Append(Bytes(u, 5), Bytes(u >> 6, 6)), -12312);
}

// Pool 3 is the one SetUp adds, so its k and m must match that spec; pool 2 is not set up here and
// comes with the store.
INSTANTIATE_TEST_SUITE_P(Pools, PoolECStandin, ::testing::Values(PoolCase{2, 2, 1}, PoolCase{3, 4, 2}),
                         [](const auto& info) {
                           return "k" + std::to_string(info.param.k) + "m" + std::to_string(info.param.m);
                         });

}  // namespace
}  // namespace zelbo::tolm::store::cc
