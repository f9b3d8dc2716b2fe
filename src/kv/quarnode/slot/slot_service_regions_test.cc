#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/log_limit.h"
#include "kv/communal/chunk/memchunk.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/slot/control.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/scripted_mem_chunk.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::WalWorkerLoop;
using Params = std::vector<slotserverpb::CreateSlotRegionRequest_RegionParameters>;

constexpr int64_t kMiB = 1 << 20;

// The one answer of a call, waited for on the test thread.
class Answer {
 public:
  std::function<void(common::Error)> Callback() {
    return [this](common::Error err) {
      std::lock_guard<std::mutex> l(mu_);
      ++calls_;
      code_ = err.Code();
      cv_.notify_all();
    };
  }
  // The code once answered; a bound only for a hang.
  int Wait() {
    std::unique_lock<std::mutex> l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(120), [this] { return calls_ > 0; }));
    return code_;
  }
  int calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;  // guarded by mu_
  int code_ = 0;   // guarded by mu_
};

Params Batch(std::vector<std::pair<int64_t, int64_t>> entries, int64_t initial_version = 1) {
  Params out;
  for (auto [sn, size] : entries) {
    slotserverpb::CreateSlotRegionRequest_RegionParameters p;
    p.set_region_sn(sn);
    p.set_region_size(size);
    p.set_initial_version(initial_version);
    out.push_back(p);
  }
  return out;
}

// A real slot service over the fixture's slot database and one real I/O
// worker with in-memory chunks; region control's slot-writer stages run on
// the general executor.
class SlotServiceRegionsTest : public test::SlotDbTest {
 protected:
  void SetUp() override {
    test::SlotDbTest::SetUp();
    test::PublishConf({});
    loop_ = std::make_unique<WalWorkerLoop>();
    loop_->Run([this] { chunks_ = test::ScriptedMemChunk::Install(); });
    service_ = std::make_shared<SlotService>();
    service_->Open({});
    slot_ = test::SlotTables::AddSlot(*service_, kSlot, WalWorkerLoop::kWorkerKey, SlotStatus_State_READY, slotdb_);
    auto env = std::make_shared<region::ControlEnv>(region::ControlEnv::Builtin(test::ProcessThreads()));
    env->get_slot_db = [db = slotdb_](int32_t slot_sn, std::shared_ptr<SlotDB>* out) {
      if (slot_sn != kSlot) return -error::kErrorSSSlotNotFound;
      *out = db;
      return 0;
    };
    env->new_index_backend = [](int32_t, int64_t region_sn) {
      test::FakeIndexBackend* handle = nullptr;
      return std::unique_ptr<region::IndexBackend>(test::FakeIndexBackend::Make(region_sn, &handle));
    };
    env->post_writer = [this](uint64_t, std::function<void()> fn) {
      return region::ControlEnv::Builtin(test::ProcessThreads()).post_general(Counted(std::move(fn)));
    };
    env->post_worker = [this](uint64_t, std::function<void()> fn) { return loop_->Post(Counted(std::move(fn))); };
    env->select_data_pool = [this](uint64_t, std::function<void(int, const common::Error&)> cb) {
      const int code = pool_code_.load();
      (void)loop_->Post(Counted([cb, code] { cb(1, common::Error(-code)); }));
    };
    env->start_delete_gc = [](int32_t, int64_t) {};
    region::SetControlEnv(env);
  }
  void TearDown() override {
    // Region control's stages still under way (a transaction's clean-up
    // after its answer) end before what they use goes away.
    ASSERT_TRUE(loop_->WaitUntil([this] { return in_flight_.load() == 0; }));
    // The regions' logs close on their worker.
    loop_->Run([this] {
      slot_.reset();
      service_.reset();
    });
    region::SetControlEnv(nullptr);
    loop_.reset();
    test::SlotDbTest::TearDown();
  }

