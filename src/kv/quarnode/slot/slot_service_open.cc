// Slot opening, completion of a partial opening, and the slot view.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/executor/executor.h"
#include "common/executor/timed_executor.h"
#include "common/mutex.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/metaindex/meta_index.h"
#include "kv/quarnode/metaindex/meta_service.h"
#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/slot/control.h"
#include "kv/quarnode/slot/failing_opens.h"
#include "kv/quarnode/slot/sequential_slot_jobs.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/slot/slot_state.h"
#include "kv/quarnode/space/space_cache.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

using GeneralPoster = std::function<bool(std::function<void()>)>;

const char* StateName(SlotStatus_State state) {
  return slotmasterpb::SlotStatus_State_Name(static_cast<slotmasterpb::SlotStatus_State>(state)).c_str();
}

// Openings of one slot sn take turns: what an opening took for its sn (the
// meta index, the balancer assignment, the loading job) is given back only
// while no newer opening of that sn can have taken the same. The turns guard
// no member: what they order lives in the slot service's own tables.
common::Mutex& OpeningTurn(int32_t slot_sn) {
  static std::array<common::Mutex, 64> turns;
  return turns[static_cast<uint32_t>(slot_sn) % turns.size()];
}

GeneralPoster MakePoster(const GeneralPoster& runner, common::Executor* general) {
  if (runner) return runner;
  return [general](std::function<void()> fn) {
    return general != nullptr && general->DoExecute(__FILE__, __LINE__, std::move(fn));
  };
}

// Moves the slot on from `from` unless someone else moved it meanwhile (a
// close): false then, with *seen the state found.
bool MoveState(Slot& slot, SlotStatus_State from, SlotStatus_State to, SlotStatus_State* seen) {
  SlotStatus_State expected = from;
  if (slot.state.compare_exchange_strong(expected, to)) return true;
  *seen = expected;
  return false;
}

// Counts the regions a loading job will no longer hand out as failed, so
// that the slot's completion step still runs once.
template <class Pending>
void DropPending(const std::shared_ptr<SlotService::OpenSlotRegionClosure>& closure, Pending* pending) {
  const size_t dropped = pending->size();
  pending->clear();
  for (size_t i = 0; i < dropped; ++i) closure->Done(-error::kErrorSSSlotClosing);
}

// An opening's failure closes its own slot object only: by then a close may
// have overtaken it and a newer opening put another slot under the sn.
SlotService::CloseSlotOptions CloseOnly(const std::shared_ptr<Slot>& slot) {
  SlotService::CloseSlotOptions options;
  options.only = slot;
  return options;
}

// Jobs a stop cut short, started again once the slot serves. A delete
// leaves its region stored deleted, loading as deleting, and while the store
// has room nothing else comes back to it (the idle GC cycle runs hours
// apart): its delete job starts again, as the delete itself started it. A
// rollback loads running, refusing writes at and above its new version: its
// job starts again by itself.
void RestartJobsCutShort(const SlotService& service, int32_t slot_sn) {
  const std::shared_ptr<const region::ControlEnv> env = region::GetControlEnv();
  for (const std::shared_ptr<region::Region>& r : service.ListRegion(slot_sn)) {
    if (r->state() != region::Region::kStateDeleting) {
      if (region::RegionIndex* index = r->region_index()) index->ResumeRollback();
      continue;
    }
    if (!env || !env->start_delete_gc) continue;
    TLOG_INFO(slot_logger, "open slot={}: region={} was being deleted, its delete job starts again", slot_sn,
              r->get_region_sn());
    env->start_delete_gc(slot_sn, r->get_region_sn());
  }
}

}  // namespace

