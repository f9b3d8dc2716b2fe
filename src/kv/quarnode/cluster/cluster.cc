/*
 * Keeps a slot server registered with the slot master and ends the process when its lease runs
 * out. Open sets up the GC hooks and starts the first registration; once that succeeds, KeepAlive
 * and LifeCheck call each other through the timer until the client stops. Keep-alive answers carry
 * the lease, the space configuration version and the I/O switch, and may ask for a renewal.
 * Completions of master calls hold a bare `this`, so they are counted as flights and the
 * destructor waits for them. The remaining methods pass reports, region versions and GC requests
 * on, and most answer "not initialized" while what they need is unset.
 */
#include "kv/quarnode/cluster/cluster.h"

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <utility>

#include "common/executor/timed_executor.h"
#include "common/mutex.h"
#include "kv/communal/space.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/cluster/context.h"
#include "kv/quarnode/cluster/mastercluster.h"
#include "kv/quarnode/cluster/masterstreamhandler.h"
#include "kv/quarnode/cluster/migration_util.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/gc/gc_client.h"
#include "kv/quarnode/gc/gc_services.h"
#include "kv/quarnode/proto/gc_messages.h"
#include "kv/quarnode/ratelimit/ratelimit.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/ioswitch.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/space/space_cache.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

// A failed renewal within the lease is tried again this much later.
constexpr int kRenewRetryMs = 97;
// How long a destroyed, closed client waits for its slot stream's handler.
constexpr std::chrono::milliseconds kStreamDrainLimit{10000};

// The wait after a failed master open that waited `delay_ms`: 11 ms first,
// doubled while below a second, then unchanged (1408 ms).
int NextOpenDelay(int delay_ms) {
  if (delay_ms <= 0) return 11;
  if (delay_ms < 1000) return delay_ms * 2;
  return delay_ms;
}

}  // namespace

Cluster::Cluster() : Cluster(common::NewTimer()) {}

// The timer is passed in but not started here: DoOpen starts it, so a client that is never opened
// runs no timer task.
Cluster::Cluster(std::unique_ptr<common::TimedExecutor> timer)
    : timer_(std::move(timer)),
      now_ns_(&common::context::Context::NowNs),
      gc_mgr_(gc::MakeGcManager()),
      idle_gc_(gc::MakeIdleGcScheduler()) {}

Cluster::~Cluster() {
  // No timer task runs during or after destruction, and no new one is taken.
  timer_->Shutdown();
  // A completion still under way holds `this`; it ends within the channel
  // time-outs.
  {
    // This wait has no limit of its own, so a BeginFlight without its EndFlight would hang
    // destruction here. The stream wait further down is different: it gives up after its limit,
    // logs, and goes on.
    common::MutexLock l(flights_mu_);
    flights_cv_.wait(l, [this]() EXCLUSIVE_LOCKS_REQUIRED(flights_mu_) { return flights_ == 0; });
  }
  // The closed slot stream's handler may still run a last batch on an RPC
  // thread, and that batch reaches the server's slot service and its
  // workers, which the owner tears down once the client is gone: the
  // handler goes first. (The server's own stop has waited for it already.)
  if (masters_ && IsStopped() && !MasterStreamHandler::WaitAllDeleted(kStreamDrainLimit)) {
    TLOG_ERROR(slot_logger, "a slot stream's handler still runs {} ms after the cluster client closed",
               kStreamDrainLimit.count());
  }
}

// Call this before starting a master call whose completion captures `this`, not inside the
// completion: the destructor could otherwise see a count of zero while the call is under way.
void Cluster::BeginFlight() {
  common::MutexLock l(flights_mu_);
  ++flights_;
}

// This must be the last use of `this` in a completion, since the destructor may proceed as soon as
// the count is zero. Notifying under the mutex keeps the waiter from returning, and the condition
// variable from being destroyed, while notify_all still runs.
void Cluster::EndFlight() {
  common::MutexLock l(flights_mu_);
  if (--flights_ == 0) flights_cv_.notify_all();
}

Cluster::State Cluster::state() const {
  common::SharedLock l(lock_);
  return state_;
}

