/*
 * Routes region reads, writes and lookups to the IO worker that owns the slot, and takes slots
 * down in stages. Slots sit in one shared table and regions in per-worker sub maps; the balancer
 * ties a slot to its worker and writer, and so to the sub map to search. Requests made off a
 * worker are posted to the owner, pass the checks in Inplace, and are then owned by the region. A
 * close starts on the calling thread, drops the regions on the worker and ends on the slot writer.
 * Open must run first to build the maps.
 */
#include "kv/quarnode/slot/slot_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/block_size.h"
#include "common/executor/executor.h"
#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "common/thread_pool/pool.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/metaindex/meta_service.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/scheduler/ioswitch.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/region_db.h"
#include "kv/quarnode/slot/sequential_slot_jobs.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_state.h"
#include "kv/quarnode/space/space_cache.h"
#include "network/network.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

// Ends the request: the object deletes itself on return, so it must have come from new, must be
// committed once, and must not be touched by the caller afterwards.
void SlotServiceWriteIO::Commit(int code) {
  // Owned from here on, so that a throwing callback still frees it.
  std::unique_ptr<SlotServiceWriteIO> self(this);
  const uint32_t bytes = written_bytes();
  callback_(code, bytes);
}

// Same ownership as the write side. The callback gets a reference to read_, which dies with the
// request, so it must not keep that reference past its return.
void SlotServiceReadIO::Commit(int code) {
  std::unique_ptr<SlotServiceReadIO> self(this);
  callback_(code, read_);
}

namespace {

const char* StateName(SlotStatus_State state) {
  // The cast relies on the local enum and the protobuf enum giving the same numbers to the same
  // states.
  return slotmasterpb::SlotStatus_State_Name(static_cast<slotmasterpb::SlotStatus_State>(state)).c_str();
}

int64_t MonoMs() { return static_cast<int64_t>(common::PerfClock::MonoNow() / 1000000); }

}  // namespace

// Takes a snapshot, so that a close can walk the list while it erases from the live set.
std::vector<int64_t> Slot::ListRegions() const {
  std::vector<int64_t> out;
  regions.for_each([&out](int64_t sn) { out.push_back(sn); });
  return out;
}

SlotService::SlotService() = default;

SlotService::~SlotService() = default;

void SlotService::Open(const OpenOptions& options) {
  // The scheduler found here supplies the worker count only; Post goes through
  // region::WorkerScheduler(), so both must number their workers alike.
  scheduler::Scheduler* scheduler = options.scheduler != nullptr ? options.scheduler : region::WorkerScheduler();
  TOLM_ASSERT(scheduler);
  // At least one worker, so that sub_maps_ is not empty after Open and the modulo in
  // GetIoWorkerSubMap has a nonzero divisor.
  const size_t workers = static_cast<size_t>(std::max(1, scheduler->WorkerCount()));
  sub_maps_.resize(workers);
  for (auto& m : sub_maps_) {
    // Places that already hold a map keep it, regions included; only the new ones get an empty
    // map.
    if (!m) m = std::make_unique<SubMap>();
  }
  const uint32_t writers = static_cast<uint32_t>(std::max<int32_t>(1, options.threads.slot_writers));
  balancer_ = std::make_unique<Balancer>(static_cast<uint32_t>(workers), writers);
  meta_service_ = options.meta_service;
  report_state_ = options.report_state;
  space_cache_ = options.space_cache;
  worker_sub_queues_ = options.worker_sub_queues;
  drop_gc_info_ = options.drop_gc_info;
  load_index_ = options.load_index;
  load_gc_info_ = options.load_gc_info;
  threads_ = options.threads;
  slot_jobs_ = options.slot_jobs
                   ? options.slot_jobs
                   : std::make_shared<SequentialSlotJobs>(SequentialSlotJobs::Runners::Builtin(options.threads.timer));
  space_config_wait_ = options.space_config_wait;
  lock_wait_ = options.lock_wait;
  run_after_ = options.run_after;
  slot_db_options_ = options.slot_db;
  if (meta_service_ != nullptr) {
    // The callback captures this, so the meta service must not report a state once this object is
    // gone.
    meta_service_->SetReportState([this](int32_t slot, SlotStatus_State state) { OnSlotState(slot, state); });
  }
}

void SlotService::Close() { CloseAllSlots(); }

// A DOWN for a slot in the table becomes a close with an index flush and is not passed on to
// report_state_ from here. Other states are stored in the slot and then passed on; for a slot not
// in the table the state is just passed on.
void SlotService::OnSlotState(int32_t slot_sn, SlotStatus_State state) {
  std::shared_ptr<Slot> slot;
  if (GetSlot(slot_sn, &slot) == 0) {
    if (state == SlotStatus_State_DOWN) {
      CloseSlotOptions options;
      options.flush_index = true;
      options.refuse_opening = true;
      CloseSlot(slot_sn, options);
      return;
    }
    slot->state.exchange(state);
  }
  if (report_state_) report_state_(slot_sn, state);
}

