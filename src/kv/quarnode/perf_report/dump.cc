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
constexpr int kReaderWindow = 120;

// The console's table form: two decimals for doubles.
const common::util::FormatPrintOptions& TableOptions() {
  static const common::util::FormatPrintOptions options;
  return options;
}

void PrintTable(std::ostream& os, const boost::json::array& rows) {
  common::util::FormatPrint(os, "table", rows, TableOptions());
}

// Percent of part in total, held as single precision as the tables show it.
double Percent(long part, double total) {
  if (total <= 0) return 0;
  return static_cast<double>(static_cast<float>(static_cast<double>(part) / total * 100));
}

struct AverageReading {
  int number = 0;
  long sum = 0;
  long average = 0;
  long maximum = 0;
};

AverageReading Read(const AverageCounter<long>& c, int64_t now) {
  AverageReading r;
  r.number = c.count().WindowSum(now);
  r.sum = c.sum().WindowSum(now);
  r.average = r.number >= 1 ? r.sum / r.number : 0;
  r.maximum = c.max().WindowMax(now);
  return r;
}

// Rows of the points at positions 0 .. while first + 1 + k < last.
void AppendLatencyRows(boost::json::array* rows, const common::PerfLogger& logger,
                       std::span<const std::string_view> names) {
  for (int k = 0; logger.first_id() + 1 + k < logger.last_id(); ++k) {
    const common::PerfPoint* point = logger.Point(logger.first_id() + k);
    if (point == nullptr) break;
    common::PerfStat stat;
    point->GetPerfStat(stat);
    const std::string_view name = static_cast<size_t>(k) < names.size() ? names[static_cast<size_t>(k)] : "";
    rows->push_back(ToJSON(name, stat));
  }
}

void AppendPointRow(boost::json::array* rows, const common::PerfLogger& logger, int position, std::string_view name) {
  const common::PerfPoint* point = logger.Point(logger.first_id() + position);
  if (point == nullptr) return;
  common::PerfStat stat;
  point->GetPerfStat(stat);
  rows->push_back(ToJSON(name, stat));
}

uint64_t Inflight(const common::PerfLogger& logger, int position) {
  const common::PerfPoint* p = logger.Point(logger.first_id() + position);
  if (p == nullptr) return 0;
  return p->count_in > p->count_out ? p->count_in - p->count_out : 0;
}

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
  common::Mutex mu;
  bool gave_up GUARDED_BY(mu) = false;
  T value GUARDED_BY(mu);
};

// The console stops waiting: no closure merges after this, and the value is
// the caller's from then on.
template <typename T>
T& GiveUp(Accumulator<T>& acc) {
  common::MutexLock l(acc.mu);
  acc.gave_up = true;
  return acc.value;
}

}  // namespace

