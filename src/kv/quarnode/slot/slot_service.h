// The slots and regions of the server.
#pragma once

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/async_concurrency.h"
#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/parallel_map.h"
#include "kv/quarnode/metaindex/slot_status.h"
#include "kv/quarnode/region/data_locaction.h"
#include "kv/quarnode/region/read_data.h"
#include "kv/quarnode/region/region_io.h"
#include "kv/quarnode/scheduler/balancer.h"
#include "kv/quarnode/scheduler/threads.h"
#include "kv/quarnode/slot/lock_wait.h"
#include "kv/quarnode/slot/slot_db_options.h"
#include "slotdbpb.pb.h"
#include "slotmasterrpc.pb.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {

class MetaIndexDB;
class MetaService;
class SequentialSlotJobs;
class SlotDB;
class SpaceCache;
namespace region {
class IndexBackend;
class Region;
}  // namespace region
namespace scheduler {
class Scheduler;
}  // namespace scheduler

// Where SlotService::ReadIndex reads the entries from.
enum ReadIndexType : int {
  kReadIndexMeta = 0,       // the region's own index read (the RPC door's)
  kReadIndexCacheMeta = 1,  // the slot's index cache only
  kReadIndexDbMeta = 2,     // the slot database, bypassing the cache
};

// What SlotService::UpdateIndex writes the entry into.
enum UpdateIndexType : int {
  kUpdateIndexMeta = 0,       // the slot database, then the slot's index cache
  kUpdateIndexCacheMeta = 1,  // the slot's index cache only
  kUpdateIndexDbMeta = 2,     // the slot database only
};

// What SlotService::DeleteIndex removes the entries from.
enum DeleteIndexType : int {
  kDeleteIndexMeta = 0,       // the slot's index cache and the slot database
  kDeleteIndexCacheMeta = 1,  // the slot's index cache only
  kDeleteIndexDbMeta = 2,     // the slot database only
};

// Index entries named by (LBA, version); an LBA may come with several
// versions.
using IndexEntrySelector = std::multimap<uint32_t, int64_t>;

// The requests of the slot service's plain Write, Discard and Read. Commit
// calls the callback and deletes the request, also when the callback throws.
class SlotServiceWriteIO : public WriteIO {
 public:
  // With the code and written_bytes(), for every code.
  void Commit(int code) override;

  std::function<void(int32_t, uint32_t)> callback_;
};

class SlotServiceReadIO : public ReadIO {
 public:
  // With the code and read_, for every code; the callback must not keep a
  // reference to read_.
  void Commit(int code) override;

  std::function<void(int32_t, const ReadData&)> callback_;
};

namespace perf {
struct SlotCounters;
}

namespace test {
class SlotTables;
}

// One slot of the server. Shared by the slot table and every closure that
// works on the slot; lives until the last holder drops it.
struct Slot {
  Slot(int32_t sn, std::shared_ptr<SlotDB> database) : slot_sn(sn), db(std::move(database)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // The region sns of the slot, sub-set by sub-set.
  std::vector<int64_t> ListRegions() const;

  const int32_t slot_sn;  // above 0
  // Changed only by exchange or compare-and-swap.
  std::atomic<SlotStatus_State> state{SlotStatus_State_UNDEFINED};
  // Set once by the slot's opening from the balancer, before work on the slot
  // runs; lookups ask the balancer. A close that overtakes the opening reads
  // them on another thread, hence atomic.
  size_t io_worker() const { return io_worker_.load(std::memory_order_acquire); }
  size_t writer() const { return writer_.load(std::memory_order_acquire); }
  void SetWorkers(size_t io_worker, size_t writer) {
    writer_.store(writer, std::memory_order_release);
    io_worker_.store(io_worker, std::memory_order_release);
  }

  const std::shared_ptr<SlotDB> db;  // never null
  common::ShardedMap<absl::flat_hash_set<int64_t>, 2> regions;
  std::shared_ptr<perf::SlotCounters> counters;

 private:
  std::atomic<size_t> io_worker_{0};
  std::atomic<size_t> writer_{0};
};

class SlotService : public std::enable_shared_from_this<SlotService> {
 public:
  using WorkerSubQueues = absl::flat_hash_map<uint32_t, int32_t>;

