// The index of one region: (LBA, version) -> where the block lives. The
// newest entries sit in memory in write-cache layers (one mutable layer that
// takes every completed write, then a queue of sealed layers waiting to be
// written); everything older lives in the slot database, reached through the
// region's IndexBackend.
//
// Threads: the layers, the flush state and the waiters belong to the region's
// I/O worker and take no lock; layer writes run on the slot's writer thread
// and only read the layer they were given; the checkpoint members are shared
// under checkpoint_lock_. Every deferred piece of work holds the index by a
// weak reference and does nothing once the index is gone, so the index must
// be made with std::make_shared.
#pragma once

#include <absl/container/btree_map.h>
#include <fmt/ostream.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/shared_spin_lock.h"
#include "kv/quarnode/region/data_locaction.h"
#include "kv/quarnode/region/index_types.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/scheduler/threads.h"
#include "qnslotdbpb.pb.h"
#include "slotdbpb.pb.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::common {
class TimedExecutor;
}  // namespace zelbo::tolm::common

namespace zelbo::tolm::kv::qn {
class Conf;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::perf {
struct SlotCounters;
}  // namespace zelbo::tolm::kv::qn::perf

namespace zelbo::tolm::kv::qn::lbapage_cache {
struct PutEntry;
}  // namespace zelbo::tolm::kv::qn::lbapage_cache

namespace zelbo::tolm::kv::qn::region {

// (LBA, version): ascending by LBA, then by version.
using BlockKey = std::pair<uint32_t, int64_t>;
// Entries as the slot database and the index cache take them.
using PointBlocks = absl::btree_map<BlockKey, slotdbpb::RegionBlock>;

// A write-cache layer's form of a slotdbpb::RegionBlock: the same known
// fields held in place, so that a chunk block (every write's) puts nothing on
// the heap; only a repeated block with a sequence owns one. Converts to the
// message and back without change (unknown fields are not kept: a layer
// takes only blocks made on this server).
class LayerBlock {
 public:
  using Case = slotdbpb::RegionBlock::BlockCase;

  LayerBlock() = default;
  explicit LayerBlock(const slotdbpb::RegionBlock& block);
  LayerBlock(const LayerBlock& other);
  LayerBlock(LayerBlock&&) noexcept = default;
  LayerBlock& operator=(const LayerBlock& other);
  LayerBlock& operator=(LayerBlock&&) noexcept = default;
  ~LayerBlock() = default;

  // A chunk block without CRC, from the region's own writes.
  static LayerBlock Chunk(uint64_t chunk_id, uint32_t chunk_lba);

  Case block_case() const { return case_; }
  bool has_chunk() const { return case_ == slotdbpb::RegionBlock::kChunk; }
  // Chunk blocks only (0 otherwise).
  uint64_t chunk_id() const { return has_chunk() ? chunk_id_ : 0; }
  uint32_t chunk_lba() const { return has_chunk() ? chunk_lba_ : 0; }
  void set_chunk_lba(uint32_t chunk_lba) {
    if (has_chunk()) chunk_lba_ = chunk_lba;
  }

  // The message form; the pointer form replaces all of *block, and keeps a
  // chunk message *block already holds (so a message reused for chunk
  // blocks allocates nothing).
  void ToBlock(slotdbpb::RegionBlock* block) const;
  slotdbpb::RegionBlock ToBlock() const;

 private:
  uint64_t chunk_id_ = 0;
  // The chunk LBA, or a blank block's fill byte.
  uint32_t chunk_lba_ = 0;
  uint32_t crc32_ = 0;
  int32_t source_ = 0;
  Case case_ = slotdbpb::RegionBlock::BLOCK_NOT_SET;
  // A repeated block's sequence; null when empty.
  std::unique_ptr<std::string> sequence_;
};

using LayerBlocks = absl::btree_map<BlockKey, LayerBlock>;

// The message form of every entry.
PointBlocks ToPointBlocks(const LayerBlocks& blocks);
// Every entry as the full cache stores it (lbapage_cache::PutEntry::Of of
// its message), in the layer's order.
std::vector<lbapage_cache::PutEntry> ToPutEntries(const LayerBlocks& blocks);

// One write-cache layer. Changed only while it is the mutable layer, on the
// region's I/O worker; once switched it is read-only and may be shared with
// jobs on other threads.
struct BlockIndexPoint {
  LayerBlocks blocks;
  int64_t max_version = 0;
  // Chunk of the most recently put chunk block; 0 when none was put.
  uint64_t chunk_id = 0;
  // Highest positive LSN put; 0 when none.
  int64_t max_lsn = 0;
  // GC check records made durable together with the layer.
  std::vector<GcCheckContext> gc_check_contexts;
};

// 0 = registered and not committed yet, 1 = finished.
using CompactVersionStatus = int32_t;
inline constexpr CompactVersionStatus kCompactProcessing = 0;
inline constexpr CompactVersionStatus kCompactFinished = 1;

// The current or last rollback of a region. While not processing and the
// pair is not (0, 0), the status is kFinish_Rollback, or kError_Rollback
// after a failed job until that is reported once.
struct RollbackVersionMeta {
  bool processing = false;
  int64_t rollback_version = 0;
  int64_t new_version = 0;
  slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
};
std::ostream& operator<<(std::ostream& os, const RollbackVersionMeta& meta);

// One capacity request; mirrors the RPC's capacity parameter
// (remote_slot_addr is its clone_slot_addr).
struct VersionCapacityComputerOptions {
  std::set<int64_t> versions;
  bool clone = false;
  std::string remote_slot_addr;
  int32_t clone_slot_sn = 0;
  int64_t clone_region_sn = 0;
  int64_t clone_version = 0;
};
// The address comes from a client: control bytes are printed escaped.
std::ostream& operator<<(std::ostream& os, const VersionCapacityComputerOptions& options);

// The state of one rollback as it moves between threads. Stage times are
// milliseconds of the monotonic clock, all the creation time at first.
struct VersionRollbackHelper {
  std::vector<object::VersionBlocks> batches;
  int64_t batch_index = 0;
  int64_t region_sn = 0;
  int64_t rollback_version = 0;
  int64_t new_version = 0;
  int64_t create_ms = 0;
  int64_t start_ms = 0;
  int64_t read_end_ms = 0;
  int64_t split_end_ms = 0;
  int64_t write_end_ms = 0;
  int64_t update_cache_end_ms = 0;
  int64_t finish_ms = 0;
  int64_t block_count = 0;
  int32_t batch_size = 0;
  int64_t write_interval_ms = 0;
  int64_t batch_count = 0;

