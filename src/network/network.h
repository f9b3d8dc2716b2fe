// The network message library's process-wide and per-thread services.
#pragma once

namespace zelbo::tolm::network {

// The calling thread's sub-queue id: the thread's first call takes the next
// value of a process-wide counter (from 0), later calls return that value.
int GetTlsSubQueueId();

}  // namespace zelbo::tolm::network
