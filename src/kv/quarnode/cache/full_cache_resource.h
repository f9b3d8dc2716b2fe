// The memory of the full block-index cache: reserved once at server start,
// lent to slots as per-slot memory pools and slot resources, and taken back
// by the resource manager's 100 ms check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/executor/timed_executor.h"
#include "common/mutex.h"
#include "kv/quarnode/cache/full_cache_ctl.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {

// full_cache_multilevelarray.h; kept out of this header, which the server's
// start and its tests include, for the Boost.Lockfree headers it brings.
template <typename T>
class ObjectPoolBsQueue;

// A slot's private reserve of region caches and tables in front of the
// process-wide pools. The slot's I/O worker takes from it (GetRegionInstance
// and the region caches' table hand-outs); the resource manager's check
// tops it up (Build) and deletes region caches (DeleteRegionInstance, through
// RegionFullCache::DeleteCache).
class SlotFullCacheMemPool {
 public:
  SlotFullCacheMemPool() = default;
  virtual ~SlotFullCacheMemPool() = default;
  SlotFullCacheMemPool(const SlotFullCacheMemPool&) = delete;
  SlotFullCacheMemPool& operator=(const SlotFullCacheMemPool&) = delete;

  // A region cache constructed for `region_sn` over this pool's sub-pools,
  // or null when no region-cache object can be had. The caller sets its
  // slot pool and calls its Init.
  virtual RegionFullCache* GetRegionInstance(RegionSN region_sn) = 0;
  // Takes back a region cache of this pool's kind that it handed out, whose
  // tables have been given back; destroys it and returns its storage to the
  // process-wide pool.
  virtual void DeleteRegionInstance(RegionFullCache* region) = 0;
  // Region caches, directory tables and item tables handed out and not
  // given back.
  virtual uint64_t GetRegionPUsedNum() const = 0;
  virtual uint64_t GetDirTableUsedNum() const = 0;
  virtual uint64_t GetSubTableUsedNum() const = 0;
  // A region-level reserve (region caches, directory tables, chunk-id
  // tables) needs topping up.
  virtual bool RegionNeedReserve() const = 0;
  // The item-table reserve needs topping up.
  virtual bool TableNeedReserve() const = 0;
  // Tops the reserves up and recomputes the capacity figures.
  virtual void Build() = 0;
  virtual void SetAllCap() = 0;
  virtual void SetUsedCap() = 0;
  virtual void SetCachedCap() = 0;

  // The three figures back to 0 until the next Build.
  void Reset() {
    all_cap_ = 0;
    used_cap_ = 0;
    cached_cap_ = 0;
  }
  // Before the pool is queued for another slot: its reserves topped up.
  void Recycle() {
    Reset();
    Build();
  }

  // Bytes counted for what the sub-pools hold (ring and handed out).
  uint64_t all_cap() const { return all_cap_; }
  // Bytes counted for what is handed out.
  uint64_t used_cap() const { return used_cap_; }
  uint64_t cached_cap() const { return cached_cap_; }

 protected:
  // Written on the resource manager's side only.
  uint64_t all_cap_ = 0;
  uint64_t used_cap_ = 0;
  uint64_t cached_cap_ = 0;
};

// ---- Settings ----

// The full cache's settings as the configuration gives them (the keys are
// named after each field), before any check.
struct FullCacheOptions {
  std::string cache_type = "2q";     // qn_slot_index_cache_type
  bool ck_deduplication = false;     // qn_slot_full_cache_type_ckdeduplication
  bool dont_dump = false;            // qn_slot_full_cache_dont_dump
  int64_t region_num = 32768;        // qn_full_cache_rs_region_num: R
  int64_t table_cap = 171798691840;  // qn_full_cache_rs_table_cap: C, bytes
  int64_t slot_pool_num = 48;        // qn_full_cache_rs_slot_pool_num: S
  int64_t slot_region_reserve = 3;   // qn_slot_full_cache_rs_region_num
  int64_t slot_table_reserve = 384;  // qn_slot_full_cache_rs_table_num
};

// The checked counts the pools are built with.
struct FullCacheSizes {
  bool ck_deduplication = false;
  uint32_t region_num = 0;     // R: region caches, directory (and chunk-id) tables
  uint32_t table_num = 0;      // T: item tables, C / item-table size
  uint32_t slot_pool_num = 0;  // S: pre-built per-slot memory pools and slot resources
  uint32_t slot_region_reserve = 0;
  uint32_t slot_table_reserve = 0;
  uint64_t table_cap = 0;  // C as configured
};

// Whether a cache type builds full caches: "2q" or "full_cache", in any
// letter case, as the index-cache factory reads it.
bool LoadsFullCache(const std::string& cache_type);

