// A thread-safe LRU cache of values keyed by (region, LBA, version) in which
// one entry stands for a range of versions: a value written at version v
// stays the answer for its LBA at every later version until a newer write of
// that LBA is known. Entries are evicted least recently used first, in passes
// that start only once the count reaches the capacity plus a slack of 128.
//
// The lock type needs the upgrade-mutex operations (lock, lock_shared,
// lock_upgrade, unlock_upgrade_and_lock, unlock_and_lock_upgrade and their
// unlocks): common::SharedSpinLock or boost::upgrade_mutex.
#pragma once

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/multiversion_lru_blocks.h"
#include "common/mutex.h"

namespace zelbo::tolm::common::multiversion_lru {

template <typename Region, typename Version, typename Lba, typename Value>
struct Entry {
  Region region;
  Version version;      // the version that wrote the value
  Version end_version;  // newest version known to still see it (inclusive)
  Lba lba;
  Value value;
};

template <typename Region, typename Version, typename Lba, typename Value, typename Lock>
class Cache {
 public:
  using EntryType = Entry<Region, Version, Lba, Value>;
  // LBA -> (writing version, value): Get's result and InsertNew's input.
  using Blocks = BlocksMap<Lba, Version, Value>;
  // (LBA, writing version) -> value: Update's input.
  using BlocksByLbaVersion = absl::btree_map<std::pair<Lba, Version>, Value>;
  // LBA -> version pairs to drop.
  using Pairs = std::multimap<Lba, Version>;

  static constexpr uint32_t kPruneSlack = 128;

  explicit Cache(uint32_t capacity) : capacity_(capacity) {}
  virtual ~Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Fills `out` with the values of the LBAs of [lba, end) as they stand at
  // `version` (lba itself when lba == end) and returns how many it found;
  // -1 when lba > end. `out` is emptied first in every case. The end is
  // wider than an LBA: a range may end past the last one.
  int Get(Region region, Version version, Lba lba, uint64_t end, Blocks* out) {
    out->clear();
    if (lba > end) return -1;
    UpgradableHold hold(lock_);
    auto rit = index_.find(region);
    if (rit == index_.end()) return 0;
    LbaMap& lbas = rit->second;
    for (auto lit = lbas.lower_bound(lba); lit != lbas.end() && (lit->first < end || lit->first == lba); ++lit) {
      VersionMap& versions = lit->second;
      // Only the newest version not above `version` can answer.
      auto vit = versions.upper_bound(version);
      if (vit == versions.begin()) continue;
      --vit;
      const ListIter element = vit->second;
      if (version > element->end_version) continue;
      out->emplace(lit->first, std::make_pair(element->version, element->value));
      if (element != lru_.begin()) {
        hold.Upgrade();
        lru_.splice(lru_.begin(), lru_, element);
        hold.Downgrade();
      }
    }
    return static_cast<int>(out->size());
  }

  // Stores values a read at `read_version` found: each is valid from its
  // writing version up to max(writing version, read_version). A (LBA,
  // version) already cached is left as it is, recency included.
  void InsertNew(Region region, Version read_version, const Blocks& blocks) {
    if (blocks.empty()) return;
    common::MutexLock g(lock_);
    LbaMap& lbas = index_[region];
    LbaIter hint = lbas.end();
    for (const auto& [lba, version_value] : blocks) {
      const Version written = version_value.first;
      hint = FindOrAddLba(lbas, hint, lba);
      VersionMap& versions = hint->second;
      auto vit = versions.lower_bound(written);
      if (vit != versions.end() && vit->first == written) continue;
      Add(region, lba, written, std::max(written, read_version), version_value.second, versions, vit);
    }
    Prune();
  }

