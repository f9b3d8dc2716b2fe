// The ground of the pool's read tests against the stand-in chunk store on
// loopback (chunk I/O over the RPC layer): the store with six servers and a
// k 4, m 2 pool beside its default ones, a core with long or short shard
// time-outs, writes in pieces and the ways a shard can be down.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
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
#include "store/client/common/inflight_calls.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"

namespace zelbo::tolm::store::cc::read_standin {

namespace cs = ::zelbo::tolm::tools::chunkstore;

inline constexpr uint32_t kRepPool = 1;
inline constexpr uint32_t kEC21Pool = 2;
inline constexpr uint32_t kEC42Pool = 3;
inline constexpr uint32_t kUnit = 4096;
inline constexpr int kNotEnoughShards = -12301;
// Shard calls of the writes and of reads that meet no slow shard may take
// long on a loaded machine; a shard that hangs or is gone is waited for
// the short time (a few seconds: the shards still up answer within it on a
// loaded machine).
inline constexpr int64_t kLongTimeoutMs = 5000;
inline constexpr int64_t kShortTimeoutMs = 4000;

// How a shard is down: out of the map, its server gone (calls fail at
// once) or its server holding every call (calls time out), while listed.
enum class Down { kMarked, kFailing, kHanging };

inline std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = static_cast<char>(rng() | 1);  // no zero bytes
  return s;
}

struct DownCase {
  Down how;
  std::vector<uint32_t> shards;  // shard indexes down
};

inline std::string Name(const DownCase& c) {
  if (c.shards.empty()) return "none_down";
  std::string name = c.how == Down::kMarked ? "marked" : c.how == Down::kFailing ? "failing" : "hanging";
  for (uint32_t s : c.shards) name += "_" + std::to_string(s);
  return name;
}
inline void PrintTo(const DownCase& c, std::ostream* os) { *os << Name(c); }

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
  // A core whose shard calls time out after `timeout_ms`, its normal reads
  // over the RPC layer (`rpc`) or the data path; the one before goes first
  // (a thread has one core), once its replies still due are in.
  void StartCore(int64_t timeout_ms, bool rpc = true) {
    Quiesce();
    core_.reset();
    ChunkClientOptions::GetInstance()->use_brpc = rpc;
    // Master calls are not what a case meets slowly: the long time-out.
    options_ = test::TestOptions({store_->master_address().as_str()}, kLongTimeoutMs);
    options_.use_brpc = rpc;
    options_.cs_rpc_timeout_ms = timeout_ms;
    options_.updatecdmap_intervel_ms = 50;
    core_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 3, rpc);
    ASSERT_EQ(core_->Init(&options_), 0);
  }
  // Replies still due after an early decode (a slow shard's at its
  // time-out) come in: their groups go with them. The core is quiet once no
  // RPC call is in flight and a poll after that finds nothing to run; a
  // quiet spell would never come, as the map is asked for every 50 ms.
  void Quiesce() {
    if (core_ == nullptr) return;
    using std::chrono::steady_clock;
    const auto poll = [&] {
      const int32_t ran = core_->ProcessCompletion(16);
      if (ran == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      return ran;
    };
    if (options_.cs_rpc_timeout_ms == kShortTimeoutMs && !options_.use_brpc) {
      // A hanging shard's call ends at its time-out; one over the data path
      // is no RPC call in flight: wait the time-out out. Calls over the RPC
      // layer are counted in flight, which the loop below waits for.
      const auto until = steady_clock::now() + std::chrono::milliseconds(kShortTimeoutMs + 500);
      while (steady_clock::now() < until) poll();
    }
    const auto limit = steady_clock::now() + std::chrono::seconds(10);
    while (steady_clock::now() < limit) {
      const bool idle = core_->inflight_calls()->in_flight() == 0;
      if (poll() == 0 && idle) break;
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

  // Takes the shards of `c` down, by their vdisks (index = shard index).
  // Hanging shards are met with the short time-out, by a core that has
  // `pool_id` open again; a gone server fails its calls at once, so the
  // shards still up keep the long one (a loaded machine may be slow).
  void TakeShardsDown(const DownCase& c, uint32_t pool_id, uint64_t chunk, const std::vector<uint32_t>& vdisks) {
    if (c.how == Down::kHanging) {
      StartCore(kShortTimeoutMs);
      PoolInfo info;
      ASSERT_EQ(core_->OpenPool(pool_id, &info), 0);
    }
    for (uint32_t idx : c.shards) {
      const uint32_t v = vdisks.at(idx);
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
      ASSERT_TRUE(WaitActive(pool_id, chunk, vdisks.size() - c.shards.size())) << "the map followed";
    }
  }

  std::unique_ptr<cs::StandinChunkStore> store_;
  ChunkClientOptions options_;
  std::unique_ptr<ChunkClientImpl> core_;
};

}  // namespace zelbo::tolm::store::cc::read_standin
