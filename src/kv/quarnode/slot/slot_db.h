// The metadata store of one slot: region metadata, versions, checkpoints,
// capacities, rollback records, base LBAs, chunk lists and GC check records
// under the keys of kv/communal/db/slot_catalog.h, all through the slot's
// DBInstance. It also shares database flushes among waiters (flush
// notifications) and forwards block-index cache work to the slot's cache.
//
// Made with std::make_shared: the GC flush task holds a weak reference.
// Record operations may run on the slot's I/O worker and executor threads at
// once; each takes the DBInstance's shared lock for its database call.
#pragma once

#include <absl/functional/function_ref.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/parallel_map.h"
#include "kv/quarnode/cache/index_cache_types.h"
#include "kv/quarnode/region/data_locaction.h"
#include "kv/quarnode/region/index_types.h"
#include "kv/quarnode/slot/db_state.h"
#include "kv/quarnode/slot/slot_db_options.h"
#include "qnslotdbpb.pb.h"
#include "slotdbpb.pb.h"

// The database handles and the cache are held by pointer: their headers
// (RocksDB's, the caches' containers) stay out of the region headers.
namespace zelbo::tolm::kv::db {
class WriteBatch;
}  // namespace zelbo::tolm::kv::db

namespace zelbo::tolm::kv::qn::lbapage_cache {
struct PutEntry;
}  // namespace zelbo::tolm::kv::qn::lbapage_cache

namespace zelbo::tolm::kv::qn {

class DBInstance;
class MetaIndexDB;

class SlotDB : public std::enable_shared_from_this<SlotDB> {
 public:
  using FlushCallback = std::function<void(int)>;
  using FlushNotify = std::pair<int64_t, FlushCallback>;
  using FlushNotifies = std::deque<FlushNotify>;
  using VersionBlocks = object::VersionBlocks;
  using IndexRelocation = object::IndexRelocation;
  // Steady-clock now in nanoseconds.
  using NowFunc = std::function<int64_t()>;

  static constexpr int64_t kFlushIntervalNs = 10'000'000'000;
  static constexpr int64_t kLruEntryBytes = 105;

  SlotDB();
  explicit SlotDB(const SlotDBOptions& options);
  SlotDB(const SlotDB&) = delete;
  SlotDB& operator=(const SlotDB&) = delete;

  // ------------------------------------------------ database link (life)
  // Attaches the opened read-write handle; the first flush by time may run
  // 10 s later.
  common::Error Open(const std::shared_ptr<MetaIndexDB>& db);
  common::Error Close();
  common::Error MakeUnwritable();
  common::Error SwitchToReadOnly(const std::shared_ptr<MetaIndexDB>& read_only_db,
                                 std::shared_ptr<MetaIndexDB>* previous);
  common::Error Flush();
  DBState GetState() const;
  // Frozen by a move (flushed-not-writable or read-only), without a lock.
  bool IsFrozen() const;
  int index_sn() const;
  bool GetProperty(const rocksdb::Slice& name, std::string* value) const;
  const std::shared_ptr<DBInstance>& db_instance() const { return db_instance_; }
  int32_t blockcache_max_level() const { return blockcache_max_level_; }

  // ---------------------------------------------- flush notifications
  bool IsTimeForNextFlush() const;
  void ResetNextFlushTime();
  // Queues a callback for the next successful flush; always succeeds.
  common::Error RegisterFlushNotify(int64_t id, const FlushCallback& callback);
  FlushNotifies PopFlushNotifies();
  // Calls the callbacks in order with the error's code on the general
  // executor; inline when the executor refuses them.
  void ConsumeFlushNotifies(FlushNotifies&& notifies, const common::Error& error);
  // Puts notifications back at the front, ahead of newer ones.
  void RollbackFlushNotifies(FlushNotifies&& notifies);
  // by_time and not yet due: nothing. Not forced and nothing queued:
  // nothing. Otherwise flushes; success releases every popped notification
  // with 0, failure puts them back. Returns the flush's result.
  common::Error MaybeFlush(bool force, bool by_time);

