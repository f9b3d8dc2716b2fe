// The server's scheduler as handed to objects that outlive it: the server
// clears the cell before it deletes the scheduler, and each holder reads
// the cell at every use, so none keeps a pointer past that point.
#pragma once

#include <atomic>
#include <memory>

namespace zelbo::tolm::kv::qn::scheduler {

class Scheduler;

using SchedulerCell = std::atomic<Scheduler*>;

// What the cell names now; null for no cell, or once it was cleared.
inline Scheduler* Load(const std::shared_ptr<const SchedulerCell>& cell) {
  return cell ? cell->load(std::memory_order_acquire) : nullptr;
}

}  // namespace zelbo::tolm::kv::qn::scheduler
