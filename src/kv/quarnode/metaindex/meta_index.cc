/*
 * Keeps one slot's RocksDB database behind a handle with a state and a shared lock. Operations
 * pass through SafeOp under the shared lock; an IOError there calls UnsafeReopen, which posts a
 * delayed task, and the task runs Reopen, which closes the database and comes back through Open.
 * DoOpen builds its options under the upgradable lock and takes the exclusive lock for the open
 * itself. Close and Reopen get the exclusive lock through LockForClose, move db_ out under it and
 * close the database after letting it go. reopening_db_ stays set from the scheduling to the end
 * of the task and keeps a second reopen from being posted.
 */
#include "kv/quarnode/metaindex/meta_index.h"

#include <rocksdb/cache.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/table.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>

#include "common/error.h"
#include "common/mutex.h"
#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/metaindex/meta_runtime.h"

namespace zelbo::tolm::kv::qn {

using rocksdb::Status;

namespace {

// A layer of the block index goes in as one batch in key order: with a hint
// the memtable's insert starts at the batch's last entry instead of
// searching the whole memtable, a fifth of a flush's CPU. Only the
// versioned block-index keys take one: RocksDB keeps one hint per prefix for
// its point and range-deletion memtables alike, and a range deletion that
// took a point entry's hint breaks the memtable. No range deletion begins
// with a versioned block-index key (a region's clear begins at its 9-byte
// region key).
class BlockIndexInsertHint : public rocksdb::SliceTransform {
 public:
  const char* Name() const override { return "quarnode.BlockIndexInsertHint"; }
  // One byte means that all versioned block-index entries share a single prefix and so a single
  // hint. The read needs a non-empty key, which InDomain ensures.
  rocksdb::Slice Transform(const rocksdb::Slice& key) const override { return rocksdb::Slice(key.data(), 1); }
  // Both tests count. A region key and an unversioned user key can begin with the same byte as an
  // entry, and only the full length, version suffix included, tells them apart. The length is
  // compared first, so key[0] is not read from an empty key.
  bool InDomain(const rocksdb::Slice& key) const override {
    return key.size() == communal::db::kDataIndexUserKeyBytes + kv::db::kVersionSuffixBytes &&
           key[0] == communal::db::kRegionDataIndexPrefix;
  }
};

// The limit lies just under five full attempts: after four, 24,800 ms have passed and LockForClose
// tries again; after the fifth, 31,000 > 30,999 and the process stops.
constexpr int64_t kLockAttemptMs = 6200;
constexpr int64_t kLockLimitMs = 30999;
// Atomic because LockForClose loads them anew in each attempt, possibly on another thread than the
// one that sets them.
std::atomic<int64_t> g_lock_attempt_ms{kLockAttemptMs};
std::atomic<int64_t> g_lock_limit_ms{kLockLimitMs};
common::Mutex g_build_options_hook_mu;
std::function<void()> g_build_options_hook GUARDED_BY(g_build_options_hook_mu);

// Steady time, so a change of the wall clock cannot distort a wait. The value means something only
// as a difference to another NowMs.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A failed assertion whose condition text is made at run time.
[[noreturn]] void FailWithText(const std::string& text) {
  common::assertion::AssertFailed(text.c_str(), __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__);
  std::abort();  // a SIGABRT handler returned
}

// 1..50 ms, from an engine per thread seeded once per thread.
int64_t ReopenDelayMs() {
  // One random_device serves all threads, so each takes the mutex to draw its seed. After that the
  // engine belongs to the thread and needs no lock.
  static common::Mutex device_mu;
  static std::random_device device GUARDED_BY(device_mu);
  thread_local std::mt19937 engine = [] {
    common::MutexLock g(device_mu);
    return std::mt19937(device());
  }();
  std::uniform_int_distribution<int64_t> dist(1, 50);
  return dist(engine);
}

// Only the status code and its text go on. RocksDB's subcode is not kept as a value, so a full
// disk and another IOError differ in the text alone.
common::Error FromStatus(const Status& s) {
  if (s.ok()) return common::Error::NoError();
  return common::Error::WithMessage(static_cast<int>(s.code()), s.ToString().c_str());
}

// The env's recorded code as the opening's error. A negated errno (the
// local file system's failed open) or a plain -1 names no file, so `text`,
// which names it and the reason, goes with it.
common::Error EnvError(int code, const std::string& text) {
  // Takes -1 to -4095, the range of negated errnos: -2 goes out with the text, while -4096 and
  // anything below goes out as a bare code.
  if (code < 0 && code > -4096) return common::Error::WithMessage(code, text.c_str());
  return common::Error(code);
}

}  // namespace

void SetLockForCloseTimingForTest(int64_t attempt_ms, int64_t limit_ms) {
  g_lock_attempt_ms = attempt_ms > 0 ? attempt_ms : kLockAttemptMs;
  g_lock_limit_ms = limit_ms > 0 ? limit_ms : kLockLimitMs;
}

void SetBuildOptionsHookForTest(std::function<void()> hook) {
  common::MutexLock g(g_build_options_hook_mu);
  g_build_options_hook = std::move(hook);
}

// ------------------------------------------------------------- options

void AdjustOptions(kv::db::Options* options) {
  // Live keys: `config set` changes them from the next database opened.
  const LiveSettings& live = LiveSettings::Get();
  // Each setting is copied once, so the values applied and the values logged at the end are the
  // same.
  const int64_t blockcache_size = live.db_blockcache_size;
  const int64_t compaction_threads = live.db_compaction_thread;
  const int64_t bg_thread_low = live.db_bg_thread_low;
  const int64_t bg_thread_high = live.db_bg_thread_high;
  rocksdb::DBOptions& dbo = options->db_options;
  rocksdb::ColumnFamilyOptions& cfo = options->cf_options;

  // Every slot database key begins with its one record-type byte.
  if (!cfo.prefix_extractor) cfo.prefix_extractor.reset(rocksdb::NewCappedPrefixTransform(1));
  // As with the prefix extractor above, one that the caller has already set is kept.
  if (!cfo.memtable_insert_with_hint_prefix_extractor) {
    cfo.memtable_insert_with_hint_prefix_extractor = std::make_shared<BlockIndexInsertHint>();
  }
  dbo.atomic_flush = true;
  // One job beyond the compaction setting: 2 gives 3, 5 gives 6.
  dbo.max_background_jobs = static_cast<int>(compaction_threads + 1);
  // The pools belong to the env and not to this database. Databases that share the env share its
  // threads, and the latest call decides how many there are.
  rocksdb::Env* env = dbo.env != nullptr ? dbo.env : rocksdb::Env::Default();
  env->SetBackgroundThreads(static_cast<int>(bg_thread_low), rocksdb::Env::LOW);
  env->SetBackgroundThreads(static_cast<int>(bg_thread_high), rocksdb::Env::HIGH);
  // Compaction starts at 2 files in level 0, while writes are slowed at 36 and stopped at 48, so
  // compaction has a long backlog to work off before writers feel it.
  cfo.level0_file_num_compaction_trigger = 2;
  cfo.level0_slowdown_writes_trigger = 36;
  cfo.level0_stop_writes_trigger = 48;
  dbo.compaction_readahead_size = 524288;
  // Memtable and target file are 128 MiB each and level 1 holds 512 MiB, that is four files of the
  // target size.
  cfo.write_buffer_size = 134217728;
  cfo.target_file_size_base = 134217728;
  cfo.max_bytes_for_level_base = 536870912;

  rocksdb::BlockBasedTableOptions table;
  // A new cache in each call makes the setting a budget per database: ten open databases at 8 MiB
  // may hold 80 MiB. With -1 RocksDB picks the shard count from the capacity, false lets pinned
  // blocks push usage over the capacity, and 0.5 reserves half for high-priority blocks.
  table.block_cache = rocksdb::NewLRUCache(static_cast<size_t>(blockcache_size), -1, false, 0.5);
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10, false));
  table.pin_l0_filter_and_index_blocks_in_cache = true;
  table.block_size = 32768;
  // Automatic readahead starts at 16 KiB and doubles, so it reaches this ceiling of 64 KiB in two
  // steps.
  table.max_auto_readahead_size = 65536;
  table.initial_auto_readahead_size = 16384;
  cfo.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));

  TLOG_INFO(slot_logger, "indexdb options: blockcache={}, compaction_thread={}", blockcache_size, compaction_threads);
}

