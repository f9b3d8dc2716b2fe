/*
 * Serves a storage node's region RPCs on top of SlotService. CallMethod first admits a call, then
 * the generated dispatch enters its handler, which takes hold of the reply through a ReplyGuard
 * and stamps a CallFrame for logs and timing. Config and sub-queue queries are answered before the
 * handler returns, while region-lifecycle calls pass SlotService a completion that answers later.
 * Writes and reads first pass a byte gate and then run on the slot's I/O worker; discards go
 * straight to that worker. On the asynchronous paths the guard is shared among the pending
 * closures, and the response has to be filled in before the guard is run.
 */
#include "kv/quarnode/service/region_service_impl.h"

#include <arpa/inet.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "common/rpc/controller.h"
#include "common/rpc/iobuf.h"
#include "common/rpc/iobuf_convert.h"
#include "common/rpc_errno.h"
#include "common/server_address.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/proto/proto_codes.h"
#include "kv/quarnode/proto/reply_header.h"
#include "kv/quarnode/region/read_data.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/service/rpc_frame.h"
#include "kv/quarnode/service/scan_region_chunk_amount.h"
#include "kv/quarnode/slot/slot_service.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::service {

using google::protobuf::Closure;
using google::protobuf::RpcController;

namespace {

// A read's or write's time from its handler's entry, for the worker's
// counters.
uint64_t RpcLatencyNs(const CallFrame& f) {
  // Microseconds become nanoseconds, so 250 us is counted as 250000. A zero or negative cost is
  // counted as 0: cast to unsigned, a negative one would become a huge latency.
  const int64_t us = CostUs(f.start_us);
  return us > 0 ? static_cast<uint64_t>(us) * 1000 : 0;
}

// The gates take turns by the client's address: one address (ip and port,
// so one connection) is one peer.
uint64_t GatePeer(const common::ServerAddress& remote) { return uint64_t{remote.ip()} << 16 | remote.port(); }

// Calls that change regions: each one's caller is logged at the door. Told
// by the method's index, the names looked up once: every call asks.
bool IsAuditedMethod(const google::protobuf::MethodDescriptor* method) {
  // Both statics are set up on the first call and only read afterwards. C++ guards that first
  // initialisation, so concurrent RPC threads need no lock here.
  static const google::protobuf::ServiceDescriptor* const kService = slotserverpb::RegionService::descriptor();
  static const std::vector<bool> kAudited = [] {
    const std::unordered_set<std::string_view> names = {
        "NewRegion",        "DeleteRegion",           "CreateSlotRegion",     "DeleteSlotRegion",
        "SetRegionVersion", "RollbackRegionsVersion", "CompactRegionVersion", "CopyRegionsVersion",
    };
    // One flag per method, at the position of its descriptor index. A name in the set that matches
    // no method of the service leaves no flag and raises no error, so a renamed RPC has to be
    // renamed in the set too.
    std::vector<bool> audited(static_cast<size_t>(kService->method_count()));
    for (int i = 0; i < kService->method_count(); ++i) {
      audited[static_cast<size_t>(i)] = names.count(kService->method(i)->name()) != 0;
    }
    return audited;
  }();
  // An index is unique only within its own service, so the service is compared as well: method 3
  // of another service must not pick up the flag of method 3 here.
  const auto i = static_cast<size_t>(method->index());
  return method->service() == kService && i < kAudited.size() && kAudited[i];
}

// The completion of the region-lifecycle calls: done first, then the record.
template <class Response>
std::function<void(common::Error)> LifecycleCompletion(Response* response, std::shared_ptr<ReplyGuard> guard,
                                                       const CallFrame& f) {
  // The closure holds the guard by shared_ptr and the frame by value, because it runs after the
  // handler's stack is gone. The response is a bare pointer, usable only until the guard has run.
  return [response, guard = std::move(guard), f](common::Error err) {
    // The error goes into the reply's header before the guard runs, since a change made after the
    // answer is handed over would not reach the client. Code 0 leaves the header untouched.
    if (err.Code() != 0) proto::SetReplyError(response, err.Code());
    guard->Run();
    // Reads only the captured frame: request and response may already be released once done has
    // run.
    TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
               "remote<{}>, log id<{}>: latency={}us, cost={}us", f.remote, f.log_id, f.latency_us, CostUs(f.start_us));
  };
}

}  // namespace

