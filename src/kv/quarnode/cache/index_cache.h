// The slot's block-index cache as the slot database sees it: the operations
// it forwards and the factory. The cache types (LRU, full, 2Q) derive from
// it; this base caches nothing, and its hooks do nothing.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "slotdbpb.pb.h"

namespace zelbo::tolm::kv::qn::indexcache {

// (LBA, version) -> block.
using BlockByLbaVersion = std::map<std::pair<uint32_t, int64_t>, slotdbpb::RegionBlock>;
// LBA -> (version, block).
using VersionBlockByLba = std::map<uint32_t, std::pair<int64_t, slotdbpb::RegionBlock>>;
// (LBA, version, old block, new block).
using BlockChange = std::tuple<uint32_t, int64_t, slotdbpb::RegionBlock, slotdbpb::RegionBlock>;

class IndexCache {
 public:
  using Factory = std::function<std::shared_ptr<IndexCache>(unsigned capacity)>;

  IndexCache() = default;
  virtual ~IndexCache() = default;
  IndexCache(const IndexCache&) = delete;
  IndexCache& operator=(const IndexCache&) = delete;

  // A new cache of the configured type holding up to `capacity` entries.
  static std::shared_ptr<IndexCache> CreateInstance(unsigned capacity);
  // Replaces the cache type (an empty function restores the base).
  static void SetFactory(Factory factory);

  virtual void InitCacheResource(int /*slot*/) {}
  virtual void ReleaseCacheResource() {}
  virtual int Put(int64_t /*region*/, int64_t /*version*/, const BlockByLbaVersion& /*blocks*/) { return 0; }
  // Blocks of [lba, end_lba) visible at `version`.
  virtual int Get(int64_t /*region*/, int64_t /*version*/, uint32_t /*lba*/, uint32_t /*end_lba*/,
                  VersionBlockByLba* /*out*/, bool /*flag1*/, bool /*flag2*/) {
    return 0;
  }
  virtual int Update(int64_t /*region*/, const std::vector<BlockChange>& /*changes*/) { return 0; }
  virtual int InsertNew(int64_t /*region*/, int64_t /*version*/, const VersionBlockByLba& /*blocks*/, bool /*flag*/) {
    return 0;
  }
  virtual int DeleteRegionCache(int64_t /*region*/) { return 0; }
  virtual void Invalidate(int64_t /*region*/, const std::multimap<uint32_t, int64_t>& /*entries*/) {}
  virtual void InvalidateCurrent(int64_t /*region*/, const std::vector<uint32_t>& /*lbas*/) {}
  virtual void InvalidateVersion(int64_t /*region*/, int64_t /*a*/, int64_t /*b*/) {}
  virtual void SetLruCapacity(unsigned /*capacity*/) {}

  // The newest version of each region, as the slot database last set it.
  void SetRegionLatestVersion(int64_t region, int64_t version) {
    std::lock_guard<std::mutex> g(latest_mu_);
    region_latest_version_[region] = version;
  }
  bool GetRegionLatestVersion(int64_t region, int64_t* version) const {
    std::lock_guard<std::mutex> g(latest_mu_);
    auto it = region_latest_version_.find(region);
    if (it == region_latest_version_.end()) return false;
    *version = it->second;
    return true;
  }

 protected:
  mutable std::mutex latest_mu_;
  absl::flat_hash_map<int64_t, int64_t> region_latest_version_;  // guarded by latest_mu_
};

}  // namespace zelbo::tolm::kv::qn::indexcache
