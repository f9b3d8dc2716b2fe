/*
 * Reads, updates and deletes index entries of a region, and sets region capacities, by running
 * each request on the I/O worker that owns the region's slot. Reads run in place when the caller
 * is already on a worker and are posted otherwise; repairs are posted in either case and share one
 * path that finds the region before the actual step runs. Cache changes stay on that worker, while
 * database writes and removals go on to the general executor. A request with a completion keeps it
 * in shared ownership across each post, so a refused post can still answer with a shutdown error.
 */
#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "common/block_size.h"
#include "common/executor/executor.h"
#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

// ---- index reads and repairs ----

bool SlotService::PostGeneral(std::function<void()> fn) const {
  // An installed runner replaces the executor entirely. False means that fn will not run, and fn
  // is gone by then because it was moved in, so callers keep their completion elsewhere to answer
  // the refusal.
  if (runners_.post_general) return runners_.post_general(std::move(fn));
  common::Executor* general = threads_.general;
  return general != nullptr && general->DoExecute(__FILE__, __LINE__, std::move(fn));
}

namespace {

// A completion that a posted step and its refusal path share: whoever takes
// it first answers.
template <class Fn>
std::shared_ptr<Fn> Shared(Fn fn) {
  // Moving the completion straight into the posted lambda would lose it when the post is refused.
  // The shared pointer also keeps the lambda copyable, as std::function requires.
  return std::make_shared<Fn>(std::move(fn));
}

// The LBA range of a block-aligned byte range inside a region of `size`
// bytes: 0, or the code of the first check that fails.
int CheckIndexRange(int64_t offset, int64_t length, int64_t size) {
  // The order matters: the later checks rely on both values being non-negative and aligned. A
  // length of zero passes and gives an empty range.
  if (offset < 0 || length < 0) return -error::kErrorKvInvalidParameters;
  if (offset % common::BLOCK_SIZE != 0) return -error::kErrorSSOffsetUnaligned;
  if (length % common::BLOCK_SIZE != 0) return -error::kErrorSSLengthUnaligned;
  // The LBAs are 32 bits wide: a range past the region would wrap.
  if (offset >= size) return -error::kErrorSSOffsetOutOfRange;
  // Written as a subtraction because offset + length could overflow; the check before has made
  // size - offset positive. In a region of 10 blocks, offset 8 with length 3 fails as 3 > 2, and
  // length 2 passes.
  if (length > size - offset) return -error::kErrorSSLengthOutOfRange;
  // Only a region larger than the index can address gets here.
  if ((offset + length) / common::BLOCK_SIZE > (int64_t{1} << 32)) return -error::kErrorSSLengthOutOfRange;
  return 0;
}

}  // namespace

void SlotService::ReadIndex(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, int64_t length,
                            ReadIndexType type, std::function<void(int, ReadIndexResult)> complete,
                            std::chrono::steady_clock::time_point deadline) {
  // True on any I/O worker, not just the slot's own. On a wrong one nothing is forwarded: the
  // in-place read fails its region lookup and answers an error.
  if (scheduler::IoWorker::GetTlsIndex() >= 0) {
    return ReadIndexInplace(slot_sn, region_sn, version, offset, length, type, std::move(complete), deadline);
  }
  size_t worker = 0;
  // Off the workers an unknown slot is answered on the calling thread, before complete is moved
  // into the shared answer.
  if (!GetSlotIoWorker(slot_sn, &worker)) return complete(-error::kErrorSSSlotNotFound, ReadIndexResult{});
  auto answer = Shared(std::move(complete));
  if (!Post(worker, [this, slot_sn, region_sn, version, offset, length, type, answer, deadline] {
        ReadIndexInplace(slot_sn, region_sn, version, offset, length, type, std::move(*answer), deadline);
      })) {
    (*answer)(-error::kErrorKvShutdown, ReadIndexResult{});
  }
}

