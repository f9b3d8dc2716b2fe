/*
 * Stores several versions of a user key in RocksDB by putting the version and a value-or-deletion
 * type into the stored key, and reads the newest entry at or below a requested version. Point
 * reads pass through AdjustVersion and then SeekNewest; listings scan in key order and send keys
 * covered by a registered version range back through Get. A compaction registers its range on disk
 * and in memory, deletes superseded entries and then removes the range; meanwhile reads in the
 * range already see what will be left. InternalOpen reloads leftover ranges before it hands out
 * the instance.
 */
#include "kv/tolmdb/db/db.h"

#include <rocksdb/filter_policy.h>
#include <rocksdb/listener.h>
#include <rocksdb/table.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <mutex>

#include "common/mutex.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::db {

using rocksdb::ColumnFamilyDescriptor;
using rocksdb::ColumnFamilyHandle;
using rocksdb::Slice;
using rocksdb::Status;

const rocksdb::ReadOptions kDefaultReadOptions;
const rocksdb::WriteOptions kDefaultWriteOptions;
// With sync set, a write returns only after its log record has reached stable storage; the default
// options can lose the latest writes when the machine goes down.
const rocksdb::WriteOptions kSyncWriteOptions = [] {
  rocksdb::WriteOptions o;
  o.sync = true;
  return o;
}();

namespace {

// Version 0 is kept out of storage because AdjustVersion uses it for "nothing is visible".
const char kZeroVersion[] = "version must be greater than 0.";

// Scans walk across user keys: never in prefix mode, whatever extractor the
// column family has (a prefix seek would skip the files without the first
// key's prefix and lose the keys after it).
const rocksdb::ReadOptions kScanReadOptions = [] {
  rocksdb::ReadOptions o;
  o.total_order_seek = true;
  return o;
}();

// Tracks whether the instance stopped itself after a hard background error.
class StopListener : public rocksdb::EventListener {
 public:
  explicit StopListener(std::shared_ptr<std::atomic<bool>> stopped) : stopped_(std::move(stopped)) {}
  const char* Name() const override { return "TolmdbStopListener"; }
  void OnBackgroundError(rocksdb::BackgroundErrorReason, Status* bg_error) override {
    if (bg_error != nullptr && bg_error->severity() >= Status::Severity::kHardError) stopped_->store(true);
  }
  void OnErrorRecoveryEnd(const rocksdb::BackgroundErrorRecoveryInfo& info) override {
    if (info.new_bg_error.ok()) stopped_->store(false);
  }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_;
};

// RocksDB fills process-wide tables on its first open (its build properties
// among them) behind function-local statics, and later opens read them past
// a guard that the library checks in its own code, which ThreadSanitizer
// does not see. A TSan build therefore lets opens run one at a time until one
// has succeeded, so that every later open is ordered after that fill; other
// builds compile nothing.
class FirstOpenAlone {
 public:
  // The lock is held until the object goes out of scope, in InternalOpen until after LoadRanges. A
  // failed open never reaches Succeeded(), so the next one also takes the lock.
  FirstOpenAlone() {
#if defined(QN_TSAN)
    if (!Done().load(std::memory_order_acquire)) lock_ = std::unique_lock<common::Mutex>(Mutex());
#endif
  }
  void Succeeded() {
#if defined(QN_TSAN)
    Done().store(true, std::memory_order_release);
#endif
  }

 private:
#if defined(QN_TSAN)
  // Guards no data: it orders the opens (the library's tables are behind
  // it), held for an object's life when taken, which the check cannot see.
  static common::Mutex& Mutex() {
    static common::Mutex mu;
    return mu;
  }
  static std::atomic<bool>& Done() {
    static std::atomic<bool> done{false};
    return done;
  }
  std::unique_lock<common::Mutex> lock_;
#endif
};

}  // namespace

// ------------------------------------------------------------------ Options

Options::Options(int pool) : Options(pool, "DBFS") {}

Options::Options(int pool, const std::string& name) : pool_id(pool), fs_name(name) { InitEnv(); }

