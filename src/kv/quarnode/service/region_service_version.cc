// Version, capacity and index calls of the region service: each handler
// posts its request to the slot's I/O worker, which makes one slot-service
// call; the completion hands the result to a routine that fills the reply.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/executor/executor.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/proto/block_index.h"
#include "kv/quarnode/proto/peer_address.h"
#include "kv/quarnode/proto/proto_codes.h"
#include "kv/quarnode/proto/reply_header.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/service/region_service_impl.h"
#include "kv/quarnode/service/region_service_routines.h"
#include "kv/quarnode/slot/slot_service.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::service {

using google::protobuf::Closure;
using google::protobuf::RpcController;

namespace {

// Steps shared by the list routines: false when the reply has gone already;
// otherwise the reply is filled and sent.
template <class Reply, class Result>
bool FillListReply(Reply* reply, const Guard& guard, int code, const std::vector<Result>& results) {
  // This test comes before any write to the reply, because once done has run the reply may be gone
  // as well. A false return also tells the caller to write no record, so a late completion leaves
  // no trace.
  if (!guard->holds_done()) return false;
  if (code != 0) {
    proto::SetReplyError(reply, code);  // -|code|; results delivered with it are dropped
  } else {
    // Copies the entries in the order the slot service delivered them. An empty vector with code 0
    // gives a successful reply with no results and no header.
    for (const Result& r : results) *reply->add_results() = r;
  }
  // The reply leaves here and takes the request with it. After this call only the caller's own
  // arguments, such as results, may still be read, which is why the list routines copy slot_sn
  // before they come here.
  guard->Run();
  return true;
}

// The worker of a slot-bound call: 0 when this server does not hold the slot,
// so that the slot service's own lookup reports it there.
size_t SlotWorker(SlotService* slots, int32_t slot_sn) {
  size_t worker = 0;
  // The initial 0 is the fallback: a slot that is not held still gets a worker to run on, and the
  // call is answered there with the lookup's error instead of failing in the handler.
  slots->GetSlotIoWorker(slot_sn, &worker);
  return worker;
}

// Peers that a request makes this server connect to must lie on the cluster
// network. 0, or -kErrorKvInvalidParameters with a warning naming the refused address.
int CheckNamedPeer(const std::string& network, const std::string& address, const char* what,
                   const common::ServerAddress& remote) {
  // CheckPeerInNetwork takes the address first and the network second, the reverse of this
  // function's parameters. Both are strings, so a swapped pair would still compile.
  const int rc = proto::CheckPeerInNetwork(address, network);
  if (rc != 0) {
    // The record names the field through what, because the copy call and the capacity call share
    // this check. It is rate limited, as one caller can repeat the same refused request many
    // times.
    TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "refused {} {} from {}: not inside cluster_network {}", what, address, remote, network);
  }
  return rc;
}

// Posts a handler's step to the slot's worker. A post the scheduler refuses
// (the server is stopping) answers at once with -kErrorKvShutdown in the
// reply header rather than a dropped call.
template <class Reply>
void PostOrRefuse(scheduler::Scheduler* workers, size_t worker, int line, Reply* reply, const Guard& guard,
                  std::function<void()>&& step) {
  // The step carries its own copy of the guard, and the handler still holds another. Destroying a
  // refused step therefore does not end the call, and the lines below can still put a proper code
  // into the reply.
  if (workers->Schedule(worker, __FILE__, line, std::move(step))) return;
  TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
             "io_worker={} refused a {} call: stopping", worker, reply->GetDescriptor()->name());
  // Whoever ran done first owns the answer. The reply is touched only while the guard still holds
  // done.
  if (!guard->holds_done()) return;
  // The constant is passed negated, but SetReplyError stores -|code| either way, so the client
  // reads the same negative code in the header while the RPC itself counts as successful.
  proto::SetReplyError(reply, -error::kErrorKvShutdown);
  guard->Run();
}

// Runs the reply of a list call: on the general executor when it carries
// more entries than the slot's worker answers in one step, where building
// and sending it would hold the worker as long again. Without the executor
// (or when it refuses) the dropped task fails the call through the guard.
template <class Reply>
void ReplyOffWorker(common::Executor* ex, size_t entries, Reply&& reply) {
  // The limit is inclusive: exactly kCapacityStepEntries entries are answered here on the worker,
  // and one more sends the reply to the executor.
  if (entries <= static_cast<size_t>(SlotService::kCapacityStepEntries)) return reply();
  if (ex != nullptr) ex->DoExecute(__FILE__, __LINE__, std::forward<Reply>(reply));
}

}  // namespace

