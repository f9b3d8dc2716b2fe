// Sparse reads through the real client and pool against the stand-in chunk
// store on loopback: a k 4, m 2 chunk of five stripes and a tail read back
// by fixed and seeded segment lists with no shard, one and two shards out
// of the map, failing or hanging; the 3-replica pool with a failing
// replica; and a core whose normal reads take the data path, whose sparse
// reads still go over the RPC layer and complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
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

namespace zelbo::tolm::store::cc::sparse_standin {
namespace {

namespace cs = ::zelbo::tolm::tools::chunkstore;

constexpr uint32_t kRepPool = 1;
constexpr uint32_t kEC42Pool = 3;
constexpr uint32_t kUnit = 4096;
// Five stripes (W 16384) and an 8192-byte tail.
constexpr uint32_t kChunkLen = 5 * 4 * kUnit + 2 * kUnit;
constexpr int64_t kLongTimeoutMs = 5000;
constexpr int64_t kShortTimeoutMs = 500;

using Segs = std::vector<std::pair<uint32_t, uint32_t>>;

std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = static_cast<char>(rng() | 1);  // no zero bytes
  return s;
}

// `n` ascending, non-overlapping segments of [0, len) from `seed`: some
// touching, some inside one stripe, some across stripes and into the tail;
// offsets and lengths multiples of `grain`.
Segs Seeded(uint32_t seed, size_t n, uint32_t len, uint32_t grain) {
  std::mt19937 rng(seed);
  Segs out;
  uint32_t at = 0;
  while (out.size() < n) {
    const uint32_t gap = rng() % 3 == 0 ? 0 : (rng() % 3000) / grain * grain;
    const uint32_t size = std::max<uint32_t>(grain, (rng() % 9000) / grain * grain);
    if (at + gap + size > len) break;
    out.emplace_back(at + gap, size);
    at += gap + size;
  }
  return out;
}

// How a shard is down: out of the map, its server gone (calls fail at
// once) or its server holding every call (calls time out), while listed.
enum class Down { kMarked, kFailing, kHanging };

struct DownCase {
  Down how;
  std::vector<uint32_t> shards;  // shard indexes down
};

std::string Name(const DownCase& c) {
  if (c.shards.empty()) return "none_down";
  std::string name = c.how == Down::kMarked ? "marked" : c.how == Down::kFailing ? "failing" : "hanging";
  for (uint32_t s : c.shards) name += "_" + std::to_string(s);
  return name;
}
void PrintTo(const DownCase& c, std::ostream* os) { *os << Name(c); }

class SparseStandinBase : public ::testing::Test {
 protected:
  void SetUp() override {
    test::FakeNetwork::Get().Reset();
    ChunkClientSetUseBrpc();
    cs::StandinOptions o;
    o.listen = "127.0.0.1:0";
    o.servers = 6;
    o.log = [](std::string_view) {};
    cs::PoolSpec wide;
    wide.pool_id = kEC42Pool;
    wide.name = "standin_ec4_2";
    wide.protect_policy = ::store::PROTECT_POLICY_EC;
    wide.data_shard_cnt = 4;
    wide.parity_shard_cnt = 2;
    wide.ec_type = ::store::EC_REED_SOL_VAN;
    o.pools.push_back(wide);
    store_ = std::make_unique<cs::StandinChunkStore>(std::move(o));
    ASSERT_EQ(store_->Start(), "");
    StartCore(kLongTimeoutMs, true);
  }
  // A core whose shard calls time out after `timeout_ms`, its normal reads
  // over the RPC layer or the data path; the one before goes first (a
  // thread has one core).
  void StartCore(int64_t timeout_ms, bool rpc) {
    Quiesce();
    core_.reset();
    ChunkClientOptions::GetInstance()->use_brpc = rpc;
    options_ = test::TestOptions({store_->master_address().as_str()});
    options_.use_brpc = rpc;
    options_.cs_rpc_timeout_ms = timeout_ms;
    options_.updatecdmap_intervel_ms = 50;
    core_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 3, rpc);
    ASSERT_EQ(core_->Init(&options_), 0);
  }
  // Replies still due after an early decode (a hung shard's at its
  // time-out) come in before the core goes: their groups go with them.
  void Quiesce() {
    if (core_ == nullptr) return;
    using std::chrono::steady_clock;
    if (options_.cs_rpc_timeout_ms == kShortTimeoutMs) {
      const auto until = steady_clock::now() + std::chrono::milliseconds(2 * kShortTimeoutMs);
      while (steady_clock::now() < until) core_->ProcessCompletion(16);
    }
    const auto limit = steady_clock::now() + std::chrono::seconds(10);
    auto quiet_since = steady_clock::now();
    while (steady_clock::now() - quiet_since < std::chrono::milliseconds(300) && steady_clock::now() < limit) {
      if (core_->ProcessCompletion(16) != 0) quiet_since = steady_clock::now();
    }
  }
  void TearDown() override {
    if (store_ != nullptr) store_->ClearFaults();
    Quiesce();
    core_.reset();
    store_.reset();
    ChunkClientOptions::GetInstance()->use_brpc = false;
  }

