// The full cache's preallocated memory and its two-level LBA array.
//
// Global pools (one per table or region-cache type, process-wide) reserve
// instances ahead of need in batches and keep them on a lock-free free list.
// A slot keeps a small reserve of each in a sub-pool, a single-producer
// single-consumer ring that the resource manager's check fills and the slot's
// I/O worker drains. Nothing is allocated on the request path: NewObject
// takes from the ring, else pops the global pool, else finds nothing.
//
// TwoLevelArray maps a 32-bit LBA to one item in two indexings (directory,
// then item table), taking one item table per 65,536-LBA range from the
// slot's sub-pools the first time the range is written.
#pragma once

#include <atomic>
#include <boost/lockfree/policies.hpp>
#include <boost/lockfree/queue.hpp>
#include <boost/lockfree/spsc_queue.hpp>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "kv/quarnode/cache/cache_allocator.h"
#include "kv/quarnode/log_limits.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {

// Instances live in memory of the cache allocator, which promises no more
// than malloc's alignment.
template <typename T>
inline constexpr bool kFitsCacheAllocator = alignof(T) <= alignof(std::max_align_t);

// ---- Table pools ----

// The process-wide pool of one table type. Every instance on the free list is
// in its freshly constructed state; instances go back to the allocator only
// when the pool is destroyed.
template <typename T>
class InstancePool {
  static_assert(kFitsCacheAllocator<T>);

 public:
  // At most `max_alloc` instances (0: no limit). The free list takes its
  // nodes now, so that pushes within the maximum never touch the heap.
  explicit InstancePool(uint32_t max_alloc) : free_list_(max_alloc), max_alloc_(max_alloc) {}
  ~InstancePool() {
    T* p = nullptr;
    while (free_list_.pop(p)) Destroy(p);
  }
  InstancePool(const InstancePool&) = delete;
  InstancePool& operator=(const InstancePool&) = delete;

