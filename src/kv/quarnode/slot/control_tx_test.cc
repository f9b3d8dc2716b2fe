// The region transactions: creates and deletes over the load tests'
// fixture.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/slot/control.h"
#include "kv/quarnode/testing/region_load_fixture.h"
#include "kv/quarnode/testing/scripted_mem_chunk.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::RegionLoadTest;
using test::WalWorkerLoop;
using Outcome = test::LoadOutcome;

// How long a wait may take before the test counts it as hung.
constexpr std::chrono::milliseconds kHangLimit{120000};

// Transactions over three regions of the slot: the slot-writer tasks and the
// timer wait until the test runs them (on the test thread), the I/O worker
// and its in-memory chunk client are real, and the data pool is pool 1.
class RegionTxTest : public RegionLoadTest {
 protected:
  static constexpr uint64_t kWriter = 3;

  void SetUp() override {
    RegionLoadTest::SetUp();
    // The in-memory chunk client is installed on the loop's thread, where the I/O worker runs,
    // before any transaction can ask for chunks.
    loop_->Run([this] { chunks_ = test::ScriptedMemChunk::Install(); });
    // A copy is changed, not the env that GetControlEnv hands out, so the hooks below reach only
    // transactions that are given control_env_.
    auto env = std::make_shared<ControlEnv>(*GetControlEnv());
    env->post_writer = [this](uint64_t writer, std::function<void()> fn) {
      std::lock_guard<std::mutex> l(mu_);
      // Counts down to one refusal: with 2, the first post leaves 1 and is queued, the second
      // reaches 0 and is refused, and later posts pass again because 0 means that no refusal is
      // armed.
      if (refuse_writer_ > 0 && --refuse_writer_ == 0) return false;
      writer_tasks_.emplace_back(writer, std::move(fn));
      return true;
    };
    env->post_worker = [this](uint64_t, std::function<void()> fn) {
      // Read without mu_, hence the atomic. Only hand-overs made through this hook are refused;
      // loop_->Run in the helpers still works.
      if (refuse_worker_) return false;
      return loop_->Post(std::move(fn));
    };
    // A refused delay is not recorded, so Delays() lists accepted retries only. Nothing sleeps:
    // FireTimer runs the function whatever delay was asked for.
    env->run_after = [this](int64_t delay_ms, std::function<void()> fn) {
      std::lock_guard<std::mutex> l(mu_);
      if (refuse_timer_) return false;
      delays_.push_back(delay_ms);
      timer_.push_back(std::move(fn));
      return true;
    };
    // Posting makes the choice of pool 1 arrive as a separate step on the worker and not from
    // within the call. It bypasses post_worker, so refuse_worker_ does not stop it.
    env->select_data_pool = [this](uint64_t, std::function<void(int, const common::Error&)> cb) {
      (void)loop_->Post([cb] { cb(1, common::Error()); });
    };
    env->start_delete_gc = [this](int32_t slot_sn, int64_t region_sn) {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(fmt::format("gc slot={} region={}", slot_sn, region_sn));
    };
    control_env_ = env;
  }
  void TearDown() override {
    loop_->Run([this] { regions_.clear(); });
    RegionLoadTest::TearDown();
  }

  // Three regions from `base` on, as the slot service makes them for a
  // create (the earlier ones dropped on the worker).
  void MakeRegions(int64_t base = kRegion) {
    loop_->Run([this] { regions_.clear(); });
    for (int64_t sn = base; sn < base + 3; ++sn) {
      auto r = std::make_shared<Region>(sn, kSlot);
      r->set_worker_key(WalWorkerLoop::kWorkerKey);
      r->set_writer_index(kWriter);
      slotdbpb::RegionMeta meta;
      meta.set_slot_sn(kSlot);
      meta.set_region_sn(sn);
      meta.set_region_size(1 << 20);
      // Touching the field is enough to make has_creation() true, so each region starts as one
      // whose create is unfinished; a committed create clears it.
      meta.mutable_creation();
      EXPECT_EQ(r->InitMeta(meta), 0);
      regions_.push_back(r);
    }
  }

