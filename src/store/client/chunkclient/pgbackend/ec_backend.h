// The backend of an erasure-coded placement group: k data shards and m
// code shards per stripe. It splits appends over the shards and encodes
// every stripe they complete, plans normal reads (partial, full stripe,
// all shards) and sparse reads, and cuts the caller's bytes out of the
// assembled stripes. The read completion (combining the shards' replies,
// decoding what missing shards held, the tail) is in ec_backend_read.cc.
//
// Layout on the shards, with unit U and stripe width W = k * U: chunk byte
// o lies in stripe s = o / W on data shard (o % W) / U at shard offset
// s * U + (o % W) % U; code shards hold the parity of stripe s at s * U.
// The incomplete last stripe has no parity: its units go to their data
// shards and every code shard keeps all its bytes as a temporary extent.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "common/erasure_code/erasure_code.h"
#include "store/client/chunkclient/pgbackend/pg_backend.h"

namespace zelbo::tolm::common {
class IOSlice;
}

namespace zelbo::tolm::store::cc {

class ChunkCore;
class ECChunkGroupIORequest;
class ECChunkGroupSparseIORequest;
struct ReadSegment;

// The two read families of the completion steps: a normal read's group and
// its shard requests, a sparse read's group and its shard requests.
template <typename Group>
struct ECReadFamily;
template <>
struct ECReadFamily<ECChunkGroupIORequest> {
  using Req = SingleChunkIORequest;
};
template <>
struct ECReadFamily<ECChunkGroupSparseIORequest> {
  using Req = SparseChunkIORequest;
};
template <typename Group>
using ECReadReq = typename ECReadFamily<Group>::Req;
// Usable replies by shard index.
template <typename Group>
using ECResponses = std::map<uint32_t, ECReadReq<Group>*>;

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
  ECBackend(ChunkPool* pool, common::ErasureCodeInterfaceRef ec_impl, uint16_t data_shard_cnt, uint32_t stripe_unit);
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
  ChunkGroupIORequest* GenerateChunkIORequest(AioAppendChunkContext* ctx, ChunkAppendState* chunk) override;
  // The first plan of a sparse read (the pool checked the segments): stage
  // 2 over the codec's minimum set of the available shards (the k data
  // shards when all are up). Null with fewer than k shards available, or
  // for segments whose stripes end past 2^32.
  ChunkGroupSparseIORequest* GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) override;
  // A sparse group of `stage` reading the segments' whole stripes from each
  // of `shards` (ascending; each must be in the active shard list), every
  // shard the same read segments. Never null.
  ECChunkGroupSparseIORequest* GenerateFullStripeSparseReadRequest(AioSparseReadChunkContext* ctx,
                                                                   const std::set<int>& shards, uint16_t stage);
  uint32_t GetStripeWidth() override { return sinfo_.get_stripe_width(); }
  // A data shard holds at most len / k + 2 units of an append, a code shard
  // its parity and the replicated tail: at most len / k + a unit + a
  // stripe, the bound used.
  uint32_t MaxAppendLength(uint32_t message_bound) const override;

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

  // ---- Read completion (ec_backend_read.cc) ----
  // Each step below is one template with two instances, Group being
  // ECChunkGroupIORequest (normal reads) or ECChunkGroupSparseIORequest
  // (sparse reads), and Req the family's shard request. Every step appends
  // to the caller's data and meta slices and never clears them. Shard
  // replies are peer input: a reply that breaks the reply layout (metas that
  // do not match its data, metas on a partial unit, an extent length longer
  // than the reply or a coded part that is not whole units) is treated as a
  // failed shard, never as a reason to stop the process. The meta output
  // never loses step with the data: when a stripe's metas cannot be had, no
  // later metas are appended.
  //
  // Stage 1 of a normal read: the data shards' replies in range order; a
  // short reply ends the collection after its bytes. Always 0.
  int CollectPartialReadData(ECChunkGroupIORequest* group_req, common::IOSlice* data, common::IOSlice* meta);
  // Stage 2: combine (no code shard), decode (k usable with a code shard)
  // or, with fewer than k usable, DecodeInRepLess; -12301 when that serves
  // nothing, else 0 (a decode that stopped early shows as short outputs).
  template <typename Group>
  int CollectFullStripeData(Group* group_req, common::IOSlice* data, common::IOSlice* meta);
  // Stage 3 (any other stage): every usable reply, stripe by stripe, then
  // the tail. Always 0; also without a code shard in the plan.
  template <typename Group>
  int CollectAllShardsReadData(Group* group_req, common::IOSlice* data, common::IOSlice* meta);

  // Stage 2 without a code shard: the k data shards' units interleaved.
  template <typename Group>
  void CombineShardsData(Group* group_req, common::IOSlice* data, common::IOSlice* meta);
  // Stage 2 with fewer than k usable replies: a code shard's extent when
  // its reply is the extent alone, else the leading whole units the data
  // shards delivered. True when anything was appended.
  template <typename Group>
  bool DecodeInRepLess(Group* group_req, const ECResponses<Group>& responses, bool have_code_shard,
                       ECReadReq<Group>* extent_rsp, common::IOSlice* data, common::IOSlice* meta);
  // Stage 2 reply choice: the usable replies (the first of one index),
  // whether a code shard is among them and the code shard with the fewest
  // coded bytes (the first of equals), whose extent ends the read.
  template <typename Group>
  void CollectResponseToDecode(Group* group_req, ECResponses<Group>* responses, bool* have_code_shard,
                               ECReadReq<Group>** extent_rsp);
  // Stage 2 decode of the extent reply's coded stripes, then its extent.
  template <typename Group>
  void DecodeShardsData(Group* group_req, common::IOSlice* data, common::IOSlice* meta, ECResponses<Group>* responses,
                        ECReadReq<Group>* extent_rsp);
  // Stage 3 reply choice: every usable reply, the first of one index.
  template <typename Group>
  void SellectResponseToDecode(Group* group_req, ECResponses<Group>* responses);
  // Stage 3 stripe walk: each planned stripe from the first k replies (in
  // shard order) that hold it, copied when they are the data shards, else
  // decoded; the first stripe fewer than k hold starts the tail.
  template <typename Group>
  void ConstructStripesData(Group* group_req, ECResponses<Group>& responses, common::IOSlice* data,
                            common::IOSlice* meta);
  // One stripe from k replies with a code shard among them: 0 or -5.
  template <typename Req>
  int DecodeStripeData(std::vector<Req*>& rsps, uint32_t stripe, std::set<int>& want, void* data_base, void* meta_base,
                       common::IOSlice* data, common::IOSlice* meta);
  // Stripe `stripe` of k replies rebuilt in the work area (U-byte data
  // slots at data_base, MU-byte meta slots at meta_base, by shard index) and
  // appended: whole data units and whole meta units. -5 when a reply is too
  // short for the stripe or the codec fails.
  template <typename Req>
  int DecodeInEC(const std::map<uint32_t, Req*>& responses, uint32_t stripe, const std::set<int>& want, void* data_base,
                 void* meta_base, common::IOSlice* data, common::IOSlice* meta);
  template <typename Req>
  int DecodeInEC(std::vector<Req*>& rsps, uint32_t stripe, const std::set<int>& want, void* data_base, void* meta_base,
                 common::IOSlice* data, common::IOSlice* meta);
  // Unit `stripe` of the k data shards' replies (rsps[j] from shard j).
  template <typename Req>
  void CombineStripeData(std::vector<Req*>& rsps, uint32_t stripe, common::IOSlice* data, common::IOSlice* meta);
  // The tail from planned stripe `stripe`: the consecutive data shards from
  // shard 0, or a code shard's extent that starts there when it is longer.
  template <typename Req>
  void CombineTailData(const std::map<uint32_t, Req*>& responses, uint32_t stripe, common::IOSlice* data,
                       common::IOSlice* meta);
  // Rebuilds the missing wanted units (`available` null for them) into
  // `dest` and appends the k data units from dest[0] to *out; the codec's
  // result.
  int Decode(const std::set<int>& want, const std::vector<void*>& available, std::vector<void*>* dest,
             common::IOSlice* out, uint32_t size);

  const StripeInfo& sinfo() const { return sinfo_; }
  uint32_t GetDataShardCnt() const { return sinfo_.data_shard_cnt; }
  const common::ErasureCodeInterfaceRef& ec_impl() const { return ec_impl_; }

  // Tests only.
  void set_mock_down(const MockDownSettings& s) { mock_down_ = s; }
  // Allocation `nth` (from 0) of the next append that needs buffers fails:
  // the scratch stripe (if any) comes first, then each code-shard area.
  void fail_alloc_for_test(int nth) { fail_alloc_ = nth; }
  // The next decode work area of a read completion cannot be had.
  void fail_decode_alloc_for_test() { fail_decode_alloc_ = true; }
  // Decode work areas the read completions allocated so far.
  uint32_t decode_areas_made() const { return decode_areas_made_; }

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
  // The core whose buffer counts and latency windows a read completion
  // feeds: the pool's, else the thread's (null in bare tests).
  ChunkCore* ReadCore() const;
  SingleChunkIORequest* NewReadRequest(const AioReadChunkContext* ctx, int shard, uint32_t off, uint32_t len,
                                       bool metas) const;

  common::ErasureCodeInterfaceRef ec_impl_;
  StripeInfo sinfo_;
  uint64_t ec_encode_time_ns_ = 0;
  uint64_t ec_decode_time_ns_ = 0;
  uint64_t new_req_time_ns_ = 0;
  MockDownSettings mock_down_;
  int fail_alloc_ = -1;
  bool fail_decode_alloc_ = false;
  uint32_t decode_areas_made_ = 0;
};

}  // namespace zelbo::tolm::store::cc