Options::Options(const rocksdb::DBOptions& db_opts, const rocksdb::ColumnFamilyOptions& cf_opts, int pool)
    : Options(db_opts, cf_opts, pool, "DBFS") {}

Options::Options(const rocksdb::DBOptions& db_opts, const rocksdb::ColumnFamilyOptions& cf_opts, int pool,
                 const std::string& name)
    : db_options(db_opts), cf_options(cf_opts), pool_id(pool), fs_name(name) {
  InitEnv();
}

// Overrides the caller's create flags, because an open for writing relies on them to add the
// ranges column family where it is absent. If GetEnv returns null, db_options keeps its own env
// and InternalOpen uses a local directory. db_options.env is a raw pointer; the `env` member holds
// the shared ownership behind it.
void Options::InitEnv() {
  db_options.create_if_missing = true;
  db_options.create_missing_column_families = true;
  env = VantrelEnv::GetEnv(pool_id, fs_name);
  if (env) db_options.env = env.get();
}

// Sets the user-key extractor and adds a Bloom filter if the block-based table has none; a policy
// the caller chose stays. InternalOpen later recognises the extractor by its name, which is what
// lets SeekNewest use the filter.
void Options::UseUserKeyFilter(int bloom_bits_per_key) {
  cf_options.prefix_extractor = UserKeyExtractor();
  const auto* current =
      cf_options.table_factory ? cf_options.table_factory->GetOptions<rocksdb::BlockBasedTableOptions>() : nullptr;
  if (cf_options.table_factory && current == nullptr) return;  // another table format: its own filters
  rocksdb::BlockBasedTableOptions table = current ? *current : rocksdb::BlockBasedTableOptions();
  if (table.filter_policy) return;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(bloom_bits_per_key, false));
  cf_options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
}

// --------------------------------------------------------------- WriteBatch

Status WriteBatch::Put(ColumnFamilyHandle* cf, const Slice& key, uint64_t version, const Slice& value) {
  if (version == 0) return Status::InvalidArgument(kZeroVersion);
  return rocksdb::WriteBatch::Put(cf, VersionedSliceEncode(key, version, kKeyTypeValue), value);
}

// A delete is a put of an empty marker entry at its own version, so reads at older versions still
// find the older values.
Status WriteBatch::Delete(ColumnFamilyHandle* cf, const Slice& key, uint64_t version) {
  if (version == 0) return Status::InvalidArgument(kZeroVersion);
  return rocksdb::WriteBatch::Put(cf, VersionedSliceEncode(key, version, kKeyTypeDeletion), Slice());
}

// ---------------------------------------------------------------- open/close

DB::DB(rocksdb::DB* db, int index_sn, const Options& options, std::shared_ptr<std::atomic<bool>> stopped)
    : rocksdb::StackableDB(db),
      index_sn_(index_sn),
      pool_id_(options.pool_id),
      env_(options.env),
      stopped_(std::move(stopped)) {}

Status DB::Open(const Options& options, int index_sn, std::shared_ptr<DB>* pdb) {
  TOLM_ASSERT(pdb);
  std::vector<ColumnFamilyHandle*> handles;
  return InternalOpen(options, index_sn,
                      {ColumnFamilyDescriptor(rocksdb::kDefaultColumnFamilyName, options.cf_options)}, &handles, pdb,
                      false);
}

Status DB::Open(const Options& options, int index_sn, const std::vector<ColumnFamilyDescriptor>& column_families,
                std::vector<ColumnFamilyHandle*>* handles, std::shared_ptr<DB>* db) {
  return InternalOpen(options, index_sn, column_families, handles, db, false);
}

Status DB::OpenForReadOnly(const Options& options, int index_sn, std::shared_ptr<DB>* pdb) {
  TOLM_ASSERT(pdb);
  std::vector<ColumnFamilyHandle*> handles;
  return InternalOpen(options, index_sn,
                      {ColumnFamilyDescriptor(rocksdb::kDefaultColumnFamilyName, options.cf_options)}, &handles, pdb,
                      true);
}

Status DB::OpenForReadOnly(const Options& options, int index_sn,
                           const std::vector<ColumnFamilyDescriptor>& column_families,
                           std::vector<ColumnFamilyHandle*>* handles, std::shared_ptr<DB>* db) {
  return InternalOpen(options, index_sn, column_families, handles, db, true);
}

