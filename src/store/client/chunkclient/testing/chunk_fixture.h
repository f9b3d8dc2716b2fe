// A started core with no reachable master, a map loaded from fixture
// answers and its append sends recorded: the ground of the chunk object
// and backend tests.
//
// Pool 1 (replicated, 3 copies, stripe unit 4096, chunks of at most kMaxLen
// bytes, 4 PGs of which 2 are in the map): PG 0 on vdisks 11, 12, 13; PG 1
// on 11 and 12 only. Pool 3: erasure-coded (k 2, m 1, stripe unit 4096),
// PG 0 on vdisks 31, 32, 33. Pool 4: replicated, 4 copies, PG 0 with vdisks
// 21, 22, 23 at positions 0, 1, 3 (position 2 has none).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/chunk_distribution/testing/cdmap_answers.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/chunkclient/testing/bounded_queue.h"
#include "store/client/chunkclient/testing/chunk_values.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "store/client/chunkclient/testing/fake_network.h"
#include "store/client/chunkclient/testing/fake_pool.h"
#include "store/client/chunkclient/testing/recording_sends.h"

namespace zelbo::tolm::store::cc::test {

namespace answers = ::zelbo::tolm::store::testing;

class ChunkFixture : public ::testing::Test {
 protected:
  static constexpr uint64_t kMaxLen = 16384;
  static constexpr uint32_t kRepPool = 1;
  static constexpr uint32_t kECPool = 3;
  // Chunks by the PG they fall in (sequence mod 4).
  static constexpr uint64_t kChunkPg0 = answers::ChunkId(kRepPool, 8);
  static constexpr uint64_t kChunkPg1 = answers::ChunkId(kRepPool, 9);
  static constexpr uint64_t kChunkPg2 = answers::ChunkId(kRepPool, 10);  // its PG is not in the map
  static constexpr uint32_t kGapPool = 4;
  static constexpr uint64_t kECChunkId = answers::ChunkId(kECPool, 4);

  void SetUp() override {
    FakeNetwork::Get().Reset();
    FakePools::Get().Reset();
    options_ = TestOptions(dead_.addresses());
    CoreEnv env;
    if (queue_capacity_ != 0) {
      env.make_queue = [cap = queue_capacity_](size_t) { return std::make_unique<BoundedQueue>(cap); };
    }
    core_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 3, /*use_brpc=*/false, std::move(env));
    ASSERT_EQ(core_->Init(&options_), 0);

    answers::Answer rep = answers::PoolAnswer(kRepPool, 5, 4, 2, {{3, 0}});
    rep.mutable_cdmap()->mutable_pool()->set_chunk_size(kMaxLen);
    rep.mutable_cdmap()->mutable_pool()->mutable_protect_table(0)->mutable_protect_level(0)->set_stripe_unit_size(4096);
    answers::AddPg(rep, 0, {11, 12, 13});
    answers::AddPg(rep, 1, {11, 12});
    ASSERT_TRUE(core_->NotifyCDMapChanged(&rep));

    answers::Answer gap = answers::PoolAnswer(kGapPool, 7, 1, 1, {{4, 0}});
    answers::Pg* pg = answers::AddPg(gap, 0);
    for (auto [vdisk, pos] : {std::pair{21u, 0u}, {22u, 1u}, {0u, 2u}, {23u, 3u}}) {
      answers::AddShard(pg->mutable_init_set(), vdisk, pos, 7);
      answers::AddShard(pg->mutable_auth_set(), vdisk, pos, 7);
    }
    ASSERT_TRUE(core_->NotifyCDMapChanged(&gap));

    answers::Answer ec = answers::PoolAnswer(kECPool, 6, 4, 1, {{2, 1}});
    ec.mutable_cdmap()->mutable_pool()->set_chunk_size(kMaxLen);
    ec.mutable_cdmap()->mutable_pool()->mutable_protect_table(0)->mutable_protect_level(0)->set_stripe_unit_size(4096);
    answers::AddPg(ec, 0, {31, 32, 33});
    ASSERT_TRUE(core_->NotifyCDMapChanged(&ec));

    core_->cs_client()->set_append_seam(&sends_);
    pool_ = core_->GetPool(kRepPool);
  }
  void TearDown() override {
    FakePools::Get().Reset();
    core_.reset();
  }

  // Runs the core's queued jobs until none is left.
  void Drain() {
    while (core_->ProcessCompletion(16) != 0) {
    }
  }

  // Set before SetUp: the core's job queues take at most this many tasks
  // (0: the lock-free queues).
  size_t queue_capacity_ = 0;
  DeadAddresses dead_{1};
  ChunkClientOptions options_;
  std::unique_ptr<ChunkClientImpl> core_;
  Pool* pool_ = nullptr;
  RecordingSends sends_;
};

}  // namespace zelbo::tolm::store::cc::test