void LockForClose(int32_t slot, std::unique_lock<common::SharedMutex>* lock) {
  const int64_t start = NowMs();
  // The mutex pointer does not change in the loop, so the way out is getting the lock, an
  // exception, or the end of the process.
  while (lock->mutex() != nullptr) {
    // try_lock_until raises the lock error when the lock is owned already.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lock_attempt_ms.load());
    if (lock->try_lock_until(deadline)) return;
    const int64_t elapsed = NowMs() - start;
    std::string text = fmt::format("try lock slot={} db timedout. ({} ms).", slot, elapsed);
    // Looked at only after a failed attempt, so the whole wait can pass the limit by up to about
    // one attempt.
    if (elapsed > g_lock_limit_ms.load()) FailWithText(text);
    TLOG_WARN(slot_logger, "{}", text);
  }
  lock->lock();  // no mutex: raises the lock error
}

void CloseSlotDB(int32_t slot, std::shared_ptr<kv::db::DB>* db) {
  if (!*db) return;
  const int64_t start = NowMs();
  // Closed explicitly and not just through the last reference, because a destructor gives no
  // status to log.
  Status s = (*db)->Close();
  const int64_t elapsed = NowMs() - start;
  // NotSupported counts as an ordinary close. Any other failure is logged as a warning and goes no
  // further: the pointer is emptied below in either case and the caller is not told.
  if (s.ok() || s.IsNotSupported()) {
    TLOG_INFO(slot_logger, "slot={} db closed: {}. ({} ms).", slot, s.ToString(), elapsed);
  } else {
    TLOG_WARN(slot_logger, "slot={} db closed: {}. ({} ms).", slot, s.ToString(), elapsed);
  }
  db->reset();
}