// The one report of an opening or a completion. When the last holder lets
// go without a report made (a close dropped the loading job, or a stopping
// worker refused it), the report is made then, from the general executor:
// -kErrorSSSlotClosing when a close overtook the slot, else
// -kErrorKvShutdown.
class SlotService::OnceReport {
 public:
  OnceReport(std::shared_ptr<Slot> slot, SlotService::ReportSlotStatusRetry report, GeneralPoster post)
      : slot_(std::move(slot)), report_(std::move(report)), post_(std::move(post)) {}
  OnceReport(const OnceReport&) = delete;
  OnceReport& operator=(const OnceReport&) = delete;
  ~OnceReport() {
    if (made_.exchange(true) || !report_) return;
    const SlotStatus_State state = slot_->state.load();
    const bool closed = state == SlotStatus_State_CLOSING || state == SlotStatus_State_DOWN;
    const common::Error err(closed ? error::kErrorSSSlotClosing : error::kErrorKvShutdown);
    TLOG_WARN(slot_logger, "open slot={}: ended unreported, state={}, err={}", slot_->slot_sn, StateName(state), err);
    NoteSlotOpening(slot_->slot_sn, err);
    std::function<void()> fn = [report = std::move(report_), err, state] { report(err, state, 0); };
    if (!post_ || !post_(std::function<void()>(fn))) fn();
  }

  void operator()(common::Error err, SlotStatus_State state, int retry_ms) {
    if (made_.exchange(true)) return;
    NoteSlotOpening(slot_->slot_sn, err);
    if (report_) report_(std::move(err), state, retry_ms);
  }

 private:
  const std::shared_ptr<Slot> slot_;
  SlotService::ReportSlotStatusRetry report_;
  const GeneralPoster post_;
  std::atomic<bool> made_{false};
};

void SlotService::OpenSlot(int32_t slot_sn, bool full_open, ReportSlotStatusRetry callback) {
  if (slot_sn < 1) {
    TLOG_ERROR(slot_logger, "open invalid slot={}", slot_sn);
    if (callback) callback(common::Error(error::kErrorKvInvalidParameters), SlotStatus_State_UNDEFINED, 0);
    return;
  }
  TLOG_INFO(slot_logger, "start open slot={}", slot_sn);
  std::shared_ptr<Slot> slot;
  const bool inserted = slots_.find_or_insert(
      slot_sn,
      [&slot](const auto& entry) {
        TOLM_ASSERT(entry.second);  // "slot"
        slot = entry.second;
      },
      [this, slot_sn] {
        auto made = std::make_shared<Slot>(slot_sn, std::make_shared<SlotDB>(slot_db_options_));
        made->counters = std::make_shared<perf::SlotCounters>(slot_sn);
        // UP before anyone can see it: a close never finds it UNDEFINED.
        made->state.store(SlotStatus_State_UP);
        return made;
      });
  auto report = std::make_shared<ReportSlotStatusRetry>(std::move(callback));
  if (!inserted) {
    TLOG_WARN(slot_logger, "open slot={} already exists.", slot_sn);
    std::function<void()> answer = [slot, report] {
      if (*report) (*report)(common::Error(error::kErrorSSSlotAlreadyOpen), slot->state.load(), 0);
    };
    if (!PostGeneral(std::function<void()>(answer))) answer();
    return;
  }
  std::weak_ptr<SlotService> self = weak_from_this();
  if (space_config_wait_.count() <= 0 || space_cache_ == nullptr || self.expired()) {
    StartOpening(slot, full_open, report);
    return;
  }
  // The slot stream may bring the slot before the keep-alive brought the
  // space configuration; the slot stays UP meanwhile, and a close overtakes
  // the waiting opening as any other.
  const std::chrono::milliseconds wait = space_config_wait_;
  const bool waits = space_cache_->AwaitSpaceConfig(wait, [self, slot, full_open, report, wait](bool stored) {
    std::shared_ptr<SlotService> service = self.lock();
    if (!service) return;
    if (!stored) {
      TLOG_WARN(slot_logger, "open slot={}: no space configuration after {} ms", slot->slot_sn, wait.count());
    }
    service->StartOpening(slot, full_open, report);
  });
  if (waits) TLOG_INFO(slot_logger, "open slot={} waits for the space configuration.", slot_sn);
}

