// The I/O workers' network polling routine: attaches the worker's thread to
// its sub-queue of the data door, polls it once per turn and times each
// poll, and detaches the thread when the worker ends.
#pragma once

#include "kv/quarnode/scheduler/io_worker.h"

namespace zelbo::tolm::kv::qn {

class IoMessage;

class MessageRoutine : public scheduler::Routine {
 public:
  // `io_message` outlives every worker.
  explicit MessageRoutine(IoMessage* io_message) : io_message_(io_message) {}

  // IoMessage::InitThread's result. No front end: assertion "io_message_".
  int Init(int worker_index) override;
  // One poll; the completions handled. With the worker's performance
  // counters, every poll (also an empty one) adds its duration to
  // network_completion_time_.
  int CycleRun() override;
  // Forgets the front end and the thread's receive gate, releases the
  // thread's buffer-block cache and its network context.
  void Destroy() override;

 private:
  IoMessage* io_message_;
};

}  // namespace zelbo::tolm::kv::qn
