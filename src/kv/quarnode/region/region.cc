// Region: construction, metadata, version, index attachment, open through
// region control, close and the deletion mark; the index read of a byte
// range.
#include "kv/quarnode/region/region.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "common/block_size.h"
#include "common/thread_pool/pool.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/region/consistent_lsn.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/read_data.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/region/region_io.h"
#include "kv/quarnode/region/region_open.h"
#include "kv/quarnode/region/write_buffer.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

RegionOptions RegionOptions::FromConf(const Conf& conf) {
  RegionOptions options;
  options.normal_gc_use_bitmap = conf.qn_normal_gc_use_bitmap;
  options.update_capacity_interval_s = conf.qn_region_update_capacity_interval;
  options.master_query_deadline_ms = conf.ss_connect_timeout_ms + conf.ss_request_timeout_ms;
  return options;
}

namespace {

std::shared_ptr<const RegionOptions>& DefaultOptionsHolder() {
  static std::shared_ptr<const RegionOptions> holder = std::make_shared<RegionOptions>();
  return holder;
}

// The default options' scheduler, apart: it is read at every post.
std::atomic<scheduler::Scheduler*> s_worker_scheduler{nullptr};

}  // namespace

void SetDefaultRegionOptions(std::shared_ptr<const RegionOptions> options) {
  s_worker_scheduler.store(options ? options->scheduler : nullptr, std::memory_order_release);
  std::atomic_store(&DefaultOptionsHolder(), options ? std::move(options) : std::make_shared<RegionOptions>());
}

scheduler::Scheduler* WorkerScheduler() { return s_worker_scheduler.load(std::memory_order_acquire); }

std::shared_ptr<const RegionOptions> DefaultRegionOptions() { return std::atomic_load(&DefaultOptionsHolder()); }

void Region::PostOrRun(uint64_t worker_key, std::function<void()> fn) {
  scheduler::Scheduler* s = region::WorkerScheduler();
  if (s != nullptr && s->Schedule(worker_key, __FILE__, __LINE__, [fn] { fn(); })) return;
  fn();
}

Region::Region(int64_t region_sn, int32_t slot_sn) : Region(region_sn, slot_sn, *DefaultRegionOptions()) {}

Region::Region(int64_t region_sn, int32_t slot_sn, const RegionOptions& options)
    : region_sn_(region_sn),
      slot_sn_(slot_sn),
      core_(std::make_shared<RegionCore>()),
      unaligned_wbuf_(std::make_unique<aligned::WriteBuffer>()) {
  TOLM_ASSERT(slot_sn > 0);
  TOLM_ASSERT(region_sn > 0);
  core_->meta.set_slot_sn(slot_sn);
  core_->meta.set_region_sn(region_sn);
  normal_gc_ = std::make_shared<gc::NormalGc>(slot_sn, region_sn, options.normal_gc_use_bitmap);
  update_capacity_interval_ = options.update_capacity_interval_s;
  master_query_deadline_ms_ = options.master_query_deadline_ms;
  env_ = options.env ? options.env : DefaultRegionEnv();
}

Region::~Region() {
  // A parked write is owed one answer, even when the region was never
  // closed.
  for (WriteIO* io : version_waiters_) io->Commit(-error::kErrorSSRegionClosed);
  if (recovery_waiting_.answer) recovery_waiting_.answer(-error::kErrorSSRegionClosed, 0, 0);
}

int64_t Region::get_region_size() const { return core_->meta.region_size(); }
RegionIndex* Region::region_index() const { return core_->index.get(); }
int64_t Region::get_current_lsn() const { return core_->clsn ? core_->clsn->GetApplyLsn() : -1; }

int64_t Region::get_version() const {
  const int64_t current_version = core_->version;
  TOLM_ASSERT(current_version > 0);
  return current_version;
}

void Region::UpdateVersion(int64_t version) {
  if (version < 0) return;
  if (version == 0) version = 1;
  if (version > core_->version) core_->version = version;
}