  VersionRollbackHelper(int64_t region, int64_t rollback, int64_t target, int32_t batch, int64_t interval_ms);
  static int64_t NowMs();
  // Cuts `blocks` into batches of at most batch_size entries (compared
  // unsigned, so a negative size makes one batch), in LBA order.
  void SplitBlock(const object::VersionBlocks& blocks);
};
std::ostream& operator<<(std::ostream& os, const VersionRollbackHelper& helper);

// The persistent side of one region's index. Results are the slot
// database's, unchanged; arguments are those of the slot database's
// operations of the same role, without the region number.
class IndexBackend {
 public:
  using Point = std::shared_ptr<BlockIndexPoint>;
  // (LBA, version, new block, old block).
  using IndexRelocation = object::IndexRelocation;

  virtual ~IndexBackend() = default;

  virtual int64_t RegionSn() const = 0;
  virtual common::Error WriteRegionMeta(const slotdbpb::RegionMeta& meta) = 0;
  virtual common::Error ReadRegionMeta(slotdbpb::RegionMeta* meta) = 0;
  virtual common::Error ReadRegionVersion(int64_t* version) = 0;
  virtual common::Error WriteRegionVersion(int64_t version) = 0;
  virtual common::Error ReadCheckPoint(slotdbpb::CheckPoint* checkpoint) = 0;
  virtual common::Error WriteCheckPoint(const slotdbpb::CheckPoint& checkpoint) = 0;
  virtual common::Error WriteCheckInfo(const slotdbpb::CheckPoint& checkpoint, int64_t version) = 0;
  // The log's chunk lists (kind 0) only.
  virtual common::Error ReadChunkList(std::vector<uint64_t>* chunk_ids, int64_t* max_seq) = 0;
  virtual common::Error ReadGCChunkList(std::vector<uint64_t>* chunk_ids) = 0;
  virtual common::Error ReadLastGCChunkList(std::vector<uint64_t>* chunk_ids) = 0;
  virtual common::Error WriteRegionVersionBlocks(int64_t version, const object::VersionBlocks& blocks) = 0;
  // The layer's entries and its max_version in one batch, then its
  // checkpoint (chunk_id, max_lsn) when max_lsn > 0 and chunk_id != 0, then
  // its GC check records; a layer without entries writes neither entries,
  // version nor checkpoint. `entries` are the layer's blocks as messages
  // (ToPointBlocks), written in their place. Synchronous; the first error.
  virtual common::Error WriteBlockIndex(const Point& point, const PointBlocks& entries) = 0;
  // WriteBlockIndex of the layer's own blocks; a backend that can write them
  // without making every message at once overrides it.
  virtual common::Error WriteLayerIndex(const Point& point) {
    return WriteBlockIndex(point, ToPointBlocks(point->blocks));
  }
  // Blocks a read at `version` found; `newest_stored` as the slot
  // database's InsertNewCache takes it.
  virtual int InsertNewCache(int64_t version, const object::VersionBlocks& blocks, int64_t newest_stored) = 0;
  virtual int UpdateCache(int64_t version, const PointBlocks& blocks) = 0;
  // UpdateCache of a written layer, on the I/O worker: `entries` are its
  // blocks in the full cache's form (ToPutEntries), made before. A backend
  // whose cache takes them stores them without touching a message.
  virtual int UpdateCacheFromLayer(int64_t version, const BlockIndexPoint& layer,
                                   const std::vector<lbapage_cache::PutEntry>& /*entries*/) {
    return UpdateCache(version, ToPointBlocks(layer.blocks));
  }
  // A written layer's entries split at `hidden_from`, a version copied in
  // above the region's own: `hidden` were written below it and may be
  // hidden there (the cache's PutHidden), `current` as UpdateCache takes
  // them.
  virtual int UpdateCacheBelowCopy(int64_t version, const PointBlocks& current, const PointBlocks& hidden,
                                   int64_t hidden_from) = 0;
  virtual int DeleteRegionCache() = 0;
  virtual int InvalidateCache(const std::multimap<uint32_t, int64_t>& entries) = 0;
  virtual int InvalidateCacheVersion(int64_t first_version, int64_t end_version) = 0;
  virtual int QueryCacheBlockIndex(uint32_t lba, int64_t version, uint32_t count, object::VersionBlocks* out) = 0;
  // `newest`, when given: the slot database's ReadBlockIndex's.
  virtual common::Error ReadBlockIndex(uint32_t lba, int64_t version, uint32_t count, const VersionFilter& filter,
                                       object::VersionBlocks* out, int64_t* newest = nullptr) = 0;
  virtual common::Error ReadBlockIndexLimit(uint32_t lba, int64_t version, int64_t limit, const VersionFilter& filter,
                                            object::VersionBlocks* out) = 0;
  // Deletes off the caller's thread and calls back once with the result.
  virtual void DeleteDataIndex(uint64_t io_worker, std::multimap<uint32_t, int64_t> entries,
                               std::function<void(const common::Error&)> callback) = 0;
  // The chunk id is whole: its top bits name the pool.
  virtual common::Error UpdateDataIndex(uint32_t lba, int64_t version, uint64_t chunk_id, uint32_t chunk_lba) = 0;
  virtual common::Error ListVersion(uint32_t lba, const VersionFilter& filter, std::vector<int64_t>* versions) = 0;
  virtual common::Error RecoveryVersion(int64_t recovery_version, int64_t* lba_num, int64_t* valid_version) = 0;
  virtual common::Error ModifyDataIndex(const std::vector<IndexRelocation>& relocations) = 0;
  virtual int ModifyCache(const std::vector<IndexRelocation>& relocations) = 0;
  virtual common::Error MarkDeleted() = 0;
  virtual void SetLatestVersionToCache(int64_t version) = 0;
  virtual common::Error ReadVersionCapacity(qnslotdbpb::VersionCapacity* capacity) = 0;
  virtual common::Error WriteVersionCapacity(const qnslotdbpb::VersionCapacity& capacity) = 0;
  virtual common::Error ReadBaseLbas(std::set<uint32_t>* lbas) = 0;
  virtual common::Error WriteBaseLbas(const std::set<uint32_t>& lbas) = 0;
  virtual common::Error ComputerVersionCapacity(const std::set<int64_t>& versions, int64_t* count) = 0;
  virtual common::Error ComputerVersionCapacityWithBaseLba(const std::set<int64_t>& versions,
                                                           const std::set<uint32_t>& base_lbas, int64_t* count) = 0;
  virtual common::Error ComputerVersionRangeValidLba(std::map<int64_t, int64_t>* version_counts, int64_t* count) = 0;
  virtual common::Error ComputerVersionRangeValidLba(int64_t start_version, int64_t end_version, int64_t* count) = 0;
  virtual common::Error ComputerTotalLba(int64_t* count) = 0;
  virtual common::Error ReadRegionRollbackVersionBlocks(int64_t rollback_version, const VersionFilter& filter,
                                                        object::VersionBlocks* out) = 0;
  virtual common::Error WriteRegionRollbackVersionData(int64_t new_version, const object::VersionBlocks& blocks) = 0;
  virtual common::Error RegionCompactVersion(int64_t first_version, int64_t last_version, int32_t* count) = 0;
  virtual common::Error DiffRegionVersion(int64_t source_version, int64_t target_version, uint32_t lba, uint32_t count,
                                          std::set<uint32_t>* lbas) = 0;

