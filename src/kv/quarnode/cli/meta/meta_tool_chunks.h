// The chunk status queries behind the chunk listing of the console command
// "meta".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "store/client/common/cc_types.h"

namespace zelbo::tolm::kv::qn {
class SlotDB;
namespace scheduler {
class Scheduler;
}
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::cli::cli {

struct ChunkStatus {
  uint64_t chunk_id = 0;
  int32_t code = 0;  // of the chunk's query; 0 or negative
  store::cc::ChunkInfo info;
};
// In the order the queries completed.
using ChunkStatusList = std::vector<ChunkStatus>;
using ChunkStatusDone = std::function<void(std::shared_ptr<ChunkStatusList>)>;
// (list name, statuses of its chunks).
using ChunkGroup = std::pair<std::string, std::shared_ptr<ChunkStatusList>>;

// Queries every chunk through the chunk client of I/O worker `worker` of
// `workers` and calls `done` once with all statuses. An empty list completes
// at once on the calling thread. When the worker refuses the post, every id
// completes at once with -kErrorKvShutdown; on a worker without a chunk
// client, with -kErrorKvNotInitialized.
void QueryChunkStatus(scheduler::Scheduler* workers, uint64_t worker, std::vector<uint64_t> chunk_ids,
                      ChunkStatusDone done);

// Reads the region's log chunk list, GC chunk list and last GC chunk list
// ("wal chunk", "gc chunk", "gc last") on the calling thread, queries their
// chunks on `worker` of `workers` and waits for the answers. The first read
// error is returned with `groups` untouched; a query the worker refused
// gives error 125 (cancelled).
common::Error GetRegionChunkStatus(scheduler::Scheduler* workers, int64_t region_sn, std::shared_ptr<SlotDB> db,
                                   uint64_t worker, std::vector<ChunkGroup>* groups);

// The chunk arrays of the non-empty groups, then their statistics, each as
// {"err_code": 0, "result": ...} in `format`, separated by ",\n" for json and
// "\n" otherwise. A chunk whose query failed for another reason than its
// absence ends it with that code and an empty output; otherwise 0.
int RenderChunkGroups(const std::vector<ChunkGroup>& groups, std::string_view format, std::string* output);

}  // namespace zelbo::tolm::kv::qn::cli::cli
