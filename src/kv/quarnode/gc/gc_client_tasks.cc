// The GC stream's data tasks: block-index changes on the slot's I/O worker,
// GC record writes and slot-database flushes on the executors. Each task's
// answer goes through its own GcTaskAnswer, so it is sent once.
#include <utility>

#include "kv/quarnode/gc/gc_client.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::gc {

namespace {

// Eleven seconds in nanoseconds, added to NowNs() in WaitForFlush to give ExecuteAt an absolute
// time. Any successful flush in the meantime can run the queued notification, so an answer may
// come sooner than this.
constexpr int64_t kFlushDelayNs = 11'000'000'000;

// Converts element by element, keeping order and duplicates. The wire type is signed and the ids
// are unsigned, so the bits carry over: -1 would become 2^64 - 1.
std::vector<uint64_t> ToIds(const google::protobuf::RepeatedField<int64_t>& ids) {
  return std::vector<uint64_t>(ids.begin(), ids.end());
}

// Answers with the completion's code from the general executor.
std::function<void(const common::Error&)> AnswerOnExecutor(std::shared_ptr<const GcJobEnv> env,
                                                           std::shared_ptr<GcTaskAnswer> answer) {
  // The callback owns both env and answer, so it can run after the handler that made it has
  // returned. It stays copyable, which the callers need: one copy goes into the queued task and
  // one is kept for a refused post.
  return [env = std::move(env), answer = std::move(answer)](const common::Error& err) {
    const int code = err.Code();
    // The inner lambda copies answer instead of moving it, because the fallback still needs it
    // when Execute refuses. In that case the code is sent from the calling thread.
    if (!env->Execute([answer, code] { answer->Send(code); })) answer->Send(code);
  };
}

// Looks the region up for a data-index routine; null after `fail` ran.
std::shared_ptr<region::Region> FindRegion(const GcJobEnv& env, int32_t slot_sn, int64_t region_sn, const char* what,
                                           const std::function<void(const common::Error&)>& fail) {
  // This local reference keeps the service alive for the whole lookup.
  std::shared_ptr<SlotService> slots = env.Slots();
  if (slots == nullptr) {
    fail(common::Error(error::kErrorSSSlotNotFound));
    return nullptr;
  }
  std::shared_ptr<region::Region> region;
  // GetRegion takes the region before the slot, the reverse of this function's own parameters.
  // Both are integers, so a swapped call would still compile.
  const int ret = slots->GetRegion(region_sn, slot_sn, &region);
  if (ret != 0) {
    // The caller's text lands between region and code, so region 7, " err=" and code 5 log as
    // "region=7 err=5". It has no effect on the result.
    TLOG_ERROR(slot_logger, "get region={}{}{}", region_sn, what, ret);
    fail(common::Error(ret));
    return nullptr;
  }
  TOLM_ASSERT(region);
  // A region can be found and still have no index. Callers use the returned region for index
  // changes at once, so this case is refused here with its own code.
  if (region->region_index() == nullptr) {
    TLOG_ERROR(slot_logger, "region={} has no index", region_sn);
    fail(common::Error(error::kErrorSSRegionNotReady));
    return nullptr;
  }
  return region;
}

// Set at all (an expired one included): it then shares an owner.
bool Bound(const std::weak_ptr<region::Region>& job_region) {
  // owner_before compares control blocks, not whether the object is alive. An expired pointer
  // therefore still differs from this empty one, while expired() would report true for both and
  // lose the distinction.
  const std::weak_ptr<region::Region> unset;
  return job_region.owner_before(unset) || unset.owner_before(job_region);
}

// A job whose slot was closed and reopened since its version raise (the
// slot serves the region through another object, or none): the region it
// read is closed, its recovery count means nothing on the new object, and
// its GC records went to the closed database. True after `fail` ran.
bool RefuseReopened(const char* what, int64_t region_sn, const std::weak_ptr<region::Region>& job_region,
                    const std::shared_ptr<region::Region>& region,
                    const std::function<void(const common::Error&)>& fail) {
  // A job with no region recorded has nothing to compare against, so it passes whatever the slot
  // serves now.
  if (!Bound(job_region)) return false;
  const std::weak_ptr<region::Region> now = region;
  // Neither pointer ordering before the other means they share one control block, hence one
  // object. Comparing addresses would not do: a new region could be placed where a freed one was,
  // but the weak reference keeps its control block from being reused. A null region falls through
  // to the refusal.
  if (region != nullptr && !job_region.owner_before(now) && !now.owner_before(job_region)) return false;
  TLOG_WARN(slot_logger, "region={}: gc {} refused, the slot was reopened since the job started", region_sn, what);
  fail(common::Error(error::kErrorSSRegionClosed));
  return true;
}

// The same, off the region's worker: looks the region up first.
bool RefuseReopened(const GcJobEnv& env, const char* what, int32_t slot_sn, int64_t region_sn,
                    const std::weak_ptr<region::Region>& job_region,
                    const std::function<void(const common::Error&)>& fail) {
  // Checked here as well as in the overload below, which spares an unbound job the slot and region
  // lookup.
  if (!Bound(job_region)) return false;
  // Stays null when there is no slot service or the lookup finds nothing. For a bound job that
  // counts as reopened, and it is refused.
  std::shared_ptr<region::Region> region;
  std::shared_ptr<SlotService> slots = env.Slots();
  // Only the object counts: one being deleted or not ready is still set.
  if (slots != nullptr) (void)slots->GetRegion(region_sn, slot_sn, &region);
  return RefuseReopened(what, region_sn, job_region, region, fail);
}

// Queues `notify` for the next successful flush of the slot's database and
// arms the delayed flush; the answer is 13003 when the timer refuses it, and
// the flush's error when that flush fails: a database a move switched to
// read-only, then closed, never flushes again, and the GC server would wait
// out its time-out for an answer.
// A slot reopened since the job started has another database, whose flush
// says nothing of the job's writes to the closed one: -kErrorSSRegionClosed.
void WaitForFlush(const std::shared_ptr<const GcJobEnv>& env, const std::shared_ptr<GcTaskAnswer>& answer,
                  int32_t slot_sn, int64_t region_sn, const std::weak_ptr<region::Region>& job_region, bool force,
                  const char* slot_log, std::function<void(int)> notify) {
  std::shared_ptr<SlotDB> db;
  std::shared_ptr<SlotService> slots = env->Slots();
  // The lookup's own code goes to the log only. A missing service, a failed lookup and a null
  // database all get the same slot-not-found answer.
  const int ret = slots == nullptr ? -error::kErrorSSSlotNotFound : slots->GetSlotDB(slot_sn, &db);
  if (ret != 0 || db == nullptr) {
    TLOG_ERROR(slot_logger, "get {}={} failed, error={}", slot_log, slot_sn, ret);
    answer->Send(-error::kErrorSSSlotNotFound);
    return;
  }
  // Comes before the notification is queued, so a refused job leaves nothing behind in the new
  // database's queue.
  if (RefuseReopened(*env, "flush", slot_sn, region_sn, job_region,
                     [&answer](const common::Error& err) { answer->Send(err.Code()); })) {
    return;
  }
  // Queued before the timer is armed, so the flush started by that timer finds the notification in
  // place. From here on up to three paths can answer: the notification, a failed flush and a
  // refused timer. They share one GcTaskAnswer, and the first one wins.
  db->RegisterFlushNotify(region_sn, std::move(notify));
  // The callback holds db by shared pointer, so the database object outlives the delay even if the
  // slot lets go of it. When the timer fires, it passes the work to env->Flush instead of flushing
  // in place.
  const bool armed = env->ExecuteAt(env->NowNs() + kFlushDelayNs, [env, db, force, answer, slot_sn, region_sn] {
    // Forced: flush whatever the schedule; otherwise only once it is due.
    env->Flush([db, force, answer, slot_sn, region_sn] {
      // The two flags are opposites: ProcessFlushDB passes force as true and gets (true, false),
      // ProcessFlushDataIndex passes false and gets (false, true). An ok result sends nothing from
      // here, since the notification carries the success answer.
      const common::Error err = db->MaybeFlush(force, !force);
      // The notification stays queued; a later flush cannot answer twice.
      if (!err.ok() && answer->Send(err.Code())) {
        TLOG_ERROR(slot_logger, "flush slot={} for region={} failed, answered: err={}", slot_sn, region_sn, err);
      }
    });
  });
  if (!armed) {
    // Stopping: no flush is coming, so the task must not read as durable.
    TLOG_ERROR(slot_logger, "timer execute failed.ret={}", 0);
    answer->Send(error::kErrorKvShutdown);
  }
}

}  // namespace

