#include "kv/quarnode/gc/gc_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/executor/executor.h"
#include "common/executor/timed_executor.h"
#include "common/rpc_errno.h"
#include "common/server_address.h"
#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/gc/testing/gc_server_standin.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_region.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/queue_executor.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::gc {

namespace {

using gcservicepb::StreamTask;

// Unit of the fake clocks: clock_ns_ here and now_ns_ of the base fixture both count nanoseconds.
constexpr int64_t kSecondNs = 1'000'000'000;
// Real time, unlike the fake clocks. It bounds waits on RPC threads and the I/O worker, so a lost
// answer ends as a failed expectation and not as a hang.
constexpr auto kWaitLimit = std::chrono::seconds(20);

// Keeps every delayed closure until the test fires it: no test waits out
// the real delays.
class ManualTimer : public common::TimedExecutor {
 public:
  int Start() override { return 0; }
  void Stop() override {}
  void Join() override {}
  void Shutdown() override {}
  bool Cancel(uint64_t) override { return false; }
  // The due time is ignored, so a test cannot see here how long a delay was asked for. The return
  // value is the number of closures stored so far: the first gets 1 and is fired with Fire(0).
  uint64_t DoExecuteAt(const std::string_view&, int, std::chrono::steady_clock::time_point,
                       std::function<void()>&& fn) override {
    std::lock_guard<std::mutex> l(mu_);
    // A refusal drops the closure and returns 0, a value that an accepted closure never gets
    // because the count is taken after the push.
    if (refuse_) return 0;
    armed_.push_back(std::move(fn));
    return armed_.size();
  }
  // Runs the closure armed as number i (0 first).
  void Fire(size_t i) {
    // The closure is taken out under the lock but called after the lock is released. It may arm a
    // further closure, and DoExecuteAt locks the same non-recursive mutex.
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      // A failed ASSERT leaves Fire alone, not the calling test, which carries on with its next
      // line.
      ASSERT_LT(i, armed_.size());
      // The emptied entry stays in the vector, so the numbers of closures armed later do not
      // shift.
      fn = std::move(armed_[i]);
    }
    ASSERT_TRUE(fn) << "fired twice";
    fn();
  }
  // Counts the closures armed since the fixture was built, fired ones included. After one was
  // fired and two more were armed it returns 3.
  size_t armed() {
    std::lock_guard<std::mutex> l(mu_);
    return armed_.size();
  }
  void set_refuse(bool refuse) {
    std::lock_guard<std::mutex> l(mu_);
    refuse_ = refuse;
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> armed_;  // guarded by mu_
  bool refuse_ = false;                       // guarded by mu_
};

// Polls pred about once a millisecond on the calling thread and gives up with false after
// kWaitLimit. The predicate is tried before the deadline is looked at, so one that already holds
// returns without sleeping. It runs repeatedly and may do work itself, as the waits that drain
// queues do.
template <typename Pred>
bool WaitFor(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Takes a list of numbers because the expected wire bytes contain zeros, at which a string built
// from a plain C literal would end.
std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// One region (slot 3, region 7) on a slot database in a temporary
// directory, served by one real I/O worker in memory-store mode, a stand-in
// GC server on loopback, and executors, timer and clock of the test's
// making.
class GcJobFixture : public test::SlotDbTest {
 protected:
  static constexpr int64_t kRegion = 7;
  // Never added to service_, so a job or task naming it meets a slot this server does not hold.
  static constexpr int32_t kForeignSlot = 9;
  // Busy questions about it are answered "busy": the marker of AnswersSoFar.
  static constexpr int64_t kMarkerRegion = 1000;

  void SetUp() override {
    test::SlotDbTest::SetUp();
    slotdb_->InitCache(kSlot);
    loop_ = std::make_unique<test::WalWorkerLoop>();
    test::FakeRegions::Get().Reset();
    service_ = std::make_shared<SlotService>();
    service_->Open(test::WithProcessThreads(SlotService::OpenOptions{}));
    test::SlotTables::AddSlot(*service_, kSlot, 0, SlotStatus_State_READY, slotdb_);
    region_ = test::FakeRegions::Get().Make(kSlot, kRegion);
    // The region gets its index before it is registered with the service, so a task that looks the
    // region up finds it ready to take entries.
    region_->set_region_index(std::make_shared<region::RegionIndex>(
        service_->NewRegionIndexBackend(kSlot, kRegion), test::WithProcessThreads(region::RegionIndexOptions())));
    test::SlotTables::AddRegion(*service_, kSlot, kRegion, region_, 0);
    gc_db_ = std::make_shared<GcDB>(handle_);
    GcInfoEnv info_env;
    // The region size is reported as 0 with success, and the two capacity callbacks below discard
    // what they get: these tests check no capacity figures.
    info_env.region_size = [](int64_t, int32_t, int64_t* bytes) {
      *bytes = 0;
      return 0;
    };
    info_env.set_capacity = [](int32_t, int64_t, uint64_t) {};
    info_env.set_capacity_without_snap = [](int32_t, int64_t, uint64_t) {};
    gc_info_ = std::make_shared<GcInfo>(kPool, kSlot, kRegion, gc_db_, info_env);

    // Filled in while still mutable, then kept as a pointer to const: the clients share it, and
    // the tests steer it through the atomics and queues its callbacks refer to.
    auto env = std::make_shared<GcJobEnv>();
    env->slots = service_;
    env->is_stopped = [this] { return stopping_.load(); };
    env->schedule_next_idle_gc = [this] { ++idle_calls_; };
    // Keeps one list per call, so a test sees how often the callback ran as well as which regions
    // it named.
    env->del_gc_info = [this](const std::vector<int64_t>& regions) {
      std::lock_guard<std::mutex> l(mu_);
      dropped_.push_back(regions);
    };
    // Two separate queues let a test stop between the task's own work, run from executor_, and the
    // delayed flush, run from flusher_, and check that no answer has gone out yet.
    env->executor = &executor_;
    env->flusher = &flusher_;
    env->timer = &timer_;
    // Hands the closure to the real scheduler, and so to the worker of loop_. With
    // stop_on_schedule_ set, the server turns to stopping before the closure is posted: the
    // handler's earlier check has passed by then, while the closure finds stopping_ true on the
    // worker.
    env->schedule = [this](size_t key, std::function<void()> fn) {
      ++schedules_;
      if (stop_on_schedule_) stopping_ = true;
      return scheduler::GetScheduler()->Schedule(key, __FILE__, __LINE__, std::move(fn));
    };
    // The job's clock. The slot database runs on now_ns_ of the base fixture, so moving one leaves
    // the other where it was.
    env->now_ns = [this] { return clock_ns_.load(); };
    env->is_region_busy = [this](int64_t region_sn) {
      // Returns before busy_asked_ is written, so a marker question does not overwrite the region
      // recorded for a real one.
      if (region_sn == kMarkerRegion) return true;
      busy_asked_ = region_sn;
      return busy_.load();
    };
    job_env_ = env;
    ASSERT_EQ(0, standin_.Start());
  }

  // The handler goes first: its destruction ends the job and may record a failure in gc_info_,
  // which works on the slot database. The base fixture, which owns that database, is therefore
  // torn down last.
  void TearDown() override {
    handler_.reset();
    client_.reset();
    standin_.Stop();
    service_.reset();
    region_.reset();
    loop_.reset();
    test::SlotDbTest::TearDown();
  }

  // Builds the client without calling the server; GCRequest does that. The fixed version 41, task
  // id 77 and port are what RequestCarriesTheJobAndClosesOnce expects in the request. The region
  // and slot may differ from those of gc_info_, which gives a test a job on something this server
  // does not hold.
  std::shared_ptr<GcClient> NewClient(const std::string& host, int32_t slot_sn = kSlot, int64_t region_sn = kRegion,
                                      std::vector<uint64_t> chunk_ids = {}) {
    return GcClient::Create(host, common::StrToInAddr("10.0.0.5"), htons(8000), kPool, slot_sn, region_sn, 41,
                            slotserverpb::kNormal, gcservicepb::kJobLevelNormal, gc_info_, chunk_ids, gc_db_, 77,
                            job_env_);
  }

  // A job of (slot, region) with its stream open, and a handler of the
  // test's own on that stream for tasks handed in directly.
  void Connect(int32_t slot_sn = kSlot, int64_t region_sn = kRegion) {
    handler_.reset();
    client_ = NewClient(standin_.address(), slot_sn, region_sn);
    common::Error err = client_->GCRequest();
    // A fatal failure returns from Connect only. Callers wrap the call in ASSERT_NO_FATAL_FAILURE,
    // or they would go on with handler_ null.
    ASSERT_TRUE(err.ok()) << err;
    ASSERT_TRUE(WaitFor([this] { return standin_.has_stream(); }));
    handler_ = std::make_unique<GcClientStreamHandler>(client_->stream_ctl(), gc_db_, gc_info_, client_);
  }

  // Recognizes a marker by its content alone. With busy_ true, the answer for an ordinary region
  // would look the same and be left out, so a test that sets busy_ has to read standin_.answers()
  // itself.
  static bool IsMarker(const gcservicepb::GcStreamResponse& a) {
    return a.header().is_get_region_busy_response() && a.is_busy();
  }
  static size_t Markers(const std::vector<gcservicepb::GcStreamResponse>& answers) {
    size_t n = 0;
    for (const auto& a : answers) n += IsMarker(a) ? 1 : 0;
    return n;
  }

  // Every answer the stand-in got on the latest stream, markers left out,
  // once a new marker (the busy answer of kMarkerRegion, written at once on
  // this thread) arrived: whatever was written before it has arrived too.
  std::vector<gcservicepb::GcStreamResponse> AnswersSoFar() {
    // Counted beforehand because markers of earlier calls stay in the list: with one there
    // already, the wait below needs a second.
    const size_t markers = Markers(standin_.answers());
    gcservicepb::GetRegionBusyStatus marker;
    marker.set_region_sn(kMarkerRegion);
    // Needs handler_ and a stream that is still open. It drains nothing, so tasks still waiting in
    // executor_ are missing from the result; callers drain first.
    EXPECT_EQ(0, handler_->ProcessGetRegionBusyStatus(marker));
    EXPECT_TRUE(WaitFor([&] { return Markers(standin_.answers()) > markers; }));
    std::vector<gcservicepb::GcStreamResponse> out;
    for (const auto& a : standin_.answers()) {
      if (!IsMarker(a)) out.push_back(a);
    }
    return out;
  }

  // The raw list matches the parsed one by position and is fetched second, so it may have grown in
  // between. The loop stops at the shorter of the two, and an entry without a parsed partner is
  // not judged.
  std::vector<std::string> RawAnswersSoFar() {
    AnswersSoFar();
    std::vector<std::string> out;
    std::vector<gcservicepb::GcStreamResponse> parsed = standin_.answers();
    std::vector<std::string> raw = standin_.raw_answers();
    for (size_t i = 0; i < raw.size() && i < parsed.size(); ++i) {
      if (!IsMarker(parsed[i])) out.push_back(raw[i]);
    }
    return out;
  }

  std::vector<int> Codes(const std::vector<gcservicepb::GcStreamResponse>& answers) {
    std::vector<int> codes;
    for (const auto& a : answers) codes.push_back(a.header().error_code());
    return codes;
  }

  // Drains the executor until the stand-in holds n answers.
  bool DrainUntilAnswers(size_t n) {
    // n is a total for the latest stream, markers included, so callers count the answers before
    // the task and wait for one more. The drain sits inside the predicate because work on the I/O
    // worker or a database callback can follow from a step drained earlier. flusher_ is left
    // alone: a test waiting for a delayed flush drains it itself.
    return WaitFor([&] {
      executor_.Drain();
      test::SlotDbTest::env_->general.RunAll();
      return standin_.answers().size() >= n;
    });
  }

  // The stored block-index entry of (lba, version); false when absent.
  bool ReadEntry(uint32_t lba, int64_t version, slotdbpb::RegionBlock* block) {
    std::string value;
    // Reads kRegion regardless of the region the current job was opened for. Any read error counts
    // as absent.
    common::Error err =
        RawGet(communal::db::RegionDataIndexVersionKey(kRegion, lba, version, kv::db::kKeyTypeValue), &value);
    if (!err.ok()) return false;
    EXPECT_TRUE(block->ParseFromString(value));
    return true;
  }

  // Builds a 17-byte key: the prefix, then both numbers with the high byte first. For ('H', 7, 30)
  // that is H, seven zero bytes, 0x07, seven zero bytes, 0x1e. The layout is written out here and
  // not taken from the code under test, so a change to the stored key shows up as a record not
  // found.
  static std::string BigEndian(char prefix, int64_t a, uint64_t b) {
    std::string key(1, prefix);
    for (int i = 7; i >= 0; --i) key.push_back(static_cast<char>((static_cast<uint64_t>(a) >> (8 * i)) & 0xff));
    for (int i = 7; i >= 0; --i) key.push_back(static_cast<char>((b >> (8 * i)) & 0xff));
    return key;
  }

  // The ids of the GC chunk-list record of the region that starts with `first`.
  bool ReadGcChunkList(uint64_t first, std::vector<uint64_t>* ids) {
    // The first chunk id is part of the key, so a list is found by its first id and two lists that
    // begin alike share one record.
    std::string value;
    if (!RawGet(BigEndian('H', kRegion, first), &value).ok()) return false;
    slotdbpb::ChunkList list;
    EXPECT_TRUE(list.ParseFromString(value));
    ids->assign(list.chunk_id().begin(), list.chunk_id().end());
    return true;
  }

  // A notification queued after those already waiting: once it ran, so did
  // they (the slot database calls them in order, on the general queue of
  // the slot database's test environment).
  std::shared_ptr<std::atomic<bool>> FlushSentinel() {
    // Shared with the callback because the callback may run after a wait has timed out and the
    // caller has returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Register it after the notifications to be observed and before the flush that should release
    // them. Registered later, it would wait for a flush the test may never cause. The callback
    // ignores its code, so it reports that a flush was settled, not that it succeeded.
    slotdb_->RegisterFlushNotify(0, [done](int) { *done = true; });
    return done;
  }
  // Runs the general queue from inside the wait, as the notification is delivered from there.
  bool WaitSentinel(const std::shared_ptr<std::atomic<bool>>& done) {
    return WaitFor([&] {
      test::SlotDbTest::env_->general.RunAll();
      return done->load();
    });
  }

  std::unique_ptr<test::WalWorkerLoop> loop_;
  std::shared_ptr<SlotService> service_;
  std::shared_ptr<region::Region> region_;
  std::shared_ptr<GcDB> gc_db_;
  std::shared_ptr<GcInfo> gc_info_;
  // Holds the bodies of accepted tasks until Drain. With set_refuse it turns them away, which is
  // how a shutdown of the executor is played.
  test::QueueExecutor executor_;
  test::QueueExecutor flusher_;
  ManualTimer timer_;
  std::shared_ptr<const GcJobEnv> job_env_;
  // Moved by hand to age the job's last report; see the heartbeat test.
  std::atomic<int64_t> clock_ns_{5'000 * kSecondNs};
  std::atomic<bool> stopping_{false};
  // The server starts stopping once a task was posted to the I/O worker.
  std::atomic<bool> stop_on_schedule_{false};
  std::atomic<bool> busy_{false};
  // The region named in the last busy question other than the marker's.
  std::atomic<int64_t> busy_asked_{0};
  std::atomic<int> idle_calls_{0};
  std::atomic<int> schedules_{0};
  std::mutex mu_;
  std::vector<std::vector<int64_t>> dropped_;  // guarded by mu_
  test::GcServerStandin standin_;
  std::shared_ptr<GcClient> client_;
  // Declared after client_, so it is also destroyed before it.
  std::unique_ptr<GcClientStreamHandler> handler_;
};

// ---------------------------------------------------------------- client

class GcClientTest : public GcJobFixture {};

TEST_F(GcClientTest, RequestCarriesTheJobAndClosesOnce) {
  client_ = NewClient(standin_.address(), kSlot, kRegion, {30, 10, 20});
  // 0 is read before the call, while the job streams, and after a call that failed. 1 is read once
  // an open stream has been closed from this side.
  EXPECT_EQ(0, client_->GetStat());
  common::Error err = client_->GCRequest();
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(0, client_->GetStat());
  EXPECT_NE(common::rpc::INVALID_STREAM_ID, client_->stream_ctl()->stream_id());

  ASSERT_EQ(1u, standin_.requests().size());
  const gcservicepb::GCJobRequest req = standin_.requests()[0];
  // ip is fixed32 (field 1): the address bytes in dotted order on the wire.
  EXPECT_NE(std::string::npos, standin_.raw_requests()[0].find(Bytes({0x0d, 0x0a, 0x00, 0x00, 0x05})));
  // The client was given htons(8000) and sends that number unchanged. 8000 is 0x1f40; with its
  // bytes swapped on a little-endian host it is 0x401f, which is 16415.
  EXPECT_EQ(16415, req.port());
  EXPECT_EQ(3, req.timer_interval());
  // The chunk ids arrive in the order they were given, neither sorted nor merged.
  EXPECT_EQ((std::vector<uint64_t>{30, 10, 20}), std::vector<uint64_t>(req.slot_server_current_chunk_id().begin(),
                                                                       req.slot_server_current_chunk_id().end()));
  EXPECT_EQ(kPool, req.pool_id());
  EXPECT_EQ(kSlot, req.slot_sn());
  EXPECT_EQ(kRegion, req.region_sn());
  EXPECT_EQ(41, req.version());
  EXPECT_EQ(77, req.task_id());
  EXPECT_EQ(gcservicepb::kJobLevelNormal, req.job_level());

  client_->stream_ctl()->CloseStream();
  EXPECT_EQ(1, client_->GetStat());
  EXPECT_TRUE(standin_.WaitClosed());
  // A second close must change nothing: the state stays 1 and the stream id stays invalid.
  client_->stream_ctl()->CloseStream();
  EXPECT_EQ(1, client_->GetStat());
  EXPECT_EQ(common::rpc::INVALID_STREAM_ID, client_->stream_ctl()->stream_id());
}

TEST_F(GcClientTest, EndpointMustBeALiteralAddressAndPort) {
  const std::string port = std::to_string(std::stoi(standin_.address().substr(10)));
  for (const std::string& host :
       {std::string(""), std::string("127.0.0.1"), std::string("127.0.0.1:0"), "0.0.0.0:" + port, "localhost:" + port,
        "dns:127.0.0.1:" + port, "127.0.0.1:" + port + "x", " 127.0.0.1:" + port}) {
    SCOPED_TRACE(host);
    std::shared_ptr<GcClient> client = NewClient(host);
    common::Error err = client->GCRequest();
    EXPECT_EQ(-1, err.Code());
    EXPECT_STREQ("init channel to reapnode failed.", err.Message());
    EXPECT_FALSE(client->has_stub());
    // A channel that was never set up leaves the state at 0, so GetStat does not reveal the
    // failure; the caller has to look at the error from GCRequest.
    EXPECT_EQ(0, client->GetStat());
  }
  EXPECT_TRUE(standin_.requests().empty());
}

TEST_F(GcClientTest, FailedCallClosesTheStreamAndReleasesTheHandler) {
  struct Case {
    const char* name;
    bool stop_server;
  };
  for (const Case& c : {Case{"refused by the GC server", false}, Case{"no GC server", true}}) {
    SCOPED_TRACE(c.name);
    standin_.set_fail_code(common::rpc::EREQUEST);
    if (c.stop_server) standin_.Stop();
    std::shared_ptr<GcClient> client = NewClient(standin_.address());
    common::Error err = client->GCRequest();
    EXPECT_FALSE(err.ok());
    if (!c.stop_server) {
      // An RPC failure comes back as the negated RPC error number, together with the server's
      // text.
      EXPECT_EQ(-common::rpc::EREQUEST, err.Code());
      EXPECT_NE(std::string::npos, std::string(err.Message()).find("stand-in refuses"));
    }
    // The stream id is invalid here although the state is still 0: a stream given up with its
    // failed call does not count as a job that ended.
    EXPECT_EQ(0, client->GetStat());
    EXPECT_EQ(common::rpc::INVALID_STREAM_ID, client->stream_ctl()->stream_id());
    // The handler held the client: once the stream is gone, so is it.
    std::weak_ptr<GcClient> weak = client;
    client.reset();
    // Polled, since the handler may let go of the client a moment after GCRequest has returned.
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
  }
}

// An error code inside a response that was delivered is not a failed call: GCRequest returns ok
// and the stream stays open. Contrast FailedCallClosesTheStreamAndReleasesTheHandler, where the
// call itself fails.
TEST_F(GcClientTest, ErrorInTheResponseHeaderStillStartsTheJob) {
  standin_.set_response_error_code(-13151);
  client_ = NewClient(standin_.address());
  EXPECT_TRUE(client_->GCRequest().ok());
  EXPECT_EQ(0, client_->GetStat());
  EXPECT_TRUE(standin_.has_stream());
}

TEST_F(GcClientTest, StreamEndedByTheServerReleasesTheClient) {
  for (bool drop_connection : {false, true}) {
    SCOPED_TRACE(drop_connection ? "connection dropped" : "stream closed");
    client_ = NewClient(standin_.address());
    ASSERT_TRUE(client_->GCRequest().ok());
    std::weak_ptr<GcClient> weak = client_;
    // From here on the test holds only a weak reference, so the client lives exactly as long as
    // the open stream's handler keeps it.
    client_.reset();
    EXPECT_FALSE(weak.expired()) << "the open stream's handler holds the client";
    if (drop_connection) {
      standin_.Stop();
    } else {
      ASSERT_EQ(0, standin_.CloseStream());
    }
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
  }
}

TEST_F(GcClientTest, TaskPushedBeforeTheCallReturnsIsAnswered) {
  StreamTask busy;
  busy.mutable_get_region_busy_status()->set_region_sn(kRegion);
  // Set before the call, so the task can reach the client while GCRequest is still running and its
  // stream is barely set up.
  standin_.set_script({busy.SerializeAsString()});
  client_ = NewClient(standin_.address());
  ASSERT_TRUE(client_->GCRequest().ok());
  ASSERT_TRUE(standin_.WaitAnswers(1));
  EXPECT_TRUE(standin_.answers()[0].header().is_get_region_busy_response());
  EXPECT_EQ(0, client_->GetStat()) << "the early answer must not end the job";
}

TEST_F(GcClientTest, AnswerAfterTheServerClosedEndsTheJob) {
  client_ = NewClient(standin_.address());
  ASSERT_TRUE(client_->GCRequest().ok());
  ASSERT_EQ(0, standin_.CloseStream());
  EXPECT_TRUE(standin_.WaitClosed());
  // Closed by the peer: the job still reads as streaming until an answer
  // cannot be written.
  EXPECT_EQ(0, client_->GetStat());
  // Repeated because the local side may learn of the peer's close a little later, and a write
  // before that can still succeed. The first answer that cannot be written closes the stream and
  // turns the state to 1.
  EXPECT_TRUE(WaitFor([&] {
    client_->stream_ctl()->GcTaskResponse(0, false, false);
    return client_->GetStat() == 1;
  }));
  EXPECT_EQ(common::rpc::INVALID_STREAM_ID, client_->stream_ctl()->stream_id());
}

TEST_F(GcClientTest, HeartbeatTimesOutTenSecondsAfterTheLastReport) {
  const int64_t start = clock_ns_.load();
  ASSERT_NO_FATAL_FAILURE(Connect());
  // The limit is inclusive: one nanosecond short of ten seconds is still alive, ten seconds
  // exactly is timed out.
  clock_ns_ = start + 10 * kSecondNs - 1;
  EXPECT_FALSE(client_->IsHeartbeatTimeout());
  clock_ns_ = start + 10 * kSecondNs;
  EXPECT_TRUE(client_->IsHeartbeatTimeout());

  // A report through the stream, then a question whose answer shows the
  // report was handled: reports and plans get no answer of their own.
  StreamTask plan;
  plan.mutable_submit_gc_info()->set_chunk_num_before_gc(12);
  StreamTask report;
  report.mutable_job_status_report()->set_moved_data_num2cold(5);
  report.mutable_job_status_report()->set_status(gcservicepb::JobStatusReport::kStatusReplaying);
  StreamTask busy;
  busy.mutable_get_region_busy_status()->set_region_sn(kRegion);
  // Pushed over the real stream, so this also covers the handler that GCRequest installed, not
  // just the one the fixture made.
  ASSERT_EQ(0, standin_.Push(plan));
  ASSERT_EQ(0, standin_.Push(report));
  ASSERT_EQ(0, standin_.Push(busy));
  ASSERT_TRUE(standin_.WaitAnswers(1));
  EXPECT_EQ(1u, AnswersSoFar().size());
  // The clock still stands at start + 10 s, where the job had just read as timed out. The report
  // restarts the count, so a time-out is worked out anew on each question and does not stick.
  EXPECT_FALSE(client_->IsHeartbeatTimeout());
  slotserverpb::GcInfo cur;
  gc_info_->GetCurInfo(&cur);
  // The plan and the report fill different fields of one record: 12 comes from the plan, 5 from
  // the report, and the later message does not wipe the earlier one.
  EXPECT_EQ(12, cur.chunk_num_before_gc());
  EXPECT_EQ(5, cur.moved_data_num2cold());

  clock_ns_ = start + 20 * kSecondNs - 1;
  EXPECT_FALSE(client_->IsHeartbeatTimeout());
  // Ten seconds after the report at start + 10 s, not after the start of the job.
  clock_ns_ = start + 20 * kSecondNs;
  EXPECT_TRUE(client_->IsHeartbeatTimeout());
}

// The garbage a job took goes back once: a job whose stream was over
// before it took the count (its start lost the race with the close) gives
// it back at once, and a second settle gives nothing.
TEST(GcStreamCtlTest, GarbageTakenAfterTheStreamIsOverGoesBackAtOnce) {
  struct Case {
    const char* name;
    bool settled_first;
    uint64_t back;  // of 40, by the take and the first settle together
  };
  // Both orders must give back the full 40, in one call. The difference is who triggers it:
  // SettleGarbage when the take came first, TookGarbage itself when the settle came first.
  const Case cases[] = {{"taken, then settled", false, 40}, {"settled, then taken", true, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No stream is opened; the garbage count is kept by the stream control alone. The clock can
    // stand still, as nothing here depends on time.
    GcStreamCtl ctl([] { return int64_t{0}; });
    uint64_t back = 0;
    int calls = 0;
    auto give_back = [&](uint64_t blocks) {
      back += blocks;
      ++calls;
    };
    // With nothing taken yet the settle returns 0, but it is remembered: the take that follows
    // finds the job over and calls give_back at once.
    if (c.settled_first) EXPECT_EQ(0u, ctl.SettleGarbage());
    ctl.TookGarbage(40, give_back);
    if (!c.settled_first) EXPECT_EQ(40u, ctl.SettleGarbage());
    // In either order the count has been handed out by now. Returning 40 again would credit the
    // region twice.
    EXPECT_EQ(0u, ctl.SettleGarbage());
    EXPECT_EQ(c.back, back);
    EXPECT_EQ(1, calls);
  }
}

// ------------------------------------------------------- dispatch, answers

class GcStreamTasksTest : public GcJobFixture {
 protected:
  static StreamTask Busy() {
    StreamTask t;
    t.mutable_get_region_busy_status()->set_region_sn(kRegion);
    return t;
  }
};

TEST_F(GcStreamTasksTest, BusyQuestionIsAnsweredAtOnce) {
  for (bool busy : {true, false}) {
    SCOPED_TRACE(busy);
    ASSERT_NO_FATAL_FAILURE(Connect());
    busy_ = busy;
    ASSERT_EQ(0, standin_.Push(Busy()));
    ASSERT_TRUE(standin_.WaitAnswers(1));
    // A false bool is left out of the encoding, so the free answer is the busy one without its
    // last two bytes.
    EXPECT_EQ(busy ? Bytes({0x0a, 0x02, 0x18, 0x01, 0x10, 0x01}) : Bytes({0x0a, 0x02, 0x18, 0x01}),
              standin_.raw_answers()[0]);
    EXPECT_EQ(0, standin_.answers()[0].header().call_id());
    EXPECT_EQ(kRegion, busy_asked_.load());
  }
}

TEST_F(GcStreamTasksTest, BatchEndsAtARefusedTask) {
  StreamTask finish_error;
  finish_error.mutable_finish_job()->mutable_header()->set_error_code(-13151);
  finish_error.mutable_finish_job()->set_slot_sn(kSlot);
  finish_error.mutable_finish_job()->set_region_sn(kRegion);
  StreamTask flush_db;
  flush_db.mutable_flush_db()->set_slot_sn(kSlot);
  flush_db.mutable_flush_db()->set_region_sn(kRegion);
  struct Case {
    const char* name;
    std::vector<std::string> batch;
    bool stopping;
    // The value on_received_messages returns for the whole batch: 0 when it went through to its
    // end.
    int result;
    std::vector<std::string> answers;  // raw, in order
    bool closes;
  };
  const std::string busy = Bytes({0x0a, 0x02, 0x18, 0x01});
  // A payload that cannot be decoded is skipped and the next task still answered. An empty payload
  // is answered with an error and ends the batch, but the stream stays open. A failed finish or a
  // stopping server ends the batch and the stream. The trailing busy question shows the
  // difference: it is answered in the first case and in no other.
  const std::vector<Case> cases = {
      {"undecodable in the middle",
       {Busy().SerializeAsString(), "\xff\xff\xff", Busy().SerializeAsString()},
       false,
       0,
       {busy, busy},
       false},
      {"empty payload",
       {Busy().SerializeAsString(), "", Busy().SerializeAsString()},
       false,
       -13004,
       {busy, Bytes({0x0a, 0x04, 0x08, 0x98, 0xcb, 0x01})},
       false},
      {"failed finish",
       {Busy().SerializeAsString(), finish_error.SerializeAsString(), Busy().SerializeAsString()},
       false,
       13151,
       {busy},
       true},
      {"stopping", {flush_db.SerializeAsString(), Busy().SerializeAsString()}, true, 1, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Connect());
    stopping_ = c.stopping;
    // Sized once up front, so the pointers taken to its elements stay valid.
    std::vector<common::rpc::IOBuf> bufs(c.batch.size());
    std::vector<common::rpc::IOBuf*> ptrs;
    for (size_t i = 0; i < c.batch.size(); ++i) {
      bufs[i].append(c.batch[i]);
      ptrs.push_back(&bufs[i]);
    }
    EXPECT_EQ(c.result, handler_->on_received_messages(client_->stream_ctl()->stream_id(), ptrs.data(), ptrs.size()));
    // The flag covers just the call under test, so the next round can connect as usual.
    stopping_ = false;
    if (!c.stopping) {
      // Has to precede the drain. The failed finish closes the stream from the executor, and the
      // marker needs a stream it can still be written to.
      EXPECT_EQ(c.answers, RawAnswersSoFar());
    }
    executor_.Drain();
    if (c.closes) {
      EXPECT_TRUE(standin_.WaitClosed());
      if (c.stopping) {
        EXPECT_TRUE(standin_.answers().empty());
      }
    } else {
      EXPECT_EQ(0, client_->GetStat());
    }
  }
}

TEST_F(GcStreamTasksTest, FinishJobRecordsClosesAndActsOnItsOwnRegionOnly) {
  struct Case {
    const char* name;
    gcservicepb::JobLevel level;
    int error;
    std::string bitmap;
    bool delete_region;
    int64_t region_sn;
    bool stopping;
    int result;
    // How often the idle GC was told to schedule its next run.
    int idle_calls;
    // How often work was posted to the I/O worker, which a finish does for a bitmap to apply.
    int bitmap_schedules;
    bool dropped;
  };
  // The idle callback depends on the job level alone and comes even when the job failed. The
  // bitmap needs a bitmap level, success, a non-empty bitmap and the job's own region. The
  // deletion needs success, the job's own region and a server that is not stopping. A finish for
  // another region returns 0 and does none of these, yet it still ends this job.
  const std::vector<Case> cases = {
      {"normal", gcservicepb::kJobLevelNormal, 0, "", false, kRegion, false, 0, 0, 0, false},
      {"normal ignores a bitmap", gcservicepb::kJobLevelNormal, 0, "0101", false, kRegion, false, 0, 0, 0, false},
      {"failed idle still tells the idle GC", gcservicepb::kJobLevelIdle, -13151, "", true, kRegion, false, -13151, 1,
       0, false},
      {"idle bitmap with deletion", gcservicepb::kJobLevelIdleBitmap, 0, "0101", true, kRegion, false, 0, 1, 1, true},
      {"normal bitmap, empty bitmap", gcservicepb::kJobLevelNormalBitmap, 0, "", false, kRegion, false, 0, 0, 0, false},
      {"failed bitmap job", gcservicepb::kJobLevelNormalBitmap, -13004, "0101", true, kRegion, false, -13004, 0, 0,
       false},
      {"another region", gcservicepb::kJobLevelNormalBitmap, 0, "0101", true, kRegion + 1, false, 0, 0, 0, false},
      {"deletion while stopping", gcservicepb::kJobLevelNormal, 0, "", true, kRegion, true, -1, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Connect());
    // The counters belong to the fixture and would otherwise add up over the cases.
    idle_calls_ = 0;
    schedules_ = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      dropped_.clear();
    }
    gcservicepb::FinishJob job;
    if (c.error != 0) job.mutable_header()->set_error_code(c.error);
    job.set_slot_sn(kSlot);
    job.set_region_sn(c.region_sn);
    job.set_gc_level(c.level);
    job.set_bitmap(c.bitmap);
    job.set_delete_region(c.delete_region);
    job.set_gc_end_time(123456);
    stopping_ = c.stopping;
    EXPECT_EQ(c.result, handler_->ProcessFinishJob(job));
    // Cleared before the drain, so the queued part of the finish does not run as if the server
    // were stopping.
    stopping_ = false;
    executor_.Drain();
    // Holds in the cases that return an error as well: a job whose finish was refused or failed
    // must not go on reading as streaming.
    EXPECT_EQ(1, client_->GetStat()) << "the end is recorded and the stream closed";
    EXPECT_TRUE(standin_.WaitClosed());
    EXPECT_EQ(c.idle_calls, idle_calls_.load());
    EXPECT_EQ(c.bitmap_schedules, schedules_.load());
    {
      std::lock_guard<std::mutex> l(mu_);
      EXPECT_EQ(c.dropped ? std::vector<std::vector<int64_t>>{{kRegion}} : std::vector<std::vector<int64_t>>{},
                dropped_);
    }
    slotserverpb::GcInfo cur;
    gc_info_->GetCurInfo(&cur);
    // A failure shows in the status held in memory; a success is looked up in the database, where
    // the end time must have been stored.
    if (c.error != 0) {
      EXPECT_EQ(slotserverpb::GcInfo::kStatusError, cur.gc_status());
    } else {
      slotserverpb::GcInfo stored;
      EXPECT_EQ(0, gc_db_->ReadGcInfo(kRegion, &stored));
      EXPECT_EQ(123456, stored.gc_end_time());
    }
    // The region is marked deleted nowhere, so no deletion may remove it.
    std::shared_ptr<region::Region> found;
    EXPECT_EQ(0, service_->GetRegion(kRegion, kSlot, &found));
  }
}

// A job whose stream ends with no finish (its GC server killed, the call
// dropped) must not read as running, nor as done after its index flush.
TEST_F(GcStreamTasksTest, JobWhoseStreamEndsBeforeItsFinishReadsAsFailed) {
  using Status = gcservicepb::JobStatusReport;
  struct Case {
    const char* name;
    bool planned;
    // The last status reported before the stream ends. It is not sent when planned is false.
    Status::Status reported;
    bool finished;
    slotserverpb::GcInfo::GCStatus expected;
  };
  // The plan is what marks a job as begun. Without one, the end of the stream leaves the status at
  // queueing; with one, the end counts as a failure unless a finish came first, even if the last
  // report said done.
  const std::vector<Case> cases = {
      {"cut while replaying", true, Status::kStatusReplaying, false, slotserverpb::GcInfo::kStatusError},
      {"cut after its index flush", true, Status::kStatusDone, false, slotserverpb::GcInfo::kStatusError},
      {"finished", true, Status::kStatusDone, true, slotserverpb::GcInfo::kStatusQueueing},
      {"never begun", false, Status::kStatusQueueing, false, slotserverpb::GcInfo::kStatusQueueing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per case, or the error of an earlier case would still be there. It is made
    // before Connect because the client and the handler take gc_info_ when they are created.
    gc_info_ = std::make_shared<GcInfo>(kPool, kSlot, kRegion, gc_db_, GcInfoEnv{});
    ASSERT_NO_FATAL_FAILURE(Connect());
    if (c.planned) {
      gcservicepb::SubmitGcInfo plan;
      plan.set_chunk_num_before_gc(4);
      plan.set_chunk_num_after_gc(4);
      ASSERT_EQ(0, handler_->ProcessSubmitGcInfo(plan));
      Status report;
      report.set_status(c.reported);
      ASSERT_EQ(0, handler_->ProcessJobStatusReport(report));
    }
    if (c.finished) {
      gcservicepb::FinishJob job;
      job.set_slot_sn(kSlot);
      job.set_region_sn(kRegion);
      job.set_gc_level(gcservicepb::kJobLevelNormal);
      ASSERT_EQ(0, handler_->ProcessFinishJob(job));
      executor_.Drain();
    }
    handler_.reset();  // the stream is over
    slotserverpb::GcInfo cur;
    gc_info_->GetCurInfo(&cur);
    EXPECT_EQ(c.expected, cur.gc_status());
    // The error code and the error status go together: a failed job carries a non-zero code, the
    // others carry none.
    EXPECT_EQ(c.expected == slotserverpb::GcInfo::kStatusError, cur.error_code() != 0);
  }

  // The end of an earlier job's stream says nothing of the region's next job.
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(0, handler_->ProcessSubmitGcInfo(gcservicepb::SubmitGcInfo{}));
  // Moved out of the fixture, because Connect destroys whatever handler_ holds and the earlier job
  // would then end before the next one began.
  std::unique_ptr<GcClientStreamHandler> earlier = std::move(handler_);
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(0, handler_->ProcessSubmitGcInfo(gcservicepb::SubmitGcInfo{}));
  Status report;
  report.set_status(Status::kStatusReplaying);
  ASSERT_EQ(0, handler_->ProcessJobStatusReport(report));
  // Both jobs write to the same gc_info_. Had the earlier handler recorded its missing finish
  // there now, the running job would read as failed.
  earlier.reset();
  slotserverpb::GcInfo cur;
  gc_info_->GetCurInfo(&cur);
  EXPECT_EQ(slotserverpb::GcInfo::kStatusReplaying, cur.gc_status());
}

TEST_F(GcStreamTasksTest, FinishWithAnInvalidUtf8BitmapIsDropped) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  gcservicepb::FinishJob job;
  job.set_slot_sn(kSlot);
  job.set_region_sn(kRegion);
  job.set_gc_level(gcservicepb::kJobLevelNormalBitmap);
  std::string body = job.SerializeAsString() + Bytes({0x42, 0x02, 0xff, 0xfe});  // bitmap (8): invalid UTF-8
  // The length is written as a single byte, which is a valid protobuf length as long as the body
  // stays below 128 bytes.
  std::string raw = Bytes({0x32, static_cast<uint8_t>(body.size())}) + body;     // finish_job (6)
  common::rpc::IOBuf buf;
  buf.append(raw);
  common::rpc::IOBuf* ptrs[] = {&buf};
  // Treated like any payload that cannot be decoded: skipped with result 0. Nothing is queued and
  // the job streams on, so the end of such a job is not recorded from this message.
  EXPECT_EQ(0, handler_->on_received_messages(client_->stream_ctl()->stream_id(), ptrs, 1));
  EXPECT_EQ(0u, executor_.pending());
  EXPECT_EQ(0, client_->GetStat());
  EXPECT_TRUE(AnswersSoFar().empty());
}

// -------------------------------------------------------------- data index

class GcDataIndexTasksTest : public GcJobFixture {
 protected:
  // A chunk_id of 0 leaves the block out altogether. Delete tasks use that form, as they name just
  // an lba and a version; in a modify task it makes an entry the database refuses. The chunk_lba
  // is lba + 100, so lba 4 is stored with 104.
  static gcservicepb::DataIndex Entry(uint32_t lba, uint64_t version, uint64_t chunk_id) {
    gcservicepb::DataIndex d;
    d.set_lba(lba);
    d.set_version(version);
    if (chunk_id != 0) {
      d.mutable_block()->mutable_chunk()->set_chunk_id(chunk_id);
      d.mutable_block()->mutable_chunk()->set_chunk_lba(lba + 100);
    }
    return d;
  }
  // Runs a modify task of the job's region to its answer; the answer code.
  int Modify(const std::vector<gcservicepb::DataIndex>& entries, int32_t slot_sn = kSlot, int64_t region_sn = kRegion) {
    gcservicepb::ModifyDataIndex m;
    m.set_slot_sn(slot_sn);
    m.set_region_sn(region_sn);
    for (const auto& e : entries) *m.add_data_index() = e;
    // One task is outstanding at a time, so once the count has gone up by one the last answer is
    // the one to this task.
    const size_t before = standin_.answers().size();
    // The handler returns 0 for a task it accepted, even one that is refused later. The real
    // outcome comes in the answer's code.
    EXPECT_EQ(0, handler_->ProcessModifyDataIndex(m));
    EXPECT_TRUE(DrainUntilAnswers(before + 1));
    return standin_.answers().back().header().error_code();
  }
  // Runs a delete task of the job's region to its answer; the answer code.
  int Delete(const std::vector<gcservicepb::DataIndex>& entries) {
    gcservicepb::DeleteDataIndex d;
    d.set_slot_sn(kSlot);
    d.set_region_sn(kRegion);
    for (const auto& e : entries) *d.add_data_index() = e;
    const size_t before = standin_.answers().size();
    EXPECT_EQ(0, handler_->HandleDeleteDataIndex(d));
    EXPECT_TRUE(DrainUntilAnswers(before + 1));
    return standin_.answers().back().header().error_code();
  }
  // A version recovery of `region` to version 1, run to its answer.
  void RecoverToOne(const std::shared_ptr<region::Region>& region) {
    // 1 stands for not finished yet; the callback replaces it with the recovery's code, and 0 is
    // success.
    std::atomic<int> recovered{1};
    // Started on the I/O worker, as is the version update in the tests below.
    loop_->Run([&] { region->RecoveryVersion(1, [&recovered](int code, int64_t, int64_t) { recovered = code; }); });
    ASSERT_TRUE(WaitFor([&] {
      // The recovery goes through both queues, and they move only when they are run from here.
      test::SlotDbTest::env_->slot_flush.RunAll();
      test::SlotDbTest::env_->general.RunAll();
      return recovered != 1;
    }));
    ASSERT_EQ(0, recovered);
  }
  // cold is the number of blocks moved to cold storage. With 0 the task is answered without a
  // flush, with more it has to wait for one. Chunks 50 and 51 are the list the tests look for in
  // the database.
  gcservicepb::FlushDataIndex FlushIndex(int32_t cold) {
    gcservicepb::FlushDataIndex f;
    f.set_slot_sn(kSlot);
    f.set_region_sn(kRegion);
    f.set_moved_data_num2cold(cold);
    f.add_chunk_list(50);
    f.add_chunk_list(51);
    return f;
  }
};

TEST_F(GcDataIndexTasksTest, ModifyRewritesEntriesAndDeleteDropsEveryVersion) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // An empty list is a valid task and is answered with success.
  EXPECT_EQ(0, Modify({}));
  // The high byte of the chunk id is set as well, to show that all 64 bits survive being stored.
  EXPECT_EQ(0, Modify({Entry(4, 1, (2ull << 56) | 9), Entry(4, 2, (2ull << 56) | 9), Entry(5, 1, 12)}));
  slotdbpb::RegionBlock block;
  ASSERT_TRUE(ReadEntry(4, 2, &block));
  EXPECT_EQ((2ull << 56) | 9, block.chunk().chunk_id());
  EXPECT_EQ(104u, block.chunk().chunk_lba());
  EXPECT_EQ(slotdbpb::RegionBlock::Chunk::GC, block.chunk().source());
  // An entry without a block would store an unreadable descriptor: the slot
  // database refuses the whole list.
  EXPECT_EQ(-22, Modify({Entry(6, 1, 13), Entry(7, 1, 0)}));
  EXPECT_FALSE(ReadEntry(6, 1, &block));
  EXPECT_FALSE(ReadEntry(7, 1, &block));

  // The versions are named one by one. lba 5, which the task does not mention, keeps its entry.
  EXPECT_EQ(0, Delete({Entry(4, 1, 0), Entry(4, 2, 0)}));
  EXPECT_FALSE(ReadEntry(4, 1, &block));
  EXPECT_FALSE(ReadEntry(4, 2, &block));
  EXPECT_TRUE(ReadEntry(5, 1, &block));
}

// A job's moves and drops were planned on the entries it read at its start;
// a version recovery of the region after that start deleted or rewrote some
// and set the job's raise back. The job's tasks carry the count of
// recoveries its start saw, and change nothing once another started.
TEST_F(GcDataIndexTasksTest, TasksOfAJobARecoveryOvertookChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Raised to 2 so that the recovery to 1 has a version to roll back.
  loop_->Run([this] { region_->UpdateVersion(2); });
  // Taken before the recovery, as the start of a job would. Recovery raises the region's own
  // count, and the job's older number no longer matches.
  client_->stream_ctl()->SetJobRecoveries(region_->recoveries_started());
  // Written at version 1, so it survives the recovery to version 1 and can show whether the later
  // tasks touched it.
  ASSERT_EQ(0, Modify({Entry(4, 1, 11)}));

  ASSERT_NO_FATAL_FAILURE(RecoverToOne(region_));

  EXPECT_EQ(-error::kErrorSSRegionUpdatingVersion, Modify({Entry(4, 1, 22)}));
  EXPECT_EQ(-error::kErrorSSRegionUpdatingVersion, Delete({Entry(4, 1, 0)}));
  slotdbpb::RegionBlock block;
  ASSERT_TRUE(ReadEntry(4, 1, &block));
  EXPECT_EQ(11u, block.chunk().chunk_id());
}

// A slot closed and reopened (a broken-off move) serves its regions through
// new objects over a new database, and a new object's count of recoveries
// starts again. A job begun before the reopen, whose count the reopened
// region's first rollback matched again, wrote back an entry the rollback
// had removed and dropped the one the rollback had made current.
TEST_F(GcDataIndexTasksTest, AJobBegunBeforeItsSlotsReopenChangesNothingAfterIt) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto roll_back = [this](const std::shared_ptr<region::Region>& region) {
    loop_->Run([&] { region->UpdateVersion(2); });
    RecoverToOne(region);
  };
  // One rollback before the job starts, so the job carries a count that a new region object can
  // reach with its own first rollback.
  ASSERT_NO_FATAL_FAILURE(roll_back(region_));
  client_->stream_ctl()->SetJobRecoveries(region_->recoveries_started());
  client_->stream_ctl()->SetJobRegion(region_);
  ASSERT_EQ(0, Modify({Entry(4, 1, 11)}));

  std::shared_ptr<region::Region> reopened = test::FakeRegions::Get().Make(kSlot, kRegion);
  reopened->set_region_index(std::make_shared<region::RegionIndex>(
      service_->NewRegionIndexBackend(kSlot, kRegion), test::WithProcessThreads(region::RegionIndexOptions())));
  // Takes the place of region_ in the service, so tasks now look up the new object while the job
  // still remembers the old one.
  test::SlotTables::AddRegion(*service_, kSlot, kRegion, reopened, 0);
  ASSERT_NO_FATAL_FAILURE(roll_back(reopened));
  // Makes sure the case is the hard one: the counts agree, so the comparison of counts lets the
  // task pass and just the comparison of region objects can refuse it.
  ASSERT_EQ(client_->stream_ctl()->job_recoveries(), reopened->recoveries_started());

  EXPECT_EQ(-error::kErrorSSRegionClosed, Modify({Entry(4, 2, 22)}));
  EXPECT_EQ(-error::kErrorSSRegionClosed, Delete({Entry(4, 1, 0)}));
  slotdbpb::RegionBlock block;
  EXPECT_FALSE(ReadEntry(4, 2, &block));
  ASSERT_TRUE(ReadEntry(4, 1, &block));
  EXPECT_EQ(11u, block.chunk().chunk_id());
  // Nor does it record chunks to free, nor take another database's flush
  // for its own.
  ASSERT_EQ(0, handler_->ProcessFlushDataIndex(FlushIndex(1)));
  executor_.Drain();
  // A refused index flush must not arm a delayed flush, whose success would later be reported to
  // the job as its own.
  EXPECT_EQ(0u, timer_.armed());
  EXPECT_EQ(-error::kErrorSSRegionClosed, AnswersSoFar().back().header().error_code());
  std::vector<uint64_t> last;
  ASSERT_TRUE(slotdb_->ReadLastGCChunkList(kRegion, &last).ok());
  EXPECT_TRUE(last.empty());

  // A job on the reopened region itself goes on.
  client_->stream_ctl()->SetJobRegion(reopened);
  EXPECT_EQ(0, Modify({Entry(4, 1, 33)}));
  ASSERT_TRUE(ReadEntry(4, 1, &block));
  EXPECT_EQ(33u, block.chunk().chunk_id());
}

TEST_F(GcDataIndexTasksTest, TasksOutsideTheJobChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(0, Modify({Entry(4, 1, 11)}));
  struct Case {
    const char* name;
    int32_t job_slot;
    int64_t job_region;
    int32_t task_slot;
    int64_t task_region;
    int answer;
  };
  // The first two tasks do not match their own job and are refused as invalid parameters. The last
  // two match it, but the server does not hold the slot or the region, and the answer says which.
  const std::vector<Case> cases = {
      {"another region", kSlot, kRegion, kSlot, kRegion + 1, -error::kErrorKvInvalidParameters},
      {"another slot", kSlot, kRegion, kForeignSlot, kRegion, -error::kErrorKvInvalidParameters},
      {"a slot not held", kForeignSlot, kRegion, kForeignSlot, kRegion, -error::kErrorSSSlotNotFound},
      {"a region not held", kSlot, kRegion + 1, kSlot, kRegion + 1, -error::kErrorSSRegionNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Connect(c.job_slot, c.job_region));
    gcservicepb::ModifyDataIndex m;
    m.set_slot_sn(c.task_slot);
    m.set_region_sn(c.task_region);
    *m.add_data_index() = Entry(4, 1, 22);
    gcservicepb::DeleteDataIndex d;
    d.set_slot_sn(c.task_slot);
    d.set_region_sn(c.task_region);
    *d.add_data_index() = Entry(4, 1, 0);
    EXPECT_EQ(0, handler_->ProcessModifyDataIndex(m));
    EXPECT_EQ(0, handler_->HandleDeleteDataIndex(d));
    // Two in total, since Connect began a new stream for this case.
    EXPECT_TRUE(DrainUntilAnswers(2));
    EXPECT_EQ((std::vector<int>{c.answer, c.answer}), Codes(standin_.answers()));
    slotdbpb::RegionBlock block;
    ASSERT_TRUE(ReadEntry(4, 1, &block));
    EXPECT_EQ(11u, block.chunk().chunk_id());
  }
}

TEST_F(GcDataIndexTasksTest, ModifyReachingTheWorkerWhileStoppingIsAnsweredShutdown) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // The server is still running when the handler checks and stops when the task is posted, so the
  // refusal happens on the worker. The task had been accepted by then, and the GC server must get
  // an answer; compare TaskWhileStoppingIsNotAnswered.
  stop_on_schedule_ = true;
  EXPECT_EQ(-error::kErrorKvShutdown, Modify({Entry(4, 1, 11)}));
  slotdbpb::RegionBlock block;
  EXPECT_FALSE(ReadEntry(4, 1, &block));
}