// Stopped is final: a client closed before it was ever opened is refused here too, with the
// shutdown error. The check and the change share one lock, so that of two concurrent openings only
// one goes on.
common::Error Cluster::SetStartState() {
  common::UpgradeLock l(lock_);
  if (state_ == Started) return common::Error(error::kErrorKvAlreadyInitialized);
  if (state_ == Stopped) return common::Error(error::kErrorKvShutdown);
  l.upgrade();
  state_ = Started;
  return common::Error::NoError();
}

// Returns true only to the caller that made the change, which is what makes Close run its steps
// once however often it is called.
bool Cluster::SetStopState() {
  common::UpgradeLock l(lock_);
  if (state_ == Stopped) return false;
  l.upgrade();
  state_ = Stopped;
  return true;
}

common::Error Cluster::Open(const MasterClusterOptions& options) {
  common::Error err = SetStartState();
  if (!err.ok()) return err;
  return DoOpen(options);
}

common::Error Cluster::DoOpen(const MasterClusterOptions& options) {
  // Without a control address the server would register its slots as
  // 0.0.0.0:0.
  if (!IsSet(options.local_addr)) {
    TLOG_ERROR(slot_logger, "{} joins no cluster: no local address lies in the cluster network", options.server_name);
    return common::Error(error::kErrorKvInvalidParameters);
  }
  TOLM_ASSERT(!masters_);
  // The caller's options are const, so the client's own workers are filled into a copy, and only
  // when the caller named none.
  MasterClusterOptions with_workers = options;
  if (with_workers.workers == nullptr) with_workers.workers = workers_;
  masters_ = std::make_shared<MasterCluster>(with_workers);
  timer_->Start();
  // The order matters from here on: the hooks call masters_ and must be in place before the GC
  // manager and the idle scheduler start, and OpenMaster comes last because its completion may
  // already need the running timer.
  InstallGcEnv();
  (void)gc_mgr_->Init(options.local_addr.as_str(), options.server_name, meta_service_);
  idle_gc_->Start();
  OpenMaster(0);
  // Success means only that the opening was started. The registration is answered later, and its
  // failures are retried rather than reported to the caller of Open.
  return common::Error::NoError();
}

// Works on its own shared pointer, so the cache lives through the call even if the member is
// replaced. Without a cache the pool is 0.
int32_t Cluster::MetaPool() const {
  std::shared_ptr<SpaceCache> cache = space_cache_;
  return cache ? cache->space_config().meta_pool_id() : 0;
}

void Cluster::InstallGcEnv() {
  // The server stops before this client closes: either one ends GC's own
  // timers and retries.
  auto stopped = [this] { return IsStopped() || gc::GetGcJobEnv()->IsStopped(); };
  auto meta_pool = [this] { return MetaPool(); };

  gc::GcManager::Env env;
  env.update_regions_version = [this](int64_t region_sn, int32_t version_inc, int64_t* version) {
    // The argument order differs: the hook takes the increment before the version pointer, the
    // method after it.
    return UpdateRegionsVersion(region_sn, version, version_inc);
  };
  env.get_reap_node = [this](int64_t region_sn, std::string* endpoint, int64_t* task_id) {
    return GetReapNode(region_sn, endpoint, task_id);
  };
  env.meta_pool = meta_pool;
  env.chunks_in_process = kv::qn::Env::get_env()->memstore != 0;
  env.info_env.region_size = [this](int64_t region_sn, int32_t slot_sn, int64_t* bytes) {
    if (slot_service_ == nullptr) return -error::kErrorKvNotInitialized;
    std::shared_ptr<region::Region> region;
    const int rc = slot_service_->GetRegion(region_sn, slot_sn, &region);
    if (rc != 0) return rc;
    // A lookup that succeeds but yields no region is answered as not found, so that the size is
    // never read through a null pointer.
    if (!region) return -error::kErrorSSRegionNotFound;
    *bytes = region->get_region_size();
    return 0;
  };
  env.info_env.set_capacity = [this](int32_t slot_sn, int64_t region_sn, uint64_t bytes) {
    if (slot_service_ != nullptr) slot_service_->SetRegionCapacity(slot_sn, region_sn, bytes);
  };
  env.info_env.set_capacity_without_snap = [this](int32_t slot_sn, int64_t region_sn, uint64_t bytes) {
    if (slot_service_ != nullptr) slot_service_->SetRegionCapacityWithoutSnap(slot_sn, region_sn, bytes);
  };
  gc_mgr_->SetEnv(std::move(env));

  gc::IdleGcScheduler::Env idle;
  // The slots and the server timer are read once, here, so they must be set before Open. The slot
  // service and the space cache are looked up at each call of a hook and may come later.
  idle.slots = slots_;
  idle.timer = server_timer_;
  idle.start_gc = [this](int32_t pool_id, int32_t slot_sn, int64_t region_sn, slotserverpb::GcLevel level,
                         const std::string& gc_host) { return StartGc(pool_id, slot_sn, region_sn, level, gc_host); };
  idle.meta_pool = meta_pool;
  idle.space_capacity = [this](slotmasterpb::SpaceCapacityInfo* out) {
    std::shared_ptr<SpaceCache> cache = space_cache_;
    return cache != nullptr && cache->GetSpaceCapacity(out);
  };
  idle.set_write_rate_limit = [this](int64_t mib) { ratelimit::SetServerWriteRateLimit(workers(), mib); };
  idle.is_stopped = stopped;
  idle.gc_under_way = [this](int64_t region_sn) { return gc_mgr_->GcUnderWay(region_sn); };
  // The console shows the store's fill from the cache.
  idle.report_pressure = [this](const SpacePressure& pressure) {
    std::shared_ptr<SpaceCache> cache = space_cache_;
    if (cache != nullptr) cache->set_pressure(pressure);
  };
  idle_gc_->SetEnv(std::move(idle));
}