// -------------------------------------------------------------- data index

void ModifyDataIndexRoutine(const GcJobEnv& env, int32_t slot_sn, int64_t region_sn,
                            const std::vector<gcservicepb::DataIndex>& data_index, int64_t job_recoveries,
                            const std::weak_ptr<region::Region>& job_region, std::function<void(common::Error)> done) {
  // The task may have waited in the worker's queue, so the stop state is tested again although the
  // handler tested it before posting.
  if (env.IsStopped()) {
    done(common::Error(error::kErrorKvShutdown));
    return;
  }
  // Borrows done by reference, so it may be called only while done still holds its target. The
  // last use is the reopened check; done is moved away in the final call.
  auto fail = [&done](const common::Error& err) { done(err); };
  std::shared_ptr<region::Region> region = FindRegion(env, slot_sn, region_sn, " failed, err=", fail);
  if (region == nullptr) return;
  if (RefuseReopened("index move", region_sn, job_region, region, fail)) return;
  // One relocation per entry, in request order, each pairing the new block with the old one for
  // the same lba and version.
  std::vector<region::IndexBackend::IndexRelocation> relocations;
  relocations.reserve(data_index.size());
  for (const gcservicepb::DataIndex& d : data_index) {
    if (d.block().has_chunk()) {
      const slotdbpb::RegionBlock::Chunk& c = d.block().chunk();
      TLOG_DEBUG(slot_logger, "data index: lba={}, version={}, chunk={{id: {}, lba: {}, crc32: {}, source:{}}}",
                 d.lba(), static_cast<int64_t>(d.version()), c.chunk_id(), c.chunk_lba(), c.crc32(),
                 static_cast<int>(c.source()));
    } else {
      TLOG_DEBUG(slot_logger, "data index: lba={}, version={}, block case={}", d.lba(),
                 static_cast<int64_t>(d.version()), static_cast<int>(d.block().block_case()));
    }
    relocations.emplace_back(d.lba(), static_cast<int64_t>(d.version()), d.block(), d.old_block());
  }
  // From here the region owns the answer, and this routine must not call done again. The lambda
  // only adapts the signature, as done takes its error by value.
  region->ModifyDataIndex(std::move(relocations), job_recoveries,
                          [done = std::move(done)](const common::Error& err) { done(err); });
}

