// Pool and cluster information of the chunk store behind the server. The
// chunk client is per thread and lives only on the I/O workers, so each call
// is posted to a worker chosen by its log id (rotating over the workers) and
// answered from the client's callback there.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kv/communal/chunk/chunk_client.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/proto/reply_header.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/service/region_service_impl.h"
#include "kv/quarnode/service/region_service_routines.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::service {

using google::protobuf::Closure;
using google::protobuf::RpcController;

namespace {

// A worker without a chunk client cannot ask the store (never the case on a
// started server): the call fails with this code instead of crashing.
constexpr int kNoChunkClient = -1;

}  // namespace

// ---- routines ----

void GetPoolsCapacityInfoRoutine(const slotserverpb::GetPoolsCapacityInfoRequest* /*request*/,
                                 slotserverpb::GetPoolsCapacityInfoResponse* reply, const Guard& guard,
                                 const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t log_id,
                                 int code, const store::cc::CapicityInfo* info) {
  // Nothing is written to the reply unless the guard still holds the completion closure; without
  // it the routine returns before touching the reply, and no call record is logged either.
  if (!guard->holds_done()) return;
  if (code != 0) {
    // An error reply carries only the code. Even if the client passed a result along with it, no
    // capacity is copied.
    proto::SetReplyError(reply, code);
  } else if (info != nullptr) {
    // The cluster totals are copied as the store gives them, not added up from the pools below.
    // When the code is 0 but info is null, neither branch runs and the reply goes out empty, with
    // no error set.
    reply->set_cluster_available_capacity(static_cast<int64_t>(info->available_cluster_capacity));
    reply->set_cluster_total_capacity(static_cast<int64_t>(info->total_cluster_capacity));
    for (const store::cc::PoolCapacityInfo& p : info->pool_cap_infos) {
      auto* out = reply->add_infos();
      out->set_pool_id(static_cast<int32_t>(p.pool_id));
      out->set_available_capacity(static_cast<int64_t>(p.available_capacity));
      out->set_total_capacity(static_cast<int64_t>(p.total_capacity));
    }
  }
  // Run hands the reply back to the RPC layer, so it must come after the last write to the reply.
  // Nothing below may use the reply again; the log line reads only the routine's own arguments.
  guard->Run();
  // The record is limited in rate, so a missing line doesn't mean a missing call. It logs the code
  // as the client gave it, while the reply may show another sign: 12302 is logged as r=12302 but
  // answered as -12302. The cost is taken after Run and so includes it.
  TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
             "remote<{}>, log id<{}>: latency={}us cost={}us. r={}", remote, log_id, latency, CostUs(start), code);
}

void ListPoolsInfoRoutine(const slotserverpb::ListPoolsInfoRequest* /*request*/,
                          slotserverpb::ListPoolsInfoResponse* reply, const Guard& guard,
                          const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t log_id, int code,
                          const std::vector<store::cc::PoolInfo>* pools) {
  if (!guard->holds_done()) return;
  if (code != 0) {
    proto::SetReplyError(reply, code);
  } else if (pools != nullptr) {
    // Pools keep the order of the store's list. The vector belongs to the caller and is read only
    // during this call, so the routine must not keep the pointer.
    for (const store::cc::PoolInfo& p : *pools) {
      auto* out = reply->add_infos();
      out->set_pool_id(static_cast<int32_t>(p.pool_id));
      out->set_pool_name(p.pool_name);
    }
  }
  guard->Run();
  TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
             "remote<{}>, log id<{}>: latency={}us cost={}us. r={}", remote, log_id, latency, CostUs(start), code);
}

void GetClusterInfoRoutine(const slotserverpb::GetClusterInfoRequest* /*request*/,
                           slotserverpb::GetClusterInfoResponse* reply, const Guard& guard,
                           const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t log_id,
                           int code, const store::cc::ClusterInfo& info) {
  if (!guard->holds_done()) return;
  if (code != 0) {
    proto::SetReplyError(reply, code);
  } else {
    // mutable_info creates the submessage, so it is called on success only. A caller can therefore
    // tell a failure, where has_info is false, from a success with an empty name.
    reply->mutable_info()->set_wwn(info.wwn);
  }
  guard->Run();
  // The name is logged only for code 0; a failure prints "wwn=" with nothing after it, whatever
  // info holds.
  TLOG_LIMIT(slot_logger, info, kCallTraceLogLimit.interval_s, kCallTraceLogLimit.max,
             "GetClusterInfoRoutine, wwn={},remote={},log id={},latency={}us cost={}us. code={}",
             code == 0 ? info.wwn : std::string(), remote, log_id, latency, CostUs(start), code);
}

