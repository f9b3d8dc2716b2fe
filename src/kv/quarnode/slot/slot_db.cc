// SlotDB: the database link, flush timing and notifications, and the
// index-cache hooks.
#include "kv/quarnode/slot/slot_db.h"

#include <chrono>
#include <limits>
#include <typeinfo>

#include "common/mutex.h"
#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/metaindex/meta_index.h"
#include "kv/quarnode/metaindex/meta_runtime.h"
#include "kv/quarnode/slot/db_instance.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

SlotDBOptions SlotDBOptions::FromConf(const Configs& conf) {
  SlotDBOptions o;
  o.index_cache = indexcache::IndexCacheOptions::FromConf(conf);
  o.blockcache_max_level = conf.db_blockcache_max_level;
  return o;
}

SlotDB::SlotDB() : SlotDB(SlotDBOptions{}) {}

// db_instance_ exists from construction on, before any database is opened, so the state getters
// forward to it without a null check.
SlotDB::SlotDB(const SlotDBOptions& options)
    : index_cache_options_(options.index_cache), db_instance_(std::make_shared<DBInstance>()) {
  // A time flush counts as due from the start, until a successful Open moves it one interval
  // ahead.
  next_flush_time_ = NowNs();
  lru_size_ = LiveSettings::Get().qn_slot_lru_size;
  // Zero or a negative level leaves the member's default in force.
  if (options.blockcache_max_level > 0) blockcache_max_level_ = static_cast<int32_t>(options.blockcache_max_level);
}

DBState SlotDB::GetState() const { return db_instance_->state(); }
bool SlotDB::IsFrozen() const { return db_instance_->frozen(); }

int SlotDB::index_sn() const { return db_instance_->slot_sn(); }

bool SlotDB::GetProperty(const rocksdb::Slice& name, std::string* value) const {
  return db_instance_->GetProperty(name, value);
}

