// An in-memory chunk client for replay tests: records every read and every
// state query (with its time), and answers the next state queries of a chunk
// as scripted. Everything else is MemChunk's.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kv/communal/chunk/memchunk.h"

namespace zelbo::tolm::kv::qn::test {

class ReplayMemChunk : public communal::chunk::MemChunk {
 public:
  struct QueryAnswer {
    int result = 0;
    uint32_t length = 0;
    bool sealed = false;
  };
  struct Read {
    uint64_t chunk_id = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    bool operator==(const Read&) const = default;
  };

  ReplayMemChunk();

  // Makes one and installs it as the calling thread's chunk client.
  static std::shared_ptr<ReplayMemChunk> Install();

  // Answers of the next queries of the chunk, in order; afterwards
  // MemChunk's.
  void ScriptQuery(uint64_t chunk_id, std::vector<QueryAnswer> answers);

  // From block `from` on, the blocks of the chunk's data shard `shard` of
  // `shards` (block i lies on shard i % shards) are missing, as after an
  // append that reached only some shards: a read brings the blocks before
  // the first missing one.
  void LoseShard(uint64_t chunk_id, uint32_t from, uint32_t shards, uint32_t shard);

  std::vector<Read> reads() const;
  std::vector<std::chrono::steady_clock::time_point> query_times(uint64_t chunk_id) const;
  int seal_calls() const;

  using MemChunk::QueryChunk;
  using MemChunk::ReadChunk;
  using MemChunk::SealChunk;
  int QueryChunk(uint64_t chunk_id, QueryChunkCallback callback) override;
  int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, const ReadOptions& options,
                ReadChunkCallback callback) override;
  int SealChunk(uint64_t chunk_id, uint32_t length, SealChunkCallback callback) override;

 private:
  struct Lost {
    uint32_t from = 0;
    uint32_t shards = 1;
    uint32_t shard = 0;
  };

  mutable std::mutex mu_;
  std::map<uint64_t, std::deque<QueryAnswer>> script_;                            // guarded by mu_
  std::map<uint64_t, std::vector<std::chrono::steady_clock::time_point>> times_;  // guarded by mu_
  std::map<uint64_t, Lost> lost_;                                                 // guarded by mu_
  std::vector<Read> reads_;                                                       // guarded by mu_
  int seal_calls_ = 0;                                                            // guarded by mu_
};

}  // namespace zelbo::tolm::kv::qn::test
