// The map a multi-version LRU lookup answers into, apart from the cache so
// that the block-location types name it without the cache's containers.
#pragma once

#include <absl/container/btree_map.h>

#include <cstddef>
#include <functional>
#include <new>
#include <utility>

#include "common/recycled.h"

namespace zelbo::tolm::common::multiversion_lru {

// Per-thread kept node blocks of the lookup maps, one free list per 16-byte
// size class up to kMaxBytes, kKeptBytes in all: a btree makes nodes of
// several sizes (a root leaf grows 1, 2, 4... slots), and one list of one
// size would stop recycling small maps once a large one was freed. A block
// freed on another thread joins that thread's lists; a thread frees what it
// keeps when it ends. Blocks above kMaxBytes come from and go to the heap.
class BlocksNodePool {
 public:
  static constexpr size_t kClassBytes = 16;
  static constexpr size_t kMaxBytes = 1024;
  static constexpr size_t kKeptBytes = 32 * 1024;
  static constexpr std::align_val_t kAlign{alignof(std::max_align_t)};

  static void* Allocate(size_t bytes) {
    if (bytes == 0 || bytes > kMaxBytes) return ::operator new(bytes, kAlign);
    const size_t c = Class(bytes);
    if (Node* b = heads_[c]) {
      heads_[c] = b->next;
      kept_ -= Bytes(c);
      return b;
    }
    (void)&drain_;  // touched so that the thread frees its lists as it ends
    return ::operator new(Bytes(c), kAlign);
  }

  static void Free(void* p, size_t bytes) {
    if (kRecycledKeeps && bytes != 0 && bytes <= kMaxBytes && kept_ >= 0) {
      const size_t c = Class(bytes);
      if (static_cast<size_t>(kept_) + Bytes(c) <= kKeptBytes) {
        (void)&drain_;
        heads_[c] = new (p) Node{heads_[c]};
        kept_ += static_cast<ptrdiff_t>(Bytes(c));
        return;
      }
    }
    ::operator delete(p, kAlign);
  }

  // Bytes the calling thread keeps (-1 once it is ending).
  static ptrdiff_t kept() { return kept_; }

 private:
  struct Node {
    Node* next;
  };
  static_assert(kClassBytes >= sizeof(Node));
  static constexpr size_t kClasses = kMaxBytes / kClassBytes + 1;
  static constexpr size_t Class(size_t bytes) { return (bytes + kClassBytes - 1) / kClassBytes; }
  static constexpr ptrdiff_t Bytes(size_t c) { return static_cast<ptrdiff_t>(c * kClassBytes); }

  struct Drain {
    ~Drain() {
      for (Node*& head : heads_) {
        while (head != nullptr) {
          Node* b = head;
          head = b->next;
          ::operator delete(b, kAlign);
        }
      }
      kept_ = -1;
    }
  };
  // Trivial, so that a free after the thread's destructors ran still reads
  // them (kept_ -1: nothing more is kept).
  static inline thread_local Node* heads_[kClasses] = {};
  static inline thread_local ptrdiff_t kept_ = 0;
  static inline thread_local Drain drain_;
};

// The pool as an allocator. Stateless: all instances are equal.
template <typename T>
struct BlocksNodeAllocator {
  using value_type = T;
  static_assert(alignof(T) <= alignof(std::max_align_t));

  BlocksNodeAllocator() = default;
  template <typename U>
  BlocksNodeAllocator(const BlocksNodeAllocator<U>& /*other*/) {}  // NOLINT: converting, as allocators are

  T* allocate(size_t n) { return static_cast<T*>(BlocksNodePool::Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { BlocksNodePool::Free(p, n * sizeof(T)); }

  friend bool operator==(const BlocksNodeAllocator& /*a*/, const BlocksNodeAllocator& /*b*/) { return true; }
  friend bool operator!=(const BlocksNodeAllocator& /*a*/, const BlocksNodeAllocator& /*b*/) { return false; }
};

// LBA -> (writing version, value). Made and dropped for every read, so its
// nodes are the calling thread's recycled ones.
template <typename Lba, typename Version, typename Value>
using BlocksMap = absl::btree_map<Lba, std::pair<Version, Value>, std::less<Lba>,
                                  BlocksNodeAllocator<std::pair<const Lba, std::pair<Version, Value>>>>;

}  // namespace zelbo::tolm::common::multiversion_lru
