/*
 * Sends chunk reads, appends, deletes, seals, queries and attribute calls to chunk servers, over
 * an RPC channel or a data-path network client. NotifyCDMapChanged fills a disk table from the
 * distribution map. A request names a disk id, the table gives that disk's address, and the
 * channel for it is made at first use and then cached in the disk's entry. Asynchronous RPC calls
 * go through StartCall, and their handlers turn the reply into a signed code, fill the caller's
 * record and run the callback. Data-path requests travel with a heap context instead, counted per
 * channel so that a channel still in use is not closed.
 */
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "chunk_server.pb.h"
#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "common/perf_clock/perf_clock.h"
#include "common/rpc/channel.h"
#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/iobuf_convert.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "network/protocol/protocol_client.h"
#include "store/chunk_distribution/cdmap_interface.h"
#include "store/client/common/chunk_client_options.h"
#include "store/client/common/inflight_calls.h"
#include "store/client/common/literal_endpoint.h"
#include "tolm_log/tolm_log.h"

// A warning record that names `func` as the function it comes from: the
// control operations share their sending and reply code, and each record
// still names the operation or handler it belongs to.
#define CS_WARN_IN(func, ...)                                                                                      \
  do {                                                                                                             \
    if (::zelbo::tolm::logger::ShouldLog(::zelbo::tolm::logger::level::warning)) {                                 \
      ::zelbo::tolm::logger::Write(&::zelbo::tolm::chunkclient_logger::get, ::zelbo::tolm::logger::level::warning, \
                                   __FILE__, __LINE__, (func), 0, 0, 0, __VA_ARGS__);                              \
    }                                                                                                              \
  } while (0)

// A failed precondition, reported with `text` as the failed expression.
#define CS_ASSERT_AS(cond, text)                \
  (__builtin_expect(static_cast<bool>(cond), 1) \
       ? (void)0                                \
       : ::zelbo::tolm::common::assertion::AssertFailedAt((text), __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__))

namespace zelbo::tolm::store::cc {

// Owned through cs_channels_, keyed by control address. Disk entries hold plain pointers to it, so
// it has to outlive them. Members are destroyed in reverse order of declaration, so `channel` must
// stay declared before `stub`.
struct CSChannel {
  common::rpc::Channel channel;
  std::unique_ptr<::store::ChunkServerService_Stub> stub;  // over `channel`, destroyed first
};

// Owned through rdma_channels_, keyed by data address. Deleting this struct neither closes nor
// frees `client`: whoever removes a channel calls Close(), deletes the client and then deletes the
// struct, as the destructor and RetireUnnamedDataChannels do.
struct RdmaChannel {
  network::ProtocolClient* client = nullptr;  // owned
  // Its requests whose context is alive; shared with the contexts.
  std::shared_ptr<size_t> in_flight = std::make_shared<size_t>(0);
};

namespace {

// Init applies these two to each channel option set. Unlike the call timeout they are not read
// from ChunkClientOptions.
constexpr uint32_t kCsConnectTimeoutMs = 1000;
constexpr uint32_t kCsMaxRetry = 3;

// Each thread counts from 0 without a lock, so two threads can send the same log id. It is unique
// only together with the thread.
thread_local uint64_t tls_cs_log_id = 0;

// The non-empty pieces of `text` between `sep` characters.
std::vector<std::string_view> IoAddressTokens(std::string_view text, char sep) {
  // The views point into the caller's text, which must outlive them. With ',' the text "a@3,,b"
  // gives "a@3" and "b": the empty piece between the two commas is dropped.
  std::vector<std::string_view> out;
  size_t pos = 0;
  // The bound includes text.size(), where find returns npos and `end` becomes the size. For an
  // empty text the loop runs once, pushes nothing and leaves with pos = 1.
  while (pos <= text.size()) {
    size_t end = text.find(sep, pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    // Steps over the separator. After the last piece this makes pos size + 1, which ends the loop.
    pos = end + 1;
  }
  return out;
}

// A server's code comes positive; one that comes negative still fails.
int ReplyResult(int32_t r) { return r > 0 ? -r : r; }

// The texts of one control operation's records, and the function they name.
struct ControlTexts {
  // The two texts below are printed directly in front of the error text or code, so each ends with
  // its own separator and space.
  const char* func;
  const char* send_failed;
  const char* reply_failed;
};

constexpr ControlTexts kDeleteSync{"DeleteChunk", "cs_clientimpl_delete :Fail to send ChunkEventRequest, ",
                                   "cs_clientimpl_delete :delete failed, errorcode= "};
constexpr ControlTexts kSealSync{"SealChunk", "cs_clientimpl_seal :Fail to send ChunkEventRequest, ",
                                 "cs_clientimpl_seal :seal failed, errorcode= "};
constexpr ControlTexts kQuerySync{"QueryChunk", "cs_clientimpl_query :Fail to send ChunkEventRequest, ",
                                  "cs_clientimpl_query :query failed, errorcode= "};
constexpr ControlTexts kAttrSync{"SetChunkAttr", "cs_clientimpl_setattr :Fail to send ChunkEventRequest, ",
                                 "cs_clientimpl_setattr :setattr failed, errorcode= "};

// The blocking call of a synchronous control operation: -12308 with the
// request untouched, else the reply's map version in the request and its
// code.
int SyncControlCall(ChunkServerClientImpl* impl, CSChannel* ch, SingleChunkEventRequest* chunkrequest,
                    const ControlTexts& texts, ::store::ChunkIOResponse* rsp) {
  ::store::ChunkIORequest req;
  // The operation type comes from chunkrequest->GetOp(), so the callers assert the op before they
  // get here.
  impl->CreateOPRequest(&req, chunkrequest);
  common::rpc::Controller cntl;
  cntl.set_log_id(ChunkServerClientImpl::NextLogId());
  // A null closure makes the call block until the reply, a failure or the channel's timeout, which
  // is why the controller and the request can live on the stack.
  ch->stub->DealChunkIORequest(&cntl, &req, rsp, nullptr);
  if (cntl.Failed()) {
    CS_WARN_IN(texts.func, "{}{}", texts.send_failed, cntl.ErrorText());
    return -error::kErrorChunkClientConnectFail;
  }
  // Taken before the result code is looked at, so a server that refuses the operation still tells
  // the caller its map version.
  chunkrequest->cdmap_ver = rsp->cdmap_ver();
  if (rsp->r() != 0) {
    CS_WARN_IN(texts.func, "{}{}", texts.reply_failed, ReplyResult(rsp->r()));
    return ReplyResult(rsp->r());
  }
  return 0;
}

// Starts one asynchronous call with a controller and a response of its
// own; `fill(cntl)` adds the request's attachment. `handle(cntl, rsp)` runs
// as the completion. Then, unless `hand_over`, the call leaves the set in
// flight and both are freed. With `hand_over` the completion's callback owns
// them and may free them at once, so the call is detached from the set (no
// cancel reaches the controller) before `handle` runs, and counts as in
// flight until it returned.
template <typename Fill, typename Handle>
void StartCall(const std::shared_ptr<InflightCalls>& calls, CSChannel* ch, const ::store::ChunkIORequest& req,
               bool hand_over, Fill fill, Handle handle) {
  // Both live on the heap because the completion uses them after this function has returned.
  // Without `hand_over` the closure below frees them, otherwise the caller's callback does.
  auto* cntl = new common::rpc::Controller;
  auto* rsp = new ::store::ChunkIOResponse;
  cntl->set_log_id(ChunkServerClientImpl::NextLogId());
  // The attachment has to be on the controller before the call is issued. `fill` runs here, inside
  // the caller's frame, so it may capture the caller's locals by reference. `handle` runs later
  // and may not.
  fill(cntl);
  // Registered before the send, since the completion may run on another thread before
  // DealChunkIORequest returns and would then end a call that never began.
  calls->Begin(cntl);
  // The closure holds its own reference to the set, so the set is still there for End or
  // EndDetached even if the client object is destroyed before the reply.
  auto* done = common::rpc::NewClosure([cntl, rsp, calls, hand_over, handle = std::move(handle)] {
    if (hand_over) {
      calls->Detach(cntl);
      handle(cntl, rsp);
      // `cntl` may already be freed by now, so the call is closed without naming it.
      calls->EndDetached();
      return;
    }
    // The order matters: the handler reads the controller and the reply, End then takes the
    // controller out of the set, and only after that is it deleted. Deleting first would leave the
    // set with a pointer to freed memory.
    handle(cntl, rsp);
    calls->End(cntl);
    delete rsp;
    delete cntl;
  });
  // Nothing may touch cntl or rsp after this line: the completion may have run and freed them. A
  // call that fails to reach the server also ends in `done`, with cntl->Failed() set.
  ch->stub->DealChunkIORequest(cntl, &req, rsp, done);
}

// The `fill` for calls whose whole request fits in the protobuf message: reads and control
// operations.
void NoAttachment(common::rpc::Controller* /*cntl*/) {}

// Sends one asynchronous control call; `handle(cntl, rsp)` runs as its
// completion.
template <typename Handle>
void AsyncControlCall(ChunkServerClientImpl* impl, const std::shared_ptr<InflightCalls>& calls, CSChannel* ch,
                      SingleChunkEventRequest* chunkrequest, Handle handle) {
  ::store::ChunkIORequest req;
  // The event request is read here and not kept by this function. At completion only what `handle`
  // captured is used.
  impl->CreateOPRequest(&req, chunkrequest);
  StartCall(calls, ch, req, false, NoAttachment, std::move(handle));
}

// The request has no field for attributes: sending it would drop them and
// report the server's success for attributes that never arrived.
bool AttributesRefused(const std::map<std::string, std::string>& attrs, uint64_t chunk_id) {
  // An empty map has nothing to lose, so the call goes on and the server is asked.
  if (attrs.empty()) return false;
  TLOG_WARN(chunkclient_logger, "chunk attributes cannot be sent: {} refused for chunk {}", attrs.size(), chunk_id);
  return true;
}

// An asynchronous delete, seal or query: to the channel of the request's
// disk, completed by `handler` with the caller's record.
template <typename Record, typename Callback>
int SendByDisk(ChunkServerClientImpl* impl, const std::shared_ptr<InflightCalls>& calls, Record* record,
               SingleChunkEventRequest* chunkrequest, Callback cb, void* user,
               void (*handler)(common::rpc::Controller*, ::store::ChunkIOResponse*, const Callback&, Record*, void*)) {
  // The record is kept as a plain pointer until the completion and must stay alive until the
  // callback has run. The event request is needed only until this function returns.
  TOLM_ASSERT(record != nullptr);
  TOLM_ASSERT(static_cast<bool>(cb));
  CSChannel* ch = impl->GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->disk.disk_id));
  // A nonzero return means that nothing was sent and the callback will not run. After a return of
  // 0 the result, a failed send included, arrives through the callback.
  if (ch == nullptr) return -error::kErrorChunkClientConnectFail;
  AsyncControlCall(
      impl, calls, ch, chunkrequest,
      [cb = std::move(cb), record, user, handler](common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp) {
        handler(cntl, rsp, cb, record, user);
      });
  return 0;
}

// The bytes of an append as they travel: the data, then the metas. The
// metas' copy takes a block of the buffers the data path's requests and
// replies share, which a heavy load may hold all of: false then, and the
// append fails as a refused send does instead of the process.
bool AppendPayload(const common::IOSlice& data, const common::IOSlice& meta, common::IOSlice* payload) {
  // The scope has to be open before the first step that may allocate a block, because its failure
  // count is what the last line checks.
  common::ioslice::AllocFailureScope tolerate;
  *payload = data;
  // The metas are first gathered into one contiguous string and then appended, so the order in the
  // payload is fixed: data at offset 0, metas at data.size().
  std::string metas;
  meta.copy_to(&metas, meta.size());
  payload->append(metas);
  // The size is checked as well as the failure count, so a short payload is not sent: 4096 data
  // bytes and 64 bytes of metas must give 4160.
  return tolerate.failures() == 0 && payload->size() == data.size() + metas.size();
}

// Hands the message and its payload to the disk's client.
common::Error SendMessage(RdmaChannel* ch, int channel_priority, uint32_t peer_sub_queue,
                          const network::ChunkIORequest& msg, const common::IOSlice& payload, void* ctx) {
  // Room for the whole struct. The header travels in this iovec and the chunk bytes travel
  // separately in `payload`, which is empty for a read.
  uint8_t head[sizeof(network::ChunkIORequest)];
  msg.EncodeTo(head);
  const iovec iov{head, sizeof(head)};
  // `ctx` goes along as the request's user pointer. When the send returns an error the callers
  // delete the context themselves. After a success they leave it alone.
  return ch->client->Send(channel_priority, static_cast<int>(peer_sub_queue), iov, payload, ctx);
}

}  // namespace

