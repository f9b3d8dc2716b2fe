/*
 * Checks the state in which a slot's counters are built: names and point counts of the loggers,
 * window size and emptiness of the reducers. Each test builds its own SlotCounters, lists members
 * in a table and runs the same checks on each row, with the row's label traced on failure.
 */
#include "kv/quarnode/perf/counter.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace zelbo::tolm::kv::qn::perf {
namespace {

// The console labels a logger's rows by point id, so each logger has
// exactly one point per name and every logger of a slot carries its name.
TEST(SlotCountersTest, LoggersNamedAfterSlotWithOnePointPerName) {
  SlotCounters counters(42);
  struct Case {
    const char* what;
    const common::PerfLogger& logger;
    size_t points;
  };
  const Case cases[] = {
      {"read", counters.read_logger, std::size(kReadPointNames)},
      {"write", counters.write_logger, std::size(kWritePointNames)},
      {"wal", counters.wal.perf_logger, static_cast<size_t>(wal::kWALPointCount)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.logger.name(), "slot-42");
    EXPECT_TRUE(c.logger.enabled());
    EXPECT_EQ(c.logger.PointCount(), c.points);
    // The loggers are built with one more than their number of names, yet the last valid id is the
    // number of names less one. For reads, 6 is passed, ids 0 to 4 exist and 5 gives null.
    EXPECT_NE(c.logger.Point(static_cast<int>(c.points) - 1), nullptr);
    EXPECT_EQ(c.logger.Point(static_cast<int>(c.points)), nullptr);
  }
  EXPECT_EQ(std::size(kReadPointNames), static_cast<size_t>(kReadPointCount));
  EXPECT_EQ(std::size(kWritePointNames), static_cast<size_t>(kWritePointCount));
  // Spot checks that an id constant picks its own name; the leading space belongs to the name.
  EXPECT_EQ(std::string(kReadPointNames[kReadPointDb]), " db");
  EXPECT_EQ(std::string(kWritePointNames[kWritePointWal]), " wal");
}

TEST(SlotCountersTest, EveryReducerKeeps120SecondsAndStartsEmpty) {
  SlotCounters counters(1);
  const ReadCounters& r = counters.read_counters;
  const wal::Counters& w = counters.wal;
  struct Case {
    const char* what;
    size_t size;
    int64_t used;
  };
  const Case cases[] = {
      {"buffer hits", r.buffer_hits.Size(), r.buffer_hits.Used()},
      {"cache hits", r.cache_hits.Size(), r.cache_hits.Used()},
      {"cache misses", r.cache_misses.Size(), r.cache_misses.Used()},
      {"append bytes", w.append_bytes.Size(), w.append_bytes.Used()},
      {"appends", w.appends.Size(), w.appends.Used()},
      {"largest append", w.largest_append.Size(), w.largest_append.Used()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 120 is what the reducer's constructor makes of the default window of -1.
    EXPECT_EQ(c.size, 120u);
    // Used counts slots whose second is not negative, so 0 means they all still hold -1.
    EXPECT_EQ(c.used, 0);
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::perf
