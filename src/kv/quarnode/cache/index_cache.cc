/*
 * Routes lookups and writes of block locations, keyed by region, LBA and version, to an LRU cache,
 * a full cache or both. CreateInstance picks the variant from the options unless a factory has
 * been set. The full cache is used without a version per entry, so each region's latest version
 * decides whether it may answer a read or take loaded blocks. Writes raise that version, and reads
 * below it go to the LRU cache or come back with no hits. Where both caches exist, the full cache
 * is asked first and the LRU cache takes what it cannot.
 */
#include "kv/quarnode/cache/index_cache.h"

#include <boost/algorithm/string/predicate.hpp>
#include <string>

#include "common/mutex.h"
#include "config/configs.h"
#include "kv/quarnode/conf.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::indexcache {
namespace {
common::Mutex g_factory_mu;
// Holds the replacement for the built-in choice of cache; while it is empty, CreateInstance goes
// by the options.
IndexCache::Factory g_factory GUARDED_BY(g_factory_mu);

// The first LBA of a map, 0 for an empty one, for the routing records.
template <typename Map>
uint32_t FirstLba(const Map& blocks) {
  if (blocks.empty()) return 0;
  if constexpr (std::is_same_v<Map, BlockByLbaVersion>) {
    return blocks.begin()->first.first;
  } else {
    return blocks.begin()->first;
  }
}

// A multimap, because the same LBA may be listed with several versions and each pair has to be
// kept.
std::multimap<uint32_t, int64_t> LbaVersionPairs(const std::vector<BlockChange>& changes) {
  std::multimap<uint32_t, int64_t> pairs;
  for (const auto& change : changes) pairs.emplace(std::get<0>(change), std::get<1>(change));
  return pairs;
}

// Lists each LBA once. Comparing with the last entry is enough because the map is ordered by LBA
// first, so equal LBAs are neighbours: keys (5,1), (5,3), (9,2) give {5, 9}.
std::vector<uint32_t> LbasOf(const BlockByLbaVersion& blocks) {
  std::vector<uint32_t> lbas;
  lbas.reserve(blocks.size());
  for (const auto& [key, block] : blocks) {
    if (lbas.empty() || lbas.back() != key.first) lbas.push_back(key.first);
  }
  return lbas;
}
}  // namespace

// The fallback stores nothing: it drops the exact (LBA, version) entries as well as the current
// entry of each LBA, so that a later read has to load them again.
int IndexCache::PutHidden(int64_t region, int64_t /*version*/, int64_t /*hidden_from*/,
                          const BlockByLbaVersion& blocks) {
  std::multimap<uint32_t, int64_t> pairs;
  for (const auto& [key, block] : blocks) pairs.emplace(key.first, key.second);
  Invalidate(region, pairs);
  InvalidateCurrent(region, LbasOf(blocks));
  return 0;
}

IndexCacheOptions IndexCacheOptions::FromConf(const Configs& conf) {
  IndexCacheOptions o;
  o.type = conf.qn_slot_index_cache_type;
  o.ck_deduplication = conf.qn_slot_full_cache_type_ckdeduplication;
  return o;
}

