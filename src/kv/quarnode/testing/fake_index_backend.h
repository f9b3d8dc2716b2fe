// An in-memory region::IndexBackend for tests of the region index: block
// index entries keyed (LBA, version), the checkpoint and version records,
// per-operation scripted errors and delays, a gate that holds layer writes,
// and a log of the calls. Any thread; every member takes the fake's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/region/region_index.h"

namespace zelbo::tolm::kv::qn::test {

class FakeIndexBackend : public region::IndexBackend {
 public:
  // What one WriteBlockIndex call was given.
  struct WrittenLayer {
    size_t entries = 0;
    int64_t max_version = 0;
    uint64_t chunk_id = 0;
    int64_t max_lsn = 0;
    size_t gc_contexts = 0;
    bool ok = true;
  };

  explicit FakeIndexBackend(int64_t region_sn) : region_sn_(region_sn) {}

  // A backend for an index, and a handle the test keeps (valid while the
  // index or one of its jobs holds the backend).
  static std::unique_ptr<FakeIndexBackend> Make(int64_t region_sn, FakeIndexBackend** handle) {
    auto backend = std::make_unique<FakeIndexBackend>(region_sn);
    *handle = backend.get();
    return backend;
  }

  // ---------------------------------------------------------- scripting
  // The next calls of `op` (the operation's name) answer these errors, one
  // per call, before the operation does anything.
  void FailNext(const std::string& op, std::vector<common::Error> errors);
  // Every call of `op` sleeps this long first.
  void SetDelay(const std::string& op, std::chrono::milliseconds delay);
  // QueryCacheBlockIndex also sleeps this long per 2^20 LBAs asked, as the
  // full cache, which looks each LBA up, costs.
  void SetCacheCostPerMiLbas(std::chrono::microseconds cost);
  // What TakesWrites answers (true at first).
  void SetTakesWrites(bool takes) { takes_writes_.store(takes); }
  // While held, WriteBlockIndex waits (after logging its call).
  void HoldWrites();
  void ReleaseWrites();
  // While held, every call of `op` waits (after logging its call and before
  // it answers).
  void Hold(const std::string& op);
  void Release(const std::string& op);

