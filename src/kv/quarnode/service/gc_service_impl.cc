#include "kv/quarnode/service/gc_service_impl.h"

#include <memory>
#include <string>

#include "common/error.h"
#include "common/rpc/controller.h"
#include "kv/quarnode/cluster/cluster.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/proto/gc_messages.h"
#include "kv/quarnode/proto/proto_codes.h"
#include "kv/quarnode/proto/reply_header.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/service/rpc_frame.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/slot/slot_state.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::service {

using google::protobuf::Closure;
using google::protobuf::RpcController;

void GcServiceImpl::CallMethod(const google::protobuf::MethodDescriptor* method, RpcController* controller,
                               const google::protobuf::Message* request, google::protobuf::Message* response,
                               Closure* done) {
  const bool audit = method->name() == "NewGc" || method->name() == "StartFullGc";
  if (!AdmitCall(settings_, method, controller, done, audit)) return;
  slotserverpb::GcService::CallMethod(method, controller, request, response, done);
}

void GcServiceImpl::NewGc(RpcController* controller, const slotserverpb::NewGcRequest* request,
                          slotserverpb::NewGcResponse* response, Closure* done) {
  ReplyGuard guard(done, controller);
  auto* cntl = static_cast<common::rpc::Controller*>(controller);
  const std::string gc_host = request->gc_host();
  const int32_t pool_id = request->pool_id();
  const int32_t slot_sn = request->slot_sn();
  const int64_t region_sn = request->region_sn();
  const slotserverpb::GcLevel gc_level = request->gc_level();
  const common::ServerAddress remote = cntl->remote_side();
  const uint64_t log_id = cntl->log_id();
  TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
             "remote<{}>, log id<{}>: pool={}, slot={}, region={}, gc level={}", remote, log_id, pool_id, slot_sn,
             region_sn, static_cast<int>(gc_level));

  // The job levels are the enum's: any other number would reach the GC
  // server as a level it never asked for.
  if (!slotserverpb::GcLevel_IsValid(gc_level)) {
    proto::SetReplyError(response, -error::kErrorKvInvalidParameters);
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "refused gc level {}: remote={} slot = {} region = {}", static_cast<int>(gc_level), remote, slot_sn,
               region_sn);
    guard.Run();
    return;
  }

  // The server opens a stream to gc_host and hands it the region's index
  // and chunk lists: only a GC server on the cluster network gets them.
  const std::string& cluster_network = settings_.cluster_network;
  if (int rc = proto::CheckNewGcHost(*request, cluster_network); rc != 0) {
    proto::SetReplyError(response, rc);
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "refused gc host '{}' outside cluster network {}: remote={} slot = {} region = {}", gc_host,
               cluster_network, remote, slot_sn, region_sn);
    guard.Run();
    return;
  }

  SlotService* slots = slot_service();
  size_t worker = 0;
  if (!slots->GetSlotIoWorker(slot_sn, &worker)) {
    proto::SetReplyError(response, -error::kErrorSSSlotNotFound);
    guard.Run();
    return;
  }
  std::shared_ptr<region::Region> region;
  const int rc = slots->GetRegion(region_sn, slot_sn, &region);
  if (rc != 0 && rc != -error::kErrorSSRegionDeleting) {
    proto::SetReplyError(response, rc);
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "get region slot = {} region = {} failed, error = {}", slot_sn, region_sn, rc);
    guard.Run();
    return;
  }
  // The job would be dropped unrun (its records cannot be stored): the
  // caller hears it now rather than a start that never comes.
  if (std::shared_ptr<Slot> slot; slots->GetSlot(slot_sn, &slot) == 0 && slot != nullptr) {
    const DBState db_state = slot->db->GetState();
    if (const int moving = CheckSlotTakesWrites(slot->state.load(), db_state); moving != 0) {
      proto::SetReplyError(response, moving);
      TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "gc of slot = {} region = {} refused: the slot moves away (db state={})", slot_sn, region_sn,
                 DBStateName(db_state));
      guard.Run();
      return;
    }
  }
  if (rc == 0) {
    // Fresh normal-GC statistics, on the worker that owns the region; not
    // waited for.
    workers_->Schedule(worker, __FILE__, __LINE__, [region] { region->ClearStatistic(); });
  }
  common::Error err = cluster()->StartGc(pool_id, slot_sn, region_sn, gc_level, gc_host);
  if (err.Code() != 0) {
    proto::SetReplyError(response, err.Code());
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "StartGc index = {} region = {} failed, error = {}", slot_sn, region_sn, err);
  }
  guard.Run();
}

void GcServiceImpl::GetGcInfo(RpcController* controller, const slotserverpb::GetGcInfoRequest* request,
                              slotserverpb::GetGcInfoResponse* response, Closure* done) {
  ReplyGuard guard(done, controller);
  auto* cntl = static_cast<common::rpc::Controller*>(controller);
  const int32_t pool_id = request->pool_id();
  const int32_t slot_sn = request->slot_sn();
  const int64_t region_sn = request->region_sn();
  const common::ServerAddress remote = cntl->remote_side();
  const uint64_t log_id = cntl->log_id();
  TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
             "remote<{}>, log id<{}>: pool={}, slot={}, region={}", remote, log_id, pool_id, slot_sn, region_sn);
  slotserverpb::GcInfo* last = response->mutable_last_info();
  slotserverpb::GcInfo* current = response->mutable_cur_info();
  int64_t size = 0;
  common::Error err = cluster()->GetGcInfo(last, current, pool_id, slot_sn, region_sn, &size);
  if (err.Code() != 0) {
    proto::SetReplyError(response, err.Code());
  } else {
    response->set_region_size(size);
    response->mutable_header()->mutable_err()->set_code(0);
  }
  guard.Run();
}

void GcServiceImpl::StartFullGc(RpcController* controller, const slotserverpb::StartFullGcRequest* request,
                                slotserverpb::StartFullGcResponse* response, Closure* done) {
  ReplyGuard guard(done, controller);
  auto* cntl = static_cast<common::rpc::Controller*>(controller);
  const int32_t pool_id = request->pool_id();
  const slotserverpb::GcLevel gc_level = request->gc_level();
  const common::ServerAddress remote = cntl->remote_side();
  const uint64_t log_id = cntl->log_id();
  TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
             "remote<{}>, log id<{}>: pool={}, gc level={}", remote, log_id, pool_id, static_cast<int>(gc_level));
  // A job for every region of the server: a request that names no pool (an
  // empty one among them) or a level outside the job levels starts none.
  if (pool_id < 1 || !slotserverpb::GcLevel_IsValid(gc_level)) {
    proto::SetReplyError(response, -error::kErrorKvInvalidParameters);
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "refused full gc: remote={} pool={} gc level={}", remote, pool_id, static_cast<int>(gc_level));
    guard.Run();
    return;
  }
  // Covers every region of the server whatever the pool; regions whose GC
  // is already queued or under way are merged with it. The reply stays
  // empty, which the caller reads as success.
  cluster()->CmdStartGc(gc_level);
  guard.Run();
}

}  // namespace zelbo::tolm::kv::qn::service
