// Cluster membership: the master client, the GC manager and idle GC.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/server_address.h"
#include "common/shared_spin_lock.h"
#include "kv/quarnode/gc/gc_services.h"
#include "kv/quarnode/metaindex/slot_status.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/rpcclient/peer_call.h"
#include "kv/quarnode/rpcclient/slot_server_stub.h"
#include "kv/quarnode/scheduler/scheduler_cell.h"
#include "slotmasterrpc.pb.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::common {
class TimedExecutor;
}  // namespace zelbo::tolm::common

namespace zelbo::tolm::kv::qn {

class MasterCluster;
struct MasterClusterOptions;
class MetaService;
class SlotService;
class SpaceCache;

namespace scheduler {
class Scheduler;
}

class Cluster {
 public:
  enum State : int32_t {
    Initial = 0,
    Started = 1,  // Open claimed the object
    Stopped = 2,  // closed; final
  };

  Cluster();
  // Runs its delayed work (master-open retries, renewals, life checks) on
  // `timer` instead of a timer thread of its own.
  explicit Cluster(std::unique_ptr<common::TimedExecutor> timer);
  // Waits for the master flows still under way (bounded by the channel
  // time-outs) and, once closed, for the slot stream handlers to be deleted
  // (at most 10 s): nothing of the client runs afterwards. Call Close first.
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // The server's space cache the keep-alive follow-ups fill; before Open.
  void set_space_cache(std::shared_ptr<SpaceCache> cache) { space_cache_ = std::move(cache); }

  // The server's I/O scheduler, which the master's I/O switch and the write
  // rate limit reach; before Open. The server clears the cell before the
  // scheduler goes, while the client lives on: without one the switch and
  // the limit change only the process-wide state.
  void set_scheduler(std::shared_ptr<const scheduler::SchedulerCell> workers) { workers_ = std::move(workers); }
  // The server's timer, handed to the idle GC (it closes before the timer
  // goes); null: the idle GC arms nothing.
  void set_timer(common::TimedExecutor* timer) { server_timer_ = timer; }

  // The meta service the GC manager reads its records through; before Open.
  void set_meta_service(MetaService* meta) { meta_service_ = meta; }

  // The slot service whose regions StartGc looks up (not owned); before the
  // first StartGc.
  void set_slot_service(SlotService* slots) { slot_service_ = slots; }
  // The same, and idle GC lists the regions of this one while it lives.
  void set_slot_service(const std::shared_ptr<SlotService>& slots) {
    slot_service_ = slots.get();
    slots_ = slots;
  }

  // Joins the cluster as `options.server_name`: builds the master client
  // from the options, starts the GC manager and idle GC and opens the master
  // connection (leader search, registration, slot stream) without waiting
  // for it: a failed open is retried after 0, 11, 22, ..., 704 ms, then
  // every 1408 ms. -kErrorKvAlreadyInitialized after an Open,
  // -kErrorKvShutdown after Close, -kErrorKvInvalidParameters when the
  // server has no control address (no local IP in the cluster network).
  // The node makes the options (MasterCluster::MakeOptions).
  common::Error Open(const MasterClusterOptions& options);
  // Leaves; a repeated call does nothing.
  void Close();

  State state() const;
  bool IsStopped() const { return state() == Stopped; }
  common::Error SetStartState();
  // True when this call made the change.
  bool SetStopState();

  // Opens the master connection; on failure retries after retry_delay_ms.
  void OpenMaster(int retry_delay_ms);
  // Opens the master connection again within the lease; retries every 97 ms.
  // One renewal runs at a time: a call while one is under way (or waiting
  // for its retry) does nothing.
  void RenewMaster();
  // One keep-alive exchange, then the next life check.
  void KeepAlive();
  // Puts the next life check on the timer unless one is pending: ttl/11 ms
  // later while the last contact is younger than that, ttl/77 ms otherwise.
  void ScheduleNextLifeCheck();
  // Judges the lease: past half of it the master connection is reset at
  // every check, at its end the process ends; then the next keep-alive.
  void LifeCheck();
  // Ends the process by SIGKILL after a fatal record; by design nothing is
  // closed or unregistered first, so that a node cut off from the master
  // stops serving before the master hands its slots to another node.
  [[noreturn]] void HandleDead();
  // The keep-alive completion: follows a new leader, reopens the master
  // connection when it lost the registration or the stream, and hands a
  // healthy reply to the follow-ups.
  void OnKeepAlive(const common::Error& err, const slotmasterpb::KeepAliveResponse& reply);
  // Applies the master's I/O switch, also once stopped.
  void UpdateIOSwitch(bool io_switch_off);
  // Fetches the space configuration when the master's version differs from
  // the cached one and the space capacity when the cached one is missing or
  // old.
  void CheckSpaceConfigUpdate(int64_t space_config_version);

  // Steady-clock nanoseconds the lease is judged by; tests move it.
  void set_clock(std::function<int64_t()> now_ns) { now_ns_ = std::move(now_ns); }
  bool half_dead() const { return half_dead_.load(); }
  // A renewal is under way or waits for its retry.
  bool renewing() const { return renewing_.load(); }

  // The master client; empty before Open.
  const std::shared_ptr<MasterCluster>& masters() const { return masters_; }

