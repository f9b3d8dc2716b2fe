// The GC manager and the idle-GC scheduler as the cluster client reaches
// them: the interfaces, what each is handed, and the makers a process
// installs. The real ones (gc_mgr.h, idle_gc.h, library qn_gc_mgr) sit above
// the cluster client; the server object installs them (gc::ServerGcMakers,
// from its NodeEnv), a test binary the fakes it links.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/gc/gc_info.h"
#include "kv/quarnode/space/space_pressure.h"
#include "slotmasterrpc.pb.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::common {
class TimedExecutor;
}  // namespace zelbo::tolm::common

namespace zelbo::tolm::kv::qn {
class MetaService;
class SlotService;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::gc {

struct GcJobEnv;

// Runs region GC jobs with the GC server and keeps the regions' GC records
// (the real one: GcMgr, whose comments give the contract).
class GcManager {
 public:
  // What a GC start reaches outside the manager.
  struct Env {
    // The master: a new version of the region for GC, raised by
    // version_inc steps (0: one); the GC server that takes the region
    // ("ip:port") and the task id. Unset: not initialized.
    std::function<common::Error(int64_t region_sn, int32_t version_inc, int64_t* version)> update_regions_version;
    std::function<common::Error(int64_t region_sn, std::string* endpoint, int64_t* task_id)> get_reap_node;
    // Whether the GC server at "ip:port" takes connections, asked before the
    // region's version is raised for a job on it; unset: a TCP connection
    // made and closed again within kReachTimeoutMs.
    std::function<common::Error(const std::string& endpoint)> reach_gc_server;
    // The space's meta pool, named in every job; unset: 0.
    std::function<int32_t()> meta_pool;
    // The chunks live in this process (the memory store): no GC server
    // reaches them, so a deleted region's chunks are deleted here.
    bool chunks_in_process = false;
    // What the regions' GC records reach.
    GcInfoEnv info_env;
    // Slot service, executors, timer and clock; null: the process-wide one.
    std::shared_ptr<const GcJobEnv> jobs;
  };

  virtual ~GcManager() = default;

  virtual common::Error Init(const std::string& local_addr, const std::string& server_name, MetaService* meta) = 0;
  virtual void SetEnv(Env env) = 0;
  virtual void Close() = 0;
  virtual common::Error StartGc(int pool_id, int slot_sn, int64_t region_sn, slotserverpb::GcLevel level,
                                const std::string& gc_host, bool force) = 0;
  virtual bool GcUnderWay(int64_t region_sn) = 0;
  virtual common::Error GetGcInfo(slotserverpb::GcInfo* last_info, slotserverpb::GcInfo* cur_info, int pool_id,
                                  int slot_sn, int64_t region_sn, int64_t* region_size) = 0;
  virtual common::Error GetGcInfoFromDb(int pool_id, int slot_sn) = 0;
  virtual void DelGcInfo(const std::vector<int64_t>& region_sns) = 0;
};

// Runs region GC when the server is idle and full GC on request (the real
// one: IdleGc, whose comments give the contract).
class IdleGcScheduler {
 public:
  struct Options {
    uint64_t execute_limit = 2;                        // regions in flight in a cycle
    int64_t idle_timeout_h = 2;                        // the watchdog's delay
    int64_t idle_interval_h = 24;                      // cycle period from the cycle start
    int64_t query_capacity_s = 30;                     // period of the free-space check
    int64_t avail_rate_shift[3] = {6, 8, 10};          // free space, percent
    int64_t limited_speed_shift[3] = {100, 200, 400};  // MiB/s
    // At or below this free share GC collects the regions with the most
    // garbage, and the check comes three times as often: the normal-GC
    // trigger's lowest tier (gc_space_avail_rate_shift1) or the write rate
    // limit's last (qn_gc_space_avail_rate_shift3_revpresure), the higher.
    int64_t pressure_free_percent = 20;
  };
  // What the scheduler reaches outside itself.
  struct Env {
    // The server's timer (its jobs run on the general executor); null:
    // nothing is armed.
    common::TimedExecutor* timer = nullptr;
    // Steady-clock nanoseconds the timer's due times count in; unset: now.
    std::function<int64_t()> now_ns;
    // Whole seconds of the performance clock; unset: steady seconds.
    std::function<uint64_t()> perf_now_s;
    std::weak_ptr<SlotService> slots;
    // Posts to I/O worker `key`; unset: the server's scheduler.
    std::function<bool(size_t key, std::function<void()>)> schedule;
    // The cluster client's GC start; its answer is dropped.
    std::function<common::Error(int32_t pool_id, int32_t slot_sn, int64_t region_sn, slotserverpb::GcLevel level,
                                const std::string& gc_host)>
        start_gc;
    std::function<int32_t()> meta_pool;
    // The space cache's capacity; false when there is none.
    std::function<bool(slotmasterpb::SpaceCapacityInfo* out)> space_capacity;
    // Unset: the server-wide write rate limit, told to no worker.
    std::function<void(int64_t mib)> set_write_rate_limit;
    // The server stops: arm nothing more.
    std::function<bool()> is_stopped;
    // Whether a GC of the region is being started or runs (the GC
    // manager's); unset: never.
    std::function<bool(int64_t region_sn)> gc_under_way;
    // The region's garbage in blocks since its last GC job, and whether that
    // count sees all of it; unset: the region's own (Region::GcGarbage).
    std::function<bool(int32_t slot_sn, int64_t region_sn, uint64_t* blocks)> region_garbage;
    // Each free-space check's outcome; unset: kept only here.
    std::function<void(const SpacePressure&)> report_pressure;
    // Log appends the store refused for space so far; unset: the server's
    // (wal::StoreFullAppends).
    std::function<uint64_t()> store_full_appends;
  };

  virtual ~IdleGcScheduler() = default;

  virtual void SetEnv(Env env) = 0;
  virtual void SetOptions(const Options& options) = 0;
  virtual void Start() = 0;
  virtual void ScheduleRegions(uint32_t seconds, slotserverpb::GcLevel level) = 0;
  virtual void ScheduleNextRegion() = 0;
};

// What every cluster client of the process gets; installed once, before
// the first cluster client is made.
struct GcMakers {
  std::function<std::unique_ptr<GcManager>()> manager;
  std::function<std::unique_ptr<IdleGcScheduler>()> idle;
};
void InstallGcMakers(GcMakers makers);
// The installed makers' products. A process that installed none stops with
// a failed check: a cluster client without GC would collect nothing.
std::unique_ptr<GcManager> MakeGcManager();
std::unique_ptr<IdleGcScheduler> MakeIdleGcScheduler();

}  // namespace zelbo::tolm::kv::qn::gc