ParsedIoAddress ParseIoAddress(const std::string& io_address) {
  // The form is "data@sub,control". From "d:1@3,c:2" come data_addr "d:1", sub_queue_id 3 and
  // cntl_addr "c:2". A lone "d:1" serves as both addresses. With three or more parts cntl_addr
  // stays empty, while the data address is still read from the first part.
  ParsedIoAddress out;
  const std::vector<std::string_view> parts = IoAddressTokens(io_address, ',');
  if (parts.size() == 2) {
    out.cntl_addr = std::string(parts[1]);
  } else if (parts.size() == 1) {
    out.cntl_addr = std::string(parts[0]);
  }
  // An empty text, or one of commas only, gives the default result with both addresses empty. Past
  // this line parts[0] exists.
  if (parts.empty()) return out;
  const std::vector<std::string_view> data = IoAddressTokens(parts[0], '@');
  // A first part made only of '@' has no tokens, so there is no data address to take.
  if (data.empty()) return out;
  out.data_addr = std::string(data[0]);
  if (data.size() >= 2) {
    const std::string sub(data[1]);
    // Base 0 lets the prefix choose the base: "12" is 12, "0x10" is 16 and "010" is 8. Text that
    // is no number gives 0, and has_sub_queue is set all the same.
    out.sub_queue_id = static_cast<uint32_t>(std::strtoul(sub.c_str(), nullptr, 0));
    out.has_sub_queue = true;
  }
  return out;
}

// --- Reply handlers of the asynchronous control operations. ---

void HandleAioDelete(common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp, const DeleteChunkCallback& cb,
                     SingleChunkDeleteRequest* chunkrequest, void* user) {
  // `chunkrequest` is the caller's record, passed back to the callback on each path, and the
  // callback runs exactly once.
  TOLM_ASSERT(chunkrequest != nullptr);
  if (cntl->Failed()) {
    TLOG_WARN(chunkclient_logger, "cs_clientimpl_aiodelete :Fail to send ChunkEventRequest, {}", cntl->ErrorText());
    // No reply arrived, so the record's map version is left as it was.
    cb(-error::kErrorChunkClientConnectFail, chunkrequest, user);
    return;
  }
  // Taken for refused deletes too, so the caller can compare map versions after either outcome.
  chunkrequest->cdmap_ver = rsp->cdmap_ver();
  if (rsp->r() != 0) {
    TLOG_WARN(chunkclient_logger, "cs_clientimpl_aiodelete :AioDeleteChunk failed, errorcode= {}",
              ReplyResult(rsp->r()));
  }
  cb(ReplyResult(rsp->r()), chunkrequest, user);
}

// Completes an asynchronous seal. The record's `length` goes in as the length the caller expects
// and comes out as the length the server reports, both after a fresh seal and when the chunk was
// sealed before. Any other error leaves it unchanged.
void HandleAioSeal(common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp, const SealChunkCallback& cb,
                   SingleChunkSealRequest* chunkrequest, void* user) {
  TOLM_ASSERT(chunkrequest != nullptr);
  if (cntl->Failed()) {
    // Limited, unlike the delete handler's line, and names the chunk, since the event request
    // itself is not at hand here.
    TLOG_LIMIT(chunkclient_logger, warning, 1, 10,
               "cs_clientimpl_aioseal :Fail to send ChunkEventRequest, {} chunk_id={}", cntl->ErrorText(),
               chunkrequest->chunk_id);
    cb(-error::kErrorChunkClientConnectFail, chunkrequest, user);
    return;
  }
  chunkrequest->cdmap_ver = rsp->cdmap_ver();
  if (rsp->r() == 0) {
    chunkrequest->length = rsp->data_length();
  } else {
    TLOG_WARN(chunkclient_logger, "cs_clientimpl_aioseal :AioSealChunk failed, errorcode= {} chunk_id={}",
              ReplyResult(rsp->r()), chunkrequest->chunk_id);
    // Compares the code as the server sent it, before ReplyResult turns the sign. The callback
    // still gets this case as a negative error, with the real length already in the record.
    if (rsp->r() == error::kErrorChunkSealRepeated) {
      // Read before `length` is overwritten below, as it is needed for the comparison and the log.
      const uint64_t expected = chunkrequest->length;
      const uint32_t sealed = rsp->data_length();
      // Zero means that the caller named no expected length, so there is nothing to compare. With
      // 4096 expected and 8192 sealed the mismatch is logged and the record ends up with 8192.
      if (expected != 0 && expected != sealed) {
        TLOG_WARN(chunkclient_logger, "chunk id={} is already sealed, sealed len={}, expect seal len={}",
                  chunkrequest->chunk_id, sealed, expected);
      }
      chunkrequest->length = sealed;
    }
  }
  cb(ReplyResult(rsp->r()), chunkrequest, user);
}

// Completes an asynchronous query. `info` is filled only when the server answered 0. On any error
// it keeps what the caller had in it, so the callback must look at the code first.
void HandleAioQuery(common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp, const QueryChunkCallback& cb,
                    SingleChunkQueryRequest* chunkrequest, void* user) {
  TOLM_ASSERT(chunkrequest != nullptr);
  if (cntl->Failed()) {
    TLOG_WARN(chunkclient_logger, "cs_clientimpl_aioquery :Fail to send ChunkEventRequest, {}", cntl->ErrorText());
    cb(-error::kErrorChunkClientConnectFail, chunkrequest, user);
    return;
  }
  chunkrequest->cdmap_ver = rsp->cdmap_ver();
  if (rsp->r() == 0) {
    chunkrequest->info.chunk_id = chunkrequest->chunk_id;
    // The length comes from the logical chunk part of the reply. The seal handler, in contrast,
    // reads data_length.
    chunkrequest->info.length = rsp->lc().chunk_size();
    chunkrequest->info.sealed = rsp->is_sealed();
  } else if (rsp->r() != error::kErrorChunkNotExist && rsp->r() != error::kErrorChunkAlreadyDeleted) {
    // A chunk GC purged answers "already deleted" to the usage queries of
    // the lists that still name it: no failure. The rest, a few a second:
    // one line each flooded the log while the store was full.
    TLOG_LIMIT(chunkclient_logger, warning, 1, 10, "cs_clientimpl_aioquery :AioQueryChunk failed, errorcode= {}",
               ReplyResult(rsp->r()));
  }
  // The two codes left out of the log above still reach the callback as negative errors. Only the
  // warning is spared.
  cb(ReplyResult(rsp->r()), chunkrequest, user);
}

// Completes an asynchronous attribute call. Its callback gets the map version as a plain argument
// instead of the request, because the request belongs to the closure and is freed with it.
void HandleAioAttr(common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp, const SetChunkAttrCallback& cb,
                   SingleChunkEventRequest* chunkrequest, void* user) {
  TOLM_ASSERT(chunkrequest != nullptr);
  if (cntl->Failed()) {
    TLOG_WARN(chunkclient_logger, "cs_clientimpl_aiosetattr :Fail to send ChunkEventRequest, {}", cntl->ErrorText());
    // Version 0 stands in here, as there is no reply to take one from.
    cb(-error::kErrorChunkClientConnectFail, 0, user);
    return;
  }
  if (rsp->r() != 0) {
    TLOG_WARN(chunkclient_logger, "cs_clientimpl_aiosetattr :AioSetAttrChunk failed, errorcode= {}",
              ReplyResult(rsp->r()));
  } else {
    TOLM_ASSERT(chunkrequest->GetOp() == Chunk_Attr);
  }
  cb(ReplyResult(rsp->r()), rsp->cdmap_ver(), user);
}

