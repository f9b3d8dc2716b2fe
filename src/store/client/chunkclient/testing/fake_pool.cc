#include "store/client/chunkclient/testing/fake_pool.h"

#include "chunk_distribution_map.pb.h"
#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"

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
int Call(const char* op, uint64_t pool_id, uint64_t chunk_id, const void* req = nullptr, int32_t ret = 0,
         void* arg = nullptr) {
  test::FakePools& f = test::FakePools::Get();
  std::function<int(const test::PoolCall&)> hook;
  test::PoolCall call{op, pool_id, chunk_id, ret, req, arg, std::this_thread::get_id()};
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.calls.push_back(call);
    if (!f.on_call) return f.result;
    hook = f.on_call;
  }
  return hook(call);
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
  calls.clear();
  result = 0;
  on_call = nullptr;
  chunks.clear();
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

int Pool::AllocChunk(uint32_t count, std::vector<uint64_t>* /*chunk_ids*/) {
  return Call("AllocChunk", pool_id_, count);
}
int Pool::DeleteChunk(uint64_t chunk_id) { return Call("DeleteChunk", pool_id_, chunk_id); }
int Pool::SealChunk(uint64_t chunk_id, uint32_t /*length*/) { return Call("SealChunk", pool_id_, chunk_id); }
int Pool::QueryChunk(uint64_t chunk_id, ChunkInfo* /*info*/) { return Call("QueryChunk", pool_id_, chunk_id); }
int Pool::ReadChunk(uint64_t chunk_id, uint32_t /*offset*/, uint32_t /*length*/, bool /*meta_only*/,
                    common::IOSlice* /*data*/, common::IOSlice* /*meta*/) {
  return Call("ReadChunk", pool_id_, chunk_id);
}
int Pool::AppendChunk(uint64_t chunk_id, const common::IOSlice& /*data*/, const common::IOSlice& /*meta*/,
                      uint32_t* /*length*/) {
  return Call("AppendChunk", pool_id_, chunk_id);
}
int Pool::SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> /*attrs*/) {
  return Call("SetChunkAttr", pool_id_, chunk_id);
}
int Pool::ClearAllocatedChunk(uint64_t chunk_id) { return Call("ClearAllocatedChunk", pool_id_, chunk_id); }
void Pool::ClearChunk(uint64_t chunk_id) { Call("ClearChunk", pool_id_, chunk_id); }
uint32_t Pool::GetStripeWidth(uint32_t pg_id) {
  Call("GetStripeWidth", pool_id_, pg_id);
  return 3;
}
Chunk* Pool::GetChunk(uint64_t chunk_id) {
  test::FakePools& f = test::FakePools::Get();
  std::lock_guard<std::mutex> l(f.mu);
  auto it = f.chunks.find(chunk_id);
  return it == f.chunks.end() ? nullptr : it->second;
}
int Pool::AioAllocChunk(AioAllocChunkContext* ctx) { return Call("AioAllocChunk", pool_id_, 0, ctx); }
int Pool::AioDeleteChunk(AioDeleteChunkContext* ctx) { return Call("AioDeleteChunk", pool_id_, ctx->chunk_id, ctx); }
int Pool::AioSealChunk(AioSealChunkContext* ctx) { return Call("AioSealChunk", pool_id_, ctx->chunk_id, ctx); }
int Pool::AioQueryChunk(AioQueryChunkContext* ctx) { return Call("AioQueryChunk", pool_id_, ctx->chunk_id, ctx); }
int Pool::AioReadChunk(AioReadChunkContext* ctx) { return Call("AioReadChunk", pool_id_, ctx->chunk_id, ctx); }
int Pool::AioAppendChunk(AioAppendChunkContext* ctx) { return Call("AioAppendChunk", pool_id_, ctx->chunk_id, ctx); }
int Pool::AioSparseReadChunk(AioSparseReadChunkContext* ctx) {
  return Call("AioSparseReadChunk", pool_id_, ctx->chunk_id, ctx);
}
void Pool::HandleReadChunkResponse(int32_t ret, SingleChunkIORequest* req, void* arg) {
  Call("HandleReadChunkResponse", pool_id_, req->chunk_id, req, ret, arg);
}
void Pool::HandleSparseReadChunkResponse(int32_t ret, SparseChunkIORequest* req, void* arg) {
  Call("HandleSparseReadChunkResponse", pool_id_, req->chunk_id, req, ret, arg);
}
void Pool::HandleQueryChunkResponse(int32_t ret, SingleChunkQueryRequest* req, void* arg) {
  Call("HandleQueryChunkResponse", pool_id_, req->chunk_id, req, ret, arg);
}
void Pool::HandleDeleteChunkResponse(int32_t ret, SingleChunkDeleteRequest* req, void* arg) {
  Call("HandleDeleteChunkResponse", pool_id_, req->chunk_id, req, ret, arg);
}
int Pool::HandleAllocChunkResponse(int32_t ret, ::store::ChunkAllocResponse* rsp, AioAllocChunkContext* ctx) {
  delete rsp;  // the pool's from here on
  return Call("HandleAllocChunkResponse", pool_id_, 0, ctx, ret);
}
void Pool::HandleSealChunkResponse(int32_t ret, SingleChunkSealRequest* req, void* arg) {
  Call("HandleSealChunkResponse", pool_id_, req->chunk_id, req, ret, arg);
}

void Chunk::HandleReplicaAppendReply(int32_t ret, ReplicaChunkIORequest* req) {
  Call("Chunk::HandleReplicaAppendReply", GetPoolId(req->chunk_id), req->chunk_id, req, ret);
}
void Chunk::HandleAppendChunkResponse(int32_t ret, SingleChunkIORequest* req, void* arg) {
  Call("Chunk::HandleAppendChunkResponse", GetPoolId(req->chunk_id), req->chunk_id, req, ret, arg);
}

Chunk::Chunk() { CountChunk(true); }
Chunk::~Chunk() { CountChunk(false); }
RepChunk::RepChunk() = default;
RepChunk::~RepChunk() = default;
ECChunk::ECChunk() = default;
ECChunk::~ECChunk() = default;

}  // namespace zelbo::tolm::store::cc
