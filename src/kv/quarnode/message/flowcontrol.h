// Flow control of the data door: per-worker and process-wide limits on the
// region I/O requests and bytes accepted and not yet answered. The
// dispatcher charges a request on the worker that accepts it and releases
// it on the worker that completes it; each worker asks IsControl before it
// polls its network sub-queue and takes no new request while the answer is
// yes. Nothing is ever rejected.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace zelbo::tolm::kv::qn {
class Conf;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::message::flowcontrol {

// One entry per I/O worker. A request charged on one worker and released on
// another leaves one entry above and the other below zero: only the sums
// are exact.
struct TrafficCounters {
  struct alignas(64) ThreadCounter {
    std::atomic<int64_t> inflight_mem{0};
    std::atomic<int32_t> inflight_io{0};
  };
  static_assert(sizeof(ThreadCounter) == 64, "one cache line per worker");
  std::vector<ThreadCounter> counters;
};

// The calling thread's state.
struct ThreadControl {
  int32_t counter_index = -1;   // -1: not an I/O worker
  bool global_control = false;  // the last answer of the global check
  int64_t last_global_check_us = 0;
};

// Sizes the entries to `worker_count` (new ones zero); before the workers
// start, never while they run.
void GlobalInit(uint32_t worker_count);
// The calling worker's entry index; after its network attach succeeded.
ThreadControl* ThreadInit(uint32_t worker_index);

// One request of `bytes` on the calling thread's entry, charged or
// released; nothing on a thread without a valid entry.
void AddThreadIO(uint32_t bytes);
void SubThreadIO(uint32_t bytes);

// The calling thread's entry (0 without one), and the sums over all.
int32_t GetThreadInflightIo();
int64_t GetThreadInflightMem();
int32_t GetTotalInflight();
int64_t GetTotalInflightMem();

// The limit checks against `conf` (a limit below 1 is off; the limit
// reached is a yes). Each yes logs at info level, once a second per check
// and thread.
bool CheckThreadControl(const Conf* conf);
bool CheckGlobalControl(const Conf* conf);

// True while the calling worker must take no new request: its own limits,
// checked on every call, or the totals, checked at most once a millisecond
// (every 3 ms while they hold it back). Limits reread every 4999 ms.
bool IsControl();

// Tests: the clock IsControl reads, in nanoseconds (null: the performance
// clock).
void SetClockForTest(uint64_t (*now_ns)());

}  // namespace zelbo::tolm::kv::qn::message::flowcontrol
