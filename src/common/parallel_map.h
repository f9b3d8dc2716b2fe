// Sharded ("parallel") hash maps and sets: N abseil containers, each guarded
// by its own SharedSpinLock. Lookups take the shard's lock shared, inserts,
// updates and erases take it exclusive; different shards proceed in parallel.
//
// Elements are never handed out by reference or iterator, because another
// thread may rehash or erase them as soon as the shard lock is dropped.
// Instead every access runs a callback while the shard lock is held. The
// callbacks must be short and must not block nor touch the same container
// (the lock is not recursive).
//
// Callbacks receive the container's value_type: std::pair<const K, V> for
// maps, the key for sets. Pointers into node containers, or into heap objects
// owned by the values, stay valid after the lock is dropped as long as the
// entry is not erased.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
#include <absl/container/node_hash_set.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/mutex.h"
#include "common/shared_spin_lock.h"

namespace zelbo::tolm::common {

namespace parallel_map_internal {
template <class C, class = void>
struct IsMap : std::false_type {};
template <class C>
struct IsMap<C, std::void_t<typename C::mapped_type>> : std::true_type {};
}  // namespace parallel_map_internal

// Transparent hash and equality for std::string and std::string_view keys,
// so lookups take std::string_view and string literals without building a
// std::string. (abseil's own string hasher takes absl::string_view, which is
// a type of its own in the packaged build.)
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view v) const {
    return absl::Hash<absl::string_view>{}(absl::string_view(v.data(), v.size()));
  }
};
struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// The hash and equality the Parallel* aliases use for a key type.
template <class K>
struct DefaultHashEq {
  using Hash = typename absl::flat_hash_set<K>::hasher;
  using Eq = typename absl::flat_hash_set<K>::key_equal;
};
template <>
struct DefaultHashEq<std::string> {
  using Hash = StringHash;
  using Eq = StringEq;
};
template <>
struct DefaultHashEq<std::string_view> {
  using Hash = StringHash;
  using Eq = StringEq;
};

// `Inner` is an abseil hash map or set; `N` the number of shards.
template <class Inner, size_t N = 16>
class ShardedMap {
  static_assert(N > 0, "a sharded map needs at least one shard");

 public:
  using inner_type = Inner;
  using key_type = typename Inner::key_type;
  using value_type = typename Inner::value_type;
  using hasher = typename Inner::hasher;
  static constexpr bool kIsMap = parallel_map_internal::IsMap<Inner>::value;
  static constexpr size_t kShards = N;

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Shard index of a key. The hash is mixed again before it is split, so the
  // bits the inner tables use for probing do not pick the shard as well.
  template <class K>
  static size_t ShardOf(const K& key) {
    uint64_t h = static_cast<uint64_t>(hasher{}(key));
    h ^= h >> 31;
    h *= 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    return static_cast<size_t>(h % N);
  }

  // Calls f(const value_type&) under the shard's shared lock when the key is
  // present. Returns whether it was.
  template <class K, class F>
  bool find(const K& key, F&& f) const {
    const Shard& s = shards_[ShardOf(key)];
    SharedGuard g(s.lock);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    f(*it);
    return true;
  }

  template <class K>
  bool contains(const K& key) const {
    const Shard& s = shards_[ShardOf(key)];
    SharedGuard g(s.lock);
    return s.map.contains(key);
  }

  // Calls f(value_type&) under the shard's exclusive lock when the key is
  // present. Returns whether it was.
  template <class K, class F>
  bool modify(const K& key, F&& f) {
    Shard& s = shards_[ShardOf(key)];
    ExclusiveGuard g(s.lock);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    f(*it);
    return true;
  }

  // Inserts the value unless its key is present. Returns whether it did.
  bool insert(const value_type& value) {
    Shard& s = shards_[ShardOf(KeyOf(value))];
    ExclusiveGuard g(s.lock);
    return s.map.insert(value).second;
  }
  bool insert(value_type&& value) {
    Shard& s = shards_[ShardOf(KeyOf(value))];
    ExclusiveGuard g(s.lock);
    return s.map.insert(std::move(value)).second;
  }

  // Maps: constructs the mapped value from args unless the key is present
  // (try_emplace semantics: args are untouched when nothing is inserted).
  // Sets: inserts the key. Returns whether it inserted.
  template <class K, class... Args>
  bool emplace(K&& key, Args&&... args) {
    Shard& s = shards_[ShardOf(key)];
    ExclusiveGuard g(s.lock);
    return EmplaceLocked(s, std::forward<K>(key), std::forward<Args>(args)...).second;
  }

