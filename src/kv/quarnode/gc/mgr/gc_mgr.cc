/*
 * Merges runs of consecutive GC versions of a region and supplies the makers for the manager and
 * the idle GC. The first CompactionGcversion binds a slot database and the executor into a
 * GcVersionStore; the second does the merging through that store alone, so it runs on any set of
 * four callbacks. Listing, compaction and deletion run in turn on the calling thread, and only the
 * success callback is posted.
 */
#include "kv/quarnode/gc/mgr/gc_mgr.h"

#include <memory>
#include <utility>

#include "kv/quarnode/gc/gc_client.h"
#include "kv/quarnode/gc/mgr/idle_gc.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::gc {

void GcMgr::CompactionGcversion(int64_t slot_sn, int64_t region_sn, std::function<void(int)> done) {
  std::shared_ptr<const GcJobEnv> env = GetGcJobEnv();
  std::shared_ptr<SlotService> slots = env->Slots();
  std::shared_ptr<SlotDB> db;
  int rc = slots != nullptr ? slots->GetSlotDB(static_cast<int>(slot_sn), &db) : -error::kErrorSSSlotNotFound;
  // A lookup that succeeds without a database counts as not found, since the callbacks below
  // dereference db unchecked.
  if (rc == 0 && db == nullptr) rc = -error::kErrorSSSlotNotFound;
  if (rc != 0) {
    TLOG_TRACE(slot_logger, "Start CompactionGcversion slot={}, region={}", slot_sn, region_sn);
    TLOG_ERROR(slot_logger, "slot={}, err={}", slot_sn, rc);
    done(rc);
    return;
  }
  GcVersionStore store;
  // Each callback holds its own reference to db, which keeps the database open as long as the
  // store lives.
  store.list = [db, region_sn](std::vector<int64_t>* versions) { return db->ListRegionGcVersion(region_sn, versions); };
  store.compact = [db, region_sn](int64_t from, int64_t to, int* count) {
    return db->RegionCompactVersion(region_sn, from, to, count);
  };
  store.delete_range = [db, region_sn](int64_t from, int64_t to) {
    return db->DeleteGcVersionRange(region_sn, from, to);
  };
  store.post = [env](std::function<void()> fn) { return env->Execute(std::move(fn)); };
  CompactionGcversion(slot_sn, region_sn, store, std::move(done));
}

void GcMgr::CompactionGcversion(int64_t slot_sn, int64_t region_sn, const GcVersionStore& store,
                                std::function<void(int)> done) {
  TLOG_TRACE(slot_logger, "Start CompactionGcversion slot={}, region={}", slot_sn, region_sn);
  std::vector<int64_t> versions;
  if (common::Error err = store.list(&versions); !err.ok()) {
    TLOG_ERROR(slot_logger, "list gc version of region={}, err={}", region_sn, err.Code());
    done(err.Code());
    return;
  }
  // Compacts the run [start, end]: the block-index versions above start - 1
  // up to end, then every GC-version record of the run but end's.
  auto compact_run = [&](int64_t start, int64_t end, bool last) -> int {
    // The store adds to count, so it starts at zero; it is only logged.
    int count = 0;
    if (last) {
      TLOG_DEBUG(slot_logger, "Compaction of gc version start={} end={}", start - 1, end);
    } else {
      TLOG_TRACE(slot_logger, "compaction of gc version start:{} end:{}", start - 1, end);
    }
    common::Error err = store.compact(start - 1, end, &count);
    if (last) {
      TLOG_DEBUG(slot_logger, "Finish compaction of gc version start={} end={} count={}", start - 1, end, count);
    }
    // Records go only after their versions are compacted: a failure here leaves them all, and a
    // later call finds the same run again.
    if (!err.ok()) return err.Code();
    err = store.delete_range(start, end);
    return err.Code();
  };
  if (!versions.empty()) {
    int run = 0;
    int64_t start = versions.front();
    int64_t end = versions.front();
    // Needs ascending versions. For 3, 4, 5, 9, 11, 12: the 9 closes run [3, 5], giving compact(2,
    // 5) and delete_range(3, 5), which drops 3 and 4 and keeps 5; 9 alone is left as it is.
    for (int64_t v : versions) {
      // A repeated version continues the run.
      if (v == end + 1 || v == end) {
        ++run;
        end = v;
        continue;
      }
      if (run > 1) {
        // A failure ends the whole call; runs merged earlier stay merged.
        if (int rc = compact_run(start, end, false); rc != 0) {
          done(rc);
          return;
        }
      }
      run = 1;
      start = end = v;
    }
    // The loop closes a run only on meeting a gap, so the final one, [11, 12] above, is still open
    // here.
    if (run > 1) {
      if (int rc = compact_run(start, end, true); rc != 0) {
        done(rc);
        return;
      }
    }
  }
  TLOG_TRACE(slot_logger, "Finish CompactionGcversion slot={}, region={}", slot_sn, region_sn);
  // Shared so that a refused post still leaves the callback to call here.
  auto shared_done = std::make_shared<std::function<void(int)>>(std::move(done));
  if (!store.post([shared_done] { (*shared_done)(0); })) {
    TLOG_WARN(slot_logger, "Dispatch callback failed for region={}", region_sn);
    (*shared_done)(0);
  }
}

GcMakers ServerGcMakers() {
  // Every call of a maker builds a new object; a GcMgr still needs SetEnv and then Init.
  return {[] { return std::make_unique<GcMgr>(); }, [] { return std::make_unique<IdleGc>(); }};
}

}  // namespace zelbo::tolm::kv::qn::gc