// Runs on the slot's I/O worker. Here done already has the signature the checks expect, so it
// serves as their failure callback directly and is moved only in the last statement, after both
// checks have passed.
void DeleteDataIndexRoutine(const GcJobEnv& env, int32_t slot_sn, int64_t region_sn,
                            std::multimap<uint32_t, int64_t> entries, int64_t job_recoveries,
                            const std::weak_ptr<region::Region>& job_region,
                            std::function<void(const common::Error&)> done) {
  std::shared_ptr<region::Region> region = FindRegion(env, slot_sn, region_sn, " err=", done);
  if (region == nullptr) return;
  if (RefuseReopened("index drop", region_sn, job_region, region, done)) return;
  region->DeleteDataIndex(std::move(entries), job_recoveries, std::move(done));
}

// Returns -1 without answering when the environment is stopped, and 0 in the other cases,
// including failures that were answered. The outcome of the index change reaches the server
// through the answer, not through this return value.
int GcClientStreamHandler::ProcessModifyDataIndex(const gcservicepb::ModifyDataIndex& request) {
  TLOG_DEBUG(slot_logger, "pool={}, slot={}, region={}", request.pool_id(), request.slot_sn(), request.region_sn());
  const GcJobEnv& env = gc_client_->env();
  if (env.IsStopped()) return -1;
  if (RefuseForeign("modify data index", request.slot_sn(), true, request.region_sn())) return 0;
  size_t worker = 0;
  std::shared_ptr<SlotService> slots = env.Slots();
  // No GcTaskAnswer exists yet at this point, so the refusal goes straight to the stream control
  // and the handler returns before it creates one.
  if (slots == nullptr || !slots->GetSlotIoWorker(request.slot_sn(), &worker)) {
    stream_ctl_->GcTaskResponse(-error::kErrorSSSlotNotFound, false, false);
    return 0;
  }
  // Copied out of the request because the task runs later, when the reference passed in may no
  // longer be valid.
  std::vector<gcservicepb::DataIndex> entries(request.data_index().begin(), request.data_index().end());
  auto answer = std::make_shared<GcTaskAnswer>(stream_ctl_);
  auto done = AnswerOnExecutor(gc_client_->env_ptr(), answer);
  // The recovery count and the job's region are read now, while queuing, and not when the worker
  // gets to the task. A slot reopened while the task waits is therefore still noticed by the
  // routine's comparison.
  const bool posted = env.Schedule(
      worker,
      [env_ptr = gc_client_->env_ptr(), slot_sn = request.slot_sn(), region_sn = request.region_sn(),
       entries = std::move(entries), recoveries = stream_ctl_->job_recoveries(), job_region = stream_ctl_->job_region(),
       done] { ModifyDataIndexRoutine(*env_ptr, slot_sn, region_sn, entries, recoveries, job_region, done); });
  // A refused task will not run, so the answer must come from here. This works because the lambda
  // took a copy of done, and both copies lead to the same answer.
  if (!posted) done(common::Error(error::kErrorKvShutdown));
  return 0;
}

