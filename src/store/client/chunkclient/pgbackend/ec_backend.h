// The backend of an erasure-coded placement group: k data shards and m
// code shards per stripe. It splits appends over the shards and encodes
// every stripe they complete, plans normal reads (partial, full stripe,
// all shards) and sparse reads, and cuts the caller's bytes out of the
// assembled stripes. The read completion (decode) refuses (-12305) here.
//
// Layout on the shards, with unit U and stripe width W = k * U: chunk byte
// o lies in stripe s = o / W on data shard (o % W) / U at shard offset
// s * U + (o % W) % U; code shards hold the parity of stripe s at s * U.
// The incomplete last stripe has no parity: its units go to their data
// shards and every code shard keeps all its bytes as a temporary extent.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "common/erasure_code/erasure_code.h"
#include "store/client/chunkclient/pgbackend/pg_backend.h"

namespace zelbo::tolm::common {
class IOSlice;
}

namespace zelbo::tolm::store::cc {

class ECChunkGroupSparseIORequest;
struct ReadSegment;

// The stripe geometry of an erasure-coded group.
struct StripeInfo {
  uint16_t data_shard_cnt = 0;  // k
  uint8_t footer_order = kFooterOrder;
  uint32_t stripe_unit = 0;   // bytes of one data shard in one stripe
  uint32_t stripe_width = 0;  // k * stripe_unit
  uint32_t meta_unit = 0;     // stripe_unit >> 6

  uint32_t get_stripe_width() const { return stripe_width; }
};

// Shards a test wants treated as down by the read plans. Tests set it on
// a backend; nothing reads it from a configuration or a peer. The defaults
// exclude nothing.
struct MockDownSettings {
  uint32_t data_cnt = 0;    // data shards down
  uint32_t code_cnt = 0;    // code shards down
  std::vector<int> shards;  // ascending shard indexes down
  bool random = false;      // pick the counted shards with rand()
};

class ECBackend : public PGBackend {
 public:
  // `stripe_unit` must be a non-zero multiple of 64 (PGBackend::Create
  // refuses others).
  ECBackend(Pool* pool, common::ErasureCodeInterfaceRef ec_impl, uint16_t data_shard_cnt, uint32_t stripe_unit);
  ~ECBackend() override;

  int ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* req) override;
  int ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* req) override;
  // The first plan of a normal read: stage 1 when the read is shorter than
  // a stripe and its data shards are up, else stage 2 (exactly k shards)
  // or 3; null with fewer than k shards, or for a read of length 0 or one
  // that ends past 2^32.
  ChunkGroupIORequest* GenerateChunkIORequest(AioReadChunkContext* ctx) override;
  // The append split: data-shard requests (only shards that get bytes)
  // then all m code-shard requests. The chunk's caller checked the append
  // (offset at the written length, no append in flight, all n shards
  // active, metas only in whole units). Fills the writing caches with the
  // part that does not complete a stripe. Null only when a buffer cannot
  // be had; the writing caches are untouched then.
  ChunkGroupIORequest* GenerateChunkIORequest(AioAppendChunkContext* ctx, Chunk* chunk) override;
  ChunkGroupSparseIORequest* GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) override;
  uint32_t GetStripeWidth() override { return sinfo_.get_stripe_width(); }

  // Shard selection. True when the read is shorter than a stripe width;
  // *want gets the data shards that hold the range.
  bool GetWantToReadShards(const AioReadChunkContext* ctx, std::set<int>* want) const;
  // Every data shard.
  void GetWantToReadShards(std::set<int>* want) const;
  // The shards the mock-down settings take out; false when none.
  bool GetMockDownInfo(std::set<int>* down) const;
  // 0, -12301 (partial and a wanted shard down) or the codec's result.
  int GetMinAvailToReadShards(const std::set<int>& want, bool read_all, bool partial, std::set<int>* to_read) const;

  ChunkGroupIORequest* GeneratePartialReadRequest(AioReadChunkContext* ctx);
  ChunkGroupIORequest* GenerateFullStripeReadRequest(AioReadChunkContext* ctx, const std::set<int>& to_read);
  ChunkGroupIORequest* GenerateAllShardsReadRequest(AioReadChunkContext* ctx, const std::set<int>& to_read);
  // [start, end) widened to whole stripes, and their count.
  void GetReadBoundary(uint32_t start, uint32_t end, uint32_t* out_start, uint32_t* out_end,
                       uint32_t* stripe_cnt) const;
  // The caller's bytes (and metas) of a read of `stage` out of the
  // collected stripes (stage 1: the range itself).
  void FillAioData(AioReadChunkContext* ctx, const common::IOSlice& data, const common::IOSlice& meta,
                   uint16_t stage) const;

  // Sparse reads: the segments' places in the group's stripe array and the
  // per-shard read segments (runs of consecutive stripes) every shard reads.
  void GetSparseReadSegs(AioSparseReadChunkContext* ctx, ECChunkGroupSparseIORequest* group,
                         std::vector<ReadSegment>* read_segs) const;
  // Each segment's bytes out of the collected stripe array; stops at the
  // first short segment. Sets the group's delivered length.
  void FillAioData(AioSparseReadChunkContext* ctx, ECChunkGroupSparseIORequest* group, const common::IOSlice& data,
                   const common::IOSlice& meta) const;

  // Parity of n unit pointers (k data units first) of `length` bytes each.
  int Encode(std::vector<void*>* units, uint32_t length);

  const StripeInfo& sinfo() const { return sinfo_; }
  uint32_t GetDataShardCnt() const { return sinfo_.data_shard_cnt; }
  const common::ErasureCodeInterfaceRef& ec_impl() const { return ec_impl_; }

  // Tests only.
  void set_mock_down(const MockDownSettings& s) { mock_down_ = s; }
  // Allocation `nth` (from 0) of the next append that needs buffers fails:
  // the scratch stripe (if any) comes first, then each code-shard area.
  void fail_alloc_for_test(int nth) { fail_alloc_ = nth; }

 private:
  struct AppendWork;
  bool EncodeShards(AppendWork* w);
  void EncodeHead(AppendWork* w);
  void EncodeStripe(AppendWork* w, char* scratch, uint32_t data_off);
  void EncodeInRep(AppendWork* w, uint32_t data_off, uint32_t cached_len, bool use_areas);
  void PutParity(AppendWork* w, uint32_t shard, const char* unit, const char* meta_unit);
  // False when the test hook fails this allocation.
  bool AllocAllowed(AppendWork* w);
  ChunkGroupIORequest* StripeRead(AioReadChunkContext* ctx, const std::set<int>& to_read, uint16_t stage);
  SingleChunkIORequest* NewReadRequest(const AioReadChunkContext* ctx, int shard, uint32_t off, uint32_t len,
                                       bool metas) const;

  common::ErasureCodeInterfaceRef ec_impl_;
  StripeInfo sinfo_;
  uint64_t ec_encode_time_ns_ = 0;
  uint64_t ec_decode_time_ns_ = 0;
  uint64_t new_req_time_ns_ = 0;
  MockDownSettings mock_down_;
  int fail_alloc_ = -1;
};

}  // namespace zelbo::tolm::store::cc
