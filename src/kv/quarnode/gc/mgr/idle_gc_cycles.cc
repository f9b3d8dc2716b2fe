// Idle-GC cycles with their watchdog, full GC and the write rate limit from
// the space's free capacity.
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include "common/executor/timed_executor.h"
#include "common/mutex.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/gc/gc_client.h"
#include "kv/quarnode/gc/mgr/idle_gc.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/ratelimit/ratelimit.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/wal/append.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::gc {

namespace {

// Three kinds of work share the server's GC here. The idle cycle lists the regions in Init, starts
// a few, and each ScheduleNextRegion report starts one more, with one timer job serving as
// watchdog or as next-cycle alarm. Full GC queues one timer job a region, and RunQueuedFullGc
// hands each to DoRegionGc, so those starts raise the idle cycle's in-flight count too. The
// free-space check JudgeReverse re-arms itself, sets the write rate limit and calls PressureGc,
// which starts GC directly and leaves that count alone. The cycle state is under mutex_, the
// full-GC queue under full_mu_, and the check's own fields need no lock because one check arms the
// next.
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kFirstCycleS = 600;
// The floor wins over the requested spread: 100,000 regions over 500 s would be 5 ms apart, so
// they go 10 ms apart and the last starts after 999.99 s.
constexpr uint32_t kMinStepMs = 10;

// The stand-by when env_.now_ns is not set. It must read the steady clock, since ArmAt turns the
// sum into a steady_clock time point.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The free-space check period in seconds. A period of 0 or below would
// re-arm at once and keep a timer thread busy: the default instead.
int64_t CheckPeriodS(const IdleGc::Options& options) {
  if (options.query_capacity_s > 0) return options.query_capacity_s;
  // Read from a default-made Options, so the default period stays defined in one place.
  const int64_t period_s = IdleGc::Options{}.query_capacity_s;
  TLOG_LIMIT(slot_logger, warn, kPeriodicDoneLogLimit.interval_s, kPeriodicDoneLogLimit.max,
             "space capacity check period {} s, using {} s.", options.query_capacity_s, period_s);
  return period_s;
}

}  // namespace

IdleGc::IdleGc() = default;
// Cancels no job, while the timer and worker closures hold a plain `this`: none of them may run
// once the object is gone.
IdleGc::~IdleGc() = default;

// Takes no lock, and the timer and worker threads read env_ without one: hence only before Start.
void IdleGc::SetEnv(Env env) { env_ = std::move(env); }

namespace {

// The whole configuration at start, the live keys at each cycle.
template <class Settings>
IdleGc::Options FromSettings(const Settings& conf) {
  IdleGc::Options options;
  options.execute_limit = conf.qn_gc_idle_execute_limit;
  options.idle_timeout_h = conf.qn_gc_shreshold_idle_timeout;
  options.idle_interval_h = conf.qn_gc_idle_interval;
  options.query_capacity_s = conf.qn_gc_query_capacity_period;
  // The tiers must rise from 0 to 2, since JudgeReverse takes the first one the free share does
  // not exceed: with 6, 8 and 10, a share of 7 % falls in the second.
  options.avail_rate_shift[0] = conf.qn_gc_space_avail_rate_shift1_revpresure;
  options.avail_rate_shift[1] = conf.qn_gc_space_avail_rate_shift2_revpresure;
  options.avail_rate_shift[2] = conf.qn_gc_space_avail_rate_shift3_revpresure;
  options.limited_speed_shift[0] = conf.qn_gc_limited_speed_shift1;
  options.limited_speed_shift[1] = conf.qn_gc_limited_speed_shift2;
  options.limited_speed_shift[2] = conf.qn_gc_limited_speed_shift3;
  // Whichever comes first as the store fills: the normal-GC trigger's
  // lowest tier or the write rate limit's last.
  options.pressure_free_percent =
      std::max<int64_t>(conf.qn_gc_space_avail_rate_shift3_revpresure, conf.gc_space_avail_rate_shift1);
  return options;
}

}  // namespace

IdleGc::Options IdleGc::OptionsFromConf(const Configs& conf) { return FromSettings(conf); }

IdleGc::Options IdleGc::OptionsFromConf(const LiveSettings& live) { return FromSettings(live); }

