// The fixed keys a slot database is made with, apart from SlotDB so that the
// slot service's options name them without the database's header.
#pragma once

#include <cstdint>

#include "kv/quarnode/cache/index_cache_types.h"

namespace zelbo::tolm::kv::qn {

// Copied once when the slot service makes a slot's database
// (SlotService::OpenOptions); the defaults are the configuration's.
struct SlotDBOptions {
  indexcache::IndexCacheOptions index_cache;
  // db_blockcache_max_level, carried only; <= 0 keeps 7.
  int64_t blockcache_max_level = 3;

  static SlotDBOptions FromConf(const Configs& conf);
};

}  // namespace zelbo::tolm::kv::qn
