// Group requests of the control operations: delete, seal and query, one
// per-shard record (chunk_server_client.h) for every shard of the chunk's
// placement group. Made, counted and deleted on the thread of their pool's
// core only.
#pragma once

#include <cstdint>
#include <vector>

#include "store/client/common/chunkserverclient/chunk_server_client.h"

namespace zelbo::tolm::store::cc {

// A delete: the delete handler counts and decides, and deletes the group
// and each of its records itself.
struct ChunkGroupDeleteRequest {
  // Sets the record's group; the creator sets its index.
  void AddSingleChunkDeleteRequest(SingleChunkDeleteRequest* req);
  SingleChunkDeleteRequest* GetSingleChunkDeleteRequest(uint32_t i) const;

  uint64_t chunk_id_ = 0;
  uint32_t total_cnt_ = 0;
  uint32_t success_cnt_ = 0;  // -12117 (already deleted) counts here
  uint32_t failed_cnt_ = 0;
  int32_t ret_ = 0;
  std::vector<SingleChunkDeleteRequest*> sck_delete_req_list_;
};

// A seal: shards one at a time; `failed_cnt_` is the index of the next to
// try. The group deletes its records.
class ChunkGroupSealRequest {
 public:
  ChunkGroupSealRequest() = default;
  virtual ~ChunkGroupSealRequest();
  ChunkGroupSealRequest(const ChunkGroupSealRequest&) = delete;
  ChunkGroupSealRequest& operator=(const ChunkGroupSealRequest&) = delete;

  virtual bool IsSuccess() const { return success_cnt_ == total_cnt_; }

  // Sets the record's group; the creator sets its index.
  void AddSingleChunkSealRequest(SingleChunkSealRequest* req);
  SingleChunkSealRequest* GetSingleChunkSealRequest(uint32_t i) const;

  uint32_t TotalCount() const { return total_cnt_; }
  uint32_t FailedCount() const { return failed_cnt_; }
  bool SealZero() const { return seal_zero_; }

  uint64_t chunk_id_ = 0;
  bool seal_zero_ = false;
  uint32_t total_cnt_ = 0;
  uint32_t success_cnt_ = 0;
  uint32_t failed_cnt_ = 0;
  int32_t ret_ = 0;
  std::vector<SingleChunkSealRequest*> sck_seal_req_list_;
};

// A query: the first good answer wins; `failed_cnt_` is the index of the
// next shard to ask. The query handler deletes the group and its records.
struct ChunkGroupQueryRequest {
  // Sets the record's index (the count before) and group.
  void AddSingleChunkQueryRequest(SingleChunkQueryRequest* req);
  SingleChunkQueryRequest* GetSingleChunkQueryRequest(uint32_t i) const;

  uint64_t chunk_id_ = 0;
  uint32_t total_cnt_ = 0;
  uint32_t success_cnt_ = 0;
  uint32_t failed_cnt_ = 0;
  int32_t ret_ = 0;
  std::vector<SingleChunkQueryRequest*> sck_query_req_list_;
};

// Deletes every record of a delete or query group, then the group.
void DeleteGroupAndRequests(ChunkGroupDeleteRequest* group);
void DeleteGroupAndRequests(ChunkGroupQueryRequest* group);

}  // namespace zelbo::tolm::store::cc
