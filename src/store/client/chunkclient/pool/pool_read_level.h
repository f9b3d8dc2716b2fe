// What the pool's read paths (normal and sparse) share of the map.
#pragma once

#include <cstdint>
#include <vector>

#include "store/chunk_distribution/cdmap_interface.h"

namespace zelbo::tolm::store {
class ChunkDistributionMap;
}  // namespace zelbo::tolm::store

namespace zelbo::tolm::store::cc {

// The group's last level, when the map gives the PG one a read can serve
// (erasure-coded or replicated); else null with a warning. `levels` and
// `level_cnt` get the map's answer either way.
const ProtectLevel* ReadLevel(ChunkDistributionMap* map, uint32_t pg_id, uint64_t chunk_id,
                              std::vector<ProtectLevel>** levels, uint32_t* level_cnt);

}  // namespace zelbo::tolm::store::cc
