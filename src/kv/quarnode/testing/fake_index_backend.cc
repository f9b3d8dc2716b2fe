/*
 * Keeps a region's block index, meta, checkpoint and related records in memory and answers backend
 * operations from them. An operation first passes through Enter, which logs the op name, waits
 * while a test holds that op, applies a programmed delay and hands out the next programmed
 * failure; it then takes mu_ to read or change the stored state. Calls such as FailNext, Hold and
 * the setters steer this from the test side, and getters such as Calls return copies. Several
 * cache operations also forward to a real IndexCache when UseCache gave one, outside mu_.
 */
#include "kv/quarnode/testing/fake_index_backend.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::test {

// Errors queue up per op and each call takes one from the front: after two errors for
// ReadCheckPoint, two calls fail and the third works. A second FailNext appends to what is left,
// and an ok Error in the list lets one call through. The op must be the exact name the method
// passes to Enter.
void FakeIndexBackend::FailNext(const std::string& op, std::vector<common::Error> errors) {
  std::lock_guard<std::mutex> l(mu_);
  for (common::Error& e : errors) failures_[op].push_back(std::move(e));
}

void FakeIndexBackend::SetDelay(const std::string& op, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> l(mu_);
  delays_[op] = delay;
}

void FakeIndexBackend::SetCacheCostPerMiLbas(std::chrono::microseconds cost) {
  std::lock_guard<std::mutex> l(mu_);
  cache_cost_ = cost;
}

// Closes a gate that WriteBlockIndex alone waits at, after its Enter. Held writes are in Calls
// already but not yet in WrittenLayers or Stored.
void FakeIndexBackend::HoldWrites() {
  std::lock_guard<std::mutex> l(mu_);
  writes_held_ = true;
}

void FakeIndexBackend::ReleaseWrites() {
  // Notified under the lock: a released writer may end the last owner of
  // this backend as soon as it runs, and must not find us still in the cv.
  std::lock_guard<std::mutex> l(mu_);
  writes_held_ = false;
  gate_cv_.notify_all();
}

// A matching call stays blocked inside Enter until Release names the same op. Holds don't nest:
// one Release frees the op however often it was held.
void FakeIndexBackend::Hold(const std::string& op) {
  std::lock_guard<std::mutex> l(mu_);
  held_ops_.insert(op);
}

void FakeIndexBackend::Release(const std::string& op) {
  std::lock_guard<std::mutex> l(mu_);
  held_ops_.erase(op);
  // Waiters for other ops and for the write gate share gate_cv_, so all are woken and each
  // rechecks its own condition.
  gate_cv_.notify_all();
}

// nullopt stands for a missing record, which ReadBaseLbas answers with an error; an empty set is a
// stored record and reads back as a success.
void FakeIndexBackend::SetBaseLbas(std::optional<std::set<uint32_t>> lbas) {
  std::lock_guard<std::mutex> l(mu_);
  base_lbas_ = std::move(lbas);
}

std::optional<std::set<uint32_t>> FakeIndexBackend::BaseLbas() const {
  std::lock_guard<std::mutex> l(mu_);
  return base_lbas_;
}

std::vector<std::set<uint32_t>> FakeIndexBackend::BaseLbaRequests() const {
  std::lock_guard<std::mutex> l(mu_);
  return base_lba_requests_;
}

// counts holds the answers per version for the map overload of ComputerVersionRangeValidLba,
// outside is that overload's count, and between is the count of the start/end overload.
void FakeIndexBackend::SetRangeValidLba(std::map<int64_t, int64_t> counts, int64_t outside, int64_t between) {
  std::lock_guard<std::mutex> l(mu_);
  range_counts_ = std::move(counts);
  range_outside_ = outside;
  range_between_ = between;
}

std::vector<std::map<int64_t, int64_t>> FakeIndexBackend::RangeValidRequests() const {
  std::lock_guard<std::mutex> l(mu_);
  return range_requests_;
}

std::vector<std::string> FakeIndexBackend::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

int FakeIndexBackend::CallCount(const std::string& op) const {
  std::lock_guard<std::mutex> l(mu_);
  int n = 0;
  for (const std::string& c : calls_) n += c == op ? 1 : 0;
  return n;
}

std::vector<FakeIndexBackend::WrittenLayer> FakeIndexBackend::WrittenLayers() const {
  std::lock_guard<std::mutex> l(mu_);
  return written_;
}

std::map<region::BlockKey, slotdbpb::RegionBlock> FakeIndexBackend::Stored() const {
  std::lock_guard<std::mutex> l(mu_);
  return blocks_;
}

