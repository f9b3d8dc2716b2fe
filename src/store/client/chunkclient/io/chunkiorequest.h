// Group requests of chunk I/O: one read, append or sparse read fanned out
// to the shards of the chunk's placement group. A group owns the per-shard
// records added to it (chunk_server_client.h) and deletes them, each
// through its own destructor, when it is deleted. Exactly one party deletes
// a group: the reply handler that completes the operation, or the entry
// that gives up before sending.
//
// Groups are made, counted and deleted on the thread of their pool's core
// only; nothing here is locked.
#pragma once

#include <cstdint>
#include <vector>

#include "store/client/common/chunkserverclient/chunk_server_client.h"

namespace zelbo::tolm::store::cc {

// Shard request kinds (`GetReqType`).
constexpr uint8_t kReplicaReq = 1;
constexpr uint8_t kECDataShardReq = 2;
constexpr uint8_t kECCodeShardReq = 3;

// Read stages of an erasure-coded read.
constexpr uint16_t kReadStagePartial = 1;
constexpr uint16_t kReadStageFullStripe = 2;
constexpr uint16_t kReadStageAllShards = 3;

// The group of shard requests of one append or normal read.
class ChunkGroupIORequest {
 public:
  ChunkGroupIORequest() = default;
  ChunkGroupIORequest(uint32_t op, uint64_t chunk_id) : op_(op), chunk_id_(chunk_id) {}
  virtual ~ChunkGroupIORequest();
  ChunkGroupIORequest(const ChunkGroupIORequest&) = delete;
  ChunkGroupIORequest& operator=(const ChunkGroupIORequest&) = delete;

  virtual bool IsSuccess() const = 0;

  // Takes `req` over: it gets its position (the count before) and its group.
  void AddSingleChunkIORequest(SingleChunkIORequest* req);
  // The request at `i`; an index out of range stops the process.
  SingleChunkIORequest* GetSingleChunkIORequest(uint32_t i) const;

  uint32_t TotalCount() const { return total_cnt_; }
  bool IsFinished() const { return success_cnt_ + failed_cnt_ == total_cnt_; }
  bool IsInBatchs() const { return second_batch_pending_; }
  bool HaveCodeShard() const { return have_code_shard_; }
  bool IsCallback() const { return is_callback_; }

  uint32_t op_ = OP_READ;
  uint64_t chunk_id_ = 0;
  uint64_t max_latency_ns_ = 0;
  uint32_t total_cnt_ = 0;
  uint32_t success_cnt_ = 0;
  uint32_t failed_cnt_ = 0;
  uint32_t full_cnt_ = 0;  // failures that were -12107: nothing stored
  uint32_t not_exist_cnt_ = 0;
  uint32_t stripe_cnt_ = 0;
  uint32_t first_batch_cnt_ = 0;
  uint32_t need_cnt_ = 0;
  uint32_t data_shard_cnt_ = 0;
  uint16_t stage_ = 0;
  int32_t ret_ = 0;
  bool have_code_shard_ = false;
  bool second_batch_pending_ = false;
  bool is_callback_ = false;
  std::vector<SingleChunkIORequest*> sck_io_req_list_;
};

// Replicated read: every request must succeed.
class RepChunkGroupIORequest : public ChunkGroupIORequest {
 public:
  using ChunkGroupIORequest::ChunkGroupIORequest;
  bool IsSuccess() const override { return total_cnt_ == success_cnt_; }
};

// Erasure-coded read or append: an append needs every request, a read
// `need_cnt_` good replies.
class ECChunkGroupIORequest : public ChunkGroupIORequest {
 public:
  using ChunkGroupIORequest::ChunkGroupIORequest;
  bool IsSuccess() const override { return op_ != OP_READ ? total_cnt_ == success_cnt_ : success_cnt_ >= need_cnt_; }
};

// One context segment of an erasure-coded sparse read, over the
// stripe-aligned range [start_, end_) of `count_` stripes from `array_idx_`.
struct SegStripe {
  uint32_t array_idx_ = 0;
  uint32_t count_ = 0;
  uint32_t start_ = 0;
  uint32_t end_ = 0;
  ReadSegment* segment = nullptr;  // the caller's
};

// The group of one sparse read.
class ChunkGroupSparseIORequest {
 public:
  explicit ChunkGroupSparseIORequest(uint64_t chunk_id = 0) : chunk_id_(chunk_id) {}
  virtual ~ChunkGroupSparseIORequest();
  ChunkGroupSparseIORequest(const ChunkGroupSparseIORequest&) = delete;
  ChunkGroupSparseIORequest& operator=(const ChunkGroupSparseIORequest&) = delete;

  virtual bool IsSuccess() const = 0;

  // Takes `req` over; the creator sets its group.
  void AddSparseIORequest(SparseChunkIORequest* req);
  SparseChunkIORequest* GetSparseIORequest(uint32_t i) const;

  uint32_t SparseIORequestNum() const { return total_cnt_; }
  bool IsCallback() const { return is_callback_; }

  uint64_t chunk_id_ = 0;
  uint32_t total_cnt_ = 0;
  uint32_t success_cnt_ = 0;
  uint32_t failed_cnt_ = 0;
  uint32_t expected_len_ = 0;
  uint32_t read_len_ = 0;
  int32_t ret_ = 0;
  bool is_callback_ = false;
  std::vector<SparseChunkIORequest*> sparse_req_list_;
};

class RepChunkGroupSparseIORequest : public ChunkGroupSparseIORequest {
 public:
  using ChunkGroupSparseIORequest::ChunkGroupSparseIORequest;
  bool IsSuccess() const override { return total_cnt_ == success_cnt_; }
};

class ECChunkGroupSparseIORequest : public ChunkGroupSparseIORequest {
 public:
  using ChunkGroupSparseIORequest::ChunkGroupSparseIORequest;
  bool IsSuccess() const override { return success_cnt_ >= need_cnt_; }
  bool HaveCodeShardRequest() const { return have_code_shard_request_; }

  uint32_t not_exist_cnt_ = 0;
  uint32_t data_shard_cnt_ = 0;
  uint32_t need_cnt_ = 0;
  uint32_t stripe_cnt_ = 0;
  uint16_t stage_ = 0;
  bool have_code_shard_request_ = false;
  std::vector<SegStripe> seg_stripes_;
};

// The group of a shard request (null when it belongs to none).
inline ChunkGroupIORequest* GroupOf(const SingleChunkIORequest* req) {
  return static_cast<ChunkGroupIORequest*>(req->group_req);
}
inline ChunkGroupSparseIORequest* GroupOf(const SparseChunkIORequest* req) {
  return static_cast<ChunkGroupSparseIORequest*>(req->group_req);
}

}  // namespace zelbo::tolm::store::cc
