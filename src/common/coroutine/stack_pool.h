// Coroutine stacks: mapped with a PROT_NONE guard page below the usable
// bytes, so an overflow faults at once instead of overwriting the heap.
// Freed stacks wait in a capped free list, so starting a coroutine on a warm
// process maps nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelbo::tolm::common::coroutine {

// Usable bytes of a coroutine stack: 131072, four times that in sanitized
// builds (their frames are larger).
size_t CoroutineStackSize();

enum class StackKind {
  kGuardedPooled,  // the default
  kMalloc,         // plain heap blocks without a guard: for comparison in benchmarks only
};
// The kind of stack later Prepare calls take; process-wide.
void SetStackKind(StackKind kind);
StackKind GetStackKind();

struct StackPoolStats {
  uint64_t mapped = 0;  // guarded stacks mapped so far
  uint64_t pooled = 0;  // stacks in the free list now
};
StackPoolStats GetStackPoolStats();

}  // namespace zelbo::tolm::common::coroutine

namespace zelbo::tolm::common::coroutine::detail {

// One stack: `top` is its highest address (stacks grow down), `size` its
// usable bytes.
struct StackBlock {
  void* top = nullptr;
  size_t size = 0;
};
// Throws std::bad_alloc when no memory can be had.
StackBlock AcquireStack(StackKind kind);
void ReleaseStack(StackKind kind, StackBlock block) noexcept;

}  // namespace zelbo::tolm::common::coroutine::detail