// The argument is the wait to apply if this attempt fails. Open passes 0, so the first retry is
// scheduled without delay as OpenMaster(11); if that fails too it waits 11 ms, then 22, 44 and so
// on up to 1408 ms, which repeats until an attempt succeeds or the client stops.
void Cluster::OpenMaster(int retry_delay_ms) {
  if (IsStopped() || !masters_) return;
  auto ctx = std::make_shared<common::context::Context>();
  BeginFlight();
  masters_->Open(ctx, [this, retry_delay_ms, ctx] {
    if (!ctx->error().ok()) {
      if (!IsStopped()) {
        const int next = NextOpenDelay(retry_delay_ms);
        timer_->DoExecuteAt(__FILE__, __LINE__,
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_delay_ms),
                            [this, next] { OpenMaster(next); });
      }
    } else {
      KeepAlive();
    }
    EndFlight();
  });
}

void Cluster::RenewMaster() {
  // One renewal at a time: after an outage the keep-alives sent at every
  // life check while it lasted come back together, each asking for one, and
  // a renewal's own reset would break the others' registrations.
  if (renewing_.exchange(true)) return;
  ContinueRenewal();
}

// Unlike the first opening, a renewal runs under the master client's deadline and retries at a
// fixed short interval without growing waits. The renewing_ flag stays set across the retries, so
// further requests are dropped until this one succeeds or the client stops.
void Cluster::ContinueRenewal() {
  if (IsStopped() || !masters_) {
    renewing_.store(false);
    return;
  }
  auto ctx = std::make_shared<common::context::Context>(masters_->Deadline());
  BeginFlight();
  masters_->Open(ctx, [this, ctx] {
    if (!ctx->error().ok() && !IsStopped()) {
      timer_->DoExecuteAt(__FILE__, __LINE__,
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(kRenewRetryMs),
                          [this] { ContinueRenewal(); });
    } else {
      // Cleared before the keep-alive is sent: its answer may ask for another renewal, which
      // RenewMaster would drop while the flag is still set.
      renewing_.store(false);
      if (ctx->error().ok()) KeepAlive();
    }
    EndFlight();
  });
}

void Cluster::Close() {
  // The state changes first, so completions and timer tasks that run during the steps below see
  // the client stopped and schedule nothing new. Flights still under way are waited for in the
  // destructor, not here.
  if (!SetStopState()) return;
  gc_mgr_->Close();
  if (masters_) masters_->Close();
  timer_->Stop();
}

// ---- reports ----

common::Error Cluster::ReportSlotStatus(int32_t slot, SlotStatus_State state) {
  if (!masters_) return common::Error(error::kErrorKvNotInitialized);
  // The cast carries the number over unchanged, so the two state enums must keep the same values.
  return masters_->ReportSlotStatus(slot, static_cast<slotmasterpb::SlotStatus_State>(state));
}