  std::function<void(const common::Error&)> Answer() {
    // Holds a plain pointer to the current outcome: a test may replace outcome_ only when the
    // earlier transaction can no longer answer. The event is added before the callback counts the
    // call, so whoever sees calls() at 1 also finds the answer in events_.
    return [this, o = outcome_.get()](const common::Error& err) {
      {
        std::lock_guard<std::mutex> l(mu_);
        events_.push_back(fmt::format("answer {}", err.Code()));
      }
      o->Callback()(err);
    };
  }

  void StartCreate() {
    // Start runs on the worker's thread. The fixture keeps no reference to the transaction after
    // this returns, so a test follows it through the queues, the regions and the outcome.
    auto tx = std::make_shared<CreateSlotRegionTransaction>(kSlot, WalWorkerLoop::kWorkerKey, kWriter, control_env_);
    loop_->Run([&] { tx->Start(regions_, Answer()); });
  }
  void StartDelete() {
    auto tx = std::make_shared<DeleteSlotRegionTransaction>(kSlot, WalWorkerLoop::kWorkerKey, kWriter, control_env_);
    loop_->Run([&] { tx->Start(regions_, Answer()); });
  }

  // Runs the oldest slot-writer task here; false when none is queued.
  bool RunWriterTask() {
    // The task is taken out under mu_ but run without it, because it may post again through
    // post_writer or run_after, and these lock the same non-recursive mutex.
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (writer_tasks_.empty()) return false;
      EXPECT_EQ(writer_tasks_.front().first, kWriter);
      fn = std::move(writer_tasks_.front().second);
      writer_tasks_.erase(writer_tasks_.begin());
    }
    fn();
    return true;
  }
  // Runs the oldest queued retry on the test thread, under the same locking rule as RunWriterTask;
  // false when none is queued.
  bool FireTimer() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (timer_.empty()) return false;
      fn = std::move(timer_.front());
      timer_.pop_front();
    }
    fn();
    return true;
  }
  bool Pending() {
    std::lock_guard<std::mutex> l(mu_);
    return !writer_tasks_.empty() || !timer_.empty();
  }
  // Runs writer tasks (and, when `timers`, due retries) until the caller
  // was answered; then what is left (clean-up) when `drain`.
  void Drive(bool timers = true, bool drain = true) {
    // Writer tasks go before timers, and the wait covers work still on the I/O worker. With
    // `timers` false a queued retry keeps Pending() true without being run, so the loop uses up
    // its 100 turns and the assertion below reports the missing answer.
    for (int turns = 0; turns < 100 && outcome_->calls() == 0; ++turns) {
      if (RunWriterTask()) continue;
      if (timers && FireTimer()) continue;
      ASSERT_TRUE(loop_->WaitUntil([this] { return Pending() || outcome_->calls() > 0; }, kHangLimit));
    }
    ASSERT_EQ(outcome_->calls(), 1);
    if (!drain) return;
    // The answer can be seen while the worker step that gave it is still running. An empty task
    // run behind it waits for that step to end, so the clean-up it posts is queued before the
    // drain starts.
    loop_->Run([] {});
    while (RunWriterTask()) {
    }
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  std::vector<int64_t> Delays() {
    std::lock_guard<std::mutex> l(mu_);
    return delays_;
  }

  struct Stored {
    bool present = false;
    bool creation = false;
    bool deleted = false;
    std::vector<uint64_t> chunks;
    int64_t seq = 0;
  };
  Stored StoredOf(int64_t region_sn) {
    Stored out;
    slotdbpb::RegionMeta m;
    // A read that is not ok counts as absent. The status of the chunk-list read is dropped, so a
    // region without a list shows up as an empty `chunks`.
    out.present = slotdb_->ReadRegionMeta(region_sn, &m).ok();
    out.creation = m.has_creation();
    out.deleted = m.has_deleted() && m.deleted().deleted();
    (void)slotdb_->ReadChunkList(region_sn, 0, &out.chunks, &out.seq);
    return out;
  }

  std::shared_ptr<ControlEnv> control_env_;
  std::shared_ptr<test::ScriptedMemChunk> chunks_;
  std::vector<std::shared_ptr<Region>> regions_;
  std::unique_ptr<Outcome> outcome_ = std::make_unique<Outcome>();
  std::deque<std::function<void()>> timer_;  // guarded by mu_
  std::vector<int64_t> delays_;              // guarded by mu_
  std::vector<std::string> events_;          // guarded by mu_
  int refuse_writer_ = 0;                    // guarded by mu_: refuse the n-th post from now
  bool refuse_timer_ = false;                // guarded by mu_
  std::atomic<bool> refuse_worker_{false};
};

