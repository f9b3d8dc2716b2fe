#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/executor/executor.h"
#include "common/executor/timed_executor.h"
#include "common/testing/refusing_port.h"
#include "kv/communal/chunk/memchunk.h"
#include "kv/quarnode/gc/gc_client.h"
#include "kv/quarnode/gc/gc_db.h"
#include "kv/quarnode/gc/mgr/gc_mgr.h"
#include "kv/quarnode/gc/testing/gc_server_standin.h"
#include "kv/quarnode/metaindex/meta_service.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_region.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/queue_executor.h"
#include "kv/quarnode/testing/slot_db_env.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::gc {

namespace {

constexpr int64_t kMsNs = 1'000'000;
constexpr auto kWaitLimit = std::chrono::seconds(20);

// Keeps each delayed closure with its due time until the test fires it.
class DueTimer : public common::TimedExecutor {
 public:
  int Start() override { return 0; }
  void Stop() override {}
  void Join() override {}
  void Shutdown() override {}
  bool Cancel(uint64_t) override { return false; }
  uint64_t DoExecuteAt(const std::string_view&, int, std::chrono::steady_clock::time_point when,
                       std::function<void()>&& fn) override {
    std::lock_guard<std::mutex> l(mu_);
    armed_.push_back({when.time_since_epoch().count(), std::move(fn)});
    return armed_.size();
  }
  size_t armed() {
    std::lock_guard<std::mutex> l(mu_);
    return armed_.size();
  }
  int64_t due_ns(size_t i) {
    std::lock_guard<std::mutex> l(mu_);
    return armed_.at(i).first;
  }
  void Fire(size_t i) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      fn = std::move(armed_.at(i).second);
    }
    ASSERT_TRUE(fn) << "fired twice";
    fn();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int64_t, std::function<void()>>> armed_;  // guarded by mu_
};

// One region (slot 3, region 7) on a slot database in a temporary
// directory, registered with a meta service, served by one real I/O worker;
// a scripted master and the stand-in GC server on loopback.
class GcMgrTest : public ::testing::Test {
 protected:
  static constexpr int32_t kSlot = 3;
  static constexpr int32_t kPool = 2;
  static constexpr int32_t kMetaPool = 5;
  static constexpr int64_t kRegion = 7;
  static constexpr uint64_t kCheckpointChunk = 4242;

  void SetUp() override {
    env_ = std::make_unique<test::SlotDbTestEnv>();
    meta_ = std::make_unique<MetaService>([] { return MetaSpace{kPool, "slots"}; });
    meta_->SetReportState([](int32_t, SlotStatus_State) {});
    std::shared_ptr<MetaIndexDB> handle;
    int32_t lease = 0;
    ASSERT_TRUE(meta_->LoadIndex(kSlot, &handle, &lease).ok());
    slotdb_ = std::make_shared<SlotDB>();
    ASSERT_TRUE(slotdb_->Open(handle).ok());
    slotdb_->InitCache(kSlot);
    slotdbpb::CheckPoint checkpoint;
    checkpoint.set_chunk_id(kCheckpointChunk);
    ASSERT_TRUE(slotdb_->WriteCheckPoint(kRegion, checkpoint).ok());

    loop_ = std::make_unique<test::WalWorkerLoop>();
    test::FakeRegions::Get().Reset();
    service_ = std::make_shared<SlotService>();
    service_->Open(test::WithProcessThreads(SlotService::OpenOptions{}));
    test::SlotTables::AddSlot(*service_, kSlot, 0, SlotStatus_State_READY, slotdb_);
    region_ = test::FakeRegions::Get().Make(kSlot, kRegion);
    region_->set_region_index(std::make_shared<region::RegionIndex>(
        service_->NewRegionIndexBackend(kSlot, kRegion), test::WithProcessThreads(region::RegionIndexOptions())));
    region_->UpdateVersion(1);
    test::SlotTables::AddRegion(*service_, kSlot, kRegion, region_, 0);

    auto jobs = std::make_shared<GcJobEnv>();
    jobs->slots = service_;
    jobs->executor = &executor_;
    jobs->flusher = &executor_;
    jobs->timer = &timer_;
    jobs->now_ns = [this] { return clock_ns_.load(); };
    ASSERT_EQ(0, standin_.Start());

    GcMgr::Env env;
    env.update_regions_version = [this](int64_t region_sn, int32_t version_inc, int64_t* version) {
      std::lock_guard<std::mutex> l(mu_);
      version_asks_.push_back(region_sn);
      version_incs_.push_back(version_inc);
      if (master_version_ > 0) {
        master_version_ += version_inc == 0 ? 1 : version_inc;
        *version = master_version_;
        return common::Error::NoError();
      }
      if (version_answers_.empty()) return common::Error(error::kErrorKvNotInitialized);
      const int64_t answer = version_answers_.front();
      version_answers_.pop_front();
      if (on_version_) on_version_();
      if (answer < 0) return common::Error(static_cast<int>(answer));
      *version = answer;
      return common::Error::NoError();
    };
    env.get_reap_node = [this](int64_t, std::string* endpoint, int64_t* task_id) {
      std::lock_guard<std::mutex> l(mu_);
      ++reap_asks_;
      if (on_reap_) on_reap_();
      if (reap_code_ != 0) return common::Error(reap_code_);
      *endpoint = reap_endpoint_.empty() ? standin_.address() : reap_endpoint_;
      *task_id = 99;
      return common::Error::NoError();
    };
    env.meta_pool = [] { return kMetaPool; };
    env.jobs = jobs;
    mgr_env_ = env;
    NewMgr();
  }

  void NewMgr() {
    mgr_ = std::make_unique<GcMgr>();
    mgr_->SetEnv(mgr_env_);
    ASSERT_TRUE(mgr_->Init("10.0.0.5:8000", "node-a", meta_.get()).ok());
  }

  void TearDown() override {
    if (mgr_) mgr_->Close();
    mgr_.reset();
    standin_.Stop();
    service_.reset();
    region_.reset();
    loop_.reset();
    if (slotdb_) slotdb_->Close();
    slotdb_.reset();
    meta_->Close();
    meta_.reset();
    env_.reset();
  }

