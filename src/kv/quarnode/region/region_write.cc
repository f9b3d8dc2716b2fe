// Region write path: admission (checks, versions, the master version query,
// stall, rate and chunk limits) and execution (ordering in the write buffer,
// the data object, completion, apply LSN and indexing).
#include <utility>

#include "common/block_size.h"
#include "common/log_limit.h"
#include "common/perf_clock/perf_clock.h"
#include "common/sysutils.h"
#include "common/thread_pool/pool.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/ratelimit/ratelimit.h"
#include "kv/quarnode/region/consistent_lsn.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/region/region_io.h"
#include "kv/quarnode/region/util.h"
#include "kv/quarnode/region/write_buffer.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

namespace {

constexpr int64_t kBlock = common::BLOCK_SIZE;
// written_.length and the data object's lengths are 32-bit.
constexpr int64_t kMaxWriteSpan = (int64_t{1} << 32) - kBlock;
constexpr int64_t kNsPerMs = 1000000;

common::PerfLogger* WriteLogger(const std::shared_ptr<perf::SlotCounters>& counters) {
  return counters && counters->write_logger.enabled() ? &counters->write_logger : nullptr;
}

int64_t Now() { return static_cast<int64_t>(common::PerfClock::FioNow()); }

// The blocks a write touches, from its first byte's block to its last's.
int64_t BlockSpan(int64_t offset, int64_t length) {
  return TOLM_ALIGN_UP(offset + length, kBlock) - TOLM_ALIGN_DOWN(offset, kBlock);
}

}  // namespace

// --------------------------------------------------------------- admission

void Region::Write(WriteIO* io) {
  const int code = CheckWriteIO(io);
  if (code == 0) {
    WriteChecked(io);
    return;
  }
  if (code == -error::kErrorSSWriteVersionGrowthTooLarge && VerifyMasterVersion(io)) return;
  io->Commit(code);
}

int Region::CheckWriteIO(WriteIO* io) {
  if (io->version_ < 0) return -error::kErrorKvInvalidParameters;
  if (io->offset_ < 0) return -error::kErrorKvInvalidParameters;
  if (io->length_ <= 0) return -error::kErrorSSWriteZeroLength;
  if (io->type_ != kTypeDiscard) {
    io->check_value();
    if (io->slice_.offset() % kSector != 0) return -error::kErrorSSOffsetUnaligned;
    if (io->slice_.offset_end() % kSector != 0) return -error::kErrorSSLengthUnaligned;
  }
  const int s = state();
  if (s != kStateReady) return s == kStateClosed ? -error::kErrorSSRegionClosed : -error::kErrorSSRegionNotReady;
  // A move froze the slot's database: the log would take the write while its
  // index could never be stored here. The code sends the client to the new
  // owner at once.
  if (const RegionIndex* index = region_index(); index != nullptr && !index->backend()->TakesWrites()) {
    return -error::kErrorSSSlotInEmigration;
  }
  const int64_t region_size = util::AddressableSize(get_region_size());
  TOLM_ASSERT(region_size > 0);
  if (io->offset_ >= region_size) return -error::kErrorSSOffsetOutOfRange;
  // Compared as a remainder: a huge length cannot wrap the sum.
  if (io->length_ > region_size - io->offset_) return -error::kErrorSSLengthOutOfRange;
  if (BlockSpan(io->offset_, io->length_) > kMaxWriteSpan) return -error::kErrorKvInvalidParameters;
  return CheckWriteVersion(io);
}

