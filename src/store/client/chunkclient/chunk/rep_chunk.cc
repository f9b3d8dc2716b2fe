/*
 * Starts an append to a replicated chunk. Once the chunk's state, its protection level and the
 * number of active shards are accepted, a single heap request is shared by the replicas and sent
 * to each active shard, through the network library or the RPC layer. The request counts its
 * replies, so each send has to be answered once: by the replica, or by a local failure posted
 * after the loop. The last reply completes the caller's context and frees the request, from the
 * core's queue.
 */
#include <vector>

#include "common/error.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/io/chunk_core.h"
#include "store/client/chunkclient/io/constants.h"
#include "store/client/chunkclient/pgbackend/pg_backend.h"
#include "store/client/common/chunk_client_options.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

int RepChunk::AioAppendChunk(AioAppendChunkContext* ctx) {
  const uint64_t start = CoreClockNow();
  if (const int r = CheckAppend(ctx); r != 0) return r;
  ChunkCore* core = Client();
  CDMAPInterface* map = core->map();
  uint32_t pg_id = 0, level_cnt = 0;
  std::vector<ProtectLevel>* levels = nullptr;
  if (const int r = FindLevels(map, &pg_id, &levels, &level_cnt); r != 0) return r;
  const ProtectLevel& level = (*levels)[level_cnt - 1];
  if (level.protect_policy != consts::kPolicyRep) {
    TLOG_WARN(chunkclient_logger, "pg={} protect policy={} is not replicated, chunk_id={}", pg_id, level.protect_policy,
              chunk_id_);
    return -error::kErrorChunkClientWrongParameters;
  }
  PGBackend* backend = pool_->GetPGBackend(pg_id, levels, level_cnt);
  if (backend == nullptr) {
    TLOG_WARN(chunkclient_logger, "no backend of pg={}, chunk_id={}", pg_id, chunk_id_);
    return -error::kErrorChunkClientWrongParameters;
  }
  // Every replica must take the append: a group short of shards would
  // report success with fewer copies than its level asks for.
  const std::vector<ShardInfoS>& shards = backend->active_shards();
  const size_t want = size_t{level.data_shard_cnt} + level.parity_shard_cnt;
  if (shards.empty() || shards.size() < want) {
    TLOG_WARN(chunkclient_logger, " chunk_id={} pg={} has {} active shards of {}, can not append", chunk_id_, pg_id,
              shards.size(), want);
    return -error::kErrorChunkClientNotEnoughShards;
  }
  // The core's own flag or the option is enough to choose RPC.
  const bool brpc = core->use_brpc() || (core->options() != nullptr && core->options()->use_brpc);
  const uint32_t data_len = static_cast<uint32_t>(ctx->data.size());

  auto* req = new ReplicaChunkIORequest;
  req->op_ = OP_APPEND;
  req->chunk_id = ctx->chunk_id;
  // The offset is the chunk's written length, not the caller's value, which CheckAppend has
  // already compared. With 4096 bytes written, an append of 4096 carries offset 4096 and
  // chunk_size 8192.
  req->offset = static_cast<uint32_t>(writed_length_);
  req->data_length = data_len;
  req->meta_length = static_cast<uint32_t>(ctx->meta.size());
  req->chunk_size = static_cast<uint32_t>(writed_length_ + data_len);
  req->shard_idx = consts::kNoShardIdx;
  req->pool_ver = map->GetPoolVerByPoolId(static_cast<uint8_t>(pool_->GetPoolID()));
  req->io_flag = ctx->io_flag;
  req->priority = ctx->priority;
  // Counts the shards the loop sends to, not the level's want, which may be smaller. A count that
  // differs from the sends would complete the append too early or leave it hanging.
  req->expected_replies = static_cast<uint32_t>(shards.size());
  req->ctx = ctx;

  ChunkServerClient* cs = core->cs_client();
  // A failed send is answered through the core's queue only after the
  // loop, so that no reply is handled while sends are still going out.
  uint32_t local_failures = 0;
  for (size_t i = 0; i < shards.size(); ++i) {
    LocalDiskAddress target;
    target.disk_id = shards[i].vdisk_id;
    target.shard_idx = shards[i].shard_idx;
    target.shard_gen = shards[i].shard_gen;
    int r = 0;
    if (brpc) {
      // The callback just forwards to a receiver that queues the reply, so no chunk state is
      // touched on the thread that runs it.
      r = cs->SendReplicaAppendChunkRequestWithBrpc(
          req, ctx->data, ctx->meta, target,
          [core](int32_t ret, ReplicaChunkIORequest* replica, common::rpc::Controller* cntl,
                 ::store::ChunkIOResponse* rsp) { core->ReceiveAppendChunkResponse(ret, replica, cntl, rsp); });
    } else {
      r = cs->SendReplicaAppendChunkRequest(req, ctx->data, ctx->meta, target);
    }
    TLOG_DEBUG(chunkclient_logger, " chunk_id={} idx={} ret={}", chunk_id_, i, r);
    // A failed send does not end the loop. With three shards and the second send failing, two
    // replies come from replicas and one is posted below, which makes the three expected.
    if (r != 0) ++local_failures;
  }
  // Set before the failures are posted, because posting to a full queue can run earlier replies on
  // the spot. The written length stays as it is until the replies are in.
  appending_ = true;
  const uint64_t now = CoreClockNow();
  core->AddSendAppendIOReqLat(static_cast<int64_t>(now / 1000000000), now - start);
  // The last reply deletes the request: nothing touches it after these.
  for (uint32_t i = 0; i < local_failures; ++i)
    core->ReceiveReplicaAppendReply(-error::kErrorChunkClientConnectFail, req);
  return 0;
}

}  // namespace zelbo::tolm::store::cc
