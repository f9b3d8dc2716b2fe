/*
 * Carries out the range operations of a region cache on top of its subclass's per-LBA lookup and
 * store, and manages the region caches of one slot. A write finds the region's cache, or creates
 * it from the lent resource, and passes its batch on; a read only looks the region up. The map
 * holds borrowed pointers: giving back means emptying it and then flagging the resource, and the
 * manager does the deleting. The slot's status goes from running to disabled and never back. Apart
 * from the atomic status fields nothing here is synchronised, so one slot cache must not be used
 * from two threads at once.
 */
#include "kv/quarnode/cache/full_cache_ctl.h"

#include <algorithm>

#include "kv/quarnode/cache/full_cache_resource.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {

bool RegionFullCache::Get(uint32_t lba, slotdbpb::RegionBlock* block) const {
  CachedChunk found;
  // On a miss the block is left as it came, without even an empty chunk message being created in
  // it.
  if (!Find(lba, &found)) return false;
  auto* chunk = block->mutable_chunk();
  chunk->set_chunk_id(found.chunk_id);
  chunk->set_chunk_lba(found.chunk_lba);
  return true;
}

// Both RangePut overloads store through here, so a failed entry is reported with its own LBA and
// location, within the log's rate limit, whichever form the batch came in.
bool RegionFullCache::PutOne(const PutEntry& e) {
  if (!SetChunk(e, WriteBehavior::kPut)) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "region: {} lba: {}, chunk_id: {} chunk_lba: {} failed. no memory.", region_sn_, e.lba, e.chunk_id,
               e.chunk_lba);
    return false;
  }
  TLOG_LIMIT(slot_logger, debug, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
             "region: {} lba: {}, chunk_id: {} chunk_lba: {}", region_sn_, e.lba, e.chunk_id, e.chunk_lba);
  return true;
}

bool RegionFullCache::RangePut(const PutEntries& entries) {
  // Far enough ahead for a miss to memory to land before its entry's turn.
  constexpr size_t kAhead = 8;
  const size_t n = entries.size();
  // Hints the first 8 entries; the main loop then hints entry i + 8 on turn i, so each entry is
  // hinted once. For 10 entries this loop covers 0 to 7, and turns 0 and 1 cover 8 and 9. A batch
  // of 8 or fewer is hinted here entirely.
  for (size_t i = 0; i < n && i < kAhead; ++i) Prefetch(entries[i].lba);
  bool result = true;
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) Prefetch(entries[i + kAhead].lba);
    // The call stands on the right of `&=`, which does not short-circuit: the entries after a
    // failed one are still stored. With `result = result && PutOne(...)` the first failure would
    // skip the rest of the batch.
    result &= PutOne(entries[i]);
  }
  return result;
}

bool RegionFullCache::RangeInsertNew(RegionSN /*sn*/, const object::VersionBlocks& entries) {
  for (const auto& [lba, version_block] : entries) {
    // The version in `version_block.first` is dropped, since the cache keeps one location per LBA
    // and no version.
    const slotdbpb::RegionBlock& block = version_block.second;
    CachedChunk cached;
    if (Find(lba, &cached)) {
      // A cached location is at least as new as the slot database's.
      TLOG_DEBUG(slot_logger, " FullCache region: {} lba: {} InitCacheData Get original data. can not Init.",
                 region_sn_, lba);
      continue;
    }
    if (!Set(lba, block, WriteBehavior::kInsertNew)) {
      TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
                 " FullCache region: {} InitCacheData InValinCache, no memory.", region_sn_);
      // Entries stored earlier in this loop stay cached; nothing is rolled back.
      return false;
    }
    TLOG_DEBUG(slot_logger, " FullCache InsertNew region:{} lba: {} chunk_id: {} chunk_lba: {}", region_sn_, lba,
               block.chunk().chunk_id(), block.chunk().chunk_lba());
  }
  return true;
}

