/*
 * Turns the settings into pool sizes, loads the pools and gives each slot a resource: a memory
 * pool together with a garbage collector for the region caches drawn from it. InitResource creates
 * a director, which owns the builders, and a manager, whose timer pass tends the resources. New
 * region caches travel through the collector's ring to that pass, which trims or deletes them,
 * while the memory pools refill their reserves. Release takes two passes: one deletes the region
 * caches and marks the resource released, the next recycles it.
 */
#include "kv/quarnode/cache/full_cache_resource.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <cerrno>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "common/mutex.h"
#include "kv/quarnode/cache/cache_allocator.h"
#include "kv/quarnode/cache/full_cache_multilevelarray.h"
#include "kv/quarnode/cache/full_cache_pool_builder.h"
#include "kv/quarnode/log_limits.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {

// ------------------------------------------------------------------ Settings

bool LoadsFullCache(const std::string& cache_type) {
  // Both names are compared without regard to case, so "2Q" loads the pools as well.
  return boost::algorithm::iequals(cache_type, "2q") || boost::algorithm::iequals(cache_type, "full_cache");
}

// Rounds down, so the tables never exceed the budget: 67,108,864 / 655,360 gives 102, with 262,144
// bytes left over. `size` must not be 0.
uint64_t CalculateReserveNum(uint64_t total, uint32_t size) { return total / size; }

namespace {

common::Error BadKey(const std::string& message) { return common::Error(-EINVAL, message.c_str()); }

}  // namespace

// Checks everything before it writes anything, so `sizes` stays untouched on an error. The number
// of item tables is worked out ahead of the reserve checks because it is the upper bound of
// slot_table_reserve. A slot_pool_num or reserve of 0 is accepted.
common::Error MakeFullCacheSizes(const FullCacheOptions& options, uint64_t physical_bytes, FullCacheSizes* sizes) {
  // The fixed-capacity queues hold at most 65,535 nodes, one of them spare.
  constexpr int64_t kMaxQueued = 65534;
  if (options.region_num < 1 || options.region_num > kMaxQueued) {
    return BadKey(fmt::format("qn_full_cache_rs_region_num = {} lies outside 1..{}", options.region_num, kMaxQueued));
  }
  if (options.slot_pool_num < 0 || options.slot_pool_num > kMaxQueued) {
    return BadKey(
        fmt::format("qn_full_cache_rs_slot_pool_num = {} lies outside 0..{}", options.slot_pool_num, kMaxQueued));
  }
  const uint32_t item_table_size =
      options.ck_deduplication ? CkDepMemPoolBuilder::GetSubTableSize() : CkOverWtMemPoolBuilder::GetSubTableSize();
  // A negative budget becomes 0 tables here instead of wrapping to a huge number in the cast, and
  // the check below then rejects it.
  const uint64_t table_num =
      options.table_cap < 0 ? 0 : CalculateReserveNum(static_cast<uint64_t>(options.table_cap), item_table_size);
  // No item table would mean a pool without a limit, which never finishes
  // loading.
  if (table_num == 0 || table_num > std::numeric_limits<uint32_t>::max()) {
    return BadKey(fmt::format("qn_full_cache_rs_table_cap = {} gives {} item tables of {} bytes, not 1..{}",
                              options.table_cap, table_num, item_table_size, std::numeric_limits<uint32_t>::max()));
  }
  if (options.slot_region_reserve < 0 || options.slot_region_reserve > options.region_num) {
    return BadKey(fmt::format("qn_slot_full_cache_rs_region_num = {} lies outside 0..{} (qn_full_cache_rs_region_num)",
                              options.slot_region_reserve, options.region_num));
  }
  if (options.slot_table_reserve < 0 || static_cast<uint64_t>(options.slot_table_reserve) > table_num) {
    return BadKey(fmt::format("qn_slot_full_cache_rs_table_num = {} lies outside 0..{} (the item tables)",
                              options.slot_table_reserve, table_num));
  }
  const uint64_t region_num = static_cast<uint64_t>(options.region_num);
  // Cannot overflow: the count was rounded down, so the product is at most table_cap. With
  // 171,798,691,840 bytes and 32,768 overwrite regions the sum is 262,144 x 655,360 + 32,768 x
  // 32,768 = 172,872,433,664 bytes. The region cache objects themselves are not part of it.
  uint64_t table_bytes = table_num * item_table_size;
  if (options.ck_deduplication) {
    table_bytes += region_num * (sizeof(DirTable<LbaCkDepItem>) + sizeof(ChunkIdTable));
  } else {
    table_bytes += region_num * sizeof(DirTable<LbaOverWtItem>);
  }
  if (table_bytes > physical_bytes) {
    return BadKey(fmt::format(
        "qn_full_cache_rs_table_cap = {} and qn_full_cache_rs_region_num = {}: the tables take {} bytes, above the "
        "physical memory of {} bytes",
        options.table_cap, options.region_num, table_bytes, physical_bytes));
  }
  // The checks above bound every value, so none of the narrowing casts loses anything.
  sizes->ck_deduplication = options.ck_deduplication;
  sizes->region_num = static_cast<uint32_t>(options.region_num);
  sizes->table_num = static_cast<uint32_t>(table_num);
  sizes->slot_pool_num = static_cast<uint32_t>(options.slot_pool_num);
  sizes->slot_region_reserve = static_cast<uint32_t>(options.slot_region_reserve);
  sizes->slot_table_reserve = static_cast<uint32_t>(options.slot_table_reserve);
  sizes->table_cap = static_cast<uint64_t>(options.table_cap);
  return common::Error::NoError();
}

