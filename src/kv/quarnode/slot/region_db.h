// The persistent side of one region's index over its slot's database: every
// operation is the slot database's operation of the same role with the
// region sn put in front. The backend keeps the database alive and holds no
// state or lock of its own, so any thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/slot/slot_db.h"

namespace zelbo::tolm::kv::qn {

// Used through region::IndexBackend. Several backends can share one database, and the sn alone
// keeps their records apart. Results come in three ways: a common::Error for stored records, an
// int for cache operations, and a callback for DeleteDataIndex, which returns nothing itself.
class RegionDB : public region::IndexBackend {
 public:
  // `db` must not be null: the operations that touch the database stop the
  // process without one.
  RegionDB(int64_t region_sn, std::shared_ptr<SlotDB> db);

  int64_t RegionSn() const override { return region_sn_; }
  // False once the slot database is frozen. A job that runs long has to ask again, as a freeze can
  // come at any moment.
  bool TakesWrites() const override;
  // Stored under the record's own region sn.
  common::Error WriteRegionMeta(const slotdbpb::RegionMeta& meta) override;
  // Looks under this backend's sn, so a record written here for another region is not found by it.
  common::Error ReadRegionMeta(slotdbpb::RegionMeta* meta) override;
  common::Error ReadRegionVersion(int64_t* version) override;
  common::Error WriteRegionVersion(int64_t version) override;
  common::Error ReadCheckPoint(slotdbpb::CheckPoint* checkpoint) override;
  common::Error WriteCheckPoint(const slotdbpb::CheckPoint& checkpoint) override;
  common::Error WriteCheckInfo(const slotdbpb::CheckPoint& checkpoint, int64_t version) override;
  // Yields the chunks of the log's lists and the highest sequence among those lists; lists of
  // another kind count for neither.
  common::Error ReadChunkList(std::vector<uint64_t>* chunk_ids, int64_t* max_seq) override;
  // The GC and last-GC lists are kept apart from the log's. All chunks of a region take the three
  // reads together, and a chunk may be in more than one list.
  common::Error ReadGCChunkList(std::vector<uint64_t>* chunk_ids) override;
  common::Error ReadLastGCChunkList(std::vector<uint64_t>* chunk_ids) override;
  common::Error WriteRegionVersionBlocks(int64_t version, const object::VersionBlocks& blocks) override;
  // The layer's GC check records are written only after its entries were.
  common::Error WriteBlockIndex(const Point& point, const region::PointBlocks& entries) override;
  // The same, one reused message for all of the layer's blocks.
  common::Error WriteLayerIndex(const Point& point) override;
  // This and the other cache changes answer 0 whatever the cache did, so the value is not a
  // success code.
  int InsertNewCache(int64_t version, const object::VersionBlocks& blocks, int64_t newest_stored) override;
  int UpdateCache(int64_t version, const region::PointBlocks& blocks) override;
  int UpdateCacheBelowCopy(int64_t version, const region::PointBlocks& current, const region::PointBlocks& hidden,
                           int64_t hidden_from) override;
  // The messages are made only when the cache needs them.
  int UpdateCacheFromLayer(int64_t version, const region::BlockIndexPoint& layer,
                           const std::vector<lbapage_cache::PutEntry>& entries) override;
  int DeleteRegionCache() override;
  // A multimap, because one LBA may be named with several versions; {1, 5} drops what is cached
  // for LBA 1 at version 5.
  int InvalidateCache(const std::multimap<uint32_t, int64_t>& entries) override;
  int InvalidateCacheVersion(int64_t first_version, int64_t end_version) override;
  // The one cache operation whose int carries the cache's own answer.
  int QueryCacheBlockIndex(uint32_t lba, int64_t version, uint32_t count, object::VersionBlocks* out) override;
  // Being virtual, it takes the default for newest from the type the call is made through, so the
  // default here has to agree with the base class's.
  common::Error ReadBlockIndex(uint32_t lba, int64_t version, uint32_t count, const VersionFilter& filter,
                               object::VersionBlocks* out, int64_t* newest = nullptr) override;
  common::Error ReadBlockIndexLimit(uint32_t lba, int64_t version, int64_t limit, const VersionFilter& filter,
                                    object::VersionBlocks* out) override;
  // Takes the entries by value so that they outlive the call. The callback may run before the call
  // returns or later from an executor job, so whatever it refers to has to live until then.
  void DeleteDataIndex(uint64_t io_worker, std::multimap<uint32_t, int64_t> entries,
                       std::function<void(const common::Error&)> callback) override;
  common::Error UpdateDataIndex(uint32_t lba, int64_t version, uint64_t chunk_id, uint32_t chunk_lba) override;
  common::Error ListVersion(uint32_t lba, const VersionFilter& filter, std::vector<int64_t>* versions) override;
  common::Error RecoveryVersion(int64_t recovery_version, int64_t* lba_num, int64_t* valid_version) override;
  // Each relocation is LBA, version, new block, old block, in that order. The two blocks have the
  // same type, so swapping them compiles and turns the move around.
  common::Error ModifyDataIndex(const std::vector<IndexRelocation>& relocations) override;
  int ModifyCache(const std::vector<IndexRelocation>& relocations) override;
  // Replaces the creation state in the stored metadata by the deleted one, so the record stays
  // readable afterwards.
  common::Error MarkDeleted() override;
  void SetLatestVersionToCache(int64_t version) override;
  common::Error ReadVersionCapacity(qnslotdbpb::VersionCapacity* capacity) override;
  common::Error WriteVersionCapacity(const qnslotdbpb::VersionCapacity& capacity) override;
  common::Error ReadBaseLbas(std::set<uint32_t>* lbas) override;
  common::Error WriteBaseLbas(const std::set<uint32_t>& lbas) override;
  common::Error ComputerVersionCapacity(const std::set<int64_t>& versions, int64_t* count) override;
  common::Error ComputerVersionCapacityWithBaseLba(const std::set<int64_t>& versions,
                                                   const std::set<uint32_t>& base_lbas, int64_t* count) override;
  // The two overloads differ by arguments alone: a map passed by pointer here, a first and a last
  // version in the next one.
  common::Error ComputerVersionRangeValidLba(std::map<int64_t, int64_t>* version_counts, int64_t* count) override;
  common::Error ComputerVersionRangeValidLba(int64_t start_version, int64_t end_version, int64_t* count) override;
  common::Error ComputerTotalLba(int64_t* count) override;
  common::Error ReadRegionRollbackVersionBlocks(int64_t rollback_version, const VersionFilter& filter,
                                                object::VersionBlocks* out) override;
  common::Error WriteRegionRollbackVersionData(int64_t new_version, const object::VersionBlocks& blocks) override;
  common::Error RegionCompactVersion(int64_t first_version, int64_t last_version, int32_t* count) override;
  common::Error DiffRegionVersion(int64_t source_version, int64_t target_version, uint32_t lba, uint32_t count,
                                  std::set<uint32_t>* lbas) override;
  common::Error QueryIndexByChunk(uint64_t chunk_id, object::Locations* locations) override;
  common::Error QueryMinLocation(int64_t version, object::DataLocation* location) override;
  common::Error QuerySingleVersionMinLocation(int64_t version, object::DataLocation* location) override;
  common::Error QueryMaxLocation(int64_t version, object::DataLocation* location) override;
  common::Error QuerySingleVersionMaxLocation(int64_t version, object::DataLocation* location) override;
  common::Error CountLBAs(int64_t version, std::map<int64_t, std::set<uint32_t>>* version_lbas) override;
  common::Error ReadRollbackInfo(qnslotdbpb::RollbackInfo* info) override;
  common::Error WriteRollbackInfo(const qnslotdbpb::RollbackInfo& info) override;

 private:
  // Fixed for the object's life, which together with the constant pointer below is why calls need
  // no lock here.
  const int64_t region_sn_;
  // Shared ownership keeps the database alive for as long as a region still holds its backend.
  const std::shared_ptr<SlotDB> db_;
};

}  // namespace zelbo::tolm::kv::qn