int Region::CheckWriteVersion(WriteIO* io) {
  // A recovery flushes the write cache and rewrites the stored index back to
  // its version: a write taken before it answered would land after its flush
  // and outlive it, or meet its rewrite.
  if (recoveries_running_ > 0) return -error::kErrorSSRegionUpdatingVersion;
  const int64_t current = get_version();
  const int64_t version = io->version_;
  if (version < current) {
    io->version_ = current;
    return -error::kErrorSSWriteVersionEarlier;
  }
  // A rollback job writes every block again at its new version: a write
  // taken there before the job ends would be undone, and one above it would
  // sit on a half-written image and, once flushed, fail the job when a
  // restart runs it again (the stored version then passes its new one).
  const RegionIndex* index = region_index();
  // Until a starting rollback's record is stored the region is still at
  // its old version: every write waits for the raise.
  if (index != nullptr && (index->RollbackStarting() || index->RollbackHoldsVersion(version)))
    return -error::kErrorSSRollbackInProgress;
  if (version == current) return 0;
  const int64_t increase = LiveSettings::Get().qn_region_version_reasonable_increase;
  if (version - current > increase) return -error::kErrorSSWriteVersionGrowthTooLarge;
  // The region takes the version once the write is admitted (WriteChecked).
  return 0;
}

void Region::TakeWriteVersion(const WriteIO& io) {
  const int64_t current = core_->version;
  if (io.version_ <= current) return;
  UpdateVersion(io.version_);
  TLOG_LIMIT(slot_logger, info, 1, 1, "slot={} region={} offset={} version={}, current_version={}: new version={}.",
             get_slot_sn(), get_region_sn(), io.slice_.offset(), io.version_, current, io.version_);
}

bool Region::VerifyMasterVersion(WriteIO* io) {
  if (!version_waiters_.empty()) {
    version_waiters_.push_back(io);
    return true;
  }
  const int64_t now = env_->now_us();
  if (now - last_master_query_us_ < 1000) return false;
  last_master_query_us_ = now;
  version_waiters_.push_back(io);
  const int64_t current = get_version();
  const int tid = common::sysutils::GetTid();
  TLOG_LIMIT(slot_logger, warning, 10, 1,
             "[{}] <{}> slot={} region={} offset={} version={}, current_version={}: version difference out of "
             "reasonable range. query master...",
             tid, worker_key_, get_slot_sn(), get_region_sn(), io->offset_, io->version_, current);
  const uint64_t query = ++master_query_seq_;
  std::weak_ptr<Region> weak = weak_from_this();
  const uint64_t worker_key = worker_key_;

  // Without a master connection the query never answers: the deadline
  // answers the parked writes instead.
  const int64_t deadline_ms = master_query_deadline_ms_;
  const bool armed = env_->run_after(deadline_ms, [weak, worker_key, query] {
    PostOrRun(worker_key, [weak, query] {
      if (std::shared_ptr<Region> self = weak.lock()) self->ExpireMasterVersionQuery(query);
    });
  });
  if (!armed) {
    TLOG_LIMIT(slot_logger, warning, 10, 1, "region={}: no timer for the master query deadline", get_region_sn());
  }

  auto reply = [weak, worker_key, query, tid, slot_sn = get_slot_sn(), region_sn = get_region_sn(), current](
                   common::Error err, int64_t master_version) {
    if (!err.ok()) {
      TLOG_WARN(slot_logger, "[{}] <{}> slot={} region={} current_version={}: query master failed: err={}", tid,
                worker_key, slot_sn, region_sn, current, err);
      master_version = -1;
    } else {
      TLOG_INFO(slot_logger, "slot={} region={} current_version={}: master_version={}.", slot_sn, region_sn, current,
                master_version);
    }
    PostOrRun(worker_key, [weak, query, master_version] {
      if (std::shared_ptr<Region> self = weak.lock()) self->HandleMasterVersionReply(query, master_version);
    });
  };
  std::shared_ptr<const RegionEnv> env = env_;
  auto task = [env, region_sn = get_region_sn(), reply]() mutable {
    env->query_region_version(region_sn, std::move(reply));
  };
  // The index's slot I/O pool; without one the query runs here.
  const RegionIndex* index = region_index();
  common::threadpool::Pool* slot_io = index != nullptr ? index->threads().slot_io : nullptr;
  if (common::threadpool::SubmitAsync(slot_io, task) != 0) task();
  return true;
}

