// The server's one interface to chunks, and the per-thread client.
//
// Every thread that works on chunks owns its own ChunkClient, made on that
// thread by InitTls and fetched with GetTlsClient. Operations are
// asynchronous: a call checks its arguments, hands the work on and returns 0;
// the result reaches the callback, whose first argument is the result code
// (0, or a negated error code). Callbacks run on the owning thread, from
// inside Completion, or inside the call itself when the operation ends at
// once (rejected arguments, a refused submission).
//
// The forms that take a chunk store context (store::cc::Aio...Context) report
// through the context: its `ret`, its outputs, then its `callback_complete`.
//
// Chunk ids carry the pool id in their top 8 bits. Offsets and lengths within
// a chunk are byte counts. Data and block metas travel as two separate
// IOSlices, 64 bytes of meta per 4096-byte block.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "store/client/common/cc_types.h"

namespace zelbo::tolm::common {
class Error;
}

namespace zelbo::tolm::kv::communal::chunk {

// Which client InitTls makes; passed around as an int.
enum InitFlag : int {
  kInitStore = 0,           // the chunk store
  kInitStoreNoNetwork = 1,  // the chunk store, operations complete at once
  kInitMemory = 2,          // chunks in process memory (memstore)
  kInitMemoryNop = 3,       // in memory; appends and reads keep and return no data
  kInitStoreBrpc = 4,       // the chunk store, chunk-server traffic over RPC
};

// A result code of this interface as the system's error, for callers that
// carry errors: the chunk store's conversion, whose codes both clients
// report unchanged (0 success, else the failure of that code).
common::Error ToError(int code);

// True for the flags that select the store-backed client.
inline bool IsStoreFlag(int flag) {
  return flag == kInitStore || flag == kInitStoreNoNetwork || flag == kInitStoreBrpc;
}

class ChunkClient {
 public:
  // `flags` bit value 2 (kReadMetaOnly) of a read asks for the metas only.
  struct ReadOptions {
    uint32_t priority = 0;
    uint64_t flags = 0;
  };
  struct AppendOptions {
    uint32_t priority = 0;
    uint64_t flags = 0;
  };
  static constexpr uint64_t kReadMetaOnly = store::cc::kIoFlagMetaOnly;

  using AllocChunkCallback = std::function<void(int, std::vector<uint64_t>)>;
  using DeleteChunkCallback = std::function<void(int)>;
  using SealChunkCallback = std::function<void(int, uint32_t)>;  // sealed length
  using QueryChunkCallback = std::function<void(int, const store::cc::ChunkInfo&)>;
  using ReadChunkCallback = std::function<void(int, const common::IOSlice& data, const common::IOSlice& meta)>;
  using AppendChunkCallback = std::function<void(int, uint32_t)>;  // length after the append
  using OpenPoolCallback = std::function<void(int, const store::cc::PoolInfo*)>;
  using ListPoolsInfoCallback = std::function<void(int, std::vector<store::cc::PoolInfo>)>;
  using ClusterInfoCallback = std::function<void(int, const store::cc::ClusterInfo&)>;
  using CapacityInfoCallback = std::function<void(int, const store::cc::CapicityInfo*)>;

  ChunkClient() = default;
  ChunkClient(const ChunkClient&) = delete;
  ChunkClient& operator=(const ChunkClient&) = delete;
  virtual ~ChunkClient();

  // Called once by InitTls with the thread's network sub-queue id.
  virtual int Init(int sub_queue_id);
  // Completes what is pending; the client is not used afterwards.
  virtual void Close();
  // Runs callbacks of completed operations and returns how many ran. A max of
  // 0 or below never means none: each client documents its reading.
  virtual int Completion(int max) = 0;

  virtual int ListPoolsInfo(ListPoolsInfoCallback callback) = 0;
  virtual int GetClusterInfo(ClusterInfoCallback callback) = 0;
  virtual int GetCapacityInfo(std::vector<uint32_t> pool_ids, CapacityInfoCallback callback) = 0;

  // Synchronous: fills *info and caches it on this client.
  virtual int OpenPool(int pool_id, store::cc::PoolInfo* info) = 0;
  virtual int OpenPool(int pool_id, OpenPoolCallback callback) = 0;

