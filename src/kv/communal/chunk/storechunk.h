// The chunk client over the chunk store: every operation becomes one
// operation of the thread's store::cc::ChunkClient, whose results come back
// to the caller's callback from Completion on the owning thread.
//
// The store client sits behind StoreBackend so that tests can accept or
// refuse submissions and complete contexts themselves; the server uses the
// backend over store::cc::ChunkClient that MakeStoreBackend gives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kv/communal/chunk/chunk_client.h"
#include "store/client/chunkclient/libchunkclient.h"

namespace zelbo::tolm::kv::communal::chunk {

// The store client operations StoreChunk uses, with the store's contract:
// an asynchronous submission returns 0 and later completes its context from
// ProcessCompletion, or returns a code and never completes it.
class StoreBackend {
 public:
  virtual ~StoreBackend();
  virtual int32_t Init() = 0;
  virtual int32_t ProcessCompletion(uint32_t n) = 0;
  virtual int32_t OpenPool(uint64_t pool_id, store::cc::PoolInfo* info) = 0;
  virtual int32_t AioOpenPool(store::cc::AioOpenPoolContext* ctx) = 0;
  virtual int32_t AioListPoolsInfo(store::cc::AioListPoolsInfoContext* ctx) = 0;
  virtual int32_t AioGetPoolsCap(store::cc::AioGetPoolsCapContext* ctx) = 0;
  virtual int32_t AioGetClusterInfo(store::cc::AioGetClusterInfoContext* ctx) = 0;
  virtual int32_t AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) = 0;
  virtual int32_t AioAllocChunk(store::cc::AioAllocChunkContext* ctx) = 0;
  virtual int32_t AioDeleteChunk(store::cc::AioDeleteChunkContext* ctx) = 0;
  virtual int32_t AioSealChunk(store::cc::AioSealChunkContext* ctx) = 0;
  virtual int32_t AioQueryChunk(store::cc::AioQueryChunkContext* ctx) = 0;
  virtual int32_t AioReadChunk(store::cc::AioReadChunkContext* ctx) = 0;
  virtual int32_t AioAppendChunk(store::cc::AioAppendChunkContext* ctx) = 0;
  virtual int32_t AioBatchReadChunk(store::cc::AioBatchReadChunkContext* ctx) = 0;
  virtual int32_t AioSparseReadChunk(store::cc::AioSparseReadChunkContext* ctx) = 0;
  virtual int32_t GetStripeSizeByChunkId(uint64_t chunk_id) = 0;
  // 0: no bound known.
  virtual uint32_t GetMaxAppendSizeByChunkId(uint64_t /*chunk_id*/) { return 0; }
  virtual void GetChunkClientLatencies(store::cc::ChunkClientLatencies* latencies) = 0;
};

// Makes the backend of one thread; called by StoreChunk::Init.
using StoreBackendMaker = std::function<std::unique_ptr<StoreBackend>(int sub_queue_id)>;

// The backend over a store::cc::ChunkClient of the sub-queue.
std::unique_ptr<StoreBackend> MakeStoreBackend(int sub_queue_id);

class StoreChunk : public ChunkClient {
 public:
  // flag is kInitStore, kInitStoreNoNetwork or kInitStoreBrpc.
  StoreChunk(InitFlag flag, int depth, StoreBackendMaker maker = &MakeStoreBackend);
  ~StoreChunk() override;

  // Makes the store client once; a second call returns 0 and keeps it. With
  // kInitStoreBrpc chunk I/O goes over the RPC layer for every store client
  // made afterwards in the process.
  int Init(int sub_queue_id) override;
  // Destroys the store client, which completes what is in flight on this
  // thread (-12308 for a call cut short); operations those completions ask
  // for meanwhile are refused with -12308. Any other call after Close but
  // Init is a caller error.
  void Close() override;
  // Polls up to max completions (127 for max <= 0); returns inflight()
  // before minus after, so operations started by callbacks count against it.
  int Completion(int max) override;

  int ListPoolsInfo(ListPoolsInfoCallback callback) override;
  int GetClusterInfo(ClusterInfoCallback callback) override;
  int GetCapacityInfo(std::vector<uint32_t> pool_ids, CapacityInfoCallback callback) override;