uint64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 for a value it cannot give. The largest number then lets any budget pass
  // the memory check.
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

// ---------------------------------------------------------- GarbageCollector

void GarbageCollector::Recycle() {
  // The state is read once, before the drain: a release that comes later
  // is this pass's to ignore and the next pass's to carry out, so that the
  // resource is never marked released while a region cache is left.
  const bool release = gc_state_.load() == kSlotResourceReleaseRequested;
  // The ring is emptied into region_list_ first, so a cache that was disabled before its first
  // pass is already dealt with in this one.
  RegionFullCache* region = nullptr;
  while (TakePending(&region)) region_list_.push_back(region);
  for (auto it = region_list_.begin(); it != region_list_.end();) {
    RegionFullCache* cache = *it;
    const int32_t status = cache->status();
    // A release deletes every cache whatever its status. Otherwise only those disabled or asked to
    // go are deleted, and the rest are trimmed.
    if (release || status == kRegionCacheDisabled || status == kRegionCacheDeleteRequested) {
      cache->DeleteCache();
      it = region_list_.erase(it);
    } else {
      cache->TrimCache();
      ++it;
    }
  }
  // Comes last: once the state reads released, DynamicResrouceSupport recycles the resource, and
  // this collector goes with it.
  if (release) gc_state_.exchange(kSlotResourceReleased);
}

// Takes the oldest cache out of the ring. Only one thread at a time may call this, since the head
// is read and stored without a compare-and-swap. Equal head and tail mean empty, so a full ring
// has to keep one slot free.
bool GarbageCollector::TakePending(RegionFullCache** region) {
  const size_t head = pending_head_.load(std::memory_order_relaxed);
  // Acquire order, so that whoever sees a tail published with release order also sees the pointer
  // written to the slot before it.
  if (head == pending_tail_.load(std::memory_order_acquire)) return false;
  *region = pending_[head];
  // Moved only after the slot has been read, and with release order, because the adding side may
  // reuse the slot once it sees the new head. After kPendingSlots - 1 the index goes back to 0.
  pending_head_.store(head + 1 == kPendingSlots ? 0 : head + 1, std::memory_order_release);
  return true;
}

// ----------------------------------------------------- SlotFullCacheResource

RegionFullCache* SlotFullCacheResource::GetRegionInstance(RegionSN region_sn) {
  RegionFullCache* cache = mem_pool_->GetRegionInstance(region_sn);
  if (cache == nullptr) {
    TLOG_DEBUG(slot_logger, "region: {} GetRegionInstance failed.", region_sn);
    return nullptr;
  }
  // Set before AddRegion: from then on a collector pass can reach the cache and call DeleteCache
  // on it.
  cache->set_slot_pool(mem_pool_);
  if (!garbage_collector_.AddRegion(cache)) {
    TLOG_DEBUG(slot_logger, "region: {} AddToGarBageCheck failed.", region_sn);
    // Not initialised: it holds no table yet.
    mem_pool_->DeleteRegionInstance(cache);
    return nullptr;
  }
  if (!cache->Init()) {
    // The collector's ring holds the cache by now. Giving it straight back to the pool, as in the
    // branch above, would leave a dangling pointer in the ring.
    GarbageCollector::DeleteRegionCache(cache);
    TLOG_DEBUG(slot_logger, "region: {} region_cache init Failed.", region_sn);
    return nullptr;
  }
  return cache;
}