// On success the DB owns the handles and destroys them itself, so the caller may use but not
// destroy them. On failure *pdb is left untouched.
Status DB::InternalOpen(const Options& options, int index_sn,
                        const std::vector<ColumnFamilyDescriptor>& column_families,
                        std::vector<ColumnFamilyHandle*>* handles, std::shared_ptr<DB>* pdb, bool read_only) {
  TOLM_ASSERT(index_sn > 0);
  TOLM_ASSERT(handles);
  TOLM_ASSERT(pdb);

  // Index 7 opens "index-7" inside the environment, or "DBFS/qn/index-7" below the working
  // directory when there is none.
  std::string path = "index-" + std::to_string(index_sn);
  if (!options.env) {
    path = "DBFS/qn/" + path;
    boost::system::error_code ec;
    boost::filesystem::create_directories(path, ec);
    if (ec) return Status::IOError(path, ec.message());
  }

  std::vector<ColumnFamilyDescriptor> descriptors = column_families;
  // The ranges column family goes last, so its handle is the last one returned and can be taken
  // off before the caller sees the list.
  descriptors.emplace_back(kRangesColumnFamily, options.cf_options);

  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // Works on a copy, so each instance gets a listener with its own flag and the caller's options
  // can open further instances unchanged.
  rocksdb::DBOptions db_options = options.db_options;
  db_options.listeners.push_back(std::make_shared<StopListener>(stopped));

  rocksdb::DB* raw = nullptr;
  FirstOpenAlone first_open;
  Status s = read_only ? rocksdb::DB::OpenForReadOnly(db_options, path, descriptors, handles, &raw, false)
                       : rocksdb::DB::Open(db_options, path, descriptors, handles, &raw);
  if (!s.ok()) return s;
  first_open.Succeeded();

  std::unique_ptr<DB> out(new DB(raw, index_sn, options, stopped));
  // Handles come back in descriptor order, so index i pairs a family's options with its ID.
  for (size_t i = 0; i < descriptors.size() && i < handles->size(); ++i) {
    const auto& extractor = descriptors[i].options.prefix_extractor;
    if (extractor && std::string(extractor->Name()) == kUserKeyExtractorName) {
      out->user_key_filtered_.push_back((*handles)[i]->GetID());
    }
  }
  out->ranges_handle_ = handles->back();
  handles->pop_back();
  out->handles_ = *handles;

  // The ranges must be back before the first read: one left by an interrupted compaction covers
  // entries that may be half deleted, and reads there need AdjustVersion.
  s = out->LoadRanges();
  if (!s.ok()) {
    TLOG_ERROR(db_logger, "open of {} failed: {}", path, s.ToString());
    // Close and drop the instance; the environment stays with the options.
    out->Close().PermitUncheckedError();
    out->env_.reset();
    // Close() has destroyed these handles, so the caller must not be left with them.
    handles->clear();
    return s;
  }
  *pdb = std::shared_ptr<DB>(out.release());
  return s;
}

// Fills ranges_ from the records AddVersionRange() stored. A record that cannot be decoded fails
// the open rather than leaving its keys unadjusted.
Status DB::LoadRanges() {
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(kScanReadOptions, ranges_handle_));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    VersionRange range;
    if (!VersionRange::Unmarshal(it->value().ToString(), &range)) {
      return Status::Corruption(kRangesColumnFamily, it->key().ToString());
    }
    ranges_.AddRange(range);
  }
  // Valid() also turns false on a read error, so only the status tells a complete list from a
  // short one.
  if (!it->status().ok()) return Status::Corruption(kRangesColumnFamily, it->status().ToString());
  return Status::OK();
}

// RocksDB wants column family handles destroyed before the instance goes. Clearing the members
// makes a second call harmless, as when the destructor runs after Close().
void DB::DestroyHandles() {
  if (db_ == nullptr) return;
  for (ColumnFamilyHandle* h : handles_) db_->DestroyColumnFamilyHandle(h).PermitUncheckedError();
  handles_.clear();
  if (ranges_handle_ != nullptr) db_->DestroyColumnFamilyHandle(ranges_handle_).PermitUncheckedError();
  ranges_handle_ = nullptr;
}

