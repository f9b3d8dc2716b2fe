// While one lives, IOSlice block memory cannot be had: the allocator in
// force gives none (create_block fails its assertion, or returns null inside
// an AllocFailureScope), and the thread's block cache starts empty, so the
// next append needs a new block. The earlier allocator comes back at the
// end; blocks made before keep their own release function.
#pragma once

#include <cstddef>

#include "common/buffer/ioslice.h"

namespace zelbo::tolm::common::test {

class NoBlockMemory {
 public:
  NoBlockMemory() : before_(ioslice::get_block_allocator()) {
    ioslice::remove_tls_block_chain();
    ioslice::set_block_allocator(&None, before_.free_fn);
  }
  ~NoBlockMemory() { ioslice::restore_block_allocator(before_); }
  NoBlockMemory(const NoBlockMemory&) = delete;
  NoBlockMemory& operator=(const NoBlockMemory&) = delete;

 private:
  static void* None(size_t /*size*/) { return nullptr; }
  ioslice::BlockAllocator before_;
};

}  // namespace zelbo::tolm::common::test
