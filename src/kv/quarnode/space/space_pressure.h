// What the server's last free-space check made of the store's capacity: the
// free share, the write rate limit it set and whether it collects the
// regions with the most garbage. Filled by the idle-GC scheduler, shown by
// the console ("health", "perf --store").
#pragma once

#include <cstdint>

namespace zelbo::tolm::kv::qn {

struct SpacePressure {
  // Percent of the store free at the last check; -1 before one could read a
  // capacity.
  int64_t free_percent = -1;
  // The free share at or below which GC collects under pressure.
  int64_t gc_below_percent = 0;
  // The server-wide write rate limit in MiB/s; 0: none.
  int64_t write_limit_mib = 0;
  // GC of the regions with the most garbage runs for the free space.
  bool gc = false;
  // Jobs started for the free space since the server started.
  uint64_t gc_starts = 0;
  // Log appends the store refused for space since the server started, and
  // whether some came since the check before or in the 3 s before it.
  uint64_t store_refusals = 0;
  bool refusing = false;
};

}  // namespace zelbo::tolm::kv::qn