  // False once the slot's database refuses writes for good (a move froze
  // it): a job that would only write there stops at its next step.
  virtual bool TakesWrites() const { return true; }

  // Optional: the defaults succeed and leave the output as it is.
  virtual common::Error QueryIndexByChunk(uint64_t chunk_id, object::Locations* locations);
  virtual common::Error QueryMinLocation(int64_t version, object::DataLocation* location);
  virtual common::Error QuerySingleVersionMinLocation(int64_t version, object::DataLocation* location);
  virtual common::Error QueryMaxLocation(int64_t version, object::DataLocation* location);
  virtual common::Error QuerySingleVersionMaxLocation(int64_t version, object::DataLocation* location);
  virtual common::Error CountLBAs(int64_t version, std::map<int64_t, std::set<uint32_t>>* version_lbas);
  virtual common::Error ReadRollbackInfo(qnslotdbpb::RollbackInfo* info);
  virtual common::Error WriteRollbackInfo(const qnslotdbpb::RollbackInfo& info);
};

// Completes the answer of an index query over [start_lba, start_lba +
// lba_count): an empty map stays empty; otherwise every LBA of the range
// without an entry gets a blank block at version 0. A chunk entry with chunk
// id 0 at its head, or entries outside the range, stop the process.
void CheckVersionBlocks(uint32_t start_lba, uint32_t lba_count, object::VersionBlocks* blocks);
// The same for an answer that holds entries read from the slot database: a
// stored entry that cannot be a location (a chunk block with chunk id 0, an
// LBA outside the range) is logged and fails with
// -kErrorSSBadRegionIndexValue, leaving the map as it is.
// Without `fill_blanks` the LBAs found nowhere stay absent.
common::Error CheckStoredVersionBlocks(int64_t region_sn, uint32_t start_lba, uint32_t lba_count,
                                       object::VersionBlocks* blocks, bool fill_blanks = true);

// Per-layer location lookups; an absent layer finds nothing. They set the
// output's lba, version and block and leave its length; the output is left
// untouched when nothing qualifies.
// Lowest (highest) LBA with an entry at or below `version`, with that LBA's
// newest such entry.
bool QueryBufferPointMinLocation(const std::shared_ptr<BlockIndexPoint>& point, int64_t version,
                                 object::DataLocation* min_loc);
bool QueryBufferPointMaxLocation(const std::shared_ptr<BlockIndexPoint>& point, int64_t version,
                                 object::DataLocation* max_loc);
// The same among entries written at exactly `version`.
bool QueryBufferPointVersionMinLocation(const std::shared_ptr<BlockIndexPoint>& point, int64_t version,
                                        object::DataLocation* min_loc);
bool QueryBufferPointVersionMaxLocation(const std::shared_ptr<BlockIndexPoint>& point, int64_t version,
                                        object::DataLocation* max_loc);

// Version -> the LBAs written at it.
using VersionLbas = std::map<int64_t, std::set<uint32_t>>;
// Appends, ascending, every version above 0 of the layer's entries at `lba`
// that the filter does not hold; how many. An absent layer appends nothing.
uint32_t ListBufferPointVersion(const std::shared_ptr<BlockIndexPoint>& point, const VersionFilter& filter,
                                uint32_t lba, std::vector<int64_t>* versions);
// Adds the LBA of every entry of the layer at or below `version` to the set
// of its version.
void CountBufferPointLBAs(const std::shared_ptr<BlockIndexPoint>& point, int64_t version, VersionLbas* version_lbas);

// The settings the index copies when it is made (for the rollback jobs).
struct RegionIndexOptions {
  uint32_t snapshot_batch_write_num = 10000;  // qn_slot_snapshot_batch_write_num
  uint32_t snapshot_write_interval_ms = 200;  // qn_slot_snapshot_write_interval
  // The timer pacing the rollback batches and the flush retries, the
  // executors of the reads and GC answers, the slot writers of the index
  // writes; null: none (the work is refused). Must outlive the index's jobs.
  executor::Threads threads;