void IdleGc::SetOptions(const Options& options) {
  common::MutexLock l(options_mu_);
  // There is no way back: from here on the configuration is not read by this object.
  fixed_options_ = true;
  options_ = options;
}

IdleGc::Options IdleGc::GetOptions() {
  {
    // Init and ScheduleNextRegion come here with mutex_ held, so the order is mutex_ before
    // options_mu_. The options go out as a copy, which a later SetOptions does not change.
    common::MutexLock l(options_mu_);
    if (fixed_options_) return options_;
  }
  return OptionsFromConf(LiveSettings::Get());
}

// Without the hook the server counts as running, and a refused timer job then meets the asserts.
bool IdleGc::Stopping() const { return env_.is_stopped && env_.is_stopped(); }

// Returns the job's id, or 0 when there is no timer or it refuses the job. The delay counts from
// env_.now_ns where set: at 1000 s, a delay of 600 s is due at 1600 s.
uint64_t IdleGc::ArmAt(int64_t delay_ns, std::function<void()> fn) {
  common::TimedExecutor* timer = env_.timer;
  if (timer == nullptr) return 0;
  const int64_t now = env_.now_ns ? env_.now_ns() : SteadyNs();
  const std::chrono::steady_clock::time_point when{std::chrono::nanoseconds(now + delay_ns)};
  return timer->DoExecuteAt(__FILE__, __LINE__, when, std::move(fn));
}

// The first cycle's job id is not kept: timer_job_id_ stays 0, so a report cannot cancel that job.
void IdleGc::Start() {
  (void)ArmAt(kFirstCycleS * kSecondNs, [this] { Init(); });
  // The first check one period on, as every later one: a short period set
  // for a small store holds from the start.
  reverse_timer_job_id_ = ArmAt(CheckPeriodS(GetOptions()) * kSecondNs, [this] { JudgeReverse(); });
  if (reverse_timer_job_id_ == 0 && Stopping()) {
    TLOG_INFO(slot_logger, "server stopping, reverse pressure check not armed");
    return;
  }
  // Only a check arms the next check, so a chain that fails to start would never come back.
  TOLM_ASSERT(reverse_timer_job_id_ != 0);
}

// True means *blocks counts all the region's garbage; false means it may miss some, or that the
// region could not be reached. Callers must not read false with 0 blocks as "no garbage".
bool IdleGc::RegionGarbage(int32_t slot_sn, int64_t region_sn, uint64_t* blocks) {
  *blocks = 0;
  if (env_.region_garbage) return env_.region_garbage(slot_sn, region_sn, blocks);
  std::shared_ptr<SlotService> slots = env_.slots.lock();
  size_t worker = 0;
  std::shared_ptr<region::Region> region;
  if (slots == nullptr || !slots->GetSlotIoWorker(slot_sn, &worker) ||
      slots->GetIoWorkerRegion(region_sn, slot_sn, worker, &region) != 0 || region == nullptr) {
    // Not ready or being deleted: its own step decides.
    return false;
  }
  return region->GcGarbage(blocks);
}

// With counts of 16, 0 and 64 for regions 1, 2 and 4, and an uncertain 8 for region 3, skip_none
// gives 4, 1, 3 and a known_count of 2.
IdleGc::RegionList IdleGc::ByGarbage(const RegionList& regions, bool skip_none, size_t* known_count) {
  std::vector<std::pair<uint64_t, std::pair<int32_t, int64_t>>> known;
  RegionList unknown;
  for (const auto& region : regions) {
    uint64_t blocks = 0;
    if (!RegionGarbage(region.first, region.second, &blocks)) {
      // Kept even with skip_none, and its partial count is dropped: it cannot be compared fairly
      // with full ones.
      unknown.push_back(region);
    } else if (blocks > 0 || !skip_none) {
      known.emplace_back(blocks, region);
    }
  }
  // Stable, so regions with equal garbage stay in the order of the listing.
  std::stable_sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  RegionList out;
  out.reserve(known.size() + unknown.size());
  for (const auto& [blocks, region] : known) out.push_back(region);
  out.insert(out.end(), unknown.begin(), unknown.end());
  if (known_count != nullptr) *known_count = known.size();
  return out;
}