  // Creates up to `n` more instances. True when the pool is complete (it has
  // created `max_alloc` of them); false to be called again by a later
  // loading pass, also when the allocator had no memory.
  bool Reserve(uint32_t n) {
    if (max_alloc_ != 0 && is_done_.load(std::memory_order_relaxed)) return true;
    for (uint32_t i = 0; i < n; ++i) {
      void* mem = GetCacheAllocator().first(sizeof(T));
      if (mem == nullptr) {
        // Asking again at once would spin for as long as memory is short.
        TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
                   "  malloc get nullprt. alloc_num_: {} max_alloc_: {}", alloc_num(), max_alloc_);
        return false;
      }
      T* p = nullptr;
      try {
        p = ::new (mem) T();
      } catch (...) {
        GetCacheAllocator().second(mem);
        throw;
      }
      if (!PushFree(p)) {
        // Only a pool without a maximum takes nodes as it goes.
        Destroy(p);
        return false;
      }
      const uint64_t alloc = alloc_num_.fetch_add(1, std::memory_order_relaxed) + 1;
      TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max, " alloc_num_ : {}",
                 alloc);
      if (max_alloc_ != 0 && alloc >= max_alloc_) {
        is_done_.store(true, std::memory_order_relaxed);
        return true;
      }
    }
    TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               "  reserve done . alloc_num_: {} max_alloc_: {}", alloc_num(), max_alloc_);
    return false;
  }

  // Takes a clean instance off the free list and counts it as used; null
  // when the list is empty. For the sub-pools.
  T* PopIns() {
    T* p = nullptr;
    if (!free_list_.pop(p)) return nullptr;
    used_num_.fetch_add(1);
    return p;
  }

  // Gives back an instance that was in use: it is returned to its freshly
  // constructed state first.
  void DeleteObject(T* p) {
    used_num_.fetch_sub(1);
    p->~T();
    try {
      ::new (p) T();
    } catch (...) {
      GetCacheAllocator().second(p);
      alloc_num_.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
    TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               " DeleteObject start push: {}", static_cast<const void*>(p));
    if (!PushFree(p)) {
      Release(p);
      return;
    }
    TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               " DeleteObject push done. {}", static_cast<const void*>(p));
  }

  // Gives back an instance that never left its clean state (taken into a
  // sub-pool's ring and not handed out).
  void PushIns(T* p) {
    used_num_.fetch_sub(1);
    if (!PushFree(p)) {
      Release(p);
      return;
    }
    TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max, " Recycle push done. {}",
               static_cast<const void*>(p));
  }

  // Instances outside the free list (in rings or handed out).
  uint64_t used_num() const { return used_num_.load(); }
  // Instances created and not released.
  uint64_t alloc_num() const { return alloc_num_.load(std::memory_order_relaxed); }
  uint64_t max_alloc() const { return max_alloc_; }
  bool is_done() const { return is_done_.load(std::memory_order_relaxed); }

 private:
  // False when the list needed a node and the heap had none.
  bool PushFree(T* p) {
    try {
      return free_list_.push(p);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // Destroys an instance and gives its memory back to the allocator.
  static void Destroy(T* p) {
    p->~T();
    GetCacheAllocator().second(p);
  }
  // The same for a counted instance that found no room on the free list.
  void Release(T* p) {
    Destroy(p);
    alloc_num_.fetch_sub(1, std::memory_order_relaxed);
  }

  boost::lockfree::queue<T*> free_list_;
  std::atomic<uint64_t> used_num_{0};
  std::atomic<uint64_t> alloc_num_{0};
  const uint64_t max_alloc_;
  std::atomic<bool> is_done_{false};
};

// What a slot's reserve over a global pool keeps: a ring that one thread
// fills (Fill) and one thread takes from (Take), and its counters. `Pop`
// and `Push` take an item off the global pool and give one back. The global
// pool must outlive it.
template <typename T, typename Global, T* (Global::*Pop)(), void (Global::*Push)(T*)>
class SubPoolRing {
 public:
  SubPoolRing(Global& global_pool, uint32_t n) : global_pool_(&global_pool), ring_(n) {}
  // Gives the ring back to the global pool; the items handed out must have
  // been given back first.
  ~SubPoolRing() {
    T* p = nullptr;
    while (ring_.pop(p)) (global_pool_->*Push)(p);
  }
  SubPoolRing(const SubPoolRing&) = delete;
  SubPoolRing& operator=(const SubPoolRing&) = delete;

  Global* global_pool() const { return global_pool_; }
  // Items handed out and not given back.
  uint64_t used_num() const { return used_num_.load(); }
  // Items the sub-pool holds: its ring plus those handed out.
  uint64_t alloc_num() const { return alloc_num_.load(); }
  bool need_reserve() const { return need_reserve_.load(std::memory_order_relaxed); }
  // Items in the ring; on the consumer's thread only.
  size_t RingSize() const { return ring_.read_available(); }

 protected:
  // Moves items from the global pool into the ring until the ring is full
  // (which clears need_reserve) or the global pool is empty. The producer
  // side.
  void Fill() {
    for (;;) {
      T* p = (global_pool_->*Pop)();
      if (p == nullptr) return;
      if (!ring_.push(p)) {
        need_reserve_.store(false, std::memory_order_relaxed);
        (global_pool_->*Push)(p);
        return;
      }
      alloc_num_.fetch_add(1);
    }
  }

  // The oldest item of the ring, else one from the global pool (*from_ring
  // false); null when both are empty. Asks for a refill. Counted by Taken.
  T* Take(bool* from_ring) {
    need_reserve_.store(true, std::memory_order_relaxed);
    T* p = nullptr;
    *from_ring = ring_.pop(p);
    if (*from_ring) return p;
    TLOG_LIMIT(slot_logger, debug, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               "  sub-pool ring empty, taking from the global pool.");
    return (global_pool_->*Pop)();
  }
  // Counts an item Take gave that is handed out.
  void Taken(bool from_ring) {
    used_num_.fetch_add(1);
    if (!from_ring) alloc_num_.fetch_add(1);
  }
  // An item from the ring that is not handed out after all: the caller gives
  // it back to the global pool.
  void Dropped(bool from_ring) {
    if (from_ring) alloc_num_.fetch_sub(1);
  }
  // Counts an item given back (to the global pool, never through the ring).
  void Given() {
    used_num_.fetch_sub(1);
    alloc_num_.fetch_sub(1);
  }

 private:
  Global* global_pool_;
  // Stores the pointer before it publishes the write index (release).
  boost::lockfree::spsc_queue<T*> ring_;
  std::atomic<uint64_t> used_num_{0};
  std::atomic<uint64_t> alloc_num_{0};
  // Set by the consumer and cleared by the producer; a lost update costs one
  // extra or one late refill.
  std::atomic<bool> need_reserve_{true};
};

// A slot's reserve of one table type, over the global pool.
template <typename T>
class SubInstancePool : public SubPoolRing<T, InstancePool<T>, &InstancePool<T>::PopIns, &InstancePool<T>::PushIns> {
  using Ring = SubPoolRing<T, InstancePool<T>, &InstancePool<T>::PopIns, &InstancePool<T>::PushIns>;

 public:
  // Keeps up to `n` instances in the ring.
  SubInstancePool(InstancePool<T>& global_pool, uint32_t n) : Ring(global_pool, n) {}

  // A clean instance from the ring, else from the global pool; null when both
  // are empty. The consumer side.
  T* NewObject() {
    bool from_ring = false;
    T* p = this->Take(&from_ring);
    if (p != nullptr) this->Taken(from_ring);
    return p;
  }

  // Fills the ring from the global pool. The producer side.
  void Reserve() { this->Fill(); }

  // Gives back an instance handed out by NewObject; the global pool cleans
  // it. Never through the ring.
  void DeleteObject(T* p) {
    this->Given();
    this->global_pool()->DeleteObject(p);
  }
};

// ---- Region-cache storage pools ----

// The process-wide pool of raw storage for one region-cache type. It never
// constructs or destroys a T: the sub-pool constructs one in a storage it
// hands out, and the owner destroys it before the storage comes back.
template <typename T>
class ObjectPrtPool {
  static_assert(kFitsCacheAllocator<T>);

 public:
  // At most `capacity` storages (0: as many as the free list holds, which is
  // then none). A capacity above 65,534 throws std::runtime_error.
  explicit ObjectPrtPool(uint32_t capacity) : free_list_(capacity), max_alloc_(capacity) {}
  ~ObjectPrtPool() {
    T* p = nullptr;
    const CacheFreeFn release = GetCacheAllocator().second;
    while (free_list_.pop(p)) release(p);
  }
  ObjectPrtPool(const ObjectPrtPool&) = delete;
  ObjectPrtPool& operator=(const ObjectPrtPool&) = delete;

  // Allocates up to `num` more storages. True when the pool is complete (the
  // maximum reached or the free list full); false to be called again by a
  // later loading pass, also when the allocator had no memory.
  bool Reserve(uint32_t num) {
    if (max_alloc_ != 0 && is_done_.load(std::memory_order_relaxed)) return true;
    for (uint32_t i = 0; i < num; ++i) {
      T* p = static_cast<T*>(GetCacheAllocator().first(sizeof(T)));
      if (p == nullptr) {
        // Asking again at once would spin for as long as memory is short.
        TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
                   "  malloc get nullprt. alloc_num_: {} max_alloc_: {}", alloc_num(), max_alloc_);
        return false;
      }
      TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
                 " malloc addr : {} Reserve start push", static_cast<const void*>(p));
      if (!free_list_.push(p)) {
        TLOG_DEBUG(slot_logger, " alloc_num_: {} max_alloc_: {} ObjectPrtPool queue full. ", alloc_num(), max_alloc_);
        is_done_.store(true, std::memory_order_relaxed);
        GetCacheAllocator().second(p);
        return true;
      }
      const uint64_t alloc = alloc_num_.fetch_add(1, std::memory_order_relaxed) + 1;
      TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
                 " malloc addr : {} Reserve push done.  alloc_num_ : {}", static_cast<const void*>(p), alloc);
      if (max_alloc_ != 0 && alloc >= max_alloc_) {
        is_done_.store(true, std::memory_order_relaxed);
        return true;
      }
    }
    TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               "  reserve done . alloc_num_: {} max_alloc_: {}", alloc_num(), max_alloc_);
    return false;
  }

  // One raw storage, counted as used; null when the free list is empty.
  T* PopObjectPtr() {
    T* p = nullptr;
    if (!free_list_.pop(p)) return nullptr;
    TLOG_DEBUG(slot_logger, " alloc_num_: {} max_alloc_: {} ObjectPrtPool PopObjectPtr. ", alloc_num(), max_alloc_);
    used_num_.fetch_add(1);
    return p;
  }

  // Gives back a storage taken with PopObjectPtr whose object, if one was
  // constructed in it, has been destroyed.
  void PushObjectPtr(T* p) {
    used_num_.fetch_sub(1);
    if (!free_list_.push(p)) {
      GetCacheAllocator().second(p);
      alloc_num_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    TLOG_DEBUG(slot_logger, " alloc_num_: {} max_alloc_: {} ObjectPrtPool PushObjectPtr. ", alloc_num(), max_alloc_);
  }

  // Storages outside the free list (in rings or holding an object).
  uint64_t used_num() const { return used_num_.load(); }
  // Storages allocated and not released.
  uint64_t alloc_num() const { return alloc_num_.load(std::memory_order_relaxed); }
  uint64_t max_alloc() const { return max_alloc_; }
  bool is_done() const { return is_done_.load(std::memory_order_relaxed); }

 private:
  boost::lockfree::queue<T*, boost::lockfree::fixed_sized<true>> free_list_;
  std::atomic<uint64_t> used_num_{0};
  std::atomic<uint64_t> alloc_num_{0};
  const uint64_t max_alloc_;
  std::atomic<bool> is_done_{false};
};

