#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_pool/pool.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::CountOf;
using test::FakeIndexBackend;
using test::WalWorkerLoop;

constexpr int64_t kRegion = 7;
constexpr int64_t kUnitBytes = 4096 * 1024;

object::DataLocation At(uint32_t lba, int64_t version) {
  object::DataLocation loc;
  loc.lba = lba;
  loc.length = 4096;
  loc.version = version;
  loc.block.mutable_chunk()->set_chunk_id(40);
  loc.block.mutable_chunk()->set_chunk_lba(lba);
  return loc;
}

VersionCapacityComputerOptions Versions(std::set<int64_t> versions) {
  VersionCapacityComputerOptions options;
  options.versions = std::move(versions);
  return options;
}

template <typename T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

bool WaitFor(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The answers GC check records got: code and thread per name.
class GcAnswers {
 public:
  struct Answer {
    int32_t code = 0;
    std::thread::id thread;
    size_t written = 0;  // layer writes the backend had seen by then
    int times = 0;
  };

  GcCheckContext::OnFlushNotify Notify(const std::string& name, FakeIndexBackend* backend) {
    return [this, name, backend](int32_t code) {
      const size_t written = backend != nullptr ? backend->WrittenLayers().size() : 0;
      std::lock_guard<std::mutex> l(mu_);
      Answer& a = answers_[name];
      a.code = code;
      a.thread = std::this_thread::get_id();
      a.written = written;
      ++a.times;
    };
  }
  std::map<std::string, Answer> Get() {
    std::lock_guard<std::mutex> l(mu_);
    return answers_;
  }
  size_t Count() { return Get().size(); }

 private:
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
};

// One index over the fake backend, on one real I/O worker with the server's
// executors; further indexes made by a case go the same way at the end.
class IndexOnWorker : public ::testing::Test {
 protected:
  IndexOnWorker() {
    test::PublishConf({});
    loop_ = std::make_unique<WalWorkerLoop>();
    index_ = MakeIndex(std::make_unique<FakeIndexBackend>(kRegion), &backend_);
    worker_thread_ = WorkerThread();
  }
  ~IndexOnWorker() override {
    DropIndexes();
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    EXPECT_EQ(common::threadpool::SubmitAsync(executor::GetSlotWriter(), 0, [&ran] { ran.set_value(); }), 0);
    done.wait();
  }

  // Releases every index made, on the worker, and waits until the jobs
  // still out have let go of them. Again later: nothing more.
  void DropIndexes() {
    std::vector<std::weak_ptr<RegionIndex>> weak;
    for (const auto& [w, backend] : made_) {
      weak.push_back(w);
      // A backend lives as long as its index.
      if (std::shared_ptr<RegionIndex> alive = w.lock()) backend->ReleaseWrites();
    }
    // The indexes go on the worker, after any step already posted for them.
    loop_->Run([this] {
      indexes_.clear();
      index_.reset();
    });
    // Jobs still out hold them a little longer; they must be gone before
    // the process tears the executors down.
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& w : weak) {
        if (!w.expired()) return false;
      }
      return true;
    }));
  }

  std::shared_ptr<RegionIndex> MakeIndex(std::unique_ptr<FakeIndexBackend> backend, FakeIndexBackend** handle) {
    *handle = backend.get();
    auto index = std::make_shared<RegionIndex>(std::move(backend));
    made_.emplace_back(index, *handle);
    index->set_io_worker(WalWorkerLoop::kWorkerKey);
    index->set_writer(0);
    indexes_.push_back(index);
    return index;
  }

  std::thread::id WorkerThread() {
    std::thread::id id;
    loop_->Run([&id] { id = std::this_thread::get_id(); });
    return id;
  }

  std::unique_ptr<WalWorkerLoop> loop_;
  FakeIndexBackend* backend_ = nullptr;
  std::shared_ptr<RegionIndex> index_;
  std::thread::id worker_thread_;
  std::vector<std::pair<std::weak_ptr<RegionIndex>, FakeIndexBackend*>> made_;
  std::vector<std::shared_ptr<RegionIndex>> indexes_;
};

// ------------------------------------------------------------ capacity

class RegionIndexCapacityTest : public IndexOnWorker {
 protected:
  struct Reply {
    slotserverpb::CapacityStatus status;
    int64_t capacity;
  };
  Reply Read(const std::shared_ptr<RegionIndex>& index, const VersionCapacityComputerOptions& options) {
    Reply r{slotserverpb::kError_Capacity, -1};
    loop_->Run([&] { EXPECT_TRUE(index->ReadVersionCapacity(options, &r.status, &r.capacity).ok()); });
    return r;
  }
  bool Idle(const std::shared_ptr<RegionIndex>& index) {
    return loop_->WaitUntil([&] { return !index->capacity_computing(); });
  }
};