// --- Reply handlers of shard reads and appends over the RPC layer. ---

void HandleAioRead(common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp, const ReadChunkCallback& cb,
                   SingleChunkIORequest* iorequest, void* user) {
  // The record serves as both input and output: its op, flags and buffers say how to split the
  // reply, and ret, latency and the map version are written back before the callback.
  CS_ASSERT_AS(iorequest != nullptr, "iorequest != nullptr");
  if (cntl->Failed()) {
    TLOG_WARN(chunkclient_logger, "cs_clientimpl_aioread :Fail to send ChunkIORequest, {}", cntl->ErrorText());
    // The result is stored in the record as well as passed to the callback, so code that later
    // sees only the record can still tell how the read ended.
    iorequest->ret = -error::kErrorChunkClientConnectFail;
    cb(-error::kErrorChunkClientConnectFail, iorequest, user);
    return;
  }
  // Set before the result code is checked, so a read the server refused has a latency as well. One
  // that got no reply does not.
  iorequest->latency = static_cast<uint64_t>(cntl->latency_us());
  iorequest->ret = ReplyResult(rsp->r());
  if (rsp->r() != 0) {
    // Every read of a shard that is down fails here: at most ten lines a second.
    TLOG_LIMIT(chunkclient_logger, warning, 1, 10, "AioRead failed, chunkid= {} errorcode= {}", iorequest->chunk_id,
               ReplyResult(rsp->r()));
    // The map version is written on both the failing and the successful reply, and before the
    // callback, which may read it or release the record.
    iorequest->cdmap_ver = rsp->cdmap_ver();
    cb(ReplyResult(rsp->r()), iorequest, user);
    return;
  }
  // Checked only on success, when the buffers are about to be written.
  CS_ASSERT_AS(iorequest->GetOp() == OP_READ, "iorequest->GetOp() == OP_READ");
  CS_ASSERT_AS(iorequest->GetReadbuff() != nullptr, "iorequest->GetReadbuff() != nullptr");
  common::rpc::IOBuf& attachment = cntl->response_attachment();
  // Kept for the debug line below. The splitting relies on the lengths in the reply.
  const size_t attachment_length = attachment.size();
  // The bytes are shared with the attachment, not copied.
  common::IOSlice all = common::buffer::RefFromIOBuf(attachment);
  // The attachment is the data followed by the metas, with no mark between them. With data_length
  // 4096 and meta_length 64 the first 4096 bytes go to the read buffer and the next 64 to the meta
  // buffer. A meta-only read drops the first data_length bytes, so that the metas are at the front
  // for the cut below.
  if ((iorequest->io_flag & kIoFlagMetaOnly) != 0) {
    // The data bytes of a meta-only reply are no metas: skip them.
    all.pop_front(rsp->data_length());
  } else if (rsp->data_length() != 0) {
    // cutn takes the bytes off the front of `all`, so the metas are next. Doing the metas first
    // would hand out data bytes as metas.
    all.cutn(iorequest->GetReadbuff(), rsp->data_length());
  }
  // Both sides must want metas: the caller asked for some and the server sent some. If either
  // length is 0 the meta buffer is not touched and may be null.
  if (iorequest->GetMetaLength() != 0 && rsp->meta_length() != 0) {
    CS_ASSERT_AS(iorequest->GetReadmeta() != nullptr, "iorequest->GetReadmeta() != nullptr");
    all.cutn(iorequest->GetReadmeta(), rsp->meta_length());
  }
  // Only this request type carries an extent, and the server's length replaces the one that was
  // asked for.
  if (iorequest->GetReqType() == 3) iorequest->SetExtentLength(rsp->ex_length());
  iorequest->cdmap_ver = rsp->cdmap_ver();
  TLOG_DEBUG(chunkclient_logger,
             "latency={}us chunkid={} response attachment length={} response data_length={} response meta_length={}",
             iorequest->latency, iorequest->chunk_id, attachment_length, rsp->data_length(), rsp->meta_length());
  cb(0, iorequest, user);
}

void HandleAioSparseRead(common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp,
                         const SparseReadChunkCallback& cb, SparseChunkIORequest* iorequest, void* user) {
  // Works like HandleAioRead, except that data and metas land in the record's own slices instead
  // of in buffers the caller supplied, so no buffer pointers need checking.
  CS_ASSERT_AS(iorequest != nullptr, "iorequest != nullptr");
  if (cntl->Failed()) {
    TLOG_WARN(chunkclient_logger, "fail to send ChunkIORequest, {}, chunk_id={}", cntl->ErrorText(),
              iorequest->chunk_id);
    iorequest->ret = -error::kErrorChunkClientConnectFail;
    cb(-error::kErrorChunkClientConnectFail, iorequest, user);
    return;
  }
  // Written before the branch, so the record carries the code on both outcomes. Latency is set
  // further down and only for a successful read.
  iorequest->ret = ReplyResult(rsp->r());
  if (rsp->r() != 0) {
    TLOG_WARN(chunkclient_logger, "sparse read failed, chunk_id={} ret={}", iorequest->chunk_id, ReplyResult(rsp->r()));
    cb(ReplyResult(rsp->r()), iorequest, user);
    return;
  }
  iorequest->latency = static_cast<uint64_t>(cntl->latency_us());
  common::rpc::IOBuf& attachment = cntl->response_attachment();
  const size_t attachment_length = attachment.size();
  common::IOSlice all = common::buffer::RefFromIOBuf(attachment);
  // The same layout as a plain read, data first. One of these two branches must take data_length
  // bytes off the front before the metas are cut.
  if ((iorequest->io_flag & kIoFlagMetaOnly) != 0) {
    all.pop_front(rsp->data_length());
  } else {
    all.cutn(&iorequest->data, rsp->data_length());
  }
  all.cutn(&iorequest->meta, rsp->meta_length());
  // Copied without looking at a request type. The plain read copies it only for type 3.
  iorequest->ex_length = rsp->ex_length();
  TLOG_DEBUG(chunkclient_logger,
             "chunk_id={} response attachment length={} response data_length={} response meta_length={} ex_length={}",
             iorequest->chunk_id, attachment_length, rsp->data_length(), rsp->meta_length(), rsp->ex_length());
  cb(0, iorequest, user);
}

// Completes a replica append. The callback receives the controller and the reply and owns them
// from then on, so nothing here may use either after `cb` returns. Latency and map version are not
// written to the record here. TakeAppendReply does that.
void HandleAioAppend(common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp, const AppendChunkCallback& cb,
                     ReplicaChunkIORequest* iorequest) {
  CS_ASSERT_AS(iorequest != nullptr, "iorequest != nullptr");
  if (cntl->Failed()) {
    TLOG_LIMIT(chunkclient_logger, warning, 1, 10, "cs_clientimpl_aioappend :Fail to send ChunkIORequest, {}",
               cntl->ErrorText());
    // The controller and the reply are handed over on a failure too, since StartCall frees neither
    // of them for an append.
    cb(-error::kErrorChunkClientConnectFail, iorequest, cntl, rsp);
    return;
  }
  if (rsp->r() != 0) {
    TLOG_LIMIT(chunkclient_logger, warning, 1, 10,
               "cs_clientimpl_aioappend :AioAppend failed, errorcode= {}, ChunkID={}", ReplyResult(rsp->r()),
               iorequest->chunk_id);
    cb(ReplyResult(rsp->r()), iorequest, cntl, rsp);
    return;
  }
  CS_ASSERT_AS(iorequest->op_ == OP_APPEND, "iorequest->op_ == OP_APPEND");
  // Logged before the callback, because the callback may free both the controller and the record.
  TLOG_DEBUG(chunkclient_logger, "cs_clientimpl_aioappend :AioAppend  latency={}us ChunkID={}", cntl->latency_us(),
             iorequest->chunk_id);
  cb(0, iorequest, cntl, rsp);
}

// The same for an append of one shard kept in a SingleChunkIORequest. Ownership of `cntl` and
// `rsp` passes to the callback on each path. Its argument order differs from the replica
// callback's: the controller comes before the request, and `user` comes last.
void HandleAioAppend(common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp, const AppendECChunkCallback& cb,
                     SingleChunkIORequest* iorequest, void* user) {
  CS_ASSERT_AS(iorequest != nullptr, "iorequest != nullptr");
  if (cntl->Failed()) {
    TLOG_LIMIT(chunkclient_logger, warning, 1, 10, "cs_clientimpl_aioappend :Fail to send ChunkIORequest, {}",
               cntl->ErrorText());
    cb(-error::kErrorChunkClientConnectFail, cntl, iorequest, rsp, user);
    return;
  }
  if (rsp->r() != 0) {
    TLOG_LIMIT(chunkclient_logger, warning, 1, 10, "cs_clientimpl_aioappend :AioAppend failed, errorcode= {}",
               ReplyResult(rsp->r()));
    cb(ReplyResult(rsp->r()), cntl, iorequest, rsp, user);
    return;
  }
  CS_ASSERT_AS(iorequest->GetOp() == OP_APPEND, "iorequest->GetOp() == OP_APPEND");
  TLOG_DEBUG(chunkclient_logger, "cs_clientimpl_aioappend :AioAppend  latency={}us ChunkID={}", cntl->latency_us(),
             iorequest->chunk_id);
  // The last use of cntl and rsp in this handler, as the callback may already have deleted them
  // when it returns.
  cb(0, cntl, iorequest, rsp, user);
}

// --- What the owning thread takes from a completion handed to it. ---

