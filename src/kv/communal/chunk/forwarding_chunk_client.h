// A chunk client that hands every call to another one: the base of the
// wrappers that disturb or record some calls and pass the rest through
// (override only what differs). Pools opened through it are cached here
// too, so that GetChunkSize works on the wrapper as on the inner client.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "kv/communal/chunk/chunk_client.h"

namespace zelbo::tolm::kv::communal::chunk {

// Wrappers derive from this and override single methods. Each call goes to the method of the same
// form on the inner client, so a context call never passes through the wrapper's callback form.
// With MemChunk inside, a batch read issues its member reads on MemChunk itself, and a wrapper
// that overrides only the callback ReadChunk does not see them. To catch an operation in full,
// override each form of it.
class ForwardingChunkClient : public ChunkClient {
 public:
  // The inner client is shared, not owned alone, and must not be null, because the calls below
  // dereference it without a check.
  explicit ForwardingChunkClient(std::shared_ptr<ChunkClient> inner) : inner_(std::move(inner)) {}

  const std::shared_ptr<ChunkClient>& inner() const { return inner_; }

  int Init(int sub_queue_id) override { return inner_->Init(sub_queue_id); }
  void Close() override { inner_->Close(); }
  int Completion(int max) override { return inner_->Completion(max); }

  int ListPoolsInfo(ListPoolsInfoCallback callback) override { return inner_->ListPoolsInfo(std::move(callback)); }
  int GetClusterInfo(ClusterInfoCallback callback) override { return inner_->GetClusterInfo(std::move(callback)); }
  int GetCapacityInfo(std::vector<uint32_t> pool_ids, CapacityInfoCallback callback) override {
    return inner_->GetCapacityInfo(std::move(pool_ids), std::move(callback));
  }
  // Fills the wrapper's own pool_infos_ beside whatever the inner client keeps. Only a result of 0
  // is recorded, so a failed open leaves an earlier entry for the pool as it was.
  int OpenPool(int pool_id, store::cc::PoolInfo* info) override {
    const int r = inner_->OpenPool(pool_id, info);
    if (r == 0) pool_infos_[pool_id] = *info;
    return r;
  }
  int OpenPool(int pool_id, OpenPoolCallback callback) override {
    // The lambda captures this, so the wrapper has to outlive the delivery of the callback.
    return inner_->OpenPool(pool_id,
                            [this, pool_id, callback = std::move(callback)](int r, const store::cc::PoolInfo* info) {
                              // Recorded before the caller's callback runs, so code inside that
                              // callback already finds the pool. The struct is copied because the
                              // pointer may be good only during the call, as it is with MemChunk.
                              if (r == 0 && info != nullptr) pool_infos_[pool_id] = *info;
                              callback(r, info);
                            });
  }
  int AllocChunk(int pool_id, int count, std::vector<uint64_t>* ids) override {
    return inner_->AllocChunk(pool_id, count, ids);
  }
  int AllocChunk(int pool_id, int count, AllocChunkCallback callback) override {
    return inner_->AllocChunk(pool_id, count, std::move(callback));
  }
  int AllocChunk(store::cc::AioAllocChunkContext* context) override { return inner_->AllocChunk(context); }
  int DeleteChunk(uint64_t chunk_id, DeleteChunkCallback callback) override {
    return inner_->DeleteChunk(chunk_id, std::move(callback));
  }
  int DeleteChunk(store::cc::AioDeleteChunkContext* context) override { return inner_->DeleteChunk(context); }
  int SealChunk(uint64_t chunk_id, uint32_t length, SealChunkCallback callback) override {
    return inner_->SealChunk(chunk_id, length, std::move(callback));
  }
  int SealChunk(store::cc::AioSealChunkContext* context) override { return inner_->SealChunk(context); }
  int QueryChunk(uint64_t chunk_id, QueryChunkCallback callback) override {
    return inner_->QueryChunk(chunk_id, std::move(callback));
  }
  int QueryChunk(store::cc::AioQueryChunkContext* context) override { return inner_->QueryChunk(context); }

  using ChunkClient::ReadChunk;
  int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, const ReadOptions& options,
                ReadChunkCallback callback) override {
    return inner_->ReadChunk(chunk_id, offset, length, options, std::move(callback));
  }
  int ReadChunk(store::cc::AioReadChunkContext* context) override { return inner_->ReadChunk(context); }
  int AioBatchReadChunk(store::cc::AioBatchReadChunkContext* context) override {
    return inner_->AioBatchReadChunk(context);
  }
  int AioSparseReadChunk(store::cc::AioSparseReadChunkContext* context) override {
    return inner_->AioSparseReadChunk(context);
  }

  using ChunkClient::AppendChunk;
  int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                  const AppendOptions& options, AppendChunkCallback callback) override {
    return inner_->AppendChunk(chunk_id, data, meta, options, std::move(callback));
  }
  int AppendChunk(store::cc::AioAppendChunkContext* context) override { return inner_->AppendChunk(context); }

  uint32_t GetStripeSize(uint64_t chunk_id) const override { return inner_->GetStripeSize(chunk_id); }
  uint32_t GetMaxAppendSize(uint64_t chunk_id) const override { return inner_->GetMaxAppendSize(chunk_id); }
  // Answers from the inner client's record, not from the pool_infos_ entries written by OpenPool
  // above.
  int GetPoolInfo(int pool_id, store::cc::PoolInfo* info) const override { return inner_->GetPoolInfo(pool_id, info); }
  int GetLatencies(store::cc::ChunkClientLatencies* latencies) const override {
    return inner_->GetLatencies(latencies);
  }

 protected:
  // Protected so that a derived wrapper can call the inner client directly, for example to pass on
  // a call after recording it.
  std::shared_ptr<ChunkClient> inner_;
};

}  // namespace zelbo::tolm::kv::communal::chunk