TEST_F(RegionIndexCapacityTest, OneComputationAtATimeAndTheResultIsCachedPerVersionSet) {
  test::LogCapture logs;
  // An empty set on a fresh index matches the empty initial set.
  Reply r = Read(index_, Versions({}));
  EXPECT_EQ(r.status, slotserverpb::kInit_Capacity);
  EXPECT_EQ(r.capacity, 0);
  loop_->Run([&] { EXPECT_FALSE(index_->capacity_computing()); });

  backend_->SetCapacityCount(3);
  r = Read(index_, Versions({3}));
  EXPECT_EQ(r.status, slotserverpb::kProcessing_Capacity);
  EXPECT_EQ(r.capacity, 0);
  ASSERT_TRUE(Idle(index_));
  loop_->Run([&] { index_->PutDataIndex(At(1, 3), 1); });
  r = Read(index_, Versions({3}));
  EXPECT_EQ(r.status, slotserverpb::kFinish_Capacity);
  EXPECT_EQ(r.capacity, 12582912);
  // From the cache: neither a flush nor a second count.
  loop_->Run([&] {
    EXPECT_TRUE(index_->immutable_layers().empty());
    EXPECT_EQ(index_->mutable_layer()->blocks.size(), 1u);
  });
  EXPECT_EQ(backend_->CallCount("WriteBlockIndex"), 0);
  EXPECT_EQ(backend_->CallCount("ComputerVersionCapacity"), 1);

  // {3, 7} while {3, 5} runs (its flush held): processing, the previous
  // capacity, nothing queued.
  backend_->HoldWrites();
  backend_->SetCapacityCount(5);
  r = Read(index_, Versions({3, 5}));
  EXPECT_EQ(r.status, slotserverpb::kProcessing_Capacity);
  EXPECT_EQ(r.capacity, 12582912);
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("WriteBlockIndex") == 1; }));
  for (const auto& versions : {std::set<int64_t>{3, 7}, std::set<int64_t>{3, 5}, std::set<int64_t>{3}}) {
    r = Read(index_, Versions(versions));
    EXPECT_EQ(r.status, slotserverpb::kProcessing_Capacity);
    EXPECT_EQ(r.capacity, 12582912);
  }
  backend_->ReleaseWrites();
  ASSERT_TRUE(Idle(index_));
  r = Read(index_, Versions({3, 5}));
  EXPECT_EQ(r.status, slotserverpb::kFinish_Capacity);
  EXPECT_EQ(r.capacity, 5 * kUnitBytes);

  // Once idle, {3, 7} gets its own computation.
  backend_->SetCapacityCount(0);
  r = Read(index_, Versions({3, 7}));
  EXPECT_EQ(r.status, slotserverpb::kProcessing_Capacity);
  EXPECT_EQ(r.capacity, 5 * kUnitBytes);
  ASSERT_TRUE(Idle(index_));
  r = Read(index_, Versions({3, 7}));
  EXPECT_EQ(r.status, slotserverpb::kFinish_Capacity);
  EXPECT_EQ(r.capacity, 0);

  const std::vector<std::set<int64_t>> computed = {{3}, {3, 5}, {3, 7}};
  EXPECT_EQ(backend_->CapacityRequests(), computed);
  const std::string text = logs.Take();
  EXPECT_EQ(CountOf(text, "capacity not exists,create thread to computer capacity. region=7, versions="), 3) << text;
  EXPECT_EQ(CountOf(text,
                    "other version computer processing. other.versions={3, 5}, capacity=12582912, "
                    "options={clone=0, remote_slot_addr=, versions={3, 7},clone_slot_sn=0,"
                    "clone_region_sn=0,clone_version=0}"),
            1)
      << text;
  EXPECT_EQ(CountOf(text,
                    "version computer success, set status to finish. region=7, options={clone=0, remote_slot_addr=, "
                    "versions={3, 5},clone_slot_sn=0,clone_region_sn=0,clone_version=0}, lba_num=5"),
            1)
      << text;
}

// A failed flush or count leaves nothing half done: the state is reset and
// the same request starts a new computation.
TEST_F(RegionIndexCapacityTest, FailuresResetAndTheNextRequestStartsOver) {
  struct Case {
    std::string name;
    std::string fail_op;
    int code;
    bool clone;
    const char* log;
  } cases[] = {
      {"flush error", "WriteBlockIndex", -5, false, "flush point error, err="},
      {"slot unwritable", "WriteBlockIndex", -13123, false, "flush point error, err="},
      {"count error", "ComputerVersionCapacity", -13122, false, "version computer failed, computer error. region=7"},
      {"clone without a source address", "", 0, true, "version computer failed, computer error. region=7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIndexBackend* backend = nullptr;
    auto index = MakeIndex(std::make_unique<FakeIndexBackend>(kRegion), &backend);
    if (!c.fail_op.empty()) backend->FailNext(c.fail_op, {common::Error(c.code)});
    backend->SetCapacityCount(2);
    VersionCapacityComputerOptions options = Versions({4});
    options.clone = c.clone;
    test::LogCapture logs;
    loop_->Run([&] { index->PutDataIndex(At(1, 4), 1); });
    Reply r = Read(index, options);
    EXPECT_EQ(r.status, slotserverpb::kProcessing_Capacity);
    ASSERT_TRUE(Idle(index));
    EXPECT_EQ(CountOf(logs.Take(), c.log), 1) << logs.Take();

    // Reset: the same set is not "finished", it is asked for again.
    r = Read(index, options);
    EXPECT_EQ(r.status, slotserverpb::kProcessing_Capacity);
    EXPECT_EQ(r.capacity, 0);
    EXPECT_EQ(CountOf(logs.Take(), "capacity not exists,create thread to computer capacity. region=7"), 2);
    if (c.code == -5) continue;  // the retry of the layer write is seconds away
    ASSERT_TRUE(Idle(index));
    r = Read(index, options);
    if (c.fail_op == "ComputerVersionCapacity") {
      EXPECT_EQ(r.status, slotserverpb::kFinish_Capacity);
      EXPECT_EQ(r.capacity, 2 * kUnitBytes);
    } else {
      // Flushing stopped for good, or a clone: answered again, never stuck.
      EXPECT_EQ(r.status, slotserverpb::kProcessing_Capacity);
      ASSERT_TRUE(Idle(index));
      EXPECT_EQ(backend->CallCount("ComputerVersionCapacity"), 0);
    }
  }
}

// ------------------------------------------------- compaction and counts

class RegionIndexCompactionTest : public IndexOnWorker {};

TEST_F(RegionIndexCompactionTest, PrepareRegistersOnceCommitRecordsTheOutcome) {
  test::LogCapture logs;
  struct Step {
    std::string name;
    bool commit;  // else prepare
    int64_t first, last;
    int commit_code;  // scripted backend answer of a commit
    // Prepare: the new_task and status it reports (-1: status left alone).
    bool new_task;
    CompactVersionStatus status;
  } steps[] = {
      {"first prepare", false, 2, 4, 0, true, -1},
      {"second prepare", false, 2, 4, 0, false, kCompactProcessing},
      {"failed commit", true, 2, 4, -5, false, -1},
      {"prepare after failure", false, 2, 4, 0, true, -1},
      {"commit", true, 2, 4, 0, false, -1},
      {"prepare after finish", false, 2, 4, 0, false, kCompactFinished},
      {"commit without prepare", true, 5, 9, 0, false, -1},
      {"its prepare", false, 5, 9, 0, false, kCompactFinished},
      {"other range", false, 2, 5, 0, true, -1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.commit) {
      if (s.commit_code != 0) backend_->FailNext("RegionCompactVersion", {common::Error(s.commit_code)});
      int32_t count = 0;
      EXPECT_EQ(index_->CompactVersionCommit(s.first, s.last, &count).Code(), s.commit_code);
      continue;
    }
    CompactVersionStatus status = -1;
    bool new_task = false;
    EXPECT_TRUE(index_->CompactVersionPrepare(s.first, s.last, &status, &new_task).ok());
    EXPECT_EQ(new_task, s.new_task);
    EXPECT_EQ(status, s.status);
  }
  EXPECT_EQ(backend_->CallCount("RegionCompactVersion"), 3);
  const std::string text = logs.Take();
  for (const auto& [line, times] : std::vector<std::pair<std::string, int>>{
           {"write region compact version success. region=7, first_version=2,last_version:4,status:processing", 2},
           {"region compact version exist. region=7, first_version=2,last_version=4,status=0", 1},
           {"region compact version exist. region=7, first_version=2,last_version=4,status=1", 1},
           {"region version compact error, erase it, will be retry next call. region=7", 1},
           {"write compact region version finish result. reigon=7, first_version=5,last_version=9", 1},
       }) {
    EXPECT_EQ(CountOf(text, line), times) << line << "\n" << text;
  }
}

TEST_F(RegionIndexCompactionTest, RecoveryVersionSetsTheCheckpointVersionEvenLower) {
  index_->StoreCheckPoint(9, 40, 3);
  backend_->SetRecoveryResult(12, 4);
  int64_t lba_num = 0, valid = 0, version = 0;
  ASSERT_TRUE(index_->RecoveryVersion(4, &lba_num, &valid).ok());
  EXPECT_EQ(lba_num, 12);
  EXPECT_EQ(valid, 4);
  ASSERT_TRUE(index_->LoadCheckPointVersion(&version).ok());
  EXPECT_EQ(version, 4);

  // A failure changes nothing and comes back unchanged.
  backend_->SetRecoveryResult(0, 2);
  backend_->FailNext("RecoveryVersion", {common::Error(-13122)});
  EXPECT_EQ(index_->RecoveryVersion(2, &lba_num, &valid).Code(), -13122);
  ASSERT_TRUE(index_->LoadCheckPointVersion(&version).ok());
  EXPECT_EQ(version, 4);
}

TEST_F(RegionIndexCompactionTest, CountsAndDiffsReturnTheDatabaseError) {
  struct Case {
    std::string op;
    std::function<common::Error()> call;
  };
  std::map<int64_t, int64_t> counts = {{3, 0}, {5, 0}};
  int64_t n = 0;
  std::set<uint32_t> lbas;
  const Case cases[] = {
      {"ComputerVersionRangeValidLba", [&] { return index_->ComputerVersionRangeValidLba(3, 5, &n); }},
      {"ComputerVersionRangeValidLba", [&] { return index_->ComputerVersionRangeValidLba(&counts, &n); }},
      {"ComputerTotalLba", [&] { return index_->ComputerTotalLba(&n); }},
      {"DiffRegionVersion", [&] { return index_->DiffVersion(3, 5, 0, 8, &lbas); }},
  };
  test::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    backend_->FailNext(c.op, {common::Error(-13115)});
    EXPECT_EQ(c.call().Code(), -13115);
    EXPECT_TRUE(c.call().ok());
  }
  const std::string text = logs.Take();
  EXPECT_EQ(CountOf(text, "computer region range valid lba err: region=7, start_version=3,end_version=5, err="), 1);
  EXPECT_EQ(CountOf(text, "computer region range valid lba err: region=7, versions={3: 0, 5: 0}, err="), 1);
  EXPECT_EQ(CountOf(text, "computer region range valid lba success: region=7, versions={3: 0, 5: 0}, current_lba="), 1);
}