// -------------------------------------------------------------- handle

const char* MetaIndexDB::StateName(State state) {
  // There is no default case, so a compiler can warn when an enumerator is added without a name.
  // The return after the switch covers values outside the enum.
  switch (state) {
    case kStateError:
      return "kStateError";
    case kStateNotOpen:
      return "kStateNotOpen";
    case kStateReadOnly:
      return "kStateReadOnly";
    case kStateOpen:
      return "kStateOpen";
    case kStateReOpen:
      return "kStateReOpen";
    case kStateClosed:
      return "kStateClosed";
    case kStateDown:
      return "kStateDown";
  }
  return "(unknown)";
}

MetaIndexDB::MetaIndexDB(int32_t slot) : slot_(slot) {}

MetaIndexDB::~MetaIndexDB() {
  // Reads without the lock: a pending reopen task holds only a weak pointer, so once the last
  // owner lets go no task can be using the handle.
  TLOG_INFO(slot_logger, "slot={} db={} state={}", slot_, fmt::ptr(db_.get()), StateName(state_));
  // Catches a handle left open read-write. One left open read-only passes here and is caught by
  // the check of db_ below.
  TOLM_CHECK_NE(state_, kStateOpen);
  if (db_ != nullptr) {
    // A database still attached here is never closed: kill, do not abort.
    common::assertion::SetRaiseAbort(false);
    TOLM_ASSERT(db_ == nullptr);
  }
}

MetaIndexDB::State MetaIndexDB::state() const {
  common::ReaderMutexLock lock(mutex_);
  return state_;
}