// Guards a relocation against a write that came after it was planned. With (7, 100) cached, a move
// from (7, 100) to (9, 0) stores (9, 0); with (8, 5) cached the same move changes nothing and
// still returns true. The lookup and the store are two separate steps, so the comparison only
// holds while no other thread writes this region cache.
bool RegionFullCache::Update(uint32_t lba, const slotdbpb::RegionBlock& prev, const slotdbpb::RegionBlock& next,
                             WriteBehavior behavior) {
  CachedChunk cached;
  const bool found = Find(lba, &cached);
  const auto& prev_chunk = prev.chunk();
  // Chunk id 0 means a block in no chunk. Such an entry has no location to move, so it takes the
  // same path as an LBA that is not cached. When nothing was found, `cached` keeps its defaults
  // and the record below shows (0, 0).
  if (found && cached.chunk_id != 0) {
    if (cached.chunk_id == prev_chunk.chunk_id() && cached.chunk_lba == prev_chunk.chunk_lba()) {
      TLOG_DEBUG(slot_logger, "region: {} lba: {} cached_pos({}, {}) update to new_block: ({}, {})", region_sn_, lba,
                 cached.chunk_id, cached.chunk_lba, next.chunk().chunk_id(), next.chunk().chunk_lba());
      // The only path that can return false: the store itself failed, and the LBA then reads as
      // not cached.
      return Set(lba, next, behavior);
    }
    // The location changed since the relocation was planned: the newer one
    // stays.
    TLOG_LIMIT(slot_logger, info, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "region: {} lba: {} cache coherence check: cached_pos({}, {}) != prev_block({}, {})", region_sn_, lba,
               cached.chunk_id, cached.chunk_lba, prev_chunk.chunk_id(), prev_chunk.chunk_lba());
    return true;
  }
  // A relocation never adds an LBA to the cache.
  TLOG_LIMIT(slot_logger, info, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
             "region: {} lba: {} cache coherence check: cached_pos({}, {}) != prev_block({}, {})", region_sn_, lba,
             cached.chunk_id, cached.chunk_lba, prev_chunk.chunk_id(), prev_chunk.chunk_lba());
  return true;
}

int32_t RegionFullCache::RangeGet(uint32_t start, uint64_t end, int64_t version, object::VersionBlocks* out) const {
  out->clear();
  // An empty range, start equal to end, passes this test and yields 0 hits. For a reversed range
  // `out` has already been emptied.
  if (start > end) {
    TLOG_ERROR(slot_logger, "region: {} invalid lba range,  start: {} end: {}", region_sn_, start, end);
    return -1;
  }
  // Read once, so both comparisons judge the same value even if another thread changes the status
  // in between.
  const int32_t status = status_.load();
  if (status == kRegionCacheDisabled || status == kRegionCacheDeleteRequested) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "Region cache disabled. region: {}", region_sn_);
    return 0;
  }
  // A 64-bit end: the last range of a region of 2^32 blocks ends at 2^32.
  const uint64_t stop = std::min<uint64_t>(end, uint64_t{1} << 32);
  // The counter is 64-bit because a 32-bit one would wrap from 4294967295 to 0 and never reach a
  // stop of 2^32. With start 4294967294 and end 2^32 the loop visits the last two LBAs and ends.
  // The cap on `stop` also keeps the narrowing cast below lossless.
  for (uint64_t next = start; next < stop; ++next) {
    const auto lba = static_cast<uint32_t>(next);
    CachedChunk found;
    if (Find(lba, &found)) {
      TLOG_DEBUG(slot_logger, "region:{} lba: {} chunk_id: {} chunk_lba: {}", region_sn_, lba, found.chunk_id,
                 found.chunk_lba);
      // Made in place, with a chunk message a finished read left behind.
      auto [it, inserted] = out->try_emplace(lba, version, slotdbpb::RegionBlock());
      object::SetChunk(&it->second.second, found.chunk_id, found.chunk_lba);
    } else {
      TLOG_DEBUG(slot_logger, "region: {} lba: {} cache miss.", region_sn_, lba);
    }
  }
  return static_cast<int32_t>(out->size());
}

// -------------------------------------------------------------- SlotFullCache

SlotFullCache::~SlotFullCache() {
  // A cache dropped without release would keep its region caches and
  // resource lent for the life of the process.
  if (!disabled() && resource_manager_ != nullptr) ReleaseCacheResource();
}

// Meant to be called once, before the first write. If no resource can be had, the slot number is
// still remembered, and that is what lets a later write try again.
void SlotFullCache::InitCacheResource(int32_t slot_sn) {
  // A resource taken now could never be used nor given back.
  if (disabled()) {
    TLOG_WARN(slot_logger, "Slot cache released, no resource taken. slot: {}", slot_sn);
    return;
  }
  // Replacing the held resource would leave it lent for good.
  if (resource_manager_ != nullptr) {
    TLOG_WARN(slot_logger, "resource_manager already init. slot: {} keeps the resource of slot: {}", slot_sn, slot_sn_);
    return;
  }
  AcquireResource(slot_sn, false);
}

