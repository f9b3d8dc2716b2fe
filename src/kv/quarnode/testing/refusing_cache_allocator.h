// A cache allocator for tests: malloc and free that count what is live and
// refuse the allocations of one chosen size while asked to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kv/quarnode/cache/cache_allocator.h"

namespace zelbo::tolm::kv::qn::test {

class RefusingCacheAllocator {
 public:
  // Installs itself for its lifetime; declare it before the pools, so that
  // they release through it.
  RefusingCacheAllocator() {
    Current() = this;
    lbapage_cache::SetCacheAllocator(&Alloc, &Free);
  }
  ~RefusingCacheAllocator() {
    lbapage_cache::ResetCacheAllocator();
    Current() = nullptr;
  }
  RefusingCacheAllocator(const RefusingCacheAllocator&) = delete;
  RefusingCacheAllocator& operator=(const RefusingCacheAllocator&) = delete;

  // Allocations of `size` bytes get null until Allow.
  void Refuse(size_t size) { refused_size_ = size; }
  void Allow() { refused_size_ = 0; }
  // Allocations of `size` bytes made, refused ones excluded.
  int64_t Allocated(size_t size) const { return size == counted_size_ ? counted_ : -1; }
  // Counts the allocations of one size from now on.
  void Count(size_t size) {
    counted_size_ = size;
    counted_ = 0;
  }
  int64_t live() const { return live_; }

 private:
  static RefusingCacheAllocator*& Current() {
    static RefusingCacheAllocator* current = nullptr;
    return current;
  }
  static void* Alloc(size_t size) {
    RefusingCacheAllocator* self = Current();
    if (size == self->refused_size_) return nullptr;
    void* p = std::malloc(size);
    if (p == nullptr) return nullptr;
    ++self->live_;
    if (size == self->counted_size_) ++self->counted_;
    return p;
  }
  static void Free(void* p) {
    if (p == nullptr) return;
    --Current()->live_;
    std::free(p);
  }

  size_t refused_size_ = 0;
  size_t counted_size_ = 0;
  int64_t counted_ = 0;
  int64_t live_ = 0;
};

}  // namespace zelbo::tolm::kv::qn::test
