#include "kv/quarnode/cache/cache_allocator.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "common/buffer/aligned.h"
#include "common/sysutils.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {
namespace {

CacheAllocator g_cache_allocator{&std::malloc, &std::free};

// A refused advice repeats with every allocation of a loading pass.
constexpr long kMadviseWarnIntervalS = 10;
constexpr unsigned long kMadviseWarnMax = 1;

}  // namespace

CacheAllocator GetCacheAllocator() { return g_cache_allocator; }

void SetCacheAllocator(CacheAllocFn alloc, CacheFreeFn release) { g_cache_allocator = {alloc, release}; }

void ResetCacheAllocator() { g_cache_allocator = {&std::malloc, &std::free}; }

void SetDontDumpAllocator() { g_cache_allocator = {&AllocDontDumpMemory, &common::AlignedFree}; }

void* AllocDontDumpMemory(size_t size) {
  const size_t page = static_cast<size_t>(common::PAGE_SIZE);
  if (size > SIZE_MAX - page) return nullptr;
  // A partial tail page would be shared with the next allocation, which the
  // advice would then leave out of dumps too.
  const size_t rounded = (size + page - 1) / page * page;
  void* ptr = common::AlignedAlloc(page, rounded);
  if (ptr == nullptr) return nullptr;
  const int ret = ::madvise(ptr, rounded, MADV_DONTDUMP);
  if (ret != 0) {
    const int32_t err = errno;
    TLOG_LIMIT(slot_logger, warning, kMadviseWarnIntervalS, kMadviseWarnMax,
               "madvise({}, {}, MADV_DONTDUMP), ret={}, errno={}.", ptr, static_cast<uint64_t>(rounded), ret, err);
  }
  return ptr;
}

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
