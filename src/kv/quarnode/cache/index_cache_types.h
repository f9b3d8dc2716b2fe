// The block maps the slot's block-index cache takes and answers, apart from
// the cache types, so that the slot database's header names them without
// the caches' containers.
#pragma once

#include <absl/container/btree_map.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "kv/quarnode/region/data_locaction.h"
#include "slotdbpb.pb.h"

namespace zelbo::tolm {
class Configs;
}  // namespace zelbo::tolm

namespace zelbo::tolm::kv::qn::indexcache {

// A flush batch: (LBA, version) -> block, by LBA then version.
using BlockByLbaVersion = absl::btree_map<std::pair<uint32_t, int64_t>, slotdbpb::RegionBlock>;
// A read result: LBA -> (writing version, block).
using VersionBlockByLba = object::VersionBlocks;
// A relocated block: (LBA, version, new block, previous block).
using BlockChange = std::tuple<uint32_t, int64_t, slotdbpb::RegionBlock, slotdbpb::RegionBlock>;

class IndexCache;

// The fixed keys a cache is made with, copied when the slot service makes
// the slot database; the defaults are the configuration's.
struct IndexCacheOptions {
  std::string type = "2q";        // qn_slot_index_cache_type
  bool ck_deduplication = false;  // qn_slot_full_cache_type_ckdeduplication

  static IndexCacheOptions FromConf(const Configs& conf);
};

}  // namespace zelbo::tolm::kv::qn::indexcache
