/*
 * Holds the index in a thread-local variable, so reading and setting it need no lock.
 */
#include "kv/quarnode/worker_index.h"

namespace zelbo::tolm::kv::qn::scheduler {

namespace {
thread_local int t_worker_index = -1;
}  // namespace

int CurrentWorkerIndex() { return t_worker_index; }

void SetCurrentWorkerIndex(int index) { t_worker_index = index; }

}  // namespace zelbo::tolm::kv::qn::scheduler
