// RegionIndex: bulk index writes that bypass the write cache: the GC's block
// moves and the batches of a version copied from a peer.
#include <utility>

#include "common/thread_pool/pool.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

// The move takes two hops: the slot writer stores the relocations, then the I/O worker applies the
// same list to the cache, so a failed write leaves the cache alone. The callback runs on the
// worker after success, on the writer's thread when the write failed or the worker refused, and on
// the calling thread when the writer refused.
void RegionIndex::ModifyDataIndex(std::vector<IndexBackend::IndexRelocation> relocations,
                                  std::function<void(const common::Error&)> callback) {
  // The task holds the backend, not the index: queued work outlives neither.
  auto shared_callback = std::make_shared<std::function<void(const common::Error&)>>(std::move(callback));
  const int ret = common::threadpool::SubmitAsync(
      threads_.slot_writer, writer_,
      [backend = backend_, relocations = std::move(relocations), done = shared_callback, worker = io_worker_] {
        common::Error err = backend->ModifyDataIndex(relocations);
        if (!err.ok()) {
          TLOG_ERROR(slot_logger, "modify data index error. region={}, count={}, err={}", backend->RegionSn(),
                     relocations.size(), err);
          (*done)(err);
          return;
        }
        // The relocations are already stored at this point, so the shutdown error below says that
        // the cache step did not run, not that the write was undone.
        scheduler::Scheduler* s = region::WorkerScheduler();
        if (s == nullptr || !s->Schedule(worker, __FILE__, __LINE__, [backend, relocations, done] {
              backend->ModifyCache(relocations);
              (*done)(common::Error());
            })) {
          TLOG_ERROR(slot_logger, "modify data index: worker={} refused the cache step. region={}", worker,
                     backend->RegionSn());
          (*done)(common::Error(-error::kErrorKvShutdown));
        }
      });
  if (ret != 0) {
    TLOG_ERROR(slot_logger, "modify data index refused by the slot writer. region={}, ret={}", region_sn_, ret);
    (*shared_callback)(common::Error(-error::kErrorKvShutdown));
  }
}

// One hop instead of two: the callback runs on the slot writer with the backend's result, and no
// cache step follows here. The batch is copied into the task, so the caller may change its own map
// once this returns.
void RegionIndex::WriteCopyVersionDataIndex(int64_t version, const object::VersionBlocks& blocks,
                                            std::function<void(const common::Error&)> callback) {
  auto shared_callback = std::make_shared<std::function<void(const common::Error&)>>(std::move(callback));
  const int ret = common::threadpool::SubmitAsync(threads_.slot_writer, writer_,
                                                  [backend = backend_, version, blocks, done = shared_callback] {
                                                    (*done)(backend->WriteRegionVersionBlocks(version, blocks));
                                                  });
  if (ret != 0) {
    TLOG_ERROR(slot_logger, "write copy version index refused by the slot writer. region={}, ret={}", region_sn_, ret);
    (*shared_callback)(common::Error(-error::kErrorKvShutdown));
  }
}

// Takes the same pool and key as the writes above, so fn's place behind them rests on that key's
// tasks running in order. False means fn was not queued.
bool RegionIndex::AfterQueuedWrites(std::function<void()> fn) {
  return common::threadpool::SubmitAsync(threads_.slot_writer, writer_, std::move(fn)) == 0;
}

}  // namespace zelbo::tolm::kv::qn::region