// False covers both a missing scheduler and a refused task. Callers take it to mean that fn will
// not run and answer the request themselves, so a task that was refused must not run later.
bool SlotService::Post(size_t worker, std::function<void()> fn) const {
  scheduler::Scheduler* s = region::WorkerScheduler();
  return s != nullptr && s->Schedule(worker, __FILE__, __LINE__, std::move(fn));
}

// ---- lookups ----

int SlotService::GetSlot(int slot_sn, std::shared_ptr<Slot>* slot) const {
  TOLM_ASSERT(slot);
  // Copies the shared_ptr while visiting the entry, so the slot stays alive for the caller even if
  // a close takes it out of the table right after.
  const bool found = slots_.find(slot_sn, [slot](const auto& entry) {
    TOLM_ASSERT(entry.second);  // "slot": the table holds no null
    *slot = entry.second;
  });
  return found ? 0 : -error::kErrorSSSlotNotFound;
}

int SlotService::GetSlotDB(int slot_sn, std::shared_ptr<SlotDB>* db) const {
  std::shared_ptr<Slot> slot;
  if (int rc = GetSlot(slot_sn, &slot); rc != 0) return rc;
  *db = slot->db;
  return 0;
}

std::unique_ptr<region::IndexBackend> SlotService::NewRegionIndexBackend(int32_t slot_sn, int64_t region_sn) const {
  std::shared_ptr<Slot> slot;
  // Null tells the caller that the slot is not held here; the backend otherwise works on the
  // slot's own database.
  if (GetSlot(slot_sn, &slot) != 0) return nullptr;
  return std::make_unique<RegionDB>(region_sn, slot->db);
}

int SlotService::GetRegion(int64_t region_sn, int slot_sn, std::shared_ptr<region::Region>* region) const {
  size_t worker = 0;
  if (!GetSlotIoWorker(slot_sn, &worker)) return -error::kErrorSSSlotNotFound;
  return GetIoWorkerRegion(region_sn, slot_sn, worker, region);
}

int SlotService::GetIoWorkerRegion(int64_t region_sn, int32_t slot_sn, size_t worker,
                                   std::shared_ptr<region::Region>* region) const {
  // Rejected before the maps are read, so a bad region sn is reported as such whatever state the
  // slot is in.
  if (region_sn < 1) return -error::kErrorKvInvalidParameters;
  // A closing slot's regions leave the map before the slot leaves the table,
  // and an opening one's enter it only as they load: their callers hear the
  // slot closing or opening, not that the region is not there (which sends
  // a user to create it).
  const auto missing = [this, slot_sn] {
    std::shared_ptr<Slot> slot;
    if (GetSlot(slot_sn, &slot) != 0) return -error::kErrorSSRegionNotFound;
    const SlotStatus_State state = slot->state.load();
    if (state == SlotStatus_State_CLOSING) return -error::kErrorSSSlotClosing;
    if (state == SlotStatus_State_UP) return -error::kErrorSSSlotOpening;
    return -error::kErrorSSRegionNotFound;
  };
  const SubMap* map = GetIoWorkerSubMap(worker);
  if (map == nullptr) return -error::kErrorSSRegionNotFound;
  std::shared_ptr<region::Region> found;
  if (!map->regions.find(region_sn, [&found](const auto& entry) { found = entry.second; })) return missing();
  TOLM_ASSERT(found);  // "region": the map holds no null
  // The map is the worker's, shared by all its slots: a request naming
  // another slot must not reach this one's region.
  if (found->get_slot_sn() != slot_sn) return missing();
  *region = found;
  // *region is already set here, also when an error is returned below, so callers must go by the
  // return code and not by the pointer. Deletion is tested first: a region in kStateReady whose
  // metadata is marked deleted still answers kErrorSSRegionDeleting.
  const int state = found->state();
  if (state == region::Region::kStateDeleting || found->IsMetaDeleted()) return -error::kErrorSSRegionDeleting;
  if (state == region::Region::kStateReady) return 0;
  return found->ChunksLost() ? -error::kErrorSSChunkLost : -error::kErrorSSRegionNotReady;
}

int32_t SlotService::GetRegionSlot(int64_t region_sn) const {
  int32_t result = 0;
  // The slot table's lock is taken before a region set's, never the reverse.
  slots_.for_each([&result, region_sn](const auto& entry) {
    // The visit goes through all slots, so the test on result keeps the first match. A result of 0
    // means that no slot lists the region, as valid slot sns start at 1.
    if (result < 1 && entry.second->regions.contains(region_sn)) result = entry.second->slot_sn;
  });
  return result;
}

