#include "common/buffer/aligned.h"

#include <cstdlib>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

void* AlignedAlloc(size_t alignment, size_t size) {
  TOLM_ASSERT(!(alignment & (alignment - 1)));
  TOLM_ASSERT(alignment % sizeof(void*) == 0);
  TOLM_ASSERT(size > 0);
  // posix_memalign, unlike aligned_alloc, is defined for sizes that are not a
  // multiple of the alignment.
  void* ptr = nullptr;
  if (posix_memalign(&ptr, alignment, size) != 0) ptr = nullptr;
  TOLM_ASSERT(!(reinterpret_cast<uintptr_t>(ptr) & (alignment - 1)));
  return ptr;
}

void AlignedFree(void* ptr) { std::free(ptr); }

BlockMem BlockMem_AllocateAligned(size_t size, size_t alignment) {
  return BlockMem{AlignedAlloc(alignment, size), size, AlignedFree, 0};
}

}  // namespace zelbo::tolm::common