  int OpenPool(int pool_id, store::cc::PoolInfo* info) override;
  int OpenPool(int pool_id, OpenPoolCallback callback) override;

  int AllocChunk(int pool_id, int count, std::vector<uint64_t>* ids) override;
  int AllocChunk(int pool_id, int count, AllocChunkCallback callback) override;
  int AllocChunk(store::cc::AioAllocChunkContext* context) override;

  int DeleteChunk(uint64_t chunk_id, DeleteChunkCallback callback) override;
  int DeleteChunk(store::cc::AioDeleteChunkContext* context) override;

  int SealChunk(uint64_t chunk_id, uint32_t length, SealChunkCallback callback) override;
  int SealChunk(store::cc::AioSealChunkContext* context) override;

  int QueryChunk(uint64_t chunk_id, QueryChunkCallback callback) override;
  int QueryChunk(store::cc::AioQueryChunkContext* context) override;

  using ChunkClient::ReadChunk;
  int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, const ReadOptions& options,
                ReadChunkCallback callback) override;
  int ReadChunk(store::cc::AioReadChunkContext* context) override;
  int AioBatchReadChunk(store::cc::AioBatchReadChunkContext* context) override;
  int AioSparseReadChunk(store::cc::AioSparseReadChunkContext* context) override;

  using ChunkClient::AppendChunk;
  int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                  const AppendOptions& options, AppendChunkCallback callback) override;
  int AppendChunk(store::cc::AioAppendChunkContext* context) override;

  // The stripe width of the chunk's group. Values of 2^31 and above are
  // negated error codes (-12310 while the pool's map is not loaded).
  uint32_t GetStripeSize(uint64_t chunk_id) const override;
  // The store client's bound for the chunk's group; 0 without a backend.
  uint32_t GetMaxAppendSize(uint64_t chunk_id) const override;
  int GetLatencies(store::cc::ChunkClientLatencies* latencies) const override;

  // Runs done(0) at once for a cached pool, else opens it and runs done with
  // the open's result. No de-duplication: each call opens on its own.
  void CheckPoolOpen(int pool_id, std::function<void(int)> done);
  void UncheckedAllocChunk(int pool_id, int count, AllocChunkCallback callback);
  void UncheckedQueryChunk(uint64_t chunk_id, QueryChunkCallback callback);
  void UncheckedReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, const ReadOptions& options,
                          ReadChunkCallback callback);

  InitFlag flag() const { return flag_; }
  int depth() const { return depth_; }

 private:
  bool NoNetwork() const { return flag_ == kInitStoreNoNetwork; }
  // The store client; null only while Close destroys it.
  StoreBackend* Live() const;
  // Submits a callback form's context; a refusal completes it at once.
  template <typename Context>
  void Submit(Context* context, int32_t (StoreBackend::*submit)(Context*));
  // For the context forms, which submit the caller's context as it is.
  template <typename Context>
  int SubmitRedefined(Context* context, int32_t (StoreBackend::*submit)(Context*), bool honour_no_network);

  const InitFlag flag_;
  const int depth_;
  StoreBackendMaker maker_;
  std::unique_ptr<StoreBackend> client_;
  bool closing_ = false;
};

// The completions the callback forms install in their store contexts.
void CompleteOpenPoolFunctor(store::cc::AioOpenPoolContext* context) noexcept;
void CompleteListPoolsInfoFunctor(store::cc::AioListPoolsInfoContext* context) noexcept;
void CompleteGetClusterInfoFunctor(store::cc::AioGetClusterInfoContext* context) noexcept;
void CompleteGetCapacityInfoFunctor(store::cc::AioGetPoolsCapContext* context) noexcept;
void CompleteAllocChunkFunctor(store::cc::AioAllocChunkContext* context) noexcept;
void CompleteSealChunkFunctor(store::cc::AioSealChunkContext* context) noexcept;
void CompleteQueryChunkFunctor(store::cc::AioQueryChunkContext* context) noexcept;
void CompleteReadChunkFunctor(store::cc::AioReadChunkContext* context) noexcept;
void CompleteAppendChunkFunctor(store::cc::AioAppendChunkContext* context) noexcept;

// Installs StoreChunk as InitTls's store-backed client (flags 0, 1 and 4).
void InstallStoreChunkFactory();

}  // namespace zelbo::tolm::kv::communal::chunk
