// Region version copy: the index of a source region's version is pulled from
// its server on a copy executor thread, then walked on the region's worker:
// blank and repeated entries become index entries at once, chunk blocks are
// read from the source chunk (adjacent ones together), each checked against
// its source entry and written into this region's log, a bounded window of
// them in flight, and the entries reach the slot database in batches of
// 10000 at the copied version once every block of a batch landed. The first
// batch waits for the write cache to reach the database, so the copy stands
// above the region's earlier blocks at that version; blocks the region
// writes there while the job runs are newer and no batch stores over them.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "common/block_size.h"
#include "common/executor/executor.h"
#include "common/perf_clock/perf_clock.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/region/consistent_lsn.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/wal/chunk.h"
#include "kv/quarnode/wal/types.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

namespace pb = slotserverpb;

namespace {

// A batch is written once it holds this many entries.
constexpr size_t kCopyBatchEntries = 10000;

common::PerfLogger* WriteLogger(const std::shared_ptr<perf::SlotCounters>& counters) {
  return counters && counters->write_logger.enabled() ? &counters->write_logger : nullptr;
}

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The source entry's block as the region index would locate it: the check of
// the block read against its meta expects the source's LBA.
object::DataLocation SourceLocation(const pb::RegionIndex& entry) {
  object::DataLocation location;
  location.lba = entry.lba();
  location.length = common::BLOCK_SIZE;
  location.version = entry.version();
  slotdbpb::RegionBlock_Chunk* chunk = location.block.mutable_chunk();
  chunk->set_chunk_id(entry.chunk().chunk_id());
  chunk->set_chunk_lba(entry.chunk().chunk_lba());
  chunk->set_crc32(entry.chunk().crc32());
  return location;
}

// Its own blocks read back while the job writes over them: nothing to copy,
// and a running job of another source would be replaced.
common::Error RefuseCopyIntoItself(const CopyVersionOptions& options) {
  if (options.source_slot_sn != options.slot_sn || options.source_region_sn != options.region_sn) {
    return common::Error();
  }
  TLOG_ERROR(slot_logger, "copy version of a region into itself: refused, copy_options={}", options);
  return common::Error(error::kErrorKvInvalidParameters, "a region's version cannot be copied into the region itself");
}

}  // namespace

common::Error Region::CheckCopyStart(const CopyVersionOptions& options) const {
  // A recovery rewrites the index back below the copied version and sets
  // the region's version when it lands: batches stored meanwhile would be
  // undone or stand above it.
  if (recoveries_running_ > 0) {
    TLOG_ERROR(slot_logger, "copy version while a version recovery runs: refused, copy_options={}", options);
    return common::Error(error::kErrorSSRegionUpdatingVersion);
  }
  // The copied blocks are logged and indexed at the copied version: under a
  // newer version of this region they would sit below its newer blocks, and
  // their log records, replayed after a restart ahead of those blocks' index
  // entries, would hide them (a discard or a write undone).
  if (options.copy_version < core_->version) {
    TLOG_ERROR(slot_logger, "copy version {} is older than the region's version {}: refused, copy_options={}",
               options.copy_version, core_->version, options);
    return common::Error(error::kErrorSSWriteVersionEarlier);
  }
  // A running rollback holds the region at its new version: a copy there
  // is overwritten by the job, one above sits on its half-written image.
  if (const RegionIndex* index = region_index();
      index != nullptr && index->RollbackHoldsVersion(options.copy_version)) {
    TLOG_ERROR(slot_logger, "copy version {} while a rollback to {} runs: refused, copy_options={}",
               options.copy_version, index->rollback_meta().new_version, options);
    return common::Error(error::kErrorSSRollbackInProgress);
  }
  return common::Error();
}

common::Error Region::CheckCopy(const CopyVersionOptions& options, bool asked_before) const {
  if (common::Error err = RefuseCopyIntoItself(options); !err.ok()) return err;
  if (copy_helper_) {
    bool restart = false;
    common::Error err = copy_helper_->CheckCopyStatus(options, asked_before, &restart);
    if (!err.ok() || !restart) return err;
  }
  return CheckCopyStart(options);
}