void SlotFullCache::AcquireResource(int32_t slot_sn, bool retry) {
  // A write retries on every region without a cache: one record per 10 s.
  const long interval = retry ? kRegionWarnLogLimit.interval_s : 0;
  const unsigned long max = retry ? kRegionWarnLogLimit.max : 0;
  TLOG_LIMIT(slot_logger, info, interval, max, "Init resource_manager start. slot: {}", slot_sn);
  // Stored before the request, so that it survives a failure: GetOrCreateRegionCacheInstance
  // refuses to retry while this is 0 or below.
  slot_sn_ = slot_sn;
  resource_manager_ = FullCacheResource::GetInstance()->GetSlotFullCacheResource(slot_sn);
  if (resource_manager_ == nullptr) {
    TLOG_LIMIT(slot_logger, warning, interval, max, "Init resource_manager failed. slot: {}", slot_sn);
  }
  TLOG_LIMIT(slot_logger, info, interval, max, "Init resource_manager done. slot: {}", slot_sn);
}

RegionFullCache* SlotFullCache::FindRegionCache(RegionSN sn) const {
  auto it = region_caches_.find(sn);
  return it == region_caches_.end() ? nullptr : it->second;
}

RegionFullCache* SlotFullCache::GetOrCreateRegionCacheInstance(RegionSN sn) {
  // The lookup may come before the disabled test because releasing the cache empties the map: once
  // disabled, no region is found here.
  if (RegionFullCache* cache = FindRegionCache(sn)) return cache;
  // A released cache takes no resource again: nothing would give it back.
  if (disabled()) return nullptr;
  if (resource_manager_ == nullptr) {
    // The initial 0 means that InitCacheResource has not bound the cache to a slot yet, so there
    // is no slot to request a resource for.
    if (slot_sn_ <= 0) {
      TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
                 " region's slot not init, region_sn: {}", sn);
      return nullptr;
    }
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "previous initialization of resource manager failed, try init agagin. {}", slot_sn_);
    AcquireResource(slot_sn_, true);
    if (resource_manager_ == nullptr) {
      TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
                 "resource_manager init failed before. no resource. {}", slot_sn_);
      return nullptr;
    }
  }
  RegionFullCache* cache = resource_manager_->GetRegionInstance(sn);
  // Nothing is kept on failure: the next operation on the region asks again.
  if (cache != nullptr) region_caches_.emplace(sn, cache);
  return cache;
}

bool SlotFullCache::InsertNew(RegionSN sn, const object::VersionBlocks& entries) {
  if (disabled()) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "Slot cache disabled. slot: {}", slot_sn_);
    return false;
  }
  // Runs before the entries are looked at, which is why an empty load still leaves the region with
  // a cache. Later relocations depend on that, as Update does not create one.
  RegionFullCache* cache = GetOrCreateRegionCacheInstance(sn);
  if (cache == nullptr) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "Create RegionInstance failed. region: {}", sn);
    return true;
  }
  if (!cache->RangeInsertNew(sn, entries)) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "slot: {} region: {} no memory", slot_sn_, sn);
  }
  return true;
}

// The result merges several cases: -1 is a disabled slot cache or a reversed range, and 0 is a
// region without a cache, a region cache out of use, or simply no hit. `out` is emptied only once
// RangeGet is reached, so a caller that reuses the map must not read it after a 0 or -1 without
// clearing it first.
int32_t SlotFullCache::Get(RegionSN sn, int64_t version, uint32_t start, uint64_t end,
                           object::VersionBlocks* out) const {
  if (disabled()) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "Slot cache disabled. slot: {}", slot_sn_);
    return -1;
  }
  const RegionFullCache* cache = FindRegionCache(sn);
  if (cache == nullptr) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "Region no cache. slot: {} region: {}", slot_sn_, sn);
    return 0;
  }
  return cache->RangeGet(start, end, version, out);
}

void SlotFullCache::Invalidate(RegionSN sn, const std::vector<uint32_t>& lbas) {
  if (lbas.empty()) return;
  if (disabled()) {
    TLOG_DEBUG(slot_logger, "Slot cache disabled. slot: {}", slot_sn_);
    return;
  }
  // Looks up without creating: a region with no cache has nothing to invalidate, and a new cache
  // would only take memory.
  RegionFullCache* cache = FindRegionCache(sn);
  if (cache == nullptr) {
    TLOG_DEBUG(slot_logger, "Region no cache. slot: {} region: {}", slot_sn_, sn);
    return;
  }
  cache->Invalidate(lbas);
}