void SlotService::StartOpening(const std::shared_ptr<Slot>& slot, bool full_open,
                               const std::shared_ptr<ReportSlotStatusRetry>& report) {
  const int32_t slot_sn = slot->slot_sn;
  if (PostGeneral([this, slot, full_open, report] { OpenSlotInternal(slot, full_open, std::move(*report)); })) return;
  // Nothing was taken for the slot yet: it leaves the table as it came.
  TLOG_ERROR(slot_logger, "open slot={}: the general executor refused the opening", slot_sn);
  SlotStatus_State seen = SlotStatus_State_UP;
  if (MoveState(*slot, SlotStatus_State_UP, SlotStatus_State_DOWN, &seen)) {
    slots_.erase_if(slot_sn, [&slot](const auto& entry) { return entry.second == slot; });
  }
  if (*report) (*report)(common::Error(error::kErrorKvShutdown), SlotStatus_State_UNDEFINED, 0);
}

void SlotService::OpenSlot(int32_t slot_sn, bool /*full_open*/, std::function<void(common::Error)> callback) {
  OpenSlot(slot_sn, true, [callback = std::move(callback)](common::Error err, SlotStatus_State, int) {
    if (callback) callback(std::move(err));
  });
}

void SlotService::OpenSlotInternal(int32_t slot_sn, bool full_open, ReportSlotStatusRetry callback) {
  std::shared_ptr<Slot> slot;
  if (int rc = GetSlot(slot_sn, &slot); rc != 0) {
    const common::Error err(rc);
    TLOG_WARN(slot_logger, "open slot={} err={}", slot_sn, err);
    if (callback) callback(err, SlotStatus_State_UNDEFINED, 0);
    return;
  }
  OpenSlotInternal(slot, full_open, std::move(callback));
}

void SlotService::OpenSlotInternal(const std::shared_ptr<Slot>& slot, bool full_open, ReportSlotStatusRetry callback) {
  auto report =
      std::make_shared<OnceReport>(slot, std::move(callback), MakePoster(runners_.post_general, threads_.general));
  OpenSlotAttempt(slot, full_open, report, LockRefusals{});
}

bool SlotService::RetryLockedOpen(const std::shared_ptr<Slot>& slot, bool full_open,
                                  const std::shared_ptr<OnceReport>& report, LockRefusals* refusals,
                                  const common::Error& err, int32_t lease_ms) {
  const auto now = std::chrono::steady_clock::now();
  if (refusals->count == 0) {
    refusals->since = now;
    // The holder's lease ends within the lease the load names, once the fs
    // master sees it silent.
    refusals->limit = std::max(lock_wait_.limit, std::chrono::milliseconds(3 * int64_t{std::max(lease_ms, 0)}));
  }
  ++refusals->count;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - refusals->since);
  LockWait wait = lock_wait_;
  wait.limit = refusals->limit;
  const std::optional<std::chrono::milliseconds> pause = wait.Next(refusals->count, waited);
  std::weak_ptr<SlotService> self = weak_from_this();
  const int32_t slot_sn = slot->slot_sn;
  if (pause && !self.expired()) {
    const LockRefusals seen = *refusals;
    auto again = [self, slot, full_open, report, seen] {
      std::shared_ptr<SlotService> service = self.lock();
      if (!service) return;  // the report's holder makes it
      auto attempt = [service, slot, full_open, report, seen] {
        service->OpenSlotAttempt(slot, full_open, report, seen);
      };
      if (!service->PostGeneral(attempt))
        TLOG_ERROR(slot_logger, "open slot={}: no executor for the next attempt", slot->slot_sn);
    };
    bool planned = false;
    if (run_after_) {
      planned = run_after_(*pause, std::move(again));
    } else if (common::TimedExecutor* timer = threads_.timer) {
      planned =
          timer->DoExecuteAt(__FILE__, __LINE__, std::chrono::steady_clock::now() + *pause, std::move(again)) != 0;
    }
    if (planned) {
      TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "open slot={}: its database is locked by an earlier holder, attempt {} in {} ms ({} of {} ms "
                 "waited): err={}",
                 slot_sn, refusals->count + 1, pause->count(), waited.count(), refusals->limit.count(), err);
      return true;
    }
  }
  if (refusals->limit.count() > 0) {
    TLOG_WARN(slot_logger,
              "alarm_code: 3190; error_msg: slot database still locked; params: slot={} attempts={} waited_ms={} "
              "err={}",
              slot_sn, refusals->count, waited.count(), err);
  }
  return false;
}