  // ------------------------------------------------- index-cache hooks
  void InitCache(int slot);
  void ReleaseCache();
  // Blocks a read at `version` found; `newest_stored` is the newest version
  // the database holds of the LBAs it read (ReadBlockIndex's `newest`, 0
  // when none was read). Above the region's latest version in the cache,
  // the blocks may be hidden by newer ones at later versions (a version
  // copied in): they are not offered as the region's latest.
  int InsertNewCache(int64_t region, int64_t version, const indexcache::VersionBlockByLba& blocks,
                     int64_t newest_stored);
  int UpdateCache(int64_t region, int64_t version, const indexcache::BlockByLbaVersion& blocks);
  // The same batch in the full cache's form. A cache type that keeps a full
  // cache stores it from `entries` when its full cache takes the batch;
  // anything else (another type, a released full cache) gets the messages
  // `blocks` makes, as UpdateCache would.
  int UpdateCache(int64_t region, int64_t version, const std::vector<lbapage_cache::PutEntry>& entries,
                  absl::FunctionRef<indexcache::BlockByLbaVersion()> blocks);
  // A flush batch at `version` split by a version copied in above the
  // region's own: `hidden` (written below `hidden_from`) goes to the
  // cache's PutHidden first, then `current` as UpdateCache takes it.
  int UpdateCacheBelowCopy(int64_t region, int64_t version, const indexcache::BlockByLbaVersion& current,
                           const indexcache::BlockByLbaVersion& hidden, int64_t hidden_from);
  int ModifyCache(int64_t region, const std::vector<indexcache::BlockChange>& changes);
  int DeleteRegionCache(int64_t region);
  int InvalidateCache(int64_t region, const std::multimap<uint32_t, int64_t>& entries);
  int InvalidateCacheVersion(int64_t region, int64_t a, int64_t b);
  int QueryCacheBlockIndex(int64_t region, uint32_t lba, int64_t version, uint32_t count,
                           indexcache::VersionBlockByLba* out);
  void SetRegionLatestVersionToCache(int64_t region, int64_t version);
  void UpdateIndexCacheConf();
  const std::shared_ptr<indexcache::IndexCache>& index_cache() const { return index_cache_; }
  const indexcache::IndexCacheOptions& index_cache_options() const { return index_cache_options_; }
  // Cache entries for a `qn_slot_lru_size`: size / 105, within [0, UINT32_MAX].
  static unsigned LruCapacity(int64_t lru_size);

  // ----------------------------------------------------- region records
  // Writes refuse region numbers below 1 with -22.
  common::Error WriteRegionMeta(const slotdbpb::RegionMeta& meta);
  common::Error WriteRegionsMeta(const std::vector<slotdbpb::RegionMeta>& metas);
  // The metas and, in the same synced batch, each region's version record
  // raised to versions[i]: a region nothing was written to yet reopens at
  // the version it was created at.
  common::Error WriteRegionsMeta(const std::vector<slotdbpb::RegionMeta>& metas, const std::vector<int64_t>& versions);
  // Marks every meta deleted in place, then writes them in one batch.
  common::Error WriteRegionsMetaDeleted(std::vector<slotdbpb::RegionMeta>& metas);
  // Writes a deleted copy; the caller's meta stays as it is.
  common::Error WriteRegionMetaDeleted(slotdbpb::RegionMeta& meta);
  // Reads the stored meta and marks it deleted unless it is already.
  common::Error WriteRegionMetaDeleted(int64_t region_sn);
  common::Error DeleteRegionMeta(int64_t region_sn);
  common::Error WriteRegionVersion(int64_t region_sn, int64_t version);
  common::Error WriteCheckPoint(int64_t region_sn, const slotdbpb::CheckPoint& checkpoint);
  // The checkpoint and the version in one write.
  common::Error WriteCheckInfo(int64_t region_sn, const slotdbpb::CheckPoint& checkpoint, int64_t version);
  common::Error WriteVersionCapacity(int64_t region_sn, const qnslotdbpb::VersionCapacity& capacity);
  common::Error WriteRegionRollbackInfo(int64_t region_sn, const qnslotdbpb::RollbackInfo& info);
  common::Error WriteBaseLbas(int64_t region_sn, const std::set<uint32_t>& lbas);

  // Missing records: ReadRegionMeta and ReadVersionCapacity -kErrorSSRegionNotFound;
  // ReadRegionVersion success with 0; ReadCheckPoint success with a cleared
  // record; ReadRegionRollbackInfo and ReadBaseLbas -1. A stored value that
  // does not parse: -kErrorKvParseMessageFailed.
  common::Error ReadRegionMeta(int64_t region_sn, slotdbpb::RegionMeta* meta);
  common::Error ReadRegionVersion(int64_t region_sn, int64_t* version);
  // The highest version a version copy stored entries at above the
  // region's stored version; 0 when none did.
  common::Error ReadRegionCopiedAbove(int64_t region_sn, int64_t* version);
  common::Error ReadCheckPoint(int64_t region_sn, slotdbpb::CheckPoint* checkpoint);
  common::Error ReadVersionCapacity(int64_t region_sn, qnslotdbpb::VersionCapacity* capacity);
  common::Error ReadRegionRollbackInfo(int64_t region_sn, qnslotdbpb::RollbackInfo* info);
  // Inserts the stored LBAs into *lbas (entries there stay).
  common::Error ReadBaseLbas(int64_t region_sn, std::set<uint32_t>* lbas);