std::tuple<uint32_t, int64_t, uint64_t, uint32_t> FakeIndexBackend::LastUpdateDataIndex() const {
  std::lock_guard<std::mutex> l(mu_);
  return last_update_;
}

std::vector<std::pair<int64_t, size_t>> FakeIndexBackend::CacheUpdates() const {
  std::lock_guard<std::mutex> l(mu_);
  return cache_updates_;
}

void FakeIndexBackend::SetStoredVersion(int64_t version) {
  std::lock_guard<std::mutex> l(mu_);
  version_ = version;
}

void FakeIndexBackend::SetStoredCheckPoint(const slotdbpb::CheckPoint& checkpoint) {
  std::lock_guard<std::mutex> l(mu_);
  checkpoint_ = checkpoint;
}

// Fills cache_, which QueryCacheBlockIndex reads while no real cache is in use. It is separate
// from blocks_, so a test can make cache and store disagree.
void FakeIndexBackend::SetCacheEntry(uint32_t lba, int64_t version, const slotdbpb::RegionBlock& block) {
  std::lock_guard<std::mutex> l(mu_);
  cache_[{lba, version}] = block;
}

uint64_t FakeIndexBackend::CacheLbasAsked() const {
  std::lock_guard<std::mutex> l(mu_);
  return cache_lbas_asked_;
}

std::vector<std::pair<uint32_t, uint32_t>> FakeIndexBackend::ReadBlockIndexRanges() const {
  std::lock_guard<std::mutex> l(mu_);
  return read_ranges_;
}

slotdbpb::CheckPoint FakeIndexBackend::StoredCheckPoint() const {
  std::lock_guard<std::mutex> l(mu_);
  return checkpoint_;
}

int64_t FakeIndexBackend::StoredVersion() const {
  std::lock_guard<std::mutex> l(mu_);
  return version_;
}

void FakeIndexBackend::SetRecoveryResult(int64_t lba_num, int64_t valid_version) {
  std::lock_guard<std::mutex> l(mu_);
  recovery_lba_num_ = lba_num;
  recovery_valid_version_ = valid_version;
}

void FakeIndexBackend::SetCapacityCount(int64_t count) {
  std::lock_guard<std::mutex> l(mu_);
  capacity_count_ = count;
}

std::vector<std::set<int64_t>> FakeIndexBackend::CapacityRequests() const {
  std::lock_guard<std::mutex> l(mu_);
  return capacity_requests_;
}

// Must be called with mu_ free, as it is locked here and std::mutex isn't recursive. Returns the
// op's next queued error, or an ok one when nothing is queued.
common::Error FakeIndexBackend::Enter(const std::string& op) {
  std::chrono::milliseconds delay{0};
  common::Error err;
  {
    std::unique_lock<std::mutex> l(mu_);
    // Logged ahead of the wait, so a test can see through Calls that a held call has arrived.
    calls_.push_back(op);
    // Delay and failure are looked up after the wait, so settings made while the call is held
    // still apply to it. The wait gives up mu_ meanwhile, which lets Release and the other methods
    // in.
    gate_cv_.wait(l, [this, &op] { return held_ops_.count(op) == 0; });
    if (auto it = delays_.find(op); it != delays_.end()) delay = it->second;
    if (auto it = failures_.find(op); it != failures_.end() && !it->second.empty()) {
      err = it->second.front();
      it->second.pop_front();
    }
  }
  // Sleeping outside the lock keeps other operations running; failing calls are delayed as well.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return err;
}

common::Error FakeIndexBackend::WriteRegionMeta(const slotdbpb::RegionMeta& meta) {
  common::Error err = Enter("WriteRegionMeta");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  meta_ = meta;
  return err;
}

common::Error FakeIndexBackend::ReadRegionMeta(slotdbpb::RegionMeta* meta) {
  common::Error err = Enter("ReadRegionMeta");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  *meta = meta_;
  return err;
}

// The output is set to 0 before Enter, so a failing read leaves 0 and not the caller's old value.
common::Error FakeIndexBackend::ReadRegionVersion(int64_t* version) {
  *version = 0;
  common::Error err = Enter("ReadRegionVersion");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  *version = version_;
  return err;
}

common::Error FakeIndexBackend::WriteRegionVersion(int64_t version) {
  common::Error err = Enter("WriteRegionVersion");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  version_ = version;
  return err;
}

common::Error FakeIndexBackend::ReadCheckPoint(slotdbpb::CheckPoint* checkpoint) {
  common::Error err = Enter("ReadCheckPoint");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  *checkpoint = checkpoint_;
  return err;
}

