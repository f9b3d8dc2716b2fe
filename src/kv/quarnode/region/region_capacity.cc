// The capacities a region reports: its bytes in chunks, the cached LBA
// figures of its block index refreshed in the background, the GC path's
// valid figures, version capacities and snapshot capacities.
#include "kv/quarnode/region/region_capacity.h"

#include <cstdio>
#include <map>
#include <memory>
#include <utility>

#include "common/block_size.h"
#include "common/executor/executor.h"
#include "common/text.h"
#include "kv/communal/chunk/chunk_client.h"
#include "kv/communal/region_chunk/region_chunk.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/region/util.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

using common::Escaped;

namespace {

// Signed, so that products with the signed LBA counts stay signed. With the 4096-byte block the
// tests expect, 3 LBAs give 12288 bytes.
constexpr int64_t kBlockBytes = static_cast<int64_t>(common::BLOCK_SIZE);

// A computation is due when none ran yet, the last one failed or it started
// more than `interval` seconds ago.
bool RefreshDue(uint64_t refresh_time, const common::Error& last_error, uint64_t now, int64_t interval) {
  // The age test is strict and counts from the start of the last run: with an interval of 1200, a
  // run started at second 1000 is still fresh at 2200 and due at 2201. The subtraction is
  // unsigned, so a `now` before `refresh_time` would wrap to a huge age and make the figure due.
  return refresh_time == 0 || now - refresh_time > static_cast<uint64_t>(interval) || !last_error.ok();
}

// Runs `fn` on the region's worker; at shutdown the result is dropped.
void PostToRegionWorker(uint64_t worker, int line, std::function<void()> fn) {
  scheduler::Scheduler* s = region::WorkerScheduler();
  // `fn` may be moved from here, so it must not be used after this call. Having no scheduler
  // counts as a refusal, and both cases end in the same rate-limited warning.
  if (s == nullptr || !s->Schedule(worker, __FILE__, line, std::move(fn))) {
    TLOG_LIMIT(slot_logger, warning, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               "region capacity: worker={} refused a result", worker);
  }
}

// The general and capacity executors the region's index was made with;
// null before it has one.
common::Executor* GeneralExecutor(const Region& region) {
  const RegionIndex* index = region.region_index();
  return index != nullptr ? index->threads().general : nullptr;
}

// The two LBA refreshes ask for this executor, the snapshot figures for the general one.
common::Executor* CapacityExecutor(const Region& region) {
  const RegionIndex* index = region.region_index();
  return index != nullptr ? index->threads().capacity : nullptr;
}

// Callers take false to mean that `fn` will not run, and then do its duty themselves: they clear
// the computing flag or answer the callback. A null executor is a refusal, which is how a region
// without an index is handled.
bool PostTo(common::Executor* executor, int line, std::function<void()> fn) {
  return executor != nullptr && executor->DoExecute(__FILE__, line, std::move(fn));
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const LbaCapcity& capacity) {
  return os << "{total_lba_capacity(byte)=" << capacity.total_lba_capacity
            << ", valid_lba_capacity(byte)=" << capacity.valid_lba_capacity << "}";
}

std::ostream& operator<<(std::ostream& os, const VersionsCapacityOptions& options) {
  return os << "{slot_sn=" << options.slot_sn << ", region_sn=" << options.region_sn
            << ", versions=" << util::VersionsText(options.versions, ",") << ", clone=" << (options.clone ? 1 : 0)
            << ", clone_version=" << options.clone_version << ", clone_slot_addr=" << Escaped(options.clone_slot_addr)
            << ", clone_slot_sn=" << options.clone_slot_sn << ", clone_region_sn=" << options.clone_region_sn << "}";
}

// ------------------------------------------------------- GC path figures

void Region::SetValidCapacity(uint64_t capacity) {
  // In bytes. GetTotalCapacity adds this value to the garbage it counts, so it must not already
  // include garbage.
  valid_capacity_ = capacity;
  TLOG_INFO(slot_logger, "set valid capacity. region={}, valid_capacity={}", region_sn_, capacity);
}

void Region::SetCapacityWithoutSnap(uint64_t capacity) {
  // Kept apart from valid_capacity_: GetTotalCapacity does not add it.
  capacity_withoutsnap_ = capacity;
  TLOG_INFO(slot_logger, "set valid capacity without snap. region={}, capacity_withoutsnap={}", region_sn_, capacity);
}

void Region::GetTotalCapacity(uint64_t* capacity) {
  // Starts at 0 so that a region which reports no garbage figure, such as one that is not ready,
  // yields just valid_capacity_. With 10 garbage blocks and 8192 valid bytes the result is 10 *
  // 4096 + 8192 = 49152.
  uint64_t gc_lba_count = 0;
  bool use_bitmap = false;
  GetGcIOCount(&gc_lba_count, &use_bitmap);
  *capacity = gc_lba_count * common::BLOCK_SIZE + valid_capacity_;
  TLOG_LIMIT(slot_logger, info, kCapacityQueryLogLimit.interval_s, kCapacityQueryLogLimit.max,
             "region get valid capacity success.region={}, gc_lba_count={}, valid_capacity_={}, use_bitmap={}",
             region_sn_, gc_lba_count, valid_capacity_, use_bitmap);
}

// --------------------------------------------------- cached LBA figures

void Region::GetTotalLbaCapacity(uint64_t* capacity) {
  *capacity = static_cast<uint64_t>(lba_capacity_.total_lba_capacity);
  // The clock runs in microseconds, while the refresh times and the interval are whole seconds.
  const uint64_t now = static_cast<uint64_t>(env_->now_us() / 1000000);
  // The answer was already copied out above, so this query returns the old figure and only a later
  // one sees the new result. The flag is tested first: while a job is on its way no second one
  // starts, even if the figure is past its interval.
  if (!total_lba_computing_ &&
      RefreshDue(lba_capacity_.total_refresh_time, lba_capacity_.total_last_error, now, update_capacity_interval_)) {
    // Must be set before the call below, which puts it back to 0 when the executor refuses the
    // job. In the other order this line would overwrite that 0 and hold back the retry for a whole
    // interval.
    lba_capacity_.total_refresh_time = now;
    UpdateTotalLbaCapacity();
  }
  TLOG_LIMIT(slot_logger, info, kCapacityQueryLogLimit.interval_s, kCapacityQueryLogLimit.max,
             "region get total lba capacity success., region={}, info={}", region_sn_, lba_capacity_);
}

void Region::GetVaidLbaCapacity(const std::vector<int64_t>& versions, uint64_t* capacity) {
  *capacity = static_cast<uint64_t>(lba_capacity_.valid_lba_capacity);
  const uint64_t now = static_cast<uint64_t>(env_->now_us() / 1000000);
  // There is one cached figure, not one per version set: `versions` matters only when this query
  // starts a computation. A query for {9} inside the interval gets the figure computed for {3, 5}.
  if (!valid_lba_computing_ &&
      RefreshDue(lba_capacity_.valid_refresh_time, lba_capacity_.valid_last_error, now, update_capacity_interval_)) {
    // Same order as for the total figure: the refusal path in the call below resets this to 0.
    lba_capacity_.valid_refresh_time = now;
    UpdateValidLbaCapacity(versions);
  }
  TLOG_LIMIT(slot_logger, info, kCapacityQueryLogLimit.interval_s, kCapacityQueryLogLimit.max,
             "region get valid lba capacity success., region={}, info={}", region_sn_, lba_capacity_);
}

// Works in three steps: the flag is raised here, the count runs on the capacity executor, and the
// result is posted to the region's worker. The executor job writes no member of the region, so the
// cached record and its flag need no lock as long as callers are on that worker too.
void Region::UpdateTotalLbaCapacity() {
  total_lba_computing_ = true;
  // A weak pointer, so that a job waiting in the queue does not keep the region alive. It can only
  // be locked if the region is owned by a shared_ptr.
  std::weak_ptr<Region> weak = weak_from_this();
  const uint64_t worker = worker_key_;
  const int64_t region_sn = region_sn_;
  auto job = [weak, worker, region_sn] {
    std::shared_ptr<Region> self = weak.lock();
    // The cached record went away with the region, so there is nothing to store and nobody to
    // answer.
    if (!self) return;
    int64_t count = 0;
    // Checked again although posting already needed an index: the job runs later, on another
    // thread. Without one the count stays 0 and the error makes the figure due again.
    RegionIndex* index = self->region_index();
    const common::Error err =
        index != nullptr ? index->ComputerTotalLba(&count) : common::Error(error::kErrorSSRegionNotReady);
    const int64_t capacity = count * kBlockBytes;
    TLOG_INFO(slot_logger, "region computer total lba., region={}, capacity={}, err={}", region_sn, capacity, err);
    PostToRegionWorker(worker, __LINE__, [weak, capacity, err] {
      std::shared_ptr<Region> r = weak.lock();
      if (!r) return;
      // Also a failure's 0: its error makes the next query compute again.
      r->lba_capacity_.total_lba_capacity = capacity;
      // Stored on success too: an ok result clears an earlier failure, which would otherwise make
      // each query start a new computation.
      r->lba_capacity_.total_last_error = err;
      r->total_lba_computing_ = false;
    });
  };
  if (!PostTo(CapacityExecutor(*this), __LINE__, std::move(job))) {
    TLOG_ERROR(slot_logger, "region computer total lba: capacity executor refused the job, region={}", region_sn_);
    // As if never computed: the next query tries again.
    total_lba_computing_ = false;
    lba_capacity_.total_refresh_time = 0;
  }
}

void Region::UpdateValidLbaCapacity(const std::vector<int64_t>& versions) {
  valid_lba_computing_ = true;
  std::weak_ptr<Region> weak = weak_from_this();
  const uint64_t worker = worker_key_;
  const int64_t region_sn = region_sn_;
  // `versions` is captured by value because the caller's vector may be gone when the job runs.
  auto job = [weak, worker, region_sn, versions] {
    std::shared_ptr<Region> self = weak.lock();
    if (!self) return;
    std::map<int64_t, int64_t> version_counts;
    // The map drops duplicates: {5, 3, 3} becomes {3: 0, 5: 0}, so a version given twice is
    // counted once.
    for (int64_t v : versions) version_counts[v] = 0;
    int64_t outside = 0;
    RegionIndex* index = self->region_index();
    const common::Error err = index != nullptr ? index->ComputerVersionRangeValidLba(&version_counts, &outside)
                                               : common::Error(error::kErrorSSRegionNotReady);
    // The figure covers the LBAs outside the given versions as well. With 4 outside, 2 for version
    // 3 and 1 for version 5 it is 7 * 4096 = 28672. The sum is also taken after a failure, from
    // whatever the counts then hold; both start at 0.
    int64_t count = outside;
    for (const auto& [version, n] : version_counts) count += n;
    const int64_t capacity = kBlockBytes * count;
    TLOG_INFO(slot_logger, "region computer valid lba. region={}, capacity={}, err={}", region_sn, capacity, err);
    PostToRegionWorker(worker, __LINE__, [weak, capacity, err] {
      std::shared_ptr<Region> r = weak.lock();
      if (!r) return;
      r->lba_capacity_.valid_lba_capacity = capacity;
      r->lba_capacity_.valid_last_error = err;
      r->valid_lba_computing_ = false;
    });
  };
  if (!PostTo(CapacityExecutor(*this), __LINE__, std::move(job))) {
    TLOG_ERROR(slot_logger, "region computer valid lba: capacity executor refused the job, region={}", region_sn_);
    valid_lba_computing_ = false;
    lba_capacity_.valid_refresh_time = 0;
  }
}

// ------------------------------------------------------ version capacity

common::Error Region::GetVersionsCapacity(const VersionsCapacityOptions& options, slotserverpb::CapacityStatus* status,
                                          int64_t* capacity) {
  // The question's own slot_sn and region_sn are not passed on, since the index asked is already
  // this region's. The clone fields are copied even when `clone` is false.
  VersionCapacityComputerOptions read_options;
  read_options.versions = options.versions;
  read_options.clone = options.clone;
  read_options.remote_slot_addr = options.clone_slot_addr;
  read_options.clone_slot_sn = options.clone_slot_sn;
  read_options.clone_region_sn = options.clone_region_sn;
  read_options.clone_version = options.clone_version;
  RegionIndex* index = region_index();
  // A region without an index has nothing to count yet.
  const common::Error err = index != nullptr ? index->ReadVersionCapacity(read_options, status, capacity)
                                             : common::Error(error::kErrorSSRegionNotReady);
  // Without an index, `status` and `capacity` keep the caller's values, so this branch does not
  // print them.
  if (!err.ok()) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "get version capacity error., region={}, read_options={}error={}", region_sn_, read_options, err);
  } else {
    // An ok error does not mean a finished figure: while the index is still computing, `status`
    // says so and `capacity` is not final. Callers must look at `status` and ask again.
    TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "get version capacity success., region={}, read_options={}, status={}, capacity={}error={}", region_sn_,
               read_options, static_cast<int>(*status), *capacity, err);
  }
  return err;
}

