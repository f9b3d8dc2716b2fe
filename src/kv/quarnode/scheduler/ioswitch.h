// The I/O switch: lets the cluster master stop and resume all region data
// I/O of the server. There is one process-wide state and one copy per I/O
// worker; the slot data path checks the worker's copy, which changes only
// between two of the worker's actions.
#pragma once

#include <cstdint>

namespace zelbo::tolm::kv::qn::scheduler {
class Scheduler;
}

namespace zelbo::tolm::kv::qn::ioswitch {

// Sets the process-wide state and posts one update to every worker of
// `workers`, the server's scheduler (key i reaches worker i). Does nothing
// when the state already equals `off`. Any thread. Changes are serialised:
// every worker receives the updates in the order the process-wide state
// took them, so once the workers have run their queued actions each one
// follows the process-wide state, also when several threads switch at once.
// Without a started scheduler (or with none) only the process-wide state
// changes.
void SwitchOff(scheduler::Scheduler* workers, bool off);

// Sets the calling worker's copy; runs on each worker, posted by SwitchOff.
// Ignored on threads that are not I/O workers.
void SwitchOffThread(bool off);

// True when the process-wide state is not off.
bool IsIOAllowed();

// True when the calling worker's copy is not off; always true on threads
// that are not I/O workers.
bool IsThreadIOAllowed();

// Tests: the number of updates workers have applied so far.
uint64_t AppliedUpdatesForTest();

}  // namespace zelbo::tolm::kv::qn::ioswitch