Status DB::Close() {
  DestroyHandles();
  return db_->Close();
}

DB::~DB() {
  // The instance goes before the environment it runs on is released.
  DestroyHandles();
  delete db_;
  // The StackableDB base deletes db_ as well; null keeps it from deleting the instance twice.
  db_ = nullptr;
  VantrelEnv::ReleaseEnv(env_);
}

bool DB::IsDBStopped() { return stopped_->load(); }

bool DB::UsesUserKeyFilter(ColumnFamilyHandle* cf) const {
  if (cf == nullptr) return false;
  return std::find(user_key_filtered_.begin(), user_key_filtered_.end(), cf->GetID()) != user_key_filtered_.end();
}

// With a prefix extractor, a plain seek may use the prefix filter and miss keys of other prefixes.
// Callers that asked for neither mode therefore get total order. SeekNewest() calls
// db_->NewIterator directly, since this method would undo its choice of the filter.
rocksdb::Iterator* DB::NewIterator(const rocksdb::ReadOptions& ro, ColumnFamilyHandle* cf) {
  if (ro.total_order_seek || ro.prefix_same_as_start || !UsesUserKeyFilter(cf)) return db_->NewIterator(ro, cf);
  rocksdb::ReadOptions total = ro;
  total.total_order_seek = true;
  return db_->NewIterator(total, cf);
}

Status DB::NewIterators(const rocksdb::ReadOptions& ro, const std::vector<ColumnFamilyHandle*>& cfs,
                        std::vector<rocksdb::Iterator*>* iterators) {
  // One ReadOptions serves the whole list, so a single filtered family puts all the iterators in
  // total order.
  const bool any =
      std::any_of(cfs.begin(), cfs.end(), [this](ColumnFamilyHandle* cf) { return UsesUserKeyFilter(cf); });
  if (ro.total_order_seek || ro.prefix_same_as_start || !any) return db_->NewIterators(ro, cfs, iterators);
  rocksdb::ReadOptions total = ro;
  total.total_order_seek = true;
  return db_->NewIterators(total, cfs, iterators);
}

// ------------------------------------------------------------------- writes

Status DB::Put(const rocksdb::WriteOptions& wo, ColumnFamilyHandle* cf, const Slice& key, uint64_t version,
               const Slice& value) {
  if (version == 0) return Status::InvalidArgument(kZeroVersion);
  return db_->Put(wo, cf, VersionedSliceEncode(key, version, kKeyTypeValue), value);
}

Status DB::Delete(const rocksdb::WriteOptions& wo, ColumnFamilyHandle* cf, const Slice& key, uint64_t version) {
  if (version == 0) return Status::InvalidArgument(kZeroVersion);
  return db_->Put(wo, cf, VersionedSliceEncode(key, version, kKeyTypeDeletion), Slice());
}

Status DB::Write(const rocksdb::WriteOptions& wo, WriteBatch* batch) { return db_->Write(wo, batch); }

// -------------------------------------------------------------------- reads

Status DB::Get(const rocksdb::ReadOptions& ro, ColumnFamilyHandle* cf, const Slice& key, uint64_t version,
               std::string* value, uint64_t* version_out) {
  return InternalGet(ro, cf, key, version, value, version_out, true);
}

Status DB::Get(const rocksdb::ReadOptions& ro, ColumnFamilyHandle* cf, const Slice& key, uint64_t version,
               std::string* value) {
  return InternalGet(ro, cf, key, version, value, nullptr, true);
}

