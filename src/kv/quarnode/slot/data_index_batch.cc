/*
 * Removes a region's listed block-index entries in writes of bounded size, as a chain of calls in
 * which each call hands what is left to the general executor. The database write comes first; only
 * entries whose deletion was written are passed to the region's I/O worker to be dropped from the
 * cache. The running count and the single owed completion travel along the chain, and a failure
 * ends it without undoing earlier batches.
 */
#include "kv/quarnode/slot/data_index_batch.h"

#include <rocksdb/write_batch.h>

#include <iterator>
#include <utility>

#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/metaindex/meta_runtime.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_db_util.h"
#include "kv/tolmdb/db/db.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

// The cache belongs to the region's I/O worker. Without a scheduler (tools,
// tests) no worker touches it, and it is told here.
void InvalidateOnWorker(int64_t region_sn, uint64_t worker_key, std::multimap<uint32_t, int64_t> deleted,
                        const std::shared_ptr<indexcache::IndexCache>& cache) {
  if (!cache) return;
  scheduler::Scheduler* sched = region::WorkerScheduler();
  if (sched == nullptr) {
    cache->Invalidate(region_sn, deleted);
    return;
  }
  // Taken before the map moves into the task, because the warning below still needs the number.
  const size_t n = deleted.size();
  if (!sched->Schedule(worker_key, __FILE__, __LINE__,
                       [cache, region_sn, deleted = std::move(deleted)] { cache->Invalidate(region_sn, deleted); })) {
    // Only a stopped worker refuses: its cache goes with it.
    TLOG_WARN(slot_logger, "region={} cache of {} deleted index not invalidated: worker stopped", region_sn, n);
  }
}

}  // namespace

// A list of 4500 entries takes three calls, which delete 2000, 2000 and 500 entries with `count`
// at 0, 2000 and 4000, and the last total is 4500. An empty list still does one write of an empty
// batch and, if that succeeds, completes with success.
void DeleteDataIndexBatch(int64_t region_sn, uint64_t worker_key, std::multimap<uint32_t, int64_t> entries,
                          std::function<void(const common::Error&)> completion, int count,
                          const std::shared_ptr<DBInstance>& db, const std::shared_ptr<indexcache::IndexCache>& cache) {
  // The first call checks the whole list; later calls carry only a remainder of it, so the check
  // need not be repeated.
  if (count == 0) {
    // A negative version would stop the process in the key builder.
    for (const auto& entry : entries) {
      if (entry.second < 0) {
        TLOG_WARN(slot_logger, "delete data index for region={}: lba={} has version {}, nothing deleted", region_sn,
                  entry.first, entry.second);
        completion(common::Error(slotdb_util::kInvalidArgument));
        return;
      }
    }
  }

  rocksdb::WriteBatch batch;
  // Ends up at the first entry that did not fit, so [begin, end) is exactly what this write
  // deletes.
  auto end = entries.begin();
  for (; end != entries.end(); ++end) {
    if (batch.Count() > kDeleteDataIndexBatchMax - 1) break;
    rocksdb::Status status = batch.Delete(
        communal::db::RegionDataIndexVersionKey(region_sn, end->first, end->second, kv::db::kKeyTypeValue));
    TOLM_ASSERT(status.ok());
  }
  const int n = static_cast<int>(batch.Count());

  common::Error err = db->Write(kv::db::kDefaultWriteOptions, &batch);
  if (!err.ok()) {
    TLOG_LIMIT(slot_logger, warning, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               "delete data index for region={} version compaction failed, err={}. {} index deleted.", region_sn, err,
               count);
    completion(common::Error(error::kErrorSSSlotUnwritable));
    return;
  }
  TLOG_LIMIT(slot_logger, info, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
             "delete index count={}, success.", count);
  const int total = count + n;

  std::multimap<uint32_t, int64_t> deleted;
  // Filled before the erase below destroys these entries; the cache needs the same LBA and version
  // pairs that were written.
  deleted.insert(std::make_move_iterator(entries.begin()), std::make_move_iterator(end));
  entries.erase(entries.begin(), end);
  InvalidateOnWorker(region_sn, worker_key, std::move(deleted), cache);

  if (!entries.empty()) {
    // Shared by the task and this frame: a refused task is handed back
    // destroyed, and the completion is still owed its one call.
    auto owed = std::make_shared<std::function<void(const common::Error&)>>(std::move(completion));
    meta_runtime::Task next = [region_sn, worker_key, entries = std::move(entries), owed, total, db, cache]() mutable {
      DeleteDataIndexBatch(region_sn, worker_key, std::move(entries), std::move(*owed), total, db, cache);
    };
    if (!meta_runtime::PostGeneral(std::move(next))) {
      TLOG_WARN(slot_logger,
                "delete data index for region={} stopped: executor refused the next batch. {} index deleted.",
                region_sn, total);
      (*owed)(common::Error(error::kErrorKvShutdown));
    }
    return;
  }
  // Runs on the thread of the last call: the caller's own when one batch was enough, otherwise the
  // executor's.
  completion(common::Error::NoError());
  TLOG_LIMIT(slot_logger, info, kRunDoneLogLimit.interval_s, kRunDoneLogLimit.max,
             "delete data index for region={} version compaction ok. {} index deleted.", region_sn, total);
}

}  // namespace zelbo::tolm::kv::qn
