// The chunk objects of the chunk store client: a replicated chunk and an
// erasure-coded chunk, with their append state. A pool makes one for every
// chunk it has allocated and not yet recycled, owns it, and takes released
// objects from the core's two chunk caches and gives them back (a full
// cache frees the object instead); `Init` readies a new or reused object.
//
// Everything runs on the thread of the pool's core. An append that
// AioAppendChunk accepted (0) calls its context's callback exactly once,
// later, from a reply handler, never inside AioAppendChunk; any other
// return is a refusal that changed nothing and calls nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/executor/local_timer.h"
#include "store/client/chunkclient/io/cache_slice.h"
#include "store/client/chunkclient/pgbackend/pg_backend.h"
#include "store/client/common/cc_types.h"

namespace zelbo::tolm::store {
class CDMAPInterface;
struct ProtectLevel;
}  // namespace zelbo::tolm::store

namespace zelbo::tolm::store::cc {

class ChunkCore;
class ChunkGroupIORequest;
class ChunkPool;
struct ReplicaChunkIORequest;
struct SingleChunkIORequest;

class Chunk : public common::LocalTimerContext, public ChunkAppendState {
 public:
  // Object kinds, for the pool's caches (the reverse of GetType's numbers).
  static constexpr uint32_t kKindRep = 1;
  static constexpr uint32_t kKindEC = 2;

  explicit Chunk(uint32_t kind) : kind_(kind) {}
  ~Chunk() override = default;
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  // A fresh append state for `chunk_id` of `pool`: nothing written, no
  // append in flight, no timer. `max_chunk_length` 0 refuses every append.
  void Init(ChunkPool* pool, uint64_t chunk_id, uint64_t max_chunk_length);

  // The idle timer fired: the pool drops the chunk, which is then gone. An
  // append in flight re-arms the timer instead, so that its replies still
  // find the chunk.
  void Run(uint64_t timer_id) override;
  void Cancel(uint64_t /*timer_id*/) override {}

  virtual int AioAppendChunk(AioAppendChunkContext* ctx) = 0;
  // The protect policy: 2 replicated, 1 erasure-coded.
  virtual int GetType() const = 0;

  // One replica's reply of a replicated append; all replicas share `req`,
  // which the last reply deletes. Virtual for the core's tests.
  virtual void HandleReplicaAppendReply(int32_t ret, ReplicaChunkIORequest* req);
  // One shard's reply of an erasure-coded append (a local send failure
  // comes as -12308); `arg` is the caller's context. The group is deleted
  // when the append completes.
  virtual void HandleAppendChunkResponse(int32_t ret, SingleChunkIORequest* req, void* arg);

  // Accepted and ignored: 0, and no callback.
  int SetChunkAttr(std::map<std::string, std::string> attrs);
  int AioSetChunkAttr(AioSetChunkAttrContext* ctx);

  // Marks an erasure-coded append of `stripe_width` started, after its
  // first sends: the completion merges the caches by this width.
  void BeginAppend(uint32_t stripe_width);

  // Sends requests [from, to) of an erasure-coded append group over the
  // core's transport and returns those that could not be sent; nothing is
  // completed meanwhile. PostLocalFailures then queues -12308 for each of
  // them; the caller touches neither the group nor `ctx` after it.
  std::vector<SingleChunkIORequest*> SendECRequests(ChunkGroupIORequest* group, uint32_t from, uint32_t to, void* ctx);
  void PostLocalFailures(const std::vector<SingleChunkIORequest*>& failed, void* ctx);

  uint32_t kind() const { return kind_; }
  ChunkPool* pool() const { return pool_; }
  uint64_t chunk_id() const { return chunk_id_; }
  uint64_t max_chunk_length() const { return max_chunk_length_; }
  uint64_t timer_id() const { return timer_id_; }
  void set_timer_id(uint64_t id) { timer_id_ = id; }
  bool appending() const { return appending_; }
  bool last_append_failed() const { return last_append_failed_; }

 protected:
  // The core of the chunk's pool, or the thread's.
  ChunkCore* Client() const;
  // The checks every append makes first, in order; 0 or the refusal code.
  int CheckAppend(const AioAppendChunkContext* ctx) const;
  // The chunk's group in `map` and the group's protect levels (the last one
  // decides): 0, or -12205 with a warning when the map has no group or no
  // level for it.
  int FindLevels(CDMAPInterface* map, uint32_t* pg_id, std::vector<ProtectLevel>** levels, uint32_t* level_cnt) const;
  // One sample of the maximum shard latency, in the second the answer came.
  void RecordMaxShardLatency(uint64_t answered_ns, uint64_t latency);

  uint32_t kind_;
  ChunkPool* pool_ = nullptr;
  uint64_t chunk_id_ = 0;
  uint64_t max_chunk_length_ = 0;
  uint64_t timer_id_ = 0;
  bool appending_ = false;
  bool last_append_failed_ = false;
  // The stripe width of the erasure-coded append in flight.
  uint32_t append_stripe_width_ = 0;
};

class RepChunk : public Chunk {
 public:
  RepChunk() : Chunk(kKindRep) {}
  ~RepChunk() override = default;

  // The same bytes to every shard of the chunk's group; done when every
  // replica has answered. Refusals, in this order: -12305 an offset other
  // than the written length, or metas that are not 64 bytes per 4096-byte
  // block; -12304 past the chunk's maximum; -12303 an append in flight;
  // -12312 the last append failed (not one every replica refused with
  // -12107, which stored nothing); -12205 no group or no level for the
  // chunk; -12305 a level that is not replicated or has no backend; -12301
  // fewer active shards than the level has.
  int AioAppendChunk(AioAppendChunkContext* ctx) override;
  int GetType() const override { return 2; }
};

class ECChunk : public Chunk {
 public:
  ECChunk() : Chunk(kKindEC) {}
  // The caches go in the reverse of their order.
  ~ECChunk() override = default;

  // As Chunk::Init; the data caches get `data_capacity` bytes, the meta
  // caches a 64th of it.
  void Init(ChunkPool* pool, uint64_t chunk_id, uint64_t max_chunk_length, uint32_t data_capacity);

  // Splits the append over the k + m shards of the chunk's group and
  // sends it; an append that completes a cached partial stripe sends the
  // code shards only after every data shard succeeded. Refusals, in this
  // order: those of RepChunk (without its policy), then -12305 for a level
  // that is not erasure-coded or has no backend, -12301 when not all k + m
  // shards are active, -12305 for metas with a written length or a length
  // that is not a whole number of stripe units, -12300 when a buffer cannot
  // be had. A refusal sends nothing and leaves the caches as they were.
  int AioAppendChunk(AioAppendChunkContext* ctx) override;
  int GetType() const override { return 1; }
  CacheSlice* GetDataCache() override { return &data_cache_; }
  CacheSlice* GetMetaCache() override { return &meta_cache_; }
  CacheSlice* GetWritingDataCache() override { return &writing_data_cache_; }
  CacheSlice* GetWritingMetaCache() override { return &writing_meta_cache_; }
  // Allocates the four caches, once; false when one cannot be had.
  bool AllocCache();

 private:
  CacheSlice data_cache_{0};
  CacheSlice meta_cache_{0};
  CacheSlice writing_data_cache_{0};
  CacheSlice writing_meta_cache_{0};
};

}  // namespace zelbo::tolm::store::cc