int GcClientStreamHandler::HandleDeleteDataIndex(const gcservicepb::DeleteDataIndex& request) {
  TLOG_DEBUG(slot_logger, "pool={}, slot={}, region={}, delete index count={}.", request.pool_id(), request.slot_sn(),
             request.region_sn(), request.data_index_size());
  const GcJobEnv& env = gc_client_->env();
  if (env.IsStopped()) return -1;
  if (RefuseForeign("delete data index", request.slot_sn(), true, request.region_sn())) return 0;
  size_t worker = 0;
  std::shared_ptr<SlotService> slots = env.Slots();
  if (slots == nullptr || !slots->GetSlotIoWorker(request.slot_sn(), &worker)) {
    stream_ctl_->GcTaskResponse(-error::kErrorSSSlotNotFound, false, false);
    return 0;
  }
  // A multimap keeps several versions of one lba: lba 8 at versions 3 and 5 gives two entries,
  // where a plain map would drop the second. Exact duplicates are kept too.
  std::multimap<uint32_t, int64_t> entries;
  for (const gcservicepb::DataIndex& d : request.data_index()) {
    entries.emplace(d.lba(), static_cast<int64_t>(d.version()));
  }
  TLOG_LIMIT(slot_logger, info, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
             "pool={}, slot={}, region={}, transfer delete index to map: size={}", request.pool_id(), request.slot_sn(),
             request.region_sn(), entries.size());
  auto answer = std::make_shared<GcTaskAnswer>(stream_ctl_);
  auto done = AnswerOnExecutor(gc_client_->env_ptr(), answer);
  // As with index moves, the job's identity is captured at queuing time and done is copied, so the
  // line after can still answer if the worker refuses the task.
  const bool posted = env.Schedule(
      worker,
      [env_ptr = gc_client_->env_ptr(), slot_sn = request.slot_sn(), region_sn = request.region_sn(),
       entries = std::move(entries), recoveries = stream_ctl_->job_recoveries(), job_region = stream_ctl_->job_region(),
       done] { DeleteDataIndexRoutine(*env_ptr, slot_sn, region_sn, entries, recoveries, job_region, done); });
  if (!posted) done(common::Error(error::kErrorKvShutdown));
  return 0;
}

