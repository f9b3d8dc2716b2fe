// An in-memory chunk client whose allocation answers can be scripted (a
// result with some real ids, possibly held until the test releases it), that
// counts the seals it is asked for, and that can play another writer sealing
// a chunk between a query and its answer. Everything else is MemChunk's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "kv/communal/chunk/memchunk.h"

namespace zelbo::tolm::kv::qn::test {

class ScriptedMemChunk : public communal::chunk::MemChunk {
 public:
  struct AllocAnswer {
    int result = 0;
    int ids = 0;        // real ids allocated from the pool and handed out
    bool hold = false;  // kept until ReleaseAlloc
  };

  explicit ScriptedMemChunk(uint32_t chunk_size = kDefaultChunkSize);

  // Makes one and installs it as the calling thread's chunk client.
  static std::shared_ptr<ScriptedMemChunk> Install(uint32_t chunk_size = kDefaultChunkSize);

  // Answers of the next AllocChunk calls, in order; afterwards MemChunk's.
  void ScriptAlloc(std::vector<AllocAnswer> answers);
  // Delivers the oldest held allocation answer on the calling thread.
  bool ReleaseAlloc();
  // The next query of this chunk finds it open; the chunk is sealed before
  // the answer is delivered.
  void SealOnQuery(uint64_t chunk_id);
  // Seals of a chunk already sealed answer as the chunk store does:
  // "already sealed" (-12132) with the sealed length, instead of the
  // in-memory chunks' "chunk is sealed".
  void AnswerSealedAsStore() { store_sealed_answer_ = true; }

  int alloc_calls() const { return alloc_calls_.load(); }
  // Counts asked for, and the I/O worker index each call came from.
  std::vector<int> alloc_counts() const;
  std::vector<int> alloc_workers() const;
  std::vector<std::chrono::steady_clock::time_point> alloc_times() const;
  int seal_calls() const { return seal_calls_.load(); }
  // The ids every QueryChunk asked for, in order.
  std::vector<uint64_t> queried() const;

  using MemChunk::AllocChunk;
  using MemChunk::QueryChunk;
  using MemChunk::SealChunk;
  int AllocChunk(int pool_id, int count, AllocChunkCallback callback) override;
  int SealChunk(uint64_t chunk_id, uint32_t length, SealChunkCallback callback) override;
  int QueryChunk(uint64_t chunk_id, QueryChunkCallback callback) override;

 private:
  mutable std::mutex mu_;
  std::deque<AllocAnswer> script_;
  std::deque<std::function<void()>> held_;
  std::vector<int> counts_;
  std::vector<int> workers_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  uint64_t seal_on_query_ = 0;
  std::vector<uint64_t> queried_;  // guarded by mu_
  std::atomic<int> alloc_calls_{0};
  std::atomic<int> seal_calls_{0};
  std::atomic<bool> store_sealed_answer_{false};
};

}  // namespace zelbo::tolm::kv::qn::test