// The gates take their bounds from settings_, as the parameter has been moved from by then.
// Members are initialised in the order the class declares them, so settings_ has to be declared
// ahead of both gates. Reads and writes have separate gates, so bytes held by one kind do not use
// up the bound of the other.
RegionServiceImpl::RegionServiceImpl(SlotService* slot_service, scheduler::Scheduler* workers, ServiceSettings settings)
    : slot_service_(slot_service),
      workers_(workers),
      settings_(std::move(settings)),
      write_gate_(BytesGate::Make(settings_.rpc_write_hold_bytes)),
      read_gate_(BytesGate::Make(settings_.rpc_read_hold_bytes)),
      scan_spacing_(scanregionchunkamount::kScanSpacing) {}

RegionServiceImpl::~RegionServiceImpl() = default;

void RegionServiceImpl::CallMethod(const google::protobuf::MethodDescriptor* method, RpcController* controller,
                                   const google::protobuf::Message* request, google::protobuf::Message* response,
                                   Closure* done) {
  // A call that is not admitted never reaches a handler, and this method does not run done for it:
  // AdmitCall is given the controller and done for that case.
  if (!AdmitCall(settings_, method, controller, done, IsAuditedMethod(method))) return;
  // The base class is named explicitly to reach the generated dispatch by method; an unqualified
  // call would come back into this override without end.
  slotserverpb::RegionService::CallMethod(method, controller, request, response, done);
}

// ---- answered in place ----

void RegionServiceImpl::QueryServerConfig(RpcController* controller,
                                          const slotserverpb::QueryServerConfigRequest* /*request*/,
                                          slotserverpb::QueryServerConfigResponse* response, Closure* done) {
  // The guard can live on the stack here, because the answer is complete before the handler
  // returns.
  ReplyGuard guard(done, controller);
  CallFrame f = StampCall(controller);
  f.log_id = NextLogId();
  uint16_t n_port = 0;
  // The port comes back through n_port in network byte order, and it starts at 0 in case none is
  // filled in.
  const uint32_t n_ip = common::StrToInAddr(settings_.data_addr, &n_port);
  // The word keeps the octets in memory order: a.b.c.d is a + b*2^8 + ...
  response->set_io_addr(n_ip);
  // Unlike the address word, the port is turned into host order. Port 8000 is 0x1F40; a
  // little-endian host reads its network bytes as 0x401F, and ntohs restores 8000.
  response->set_io_port(ntohs(n_port));
  TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
             "remote<{}>, log id<{}>: latency={}us, cost={}us", f.remote, f.log_id, f.latency_us, CostUs(f.start_us));
  guard.Run();
}

void RegionServiceImpl::SlotSubQueue(RpcController* controller, const slotserverpb::SlotSubQueueRequest* /*request*/,
                                     slotserverpb::SlotSubQueueResponse* response, Closure* done) {
  ReplyGuard guard(done, controller);
  CallFrame f = StampCall(controller);
  f.log_id = NextLogId();
  std::vector<std::pair<int, int>> pairs;
  slot_service_->ListSlotSubQueue(&pairs);
  auto* map = response->mutable_slot_subqueue();
  for (const auto& [slot, queue] : pairs) (*map)[slot] = static_cast<uint32_t>(queue);  // a later pair wins
  // Read once, so the reply and the log line carry the same version.
  const int64_t view_version = slot_service_->view_version();
  response->mutable_header()->set_view_version(view_version);
  TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
             "remote<{}>, log id<{}>: latency={}us, cost={}us, view_version={}", f.remote, f.log_id, f.latency_us,
             CostUs(f.start_us), view_version);
  guard.Run();
}

// ---- region and slot-region control ----

void RegionServiceImpl::NewRegion(RpcController* controller, const slotserverpb::NewRegionRequest* request,
                                  slotserverpb::NewRegionResponse* response, Closure* done) {
  // Shared rather than on the stack: the completion outlives this handler, and std::function needs
  // a target that can be copied.
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  CallFrame f = StampCall(controller);
  f.log_id = NextLogId();
  TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
             "remote<{}>, log id<{}>: latency={}us, pool={}, slot={}, region={}, region_size={}, object_size={}",
             f.remote, f.log_id, f.latency_us, request->pool_id(), request->slot_sn(), request->region_sn(),
             request->region_size(), request->object_size());
  // The handler returns without an answer; the completion gives it, whatever the outcome. Failures
  // travel in the response header, not as a failed RPC.
  slot_service_->NewRegion(*request, LifecycleCompletion(response, std::move(guard), f));
}