// -------------------------------------------------------------- rollback

// A timer the test fires by hand, one closure at a time, on the test's
// thread; it notes each deadline and when it was armed.
class HandTimer : public common::TimedExecutor {
 public:
  using Clock = std::chrono::steady_clock;
  struct Arm {
    Clock::time_point when;
    Clock::time_point armed_at;
  };

  int Start() override { return 0; }
  void Stop() override {}
  void Join() override {}
  void Shutdown() override {}
  bool Cancel(uint64_t /*id*/) override { return false; }
  uint64_t DoExecuteAt(const std::string_view& /*site*/, int /*line*/, Clock::time_point when,
                       std::function<void()>&& fn) override {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> l(mu_);
    if (refuse_) return 0;  // as a stopped timer: fn stays with the caller
    arms_.push_back({when, now});
    waiting_.push_back(std::move(fn));
    return arms_.size();
  }

  void Refuse(bool refuse) {
    std::lock_guard<std::mutex> l(mu_);
    refuse_ = refuse;
  }
  size_t Waiting() {
    std::lock_guard<std::mutex> l(mu_);
    return waiting_.size();
  }
  std::vector<Arm> Arms() {
    std::lock_guard<std::mutex> l(mu_);
    return arms_;
  }
  // Runs the oldest waiting closure and drops it; false when none waits.
  bool FireOne() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (waiting_.empty()) return false;
      fn = std::move(waiting_.front());
      waiting_.pop_front();
    }
    fn();
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<Arm> arms_;                      // guarded by mu_
  std::deque<std::function<void()>> waiting_;  // guarded by mu_
  bool refuse_ = false;                        // guarded by mu_
};

class RegionIndexRollbackTest : public IndexOnWorker {
 protected:
  // The indexes go before the timer they may still arm.
  ~RegionIndexRollbackTest() override { DropIndexes(); }

  common::Error Request(int64_t rollback_version, int64_t new_version, slotserverpb::RollbackStatus* status) {
    common::Error err;
    loop_->Run([&] { err = index_->ReadRollbackVersion(rollback_version, new_version, status); });
    return err;
  }
  RollbackVersionMeta Meta() {
    RollbackVersionMeta meta;
    loop_->Run([&] { meta = index_->rollback_meta(); });
    return meta;
  }
  bool WaitMeta(bool processing, int64_t rollback_version, int64_t new_version, slotserverpb::RollbackStatus status) {
    return loop_->WaitUntil([&] {
      const RollbackVersionMeta& m = index_->rollback_meta();
      return m.processing == processing && m.rollback_version == rollback_version && m.new_version == new_version &&
             m.status == status;
    });
  }
  // A fresh index with these settings becomes index_ (backend_ its backend).
  void UseIndex(uint32_t batch, uint32_t interval_ms, common::TimedExecutor* timer = nullptr) {
    RegionIndexOptions options;
    options.snapshot_batch_write_num = batch;
    options.snapshot_write_interval_ms = interval_ms;
    options.timer = timer;
    auto backend = std::make_unique<FakeIndexBackend>(kRegion);
    backend_ = backend.get();
    auto index = std::make_shared<RegionIndex>(std::move(backend), options);
    made_.emplace_back(index, backend_);
    index->set_io_worker(WalWorkerLoop::kWorkerKey);
    index->set_writer(0);
    indexes_.push_back(index);
    index_ = index;
  }
  static object::VersionBlocks Blanks(uint32_t count) {
    object::VersionBlocks blocks;
    for (uint32_t lba = 0; lba < count; ++lba) {
      slotdbpb::RegionBlock block;
      block.mutable_blank()->set_byte(0);
      blocks.emplace(lba, std::make_pair(int64_t{3}, block));
    }
    return blocks;
  }
  static qnslotdbpb::RollbackInfo Record(int64_t rollback_version, int64_t new_version) {
    qnslotdbpb::RollbackInfo info;
    info.set_region_sn(kRegion);
    info.set_rollback_version(rollback_version);
    info.set_new_version(new_version);
    return info;
  }
  HandTimer timer_;
  // Layers queued and entries in the mutable layer: a flush switches it.
  std::pair<size_t, size_t> Layers() {
    std::pair<size_t, size_t> out;
    loop_->Run([&] {
      out = {index_->immutable_layers().size(),
             index_->mutable_layer() ? index_->mutable_layer()->blocks.size() : size_t{0}};
    });
    return out;
  }
};