// Reads the newest entry at or below `version`. With a value at 3, a marker at 7 and a value at 9,
// a read at 5 returns 3, one at 8 lands on the marker and is NotFound, and one at 10 returns 9.
// `value` and `version_out` may be null.
Status DB::InternalGet(const rocksdb::ReadOptions& ro, ColumnFamilyHandle* cf, const Slice& key, uint64_t version,
                       std::string* value, uint64_t* version_out, bool adjust) {
  if (adjust) {
    bool adjusted = false;
    Status s = AdjustVersion(cf, key, &version, &adjusted);
    if (!s.ok()) return s;
    // Nothing lies below a range that begins at 0 or 1, so a version lowered to 0 needs no seek.
    if (adjusted && version == 0) return Status::NotFound();
  }
  std::unique_ptr<rocksdb::Iterator> it;
  Status s = SeekNewest(ro, cf, key, version, &it);
  if (!s.ok()) return s;
  VersionedSlice vs(it->key());
  if (vs.type == kKeyTypeDeletion) return Status::NotFound();
  if (version_out) *version_out = vs.version;
  if (value) value->assign(it->value().data(), it->value().size());
  return it->status();
}

// Leaves *out on the newest entry of exactly `key` at or below `version`, value or marker, so
// callers must look at the type. It makes at most two passes: the second, in total order, runs
// only if the first was not in total order and met another key's entry.
Status DB::SeekNewest(const rocksdb::ReadOptions& ro, ColumnFamilyHandle* cf, const Slice& key, uint64_t version,
                      std::unique_ptr<rocksdb::Iterator>* out) {
  const std::string target = VersionedSliceEncode(key, version, kKeyTypeDeletion);
  rocksdb::ReadOptions opts = ro;
  if (UsesUserKeyFilter(cf)) {
    // One user key: the prefix filter skips every file without a version of it.
    opts.total_order_seek = false;
    opts.prefix_same_as_start = false;
  }
  for (;;) {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(opts, cf));
    // Versions of one key sort upward, so the last entry not above the target is the newest one
    // allowed.
    it->SeekForPrev(target);
    // When one user key begins with the other, the entries of both can
    // interleave: the bytes after `key` may be the other key's or a version.
    // Walk back over the other key's entries; a prefix seek orders nothing
    // across prefixes, so that walk runs in total order.
    bool other_key = false;
    // For key "a", entries of "ab" pass this test too, hence the decode. All versions of `key`
    // begin with it, so the walk can end at the first entry that does not.
    while (it->Valid() && it->key().starts_with(key)) {
      Slice found;
      VersionedSliceDecode(it->key(), &found, nullptr, nullptr);
      if (found == key) {
        *out = std::move(it);
        return Status::OK();
      }
      other_key = true;
      if (!opts.total_order_seek) break;
      it->Prev();
    }
    if (!other_key || opts.total_order_seek) {
      // A scan stopped by an error is that error, not "no value".
      return it->status().ok() ? Status::NotFound() : it->status();
    }
    opts.total_order_seek = true;
    opts.prefix_same_as_start = false;
  }
}

Status DB::RawGet(const rocksdb::ReadOptions& ro, ColumnFamilyHandle* cf, const Slice& key, uint64_t version,
                  std::string* value) {
  // Looks up one exact version, without version ranges or a fall back to older versions. The type
  // is part of the stored key, so a marker at that version is not found.
  return db_->Get(ro, cf, VersionedSliceEncode(key, version, kKeyTypeValue), value);
}

// ------------------------------------------------------------------ listing

