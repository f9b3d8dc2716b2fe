// Batch deletion of block-index entries, as the slot database hands it to
// the block-index store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "common/error.h"
#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/slot/db_instance.h"

namespace zelbo::tolm::kv::qn {

// Deletes the (LBA -> version) entries of the region in one write, keeps the
// index cache in step and reports the outcome through `callback`. -22 for a
// negative version (nothing deleted).
void DeleteDataIndexBatch(int64_t region_sn, uint64_t io_worker, std::multimap<uint32_t, int64_t> entries,
                          std::function<void(const common::Error&)> callback, int flags,
                          const std::shared_ptr<DBInstance>& db, const std::shared_ptr<indexcache::IndexCache>& cache);

}  // namespace zelbo::tolm::kv::qn