void SlotFullCache::DeleteRegionCache(RegionSN sn) {
  auto it = region_caches_.find(sn);
  if (it == region_caches_.end()) return;
  // Copied out first, because the erase below invalidates the iterator.
  RegionFullCache* cache = it->second;
  // Out of the map before it is marked: the collector may free it at once.
  region_caches_.erase(it);
  // A region cache enters the map only from a held resource, and GiveBackAll empties the map
  // before it drops the resource. An entry found above therefore implies a resource; code that
  // changes one of the two must keep the other in step.
  TOLM_ASSERT(resource_manager_);
  resource_manager_->DeleteRegionCache(cache);
  TLOG_INFO(slot_logger, "region: {}", sn);
}

bool SlotFullCache::GiveBackAll() {
  // Drops the pointers only; the region caches themselves belong to the resource. This must come
  // before the release request, after which they may be deleted at any moment by another thread.
  region_caches_.clear();
  if (resource_manager_ == nullptr) return false;
  // The next pass deletes every region cache of the slot, the check after
  // it recycles the resource, maybe for another slot: it is not touched
  // again from here.
  resource_manager_->RequestRelease();
  resource_manager_ = nullptr;
  return true;
}

// Unlike ReleaseCacheResource this leaves the status running and the slot number set, so the next
// write goes through the retry path and requests a new resource.
void SlotFullCache::DeleteAllRegionCache() {
  if (!GiveBackAll()) TLOG_WARN(slot_logger, "slot: {} holds no cache resource to give back.", slot_sn_);
}

void SlotFullCache::ReleaseCacheResource() {
  // The exchange tests and sets in one step: the first call sees running and goes on, a later one
  // sees disabled and leaves. Disabling before giving back also means that no resource is taken
  // again once this one has been let go.
  if (status_.exchange(kSlotCacheDisabled) == kSlotCacheDisabled) {
    TLOG_DEBUG(slot_logger, "Cache resource released before. slot: {}", slot_sn_);
    return;
  }
  if (GiveBackAll()) {
    TLOG_WARN(slot_logger, "Cache resource mark delete done. slot: {}", slot_sn_);
  } else {
    TLOG_WARN(slot_logger, "Cache resource nothing to mark: no resource. slot: {}", slot_sn_);
  }
}

// Shared by the per-region getters below. Being a template defined in a source file, it can be
// instantiated only here, so a new getter that uses it belongs here too.
template <typename Getter>
uint64_t SlotFullCache::RegionValue(RegionSN sn, Getter getter) const {
  if (disabled()) {
    TLOG_DEBUG(slot_logger, "Slot cache disabled. slot: {}", slot_sn_);
    return 0;
  }
  const RegionFullCache* cache = FindRegionCache(sn);
  return cache == nullptr ? 0 : getter(*cache);
}

uint64_t SlotFullCache::GetSlotCacheCap() const {
  if (disabled()) {
    TLOG_DEBUG(slot_logger, "Slot cache disabled. slot: {}", slot_sn_);
    return 0;
  }
  // Walks every region cache of the slot, so the cost grows with the number of regions. A slot
  // without any yields 0.
  uint64_t sum = 0;
  for (const auto& [sn, cache] : region_caches_) sum += cache->GetCacheCap();
  return sum;
}

uint64_t SlotFullCache::GetSlotCacheSize() const {
  if (disabled()) {
    TLOG_DEBUG(slot_logger, "Slot cache disabled. slot: {}", slot_sn_);
    return 0;
  }
  uint64_t sum = 0;
  for (const auto& [sn, cache] : region_caches_) sum += cache->GetCacheSize();
  return sum;
}

// A 0 from this or the other region getters is ambiguous: the slot cache may be disabled, the
// region may have no cache, or the value may really be 0.
uint64_t SlotFullCache::GetRegionCacheCap(RegionSN sn) const {
  return RegionValue(sn, [](const RegionFullCache& c) { return c.GetCacheCap(); });
}

uint64_t SlotFullCache::GetRegionCacheSize(RegionSN sn) const {
  return RegionValue(sn, [](const RegionFullCache& c) { return c.GetCacheSize(); });
}

uint64_t SlotFullCache::GetRegionLbaTableSize(RegionSN sn) const {
  return RegionValue(sn, [](const RegionFullCache& c) { return c.GetLbaTableSize(); });
}

uint64_t SlotFullCache::GetRegionLbaTableCap(RegionSN sn) const {
  return RegionValue(sn, [](const RegionFullCache& c) { return c.GetLbaTableCap(); });
}

uint64_t SlotFullCache::GetRegionChunkTableSize(RegionSN sn) const {
  return RegionValue(sn, [](const RegionFullCache& c) { return c.GetChunkTableSize(); });
}

uint64_t SlotFullCache::GetRegionChunkTableCap(RegionSN sn) const {
  return RegionValue(sn, [](const RegionFullCache& c) { return c.GetChunkTableCap(); });
}

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