// Either output may be null when the caller does not need it. On false, which is also the answer
// before Open has made the balancer, neither is written.
bool SlotService::GetSlotWorker(int slot_sn, size_t* worker, size_t* writer) const {
  if (!balancer_) return false;
  uint64_t w = 0;
  uint64_t r = 0;
  if (!balancer_->GetSlotWorker(slot_sn, &w, &r)) return false;
  if (worker != nullptr) *worker = static_cast<size_t>(w);
  if (writer != nullptr) *writer = static_cast<size_t>(r);
  return true;
}

bool SlotService::GetSlotIoWorker(int slot_sn, size_t* worker) const { return GetSlotWorker(slot_sn, worker, nullptr); }

SlotService::SubMap* SlotService::GetIoWorkerSubMap(size_t worker) {
  // Empty until Open has run. After that the index wraps: with 4 maps, worker 5 gets map 1.
  if (sub_maps_.empty()) return nullptr;
  return sub_maps_[worker % sub_maps_.size()].get();
}

const SlotService::SubMap* SlotService::GetIoWorkerSubMap(size_t worker) const {
  if (sub_maps_.empty()) return nullptr;
  return sub_maps_[worker % sub_maps_.size()].get();
}

// Tells whether the current thread is the worker that the balancer gave the slot. It must be
// called on an IO worker, since other threads have no worker index and trip the assert.
int SlotService::CheckSlotWorker(int slot_sn) const {
  size_t worker = 0;
  if (!GetSlotIoWorker(slot_sn, &worker)) return -error::kErrorSSSlotNotFound;
  const int worker_index = scheduler::IoWorker::GetTlsIndex();
  TOLM_ASSERT(worker_index >= 0);
  if (static_cast<size_t>(worker_index) == worker) return 0;
  // Looked up for the log line alone; -1 stands for a worker with no known sub queue and does not
  // affect the result.
  int32_t slot_queue = -1;
  if (worker_sub_queues_) {
    const WorkerSubQueues queues = worker_sub_queues_();
    if (auto it = queues.find(static_cast<uint32_t>(worker)); it != queues.end()) slot_queue = it->second;
  }
  TLOG_WARN(slot_logger, "slot={}: {{worker: {}, subqueue: {}}} != current: {{worker: {}, subqueue: {}}}", slot_sn,
            worker, slot_queue, worker_index, network::GetTlsSubQueueId());
  return -error::kErrorSSSubqueueNotOwned;
}

bool SlotService::IsRegionBusy(int64_t region_sn) const { return perf::IsRegionReadWriteBusy(region_sn); }

int32_t SlotService::data_pool_id() const {
  if (space_cache_ == nullptr) return 0;
  const slotmasterpb::SpaceConfig config = space_cache_->space_config();
  // The first positive id wins: pools 0, 7, 9 give 7. With no cache, or no positive id, the answer
  // is 0.
  for (int32_t pool : config.data_pools()) {
    if (pool > 0) return pool;
  }
  return 0;
}

void SlotService::set_view_version(int64_t version) {
  int64_t current = view_version_.load();
  // The version only goes up: at 5, a call with 7 is stored and one with 4 is ignored, as is any
  // version below 1. A failed exchange reloads current, so a thread that loses to a higher version
  // leaves the loop instead of overwriting it.
  while (version > std::max<int64_t>(current, 0)) {
    if (view_version_.compare_exchange_weak(current, version)) return;
  }
}

std::vector<int32_t> SlotService::AssignedSlots() const {
  common::MutexLock l(assigned_mu_);
  return {assigned_.begin(), assigned_.end()};
}

void SlotService::ForgetAssigned(int32_t slot_sn) {
  common::MutexLock l(assigned_mu_);
  // 0 is not a valid slot sn, so it serves here as the request to forget all of them.
  if (slot_sn == 0) {
    assigned_.clear();
  } else {
    assigned_.erase(slot_sn);
  }
}

std::vector<int> SlotService::BalancedOutSlot(size_t n) const {
  if (!balancer_) return {};
  std::vector<int32_t> out = balancer_->BalancedOut(n);
  return std::vector<int>(out.begin(), out.end());
}

void SlotService::ListSlotWorker(std::vector<std::pair<int, size_t>>* out) const {
  // The output is replaced here, even when there is no balancer, whereas ListSlotRegion and
  // ListSlotSubQueue append to what they are given.
  out->clear();
  if (!balancer_) return;
  std::vector<std::pair<int32_t, uint64_t>> pairs;
  balancer_->ListSlotIoWorkers(&pairs);
  out->reserve(pairs.size());
  for (const auto& [slot, worker] : pairs) out->emplace_back(slot, static_cast<size_t>(worker));
}