// ---- routines ----

void GetRegionsVersionCapacityRoutine(
    const slotserverpb::GetRegionsVersionCapacityRequest* request,
    slotserverpb::GetRegionsVersionCapacityResponse* reply, const Guard& guard, const common::ServerAddress& remote,
    int64_t latency, int64_t start, int64_t worker, int code,
    const std::vector<slotserverpb::GetRegionsVersionCapacityResponse_CapacityResult>& results) {
  // FillListReply makes the same test, but slot_sn is read before it. If done had run already,
  // that read would touch a freed request, so the check has to stand here too.
  if (!guard->holds_done()) return;
  const auto slot_sn = request->slot_sn();  // done frees the request
  if (!FillListReply(reply, guard, code, results)) return;
  // The cost is taken after the reply was filled and done was run, so it covers both.
  // results.size() is what the slot service delivered, not what was sent: two results with code
  // 13151 are logged as 2 while the reply carries none.
  TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
             "GetRegionsVersionCapacityRoutine. remote={}=, io_worker<{}, slot={}, latency(us)={}, cost(us)={}. "
             "results.size={}, code={}",
             remote, worker, slot_sn, latency, CostUs(start), results.size(), code);
}

// Follows the same order as the other list routines: check the guard, copy slot_sn, fill and send,
// then log from copies. Moving the copy below FillListReply would read the request after done has
// freed it.
void RollbackRegionsVersionRoutine(
    const slotserverpb::RollbackRegionsVersionRequest* request, slotserverpb::RollbackRegionsVersionResponse* reply,
    const Guard& guard, const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t worker, int code,
    const std::vector<slotserverpb::RollbackRegionsVersionResponse_RollbackResult>& results) {
  if (!guard->holds_done()) return;
  const auto slot_sn = request->slot_sn();  // done frees the request
  if (!FillListReply(reply, guard, code, results)) return;
  TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
             "RollbackRegionsVersionRoutine, remote={}slot={}, io_worker={}>: latency(us)={}, cost(us)={}. "
             "results.size={}, code={}",
             remote, slot_sn, worker, latency, CostUs(start), results.size(), code);
}

// The per-region outcomes travel inside results, while code speaks for the call as a whole. A
// non-zero code replaces the entire list with one header error, so a client sees either the header
// or the entries.
void CopyRegionVersionRoutine(const slotserverpb::CopyRegionsVersionRequest* request,
                              slotserverpb::CopyRegionsVersionResponse* reply, const Guard& guard,
                              const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t worker,
                              int code,
                              const std::vector<slotserverpb::CopyRegionsVersionResponse_CopyResult>& results) {
  if (!guard->holds_done()) return;
  const auto slot_sn = request->slot_sn();  // done frees the request
  if (!FillListReply(reply, guard, code, results)) return;
  TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
             "CopyRegionVersionRoutine. remote={}, io_worker={}slot={}, latency(us)={}, cost(us)={}. "
             "results.size={}, code={}",
             remote, worker, slot_sn, latency, CostUs(start), results.size(), code);
}

// May run on the slot's worker or on the general executor, depending on how many entries the
// handler received. It uses nothing but its arguments, so the worker number it logs is the one the
// call was posted to and not necessarily the thread it runs on.
void GetRegionsCapacityRoutine(const slotserverpb::GetRegionsCapacityRequest* request,
                               slotserverpb::GetRegionsCapacityResponse* reply, const Guard& guard,
                               const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t worker,
                               int code,
                               const std::vector<slotserverpb::GetRegionsCapacityResponse_CapacityResult>& results) {
  if (!guard->holds_done()) return;
  const auto slot_sn = request->slot_sn();  // done frees the request
  if (!FillListReply(reply, guard, code, results)) return;
  TLOG_LIMIT(slot_logger, info, 600, 1,
             "GetRegionsCapacityRoutine, remote={}, io_worker{}, slot={}, latency(us)={}, cost(us)={}. "
             "results.size={}, code={}",
             remote, worker, slot_sn, latency, CostUs(start), results.size(), code);
}

