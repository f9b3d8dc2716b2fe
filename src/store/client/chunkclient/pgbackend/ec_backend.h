// The backend of an erasure-coded placement group: k data shards and m
// code shards per stripe. Here: the codec, the stripe geometry and the
// shard view; the append, read and sparse-read plans and the read
// completion are not available yet and refuse (null, -12305).
#pragma once

#include <cstdint>

#include "common/erasure_code/erasure_code.h"
#include "store/client/chunkclient/pgbackend/pg_backend.h"

namespace zelbo::tolm::store::cc {

// The stripe geometry of an erasure-coded group.
struct StripeInfo {
  uint16_t data_shard_cnt = 0;  // k
  uint8_t footer_order = kFooterOrder;
  uint32_t stripe_unit = 0;   // bytes of one data shard in one stripe
  uint32_t stripe_width = 0;  // k * stripe_unit
  uint32_t meta_unit = 0;     // stripe_unit >> 6

  uint32_t get_stripe_width() const { return stripe_width; }
};

class ECBackend : public PGBackend {
 public:
  // `stripe_unit` must be a non-zero multiple of 64 (PGBackend::Create
  // refuses others).
  ECBackend(Pool* pool, common::ErasureCodeInterfaceRef ec_impl, uint16_t data_shard_cnt, uint32_t stripe_unit);
  ~ECBackend() override;

  int ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* req) override;
  int ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* req) override;
  ChunkGroupIORequest* GenerateChunkIORequest(AioReadChunkContext* ctx) override;
  ChunkGroupIORequest* GenerateChunkIORequest(AioAppendChunkContext* ctx, Chunk* chunk) override;
  ChunkGroupSparseIORequest* GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) override;
  uint32_t GetStripeWidth() override { return sinfo_.get_stripe_width(); }

  const StripeInfo& sinfo() const { return sinfo_; }
  uint32_t GetDataShardCnt() const { return sinfo_.data_shard_cnt; }
  const common::ErasureCodeInterfaceRef& ec_impl() const { return ec_impl_; }

 private:
  common::ErasureCodeInterfaceRef ec_impl_;
  StripeInfo sinfo_;
  uint64_t ec_encode_time_ns_ = 0;
  uint64_t ec_decode_time_ns_ = 0;
  uint64_t new_req_time_ns_ = 0;
};

}  // namespace zelbo::tolm::store::cc