  // A stage of region control, counted until it returned; a stage hands
  // over to the next before it returns, so a chain counts as one.
  std::function<void()> Counted(std::function<void()> fn) {
    ++in_flight_;
    return [this, fn = std::move(fn)] {
      fn();
      --in_flight_;
    };
  }

  int Create(Params params, int32_t slot_sn = kSlot) {
    Answer a;
    service_->CreateSlotRegion(slot_sn, std::move(params), a.Callback());
    return a.Wait();
  }
  int Delete(std::unordered_set<int64_t> regions, int32_t slot_sn = kSlot) {
    Answer a;
    service_->DeleteSlotRegion(slot_sn, std::move(regions), a.Callback());
    return a.Wait();
  }
  // (sn, lookup code) of every region in the worker's map, and the slot's
  // region set, both sorted.
  std::vector<std::pair<int64_t, int>> MapState() {
    std::vector<std::pair<int64_t, int>> out;
    loop_->Run([&] {
      for (const auto& r : service_->ListRegion()) {
        std::shared_ptr<region::Region> found;
        out.emplace_back(r->get_region_sn(),
                         service_->GetIoWorkerRegion(r->get_region_sn(), r->get_slot_sn(), 0, &found));
      }
    });
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<int64_t> SlotRegions() {
    std::vector<int64_t> out = slot_->ListRegions();
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<WalWorkerLoop> loop_;
  std::shared_ptr<test::ScriptedMemChunk> chunks_;
  std::shared_ptr<SlotService> service_;
  std::shared_ptr<Slot> slot_;
  std::atomic<int> pool_code_{0};
  std::atomic<int> in_flight_{0};  // a positive catalogue code fails the pool choice
};

TEST_F(SlotServiceRegionsTest, CreatedRegionsAreReadyInTheMapAndTheSlot) {
  test::ScopedLogCapture logs;
  ASSERT_EQ(Create(Batch({{7, kMiB}, {5, 2 * kMiB}}, /*initial_version=*/0)), 0);
  EXPECT_EQ(MapState(), (std::vector<std::pair<int64_t, int>>{{5, 0}, {7, 0}}));
  EXPECT_EQ(SlotRegions(), (std::vector<int64_t>{5, 7}));
  std::shared_ptr<region::Region> r;
  ASSERT_EQ(service_->GetRegion(7, kSlot, &r), 0);
  EXPECT_EQ(r->get_version(), 1);  // an initial version below 1 becomes 1
  EXPECT_EQ(r->get_region_size(), kMiB);
  std::string lines;
  for (const auto& rec : logs.Records()) lines += rec.message + "\n";
  EXPECT_NE(lines.find("start create region: slot=3, region_args<region_sn, size, initial_version>=[(7, 1048576, 1), "
                       "(5, 2097152, 1)]\n"),
            std::string::npos)
      << lines;
  // A NewRegion request is a batch of one.
  slotserverpb::NewRegionRequest req;
  req.set_slot_sn(kSlot);
  req.set_region_sn(9);
  req.set_region_size(kMiB);
  req.set_initial_version(4);
  Answer a;
  service_->NewRegion(req, a.Callback());
  ASSERT_EQ(a.Wait(), 0);
  ASSERT_EQ(service_->GetRegion(9, kSlot, &r), 0);
  EXPECT_EQ(r->get_version(), 4);
}

// Each refused batch names a valid region first: the refusal takes it out
// of the map again, and the slot's set never changes.
TEST_F(SlotServiceRegionsTest, RefusedBatchLeavesMapAndSlotAsTheyWere) {
  ASSERT_EQ(Create(Batch({{1, kMiB}})), 0);
  ASSERT_EQ(Delete({1}), 0);  // region 1 is marked deleted
  ASSERT_EQ(Create(Batch({{2, kMiB}})), 0);
  const auto map_before = MapState();
  const auto slot_before = SlotRegions();
  ASSERT_EQ(map_before, (std::vector<std::pair<int64_t, int>>{{1, -13157}, {2, 0}}));
  struct Case {
    const char* name;
    int64_t sn;
    int64_t size;
    int want;
  };
  const Case cases[] = {
      {"unaligned size", 11, 4095, -13161},
      {"zero size", 11, 0, -13000},
      {"size past 2^32 blocks", 11, (int64_t{1} << 44) + 4096, -13000},
      // The block after the last has LBA 2^32, which 32 bits do not hold.
      {"size of 2^32 blocks", 11, int64_t{1} << 44, -13000},
      {"region sn 0", 0, kMiB, -13000},
      {"repeated sn", 10, kMiB, -13155},
      {"ready region", 2, kMiB, -13154},
      {"deleted region", 1, kMiB, -13157},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Create(Batch({{10, kMiB}, {c.sn, c.size}})), c.want);
    EXPECT_EQ(MapState(), map_before);
    EXPECT_EQ(SlotRegions(), slot_before);
  }
}

// With a memory budget set (memory-store mode), a batch must fit what is
// left of it; a refused batch leaves no region behind.
TEST_F(SlotServiceRegionsTest, RegionsMustFitTheMemoryStoresBudget) {
  struct Budget {
    ~Budget() { communal::chunk::MemChunk::SetMemoryBudget(before); }
    uint64_t before = communal::chunk::MemChunk::SetMemoryBudget(communal::chunk::MemChunk::HeldBytes() + 2 * kMiB);
  } budget;
  ASSERT_EQ(Create(Batch({{1, kMiB}})), 0);
  const auto map_before = MapState();
  EXPECT_EQ(Create(Batch({{2, 4 * kMiB}})), -11001);
  EXPECT_EQ(Create(Batch({{2, kMiB}, {3, kMiB}, {4, kMiB}})), -11001);  // the batch as a whole
  EXPECT_EQ(MapState(), map_before);
  EXPECT_EQ(SlotRegions(), (std::vector<int64_t>{1}));
  // Unwritten regions hold no memory: each batch is checked against what the
  // store holds now.
  EXPECT_EQ(Create(Batch({{2, kMiB}, {3, kMiB}})), 0);
  communal::chunk::MemChunk::SetMemoryBudget(0);  // none set: no check
  EXPECT_EQ(Create(Batch({{5, 64 * kMiB}})), 0);
}

TEST_F(SlotServiceRegionsTest, SlotChecksComeBeforeAnyEntry) {
  test::SlotTables::AddSlot(*service_, 8, WalWorkerLoop::kWorkerKey, SlotStatus_State_PRE_READY);
  const auto bad = Batch({{0, 1}});
  EXPECT_EQ(Create(bad, 0), -13000);
  EXPECT_EQ(Create({}, 99), 0);  // an empty batch needs no slot
  EXPECT_EQ(Create(bad, 99), -13151);
  EXPECT_EQ(Create(bad, 8), -13120);
  EXPECT_EQ(Delete({5}, 0), -13000);
  EXPECT_EQ(Delete({}, 99), 0);
  EXPECT_EQ(Delete({5}, 99), -13151);
  EXPECT_EQ(Delete({5}, 8), -13120);
  EXPECT_TRUE(MapState().empty());
}

// One peer repeating a refused call: each refusal's warning passes a limiter
// instead of one line a call.
TEST_F(SlotServiceRegionsTest, RepeatedRefusalsLogBoundedLines) {
  ASSERT_EQ(Create(Batch({{3, kMiB}})), 0);
  test::SlotTables::AddSlot(*service_, 8, WalWorkerLoop::kWorkerKey, SlotStatus_State_PRE_READY);
  struct Case {
    const char* line;
    std::function<int()> call;
    int code;
  };
  const Case cases[] = {
      {"invalid parameter: slot=0",
       [this] {
         return Create(Batch({{1, kMiB}}), 0);
       },
       -13000},
      {"invalid parameter: slot=0", [this] { return Delete({1}, 0); }, -13000},
      {"slot=99 not found.",
       [this] {
         return Create(Batch({{1, kMiB}}), 99);
       },
       -13151},
      {"slot=8, err=-13120",
       [this] {
         return Create(Batch({{1, kMiB}}), 8);
       },
       -13120},
      {"invalid parameters: region=0",
       [this] {
         return Create(Batch({{0, kMiB}}));
       },
       -13000},
      {"try create an existing region=3",
       [this] {
         return Create(Batch({{3, kMiB}}));
       },
       -13154},
      {"region=77, slot=3 err=-13153", [this] { return Delete({77}); }, -13153},
  };
  constexpr int kCalls = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    common::ResetLogLimiters();
    test::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(c.call(), c.code);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const int lines = test::CountOf(capture.Take(), c.line);
    EXPECT_GE(lines, 1);
    // Ten a second from each statement on each thread (the caller's and the
    // worker's).
    EXPECT_LE(lines, 2 * 10 * static_cast<int>(seconds.count() + 1));
  }
}