// Turns block numbers into byte offsets. The set is ordered and holds no duplicates, so the
// offsets come out ascending and distinct: {7, 3, 0} gives 0, 12288, 28672. On an error the set is
// ignored, even when it is not empty.
void DiffRegionVersionRoutine(const slotserverpb::DiffRegionVersionRequest* request,
                              slotserverpb::DiffRegionVersionResponse* reply, const Guard& guard,
                              const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t worker,
                              common::Error err, const std::set<uint32_t>& lbas) {
  if (!guard->holds_done()) return;
  // done frees the request: the record reads copies.
  const auto offset = request->offset();
  const auto length = request->length();
  const auto slot_sn = request->slot_sn();
  if (err.Code() != 0) {
    proto::SetReplyError(reply, err.Code());
  } else {
    // The LBA is widened before the multiplication, since the product needs more than 32 bits:
    // block 0xFFFFFFFF lies at offset 17592186040320.
    for (uint32_t lba : lbas) reply->add_diff_offsets(static_cast<int64_t>(lba) * proto::kBlockSize);
  }
  guard->Run();
  TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
             "DiffRegionVersionRoutine, remote={}, io_worker={}, offset={}, len={}slot={}, latency(us)={},cost(us)={}. "
             "diff_lbas.size={}, err={}",
             remote, worker, offset, length, slot_sn, latency, CostUs(start), lbas.size(), err);
}

// Builds one wire entry for each map entry whose version is above 0, in the map's own iteration
// order. The shared pointer keeps the map alive until the routine returns, so its size can still
// be logged after the reply has gone.
void ReadRegionIndexRoutine(const slotserverpb::ReadRegionIndexRequest* request,
                            slotserverpb::ReadRegionIndexResponse* reply, const Guard& guard,
                            const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t worker,
                            common::Error err, std::shared_ptr<RegionIndexEntries> entries) {
  if (!guard->holds_done()) return;
  // done frees the request: the record reads copies.
  const slotserverpb::ReadRegionIndexRequest asked = *request;
  // Started after the request was copied and read again after guard->Run(), so the logged
  // copy_cost spans building the entries and sending the reply.
  const int64_t copy_start = PerfNowUs();
  uint64_t valid = 0;
  // The error is looked at first: a map that arrives together with a code is not sent. Success
  // without a map falls through both branches and answers an empty reply without a header.
  if (err.Code() != 0) {
    proto::SetReplyError(reply, err.Code());
  } else if (entries) {
    for (const auto& [lba, entry] : *entries) {
      // Versions of 0 and below are left out of the reply. They still count in copy_num, so the
      // gap between copy_num and valid_copy_num shows how many were skipped.
      if (entry.first <= 0) continue;
      proto::ToRegionIndex(lba, entry.first, entry.second, reply->add_indexs());
      ++valid;
    }
  }
  guard->Run();
  // No map came: the count prints as all ones, as a size of -1 would.
  const uint64_t delivered = entries ? entries->size() : std::numeric_limits<uint64_t>::max();
  // For six entries of which two have a version of 0 or less the record reads copy_num=6,
  // valid_copy_num=4. Without a map copy_num prints 18446744073709551615, which keeps a missing
  // map apart from an empty one, logged as 0.
  TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
             "remote<{}>, io_worker<{}>: latency={}us cost={}us. copy_cost={}, copy_num={}, valid_copy_num={}, "
             "slot_sn={}, region_sn={}, version={}, offset={}, flush={}, limit={}, err={}",
             remote, worker, latency, CostUs(start), CostUs(copy_start), delivered, valid, asked.slot_sn(),
             asked.region_sn(), asked.version(), asked.offset(), asked.flush() ? 1 : 0, asked.limit(), err);
}

