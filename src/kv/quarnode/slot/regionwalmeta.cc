/*
 * Numbers and stores a region's log chunk lists, and takes the region record from creation to
 * normal once a list is stored. The sequence counter must be set, by LoadChunkList or
 * InitChunkListSeq, before AppendChunkList accepts ids. An append takes its number on the calling
 * thread, writes the ids and then the region record on a slot writer thread, and sends the result
 * back to the region's I/O worker. The counter and the cached record each have their own lock,
 * since these steps run on different threads.
 */
#include "kv/quarnode/slot/regionwalmeta.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "common/thread_pool/pool.h"
#include "kv/quarnode/region/consistent_lsn.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/space/space_cache.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

// Loads and appends must name the same list, or a load would miss what AppendChunkList stored.
constexpr int32_t kLogChunkList = 0;

int64_t PerfNowMs() { return static_cast<int64_t>(common::PerfClock::FioNow() / 1'000'000); }

}  // namespace

// ------------------------------------------------------------- RegionMeta

common::Error RegionWALMeta::RegionMeta::UnsafeLoad(SlotDB* db) {
  // Reading into a local keeps the cached record as it was when the read fails.
  slotdbpb::RegionMeta meta;
  common::Error err = db->ReadRegionMeta(region_sn_, &meta);
  if (err.ok()) meta_ = std::move(meta);
  return err;
}

common::Error RegionWALMeta::RegionMeta::LoadMeta(SlotDB* db, slotdbpb::RegionMeta* out) {
  TOLM_ASSERT(db);
  common::MutexLock l(lock_);
  common::Error err = UnsafeLoad(db);
  if (err.ok()) *out = meta_;
  return err;
}

common::Error RegionWALMeta::RegionMeta::CommitMetaNormal(SlotDB* db) {
  TOLM_ASSERT(db);
  common::MutexLock l(lock_);
  // A zero region_sn means the cache was never filled. Once a load has succeeded, commits work
  // from the cache without reading again.
  if (meta_.region_sn() == 0) {
    common::Error err = UnsafeLoad(db);
    if (!err.ok()) return err;
  }
  TOLM_ASSERT(meta_.region_sn() == region_sn_);
  // Only a record in creation is written. After the first successful commit the cached copy has no
  // creation mark, so later appends skip the write; a deleted record keeps its mark.
  if (!meta_.has_creation()) return common::Error();
  slotdbpb::RegionMeta normal = meta_;
  normal.clear_state();
  common::Error err = db->WriteRegionMeta(normal);
  if (err.ok()) meta_ = std::move(normal);
  return err;
}

// ---------------------------------------------------------- RegionWALMeta

RegionWALMeta::RegionWALMeta(int64_t region_sn, uint64_t io_worker, uint64_t writer,
                             std::shared_ptr<region::ConsistentLsn> clsn, std::shared_ptr<region::RegionIndex> index,
                             std::shared_ptr<SlotDB> db, Options options)
    : io_worker_(io_worker),
      writer_(writer),
      region_sn_{region_sn},
      clsn_(std::move(clsn)),
      index_(std::move(index)),
      db_(std::move(db)),
      region_meta_(std::make_shared<RegionMeta>(region_sn)),
      space_cache_(options.space_cache),
      now_ms_(options.now_ms ? std::move(options.now_ms) : std::function<int64_t()>(PerfNowMs)),
      threads_(options.threads) {}

RegionWALMeta::~RegionWALMeta() = default;

void RegionWALMeta::GetDataPool(std::function<void(int, int)> done) {
  TOLM_ASSERT(space_cache_);
  space_cache_->SelectDataPool(
      io_worker_, [done = std::move(done)](int pool_id, const common::Error& err) { done(err.Code(), pool_id); });
}

int RegionWALMeta::GetCheckPoint(uint64_t* chunk_id, int64_t* lsn) {
  TOLM_ASSERT(index_ && clsn_);
  slotdbpb::CheckPoint checkpoint;
  common::Error err = index_->LoadCheckPoint(&checkpoint);
  if (!err.ok()) return err.Code();
  *chunk_id = checkpoint.chunk_id();
  *lsn = clsn_->GetApplyLsn();
  return 0;
}

int RegionWALMeta::InitChunkListSeq(int64_t seq) {
  TOLM_ASSERT(seq > 0);
  common::MutexLock l(lock_);
  // Keeps the larger value, because a lowered counter would hand out numbers already used. With
  // the counter at 4, a call with 2 changes nothing and the next append gets 5.
  if (chunk_list_seq_ < seq) chunk_list_seq_ = seq;
  return 0;
}