TEST_F(RegionIndexRollbackTest, StatusFollowsTheRequestsAndTheSteps) {
  test::LogCapture logs;
  slotserverpb::RollbackStatus status = slotserverpb::kError_Rollback;
  backend_->HoldWrites();
  loop_->Run([&] { index_->PutDataIndex(At(1, 2), 1); });
  ASSERT_TRUE(Request(2, 5, &status).ok());
  EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("WriteBlockIndex") == 1; }));

  // Running: the same request changes nothing and flushes nothing; another
  // one is refused.
  loop_->Run([&] { index_->PutDataIndex(At(2, 2), 2); });
  status = slotserverpb::kError_Rollback;
  ASSERT_TRUE(Request(2, 5, &status).ok());
  EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
  EXPECT_EQ(Layers(), (std::pair<size_t, size_t>{1, 1}));
  EXPECT_EQ(Request(3, 6, &status).Code(), -13186);
  EXPECT_EQ(Text(Meta()), "{processing=1, rollback_version=2, new_version=5, status=2}");

  // The last step reports the finish: the same request is answered from it.
  index_->SetRollbackFinish();
  ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kFinish_Rollback));
  status = slotserverpb::kError_Rollback;
  ASSERT_TRUE(Request(2, 5, &status).ok());
  EXPECT_EQ(status, slotserverpb::kFinish_Rollback);
  EXPECT_EQ(Layers(), (std::pair<size_t, size_t>{1, 1}));

  // Another request after the finish starts its own rollback.
  ASSERT_TRUE(Request(3, 6, &status).ok());
  EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
  EXPECT_EQ(Layers(), (std::pair<size_t, size_t>{2, 0}));
  EXPECT_TRUE(WaitMeta(true, 3, 6, slotserverpb::kProcessing_Rollback));

  // Once flushed, the jobs run; with nothing to restore both end finished
  // at once, without a finish record, and the region version raised. The
  // two jobs run side by side (the first one's end was reported by hand):
  // both check the region version before either raises it, or the later
  // pair would find the version above its own and fail the earlier one.
  backend_->Hold("WriteRegionVersion");
  backend_->ReleaseWrites();
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("WriteRollbackInfo") == 2; }));
  backend_->Release("WriteRegionVersion");
  // Each job logs its end before it reports it.
  ASSERT_TRUE(WaitFor([&] { return CountOf(logs.Take(), "rollback finish, info={region_sn=7") == 2; }));
  ASSERT_TRUE(WaitMeta(false, 3, 6, slotserverpb::kFinish_Rollback));
  EXPECT_EQ(backend_->CallCount("ReadRegionRollbackVersionBlocks"), 2);
  status = slotserverpb::kError_Rollback;
  ASSERT_TRUE(Request(3, 6, &status).ok());
  EXPECT_EQ(status, slotserverpb::kFinish_Rollback);
  EXPECT_EQ(backend_->CallCount("WriteRegionRollbackVersionData"), 0);
  EXPECT_EQ(backend_->CallCount("DeleteRegionCache"), 0);

  const std::string text = logs.Take();
  EXPECT_EQ(CountOf(text, "same rollback is running. region=7, options={processing=1, rollback_version=2"), 1);
  EXPECT_EQ(CountOf(text,
                    "others rollback is running. region=7, options={processing=1, rollback_version=2, "
                    "new_version=5, status=2}, rollback_version=3, new_version=6"),
            1)
      << text;
  EXPECT_EQ(CountOf(text,
                    "same rollback finish. region=7, options={processing=0, rollback_version=2, "
                    "new_version=5, status=3}"),
            1)
      << text;
  for (const std::string pair : {"rollback_version=2, new_version=5", "rollback_version=3, new_version=6"}) {
    EXPECT_EQ(CountOf(text, "rollback flush success. info={region_sn=7, " + pair +
                                ", push_rollback_task_to_thread_time=0, thread_queuing_cost(ms)="),
              1)
        << text;
    EXPECT_EQ(CountOf(text, "rollback finish, info={region_sn=7, " + pair), 1) << text;
  }
}

TEST_F(RegionIndexRollbackTest, VersionsBelowOneAreRefusedAndChangeNothing) {
  const std::pair<int64_t, int64_t> bad[] = {{0, 0}, {0, 5}, {5, 0}, {-1, 3}, {3, -1}};
  slotserverpb::RollbackStatus status = slotserverpb::kError_Rollback;
  for (const auto& [rollback_version, new_version] : bad) {
    SCOPED_TRACE(rollback_version);
    SCOPED_TRACE(new_version);
    EXPECT_EQ(Request(rollback_version, new_version, &status).Code(), -22);
  }
  EXPECT_EQ(status, slotserverpb::kError_Rollback);
  EXPECT_EQ(Text(Meta()), "{processing=0, rollback_version=0, new_version=0, status=0}");
  backend_->HoldWrites();
  loop_->Run([&] { index_->PutDataIndex(At(1, 2), 1); });
  ASSERT_TRUE(Request(2, 5, &status).ok());
  EXPECT_EQ(Request(0, 0, &status).Code(), -22);
  EXPECT_EQ(Text(Meta()), "{processing=1, rollback_version=2, new_version=5, status=2}");
}

// Flushing stopped for good: the job fails, the same pair is answered the
// error once and the request after starts it again.
TEST_F(RegionIndexRollbackTest, PermanentFlushStopFailsOnceThenRestarts) {
  backend_->FailNext("WriteBlockIndex", {common::Error(-13122)});
  test::LogCapture logs;
  slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
  loop_->Run([&] { index_->PutDataIndex(At(1, 2), 1); });
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(Request(2, 5, &status).ok());
    EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
    ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kError_Rollback));
    ASSERT_TRUE(Request(2, 5, &status).ok());
    EXPECT_EQ(status, slotserverpb::kError_Rollback);
    EXPECT_EQ(Text(Meta()), "{processing=0, rollback_version=0, new_version=0, status=0}");
  }
  EXPECT_EQ(CountOf(logs.Take(), "rollback flush point error. helper={region_sn=7, rollback_version=2"), 2);
}