// Answers with bare block numbers instead of whole entries. The result is only borrowed: the
// handler's closure owns it and frees its blocks when that closure is destroyed, on whichever
// thread ran the reply.
void ReadRegionIndexLbaRoutine(const slotserverpb::ReadRegionIndexLbaRequest* request,
                               slotserverpb::ReadRegionIndexLbaResponse* reply, const Guard& guard,
                               const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t worker,
                               int code, const ReadIndexResult& result) {
  if (!guard->holds_done()) return;
  // done frees the request: the record reads copies.
  const slotserverpb::ReadRegionIndexLbaRequest asked = *request;
  const int64_t copy_start = PerfNowUs();
  uint64_t valid = 0;
  if (code != 0) {
    proto::SetReplyError(reply, code);
  } else {
    for (const auto& [lba, entry] : result.blocks) {
      // Two conditions must hold: a version above 0 and a block of the chunk case. With {1: v1
      // chunk, 2: v0 chunk, 3: v2 blank, 4: v2 repeated, 5: v-3 chunk} the reply lists LBA 1
      // alone.
      if (entry.first <= 0 || entry.second.block_case() != slotdbpb::RegionBlock::kChunk) continue;
      reply->add_lbas(lba);
      ++valid;
    }
  }
  guard->Run();
  TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
             "remote<{}>, io_worker<{}>: latency={}us cost={}us. copy_cost={}, copy_num={}, valid_copy_num={}, "
             "slot_sn={}, region_sn={}, version={}, offset={}, length={}, code={}",
             remote, worker, latency, CostUs(start), CostUs(copy_start), result.blocks.size(), valid, asked.slot_sn(),
             asked.region_sn(), asked.version(), asked.offset(), asked.length(), code);
}

// ---- handlers ----

void RegionServiceImpl::GetRegionsVersionCapacity(RpcController* controller,
                                                  const slotserverpb::GetRegionsVersionCapacityRequest* request,
                                                  slotserverpb::GetRegionsVersionCapacityResponse* response,
                                                  Closure* done) {
  // The guard comes before any check, so each early return below has it at hand to send the
  // refusal. Every closure made later holds a copy, which keeps done reachable until the last of
  // them is gone.
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  CallFrame f = StampCall(controller);
  for (const auto& p : request->capacity_paremeters()) {
    if (!p.clone()) continue;  // the clone's source is asked for only when cloning
    const int rc = CheckNamedPeer(settings_.cluster_network, p.clone_slot_addr(), "clone_slot_addr", f.remote);
    // One refused address ends the whole call, including entries that passed before it. Nothing
    // has been posted yet at this point, so no entry is half done, and the return keeps the
    // answered request away from the worker.
    if (rc != 0) {
      proto::SetReplyError(response, rc);
      guard->Run();
      return;
    }
  }
  // Must be set before f is copied into the closures below, because the routine logs the worker
  // from that copy.
  f.worker = SlotWorker(slot_service_, request->slot_sn());
  // A local pointer lets the closures capture the slot service by itself, so they do not hold this
  // and do not reach back into the handler's object.
  SlotService* slots = slot_service_;
  // request and response travel as raw pointers. They stay valid only until done runs, and the
  // guard captured beside them is what holds done back while the step waits in the worker's queue.
  PostOrRefuse(workers_, f.worker, __LINE__, response, guard, [slots, request, response, guard, f]() {
    slots->GetRegionsVersionsCapacity(
        *request, [request, response, guard, f, ex = slots->threads().general](
                      int code, std::vector<slotserverpb::GetRegionsVersionCapacityResponse_CapacityResult> results) {
          // The size is read in a statement of its own. Written into the call below, next to
          // std::move(results), it could be evaluated after the move and report an empty list,
          // which would keep a long reply on the worker.
          const size_t entries = results.size();
          ReplyOffWorker(ex, entries, [request, response, guard, f, code, results = std::move(results)] {
            GetRegionsVersionCapacityRoutine(request, response, guard, f.remote, f.latency_us, f.start_us,
                                             static_cast<int64_t>(f.worker), code, results);
          });
        });
  });
}

void RegionServiceImpl::RollbackRegionsVersion(RpcController* controller,
                                               const slotserverpb::RollbackRegionsVersionRequest* request,
                                               slotserverpb::RollbackRegionsVersionResponse* response, Closure* done) {
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  CallFrame f = StampCall(controller);
  f.worker = SlotWorker(slot_service_, request->slot_sn());
  SlotService* slots = slot_service_;
  // The results arrive by reference and the routine runs inside the completion itself, so nothing
  // outlives the callback. This call does not go through ReplyOffWorker, whatever the number of
  // results.
  PostOrRefuse(workers_, f.worker, __LINE__, response, guard, [slots, request, response, guard, f]() {
    slots->RollbackRegionsVersion(
        *request,
        [request, response, guard, f](
            int code, const std::vector<slotserverpb::RollbackRegionsVersionResponse_RollbackResult>& results) {
          RollbackRegionsVersionRoutine(request, response, guard, f.remote, f.latency_us, f.start_us,
                                        static_cast<int64_t>(f.worker), code, results);
        });
  });
}