  static RegionIndexOptions FromConf(const Conf& conf);
};

class RegionIndex : public std::enable_shared_from_this<RegionIndex> {
 public:
  using Point = std::shared_ptr<BlockIndexPoint>;
  using FlushDone = std::function<void(common::Error)>;

  explicit RegionIndex(std::unique_ptr<IndexBackend> backend, const RegionIndexOptions& options = {});
  // GC check records of layers never written are answered "region closed".
  ~RegionIndex();
  RegionIndex(const RegionIndex&) = delete;
  RegionIndex& operator=(const RegionIndex&) = delete;

  // Set by the region before the index is used.
  void set_io_worker(uint64_t key) { io_worker_ = key; }
  void set_writer(uint32_t index) { writer_ = index; }
  void set_slot_counters(std::shared_ptr<perf::SlotCounters> counters) { slot_counters_ = std::move(counters); }
  uint64_t io_worker() const { return io_worker_; }
  uint32_t writer() const { return writer_; }
  int64_t region_sn() const { return region_sn_; }
  const std::shared_ptr<IndexBackend>& backend() const { return backend_; }
  const executor::Threads& threads() const { return threads_; }
  bool deleted() const { return deleted_.load(std::memory_order_acquire); }

  // ---------------------------------------------------- write cache (worker)
  // One entry per block of the location into the mutable layer (made when
  // missing); a chunk block's chunk LBA advances by one per block. Length
  // and version must be above 0 and the length whole blocks (else the
  // process stops). Never switches layers.
  void PutDataIndex(const object::DataLocation& location, int64_t lsn);
  // The same, taking the location's block instead of copying it (a
  // one-block write then allocates nothing here): afterwards the location
  // keeps its lba, length and version, and its block is empty.
  void PutDataIndex(object::DataLocation&& location, int64_t lsn);
  // The same for a run whose first block is `first` (location.block is not
  // read): a chunk write's entries, put without a message.
  void PutDataIndex(const object::DataLocation& location, LayerBlock&& first, int64_t lsn);
  // Switches a full mutable layer (qn_slot_write_cache_batch entries) and
  // starts a flush: true. When `idle`, no flush runs and more than 2 s
  // passed since the last flush: switches even an empty or absent layer and
  // returns StartFlushImmutable's answer. Otherwise false.
  bool CheckImmutable(bool idle);
  // More layers than qn_slot_write_cache_layers (a limit of 0 or less never
  // stalls).
  bool IsWriteCacheStall() const;
  // The queued layers, plus one for an existing mutable layer.
  int64_t GetWriteCacheLayers() const;

  // -------------------------------------------------------- flush (worker)
  // Switches a non-empty mutable layer and calls `done` once every layer
  // queued now (and during the same cycle) is durable, or with the error of
  // a failed layer write. Inline when nothing is queued. After an error that
  // stopped flushing for good, at once with that error.
  void Flush(std::string_view caller, int line, FlushDone done);
  bool StartFlushImmutable();
  // The error that stopped flushing for good; success while flushing goes on.
  const common::Error& flush_stop_error() const { return flush_stop_error_; }

  // ----------------------------------------------------------- range queries
  using IndexPtr = std::shared_ptr<object::VersionBlocks>;
  // (outcome of the database read, the entries, whether the database was
  // read).
  using QueryDone = std::function<void(common::Error, IndexPtr, bool)>;
  // What a query's answer may give the block-index cache: nothing when the
  // region's cache was dropped while the database was read (the answer may
  // predate what the drop was for); else the newest version the database
  // holds of the LBAs it was read for (0: not read), for UpdateCache.
  struct CacheFill {
    bool allowed = true;
    int64_t newest_stored = 0;
  };
  using FillQueryDone = std::function<void(common::Error, IndexPtr, bool, const CacheFill&)>;
  // Filled by RangeDataIndexByCache; the caller zeroes it.
  struct CacheCounter {
    uint32_t buffer_hints = 0;  // entries found in the write cache
    uint32_t cache_hints = 0;   // entries the block-index cache added
    uint32_t cache_misses = 0;  // LBAs still unresolved
  };
  // A deferred read of the slot database into the given map; any thread.
  using ReadFromDB = std::function<common::Error(object::VersionBlocks*)>;
  // The most LBAs one range query is asked for: counts are 32 bits wide,
  // while a region of 2^44 bytes has 2^32 blocks. Longer ranges are asked
  // window by window.
  static constexpr uint64_t kMaxQueryLbas = uint64_t{1} << 31;