TEST_F(GcDataIndexTasksTest, TaskWhileStoppingIsNotAnswered) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  stopping_ = true;
  gcservicepb::ModifyDataIndex m;
  m.set_slot_sn(kSlot);
  m.set_region_sn(kRegion);
  gcservicepb::DeleteDataIndex d;
  d.set_slot_sn(kSlot);
  d.set_region_sn(kRegion);
  // Stopped before the handler looks: -1 is returned, nothing is queued and no answer is sent.
  EXPECT_EQ(-1, handler_->ProcessModifyDataIndex(m));
  EXPECT_EQ(-1, handler_->HandleDeleteDataIndex(d));
  EXPECT_EQ(-1, handler_->ProcessFlushDataIndex(FlushIndex(1)));
  executor_.Drain();
  // The marker still gets through, which shows that these refusals leave the stream itself open.
  EXPECT_TRUE(AnswersSoFar().empty());
}

TEST_F(GcDataIndexTasksTest, FlushWaitsForTheDatabaseOnlyWhenDataMoved) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Nothing moved: answered once the records are written, no flush armed.
  ASSERT_EQ(0, handler_->ProcessFlushDataIndex(FlushIndex(0)));
  executor_.Drain();
  EXPECT_EQ(0u, timer_.armed());
  EXPECT_EQ((std::vector<int>{0}), Codes(AnswersSoFar()));
  std::vector<uint64_t> last;
  // The records are written even though no block moved; what is skipped is the wait for a flush.
  ASSERT_TRUE(slotdb_->ReadLastGCChunkList(kRegion, &last).ok());
  EXPECT_EQ((std::vector<uint64_t>{50, 51}), last);

  // Cold moves only: two tasks wait, and the first delayed flush answers both.
  ASSERT_EQ(0, handler_->ProcessFlushDataIndex(FlushIndex(3)));
  ASSERT_EQ(0, handler_->ProcessFlushDataIndex(FlushIndex(1)));
  executor_.Drain();
  // Each waiting task arms a closure of its own, although one flush can answer them both.
  ASSERT_EQ(2u, timer_.armed());
  EXPECT_EQ(1u, AnswersSoFar().size()) << "no answer before a flush";
  now_ns_ += 11 * kSecondNs;  // the slot database's flush is due
  timer_.Fire(0);
  // Queued behind the notifications of both tasks and ahead of the flush, which starts when
  // flusher_ is drained. Once it has run, both answers have been written.
  auto flushed = FlushSentinel();
  flusher_.Drain();
  ASSERT_TRUE(WaitSentinel(flushed));
  EXPECT_EQ((std::vector<int>{0, 0, 0}), Codes(AnswersSoFar()));
  // The second closure finds its task already answered: the count stays at 3.
  timer_.Fire(1);
  flusher_.Drain();
  EXPECT_EQ(3u, AnswersSoFar().size());
}

