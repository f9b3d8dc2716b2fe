// Location lookups inside one write-cache layer. A layer's blocks are
// ordered by (LBA, version), so the lowest qualifying LBA is found from the
// front and the highest from the back.
#include "kv/quarnode/region/region_index.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

namespace {

// Fills in the key and the block but not the length, which stays as the caller set it.
void SetLocation(const LayerBlocks::const_iterator& it, object::DataLocation* loc) {
  loc->lba = it->first.first;
  loc->version = it->first.second;
  it->second.ToBlock(&loc->block);
}

}  // namespace

// With entries (5, v3), (5, v7) and (9, v2), version 5 gives (5, v3), and version 2 passes over
// LBA 5 and gives (9, v2). On false the output is untouched.
bool QueryBufferPointMinLocation(const std::shared_ptr<BlockIndexPoint>& point, int64_t version,
                                 object::DataLocation* min_loc) {
  TOLM_ASSERT(min_loc);
  if (!point) return false;
  const LayerBlocks& blocks = point->blocks;
  auto found = blocks.end();
  for (auto it = blocks.begin(); it != blocks.end(); ++it) {
    // Once an LBA has a hit, the first entry of the next LBA ends the search.
    if (found != blocks.end() && it->first.first != found->first.first) break;
    // Versions ascend inside an LBA: the last fitting one is the newest.
    if (it->first.second <= version) found = it;
  }
  if (found == blocks.end()) return false;
  SetLocation(found, min_loc);
  return true;
}

// Going backwards, the first entry that fits has both the highest LBA and that LBA's newest
// visible version, so no second pass is needed.
bool QueryBufferPointMaxLocation(const std::shared_ptr<BlockIndexPoint>& point, int64_t version,
                                 object::DataLocation* max_loc) {
  TOLM_ASSERT(max_loc);
  if (!point) return false;
  const LayerBlocks& blocks = point->blocks;
  for (auto it = blocks.end(); it != blocks.begin();) {
    // Step back before reading, as end() cannot be dereferenced. An empty layer never enters the
    // loop.
    --it;
    if (it->first.second <= version) {
      SetLocation(it, max_loc);
      return true;
    }
  }
  return false;
}

// Matches the version exactly. Keys sort by LBA first, so a version cannot be looked up directly
// and the scan may visit the whole layer.
bool QueryBufferPointVersionMinLocation(const std::shared_ptr<BlockIndexPoint>& point, int64_t version,
                                        object::DataLocation* min_loc) {
  TOLM_ASSERT(min_loc);
  if (!point) return false;
  const LayerBlocks& blocks = point->blocks;
  for (auto it = blocks.begin(); it != blocks.end(); ++it) {
    if (it->first.second == version) {
      SetLocation(it, min_loc);
      return true;
    }
  }
  return false;
}

bool QueryBufferPointVersionMaxLocation(const std::shared_ptr<BlockIndexPoint>& point, int64_t version,
                                        object::DataLocation* max_loc) {
  TOLM_ASSERT(max_loc);
  if (!point) return false;
  const LayerBlocks& blocks = point->blocks;
  for (auto it = blocks.end(); it != blocks.begin();) {
    --it;
    if (it->first.second == version) {
      SetLocation(it, max_loc);
      return true;
    }
  }
  return false;
}

// Appends in ascending order the versions of one LBA that the filter does not contain, and returns
// how many this layer added. Versions already in the vector are neither cleared nor compared, so
// calls over several layers can list one twice.
uint32_t ListBufferPointVersion(const std::shared_ptr<BlockIndexPoint>& point, const VersionFilter& filter,
                                uint32_t lba, std::vector<int64_t>* versions) {
  TOLM_ASSERT(versions);
  if (!point) return 0;
  const LayerBlocks& blocks = point->blocks;
  uint32_t added = 0;
  // Version 1 is the lowest that is listed.
  for (auto it = blocks.lower_bound(BlockKey{lba, 1}); it != blocks.end() && it->first.first == lba; ++it) {
    if (filter.contains(it->first.second)) continue;
    versions->push_back(it->first.second);
    ++added;
  }
  return added;
}

// Adds to the caller's map, grouped by each entry's own version, so one map can collect several
// layers.
void CountBufferPointLBAs(const std::shared_ptr<BlockIndexPoint>& point, int64_t version, VersionLbas* version_lbas) {
  TOLM_ASSERT(version_lbas);
  if (!point) return;
  for (const auto& [key, block] : point->blocks) {
    if (key.second <= version) (*version_lbas)[key.second].insert(key.first);
  }
}

}  // namespace zelbo::tolm::kv::qn::region