void RegionServiceImpl::DeleteRegion(RpcController* controller, const slotserverpb::DeleteRegionRequest* request,
                                     slotserverpb::DeleteRegionResponse* response, Closure* done) {
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  CallFrame f = StampCall(controller);
  f.log_id = NextLogId();
  TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
             "remote<{}>, log id<{}>: latency={}us, pool={}, slot={}, region={}", f.remote, f.log_id, f.latency_us,
             request->pool_id(), request->slot_sn(), request->region_sn());
  // The same completion as for NewRegion, so the client gets its answer when the marking has
  // reported its result, not when the call was taken in.
  slot_service_->MarkRegionDeleted(*request, LifecycleCompletion(response, std::move(guard), f));
}

void RegionServiceImpl::CreateSlotRegion(RpcController* controller,
                                         const slotserverpb::CreateSlotRegionRequest* request,
                                         slotserverpb::CreateSlotRegionResponse* response, Closure* done) {
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  CallFrame f = StampCall(controller);
  f.log_id = NextLogId();
  // Copied out of the request so that the list can be moved to the slot service as its own. The
  // log line takes the count before that move.
  std::vector<slotserverpb::CreateSlotRegionRequest_RegionParameters> params(request->region_params().begin(),
                                                                             request->region_params().end());
  TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
             "remote<{}>, log id<{}>: latency={}us, slot={}, params count: {}", f.remote, f.log_id, f.latency_us,
             request->slot_sn(), params.size());
  slot_service_->CreateSlotRegion(request->slot_sn(), std::move(params),
                                  LifecycleCompletion(response, std::move(guard), f));
}

void RegionServiceImpl::DeleteSlotRegion(RpcController* controller,
                                         const slotserverpb::DeleteSlotRegionRequest* request,
                                         slotserverpb::DeleteSlotRegionResponse* response, Closure* done) {
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  CallFrame f = StampCall(controller);
  f.log_id = NextLogId();
  // The set folds duplicates together: serials 7, 7 and 9 become two regions, and two is the count
  // that gets logged.
  std::unordered_set<int64_t> regions(request->region_sn().begin(), request->region_sn().end());
  TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
             "remote<{}>, log id<{}>: latency={}us, slot={}, region count: {}", f.remote, f.log_id, f.latency_us,
             request->slot_sn(), regions.size());
  // deleted_region is never filled: the header alone tells the outcome.
  slot_service_->DeleteSlotRegion(request->slot_sn(), std::move(regions),
                                  LifecycleCompletion(response, std::move(guard), f));
}

// ---- region data ----

namespace {

// A write's copy and store, on the slot's I/O worker; `hold` counts its
// bytes at the door until its answer.
void WriteOnWorker(SlotService* slot_service, const slotserverpb::WriteRegionRequest* request,
                   slotserverpb::WriteRegionResponse* response, common::rpc::IOBuf data, const CallFrame& f,
                   const std::shared_ptr<ReplyGuard>& guard, uint64_t data_len, std::shared_ptr<BytesGate::Hold> hold) {
  common::IOSlice slice;
  {
    // The copy takes blocks of the buffers both doors' requests and
    // replies share, which the data door's loads may hold all of
    // meanwhile: that write is pushed back, not the process ended.
    common::ioslice::AllocFailureScope tolerate;
    slice = common::buffer::CopyFromIOBuf(data);
    // A failed allocation and a short copy are folded into one state, an empty slice, so a partly
    // copied write cannot reach the store.
    if (tolerate.failures() != 0 || slice.size() != data_len) slice.clear();
  }
  // Drops this function's reference to the attachment's blocks as soon as the copy is made,
  // instead of keeping them through the store.
  data.clear();
  // An empty slice fails this test for a write that has bytes. A write of zero bytes compares 0
  // with 0 and goes on to the store.
  if (slice.size() != data_len) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "WriteRegion: remote={}, slot={}, region={}: no buffer for the write's {} bytes", f.remote,
               request->slot_sn(), request->region_sn(), data_len);
    // The first argument is false for a write and true for a read. The code is negated, as in the
    // reply, and no bytes are counted as written.
    perf::CountDoorRequest(false, -error::kErrorSSWriteStall, RpcLatencyNs(f), 0);
    proto::SetReplyError(response, -error::kErrorSSWriteStall);
    // The hold is a parameter of this function, so it is let go only after this answer, when the
    // function returns.
    guard->Run();
    return;
  }
  // The completion owns the hold, which keeps the write's bytes counted at the gate while the
  // store is under way. It also keeps the guard alive, and with it the pending answer.
  slot_service->Write(0, request->slot_sn(), request->region_sn(), request->version(), request->offset(), slice,
                      [request, response, f, guard, data_len, hold = std::move(hold)](int32_t code, uint32_t written) {
                        // The latency runs from the handler's entry, so it includes the wait at
                        // the gate and in the worker's queue as well as the store itself.
                        perf::CountDoorRequest(false, code, RpcLatencyNs(f), written);
                        // The region, offset and length are echoed on failure too; only the
                        // written count depends on success.
                        response->set_region_sn(request->region_sn());
                        response->set_offset(request->offset());
                        response->set_length(request->length());
                        if (code != 0) {
                          proto::SetReplyError(response, code);
                        } else {
                          response->set_written(written);
                        }
                        TLOG_LIMIT(
                            slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
                            "WriteRegion: remote={}, io_worker={}, slot={}, region={}, offset={},len={}, version={}, "
                            "latency(us)={}, cost(us)={}, code={}",
                            f.remote, f.worker, request->slot_sn(), request->region_sn(), request->offset(), data_len,
                            request->version(), f.latency_us, CostUs(f.start_us), code);
                        // Kept last because the log line above still reads the request, which may
                        // be released once done has run.
                        guard->Run();
                      });
}

}  // namespace