int Region::state() const { return core_->state.load(std::memory_order_acquire); }

bool Region::IsMetaDeleted() const { return core_->meta_deleted.load(std::memory_order_acquire); }

bool Region::ChunksLost() const { return core_->chunks_lost.load(std::memory_order_acquire); }

int Region::InitMeta(const slotdbpb::RegionMeta& meta) {
  if (state() == kStateReady) return -error::kErrorSSRegionAlreadyOpen;
  TOLM_ASSERT(meta.region_sn() == get_region_sn());
  TOLM_ASSERT(meta.slot_sn() == get_slot_sn());
  core_->SetMeta(meta);
  return 0;
}

void Region::set_region_index(const std::shared_ptr<RegionIndex>& index) {
  index->set_io_worker(worker_key_);
  index->set_writer(static_cast<uint32_t>(writer_index_));
  index->set_slot_counters(slot_counters_);
  index->set_env(env_);
  // While the job waits, every new write is refused (below the new version
  // it was raised to, or at and above it): the writes in flight only end.
  index->set_rollback_start_gate([weak = weak_from_this()](std::function<void()> start) {
    std::shared_ptr<Region> self = weak.lock();
    if (!self || self->inflight_io_ == 0) {
      start();
      return;
    }
    self->rollback_starts_.push_back(std::move(start));
  });
  core_->index = index;
}

int Region::InitIndex(const std::shared_ptr<RegionIndex>& index) {
  if (state() == kStateReady) return -error::kErrorSSRegionAlreadyOpen;
  set_region_index(index);
  core_->clsn = std::make_shared<ConsistentLsn>();
  return 0;
}

// ------------------------------------------------------------------- open

void Region::Open(const OpenOptions& options, const std::function<void(common::Error)>& done) {
  TLOG_LIMIT(slot_logger, info, 1, 10, "region={}, slot={}", get_region_sn(), get_slot_sn());
  if (state() == kStateReady) {
    done(common::Error(error::kErrorSSRegionAlreadyOpen));
    return;
  }
  auto ctx = std::make_shared<OpenRegionContext>();
  ctx->full = options.full_load;
  ctx->slot_sn = get_slot_sn();
  ctx->region_sn = get_region_sn();
  ctx->core = core_;
  ctx->worker_index = worker_key_;
  ctx->writer_index = static_cast<uint64_t>(writer_index_);
  // The load ends on another thread, with the region already ready; the GC
  // set-up of FinishOpen must not race the writes the worker admits from
  // then on, so the completion runs on the worker.
  ctx->callback = [weak = weak_from_this(), region_sn = get_region_sn(), worker_key = worker_key_,
                   done](common::Error err) {
    PostOrRun(worker_key, [weak, region_sn, done, err] {
      if (err.ok()) {
        if (std::shared_ptr<Region> self = weak.lock()) {
          self->FinishOpen();
        } else {
          TLOG_WARN(slot_logger, "region={} already unloaded.", region_sn);
        }
      }
      done(err);
    });
  };
  ctx->counters = slot_counters_;
  if (env_->open_region) {
    env_->open_region(std::move(ctx));
  } else {
    OpenRegionControl(std::move(ctx));
  }
}

void Region::FinishOpen() {
  if (state() != kStateReady) return;
  if (normal_gc_) {
    (void)normal_gc_->Init(0, get_region_size());
    // A region that never stored a log chunk holds no data: its fresh
    // bitmap sees all of it.
    if (core_->meta.has_creation()) normal_gc_->MarkBitmapComplete();
  }
  PostOrRun(worker_key_, [weak = weak_from_this()] {
    if (std::shared_ptr<Region> self = weak.lock()) self->CheckImmutable();
  });
}

void Region::CheckImmutable() {
  if (core_->index) core_->index->CheckImmutable(inflight_io_ == 0);
}

