/*
 * Starts an append to an erasure-coded chunk. The request is checked against the chunk's state,
 * the protection level of its placement group, the order of the active shards and the size of the
 * stripe caches; then the backend splits it into shard requests and the first of them are sent. A
 * non-zero return is a refusal made before anything was sent and before the chunk was marked as
 * appending. After a return of 0 the outcome arrives later, through the core's queue, and that
 * includes sends that failed locally.
 */
#include <vector>

#include "common/error.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/io/chunk_core.h"
#include "store/client/chunkclient/io/chunkiorequest.h"
#include "store/client/chunkclient/io/constants.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/common/chunk_client_options.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

int ECChunk::AioAppendChunk(AioAppendChunkContext* ctx) {
  // Taken before the checks, so the send latency recorded below also covers them and the building
  // of the shard requests.
  const uint64_t start = CoreClockNow();
  // Before any check: a refused first append allocates them too.
  const bool caches = AllocCache();
  if (const int r = CheckAppend(ctx); r != 0) return r;
  ChunkCore* core = Client();
  CDMAPInterface* map = core->map();
  uint32_t pg_id = 0, level_cnt = 0;
  std::vector<ProtectLevel>* levels = nullptr;
  if (const int r = FindLevels(map, &pg_id, &levels, &level_cnt); r != 0) return r;
  // Relies on FindLevels having refused a group without levels: with a count of 0 the unsigned
  // index would wrap around.
  const ProtectLevel& level = (*levels)[level_cnt - 1];
  if (level.protect_policy != consts::kPolicyEC) {
    TLOG_WARN(chunkclient_logger, "pg={} protect policy={} is not erasure-coded, chunk_id={}", pg_id,
              level.protect_policy, chunk_id_);
    return -error::kErrorChunkClientWrongParameters;
  }
  // The cast yields null both for a missing backend and for one of another kind, so one test
  // covers the two.
  auto* backend = dynamic_cast<ECBackend*>(pool_->GetPGBackend(pg_id, levels, level_cnt));
  if (backend == nullptr) {
    TLOG_WARN(chunkclient_logger, "no erasure-coded backend of pg={}, chunk_id={}", pg_id, chunk_id_);
    return -error::kErrorChunkClientWrongParameters;
  }
  // The split needs entry i of the active list to be shard i, for all n.
  const std::vector<ShardInfoS>& shards = backend->active_shards();
  const size_t want = size_t{level.data_shard_cnt} + level.parity_shard_cnt;
  bool complete = shards.size() == want && backend->ec_impl()->get_chunk_count() == want;
  // With 4 data and 2 parity shards, want is 6 and the list must read 0 to 5. A list 0,1,2,4,3,5
  // has the right size but stops at i = 3. The size test comes first, so the loop cannot index
  // past a short list.
  for (size_t i = 0; complete && i < want; ++i) complete = shards[i].shard_idx == i;
  if (!complete) {
    TLOG_WARN(chunkclient_logger, " chunk_id={} pg={} has {} active shards of {}, can not append", chunk_id_, pg_id,
              shards.size(), want);
    return -error::kErrorChunkClientNotEnoughShards;
  }
  // Metas go by whole stripe units only: a partial unit has no place for
  // its meta parity.
  const uint32_t unit = backend->sinfo().stripe_unit;
  // With a unit of 4096, 6144 bytes with metas are refused, since 2048 are left over; the same
  // append without metas passes this test.
  if (!ctx->meta.empty() && (ctx->data.size() % unit != 0 || writed_length_ % unit != 0)) {
    TLOG_WARN(chunkclient_logger,
              " chunk={} metas need whole stripe units, can not append writed_length_={} data length={} unit={}",
              chunk_id_, writed_length_, ctx->data.size(), unit);
    return -error::kErrorChunkClientWrongParameters;
  }
  // The head stripe is encoded in place in the data cache: a whole stripe
  // with its parity units must fit.
  const size_t stripe_bytes = want * unit;
  // One meta byte goes with 64 data bytes: six units of 4096 need 24576 bytes of data cache and
  // 384 of meta cache.
  if (GetDataCache()->capacity() < stripe_bytes || GetMetaCache()->capacity() < stripe_bytes >> 6) {
    TLOG_WARN(chunkclient_logger, " chunk={} caches of {} bytes hold no stripe of {}, can not append", chunk_id_,
              GetDataCache()->capacity(), stripe_bytes);
    return -error::kErrorChunkClientWrongParameters;
  }
  if (!caches) {
    TLOG_ERROR(chunkclient_logger, " chunk={} no memory for the stripe caches, can not append", chunk_id_);
    return -error::kErrorChunkClientNewObjectMem;
  }
  ChunkGroupIORequest* group = backend->GenerateChunkIORequest(ctx, this);
  if (group == nullptr) return -error::kErrorChunkClientNewObjectMem;
  TLOG_DEBUG(chunkclient_logger,
             "start AioAppendChunk, chunk_id = {}, aioctx->offset={}, data length={}, IsInBatchs={}, total request "
             "num={}",
             chunk_id_, ctx->offset, ctx->data.size(), group->IsInBatchs(), group->TotalCount());
  // A group in batches has just its first batch sent by this call.
  const uint32_t n = group->IsInBatchs() ? group->first_batch_cnt_ : group->TotalCount();
  const std::vector<SingleChunkIORequest*> failed = SendECRequests(group, 0, n, ctx);
  // Must precede the posting of local failures, whose handling expects an append under way.
  BeginAppend(backend->GetStripeWidth());
  const uint64_t now = CoreClockNow();
  core->AddSendAppendIOReqLat(static_cast<int64_t>(now / 1000000000), now - start);
  // Queued: none of them is handled before this returns.
  PostLocalFailures(failed, ctx);
  return 0;
}

}  // namespace zelbo::tolm::store::cc