void SlotService::OpenSlotAttempt(const std::shared_ptr<Slot>& slot, bool full_open,
                                  const std::shared_ptr<OnceReport>& report, LockRefusals refusals) {
  const int32_t slot_sn = slot->slot_sn;
  const GeneralPoster post_general = MakePoster(runners_.post_general, threads_.general);
  common::MutexLock turn(OpeningTurn(slot_sn));

  // What this opening took for the slot sn, given back when a close
  // overtook it: that close may have run before some of it was taken.
  struct Taken {
    bool index = false;
    bool balancer = false;
    bool db = false;
  } taken;
  auto still_ours = [this, &slot] {
    std::shared_ptr<Slot> found;
    return GetSlot(slot->slot_sn, &found) == 0 && found == slot;
  };
  // True, with everything given back and -kErrorSSSlotClosing reported,
  // when the slot no longer opens.
  auto overtaken = [&]() {
    if (slot->state.load() == SlotStatus_State_UP && still_ours()) return false;
    if (taken.db) {
      (void)slot->db->Close();
      std::shared_ptr<SlotDB> db = slot->db;
      if (!Post(slot->io_worker(), [db] { db->ReleaseCache(); })) db->ReleaseCache();
    }
    if (taken.balancer && balancer_) balancer_->RemoveSlot(slot_sn);
    if (taken.index && meta_service_ != nullptr) meta_service_->UnloadIndex(slot_sn);
    const SlotStatus_State state = slot->state.load();
    // Not a close that moved it: it must not stay in the table half open.
    if (state != SlotStatus_State_CLOSING && state != SlotStatus_State_DOWN && still_ours())
      CloseSlot(slot_sn, CloseOnly(slot));
    TLOG_WARN(slot_logger, "open slot={}: closed while opening, state={}", slot_sn, StateName(state));
    (*report)(common::Error(error::kErrorSSSlotClosing), slot->state.load(), 0);
    return true;
  };
  // The failures before any region: reported first, then the slot closes.
  auto fail = [&](common::Error err, SlotStatus_State state, int retry_ms) {
    (*report)(std::move(err), state, retry_ms);
    if (still_ours()) CloseSlot(slot_sn, CloseOnly(slot));
  };

  if (overtaken()) return;
  std::shared_ptr<MetaIndexDB> index;
  int32_t retry_ms = 0;
  common::Error err;
  if (load_index_) {
    err = load_index_(slot_sn, &index, &retry_ms);
  } else if (meta_service_ != nullptr) {
    err = meta_service_->LoadIndex(slot_sn, &index, &retry_ms);
  } else {
    err = common::Error(error::kErrorKvNotInitialized);
  }
  if (!err.ok() && !err.Is(error::kErrorISIndexAlreadyOpen)) {
    // The slot stays UP in the table while it waits: a close overtakes it.
    if (IsHeldLock(err) && RetryLockedOpen(slot, full_open, report, &refusals, err, retry_ms)) return;
    TLOG_ERROR(slot_logger, "open slot={} err={}", slot_sn, err);
    if (err.Is(error::kErrorISIndexParallelOpen)) {
      return fail(common::Error(error::kErrorSSSlotNotReady), SlotStatus_State_UNDEFINED, retry_ms);
    }
    return fail(err, SlotStatus_State_DOWN, retry_ms);
  }
  taken.index = true;
  TOLM_ASSERT(index);  // "index"
  if (index->state() != MetaIndexDB::kStateOpen) {
    return fail(common::Error(error::kErrorSSSlotNotReady), SlotStatus_State_UNDEFINED, 0);
  }

  uint64_t worker = 0;
  uint64_t writer = 0;
  TOLM_ASSERT(balancer_);  // Open first
  balancer_->AddSlot(slot_sn, &worker, &writer);
  taken.balancer = true;
  slot->SetWorkers(static_cast<size_t>(worker), static_cast<size_t>(writer));
  const common::Error opened = slot->db->Open(index);
  TOLM_ASSERT(opened.ok());  // the slot's database was never opened
  taken.db = true;
  // The cache is made on the worker that owns it, before any region loads.
  if (!Post(slot->io_worker(), [slot] { slot->db->InitCache(slot->slot_sn); })) {
    TLOG_ERROR(slot_logger, "open slot={}: worker {} refused the cache creation", slot_sn, slot->io_worker());
    return fail(common::Error(error::kErrorKvShutdown), SlotStatus_State_DOWN, 0);
  }
  // A close admitted from here on finds all of the above to give back.
  if (overtaken()) return;

  std::vector<slotdbpb::RegionMeta> metas;
  const common::Error listed = slot->db->ListRegionMeta(&metas);
  if (!listed.ok()) {
    TLOG_ERROR(slot_logger, "open slot={} list region err={}", slot_sn, listed);
    CloseSlotOptions options = CloseOnly(slot);
    options.callback = [report, listed](common::Error, SlotStatus_State state) { (*report)(listed, state, 0); };
    CloseSlot(slot_sn, options);
    return;
  }

  if (metas.empty()) {
    TLOG_INFO(slot_logger, "open slot={} ready, no region created yet.", slot_sn);
    SlotStatus_State seen = SlotStatus_State_UP;
    if (!MoveState(*slot, SlotStatus_State_UP, full_open ? SlotStatus_State_READY : SlotStatus_State_PRE_READY,
                   &seen)) {
      overtaken();
      return;
    }
    // After the cache creation on the worker, and never on the worker.
    auto answer = [slot, report] { (*report)(common::Error::NoError(), slot->state.load(), 0); };
    auto hop = [answer, post_general] {
      if (!post_general(std::function<void()>(answer))) answer();
    };
    if (!Post(slot->io_worker(), hop)) hop();
    return;
  }

  LoadSlotRegions(slot, full_open, report, metas);
}

