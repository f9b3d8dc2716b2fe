// Memory at a fixed alignment, and a packaged form of it for buffers that take
// foreign memory (IOSlice::append_user_data).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelbo::tolm::common {

// Returns `size` bytes at an address that is a multiple of `alignment`, or null
// when memory is not available. `alignment` must be a power of two and a
// multiple of sizeof(void*); `size` must be above 0 and is not rounded up.
// Release with AlignedFree, on any thread.
void* AlignedAlloc(size_t alignment, size_t size);

// Releases memory from AlignedAlloc; null is allowed.
void AlignedFree(void* ptr);

// An aligned allocation with its size and release function. Owns nothing: the
// receiver passes `data` to `deleter` exactly once. `data` is null when memory
// was not available.
struct BlockMem {
  void* data;
  uint64_t size;
  void (*deleter)(void*);
  uint64_t meta;  // always 0
};

// Note the argument order, the reverse of AlignedAlloc.
BlockMem BlockMem_AllocateAligned(size_t size, size_t alignment);

}  // namespace zelbo::tolm::common
