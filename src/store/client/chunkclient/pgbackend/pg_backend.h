// The backend of one placement group (PG): it knows the group's protection
// and its active shards, turns a chunk operation into a group of per-shard
// requests (a plan) and turns the shards' replies back into the caller's
// data. It sends nothing itself; the pool sends what it plans and hands the
// replies back.
//
// A pool makes one backend per PG on first use and keeps it until the pool
// goes; everything runs on the thread of the pool's core.
#pragma once

#include <cstdint>
#include <vector>

#include "store/chunk_distribution/cdmap_interface.h"
#include "store/client/common/cc_types.h"

namespace zelbo::tolm::store::cc {

class CacheSlice;
class ChunkGroupIORequest;
class ChunkGroupSparseIORequest;
class ChunkPool;
struct SingleChunkIORequest;
struct SparseChunkIORequest;

// Meta bytes of a data length: one 64-byte block meta per 4096 bytes.
constexpr uint32_t kFooterOrder = 6;

// A read of whole 4096-byte blocks asks for their metas with the data.
inline bool ReadWantsMetas(const AioReadChunkContext* ctx) {
  return ctx->offset % 4096 == 0 && ctx->length % 4096 == 0;
}

// What an append plan reads and fills of its chunk: the length written so
// far and, for an erasure-coded chunk, its partial-stripe caches (null for
// a replicated one). The chunk objects are these.
class ChunkAppendState {
 public:
  virtual CacheSlice* GetDataCache() { return nullptr; }
  virtual CacheSlice* GetMetaCache() { return nullptr; }
  virtual CacheSlice* GetWritingDataCache() { return nullptr; }
  virtual CacheSlice* GetWritingMetaCache() { return nullptr; }
  uint64_t writed_length() const { return writed_length_; }

 protected:
  ~ChunkAppendState() = default;

  uint64_t writed_length_ = 0;
};

class PGBackend {
 public:
  explicit PGBackend(ChunkPool* pool) : pool_(pool) {}
  virtual ~PGBackend() = default;
  PGBackend(const PGBackend&) = delete;
  PGBackend& operator=(const PGBackend&) = delete;

  // A backend for the level: replicated or erasure-coded (its codec from
  // the thread's plugin registry by `ec_type`). Null, with an error line,
  // when no codec can be had or an erasure-coded level's stripe unit is 0
  // or not a multiple of 64. The shard list starts empty.
  static PGBackend* Create(ChunkPool* pool, const ProtectLevel& level);

  // One shard's completed reply of a normal read into the context.
  virtual int ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* req) = 0;
  // One shard's completed reply of a sparse read into the context.
  virtual int ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* req) = 0;
  // A new plan of a normal read, or null.
  virtual ChunkGroupIORequest* GenerateChunkIORequest(AioReadChunkContext* ctx) = 0;
  // A new plan of an append, or null (none here).
  virtual ChunkGroupIORequest* GenerateChunkIORequest(AioAppendChunkContext* /*ctx*/, ChunkAppendState* /*chunk*/) {
    return nullptr;
  }
  // A new plan of a sparse read, or null.
  virtual ChunkGroupSparseIORequest* GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) = 0;
  virtual uint32_t GetStripeWidth() { return 0; }
  // The longest append (whole 4096-byte blocks) whose every shard message,
  // its data and its metas (64 bytes a block), holds at most
  // `message_bound` bytes, wherever the chunk's written length lies: each
  // replica carries the whole append.
  virtual uint32_t MaxAppendLength(uint32_t message_bound) const;

  // Replaces the active shard list with the group's shards in `map` (the
  // calling thread's core's map when null): one entry per shard index below
  // the group's shard count, the later of two for one index, none without
  // a vdisk, ascending by index, copied. The PG must be of this pool.
  void UpdateActiveShardInfo(uint32_t pg_id, CDMAPInterface* map = nullptr);
  // The active shard of that index, or null; valid until the next update.
  const ShardInfoS* GetShardInfoById(uint8_t shard_idx) const;
  const std::vector<ShardInfoS>& active_shards() const { return shards_; }
  ChunkPool* pool() const { return pool_; }

 protected:
  ChunkPool* const pool_;
  std::vector<ShardInfoS> shards_;
};

}  // namespace zelbo::tolm::store::cc