// A factory, when set, wins over the options and receives only the capacity. Otherwise the type is
// compared without regard to case, and an unknown type ends as LRU with a warning, so a cache is
// returned for any spelling.
std::shared_ptr<IndexCache> IndexCache::CreateInstance(unsigned capacity, const IndexCacheOptions& options) {
  Factory f;
  {
    // The factory is copied under the lock and called after it is released, so a slow factory, or
    // one that calls SetFactory itself, does not run while the lock is held.
    common::MutexLock g(g_factory_mu);
    f = g_factory;
  }
  if (f) return f(capacity);

  const std::string& type = options.type;
  const bool ck_deduplication = options.ck_deduplication;
  // Comes from the live settings at the moment of creation, unlike the type and deduplication
  // flag, which the caller's options carry.
  const bool disable_all = LiveSettings::Get().qn_slot_full_cache_disable_all;
  TLOG_INFO(slot_logger, "IndexCache type: {}.", type);
  if (boost::algorithm::iequals(type, "2q")) {
    return std::make_shared<TwoQCache>(capacity, ck_deduplication, disable_all);
  }
  if (boost::algorithm::iequals(type, "full_cache")) {
    // The capacity is not used here; it bounds only the variants that contain an LRU cache.
    return std::make_shared<FullCacheProxy>(
        std::make_shared<lbapage_cache::SlotFullCache>(ck_deduplication, disable_all));
  }
  if (!boost::algorithm::iequals(type, "lru")) {
    TLOG_WARN(slot_logger, "unrecognized cache type: {}, initialize as lru.", type);
  }
  return std::make_shared<LruCacheProxy>(capacity);
}

// Affects only instances created afterwards. Setting an empty factory brings back the choice by
// type.
void IndexCache::SetFactory(Factory factory) {
  common::MutexLock g(g_factory_mu);
  g_factory = std::move(factory);
}

// ------------------------------------------------------------ LruCacheProxy

int LruCacheProxy::Put(int64_t region, int64_t version, const BlockByLbaVersion& blocks) {
  cache_->Update(region, version, blocks);
  return 0;
}

int LruCacheProxy::PutHidden(int64_t region, int64_t /*version*/, int64_t hidden_from,
                             const BlockByLbaVersion& blocks) {
  // Each stands up to the version below the hidden ones; a cached entry of
  // the same (LBA, version) takes the new block.
  cache_->Update(region, hidden_from - 1, blocks);
  return 0;
}

// Both flags can be ignored, because the LRU cache is given the version and looks entries up by
// it.
int LruCacheProxy::Get(int64_t region, int64_t version, uint32_t lba, uint64_t end_lba, VersionBlockByLba* out,
                       bool /*is_latest_version*/, bool /*need_version*/) {
  return cache_->Get(region, version, lba, end_lba, out);
}

int LruCacheProxy::Update(int64_t region, const std::vector<BlockChange>& changes) {
  // A relocated entry is dropped; the next read loads its new place.
  cache_->Invalidate(region, LbaVersionPairs(changes));
  return 0;
}

int LruCacheProxy::InsertNew(int64_t region, int64_t version, const VersionBlockByLba& blocks,
                             bool /*is_latest_version*/) {
  cache_->InsertNew(region, version, blocks);
  return 0;
}

void LruCacheProxy::Invalidate(int64_t region, const std::multimap<uint32_t, int64_t>& entries) {
  cache_->Invalidate(region, entries);
}

void LruCacheProxy::InvalidateVersion(int64_t region, int64_t from, int64_t to) {
  cache_->InvalidateVersion(region, from, to);
}

void LruCacheProxy::SetLruCapacity(unsigned capacity) { cache_->SetCapacity(capacity); }

uint64_t LruCacheProxy::GetLruCacheCap() const { return cache_->capacity(); }

uint64_t LruCacheProxy::GetLruCacheSize() const { return cache_->size(); }

// ----------------------------------------------------------- FullCacheProxy

int FullCacheProxy::Get(int64_t region, int64_t version, uint32_t lba, uint64_t end_lba, VersionBlockByLba* out,
                        bool is_latest_version, bool need_version) {
  const int64_t latest = GetRegionLatestVersion(region);
  if (!need_version && version >= latest) {
    const int hits = full_cache_->Get(region, version, lba, end_lba, out);
    TLOG_DEBUG(slot_logger, " region : {} lba: {} count: {} version: {} go to Full Cache get hit_count: {}", region,
               lba, end_lba, version, hits);
    return hits;
  }
  TLOG_DEBUG(slot_logger,
             " region : {} lba: {} count: {} version: {} need_version: {} is_latest_version: {} "
             "GetRegionCurrentVersion: {} can not go to Full Cache ",
             region, lba, end_lba, version, int{need_version}, int{is_latest_version}, latest);
  return 0;
}

