// RegionIndex lookups: LBA ranges in the write-cache layers, range queries
// through the write cache, the block-index cache and one slot-database read,
// limited reads of the slot database, entries by chunk, and the extent of a
// version.
#include <limits>
#include <memory>
#include <utility>

#include "common/block_size.h"
#include "common/executor/executor.h"
#include "common/perf_clock/perf_clock.h"
#include "common/recycled.h"
#include "common/thread_pool/pool.h"
#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

namespace {

// Posts to the general executor (the region environment's, when it names
// one); false when it refused (at shutdown).
bool PostToExecutor(const std::shared_ptr<const RegionEnv>& env, common::Executor* executor, std::string_view site,
                    int line, std::function<void()>&& fn) {
  // When the environment names a runner, its answer is final: a refusal there does not fall back
  // to the executor. fn is moved away in both branches, so callers that must answer after a
  // refusal keep their callback outside the task.
  if (env && env->run_general) return env->run_general(std::move(fn));
  return executor != nullptr && executor->DoExecute(site, line, std::move(fn));
}

// Start of a read's latency sample; 0 when nobody records it.
uint64_t ReadStart(const std::shared_ptr<perf::SlotCounters>& counters) {
  return counters && counters->read_logger.enabled() ? common::PerfClock::FioNow() : 0;
}

void RecordRead(const std::shared_ptr<perf::SlotCounters>& counters, int point, uint64_t start) {
  // A zero start means recording was off when the read began. Without this test, recording
  // switched on midway would log the whole clock value as one latency.
  if (!counters || !counters->read_logger.enabled() || start == 0) return;
  const uint64_t now = common::PerfClock::FioNow();
  // The clock values are unsigned, so a start later than now would wrap to a huge latency; it is
  // recorded as 0 instead.
  counters->read_logger.Record(point, now > start ? now - start : 0);
}

// Holds a limited read's callback across the flush it waits for. The flush
// drops its waiters when the index goes away; the peer still expects one
// answer, so a callback never taken is answered "region closed" on the
// worker when the last holder lets go.
class LimitAnswer {
 public:
  // The worker key is copied in because the index may be gone by the time the destructor needs it.
  LimitAnswer(uint64_t io_worker, RegionIndex::LimitCallback callback)
      : io_worker_(io_worker), callback_(std::move(callback)) {}
  LimitAnswer(const LimitAnswer&) = delete;
  LimitAnswer& operator=(const LimitAnswer&) = delete;
  ~LimitAnswer() {
    if (!callback_) return;
    // Schedule gets a copy of this closure, so the original can still be called below when the
    // worker refuses. Its captures do not refer to this object, which is gone by the time the
    // worker runs it.
    auto answer = [callback = std::move(callback_)] { callback(common::Error(error::kErrorSSRegionClosed), nullptr); };
    scheduler::Scheduler* s = region::WorkerScheduler();
    if (s != nullptr && s->Schedule(io_worker_, __FILE__, __LINE__, answer)) return;
    answer();  // no worker any more: answer here rather than never
  }

  // The exchange leaves callback_ null, which the destructor reads as "already answered". Whoever
  // takes a callback owes the answer from then on.
  RegionIndex::LimitCallback Take() { return std::exchange(callback_, nullptr); }

 private:
  const uint64_t io_worker_;
  RegionIndex::LimitCallback callback_;
};

}  // namespace

// ---------------------------------------------------------- LBA ranges

uint32_t RegionIndex::QueryIndexPoint(const Point& point, uint32_t lba, int64_t version, uint32_t count,
                                      object::VersionBlocks* version_blocks) const {
  // The layer's map is ordered by (LBA, version), and the walk goes backwards from the end of the
  // range, so the first fitting version met for an LBA is its newest. For lba=10, count=3,
  // version=5 over (10,4), (11,3), (11,5), (11,7), (13,2): 13 is not below the limit, (11,7) is
  // too new, (11,5) is taken, (11,3) is passed over, and (10,4) is taken.
  TOLM_ASSERT(point);
  // The range must stay inside the 32-bit LBA space; the region refuses
  // larger ones before they get here.
  TOLM_ASSERT(static_cast<uint64_t>(lba) + count <= (uint64_t{1} << 32));
  const LayerBlocks& blocks = point->blocks;
  uint32_t added = 0;
  if (count == 0) return added;
  // Kept in 64 bits because a range may end at exactly 2^32. Cast to 32 bits that end becomes 0,
  // and the search would start at the front of the map and find nothing, hence the separate start
  // at blocks.end() below.
  const uint64_t end = static_cast<uint64_t>(lba) + count;
  // An LBA passed before `limit` already had its newest fitting entry taken.
  uint64_t limit = end;
  auto it = end > std::numeric_limits<uint32_t>::max()
                ? blocks.end()
                : blocks.lower_bound(BlockKey{static_cast<uint32_t>(end), version});
  while (it != blocks.begin()) {
    --it;
    const uint32_t l = it->first.first;
    const int64_t v = it->first.second;
    if (l < lba) break;
    const LayerBlock& b = it->second;
    if (b.has_chunk()) {
      TLOG_DEBUG(slot_logger, "write cache iter: lba={} version={} chunk={{id: {}, lba: {}}}", l, v, b.chunk_id(),
                 b.chunk_lba());
    }
    if (l < limit && v <= version) {
      if (b.has_chunk()) {
        TLOG_DEBUG(slot_logger, "write cache insert: lba={} version={} chunk={{id: {}, lba: {}}}", l, v, b.chunk_id(),
                   b.chunk_lba());
      }
      // emplace leaves an LBA that is already in the map as it is, so an entry from a layer asked
      // earlier wins over this one. `added` counts just the LBAs that this layer contributed.
      if (version_blocks->emplace(l, std::make_pair(v, b.ToBlock())).second) {
        ++added;
        // The size covers what earlier layers put in as well, so the walk stops as soon as the
        // whole range is known. The assertion holds only if the caller's map has no LBA from
        // outside the range.
        if (version_blocks->size() >= count) {
          TOLM_ASSERT(version_blocks->size() == count);
          return added;
        }
      }
      // Lowered even when emplace kept an earlier layer's entry: the older versions of this LBA
      // further down need no look either.
      limit = l;
    }
  }
  return added;
}

