// The node's timer and executors as it hands them down: the node fills one
// from what it made (node/node_env.h) and each module copies it into the
// objects it builds, which never reach the process-wide holders. Null: none,
// so the work that would go there is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace zelbo::tolm::common {
class Executor;
class TimedExecutor;
namespace threadpool {
struct Pool;
}  // namespace threadpool
}  // namespace zelbo::tolm::common

namespace zelbo::tolm::kv::qn::executor {

struct Threads {
  common::TimedExecutor* timer = nullptr;
  common::Executor* general = nullptr;
  common::Executor* slot_flusher = nullptr;
  common::Executor* copy = nullptr;
  common::Executor* capacity = nullptr;
  common::Executor* snapshot = nullptr;
  common::threadpool::Pool* slot_io = nullptr;
  common::threadpool::Pool* slot_writer = nullptr;
  // The slot writers' count; 0 before the pool is made.
  int32_t slot_writers = 0;
};

// The same for what outlives them (a region's environment, the reports, the
// space cache): the node clears the cell before it deletes them, and each
// holder reads the cell at every use.
using ThreadsCell = std::atomic<const Threads*>;

// What the cell names now; none for no cell, or once it was cleared.
inline Threads Load(const std::shared_ptr<const ThreadsCell>& cell) {
  const Threads* threads = cell ? cell->load(std::memory_order_acquire) : nullptr;
  return threads != nullptr ? *threads : Threads();
}

}  // namespace zelbo::tolm::kv::qn::executor
