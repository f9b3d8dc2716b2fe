/*
 * Passes each operation to the implementation, or to a seam when one is set for that kind of send.
 * Delete, seal, query and attribute calls are first rewritten as a generic event request, while
 * reads and appends hand on the caller's own record. Sends and address lookups use the
 * implementation unchecked, so Init must come before them unless a seam takes the call. Map
 * notices, channel retirement, latency figures and the in-flight count also work without one: they
 * do nothing or give 0.
 */
#include "store/client/common/chunkserverclient/chunk_server_client.h"

#include <utility>

#include "common/error.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

namespace {

// A control request as the implementation takes it: every other field zero.
void FillControl(SingleChunkEventRequest* req, int32_t op, uint64_t chunk_id, const LocalDiskAddress& disk) {
  // `disk` brings its own shard index; the request's separate shard_idx is not set here and stays
  // 0.
  req->op_ = op;
  req->chunk_id = chunk_id;
  req->disk = disk;
}

}  // namespace

// The group owns this record and not the reverse, so the pointer is cleared and nothing is deleted
// through it.
SingleChunkIORequest::~SingleChunkIORequest() { group_req = nullptr; }

ChunkServerClient::ChunkServerClient(int32_t sub_queue, uint64_t (*now_ns)(), std::shared_ptr<InflightCalls> calls)
    : sub_queue_(sub_queue), now_ns_(now_ns), calls_(std::move(calls)) {}

ChunkServerClient::~ChunkServerClient() = default;

int ChunkServerClient::Init(ChunkClientOptions* options) {
  TOLM_ASSERT(options != nullptr);
  // `calls_` is passed without a move, so the front keeps its reference and a later Init hands
  // over the same set.
  impl_ = std::make_unique<ChunkServerClientImpl>(sub_queue_, now_ns_, calls_);
  if (impl_->Init(options) != 0) {
    TLOG_WARN(chunkclient_logger, "chunkclient_init:chunkserverclient init failed");
    // Whatever the implementation returned, the caller sees -12308. The object stays in impl_
    // until Shutdown or another Init, so a null test on impl_ tells that it exists, not that it
    // started.
    return -error::kErrorChunkClientConnectFail;
  }
  TLOG_INFO(chunkclient_logger, "chunkclient_init:chunkserverclient init successful ");
  return 0;
}

int ChunkServerClient::Shutdown() {
  // The implementation shuts down before it is freed. A second call finds null and still returns
  // 0.
  if (impl_) impl_->Shutdown();
  impl_.reset();
  return 0;
}

int ChunkServerClient::DeleteChunk(uint64_t chunk_id, const LocalDiskAddress& disk, uint64_t* cdmap_ver) {
  SingleChunkEventRequest req;
  FillControl(&req, Chunk_Delete, chunk_id, disk);
  const int ret = impl_->DeleteChunk(&req);
  // An error from the server still carries a map version: a result of -5 updates `cdmap_ver`,
  // while -12308 leaves the caller's value as it was.
  if (ret != -error::kErrorChunkClientConnectFail && cdmap_ver != nullptr) *cdmap_ver = req.cdmap_ver;
  return ret;
}

int ChunkServerClient::SealChunk(uint64_t chunk_id, uint64_t length, const LocalDiskAddress& disk,
                                 uint64_t* cdmap_ver) {
  SingleChunkEventRequest req;
  FillControl(&req, Chunk_Seal, chunk_id, disk);
  req.data_length = static_cast<uint32_t>(length);  // the wire holds 32 bits
  const int ret = impl_->SealChunk(&req);
  if (ret != -error::kErrorChunkClientConnectFail && cdmap_ver != nullptr) *cdmap_ver = req.cdmap_ver;
  return ret;
}

int ChunkServerClient::QueryChunk(uint64_t chunk_id, const LocalDiskAddress& disk, uint64_t* cdmap_ver,
                                  ChunkInfo* info) {
  SingleChunkEventRequest req;
  FillControl(&req, Chunk_Query, chunk_id, disk);
  const int ret = impl_->QueryChunk(&req, info);
  if (ret != -error::kErrorChunkClientConnectFail && cdmap_ver != nullptr) *cdmap_ver = req.cdmap_ver;
  return ret;
}

