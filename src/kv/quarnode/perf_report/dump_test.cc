#include "kv/quarnode/perf_report/dump.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>

#include "kv/quarnode/perf_report/collection.h"
#include "kv/quarnode/testing/console_tables.h"
#include "kv/quarnode/testing/perf_workers.h"
#include "kv/quarnode/wal/wal.h"

namespace zelbo::tolm::kv::qn::perf {
namespace {

using test::FakeNetwork;
using test::ParseTables;
using test::RowNamed;
using test::Table;
using test::TableRow;

template <typename Fn>
std::string Text(Fn fn) {
  std::ostringstream os;
  fn(os);
  return os.str();
}

TEST(PerfDump, ReadSizesAndCacheHitsPastTheFirstWindow) {
  // Second 500 is past the clock's first 120 seconds: only 380 .. 500 count.
  constexpr int64_t kNow = 500;
  ReadCounters c;
  c.normal_read.AddAt(8192, kNow - 1);
  c.direct_read.AddAt(4096, kNow - 2);
  c.normal_read.AddAt(1 << 20, kNow - 200);  // out of the window
  const std::string text = Text([&](std::ostream& os) { DumpSlotDirectRead(os, c, kNow); });
  ASSERT_EQ(text.rfind(" Read Performance | Direct Read:\n", 0), 0u) << text;
  const std::vector<Table> tables = ParseTables(text);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(RowNamed(tables[0], "normal read"), (TableRow{{"NAME", "normal read"},
                                                          {"IO", "1"},
                                                          {"TOTAL BYTES", "8192"},
                                                          {"PERCENT %", "66.67"},
                                                          {"AVERAGE BYTES", "8192"},
                                                          {"MAXIMUM BYTES", "8192"}}));
  EXPECT_EQ(RowNamed(tables[0], "direct read"), (TableRow{{"NAME", "direct read"},
                                                          {"IO", "1"},
                                                          {"TOTAL BYTES", "4096"},
                                                          {"PERCENT %", "33.33"},
                                                          {"AVERAGE BYTES", "4096"},
                                                          {"MAXIMUM BYTES", "4096"}}));

  // No traffic: zero counts and percentages, no division.
  const ReadCounters none;
  const std::string cache = Text([&](std::ostream& os) { DumpSlotReadCache(os, none, kNow); });
  ASSERT_EQ(cache.rfind(" Read Performance | Index Cache hints:\n", 0), 0u) << cache;
  const std::vector<Table> cache_tables = ParseTables(cache);
  ASSERT_EQ(cache_tables.size(), 1u);
  ASSERT_EQ(cache_tables[0].size(), 3u);
  const char* const names[] = {"buffer hints", "cache hints", "cache misses"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cache_tables[0][i], (TableRow{{"NAME", names[i]}, {"COUNT", "0"}, {"PERCENT %", "0.00"}}));
  }
  const std::vector<Table> empty_sizes =
      ParseTables(Text([&](std::ostream& os) { DumpSlotDirectRead(os, none, kNow); }));
  EXPECT_EQ(RowNamed(empty_sizes[0], "direct read").at("PERCENT %"), "0.00");
}

TEST(PerfDump, CacheHitShares) {
  ReadCounters c;
  c.buffer_hits.AddAt(1, 10);
  c.cache_hits.AddAt(2, 10);
  c.cache_misses.AddAt(5, 10);
  const Table t = ParseTables(Text([&](std::ostream& os) { DumpSlotReadCache(os, c, 10); }))[0];
  EXPECT_EQ(RowNamed(t, "buffer hints").at("PERCENT %"), "12.50");
  EXPECT_EQ(RowNamed(t, "cache hints").at("PERCENT %"), "25.00");
  EXPECT_EQ(RowNamed(t, "cache misses").at("COUNT"), "5");
}

TEST(PerfDump, ChunkAverageCountsOnlyWorkersWithTheGroupsKeyLatency) {
  store::cc::ChunkClientLatencies a{};
  a.send_read_req_lat = 10;
  a.create_read_req_lat = 4;
  a.send_append_req_lat = 6;
  store::cc::ChunkClientLatencies b{};
  b.send_read_req_lat = 0;
  b.create_read_req_lat = 100;  // not counted: its read send is 0
  b.send_append_req_lat = 2;
  ChunkStats s;
  s += a;
  s += b;
  s += s.latencies;            // adding itself changes nothing
  s.latencies.encode_lat = 7;  // a group nobody counted keeps its sum
  s.Stat();
  EXPECT_EQ(s.latencies.send_read_req_lat, 10u);
  EXPECT_EQ(s.latencies.create_read_req_lat, 4u);
  EXPECT_EQ(s.latencies.send_append_req_lat, 4u);
  EXPECT_EQ(s.latencies.encode_lat, 7u);
  EXPECT_EQ(s.read_count, 0u);
  EXPECT_EQ(s.write_count, 0u);
}

TEST(PerfDump, SlotTablesRowsAndInflights) {
  auto c = std::make_unique<SlotCounters>(3);
  c->read_logger.Begin(kReadPointDb);
  c->read_logger.Begin(kReadPointDb);
  c->read_logger.Record(kReadPointDb, 100);
  // More completions than starts (a reset in between): 0, not a wrapped count.
  c->write_logger.Record(kWritePointWal, 50);
  c->wal.perf_logger.Begin(wal::kPointChunkRtt);
  c->wal.perf_logger.Record(wal::kPointChunkApi, 70);
  const std::string text = Text([&](std::ostream& os) { DumpSlotCounters(os, c.get()); });
  const std::vector<Table> tables = ParseTables(text);
  ASSERT_EQ(tables.size(), 3u) << text;
  std::vector<std::string> read_names;
  for (const TableRow& r : tables[0]) read_names.push_back(r.at("NAME"));
  EXPECT_EQ(read_names, (std::vector<std::string>{"read", "cache", "db", "chunk rtt", "chunk api"}));
  EXPECT_EQ(RowNamed(tables[0], "db").at("COUNT OUT"), "1");
  std::vector<std::string> write_names;
  for (const TableRow& r : tables[1]) write_names.push_back(r.at("NAME"));
  EXPECT_EQ(write_names, (std::vector<std::string>{"write", "wal", "cache", "closure", "schedule complete", "complete",
                                                   "chunk rtt", "chunk api"}));
  EXPECT_EQ(tables[1][7].at("COUNT OUT"), "1");  // the log's chunk api
  EXPECT_EQ(tables[2], (Table{{{"NAME", "read db"}, {"INFLIGHTS", "1"}},
                              {{"NAME", "read chunk"}, {"INFLIGHTS", "0"}},
                              {{"NAME", "write wal"}, {"INFLIGHTS", "0"}},
                              {{"NAME", "write chunk"}, {"INFLIGHTS", "1"}}}));
  // The blank-led names keep their blanks in the text.
  EXPECT_NE(text.find("|  chunk rtt "), std::string::npos);
  EXPECT_NE(text.find(" Read Performance | Latencies (ns):\n"), std::string::npos);
  EXPECT_NE(text.find("\n Write Performance | Latencies (ns):\n"), std::string::npos);
  EXPECT_NE(text.find("\n Inflights:\n"), std::string::npos);
}

// A second past the counters' first window (120 s): the windows of the
// dumps cover the seconds before it.
int64_t FixedSecond() { return 1000; }

class PerfDumpTest : public test::PerfWorkersTest {
 protected:
  // The dumps read their windows at the current second, and while the
  // clock is younger than a window (the first two minutes after boot) a
  // window is that second alone: the clock stands still at a second past
  // that, so what a case recorded is in the window whenever it dumps.
  void SetUp() override {
    SetNowSecondForTest(&FixedSecond);
    test::PerfWorkersTest::SetUp();
  }
  void TearDown() override {
    test::PerfWorkersTest::TearDown();
    SetNowSecondForTest(nullptr);
  }