Status DB::List(const rocksdb::ReadOptions& ro, ColumnFamilyHandle* cf, uint64_t version, const std::string& prefix,
                const std::string& start, int limit, std::vector<std::string>* keys, std::vector<std::string>* values,
                std::vector<uint64_t>* versions, std::string* last_key, bool skip_start) {
  // An entry's visibility is known only once its successor is seen, so the scan holds one entry
  // back. With versions 3, 7 and 9 of a key and a listing at 8, 3 is dropped when 7 follows, and 7
  // is emitted when 9 follows because 7 <= 8 < 9. Results are appended to the vectors, each of
  // which may be null.
  Status result;
  int emitted = 0;
  // Emits a visible entry; a read error stops the listing.
  auto emit = [&](const std::string& encoded, const std::string& raw_value) -> bool {
    VersionedSlice e(encoded);
    std::string k = e.user_key.ToString();
    // Keys in a version range are read again through Get, which applies AdjustVersion. This comes
    // before the marker test: with range [5, 9], a value at 3, a marker at 7 and a value at 8, a
    // listing at 7 holds the marker, yet the adjusted read returns the value at 3.
    if (VersionInRange(e.user_key, version)) {
      std::string adjusted;
      Status s = Get(ro, cf, k, version, &adjusted);
      // A key without a visible value is passed over and does not count against the limit.
      if (s.IsNotFound()) return true;
      if (!s.ok()) {
        result = s;
        return false;
      }
      if (keys) keys->push_back(std::move(k));
      if (values) values->push_back(std::move(adjusted));
      if (versions) versions->push_back(e.version);
      ++emitted;
      return true;
    }
    if (e.type == kKeyTypeDeletion) return true;
    if (keys) keys->push_back(std::move(k));
    if (values) values->push_back(raw_value);
    if (versions) versions->push_back(e.version);
    ++emitted;
    return true;
  };

  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(kScanReadOptions, cf));
  // Stored keys begin with the user key, so seeking the bare key lands ahead of its versions. The
  // first entry outside `prefix` ends the listing, even one that sorts before the prefix, so
  // `start` has to lie within it.
  it->Seek(start);
  std::string prev_key, prev_value, cur_key, cur_value;
  bool reached_end = false;
  while (emitted < limit) {
    if (!it->Valid() || !it->key().starts_with(prefix)) {
      reached_end = true;
      break;
    }
    // Passes over the versions of `start` before one can become the held entry. A caller can thus
    // give the last key of one page as the start of the next.
    if (skip_start) {
      Slice uk;
      VersionedSliceDecode(it->key(), &uk, nullptr, nullptr);
      if (uk == Slice(start)) {
        it->Next();
        continue;
      }
    }
    prev_key.swap(cur_key);
    prev_value.swap(cur_value);
    cur_key.assign(it->key().data(), it->key().size());
    cur_value.assign(it->value().data(), it->value().size());
    if (!prev_key.empty()) {
      VersionedSlice p(prev_key), c(cur_key);
      bool same_key = p.user_key == c.user_key;
      if (p.version <= version && (!same_key || version < c.version)) {
        if (!emit(prev_key, prev_value)) break;
      }
    }
    it->Next();
  }
  // The entry still held has no successor to decide it, so at the end of the scan its own version
  // does. When the limit stopped the loop, it is left for a later call.
  if (result.ok() && reached_end) {
    if (!it->status().ok()) {
      result = it->status();
    } else if (!cur_key.empty() && VersionedSlice(cur_key).version <= version) {
      emit(cur_key, cur_value);
    }
  }
  if (last_key) *last_key = keys && !keys->empty() ? keys->back() : std::string();
  return result;
}

Status DB::List(const rocksdb::ReadOptions& ro, ColumnFamilyHandle* cf, uint64_t version, const std::string& prefix,
                const std::string& start, int limit, std::vector<std::string>* keys, std::vector<std::string>* values,
                std::string* last_key, bool skip_start) {
  return List(ro, cf, version, prefix, start, limit, keys, values, nullptr, last_key, skip_start);
}

Status DB::List(const rocksdb::ReadOptions& ro, ColumnFamilyHandle* cf, uint64_t version, const std::string& prefix,
                const std::string& start, int limit, std::vector<std::string>* keys, std::vector<std::string>* values,
                bool skip_start) {
  std::string last_key;
  return List(ro, cf, version, prefix, start, limit, keys, values, nullptr, &last_key, skip_start);
}

Status DB::List(const rocksdb::ReadOptions& ro, ColumnFamilyHandle* cf, const std::string& prefix,
                const std::string& start, int limit, std::vector<std::string>* keys, std::vector<std::string>* values,
                bool skip_start) {
  // At the highest version a key shows its newest entry, and a marker there still hides it.
  return List(ro, cf, UINT64_MAX, prefix, start, limit, keys, values, nullptr, nullptr, skip_start);
}

// ----------------------------------------------------------- version ranges

