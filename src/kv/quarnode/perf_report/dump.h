// Console text of the performance counters: slot latency tables, in-flight
// counts, index-cache and read-size tables, the log's latencies and batch
// sizes, per-worker tables with the chunk-client latencies, and the network
// statistics; Reset clears the latency points. Console receiver thread only:
// the counters are read on their own workers through the collection walks.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "common/perf_logger.h"
#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/perf/reducer.h"
#include "store/client/common/cc_types.h"

namespace zelbo::tolm::kv::qn {
class SlotService;
namespace scheduler {
class Scheduler;
}
}  // namespace zelbo::tolm::kv::qn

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

// Where a dump puts what it shows: console text (its headings and tables as
// the console prints them) or one JSON object holding each table under a
// key. It also keeps whether any table counted a request (an empty window
// says so).
class TableSink {
 public:
  explicit TableSink(bool json = false) : json_(json) {}
  bool json() const { return json_; }
  // Text only: headings, line breaks.
  void Text(std::string_view text);
  // A table of rows, or one object in the printer's row-per-key form.
  void Table(std::string_view key, const boost::json::array& rows);
  void Table(std::string_view key, const boost::json::object& row);
  // JSON only: a value beside the tables.
  void Put(std::string_view key, boost::json::value value);
  void Counted(bool any) { counted_ = counted_ || any; }
  bool counted() const { return counted_; }
  // The text, or the JSON object serialized.
  std::string Take();

 private:
  const bool json_;
  bool counted_ = false;
  std::ostringstream text_;
  boost::json::object tables_;
};

void DumpRead(TableSink& out, scheduler::Scheduler* workers, const SlotService& slots);
void DumpWrite(TableSink& out, scheduler::Scheduler* workers, const SlotService& slots);
void DumpSlot(TableSink& out, scheduler::Scheduler* workers, const SlotService& slots);
void DumpSlot(TableSink& out, scheduler::Scheduler* workers, const SlotService& slots, int slot_sn);
void DumpLatency(TableSink& out, scheduler::Scheduler* workers, const SlotService& slots);
void DumpWorkers(TableSink& out, scheduler::Scheduler* workers);

std::ostream& DumpRead(std::ostream& os, scheduler::Scheduler* workers, const SlotService& slots);
std::ostream& DumpWrite(std::ostream& os, scheduler::Scheduler* workers, const SlotService& slots);
// All slots combined.
std::ostream& DumpSlot(std::ostream& os, scheduler::Scheduler* workers, const SlotService& slots);
// One slot; zero tables for a slot this server does not hold.
std::ostream& DumpSlot(std::ostream& os, scheduler::Scheduler* workers, const SlotService& slots, int slot_sn);
std::ostream& DumpLatency(std::ostream& os, scheduler::Scheduler* workers, const SlotService& slots);
std::ostream& DumpWorkers(std::ostream& os, scheduler::Scheduler* workers);
// The network library's global statistics.
std::ostream& DumpNetwork(std::ostream& os);
// The network statistics of one I/O worker.
std::ostream& DumpNetwork(std::ostream& os, scheduler::Scheduler* workers, int worker);
// Clears the latency points and latency averages of the workers that hold
// slots, and the read and write latency points of those slots; byte rates,
// busy time, read counters and the log's counters stay. Waits up to 5 s per
// worker.
void Reset(scheduler::Scheduler* workers, const SlotService& slots);

// Building blocks; `now` is the second of the performance clock the
// readings are taken at: they cover the last 120 seconds up to it, also
// while the clock (which starts with the process) is younger than that.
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