common::Error FakeIndexBackend::WriteCheckPoint(const slotdbpb::CheckPoint& checkpoint) {
  common::Error err = Enter("WriteCheckPoint");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  checkpoint_ = checkpoint;
  return err;
}

// Checkpoint and version change under one lock, so no other call gets in between. The op has its
// own name: failures programmed for WriteCheckPoint or WriteRegionVersion don't apply to it.
common::Error FakeIndexBackend::WriteCheckInfo(const slotdbpb::CheckPoint& checkpoint, int64_t version) {
  common::Error err = Enter("WriteCheckInfo");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  checkpoint_ = checkpoint;
  version_ = version;
  return err;
}

common::Error FakeIndexBackend::ReadChunkList(std::vector<uint64_t>* chunk_ids, int64_t* max_seq) {
  *max_seq = 0;
  common::Error err = Enter("ReadChunkList");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  if (chunk_ids != nullptr) *chunk_ids = chunk_list_;
  return err;
}

common::Error FakeIndexBackend::ReadGCChunkList(std::vector<uint64_t>* chunk_ids) {
  common::Error err = Enter("ReadGCChunkList");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  if (chunk_ids != nullptr) *chunk_ids = gc_chunk_list_;
  return err;
}

common::Error FakeIndexBackend::ReadLastGCChunkList(std::vector<uint64_t>* chunk_ids) {
  common::Error err = Enter("ReadLastGCChunkList");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  if (chunk_ids != nullptr) *chunk_ids = last_gc_chunk_list_;
  return err;
}

void FakeIndexBackend::SetChunkLists(std::vector<uint64_t> chunks, std::vector<uint64_t> gc_chunks,
                                     std::vector<uint64_t> last_gc_chunks) {
  std::lock_guard<std::mutex> l(mu_);
  chunk_list_ = std::move(chunks);
  gc_chunk_list_ = std::move(gc_chunks);
  last_gc_chunk_list_ = std::move(last_gc_chunks);
}

common::Error FakeIndexBackend::WriteRegionVersionBlocks(int64_t version, const object::VersionBlocks& blocks) {
  common::Error err = Enter("WriteRegionVersionBlocks");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  // The key takes the version argument, not the one paired with the block in vb.first: a block
  // paired with 3 and written at version 9 is stored under {lba, 9}. version_ stays as it was.
  for (const auto& [lba, vb] : blocks) blocks_[{lba, version}] = vb.second;
  version_block_batches_.emplace_back(version, blocks.size());
  return err;
}

// A failing call is logged in written_ too, with false as the last field, but stores nothing and
// runs no callbacks.
common::Error FakeIndexBackend::WriteBlockIndex(const Point& point, const region::PointBlocks& entries) {
  common::Error err = Enter("WriteBlockIndex");
  std::vector<GcCheckContext> contexts;
  {
    std::unique_lock<std::mutex> l(mu_);
    // Waited for even when Enter returned an error, so a held write reports its failure after
    // ReleaseWrites, not before.
    gate_cv_.wait(l, [this] { return !writes_held_; });
    WrittenLayer w{entries.size(), point->max_version, point->chunk_id, point->max_lsn, point->gc_check_contexts.size(),
                   err.ok()};
    written_.push_back(w);
    if (!err.ok()) return err;
    // An empty layer leaves version_ and checkpoint_ alone, whatever the point carries.
    if (!entries.empty()) {
      for (const auto& [key, block] : entries) blocks_[key] = block;
      if (point->max_version > 0) version_ = point->max_version;
      // The checkpoint moves just when both parts are set: max_lsn 40 with chunk_id 0 leaves the
      // old one in place.
      if (point->max_lsn > 0 && point->chunk_id != 0) {
        checkpoint_.set_chunk_id(point->chunk_id);
        checkpoint_.set_lsn(point->max_lsn);
      }
    }
    // Copied under the lock but called after it, so a callback may use this backend without
    // deadlocking on mu_. By then the entries are stored and visible to it.
    contexts = point->gc_check_contexts;
  }
  for (GcCheckContext& c : contexts) {
    if (c.callback) c.callback(0);
  }
  return err;
}

// A programmed error changes the returned code alone: the insert is recorded and passed to the
// real cache regardless.
int FakeIndexBackend::InsertNewCache(int64_t version, const object::VersionBlocks& blocks, int64_t newest_stored) {
  const int rc = Enter("InsertNewCache").Code();
  std::shared_ptr<indexcache::IndexCache> cache;
  {
    std::lock_guard<std::mutex> l(mu_);
    inserted_caches_.emplace_back(version, blocks);
    inserted_newest_.push_back(newest_stored);
    // Copying the shared_ptr lets the cache be called without mu_ and keeps it alive even if
    // UseCache swaps it meanwhile. The other cache operations take it the same way.
    cache = real_cache_;
  }
  if (cache) cache->InsertRead(region_sn_, version, blocks, newest_stored);
  return rc;
}

