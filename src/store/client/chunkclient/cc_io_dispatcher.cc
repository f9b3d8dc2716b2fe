#include "store/client/chunkclient/cc_io_dispatcher.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "chunk_server.pb.h"
#include "common/error.h"
#include "common/rpc/controller.h"
#include "common/rpc/iobuf_convert.h"
#include "network/messages/message.h"
#include "network/protocol/controller.h"
#include "network/utils/conversion.h"
#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

namespace {

// The error a mock reply's failed RPC call stands for.
constexpr int kMockCallFailed = 11000;

// What a request completes with when no usable reply came.
network::ChunkIOReply FailureReply() {
  network::ChunkIOReply reply;
  reply.r_ = -error::kErrorChunkClientConnectFail;
  reply.shard_idx_ = 0xFFFFFFFFu;
  return reply;
}

// Appends `n` bytes of a reply's attachment from `pos` to `to`. The
// attachment lies in the transport's receive buffers, a few hundred per
// worker, and an operation holds what its shard requests read until its
// last shard answered (a region read of scattered blocks sends hundreds):
// shared, the bytes of the answered shards would keep the buffers the
// others' replies need, and no reply could be read any more. A copy lets
// the buffer go back once the reply was handled; without memory for one,
// the bytes are shared.
void TakeReplyBytes(const common::IOSlice& attachment, uint64_t n, uint64_t pos, common::IOSlice* to) {
  common::IOSlice shared;
  TOLM_CHECK_EQ(attachment.append_to(&shared, n, pos), n);
  common::IOSlice copy = network::CopySlice(shared);
  to->append(copy.size() == n ? std::move(copy) : std::move(shared));
}

}  // namespace

CCIODispatcher::CCIODispatcher() = default;

CCIODispatcher::~CCIODispatcher() = default;

bool CCIODispatcher::MsgCanDispatch(int msg_type) {
  return msg_type == network::ChunkIORequest::kType || msg_type == network::ChunkIOReply::kType;
}

void CCIODispatcher::MsgDispatch(network::Controller* cntl, const iovec* reply, void* ctx) {
  ChunkClientImpl* core = ChunkClientImpl::p_instance;
  TOLM_ASSERT(core != nullptr);
  network::ChunkIOReply msg;
  if (cntl->ErrorCode() != 0) {
    // Every read fails while the store is down: the first ones whole, then
    // three per ten seconds with the count of the rest.
    TLOG_PEER_LIMIT(chunkclient_logger, warning, 0, 10, 3, " receive reply message failed, error: {}",
                    error::GetErrorMessage(cntl->ErrorCode()));
    msg = FailureReply();
  } else if (reply == nullptr || !msg.DecodeFrom(reply->iov_base, reply->iov_len)) {
    // The length is the peer's: a short body must not be read past its end.
    TLOG_WARN(chunkclient_logger, " receive reply message of {} bytes, want {}; completed as failed",
              reply == nullptr ? 0 : reply->iov_len, sizeof(network::ChunkIOReply));
    msg = FailureReply();
  } else {
    TLOG_DEBUG(chunkclient_logger, " receive reply message success");
    if (msg.r_ > 0) msg.r_ = -msg.r_;
  }
  core->HandleChunkIOReply(cntl, &msg, ctx);
}

// --- The core's data-path reply handling. ---

void ChunkClientImpl::HandleChunkIOReply(network::Controller* cntl, network::ChunkIOReply* reply, void* ctx) {
  auto* base = static_cast<RdmaIORequestContext*>(ctx);
  TLOG_DEBUG(chunkclient_logger, " rdma_ctx={} type={} local_sub_queue_={} msg priority={} channel priority={}", ctx,
             base->type_, local_sub_queue_, static_cast<unsigned>(reply->priority), cntl->ChannelPriority());
  if (base->type_ == 1) {
    if (base->is_ec_) {
      HandleECAppendChunkIOReply(reply, ctx);
    } else {
      HandleRepAppendChunkIOReply(reply, ctx);
    }
    return;
  }
  auto* read = static_cast<AioReadIORequestContext*>(ctx);
  network::ChunkIOReply failed;
  if (reply->r_ == 0) {
    const uint64_t want = uint64_t{reply->data_length_} + reply->meta_length_;
    const uint64_t got = cntl->ResponseAttachment().size();
    if (want != got) {
      // Lengths are the peer's: never take bytes the data part lacks.
      TLOG_WARN(chunkclient_logger, "chunk_id={} reply lengths {}+{} do not match its {} bytes; completed as failed",
                read->request_->chunk_id, reply->data_length_, reply->meta_length_, got);
      failed = FailureReply();
      reply = &failed;
    } else if (base->is_ec_) {
      HandleECReadChunkIOReply(cntl, reply, ctx);
    } else {
      HandleRepReadChunkIOReply(cntl, reply, ctx);
    }
  }
  SingleChunkIORequest* request = read->request_;
  Pool* pool = PoolOfRequest(request->chunk_id);
  TLOG_DEBUG(chunkclient_logger, "chunk_id={} r={} shard_idx={} group_req={} receive data_len={} receive meta_len={}",
             request->chunk_id, reply->r_, request->shard_idx, request->group_req, request->GetReadbuff()->size(),
             request->GetReadmeta()->size());
  request->replied = true;
  request->ret = reply->r_;
  pool->HandleReadChunkResponse(reply->r_, request, read->user_data_);
  delete read;
}