void Region::HandleMasterVersionReply(uint64_t query, int64_t master_version) {
  UpdateVersion(master_version);
  // The deadline answered this query's writes already, or a newer query
  // holds the parked ones.
  if (query != master_query_seq_ || version_waiters_.empty()) return;
  last_master_query_us_ = env_->now_us();
  std::vector<WriteIO*> parked = std::exchange(version_waiters_, {});
  for (WriteIO* io : parked) {
    // The region may have been closed or marked deleted meanwhile.
    const int s = state();
    if (s != kStateReady) {
      io->Commit(s == kStateClosed ? -error::kErrorSSRegionClosed : -error::kErrorSSRegionNotReady);
      continue;
    }
    const int code = CheckWriteVersion(io);
    if (code != 0) {
      io->Commit(code);
    } else {
      WriteChecked(io);
    }
  }
}

void Region::ExpireMasterVersionQuery(uint64_t query) {
  if (query != master_query_seq_ || version_waiters_.empty()) return;
  TLOG_WARN(slot_logger, "slot={} region={}: master version query timed out, {} writes refused", get_slot_sn(),
            get_region_sn(), version_waiters_.size());
  last_master_query_us_ = env_->now_us();
  std::vector<WriteIO*> parked = std::exchange(version_waiters_, {});
  for (WriteIO* io : parked) io->Commit(-error::kErrorSSWriteVersionGrowthTooLarge);
}

int Region::CheckRateLimit(WriteIO* io) {
  const int64_t blocks = BlockSpan(io->slice_.offset(), io->slice_.offset_end() - io->slice_.offset()) / kBlock;
  int64_t rate = 0;
  if (!ratelimit::IsWriteRateLimit(static_cast<uint64_t>(blocks), &rate)) return 0;
  TLOG_LIMIT(slot_logger, info, 60, 1, "rate limit: region={} global_rate={} lba_count={}", get_region_sn(), rate,
             blocks);
  return -error::kErrorSSWriteRateLimit;
}

void Region::WriteChecked(WriteIO* io) {
  const bool discard = io->type_ == kTypeDiscard;
  if (discard && GetDiscardAlignedOffset(io->offset_) >= GetDiscardAlignedEnd(io->offset_, io->length_)) {
    io->Commit(0);  // no whole block: nothing to discard
    return;
  }
  TOLM_ASSERT(core_->index);
  if (core_->index->IsWriteCacheStall()) {
    io->Commit(-error::kErrorSSWriteStall);
    return;
  }
  if (!discard) {
    int code = CheckRateLimit(io);
    if (code == 0) code = CheckChunkAmount();
    if (code != 0) {
      io->Commit(code);
      return;
    }
  }
  // Only a write that goes to the log moves the version: a refused one
  // stored nothing that a restart would find it in.
  TakeWriteVersion(*io);
  int64_t start = 0;
  if (common::PerfLogger* logger = WriteLogger(slot_counters_)) {
    logger->Begin(0);
    start = static_cast<int64_t>(common::PerfClock::FioNow());
  }
  io->start_time_ = start > 0 ? start : Now();
  ++inflight_io_;
  if (normal_gc_) normal_gc_->IncreaseInflightIO(io->version_);
  TOLM_ASSERT(get_region_size() > 0);
  TOLM_ASSERT(unaligned_wbuf_);
  aligned::WriteOp* op = unaligned_wbuf_->NewOp(io);
  if (op != nullptr) {
    DoWriteOp(op);
  } else {
    TLOG_DEBUG(slot_logger, "slot={} region={} null op", get_slot_sn(), get_region_sn());
  }
}

const std::shared_ptr<CheckRegionChunkAmount>& Region::GetCheckChunkAmount() {
  if (!chunk_amount_)
    chunk_amount_ = std::make_shared<CheckRegionChunkAmount>(get_slot_sn(), get_region_sn(), core_->index);
  return chunk_amount_;
}

int Region::CheckChunkAmount() { return GetCheckChunkAmount()->Estimate(); }

void Region::StartQueryChunkAmount(std::function<void(int, const RegionChunkAmount&)> callback) {
  const int64_t interval = LiveSettings::Get().ss_region_chunk_check_interval_sec;
  GetCheckChunkAmount()->MaybeStartQuery(static_cast<int>(interval), std::move(callback));
}