std::vector<std::pair<int64_t, object::VersionBlocks>> FakeIndexBackend::InsertedCaches() const {
  std::lock_guard<std::mutex> l(mu_);
  return inserted_caches_;
}

std::vector<int64_t> FakeIndexBackend::InsertedNewest() const {
  std::lock_guard<std::mutex> l(mu_);
  return inserted_newest_;
}

// From here on cache operations reach this cache under region_sn_; a null pointer sends queries
// back to the entries of SetCacheEntry.
void FakeIndexBackend::UseCache(std::shared_ptr<indexcache::IndexCache> cache) {
  std::lock_guard<std::mutex> l(mu_);
  real_cache_ = std::move(cache);
}

std::vector<std::multimap<uint32_t, int64_t>> FakeIndexBackend::Invalidations() const {
  std::lock_guard<std::mutex> l(mu_);
  return invalidations_;
}

int FakeIndexBackend::UpdateCache(int64_t version, const region::PointBlocks& blocks) {
  const int rc = Enter("UpdateCache").Code();
  std::shared_ptr<indexcache::IndexCache> cache;
  {
    std::lock_guard<std::mutex> l(mu_);
    cache_updates_.emplace_back(version, blocks.size());
    cache = real_cache_;
  }
  if (cache && !blocks.empty()) cache->Put(region_sn_, version, blocks);
  return rc;
}

// Logs one record for both sets: 3 current and 2 hidden blocks give size 5. The hidden blocks go
// into the real cache before the current ones, and an empty set is not passed on.
int FakeIndexBackend::UpdateCacheBelowCopy(int64_t version, const region::PointBlocks& current,
                                           const region::PointBlocks& hidden, int64_t hidden_from) {
  const int rc = Enter("UpdateCacheBelowCopy").Code();
  std::shared_ptr<indexcache::IndexCache> cache;
  {
    std::lock_guard<std::mutex> l(mu_);
    cache_updates_.emplace_back(version, current.size() + hidden.size());
    cache = real_cache_;
  }
  if (cache && !hidden.empty()) cache->PutHidden(region_sn_, version, hidden_from, hidden);
  if (cache && !current.empty()) cache->Put(region_sn_, version, current);
  return rc;
}

int FakeIndexBackend::DeleteRegionCache() {
  const int rc = Enter("DeleteRegionCache").Code();
  std::shared_ptr<indexcache::IndexCache> cache;
  {
    std::lock_guard<std::mutex> l(mu_);
    cache = real_cache_;
  }
  if (cache) cache->DeleteRegionCache(region_sn_);
  return rc;
}

int FakeIndexBackend::InvalidateCache(const std::multimap<uint32_t, int64_t>& entries) {
  const int rc = Enter("InvalidateCache").Code();
  std::shared_ptr<indexcache::IndexCache> cache;
  {
    std::lock_guard<std::mutex> l(mu_);
    invalidations_.push_back(entries);
    // Drops exactly the listed pairs of lba and version from the programmed cache; other versions
    // of the same lba remain.
    for (const auto& [lba, version] : entries) cache_.erase({lba, version});
    cache = real_cache_;
  }
  if (cache) {
    cache->Invalidate(region_sn_, entries);
    std::vector<uint32_t> lbas;
    for (const auto& entry : entries) lbas.push_back(entry.first);
    cache->InvalidateCurrent(region_sn_, lbas);
  }
  return rc;
}

int FakeIndexBackend::InvalidateCacheVersion(int64_t first_version, int64_t end_version) {
  const int rc = Enter("InvalidateCacheVersion").Code();
  std::shared_ptr<indexcache::IndexCache> cache;
  {
    std::lock_guard<std::mutex> l(mu_);
    cache = real_cache_;
  }
  if (cache) cache->InvalidateVersion(region_sn_, first_version, end_version);
  return rc;
}