void MarkReadReplied(int32_t ret, SingleChunkIORequest* iorequest) {
  // Any other code, success or error, came from a server that answered. `ret` is the signed code
  // the callback got, so it is compared with the negative constant. The flag is only ever set
  // here, never cleared.
  if (ret != -error::kErrorChunkClientConnectFail) iorequest->replied = true;
}

// The same rule for sparse reads, whose record is a separate type.
void MarkReadReplied(int32_t ret, SparseChunkIORequest* iorequest) {
  if (ret != -error::kErrorChunkClientConnectFail) iorequest->replied = true;
}

namespace {

template <typename Record>
void TakeAppendReplyInto(const common::rpc::Controller* cntl, const ::store::ChunkIOResponse* rsp, Record* record) {
  // Null pointers and failed calls leave the record as it was, so an append that got no reply
  // keeps its old map version and latency.
  if (cntl == nullptr || rsp == nullptr || cntl->Failed()) return;
  // Latency is recorded for a successful append only, while the map version below is taken from a
  // refusal as well.
  if (rsp->r() == 0) record->latency = static_cast<uint64_t>(cntl->latency_us());
  record->cdmap_ver = rsp->cdmap_ver();
}

}  // namespace

// Must run while the controller and the reply are still alive, that is, before the owner of an
// append's completion deletes them.
void TakeAppendReply(const common::rpc::Controller* cntl, const ::store::ChunkIOResponse* rsp,
                     ReplicaChunkIORequest* iorequest) {
  TakeAppendReplyInto(cntl, rsp, iorequest);
}

// The same for an append kept in a SingleChunkIORequest. Both overloads share the template above,
// so a change there affects replica and single-shard appends alike.
void TakeAppendReply(const common::rpc::Controller* cntl, const ::store::ChunkIOResponse* rsp,
                     SingleChunkIORequest* iorequest) {
  TakeAppendReplyInto(cntl, rsp, iorequest);
}

// --- The object. ---

ChunkServerClientImpl::ChunkServerClientImpl(int32_t sub_queue, uint64_t (*now_ns)(),
                                             std::shared_ptr<InflightCalls> calls)
    : sub_queue_(sub_queue),
      req_types_{::store::READ, ::store::WRITE, ::store::SPARSE_READ},
      now_ns_(now_ns),
      calls_(calls ? std::move(calls) : std::make_shared<InflightCalls>()) {}

// Frees the channels of both kinds. It does not wait for calls in flight: the completion closures
// share the InflightCalls set, but the channels go here, so the owner must have the calls finished
// before this runs.
ChunkServerClientImpl::~ChunkServerClientImpl() {
  common::MutexLock l(channel_mu_);
  channel_options_.reset();
  for (auto& [addr, ch] : cs_channels_) delete ch;
  cs_channels_.clear();
  // The disk entries hold plain pointers to channels of both kinds, so they go with the channels
  // they point to.
  disks_.clear();
  for (auto& [addr, ch] : rdma_channels_) {
    TLOG_DEBUG(chunkclient_logger, " delete c={}", fmt::ptr(ch->client));
    // Close comes before the delete, and the struct goes last because `client` is read through it.
    ch->client->Close();
    delete ch->client;
    delete ch;
  }
  rdma_channels_.clear();
}

// Stores the options and builds the settings for RPC channels. A second call while initialised
// changes nothing and returns 0. The options object is kept by pointer and read again when reads
// are routed and data channels are opened, so it must outlive this client.
int ChunkServerClientImpl::Init(ChunkClientOptions* options) {
  TOLM_ASSERT(options != nullptr);
  // init_mu_ is taken first and channel_mu_ inside it. Code that needs both must keep this order
  // to avoid a deadlock.
  common::MutexLock l(init_mu_);
  if (inited_) {
    TLOG_INFO(chunkclient_logger, "csimpl already init ");
    return 0;
  }
  options_ = options;
  // Clamped to at least 1 ms before the cast: 0 or -5 becomes 1. Without the clamp a negative
  // value would turn into a huge unsigned timeout.
  timeout_ms_ = static_cast<uint64_t>(std::max<int64_t>(options->cs_rpc_timeout_ms, 1));
  connect_timeout_ms_ = kCsConnectTimeoutMs;
  max_retry_ = kCsMaxRetry;
  auto channel_options = std::make_unique<common::rpc::ChannelOptions>();
  channel_options->protocol = "baidu_std";
  channel_options->connect_timeout_ms = static_cast<int32_t>(connect_timeout_ms_);
  // The channel option is a 32-bit signed field, so a larger timeout is cut to INT32_MAX instead
  // of wrapping to a negative number.
  channel_options->timeout_ms = static_cast<int32_t>(std::min<uint64_t>(timeout_ms_, INT32_MAX));
  channel_options->max_retry = static_cast<int>(max_retry_);
  {
    // CreateChannel reads channel_options_ under this lock. The finished object is moved in at
    // once, so no channel is made from half-filled options.
    common::MutexLock c(channel_mu_);
    channel_options_ = std::move(channel_options);
  }
  inited_ = true;
  return 0;
}

// Only clears the flag, so that a later Init takes new options. Channels, the disk table and calls
// in flight stay as they are, and the channels are freed in the destructor.
int ChunkServerClientImpl::Shutdown() {
  common::MutexLock l(init_mu_);
  inited_ = false;
  return 0;
}

// Returns the value before the increment, so a thread's first call gets 0.
uint64_t ChunkServerClientImpl::NextLogId() { return tls_cs_log_id++; }

// --- Disk table. ---

void ChunkServerClientImpl::NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* rsp) {
  // A response without a disk set leaves the table as it is. Disks that a later map no longer
  // lists also stay, since the loop below only adds and updates.
  if (rsp == nullptr || !rsp->has_cdmap() || !rsp->cdmap().has_vdisks_set()) return;
  for (const ::store::VDiskInfo& vdisk : rsp->cdmap().vdisks_set().vdisks_set()) {
    ParsedIoAddress parsed = ParseIoAddress(vdisk.io_address());
    // For a known disk, a cached channel is dropped only if its own address changed, so a new map
    // with the same addresses keeps the connections.
    auto it = disks_.find(vdisk.vdisk_id());
    if (it != disks_.end()) {
      DiskAddressInfo& info = it->second;
      if (parsed.cntl_addr != info.cntl_addr) {
        info.cntl_addr = std::move(parsed.cntl_addr);
        // Only the entry forgets the channel. The channel itself stays in cs_channels_, so calls
        // already running on it are not disturbed, and a disk that returns to the old address
        // finds it again.
        info.cs_channel = nullptr;
      }
      if (parsed.data_addr != info.data_addr) {
        // Must look at the old address before the next line overwrites it. An address without an
        // open channel needs no closing and is not noted.
        if (rdma_channels_.contains(info.data_addr)) unnamed_data_addrs_.push_back(info.data_addr);
        info.data_addr = std::move(parsed.data_addr);
        // The next data-path request for this disk looks up or opens the channel of the new
        // address.
        info.rdma_channel = nullptr;
      }
      // Updated even when both addresses are the same. Senders read the sub queue from the entry
      // for each request, so the cached channel can stay.
      info.sub_queue_id = parsed.sub_queue_id;
      continue;
    }
    TLOG_DEBUG(chunkclient_logger, " disk_id={} cntl_addr={} data_addr={} sub_queue_id={}", vdisk.vdisk_id(),
               parsed.cntl_addr, parsed.data_addr, parsed.sub_queue_id);
    DiskAddressInfo info;
    info.cntl_addr = std::move(parsed.cntl_addr);
    info.data_addr = std::move(parsed.data_addr);
    info.sub_queue_id = parsed.sub_queue_id;
    // Both channel pointers start out null. Connections are made at the first request to the disk,
    // not while the map is taken in.
    disks_.emplace(vdisk.vdisk_id(), std::move(info));
  }
  // Runs after the whole map is in. If disk 1 leaves address A and disk 2 moves to A in the same
  // map, A is still named at this point and its channel is kept.
  if (!unnamed_data_addrs_.empty()) RetireUnnamedDataChannels();
}

// Closes data channels whose address no disk uses any more and returns how many it closed.
// Channels with live requests remain on the list for a later call, so it may be called again at
// any time when the table is not being changed.
size_t ChunkServerClientImpl::RetireUnnamedDataChannels() {
  if (unnamed_data_addrs_.empty()) return 0;
  // The views point into the disk entries, so disks_ must not change until the loop is done.
  absl::flat_hash_set<std::string_view> named;
  for (const auto& [id, info] : disks_) named.insert(info.data_addr);
  size_t closed = 0;
  std::vector<std::string> waiting;
  for (std::string& addr : unnamed_data_addrs_) {
    // A disk has taken the address up again, so it leaves the list and its channel lives on.
    if (named.contains(addr)) continue;
    auto it = rdma_channels_.find(addr);
    // The same address can be on the list twice. The first pass closed the channel, and the second
    // finds nothing and drops the entry.
    if (it == rdma_channels_.end()) continue;
    RdmaChannel* ch = it->second;
    // Contexts of these requests hold the client's pointer, so closing now would pull it away from
    // under them. The address is kept for the next attempt.
    if (*ch->in_flight != 0) {
      waiting.push_back(std::move(addr));
      continue;
    }
    TLOG_INFO(chunkclient_logger, " data channel to {} closed: no disk of the map is there any more", addr);
    // No disk entry can still point to this channel: each entry that left the address had its
    // pointer cleared, and no entry names the address now. `ch` was read before the erase, which
    // makes `it` invalid.
    rdma_channels_.erase(it);
    ch->client->Close();
    delete ch->client;
    delete ch;
    ++closed;
  }
  // Keeps only the addresses that still have requests in flight. The closed and the reused ones
  // are gone.
  unnamed_data_addrs_ = std::move(waiting);
  return closed;
}