void Region::ResetChunkAmount() {
  if (chunk_amount_) chunk_amount_->Reset();
}

// --------------------------------------------------------------- execution

void Region::DoWriteOp(aligned::WriteOp* op) {
  TOLM_ASSERT(op);
  TOLM_ASSERT(op->wsn() > 0);
  WriteIO* io = op->io();
  TOLM_ASSERT(io);
  const int64_t elapsed = Now() - io->start_time_;
  if (elapsed > 999999999) {
    TLOG_LIMIT(slot_logger, warning, 10, 1, "slow unaligned queue {} ms: region={} version={} offset={} length={}.",
               elapsed / kNsPerMs, get_region_sn(), io->version_, io->offset_, io->length_);
  }
  if (io->type_ == kTypeDiscard) {
    DoDiscardIO(op, io);
  } else if (op->state() == aligned::kOpReady) {
    DoWriteAlignedIO(op, io);
  } else {
    DoWriteUnalignedIO(op, io);
  }
}

object::Object::WriteDone Region::ObjectDone(std::weak_ptr<Region> weak, WriteIO* io, int64_t wsn) {
  io->region_step_.region = std::move(weak);
  io->region_step_.wsn = wsn;
  return [io](object::DataLocation&& location, int64_t lsn, int result) {
    std::shared_ptr<Region> self = io->region_step_.region.lock();
    io->region_step_.region.reset();
    if (!self) {
      io->Commit(result);
      return;
    }
    io->written_ = std::move(location);
    self->HandleWriteDone(io, result, lsn, io->region_step_.wsn);
  };
}

void Region::DoWriteAlignedIO(aligned::WriteOp* op, WriteIO* io) {
  if (!op->is_aligned()) {
    // The padded op: the request's bytes completed to whole blocks (shared).
    io->slice_ = common::OffsetSlice(op->aligned_offset(), op->aligned_data());
  }
  const int64_t wsn = op->wsn();
  TLOG_DEBUG(slot_logger, "slot={} region={} io={} wsn={} priority={} version={}", get_slot_sn(), get_region_sn(),
             static_cast<const void*>(io), wsn, io->priority_, io->version_);
  TOLM_ASSERT(core_->object);
  core_->object->Write(io, io->priority_, io->version_, io->slice_, ObjectDone(weak_from_this(), io, wsn));
}

void Region::DoDiscardIO(aligned::WriteOp* op, WriteIO* io) {
  TOLM_ASSERT(op && io);
  const int64_t offset = op->aligned_offset();
  const int64_t length = op->aligned_end() - offset;
  const int64_t wsn = op->wsn();
  TLOG_DEBUG(slot_logger, "slot={} region={} io={} wsn={} priority={} version={}", get_slot_sn(), get_region_sn(),
             static_cast<const void*>(io), wsn, io->priority_, io->version_);
  TOLM_ASSERT(core_->object);
  core_->object->Discard(io->priority_, io->version_, offset, static_cast<uint32_t>(length),
                         ObjectDone(weak_from_this(), io, wsn));
}

