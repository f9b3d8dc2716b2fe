// Log limiters: the per-thread limiter asked by every limited log statement,
// and the process-wide one asked by the few statements that must stay rare
// across all threads. The statement macros in tolm_log/tolm_log.h call them
// through LogShouldLimit and WithFileLineFrequency.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>

#include "common/parallel_map.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

// A limit for TLOG_LIMIT: at most `max` lines per `interval_s` seconds from
// one statement on one thread.
struct LogLimit {
  long interval_s;
  unsigned long max;
};

struct LogLimitInfo {
  int64_t start_s = 0;  // monotonic second at which the current interval began
  uint64_t count = 0;   // attempts in the current interval, suppressed ones included
};

// One per thread (see LogShouldLimit); never shared, so it takes no lock.
// Entries are keyed by the statement's source path literal, which lives for
// the whole process, and its line.
class LogLimitRecorder {
 public:
  // CLOCK_MONOTONIC in whole seconds.
  static long GetTimeS();

  // True: suppress this attempt. *count_out is written only when the result is
  // false and interval_s > 0.
  bool ShouldLimit(const std::string_view& file, int line, long interval_s, unsigned long max_count,
                   unsigned long* count_out) {
    return ShouldLimitAt(file, line, interval_s, max_count, count_out, interval_s > 0 ? GetTimeS() : 0);
  }
  // Same, at a given time in seconds.
  bool ShouldLimitAt(const std::string_view& file, int line, long interval_s, unsigned long max_count,
                     unsigned long* count_out, long now_s);
  // Forgets every statement's interval.
  void Clear() { entries_.clear(); }

 private:
  std::map<std::string_view, absl::flat_hash_map<int, LogLimitInfo>> entries_;
};

// The process-wide limiter: 16 shards, each a map under its own spin lock.
// Entries are created and changed only under their shard's exclusive lock.
class FileLineFrequency {
 public:
  struct Frequency {
    int64_t start_s = 0;
    int64_t count = 0;
  };

  // True: the statement goes on to log. An interval starts at the first
  // attempt and lasts until an attempt more than interval_s seconds later.
  bool Check(std::string_view file, unsigned int line, unsigned int interval_s, unsigned int max_count, int64_t now_s);
  // Forgets every statement's interval.
  void Clear() { map_.clear(); }

 private:
  using Key = std::pair<std::string_view, unsigned int>;
  ShardedMap<absl::flat_hash_map<Key, Frequency>, 16> map_;
};

// Forgets the intervals of every thread's limiter (each one at its next
// limited statement) and of the process-wide one, as if no limited
// statement had run (tests that count limited lines start from here).
void ResetLogLimiters();

}  // namespace zelbo::tolm::common