// A slot's reserve of region-cache storage, over the global pool.
template <typename T>
class SubObjectPrtPool
    : public SubPoolRing<T, ObjectPrtPool<T>, &ObjectPrtPool<T>::PopObjectPtr, &ObjectPrtPool<T>::PushObjectPtr> {
  using Ring = SubPoolRing<T, ObjectPrtPool<T>, &ObjectPrtPool<T>::PopObjectPtr, &ObjectPrtPool<T>::PushObjectPtr>;

 public:
  // Keeps up to `capacity` storages in the ring.
  SubObjectPrtPool(ObjectPrtPool<T>& global_pool, uint32_t capacity) : Ring(global_pool, capacity) {}

  // Fills the ring from the global pool; nothing while need_reserve is
  // clear. The producer side.
  void Reserve() {
    if (this->need_reserve()) this->Fill();
  }

  // Constructs a T with `args` in the oldest storage of the ring, else in one
  // from the global pool; null when both are empty. The consumer side.
  template <typename... Args>
  T* NewObject(Args&&... args) {
    bool from_ring = false;
    T* p = this->Take(&from_ring);
    if (p == nullptr) return nullptr;
    try {
      ::new (static_cast<void*>(p)) T(std::forward<Args>(args)...);
    } catch (...) {
      this->Dropped(from_ring);
      this->global_pool()->PushObjectPtr(p);
      throw;
    }
    this->Taken(from_ring);
    return p;
  }

  // Destroys an object made by NewObject and gives its storage back to the
  // global pool (never through the ring).
  void DeleteObject(T* p) {
    this->Given();
    p->~T();
    this->global_pool()->PushObjectPtr(p);
  }
};