// The mutable layer is asked first and then the immutable ones from the front, and the first layer
// to name an LBA wins. That gives the newest entry only while the deque is kept newest first. The
// return value is the size of the map, not the number of entries this call added.
uint32_t RegionIndex::QueryIndex(uint32_t lba, int64_t version, uint32_t count, object::VersionBlocks* version_blocks) {
  TLOG_DEBUG(slot_logger, "lba={}, version={}, count={}", lba, version, count);
  if (data_index_cache_) {
    QueryIndexPoint(data_index_cache_, lba, version, count, version_blocks);
    if (version_blocks->size() >= count) {
      TOLM_ASSERT(version_blocks->size() == count);
      return static_cast<uint32_t>(version_blocks->size());
    }
  }
  for (const Point& point : immutable_index_) {
    QueryIndexPoint(point, lba, version, count, version_blocks);
    if (version_blocks->size() >= count) {
      TOLM_ASSERT(version_blocks->size() == count);
      return static_cast<uint32_t>(version_blocks->size());
    }
  }
  return static_cast<uint32_t>(version_blocks->size());
}

// ------------------------------------------------------- range queries

namespace {

bool StatsEnabled(const std::shared_ptr<perf::SlotCounters>& counters) {
  return counters && counters->read_logger.enabled();
}

// Adds a query's hit counts (whenever there are counters) and its latency
// (while they are enabled) when the query returns.
class QueryStats {
 public:
  // A start of 0 means recording was off when the query began; the destructor then adds the hit
  // counts but records no latency.
  explicit QueryStats(const std::shared_ptr<perf::SlotCounters>& counters)
      : counters_(counters.get()), start_(StatsEnabled(counters) ? common::PerfClock::FioNow() : 0) {}
  QueryStats(const QueryStats&) = delete;
  QueryStats& operator=(const QueryStats&) = delete;
  ~QueryStats() {
    if (counters_ == nullptr) return;
    counters_->read_counters.buffer_hits.Add(buffer_hints);
    counters_->read_counters.cache_hits.Add(cache_hints);
    counters_->read_counters.cache_misses.Add(cache_misses);
    if (start_ != 0 && counters_->read_logger.enabled()) {
      const uint64_t now = common::PerfClock::FioNow();
      counters_->read_logger.Record(perf::kReadPointCache, now > start_ ? now - start_ : 0);
    }
  }

  // Counts of LBAs, not of queries. The query fills them as it goes, so one that returns early
  // adds 0 for the stages it did not reach.
  uint32_t buffer_hints = 0;
  uint32_t cache_hints = 0;
  uint32_t cache_misses = 0;

 private:
  // Not an owner: the shared pointer given to the constructor must outlive this object. In
  // QueryCachedParts that is the index's own member.
  perf::SlotCounters* const counters_;
  const uint64_t start_;
};

// The database part of one query, any thread: the span the write cache and
// the block-index cache left open is read into the map that holds what they
// found (their entries stay: newer sources win), then the whole is checked.
// `below`, when set: write-cache entries the span covers that answer only
// where the database holds nothing newer for their LBAs.
// What TakeBelowCopied took out answers where the database holds nothing
// newer for its LBAs.
void KeepNewerOfBelow(const object::VersionBlocks* below, object::VersionBlocks* found) {
  // A null map means that nothing was taken out, which is the usual case for an index without a
  // copied version.
  if (below == nullptr) return;
  for (const auto& [l, entry] : *below) {
    auto it = found->find(l);
    // The comparison is strict, so on equal versions the database's entry stays. With LBA 8 at
    // version 3 in `below`, a stored version 5 is kept, while a stored version 2, or none, gives
    // way to 3.
    if (it == found->end() || it->second.first < entry.first) found->insert_or_assign(l, entry);
  }
}

// The LBAs TakeBelowCopied took out are left to the database.
void DropBelowLbas(const object::VersionBlocks* below, object::VersionBlocks* found) {
  if (below == nullptr) return;
  // An entry from the block-index cache may still sit at such an LBA. Left there, it would count
  // as found, and the span worked out next could leave the LBA out, so the newer stored entry
  // would be missed.
  for (const auto& entry : *below) found->erase(entry.first);
}

common::Error ReadQuerySpan(const std::shared_ptr<IndexBackend>& backend, int64_t region_sn, int64_t version,
                            uint32_t lba, uint32_t count, uint32_t read_lba, uint32_t read_count, bool fill_blanks,
                            object::VersionBlocks* found, int64_t* newest_stored, const object::VersionBlocks* below) {
  const uint64_t start = common::PerfClock::FioNow();
  // Empty here: these reads pass no versions to the filter, unlike RangeDataIndexBypassCache,
  // which hands over a copy of the index's own.
  VersionFilter filter;
  common::Error err = backend->ReadBlockIndex(read_lba, version, read_count, filter, found, newest_stored);
  // Merged before the check, so that the check sees these entries too and a blank goes only to an
  // LBA that no source knew.
  if (err.ok()) KeepNewerOfBelow(below, found);
  // The check spans the whole query (lba, count), not just the part read from the database,
  // because `found` also holds what the caches gave.
  if (err.ok()) err = CheckStoredVersionBlocks(region_sn, lba, count, found, fill_blanks);
  const uint64_t took = common::PerfClock::FioNow() - start;
  // The clock counts nanoseconds, so the warning starts at one second; a read that took
  // 1,500,000,000 is logged as 1500 ms.
  if (took > 999999999ULL) {
    TLOG_WARN(slot_logger, "slow db query {} ms: region={} version={} offset={} length={}.", took / 1000000, region_sn,
              version, static_cast<uint64_t>(lba) * common::BLOCK_SIZE,
              static_cast<uint64_t>(count) * common::BLOCK_SIZE);
  }
  return err;
}

}  // namespace