  // Append to the caller's vector, in key order.
  common::Error ListRegion(std::vector<int64_t>* regions);
  common::Error ListRegionMeta(std::vector<slotdbpb::RegionMeta>* metas);

  // Drops the block-index entries of [version_begin, version_end) that a
  // newer entry at or below version_end supersedes; *count grows by the
  // number dropped.
  common::Error RegionCompactVersion(int64_t region_sn, int64_t version_begin, int64_t version_end, int* count);
  // Deletes the (LBA, version) entries on the general executor, in batches
  // (DeleteDataIndexBatch), and reports through `callback`; at once (on this
  // thread) with -22 for a region below 1 and with success for no entries.
  void DeleteDataIndex(int64_t region_sn, uint64_t io_worker, std::multimap<uint32_t, int64_t> entries,
                       std::function<void(const common::Error&)> callback);

  // -------------------------------------------------------- block index
  // Entries are keyed (region, LBA, version) and hold a serialized
  // RegionBlock (catalog key 'D'). Every call runs on the calling thread and
  // takes only the DBInstance's shared locks; region numbers below 1 are
  // refused with -22 unless said otherwise.

  // The newest entry of each LBA of [lba, lba + count) at or below
  // `version`, skipping the filter's versions, added to *blocks where it
  // holds no entry for that LBA yet. -22 also for count 0, no map, or a
  // range past LBA 2^32 - 1. A key too short to decode
  // (-kErrorSSBadRegionIndexKey) or a value that does not parse, empty ones
  // included (-kErrorSSBadRegionIndexValue), fails the whole read. *blocks
  // changes only on success. `newest` (when given) gets, on success, the
  // newest version stored for any LBA of the range, above `version` too (0
  // when none): whether what was found still holds at later versions.
  common::Error ReadBlockIndex(int64_t region_sn, uint32_t lba, int64_t version, uint32_t count,
                               const VersionFilter& filter, VersionBlocks* blocks, int64_t* newest = nullptr);
  // The same from `lba` to the end of the region, stopping after `limit`
  // (at least 1) LBAs with an entry; a caller pages on from the LBA after
  // the highest one returned.
  common::Error ReadBlockIndexLimit(int64_t region_sn, uint32_t lba, int64_t version, int64_t limit,
                                    const VersionFilter& filter, VersionBlocks* blocks);

  // ------------------------------------------- block-index analysis scans
  // Read-only scans of one region's entries. A located entry is a chunk
  // block with a chunk id other than 0.

  // The lowest LBA with a located entry at or below `version` (any version
  // when it is 0 or less) and there its lowest such version. -1 when none,
  // also when the database is detached or failing; *location is written
  // (lba, version, block) only when one is found.
  common::Error QueryRegionMinLocation(int64_t region_sn, int64_t version, object::DataLocation* location);
  // The lowest LBA with a located entry of exactly `version` (above 0).
  common::Error QueryRegionMinLocationSingleVersion(int64_t region_sn, int64_t version, object::DataLocation* location);
  // The highest LBA and there the highest version, as the min query; success
  // with *location untouched when none.
  common::Error QueryRegionMaxLocation(int64_t region_sn, int64_t version, object::DataLocation* location);
  common::Error QueryRegionMaxLocationSingleVersion(int64_t region_sn, int64_t version, object::DataLocation* location);
  // Adds each LBA with a located entry at or below `version` (any when 0 or
  // less) to the set of the entry's version.
  common::Error CountRegionLBAs(int64_t region_sn, int64_t version,
                                std::map<int64_t, std::set<uint32_t>>* version_lba_set);
  // Appends (lba, length 0, version, block) of every entry located in the
  // chunk, in key order.
  common::Error QueryRegionIndexByChunk(int64_t region_sn, uint64_t chunk_id, object::Locations* locations);

