// Reads through the real client and pool against the stand-in chunk store
// on loopback (chunk I/O over the RPC layer, short time-outs): a k 4, m 2
// chunk of three stripes and a tail read back whole and in pieces with
// shards down in each way a shard can be down, the k 2, m 1 pool's degraded
// cut, and a replicated read that finds its third replica.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/wait_until.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/pgbackend/pg_backend.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "store/client/chunkclient/testing/fake_network.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"

namespace zelbo::tolm::store::cc::read_standin {
namespace {

namespace cs = ::zelbo::tolm::tools::chunkstore;

constexpr uint32_t kRepPool = 1;
constexpr uint32_t kEC21Pool = 2;
constexpr uint32_t kEC42Pool = 3;
constexpr uint32_t kUnit = 4096;
constexpr int kNotEnoughShards = -12301;
// Shard calls of the writes and of reads that meet no slow shard may take
// long on a loaded machine; a shard that hangs or is gone is waited for
// the short time.
constexpr int64_t kLongTimeoutMs = 5000;
constexpr int64_t kShortTimeoutMs = 500;

// How a shard is down: out of the map, its server gone (calls fail at
// once) or its server holding every call (calls time out), while listed.
enum class Down { kMarked, kFailing, kHanging };

std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = static_cast<char>(rng() | 1);  // no zero bytes
  return s;
}

class ReadStandinBase : public ::testing::Test {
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
    StartCore(kLongTimeoutMs);
  }
  // A core whose shard calls time out after `timeout_ms`; the one before
  // goes first (a thread has one core).
  void StartCore(int64_t timeout_ms) {
    core_.reset();
    options_ = test::TestOptions({store_->master_address().as_str()});
    options_.use_brpc = true;
    options_.cs_rpc_timeout_ms = timeout_ms;
    options_.updatecdmap_intervel_ms = 50;
    core_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 3, /*use_brpc=*/true);
    ASSERT_EQ(core_->Init(&options_), 0);
  }
  void TearDown() override {
    if (store_ != nullptr) store_->ClearFaults();
    // Replies still due after an early decode (a slow shard's at its
    // time-out) come in before the core goes: its groups go with them.
    if (core_ != nullptr) {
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
    core_.reset();
    store_.reset();
  }

  uint64_t OpenAndAlloc(uint32_t pool_id) {
    PoolInfo info;
    EXPECT_EQ(core_->OpenPool(pool_id, &info), 0);
    std::vector<uint64_t> ids;
    EXPECT_EQ(core_->AllocChunk(pool_id, 1, &ids), 0);
    return ids.empty() ? 0 : ids[0];
  }
  // Appends in pieces of at most a stripe and a half, so that stripes are
  // completed across appends and the tail stays replicated.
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
  // vdisk (= server) of each shard index of the chunk's group.
  std::vector<uint32_t> Vdisks(uint32_t pool_id, uint64_t chunk, size_t n) {
    std::vector<uint32_t> out(n, 0);
    PGBackend* b = Backend(pool_id, chunk);
    EXPECT_NE(b, nullptr);
    if (b != nullptr) {
      for (const ShardInfoS& s : b->active_shards()) out.at(s.shard_idx) = s.vdisk_id;
    }
    return out;
  }
  // Polls the core until its view of the chunk's group has `n` active shards.
  bool WaitActive(uint32_t pool_id, uint64_t chunk, size_t n) {
    return common::test::WaitUntil([&] {
      core_->ProcessCompletion(16);
      PGBackend* b = Backend(pool_id, chunk);
      return b != nullptr && b->active_shards().size() == n;
    });
  }

  std::unique_ptr<cs::StandinChunkStore> store_;
  ChunkClientOptions options_;
  std::unique_ptr<ChunkClientImpl> core_;
};

// One read of the table and what it must give back.
struct Piece {
  uint32_t offset, length;
  bool meta_only;
};

// Three stripes (W 16384) and an 8192-byte tail.
constexpr uint32_t kChunkLen = 3 * 4 * kUnit + 2 * kUnit;
const std::vector<Piece> kPieces = {
    {0, kChunkLen, false},              // whole, with metas
    {0, kChunkLen, true},               // metas only
    {4096, 8192, false},                // aligned, one stripe
    {12288, 16384, false},              // aligned, across a stripe boundary
    {100, 5000, false},                 // unaligned, stage 1 when its shards are up
    {10000, 30000, false},              // unaligned, across stripes
    {45000, kChunkLen - 45000, false},  // into the tail to the end
    {49152, 8192, false},               // the tail alone
};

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

class PoolReadStandin : public ReadStandinBase, public ::testing::WithParamInterface<DownCase> {
 protected:
  void SetUp() override {
    ReadStandinBase::SetUp();
    if (HasFatalFailure()) return;
    chunk_ = OpenAndAlloc(kEC42Pool);
    ASSERT_NE(chunk_, 0u);
    data_ = Bytes(kChunkLen, 7);
    meta_ = Bytes(kChunkLen >> 6, 8);
    Write(chunk_, data_, meta_, 6 * kUnit);
    vdisks_ = Vdisks(kEC42Pool, chunk_, 6);
  }