TEST_F(GcDataIndexTasksTest, RefusedDelayedFlushIsAnsweredOnceAsShutdown) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Refuses just the delay. The task bodies still run from executor_, so their flush notifications
  // are registered before the refusal is met.
  timer_.set_refuse(true);
  gcservicepb::FlushDb flush_db;
  flush_db.set_slot_sn(kSlot);
  flush_db.set_region_sn(kRegion);
  ASSERT_EQ(0, handler_->ProcessFlushDataIndex(FlushIndex(2)));
  ASSERT_EQ(0, handler_->ProcessFlushDB(flush_db));
  executor_.Drain();
  EXPECT_EQ((std::vector<int>{error::kErrorKvShutdown, error::kErrorKvShutdown}), Codes(AnswersSoFar()));
  // The notifications stay queued; a later flush must not answer again.
  auto flushed = FlushSentinel();
  // A forced flush calls the notifications left behind. The tasks were answered already, so a
  // second answer here would be taken for that of another task.
  ASSERT_TRUE(slotdb_->MaybeFlush(true, false).ok());
  ASSERT_TRUE(WaitSentinel(flushed));
  EXPECT_EQ(2u, AnswersSoFar().size());
}

// A slot moving away switches its database to read-only, then closes it:
// no flush of it succeeds again, so a flush the GC server waits for must be
// answered with the failure, not left to its time-out.
TEST_F(GcDataIndexTasksTest, FlushOfADatabaseThatCanNoLongerFlushIsAnsweredWithTheFailure) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  gcservicepb::FlushDb flush_db;
  flush_db.set_slot_sn(kSlot);
  flush_db.set_region_sn(kRegion);
  ASSERT_EQ(0, handler_->ProcessFlushDataIndex(FlushIndex(2)));
  ASSERT_EQ(0, handler_->ProcessFlushDB(flush_db));
  executor_.Drain();
  ASSERT_EQ(2u, timer_.armed());
  // Closed after the tasks began to wait and before their delays end, so the failure is met by the
  // flush and not by the handler.
  ASSERT_TRUE(slotdb_->Close().ok());
  now_ns_ += 11 * kSecondNs;
  timer_.Fire(0);
  timer_.Fire(1);
  flusher_.Drain();
  // Each task gets its own answer, both with the negated code, and without the flush notifications
  // ever reporting a success.
  EXPECT_EQ((std::vector<int>{-error::kErrorSSSlotUnwritable, -error::kErrorSSSlotUnwritable}), Codes(AnswersSoFar()));
}