// ---- Pool queues ----

// Ready per-slot memory pools on a bounded lock-free free list: Reserve fills
// the list once at start, a slot takes one with PopObject (a fresh one when
// the list is empty) and the resource manager gives it back with PushObject.
// Storage comes from the cache allocator.
template <typename T>
class InstancePoolBsQueue {
  static_assert(kFitsCacheAllocator<T>);

 public:
  // A capacity above 65,534 throws std::runtime_error.
  explicit InstancePoolBsQueue(uint32_t capacity) : free_list_(capacity), capacity_(capacity) {}
  // Frees the storage of the queued instances without destroying them: the
  // owner destroys them first (DestroyQueued) while what they point into
  // still exists. Instances handed out are left alone.
  ~InstancePoolBsQueue() {
    T* p = nullptr;
    const CacheFreeFn release = GetCacheAllocator().second;
    while (free_list_.pop(p)) release(p);
  }
  InstancePoolBsQueue(const InstancePoolBsQueue&) = delete;
  InstancePoolBsQueue& operator=(const InstancePoolBsQueue&) = delete;

  // Builds instances from `args` and queues them until the list is full,
  // whatever it held; the one that does not fit is destroyed again and
  // need_reserve cleared. Stops early, need_reserve kept, when no memory can
  // be had: a later call tries again.
  template <typename... Args>
  void Reserve(Args&&... args) {
    for (;;) {
      T* p = Build(args...);
      if (p == nullptr) {
        TLOG_LIMIT(slot_logger, warning, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
                   " Reserve stopped: no memory. alloc_num_: {} capacity_: {}", alloc_num(), capacity_);
        return;
      }
      TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
                 " malloc addr : {} Reserve start push: {}", static_cast<const void*>(p), static_cast<const void*>(p));
      if (!free_list_.push(p)) {
        need_reserve_.store(false);
        Destroy(p);
        return;
      }
      TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
                 " malloc addr : {} Reserve push done. {}", static_cast<const void*>(p), static_cast<const void*>(p));
      alloc_num_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // A queued instance, else a fresh one built from `args`; null when no
  // memory can be had for it.
  template <typename... Args>
  T* PopObject(Args&&... args) {
    need_reserve_.exchange(true);
    T* p = nullptr;
    if (free_list_.pop(p)) {
      used_num_.fetch_add(1);
      return p;
    }
    p = Build(args...);
    if (p == nullptr) return nullptr;
    used_num_.fetch_add(1);
    return p;
  }