void ChunkServerClientImpl::GetControlLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* out) {
  // Fills the target of a control operation. A shard without an address text gives an empty
  // `addr`, and sub_queue_id is set to 0 because only the data part of an address carries a sub
  // queue.
  TOLM_ASSERT(out != nullptr);
  out->disk_id = shard.vdisk_id;
  out->shard_idx = shard.shard_idx;
  out->addr = shard.io_address != nullptr ? ParseIoAddress(*shard.io_address).cntl_addr : std::string();
  out->sub_queue_id = 0;
}

void ChunkServerClientImpl::GetDataLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* out) {
  TOLM_ASSERT(out != nullptr);
  // `text` is a reference, so the empty string it may refer to has to be a named local that lives
  // as long as it does.
  const std::string empty;
  const std::string& text = shard.io_address != nullptr ? *shard.io_address : empty;
  const ParsedIoAddress parsed = ParseIoAddress(text);
  out->disk_id = shard.vdisk_id;
  out->shard_idx = shard.shard_idx;
  out->addr = parsed.data_addr;
  // Without an '@' part the field keeps what the caller had in it, so a reused LocalDiskAddress
  // must be preset by the caller. GetControlLocalDiskAddr, in contrast, overwrites it.
  if (parsed.has_sub_queue) out->sub_queue_id = parsed.sub_queue_id;
  TLOG_TRACE(chunkclient_logger, " DiskLocalAddress disk_id={} addr={}", shard.vdisk_id, text);
}

// Null for a disk that no map has named. The result points into disks_, so it should not be kept
// across a NotifyCDMapChanged.
const DiskAddressInfo* ChunkServerClientImpl::FindDisk(uint32_t disk_id) const {
  auto it = disks_.find(disk_id);
  return it == disks_.end() ? nullptr : &it->second;
}

// Counts channels by address, so several disks behind one control address count once.
size_t ChunkServerClientImpl::cs_channel_count() const {
  common::MutexLock l(channel_mu_);
  return cs_channels_.size();
}

// --- Channels. ---

CSChannel* ChunkServerClientImpl::GetOrCreateCSChannel(uint32_t disk_id) {
  // The table and the pointers cached in it are read and written here without a lock, so calls
  // that use them must not overlap with each other or with NotifyCDMapChanged.
  auto it = disks_.find(disk_id);
  if (it == disks_.end()) return nullptr;
  DiskAddressInfo& info = it->second;
  TLOG_DEBUG(chunkclient_logger, " disk id={} cntl_addr={} cs_channel={}", disk_id, info.cntl_addr,
             fmt::ptr(info.cs_channel));
  if (info.cs_channel != nullptr) return info.cs_channel;
  CSChannel* ch = nullptr;
  // Finds the channel of another disk with the same control address, or makes one. A failure is
  // not cached, so the next request to the disk tries again.
  if (CreateChannel(info.cntl_addr, &ch) != 0) {
    TLOG_WARN(chunkclient_logger, " CreateChannel failed address={}", info.cntl_addr);
    return nullptr;
  }
  info.cs_channel = ch;
  return ch;
}

// Finds or makes the RPC channel of an address and returns 0 or the negative connect-fail code.
// `out` may be null when only the creation matters. On a failure it is not written.
int ChunkServerClientImpl::CreateChannel(const std::string& addr, CSChannel** out) {
  // Held across both the lookup and the insert, so two callers with the same address cannot each
  // make a channel and lose one.
  common::MutexLock l(channel_mu_);
  auto it = cs_channels_.find(addr);
  if (it != cs_channels_.end()) {
    if (out != nullptr) *out = it->second;
    return 0;
  }
  // Disk addresses come from the chunk master's map: only a literal
  // "ip:port" may become a target.
  auto ch = std::make_unique<CSChannel>();
  // The tests run left to right: without options, before the first Init, or with an address that
  // is no literal endpoint, Init of the channel is not reached. On each failure the unique_ptr
  // frees the half-made channel.
  if (channel_options_ == nullptr || !IsLiteralEndpoint(addr) || ch->channel.Init(addr, channel_options_.get()) != 0) {
    TLOG_WARN(chunkclient_logger, "csbrpc_init :csbrpc init failed, csaddr={}", addr);
    return -error::kErrorChunkClientConnectFail;
  }
  // The stub keeps the address of `channel`. That stays valid because the CSChannel is on the heap
  // and only its pointer moves into the map.
  ch->stub = std::make_unique<::store::ChunkServerService_Stub>(&ch->channel);
  CSChannel* made = ch.release();
  cs_channels_.emplace(addr, made);
  if (out != nullptr) *out = made;
  return 0;
}

// Finds or opens the data-path client of an address. `out` is required here and is written only on
// success. As with the disk table, the map is used without a lock.
int ChunkServerClientImpl::GetOrCreateRdmaChannel(const std::string& addr, RdmaChannel** out) {
  TOLM_ASSERT(out != nullptr);
  auto it = rdma_channels_.find(addr);
  if (it != rdma_channels_.end()) {
    *out = it->second;
    return 0;
  }
  if (!IsLiteralEndpoint(addr)) {
    TLOG_WARN(chunkclient_logger, " rdma open failed ret={}endpoint={}",
              common::Error(-error::kErrorChunkClientConnectFail), addr);
    return -error::kErrorChunkClientConnectFail;
  }
  network::IoChannelOption option;
  // Without Init the option's own defaults are used. The RPC path, in contrast, refuses to make a
  // channel then.
  if (options_ != nullptr) {
    option.conn_type = options_->conn_type;
    option.transport_type = options_->channel_transport_type;
    option.transport_mode = options_->rdma_transport_mode;
  }
  // The client is tied to this object's own sub queue, the same one that each message names as its
  // local sub queue.
  auto* client = new network::ProtocolClient(sub_queue_);
  TLOG_DEBUG(chunkclient_logger, " rdma client begin open csaddr={} sub_queue={} ep_type={} c={}", addr, sub_queue_,
             option.conn_type, fmt::ptr(client));
  const common::Error err = client->Open(addr, option);
  if (!err.ok()) {
    TLOG_WARN(chunkclient_logger, " rdma open failed ret={}endpoint={}", err, addr);
    // A client that failed to open is not stored, so the next request to the address starts with a
    // fresh one.
    delete client;
    return -error::kErrorChunkClientConnectFail;
  }
  // Only `client` is given. The in_flight member takes its default, a new counter at 0 for this
  // channel.
  auto* ch = new RdmaChannel{client};
  rdma_channels_.emplace(addr, ch);
  *out = ch;
  return 0;
}

// The same by disk id, with the disk's sub queue on the server as a second result. Disks that
// share a data address share one channel, yet each keeps its own sub queue. On a null return
// `sub_queue_out` is not written.
RdmaChannel* ChunkServerClientImpl::GetOrCreateRdmaChannel(uint32_t disk_id, uint32_t* sub_queue_out) {
  TOLM_ASSERT(sub_queue_out != nullptr);
  auto it = disks_.find(disk_id);
  if (it == disks_.end()) {
    TLOG_WARN(chunkclient_logger, " disk_id={}not found in cdmap, amazing, cdmap may error", disk_id);
    return nullptr;
  }
  DiskAddressInfo& info = it->second;
  // The sub queue is read from the entry each time, because a new map can change it while the
  // channel stays.
  if (info.rdma_channel != nullptr) {
    *sub_queue_out = info.sub_queue_id;
    return info.rdma_channel;
  }
  RdmaChannel* ch = nullptr;
  if (GetOrCreateRdmaChannel(info.data_addr, &ch) != 0) {
    TLOG_WARN(chunkclient_logger, " CreateChannel failed address={}", info.data_addr);
    return nullptr;
  }
  info.rdma_channel = ch;
  *sub_queue_out = info.sub_queue_id;
  return ch;
}

// --- Request building. ---

int ChunkServerClientImpl::CreateIORequest(::store::ChunkIORequest* req, SingleChunkIORequest* iorequest) {
  TOLM_ASSERT(iorequest != nullptr);
  req->set_chunk_id(iorequest->chunk_id);
  // The type is set for a read or an append only, and the decode flag only for a read. Callers
  // assert the op, so one of the two branches is taken.
  if (iorequest->GetOp() == OP_READ) {
    req->set_type(static_cast<::store::ChunkIORequestType>(req_types_[0]));
    req->set_is_decode_in_ec(iorequest->IsDecodeInEC());
  } else if (iorequest->GetOp() == OP_APPEND) {
    req->set_type(static_cast<::store::ChunkIORequestType>(req_types_[1]));
  }
  req->set_disk_id(static_cast<uint32_t>(iorequest->disk.disk_id));
  req->set_offset(iorequest->offset);
  req->set_data_length(iorequest->data_length);
  req->set_is_client(true);
  req->set_shard_ver(iorequest->disk.shard_gen);
  req->set_io_flag(iorequest->io_flag);
  // The attachment holds data and metas back to back, and the two length fields are what tells
  // them apart. A buffer of another size than its field would shift that boundary, so both are
  // checked before the send.
  if (iorequest->GetOp() == OP_APPEND) {
    CS_ASSERT_AS(iorequest->GetWritebuff()->size() == iorequest->GetDataLength(),
                 "iorequest->GetWritebuff()->length() == iorequest->GetDataLength()");
    // With a meta length of 0 the meta buffer is not looked at and may be unset.
    if (iorequest->GetMetaLength() != 0) {
      CS_ASSERT_AS(iorequest->GetWritemeta()->size() == iorequest->GetMetaLength(),
                   "iorequest->GetWritemeta()->length() == iorequest->GetMetaLength()");
    }
  }
  req->set_meta_length(iorequest->meta_length);
  ::store::LogicalChunkInfo* lc = req->mutable_lc();
  lc->set_chunk_size(iorequest->chunk_size);
  lc->set_shard_idx(iorequest->shard_idx);
  // Only type 3 addresses an extent inside the chunk. For the others the `tx` part stays absent
  // from the message instead of being sent as zeros.
  if (iorequest->GetReqType() == 3) {
    ::store::TempChunkExtentInfo* tx = req->mutable_tx();
    tx->set_chunk_offset(iorequest->GetExtentChunkOffset());
    tx->set_length(iorequest->GetExtentLength());
  }
  return 0;
}