  // Runs the executors (the manager's and the database's) until `pred`. The
  // check info's completion comes through the database's flush queue, drained
  // here, so every job step runs on this thread and is over when `pred` is
  // next asked.
  template <typename Pred>
  bool PumpUntil(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      executor_.Drain();
      env_->general.RunAll();
      env_->slot_flush.RunAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // A region of the slot in the middle of its deletion, on worker 0.
  std::shared_ptr<region::Region> AddDeletingRegion(int64_t region_sn) {
    auto region = test::FakeRegions::Get().Make(kSlot, region_sn, region::Region::kStateDeleting);
    region->UpdateVersion(1);
    test::SlotTables::AddRegion(*service_, kSlot, region_sn, region, 0);
    return region;
  }

  size_t Requests() { return standin_.requests().size(); }
  int ReapAsks() {
    std::lock_guard<std::mutex> l(mu_);
    return reap_asks_;
  }
  size_t VersionAsks() {
    std::lock_guard<std::mutex> l(mu_);
    return version_asks_.size();
  }
  void AnswerVersions(std::deque<int64_t> answers) {
    std::lock_guard<std::mutex> l(mu_);
    version_answers_ = std::move(answers);
  }

  std::unique_ptr<test::SlotDbTestEnv> env_;
  std::unique_ptr<MetaService> meta_;
  std::shared_ptr<SlotDB> slotdb_;
  std::unique_ptr<test::WalWorkerLoop> loop_;
  std::shared_ptr<SlotService> service_;
  std::shared_ptr<region::Region> region_;
  test::QueueExecutor executor_;
  DueTimer timer_;
  std::atomic<int64_t> clock_ns_{5'000'000 * kMsNs};
  test::GcServerStandin standin_;
  std::mutex mu_;
  std::deque<int64_t> version_answers_;  // guarded by mu_; negative: an error code
  std::vector<int64_t> version_asks_;    // guarded by mu_
  std::vector<int32_t> version_incs_;    // guarded by mu_
  int reap_asks_ = 0;                    // guarded by mu_
  int reap_code_ = 0;                    // guarded by mu_; the master's answer
  std::string reap_endpoint_;            // guarded by mu_
  std::function<void()> on_reap_;        // guarded by mu_
  std::function<void()> on_version_;     // guarded by mu_
  // Above 0: the master keeps this version and raises it as asked.
  int64_t master_version_ = 0;  // guarded by mu_
  GcMgr::Env mgr_env_;
  std::unique_ptr<GcMgr> mgr_;
};

// The job collects up to the region's version; once the GC server took it,
// the master's next version becomes the region's.
TEST_F(GcMgrTest, StartCarriesTheRegionsVersionAndRaisesItToTheMasters) {
  region_->UpdateVersion(19);
  AnswerVersions({20});
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kIdle, "10.9.9.9:1", false).ok());
  // Nothing runs before the executor does.
  EXPECT_EQ(0u, VersionAsks());
  ASSERT_TRUE(PumpUntil([&] { return mgr_->ClientCount(kRegion) == 1 && mgr_->StartCount(kRegion) == 0; }));
  const std::vector<gcservicepb::GCJobRequest> requests = standin_.requests();
  ASSERT_EQ(1u, requests.size());
  const gcservicepb::GCJobRequest& r = requests[0];
  EXPECT_EQ(19, r.version());
  EXPECT_EQ(kMetaPool, r.pool_id());
  EXPECT_EQ(kSlot, r.slot_sn());
  EXPECT_EQ(kRegion, r.region_sn());
  EXPECT_EQ(gcservicepb::kJobLevelIdle, r.job_level());
  EXPECT_EQ(99, r.task_id());
  EXPECT_EQ(std::vector<uint64_t>{kCheckpointChunk},
            std::vector<uint64_t>(r.slot_server_current_chunk_id().begin(), r.slot_server_current_chunk_id().end()));
  EXPECT_EQ(common::StrToInAddr("10.0.0.5"), r.ip());
  EXPECT_EQ(htons(8000), r.port());
  EXPECT_EQ(20, region_->get_version());
  EXPECT_EQ(1u, mgr_->InfoCount());
}

TEST_F(GcMgrTest, RegionBeingDeletedAsksNoVersionAndWritesNoCheckInfo) {
  constexpr int64_t kDeleting = 8;
  std::shared_ptr<region::Region> deleting = AddDeletingRegion(kDeleting);
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kDeleting, slotserverpb::kDelete, "", false).ok());
  ASSERT_TRUE(PumpUntil([&] { return mgr_->ClientCount(kDeleting) == 1; }));
  EXPECT_EQ(0u, VersionAsks());
  const std::vector<gcservicepb::GCJobRequest> requests = standin_.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(0, requests[0].version());
  EXPECT_EQ(0, requests[0].slot_server_current_chunk_id_size());
  EXPECT_EQ(gcservicepb::kJobLevelDelete, requests[0].job_level());
  EXPECT_EQ(1, deleting->get_version());
}

// After a restart that cut a region's delete job short, only the space and
// idle cycles start its jobs again, at their own levels: each must still
// become the delete job (a GC server refuses any other at no version), and
// one refused must be retried as such.
TEST_F(GcMgrTest, DeletingRegionsJobIsADeleteJobWhateverLevelStartsIt) {
  // The delete job's end does not move an idle cycle on: its start does.
  std::atomic<int> next_idle{0};
  auto jobs = std::make_shared<GcJobEnv>(*mgr_env_.jobs);
  jobs->schedule_next_idle_gc = [&next_idle] { ++next_idle; };
  mgr_env_.jobs = jobs;
  NewMgr();
  const struct {
    const char* name;
    slotserverpb::GcLevel level;
    int next_idle;  // the idle cycle's turns handed on by the start
  } cases[] = {
      {"normal (space pressure)", slotserverpb::kNormal, 0},
      {"idle", slotserverpb::kIdle, 1},
      {"deep", slotserverpb::kDeep, 0},
      {"idle bitmap", slotserverpb::kIdleBitmap, 1},
  };
  int64_t region_sn = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddDeletingRegion(region_sn);
    const size_t before = Requests();
    next_idle = 0;
    ASSERT_TRUE(mgr_->StartGc(1, kSlot, region_sn, c.level, "", false).ok());
    ASSERT_TRUE(PumpUntil([&] { return mgr_->ClientCount(region_sn) == 1 && next_idle == c.next_idle; }));
    const std::vector<gcservicepb::GCJobRequest> requests = standin_.requests();
    ASSERT_EQ(before + 1, requests.size());
    EXPECT_EQ(gcservicepb::kJobLevelDelete, requests.back().job_level());
    EXPECT_EQ(0, requests.back().version());
    ++region_sn;
  }
  executor_.Drain();
  EXPECT_EQ(1, next_idle.load()) << "one turn handed on per idle start";

  AddDeletingRegion(region_sn);
  standin_.set_fail_code(error::kErrorKvShutdown);  // busy
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, region_sn, slotserverpb::kNormal, "", false).ok());
  ASSERT_TRUE(PumpUntil([&] { return timer_.armed() == 1; })) << "a refused delete job is retried";
  standin_.set_fail_code(0);
  timer_.Fire(0);
  ASSERT_TRUE(PumpUntil([&] { return mgr_->ClientCount(region_sn) == 1; }));
  EXPECT_EQ(gcservicepb::kJobLevelDelete, standin_.requests().back().job_level());
  EXPECT_EQ(0u, VersionAsks());
}