// The job restores every entry under the new version in batches of at most
// the configured size, one interval apart (0 still goes through the timer).
TEST_F(RegionIndexRollbackTest, JobWritesPacedBatchesThenTheFinishRecord) {
  struct Case {
    const char* name;
    uint32_t batch;
    uint32_t entries;
    std::vector<size_t> batches;
  };
  const Case cases[] = {
      {"exactly one batch", 10000, 10000, {10000}},
      {"one more entry", 10000, 10001, {10000, 1}},
      {"three batches", 10000, 25000, {10000, 10000, 5000}},
      {"negative size", static_cast<uint32_t>(-1), 25000, {25000}},
      {"nothing to restore", 10000, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseIndex(c.batch, 0);
    backend_->SetRollbackBlocks(Blanks(c.entries));
    slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
    ASSERT_TRUE(Request(2, 5, &status).ok());
    EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
    ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kFinish_Rollback));
    std::vector<size_t> sizes;
    for (const auto& [version, entries] : backend_->RollbackBatches()) {
      EXPECT_EQ(version, 5);
      sizes.push_back(entries);
    }
    EXPECT_EQ(sizes, c.batches);
    EXPECT_EQ(backend_->StoredVersion(), 5);
    const std::vector<qnslotdbpb::RollbackInfo> records = backend_->WrittenRollbackInfos();
    // Nothing to restore: no finish record and the cache untouched.
    const bool wrote = !c.batches.empty();
    ASSERT_EQ(records.size(), wrote ? 2u : 1u);
    EXPECT_EQ(records[0].rollback_status(), qnslotdbpb::RollbackInfo::PROCESSING);
    if (wrote) {
      EXPECT_EQ(records[1].rollback_status(), qnslotdbpb::RollbackInfo::FINISH);
    }
    EXPECT_EQ(backend_->CallCount("DeleteRegionCache"), wrote ? 1 : 0);
    EXPECT_EQ(backend_->CallCount("InvalidateCacheVersion"), wrote ? 1 : 0);
    ASSERT_TRUE(Request(2, 5, &status).ok());
    EXPECT_EQ(status, slotserverpb::kFinish_Rollback);
  }
}

// A job is a repeat only when the stored record names the same pair; a new
// job must raise the stored version, a repeat may keep it. A failed check is
// reported once to the same pair, and the request after starts again.
TEST_F(RegionIndexRollbackTest, CheckTellsRepeatsFromNewJobsAndFailuresSurfaceOnce) {
  struct Case {
    const char* name;
    std::optional<qnslotdbpb::RollbackInfo> stored;
    int64_t region_version;
    common::Error read_error;
    bool passes;
  };
  const Case cases[] = {
      {"new job above the stored version", std::nullopt, 4, {}, true},
      {"new job at the stored version", std::nullopt, 5, {}, false},
      {"repeat at the stored version", Record(2, 5), 5, {}, true},
      {"same rollback, other new version", Record(2, 6), 5, {}, false},
      {"record unreadable", std::nullopt, 4, common::Error(-5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseIndex(10000, 0);
    backend_->SetRollbackBlocks(Blanks(3));
    backend_->SetRollbackInfo(c.stored);
    backend_->SetStoredVersion(c.region_version);
    if (!c.read_error.ok()) backend_->FailNext("ReadRollbackInfo", {c.read_error});
    slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
    ASSERT_TRUE(Request(2, 5, &status).ok());
    EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
    if (c.passes) {
      ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kFinish_Rollback));
      EXPECT_EQ(backend_->RollbackBatches().size(), 1u);
      continue;
    }
    ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kError_Rollback));
    EXPECT_EQ(backend_->CallCount("WriteRegionVersion"), 0);
    EXPECT_TRUE(backend_->RollbackBatches().empty());
    ASSERT_TRUE(Request(2, 5, &status).ok());
    EXPECT_EQ(status, slotserverpb::kError_Rollback);
    ASSERT_TRUE(Request(2, 5, &status).ok());
    EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
    ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("ReadRollbackInfo") == 2; }));
  }
}

// A batch that fails leaves the earlier ones and the raised version; the
// restarted job is a repeat of it and completes.
TEST_F(RegionIndexRollbackTest, FailedBatchRestartsAsARepeat) {
  UseIndex(10000, 0);
  backend_->SetRollbackBlocks(Blanks(25000));
  backend_->FailNext("WriteRegionRollbackVersionData", {common::Error(), common::Error(-5)});
  test::LogCapture logs;
  slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
  ASSERT_TRUE(Request(2, 5, &status).ok());
  ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kError_Rollback));
  EXPECT_EQ(backend_->RollbackBatches().size(), 1u);
  EXPECT_EQ(backend_->StoredVersion(), 5);
  EXPECT_EQ(CountOf(logs.Take(), "write rollback version blocks data error, rollback_info={region_sn=7"), 1);
  ASSERT_TRUE(Request(2, 5, &status).ok());
  EXPECT_EQ(status, slotserverpb::kError_Rollback);
  ASSERT_TRUE(Request(2, 5, &status).ok());
  EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
  ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kFinish_Rollback));
  EXPECT_EQ(backend_->RollbackBatches().size(), 4u);
  EXPECT_EQ(CountOf(logs.Take(), "first_rollback=false"), 1);
}

// Every batch after the first, and the finish record, wait for the timer,
// armed one interval ahead, also when the interval is 0.
TEST_F(RegionIndexRollbackTest, BatchesArePacedThroughTheTimerAlsoAtIntervalZero) {
  for (const uint32_t interval : {0u, 200u}) {
    SCOPED_TRACE(interval);
    UseIndex(10000, interval, &timer_);
    backend_->SetRollbackBlocks(Blanks(25000));
    const size_t arms_before = timer_.Arms().size();
    slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
    // Each step is armed after `before`, for its interval after its own now.
    auto before = HandTimer::Clock::now();
    ASSERT_TRUE(Request(2, 5, &status).ok());
    for (size_t written = 1; written <= 3; ++written) {
      ASSERT_TRUE(WaitFor([&] { return timer_.Waiting() == 1; }));
      // Held by the timer: nothing more is written until it fires.
      EXPECT_EQ(backend_->RollbackBatches().size(), written);
      EXPECT_EQ(backend_->WrittenRollbackInfos().size(), 1u);
      const HandTimer::Arm arm = timer_.Arms().back();
      EXPECT_GE(arm.when, before + std::chrono::milliseconds(interval));
      EXPECT_LE(arm.when, arm.armed_at + std::chrono::milliseconds(interval));
      EXPECT_TRUE(Meta().processing);
      before = HandTimer::Clock::now();
      ASSERT_TRUE(timer_.FireOne());
    }
    ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kFinish_Rollback));
    EXPECT_EQ(backend_->WrittenRollbackInfos().size(), 2u);
    EXPECT_EQ(timer_.Arms().size() - arms_before, 3u);
    EXPECT_EQ(timer_.Waiting(), 0u);
  }
}