void SlotService::LoadSlotRegions(const std::shared_ptr<Slot>& slot, bool full_open,
                                  const std::shared_ptr<OnceReport>& report,
                                  const std::vector<slotdbpb::RegionMeta>& metas) {
  const int32_t slot_sn = slot->slot_sn;
  const GeneralPoster post_general = MakePoster(runners_.post_general, threads_.general);
  for (const slotdbpb::RegionMeta& meta : metas) slot->regions.emplace(meta.region_sn());
  auto closure = std::make_shared<OpenSlotRegionClosure>();
  closure->set_total(static_cast<int32_t>(metas.size()));
  closure->slot_ = slot;
  closure->full_open_ = full_open;
  closure->pending_metas_.assign(metas.begin(), metas.end());
  closure->done_ = [this, slot, full_open, report](common::Error result) {
    const int32_t sn = slot->slot_sn;
    SlotStatus_State seen = SlotStatus_State_UP;
    if (result.ok()) {
      const SlotStatus_State ready = full_open ? SlotStatus_State_READY : SlotStatus_State_PRE_READY;
      if (MoveState(*slot, SlotStatus_State_UP, ready, &seen)) {
        TLOG_INFO(slot_logger, "open slot={}{}", sn, full_open ? " ready." : " partial pre ready.");
        (*report)(common::Error::NoError(), ready, 0);
        if (full_open) RestartJobsCutShort(*this, sn);
        return;
      }
    } else {
      TLOG_ERROR(slot_logger, "open slot={} failed, err={}", sn, result);
      seen = slot->state.load();
      std::shared_ptr<Slot> found;
      if (seen == SlotStatus_State_UP && GetSlot(sn, &found) == 0 && found == slot) {
        // The report carries the first region error with the state the
        // close gives.
        CloseSlotOptions options = CloseOnly(slot);
        options.callback = [report, result](common::Error, SlotStatus_State state) { (*report)(result, state, 0); };
        CloseSlot(sn, options);
        return;
      }
    }
    // A close overtook the loading; it gives back the slot's regions.
    TLOG_WARN(slot_logger, "open slot={}: closed while loading, state={}", sn, StateName(seen));
    (*report)(common::Error(error::kErrorSSSlotClosing), seen, 0);
  };

  // A job still queued for the sn belongs to an opening that a close
  // overtook: the queue holds one job per slot.
  slot_jobs_->RemoveSlot(slot_sn);
  slot_jobs_->AddSlotJob(slot_sn, static_cast<int32_t>(slot->io_worker()), [this, slot, closure]() {
    // A close admitted after this check closes what the run maps: the
    // worker runs its region step after this run.
    if (slot->state.load() != SlotStatus_State_UP) {
      DropPending(closure, &closure->pending_metas_);
      return true;
    }
    OpenSlotRegions(closure);
    return closure->pending_metas_.empty();
  });
  if (load_gc_info_) {
    auto load = [load = load_gc_info_, slot_sn] { load(slot_sn); };
    if (!post_general(load)) load();
  }
  // No check after this point: the job may have loaded the regions already,
  // and a close seen now may be the one a failed region started. That close
  // (or the job, for a close before it ran) gives everything back and makes
  // the report; giving back here would race it.
}