int FakeIndexBackend::QueryCacheBlockIndex(uint32_t lba, int64_t version, uint32_t count, object::VersionBlocks* out) {
  const int rc = Enter("QueryCacheBlockIndex").Code();
  std::shared_ptr<indexcache::IndexCache> cache;
  std::chrono::microseconds cost{0};
  {
    std::lock_guard<std::mutex> l(mu_);
    cache = real_cache_;
    cache_lbas_asked_ += count;
    // The programmed cost is for 2^20 lbas and scales with count, rounded down to whole
    // microseconds: at 1000, a query of 524288 lbas sleeps 500 and one of 1024 not at all.
    cost = cache_cost_ * count / (1u << 20);
  }
  if (cost.count() > 0) std::this_thread::sleep_for(cost);
  // The end is computed in 64 bits, as lba + count may pass the uint32_t range: 4294967295 plus 1
  // would wrap to 0. A programmed error skips the lookup.
  if (cache) return rc != 0 ? rc : cache->Get(region_sn_, version, lba, uint64_t{lba} + count, out, true, false);
  std::lock_guard<std::mutex> l(mu_);
  int added = 0;
  // Subtracting instead of comparing with lba + count avoids the same wrap, and keys from
  // lower_bound on are never below lba. With lba 10 and count 4 the loop takes 10 to 13, as 14 -
  // 10 is not below 4.
  for (auto it = cache_.lower_bound({lba, 0}); it != cache_.end() && it->first.first - lba < count; ++it) {
    if (it->first.second > version) continue;
    (*out)[it->first.first] = {it->first.second, it->second};  // ascending versions: the newest wins
    ++added;
  }
  return rc != 0 ? rc : added;
}

// Finds for each lba in the range the newest stored version that is at most version and not in the
// filter. With versions 3, 7 and 9 stored and 7 asked, the block of 7 is found, while newest
// becomes 9 because it ignores the version bound. newest is 0 when no unfiltered entry lies in the
// range, and keeps its old value on failure.
common::Error FakeIndexBackend::ReadBlockIndex(uint32_t lba, int64_t version, uint32_t count,
                                               const VersionFilter& filter, object::VersionBlocks* out,
                                               int64_t* newest) {
  common::Error err = Enter("ReadBlockIndex");
  {
    std::lock_guard<std::mutex> l(mu_);
    read_ranges_.emplace_back(lba, count);
  }
  if (!err.ok()) return err;
  if (count == 0 || out == nullptr) return common::Error(-22);
  std::lock_guard<std::mutex> l(mu_);
  object::VersionBlocks found;
  int64_t newest_seen = 0;
  for (auto it = blocks_.lower_bound({lba, 0}); it != blocks_.end() && it->first.first - lba < count; ++it) {
    if (filter.contains(it->first.second)) continue;
    newest_seen = std::max(newest_seen, it->first.second);
    if (it->first.second > version) continue;
    found[it->first.first] = {it->first.second, it->second};  // ascending versions: the newest wins
  }
  for (auto& [k, v] : found) {
    // emplace keeps an entry that out already has, so blocks the caller found earlier win over
    // stored ones. For entries added here, the address of the chunk inside out is remembered,
    // which lets a test check through AnsweredChunk whether that very object was passed on.
    auto [at, added] = out->emplace(k, std::move(v));
    if (added && at->second.second.has_chunk()) answered_chunks_[k] = &at->second.second.chunk();
  }
  if (newest != nullptr) *newest = newest_seen;
  return err;
}

// The address points into the out map of an earlier ReadBlockIndex, which may be gone by now:
// compare it, don't follow it.
const void* FakeIndexBackend::AnsweredChunk(uint32_t lba) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = answered_chunks_.find(lba);
  return it == answered_chunks_.end() ? nullptr : it->second;
}

// limit counts distinct lbas, not entries. With limit 2 and keys {1, 1}, {1, 2}, {4, 3} and {6, 1}
// at version 5, the result holds lba 1 at version 2 and lba 4 at version 3.
common::Error FakeIndexBackend::ReadBlockIndexLimit(uint32_t lba, int64_t version, int64_t limit,
                                                    const VersionFilter& filter, object::VersionBlocks* out) {
  common::Error err = Enter("ReadBlockIndexLimit");
  if (!err.ok()) return err;
  if (limit <= 0 || out == nullptr) return common::Error(-22);
  std::lock_guard<std::mutex> l(mu_);
  object::VersionBlocks found;
  for (auto it = blocks_.lower_bound({lba, 0}); it != blocks_.end(); ++it) {
    if (it->first.second > version || filter.contains(it->first.second)) continue;
    // The stop is tested just for an lba not yet found, so newer versions of the last lba still
    // replace older ones. Entries skipped above use up none of the limit.
    if (!found.contains(it->first.first) && static_cast<int64_t>(found.size()) == limit) break;
    found[it->first.first] = {it->first.second, it->second};
  }
  for (auto& [k, v] : found) out->emplace(k, std::move(v));
  return err;
}

