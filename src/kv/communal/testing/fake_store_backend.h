// A StoreChunk backend over FakeStoreClient with a small chunk store of its
// own: pools open or fail as a test scripts them, chunks keep only their
// length and seal state, reads return a fixed pattern. Submissions keep the
// store's contract (refused ones are never completed; accepted ones complete
// from ProcessCompletion). The state outlives the backend so a test can look
// at it after StoreChunk owns or destroyed the backend.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "kv/communal/chunk/storechunk.h"
#include "kv/communal/testing/fake_store_client.h"

namespace zelbo::tolm::kv::communal::chunk::test {

struct FakeStoreState {
  FakeStoreClient store;
  // Codes for the next submissions of any kind, used in order.
  std::deque<int> refusals;
  int init_result = 0;
  int inits = 0;
  // Open results per pool; a pool not listed fails to open with -12308.
  std::map<uint64_t, int> open_results;
  std::map<uint64_t, store::cc::PoolInfo> pool_infos;
  std::set<uint32_t> loaded;  // pools whose map this client has
  int async_opens = 0;
  int sync_opens = 0;
  int submissions = 0;  // every chunk operation that reached the store
  std::vector<uint32_t> polls;
  uint64_t next_seq = 0;
  std::map<uint64_t, store::cc::ChunkInfo> chunks;
  // What the last read and append carried.
  uint64_t read_io_flag = ~uint64_t{0};
  uint32_t read_priority = ~0u;
  uint32_t append_offset = 0;
  uint64_t append_io_flag = ~uint64_t{0};
  uint32_t append_priority = ~0u;
  const char* append_data = nullptr;  // first byte of the appended data block
  std::vector<store::cc::PoolInfo> listing;
  std::string wwn = "wwn-1";
  int32_t stripe = 16384;
  bool destroyed = false;
  // When set, the backend's destructor completes what it accepted with this
  // code, as the store client's does.
  std::optional<int> complete_at_destroy;

  // A pool that opens with 0 and the given chunk size.
  void AddPool(uint64_t pool_id, uint32_t chunk_size = 1u << 26);
};

class FakeStoreBackend final : public StoreBackend {
 public:
  explicit FakeStoreBackend(std::shared_ptr<FakeStoreState> state) : s_(std::move(state)) {}
  ~FakeStoreBackend() override {
    if (s_->complete_at_destroy) s_->store.CompleteAll(*s_->complete_at_destroy);
    s_->destroyed = true;
  }

  // A maker for StoreChunk that hands out backends over `state`.
  static StoreBackendMaker Maker(std::shared_ptr<FakeStoreState> state);

  int32_t Init() override;
  int32_t ProcessCompletion(uint32_t n) override;
  int32_t OpenPool(uint64_t pool_id, store::cc::PoolInfo* info) override;
  int32_t AioOpenPool(store::cc::AioOpenPoolContext* ctx) override;
  int32_t AioListPoolsInfo(store::cc::AioListPoolsInfoContext* ctx) override;
  int32_t AioGetPoolsCap(store::cc::AioGetPoolsCapContext* ctx) override;
  int32_t AioGetClusterInfo(store::cc::AioGetClusterInfoContext* ctx) override;
  int32_t AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) override;
  int32_t AioAllocChunk(store::cc::AioAllocChunkContext* ctx) override;
  int32_t AioDeleteChunk(store::cc::AioDeleteChunkContext* ctx) override;
  int32_t AioSealChunk(store::cc::AioSealChunkContext* ctx) override;
  int32_t AioQueryChunk(store::cc::AioQueryChunkContext* ctx) override;
  int32_t AioReadChunk(store::cc::AioReadChunkContext* ctx) override;
  int32_t AioAppendChunk(store::cc::AioAppendChunkContext* ctx) override;
  int32_t AioBatchReadChunk(store::cc::AioBatchReadChunkContext* ctx) override;
  int32_t AioSparseReadChunk(store::cc::AioSparseReadChunkContext* ctx) override;
  int32_t GetStripeSizeByChunkId(uint64_t chunk_id) override;
  void GetChunkClientLatencies(store::cc::ChunkClientLatencies* latencies) override;

 private:
  // A scripted refusal, else 0.
  int TakeRefusal();
  // Fills the pool description an open delivers; returns the open's code.
  int Open(uint64_t pool_id, store::cc::PoolInfo* info);
  // The pool of the chunk has no map here: -12310, else 0.
  int NotLoaded(uint64_t chunk_id) const;

  std::shared_ptr<FakeStoreState> s_;
};

}  // namespace zelbo::tolm::kv::communal::chunk::test