// Chunks in this process (the memory store) are out of every GC server's
// reach: a deleted region's listed chunks are deleted here, their memory
// goes back, and the region is cleared as a finished delete job clears it.
TEST_F(GcMgrTest, InProcessChunksOfADeletedRegionAreDeletedHere) {
  mgr_env_.chunks_in_process = true;
  NewMgr();
  constexpr int64_t kDeleting = 8;
  AddDeletingRegion(kDeleting);
  communal::chunk::MemChunk chunks(communal::chunk::kInitMemory, 1 << 20);
  std::vector<uint64_t> listed;
  std::vector<uint64_t> other;  // another region's: stays
  ASSERT_EQ(0, chunks.AllocChunk(kPool, 3, &listed));
  ASSERT_EQ(0, chunks.AllocChunk(kPool, 1, &other));
  const uint64_t held_before = communal::chunk::MemChunk::HeldBytes();
  common::IOSlice data;
  data.append(std::string(4096, 'x'));
  common::IOSlice meta;
  meta.append(std::string(64, 'm'));
  for (uint64_t id : {listed[0], listed[1], other[0]}) {
    ASSERT_EQ(0, chunks.AppendChunk(id, data, meta, [](int code, uint32_t) { EXPECT_EQ(0, code); }));
  }
  chunks.Completion(-1);
  const uint64_t per_chunk = (communal::chunk::MemChunk::HeldBytes() - held_before) / 3;
  ASSERT_GT(per_chunk, 0u);
  // listed[2] is deleted already: its delete answers "gone", no error.
  ASSERT_TRUE(slotdb_->AppendChunkList(kDeleting, 0, 1, {listed[0], listed[1]}).ok());
  ASSERT_TRUE(slotdb_->AppendChunkList(kDeleting, 0, 2, {listed[2]}).ok());
  ASSERT_TRUE(slotdb_->AppendChunkList(kRegion, 0, 1, other).ok());
  ASSERT_EQ(0, chunks.DeleteChunk(listed[2], [](int) {}));

  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kDeleting, slotserverpb::kDelete, "", false).ok());
  std::shared_ptr<region::Region> found;
  ASSERT_TRUE(PumpUntil(
      [&] { return mgr_->StartCount(kDeleting) == 0 && service_->GetRegion(kDeleting, kSlot, &found) == -13153; }));
  std::shared_ptr<communal::chunk::MemChunk::Chunk> chunk;
  for (uint64_t id : listed) EXPECT_NE(0, chunks.DoQueryChunk(id, &chunk)) << id;
  EXPECT_EQ(0, chunks.DoQueryChunk(other[0], &chunk));
  EXPECT_EQ(held_before + per_chunk, communal::chunk::MemChunk::HeldBytes());
  std::vector<uint64_t> left;
  int64_t max_seq = 0;
  ASSERT_TRUE(slotdb_->ReadChunkList(kDeleting, 0, &left, &max_seq).ok());
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(0u, Requests());
  EXPECT_EQ(0, ReapAsks());
  ASSERT_EQ(0, chunks.DeleteChunk(other[0], [](int) {}));
  chunks.Completion(-1);
}

// A GC server whose places are all taken refuses the job of a region being
// deleted while another runs; nothing else would start that region's job
// again, so the manager asks once more later, at the same GC server.
TEST_F(GcMgrTest, RefusedDeleteJobIsAskedForAgainUntilTaken) {
  constexpr int64_t kDeleting = 8;
  AddDeletingRegion(kDeleting);
  standin_.set_fail_code(error::kErrorKvShutdown);  // busy
  test::ScopedLogCapture logs;
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kDeleting, slotserverpb::kDelete, "", false).ok());
  ASSERT_TRUE(PumpUntil([&] { return Requests() == 1; }));
  ASSERT_TRUE(PumpUntil([&] { return timer_.armed() == 1; }));
  const int64_t delay = timer_.due_ns(0) - clock_ns_.load();
  EXPECT_GE(delay, 500 * kMsNs);
  EXPECT_LE(delay, 1000 * kMsNs);
  EXPECT_EQ(0u, mgr_->ClientCount(kDeleting));
  EXPECT_TRUE(mgr_->GcUnderWay(kDeleting)) << "a start waiting for its retry is under way";
  EXPECT_EQ(1, test::CountLogs(logs.Records(), "refused the job of region=8 slot=3, try 1 of 8"));

  standin_.set_fail_code(0);
  timer_.Fire(0);
  ASSERT_TRUE(PumpUntil([&] { return mgr_->ClientCount(kDeleting) == 1; }));
  const std::vector<gcservicepb::GCJobRequest> requests = standin_.requests();
  ASSERT_EQ(2u, requests.size());
  for (const gcservicepb::GCJobRequest& r : requests) {
    EXPECT_EQ(gcservicepb::kJobLevelDelete, r.job_level());
    EXPECT_EQ(0, r.version());
    EXPECT_EQ(kDeleting, r.region_sn());
    EXPECT_EQ(99, r.task_id());
  }
  EXPECT_EQ(1, ReapAsks()) << "the GC server and task the master named";
  EXPECT_EQ(0u, VersionAsks());
  EXPECT_EQ(1u, timer_.armed());
}

// The retries are bounded and back off: each wait within 10 ms to 60 s, each
// drawn from a window twice the one before (up to 60 s); then the start is
// given up with a warning.
TEST_F(GcMgrTest, RefusedDeleteJobIsGivenUpAfterItsRetries) {
  constexpr int64_t kDeleting = 8;
  AddDeletingRegion(kDeleting);
  standin_.set_fail_code(error::kErrorKvShutdown);
  test::ScopedLogCapture logs;
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kDeleting, slotserverpb::kDelete, "", false).ok());
  int64_t top_ms = 1000;
  for (int n = 1; n <= GcMgr::kDeleteJobRetries; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(PumpUntil([&] { return timer_.armed() == static_cast<size_t>(n); }));
    const int64_t delay = timer_.due_ns(n - 1) - clock_ns_.load();
    EXPECT_GE(delay, top_ms / 2 * kMsNs);
    EXPECT_LE(delay, top_ms * kMsNs);
    top_ms = std::min<int64_t>(top_ms * 2, 60'000);
    timer_.Fire(n - 1);
  }
  ASSERT_TRUE(PumpUntil([&] { return Requests() == GcMgr::kDeleteJobRetries + 1u; }));
  ASSERT_TRUE(PumpUntil([&] { return !mgr_->GcUnderWay(kDeleting); }));
  EXPECT_EQ(static_cast<size_t>(GcMgr::kDeleteJobRetries), timer_.armed());
  EXPECT_EQ(0u, mgr_->ClientCount(kDeleting));
  EXPECT_EQ(1, test::CountLogs(logs.Records(), "refused the job of region=8 slot=3 9 times, given up"));
}

// Where a refusal is not retried: jobs of other levels keep their one try
// (their region is collected again by its next start), a closed manager
// arms nothing, and a slot that left the server while the retry waited ends
// the start without asking the GC server again.
TEST_F(GcMgrTest, RefusedJobsThatAreNotRetried) {
  constexpr int64_t kDeleting = 8;
  std::shared_ptr<region::Region> deleting = AddDeletingRegion(kDeleting);
  standin_.set_fail_code(error::kErrorKvShutdown);

  AnswerVersions({20});
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kNormal, "", false).ok());
  ASSERT_TRUE(PumpUntil([&] { return !mgr_->GcUnderWay(kRegion); }));
  EXPECT_EQ(1u, Requests()) << "a normal job";
  EXPECT_EQ(0u, timer_.armed()) << "a normal job";

  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kDeleting, slotserverpb::kDelete, "", false).ok());
  ASSERT_TRUE(PumpUntil([&] { return timer_.armed() == 1; }));
  test::SlotTables::RemoveSlot(*service_, kSlot);
  timer_.Fire(0);
  ASSERT_TRUE(PumpUntil([&] { return !mgr_->GcUnderWay(kDeleting); }));
  EXPECT_EQ(2u, Requests()) << "a slot gone meanwhile";
  EXPECT_EQ(1u, timer_.armed()) << "a slot gone meanwhile";

  test::SlotTables::AddSlot(*service_, kSlot, 0, SlotStatus_State_READY, slotdb_);
  test::SlotTables::AddRegion(*service_, kSlot, kDeleting, deleting, 0);
  {
    std::lock_guard<std::mutex> l(mu_);
    on_reap_ = [this] { mgr_->Close(); };
  }
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kDeleting, slotserverpb::kDelete, "", false).ok());
  ASSERT_TRUE(PumpUntil([&] { return !mgr_->GcUnderWay(kDeleting); }));
  EXPECT_EQ(3u, Requests()) << "a closed manager";
  EXPECT_EQ(1u, timer_.armed()) << "a closed manager";
}

