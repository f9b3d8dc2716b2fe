// A started core on a scripted chunk master, with maps loaded from fixture
// answers, its append sends recorded (and, when asked, answered): the
// ground of the pool's own tests, on the real pool.
//
// Pool 1 (replicated, 3 copies, stripe unit 4096, chunks of at most kMaxLen
// bytes, 8 PGs): PGs 0 and 1 on vdisks 11, 12, 13; PGs 2 to 5 on 21, 22,
// 23; PGs 6 and 7 are not in the map. Pool 3: erasure-coded, k 4, m 2, stripe unit
// 65536, PG 0 on vdisks 31 to 36.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/chunk_distribution/testing/cdmap_answers.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/chunkclient/testing/chunk_values.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "store/client/chunkclient/testing/fake_network.h"
#include "store/client/chunkclient/testing/recording_sends.h"
#include "store/client/common/chunkmasterclient/testing/scripted_chunk_master.h"

namespace zelbo::tolm::store::cc::test {

namespace answers = ::zelbo::tolm::store::testing;

// Records every append send; with `answer` set, each replica's send is
// answered with `code` through the core's queue, as a reply would come.
class AnsweringSends : public RecordingSends {
 public:
  int SendReplicaAppend(ReplicaChunkIORequest* replica, const common::IOSlice& data, const common::IOSlice& meta,
                        const LocalDiskAddress& target, AppendChunkCallback* cb) override {
    const int r = RecordingSends::SendReplicaAppend(replica, data, meta, target, cb);
    if (r == 0 && answer) core->ReceiveReplicaAppendReply(code, replica);
    return r;
  }
  ChunkClientImpl* core = nullptr;
  bool answer = false;
  int code = 0;
};

class PoolFixture : public ::testing::Test {
 protected:
  static constexpr uint64_t kMaxLen = 16384;
  static constexpr uint32_t kRepPool = 1;
  static constexpr uint32_t kECPool = 3;
  static constexpr uint32_t kPgCnt = 8;
  static constexpr uint32_t kAvailPgs = 6;
  // Chunks by the PG they fall in (sequence mod 8).
  static constexpr uint64_t kChunk = answers::ChunkId(kRepPool, 16);      // PG 0
  static constexpr uint64_t kChunkPg2 = answers::ChunkId(kRepPool, 18);   // PG 2
  static constexpr uint64_t kChunkNoPg = answers::ChunkId(kRepPool, 22);  // PG 6: not in the map
  static constexpr uint64_t kECChunk = answers::ChunkId(kECPool, 8);

  static uint32_t PgOf(uint32_t pool, uint32_t idx) { return (pool << 24) | idx; }

  void SetUp() override {
    FakeNetwork::Get().Reset();
    options_ = TestOptions({master_.address()});
    clock_offset_ns = 0;
    CoreEnv env;
    env.now_ns = [] { return CoreClockNow() + clock_offset_ns.load(); };
    AdjustEnv(env);
    core_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 3, /*use_brpc=*/false, std::move(env));
    ASSERT_EQ(core_->Init(&options_), 0);

    rep_ = answers::PoolAnswer(kRepPool, 5, kPgCnt, kAvailPgs, {{1, 2}});
    rep_.mutable_cdmap()->mutable_pool()->set_chunk_size(kMaxLen);
    rep_.mutable_cdmap()->mutable_pool()->mutable_protect_table(0)->mutable_protect_level(0)->set_protect_policy(
        ::store::PROTECT_POLICY_REP);
    rep_.mutable_cdmap()->mutable_pool()->mutable_protect_table(0)->mutable_protect_level(0)->set_stripe_unit_size(
        4096);
    for (uint32_t pg = 0; pg < kAvailPgs; ++pg) {
      if (pg < 2) {
        answers::AddPg(rep_, pg, {11, 12, 13});
      } else {
        answers::AddPg(rep_, pg, {21, 22, 23});
      }
    }
    ASSERT_TRUE(core_->NotifyCDMapChanged(&rep_));

    answers::Answer ec = answers::PoolAnswer(kECPool, 6, 4, 1, {{4, 2}});
    ec.mutable_cdmap()->mutable_pool()->set_chunk_size(kMaxLen);
    ec.mutable_cdmap()->mutable_pool()->mutable_protect_table(0)->mutable_protect_level(0)->set_stripe_unit_size(65536);
    answers::AddPg(ec, 0, {31, 32, 33, 34, 35, 36});
    ASSERT_TRUE(core_->NotifyCDMapChanged(&ec));

    sends_.core = core_.get();
    core_->cs_client()->set_append_seam(&sends_);
    pool_ = core_->GetPool(kRepPool);
  }
  void TearDown() override { core_.reset(); }
  // A fixture's own core environment (its job queues, say).
  virtual void AdjustEnv(CoreEnv& /*env*/) {}

  // Runs the core's queued jobs until none is left.
  void Drain() {
    while (core_->ProcessCompletion(16) != 0) {
    }
  }
  // Answers every replica of the latest append send with `code`.
  void AnswerLast(int code = 0) {
    ASSERT_FALSE(sends_.sends.empty());
    ReplicaChunkIORequest* req = sends_.sends.back().replica;
    const uint32_t n = req->expected_replies;
    for (uint32_t i = 0; i < n; ++i) core_->ReceiveReplicaAppendReply(code, req);
    Drain();
  }

  // Added to the core's clock: a test moves the core's time on with it.
  static inline std::atomic<uint64_t> clock_offset_ns{0};

  ScriptedChunkMaster master_;
  ChunkClientOptions options_;
  std::unique_ptr<ChunkClientImpl> core_;
  answers::Answer rep_;
  Pool* pool_ = nullptr;
  AnsweringSends sends_;
};

}  // namespace zelbo::tolm::store::cc::test