// total / size, the remainder dropped.
uint64_t CalculateReserveNum(uint64_t total, uint32_t size);

// Checks `options` and computes the sizes. -EINVAL, with a message naming
// the key, when R is outside 1..65,534, S outside 0..65,534, T is 0 or does
// not fit 32 bits, a per-slot reserve is negative or above R (region) or T
// (table), or the tables take more than `physical_bytes`.
common::Error MakeFullCacheSizes(const FullCacheOptions& options, uint64_t physical_bytes, FullCacheSizes* sizes);

// The physical memory of the host in bytes.
uint64_t PhysicalMemoryBytes();

// ---- Process-wide pools ----

// The process-wide pools of one region-cache kind and the queue of ready
// per-slot memory pools over them.
class FullCacheMemPoolBuilder {
 public:
  // Items reserved per pool in one loading pass.
  static constexpr uint32_t kReserveBatch = 10000;

  // The builder of the kind `sizes` selects, its pools empty.
  static std::unique_ptr<FullCacheMemPoolBuilder> CreatePoolBuilder(const FullCacheSizes& sizes);

  virtual ~FullCacheMemPoolBuilder() = default;
  // Resets a memory pool given back by a slot, tops it up and queues it.
  virtual void RecycleMemPool(SlotFullCacheMemPool* pool) = 0;
  // A ready memory pool for a slot, built fresh when none is queued; null
  // when no memory can be had.
  virtual SlotFullCacheMemPool* GetSlotFullCachePool() = 0;
  // Fills the queue of memory pools, when it needs it.
  virtual void BuildSlotFullCachePool() = 0;
  // Memory pools built by the queue's Reserve and still existing.
  virtual uint64_t NeedLoadSlotFullCacheNum() const = 0;
  // The queue's capacity, S.
  virtual uint64_t LoadedSlotFullCacheNum() const = 0;
  // One loading pass: each pool reserves up to kReserveBatch more; true when
  // all have reached their capacity.
  virtual bool BuildFullCacheMemPool() = 0;
  virtual uint64_t GetRegionPoolUsedNum() const = 0;
  // T.
  virtual uint64_t NeedLoadTableNum() const = 0;
  // R.
  virtual uint64_t NeedLoadRegionNum() const = 0;
  // The fewest allocated among the pools that hold one item per region.
  virtual uint64_t LoadedRegionNum() const = 0;
  virtual uint64_t GetRegionPAllocNum() const = 0;
  virtual uint64_t GetDirTableAllocNum() const = 0;
  virtual uint64_t GetSubTableAllocNum() const = 0;
  virtual uint64_t GetRegionPUsedNum() const = 0;
  virtual uint64_t GetDirTableUsedNum() const = 0;
  virtual uint64_t GetSubTableUsedNum() const = 0;
  virtual uint64_t GetSlotPollUsedNum() const = 0;
};

// ---- Slot resources ----

// Values of GarbageCollector's state.
inline constexpr int32_t kSlotResourceInUse = 0;
inline constexpr int32_t kSlotResourceReleaseRequested = 2;
inline constexpr int32_t kSlotResourceReleased = 3;

// Releases a slot's region caches away from its I/O worker: region caches
// handed out go into a ring (the slot's worker produces), the resource
// manager's check moves them into its list and deletes those marked, or all
// once the slot let go of the resource.
class GarbageCollector {
 public:
  // Region caches handed out between two passes, at most.
  static constexpr size_t kPendingCapacity = 4096;

  // Puts a region cache under watch; false when the ring is full. The
  // slot's thread.
  bool AddRegion(RegionFullCache* region) {
    const size_t tail = pending_tail_.load(std::memory_order_relaxed);
    const size_t next = tail + 1 == kPendingSlots ? 0 : tail + 1;
    if (next == pending_head_.load(std::memory_order_acquire)) return false;
    pending_[tail] = region;
    pending_tail_.store(next, std::memory_order_release);
    return true;
  }
  // Marks a region cache for deletion by the next pass.
  static void DeleteRegionCache(RegionFullCache* region) { region->ExchangeStatus(kRegionCacheDeleteRequested); }
  // One pass, on the check's thread: deletes the marked region caches and
  // trims the others; when the slot had let go of the resource as the pass
  // began, deletes them all and marks the resource released.
  void Recycle();

  int32_t state() const { return gc_state_.load(); }
  // The previous state.
  int32_t ExchangeState(int32_t state) { return gc_state_.exchange(state); }
  // Region caches in the list; on the check's thread.
  size_t WatchedNum() const { return region_list_.size(); }