void RegionServiceImpl::WriteRegion(RpcController* controller, const slotserverpb::WriteRegionRequest* request,
                                    slotserverpb::WriteRegionResponse* response, Closure* done) {
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  auto* cntl = static_cast<common::rpc::Controller*>(controller);
  CallFrame f = StampCall(controller);
  // Shares the attachment's blocks: no byte is copied on the RPC thread.
  common::rpc::IOBuf data = cntl->request_attachment();
  // The declared length must match the attachment exactly: a length of 4096 with 4095 bytes
  // attached is refused. The sign is tested first so that a negative length is never cast to
  // unsigned.
  if (request->length() < 0 || data.size() != static_cast<uint64_t>(request->length())) {
    proto::SetReplyError(response, -error::kErrorKvInvalidParameters);
    guard->Run();
    return;
  }
  size_t worker = 0;
  slot_service_->GetSlotIoWorker(request->slot_sn(), &worker);  // an unknown slot fails on worker 0
  f.worker = worker;
  // Taken before data is moved into the closure below, as the gate and the log still need the size
  // afterwards.
  const uint64_t data_len = data.size();
  // Plain pointers are copied so that the closures do not capture this. The slot service and the
  // scheduler must still outlive any write that is waiting or queued.
  SlotService* slot_service = slot_service_;
  scheduler::Scheduler* workers = workers_;
  // The gate calls this with the write's hold, at once or when its turn comes. It moves the
  // attachment out of its own capture, so it can run only once. The copy and the store are left to
  // the worker, not to the thread that opens the gate.
  auto start = [slot_service, workers, request, response, data = std::move(data), f, guard,
                data_len](std::shared_ptr<BytesGate::Hold> hold) mutable {
    workers->Schedule(f.worker, __FILE__, __LINE__,
                      [slot_service, request, response, data = std::move(data), f, guard, data_len,
                       hold = std::move(hold)]() mutable {
                        WriteOnWorker(slot_service, request, response, std::move(data), f, guard, data_len,
                                      std::move(hold));
                      });
  };
  // False means the write waits, not that it is refused: the gate now owns the closure and the
  // guard inside it, so no answer is given here. The peer key puts the address above the 16 port
  // bits, so ip value 1 with port 2 gives 65538 and two ports of one host stay apart.
  if (!write_gate_->Enter(GatePeer(f.remote), data_len, std::move(start))) {
    TLOG_LIMIT(slot_logger, info, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "WriteRegion: remote={}, slot={}, region={}: {} bytes of writes held (bound {}), the write's {} "
               "wait ({} writes waiting)",
               f.remote, request->slot_sn(), request->region_sn(), write_gate_->held(), write_gate_->bound(), data_len,
               write_gate_->waiting());
  }
}

