#include "kv/quarnode/message/flowcontrol.h"

#include <algorithm>
#include <memory>

#include "common/perf_clock/perf_clock.h"
#include "kv/quarnode/conf.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::message::flowcontrol {

namespace {

TrafficCounters g_traffic_counters;
thread_local ThreadControl g_tls_control;
std::atomic<uint64_t (*)()> g_clock{nullptr};

// The global answer is kept this long before the totals are summed again.
constexpr int64_t kGlobalCheckUs = 1000;
constexpr int64_t kGlobalHoldUs = 3000;

TrafficCounters::ThreadCounter* ThreadEntry() {
  const int32_t i = g_tls_control.counter_index;
  if (i < 0 || static_cast<size_t>(i) >= g_traffic_counters.counters.size()) return nullptr;
  return &g_traffic_counters.counters[static_cast<size_t>(i)];
}

uint64_t NowNs() {
  uint64_t (*clock)() = g_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : common::PerfClock::FioNow();
}

}  // namespace

void GlobalInit(uint32_t worker_count) {
  // Atomics do not move: a fresh vector, then the old entries' values.
  std::vector<TrafficCounters::ThreadCounter> grown(worker_count);
  const size_t keep = std::min<size_t>(worker_count, g_traffic_counters.counters.size());
  for (size_t i = 0; i < keep; ++i) {
    grown[i].inflight_mem.store(g_traffic_counters.counters[i].inflight_mem.load());
    grown[i].inflight_io.store(g_traffic_counters.counters[i].inflight_io.load());
  }
  g_traffic_counters.counters.swap(grown);
}

ThreadControl* ThreadInit(uint32_t worker_index) {
  g_tls_control.counter_index = static_cast<int32_t>(worker_index);
  return &g_tls_control;
}

void AddThreadIO(uint32_t bytes) {
  if (TrafficCounters::ThreadCounter* c = ThreadEntry()) {
    c->inflight_mem.fetch_add(bytes);
    c->inflight_io.fetch_add(1);
  }
}

void SubThreadIO(uint32_t bytes) {
  if (TrafficCounters::ThreadCounter* c = ThreadEntry()) {
    c->inflight_io.fetch_sub(1);
    c->inflight_mem.fetch_sub(bytes);
  }
}

int32_t GetThreadInflightIo() {
  const TrafficCounters::ThreadCounter* c = ThreadEntry();
  return c != nullptr ? c->inflight_io.load(std::memory_order_relaxed) : 0;
}

int64_t GetThreadInflightMem() {
  const TrafficCounters::ThreadCounter* c = ThreadEntry();
  return c != nullptr ? c->inflight_mem.load(std::memory_order_relaxed) : 0;
}

int32_t GetTotalInflight() {
  int32_t sum = 0;
  for (const auto& c : g_traffic_counters.counters) sum += c.inflight_io.load(std::memory_order_relaxed);
  return sum;
}

int64_t GetTotalInflightMem() {
  int64_t sum = 0;
  for (const auto& c : g_traffic_counters.counters) sum += c.inflight_mem.load(std::memory_order_relaxed);
  return sum;
}

bool CheckThreadControl(const Conf* conf) {
  const int64_t io_limit = conf->qn_fc_thread_inflight_io;
  const int64_t io = GetThreadInflightIo();
  if (io_limit >= 1 && io >= io_limit) {
    TLOG_LIMIT(slot_logger, info, 1, 1, "flow control: thread inflight io >= config ({} >= {}).", io, io_limit);
    return true;
  }
  const int64_t mem_limit = conf->qn_fc_thread_inflight_mem;
  if (mem_limit < 1) return false;
  const int64_t mem = GetThreadInflightMem();
  if (mem >= mem_limit) {
    TLOG_LIMIT(slot_logger, info, 1, 1, "flow control: thread inflight bytes >= config ({} >= {}).", mem, mem_limit);
    return true;
  }
  return false;
}

bool CheckGlobalControl(const Conf* conf) {
  const int64_t io_limit = conf->qn_fc_inflight_io;
  const int64_t io = GetTotalInflight();
  if (io_limit >= 1 && io >= io_limit) {
    TLOG_LIMIT(slot_logger, info, 1, 1, "flow control: inflight io >= config ({} >= {}).", io, io_limit);
    return true;
  }
  const int64_t mem_limit = conf->qn_fc_inflight_mem;
  if (mem_limit < 1) return false;
  const int64_t mem = GetTotalInflightMem();
  if (mem >= mem_limit) {
    TLOG_LIMIT(slot_logger, info, 1, 1, "flow control: inflight bytes >= config ({} >= {}).", mem, mem_limit);
    return true;
  }
  return false;
}

bool IsControl() {
  const std::shared_ptr<Conf>& snapshot = Conf::LazyGetConf(kConfPollRefreshMs);
  const Conf* conf = snapshot ? snapshot.get() : &Conf::Defaults();
  if (CheckThreadControl(conf)) return true;
  ThreadControl& t = g_tls_control;
  const auto now_us = static_cast<int64_t>(NowNs() / 1000);
  const int64_t interval = t.global_control ? kGlobalHoldUs : kGlobalCheckUs;
  if (now_us - t.last_global_check_us <= interval) return t.global_control;
  t.global_control = CheckGlobalControl(conf);
  t.last_global_check_us = now_us;
  return t.global_control;
}

void SetClockForTest(uint64_t (*now_ns)()) { g_clock.store(now_ns); }

}  // namespace zelbo::tolm::kv::qn::message::flowcontrol
