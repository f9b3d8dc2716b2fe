/*
 * Keeps one set of performance counters per thread, built from a fixed table on first use. Lookup,
 * report and reset all work on the calling thread's own set, so no lock is taken and a report
 * covers that thread alone.
 */
#include "vantrel/client/perf/perf_counter.h"

#include <fmt/format.h>

#include <iterator>

namespace zelbo::tolm::vantrel::client {

namespace {

// Destroyed when its thread ends, and the counters with it, so a pointer from GetInstance or
// GetCounter must not be used beyond that thread's life.
thread_local std::unique_ptr<ThreadPerf> t_perf;

// Keys with their printed names; the byte counters average per second.
struct CounterDef {
  const char* key;
  const char* name;
  // Picks the counter class in InitPerfCounters: time average when true, average per sample when
  // false.
  bool per_second;
};
constexpr CounterDef kCounters[] = {
    {"cc_append", "cc_append(byte)", true},
    {"cc_read", "cc_read(byte)", true},
    {"cc_append_lat", "cc_append_lat(us)", false},
    {"cc_read_lat", "cc_read_lat(us)", false},
    {"cc_alloc_lat", "cc_alloc_lat(us)", false},
    {"cc_seal_lat", "cc_seal_lat(us)", false},
    {"cc_query_lat", "cc_query_lat(us)", false},
    {"cc_open_pool_lat", "cc_open_pool_lat(us)", false},
    {"mds_update_lat", "mds_update_lat(us)", false},
    {"mds_open_lat", "mds_open_lat(us)", false},
    {"mds_close_lat", "mds_close_lat(us)", false},
    {"mds_create_lat", "mds_create_lat(us)", false},
    {"mds_rename_lat", "mds_rename_lat(us)", false},
    {"mds_delete_lat", "mds_delete_lat(us)", false},
    {"mds_list_lat", "mds_list_lat(us)", false},
    {"mds_create_dir_lat", "mds_create_dir_lat(us)", false},
    {"mds_delete_dir_lat", "mds_delete_dir_lat(us)", false},
    {"mds_rename_dir_lat", "mds_rename_dir_lat(us)", false},
    {"mds_query_inode_lat", "mds_query_inode_lat(us)", false},
    {"mds_query_path_lat", "mds_query_path_lat(us)", false},
    // No client operation records into these yet.
    {"op_open_lat", "op_open_lat(us)", false},
    {"op_close_lat", "op_close_lat(us)", false},
    {"op_write_lat", "op_write_lat(us)", false},
    {"op_read_lat", "op_read_lat(us)", false},
};

}  // namespace

ThreadPerf* ThreadPerf::GetInstance() {
  if (!t_perf) {
    t_perf = std::make_unique<ThreadPerf>();
    t_perf->InitPerfCounters();
  }
  return t_perf.get();
}

PerfCounter<uint64_t>* ThreadPerf::GetCounter(const std::string& key) {
  Group& group = GetPerfGroup();
  // An unknown key yields null and adds nothing; only keys of the table above are found.
  auto it = group.find(key);
  return it == group.end() ? nullptr : it->second.get();
}

ThreadPerf::Group& ThreadPerf::GetPerfGroup() { return GetInstance()->group_; }

void ThreadPerf::InitPerfCounters() {
  for (const CounterDef& def : kCounters) {
    // A repeated call keeps existing counters, their samples and their addresses.
    if (group_.count(def.key) != 0) continue;
    std::unique_ptr<PerfCounter<uint64_t>> counter;
    if (def.per_second) {
      counter = std::make_unique<TimeAveragePerfCounter<uint64_t, 1000>>(def.name);
    } else {
      counter = std::make_unique<SampleAverageCounter<uint64_t>>(def.name);
    }
    group_.emplace(def.key, std::move(counter));
  }
}

std::string ThreadPerf::Report() const {
  std::string out;
  for (const auto& [key, c] : group_) {
    // Skipping idle counters makes the result empty when nothing was recorded, which the collector
    // takes as nothing to log.
    if (c->Samples() == 0) continue;
    fmt::format_to(std::back_inserter(out), "{}: samples:{} max:{} min:{} sum:{} aver:{}\n", c->Name(), c->Samples(),
                   c->Max(), c->Min(), c->Sum(), c->Aver());
  }
  return out;
}

void ThreadPerf::ResetAll() {
  // Counters are reset in place, not removed, so pointers from GetCounter stay usable across
  // periods.
  for (auto& [key, c] : group_) c->Reset();
}

}  // namespace zelbo::tolm::vantrel::client
