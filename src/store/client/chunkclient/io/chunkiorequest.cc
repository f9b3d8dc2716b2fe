/*
 * Keeps shard requests in the order they were added and deletes them with their group, so each
 * must come from new and belong to one group.
 */
#include "store/client/chunkclient/io/chunkiorequest.h"

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

ChunkGroupIORequest::~ChunkGroupIORequest() {
  for (SingleChunkIORequest*& req : sck_io_req_list_) {
    delete req;
    req = nullptr;
  }
  chunk_id_ = 0;
  total_cnt_ = 0;
  success_cnt_ = 0;
  failed_cnt_ = 0;
  not_exist_cnt_ = 0;
}

void ChunkGroupIORequest::AddSingleChunkIORequest(SingleChunkIORequest* req) {
  // Read before the increment, so the first request gets 0 and the third 2, the same positions
  // GetSingleChunkIORequest takes.
  req->index = total_cnt_;
  req->group_req = this;
  sck_io_req_list_.push_back(req);
  ++total_cnt_;
}

SingleChunkIORequest* ChunkGroupIORequest::GetSingleChunkIORequest(uint32_t i) const {
  TOLM_ASSERT(i < sck_io_req_list_.size());
  return sck_io_req_list_[i];
}

ChunkGroupSparseIORequest::~ChunkGroupSparseIORequest() {
  for (SparseChunkIORequest*& req : sparse_req_list_) {
    delete req;
    req = nullptr;
  }
}

void ChunkGroupSparseIORequest::AddSparseIORequest(SparseChunkIORequest* req) {
  sparse_req_list_.push_back(req);
  // Replicated sparse reads succeed when success_cnt_ equals this count; unlike the other group's
  // add, no index is set here.
  ++total_cnt_;
}

SparseChunkIORequest* ChunkGroupSparseIORequest::GetSparseIORequest(uint32_t i) const {
  TOLM_ASSERT(i < sparse_req_list_.size());
  return sparse_req_list_[i];
}

}  // namespace zelbo::tolm::store::cc