void IdleGc::Init() {
  // Already held when ScheduleNextRegion begins an overdue cycle, which the recursive mutex
  // allows.
  common::MutexLock l(mutex_);
  cycle_start_sec_ = env_.perf_now_s ? env_.perf_now_s() : static_cast<uint64_t>(SteadyNs() / kSecondNs);
  std::shared_ptr<SlotService> slots = env_.slots.lock();
  RegionList listed;
  if (slots != nullptr) {
    for (const auto& [slot_sn, region_sn] : slots->ListRegionSn()) listed.emplace_back(slot_sn, region_sn);
  }
  const size_t all = listed.size();
  regions_ = ByGarbage(listed, true);
  if (regions_.size() != all) {
    TLOG_INFO(slot_logger, "idle gc cycle: {} of {} regions hold garbage or may", regions_.size(), all);
  }
  // Bounded by the list, so the loop and the erase below stay inside it: a limit of 2 with one
  // region gives 1, and a limit of 0 starts nothing.
  const uint64_t limit = std::min<uint64_t>(GetOptions().execute_limit, regions_.size());
  limit_.store(static_cast<uint32_t>(limit));
  // Starts of the cycle before are forgotten, reported or not. Their late reports still arrive,
  // and ScheduleNextRegion must cope with a count of 0.
  inflight_idlegc_.store(0);
  // Armed before any start: a region that needs no GC may report at once on this thread, and that
  // report has to find the new job to cancel. It also comes before the empty return, so an empty
  // server is listed again later.
  SetNextInitTriger();
  if (regions_.empty()) return;
  const uint32_t n = limit_.load();
  for (uint32_t i = 0; i < n; ++i) {
    DoRegionGc(regions_[i].first, regions_[i].second, slotserverpb::kIdle);
    TLOG_INFO(slot_logger, "init schedule idle gc.idle gc region:{}", regions_[i].second);
  }
  regions_.erase(regions_.begin(), regions_.begin() + n);
}

// Overwrites the old id without cancelling it: Init comes from a fired job or after a cancel, and
// ScheduleNextRegion cancels first.
void IdleGc::SetNextInitTriger() {
  // Each report that goes on renews this delay, so Init runs from here only after idle_timeout_h
  // without one; 2 h is 7,200 s.
  const uint64_t id = ArmAt(GetOptions().idle_timeout_h * 3600 * kSecondNs, [this] { Init(); });
  if (id == 0 && Stopping()) {
    // A stopped timer refuses jobs: no cycle after shutdown.
    TLOG_INFO(slot_logger, "server stopping, idle gc trigger not armed");
    // 0 stands for "nothing pending", which CancelInitTriger takes as success.
    timer_job_id_ = 0;
    return;
  }
  timer_job_id_ = id;
  TOLM_ASSERT(timer_job_id_ != 0);
  TLOG_LIMIT(slot_logger, info, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
             "set init triger time_job_id={}", timer_job_id_);
}

bool IdleGc::CancelInitTriger() {
  // Nothing pending counts as cancelled, so the report goes on.
  if (timer_job_id_ == 0) return true;
  common::TimedExecutor* timer = env_.timer;
  const bool ok = timer != nullptr && timer->Cancel(timer_job_id_);
  TLOG_LIMIT(slot_logger, info, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
             "cancle init triger time_job_id={}.ret={}", timer_job_id_, ok ? 1 : 0);
  // The cancelled job is gone: a later report must not try it again.
  if (ok) timer_job_id_ = 0;
  return ok;
}

void IdleGc::DoRegionGc(int32_t slot_sn, int64_t region_sn, slotserverpb::GcLevel level) {
  TLOG_TRACE(slot_logger, "gc region={}, gc level:{}", region_sn, static_cast<int>(level));
  std::shared_ptr<SlotService> slots = env_.slots.lock();
  size_t worker = 0;
  if (slots == nullptr || !slots->GetSlotIoWorker(slot_sn, &worker)) {
    TLOG_WARN(slot_logger, "can not get io worker for slot={} region={}", slot_sn, region_sn);
    return;
  }
  // Raised before the closure is handed over: run inline, it may report and lower the count before
  // schedule returns. Raised afterwards, the count would keep a place nobody gives back.
  inflight_idlegc_.fetch_add(1);
  // Holds the numbers, not the region, which may be gone by the time the closure runs; RegionGc
  // looks it up again.
  auto fn = [this, slot_sn, region_sn, level] { RegionGc(slot_sn, region_sn, level); };
  if (env_.schedule) {
    (void)env_.schedule(worker, std::move(fn));
  } else {
    (void)GetGcJobEnv()->Schedule(worker, std::move(fn));
  }
}

