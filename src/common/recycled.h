// Per-thread reuse of a class's storage. A class T that derives from
// Recycled<T> takes its operator new and delete from the calling thread's
// kept blocks of sizeof(T), at most kKeep of them: a record made and freed
// for every request costs no allocation once the thread is warm. A block
// freed on another thread joins that thread's kept ones; a thread frees
// what it keeps when it ends.
#pragma once

#include <cstddef>
#include <new>

namespace zelbo::tolm::common {

// Sanitizer builds keep nothing, so that a use after free is still seen.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kRecycledKeeps = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kRecycledKeeps = false;
#else
inline constexpr bool kRecycledKeeps = true;
#endif
#else
inline constexpr bool kRecycledKeeps = true;
#endif

template <typename T, int kKeep = 256>
class Recycled {
 public:
  static void* operator new(size_t size) {
    if (size == sizeof(T) && head_ != nullptr) {
      Node* n = head_;
      head_ = n->next;
      --count_;
      return n;
    }
    // Touched so that the thread frees its kept blocks when it ends.
    (void)&drain_;
    return ::operator new(size);
  }
  static void operator delete(void* p, size_t size) {
    if (p == nullptr) return;
    if (kKeeps && size == sizeof(T) && count_ >= 0 && count_ < kKeep) {
      // A thread that only frees keeps blocks too: it frees them as it ends.
      (void)&drain_;
      head_ = new (p) Node{head_};
      ++count_;
      return;
    }
    ::operator delete(p);
  }

  // Blocks the calling thread keeps (-1 once it is ending).
  static int kept() { return count_; }

  // False in sanitizer builds.
  static constexpr bool kKeeps = kRecycledKeeps;

 private:
  struct Node {
    Node* next;
  };
  struct Drain {
    ~Drain() {
      while (head_ != nullptr) {
        Node* n = head_;
        head_ = n->next;
        ::operator delete(n);
      }
      count_ = -1;
    }
  };
  // Trivial, so that a delete after the thread's destructors ran still
  // reads them (count_ -1: nothing more is kept).
  static inline thread_local Node* head_ = nullptr;
  static inline thread_local int count_ = 0;
  static inline thread_local Drain drain_;
};

// The same for a container's nodes: an allocator that keeps, per thread and
// value type, up to kKeep freed blocks of one size (the size of the block
// freed first into an empty list) for the next allocation of that size;
// other sizes come from and go to the heap. For a small map made and freed
// per request. Stateless: all instances are equal.
template <typename T, int kKeep = 256>
struct RecycledAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = RecycledAllocator<U, kKeep>;
  };

  RecycledAllocator() = default;
  template <typename U>
  RecycledAllocator(const RecycledAllocator<U, kKeep>& /*other*/) {}  // NOLINT: converting, as allocators are

  T* allocate(size_t n) {
    if (n == size_ && head_ != nullptr) {
      Node* b = head_;
      head_ = b->next;
      --count_;
      return reinterpret_cast<T*>(b);
    }
    (void)&drain_;
    return static_cast<T*>(::operator new(n * sizeof(T), kAlign));
  }
  void deallocate(T* p, size_t n) {
    if (kRecycledKeeps && n * sizeof(T) >= sizeof(Node) && count_ >= 0 && count_ < kKeep &&
        (head_ == nullptr || n == size_)) {
      (void)&drain_;
      size_ = n;
      head_ = new (p) Node{head_};
      ++count_;
      return;
    }
    ::operator delete(p, kAlign);
  }

  // Blocks the calling thread keeps (-1 once it is ending).
  static int kept() { return count_; }

  friend bool operator==(const RecycledAllocator& /*a*/, const RecycledAllocator& /*b*/) { return true; }
  friend bool operator!=(const RecycledAllocator& /*a*/, const RecycledAllocator& /*b*/) { return false; }

 private:
  // Every block, kept or not, at least as aligned as a node.
  static constexpr std::align_val_t kAlign{alignof(T) > alignof(std::max_align_t) ? alignof(T)
                                                                                  : alignof(std::max_align_t)};
  struct Node {
    Node* next;
  };
  struct Drain {
    ~Drain() {
      while (head_ != nullptr) {
        Node* b = head_;
        head_ = b->next;
        ::operator delete(b, kAlign);
      }
      count_ = -1;
    }
  };
  static inline thread_local Node* head_ = nullptr;
  static inline thread_local size_t size_ = 0;
  static inline thread_local int count_ = 0;
  static inline thread_local Drain drain_;
};

}  // namespace zelbo::tolm::common
