// Region control: region load and log replay, the create and delete
// transactions, and the worker-side step of a deleted region's removal.
#include "kv/quarnode/slot/control.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "common/block_size.h"
#include "common/executor/timed_executor.h"
#include "common/thread_pool/pool.h"
#include "kv/communal/chunk/chunk_client.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/region/consistent_lsn.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/util.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/regionwalmeta.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/wal/chunklist.h"
#include "kv/quarnode/wal/types.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

namespace {

// A database stage faster than this logs its cost rate-limited.
constexpr int64_t kQuietCostMs = 10;
// Delays of the one retry of a failed metadata write and of a failed commit.
constexpr int64_t kMetaRetryMs = 200;
constexpr int64_t kCommitRetryMs = 500;

// A function-local static, built from Builtin() on first use. The holder is handed out by
// reference because SetControlEnv and GetControlEnv run std::atomic_store and std::atomic_load on
// this very object; a plain read or assignment through the reference would race with them.
std::shared_ptr<const ControlEnv>& EnvHolder() {
  static std::shared_ptr<const ControlEnv> holder = std::make_shared<ControlEnv>(ControlEnv::Builtin());
  return holder;
}

const char* StateName(int32_t state) {
  switch (state) {
    case Region::kStateNotOpen:
      return "kStateNotOpen";
    case Region::kStatePartial:
      return "kStatePartial";
    case Region::kStateReady:
      return "kStateReady";
    case Region::kStateClosed:
      return "kStateClosed";
    case Region::kStateDeleting:
      return "kStateDeleting";
    default:
      return "(unknown)";
  }
}

// Moves the state to deleting whatever it was. A failed weak exchange reloads the current value
// into s, so the loop tries again from there and ends once its own write has gone in.
void SetStateDeleting(std::atomic<int32_t>* state) {
  int32_t s = state->load();
  while (!state->compare_exchange_weak(s, Region::kStateDeleting)) {
  }
}

// Raises the core's version to `version` (0 counts as 1); negative changes
// nothing.
void RaiseVersion(RegionCore* core, int64_t version) {
  if (version < 0) return;
  // With the core at version 0, a stored 0 raises it to 1; with the core at 5, a stored 0 or 3
  // leaves 5. Since the version only goes up here, callers may pass stored, replayed and master
  // versions in whatever order they meet them.
  if (version == 0) version = 1;
  if (version > core->version) core->version = version;
}

// Ends a successful load. A full one first takes the master's version of
// the region when that is above the loaded one: the master hands out a GC
// version before the region stores it, and a crash between the two would
// otherwise take back a version writers were refused under. Without an
// answer in time the load ends with the version it has.
void EndLoad(const ReloadContext& ctx) {
  // One snapshot serves the whole exchange: finish captures it, so a SetControlEnv between the
  // query and its answer doesn't change which worker hook the answer is posted through.
  std::shared_ptr<const ControlEnv> env = GetControlEnv();
  if (!ctx->full || !env->query_region_version) {
    ctx->Done(common::Error());
    return;
  }
  // Shared by the deadline and the query's answer, which may run on different threads. The atomic
  // exchange lets the first through and turns the later one into a no-op; without it Done could
  // run twice and trip its assertion.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Once, by the answer or the deadline; on the region's worker, which
  // owns the version.
  auto finish = [ctx, env, answered](int64_t master, std::string why) {
    if (answered->exchange(true)) return;
    auto apply = [ctx, master, why = std::move(why)] {
      RegionCore* core = ctx->core.get();
      // With the region at version 7, a master answer of 9 raises it to 9, an answer of 7 or lower
      // changes nothing and logs nothing, and -1, which finish gets for a timeout or a failed
      // query, keeps 7 with a warning. The load succeeds in each of these cases.
      if (master > core->version) {
        TLOG_INFO(slot_logger, "region={} slot={} loaded at version={}, takes the master's version={}", ctx->region_sn,
                  ctx->slot_sn, core->version, master);
        RaiseVersion(core, master);
        // HandleObjectBatch gave the cache the replayed version before EndLoad ran, so the raised
        // one has to be handed over again, and before Done lets the region turn ready.
        core->index->SetLatestVersionToCache(core->version);
      } else if (master < 0) {
        TLOG_WARN(slot_logger, "region={} slot={} serves at its stored version={}: master version {}", ctx->region_sn,
                  ctx->slot_sn, core->version, why);
      }
      ctx->Done(common::Error());
    };
    // When the worker takes no more work, the load still owes its opener an answer, so it is given
    // here, on the thread that brought the master's version or hit the deadline.
    if (!env->post_worker(ctx->worker_index, apply)) ctx->Done(common::Error(error::kErrorKvShutdown));
  };
  // The deadline is set before the query goes out, so it covers the query from its start. A
  // refused timer doesn't end the load; the query's answer is then what ends it.
  if (!env->run_after(env->master_query_deadline_ms, [finish] { finish(-1, "not answered in time"); })) {
    TLOG_WARN(slot_logger, "region={} slot={}: no timer for the master version deadline", ctx->region_sn, ctx->slot_sn);
  }
  env->query_region_version(ctx->region_sn, [finish](common::Error err, int64_t version) {
    if (err.ok()) return finish(version, "");
    finish(-1, fmt::format("query failed: err={}", err));
  });
}

RegionWALMeta::Options WalMetaOptions(const ControlEnv& env) {
  RegionWALMeta::Options options;
  options.space_cache = env.space_cache;
  options.threads = env.threads;
  return options;
}

}  // namespace

// Builds an environment whose executors come from the given threads but which has no storage
// behind it: the slot database, index backend and data pool hooks refuse. A load or create run on
// it as it stands therefore ends with an error, until the program sets those hooks and installs
// the result with SetControlEnv.
ControlEnv ControlEnv::Builtin(const executor::Threads& threads) {
  ControlEnv env;
  env.threads = threads;
  env.index_options.threads = threads;
  // The post hooks share one contract: true means the function was taken, false that it will not
  // run and the caller has to answer for it. A missing executor counts as a refusal.
  env.post_general = [executor = threads.general](std::function<void()> fn) {
    return executor != nullptr && executor->DoExecute(__FILE__, __LINE__, std::move(fn));
  };
  env.post_writer = [writers = threads.slot_writer](uint64_t writer, std::function<void()> fn) {
    return common::threadpool::SubmitAsyncHighPri(writers, static_cast<uint32_t>(writer), std::move(fn)) == 0;
  };
  // The scheduler is looked up at each call and not captured like the other executors, so an
  // environment may be built before the worker scheduler exists. Until then posts are refused.
  env.post_worker = [](uint64_t worker, std::function<void()> fn) {
    scheduler::Scheduler* s = region::WorkerScheduler();
    return s != nullptr && s->Schedule(worker, __FILE__, __LINE__, std::move(fn));
  };
  env.run_after = [timer = threads.timer](int64_t delay_ms, std::function<void()> fn) {
    if (timer == nullptr) return false;
    // Taken from the steady clock, so a change of the wall clock neither shortens nor stretches a
    // retry delay or the master query's deadline.
    const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    return timer->DoExecuteAt(__FILE__, __LINE__, when, std::move(fn)) != 0;
  };
  // Milliseconds of the steady clock, whose starting point is arbitrary: good for the cost
  // differences in the log lines, not as a time of day.
  env.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  env.get_slot_db = [](int32_t, std::shared_ptr<SlotDB>*) { return -error::kErrorSSSlotNotFound; };
  // A null backend is how this hook reports a missing slot; ReloadRegion and WriteRegionMetas both
  // turn it into kErrorSSSlotNotFound.
  env.new_index_backend = [](int32_t, int64_t) { return std::unique_ptr<IndexBackend>(); };
  // Calls back before it returns, so code after a select_data_pool call may find the transaction
  // already completed.
  env.select_data_pool = [](uint64_t, std::function<void(int, const common::Error&)> callback) {
    callback(0, common::Error(error::kErrorKvNotInitialized));
  };
  env.chunk_client = [] { return communal::chunk::GetTlsClient(); };
  // One chunk more than the allocation threshold: a threshold of 3 makes the create ask for 4
  // chunks per region.
  env.first_chunk_count = [] { return wal::chunk::Allocation::GetAllocThreshold() + 1; };
  env.start_delete_gc = [](int32_t slot_sn, int64_t region_sn) {
    TLOG_WARN(slot_logger, "slot={} region={}: no GC to start.", slot_sn, region_sn);
  };
  return env;
}