  // Worker. The blocks of [lba, lba + count) at `version` (count above 0):
  // write cache, then the block-index cache (unless bypassed), then one
  // slot-database read of the span still unresolved; a newer source always
  // wins. The callback runs once: before the call returns when the database
  // was not needed, else later on the worker. Once anything was found, LBAs
  // found nowhere answer blank at version 0. A stored entry that cannot be a
  // location (chunk 0, or outside the range) fails the read with
  // -kErrorSSBadRegionIndexValue. Without `fill_blanks` no blank is added:
  // a wide range then costs memory for what is stored only.
  void QueryDataIndex(int64_t version, uint32_t lba, uint32_t count, bool bypass_cache, QueryDone callback,
                      bool fill_blanks = true);
  // The same, telling the callback what its answer may put into the cache.
  void QueryDataIndex(int64_t version, uint32_t lba, uint32_t count, bool bypass_cache, FillQueryDone callback,
                      bool fill_blanks = true);
  // Worker. QueryDataIndex in two halves, for a caller that reads many
  // ranges in one go: the write cache and the block-index cache into
  // *result now; returned, the slot-database read that completes *result
  // (any thread, with the same checks), or an empty function when nothing
  // is left to read. The read sets *newest_stored (when given, alive until
  // it ran) to CacheFill's newest_stored.
  // A range's caches read ahead, over several worker tasks: the write
  // cache first, then the block-index cache piece by piece. A flush that
  // moves an entry from the one to the other meanwhile leaves it in `own`;
  // read the other way round it would be in neither.
  struct ReadAhead {
    object::VersionBlocks own;
    object::VersionBlocks cached;
  };
  // `ahead`, when given: the range's caches already read, taken instead of
  // asking them.
  ReadFromDB QueryDataIndexParts(int64_t version, uint32_t lba, uint32_t count, bool bypass_cache, bool fill_blanks,
                                 object::VersionBlocks* result, int64_t* newest_stored = nullptr,
                                 ReadAhead* ahead = nullptr);
  // Worker. The write cache and the block-index cache only, into *out; the
  // counter tells what a database read would still have to find. `ahead`
  // as QueryDataIndexParts's.
  void RangeDataIndexByCache(uint32_t lba, uint32_t count, int64_t version, object::VersionBlocks* out,
                             CacheCounter* counter, ReadAhead* ahead = nullptr);
  // Worker. The block-index cache's entries of [lba, lba + count) added to
  // *found, which holds none at or above lba: a wide range read piece by
  // piece (the full cache looks each LBA up), each piece logging nothing.
  void QueryCachePiece(int64_t version, uint32_t lba, uint32_t count, object::VersionBlocks* found);
  // Worker. When the write cache answers the whole range: fills *out and
  // returns count. Otherwise leaves *out, stores in *read_from_db the read
  // that completes the range from the slot database (entries of the write
  // cache stay in front) and returns 0.
  uint32_t RangeDataIndexBypassCache(uint32_t lba, uint32_t count, int64_t version, object::VersionBlocks* out,
                                     ReadFromDB* read_from_db);

  // ---------------------------------------------------------------- lookups
  using LimitCallback = std::function<void(common::Error, std::shared_ptr<object::VersionBlocks>)>;
  using ChunkQueryDone = std::function<void(const std::vector<object::DataLocation>&, common::Error)>;
  using MinMaxDone =
      std::function<void(const object::DataLocation& min, const object::DataLocation& max, common::Error)>;

  // Worker. Entries of [lba, lba + count) at or below `version` from one
  // layer, newest fitting version per LBA, never replacing what
  // `version_blocks` holds; the number it added.
  uint32_t QueryIndexPoint(const Point& point, uint32_t lba, int64_t version, uint32_t count,
                           object::VersionBlocks* version_blocks) const;
  // Worker. All write-cache layers, newest first: the first layer that
  // answers an LBA wins, whatever the versions. The size of version_blocks.
  uint32_t QueryIndex(uint32_t lba, int64_t version, uint32_t count, object::VersionBlocks* version_blocks);
  // Worker. The stored entries of at most `limit` LBAs from `lba` upward,
  // after flushing the write cache when `flush`. The callback runs once on
  // the worker: a flush error comes with a null result, a read error with an
  // empty one.
  void QueryDataIndexLimit(int64_t version, uint32_t lba, int64_t limit, bool flush, LimitCallback callback);
  void QueryDataIndexLimitInplace(int64_t version, uint32_t lba, int64_t limit, LimitCallback callback);

  // Every entry of the layer that points into the chunk, overwritten
  // versions too, appended in key order.
  static void QueryBufferPointIndexByChunk(const Point& point, uint64_t chunk_id, object::Locations* locations);
  // Worker. Mutable layer, then the queued layers newest first.
  void QueryBufferIndexByChunk(uint64_t chunk_id, object::Locations* locations) const;
  // Worker. The write cache's entries, then the stored ones; `complete`
  // runs once on a general-executor thread, with what was gathered even
  // after an error.
  void QueryIndexByChunk(uint64_t chunk_id, const ChunkQueryDone& complete) const;

  // Worker. The write cache's lowest (highest) location of a version; on
  // equal LBAs the newer layer's stays.
  bool QueryBufferMinLocation(int64_t version, object::DataLocation* location) const;
  bool QueryBufferSingleVersionMinLocation(int64_t version, object::DataLocation* location) const;
  bool QueryBufferMaxLocation(int64_t version, object::DataLocation* location) const;
  bool QueryBufferSingleVersionMaxLocation(int64_t version, object::DataLocation* location) const;
  // Worker. Combines the write cache's extent with the stored one; `done`
  // runs once on a general-executor thread (-1 when nothing qualifies).
  void QueryMinMaxLocation(int64_t version, bool single_version, MinMaxDone done) const;

  // ------------------------------------------------------------- checkpoint
  // Any thread.
  common::Error LoadCheckPointVersion(int64_t* version);
  bool GetCheckPoint(slotdbpb::CheckPoint* checkpoint) const;
  void SetCheckPoint(const slotdbpb::CheckPoint& checkpoint);
  void StoreCheckPoint(int64_t version, uint64_t chunk_id, int64_t lsn);
  // The held checkpoint; else the stored one, which is then held.
  common::Error LoadCheckPoint(slotdbpb::CheckPoint* checkpoint);
  void CreateEmptyCheckPoint();
  // The region's log chunks in chunk-list order and, when asked for, the
  // stored checkpoint's chunk (read from the database, not the cache).
  common::Error ReadChunkList(std::vector<uint64_t>* chunks, uint64_t* checkpoint_chunk);
  // Worker. The newest chunk a write-cache layer put, else the checkpoint's.
  common::Error GetLastChunk(uint64_t* last_chunk);
  // The stored checkpoint moves to `last_chunk` (above 0), keeping its LSN;
  // the held one follows when it has the same LSN.
  common::Error WriteLastChunk(uint64_t last_chunk);
  // Worker. The newest LSN a write-cache layer put, else the checkpoint's;
  // 0 when that cannot be loaded.
  int64_t GetApplyLsn();
  using CheckInfoDone = std::function<void(const common::Error&)>;
  // Worker. Flushes the write cache, then stores the checkpoint and the
  // version in one batch and merges them into the held ones. A failed flush
  // is answered with its error and nothing is written. `done` runs once: on
  // the worker, or on a general-executor thread with a write error.
  void WriteCheckInfo(const slotdbpb::CheckPoint& checkpoint, int64_t version, CheckInfoDone done);