// ---------------------------------------------- SlotFullCacheResourceBuilder

SlotFullCacheResourceBuilder::SlotFullCacheResourceBuilder(uint32_t capacity)
    : slot_full_cache_resource_(std::make_unique<ObjectPoolBsQueue<SlotFullCacheResource>>(capacity)) {}

SlotFullCacheResourceBuilder::~SlotFullCacheResourceBuilder() = default;

// Joins a slot memory pool with storage for the resource. Returns nullptr when either cannot be
// had, and a pool already taken then goes back to its builder.
SlotFullCacheResource* SlotFullCacheResourceBuilder::GetInstance(FullCacheMemPoolBuilder* pools, int32_t slot_sn) {
  SlotFullCacheMemPool* mem_pool = pools->GetSlotFullCachePool();
  TLOG_TRACE(slot_logger, " FullCacheResource get mem_pool : {}", static_cast<const void*>(mem_pool));
  if (mem_pool == nullptr) return nullptr;
  // A block may be about to leave the queue, so the next BuildSlotFullCacheResource has to look at
  // it again.
  need_reserve_.store(true);
  // The queue keeps raw storage, not live objects: the resource is constructed in the block below,
  // and RecycleIResource destroys it before the block returns.
  void* block = slot_full_cache_resource_->Pop();
  if (block == nullptr) block = GetCacheAllocator().first(sizeof(SlotFullCacheResource));
  if (block == nullptr) {
    TLOG_TRACE(slot_logger, " FullCacheResource get resource : {}", static_cast<const void*>(nullptr));
    pools->RecycleMemPool(mem_pool);
    return nullptr;
  }
  resource_used_num_.fetch_add(1);
  auto* resource = ::new (block) SlotFullCacheResource(mem_pool, slot_sn);
  TLOG_TRACE(slot_logger, " FullCacheResource get resource : {}", static_cast<const void*>(resource));
  return resource;
}

// Pushes blocks until the queue refuses one, which is how it learns that the queue is full; the
// refused block is freed again. Four free places thus take five allocations.
void SlotFullCacheResourceBuilder::BuildSlotFullCacheResource() {
  if (!need_reserve_.load()) {
    TLOG_DEBUG(slot_logger, " slot_full_cache_resource_ Nnot need reserve.");
    return;
  }
  // One copy of the pair serves the whole loop, so the surplus block is freed by the partner of
  // the function that allocated it.
  const CacheAllocator allocator = GetCacheAllocator();
  for (;;) {
    auto* block = static_cast<SlotFullCacheResource*>(allocator.first(sizeof(SlotFullCacheResource)));
    if (block == nullptr) {
      // Asking again at once would hang the start for as long as memory is
      // short; resources are built on demand meanwhile.
      TLOG_WARN(slot_logger, " slot_full_cache_resource_ reserve stopped: no memory.");
      // need_reserve_ stays true, so a later call tries again.
      return;
    }
    if (!slot_full_cache_resource_->Push(block)) {
      need_reserve_.store(false);
      allocator.second(block);
      return;
    }
  }
}

// The object is destroyed before its block is pushed, because another thread may pop the block at
// once and construct a new resource in it. When the queue is full the block goes back to the
// allocator.
void SlotFullCacheResourceBuilder::RecycleIResource(SlotFullCacheResource* resource) {
  resource_used_num_.fetch_sub(1);
  // Frees the list's nodes; what is left in the ring is dropped.
  resource->~SlotFullCacheResource();
  if (!slot_full_cache_resource_->Push(resource)) GetCacheAllocator().second(resource);
}

// ---------------------------------------------------------- ResourceDirector

ResourceDirector::ResourceDirector(const FullCacheSizes& sizes, common::TimedExecutor* timer)
    : resource_builder_(sizes.slot_pool_num),
      mem_pool_builder_(FullCacheMemPoolBuilder::CreatePoolBuilder(sizes)),
      timer_(timer) {
  TOLM_ASSERT(mem_pool_builder_);
}

// The first loading pass runs on the calling thread, so slot pools are built ahead from what that
// pass brought in; further passes are left to the timer.
void ResourceDirector::LoadResource() {
  TLOG_INFO(slot_logger, "FullCacheResource start load.");
  LazyLoadCacheMemPool();
  BuildSlotFullCacheResource();
}

