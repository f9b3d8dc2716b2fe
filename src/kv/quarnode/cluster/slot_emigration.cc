/*
 * Takes a slot's database from writable to read-only in steps, and closes the slot on commit.
 * Preparation runs FlushSlotRegions, FlushWritable and SwitchToReadOnly in that order, each posted
 * to an executor with its own small job object, so the starting job need not outlive the call.
 * Region indexes are flushed before the database is frozen, and the read-only index replaces the
 * writable one only afterwards. A failing step reports its error, closing the slot first if it
 * found one in a wrong state or could not finish its work. Success leaves the slot in READ_ONLY_DB
 * with a watchdog waiting for the master's next command.
 */
#include "kv/quarnode/cluster/slot_emigration.h"

#include <string>

#include "common/mutex.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/cluster/migration_util.h"
#include "kv/quarnode/metaindex/meta_index.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace emigration {

// On an error the pointer is null, so callers test the error first. The state is a snapshot that
// can change right after the call, so each step looks the database up and checks it anew.
std::tuple<std::shared_ptr<SlotDB>, DBState, common::Error> GetSlotDB(int slot_sn) {
  std::shared_ptr<SlotService> service = GetServerSlotService();
  // A server without slot service holds no slot.
  if (!service) return {nullptr, kDBStateUndefined, common::Error(error::kErrorSSSlotNotFound)};
  std::shared_ptr<SlotDB> db;
  const int rc = service->GetSlotDB(slot_sn, &db);
  if (rc != 0) return {nullptr, kDBStateUndefined, common::Error(rc)};
  TOLM_ASSERT(db != nullptr);
  return {db, db->GetState(), common::Error()};
}

// The outcome is delivered on destruction: every pending flush holds a reference through its
// callback, and whoever drops the last one calls done_. This needs no counter and also completes
// for a slot without regions. No lock is taken, since nobody else can refer to the object any
// more.
FlushSlotRegionsClosure::~FlushSlotRegionsClosure() {
  common::Error first;
  for (const auto& [region_sn, err] : results_) {
    if (!err.ok()) {
      // First in the order of recording, not by region number; later errors are dropped.
      first = err;
      break;
    }
  }
  if (done_) done_(first);
}

void FlushSlotRegionsClosure::Record(int64_t region_sn, const common::Error& err) {
  common::MutexLock l(mu_);
  results_.emplace_back(region_sn, err);
}

// need_unwritable is false up to the freeze and true after it. The two middle states swap roles:
// kDBStateFlushedNotWritable is refused as "in emigration" before the freeze and is the only state
// accepted afterwards, while kDBStateOpenReadWrite passes before and is "not ready" afterwards.
common::Error CheckDBState(DBState state, bool need_unwritable) {
  switch (state) {
    case kDBStateUndefined:
      return common::Error(error::kErrorSSSlotNotReady);
    case kDBStateOpenReadWrite:
      return need_unwritable ? common::Error(error::kErrorSSSlotNotReady) : common::Error();
    case kDBStateFlushedNotWritable:
      return need_unwritable ? common::Error() : common::Error(error::kErrorSSSlotInEmigration);
    case kDBStateReadOnly:
      return common::Error(error::kErrorSSSlotInEmigration);
    case kDBStateClosed:
      return common::Error(error::kErrorSSSlotAlreadyClosed);
  }
  // Reached only by a value outside the listed states.
  return common::Error(error::kErrorSSUnexpectedSlotState);
}

}  // namespace emigration

namespace {

// A refused post between steps: the slot is closed and the refusal reported.
void CloseAfterRefusedPost(int32_t slot_sn, const SlotService::ReportSlotStatus& report, const char* step) {
  TLOG_WARN(slot_logger, "slot={} emigration: {} refused, server stopping", slot_sn, step);
  migration::CloseSlotThenReportErr(slot_sn, report, common::Error(error::kErrorKvShutdown));
}

}  // namespace

void SlotEmigrationPrepareJob::Start(const Report& report) {
  SlotEmigrationPrepareJob job = *this;
  common::Executor* executor = migration::GetMigrationExecutor();
  if (!executor ||
      !executor->DoExecute(__FILE__, __LINE__, [job, report]() mutable { job.FlushSlotRegions(report); })) {
    TLOG_WARN(slot_logger, "slot={} emigration: start refused, server stopping", slot_sn_);
    // Nothing has been touched yet, so the slot stays open; a refusal between later steps closes
    // it through CloseAfterRefusedPost.
    report(common::Error(error::kErrorKvShutdown), SlotStatus_State_UNDEFINED);
  }
}