// Works on a detached thread, so the caller returns at once and the callback comes from another
// thread. That thread holds a bare this, so the backend has to outlive it.
void FakeIndexBackend::DeleteDataIndex(uint64_t /*io_worker*/, std::multimap<uint32_t, int64_t> entries,
                                       std::function<void(const common::Error&)> callback) {
  std::thread([this, entries = std::move(entries), callback = std::move(callback)] {
    common::Error err = Enter("DeleteDataIndex");
    if (err.ok()) {
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& [lba, version] : entries) blocks_.erase({lba, version});
    }
    // mu_ is free again here, so the callback may call into the backend. It runs on failure too,
    // with the error and nothing erased.
    callback(err);
  }).detach();
}

common::Error FakeIndexBackend::UpdateDataIndex(uint32_t lba, int64_t version, uint64_t chunk_id, uint32_t chunk_lba) {
  common::Error err = Enter("UpdateDataIndex");
  std::lock_guard<std::mutex> l(mu_);
  // Recorded before the error check, so LastUpdateDataIndex shows failed attempts too.
  last_update_ = {lba, version, chunk_id, chunk_lba};
  if (!err.ok()) return err;
  auto it = blocks_.find({lba, version});
  // An entry must exist at exactly this lba and version; none is created.
  if (it == blocks_.end()) return common::Error(-1);
  it->second.mutable_chunk()->set_chunk_id(chunk_id);
  it->second.mutable_chunk()->set_chunk_lba(chunk_lba);
  return err;
}

common::Error FakeIndexBackend::ListVersion(uint32_t lba, const VersionFilter& filter, std::vector<int64_t>* versions) {
  common::Error err = Enter("ListVersion");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = blocks_.lower_bound({lba, 0}); it != blocks_.end() && it->first.first == lba; ++it) {
    // Versions come out ascending and are appended to what the vector holds; version 0 is left
    // out.
    if (it->first.second >= 1 && !filter.contains(it->first.second)) versions->push_back(it->first.second);
  }
  return err;
}

common::Error FakeIndexBackend::RecoveryVersion(int64_t /*recovery_version*/, int64_t* lba_num,
                                                int64_t* valid_version) {
  common::Error err = Enter("RecoveryVersion");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  *lba_num = recovery_lba_num_;
  *valid_version = recovery_valid_version_;
  return err;
}

common::Error FakeIndexBackend::ModifyDataIndex(const std::vector<IndexRelocation>& relocations) {
  common::Error err = Enter("ModifyDataIndex");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  // Stores new_block without comparing the current entry with old_block, and creates the entry
  // where none exists.
  for (const auto& [lba, version, new_block, old_block] : relocations) blocks_[{lba, version}] = new_block;
  return err;
}

int FakeIndexBackend::ModifyCache(const std::vector<IndexRelocation>& /*relocations*/) {
  return Enter("ModifyCache").Code();
}

common::Error FakeIndexBackend::MarkDeleted() {
  common::Error err = Enter("MarkDeleted");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  // In protobuf the mutable accessor alone makes the field present, so a later ReadRegionMeta
  // shows the mark.
  meta_.mutable_deleted();
  return err;
}

void FakeIndexBackend::SetLatestVersionToCache(int64_t version) {
  (void)Enter("SetLatestVersionToCache");
  std::shared_ptr<indexcache::IndexCache> cache;
  {
    std::lock_guard<std::mutex> l(mu_);
    cache = real_cache_;
  }
  if (cache) cache->SetRegionLatestVersion(region_sn_, version);
}

common::Error FakeIndexBackend::ReadVersionCapacity(qnslotdbpb::VersionCapacity* /*capacity*/) {
  return Enter("ReadVersionCapacity");
}

common::Error FakeIndexBackend::WriteVersionCapacity(const qnslotdbpb::VersionCapacity& /*capacity*/) {
  return Enter("WriteVersionCapacity");
}

common::Error FakeIndexBackend::ReadBaseLbas(std::set<uint32_t>* lbas) {
  common::Error err = Enter("ReadBaseLbas");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  if (!base_lbas_) return common::Error(-1, "not found");
  // Adds to the set passed in without clearing it first.
  lbas->insert(base_lbas_->begin(), base_lbas_->end());
  return err;
}

common::Error FakeIndexBackend::WriteBaseLbas(const std::set<uint32_t>& lbas) {
  common::Error err = Enter("WriteBaseLbas");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  base_lbas_ = lbas;
  return err;
}

common::Error FakeIndexBackend::ComputerVersionCapacity(const std::set<int64_t>& versions, int64_t* count) {
  common::Error err = Enter("ComputerVersionCapacity");
  std::lock_guard<std::mutex> l(mu_);
  capacity_requests_.push_back(versions);
  if (!err.ok()) return err;
  *count = capacity_count_;
  return err;
}

