// The multi-version key-value database: RocksDB behind the stackable base,
// with versioned writes and reads, paged listing at a version, and
// compaction by version with its range gate.
//
// Every versioned entry is a RocksDB entry keyed by the versioned key
// (user key, version, type). The entry of user key K visible at version v is
// the entry of K with the largest version at or below v; K has a value at v
// when that entry exists and is not a deletion marker. Plain RocksDB
// operations stay available unchanged (the slot database uses them).
//
// Storage: directory "index-<N>" inside the environment's file system (or
// "DBFS/qn/index-<N>" on the local disk without one); column families as the
// caller names them plus "ranges", always last, which holds one JSON record
// per registered version range.
#pragma once

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/stackable_db.h>
#include <rocksdb/write_batch.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kv/tolmdb/db/version_range.h"
#include "kv/tolmdb/db/versioned_key.h"
#include "kv/tolmdb/env/env.h"

namespace zelbo::tolm::kv::db {

// RocksDB's defaults (writes: WAL on, no sync), made once.
extern const rocksdb::ReadOptions kDefaultReadOptions;
extern const rocksdb::WriteOptions kDefaultWriteOptions;
// The WAL synced before the write returns (and every record before it).
extern const rocksdb::WriteOptions kSyncWriteOptions;

inline constexpr const char* kRangesColumnFamily = "ranges";

class Options {
 public:
  explicit Options(int pool_id);
  Options(int pool_id, const std::string& fs_name);
  Options(const rocksdb::DBOptions& db_opts, const rocksdb::ColumnFamilyOptions& cf_opts, int pool_id);
  Options(const rocksdb::DBOptions& db_opts, const rocksdb::ColumnFamilyOptions& cf_opts, int pool_id,
          const std::string& fs_name);

  // Forces create_if_missing and create_missing_column_families and asks
  // for a new environment; the database options use it when there is one.
  // The caller checks env->err() before opening.
  void InitEnv();

  // Column families opened with these options get a prefix bloom filter on
  // the user key (UserKeyExtractor; a bloom filter policy with
  // bloom_bits_per_key is added when the block-based table options have
  // none), so that a read at a version skips the files that hold no version
  // of its key. Only for column families whose keys are all versioned keys:
  // RocksDB's own prefix seeks would treat a plain key's last 9 bytes as a
  // version. The database's scans and the iterators it hands out stay in
  // total order (unless a caller asks for prefix_same_as_start).
  void UseUserKeyFilter(int bloom_bits_per_key = 10);

  rocksdb::DBOptions db_options;
  rocksdb::ColumnFamilyOptions cf_options;
  int pool_id;
  std::string fs_name;
  std::shared_ptr<VantrelEnv> env;
};

// A batch with versioned Put and Delete; all RocksDB batch operations stay.
class WriteBatch : public rocksdb::WriteBatch {
 public:
  using rocksdb::WriteBatch::Delete;
  using rocksdb::WriteBatch::Put;

  // Version 0: InvalidArgument, the batch unchanged.
  rocksdb::Status Put(rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key, uint64_t version,
                      const rocksdb::Slice& value);
  // Adds a deletion marker (a Put), never a RocksDB delete.
  rocksdb::Status Delete(rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key, uint64_t version);
};

class DB : public rocksdb::StackableDB {
 public:
  using CompactJob = std::tuple<rocksdb::ColumnFamilyHandle*, rocksdb::Slice, uint64_t, uint64_t>;

  // Opens read-write with "default" alone. On success *db holds a new
  // database; otherwise *db is left as it was. A record in "ranges" that
  // cannot be read fails the open with Corruption("ranges", ...).
  static rocksdb::Status Open(const Options& options, int index_sn, std::shared_ptr<DB>* db);
  // The handles (one per descriptor, in order) stay owned by the database.
  static rocksdb::Status Open(const Options& options, int index_sn,
                              const std::vector<rocksdb::ColumnFamilyDescriptor>& column_families,
                              std::vector<rocksdb::ColumnFamilyHandle*>* handles, std::shared_ptr<DB>* db);
  static rocksdb::Status OpenForReadOnly(const Options& options, int index_sn, std::shared_ptr<DB>* db);
  static rocksdb::Status OpenForReadOnly(const Options& options, int index_sn,
                                         const std::vector<rocksdb::ColumnFamilyDescriptor>& column_families,
                                         std::vector<rocksdb::ColumnFamilyHandle*>* handles, std::shared_ptr<DB>* db);
  static rocksdb::Status InternalOpen(const Options& options, int index_sn,
                                      const std::vector<rocksdb::ColumnFamilyDescriptor>& column_families,
                                      std::vector<rocksdb::ColumnFamilyHandle*>* handles, std::shared_ptr<DB>* db,
                                      bool read_only);

