// A recording fake of the pool engine (pool.h): it remembers what the core
// asked of it. Its chunk cache and backends are real: AddChunk makes real
// chunk objects (kept here, dropped by ClearChunk) and GetPGBackend real
// backends over the core's map. RecordingChunk stands in for a chunk where
// a test wants to see the replies the core passes on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/pgbackend/pg_backend.h"

namespace zelbo::tolm::store::cc::test {

struct PoolEvent {
  enum Kind { kMade, kPoolInfo, kUpdatePGShards, kGone };
  Kind kind;
  uint64_t pool_id;
  uint32_t info_pool_id;  // kPoolInfo: the description's pool id
  bool operator==(const PoolEvent&) const = default;
};

// One call of a chunk operation or an answer into a pool or a chunk.
struct PoolCall {
  std::string op;  // the method's name
  uint64_t pool_id = 0;
  uint64_t chunk_id = 0;
  int32_t ret = 0;            // answers: the result passed
  const void* req = nullptr;  // answers: the request record; operations: the context
  void* arg = nullptr;        // answers: the caller's pointer
  std::thread::id thread;     // where it ran
  std::string args;           // synchronous operations: their other arguments
};

struct FakePools {
  static FakePools& Get();
  void Reset();

  std::mutex mu;
  std::vector<PoolEvent> events;
  int chunks_made = 0;
  int chunks_gone = 0;
  std::vector<PoolCall> calls;
  // What every pool operation returns.
  int result = 0;
  // When set, runs after each call is recorded (outside the lock) and its
  // value is returned instead of `result`.
  std::function<int(const PoolCall&)> on_call;
  // What GetChunk finds: objects the test owns, and those AddChunk made.
  std::map<uint64_t, Chunk*> chunks;
  // Made by AddChunk, by chunk id; ClearChunk destroys them.
  std::map<uint64_t, std::unique_ptr<Chunk>> owned_chunks;
  // Made by GetPGBackend, by (pool id, PG id).
  std::map<std::pair<uint64_t, uint32_t>, std::unique_ptr<PGBackend>> backends;
  // Times GetPGBackend made a backend.
  int backends_made = 0;

  std::vector<PoolCall> Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }

  std::vector<PoolEvent> Events() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
};

// A chunk that records the replies it is given (as "Chunk::..." calls)
// and appends nothing.
class RecordingChunk : public Chunk {
 public:
  RecordingChunk() : Chunk(kKindRep) {}
  int AioAppendChunk(AioAppendChunkContext* ctx) override;
  int GetType() const override { return 2; }
  void HandleReplicaAppendReply(int32_t ret, ReplicaChunkIORequest* req) override;
  void HandleAppendChunkResponse(int32_t ret, SingleChunkIORequest* req, void* arg) override;
};

// Chunk objects that count their making and going in FakePools.
class CountedRepChunk : public RepChunk {
 public:
  CountedRepChunk();
  ~CountedRepChunk() override;
};
class CountedECChunk : public ECChunk {
 public:
  CountedECChunk();
  ~CountedECChunk() override;
};

}  // namespace zelbo::tolm::store::cc::test
