// Recording fakes of the pool engine (pool.h) and the chunk objects
// (chunk/chunk.h): they remember what the core asked of them. Operations
// the core does not reach yet are not defined.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace zelbo::tolm::store::cc::test {

struct PoolEvent {
  enum Kind { kMade, kPoolInfo, kUpdatePGShards, kGone };
  Kind kind;
  uint64_t pool_id;
  uint32_t info_pool_id;  // kPoolInfo: the description's pool id
  bool operator==(const PoolEvent&) const = default;
};

struct FakePools {
  static FakePools& Get();
  void Reset();

  std::mutex mu;
  std::vector<PoolEvent> events;
  int chunks_made = 0;
  int chunks_gone = 0;

  std::vector<PoolEvent> Events() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
};

}  // namespace zelbo::tolm::store::cc::test