// ---------------------------------------------------- snapshot figures

void Region::GetGetSingleSnapshotCapacity(int64_t start_version, int64_t end_version,
                                          std::function<void(int, int64_t)> callback) {
  // The callback runs on the general executor, or on the calling thread before this function
  // returns if the job is refused. A caller must not hold a lock that its callback takes.
  std::weak_ptr<Region> weak = weak_from_this();
  auto job = [weak, start_version, end_version, callback] {
    std::shared_ptr<Region> self = weak.lock();
    RegionIndex* index = self ? self->region_index() : nullptr;
    // Unlike the LBA refreshes, a region that is gone cannot just end the job: somebody is waiting
    // for the callback.
    if (index == nullptr) {
      // The caller waits for exactly one answer.
      callback(-error::kErrorSSRegionClosed, 0);
      return;
    }
    int64_t count = 0;
    const common::Error err = index->ComputerVersionRangeValidLba(start_version, end_version, &count);
    if (!err.ok()) {
      TLOG_ERROR(slot_logger, "get single snapshot capacity err,region_sn={}, start_version={}, end_version={}, err={}",
                 self->get_region_sn(), start_version, end_version, err);
      // Code() is passed as it is because it is already negative, while the bare error constants
      // used elsewhere in this function need the minus sign.
      callback(err.Code(), 0);
      return;
    }
    const int64_t capacity = count * kBlockBytes;
    TLOG_INFO(slot_logger,
              "get single snapshot capacity err,region_sn={}, start_version={}, end_version={}, capacity={}",
              self->get_region_sn(), start_version, end_version, capacity);
    callback(0, capacity);
  };
  // The job holds its own copy of `callback`, so the parameter is still usable after the job has
  // been moved away.
  if (!PostTo(GeneralExecutor(*this), __LINE__, std::move(job))) {
    callback(-error::kErrorSSRegionClosed, 0);
  }
}