// ---- listings ----

std::vector<int> SlotService::ListSlot() const {
  std::vector<int> out;
  slots_.for_each([&out](const auto& entry) { out.push_back(entry.first); });
  return out;
}

std::vector<slotmasterpb::SlotStatus> SlotService::ListSlotStatus(const std::vector<int>& slots) const {
  std::vector<slotmasterpb::SlotStatus> out;
  auto add = [&out](const Slot& slot) {
    slotmasterpb::SlotStatus status;
    status.set_slot_sn(slot.slot_sn);
    status.set_state(static_cast<slotmasterpb::SlotStatus_State>(slot.state.load()));
    out.push_back(std::move(status));
  };
  // An empty request means every slot. With a list, slots not held are skipped, so the answer can
  // be shorter than the request and must be matched by slot sn, not by position.
  if (slots.empty()) {
    slots_.for_each([&add](const auto& entry) { add(*entry.second); });
    return out;
  }
  for (int sn : slots) {
    std::shared_ptr<Slot> slot;
    if (GetSlot(sn, &slot) == 0) add(*slot);
  }
  return out;
}

bool SlotService::ListSlotRegion(int slot_sn, std::vector<int64_t>* regions) const {
  std::shared_ptr<Slot> slot;
  if (GetSlot(slot_sn, &slot) != 0) return false;
  slot->regions.for_each([regions](int64_t sn) { regions->push_back(sn); });
  return true;
}

std::vector<std::shared_ptr<region::Region>> SlotService::ListRegion() const {
  std::vector<std::shared_ptr<region::Region>> out;
  for (const auto& map : sub_maps_) {
    map->regions.for_each([&out](const auto& entry) { out.push_back(entry.second); });
  }
  return out;
}

std::vector<std::shared_ptr<region::Region>> SlotService::ListRegion(int slot_sn) const {
  std::vector<std::shared_ptr<region::Region>> out;
  size_t worker = 0;
  if (!GetSlotIoWorker(slot_sn, &worker)) return out;
  const SubMap* map = GetIoWorkerSubMap(worker);
  if (map == nullptr) return out;
  // The map is shared by all slots of this worker, so the regions have to be filtered by slot.
  map->regions.for_each([&out, slot_sn](const auto& entry) {
    if (entry.second->get_slot_sn() == slot_sn) out.push_back(entry.second);
  });
  return out;
}

std::vector<std::pair<int, int64_t>> SlotService::ListRegionSn() const {
  std::vector<std::pair<int, int64_t>> out;
  for (const auto& map : sub_maps_) {
    map->regions.for_each([&out](const auto& entry) { out.emplace_back(entry.second->get_slot_sn(), entry.first); });
  }
  return out;
}

void SlotService::ListSlotSubQueue(std::vector<std::pair<int, int>>* pairs) const {
  std::vector<std::pair<int, size_t>> workers;
  ListSlotWorker(&workers);
  pairs->reserve(pairs->size() + workers.size());
  if (!worker_sub_queues_) return;
  const WorkerSubQueues queues = worker_sub_queues_();
  for (const auto& [slot, worker] : workers) {
    // Slots whose worker has no known sub queue are left out of the result.
    if (auto it = queues.find(static_cast<uint32_t>(worker)); it != queues.end()) pairs->emplace_back(slot, it->second);
  }
}

// ---- settings of one region ----

void SlotService::ListVersion(int64_t region_sn, int slot_sn, int64_t offset,
                              const std::function<void(int, const std::vector<int64_t>&)>& callback) {
  size_t worker = 0;
  // This error and a refused Post call back on the calling thread; otherwise the answer comes by
  // way of the worker, so the callback must cope with both.
  if (!GetSlotIoWorker(slot_sn, &worker)) {
    callback(-error::kErrorSSSlotNotFound, {});
    return;
  }
  auto run = [this, region_sn, slot_sn, worker, callback, offset]() {
    std::shared_ptr<region::Region> region;
    if (int rc = GetIoWorkerRegion(region_sn, slot_sn, worker, &region); rc != 0) {
      callback(rc, {});
      return;
    }
    region->ListVersion(offset, callback);
  };
  // run is passed by copy and holds its own copy of callback, which leaves the original usable for
  // this answer.
  if (!Post(worker, run)) callback(-error::kErrorSSSlotNotFound, {});
}

// ---- region data ----