 private:
  // The oldest region cache handed out and not yet moved to the list; false
  // when there is none. The check's thread.
  bool TakePending(RegionFullCache** region);

  // One slot more than it holds: head == tail is empty, tail + 1 == head
  // full.
  static constexpr size_t kPendingSlots = kPendingCapacity + 1;

  std::atomic<int32_t> gc_state_{kSlotResourceInUse};
  // The ring of region caches handed out, the slot's thread pushing and the
  // check's thread taking (one of each at a time).
  std::atomic<size_t> pending_head_{0};  // the next to take; the check's thread moves it
  std::atomic<size_t> pending_tail_{0};  // the next free; the slot's thread moves it
  RegionFullCache* pending_[kPendingSlots];
  std::list<RegionFullCache*> region_list_;
};

// One slot's share of the full cache: its memory pool and the collector of
// its region caches. Lives in a block of the slot-resource builder's queue.
class SlotFullCacheResource {
 public:
  SlotFullCacheResource(SlotFullCacheMemPool* mem_pool, int32_t slot_sn) : mem_pool_(mem_pool), slot_sn_(slot_sn) {}
  SlotFullCacheResource(const SlotFullCacheResource&) = delete;
  SlotFullCacheResource& operator=(const SlotFullCacheResource&) = delete;

  // A region cache for `region_sn`, from the slot's pool, watched by the
  // collector and initialised; null when any of these fails (a cache that
  // failed its Init is deleted by the next pass). The slot's thread.
  RegionFullCache* GetRegionInstance(RegionSN region_sn);
  // Marks a region cache for deletion by the next pass.
  void DeleteRegionCache(RegionFullCache* region) { GarbageCollector::DeleteRegionCache(region); }
  // The slot lets go of the resource: the next pass deletes every region
  // cache, the check after it recycles the resource. No region cache may be
  // taken afterwards.
  void RequestRelease() { garbage_collector_.ExchangeState(kSlotResourceReleaseRequested); }

  uint64_t GetRegionPUsedNum() const { return mem_pool_->GetRegionPUsedNum(); }
  uint64_t GetDirTableUsedNum() const { return mem_pool_->GetDirTableUsedNum(); }
  uint64_t GetSubTableUsedNum() const { return mem_pool_->GetSubTableUsedNum(); }
  bool RegionNeedReserve() const { return mem_pool_->RegionNeedReserve(); }
  bool TableNeedReserve() const { return mem_pool_->TableNeedReserve(); }

  SlotFullCacheMemPool* mem_pool() const { return mem_pool_; }
  int32_t slot_sn() const { return slot_sn_; }
  GarbageCollector& garbage_collector() { return garbage_collector_; }
  const GarbageCollector& garbage_collector() const { return garbage_collector_; }

 private:
  SlotFullCacheMemPool* mem_pool_;
  GarbageCollector garbage_collector_;
  const int32_t slot_sn_;
};

// Hands out slot resources from a bounded free queue of blocks and takes
// them back.
class SlotFullCacheResourceBuilder {
 public:
  // Keeps up to `capacity` (S) blocks queued.
  explicit SlotFullCacheResourceBuilder(uint32_t capacity);
  ~SlotFullCacheResourceBuilder();
  SlotFullCacheResourceBuilder(const SlotFullCacheResourceBuilder&) = delete;
  SlotFullCacheResourceBuilder& operator=(const SlotFullCacheResourceBuilder&) = delete;

  // A resource for `slot_sn` over a memory pool of `pools`; null (the pool
  // given back) when no pool or no block can be had.
  SlotFullCacheResource* GetInstance(FullCacheMemPoolBuilder* pools, int32_t slot_sn);
  // Fills the free queue when needed; stops, still needing it, when no
  // memory can be had.
  void BuildSlotFullCacheResource();
  // Takes back a released resource whose memory pool went back already.
  void RecycleIResource(SlotFullCacheResource* resource);

  uint64_t GetResourceUsedNum() const { return resource_used_num_.load(); }
  bool need_reserve() const { return need_reserve_.load(); }

 private:
  const std::unique_ptr<ObjectPoolBsQueue<SlotFullCacheResource>> slot_full_cache_resource_;
  std::atomic<uint64_t> resource_used_num_{0};
  std::atomic<bool> need_reserve_{true};
};

// Loads the process-wide pools and lends slots their resources.
class ResourceDirector {
 public:
  // Interval between two loading passes and between two checks.
  static constexpr std::chrono::milliseconds kPassInterval{100};

  // Sets the pools up empty. Later loading passes go to `timer` (none when
  // null: the owner runs them).
  ResourceDirector(const FullCacheSizes& sizes, common::TimedExecutor* timer);
  ResourceDirector(const ResourceDirector&) = delete;
  ResourceDirector& operator=(const ResourceDirector&) = delete;