Status MetaIndexDB::db_status() const {
  common::ReaderMutexLock lock(mutex_);
  return UnsafeDBStatus();
}

int32_t MetaIndexDB::pool() const {
  common::ReaderMutexLock lock(mutex_);
  return pool_;
}

std::string MetaIndexDB::fs() const {
  common::ReaderMutexLock lock(mutex_);
  return fs_;
}

Status MetaIndexDB::UnsafeDBStatus() const {
  // An attached database answers OK even when it has stopped itself after an I/O error; the stop
  // shows in its operations and in IsDBStopped.
  if (db_) return Status::OK();
  switch (state_) {
    case kStateNotOpen:
      return Status::Aborted();
    case kStateClosed:
      return Status::ShutdownInProgress();
    case kStateError:
      // The status of the failed open comes back on each use. If it is an IOError, SafeOp sees it
      // as one, and so the first operation after such an open schedules the reopen.
      return status_;
    // Down and ReOpen land here. NotSupported is not an IOError, so using a handle that is down
    // schedules nothing.
    default:
      return Status::NotSupported();
  }
}

bool MetaIndexDB::GetProperty(const rocksdb::Slice& name, std::string* value) const {
  // Does not pass through SafeOp, so it still answers while a reopen is pending, as long as the
  // database is attached.
  common::ReaderMutexLock lock(mutex_);
  if (!db_) return false;
  return db_->GetProperty(db_->DefaultColumnFamily(), name, value);
}

common::Error MetaIndexDB::Open(int32_t pool, const std::string& fs, int32_t* lease_time) {
  return DoOpen(pool, fs, lease_time, false);
}

common::Error MetaIndexDB::OpenReadOnly(int32_t pool, const std::string& fs, int32_t* lease_time) {
  return DoOpen(pool, fs, lease_time, true);
}

common::Error MetaIndexDB::DoOpen(int32_t pool, const std::string& fs, int32_t* lease_time, bool read_only) {
  if (read_only) {
    // The upgradable lock lets readers go on but admits no second opener. A read-only open waits
    // for its turn here, while a read-write open gives up at once.
    mutex_.lock_upgrade();
  } else if (!mutex_.try_lock_upgrade()) {
    TLOG_WARN(slot_logger, "meta: pool={} fs={}. slot={} parallelly open.", pool, fs, slot_);
    return common::Error(error::kErrorISIndexParallelOpen);
  }
  common::UpgradeMutexLock lock(mutex_, std::adopt_lock);
  if (db_) {
    TLOG_WARN(slot_logger, "meta: pool={} fs={}. slot={} db={} state={} already open.", pool, fs, slot_,
              fmt::ptr(db_.get()), StateName(state_));
    return common::Error(error::kErrorISIndexAlreadyOpen);
  }
  // This makes Close final against a reopen in flight: Reopen leaves kStateReOpen, which passes,
  // but if Close set kStateClosed in between, the open is refused.
  if (!read_only && (state_ == kStateClosed || state_ == kStateDown)) {
    TLOG_WARN(slot_logger, "meta: pool={} fs={}. slot={} db={} state={} already closed.", pool, fs, slot_,
              fmt::ptr(db_.get()), StateName(state_));
    return common::Error(error::kErrorSSSlotAlreadyClosed);
  }

  // Options and the environment are built while readers still run.
  kv::db::Options options(pool, fs);
  AdjustOptions(&options);
  {
    std::function<void()> hook;
    {
      common::MutexLock g(g_build_options_hook_mu);
      hook = g_build_options_hook;
    }
    // Called on a copy with the hook mutex released, so a hook may block without holding up
    // SetBuildOptionsHookForTest.
    if (hook) hook();
  }
  // Checked before the upgrade. A failure here leaves state_, status_, pool_ and fs_ as they were,
  // unlike a failed open further down.
  if (options.env && options.env->err() != 0) {
    const int err = options.env->err();
    TLOG_ERROR(slot_logger, "meta: pool={} fs={}. slot={} init db::Options err={}.", pool, fs, slot_,
               error::GetErrorMessage(err));
    return EnvError(err, "no file system for the slot database (pool " + std::to_string(pool) + ", fs '" + fs + "')");
  }

  // Waits for the readers to leave. The upgradable lock was held all along, so no other thread can
  // have attached a database since the checks above.
  lock.upgrade();
  std::shared_ptr<kv::db::DB> db;
  status_ = read_only ? kv::db::DB::OpenForReadOnly(options, slot_, &db) : kv::db::DB::Open(options, slot_, &db);
  // Recorded even when the open failed, because Reopen takes the pool and file system from here.
  pool_ = pool;
  fs_ = fs;
  if (!status_.ok()) return HandleOpenError(pool, options, lease_time);
  db_ = std::move(db);
  state_ = read_only ? kStateReadOnly : kStateOpen;
  TLOG_INFO(slot_logger, "meta: pool={} fs={}. slot={} open db={} state={} successfully.", pool, fs, slot_,
            fmt::ptr(db_.get()), StateName(state_));
  return common::Error::NoError();
}

