// The calling thread's I/O worker index. Apart from the worker itself so that
// what the workers run (the performance counters among it) can read it
// without depending on the scheduler.
#pragma once

namespace zelbo::tolm::kv::qn::scheduler {

// -1 on any thread that is not an I/O worker.
int CurrentWorkerIndex();
// An I/O worker's thread names its index once, before it runs anything.
void SetCurrentWorkerIndex(int index);

}  // namespace zelbo::tolm::kv::qn::scheduler