// A null argument puts the built-in environment back, with default threads. Loads and transactions
// that already took a snapshot go on with it, since they hold it by shared pointer.
void SetControlEnv(std::shared_ptr<const ControlEnv> env) {
  std::atomic_store(&EnvHolder(), env ? std::move(env) : std::make_shared<ControlEnv>(ControlEnv::Builtin()));
}

std::shared_ptr<const ControlEnv> GetControlEnv() { return std::atomic_load(&EnvHolder()); }

// ------------------------------------------------------------------- load

void OpenRegionControl(ReloadContext ctx) {
  TOLM_ASSERT(ctx && ctx->callback);
  // Slot and region numbers start at 1. This refusal is answered on the caller's thread before
  // anything is posted, so the callback may run before OpenRegionControl returns.
  if (ctx->slot_sn < 1 || ctx->region_sn < 1) {
    // Answered as Done would, without its log line.
    std::function<void(common::Error)> cb = std::move(ctx->callback);
    // A moved-from std::function is left in an unspecified state, so it is cleared by hand. The
    // empty callback marks the context as answered, which is what Done asserts on.
    ctx->callback = nullptr;
    cb(common::Error(error::kErrorKvInvalidParameters));
    return;
  }
  if (!GetControlEnv()->post_general([ctx] { ReloadRegion(ctx); })) {
    ctx->Done(common::Error(error::kErrorKvShutdown));
  }
}

// Runs on the general executor. The first load of a core reads and checks the region's meta and
// builds its index; a later load that finds an index keeps it and goes straight to the deleted
// check and the replay. Every way out either calls Done or hands the context to ReloadObject,
// which takes over that duty.
void ReloadRegion(const ReloadContext& ctx) {
  TOLM_ASSERT(ctx);
  TOLM_ASSERT(ctx->core);
  TOLM_ASSERT(ctx->callback);
  RegionCore* core = ctx->core.get();
  if (!core->index) {
    std::shared_ptr<const ControlEnv> env = GetControlEnv();
    std::unique_ptr<IndexBackend> backend = env->new_index_backend(ctx->slot_sn, ctx->region_sn);
    if (!backend) {
      TLOG_ERROR(slot_logger, "get region db failed: slot={} region={}", ctx->slot_sn, ctx->region_sn);
      ctx->Done(common::Error(error::kErrorSSSlotNotFound));
      return;
    }
    slotdbpb::RegionMeta meta;
    common::Error err = backend->ReadRegionMeta(&meta);
    if (!err.ok()) {
      TLOG_ERROR(slot_logger, "read region meta from db failed: slot={} region={}, err={}", ctx->slot_sn,
                 ctx->region_sn, err);
      ctx->Done(err);
      return;
    }
    // Set before the check because the error line below and Done both look at the core's
    // meta_deleted: when that is set, Done answers success even though the meta was refused here.
    core->SetMeta(meta);
    if (!util::ValidRegionMeta(meta)) {
      TLOG_ERROR(slot_logger,
                 "read region meta from db failed: slot={} region={} slot_sn={} region_sn={} region_size={}{}",
                 ctx->slot_sn, ctx->region_sn, meta.slot_sn(), meta.region_sn(), meta.region_size(),
                 core->meta_deleted.load() ? " deleted" : "");
      ctx->Done(common::Error(error::kErrorSSInvalidRegionMeta));
      return;
    }
    auto index = std::make_shared<RegionIndex>(std::move(backend), env->index_options);
    index->set_io_worker(ctx->worker_index);
    index->set_writer(static_cast<uint32_t>(ctx->writer_index));
    index->set_slot_counters(ctx->counters);
    // The rollback state is read before the index is published, as ReloadObject takes the
    // rollback's new version from it to raise the region.
    err = index->RestoreRollback();
    if (!err.ok()) {
      TLOG_ERROR(slot_logger, "read region rollback info failed: slot={} region={}, err={}", ctx->slot_sn,
                 ctx->region_sn, err);
      ctx->Done(err);
      return;
    }
    // Published last, once meta and rollback info have been read. An attempt that fails earlier
    // leaves the core without an index, so the next one reads everything again and doesn't go on
    // with a half-built one.
    core->index = std::move(index);
    core->clsn = std::make_shared<ConsistentLsn>();
  }
  // A deleted region is not replayed. Done(ok) finds the state deleting, turns that into
  // kErrorSSRegionDeleting, recognises the deletion and answers the opener with success, so the
  // region stays deleting and its opener isn't told of a failure.
  if (core->meta_deleted.load(std::memory_order_acquire)) {
    SetStateDeleting(&core->state);
    TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "reload region={} slot={}, region deleted", ctx->region_sn, ctx->slot_sn);
    ctx->Done(common::Error());
    return;
  }
  ReloadObject(ctx);
}

// Rebuilds the region's memory state in order: the checkpoint's LSN and version first, then an
// unfinished rollback's version, then the copied-above mark, and last the log replay. The order
// matters because ReplayBatch compares each record with the core's version, which must already
// stand at the stored value.
void ReloadObject(const ReloadContext& ctx) {
  TOLM_ASSERT(ctx);
  RegionCore* core = ctx->core.get();
  const std::shared_ptr<RegionIndex> index = core->index;
  slotdbpb::CheckPoint checkpoint;
  common::Error err = index->LoadCheckPoint(&checkpoint);
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "load region={}, slot={} failed: load checkpoint err={}", ctx->region_sn, ctx->slot_sn,
               err);
    ctx->Done(err);
    return;
  }
  core->clsn->StoreApplyLsn(checkpoint.lsn());
  int64_t version = 0;
  err = index->LoadCheckPointVersion(&version);
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "load region={}, slot={} failed: load checkpoint version err={}", ctx->region_sn,
               ctx->slot_sn, err);
    ctx->Done(err);
    return;
  }
  // A region whose checkpoint version is 7 and whose rollback to 9 was cut short ends up at 9
  // after the two raises; with no rollback in progress it stays at 7. A stored 0 counts as 1.
  RaiseVersion(core, version);
  // A rollback raises the region to its new version as it starts; one cut
  // short may have stopped before storing it.
  if (const RollbackVersionMeta& rollback = index->rollback_meta(); rollback.processing)
    RaiseVersion(core, rollback.new_version);
  TLOG_INFO(slot_logger, "region={} slot={} checkpoint: version={} lsn={} chunk={}.", ctx->region_sn, ctx->slot_sn,
            version, checkpoint.lsn(), checkpoint.chunk_id());
  std::shared_ptr<const ControlEnv> env = GetControlEnv();
  std::shared_ptr<SlotDB> db;
  if (const int rc = env->get_slot_db(ctx->slot_sn, &db); rc != 0) {
    err = common::Error(rc);
    TLOG_ERROR(slot_logger, "load region={}, slot={} failed: GetSlotDB err={}", ctx->region_sn, ctx->slot_sn, err);
    ctx->Done(err);
    return;
  }
  // A copy's entries above the region's version, whose log records the
  // replay may not meet.
  int64_t copied_above = 0;
  if (err = db->ReadRegionCopiedAbove(ctx->region_sn, &copied_above); !err.ok()) {
    TLOG_ERROR(slot_logger, "load region={}, slot={} failed: load copied version err={}", ctx->region_sn, ctx->slot_sn,
               err);
    ctx->Done(err);
    return;
  }
  if (copied_above > 0) index->NoteCopiedAbove(copied_above);
  auto object = std::make_shared<object::Object>(ctx->region_sn, ctx->counters);
  // Set before the load starts, so the core already holds the object when batches arrive. A reload
  // replaces the object of an earlier load.
  core->object = object;
  auto meta = std::make_shared<RegionWALMeta>(ctx->region_sn, ctx->worker_index, ctx->writer_index, core->clsn, index,
                                              std::move(db), WalMetaOptions(*env));
  // Holding ctx by value keeps the context, and the core it points to, alive for as long as the
  // load can still deliver batches. Load and PartialLoad have their return values dropped, so this
  // handler is the one path by which their outcome reaches Done.
  auto batch = [ctx](int e, bool eof, uint64_t last_chunk, std::vector<wal::OpMeta>&& ops, int64_t lsn, int64_t v) {
    return HandleObjectBatch(ctx, e, eof, last_chunk, std::move(ops), lsn, v);
  };
  if (ctx->full) {
    (void)object->Load(std::move(meta), std::move(batch));
  } else {
    (void)object->PartialLoad(std::move(meta), std::move(batch));
  }
}