// The records of an index flush name the chunks the job released, and the
// GC server deletes those in its next job; they are written before the
// flush, which may fail. What the disk holds then is what a restart or the
// slot's next owner finds: the released list only beside the index moves
// it stands for (the record write is synced, and the moves precede it in
// the database's log), never alone.
TEST_F(GcDataIndexTasksTest, ReleasedChunksReachTheDiskOnlyWithTheirMoves) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(0, Modify({Entry(4, 1, 11)}));
  gcservicepb::FlushDataIndex flush = FlushIndex(1);
  flush.add_delete_chunk_list(9);
  ASSERT_EQ(0, handler_->ProcessFlushDataIndex(flush));
  executor_.Drain();
  ASSERT_EQ(1u, timer_.armed());
  // Switched on after the drain has written the records, so the flush fails and the record write
  // does not.
  env_->fault().FailAppendsAfter(0);
  now_ns_ += 11 * kSecondNs;
  timer_.Fire(0);
  flusher_.Drain();
  // Two in total on this stream: the modify task and the index flush. No marker was sent before,
  // so none is counted.
  ASSERT_TRUE(DrainUntilAnswers(2));
  // Any failure will do; which code a failed append turns into is not fixed here.
  EXPECT_NE(0, standin_.answers().back().header().error_code());

  // The files as they are, read as a restart reads them.
  env_->fault().Heal();
  std::shared_ptr<MetaIndexDB> disk = OpenHandle(true);
  std::vector<uint64_t> released;
  // Released chunk 9 and the move of lba 4 to chunk 11 must be found together. The list without
  // the move would let chunk 9 be deleted while the stored index might still point at it.
  ASSERT_EQ(0, GcDB(disk).ReadGcDeleteChunkList(kRegion, &released));
  EXPECT_EQ((std::vector<uint64_t>{9}), released);
  std::string value;
  ASSERT_TRUE(disk->Get(kv::db::kDefaultReadOptions,
                        communal::db::RegionDataIndexVersionKey(kRegion, 4, 1, kv::db::kKeyTypeValue), &value)
                  .ok());
  slotdbpb::RegionBlock block;
  ASSERT_TRUE(block.ParseFromString(value));
  EXPECT_EQ(11u, block.chunk().chunk_id());
}