int ChunkServerClient::SetChunkAttr(uint64_t chunk_id, const std::map<std::string, std::string>& attrs,
                                    const LocalDiskAddress& disk, uint64_t* cdmap_ver) {
  SingleChunkEventRequest req;
  FillControl(&req, Chunk_Attr, chunk_id, disk);
  // The test below treats an error by whether attributes were given. With an empty map, a result
  // of -7 still stores the version; with a non-empty one, -12305 or another error leaves
  // `cdmap_ver` untouched.
  const int ret = impl_->SetChunkAttr(&req, attrs);
  // Refused attributes were never sent: no map version to give back.
  if (ret != -error::kErrorChunkClientConnectFail && !(ret != 0 && !attrs.empty()) && cdmap_ver != nullptr)
    *cdmap_ver = req.cdmap_ver;
  return ret;
}

int ChunkServerClient::AioDeleteChunk(SingleChunkDeleteRequest* req, DeleteChunkCallback cb, void* ctx) {
  TOLM_ASSERT(req != nullptr);
  if (control_seam_ != nullptr) return control_seam_->SendDelete(req, std::move(cb), ctx);
  // This request ends with the method, before the callback runs, so the implementation must take
  // what it needs from it before returning. The caller's `req` is the record that lives on until
  // the callback.
  SingleChunkEventRequest request;
  FillControl(&request, Chunk_Delete, req->chunk_id, req->disk);
  return impl_->AioDeleteChunk(req, &request, std::move(cb), ctx);
}

int ChunkServerClient::AioSealChunk(SingleChunkSealRequest* req, SealChunkCallback cb, void* ctx) {
  TOLM_ASSERT(req != nullptr);
  if (control_seam_ != nullptr) return control_seam_->SendSeal(req, std::move(cb), ctx);
  SingleChunkEventRequest request;
  FillControl(&request, Chunk_Seal, req->chunk_id, req->disk);
  // Lengths from 4 GiB up lose their high bits: 4294967312 is sent as 16.
  request.data_length = static_cast<uint32_t>(req->length);
  // FillControl leaves this field at 0, so the shard index of the seal has to be copied
  // separately.
  request.shard_idx = req->shard_idx;
  return impl_->AioSealChunk(req, &request, std::move(cb), ctx);
}

int ChunkServerClient::AioQueryChunk(SingleChunkQueryRequest* req, QueryChunkCallback cb, void* ctx) {
  TOLM_ASSERT(req != nullptr);
  if (control_seam_ != nullptr) return control_seam_->SendQuery(req, std::move(cb), ctx);
  SingleChunkEventRequest request;
  FillControl(&request, Chunk_Query, req->chunk_id, req->disk);
  return impl_->AioQueryChunk(req, &request, std::move(cb), ctx);
}

int ChunkServerClient::AioSetChunkAttr(uint64_t chunk_id, const std::map<std::string, std::string>& attrs,
                                       const LocalDiskAddress& disk, SetChunkAttrCallback cb, void* ctx) {
  // Unlike the other asynchronous forms, there is no caller's record to outlive the call, so the
  // request is on the heap. Nothing here deletes it; it belongs to the implementation once passed
  // on. The control seam has no attribute send and is not consulted.
  auto* request = new SingleChunkEventRequest;
  FillControl(request, Chunk_Attr, chunk_id, disk);
  return impl_->AioSetChunkAttr(request, attrs, std::move(cb), ctx);
}

void ChunkServerClient::GetControlLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* out) {
  impl_->GetControlLocalDiskAddr(shard, out);
}

void ChunkServerClient::GetDataLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* out) {
  impl_->GetDataLocalDiskAddr(shard, out);
}

void ChunkServerClient::NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* rsp) {
  // A map that arrives before Init or after Shutdown is dropped, not kept for the next
  // implementation.
  if (impl_) impl_->NotifyCDMapChanged(rsp);
}

void ChunkServerClient::RetireUnnamedDataChannels() {
  if (impl_) impl_->RetireUnnamedDataChannels();
}