// Takes one batch of the replay and returns whether the load should go on. False means the context
// has been answered with an error and must not be touched through Done again; true before eof
// means more batches are expected; true at eof means EndLoad has taken over the answer.
bool HandleObjectBatch(const ReloadContext& ctx, int err, bool eof, uint64_t last_chunk, std::vector<wal::OpMeta>&& ops,
                       int64_t lsn, int64_t version) {
  if (err != 0) {
    ctx->Done(common::Error(err));
    return false;
  }
  RegionCore* core = ctx->core.get();
  if (core->state.load() == Region::kStateClosed) {
    // The opener and the load limit still wait for exactly one answer.
    ctx->Done(common::Error(error::kErrorSSRegionClosed));
    return false;
  }
  // Replayed before eof is looked at, since the final batch may carry operations too.
  if (const int rc = ReplayBatch(ctx, last_chunk, eof, std::move(ops), lsn, version); rc != 0) {
    ctx->Done(common::Error(rc));
    return false;
  }
  if (!eof) return true;
  TLOG_INFO(slot_logger, "region={} eof={} last_chunk={} lsn={} version={}", ctx->region_sn, eof, last_chunk, lsn,
            version);
  // The log's newest version is not the region's: a version copy logs its
  // blocks at the copied version, above the region's own. The replayed
  // records raised it already; every record the checkpoint covers was
  // flushed, and its layer raised the stored version the load began with.
  // Only the floor is left: a region at version 0 starts at 1.
  RaiseVersion(core, 0);
  // ReplayBatch stored the LSN of the last operation it saw, and an empty batch stores none; this
  // takes the LSN the load itself reports at its end.
  core->clsn->StoreApplyLsn(lsn);
  core->index->SetLatestVersionToCache(core->version);
  // op_num counts the records replayed since the checkpoint and chunk is the one the last of them
  // came from. With op_num 0 and last_chunk 42, 42 is stored unless ctx->chunk already says 42; a
  // single replayed record, or last_chunk 0, skips the write. The write runs on the region's
  // writer, and a failure is logged without touching the load.
  if (ctx->op_num == 0 && last_chunk != 0 && last_chunk != ctx->chunk) {
    // Nothing after the checkpoint: the next replay starts at the last chunk.
    (void)GetControlEnv()->post_writer(ctx->writer_index, [core = ctx->core, last_chunk] {
      common::Error e = core->index->WriteLastChunk(last_chunk);
      if (!e.ok())
        TLOG_WARN(slot_logger, "region={} write last chunk={}: err={}", core->index->region_sn(), last_chunk, e);
    });
  }
  core->index->StartFlushImmutable();
  // May answer later, from the region's worker, when the master's version is asked for. Returning
  // true below therefore doesn't mean the region is ready yet.
  EndLoad(ctx);
  return true;
}

// Puts one batch of log records into the index and returns 0 or a negated error code. The batch is
// checked as a whole before its first record is applied, so a damaged record leaves nothing of its
// own batch behind, though earlier batches stay applied. An empty batch returns at once and
// doesn't count in batch_num.
int ReplayBatch(const ReloadContext& ctx, uint64_t chunk, bool eof, std::vector<wal::OpMeta>&& ops, int64_t /*lsn*/,
                int64_t /*version*/) {
  if (ops.empty()) return 0;
  TOLM_ASSERT(ctx);
  // Operations come from storage: a damaged one ends the load instead of
  // stopping the process at every start.
  for (const wal::OpMeta& op : ops) {
    const bool kind_ok = op.op == wal::kIOWrite || op.op == wal::kIODiscard;
    // The length must be a non-zero multiple of the block size: if a block were 4096 bytes, 8192
    // would pass while 0 and 6144 would end the load. Versions start at 1 in the log, so 0 is
    // refused here although a stored checkpoint version of 0 is accepted.
    if (!kind_ok || op.length == 0 || op.length % common::BLOCK_SIZE != 0 || op.version <= 0) {
      TLOG_ERROR(slot_logger, "replay region={} slot={}: bad op={} lsn={} lba={} length={} version={}", ctx->region_sn,
                 ctx->slot_sn, op.op, op.lsn, op.lba, op.length, op.version);
      return -error::kErrorSSInvalidRegionMeta;
    }
  }
  // The first batch and the one that ends the log are logged in full, those between at a limited
  // rate. Of five non-empty batches, the first and fifth are loud and the second to fourth quiet.
  const bool quiet = ctx->batch_num != 0 && !eof;
  ++ctx->batch_num;
  const wal::OpMeta& first = ops.front();
  const wal::OpMeta& last = ops.back();
  const bool versions_known = first.version > 0 && last.version > 0;
  if (quiet) {
    if (versions_known) {
      TLOG_LIMIT(slot_logger, info, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
                 "region={} slot={} version=[{}:{}] lsn=[{}:{}].", ctx->region_sn, ctx->slot_sn, first.version,
                 last.version, first.lsn, last.lsn);
    } else {
      TLOG_LIMIT(slot_logger, warning, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
                 "region={} slot={} version=[{}:{}] lsn=[{}:{}].", ctx->region_sn, ctx->slot_sn, first.version,
                 last.version, first.lsn, last.lsn);
    }
  } else if (versions_known) {
    TLOG_INFO(slot_logger, "region={} slot={} version=[{}:{}] lsn=[{}:{}].", ctx->region_sn, ctx->slot_sn,
              first.version, last.version, first.lsn, last.lsn);
  } else {
    TLOG_WARN(slot_logger, "region={} slot={} version=[{}:{}] lsn=[{}:{}].", ctx->region_sn, ctx->slot_sn,
              first.version, last.version, first.lsn, last.lsn);
  }
  RegionCore* core = ctx->core.get();
  for (const wal::OpMeta& op : ops) {
    // A version copy's block: its entry is stored by the copy's batch or,
    // the batch cut short, not at all (the job runs again when asked). It
    // moved no version of the region. The cache learns of a copy above the
    // region's version as the live region's did.
    if (op.op == wal::kIOWrite && (op.flags & wal::kOpFlagCopy) != 0) {
      // With the region at version 5, a copied block at 9 leaves the region at 5 and only tells
      // the index that something lies above it. The comparison uses the version as raised by the
      // records before this one. Skipped records still count in op_num and in the applied LSN
      // below.
      if (op.version > core->version) core->index->NoteCopiedAbove(op.version);
      continue;
    }
    // The same of a log written before copies were marked: a block above the
    // region's version whose entry the copy stored.
    if (op.op == wal::kIOWrite && op.length == common::BLOCK_SIZE && op.version > core->version &&
        core->index->StoresCopiedBlock(op.lba, op.version, chunk, op.chunk_lba)) {
      // Reached when a one-block write above the region's version matches the stored entry in
      // block address, version, chunk and position within the chunk. When one of these differs,
      // the record is taken as an ordinary write, which raises the version and enters the index.
      core->index->NoteCopiedAbove(op.version);
      continue;
    }
    RaiseVersion(core, op.version);
    object::DataLocation location;
    location.lba = op.lba;
    location.length = op.length;
    location.version = op.version;
    // A write points at the chunk this batch was read from and at the record's place in it. A
    // discard has no data to point at: touching the repeated field marks the block that way, and
    // no chunk is set.
    if (op.op == wal::kIOWrite) {
      slotdbpb::RegionBlock::Chunk* c = location.block.mutable_chunk();
      c->set_chunk_id(chunk);
      c->set_chunk_lba(op.chunk_lba);
    } else {
      location.block.mutable_repeated();
    }
    core->index->PutDataIndex(std::move(location), op.lsn);
  }
  // Moved on after the whole batch is in the index, so the applied LSN doesn't run ahead of
  // entries a reader would look for.
  core->clsn->StoreApplyLsn(last.lsn);
  ctx->op_num += static_cast<int32_t>(ops.size());
  ctx->chunk = chunk;
  if (quiet) {
    TLOG_LIMIT(slot_logger, info, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               "region={} slot={} chunk={} op_num={} last_lsn={}", ctx->region_sn, ctx->slot_sn, chunk, ops.size(),
               last.lsn);
  } else {
    TLOG_INFO(slot_logger, "region={} slot={} chunk={} op_num={} last_lsn={}", ctx->region_sn, ctx->slot_sn, chunk,
              ops.size(), last.lsn);
  }
  return 0;
}