SlotServiceWriteIO* SlotService::NewWriteRequest(int32_t priority, int32_t slot_sn, int64_t region_sn, int64_t version,
                                                 int64_t offset, const common::IOSlice& data,
                                                 std::function<void(int32_t, uint32_t)> callback) {
  // The raw pointer is freed by Commit, so every path a request takes has to end there, errors
  // included.
  auto* io = new SlotServiceWriteIO;
  io->type_ = kTypeWrite;
  io->priority_ = priority;
  io->slot_sn_ = slot_sn;
  io->region_sn_ = region_sn;
  io->version_ = version;
  io->offset_ = offset;
  io->length_ = static_cast<int64_t>(data.size());
  io->slice_ = common::OffsetSlice(offset, data);  // shares the buffers
  io->callback_ = std::move(callback);
  return io;
}

SlotServiceWriteIO* SlotService::NewDiscardRequest(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset,
                                                   int64_t length,
                                                   std::function<void(int32_t, const DiscardCallbackInfo&)> callback) {
  // A discard is a write request of another type, which lets it share the routing and checks of
  // Write. It carries no data, so the length comes from the caller.
  auto* io = new SlotServiceWriteIO;
  io->type_ = kTypeDiscard;
  io->slot_sn_ = slot_sn;
  io->region_sn_ = region_sn;
  io->version_ = version;
  io->offset_ = offset;
  io->length_ = length;
  // Commit calls this before it frees the request, so reading it is safe.
  io->callback_ = [io, callback = std::move(callback)](int32_t code, uint32_t bytes) {
    DiscardCallbackInfo info;
    info.version = io->version_;
    // written_.lba counts blocks, and the callback wants bytes: if BLOCK_SIZE were 4096, lba 3
    // would give offset 12288. The cast comes first so that the product is computed in 64 bits.
    info.discarded_offset = static_cast<int64_t>(io->written_.lba) * common::BLOCK_SIZE;
    info.discarded_length = bytes;
    callback(code, info);
  };
  return io;
}

SlotServiceReadIO* SlotService::NewReadRequest(int32_t priority, int32_t slot_sn, int64_t region_sn, int64_t version,
                                               int64_t offset, uint32_t length,
                                               std::function<void(int32_t, const ReadData&)> callback) {
  auto* io = new SlotServiceReadIO;
  io->type_ = kTypeRead;
  io->priority_ = priority;
  io->slot_sn_ = slot_sn;
  io->region_sn_ = region_sn;
  io->version_ = version;
  io->read_.Init(offset, length);
  io->callback_ = std::move(callback);
  return io;
}

void SlotService::Write(WriteIO* io) {
  TOLM_ASSERT(io);
  // On any IO worker the request runs at once, even if another worker owns the slot. It is not
  // posted on in that case: Inplace finds no region and answers with the code from
  // CheckSlotWorker.
  if (scheduler::IoWorker::GetTlsIndex() >= 0) return WriteInplace(io);
  size_t worker = 0;
  if (!GetSlotIoWorker(io->slot_sn_, &worker)) return io->Commit(-error::kErrorSSSlotNotFound);
  // The lambda has just the pointer, so after a refusal the request is still owned here and Commit
  // both answers and frees it.
  if (!Post(worker, [this, io] { WriteInplace(io); })) io->Commit(-error::kErrorKvShutdown);
}

void SlotService::Read(ReadIO* io) {
  // Same routing as Write, with the same split between running in place and posting.
  if (scheduler::IoWorker::GetTlsIndex() >= 0) return ReadInplace(io);
  size_t worker = 0;
  if (!GetSlotIoWorker(io->slot_sn_, &worker)) return io->Commit(-error::kErrorSSSlotNotFound);
  if (!Post(worker, [this, io] { ReadInplace(io); })) io->Commit(-error::kErrorKvShutdown);
}