void SlotEmigrationPrepareJob::FlushSlotRegions(const Report& report) {
  TLOG_INFO(slot_logger, "slot={} db.", slot_sn_);
  auto [db, state, err] = emigration::GetSlotDB(slot_sn_);
  if (!err.ok()) {
    TLOG_WARN(slot_logger, "unable to emigrate slot={}, get slot db err={}.", slot_sn_, err);
    report(err, SlotStatus_State_UNDEFINED);
    return;
  }
  err = emigration::CheckDBState(state, false);
  if (!err.ok()) {
    TLOG_WARN(slot_logger, "check slot={} db state={} err={}", slot_sn_, static_cast<int>(state), err);
    // A database in the wrong state costs the slot: preparing one that is already read-only gives
    // kErrorSSSlotInEmigration and closes it.
    migration::CloseSlotThenReportErr(slot_sn_, report, err);
    return;
  }
  TLOG_INFO(slot_logger, "slot={} db state={}", slot_sn_, static_cast<int>(state));
  std::shared_ptr<SlotService> service = GetServerSlotService();
  size_t worker = 0;
  if (!service || !service->GetSlotWorker(slot_sn_, &worker, nullptr)) {
    report(common::Error(error::kErrorSSSlotNotFound), SlotStatus_State_UNDEFINED);
    return;
  }
  std::vector<int64_t> regions;
  // A close may take the slot out between the two lookups.
  if (!service->ListSlotRegion(slot_sn_, &regions)) {
    report(common::Error(error::kErrorSSSlotNotFound), SlotStatus_State_UNDEFINED);
    return;
  }
  const int32_t slot_sn = slot_sn_;
  // Runs on whichever thread drops the last reference to the gatherer, possibly an I/O worker, so
  // it only posts the database flush and does not do it there. It captures the slot number instead
  // of this, because the job may be gone by then.
  auto gatherer = std::make_shared<emigration::FlushSlotRegionsClosure>([slot_sn, report](common::Error flush_err) {
    if (!flush_err.ok()) {
      migration::CloseSlotThenReportErr(slot_sn, report, flush_err);
      return;
    }
    common::Executor* flusher = migration::GetMigrationSlotFlusher();
    SlotEmigrationPrepareJob job(slot_sn);
    if (!flusher || !flusher->DoExecute(__FILE__, __LINE__, [job, report]() mutable { job.FlushWritable(report); })) {
      CloseAfterRefusedPost(slot_sn, report, "flush of the database");
    }
  });
  // Weak, so that a closure waiting in the worker's queue does not keep the service alive.
  std::weak_ptr<SlotService> weak_service = service;
  const bool posted = migration::ScheduleOnWorker(worker, [regions, slot_sn, worker, gatherer, weak_service]() mutable {
    std::shared_ptr<SlotService> slots = weak_service.lock();
    for (int64_t region_sn : regions) {
      std::shared_ptr<region::Region> region;
      if (slots) slots->GetIoWorkerRegion(region_sn, slot_sn, worker, &region);
      region::RegionIndex* index = region ? region->region_index() : nullptr;
      if (!index) {
        // No region or no index on this worker means there is nothing to flush here, which counts
        // as success.
        gatherer->Record(region_sn, common::Error());
        continue;
      }
      index->Flush(__FILE__, __LINE__,
                   [region_sn, gatherer](common::Error flush_err) { gatherer->Record(region_sn, flush_err); });
    }
    // Gives up the closure's own reference as soon as all flushes are started, without waiting for
    // the closure to be destroyed; running flushes keep theirs.
    gatherer.reset();
  });
  // A refused post flushed nothing: freezing the database now would lose the
  // index entries still in memory.
  if (!posted) gatherer->Record(-1, common::Error(error::kErrorKvShutdown));
}

void SlotEmigrationPrepareJob::FlushWritable(const Report& report) {
  TLOG_INFO(slot_logger, "slot={} db.", slot_sn_);
  auto [db, state, err] = emigration::GetSlotDB(slot_sn_);
  if (!err.ok()) {
    TLOG_WARN(slot_logger, "find slot={} db err={}", slot_sn_, err);
    report(err, SlotStatus_State_UNDEFINED);
    return;
  }
  // The database must still be open for writing: while the regions were flushed, a close or
  // another emigration may have changed it.
  err = emigration::CheckDBState(state, false);
  if (!err.ok()) {
    TLOG_WARN(slot_logger, "check slot={} db state={} err={}", slot_sn_, static_cast<int>(state), err);
    migration::CloseSlotThenReportErr(slot_sn_, report, err);
    return;
  }
  err = db->MakeUnwritable();
  if (!err.ok()) {
    TLOG_WARN(slot_logger, "flush then not writable slot={} db, db state= {}, err={}", slot_sn_,
              static_cast<int>(state), err);
    migration::CloseSlotThenReportErr(slot_sn_, report, err);
    return;
  }
  TLOG_INFO(slot_logger, "flush then not writable slot={} db, db state= {} ok.", slot_sn_, static_cast<int>(state));
  SlotEmigrationPrepareJob job = *this;
  // The rest goes back to the general executor, which frees the slot-flush executor once the
  // freeze is done.
  common::Executor* executor = migration::GetMigrationExecutor();
  if (!executor ||
      !executor->DoExecute(__FILE__, __LINE__, [job, report]() mutable { job.SwitchToReadOnly(report); })) {
    CloseAfterRefusedPost(slot_sn_, report, "switch to read-only");
  }
}