TEST_F(SlotServiceRegionsTest, UndeletedLimitCountsTheSlotsRegionsAndTheBatch) {
  std::vector<int64_t> held;
  for (int64_t sn = 1000; sn < 1498; ++sn) held.push_back(sn);
  ASSERT_EQ(service_->AddSlotRegion(kSlot, held), 498u);
  EXPECT_EQ(Create(Batch({{1, kMiB}, {2, kMiB}, {3, kMiB}})), -13117);
  EXPECT_TRUE(MapState().empty());
  EXPECT_EQ(Create(Batch({{1, kMiB}, {2, kMiB}})), 0);
  EXPECT_EQ(slot_->ListRegions().size(), 500u);
  EXPECT_EQ(Create(Batch({{3, kMiB}})), -13117);
}

TEST_F(SlotServiceRegionsTest, FailedCreationDeletesItsRegions) {
  pool_code_ = 13150;
  ASSERT_EQ(Create(Batch({{4, kMiB}, {6, kMiB}})), -13150);
  // The clean-up runs after the answer: wait for its stored marks.
  ASSERT_TRUE(loop_->WaitUntil([this] {
    for (int64_t sn : {4, 6}) {
      slotdbpb::RegionMeta m;
      if (!slotdb_->ReadRegionMeta(sn, &m).ok() || !m.deleted().deleted()) return false;
    }
    return true;
  }));
  EXPECT_EQ(MapState(), (std::vector<std::pair<int64_t, int>>{{4, -13157}, {6, -13157}}));
  EXPECT_TRUE(SlotRegions().empty());
}

