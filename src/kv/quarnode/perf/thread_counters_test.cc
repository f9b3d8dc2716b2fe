/*
 * Tests the worker buckets, the busy check and the JSON views. The fixture's tests share the
 * process-wide bucket vector, so each creates the buckets it needs and TearDown frees them for the
 * next. Values go straight into the rings at the current second, and the expected figures follow
 * from those few writes.
 */
#include "kv/quarnode/perf/thread_counters.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <thread>

#include "kv/quarnode/conf.h"
#include "kv/quarnode/scheduler/io_worker.h"

namespace zelbo::tolm::kv::qn::perf {
namespace {

class ThreadCountersTest : public ::testing::Test {
 protected:
  // InitBuckets asserts that no buckets exist, so without this the next test that calls it would
  // abort.
  void TearDown() override { ThreadCounters::DestroyBuckets(); }
};

// Publishes a whole new Conf, which stays in force after the test, so a case that depends on
// thresholds has to publish its own.
void PublishBusyThresholds(long read_mib, long write_mib) {
  auto c = std::make_shared<Conf>("quarnode");
  c->ss_region_busy_read_avg_bw = read_mib;
  c->ss_region_busy_write_avg_bw = write_mib;
  Conf::UpdateConf(std::move(c));
}

TEST_F(ThreadCountersTest, BucketsByIndex) {
  EXPECT_EQ(ThreadCounters::GetThreadCount(), 0);
  EXPECT_EQ(ThreadCounters::GetTlCounter(), nullptr);
  ThreadCounters::InitBuckets(3);
  EXPECT_EQ(ThreadCounters::GetThreadCount(), 3);
  EXPECT_EQ(ThreadCounters::GetCounter(-1), nullptr);
  EXPECT_EQ(ThreadCounters::GetCounter(3), nullptr);
  for (int i = 0; i < 3; ++i) {
    ThreadCounters* c = ThreadCounters::GetCounter(i);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 64, 0u);
  }
  // A non-worker thread has no bucket; worker 2 gets bucket 2.
  EXPECT_EQ(GetThreadIndex(), -1);
  EXPECT_EQ(ThreadCounters::GetTlCounter(), nullptr);
  scheduler::IoWorker w(2, 4);
  std::promise<ThreadCounters*> p;
  // The closure is queued before Start, and get() below waits until it has run on the worker's
  // thread.
  w.Schedule(__FILE__, __LINE__, [&p] { p.set_value(ThreadCounters::GetTlCounter()); });
  ASSERT_EQ(w.Start([](uint32_t, int) {}).Code(), 0);
  EXPECT_EQ(p.get_future().get(), ThreadCounters::GetCounter(2));
}

TEST_F(ThreadCountersTest, SecondInitBucketsDies) {
  // The threadsafe style starts the child by running the test binary anew, which keeps threads of
  // earlier tests out of it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_DEATH matches only what the child writes to stderr, so stdout is pointed there first.
  // The first InitBuckets has to succeed; the second one dies.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        ThreadCounters::InitBuckets(1);
        ThreadCounters::InitBuckets(1);
      },
      "s_thread_counter_buckets.empty\\(\\)");
}

TEST_F(ThreadCountersTest, RegionBusyTable) {
  constexpr long kMiB = 1L << 20;
  struct Case {
    const char* what;
    long read_threshold, write_threshold;
    long read_bytes0, read_bytes1, write_bytes0, write_bytes1;
    bool busy;
  };
  // Each ring gets one write in one second, so its rate equals the bytes given. In the third row
  // the average is (200 MiB - 2) / 2, one byte short of 100 MiB, and rounds down to 99.
  const Case cases[] = {
      {"thresholds off", 0, 0, 1000 * kMiB, 1000 * kMiB, 1000 * kMiB, 1000 * kMiB, false},
      {"read average exactly at the threshold", 100, 0, 150 * kMiB, 50 * kMiB, 0, 0, true},
      {"read average just below", 100, 0, 150 * kMiB, 50 * kMiB - 2, 0, 0, false},
      {"write reaches, read off", -1, 200, 0, 0, 200 * kMiB, 200 * kMiB, true},
      {"write below, read below", 400, 200, 10, 10, 199 * kMiB, 199 * kMiB, false},
  };
  for (const Case& c : cases) {
    // Each row needs two new buckets: leftover bytes would add to the next row, and InitBuckets
    // doesn't accept existing ones.
    ThreadCounters::DestroyBuckets();
    ThreadCounters::InitBuckets(2);
    int64_t now = NowSecond();
    ThreadCounters::GetCounter(0)->read_bytes_.AddAt(c.read_bytes0, now);
    ThreadCounters::GetCounter(1)->read_bytes_.AddAt(c.read_bytes1, now);
    ThreadCounters::GetCounter(0)->write_bytes_.AddAt(c.write_bytes0, now);
    ThreadCounters::GetCounter(1)->write_bytes_.AddAt(c.write_bytes1, now);
    PublishBusyThresholds(c.read_threshold, c.write_threshold);
    bool busy = false;
    std::thread([&] { busy = IsRegionReadWriteBusy(42); }).join();  // fresh snapshot copy
    EXPECT_EQ(busy, c.busy) << c.what;
  }
  ThreadCounters::DestroyBuckets();
  PublishBusyThresholds(1, 1);
  // Starts as true so that EXPECT_FALSE proves the call returned false, although both thresholds
  // are on.
  bool busy = true;
  std::thread([&] { busy = IsRegionReadWriteBusy(1); }).join();
  EXPECT_FALSE(busy) << "no buckets";
}