// Returns the interval the master answered, or 0 when the client is not open or the report failed.
uint32_t Cluster::ReportPerf(const slotmasterpb::ReportPerformanceRequest& request) {
  uint32_t interval = 0;
  if (!masters_) return 0;
  return masters_->ReportPerformance(request, &interval).ok() ? interval : 0;
}

uint32_t Cluster::ReportConn(const slotmasterpb::ReportConnectionsRequest& request) {
  uint32_t interval = 0;
  if (!masters_) return 0;
  return masters_->ReportConnections(request, &interval).ok() ? interval : 0;
}

common::Error Cluster::GetReapNode(int64_t region_sn, std::string* gc_server_endpoint, int64_t* task_id) {
  TOLM_ASSERT(gc_server_endpoint);
  if (!masters_) return common::Error(error::kErrorKvNotInitialized);
  return masters_->GetReapNode(region_sn, gc_server_endpoint, task_id);
}

common::Error Cluster::UpdateRegionsVersion(int64_t region_sn, int64_t* version, int32_t version_inc) {
  TOLM_ASSERT(version);
  if (!masters_) return common::Error(error::kErrorKvNotInitialized);
  return masters_->UpdateRegionsVersion(region_sn, version, version_inc);
}

void Cluster::QueryRegionVersion(int64_t region_sn, const std::function<void(common::Error, int64_t)>& callback) {
  if (!masters_) {
    // Here the callback runs on the calling thread before this method returns, so the caller must
    // not hold a lock the callback takes.
    callback(common::Error(error::kErrorKvNotInitialized), 0);
    return;
  }
  masters_->QueryRegionVersion(region_sn, callback);
}

// ---- lease ----

void Cluster::KeepAlive() {
  // The next life check is scheduled without waiting for the answer, so a lost or late answer does
  // not break the chain of checks.
  if (IsStopped()) {
    TLOG_DEBUG(slot_logger, "stopped.");
    return;
  }
  if (!masters_) {
    TLOG_DEBUG(slot_logger, "not open.");
    return;
  }
  TLOG_DEBUG(slot_logger, "in.");
  BeginFlight();
  masters_->KeepAlive([this](common::Error err, const slotmasterpb::KeepAliveResponse& reply) {
    OnKeepAlive(err, reply);
    EndFlight();
  });
  ScheduleNextLifeCheck();
}

void Cluster::ScheduleNextLifeCheck() {
  // At most one check is pending. The opening, a renewal and the life check itself all end in
  // KeepAlive, and without this flag each would start a chain of its own.
  if (life_check_scheduled_.exchange(true)) return;
  const int64_t ttl = masters_->ttl_ms();
  const int64_t last = masters_->LastAlive();
  const int64_t now = now_ns_();
  const int64_t period = (ttl / 11) * 1000000;
  // With a ttl of 7700 ms the period is 700 ms. If the master was last heard 300 ms ago the next
  // check comes in 700 ms; if it was 900 ms ago, a keep-alive is overdue and the check comes after
  // 100 ms. The factor turns milliseconds into nanoseconds.
  const int64_t delay = period > now - last ? period : (ttl / 77) * 1000000;
  timer_->DoExecuteAt(__FILE__, __LINE__, std::chrono::steady_clock::now() + std::chrono::nanoseconds(delay), [this] {
    // Cleared before the check runs, because LifeCheck ends in KeepAlive, which schedules the next
    // one; with the flag still set no further check would follow.
    life_check_scheduled_.exchange(false);
    LifeCheck();
  });
}

// With a ttl of 7700 ms, a silence under 3850 ms is healthy and clears half_dead_. The first check
// at or past 3850 ms sets the flag and resets the master connection, later ones reset it again as
// "nearly dead", and at 7700 ms the process is killed.
void Cluster::LifeCheck() {
  const int64_t elapsed = now_ns_() - masters_->LastAlive();
  const int64_t ttl = masters_->ttl_ms();
  if (elapsed >= ttl * 1000000) HandleDead();
  const auto ms = static_cast<int32_t>(elapsed / 1000000);
  if (elapsed < (ttl / 2) * 1000000) {
    TLOG_DEBUG(slot_logger, "keepalive. time since: {} ms", ms);
    half_dead_.exchange(false);
  } else if (!half_dead_.exchange(true)) {
    TLOG_WARN(slot_logger, "half dead. time since: {} ms", ms);
    masters_->Reset("LifeCheck half dead");
  } else {
    TLOG_WARN(slot_logger, "nearly dead. time since: {} ms", ms);
    masters_->Reset("LifeCheck nearly dead");
  }
  KeepAlive();
}