// Completes a result that must cover its whole range, and holds the process to that with hard
// checks. Missing LBAs get a blank block at version 0: for start 10 and count 4 with just 12
// found, blanks go in at 10, 11 and 13. Data read from the database passes through
// CheckStoredVersionBlocks first, which turns bad entries into an error.
void CheckVersionBlocks(uint32_t start_lba, uint32_t lba_count, object::VersionBlocks* blocks) {
  TOLM_ASSERT(lba_count > 0 && blocks);
  // An empty map stays empty and gets no blanks, so callers must take "nothing found" as an empty
  // result rather than as a range of blanks.
  if (blocks->empty()) return;
  const slotdbpb::RegionBlock& lba_block = blocks->begin()->second.second;
  if (lba_block.has_chunk() && lba_block.chunk().chunk_id() == 0) {
    TLOG_WARN(slot_logger, "source={}", slotdbpb::RegionBlock_Chunk_Source_Name(lba_block.chunk().source()));
    TOLM_CHECK_GT(lba_block.chunk().chunk_id(), 0u);
  }
  if (blocks->size() < lba_count) {
    const uint64_t end = static_cast<uint64_t>(start_lba) + lba_count;
    // The counter is 64 bits wide because `end` may be 2^32; a 32-bit one would wrap to 0 and
    // never reach it. LBAs that were found keep their entries, since try_emplace does nothing for
    // an existing key.
    for (uint64_t l = start_lba; l < end; ++l) {
      slotdbpb::RegionBlock blank;
      blank.mutable_blank();
      blocks->try_emplace(static_cast<uint32_t>(l), 0, std::move(blank));
    }
  }
  // An entry outside the range would make the size too large even after filling, which is why
  // stored entries have their range tested beforehand.
  TOLM_CHECK_EQ(blocks->size(), static_cast<size_t>(lba_count));
}

// Looks at each entry for an LBA outside the range or a chunk id of 0 and reports it as an error.
// Once the loop has passed, the hard checks in CheckVersionBlocks cannot trip: the first entry's
// id is not 0, and with each key in range, filling brings the size to exactly lba_count. Without
// fill_blanks the holes stay holes.
common::Error CheckStoredVersionBlocks(int64_t region_sn, uint32_t start_lba, uint32_t lba_count,
                                       object::VersionBlocks* blocks, bool fill_blanks) {
  TOLM_ASSERT(lba_count > 0 && blocks);
  const uint64_t end = static_cast<uint64_t>(start_lba) + lba_count;
  for (const auto& [lba, entry] : *blocks) {
    if (lba < start_lba || lba >= end) {
      TLOG_ERROR(slot_logger, "region={} lba={} version={}: index entry outside the asked range [{}, {})", region_sn,
                 lba, entry.first, start_lba, end);
      return common::Error(error::kErrorSSBadRegionIndexValue);
    }
    if (entry.second.has_chunk() && entry.second.chunk().chunk_id() == 0) {
      TLOG_ERROR(slot_logger, "region={} lba={} version={}: index entry with chunk id 0, source={}", region_sn, lba,
                 entry.first, slotdbpb::RegionBlock_Chunk_Source_Name(entry.second.chunk().source()));
      return common::Error(error::kErrorSSBadRegionIndexValue);
    }
  }
  if (fill_blanks) CheckVersionBlocks(start_lba, lba_count, blocks);
  return common::Error();
}

// Wraps the callback for callers with no use for the cache-fill advice. The explicit FillQueryDone
// type is what selects the other overload.
void RegionIndex::QueryDataIndex(int64_t version, uint32_t lba, uint32_t count, bool bypass_cache, QueryDone callback,
                                 bool fill_blanks) {
  QueryDataIndex(
      version, lba, count, bypass_cache,
      FillQueryDone([callback = std::move(callback)](common::Error err, IndexPtr blocks, bool partial,
                                                     const CacheFill& /*fill*/) { callback(err, blocks, partial); }),
      fill_blanks);
}