// Works in two stages on the executor: first the GC records are written, then, only if data was
// moved, the answer waits for a flush of the slot's database. The progress figures are updated
// here, before the job is queued.
int GcClientStreamHandler::ProcessFlushDataIndex(const gcservicepb::FlushDataIndex& request) {
  TLOG_INFO(slot_logger, " pool id: {} slot sn: {} region sn: {}", request.pool_id(), request.slot_sn(),
            request.region_sn());
  if (RefuseForeign("flush data index", request.slot_sn(), true, request.region_sn())) return 0;
  stream_ctl_->NoteCollectedChunks(request.delete_chunk_list_size());
  // There may be no progress record. The update is then skipped here, and the job skips
  // WriteGcInfo as well.
  if (gc_info_) {
    gc_info_->UpdateCurInfo(request.moved_data_num2hot(), request.moved_data_num2warm(), request.moved_data_num2cold(),
                            gcservicepb::JobStatusReport::kStatusDone);
  }
  std::vector<uint64_t> chunk_ids = ToIds(request.chunk_list());
  std::vector<uint64_t> delete_ids = ToIds(request.delete_chunk_list());
  std::vector<int32_t> chunk_sn(request.chunk_sn().begin(), request.chunk_sn().end());
  // Summed wide: the counts come from the peer.
  const bool data_moved = static_cast<int64_t>(request.moved_data_num2hot()) + request.moved_data_num2warm() +
                              request.moved_data_num2cold() >
                          0;
  const GcJobEnv& env = gc_client_->env();
  if (env.IsStopped()) return -1;
  auto answer = std::make_shared<GcTaskAnswer>(stream_ctl_);
  // The job captures copies and shared pointers but not the handler itself, so it does not depend
  // on the handler still existing when it runs.
  auto job = [env_ptr = gc_client_->env_ptr(), info = gc_info_, db = gc_db_, answer, region_sn = request.region_sn(),
              slot_sn = request.slot_sn(), chunk_ids = std::move(chunk_ids), delete_ids = std::move(delete_ids),
              chunk_sn = std::move(chunk_sn), data_moved, job_region = stream_ctl_->job_region()] {
    // The records name the chunks to free: none once the index they stand
    // for may be another database's.
    if (RefuseReopened(*env_ptr, "index flush", slot_sn, region_sn, job_region,
                       [&answer](const common::Error& err) { answer->Send(err.Code()); })) {
      return;
    }
    if (info) {
      slotserverpb::GcInfo cur;
      // Takes a snapshot when the job runs, so it can already include updates made after this
      // request was queued.
      info->GetCurInfo(&cur);
      const int r = db->WriteGcInfo(region_sn, cur);
      // A failed progress write is only logged and the job goes on. A failed chunk list write
      // below ends the job with an error answer.
      if (r != 0) TLOG_ERROR(slot_logger, "WriteGcInfo failed, error code:{}", r);
    }
    const int r = db->WriteGcLastChunkList(region_sn, chunk_ids, delete_ids, chunk_sn);
    if (r != 0) {
      TLOG_ERROR(slot_logger, "WriteGcLastChunkList failed, error code:{}", r);
      answer->Send(r);
      return;
    }
    // With moved counts of 0, 0 and 0 there is no index change to wait for, so success is sent as
    // soon as the records are written. A single moved block, as in 0, 1 and 0, takes the flush
    // path instead.
    if (!data_moved) {
      answer->Send(0);
      return;
    }
    // Passes false for force, so the delayed attempt flushes only if the schedule says it is due.
    // If it is not, the notification stays queued for a later successful flush.
    WaitForFlush(env_ptr, answer, slot_sn, region_sn, job_region, false, "index", [answer](int result) {
      if (result != 0) TLOG_ERROR(slot_logger, "Flush data index failed, error = {}", result);
      // The notification can run long after the request, when the stream control may be gone.
      // There is then nobody to answer, so only a log line is left.
      if (answer->ctl() == nullptr) {
        TLOG_ERROR(slot_logger, "This gc task maybe closed");
        return;
      }
      // Send reports whether this call delivered the answer. It is false if a failed flush
      // answered earlier, and the success line is then not logged.
      if (answer->Send(result)) TLOG_INFO(slot_logger, "Flush data index response");
    });
  };
  // Moving the job does not take answer away, since the capture was a copy. Unlike the index
  // handlers, a refusal here is both answered and returned as an error code.
  if (!env.Execute(std::move(job))) {
    TLOG_ERROR(slot_logger, "Execute failed,ret:{}", 0);
    answer->Send(error::kErrorKvShutdown);
    return error::kErrorKvShutdown;
  }
  return 0;
}

