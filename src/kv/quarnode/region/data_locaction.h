// Where the blocks of a region live.
#pragma once

#include <absl/container/btree_map.h>

#include <cstdint>
#include <utility>

#include "slotdbpb.pb.h"

namespace zelbo::tolm::kv::qn::object {

// LBA -> (version, block), in ascending LBA order.
using VersionBlocks = absl::btree_map<uint32_t, std::pair<int64_t, slotdbpb::RegionBlock>>;

}  // namespace zelbo::tolm::kv::qn::object