// Answers the context once; a second call trips the assertion, since the callback is taken out
// before it runs. A success must first win the state change, and losing it turns the success into
// an error. Errors then split in two: a deleted region is still answered with success, anything
// else with the error itself.
void OpenRegionContext::Done(common::Error err) {
  TOLM_ASSERT(callback);
  const char* full_prefix = full ? "full " : "";
  if (err.ok()) {
    const int32_t target = full ? Region::kStateReady : Region::kStatePartial;
    int32_t s = core->state.load();
    // A full load takes a region from not open or partial to ready, a partial one from not open to
    // partial. Ready, closed and deleting refuse both kinds. A failed exchange reloads s and the
    // refusals are judged again, so a close or delete that slips in between is seen and not
    // overwritten.
    for (;;) {
      int refusal = 0;
      if (s == Region::kStateReady) refusal = error::kErrorSSRegionAlreadyOpen;
      if (s == Region::kStateClosed) refusal = error::kErrorSSRegionClosed;
      if (s == Region::kStateDeleting) refusal = error::kErrorSSRegionDeleting;
      // A generic failure, none of the program's codes.
      if (s == Region::kStatePartial && !full) refusal = 1;
      if (refusal != 0) {
        err = common::Error(refusal);
        break;
      }
      if (core->state.compare_exchange_weak(s, target)) break;
    }
    if (err.ok()) {
      TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "{}open region={}, slot={} done, state={}", full_prefix, region_sn, slot_sn,
                 StateName(core->state.load()));
      // Taken out and cleared before the call, so the context no longer owns the callback while it
      // runs and anything the callback does to the context meets one that is already answered.
      std::function<void(common::Error)> cb = std::move(callback);
      callback = nullptr;
      cb(common::Error());
      return;
    }
  }
  // Covers more than the refusal above: a load that failed on, say, a checkpoint read while the
  // region was being deleted is also answered with success, as there is nothing left to open. The
  // core may be null here, hence the check.
  const bool deleted = (core && (core->state.load() == Region::kStateDeleting || core->meta_deleted.load())) ||
                       err.Is(error::kErrorSSRegionDeleting);
  std::function<void(common::Error)> cb = std::move(callback);
  callback = nullptr;
  if (deleted) {
    TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "{}open region={}, slot={} done. region deleted.", full_prefix, region_sn, slot_sn);
    cb(common::Error());
    return;
  }
  TLOG_WARN(slot_logger, "{}open region={}, slot={} done with err={}", full_prefix, region_sn, slot_sn, err);
  if (err.Is(error::kErrorSSChunkLost) && core) {
    // Set before the callback runs, so whoever is told of the failure can already see the mark on
    // the core.
    core->chunks_lost.store(true, std::memory_order_release);
    // Many regions of one earlier process lose their chunks at once; each
    // is named by the line above.
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "region={}, slot={}: the chunks its log names ended with an earlier memory-store process: its data "
               "is lost; the region stays unopened, its calls answer -{}, delete it to free its number",
               region_sn, slot_sn, static_cast<int>(error::kErrorSSChunkLost));
  }
  cb(std::move(err));
}

// Checks the numbers and posts like OpenRegionControl, but its refusals go through Done and are
// logged, and the work it posts skips reading the meta and checkpoint.
void PartialLoadRegionControl(ReloadContext ctx) {
  TOLM_ASSERT(ctx && ctx->callback);
  if (ctx->slot_sn < 1 || ctx->region_sn < 1) {
    TLOG_ERROR(slot_logger, "region={}, slot={} err={}", ctx->region_sn, ctx->slot_sn,
               static_cast<int>(error::kErrorKvInvalidParameters));
    ctx->Done(common::Error(error::kErrorKvInvalidParameters));
    return;
  }
  if (!GetControlEnv()->post_general([ctx] { PartialLoadObject(ctx); })) {
    ctx->Done(common::Error(error::kErrorKvShutdown));
  }
}

// Replays the log into a core that an earlier load has already given an index and a consistent
// LSN, which is asserted. The core's version is taken as it stands. Batches pass through the same
// HandleObjectBatch, and ctx->full, not this function, decides whether Done aims for partial or
// ready.
void PartialLoadObject(const ReloadContext& ctx) {
  TOLM_ASSERT(ctx);
  std::shared_ptr<const ControlEnv> env = GetControlEnv();
  RegionCore* core = ctx->core.get();
  std::shared_ptr<SlotDB> db;
  if (const int rc = env->get_slot_db(ctx->slot_sn, &db); rc != 0) {
    common::Error err(rc);
    TLOG_ERROR(slot_logger, "load region={}, slot={}: GetSlotDB err={}", ctx->region_sn, ctx->slot_sn, err);
    ctx->Done(err);
    return;
  }
  TOLM_ASSERT(core->index && core->clsn);
  auto object = std::make_shared<object::Object>(ctx->region_sn, ctx->counters);
  core->object = object;
  auto meta = std::make_shared<RegionWALMeta>(ctx->region_sn, ctx->worker_index, ctx->writer_index, core->clsn,
                                              core->index, std::move(db), WalMetaOptions(*env));
  (void)object->PartialLoad(
      std::move(meta), [ctx](int e, bool eof, uint64_t last_chunk, std::vector<wal::OpMeta>&& ops, int64_t lsn,
                             int64_t v) { return HandleObjectBatch(ctx, e, eof, last_chunk, std::move(ops), lsn, v); });
}

// ----------------------------------------------------------------- create