// Loads one batch per pool and puts itself on the timer again until all pools are full. Without a
// timer it runs once, and the pools keep whatever that pass loaded.
void ResourceDirector::LazyLoadCacheMemPool() {
  TLOG_INFO(slot_logger, "FullCacheResource start.");
  if (mem_pool_builder_->BuildFullCacheMemPool()) {
    TLOG_INFO(slot_logger, "LoadResource all done.");
    return;
  }
  TLOG_INFO(slot_logger, "table need load: {} has loaded:{} region rs need load: {} has loaded:{}",
            mem_pool_builder_->NeedLoadTableNum(), mem_pool_builder_->GetSubTableAllocNum(),
            mem_pool_builder_->NeedLoadRegionNum(), mem_pool_builder_->LoadedRegionNum());
  if (timer_ != nullptr) {
    timer_->DoExecuteAt(__FILE__, __LINE__, std::chrono::steady_clock::now() + kPassInterval,
                        [this] { LazyLoadCacheMemPool(); });
  }
}

void ResourceDirector::BuildSlotFullCacheResource() {
  mem_pool_builder_->BuildSlotFullCachePool();
  resource_builder_.BuildSlotFullCacheResource();
}

SlotFullCacheResource* ResourceDirector::GetInstance(int32_t slot_sn) {
  return resource_builder_.GetInstance(mem_pool_builder_.get(), slot_sn);
}

// The memory pool goes first because its pointer is read from the resource, which RecycleIResource
// destroys.
void ResourceDirector::RecycleSlotFullCacheResource(SlotFullCacheResource* resource) {
  mem_pool_builder_->RecycleMemPool(resource->mem_pool());
  resource_builder_.RecycleIResource(resource);
}

// Each resource holds one memory pool, so the counts differ only while one is being set up or
// taken down: GetInstance takes the pool before it counts the resource. The pool count is what is
// returned.
uint64_t ResourceDirector::GetSlotFullCacheUsedNum() const {
  const uint64_t resources = resource_builder_.GetResourceUsedNum();
  const uint64_t pools = mem_pool_builder_->GetSlotPollUsedNum();
  if (resources != pools) {
    TLOG_DEBUG(slot_logger, " FullCacheResource slot_pool_used_num :{} resource_used_num: {}", pools, resources);
  }
  return pools;
}

// ---------------------------------------------- SlotFullCacheResourceManager

void SlotFullCacheResourceManager::AddCheckMem(SlotFullCacheResource* resource) {
  // The lock covers new_resources_ alone. resource_list_ belongs to the timer pass and is used
  // without it, so a new resource has to get there through TimerCheck.
  common::MutexLock l(mu_);
  new_resources_.push_back(resource);
}

void SlotFullCacheResourceManager::TimerCheck() {
  // Swapped out under the lock, so that slots asking for a resource do not wait until the whole
  // pass is over.
  std::vector<SlotFullCacheResource*> added;
  {
    common::MutexLock l(mu_);
    added.swap(new_resources_);
  }
  resource_list_.insert(resource_list_.end(), added.begin(), added.end());
  // Recycling comes before collecting, so a resource that this pass marks released stays in the
  // list until the next one.
  DynamicResrouceSupport();
  GarbageCollector();
  // Armed at the end, once the lists are no longer in use, so that one pass does not overlap the
  // next. Without a timer, no further pass follows.
  if (timer_ != nullptr) {
    timer_->DoExecuteAt(__FILE__, __LINE__, std::chrono::steady_clock::now() + ResourceDirector::kPassInterval,
                        [this] { TimerCheck(); });
  }
}

void SlotFullCacheResourceManager::DynamicResrouceSupport() {
  for (auto it = resource_list_.begin(); it != resource_list_.end();) {
    SlotFullCacheResource* resource = *it;
    if (resource->garbage_collector().state() == kSlotResourceReleased) {
      TLOG_WARN(slot_logger, "FullCache SlotMemPool start Delete. slot_sn: {}", resource->slot_sn());
      // Erased before it is recycled, since the pointer must not be used afterwards. erase already
      // returns the next element, hence the `continue` past the increment.
      it = resource_list_.erase(it);
      director_->RecycleSlotFullCacheResource(resource);
      continue;
    }
    TLOG_LIMIT(slot_logger, debug, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               "FullCache SlotMemPool start Build. slot_sn: {}", resource->slot_sn());
    // Refills what the slot has drawn from its reserves since the last pass.
    resource->mem_pool()->Build();
    ++it;
  }
  TLOG_LIMIT(slot_logger, debug, kPeriodicDoneLogLimit.interval_s, kPeriodicDoneLogLimit.max, " CheckMemStat Done.. ");
}