// ------------------------------------------------------------------ close

void Region::Close(CloseDone done, bool flush_index) {
  TLOG_LIMIT(slot_logger, info, 1, 10, "start close region={} slot={}", get_region_sn(), get_slot_sn());
  core_->state.exchange(kStateClosed);
  if (core_->index) core_->index->DeleteRegionCache();
  if (!version_waiters_.empty()) {
    std::vector<WriteIO*> parked = std::exchange(version_waiters_, {});
    PostOrRun(worker_key_, [parked] {
      for (WriteIO* io : parked) io->Commit(-error::kErrorSSRegionClosed);
    });
  }
  FailReadRetries();
  CloseObject(std::move(done), flush_index);
}

void Region::CloseObject(CloseDone done, bool flush_index) {
  if (core_->object) core_->object->Close();
  if (inflight_io_ == 0) {
    CloseFlushIndex(std::move(done), common::Error(), flush_index);
    return;
  }
  TOLM_ASSERT(core_->object);
  // Every close waiting here is answered once the writes completed, also
  // when a later close (or the deletion mark) comes in meanwhile.
  close_waiters_.push_back(DeferredClose{std::move(done), flush_index, shared_from_this()});
}

void Region::CheckCloseInflight() {
  if (inflight_io_ != 0) return;
  if (recovery_waiting_.flush) std::exchange(recovery_waiting_, {}).flush();
  for (std::function<void()>& start : std::exchange(rollback_starts_, {})) start();
  if (close_waiters_.empty()) return;
  std::vector<DeferredClose> waiters = std::exchange(close_waiters_, {});
  for (DeferredClose& w : waiters) CloseFlushIndex(std::move(w.done), common::Error(), w.flush_index);
}

void Region::CloseFlushIndex(CloseDone done, const common::Error& err, bool flush_index) {
  if (flush_index && core_->index) {
    core_->index->Flush(__FILE__, __LINE__,
                        [self = shared_from_this(), done = std::move(done), err](common::Error flushed) {
                          self->CloseFinalLSN(done, err.ok() ? flushed : err);
                        });
    return;
  }
  CloseFinalLSN(done, err);
}

void Region::CloseFinalLSN(const CloseDone& done, const common::Error& err) {
  const int64_t apply_lsn = core_->clsn ? core_->clsn->GetApplyLsn() : -1;
  int64_t checkpoint_lsn = -1;
  slotdbpb::CheckPoint checkpoint;
  if (core_->index && core_->index->GetCheckPoint(&checkpoint)) checkpoint_lsn = checkpoint.lsn();
  TLOG_LIMIT(slot_logger, info, 1, 10, "region={}, apply lsn={}, checkpoint={}", get_region_sn(), apply_lsn,
             checkpoint_lsn);
  if (done) done(err);
}

common::Error Region::MarkDeleted() {
  core_->MarkMetaDeleted();
  int32_t s = core_->state.load();
  while (!core_->state.compare_exchange_weak(s, kStateDeleting)) {
  }
  if (core_->index) core_->index->DeleteRegionCache();
  CloseObject([](const common::Error&) {}, false);
  // The console and GC starts read it from their own threads.
  std::atomic_store(&normal_gc_, std::shared_ptr<gc::NormalGc>());
  return common::Error();
}

// ------------------------------------------------------------- index read