TEST_F(RegionTxTest, CreateWritesMetasAllocatesAndCommitsThenAnswersDone) {
  MakeRegions();
  test::ScopedLogCapture logs;
  StartCreate();
  Drive();
  EXPECT_EQ(outcome_->code(), 0);
  EXPECT_EQ(test::CountLogs(logs.Records(), "create regions ok: pool=1, slot=3, region=[21 ... 23]. regions ready."),
            1);
  // One count for the batch, drawn from [2, 4] with five chunks per refill.
  const std::vector<int> counts = chunks_->alloc_counts();
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_GE(counts[0], 2);
  EXPECT_LE(counts[0], 4);
  EXPECT_EQ(counts, std::vector<int>(3, counts[0]));
  EXPECT_TRUE(Delays().empty());
  for (const std::shared_ptr<Region>& r : regions_) {
    SCOPED_TRACE(r->get_region_sn());
    const Stored s = StoredOf(r->get_region_sn());
    EXPECT_TRUE(s.present);
    EXPECT_FALSE(s.creation);
    EXPECT_EQ(s.chunks.size(), static_cast<size_t>(counts[0]));
    EXPECT_EQ(s.seq, 1);
    EXPECT_EQ(r->state(), Region::kStateReady);
    EXPECT_FALSE(r->core()->meta.has_creation());
    ASSERT_TRUE(r->core()->object);
    loop_->Run([&] { EXPECT_NE(r->core()->object->wal(), nullptr); });
  }
}