// A retry armed on the timer may come due long after its manager is gone
// (a process that destroys it and goes on): it then does nothing.
TEST_F(GcMgrTest, ARetryDueAfterTheManagerIsGoneDoesNothing) {
  constexpr int64_t kDeleting = 8;
  AddDeletingRegion(kDeleting);
  struct Case {
    const char* name;
    slotserverpb::GcLevel level;
    int64_t region;
    int fail_code;  // the GC server's answer
    std::deque<int64_t> versions;
  };
  const Case cases[] = {
      {"a refused delete-level job", slotserverpb::kDelete, kDeleting, error::kErrorKvShutdown, {}},
      {"a busy master", slotserverpb::kNormal, kRegion, 0, {-13228}},
  };
  size_t armed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewMgr();
    standin_.set_fail_code(c.fail_code);
    AnswerVersions(c.versions);
    ASSERT_TRUE(mgr_->StartGc(1, kSlot, c.region, c.level, "", false).ok());
    ASSERT_TRUE(PumpUntil([&] { return timer_.armed() == armed + 1; }));
    executor_.Drain();
    const size_t requests = Requests();
    const int reaps = ReapAsks();
    const size_t versions = VersionAsks();
    mgr_.reset();
    AnswerVersions({20});
    standin_.set_fail_code(0);
    timer_.Fire(armed++);
    EXPECT_EQ(0u, executor_.Drain());
    env_->general.RunAll();
    EXPECT_EQ(requests, Requests());
    EXPECT_EQ(reaps, ReapAsks());
    EXPECT_EQ(versions, VersionAsks());
    EXPECT_EQ(armed, timer_.armed()) << "nothing armed again";
  }
}

// Close and the destructor wait for a step running on another thread: it
// reaches the manager until it returns. What it defers after that runs no
// more.
TEST_F(GcMgrTest, ClosingWaitsForAStepRunningOnAnotherThread) {
  const std::string kCases[] = {"close", "destroy"};
  for (const std::string& how : kCases) {
    SCOPED_TRACE(how);
    NewMgr();
    AnswerVersions({20});
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
      std::lock_guard<std::mutex> l(mu_);
      on_reap_ = [&entered, released] {
        entered.set_value();
        released.wait();
      };
    }
    ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kNormal, "", false).ok());
    std::thread step([this] { executor_.Drain(); });
    entered.get_future().wait();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      if (how == "close") {
        mgr_->Close();
      } else {
        mgr_.reset();
      }
      closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(closed.load()) << "returned while a step ran";
    release.set_value();
    closer.join();
    step.join();
    EXPECT_TRUE(closed.load());
    {
      std::lock_guard<std::mutex> l(mu_);
      on_reap_ = nullptr;
    }
    // The step went on, but what it handed on never ran: no job, no version.
    executor_.Drain();
    env_->general.RunAll();
    env_->slot_flush.RunAll();
    EXPECT_EQ(0u, VersionAsks());
    EXPECT_EQ(0u, Requests());
    if (mgr_) {
      EXPECT_EQ(0u, mgr_->ClientCount(kRegion));
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      version_asks_.clear();
    }
  }
}

// The master is asked once the GC server took the job: a busy master closes
// that job's stream, raises nothing, and the start is tried once more.
TEST_F(GcMgrTest, BusyMasterGetsOneRetryWithinItsWindow) {
  AnswerVersions({-13228, -13228});
  test::ScopedLogCapture logs;
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kNormal, "", false).ok());
  ASSERT_TRUE(PumpUntil([&] { return VersionAsks() == 1; }));
  ASSERT_EQ(1u, timer_.armed());
  EXPECT_EQ(1u, Requests());
  EXPECT_TRUE(standin_.WaitClosed());
  const int64_t delay = timer_.due_ns(0) - clock_ns_.load();
  EXPECT_GE(delay, 10 * kMsNs);
  EXPECT_LE(delay, 60'000 * kMsNs);
  timer_.Fire(0);
  ASSERT_TRUE(PumpUntil([&] { return VersionAsks() == 2; }));
  executor_.Drain();
  // The second refusal gives up.
  EXPECT_EQ(1u, timer_.armed());
  EXPECT_EQ(2u, Requests());
  EXPECT_TRUE(standin_.WaitClosed());
  EXPECT_EQ(1, region_->get_version());
  // The retry keeps the GC server the master named for the start.
  EXPECT_EQ(1, ReapAsks());
  EXPECT_FALSE(mgr_->GcUnderWay(kRegion));
  // A busy master is no warning.
  int busy_lines = 0;
  for (const auto& r : logs.Records()) {
    if (r.message.find("Update Regions Version err=-13228. region=7. slot = 3") == std::string::npos) continue;
    EXPECT_EQ(2, r.severity);  // info
    ++busy_lines;
  }
  EXPECT_EQ(2, busy_lines);
  EXPECT_EQ(1, test::CountLogs(logs.Records(), "retry start gc region=7, slot=3, level=0"));
}

// The master is asked for the GC server before the version: without one
// that takes connections, neither the master's nor the region's version is
// raised, and the start ends.
TEST_F(GcMgrTest, NoUsableGcServerRaisesNoVersion) {
  // A port nobody listens on, held for the whole case.
  const zelbo::tolm::test::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string closed = refusing.address();
  struct Case {
    const char* name;
    int reap_code;
    std::string endpoint;
    int64_t region;
  };
  constexpr int64_t kDeleting = 8;
  std::shared_ptr<region::Region> deleting = AddDeletingRegion(kDeleting);
  const Case cases[] = {
      {"the master names none", 0, "0.0.0.0:0", kRegion},
      {"the master fails", -13000, "", kRegion},
      {"nothing listens there", 0, closed, kRegion},
      {"nothing listens there, region being deleted", 0, closed, kDeleting},
  };
  int asks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(mu_);
      reap_code_ = c.reap_code;
      reap_endpoint_ = c.endpoint;
    }
    AnswerVersions({20});
    ASSERT_TRUE(mgr_->StartGc(1, kSlot, c.region, slotserverpb::kNormal, "", false).ok());
    EXPECT_TRUE(mgr_->GcUnderWay(c.region));
    ASSERT_TRUE(PumpUntil([&] { return ReapAsks() == asks + 1; }));
    ++asks;
    executor_.Drain();
    EXPECT_EQ(0u, VersionAsks());
    EXPECT_EQ(1, region_->get_version());
    EXPECT_EQ(1, deleting->get_version());
    EXPECT_EQ(0u, Requests());
    EXPECT_EQ(0u, mgr_->ClientCount(c.region));
    EXPECT_EQ(0u, timer_.armed());
    EXPECT_FALSE(mgr_->GcUnderWay(c.region));  // the start is over
  }
}

