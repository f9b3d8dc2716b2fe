// The client's only door to the chunk store: the interface
// ChunkClientWrapper and its implementation ChunkClientProxy, which owns one
// chunk store client and forwards to it. Results are the chunk store's: 0,
// or a negative code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/client/common/cc_types.h"

namespace zelbo::tolm::store::cc {
class ChunkClient;
}

namespace zelbo::tolm::vantrel::client {

// The client's code for a chunk store result: 0, or the failure's code as a
// positive number, as every code of this client is (the store's are
// negative; the most negative int, which has no positive form, becomes
// INT_MAX). The one place the store's sign is turned.
int ClientCode(int32_t store_rc);

class ChunkClientWrapper {
 public:
  virtual ~ChunkClientWrapper() = default;
  // 12614 here: only an implementation can be initialised.
  virtual int Init();
  // Runs up to `max` finished requests' callbacks on the calling thread;
  // how many ran (the loop tells idle passes by it).
  virtual int ProcessCompletion(uint32_t max);

  virtual int ListPoolsInfo(std::vector<store::cc::PoolInfo>* pools) = 0;
  virtual int GetCapicityInfo(const std::vector<uint32_t>& pool_ids, store::cc::CapicityInfo* info) = 0;
  virtual int OpenPool(uint64_t pool_id, store::cc::PoolInfo* info) = 0;
  virtual int AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) = 0;
  virtual int DeleteChunk(uint64_t chunk_id) = 0;
  virtual int SealChunk(uint64_t chunk_id, uint32_t length) = 0;
  virtual int QueryChunk(uint64_t chunk_id, store::cc::ChunkInfo* info) = 0;
  virtual int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) = 0;
  virtual int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only, common::IOSlice* data,
                        common::IOSlice* meta) = 0;
  virtual int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                          uint32_t* chunk_length) = 0;
  virtual int AioListPoolsInfo(store::cc::AioListPoolsInfoContext* ctx) = 0;
  virtual int AioAllocChunk(store::cc::AioAllocChunkContext* ctx) = 0;
  virtual int AioOpenPool(store::cc::AioOpenPoolContext* ctx) = 0;
  virtual int AioGetPoolsCap(store::cc::AioGetPoolsCapContext* ctx) = 0;
  virtual int AioDeleteChunk(store::cc::AioDeleteChunkContext* ctx) = 0;
  virtual int AioSealChunk(store::cc::AioSealChunkContext* ctx) = 0;
  virtual int AioQueryChunk(store::cc::AioQueryChunkContext* ctx) = 0;
  virtual int AioSetChunkAttr(store::cc::AioSetChunkAttrContext* ctx) = 0;
  virtual int AioReadChunk(store::cc::AioReadChunkContext* ctx) = 0;
  virtual int AioBatchReadChunk(store::cc::AioBatchReadChunkContext* ctx) = 0;
  virtual int AioAppendChunk(store::cc::AioAppendChunkContext* ctx) = 0;
  virtual int AioSparseReadChunk(store::cc::AioSparseReadChunkContext* ctx) = 0;
  // 12614 here.
  virtual int ClearAllocatedChunk(uint64_t chunk_id);
  virtual uint64_t GetSendAppendReqLat() = 0;
  virtual uint64_t GetSendReadReqLat() = 0;
  virtual uint64_t GetWaitinCompleteQueueLat() = 0;
  virtual uint64_t GetCreateAppendReqLat() = 0;
  virtual uint64_t GetCreateReadReqLat() = 0;

  // A new ChunkClientProxy without a chunk store client (or what the test
  // factory makes), its chunk I/O on the data path when `use_rdma`; the
  // caller owns it.
  static ChunkClientWrapper* CreateInstance(bool use_rdma);
  // Tests: what CreateInstance makes instead of a proxy; empty restores it.
  static void SetFactoryForTest(std::function<ChunkClientWrapper*()> factory);
  // The chunk store client's process-wide set-up and tear-down.
  static int GlobalInit(uint32_t flags);
  static void GlobalFinit();
};

class ChunkClientProxy : public ChunkClientWrapper {
 public:
  // `use_rdma`: the creator's cc_fc_use_rdma.
  explicit ChunkClientProxy(bool use_rdma = false) : use_rdma_(use_rdma) {}
  ~ChunkClientProxy() override;

  // Makes the chunk store client (data path on this thread's sub-queue when
  // use_rdma, else over the RPC layer), replacing one made before;
  // its Init's result. The thread that calls it polls the completions.
  int Init() override;
  int ProcessCompletion(uint32_t max) override;

  int ListPoolsInfo(std::vector<store::cc::PoolInfo>* pools) override;
  int GetCapicityInfo(const std::vector<uint32_t>& pool_ids, store::cc::CapicityInfo* info) override;
  int OpenPool(uint64_t pool_id, store::cc::PoolInfo* info) override;
  int AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) override;
  int DeleteChunk(uint64_t chunk_id) override;
  int SealChunk(uint64_t chunk_id, uint32_t length) override;
  int QueryChunk(uint64_t chunk_id, store::cc::ChunkInfo* info) override;
  int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) override;
  int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only, common::IOSlice* data,
                common::IOSlice* meta) override;
  int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                  uint32_t* chunk_length) override;
  int AioListPoolsInfo(store::cc::AioListPoolsInfoContext* ctx) override;
  int AioAllocChunk(store::cc::AioAllocChunkContext* ctx) override;
  int AioOpenPool(store::cc::AioOpenPoolContext* ctx) override;
  int AioGetPoolsCap(store::cc::AioGetPoolsCapContext* ctx) override;
  int AioDeleteChunk(store::cc::AioDeleteChunkContext* ctx) override;
  int AioSealChunk(store::cc::AioSealChunkContext* ctx) override;
  int AioQueryChunk(store::cc::AioQueryChunkContext* ctx) override;
  int AioSetChunkAttr(store::cc::AioSetChunkAttrContext* ctx) override;
  int AioReadChunk(store::cc::AioReadChunkContext* ctx) override;
  int AioBatchReadChunk(store::cc::AioBatchReadChunkContext* ctx) override;
  int AioAppendChunk(store::cc::AioAppendChunkContext* ctx) override;
  int AioSparseReadChunk(store::cc::AioSparseReadChunkContext* ctx) override;
  int ClearAllocatedChunk(uint64_t chunk_id) override;
  uint64_t GetSendAppendReqLat() override;
  uint64_t GetSendReadReqLat() override;
  uint64_t GetWaitinCompleteQueueLat() override;
  uint64_t GetCreateAppendReqLat() override;
  uint64_t GetCreateReadReqLat() override;

  store::cc::ChunkClient* chunk_client() const { return cc_; }

 private:
  store::cc::ChunkClient& Cc();

  bool use_rdma_ = false;
  store::cc::ChunkClient* cc_ = nullptr;
};

}  // namespace zelbo::tolm::vantrel::client