CreateSlotRegionTransaction::CreateSlotRegionTransaction(int32_t slot_sn, uint64_t worker_index, uint64_t writer_index,
                                                         std::shared_ptr<const ControlEnv> env)
    : slot_sn_(slot_sn), worker_index_(worker_index), writer_index_(writer_index), env_(std::move(env)) {}

// Queues a step on the region's writer, or completes the transaction with a shutdown error when
// the post is refused; `what` names the step in that error's log line. The queued function holds
// the transaction by shared pointer, which keeps it alive between steps with no other owner
// needed.
void CreateSlotRegionTransaction::ToWriter(std::string_view what, std::function<void(const Self&)> step) {
  if (env_->post_writer(writer_index_, [self = shared_from_this(), step = std::move(step)] { step(self); })) return;
  Complete(common::Error(error::kErrorKvShutdown), what);
}

void CreateSlotRegionTransaction::ToWorker(std::string_view what, std::function<void(const Self&)> step) {
  if (env_->post_worker(worker_index_, [self = shared_from_this(), step = std::move(step)] { step(self); })) return;
  Complete(common::Error(error::kErrorKvShutdown), what);
}

void CreateSlotRegionTransaction::RetryOnWriter(int64_t delay_ms, std::string_view what,
                                                std::function<void(const Self&)> step) {
  // The label is copied to a string because the view may not outlive the delay. The timer's
  // function does nothing but post the step again, so the database work stays on the writer's
  // thread.
  auto resubmit = [self = shared_from_this(), what = std::string(what), step = std::move(step)] {
    self->ToWriter(what, step);
  };
  if (env_->run_after(delay_ms, std::move(resubmit))) return;
  Complete(common::Error(error::kErrorKvShutdown), what);
}

// Begins a chain that changes threads: the writer stores the metas, the worker selects and opens a
// pool and asks for chunks, the writer commits them and readies the regions. A step either starts
// the next or ends in Complete. If the writer refuses the first post, the completion runs before
// Start returns.
void CreateSlotRegionTransaction::Start(std::vector<std::shared_ptr<Region>> regions, Completion complete) {
  TOLM_ASSERT(!regions.empty());
  TOLM_ASSERT(complete);
  TOLM_ASSERT(slot_sn_ > 0);
  start_ms_ = env_->now_ms();
  regions_ = std::move(regions);
  // Read here, on the worker, which owns them. Stored with the regions:
  // before anything is written to one, or when all it holds is a version
  // copy's entries, nothing else records its version.
  for (const std::shared_ptr<Region>& region : regions_) versions_.push_back(region->core()->version);
  complete_ = std::move(complete);
  ToWriter("executor dequeue", [](const Self& self) {
    TLOG_INFO(slot_logger, "executor dequeue cost={}ms", self->env_->now_ms() - self->start_ms_);
    self->WriteRegionMetas(0);
  });
}

// Gives each region a new index with an empty checkpoint and stores their metas together, still as
// the cores hold them; the commit stores them again with the creation field cleared. The retry
// runs this from the top, so indexes are made anew. db_ is kept, as the later steps write through
// it.
void CreateSlotRegionTransaction::WriteRegionMetas(int retry) {
  const int64_t begin = env_->now_ms();
  if (const int rc = env_->get_slot_db(slot_sn_, &db_); rc != 0) return Complete(common::Error(rc), "get slot db");
  std::vector<slotdbpb::RegionMeta> metas;
  metas.reserve(regions_.size());
  for (const std::shared_ptr<Region>& region : regions_) {
    TOLM_ASSERT(region);
    std::unique_ptr<IndexBackend> backend = env_->new_index_backend(slot_sn_, region->get_region_sn());
    if (!backend) return Complete(common::Error(error::kErrorSSSlotNotFound), "get slot db");
    auto index = std::make_shared<RegionIndex>(std::move(backend), env_->index_options);
    index->CreateEmptyCheckPoint();
    // Run before the meta is copied out, so what gets stored is the meta as it stands after the
    // index was set up. A failure here leaves before anything has been written to the database.
    if (const int rc = region->InitIndex(index); rc != 0) {
      return Complete(common::Error(rc), fmt::format("region={} init meta", region->get_region_sn()));
    }
    metas.push_back(region->core()->meta);
  }
  common::Error err = db_->WriteRegionsMeta(metas);
  if (!err.ok()) {
    // The first attempt runs with retry 0, the second 200 ms later with retry 1; a failure of that
    // one completes the transaction with its error.
    if (retry < 1) {
      TLOG_WARN(slot_logger, "write {} region meta failed: err={}, retry in {}ms", metas.size(), err, kMetaRetryMs);
      return RetryOnWriter(kMetaRetryMs, "write region meta retry",
                           [retry](const Self& self) { self->WriteRegionMetas(retry + 1); });
    }
    return Complete(err, fmt::format("write {} region meta", metas.size()));
  }
  TLOG_INFO(slot_logger, "write {} region meta cost={}ms", metas.size(), env_->now_ms() - begin);
  ToWorker("select data pool", [](const Self& self) { self->SelectDataPool(); });
}

void CreateSlotRegionTransaction::SelectDataPool() {
  const int64_t begin = env_->now_ms();
  env_->select_data_pool(worker_index_, [self = shared_from_this(), begin](int pool_id, const common::Error& err) {
    const int64_t cost = self->env_->now_ms() - begin;
    if (!err.ok()) {
      TLOG_WARN(slot_logger, "select data pool failed: err={} cost={}ms", err, cost);
      return self->Complete(err, "operator()");
    }
    TLOG_INFO(slot_logger, "select data pool={} cost={}ms", pool_id, cost);
    self->OpenPool(pool_id);
  });
}

void CreateSlotRegionTransaction::OpenPool(int pool_id) {
  pool_id_ = pool_id;
  // Fetched here, on the thread that runs this step, and kept for AllocateChunks, so the pool is
  // opened and the chunks are allocated through the same client.
  chunk_client_ = env_->chunk_client();
  TOLM_ASSERT(chunk_client_);
  const int64_t begin = env_->now_ms();
  // A client either answers or refuses at once; only the first counts.
  auto answered = std::make_shared<bool>(false);
  const int rc = chunk_client_->OpenPool(
      pool_id_, [self = shared_from_this(), begin, answered](int code, const store::cc::PoolInfo* info) {
        if (*answered) return;
        *answered = true;
        if (code != 0) return self->Complete(communal::chunk::ToError(code), "open pool async");
        TLOG_INFO(slot_logger, "open pool={}: chunk size={} cost: {}ms", self->pool_id_,
                  info != nullptr ? info->chunk_size : 0, self->env_->now_ms() - begin);
        self->AllocateChunks();
      });
  // A client that both calls back and returns an error has been answered already, and completing
  // again would trip the assertion in Complete. The flag is a plain bool, so the callback has to
  // run on the thread that made the call.
  if (rc != 0 && !*answered) {
    *answered = true;
    Complete(communal::chunk::ToError(rc), "open pool async");
  }
}

void CreateSlotRegionTransaction::AllocateChunks() {
  const int64_t begin = env_->now_ms();
  TOLM_ASSERT(chunk_client_);
  const int count = env_->first_chunk_count();
  // Copied: a completion delivered inside the call may end the transaction.
  const std::vector<std::shared_ptr<Region>> regions = regions_;
  // Sends one request per region. The answers may come in any order, or inside the call;
  // CommitRegionChunks gathers them and moves on when the last is in.
  for (const std::shared_ptr<Region>& region : regions) {
    const int64_t region_sn = region->get_region_sn();
    auto answered = std::make_shared<bool>(false);
    const int rc = chunk_client_->AllocChunk(
        pool_id_, count, [self = shared_from_this(), region_sn, begin, answered](int code, std::vector<uint64_t> ids) {
          if (*answered) return;
          *answered = true;
          self->CommitRegionChunks(code, region_sn, std::move(ids), begin);
        });
    // A refused request is recorded as an answer with no chunks. Without it the count of results
    // would never reach the count of regions and the create would hang.
    if (rc != 0 && !*answered) {
      *answered = true;
      CommitRegionChunks(rc, region_sn, {}, begin);
    }
  }
}