void IdleGc::RegionGc(int32_t slot_sn, int64_t region_sn, slotserverpb::GcLevel level) {
  std::shared_ptr<SlotService> slots = env_.slots.lock();
  std::shared_ptr<region::Region> region;
  const int rc = slots != nullptr ? slots->GetRegion(region_sn, slot_sn, &region) : -error::kErrorSSSlotNotFound;
  // A region being deleted goes on to start_gc as well. `region` may be null then, hence the null
  // checks below.
  if (rc != 0 && rc != -error::kErrorSSRegionDeleting) {
    TLOG_WARN(slot_logger, "gc level:{} can not get region={} slot={}", static_cast<int>(level), region_sn, slot_sn);
    return;
  }
  // Only the idle level may skip, and only once the bitmap is there: a region still waiting for it
  // is collected.
  if (level == slotserverpb::kIdle && rc == 0 && region != nullptr && !region->IsIdleGcNeedRun() &&
      region->GetBitmapInitStatus()) {
    // No GC starts here that could report its end, so the place is passed on directly.
    ScheduleNextRegion();
    TLOG_LIMIT(slot_logger, info, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               "region={} don't need idle gc", region_sn);
    return;
  }
  if (region != nullptr) region->ClearStatistic();
  const int32_t pool = env_.meta_pool ? env_.meta_pool() : 0;
  if (env_.start_gc) (void)env_.start_gc(pool, slot_sn, region_sn, level, "");
}

void IdleGc::ScheduleNextRegion() {
  common::MutexLock l(mutex_);
  // Going on with the old job still armed would put a second one beside it, so the report changes
  // nothing.
  if (!CancelInitTriger()) {
    TLOG_INFO(slot_logger, "Cancel init failed.time_job_id={}", timer_job_id_);
    return;
  }
  // A report may come at 0, after Init's reset or for a GC PressureGc started. Unsigned, 0 - 1
  // would be 4294967295 and hold the cycle at its limit. The count is lowered only under mutex_,
  // so nothing else lowers it between test and subtraction.
  if (inflight_idlegc_.load() != 0) inflight_idlegc_.fetch_sub(1);
  TLOG_DEBUG(slot_logger, "inflight_idlegc_={},limit_={}", inflight_idlegc_.load(), limit_.load());
  // Full-GC starts can push the count past the limit: at 3 with a limit of 1, two reports bring it
  // to 1 and start nothing, the third brings it to 0 and starts the next region.
  if (inflight_idlegc_.load() >= limit_.load()) {
    // Keep a watchdog pending while the cycle waits for its places.
    SetNextInitTriger();
    return;
  }
  if (!regions_.empty()) {
    // A copy, since the entry is erased below.
    const auto [slot_sn, region_sn] = regions_.front();
    DoRegionGc(slot_sn, region_sn, slotserverpb::kIdle);
    TLOG_INFO(slot_logger, "schedule next region idle gc.region:{}", region_sn);
    regions_.erase(regions_.begin());
    SetNextInitTriger();
    return;
  }
  // Counted from the cycle's start, not from its end: a cycle begun at 1600 s with a 24 h interval
  // is due again at 88,000 s. Other regions may still be under way here; their reports cancel the
  // job and arm it for the same time.
  const uint64_t deadline = static_cast<uint64_t>(GetOptions().idle_interval_h * 3600) + cycle_start_sec_;
  const uint64_t now_s = env_.perf_now_s ? env_.perf_now_s() : static_cast<uint64_t>(SteadyNs() / kSecondNs);
  // Compared before subtracting, because both are unsigned and an overdue deadline would wrap.
  if (deadline > now_s) {
    const uint64_t id = ArmAt(static_cast<int64_t>(deadline - now_s) * kSecondNs, [this] { Init(); });
    if (id == 0 && Stopping()) {
      TLOG_INFO(slot_logger, "server stopping, next idle gc cycle not armed");
      timer_job_id_ = 0;
      return;
    }
    timer_job_id_ = id;
    TOLM_ASSERT(timer_job_id_ != 0);
    TLOG_INFO(slot_logger, "finish all regions idle gc in time.schedle next turn.time_job_id={}", timer_job_id_);
  } else {
    TLOG_INFO(slot_logger, "finish all region idle gc over time.init now");
    Init();
  }
}