int ChunkServerClientImpl::CreateOPRequest(::store::ChunkIORequest* req, SingleChunkEventRequest* chunkrequest) {
  // Builds the request shared by the synchronous and asynchronous control operations. It does not
  // look at attributes, which is why both attribute calls refuse a nonempty map before they get
  // here.
  TOLM_ASSERT(chunkrequest != nullptr);
  req->set_chunk_id(chunkrequest->chunk_id);
  req->set_disk_id(static_cast<uint32_t>(chunkrequest->disk.disk_id));
  req->set_offset(chunkrequest->offset);
  req->set_data_length(chunkrequest->data_length);
  req->set_meta_length(chunkrequest->meta_length);
  req->set_is_client(true);
  req->set_shard_ver(chunkrequest->disk.shard_gen);
  req->mutable_lc()->set_shard_idx(chunkrequest->shard_idx);
  // Maps the client's op to the type on the wire. A delete goes out as PURGE, the others under
  // their own names.
  switch (chunkrequest->GetOp()) {
    case Chunk_Delete:
      req->set_type(::store::PURGE);
      break;
    case Chunk_Seal:
      req->set_type(::store::SEAL);
      break;
    case Chunk_Query:
      req->set_type(::store::QUERY);
      break;
    case Chunk_Attr:
      req->set_type(::store::ATTR);
      break;
    default:
      // The negated string literal is false, so reaching this line fails the assertion and shows
      // the text. A new op needs its own case above.
      TOLM_ASSERT(!"upexpect optype");
  }
  return 0;
}

int ChunkServerClientImpl::CreateSparseIORequest(::store::ChunkIORequest* req, SparseChunkIORequest* iorequest) {
  TOLM_ASSERT(iorequest != nullptr);
  req->set_chunk_id(iorequest->chunk_id);
  // The third entry of req_types_, SPARSE_READ. The order of that array is fixed in the
  // constructor and must match the indexes used here and in CreateIORequest.
  req->set_type(static_cast<::store::ChunkIORequestType>(req_types_[2]));
  req->set_is_decode_in_ec(iorequest->decode_in_ec);
  req->set_disk_id(static_cast<uint32_t>(iorequest->disk.disk_id));
  req->set_is_client(true);
  req->set_shard_ver(iorequest->disk.shard_gen);
  req->set_io_flag(iorequest->io_flag);
  const std::vector<ReadSegment>& segments = iorequest->segments;
  // The segments are sent in the caller's order and unmerged. No overall offset or length is set,
  // as each segment has its own.
  for (const ReadSegment& seg : segments) {
    ::store::ReadSegment* out = req->add_read_segs();
    out->set_offset(seg.offset);
    out->set_length(seg.length);
  }
  req->mutable_lc()->set_shard_idx(iorequest->shard_idx);
  return 0;
}

// --- Control operations. ---

int ChunkServerClientImpl::DeleteChunk(SingleChunkEventRequest* chunkrequest) {
  TOLM_ASSERT(chunkrequest != nullptr);
  TOLM_ASSERT(chunkrequest->GetOp() == Chunk_Delete);
  CSChannel* ch = GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->disk.disk_id));
  if (ch == nullptr) return -error::kErrorChunkClientConnectFail;
  ::store::ChunkIOResponse rsp;
  // The reply is dropped here: the caller gets the code as the return value and the map version in
  // the request.
  return SyncControlCall(this, ch, chunkrequest, kDeleteSync, &rsp);
}

// Blocking seal. The sealed length in the reply is not passed on. A caller that needs it uses the
// asynchronous seal, whose handler writes it to the record.
int ChunkServerClientImpl::SealChunk(SingleChunkEventRequest* chunkrequest) {
  TOLM_ASSERT(chunkrequest != nullptr);
  TOLM_ASSERT(chunkrequest->GetOp() == Chunk_Seal);
  CSChannel* ch = GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->disk.disk_id));
  if (ch == nullptr) return -error::kErrorChunkClientConnectFail;
  ::store::ChunkIOResponse rsp;
  return SyncControlCall(this, ch, chunkrequest, kSealSync, &rsp);
}

// Blocking query. If the call itself fails, `info` is untouched. If the server refuses, only
// chunk_id is set. On success the length and the sealed flag are set too.
int ChunkServerClientImpl::QueryChunk(SingleChunkEventRequest* chunkrequest, ChunkInfo* info) {
  TOLM_ASSERT(chunkrequest != nullptr);
  TOLM_ASSERT(chunkrequest->GetOp() == Chunk_Query);
  TOLM_ASSERT(info != nullptr);
  CSChannel* ch = GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->disk.disk_id));
  if (ch == nullptr) return -error::kErrorChunkClientConnectFail;
  ::store::ChunkIOResponse rsp;
  const int ret = SyncControlCall(this, ch, chunkrequest, kQuerySync, &rsp);
  // Tells a call that got no answer from one the server refused, both of which return a negative
  // code.
  if (ret == -error::kErrorChunkClientConnectFail) return ret;
  info->chunk_id = chunkrequest->chunk_id;
  if (ret == 0) {
    info->length = rsp.lc().chunk_size();
    info->sealed = rsp.is_sealed();
  }
  return ret;
}

// Blocking attribute call. It goes to the address in the request's disk field, not through the
// disk table, so that field must hold a control address. Only an empty attribute map gets as far
// as the server.
int ChunkServerClientImpl::SetChunkAttr(SingleChunkEventRequest* chunkrequest,
                                        const std::map<std::string, std::string>& attrs) {
  TOLM_ASSERT(chunkrequest != nullptr);
  TOLM_ASSERT(chunkrequest->GetOp() == Chunk_Attr);
  // Checked before a channel is looked up, so a refused call opens no connection.
  if (AttributesRefused(attrs, chunkrequest->chunk_id)) return -error::kErrorChunkClientWrongParameters;
  CSChannel* ch = nullptr;
  if (CreateChannel(chunkrequest->disk.addr, &ch) != 0) return -error::kErrorChunkClientConnectFail;
  ::store::ChunkIOResponse rsp;
  return SyncControlCall(this, ch, chunkrequest, kAttrSync, &rsp);
}

// `record` receives the result and must live until the callback runs, while `chunkrequest`
// describes the call and is read before this returns. On a nonzero return the callback does not
// run, so the caller finishes the operation itself.
int ChunkServerClientImpl::AioDeleteChunk(SingleChunkDeleteRequest* record, SingleChunkEventRequest* chunkrequest,
                                          DeleteChunkCallback cb, void* user) {
  TOLM_ASSERT(chunkrequest != nullptr);
  TOLM_ASSERT(chunkrequest->GetOp() == Chunk_Delete);
  return SendByDisk(this, calls_, record, chunkrequest, std::move(cb), user, &HandleAioDelete);
}

int ChunkServerClientImpl::AioSealChunk(SingleChunkSealRequest* record, SingleChunkEventRequest* chunkrequest,
                                        SealChunkCallback cb, void* user) {
  return AioSealChunkWithBrpc(record, chunkrequest, std::move(cb), user);
}

// Ownership and return value follow AioDeleteChunk. The length set in `record` beforehand is the
// one the handler compares with an existing seal.
int ChunkServerClientImpl::AioSealChunkWithBrpc(SingleChunkSealRequest* record, SingleChunkEventRequest* chunkrequest,
                                                SealChunkCallback cb, void* user) {
  TOLM_ASSERT(chunkrequest != nullptr);
  TOLM_ASSERT(chunkrequest->GetOp() == Chunk_Seal);
  return SendByDisk(this, calls_, record, chunkrequest, std::move(cb), user, &HandleAioSeal);
}

int ChunkServerClientImpl::AioQueryChunk(SingleChunkQueryRequest* record, SingleChunkEventRequest* chunkrequest,
                                         QueryChunkCallback cb, void* user) {
  return AioQueryChunkWithBrpc(record, chunkrequest, std::move(cb), user);
}

// Ownership and return value follow AioDeleteChunk. The answer lands in record->info.
int ChunkServerClientImpl::AioQueryChunkWithBrpc(SingleChunkQueryRequest* record, SingleChunkEventRequest* chunkrequest,
                                                 QueryChunkCallback cb, void* user) {
  TOLM_ASSERT(chunkrequest != nullptr);
  TOLM_ASSERT(chunkrequest->GetOp() == Chunk_Query);
  TLOG_DEBUG(chunkclient_logger, " chunkid={} diskid={} csaddr={}", chunkrequest->chunk_id, chunkrequest->disk.disk_id,
             chunkrequest->disk.addr);
  return SendByDisk(this, calls_, record, chunkrequest, std::move(cb), user, &HandleAioQuery);
}

// Takes ownership of `chunkrequest`, unlike the other asynchronous control calls. The caller must
// have allocated it with new and may not use it afterwards, whatever this returns. As with the
// others, a nonzero return means the callback will not run.
int ChunkServerClientImpl::AioSetChunkAttr(SingleChunkEventRequest* chunkrequest,
                                           const std::map<std::string, std::string>& attrs, SetChunkAttrCallback cb,
                                           void* user) {
  TOLM_ASSERT(chunkrequest != nullptr);
  TOLM_ASSERT(chunkrequest->GetOp() == Chunk_Attr);
  TOLM_ASSERT(static_cast<bool>(cb));
  // Taken before the first early return, so the refusal and the missing channel below free the
  // request as well.
  std::unique_ptr<SingleChunkEventRequest> owned(chunkrequest);
  if (AttributesRefused(attrs, chunkrequest->chunk_id)) return -error::kErrorChunkClientWrongParameters;
  CSChannel* ch = nullptr;
  if (CreateChannel(chunkrequest->disk.addr, &ch) != 0) return -error::kErrorChunkClientConnectFail;
  // The request moves into the handler, and the raw pointer stays valid because the handler keeps
  // the object alive while AsyncControlCall reads it. A shared_ptr also keeps the handler
  // copyable, which a captured unique_ptr would not.
  AsyncControlCall(this, calls_, ch, chunkrequest,
                   [cb = std::move(cb), request = std::shared_ptr<SingleChunkEventRequest>(std::move(owned)), user](
                       common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp) {
                     HandleAioAttr(cntl, rsp, cb, request.get(), user);
                   });
  return 0;
}