void ChunkClientImpl::HandleRepReadChunkIOReply(network::Controller* cntl, network::ChunkIOReply* reply, void* ctx) {
  SingleChunkIORequest* request = static_cast<AioReadIORequestContext*>(ctx)->request_;
  request->latency = env_.now_ns() - request->send_time;
  const common::IOSlice& attachment = cntl->ResponseAttachment();
  if (reply->data_length_ != 0 && (request->io_flag & kIoFlagMetaOnly) == 0) {
    TakeReplyBytes(attachment, reply->data_length_, 0, request->GetReadbuff());
  }
  if (reply->meta_length_ != 0) {
    TakeReplyBytes(attachment, reply->meta_length_, reply->data_length_, request->GetReadmeta());
  }
}

void ChunkClientImpl::HandleECReadChunkIOReply(network::Controller* cntl, network::ChunkIOReply* reply, void* ctx) {
  HandleRepReadChunkIOReply(cntl, reply, ctx);
  SingleChunkIORequest* request = static_cast<AioReadIORequestContext*>(ctx)->request_;
  request->data_length = reply->data_length_;
  request->meta_length = reply->meta_length_;
  request->cdmap_ver = reply->cdmap_ver_;
  if (request->GetReqType() == 3) request->SetExtentLength(reply->ex_length_);
}

void ChunkClientImpl::HandleRepAppendChunkIOReply(network::ChunkIOReply* reply, void* ctx) {
  auto* append = static_cast<AioAppendIORequestContext*>(ctx);
  ReplicaChunkIORequest* request = append->request_;
  const uint64_t now = env_.now_ns();
  if (request->send_time < now) request->latency = now - request->send_time;
  TLOG_DEBUG(chunkclient_logger, " pool={} chunk_id={} ret={}", GetPoolId(request->chunk_id), request->chunk_id,
             reply->r_);
  Chunk* chunk = ChunkOfRequest(request->chunk_id);
  TLOG_DEBUG(chunkclient_logger, " chunk={} user_arg={}", fmt::ptr(chunk), append->user_data_);
  chunk->HandleReplicaAppendReply(reply->r_, request);
  delete append;
}

void ChunkClientImpl::HandleECAppendChunkIOReply(network::ChunkIOReply* reply, void* ctx) {
  auto* append = static_cast<AioAppendECIORequestContext*>(ctx);
  SingleChunkIORequest* request = append->request_;
  request->latency = env_.now_ns() - request->send_time;
  TLOG_DEBUG(chunkclient_logger, "chunk_id={}", request->chunk_id);
  Chunk* chunk = ChunkOfRequest(request->chunk_id);
  request->replied = true;
  request->cdmap_ver = reply->cdmap_ver_;
  chunk->HandleAppendChunkResponse(reply->r_, request, append->data_);
  delete append;
}

void ChunkClientImpl::HandleMockRdmaChunkIOReply(common::rpc::Controller* cntl, ::store::ChunkIORequest* req,
                                                 ::store::ChunkIOResponse* rsp, void* ctx) {
  network::Controller net_cntl;
  CCIODispatcher dispatcher;
  if (cntl->Failed()) {
    net_cntl.SetErrorCode(kMockCallFailed);
    dispatcher.MsgDispatch(&net_cntl, nullptr, ctx);
  } else {
    network::ChunkIOReply reply;
    reply.r_ = rsp->r();
    reply.data_length_ = rsp->data_length();
    reply.meta_length_ = rsp->meta_length();
    reply.cdmap_ver_ = rsp->cdmap_ver();
    reply.chunk_size_ = rsp->has_lc() ? rsp->lc().chunk_size() : 0;
    reply.shard_idx_ = rsp->has_lc() ? rsp->lc().shard_idx() : 0xFFFFFFFFu;
    reply.ex_length_ = rsp->ex_length();
    if (!cntl->response_attachment().empty()) {
      net_cntl.ResponseAttachment() = common::buffer::CopyFromIOBuf(cntl->response_attachment());
    }
    uint8_t body[sizeof(network::ChunkIOReply)];
    reply.EncodeTo(body);
    const iovec iov{body, sizeof(body)};
    if (dispatcher.MsgCanDispatch(network::ChunkIOReply::kType)) dispatcher.MsgDispatch(&net_cntl, &iov, ctx);
  }
  delete cntl;
  delete req;
  delete rsp;
}

}  // namespace zelbo::tolm::store::cc
