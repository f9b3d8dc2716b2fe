#include "store/client/chunkclient/testing/fake_pool.h"

#include "chunk_distribution_map.pb.h"
#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/pool.h"

namespace zelbo::tolm::store::cc {

namespace {
void Record(test::PoolEvent::Kind kind, uint64_t pool_id, uint32_t info_pool_id = 0) {
  test::FakePools& f = test::FakePools::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.events.push_back({kind, pool_id, info_pool_id});
}

void CountChunk(bool made) {
  test::FakePools& f = test::FakePools::Get();
  std::lock_guard<std::mutex> l(f.mu);
  ++(made ? f.chunks_made : f.chunks_gone);
}
}  // namespace

namespace test {

FakePools& FakePools::Get() {
  static FakePools* f = new FakePools;
  return *f;
}

void FakePools::Reset() {
  std::lock_guard<std::mutex> l(mu);
  events.clear();
  chunks_made = 0;
  chunks_gone = 0;
}

}  // namespace test

Pool::Pool(uint64_t pool_id, ChunkClientImpl* client) : pool_id_(pool_id), client_(client) {
  Record(test::PoolEvent::kMade, pool_id_);
}

Pool::~Pool() { Record(test::PoolEvent::kGone, pool_id_); }

int Pool::SetPoolInfo(const ::store::PoolInfo& info) {
  Record(test::PoolEvent::kPoolInfo, pool_id_, info.pool_id());
  return 0;
}

void Pool::UpdatePGShards() { Record(test::PoolEvent::kUpdatePGShards, pool_id_); }

Chunk::Chunk() { CountChunk(true); }
Chunk::~Chunk() { CountChunk(false); }
RepChunk::RepChunk() = default;
RepChunk::~RepChunk() = default;
ECChunk::ECChunk() = default;
ECChunk::~ECChunk() = default;

}  // namespace zelbo::tolm::store::cc
