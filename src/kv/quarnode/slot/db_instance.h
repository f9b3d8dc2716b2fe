// The slot database's gate to its database handles. Every read, write,
// flush, compaction and scan of a slot database passes here. It adds the
// slot's database state (writes only while open read-write, reads while any
// handle is attached), the two steps with which emigration freezes a slot,
// and the translation of RocksDB statuses into program errors.
//
// Lock order: mutex_ before the handle's own lock; handles are closed only
// after mutex_ is released.
#pragma once

#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>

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
#include "kv/quarnode/metaindex/meta_index.h"
#include "kv/quarnode/slot/db_state.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

// Turns RocksDB's per-thread perf counting off for the calling thread (once
// per thread). Nothing in the server reads it, and at its default level
// every key comparison of a memtable insert or lookup counts into a
// thread-local of the library: a fifth of the slot writer's index insert.
void StopDbPerfCounting();

class DBInstance {
 public:
  using ScanFunc = std::function<void(rocksdb::Iterator* it)>;

  DBInstance() = default;
  DBInstance(const DBInstance&) = delete;
  DBInstance& operator=(const DBInstance&) = delete;

  // Slot number of the read-write handle, else of the read-only one, else -1.
  int32_t slot_sn() const;
  DBState state() const;
  // Lock-free, for the write path: flushed-not-writable or read-only, that
  // is frozen by a move until the next open.
  bool frozen() const;

  // Attaches an opened read-write handle. kErrorSSUnexpectedSlotState unless undefined or closed.
  common::Error Open(const std::shared_ptr<MetaIndexDB>& db);
  // Detaches both handles and closes them (read-write first) outside the
  // lock.
  void Close();
  // First step of emigration: refuse writes, then flush. Returns the flush's
  // result; after a failed flush a repeated call flushes again. kErrorSSSlotUnwritable when
  // read-only, kErrorSSSlotAlreadyClosed when closed, kErrorSSUnexpectedSlotState when never opened.
  common::Error MakeUnwritable();
  // Second step: reads go to `read_only_db` and the read-write handle moves
  // to *previous (emptied first, whatever happens). kErrorSSSlotInEmigration when read-only
  // already, kErrorSSUnexpectedSlotState unless flushed-not-writable, kErrorSSSlotFlushDb while
  // the freeze's flush has not succeeded (MakeUnwritable again first).
  common::Error SwitchToReadOnly(const std::shared_ptr<MetaIndexDB>& read_only_db,
                                 std::shared_ptr<MetaIndexDB>* previous);

  // Flush of the read-write handle; kErrorSSSlotUnwritable without one. A failed flush is
  // returned as its error.
  common::Error Flush();
  // The same; the caller holds mutex_ in any mode.
  common::Error UnsafeFlush() SHARED_LOCKS_REQUIRED(mutex_);
  // MakeUnwritable's flush: compactions stopped first, background work
  // paused after it, so that the files stay as the flush left them.
  common::Error UnsafeFreeze() SHARED_LOCKS_REQUIRED(mutex_);

  // Reads go to the read-write handle, else the read-only one; kErrorSSSlotAlreadyClosed with
  // neither. NotFound is returned (code -1) without a log line.
  common::Error Get(const rocksdb::ReadOptions& ro, const rocksdb::Slice& key, std::string* value);
  // Where Iterate puts the iterator: at the first key at or above the target
  // (forward scans) or at the last key at or below it (backward scans).
  enum class Position { kSeek, kSeekForPrev };

  // Positions the iterator at `seek` and hands it to `scan`; the iterator's
  // status is the result (ShutdownInProgress stays code -8 here).
  common::Error Iterate(const rocksdb::ReadOptions& ro, const rocksdb::Slice& seek, const ScanFunc& scan,
                        Position position = Position::kSeek) {
    StopDbPerfCounting();
    common::ReaderMutexLock lock(mutex_);
    const std::shared_ptr<MetaIndexDB>& db = db_ ? db_ : ro_db_;
    if (!db) return common::Error(error::kErrorSSSlotAlreadyClosed);
    rocksdb::Status s = db->SafeOp([&](kv::db::DB* kdb) {
      std::unique_ptr<rocksdb::Iterator> it(kdb->NewIterator(ro, kdb->DefaultColumnFamily()));
      if (position == Position::kSeekForPrev) {
        it->SeekForPrev(seek);
      } else {
        it->Seek(seek);
      }
      scan(it.get());
      return it->status();
    });
    return MapScanStatus(db->slot(), s);
  }
  bool GetProperty(const rocksdb::Slice& name, std::string* value) const {
    common::ReaderMutexLock lock(mutex_);
    if (db_) return db_->GetProperty(name, value);
    if (ro_db_) return ro_db_->GetProperty(name, value);
    return false;
  }

  // Writes need state kDBStateOpenReadWrite; kErrorSSSlotUnwritable otherwise.
  common::Error Put(const rocksdb::WriteOptions& wo, const rocksdb::Slice& key, const rocksdb::Slice& value);
  common::Error Delete(const rocksdb::WriteOptions& wo, const rocksdb::Slice& key);
  common::Error Write(const rocksdb::WriteOptions& wo, rocksdb::WriteBatch* batch);
  common::Error Write(const rocksdb::WriteOptions& wo, kv::db::WriteBatch* batch);
  common::Error CompactVersionRange(const rocksdb::Slice* prefix, int64_t version_begin, int64_t version_end,
                                    int32_t* count);

 private:
  // Iterate's mapping: no ShutdownInProgress special case.
  static common::Error MapScanStatus(int32_t slot, const rocksdb::Status& s);
  template <typename Op>
  common::Error WriteOp(Op&& op);

  mutable common::SharedMutex mutex_;
  DBState state_ GUARDED_BY(mutex_) = kDBStateUndefined;
  std::shared_ptr<MetaIndexDB> db_ GUARDED_BY(mutex_);
  std::shared_ptr<MetaIndexDB> ro_db_ GUARDED_BY(mutex_);
  // The last flush of MakeUnwritable failed: the next call flushes again.
  // Read and written in upgrade mode (or exclusive), which upgraders alone
  // take, one at a time; shared holders never touch it.
  bool unflushed_ = false;
  // Mirrors state_ in {flushed-not-writable, read-only}; set under the
  // exclusive side.
  std::atomic<bool> frozen_{false};
};

}  // namespace zelbo::tolm::kv::qn