// A slot that is not ready (read-only while it moves away, closing, still
// opening) takes no index or record change of a job: its regions' GC starts
// raise no version at the master or in the region and request no job, also
// when the slot turns read-only while the GC server is being asked.
TEST_F(GcMgrTest, ASlotThatIsNotReadyGetsNoJobAndNoVersionRaise) {
  std::atomic<int> next_idle{0};
  auto jobs = std::make_shared<GcJobEnv>(*mgr_env_.jobs);
  jobs->schedule_next_idle_gc = [&next_idle] { ++next_idle; };
  mgr_env_.jobs = jobs;
  NewMgr();
  constexpr int64_t kDeleting = 8;
  std::shared_ptr<region::Region> deleting = AddDeletingRegion(kDeleting);
  std::shared_ptr<Slot> slot;
  ASSERT_EQ(0, service_->GetSlot(kSlot, &slot));
  region_->UpdateVersion(6);
  {
    std::lock_guard<std::mutex> l(mu_);
    master_version_ = 6;
  }
  struct Case {
    const char* name;
    SlotStatus_State state;
    bool while_asking_gc_server;  // the state comes once the master named the GC server
    int64_t region;
    slotserverpb::GcLevel level;
  };
  const Case cases[] = {
      {"read-only, pressure start", SlotStatus_State_READ_ONLY_DB, false, kRegion, slotserverpb::kNormal},
      {"read-only, idle start", SlotStatus_State_READ_ONLY_DB, false, kRegion, slotserverpb::kIdle},
      {"closing", SlotStatus_State_CLOSING, false, kRegion, slotserverpb::kNormal},
      {"still opening", SlotStatus_State_PRE_READY, false, kRegion, slotserverpb::kNormal},
      {"read-only, region being deleted", SlotStatus_State_READ_ONLY_DB, false, kDeleting, slotserverpb::kDelete},
      {"turns read-only while the gc server is asked", SlotStatus_State_READ_ONLY_DB, true, kRegion,
       slotserverpb::kNormal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot->state.store(c.while_asking_gc_server ? SlotStatus_State_READY : c.state);
    {
      std::lock_guard<std::mutex> l(mu_);
      on_reap_ = [&] {
        if (c.while_asking_gc_server) slot->state.store(c.state);
      };
    }
    const size_t requests = Requests();
    ASSERT_TRUE(mgr_->StartGc(1, kSlot, c.region, c.level, "", false).ok());
    ASSERT_TRUE(PumpUntil([&] { return mgr_->StartCount(c.region) == 0; }));
    executor_.Drain();
    EXPECT_EQ(0u, VersionAsks());
    EXPECT_EQ(6, region_->get_version());
    EXPECT_EQ(1, deleting->get_version());
    {
      std::lock_guard<std::mutex> l(mu_);
      EXPECT_EQ(6, master_version_);
    }
    // Asked before the state changed, the GC server has the job; it is
    // closed, not run.
    EXPECT_EQ(requests + (c.while_asking_gc_server ? 1 : 0), Requests());
    EXPECT_FALSE(mgr_->GcUnderWay(c.region));
    EXPECT_EQ(0u, timer_.armed());
    // An idle cycle's turn is handed on at once.
    EXPECT_EQ(c.level == slotserverpb::kIdle ? 1 : 0, next_idle.exchange(0));
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    on_reap_ = nullptr;
  }
  // Ready again, the next start runs and raises the version once.
  slot->state.store(SlotStatus_State_READY);
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kNormal, "", false).ok());
  ASSERT_TRUE(PumpUntil([&] { return mgr_->StartCount(kRegion) == 0 && region_->get_version() == 7; }));
  EXPECT_EQ(1u, VersionAsks());
}

// A move freezes the slot's database before the slot reads READ_ONLY_DB:
// a job whose slot froze while the GC server was asked raises no version
// (its check info could not be stored), and a start on the frozen slot
// asks no GC server at all.
TEST_F(GcMgrTest, ASlotFrozenByAMoveGetsNoVersionRaise) {
  region_->UpdateVersion(6);
  {
    std::lock_guard<std::mutex> l(mu_);
    master_version_ = 6;
    on_reap_ = [this] { ASSERT_TRUE(slotdb_->MakeUnwritable().ok()); };
  }
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kNormal, "", false).ok());
  ASSERT_TRUE(PumpUntil([&] { return mgr_->StartCount(kRegion) == 0; }));
  executor_.Drain();
  EXPECT_EQ(1u, Requests()) << "asked before the freeze, the GC server has the job";
  EXPECT_EQ(0u, VersionAsks());
  EXPECT_EQ(6, region_->get_version());
  EXPECT_FALSE(mgr_->GcUnderWay(kRegion));
  {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(6, master_version_);
    on_reap_ = nullptr;
  }
  const int reap_asks = ReapAsks();
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kNormal, "", false).ok());
  ASSERT_TRUE(PumpUntil([&] { return mgr_->StartCount(kRegion) == 0; }));
  executor_.Drain();
  EXPECT_EQ(reap_asks, ReapAsks());
  EXPECT_EQ(1u, Requests());
  EXPECT_EQ(0u, VersionAsks());
}

// A master version not above the region's (0, or one the region passed)
// would leave the region's writers without a version the master names: the
// job taken for it is closed, not retried.
TEST_F(GcMgrTest, BadVersionEndsTheStart) {
  region_->UpdateVersion(5);
  // 0 is not asked again; a master still not above the region once asked
  // for the steps it lags behind is not either.
  for (const std::deque<int64_t>& answers : {std::deque<int64_t>{0}, std::deque<int64_t>{5, 5}}) {
    SCOPED_TRACE(answers.size());
    const size_t asks = VersionAsks();
    const size_t requests = Requests();
    AnswerVersions(answers);
    ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kNormal, "", false).ok());
    ASSERT_TRUE(PumpUntil([&] { return VersionAsks() == asks + answers.size() && !mgr_->GcUnderWay(kRegion); }));
    EXPECT_EQ(0u, timer_.armed());
    EXPECT_EQ(5, region_->get_version());
    EXPECT_EQ(requests + 1, Requests());
    EXPECT_TRUE(standin_.WaitClosed());
  }
}