  struct OpenOptions {
    MetaService* meta_service = nullptr;
    // The I/O workers the slots' maps are sized for; null: the regions'
    // (region::WorkerScheduler).
    scheduler::Scheduler* scheduler = nullptr;
    // Reports a slot's state to the master.
    std::function<void(int32_t slot, SlotStatus_State state)> report_state;
    // The server's space cache (data_pool_id); may be null: no data pool.
    SpaceCache* space_cache = nullptr;
    // A copy of the network sub-queue of every I/O worker; unset: none.
    std::function<WorkerSubQueues()> worker_sub_queues;
    // Forgets the cached GC information of closed regions; unset: nothing
    // is cached.
    std::function<void(const std::vector<int64_t>& regions)> drop_gc_info;
    // Loads a slot's meta index; unset: meta_service->LoadIndex.
    std::function<common::Error(int32_t slot, std::shared_ptr<MetaIndexDB>* index, int32_t* retry_ms)> load_index;
    // Reads an opened slot's stored GC information; unset: nothing to read.
    std::function<void(int32_t slot)> load_gc_info;
    // The queue of region-loading jobs; null: one on the scheduler and the
    // server timer.
    std::shared_ptr<SequentialSlotJobs> slot_jobs;
    // The slot databases lie in the meta pool of the space configuration:
    // an opening that comes before the space cache's first configuration
    // waits this long at most for it before it loads the meta index (then
    // failing as it would). 0, or no space cache: openings never wait.
    // Openings wait only on a service owned by a shared pointer.
    std::chrono::milliseconds space_config_wait{0};
    // An opening whose meta index load is refused for a lock another fs
    // client still holds (IsHeldLock) is tried again within this wait, the
    // slot staying UP meanwhile; a close ends the wait. Its limit is at
    // least three times the lease the load names. 0: no second attempt.
    LockWait lock_wait;
    // Runs `fn` after the pause on another thread: false when refused.
    // Unset: the server timer.
    std::function<bool(std::chrono::milliseconds, std::function<void()>)> run_after;
    // What every slot database opened from now on is made with.
    SlotDBOptions slot_db;
    // The timer and executors of the service's own steps (unset runners)
    // and of its region-loading jobs; the writers' count sizes the
    // balancer. Null: none, the step is refused.
    executor::Threads threads;
  };

  // Outcome of an opening: the error, the state to report and a retry delay
  // in ms (0: none).
  using ReportSlotStatusRetry = std::function<void(common::Error, SlotStatus_State, int)>;
  using ReportSlotStatus = std::function<void(common::Error, SlotStatus_State)>;
  using SlotViewCallback = std::function<void(int, common::Error, SlotStatus_State, int)>;

  // Counts the region loads of one slot opening or completion; done_ runs
  // once, with the first region error, after the last region finished.
  class OpenSlotRegionClosure : public common::AsyncConcurrency {
   public:
    void Finish(int code) override;

    std::shared_ptr<Slot> slot_;
    bool full_open_ = false;
    std::function<void(common::Error)> done_;
    // For an opening: the metas not yet handed out, ascending region sn.
    std::deque<slotdbpb::RegionMeta> pending_metas_;
  };

  struct CloseSlotOptions {
    // Every region flushes its block index before it finishes closing; the
    // slot's meta index is unloaded only after all of them finished.
    bool flush_index = false;
    // A slot still opening (UP) is refused; a DOWN slot closes as it is.
    bool refuse_opening = false;
    // May be empty.
    std::function<void(common::Error, SlotStatus_State)> callback;
    // Set: only this slot object closes. A newer slot under the same sn is
    // left alone and the callback gets -kErrorSSSlotNotFound with this one's
    // state.
    std::shared_ptr<Slot> only;
  };

  // One region map per I/O worker: only that worker inserts and erases.
  struct alignas(64) SubMap {
    common::ShardedMap<absl::node_hash_map<int64_t, std::shared_ptr<region::Region>>, 16> regions;
  };

