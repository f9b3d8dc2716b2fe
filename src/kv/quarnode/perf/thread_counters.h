// Performance counters of the I/O workers: one bucket per worker, written
// only by that worker without locks, read by the collectors on the worker
// itself and, for the byte rates, by IsRegionReadWriteBusy from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string_view>

#include "common/perf_logger.h"
#include "kv/quarnode/perf/reducer.h"
#include "store/client/common/cc_types.h"

namespace zelbo::tolm::kv::qn::perf {

// 64-byte aligned so that no two workers' buckets share a cache line.
struct alignas(64) ThreadCounters {
  // Logger point ids of a bucket.
  static constexpr int kDoorRead = 0;     // data-door reads and direct reads
  static constexpr int kDoorWrite = 1;    // data-door writes and clone writes
  static constexpr int kReplyCommit = 3;  // reply commits of the data door
  static constexpr int kInplaceCall = 5;  // the slot service's in-place calls

  // Ids 0 to 5 (2 and 4 unused); enabled from the start.
  common::PerfLogger logger_{"", 0, 7};
  // Durations are nanoseconds of the performance clock.
  AverageCounter<long> network_completion_time_;  // every network poll
  AverageCounter<long> chunk_completion_time_;    // chunk-client polls that reaped something
  AverageCounter<long> consume_time_;             // action phases that ran an action
  AverageCounter<long> response_time_;            // completion phases that ran one
  AverageCounter<long> write_latency_;            // successful data-door writes
  AverageCounter<long> read_latency_;             // successful data-door reads
  Reducer<long, AddOp<long>> busy_time_;          // busy ns per second of worker turns
  Reducer<long, AddOp<long>> write_bytes_;        // bytes written per second
  Reducer<long, AddOp<long>> read_bytes_;         // bytes read per second

  // Creates n buckets, once; a second call while buckets exist fails the
  // assertion "s_thread_counter_buckets.empty()". Called before the workers
  // start; the buckets never move until DestroyBuckets.
  static void InitBuckets(int n);
  // Frees every bucket; after the workers have stopped.
  static void DestroyBuckets();
  static int GetThreadCount();
  // Bucket i, or null outside 0 .. count - 1.
  static ThreadCounters* GetCounter(int i);
  // The calling worker's bucket; null on any thread that is not a worker.
  // Recording sites record nothing when it is null.
  static ThreadCounters* GetTlCounter();
};

// Counts one read or write of either door ended on the calling worker into
// its bucket (the console's `perf --worker`): its latency and, when it
// succeeded (code 0), its bytes. Nothing off the workers.
void CountDoorRequest(bool read, int code, uint64_t latency_ns, uint32_t bytes);

// The calling thread's I/O worker index, -1 off the workers.
int GetThreadIndex();

// Whether the recent read or write bandwidth per worker reaches the
// configured thresholds (ss_region_busy_read_avg_bw,
// ss_region_busy_write_avg_bw, MiB/s). The same for every region.
bool IsRegionReadWriteBusy(int64_t region_id);

// Console view of a bucket at the current second. An empty name puts the
// calling thread's kernel id under "tid".
boost::json::object ToJSON(std::string_view name, const ThreadCounters& counters);
boost::json::object ToJSON(const ThreadCounters* counters);
boost::json::object ToJSON(std::string_view name, const store::cc::ChunkClientLatencies& lat);
boost::json::object ToJSON(const store::cc::ChunkClientLatencies* lat);
// "name", then "average", "count in", "count out", "maximum" and the
// percentiles "P50" .. "P99.99", in nanoseconds.
boost::json::object ToJSON(std::string_view name, const common::PerfStat& stat);

// What a walk over the workers hands to its callback for one worker.
struct WorkerCounters {
  int worker_count = 0;
  ThreadCounters* counters = nullptr;
  store::cc::ChunkClientLatencies* latencies = nullptr;
};

}  // namespace zelbo::tolm::kv::qn::perf
