// RegionIndex lookups: LBA ranges in the write-cache layers, limited reads
// of the slot database, entries by chunk, and the extent of a version.
#include <limits>
#include <utility>

#include "common/perf_clock/perf_clock.h"
#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

namespace {

// Posts to the general executor; false when it refused (at shutdown).
bool PostToExecutor(std::string_view site, int line, std::function<void()>&& fn) {
  common::Executor* executor = executor::GetExecutor();
  return executor != nullptr && executor->DoExecute(site, line, std::move(fn));
}

// Start of a read's latency sample; 0 when nobody records it.
uint64_t ReadStart(const std::shared_ptr<perf::SlotCounters>& counters) {
  return counters && counters->read_logger.enabled() ? common::PerfClock::FioNow() : 0;
}

void RecordRead(const std::shared_ptr<perf::SlotCounters>& counters, int point, uint64_t start) {
  if (!counters || !counters->read_logger.enabled() || start == 0) return;
  const uint64_t now = common::PerfClock::FioNow();
  counters->read_logger.Record(point, now > start ? now - start : 0);
}

// Holds a limited read's callback across the flush it waits for. The flush
// drops its waiters when the index goes away; the peer still expects one
// answer, so a callback never taken is answered "region closed" on the
// worker when the last holder lets go.
class LimitAnswer {
 public:
  LimitAnswer(uint64_t io_worker, RegionIndex::LimitCallback callback)
      : io_worker_(io_worker), callback_(std::move(callback)) {}
  LimitAnswer(const LimitAnswer&) = delete;
  LimitAnswer& operator=(const LimitAnswer&) = delete;
  ~LimitAnswer() {
    if (!callback_) return;
    auto answer = [callback = std::move(callback_)] { callback(common::Error(error::kErrorSSRegionClosed), nullptr); };
    scheduler::Scheduler* s = scheduler::GetScheduler();
    if (s != nullptr && s->Schedule(io_worker_, __FILE__, __LINE__, answer)) return;
    answer();  // no worker any more: answer here rather than never
  }

  RegionIndex::LimitCallback Take() { return std::exchange(callback_, nullptr); }

 private:
  const uint64_t io_worker_;
  RegionIndex::LimitCallback callback_;
};

}  // namespace

// ---------------------------------------------------------- LBA ranges

uint32_t RegionIndex::QueryIndexPoint(const Point& point, uint32_t lba, int64_t version, uint32_t count,
                                      object::VersionBlocks* version_blocks) const {
  TOLM_ASSERT(point);
  // The range must stay inside the 32-bit LBA space; the region refuses
  // larger ones before they get here.
  TOLM_ASSERT(static_cast<uint64_t>(lba) + count <= (uint64_t{1} << 32));
  const PointBlocks& blocks = point->blocks;
  uint32_t added = 0;
  if (count == 0) return added;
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
    const slotdbpb::RegionBlock& b = it->second;
    if (b.has_chunk()) {
      TLOG_DEBUG(slot_logger, "write cache iter: lba={} version={} chunk={{id: {}, lba: {}}}", l, v,
                 b.chunk().chunk_id(), b.chunk().chunk_lba());
    }
    if (l < limit && v <= version) {
      if (b.has_chunk()) {
        TLOG_DEBUG(slot_logger, "write cache insert: lba={} version={} chunk={{id: {}, lba: {}}}", l, v,
                   b.chunk().chunk_id(), b.chunk().chunk_lba());
      }
      if (version_blocks->emplace(l, std::make_pair(v, b)).second) {
        ++added;
        if (version_blocks->size() >= count) {
          TOLM_ASSERT(version_blocks->size() == count);
          return added;
        }
      }
      limit = l;
    }
  }
  return added;
}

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

// ------------------------------------------------------- limited reads