uint64_t ChunkServerClient::CreateAppendReqLatency() { return impl_ ? impl_->CreateAppendReqLatency() : 0; }

uint64_t ChunkServerClient::CreateReadReqLatency() { return impl_ ? impl_->CreateReadReqLatency() : 0; }

size_t ChunkServerClient::DataPathInFlight() const { return impl_ ? impl_->data_path_in_flight() : 0; }

void ChunkServerClient::SetCreateReadIOReqLatency(uint64_t latency) {
  // Without an implementation the value is lost; a later Init does not see it.
  if (impl_) impl_->SetCreateReadIOReqLatency(latency);
}

int ChunkServerClient::AioReadChunk(SingleChunkIORequest* req, ReadChunkCallback cb, void* user) {
  // Goes to the implementation even when a read seam is set; the two methods below do consult the
  // seam.
  return impl_->AioReadChunk(req, std::move(cb), user);
}

int ChunkServerClient::AioReadChunkWithRDMA(SingleChunkIORequest* req, ReadChunkCallback cb, void* user) {
  // The null callback tells the seam that this is the data path. `cb` is then dropped without
  // being called.
  if (read_seam_ != nullptr) return read_seam_->SendRead(req, nullptr, user);
  return impl_->AioReadChunkWithRDMA(req, std::move(cb), user);
}

int ChunkServerClient::AioReadChunkWithBrpc(SingleChunkIORequest* req, ReadChunkCallback cb, void* user) {
  // `&cb` points at this method's parameter, which is gone after the return. A seam that answers
  // later must copy or move the function out before it returns.
  if (read_seam_ != nullptr) return read_seam_->SendRead(req, &cb, user);
  return impl_->AioReadChunkWithBrpc(req, std::move(cb), user);
}

int ChunkServerClient::AioSparseReadChunkWithBrpc(SparseChunkIORequest* req, SparseReadChunkCallback cb, void* user) {
  // This seam takes the callback by value, so it may keep it without the care the read seam needs.
  if (sparse_read_seam_ != nullptr) return sparse_read_seam_->SendSparseRead(req, std::move(cb), user);
  return impl_->AioSparseReadChunkWithBrpc(req, std::move(cb), user);
}

int ChunkServerClient::SendReplicaAppendChunkRequest(ReplicaChunkIORequest* replica, const common::IOSlice& data,
                                                     const common::IOSlice& meta, const LocalDiskAddress& target) {
  // A null last argument marks the data path, as this form has no callback to offer.
  if (append_seam_ != nullptr) return append_seam_->SendReplicaAppend(replica, data, meta, target, nullptr);
  return impl_->SendReplicaAppendChunkRequest(replica, data, meta, target);
}

int ChunkServerClient::SendReplicaAppendChunkRequestWithBrpc(ReplicaChunkIORequest* replica,
                                                             const common::IOSlice& data, const common::IOSlice& meta,
                                                             const LocalDiskAddress& target, AppendChunkCallback cb) {
  // As with reads, the pointer to `cb` is valid only during the call, so a seam that answers later
  // must take the function out first.
  if (append_seam_ != nullptr) return append_seam_->SendReplicaAppend(replica, data, meta, target, &cb);
  return impl_->SendReplicaAppendChunkRequestWithBrpc(replica, data, meta, target, std::move(cb));
}

int ChunkServerClient::SendECAppendChunkRequest(SingleChunkIORequest* req, void* data) {
  // `data` is the caller's pointer and reaches the seam as its `user` argument; it is not the
  // bytes to append, which are in `req`.
  if (append_seam_ != nullptr) return append_seam_->SendECAppend(req, data, nullptr);
  return impl_->SendECAppendChunkRequest(req, data);
}

int ChunkServerClient::SendECAppendChunkRequestWithBrpc(SingleChunkIORequest* req, AppendECChunkCallback cb,
                                                        void* user) {
  // The seam takes the user pointer before the callback, the implementation after it; keep the two
  // orders apart when changing either call.
  if (append_seam_ != nullptr) return append_seam_->SendECAppend(req, user, &cb);
  return impl_->SendECAppendChunkRequestWithBrpc(req, std::move(cb), user);
}

}  // namespace zelbo::tolm::store::cc