void IdleGc::ScheduleRegions(uint32_t seconds, slotserverpb::GcLevel level) {
  std::shared_ptr<SlotService> slots = env_.slots.lock();
  std::vector<std::pair<int32_t, int64_t>> regions;
  if (slots != nullptr) {
    for (const auto& [slot_sn, region_sn] : slots->ListRegionSn()) regions.emplace_back(slot_sn, region_sn);
  }
  ScheduleRegions(seconds, std::move(regions), level);
}

void IdleGc::ScheduleRegions(uint32_t seconds, std::vector<std::pair<int32_t, int64_t>> listed,
                             slotserverpb::GcLevel level) {
  TLOG_TRACE(slot_logger, "invoke");
  const RegionList regions = ByGarbage(listed, true);
  const size_t skipped = listed.size() - regions.size();
  // Leaving here also keeps the division below from dividing by 0.
  if (regions.empty()) {
    TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "start to schedule gc, gc level:{} but no regions in this server ({} without garbage skipped).",
               static_cast<int>(level), skipped);
    return;
  }
  // In milliseconds: 500 s over 3 regions gives 166,666, so the starts come at 0, 166.666 and
  // 333.332 s.
  uint32_t step = static_cast<uint32_t>(seconds * 1000u) / static_cast<uint32_t>(regions.size());
  if (step < kMinStepMs) step = kMinStepMs;
  // One pass at a time: a request while a pass is under way merges into it
  // (a region still queued takes the newer level, one already started is
  // not started again), so requests repeated at any rate start each region
  // once a pass and arm one timer job a region.
  std::vector<std::tuple<int32_t, int64_t, uint32_t>> to_arm;
  size_t merged = 0;
  {
    common::MutexLock l(full_mu_);
    // The end of a pass is noticed only here, at the next request.
    if (full_queued_.empty()) full_pass_.clear();
    uint32_t offset = 0;
    for (const auto& region : regions) {
      // The k-th region k spacings after the request, counted from 0: the
      // most garbage goes at once.
      const uint32_t due = offset;
      // Moves on for merged regions too, so a new region gets the due time of its rank. A region
      // already queued keeps its old one.
      offset += step;
      if (auto it = full_queued_.find(region); it != full_queued_.end()) {
        it->second = level;
        ++merged;
        continue;
      }
      // In the pass but not queued: its start has come due already, or the timer refused it.
      if (!full_pass_.insert(region).second) {
        ++merged;
        continue;
      }
      full_queued_.emplace(region, level);
      to_arm.emplace_back(region.first, region.second, due);
    }
  }
  // Armed after full_mu_ is released and with the entries in place: a job due at once takes that
  // lock and must find its entry.
  for (const auto& [slot_sn, region_sn, offset] : to_arm) {
    const uint64_t id =
        ArmAt(static_cast<int64_t>(offset) * 1'000'000,
              [this, slot_sn = slot_sn, region_sn = region_sn] { RunQueuedFullGc(slot_sn, region_sn); });
    if (id == 0) {
      common::MutexLock l(full_mu_);
      // An entry without a job would never leave the queue, and the pass would never end.
      full_queued_.erase({slot_sn, region_sn});
    }
  }
  TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
             "start to schedule gc for {} regions ({} merged with the pass under way, {} without garbage skipped), gc "
             "level:{}.",
             regions.size(), merged, skipped, static_cast<int>(level));
}