  // Records `ns` into every latency average of `worker`'s bucket, and bytes
  // and busy time, at the current second.
  void RecordWorker(size_t worker, long ns) {
    OnWorker(worker, [ns] {
      ThreadCounters* c = ThreadCounters::GetTlCounter();
      c->network_completion_time_.Add(ns);
      c->chunk_completion_time_.Add(ns + 1);
      c->consume_time_.Add(ns + 2);
      c->response_time_.Add(ns + 3);
      c->write_latency_.Add(ns + 4);
      c->read_latency_.Add(ns + 5);
      c->busy_time_.Add(500000000);
      c->read_bytes_.Add(3 << 20);
      c->write_bytes_.Add(5 << 20);
      c->logger_.Record(ThreadCounters::kDoorRead, 10);
    });
  }
};

TEST_F(PerfDumpTest, WorkerLatencyHasSevenRowsInOrder) {
  RecordWorker(0, 1000);
  RecordWorker(2, 3000);
  // The workers time their own action phases into the "io job" average too;
  // a sample no action of theirs can reach shows which row it is.
  constexpr long kLongJob = 1'000'000'000'000;  // 1000 s
  OnWorker(1, [] { ThreadCounters::GetTlCounter()->consume_time_.Add(kLongJob); });
  const std::string text = Text([&](std::ostream& os) { DumpLatency(os, scheduler::GetScheduler(), *slots_); });
  ASSERT_EQ(text.rfind("[Slots Composite Performance]:\n\n", 0), 0u) << text;
  const size_t at = text.find("[Worker Latency (ns)]:\n");
  ASSERT_NE(at, std::string::npos) << text;
  const std::vector<Table> tables = ParseTables(text.substr(at));
  ASSERT_EQ(tables.size(), 1u);
  const Table& t = tables[0];
  std::vector<std::string> names;
  for (const TableRow& r : t) names.push_back(r.at("NAME"));
  EXPECT_EQ(names,
            (std::vector<std::string>{"net poll", "net resp", "chunk completion", "io job", "resp", "write", "read"}));
  EXPECT_EQ(t[0].at("AVERAGE"), "2000");
  EXPECT_EQ(t[0].at("MAXIMUM"), "3000");
  EXPECT_EQ(t[0].at("TOTAL"), "2");
  EXPECT_EQ(t[2].at("AVERAGE"), "2001");
  EXPECT_EQ(t[3].at("MAXIMUM"), std::to_string(kLongJob));
  EXPECT_EQ(t[6].at("MAXIMUM"), "3005");
  TableRow net_resp = t[1];
  TableRow resp = t[4];
  net_resp.erase("NAME");
  resp.erase("NAME");
  EXPECT_EQ(net_resp, resp);
  EXPECT_EQ(resp.at("AVERAGE"), "2003");
}

TEST_F(PerfDumpTest, WorkerRowsWithTotalAndChunkAverage) {
  RecordWorker(1, 1000);
  const std::string text = Text([&](std::ostream& os) { DumpWorkers(os, scheduler::GetScheduler()); });
  ASSERT_EQ(text.rfind("[Workers Performance 120s. Units: us, MiB]:\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n[Chunk Latency. Unit: ns]:\n"), std::string::npos);
  const std::vector<Table> tables = ParseTables(text);
  ASSERT_EQ(tables.size(), 2u);
  ASSERT_EQ(tables[0].size(), kWorkers + 1u);
  EXPECT_EQ(tables[0].back().at("TID"), "TOTAL");
  EXPECT_EQ(tables[0].back().at("R COUNT"), "1");
  ASSERT_EQ(tables[1].size(), kWorkers + 1u);
  EXPECT_EQ(tables[1].back().at("TID"), "AVERAGE");
}

TEST_F(PerfDumpTest, WorkerDumpAnswersWithoutABlockedWorker) {
  RecordWorker(0, 1000);
  RecordWorker(1, 1000);
  // The dump passes a worker over once the collections' limit has gone by.
  // The first one of the walk is held: no live worker races the limit (on a
  // loaded host one may well not run within it), and the walk reaches none
  // of the others in time.
  SetCollectWait(std::chrono::milliseconds(200));
  std::shared_ptr<std::promise<void>> release = Block(0);
  const std::string text = Text([&](std::ostream& os) { DumpWorkers(os, scheduler::GetScheduler()); });
  release->set_value();
  const std::vector<Table> tables = ParseTables(text);
  ASSERT_EQ(tables.size(), 2u) << text;
  ASSERT_EQ(tables[0].size(), 1u) << text;  // the total alone
  EXPECT_EQ(tables[0][0].at("TID"), "TOTAL");
  EXPECT_EQ(tables[0][0].at("R COUNT"), "0");  // no counters of a worker passed over
  ASSERT_EQ(tables[1].size(), 1u) << text;
  EXPECT_EQ(tables[1][0].at("TID"), "AVERAGE");
  // The walk's closures run now, one worker after the other, and must touch
  // nothing the dump released: let them finish before the workers stop.
  OnWorker(0, [] {});
  OnWorker(1, [] {});
  OnWorker(2, [] {});
}

TEST_F(PerfDumpTest, NetworkOfOneWorkerAndGlobal) {
  FakeNetwork::Get().SetWorkerStat([] { return std::string("stats"); });
  FakeNetwork::Get().SetGlobalStat("global");
  const std::string one = Text([](std::ostream& os) { DumpNetwork(os, scheduler::GetScheduler(), 2); });
  const std::string head =
      "[Network Performance worker 2]:\n" + std::string(110, '-') + "\n" + fmt::format("{:>32}", "name");
  EXPECT_EQ(one.substr(0, head.size()), head) << one;
  // The worker's table, a blank line, its statistics ending in the
  // transport's worker text.
  EXPECT_NE(one.find("net server reply done"), std::string::npos) << one;
  EXPECT_EQ(one.substr(one.size() - 8), "\nstats\n\n") << one;
  EXPECT_EQ(Text([](std::ostream& os) { DumpNetwork(os); }),
            "[Network Performance]:\n" + std::string(110, '-') + "\ntransport stat: \nglobal\n\n");
}

TEST_F(PerfDumpTest, SlotDumpsOfOneAndAllAndAMissingSlot) {
  std::shared_ptr<Slot> s7 = AddSlot(7, 1);
  OnWorker(1, [s7] { s7->counters->read_logger.Record(0, 100); });
  const std::string one = Text([&](std::ostream& os) { DumpSlot(os, scheduler::GetScheduler(), *slots_, 7); });
  ASSERT_EQ(one.rfind("[Slot 7 Performance]:\n", 0), 0u) << one;
  EXPECT_EQ(RowNamed(ParseTables(one)[0], "read").at("COUNT OUT"), "1");
  const std::string all = Text([&](std::ostream& os) { DumpSlot(os, scheduler::GetScheduler(), *slots_); });
  ASSERT_EQ(all.rfind("[Slots Composite Performance]:\n", 0), 0u) << all;
  EXPECT_EQ(RowNamed(ParseTables(all)[0], "read").at("COUNT OUT"), "1");
  const std::string missing = Text([&](std::ostream& os) { DumpSlot(os, scheduler::GetScheduler(), *slots_, 8); });
  ASSERT_EQ(missing.rfind("[Slot 8 Performance]:\n", 0), 0u) << missing;
  const std::vector<Table> zero = ParseTables(missing);
  ASSERT_EQ(zero.size(), 3u);
  EXPECT_EQ(RowNamed(zero[0], "read").at("COUNT OUT"), "0");
}

TEST_F(PerfDumpTest, WriteDumpOfNoSlotsAndOfTwo) {
  const std::vector<Table> none =
      ParseTables(Text([&](std::ostream& os) { DumpWrite(os, scheduler::GetScheduler(), *slots_); }));
  ASSERT_EQ(none.size(), 2u);
  ASSERT_EQ(none[0].size(), 10u);
  EXPECT_EQ(none[0][8].at("NAME"), "alloc");
  std::shared_ptr<Slot> a = AddSlot(1, 0);
  std::shared_ptr<Slot> b = AddSlot(2, 2);
  OnWorker(0, [a] {
    a->counters->wal.perf_logger.Record(wal::kPointCommit, 10);
    a->counters->wal.append_bytes.Add(4096);
    a->counters->wal.appends.Add(1);
    a->counters->wal.largest_append.Add(4096);
  });
  OnWorker(2, [b] {
    b->counters->wal.perf_logger.Record(wal::kPointCommit, 30);
    b->counters->wal.append_bytes.Add(8192);
    b->counters->wal.appends.Add(1);
    b->counters->wal.largest_append.Add(8192);
  });
  const std::string text = Text([&](std::ostream& os) { DumpWrite(os, scheduler::GetScheduler(), *slots_); });
  ASSERT_EQ(text.rfind(" Write Performance | WAL Latencies (ns):\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n\n Write Performance | WAL Batch Bytes:\n"), std::string::npos) << text;
  const std::vector<Table> t = ParseTables(text);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(RowNamed(t[0], "commit").at("COUNT OUT"), "2");
  EXPECT_EQ(RowNamed(t[0], "commit").at("MAXIMUM"), "30");
  // The batch table is one object: FIELD / VALUE rows.
  ASSERT_EQ(t[1].size(), 2u);
  EXPECT_EQ(t[1][0].at("VALUE"), "6144");
  EXPECT_EQ(t[1][1].at("VALUE"), "8192");
}

TEST_F(PerfDumpTest, ResetClearsLatenciesOfWorkersWithSlotsOnly) {
  std::shared_ptr<Slot> s = AddSlot(4, 0);
  RecordWorker(0, 1000);
  RecordWorker(2, 1000);  // holds no slot
  OnWorker(0, [s] {
    s->counters->read_logger.Record(kReadPointDb, 10);
    s->counters->write_logger.Record(kWritePointWal, 10);
    s->counters->read_counters.cache_hits.Add(3);
    s->counters->wal.perf_logger.Record(wal::kPointChunkRtt, 10);
    s->counters->wal.perf_logger.Record(wal::kPointChunkApi, 10);
  });
  const std::string before = Text([&](std::ostream& os) { DumpWorkers(os, scheduler::GetScheduler()); });

  Reset(scheduler::GetScheduler(), *slots_);

  // Byte rates and busy time stay: the "cpu %", "r_bw" and "w_bw" columns.
  // The cpu rate is busy time over the seconds used, so a second that begins
  // meanwhile may lower it; it must not fall to 0.
  const std::string after = Text([&](std::ostream& os) { DumpWorkers(os, scheduler::GetScheduler()); });
  const Table rows_before = ParseTables(before)[0];
  const Table rows_after = ParseTables(after)[0];
  ASSERT_EQ(rows_after.size(), rows_before.size());
  for (size_t i = 0; i < rows_after.size(); ++i) {
    for (const char* col : {"R BW", "W BW"}) EXPECT_EQ(rows_after[i].at(col), rows_before[i].at(col));
    if (std::stod(rows_before[i].at("CPU %")) > 0) {
      EXPECT_GT(std::stod(rows_after[i].at("CPU %")), 0) << i;
    }
  }
  EXPECT_EQ(rows_after[0].at("R COUNT"), "0");
  EXPECT_EQ(rows_after[2].at("R COUNT"), "1");  // worker 2 untouched
  OnWorker(0, [] {
    ThreadCounters* c = ThreadCounters::GetTlCounter();
    EXPECT_EQ(c->response_time_.count().WindowSum(0), 0);
    EXPECT_EQ(c->logger_.Point(ThreadCounters::kDoorRead)->count_out, 0u);
    EXPECT_GT(c->busy_time_.WindowSum(0), 0);
  });
  OnWorker(2, [] { EXPECT_EQ(ThreadCounters::GetTlCounter()->response_time_.count().WindowSum(0), 1); });

  // The slot's latency rows are 0 but the two that come from the log.
  const std::string slot = Text([&](std::ostream& os) { DumpSlot(os, scheduler::GetScheduler(), *slots_, 4); });
  const std::vector<Table> t = ParseTables(slot);
  ASSERT_EQ(t.size(), 3u);
  for (const TableRow& r : t[0]) EXPECT_EQ(r.at("COUNT OUT"), "0") << r.at("NAME");
  for (const TableRow& r : t[1]) {
    const bool from_log = r.at("NAME") == "chunk rtt" || r.at("NAME") == "chunk api";
    EXPECT_EQ(r.at("COUNT OUT"), from_log ? "1" : "0") << r.at("NAME");
  }
  OnWorker(0, [s] { EXPECT_EQ(s->counters->read_counters.cache_hits.WindowSum(0), 3); });
}

// A process clock a few seconds old, moved by the case.
std::atomic<int64_t> g_young_second{0};
int64_t YoungSecond() { return g_young_second.load(); }

// The "CPU %" of the worker rows is the busy share from the process's first
// seconds on, and a second that has just begun lowers it without clearing
// it. Worker 0 works 300 ms in second 2 of the clock; read in second 3 its
// share is about 15 %, the idle workers' about 0.
TEST_F(PerfDumpTest, WorkerCpuShareUnderLoadInTheFirstSeconds) {
  g_young_second = 2;
  SetNowSecondForTest(&YoungSecond);
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) {
    OnWorker(0, [] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
      while (std::chrono::steady_clock::now() < until) {
      }
    });
  }
  // The busy time is real time, the seconds are the case's: on a loaded
  // machine the 300 ms of work can take longer than the two seconds it is
  // shared over, and the share may then pass 100 %, but never the real time
  // the work took over those two seconds.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  g_young_second = 3;
  const Table rows = ParseTables(Text([&](std::ostream& os) { DumpWorkers(os, scheduler::GetScheduler()); }))[0];
  ASSERT_EQ(rows.size(), kWorkers + 1u);
  EXPECT_GT(std::stod(rows[0].at("CPU %")), 5.0);
  EXPECT_LE(std::stod(rows[0].at("CPU %")), 100.0 * std::max(1.0, took / 2.0)) << took << " s";
  EXPECT_LT(std::stod(rows[1].at("CPU %")), 5.0);
  SetNowSecondForTest(&FixedSecond);
}

