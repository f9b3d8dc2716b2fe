/*
 * Turns performance counters into console tables or a JSON object. A dump first gathers what the
 * I/O workers hold, through the walks and collections, into storage of its own, then builds rows
 * and hands them to a TableSink. Where closures merge directly, they share a locked accumulator
 * that the calling thread closes before it reads the value. The overloads taking a stream run the
 * sink form and write out its text. Results of the collections are not examined, so a dump shows
 * whatever arrived in time. Resetting goes the other way: closures are posted to the workers and
 * clear the points there.
 */
#include "kv/quarnode/perf_report/dump.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/console/format_print.h"
#include "common/mutex.h"
#include "common/synchronize.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/perf_report/collection.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/wal/wal.h"

namespace zelbo::tolm::kv::qn::perf {

namespace {

// How long a walk waits for a busy worker before it passes it over: the
// collections' limit (5 s unless changed).
uint32_t WalkLimitMs() { return static_cast<uint32_t>(CollectWait().count()); }
// The window of the latency counters built in this code, in seconds; Read describes the same span.
constexpr int kReaderWindow = 120;

// The console's table form: two decimals for doubles.
const common::util::FormatPrintOptions& TableOptions() {
  // Built on first use and shared by later calls; the language makes this initialisation safe
  // between threads.
  static const common::util::FormatPrintOptions options;
  return options;
}

// The text of a dump written through a sink onto `os`.
template <typename Fn>
std::ostream& AsText(std::ostream& os, Fn fn) {
  // The dump is complete before the first character reaches the stream. Returning the stream lets
  // callers append std::flush.
  TableSink out;
  fn(out);
  return os << out.Take();
}

// Percent of part in total, held as single precision as the tables show it.
double Percent(long part, double total) {
  // Without this, an empty total would divide zero by zero. Otherwise 1 of 3 becomes about
  // 33.33333 in single precision, and the table prints 33.33.
  if (total <= 0) return 0;
  return static_cast<double>(static_cast<float>(static_cast<double>(part) / total * 100));
}

struct AverageReading {
  int number = 0;
  long sum = 0;
  long average = 0;
  long maximum = 0;
};

// The last 120 s up to `now`, at any age of the clock.
AverageReading Read(const AverageCounter<long>& c, int64_t now) {
  AverageReading r;
  r.number = c.count().RecentSum(now);
  r.sum = c.sum().RecentSum(now);
  // Integer division: 10 ns over 3 requests gives 3. No request gives 0 rather than a division by
  // zero.
  r.average = r.number >= 1 ? r.sum / r.number : 0;
  r.maximum = c.max().RecentMax(now);
  return r;
}

// Rows of the points at positions 0 .. while first + 1 + k < last; true
// when any point counted a completed request.
bool AppendLatencyRows(boost::json::array* rows, const common::PerfLogger& logger,
                       std::span<const std::string_view> names) {
  bool counted = false;
  // The bound leaves out the last position: with ids from 0 to a last_id of 6, k runs from 0 to 4
  // and five rows come out.
  for (int k = 0; logger.first_id() + 1 + k < logger.last_id(); ++k) {
    const common::PerfPoint* point = logger.Point(logger.first_id() + k);
    if (point == nullptr) break;
    common::PerfStat stat;
    point->GetPerfStat(stat);
    // Points beyond the given names still get a row, with an empty name, so a short list of names
    // does not hide data.
    const std::string_view name = static_cast<size_t>(k) < names.size() ? names[static_cast<size_t>(k)] : "";
    rows->push_back(ToJSON(name, stat));
    counted = counted || stat.count_out > 0;
  }
  return counted;
}

void AppendPointRow(boost::json::array* rows, const common::PerfLogger& logger, int position, std::string_view name) {
  // The position counts from the logger's first id, which need not be 0. A point that does not
  // exist adds no row.
  const common::PerfPoint* point = logger.Point(logger.first_id() + position);
  if (point == nullptr) return;
  common::PerfStat stat;
  point->GetPerfStat(stat);
  rows->push_back(ToJSON(name, stat));
}

void SlotRead(TableSink& out, const common::PerfLogger& read_logger) {
  static constexpr std::string_view kNames[] = {kReadPointNames[0], kReadPointNames[1], kReadPointNames[2],
                                                kReadPointNames[3], kReadPointNames[4]};
  out.Text(" Read Performance | Latencies (ns):\n");
  boost::json::array rows;
  out.Counted(AppendLatencyRows(&rows, read_logger, kNames));
  out.Table("read_latency_ns", rows);
}

void SlotWrite(TableSink& out, const common::PerfLogger& write_logger, const common::PerfLogger& wal_logger) {
  static constexpr std::string_view kNames[] = {kWritePointNames[0], kWritePointNames[1], kWritePointNames[2],
                                                kWritePointNames[3], kWritePointNames[4], kWritePointNames[5]};
  out.Text(" Write Performance | Latencies (ns):\n");
  boost::json::array rows;
  out.Counted(AppendLatencyRows(&rows, write_logger, kNames));
  // These two points live in the log's logger and not in the write logger. They are added after
  // Counted was told its answer, so they have no influence on it.
  AppendPointRow(&rows, wal_logger, wal::kPointChunkRtt, " chunk rtt");
  AppendPointRow(&rows, wal_logger, wal::kPointChunkApi, " chunk api");
  out.Table("write_latency_ns", rows);
}

uint64_t Inflight(const common::PerfLogger& logger, int position) {
  const common::PerfPoint* p = logger.Point(logger.first_id() + position);
  if (p == nullptr) return 0;
  // Requests begun and not yet finished: 7 in and 5 out give 2. The comparison matters because the
  // counts are unsigned, and 5 in with 7 out would wrap to a huge number instead of 0.
  return p->count_in > p->count_out ? p->count_in - p->count_out : 0;
}

// Adds b into a field by field. A counter added to ThreadCounters has to be listed here too, or it
// will be missing from the TOTAL row of DumpWorkers.
void MergeThreadCounters(ThreadCounters* a, const ThreadCounters& b) {
  a->logger_.Merge(b.logger_);
  a->network_completion_time_.Merge(b.network_completion_time_);
  a->chunk_completion_time_.Merge(b.chunk_completion_time_);
  a->consume_time_.Merge(b.consume_time_);
  a->response_time_.Merge(b.response_time_);
  a->write_latency_.Merge(b.write_latency_);
  a->read_latency_.Merge(b.read_latency_);
  a->busy_time_.Merge(b.busy_time_);
  a->write_bytes_.Merge(b.write_bytes_);
  a->read_bytes_.Merge(b.read_bytes_);
}

// Clears the logger and the latency windows of one thread. Busy time and the read and written
// bytes are left running, so the workers' table keeps its throughput after a reset.
void ResetLatencies(ThreadCounters* c) {
  c->logger_.ResetPoints();
  c->network_completion_time_.Reset();
  c->chunk_completion_time_.Reset();
  c->consume_time_.Reset();
  c->response_time_.Reset();
  c->write_latency_.Reset();
  c->read_latency_.Reset();
}

// Whatever a walk's closures merge into, with the flag that tells a closure
// still running after the console gave up to leave it alone.
template <typename T>
struct Accumulator {
  // Closures take this on the workers and GiveUp takes it on the calling thread, so a merge is
  // either complete before the flag is set or does not happen.
  common::Mutex mu;
  // Goes from false to true once. A closure must test it under the lock before it touches the
  // value.
  bool gave_up GUARDED_BY(mu) = false;
  T value GUARDED_BY(mu);
};

// The console stops waiting: no closure merges after this, and the value is
// the caller's from then on.
template <typename T>
T& GiveUp(Accumulator<T>& acc) {
  // The reference is used after the lock is gone. That works because closures see the flag and
  // turn away, and it holds as long as the accumulator itself is kept alive by the caller.
  common::MutexLock l(acc.mu);
  acc.gave_up = true;
  return acc.value;
}

}  // namespace

// Adds one client's latencies and counts which groups had a sample. Zero in a group's leading
// field means no sample: workers with 300 and 0 give a sum of 300 and a count of 1, so the average
// stays 300 instead of falling to 150. The other fields of such a group are passed over with it.
ChunkStats& ChunkStats::operator+=(const store::cc::ChunkClientLatencies& l) {
  // Adding the object's own latencies would double the sums while they are being read, so it does
  // nothing.
  if (&l == &latencies) return *this;
  store::cc::ChunkClientLatencies& s = latencies;
  if (l.send_read_req_lat != 0) {
    s.create_read_req_lat += l.create_read_req_lat;
    s.send_read_req_lat += l.send_read_req_lat;
    s.max_shard_read_reply_lat += l.max_shard_read_reply_lat;
    ++read_count;
  }
  if (l.send_append_req_lat != 0) {
    s.create_append_req_lat += l.create_append_req_lat;
    s.send_append_req_lat += l.send_append_req_lat;
    s.max_shard_append_reply_lat += l.max_shard_append_reply_lat;
    ++write_count;
  }
  if (l.encode_lat != 0) {
    s.encode_lat += l.encode_lat;
    s.ec_encode_lat += l.ec_encode_lat;
    ++encode_count;
  }
  if (l.decode_lat != 0) {
    s.decode_lat += l.decode_lat;
    s.ec_decode_lat += l.ec_decode_lat;
    ++decode_count;
  }
  if (l.new_req_lat != 0) {
    s.new_req_lat += l.new_req_lat;
    ++new_req_count;
  }
  if (l.wait_in_complete_queue_lat != 0) {
    s.wait_in_complete_queue_lat += l.wait_in_complete_queue_lat;
    ++wait_cq_count;
  }
  return *this;
}

// Turns the sums into averages in place: 300 and 500 with a count of 2 become 400. Clearing each
// count makes a second call harmless and the test for zero avoids the division. Call it after the
// last addition, since a later one would add a sample to an average.
void ChunkStats::Stat() {
  store::cc::ChunkClientLatencies& s = latencies;
  if (read_count != 0) {
    s.create_read_req_lat /= read_count;
    s.send_read_req_lat /= read_count;
    s.max_shard_read_reply_lat /= read_count;
    read_count = 0;
  }
  if (write_count != 0) {
    s.create_append_req_lat /= write_count;
    s.send_append_req_lat /= write_count;
    s.max_shard_append_reply_lat /= write_count;
    write_count = 0;
  }
  if (encode_count != 0) {
    s.encode_lat /= encode_count;
    s.ec_encode_lat /= encode_count;
    encode_count = 0;
  }
  if (decode_count != 0) {
    s.decode_lat /= decode_count;
    s.ec_decode_lat /= decode_count;
    decode_count = 0;
  }
  if (new_req_count != 0) {
    s.new_req_lat /= new_req_count;
    new_req_count = 0;
  }
  if (wait_cq_count != 0) {
    s.wait_in_complete_queue_lat /= wait_cq_count;
    wait_cq_count = 0;
  }
}

void TableSink::Text(std::string_view text) {
  // Headings and blank lines belong to the console form; in JSON the key of a table takes their
  // place.
  if (!json_) text_ << text;
}

void TableSink::Table(std::string_view key, const boost::json::array& rows) {
  if (json_) {
    // Assigning by key means that a second table with the same key replaces the first. Text output
    // ignores the key and simply prints the tables in order.
    tables_[key] = rows;
  } else {
    common::util::FormatPrint(text_, "table", rows, TableOptions());
  }
}

void TableSink::Table(std::string_view key, const boost::json::object& row) {
  if (json_) {
    tables_[key] = row;
  } else {
    common::util::FormatPrint(text_, "table", row, TableOptions());
  }
}

void TableSink::Put(std::string_view key, boost::json::value value) {
  // For values that the console form already tells in its headings, such as the slot or the
  // window, so text output drops them.
  if (json_) tables_[key] = std::move(value);
}

std::string TableSink::Take() {
  if (json_) return boost::json::serialize(tables_);
  // Moves the text out, so a sink in text form is to be taken once, at the end.
  return std::move(text_).str();
}

std::ostream& DumpPerfLogger(std::ostream& os, const common::PerfLogger& logger,
                             std::span<const std::string_view> names) {
  return AsText(os, [&](TableSink& out) {
    boost::json::array rows;
    // Whether anything was counted is of no interest here: the sink ends with this call.
    AppendLatencyRows(&rows, logger, names);
    out.Table("latency_ns", rows);
  });
}

std::ostream& DumpSlotRead(std::ostream& os, const common::PerfLogger& read_logger) {
  return AsText(os, [&](TableSink& out) { SlotRead(out, read_logger); });
}

std::ostream& DumpSlotWrite(std::ostream& os, const common::PerfLogger& write_logger,
                            const common::PerfLogger& wal_logger) {
  return AsText(os, [&](TableSink& out) { SlotWrite(out, write_logger, wal_logger); });
}

namespace {

void SlotInflights(TableSink& out, const SlotCounters& c) {
  // The chunk writes are taken from the log's logger, the log writes from the slot's write logger.
  const std::pair<std::string_view, uint64_t> counts[] = {
      {"read db", Inflight(c.read_logger, kReadPointDb)},
      {"read chunk", Inflight(c.read_logger, kReadPointChunkRtt)},
      {"write wal", Inflight(c.write_logger, kWritePointWal)},
      {"write chunk", Inflight(c.wal.perf_logger, wal::kPointChunkRtt)},
  };
  boost::json::array rows;
  for (const auto& [name, n] : counts) rows.push_back(boost::json::object{{"name", name}, {"inflights", n}});
  out.Text(" Inflights:\n");
  out.Table("inflights", rows);
}

void SlotCountersTables(TableSink& out, const SlotCounters* counters) {
  // Null counters leave the output empty, without headings.
  if (counters == nullptr) return;
  SlotRead(out, counters->read_logger);
  out.Text("\n");
  SlotWrite(out, counters->write_logger, counters->wal.perf_logger);
  out.Text("\n");
  SlotInflights(out, *counters);
}

void SlotReadCache(TableSink& out, const ReadCounters& c, int64_t now) {
  const long b = c.buffer_hits.RecentSum(now);
  const long h = c.cache_hits.RecentSum(now);
  const long m = c.cache_misses.RecentSum(now);
  // The three results make up the whole: 60, 30 and 10 lookups give 60, 30 and 10 percent. All are
  // read at the same second, so their windows cover the same span.
  const double t = static_cast<double>(b + h + m);
  boost::json::array rows;
  for (const auto& [name, n] :
       {std::pair<const char*, long>{"buffer hints", b}, {"cache hints", h}, {"cache misses", m}}) {
    rows.push_back(
        boost::json::object{{"name", name}, {"count", static_cast<int64_t>(n)}, {"percent %", Percent(n, t)}});
  }
  out.Counted(t > 0);
  out.Text(" Read Performance | Index Cache hints:\n");
  out.Table("index_cache", rows);
}

void SlotDirectRead(TableSink& out, const ReadCounters& c, int64_t now) {
  const AverageReading n = Read(c.normal_read, now);
  const AverageReading d = Read(c.direct_read, now);
  // The shares are shares of bytes, not of requests. Ten normal reads of 4096 bytes and one direct
  // read of 122880 bytes give 25 and 75 percent. Adding as double avoids overflow in the sum of
  // the two totals.
  const double t = static_cast<double>(n.sum) + static_cast<double>(d.sum);
  boost::json::array rows;
  for (const auto& [name, r] : {std::pair<const char*, AverageReading>{"normal read", n}, {"direct read", d}}) {
    rows.push_back(boost::json::object{{"name", name},
                                       {"io", r.number},
                                       {"total bytes", static_cast<int64_t>(r.sum)},
                                       {"percent %", Percent(r.sum, t)},
                                       {"average bytes", static_cast<int64_t>(r.average)},
                                       {"maximum bytes", static_cast<int64_t>(r.maximum)}});
  }
  out.Counted(n.number + d.number > 0);
  out.Text(" Read Performance | Direct Read:\n");
  out.Table("read_sizes", rows);
}

void SlotWAL(TableSink& out, const wal::Counters& c) {
  out.Text(" Write Performance | WAL Latencies (ns):\n");
  boost::json::array rows;
  out.Counted(AppendLatencyRows(&rows, c.perf_logger, wal::kWALPointNames));
  out.Table("wal_latency_ns", rows);
  out.Text("\n Write Performance | WAL Batch Bytes:\n");
  // Every append since the counters started (a report cycle resets them):
  // read at second 0.
  const int appends = c.appends.WindowSum(0);
  const long bytes = c.append_bytes.WindowSum(0);
  // Four appends with 10000 bytes together give an average of 2500, and no appends give 0. There
  // is one row only, so it goes out as an object and not as an array.
  boost::json::object batch{{"average bytes", static_cast<int64_t>(appends >= 1 ? bytes / appends : 0)},
                            {"maximum bytes", static_cast<int64_t>(c.largest_append.WindowMax(0))}};
  out.Table("wal_batch_bytes", batch);
}

// The array must follow the order of kWorkerLatencyNames, since names and counters are matched by
// index alone. A null entry still gets its row, read from an empty counter.
void WorkerLatency(TableSink& out, const LatencyCounter* const (&rows)[7]) {
  boost::json::array table;
  const LatencyCounter empty(kReaderWindow);
  // Read once, so that the rows of one table end at the same second.
  const int64_t now = NowSecond();
  for (size_t i = 0; i < std::size(kWorkerLatencyNames); ++i) {
    const LatencyCounter& c = rows[i] != nullptr ? *rows[i] : empty;
    const AverageReading r = Read(c, now);
    table.push_back(boost::json::object{{"name", kWorkerLatencyNames[i]},
                                        {"average", static_cast<int64_t>(r.average)},
                                        {"maximum", static_cast<int64_t>(r.maximum)},
                                        {"iops", static_cast<int>(c.count().RecentPerSecond(now))},
                                        {"total", r.number}});
  }
  out.Text("[Worker Latency (ns)]:\n");
  out.Table("worker_latency_ns", table);
}

}  // namespace

std::ostream& DumpSlotInflights(std::ostream& os, const SlotCounters& c) {
  return AsText(os, [&](TableSink& out) { SlotInflights(out, c); });
}

std::ostream& DumpSlotCounters(std::ostream& os, const SlotCounters* counters) {
  return AsText(os, [&](TableSink& out) { SlotCountersTables(out, counters); }) << std::flush;
}

std::ostream& DumpSlotReadCache(std::ostream& os, const ReadCounters& c, int64_t now) {
  return AsText(os, [&](TableSink& out) { SlotReadCache(out, c, now); });
}

std::ostream& DumpSlotDirectRead(std::ostream& os, const ReadCounters& c, int64_t now) {
  return AsText(os, [&](TableSink& out) { SlotDirectRead(out, c, now); });
}

std::ostream& DumpSlotWAL(std::ostream& os, const wal::Counters& c) {
  return AsText(os, [&](TableSink& out) { SlotWAL(out, c); });
}

std::ostream& DumpWorkerLatency(std::ostream& os, const LatencyCounter* const (&rows)[7]) {
  return AsText(os, [&](TableSink& out) { WorkerLatency(out, rows); }) << std::flush;
}

void DumpRead(TableSink& out, scheduler::Scheduler* workers, const SlotService& slots) {
  // Shared with the callback by value: a closure that is still queued when this function returns
  // keeps the accumulator alive instead of pointing into a dead stack frame.
  auto acc = std::make_shared<Accumulator<ReadCounters>>();
  IterateSlotsPerf(
      workers, slots,
      [acc](SlotCounters* c, int, bool) {
        common::MutexLock l(acc->mu);
        if (!acc->gave_up) acc->value.Merge(c->read_counters);
      },
      WalkLimitMs());
  auto& value = GiveUp(*acc);
  // The walk has returned and no closure writes any more.
  const int64_t now = NowSecond();
  SlotReadCache(out, value, now);
  out.Text("\n");
  SlotDirectRead(out, value, now);
}

void DumpWrite(TableSink& out, scheduler::Scheduler* workers, const SlotService& slots) {
  auto acc = std::make_shared<Accumulator<wal::Counters>>();
  IterateSlotsPerf(
      workers, slots,
      [acc](SlotCounters* c, int, bool first) {
        common::MutexLock l(acc->mu);
        if (acc->gave_up) return;
        // The first slot's counters are copied whole and the later ones merged into them. A field
        // added to wal::Counters would be copied from the first slot by itself, but needs its own
        // merge line below to include the others.
        if (first) {
          acc->value = c->wal;
        } else {
          acc->value.perf_logger.Merge(c->wal.perf_logger);
          acc->value.append_bytes.Merge(c->wal.append_bytes);
          acc->value.appends.Merge(c->wal.appends);
          acc->value.largest_append.Merge(c->wal.largest_append);
        }
      },
      WalkLimitMs());
  SlotWAL(out, GiveUp(*acc));
}

void DumpSlot(TableSink& out, scheduler::Scheduler* workers, const SlotService& slots) {
  // About 14 MiB of histograms: on the heap.
  auto counters = std::make_unique<SlotCounters>(0);
  GetSlotsPerf(workers, slots, counters.get());
  out.Text("[Slots Composite Performance]:\n");
  out.Put("slots", "all");
  SlotCountersTables(out, counters.get());
}

void DumpSlot(TableSink& out, scheduler::Scheduler* workers, const SlotService& slots, int slot_sn) {
  auto counters = std::make_unique<SlotCounters>(0);
  // For an unknown slot nothing is merged, and the tables are printed from the fresh counters.
  GetSlotPerf(workers, slots, slot_sn, counters.get());
  out.Text(fmt::format("[Slot {} Performance]:\n", slot_sn));
  out.Put("slots", slot_sn);
  SlotCountersTables(out, counters.get());
}

void DumpLatency(TableSink& out, scheduler::Scheduler* workers, const SlotService& slots) {
  auto counters = std::make_unique<SlotCounters>(0);
  // This is the first of two walks, slots and then workers, each with its own limit. With 5 s and
  // workers that stay busy, the dump can take about 10 s.
  GetSlotsPerf(workers, slots, counters.get());
  out.Text("[Slots Composite Performance]:\n\n");
  out.Put("slots", "all");
  SlotCountersTables(out, counters.get());
  out.Text("\n");

  // One counter per row; "net resp" and "resp" gather the same field.
  struct Rows {
    LatencyCounter by_row[7] = {LatencyCounter(kReaderWindow), LatencyCounter(kReaderWindow),
                                LatencyCounter(kReaderWindow), LatencyCounter(kReaderWindow),
                                LatencyCounter(kReaderWindow), LatencyCounter(kReaderWindow),
                                LatencyCounter(kReaderWindow)};
  };
  auto acc = std::make_shared<Accumulator<Rows>>();
  IterateWorkersPerf(
      workers,
      [acc](WorkerCounters& w, int, bool) {
        // A view without thread counters has nothing to add, so the lock is not taken for it.
        if (w.counters == nullptr) return;
        const ThreadCounters& t = *w.counters;
        common::MutexLock l(acc->mu);
        if (acc->gave_up) return;
        LatencyCounter* r = acc->value.by_row;
        // The index is the row's place in kWorkerLatencyNames; changing the order here would put
        // latencies under the wrong names.
        r[0].Merge(t.network_completion_time_);
        r[1].Merge(t.response_time_);
        r[2].Merge(t.chunk_completion_time_);
        r[3].Merge(t.consume_time_);
        r[4].Merge(t.response_time_);
        r[5].Merge(t.write_latency_);
        r[6].Merge(t.read_latency_);
      },
      WalkLimitMs());
  auto& value = GiveUp(*acc);
  // Pointers into the accumulator, which acc keeps alive to the end of the function.
  const LatencyCounter* const rows[7] = {&value.by_row[0], &value.by_row[1], &value.by_row[2], &value.by_row[3],
                                         &value.by_row[4], &value.by_row[5], &value.by_row[6]};
  WorkerLatency(out, rows);
}

void DumpWorkers(TableSink& out, scheduler::Scheduler* workers) {
  // Totals and finished rows are gathered together, because a worker's counters are to be read on
  // that worker. What is left for the calling thread are the two closing rows.
  struct WorkerPerfTotal {
    ThreadCounters total;
    ChunkStats chunk;
    boost::json::array worker_rows;
    boost::json::array chunk_rows;
  };
  auto acc = std::make_shared<Accumulator<WorkerPerfTotal>>();
  IterateWorkersPerf(
      workers,
      [acc](WorkerCounters& w, int, bool) {
        common::MutexLock l(acc->mu);
        if (acc->gave_up) return;
        WorkerPerfTotal& t = acc->value;
        if (w.counters != nullptr) {
          MergeThreadCounters(&t.total, *w.counters);
          // The row is made in the same visit as the merge. A worker that was passed over is
          // therefore missing from both the rows and the total, and the two agree.
          t.worker_rows.push_back(ToJSON(w.counters));
        }
        if (w.latencies != nullptr) {
          t.chunk += *w.latencies;
          t.chunk_rows.push_back(ToJSON(w.latencies));
        }
      },
      WalkLimitMs());
  auto& value = GiveUp(*acc);
  WorkerPerfTotal& t = value;
  t.worker_rows.push_back(ToJSON("TOTAL", t.total));
  // Has to come before the AVERAGE row, which would otherwise show sums.
  t.chunk.Stat();
  t.chunk_rows.push_back(ToJSON("AVERAGE", t.chunk.latencies));
  out.Text(fmt::format("[Workers Performance {}s. Units: us, MiB]:\n", t.total.busy_time_.Size()));
  out.Put("window_s", t.total.busy_time_.Size());
  out.Table("workers", t.worker_rows);
  out.Text("\n[Chunk Latency. Unit: ns]:\n");
  out.Table("chunk_latency_ns", t.chunk_rows);
}

std::ostream& DumpRead(std::ostream& os, scheduler::Scheduler* workers, const SlotService& slots) {
  return AsText(os, [&](TableSink& out) { DumpRead(out, workers, slots); });
}

std::ostream& DumpWrite(std::ostream& os, scheduler::Scheduler* workers, const SlotService& slots) {
  return AsText(os, [&](TableSink& out) { DumpWrite(out, workers, slots); });
}

std::ostream& DumpSlot(std::ostream& os, scheduler::Scheduler* workers, const SlotService& slots) {
  return AsText(os, [&](TableSink& out) { DumpSlot(out, workers, slots); }) << std::flush;
}

std::ostream& DumpSlot(std::ostream& os, scheduler::Scheduler* workers, const SlotService& slots, int slot_sn) {
  return AsText(os, [&](TableSink& out) { DumpSlot(out, workers, slots, slot_sn); }) << std::flush;
}

std::ostream& DumpLatency(std::ostream& os, scheduler::Scheduler* workers, const SlotService& slots) {
  return AsText(os, [&](TableSink& out) { DumpLatency(out, workers, slots); }) << std::flush;
}

std::ostream& DumpWorkers(std::ostream& os, scheduler::Scheduler* workers) {
  return AsText(os, [workers](TableSink& out) { DumpWorkers(out, workers); });
}

std::ostream& DumpNetwork(std::ostream& os) {
  std::string text;
  CollectNetwork(&text);
  // The heading is printed whatever the collection returned.
  return os << fmt::format("[Network Performance]:\n{}\n{}\n", std::string(110, '-'), text);
}

std::ostream& DumpNetwork(std::ostream& os, scheduler::Scheduler* workers, int worker) {
  std::string text;
  CollectNetwork(workers, worker, &text);
  return os << fmt::format("[Network Performance worker {}]:\n{}\n{}\n", worker, std::string(110, '-'), text);
}

void Reset(scheduler::Scheduler* workers, const SlotService& slots) {
  std::vector<std::pair<int, size_t>> pairs;
  slots.ListSlotWorker(&pairs);
  std::map<size_t, std::vector<int>> by_worker;
  // One closure per worker is enough for its slots: the pairs (7, 2), (3, 0) and (5, 2) become 0:
  // {3} and 2: {7, 5}. Workers without a listed slot do not appear here and are not posted to.
  for (const auto& [sn, worker] : pairs) by_worker[worker].push_back(sn);

  scheduler::Scheduler* s = workers;
  // With no running scheduler there is nobody to run the closures, so nothing is reset.
  if (s == nullptr || !s->started()) return;
  std::vector<std::shared_ptr<common::Synchronize<int>>> posted;
  // A closure may run after the wait gave up: it reaches a shared service
  // only while the service lives.
  const std::weak_ptr<const SlotService> shared = slots.weak_from_this();
  // A service that no shared_ptr owns gives an expired weak pointer from the start, and then the
  // plain pointer is used. Its owner must keep it alive until the posted closures have run.
  const SlotService* unshared = shared.expired() ? &slots : nullptr;
  for (auto& [worker, sns] : by_worker) {
    auto sync = std::make_shared<common::Synchronize<int>>();
    // The list is moved into the closure, which leaves the map's entry empty; the map is not read
    // again. The answer is shared, so it outlives this function if the closure runs late.
    const bool ok = s->Schedule(worker, __FILE__, __LINE__, [shared, unshared, sns = std::move(sns), sync] {
      // Asks for the counters of the running thread, so this has to happen inside the closure and
      // not on the calling thread.
      if (ThreadCounters* c = ThreadCounters::GetTlCounter()) ResetLatencies(c);
      // Holds the service for the whole loop, so it cannot be destroyed between two slots.
      std::shared_ptr<const SlotService> keep = shared.lock();
      const SlotService* service = keep ? keep.get() : unshared;
      // If the service is gone, the list is empty, but the closure still answers below and the
      // caller does not wait out its limit.
      for (int sn : service != nullptr ? sns : std::vector<int>{}) {
        std::shared_ptr<Slot> slot;
        // The slot may have been removed since the listing, or have no counters; the others are
        // still reset.
        if (service->GetSlot(sn, &slot) != 0 || !slot->counters) continue;
        // Clears the slot's read and write points. The log's counters and the read counters are
        // left as they are.
        slot->counters->read_logger.ResetPoints();
        slot->counters->write_logger.ResetPoints();
      }
      // Comes last, so that an answer means this worker's resets are done.
      sync->SetValue(0);
    });
    // A refused post never answers: nothing to wait for.
    if (ok) posted.push_back(std::move(sync));
  }
  // Everything is posted before the first wait, so the workers reset side by side. The limit
  // applies to each wait separately: three workers that do not answer within 5 s hold the caller
  // for about 15 s.
  for (auto& sync : posted) {
    if (std::get<1>(sync->WaitForValue(CollectWait()))) sync->Stop();
  }
}

}  // namespace zelbo::tolm::kv::qn::perf