// -------------------------------------------------------- chunk lists, DB

int GcClientStreamHandler::ProcessModifyChunkList(const gcservicepb::ModifyChunkList& request) {
  TLOG_INFO(slot_logger, "region:{}", request.region_sn());
  const GcJobEnv& env = gc_client_->env();
  if (env.IsStopped()) return -1;
  // Only the region is passed to this check; 0 and false fill the places where the index and flush
  // handlers pass their slot number and true.
  if (RefuseForeign("modify chunk list", 0, false, request.region_sn())) return 0;
  auto answer = std::make_shared<GcTaskAnswer>(stream_ctl_);
  // Copies the whole request, since the job outlives the reference. With no captured handler, the
  // ProcessGcChunkList call inside compiles only because that method is static, and it must stay
  // so.
  auto job = [request, db = gc_db_, answer] {
    // Tested on the executor, so the handler has usually returned 0 by then and an unsupported
    // category shows up only in the answer.
    if (request.chunk_list().category() != gcservicepb::ChunkList::kCategoryGC) {
      TLOG_ERROR(slot_logger, "not find category case:{}", static_cast<int>(request.chunk_list().category()));
      answer->Send(error::kErrorKvParseMessageFailed);
      return;
    }
    ProcessGcChunkList(request, db, answer);
  };
  if (!env.Execute(std::move(job))) {
    TLOG_ERROR(slot_logger, "Execute failed");
    answer->Send(error::kErrorKvShutdown);
    return error::kErrorKvShutdown;
  }
  return 0;
}

// Each path through here sends exactly one answer: the append path inside
// ProcessRecordGcChunkList, any other operation below. The job ignores the returned code, so an
// operation added here must send its own answer.
int GcClientStreamHandler::ProcessGcChunkList(const gcservicepb::ModifyChunkList& request,
                                              const std::shared_ptr<GcDB>& gc_db,
                                              const std::shared_ptr<GcTaskAnswer>& answer) {
  TLOG_INFO(slot_logger, "region:{}", request.region_sn());
  TLOG_INFO(slot_logger, "operate:{}", static_cast<int>(request.chunk_list().operate()));
  if (request.chunk_list().operate() == gcservicepb::ChunkList::kOperationAppend) {
    return ProcessRecordGcChunkList(request, gc_db, answer);
  }
  TLOG_ERROR(slot_logger, "not find CategoryGC operate case:{}", static_cast<int>(request.chunk_list().operate()));
  answer->Send(error::kErrorKvParseMessageFailed);
  return error::kErrorKvParseMessageFailed;
}

int GcClientStreamHandler::ProcessRecordGcChunkList(const gcservicepb::ModifyChunkList& request,
                                                    const std::shared_ptr<GcDB>& gc_db,
                                                    const std::shared_ptr<GcTaskAnswer>& answer) {
  const std::vector<uint64_t> ids(request.chunk_list().chunk_id().begin(), request.chunk_list().chunk_id().end());
  TLOG_INFO(slot_logger, "region:{}", request.region_sn());
  // Runs synchronously, and its code is the answer whether it succeeded or not. No flush of the
  // slot's database is awaited on this path.
  const int r = gc_db->AppendGcChunkList(request.region_sn(), ids);
  if (r != 0) TLOG_ERROR(slot_logger, "append gc chunk list failed,error code:{}", r);
  answer->Send(r);
  return r;
}