void IdleGc::RunQueuedFullGc(int32_t slot_sn, int64_t region_sn) {
  slotserverpb::GcLevel level = slotserverpb::kNormal;
  {
    common::MutexLock l(full_mu_);
    auto it = full_queued_.find({slot_sn, region_sn});
    if (it == full_queued_.end()) return;
    // Read when the start is due, so a level merged in meanwhile applies.
    level = it->second;
    full_queued_.erase(it);
  }
  // One GC of a region at a time: another start would raise its version
  // again for the same garbage.
  if (env_.gc_under_way && env_.gc_under_way(region_sn)) {
    TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "full gc of region={} slot={} merged with its gc under way", region_sn, slot_sn);
    return;
  }
  // Not held back by limit_: only the spacing of the starts bounds how many full GCs run.
  DoRegionGc(slot_sn, region_sn, level);
}

size_t IdleGc::queued_full_gcs() {
  common::MutexLock l(full_mu_);
  return full_queued_.size();
}

uint64_t IdleGc::PressureGc(const Options& options) {
  std::shared_ptr<SlotService> slots = env_.slots.lock();
  if (slots == nullptr || !env_.start_gc) return 0;
  RegionList listed;
  for (const auto& [slot_sn, region_sn] : slots->ListRegionSn()) listed.emplace_back(slot_sn, region_sn);
  // Where the uncertain regions begin in `order`; only that part is sorted again.
  size_t known = 0;
  RegionList order = ByGarbage(listed, true, &known);
  // Counts that may miss garbage come in the order of their last pressure
  // job: each gets its turn.
  std::stable_sort(
      order.begin() + static_cast<std::ptrdiff_t>(known), order.end(), [this](const auto& a, const auto& b) {
        auto ia = pressure_started_.find(a);
        auto ib = pressure_started_.find(b);
        // Rounds count from 1, so a region never started has 0 and goes first. With a limit of 1
        // and uncertain regions 3 and 7, successive checks take 3, 7, 3, if each GC is over by the
        // next check.
        return (ia == pressure_started_.end() ? 0 : ia->second) < (ib == pressure_started_.end() ? 0 : ib->second);
      });
  uint64_t under_way = 0;
  // Over `listed`, not `order`: a region left out for having no garbage may still have a GC
  // running, and it takes a place whichever path started it.
  for (const auto& [slot_sn, region_sn] : listed) {
    if (env_.gc_under_way && env_.gc_under_way(region_sn)) ++under_way;
  }
  const int32_t pool = env_.meta_pool ? env_.meta_pool() : 0;
  uint64_t started = 0;
  for (const auto& region : order) {
    // With a limit of 2 and one GC under way, one start is left.
    if (under_way + started >= options.execute_limit) break;
    if (env_.gc_under_way && env_.gc_under_way(region.second)) continue;
    // A slot that is not ready (read-only while it moves away, closing,
    // opening) takes no job: its regions wait, their places go to others.
    std::shared_ptr<Slot> slot;
    if (slots->GetSlot(region.first, &slot) != 0 || slot == nullptr || slot->state.load() != SlotStatus_State_READY) {
      continue;
    }
    const common::Error err = env_.start_gc(pool, region.first, region.second, slotserverpb::kNormal, "");
    // A refused start takes no place and keeps the region's turn.
    if (!err.ok()) continue;
    pressure_started_[region] = ++pressure_round_;
    ++started;
    TLOG_INFO(slot_logger, "space short of free space: gc of region={} slot={}", region.second, region.first);
  }
  // Regions gone from the server need no turn.
  for (auto it = pressure_started_.begin(); it != pressure_started_.end();) {
    // Checked against `listed`, so a region that merely has no garbage now keeps its place in the
    // order.
    it = std::find(listed.begin(), listed.end(), it->first) == listed.end() ? pressure_started_.erase(it) : ++it;
  }
  return started;
}

SpacePressure IdleGc::pressure() const {
  common::MutexLock l(pressure_mu_);
  return pressure_;
}

