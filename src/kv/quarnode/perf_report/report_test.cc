/*
 * Drives the periodic report through whole cycles on real worker threads, while the timer, the
 * general executor and the master are replaced by closures that record what they are given. A
 * cycle starts when the test runs the stored timer closure; its worker and slot steps queue
 * requests from the worker threads, and running those on the test thread brings in the scripted
 * replies that set the next delay. The fixture's containers are shared by these threads under one
 * mutex. The later cases call the collect and dump steps directly, or check the per-cent
 * arithmetic, without a timer or master.
 */
#include "kv/quarnode/perf_report/report.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include "common/testing/wait_until.h"
#include "kv/quarnode/testing/perf_workers.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/wal/wal.h"
#include "kv/quarnode/worker_index.h"

namespace zelbo::tolm::kv::qn::perf {
namespace {

using test::FakeNetwork;

// The report over the real workers, with a timer and a general executor that
// run only when the test says so, and a master that answers from a script.
class ReportTest : public test::PerfWorkersTest {
 protected:
  void SetUp() override {
    test::PerfWorkersTest::SetUp();
    test::PublishConf({{"ss_perf_small_threshold", "0"}});
  }
  void TearDown() override {
    test::PerfWorkersTest::TearDown();
    // The workers are gone and the timer's cycles with this fixture: the
    // next case starts the report afresh.
    ReportTask::ResetForTest();
  }

  ReportOptions Options() {
    ReportOptions o;
    // Accepts the closure without running it, so the delay is recorded but never waited for; the
    // cycle runs when RunCycle takes it out of timer_.
    o.post_at = [this](std::chrono::seconds delay, std::function<void()>&& fn) {
      std::lock_guard<std::mutex> l(mu_);
      delays_.push_back(static_cast<int>(delay.count()));
      timer_.push_back(std::move(fn));
      return true;
    };
    o.post_general = [this](std::function<void()>&& fn) {
      std::lock_guard<std::mutex> l(mu_);
      if (refuse_general_) return false;
      general_.push_back(std::move(fn));
      return true;
    };
    // The lock covers the lookup alone and is released before Schedule: the step comes back
    // through post_general, which takes mu_ itself.
    o.post_worker = [this](size_t worker, std::function<void()>&& fn) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (refused_workers_.count(worker) != 0) return false;
      }
      return sched_->Schedule(worker, __FILE__, __LINE__, std::move(fn));
    };
    o.worker_count = [] { return kWorkers; };
    o.slots = slots_.get();
    o.report_perf = [this](const slotmasterpb::ReportPerformanceRequest& r) {
      std::lock_guard<std::mutex> l(mu_);
      perf_requests_.push_back(r);
      // A slot's request has no thread_stat, so it looks up -1, which no case scripts, and gets 0.
      // A worker without a scripted reply gets 0 too, which leaves the kept interval as it is.
      const int worker = r.thread_stat_size() > 0 ? r.thread_stat(0).worker_index() : -1;
      auto it = worker_replies_.find(worker);
      return it != worker_replies_.end() ? it->second : 0u;
    };
    o.report_conn = [this](const slotmasterpb::ReportConnectionsRequest& r) {
      std::lock_guard<std::mutex> l(mu_);
      conn_requests_.push_back(r);
      return conn_reply_;
    };
    return o;
  }

