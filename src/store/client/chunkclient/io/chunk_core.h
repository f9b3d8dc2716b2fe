// What the chunk objects and the placement-group backends ask of the core
// and of the pool that made them. The core (ChunkClientImpl) and the pool
// implement these; chunks and backends see nothing else of either, so that
// their folders sit below the core's.
//
// Everything runs on the thread of the core; nothing here is locked.
#pragma once

#include <cstdint>
#include <vector>

namespace store {
class ChunkIOResponse;
}  // namespace store

namespace zelbo::tolm::common::rpc {
class Controller;
}  // namespace zelbo::tolm::common::rpc

namespace zelbo::tolm::store {
class CDMAPInterface;
struct ProtectLevel;
}  // namespace zelbo::tolm::store

namespace zelbo::tolm::store::cc {

struct ChunkClientOptions;
class ChunkServerClient;
class PGBackend;
struct ReplicaChunkIORequest;
struct SingleChunkIORequest;

// The core's clock, nanoseconds of the performance clock.
uint64_t CoreClockNow();

class ChunkCore {
 public:
  // The core of the calling thread (null on threads without one); the core
  // sets it when it starts on its thread and clears it when it goes.
  static ChunkCore* Current();
  static void SetCurrent(ChunkCore* core);

  virtual ChunkClientOptions* options() const = 0;
  virtual ChunkServerClient* cs_client() const = 0;
  virtual bool use_brpc() const = 0;
  // The core's distribution map.
  virtual CDMAPInterface* map() const = 0;

  // Receivers of append replies: from any thread, they queue the answer for
  // the core's thread. The last two take over the controller and the
  // response (either may be null).
  virtual void ReceiveReplicaAppendReply(int32_t ret, ReplicaChunkIORequest* req) = 0;
  virtual void ReceiveECAppendReply(int32_t ret, SingleChunkIORequest* req, void* arg) = 0;
  virtual void ReceiveAppendChunkResponse(int32_t ret, ReplicaChunkIORequest* req, common::rpc::Controller* cntl,
                                          ::store::ChunkIOResponse* rsp) = 0;
  virtual void ReceiveAppendECChunkResponse(int32_t ret, common::rpc::Controller* cntl, SingleChunkIORequest* req,
                                            ::store::ChunkIOResponse* rsp, void* arg) = 0;

  // The cache slices held by appending chunks and plans.
  virtual void AddCacheSlice(uint64_t bytes) = 0;
  virtual void RemoveCacheSlice(uint64_t bytes) = 0;

  // Latency records, one sample in the second `now_s`.
  virtual void AddSendAppendIOReqLat(int64_t now_s, uint64_t latency) = 0;
  virtual void AddEncodeLat(int64_t now_s, uint64_t latency) = 0;
  virtual void AddDecodeLat(int64_t now_s, uint64_t latency) = 0;
  virtual void AddECEncodeLat(int64_t now_s, uint64_t latency) = 0;
  virtual void AddECDecodeLat(int64_t now_s, uint64_t latency) = 0;
  virtual void AddNewReqLat(int64_t now_s, uint64_t latency) = 0;
  virtual void AddMaxShardAppendReplyLat(int64_t now_s, uint64_t latency) = 0;

 protected:
  ~ChunkCore() = default;
};

class ChunkPool {
 public:
  // The pool id proper: the low 8 bits.
  virtual uint32_t GetPoolID() const = 0;
  // The core that owns the pool (null for a pool made without one).
  virtual ChunkCore* core() const = 0;
  // Drops the chunk from the pool; its object is gone afterwards.
  virtual void ClearChunk(uint64_t chunk_id) = 0;
  // The group's backend, made from its one level when missing; null when
  // the levels can have none.
  virtual PGBackend* GetPGBackend(uint32_t pg_id, std::vector<ProtectLevel>* levels, uint32_t level_cnt) = 0;

  // The core of this pool, else the calling thread's.
  static ChunkCore* CoreOf(const ChunkPool* pool) {
    ChunkCore* core = pool != nullptr ? pool->core() : nullptr;
    return core != nullptr ? core : ChunkCore::Current();
  }

 protected:
  ~ChunkPool() = default;
};

}  // namespace zelbo::tolm::store::cc
