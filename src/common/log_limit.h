// Log limiters: the call-site limiter asked by every limited log statement
// (TLOG_LIMIT), the frequency limiter asked by the few statements that
// print no count (TLOG_EVERY), and the limiter of a statement and a peer
// (TLOG_PEER_LIMIT). All count a statement over every thread of the
// process: a statement run by many threads writes its limit, not that many
// times it. The statement macros in tolm_log/tolm_log.h call them through
// LogShouldLimit, WithFileLineFrequency and LogPeerPass.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/parallel_map.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

// A limit for TLOG_LIMIT: at most `max` lines per `interval_s` seconds from
// one statement, over all threads.
struct LogLimit {
  long interval_s;
  unsigned long max;
};

struct LogLimitInfo {
  int64_t start_s = 0;  // monotonic second at which the current interval began
  uint64_t count = 0;   // attempts in the current interval, suppressed ones included
};

// The count of one statement's interval at `now_s`: true suppresses the
// attempt; a passing one stores its count in *count_out.
bool LogLimitTake(LogLimitInfo* info, long interval_s, unsigned long max_count, unsigned long* count_out, long now_s);

// A limiter of its own, for one thread (it takes no lock). Entries are keyed
// by the statement's source path literal, which lives for the whole process,
// and its line.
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

// The process's call-site limiter behind LogShouldLimit: 16 shards, each a
// map under its own spin lock; an attempt takes its shard's lock once.
class SharedLogLimitRecorder {
 public:
  bool ShouldLimitAt(std::string_view file, int line, long interval_s, unsigned long max_count,
                     unsigned long* count_out, long now_s);
  void Clear() { map_.clear(); }

 private:
  using Key = std::pair<std::string_view, int>;
  ShardedMap<absl::flat_hash_map<Key, LogLimitInfo>, 16> map_;
};

// One statement's interval for one peer: the lines it wrote, and those it
// left out since the last one it wrote.
struct PeerLogLimitInfo {
  int64_t interval_s = 0;
  int64_t start_s = 0;  // monotonic second at which the current interval began
  uint64_t passed = 0;  // lines written in the current interval
  uint64_t left_out = 0;
  int64_t last_s = 0;  // when the last line was written
};

// The decision of one attempt at `now_s` on an entry (`fresh`: just made).
// True: write it; a line written after some were left out gets their
// number in *left_out and the seconds since the last written one in
// *span_s (else both are 0).
bool PeerLogLimitTake(PeerLogLimitInfo* info, bool fresh, long interval_s, unsigned long max_count, long now_s,
                      uint64_t* left_out, long* span_s);

// The limiter behind TLOG_PEER_LIMIT: entries keyed by statement and peer,
// 16 shards each under its own spin lock. At kMaxEntries, entries whose
// interval is over make room (a reconnect names its peer anew); while none
// is, new peers share one entry per statement.
class PeerLogLimiter {
 public:
  static constexpr size_t kMaxEntries = 4096;
  bool PassAt(std::string_view file, int line, uint64_t peer, long interval_s, unsigned long max_count, long now_s,
              uint64_t* left_out, long* span_s);
  void Clear() {
    map_.clear();
    entries_.store(0);
    pruned_s_.store(-1);
  }
  size_t Entries() const { return map_.size(); }

 private:
  using Key = std::tuple<std::string_view, int, uint64_t>;
  static constexpr uint64_t kManyPeers = UINT64_MAX;
  void Prune(long now_s);
  ShardedMap<absl::flat_hash_map<Key, PeerLogLimitInfo>, 16> map_;
  std::atomic<size_t> entries_{0};
  std::atomic<long> pruned_s_{-1};
};

// Forgets the intervals of the process-wide limiters, as if no limited
// statement had run (tests that count limited lines start from here).
void ResetLogLimiters();

}  // namespace zelbo::tolm::common
