// Recording fakes of the pool engine (pool.h) and the chunk objects
// (chunk/chunk.h): they remember what the core asked of them. Operations
// the core does not reach yet are not defined.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelbo::tolm::store::cc {
class Chunk;
}  // namespace zelbo::tolm::store::cc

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
  // What GetChunk finds; the test owns the objects.
  std::map<uint64_t, Chunk*> chunks;

  std::vector<PoolCall> Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }

  std::vector<PoolEvent> Events() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
};

}  // namespace zelbo::tolm::store::cc::test