  // Runs what the timer holds (the next cycle), then every request the
  // cycle's `steps` worker and slot steps hand to the general executor.
  void RunCycle(size_t steps) {
    // Closures are swapped out under the lock and run without it, since they call the options'
    // functions, which lock mu_ again; std::mutex is not recursive.
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> l(mu_);
      due.swap(timer_);
    }
    // Exactly one closure may be waiting: none would mean the previous cycle failed to arm its
    // successor, two that cycles overlap. A failed ASSERT leaves this helper only, not the test
    // that called it.
    ASSERT_EQ(due.size(), 1u);
    due[0]();
    // The steps run on the workers, so their requests arrive some time after the cycle's closure
    // returns. With `steps` 0 the condition holds at once and nothing is waited for.
    ASSERT_TRUE(common::test::WaitUntil([&] {
      std::lock_guard<std::mutex> l(mu_);
      return general_.size() >= steps;
    }));
    std::deque<std::function<void()>> requests;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests.swap(general_);
    }
    // When no step was refused, the last request run here ends the cycle and arms the next, so the
    // new delay is already recorded when RunCycle returns.
    for (auto& r : requests) r();
  }

  std::vector<int> Delays() {
    std::lock_guard<std::mutex> l(mu_);
    return delays_;
  }

  // Taken by the test thread and by the workers, which reach it through post_worker's caller side
  // and post_general. Delays() locks it as well, so it must not be called with the lock held.
  std::mutex mu_;
  std::vector<int> delays_;                                            // guarded by mu_
  std::vector<std::function<void()>> timer_;                           // guarded by mu_
  std::deque<std::function<void()>> general_;                          // guarded by mu_
  bool refuse_general_ = false;                                        // guarded by mu_
  std::set<size_t> refused_workers_;                                   // guarded by mu_
  std::map<int, uint32_t> worker_replies_;                             // guarded by mu_
  uint32_t conn_reply_ = 0;                                            // guarded by mu_
  std::vector<slotmasterpb::ReportPerformanceRequest> perf_requests_;  // guarded by mu_
  std::vector<slotmasterpb::ReportConnectionsRequest> conn_requests_;  // guarded by mu_
};

TEST_F(ReportTest, TheMastersLastIntervalSetsTheNextCycle) {
  StartReport(Options());
  EXPECT_EQ(Delays(), std::vector<int>{60});
  EXPECT_TRUE(ReportTask::IsScheduled());

  struct Case {
    uint32_t conn;  // answered first, on the cycle's thread
    std::map<int, uint32_t> workers;
    int next;
  };
  // The order of the rows matters: the third follows a cycle that kept 45 and still expects 60, so
  // an interval does not carry over to the next cycle. In the last row both workers answer 20
  // because their requests arrive in no fixed order, and two different values would make the
  // result depend on it.
  const Case cases[] = {
      {30, {}, 30},                 // 30, then zeros: 30
      {30, {{1, 45}}, 45},          // a later 45 wins
      {0, {}, 60},                  // no interval at all: 60
      {0, {{0, 20}, {2, 20}}, 20},  // from the workers only
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> l(mu_);
      conn_reply_ = c.conn;
      worker_replies_ = c.workers;
    }
    RunCycle(kWorkers);
    EXPECT_EQ(Delays().back(), c.next) << c.conn;
    EXPECT_TRUE(ReportTask::IsScheduled());
  }
  // The first 60 from StartReport plus one delay per case, five in all.
  EXPECT_EQ(Delays().size(), std::size(cases) + 1);  // one cycle at a time
}

TEST_F(ReportTest, OneCycleAtATimeAndNoneAfterTheStop) {
  StartReport(Options());
  ReportTask::ScheduleOne(5);  // one is scheduled already
  EXPECT_EQ(Delays(), std::vector<int>{60});

  StopReport();
  // Stopping does not take the closure out of the timer, so it still runs here and has to notice
  // the stop itself.
  RunCycle(0);  // the armed cycle returns at once
  {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_TRUE(conn_requests_.empty());
    EXPECT_TRUE(general_.empty());
  }
  // The stop outlasts a new StartReport: neither call below adds a delay until the state is reset
  // in TearDown.
  StartReport(Options());
  ReportTask::ScheduleOne(1);
  EXPECT_EQ(Delays(), std::vector<int>{60});
}