// The answer comes in one of two ways. If the write cache and the block-index cache cover the
// range, the callback runs before this returns, with `partial` false. Otherwise a slot I/O task
// reads the open span, and the callback runs on the I/O worker with `partial` true. Callers must
// therefore cope with being called back from inside this call.
void RegionIndex::QueryDataIndex(int64_t version, uint32_t lba, uint32_t count, bool bypass_cache,
                                 FillQueryDone callback, bool fill_blanks) {
  // One per read: its storage (count and map together) is the thread's
  // recycled one.
  auto result = std::allocate_shared<object::VersionBlocks>(common::RecycledAllocator<object::VersionBlocks>());
  uint32_t read_lba = 0;
  uint32_t read_count = 0;
  std::shared_ptr<object::VersionBlocks> below;
  if (!QueryCachedParts(version, lba, count, bypass_cache, fill_blanks, result.get(), &read_lba, &read_count, &below)) {
    callback(common::Error(), std::move(result), false, CacheFill());
    return;
  }
  // The members the task needs are copied into locals, so the task does not touch the index from
  // the I/O thread and does not keep it alive.
  const uint64_t worker_key = io_worker_;
  const int64_t region_sn = region_sn_;
  std::shared_ptr<IndexBackend> backend = backend_;
  const std::shared_ptr<perf::SlotCounters> counters = slot_counters_;
  const uint64_t submit_ns = StatsEnabled(counters) ? common::PerfClock::FioNow() : 0;
  // A drop of the region's cache after this point may have been for
  // entries the database read below predates (a version copy's last
  // batch): its answer is then kept out of the cache.
  const uint64_t drops = cache_drops_.load(std::memory_order_acquire);
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  // Shared with the task: a refused hand-over still answers, once.
  auto answer = std::make_shared<FillQueryDone>(std::move(callback));
  // `result` already holds the cached entries and is shared with the task. After the hand-over the
  // task fills it, so this thread must not read it unless the submit was refused.
  auto task = [backend = std::move(backend), version, lba, count, read_lba, read_count, fill_blanks, result,
               below = std::move(below), answer, worker_key, region_sn, counters, submit_ns, drops, weak] {
    int64_t newest = 0;
    const common::Error err = ReadQuerySpan(backend, region_sn, version, lba, count, read_lba, read_count, fill_blanks,
                                            result.get(), &newest, below.get());
    auto done = [err, result, newest, answer, counters, submit_ns, drops, weak] {
      // The sample runs from the submit to this point on the worker, so it includes the time spent
      // in both queues as well as the read itself.
      if (submit_ns != 0 && StatsEnabled(counters)) {
        const uint64_t now = common::PerfClock::FioNow();
        counters->read_logger.Record(perf::kReadPointDb, now > submit_ns ? now - submit_ns : 0);
      }
      CacheFill fill;
      fill.newest_stored = newest;
      std::shared_ptr<RegionIndex> self = weak.lock();
      // An unchanged count shows that no drop came between the submit and this answer. If the
      // count was 3 then and is 4 now, the blocks still go to the caller, but with `allowed`
      // false. An index that is gone gives false as well.
      fill.allowed = self && self->cache_drops_.load(std::memory_order_acquire) == drops;
      // Moved out of the shared holder, so that whatever the callback captured is released here on
      // the worker and not with the last copy of the task.
      FillQueryDone callback = std::move(*answer);
      callback(err, result, true, fill);
    };
    scheduler::Scheduler* s = region::WorkerScheduler();
    if (s == nullptr || !s->Schedule(worker_key, __FILE__, __LINE__, std::move(done))) {
      TLOG_LIMIT(slot_logger, warning, 1, 1, "region={} worker={} refused an index query answer", region_sn,
                 worker_key);
    }
  };
  if (common::threadpool::SubmitAsync(threads_.slot_io, std::move(task)) != 0) {
    // Refused (shutting down): the caller still gets its one answer.
    TLOG_LIMIT(slot_logger, warning, 1, 1, "region={} slot I/O executor refused an index query", region_sn_);
    FillQueryDone callback = std::move(*answer);
    callback(common::Error(error::kErrorKvShutdown), result, true, CacheFill{false, 0});
  }
}

// The same query as above, but the caller runs the database read itself. A null return means
// `result` is complete. Otherwise the returned function must be given a map that holds what
// `result` has now, since it adds to those entries and checks the whole range. It keeps the
// backend but not the index, and it writes through `newest_stored`, which must still exist when it
// runs.
RegionIndex::ReadFromDB RegionIndex::QueryDataIndexParts(int64_t version, uint32_t lba, uint32_t count,
                                                         bool bypass_cache, bool fill_blanks,
                                                         object::VersionBlocks* result, int64_t* newest_stored,
                                                         ReadAhead* ahead) {
  uint32_t read_lba = 0;
  uint32_t read_count = 0;
  std::shared_ptr<object::VersionBlocks> below;
  if (!QueryCachedParts(version, lba, count, bypass_cache, fill_blanks, result, &read_lba, &read_count, &below,
                        ahead)) {
    return nullptr;
  }
  return [backend = backend_, region_sn = region_sn_, version, lba, count, read_lba, read_count, fill_blanks,
          newest_stored, below = std::move(below)](object::VersionBlocks* found) {
    return ReadQuerySpan(backend, region_sn, version, lba, count, read_lba, read_count, fill_blanks, found,
                         newest_stored, below.get());
  };
}

