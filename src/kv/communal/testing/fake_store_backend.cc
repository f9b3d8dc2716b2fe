/*
 * Plays the chunk store in memory for tests, keeping its pools, chunks, scripts and counters in
 * one shared FakeStoreState. An asynchronous operation first takes a scripted refusal, then does
 * its work on the state at once, and last queues its context in the state's FakeStoreClient. The
 * caller therefore hears of the result only from a later ProcessCompletion, although the state has
 * already changed. Delete, seal, query, read and append also need the chunk's pool to have been
 * opened through this state before.
 */
#include "kv/communal/testing/fake_store_backend.h"

#include <string>

#include "common/error.h"

namespace zelbo::tolm::kv::communal::chunk::test {

namespace cc = store::cc;

// Sets the open result and the description together, since Open looks up both. The pool isn't
// loaded yet: only a successful open does that.
void FakeStoreState::AddPool(uint64_t pool_id, uint32_t chunk_size) {
  open_results[pool_id] = 0;
  cc::PoolInfo info;
  info.pool_id = static_cast<uint32_t>(pool_id);
  info.pool_type = 3;
  info.chunk_size = chunk_size;
  info.available_capacity = 100;
  info.total_capacity = 200;
  pool_infos[pool_id] = info;
}

// The lambda holds its own reference to the state, so each backend it makes works on the same
// state. The int argument is ignored.
StoreBackendMaker FakeStoreBackend::Maker(std::shared_ptr<FakeStoreState> state) {
  return [state](int) -> std::unique_ptr<StoreBackend> { return std::make_unique<FakeStoreBackend>(state); };
}

// Uses up one entry per call, and an entry of 0 lets its submission through. With refusals {0, -5}
// the first submission goes on and the second returns -5.
int FakeStoreBackend::TakeRefusal() {
  if (s_->refusals.empty()) return 0;
  const int code = s_->refusals.front();
  s_->refusals.pop_front();
  return code;
}

int FakeStoreBackend::NotLoaded(uint64_t chunk_id) const {
  return s_->loaded.contains(cc::GetPoolId(chunk_id)) ? 0 : -error::kErrorChunkClientPoolNotOpened;
}

// On failure `info` is left untouched and the pool stays unloaded.
int FakeStoreBackend::Open(uint64_t pool_id, cc::PoolInfo* info) {
  auto it = s_->open_results.find(pool_id);
  const int r = it == s_->open_results.end() ? -error::kErrorChunkClientConnectFail : it->second;
  if (r != 0) return r;
  // A pool given only an open result of 0 gets a default description here, because operator[]
  // inserts one.
  const cc::PoolInfo& known = s_->pool_infos[pool_id];
  info->pool_id = static_cast<uint32_t>(pool_id);
  info->pool_type = known.pool_type;
  info->chunk_size = known.chunk_size;
  info->available_capacity = known.available_capacity;
  info->total_capacity = known.total_capacity;
  s_->loaded.insert(static_cast<uint32_t>(pool_id));
  return 0;
}

int32_t FakeStoreBackend::Init() {
  ++s_->inits;
  return s_->init_result;
}

int32_t FakeStoreBackend::ProcessCompletion(uint32_t n) {
  // Recorded as asked, before the store client turns 0 into its own limit of 127.
  s_->polls.push_back(n);
  return s_->store.ProcessCompletion(static_cast<int>(n));
}

int32_t FakeStoreBackend::OpenPool(uint64_t pool_id, cc::PoolInfo* info) {
  ++s_->sync_opens;
  if (int r = TakeRefusal(); r != 0) return r;
  return Open(pool_id, info);
}

int32_t FakeStoreBackend::AioOpenPool(cc::AioOpenPoolContext* ctx) {
  ++s_->async_opens;
  if (int r = TakeRefusal(); r != 0) return r;
  // A failed open is still an accepted submission: its code arrives in `ret` at completion, while
  // a refusal is returned here and never completed. On success the pool counts as loaded from now
  // on, before the completion runs.
  const int r = Open(ctx->pool_id, &ctx->info);
  if (r == 0) {
    ctx->info.pool_name.clear();
    ctx->info.topo_id = 0;
  }
  return s_->store.Submit(ctx, r);
}

int32_t FakeStoreBackend::AioListPoolsInfo(cc::AioListPoolsInfoContext* ctx) {
  if (int r = TakeRefusal(); r != 0) return r;
  // Copied at submission, so a later change to the listing doesn't reach this context.
  ctx->pools = s_->listing;
  return s_->store.Submit(ctx);
}

int32_t FakeStoreBackend::AioGetPoolsCap(cc::AioGetPoolsCapContext* ctx) {
  if (int r = TakeRefusal(); r != 0) return r;
  ctx->info.total_cluster_capacity = 1000;
  ctx->info.available_cluster_capacity = 600;
  for (uint32_t id : ctx->pool_ids) ctx->info.pool_cap_infos.push_back({id, 60, 100, 0});
  return s_->store.Submit(ctx);
}

int32_t FakeStoreBackend::AioGetClusterInfo(cc::AioGetClusterInfoContext* ctx) {
  if (int r = TakeRefusal(); r != 0) return r;
  ctx->info.wwn = s_->wwn;
  return s_->store.Submit(ctx);
}

int32_t FakeStoreBackend::AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) {
  ++s_->submissions;
  if (int r = TakeRefusal(); r != 0) return r;
  for (uint32_t i = 0; i < count; ++i) {
    // The pool goes into the top byte and the sequence number below it: pool 3 with sequence 1
    // gives 0x0300000000000001. The sequence is shared by all pools, so ids don't repeat across
    // them.
    const uint64_t id = (pool_id << 56) | ++s_->next_seq;
    s_->chunks[id] = cc::ChunkInfo{id, 0, false};
    chunk_ids->push_back(id);
  }
  return 0;
}