TEST_F(ThreadCountersTest, JsonOfABucket) {
  ThreadCounters::InitBuckets(1);
  ThreadCounters* c = ThreadCounters::GetCounter(0);
  int64_t now = NowSecond();
  c->busy_time_.AddAt(250000000, now);  // a quarter of the second
  c->read_latency_.AddAt(3000, now);
  c->read_latency_.AddAt(5500, now);
  c->read_bytes_.AddAt(3 << 20, now);
  boost::json::object o = ToJSON("ioworker:0", *c);
  // An ASSERT, because the loop below indexes keys by position and would run past its 12 entries
  // on a larger object.
  ASSERT_EQ(o.size(), 12u);
  const char* keys[] = {"tid",  "cpu %", "r_lat", "r_max",  "r_iops",  "r_count",
                        "r_bw", "w_lat", "w_max", "w_iops", "w_count", "w_bw"};
  size_t i = 0;
  for (const auto& kv : o) EXPECT_EQ(kv.key(), keys[i++]);
  EXPECT_EQ(o["tid"].as_string(), "ioworker:0");
  EXPECT_DOUBLE_EQ(o["cpu %"].as_double(), 25.0);
  // (3000 + 5500) / 2 is 4250 ns, or 4.25 microseconds. This and the 5.5 below are exact in a
  // float, so the float arithmetic in PutLatency doesn't upset the comparison.
  EXPECT_DOUBLE_EQ(o["r_lat"].as_double(), 4.25);
  EXPECT_DOUBLE_EQ(o["r_max"].as_double(), 5.5);
  EXPECT_EQ(o["r_iops"].as_int64(), 2);
  EXPECT_EQ(o["r_count"].as_int64(), 2);
  EXPECT_DOUBLE_EQ(o["r_bw"].as_double(), 3.0);
  EXPECT_DOUBLE_EQ(o["w_lat"].as_double(), 0.0);  // empty window: no division
  EXPECT_EQ(o["w_count"].as_int64(), 0);

  boost::json::object anon = ToJSON(c);
  EXPECT_TRUE(anon["tid"].is_int64());
  EXPECT_GT(anon["tid"].as_int64(), 0);
}

TEST_F(ThreadCountersTest, BucketLoggerHoldsSixPoints) {
  ThreadCounters::InitBuckets(1);
  common::PerfLogger& l = ThreadCounters::GetCounter(0)->logger_;
  EXPECT_TRUE(l.enabled());
  EXPECT_EQ(l.PointCount(), 6u);
  for (int id : {ThreadCounters::kDoorRead, ThreadCounters::kDoorWrite, ThreadCounters::kReplyCommit,
                 ThreadCounters::kInplaceCall}) {
    EXPECT_NE(l.Point(id), nullptr) << id;
  }
}

TEST(PerfJson, PerfStat) {
  common::PerfStat st;
  st.avg_time = 1;
  st.count_in = 2;
  st.count_out = 3;
  st.max_time = 4;
  for (int i = 0; i < 5; ++i) st.percents[i] = 10 + i;
  boost::json::object o = ToJSON("  read", st);
  const char* keys[] = {"name", "average", "count in", "count out", "maximum", "P50", "P90", "P99", "P99.9", "P99.99"};
  ASSERT_EQ(o.size(), 10u);
  size_t i = 0;
  for (const auto& kv : o) EXPECT_EQ(kv.key(), keys[i++]);
  EXPECT_EQ(o["name"].as_string(), "  read");
  EXPECT_EQ(o["maximum"].as_uint64(), 4u);
  EXPECT_EQ(o["P99.99"].as_uint64(), 14u);
}

TEST(PerfJson, ChunkClientLatencies) {
  // Twelve different values, assigned in another order than the JSON keys, so that a key fed from
  // the wrong field fails.
  store::cc::ChunkClientLatencies lat;
  lat.send_append_req_lat = 1;
  lat.send_read_req_lat = 2;
  lat.wait_in_complete_queue_lat = 3;
  lat.create_append_req_lat = 4;
  lat.create_read_req_lat = 5;
  lat.encode_lat = 6;
  lat.decode_lat = 7;
  lat.ec_encode_lat = 8;
  lat.ec_decode_lat = 9;
  lat.new_req_lat = 10;
  lat.max_shard_append_reply_lat = 11;
  lat.max_shard_read_reply_lat = 12;
  boost::json::object o = ToJSON("w1", lat);
  const std::pair<const char*, uint64_t> expect[] = {
      {"r create", 5}, {"r send", 2}, {"r shard max", 12}, {"w create", 4}, {"w send", 1}, {"w shard max", 11},
      {"new req", 10}, {"enc", 6},    {"dec", 7},          {"ec enc", 8},   {"ec dec", 9}, {"wait cq", 3},
  };
  ASSERT_EQ(o.size(), 13u);
  auto it = o.begin();
  EXPECT_EQ(it->key(), "tid");
  EXPECT_EQ(it->value().as_string(), "w1");
  for (const auto& [key, value] : expect) {
    // Advances first, since it still points to "tid" when the loop starts; that key and the 12
    // here make the 13 asserted above.
    ++it;
    EXPECT_EQ(it->key(), key);
    EXPECT_EQ(it->value().as_uint64(), value) << key;
  }
  EXPECT_TRUE(ToJSON(&lat)["tid"].is_int64());
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::perf