// Gathers what memory knows, write cache first and block-index cache second, and returns true when
// the database must fill the rest. read_lba and read_count stay untouched if the write cache alone
// answers, and below_out is set just when the return is true.
bool RegionIndex::QueryCachedParts(int64_t version, uint32_t lba, uint32_t count, bool bypass_cache, bool fill_blanks,
                                   object::VersionBlocks* result, uint32_t* read_lba, uint32_t* read_count,
                                   std::shared_ptr<object::VersionBlocks>* below_out, ReadAhead* ahead) {
  QueryStats stats(slot_counters_);
  if (ahead != nullptr) {
    // The swap uses up what was looked up ahead, so a ReadAhead serves one query. It must have
    // been made for the same version and range, as nothing here compares them.
    result->swap(ahead->own);
  } else {
    QueryIndex(lba, version, count, result);
  }
  std::shared_ptr<object::VersionBlocks> below = TakeBelowCopied(version, result);
  // Counted after TakeBelowCopied, so entries that still need the database's word are not booked
  // as write-cache hits.
  stats.buffer_hints = static_cast<uint32_t>(result->size());
  if (result->size() == count) {
    TOLM_ASSERT(result->begin()->first == lba);
    TLOG_DEBUG(slot_logger, "region={} version={} lba={} count={}: write_cache_hints all", region_sn_, version, lba,
               count);
    CheckVersionBlocks(lba, count, result);
    return false;
  }
  TLOG_DEBUG(slot_logger, "region={} version={} lba={} count={}: write_cache_hints={}", region_sn_, version, lba, count,
             stats.buffer_hints);
  if (!bypass_cache) {
    object::VersionBlocks cached;
    if (ahead != nullptr) {
      cached.swap(ahead->cached);
    } else {
      backend_->QueryCacheBlockIndex(lba, version, count, &cached);
    }
    TLOG_DEBUG(slot_logger, "region={} version={} lba={} count={}: cache returned {}", region_sn_, version, lba, count,
               cached.size());
    TLOG_DEBUG(slot_logger, "region={} version={} lba={} count={}: merge cache begin.", region_sn_, version, lba,
               count);
    // Assigning over the cached entries lets the write cache win on a shared LBA. The merged map
    // then goes back into `result`.
    for (auto& [l, entry] : *result) cached.insert_or_assign(l, std::move(entry));
    result->swap(cached);
    DropBelowLbas(below.get(), result);
    TLOG_DEBUG(slot_logger, "region={} version={} lba={} count={}: merge cache end.", region_sn_, version, lba, count);
    // With 3 entries from the write cache and 4 from the block-index cache, one of them on a
    // shared LBA, the merged size is 6: the cache is credited with 3. For a count of 8 the misses
    // below come to 2.
    stats.cache_hints = static_cast<uint32_t>(result->size()) - stats.buffer_hints;
  }
  if (result->size() < count) stats.cache_misses = count - static_cast<uint32_t>(result->size());
  *read_count = object::CalcToReadBack(lba, count, *result, read_lba);
  TLOG_DEBUG(slot_logger, "CalcToReadBack lba={}, count={}, read_lba={}, read_count={}", lba, count, *read_lba,
             *read_count);
  // Nothing is left to read, so this path does the blank filling itself; when a read follows,
  // ReadQuerySpan does it afterwards.
  if (*read_count == 0) {
    TLOG_DEBUG(slot_logger, "region={} version={} lba={} count={}: cache_hints all", region_sn_, version, lba, count);
    if (fill_blanks) CheckVersionBlocks(lba, count, result);
    return false;
  }
  *below_out = std::move(below);
  return true;
}

// Moves entries older than copied_above_ out of `found`, because the database may hold a newer one
// that the query should see. With copied_above_ at 5 and a query at version 7, an entry at version
// 6 stays, while one at version 3 goes out, as versions 5 to 7 may be stored for its LBA. Null
// means nothing was taken.
std::shared_ptr<object::VersionBlocks> RegionIndex::TakeBelowCopied(int64_t version,
                                                                    object::VersionBlocks* found) const {
  std::shared_ptr<object::VersionBlocks> below;
  // Zero switches the step off. A query below copied_above_ cannot see versions from there up, so
  // its write-cache entries stand as they are.
  if (copied_above_ == 0 || version < copied_above_) return below;
  for (auto it = found->begin(); it != found->end();) {
    if (it->second.first >= copied_above_) {
      ++it;
      continue;
    }
    if (!below) below = std::make_shared<object::VersionBlocks>();
    below->insert(std::move(*it));
    it = found->erase(it);
  }
  return below;
}

void RegionIndex::QueryCachePiece(int64_t version, uint32_t lba, uint32_t count, object::VersionBlocks* found) {
  object::VersionBlocks piece;
  backend_->QueryCacheBlockIndex(lba, version, count, &piece);
  // The hint at the end suits pieces asked for in ascending LBA order. An LBA already in `found`
  // keeps its entry, so overlapping pieces do not overwrite each other.
  for (auto& entry : piece) found->emplace_hint(found->end(), entry.first, std::move(entry.second));
}

