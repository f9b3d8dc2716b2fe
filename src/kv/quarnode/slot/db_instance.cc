/*
 * Guards the database handle of a slot with a state and a reader-writer lock, from open through
 * unwritable and read-only to closed. Reads and writes hold the lock shared for the whole database
 * call, so a change of state, which takes it exclusively, waits for them. An emigration runs
 * MakeUnwritable and then SwitchToReadOnly, which is refused until a freeze has succeeded. Reads
 * go on through whichever handle is there, while writes need the open state.
 */
#include "kv/quarnode/slot/db_instance.h"

#include <rocksdb/perf_level.h>

#include <utility>

#include "common/error.h"
#include "common/mutex.h"

namespace zelbo::tolm::kv::qn {

using rocksdb::Status;

namespace {

// The RocksDB status code becomes the error code as it is, so a missing key gives 1 (kNotFound).
common::Error WithStatus(const Status& s) {
  return common::Error::WithMessage(static_cast<int>(s.code()), s.ToString().c_str());
}

// The mapping of every operation but Iterate.
common::Error MapStatus(const Status& s) {
  if (s.ok()) return common::Error::NoError();
  if (s.IsShutdownInProgress()) return common::Error(error::kErrorSSSlotAlreadyClosed);
  return WithStatus(s);
}

}  // namespace

// The perf level belongs to the thread, so each thread turns it off once, on its first operation;
// later calls only test the flag.
void StopDbPerfCounting() {
  thread_local bool stopped = false;
  if (stopped) return;
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
  stopped = true;
}

const char* DBStateName(DBState state) {
  switch (state) {
    case kDBStateUndefined:
      return "kDBStateUndefined";
    case kDBStateOpenReadWrite:
      return "kDBStateOpenReadWrite";
    case kDBStateFlushedNotWritable:
      return "kDBStateFlushedNotWritable";
    case kDBStateReadOnly:
      return "kDBStateReadOnly";
    case kDBStateClosed:
      return "kDBStateClosed";
  }
  return "(unknown)";
}

// Differs from MapStatus in that a shutdown in progress keeps its RocksDB code. NotFound is
// returned but not logged.
common::Error DBInstance::MapScanStatus(int32_t slot, const Status& s) {
  if (s.ok()) return common::Error::NoError();
  common::Error err = WithStatus(s);
  if (!s.IsNotFound()) TLOG_ERROR(slot_logger, "db={} err={}", slot, err);
  return err;
}

int32_t DBInstance::slot_sn() const {
  common::ReaderMutexLock lock(mutex_);
  if (db_) return db_->slot();
  if (ro_db_) return ro_db_->slot();
  return -1;
}

// Reads without the lock, so it answers at once even during a freeze. The flag stays set after the
// switch to read-only, until Open or Close clears it.
bool DBInstance::frozen() const { return frozen_.load(std::memory_order_acquire); }

DBState DBInstance::state() const {
  common::ReaderMutexLock lock(mutex_);
  return state_;
}

common::Error DBInstance::Open(const std::shared_ptr<MetaIndexDB>& db) {
  common::UpgradeMutexLock lock(mutex_);
  if (state_ != kDBStateUndefined && state_ != kDBStateClosed) return common::Error(error::kErrorSSUnexpectedSlotState);
  lock.upgrade();
  db_ = db;
  state_ = kDBStateOpenReadWrite;
  frozen_.store(false, std::memory_order_release);
  unflushed_ = false;
  return common::Error::NoError();
}

void DBInstance::Close() {
  // The handles are taken out under the lock and closed after it is released, so other callers do
  // not wait for the closing and find no handle. A second call finds both empty and closes
  // nothing.
  std::shared_ptr<MetaIndexDB> db;
  std::shared_ptr<MetaIndexDB> ro_db;
  {
    common::MutexLock lock(mutex_);
    db = std::move(db_);
    ro_db = std::move(ro_db_);
    db_.reset();
    ro_db_.reset();
    state_ = kDBStateClosed;
    frozen_.store(false, std::memory_order_release);
  }
  if (db) db->Close();
  if (ro_db) ro_db->Close();
}

common::Error DBInstance::MakeUnwritable() {
  common::UpgradeMutexLock lock(mutex_);
  switch (state_) {
    case kDBStateOpenReadWrite: {
      // Waits for every admitted write; none can follow.
      lock.upgrade();
      state_ = kDBStateFlushedNotWritable;
      frozen_.store(true, std::memory_order_release);
      // The flush can take long, so it runs without the exclusive hold. Writes stay out because
      // they test the state set above.
      lock.downgrade();
      common::Error err = UnsafeFreeze();
      unflushed_ = err.Code() != 0;
      return err;
    }
    case kDBStateFlushedNotWritable: {
      // A repeated call succeeds at once after a good freeze, and after a failed one it runs all
      // the freeze steps again.
      if (!unflushed_) return common::Error::NoError();
      common::Error err = UnsafeFreeze();
      unflushed_ = err.Code() != 0;
      return err;
    }
    case kDBStateReadOnly:
      return common::Error(error::kErrorSSSlotUnwritable);
    case kDBStateClosed:
      return common::Error(error::kErrorSSSlotAlreadyClosed);
    default:
      return common::Error(error::kErrorSSUnexpectedSlotState);
  }
}

common::Error DBInstance::SwitchToReadOnly(const std::shared_ptr<MetaIndexDB>& read_only_db,
                                           std::shared_ptr<MetaIndexDB>* previous) {
  previous->reset();
  common::UpgradeMutexLock lock(mutex_);
  if (state_ == kDBStateFlushedNotWritable) {
    // The freeze's flush failed and no later one succeeded: switching now would
    // leave data behind that only the read-write handle holds.
    if (unflushed_) return common::Error(error::kErrorSSSlotFlushDb);
    lock.upgrade();
    ro_db_ = read_only_db;
    // The caller receives the read-write handle, and closing it is left to the caller: Close() no
    // longer sees it.
    previous->swap(db_);
    state_ = kDBStateReadOnly;
    return common::Error::NoError();
  }
  if (state_ == kDBStateReadOnly) return common::Error(error::kErrorSSSlotInEmigration);
  return common::Error(error::kErrorSSUnexpectedSlotState);
}

common::Error DBInstance::UnsafeFreeze() {
  if (!db_) return common::Error(error::kErrorSSSlotUnwritable);
  // A compaction after the flush would delete files under the read-only
  // handle that the emigration opens next (its open fails on a missing
  // table file): none starts, and the one running ends first.
  if (common::Error err = MapStatus(db_->StopCompactions()); err.Code() != 0) {
    TLOG_ERROR(slot_logger, "db={} stopping compactions: err={}", db_->slot(), err);
    return err;
  }
  if (common::Error err = UnsafeFlush(); err.Code() != 0) return err;
  // Pausing comes last, since the flush is itself background work and the step above waits for its
  // completion.
  common::Error err = MapStatus(db_->PauseBackgroundWork());
  if (err.Code() != 0) TLOG_ERROR(slot_logger, "db={} pausing background work: err={}", db_->slot(), err);
  return err;
}

// The caller holds mutex_, as for UnsafeFreeze. With wait set, the call returns when the flush has
// ended, so its result can decide whether the data is durable.
common::Error DBInstance::UnsafeFlush() {
  if (!db_) return common::Error(error::kErrorSSSlotUnwritable);
  rocksdb::FlushOptions fo;
  fo.wait = true;
  fo.allow_write_stall = false;
  common::Error err = MapStatus(db_->Flush(fo));
  if (err.Code() != 0) {
    TLOG_ERROR(slot_logger, "flush db={} err={}", db_->slot(), err);
  } else {
    TLOG_DEBUG(slot_logger, "flush db={} ok", db_->slot());
  }
  // A failed flush is not durable data: the caller must know.
  return err;
}

common::Error DBInstance::Flush() {
  common::ReaderMutexLock lock(mutex_);
  return UnsafeFlush();
}

common::Error DBInstance::Get(const rocksdb::ReadOptions& ro, const rocksdb::Slice& key, std::string* value) {
  StopDbPerfCounting();
  common::ReaderMutexLock lock(mutex_);
  // The read-write handle wins while it exists. This is a reference to the member and not a copy,
  // and the shared lock keeps it in place until the read is over.
  const std::shared_ptr<MetaIndexDB>& db = db_ ? db_ : ro_db_;
  if (!db) return common::Error(error::kErrorSSSlotAlreadyClosed);
  Status s = db->Get(ro, key, value);
  common::Error err = MapStatus(s);
  if (err.Code() != 0 && !s.IsNotFound()) TLOG_ERROR(slot_logger, "db={} err={}", db->slot(), err);
  return err;
}

template <typename Op>
common::Error DBInstance::WriteOp(Op&& op) {
  StopDbPerfCounting();
  common::ReaderMutexLock lock(mutex_);
  // The handle alone does not tell: it is still set while the state is flushed and not writable.
  if (!db_ || state_ != kDBStateOpenReadWrite) return common::Error(error::kErrorSSSlotUnwritable);
  common::Error err = MapStatus(op(db_.get()));
  if (err.Code() != 0) TLOG_ERROR(slot_logger, "db={} err={}", db_->slot(), err);
  return err;
}

common::Error DBInstance::Put(const rocksdb::WriteOptions& wo, const rocksdb::Slice& key, const rocksdb::Slice& value) {
  return WriteOp([&](MetaIndexDB* db) { return db->Put(wo, key, value); });
}

common::Error DBInstance::Delete(const rocksdb::WriteOptions& wo, const rocksdb::Slice& key) {
  return WriteOp([&](MetaIndexDB* db) { return db->Delete(wo, key); });
}

common::Error DBInstance::Write(const rocksdb::WriteOptions& wo, rocksdb::WriteBatch* batch) {
  return WriteOp([&](MetaIndexDB* db) { return db->Write(wo, batch); });
}

common::Error DBInstance::Write(const rocksdb::WriteOptions& wo, kv::db::WriteBatch* batch) {
  return WriteOp([&](MetaIndexDB* db) { return db->Write(wo, batch); });
}

common::Error DBInstance::CompactVersionRange(const rocksdb::Slice* prefix, int64_t version_begin, int64_t version_end,
                                              int32_t* count) {
  // Goes through WriteOp like the other changes, so it is refused once the slot is frozen.
  return WriteOp([&](MetaIndexDB* db) { return db->CompactVersionRange(prefix, version_begin, version_end, count); });
}

}  // namespace zelbo::tolm::kv::qn