void SlotService::ReadIndexInplace(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, int64_t length,
                                   ReadIndexType type, std::function<void(int, ReadIndexResult)> complete,
                                   std::chrono::steady_clock::time_point deadline) {
  const int worker = scheduler::IoWorker::GetTlsIndex();
  TOLM_ASSERT(worker >= 0);
  perf::ThreadCounters* counters = perf::ThreadCounters::GetTlCounter();
  // The clock is read only when the counters will be recorded; start is not used otherwise.
  const bool timed = counters != nullptr && counters->logger_.enabled();
  const uint64_t start = timed ? common::PerfClock::FioNow() : 0;
  std::shared_ptr<region::Region> region;
  if (int rc = GetIoWorkerRegion(region_sn, slot_sn, static_cast<size_t>(worker), &region); rc != 0) {
    // The region is not on this worker. If the slot check has a complaint of its own, that code is
    // answered, since it names the cause more closely than the region lookup's.
    const int owner = CheckSlotWorker(slot_sn);
    return complete(owner != 0 ? owner : rc, ReadIndexResult{});
  }
  // This type hands the byte range to the region as it came, ahead of the range check below, which
  // covers only the other types.
  if (type == kReadIndexMeta) {
    region->ReadIndex(version, offset, length, std::move(complete), deadline);
    // Covers the time until the region's call returns, whether or not the read has been answered
    // by then.
    if (timed) counters->logger_.Record(perf::ThreadCounters::kInplaceCall, common::PerfClock::FioNow() - start);
    return;
  }
  if (int rc = CheckIndexRange(offset, length, region->get_region_size()); rc != 0) {
    return complete(rc, ReadIndexResult{});
  }
  if (region->region_index() == nullptr) return complete(-error::kErrorSSRegionNotReady, ReadIndexResult{});
  // Any other type reads no entries and gets just the block range. Offset 3 blocks with length 2
  // blocks gives start_lba 3 and end_lba 5.
  if (type != kReadIndexCacheMeta && type != kReadIndexDbMeta) {
    ReadIndexResult result;
    result.start_lba = static_cast<uint32_t>(offset / common::BLOCK_SIZE);
    // The end is exclusive and so may be 2^32, one more than 32 bits can hold; hence the wider
    // type.
    result.end_lba = static_cast<uint64_t>((offset + length) / common::BLOCK_SIZE);
    return complete(0, std::move(result));
  }
  // The same walk as the region's own read, in steps the worker's other
  // work runs between: a whole region's cache in one go held it 20 s.
  region->WalkIndex(
      type == kReadIndexCacheMeta ? region::Region::IndexWalk::kCache : region::Region::IndexWalk::kDatabase, version,
      static_cast<uint64_t>(offset / common::BLOCK_SIZE), static_cast<uint64_t>((offset + length) / common::BLOCK_SIZE),
      std::move(complete), deadline);
}

void SlotService::ReadIndexLimit(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, bool flush,
                                 int64_t limit,
                                 std::function<void(common::Error, std::shared_ptr<RegionIndexEntries>)> complete) {
  // The worker found here is passed on, so that the region is looked up on the thread that is
  // running.
  if (const int worker = scheduler::IoWorker::GetTlsIndex(); worker >= 0) {
    return ReadIndexLimitInplace(slot_sn, region_sn, version, offset, flush, limit, static_cast<size_t>(worker),
                                 std::move(complete));
  }
  size_t worker = 0;
  if (!GetSlotIoWorker(slot_sn, &worker)) return complete(common::Error(error::kErrorSSSlotNotFound), nullptr);
  auto answer = Shared(std::move(complete));
  if (!Post(worker, [this, slot_sn, region_sn, version, offset, flush, limit, worker, answer] {
        ReadIndexLimitInplace(slot_sn, region_sn, version, offset, flush, limit, worker, std::move(*answer));
      })) {
    (*answer)(common::Error(error::kErrorKvShutdown), nullptr);
  }
}

void SlotService::ReadIndexLimitInplace(
    int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, bool flush, int64_t limit, size_t worker,
    std::function<void(common::Error, std::shared_ptr<RegionIndexEntries>)> complete) {
  // The offset is checked before the region is looked up, so a bad offset on an unknown region
  // answers the offset error. It is not compared with the region's size.
  if (offset < 0) return complete(common::Error(error::kErrorKvInvalidParameters), nullptr);
  if (offset % common::BLOCK_SIZE != 0) return complete(common::Error(error::kErrorSSOffsetUnaligned), nullptr);
  std::shared_ptr<region::Region> region;
  if (int rc = GetIoWorkerRegion(region_sn, slot_sn, worker, &region); rc != 0) {
    const int owner = CheckSlotWorker(slot_sn);
    return complete(common::Error(owner != 0 ? owner : rc), nullptr);
  }
  // The LBAs are 32 bits wide: an offset past them would wrap to the start.
  if (offset / common::BLOCK_SIZE > std::numeric_limits<uint32_t>::max()) {
    return complete(common::Error(error::kErrorSSOffsetOutOfRange), nullptr);
  }
  region::RegionIndex* index = region->region_index();
  if (index == nullptr) return complete(common::Error(error::kErrorSSRegionNotReady), nullptr);
  // From here the index owns the completion and answers it.
  index->QueryDataIndexLimit(version, static_cast<uint32_t>(offset / common::BLOCK_SIZE), limit, flush,
                             std::move(complete));
}