// Answers from memory alone: LBAs that neither cache knows are missing from `out` and counted as
// misses, and the database is not read. The span is worked out just for the debug line. `out` is
// replaced, not added to.
void RegionIndex::RangeDataIndexByCache(uint32_t lba, uint32_t count, int64_t version, object::VersionBlocks* out,
                                        CacheCounter* counter, ReadAhead* ahead) {
  object::VersionBlocks own;
  TLOG_DEBUG(slot_logger, "query write cache begin");
  if (ahead != nullptr) {
    own.swap(ahead->own);
  } else {
    QueryIndex(lba, version, count, &own);
  }
  TLOG_DEBUG(slot_logger, "query write cache end");
  // As the read path: what the database alone can answer stays a miss here.
  const std::shared_ptr<object::VersionBlocks> below = TakeBelowCopied(version, &own);
  counter->buffer_hints = static_cast<uint32_t>(own.size());
  TLOG_DEBUG(slot_logger, "write cache hints: {}", counter->buffer_hints);
  // This return leaves cache_hints and cache_misses at the values the caller passed in.
  if (own.size() == count) {
    out->clear();
    out->swap(own);
    return;
  }
  auto cached = std::make_shared<object::VersionBlocks>();
  if (ahead != nullptr) {
    cached->swap(ahead->cached);
  } else {
    backend_->QueryCacheBlockIndex(lba, version, count, cached.get());
  }
  TLOG_DEBUG(slot_logger, "lru cache size: {}", cached->size());
  for (auto& [l, entry] : own) cached->insert_or_assign(l, std::move(entry));
  // Must come before the counts below; otherwise an LBA left to the database would be booked as a
  // cache hit.
  DropBelowLbas(below.get(), cached.get());
  counter->cache_hints = static_cast<uint32_t>(cached->size()) - counter->buffer_hints;
  uint32_t read_lba = 0;
  const uint32_t read_count = object::CalcToReadBack(lba, count, *cached, &read_lba);
  TLOG_DEBUG(slot_logger, "CalcToReadBack lba={}, count={}, read_lba={}, read_count={}", lba, count, read_lba,
             read_count);
  out->clear();
  out->swap(*cached);
  if (out->size() < count) counter->cache_misses = count - static_cast<uint32_t>(out->size());
}

// Reads past the block-index cache. If the write cache covers the range, `out` gets the blocks and
// their number is returned. If a span is left to read, the return is 0, `out` is untouched, and
// the caller has to run `read_from_db` to get the result.
uint32_t RegionIndex::RangeDataIndexBypassCache(uint32_t lba, uint32_t count, int64_t version,
                                                object::VersionBlocks* out, ReadFromDB* read_from_db) {
  auto found = std::make_shared<object::VersionBlocks>();
  QueryIndex(lba, version, count, found.get());
  std::shared_ptr<const object::VersionBlocks> below = TakeBelowCopied(version, found.get());
  uint32_t read_lba = 0;
  const uint32_t read_count = object::CalcToReadBack(lba, count, *found, &read_lba);
  TLOG_DEBUG(slot_logger, "CalcToReadBack lba={} count={} read_lba={} read_count={}", lba, count, read_lba, read_count);
  if (read_count == 0) {
    out->clear();
    out->swap(*found);
    return static_cast<uint32_t>(out->size());
  }
  TOLM_ASSERT(read_from_db);
  // A copy of the filter as it is now, since the read runs later; changes made to version_filter_
  // in between do not reach it.
  auto filter = std::make_shared<VersionFilter>();
  version_filter_.for_each([&filter](int64_t v) { filter->insert(v); });
  *read_from_db = [found, below = std::move(below), lba, count, read_lba, version, read_count, backend = backend_,
                   filter, region_sn = region_sn_](object::VersionBlocks* version_blocks) {
    TOLM_ASSERT(version_blocks);
    common::Error err = backend->ReadBlockIndex(read_lba, version, read_count, *filter, found.get());
    if (!err.ok()) return err;
    KeepNewerOfBelow(below.get(), found.get());
    // A stored entry that cannot be a location fails this read rather than
    // the process.
    const uint64_t end = static_cast<uint64_t>(lba) + count;
    // The same two tests as CheckStoredVersionBlocks but with no filling: an LBA that no source
    // knew stays absent, and the caller has to expect gaps.
    for (const auto& [l, entry] : *found) {
      if (l < lba || l >= end || (entry.second.has_chunk() && entry.second.chunk().chunk_id() == 0)) {
        TLOG_ERROR(slot_logger, "region={} lba={} version={}: bad index entry for the range [{}, {})", region_sn, l,
                   entry.first, lba, end);
        return common::Error(error::kErrorSSBadRegionIndexValue);
      }
    }
    // The swap empties the shared `found` into the caller's map, so the function yields its result
    // once; a second run would start from what that map held before.
    version_blocks->swap(*found);
    return err;
  };
  return 0;
}

// ------------------------------------------------------- limited reads

void RegionIndex::QueryDataIndexLimit(int64_t version, uint32_t lba, int64_t limit, bool flush,
                                      LimitCallback callback) {
  // The limit comes from a peer: a non-positive one would have the backend
  // scan the whole region, so it is refused before any work.
  if (limit < 1) {
    // Answered before this returns, and with an empty map rather than a null one.
    callback(common::Error(-22), std::make_shared<object::VersionBlocks>());
    return;
  }
  // Without a flush the read sees just what the slot database already holds; entries still in the
  // write-cache layers are missing from the answer.
  if (!flush) {
    QueryDataIndexLimitInplace(version, lba, limit, std::move(callback));
    return;
  }
  // The flush keeps this waiter, so a strong pointer could hold the index alive through its own
  // waiter list. The weak one lets it go, and the answer is then "region closed".
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  auto answer = std::make_shared<LimitAnswer>(io_worker_, std::move(callback));
  Flush(__FILE__, __LINE__,
        [region_sn = region_sn_, answer = std::move(answer), weak, version, lba, limit](common::Error err) {
          // Copies of the waiter share one LimitAnswer, so a second run finds nothing to take and
          // returns. That keeps the peer to a single answer.
          LimitCallback callback = answer->Take();
          if (!callback) return;
          if (!err.ok()) {
            TLOG_ERROR(slot_logger, "region={} flush before limited index read failed: {}", region_sn, err);
            callback(err, nullptr);
            return;
          }
          std::shared_ptr<RegionIndex> self = weak.lock();
          if (!self) {
            // The peer waits for exactly one answer.
            callback(common::Error(error::kErrorSSRegionClosed), nullptr);
            return;
          }
          self->QueryDataIndexLimitInplace(version, lba, limit, std::move(callback));
        });
}