// Does not return. Both callers rely on that: they have no return of their own after the call. The
// abort is there in case the raised signal does not end the process.
void Cluster::HandleDead() {
  TOLM_ASSERT(masters_);
  const auto ms = static_cast<int32_t>((now_ns_() - masters_->LastAlive()) / 1000000);
  const std::string message = fmt::format("heartbeat lost for: {} ms, server suicide killed.", ms);
  // The fatal form whatever the assertion mode: SIGKILL, never a core dump
  // that would keep the process (and its slots) around.
  common::assertion::SetRaiseAbort(false);
  common::assertion::AssertFailed(message.c_str(), __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__);
  std::raise(SIGKILL);
  std::abort();
}

void Cluster::OnKeepAlive(const common::Error& err, const slotmasterpb::KeepAliveResponse& reply) {
  // The order of these checks matters. A master that is no longer leader calls for a renewal; any
  // other error is dropped, since the next life check sends again and judges the silence by its
  // length.
  if (err.Is(error::kErrorQhNotLeader)) {
    RenewMaster();
    return;
  }
  if (!err.ok()) return;
  // A ttl of 0 or less ends the process at once, however much of the old lease is left.
  if (reply.ttl_ms() < 1) HandleDead();
  if (!reply.registered()) {
    // No new lease: the old one may run out before the registration.
    TLOG_INFO(slot_logger, "unregistered.");
    RenewMaster();
    return;
  }
  if (!masters_->IsStreamValid()) {
    TLOG_INFO(slot_logger, "invalid streaming.");
    RenewMaster();
    return;
  }
  // The slot service gets a later lease end only from an answer that passed all the checks above,
  // so an unregistered server or a broken stream cannot extend it.
  if (slot_service_) slot_service_->set_lease_end_ns(masters_->ServeDeadline());
  CheckSpaceConfigUpdate(reply.space_config_version());
  UpdateIOSwitch(reply.io_switch_off());
}

void Cluster::UpdateIOSwitch(bool io_switch_off) {
  TLOG_DEBUG(slot_logger, "update io_switch, io_switch_off={}", io_switch_off);
  ioswitch::SwitchOff(workers(), io_switch_off);
}

void Cluster::CheckSpaceConfigUpdate(int64_t space_config_version) {
  // Without a positive version neither the configuration nor the capacity is looked at.
  if (space_config_version <= 0) {
    TLOG_DEBUG(slot_logger, "space_config_version={}", space_config_version);
    return;
  }
  std::shared_ptr<SpaceCache> cache = space_cache_;
  if (!cache) {
    TLOG_DEBUG(slot_logger, "space_config_version={}. SpaceCache is null.", space_config_version);
    return;
  }
  if (IsStopped() || !masters_) return;
  // The answers are flights too: a new configuration wakes the slot
  // openings waiting for it, which reach the slot service and its workers.
  if (space_config_version != cache->space_config_version()) {
    // The versions are compared for difference, not order: with version 5 cached, an answer naming
    // 3 is fetched as well. The callback holds the cache it was started for, even if the member
    // changes meanwhile.
    BeginFlight();
    masters_->GetSpaceConfig([this, cache](common::Error err, const slotmasterpb::SpaceConfig& config) {
      if (!err.ok()) {
        EndFlight();
        return;
      }
      // A confused master's empty or broken configuration would replace a
      // good one; the next keep-alive fetches again.
      if (!communal::space::IsValid(config)) {
        TLOG_EVERY(slot_logger, warning, 10, 1, "invalid space_config ignored: {}",
                   boost::json::serialize(communal::space::ToJSON(config)));
        EndFlight();
        return;
      }
      cache->set_space_config(config);
      EndFlight();
    });
  } else {
    TLOG_DEBUG(slot_logger, "space_config_version={}, equal to local cache.", space_config_version);
  }
  // The configuration as cached now: a fetch just started is not answered yet.
  const uint32_t space_id = cache->space_config().space_id();
  // Without a space id there is nothing to ask the capacity for. After the very first
  // configuration fetch the query therefore usually waits for a later keep-alive.
  if (space_id == 0) return;
  if (cache->IsSpaceCapacityUpdateNeeded()) {
    BeginFlight();
    masters_->GetSpaceCapacity(static_cast<int64_t>(space_id),
                               [this, cache](common::Error err, const slotmasterpb::SpaceCapacityInfo& info) {
                                 // A failed query leaves the cached capacity as it was.
                                 if (err.ok()) cache->SetSpaceCapacity(info);
                                 EndFlight();
                               });
  }
}