// Logs into capacity_requests_ as well, which the plain variant shares. One plain call followed by
// one of these gives two capacity requests but a single base lba request, so positions in the two
// lists may differ.
common::Error FakeIndexBackend::ComputerVersionCapacityWithBaseLba(const std::set<int64_t>& versions,
                                                                   const std::set<uint32_t>& base_lbas,
                                                                   int64_t* count) {
  common::Error err = Enter("ComputerVersionCapacityWithBaseLba");
  std::lock_guard<std::mutex> l(mu_);
  capacity_requests_.push_back(versions);
  base_lba_requests_.push_back(base_lbas);
  if (!err.ok()) return err;
  *count = capacity_count_;
  return err;
}

// Both overloads use one op name, so a failure, delay or hold programmed for it applies to calls
// of either. This one logs the map as passed in, before its counts are overwritten.
common::Error FakeIndexBackend::ComputerVersionRangeValidLba(std::map<int64_t, int64_t>* version_counts,
                                                             int64_t* count) {
  common::Error err = Enter("ComputerVersionRangeValidLba");
  std::lock_guard<std::mutex> l(mu_);
  range_requests_.push_back(*version_counts);
  if (!err.ok()) return err;
  for (auto& [version, n] : *version_counts) {
    // A version without a programmed count keeps the number the caller put in.
    if (auto it = range_counts_.find(version); it != range_counts_.end()) n = it->second;
  }
  *count = range_outside_;
  return err;
}

common::Error FakeIndexBackend::ComputerVersionRangeValidLba(int64_t /*start_version*/, int64_t /*end_version*/,
                                                             int64_t* count) {
  common::Error err = Enter("ComputerVersionRangeValidLba");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  *count = range_between_;
  return err;
}

common::Error FakeIndexBackend::ComputerTotalLba(int64_t* count) {
  common::Error err = Enter("ComputerTotalLba");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  *count = static_cast<int64_t>(blocks_.size());
  return err;
}

common::Error FakeIndexBackend::ReadRegionRollbackVersionBlocks(int64_t /*rollback_version*/,
                                                                const VersionFilter& /*filter*/,
                                                                object::VersionBlocks* out) {
  common::Error err = Enter("ReadRegionRollbackVersionBlocks");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> lock(mu_);
  *out = rollback_blocks_;
  return err;
}

// Keeps just the version and the number of blocks; blocks_ doesn't change, so the data can't be
// read back.
common::Error FakeIndexBackend::WriteRegionRollbackVersionData(int64_t new_version,
                                                               const object::VersionBlocks& blocks) {
  common::Error err = Enter("WriteRegionRollbackVersionData");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> lock(mu_);
  rollback_batches_.emplace_back(new_version, blocks.size());
  return err;
}

common::Error FakeIndexBackend::ReadRollbackInfo(qnslotdbpb::RollbackInfo* info) {
  common::Error err = Enter("ReadRollbackInfo");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> lock(mu_);
  if (!rollback_info_) return common::Error(-1);
  *info = *rollback_info_;
  return err;
}

// The last info is what ReadRollbackInfo answers, while the list keeps each successful write;
// SetRollbackInfo changes the first without adding to the list.
common::Error FakeIndexBackend::WriteRollbackInfo(const qnslotdbpb::RollbackInfo& info) {
  common::Error err = Enter("WriteRollbackInfo");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> lock(mu_);
  rollback_info_ = info;
  written_rollback_infos_.push_back(info);
  return err;
}

void FakeIndexBackend::SetRollbackBlocks(object::VersionBlocks blocks) {
  std::lock_guard<std::mutex> lock(mu_);
  rollback_blocks_ = std::move(blocks);
}

void FakeIndexBackend::SetRollbackInfo(std::optional<qnslotdbpb::RollbackInfo> info) {
  std::lock_guard<std::mutex> lock(mu_);
  rollback_info_ = std::move(info);
}

std::optional<qnslotdbpb::RollbackInfo> FakeIndexBackend::StoredRollbackInfo() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rollback_info_;
}

std::vector<qnslotdbpb::RollbackInfo> FakeIndexBackend::WrittenRollbackInfos() const {
  std::lock_guard<std::mutex> lock(mu_);
  return written_rollback_infos_;
}

std::vector<std::pair<int64_t, size_t>> FakeIndexBackend::VersionBlockBatches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return version_block_batches_;
}

std::vector<std::pair<int64_t, size_t>> FakeIndexBackend::RollbackBatches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rollback_batches_;
}