  void TakeDown(const DownCase& c) {
    if (c.how != Down::kMarked) {
      // Reads from here on meet a shard that answers only at its time-out.
      StartCore(kShortTimeoutMs);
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

  void ExpectPiecesReadBack() {
    for (const Piece& p : kPieces) {
      SCOPED_TRACE("offset " + std::to_string(p.offset) + " length " + std::to_string(p.length) +
                   (p.meta_only ? " metas only" : ""));
      common::IOSlice data, meta;
      ASSERT_EQ(core_->ReadChunk(chunk_, p.offset, p.length, p.meta_only, &data, &meta), 0);
      const bool blocks = p.offset % 4096 == 0 && p.length % 4096 == 0;
      EXPECT_EQ(data.to_string(), p.meta_only ? "" : data_.substr(p.offset, p.length));
      EXPECT_EQ(meta.to_string(), blocks ? meta_.substr(p.offset >> 6, p.length >> 6) : "");
    }
  }

  uint64_t chunk_ = 0;
  std::string data_, meta_;
  std::vector<uint32_t> vdisks_;
};

TEST_P(PoolReadStandin, BytesAndMetasReadBackAsWritten) {
  TakeDown(GetParam());
  ExpectPiecesReadBack();
}

std::vector<DownCase> DownCases() {
  std::vector<DownCase> out = {{Down::kMarked, {}}};
  for (Down how : {Down::kMarked, Down::kFailing, Down::kHanging}) {
    for (uint32_t i = 0; i < 6; ++i) out.push_back({how, {i}});
    out.push_back({how, {0, 2}});  // two data shards
    out.push_back({how, {1, 5}});  // a data and a code shard
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Shards, PoolReadStandin, ::testing::ValuesIn(DownCases()),
                         [](const auto& info) { return Name(info.param); });

using PoolReadStandinRefusal = PoolReadStandin;

TEST_F(PoolReadStandinRefusal, ThreeShardsOutOfTheMapLeaveTooFewToRead) {
  TakeDown({Down::kMarked, {0, 3, 4}});
  common::IOSlice data, meta;
  data.append("kept");
  EXPECT_EQ(core_->ReadChunk(chunk_, 0, kChunkLen, false, &data, &meta), kNotEnoughShards);
  EXPECT_EQ(data.to_string(), "kept");
}

using PoolReadStandinSmall = ReadStandinBase;

// k 2, m 1 (W 8192) with data shard 1 down: a full-stripe read of stripe 1
// rebuilt and cut from 1808 for the 5000 bytes at 10000.
TEST_F(PoolReadStandinSmall, ADegradedReadIsCutToItsRange) {
  const uint64_t chunk = OpenAndAlloc(kEC21Pool);
  const std::string data = Bytes(5 * 8192 + 4096, 3), meta = Bytes((5 * 8192 + 4096) >> 6, 4);
  Write(chunk, data, meta, 12288);
  auto* ec = dynamic_cast<ECBackend*>(Backend(kEC21Pool, chunk));
  ASSERT_NE(ec, nullptr);
  MockDownSettings down;
  down.shards = {1};
  ec->set_mock_down(down);
  const int64_t reads = store_->CallCount("read");
  common::IOSlice d, m;
  ASSERT_EQ(core_->ReadChunk(chunk, 10000, 5000, false, &d, &m), 0);
  EXPECT_EQ(d.to_string(), data.substr(10000, 5000));
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(store_->CallCount("read") - reads, 2) << "one full-stripe plan of shards 0 and 2";
}

TEST_F(PoolReadStandinSmall, AReplicatedReadFindsTheReplicaThatAnswers) {
  const uint64_t chunk = OpenAndAlloc(kRepPool);
  const std::string data = Bytes(3 * kUnit, 5), meta = Bytes(3 * kUnit >> 6, 6);
  Write(chunk, data, meta, 3 * kUnit);
  const std::vector<uint32_t> vdisks = Vdisks(kRepPool, chunk, 3);
  StartCore(kShortTimeoutMs);
  PoolInfo info;
  ASSERT_EQ(core_->OpenPool(kRepPool, &info), 0);
  ASSERT_EQ(store_->SetServerGone(vdisks[0], true), "");
  store_->SetReplyCode("read", 12118, 1);  // the second replica's read fails
  common::IOSlice d, m;
  const int64_t reads = store_->CallCount("read");
  ASSERT_EQ(core_->ReadChunk(chunk, 0, 3 * kUnit, false, &d, &m), 0);
  EXPECT_EQ(d.to_string(), data);
  EXPECT_EQ(m.to_string(), meta);
  EXPECT_EQ(store_->CallCount("read") - reads, 2) << "the gone server received nothing";
}

}  // namespace
}  // namespace zelbo::tolm::store::cc::read_standin
