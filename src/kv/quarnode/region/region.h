// A region of a slot: a fixed-size, versioned range of 4096-byte blocks. The
// object holds the region's shared state (RegionCore: stored metadata, state,
// version, index, apply LSN, data object), opens through region control,
// closes in order and carries the deletion mark.
//
// Threads: a region lives on the I/O worker of its slot; every member is
// touched there only, except the core's atomic state, which region control
// moves from other threads. Closures that outlive a call hold the region
// weakly, except the deferred close steps, which hold it until they answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/perf/reducer.h"
#include "kv/quarnode/region/block.h"
#include "kv/quarnode/region/copy_version.h"
#include "kv/quarnode/region/data_locaction.h"
#include "kv/quarnode/region/region_capacity.h"
#include "kv/quarnode/region/region_chunk_amount.h"
#include "kv/quarnode/region/region_env.h"
#include "slotdbpb.pb.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {
class Conf;
class ReadIO;
class WriteIO;
struct ReadIndexResult;
namespace aligned {
class WriteBuffer;
class WriteOp;
}  // namespace aligned
namespace gc {
class NormalGc;
}  // namespace gc
namespace object {
class Object;
}  // namespace object
namespace perf {
struct SlotCounters;
}  // namespace perf
namespace test {
class RegionTestPeer;
}  // namespace test
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::region {

class ConsistentLsn;

// The state a region shares with region control, which fills `object` and
// moves `state` while it loads the region.
struct RegionCore {
  // Changed on the region's worker or by region control before the region
  // serves; readers on other threads use meta_deleted.
  slotdbpb::RegionMeta meta;
  // Mirrors meta's deleted mark for any thread; SetMeta and MarkMetaDeleted
  // keep the two in step.
  std::atomic<bool> meta_deleted{false};
  std::atomic<int32_t> state{0};
  // Set when a load found the log's chunks lost with an earlier process
  // (memory store): the region stays unopened and answers the loss.
  std::atomic<bool> chunks_lost{false};
  // Current version; 0 until known.
  int64_t version = 0;
  std::shared_ptr<RegionIndex> index;
  std::shared_ptr<ConsistentLsn> clsn;
  std::shared_ptr<object::Object> object;

  void SetMeta(const slotdbpb::RegionMeta& m) {
    meta = m;
    meta_deleted.store(m.has_deleted() && m.deleted().deleted(), std::memory_order_release);
  }
  void MarkMetaDeleted() {
    meta.mutable_deleted()->set_deleted(true);
    meta_deleted.store(true, std::memory_order_release);
  }
};

// The settings a region copies when it is made.
struct RegionOptions {
  bool normal_gc_use_bitmap = true;           // qn_normal_gc_use_bitmap
  int64_t update_capacity_interval_s = 1200;  // qn_region_update_capacity_interval
  // How long a write parked for the master's version waits for its answer
  // (ss_connect_timeout_ms + ss_request_timeout_ms).
  int64_t master_query_deadline_ms = 8100;
  // Null: DefaultRegionEnv() when the region is made.
  std::shared_ptr<const RegionEnv> env;
  // The I/O workers the regions post to, as the default options install
  // them (WorkerScheduler, region_env.h); null: none.
  scheduler::Scheduler* scheduler = nullptr;

  static RegionOptions FromConf(const Conf& conf);
};

// The options of the regions made without options of their own from now on
// (the slot service makes every region so): the server installs its
// settings' at start and the built-in ones (null) at its stop.
void SetDefaultRegionOptions(std::shared_ptr<const RegionOptions> options);
std::shared_ptr<const RegionOptions> DefaultRegionOptions();

// One diff request: the LBAs whose block differs between two versions in a
// byte range (offset and length are whole blocks).
struct DiffVersionOptions {
  int64_t region_sn = 0;
  int32_t slot_sn = 0;
  int64_t source_version = 0;
  int64_t target_version = 0;
  int64_t offset = 0;
  int64_t length = 0;
};

// One compaction request: the version range [start_version, end_version].
struct CompactRegionVersionOptions {
  int64_t region_sn = 0;
  int32_t slot_sn = 0;
  int64_t start_version = 0;
  int64_t end_version = 0;
};

// A started compaction, shared between the region and its background step.
// Holds the region's core (and so its index) until the step has answered.
struct CompactRegionVersionContext {
  int64_t region_sn = 0;
  int32_t slot_sn = 0;
  int64_t start_version = 0;
  int64_t end_version = 0;
  std::shared_ptr<RegionCore> core;
  std::function<void(const common::Error&)> callback;
  // Index entries the compaction removed; set by the step on success,
  // before it calls `callback`.
  int32_t count = 0;
};

// General executor: commits the compaction the context names in its index
// (the registration is dropped on failure, so the next request starts it
// again), then calls the context's callback with the result.
void HandleCompactVersion(const std::shared_ptr<CompactRegionVersionContext>& context);

class Region : public std::enable_shared_from_this<Region> {
 public:
  // Region states.
  static constexpr int kStateNotOpen = 0;
  static constexpr int kStatePartial = 1;  // sealed log replayed; no writes
  static constexpr int kStateReady = 2;
  static constexpr int kStateClosed = 3;
  static constexpr int kStateDeleting = 4;

  struct OpenOptions {
    // Replay the whole log (the region ends ready); false: the sealed part
    // only (the region ends partial).
    bool full_load = false;
  };

  using CloseDone = std::function<void(const common::Error&)>;
  // (0 or a negative code, the asked LBA range and the entries found).
  // The answer is the caller's to keep: a whole region's entries copied, or
  // freed, on the worker held a read behind them there.
  using ReadIndexComplete = std::function<void(int, ReadIndexResult)>;

  // Both numbers must be above 0 (else the process stops). Without options:
  // DefaultRegionOptions().
  Region(int64_t region_sn, int32_t slot_sn);
  Region(int64_t region_sn, int32_t slot_sn, const RegionOptions& options);
  ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  // Set by the slot service from the slot before the region is opened.
  void set_worker_key(uint64_t key) { worker_key_ = key; }
  void set_writer_index(int64_t index) { writer_index_ = index; }
  void set_slot_counters(std::shared_ptr<perf::SlotCounters> counters) { slot_counters_ = std::move(counters); }
  const std::shared_ptr<perf::SlotCounters>& slot_counters() const { return slot_counters_; }
  // Per second: bytes, count and largest size of completed writes and reads.
  // Read on the region's worker.
  const perf::Reducer<long, perf::AddOp<long>>& io_bytes() const { return io_bytes_; }
  const perf::Reducer<int, perf::AddOp<int>>& io_count() const { return io_count_; }
  const perf::Reducer<long, perf::MaxOp<long>>& io_max_bytes() const { return io_max_bytes_; }

  // Any thread.
  int64_t get_region_sn() const { return region_sn_; }
  int32_t get_slot_sn() const { return slot_sn_; }
  // Bytes.
  int64_t get_region_size() const;
  RegionIndex* region_index() const;
  // The apply LSN; -1 without an LSN tracker.
  int64_t get_current_lsn() const;
  // The current version; the region must know one (above 0).
  int64_t get_version() const;
  // Raises the version to `version` (0 counts as 1); negative is ignored.
  void UpdateVersion(int64_t version);
  // The region's state (kStateReady, kStateDeleting, ...). Any thread.
  int state() const;
  // Whether the region's stored metadata carries the deleted state. Any
  // thread.
  bool IsMetaDeleted() const;
  // Whether a load found the region's chunks lost with an earlier process
  // (-kErrorSSChunkLost). Any thread.
  bool ChunksLost() const;
  // Scheduler key of the I/O worker that owns the region's slot.
  uint64_t worker_key() const { return worker_key_; }
  const std::shared_ptr<RegionCore>& core() const { return core_; }
  const std::shared_ptr<gc::NormalGc>& normal_gc() const { return normal_gc_; }
  int64_t update_capacity_interval_s() const { return update_capacity_interval_; }

  // Takes the stored metadata: 0, or -kErrorSSRegionAlreadyOpen on a ready
  // region (nothing changes). The record must be this region's.
  int InitMeta(const slotdbpb::RegionMeta& meta);
  // Gives the index this region's worker, slot writer and counters, then
  // makes it the region's index.
  void set_region_index(const std::shared_ptr<RegionIndex>& index);
  // A new region's index, with a fresh apply-LSN tracker: 0, or
  // -kErrorSSRegionAlreadyOpen on a ready region.
  int InitIndex(const std::shared_ptr<RegionIndex>& index);

  // Loads the region through region control; `done` runs once, on the
  // region's worker, with the load's outcome (-kErrorSSRegionAlreadyOpen at
  // once on a ready region).
  void Open(const OpenOptions& options, const std::function<void(common::Error)>& done);
  // Once a full load or a creation made the region ready: sets up the GC
  // bookkeeping and seals a full write-cache layer. Nothing otherwise.
  void FinishOpen();
  // Lets the index seal its mutable write-cache layer (by age only while no
  // write is in flight).
  void CheckImmutable();

  // On the region's worker: closes the region, first flushing its block
  // index to the slot database when `flush_index` is set. Parked writes are
  // answered -kErrorSSRegionClosed after Close returns; `done` runs once
  // when the writes in flight have completed (and the flush is over).
  void Close(CloseDone done, bool flush_index);
  // Marks the region deleted (metadata and state), drops its cached index
  // entries, closes its data object without flushing the index and drops
  // its GC bookkeeping. Writes nothing to the slot database. Success.
  common::Error MarkDeleted();
  // Called when a write in flight completed: once none is left, runs the
  // close steps and the recovery that waited for that.
  void CheckCloseInflight();

  // ------------------------------------------------------------ data path
  // On the region's worker. Every request is answered exactly once through
  // its Commit, now or later; the region never touches it afterwards.
  //
  // A write, clone write or discard: checked, ordered behind older
  // overlapping writes, padded to whole blocks when it covers blocks only
  // partly, stored by the data object and indexed. Answers 0 or a negative
  // code, or kErrorSSWriteChunkLimit (positive) when the region holds too
  // many chunks.
  void Write(WriteIO* io);
  // A read of io->read_'s window at io->version_ (0: the current version):
  // index lookup, then block reads, retried after a failed block read.
  void Read(ReadIO* io);

  // Forgets the chunk counts, when there is a checker.
  void ResetChunkAmount();

  // On the region's worker: the index entries of a block-aligned byte range
  // at `version` (0: the current one); length 0 means up to the region's
  // end. `complete` runs once: at once with an empty answer when the
  // request is refused, else when the index answers.
  // A walk still going at `deadline` ends with -kErrorSSIndexWalkTooLong.
  void ReadIndex(int64_t version, int64_t offset, int64_t length, ReadIndexComplete complete,
                 std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // What a walk of the index reads below the write cache: the block-index
  // cache, then the database (the region's own read); the block-index cache
  // alone; or the database alone.
  enum class IndexWalk { kRegion, kCache, kDatabase };
  // On the region's worker, with an index: the stored entries of LBAs
  // [first, end) (end at most 2^32) at `version`, as ReadIndex answers them.
  // The walk gives the worker back between steps of a few milliseconds.
  void WalkIndex(IndexWalk walk, int64_t version, uint64_t first, uint64_t end, ReadIndexComplete complete,
                 std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  // When the region is ready and has normal-GC state, starts that state's
  // statistics afresh; otherwise does nothing. On the region's I/O worker.
  void ClearStatistic();
  // From the region's worker: reads the log checkpoint and its version on
  // the general executor and answers there with (0 or the failed read's
  // code, checkpoint, version); "closed" when the region is gone first.
  void GetCheckInfo(std::function<void(int32_t, const slotdbpb::CheckPoint&, int64_t)> callback);
  // On the region's worker: whether an idle GC job of the region is worth
  // running; false once the region has no GC state.
  bool IsIdleGcNeedRun();
  // On the region's worker: rebuilds the GC bitmap from the GC server's
  // serialized index; only logs without GC state.
  void SetBitmapFromIndex(const std::string& index);
  // On the region's worker: raises the version to `master_version`
  // (negative: none) and above `version` and, once every write of `version`
  // and older has completed, stores the GC check record. `callback` is
  // called once: the store's result, "not ready" (or "closed") when the
  // region is not ready, -13186 (nothing raised) when the raise would pass a
  // running rollback's new version, -13182 (nothing raised) while a version
  // recovery runs, "closed" when the waiting launch is dropped unrun.
  void WriteGcCheckInfo(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t master_version,
                        const std::vector<uint64_t>& chunk_ids, int32_t job_level,
                        std::function<void(int32_t)> callback);
  // The version recoveries started on the region so far. A GC job takes
  // the count on the worker as its version is raised (before
  // WriteGcCheckInfo); kNoRecoveryCount: a job that raised none.
  static constexpr int64_t kNoRecoveryCount = -1;
  int64_t recoveries_started() const { return recoveries_started_.load(); }
  // On the region's worker: a GC job's index changes, planned on the
  // entries it read at its start: its moves of blocks to new places
  // (RegionIndex::ModifyDataIndex) and its drops of superseded entries
  // (RegionIndex::DeleteDataIndex). Refused -kErrorSSRegionUpdatingVersion
  // while a version recovery runs (its rewrite stores the places it
  // scanned, which the GC frees once its moves are stored) and once one
  // started after the job (`job_recoveries` below recoveries_started()):
  // the recovery deleted or rewrote entries the job read and set its raise
  // back, so the change could put old data over a newer write, bring back a
  // deleted entry or drop the rewritten one. The job then fails and frees
  // nothing.
  void ModifyDataIndex(std::vector<object::IndexRelocation> relocations, int64_t job_recoveries,
                       std::function<void(const common::Error&)> done);
  void DeleteDataIndex(std::multimap<uint32_t, int64_t> entries, int64_t job_recoveries,
                       std::function<void(const common::Error&)> done);
  // Whether the region's GC garbage bitmap has been initialised (true
  // without GC state); until it is, a GC job of the region counts its
  // garbage without it. Any thread.
  bool GetBitmapInitStatus() const;
  // Any thread: the blocks turned into garbage since the last GC job of the
  // region was taken (TakeGcGarbage); false when that count may miss some
  // (its bitmap has not seen every write since the region was made) or the
  // region has no GC state.
  bool GcGarbage(uint64_t* blocks) const;
  // On the region's worker, once a GC job of the region is accepted: the
  // count taken.
  uint64_t TakeGcGarbage();
  // Any thread: what a job took and did not collect, counted again.
  void GiveGcGarbageBack(uint64_t blocks);
  // ------------------------------------------------------ version operations
  // On the region's worker. Offsets and lengths must be whole blocks: a
  // negative one is refused -kErrorKvInvalidParameters, a partial block
  // -kErrorSSOffsetUnaligned / -kErrorSSLengthUnaligned, at once. A refused
  // hand-off to another thread answers -kErrorKvShutdown at once.
  //
  // The versions of the block at `offset` in the write cache and the slot
  // database, ascending. Any state; answered on the general executor.
  void ListVersion(int64_t offset, const std::function<void(int, const std::vector<int64_t>&)>& callback);
  // The LBAs of the range whose block differs between the two versions,
  // after the write cache was flushed. Ready regions only; answered on the
  // general executor (a refusal at once).
  void DiffVersion(const DiffVersionOptions& options,
                   const std::function<void(common::Error, const std::set<uint32_t>&)>& callback);
  // Rewrites the stored index back to `recovery_version` and makes the
  // version it reports valid the current one (which may lower it). Answers
  // (code, valid version, LBAs rewritten) once: (0, current version, 0) at
  // once when `recovery_version` is above the current version (no work),
  // -kErrorSSRegionClosed when the region is gone before the job runs,
  // -kErrorSSRollbackInProgress at once while a rollback job runs,
  // -kErrorSSCopyInProgress while a version copy runs,
  // -kErrorSSRegionUpdatingVersion while a GC drop of entries runs. Writes,
  // discards, copies and the index changes of GC jobs started before it are
  // refused -kErrorSSRegionUpdatingVersion until it answered (those jobs'
  // for good); the writes in flight complete before its flush starts.
  // Any state, once the region knows its version.
  void RecoveryVersion(int64_t recovery_version, const std::function<void(int, int64_t, int64_t)>& callback);
  // Starts the rollback of the index to `rollback_version` under
  // `new_version`, or reports its progress: `*status` is set on success
  // only, and the region's version is raised to `new_version` at once.
  // -kErrorSSRegionUpdatingVersion while a recovery has not answered.
  common::Error RollbackVersion(int64_t rollback_version, int64_t new_version, slotserverpb::RollbackStatus* status);
  // The refusals of RollbackVersion, without acting: a batch checks every
  // region before any of them starts.
  common::Error CheckRollback(int64_t rollback_version, int64_t new_version) const;
  // Starts the compaction of the range, or reports it: the callback runs
  // before the call returns, with -1 on an error, 0 while the compaction
  // runs and 1 once it has finished.
  void CompactRegionVersion(const CompactRegionVersionOptions& options,
                            const std::function<void(common::Error, int)>& callback);

  // ------------------------------------------------------------- capacity
  // On the region's worker. Bytes throughout.
  //
  // GC's last measure of the region's valid capacity, with and without its
  // snapshots.
  void SetValidCapacity(uint64_t capacity);
  void SetCapacityWithoutSnap(uint64_t capacity);
  // Garbage blocks x 4096 + the valid capacity.
  void GetTotalCapacity(uint64_t* capacity);
  // The cached figures: the last computed value at once, and a computation
  // on the capacity executor when none ran yet, the last one failed or it
  // started more than the update interval ago (one at a time per figure).
  // The valid figure is computed for the versions of the query that starts
  // the computation.
  void GetTotalLbaCapacity(uint64_t* capacity);
  void GetVaidLbaCapacity(const std::vector<int64_t>& versions, uint64_t* capacity);
  // Start one computation each, on the capacity executor; the result lands
  // on the worker.
  void UpdateTotalLbaCapacity();
  void UpdateValidLbaCapacity(const std::vector<int64_t>& versions);
  // The capacity of a set of versions, or of a clone with its source's
  // base version: the index's stored answer (processing while it computes).
  common::Error GetVersionsCapacity(const VersionsCapacityOptions& options, slotserverpb::CapacityStatus* status,
                                    int64_t* capacity);
  // On the general executor; the callback runs there, once: (0 or a
  // negative code, bytes of the valid blocks between the two versions), or
  // -kErrorSSRegionClosed and 0 when the region is gone.
  void GetGetSingleSnapshotCapacity(int64_t start_version, int64_t end_version,
                                    std::function<void(int, int64_t)> callback);
  // The same per version: each version maps to the bytes of the range that
  // ends at it (on an error, the map as the index left it; an empty map when
  // the region is gone).
  void GetGetAllSnapshotCapacity(const std::set<int64_t>& versions,
                                 std::function<void(int, const std::map<int64_t, int64_t>&)> callback);
  const LbaCapcity& lba_capacity() const { return lba_capacity_; }

  // On the region's worker. The callback runs once, on that worker, with 0
  // or the code of a failed chunk-list read; a query younger than
  // ss_region_chunk_check_interval_sec answers from the cached result.
  void StartQueryChunkAmount(std::function<void(int, const RegionChunkAmount&)> callback);

  // On the region's worker: starts a copy of `options.copy_version` of a
  // source region from a peer server into this region, or reports the job
  // (kProcessing_Copy, kFinish_Copy) when it is the running or finished one
  // for the same source region and version; a failed job restarts. Another
  // source region or version while a job runs is refused with
  // kErrorSSCopyInProgress and reports kError_Copy, a new job while a
  // version recovery runs kErrorSSRegionUpdatingVersion. A copy executor that
  // refuses the pull fails the job at once (kErrorKvShutdown, kError_Copy).
  // At the copied version the copy replaces the region's blocks written
  // before the job started; blocks written while it runs stay.
  common::Error CopyVersion(const CopyVersionOptions& options, slotserverpb::CopyStatus* status);
  // The refusals of CopyVersion, without acting: a batch checks every
  // region before any of them starts. `asked_before`: an earlier entry of
  // the batch asks the region the same.
  common::Error CheckCopy(const CopyVersionOptions& options, bool asked_before) const;

  // When the region is ready and has normal-GC state: `*use_bitmap` is
  // whether its normal GC counts in bitmap mode and `*count` the bitmap's
  // I/O count in that mode (0 without a bitmap), else the total I/O count.
  // Otherwise both are left untouched. Any thread: the counters are read as
  // the region's worker last stored them.
  void GetGcIOCount(uint64_t* count, bool* use_bitmap);

 private:
  friend class test::RegionTestPeer;

  // One close waiting for the writes in flight.
  struct DeferredClose {
    CloseDone done;
    bool flush_index = false;
    // Keeps the region until the close finished.
    std::shared_ptr<Region> self;
  };

  // ---------------------------------------------------- write admission
  // The request checks, then CheckWriteVersion: 0 or the refusal.
  int CheckWriteIO(WriteIO* io);
  // The request's version against the current one (sets the request's to
  // it when older; the raise waits for the write's admission).
  int CheckWriteVersion(WriteIO* io);
  // Raises the region to an admitted write's version.
  void TakeWriteVersion(const WriteIO& io);
  // Parks the request behind a master version query (starting one when
  // none is in flight and the last ended at least 1 ms ago); false when it
  // could not be parked.
  bool VerifyMasterVersion(WriteIO* io);
  // The reply of master query `query` (-1: it failed), on the worker.
  void HandleMasterVersionReply(uint64_t query, int64_t master_version);
  // The deadline of master query `query` passed, on the worker.
  void ExpireMasterVersionQuery(uint64_t query);
  int CheckRateLimit(WriteIO* io);
  // Stall, rate and chunk checks, then the write buffer.
  void WriteChecked(WriteIO* io);
  const std::shared_ptr<CheckRegionChunkAmount>& GetCheckChunkAmount();
  int CheckChunkAmount();

  // ---------------------------------------------------- write execution
  void DoWriteOp(aligned::WriteOp* op);
  void DoWriteAlignedIO(aligned::WriteOp* op, WriteIO* io);
  void DoDiscardIO(aligned::WriteOp* op, WriteIO* io);
  void HandleWriteDone(WriteIO* io, int result, int64_t lsn, int64_t wsn);
  // The data object's completion of a write or discard; with the region gone
  // the request is answered as the object answered and nothing else is
  // touched.
  static std::function<void(object::DataLocation&&, int64_t, int)> ObjectDone(std::weak_ptr<Region> weak, WriteIO* io,
                                                                              int64_t wsn);
  void WriteClosure(int64_t version, uint32_t lba, uint32_t length, bool discard);
  void WriteNextOp(int64_t wsn, aligned::WriteOp* next);
  void StatisticRegionWrite(uint32_t lba, uint32_t count, bool discard);
  // The write-buffer step of a finished write, run after the action that
  // completed it: `posted_ns` is 0 when the counters were off.
  void CompleteWrite(WriteIO* io, int result, int64_t wsn, int64_t posted_ns);

  // ------------------------------------------------------ unaligned writes
  void DoWriteUnalignedIO(aligned::WriteOp* op, WriteIO* io);
  void QueryPaddingIndex(WriteIO* io, int64_t wsn);
  void HandlePaddingIndex(WriteIO* io, int64_t wsn, const std::shared_ptr<object::VersionBlocks>& blocks);
  void ReadPadding(WriteIO* io, int64_t wsn);
  void HandlePaddingRead(WriteIO* io, int64_t wsn, const object::Locations& locations, DataSet&& data, int error);
  void FillReadPadding(WriteIO* io, int64_t wsn, const object::Locations& locations, DataSet data);

  // ------------------------------------------------------------ read path
  int CheckReadIO(ReadIO* io);
  void ReadObject(ReadIO* io);
  void HandleReadQueryIndex(ReadIO* io, const common::Error& err, const std::shared_ptr<object::VersionBlocks>& blocks,
                            bool partial, bool cache_allowed, int64_t newest_stored);
  // An answer that may leave LBAs of [first, first + count) out;
  // `newest_stored` as RegionIndex::UpdateCache takes it.
  void UpdateCache(int64_t version, uint32_t first_lba, uint32_t count, const object::VersionBlocks& blocks,
                   int64_t newest_stored);
  void UpdateCache(int64_t version, const object::VersionBlocks& blocks, int64_t newest_stored);
  void ReadBlocks(ReadIO* io);
  void HandleReadDone(ReadIO* io, int error);
  // True when a retry took the request over.
  bool ReadFailureRetry(ReadIO* io, int error);
  // A read waiting on the timer for its retry; whoever claims it first (the
  // timer's run or the region's close) goes on with it.
  struct ReadRetryWait {
    explicit ReadRetryWait(ReadIO* r) : io(r) {}
    ReadIO* io;
    std::atomic<bool> claimed{false};
  };
  // Answers the reads waiting for a retry: "region closed".
  void FailReadRetries();

  // Success when ready; else "closed" for a closed region, "not ready"
  // otherwise.
  common::Error CheckReady() const;

  // ----------------------------------------------------------- version copy
  // One job's blocks between their read and their landing. Every step of
  // the job holds it; a step that finds it failed, or no longer the
  // region's, does nothing more for the job.
  struct CopyWindow {
    CopyWindow(uint32_t limit, uint32_t run) : max_blocks(limit), max_run(run) {}
    const uint32_t max_blocks;  // blocks in flight at most
    const uint32_t max_run;     // adjacent blocks of one chunk read at once
    uint32_t blocks = 0;        // read or being written, not landed yet
    bool failed = false;
    bool batch_writing = false;
    bool walking = false;  // the walk is on the stack
    bool again = false;    // a step asked for the walk while it ran
    // The write cache went to the slot database before the first batch:
    // blocks the region wrote at the copied version before the job sit
    // below the batches there, never above them in memory or in a replay.
    bool index_flushed = false;
    // Block ranges [first, end) the region wrote at the copied version
    // while the job runs: newer than the copy, so no batch stores them.
    std::map<uint32_t, uint64_t> written;
  };
  // The refusals of a new copy job, which a reported job does not meet.
  common::Error CheckCopyStart(const CopyVersionOptions& options) const;
  // The pull, on a copy executor thread: holds the job, not the region.
  static void ReadCopyIndex(std::weak_ptr<Region> weak, uint64_t worker_key, std::shared_ptr<CopyVersionHelper> helper,
                            int64_t region_size, std::shared_ptr<const RegionEnv> env);
  // The walk over the pulled entries: records blank and repeated entries at
  // once and starts block reads while the window has room; the batch is
  // written, or the job finished, once every block taken landed.
  void ReadCopyData();
  void WalkCopyEntries(const std::shared_ptr<CopyWindow>& window);
  // One read of adjacent blocks of one chunk; each is checked against its
  // own entry and written on its own.
  void ReadCopyRun(const std::shared_ptr<CopyWindow>& window, std::vector<slotserverpb::RegionIndex> run);
  void HandleCopyRunRead(const std::shared_ptr<CopyWindow>& window, const std::vector<slotserverpb::RegionIndex>& run,
                         int result, const common::IOSlice& data, const common::IOSlice& meta);
  void ReadCopyDataDone(const std::shared_ptr<CopyWindow>& window, int result, const common::IOSlice& data,
                        const common::IOSlice& meta, const slotserverpb::RegionIndex& entry);
  void WriteCopyData(const std::shared_ptr<CopyWindow>& window, int result, const common::IOSlice& data,
                     const common::IOSlice& meta, const slotserverpb::RegionIndex& entry,
                     std::function<void(int, uint32_t)>&& done);
  void HandleCopyWriteDone(const std::shared_ptr<CopyWindow>& window, int64_t version, int64_t lsn,
                           const object::DataLocation& location, int result, std::function<void(int, uint32_t)>&& done);
  void WriteCopyIndex(const std::shared_ptr<CopyWindow>& window, const object::VersionBlocks& blocks, int64_t version);
  void HandleCopyIndexWritten(const std::shared_ptr<CopyWindow>& window, const common::Error& err, int64_t cost_us);
  void FlushBeforeCopyBatch(const std::shared_ptr<CopyWindow>& window);
  // A write of `length` bytes at `lba` landed at `version`: a running
  // copy of that version leaves those blocks to it.
  void NoteWriteDuringCopy(int64_t version, uint32_t lba, uint32_t length);
  void FinishCopy();
  // Whether `window` is the running job's and has not failed.
  bool CopyJobLive(const CopyWindow& window) const { return copy_window_.get() == &window && !window.failed; }
  // Fails the job once, whatever number of its steps find it failing.
  void FailCopy(CopyWindow* window);
  // False (the job failed) once the region stopped being ready: nothing
  // more of the job is written.
  bool CopyRegionReady(CopyWindow* window, const char* step);

  // Posts `fn` to the worker `worker_key`; runs it here when no worker takes
  // it any more (at shutdown), so that what it owes is still answered.
  static void PostOrRun(uint64_t worker_key, std::function<void()> fn);

  // The close steps, in order: the data object (waiting for the writes in
  // flight), the index flush, the final log line.
  void CloseObject(CloseDone done, bool flush_index);
  void CloseFlushIndex(CloseDone done, const common::Error& err, bool flush_index);
  void CloseFinalLSN(const CloseDone& done, const common::Error& err);

  const int64_t region_sn_;
  const int32_t slot_sn_;
  uint64_t worker_key_ = 0;
  int64_t writer_index_ = 0;
  std::shared_ptr<RegionCore> core_;
  std::shared_ptr<perf::SlotCounters> slot_counters_;
  // Per second: bytes, count and largest size of completed writes and reads.
  perf::Reducer<long, perf::AddOp<long>> io_bytes_;
  perf::Reducer<int, perf::AddOp<int>> io_count_;
  perf::Reducer<long, perf::MaxOp<long>> io_max_bytes_;
  // Writes admitted (or started by a version copy) and not completed yet.
  int32_t inflight_io_ = 0;
  // Monotonic milliseconds of the last completed non-empty write.
  int64_t last_write_ms_ = 0;
  std::shared_ptr<gc::NormalGc> normal_gc_;
  // Recoveries past their checks whose index rewrite has not answered yet:
  // a rollback started meanwhile would race the rewrite. Set on the worker,
  // cleared where the answer is given (the executor on a failure).
  std::atomic<int> recoveries_running_{0};
  // ModifyDataIndex's and DeleteDataIndex's refusals: true when `done` was
  // answered.
  bool RefuseGcIndexChange(const char* what, size_t count, int64_t job_recoveries,
                           const std::function<void(const common::Error&)>& done);
  // Recoveries past their checks so far (the worker's; GC jobs compare).
  std::atomic<int64_t> recoveries_started_{0};
  // GC drops admitted and not answered: they run on the general executor,
  // beside a recovery's scan and write, so a recovery waits for none of
  // them and is refused meanwhile. Shared with their answers, which may
  // outlive the region.
  std::shared_ptr<std::atomic<int>> gc_drops_in_flight_ = std::make_shared<std::atomic<int>>(0);
  // A recovery waiting for the writes in flight: its flush step, and its
  // answer should the region go first (their completions hold it weakly).
  struct RecoveryWait {
    std::function<void()> flush;
    std::function<void(int, int64_t, int64_t)> answer;
  };
  RecoveryWait recovery_waiting_;
  // Rollback jobs waiting for the writes in flight to complete.
  std::vector<std::function<void()>> rollback_starts_;
  // The version-copy job; null until the first copy request.
  std::shared_ptr<CopyVersionHelper> copy_helper_;
  // The running or last job's window, and the bounds a new job's takes.
  std::shared_ptr<CopyWindow> copy_window_;
  uint32_t copy_window_blocks_ = kCopyWindowBlocks;
  uint32_t copy_run_blocks_ = kCopyRunBlocks;
  // Closes waiting for the writes in flight, in arrival order; each is
  // answered once.
  std::vector<DeferredClose> close_waiters_;
  // Monotonic microseconds of the last master version query.
  int64_t last_master_query_us_ = 0;
  // Writes parked while a master version query is in flight.
  std::vector<WriteIO*> version_waiters_;
  // Reads waiting for their retry: a stopping server's timer never runs
  // them, so the close answers them.
  std::vector<std::shared_ptr<ReadRetryWait>> read_retry_waits_;
  // Number of the last master version query; a reply or deadline of an
  // older one finds no parked write.
  uint64_t master_query_seq_ = 0;
  std::shared_ptr<CheckRegionChunkAmount> chunk_amount_;
  std::shared_ptr<const RegionEnv> env_;
  std::unique_ptr<aligned::WriteBuffer> unaligned_wbuf_;
  uint64_t valid_capacity_ = 0;
  uint64_t capacity_withoutsnap_ = 0;
  LbaCapcity lba_capacity_;
  // A computation of the cached total (valid) figure is on its way.
  bool total_lba_computing_ = false;
  bool valid_lba_computing_ = false;
  int64_t update_capacity_interval_ = 0;  // seconds
  int64_t master_query_deadline_ms_ = 0;
};

}  // namespace zelbo::tolm::kv::qn::region