void RegionServiceImpl::ReadRegion(RpcController* controller, const slotserverpb::ReadRegionRequest* request,
                                   slotserverpb::ReadRegionResponse* response, Closure* done) {
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  auto* cntl = static_cast<common::rpc::Controller*>(controller);
  CallFrame f = StampCall(controller);
  // brpc's "ignore EOVERCROWDED" has nothing to set here: the layer never
  // refuses a reply for a crowded connection.
  //
  // The read path counts a length, and the read result its block-aligned
  // window, in 32 bits: a length it would cut, a window of 4 GiB, a negative
  // length or a negative offset never reaches it.
  if (request->length() < 1 || request->length() > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()) ||
      request->offset() < 0 ||
      ReadWindowBytes(request->offset(), static_cast<uint64_t>(request->length())) >= kMaxReadWindow) {
    proto::SetReplyError(response, -error::kErrorKvInvalidParameters);
    guard->Run();
    return;
  }
  // The RPC layer sends no answer longer than its message bound: a read it
  // could not send would be made in full, then dropped. Answered as the
  // region answers a length out of range.
  if (ReadWindowBytes(request->offset(), static_cast<uint64_t>(request->length())) > kMaxReadRegionBytes) {
    // This refusal echoes the request's fields, as a finished read does, while the one above sets
    // only the header's error.
    response->set_region_sn(request->region_sn());
    response->set_offset(request->offset());
    response->set_length(request->length());
    proto::SetReplyError(response, -error::kErrorSSLengthOutOfRange);
    guard->Run();
    return;
  }
  size_t worker = 0;
  slot_service_->GetSlotIoWorker(request->slot_sn(), &worker);
  f.worker = worker;
  SlotService* slot_service = slot_service_;
  // Builds the answer from the read's result and sends it. The code is taken by value because a
  // failure found here replaces it.
  auto on_read = [request, response, cntl, f, guard](int32_t code, const ReadData& rd) {
    response->set_region_sn(request->region_sn());
    response->set_offset(request->offset());
    response->set_length(request->length());
    uint64_t data_len = 0;
    if (code != 0) {
      proto::SetReplyError(response, code);
    } else {
      common::IOSlice slice;
      if (request->sparse()) {
        std::set<int64_t> lbas;
        // A sparse answer packs only the valid blocks and lists their addresses beside them, in
        // ascending order without duplicates, as the set yields them. It may be shorter than the
        // requested length, so no length check follows.
        slice = rd.GetValidData(&lbas);
        for (int64_t lba : lbas) response->add_valid_lbas(lba);
      } else {
        slice = rd.MergeFullData();
        // Short only when the zero fill got no memory: never sent as data.
        if (slice.size() != static_cast<uint64_t>(request->length())) {
          // Overwriting the code makes the log line and the counters below report the failure too.
          // The cleared slice then gives a read length of 0 and an empty attachment.
          code = -error::kErrorNoMemory;
          proto::SetReplyError(response, code);
          slice.clear();
        }
      }
      data_len = slice.size();
      response->set_read_length(static_cast<int64_t>(data_len));
      common::rpc::IOBuf buf = common::buffer::CopyToIOBuf(slice);
      // The attachment is emptied first, then swapped with the new buffer, which hands over the
      // blocks without another copy.
      cntl->response_attachment().clear();
      cntl->response_attachment().swap(buf);
    }
    TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
               "ReadRegion. remote={}, io_worker={}, slot={}, region={}, offset={}, length={}, version={}, "
               "data_len={}, latency(us)={}, cost(us)={}, code={}",
               f.remote, f.worker, request->slot_sn(), request->region_sn(), request->offset(), request->length(),
               request->version(), data_len, f.latency_us, CostUs(f.start_us), code);
    // The cast loses nothing for a full read: its data is either empty or exactly the requested
    // length, which was checked to fit 32 bits.
    perf::CountDoorRequest(true, code, RpcLatencyNs(f), static_cast<uint32_t>(data_len));
    guard->Run();
  };
  // The read's data is made on the worker all at once: its bytes count from
  // here until the answer holding them went to the RPC layer.
  const uint64_t window = ReadWindowBytes(request->offset(), static_cast<uint64_t>(request->length()));
  scheduler::Scheduler* workers = workers_;
  // The guard and controller are captured beside on_read because a refusal on the worker answers
  // without it. The answers_held_full callback is copied, so the closure does not need this.
  auto start = [slot_service, workers, request, worker = f.worker, on_read = std::move(on_read), cntl, guard, f,
                full = settings_.answers_held_full](std::shared_ptr<BytesGate::Hold> hold) mutable {
    workers->Schedule(worker, __FILE__, __LINE__,
                      [slot_service, request, on_read = std::move(on_read), hold = std::move(hold), cntl, guard, f,
                       full = std::move(full)]() mutable {
                        // Answers a peer has not read fill the door: one made
                        // now would only wait beside them.
                        if (full && full(f.remote)) {
                          TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
                                     "ReadRegion: remote={}, slot={}, region={}: refused, the door holds its bound "
                                     "of requests and unwritten answers",
                                     f.remote, request->slot_sn(), request->region_sn());
                          // This refusal fails the RPC itself instead of setting an error in the
                          // response header. The hold goes when the task is destroyed, without any
                          // read having been made.
                          cntl->SetFailed(common::rpc::ELIMIT, "the door holds its bound of unwritten answers");
                          guard->Run();
                          return;
                        }
                        slot_service->Read(0, request->slot_sn(), request->region_sn(), request->version(),
                                           request->offset(), static_cast<uint32_t>(request->length()),
                                           [on_read = std::move(on_read), hold = std::move(hold)](
                                               int32_t code, const ReadData& rd) mutable {
                                             on_read(code, rd);
                                             // Let go only after on_read has handed over the
                                             // answer; done earlier, the gate could admit more
                                             // reads while this one's data still takes up memory.
                                             hold.reset();
                                           });
                      });
  };
  // As for writes, false means the read is queued and will be answered later by the closure the
  // gate now holds.
  if (!read_gate_->Enter(GatePeer(f.remote), window, std::move(start))) {
    TLOG_LIMIT(slot_logger, info, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "ReadRegion: remote={}, slot={}, region={}: {} bytes of reads held (bound {}), the read's {} "
               "wait ({} reads waiting)",
               f.remote, request->slot_sn(), request->region_sn(), read_gate_->held(), read_gate_->bound(), window,
               read_gate_->waiting());
  }
}

