// A chunk client that answers the pool and cluster queries from programmable
// values at once and records each query with the worker it ran on. The data
// operations fail with -1. Install one per I/O worker (SetTlsClient there).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kv/communal/chunk/chunk_client.h"

namespace zelbo::tolm::kv::qn::test {

// State shared by the clients of all workers. The fields are public and the queries lock mu
// themselves, so a test that touches them while workers may be querying must hold mu too. Reset
// takes mu itself and must not be called with it held.
struct FakeChunkInfo {
  // The instance is created on first use and never destroyed, so values and recorded calls carry
  // over from one test to the next unless Reset runs.
  static FakeChunkInfo& Get();
  void Reset();

  std::mutex mu;
  // One code serves all three queries; any nonzero value also withholds their results.
  int code = 0;
  bool null_capacity = false;  // GetCapacityInfo answers a null pointer
  store::cc::CapicityInfo capacity;
  std::vector<store::cc::PoolInfo> pools;
  std::string wwn;

  struct Call {
    std::string op;
    int worker = -2;
    std::vector<uint32_t> pool_ids;
  };
  // Ordered by when each query got the lock, across workers; grows until Reset.
  std::vector<Call> calls;
};

// Holds no state of its own, so one instance per worker still gives a single shared record of
// calls.
class FakeInfoChunkClient : public communal::chunk::ChunkClient {
 public:
  using ChunkClient::AppendChunk;
  using ChunkClient::ReadChunk;

  // Nothing is ever left to complete, since the queries run their callbacks before they return.
  int Completion(int) override { return 0; }
  int ListPoolsInfo(ListPoolsInfoCallback callback) override;
  int GetClusterInfo(ClusterInfoCallback callback) override;
  int GetCapacityInfo(std::vector<uint32_t> pool_ids, CapacityInfoCallback callback) override;

  // From here on, each operation fails through its return value alone: no callback runs and no
  // output argument or context is touched. Code under test that waits for a callback without
  // checking the return value would wait forever.
  int OpenPool(int, store::cc::PoolInfo*) override { return -1; }
  int OpenPool(int, OpenPoolCallback) override { return -1; }
  int AllocChunk(int, int, std::vector<uint64_t>*) override { return -1; }
  int AllocChunk(int, int, AllocChunkCallback) override { return -1; }
  int AllocChunk(store::cc::AioAllocChunkContext*) override { return -1; }
  int DeleteChunk(uint64_t, DeleteChunkCallback) override { return -1; }
  int DeleteChunk(store::cc::AioDeleteChunkContext*) override { return -1; }
  int SealChunk(uint64_t, uint32_t, SealChunkCallback) override { return -1; }
  int SealChunk(store::cc::AioSealChunkContext*) override { return -1; }
  int QueryChunk(uint64_t, QueryChunkCallback) override { return -1; }
  int QueryChunk(store::cc::AioQueryChunkContext*) override { return -1; }
  int ReadChunk(uint64_t, uint32_t, uint32_t, const ReadOptions&, ReadChunkCallback) override { return -1; }
  int ReadChunk(store::cc::AioReadChunkContext*) override { return -1; }
  int AioBatchReadChunk(store::cc::AioBatchReadChunkContext*) override { return -1; }
  int AioSparseReadChunk(store::cc::AioSparseReadChunkContext*) override { return -1; }
  int AppendChunk(uint64_t, const common::IOSlice&, const common::IOSlice&, const AppendOptions&,
                  AppendChunkCallback) override {
    return -1;
  }
  int AppendChunk(store::cc::AioAppendChunkContext*) override { return -1; }
};

}  // namespace zelbo::tolm::kv::qn::test
