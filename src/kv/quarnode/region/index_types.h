// What a region's index hands its persistent side besides the blocks: the
// record of a finished GC job and the versions a lookup skips (the slot
// database stores and reads them).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/parallel_map.h"

namespace zelbo::tolm::kv::qn {

// One finished GC job to record ('L' record).
struct GcCheckContext {
  using OnFlushNotify = std::function<void(int32_t)>;

  int32_t slot = 0;
  int64_t region_sn = 0;  // at least 1
  int64_t version = 0;
  std::vector<uint64_t> chunk_ids;
  int32_t job_level = 0;
  // The region's version once raised for the job: stored with the record as
  // the region's version (never lowering it), since no log op carries a
  // raise and a reopened region must not take writes below it again.
  int64_t region_version = 0;
  // Called once the record is durable (0); -kErrorSSSlotAlreadyClosed when the slot database
  // went away first, -kErrorSSSlotUnwritable when no flush could be scheduled.
  OnFlushNotify callback;
};

// Versions that block-index reads skip. Owned by the caller, who may add
// versions while a read runs: each lookup takes its shard's lock.
using VersionFilter = common::ParallelFlatHashSet<int64_t>;

}  // namespace zelbo::tolm::kv::qn