  // ----------------------------------------------------- backend forwarders
  void UpdateCache(int64_t version, const PointBlocks& blocks);
  // Blocks a read at `version` found; `newest_stored` is its CacheFill's.
  void UpdateCache(int64_t version, const object::VersionBlocks& blocks, int64_t newest_stored);
  void InvalidateCache(const std::multimap<uint32_t, int64_t>& entries);
  // Both drops count for CacheFill.
  void InvalidRegionCache(int64_t first_version, int64_t end_version);
  // The same for [first_version, last_version]: the top version, which no
  // end bound reaches, included.
  void InvalidRegionCacheThrough(int64_t first_version, int64_t last_version);
  void DeleteRegionCache();
  void SetLatestVersionToCache(int64_t version);
  // Sets deleted() only when the backend recorded the deletion.
  common::Error MarkDeleted();
  common::Error ReadGCChunkList(std::vector<uint64_t>* chunk_ids);
  common::Error ReadLastGCChunkList(std::vector<uint64_t>* chunk_ids);
  void DeleteDataIndex(std::multimap<uint32_t, int64_t> entries, std::function<void(const common::Error&)> callback);
  common::Error UpdateDataIndex(uint32_t lba, int64_t version, uint64_t chunk_id, uint32_t chunk_lba);
  common::Error WriteDataIndex(int64_t version, const object::VersionBlocks& blocks);

  // ----------------------------------------------- versions and capacity
  // Restores a version in the slot database; the checkpoint version becomes
  // valid_version, even when that is lower.
  common::Error RecoveryVersion(int64_t recovery_version, int64_t* recovery_lba_num, int64_t* valid_version);
  // Slot database only: blocks still in the write cache are not counted.
  // Any thread.
  common::Error ComputerVersionRangeValidLba(int64_t start_version, int64_t end_version, int64_t* lba_num);
  common::Error ComputerVersionRangeValidLba(std::map<int64_t, int64_t>* version_counts, int64_t* lba_num);
  common::Error ComputerTotalLba(int64_t* lba_num);
  common::Error DiffVersion(int64_t source_version, int64_t target_version, uint32_t lba, uint32_t count,
                            std::set<uint32_t>* lbas);
  // Worker. Registers [first, last] (new_task = true, status untouched) or
  // reports the registered task's status (new_task untouched). Success.
  common::Error CompactVersionPrepare(int64_t first_version, int64_t last_version, CompactVersionStatus* status,
                                      bool* new_task);
  // Compaction job. Failure forgets the task so the next prepare starts it
  // again; success records it finished, for the life of the index.
  common::Error CompactVersionCommit(int64_t first_version, int64_t last_version, int32_t* count);
  // Worker. Forgets a registered range whose job never started, so that
  // the next prepare starts it.
  void CompactVersionCancel(int64_t first_version, int64_t last_version);
  // Worker. The cached result for the same version set, else starts one
  // computation (flush, then count on the capacity executor) and reports
  // processing with the previous capacity. Success; the outcome is in the
  // outputs.
  common::Error ReadVersionCapacity(const VersionCapacityComputerOptions& options, slotserverpb::CapacityStatus* status,
                                    int64_t* capacity);
  // Capacity executor: counts and posts the finish or the reset step.
  void ComputerVersionCapacity(const VersionCapacityComputerOptions& options);
  // Capacity executor: the granules of a clone's versions, counting the
  // base LBAs its source version holds. Those are read from the slot
  // database; the first time there are none they are fetched once from the
  // source's server and stored.
  common::Error ComputerVersionCapacityWithBaseLba(const VersionCapacityComputerOptions& options, int64_t* count);
  // Capacity executor: one ReadRegionIndexLba call on the peer at `address`,
  // which must be "a.b.c.d:port" exactly (else -kErrorKvInvalidParameters
  // and no call); the listed LBAs join *lbas.
  common::Error ReadRemoteIndexLba(const std::string& address, int32_t slot_sn, int64_t region_sn, int64_t version,
                                   int64_t offset, int64_t length, std::set<uint32_t>* lbas);
  // Set by the region before the index is used; unset: DefaultRegionEnv().
  void set_env(std::shared_ptr<const RegionEnv> env) { env_ = std::move(env); }

  // ------------------------------------------- GC moves and copied versions
  // Worker; both return at once. ModifyDataIndex rewrites the entries to their
  // new blocks (old blocks not compared) on the slot-writer thread; a failure
  // is answered there with the cache untouched, a success on the worker after
  // the cache took the changes. WriteCopyVersionDataIndex stores a copy of the
  // batch, every entry at `version`, and answers on the slot-writer thread. A
  // refused task or post is answered -kErrorKvShutdown at once.
  void ModifyDataIndex(std::vector<IndexBackend::IndexRelocation> relocations,
                       std::function<void(const common::Error&)> callback);
  void WriteCopyVersionDataIndex(int64_t version, const object::VersionBlocks& blocks,
                                 std::function<void(const common::Error&)> callback);
  // Runs `fn` on the region's slot writer after the index writes handed to
  // it before (GC moves, copied batches, layer flushes). False when the
  // writer refuses it (stopping).
  bool AfterQueuedWrites(std::function<void()> fn);
  // Worker. A version copy puts entries at `version` above the region's
  // own: from now on a written layer's entries below it are not cached as
  // the region's latest blocks (UpdateCacheBelowCopy). Kept in memory only,
  // the highest one given.
  void NoteCopiedAbove(int64_t version) {
    if (version > copied_above_) copied_above_ = version;
  }
  // Synchronous, for the replay of the log: whether the slot database holds
  // at `version` for `lba` exactly the block a version copy logged at
  // (chunk_id, chunk_lba), with source COPY. A read error answers false.
  bool StoresCopiedBlock(uint32_t lba, int64_t version, uint64_t chunk_id, uint32_t chunk_lba) const;