int32_t FakeStoreBackend::AioAllocChunk(cc::AioAllocChunkContext* ctx) {
  ++s_->submissions;
  if (int r = TakeRefusal(); r != 0) return r;
  if (!s_->loaded.contains(static_cast<uint32_t>(ctx->pool_id))) return -error::kErrorChunkClientPoolNotOpened;
  std::vector<uint64_t> ids;
  for (uint32_t i = 0; i < ctx->count; ++i) {
    const uint64_t id = (ctx->pool_id << 56) | ++s_->next_seq;
    s_->chunks[id] = cc::ChunkInfo{id, 0, false};
    ids.push_back(id);
  }
  ctx->chunk_ids = std::move(ids);
  return s_->store.Submit(ctx);
}

int32_t FakeStoreBackend::AioDeleteChunk(cc::AioDeleteChunkContext* ctx) {
  ++s_->submissions;
  if (int r = TakeRefusal(); r != 0) return r;
  if (int r = NotLoaded(ctx->chunk_id); r != 0) return r;
  // Erasing an unknown chunk does nothing, so deleting twice completes with 0 both times.
  s_->chunks.erase(ctx->chunk_id);
  return s_->store.Submit(ctx);
}

int32_t FakeStoreBackend::AioSealChunk(cc::AioSealChunkContext* ctx) {
  ++s_->submissions;
  if (int r = TakeRefusal(); r != 0) return r;
  if (int r = NotLoaded(ctx->chunk_id); r != 0) return r;
  auto it = s_->chunks.find(ctx->chunk_id);
  // An unknown chunk is an accepted request that completes with the error, unlike in
  // AioAppendChunk, which refuses it at once.
  if (it == s_->chunks.end()) return s_->store.Submit(ctx, -error::kErrorChunkNotExist);
  cc::ChunkInfo& chunk = it->second;
  if (chunk.sealed) {
    // The caller learns the sealed length even though the operation completes with an error.
    ctx->length = chunk.length;
    return s_->store.Submit(ctx, -error::kErrorChunkSealRepeated);
  }
  // A length of 0 keeps what was appended: after 8192 bytes, sealing with 0 reports 8192, and
  // sealing with 4096 reports 4096.
  if (ctx->length != 0) chunk.length = ctx->length;
  chunk.sealed = true;
  ctx->length = chunk.length;
  return s_->store.Submit(ctx);
}