  // Under the shard's exclusive lock: emplaces (as above) when the key is
  // absent, then calls f(value_type&, bool inserted). Returns `inserted`.
  template <class K, class F, class... Args>
  bool upsert(K&& key, F&& f, Args&&... args) {
    Shard& s = shards_[ShardOf(key)];
    ExclusiveGuard g(s.lock);
    auto [it, inserted] = EmplaceLocked(s, std::forward<K>(key), std::forward<Args>(args)...);
    f(*it, inserted);
    return inserted;
  }

  // Double-checked insert, maps only: looks the key up under the shared
  // lock; on a miss calls make() with no lock held and inserts its result
  // under the exclusive lock, unless another thread inserted the key
  // meanwhile (the first insertion wins and the made value is dropped).
  // Calls f(const value_type&) on the entry found or inserted, under the
  // lock. Returns whether this call inserted.
  template <class K, class F, class Make>
  bool find_or_insert(const K& key, F&& f, Make&& make) {
    static_assert(kIsMap, "find_or_insert needs a map");
    Shard& s = shards_[ShardOf(key)];
    {
      SharedGuard g(s.lock);
      auto it = s.map.find(key);
      if (it != s.map.end()) {
        f(std::as_const(*it));
        return false;
      }
    }
    auto value = make();
    ExclusiveGuard g(s.lock);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    f(std::as_const(*it));
    return inserted;
  }

  // Removes the key. Returns the number of elements removed (0 or 1).
  template <class K>
  size_t erase(const K& key) {
    Shard& s = shards_[ShardOf(key)];
    ExclusiveGuard g(s.lock);
    return s.map.erase(key);
  }

  // Removes the key only when pred(const value_type&) says so, deciding under
  // the exclusive lock. Returns whether it removed.
  template <class K, class P>
  bool erase_if(const K& key, P&& pred) {
    Shard& s = shards_[ShardOf(key)];
    ExclusiveGuard g(s.lock);
    auto it = s.map.find(key);
    if (it == s.map.end() || !pred(std::as_const(*it))) return false;
    s.map.erase(it);
    return true;
  }

  // Calls f(const value_type&) for every element, one shard at a time under
  // its shared lock. Elements added or removed meanwhile in shards not yet
  // visited may or may not be seen.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      SharedGuard g(s.lock);
      for (const auto& v : s.map) f(v);
    }
  }

  // Calls f(value_type&) for every element, shard by shard under the
  // exclusive lock.
  template <class F>
  void for_each_mutable(F&& f) {
    for (Shard& s : shards_) {
      ExclusiveGuard g(s.lock);
      for (auto& v : s.map) f(v);
    }
  }

  // Sum of the shard sizes, each read under its shared lock; only a snapshot
  // while other threads insert or erase.
  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      SharedGuard g(s.lock);
      n += s.map.size();
    }
    return n;
  }
  bool empty() const { return size() == 0; }

  void clear() {
    for (Shard& s : shards_) {
      ExclusiveGuard g(s.lock);
      s.map.clear();
    }
  }

 private:
  struct alignas(64) Shard {
    mutable SharedSpinLock lock;
    Inner map GUARDED_BY(lock);
  };
  using SharedGuard = ReaderMutexLock<SharedSpinLock>;
  using ExclusiveGuard = MutexLock<SharedSpinLock>;

  static const key_type& KeyOf(const value_type& v) {
    if constexpr (kIsMap) {
      return v.first;
    } else {
      return v;
    }
  }

  template <class K, class... Args>
  static auto EmplaceLocked(Shard& s, K&& key, Args&&... args) EXCLUSIVE_LOCKS_REQUIRED(s.lock) {
    if constexpr (kIsMap) {
      return s.map.try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
    } else {
      static_assert(sizeof...(Args) == 0, "a set takes the key only");
      return s.map.emplace(std::forward<K>(key));
    }
  }

  std::array<Shard, N> shards_;
};

template <class K, class V, size_t N = 16, class Hash = typename DefaultHashEq<K>::Hash,
          class Eq = typename DefaultHashEq<K>::Eq>
using ParallelFlatHashMap = ShardedMap<absl::flat_hash_map<K, V, Hash, Eq>, N>;

template <class K, class V, size_t N = 16, class Hash = typename DefaultHashEq<K>::Hash,
          class Eq = typename DefaultHashEq<K>::Eq>
using ParallelNodeHashMap = ShardedMap<absl::node_hash_map<K, V, Hash, Eq>, N>;

template <class K, size_t N = 16, class Hash = typename DefaultHashEq<K>::Hash,
          class Eq = typename DefaultHashEq<K>::Eq>
using ParallelFlatHashSet = ShardedMap<absl::flat_hash_set<K, Hash, Eq>, N>;

template <class K, size_t N = 16, class Hash = typename DefaultHashEq<K>::Hash,
          class Eq = typename DefaultHashEq<K>::Eq>
using ParallelNodeHashSet = ShardedMap<absl::node_hash_set<K, Hash, Eq>, N>;

}  // namespace zelbo::tolm::common