void RegionServiceImpl::Discard(RpcController* controller, const slotserverpb::DiscardRequest* request,
                                slotserverpb::DiscardResponse* response, Closure* done) {
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  CallFrame f = StampCall(controller);
  // Stays 0 if the lookup sets nothing, so a discard for an unknown slot still has a worker to run
  // on and report from.
  size_t worker = 0;
  slot_service_->GetSlotIoWorker(request->slot_sn(), &worker);
  f.worker = worker;
  SlotService* slot_service = slot_service_;
  // Discards carry no data to hold in memory, so they go to the worker without passing a gate.
  // Offset and length are not checked here but handed on as they came.
  workers_->Schedule(f.worker, __FILE__, __LINE__, [slot_service, request, f, response, guard]() {
    slot_service->Discard(
        request->slot_sn(), request->region_sn(), request->version(), request->offset(), request->length(),
        [request, response, f, guard](int32_t code, const SlotService::DiscardCallbackInfo& info) {
          // Success reports the range the slot service says it discarded, which is taken from its
          // result and not echoed from the request. Failure sends the region version from that
          // result along with the error, and is logged as a warning under its own rate limit.
          if (code == 0) {
            response->set_discarded_offset(info.discarded_offset);
            response->set_discarded_length(info.discarded_length);
            TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
                       "Discard: remote={} io_worker={} slot={} region={} offset={} length={} version={} "
                       "latency(us)={}, cost(us)={} ret={}",
                       f.remote, f.worker, request->slot_sn(), request->region_sn(), request->offset(),
                       request->length(), request->version(), f.latency_us, CostUs(f.start_us), 0);
          } else {
            proto::SetReplyError(response, code);
            response->set_region_version(info.version);
            TLOG_LIMIT(slot_logger, warning, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
                       "Discard: remote={} io_worker={} slot={} region={} offset={} length={} version={} "
                       "latency(us)={}, cost(us)={} ret={}",
                       f.remote, f.worker, request->slot_sn(), request->region_sn(), request->offset(),
                       request->length(), request->version(), f.latency_us, CostUs(f.start_us), code);
          }
          // One run serves both branches, after the response is filled and the log line has read
          // the request.
          guard->Run();
        });
  });
}

}  // namespace zelbo::tolm::kv::qn::service
