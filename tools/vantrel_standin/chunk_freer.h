// Frees chunks of deleted files in the chunk store through the store client
// the storage server uses (chunk I/O over the RPC layer). One thread at a
// time; each call polls the client until its delete completed or the time
// limit passed.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace zelbo::tolm::kv::communal::chunk {
class StoreChunk;
}

namespace zelbo::tolm::tools::vantrel_standin {

class ChunkFreer {
 public:
  // `master`: the chunk store's master "ip:port". A delete is given up
  // after three times `rpc_timeout_ms`.
  explicit ChunkFreer(std::string master, int64_t rpc_timeout_ms = 2000);
  ~ChunkFreer();
  ChunkFreer(const ChunkFreer&) = delete;
  ChunkFreer& operator=(const ChunkFreer&) = delete;

  // 0 once the chunk is gone (already gone included), else the code.
  int Free(uint64_t chunk_id);

 private:
  int OpenPool(int pool_id);

  const std::string master_;
  const int64_t rpc_timeout_ms_;
  std::unique_ptr<kv::communal::chunk::StoreChunk> client_;
  std::set<int> open_pools_;
};

}  // namespace zelbo::tolm::tools::vantrel_standin
