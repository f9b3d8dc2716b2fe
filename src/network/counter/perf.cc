/*
 * Holds a thread's latency points and renders them as a table or as JSON. Recording creates the
 * points on demand through Allocate, while dumps and Reset only look at what exists, so neither
 * allocates. Nothing is locked because perf_logger is thread_local and these functions touch the
 * calling thread's instance.
 */
#include "network/counter/perf.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <iomanip>
#include <sstream>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network {

thread_local NetPerfLogger perf_logger;

namespace {
// Indexed by PointNames, so the order must follow the enum. A list that is too short still
// compiles and leaves null pointers at its end.
constexpr const char* kPointNames[kNetPointCount] = {
    "net client send api",
    "net client transport api",
    "net client send done",
    "net client rtt",
    "net client total dispatch",
    "net client upper handle",
    "net server dispatch",
    "net server upper handle",
    "net server reply api",
    "net server transport api",
    "net server reply done",
    "net transport rtt",
    "net poll api",
    "net poll interval",
};

constexpr int kNameWidth = 32;
constexpr int kNumberWidth = 13;

// Before the first recording there is no point to read, and the default PerfStat stands in as a
// row of zeros.
common::PerfStat StatOf(int id) {
  common::PerfStat s;
  if (const common::PerfPoint* p = perf_logger.Point(id); p != nullptr) p->GetPerfStat(s);
  return s;
}
}  // namespace

const char* PointName(int id) { return id >= 0 && id < kNetPointCount ? kPointNames[id] : ""; }

void NetPerfLogger::Allocate() {
  // Zeroed pages from the kernel: the all-zero point is an empty one, and
  // only the buckets hit take memory.
  void* p = std::calloc(kNetPointCount, sizeof(common::PerfPoint));
  TOLM_ASSERT(p != nullptr);
  // The deleter calls std::free, which matches calloc; no PerfPoint constructor or destructor
  // runs.
  points_.reset(static_cast<common::PerfPoint*>(p));
}

common::PerfPoint* NetPerfLogger::Point(int id) {
  if (!points_ || id < 0 || id >= kNetPointCount) return nullptr;
  // The address stays valid until the thread ends, since the array is allocated once and Reset
  // works in place.
  return &points_.get()[id];
}

void NetPerfLogger::Reset() {
  if (!points_) return;
  for (int i = 0; i < kNetPointCount; ++i) points_.get()[i].Reset();
}

std::string TlsDumpPerfTable() {
  // This library never splits by I/O size: one table.
  std::ostringstream os;
  // setw applies to the next output only, so it is repeated for every column.
  os << std::setw(kNameWidth) << "name";
  for (const char* title : {"avg_time", "count(in)", "count(out)", "max_time", "p50_time", "p90_time", "p99_time",
                            "p99.9_time", "p99.99_time"}) {
    os << std::setw(kNumberWidth) << title;
  }
  os << "\n";
  for (int i = 0; i < kNetPointCount; ++i) {
    const common::PerfStat s = StatOf(i);
    os << std::setw(kNameWidth) << kPointNames[i];
    for (uint64_t v : {s.avg_time, s.count_in, s.count_out, s.max_time}) os << std::setw(kNumberWidth) << v;
    for (uint64_t v : s.percents) os << std::setw(kNumberWidth) << v;
    os << "\n";
  }
  return os.str();
}

std::string TlsDumpPerfJson() {
  static constexpr const char* kKeys[5] = {"p50_time", "p90_time", "p99_time", "p99.9_time", "p99.99_time"};
  boost::json::array rows;
  for (int i = 0; i < kNetPointCount; ++i) {
    const common::PerfStat s = StatOf(i);
    boost::json::object o;
    o["name"] = kPointNames[i];
    o["avg_time"] = std::to_string(s.avg_time);
    o["count_in"] = std::to_string(s.count_in);
    o["count_out"] = std::to_string(s.count_out);
    o["max_time"] = std::to_string(s.max_time);
    // kKeys must name the percentiles in the order of s.percents, which the table's last five
    // titles follow too.
    for (int k = 0; k < 5; ++k) o[kKeys[k]] = std::to_string(s.percents[k]);
    rows.push_back(std::move(o));
  }
  return boost::json::serialize(rows);
}

void TlsStartPerf() {
  perf_logger.set_enabled(true);
  TLOG_INFO(network_logger, "start network perf. ");
}

void TlsStopPerf() {
  // An interval that began before the stop and ends after it keeps its started count, as Record
  // then does nothing.
  perf_logger.set_enabled(false);
  TLOG_INFO(network_logger, "stop network perf. ");
}

}  // namespace zelbo::tolm::network