// The process's clock starts with it: a server younger than the window
// shows every request of its seconds so far, not its current second's alone
// (a door benchmark's server is minutes old at most), also a few seconds
// after the load: counts, rates and bandwidths alike.
TEST_F(PerfDumpTest, WorkerRowsCountEverySecondOfAYoungProcess) {
  SetNowSecondForTest(&YoungSecond);
  for (int64_t sec = 2; sec <= 5; ++sec) {
    g_young_second = sec;
    OnWorker(0, [] {
      ThreadCounters* c = ThreadCounters::GetTlCounter();
      for (int i = 0; i < 10; ++i) {
        c->write_latency_.Add(1000);
        c->write_bytes_.Add(1 << 20);
      }
      c->read_latency_.Add(2000);
      c->read_bytes_.Add(1 << 20);
    });
  }
  g_young_second = 8;
  const Table rows = ParseTables(Text([&](std::ostream& os) { DumpWorkers(os, scheduler::GetScheduler()); }))[0];
  ASSERT_EQ(rows.size(), kWorkers + 1u);
  for (const TableRow* r : {&rows[0], &rows[kWorkers]}) {
    EXPECT_EQ(r->at("W COUNT"), "40") << r->at("TID");
    EXPECT_EQ(r->at("W IOPS"), "10") << r->at("TID");
    EXPECT_EQ(r->at("W BW"), "10.00") << r->at("TID");
    EXPECT_EQ(r->at("R COUNT"), "4") << r->at("TID");
    EXPECT_EQ(r->at("R BW"), "1.00") << r->at("TID");
    EXPECT_DOUBLE_EQ(std::stod(r->at("R LAT")), 2.0) << r->at("TID");
  }
  SetNowSecondForTest(&FixedSecond);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::perf
