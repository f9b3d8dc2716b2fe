// Per-thread reuse of a class's storage. A class T that derives from
// Recycled<T> takes its operator new and delete from the calling thread's
// kept blocks of sizeof(T), at most kKeep of them: a record made and freed
// for every request costs no allocation once the thread is warm. A block
// freed on another thread joins that thread's kept ones; a thread frees
// what it keeps when it ends. Sanitizer builds keep nothing, so that a use
// after free is still seen.
#pragma once

#include <cstddef>
#include <new>

namespace zelbo::tolm::common {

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
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr bool kKeeps = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  static constexpr bool kKeeps = false;
#else
  static constexpr bool kKeeps = true;
#endif
#else
  static constexpr bool kKeeps = true;
#endif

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

}  // namespace zelbo::tolm::common
