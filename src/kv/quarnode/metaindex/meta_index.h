// The handle of one slot's database: opens it read-write or read-only on the
// slot's meta pool and file system, guards every use with a reader-writer
// lock and a state, reopens it by itself after an I/O error stopped it, and
// closes it under a timed lock.
//
// Lock order: a caller's own lock (the slot's DBInstance) before mutex_;
// the report callback and the database close run with mutex_ released.
#pragma once

#include <rocksdb/options.h>
#include <rocksdb/status.h>
#include <rocksdb/write_batch.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/error.h"
#include "common/mutex.h"
#include "common/shared_mutex.h"
#include "kv/quarnode/metaindex/slot_status.h"
#include "kv/tolmdb/db/db.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

// The tuning every slot database opens with (read-write, read-only and
// reopen): prefix extractor of the one record-type byte, block cache of its
// own, the process-wide background pools, L0 triggers and file sizes. The
// cache size and thread counts are the calling thread's LiveSettings.
void AdjustOptions(kv::db::Options* options);

// Returns owning `lock` (which refers to its mutex and does not own it yet).
// Tries for 6,200 ms at a time, warning after each failed attempt; when more
// than 30,999 ms have passed the process stops through a failed assertion.
// A lock without a mutex, or one that owns it already, raises
// std::system_error.
void LockForClose(int32_t slot, std::unique_lock<common::SharedMutex>* lock);

// Closes a database already taken out of its handle (nothing when empty),
// logs the outcome and the time taken, and empties the pointer.
void CloseSlotDB(int32_t slot, std::shared_ptr<kv::db::DB>* db);

// Tests: length of one LockForClose attempt and the time after which it gives
// up; values <= 0 restore 6,200 and 30,999.
void SetLockForCloseTimingForTest(int64_t attempt_ms, int64_t limit_ms);

// Tests: runs in every open after its options are built, the handle's lock
// held upgradable; empty removes it.
void SetBuildOptionsHookForTest(std::function<void()> hook);

class MetaIndexDB : public std::enable_shared_from_this<MetaIndexDB> {
 public:
  enum State : int32_t {
    kStateError = -1,    // the last open failed; status_ holds why
    kStateNotOpen = 0,   // never opened
    kStateReadOnly = 1,  // open read-only
    kStateOpen = 2,      // open read-write
    kStateReOpen = 3,    // a reopen closed the database and opens it again
    kStateClosed = 4,    // closed by Close
    kStateDown = 5,      // a reopen failed; only OpenReadOnly leaves this
  };
  static const char* StateName(State state);

  using ReportState = std::function<void(SlotStatus_State)>;

  explicit MetaIndexDB(int32_t slot);
  // The owner closes the handle first: an open handle or an attached
  // database here stops the process.
  ~MetaIndexDB();
  MetaIndexDB(const MetaIndexDB&) = delete;
  MetaIndexDB& operator=(const MetaIndexDB&) = delete;

  // Installed once, before the first open (no lock).
  void SetReportState(ReportState report) { report_state_ = std::move(report); }

  // Opens read-write. kErrorISIndexParallelOpen at once when another thread holds or awaits the
  // lock for an open, close or reopen; kErrorISIndexAlreadyOpen with a database attached; kErrorSSSlotAlreadyClosed
  // after Close or a failed reopen; the environment's code when it could not
  // be set up; otherwise the open's error. On kErrorFsMasterFileLocked the
  // backend's lease time is written to *lease_time (when given).
  common::Error Open(int32_t pool, const std::string& fs, int32_t* lease_time);
  // Opens read-only from every state without a database (waits for the lock).
  common::Error OpenReadOnly(int32_t pool, const std::string& fs, int32_t* lease_time);
  // Callable in every state; the database is closed outside the lock.
  void Close();