void Region::GetGetAllSnapshotCapacity(const std::set<int64_t>& versions,
                                       std::function<void(int, const std::map<int64_t, int64_t>&)> callback) {
  std::weak_ptr<Region> weak = weak_from_this();
  auto job = [weak, versions, callback] {
    std::shared_ptr<Region> self = weak.lock();
    RegionIndex* index = self ? self->region_index() : nullptr;
    if (index == nullptr) {
      callback(-error::kErrorSSRegionClosed, {});
      return;
    }
    std::map<int64_t, int64_t> capacities;
    // Seeded with the version itself, not 0 as in the valid LBA refresh. If the index fails
    // without touching the map, the callback gets {3: 3, 5: 5}, so a receiver must check the code
    // before reading the values as bytes.
    for (int64_t v : versions) capacities[v] = v;
    // The index call needs this output, but the count is not reported: LBAs outside the asked
    // versions belong to no entry of the answer.
    int64_t outside = 0;
    const common::Error err = index->ComputerVersionRangeValidLba(&capacities, &outside);
    if (!err.ok()) {
      // How many and where: one caller may ask hundreds of versions.
      TLOG_ERROR(slot_logger, "get all snapshot capacity err, region_sn={}, versions={} in [{}, {}], err={}",
                 self->get_region_sn(), versions.size(), versions.empty() ? 0 : *versions.begin(),
                 versions.empty() ? 0 : *versions.rbegin(), err);
      callback(err.Code(), capacities);
      return;
    }
    // Turns blocks into bytes in place, hence the reference: {3: 2, 5: 1} becomes {3: 8192, 5:
    // 4096}.
    for (auto& [version, bytes] : capacities) bytes *= kBlockBytes;
    // The emptiness checks are needed because begin() and rbegin() of an empty set must not be
    // dereferenced.
    TLOG_INFO(slot_logger, "get all snapshot capacity success, region_sn={}, versions={} in [{}, {}]",
              self->get_region_sn(), versions.size(), versions.empty() ? 0 : *versions.begin(),
              versions.empty() ? 0 : *versions.rbegin());
    callback(0, capacities);
  };
  if (!PostTo(GeneralExecutor(*this), __LINE__, std::move(job))) {
    callback(-error::kErrorSSRegionClosed, {});
  }
}

// ---------------------------------------------------------- chunk capacities

std::ostream& operator<<(std::ostream& os, const ValidChunkCapcity& c) {
  // The _size fields are numbers of chunks; only the _capacity fields are bytes.
  return os << "{wal_chunk_size=" << c.wal_chunk_size << ", wal_chunk_capacity(byte)=" << c.wal_chunk_capacity
            << ", gc_last_chunk_size=" << c.gc_last_chunk_size
            << ", gc_last_chunk_capacity(byte)=" << c.gc_last_chunk_capacity << ", gc_chunk_size=" << c.gc_chunk_size
            << ", gc_chunk_capacity(byte)=" << c.gc_chunk_capacity << "}";
}

}  // namespace zelbo::tolm::kv::qn::region