template <class Call>
void SlotService::Inplace(AbstractRegionIO* io, Call call) {
  // The thread switch and the lease are checked before the region is looked up, so a refused
  // request does not reach a region. Commit frees io, so each refusal has to return at once.
  if (!ioswitch::IsThreadIOAllowed()) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "check slot switch IO status error, slot={}, regions={}", io->slot_sn_, io->region_sn_);
    return io->Commit(-error::kErrorSSSlotSwitchOff);
  }
  // The lease end is compared with the steady clock in nanoseconds, so it must be set on that
  // clock. The end itself already counts as expired; 3,500,000 ns past it is logged as 3 ms.
  if (const int64_t end = lease_end_ns(); end != kNoLease) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (now >= end) {
      TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "lease ended {} ms ago: request refused, slot={}, region={}", (now - end) / 1000000, io->slot_sn_,
                 io->region_sn_);
      return io->Commit(-error::kErrorSSSlotNotReady);
    }
  }
  perf::ThreadCounters* counters = perf::ThreadCounters::GetTlCounter();
  const bool timed = counters != nullptr && counters->logger_.enabled();
  // The clock is read only when the counters are enabled, which spares other requests the cost.
  const uint64_t start = timed ? common::PerfClock::FioNow() : 0;
  const int worker = scheduler::IoWorker::GetTlsIndex();
  TOLM_ASSERT(worker >= 0);
  std::shared_ptr<region::Region> region;
  if (int rc = GetIoWorkerRegion(io->region_sn_, io->slot_sn_, static_cast<size_t>(worker), &region); rc != 0) {
    // Ownership is checked only after a failed lookup, because a region found in this worker's map
    // under the right slot settles it. When the slot is unknown or belongs to another worker, that
    // code replaces the vaguer one about the region.
    const int owner = CheckSlotWorker(io->slot_sn_);
    return io->Commit(owner != 0 ? owner : rc);
  }
  TOLM_ASSERT(region);
  // The region owns the request from here.
  call(*region);
  // The region may have committed and freed io by now, so nothing after the call may use it.
  // Refused requests return earlier and are not recorded.
  if (timed) counters->logger_.Record(perf::ThreadCounters::kInplaceCall, common::PerfClock::FioNow() - start);
}

void SlotService::WriteInplace(WriteIO* io) {
  Inplace(io, [io](region::Region& region) { region.Write(io); });
}

void SlotService::ReadInplace(ReadIO* io) {
  Inplace(io, [io](region::Region& region) { region.Read(io); });
}

void SlotService::Write(int32_t priority, int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset,
                        const common::IOSlice& data, std::function<void(int32_t, uint32_t)> callback) {
  Write(NewWriteRequest(priority, slot_sn, region_sn, version, offset, data, std::move(callback)));
}

void SlotService::Read(int32_t priority, int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset,
                       uint32_t length, std::function<void(int32_t, const ReadData&)> callback) {
  Read(NewReadRequest(priority, slot_sn, region_sn, version, offset, length, std::move(callback)));
}

void SlotService::Discard(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, int64_t length,
                          std::function<void(int32_t, const DiscardCallbackInfo&)> callback) {
  // Ends in region.Write like other writes; the wrapped callback turns the result into discard
  // terms.
  Write(NewDiscardRequest(slot_sn, region_sn, version, offset, length, std::move(callback)));
}

// ---- slot closing ----

void SlotService::CloseSlot(int32_t slot_sn, const CloseSlotOptions& options) {
  // First stage, on the calling thread. Refusals call back right here, before CloseSlot returns,
  // so a caller must not hold a lock that its callback takes.
  if (slot_sn < 1) {
    TLOG_ERROR(slot_logger, "close slot={}: invalid slot sn.", slot_sn);
    if (options.callback) options.callback(common::Error(error::kErrorKvInvalidParameters), SlotStatus_State_UNDEFINED);
    return;
  }
  std::shared_ptr<Slot> slot;
  if (int rc = GetSlot(slot_sn, &slot); rc != 0) {
    // A loading job queued under this sn must not outlive the slot's absence.
    if (slot_jobs_) slot_jobs_->RemoveSlot(slot_sn);
    const common::Error err(rc);
    TLOG_ERROR(slot_logger, "close slot={}: err={}", slot_sn, err);
    if (options.callback) options.callback(err, SlotStatus_State_UNDEFINED);
    return;
  }
  // A caller that means one particular slot object passes it in only. If the sn has since been
  // opened again as a new object, the pointers differ and the new slot stays up.
  if (options.only != nullptr && slot != options.only) {
    TLOG_WARN(slot_logger, "close slot={}: the table holds another slot of the sn, left alone", slot_sn);
    if (options.callback) options.callback(common::Error(error::kErrorSSSlotNotFound), options.only->state.load());
    return;
  }
  TOLM_ASSERT(slot->db);
  TOLM_ASSERT(slot->slot_sn == slot_sn);
  // The check gets the state itself and not a copy, so it can change it as well as judge it. Once
  // it passes, the close has to be carried through to CloseSlotClosure, which sets DOWN and calls
  // back.
  if (int rc = CheckSlotClose(options.refuse_opening, &slot->state); rc != 0) {
    const common::Error err(rc);
    const SlotStatus_State state = slot->state.load();
    TLOG_WARN(slot_logger, "close slot={}: state={}, err={}.", slot_sn, StateName(state), err);
    if (options.callback) options.callback(err, state);
    return;
  }
  // Done after the check, so that a refused close leaves the slot's queued jobs alone.
  if (slot_jobs_) slot_jobs_->RemoveSlot(slot_sn);
  std::vector<int64_t> regions = slot->ListRegions();
  TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max, "start close slot={}: regions [{}].",
             slot_sn, fmt::join(regions, ", "));
  // Taken from the slot object rather than from the balancer, so it stays usable whatever the
  // balancer holds for the sn.
  const size_t worker = slot->io_worker();
  auto step = [this, slot, regions = std::move(regions), options]() mutable {
    CloseSlotOnWorker(slot, std::move(regions), options);
  };
  if (!Post(worker, std::move(step))) {
    // Only at shutdown, when the workers are gone: finish without them.
    TLOG_ERROR(slot_logger, "close slot={}: worker {} refused the close, closing without it", slot_sn, worker);
    QueueSlotWriterStep(slot, options);
  }
}

