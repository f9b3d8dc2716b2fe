// Region control: loads one region back from its slot database and its log
// (metadata, index, checkpoint, log replay) and moves the region's state when
// the load ends; creates and deletes batches of regions of one slot as staged
// transactions between the slot's I/O worker and its slot-writer thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/region/region_open.h"
#include "kv/quarnode/scheduler/threads.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/wal/wal.h"

namespace zelbo::tolm::kv::communal::chunk {
class ChunkClient;
}  // namespace zelbo::tolm::kv::communal::chunk

namespace zelbo::tolm::kv::qn {
class SlotDB;
class SpaceCache;
namespace perf {
struct SlotCounters;
}  // namespace perf
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::region {

class Region;
struct RegionCore;

// What region control reaches outside the region: the threads it hands its
// stages to, the timer, the slot databases, the data pools, the chunk
// client and GC. The server installs its own; tests install fakes. Every
// post answers false when the closure was refused (and destroyed unrun).
struct ControlEnv {
  // Onto the general executor.
  std::function<bool(std::function<void()>)> post_general;
  // Onto the high-priority queue of slot-writer thread `writer`.
  std::function<bool(uint64_t writer, std::function<void()>)> post_writer;
  // Onto I/O worker `worker` (the scheduler key).
  std::function<bool(uint64_t worker, std::function<void()>)> post_worker;
  // Runs `fn` once, `delay_ms` from now, off the calling thread.
  std::function<bool(int64_t delay_ms, std::function<void()>)> run_after;
  // Monotonic milliseconds.
  std::function<int64_t()> now_ms;
  // 0 and *db set, or the slot lookup's negative code.
  std::function<int(int32_t slot_sn, std::shared_ptr<SlotDB>* db)> get_slot_db;
  // The persistent side of a region's index; null when the slot is not held.
  std::function<std::unique_ptr<IndexBackend>(int32_t slot_sn, int64_t region_sn)> new_index_backend;
  // The data pool of new regions: callback(pool id, error) on an I/O worker.
  std::function<void(uint64_t worker, std::function<void(int, const common::Error&)>)> select_data_pool;
  // The calling thread's chunk client; null off the I/O workers.
  std::function<std::shared_ptr<communal::chunk::ChunkClient>()> chunk_client;
  // Chunks of one allocation of a new region's log (the log's refill
  // threshold plus one).
  std::function<int()> first_chunk_count;
  // Starts the GC of a deleted region (meta pool 1, level kDelete, any GC
  // server); the result does not matter.
  std::function<void(int32_t slot_sn, int64_t region_sn)> start_delete_gc;
  // The cluster master's version of a region (reply at most once, on any
  // thread; maybe never), asked as a full load ends: a version the master
  // handed out for GC before a crash cut short its storing in the slot is
  // not taken back. Unset: not asked.
  std::function<void(int64_t region_sn, std::function<void(common::Error, int64_t)> reply)> query_region_version;
  // How long a load waits for that answer before it serves without it.
  int64_t master_query_deadline_ms = 8100;
  // Where a region's log asks for its data pool.
  SpaceCache* space_cache = nullptr;
  // The timer and executors the regions' logs are made with.
  executor::Threads threads;
  RegionIndexOptions index_options;

  // The posts and delays go to `threads` (and index_options and the logs
  // get them), the workers to the regions' I/O workers; the steady clock
  // and the thread's chunk client. Without a slot service no slot is held
  // (-kErrorSSSlotNotFound), no pool can be chosen (kErrorKvNotInitialized)
  // and no GC starts.
  static ControlEnv Builtin(const executor::Threads& threads = {});
};

// The environment of every load and transaction started from now on; null
// goes back to Builtin().
void SetControlEnv(std::shared_ptr<const ControlEnv> env);
std::shared_ptr<const ControlEnv> GetControlEnv();

// ------------------------------------------------------------------ load

// The stages of a load, in order; exposed for tests.
void ReloadRegion(const ReloadContext& ctx);
void ReloadObject(const ReloadContext& ctx);
// One batch of the log replay: false stops the replay (an error, a closed
// region or a damaged operation, each ending the load).
bool HandleObjectBatch(const ReloadContext& ctx, int err, bool eof, uint64_t last_chunk, std::vector<wal::OpMeta>&& ops,
                       int64_t lsn, int64_t version);
// Puts a batch into the index: 0, or -kErrorSSInvalidRegionMeta (nothing put)
// when an operation is neither a write nor a discard or has no whole blocks
// or no version.
int ReplayBatch(const ReloadContext& ctx, uint64_t chunk, bool eof, std::vector<wal::OpMeta>&& ops, int64_t lsn,
                int64_t version);
// A partial load of a region that already has its index: no metadata and no
// checkpoint are read.
void PartialLoadRegionControl(ReloadContext ctx);
void PartialLoadObject(const ReloadContext& ctx);

// -------------------------------------------------------------- create

// Creates a batch of regions of one slot: metadata (marked in creation),
// one data pool, the first log chunks of every region, their chunk lists and
// the final metadata, then each region's log and the ready state. The
// completion runs exactly once. Always held through a shared pointer.
class CreateSlotRegionTransaction : public std::enable_shared_from_this<CreateSlotRegionTransaction> {
 public:
  using Completion = std::function<void(const common::Error&)>;

  CreateSlotRegionTransaction(int32_t slot_sn, uint64_t worker_index, uint64_t writer_index,
                              std::shared_ptr<const ControlEnv> env = GetControlEnv());

  // On the slot's I/O worker. The regions (not empty, in the I/O worker's
  // region map, not open) and the completion must be set.
  void Start(std::vector<std::shared_ptr<Region>> regions, Completion complete);

 private:
  using Self = std::shared_ptr<CreateSlotRegionTransaction>;

  void WriteRegionMetas(int retry);
  void SelectDataPool();
  void OpenPool(int pool_id);
  void AllocateChunks();
  void CommitRegionChunks(int code, int64_t region_sn, std::vector<uint64_t> chunk_ids, int64_t start_ms);
  void CommitChunksBatch(int retry);
  void InitializeRegions(int64_t seq);
  // On a failure after chunks were allocated: stores the lists of the
  // regions that got chunks (so that the delete's GC reclaims them) on the
  // slot-writer thread, then completes; logs the ids when that fails.
  void FailKeepingChunks(const common::Error& err, std::string what);
  void SaveChunkLists();
  void Complete(const common::Error& err, std::string_view what);

  // Hand-overs: a refused one completes with -kErrorKvShutdown here.
  void ToWriter(std::string_view what, std::function<void(const Self&)> step);
  void ToWorker(std::string_view what, std::function<void(const Self&)> step);
  void RetryOnWriter(int64_t delay_ms, std::string_view what, std::function<void(const Self&)> step);

  const int32_t slot_sn_;
  int32_t pool_id_ = 0;
  const uint64_t worker_index_;
  const uint64_t writer_index_;
  const std::shared_ptr<const ControlEnv> env_;
  int64_t start_ms_ = 0;
  std::vector<std::shared_ptr<Region>> regions_;
  std::vector<int64_t> versions_;  // each region's version at its creation
  Completion complete_;
  std::shared_ptr<SlotDB> db_;
  std::shared_ptr<communal::chunk::ChunkClient> chunk_client_;
  std::vector<std::pair<int, int64_t>> alloc_results_;
  std::map<int64_t, std::vector<uint64_t>> region_chunks_;
  bool chunk_lists_written_ = false;
};

// -------------------------------------------------------------- delete

// Deletes a batch of regions of one slot: the deleting state at once, the
// deleted metadata, the deletion mark in memory, the answer, then GC and
// the block index clean-up. A failed metadata write gives every region back
// its earlier state. The completion runs exactly once.
class DeleteSlotRegionTransaction : public std::enable_shared_from_this<DeleteSlotRegionTransaction> {
 public:
  using Completion = std::function<void(const common::Error&)>;

  DeleteSlotRegionTransaction(int32_t slot_sn, uint64_t worker_index, uint64_t writer_index,
                              std::shared_ptr<const ControlEnv> env = GetControlEnv());

  // On the slot's I/O worker; the regions (not empty) and the completion
  // must be set.
  void Start(std::vector<std::shared_ptr<Region>> regions, Completion complete);

 private:
  using Self = std::shared_ptr<DeleteSlotRegionTransaction>;

  void SetDeleting();
  void WriteDeletedMetas(int retry);
  void MarkDeleted();
  void CleanupRegions();
  // Each region back to its state from before SetDeleting, when it is
  // still deleting.
  void RestoreStates();
  void Complete(const common::Error& err, std::string_view what);

  const int32_t slot_sn_;
  const uint64_t worker_index_;
  const uint64_t writer_index_;
  const std::shared_ptr<const ControlEnv> env_;
  int64_t start_ms_ = 0;
  std::vector<std::shared_ptr<Region>> regions_;
  std::vector<int32_t> prior_states_;
  Completion complete_;
};

// The worker-side step of the final removal of a deleted region: erases it
// from an I/O worker's region map when it is marked deleted (state
// deleting or deleted metadata). A region that is absent, or live, is only
// logged: a GC report must never unload a serving region. True when erased.
bool EraseDeletedRegion(SlotService::SubMap* map, int64_t region_sn, int32_t slot_sn, size_t worker);

}  // namespace zelbo::tolm::kv::qn::region