int FullCacheProxy::InsertNew(int64_t region, int64_t version, const VersionBlockByLba& blocks,
                              bool is_latest_version) {
  const int64_t latest = GetRegionLatestVersion(region);
  // Blocks read at version 9 may arrive after a write has raised the latest to 10; storing them
  // would put old locations over the new ones. Skipping them still returns 0, since a cache that
  // takes nothing is not an error for the caller.
  if (version < latest || !is_latest_version) {
    TLOG_DEBUG(slot_logger,
               " region : {} lba: {} count: {} version: {} is_latest_version: {} GetRegionCurrentVersion: {} can not "
               "go to Full Cache ",
               region, FirstLba(blocks), blocks.size(), version, int{is_latest_version}, latest);
    return 0;
  }
  const bool ok = full_cache_->InsertNew(region, blocks);
  TLOG_DEBUG(slot_logger,
             " region : {} lba: {} count: {} version: {} is_latest_version: {} go to full Cache, cache_running: {}",
             region, FirstLba(blocks), blocks.size(), version, int{is_latest_version}, int{ok});
  return 0;
}

// The latest version moves only when the full cache took the blocks. After a refusal it stays as
// it was, and the call still returns 0.
int FullCacheProxy::Put(int64_t region, int64_t version, const BlockByLbaVersion& blocks) {
  if (full_cache_->Put(region, blocks)) {
    TLOG_DEBUG(slot_logger, " region : {} lba: {} count: {} version: {} write to Full Cache ", region, FirstLba(blocks),
               blocks.size(), version);
    SetRegionLatestVersion(region, version);
  } else {
    TLOG_DEBUG(slot_logger, " region : {} lba: {} count: {} version: {} can not write. full cache released.", region,
               FirstLba(blocks), blocks.size(), version);
  }
  return 0;
}

int FullCacheProxy::PutHidden(int64_t region, int64_t version, int64_t /*hidden_from*/,
                              const BlockByLbaVersion& blocks) {
  // The LBAs' latest blocks are no longer known: the next read finds them.
  full_cache_->Invalidate(region, LbasOf(blocks));
  // Raising the version also keeps a load at an older version from bringing the dropped LBAs back,
  // because InsertNew turns it away.
  SetRegionLatestVersion(region, version);
  return 0;
}

// The relocated entries are handed over with their new place, whereas LruCacheProxy drops them.
// The result is ignored, as the return value is 0 either way.
int FullCacheProxy::Update(int64_t region, const std::vector<BlockChange>& changes) {
  (void)full_cache_->Update(region, changes, lbapage_cache::WriteBehavior::kUpdate);
  return 0;
}

int FullCacheProxy::DeleteRegionCache(int64_t region) {
  full_cache_->DeleteRegionCache(region);
  return 0;
}

void FullCacheProxy::InvalidateCurrent(int64_t region, const std::vector<uint32_t>& lbas) {
  full_cache_->Invalidate(region, lbas);
}

// ---------------------------------------------------------------- TwoQCache

int TwoQCache::Get(int64_t region, int64_t version, uint32_t lba, uint64_t end_lba, VersionBlockByLba* out,
                   bool /*is_latest_version*/, bool need_version) {
  if (!need_version && version >= GetRegionLatestVersion(region)) {
    const int hits = full_cache_->Get(region, version, lba, end_lba, out);
    TLOG_DEBUG(slot_logger, " region : {} lba: {} count: {} version: {} go to Full Cache get hit_count: {}", region,
               lba, end_lba, version, hits);
    // A region the full cache keeps is answered by it alone; only a
    // released full cache (or a bad range) falls through.
    if (hits >= 0) return hits;
  }
  // An empty LRU cache can have no hit, so both the lookup and its log line are spared.
  if (lru_cache_->size() == 0) return 0;
  TLOG_DEBUG(slot_logger, " region : {} lba: {} count: {} version: {} go to lru cache.", region, lba, end_lba, version);
  return lru_cache_->Get(region, version, lba, end_lba, out);
}