void SlotService::CloseSlotOnWorker(const std::shared_ptr<Slot>& slot, std::vector<int64_t> regions,
                                    const CloseSlotOptions& options) {
  // Second stage, normally on the slot's worker, whose map holds the regions to be dropped.
  const size_t worker = slot->io_worker();
  const int32_t slot_sn = slot->slot_sn;
  // A number another slot on the worker serves (an opening refused it) is
  // that slot's: neither its region nor its GC records go with this close.
  if (const SubMap* map = GetIoWorkerSubMap(worker); map != nullptr) {
    std::erase_if(regions, [&](int64_t sn) {
      int32_t holder = 0;
      map->regions.find(sn, [&holder](const auto& entry) { holder = entry.second->get_slot_sn(); });
      // 0 means that the map has no such region; it stays in the list, and CloseRegion reports it
      // as not found. Closing slot 3 with region 42 held by slot 8 removes 42 from both the list
      // and slot->regions, which CloseSlotClosure later reads for the GC records.
      if (holder == 0 || holder == slot_sn) return false;
      TLOG_WARN(slot_logger, "close slot={}: region={} is slot={}'s, left to it", slot_sn, sn, holder);
      slot->regions.erase(sn);
      return true;
    });
  }
  // Without a flush nothing has to be waited for. An empty list must also go this way, since no
  // region would ever complete and queue the next step.
  if (!options.flush_index || regions.empty()) {
    for (int64_t sn : regions)
      CloseRegion(
          slot_sn, sn, worker, [](const common::Error&) {}, options.flush_index);
    QueueSlotWriterStep(slot, options);
    return;
  }
  // The regions flush their block index into the slot database on their way
  // out: the slot-writer step, which unloads that database, waits for them.
  auto pending = std::make_shared<std::atomic<size_t>>(regions.size());
  auto done = [this, slot, options, pending](const common::Error&) {
    // fetch_sub returns the value before the subtraction, so with three regions the calls see 3, 2
    // and 1, and the one that sees 1 is the last. Each region must therefore complete exactly
    // once.
    if (pending->fetch_sub(1) == 1) QueueSlotWriterStep(slot, options);
  };
  // The counter already stands at the full number, because a region that is not found completes
  // inside this loop and must not start the writer step early.
  for (int64_t sn : regions) CloseRegion(slot_sn, sn, worker, done, true);
}

void SlotService::QueueSlotWriterStep(const std::shared_ptr<Slot>& slot, const CloseSlotOptions& options) {
  // Tries the slot writer, then the general executor, then the current thread. Each attempt is
  // given a copy, as step is still needed if the attempt is refused.
  std::function<void()> step = [this, slot, options]() { CloseSlotClosure(slot, options); };
  int rc = 0;
  if (runners_.post_writer) {
    rc = runners_.post_writer(slot->writer(), std::function<void()>(step));
  } else {
    rc = common::threadpool::SubmitAsyncHighPri(threads_.slot_writer, static_cast<uint32_t>(slot->writer()),
                                                std::function<void()>(step));
  }
  if (rc == 0) return;
  // A refused step would leave the slot CLOSING for good, its callback never
  // called.
  TLOG_ERROR(slot_logger, "close slot={}: slot writer {} refused the close, rc={}; on the general executor",
             slot->slot_sn, slot->writer(), rc);
  bool queued = false;
  if (runners_.post_general) {
    queued = runners_.post_general(std::function<void()>(step));
  } else if (common::Executor* general = threads_.general) {
    std::function<void()> copy = step;
    queued = general->DoExecute(__FILE__, __LINE__, std::move(copy));
  }
  // The last resort runs the final stage right here, which can be the worker or the thread that
  // called CloseSlot.
  if (!queued) step();
}