Status DB::AddVersionRange(const VersionRange& range) {
  // The record is stored before the range takes effect in memory, so the next open learns of a
  // compaction cut short. Storing the same range again overwrites its record, as the range's text
  // form is the key.
  Status s =
      db_->Put(kDefaultWriteOptions, ranges_handle_, VersionRange::ToString(range), VersionRange::Marshal(range));
  if (!s.ok()) {
    TLOG_ERROR(db_logger, "index-{}: storing version range '{}' failed: {}", index_sn_, VersionRange::ToString(range),
               s.ToString());
    // A range whose record is not stored must not drive a compaction. One
    // stored before (an interrupted compaction) stays registered as it was.
    return s;
  }
  ranges_.AddRange(range);
  return s;
}

Status DB::RemoveVersionRange(const VersionRange& range) {
  // A plain RocksDB delete, since this family is not versioned. If it fails, the range stays in
  // memory too and matches the stored record.
  Status s = db_->Delete(kDefaultWriteOptions, ranges_handle_, VersionRange::ToString(range));
  if (!s.ok()) {
    TLOG_ERROR(db_logger, "index-{}: removing version range '{}' failed: {}", index_sn_, VersionRange::ToString(range),
               s.ToString());
    return s;
  }
  ranges_.DeleteRange(range);
  return s;
}

bool DB::VersionInRange(const Slice& key, uint64_t version) { return ranges_.VersionInRange(key.ToString(), version); }

std::vector<VersionRange> DB::GetVersionRanges() const {
  std::vector<VersionRange> out;
  ranges_.GetRanges(&out);
  return out;
}

// Uses SeekNewest because markers count as entries here; InternalGet would report them as
// NotFound, and its adjustment would lead back to this method.
Status DB::FindNewest(ColumnFamilyHandle* cf, const Slice& key, uint64_t version, uint64_t* found) {
  std::unique_ptr<rocksdb::Iterator> it;
  Status s = SeekNewest(kDefaultReadOptions, cf, key, version, &it);
  if (!s.ok()) return s;
  *found = VersionedSlice(it->key()).version;
  return Status::OK();
}

// Lowers *version to just below a range when the entry it would find is one the compaction
// deletes. For range [5, 9] and entries 3, 5, 7 and 8, the newest is 8: a read at 7 becomes one at
// 4 and finds 3, just as it will once 5 and 7 are gone. Reads below 5, or at 8 and above, keep
// their version.
Status DB::AdjustVersion(ColumnFamilyHandle* cf, const Slice& key, uint64_t* version, bool* adjusted) {
  *adjusted = false;
  std::vector<VersionRange> ranges;
  ranges_.GetRanges(&ranges);
  if (ranges.empty()) return Status::OK();
  const std::string k = key.ToString();
  for (const VersionRange& r : ranges) {
    if (!r.KeyInRange(k)) continue;
    // The compaction keeps, of the entries in [b, e], only the newest at or
    // below e (value or marker): a read in [b, newest) sees what lies below b.
    if (*version < r.version_begin) continue;
    uint64_t newest = 0;
    Status s = FindNewest(cf, key, r.version_end, &newest);
    if (s.IsNotFound()) continue;
    if (!s.ok()) return s;
    // A newest entry below the range's begin means that the range holds nothing of this key.
    if (newest < r.version_begin || *version >= newest) continue;
    *version = r.version_begin == 0 ? 0 : r.version_begin - 1;
    *adjusted = true;
    return Status::OK();
  }
  return Status::OK();
}

// False stands both for a version left as it was and for a failed lookup.
bool DB::AdjustVersion(ColumnFamilyHandle* cf, const Slice& key, uint64_t* version) {
  bool adjusted = false;
  return AdjustVersion(cf, key, version, &adjusted).ok() && adjusted;
}

// --------------------------------------------------- compaction by version

