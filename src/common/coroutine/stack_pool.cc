/*
 * Hands out coroutine stacks as a top address plus a size, and takes them back. A guarded request
 * pops the free list under the pool mutex and maps a new region when the list is empty; release
 * pushes the stack back or, with 64 already waiting, unmaps it. Heap stacks bypass the list both
 * ways, so a block must be released with the kind it was acquired with.
 */
#include "common/coroutine/stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "common/mutex.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace zelbo::tolm::common::coroutine {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(QN_TSAN)
constexpr size_t kStackSize = 4 * 131072;
#else
constexpr size_t kStackSize = 131072;
#endif
// Stacks kept for reuse; beyond them a freed stack is unmapped.
constexpr size_t kPoolCap = 64;

std::atomic<StackKind> g_kind{StackKind::kGuardedPooled};
// Only ever goes up: unmapping in ReleaseStack doesn't lower it.
std::atomic<uint64_t> g_mapped{0};

size_t PageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

struct Pool {
  common::Mutex mu;
  // Used as a stack, so the most recently freed one is reused first.
  std::vector<void*> free_tops GUARDED_BY(mu);
};

// Never destroyed: coroutines may be freed during static destruction.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

// Returns the address just past the mapping. With 4096-byte pages it maps 135168 bytes: the lowest
// 4096 become the guard and the 131072 above them are usable.
void* MapGuarded() {
  const size_t page = PageSize();
  const size_t total = kStackSize + page;
  void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  if (::mprotect(base, page, PROT_NONE) != 0) {
    ::munmap(base, total);
    throw std::bad_alloc();
  }
  g_mapped.fetch_add(1, std::memory_order_relaxed);
  return static_cast<char*>(base) + total;
}

}  // namespace

size_t CoroutineStackSize() { return kStackSize; }

void SetStackKind(StackKind kind) { g_kind.store(kind, std::memory_order_relaxed); }
StackKind GetStackKind() { return g_kind.load(std::memory_order_relaxed); }

StackPoolStats GetStackPoolStats() {
  StackPoolStats stats;
  stats.mapped = g_mapped.load(std::memory_order_relaxed);
  Pool& pool = ThePool();
  common::MutexLock l(pool.mu);
  stats.pooled = pool.free_tops.size();
  return stats;
}

namespace detail {

StackBlock AcquireStack(StackKind kind) {
  if (kind == StackKind::kMalloc) {
    void* base = std::malloc(kStackSize);
    if (base == nullptr) throw std::bad_alloc();
    return StackBlock{static_cast<char*>(base) + kStackSize, kStackSize};
  }
  Pool& pool = ThePool();
  {
    common::MutexLock l(pool.mu);
    if (!pool.free_tops.empty()) {
      void* top = pool.free_tops.back();
      pool.free_tops.pop_back();
      return StackBlock{top, kStackSize};
    }
  }
  return StackBlock{MapGuarded(), kStackSize};
}

void ReleaseStack(StackKind kind, StackBlock block) noexcept {
  // For a heap block this is the pointer malloc returned; for a guarded one, the first byte above
  // the guard page.
  char* bottom = static_cast<char*>(block.top) - block.size;
  if (kind == StackKind::kMalloc) {
    std::free(bottom);
    return;
  }
#if defined(__SANITIZE_ADDRESS__)
  // Frames left by an unwound fiber may still be poisoned; the next user
  // starts on clean memory.
  ASAN_UNPOISON_MEMORY_REGION(bottom, block.size);
#endif
  Pool& pool = ThePool();
  {
    common::MutexLock l(pool.mu);
    if (pool.free_tops.size() < kPoolCap) {
      pool.free_tops.push_back(block.top);
      return;
    }
  }
  // The mapping starts one page below the usable bytes, so the guard goes too. The lock is already
  // released before this system call.
  const size_t page = PageSize();
  ::munmap(bottom - page, block.size + page);
}

}  // namespace detail
}  // namespace zelbo::tolm::common::coroutine
