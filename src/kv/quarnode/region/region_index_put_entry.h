// The form a flushed write-cache entry takes for the full block-index cache.
// Kept apart from the cache: the region's index makes it off the I/O worker
// and includes no cache header.
#pragma once

#include <cstdint>
#include <vector>

#include "slotdbpb.pb.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {

// A flushed entry as Set reads it from its block: the chunk location, or
// (0, 0) for a block in no chunk. Made where the block is, so that storing a
// flushed layer reads only these 16 bytes per entry, back to back.
struct PutEntry {
  uint32_t lba = 0;
  uint32_t chunk_lba = 0;
  uint64_t chunk_id = 0;

  static PutEntry Of(uint32_t lba, const slotdbpb::RegionBlock& block) {
    const auto& chunk = block.chunk();
    return {lba, chunk.chunk_lba(), chunk.chunk_id()};
  }
  bool operator==(const PutEntry&) const = default;
};
static_assert(sizeof(PutEntry) == 16);
// A flush batch in that form, in the batch's (LBA, version) order.
using PutEntries = std::vector<PutEntry>;

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