// Clients raised the region above the master: the one start raises the
// master past the region's version, so that the job goes on at once rather
// than one refused job per version the master lags behind.
TEST_F(GcMgrTest, MasterBehindTheRegionIsRaisedPastItInOneStart) {
  region_->UpdateVersion(9);
  {
    std::lock_guard<std::mutex> l(mu_);
    master_version_ = 6;
  }
  test::ScopedLogCapture logs;
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kNormal, "", false).ok());
  ASSERT_TRUE(PumpUntil(
      [&] { return mgr_->StartCount(kRegion) == 0 && (region_->get_version() > 9 || !mgr_->GcUnderWay(kRegion)); }));
  {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(10, master_version_);
    // One step as usual, then the steps the master lags behind.
    EXPECT_EQ((std::vector<int32_t>{0, 3}), version_incs_);
  }
  EXPECT_EQ(10, region_->get_version());
  EXPECT_EQ(0u, timer_.armed());
  ASSERT_EQ(1u, Requests());
  EXPECT_EQ(9, standin_.requests()[0].version());
  EXPECT_EQ(1u, mgr_->ClientCount(kRegion));
  EXPECT_EQ(0, test::CountLogs(logs.Records(), "Update Regions Version gave"));
  ASSERT_TRUE(
      PumpUntil([&] { return test::CountLogs(logs.Records(), "WriteGcCheckInfo slot=3 region=7 version=9") > 0; }));
}

// A job the GC server refuses (it runs what it can take) raises no version,
// neither at the master nor in the region, and writes no check info.
TEST_F(GcMgrTest, RefusedJobRaisesNoVersion) {
  AnswerVersions({20});
  standin_.set_fail_code(error::kErrorKvShutdown);
  test::ScopedLogCapture logs;
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kNormal, "", false).ok());
  ASSERT_TRUE(PumpUntil([&] { return Requests() == 1 && !mgr_->GcUnderWay(kRegion); }));
  executor_.Drain();
  env_->general.RunAll();
  env_->slot_flush.RunAll();
  EXPECT_EQ(0u, VersionAsks());
  EXPECT_EQ(1, region_->get_version());
  EXPECT_EQ(1, test::CountLogs(logs.Records(), "refused the job of region=7 slot=3; no version raised"));
  EXPECT_EQ(0, test::CountLogs(logs.Records(), "WriteGcCheckInfo"));
  EXPECT_EQ(0u, mgr_->ClientCount(kRegion));

  // A refused idle-level job hands its cycle's place on at once.
  int next_idle = 0;
  auto jobs = std::make_shared<GcJobEnv>(*mgr_env_.jobs);
  jobs->schedule_next_idle_gc = [&next_idle] { ++next_idle; };
  mgr_env_.jobs = jobs;
  NewMgr();
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kIdle, "", false).ok());
  ASSERT_TRUE(PumpUntil([&] { return Requests() == 2 && next_idle == 1; }));
  EXPECT_EQ(0u, VersionAsks());
  // So does one held back after the refusal, asking nothing.
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kIdle, "", false).ok());
  ASSERT_TRUE(PumpUntil([&] { return next_idle == 2; }));
  EXPECT_EQ(2u, Requests());

  // Taken the next time, once the refusal's wait is over: now the version
  // rises.
  clock_ns_ += GcMgr::kRefusedStartWaitMs * kMsNs;
  standin_.set_fail_code(0);
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kNormal, "", false).ok());
  ASSERT_TRUE(PumpUntil([&] { return mgr_->StartCount(kRegion) == 0 && Requests() == 3; }));
  EXPECT_EQ(1u, VersionAsks());
  EXPECT_EQ(20, region_->get_version());
  EXPECT_EQ(1, standin_.requests().back().version());
}

// What the GC server asks before the region's version is raised for the
// job waits and is answered only after the raise (a busy question, asked
// at once, would be answered at once); a start that cannot raise it closes
// the stream without answering.
TEST_F(GcMgrTest, TasksWaitForTheVersionRaise) {
  gcservicepb::StreamTask busy;
  busy.mutable_get_region_busy_status()->set_slot_sn(kSlot);
  busy.mutable_get_region_busy_status()->set_region_sn(kRegion);
  gcservicepb::StreamTask report;
  report.mutable_job_status_report()->set_region_sn(kRegion);
  standin_.set_script({busy.SerializeAsString(), report.SerializeAsString()});
  size_t answered_before_raise = 99;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Time for the tasks to reach the client before the master answers.
    on_version_ = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      answered_before_raise = standin_.answers().size();
    };
  }
  struct Case {
    const char* name;
    std::deque<int64_t> versions;
    bool raised;
  };
  const Case cases[] = {{"the master raises", {20}, true}, {"the master fails", {-13000}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewMgr();
    const int64_t before = region_->get_version();
    AnswerVersions(c.versions);
    answered_before_raise = 99;
    const size_t armed = timer_.armed();
    ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kNormal, "", false).ok());
    // A failed raise waits for its one retry.
    ASSERT_TRUE(PumpUntil([&] { return c.raised ? mgr_->StartCount(kRegion) == 0 : timer_.armed() > armed; }));
    EXPECT_EQ(0u, answered_before_raise);
    if (!c.raised) {
      EXPECT_TRUE(standin_.WaitClosed());
      EXPECT_TRUE(standin_.answers().empty());
      EXPECT_EQ(before, region_->get_version());
      continue;
    }
    ASSERT_TRUE(standin_.WaitAnswers(1));
    EXPECT_EQ(20, region_->get_version());
    const std::vector<gcservicepb::GcStreamResponse> answers = standin_.answers();
    ASSERT_EQ(1u, answers.size());
    EXPECT_TRUE(answers[0].header().is_get_region_busy_response());
  }
  std::lock_guard<std::mutex> l(mu_);
  on_version_ = nullptr;
}

// A job's start takes the count of its region's version recoveries with the
// raise: a recovery after it deleted or rewrote entries the job read and set
// the raise back, so the job's index changes are refused from then on.
// A job's task on LBA 4 at version 1 of the region: a drop, or a move to
// `chunk`.
gcservicepb::StreamTask IndexTask(int32_t slot, int64_t region, bool drop, uint64_t chunk) {
  gcservicepb::StreamTask t;
  gcservicepb::DataIndex* d = nullptr;
  if (drop) {
    t.mutable_delete_data_index()->set_slot_sn(slot);
    t.mutable_delete_data_index()->set_region_sn(region);
    d = t.mutable_delete_data_index()->add_data_index();
  } else {
    t.mutable_modify_data_index()->set_slot_sn(slot);
    t.mutable_modify_data_index()->set_region_sn(region);
    d = t.mutable_modify_data_index()->add_data_index();
    d->mutable_block()->mutable_chunk()->set_chunk_id(chunk);
  }
  d->set_lba(4);
  d->set_version(1);
  return t;
}