  // Stores flushed values written up to `flush_version`. A cached (LBA,
  // version) takes the new value, moves to the front and has its range
  // widened to the flush version.
  void Update(Region region, Version flush_version, const BlocksByLbaVersion& blocks) {
    if (blocks.empty()) return;
    common::MutexLock g(lock_);
    LbaMap& lbas = index_[region];
    LbaIter hint = lbas.end();
    for (const auto& [key, value] : blocks) {
      const auto& [lba, written] = key;
      const Version end = std::max(written, flush_version);
      hint = FindOrAddLba(lbas, hint, lba);
      VersionMap& versions = hint->second;
      auto vit = versions.lower_bound(written);
      if (vit == versions.end() || vit->first != written) {
        Add(region, lba, written, end, value, versions, vit);
        continue;
      }
      const ListIter element = vit->second;
      lru_.splice(lru_.begin(), lru_, element);
      element->value = value;
      if (end > element->end_version) element->end_version = end;
    }
    Prune();
  }

  // Drops exactly the listed (LBA, version) entries and frees them.
  void Invalidate(Region region, const Pairs& pairs) {
    if (pairs.empty()) return;
    UpgradableHold hold(lock_);
    auto rit = index_.find(region);
    if (rit == index_.end()) return;
    LbaMap& lbas = rit->second;
    for (const auto& [lba, version] : pairs) {
      auto lit = lbas.find(lba);
      if (lit == lbas.end()) continue;
      auto vit = lit->second.find(version);
      if (vit == lit->second.end()) continue;
      hold.Upgrade();
      lru_.erase(vit->second);
      lit->second.erase(vit);
      if (lit->second.empty()) lbas.erase(lit);
      if (lbas.empty()) {
        // Nothing later in the list can match.
        index_.erase(rit);
        return;
      }
      hold.Downgrade();
    }
  }

  // Unindexes the entries of versions [from, to) (only `from` when from ==
  // to; nothing when from > to). Their elements stay, count toward the size
  // and go with eviction.
  void InvalidateVersion(Region region, Version from, Version to) {
    if (from > to) return;
    UpgradableHold hold(lock_);
    auto rit = index_.find(region);
    if (rit == index_.end()) return;
    LbaMap& lbas = rit->second;
    if (from == to) {
      hold.Upgrade();
      for (auto lit = lbas.begin(); lit != lbas.end();) {
        lit->second.erase(from);
        lit = lit->second.empty() ? lbas.erase(lit) : std::next(lit);
      }
      return;
    }
    for (auto lit = lbas.begin(); lit != lbas.end();) {
      VersionMap& versions = lit->second;
      auto first = versions.lower_bound(from);
      if (first == versions.end() || first->first >= to) {
        ++lit;
        continue;
      }
      hold.Upgrade();
      versions.erase(first, versions.lower_bound(to));
      lit = versions.empty() ? lbas.erase(lit) : std::next(lit);
      hold.Downgrade();
    }
  }

  // A new capacity; evicts at once when the count has reached it + 128.
  void SetCapacity(uint32_t capacity) {
    common::MutexLock g(lock_);
    capacity_ = capacity;
    Prune();
  }

  uint32_t capacity() const {
    common::ReaderMutexLock g(lock_);
    return capacity_;
  }
  // Entries held, unindexed ones included.
  uint64_t size() const {
    common::ReaderMutexLock g(lock_);
    return lru_.size();
  }
  // Entries a Get can still find.
  uint64_t indexed_size() const {
    common::ReaderMutexLock g(lock_);
    uint64_t n = 0;
    for (const auto& [region, lbas] : index_) {
      for (const auto& [lba, versions] : lbas) n += versions.size();
    }
    return n;
  }

 private:
  using List = std::list<EntryType>;
  using ListIter = typename List::iterator;
  using VersionMap = absl::btree_map<Version, ListIter>;
  using VersionIter = typename VersionMap::iterator;
  using LbaMap = absl::btree_map<Lba, VersionMap>;
  using LbaIter = typename LbaMap::iterator;

