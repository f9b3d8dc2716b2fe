#include "kv/quarnode/cache/full_cache_ctl.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {

bool RegionFullCache::RangeInsertNew(RegionSN /*sn*/, const object::VersionBlocks& entries) {
  for (const auto& [lba, version_block] : entries) {
    const slotdbpb::RegionBlock& block = version_block.second;
    slotdbpb::RegionBlock scratch;
    if (Get(lba, &scratch)) {
      // A cached location is at least as new as the slot database's.
      TLOG_DEBUG(slot_logger, " FullCache region: {} lba: {} InitCacheData Get original data. can not Init.",
                 region_sn_, lba);
      continue;
    }
    if (!Set(lba, block, WriteBehavior::kInsertNew)) {
      TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
                 " FullCache region: {} InitCacheData InValinCache, no memory.", region_sn_);
      return false;
    }
    TLOG_DEBUG(slot_logger, " FullCache InsertNew region:{} lba: {} chunk_id: {} chunk_lba: {}", region_sn_, lba,
               block.chunk().chunk_id(), block.chunk().chunk_lba());
  }
  return true;
}

bool RegionFullCache::Update(uint32_t lba, const slotdbpb::RegionBlock& prev, const slotdbpb::RegionBlock& next,
                             WriteBehavior behavior) {
  slotdbpb::RegionBlock cached;
  const bool found = Get(lba, &cached);
  const auto& cached_chunk = cached.chunk();
  const auto& prev_chunk = prev.chunk();
  if (found && cached_chunk.chunk_id() != 0) {
    if (cached_chunk.chunk_id() == prev_chunk.chunk_id() && cached_chunk.chunk_lba() == prev_chunk.chunk_lba()) {
      TLOG_DEBUG(slot_logger, "region: {} lba: {} cached_pos({}, {}) update to new_block: ({}, {})", region_sn_, lba,
                 cached_chunk.chunk_id(), cached_chunk.chunk_lba(), next.chunk().chunk_id(), next.chunk().chunk_lba());
      return Set(lba, next, behavior);
    }
    // The location changed since the relocation was planned: the newer one
    // stays.
    TLOG_LIMIT(slot_logger, info, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "region: {} lba: {} cache coherence check: cached_pos({}, {}) != prev_block({}, {})", region_sn_, lba,
               cached_chunk.chunk_id(), cached_chunk.chunk_lba(), prev_chunk.chunk_id(), prev_chunk.chunk_lba());
    return true;
  }
  // A relocation never adds an LBA to the cache.
  TLOG_LIMIT(slot_logger, info, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
             "region: {} lba: {} cache coherence check: cached_pos({}, {}) != prev_block({}, {})", region_sn_, lba,
             cached_chunk.chunk_id(), cached_chunk.chunk_lba(), prev_chunk.chunk_id(), prev_chunk.chunk_lba());
  return true;
}

int32_t RegionFullCache::RangeGet(uint32_t start, uint32_t end, int64_t version, object::VersionBlocks* out) const {
  out->clear();
  if (start > end) {
    TLOG_ERROR(slot_logger, "region: {} invalid lba range,  start: {} end: {}", region_sn_, start, end);
    return -1;
  }
  const int32_t status = status_.load();
  if (status == kRegionCacheDisabled || status == kRegionCacheDeleteRequested) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "Region cache disabled. region: {}", region_sn_);
    return 0;
  }
  for (uint32_t lba = start; lba < end; ++lba) {
    slotdbpb::RegionBlock tmp;
    if (Get(lba, &tmp)) {
      TLOG_DEBUG(slot_logger, "region:{} lba: {} chunk_id: {} chunk_lba: {}", region_sn_, lba, tmp.chunk().chunk_id(),
                 tmp.chunk().chunk_lba());
      out->emplace(lba, std::make_pair(version, std::move(tmp)));
    } else {
      TLOG_DEBUG(slot_logger, "region: {} lba: {} cache miss.", region_sn_, lba);
    }
  }
  return static_cast<int32_t>(out->size());
}

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