// Collects one result per region and acts on the last. Getting fewer chunks than asked counts as
// success with what came. Example: three regions answer 0, too few and a real error; that makes
// three results but two chunk lists, so the create fails with the error and the two lists are kept
// on record.
void CreateSlotRegionTransaction::CommitRegionChunks(int code, int64_t region_sn, std::vector<uint64_t> chunk_ids,
                                                     int64_t start_ms) {
  if (code == 0 || code == -error::kErrorCmAllocChunksTooFew) region_chunks_.emplace(region_sn, std::move(chunk_ids));
  alloc_results_.emplace_back(code, region_sn);
  if (alloc_results_.size() < regions_.size()) return;
  if (region_chunks_.size() == regions_.size()) {
    TLOG_INFO(slot_logger, "allocate chunk for {} regions cost={}ms", regions_.size(), env_->now_ms() - start_ms);
    // Posted directly and not through ToWriter, whose refusal would complete the transaction at
    // once; chunks are already allocated here, so a refusal has to go through FailKeepingChunks.
    if (env_->post_writer(writer_index_, [self = shared_from_this()] { self->CommitChunksBatch(0); })) return;
    return FailKeepingChunks(common::Error(error::kErrorKvShutdown), "commit chunks");
  }
  for (const auto& [result, sn] : alloc_results_) {
    if (result != 0 && result != -error::kErrorCmAllocChunksTooFew) {
      return FailKeepingChunks(communal::chunk::ToError(result), fmt::format("allocate chunk for region={}", sn));
    }
  }
  // Every allocation succeeded yet a region has none: two results named
  // one region. Never report that as a success.
  FailKeepingChunks(common::Error(error::kErrorKvInvalidParameters),
                    fmt::format("allocate chunk for region={}", alloc_results_.back().second));
}

// Records the allocated chunks of a create that fails, so they stay traceable to their regions.
// Does nothing when the lists are already stored or hold no chunk. If they can't be stored, the
// chunk ids go to the log, one line for each region that has some.
void CreateSlotRegionTransaction::SaveChunkLists() {
  if (chunk_lists_written_) return;
  bool any = false;
  for (const auto& [sn, ids] : region_chunks_) any = any || !ids.empty();
  if (!any) return;
  common::Error err = db_ ? db_->AppendChunkList(1, region_chunks_) : common::Error(error::kErrorSSSlotNotFound);
  if (err.ok()) {
    chunk_lists_written_ = true;
    return;
  }
  for (const auto& [sn, ids] : region_chunks_) {
    if (ids.empty()) continue;
    TLOG_WARN(slot_logger, "slot={} region={}: chunks {} not listed, err={}", slot_sn_, sn, fmt::join(ids, ","), err);
  }
}

// Ends a failed create that may already own chunks. With none, it completes right away; otherwise
// the lists are saved on the writer first and the completion runs after that, still with the
// original error.
void CreateSlotRegionTransaction::FailKeepingChunks(const common::Error& err, std::string what) {
  bool any = false;
  for (const auto& [sn, ids] : region_chunks_) any = any || !ids.empty();
  if (!any) return Complete(err, what);
  auto step = [self = shared_from_this(), err, what] {
    self->SaveChunkLists();
    self->Complete(err, what);
  };
  if (env_->post_writer(writer_index_, step)) return;
  // No writer takes the lists: name the chunks at least.
  chunk_lists_written_ = false;
  // Dropping the database makes SaveChunkLists take its error branch, which logs the ids, so
  // nothing is written to the database from a thread that isn't the writer.
  db_.reset();
  SaveChunkLists();
  Complete(err, what);
}

// Stores the chunk lists first, then the metas with the creation field cleared, so a region isn't
// recorded as created before its chunks are. If the lists go in and the metas fail, the flag makes
// the retry 500 ms later skip the lists and not append them twice.
void CreateSlotRegionTransaction::CommitChunksBatch(int retry) {
  TOLM_ASSERT(!region_chunks_.empty());
  TOLM_ASSERT(db_);
  common::Error err;
  if (!chunk_lists_written_) {
    err = db_->AppendChunkList(1, region_chunks_);
    chunk_lists_written_ = err.ok();
  }
  if (err.ok()) {
    std::vector<slotdbpb::RegionMeta> metas;
    metas.reserve(regions_.size());
    for (const std::shared_ptr<Region>& region : regions_) {
      slotdbpb::RegionMeta meta = region->core()->meta;
      // Cleared on a copy. The core's own meta keeps the field until InitializeRegions has made
      // the region ready, so a failed commit leaves memory unchanged.
      meta.clear_creation();
      metas.push_back(std::move(meta));
    }
    // Both vectors were filled in the order of regions_, so a meta and its version stand at the
    // same index.
    err = db_->WriteRegionsMeta(metas, versions_);
  }
  if (err.ok()) return InitializeRegions(1);
  if (retry < 1) {
    TLOG_WARN(slot_logger, "commit chunks of {} regions failed: err={}, retry in {}ms", regions_.size(), err,
              kCommitRetryMs);
    return RetryOnWriter(kCommitRetryMs, "commit chunks retry",
                         [retry](const Self& self) { self->CommitChunksBatch(retry + 1); });
  }
  // After the second failure this tries the lists once more if they are still not stored, and logs
  // the ids if that fails too.
  SaveChunkLists();
  Complete(err, fmt::format("append chunk list failed count={}", retry));
}

// Gives each region its object, with the chunks just committed, and turns it ready. seq is 1, the
// number the chunk lists were appended under. Runs on the writer, as the last step of the chain.
void CreateSlotRegionTransaction::InitializeRegions(int64_t seq) {
  for (const std::shared_ptr<Region>& region : regions_) {
    const int64_t region_sn = region->get_region_sn();
    std::vector<uint64_t> chunk_ids;
    if (auto it = region_chunks_.find(region_sn); it != region_chunks_.end()) chunk_ids = std::move(it->second);
    const std::shared_ptr<RegionCore>& core = region->core();
    auto object = std::make_shared<object::Object>(region_sn, region->slot_counters());
    core->object = object;
    auto meta = std::make_shared<RegionWALMeta>(region_sn, worker_index_, writer_index_, core->clsn, core->index, db_,
                                                WalMetaOptions(*env_));
    (void)meta->InitChunkListSeq(seq);
    if (const int rc = object->Init(std::move(meta), chunk_ids); rc != 0) {
      return Complete(common::Error(rc), fmt::format("slot={}, region={} init object", slot_sn_, region_sn));
    }
    int32_t s = core->state.load();
    int refusal = 0;
    // Lets a region that is not open or partial turn ready. A delete or close that came in while
    // the create was on its way wins: the exchange is not tried from those states, and the create
    // ends with the matching error.
    for (;;) {
      if (s == Region::kStateReady) refusal = error::kErrorSSRegionAlreadyOpen;
      if (s == Region::kStateClosed) refusal = error::kErrorSSRegionClosed;
      if (s == Region::kStateDeleting) refusal = error::kErrorSSRegionDeleting;
      if (refusal != 0 || core->state.compare_exchange_weak(s, Region::kStateReady)) break;
    }
    if (refusal != 0) {
      return Complete(common::Error(refusal), fmt::format("set slot={}, region={} ready", slot_sn_, region_sn));
    }
    region->FinishOpen();
    // Brings the meta in memory in line with the one CommitChunksBatch stored.
    core->meta.clear_creation();
  }
  Complete(common::Error(), "done");
}