common::Error Region::CopyVersion(const CopyVersionOptions& options, pb::CopyStatus* status) {
  if (common::Error err = RefuseCopyIntoItself(options); !err.ok()) {
    *status = pb::kError_Copy;
    return err;
  }
  bool restart = false;
  if (copy_helper_) {
    common::Error err = copy_helper_->GetCopyStatus(options, status, &restart);
    if (!restart) return err;
  }
  if (common::Error err = CheckCopyStart(options); !err.ok()) {
    *status = pb::kError_Copy;
    return err;
  }
  if (!copy_helper_) copy_helper_ = std::make_shared<CopyVersionHelper>(options);
  // Before any copied entry is stored: layers flushed from now on keep
  // their blocks below it out of the cache's latest ones.
  if (RegionIndex* index = region_index(); index != nullptr && options.copy_version > core_->version) {
    index->NoteCopiedAbove(options.copy_version);
  }
  *status = pb::kProcessing_Copy;
  // A new window: steps still on their way for an earlier job find theirs
  // replaced and touch nothing of this one.
  copy_window_ = std::make_shared<CopyWindow>(std::max(copy_window_blocks_, 1u),
                                              std::clamp(copy_run_blocks_, 1u, std::max(copy_window_blocks_, 1u)));
  copy_helper_->ResetOptions(options);
  copy_helper_->SetCopyStatus(pb::kProcessing_Copy);

  // The size is read here, on the worker, where the metadata lives.
  auto job = [weak = weak_from_this(), worker_key = worker_key_, helper = copy_helper_, region_size = get_region_size(),
              env = env_]() mutable {
    ReadCopyIndex(std::move(weak), worker_key, std::move(helper), region_size, std::move(env));
  };
  // The index's copy executor; none before the region has an index.
  const RegionIndex* index = region_index();
  common::Executor* executor = index != nullptr ? index->threads().copy : nullptr;
  if (executor == nullptr || !executor->DoExecute(__FILE__, __LINE__, std::move(job))) {
    TLOG_ERROR(slot_logger, "copy executor refused the index pull, set copy status to error, copy_options={}", options);
    FailCopy(copy_window_.get());
    *status = pb::kError_Copy;
    return common::Error(error::kErrorKvShutdown);
  }
  return common::Error();
}

void Region::ReadCopyIndex(std::weak_ptr<Region> weak, uint64_t worker_key, std::shared_ptr<CopyVersionHelper> helper,
                           int64_t region_size, std::shared_ptr<const RegionEnv> env) {
  // Only looked at, never locked: the region must not end its life on this
  // thread.
  if (weak.expired()) return;
  const CopyVersionOptions& options = helper->options();
  // A batch may name the region again and again, each time restarting a
  // copy that failed at once: bounded like the batch's own lines.
  TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max, "start copy version, copy_options={}",
             options);
  const CopyPullSettings pull = env->copy_pull ? env->copy_pull() : CopyPullSettings();
  common::Error err = helper->ReadCopyIndex(region_size, pull);
  if (!err.ok()) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "read copy index error, set copy status to error, error={}, copy_options={}", err, options);
    helper->SetCopyFailed();
    return;
  }
  TLOG_INFO(slot_logger, "read copy index success, copy_index_size={}, copy_options={}", helper->copy_indexes().size(),
            options);
  scheduler::Scheduler* s = region::WorkerScheduler();
  if (s == nullptr || !s->Schedule(worker_key, __FILE__, __LINE__, [weak] {
        if (std::shared_ptr<Region> self = weak.lock()) self->ReadCopyData();
      })) {
    // No worker takes the walk any more; nothing else touches the job now.
    TLOG_ERROR(slot_logger, "worker={} refused the copy walk, set copy status to error, copy_options={}", worker_key,
               options);
    helper->SetCopyFailed();
  }
}

void Region::FailCopy(CopyWindow* window) {
  if (window->failed) return;
  window->failed = true;
  copy_helper_->SetCopyFailed();
}

bool Region::CopyRegionReady(CopyWindow* window, const char* step) {
  const int s = state();
  // A move froze the slot's database: blocks logged from here could never
  // be indexed, and a new owner would replay them without the copy.
  const RegionIndex* index = region_index();
  const bool takes_writes = index == nullptr || index->backend()->TakesWrites();
  if (s == kStateReady && takes_writes) return true;
  if (!window->failed && !takes_writes) {
    TLOG_ERROR(slot_logger,
               "region={}: its slot no longer takes writes before {} (moving away), set copy status to error, "
               "copy_options={}",
               get_region_sn(), step, copy_helper_->options());
  } else if (!window->failed) {
    TLOG_ERROR(slot_logger, "region={} state={} no longer ready before {}, set copy status to error, copy_options={}",
               get_region_sn(), s, step, copy_helper_->options());
  }
  FailCopy(window);
  return false;
}