int64_t SlotDB::NowNs() const {
  // now_ replaces the clock when it is set. The steady clock otherwise used does not follow
  // wall-clock changes, but its values only mean something compared with each other, not as a
  // date.
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// RocksDB 7.8 has no per-read block-cache level limit: the limit is carried
// (blockcache_max_level_) and reads run without it.
rocksdb::ReadOptions SlotDB::ReadOpts() const { return rocksdb::ReadOptions(); }

// ------------------------------------------------------- database link

common::Error SlotDB::Open(const std::shared_ptr<MetaIndexDB>& db) {
  common::Error err = db_instance_->Open(db);
  // Only a successful open restarts the interval; after a failed one the old due time stands.
  if (err.Code() == 0) ResetNextFlushTime();
  return err;
}

common::Error SlotDB::Close() {
  if (db_instance_) db_instance_->Close();
  return common::Error::NoError();
}

common::Error SlotDB::MakeUnwritable() { return db_instance_->MakeUnwritable(); }

common::Error SlotDB::SwitchToReadOnly(const std::shared_ptr<MetaIndexDB>& read_only_db,
                                       std::shared_ptr<MetaIndexDB>* previous) {
  return db_instance_->SwitchToReadOnly(read_only_db, previous);
}

common::Error SlotDB::Flush() { return db_instance_->Flush(); }

// ------------------------------------------------- flush notifications

bool SlotDB::IsTimeForNextFlush() const { return NowNs() >= next_flush_time_.load(); }

// Counted from now and not from the previous due time, so a late flush is not followed by a burst
// of catch-up flushes.
void SlotDB::ResetNextFlushTime() { next_flush_time_.store(NowNs() + kFlushIntervalNs); }

common::Error SlotDB::RegisterFlushNotify(int64_t id, const FlushCallback& callback) {
  common::MutexLock g(flush_mutex_);
  flush_notifies_.emplace_back(id, callback);
  return common::Error::NoError();
}

SlotDB::FlushNotifies SlotDB::PopFlushNotifies() {
  common::MutexLock g(flush_mutex_);
  FlushNotifies out = std::move(flush_notifies_);
  // A moved-from container holds unspecified contents; clearing it makes sure that no notification
  // is handed out twice.
  flush_notifies_.clear();
  return out;
}

void SlotDB::ConsumeFlushNotifies(FlushNotifies&& notifies, const common::Error& error) {
  auto task = [notifies = std::move(notifies), error]() mutable {
    for (auto& [id, callback] : notifies) {
      if (callback) callback(error.Code());
    }
    notifies.clear();
  };
  meta_runtime::Task t(std::move(task));
  // The inline call below uses t again, so it relies on PostGeneral leaving the task intact when
  // it refuses. The callbacks then run on the caller's thread; PopFlushNotifies has released
  // flush_mutex_ by then, so a callback may register a new notification.
  if (!meta_runtime::PostGeneral(std::move(t))) {
    // A refused task must not lose the notifications: they are owed a call.
    TLOG_WARN(slot_logger, "slot={} flush notifications run inline: executor refused them", index_sn());
    t();
  }
}

void SlotDB::RollbackFlushNotifies(FlushNotifies&& notifies) {
  common::MutexLock g(flush_mutex_);
  // Walking backwards while pushing to the front keeps the order. If a and b were popped and c was
  // registered during the flush, b goes in first and then a, which gives a, b, c.
  for (auto it = notifies.rbegin(); it != notifies.rend(); ++it) flush_notifies_.push_front(std::move(*it));
  notifies.clear();
}

common::Error SlotDB::MaybeFlush(bool force, bool by_time) {
  // This test comes before force is looked at: a forced call with by_time set still does nothing
  // until the time is due.
  if (by_time && !IsTimeForNextFlush()) return common::Error::NoError();
  // Popped before the flush starts, so a notification registered while it runs waits for a later
  // flush, as this one may not cover its writes.
  FlushNotifies notifies = PopFlushNotifies();
  if (!force && notifies.empty()) return common::Error::NoError();
  common::Error error = Flush();
  if (error.Code() != 0) {
    // After a failure nobody is called: the notifications go back in the queue for the next
    // attempt, so callbacks reached through here see code 0.
    RollbackFlushNotifies(std::move(notifies));
  } else {
    ConsumeFlushNotifies(std::move(notifies), error);
  }
  return error;
}

// ---------------------------------------------------- index-cache hooks

unsigned SlotDB::LruCapacity(int64_t lru_size) {
  // Turns a size in bytes into a number of entries, dropping any remainder. The result is clamped
  // because the cast would wrap: 2^32 entries would become 0.
  const int64_t entries = lru_size / kLruEntryBytes;
  if (entries < 0) return 0;
  if (entries > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<unsigned>(entries);
}

void SlotDB::InitCache(int slot) {
  // A second call keeps the existing cache and its contents.
  if (index_cache_) return;
  const int64_t lru = lru_size_.load();
  if (lru < 0) TLOG_WARN(slot_logger, "slot={} qn_slot_lru_size={} below 0: index cache of 0 entries", slot, lru);
  auto cache = indexcache::IndexCache::CreateInstance(LruCapacity(lru), index_cache_options_);
  cache->InitCacheResource(slot);
  // Stored only after InitCacheResource has run, so index_cache_ does not point to a cache still
  // without its resources.
  index_cache_ = std::move(cache);
}

void SlotDB::ReleaseCache() {
  // index_cache_ stays set afterwards, so a later InitCache returns at once.
  if (index_cache_) index_cache_->ReleaseCacheResource();
}

int SlotDB::InsertNewCache(int64_t region, int64_t version, const indexcache::VersionBlockByLba& blocks,
                           int64_t newest_stored) {
  // Like the other hooks that reach the cache, this uses index_cache_ without a null check:
  // InitCache must have run first.
  return index_cache_->InsertRead(region, version, blocks, newest_stored);
}

int SlotDB::UpdateCache(int64_t region, int64_t version, const indexcache::BlockByLbaVersion& blocks) {
  // An empty batch leaves the cache untouched, its version included, but the call still picks up a
  // changed LRU size.
  if (!blocks.empty()) index_cache_->Put(region, version, blocks);
  UpdateIndexCacheConf();
  return 0;
}

namespace {

// The full cache of the two cache types that keep one; null for any other
// type, a type derived from them included (its Put may be its own).
lbapage_cache::SlotFullCache* FullCacheOf(indexcache::IndexCache* cache) {
  if (cache == nullptr) return nullptr;
  const std::type_info& type = typeid(*cache);
  // The exact type match is what makes the static_cast valid. The pointer returned is borrowed
  // from the cache and may be used only while that cache keeps its full cache.
  if (type == typeid(indexcache::TwoQCache)) return static_cast<indexcache::TwoQCache*>(cache)->full_cache().get();
  if (type == typeid(indexcache::FullCacheProxy)) {
    return static_cast<indexcache::FullCacheProxy*>(cache)->full_cache().get();
  }
  return nullptr;
}

}  // namespace

int SlotDB::UpdateCache(int64_t region, int64_t version, const std::vector<lbapage_cache::PutEntry>& entries,
                        absl::FunctionRef<indexcache::BlockByLbaVersion()> blocks) {
  if (!entries.empty()) {
    // What both full-cache types' Put does when their full cache takes the
    // batch; one that refuses it refuses the messages too, and the type
    // then does what it does without it.
    lbapage_cache::SlotFullCache* full = FullCacheOf(index_cache_.get());
    // The full cache is filled directly here, bypassing the index cache's own Put, so the region's
    // latest version has to be set separately.
    if (full != nullptr && full->Put(region, entries)) {
      index_cache_->SetRegionLatestVersion(region, version);
    } else {
      // blocks is called only on this path, which spares building the message map when the full
      // cache took the entries. It is a non-owning reference, so it must not be kept beyond this
      // call.
      index_cache_->Put(region, version, blocks());
    }
  }
  UpdateIndexCacheConf();
  return 0;
}

int SlotDB::UpdateCacheBelowCopy(int64_t region, int64_t version, const indexcache::BlockByLbaVersion& current,
                                 const indexcache::BlockByLbaVersion& hidden, int64_t hidden_from) {
  // Either half may be empty and is then skipped; both go in under the same version.
  if (!hidden.empty()) index_cache_->PutHidden(region, version, hidden_from, hidden);
  if (!current.empty()) index_cache_->Put(region, version, current);
  UpdateIndexCacheConf();
  return 0;
}

int SlotDB::ModifyCache(int64_t region, const std::vector<indexcache::BlockChange>& changes) {
  index_cache_->Update(region, changes);
  return 0;
}

int SlotDB::DeleteRegionCache(int64_t region) { return index_cache_->DeleteRegionCache(region); }

int SlotDB::InvalidateCache(int64_t region, const std::multimap<uint32_t, int64_t>& entries) {
  index_cache_->Invalidate(region, entries);
  std::vector<uint32_t> lbas;
  lbas.reserve(entries.size());
  // The multimap holds one entry per LBA and version, so an LBA may repeat: (8, 3), (8, 4), (9, 4)
  // gives 8, 8, 9. The first pass above gets the pairs, InvalidateCurrent just the LBAs.
  for (const auto& entry : entries) lbas.push_back(entry.first);
  index_cache_->InvalidateCurrent(region, lbas);
  UpdateIndexCacheConf();
  return 0;
}

int SlotDB::InvalidateCacheVersion(int64_t region, int64_t a, int64_t b) {
  index_cache_->InvalidateVersion(region, a, b);
  UpdateIndexCacheConf();
  return 0;
}

int SlotDB::QueryCacheBlockIndex(int64_t region, uint32_t lba, int64_t version, uint32_t count,
                                 indexcache::VersionBlockByLba* out) {
  // Region numbers start at 1; these inputs answer 0 without touching the cache or out.
  if (count == 0 || out == nullptr || region < 1) return 0;
  // Summed in 64 bits: a range may end at 2^32, past the last LBA.
  return index_cache_->Get(region, version, lba, uint64_t{lba} + count, out, true, false);
}

void SlotDB::SetRegionLatestVersionToCache(int64_t region, int64_t version) {
  index_cache_->SetRegionLatestVersion(region, version);
}

void SlotDB::UpdateIndexCacheConf() {
  // A live key: `config set` changes it between two cache updates.
  const int64_t lru = LiveSettings::Get().qn_slot_lru_size;
  // Runs on nearly every cache update, so an unchanged size must cost no more than this
  // comparison.
  if (lru == lru_size_.load()) return;
  if (lru < 0) {
    // Keeps the capacity in force rather than wrap into a huge one.
    TLOG_LIMIT(slot_logger, warning, 60, 1, "slot={} qn_slot_lru_size={} below 0 ignored", index_sn(), lru);
    return;
  }
  // Stored even when there is no cache yet, so that InitCache later builds it with the current
  // size.
  lru_size_.store(lru);
  if (index_cache_) index_cache_->SetLruCapacity(LruCapacity(lru));
}

}  // namespace zelbo::tolm::kv::qn