// ------------------------------------------------- chunk lists, flush DB

class GcChunkListTasksTest : public GcJobFixture {
 protected:
  // Runs a handler call that must be accepted, drains until one more answer has arrived and
  // returns that answer's code.
  int Run(const std::function<int()>& task) {
    const size_t before = standin_.answers().size();
    EXPECT_EQ(0, task());
    EXPECT_TRUE(DrainUntilAnswers(before + 1));
    return standin_.answers().back().header().error_code();
  }
  static gcservicepb::ModifyChunkList ChunkList(bool has_list, gcservicepb::ChunkList::Category category,
                                                gcservicepb::ChunkList::Operation op, std::vector<uint64_t> ids,
                                                int64_t region_sn = kRegion) {
    gcservicepb::ModifyChunkList m;
    m.set_region_sn(region_sn);
    m.set_slot_sn(kForeignSlot);  // not read
    // Without a list the category, operation and ids are ignored, which gives the task that
    // carries no chunk list at all.
    if (has_list) {
      m.mutable_chunk_list()->set_category(category);
      m.mutable_chunk_list()->set_operate(op);
      for (uint64_t id : ids) m.mutable_chunk_list()->add_chunk_id(id);
    }
    return m;
  }
};

TEST_F(GcChunkListTasksTest, OnlyGcAppendsAreWritten) {
  using CL = gcservicepb::ChunkList;
  struct Case {
    const char* name;
    gcservicepb::ModifyChunkList task;
    // The expected answer code. Malformed lists get a positive 13004, a foreign region a negated
    // code.
    int answer;
    std::vector<uint64_t> stored;  // the record starting with 30, empty: none
  };
  // The order counts, as the cases share one database. The refused ones run while no record
  // starting with 30 exists, so finding none proves they wrote nothing. The last append has the
  // same first id as the one before, hence the same key, and replaces {30, 10} with {30, 20, 25}.
  const std::vector<Case> cases = {
      {"no chunk list", ChunkList(false, CL::kCategoryGC, CL::kOperationAppend, {}), 13004, {}},
      {"log category", ChunkList(true, CL::kCategoryWal, CL::kOperationAppend, {30, 10}), 13004, {}},
      {"GC overwrite", ChunkList(true, CL::kCategoryGC, CL::kOperationOverwrite, {30, 10}), 13004, {}},
      {"GC delete", ChunkList(true, CL::kCategoryGC, CL::kOperationDelete, {30, 10}), 13004, {}},
      {"GC append of nothing", ChunkList(true, CL::kCategoryGC, CL::kOperationAppend, {}), 0, {}},
      {"another region",
       ChunkList(true, CL::kCategoryGC, CL::kOperationAppend, {30, 10}, kRegion + 1),
       -error::kErrorKvInvalidParameters,
       {}},
      {"GC append", ChunkList(true, CL::kCategoryGC, CL::kOperationAppend, {30, 10}), 0, {30, 10}},
      {"GC append, same first id",
       ChunkList(true, CL::kCategoryGC, CL::kOperationAppend, {30, 20, 25}),
       0,
       {30, 20, 25}},
  };
  ASSERT_NO_FATAL_FAILURE(Connect());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer, Run([&] { return handler_->ProcessModifyChunkList(c.task); }));
    std::vector<uint64_t> ids;
    EXPECT_EQ(!c.stored.empty(), ReadGcChunkList(30, &ids));
    EXPECT_EQ(c.stored, ids);
  }
}

