// The idle-GC scheduler: runs region GC when the server is idle and full GC
// on request. The cluster membership owns it, through the interface
// IdleGcScheduler (ServerGcMakers in gc_mgr.h makes it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "kv/quarnode/gc/gc_services.h"
#include "kv/quarnode/space/space_pressure.h"
#include "slotmasterrpc.pb.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm {
class Configs;
}  // namespace zelbo::tolm

namespace zelbo::tolm::kv::qn {
struct LiveSettings;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::common {
class TimedExecutor;
}  // namespace zelbo::tolm::common

namespace zelbo::tolm::kv::qn {
class SlotService;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::gc {

class IdleGc : public IdleGcScheduler {
 public:
  using Options = IdleGcScheduler::Options;
  // The options the configuration keys give.
  static Options OptionsFromConf(const Configs& conf);
  static Options OptionsFromConf(const LiveSettings& live);
  using Env = IdleGcScheduler::Env;

  IdleGc();
  ~IdleGc() override;
  IdleGc(const IdleGc&) = delete;
  IdleGc& operator=(const IdleGc&) = delete;

  // Before Start.
  void SetEnv(Env env) override;
  // Fixed options instead of the server's configuration, which is otherwise
  // read as the cycles and the free-space checks run, so that a console
  // "config set" of a key takes effect at the next step.
  void SetOptions(const Options& options) override;

  // Arms the first cycle; once, when the server joins the cluster.
  void Start() override;
  // Full GC of every region of the server, the starts spread over `seconds`:
  // the region with the most garbage first (at once), then the next, down to
  // those whose garbage count may miss some; a region known to hold none is
  // skipped.
  // While a pass is under way (a start of it not yet due), a request merges
  // into it: a region still queued takes the newer level, one already
  // started or given up in this pass is not queued again, a region new to
  // the pass joins it. A start due while its region's GC is under way is
  // dropped.
  void ScheduleRegions(uint32_t seconds, slotserverpb::GcLevel level) override;
  void ScheduleRegions(uint32_t seconds, std::vector<std::pair<int32_t, int64_t>> regions, slotserverpb::GcLevel level);
  // Full-GC starts queued and not yet due.
  size_t queued_full_gcs();
  // One region's idle GC is over.
  void ScheduleNextRegion() override;

  // Begins a cycle: the regions in the order of their garbage, those known
  // to hold none left out.
  void Init();
  // One free-space check; arms the next. Under pressure (the free share at
  // or below pressure_free_percent, or log appends refused for space in the
  // last 3 s or since the last check) it also starts GC of the regions with the most garbage,
  // at most execute_limit under way, those of slots that are not ready left
  // out.
  void JudgeReverse();

  using RegionList = std::vector<std::pair<int32_t, int64_t>>;
  // The most garbage first, then the regions whose count may miss garbage
  // (in `regions`' order); with `skip_none` the regions known to hold none
  // are left out. *known_count: how many lead with a count that sees all
  // their garbage.
  RegionList ByGarbage(const RegionList& regions, bool skip_none, size_t* known_count = nullptr);

  int64_t limited_speed() const { return limited_speed_; }
  SpacePressure pressure() const;
  uint32_t inflight() const { return inflight_idlegc_.load(); }

 private:
  Options GetOptions();
  uint64_t ArmAt(int64_t delay_ns, std::function<void()> fn);
  bool Stopping() const;
  void SetNextInitTriger() EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  bool CancelInitTriger() EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void DoRegionGc(int32_t slot_sn, int64_t region_sn, slotserverpb::GcLevel level);
  void RegionGc(int32_t slot_sn, int64_t region_sn, slotserverpb::GcLevel level);
  // A queued full-GC start that is due.
  void RunQueuedFullGc(int32_t slot_sn, int64_t region_sn);
  bool RegionGarbage(int32_t slot_sn, int64_t region_sn, uint64_t* blocks);
  // Starts the pressure jobs; the count started.
  uint64_t PressureGc(const Options& options);

  Env env_;
  common::Mutex options_mu_;
  bool fixed_options_ GUARDED_BY(options_mu_) = false;
  Options options_ GUARDED_BY(options_mu_);
  // The idle cycle. Recursive: a region's GC, started under it, may end at
  // once and ask for the next region (ScheduleNextRegion) on the same thread
  // when the schedule runs it inline.
  common::RecursiveMutex mutex_;
  std::vector<std::pair<int32_t, int64_t>> regions_ GUARDED_BY(mutex_);
  uint64_t timer_job_id_ GUARDED_BY(mutex_) = 0;
  uint64_t reverse_timer_job_id_ = 0;  // the free-space chain only
  std::atomic<uint32_t> limit_{1};
  std::atomic<uint32_t> inflight_idlegc_{0};
  uint64_t cycle_start_sec_ GUARDED_BY(mutex_) = 0;
  int64_t limited_speed_ = 0;  // the free-space chain only
  common::Mutex full_mu_;
  // (slot, region) of the full-GC starts armed and not yet due, with the
  // level each will start at.
  std::map<std::pair<int32_t, int64_t>, slotserverpb::GcLevel> full_queued_ GUARDED_BY(full_mu_);
  // Every region of the pass under way, due or not; the pass is over once
  // nothing of it is queued.
  std::set<std::pair<int32_t, int64_t>> full_pass_ GUARDED_BY(full_mu_);
  // The free-space chain only: when each region's last pressure job was
  // started (a count that may miss garbage gives no order of its own: the
  // least recently started go first).
  std::map<std::pair<int32_t, int64_t>, uint64_t> pressure_started_;
  uint64_t pressure_round_ = 0;
  uint64_t last_store_full_appends_ = 0;  // the free-space chain only
  int64_t last_refusal_seen_ns_ = -1;     // the free-space chain only: the last check that saw new refusals
  mutable common::Mutex pressure_mu_;
  SpacePressure pressure_ GUARDED_BY(pressure_mu_);
};

}  // namespace zelbo::tolm::kv::qn::gc
