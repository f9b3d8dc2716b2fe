/*
 * Forwards a worker thread's start, turns and end to the IoMessage it was given. Init attaches the
 * thread, CycleRun polls and times the poll, and Destroy detaches the thread and clears the
 * pointer, so a later Init or CycleRun fails its assertion.
 */
#include "kv/quarnode/message/message_routine.h"

#include "common/buffer/ioslice.h"
#include "common/perf_clock/perf_clock.h"
#include "kv/quarnode/message/io_message.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "network/network.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

int MessageRoutine::Init(int worker_index) {
  TOLM_ASSERT(io_message_);
  return io_message_->InitThread(static_cast<unsigned>(worker_index));
}

int MessageRoutine::CycleRun() {
  perf::ThreadCounters* counters = perf::ThreadCounters::GetTlCounter();
  const uint64_t start = counters != nullptr ? common::PerfClock::FioNow() : 0;
  TOLM_ASSERT(io_message_);
  const int n = io_message_->Completion();
  if (counters != nullptr) {
    const uint64_t end = common::PerfClock::FioNow();
    // The division turns nanoseconds into the second the sample is filed under: an end of
    // 2500000000 goes to second 2.
    counters->network_completion_time_.AddAt(static_cast<long>(end - start), static_cast<int64_t>(end / 1000000000ULL));
  }
  return n;
}

void MessageRoutine::Destroy() {
  io_message_ = nullptr;
  IoMessage::ClearThread();
  common::ioslice::remove_tls_block_chain();
  network::ThreadLocalClear();
}

}  // namespace zelbo::tolm::kv::qn