TEST_F(RegionTxTest, AllocationOutcomes) {
  using A = test::ScriptedMemChunk::AllocAnswer;
  struct Row {
    const char* name;
    std::vector<A> answers;
    int want_code;
    std::vector<size_t> listed;  // stored chunk-list length per region
    int32_t want_state;
  };
  const Row rows[] = {
      {"fewer than asked counts", {{-12208, 1}, {0, 2}, {-12208, 0}}, 0, {1, 2, 0}, Region::kStateReady},
      // The others' chunks are listed so that the delete's GC reclaims them.
      {"one fails", {{0, 2}, {-12102, 0}, {0, 3}}, -12102, {2, 0, 3}, Region::kStateNotOpen},
  };
  int64_t base = kRegion;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    outcome_ = std::make_unique<Outcome>();
    MakeRegions(base);
    // In the first row region 21 gets 1 chunk, 22 gets 2 and 23 none; -12208 is tolerated even
    // with 0 chunks, so the create succeeds. In the second row -12102 for region 32 fails the
    // whole create, yet 31 and 33 keep lists of 2 and 3 chunks.
    chunks_->ScriptAlloc(row.answers);
    StartCreate();
    Drive();
    EXPECT_EQ(outcome_->code(), row.want_code);
    for (int i = 0; i < 3; ++i) {
      const Stored s = StoredOf(base + i);
      EXPECT_EQ(s.chunks.size(), row.listed[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(regions_[static_cast<size_t>(i)]->state(), row.want_state) << i;
    }
    // Fresh region numbers for the next row (21 to 23, then 31 to 33) keep its stored metas and
    // lists apart from this row's.
    base += 10;
  }
}

// When the lists of the chunks already allocated cannot be stored either,
// the chunks are named so that they can be reclaimed by hand.
TEST_F(RegionTxTest, ChunksThatCannotBeListedAreLogged) {
  MakeRegions();
  // Regions 21 and 23 get chunks and 22 gets an error, so exactly the first and the third have
  // something to name in the log.
  chunks_->ScriptAlloc({{0, 2}, {-12102, 0}, {0, 1}});
  StartCreate();
  ASSERT_TRUE(RunWriterTask());  // the metas
  // The appends may start to fail only after the allocations are done and the next writer task is
  // queued; the metas are stored by then, so the failure hits the chunk lists alone.
  ASSERT_TRUE(loop_->WaitUntil([this] { return Pending(); }, kHangLimit));
  env_->fault().FailAppendsAfter(0);
  test::ScopedLogCapture logs;
  ASSERT_TRUE(RunWriterTask());
  EXPECT_EQ(outcome_->calls(), 1);
  // The caller gets the allocation's error, not that of the failed list write.
  EXPECT_EQ(outcome_->code(), -12102);
  EXPECT_EQ(test::CountLogs(logs.Records(), "slot=3 region=21: chunks "), 1);
  EXPECT_EQ(test::CountLogs(logs.Records(), "slot=3 region=22: chunks "), 0);
  EXPECT_EQ(test::CountLogs(logs.Records(), "slot=3 region=23: chunks "), 1);
  HealAndReopen();
}

// Two entries of one region: every allocation succeeds, yet the regions
// are not all covered. That must not be reported as a success.
TEST_F(RegionTxTest, RepeatedRegionIsRefusedNotReportedDone) {
  MakeRegions();
  // The list becomes 21, 22, 22: three entries but two distinct regions.
  regions_[2] = regions_[1];
  test::ScopedLogCapture logs;
  StartCreate();
  Drive();
  EXPECT_EQ(outcome_->code(), -13000);
  EXPECT_EQ(test::CountLogs(logs.Records(), "'allocate chunk for region=22'"), 1);
  EXPECT_NE(regions_[0]->state(), Region::kStateReady);
}

TEST_F(RegionTxTest, CreateRetriesEachDatabaseStageOnce) {
  struct Row {
    const char* name;
    int fail_task;  // the writer task whose writes fail (1: metas, 2: commit)
    bool heal;      // the retry succeeds
    int want_code;  // 1: the database's error
    int64_t want_delay;
    const char* want_text;
  };
  const Row rows[] = {
      {"metas fail once", 1, true, 0, 200, "create regions ok"},
      {"metas fail twice", 1, false, 1, 200, "'write 3 region meta'"},
      {"commit fails once", 2, true, 0, 500, "create regions ok"},
      {"commit fails twice", 2, false, 1, 500, "'append chunk list failed count=1'"},
  };
  int64_t base = kRegion;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    outcome_ = std::make_unique<Outcome>();
    {
      std::lock_guard<std::mutex> l(mu_);
      delays_.clear();
    }
    MakeRegions(base);
    test::ScopedLogCapture logs;
    StartCreate();
    // For a commit row the metas are written first without a fault. The wait lets the allocations
    // finish on the worker and queue the commit, which is then the task that meets the failing
    // appends.
    if (row.fail_task == 2) {
      ASSERT_TRUE(RunWriterTask());
      ASSERT_TRUE(loop_->WaitUntil([this] { return Pending(); }, kHangLimit));
    }
    env_->fault().FailAppendsAfter(0);
    ASSERT_TRUE(RunWriterTask());
    // The first failure is kept from the caller; it only asks for a retry, after 200 ms for the
    // metas or 500 ms for the commit.
    EXPECT_EQ(outcome_->calls(), 0);
    EXPECT_EQ(Delays(), (std::vector<int64_t>{row.want_delay}));
    if (row.heal) HealAndReopen();
    ASSERT_TRUE(FireTimer());
    // Timers stay unfired from here: a transaction that asked for a second retry would not answer,
    // and Drive would fail.
    Drive(false);
    if (row.want_code == 1) {
      EXPECT_NE(outcome_->code(), 0);
    } else {
      EXPECT_EQ(outcome_->code(), row.want_code);
    }
    EXPECT_EQ(test::CountLogs(logs.Records(), row.want_text), 1);
    HealAndReopen();
    for (int i = 0; i < 3; ++i) {
      const Stored s = StoredOf(base + i);
      EXPECT_EQ(regions_[static_cast<size_t>(i)]->state(),
                row.want_code == 0 ? Region::kStateReady : Region::kStateNotOpen);
      // Metas that failed twice leave nothing stored. After a commit that failed twice the metas
      // are there and still carry the creation mark, and after a success they are there without
      // it.
      EXPECT_EQ(s.present, row.want_code == 0 || row.fail_task == 2) << i;
      EXPECT_EQ(s.creation, row.want_code != 0 && row.fail_task == 2) << i;
    }
    base += 10;
  }
}