TEST_F(GcMgrTest, AJobsIndexChangesAfterARecoveryOfItsRegionAreRefused) {
  const auto task = [](bool drop, uint64_t chunk) { return IndexTask(kSlot, kRegion, drop, chunk); };
  AnswerVersions({20});
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kNormal, "", false).ok());
  ASSERT_TRUE(PumpUntil([&] { return mgr_->StartCount(kRegion) == 0; }));
  ASSERT_EQ(0, standin_.Push(task(false, 11)));
  ASSERT_TRUE(PumpUntil([&] { return standin_.answers().size() == 1; }));
  EXPECT_EQ(0, standin_.answers()[0].header().error_code());
  EXPECT_EQ(20, region_->get_version());

  std::atomic<int> recovered{1};
  loop_->Run([&] { region_->RecoveryVersion(1, [&recovered](int code, int64_t, int64_t) { recovered = code; }); });
  ASSERT_TRUE(PumpUntil([&] { return recovered != 1; }));
  ASSERT_EQ(0, recovered);

  ASSERT_EQ(0, standin_.Push(task(false, 12)));
  ASSERT_EQ(0, standin_.Push(task(true, 0)));
  ASSERT_TRUE(PumpUntil([&] { return standin_.answers().size() == 3; }));
  EXPECT_EQ(-error::kErrorSSRegionUpdatingVersion, standin_.answers()[1].header().error_code());
  EXPECT_EQ(-error::kErrorSSRegionUpdatingVersion, standin_.answers()[2].header().error_code());
  object::VersionBlocks blocks;
  ASSERT_TRUE(slotdb_->ReadBlockIndex(kRegion, 4, 1, 1, VersionFilter(), &blocks).ok());
  ASSERT_EQ(1u, blocks.count(4));
  EXPECT_EQ(11u, blocks[4].second.chunk().chunk_id());
}

// A job started before its slot was closed and reopened would reach the
// region's new object by its numbers, whose count of recoveries starts
// again: its index changes there are refused, its moves done before stay.
TEST_F(GcMgrTest, AJobsIndexChangesAfterItsSlotReopenedAreRefused) {
  const auto move = [](uint64_t chunk) { return IndexTask(kSlot, kRegion, false, chunk); };
  AnswerVersions({20});
  ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kNormal, "", false).ok());
  ASSERT_TRUE(PumpUntil([&] { return mgr_->StartCount(kRegion) == 0; }));
  ASSERT_EQ(0, standin_.Push(move(11)));
  ASSERT_TRUE(PumpUntil([&] { return standin_.answers().size() == 1; }));
  EXPECT_EQ(0, standin_.answers()[0].header().error_code());

  std::shared_ptr<region::Region> reopened = test::FakeRegions::Get().Make(kSlot, kRegion);
  reopened->set_region_index(std::make_shared<region::RegionIndex>(
      service_->NewRegionIndexBackend(kSlot, kRegion), test::WithProcessThreads(region::RegionIndexOptions())));
  reopened->UpdateVersion(20);
  test::SlotTables::AddRegion(*service_, kSlot, kRegion, reopened, 0);

  ASSERT_EQ(0, standin_.Push(move(12)));
  ASSERT_TRUE(PumpUntil([&] { return standin_.answers().size() == 2; }));
  EXPECT_EQ(-error::kErrorSSRegionClosed, standin_.answers()[1].header().error_code());
  object::VersionBlocks blocks;
  ASSERT_TRUE(slotdb_->ReadBlockIndex(kRegion, 4, 1, 1, VersionFilter(), &blocks).ok());
  ASSERT_EQ(1u, blocks.count(4));
  EXPECT_EQ(11u, blocks[4].second.chunk().chunk_id());
}

// A job takes the region's garbage count when it starts; once its stream
// is over, the share it did not collect is counted again (the share of the
// chunks its first plan would remove that its index flush did not name),
// all of it when the job failed or ended without a finish, so that GC under
// pressure picks the region again.
TEST_F(GcMgrTest, AJobThatFellShortGivesTheRestOfTheGarbageBack) {
  ASSERT_TRUE(region_->normal_gc()->Init(1, 1 << 20, 32 * 1024).ok());
  region_->normal_gc()->MarkBitmapComplete();
  region_->normal_gc()->StatisticRegionWrite(0, 64, false);
  auto plan = [](int32_t remove) {
    gcservicepb::StreamTask t;
    t.mutable_submit_gc_info()->set_plan_remove_chunk_num(remove);
    return t.SerializeAsString();
  };
  auto flush = [](int collected) {
    gcservicepb::StreamTask t;
    auto* f = t.mutable_flush_data_index();
    f->set_slot_sn(kSlot);
    f->set_region_sn(kRegion);
    for (int i = 0; i < collected; ++i) f->add_delete_chunk_list(100 + i);
    return t.SerializeAsString();
  };
  auto finish = [](int code) {
    gcservicepb::StreamTask t;
    auto* f = t.mutable_finish_job();
    f->mutable_header()->set_error_code(code);
    f->set_slot_sn(kSlot);
    f->set_region_sn(kRegion);
    return t.SerializeAsString();
  };
  struct Case {
    const char* name;
    std::vector<std::string> script;
    bool server_closes;  // the GC server closes the stream, no finish
    uint64_t left;       // of 64 blocks taken
  };
  const Case cases[] = {
      {"every planned chunk collected", {plan(4), flush(4), finish(0)}, false, 0},
      {"the store filled part-way", {plan(4), flush(1), finish(0)}, false, 48},
      {"a revised plan changes nothing", {plan(4), plan(1), flush(1), finish(0)}, false, 48},
      {"the job failed", {plan(4), finish(-12107)}, false, 64},
      {"the GC server went before the finish", {plan(4), flush(4)}, true, 64},
  };
  int64_t version = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewMgr();
    // 64 blocks overwritten since the count was last taken.
    (void)region_->TakeGcGarbage();
    region_->normal_gc()->StatisticRegionWrite(0, 64, false);
    uint64_t blocks = 0;
    ASSERT_TRUE(region_->GcGarbage(&blocks));
    ASSERT_EQ(64u, blocks);
    AnswerVersions({version++});
    standin_.set_script(c.script);
    ASSERT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kNormal, "", false).ok());
    ASSERT_TRUE(PumpUntil([&] { return mgr_->StartCount(kRegion) == 0; }));
    if (c.server_closes) {
      ASSERT_TRUE(PumpUntil([&] { return standin_.answers().size() == 1; }));
      ASSERT_EQ(0, standin_.CloseStream());
    }
    ASSERT_TRUE(PumpUntil([&] {
      (void)region_->GcGarbage(&blocks);
      return blocks == c.left && standin_.stream_closed();
    })) << blocks;
    // Nothing more comes back later.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    (void)PumpUntil([&] { return std::chrono::steady_clock::now() >= until; });
    (void)region_->GcGarbage(&blocks);
    EXPECT_EQ(c.left, blocks);
  }
}