TEST_F(ReportTest, ARefusedStepStillEndsTheCycle) {
  AddSlot(3, 1);
  StartReport(Options());
  {
    std::lock_guard<std::mutex> l(mu_);
    refused_workers_ = {1};  // worker 1 and the slot on it
    conn_reply_ = 30;
  }
  // Three workers and one slot make four steps. Worker 1 refuses its own and the slot's, which
  // leaves the requests of workers 0 and 2. The refused steps must still be counted as ended, or
  // the next cycle would never be armed.
  RunCycle(2);
  EXPECT_EQ(Delays(), (std::vector<int>{60, 30}));

  {
    std::lock_guard<std::mutex> l(mu_);
    refused_workers_.clear();
    refuse_general_ = true;
    conn_reply_ = 40;
  }
  // No request will reach general_, so there is nothing to wait for here. The steps end on the
  // worker threads, possibly after this returns, hence the wait for the third delay below.
  RunCycle(0);
  // Every worker and slot step was dropped at the executor: no request
  // went out, yet the next cycle is armed.
  ASSERT_TRUE(common::test::WaitUntil([&] { return Delays().size() == 3; }));
  EXPECT_EQ(Delays().back(), 40);
  std::lock_guard<std::mutex> l(mu_);
  // Both come from the first cycle, workers 0 and 2.
  EXPECT_EQ(perf_requests_.size(), 2u);
}

TEST_F(ReportTest, ACycleReportsWorkersSlotsAndConnections) {
  std::shared_ptr<Slot> slot = AddSlot(7, 2);
  // Recorded on worker 2, the slot's own, where the cycle also copies and resets these counters.
  // The durations are nanoseconds: 4000 is reported as 4 and 9000 as 9.
  OnWorker(2, [&] {
    slot->counters->read_logger.Record(kReadPointDb, 4000);
    slot->counters->write_logger.Record(kWritePointWal, 9000);
  });
  // Evaluated on the calling worker, so each text names the worker it was collected on and a
  // mix-up between workers would show.
  FakeNetwork::Get().SetWorkerStat([] { return fmt::format("stat{}", scheduler::CurrentWorkerIndex()); });
  FakeNetwork::Get().SetGlobalStat("global");
  FakeNetwork::Get().AdoptServerConns(
      {{11, 0x0100007f, 19051, 0x0200007f, 40000, 1}, {12, 0x0100007f, 80, 0x0300007f, 81, 1}});
  StartReport(Options());
  RunCycle(kWorkers + 1);

  std::lock_guard<std::mutex> l(mu_);
  ASSERT_EQ(conn_requests_.size(), 1u);
  const slotmasterpb::ReportConnectionsRequest& conns = conn_requests_[0];
  EXPECT_EQ(conns.net_global_stat(), "transport stat: \nglobal\n");
  ASSERT_EQ(conns.connections_size(), 2);
  EXPECT_EQ(conns.connections(0).conn_id(), 11u);
  EXPECT_EQ(conns.connections(0).local().addr(), 0x0100007fu);
  EXPECT_EQ(conns.connections(0).local().port(), 19051);
  EXPECT_EQ(conns.connections(0).peer().addr(), 0x0200007fu);
  EXPECT_EQ(conns.connections(0).peer().port(), 40000);
  EXPECT_EQ(conns.connections(1).conn_id(), 12u);

  ASSERT_EQ(perf_requests_.size(), static_cast<size_t>(kWorkers) + 1);
  std::set<int> workers;
  int slots = 0;
  // Requests arrive in whatever order the workers finish, so they are told apart by content. With
  // four requests, one of them the slot's, three distinct indexes mean that each worker reported
  // exactly once.
  for (const auto& r : perf_requests_) {
    if (r.slot_stat_size() == 1) {
      ++slots;
      EXPECT_EQ(r.thread_stat_size(), 0);
      const slotmasterpb::SlotStat& s = r.slot_stat(0);
      EXPECT_EQ(s.slot_sn(), 7);
      EXPECT_EQ(s.read_db_lat().count(), 1u);
      EXPECT_EQ(s.read_db_lat().avg(), 4u);  // microseconds
      EXPECT_EQ(s.write_wal_lat().max(), 9u);
      EXPECT_EQ(s.read_region_lat().count(), 0u);
      // Passes when the field is absent and also when it is present with a zero count.
      EXPECT_FALSE(s.has_write_chunk_lat() && s.write_chunk_lat().count() != 0);
      continue;
    }
    ASSERT_EQ(r.thread_stat_size(), 1);
    ASSERT_EQ(r.net_stat_size(), 1);
    const int w = r.thread_stat(0).worker_index();
    workers.insert(w);
    EXPECT_EQ(r.net_stat(0).worker_index(), w);
    const std::string& dump = r.net_stat(0).stat_dump();
    const std::string end = fmt::format("transport stat, thread id: ");
    EXPECT_NE(dump.find(end), std::string::npos) << dump;
    // Compares the tail of the dump, as long as the expected text: for worker 2 the last 7
    // characters must be "stat2" between two newlines.
    EXPECT_EQ(dump.substr(dump.size() - fmt::format("\nstat{}\n", w).size()), fmt::format("\nstat{}\n", w)) << dump;
  }
  EXPECT_EQ(slots, 1);
  EXPECT_EQ(workers, (std::set<int>{0, 1, 2}));
}