TEST_F(RegionTxTest, RefusedHandOversAnswerShutdownOnce) {
  struct Row {
    const char* name;
    int refuse_writer;  // the n-th slot-writer post is refused
    bool refuse_worker;
    bool refuse_timer;
    bool fail_metas;
  };
  const Row rows[] = {
      {"writer refuses the first stage", 1, false, false, false},
      {"worker refuses the pool choice", 0, true, false, false},
      {"writer refuses the commit", 2, false, false, false},
      {"timer refuses the retry", 0, false, true, true},
      {"writer refuses the retry", 2, false, false, true},
  };
  int64_t base = kRegion;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    outcome_ = std::make_unique<Outcome>();
    MakeRegions(base);
    {
      std::lock_guard<std::mutex> l(mu_);
      // The posts are counted from here. Without a fault, post 1 writes the metas and post 2
      // commits; with failing metas, post 2 is the retry that the timer brings back, which is why
      // 2 appears in both kinds of row.
      refuse_writer_ = row.refuse_writer;
      refuse_timer_ = row.refuse_timer;
    }
    refuse_worker_ = row.refuse_worker;
    if (row.fail_metas) env_->fault().FailAppendsAfter(0);
    StartCreate();
    Drive();
    EXPECT_EQ(outcome_->code(), -13003);
    // Nothing answers a second time later.
    while (FireTimer() || RunWriterTask()) {
    }
    loop_->Run([] {});
    EXPECT_EQ(outcome_->calls(), 1);
    {
      std::lock_guard<std::mutex> l(mu_);
      // A countdown that was not used up would refuse a post of the next row.
      refuse_writer_ = 0;
      refuse_timer_ = false;
    }
    refuse_worker_ = false;
    HealAndReopen();
    base += 10;
  }
}

// Three ready regions whose metas are stored, for deletes.
class RegionDeleteTxTest : public RegionTxTest {
 protected:
  void SetUp() override {
    RegionTxTest::SetUp();
    StoredRegions(kRegion);
  }
  void StoredRegions(int64_t base) {
    MakeRegions(base);
    for (const std::shared_ptr<Region>& r : regions_) {
      r->core()->meta.clear_creation();
      ASSERT_TRUE(slotdb_->WriteRegionMeta(r->core()->meta).ok());
      r->core()->state.store(Region::kStateReady);
    }
    // One is not ready yet: it is deleted like the others.
    regions_[1]->core()->state.store(Region::kStateNotOpen);
  }
};

TEST_F(RegionDeleteTxTest, AnswersBeforeGcAndIndexClearAndKeepsTheRegionsDeleting) {
  slotdbpb::CheckPoint cp;
  // A check point with a chunk id other than 0 stands for the index records, so that their removal
  // can be seen below.
  cp.set_chunk_id(5);
  ASSERT_TRUE(slotdb_->WriteCheckPoint(kRegion, cp).ok());
  StartDelete();
  // Stops at the answer and leaves the clean-up queued, which shows that no GC was started before
  // the caller was told.
  Drive(true, false);
  EXPECT_EQ(outcome_->code(), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"answer 0"}));
  ASSERT_TRUE(RunWriterTask());  // the clean-up, after the answer
  EXPECT_EQ(Events(), (std::vector<std::string>{"answer 0", "gc slot=3 region=21", "gc slot=3 region=22",
                                                "gc slot=3 region=23"}));
  slotdbpb::CheckPoint left;
  // The read still succeeds after the removal and gives an empty check point, so the chunk id is
  // what tells the two apart.
  ASSERT_TRUE(slotdb_->ReadCheckPoint(kRegion, &left).ok());
  EXPECT_EQ(left.chunk_id(), 0u);  // the index records are gone
  EXPECT_TRUE(Delays().empty());
  for (const std::shared_ptr<Region>& r : regions_) {
    SCOPED_TRACE(r->get_region_sn());
    EXPECT_EQ(r->state(), Region::kStateDeleting);
    EXPECT_TRUE(r->IsMetaDeleted());
    EXPECT_TRUE(StoredOf(r->get_region_sn()).deleted);
  }
  EXPECT_EQ(outcome_->calls(), 1);
}