void SlotService::CompleteOpenSlot(int32_t slot_sn, ReportSlotStatus callback) {
  if (slot_sn < 1) {
    TLOG_ERROR(slot_logger, "open invalid slot=`{}'", slot_sn);
    if (callback) callback(common::Error(error::kErrorKvInvalidParameters), SlotStatus_State_UNDEFINED);
    return;
  }
  TLOG_INFO(slot_logger, "start complete open slot={}", slot_sn);
  std::shared_ptr<Slot> slot;
  if (int rc = GetSlot(slot_sn, &slot); rc != 0) {
    TLOG_WARN(slot_logger, "can not open slot={} not exists.", slot_sn);
    if (callback) callback(common::Error(rc), SlotStatus_State_UNDEFINED);
    return;
  }
  TOLM_ASSERT(slot && slot->db);
  if (int rc = CheckSlotFinalLoad(&slot->state); rc != 0) {
    const SlotStatus_State state = slot->state.load();
    TLOG_WARN(slot_logger, "open slot={} state={} not PRE_READY.", slot_sn, static_cast<int>(state));
    if (callback) callback(common::Error(rc), state);
    return;
  }
  const GeneralPoster post_general = MakePoster(runners_.post_general, threads_.general);
  ReportSlotStatusRetry with_retry;
  if (callback) {
    with_retry = [callback = std::move(callback)](common::Error err, SlotStatus_State state, int) {
      callback(std::move(err), state);
    };
  }
  auto report = std::make_shared<OnceReport>(slot, std::move(with_retry), post_general);

  std::vector<int64_t> sns;
  const common::Error listed = slot->db->ListRegion(&sns);
  if (!listed.ok()) {
    TLOG_ERROR(slot_logger, "open slot={} list region err={}", slot_sn, listed);
    CloseSlotOptions options = CloseOnly(slot);
    options.callback = [report, listed](common::Error, SlotStatus_State state) { (*report)(listed, state, 0); };
    CloseSlot(slot_sn, options);
    return;
  }
  if (sns.empty()) {
    SlotStatus_State seen = SlotStatus_State_FINAL_LOAD_LOG;
    if (!MoveState(*slot, SlotStatus_State_FINAL_LOAD_LOG, SlotStatus_State_READY, &seen)) {
      TLOG_WARN(slot_logger, "open slot={}: closed while completing, state={}", slot_sn, StateName(seen));
      (*report)(common::Error(error::kErrorSSSlotClosing), seen, 0);
      return;
    }
    TLOG_INFO(slot_logger, "open slot={} ready, no region yet.", slot_sn);
    auto answer = [slot, report] { (*report)(common::Error::NoError(), slot->state.load(), 0); };
    auto hop = [answer, post_general] {
      if (!post_general(std::function<void()>(answer))) answer();
    };
    if (!Post(slot->io_worker(), hop)) hop();
    return;
  }

  auto pending = std::make_shared<std::deque<int64_t>>(sns.begin(), sns.end());
  for (int64_t sn : sns) slot->regions.emplace(sn);
  auto closure = std::make_shared<OpenSlotRegionClosure>();
  closure->set_total(static_cast<int32_t>(sns.size()));
  closure->slot_ = slot;
  closure->full_open_ = false;
  closure->done_ = [this, slot, report](common::Error result) {
    const int32_t sn = slot->slot_sn;
    SlotStatus_State seen = SlotStatus_State_FINAL_LOAD_LOG;
    if (result.ok()) {
      if (MoveState(*slot, SlotStatus_State_FINAL_LOAD_LOG, SlotStatus_State_READY, &seen)) {
        TLOG_INFO(slot_logger, "open slot={} ready final.", sn);
        (*report)(common::Error::NoError(), SlotStatus_State_READY, 0);
        RestartJobsCutShort(*this, sn);
        return;
      }
    } else {
      TLOG_ERROR(slot_logger, "open slot={} failed, err={}", sn, result);
      seen = slot->state.load();
      if (seen == SlotStatus_State_FINAL_LOAD_LOG) {
        CloseSlotOptions options = CloseOnly(slot);
        options.callback = [report, result](common::Error, SlotStatus_State state) { (*report)(result, state, 0); };
        CloseSlot(sn, options);
        return;
      }
    }
    TLOG_WARN(slot_logger, "open slot={}: closed while completing, state={}", sn, StateName(seen));
    (*report)(common::Error(error::kErrorSSSlotClosing), seen, 0);
  };
  // The opening's job may still be in the queue when its last region
  // finished inside the job's own run.
  slot_jobs_->RemoveSlot(slot_sn);
  slot_jobs_->AddSlotJob(slot_sn, static_cast<int32_t>(slot->io_worker()), [this, slot, closure, pending]() {
    if (slot->state.load() != SlotStatus_State_FINAL_LOAD_LOG) {
      DropPending(closure, pending.get());
      return true;
    }
    CompleteOpenSlotRegions(closure, pending);
    return pending->empty();
  });
}