ChunkStats& ChunkStats::operator+=(const store::cc::ChunkClientLatencies& l) {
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

std::ostream& DumpPerfLogger(std::ostream& os, const common::PerfLogger& logger,
                             std::span<const std::string_view> names) {
  boost::json::array rows;
  AppendLatencyRows(&rows, logger, names);
  PrintTable(os, rows);
  return os;
}

std::ostream& DumpSlotRead(std::ostream& os, const common::PerfLogger& read_logger) {
  static constexpr std::string_view kNames[] = {kReadPointNames[0], kReadPointNames[1], kReadPointNames[2],
                                                kReadPointNames[3], kReadPointNames[4]};
  os << " Read Performance | Latencies (ns):\n";
  return DumpPerfLogger(os, read_logger, kNames);
}

std::ostream& DumpSlotWrite(std::ostream& os, const common::PerfLogger& write_logger,
                            const common::PerfLogger& wal_logger) {
  static constexpr std::string_view kNames[] = {kWritePointNames[0], kWritePointNames[1], kWritePointNames[2],
                                                kWritePointNames[3], kWritePointNames[4], kWritePointNames[5]};
  os << " Write Performance | Latencies (ns):\n";
  boost::json::array rows;
  AppendLatencyRows(&rows, write_logger, kNames);
  AppendPointRow(&rows, wal_logger, wal::kPointChunkRtt, " chunk rtt");
  AppendPointRow(&rows, wal_logger, wal::kPointChunkApi, " chunk api");
  PrintTable(os, rows);
  return os;
}

std::ostream& DumpSlotInflights(std::ostream& os, const SlotCounters& c) {
  const std::pair<std::string_view, uint64_t> counts[] = {
      {"read db", Inflight(c.read_logger, kReadPointDb)},
      {"read chunk", Inflight(c.read_logger, kReadPointChunkRtt)},
      {"write wal", Inflight(c.write_logger, kWritePointWal)},
      {"write chunk", Inflight(c.wal.perf_logger, wal::kPointChunkRtt)},
  };
  boost::json::array rows;
  for (const auto& [name, n] : counts) rows.push_back(boost::json::object{{"name", name}, {"inflights", n}});
  os << " Inflights:\n";
  PrintTable(os, rows);
  return os;
}

std::ostream& DumpSlotCounters(std::ostream& os, const SlotCounters* counters) {
  if (counters != nullptr) {
    DumpSlotRead(os, counters->read_logger);
    os << '\n';
    DumpSlotWrite(os, counters->write_logger, counters->wal.perf_logger);
    os << '\n';
    DumpSlotInflights(os, *counters);
  }
  return os << std::flush;
}

std::ostream& DumpSlotReadCache(std::ostream& os, const ReadCounters& c, int64_t now) {
  const long b = c.buffer_hits.WindowSum(now);
  const long h = c.cache_hits.WindowSum(now);
  const long m = c.cache_misses.WindowSum(now);
  const double t = static_cast<double>(b + h + m);
  boost::json::array rows;
  for (const auto& [name, n] :
       {std::pair<const char*, long>{"buffer hints", b}, {"cache hints", h}, {"cache misses", m}}) {
    rows.push_back(
        boost::json::object{{"name", name}, {"count", static_cast<int64_t>(n)}, {"percent %", Percent(n, t)}});
  }
  os << " Read Performance | Index Cache hints:\n";
  PrintTable(os, rows);
  return os;
}

std::ostream& DumpSlotDirectRead(std::ostream& os, const ReadCounters& c, int64_t now) {
  const AverageReading n = Read(c.normal_read, now);
  const AverageReading d = Read(c.direct_read, now);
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
  os << " Read Performance | Direct Read:\n";
  PrintTable(os, rows);
  return os;
}

std::ostream& DumpSlotWAL(std::ostream& os, const wal::Counters& c) {
  os << " Write Performance | WAL Latencies (ns):\n";
  DumpPerfLogger(os, c.perf_logger, wal::kWALPointNames);
  os << "\n Write Performance | WAL Batch Bytes:\n";
  // Every append ever counted: read at second 0.
  const int appends = c.appends.WindowSum(0);
  const long bytes = c.append_bytes.WindowSum(0);
  boost::json::object batch{{"average bytes", static_cast<int64_t>(appends >= 1 ? bytes / appends : 0)},
                            {"maximum bytes", static_cast<int64_t>(c.largest_append.WindowMax(0))}};
  common::util::FormatPrint(os, "table", batch, TableOptions());
  return os;
}

std::ostream& DumpWorkerLatency(std::ostream& os, const LatencyCounter* const (&rows)[7]) {
  boost::json::array table;
  const LatencyCounter empty(kReaderWindow);
  for (size_t i = 0; i < std::size(kWorkerLatencyNames); ++i) {
    const LatencyCounter& c = rows[i] != nullptr ? *rows[i] : empty;
    const AverageReading r = Read(c, 0);
    table.push_back(boost::json::object{{"name", kWorkerLatencyNames[i]},
                                        {"average", static_cast<int64_t>(r.average)},
                                        {"maximum", static_cast<int64_t>(r.maximum)},
                                        {"iops", static_cast<int>(c.count().PerSecond(0))},
                                        {"total", r.number}});
  }
  os << "[Worker Latency (ns)]:\n";
  PrintTable(os, table);
  return os << std::flush;
}

std::ostream& DumpRead(std::ostream& os, const SlotService& slots) {
  auto acc = std::make_shared<Accumulator<ReadCounters>>();
  IterateSlotsPerf(
      slots,
      [acc](SlotCounters* c, int, bool) {
        common::MutexLock l(acc->mu);
        if (!acc->gave_up) acc->value.Merge(c->read_counters);
      },
      WalkLimitMs());
  auto& value = GiveUp(*acc);
  // The walk has returned and no closure writes any more.
  const int64_t now = NowSecond();
  DumpSlotReadCache(os, value, now);
  os << '\n';
  return DumpSlotDirectRead(os, value, now);
}

std::ostream& DumpWrite(std::ostream& os, const SlotService& slots) {
  auto acc = std::make_shared<Accumulator<wal::Counters>>();
  IterateSlotsPerf(
      slots,
      [acc](SlotCounters* c, int, bool first) {
        common::MutexLock l(acc->mu);
        if (acc->gave_up) return;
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
  auto& value = GiveUp(*acc);
  return DumpSlotWAL(os, value);
}

std::ostream& DumpSlot(std::ostream& os, const SlotService& slots) {
  // About 14 MiB of histograms: on the heap.
  auto counters = std::make_unique<SlotCounters>(0);
  GetSlotsPerf(slots, counters.get());
  os << "[Slots Composite Performance]:\n";
  return DumpSlotCounters(os, counters.get());
}

std::ostream& DumpSlot(std::ostream& os, const SlotService& slots, int slot_sn) {
  auto counters = std::make_unique<SlotCounters>(0);
  GetSlotPerf(slots, slot_sn, counters.get());
  os << "[Slot " << slot_sn << " Performance]:\n";
  return DumpSlotCounters(os, counters.get());
}

std::ostream& DumpLatency(std::ostream& os, const SlotService& slots) {
  auto counters = std::make_unique<SlotCounters>(0);
  GetSlotsPerf(slots, counters.get());
  os << "[Slots Composite Performance]:\n\n";
  DumpSlotCounters(os, counters.get());
  os << '\n';

  // One counter per row; "net resp" and "resp" gather the same field.
  struct Rows {
    LatencyCounter by_row[7] = {LatencyCounter(kReaderWindow), LatencyCounter(kReaderWindow),
                                LatencyCounter(kReaderWindow), LatencyCounter(kReaderWindow),
                                LatencyCounter(kReaderWindow), LatencyCounter(kReaderWindow),
                                LatencyCounter(kReaderWindow)};
  };
  auto acc = std::make_shared<Accumulator<Rows>>();
  IterateWorkersPerf(
      [acc](WorkerCounters& w, int, bool) {
        if (w.counters == nullptr) return;
        const ThreadCounters& t = *w.counters;
        common::MutexLock l(acc->mu);
        if (acc->gave_up) return;
        LatencyCounter* r = acc->value.by_row;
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
  const LatencyCounter* const rows[7] = {&value.by_row[0], &value.by_row[1], &value.by_row[2], &value.by_row[3],
                                         &value.by_row[4], &value.by_row[5], &value.by_row[6]};
  return DumpWorkerLatency(os, rows);
}

std::ostream& DumpWorkers(std::ostream& os) {
  struct WorkerPerfTotal {
    ThreadCounters total;
    ChunkStats chunk;
    boost::json::array worker_rows;
    boost::json::array chunk_rows;
  };
  auto acc = std::make_shared<Accumulator<WorkerPerfTotal>>();
  IterateWorkersPerf(
      [acc](WorkerCounters& w, int, bool) {
        common::MutexLock l(acc->mu);
        if (acc->gave_up) return;
        WorkerPerfTotal& t = acc->value;
        if (w.counters != nullptr) {
          MergeThreadCounters(&t.total, *w.counters);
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
  t.chunk.Stat();
  t.chunk_rows.push_back(ToJSON("AVERAGE", t.chunk.latencies));
  os << fmt::format("[Workers Performance {}s. Units: us, MiB]:\n", t.total.busy_time_.Size());
  PrintTable(os, t.worker_rows);
  os << "\n[Chunk Latency. Unit: ns]:\n";
  PrintTable(os, t.chunk_rows);
  return os;
}

std::ostream& DumpNetwork(std::ostream& os) {
  std::string text;
  CollectNetwork(&text);
  return os << fmt::format("[Network Performance]:\n{}\n{}\n", std::string(110, '-'), text);
}

std::ostream& DumpNetwork(std::ostream& os, int worker) {
  std::string text;
  CollectNetwork(worker, &text);
  return os << fmt::format("[Network Performance worker {}]:\n{}\n{}\n", worker, std::string(110, '-'), text);
}

void Reset(const SlotService& slots) {
  std::vector<std::pair<int, size_t>> pairs;
  slots.ListSlotWorker(&pairs);
  std::map<size_t, std::vector<int>> by_worker;
  for (const auto& [sn, worker] : pairs) by_worker[worker].push_back(sn);

  scheduler::Scheduler* s = scheduler::GetScheduler();
  if (s == nullptr || !s->started()) return;
  std::vector<std::shared_ptr<common::Synchronize<int>>> posted;
  // A closure may run after the wait gave up: it reaches a shared service
  // only while the service lives.
  const std::weak_ptr<const SlotService> shared = slots.weak_from_this();
  const SlotService* unshared = shared.expired() ? &slots : nullptr;
  for (auto& [worker, sns] : by_worker) {
    auto sync = std::make_shared<common::Synchronize<int>>();
    const bool ok = s->Schedule(worker, __FILE__, __LINE__, [shared, unshared, sns = std::move(sns), sync] {
      if (ThreadCounters* c = ThreadCounters::GetTlCounter()) ResetLatencies(c);
      std::shared_ptr<const SlotService> keep = shared.lock();
      const SlotService* service = keep ? keep.get() : unshared;
      for (int sn : service != nullptr ? sns : std::vector<int>{}) {
        std::shared_ptr<Slot> slot;
        if (service->GetSlot(sn, &slot) != 0 || !slot->counters) continue;
        slot->counters->read_logger.ResetPoints();
        slot->counters->write_logger.ResetPoints();
      }
      sync->SetValue(0);
    });
    // A refused post never answers: nothing to wait for.
    if (ok) posted.push_back(std::move(sync));
  }
  for (auto& sync : posted) {
    if (std::get<1>(sync->WaitForValue(CollectWait()))) sync->Stop();
  }
}

}  // namespace zelbo::tolm::kv::qn::perf