int32_t FakeStoreBackend::AioQueryChunk(cc::AioQueryChunkContext* ctx) {
  ++s_->submissions;
  if (int r = TakeRefusal(); r != 0) return r;
  if (int r = NotLoaded(ctx->chunk_id); r != 0) return r;
  auto it = s_->chunks.find(ctx->chunk_id);
  if (it == s_->chunks.end()) return s_->store.Submit(ctx, -error::kErrorChunkNotExist);
  ctx->info = it->second;
  return s_->store.Submit(ctx);
}

int32_t FakeStoreBackend::AioReadChunk(cc::AioReadChunkContext* ctx) {
  ++s_->submissions;
  // Noted before the refusal check, so a refused read shows its flags too.
  s_->read_io_flag = ctx->io_flag;
  s_->read_priority = ctx->priority;
  if (int r = TakeRefusal(); r != 0) return r;
  if (int r = NotLoaded(ctx->chunk_id); r != 0) return r;
  if (ctx->length == 0) return -error::kErrorChunkClientWrongParameters;
  if (!cc::IsMetaOnly(ctx->io_flag)) ctx->data = std::string(ctx->length, 'd');
  // Meta is 64 bytes per 4096-byte block, so 8192 bytes at offset 4096 give 128. An unaligned read
  // leaves `meta` as it was.
  if (ctx->offset % 4096 == 0 && ctx->length % 4096 == 0) ctx->meta = std::string(ctx->length / 4096 * 64, 'm');
  return s_->store.Submit(ctx);
}

int32_t FakeStoreBackend::AioAppendChunk(cc::AioAppendChunkContext* ctx) {
  ++s_->submissions;
  s_->append_offset = ctx->offset;
  s_->append_io_flag = ctx->io_flag;
  s_->append_priority = ctx->priority;
  // The address, not the bytes, is kept, so a test can tell whether the caller's block arrived
  // without a copy. Empty data has no block 0 to ask for.
  s_->append_data = ctx->data.empty() ? nullptr : ctx->data.backing_block(0).data();
  if (int r = TakeRefusal(); r != 0) return r;
  if (int r = NotLoaded(ctx->chunk_id); r != 0) return r;
  auto it = s_->chunks.find(ctx->chunk_id);
  if (it == s_->chunks.end()) return -error::kErrorChunkClientNoChunkToAppend;
  // The length grows at submission, so a query sent before the append completes already sees it.
  it->second.length += static_cast<uint32_t>(ctx->data.size());
  ctx->chunk_length = it->second.length;
  return s_->store.Submit(ctx);
}

int32_t FakeStoreBackend::AioBatchReadChunk(cc::AioBatchReadChunkContext* ctx) {
  ++s_->submissions;
  if (int r = TakeRefusal(); r != 0) return r;
  // Picks the batch overload of Submit, which also sets each member's `ret` and the batch's
  // counts.
  return s_->store.Submit(ctx);
}

int32_t FakeStoreBackend::AioSparseReadChunk(cc::AioSparseReadChunkContext* ctx) {
  ++s_->submissions;
  if (int r = TakeRefusal(); r != 0) return r;
  return s_->store.Submit(ctx);
}

int32_t FakeStoreBackend::GetStripeSizeByChunkId(uint64_t chunk_id) {
  if (int r = NotLoaded(chunk_id); r != 0) return r;
  return s_->stripe;
}

void FakeStoreBackend::GetChunkClientLatencies(cc::ChunkClientLatencies* latencies) {
  if (latencies == nullptr) return;
  *latencies = cc::ChunkClientLatencies{};
  latencies->send_append_req_lat = 7;
  latencies->max_shard_read_reply_lat = 9;
}

}  // namespace zelbo::tolm::kv::communal::chunk::test