// Reads from the general executor and answers on the I/O worker. If the worker refuses, the answer
// comes from the executor's thread, and if the executor refuses, from the calling thread.
void RegionIndex::QueryDataIndexLimitInplace(int64_t version, uint32_t lba, int64_t limit, LimitCallback callback) {
  auto result = std::make_shared<object::VersionBlocks>();
  if (limit < 1) {
    callback(common::Error(-22), result);
    return;
  }
  const uint64_t io_worker = io_worker_;
  std::shared_ptr<IndexBackend> backend = backend_;
  std::shared_ptr<perf::SlotCounters> counters = slot_counters_;
  const uint64_t start = ReadStart(counters);
  // Shared with the task: a refused hand-over still answers the peer, once.
  auto answer = std::make_shared<LimitCallback>(std::move(callback));
  auto task = [result, version, lba, limit, io_worker, answer, backend, counters, start] {
    VersionFilter filter;
    common::Error err = backend->ReadBlockIndexLimit(lba, version, limit, filter, result.get());
    TLOG_DEBUG(slot_logger, "ReadBlockIndexLimit. lba={}, limit={},data.size()={}, err={}", lba, limit, result->size(),
               err);
    // A failed read may have left some rows behind; they are dropped so that an error does not
    // arrive with half a result. The map is empty then, not null, whereas a failed flush answers
    // with null.
    if (!err.ok()) result->clear();
    scheduler::Scheduler* s = region::WorkerScheduler();
    if (s != nullptr && s->Schedule(io_worker, __FILE__, __LINE__, [counters, start, answer, err, result] {
          // The start was taken before the task was posted, so the sample includes the wait for
          // the executor and for the worker.
          RecordRead(counters, perf::kReadPointDb, start);
          (*answer)(err, result);
        })) {
      return;
    }
    TLOG_LIMIT(slot_logger, warning, 1, 1, "region index: worker={} refused a limited read answer", io_worker);
    (*answer)(common::Error(error::kErrorKvShutdown), std::make_shared<object::VersionBlocks>());
  };
  if (!PostToExecutor(env_, threads_.general, __FILE__, __LINE__, std::move(task))) {
    TLOG_LIMIT(slot_logger, warning, 1, 1, "region={} general executor refused a limited index read", region_sn_);
    (*answer)(common::Error(error::kErrorKvShutdown), result);
  }
}

// ------------------------------------------------------------ by chunk

void RegionIndex::QueryBufferPointIndexByChunk(const Point& point, uint64_t chunk_id, object::Locations* locations) {
  // A missing layer is accepted here, since the mutable one may not exist. QueryIndexPoint asserts
  // instead and leaves that test to its caller.
  if (!point) return;
  TOLM_ASSERT(locations);
  // The layer is ordered by LBA, not by chunk, so this scans it from end to end. Each matching
  // version of an LBA is reported, not just the newest, and `locations` is added to, not cleared.
  for (const auto& [key, block] : point->blocks) {
    if (!block.has_chunk() || block.chunk_id() != chunk_id) continue;
    object::DataLocation loc;
    loc.lba = key.first;
    loc.length = 0;
    loc.version = key.second;
    block.ToBlock(&loc.block);
    locations->push_back(std::move(loc));
  }
}

void RegionIndex::QueryBufferIndexByChunk(uint64_t chunk_id, object::Locations* locations) const {
  TLOG_DEBUG(slot_logger, "chunk={}", chunk_id);
  QueryBufferPointIndexByChunk(data_index_cache_, chunk_id, locations);
  for (const Point& point : immutable_index_) QueryBufferPointIndexByChunk(point, chunk_id, locations);
}

// The layers are read now and the database later. In that order an entry flushed in between is
// still in the list, whereas the reverse order could miss it; it may turn up from both sources.
// `complete` runs on the executor's thread, not on the I/O worker.
void RegionIndex::QueryIndexByChunk(uint64_t chunk_id, const ChunkQueryDone& complete) const {
  TOLM_ASSERT(complete);
  object::Locations locations;
  QueryBufferIndexByChunk(chunk_id, &locations);
  std::shared_ptr<IndexBackend> backend = backend_;
  auto task = [chunk_id, complete, locations = std::move(locations), backend]() mutable {
    common::Error err = backend->QueryIndexByChunk(chunk_id, &locations);
    // On a backend error the caller still gets the locations gathered so far, so it must look at
    // the error before using them.
    complete(locations, err);
  };
  if (!PostToExecutor(env_, threads_.general, "", 0, std::move(task))) {
    TLOG_LIMIT(slot_logger, warning, 1, 1, "region={} general executor refused a chunk query", region_sn_);
    // The gathered locations went into the refused task, so the caller gets an empty list, on its
    // own thread.
    complete(object::Locations(), common::Error(error::kErrorKvShutdown));
  }
}

// ------------------------------------------------------ version extent