  // Inserts the LBAs of [lba, lba + count) whose blocks differ between the
  // two versions (source 0: whose block at the target is a chunk block).
  // -22 for a window past LBA 2^32 - 1 or no set; a NotFound status is -1.
  common::Error DiffRegionVersion(int64_t region_sn, int64_t source_version, int64_t target_version, uint32_t lba,
                                  uint32_t count, std::set<uint32_t>* lbas);
  // Inserts the window's LBAs whose newest block at or below `version` is a
  // chunk block and removes those whose newest block is another kind.
  common::Error ReadRegionValidOffset(int64_t region_sn, int64_t version, uint32_t lba, uint32_t count,
                                      std::set<uint32_t>* lbas);
  // The region as it was at `version`, for the LBAs written after it: their
  // newest block at or below it (a chunk block marked ROLLBACK), else a
  // blank block at version 0; entries of the filter's versions count as
  // absent. Stored over the caller's entries. A key or value that cannot be
  // read fails the scan (-kErrorSSBadRegionIndexKey,
  // -kErrorSSBadRegionIndexValue) and delivers nothing: the image is
  // written back as a new version. -22 for a negative version.
  common::Error ReadRegionRollbackVersionBlocks(int64_t region_sn, int64_t version, const VersionFilter& filter,
                                                VersionBlocks* blocks);

  // Capacity counts over the region's chunk blocks; region numbers below 1
  // are refused with -22. See snapshot_helper.h for the ranges of requested
  // versions. Sum over the ranges of the 4 MiB extents holding a chunk block
  // of the range; the base LBAs' extents count for the lowest range.
  common::Error ComputerVersionCapacityWithBaseLba(int64_t region_sn, const std::set<int64_t>& versions,
                                                   const std::set<uint32_t>& base_lbas, int64_t* capacity);
  common::Error ComputerVersionCapacity(int64_t region_sn, const std::set<int64_t>& versions, int64_t* capacity);
  // Per requested version (the map's keys) the LBAs with a chunk block in
  // its range; *current: those with one above every requested version. A
  // value that does not parse: -kErrorSSBadRegionIndexValue, nothing written.
  common::Error ComputerVersionRangeValidLba(int64_t region_sn, std::map<int64_t, int64_t>* versions, int64_t* current);
  // LBAs with a chunk block of a version in [start_version, end_version].
  common::Error ComputerVersionRangeValidLba(int64_t region_sn, int64_t start_version, int64_t end_version,
                                             int64_t* count);
  // Chunk blocks of the region, every (LBA, version) once.
  common::Error ComputerRegionTotalLba(int64_t region_sn, int64_t* count);

  // The four batch writes store nothing and answer -22 when a block has no
  // case set: its empty value would make every later read of its range fail.

  // A flushed layer of the region's write cache in one batch, with the
  // checkpoint version ('A', when above 0 and above the stored one). Then, when `lsn` is above 0 and
  // `chunk_id` is not 0, the checkpoint ('E') as a second write whose result
  // is returned (the entries stay when it fails). No entries: nothing at all.
  common::Error WriteDataIndex(int64_t region_sn, const indexcache::BlockByLbaVersion& entries, int64_t version,
                               uint64_t chunk_id, int64_t lsn);
  // One entry of a batch; the block need only live for the call.
  using IndexEntryFn = absl::FunctionRef<void(uint32_t lba, int64_t version, const slotdbpb::RegionBlock& block)>;
  // WriteDataIndex of the `count` entries `walk` hands to its argument, in
  // (LBA, version) order, so a caller can make each message in turn.
  common::Error WriteDataIndex(int64_t region_sn, size_t count, absl::FunctionRef<void(IndexEntryFn)> walk,
                               int64_t version, uint64_t chunk_id, int64_t lsn);
  // Every block under `version`, whatever version it carries itself. A
  // region below 1 stops the process.
  common::Error WriteRegionVersionBlocks(int64_t region_sn, int64_t version, const VersionBlocks& blocks);
  // The blocks of a rolled-back version, as given, under `version`.
  common::Error WriteRegionRollbackVersionData(int64_t region_sn, int64_t version, const VersionBlocks& blocks);
  // Stores each new block (a chunk one marked as moved by GC) over whatever
  // the entry holds; the old block is not compared. -22 for a negative
  // version.
  common::Error ModifyDataIndex(int64_t region_sn, const std::vector<IndexRelocation>& relocations);
  // Points an existing entry at (chunk_id, chunk_lba), without CRC. A
  // missing entry: NotFound (-1), nothing written. -22 for a negative
  // version.
  common::Error UpdateDataIndex(int64_t region_sn, uint32_t lba, int64_t version, uint64_t chunk_id,
                                uint32_t chunk_lba);