void IdleGc::JudgeReverse() {
  // Read once, so the tiers, the pressure threshold and the period of one check belong together.
  const Options options = GetOptions();
  // Goes on from the last check's state: gc_starts adds up, and the share and limit stay as they
  // were when the capacity cannot be read.
  SpacePressure state = pressure();
  state.gc_below_percent = options.pressure_free_percent;
  slotmasterpb::SpaceCapacityInfo capacity;
  if (!env_.space_capacity || !env_.space_capacity(&capacity)) {
    TLOG_LIMIT(slot_logger, info, kPeriodicDoneLogLimit.interval_s, kPeriodicDoneLogLimit.max,
               "can not get space capacity.");
  } else if (capacity.total_capacity() <= 0) {
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(capacity, &json);
    TLOG_LIMIT(slot_logger, info, kPeriodicDoneLogLimit.interval_s, kPeriodicDoneLogLimit.max,
               "unavailable cache space capacity: {}", json);
  } else if (const int64_t q = capacity.total_capacity() / 100; q != 0) {
    // Rounded down: 65 of 1000 is 65 / 10 = 6 %, which a tier of 6 still covers.
    const int64_t rate = capacity.available_capacity() / q;
    // 0 means no limit and stays when the share is above all three tiers.
    int64_t limit = 0;
    for (int i = 0; i < 3; ++i) {
      if (rate <= options.avail_rate_shift[i]) {
        limit = options.limited_speed_shift[i];
        break;
      }
    }
    // Only a change is applied, so checks within one tier do not set the limit again.
    if (limit != limited_speed_) {
      if (env_.set_write_rate_limit) {
        env_.set_write_rate_limit(limit);
      } else {
        ratelimit::SetServerWriteRateLimit(nullptr, limit);
      }
      TLOG_INFO(slot_logger, "change limited_speed from {} to {}.space_avail_rate={}", limited_speed_, limit, rate);
      limited_speed_ = limit;
    }
    state.free_percent = rate;
    state.write_limit_mib = limited_speed_;
  }
  // Refused appends are short of space whatever the share says: one full
  // disk refuses its shards while the store as a whole has room. A refused
  // append is tried again about every second, as often as the checks come
  // under pressure, and a time-out's answer adds a back-off: two checks may
  // fall between two tries while every write fails. Only 3 s without one
  // end it (and a check without one).
  constexpr int64_t kRefusingHoldNs = 3 * kSecondNs;
  const int64_t now = env_.now_ns ? env_.now_ns() : SteadyNs();
  const uint64_t refusals = env_.store_full_appends ? env_.store_full_appends() : wal::StoreFullAppends();
  // The counter only adds up, so the difference to the last check tells; the first check compares
  // with 0.
  const bool refused = refusals > last_store_full_appends_;
  if (refused) last_refusal_seen_ns_ = now;
  // -1 means no refusal seen yet. After one seen at 1005 s, checks at 1006 and 1007 s still count
  // as refusing, while one at 1008 s does not, the 3 s being over.
  state.refusing = refused || (last_refusal_seen_ns_ >= 0 && now - last_refusal_seen_ns_ < kRefusingHoldNs);
  if (refused) {
    TLOG_LIMIT(slot_logger, info, kPeriodicDoneLogLimit.interval_s, kPeriodicDoneLogLimit.max,
               "the store refused {} log appends for space since the last check ({}% free by its capacity)",
               refusals - last_store_full_appends_, state.free_percent);
  }
  last_store_full_appends_ = refusals;
  state.store_refusals = refusals;
  // A negative share is not known yet and puts no pressure on by itself.
  state.gc = state.refusing || (state.free_percent >= 0 && state.free_percent <= options.pressure_free_percent);
  // Before the state is published, so readers see this check's starts in gc_starts.
  if (state.gc) state.gc_starts += PressureGc(options);
  {
    // Held for the copy alone; the GC starts and the report run outside it.
    common::MutexLock l(pressure_mu_);
    pressure_ = state;
  }
  if (env_.report_pressure) env_.report_pressure(state);
  // Under pressure a period of 30 s becomes 10 s, and one of 2 s becomes 1 s rather than 0, which
  // would re-arm at once.
  int64_t period_s = CheckPeriodS(options);
  // Short of free space, the next look comes sooner.
  if (state.gc) period_s = std::max<int64_t>(1, period_s / 3);
  // Armed last, once this check has finished with the chain's unlocked fields, so two checks do
  // not overlap on them.
  reverse_timer_job_id_ = ArmAt(period_s * kSecondNs, [this] { JudgeReverse(); });
  if (reverse_timer_job_id_ == 0 && Stopping()) {
    TLOG_INFO(slot_logger, "server stopping, reverse pressure check not armed");
    return;
  }
  TOLM_ASSERT(reverse_timer_job_id_ != 0);
}

}  // namespace zelbo::tolm::kv::qn::gc