int64_t RegionWALMeta::next_chunk_list_seq() {
  common::MutexLock l(lock_);
  // An uninitialised counter stays so: a second call must not come up with
  // sequence 1, the creation-time list.
  if (chunk_list_seq_ < 1) return chunk_list_seq_;
  return ++chunk_list_seq_;
}

int RegionWALMeta::LoadChunkList(std::vector<uint64_t>* chunk_list) {
  TOLM_ASSERT(chunk_list);
  TOLM_ASSERT(db_);
  int64_t last_seq = 0;
  common::Error err = db_->ReadChunkList(region_sn(), kLogChunkList, chunk_list, &last_seq);
  if (!err.ok()) return err.Code();
  // The ids are appended to what the caller passed in, so a non-empty vector alone does not prove
  // a stored list; last_seq must be at least 1 too.
  if (!chunk_list->empty() && last_seq >= 1) {
    InitChunkListSeq(last_seq);
    return 0;
  }
  slotdbpb::RegionMeta meta;
  err = region_meta_->LoadMeta(db_.get(), &meta);
  if (!err.ok()) return err.Code();
  if (!meta.has_creation() && !meta.has_deleted()) {
    // A damaged region fails its own open, not the whole server.
    TLOG_ERROR(slot_logger, "region={} is normal but has no log chunk list", region_sn());
    return -error::kErrorSSChunkListUninitialized;
  }
  return 0;
}

void RegionWALMeta::AppendChunkList(std::vector<uint64_t> chunk_ids, std::function<void(int)> done) {
  // The number is spent here and is not given back when the write fails or is refused, so stored
  // sequences can have gaps.
  const int64_t next_seq = next_chunk_list_seq();
  if (next_seq < 1) {
    done(-error::kErrorSSChunkListUninitialized);
    return;
  }
  TOLM_ASSERT(next_seq > 1);
  // The work must not refer to this meta: it may be gone before the work
  // runs. The answer is shared with it: a refused submission or a refused
  // step back to the worker still answers, once.
  const int64_t start_ms = now_ms_();
  auto answer = std::make_shared<std::function<void(int)>>(std::move(done));
  auto work = [db = db_, holder = region_meta_, region_sn = region_sn(), next_seq, chunk_ids = std::move(chunk_ids),
               start_ms, io_worker = io_worker_, now_ms = now_ms_, answer] {
    common::Error err = db->AppendChunkList(region_sn, kLogChunkList, next_seq, chunk_ids);
    // The ids go first. If this second write fails, the region stays in creation with its list
    // stored; the other order could leave a normal region without a list, which LoadChunkList
    // rejects.
    if (err.ok()) err = holder->CommitMetaNormal(db.get());
    // The start was taken before the submission, so time spent waiting in the writer's queue
    // counts as well.
    const int64_t elapsed = now_ms() - start_ms;
    if (elapsed > kSlowCommitMs) {
      TLOG_WARN(slot_logger, "region={} append chunk list next_seq={} too slow {} ms", region_sn, next_seq, elapsed);
    }
    scheduler::Scheduler* s = region::WorkerScheduler();
    // When the worker refuses, done runs on this writer thread with kErrorKvShutdown in place of
    // the commit's own result, so that code does not mean the ids were not stored.
    if (s != nullptr && s->Schedule(io_worker, __FILE__, __LINE__, [answer, code = err.Code()] { (*answer)(code); })) {
      return;
    }
    TLOG_WARN(slot_logger, "region={} append chunk list next_seq={}: worker={} refused the answer, err={}", region_sn,
              next_seq, io_worker, err);
    (*answer)(-error::kErrorKvShutdown);
  };
  // A non-zero result makes done run on the calling thread, before AppendChunkList returns.
  const int ret =
      common::threadpool::SubmitAsyncHighPri(threads_.slot_writer, static_cast<uint32_t>(writer_), std::move(work));
  if (ret == 0) return;
  // A stopped writer pool (the server stopping) destroyed the work unrun.
  TLOG_WARN(slot_logger, "region={} append chunk list next_seq={}: slot writer {} refused it, ret={}", region_sn(),
            next_seq, writer_, ret);
  (*answer)(-error::kErrorKvShutdown);
}

}  // namespace zelbo::tolm::kv::qn
