#include "store/client/chunkclient/pgbackend/ec_backend.h"

#include <utility>

#include "common/error.h"
#include "store/client/chunkclient/chunk/codes.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

ECBackend::ECBackend(Pool* pool, common::ErasureCodeInterfaceRef ec_impl, uint16_t data_shard_cnt, uint32_t stripe_unit)
    : PGBackend(pool), ec_impl_(std::move(ec_impl)) {
  sinfo_.data_shard_cnt = data_shard_cnt;
  sinfo_.stripe_unit = stripe_unit;
  sinfo_.stripe_width = data_shard_cnt * stripe_unit;
  sinfo_.meta_unit = stripe_unit >> kFooterOrder;
}

ECBackend::~ECBackend() = default;

// The plans and completions below come with the erasure-coded read and
// append paths; until then they refuse.

int ECBackend::ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* /*req*/) {
  TLOG_ERROR(chunkclient_logger, " chunk_id={} erasure-coded read completion not available", ctx->chunk_id);
  return codes::kWrongParameters;
}

int ECBackend::ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* /*req*/) {
  TLOG_ERROR(chunkclient_logger, " chunk_id={} erasure-coded sparse read completion not available", ctx->chunk_id);
  return codes::kWrongParameters;
}

ChunkGroupIORequest* ECBackend::GenerateChunkIORequest(AioReadChunkContext* ctx) {
  TLOG_ERROR(chunkclient_logger, " chunk_id={} erasure-coded read plan not available", ctx->chunk_id);
  return nullptr;
}

ChunkGroupIORequest* ECBackend::GenerateChunkIORequest(AioAppendChunkContext* ctx, Chunk* /*chunk*/) {
  TLOG_ERROR(chunkclient_logger, " chunk_id={} erasure-coded append plan not available", ctx->chunk_id);
  return nullptr;
}

ChunkGroupSparseIORequest* ECBackend::GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) {
  TLOG_ERROR(chunkclient_logger, " chunk_id={} erasure-coded sparse read plan not available", ctx->chunk_id);
  return nullptr;
}

}  // namespace zelbo::tolm::store::cc