void Region::ReadCopyData() {
  const std::shared_ptr<CopyWindow> window = copy_window_;
  if (!window || !CopyJobLive(*window) || window->batch_writing) return;
  // A completion inside a read or write started here asks again: the walk
  // on the stack goes round once more instead of nesting.
  if (window->walking) {
    window->again = true;
    return;
  }
  window->walking = true;
  do {
    window->again = false;
    WalkCopyEntries(window);
  } while (window->again && CopyJobLive(*window) && !window->batch_writing);
  window->walking = false;
}

void Region::WalkCopyEntries(const std::shared_ptr<CopyWindow>& window) {
  CopyVersionHelper& helper = *copy_helper_;
  std::deque<pb::RegionIndex>& entries = helper.copy_indexes();
  object::VersionBlocks& batch = helper.copy_blocks();
  const int64_t version = helper.options().copy_version;
  CopyWindow& w = *window;
  for (;;) {
    if (!CopyJobLive(w) || w.batch_writing) return;
    if (entries.empty() || batch.size() >= kCopyBatchEntries) {
      // The batch is written once every block taken for it landed.
      if (w.blocks > 0) return;
      if (batch.empty()) {
        FinishCopy();
      } else if (!w.index_flushed) {
        FlushBeforeCopyBatch(window);
      } else {
        WriteCopyIndex(window, batch, version);
      }
      return;
    }
    // Blocks in flight each fill one entry of the batch when they land.
    if (batch.size() + w.blocks >= kCopyBatchEntries) return;
    pb::RegionIndex& front = entries.front();
    slotdbpb::RegionBlock block;
    switch (front.block_case()) {
      case pb::RegionIndex::kBlank:
        // The source's fill byte is not carried over.
        block.mutable_blank()->set_byte(0);
        batch.try_emplace(front.lba(), version, std::move(block));
        entries.pop_front();
        continue;
      case pb::RegionIndex::kRepeated:
        block.mutable_repeated()->set_sequence(front.repeated().sequence());
        batch.try_emplace(front.lba(), version, std::move(block));
        entries.pop_front();
        continue;
      case pb::RegionIndex::kChunk:
        break;
      default:
        TLOG_ERROR(slot_logger, "copy index entry without a block: lba={}, set copy status to error, copy_options={}",
                   front.lba(), helper.options());
        FailCopy(&w);
        return;
    }
    if (w.blocks >= w.max_blocks) return;
    // The entries that follow in the same chunk, block after block, come
    // with it, as far as the window and the batch have room.
    const uint32_t room = std::min(
        {w.max_run, w.max_blocks - w.blocks, static_cast<uint32_t>(kCopyBatchEntries - batch.size() - w.blocks)});
    const uint64_t chunk_id = front.chunk().chunk_id();
    const uint32_t chunk_lba = front.chunk().chunk_lba();
    uint32_t n = 1;
    while (n < room && n < entries.size()) {
      const pb::RegionIndex& next = entries[n];
      if (!next.has_chunk() || next.chunk().chunk_id() != chunk_id || next.chunk().chunk_lba() != chunk_lba + n) break;
      ++n;
    }
    if (!CopyRegionReady(&w, "a block read")) return;
    std::vector<pb::RegionIndex> run;
    run.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      run.push_back(std::move(entries.front()));
      entries.pop_front();
    }
    w.blocks += n;
    ReadCopyRun(window, std::move(run));
  }
}

void Region::ReadCopyRun(const std::shared_ptr<CopyWindow>& window, std::vector<pb::RegionIndex> run) {
  const uint64_t chunk_id = run.front().chunk().chunk_id();
  const uint32_t chunk_lba = run.front().chunk().chunk_lba();
  const auto blocks = static_cast<uint32_t>(run.size());
  wal::chunkagent::ReadChunk(chunk_id, chunk_lba * common::BLOCK_SIZE, blocks * common::BLOCK_SIZE, wal::ReadOptions(),
                             [weak = weak_from_this(), window, run = std::move(run)](
                                 int result, const common::IOSlice& data, const common::IOSlice& meta) {
                               if (std::shared_ptr<Region> self = weak.lock()) {
                                 self->HandleCopyRunRead(window, run, result, data, meta);
                               }
                             });
}