void SlotService::CloseRegion(int32_t slot_sn, int64_t region_sn, size_t worker,
                              const std::function<void(const common::Error&)>& complete, bool flush_index) {
  std::shared_ptr<region::Region> region;
  SubMap* map = GetIoWorkerSubMap(worker);
  if (map != nullptr) {
    // The slot check and the removal happen in one visit to the entry, and the copied pointer
    // keeps the region alive once it is out of the map.
    map->regions.erase_if(region_sn, [&region, slot_sn](const auto& entry) {
      if (entry.second->get_slot_sn() != slot_sn) return false;
      region = entry.second;
      return true;
    });
  }
  if (!region) {
    TLOG_WARN(slot_logger, "close region={}, slot={} not found", region_sn, slot_sn);
    // A missing region completes as well; the countdown in CloseSlotOnWorker would otherwise not
    // reach its end.
    complete(common::Error(error::kErrorSSRegionNotFound));
    return;
  }
  // The region has left the map by now, so no new request finds it while it closes.
  region->Close(complete, flush_index);
}

void SlotService::CloseSlotClosure(const std::shared_ptr<Slot>& slot, const CloseSlotOptions& options) {
  const int32_t slot_sn = slot->slot_sn;
  // Last stage. The list is read from the slot again, so regions that CloseSlotOnWorker left to
  // another slot are no longer in it.
  if (drop_gc_info_) drop_gc_info_(slot->ListRegions());
  const int64_t start_ms = MonoMs();
  if (meta_service_ != nullptr) meta_service_->UnloadIndex(slot_sn);
  // From here on lookups by slot find no worker, and requests that are not yet on a worker get
  // kErrorSSSlotNotFound.
  if (balancer_) balancer_->RemoveSlot(slot_sn);
  // Only this slot: a later slot of the same sn is not ours to drop.
  slots_.erase_if(slot_sn, [&slot](const auto& entry) { return entry.second == slot; });
  slot->state.exchange(SlotStatus_State_DOWN);
  // The slot is out of the table and DOWN at this point, but its database is closed only
  // afterwards, so the callback must not take the database as closed.
  if (options.callback) options.callback(common::Error::NoError(), slot->state.load());
  TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max, "close slot={}: {}ms", slot_sn,
             MonoMs() - start_ms);
  (void)slot->db->Close();
  std::shared_ptr<SlotDB> db = slot->db;
  // The lambda holds the database by itself, so it outlives the slot if need be. The cache is
  // released on the slot's worker, or on this thread if the worker takes no more tasks.
  if (!Post(slot->io_worker(), [db]() { db->ReleaseCache(); })) db->ReleaseCache();
}

void SlotService::CloseAllSlots(std::function<void(int, common::Error, SlotStatus_State)> callback) {
  // Works on a snapshot of the table, as closing removes entries from it. This form does not wait;
  // the callback is copied for each slot, may be empty, and also hears of refused closes.
  for (int sn : ListSlot()) {
    CloseSlotOptions options;
    options.callback = [sn, callback](common::Error err, SlotStatus_State state) {
      if (callback) callback(sn, std::move(err), state);
    };
    CloseSlot(sn, options);
  }
}

namespace {

// Shared by the plain CloseAllSlots and its per-slot completions, which may
// come after it gave up waiting.
struct WaitSlotClosed {
  // Set before the first close is issued and not changed after that, so it needs no guard.
  int slots = 0;
  int closed GUARDED_BY(mu) = 0;
  common::Mutex mu;
  common::CondVar cv;  // on the steady clock
};

}  // namespace

void SlotService::CloseAllSlots() {
  const std::vector<int> slots = ListSlot();
  if (slots.empty()) return;
  auto wait = std::make_shared<WaitSlotClosed>();
  wait->slots = static_cast<int>(slots.size());
  for (int sn : slots) {
    CloseSlotOptions options;
    // Refused closes count as well: with 5 slots of which 2 are refused, closed still reaches 5.
    // The report runs after the count, so the waiting thread may return before the last report is
    // done.
    options.callback = [wait, sn, report = report_state_](const common::Error&, SlotStatus_State state) {
      {
        common::MutexLock l(wait->mu);
        ++wait->closed;
      }
      wait->cv.notify_all();
      if (report) report(sn, state);
    };
    // Without the mutex: a refused close calls back on this thread.
    CloseSlot(sn, options);
  }
  const auto limit = runners_.close_all_wait;
  common::MutexLock l(wait->mu);
  // The predicate is checked under the mutex before any sleep, so closes that finished during the
  // loop are not missed. On a timeout the function logs and returns while the remaining closes go
  // on.
  if (!wait->cv.wait_until(l, std::chrono::steady_clock::now() + limit,
                           [&wait]() EXCLUSIVE_LOCKS_REQUIRED(wait->mu) { return wait->closed >= wait->slots; })) {
    TLOG_WARN(slot_logger, "Wait slot close timed out {}ms.",
              std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  }
}
}  // namespace zelbo::tolm::kv::qn