  // ---------------------------------------------------------- inspection
  std::vector<std::string> Calls() const;
  int CallCount(const std::string& op) const;
  std::vector<WrittenLayer> WrittenLayers() const;
  // Rollback: the entries the block read returns, the stored record (none
  // answers not found), the records written and the batches written.
  void SetRollbackBlocks(object::VersionBlocks blocks);
  void SetRollbackInfo(std::optional<qnslotdbpb::RollbackInfo> info);
  std::optional<qnslotdbpb::RollbackInfo> StoredRollbackInfo() const;
  std::vector<qnslotdbpb::RollbackInfo> WrittenRollbackInfos() const;
  std::vector<std::pair<int64_t, size_t>> RollbackBatches() const;  // (version, entries)
  std::map<region::BlockKey, slotdbpb::RegionBlock> Stored() const;
  // Every stored WriteRegionVersionBlocks batch: (version, entries).
  std::vector<std::pair<int64_t, size_t>> VersionBlockBatches() const;
  // The arguments of the last UpdateDataIndex: (lba, version, chunk id, chunk LBA).
  std::tuple<uint32_t, int64_t, uint64_t, uint32_t> LastUpdateDataIndex() const;
  // Layers the cache was refreshed from: (version, entries).
  std::vector<std::pair<int64_t, size_t>> CacheUpdates() const;
  void SetStoredVersion(int64_t version);
  // The ids the three chunk-list reads answer (all empty at first).
  void SetChunkLists(std::vector<uint64_t> chunks, std::vector<uint64_t> gc_chunks,
                     std::vector<uint64_t> last_gc_chunks);
  // Stores one block-index entry as a flushed layer would.
  void StoreEntry(uint32_t lba, int64_t version, const slotdbpb::RegionBlock& block);
  void SetStoredCheckPoint(const slotdbpb::CheckPoint& checkpoint);
  // Puts one entry into the block-index cache QueryCacheBlockIndex answers
  // from (newest version at or below the asked one per LBA).
  void SetCacheEntry(uint32_t lba, int64_t version, const slotdbpb::RegionBlock& block);
  // What every InsertNewCache call was given, in order, and its
  // newest_stored.
  std::vector<std::pair<int64_t, object::VersionBlocks>> InsertedCaches() const;
  std::vector<int64_t> InsertedNewest() const;
  // From now on the cache hooks reach `cache` as the slot database's do
  // (InsertNewCache, QueryCacheBlockIndex, UpdateCache, DeleteRegionCache,
  // InvalidateCache, InvalidateCacheVersion, SetLatestVersionToCache), on
  // the caller's thread, instead of the fake's own entries.
  void UseCache(std::shared_ptr<indexcache::IndexCache> cache);
  // The entries every InvalidateCache call dropped, in order.
  std::vector<std::multimap<uint32_t, int64_t>> Invalidations() const;
  // The (lba, count) of every ReadBlockIndex call, in order.
  std::vector<std::pair<uint32_t, uint32_t>> ReadBlockIndexRanges() const;
  // Where the chunk message of the entry ReadBlockIndex last answered for
  // `lba` was made (null: none): an answer passed on, not copied, keeps it.
  const void* AnsweredChunk(uint32_t lba) const;
  // The LBAs all QueryCacheBlockIndex calls asked for, summed.
  uint64_t CacheLbasAsked() const;
  // The stored checkpoint and version.
  slotdbpb::CheckPoint StoredCheckPoint() const;
  int64_t StoredVersion() const;
  // What RecoveryVersion reports on success.
  void SetRecoveryResult(int64_t lba_num, int64_t valid_version);
  // The count (units of 1024 blocks) ComputerVersionCapacity reports.
  void SetCapacityCount(int64_t count);
  // The version sets ComputerVersionCapacity was asked for, in order.
  std::vector<std::set<int64_t>> CapacityRequests() const;
  // The stored base LBAs (none: ReadBaseLbas answers the database's
  // not-found, -1).
  void SetBaseLbas(std::optional<std::set<uint32_t>> lbas);
  std::optional<std::set<uint32_t>> BaseLbas() const;
  // The base sets ComputerVersionCapacityWithBaseLba was given, in order.
  std::vector<std::set<uint32_t>> BaseLbaRequests() const;
  // ComputerVersionRangeValidLba: the count of each version range (by its
  // end version; missing: the value stays), the LBAs outside every range,
  // and the count between two versions.
  void SetRangeValidLba(std::map<int64_t, int64_t> counts, int64_t outside, int64_t between);
  // DiffRegionVersion: the LBAs it answers, and what it was asked, in order:
  // (source version, target version, LBA, count).
  void SetDiffLbas(std::set<uint32_t> lbas);
  std::vector<std::tuple<int64_t, int64_t, uint32_t, uint32_t>> DiffRequests() const;
  // The version maps the map form was asked with, in order.
  std::vector<std::map<int64_t, int64_t>> RangeValidRequests() const;