  // Gives back an instance taken with PopObject, already reset by the
  // owner; destroyed when the list is full.
  void PushObject(T* p) {
    used_num_.fetch_sub(1);
    if (!free_list_.push(p)) {
      Destroy(p);
      alloc_num_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max, " Recycle push done. {}",
               static_cast<const void*>(p));
  }

  // Destroys and frees every queued instance (the counts are left as they
  // are). For an owner about to destroy what the instances point into.
  void DestroyQueued() {
    T* p = nullptr;
    while (free_list_.pop(p)) Destroy(p);
  }

  // Instances handed out and not given back.
  uint64_t used_num() const { return used_num_.load(); }
  // Instances Reserve queued, less those PushObject destroyed.
  uint64_t alloc_num() const { return alloc_num_.load(std::memory_order_relaxed); }
  uint64_t capacity() const { return capacity_; }
  bool need_reserve() const { return need_reserve_.load(); }

 private:
  // Null when the allocator has no memory or T's construction throws.
  template <typename... Args>
  static T* Build(Args&... args) {
    void* mem = GetCacheAllocator().first(sizeof(T));
    if (mem == nullptr) return nullptr;
    try {
      return ::new (mem) T(args...);
    } catch (const std::bad_alloc&) {
      GetCacheAllocator().second(mem);
      return nullptr;
    }
  }
  static void Destroy(T* p) {
    p->~T();
    GetCacheAllocator().second(p);
  }

  boost::lockfree::queue<T*, boost::lockfree::fixed_sized<true>> free_list_;
  std::atomic<uint64_t> used_num_{0};
  std::atomic<uint64_t> alloc_num_{0};
  const uint64_t capacity_;
  std::atomic<bool> need_reserve_{true};
};

// A bounded lock-free free list of raw storage for T from the cache
// allocator; the owner constructs and destroys the objects in it.
template <typename T>
class ObjectPoolBsQueue {
  static_assert(kFitsCacheAllocator<T>);