// ---- handlers ----

void RegionServiceImpl::GetPoolsCapacityInfo(RpcController* controller,
                                             const slotserverpb::GetPoolsCapacityInfoRequest* request,
                                             slotserverpb::GetPoolsCapacityInfoResponse* response, Closure* done) {
  // The shared pointer lets the task and the client's callback hold the same guard, as a lambda
  // that is copied needs copyable captures. The closure then stays reachable until the answer
  // comes, after this handler has returned.
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  CallFrame f = StampCall(controller);
  // The log id must be set before the lambda below copies the frame, since that copy supplies the
  // id for the log. The same id picks the worker, so with three workers id 4 goes to worker 1.
  f.log_id = NextLogId();
  workers_->Schedule(f.log_id, __FILE__, __LINE__, [request, response, guard, f]() {
    const int64_t log_id = static_cast<int64_t>(f.log_id);
    // The lookup has to happen inside the task: the client is thread-local, so asking on the
    // thread that runs the handler would not give the chosen worker's client.
    std::shared_ptr<communal::chunk::ChunkClient> client = communal::chunk::GetTlsClient();
    if (!client) {
      // The failure goes through the same routine as a real answer, so the reply, the closure and
      // the log record are handled in one place. The null info is never read, because the code is
      // not 0.
      GetPoolsCapacityInfoRoutine(request, response, guard, f.remote, f.latency_us, f.start_us, log_id, kNoChunkClient,
                                  nullptr);
      return;
    }
    // The ids change from signed to unsigned here without a range check, so -1 reaches the store
    // as 4294967295. An empty list is passed on as an empty vector.
    std::vector<uint32_t> pool_ids(request->pool_ids().begin(), request->pool_ids().end());
    client->GetCapacityInfo(
        std::move(pool_ids), [request, response, guard, f, log_id](int code, const store::cc::CapicityInfo* info) {
          GetPoolsCapacityInfoRoutine(request, response, guard, f.remote, f.latency_us, f.start_us, log_id, code, info);
        });
  });
}

void RegionServiceImpl::ListPoolsInfo(RpcController* controller, const slotserverpb::ListPoolsInfoRequest* request,
                                      slotserverpb::ListPoolsInfoResponse* response, Closure* done) {
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  CallFrame f = StampCall(controller);
  f.log_id = NextLogId();
  workers_->Schedule(f.log_id, __FILE__, __LINE__, [request, response, guard, f]() {
    const int64_t log_id = static_cast<int64_t>(f.log_id);
    std::shared_ptr<communal::chunk::ChunkClient> client = communal::chunk::GetTlsClient();
    if (!client) {
      ListPoolsInfoRoutine(request, response, guard, f.remote, f.latency_us, f.start_us, log_id, kNoChunkClient,
                           nullptr);
      return;
    }
    // The callback owns the vector by value and lends its address to the routine, which is done
    // with it before the callback returns.
    client->ListPoolsInfo([request, response, guard, f, log_id](int code, std::vector<store::cc::PoolInfo> pools) {
      ListPoolsInfoRoutine(request, response, guard, f.remote, f.latency_us, f.start_us, log_id, code, &pools);
    });
  });
}

void RegionServiceImpl::GetClusterInfo(RpcController* controller, const slotserverpb::GetClusterInfoRequest* request,
                                       slotserverpb::GetClusterInfoResponse* response, Closure* done) {
  auto guard = std::make_shared<ReplyGuard>(done, controller);
  CallFrame f = StampCall(controller);
  f.log_id = NextLogId();
  workers_->Schedule(f.log_id, __FILE__, __LINE__, [request, response, guard, f]() {
    const int64_t log_id = static_cast<int64_t>(f.log_id);
    std::shared_ptr<communal::chunk::ChunkClient> client = communal::chunk::GetTlsClient();
    if (!client) {
      // The routine takes the info by reference, so there is no null to pass; an empty temporary
      // stands in and lives until the call returns.
      GetClusterInfoRoutine(request, response, guard, f.remote, f.latency_us, f.start_us, log_id, kNoChunkClient,
                            store::cc::ClusterInfo{});
      return;
    }
    // The frame is captured by value again because the task's own copy may be gone by the time the
    // client answers.
    client->GetClusterInfo([request, response, guard, f, log_id](int code, const store::cc::ClusterInfo& info) {
      GetClusterInfoRoutine(request, response, guard, f.remote, f.latency_us, f.start_us, log_id, code, info);
    });
  });
}

}  // namespace zelbo::tolm::kv::qn::service
