// Counters a slot keeps for the write-ahead logs and the reads of its
// regions.
#pragma once

#include <fmt/format.h>

#include <string>

#include "common/perf_logger.h"
#include "kv/quarnode/perf/reducer.h"

namespace zelbo::tolm::kv::qn::wal {

// Number of latency points of the log (named by wal::kWALPointNames).
inline constexpr int kWALPointCount = 10;

// Name of every latency logger of slot `slot_sn`.
inline std::string SlotLoggerName(int slot_sn) { return fmt::format("slot-{}", slot_sn); }

struct Counters {
  explicit Counters(int slot_sn = 0) : perf_logger(SlotLoggerName(slot_sn), 0, kWALPointCount + 1) {}

  // The log's latency points 0..kWALPointCount-1, shared by the front end,
  // the appender and the chunk allocation of every region of the slot.
  common::PerfLogger perf_logger;
  // Per second, over the appends that carried records: bytes appended,
  // appends, and the largest append.
  perf::Reducer<long, perf::AddOp<long>> append_bytes;
  perf::Reducer<int, perf::AddOp<int>> appends;
  perf::Reducer<long, perf::MaxOp<long>> largest_append;
};

}  // namespace zelbo::tolm::kv::qn::wal

namespace zelbo::tolm::kv::qn::perf {

// Latency points of a region read, by point id.
inline constexpr const char* kReadPointNames[] = {"read", " cache", " db", " chunk rtt", " chunk api"};
inline constexpr int kReadPointCount = 5;
inline constexpr int kReadPointCache = 1;
inline constexpr int kReadPointDb = 2;
inline constexpr int kReadPointChunkRtt = 3;
inline constexpr int kReadPointChunkApi = 4;

// Latency points of a region write, by point id.
inline constexpr const char* kWritePointNames[] = {"write",    " wal", " cache", " closure", " schedule complete",
                                                   " complete"};
inline constexpr int kWritePointCount = 6;
inline constexpr int kWritePointWal = 1;

// Per second: what the index lookups of a slot's reads found where, in
// blocks, and the sizes of its reads in bytes.
struct ReadCounters {
  perf::Reducer<long, perf::AddOp<long>> buffer_hits;   // write-cache layers ("buffer hints")
  perf::Reducer<long, perf::AddOp<long>> cache_hits;    // block-index cache ("cache hints")
  perf::Reducer<long, perf::AddOp<long>> cache_misses;  // left to the slot database ("cache misses")
  perf::AverageCounter<long> normal_read;               // "normal read"
  perf::AverageCounter<long> direct_read;               // "direct read"

  // Adds `other`'s counts to these (a sum over slots or workers).
  void Merge(const ReadCounters& other) {
    buffer_hits.Merge(other.buffer_hits);
    cache_hits.Merge(other.cache_hits);
    cache_misses.Merge(other.cache_misses);
    normal_read.Merge(other.normal_read);
    direct_read.Merge(other.direct_read);
  }
};

// The performance counters of one slot, shared by its regions' objects and
// indexes.
struct SlotCounters {
  // Every logger is named after the slot and starts enabled.
  explicit SlotCounters(int slot_sn = 0)
      : read_logger(wal::SlotLoggerName(slot_sn), 0, kReadPointCount + 1),
        write_logger(wal::SlotLoggerName(slot_sn), 0, kWritePointCount + 1),
        wal(slot_sn) {}

  common::PerfLogger read_logger;
  ReadCounters read_counters;
  common::PerfLogger write_logger;
  // Shared with the logs of the slot's regions through aliasing pointers
  // that keep the whole set alive.
  wal::Counters wal;
};

}  // namespace zelbo::tolm::kv::qn::perf
