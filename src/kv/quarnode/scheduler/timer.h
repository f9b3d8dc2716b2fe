// The server's one timer for delayed work. Its thread only waits for
// deadlines; every due closure is handed to the executor given at creation
// (the general executor), so callbacks never run on the timer thread.
//
// The holder is written only by the thread that drives the server object,
// before other threads use the timer and after they have stopped.
#pragma once

#include "common/executor/executor.h"
#include "common/executor/timed_executor.h"

namespace zelbo::tolm::kv::qn::timer {

// Makes the timer (not started) posting into `executor`, once; later calls
// keep the first timer and ignore the argument. Always 0.
int InitializeTimer(common::Executor* executor);
// Non-owning; null before InitializeTimer and after ShutdownTimer. The
// server object starts it with GetTimer()->Start().
common::TimedExecutor* GetTimer();
// Each does nothing when there is no timer.
void StopTimer();
void JoinTimer();
// Empties the holder first, then destroys the timer; closures not yet due
// never run.
void ShutdownTimer();

}  // namespace zelbo::tolm::kv::qn::timer