TEST_F(GcChunkListTasksTest, DeleteChunkLegacyReplacesTheRegionsLists) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // This message carries signed ids, while the stored list is read back as unsigned.
  auto legacy = [](int64_t region_sn, std::vector<int64_t> ids) {
    gcservicepb::UpdateDelchunkLegacy u;
    u.set_region_sn(region_sn);
    for (int64_t id : ids) u.add_chunk_list(id);
    return u;
  };
  EXPECT_EQ(0, Run([&] { return handler_->ProcessUpdateDelChunkLegacy(legacy(kRegion, {9, 4})); }));
  std::vector<uint64_t> ids;
  EXPECT_EQ(0, gc_db_->ReadGcDeleteChunkList(kRegion, &ids));
  EXPECT_EQ((std::vector<uint64_t>{9, 4}), ids);
  EXPECT_EQ(-error::kErrorKvInvalidParameters,
            Run([&] { return handler_->ProcessUpdateDelChunkLegacy(legacy(kRegion + 1, {})); }));
  // An empty list for the job's own region is a real update: it replaces {9, 4} with nothing.
  EXPECT_EQ(0, Run([&] { return handler_->ProcessUpdateDelChunkLegacy(legacy(kRegion, {})); }));
  ids.clear();
  EXPECT_EQ(0, gc_db_->ReadGcDeleteChunkList(kRegion, &ids));
  EXPECT_TRUE(ids.empty());
}