  // Upgrade hold that can go exclusive around a change and back; releases
  // whichever mode it holds.
  class SCOPED_LOCKABLE UpgradableHold {
   public:
    explicit UpgradableHold(Lock& lock) SHARED_LOCK_FUNCTION(lock) : lock_(lock) { lock_.lock_upgrade(); }
    ~UpgradableHold() UNLOCK_FUNCTION() {
      if (exclusive_) {
        lock_.unlock();
      } else {
        lock_.unlock_upgrade();
      }
    }
    UpgradableHold(const UpgradableHold&) = delete;
    UpgradableHold& operator=(const UpgradableHold&) = delete;
    void Upgrade() UNLOCK_FUNCTION() EXCLUSIVE_LOCK_FUNCTION() {
      if (exclusive_) return;
      lock_.unlock_upgrade_and_lock();
      exclusive_ = true;
    }
    void Downgrade() UNLOCK_FUNCTION() SHARED_LOCK_FUNCTION() {
      if (!exclusive_) return;
      lock_.unlock_and_lock_upgrade();
      exclusive_ = false;
    }

   private:
    Lock& lock_;
    bool exclusive_ = false;
  };

  // The LBA's entry, created when missing. Inputs come sorted, so the
  // previous input's position and the two after it are tried before a search
  // from the root. `hint` is end() or at an LBA not above `lba`.
  static LbaIter FindOrAddLba(LbaMap& lbas, LbaIter hint, Lba lba) {
    LbaIter it = lbas.end();
    if (hint != lbas.end() && hint->first <= lba) {
      LbaIter probe = hint;
      for (int i = 0; i < 3 && probe != lbas.end(); ++i, ++probe) {
        if (probe->first >= lba) {
          it = probe;
          break;
        }
      }
      if (it == lbas.end() && probe != lbas.end()) it = lbas.lower_bound(lba);
    } else {
      it = lbas.lower_bound(lba);
    }
    if (it != lbas.end() && it->first == lba) return it;
    return lbas.emplace_hint(it, lba, VersionMap());
  }

  // A new entry at the front, indexed at `pos` (the first version above
  // `written`); the nearest lower version stops seeing the LBA at written - 1.
  void Add(Region region, Lba lba, Version written, Version end, const Value& value, VersionMap& versions,
           VersionIter pos) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    lru_.push_front(EntryType{region, written, end, lba, value});
    auto vit = versions.emplace_hint(pos, written, lru_.begin());
    if (vit == versions.begin()) return;
    EntryType& lower = *std::prev(vit)->second;
    if (lower.end_version >= written) lower.end_version = written - 1;
  }

  // Evicts from the back down to the capacity once the count has reached
  // capacity + slack. Called with the lock held exclusively.
  void Prune() EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    const uint64_t count = lru_.size();
    if (count < uint64_t{capacity_} + prune_slack_ || count <= capacity_) return;
    while (lru_.size() > capacity_) {
      const ListIter last = std::prev(lru_.end());
      Unindex(last);
      lru_.erase(last);
    }
  }

  // Removes the index entry of `element` when it still refers to it: an
  // element unindexed earlier may share its key with a live newer one.
  void Unindex(ListIter element) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    auto rit = index_.find(element->region);
    if (rit == index_.end()) return;
    LbaMap& lbas = rit->second;
    auto lit = lbas.find(element->lba);
    if (lit == lbas.end()) return;
    auto vit = lit->second.find(element->version);
    if (vit == lit->second.end() || vit->second != element) return;
    lit->second.erase(vit);
    if (!lit->second.empty()) return;
    lbas.erase(lit);
    if (lbas.empty()) index_.erase(rit);
  }

  mutable Lock lock_;
  uint32_t capacity_ GUARDED_BY(lock_);
  const uint32_t prune_slack_ = kPruneSlack;
  List lru_ GUARDED_BY(lock_);  //; front = most recent
  absl::flat_hash_map<Region, LbaMap> index_ GUARDED_BY(lock_);
};

}  // namespace zelbo::tolm::common::multiversion_lru