  // -------------------------------------------------------------- rollback
  // Worker. Rollback versions below 1 are refused (-22), a different
  // rollback while one runs too (-kErrorSSRollbackInProgress).
  common::Error ReadRollbackVersion(int64_t rollback_version, int64_t new_version,
                                    slotserverpb::RollbackStatus* status);
  // Post the finish (pair kept) or the reset (pair (0, 0)) step to the worker.
  void SetRollbackFinish();
  void ResetRollbackVariables();
  // Posts the failed state {not processing, pair, kError_Rollback} to the
  // worker: the same pair is answered the error once, then starts again.
  void SetRollbackFailed(int64_t rollback_version, int64_t new_version);
  // The rollback job; each step owns the state it is given and frees it when
  // the job ends or the index is gone. Snapshot executor: the check, and the
  // read and split; slot-writer thread: each batch write.
  void RollbackVersion(std::shared_ptr<VersionRollbackHelper> helper);
  void ReadRollbackData(std::shared_ptr<VersionRollbackHelper> helper);
  void WriteRollbackData(std::shared_ptr<VersionRollbackHelper> helper);
  // The load, before the region serves: a stored record still PROCESSING is
  // a job a stop cut short; it is running again in memory, so writes at and
  // above its new version stay refused. A read error fails the load.
  common::Error RestoreRollback();
  // Once the region's slot serves: the restored job starts again (once).
  void ResumeRollback();
  // Worker. A rollback's job starts through `gate`, which runs the start
  // once the region's writes in flight completed: one indexed after the
  // job's flush would stand outside its image. None: at once.
  void set_rollback_start_gate(std::function<void(std::function<void()>)> gate) {
    rollback_start_gate_ = std::move(gate);
  }
  // Worker. `done(true)` once the running rollback's record is stored, so a
  // restart runs it again at its new version; `done(false)` when the job
  // failed first or the index went. At once when none runs or it is stored.
  void WhenRollbackStored(std::function<void(bool)> done);

  // ------------------------------------------------ cache hooks (worker)
  // Flush, then invalidate: the cache changes only after every layer that
  // existed at the call is written. The callback gets the flush's result.
  void DelCache(const std::multimap<uint32_t, int64_t>& entries, std::function<void(common::Error)> callback);
  void InvalidRegionCache(std::function<void(common::Error)> callback);

  // ----------------------------------------------- listings and GC checks
  // Completes a listing from the slot database; holds no index.
  using ListVersionFromDB = std::function<common::Error(std::vector<int64_t>* versions)>;
  using CountDone = std::function<void(const VersionLbas& version_lbas, common::Error)>;
  // Worker. The write cache's versions of `lba` now; `from_db` appends them
  // and then the stored ones. Success.
  common::Error ListVersion(uint32_t lba, ListVersionFromDB* from_db);
  // Worker. Mutable layer, then the queued layers newest first; how many.
  uint32_t ListBufferVersion(uint32_t lba, std::vector<int64_t>* versions) const;
  // Worker. The write cache's LBAs of every version up to `version`.
  void CountBufferLBAs(int64_t version, VersionLbas* version_lbas) const;
  // Worker: the write cache now; then the stored LBAs on the general
  // executor, where `complete` runs (with what was gathered on an error).
  void CountVersionLBAs(int64_t version, const CountDone& complete) const;
  // Worker. Queues a GC check record in a layer of its own behind every
  // entry put so far and starts a flush; the record carries the region's
  // raised version (`region_version`) to its version record. `notify` is
  // called once, never on the I/O worker: 0 when durable, else an error.
  void WriteGcCheckInfo(int32_t slot_sn, int64_t region_sn, int64_t version, const std::vector<uint64_t>& chunk_ids,
                        int32_t job_level, int64_t region_version, GcCheckContext::OnFlushNotify notify);

  // Tests: the layers and the flush state, read on the worker.
  const Point& mutable_layer() const { return data_index_cache_; }
  const std::deque<Point>& immutable_layers() const { return immutable_index_; }
  bool flushing() const { return flushing_; }
  uint64_t last_flush_time() const { return last_flush_time_; }
  void SetLastFlushTimeForTest(uint64_t seconds) { last_flush_time_ = seconds; }
  // Seals the mutable layer without flushing it (benchmarks, no executors).
  void SealMutableForTest() { SwitchMutable(); }
  bool capacity_computing() const { return capacity_computing_; }
  const RollbackVersionMeta& rollback_meta() const { return rollback_version_meta_; }
  // While a rollback runs, the job writes every block again at its new
  // version: a block landing at it would be undone, one above it would sit
  // on the half-written image.
  bool RollbackHoldsVersion(int64_t version) const {
    return rollback_version_meta_.processing && version >= rollback_version_meta_.new_version;
  }
  // A rollback taken whose record is not stored yet: the region is not
  // raised to its new version before.
  bool RollbackStarting() const { return rollback_version_meta_.processing && !rollback_stored_; }
  // While a rollback runs, a stored region version above its new one fails
  // the job whenever a restart runs it again.
  bool RollbackRefusesStoredVersion(int64_t version) const {
    return rollback_version_meta_.processing && version > rollback_version_meta_.new_version;
  }

  // Whole seconds of the performance clock.
  static uint64_t NowSeconds();