common::Error MetaIndexDB::HandleOpenError(int32_t pool, const kv::db::Options& options, int32_t* lease_time) {
  state_ = kStateError;
  // The env's code is preferred only for an IOError. Corruption, for example, goes through
  // FromStatus even if the env has recorded a code.
  if (status_.IsIOError() && options.env && options.env->err() != 0) {
    const int code = options.env->err();
    common::Error err = EnvError(code, status_.ToString());
    TLOG_LIMIT(slot_logger, error, 1, 10, "meta pool={} slot={} env err={}", pool, slot_, err);
    // With any other error *lease_time is left untouched, so a caller must set it beforehand, as
    // Reopen does with 0.
    if (lease_time != nullptr && err.Is(error::kErrorFsMasterFileLocked)) {
      *lease_time = options.env->GetLeaseTime();
    }
    return err;
  }
  common::Error err = FromStatus(status_);
  // Repeated while a slot's opening waits out a held lock.
  TLOG_LIMIT(slot_logger, error, 1, 10, "meta pool={} slot={} err={}", pool, slot_, err);
  return err;
}

void MetaIndexDB::Close() {
  std::unique_lock<common::SharedMutex> lock(mutex_, std::defer_lock);
  LockForClose(slot_, &lock);
  TOLM_ASSERT(lock.owns_lock());
  mutex_.AssertHeld();
  // Gives up ownership without unlocking, so that the adopting guard below is the only one to
  // unlock the mutex.
  lock.release();
  common::MutexLock held(mutex_, std::adopt_lock);
  // SafeOp holds the shared lock for the whole operation, so none is using the database at this
  // point. Later ones find db_ empty and get ShutdownInProgress at once, without waiting for the
  // close. On a handle closed before, the pointer is empty and CloseSlotDB does nothing.
  std::shared_ptr<kv::db::DB> db = std::move(db_);
  db_.reset();
  state_ = kStateClosed;
  held.unlock();
  CloseSlotDB(slot_, &db);
}

// ------------------------------------------------------------- reopen