void Region::HandleCopyRunRead(const std::shared_ptr<CopyWindow>& window, const std::vector<pb::RegionIndex>& run,
                               int result, const common::IOSlice& data, const common::IOSlice& meta) {
  CopyWindow& w = *window;
  if (!CopyJobLive(w)) return;
  const pb::RegionIndex& first = run.front();
  if (result != 0) {
    TLOG_ERROR(slot_logger,
               "read copy data callback falied, copy_index.chunk_id={}, copy_index.chunk_lba={}, blocks={}, ret={}",
               first.chunk().chunk_id(), first.chunk().chunk_lba(), run.size(), result);
    FailCopy(&w);
    return;
  }
  // Each block must be the one its source entry names: a stale or forged
  // entry must not land in this region. None of the run is written before
  // all of it passed.
  std::vector<std::pair<common::IOSlice, common::IOSlice>> blocks(run.size());
  common::IOSlice rest_data = data;
  common::IOSlice rest_meta = meta;
  for (size_t i = 0; i < run.size(); ++i) {
    const pb::RegionIndex& entry = run[i];
    rest_data.cutn(&blocks[i].first, common::BLOCK_SIZE);
    rest_meta.cutn(&blocks[i].second, wal::kBlockMetaSize);
    const int verified = VerifyIO(copy_helper_->options().source_region_sn, SourceLocation(entry), blocks[i].first,
                                  blocks[i].second, nullptr);
    if (verified != 0) {
      TLOG_ERROR(slot_logger,
                 "verify copy data failed, lba={}, copy_index.chunk_id={}, copy_index.chunk_lba={}, ret={}, "
                 "set copy status to error",
                 entry.lba(), entry.chunk().chunk_id(), entry.chunk().chunk_lba(), verified);
      FailCopy(&w);
      return;
    }
  }
  for (size_t i = 0; i < run.size() && CopyJobLive(w); ++i) {
    const pb::RegionIndex& entry = run[i];
    TLOG_DEBUG(slot_logger, "read copy data callback success, lba={}, copy_index.chunk_id={}, copy_index.chunk_lba={}",
               entry.lba(), entry.chunk().chunk_id(), entry.chunk().chunk_lba());
    ReadCopyDataDone(window, 0, blocks[i].first, blocks[i].second, entry);
  }
}

void Region::ReadCopyDataDone(const std::shared_ptr<CopyWindow>& window, int result, const common::IOSlice& data,
                              const common::IOSlice& meta, const pb::RegionIndex& entry) {
  WriteCopyData(window, result, data, meta, entry,
                [weak = weak_from_this(), window, entry](int code, uint32_t /*bytes*/) {
                  std::shared_ptr<Region> self = weak.lock();
                  if (!self) return;
                  CopyWindow& w = *window;
                  if (!self->CopyJobLive(w)) return;
                  --w.blocks;
                  if (code != 0) {
                    TLOG_ERROR(slot_logger,
                               "write copy data falied, copy_index.chunk_id={}, copy_index.chunk_lba={}, err_code={}",
                               entry.chunk().chunk_id(), entry.chunk().chunk_lba(), code);
                    self->FailCopy(&w);
                    return;
                  }
                  self->ReadCopyData();
                });
}