TEST_F(GcChunkListTasksTest, FlushDbAlwaysWaitsAndReleasesWaitingIndexFlushes) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  gcservicepb::FlushDataIndex index;
  index.set_slot_sn(kSlot);
  index.set_region_sn(kRegion);
  // Blocks moved to hot storage make the index flush wait just as blocks moved to cold do.
  index.set_moved_data_num2hot(1);
  gcservicepb::FlushDb flush_db;
  flush_db.set_slot_sn(kSlot);
  flush_db.set_region_sn(kRegion);

  // Nothing written since the last flush: it still waits for one.
  ASSERT_TRUE(slotdb_->MaybeFlush(true, false).ok());
  ASSERT_EQ(0, handler_->ProcessFlushDB(flush_db));
  executor_.Drain();
  ASSERT_EQ(1u, timer_.armed());
  EXPECT_TRUE(AnswersSoFar().empty());
  // now_ns_ has not been moved, so the database's own schedule asks for no flush; this task's
  // closure forces one.
  timer_.Fire(0);
  auto flushed = FlushSentinel();
  flusher_.Drain();
  ASSERT_TRUE(WaitSentinel(flushed));
  EXPECT_EQ((std::vector<int>{0}), Codes(AnswersSoFar()));

  ASSERT_EQ(0, handler_->ProcessFlushDataIndex(index));
  ASSERT_EQ(0, handler_->ProcessFlushDB(flush_db));
  executor_.Drain();
  // One closure fired above and two new ones. The index flush was queued first, so it is number 1
  // and the database flush number 2.
  ASSERT_EQ(3u, timer_.armed());
  EXPECT_EQ(1u, AnswersSoFar().size());
  // Not due by the database's schedule: the forced flush runs all the same
  // and answers the waiting index flush too.
  timer_.Fire(2);
  flushed = FlushSentinel();
  flusher_.Drain();
  ASSERT_TRUE(WaitSentinel(flushed));
  // Closure 1 was never fired: the index flush got its answer from the flush that the other task
  // forced.
  EXPECT_EQ((std::vector<int>{0, 0, 0}), Codes(AnswersSoFar()));
}

