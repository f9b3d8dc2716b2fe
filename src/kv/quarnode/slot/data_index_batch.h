// Deletion of listed block-index entries of one region, in batches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "common/error.h"
#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/slot/db_instance.h"

namespace zelbo::tolm::kv::qn {

// The most point deletions one batch writes.
inline constexpr int kDeleteDataIndexBatchMax = 2000;

// Deletes the first kDeleteDataIndexBatchMax (LBA -> version) entries of the
// region in one write, has the index cache forget them on the I/O worker of
// `worker_key` and posts the rest, as the next call, to the general
// executor. `count` is the number deleted by the earlier calls of the run (0
// on the first). `completion` is called once: with success after the last
// batch; with -kErrorSSSlotUnwritable when a write fails (the batches before
// it stay deleted); with -kErrorKvShutdown when the executor refuses the next
// batch; with -22, nothing deleted, when a first call lists a negative
// version.
void DeleteDataIndexBatch(int64_t region_sn, uint64_t worker_key, std::multimap<uint32_t, int64_t> entries,
                          std::function<void(const common::Error&)> completion, int count,
                          const std::shared_ptr<DBInstance>& db, const std::shared_ptr<indexcache::IndexCache>& cache);

}  // namespace zelbo::tolm::kv::qn
