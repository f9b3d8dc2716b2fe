// The process-wide full cache loaded with the small budget of
// scripts/run-server.sh and one pre-built slot resource, for tests of the
// caches above it. Nothing is posted to a timer: tests step the resource
// manager's checks by hand. The load holds for the rest of the process;
// a case that releases what it was lent and recycles it leaves the pools as
// it found them for the next case of the same process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kv/quarnode/cache/full_cache_resource.h"

namespace zelbo::tolm::kv::qn::test {

inline lbapage_cache::FullCacheOptions SmallFullCacheOptions(const std::string& cache_type = "2q") {
  lbapage_cache::FullCacheOptions o;
  o.cache_type = cache_type;
  o.region_num = 64;
  o.table_cap = 64 << 20;
  o.slot_pool_num = 1;
  o.slot_region_reserve = 2;
  o.slot_table_reserve = 4;
  return o;
}

// Loads the pools on the first call; later calls find them loaded.
inline lbapage_cache::FullCacheResource* LoadSmallFullCache() {
  lbapage_cache::FullCacheResource* resource = lbapage_cache::FullCacheResource::GetInstance();
  const common::Error err = resource->InitResource(SmallFullCacheOptions(), nullptr);
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_NE(resource->director(), nullptr);
  return resource;
}

// One check of the resource manager: tops the slots' pools up, deletes the
// region caches handed back and recycles the resources released by the
// check before.
inline void StepFullCacheCheck() {
  lbapage_cache::SlotFullCacheResourceManager* manager = lbapage_cache::FullCacheResource::GetInstance()->manager();
  ASSERT_NE(manager, nullptr);
  manager->TimerCheck();
}

// The slot resources lent and not yet recycled; 0 when the pools are not
// loaded.
inline uint64_t FullCacheResourcesOut() {
  const lbapage_cache::ResourceDirector* director = lbapage_cache::FullCacheResource::GetInstance()->director();
  return director != nullptr ? director->resource_builder().GetResourceUsedNum() : 0;
}

// Two checks, when the pools are loaded: what was released before goes
// back to the pools.
inline void RecycleReleasedFullCaches() {
  lbapage_cache::SlotFullCacheResourceManager* manager = lbapage_cache::FullCacheResource::GetInstance()->manager();
  if (manager == nullptr) return;
  manager->TimerCheck();
  manager->TimerCheck();
}

}  // namespace zelbo::tolm::kv::qn::test