  // The region's block index, checkpoint version, checkpoint and GC version
  // marks, in one write.
  common::Error ClearDataIndex(int64_t region_sn);
  // The same for each listed region (those below 1 are skipped), in one
  // write, even an empty one.
  common::Error ClearRegionDataIndex(const std::vector<int64_t>& region_sns);
  // The region's metadata, 'Q' key, chunk lists, GC chunk lists, GC check
  // records and GC info, in one write.
  common::Error ClearRegion(int64_t region_sn);

  // -------------------------------------------------------- chunk lists
  // Nothing written for an empty list.
  common::Error AppendChunkList(int64_t region_sn, int32_t kind, int64_t seq, const std::vector<uint64_t>& chunk_ids);
  // Kind 0 of every region, one sequence number, one write.
  common::Error AppendChunkList(int64_t seq, const std::map<int64_t, std::vector<uint64_t>>& lists);
  // Ids of every list of the kind in sequence order; *max_seq = the highest
  // sequence number read (0 for none).
  common::Error ReadChunkList(int64_t region_sn, int32_t kind, std::vector<uint64_t>* chunk_ids, int64_t* max_seq);
  common::Error ReadGCChunkList(int64_t region_sn, std::vector<uint64_t>* chunk_ids);
  common::Error ReadLastGCChunkList(int64_t region_sn, std::vector<uint64_t>* chunk_ids);

  // ------------------------------------- versions, recovery, GC checks
  common::Error ListRegionGcVersion(int64_t region_sn, std::vector<int64_t>* versions);
  // Removes the marks of [from, to).
  common::Error DeleteGcVersionRange(int64_t region_sn, int64_t from, int64_t to);
  // Versions (1 and above) with a stored entry for the LBA, not in the
  // filter, ascending.
  common::Error ListVersion(int64_t region_sn, uint32_t lba, const VersionFilter& filter,
                            std::vector<int64_t>* versions);
  // Removes the entries above `recovery_version`; per LBA that had such
  // entries the newest of them is stored again under the newest version at
  // or below it (the valid version); the region's version record becomes
  // `recovery_version`; all in one write. *lba_count grows by the LBAs
  // rewritten, *valid_version is raised to the valid version. -22, with
  // nothing written, when no entry at or below the version exists; a key or
  // value that cannot be read (-kErrorSSBadRegionIndexKey,
  // -kErrorSSBadRegionIndexValue) also writes nothing.
  common::Error RecoveryVersion(int64_t region_sn, int64_t recovery_version, int64_t* lba_count,
                                int64_t* valid_version);
  // Stores the records in one write, each region's version record raised to
  // its contexts' `region_version`, then flushes on the slot-flush executor
  // and calls the callbacks with 0 after the flush succeeded.
  common::Error WriteGCCheckInfoAndFlush(const std::vector<GcCheckContext>& contexts);

  // The block-index step of RecoveryVersion, from the iterator's position.
  static void RecoveryVersionScan(rocksdb::Iterator* it, const std::string& prefix, common::Error* error,
                                  int64_t region_sn, int64_t recovery_version, kv::db::WriteBatch* batch,
                                  VersionBlocks* version_blocks, int64_t* valid_version);

  // Tests: the steady clock of the flush timing.
  void SetClockForTest(NowFunc now) { now_ = std::move(now); }
  // Tests: runs in RecoveryVersion between its scan and its write.
  void SetRecoveryScannedForTest(std::function<void()> fn) { recovery_scanned_ = std::move(fn); }

 private:
  rocksdb::ReadOptions ReadOpts() const;
  // Adds to `batch` the region's version record at `version` when that is
  // above the stored one. Flushes and GC raises only ever raise it (a GC or
  // rollback raise is stored above what the layers flushed after it hold);
  // RecoveryVersion alone takes it back. The callers write one region's
  // record from its slot writer only, so the read and the write do not race.
  common::Error RaiseRegionVersionRecord(int64_t region_sn, int64_t version, kv::db::WriteBatch* batch);
  int64_t NowNs() const;

  const indexcache::IndexCacheOptions index_cache_options_;
  std::shared_ptr<indexcache::IndexCache> index_cache_;
  std::shared_ptr<DBInstance> db_instance_;
  std::atomic<int64_t> next_flush_time_{0};
  common::Mutex flush_mutex_;
  FlushNotifies flush_notifies_ GUARDED_BY(flush_mutex_);
  std::atomic<int64_t> lru_size_{0};
  int32_t blockcache_max_level_ = 7;
  NowFunc now_;
  std::function<void()> recovery_scanned_;
};

}  // namespace zelbo::tolm::kv::qn
