/*
 * Keeps one counter bucket per I/O worker and turns performance data into JSON. InitBuckets fills
 * a process-wide vector; after that a worker reaches its own bucket by its index, through
 * GetTlCounter, and adds values to per-second rings. IsRegionReadWriteBusy reads the byte rings
 * across the buckets and compares a per-worker average with the live settings. In the JSON views,
 * keys appear in the order of insertion.
 */
#include "kv/quarnode/perf/thread_counters.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <memory>
#include <vector>

#include "kv/quarnode/conf.h"
#include "kv/quarnode/worker_index.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::perf {

namespace {
// One bucket per worker; the vector is sized once before the workers start,
// so the workers' pointers into it stay valid until DestroyBuckets.
std::vector<std::unique_ptr<ThreadCounters>> s_thread_counter_buckets;

long CurrentTid() { return static_cast<long>(::syscall(SYS_gettid)); }
}  // namespace

// Each bucket has its own allocation, so growth of the vector during the loop moves only the
// owning pointers.
void ThreadCounters::InitBuckets(int n) {
  TOLM_ASSERT(s_thread_counter_buckets.empty());
  for (int i = 0; i < n; ++i) s_thread_counter_buckets.push_back(std::make_unique<ThreadCounters>());
}

void ThreadCounters::DestroyBuckets() { s_thread_counter_buckets.clear(); }

int ThreadCounters::GetThreadCount() { return static_cast<int>(s_thread_counter_buckets.size()); }

ThreadCounters* ThreadCounters::GetCounter(int i) {
  if (i < 0 || i >= GetThreadCount()) return nullptr;
  return s_thread_counter_buckets[i].get();
}

// Off the workers the index is -1, which GetCounter's range check turns into null.
ThreadCounters* ThreadCounters::GetTlCounter() { return GetCounter(GetThreadIndex()); }

void CountDoorRequest(bool read, int code, uint64_t latency_ns, uint32_t bytes) {
  ThreadCounters* counters = ThreadCounters::GetTlCounter();
  // A nonzero code leaves no trace, neither latency nor bytes, so failed requests don't enter the
  // averages.
  if (counters == nullptr || code != 0) return;
  // Read once, so that latency and bytes of a request land in the same second even if the clock
  // ticks between the two adds.
  const int64_t sec = NowSecond();
  if (read) {
    counters->read_latency_.AddAt(static_cast<long>(latency_ns), sec);
    counters->read_bytes_.AddAt(static_cast<long>(bytes), sec);
  } else {
    counters->write_latency_.AddAt(static_cast<long>(latency_ns), sec);
    counters->write_bytes_.AddAt(static_cast<long>(bytes), sec);
  }
}

int GetThreadIndex() { return scheduler::CurrentWorkerIndex(); }

bool IsRegionReadWriteBusy(int64_t /*region_id*/) {
  long write_bw = 0;
  long read_bw = 0;
  {
    const LiveSettings& c = LiveSettings::Get();
    write_bw = c.ss_region_busy_write_avg_bw;
    read_bw = c.ss_region_busy_read_avg_bw;
  }
  // A threshold of 0 or less switches its direction off; with both off the buckets aren't visited.
  if (write_bw <= 0 && read_bw <= 0) return false;
  int w = ThreadCounters::GetThreadCount();
  if (w == 0) return false;
  int64_t now = NowSecond();
  int64_t read_total = 0;
  int64_t write_total = 0;
  for (int i = 0; i < w; ++i) {
    const ThreadCounters* c = s_thread_counter_buckets[i].get();
    read_total += c->read_bytes_.PerSecond(now);
    write_total += c->write_bytes_.PerSecond(now);
  }
  // The shift turns bytes into whole MiB, rounded down, and reaching the threshold counts as busy.
  // Two workers at 150 and 50 MiB/s average 100, which meets a threshold of 100; two bytes less in
  // total give 99.
  if (read_bw > 0 && ((read_total / w) >> 20) >= read_bw) return true;
  if (write_bw > 0 && ((write_total / w) >> 20) >= write_bw) return true;
  return false;
}