  ~DB() override;

  // On a column family with the user-key filter a plain iterator runs in
  // total order unless the caller set prefix_same_as_start.
  using rocksdb::StackableDB::NewIterator;
  rocksdb::Iterator* NewIterator(const rocksdb::ReadOptions& ro, rocksdb::ColumnFamilyHandle* cf) override;
  rocksdb::Status NewIterators(const rocksdb::ReadOptions& ro, const std::vector<rocksdb::ColumnFamilyHandle*>& cfs,
                               std::vector<rocksdb::Iterator*>* iterators) override;
  // True when the column family was opened with the user-key filter.
  bool UsesUserKeyFilter(rocksdb::ColumnFamilyHandle* cf) const;

  // Destroys the handles, then closes the wrapped database.
  rocksdb::Status Close() override;
  // True once the wrapped database stopped itself after a hard background
  // error (it refuses writes until resumed or reopened).
  virtual bool IsDBStopped();
  void ForceStoppedForTest(bool stopped) { stopped_->store(stopped); }

  int index_sn() const { return index_sn_; }
  const std::vector<rocksdb::ColumnFamilyHandle*>& handles() const { return handles_; }

  // ---------------------------------------------------------------- writes
  using rocksdb::StackableDB::Delete;
  using rocksdb::StackableDB::Get;
  using rocksdb::StackableDB::Put;
  using rocksdb::StackableDB::Write;

  // Version 0: InvalidArgument "version must be greater than 0.", nothing
  // written.
  rocksdb::Status Put(const rocksdb::WriteOptions& wo, rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key,
                      uint64_t version, const rocksdb::Slice& value);
  // Writes a deletion marker at the version.
  rocksdb::Status Delete(const rocksdb::WriteOptions& wo, rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key,
                         uint64_t version);
  rocksdb::Status Write(const rocksdb::WriteOptions& wo, WriteBatch* batch);

  // ----------------------------------------------------------------- reads
  // The value visible at the version (adjusted by registered ranges).
  // NotFound when none; an iterator error is returned as such.
  rocksdb::Status Get(const rocksdb::ReadOptions& ro, rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key,
                      uint64_t version, std::string* value, uint64_t* version_out);
  rocksdb::Status Get(const rocksdb::ReadOptions& ro, rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key,
                      uint64_t version, std::string* value);
  rocksdb::Status InternalGet(const rocksdb::ReadOptions& ro, rocksdb::ColumnFamilyHandle* cf,
                              const rocksdb::Slice& key, uint64_t version, std::string* value, uint64_t* version_out,
                              bool adjust);
  // Exactly the value entry (key, version): no visibility rule, no ranges.
  rocksdb::Status RawGet(const rocksdb::ReadOptions& ro, rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key,
                         uint64_t version, std::string* value);

  // Up to `limit` user keys that start with `prefix`, from `start` on (a
  // user key; with skip_start its entries are skipped), each with its value
  // and version visible at `version`. Output vectors are appended to; any
  // may be null. *last_key = the last element of keys. A read error ends the
  // page and is returned; what was appended stays.
  rocksdb::Status List(const rocksdb::ReadOptions& ro, rocksdb::ColumnFamilyHandle* cf, uint64_t version,
                       const std::string& prefix, const std::string& start, int limit, std::vector<std::string>* keys,
                       std::vector<std::string>* values, std::vector<uint64_t>* versions, std::string* last_key,
                       bool skip_start);
  rocksdb::Status List(const rocksdb::ReadOptions& ro, rocksdb::ColumnFamilyHandle* cf, uint64_t version,
                       const std::string& prefix, const std::string& start, int limit, std::vector<std::string>* keys,
                       std::vector<std::string>* values, std::string* last_key, bool skip_start);
  rocksdb::Status List(const rocksdb::ReadOptions& ro, rocksdb::ColumnFamilyHandle* cf, uint64_t version,
                       const std::string& prefix, const std::string& start, int limit, std::vector<std::string>* keys,
                       std::vector<std::string>* values, bool skip_start);
  // At the newest version of every key.
  rocksdb::Status List(const rocksdb::ReadOptions& ro, rocksdb::ColumnFamilyHandle* cf, const std::string& prefix,
                       const std::string& start, int limit, std::vector<std::string>* keys,
                       std::vector<std::string>* values, bool skip_start);