// Has no routine of its own: the completion fills the reply inline. It answers a single status
// instead of a list, and its record carries a log id in place of the worker.
void RegionServiceImpl::CompactRegionVersion(RpcController* controller,
                                             const slotserverpb::CompactRegionVersionRequest* request,
                                             slotserverpb::CompactRegionVersionResponse* response, Closure* done) {
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  CallFrame f = StampCall(controller);
  f.log_id = NextLogId();
  // Both numbers are copied now because the record is written after done has run. The completion
  // does not capture request at all, so it has no way to read it once it is freed.
  const int32_t slot_sn = request->slot_sn();
  const int64_t region_sn = request->region_sn();
  const size_t worker = SlotWorker(slot_service_, slot_sn);
  SlotService* slots = slot_service_;
  PostOrRefuse(workers_, worker, __LINE__, response, guard, [slots, request, response, guard, f, slot_sn, region_sn]() {
    slots->CompactRegionVersion(*request, [response, guard, f, slot_sn, region_sn](common::Error err, int status) {
      if (!guard->holds_done()) return;
      // The status goes into the reply only on success. After an error the field stays unset and
      // reads as 0 at the client, so the header must be checked before the status is believed.
      if (err.Code() != 0) {
        proto::SetReplyError(response, err.Code());
      } else {
        response->set_status(status);
      }
      guard->Run();
      TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
                 "remote<{}>, log id<{}>: latency={}us cost={}us, slot={}, region={}, status={}", f.remote, f.log_id,
                 f.latency_us, CostUs(f.start_us), slot_sn, region_sn, status);
    });
  });
}

void RegionServiceImpl::ReadRegionIndex(RpcController* controller, const slotserverpb::ReadRegionIndexRequest* request,
                                        slotserverpb::ReadRegionIndexResponse* response, Closure* done) {
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  CallFrame f = StampCall(controller);
  f.worker = SlotWorker(slot_service_, request->slot_sn());
  SlotService* slots = slot_service_;
  PostOrRefuse(workers_, f.worker, __LINE__, response, guard, [slots, request, response, guard, f]() {
    // The limit bounds this read, and the request's length field is not passed on. The request is
    // still alive here, as done has not run.
    slots->ReadIndexLimit(
        request->slot_sn(), request->region_sn(), request->version(), request->offset(), request->flush(),
        request->limit(),
        [request, response, guard, f, ex = slots->threads().general](common::Error err,
                                                                     std::shared_ptr<RegionIndexEntries> entries) {
          // Turning many entries into messages never occupies the I/O worker.
          auto build = [request, response, guard, f, err = std::move(err), entries = std::move(entries)]() mutable {
            // The closure is mutable and moves err and entries out, so it can give its answer only
            // once. A second run would hand over an empty map pointer.
            ReadRegionIndexRoutine(request, response, guard, f.remote, f.latency_us, f.start_us,
                                   static_cast<int64_t>(f.worker), std::move(err), std::move(entries));
          };
          // Without the executor (or when it refuses) the dropped task fails
          // the call through the guard.
          if (ex != nullptr) ex->DoExecute("", 0, std::move(build));
        });
  });
}

void RegionServiceImpl::ReadRegionIndexLba(RpcController* controller,
                                           const slotserverpb::ReadRegionIndexLbaRequest* request,
                                           slotserverpb::ReadRegionIndexLbaResponse* response, Closure* done) {
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  CallFrame f = StampCall(controller);
  f.worker = SlotWorker(slot_service_, request->slot_sn());
  SlotService* slots = slot_service_;
  PostOrRefuse(workers_, f.worker, __LINE__, response, guard, [slots, request, response, guard, f]() {
    // Reads the range with kReadIndexMeta and receives the result by value, so that it can be
    // moved into the reply closure together with all its blocks.
    slots->ReadIndex(request->slot_sn(), request->region_sn(), request->version(), request->offset(), request->length(),
                     kReadIndexMeta,
                     [request, response, guard, f, ex = slots->threads().general](int code, ReadIndexResult result) {
                       // The walk answers on the worker: a whole region's entries, turned
                       // into LBAs and freed there, would hold its reads behind them.
                       const size_t entries = result.blocks.size();
                       // The count is the number of entries walked, not the number of LBAs that
                       // will be sent. A region of many blanks leaves the worker although its
                       // reply may be short, since the walk through them is the cost.
                       ReplyOffWorker(ex, entries, [request, response, guard, f, code, result = std::move(result)] {
                         ReadRegionIndexLbaRoutine(request, response, guard, f.remote, f.latency_us, f.start_us,
                                                   static_cast<int64_t>(f.worker), code, result);
                       });
                     });
  });
}