void SlotEmigrationPrepareJob::SwitchToReadOnly(const Report& report) {
  TLOG_INFO(slot_logger, "slot={} db.", slot_sn_);
  std::shared_ptr<SlotService> service = GetServerSlotService();
  std::shared_ptr<Slot> slot;
  common::Error err =
      service ? common::Error(service->GetSlot(slot_sn_, &slot)) : common::Error(error::kErrorKvNotInitialized);
  if (!err.ok()) {
    TLOG_WARN(slot_logger, "find slot={} db err={}, unable to attach the read only index to db", slot_sn_, err);
    report(err, SlotStatus_State_UNDEFINED);
    return;
  }
  const DBState state = slot->db->GetState();
  // With true, a database that is still writable is refused, so the swap below cannot cut off
  // writes that have not been flushed.
  err = emigration::CheckDBState(state, true);
  if (!err.ok()) {
    TLOG_WARN(slot_logger, "check slot={} db state={} err={}", slot_sn_, static_cast<int>(state), err);
    migration::CloseSlotThenReportErr(slot_sn_, report, err);
    return;
  }
  const slotmasterpb::SpaceConfig config = migration::GetSpaceConfig();
  const int32_t meta_pool = config.meta_pool_id();
  // Refers into the local copy of the configuration, which lives until the function returns.
  const std::string& meta_fs = config.meta_fs();
  TLOG_INFO(slot_logger, "slot={} db_state={} meta_pool={} meta_fs=\"{}\"", slot_sn_, DBStateName(state), meta_pool,
            meta_fs);
  // Opened before it is attached: until the swap the slot keeps its old index, so a failed open
  // leaves nothing to undo in the database.
  auto read_only = std::make_shared<MetaIndexDB>(slot_sn_);
  int32_t lease_time = 0;
  err = read_only->OpenReadOnly(meta_pool, meta_fs, &lease_time);
  if (!err.ok()) {
    TLOG_WARN(slot_logger, "open read-only slot={} failed: meta_pool={} meta_fs=\"{}\", err={}", slot_sn_, meta_pool,
              meta_fs, err);
    migration::CloseSlotThenReportErr(slot_sn_, report, err);
    return;
  }
  TLOG_INFO(slot_logger, "open read-only slot={} ok: meta_pool={} meta_fs=\"{}\"", slot_sn_, meta_pool, meta_fs);
  std::shared_ptr<MetaIndexDB> writable;
  err = slot->db->SwitchToReadOnly(read_only, &writable);
  if (!err.ok()) {
    TLOG_WARN(slot_logger, "attach read-only index to slot={} err={}", slot_sn_, err);
    // The index is open but the slot did not take it over, so it has to be closed here.
    read_only->Close();
    read_only.reset();
    migration::CloseSlotThenReportErr(slot_sn_, report, err);
    return;
  }
  // The swap hands the old index back. It is closed only now, when the slot no longer uses it.
  if (writable) {
    writable->Close();
  } else {
    TLOG_WARN(slot_logger, "slot={} swap out null pointer writable index", slot_sn_);
  }
  // Set after the swap, so that READ_ONLY_DB is not announced while the writable index is still
  // attached.
  slot->state.exchange(SlotStatus_State_READ_ONLY_DB);
  report(common::Error(), slot->state.load());
  // Arms nothing if the state has moved on since the report; otherwise the slot closes itself
  // after kHoldSeconds in this state.
  migration::CheckSlotStateLater(slot, SlotStatus_State_READ_ONLY_DB, kHoldSeconds);
}

void SlotEmigrationCommitJob::Start(const Report& report) { FinalClose(report); }

void SlotEmigrationCommitJob::FinalClose(const Report& report) {
  TLOG_INFO(slot_logger, "slot={} db.", slot_sn_);
  auto [db, state, err] = emigration::GetSlotDB(slot_sn_);
  if (!err.ok()) {
    // Not found is the one failure expected of this lookup; any other code breaks an assumption of
    // the commit.
    TOLM_CHECK_EQ(err.Code(), -static_cast<int>(error::kErrorSSSlotNotFound));
    TLOG_WARN(slot_logger, "no need to close slot={} db, err={}", slot_sn_, err);
    // A slot that is already gone is what the commit wants, so a repeated commit succeeds as well.
    report(common::Error(), SlotStatus_State_UNDEFINED);
    return;
  }
  // Another state only raises the log level; the close goes ahead either way.
  if (state == kDBStateReadOnly) {
    TLOG_INFO(slot_logger, "slot={} db state={}", slot_sn_, static_cast<int>(state));
  } else {
    TLOG_WARN(slot_logger, "slot={} db state={}", slot_sn_, static_cast<int>(state));
  }
  // Holds the database until it is closed, after the slot service dropped
  // the slot.
  std::shared_ptr<SlotDB> slot_db = db;
  // When another close of the slot is running, the callback is not called: this commit then
  // neither closes the database nor reports.
  migration::CloseSlotThenReportErr(
      slot_sn_,
      [slot_db, report](common::Error, SlotStatus_State closed_state) {
        (void)slot_db->Close();
        // closed_state is UNDEFINED here, because CloseSlotThenReportErr passes that state along
        // with the success given below. The result of closing the database does not change the
        // report.
        report(common::Error(), closed_state);
      },
      common::Error());
}

}  // namespace zelbo::tolm::kv::qn