// The common path of the repairs. It runs step on the slot's worker with a region whose index
// exists, and passes it the completion, which step must then answer on each of its paths. The two
// names only tell the callers apart in the log.
void SlotService::PostRepair(
    const char* name, const char* worker_name, int64_t region_sn, int32_t slot_sn,
    std::function<void(const std::shared_ptr<region::Region>&, std::function<void(common::Error)>)> step,
    std::function<void(common::Error)> complete) {
  size_t worker = 0;
  // Callers may pass on the result of a failed slot lookup, so numbers below 1 are turned away
  // here too.
  if (slot_sn < 1 || !GetSlotIoWorker(slot_sn, &worker)) {
    TLOG_ERROR(slot_logger, "{} iowork error, region_sn={}, slot_sn={}, error=not found iowork", worker_name, region_sn,
               slot_sn);
    return complete(common::Error(error::kErrorSSSlotNotFound));
  }
  auto answer = Shared(std::move(complete));
  auto run = [this, name, region_sn, slot_sn, worker, step = std::move(step), answer] {
    std::shared_ptr<region::Region> region;
    const int rc = GetIoWorkerRegion(region_sn, slot_sn, worker, &region);
    // rc is tested first because region is only set when the lookup succeeds. A missing index
    // gives the same answer as a missing region; in the log it is the case with status=0.
    if (rc != 0 || region->region_index() == nullptr) {
      TLOG_ERROR(slot_logger, "{}, get region error, region_sn={}, slot_sn={}, status={}", name, region_sn, slot_sn,
                 rc);
      return (*answer)(common::Error(error::kErrorSSRegionNotFound));
    }
    // The completion is moved out: after this line only step can answer.
    step(region, std::move(*answer));
  };
  if (!Post(worker, std::move(run))) (*answer)(common::Error(error::kErrorKvShutdown));
}