int TwoQCache::InsertNew(int64_t region, int64_t version, const VersionBlockByLba& blocks, bool is_latest_version) {
  // An older version is never offered to the full cache, nor blocks that
  // may not hold at every later version.
  if (is_latest_version && version >= GetRegionLatestVersion(region) && full_cache_->InsertNew(region, blocks)) {
    TLOG_DEBUG(slot_logger, " region : {} lba: {} count: {} version: {} is_latest_version: {} go to full Cache ",
               region, FirstLba(blocks), blocks.size(), version, int{is_latest_version});
    return 0;
  }
  TLOG_DEBUG(slot_logger, " region : {} lba: {} count: {} version: {} is_latest_version: {} go to lru Cache ", region,
             FirstLba(blocks), blocks.size(), version, int{is_latest_version});
  lru_cache_->InsertNew(region, version, blocks);
  return 0;
}

// The blocks go to one cache only, the LRU cache being used when the full cache refuses the write.
int TwoQCache::Put(int64_t region, int64_t version, const BlockByLbaVersion& blocks) {
  if (full_cache_->Put(region, blocks)) {
    TLOG_DEBUG(slot_logger, " region : {} lba: {} count: {} version: {} go to Full Cache ", region, FirstLba(blocks),
               blocks.size(), version);
  } else {
    TLOG_DEBUG(slot_logger, " region : {} lba: {} count: {} version: {} go to lru Cache ", region, FirstLba(blocks),
               blocks.size(), version);
    lru_cache_->Update(region, version, blocks);
  }
  // Done for either outcome, unlike in FullCacheProxy: the LRU cache has taken the new blocks, so
  // older ones must not be offered to the full cache from now on.
  SetRegionLatestVersion(region, version);
  return 0;
}

// With version 20 and hidden_from 15, the full cache drops the LBAs, the LRU cache files the
// blocks under version 14, and the region's latest version becomes 20.
int TwoQCache::PutHidden(int64_t region, int64_t version, int64_t hidden_from, const BlockByLbaVersion& blocks) {
  full_cache_->Invalidate(region, LbasOf(blocks));
  lru_cache_->Update(region, hidden_from - 1, blocks);
  SetRegionLatestVersion(region, version);
  return 0;
}

// Both caches are told, since a region's entries can sit in either of them.
int TwoQCache::Update(int64_t region, const std::vector<BlockChange>& changes) {
  (void)full_cache_->Update(region, changes, lbapage_cache::WriteBehavior::kUpdate);
  // The LRU cache drops the relocated entries rather than rewriting them.
  lru_cache_->Invalidate(region, LbaVersionPairs(changes));
  return 0;
}

// Gives up the region in the full cache only; its LRU entries stay until they are invalidated or
// pushed out.
int TwoQCache::DeleteRegionCache(int64_t region) {
  full_cache_->DeleteRegionCache(region);
  return 0;
}

// Entries named by (LBA, version) concern the LRU cache alone, because the full cache is
// invalidated by LBA through InvalidateCurrent.
void TwoQCache::Invalidate(int64_t region, const std::multimap<uint32_t, int64_t>& entries) {
  lru_cache_->Invalidate(region, entries);
}

void TwoQCache::InvalidateCurrent(int64_t region, const std::vector<uint32_t>& lbas) {
  full_cache_->Invalidate(region, lbas);
}

// A range of versions has a meaning only in the LRU cache, where entries are filed by version.
void TwoQCache::InvalidateVersion(int64_t region, int64_t from, int64_t to) {
  lru_cache_->InvalidateVersion(region, from, to);
}

}  // namespace zelbo::tolm::kv::qn::indexcache
