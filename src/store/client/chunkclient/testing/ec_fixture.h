// The chunk fixture plus an erasure-coded pool 5 (k 4, m 2, stripe unit
// 4096, chunks of up to 64 MiB, 2 PGs): PG 0 on vdisks 51 to 56, PG 1 on
// 51 to 55 (shard 5 missing), and PG 0's backend.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/testing/chunk_fixture.h"

namespace zelbo::tolm::store::cc::test {

class ECFixture : public ChunkFixture {
 protected:
  static constexpr uint32_t kU = 4096;
  static constexpr uint32_t kK = 4;
  static constexpr uint32_t kM = 2;
  static constexpr uint32_t kN = kK + kM;
  static constexpr uint32_t kW = kK * kU;
  static constexpr uint32_t kPool = 5;
  static constexpr uint64_t kMax = 64u << 20;
  static constexpr uint64_t kChunk = answers::ChunkId(kPool, 2);       // PG 0
  static constexpr uint64_t kShortChunk = answers::ChunkId(kPool, 3);  // PG 1

  void SetUp() override {
    ChunkFixture::SetUp();
    answers::Answer a = answers::PoolAnswer(kPool, 9, 2, 2, {{kK, kM}});
    a.mutable_cdmap()->mutable_pool()->set_chunk_size(kMax);
    a.mutable_cdmap()->mutable_pool()->mutable_protect_table(0)->mutable_protect_level(0)->set_stripe_unit_size(kU);
    answers::AddPg(a, 0, {51, 52, 53, 54, 55, 56});
    answers::AddPg(a, 1, {51, 52, 53, 54, 55});
    ASSERT_TRUE(core_->NotifyCDMapChanged(&a));
    ec_pool_ = core_->GetPool(kPool);
    std::vector<ProtectLevel>* levels = nullptr;
    const uint32_t cnt = core_->cdmap()->GetProtectInfoByPGId(PgIdOf(kPool, 0), &levels);
    backend_ = dynamic_cast<ECBackend*>(ec_pool_->GetPGBackend(PgIdOf(kPool, 0), levels, cnt));
    ASSERT_NE(backend_, nullptr);
  }

  Pool* ec_pool_ = nullptr;
  ECBackend* backend_ = nullptr;
};

}  // namespace zelbo::tolm::store::cc::test