void SlotService::UpdateIndex(int64_t region_sn, int64_t offset, int64_t version, uint64_t chunk_id, uint32_t chunk_lba,
                              UpdateIndexType type, std::function<void(common::Error)> complete) {
  std::weak_ptr<const SlotService> weak = weak_from_this();
  // weak_from_this is empty for a service that no shared_ptr owns, such as one on the stack.
  // Without this flag such a service would look destroyed to the later check, and each database
  // write would be refused.
  const bool tracked = !weak.expired();
  auto step = [this, weak, tracked, region_sn, offset, version, chunk_id, chunk_lba, type](
                  const std::shared_ptr<region::Region>& region, std::function<void(common::Error)> done) {
    // The arguments are checked on the worker, once the region is known, so an unknown region is
    // reported ahead of a bad argument.
    if (version < 0 || chunk_id == 0 || offset < 0) return done(common::Error(error::kErrorKvInvalidParameters));
    if (offset % common::BLOCK_SIZE != 0) return done(common::Error(error::kErrorSSOffsetUnaligned));
    // An entry past the region's end would name a block no read can reach.
    if (offset >= region->get_region_size()) return done(common::Error(error::kErrorSSOffsetOutOfRange));
    const uint32_t lba = static_cast<uint32_t>(offset / common::BLOCK_SIZE);
    region::PointBlocks entry;
    // A set of one entry, keyed by block and version, which the cache update below takes as its
    // input.
    slotdbpb::RegionBlock& block = entry[{lba, version}];
    block.mutable_chunk()->set_chunk_id(chunk_id);
    block.mutable_chunk()->set_chunk_lba(chunk_lba);
    // The cache alone is done at once, since this code already runs on the owning worker.
    if (type == kUpdateIndexCacheMeta) {
      region->region_index()->UpdateCache(version, entry);
      return done(common::Error());
    }
    // Refuses an unknown type before anything is written.
    if (type != kUpdateIndexMeta && type != kUpdateIndexDbMeta) {
      return done(common::Error(error::kErrorKvInvalidParameters));
    }
    auto answer = Shared(std::move(done));
    // A reference of its own keeps the index alive if the region is closed while the write waits
    // in the general executor.
    std::shared_ptr<region::RegionIndex> index = region->core()->index;
    // Read here, while still on the worker; the general thread that runs the write has no such
    // index to ask for.
    const size_t worker = static_cast<size_t>(scheduler::IoWorker::GetTlsIndex());
    auto write = [weak, tracked, index, worker, lba, version, chunk_id, chunk_lba, region_sn, type, entry, answer] {
      // The service may have gone while the write was queued. The write is then dropped and
      // answered as a closed region.
      if (tracked && weak.expired()) return (*answer)(common::Error(error::kErrorSSRegionClosed));
      const common::Error err = index->UpdateDataIndex(lba, version, chunk_id, chunk_lba);
      // A failed database write ends the update here, so the cache never gets an entry that the
      // database refused.
      if (!err.ok()) {
        TLOG_ERROR(slot_logger, "update data index err,region_sn={}, version={}, err={}", region_sn, version, err);
        return (*answer)(err);
      }
      if (type != kUpdateIndexMeta) return (*answer)(common::Error());
      // The slot's index cache belongs to the worker: the cache step goes
      // back there, after the database write.
      scheduler::Scheduler* s = region::WorkerScheduler();
      // Captures the index and not the service, so it does not depend on the service living on. A
      // missing scheduler is handled like a refusal: the caller gets a shutdown error although the
      // database write has already been made.
      if (s == nullptr || !s->Schedule(worker, __FILE__, __LINE__, [index, version, entry, answer] {
            index->UpdateCache(version, entry);
            (*answer)(common::Error());
          })) {
        TLOG_ERROR(slot_logger, "update data index: worker={} refused the cache step, region_sn={}", worker, region_sn);
        (*answer)(common::Error(error::kErrorKvShutdown));
      }
    };
    if (!PostGeneral(std::move(write))) (*answer)(common::Error(error::kErrorKvShutdown));
  };
  PostRepair("UpdateIndex", "UpdateIndex get", region_sn, GetRegionSlot(region_sn), std::move(step),
             std::move(complete));
}

namespace {

// Collects the two removals of a kDeleteIndexMeta and answers once, after
// both: the database's error first, since the console keeps the first answer.
class DeleteAnswer {
 public:
  explicit DeleteAnswer(std::function<void(common::Error)> done) : done_(std::move(done)) {}
  // Cache and Database must each be called exactly once. They may come in either order and from
  // different threads.
  void Cache(const common::Error& err) { End(&cache_, err); }
  void Database(const common::Error& err) { End(&database_, err); }

 private:
  void End(common::Error* slot, const common::Error& err) {
    std::function<void(common::Error)> done;
    common::Error result;
    {
      common::MutexLock l(mu_);
      *slot = err;
      // The first of the two calls takes the count from 2 to 1 and leaves; the second reaches 0
      // and answers.
      if (--pending_ > 0) return;
      // If only the cache removal failed, its error is the answer; if both failed, the database's
      // is.
      result = database_.ok() ? cache_ : database_;
      done = std::move(done_);
    }
    // Called after the lock is released, so the completion never runs with mu_ held.
    done(result);
  }

  common::Mutex mu_;
  int pending_ GUARDED_BY(mu_) = 2;
  common::Error cache_ GUARDED_BY(mu_);
  common::Error database_ GUARDED_BY(mu_);
  std::function<void(common::Error)> done_;  // guarded by mu_
};

}  // namespace

