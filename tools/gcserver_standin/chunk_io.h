// Blocking chunk operations over the store client the storage server uses
// (chunk I/O over the RPC layer): one client, used by one thread at a time,
// each call polling the client until its operation completed or the time
// limit passed.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zelbo::tolm::kv::communal::chunk {
class StoreChunk;
}

namespace zelbo::tolm::tools::gcserver {

class ChunkIo {
 public:
  // `master`: the chunk store's master "ip:port" (the server's cm_addr_list).
  // `rpc_timeout_ms`: the store client's calls to the master and the chunk
  // servers; an operation is given up after three times it.
  explicit ChunkIo(std::string master, int64_t rpc_timeout_ms = 10000);
  ~ChunkIo();
  ChunkIo(const ChunkIo&) = delete;
  ChunkIo& operator=(const ChunkIo&) = delete;

  // 0 or the client's code. Every other call needs it first.
  int Init();
  // Written length; 12102/12117 codes (negated) for a chunk that is gone.
  int Query(uint64_t chunk_id, uint32_t* length, bool* sealed);
  int Read(uint64_t chunk_id, uint32_t offset, uint32_t length, std::string* data, std::string* metas);
  int Alloc(int pool_id, uint64_t* chunk_id);
  // May fill the chunk store's reserve: a GC copy (standin_common/chunk_io_flags.h).
  int Append(uint64_t chunk_id, const std::string& data, const std::string& metas);
  int Seal(uint64_t chunk_id);
  int Delete(uint64_t chunk_id);
  // The chunk size of the chunk's pool, or a negative code.
  int64_t ChunkSize(uint64_t chunk_id);

  static int PoolOf(uint64_t chunk_id) { return static_cast<int>(chunk_id >> 56); }
  static bool IsGone(int code);

 private:
  int OpenPool(int pool_id);
  // Polls until *done or the time limit; -ETIMEDOUT then.
  int Wait(const bool* done);

  const std::string master_;
  const int64_t rpc_timeout_ms_;
  const int64_t timeout_ms_;
  std::unique_ptr<kv::communal::chunk::StoreChunk> client_;
  std::set<int> open_pools_;
};

}  // namespace zelbo::tolm::tools::gcserver