  // ---------------------------------------------------------- backend
  int64_t RegionSn() const override { return region_sn_; }
  common::Error WriteRegionMeta(const slotdbpb::RegionMeta& meta) override;
  common::Error ReadRegionMeta(slotdbpb::RegionMeta* meta) override;
  common::Error ReadRegionVersion(int64_t* version) override;
  common::Error WriteRegionVersion(int64_t version) override;
  common::Error ReadCheckPoint(slotdbpb::CheckPoint* checkpoint) override;
  common::Error WriteCheckPoint(const slotdbpb::CheckPoint& checkpoint) override;
  common::Error WriteCheckInfo(const slotdbpb::CheckPoint& checkpoint, int64_t version) override;
  common::Error ReadChunkList(std::vector<uint64_t>* chunk_ids, int64_t* max_seq) override;
  common::Error ReadGCChunkList(std::vector<uint64_t>* chunk_ids) override;
  common::Error ReadLastGCChunkList(std::vector<uint64_t>* chunk_ids) override;
  common::Error WriteRegionVersionBlocks(int64_t version, const object::VersionBlocks& blocks) override;
  common::Error WriteBlockIndex(const Point& point, const region::PointBlocks& entries) override;
  int InsertNewCache(int64_t version, const object::VersionBlocks& blocks, int64_t newest_stored) override;
  int UpdateCache(int64_t version, const region::PointBlocks& blocks) override;
  int UpdateCacheBelowCopy(int64_t version, const region::PointBlocks& current, const region::PointBlocks& hidden,
                           int64_t hidden_from) override;
  int DeleteRegionCache() override;
  int InvalidateCache(const std::multimap<uint32_t, int64_t>& entries) override;
  int InvalidateCacheVersion(int64_t first_version, int64_t end_version) override;
  int QueryCacheBlockIndex(uint32_t lba, int64_t version, uint32_t count, object::VersionBlocks* out) override;
  common::Error ReadBlockIndex(uint32_t lba, int64_t version, uint32_t count, const VersionFilter& filter,
                               object::VersionBlocks* out, int64_t* newest = nullptr) override;
  common::Error ReadBlockIndexLimit(uint32_t lba, int64_t version, int64_t limit, const VersionFilter& filter,
                                    object::VersionBlocks* out) override;
  // Deletes on a thread of its own and calls back there.
  void DeleteDataIndex(uint64_t io_worker, std::multimap<uint32_t, int64_t> entries,
                       std::function<void(const common::Error&)> callback) override;
  common::Error UpdateDataIndex(uint32_t lba, int64_t version, uint64_t chunk_id, uint32_t chunk_lba) override;
  common::Error ListVersion(uint32_t lba, const VersionFilter& filter, std::vector<int64_t>* versions) override;
  common::Error RecoveryVersion(int64_t recovery_version, int64_t* lba_num, int64_t* valid_version) override;
  common::Error ModifyDataIndex(const std::vector<IndexRelocation>& relocations) override;
  int ModifyCache(const std::vector<IndexRelocation>& relocations) override;
  common::Error MarkDeleted() override;
  void SetLatestVersionToCache(int64_t version) override;
  common::Error ReadVersionCapacity(qnslotdbpb::VersionCapacity* capacity) override;
  common::Error WriteVersionCapacity(const qnslotdbpb::VersionCapacity& capacity) override;
  common::Error ReadBaseLbas(std::set<uint32_t>* lbas) override;
  common::Error WriteBaseLbas(const std::set<uint32_t>& lbas) override;
  common::Error ComputerVersionCapacity(const std::set<int64_t>& versions, int64_t* count) override;
  common::Error ComputerVersionCapacityWithBaseLba(const std::set<int64_t>& versions,
                                                   const std::set<uint32_t>& base_lbas, int64_t* count) override;
  common::Error ComputerVersionRangeValidLba(std::map<int64_t, int64_t>* version_counts, int64_t* count) override;
  common::Error ComputerVersionRangeValidLba(int64_t start_version, int64_t end_version, int64_t* count) override;
  common::Error ComputerTotalLba(int64_t* count) override;
  common::Error ReadRegionRollbackVersionBlocks(int64_t rollback_version, const VersionFilter& filter,
                                                object::VersionBlocks* out) override;
  common::Error WriteRegionRollbackVersionData(int64_t new_version, const object::VersionBlocks& blocks) override;
  common::Error ReadRollbackInfo(qnslotdbpb::RollbackInfo* info) override;
  common::Error WriteRollbackInfo(const qnslotdbpb::RollbackInfo& info) override;
  common::Error RegionCompactVersion(int64_t first_version, int64_t last_version, int32_t* count) override;
  common::Error DiffRegionVersion(int64_t source_version, int64_t target_version, uint32_t lba, uint32_t count,
                                  std::set<uint32_t>* lbas) override;
  // Over the stored entries, as the slot database answers them.
  common::Error QueryIndexByChunk(uint64_t chunk_id, object::Locations* locations) override;
  common::Error QueryMinLocation(int64_t version, object::DataLocation* location) override;
  common::Error QuerySingleVersionMinLocation(int64_t version, object::DataLocation* location) override;
  bool TakesWrites() const override { return takes_writes_.load(); }
  common::Error QueryMaxLocation(int64_t version, object::DataLocation* location) override;
  common::Error QuerySingleVersionMaxLocation(int64_t version, object::DataLocation* location) override;