  uint64_t OpenAndAlloc(uint32_t pool_id) {
    PoolInfo info;
    EXPECT_EQ(core_->OpenPool(pool_id, &info), 0);
    std::vector<uint64_t> ids;
    EXPECT_EQ(core_->AllocChunk(pool_id, 1, &ids), 0);
    return ids.empty() ? 0 : ids[0];
  }
  void Write(uint64_t chunk, const std::string& data, const std::string& meta, size_t piece) {
    for (size_t off = 0; off < data.size(); off += piece) {
      const size_t n = std::min(piece, data.size() - off);
      common::IOSlice d, m;
      d.append(data.substr(off, n));
      m.append(meta.substr(off >> 6, n >> 6));
      uint32_t length = 0;
      ASSERT_EQ(core_->AppendChunk(chunk, d, m, &length), 0) << "append at " << off;
      ASSERT_EQ(length, off + n);
    }
  }
  PGBackend* Backend(uint32_t pool_id, uint64_t chunk) {
    return core_->GetPool(pool_id)->GetPGBackend(core_->cdmap()->GetPGIdByChunkId(chunk));
  }
  std::vector<uint32_t> Vdisks(uint32_t pool_id, uint64_t chunk, size_t n) {
    std::vector<uint32_t> out(n, 0);
    PGBackend* b = Backend(pool_id, chunk);
    EXPECT_NE(b, nullptr);
    if (b != nullptr) {
      for (const ShardInfoS& s : b->active_shards()) out.at(s.shard_idx) = s.vdisk_id;
    }
    return out;
  }
  bool WaitActive(uint32_t pool_id, uint64_t chunk, size_t n) {
    return common::test::WaitUntil([&] {
      core_->ProcessCompletion(16);
      PGBackend* b = Backend(pool_id, chunk);
      return b != nullptr && b->active_shards().size() == n;
    });
  }

  // Reads `segs` of `chunk` sparsely; every segment must hold the bytes
  // and metas written there.
  void ExpectSparseReadBack(uint64_t chunk, const Segs& segs, const std::string& data, const std::string& meta) {
    struct Wait {
      AioSparseReadChunkContext ctx;
      bool done = false;
    } w;
    std::vector<ReadSegment> s(segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      s[i].offset = segs[i].first;
      s[i].length = segs[i].second;
      w.ctx.segments.push_back(&s[i]);
    }
    w.ctx.chunk_id = chunk;
    w.ctx.ret = 1;
    w.ctx.priv = &w;
    w.ctx.callback_complete = [](AioSparseReadChunkContext* c) { static_cast<Wait*>(c->priv)->done = true; };
    ASSERT_EQ(core_->AioSparseReadChunk(&w.ctx), 0);
    ASSERT_TRUE(common::test::WaitUntil([&] {
      core_->ProcessCompletion(16);
      return w.done;
    }));
    ASSERT_EQ(w.ctx.ret, 0);
    for (size_t i = 0; i < segs.size(); ++i) {
      const auto [off, len] = segs[i];
      ASSERT_EQ(s[i].data.to_string(), data.substr(off, len)) << "segment " << i << " at " << off << " of " << len;
      ASSERT_EQ(s[i].meta.to_string(), meta.substr(off >> 6, len >> 6)) << "segment " << i << " metas";
    }
  }

  std::unique_ptr<cs::StandinChunkStore> store_;
  ChunkClientOptions options_;
  std::unique_ptr<ChunkClientImpl> core_;
};

const Segs kFixed = {{1000, 2000}, {50000, 100}, {60000, 10000}};

class PoolSparseReadStandin : public SparseStandinBase, public ::testing::WithParamInterface<DownCase> {
 protected:
  void SetUp() override {
    SparseStandinBase::SetUp();
    if (HasFatalFailure()) return;
    chunk_ = OpenAndAlloc(kEC42Pool);
    ASSERT_NE(chunk_, 0u);
    data_ = Bytes(kChunkLen, 17);
    meta_ = Bytes(kChunkLen >> 6, 18);
    Write(chunk_, data_, meta_, 6 * kUnit);
    vdisks_ = Vdisks(kEC42Pool, chunk_, 6);
  }
  void TakeDown(const DownCase& c) {
    if (c.how != Down::kMarked) {
      StartCore(kShortTimeoutMs, true);
      PoolInfo info;
      ASSERT_EQ(core_->OpenPool(kEC42Pool, &info), 0);
    }
    for (uint32_t idx : c.shards) {
      const uint32_t v = vdisks_.at(idx);
      switch (c.how) {
        case Down::kMarked:
          ASSERT_EQ(store_->SetVdiskDown(v, true), "");
          break;
        case Down::kFailing:
          ASSERT_EQ(store_->SetServerGone(v, true), "");
          break;
        case Down::kHanging:
          store_->SetServerHung(v, true);
          break;
      }
    }
    if (c.how == Down::kMarked) {
      ASSERT_TRUE(WaitActive(kEC42Pool, chunk_, 6 - c.shards.size())) << "the map followed";
    }
  }