void RegionServiceImpl::CopyRegionsVersion(RpcController* controller,
                                           const slotserverpb::CopyRegionsVersionRequest* request,
                                           slotserverpb::CopyRegionsVersionResponse* response, Closure* done) {
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  CallFrame f = StampCall(controller);
  // Each copy names a source to connect to, so there is no flag to skip the check as there is for
  // clones. An empty list passes and is left for the slot service to answer.
  for (const auto& p : request->copy_paremeters()) {
    const int rc = CheckNamedPeer(settings_.cluster_network, p.source_slot_addr(), "source_slot_addr", f.remote);
    if (rc != 0) {
      proto::SetReplyError(response, rc);
      guard->Run();
      return;
    }
  }
  f.worker = SlotWorker(slot_service_, request->slot_sn());
  SlotService* slots = slot_service_;
  PostOrRefuse(workers_, f.worker, __LINE__, response, guard, [slots, request, response, guard, f]() {
    slots->CopyRegionsVersion(
        *request, [request, response, guard, f](
                      int code, const std::vector<slotserverpb::CopyRegionsVersionResponse_CopyResult>& results) {
          CopyRegionVersionRoutine(request, response, guard, f.remote, f.latency_us, f.start_us,
                                   static_cast<int64_t>(f.worker), code, results);
        });
  });
}

void RegionServiceImpl::DiffRegionVersion(RpcController* controller,
                                          const slotserverpb::DiffRegionVersionRequest* request,
                                          slotserverpb::DiffRegionVersionResponse* response, Closure* done) {
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  CallFrame f = StampCall(controller);
  f.worker = SlotWorker(slot_service_, request->slot_sn());
  SlotService* slots = slot_service_;
  PostOrRefuse(workers_, f.worker, __LINE__, response, guard, [slots, request, response, guard, f]() {
    // The set of LBAs is borrowed from the slot service for the length of the callback. The
    // routine therefore runs right here; moving it to another thread would need a copy of the set
    // first.
    slots->DiffRegionVersion(*request,
                             [request, response, guard, f](common::Error err, const std::set<uint32_t>& lbas) {
                               DiffRegionVersionRoutine(request, response, guard, f.remote, f.latency_us, f.start_us,
                                                        static_cast<int64_t>(f.worker), std::move(err), lbas);
                             });
  });
}

void RegionServiceImpl::GetRegionsCapacity(RpcController* controller,
                                           const slotserverpb::GetRegionsCapacityRequest* request,
                                           slotserverpb::GetRegionsCapacityResponse* response, Closure* done) {
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  CallFrame f = StampCall(controller);
  f.worker = SlotWorker(slot_service_, request->slot_sn());
  SlotService* slots = slot_service_;
  PostOrRefuse(workers_, f.worker, __LINE__, response, guard, [slots, request, response, guard, f]() {
    // Same path as GetRegionsVersionCapacity but without a peer check, as no address is read from
    // the request. The results are taken by value so that a long list can be moved to the executor
    // without copying it.
    slots->GetRegionsCapacity(
        *request, [request, response, guard, f, ex = slots->threads().general](
                      int code, std::vector<slotserverpb::GetRegionsCapacityResponse_CapacityResult> results) {
          const size_t entries = results.size();
          ReplyOffWorker(ex, entries, [request, response, guard, f, code, results = std::move(results)] {
            GetRegionsCapacityRoutine(request, response, guard, f.remote, f.latency_us, f.start_us,
                                      static_cast<int64_t>(f.worker), code, results);
          });
        });
  });
}

}  // namespace zelbo::tolm::kv::qn::service