template <typename InScope>
Status DB::CompactScan(ColumnFamilyHandle* cf, const VersionRange& range, const std::string& seek, InScope in_scope,
                       int* count) {
  // Deletes an entry in [b, e) when the next version of the same key is not above e. For [5, 9]
  // over 3, 5, 7, 8 and 12 this removes 5 and 7; 3 lies below the range, and 8 stays because 12
  // follows it. A failed delete or scan leaves the range registered, so reads stay adjusted and
  // the call can be repeated.
  const uint64_t b = range.version_begin;
  const uint64_t e = range.version_end;
  Status s = AddVersionRange(range);
  if (!s.ok()) return s;

  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(kScanReadOptions, cf));
  std::string prev, cur;
  // The iterator shows the data as of its creation, so the deletes below do not disturb the scan.
  for (it->Seek(seek); it->Valid() && in_scope(it->key()); it->Next()) {
    prev.swap(cur);
    cur.assign(it->key().data(), it->key().size());
    if (prev.empty()) continue;
    VersionedSlice p(prev), c(cur);
    if (p.user_key == c.user_key && b <= p.version && p.version < e && c.version <= e) {
      // Removes the stored entry itself by its encoded key; this class's own Delete would add a
      // marker instead.
      s = db_->Delete(kDefaultWriteOptions, cf, prev);
      if (!s.ok()) {
        TLOG_ERROR(db_logger, "index-{}: compaction of '{}' stopped: delete failed: {}", index_sn_,
                   VersionRange::ToString(range), s.ToString());
        return s;
      }
      if (count) ++*count;
    }
  }
  // After a broken scan superseded entries may remain, so the range must not be removed.
  if (!it->status().ok()) {
    TLOG_ERROR(db_logger, "index-{}: compaction of '{}' stopped: scan failed: {}", index_sn_,
               VersionRange::ToString(range), it->status().ToString());
    return it->status();
  }
  it.reset();
  return RemoveVersionRange(range);
}

Status DB::CompactWithVersion(ColumnFamilyHandle* cf, const Slice* prefix, uint64_t version_begin, uint64_t version_end,
                              int* count) {
  // A null prefix covers the whole column family. Equal version bounds are valid and delete
  // nothing, as no version is both at least b and below e.
  std::string p = prefix ? prefix->ToString() : std::string();
  if (version_end < version_begin) return Status::InvalidArgument();
  VersionRange range(p, version_begin, version_end);
  return CompactScan(
      cf, range, p, [&p](const Slice& key) { return key.starts_with(p); }, count);
}

Status DB::CompactWithVersion(ColumnFamilyHandle* cf, const Slice* key_begin, const Slice* key_end,
                              uint64_t version_begin, uint64_t version_end, int* count) {
  std::string kb = key_begin ? key_begin->ToString() : std::string();
  std::string ke = key_end ? key_end->ToString() : std::string();
  if (version_end < version_begin) return Status::InvalidArgument();
  VersionRange range(kb, ke, version_begin, version_end);
  // Stored keys are compared with the bare bounds. Entries of key_end itself begin with it and are
  // longer, so they sort above it and stay out of the scan.
  return CompactScan(
      cf, range, kb, [&kb, &ke](const Slice& key) { return key.compare(kb) >= 0 && key.compare(ke) < 0; }, count);
}

Status DB::CompactWithVersion(ColumnFamilyHandle* cf, const Slice* prefix,
                              const std::vector<std::pair<uint64_t, uint64_t>>* versions, int* count) {
  if (versions == nullptr || count == nullptr) return Status::OK();
  std::string p = prefix ? prefix->ToString() : std::string();
  Slice ps(p);
  Status first;
  // A failed pair does not stop the others: the first error is returned, and `count` adds up over
  // the pairs.
  for (const auto& [b, e] : *versions) {
    Status s = CompactWithVersion(cf, prefix ? &ps : nullptr, b, e, count);
    if (!s.ok() && first.ok()) first = s;
  }
  return first;
}

Status DB::CompactWithVersion(std::vector<CompactJob>* jobs, std::vector<int>* counts) {
  if (jobs == nullptr || counts == nullptr) return Status::OK();
  for (const CompactJob& job : *jobs) {
    int job_count = 0;
    Slice prefix = std::get<1>(job);
    Status s = CompactWithVersion(std::get<0>(job), &prefix, std::get<2>(job), std::get<3>(job), &job_count);
    // Pushed before the status check, so a failing job's partial count is the last one; jobs after
    // it are not run and get no count.
    counts->push_back(job_count);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace zelbo::tolm::kv::db
