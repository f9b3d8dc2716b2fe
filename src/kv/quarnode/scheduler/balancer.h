// Slot-to-worker balancer: binds every open slot to one I/O worker and one
// slot-writer thread, spreading slots evenly by count, and proposes which
// slots to give up when the master asks the server to shed some.
//
// Any thread may call any operation. Locks are taken in one order only: a
// slot-table shard lock first, then at most one dispatcher lock at a time.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/parallel_map.h"
#include "common/shared_spin_lock.h"

namespace zelbo::tolm::kv::qn {

class Balancer {
 public:
  // Spreads keys over a fixed number of targets by count. The per-target
  // sets are created lazily, in index order, as targets are first used.
  template <typename K>
  class LeastDispatcher {
   public:
    // `target_count` must be at least 1 (assertion "target_count > 0").
    explicit LeastDispatcher(uint32_t target_count);
    LeastDispatcher(const LeastDispatcher&) = delete;
    LeastDispatcher& operator=(const LeastDispatcher&) = delete;

    // Puts `key` on the target with the fewest keys (a target not used yet
    // counts as empty), the lowest index on a tie, and returns that index.
    uint32_t dispatch(const K& key);
    // Takes `key` out of the set of `target` when that set exists.
    void remove(uint32_t target, const K& key);
    // Up to n keys to move away, the most loaded targets first: the k-th key
    // listed from a set has rank k; keys go out from the highest rank down,
    // ascending target index within a rank. Empty for n = 0.
    std::vector<K> figure_reduce(uint64_t n) const;

    uint32_t target_count() const { return target_count_; }
    // Every existing set's keys in the set's iteration order, by index.
    std::vector<std::vector<K>> Snapshot() const;

   private:
    mutable common::SharedSpinLock lock_;
    const uint32_t target_count_;
    std::vector<absl::flat_hash_set<K>> sets_ GUARDED_BY(lock_);
  };

  struct SlotStat {
    uint64_t worker = 0;  // I/O worker index
    uint64_t writer = 0;  // slot-writer thread index
  };

  // Both counts must be at least 1.
  Balancer(uint32_t worker_count, uint32_t writer_count);
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  // Assigns a worker and a writer to a new slot: true. False when the slot is
  // already there (nothing changes). In both cases the slot's indexes go to
  // the outputs that are not null.
  bool AddSlot(int32_t slot, uint64_t* worker, uint64_t* writer);
  // Forgets the slot and takes it out of its two sets; an unknown slot is
  // ignored. Emptied sets stay (an empty set is the first choice).
  void RemoveSlot(int32_t slot);
  // True and the indexes (to the outputs that are not null) when the slot is
  // known; otherwise false and the outputs untouched.
  bool GetSlotWorker(int32_t slot, uint64_t* worker, uint64_t* writer) const;
  // Replaces *out (may be null) with every (slot, worker) pair and returns
  // their number. Consistent per shard, not across shards.
  size_t ListSlotIoWorkers(std::vector<std::pair<int32_t, uint64_t>>* out) const;
  // Up to n slots to move away, from the most loaded workers first; changes
  // nothing. Empty for n = 0.
  std::vector<int32_t> BalancedOut(uint64_t n) const;

  const LeastDispatcher<int>& worker_dispatcher() const { return worker_dispatcher_; }
  const LeastDispatcher<int>& writer_dispatcher() const { return writer_dispatcher_; }

 private:
  using SlotTable = common::ShardedMap<absl::flat_hash_map<int32_t, SlotStat>, 16>;

  LeastDispatcher<int> worker_dispatcher_;
  LeastDispatcher<int> writer_dispatcher_;
  SlotTable slots_;
};

extern template class Balancer::LeastDispatcher<int>;

}  // namespace zelbo::tolm::kv::qn