void CreateSlotRegionTransaction::Complete(const common::Error& err, std::string_view what) {
  TOLM_ASSERT(!regions_.empty());
  const int64_t first = regions_.front()->get_region_sn();
  const int64_t last = regions_.back()->get_region_sn();
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "create regions failed: pool={}, slot={}, region=[{} ... {}], '{}': err={}.", pool_id_,
               slot_sn_, first, last, what, err);
  } else {
    TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "create regions ok: pool={}, slot={}, region=[{} ... {}]. regions ready. cost={}ms", pool_id_, slot_sn_,
               first, last, env_->now_ms() - start_ms_);
  }
  TOLM_ASSERT(complete_);
  // Moved out and cleared before the call, so a second Complete hits the assertion above instead
  // of answering the caller twice. It runs on whichever thread ended the transaction.
  Completion complete = std::move(complete_);
  complete_ = nullptr;
  complete(err);
}

// ----------------------------------------------------------------- delete

DeleteSlotRegionTransaction::DeleteSlotRegionTransaction(int32_t slot_sn, uint64_t worker_index, uint64_t writer_index,
                                                         std::shared_ptr<const ControlEnv> env)
    : slot_sn_(slot_sn), worker_index_(worker_index), writer_index_(writer_index), env_(std::move(env)) {}

// Marks the regions deleting on the caller's thread, so they refuse work as soon as Start returns,
// before anything is stored. From there the writer stores the deletion, the worker marks the
// regions and answers, and the writer clears their data index.
void DeleteSlotRegionTransaction::Start(std::vector<std::shared_ptr<Region>> regions, Completion complete) {
  TOLM_ASSERT(!regions.empty());
  TOLM_ASSERT(complete);
  TOLM_ASSERT(slot_sn_ > 0);
  start_ms_ = env_->now_ms();
  regions_ = std::move(regions);
  complete_ = std::move(complete);
  SetDeleting();
}

void DeleteSlotRegionTransaction::SetDeleting() {
  TOLM_ASSERT(!regions_.empty());
  prior_states_.clear();
  prior_states_.reserve(regions_.size());
  for (const std::shared_ptr<Region>& region : regions_) {
    TOLM_ASSERT(region);
    std::atomic<int32_t>& state = region->core()->state;
    int32_t s = state.load();
    // The exchange that succeeds leaves in s the very state it replaced. Regions that were ready
    // and partial thus give prior states of ready and partial at indexes 0 and 1, which
    // RestoreStates relies on to undo this by position.
    while (!state.compare_exchange_weak(s, Region::kStateDeleting)) {
    }
    prior_states_.push_back(s);
  }
  const int64_t enqueued = env_->now_ms();
  auto step = [self = shared_from_this(), enqueued] {
    const int64_t cost = self->env_->now_ms() - enqueued;
    if (cost < kQuietCostMs) {
      TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max, "executor dequeue cost={}ms", cost);
    } else {
      TLOG_INFO(slot_logger, "executor dequeue cost={}ms", cost);
    }
    self->WriteDeletedMetas(0);
  };
  if (env_->post_writer(writer_index_, std::move(step))) return;
  // Restored before the completion runs, so a caller told of the failure finds the regions in
  // their former states.
  RestoreStates();
  Complete(common::Error(error::kErrorKvShutdown), "executor dequeue");
}

// Stores the deletion, which is the point of no return: failures up to here put the prior states
// back, those after it don't. The slot's database is fetched again on each attempt.
void DeleteSlotRegionTransaction::WriteDeletedMetas(int retry) {
  const int64_t begin = env_->now_ms();
  std::shared_ptr<SlotDB> db;
  if (const int rc = env_->get_slot_db(slot_sn_, &db); rc != 0) {
    RestoreStates();
    return Complete(common::Error(rc), "get slot db");
  }
  TOLM_ASSERT(!regions_.empty());
  std::vector<slotdbpb::RegionMeta> metas;
  metas.reserve(regions_.size());
  for (const std::shared_ptr<Region>& region : regions_) {
    TOLM_ASSERT(region);
    metas.push_back(region->core()->meta);
  }
  common::Error err = db->WriteRegionsMetaDeleted(metas);
  if (!err.ok()) {
    if (retry <= 0) {
      TLOG_WARN(slot_logger, "write {} region deleted meta failed: err={}, retry in {}ms", metas.size(), err,
                kMetaRetryMs);
      auto resubmit = [self = shared_from_this(), retry] {
        // Runs on the timer's thread and may be refused by the writer even though the timer took
        // it; nothing has been stored then, so the states go back as for any earlier failure.
        if (self->env_->post_writer(self->writer_index_, [self, retry] { self->WriteDeletedMetas(retry + 1); })) return;
        self->RestoreStates();
        self->Complete(common::Error(error::kErrorKvShutdown), "write region meta retry");
      };
      if (env_->run_after(kMetaRetryMs, std::move(resubmit))) return;
      RestoreStates();
      return Complete(common::Error(error::kErrorKvShutdown), "write region meta retry");
    }
    // The regions serve again rather than refusing all work until a restart.
    RestoreStates();
    return Complete(err, fmt::format("write {} region meta", metas.size()));
  }
  const int64_t cost = env_->now_ms() - begin;
  if (cost < kQuietCostMs) {
    TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "write {} region deleted meta cost={}ms", metas.size(), cost);
  } else {
    TLOG_INFO(slot_logger, "write {} region deleted meta cost={}ms", metas.size(), cost);
  }
  auto step = [self = shared_from_this()] {
    // Answers the caller before the clean-up is queued, so the answer doesn't wait for the index
    // to be cleared, which can take far longer than the marking.
    self->MarkDeleted();
    // The caller has its answer: a refused clean-up is only logged.
    if (!self->env_->post_writer(self->writer_index_, [self] { self->CleanupRegions(); })) {
      TLOG_WARN(slot_logger, "slot={} delete {} regions, clear regions: err={}.", self->slot_sn_, self->regions_.size(),
                common::Error(error::kErrorKvShutdown));
    }
  };
  // The metas are stored deleted: the regions stay deleting.
  if (env_->post_worker(worker_index_, std::move(step))) return;
  // The caller gets an error although the deletion is on disk. The next load of such a region
  // finds its meta deleted and ends without a replay.
  Complete(common::Error(error::kErrorKvShutdown), "mark deleted");
}

void DeleteSlotRegionTransaction::MarkDeleted() {
  TOLM_ASSERT(!regions_.empty());
  for (const std::shared_ptr<Region>& region : regions_) {
    TOLM_ASSERT(region);
    (void)region->MarkDeleted();
  }
  Complete(common::Error(), "done");
}

void DeleteSlotRegionTransaction::CleanupRegions() {
  std::shared_ptr<SlotDB> db;
  common::Error err;
  if (const int rc = env_->get_slot_db(slot_sn_, &db); rc != 0) {
    err = common::Error(rc);
  } else {
    std::vector<int64_t> sns;
    sns.reserve(regions_.size());
    for (const std::shared_ptr<Region>& region : regions_) sns.push_back(region->get_region_sn());
    // Started for each region before the index clear and regardless of how that turns out. The
    // last records go later, in SlotService::DeleteRegion.
    for (int64_t sn : sns) env_->start_delete_gc(slot_sn_, sn);
    err = db->ClearRegionDataIndex(sns);
  }
  if (!err.ok()) {
    TLOG_WARN(slot_logger, "slot={} delete {} regions, clear regions: err={}.", slot_sn_, regions_.size(), err);
  }
}