void MetaIndexDB::UnsafeReopen() {
  if (state_ == kStateReadOnly) {
    TLOG_INFO(slot_logger, "do nothing for readonly slot={} db.", slot_);
    return;
  }
  bool expected = false;
  // Callers hold only the shared lock, so several can arrive together. The exchange lets one
  // through, and it must lower the flag again on each path that posts no task.
  if (!reopening_db_.compare_exchange_strong(expected, true)) {
    TLOG_WARN(slot_logger, "slot={} db another inprogress.", slot_);
    return;
  }
  const char* reason = nullptr;
  if (db_ && db_->IsDBStopped()) {
    reason = "db IO error reopening";
  } else if (!db_ && state_ == kStateError) {
    reason = "null db with kStateError";
  } else {
    bool reopen = true;
    TOLM_ASSERT(reopening_db_.compare_exchange_strong(reopen, false));
    return;
  }
  // The random delay spreads out the reopens of slots that met an error at the same moment.
  const int64_t delay = ReopenDelayMs();
  if (state_ == kStateError) {
    TLOG_WARN(slot_logger, "reopen slot={} db: for {} after {} ms.", slot_, reason, delay);
  } else {
    TLOG_INFO(slot_logger, "reopen slot={} db: for {} after {} ms.", slot_, reason, delay);
  }
  // A weak pointer, so a waiting task does not keep a dropped handle alive. The handle must be
  // owned by a shared_ptr, or this pointer is empty and the task finds nothing to reopen.
  std::weak_ptr<MetaIndexDB> weak = weak_from_this();
  const int32_t slot = slot_;
  auto task = [slot, weak]() {
    std::shared_ptr<MetaIndexDB> self = weak.lock();
    if (!self) {
      TLOG_DEBUG(slot_logger, "slot={}", slot);
      return;
    }
    self->Reopen();
    // Lowered only after Reopen has returned, whatever its result. Until then SafeOp answers "db
    // reopening" and does not touch the handle's database.
    bool expected = true;
    TOLM_ASSERT(self->reopening_db_.compare_exchange_strong(expected, false));
  };
  meta_runtime::Task t(std::move(task));
  if (!meta_runtime::PostAt(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay), std::move(t))) {
    // No timer to run it: leave the handle as it is, a later error tries again.
    TLOG_ERROR(slot_logger, "reopen slot={} db: timer refused the task.", slot_);
    bool reopen = true;
    TOLM_ASSERT(reopening_db_.compare_exchange_strong(reopen, false));
  }
}

bool MetaIndexDB::UnSafePreCheckReopen(int32_t* err) const {
  if (state_ == kStateClosed || state_ == kStateDown) {
    TLOG_INFO(slot_logger, "slot={} db down already, do nothing.", slot_);
    *err = error::kErrorSSSlotAlreadyClosed;
    return false;
  }
  // No database and a state other than closed or down means the last open failed, so there is
  // something to reopen.
  if (!db_) return true;
  if (db_->IsDBStopped()) return true;
  TLOG_INFO(slot_logger, "slot={} db not stopped, do nothing.", slot_);
  // *err keeps what the caller put there; with the 0 from Reopen the result is an error of code 0.
  return false;
}

common::Error MetaIndexDB::Reopen() {
  {
    // Checked under the shared lock before anything is reported, so a handle closed while the task
    // waited never shows up as REPAIRING.
    common::ReaderMutexLock lock(mutex_);
    int32_t err = 0;
    if (!UnSafePreCheckReopen(&err)) return common::Error(err);
  }
  TLOG_INFO(slot_logger, "re-opening slot={} db.", slot_);
  const int64_t start = NowMs();
  TOLM_ASSERT(report_state_);
  report_state_(SlotStatus_State_REPAIRING);

  int32_t pool = 0;
  std::string fs;
  std::shared_ptr<kv::db::DB> db;
  {
    std::unique_lock<common::SharedMutex> lock(mutex_, std::defer_lock);
    LockForClose(slot_, &lock);
    TOLM_ASSERT(lock.owns_lock());
    mutex_.AssertHeld();
    lock.release();
    common::MutexLock held(mutex_, std::adopt_lock);
    int32_t err = 0;
    // Asked again because the lock was free since the first check and a Close may have come in.
    if (!UnSafePreCheckReopen(&err)) return common::Error(err);
    db = std::move(db_);
    db_.reset();
    state_ = kStateReOpen;
    pool = pool_;
    fs = fs_;
  }
  // The old database must be gone before the open below, since RocksDB keeps a lock on the
  // directory of an open database.
  CloseSlotDB(slot_, &db);

  int32_t lease_time = 0;
  // Called without the lock, which DoOpen takes itself.
  common::Error result = Open(pool, fs, &lease_time);
  const int64_t elapsed = NowMs() - start;
  if (result.ok()) {
    report_state_(SlotStatus_State_READY);
    TLOG_INFO(slot_logger, "re-open slot={} successfully. ({} ms).", slot_, elapsed);
  } else if (result.Is(error::kErrorSSSlotAlreadyClosed) || result.Is(error::kErrorISIndexAlreadyOpen) ||
             result.Is(error::kErrorISIndexParallelOpen)) {
    // A Close, or another open, came in between: theirs is the last word.
  } else {
    bool down = false;
    {
      common::MutexLock lock(mutex_);
      // kStateError comes from a failed open, kStateReOpen from an environment that could not be
      // set up, where DoOpen returns before it changes the state. Any other state was set by
      // another call in the meantime and is left alone.
      if (!db_ && (state_ == kStateError || state_ == kStateReOpen)) {
        state_ = kStateDown;
        down = true;
      }
    }
    if (down) report_state_(SlotStatus_State_DOWN);
    TLOG_ERROR(slot_logger, "re-open slot={} err={}. ({} ms).", slot_, result, elapsed);
  }
  return result;
}