  uint64_t chunk_ = 0;
  std::string data_, meta_;
  std::vector<uint32_t> vdisks_;
};

TEST_P(PoolSparseReadStandin, EverySegmentReadsBackAsWritten) {
  TakeDown(GetParam());
  {
    SCOPED_TRACE("fixed segments");
    ExpectSparseReadBack(chunk_, kFixed, data_, meta_);
  }
  {
    SCOPED_TRACE("a seeded set of many");
    const Segs many = Seeded(31, 40, kChunkLen, 1);
    ASSERT_GE(many.size(), 12u);
    ExpectSparseReadBack(chunk_, many, data_, meta_);
  }
  {
    SCOPED_TRACE("the tail alone and the whole chunk");
    ExpectSparseReadBack(chunk_, {{kChunkLen - 8192, 8192}}, data_, meta_);
    ExpectSparseReadBack(chunk_, {{0, kChunkLen}}, data_, meta_);
  }
}

std::vector<DownCase> DownCases() {
  return {{Down::kMarked, {}},     {Down::kMarked, {1}},    {Down::kMarked, {4}},     {Down::kMarked, {0, 2}},
          {Down::kMarked, {3, 5}}, {Down::kFailing, {2}},   {Down::kFailing, {0, 3}}, {Down::kFailing, {1, 4}},
          {Down::kHanging, {1}},   {Down::kHanging, {2, 5}}};
}

INSTANTIATE_TEST_SUITE_P(Shards, PoolSparseReadStandin, ::testing::ValuesIn(DownCases()),
                         [](const auto& info) { return Name(info.param); });

using PoolSparseReadStandinRep = SparseStandinBase;

TEST_F(PoolSparseReadStandinRep, AFailingReplicaIsPassedOver) {
  const uint64_t chunk = OpenAndAlloc(kRepPool);
  ASSERT_NE(chunk, 0u);
  const std::string data = Bytes(kChunkLen, 5), meta = Bytes(kChunkLen >> 6, 6);
  Write(chunk, data, meta, 5 * kUnit);
  const std::vector<uint32_t> vdisks = Vdisks(kRepPool, chunk, 3);
  StartCore(kShortTimeoutMs, true);
  PoolInfo info;
  ASSERT_EQ(core_->OpenPool(kRepPool, &info), 0);
  ASSERT_EQ(store_->SetServerGone(vdisks[0], true), "");
  const int64_t before = store_->CallCount("sparse_read");
  ExpectSparseReadBack(chunk, kFixed, data, meta);
  EXPECT_EQ(store_->CallCount("sparse_read") - before, 1) << "the gone server received nothing";
  // Metas per segment hold exactly when every segment is of whole 64-byte
  // units: the replica's metas follow its data back to back.
  ExpectSparseReadBack(chunk, Seeded(47, 40, kChunkLen, 64), data, meta);
  store_->SetReplyCode("sparse_read", 12118, 1);  // the second replica fails too
  ExpectSparseReadBack(chunk, kFixed, data, meta);
}

// Sparse shard reads have no data-path form: a core whose normal reads
// take the data path still reads them over the RPC layer.
TEST_F(PoolSparseReadStandinRep, ADataPathCoreReadsOverTheRPCLayer) {
  const uint64_t ec_chunk = OpenAndAlloc(kEC42Pool);
  const uint64_t rep_chunk = OpenAndAlloc(kRepPool);
  const std::string data = Bytes(kChunkLen, 9), meta = Bytes(kChunkLen >> 6, 10);
  Write(ec_chunk, data, meta, 6 * kUnit);
  Write(rep_chunk, data, meta, 6 * kUnit);
  const std::vector<uint32_t> vdisks = Vdisks(kEC42Pool, ec_chunk, 6);
  StartCore(kShortTimeoutMs, false);
  PoolInfo info;
  ASSERT_EQ(core_->OpenPool(kEC42Pool, &info), 0);
  ASSERT_EQ(core_->OpenPool(kRepPool, &info), 0);
  const int64_t before = store_->CallCount("sparse_read");
  ExpectSparseReadBack(rep_chunk, kFixed, data, meta);
  ExpectSparseReadBack(ec_chunk, kFixed, data, meta);
  // A failing data shard: the stage-3 retry goes over the RPC layer too.
  ASSERT_EQ(store_->SetServerGone(vdisks[1], true), "");
  ExpectSparseReadBack(ec_chunk, kFixed, data, meta);
  Quiesce();  // the stage-3 reply after the early decode
  EXPECT_EQ(store_->CallCount("sparse_read") - before, 1 + 4 + 3 + 5);
  EXPECT_TRUE(test::FakeNetwork::Get().Sends().empty()) << "nothing took the data path";
}

}  // namespace
}  // namespace zelbo::tolm::store::cc::sparse_standin