// Inside this class the bare name means this method, not the class GarbageCollector, whose Recycle
// it calls for each resource.
void SlotFullCacheResourceManager::GarbageCollector() {
  for (SlotFullCacheResource* resource : resource_list_) resource->garbage_collector().Recycle();
}

// --------------------------------------------------------- FullCacheResource

FullCacheResource* FullCacheResource::GetInstance() {
  // Held through a static pointer, so the instance is not destroyed at program exit the way a
  // static object would be.
  static FullCacheResource* instance = new FullCacheResource;
  return instance;
}

FullCacheResource::~FullCacheResource() {
  // The manager goes first, as it holds a pointer to the director.
  delete resourse_manager_.load();
  delete resource_dirctor_.load();
}

// Takes effect once: after a success, further calls return at once and ignore their options until
// Reset is called. A bad setting or a lack of memory for the queues leaves initialised_ false, so
// the call can be repeated.
common::Error FullCacheResource::InitResource(const FullCacheOptions& options, common::TimedExecutor* timer) {
  common::MutexLock l(init_mu_);
  if (initialised_) return common::Error::NoError();
  if (!LoadsFullCache(options.cache_type)) {
    // The index-cache factory builds LRU caches only for any other type.
    if (options.cache_type == "lru") {
      TLOG_INFO(slot_logger, "cache type: lru.");
    } else {
      TLOG_INFO(slot_logger, "cache type: {}, builds no full cache.", options.cache_type);
    }
    // Counts as initialised although no pools exist; GetSlotFullCacheResource then returns
    // nullptr.
    initialised_ = true;
    return common::Error::NoError();
  }
  FullCacheSizes sizes;
  common::Error err = MakeFullCacheSizes(options, PhysicalMemoryBytes(), &sizes);
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "FullCacheResource bad setting: {}.", err.Message());
    return err;
  }
  // Chosen before the pools exist, so that their memory is both taken and given back through the
  // same allocator.
  if (options.dont_dump) SetDontDumpAllocator();
  ResourceDirector* director = nullptr;
  SlotFullCacheResourceManager* manager = nullptr;
  try {
    director = new ResourceDirector(sizes, timer);
    manager = new SlotFullCacheResourceManager(director, timer);
  } catch (const std::bad_alloc&) {
    // Still null if the director itself could not be built, and deleting null does nothing.
    // Otherwise the manager failed, and the director would leak without this.
    delete director;
    TLOG_ERROR(slot_logger, "FullCacheResource no memory for the pools' queues.");
    return common::Error(-ENOMEM, "no memory for the full cache's pool queues");
  }
  TOLM_ASSERT(director);
  TOLM_ASSERT(manager);
  TLOG_INFO(slot_logger, " FullCacheResource start LoadResource.");
  director->LoadResource();
  TLOG_INFO(slot_logger, " FullCacheResource LoadResource done.");
  // Published only after the first loading pass, so a slot that asks earlier gets nullptr and does
  // not compete with that pass.
  resource_dirctor_.store(director);
  resourse_manager_.store(manager);
  initialised_ = true;
  // The first pass runs on this thread and puts the following ones on the timer.
  manager->TimerCheck();
  return common::Error::NoError();
}

// Lets InitResource run afresh, with other options if need be. Each pointer is nulled before its
// object is deleted, so a later GetSlotFullCacheResource finds nothing and returns nullptr.
void FullCacheResource::Reset() {
  common::MutexLock l(init_mu_);
  delete resourse_manager_.exchange(nullptr);
  delete resource_dirctor_.exchange(nullptr);
  initialised_ = false;
}

SlotFullCacheResource* FullCacheResource::GetSlotFullCacheResource(int32_t slot_sn) {
  ResourceDirector* director = resource_dirctor_.load();
  SlotFullCacheResourceManager* manager = resourse_manager_.load();
  // Both are checked because InitResource stores them one after the other, and a call in between
  // sees only the director.
  if (director == nullptr || manager == nullptr) {
    TLOG_LIMIT(slot_logger, warning, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               "FullCacheResource no full cache pools loaded, slot: {} gets no resource.", slot_sn);
    return nullptr;
  }
  SlotFullCacheResource* resource = director->GetInstance(slot_sn);
  TLOG_TRACE(slot_logger, "FullCacheResource get slot_resource: {}", static_cast<const void*>(resource));
  // Without this no timer pass would refill the reserves, drain the collector's ring or recycle
  // the resource after its release.
  if (resource != nullptr) manager->AddCheckMem(resource);
  return resource;
}

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
