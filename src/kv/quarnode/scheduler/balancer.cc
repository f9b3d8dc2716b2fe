/*
 * Keeps a slot table and two sets of per-target key lists in step. AddSlot and RemoveSlot change
 * the dispatchers from inside the table's callbacks, so a slot's entry and its set memberships
 * change under one shard lock. Lookups read the table alone, while shedding proposals read the
 * worker sets alone.
 */
#include "kv/quarnode/scheduler/balancer.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/mutex.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

template <typename K>
Balancer::LeastDispatcher<K>::LeastDispatcher(uint32_t target_count) : target_count_(target_count) {
  TOLM_ASSERT(target_count > 0);
  sets_.reserve(target_count_);
}

template <typename K>
uint32_t Balancer::LeastDispatcher<K>::dispatch(const K& key) {
  common::MutexLock lock(lock_);
  // The value sets_.size() stands for no reusable set found, and is also the index a new set will
  // get.
  size_t chosen = sets_.size();
  if (sets_.size() < target_count_) {
    // A target without a set counts as empty, so only an existing empty set
    // (left by removals) comes before a new one.
    for (size_t i = 0; i < sets_.size(); ++i) {
      if (sets_[i].empty()) {
        chosen = i;
        break;
      }
    }
    if (chosen == sets_.size()) sets_.emplace_back();
  } else {
    chosen = 0;
    for (size_t i = 1; i < sets_.size(); ++i) {
      // Strictly less keeps the lowest index on a tie: sizes 2, 1, 1 choose index 1.
      if (sets_[i].size() < sets_[chosen].size()) chosen = i;
    }
  }
  // Sets are never taken out of the vector, so the returned index stays valid for a later remove.
  sets_[chosen].insert(key);
  return static_cast<uint32_t>(chosen);
}

template <typename K>
void Balancer::LeastDispatcher<K>::remove(uint32_t target, const K& key) {
  common::MutexLock lock(lock_);
  if (target < sets_.size()) sets_[target].erase(key);
}

template <typename K>
std::vector<K> Balancer::LeastDispatcher<K>::figure_reduce(uint64_t n) const {
  std::vector<K> out;
  if (n == 0) return out;
  common::ReaderMutexLock lock(lock_);
  // listed[i] is set i in its iteration order: its k-th key has rank k.
  std::vector<std::vector<K>> listed;
  listed.reserve(sets_.size());
  size_t max_rank = 0;
  for (const auto& set : sets_) {
    listed.emplace_back(set.begin(), set.end());
    max_rank = std::max(max_rank, set.size());
  }
  // With set sizes 3, 1, 2 and n = 4, rank 3 gives one key from set 0, rank 2 one each from sets 0
  // and 2, and rank 1 starts with set 0. With no keys max_rank is 0 and the loop is skipped.
  for (size_t rank = max_rank; rank >= 1; --rank) {
    for (const auto& keys : listed) {
      if (keys.size() < rank) continue;
      out.push_back(keys[rank - 1]);
      if (out.size() >= n) return out;
    }
  }
  return out;
}

template <typename K>
std::vector<std::vector<K>> Balancer::LeastDispatcher<K>::Snapshot() const {
  common::ReaderMutexLock lock(lock_);
  std::vector<std::vector<K>> out;
  out.reserve(sets_.size());
  for (const auto& set : sets_) out.emplace_back(set.begin(), set.end());
  return out;
}

// The member bodies live in this file, so other files link against this instantiation.
template class Balancer::LeastDispatcher<int>;

Balancer::Balancer(uint32_t worker_count, uint32_t writer_count)
    : worker_dispatcher_(worker_count), writer_dispatcher_(writer_count) {}

bool Balancer::AddSlot(int32_t slot, uint64_t* worker, uint64_t* writer) {
  auto report = [worker, writer](const SlotStat& stat) {
    if (worker != nullptr) *worker = stat.worker;
    if (writer != nullptr) *writer = stat.writer;
  };
  if (slots_.find(slot, [&](const auto& entry) { report(entry.second); })) return false;
  // Check again under the exclusive lock: another thread may have added the
  // slot meanwhile, and only one of them may dispatch it.
  return slots_.upsert(slot, [&](auto& entry, bool inserted) {
    if (inserted) {
      // Filled in before the shard lock is released, so no reader sees a new entry with its
      // default zeros.
      entry.second.worker = worker_dispatcher_.dispatch(slot);
      entry.second.writer = writer_dispatcher_.dispatch(slot);
    }
    report(entry.second);
  });
}

void Balancer::RemoveSlot(int32_t slot) {
  if (!slots_.contains(slot)) return;
  slots_.erase_if(slot, [&](const auto& entry) {
    const SlotStat& stat = entry.second;
    // Done while the entry is still locked; otherwise a concurrent AddSlot could put the slot back
    // on the same target, and this would erase the new key.
    worker_dispatcher_.remove(static_cast<uint32_t>(stat.worker), slot);
    writer_dispatcher_.remove(static_cast<uint32_t>(stat.writer), slot);
    return true;
  });
}

bool Balancer::GetSlotWorker(int32_t slot, uint64_t* worker, uint64_t* writer) const {
  return slots_.find(slot, [&](const auto& entry) {
    if (worker != nullptr) *worker = entry.second.worker;
    if (writer != nullptr) *writer = entry.second.writer;
  });
}

size_t Balancer::ListSlotIoWorkers(std::vector<std::pair<int32_t, uint64_t>>* out) const {
  std::vector<std::pair<int32_t, uint64_t>> pairs;
  // Only a size hint: slots may come or go before the walk, so the result is counted from pairs.
  pairs.reserve(slots_.size());
  slots_.for_each([&](const auto& entry) { pairs.emplace_back(entry.first, entry.second.worker); });
  const size_t n = pairs.size();
  if (out != nullptr) *out = std::move(pairs);
  return n;
}

// Writer load plays no part in the proposal.
std::vector<int32_t> Balancer::BalancedOut(uint64_t n) const { return worker_dispatcher_.figure_reduce(n); }

}  // namespace zelbo::tolm::kv::qn