TEST_F(RegionDeleteTxTest, FailedCleanupDoesNotChangeTheAnswer) {
  StartDelete();
  Drive(true, false);
  ASSERT_EQ(outcome_->code(), 0);
  // Swapped on the worker: the step that answered may still be running there.
  loop_->Run([this] {
    // The env object that the transaction was given is changed after the answer, so the clean-up
    // is the step that finds no slot database.
    control_env_->get_slot_db = [](int32_t, std::shared_ptr<SlotDB>*) { return -error::kErrorSSSlotNotFound; };
  });
  test::ScopedLogCapture logs;
  ASSERT_TRUE(RunWriterTask());
  EXPECT_EQ(test::CountLogs(logs.Records(), "slot=3 delete 3 regions, clear regions: err="), 1);
  EXPECT_EQ(outcome_->calls(), 1);
  EXPECT_EQ(outcome_->code(), 0);
}

TEST_F(RegionDeleteTxTest, MetaWriteRetriedOnceThenStatesRestored) {
  for (const bool heal : {true, false}) {
    SCOPED_TRACE(heal ? "fails once" : "fails twice");
    outcome_ = std::make_unique<Outcome>();
    // The first pass leaves regions 21 to 23 deleted, so the second works on 31 to 33.
    if (!heal) StoredRegions(kRegion + 10);
    {
      std::lock_guard<std::mutex> l(mu_);
      delays_.clear();
    }
    StartDelete();
    // Lookups refuse the regions at once.
    for (const std::shared_ptr<Region>& r : regions_) EXPECT_EQ(r->state(), Region::kStateDeleting);
    env_->fault().FailAppendsAfter(0);
    ASSERT_TRUE(RunWriterTask());
    EXPECT_EQ(Delays(), (std::vector<int64_t>{200}));
    if (heal) HealAndReopen();
    ASSERT_TRUE(FireTimer());
    Drive(false);
    HealAndReopen();
    if (heal) {
      EXPECT_EQ(outcome_->code(), 0);
      for (const std::shared_ptr<Region>& r : regions_) EXPECT_TRUE(StoredOf(r->get_region_sn()).deleted);
      continue;
    }
    EXPECT_NE(outcome_->code(), 0);
    // The regions serve again as before; nothing was marked deleted.
    EXPECT_EQ(regions_[0]->state(), Region::kStateReady);
    // Each region gets back its own earlier state: the middle one was not open before the delete
    // and is not made ready by the roll-back.
    EXPECT_EQ(regions_[1]->state(), Region::kStateNotOpen);
    EXPECT_EQ(regions_[2]->state(), Region::kStateReady);
    for (const std::shared_ptr<Region>& r : regions_) {
      EXPECT_FALSE(r->IsMetaDeleted());
      EXPECT_FALSE(StoredOf(r->get_region_sn()).deleted);
    }
  }
}

TEST_F(RegionDeleteTxTest, RefusedHandOversAnswerShutdownOnce) {
  struct Row {
    const char* name;
    int refuse_writer;
    bool refuse_worker;
    bool refuse_timer;
    bool fail_metas;
    bool restored;  // the regions serve again
  };
  const Row rows[] = {
      {"writer refuses the meta write", 1, false, false, false, true},
      {"timer refuses the retry", 0, false, true, true, true},
      {"writer refuses the retry", 2, false, false, true, true},
      // The metas are stored deleted by then: the regions stay deleting.
      {"worker refuses the mark", 0, true, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    outcome_ = std::make_unique<Outcome>();
    // The same region numbers serve every row, because the metas are written anew without a
    // deleted mark.
    StoredRegions(kRegion);
    // Overrides the not-open state of the middle region, so that one expected state fits all
    // three.
    for (const std::shared_ptr<Region>& r : regions_) r->core()->state.store(Region::kStateReady);
    {
      std::lock_guard<std::mutex> l(mu_);
      refuse_writer_ = row.refuse_writer;
      refuse_timer_ = row.refuse_timer;
    }
    refuse_worker_ = row.refuse_worker;
    if (row.fail_metas) env_->fault().FailAppendsAfter(0);
    StartDelete();
    Drive();
    EXPECT_EQ(outcome_->code(), -13003);
    while (FireTimer() || RunWriterTask()) {
    }
    loop_->Run([] {});
    EXPECT_EQ(outcome_->calls(), 1);
    for (const std::shared_ptr<Region>& r : regions_) {
      EXPECT_EQ(r->state(), row.restored ? Region::kStateReady : Region::kStateDeleting);
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      refuse_writer_ = 0;
      refuse_timer_ = false;
    }
    refuse_worker_ = false;
    HealAndReopen();
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