void RegionIndex::QueryDataIndexLimit(int64_t version, uint32_t lba, int64_t limit, bool flush,
                                      LimitCallback callback) {
  // The limit comes from a peer: a non-positive one would have the backend
  // scan the whole region, so it is refused before any work.
  if (limit < 1) {
    callback(common::Error(-22), std::make_shared<object::VersionBlocks>());
    return;
  }
  if (!flush) {
    QueryDataIndexLimitInplace(version, lba, limit, std::move(callback));
    return;
  }
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  auto answer = std::make_shared<LimitAnswer>(io_worker_, std::move(callback));
  Flush(__FILE__, __LINE__,
        [region_sn = region_sn_, answer = std::move(answer), weak, version, lba, limit](common::Error err) {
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
  auto task = [result, version, lba, limit, io_worker, callback, backend, counters, start] {
    VersionFilter filter;
    common::Error err = backend->ReadBlockIndexLimit(lba, version, limit, filter, result.get());
    TLOG_DEBUG(slot_logger, "ReadBlockIndexLimit. lba={}, limit={},data.size()={}, err={}", lba, limit, result->size(),
               err);
    if (!err.ok()) result->clear();
    scheduler::Scheduler* s = scheduler::GetScheduler();
    if (s == nullptr || !s->Schedule(io_worker, __FILE__, __LINE__, [counters, start, callback, err, result] {
          RecordRead(counters, perf::kReadPointDb, start);
          callback(err, result);
        })) {
      TLOG_LIMIT(slot_logger, warning, 1, 1, "region index: worker={} refused a limited read answer", io_worker);
    }
  };
  if (!PostToExecutor(__FILE__, __LINE__, std::move(task))) {
    TLOG_LIMIT(slot_logger, warning, 1, 1, "region={} general executor refused a limited index read", region_sn_);
  }
}

// ------------------------------------------------------------ by chunk

void RegionIndex::QueryBufferPointIndexByChunk(const Point& point, uint64_t chunk_id, object::Locations* locations) {
  if (!point) return;
  TOLM_ASSERT(locations);
  for (const auto& [key, block] : point->blocks) {
    if (!block.has_chunk() || block.chunk().chunk_id() != chunk_id) continue;
    object::DataLocation loc;
    loc.lba = key.first;
    loc.length = 0;
    loc.version = key.second;
    loc.block = block;
    locations->push_back(std::move(loc));
  }
}

void RegionIndex::QueryBufferIndexByChunk(uint64_t chunk_id, object::Locations* locations) const {
  TLOG_DEBUG(slot_logger, "chunk={}", chunk_id);
  QueryBufferPointIndexByChunk(data_index_cache_, chunk_id, locations);
  for (const Point& point : immutable_index_) QueryBufferPointIndexByChunk(point, chunk_id, locations);
}

void RegionIndex::QueryIndexByChunk(uint64_t chunk_id, const ChunkQueryDone& complete) const {
  TOLM_ASSERT(complete);
  object::Locations locations;
  QueryBufferIndexByChunk(chunk_id, &locations);
  std::shared_ptr<IndexBackend> backend = backend_;
  auto task = [chunk_id, complete, locations = std::move(locations), backend]() mutable {
    common::Error err = backend->QueryIndexByChunk(chunk_id, &locations);
    complete(locations, err);
  };
  if (!PostToExecutor("", 0, std::move(task))) {
    TLOG_LIMIT(slot_logger, warning, 1, 1, "region={} general executor refused a chunk query", region_sn_);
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
    object::DataLocation candidate;
    if (!lookup(point, version, &candidate)) continue;
    const bool better = want_lower ? candidate.lba < location->lba : candidate.lba > location->lba;
    if (!found || better) *location = std::move(candidate);
    found = true;
  }
  return found;
}

}  // namespace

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

void RegionIndex::QueryMinMaxLocation(int64_t version, bool single_version, MinMaxDone done) const {
  object::DataLocation min_loc;
  object::DataLocation max_loc;
  // The stored single-version lookups require a positive version; a console
  // command must not be able to trip that check.
  if (single_version && version <= 0) {
    done(min_loc, max_loc, common::Error(-22));
    return;
  }
  const bool min_found = single_version ? QueryBufferSingleVersionMinLocation(version, &min_loc)
                                        : QueryBufferMinLocation(version, &min_loc);
  const bool max_found = single_version ? QueryBufferSingleVersionMaxLocation(version, &max_loc)
                                        : QueryBufferMaxLocation(version, &max_loc);
  std::shared_ptr<IndexBackend> backend = backend_;
  auto task = [backend, version, single_version, min_found, done = std::move(done), min_loc, max_found, max_loc] {
    object::DataLocation db_min;
    object::DataLocation db_max;
    common::Error err = single_version ? backend->QuerySingleVersionMinLocation(version, &db_min)
                                       : backend->QueryMinLocation(version, &db_min);
    object::DataLocation min;
    if (err.Is(-1)) {
      if (!min_found) {
        done(db_min, db_max, err);
        return;
      }
      min = min_loc;
    } else if (err.ok()) {
      // Equal LBAs: the stored answer stays.
      min = min_found && min_loc.lba < db_min.lba ? min_loc : db_min;
    } else {
      done(db_min, db_max, err);
      return;
    }
    err = single_version ? backend->QuerySingleVersionMaxLocation(version, &db_max)
                         : backend->QueryMaxLocation(version, &db_max);
    object::DataLocation max;
    if (err.Is(-1)) {
      if (!max_found) {
        done(min, db_max, err);
        return;
      }
      max = max_loc;
    } else if (err.ok()) {
      max = max_found && max_loc.lba > db_max.lba ? max_loc : db_max;
    } else {
      done(min, db_max, err);
      return;
    }
    done(min, max, common::Error());
  };
  if (!PostToExecutor("", 0, std::move(task))) {
    TLOG_LIMIT(slot_logger, warning, 1, 1, "region={} general executor refused a location query", region_sn_);
  }
}

}  // namespace zelbo::tolm::kv::qn::region