// A start while a job of the region runs (its stream open, its reports in
// time) or while another start of it is under way asks neither the master
// nor the GC server: the GC server would refuse it, or take a second job of
// the region and have its version raised again. A job silent for 11 s no
// longer counts and the next start drops it.
TEST_F(GcMgrTest, AStartWhileTheRegionsJobRunsAsksNothing) {
  constexpr int64_t kSecondNs = 1000 * kMsNs;
  AnswerVersions({20, 21, 22});
  test::ScopedLogCapture logs;
  auto start = [&] { return mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kNormal, "", false).ok(); };
  auto settle = [&](size_t requests) {
    return PumpUntil([&] { return Requests() >= requests && mgr_->StartCount(kRegion) == 0; });
  };
  // Two at once (the garbage trigger and the pressure check): one goes.
  ASSERT_TRUE(start());
  ASSERT_TRUE(start());
  ASSERT_TRUE(settle(1));
  EXPECT_EQ(1u, mgr_->ClientCount(kRegion));
  EXPECT_TRUE(mgr_->GcUnderWay(kRegion));  // A runs
  clock_ns_ += 5 * kSecondNs;              // A reports in time
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(start());
  ASSERT_TRUE(settle(1));
  EXPECT_EQ(1u, Requests());
  EXPECT_EQ(1u, VersionAsks());
  EXPECT_EQ(20, region_->get_version());
  EXPECT_EQ(1, test::CountLogs(logs.Records(), "gc of region=7 slot=3 not started: a start of it is under way"));
  EXPECT_EQ(3, test::CountLogs(logs.Records(), "gc of region=7 slot=3 not started: its job runs"));
  clock_ns_ += 6 * kSecondNs;  // A silent for 11 s: dropped, B taken
  ASSERT_TRUE(start());
  ASSERT_TRUE(settle(2));
  EXPECT_EQ(2u, Requests());
  EXPECT_EQ(1u, mgr_->ClientCount(kRegion));
  EXPECT_EQ(21, region_->get_version());
  clock_ns_ += 11 * kSecondNs;
  EXPECT_FALSE(mgr_->GcUnderWay(kRegion));  // B silent for 11 s
}

// A job the GC server refused holds the region's next start back: 1 s after
// the first refusal, doubling with each refusal in a row; a job taken ends
// the run of refusals. A start held back asks nothing, raises nothing.
TEST_F(GcMgrTest, ARefusedJobHoldsTheRegionsNextStartBack) {
  AnswerVersions({20});
  test::ScopedLogCapture logs;
  // Asks the GC server (refusing or not) `ms` after the last start; the
  // requests it made.
  auto start_after = [&](int64_t ms, bool refuse) {
    clock_ns_ += ms * kMsNs;
    standin_.set_fail_code(refuse ? error::kErrorKvShutdown : 0);
    const size_t before = Requests();
    EXPECT_TRUE(mgr_->StartGc(1, kSlot, kRegion, slotserverpb::kNormal, "", false).ok());
    EXPECT_TRUE(PumpUntil([&] { return mgr_->StartCount(kRegion) == 0; }));
    return Requests() - before;
  };
  struct Case {
    int64_t ms;  // after the start before
    bool refuse;
    size_t asked;
  };
  const Case cases[] = {
      {0, true, 1},      // refused: 1 s
      {0, true, 0},      //
      {999, true, 0},    //
      {2, true, 1},      // refused again: 2 s
      {1999, true, 0},   //
      {2, true, 1},      // and again: 4 s
      {3999, false, 0},  //
      {2, false, 1},     // taken
  };
  int n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.asked, start_after(c.ms, c.refuse)) << "case " << n;
    ++n;
  }
  EXPECT_EQ(1u, VersionAsks());
  EXPECT_EQ(20, region_->get_version());
  EXPECT_EQ(1, test::CountLogs(logs.Records(), "no version raised, next start in 4000 ms"));
  EXPECT_EQ(4, test::CountLogs(logs.Records(), "gc of region=7 slot=3 not started: its last job was refused"));
  // Once that job is over (silent for 11 s), a refusal waits 1 s again.
  EXPECT_EQ(1u, start_after(11'000, true));
  EXPECT_EQ(0u, start_after(999, true));
  EXPECT_EQ(1u, start_after(2, true));
  EXPECT_EQ(1u, VersionAsks());
}

// A close from inside a start's step: the step itself goes on, but what it
// hands on to a later step (the check info on the slot's worker) never
// runs, and a job it requests itself (a region being deleted) keeps no
// client.
TEST_F(GcMgrTest, CloseDuringAJobStepDropsTheNewClient) {
  constexpr int64_t kDeleting = 8;
  AddDeletingRegion(kDeleting);
  struct Case {
    const char* name;
    slotserverpb::GcLevel level;
    int64_t region;
    size_t requests;  // jobs asked of the GC server
  };
  const Case cases[] = {
      {"a region with check info", slotserverpb::kNormal, kRegion, 0},
      {"a region being deleted", slotserverpb::kDelete, kDeleting, 1},
  };
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewMgr();
    AnswerVersions({20});
    {
      std::lock_guard<std::mutex> l(mu_);
      on_reap_ = [this] { mgr_->Close(); };
    }
    ASSERT_TRUE(mgr_->StartGc(1, kSlot, c.region, c.level, "", false).ok());
    ASSERT_TRUE(PumpUntil([&] { return !mgr_->GcUnderWay(c.region); }));
    executor_.Drain();
    requests += c.requests;
    EXPECT_EQ(requests, Requests());
    EXPECT_EQ(0u, mgr_->ClientCount(c.region));
    EXPECT_EQ(1, region_->get_version()) << "no check info written";
  }
}

TEST_F(GcMgrTest, RecordsLoadedFromTheSlotDatabaseKeepTheFirstPerRegion) {
  std::shared_ptr<MetaIndexDB> handle;
  ASSERT_TRUE(meta_->GetIndex(kSlot, &handle).ok());
  GcDB gc_db(handle);
  slotserverpb::GcInfo first;
  first.set_slot_sn(kSlot);
  first.set_region_sn(kRegion);
  first.set_host("first");
  slotserverpb::GcInfo second = first;
  second.set_host("second");
  ASSERT_EQ(0, gc_db.WriteGcInfo(kRegion, first));
  ASSERT_EQ(0, gc_db.WriteGcInfo(kRegion + 100, second));
  ASSERT_TRUE(mgr_->GetGcInfoFromDb(1, kSlot).ok());
  EXPECT_EQ(1u, mgr_->InfoCount());
  slotserverpb::GcInfo last, current;
  int64_t size = 0;
  // The caller's pool differs from the entry's: still answered.
  ASSERT_TRUE(mgr_->GetGcInfo(&last, &current, 9, kSlot, kRegion, &size).ok());
  EXPECT_EQ("first", last.host());
  // A later load leaves the entry as it is.
  second.set_region_sn(kRegion);
  ASSERT_EQ(0, gc_db.WriteGcInfo(kRegion, second));
  ASSERT_TRUE(mgr_->GetGcInfoFromDb(1, kSlot).ok());
  ASSERT_TRUE(mgr_->GetGcInfo(&last, &current, 1, kSlot, kRegion, &size).ok());
  EXPECT_EQ("first", last.host());

  // Unknown slot: the registry's error, nothing loaded.
  EXPECT_FALSE(mgr_->GetGcInfoFromDb(1, kSlot + 1).ok());
  // A region of this server without an entry gets one over its slot's
  // database; one that is not here is refused.
  mgr_->DelGcInfo({kRegion});
  EXPECT_EQ(0u, mgr_->InfoCount());
  ASSERT_TRUE(mgr_->GetGcInfo(&last, &current, 1, kSlot, kRegion, &size).ok());
  EXPECT_EQ("second", last.host());
  EXPECT_EQ(1u, mgr_->InfoCount());
  EXPECT_EQ(-13153, mgr_->GetGcInfo(&last, &current, 1, kSlot, 99, &size).Code());
}

}  // namespace

}  // namespace zelbo::tolm::kv::qn::gc