TEST(CpuRate, BusyNanosecondsPerSecondInPerCentCapped) {
  // One per cent is 10'000'000 ns and fractions are cut off, so 9'999'999 gives 0. Five seconds
  // would be 500 and is capped at 100; a negative figure gives 0.
  const std::pair<long, uint32_t> cases[] = {
      {0, 0}, {9'999'999, 0}, {10'000'000, 1}, {500'000'000, 50}, {1'000'000'000, 100}, {5'000'000'000, 100}, {-5, 0},
  };
  for (const auto& [busy, rate] : cases) EXPECT_EQ(CpuRate(busy), rate) << busy;
}

// The copy is taken before the bucket adopts a threshold: a change shows in
// the report of the cycle after.
TEST_F(ReportTest, WorkerFieldsAndTheThresholdOneCycleLate) {
  // Has to run on worker 0, because GetTlCounter answers the bucket of the calling thread. Each
  // call adds one small read (512 bytes, 2 us), one large read (65536 bytes, 8 us) and one
  // read_latency_ entry.
  auto record = [&] {
    OnWorker(0, [] {
      ThreadCounters* b = ThreadCounters::GetTlCounter();
      b->logger_.Record(ThreadCounters::kDoorRead, 2000, 512);
      b->logger_.Record(ThreadCounters::kDoorRead, 8000, 65536);
      // Fewer begins than completions, as 3 - 5 would be -2 in flight; the report must show 0
      // rather than a wrapped unsigned number.
      for (int i = 0; i < 3; ++i) b->logger_.Begin(ThreadCounters::kDoorWrite);
      for (int i = 0; i < 5; ++i) b->logger_.Record(ThreadCounters::kDoorWrite, 1000, 4096);
      b->busy_time_.Add(5'000'000'000);  // 5 s of work in one second
      b->read_latency_.Add(10);
    });
  };
  auto collect = [&](uint64_t threshold) {
    return OnWorker(0, [threshold] {
      slotmasterpb::ReportPerformanceRequest r;
      ReportTask::DumpWorker(0, *ReportTask::CollectWorker(threshold), &r);
      return r.thread_stat(0);
    });
  };

  record();
  // The bucket still has threshold 0 when it is copied, so 4096 is adopted but not shown. At 0
  // reads are not split by size: both count in read_lat, and small_read_lat repeats it.
  slotmasterpb::ServerThreadStat s = collect(4096);
  EXPECT_EQ(s.small_io_size(), 0u);
  EXPECT_EQ(s.read_lat().count(), 2u);
  EXPECT_EQ(s.small_read_lat().SerializeAsString(), s.read_lat().SerializeAsString());
  EXPECT_EQ(s.write_lat().count(), 5u);
  EXPECT_EQ(s.write_lat().inflight(), 0u);  // 3 issued, 5 completed
  EXPECT_LE(s.cpu_rate(), 100u);

  record();
  // Now 4096 is in force while recording: the 512-byte read goes to small_read_lat and the
  // 65536-byte one to read_lat.
  s = collect(4096);
  EXPECT_EQ(s.small_io_size(), 4096u);
  EXPECT_EQ(s.read_lat().count(), 1u);  // the large read; points were reset
  EXPECT_EQ(s.small_read_lat().count(), 1u);
  EXPECT_EQ(s.small_read_lat().max(), 2u);
  // Reducers are kept across cycles: both reads are still counted.
  EXPECT_EQ(OnWorker(0,
                     [] {
                       // The entries may fall into different places of the window, so the counts
                       // are summed. The expected 2 is one entry from each of the two record()
                       // calls so far.
                       const auto& count = ThreadCounters::GetTlCounter()->read_latency_.count();
                       int reads = 0;
                       for (size_t i = 0; i < count.Size(); ++i) reads += count.ValueAt(i);
                       return reads;
                     }),
            2);

  record();
  // Passing 0 still reports 4096, the threshold these points were recorded under; the next call
  // shows 0, with no points recorded in between.
  s = collect(0);
  EXPECT_EQ(s.small_io_size(), 4096u);
  s = collect(0);
  EXPECT_EQ(s.small_io_size(), 0u);
  EXPECT_EQ(s.small_read_lat().SerializeAsString(), s.read_lat().SerializeAsString());
}

TEST_F(ReportTest, SlotCollectionStartsTheLiveCountersAfresh) {
  std::shared_ptr<Slot> slot = AddSlot(5, 1);
  SlotCounters& live = *slot->counters;
  OnWorker(1, [&] {
    live.read_logger.Record(kReadPointChunkRtt, 3000, 512);
    live.read_counters.cache_hits.Add(8);
    live.read_counters.normal_read.Add(100);
    live.wal.appends.Add(2);
    live.wal.perf_logger.Record(wal::kPointChunkRtt, 7000, 512);
  });
  // Runs on worker 1, which owns the slot, so nothing is recorded between the copy and the reset.
  std::shared_ptr<SlotCounters> copy = OnWorker(1, [&] { return ReportTask::CollectSlot(live, 4096); });
  EXPECT_EQ(copy->read_logger.Point(kReadPointChunkRtt)->count_out, 1u);
  // Used() is 1 after a single Add(8): it tells how many entries are filled, not the amount added.
  EXPECT_EQ(copy->read_counters.cache_hits.Used(), 1);
  EXPECT_EQ(copy->wal.appends.Used(), 1);
  // The copy's logger is off while the live one stays enabled and goes on recording for the next
  // cycle.
  EXPECT_FALSE(copy->read_logger.enabled());

  EXPECT_EQ(live.read_logger.Point(kReadPointChunkRtt)->count_out, 0u);
  EXPECT_EQ(live.wal.perf_logger.Point(wal::kPointChunkRtt)->count_out, 0u);
  EXPECT_EQ(live.read_counters.cache_hits.Used(), 0);
  EXPECT_EQ(live.read_counters.normal_read.count().Used(), 0);
  EXPECT_EQ(live.wal.appends.Used(), 0);
  EXPECT_TRUE(live.read_logger.enabled());
  for (const common::PerfLogger* l : {&live.read_logger, &live.write_logger, &live.wal.perf_logger}) {
    EXPECT_EQ(l->small_threshold(), 4096);
  }

  slotmasterpb::ReportPerformanceRequest r;
  ReportTask::DumpSlot(5, *copy, &r);
  const slotmasterpb::SlotStat& s = r.slot_stat(0);
  // The copy keeps the threshold from before the collection, 0, although the live loggers have
  // 4096 by now; so the small figures repeat the full ones.
  EXPECT_EQ(s.small_io_size(), 0u);
  EXPECT_EQ(s.read_chunk_lat().avg(), 3u);
  EXPECT_EQ(s.small_read_chunk_lat().SerializeAsString(), s.read_chunk_lat().SerializeAsString());
  // The 7 us come from the WAL's own logger, not from write_logger, in which this case recorded
  // nothing.
  EXPECT_EQ(s.write_chunk_lat().max(), 7u);
  EXPECT_EQ(s.cache_hints_lru() + s.cache_hints_write() + s.cache_misses(), 0u);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::perf