  State state() const;
  rocksdb::Status db_status() const;
  // What stands for the database when none is attached. Caller holds mutex_.
  rocksdb::Status UnsafeDBStatus() const SHARED_LOCKS_REQUIRED(mutex_);
  // A RocksDB property of the default column family; false without database.
  bool GetProperty(const rocksdb::Slice& name, std::string* value) const;
  int32_t slot() const { return slot_; }
  int32_t pool() const;
  std::string fs() const;
  bool reopening() const { return reopening_db_.load(); }

  // ------------------------------------------------ guarded operations
  // Each runs under the shared lock; while a reopen is pending it answers
  // IOError "db reopening" without touching the database; without a
  // database it answers UnsafeDBStatus; an IOError is logged and may start
  // a reopen. The status is returned unchanged.
  rocksdb::Status Get(const rocksdb::ReadOptions& ro, const rocksdb::Slice& key, std::string* value);
  rocksdb::Status Put(const rocksdb::WriteOptions& wo, const rocksdb::Slice& key, const rocksdb::Slice& value);
  // Raw keys, byte for byte.
  rocksdb::Status Write(const rocksdb::WriteOptions& wo, rocksdb::WriteBatch* batch);
  // The versioned batch.
  rocksdb::Status Write(const rocksdb::WriteOptions& wo, kv::db::WriteBatch* batch);
  rocksdb::Status Delete(const rocksdb::WriteOptions& wo, const rocksdb::Slice& key);
  rocksdb::Status Flush(const rocksdb::FlushOptions& fo);
  // For a database that will take no more writes (an emigrating slot's):
  // no compaction starts from here, and PauseBackgroundWork waits for the
  // one running. A read-only handle opened afterwards then finds every file
  // it names, none deleted under it by a compaction.
  rocksdb::Status StopCompactions();
  rocksdb::Status PauseBackgroundWork();
  rocksdb::Status CompactVersionRange(const rocksdb::Slice* prefix, int64_t version_begin, int64_t version_end,
                                      int32_t* count);

  // `op` receives the attached database (kv::db::DB*) and returns a status.
  template <typename Op>
  rocksdb::Status SafeOp(Op&& op) {
    common::ReaderMutexLock lock(mutex_);
    if (reopening_db_.load()) return rocksdb::Status::IOError("db reopening");
    rocksdb::Status s = db_ ? op(db_.get()) : UnsafeDBStatus();
    if (s.IsIOError()) {
      TLOG_ERROR(slot_logger, "db error: index={} pool={} err={}", slot_, pool_, s.ToString());
      UnsafeReopen();
    }
    return s;
  }

  // ---------------------------------------------------- reopen machinery
  // Caller holds mutex_. Schedules one reopen when the database stopped
  // itself, or when there is none after a failed open.
  void UnsafeReopen() SHARED_LOCKS_REQUIRED(mutex_);
  // Caller holds mutex_. False (with kErrorSSSlotAlreadyClosed in *err) when closed or down;
  // false when the database did not stop; true otherwise.
  bool UnSafePreCheckReopen(int32_t* err) const SHARED_LOCKS_REQUIRED(mutex_);
  // Closes and opens the database again; only the reopen task calls it.
  common::Error Reopen();
  // Caller holds mutex_ exclusively.
  common::Error HandleOpenError(int32_t pool, const kv::db::Options& options, int32_t* lease_time)
      EXCLUSIVE_LOCKS_REQUIRED(mutex_);

 private:
  common::Error DoOpen(int32_t pool, const std::string& fs, int32_t* lease_time, bool read_only);

  const int32_t slot_;
  int32_t pool_ GUARDED_BY(mutex_) = 0;
  std::string fs_ GUARDED_BY(mutex_);
  ReportState report_state_;
  mutable common::SharedMutex mutex_;
  State state_ GUARDED_BY(mutex_) = kStateNotOpen;
  std::shared_ptr<kv::db::DB> db_ GUARDED_BY(mutex_);
  rocksdb::Status status_ GUARDED_BY(mutex_);
  std::atomic<bool> reopening_db_{false};
};

}  // namespace zelbo::tolm::kv::qn