 public:
  // A capacity above 65,534 throws std::runtime_error.
  explicit ObjectPoolBsQueue(uint32_t capacity) : free_list_(capacity) {}
  ~ObjectPoolBsQueue() {
    T* p = nullptr;
    const CacheFreeFn release = GetCacheAllocator().second;
    while (free_list_.pop(p)) release(p);
  }
  ObjectPoolBsQueue(const ObjectPoolBsQueue&) = delete;
  ObjectPoolBsQueue& operator=(const ObjectPoolBsQueue&) = delete;

  // False when the list is full; the storage stays with the caller.
  bool Push(T* p) { return free_list_.push(p); }
  // Null when the list is empty.
  T* Pop() {
    T* p = nullptr;
    return free_list_.pop(p) ? p : nullptr;
  }

 private:
  boost::lockfree::queue<T*, boost::lockfree::fixed_sized<true>> free_list_;
};

// ---- Two-level LBA array ----

inline constexpr uint32_t kDirTableEntries = 4096;
inline constexpr uint32_t kItemTableItems = 65536;
// The directory covers LBAs below 2^28; the array never caches the others.
inline constexpr uint64_t kTwoLevelArrayLbas = uint64_t{kDirTableEntries} * kItemTableItems;

// Thrown by the writable lookup when the LBA gets no item.
class BadAlloc {};

template <typename Item>
class ItemTable;

template <typename Item>
struct DirItem {
  ItemTable<Item>* item_table = nullptr;
};

// The directory: one entry per 65,536-LBA range, null while the range has no
// item table. Made clean by its pool.
template <typename Item>
class DirTable {
 public:
  DirItem<Item>& operator[](uint32_t idx) {
    TOLM_CHECK_LT(idx, sizeof(dir_table_) / sizeof(*dir_table_));
    return dir_table_[idx];
  }

 private:
  DirItem<Item> dir_table_[kDirTableEntries];
};

// The items of one 65,536-LBA range, each in the item's default state until
// written. Made clean by its pool.
template <typename Item>
class ItemTable {
 public:
  Item& operator[](uint32_t idx) {
    TOLM_CHECK_LT(idx, sizeof(item_table_) / sizeof(*item_table_));
    return item_table_[idx];
  }

 private:
  Item item_table_[kItemTableItems];
};

// A region's LBA -> item map over the slot's table sub-pools, used by the
// slot's I/O worker only. Tables stay attached until ReleaseTables.
template <typename Item, typename Lba = unsigned int>
class TwoLevelArray {
  static_assert(std::is_same_v<Lba, unsigned int>, "keyed by the 32-bit LBA");
  static_assert(sizeof(ItemTable<Item>) == size_t{kItemTableItems} * sizeof(Item));

 public:
  TwoLevelArray(SubInstancePool<DirTable<Item>>* dir_table_pool, SubInstancePool<ItemTable<Item>>* item_table_pool)
      : dir_table_pool_(dir_table_pool), item_table_pool_(item_table_pool) {}
  TwoLevelArray(const TwoLevelArray&) = delete;
  TwoLevelArray& operator=(const TwoLevelArray&) = delete;

  // Takes the directory; dir_table() stays null when the pools have none.
  // Once, before any lookup.
  void InitDirTable() {
    try {
      dir_table_ = dir_table_pool_->NewObject();
    } catch (const std::bad_alloc& e) {
      TLOG_ERROR(slot_logger, "FullCache TwoLevelArray can't alloc memory. e: {}", e.what());
    }
  }