// The index goes while its next batch waits for the timer: the waiting step
// finds it gone, frees the job and arms or writes nothing more.
TEST_F(RegionIndexRollbackTest, IndexDestroyedWhileAStepWaitsEndsTheJobQuietly) {
  UseIndex(10000, 0, &timer_);
  backend_->SetRollbackBlocks(Blanks(25000));
  slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
  ASSERT_TRUE(Request(2, 5, &status).ok());
  ASSERT_TRUE(WaitFor([&] { return timer_.Waiting() == 1; }));
  EXPECT_EQ(backend_->RollbackBatches().size(), 1u);
  std::weak_ptr<RegionIndex> weak = index_;
  loop_->Run([this] {
    indexes_.clear();
    index_.reset();
  });
  // The waiting step holds the index only weakly.
  ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
  ASSERT_TRUE(timer_.FireOne());
  loop_->Run([] {});
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  ASSERT_EQ(common::threadpool::SubmitAsync(executor::GetSlotWriter(), 0, [&ran] { ran.set_value(); }), 0);
  done.wait();
  EXPECT_EQ(timer_.Waiting(), 0u);
  EXPECT_EQ(timer_.Arms().size(), 1u);
}

// A timer that takes no more work (shutdown) ends the job as failed instead
// of leaving it "processing" forever; the same pair then starts it again,
// as a repeat.
TEST_F(RegionIndexRollbackTest, TimerRefusingTheNextBatchFailsTheJobOnce) {
  UseIndex(10000, 0, &timer_);
  backend_->SetRollbackBlocks(Blanks(25000));
  timer_.Refuse(true);
  slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
  ASSERT_TRUE(Request(2, 5, &status).ok());
  ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kError_Rollback));
  EXPECT_EQ(backend_->RollbackBatches().size(), 1u);
  ASSERT_TRUE(Request(2, 5, &status).ok());
  EXPECT_EQ(status, slotserverpb::kError_Rollback);
  timer_.Refuse(false);
  ASSERT_TRUE(Request(2, 5, &status).ok());
  EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
  for (int fired = 0; fired < 3; ++fired) {
    ASSERT_TRUE(WaitFor([&] { return timer_.Waiting() == 1; }));
    ASSERT_TRUE(timer_.FireOne());
  }
  ASSERT_TRUE(WaitMeta(false, 2, 5, slotserverpb::kFinish_Rollback));
  EXPECT_EQ(backend_->RollbackBatches().size(), 4u);
}

TEST(RegionIndexPrinterTest, PrintersWriteTheExactTexts) {
  VersionCapacityComputerOptions options = Versions({3, 5});
  options.clone = true;
  options.remote_slot_addr = "10.0.0.1:80\n\x1b[2J\\";
  options.clone_slot_sn = 4;
  options.clone_region_sn = 9;
  options.clone_version = 11;
  EXPECT_EQ(Text(options),
            "{clone=1, remote_slot_addr=10.0.0.1:80\\x0a\\x1b[2J\\\\, versions={3, 5},clone_slot_sn=4,"
            "clone_region_sn=9,clone_version=11}");

  const RollbackVersionMeta meta{true, 3, 8, slotserverpb::kProcessing_Rollback};
  EXPECT_EQ(Text(meta), "{processing=1, rollback_version=3, new_version=8, status=2}");

  VersionRollbackHelper helper(7, 3, 8, 100, 50);
  EXPECT_EQ(helper.create_ms, helper.finish_ms);
  helper.start_ms = helper.create_ms + 1;
  helper.read_end_ms = helper.start_ms + 2;
  helper.split_end_ms = helper.read_end_ms + 3;
  helper.write_end_ms = helper.split_end_ms + 4;
  helper.update_cache_end_ms = helper.write_end_ms + 5;
  helper.finish_ms = helper.update_cache_end_ms + 6;
  helper.block_count = 12;
  helper.batch_index = 1;
  helper.batch_count = 2;
  EXPECT_EQ(Text(helper),
            "{region_sn=7, rollback_version=3, new_version=8, push_rollback_task_to_thread_time=0, "
            "thread_queuing_cost(ms)=1, read_cost(ms)=2, split_cost(ms)=3, write_cost(ms)=4, update_cache_cost(ms)=5, "
            "total_cost(ms)=20, rollback_block_num=12, write_rollback_data_batch_num_per=100, "
            "write_rollback_data_interval=50, write_batchs_index=1, all_write_batchs_num_=2}");
}

// ----------------------------------------------------------- cache hooks

class RegionIndexCacheHookTest : public IndexOnWorker {
 protected:
  struct Hook {
    std::string name;
    std::string cache_op;
    std::function<void(RegionIndex&, std::function<void(common::Error)>)> call;
  };
  static std::vector<Hook> Hooks() {
    return {
        {"DelCache", "InvalidateCache",
         [](RegionIndex& index, std::function<void(common::Error)> cb) {
           index.DelCache({{1, 2}, {2, 2}}, std::move(cb));
         }},
        {"InvalidRegionCache", "DeleteRegionCache",
         [](RegionIndex& index, std::function<void(common::Error)> cb) { index.InvalidRegionCache(std::move(cb)); }},
    };
  }
};

TEST_F(RegionIndexCacheHookTest, EmptyEntriesAnswerAtOnceWithoutFlushing) {
  int answered = 0;
  loop_->Run([&] {
    index_->PutDataIndex(At(1, 2), 1);
    index_->DelCache({}, [&](common::Error err) {
      EXPECT_TRUE(err.ok());
      ++answered;
    });
    EXPECT_EQ(answered, 1);
    EXPECT_TRUE(index_->immutable_layers().empty());
  });
  EXPECT_EQ(backend_->CallCount("WriteBlockIndex"), 0);
  EXPECT_EQ(backend_->CallCount("InvalidateCache"), 0);
}

TEST_F(RegionIndexCacheHookTest, CacheChangesOnlyAfterEveryEarlierLayerIsWritten) {
  for (const Hook& hook : Hooks()) {
    SCOPED_TRACE(hook.name);
    FakeIndexBackend* backend = nullptr;
    auto index = MakeIndex(std::make_unique<FakeIndexBackend>(kRegion), &backend);
    backend->HoldWrites();
    std::promise<int> answered;
    loop_->Run([&] {
      index->PutDataIndex(At(1, 2), 1);
      index->Flush(__FILE__, __LINE__, [](common::Error) {});
      index->PutDataIndex(At(2, 2), 2);
      hook.call(*index, [&answered](common::Error err) { answered.set_value(err.Code()); });
      EXPECT_EQ(index->immutable_layers().size(), 2u);
    });
    backend->ReleaseWrites();
    EXPECT_EQ(answered.get_future().get(), 0);
    std::vector<std::string> calls;
    for (const std::string& c : backend->Calls()) {
      if (c == "WriteBlockIndex" || c == hook.cache_op) calls.push_back(c);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"WriteBlockIndex", "WriteBlockIndex", hook.cache_op}));
  }
}

