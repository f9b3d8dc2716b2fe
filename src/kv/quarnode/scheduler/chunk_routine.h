// The worker routine that owns the worker's chunk client: creates it when the
// worker starts, reaps its completions once per turn, so that the callbacks of
// chunk operations run on the worker that issued them, and closes it when the
// worker ends.
#pragma once

#include "kv/quarnode/scheduler/io_worker.h"

namespace zelbo::tolm::kv::qn {

class ChunkRoutine : public scheduler::Routine {
 public:
  ChunkRoutine() = default;
  ~ChunkRoutine() override = default;

  // Creates the thread's chunk client in the mode of Env::ChunkInitFlag, with
  // depth 10, bound to the thread's network sub-queue. 0, or the client's
  // initialisation error (which fails the worker's start). The index is not
  // used.
  int Init(int worker_index) override;
  // Runs the callbacks of up to qn_chunk_completion_num finished operations
  // and returns the client's count (0 or negative: no work). Polls that
  // reaped something are timed into chunk_completion_time_.
  int CycleRun() override;
  // Closes the thread's client and releases it.
  void Destroy() override;
};

}  // namespace zelbo::tolm::kv::qn