// ------------------------------------------------- guarded operations

Status MetaIndexDB::Get(const rocksdb::ReadOptions& ro, const rocksdb::Slice& key, std::string* value) {
  return SafeOp([&](kv::db::DB* db) { return db->Get(ro, db->DefaultColumnFamily(), key, value); });
}

Status MetaIndexDB::Put(const rocksdb::WriteOptions& wo, const rocksdb::Slice& key, const rocksdb::Slice& value) {
  return SafeOp([&](kv::db::DB* db) { return db->Put(wo, db->DefaultColumnFamily(), key, value); });
}

Status MetaIndexDB::Write(const rocksdb::WriteOptions& wo, rocksdb::WriteBatch* batch) {
  // The qualified name picks the Write of StackableDB, so the raw batch does not go through the
  // overload for versioned batches.
  return SafeOp([&](kv::db::DB* db) { return db->rocksdb::StackableDB::Write(wo, batch); });
}

Status MetaIndexDB::Write(const rocksdb::WriteOptions& wo, kv::db::WriteBatch* batch) {
  return SafeOp([&](kv::db::DB* db) { return db->Write(wo, batch); });
}

Status MetaIndexDB::Delete(const rocksdb::WriteOptions& wo, const rocksdb::Slice& key) {
  return SafeOp([&](kv::db::DB* db) { return db->Delete(wo, db->DefaultColumnFamily(), key); });
}

Status MetaIndexDB::Flush(const rocksdb::FlushOptions& fo) {
  return SafeOp([&](kv::db::DB* db) { return db->Flush(fo, db->DefaultColumnFamily()); });
}

Status MetaIndexDB::StopCompactions() {
  return SafeOp([&](kv::db::DB* db) {
    return db->SetOptions(db->DefaultColumnFamily(), {{"disable_auto_compactions", "true"}});
  });
}

Status MetaIndexDB::PauseBackgroundWork() {
  // The wait for running jobs happens under the shared lock, so a Close during that time counts it
  // against its own limit.
  return SafeOp([&](kv::db::DB* db) { return db->PauseBackgroundWork(); });
}

Status MetaIndexDB::CompactVersionRange(const rocksdb::Slice* prefix, int64_t version_begin, int64_t version_end,
                                        int32_t* count) {
  return SafeOp([&](kv::db::DB* db) {
    // The casts turn a negative version into a huge one: -1 becomes 18446744073709551615.
    return db->CompactWithVersion(db->DefaultColumnFamily(), prefix, static_cast<uint64_t>(version_begin),
                                  static_cast<uint64_t>(version_end), count);
  });
}

}  // namespace zelbo::tolm::kv::qn