TEST_F(GcChunkListTasksTest, FlushDbOfASlotNotHeld) {
  ASSERT_NO_FATAL_FAILURE(Connect(kForeignSlot, kRegion));
  gcservicepb::FlushDb flush_db;
  flush_db.set_slot_sn(kForeignSlot);
  flush_db.set_region_sn(kRegion);
  // The slot is looked up in the queued part of the task, so the handler returns 0 and the answer
  // carries the error.
  EXPECT_EQ(-error::kErrorSSSlotNotFound, Run([&] { return handler_->ProcessFlushDB(flush_db); }));
  EXPECT_EQ(0u, timer_.armed());
}

TEST_F(GcChunkListTasksTest, RefusedJobsAreAnsweredAsShutdown) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Every queued task is turned away at once. No drain is needed below, since the answers are
  // written during the handler calls.
  executor_.set_refuse(true);
  gcservicepb::FlushDb flush_db;
  flush_db.set_slot_sn(kSlot);
  flush_db.set_region_sn(kRegion);
  gcservicepb::FlushDataIndex index;
  index.set_slot_sn(kSlot);
  index.set_region_sn(kRegion);
  gcservicepb::UpdateDelchunkLegacy legacy;
  legacy.set_region_sn(kRegion);
  const gcservicepb::ModifyChunkList list =
      ChunkList(true, gcservicepb::ChunkList::kCategoryGC, gcservicepb::ChunkList::kOperationAppend, {1});
  // The returned code is the positive shutdown error, not the -1 of a stopping server, and here an
  // answer goes out as well.
  EXPECT_EQ(error::kErrorKvShutdown, handler_->ProcessModifyChunkList(list));
  EXPECT_EQ(error::kErrorKvShutdown, handler_->ProcessUpdateDelChunkLegacy(legacy));
  EXPECT_EQ(error::kErrorKvShutdown, handler_->ProcessFlushDataIndex(index));
  EXPECT_EQ(error::kErrorKvShutdown, handler_->ProcessFlushDB(flush_db));
  // One answer per task: the GC server learns of the refusal and need not wait for its own
  // time-out.
  EXPECT_EQ(std::vector<int>(4, error::kErrorKvShutdown), Codes(AnswersSoFar()));
}

}  // namespace

}  // namespace zelbo::tolm::kv::qn::gc