std::vector<slotmasterpb::SlotStatus> SlotService::UpdateSlotView(const slotmasterpb::UpdateSlotView& view,
                                                                  const SlotViewCallback& callback) {
  common::MutexLock l(view_mutex_);
  absl::flat_hash_map<int32_t, SlotStatus_State> snapshot;
  snapshot.reserve(64);
  slots_.for_each([&snapshot](const auto& entry) { snapshot.emplace(entry.first, entry.second->state.load()); });
  for (int32_t sn : view.slot_sn()) {
    auto it = snapshot.find(sn);
    if (it == snapshot.end()) {
      TLOG_INFO(slot_logger, "open slot={} new.", sn);
      OpenSlot(sn, true, [callback, sn](common::Error err, SlotStatus_State state, int retry_ms) {
        if (callback) callback(sn, std::move(err), state, retry_ms);
      });
      continue;
    }
    if (it->second == SlotStatus_State_READ_ONLY_DB) {
      // Left in the snapshot: closed below.
      TLOG_INFO(slot_logger, "close slot={} readonly.", sn);
      continue;
    }
    if (it->second == SlotStatus_State_PRE_READY) {
      TLOG_INFO(slot_logger, "open slot={} pre-ready to ready.", sn);
      CompleteOpenSlot(sn, [callback, sn](common::Error err, SlotStatus_State state) {
        if (callback) callback(sn, std::move(err), state, 0);
      });
    }
    snapshot.erase(it);
  }
  for (const auto& [sn, state] : snapshot) {
    TLOG_INFO(slot_logger, "close slot={} state={}.", sn, StateName(state));
    CloseSlotOptions options;
    options.callback = [callback, sn = sn](common::Error err, SlotStatus_State closed) {
      if (callback) callback(sn, std::move(err), closed, 0);
    };
    CloseSlot(sn, options);
  }
  set_view_version(view.view_version());
  {
    // An older view moves the slots all the same: it is the assignment too.
    common::MutexLock a(assigned_mu_);
    assigned_ = {view.slot_sn().begin(), view.slot_sn().end()};
  }
  return ListSlotStatus({});
}

}  // namespace zelbo::tolm::kv::qn