void SlotService::DeleteIndex(int64_t region_sn, IndexEntrySelector entries, DeleteIndexType type,
                              std::function<void(common::Error)> complete) {
  std::weak_ptr<const SlotService> weak = weak_from_this();
  const bool tracked = !weak.expired();
  auto step = [this, weak, tracked, entries = std::move(entries), type](const std::shared_ptr<region::Region>& region,
                                                                        std::function<void(common::Error)> done) {
    region::RegionIndex* index = region->region_index();
    // Taking entries by reference is enough here, as this lambda is only called while step runs.
    // The posted lambda inside makes its own copy, along with a reference to the region that keeps
    // the index alive until the removal.
    auto remove_stored = [this, weak, tracked, region, &entries](std::function<void(common::Error)> end) {
      auto answer = Shared(std::move(end));
      auto run = [weak, tracked, region, entries, answer] {
        if (tracked && weak.expired()) return (*answer)(common::Error(error::kErrorSSRegionClosed));
        region->region_index()->DeleteDataIndex(entries, [answer](const common::Error& err) { (*answer)(err); });
      };
      if (!PostGeneral(std::move(run))) (*answer)(common::Error(error::kErrorKvShutdown));
    };
    switch (type) {
      // Both removals are started without waiting for each other: a failure in the cache does not
      // hold back the database, and the joint answer comes after the second one ends.
      case kDeleteIndexMeta: {
        auto both = std::make_shared<DeleteAnswer>(std::move(done));
        index->DelCache(entries, [both](common::Error err) { both->Cache(err); });
        remove_stored([both](common::Error err) { both->Database(err); });
        return;
      }
      case kDeleteIndexCacheMeta:
        return index->DelCache(entries, std::move(done));
      case kDeleteIndexDbMeta:
        return remove_stored(std::move(done));
    }
    // Only a type outside the three cases gets here, and for it done has not been moved from.
    done(common::Error(error::kErrorKvInvalidParameters));
  };
  PostRepair("DeleteIndex", "DeleteIndex get", region_sn, GetRegionSlot(region_sn), std::move(step),
             std::move(complete));
}

void SlotService::DelCache(int64_t region_sn, IndexEntrySelector entries, std::function<void(common::Error)> complete) {
  const int32_t slot_sn = GetRegionSlot(region_sn);
  // PostRepair would refuse this slot number as well; checking here logs the failed slot lookup
  // under this call's own name.
  if (slot_sn < 1) {
    TLOG_ERROR(slot_logger, "DelCacheMeta, get region slot error, sn={}", region_sn);
    return complete(common::Error(error::kErrorSSSlotNotFound));
  }
  auto step = [entries = std::move(entries)](const std::shared_ptr<region::Region>& region,
                                             std::function<void(common::Error)> done) {
    // The index needs no null check, because PostRepair has already refused a region without one.
    // Stored entries stay.
    region->region_index()->DelCache(entries, std::move(done));
  };
  PostRepair("DelCacheMeta", "DelCacheMeta get", region_sn, slot_sn, std::move(step), std::move(complete));
}

// The slot number comes from the caller here and is not looked up from the region. If the region
// is not in that slot, the lookup on the worker fails and the answer is region not found.
void SlotService::InvalidRegionCache(int64_t region_sn, int32_t slot_sn, std::function<void(common::Error)> complete) {
  auto step = [](const std::shared_ptr<region::Region>& region, std::function<void(common::Error)> done) {
    region->region_index()->InvalidRegionCache(std::move(done));
  };
  PostRepair("invalid region cache", "invalid region cache", region_sn, slot_sn, std::move(step), std::move(complete));
}

// Sends a setting to the slot's worker without reporting back. An unknown slot, a refused post or
// a region that is gone when the step runs all drop the setting silently. apply is copied into the
// step, so it must hold its values and not references to the caller's.
template <class Apply>
void SlotService::PostRegionSetting(int slot_sn, int64_t region_sn, Apply apply) {
  size_t worker = 0;
  if (!GetSlotIoWorker(slot_sn, &worker)) return;
  (void)Post(worker, [this, slot_sn, region_sn, worker, apply]() {
    std::shared_ptr<region::Region> region;
    if (GetIoWorkerRegion(region_sn, slot_sn, worker, &region) == 0) apply(*region);
  });
}

// Returns before the value is set: a caller that reads the capacity straight afterwards may still
// see the old one.
void SlotService::SetRegionCapacity(int slot_sn, int64_t region_sn, uint64_t capacity) {
  PostRegionSetting(slot_sn, region_sn, [capacity](region::Region& r) { r.SetValidCapacity(capacity); });
}

void SlotService::SetRegionCapacityWithoutSnap(int slot_sn, int64_t region_sn, uint64_t capacity) {
  PostRegionSetting(slot_sn, region_sn, [capacity](region::Region& r) { r.SetCapacityWithoutSnap(capacity); });
}

}  // namespace zelbo::tolm::kv::qn