void Region::HandleWriteDone(WriteIO* io, int result, int64_t lsn, int64_t wsn) {
  TOLM_ASSERT(io);
  common::PerfLogger* logger = WriteLogger(slot_counters_);
  if (logger != nullptr && io->start_time_ != 0) logger->Record(0, static_cast<uint64_t>(Now() - io->start_time_));
  --inflight_io_;
  if (result == 0) {
    const int64_t before = core_->clsn->GetApplyLsn();
    if (lsn <= before) {
      // Legal while nothing was applied when the first completion came:
      // that LSN became the apply LSN over the gap below it.
      TLOG_ERROR(slot_logger, "region={} wsn={}: lsn={} completed at or below the apply lsn={}", get_region_sn(), wsn,
                 lsn, before);
    }
    const int64_t apply = core_->clsn->AdvanceApplyLsn(lsn);
    const int64_t t = logger != nullptr ? Now() : 0;
    NoteWriteDuringCopy(io->written_.version, io->written_.lba, io->written_.length);
    if (io->written_.block.block_case() == slotdbpb::RegionBlock::BLOCK_NOT_SET) {
      // A write the object landed: its chunk is in the request, no message.
      const WriteIO::ObjectStep& s = io->object_step_;
      core_->index->PutDataIndex(io->written_, LayerBlock::Chunk(s.chunk_id, s.chunk_lba), apply);
    } else {
      // The index takes the block; the answer needs only lba and length.
      core_->index->PutDataIndex(std::move(io->written_), apply);
    }
    if (logger != nullptr) logger->Record(2, static_cast<uint64_t>(Now() - t));
  } else {
    core_->clsn->AdvanceApplyLsn(lsn);
  }
  const int64_t t = logger != nullptr ? Now() : 0;
  WriteClosure(io->version_, io->written_.lba, io->written_.length, io->type_ == kTypeDiscard);
  if (logger != nullptr) logger->Record(3, static_cast<uint64_t>(Now() - t));

  io->region_step_.posted_ns = logger != nullptr ? Now() : 0;
  io->region_step_.result = result;
  io->region_step_.wsn = wsn;
  io->region_step_.hold = shared_from_this();
  auto step = [this, io] {
    // The request goes with CompleteWrite; the region stays until it returns.
    const std::shared_ptr<Region> self = std::move(io->region_step_.hold);
    const WriteIO::RegionStep& s = io->region_step_;
    CompleteWrite(io, s.result, s.wsn, s.posted_ns);
  };
  scheduler::IoWorker* worker = scheduler::IoWorker::GetTlsWorker();
  if (worker == nullptr || !worker->ScheduleComplete(__FILE__, __LINE__, step)) PostOrRun(worker_key_, step);
}

void Region::CompleteWrite(WriteIO* io, int result, int64_t wsn, int64_t posted_ns) {
  common::PerfLogger* logger = WriteLogger(slot_counters_);
  int64_t t1 = 0;
  if (logger != nullptr) {
    t1 = Now();
    if (posted_ns != 0) logger->Record(4, static_cast<uint64_t>(t1 - posted_ns));
  }
  if (result == -error::kErrorSSDataNeedPadding) {
    TLOG_DEBUG(slot_logger, "slot={} region={} wsn={} need padding.", get_slot_sn(), get_region_sn(), wsn);
  }
  unaligned_wbuf_->DeleteOp(wsn);
  if (aligned::WriteOp* next = unaligned_wbuf_->CheckNext()) WriteNextOp(wsn, next);
  if (logger != nullptr && t1 != 0) logger->Record(5, static_cast<uint64_t>(Now() - t1));
  io->Commit(result);
}

void Region::WriteClosure(int64_t version, uint32_t lba, uint32_t length, bool discard) {
  if (normal_gc_) normal_gc_->DecreaseInflightIO(version, get_version());
  CheckImmutable();
  if (length != 0) {
    const int64_t s = Now() / kNsPerSecond;
    io_bytes_.AddAt(length, s);
    io_count_.AddAt(1, s);
    io_max_bytes_.AddAt(length, s);
    last_write_ms_ = Now() / kNsPerMs;
    StatisticRegionWrite(lba, length / common::BLOCK_SIZE, discard);
  }
  CheckCloseInflight();
}

void Region::StatisticRegionWrite(uint32_t lba, uint32_t count, bool discard) {
  if (state() != kStateReady || !normal_gc_) return;
  normal_gc_->StatisticRegionWrite(lba, static_cast<int32_t>(count), discard);
  (void)normal_gc_->CheckGarbage(capacity_withoutsnap_);
}

void Region::ClearStatistic() {
  if (state() != kStateReady || !normal_gc_) return;
  normal_gc_->ClearAll();
}

void Region::WriteNextOp(int64_t wsn, aligned::WriteOp* next) {
  TLOG_DEBUG(slot_logger, "slot={} region={} wsn={}, next op: wsn={} state={}.", get_slot_sn(), get_region_sn(), wsn,
             next->wsn(), next->state());
  DoWriteOp(next);
}

}  // namespace zelbo::tolm::kv::qn::region