TEST_F(SlotServiceRegionsTest, DeletionMarksOnceAndRefusesPartialSets) {
  ASSERT_EQ(Create(Batch({{1, kMiB}, {2, kMiB}})), 0);
  const auto before = MapState();
  EXPECT_EQ(Delete({1, 3}), -13153);  // 3 is missing: neither changes
  EXPECT_EQ(MapState(), before);
  slotserverpb::DeleteRegionRequest req;
  req.set_slot_sn(kSlot);
  req.set_region_sn(1);
  Answer a;
  service_->MarkRegionDeleted(req, a.Callback());
  ASSERT_EQ(a.Wait(), 0);
  EXPECT_EQ(MapState(), (std::vector<std::pair<int64_t, int>>{{1, -13157}, {2, 0}}));
  EXPECT_EQ(SlotRegions(), (std::vector<int64_t>{1, 2}));  // kept until GC collected it
  EXPECT_EQ(Delete({1}), -13157);

  // The final removal refuses a live region and clears a deleted one.
  Answer live;
  service_->DeleteRegion(kSlot, 2, live.Callback());
  EXPECT_EQ(live.Wait(), -13000);
  Answer gone;
  service_->DeleteRegion(kSlot, 1, gone.Callback());
  EXPECT_EQ(gone.Wait(), 0);
  ASSERT_TRUE(loop_->WaitUntil([this] { return service_->ListRegion().size() == 1; }));
  EXPECT_EQ(SlotRegions(), (std::vector<int64_t>{2}));
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
