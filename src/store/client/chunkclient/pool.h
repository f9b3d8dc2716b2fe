// The per-pool engine of the chunk store client: allocate, append, read,
// sparse read, seal, query and delete chunks of one pool, with their
// retries. A core makes one Pool per pool its thread uses and owns it; the
// pool works on the core's thread only.
//
// Asynchronous forms return 0 when accepted (the context's completion then
// runs later on the core's thread) and another code when refused (no
// completion runs). The synchronous forms poll the core until their answer
// has been handled.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/client/chunkclient/io/chunk_core.h"
#include "store/client/common/cc_types.h"

namespace store {
class ChunkAllocResponse;
class PoolInfo;
}  // namespace store

namespace zelbo::tolm::store {
struct ProtectLevel;
}  // namespace zelbo::tolm::store

namespace zelbo::tolm::store::cc {

class Chunk;
class PGBackend;
class ChunkClientImpl;
struct SingleChunkIORequest;
struct SparseChunkIORequest;
struct SingleChunkDeleteRequest;
struct SingleChunkSealRequest;
struct SingleChunkQueryRequest;
class ChunkGroupIORequest;
class RepChunkGroupSparseIORequest;
class ChunkGroupSealRequest;
class RetrySealContext;

class Pool final : public ChunkPool {
 public:
  Pool(uint64_t pool_id, ChunkClientImpl* client);
  // Gives the pool's chunk objects back to the core's caches; a seal still
  // waiting on its timer completes with -12308 first.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  uint64_t pool_id() const { return pool_id_; }
  // The pool id proper: the low 8 bits.
  uint32_t GetPoolID() const override { return static_cast<uint32_t>(pool_id_ & 0xFF); }
  // The core that owns the pool.
  ChunkClientImpl* client() const { return client_; }
  ChunkCore* core() const override;

  // Takes a copy of the pool's description; 0.
  int SetPoolInfo(const ::store::PoolInfo& info);
  // The description last given (empty before the first).
  const ::store::PoolInfo& pool_info() const { return *pool_info_; }
  // Reloads the shard list of every backend built so far, ascending by PG,
  // from the core's map.
  void UpdatePGShards();