namespace {

using LayerLookup = bool (*)(const std::shared_ptr<BlockIndexPoint>&, int64_t, object::DataLocation*);

// The newest layer's answer stays on equal LBAs.
bool BufferLocation(const RegionIndex::Point& mutable_layer, const std::deque<RegionIndex::Point>& layers,
                    int64_t version, LayerLookup lookup, bool want_lower, object::DataLocation* location) {
  bool found = lookup(mutable_layer, version, location);
  for (const RegionIndex::Point& point : layers) {
    // A separate object for each layer, so that a lookup without a match cannot disturb the best
    // location so far.
    object::DataLocation candidate;
    if (!lookup(point, version, &candidate)) continue;
    const bool better = want_lower ? candidate.lba < location->lba : candidate.lba > location->lba;
    // While nothing has been found, `location` has no meaningful LBA to compare with, so the first
    // hit is taken whatever `better` says. When the lowest is wanted and the layers give 20, 12
    // and 12, the first 12 replaces 20 and the second changes nothing.
    if (!found || better) *location = std::move(candidate);
    found = true;
  }
  return found;
}

}  // namespace

// This and the three lookups below differ in the per-layer function and in the direction: true
// keeps the lowest LBA, false the highest. Use `location` only when the return is true.
bool RegionIndex::QueryBufferMinLocation(int64_t version, object::DataLocation* location) const {
  TLOG_DEBUG(slot_logger, "version={}", version);
  return BufferLocation(data_index_cache_, immutable_index_, version, &QueryBufferPointMinLocation, true, location);
}

bool RegionIndex::QueryBufferSingleVersionMinLocation(int64_t version, object::DataLocation* location) const {
  TLOG_DEBUG(slot_logger, "version={}", version);
  return BufferLocation(data_index_cache_, immutable_index_, version, &QueryBufferPointVersionMinLocation, true,
                        location);
}

bool RegionIndex::QueryBufferMaxLocation(int64_t version, object::DataLocation* location) const {
  TLOG_DEBUG(slot_logger, "version={}", version);
  return BufferLocation(data_index_cache_, immutable_index_, version, &QueryBufferPointMaxLocation, false, location);
}

bool RegionIndex::QueryBufferSingleVersionMaxLocation(int64_t version, object::DataLocation* location) const {
  TLOG_DEBUG(slot_logger, "version={}", version);
  return BufferLocation(data_index_cache_, immutable_index_, version, &QueryBufferPointVersionMaxLocation, false,
                        location);
}

// Finds both ends of a version's extent by comparing the write-cache layers, read here, with the
// database, read on the general executor. The layers come first, so an entry flushed in between is
// not lost to both sides. `done` runs on the executor's thread, or on the calling thread when the
// arguments or the hand-over are refused.
void RegionIndex::QueryMinMaxLocation(int64_t version, bool single_version, MinMaxDone done) const {
  object::DataLocation min_loc;
  object::DataLocation max_loc;
  // No version is negative, and the stored single-version lookups require a
  // positive one; a console command must not be able to trip that check.
  if (version < 0 || (single_version && version == 0)) {
    done(min_loc, max_loc, common::Error(error::kErrorKvInvalidParameters));
    return;
  }
  const bool min_found = single_version ? QueryBufferSingleVersionMinLocation(version, &min_loc)
                                        : QueryBufferMinLocation(version, &min_loc);
  const bool max_found = single_version ? QueryBufferSingleVersionMaxLocation(version, &max_loc)
                                        : QueryBufferMaxLocation(version, &max_loc);
  std::shared_ptr<IndexBackend> backend = backend_;
  // Shared with the task: a refused hand-over still answers, once.
  auto answer = std::make_shared<MinMaxDone>(std::move(done));
  auto task = [backend, version, single_version, min_found, answer, min_loc, max_found, max_loc] {
    object::DataLocation db_min;
    object::DataLocation db_max;
    common::Error err = single_version ? backend->QuerySingleVersionMinLocation(version, &db_min)
                                       : backend->QueryMinLocation(version, &db_min);
    object::DataLocation min;
    // The code -1 is taken as "nothing stored", not as a failure. The buffered location answers
    // then, and if there is none either, the -1 itself goes to the caller.
    if (err.Is(-1)) {
      if (!min_found) {
        (*answer)(db_min, db_max, err);
        return;
      }
      min = min_loc;
    } else if (err.ok()) {
      // Equal LBAs: the stored answer stays.
      min = min_found && min_loc.lba < db_min.lba ? min_loc : db_min;
    } else {
      (*answer)(db_min, db_max, err);
      return;
    }
    // The upper end mirrors the lower one with the comparison turned round: a buffered 40 beats a
    // stored 30, and on equal LBAs the stored one stays. If this half fails, the caller gets the
    // finished minimum along with the error.
    err = single_version ? backend->QuerySingleVersionMaxLocation(version, &db_max)
                         : backend->QueryMaxLocation(version, &db_max);
    object::DataLocation max;
    if (err.Is(-1)) {
      if (!max_found) {
        (*answer)(min, db_max, err);
        return;
      }
      max = max_loc;
    } else if (err.ok()) {
      max = max_found && max_loc.lba > db_max.lba ? max_loc : db_max;
    } else {
      (*answer)(min, db_max, err);
      return;
    }
    (*answer)(min, max, common::Error());
  };
  if (!PostToExecutor(env_, threads_.general, "", 0, std::move(task))) {
    TLOG_LIMIT(slot_logger, warning, 1, 1, "region={} general executor refused a location query", region_sn_);
    (*answer)(object::DataLocation(), object::DataLocation(), common::Error(error::kErrorKvShutdown));
  }
}

}  // namespace zelbo::tolm::kv::qn::region