  // Reports a slot's state on the slot stream; -kErrorKvNotInitialized
  // without a master client.
  common::Error ReportSlotStatus(int32_t slot, SlotStatus_State state);
  // Send a copy of the report (the caller's stays unchanged); the seconds
  // until the next report, 0 on any failure. They block: never on a
  // completion thread of the RPC layer.
  uint32_t ReportPerf(const slotmasterpb::ReportPerformanceRequest& request);
  uint32_t ReportConn(const slotmasterpb::ReportConnectionsRequest& request);

  // The GC server the master names for a region ("0.0.0.0:0": none) and the
  // task id; the region's version raised for GC; both block and write their
  // out parameters on success only. -kErrorKvNotInitialized without a master
  // client.
  common::Error GetReapNode(int64_t region_sn, std::string* gc_server_endpoint, int64_t* task_id);
  // version_inc: the steps the master raises the version by (0: one).
  common::Error UpdateRegionsVersion(int64_t region_sn, int64_t* version, int32_t version_inc = 0);
  // The region's version, to `callback` once; never retried.
  void QueryRegionVersion(int64_t region_sn, const std::function<void(common::Error, int64_t)>& callback);

  // Starts one region's GC through the GC manager with the GC server
  // `gc_host`, handed on as it is: empty, the GC manager asks the master for
  // one. A region lookup code other than 0 and -kErrorSSRegionDeleting is
  // returned without a start; kIdle / kNormal become their bitmap levels
  // while the region's GC bitmap is not initialised.
  // -kErrorKvNotInitialized without a slot service.
  common::Error StartGc(int32_t pool_id, int32_t slot_sn, int64_t region_sn, slotserverpb::GcLevel level,
                        const std::string& gc_host);
  // The region's last and current GC records and its size, as the GC
  // manager answers.
  common::Error GetGcInfo(slotserverpb::GcInfo* last, slotserverpb::GcInfo* current, int32_t pool_id, int32_t slot_sn,
                          int64_t region_sn, int64_t* region_size);
  // Loads the GC records a freshly opened slot keeps in its database.
  common::Error GetGcInfoFromDb(int32_t pool_id, int32_t slot_sn);
  // Schedules one GC at `level` for every region of the server, spread over
  // 500 seconds.
  void CmdStartGc(slotserverpb::GcLevel level);
  // One idle GC is over: the next region's may start.
  void ScheduleNextIdleGc();
  // Drops the GC records the GC manager keeps for the listed regions (a
  // deleted region, or every region of a slot that closes); an empty list
  // changes nothing.
  void DelGcInfo(const std::vector<int64_t>& region_sns);

  // The registered stub of the peer at options.address, built and
  // registered when there is none; every caller gets the one registered
  // stub. A failed build is returned and *stub is left alone.
  common::Error CreateSlotServerStub(const SlotServerOptions& options, std::shared_ptr<SlotServerStub>* stub);
  // Forgets the peer's stub after a failed call, so that the next request
  // builds a fresh one; holders keep using theirs. True when one was there.
  bool RemoveSlotServerStub(const common::ServerAddress& address);
  const SlotServerStubCache& slot_server_stubs() const { return slot_server_stubs_; }
  // For the peer calls, which keep the cache themselves and drop a stub
  // after a failed call.
  SlotServerStubCache& slot_server_stubs() { return slot_server_stubs_; }

 private:
  // What workers_ names now; null without one.
  scheduler::Scheduler* workers() const { return scheduler::Load(workers_); }
  common::Error DoOpen(const MasterClusterOptions& options);
  // Hands the GC manager and idle GC what they reach through this client:
  // the master calls, the slot service, the space cache and the stop flag.
  void InstallGcEnv();
  // The renewal's next attempt; clears renewing_ when it ends.
  void ContinueRenewal();
  int32_t MetaPool() const;
  // Master flows whose completions still hold `this`.
  void BeginFlight();
  void EndFlight();

  mutable common::SharedSpinLock lock_;
  State state_ GUARDED_BY(lock_) = Initial;
  std::unique_ptr<common::TimedExecutor> timer_;
  common::TimedExecutor* server_timer_ = nullptr;
  std::shared_ptr<MasterCluster> masters_;  // set once, by Open
  std::atomic<bool> life_check_scheduled_{false};
  std::atomic<bool> renewing_{false};  // a renewal or its retry is under way
  std::atomic<bool> half_dead_{false};
  std::function<int64_t()> now_ns_;
  std::unique_ptr<gc::GcManager> gc_mgr_;
  std::unique_ptr<gc::IdleGcScheduler> idle_gc_;
  MetaService* meta_service_ = nullptr;
  // Shared with the master stubs, read at each use.
  std::shared_ptr<const scheduler::SchedulerCell> workers_;
  SlotService* slot_service_ = nullptr;
  std::weak_ptr<SlotService> slots_;
  std::shared_ptr<SpaceCache> space_cache_;
  SlotServerStubCache slot_server_stubs_;

  common::Mutex flights_mu_;
  common::CondVar flights_cv_;
  int flights_ GUARDED_BY(flights_mu_) = 0;
};

// The regions' reader of a clone source's LBAs: one ReadRegionIndexLba call
// over the peer stubs of the cluster `cluster` returns (kErrorKvNotInitialized
// while it returns none), to peers inside `cluster_network` only, each call
// given `timeout_ms`.
region::RegionEnv::RemoteLbaReader ClusterIndexLbaReader(std::function<Cluster*()> cluster, std::string cluster_network,
                                                         int64_t timeout_ms = kPeerCallTimeoutMs);

}  // namespace zelbo::tolm::kv::qn
