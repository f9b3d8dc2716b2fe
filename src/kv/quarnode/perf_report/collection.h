// Collection of the counters and network statistics that live on the I/O
// workers: closures posted to the workers read them where they are written,
// and the calling thread waits for the answers with a time limit.
//
// Every function returns 0 or a negative code: -110 when the answers did not
// come in time, -125 when the work could not be posted. A caller that gave
// up is safe from late work: after a return, no callback runs any more and
// nothing is written into the caller's storage.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/perf/thread_counters.h"

namespace zelbo::tolm::kv::qn {
class SlotService;
namespace scheduler {
class Scheduler;
}
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::perf {

inline constexpr int kErrTimedOut = -ETIMEDOUT;
inline constexpr int kErrCanceled = -ECANCELED;

// The limit of the collections below that take none (5 s by default); 0 or
// less restores the default. Tests that are not about the limit lift it, so
// that a slow host cannot decide their outcome.
void SetCollectWait(std::chrono::milliseconds limit);
// The limit now in force; the console dumps wait for workers as long.
std::chrono::milliseconds CollectWait();

// fn(view, worker index, first call).
using WorkerPerfFn = std::function<void(WorkerCounters&, int, bool)>;
// fn(the slot's live counters, the slot's worker index, first call).
using SlotPerfFn = std::function<void(SlotCounters*, int, bool)>;

// The walks below reach the I/O workers of `workers`, the server's
// scheduler: without one, or before it has started, nothing can be posted.

// Calls fn once on every I/O worker, in worker order, one worker after the
// other (each worker posts to the next). A worker reached after `limit_ms`
// is passed over. 0 when every worker was visited in time, else -110.
int IterateWorkersPerf(scheduler::Scheduler* workers, WorkerPerfFn fn, uint32_t limit_ms);

// Calls fn once for every slot with a worker, on that worker: workers in
// increasing order, a worker's slots in listing order. 0 or -110.
int IterateSlotsPerf(scheduler::Scheduler* workers, const SlotService& slots, SlotPerfFn fn, uint32_t limit_ms);

// *total becomes the sum of every slot's counters (the first slot's copied,
// the others merged in), waiting up to the collection limit; the result of the iteration. On
// -110 *total holds the slots summed in time.
int GetSlotsPerf(scheduler::Scheduler* workers, const SlotService& slots, SlotCounters* total);

// Merges one slot's counters into *counters (not null), read on the slot's
// worker within the collection limit. -kErrorSSSlotNotFound without posting when the slot
// has no worker; otherwise the slot lookup's code, -110 or -125.
int GetSlotPerf(scheduler::Scheduler* workers, const SlotService& slots, int slot, SlotCounters* counters);

// Adds b's counters into a: loggers, reducers and the log's counters.
void MergeSlotCounters(SlotCounters* a, const SlotCounters& b);

// The transport's global statistics text, on the calling thread. Always 0.
int CollectNetwork(std::string* out);
// One worker's performance table, a line break and its statistics text;
// resets the worker's table. Waits up to the collection limit: 0, -110 or -125.
int CollectNetwork(scheduler::Scheduler* workers, int worker, std::string* out);
// Appends one text per worker (its table followed by its statistics) in
// worker order, resetting each table. Waits at most the collection limit for
// all of them: 0, or -110 when not every worker answered in time (nothing is
// appended then).
int CollectNetwork(scheduler::Scheduler* workers, std::vector<std::string>* per_worker_dump);

}  // namespace zelbo::tolm::kv::qn::perf