// ---- GC entry points ----

common::Error Cluster::StartGc(int32_t pool_id, int32_t slot_sn, int64_t region_sn, slotserverpb::GcLevel level,
                               const std::string& gc_host) {
  if (slot_service_ == nullptr) return common::Error(error::kErrorKvNotInitialized);
  std::shared_ptr<region::Region> region;
  const int rc = slot_service_->GetRegion(region_sn, slot_sn, &region);
  // A region being deleted is collected all the same.
  if (rc != 0 && rc != -error::kErrorSSRegionDeleting) return common::Error(rc);
  // GetRegion must therefore fill in the region along with the "deleting" code too, not only on
  // success.
  TOLM_ASSERT(region);
  // The requested level is only a proposal: the region's bitmap state may change it, and the
  // adjusted level is the one passed to the GC manager.
  level = static_cast<slotserverpb::GcLevel>(proto::ApplyGcBitmapRule(level, region->GetBitmapInitStatus()));
  return gc_mgr_->StartGc(pool_id, slot_sn, region_sn, level, gc_host, false);
}

common::Error Cluster::GetGcInfo(slotserverpb::GcInfo* last, slotserverpb::GcInfo* current, int32_t pool_id,
                                 int32_t slot_sn, int64_t region_sn, int64_t* region_size) {
  return gc_mgr_->GetGcInfo(last, current, pool_id, slot_sn, region_sn, region_size);
}

common::Error Cluster::GetGcInfoFromDb(int32_t pool_id, int32_t slot_sn) {
  return gc_mgr_->GetGcInfoFromDb(pool_id, slot_sn);
}

void Cluster::CmdStartGc(slotserverpb::GcLevel level) {
  if (idle_gc_) idle_gc_->ScheduleRegions(500, level);
}

void Cluster::ScheduleNextIdleGc() { idle_gc_->ScheduleNextRegion(); }

void Cluster::DelGcInfo(const std::vector<int64_t>& region_sns) {
  if (region_sns.empty()) return;
  gc_mgr_->DelGcInfo(region_sns);
}

// ---- peer stubs ----

common::Error Cluster::CreateSlotServerStub(const SlotServerOptions& options, std::shared_ptr<SlotServerStub>* stub) {
  TOLM_ASSERT(stub);
  return slot_server_stubs_.Create(options, stub);
}

bool Cluster::RemoveSlotServerStub(const common::ServerAddress& address) { return slot_server_stubs_.Remove(address); }

region::RegionEnv::RemoteLbaReader ClusterIndexLbaReader(std::function<Cluster*()> cluster, std::string cluster_network,
                                                         int64_t timeout_ms) {
  // The returned reader owns its copy of the network and asks for the cluster at each read, so it
  // can be built before the cluster exists; until then a read answers "not initialized". It holds
  // only a bare pointer during the read, so the cluster must outlive the call.
  return [cluster = std::move(cluster), cluster_network = std::move(cluster_network), timeout_ms](
             const std::string& address, int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset,
             int64_t length, std::set<uint32_t>* lbas) {
    Cluster* c = cluster();
    if (c == nullptr) return common::Error(error::kErrorKvNotInitialized);
    PeerCallOptions options;
    options.trust.cluster_network = cluster_network;
    options.timeout_ms = timeout_ms;
    return ReadRemoteIndexLba(c->slot_server_stubs(), address, slot_sn, region_sn, version, offset, length, options,
                              lbas);
  };
}

}  // namespace zelbo::tolm::kv::qn