 private:
  // Worker. The write cache and the block-index cache into *result; true
  // when the slot database must still read [*read_lba, +*read_count), with
  // *below_out the write-cache entries it must check (ReadQuerySpan).
  bool QueryCachedParts(int64_t version, uint32_t lba, uint32_t count, bool bypass_cache, bool fill_blanks,
                        object::VersionBlocks* result, uint32_t* read_lba, uint32_t* read_count,
                        std::shared_ptr<object::VersionBlocks>* below_out, ReadAhead* ahead = nullptr);
  // Worker. At or above a version copied in, a write-cache entry written
  // below it may be older than the copied entry the database holds: such
  // entries of *found are taken out and returned (null when none). Their
  // LBAs are answered by the database alone, the newer of the stored entry
  // and theirs winning (KeepNewerOfBelow); a cached entry does not answer
  // them either (DropBelowLbas).
  std::shared_ptr<object::VersionBlocks> TakeBelowCopied(int64_t version, object::VersionBlocks* found) const;
  // Moves the mutable layer (when there is one) to the front of the queue
  // and installs an empty one.
  void SwitchMutable();
  void StartFlushPoint(const Point& point);
  // `entries`: the layer's blocks in the full cache's form.
  void FlushPointClosure(const Point& point, const std::vector<lbapage_cache::PutEntry>& entries);
  // The cache's share of a written layer's flush.
  void UpdateLayerCache(const BlockIndexPoint& layer, const std::vector<lbapage_cache::PutEntry>& entries);
  void NotifyFlushDone(const common::Error& error);
  // Slot-writer thread. Both return the step to post to the I/O worker.
  std::function<void()> DoFlushPoint(const Point& point);
  std::function<void()> HandleFlushPointErr(const common::Error& error);
  void RetryFlushDataIndex(const common::Error& error);
  // Worker steps of the capacity computation.
  void PostCapacityFinish(int64_t count);
  void PostCapacityReset();
  // Answers the GC check records of every layer held now (they will never
  // be written) with `code`, off the caller's thread.
  void AnswerGcCheckRecords(int32_t code);
  void AnswerGcChecks(std::vector<GcCheckContext> contexts, int32_t code) const;
  // Rollback steps: failure, the region version write, the paced next batch
  // and the finish on the worker.
  void FailRollback(const std::shared_ptr<VersionRollbackHelper>& helper);
  bool SubmitRollbackStep(std::shared_ptr<VersionRollbackHelper> helper,
                          void (RegionIndex::*step)(std::shared_ptr<VersionRollbackHelper>));
  void WriteRollbackVersion(std::shared_ptr<VersionRollbackHelper> helper);
  // Worker: the job's record is stored (or not) for the pair.
  void RollbackStored(int64_t rollback_version, int64_t new_version, bool stored);
  void FinishRollback(std::shared_ptr<VersionRollbackHelper> helper);
  // Worker: once the start gate lets it, the flush, then the job, for the
  // pair the meta holds.
  void StartRollbackJob(int64_t rollback_version, int64_t new_version);
  void FlushForRollback(int64_t rollback_version, int64_t new_version);

  const std::shared_ptr<IndexBackend> backend_;
  const int64_t region_sn_;
  uint64_t io_worker_ = 0;
  std::shared_ptr<perf::SlotCounters> slot_counters_;
  uint32_t writer_ = 0;
  std::atomic<bool> deleted_{false};
  // Drops of the region's cached entries so far, for CacheFill.
  std::atomic<uint64_t> cache_drops_{0};
  // NoteCopiedAbove's; 0: none.
  int64_t copied_above_ = 0;
  Point data_index_cache_;
  std::deque<Point> immutable_index_;  // newest at the front
  mutable common::RwMutex checkpoint_lock_;
  slotdbpb::CheckPoint checkpoint_ GUARDED_BY(checkpoint_lock_);
  int64_t checkpoint_version_ GUARDED_BY(checkpoint_lock_) = 0;
  bool has_checkpoint_ GUARDED_BY(checkpoint_lock_) = false;
  bool flushing_ = false;
  uint64_t last_flush_time_ = 0;
  std::vector<FlushDone> flush_waiters_;
  // -kErrorSSSlotAlreadyClosed or -kErrorSSSlotUnwritable once a layer write
  // failed with it: flushing never resumes, and waiters are answered at once
  // instead of waiting forever.
  common::Error flush_stop_error_;
  common::SharedSpinLock compact_lock_;
  std::map<std::pair<int64_t, int64_t>, CompactVersionStatus> compact_versions_ GUARDED_BY(compact_lock_);
  RollbackVersionMeta rollback_version_meta_;  // worker only
  bool rollback_restored_ = false;             // worker only
  // Whether the running rollback's record is stored, and who waits for it.
  bool rollback_stored_ = false;                                    // worker only
  std::vector<std::function<void(bool)>> rollback_store_waiters_;   // worker only
  std::function<void(std::function<void()>)> rollback_start_gate_;  // worker only
  const uint32_t snapshot_batch_write_num_;
  const uint32_t snapshot_write_interval_;  // ms
  const executor::Threads threads_;
  std::shared_ptr<const RegionEnv> env_;
  // The capacity members are read and written on the worker only.
  bool capacity_computing_ = false;
  std::set<int64_t> capacity_versions_;
  slotserverpb::CapacityStatus capacity_status_ = slotserverpb::kInit_Capacity;
  int64_t capacity_ = 0;  // bytes
  // Versions the reads skip; the index never adds one.
  VersionFilter version_filter_;
};

}  // namespace zelbo::tolm::kv::qn::region

template <>
struct fmt::formatter<zelbo::tolm::kv::qn::region::RollbackVersionMeta> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<zelbo::tolm::kv::qn::region::VersionCapacityComputerOptions> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<zelbo::tolm::kv::qn::region::VersionRollbackHelper> : fmt::ostream_formatter {};