void Region::WriteCopyData(const std::shared_ptr<CopyWindow>& window, int /*result*/, const common::IOSlice& data,
                           const common::IOSlice& /*meta*/, const pb::RegionIndex& entry,
                           std::function<void(int, uint32_t)>&& done) {
  if (!CopyRegionReady(window.get(), "a block write")) return;
  const int64_t version = copy_helper_->options().copy_version;
  int64_t start = 0;
  if (common::PerfLogger* logger = WriteLogger(slot_counters_)) {
    logger->Begin(0);
    start = static_cast<int64_t>(common::PerfClock::FioNow());
  }
  ++inflight_io_;
  if (normal_gc_) normal_gc_->IncreaseInflightIO(version);
  TOLM_ASSERT(core_->object);
  core_->object->Write(
      0, version, common::OffsetSlice(static_cast<int64_t>(entry.lba()) * common::BLOCK_SIZE, data),
      [weak = weak_from_this(), window, done = std::move(done), entry, version, start](
          const object::DataLocation& location, int64_t lsn, int result) mutable {
        std::shared_ptr<Region> self = weak.lock();
        if (!self) {
          done(-error::kErrorSSRegionClosed, 0);
          return;
        }
        if (result != 0) {
          TLOG_DEBUG(slot_logger,
                     "copy_index.lba={}, copy_index.version={}, copy_index.chunk_id={}, copy_index.chunk_lba={}, "
                     "copy_write_index.lba={}, copy_write_index.version={}",
                     entry.lba(), entry.version(), entry.chunk().chunk_id(), entry.chunk().chunk_lba(), location.lba,
                     location.version);
        } else {
          TLOG_DEBUG(slot_logger,
                     "copy_index.lba={}, copy_index.version={}, copy_index.chunk_id={}, copy_index.chunk_lba={}, "
                     "copy_index.chunk_crc={}, copy_write_index.lba={}, copy_write_index.version={}, "
                     "copy_write_index.chunk_id={}, copy_write_index.chunk_lba={}, copy_write_index.crc={}",
                     entry.lba(), entry.version(), entry.chunk().chunk_id(), entry.chunk().chunk_lba(),
                     entry.chunk().crc32(), location.lba, location.version, location.block.chunk().chunk_id(),
                     location.block.chunk().chunk_lba(), location.block.chunk().crc32());
        }
        const std::shared_ptr<perf::SlotCounters> counters = self->slot_counters_;
        self->HandleCopyWriteDone(window, version, lsn, location, result, std::move(done));
        common::PerfLogger* logger = WriteLogger(counters);
        if (logger != nullptr && start != 0) {
          logger->Record(0, static_cast<uint64_t>(static_cast<int64_t>(common::PerfClock::FioNow()) - start));
        }
      },
      // Marked as the copy's: a replay must not take it for a client write at
      // the copied version while its batch is not stored.
      wal::kOpFlagCopy);
}

void Region::HandleCopyWriteDone(const std::shared_ptr<CopyWindow>& window, int64_t version, int64_t lsn,
                                 const object::DataLocation& location, int result,
                                 std::function<void(int, uint32_t)>&& done) {
  TOLM_ASSERT(done);
  --inflight_io_;
  const int64_t apply = core_->clsn->AdvanceApplyLsn(lsn);
  uint32_t written = 0;
  if (result == 0) {
    written = location.length;
    slotdbpb::RegionBlock block = location.block;
    if (block.has_chunk()) {
      block.mutable_chunk()->set_source(slotdbpb::RegionBlock_Chunk_Source_COPY);
      TLOG_DEBUG(slot_logger,
                 "HandleCopyWriteDone .lba={}, copy_index.version={}, lsn={}, copy_index.chunk_id={}, "
                 "copy_index.chunk_lba={}",
                 location.lba, version, apply, block.chunk().chunk_id(), block.chunk().chunk_lba());
    }
    // A block of a failed job stays out of the batch a restart collects.
    if (CopyJobLive(*window)) copy_helper_->copy_blocks().try_emplace(location.lba, location.version, std::move(block));
  }
  if (normal_gc_) normal_gc_->DecreaseInflightIO(version, get_version());
  CheckCloseInflight();
  done(result, written);
}

void Region::FlushBeforeCopyBatch(const std::shared_ptr<CopyWindow>& window) {
  if (!CopyRegionReady(window.get(), "a batch write")) return;
  TOLM_ASSERT(core_->index);
  // The walk waits as it does for a batch.
  window->batch_writing = true;
  core_->index->Flush(__FILE__, __LINE__, [weak = weak_from_this(), window](common::Error err) {
    std::shared_ptr<Region> self = weak.lock();
    if (!self) return;
    CopyWindow& w = *window;
    w.batch_writing = false;
    if (!self->CopyJobLive(w)) return;
    if (!err.ok()) {
      TLOG_ERROR(slot_logger, "flush index before the copy's batches failed, error={}, copy_options={}", err,
                 self->copy_helper_->options());
      self->FailCopy(&w);
      return;
    }
    w.index_flushed = true;
    self->ReadCopyData();
  });
}

