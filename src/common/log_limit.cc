/*
 * Decides for each source line, and in one limiter for each peer as well, whether a log statement
 * may write now. The process-wide entry points supply the current time and call a method that
 * takes it as an argument, so tests can choose the time. That method updates the entry inside the
 * map's upsert callback, which makes the decision and the new count one step under the shard lock.
 * Mind the sense of the result: true suppresses the line in the recorders, but lets it through in
 * the peer and frequency limiters.
 */
#include "common/log_limit.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>
#include <vector>

#include "common/perf_clock/perf_clock.h"

namespace zelbo::tolm::common {

long LogLimitRecorder::GetTimeS() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// A new interval reports the old one's attempts plus this one, so suppressed lines still show up
// in a count. With interval 60 and maximum 1, attempts at 0, 1, 2, 10, 30 and 59 leave a count of
// 6; the one at 60 passes with 7 and the count restarts at 1. This path does not look at
// max_count, so a maximum of 0 still lets one line through.
bool LogLimitTake(LogLimitInfo* info, long interval_s, unsigned long max_count, unsigned long* count_out, long now_s) {
  if (now_s - info->start_s < interval_s) {
    uint64_t old = info->count;
    info->count = old + 1;
    if (old >= max_count) {
      return true;
    }
    *count_out = old + 1;
    return false;
  }
  *count_out = info->count + 1;
  info->start_s = now_s;
  info->count = 1;
  return false;
}

bool LogLimitRecorder::ShouldLimitAt(const std::string_view& file, int line, long interval_s, unsigned long max_count,
                                     unsigned long* count_out, long now_s) {
  if (interval_s <= 0) {
    return false;
  }
  return LogLimitTake(&entries_[file][line], interval_s, max_count, count_out, now_s);
}

bool SharedLogLimitRecorder::ShouldLimitAt(std::string_view file, int line, long interval_s, unsigned long max_count,
                                           unsigned long* count_out, long now_s) {
  if (interval_s <= 0) {
    return false;
  }
  bool limited = false;
  map_.upsert(Key(file, line), [&](std::pair<const Key, LogLimitInfo>& entry, bool /*inserted*/) {
    limited = LogLimitTake(&entry.second, interval_s, max_count, count_out, now_s);
  });
  return limited;
}

bool PeerLogLimitTake(PeerLogLimitInfo* info, bool fresh, long interval_s, unsigned long max_count, long now_s,
                      uint64_t* left_out, long* span_s) {
  *left_out = 0;
  *span_s = 0;
  if (!fresh && now_s - info->start_s < interval_s) {
    if (info->passed >= max_count) {
      ++info->left_out;
      return false;
    }
    ++info->passed;
    // The span reported later is measured from here, not from start_s: if an interval began at 40,
    // wrote its last line at 41 and then dropped one, the line at 60 reports 19 seconds.
    info->last_s = now_s;
    return true;
  }
  if (!fresh && info->left_out != 0) {
    *left_out = info->left_out;
    *span_s = now_s - info->last_s;
  }
  info->start_s = now_s;
  info->passed = 1;
  info->left_out = 0;
  info->last_s = now_s;
  return true;
}

bool PeerLogLimiter::PassAt(std::string_view file, int line, uint64_t peer, long interval_s, unsigned long max_count,
                            long now_s, uint64_t* left_out, long* span_s) {
  Key key(file, line, peer);
  // A peer that already has an entry skips the cap and keeps its own count; only a new key can
  // trigger pruning.
  if (entries_.load(std::memory_order_relaxed) >= kMaxEntries && !map_.contains(key)) {
    Prune(now_s);
    if (entries_.load(std::memory_order_relaxed) >= kMaxEntries) std::get<2>(key) = kManyPeers;
  }
  bool pass = true;
  map_.upsert(key, [&](std::pair<const Key, PeerLogLimitInfo>& entry, bool inserted) {
    if (inserted) entries_.fetch_add(1, std::memory_order_relaxed);
    // Prune sees only the entry, so the interval it must outlast is kept there.
    entry.second.interval_s = interval_s;
    pass = PeerLogLimitTake(&entry.second, inserted, interval_s, max_count, now_s, left_out, span_s);
  });
  return pass;
}

void PeerLogLimiter::Prune(long now_s) {
  // Once a second at most: a flood of new peers walks the map that often.
  long last = pruned_s_.load(std::memory_order_relaxed);
  // Of several threads arriving in the same second, the one whose exchange succeeds does the walk;
  // the others return at once.
  if (last == now_s || !pruned_s_.compare_exchange_strong(last, now_s)) return;
  auto over = [now_s](const std::pair<const Key, PeerLogLimitInfo>& v) {
    return now_s - v.second.start_s >= v.second.interval_s;
  };
  std::vector<Key> stale;
  map_.for_each([&](const std::pair<const Key, PeerLogLimitInfo>& v) {
    if (over(v)) stale.push_back(v.first);
  });
  for (const Key& k : stale) {
    // An entry may have started a new interval since the walk, so its age is tested again before
    // erasing. The counter drops only for entries really removed.
    if (map_.erase_if(k, over)) entries_.fetch_sub(1, std::memory_order_relaxed);
  }
}

namespace {

// They live as long as the process: threads log on their way out too.
SharedLogLimitRecorder& ProcessRecorder() {
  static auto* s_recorder = new SharedLogLimitRecorder;
  return *s_recorder;
}

FileLineFrequency& ProcessFrequency() {
  static FileLineFrequency s_file_line_frequency;
  return s_file_line_frequency;
}

PeerLogLimiter& ProcessPeerLimiter() {
  static auto* s_limiter = new PeerLogLimiter;
  return *s_limiter;
}

}  // namespace

bool LogPeerPass(std::string_view file, int line, uint64_t peer, long interval_s, unsigned long max_count,
                 uint64_t* left_out, long* span_s) {
  return ProcessPeerLimiter().PassAt(file, line, peer, interval_s, max_count, LogLimitRecorder::GetTimeS(), left_out,
                                     span_s);
}

bool LogShouldLimit(const std::string_view& file, int line, long interval_s, unsigned long max_count,
                    unsigned long* count_out) {
  if (interval_s <= 0) {
    return false;
  }
  return ProcessRecorder().ShouldLimitAt(file, line, interval_s, max_count, count_out, LogLimitRecorder::GetTimeS());
}

void ResetLogLimiters() {
  ProcessRecorder().Clear();
  ProcessFrequency().Clear();
  ProcessPeerLimiter().Clear();
}

std::string MakeLimitStr(long interval_s, unsigned long max_count, unsigned long count) {
  if (interval_s <= 0) {
    return std::string();
  }
  return fmt::format("[{}/{}:{}]", max_count, interval_s, count);
}

bool FileLineFrequency::Check(std::string_view file, unsigned int line, unsigned int interval_s, unsigned int max_count,
                              int64_t now_s) {
  bool pass = false;
  map_.upsert(
      Key(file, line),
      [&](std::pair<const Key, Frequency>& entry, bool inserted) {
        Frequency& f = entry.second;
        if (inserted) {
          // The comparison is strict, unlike in LogLimitTake: with interval 10, an attempt at +10
          // still belongs to the old interval and one at +11 starts the next.
          pass = true;
        } else if (now_s - f.start_s > static_cast<int64_t>(interval_s)) {
          f.start_s = now_s;
          f.count = 1;
          pass = true;
        } else {
          ++f.count;
          pass = f.count <= static_cast<int64_t>(max_count);
        }
      },
      Frequency{now_s, 1});
  return pass;
}

bool WithFileLineFrequency(std::string_view file, unsigned int line, unsigned int interval_s, unsigned int max_count) {
  int64_t now_s = static_cast<int64_t>(PerfClock::FioNow() / 1000000000ULL);
  return ProcessFrequency().Check(file, line, interval_s, max_count, now_s);
}

}  // namespace zelbo::tolm::common