namespace {

constexpr uint64_t kLbaSpace = uint64_t{1} << 32;
// The windows are read without blank entries (filled in, one per LBA, a
// window of 2^31 LBAs with any data in it would take the host's memory), so
// a window costs what it stores. One is at most the answer's bound wide, so
// that a window full of entries cannot hold many more than the bound.
constexpr uint64_t kMinIndexReadWindow = uint64_t{1} << 18;
// The full cache looks each LBA of a window up (4M LBAs took 25 to 50 ms,
// and reads on the worker waited behind it): a window's cache is read in
// pieces this wide (about 1 ms), a step able to end after any of them.
// Its database part stays one read per window: 32,768 smaller windows
// took a whole-region read over the door past its call's time.
constexpr uint64_t kCachePieceLbas = uint64_t{1} << 17;

// One index read of [first, end): the windows' write cache and block-index
// cache are read on the worker, in steps other work there runs between; the
// database parts they leave, one window after the other in one slot I/O
// task, each answer's stored entries moved into the result. A whole region of
// 2^32 blocks is 1,024 windows: a round trip between worker and executor per
// window took seconds on a busy host.
struct IndexRangeRead {
  int64_t region_sn = 0;
  int64_t version = 0;
  uint64_t end = 0;
  int64_t max_entries = 0;  // below 1: no bound
  uint64_t worker = 0;
  Region::IndexWalk walk = Region::IndexWalk::kRegion;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // The window whose block-index cache is being read piece by piece
  // (window_end 0: none), the first LBA of its next piece, and its write
  // cache (read as the window began) and what the pieces found.
  uint64_t window_end = 0;
  uint64_t cache_next = 0;
  RegionIndex::ReadAhead ahead;
  ReadIndexResult result;
  Region::ReadIndexComplete complete;
  // The windows the database completes: their first LBA past the window,
  // what the caches found, and the read.
  struct Pending {
    uint64_t next = 0;
    object::VersionBlocks found;
    RegionIndex::ReadFromDB read;
  };
  std::vector<Pending> pending;