  static constexpr std::chrono::nanoseconds kCloseAllWait{8'000'000'000};
  // The server's space_config_wait: many keep-alive rounds, each of which
  // asks the master for the configuration again.
  static constexpr std::chrono::milliseconds kSpaceConfigWait{30'000};

  SlotService();
  ~SlotService();
  SlotService(const SlotService&) = delete;
  SlotService& operator=(const SlotService&) = delete;

  // Sizes the per-worker region maps to the I/O scheduler's worker count,
  // builds the slot-to-worker balancer, keeps the options and installs the
  // meta service's state report. Opens no slot: slots open when the master
  // assigns them. Once, before the first slot opens.
  void Open(const OpenOptions& options);
  // Closes all slots, waiting at most kCloseAllWait.
  void Close();

  // ---- lookups, any thread once Open has run ----

  // The timer and executors Open was given.
  const executor::Threads& threads() const { return threads_; }

  // 0, or -kErrorSSSlotNotFound with *slot untouched. `slot` must not be null.
  int GetSlot(int slot_sn, std::shared_ptr<Slot>* slot) const;
  int GetSlotDB(int slot_sn, std::shared_ptr<SlotDB>* db) const;
  // What the slot databases opened from now on are made with (Open sets it).
  const SlotDBOptions& slot_db_options() const { return slot_db_options_; }
  // A region index's backend over the slot's database; empty for a slot not
  // held.
  std::unique_ptr<region::IndexBackend> NewRegionIndexBackend(int32_t slot_sn, int64_t region_sn) const;
  // The slot's worker from the balancer: -kErrorSSSlotNotFound when it has
  // none; otherwise GetIoWorkerRegion on that worker.
  int GetRegion(int64_t region_sn, int slot_sn, std::shared_ptr<region::Region>* region) const;
  // -kErrorKvInvalidParameters for a region sn below 1 and
  // -kErrorSSRegionNotFound (not in the worker's map, or a region of another
  // slot than slot_sn), both with *region untouched; otherwise *region is
  // set and the code is 0 (ready), -kErrorSSRegionDeleting (being deleted,
  // or its stored metadata says so), -kErrorSSChunkLost (its load found its
  // chunks lost with an earlier process) or -kErrorSSRegionNotReady.
  int GetIoWorkerRegion(int64_t region_sn, int32_t slot_sn, size_t worker,
                        std::shared_ptr<region::Region>* region) const;
  // The slot that holds the region, 0 when none; a scan over all slots.
  int32_t GetRegionSlot(int64_t region_sn) const;
  // The balancer's assignment; false, outputs untouched, for a slot it does
  // not know. Either output may be null.
  bool GetSlotWorker(int slot_sn, size_t* worker, size_t* writer) const;
  bool GetSlotIoWorker(int slot_sn, size_t* worker) const;
  // The map of worker % the number of maps.
  SubMap* GetIoWorkerSubMap(size_t worker);
  const SubMap* GetIoWorkerSubMap(size_t worker) const;
  // On an I/O worker: 0 when it is the slot's worker, -kErrorSSSlotNotFound
  // for a slot without one, else -kErrorSSSubqueueNotOwned with a warning.
  int CheckSlotWorker(int slot_sn) const;
  bool IsRegionBusy(int64_t region_sn) const;
  // The first data pool above 0 of the space configuration; 0 when none.
  int32_t data_pool_id() const;
  // The server's current slot view version.
  int64_t view_version() const { return view_version_.load(); }
  // Raises the view version; never lowers it.
  void set_view_version(int64_t version);
  // The end of the master's lease in steady-clock ns: data requests are
  // refused from then on, so that a server that stood still past its lease
  // (stopped, starved) answers nothing for a slot the master may have given
  // away before its life check ends it. No lease (the default): no fence.
  void set_lease_end_ns(int64_t ns) { lease_end_ns_.store(ns, std::memory_order_relaxed); }
  int64_t lease_end_ns() const { return lease_end_ns_.load(std::memory_order_relaxed); }
  static constexpr int64_t kNoLease = INT64_MAX;
  // The slots the master gave this server (its last view's, less those it
  // moved away or closed since), ascending: health tells one not held, as
  // between a slot's close and its reopening.
  std::vector<int32_t> AssignedSlots() const;
  // The master moved the slot away, or took every slot (`slot_sn` 0).
  void ForgetAssigned(int32_t slot_sn);
  std::vector<int> BalancedOutSlot(size_t n) const;
  void ListSlotWorker(std::vector<std::pair<int, size_t>>* out) const;

  // ---- listings, any thread; each sub-table under its read lock ----

  // The slot sns of the slot table.
  std::vector<int> ListSlot() const;
  // (slot sn, state) of the given slots in the given order, skipping absent
  // ones; every slot when `slots` is empty.
  std::vector<slotmasterpb::SlotStatus> ListSlotStatus(const std::vector<int>& slots) const;
  // Appends the slot's region sns; false, nothing appended, for an absent slot.
  bool ListSlotRegion(int slot_sn, std::vector<int64_t>* regions) const;
  // Every region of every worker's map.
  std::vector<std::shared_ptr<region::Region>> ListRegion() const;
  // The regions of one slot, from its worker's map; empty when the balancer
  // does not know the slot.
  std::vector<std::shared_ptr<region::Region>> ListRegion(int slot_sn) const;
  // (slot sn, region sn) in the order of ListRegion().
  std::vector<std::pair<int, int64_t>> ListRegionSn() const;
  // Appends (slot sn, sub-queue id) for every slot whose I/O worker has a
  // network sub-queue of the data door.
  void ListSlotSubQueue(std::vector<std::pair<int, int>>* pairs) const;

  // ---- settings of one region, on the slot's worker ----

  // The versions stored for the block at `offset`; -kErrorSSSlotNotFound on
  // the calling thread for a slot without a worker, the lookup's code on
  // the worker.
  void ListVersion(int64_t region_sn, int slot_sn, int64_t offset,
                   const std::function<void(int, const std::vector<int64_t>&)>& callback);
  // Dropped silently when the slot has no worker or the region is not ready.
  void SetRegionCapacity(int slot_sn, int64_t region_sn, uint64_t capacity);
  void SetRegionCapacityWithoutSnap(int slot_sn, int64_t region_sn, uint64_t capacity);

  // ---- slot opening and the slot view ----

  // The checks on the calling thread, the rest on the general executor and
  // the slot's I/O worker; the outcome reaches the callback exactly once.
  void OpenSlot(int32_t slot_sn, bool full_open, ReportSlotStatusRetry callback);
  // A full opening that reports only the error.
  void OpenSlot(int32_t slot_sn, bool full_open, std::function<void(common::Error)> callback);
  void OpenSlotInternal(int32_t slot_sn, bool full_open, ReportSlotStatusRetry callback);
  // Moves a PRE_READY slot through FINAL_LOAD_LOG to READY.
  void CompleteOpenSlot(int32_t slot_sn, ReportSlotStatus callback);
  // Brings the slot table in line with the master's view; the per-slot
  // outcomes arrive later through `callback`. The table's statuses at the end.
  std::vector<slotmasterpb::SlotStatus> UpdateSlotView(const slotmasterpb::UpdateSlotView& view,
                                                       const SlotViewCallback& callback);

  // ---- region loading, on the slot's I/O worker ----

  // Hands out pending regions while the server-wide loading bound allows.
  void OpenSlotRegions(const std::shared_ptr<OpenSlotRegionClosure>& closure);
  void CompleteOpenSlotRegions(const std::shared_ptr<OpenSlotRegionClosure>& closure,
                               const std::shared_ptr<std::deque<int64_t>>& regions);
  // `complete` runs exactly once.
  void OpenRegion(const slotdbpb::RegionMeta& meta, const std::shared_ptr<Slot>& slot, bool full_open,
                  const std::function<void(common::Error)>& complete);
  void CompleteOpenRegion(int64_t region_sn, int32_t slot_sn, size_t worker,
                          const std::function<void(common::Error)>& complete);

  // ---- slot closing ----

  // Admission on the calling thread, the regions on the slot's I/O worker,
  // the rest on its slot-writer thread; the outcome goes to the callback.
  void CloseSlot(int32_t slot_sn, const CloseSlotOptions& options);
  // Closes every slot; `callback` runs once per slot with its outcome.
  void CloseAllSlots(std::function<void(int, common::Error, SlotStatus_State)> callback);
  // Closes every slot and waits at most kCloseAllWait; each outcome goes to
  // the report function.
  void CloseAllSlots();
  // On the worker: takes the slot's region out of the worker's map and
  // closes it; -kErrorSSRegionNotFound to `complete` when the map has none
  // of that slot under the number.
  void CloseRegion(int32_t slot_sn, int64_t region_sn, size_t worker,
                   const std::function<void(const common::Error&)>& complete, bool flush_index);
  // The slot-writer step of a close.
  void CloseSlotClosure(const std::shared_ptr<Slot>& slot, const CloseSlotOptions& options);

  // ---- region control, any thread; the completion runs exactly once ----

  // On the calling thread: slot sn below 1 gives -kErrorKvInvalidParameters, an empty batch 0,
  // a slot not held -kErrorSSSlotNotFound, a refused post -kErrorKvShutdown; otherwise the
  // slot's worker creates the regions (in place when called on an I/O worker,
  // which must be the slot's).
  void CreateSlotRegion(int32_t slot_sn, std::vector<slotserverpb::CreateSlotRegionRequest_RegionParameters> params,
                        std::function<void(common::Error)> complete);
  // The same checks, then the slot's worker deletes the regions.
  void DeleteSlotRegion(int32_t slot_sn, std::unordered_set<int64_t> regions,
                        std::function<void(common::Error)> complete);
  // CreateSlotRegion of {region_sn, region_size, initial_version}.
  void NewRegion(const slotserverpb::NewRegionRequest& request, const std::function<void(common::Error)>& complete);
  // DeleteSlotRegion of {region_sn}.
  void MarkRegionDeleted(const slotserverpb::DeleteRegionRequest& request,
                         const std::function<void(common::Error)>& complete);
  // On the slot's I/O worker: the slot READY, the region-count limits, then
  // each entry (numbers and sizes, not yet in the worker's map) before the
  // creation transaction starts. A refused batch leaves the map as it was.
  void CreateSlotRegionInplace(int32_t slot_sn,
                               const std::vector<slotserverpb::CreateSlotRegionRequest_RegionParameters>& params,
                               std::function<void(common::Error)> complete);
  // On I/O worker `worker`: the slot READY, then every region of the set
  // found (a region not ready is taken as well) before the deletion
  // transaction starts; otherwise nothing changes.
  void DeleteSlotRegionInplace(size_t worker, int32_t slot_sn, std::unordered_set<int64_t> regions,
                               std::function<void(common::Error)> complete);
  // Adds the sns to the slot's region set: how many were new; 0 for a slot
  // not held.
  size_t AddSlotRegion(int32_t slot_sn, const std::vector<int64_t>& regions);
  // Takes the sns out of the slot's region set: how many were there.
  size_t RemoveSlotRegion(int32_t slot_sn, const std::vector<int64_t>& regions);
  // The final removal of a region marked deleted, once GC collected it:
  // the worker drops it from its map, its records leave the slot database
  // (answered to `done` on the calling thread) and the slot forgets it. A
  // failed clear of its index is answered and leaves its other records and
  // the slot's list as they were, for a retry. A region that is not marked
  // deleted is logged and kept, records included (-kErrorKvInvalidParameters).
  void DeleteRegion(int32_t slot_sn, int64_t region_sn, std::function<void(common::Error)> done);

  // ---- region data: the callback runs exactly once, on the slot's worker
  // (a slot not held, asked off the workers: -kErrorSSSlotNotFound on the calling thread) ----

  struct DiscardCallbackInfo {
    int64_t version = 0;           // the discard's version
    int64_t discarded_offset = 0;  // first discarded block x 4096
    int64_t discarded_length = 0;  // bytes discarded
  };

  // The requests the plain Write, Discard and Read submit. A discard's
  // callback gets the version and the whole blocks the region discarded.
  static SlotServiceWriteIO* NewWriteRequest(int32_t priority, int32_t slot_sn, int64_t region_sn, int64_t version,
                                             int64_t offset, const common::IOSlice& data,
                                             std::function<void(int32_t, uint32_t)> callback);
  static SlotServiceWriteIO* NewDiscardRequest(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset,
                                               int64_t length,
                                               std::function<void(int32_t, const DiscardCallbackInfo&)> callback);
  static SlotServiceReadIO* NewReadRequest(int32_t priority, int32_t slot_sn, int64_t region_sn, int64_t version,
                                           int64_t offset, uint32_t length,
                                           std::function<void(int32_t, const ReadData&)> callback);

  // Request forms: on an I/O worker (any one) the request runs in place;
  // elsewhere it moves to the slot's worker. Off the workers, a slot not
  // held commits -kErrorSSSlotNotFound and a refused post -kErrorKvShutdown,
  // both on the calling thread. The request is committed exactly once.
  void Write(WriteIO* io);  // io not null
  void Read(ReadIO* io);
  // On an I/O worker: I/O switch off -kErrorSSSlotSwitchOff; a failed region
  // lookup commits CheckSlotWorker's code when non-zero, else the lookup's.
  void WriteInplace(WriteIO* io);
  void ReadInplace(ReadIO* io);

  void Write(int32_t priority, int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset,
             const common::IOSlice& data, std::function<void(int32_t, uint32_t)> callback);
  // The ReadData is valid only during the callback.
  void Read(int32_t priority, int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, uint32_t length,
            std::function<void(int32_t, const ReadData&)> callback);
  void Discard(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, int64_t length,
               std::function<void(int32_t, const DiscardCallbackInfo&)> callback);

  // ---- versions, capacities and indexes, entered on the slot's worker ----
  // The list operations stop at the first failing region and hand back the
  // results gathered before it with the code.

  // Entries of a capacity call answered in one task of the slot's worker;
  // the rest follow in tasks queued behind the worker's other work.
  static constexpr int kCapacityStepEntries = 256;
  // ... and the versions those entries name at most, past the first entry
  // of the task: an entry's work grows with its versions.
  static constexpr int64_t kCapacityStepVersions = 16384;

  // The two capacity calls answer at once up to kCapacityStepEntries
  // entries; a longer request must outlive its answer, which comes from a
  // later task of the slot's worker (-kErrorSSSlotNotFound when the slot has
  // gone by then).
  void GetRegionsVersionsCapacity(
      const slotserverpb::GetRegionsVersionCapacityRequest& request,
      std::function<void(int, std::vector<slotserverpb::GetRegionsVersionCapacityResponse_CapacityResult>)> complete);
  void RollbackRegionsVersion(
      const slotserverpb::RollbackRegionsVersionRequest& request,
      std::function<void(int, const std::vector<slotserverpb::RollbackRegionsVersionResponse_RollbackResult>&)>
          complete);
  void CopyRegionsVersion(
      const slotserverpb::CopyRegionsVersionRequest& request,
      std::function<void(int, const std::vector<slotserverpb::CopyRegionsVersionResponse_CopyResult>&)> complete);
  void GetRegionsCapacity(
      const slotserverpb::GetRegionsCapacityRequest& request,
      std::function<void(int, std::vector<slotserverpb::GetRegionsCapacityResponse_CapacityResult>)> complete);
  void CompactRegionVersion(const slotserverpb::CompactRegionVersionRequest& request,
                            std::function<void(common::Error, int)> complete);
  void DiffRegionVersion(const slotserverpb::DiffRegionVersionRequest& request,
                         std::function<void(common::Error, const std::set<uint32_t>&)> complete);
  // ---- figures and repairs of one region: posted to the slot's worker ----
  // A slot without a worker answers -kErrorSSSlotNotFound on the calling
  // thread, a refused post -kErrorKvShutdown; a failed region lookup on the
  // worker answers -kErrorSSRegionNotFound, whatever the lookup's code, each
  // with an empty answer. Otherwise the region answers from the general
  // executor. Each failure logs an error line.

  // Bytes of the blocks valid between the two versions.
  void GetSingleSnapshotCapacity(int64_t region_sn, int32_t slot_sn, int64_t start_version, int64_t end_version,
                                 std::function<void(common::Error, int64_t)> complete);
  // Bytes per asked version.
  void GetAllSnapshotCapacity(int64_t region_sn, int32_t slot_sn, const std::set<int64_t>& versions,
                              std::function<void(common::Error, const std::map<int64_t, int64_t>&)> complete);
  // The region's log checkpoint record and its checkpoint version.
  void GetCheckInfo(int64_t region_sn, int32_t slot_sn,
                    std::function<void(common::Error, const slotdbpb::CheckPoint&, int64_t)> complete);
  // Starts the region's version recovery to `version`; the outcome is only
  // logged.
  void RecoveryVersion(int64_t region_sn, int32_t slot_sn, int64_t version);

  // Up to `limit` index entries at `version` from LBA offset/4096 on, after
  // flushing the region's write cache when `flush`; no map when the call
  // failed before the index was read.
  void ReadIndexLimit(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, bool flush, int64_t limit,
                      std::function<void(common::Error, std::shared_ptr<RegionIndexEntries>)> complete);
  // A walk still going at `deadline` ends with -kErrorSSIndexWalkTooLong.
  void ReadIndex(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, int64_t length,
                 ReadIndexType type, std::function<void(int, ReadIndexResult)> complete,
                 std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  // ---- index reads and repairs; each completion runs exactly once ----
  // The reads run in place on any I/O worker (a worker that does not own the
  // slot answers -kErrorSSSubqueueNotOwned) and move to the slot's worker
  // from elsewhere; the repairs always post to the slot's worker. A slot
  // without a worker answers -kErrorSSSlotNotFound on the calling thread, a
  // refused post -kErrorKvShutdown.

  // On an I/O worker. The cache and database types take non-negative
  // multiples of 4096 inside the region and walk it as the region's own
  // read does (Region::WalkIndex), answering on the worker.
  void ReadIndexInplace(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, int64_t length,
                        ReadIndexType type, std::function<void(int, ReadIndexResult)> complete,
                        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // On I/O worker `worker`, whose map is searched.
  void ReadIndexLimitInplace(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, bool flush,
                             int64_t limit, size_t worker,
                             std::function<void(common::Error, std::shared_ptr<RegionIndexEntries>)> complete);
  // Points the entry (offset / 4096, version) at (chunk_id, chunk_lba). The
  // chunk id is whole (its top bits name the pool). A failed database write
  // leaves the cache as it was.
  void UpdateIndex(int64_t region_sn, int64_t offset, int64_t version, uint64_t chunk_id, uint32_t chunk_lba,
                   UpdateIndexType type, std::function<void(common::Error)> complete);
  // Answers once every removal it started ended: kDeleteIndexMeta with the
  // database's error when it failed, else the cache removal's.
  void DeleteIndex(int64_t region_sn, IndexEntrySelector entries, DeleteIndexType type,
                   std::function<void(common::Error)> complete);
  // Flushes the region's write cache, then drops the entries from the slot's
  // index cache; the flush's result.
  void DelCache(int64_t region_sn, IndexEntrySelector entries, std::function<void(common::Error)> complete);
  // Flushes the region's write cache, then drops all of the region's entries
  // from the slot's index cache; the flush's result.
  void InvalidRegionCache(int64_t region_sn, int32_t slot_sn, std::function<void(common::Error)> complete);

 private:
  friend class test::SlotTables;

  // Where closing runs its steps; tests replace them.
  struct Runners {
    // Onto slot-writer `writer`'s high-priority queue: 0 when queued.
    std::function<int(size_t writer, std::function<void()>)> post_writer;
    // Onto the general executor: false when refused.
    std::function<bool(std::function<void()>)> post_general;
    std::chrono::nanoseconds close_all_wait = kCloseAllWait;
  };

  // The checks of WriteInplace/ReadInplace, then `call` with the region.
  template <class Call>
  void Inplace(AbstractRegionIO* io, Call call);
  void OnSlotState(int32_t slot_sn, SlotStatus_State state);
  bool Post(size_t worker, std::function<void()> fn) const;
  // Answers the next entries of a capacity call on the slot's worker and
  // queues the rest there (slot_service_version.cc).
  struct CapacitySteps;
  void RunCapacitySteps(const std::shared_ptr<CapacitySteps>& call, size_t worker) const;
  // Onto the general executor (the runner's when set): false when refused.
  bool PostGeneral(std::function<void()> fn) const;
  // Hands the opening of the table entry OpenSlot made to the general
  // executor; a refused post takes the entry out again.
  void StartOpening(const std::shared_ptr<Slot>& slot, bool full_open,
                    const std::shared_ptr<ReportSlotStatusRetry>& report);
  // The opening of the table entry OpenSlot made: a newer slot of the same
  // sn is never touched.
  void OpenSlotInternal(const std::shared_ptr<Slot>& slot, bool full_open, ReportSlotStatusRetry callback);
  // The one report of an opening (slot_service_open.cc).
  class OnceReport;
  // The refused attempts of an opening whose database lock is held.
  struct LockRefusals {
    int count = 0;
    std::chrono::steady_clock::time_point since;
    std::chrono::milliseconds limit{0};
  };
  void OpenSlotAttempt(const std::shared_ptr<Slot>& slot, bool full_open, const std::shared_ptr<OnceReport>& report,
                       LockRefusals refusals);
  // The opening's last step: the regions of `metas` (not empty) load on the
  // slot's worker, and the report follows the last.
  void LoadSlotRegions(const std::shared_ptr<Slot>& slot, bool full_open, const std::shared_ptr<OnceReport>& report,
                       const std::vector<slotdbpb::RegionMeta>& metas);
  // Plans the next attempt of an opening refused for a held lock: false,
  // after a warning, when the wait is over or nothing can run it.
  bool RetryLockedOpen(const std::shared_ptr<Slot>& slot, bool full_open, const std::shared_ptr<OnceReport>& report,
                       LockRefusals* refusals, const common::Error& err, int32_t lease_ms);
  // The step of a repair on the slot's worker: `step` gets the region, or
  // `complete` -kErrorSSRegionNotFound after an error line starting with
  // `name`; a slot without a worker logs a line starting with `worker_name`.
  void PostRepair(const char* name, const char* worker_name, int64_t region_sn, int32_t slot_sn,
                  std::function<void(const std::shared_ptr<region::Region>&, std::function<void(common::Error)>)> step,
                  std::function<void(common::Error)> complete);
  // Posts `step` to the slot's worker, where it gets the region lookup's
  // code and the region: 0 when posted, -kErrorSSSlotNotFound for a slot
  // without a worker, -kErrorKvShutdown for a refused post.
  using RegionStep = std::function<void(int, const std::shared_ptr<region::Region>&)>;
  int PostRegionStep(int32_t slot_sn, int64_t region_sn, RegionStep step) const;
  void CloseSlotOnWorker(const std::shared_ptr<Slot>& slot, std::vector<int64_t> regions,
                         const CloseSlotOptions& options);
  void QueueSlotWriterStep(const std::shared_ptr<Slot>& slot, const CloseSlotOptions& options);
  template <class Apply>
  void PostRegionSetting(int slot_sn, int64_t region_sn, Apply apply);

  MetaService* meta_service_ = nullptr;
  std::vector<std::unique_ptr<SubMap>> sub_maps_;
  common::ShardedMap<absl::node_hash_map<int32_t, std::shared_ptr<Slot>>, 16> slots_;
  std::unique_ptr<Balancer> balancer_;
  std::function<void(int32_t, SlotStatus_State)> report_state_;
  SpaceCache* space_cache_ = nullptr;
  std::function<WorkerSubQueues()> worker_sub_queues_;
  std::function<void(const std::vector<int64_t>&)> drop_gc_info_;
  std::function<common::Error(int32_t, std::shared_ptr<MetaIndexDB>*, int32_t*)> load_index_;
  std::function<void(int32_t)> load_gc_info_;
  std::shared_ptr<SequentialSlotJobs> slot_jobs_;
  std::chrono::milliseconds space_config_wait_{0};
  LockWait lock_wait_;
  std::function<bool(std::chrono::milliseconds, std::function<void()>)> run_after_;
  SlotDBOptions slot_db_options_;
  executor::Threads threads_;
  // Guards no member: it runs one view update at a time (the slot table
  // is a sharded map of its own).
  common::Mutex view_mutex_;
  std::atomic<int64_t> view_version_{0};
  std::atomic<int64_t> lease_end_ns_{kNoLease};
  mutable common::Mutex assigned_mu_;
  std::set<int32_t> assigned_ GUARDED_BY(assigned_mu_);
  Runners runners_;
};

}  // namespace zelbo::tolm::kv::qn