int GcClientStreamHandler::ProcessUpdateDelChunkLegacy(const gcservicepb::UpdateDelchunkLegacy& request) {
  std::vector<uint64_t> ids = ToIds(request.chunk_list());
  TLOG_INFO(slot_logger, " pool id: {} slot: {} region: {}delete chunk size={}", request.pool_id(), request.slot_sn(),
            request.region_sn(), ids.size());
  const GcJobEnv& env = gc_client_->env();
  if (env.IsStopped()) return -1;
  if (RefuseForeign("update delete chunk legacy", 0, false, request.region_sn())) return 0;
  auto answer = std::make_shared<GcTaskAnswer>(stream_ctl_);
  // The lambda is mutable because it moves its id list into the write. It is good for one run: a
  // second would find the list moved from.
  auto job = [db = gc_db_, answer, region_sn = request.region_sn(), ids = std::move(ids)]() mutable {
    const int r = db->WriteDelChunkLegacy(region_sn, std::move(ids));
    if (r != 0) TLOG_ERROR(slot_logger, "Write delete chunk legacy failed, error code:{}", r);
    answer->Send(r);
  };
  // The ids have gone into the job by now, but the shared answer is still held here, so a refused
  // job can be answered.
  if (!env.Execute(std::move(job))) {
    TLOG_ERROR(slot_logger, "Execute failed,ret:{}", 0);
    answer->Send(error::kErrorKvShutdown);
    return error::kErrorKvShutdown;
  }
  return 0;
}

// Writes no GC records of its own. It only asks for the slot's database to be flushed and answers
// once that has succeeded or failed, with task_id carried along just for the logs.
int GcClientStreamHandler::ProcessFlushDB(const gcservicepb::FlushDb& request) {
  TLOG_INFO(slot_logger, " pool id: {} slot sn: {} region sn: {} task_id: {}", request.pool_id(), request.slot_sn(),
            request.region_sn(), request.task_id());
  const GcJobEnv& env = gc_client_->env();
  if (env.IsStopped()) return -1;
  if (RefuseForeign("flush db", request.slot_sn(), true, request.region_sn())) return 0;
  auto answer = std::make_shared<GcTaskAnswer>(stream_ctl_);
  auto job = [env_ptr = gc_client_->env_ptr(), answer, region_sn = request.region_sn(), slot_sn = request.slot_sn(),
              task_id = request.task_id(), job_region = stream_ctl_->job_region()] {
    // Passes true for force, so the delayed attempt flushes even if no flush is due. The flush
    // still waits out the same delay, as force changes the flags and not the timing.
    WaitForFlush(env_ptr, answer, slot_sn, region_sn, job_region, true, "slotdb index",
                 [answer, region_sn, task_id](int result) {
                   if (result != 0) {
                     TLOG_ERROR(slot_logger, "Flush db failed, error={},region={},task_id={}", result, region_sn,
                                task_id);
                   }
                   // Tested before Send so that a closed stream is logged with its region and task
                   // id.
                   if (answer->ctl() == nullptr) {
                     TLOG_ERROR(slot_logger, "This gc task maybe closed. region={},task_id={}", region_sn, task_id);
                     return;
                   }
                   if (answer->Send(result)) {
                     TLOG_INFO(slot_logger, "Flush data index response.region={},task_id={}", region_sn, task_id);
                   }
                 });
  };
  // WaitForFlush has not run in this case, so no notification is queued and no timer is armed.
  // This answer is the only one the task gets.
  if (!env.Execute(std::move(job))) {
    TLOG_ERROR(slot_logger, "Execute failed,ret:{}", 0);
    answer->Send(error::kErrorKvShutdown);
    return error::kErrorKvShutdown;
  }
  return 0;
}

}  // namespace zelbo::tolm::kv::qn::gc