  // Attaches an item table to `dir_item_ref`, whose item_table is null, and
  // returns it; null (entry unchanged) when none could be had.
  ItemTable<Item>* CreateItemTable(DirItem<Item>& dir_item_ref) {
    ItemTable<Item>* table = nullptr;
    try {
      table = item_table_pool_->NewObject();
    } catch (const std::bad_alloc& e) {
      TLOG_ERROR(slot_logger, "FullCache TwoLevelArray can't alloc memory. e: {}", e.what());
      return nullptr;
    }
    TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               " dir_table_: {} FullCache CreateItemTable,  Orignal dir_item_ref.item_table: {}",
               static_cast<const void*>(dir_table_), static_cast<const void*>(dir_item_ref.item_table));
    if (table != nullptr) dir_item_ref.item_table = table;
    TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               " dir_table_: {} FullCache CreateItemTable,  After Create dir_item_ref.item_table: {}",
               static_cast<const void*>(dir_table_), static_cast<const void*>(dir_item_ref.item_table));
    return table;
  }

  // The read lookup: never attaches a table. An LBA without an item table,
  // or beyond the directory, finds the default item, which callers read as
  // "not cached". Note that a non-const array picks the writable lookup.
  const Item& operator[](Lba lba) const {
    if (lba >= kTwoLevelArrayLbas) return empty_item_;
    const uint32_t dir_idx = (lba >> 16) & 0xFFF;
    const uint32_t item_idx = lba & 0xFFFF;
    ItemTable<Item>* table = (*dir_table_)[dir_idx].item_table;
    TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               " dir_table_: {} FullCache TwoLevelArray lba: {} dir_idx: {} dir_item_ref.item_table: {} item_idx: {}",
               static_cast<const void*>(dir_table_), lba, dir_idx, static_cast<const void*>(table), item_idx);
    if (table == nullptr) {
      TLOG_DEBUG(slot_logger, " FullCache  lba: {} LbaTable Get Item array is nullptr. no cache.", lba);
      return empty_item_;
    }
    return (*table)[item_idx];
  }

  // The writable lookup: attaches the item table of the LBA's range when it
  // is missing. Throws BadAlloc, changing nothing, when no table can be had
  // or the LBA lies beyond the directory (it would reach the item of the LBA
  // 2^28 lower).
  Item& operator[](Lba lba) {
    if (lba >= kTwoLevelArrayLbas) {
      TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
                 "FullCache TwoLevelArray lba: {} lies beyond the {} LBAs of the directory, not cached.", lba,
                 kTwoLevelArrayLbas);
      throw BadAlloc();
    }
    const uint32_t dir_idx = (lba >> 16) & 0xFFF;
    const uint32_t item_idx = lba & 0xFFFF;
    DirItem<Item>& dir_item = (*dir_table_)[dir_idx];
    TLOG_LIMIT(slot_logger, trace, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               " dir_table_: {} FullCache TwoLevelArray lba: {} dir_idx: {} dir_item_ref.item_table: {} item_idx: {}",
               static_cast<const void*>(dir_table_), lba, dir_idx, static_cast<const void*>(dir_item.item_table),
               item_idx);
    if (dir_item.item_table == nullptr && CreateItemTable(dir_item) == nullptr) throw BadAlloc();
    return (*dir_item.item_table)[item_idx];
  }

  // Asks for the item's cache line ahead of a write: a flush's LBAs lie
  // kilobytes apart, beyond what the hardware fetches ahead. Attaches
  // nothing and changes nothing.
  void Prefetch(Lba lba) const {
    if (lba >= kTwoLevelArrayLbas || dir_table_ == nullptr) return;
    ItemTable<Item>* table = (*dir_table_)[(lba >> 16) & 0xFFF].item_table;
    if (table != nullptr) __builtin_prefetch(&(*table)[lba & 0xFFFF], 1);
  }

  // Gives every item table back, in directory order, then the directory;
  // the pools clean them. The owner's release, after which the array holds
  // no table.
  void ReleaseTables() {
    if (dir_table_ == nullptr) return;
    for (uint32_t i = 0; i < kDirTableEntries; ++i) {
      ItemTable<Item>* table = (*dir_table_)[i].item_table;
      if (table != nullptr) item_table_pool_->DeleteObject(table);
    }
    dir_table_pool_->DeleteObject(dir_table_);
    dir_table_ = nullptr;
  }

  DirTable<Item>* dir_table() const { return dir_table_; }
  SubInstancePool<DirTable<Item>>* dir_table_pool() const { return dir_table_pool_; }
  SubInstancePool<ItemTable<Item>>* item_table_pool() const { return item_table_pool_; }

 private:
  DirTable<Item>* dir_table_ = nullptr;
  SubInstancePool<DirTable<Item>>* dir_table_pool_;
  SubInstancePool<ItemTable<Item>>* item_table_pool_;
  const Item empty_item_{};
};

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