TEST_F(RegionIndexCacheHookTest, FlushFailureIsAnsweredAndInvalidatesNothing) {
  for (const Hook& hook : Hooks()) {
    for (const int code : {-5, -13122}) {
      SCOPED_TRACE(hook.name + " " + std::to_string(code));
      FakeIndexBackend* backend = nullptr;
      auto index = MakeIndex(std::make_unique<FakeIndexBackend>(kRegion), &backend);
      backend->FailNext("WriteBlockIndex", {common::Error(code)});
      test::LogCapture logs;
      std::promise<int> answered;
      loop_->Run([&] {
        index->PutDataIndex(At(1, 2), 1);
        hook.call(*index, [&answered](common::Error err) { answered.set_value(err.Code()); });
      });
      EXPECT_EQ(answered.get_future().get(), code);
      EXPECT_EQ(backend->CallCount(hook.cache_op), 0);
      const std::string want = hook.name == "DelCache" ? "delete region cache, flush error. region=7, err="
                                                       : "invalid region cache, flush error. region=7, err=";
      EXPECT_EQ(CountOf(logs.Take(), want), 1);
    }
  }
}

// ----------------------------------------------------- listing and counts

class RegionIndexVersionListTest : public IndexOnWorker {};

TEST_F(RegionIndexVersionListTest, WriteCacheVersionsFirstThenTheStoredOnes) {
  backend_->StoreEntry(10, 1, At(10, 1).block);
  backend_->StoreEntry(10, 3, At(10, 3).block);
  backend_->StoreEntry(11, 2, At(11, 2).block);
  RegionIndex::ListVersionFromDB from_db;
  loop_->Run([&] {
    index_->PutDataIndex(At(10, 5), 1);
    index_->PutDataIndex(At(9, 6), 2);
    EXPECT_TRUE(index_->ListVersion(10, &from_db).ok());
    index_->PutDataIndex(At(10, 8), 3);  // after the call: not in this listing
  });
  ASSERT_TRUE(from_db);
  std::vector<int64_t> versions;
  ASSERT_TRUE(from_db(&versions).ok());
  EXPECT_EQ(versions, (std::vector<int64_t>{5, 1, 3}));

  backend_->FailNext("ListVersion", {common::Error(-13122)});
  versions.clear();
  EXPECT_EQ(from_db(&versions).Code(), -13122);
}

TEST_F(RegionIndexVersionListTest, LayerListingSkipsVersionsBelowOneAndFilteredOnes) {
  auto layer = std::make_shared<BlockIndexPoint>();
  for (const int64_t v : {-2, 0, 1, 4, 6}) layer->blocks[{10, v}] = At(10, 1).block;
  layer->blocks[{11, 3}] = At(11, 3).block;
  VersionFilter none, four;
  four.insert(4);
  struct Case {
    std::string name;
    std::shared_ptr<BlockIndexPoint> layer;
    const VersionFilter* filter;
    uint32_t lba;
    std::vector<int64_t> want;
  } cases[] = {
      {"all", layer, &none, 10, {1, 4, 6}}, {"filtered", layer, &four, 10, {1, 6}},
      {"other lba", layer, &none, 11, {3}}, {"no entry", layer, &none, 12, {}},
      {"no layer", nullptr, &none, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> got = {99};  // appended to, never replaced
    EXPECT_EQ(ListBufferPointVersion(c.layer, *c.filter, c.lba, &got), c.want.size());
    std::vector<int64_t> want = c.want;
    want.insert(want.begin(), 99);
    EXPECT_EQ(got, want);
  }

  // Across layers: the mutable one, then the queued ones newest first.
  loop_->Run([&] {
    index_->PutDataIndex(At(10, 1), 1);
    index_->SealMutableForTest();
    index_->PutDataIndex(At(10, 3), 2);
    index_->SealMutableForTest();
    index_->PutDataIndex(At(10, 5), 3);
    index_->mutable_layer()->blocks[{10, 0}] = At(10, 1).block;
    std::vector<int64_t> got;
    EXPECT_EQ(index_->ListBufferVersion(10, &got), 3u);
    EXPECT_EQ(got, (std::vector<int64_t>{5, 3, 1}));
  });
}

TEST_F(RegionIndexVersionListTest, CountsLbasPerVersionUpToTheGivenOne) {
  loop_->Run([&] {
    index_->PutDataIndex(At(10, 3), 1);
    index_->SealMutableForTest();
    index_->PutDataIndex(At(11, 3), 2);
    index_->PutDataIndex(At(10, 5), 3);
    VersionLbas got;
    index_->CountBufferLBAs(4, &got);
    EXPECT_EQ(got, (VersionLbas{{3, {10, 11}}}));
  });
}

// Adds stored LBAs, then fails when told to.
class CountingBackend : public FakeIndexBackend {
 public:
  explicit CountingBackend(int code) : FakeIndexBackend(kRegion), code_(code) {}
  common::Error CountLBAs(int64_t /*version*/, VersionLbas* version_lbas) override {
    (*version_lbas)[3].insert(12);
    (*version_lbas)[1].insert(10);
    return common::Error(code_);
  }

 private:
  const int code_;
};

TEST_F(RegionIndexVersionListTest, CountVersionLbasJoinsWriteCacheAndDatabaseOffTheWorker) {
  struct Case {
    std::string name;
    std::unique_ptr<FakeIndexBackend> backend;
    int code;
    VersionLbas want;
  };
  std::vector<Case> cases;
  cases.push_back({"no stored counts", std::make_unique<FakeIndexBackend>(kRegion), 0, {{3, {10, 11}}}});
  cases.push_back({"stored counts", std::make_unique<CountingBackend>(0), 0, {{1, {10}}, {3, {10, 11, 12}}}});
  cases.push_back({"stored error", std::make_unique<CountingBackend>(-13116), -13116, {{1, {10}}, {3, {10, 11, 12}}}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIndexBackend* backend = nullptr;
    auto index = MakeIndex(std::move(c.backend), &backend);
    std::promise<std::pair<VersionLbas, int>> done;
    std::thread::id thread;
    loop_->Run([&] {
      index->PutDataIndex(At(10, 3), 1);
      index->PutDataIndex(At(11, 3), 2);
      index->PutDataIndex(At(10, 5), 3);
      index->CountVersionLBAs(4, [&](const VersionLbas& got, common::Error err) {
        thread = std::this_thread::get_id();
        done.set_value({got, err.Code()});
      });
    });
    const auto [got, code] = done.get_future().get();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(code, c.code);
    EXPECT_NE(thread, worker_thread_);
  }
}

// ------------------------------------------------------ GC check records

class RegionIndexGcCheckTest : public IndexOnWorker {
 protected:
  int64_t Layers() {
    int64_t n = 0;
    loop_->Run([&] { n = index_->GetWriteCacheLayers(); });
    return n;
  }
  GcAnswers answers_;
};

TEST_F(RegionIndexGcCheckTest, RecordGetsALayerOfItsOwnOnAnEmptyIndex) {
  backend_->HoldWrites();
  test::LogCapture logs;
  EXPECT_EQ(Layers(), 0);
  loop_->Run([&] {
    index_->WriteGcCheckInfo(3, kRegion, 9, {11, 12}, 2, answers_.Notify("record", backend_));
    EXPECT_EQ(index_->GetWriteCacheLayers(), 2);
    EXPECT_TRUE(index_->mutable_layer()->gc_check_contexts.empty());
    ASSERT_EQ(index_->immutable_layers().size(), 1u);
    const std::vector<GcCheckContext>& queued = index_->immutable_layers().front()->gc_check_contexts;
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].slot, 3);
    EXPECT_EQ(queued[0].region_sn, kRegion);
    EXPECT_EQ(queued[0].version, 9);
    EXPECT_EQ(queued[0].chunk_ids, (std::vector<uint64_t>{11, 12}));
    EXPECT_EQ(queued[0].job_level, 2);
  });
  backend_->ReleaseWrites();
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 1; }));
  ASSERT_TRUE(loop_->WaitUntil([&] { return !index_->flushing(); }));
  EXPECT_EQ(Layers(), 1);
  EXPECT_EQ(answers_.Get()["record"].code, 0);
  EXPECT_EQ(CountOf(logs.Take(), "WriteGcCheckInfo slot=3 region=7 version=9."), 1);
}