  // ------------------------------------------------------ version ranges
  // Stores the range's record, then registers it. When the record cannot be
  // stored, a range that was not registered before stays unregistered and
  // the status is returned.
  rocksdb::Status AddVersionRange(const VersionRange& range);
  // Removes the record, then the registration; when the record cannot be
  // removed the range stays registered and the status is returned.
  rocksdb::Status RemoveVersionRange(const VersionRange& range);
  bool VersionInRange(const rocksdb::Slice& key, uint64_t version);
  // Redirects a read at *version of `key` that a registered compaction
  // affects (version_begin <= *version < the newest entry at or below
  // version_end) to version_begin - 1. True when it moved the version.
  bool AdjustVersion(rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key, uint64_t* version);
  // The same, reporting read errors.
  rocksdb::Status AdjustVersion(rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key, uint64_t* version,
                                bool* adjusted);
  // Copies of the registered ranges.
  std::vector<VersionRange> GetVersionRanges() const;

  // ------------------------------------------------- compaction by version
  // Drops, for each user key that starts with the prefix (null: every key),
  // every entry in [begin, end) that a newer entry of the same key at or
  // below `end` supersedes. *count (may be null) grows by one per drop. The
  // range is registered while the scan runs; a failed delete or scan stops
  // the work, keeps the range registered and returns the error, so running
  // the same range again completes it. end < begin: InvalidArgument.
  rocksdb::Status CompactWithVersion(rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice* prefix,
                                     uint64_t version_begin, uint64_t version_end, int* count);
  // Key-interval form: whole encoded keys in [key_begin, key_end).
  rocksdb::Status CompactWithVersion(rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice* key_begin,
                                     const rocksdb::Slice* key_end, uint64_t version_begin, uint64_t version_end,
                                     int* count);
  // The prefix form for each (begin, end) pair in order, all adding to one
  // count. Every pair runs; the first failure is returned.
  rocksdb::Status CompactWithVersion(rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice* prefix,
                                     const std::vector<std::pair<uint64_t, uint64_t>>* versions, int* count);
  // Each job with a count of its own appended to *counts (also after a
  // failure); stops at the first failure and returns it.
  rocksdb::Status CompactWithVersion(std::vector<CompactJob>* jobs, std::vector<int>* counts);

 private:
  DB(rocksdb::DB* db, int index_sn, const Options& options, std::shared_ptr<std::atomic<bool>> stopped);

  rocksdb::Status LoadRanges();
  void DestroyHandles();
  // Positions *it on the newest entry of exactly `key` at or below
  // `version`, markers included; NotFound when there is none.
  rocksdb::Status SeekNewest(const rocksdb::ReadOptions& ro, rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key,
                             uint64_t version, std::unique_ptr<rocksdb::Iterator>* it);
  // The newest entry of `key` at or below `version`, markers included.
  rocksdb::Status FindNewest(rocksdb::ColumnFamilyHandle* cf, const rocksdb::Slice& key, uint64_t version,
                             uint64_t* found);
  // The scan of both single forms; `in_scope` decides on each encoded key.
  template <typename InScope>
  rocksdb::Status CompactScan(rocksdb::ColumnFamilyHandle* cf, const VersionRange& range, const std::string& seek,
                              InScope in_scope, int* count);

  int index_sn_;
  VersionRanges ranges_;
  rocksdb::ColumnFamilyHandle* ranges_handle_ = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles_;
  std::vector<uint32_t> user_key_filtered_;  // column family ids; fixed at open
  [[maybe_unused]] int pool_id_;
  std::shared_ptr<VantrelEnv> env_;
  std::shared_ptr<std::atomic<bool>> stopped_;
};

}  // namespace zelbo::tolm::kv::db
