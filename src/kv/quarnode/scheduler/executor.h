// The server's seven process-wide worker pools, for the work that does not
// run on the I/O workers. Created while the server initialises, started when
// it starts, stopped and joined when it stops, deleted when it shuts down;
// the accessors may be used from any thread between InitializeExecutor and
// ShutdownExecutor, and give null outside that time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/executor/executor.h"
#include "common/thread_pool/pool.h"

namespace zelbo::tolm::kv::qn {
class Conf;
}

namespace zelbo::tolm::kv::qn::executor {

// Thread counts and watchdog timeouts of the pools, from a snapshot.
struct ExecutorSizes {
  int32_t general = 0;                // qn_signal_threads_max: v > 0 ? min(v, hw) : hw
  int32_t flusher = 0;                // qn_slot_flush_worker, unchanged
  int32_t slot_io = 0;                // qn_slot_io_executor
  int32_t writer = 0;                 // qn_slot_write_worker
  int32_t copy = 0;                   // qn_slot_copy_woker: v > 0 ? min(v, hw) : 5
  int32_t capacity = 0;               // qn_signal_threads_max: v > 0 ? min(v, hw) : 5
  int32_t snapshot = 0;               // qn_signal_threads_max: v > 0 ? min(v, hw) : 5
  uint32_t slot_io_timeout_secs = 0;  // qn_slot_write_timeout as uint32
  uint32_t writer_timeout_secs = 0;   // qn_slot_write_timeout, negative -> 0
};
// Every key is taken as its low 32 bits, signed. `hw` hardware threads.
ExecutorSizes ComputeExecutorSizes(const Conf& conf, unsigned hw);

// The pools of `conf` that InitializeExecutor cannot make (fewer than one
// thread in the low 32 bits of their key), one line each naming the key:
// "qn_slot_io_executor = 0: at least 1 thread". The start refuses them.
std::vector<std::string> SizeProblems(const Conf& conf);

// A thread count of `conf` the pools do not take as given: 0 or less (a
// fallback) or above the hardware threads (capped). The text names the key,
// its value and what is used: "qn_slot_copy_woker = 0: 0 or less, the copy
// executor gets 5 threads". The start logs them.
struct SizeFallback {
  bool fallback = false;
  std::string text;
};
std::vector<SizeFallback> SizeFallbacks(const Conf& conf, unsigned hw);

// The sizes from the configuration's defaults for this machine.
ExecutorSizes DefaultExecutorSizes();

// Creates every pool whose holder is empty (a holder once filled is never
// replaced) with the given sizes; the server computes them from its
// snapshot. The two thread pools run from here on. Fails an assertion when a
// pool cannot be made ("flush_worker > 0", "s_slot_io_executor",
// "s_slot_writer", ...). Always 0.
int InitializeExecutor(const ExecutorSizes& sizes);
// The same with DefaultExecutorSizes().
int InitializeExecutor();
// Starts the five fixed-size executors in order: general, flusher, copy,
// capacity, snapshot. The first failure ends the sequence and is returned.
// Before InitializeExecutor: the assertion "s_executor" fails.
common::Error StartExecutor();
// Stops the writer pool, copy, capacity, snapshot, slot I/O pool, flusher
// and general executor, skipping empty holders; each pool once.
void StopExecutor();
// Joins the slot flusher, then the general executor.
void JoinExecutor();
// Deletes every pool, after JoinExecutor and once nothing posts to them (a
// thread pool's threads are joined); the accessors then give null and a
// later InitializeExecutor makes new pools.
void ShutdownExecutor();

// Non-owning; null before InitializeExecutor and after ShutdownExecutor.
common::Executor* GetExecutor();
common::Executor* GetSlotFlusher();
common::Executor* GetCopyExecutor();
common::Executor* GetCapacityExecutor();
common::Executor* GetSnapshotExecutor();
common::threadpool::Pool* GetSlotIOExecutor();
common::threadpool::Pool* GetSlotWriter();
// The configured size of the slot-writer pool; 0 before it is made.
int32_t GetSlotWriterCount();

}  // namespace zelbo::tolm::kv::qn::executor