  // Moves a window's stored entries into the result; false once the result
  // holds more than the bound.
  bool Take(object::VersionBlocks* blocks, uint64_t next) {
    // No reader wants blank entries (the write cache may hold some).
    absl::erase_if(*blocks, [](const auto& e) { return e.second.first <= 0; });
    if (result.blocks.empty()) {
      result.blocks.swap(*blocks);
    } else {
      result.blocks.merge(*blocks);
    }
    if (max_entries <= 0 || result.blocks.size() <= static_cast<uint64_t>(max_entries)) return true;
    TLOG_LIMIT(slot_logger, warning, 1, 1,
               "region={} version={}: index read of LBAs [{}, {}) refused at LBA {}: more "
               "than qn_read_index_max_entries={} entries",
               region_sn, version, result.start_lba, end, next, max_entries);
    return false;
  }
};

// The database parts, on the slot I/O executor; the answer goes back to the
// worker.
void ReadIndexWindows(const std::shared_ptr<IndexRangeRead>& read) {
  int code = 0;
  for (IndexRangeRead::Pending& p : read->pending) {
    if (std::chrono::steady_clock::now() >= read->deadline) {
      code = -error::kErrorSSIndexWalkTooLong;
      break;
    }
    const common::Error err = p.read(&p.found);
    if (!err.ok()) {
      code = err.Code();
      break;
    }
    if (!read->Take(&p.found, p.next)) {
      code = -error::kErrorSSIndexAnswerTooLarge;
      break;
    }
  }
  read->pending.clear();
  // A failed read keeps the asked range, as one refused at the start does;
  // a refused one answers nothing.
  auto answer = [read, code] {
    if (code == -error::kErrorSSIndexAnswerTooLarge || code == -error::kErrorSSIndexWalkTooLong) {
      return read->complete(code, ReadIndexResult{});
    }
    read->complete(code, std::move(read->result));
  };
  scheduler::Scheduler* s = region::WorkerScheduler();
  if (s == nullptr || !s->Schedule(read->worker, __FILE__, __LINE__, answer)) {
    // No worker any more: answered here rather than never.
    TLOG_LIMIT(slot_logger, warning, 1, 1, "region={} worker={} refused an index read answer", read->region_sn,
               read->worker);
    answer();
  }
}

// One window's caches into *found, those read ahead taken from *ahead;
// returned, the database part still to read, or an empty function.
RegionIndex::ReadFromDB QueryWindow(RegionIndex* index, const IndexRangeRead& read, uint32_t lba, uint32_t count,
                                    RegionIndex::ReadAhead* ahead, object::VersionBlocks* found) {
  switch (read.walk) {
    case Region::IndexWalk::kRegion:
      return index->QueryDataIndexParts(read.version, lba, count, false, /*fill_blanks=*/false, found, nullptr, ahead);
    case Region::IndexWalk::kCache: {
      RegionIndex::CacheCounter counter;
      index->RangeDataIndexByCache(lba, count, read.version, found, &counter, ahead);
      return nullptr;
    }
    case Region::IndexWalk::kDatabase: {
      RegionIndex::ReadFromDB from_db;
      index->RangeDataIndexBypassCache(lba, count, read.version, found, &from_db);
      return from_db;
    }
  }
  return nullptr;
}

// The worker time one step of the cache walk takes before the rest is queued
// behind the worker's other work: a whole region's windows took 22 s there.
// A 4 KiB read crosses the worker about four times, each behind a step: at
// 10 ms steps it took 43 ms beside a walk.
constexpr std::chrono::milliseconds kIndexWalkStep{2};

void QueryIndexWindows(const std::weak_ptr<RegionIndex>& weak, const std::shared_ptr<IndexRangeRead>& read,
                       uint64_t first) {
  const std::shared_ptr<RegionIndex> index = weak.lock();
  if (!index) return read->complete(-error::kErrorSSRegionClosed, ReadIndexResult{});
  const uint64_t window = read->max_entries > 0 ? std::clamp<uint64_t>(static_cast<uint64_t>(read->max_entries),
                                                                       kMinIndexReadWindow, RegionIndex::kMaxQueryLbas)
                                                : RegionIndex::kMaxQueryLbas;
  const auto step_end = std::chrono::steady_clock::now() + kIndexWalkStep;
  bool stepped = false;
  for (uint64_t next = first; next < read->end; stepped = true) {
    if (stepped && std::chrono::steady_clock::now() >= step_end) {
      if (std::chrono::steady_clock::now() >= read->deadline) {
        TLOG_LIMIT(slot_logger, warning, 1, 1, "region={}: index walk of LBAs [{}, {}) ran past its time at LBA {}",
                   read->region_sn, read->result.start_lba, read->end, next);
        return read->complete(-error::kErrorSSIndexWalkTooLong, ReadIndexResult{});
      }
      scheduler::Scheduler* s = region::WorkerScheduler();
      if (s == nullptr ||
          !s->Schedule(read->worker, __FILE__, __LINE__, [weak, read, next] { QueryIndexWindows(weak, read, next); })) {
        TLOG_LIMIT(slot_logger, warning, 1, 1, "region={} worker={} refused an index read step", read->region_sn,
                   read->worker);
        read->complete(-error::kErrorKvShutdown, ReadIndexResult{});
      }
      return;
    }
    if (read->window_end == 0) {
      read->window_end = next + std::min(read->end - next, window);
      read->cache_next = next;
      // Before the pieces: see RegionIndex::ReadAhead.
      if (read->walk != Region::IndexWalk::kDatabase) {
        index->QueryIndex(static_cast<uint32_t>(next), read->version, static_cast<uint32_t>(read->window_end - next),
                          &read->ahead.own);
      }
    }
    if (read->walk != Region::IndexWalk::kDatabase && read->cache_next < read->window_end) {
      const uint64_t piece = std::min(read->window_end - read->cache_next, kCachePieceLbas);
      index->QueryCachePiece(read->version, static_cast<uint32_t>(read->cache_next), static_cast<uint32_t>(piece),
                             &read->ahead.cached);
      read->cache_next += piece;
      continue;
    }
    const uint32_t lba = static_cast<uint32_t>(next);
    const uint32_t count = static_cast<uint32_t>(read->window_end - next);
    next = std::exchange(read->window_end, 0);
    IndexRangeRead::Pending p;
    p.next = next;
    RegionIndex::ReadAhead* ahead = read->walk != Region::IndexWalk::kDatabase ? &read->ahead : nullptr;
    p.read = QueryWindow(index.get(), *read, lba, count, ahead, &p.found);
    read->ahead = {};
    if (p.read) {
      read->pending.push_back(std::move(p));
    } else if (!read->Take(&p.found, next)) {
      return read->complete(-error::kErrorSSIndexAnswerTooLarge, ReadIndexResult{});
    }
  }
  if (read->pending.empty()) return read->complete(0, std::move(read->result));
  if (common::threadpool::SubmitAsync(index->threads().slot_io, [read] { ReadIndexWindows(read); }) != 0) {
    TLOG_LIMIT(slot_logger, warning, 1, 1, "region={} slot I/O executor refused an index read", read->region_sn);
    read->complete(-error::kErrorKvShutdown, ReadIndexResult{});
  }
}

}  // namespace

