// Console text of the performance counters: slot latency tables, in-flight
// counts, index-cache and read-size tables, the log's latencies and batch
// sizes, per-worker tables with the chunk-client latencies, and the network
// statistics; Reset clears the latency points. Console receiver thread only:
// the counters are read on their own workers through the collection walks.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>

#include "common/perf_logger.h"
#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/perf/reducer.h"
#include "store/client/common/cc_types.h"

namespace zelbo::tolm::kv::qn {
class SlotService;
}

namespace zelbo::tolm::kv::qn::perf {

// The rows of the worker latency table, in order, with the counter each
// shows ("net resp" and "resp" are both the response time).
inline constexpr std::string_view kWorkerLatencyNames[] = {"net poll", "net resp", "chunk completion", "io job", "resp",
                                                           "write",    "read"};

using LatencyCounter = AverageCounter<long>;

// Chunk-client latencies averaged over the workers that had any: a group
// (read, write, encode, decode, new request, completion-queue wait) counts a
// worker only when its key latency is not 0.
struct ChunkStats {
  store::cc::ChunkClientLatencies latencies;  // sums, averages after Stat
  uint64_t read_count = 0;
  uint64_t write_count = 0;
  uint64_t encode_count = 0;
  uint64_t decode_count = 0;
  uint64_t new_req_count = 0;
  uint64_t wait_cq_count = 0;

  ChunkStats& operator+=(const store::cc::ChunkClientLatencies& l);
  // Sums to averages; a group with no worker keeps its sums.
  void Stat();
};

std::ostream& DumpRead(std::ostream& os, const SlotService& slots);
std::ostream& DumpWrite(std::ostream& os, const SlotService& slots);
// All slots combined.
std::ostream& DumpSlot(std::ostream& os, const SlotService& slots);
// One slot; zero tables for a slot this server does not hold.
std::ostream& DumpSlot(std::ostream& os, const SlotService& slots, int slot_sn);
std::ostream& DumpLatency(std::ostream& os, const SlotService& slots);
std::ostream& DumpWorkers(std::ostream& os);
// The network library's global statistics.
std::ostream& DumpNetwork(std::ostream& os);
// The network statistics of one I/O worker.
std::ostream& DumpNetwork(std::ostream& os, int worker);
// Clears the latency points and latency averages of the workers that hold
// slots, and the read and write latency points of those slots; byte rates,
// busy time, read counters and the log's counters stay. Waits up to 5 s per
// worker.
void Reset(const SlotService& slots);

// Building blocks; `now` is the second of the performance clock the
// per-second readings are taken at.
std::ostream& DumpPerfLogger(std::ostream& os, const common::PerfLogger& logger,
                             std::span<const std::string_view> names);
std::ostream& DumpSlotCounters(std::ostream& os, const SlotCounters* counters);
std::ostream& DumpSlotRead(std::ostream& os, const common::PerfLogger& read_logger);
std::ostream& DumpSlotWrite(std::ostream& os, const common::PerfLogger& write_logger,
                            const common::PerfLogger& wal_logger);
std::ostream& DumpSlotInflights(std::ostream& os, const SlotCounters& counters);
std::ostream& DumpSlotReadCache(std::ostream& os, const ReadCounters& counters, int64_t now);
std::ostream& DumpSlotDirectRead(std::ostream& os, const ReadCounters& counters, int64_t now);
std::ostream& DumpSlotWAL(std::ostream& os, const wal::Counters& counters);
// The latency table of the worker counters gathered in `by_name` (rows by
// kWorkerLatencyNames, read at second 0).
std::ostream& DumpWorkerLatency(std::ostream& os, const LatencyCounter* const (&rows)[7]);

}  // namespace zelbo::tolm::kv::qn::perf