// --- Shard reads and appends over the data path. ---

void ChunkServerClientImpl::CountDataPath(RdmaIORequestContext* ctx, RdmaChannel* ch) {
  // Counts a new context twice: for the whole object and for its channel. The context holds
  // references to both counters, so they outlive the client and the channel if need be. Call it
  // once per context, right after the context is made and before the send, so that the channel is
  // not seen as idle.
  ctx->in_flight_ = data_path_in_flight_;
  ++*data_path_in_flight_;
  ctx->channel_in_flight_ = ch->in_flight;
  ++*ch->in_flight;
}

// Reads a shard over the data path. Returns 0 once the message is handed to the client, and the
// result then arrives through the context. On a nonzero return the callback is dropped unused, so
// the caller must deal with the failure. The record must live until the callback.
int ChunkServerClientImpl::AioReadChunkWithRDMA(SingleChunkIORequest* iorequest, ReadChunkCallback cb, void* user) {
  TOLM_ASSERT(iorequest != nullptr);
  const uint64_t start = now_ns_();
  uint32_t peer_sub = 0;
  RdmaChannel* ch = GetOrCreateRdmaChannel(static_cast<uint32_t>(iorequest->disk.disk_id), &peer_sub);
  if (ch == nullptr) return -error::kErrorChunkClientConnectFail;
  const int channel_priority = network::GetChannelPriority(static_cast<int>(iorequest->priority));
  // No early return without a delete may follow from here on: the context is a raw allocation
  // until the send succeeds.
  auto* ctx = new AioReadIORequestContext;
  CountDataPath(ctx, ch);
  ctx->type_ = 2;
  ctx->channel_ = ch->client;
  ctx->is_ec_ = iorequest->GetReqType() != 1;
  ctx->user_data_ = user;
  // The context carries what the completion needs: the record, the callback and the user pointer.
  // All of it must be set before the send, as the reply can come at any time after it.
  ctx->request_ = iorequest;
  ctx->callback_ = std::move(cb);
  TLOG_DEBUG(chunkclient_logger,
             "ctx={} chunk_id={} shard_idx={} off={} type={} length={} meta_length={} msg priority={} "
             "channel priority={}",
             fmt::ptr(ctx), iorequest->chunk_id, iorequest->shard_idx, iorequest->offset, ctx->type_,
             iorequest->data_length, iorequest->meta_length, iorequest->priority, channel_priority);
  const uint8_t kind = iorequest->GetReqType();
  network::ChunkIORequest msg;
  msg.op_type_ = network::ChunkIORequest::kOpRead;
  msg.chunk_id_ = iorequest->chunk_id;
  msg.disk_id_ = static_cast<uint32_t>(iorequest->disk.disk_id);
  msg.offset_ = iorequest->offset;
  msg.data_length_ = iorequest->data_length;
  msg.meta_length_ = iorequest->meta_length;
  // The request type decides which optional parts count. Type 1 has neither, type 3 has both the
  // `lc` and the `tx` part, and any other type has `lc` only. The fields themselves are filled
  // either way.
  msg.has_lc_ = kind != 1 ? 1 : 0;
  msg.chunk_size_ = iorequest->chunk_size;
  msg.shard_idx_ = iorequest->shard_idx;
  msg.shard_ver_ = iorequest->disk.shard_gen;
  msg.has_tx_ = kind == 3 ? 1 : 0;
  msg.tx_chunk_offset_ = iorequest->GetExtentChunkOffset();
  msg.tx_length_ = iorequest->GetExtentLength();
  msg.is_decode_in_ec_ = iorequest->IsDecodeInEC() ? 1 : 0;
  msg.io_flag_ = iorequest->io_flag;
  // Names this object's sub queue as the local side of the request. The server's sub queue goes to
  // Send separately.
  msg.SetLocalSubQueue(sub_queue_);
  msg.SetPriority(static_cast<int>(iorequest->priority));
  const common::Error err = SendMessage(ch, channel_priority, peer_sub, msg, common::IOSlice(), ctx);
  if (!err.ok()) {
    TLOG_LIMIT(chunkclient_logger, warning, 60, 10, "rdma_client send failed, r={}, chunk_id={}, shard_id={}", err,
               iorequest->chunk_id, iorequest->shard_idx);
    // The send was refused, so the context is freed here. The record is unchanged apart from what
    // the caller put in it, and send_time is not set.
    delete ctx;
    return -error::kErrorChunkClientConnectFail;
  }
  iorequest->send_time = start;
  // The time covers the channel lookup, which includes opening the connection on a first request,
  // the message and the send.
  create_read_req_lat_.Add(NowSec(), now_ns_() - start);
  return 0;
}

// Appends one replica over the data path. The disk, its address and its shard version come from
// `target`, and the rest comes from the replica's record. There is no callback argument: the
// context carries the record. On a nonzero return nothing was sent and no context remains.
int ChunkServerClientImpl::SendReplicaAppendChunkRequest(ReplicaChunkIORequest* replica, const common::IOSlice& data,
                                                         const common::IOSlice& meta, const LocalDiskAddress& target) {
  TOLM_ASSERT(replica != nullptr);
  const uint64_t start = now_ns_();
  uint32_t peer_sub = 0;
  RdmaChannel* ch = GetOrCreateRdmaChannel(static_cast<uint32_t>(target.disk_id), &peer_sub);
  if (ch == nullptr) return -error::kErrorChunkClientConnectFail;
  const int channel_priority = network::GetChannelPriority(static_cast<int>(replica->priority));
  auto* ctx = new AioAppendIORequestContext;
  CountDataPath(ctx, ch);
  ctx->type_ = 1;
  ctx->channel_ = ch->client;
  ctx->address_ = target.addr;
  ctx->disk_id_ = static_cast<uint32_t>(target.disk_id);
  ctx->request_ = replica;
  network::ChunkIORequest msg;
  msg.op_type_ = network::ChunkIORequest::kOpAppend;
  msg.chunk_id_ = replica->chunk_id;
  msg.disk_id_ = static_cast<uint32_t>(target.disk_id);
  msg.offset_ = replica->offset;
  msg.data_length_ = replica->data_length;
  msg.meta_length_ = replica->meta_length;
  // An append has the logical chunk part set regardless of type. A replica append has no extent
  // part, so those fields keep their defaults.
  msg.has_lc_ = 1;
  msg.chunk_size_ = replica->chunk_size;
  msg.shard_idx_ = replica->shard_idx;
  msg.shard_ver_ = target.shard_gen;
  msg.io_flag_ = replica->io_flag;
  msg.SetLocalSubQueue(sub_queue_);
  msg.SetPriority(static_cast<int>(replica->priority));
  common::IOSlice payload;
  if (!AppendPayload(data, meta, &payload)) {
    TLOG_LIMIT(chunkclient_logger, warning, 60, 10, " no buffer for a write's {} bytes, chunk_id={}",
               data.size() + meta.size(), replica->chunk_id);
    // The payload could not be built in full, so the context is freed before anything is sent. The
    // caller sees the same code as for a refused send.
    delete ctx;
    return -error::kErrorChunkClientConnectFail;
  }
  const common::Error err = SendMessage(ch, channel_priority, peer_sub, msg, payload, ctx);
  if (!err.ok()) {
    TLOG_LIMIT(chunkclient_logger, warning, 60, 10, " Send Write Request Failed, r={}, chunk_id={}", err,
               replica->chunk_id);
    delete ctx;
    return -error::kErrorChunkClientConnectFail;
  }
  TLOG_DEBUG(chunkclient_logger,
             " Send Write Request success, peer_sub={} disk_address={} disk_id={} local_sub_queue={} "
             "send_data.length={} msg priority={} channel priority={}",
             peer_sub, target.addr, target.disk_id, sub_queue_, payload.size(), replica->priority, channel_priority);
  // The start of the whole operation, not the moment of the send. It is written only when the send
  // was accepted.
  replica->send_time = start;
  create_append_req_lat_.Add(NowSec(), now_ns_() - start);
  return 0;
}