  // Synchronous: replaces *ids by the allocated ids.
  virtual int AllocChunk(int pool_id, int count, std::vector<uint64_t>* ids) = 0;
  virtual int AllocChunk(int pool_id, int count, AllocChunkCallback callback) = 0;
  virtual int AllocChunk(store::cc::AioAllocChunkContext* context) = 0;

  virtual int DeleteChunk(uint64_t chunk_id, DeleteChunkCallback callback) = 0;
  virtual int DeleteChunk(store::cc::AioDeleteChunkContext* context) = 0;

  // length 0 seals at the current length.
  virtual int SealChunk(uint64_t chunk_id, uint32_t length, SealChunkCallback callback) = 0;
  virtual int SealChunk(store::cc::AioSealChunkContext* context) = 0;

  virtual int QueryChunk(uint64_t chunk_id, QueryChunkCallback callback) = 0;
  virtual int QueryChunk(store::cc::AioQueryChunkContext* context) = 0;

  // Forwards with default ReadOptions.
  virtual int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, ReadChunkCallback callback);
  virtual int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, const ReadOptions& options,
                        ReadChunkCallback callback) = 0;
  virtual int ReadChunk(store::cc::AioReadChunkContext* context) = 0;
  virtual int AioBatchReadChunk(store::cc::AioBatchReadChunkContext* context) = 0;
  virtual int AioSparseReadChunk(store::cc::AioSparseReadChunkContext* context) = 0;

  // Forwards with default AppendOptions. The caller's slices may be reused
  // once the call returns.
  virtual int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                          AppendChunkCallback callback);
  virtual int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                          const AppendOptions& options, AppendChunkCallback callback) = 0;
  virtual int AppendChunk(store::cc::AioAppendChunkContext* context) = 0;

  virtual uint32_t GetStripeSize(uint64_t chunk_id) const;
  // The longest data of one append to the chunk the client can carry (its
  // pool's shard messages must each fit the route's buffer); 0: no bound
  // known, the chunk size bounds it.
  virtual uint32_t GetMaxAppendSize(uint64_t chunk_id) const;
  // The description cached by OpenPool on this client: -kErrorChunkClientWrongParameters for a pool id
  // below 1, -kErrorChunkClientPoolNotOpened when the pool was not opened here.
  virtual int GetPoolInfo(int pool_id, store::cc::PoolInfo* info) const;
  // Zeros on clients without latency windows; a null pointer is ignored.
  virtual int GetLatencies(store::cc::ChunkClientLatencies* latencies) const;

  // Chunk size of an opened pool, or GetPoolInfo's error.
  int GetPoolChunkSize(int pool_id) const;
  // Chunk size of the chunk's pool; the pool must be open on this client.
  int GetChunkSize(uint64_t chunk_id) const;

  // Operations accepted and not yet completed.
  int inflight() const { return inflight_; }

 protected:
  int inflight_ = 0;
  std::string cluster_name_;
  absl::flat_hash_map<int, store::cc::PoolInfo> pool_infos_;
};

// Makes the store-backed client for InitTls (flag 0, 1 or 4; depth already
// raised to at least 1). The store-backed client's module installs it.
using StoreChunkFactory = ChunkClient* (*)(InitFlag flag, int depth);
void SetStoreChunkFactory(StoreChunkFactory factory);

// Makes the calling thread's client and Init's it with sub_queue_id. On
// success it replaces the thread's client and 0 is returned; on failure the
// new client is destroyed, the thread keeps its previous client and the
// error is returned (-1 when the store-backed client is not available).
int InitTls(InitFlag flag, int depth, int sub_queue_id);
// The thread's client; empty when InitTls never succeeded on this thread.
// Hold the copy only for one call chain.
std::shared_ptr<ChunkClient> GetTlsClient();
void SetTlsClient(std::shared_ptr<ChunkClient>&& client);
// Completion of the thread's client; -1 when the thread has none.
int CompletionTls(int max);
// Drops the thread's reference; Close the client first.
void DestroyTls();

}  // namespace zelbo::tolm::kv::communal::chunk