  // The first loading pass, then the pre-built memory pools and resources.
  void LoadResource();
  // One loading pass; posts the next one while pools are not full.
  void LazyLoadCacheMemPool();
  void BuildSlotFullCacheResource();
  // A resource for the slot, or null.
  SlotFullCacheResource* GetInstance(int32_t slot_sn);
  // Takes back a resource whose region caches are all released.
  void RecycleSlotFullCacheResource(SlotFullCacheResource* resource);

  uint64_t GetSlotFullCacheUsedNum() const;
  uint64_t GetFullCacheRegionPUsedNum() const { return mem_pool_builder_->GetRegionPoolUsedNum(); }
  uint64_t GetFullCacheRegionPAllocNum() const { return mem_pool_builder_->GetRegionPAllocNum(); }
  uint64_t GetFullCacheSubTableUsedNum() const { return mem_pool_builder_->GetSubTableUsedNum(); }
  uint64_t GetFullCacheSubTableAllocNum() const { return mem_pool_builder_->GetSubTableAllocNum(); }

  FullCacheMemPoolBuilder* mem_pool_builder() const { return mem_pool_builder_.get(); }
  const SlotFullCacheResourceBuilder& resource_builder() const { return resource_builder_; }

 private:
  SlotFullCacheResourceBuilder resource_builder_;
  std::unique_ptr<FullCacheMemPoolBuilder> mem_pool_builder_;
  common::TimedExecutor* timer_;
};

// Watches the slot resources handed out: every check tops their memory
// pools up, runs their collectors and recycles those released.
class SlotFullCacheResourceManager {
 public:
  // Checks after the first go to `timer` (none when null: the owner runs
  // them).
  SlotFullCacheResourceManager(ResourceDirector* director, common::TimedExecutor* timer)
      : director_(director), timer_(timer) {}
  SlotFullCacheResourceManager(const SlotFullCacheResourceManager&) = delete;
  SlotFullCacheResourceManager& operator=(const SlotFullCacheResourceManager&) = delete;

  // Puts a resource under watch from the next check on. Any thread.
  void AddCheckMem(SlotFullCacheResource* resource);
  // One check; posts the next one.
  void TimerCheck();
  // Recycles the released resources and tops up the others' pools.
  void DynamicResrouceSupport();
  // One collector pass over every watched resource.
  void GarbageCollector();

  // Resources under watch; on the check's thread.
  size_t WatchedNum() const { return resource_list_.size(); }

 private:
  ResourceDirector* director_;
  common::TimedExecutor* timer_;
  common::Mutex mu_;
  // Several I/O workers hand resources out at once; none may be lost.
  std::vector<SlotFullCacheResource*> new_resources_ GUARDED_BY(mu_);
  std::list<SlotFullCacheResource*> resource_list_;
};

// ---- The process-wide owner ----

class FullCacheResource {
 public:
  // The process-wide instance, made on first use, never destroyed.
  static FullCacheResource* GetInstance();
  // An owner of its own (tests; the server's is GetInstance()): it deletes
  // what it loaded when it goes. Give back the resources it lent first.
  FullCacheResource() = default;
  ~FullCacheResource();
  FullCacheResource(const FullCacheResource&) = delete;
  FullCacheResource& operator=(const FullCacheResource&) = delete;
  // Checks the settings and, when the cache type builds full caches,
  // reserves the first batch of every pool, pre-builds the slots' pools and
  // resources and starts the 100 ms passes and checks on `timer`. Once, at
  // server start; a later call does nothing. -EINVAL naming the key for a
  // bad setting.
  common::Error InitResource(const FullCacheOptions& options, common::TimedExecutor* timer);
  // Deletes what InitResource loaded, so that a later InitResource loads
  // anew (a second server in the process). At server shutdown: the slots
  // have given their resources back and the timer that ran the passes is
  // gone.
  void Reset();
  // A resource for the slot, put under the manager's watch; null when none
  // can be had or no pools were loaded.
  SlotFullCacheResource* GetSlotFullCacheResource(int32_t slot_sn);

  // Null until InitResource loaded the pools.
  ResourceDirector* director() const { return resource_dirctor_.load(); }
  SlotFullCacheResourceManager* manager() const { return resourse_manager_.load(); }

 private:
  common::Mutex init_mu_;
  bool initialised_ GUARDED_BY(init_mu_) = false;
  // Set once, before any slot asks; read by the I/O workers.
  std::atomic<SlotFullCacheResourceManager*> resourse_manager_{nullptr};
  std::atomic<ResourceDirector*> resource_dirctor_{nullptr};
};

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