// Appends one shard over the data path. `data` is not read here but travels in the context to the
// completion. The return value follows SendReplicaAppendChunkRequest.
int ChunkServerClientImpl::SendECAppendChunkRequest(SingleChunkIORequest* iorequest, void* data) {
  TOLM_ASSERT(iorequest != nullptr);
  uint32_t peer_sub = 0;
  const auto disk_id = static_cast<uint32_t>(iorequest->disk.disk_id);
  RdmaChannel* ch = GetOrCreateRdmaChannel(disk_id, &peer_sub);
  if (ch == nullptr) {
    TLOG_WARN(chunkclient_logger, " disk_id={} not found in cdmap", disk_id);
    return -error::kErrorChunkClientConnectFail;
  }
  const int channel_priority = network::GetChannelPriority(static_cast<int>(iorequest->priority));
  auto* ctx = new AioAppendECIORequestContext;
  CountDataPath(ctx, ch);
  ctx->type_ = 1;
  ctx->channel_ = ch->client;
  ctx->address_ = iorequest->disk.addr;
  ctx->disk_id_ = disk_id;
  ctx->is_ec_ = true;
  ctx->request_ = iorequest;
  ctx->data_ = data;
  const uint8_t kind = iorequest->GetReqType();
  network::ChunkIORequest msg;
  msg.op_type_ = network::ChunkIORequest::kOpAppend;
  msg.chunk_id_ = iorequest->chunk_id;
  msg.disk_id_ = disk_id;
  msg.offset_ = iorequest->offset;
  msg.data_length_ = iorequest->data_length;
  msg.meta_length_ = iorequest->meta_length;
  msg.has_lc_ = 1;
  msg.chunk_size_ = iorequest->chunk_size;
  msg.shard_idx_ = iorequest->shard_idx;
  msg.shard_ver_ = iorequest->disk.shard_gen;
  // For type 3 the server is told to look at the extent fields set below. For the others the flag
  // is 0 and the values are not marked as present.
  msg.has_tx_ = kind == 3 ? 1 : 0;
  msg.tx_chunk_offset_ = iorequest->GetExtentChunkOffset();
  msg.tx_length_ = iorequest->GetExtentLength();
  msg.io_flag_ = iorequest->io_flag;
  msg.SetLocalSubQueue(sub_queue_);
  msg.SetPriority(static_cast<int>(iorequest->priority));
  common::IOSlice payload;
  // Both buffers are dereferenced, so both must be set, even when there are no metas and the meta
  // slice is empty.
  if (!AppendPayload(*iorequest->GetWritebuff(), *iorequest->GetWritemeta(), &payload)) {
    TLOG_LIMIT(chunkclient_logger, warning, 60, 10, " no buffer for a write's {} bytes, chunk_id={}",
               iorequest->GetWritebuff()->size() + iorequest->GetWritemeta()->size(), iorequest->chunk_id);
    delete ctx;
    return -error::kErrorChunkClientConnectFail;
  }
  // The clock starts only now, so send_time and the latency window leave out the channel lookup
  // and the building of the payload. The replica append counts from its entry.
  const uint64_t start = now_ns_();
  const common::Error err = SendMessage(ch, channel_priority, peer_sub, msg, payload, ctx);
  if (!err.ok()) {
    TLOG_LIMIT(chunkclient_logger, warning, 60, 10, " Send Write Request Failed, r={}, chunk_id={}", err,
               iorequest->chunk_id);
    delete ctx;
    return -error::kErrorChunkClientConnectFail;
  }
  TLOG_DEBUG(chunkclient_logger,
             " Send Write Request success, peer_sub={} disk_address={} disk_id={} local_sub_queue={} "
             "send_data.length={} msg priority={} channel priority={}",
             peer_sub, iorequest->disk.addr, disk_id, sub_queue_, payload.size(), iorequest->priority,
             channel_priority);
  iorequest->send_time = start;
  create_append_req_lat_.Add(NowSec(), now_ns_() - start);
  return 0;
}

// --- Shard reads and appends over the RPC layer. ---

int ChunkServerClientImpl::AioReadChunk(SingleChunkIORequest* iorequest, ReadChunkCallback cb, void* user) {
  // The choice is made for each read. Without Init there are no options, and the read takes the
  // data path.
  if (options_ != nullptr && options_->use_brpc) return AioReadChunkWithBrpc(iorequest, std::move(cb), user);
  return AioReadChunkWithRDMA(iorequest, std::move(cb), user);
}

// Reads a shard over the RPC layer. The record is held by pointer until HandleAioRead has run the
// callback, so it must live until then, together with the buffers it names.
int ChunkServerClientImpl::AioReadChunkWithBrpc(SingleChunkIORequest* iorequest, ReadChunkCallback cb, void* user) {
  const uint64_t start = now_ns_();
  CS_ASSERT_AS(iorequest != nullptr, "iorequest != nullptr");
  CS_ASSERT_AS(iorequest->GetOp() == OP_READ, "iorequest->GetOp() == OP_READ");
  CSChannel* ch = GetOrCreateCSChannel(static_cast<uint32_t>(iorequest->disk.disk_id));
  if (ch == nullptr) return -error::kErrorChunkClientConnectFail;
  ::store::ChunkIORequest req;
  CreateIORequest(&req, iorequest);
  // Taken before the send, so this window entry covers the lookup and the building of the request
  // only. The data-path read counts the send as well.
  create_read_req_lat_.Add(NowSec(), now_ns_() - start);
  StartCall(calls_, ch, req, false, NoAttachment,
            [cb = std::move(cb), iorequest, user](common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp) {
              HandleAioRead(cntl, rsp, cb, iorequest, user);
            });
  return 0;
}

// Reads several segments of a shard in one RPC. The record must live until the callback, and the
// handler stores data and metas in it.
int ChunkServerClientImpl::AioSparseReadChunkWithBrpc(SparseChunkIORequest* iorequest, SparseReadChunkCallback cb,
                                                      void* user) {
  const uint64_t start = now_ns_();
  CS_ASSERT_AS(iorequest != nullptr, "iorequest != nullptr");
  CSChannel* ch = GetOrCreateCSChannel(static_cast<uint32_t>(iorequest->disk.disk_id));
  if (ch == nullptr) return -error::kErrorChunkClientConnectFail;
  ::store::ChunkIORequest req;
  CreateSparseIORequest(&req, iorequest);
  create_read_req_lat_.Add(NowSec(), now_ns_() - start);
  StartCall(calls_, ch, req, false, NoAttachment,
            [cb = std::move(cb), iorequest, user](common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp) {
              HandleAioSparseRead(cntl, rsp, cb, iorequest, user);
            });
  return 0;
}

// Appends one replica over the RPC layer. The callback gets the controller and the reply and must
// free both. The record must live until then, while `data` and `meta` are read before this
// function returns.
int ChunkServerClientImpl::SendReplicaAppendChunkRequestWithBrpc(ReplicaChunkIORequest* replica,
                                                                 const common::IOSlice& data,
                                                                 const common::IOSlice& meta,
                                                                 const LocalDiskAddress& target,
                                                                 AppendChunkCallback cb) {
  const uint64_t start = now_ns_();
  CS_ASSERT_AS(replica != nullptr, "iorequest != nullptr");
  CS_ASSERT_AS(replica->op_ == OP_APPEND, "replica_req->op_ == OP_APPEND");
  CSChannel* ch = GetOrCreateCSChannel(static_cast<uint32_t>(target.disk_id));
  if (ch == nullptr) return -error::kErrorChunkClientConnectFail;
  ::store::ChunkIORequest req;
  req.set_chunk_id(replica->chunk_id);
  req.set_type(static_cast<::store::ChunkIORequestType>(req_types_[1]));
  req.set_disk_id(static_cast<uint32_t>(target.disk_id));
  req.set_offset(replica->offset);
  // The lengths are taken from the slices and not from the record, so they match the attachment
  // built below byte for byte.
  req.set_data_length(static_cast<uint32_t>(data.size()));
  req.set_meta_length(static_cast<uint32_t>(meta.size()));
  req.set_is_client(true);
  req.set_shard_ver(target.shard_gen);
  req.set_io_flag(replica->io_flag);
  ::store::LogicalChunkInfo* lc = req.mutable_lc();
  lc->set_chunk_size(replica->chunk_size);
  lc->set_shard_idx(replica->shard_idx);
  create_append_req_lat_.Add(NowSec(), now_ns_() - start);
  // The `true` hands controller and reply to the callback. The first lambda runs inside StartCall
  // and may refer to `data` and `meta`. The second runs after this frame is gone, so it captures
  // by value.
  StartCall(
      calls_, ch, req, true,
      [&data, &meta](common::rpc::Controller* cntl) {
        cntl->request_attachment() = common::buffer::CopyToIOBuf(data);
        // Metas go after the data, the order that data_length and meta_length describe.
        cntl->request_attachment().append(common::buffer::CopyToIOBuf(meta));
      },
      [cb = std::move(cb), replica](common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp) {
        HandleAioAppend(cntl, rsp, cb, replica);
      });
  return 0;
}

// Appends one shard over the RPC layer, with the same ownership rules as the replica append and a
// `user` pointer passed through to the callback.
int ChunkServerClientImpl::SendECAppendChunkRequestWithBrpc(SingleChunkIORequest* iorequest, AppendECChunkCallback cb,
                                                            void* user) {
  const uint64_t start = now_ns_();
  CS_ASSERT_AS(iorequest != nullptr, "iorequest != nullptr");
  CSChannel* ch = GetOrCreateCSChannel(static_cast<uint32_t>(iorequest->disk.disk_id));
  if (ch == nullptr) return -error::kErrorChunkClientConnectFail;
  CS_ASSERT_AS(iorequest->GetOp() == OP_APPEND, "ec_req->GetOp() == OP_APPEND");
  ::store::ChunkIORequest req;
  // This also asserts that the write buffers have the lengths set in the request, so the
  // attachment built below fits those fields.
  CreateIORequest(&req, iorequest);
  create_append_req_lat_.Add(NowSec(), now_ns_() - start);
  StartCall(
      calls_, ch, req, true,
      [iorequest](common::rpc::Controller* cntl) {
        cntl->request_attachment() = common::buffer::CopyToIOBuf(*iorequest->GetWritebuff());
        // The same condition under which CreateIORequest checks the meta buffer: with a length of
        // 0 the pointer is not used at all.
        if (iorequest->GetMetaLength() != 0) {
          cntl->request_attachment().append(common::buffer::CopyToIOBuf(*iorequest->GetWritemeta()));
        }
      },
      [cb = std::move(cb), iorequest, user](common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp) {
        HandleAioAppend(cntl, rsp, cb, iorequest, user);
      });
  return 0;
}

// --- Create-request latency windows. ---

uint64_t ChunkServerClientImpl::CreateAppendReqLatency() { return create_append_req_lat_.Average(NowSec()); }

// The two averages come from separate windows, evaluated at the current second. The send paths
// above add differences of now_ns_() to them.
uint64_t ChunkServerClientImpl::CreateReadReqLatency() { return create_read_req_lat_.Average(NowSec()); }

// Adds a time measured by the caller to the append window. It must be in the unit of now_ns_(), or
// it distorts the average the send paths feed.
void ChunkServerClientImpl::AddCreateAppendReqLatency(uint64_t latency) {
  create_append_req_lat_.Add(NowSec(), latency);
}

// Adds one sample to the read window, despite the "Set" in its name: earlier samples are not
// replaced by this call.
void ChunkServerClientImpl::SetCreateReadIOReqLatency(uint64_t latency) { create_read_req_lat_.Add(NowSec(), latency); }

}  // namespace zelbo::tolm::store::cc