common::Error FakeIndexBackend::RegionCompactVersion(int64_t /*first_version*/, int64_t /*last_version*/,
                                                     int32_t* /*count*/) {
  return Enter("RegionCompactVersion");
}

// The answer is the set from SetDiffLbas as it stands, not cut to lba and count. The request is
// logged on failure too.
common::Error FakeIndexBackend::DiffRegionVersion(int64_t source_version, int64_t target_version, uint32_t lba,
                                                  uint32_t count, std::set<uint32_t>* lbas) {
  common::Error err = Enter("DiffRegionVersion");
  std::lock_guard<std::mutex> l(mu_);
  diff_requests_.emplace_back(source_version, target_version, lba, count);
  if (err.ok() && lbas != nullptr) *lbas = diff_lbas_;
  return err;
}

void FakeIndexBackend::SetDiffLbas(std::set<uint32_t> lbas) {
  std::lock_guard<std::mutex> l(mu_);
  diff_lbas_ = std::move(lbas);
}

std::vector<std::tuple<int64_t, int64_t, uint32_t, uint32_t>> FakeIndexBackend::DiffRequests() const {
  std::lock_guard<std::mutex> l(mu_);
  return diff_requests_;
}

void FakeIndexBackend::StoreEntry(uint32_t lba, int64_t version, const slotdbpb::RegionBlock& block) {
  std::lock_guard<std::mutex> l(mu_);
  blocks_[{lba, version}] = block;
}

// Scans all entries and appends matches in order of lba, then version. No match is still a
// success, with locations unchanged.
common::Error FakeIndexBackend::QueryIndexByChunk(uint64_t chunk_id, object::Locations* locations) {
  common::Error err = Enter("QueryIndexByChunk");
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [key, block] : blocks_) {
    if (!block.has_chunk() || block.chunk().chunk_id() != chunk_id) continue;
    object::DataLocation loc;
    loc.lba = key.first;
    loc.version = key.second;
    loc.block = block;
    locations->push_back(std::move(loc));
  }
  return err;
}

// Shared search of the min and max location queries. blocks_ is ordered by lba, then version, so
// the first fit from the front is the lowest lba with its lowest fitting version, and from the
// back the highest of both. With {3, 1}, {3, 4} and {9, 2} and versions up to 2, the front gives
// {3, 1} and the back {9, 2}. No fit returns -1 and leaves location untouched.
common::Error FakeIndexBackend::FindLocation(const std::string& op, bool from_back,
                                             const std::function<bool(int64_t)>& fits, object::DataLocation* location) {
  common::Error err = Enter(op);
  if (!err.ok()) return err;
  std::lock_guard<std::mutex> l(mu_);
  auto take = [&](const auto& entry) {
    if (!entry.second.has_chunk() || entry.second.chunk().chunk_id() == 0 || !fits(entry.first.second)) return false;
    location->lba = entry.first.first;
    location->version = entry.first.second;
    location->block = entry.second;
    return true;
  };
  if (from_back) {
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
      if (take(*it)) return err;
    }
  } else {
    for (const auto& entry : blocks_) {
      if (take(entry)) return err;
    }
  }
  return common::Error(-1);
}

// A version of 0 or less puts no bound on the search.
common::Error FakeIndexBackend::QueryMinLocation(int64_t version, object::DataLocation* location) {
  return FindLocation(
      "QueryMinLocation", false, [version](int64_t v) { return version <= 0 || v <= version; }, location);
}

common::Error FakeIndexBackend::QuerySingleVersionMinLocation(int64_t version, object::DataLocation* location) {
  // Unlike in QueryMinLocation, 0 doesn't mean any version here, so a positive one is required
  // ahead of Enter.
  TOLM_CHECK_GT(version, 0);
  return FindLocation(
      "QuerySingleVersionMinLocation", false, [version](int64_t v) { return v == version; }, location);
}

common::Error FakeIndexBackend::QueryMaxLocation(int64_t version, object::DataLocation* location) {
  return FindLocation(
      "QueryMaxLocation", true, [version](int64_t v) { return version <= 0 || v <= version; }, location);
}

// Finds the highest lba that has an entry of exactly this version, whatever newer versions that
// lba has.
common::Error FakeIndexBackend::QuerySingleVersionMaxLocation(int64_t version, object::DataLocation* location) {
  TOLM_CHECK_GT(version, 0);
  return FindLocation(
      "QuerySingleVersionMaxLocation", true, [version](int64_t v) { return v == version; }, location);
}

}  // namespace zelbo::tolm::kv::qn::test