void Region::NoteWriteDuringCopy(int64_t version, uint32_t lba, uint32_t length) {
  const std::shared_ptr<CopyWindow>& window = copy_window_;
  if (!window || !CopyJobLive(*window) || version != copy_helper_->options().copy_version) return;
  uint32_t first = lba;
  uint64_t end = uint64_t{lba} + length / common::BLOCK_SIZE;
  if (end == first) return;
  std::map<uint32_t, uint64_t>& ranges = window->written;
  // Joined with every range it touches or overlaps.
  auto it = ranges.upper_bound(first);
  if (it != ranges.begin() && std::prev(it)->second >= first) --it;
  while (it != ranges.end() && it->first <= end) {
    first = std::min(first, it->first);
    end = std::max(end, it->second);
    it = ranges.erase(it);
  }
  ranges.emplace(first, end);
}

void Region::WriteCopyIndex(const std::shared_ptr<CopyWindow>& window, const object::VersionBlocks& batch,
                            int64_t version) {
  if (!CopyRegionReady(window.get(), "a batch write")) return;
  TOLM_ASSERT(core_->index);
  // The region's own blocks written at the copied version since the job
  // started are newer than the copy's: they stay.
  object::VersionBlocks kept;
  const std::map<uint32_t, uint64_t>& written = window->written;
  const bool filter = !written.empty();
  if (filter) {
    for (const auto& entry : batch) {
      auto it = written.upper_bound(entry.first);
      if (it != written.begin() && std::prev(it)->second > entry.first) continue;
      kept.insert(entry);
    }
    if (kept.size() != batch.size()) {
      TLOG_INFO(slot_logger,
                "copy batch leaves {} of {} blocks to the region's writes during the copy, copy_options={}",
                batch.size() - kept.size(), batch.size(), copy_helper_->options());
    }
  }
  const object::VersionBlocks& blocks = filter ? kept : batch;
  window->batch_writing = true;
  const int64_t start = NowUs();
  core_->index->WriteCopyVersionDataIndex(
      version, blocks,
      [weak = weak_from_this(), worker_key = worker_key_, helper = copy_helper_, window,
       start](const common::Error& err) {
        std::shared_ptr<Region> self = weak.lock();
        if (!self) return;
        const int64_t cost = NowUs() - start;
        scheduler::Scheduler* s = region::WorkerScheduler();
        if (s != nullptr && s->Schedule(worker_key, __FILE__, __LINE__, [self, window, err, cost] {
              self->HandleCopyIndexWritten(window, err, cost);
            })) {
          return;
        }
        // No worker runs the job's next step: it fails here, where no other
        // step of it runs any more.
        TLOG_ERROR(slot_logger, "worker={} refused the copy batch answer, set copy status to error, copy_options={}",
                   worker_key, helper->options());
        helper->SetCopyFailed();
      });
}

void Region::HandleCopyIndexWritten(const std::shared_ptr<CopyWindow>& window, const common::Error& err,
                                    int64_t cost_us) {
  CopyWindow& w = *window;
  w.batch_writing = false;
  if (!CopyJobLive(w)) return;
  CopyVersionHelper& helper = *copy_helper_;
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "write copy index black data failed, error={}, copy_options={}", err, helper.options());
    FailCopy(&w);
    return;
  }
  TLOG_INFO(slot_logger, "write copy data index , write_block_size={}, cost(us)={}, copy_options={}",
            helper.copy_blocks().size(), cost_us, helper.options());
  helper.ResetBlocks();
  ReadCopyData();
}

void Region::FinishCopy() {
  CopyVersionHelper& helper = *copy_helper_;
  helper.SetCopyFinish();
  if (RegionIndex* index = core_->index.get()) {
    index->DeleteRegionCache();
    // Any cached entry may stand for versions at and above the copied one,
    // which may lie above the region's own: an entry written below it
    // reaches up to the version its read or flush had. None is kept.
    index->InvalidRegionCacheThrough(0, std::numeric_limits<int64_t>::max());
  }
  TLOG_INFO(slot_logger, "copy version finish, copy_index_size={}, copy_options={}", helper.copied_count(),
            helper.options());
}

}  // namespace zelbo::tolm::kv::qn::region
