// The one allocator of the full block-index cache: every region cache,
// table, per-slot pool and slot resource it reserves is taken and given back
// through this pair of functions, so that all of it can be kept out of core
// dumps at once.
#pragma once

#include <cstddef>
#include <utility>

namespace zelbo::tolm::kv::qn::lbapage_cache {

// Takes `size` bytes; null when no memory can be had.
using CacheAllocFn = void* (*)(size_t size);
// Gives back memory taken with the allocate function of the same pair.
using CacheFreeFn = void (*)(void* ptr);
using CacheAllocator = std::pair<CacheAllocFn, CacheFreeFn>;

// The current pair, (malloc, free) until one of the setters runs. The pools
// fetch it at every allocation and every release.
CacheAllocator GetCacheAllocator();

// The pair is process-wide and neither locked nor atomic: set it at start-up
// only, before anything is allocated through it, since a block must go back
// through the release function of the pair that took it.
void SetCacheAllocator(CacheAllocFn alloc, CacheFreeFn release);
// Installs (malloc, free).
void ResetCacheAllocator();
// Installs (AllocDontDumpMemory, common::AlignedFree).
void SetDontDumpAllocator();

// Page-aligned memory left out of core dumps; null when none can be had. The
// size is rounded up to whole pages, so no other allocation shares a page
// with it. When the kernel refuses the advice the memory is returned all the
// same (it then stays in dumps) and a warning is logged, one per 10 s per
// thread. `size` must be above 0.
void* AllocDontDumpMemory(size_t size);

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