// Puts back the states SetDeleting saved, but just where the region is still deleting; one that
// has moved on since is left alone. The strong exchange is needed because there is one attempt per
// region: a weak one may fail for no reason and leave the region deleting.
void DeleteSlotRegionTransaction::RestoreStates() {
  for (size_t i = 0; i < regions_.size() && i < prior_states_.size(); ++i) {
    int32_t expected = Region::kStateDeleting;
    (void)regions_[i]->core()->state.compare_exchange_strong(expected, prior_states_[i]);
  }
}

void DeleteSlotRegionTransaction::Complete(const common::Error& err, std::string_view what) {
  TOLM_ASSERT(!regions_.empty());
  if (!err.ok()) {
    TLOG_WARN(slot_logger, "slot={} delete {} regions failed. '{}': err={}.", slot_sn_, regions_.size(), what, err);
  } else {
    TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "slot={} delete {} regions ok. cost={}ms", slot_sn_, regions_.size(), env_->now_ms() - start_ms_);
  }
  TOLM_ASSERT(complete_);
  Completion complete = std::move(complete_);
  // The same one-answer rule as in the create transaction: a second Complete would trip the
  // assertion. MarkDeleted completes with success while CleanupRegions may still have to run, so
  // the clean-up must not call this.
  complete_ = nullptr;
  complete(err);
}

// ---------------------------------------------------------- final removal

bool EraseDeletedRegion(SlotService::SubMap* map, int64_t region_sn, int32_t slot_sn, size_t worker) {
  // Either sign is enough: the state in memory, or the deleted mark of the region's meta.
  auto deleted = [](const std::shared_ptr<Region>& region) {
    return region->state() == Region::kStateDeleting || region->IsMetaDeleted();
  };
  bool present = false;
  bool is_deleted = false;
  // The lookup copies its findings into two flags so that the log can tell a region that isn't
  // there from one that is alive. An entry of another slot counts as not there.
  map->regions.find(region_sn, [&](const auto& entry) {
    // A region of another slot on the worker is not this one's to clear.
    present = entry.second->get_slot_sn() == slot_sn;
    is_deleted = present && deleted(entry.second);
  });
  if (!present) {
    TLOG_WARN(slot_logger, "clear region={}, slot={}, worker={}: region not found.", region_sn, slot_sn, worker);
    return false;
  }
  if (!is_deleted) {
    TLOG_WARN(slot_logger, "clear region={}, slot={}, worker={}: region not deleted, kept.", region_sn, slot_sn,
              worker);
    return false;
  }
  // Slot and deletion are tested again inside the erase, because the entry may have changed since
  // the lookup above; the flags alone could remove a region they no longer describe.
  return map->regions.erase_if(
      region_sn, [&](const auto& entry) { return entry.second->get_slot_sn() == slot_sn && deleted(entry.second); });
}

}  // namespace zelbo::tolm::kv::qn::region

namespace zelbo::tolm::kv::qn {

// Removes what is left of a deleted region: its entry in the worker's map, its data index, its
// records and its place in the slot's list. It first refuses a region that is live in memory or in
// the database, then runs the map part on the worker and the database part on the calling thread,
// which may finish in either order.
void SlotService::DeleteRegion(int32_t slot_sn, int64_t region_sn, std::function<void(common::Error)> done) {
  std::shared_ptr<Slot> slot;
  if (GetSlot(slot_sn, &slot) != 0) {
    TLOG_WARN(slot_logger, "clear region={}, slot={}: slot not found.", region_sn, slot_sn);
    done(common::Error(error::kErrorSSSlotNotFound));
    return;
  }
  // A report naming a live region must not unload it nor drop its records.
  bool live = false;
  size_t worker = 0;
  const bool has_worker = GetSlotIoWorker(slot_sn, &worker);
  if (has_worker) {
    GetIoWorkerSubMap(worker)->regions.find(region_sn, [&live, slot_sn](const auto& entry) {
      live = entry.second->get_slot_sn() == slot_sn && entry.second->state() != region::Region::kStateDeleting &&
             !entry.second->IsMetaDeleted();
    });
  }
  slotdbpb::RegionMeta stored;
  // Looked at when memory doesn't show the region as live, for instance because it isn't loaded. A
  // record that reads well and lacks the deleted mark makes it live; a failed read leaves it not
  // live, and the removal goes on.
  if (!live && slot->db->ReadRegionMeta(region_sn, &stored).ok()) {
    live = !(stored.has_deleted() && stored.deleted().deleted());
  }
  if (live) {
    TLOG_WARN(slot_logger, "clear region={}, slot={}: region not deleted, kept.", region_sn, slot_sn);
    done(common::Error(error::kErrorKvInvalidParameters));
    return;
  }
  // Answered once the region is gone from the worker's map (lookups and
  // region listings) and from the slot's list, whichever goes last: a caller
  // that lists or looks up right after the answer must not find it.
  // The log line says the same: the region is gone.
  struct Removal {
    void Finish() {
      // fetch_sub returns the value before the subtraction: the first part to finish sees 2 and
      // leaves, the second sees 1 and answers. Acquire-release ordering makes err, written by the
      // database part, visible when the worker's part is the one that answers.
      if (left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      if (err.ok()) TLOG_INFO(slot_logger, "delete region={}, slot={}: worker={}", region_sn, slot_sn, worker);
      done(err);
    }
    std::function<void(common::Error)> done;
    int64_t region_sn;
    int32_t slot_sn;
    size_t worker;
    common::Error err;  // written by the database part before its Finish
    std::atomic<int> left{2};
  };
  auto removal = std::make_shared<Removal>();
  removal->done = std::move(done);
  removal->region_sn = region_sn;
  removal->slot_sn = slot_sn;
  removal->worker = worker;
  if (has_worker) {
    SubMap* map = GetIoWorkerSubMap(worker);
    if (!Post(worker, [map, region_sn, slot_sn, worker, removal] {
          (void)region::EraseDeletedRegion(map, region_sn, slot_sn, worker);
          removal->Finish();
        })) {
      // Stopping: nothing is cleared, so a later retry clears everything.
      TLOG_WARN(slot_logger, "clear region={}, slot={}: worker={} refused the removal.", region_sn, slot_sn, worker);
      // Called directly, not through Finish: neither part has run or will run, so the counter
      // stays at 2 and can't produce a second answer.
      removal->done(common::Error(error::kErrorKvShutdown));
      return;
    }
  } else {
    // A slot without a worker has no map to clear, so that half is counted as done and the
    // database part below gives the answer.
    removal->Finish();
  }
  // A failed index clear is answered: the region's records stay, so the GC
  // client's retry clears both. Clearing the records alone would leave index
  // entries that a later region of this number would read as its own.
  common::Error err = slot->db->ClearDataIndex(region_sn);
  if (!err.ok()) {
    TLOG_WARN(slot_logger, "clear region={}, slot={}: delete index from db err={}", region_sn, slot_sn, err);
  } else {
    err = slot->db->ClearRegion(region_sn);
    if (err.ok()) {
      // Dropped from the slot's list after both clears have succeeded. If one fails, the region
      // stays listed and its error is answered, while the worker's map entry may already be gone;
      // a retry passes the checks above as the stored meta still says deleted.
      slot->regions.erase(region_sn);
    } else {
      TLOG_WARN(slot_logger, "clear region={}, slot={}: delete from db err={}", region_sn, slot_sn, err);
    }
  }
  // Has to come before Finish: once the counter drops, the worker's part may read err and answer
  // with it.
  removal->err = std::move(err);
  removal->Finish();
}

}  // namespace zelbo::tolm::kv::qn