 private:
  // The first stored chunk entry (from the front or the back) that `fits`.
  common::Error FindLocation(const std::string& op, bool from_back, const std::function<bool(int64_t)>& fits,
                             object::DataLocation* location);
  // Logs the call, sleeps its delay and pops its scripted error (success
  // when none). Called without the lock held.
  common::Error Enter(const std::string& op);

  const int64_t region_sn_;
  std::atomic<bool> takes_writes_{true};
  mutable std::mutex mu_;
  std::condition_variable gate_cv_;
  bool writes_held_ = false;                                                     // guarded by mu_
  std::vector<std::string> calls_;                                               // guarded by mu_
  std::map<std::string, std::deque<common::Error>> failures_;                    // guarded by mu_
  std::map<std::string, std::chrono::milliseconds> delays_;                      // guarded by mu_
  std::map<region::BlockKey, slotdbpb::RegionBlock> blocks_;                     // guarded by mu_
  std::map<region::BlockKey, slotdbpb::RegionBlock> cache_;                      // guarded by mu_
  std::vector<std::pair<uint32_t, uint32_t>> read_ranges_;                       // guarded by mu_
  std::map<uint32_t, const void*> answered_chunks_;                              // guarded by mu_
  std::chrono::microseconds cache_cost_{0};                                      // guarded by mu_
  uint64_t cache_lbas_asked_ = 0;                                                // guarded by mu_
  std::vector<std::pair<int64_t, object::VersionBlocks>> inserted_caches_;       // guarded by mu_
  std::vector<int64_t> inserted_newest_;                                         // guarded by mu_
  std::shared_ptr<indexcache::IndexCache> real_cache_;                           // guarded by mu_
  std::vector<std::multimap<uint32_t, int64_t>> invalidations_;                  // guarded by mu_
  std::vector<WrittenLayer> written_;                                            // guarded by mu_
  std::vector<std::pair<int64_t, size_t>> cache_updates_;                        // guarded by mu_
  std::tuple<uint32_t, int64_t, uint64_t, uint32_t> last_update_;                // guarded by mu_
  int64_t version_ = 0;                                                          // guarded by mu_
  std::vector<uint64_t> chunk_list_;                                             // guarded by mu_
  std::vector<uint64_t> gc_chunk_list_;                                          // guarded by mu_
  std::vector<uint64_t> last_gc_chunk_list_;                                     // guarded by mu_
  object::VersionBlocks rollback_blocks_;                                        // guarded by mu_
  std::optional<qnslotdbpb::RollbackInfo> rollback_info_;                        // guarded by mu_
  std::vector<qnslotdbpb::RollbackInfo> written_rollback_infos_;                 // guarded by mu_
  std::vector<std::pair<int64_t, size_t>> rollback_batches_;                     // guarded by mu_
  std::vector<std::pair<int64_t, size_t>> version_block_batches_;                // guarded by mu_
  slotdbpb::CheckPoint checkpoint_;                                              // guarded by mu_
  slotdbpb::RegionMeta meta_;                                                    // guarded by mu_
  int64_t recovery_lba_num_ = 0;                                                 // guarded by mu_
  int64_t recovery_valid_version_ = 0;                                           // guarded by mu_
  int64_t capacity_count_ = 0;                                                   // guarded by mu_
  std::vector<std::set<int64_t>> capacity_requests_;                             // guarded by mu_
  std::set<std::string> held_ops_;                                               // guarded by mu_
  std::optional<std::set<uint32_t>> base_lbas_;                                  // guarded by mu_
  std::vector<std::set<uint32_t>> base_lba_requests_;                            // guarded by mu_
  std::map<int64_t, int64_t> range_counts_;                                      // guarded by mu_
  int64_t range_outside_ = 0;                                                    // guarded by mu_
  int64_t range_between_ = 0;                                                    // guarded by mu_
  std::set<uint32_t> diff_lbas_;                                                 // guarded by mu_
  std::vector<std::tuple<int64_t, int64_t, uint32_t, uint32_t>> diff_requests_;  // guarded by mu_
  std::vector<std::map<int64_t, int64_t>> range_requests_;                       // guarded by mu_
};

}  // namespace zelbo::tolm::kv::qn::test