TEST_F(RegionIndexGcCheckTest, RecordIsWrittenAfterEveryEarlierEntry) {
  backend_->HoldWrites();
  loop_->Run([&] {
    index_->PutDataIndex(At(1, 1), 1);
    index_->Flush(__FILE__, __LINE__, [](common::Error) {});
    index_->PutDataIndex(At(2, 1), 2);
    index_->WriteGcCheckInfo(3, kRegion, 1, {40}, 0, answers_.Notify("first", backend_));
    index_->WriteGcCheckInfo(3, kRegion, 1, {40}, 0, answers_.Notify("second", backend_));
    EXPECT_EQ(index_->immutable_layers().size(), 3u);
  });
  backend_->ReleaseWrites();
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 2; }));
  const auto written = backend_->WrittenLayers();
  ASSERT_EQ(written.size(), 3u);
  const std::vector<std::pair<size_t, size_t>> want = {{1, 0}, {1, 1}, {0, 1}};  // (entries, records)
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(written[i].entries, want[i].first) << i;
    EXPECT_EQ(written[i].gc_contexts, want[i].second) << i;
  }
  auto got = answers_.Get();
  EXPECT_EQ(got["first"].written, 2u);
  EXPECT_EQ(got["second"].written, 3u);
}

// A record whose layer is never written is answered once, with the stop
// error, off the worker; so is one queued after the stop.
TEST_F(RegionIndexGcCheckTest, StoppedFlushingAnswersQueuedAndLaterRecords) {
  for (const int code : {-13123, -13122}) {
    SCOPED_TRACE(code);
    FakeIndexBackend* backend = nullptr;
    auto index = MakeIndex(std::make_unique<FakeIndexBackend>(kRegion), &backend);
    GcAnswers answers;
    test::LogCapture logs;
    backend->HoldWrites();
    backend->FailNext("WriteBlockIndex", {common::Error(code)});
    loop_->Run([&] {
      index->PutDataIndex(At(1, 1), 1);
      index->WriteGcCheckInfo(3, kRegion, 1, {40}, 0, answers.Notify("written first", nullptr));
    });
    ASSERT_TRUE(WaitFor([&] { return backend->CallCount("WriteBlockIndex") == 1; }));
    loop_->Run([&] { index->WriteGcCheckInfo(3, kRegion, 2, {40}, 0, answers.Notify("queued", nullptr)); });
    backend->ReleaseWrites();
    ASSERT_TRUE(WaitFor([&] { return answers.Count() == 2; }));
    loop_->Run([&] {
      EXPECT_TRUE(index->flush_stop_error().Is(static_cast<error::ErrorCode>(-code)));
      index->WriteGcCheckInfo(3, kRegion, 3, {40}, 0, answers.Notify("after the stop", nullptr));
    });
    ASSERT_TRUE(WaitFor([&] { return answers.Count() == 3; }));
    EXPECT_EQ(backend->CallCount("WriteBlockIndex"), 1);
    // Gone (the backend with it): nothing is answered a second time.
    loop_->Run([&] {
      indexes_.pop_back();
      index.reset();
    });
    for (const auto& [name, a] : answers.Get()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(a.code, code);
      EXPECT_EQ(a.times, 1);
      EXPECT_NE(a.thread, worker_thread_);
    }
    const std::string text = logs.Take();
    EXPECT_EQ(CountOf(text, "region=7 answers 2 GC check records that are never written: err="), 1) << text;
    EXPECT_EQ(CountOf(text, "GC check records that are never written"), 1) << text;
  }
}

TEST_F(RegionIndexGcCheckTest, DestroyedIndexAnswersUnwrittenRecordsRegionClosed) {
  backend_->HoldWrites();
  test::LogCapture logs;
  loop_->Run([&] {
    index_->PutDataIndex(At(1, 1), 1);
    index_->WriteGcCheckInfo(3, kRegion, 1, {40}, 0, answers_.Notify("being written", nullptr));
  });
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("WriteBlockIndex") == 1; }));
  std::weak_ptr<RegionIndex> weak = index_;
  loop_->Run([&] {
    index_->WriteGcCheckInfo(3, kRegion, 2, {40}, 0, answers_.Notify("queued", nullptr));
    indexes_.clear();
    index_.reset();  // the layer write still holds it
  });
  backend_->ReleaseWrites();
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
  auto got = answers_.Get();
  EXPECT_EQ(got["being written"].code, 0);
  EXPECT_EQ(got["queued"].code, -13156);
  EXPECT_NE(got["queued"].thread, worker_thread_);
  for (const auto& [name, a] : got) EXPECT_EQ(a.times, 1) << name;
  EXPECT_EQ(CountOf(logs.Take(), "region=7 answers 1 GC check records that are never written"), 1);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