  int AllocChunk(uint32_t count, std::vector<uint64_t>* chunk_ids);
  // Every shard at once; 0 only when each deleted the chunk or had done so
  // already, else the failure handled last. The chunk leaves the cache.
  int DeleteChunk(uint64_t chunk_id);
  // One shard at a time until one seals (0) or reports the chunk sealed
  // (-12132); else the last shard's code. The chunk leaves the cache.
  int SealChunk(uint64_t chunk_id, uint32_t length);
  // The first shard that answers well; -12102 from a shard ends it. `info`
  // is written unless refused. The chunk cache is not looked at.
  int QueryChunk(uint64_t chunk_id, ChunkInfo* info);
  // AioReadChunk waited for; `data` and `meta` get the bytes (shared, not
  // copied) only when it ends with 0.
  int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only, common::IOSlice* data,
                common::IOSlice* meta);
  int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta, uint32_t* length);
  // Attributes are stored nowhere: 0, nothing changes.
  int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs);
  // -12307 while the chunk is being appended, else 0 with the chunk dropped.
  int ClearAllocatedChunk(uint64_t chunk_id);
  void ClearChunk(uint64_t chunk_id) override;
  // The group's backend's width, else the one its level gives (0 without
  // one); never builds a backend.
  uint32_t GetStripeWidth(uint32_t pg_id);
  // Null when the pool holds no such chunk.
  Chunk* GetChunk(uint64_t chunk_id);
  // One chunk object per id, by the kind of its group's level, with its
  // idle timer running; an id already held keeps its object and its timer
  // (warned). An id whose group the map gives no usable level is skipped
  // with an error line (once per PG): 0, or -12301 when any was skipped.
  int AddChunk(const std::vector<uint64_t>& chunk_ids);
  // The group's backend, or null.
  PGBackend* GetPGBackend(uint32_t pg_id);
  // The same, made from the group's one level when missing. Null, with one
  // error line per PG, when the levels can have none: no level or more than
  // one, a policy neither replicated nor erasure-coded, no codec for the
  // level.
  PGBackend* GetPGBackend(uint32_t pg_id, std::vector<ProtectLevel>* levels, uint32_t level_cnt) override;
  // Tests only: `backend` (owned from here on, made for this pool) serves
  // the PG in place of one built from its level; a backend already built
  // for it goes.
  void SetPGBackendForTest(uint32_t pg_id, PGBackend* backend);
  // Cached chunks and built backends.
  size_t chunk_count() const { return chunk_map_.size(); }
  size_t backend_count() const { return pg_backend_map_.size(); }

  int AioAllocChunk(AioAllocChunkContext* ctx);
  int AioDeleteChunk(AioDeleteChunkContext* ctx);
  // One shard at a time in map order: 0 (the sealed length) or -12132 (the
  // length it was sealed at) ends it; a failure moves on at once when a
  // length was given, 1000 ms later for length 0; -12141 asks the same shard
  // once more after cma_seal_txn_timeout_ms, as the last chance; every shard
  // failing gives the last code.
  int AioSealChunk(AioSealChunkContext* ctx);
  int AioQueryChunk(AioQueryChunkContext* ctx);
  // Changes nothing either; 0, with the context completed (ret 0) later,
  // by a job on the core's queue.
  int AioSetChunkAttr(AioSetChunkAttrContext* ctx);
  // Refused, before anything is sent: -12304 for a range past the pool's
  // chunk size, -12305 for length 0 or a metas-only range not of whole
  // 4096-byte blocks, -12205 for a pool the map lacks, -12301 for a group
  // with too few active shards or no usable level. A replicated read asks
  // one replica at a time in ascending shard order until one delivers the
  // whole range (the last one's short bytes complete it with 0); an
  // erasure-coded read goes on to every shard once when its first plan
  // fails or reads short.
  int AioReadChunk(AioReadChunkContext* ctx);
  // -12302 for a chunk the pool does not hold, -12305 for empty data, else
  // the chunk's own refusals; every append that reaches a held chunk re-arms
  // its idle timer of cc_chunk_not_append_timeout (an idle chunk is dropped
  // unless an append is in flight).
  int AioAppendChunk(AioAppendChunkContext* ctx);
  // 0 when the segments may be read: 1 to cc_max_sparse_io_cnt of them, in
  // strictly ascending offsets, none empty, none overlapping the one before
  // (touching is fine), at most cc_max_sparse_io_size bytes in all, the
  // last ending within the pool's chunk size (-12304). Else -12305, with
  // a warning naming the first check that failed.
  int CheckSparseReadContext(AioSparseReadChunkContext* ctx);
  // Refused before anything is sent: the check's code, -12205 for a pool
  // the map lacks, -12301 for a group with too few shards or no plan.
  // Shard reads go over the RPC layer whatever the core's route is: they
  // have no data-path form. A replicated group asks one replica at a time
  // until one delivers every segment (the last one's short bytes complete
  // it with 0); an erasure-coded group reads k shards, then every shard
  // once when that fails or reads short. The callback runs only when set.
  int AioSparseReadChunk(AioSparseReadChunkContext* ctx);

  // One shard's answer; `arg` is the caller's data of the request.
  void HandleReadChunkResponse(int32_t ret, SingleChunkIORequest* req, void* arg);
  void HandleSparseReadChunkResponse(int32_t ret, SparseChunkIORequest* req, void* arg);
  // The two halves of HandleReadChunkResponse, by the request's kind.
  void HandleReadReplicaChunkResponse(int32_t ret, SingleChunkIORequest* req, AioReadChunkContext* ctx);
  void HandleReadECChunkResponse(int32_t ret, SingleChunkIORequest* req, AioReadChunkContext* ctx);
  // Asks the replica after the group's failed ones.
  void RetryReadReplica(ChunkGroupIORequest* group, AioReadChunkContext* ctx);
  // Reads every available shard of the chunk's erasure-coded group (stage
  // 3, the only one accepted); 0 once all are sent, else -12205 (no group
  // in the map), -12301 (too few shards) or -12305 (another stage), with
  // nothing sent and the context left to the caller to complete.
  int RetryReadEC(AioReadChunkContext* ctx, uint16_t stage);
  // The halves of HandleSparseReadChunkResponse, by the request's
  // erasure-coded mark.
  void HandleSparseReadReplicaChunkResponse(int32_t ret, SparseChunkIORequest* req, AioSparseReadChunkContext* ctx);
  void HandleSparseReadECChunkResponse(int32_t ret, SparseChunkIORequest* req, AioSparseReadChunkContext* ctx);
  // Asks the replica after the group's failed ones; 0.
  int RetrySparseReadReplica(RepChunkGroupSparseIORequest* group, AioSparseReadChunkContext* ctx);
  // Reads every available shard of the chunk's erasure-coded group (stage
  // 3, the only one accepted: else -12305 before anything is looked up); 0
  // once all are sent, else -12205 (no group in the map) or -12301 (too
  // few shards), with nothing sent and the context left to the caller.
  int RetrySparseReadEC(AioSparseReadChunkContext* ctx, uint16_t stage);
  void HandleQueryChunkResponse(int32_t ret, SingleChunkQueryRequest* req, void* arg);
  void HandleDeleteChunkResponse(int32_t ret, SingleChunkDeleteRequest* req, void* arg);
  void HandleSealChunkResponse(int32_t ret, SingleChunkSealRequest* req, void* arg);
  // The master's allocation answer; the code the core writes into the
  // context's result.
  int HandleAllocChunkResponse(int32_t ret, ::store::ChunkAllocResponse* rsp, AioAllocChunkContext* ctx);

  // Seals waiting on a timer to ask a shard (again).
  size_t seal_retry_count() const { return seal_retries_.size(); }
  // Completes every seal waiting on its timer with `code`, once each: its
  // timer is cancelled, its group freed, its chunk dropped from the cache.
  // The core's close calls it once nothing is in flight any more.
  void FailSealRetries(int code);

 private:
  friend class RetrySealContext;

  // The retry time-out after a shard's recovery transaction failed, from
  // the core's options.
  uint64_t SealTxnTimeoutMs() const;
  // Waits `delay_ms`, then asks the group's shard at `index`.
  void StartSealRetry(AioSealChunkContext* ctx, ChunkGroupSealRequest* group, uint32_t index, uint64_t delay_ms);
  // Frees the group, drops the chunk from the cache, completes the context.
  void CompleteSeal(ChunkGroupSealRequest* group, AioSealChunkContext* ctx);
  // Idle time of a cached chunk, from the core's options.
  uint64_t IdleTimeoutMs() const;
  // Gives a chunk object back to the core's caches.
  void ReleaseChunk(Chunk* chunk);
  // Error line for a PG whose levels cannot serve, once per PG.
  void RefusePG(uint32_t pg_id, const char* why);

  const uint64_t pool_id_;
  ::store::PoolInfo* pool_info_ = nullptr;  // owned
  ChunkClientImpl* const client_;
  std::map<uint64_t, Chunk*> chunk_map_;           // owned objects
  std::map<uint32_t, PGBackend*> pg_backend_map_;  // owned
  std::mt19937 random_engine_;
  std::set<uint32_t> refused_pgs_;
  std::set<RetrySealContext*> seal_retries_;  // pending on this thread's timer
};

}  // namespace zelbo::tolm::store::cc