namespace {
// The value is a number for an empty name and a string otherwise. The number belongs to the thread
// that builds the JSON.
void PutTid(boost::json::object& o, std::string_view name) {
  if (name.empty()) {
    o["tid"] = static_cast<int64_t>(CurrentTid());
  } else {
    o["tid"] = name;
  }
}

void PutLatency(boost::json::object& o, const char* lat, const char* max, const char* iops, const char* count,
                const AverageCounter<long>& c, int64_t now) {
  // The last window's seconds also while the process is young: a server up
  // for less than the window shows every request since it started.
  int n = c.count().RecentSum(now);
  // The test on n avoids a division by zero. The division works on integers, so the average is cut
  // to whole nanoseconds: 3000 and 5500 give 4250, shown as 4.25 microseconds.
  float avg = n < 1 ? 0.0f : static_cast<float>(c.sum().RecentSum(now) / n);
  o[lat] = static_cast<double>(avg / 1000);
  o[max] = static_cast<double>(static_cast<float>(c.max().RecentMax(now)) / 1000);
  o[iops] = static_cast<int64_t>(c.count().RecentPerSecond(now));
  o[count] = static_cast<int64_t>(n);
}
}  // namespace

boost::json::object ToJSON(std::string_view name, const ThreadCounters& counters) {
  int64_t now = NowSecond();
  boost::json::object o;
  PutTid(o, name);
  // A fully busy second is 1e9 ns, so dividing by 1e7 gives percent: 250000000 ns in one second is
  // 25.
  o["cpu %"] = static_cast<double>(counters.busy_time_.PerElapsedSecond(now)) / 1e7;
  PutLatency(o, "r_lat", "r_max", "r_iops", "r_count", counters.read_latency_, now);
  // Over the seconds that had one, as the IOPS: also in a young process
  // and a while after the load.
  o["r_bw"] = static_cast<double>(counters.read_bytes_.RecentPerSecond(now)) / (1 << 20);
  PutLatency(o, "w_lat", "w_max", "w_iops", "w_count", counters.write_latency_, now);
  o["w_bw"] = static_cast<double>(counters.write_bytes_.RecentPerSecond(now)) / (1 << 20);
  return o;
}

boost::json::object ToJSON(const ThreadCounters* counters) { return ToJSON(std::string_view(), *counters); }

boost::json::object ToJSON(std::string_view name, const store::cc::ChunkClientLatencies& lat) {
  boost::json::object o;
  PutTid(o, name);
  o["r create"] = lat.create_read_req_lat;
  o["r send"] = lat.send_read_req_lat;
  o["r shard max"] = lat.max_shard_read_reply_lat;
  o["w create"] = lat.create_append_req_lat;
  o["w send"] = lat.send_append_req_lat;
  o["w shard max"] = lat.max_shard_append_reply_lat;
  o["new req"] = lat.new_req_lat;
  o["enc"] = lat.encode_lat;
  o["dec"] = lat.decode_lat;
  o["ec enc"] = lat.ec_encode_lat;
  o["ec dec"] = lat.ec_decode_lat;
  o["wait cq"] = lat.wait_in_complete_queue_lat;
  return o;
}

boost::json::object ToJSON(const store::cc::ChunkClientLatencies* lat) { return ToJSON(std::string_view(), *lat); }

boost::json::object ToJSON(std::string_view name, const common::PerfStat& stat) {
  boost::json::object o;
  o["name"] = name;
  o["average"] = stat.avg_time;
  o["count in"] = stat.count_in;
  o["count out"] = stat.count_out;
  o["maximum"] = stat.max_time;
  // Paired by index with stat.percents, so both must keep the same order.
  static const char* const kPercentKeys[5] = {"P50", "P90", "P99", "P99.9", "P99.99"};
  for (int i = 0; i < 5; ++i) o[kPercentKeys[i]] = stat.percents[i];
  return o;
}

}  // namespace zelbo::tolm::kv::qn::perf
