/*
 * Links the per-shard records of delete, seal and query operations to their groups and frees them.
 * Adding a record sets its back pointer, appends it and raises the total, so while records are
 * added only this way the total equals the list's size and bounds the index the getters take. A
 * seal group deletes its records in its destructor; delete and query groups have none and need
 * DeleteGroupAndRequests.
 */
#include "store/client/chunkclient/managerequest.h"

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

void ChunkGroupDeleteRequest::AddSingleChunkDeleteRequest(SingleChunkDeleteRequest* req) {
  req->group_req = this;
  sck_delete_req_list_.push_back(req);
  ++total_cnt_;
}

SingleChunkDeleteRequest* ChunkGroupDeleteRequest::GetSingleChunkDeleteRequest(uint32_t i) const {
  TOLM_ASSERT(i < sck_delete_req_list_.size());
  return sck_delete_req_list_[i];
}

ChunkGroupSealRequest::~ChunkGroupSealRequest() {
  for (SingleChunkSealRequest*& req : sck_seal_req_list_) {
    delete req;
    req = nullptr;
  }
}

void ChunkGroupSealRequest::AddSingleChunkSealRequest(SingleChunkSealRequest* req) {
  req->group_req = this;
  sck_seal_req_list_.push_back(req);
  ++total_cnt_;
}

SingleChunkSealRequest* ChunkGroupSealRequest::GetSingleChunkSealRequest(uint32_t i) const {
  TOLM_ASSERT(i < sck_seal_req_list_.size());
  return sck_seal_req_list_[i];
}

void ChunkGroupQueryRequest::AddSingleChunkQueryRequest(SingleChunkQueryRequest* req) {
  req->index = total_cnt_;
  req->group_req = this;
  sck_query_req_list_.push_back(req);
  ++total_cnt_;
}

SingleChunkQueryRequest* ChunkGroupQueryRequest::GetSingleChunkQueryRequest(uint32_t i) const {
  TOLM_ASSERT(i < sck_query_req_list_.size());
  return sck_query_req_list_[i];
}

void DeleteGroupAndRequests(ChunkGroupDeleteRequest* group) {
  // The records go first, as the list that names them is freed with the group.
  for (SingleChunkDeleteRequest* req : group->sck_delete_req_list_) delete req;
  delete group;
}

void DeleteGroupAndRequests(ChunkGroupQueryRequest* group) {
  for (SingleChunkQueryRequest* req : group->sck_query_req_list_) delete req;
  delete group;
}

}  // namespace zelbo::tolm::store::cc
