/*
 * Checks the arithmetic of the two counter kinds and the per-thread groups built on them. Counters
 * are fed by hand and read back through the base interface as one comparable value, so a mismatch
 * prints all five readings together. The rate test swaps the clock for one it sets itself, which
 * makes the expected average exact. The group tests run on new threads, because a group lives as
 * long as its thread and would otherwise carry samples from one test into the next.
 */
#include "vantrel/client/perf/perf_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelbo::tolm::vantrel::client {
namespace {

// The five readings of one counter, compared and printed as a unit. The field order matters: Of
// and the brace lists in the tests fill it by position.
struct Figures {
  uint64_t samples, max, min, sum, aver;
  bool operator==(const Figures&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Figures& f) {
  return os << "samples " << f.samples << " max " << f.max << " min " << f.min << " sum " << f.sum << " aver "
            << f.aver;
}
Figures Of(const PerfCounter<uint64_t>& c) { return {c.Samples(), c.Max(), c.Min(), c.Sum(), c.Aver()}; }

TEST(VtlPerfCounter, SampleAverageTable) {
  struct Case {
    const char* name;
    std::vector<uint64_t> samples;
    Figures want;
  };
  // In the third case 17 / 4 gives 4, as the average is an integer division. In the last case the
  // sample equals the value min_ starts from, so Put never lowers min_, yet Min still reads right
  // because samples_ is 1.
  const Case cases[] = {
      {"no samples: max, min and aver read 0", {}, {0, 0, 0, 0, 0}},
      {"one sample", {42}, {1, 42, 42, 42, 42}},
      {"several, truncated average", {5, 1, 9, 2}, {4, 9, 1, 17, 4}},
      {"a largest sample is both bounds", {UINT64_MAX}, {1, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}},
  };
  for (const Case& c : cases) {
    SampleAverageCounter<uint64_t> counter("x_lat(us)");
    // A leftover of this sample would show in the results: 1000 would stay the maximum of the
    // small cases and add to their sums.
    counter.Put(1000);
    counter.Reset();  // a new period forgets the old one
    for (uint64_t v : c.samples) counter.Put(v);
    EXPECT_EQ(Of(counter), c.want) << c.name;
    EXPECT_EQ(counter.Name(), "x_lat(us)");
  }
}

// A global, because NowFn is a plain function pointer and cannot carry captured state.
std::atomic<uint64_t> g_now_ns{0};
uint64_t FakeNow() { return g_now_ns.load(); }

TEST(VtlPerfCounter, TimeAverageIsPerSecondSinceTheReset) {
  TimeAveragePerfCounter<uint64_t, 1000> counter("cc_append(byte)", &FakeNow);
  // The clock starts away from 0 so that Reset has to record it. With start_time_ left at 0, the
  // final check would divide by 6500 ms instead of 1500.
  g_now_ns = 5'000'000'000;
  counter.Reset();
  EXPECT_EQ(counter.Aver(), 0u);
  for (uint64_t v : {1024, 1024, 4096}) counter.Put(v);
  g_now_ns += 900'000;  // under a millisecond: no rate yet, and no division by 0
  EXPECT_EQ(counter.Aver(), 0u);
  // The 999,999 ns past the last whole millisecond are cut off, so the rate is 6144 * 1000 / 1500
  // = 4096 bytes per second.
  g_now_ns = 5'000'000'000 + 1'500'999'999;  // whole milliseconds: 1500
  EXPECT_EQ(Of(counter), (Figures{3, 4096, 1024, 6144, 6144 * 1000 / 1500}));
  counter.Reset();
  EXPECT_EQ(Of(counter), (Figures{0, 0, 0, 0, 0}));
}

// A group belongs to its thread: each case runs on a fresh one.
template <typename Fn>
void OnFreshThread(Fn fn) {
  // Joining here keeps what the callable captured by reference alive while it runs, and the
  // thread's group is gone before the next step.
  std::thread(fn).join();
}

TEST(VtlPerfGroup, TheTableOfCountersAndTheReport) {
  OnFreshThread([] {
    ThreadPerf::Group& group = ThreadPerf::GetPerfGroup();
    EXPECT_EQ(&group, &ThreadPerf::GetPerfGroup());
    EXPECT_EQ(group.size(), 24u);
    EXPECT_EQ(ThreadPerf::GetCounter("nope"), nullptr);
    ThreadPerf::GetInstance()->InitPerfCounters();  // keeps the counters it has
    EXPECT_EQ(group.size(), 24u);

    EXPECT_EQ(ThreadPerf::GetInstance()->Report(), "") << "counters without samples are left out";
    PerfCounter<uint64_t>* append_lat = ThreadPerf::GetCounter("cc_append_lat");
    ASSERT_NE(append_lat, nullptr);
    append_lat->Put(3);
    ThreadPerf::GetCounter("cc_append")->Put(1024);
    ThreadPerf::GetCounter("cc_alloc_lat")->Put(7);
    ThreadPerf::GetCounter("mds_query_path_lat")->Put(12);
    ThreadPerf::GetCounter("mds_query_path_lat")->Put(20);
    const std::string report = ThreadPerf::GetInstance()->Report();
    // Key order, printed names with their units.
    const std::string want_start =
        "cc_alloc_lat(us): samples:1 max:7 min:7 sum:7 aver:7\n"
        "cc_append(byte): samples:1 max:1024 min:1024 sum:1024 aver:";
    // The compared text stops at "aver:" because a rate on the real clock differs from run to run.
    // The lines after it are compared from the report's end instead.
    EXPECT_EQ(report.substr(0, want_start.size()), want_start) << report;
    const std::string want_end =
        "cc_append_lat(us): samples:1 max:3 min:3 sum:3 aver:3\n"
        "mds_query_path_lat(us): samples:2 max:20 min:12 sum:32 aver:16\n";
    ASSERT_GE(report.size(), want_end.size());
    EXPECT_EQ(report.substr(report.size() - want_end.size()), want_end) << report;

    // Every fed counter at once: the op_ counters, which nothing feeds, are
    // never reported.
    ThreadPerf::GetInstance()->ResetAll();
    EXPECT_EQ(ThreadPerf::GetInstance()->Report(), "");
    int fed = 0;
    // Of the 24 counters four have the op_ prefix, which leaves 20 to feed and 20 lines to expect.
    for (auto& [key, counter] : group) {
      if (key.rfind("op_", 0) == 0) continue;
      counter->Put(1);
      ++fed;
    }
    EXPECT_EQ(fed, 20);
    const std::string all = ThreadPerf::GetInstance()->Report();
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 20);
    EXPECT_EQ(all.find("op_"), std::string::npos);
  });
}

TEST(VtlPerfGroup, EachThreadHasItsOwn) {
  PerfCounter<uint64_t>* mine = nullptr;
  OnFreshThread([&] {
    mine = ThreadPerf::GetCounter("cc_read_lat");
    mine->Put(5);
    // The inner thread runs while the outer one is still alive, so both groups exist at once.
    // Threads run one after the other could get the same address again, and comparing pointers
    // would prove nothing.
    OnFreshThread([&] {
      PerfCounter<uint64_t>* other = ThreadPerf::GetCounter("cc_read_lat");
      EXPECT_NE(other, mine);
      EXPECT_EQ(other->Samples(), 0u);
    });
    EXPECT_EQ(mine->Samples(), 1u);
  });
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