void Region::ReadIndex(int64_t version, int64_t offset, int64_t length, ReadIndexComplete complete,
                       std::chrono::steady_clock::time_point deadline) {
  TLOG_DEBUG(slot_logger, "region={} version={} offset={} length={}", get_region_sn(), version, offset, length);
  auto refuse = [&complete](int code) { complete(code, ReadIndexResult{}); };
  if (offset < 0 || length < 0 || version < 0) return refuse(-error::kErrorKvInvalidParameters);
  if (offset % common::BLOCK_SIZE != 0) return refuse(-error::kErrorSSOffsetUnaligned);
  if (length % common::BLOCK_SIZE != 0) return refuse(-error::kErrorSSLengthUnaligned);
  const int s = state();
  if (s != kStateReady || !core_->index) {
    return refuse(s == kStateClosed ? -error::kErrorSSRegionClosed : -error::kErrorSSRegionNotReady);
  }
  const int64_t region_size = get_region_size();
  TOLM_ASSERT(region_size > 0);
  if (offset >= region_size) return refuse(-error::kErrorSSOffsetOutOfRange);
  if (length == 0) {
    length = region_size - offset;
    TLOG_DEBUG(slot_logger, "region={} offset={} length=0 read_length={}", get_region_sn(), offset, length);
  }
  // Compared as a remainder: a huge length cannot wrap the sum.
  if (length > region_size - offset) return refuse(-error::kErrorSSLengthOutOfRange);
  const uint64_t first = static_cast<uint64_t>(offset) / common::BLOCK_SIZE;
  const uint64_t end = (static_cast<uint64_t>(offset) + static_cast<uint64_t>(length)) / common::BLOCK_SIZE;
  // Only a region larger than the index can address gets here.
  if (first >= kLbaSpace) return refuse(-error::kErrorSSOffsetOutOfRange);
  if (end > kLbaSpace) return refuse(-error::kErrorSSLengthOutOfRange);
  if (version == 0) version = get_version();
  WalkIndex(IndexWalk::kRegion, version, first, end, std::move(complete), deadline);
}

void Region::WalkIndex(IndexWalk walk, int64_t version, uint64_t first, uint64_t end, ReadIndexComplete complete,
                       std::chrono::steady_clock::time_point deadline) {
  TOLM_ASSERT(core_->index && first <= end && end <= kLbaSpace);
  auto read = std::make_shared<IndexRangeRead>();
  read->region_sn = get_region_sn();
  read->version = version;
  read->max_entries = LiveSettings::Get().qn_read_index_max_entries;
  read->end = end;
  read->worker = core_->index->io_worker();
  read->walk = walk;
  read->deadline = deadline;
  read->result.start_lba = static_cast<uint32_t>(first);
  read->result.end_lba = end;
  read->complete = std::move(complete);
  QueryIndexWindows(core_->index, read, first);
}

}  // namespace zelbo::tolm::kv::qn::region
