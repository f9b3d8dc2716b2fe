#include "kv/quarnode/slot/slot_service.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/testing/wait_until.h"
#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/scheduler/ioswitch.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/fake_region.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/region_blocks.h"
#include "kv/quarnode/testing/region_peer.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/task_thread.h"

namespace zelbo::tolm::kv::qn {
namespace {

struct WriteAnswer {
  int32_t code;
  uint32_t bytes;
};

TEST(SlotServiceIOTest, WriteCommitAnswersBytesForEveryCodeAndFreesTheRequest) {
  for (int code : {0, -error::kErrorSSDataNeedPadding}) {
    SCOPED_TRACE(code);
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    std::vector<WriteAnswer> answers;
    auto* io = new SlotServiceWriteIO;
    io->type_ = kTypeWrite;
    io->offset_ = 4095;
    io->length_ = 2;
    io->written_.length = 8192;
    io->callback_ = [&answers, alive = std::move(alive)](int32_t c, uint32_t bytes) { answers.push_back({c, bytes}); };
    io->Commit(code);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(code, answers[0].code);
    EXPECT_EQ(2u, answers[0].bytes);
    EXPECT_TRUE(watch.expired());  // the request and its callback are gone
  }
}

TEST(SlotServiceIOTest, ReadCommitHandsOverTheReadData) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  int calls = 0;
  auto* io = new SlotServiceReadIO;
  io->read_.Init(3584, 1024);
  io->callback_ = [&calls, alive = std::move(alive)](int32_t code, const ReadData& rd) {
    ++calls;
    EXPECT_EQ(-error::kErrorSSRegionNotReady, code);
    EXPECT_EQ(3584, rd.offset_);
    EXPECT_EQ(2u, rd.last_lba_);
  };
  io->Commit(-error::kErrorSSRegionNotReady);
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(watch.expired());
}

TEST(SlotServiceIOTest, ThrowingCallbackStillFreesTheRequest) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  auto* w = new SlotServiceWriteIO;
  w->callback_ = [alive](int32_t, uint32_t) { throw std::runtime_error("callback"); };
  EXPECT_THROW(w->Commit(0), std::runtime_error);
  auto* r = new SlotServiceReadIO;
  r->callback_ = [alive](int32_t, const ReadData&) { throw std::runtime_error("callback"); };
  EXPECT_THROW(r->Commit(0), std::runtime_error);
  alive.reset();
  EXPECT_TRUE(watch.expired());
}

// The region reports the whole blocks it discarded in written_; the answer
// carries them as bytes, the offset computed in 64 bits.
TEST(SlotServiceIOTest, DiscardAnswersTheDiscardedWholeBlocks) {
  struct Case {
    int64_t offset;
    int64_t length;
    uint32_t written_lba;
    uint32_t written_length;
    int code;
    int64_t discarded_offset;
    int64_t discarded_length;
  };
  const Case cases[] = {
      {10, 100, 0, 0, 0, 0, 0},  // no whole block inside
      {4294967296, 4096, 1048576, 4096, 0, 4294967296, 4096},
      {4096, 8192, 1, 8192, -13157, 4096, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<std::pair<int32_t, SlotService::DiscardCallbackInfo>> answers;
    SlotServiceWriteIO* io = SlotService::NewDiscardRequest(
        3, 30, 77, c.offset, c.length,
        [&answers](int32_t code, const SlotService::DiscardCallbackInfo& info) { answers.emplace_back(code, info); });
    EXPECT_EQ(kTypeDiscard, io->type_);
    EXPECT_EQ(0, io->priority_);
    EXPECT_EQ(c.offset, io->offset_);
    EXPECT_EQ(c.length, io->length_);
    EXPECT_EQ(0u, io->slice_.data().size());
    io->written_.lba = c.written_lba;
    io->written_.length = c.written_length;
    io->Commit(c.code);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(c.code, answers[0].first);
    EXPECT_EQ(77, answers[0].second.version);
    EXPECT_EQ(c.discarded_offset, answers[0].second.discarded_offset);
    EXPECT_EQ(c.discarded_length, answers[0].second.discarded_length);
  }
}

TEST(SlotServiceIOTest, WriteAndReadRequestsCarryTheArguments) {
  const std::string bytes(5000, 'x');
  common::IOSlice data;
  ASSERT_EQ(0, data.append(bytes.data(), bytes.size()));
  SlotServiceWriteIO* w = SlotService::NewWriteRequest(2, 3, 30, 9, 8192, data, [](int32_t, uint32_t) {});
  EXPECT_EQ(
      (std::tuple<int32_t, int32_t, int32_t, int64_t, int64_t, int64_t, int64_t>{kTypeWrite, 2, 3, 30, 9, 8192, 5000}),
      std::make_tuple(w->type_, w->priority_, w->slot_sn_, w->region_sn_, w->version_, w->offset_, w->length_));
  EXPECT_EQ(8192, w->slice_.offset());
  EXPECT_EQ(5000u, w->slice_.data().size());
  w->check_value();
  w->Commit(0);
  SlotServiceReadIO* r = SlotService::NewReadRequest(0, 3, 30, 9, 4097, 10, [](int32_t, const ReadData&) {});
  EXPECT_EQ(kTypeRead, r->type_);
  EXPECT_EQ(4097, r->read_.offset_);
  EXPECT_EQ(1u, r->read_.first_lba_);
  EXPECT_EQ(2u, r->read_.last_lba_);
  r->Commit(0);
}

using test::FakeRegions;
using test::SlotTables;

// Notes the I/O worker each cache release ran on.
class WorkerNotingCache : public indexcache::LruCacheProxy {
 public:
  WorkerNotingCache() : LruCacheProxy(0) {}
  void ReleaseCacheResource() override {
    std::lock_guard<std::mutex> l(mu);
    releases.push_back(scheduler::IoWorker::GetTlsIndex());
  }
  static inline std::mutex mu;
  static inline std::vector<int> releases;  // guarded by mu
};

// A started scheduler of two workers and an opened service over it.
class SlotServiceTest : public ::testing::Test {
 protected:
  static constexpr int kWorkers = 2;

  void SetUp() override {
    FakeRegions::Get().Reset();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
    scheduler::InitializeScheduler();
    ASSERT_EQ(kWorkers, scheduler::GetScheduler()->SetWorkerCount(kWorkers));
    ASSERT_EQ(0, scheduler::GetScheduler()->Start().Code());
    service_ = std::make_shared<SlotService>();
    SlotService::OpenOptions o;
    o.report_state = [this](int32_t slot, SlotStatus_State state) {
      std::lock_guard<std::mutex> l(mu_);
      reports_.emplace_back(slot, state);
    };
    o.space_cache = &space_;
    o.worker_sub_queues = [this] {
      std::lock_guard<std::mutex> l(mu_);
      return sub_queues_;
    };
    o.drop_gc_info = [](const std::vector<int64_t>& regions) {
      FakeRegions::Get().Record(fmt::format("DelGcInfo {}", regions.size()));
    };
    service_->Open(o);
    SlotTables::SetRunners(
        *service_, [this](size_t, std::function<void()> fn) { return writer_.Post(std::move(fn)) ? 0 : -4; },
        [this](std::function<void()> fn) {
          FakeRegions::Get().Record("general");
          general_.Post(std::move(fn));
          return true;
        });
  }
  void TearDown() override {
    // What the service posted still runs before it goes: general, worker,
    // writer, worker.
    general_.Hold(false);
    writer_.Hold(false);
    for (int round = 0; round < 2; ++round) {
      general_.Sync();
      // Some cases stop the workers themselves.
      for (int w = 0; w < kWorkers && scheduler::GetScheduler() != nullptr; ++w) {
        std::promise<void> ran;
        if (scheduler::GetScheduler()->Schedule(static_cast<size_t>(w), __FILE__, __LINE__,
                                                [&ran] { ran.set_value(); })) {
          ran.get_future().get();
        }
      }
      writer_.Sync();
    }
    scheduler::ShutdownScheduler();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
    indexcache::IndexCache::SetFactory(nullptr);
  }

  // Runs fn on worker w and waits for it.
  template <class Fn>
  auto OnWorker(size_t w, Fn fn) {
    std::promise<decltype(fn())> p;
    EXPECT_TRUE(scheduler::GetScheduler()->Schedule(w, __FILE__, __LINE__, [&] { p.set_value(fn()); }));
    return p.get_future().get();
  }

  // A region of the slot in its worker's map.
  std::shared_ptr<region::Region> AddRegion(int32_t slot, int64_t sn, size_t worker,
                                            int state = region::Region::kStateReady, bool meta_deleted = false) {
    auto r = FakeRegions::Get().Make(slot, sn, state, meta_deleted);
    SlotTables::AddRegion(*service_, slot, sn, r, worker);
    return r;
  }

  std::vector<std::pair<int32_t, SlotStatus_State>> Reports() {
    std::lock_guard<std::mutex> l(mu_);
    return reports_;
  }

  std::mutex mu_;
  std::vector<std::pair<int32_t, SlotStatus_State>> reports_;  // guarded by mu_
  SlotService::WorkerSubQueues sub_queues_;                    // guarded by mu_
  SpaceCache space_;
  test::TaskThread writer_;
  test::TaskThread general_;
  std::shared_ptr<SlotService> service_;
};

TEST_F(SlotServiceTest, OpenSizesOneRegionMapPerWorker) {
  EXPECT_EQ(static_cast<size_t>(kWorkers), SlotTables::SubMapCount(*service_));
  // Worker indexes wrap around the maps.
  EXPECT_EQ(service_->GetIoWorkerSubMap(1), service_->GetIoWorkerSubMap(1 + kWorkers));
  EXPECT_NE(service_->GetIoWorkerSubMap(0), service_->GetIoWorkerSubMap(1));
}

TEST_F(SlotServiceTest, RegionLookupCodes) {
  SlotTables::AddSlot(*service_, 1, 1);
  SlotTables::AddSlot(*service_, 2, std::nullopt);  // in the table, unknown to the balancer
  SlotTables::AddSlot(*service_, 4, 1);             // beside slot 1 on its worker
  AddRegion(1, 10, 1);
  AddRegion(1, 11, 1, region::Region::kStatePartial);
  AddRegion(1, 12, 1, region::Region::kStateReady, /*meta_deleted=*/true);
  AddRegion(1, 13, 1, region::Region::kStateDeleting);
  AddRegion(1, 14, 1, region::Region::kStateClosed);
  AddRegion(2, 20, 0);
  struct Case {
    int slot;
    int64_t region;
    int code;
    bool handed_out;
  };
  // The last three name slot 1's regions under slot 4 of the same worker.
  const Case cases[] = {
      {1, 0, -13000, false},  {1, -5, -13000, false}, {1, 99, -13153, false}, {1, 10, 0, true},
      {1, 11, -13155, true},  {1, 12, -13157, true},  {1, 13, -13157, true},  {1, 14, -13155, true},
      {2, 20, -13151, false}, {7, 10, -13151, false}, {4, 10, -13153, false}, {4, 11, -13153, false},
      {4, 13, -13153, false},
  };
  auto sentinel = std::make_shared<region::Region>(999, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("slot={} region={}", c.slot, c.region));
    std::shared_ptr<region::Region> out = sentinel;
    EXPECT_EQ(c.code, service_->GetRegion(c.region, c.slot, &out));
    if (c.handed_out) {
      EXPECT_NE(sentinel, out);
      EXPECT_EQ(c.region, FakeRegions::Get().infos[out.get()].region_sn);
    } else {
      EXPECT_EQ(sentinel, out);  // untouched
    }
  }
  // The slot the balancer does not know is still in the table.
  std::shared_ptr<Slot> slot;
  EXPECT_EQ(0, service_->GetSlot(2, &slot));
  EXPECT_EQ(2, slot->slot_sn);
  std::shared_ptr<SlotDB> db;
  EXPECT_EQ(0, service_->GetSlotDB(2, &db));
  EXPECT_EQ(slot->db, db);
  EXPECT_EQ(-13151, service_->GetSlotDB(3, &db));
  EXPECT_EQ(slot->db, db);
  EXPECT_EQ(-13151, OnWorker(0, [&] { return service_->CheckSlotWorker(2); }));
  // Which slot holds a region.
  EXPECT_EQ(1, service_->GetRegionSlot(13));
  EXPECT_EQ(2, service_->GetRegionSlot(20));
  EXPECT_EQ(0, service_->GetRegionSlot(99));
}

TEST_F(SlotServiceTest, RegionIndexBackendOnlyForAHeldSlot) {
  EXPECT_EQ(nullptr, service_->NewRegionIndexBackend(4, 9));
  auto slot = SlotTables::AddSlot(*service_, 4, 0);
  const long before = slot->db.use_count();
  std::unique_ptr<region::IndexBackend> backend = service_->NewRegionIndexBackend(4, 9);
  ASSERT_NE(nullptr, backend);
  EXPECT_EQ(9, backend->RegionSn());
  EXPECT_EQ(before + 1, slot->db.use_count());  // the backend keeps the database
}

TEST_F(SlotServiceTest, CheckSlotWorkerWarnsOncePerCallOnAnotherWorker) {
  SlotTables::AddSlot(*service_, 3, 1);
  SlotTables::AddSlot(*service_, 4, 0);
  {
    std::lock_guard<std::mutex> l(mu_);
    sub_queues_ = {{0, 7}};  // worker 1 has none
  }
  EXPECT_EQ(0, OnWorker(1, [&] { return service_->CheckSlotWorker(3); }));
  test::LogCapture capture;
  EXPECT_EQ(-13103, OnWorker(0, [&] { return service_->CheckSlotWorker(3); }));
  EXPECT_EQ(-13103, OnWorker(1, [&] { return service_->CheckSlotWorker(4); }));
  const std::string log = capture.Take();
  EXPECT_EQ(1, test::CountOf(log, "slot=3: {worker: 1, subqueue: -1} != current: {worker: 0, subqueue: ")) << log;
  EXPECT_EQ(1, test::CountOf(log, "slot=4: {worker: 0, subqueue: 7} != current: {worker: 1, subqueue: ")) << log;
}

TEST(SlotServiceViewTest, ViewVersionOnlyGrows) {
  struct Case {
    int64_t stored;
    int64_t given;
    int64_t want;
  };
  const Case cases[] = {{0, 5, 5}, {5, 5, 5}, {5, 3, 5}, {5, 9, 9}, {-4, 2, 2}, {-4, -1, -4}, {-4, 0, -4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} <- {}", c.stored, c.given));
    SlotService s;
    SlotTables::SetViewVersion(s, c.stored);
    s.set_view_version(c.given);
    EXPECT_EQ(c.want, s.view_version());
  }
}

TEST_F(SlotServiceTest, DataPoolIsTheFirstPositiveOne) {
  const std::vector<std::pair<std::vector<int32_t>, int32_t>> cases = {
      {{0, -1, 7, 9}, 7}, {{}, 0}, {{0, -3}, 0}, {{4}, 4}};
  for (const auto& [pools, want] : cases) {
    slotmasterpb::SpaceConfig config;
    for (int32_t p : pools) config.add_data_pools(p);
    space_.set_space_config(config);
    EXPECT_EQ(want, service_->data_pool_id()) << fmt::format("{}", fmt::join(pools, ","));
  }
}

TEST_F(SlotServiceTest, Listings) {
  SlotTables::AddSlot(*service_, 3, 0, SlotStatus_State_READY);
  SlotTables::AddSlot(*service_, 5, 1, SlotStatus_State_PRE_READY);
  SlotTables::AddSlot(*service_, 6, std::nullopt, SlotStatus_State_UP);
  AddRegion(3, 30, 0);
  AddRegion(3, 31, 0);
  AddRegion(5, 50, 1);
  AddRegion(6, 60, 0);  // a slot the balancer does not know, regions still mapped
  {
    std::lock_guard<std::mutex> l(mu_);
    sub_queues_ = {{0, 11}};
  }

  std::vector<int> slots = service_->ListSlot();
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ((std::vector<int>{3, 5, 6}), slots);

  EXPECT_EQ(3u, service_->ListSlotStatus({}).size());
  const auto statuses = service_->ListSlotStatus({5, 99, 3});
  ASSERT_EQ(2u, statuses.size());
  EXPECT_EQ(5, statuses[0].slot_sn());
  EXPECT_EQ(slotmasterpb::SlotStatus_State_PRE_READY, statuses[0].state());
  EXPECT_EQ(3, statuses[1].slot_sn());
  EXPECT_EQ(slotmasterpb::SlotStatus_State_READY, statuses[1].state());

  std::vector<int64_t> regions = {1};
  EXPECT_FALSE(service_->ListSlotRegion(99, &regions));
  EXPECT_EQ((std::vector<int64_t>{1}), regions);
  EXPECT_TRUE(service_->ListSlotRegion(3, &regions));
  std::sort(regions.begin() + 1, regions.end());
  EXPECT_EQ((std::vector<int64_t>{1, 30, 31}), regions);

  EXPECT_EQ(4u, service_->ListRegion().size());
  EXPECT_EQ(2u, service_->ListRegion(3).size());
  EXPECT_EQ(1u, service_->ListRegion(5).size());
  EXPECT_TRUE(service_->ListRegion(6).empty());
  auto sns = service_->ListRegionSn();
  std::sort(sns.begin(), sns.end());
  EXPECT_EQ((std::vector<std::pair<int, int64_t>>{{3, 30}, {3, 31}, {5, 50}, {6, 60}}), sns);

  // Slot 5's worker has no sub-queue; slot 6 has no worker.
  std::vector<std::pair<int, int>> queues;
  service_->ListSlotSubQueue(&queues);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 11}}), queues);
  std::vector<std::pair<int, size_t>> workers;
  service_->ListSlotWorker(&workers);
  std::sort(workers.begin(), workers.end());
  EXPECT_EQ((std::vector<std::pair<int, size_t>>{{3, 0}, {5, 1}}), workers);
}

TEST_F(SlotServiceTest, RegionSettingsRunOnTheSlotsWorker) {
  SlotTables::AddSlot(*service_, 3, 1);
  auto ready = AddRegion(3, 30, 1);
  auto partial = AddRegion(3, 31, 1, region::Region::kStatePartial);

  // Unassigned slot: answered before the call returns.
  int code = 1;
  service_->ListVersion(30, 8, 4096, [&code](int c, const std::vector<int64_t>& v) {
    code = c;
    EXPECT_TRUE(v.empty());
  });
  EXPECT_EQ(-13151, code);

  // The region itself refuses a partial block, on its slot's worker; the
  // service refuses a region that is not ready.
  std::promise<std::pair<int, int>> listed, refused;
  service_->ListVersion(30, 3, 8191, [&listed](int c, const std::vector<int64_t>& v) {
    EXPECT_TRUE(v.empty());
    listed.set_value({c, scheduler::IoWorker::GetTlsIndex()});
  });
  service_->ListVersion(31, 3, 0, [&refused](int c, const std::vector<int64_t>& v) {
    EXPECT_TRUE(v.empty());
    refused.set_value({c, scheduler::IoWorker::GetTlsIndex()});
  });
  EXPECT_EQ((std::pair<int, int>{-13160, 1}), listed.get_future().get());
  EXPECT_EQ((std::pair<int, int>{-13155, 1}), refused.get_future().get());

  service_->SetRegionCapacity(3, 30, 100);
  service_->SetRegionCapacityWithoutSnap(3, 30, 60);
  service_->SetRegionCapacity(3, 31, 1);  // not ready: dropped
  service_->SetRegionCapacity(8, 30, 1);  // no worker: dropped
  SlotTables::AddSlot(*service_, 4, 1);
  service_->SetRegionCapacity(4, 30, 1);  // another slot's region: dropped
  std::promise<int> other;
  service_->ListVersion(30, 4, 0, [&other](int c, const std::vector<int64_t>&) { other.set_value(c); });
  EXPECT_EQ(-13153, other.get_future().get());
  // Read on the worker, after what was posted before.
  EXPECT_EQ(100u, OnWorker(1, [&ready] { return test::RegionTestPeer::ValidCapacity(ready.get()); }));
  EXPECT_EQ(60u, OnWorker(1, [&ready] { return test::RegionTestPeer::CapacityWithoutSnap(ready.get()); }));
  EXPECT_EQ(0u, OnWorker(1, [&partial] { return test::RegionTestPeer::ValidCapacity(partial.get()); }));
}

// What each routed request was answered: the code and the worker it ran
// on (-1 off the workers), once per request.
struct RoutedAnswers {
  struct Answer {
    int code;
    int worker;
  };
  void Add(int tag, int code) {
    {
      std::lock_guard<std::mutex> l(mu);
      answers[tag].push_back({code, scheduler::IoWorker::GetTlsIndex()});
    }
    cv.notify_all();
  }
  std::vector<Answer> Wait(int tag) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return !answers[tag].empty(); });
    return answers[tag];
  }
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::vector<Answer>> answers;  // guarded by mu
};

template <class Base>
class RoutedIO : public Base {
 public:
  RoutedIO(RoutedAnswers* answers, int tag, int32_t slot, int64_t region) : answers_(answers), tag_(tag) {
    this->slot_sn_ = slot;
    this->region_sn_ = region;
  }
  void Commit(int code) override {
    answers_->Add(tag_, code);
    delete this;
  }

 private:
  RoutedAnswers* answers_;
  int tag_;
};

// Slot 1 lives on worker 1. Every refusal is answered once, on the thread
// the table names, for writes and reads alike.
TEST_F(SlotServiceTest, DataRequestsRouteToTheSlotsWorkerOrAnswerWhereRefused) {
  SlotTables::AddSlot(*service_, 1, 1);
  SlotTables::AddSlot(*service_, 3, 1);
  AddRegion(1, 11, 1, region::Region::kStatePartial);
  AddRegion(1, 13, 1, region::Region::kStateDeleting);
  struct Case {
    const char* what;
    int32_t slot;
    int64_t region;
    int from_worker;  // -1: off the workers
    int code;
    int answer_worker;
  };
  const Case cases[] = {
      {"slot not held, off the workers", 7, 11, -1, -13151, -1},
      {"slot not held, on a worker", 7, 11, 0, -13151, 0},
      {"another worker's slot", 1, 11, 0, -13103, 0},
      {"region sn 0", 1, 0, -1, -13000, 1},
      {"region not in the map", 1, 99, -1, -13153, 1},
      {"deleting", 1, 13, -1, -13157, 1},
      {"opening", 1, 11, -1, -13155, 1},
      {"opening, asked on its worker", 1, 11, 1, -13155, 1},
      {"slot 1's region named under slot 3 of its worker", 3, 13, -1, -13153, 1},
      {"the same, asked on the worker", 3, 11, 1, -13153, 1},
  };
  RoutedAnswers answers;
  int tag = 0;
  for (const Case& c : cases) {
    for (bool write : {true, false}) {
      SCOPED_TRACE(fmt::format("{} write={}", c.what, write));
      const int t = tag++;
      auto submit = [&, t] {
        if (write) {
          service_->Write(new RoutedIO<WriteIO>(&answers, t, c.slot, c.region));
        } else {
          service_->Read(new RoutedIO<ReadIO>(&answers, t, c.slot, c.region));
        }
        return 0;
      };
      if (c.from_worker < 0) {
        submit();
      } else {
        OnWorker(static_cast<size_t>(c.from_worker), submit);
      }
      const auto got = answers.Wait(t);
      ASSERT_EQ(1u, got.size());
      EXPECT_EQ(c.code, got[0].code);
      EXPECT_EQ(c.answer_worker, got[0].worker);
    }
  }

  // I/O switched off: refused on the slot's worker before the lookup.
  const uint64_t applied = ioswitch::AppliedUpdatesForTest();
  ioswitch::SwitchOff(true);
  ASSERT_TRUE(common::test::WaitUntil([&] { return ioswitch::AppliedUpdatesForTest() >= applied + kWorkers; }));
  service_->Write(new RoutedIO<WriteIO>(&answers, 100, 1, 99));
  service_->Read(new RoutedIO<ReadIO>(&answers, 101, 1, 99));
  for (int t : {100, 101}) {
    const auto got = answers.Wait(t);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(-13189, got[0].code);
    EXPECT_EQ(1, got[0].worker);
  }
  ioswitch::SwitchOff(false);
  ASSERT_TRUE(common::test::WaitUntil([&] { return ioswitch::AppliedUpdatesForTest() >= applied + 2 * kWorkers; }));

  // A refused post: answered at once on the calling thread.
  scheduler::ShutdownScheduler();
  service_->Write(new RoutedIO<WriteIO>(&answers, 200, 1, 11));
  service_->Read(new RoutedIO<ReadIO>(&answers, 201, 1, 11));
  std::lock_guard<std::mutex> l(answers.mu);
  for (int t : {200, 201}) {
    ASSERT_EQ(1u, answers.answers[t].size());
    EXPECT_EQ(-13003, answers.answers[t][0].code);
    EXPECT_EQ(-1, answers.answers[t][0].worker);
  }
}

// The plain forms build their requests and answer through them: refused
// off the workers on the calling thread, each callback once.
TEST_F(SlotServiceTest, PlainFormsAnswerOnceWhereRefused) {
  SlotTables::AddSlot(*service_, 1, 1);
  AddRegion(1, 13, 1, region::Region::kStateDeleting);
  struct Answer {
    int calls = 0;
    int32_t code = 1;
    int worker = -2;
    std::string detail;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Answer> answers;  // guarded by mu
  auto note = [&](const std::string& what, int32_t code, const std::string& detail) {
    {
      std::lock_guard<std::mutex> l(mu);
      Answer& a = answers[what];
      ++a.calls;
      a.code = code;
      a.worker = scheduler::IoWorker::GetTlsIndex();
      a.detail = detail;
    }
    cv.notify_all();
  };
  auto submit = [&](const std::string& tag, int32_t slot, int64_t region) {
    common::IOSlice data;
    data.append(std::string(100, 'w'));
    service_->Write(0, slot, region, 9, 4096, data,
                    [&, tag](int32_t code, uint32_t bytes) { note(tag + " write", code, std::to_string(bytes)); });
    service_->Read(0, slot, region, 9, 4097, 100, [&, tag](int32_t code, const ReadData& rd) {
      note(tag + " read", code, fmt::format("{} {} {} {}", rd.offset_, rd.first_lba_, rd.last_lba_, rd.blocks_.size()));
    });
    service_->Discard(slot, region, 9, 10, 100, [&, tag](int32_t code, const SlotService::DiscardCallbackInfo& info) {
      note(tag + " discard", code, fmt::format("{} {} {}", info.version, info.discarded_offset, info.discarded_length));
    });
  };
  auto wait = [&](const std::string& what) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return answers[what].calls > 0; });
    return answers[what];
  };
  struct Case {
    const char* tag;
    int32_t slot;
    int64_t region;
    int code;
    int worker;
  };
  const Case cases[] = {
      {"slot not held", 7, 11, -13151, -1},
      {"deleting", 1, 13, -13157, 1},
  };
  for (const Case& c : cases) {
    submit(c.tag, c.slot, c.region);
    const std::string tag = c.tag;
    for (const auto& [what, detail] : std::map<std::string, std::string>{
             {tag + " write", "0"}, {tag + " read", "4097 1 2 0"}, {tag + " discard", "9 0 0"}}) {
      SCOPED_TRACE(what);
      const Answer a = wait(what);
      EXPECT_EQ(c.code, a.code);
      EXPECT_EQ(c.worker, a.worker);
      EXPECT_EQ(detail, a.detail);
    }
  }
  // A refused post: at once, on the calling thread.
  scheduler::ShutdownScheduler();
  submit("stopped", 1, 13);
  std::lock_guard<std::mutex> l(mu);
  for (const char* what : {"stopped write", "stopped read", "stopped discard"}) {
    EXPECT_EQ(-13003, answers[what].code) << what;
    EXPECT_EQ(-1, answers[what].worker) << what;
  }
  for (const auto& [what, a] : answers) EXPECT_EQ(1, a.calls) << what;
}

TEST_F(SlotServiceTest, StateReport) {
  auto slot = SlotTables::AddSlot(*service_, 3, 0, SlotStatus_State_UP);
  SlotTables::Report(*service_, 3, SlotStatus_State_READ_ONLY_DB);
  EXPECT_EQ(SlotStatus_State_READ_ONLY_DB, slot->state.load());
  // Not in the table: only reported.
  SlotTables::Report(*service_, 9, SlotStatus_State_DOWN);
  EXPECT_EQ((std::vector<std::pair<int32_t, SlotStatus_State>>{{3, SlotStatus_State_READ_ONLY_DB},
                                                               {9, SlotStatus_State_DOWN}}),
            Reports());
  // DOWN for a slot in the table closes it without a report.
  SlotTables::Report(*service_, 3, SlotStatus_State_DOWN);
  ASSERT_TRUE(common::test::WaitUntil([&] {
    std::shared_ptr<Slot> s;
    return service_->GetSlot(3, &s) != 0;
  }));
  EXPECT_EQ(SlotStatus_State_DOWN, slot->state.load());
  EXPECT_EQ(2u, Reports().size());
}

// ---- closing ----

struct CloseAnswer {
  common::Error error;
  SlotStatus_State state;
};

// The completion of a close, waited for.
struct CloseWait {
  SlotService::CloseSlotOptions Options(bool flush_index = false, bool refuse_opening = false) {
    SlotService::CloseSlotOptions o;
    o.flush_index = flush_index;
    o.refuse_opening = refuse_opening;
    o.callback = [this](common::Error e, SlotStatus_State s) { answer.set_value({std::move(e), s}); };
    return o;
  }
  CloseAnswer Get() { return answer.get_future().get(); }
  std::promise<CloseAnswer> answer;
};

TEST_F(SlotServiceTest, CloseAdmission) {
  struct Case {
    SlotStatus_State state;
    bool refuse_opening;
    int code;  // 0: closed
    SlotStatus_State answered;
  };
  const Case cases[] = {
      {SlotStatus_State_CLOSING, false, -13119, SlotStatus_State_CLOSING},
      {SlotStatus_State_CLOSING, true, -13119, SlotStatus_State_CLOSING},
      {SlotStatus_State_UP, true, -13118, SlotStatus_State_UP},
      {SlotStatus_State_UP, false, 0, SlotStatus_State_DOWN},
      {SlotStatus_State_DOWN, true, 0, SlotStatus_State_DOWN},
      {SlotStatus_State_READY, true, 0, SlotStatus_State_DOWN},
  };
  int sn = 10;
  for (const Case& c : cases) {
    ++sn;
    SCOPED_TRACE(fmt::format("state={} refuse_opening={}", static_cast<int>(c.state), c.refuse_opening));
    auto slot = SlotTables::AddSlot(*service_, sn, 0, c.state);
    test::LogCapture capture;
    CloseWait w;
    service_->CloseSlot(sn, w.Options(false, c.refuse_opening));
    const CloseAnswer a = w.Get();
    EXPECT_EQ(c.code, a.error.Code());
    EXPECT_EQ(c.answered, a.state);
    std::shared_ptr<Slot> found;
    EXPECT_EQ(c.code == 0 ? -13151 : 0, service_->GetSlot(sn, &found));
    if (c.code != 0) {
      EXPECT_EQ(c.state, slot->state.load());  // nothing changed
      EXPECT_TRUE(test::HasRecord(capture.Take(), 3, fmt::format("close slot={}: state=", sn)));
    }
  }
  // Bad and unknown slot numbers.
  for (int bad : {0, -2, 99}) {
    test::LogCapture capture;
    CloseWait w;
    service_->CloseSlot(bad, w.Options());
    const CloseAnswer a = w.Get();
    EXPECT_EQ(bad < 1 ? -13000 : -13151, a.error.Code());
    EXPECT_EQ(SlotStatus_State_UNDEFINED, a.state);
    const std::string log = capture.Take();
    EXPECT_EQ(std::string::npos, log.find("start close")) << log;
  }
}

TEST_F(SlotServiceTest, OfTwoConcurrentClosesOneIsAdmitted) {
  for (int round = 0; round < 50; ++round) {
    const int sn = 100 + round;
    SlotTables::AddSlot(*service_, sn, round % kWorkers);
    CloseWait a, b;
    writer_.Hold(true);  // the admitted close cannot finish before the other one is judged
    std::thread t1([&] { service_->CloseSlot(sn, a.Options()); });
    std::thread t2([&] { service_->CloseSlot(sn, b.Options()); });
    t1.join();
    t2.join();
    writer_.Hold(false);
    const CloseAnswer x = a.Get();
    const CloseAnswer y = b.Get();
    EXPECT_EQ(1, (x.error.ok() ? 1 : 0) + (y.error.ok() ? 1 : 0)) << round;
    const CloseAnswer& refused = x.error.ok() ? y : x;
    EXPECT_EQ(-13119, refused.error.Code());
    EXPECT_EQ(SlotStatus_State_CLOSING, refused.state);
  }
}

TEST_F(SlotServiceTest, CloseTakesTheSlotOutEverywhere) {
  WorkerNotingCache::releases.clear();
  indexcache::IndexCache::SetFactory([](unsigned) { return std::make_shared<WorkerNotingCache>(); });
  auto slot = SlotTables::AddSlot(*service_, 4, 1);
  slot->db->InitCache(4);
  auto r40 = AddRegion(4, 40, 1);
  auto r41 = AddRegion(4, 41, 1);
  test::LogCapture capture;
  CloseWait w;
  service_->CloseSlot(4, w.Options());
  const CloseAnswer a = w.Get();
  EXPECT_TRUE(a.error.ok());
  EXPECT_EQ(SlotStatus_State_DOWN, a.state);
  std::shared_ptr<Slot> found;
  EXPECT_EQ(-13151, service_->GetSlot(4, &found));
  size_t worker = 9;
  EXPECT_FALSE(service_->GetSlotIoWorker(4, &worker));
  EXPECT_EQ(9u, worker);
  EXPECT_TRUE(service_->ListRegion().empty());
  ASSERT_TRUE(common::test::WaitUntil([] {
    std::lock_guard<std::mutex> l(WorkerNotingCache::mu);
    return !WorkerNotingCache::releases.empty();
  }));
  {
    std::lock_guard<std::mutex> l(WorkerNotingCache::mu);
    EXPECT_EQ(std::vector<int>{1}, WorkerNotingCache::releases);
  }
  const std::vector<std::string> events = FakeRegions::Get().Events();
  EXPECT_EQ(region::Region::kStateClosed, r40->state());
  EXPECT_EQ(region::Region::kStateClosed, r41->state());
  EXPECT_EQ("DelGcInfo 2", events.back());
  const std::string log = capture.Take();
  EXPECT_TRUE(test::HasRecord(log, 2, "start close region=40 slot=4")) << log;
  EXPECT_TRUE(test::HasRecord(log, 2, "start close region=41 slot=4")) << log;
  EXPECT_TRUE(test::HasRecord(log, 2, "start close slot=4: regions [4")) << log;
  EXPECT_TRUE(test::HasRecord(log, 2, "close slot=4: ")) << log;
  EXPECT_TRUE(Reports().empty());
}

TEST_F(SlotServiceTest, FlushIndexCloseWaitsForEveryRegionClose) {
  SlotTables::AddSlot(*service_, 4, 0);
  // Each region has a write in flight: its close waits for it.
  std::vector<std::shared_ptr<region::Region>> regions = {AddRegion(4, 40, 0), AddRegion(4, 41, 0)};
  OnWorker(0, [&regions] {
    for (auto& r : regions) {
      r->core()->object = std::make_shared<object::Object>(r->get_region_sn(), nullptr);
      test::RegionTestPeer::StartWrite(r.get());
    }
    return 0;
  });
  SlotService::CloseSlotOptions o;
  o.flush_index = true;
  std::promise<CloseAnswer> p;
  o.callback = [&p](common::Error e, SlotStatus_State s) { p.set_value({std::move(e), s}); };
  auto done = p.get_future();
  service_->CloseSlot(4, o);
  ASSERT_TRUE(common::test::WaitUntil([&regions] {
    return regions[0]->state() == region::Region::kStateClosed && regions[1]->state() == region::Region::kStateClosed;
  }));
  // The regions have not finished: the slot is still there, closing.
  EXPECT_EQ(std::future_status::timeout, done.wait_for(std::chrono::milliseconds(50)));
  std::shared_ptr<Slot> found;
  EXPECT_EQ(0, service_->GetSlot(4, &found));
  EXPECT_EQ(SlotStatus_State_CLOSING, found->state.load());
  // The slot-writer step (its first act drops the GC information) waits for
  // both regions to finish closing.
  EXPECT_TRUE(FakeRegions::Get().Events().empty());
  OnWorker(0, [&regions] {
    test::RegionTestPeer::EndWrite(regions[0].get());
    return 0;
  });
  EXPECT_EQ(std::future_status::timeout, done.wait_for(std::chrono::milliseconds(50)));
  EXPECT_TRUE(FakeRegions::Get().Events().empty());
  OnWorker(0, [&regions] {
    test::RegionTestPeer::EndWrite(regions[1].get());
    return 0;
  });
  EXPECT_TRUE(done.get().error.ok());
  EXPECT_EQ(std::vector<std::string>{"DelGcInfo 2"}, FakeRegions::Get().Events());
}

TEST_F(SlotServiceTest, RefusedSlotWriterStepStillEndsDown) {
  writer_.Refuse();
  SlotTables::AddSlot(*service_, 4, 0);
  test::LogCapture capture;
  CloseWait w;
  service_->CloseSlot(4, w.Options());
  const CloseAnswer a = w.Get();
  EXPECT_TRUE(a.error.ok());
  EXPECT_EQ(SlotStatus_State_DOWN, a.state);
  std::shared_ptr<Slot> found;
  EXPECT_EQ(-13151, service_->GetSlot(4, &found));
  EXPECT_EQ("general", FakeRegions::Get().Events().front());
  EXPECT_TRUE(test::HasRecord(capture.Take(), 4, "close slot=4: slot writer 0 refused the close"));
}

TEST_F(SlotServiceTest, CloseAllSlots) {
  // Without slots: at once, without a log.
  {
    test::LogCapture capture;
    service_->CloseAllSlots();
    EXPECT_EQ("", capture.Take());
  }
  // A refused slot counts as closed and reports its state; a stuck one
  // makes the wait time out.
  SlotTables::SetRunners(
      *service_, [this](size_t, std::function<void()> fn) { return writer_.Post(std::move(fn)) ? 0 : -4; }, nullptr,
      std::chrono::milliseconds(100));
  SlotTables::AddSlot(*service_, 5, 0, SlotStatus_State_CLOSING);
  SlotTables::AddSlot(*service_, 6, 1);
  writer_.Hold(true);
  test::LogCapture capture;
  service_->CloseAllSlots();
  EXPECT_TRUE(test::HasRecord(capture.Take(), 3, "Wait slot close timed out 100ms."));
  EXPECT_EQ((std::vector<std::pair<int32_t, SlotStatus_State>>{{5, SlotStatus_State_CLOSING}}), Reports());
  // The late close still completes and reports.
  writer_.Hold(false);
  ASSERT_TRUE(common::test::WaitUntil([this] { return Reports().size() == 2; }));
  EXPECT_EQ((std::pair<int32_t, SlotStatus_State>{6, SlotStatus_State_DOWN}), Reports()[1]);

  // The callback form: one outcome per slot.
  SlotTables::RemoveSlot(*service_, 5);
  SlotTables::AddSlot(*service_, 7, 0);
  std::promise<std::tuple<int, int, SlotStatus_State>> p;
  service_->CloseAllSlots([&p](int sn, common::Error e, SlotStatus_State s) { p.set_value({sn, e.Code(), s}); });
  EXPECT_EQ(std::make_tuple(7, 0, SlotStatus_State_DOWN), p.get_future().get());
}

// ---- index reads and repairs ----

// What an index operation answered, and where: the code, the entries and the
// thread (the worker index, -1 off the workers), once per operation.
struct IndexAnswer {
  int calls = 0;
  int code = 1;
  int worker = -2;
  std::string entries;
};

class IndexAnswers {
 public:
  // Notifies under the lock: a waiter that returns may destroy this at once,
  // while an answering thread is still inside notify_all.
  void Add(int tag, int code, const std::string& entries = {}) {
    std::lock_guard<std::mutex> l(mu_);
    IndexAnswer& a = answers_[tag];
    ++a.calls;
    a.code = code;
    a.worker = scheduler::IoWorker::GetTlsIndex();
    a.entries = entries;
    cv_.notify_all();
  }
  IndexAnswer Wait(int tag) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return answers_[tag].calls > 0; });
    return answers_[tag];
  }
  int Calls(int tag) {
    std::lock_guard<std::mutex> l(mu_);
    return answers_[tag].calls;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, IndexAnswer> answers_;  // guarded by mu_
};

std::string Entries(const RegionIndexEntries& blocks) {
  std::string s;
  for (const auto& [lba, vb] : blocks) {
    s += fmt::format("{}@{}:{} ", lba, vb.first, vb.second.has_chunk() ? vb.second.chunk().chunk_id() : 0);
  }
  return s;
}

using test::ChunkBlock;

// Slot 1 on worker 1 with region 11 (1 MiB) whose index runs over a fake
// backend, the slot writers running; the general executor is the test's.
class SlotIndexOpsTest : public SlotServiceTest {
 protected:
  static constexpr int64_t kRegion = 11;

  void SetUp() override {
    SlotServiceTest::SetUp();
    // The executors cannot start twice in a process: the process-wide ones.
    ASSERT_TRUE(test::StartProcessExecutorsOnce());
    SlotTables::AddSlot(*service_, 1, 1);
    region_ = IndexRegion(1, kRegion, 1, region::Region::kStateReady, &backend_);
    IndexRegion(1, 13, 1, region::Region::kStateDeleting, nullptr);
  }

  void TearDown() override {
    SlotServiceTest::TearDown();
    region_.reset();
    service_.reset();
  }

  std::shared_ptr<region::Region> IndexRegion(int32_t slot, int64_t sn, size_t worker, int state,
                                              test::FakeIndexBackend** backend) {
    auto r = FakeRegions::Get().Make(slot, sn, region::Region::kStateNotOpen);
    r->set_worker_key(worker);
    slotdbpb::RegionMeta meta;
    meta.set_slot_sn(slot);
    meta.set_region_sn(sn);
    meta.set_region_size(1 << 20);
    EXPECT_EQ(0, r->InitMeta(meta));
    test::FakeIndexBackend* b = nullptr;
    EXPECT_EQ(0, r->InitIndex(std::make_shared<region::RegionIndex>(test::FakeIndexBackend::Make(sn, &b))));
    r->core()->state.store(state);
    SlotTables::AddRegion(*service_, slot, sn, r, worker);
    if (backend != nullptr) *backend = b;
    return r;
  }

  // An entry in the region's write cache (not in the database yet).
  void PutInWriteCache(uint32_t lba, int64_t version, uint64_t chunk) {
    OnWorker(1, [&] {
      object::DataLocation at;
      at.lba = lba;
      at.length = 4096;
      at.version = version;
      at.block = ChunkBlock(chunk, lba);
      region_->region_index()->PutDataIndex(at, 1);
      return 0;
    });
  }

  std::shared_ptr<region::Region> region_;
  test::FakeIndexBackend* backend_ = nullptr;
  IndexAnswers answers_;
};

TEST_F(SlotIndexOpsTest, ReadIndexAnswersWhereTheTableSays) {
  SlotTables::AddSlot(*service_, 3, 1);
  backend_->StoreEntry(2, 1, ChunkBlock(7, 0));
  PutInWriteCache(4, 2, 8);
  struct Case {
    const char* what;
    int32_t slot;
    int64_t region;
    int64_t offset;
    int64_t length;
    ReadIndexType type;
    int from_worker;  // -1: off the workers
    int code;
    int answer_worker;
    std::string entries;
  };
  const Case cases[] = {
      {"slot not held, off the workers", 7, kRegion, 0, 4096, kReadIndexMeta, -1, -13151, -1, ""},
      {"another worker's slot", 1, kRegion, 0, 4096, kReadIndexMeta, 0, -13103, 0, ""},
      {"region sn 0", 1, 0, 0, 4096, kReadIndexCacheMeta, -1, -13000, 1, ""},
      {"deleting", 1, 13, 0, 4096, kReadIndexDbMeta, -1, -13157, 1, ""},
      {"cache: unaligned offset", 1, kRegion, 4097, 4096, kReadIndexCacheMeta, -1, -13160, 1, ""},
      {"cache: unaligned length", 1, kRegion, 4096, 100, kReadIndexCacheMeta, -1, -13161, 1, ""},
      {"cache: negative length", 1, kRegion, 4096, -4096, kReadIndexCacheMeta, -1, -13000, 1, ""},
      {"db: past the region", 1, kRegion, 1 << 20, 4096, kReadIndexDbMeta, -1, -13158, 1, ""},
      {"db: longer than the region", 1, kRegion, 4096, 1 << 20, kReadIndexDbMeta, -1, -13159, 1, ""},
      {"cache: the write cache's entry", 1, kRegion, 4 * 4096, 4096, kReadIndexCacheMeta, -1, 0, 1, "4@2:8 "},
      {"db: all in the write cache, at once", 1, kRegion, 4 * 4096, 4096, kReadIndexDbMeta, -1, 0, 1, "4@2:8 "},
      {"db: the stored entry, from the executor", 1, kRegion, 2 * 4096, 4096, kReadIndexDbMeta, -1, 0, -1, "2@1:7 "},
      {"the region named under slot 3 of its worker", 3, kRegion, 4 * 4096, 4096, kReadIndexCacheMeta, -1, -13153, 1,
       ""},
      {"the same, the index itself", 3, kRegion, 0, 4096, kReadIndexMeta, -1, -13153, 1, ""},
  };
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int t = tag++;
    const int queried = backend_->CallCount("QueryCacheBlockIndex");
    auto read = [&, t] {
      service_->ReadIndex(c.slot, c.region, 3, c.offset, c.length, c.type,
                          [this, t](int code, const ReadIndexResult& r) { answers_.Add(t, code, Entries(r.blocks)); });
      return 0;
    };
    if (c.from_worker < 0) {
      read();
    } else {
      OnWorker(static_cast<size_t>(c.from_worker), read);
    }
    const IndexAnswer a = answers_.Wait(t);
    EXPECT_EQ(c.code, a.code);
    EXPECT_EQ(c.answer_worker, a.worker);
    EXPECT_EQ(c.entries, a.entries);
    if (c.code != 0) {
      EXPECT_EQ(queried, backend_->CallCount("QueryCacheBlockIndex"));  // the index not reached
    }
  }
  OnWorker(1, [] { return 0; });
  for (int t = 0; t < tag; ++t) EXPECT_EQ(1, answers_.Calls(t)) << t;
}

// The console reads the whole of a region of 2^44 bytes (2^32 blocks) from
// the caches or the database: the range is asked window by window instead
// of being cut to its low 32 bits, which left it empty.
TEST_F(SlotIndexOpsTest, ReadIndexOfAWholeRegionOfTheLargestSize) {
  constexpr int64_t kSize = int64_t{1} << 44;
  constexpr uint32_t kLast = 0xFFFFFFFFu;
  OnWorker(1, [this] {
    region_->core()->meta.set_region_size(kSize);
    return 0;
  });
  backend_->StoreEntry(5, 1, ChunkBlock(7, 0));
  backend_->StoreEntry((1u << 31) + 2, 1, ChunkBlock(8, 0));  // in the upper window
  PutInWriteCache(kLast, 2, 9);
  struct Case {
    const char* what;
    ReadIndexType type;
    std::string entries;
  };
  const Case cases[] = {
      {"caches", kReadIndexCacheMeta, "4294967295@2:9 "},
      {"database", kReadIndexDbMeta, "5@1:7 2147483650@1:8 4294967295@2:9 "},
  };
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int t = tag++;
    uint64_t end_lba = 0;
    service_->ReadIndex(1, kRegion, 3, 0, kSize, c.type, [this, t, &end_lba](int code, const ReadIndexResult& r) {
      end_lba = r.end_lba;  // written before the answer is published
      answers_.Add(t, code, Entries(r.blocks));
    });
    const IndexAnswer a = answers_.Wait(t);
    EXPECT_EQ(0, a.code);
    EXPECT_EQ(c.entries, a.entries);
    EXPECT_EQ(uint64_t{1} << 32, end_lba);
  }
}

// A limited read with flush sees what the write cache held at the call.
TEST_F(SlotIndexOpsTest, ReadIndexLimitWithFlushAnswersOnceTheWriteCacheIsStored) {
  PutInWriteCache(3, 2, 9);
  backend_->HoldWrites();
  std::promise<std::string> answer;
  service_->ReadIndexLimit(1, kRegion, 5, 0, true, 10,
                           [&answer](common::Error err, std::shared_ptr<RegionIndexEntries> entries) {
                             answer.set_value(fmt::format("{} {}", err.Code(), entries ? Entries(*entries) : "null"));
                           });
  std::future<std::string> got = answer.get_future();
  ASSERT_TRUE(common::test::WaitUntil([&] { return backend_->CallCount("WriteBlockIndex") == 1; }));
  EXPECT_EQ(0, backend_->CallCount("ReadBlockIndexLimit"));  // the read waits for the layer
  backend_->ReleaseWrites();
  EXPECT_EQ("0 3@2:9 ", got.get());

  // The offset is checked before anything else.
  struct Case {
    int32_t slot;
    int64_t offset;
    int code;
  };
  SlotTables::AddSlot(*service_, 3, 1);
  for (const Case& c : {Case{1, -4096, -13000}, Case{1, 4097, -13160}, Case{3, 0, -13153}}) {
    std::promise<int> refused;
    service_->ReadIndexLimit(c.slot, kRegion, 5, c.offset, true, 10,
                             [&refused](common::Error err, std::shared_ptr<RegionIndexEntries> entries) {
                               EXPECT_EQ(nullptr, entries);
                               refused.set_value(err.Code());
                             });
    EXPECT_EQ(c.code, refused.get_future().get()) << c.offset;
  }
}

TEST_F(SlotIndexOpsTest, UpdateIndexTable) {
  backend_->StoreEntry(2, 1, ChunkBlock(7, 0));
  struct Case {
    const char* what;
    int64_t region;
    int64_t offset;
    int64_t version;
    uint64_t chunk;
    UpdateIndexType type;
    bool db_fails;
    int code;
    int cache_updates;  // added by the call
    std::string stored;
  };
  const uint64_t pooled = (uint64_t{3} << 56) | 70;  // a chunk id above 32 bits stays whole
  const Case cases[] = {
      {"no slot holds the region", 99, 8192, 1, 70, kUpdateIndexMeta, false, -13151, 0, "2@1:7 "},
      {"region being deleted", 13, 8192, 1, 70, kUpdateIndexMeta, false, -13153, 0, "2@1:7 "},
      {"chunk id 0", kRegion, 8192, 1, 0, kUpdateIndexMeta, false, -13000, 0, "2@1:7 "},
      {"negative version", kRegion, 8192, -1, 70, kUpdateIndexMeta, false, -13000, 0, "2@1:7 "},
      {"offset 4097", kRegion, 4097, 1, 70, kUpdateIndexMeta, false, -13160, 0, "2@1:7 "},
      {"past the region", kRegion, 1 << 20, 1, 70, kUpdateIndexMeta, false, -13158, 0, "2@1:7 "},
      {"cache only", kRegion, 8192, 1, 71, kUpdateIndexCacheMeta, false, 0, 1, "2@1:7 "},
      {"failed database write leaves the cache", kRegion, 8192, 1, 72, kUpdateIndexMeta, true, -5, 0, "2@1:7 "},
      {"database only", kRegion, 8192, 1, 73, kUpdateIndexDbMeta, false, 0, 0, "2@1:73 "},
      {"database, then cache", kRegion, 8192, 1, pooled, kUpdateIndexMeta, false, 0, 1, fmt::format("2@1:{} ", pooled)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.db_fails) backend_->FailNext("UpdateDataIndex", {common::Error(5)});
    const size_t cache_updates = backend_->CacheUpdates().size();
    std::promise<int> answer;
    service_->UpdateIndex(c.region, c.offset, c.version, c.chunk, 4, c.type,
                          [&answer](common::Error err) { answer.set_value(err.Code()); });
    EXPECT_EQ(c.code, answer.get_future().get());
    EXPECT_EQ(cache_updates + static_cast<size_t>(c.cache_updates), backend_->CacheUpdates().size());
    RegionIndexEntries stored;
    for (const auto& [key, block] : backend_->Stored()) stored[key.first] = {key.second, block};
    EXPECT_EQ(c.stored, Entries(stored));
  }
}

// kDeleteIndexMeta answers once, after both removals; the database's
// failure is what the caller hears even though the cache removal succeeded.
TEST_F(SlotIndexOpsTest, DeleteIndexAnswersOnceAfterBothRemovals) {
  struct Case {
    const char* what;
    DeleteIndexType type;
    bool db_fails;
    int code;
    int db_deletes;
    int cache_drops;
  };
  const Case cases[] = {
      {"both", kDeleteIndexMeta, false, 0, 1, 1},
      {"both, database fails", kDeleteIndexMeta, true, -13123, 1, 1},
      {"cache only", kDeleteIndexCacheMeta, false, 0, 0, 1},
      {"database only", kDeleteIndexDbMeta, true, -13123, 1, 0},
  };
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int t = tag++;
    if (c.db_fails) backend_->FailNext("DeleteDataIndex", {common::Error(error::kErrorSSSlotUnwritable)});
    const int deletes = backend_->CallCount("DeleteDataIndex");
    const int drops = backend_->CallCount("InvalidateCache");
    service_->DeleteIndex(kRegion, {{2, 1}, {2, 3}}, c.type,
                          [this, t](common::Error err) { answers_.Add(t, err.Code()); });
    EXPECT_EQ(c.code, answers_.Wait(t).code);
    EXPECT_EQ(deletes + c.db_deletes, backend_->CallCount("DeleteDataIndex"));
    EXPECT_EQ(drops + c.cache_drops, backend_->CallCount("InvalidateCache"));
  }
  // Nothing answers twice.
  OnWorker(1, [] { return 0; });
  for (int t = 0; t < tag; ++t) EXPECT_EQ(1, answers_.Calls(t)) << t;
}

// The cache removals answer after the write cache was flushed.
TEST_F(SlotIndexOpsTest, CacheRemovalsAnswerAfterTheFlush) {
  struct Case {
    const char* what;
    std::function<void(std::function<void(common::Error)>)> call;
    const char* cache_op;
  };
  const Case cases[] = {
      {"delete, cache only",
       [this](auto done) {
         service_->DeleteIndex(kRegion, {{4, 2}}, kDeleteIndexCacheMeta, std::move(done));
       },
       "InvalidateCache"},
      {"DelCache",
       [this](auto done) {
         service_->DelCache(kRegion, {{4, 2}}, std::move(done));
       },
       "InvalidateCache"},
      {"InvalidRegionCache", [this](auto done) { service_->InvalidRegionCache(kRegion, 1, std::move(done)); },
       "DeleteRegionCache"},
  };
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int t = tag++;
    PutInWriteCache(4, 2, 8);
    backend_->HoldWrites();
    const int writes = backend_->CallCount("WriteBlockIndex");
    const int dropped = backend_->CallCount(c.cache_op);
    c.call([this, t](common::Error err) { answers_.Add(t, err.Code()); });
    ASSERT_TRUE(common::test::WaitUntil([&] { return backend_->CallCount("WriteBlockIndex") == writes + 1; }));
    EXPECT_EQ(0, answers_.Calls(t));
    EXPECT_EQ(dropped, backend_->CallCount(c.cache_op));
    backend_->ReleaseWrites();
    EXPECT_EQ(0, answers_.Wait(t).code);
    EXPECT_EQ(dropped + 1, backend_->CallCount(c.cache_op));
  }

  // Nothing to drop: answered without a flush.
  std::promise<int> empty;
  const int writes = backend_->CallCount("WriteBlockIndex");
  service_->DelCache(kRegion, {}, [&empty](common::Error err) { empty.set_value(err.Code()); });
  EXPECT_EQ(0, empty.get_future().get());
  EXPECT_EQ(writes, backend_->CallCount("WriteBlockIndex"));

  // No slot, no worker, no region.
  struct Refusal {
    const char* what;
    std::function<void(std::function<void(common::Error)>)> call;
    int code;
    const char* line;
  };
  const Refusal refusals[] = {
      {"DelCache, no slot holds the region",
       [this](auto done) {
         service_->DelCache(99, {{1, 1}}, std::move(done));
       },
       -13151, "DelCacheMeta, get region slot error, sn=99"},
      {"InvalidRegionCache, slot not held",
       [this](auto done) { service_->InvalidRegionCache(kRegion, 7, std::move(done)); }, -13151,
       "invalid region cache iowork error, region_sn=11, slot_sn=7, error=not found iowork"},
      {"InvalidRegionCache, region not there",
       [this](auto done) { service_->InvalidRegionCache(12, 1, std::move(done)); }, -13153,
       "invalid region cache, get region error, region_sn=12, slot_sn=1, status=-13153"},
      {"InvalidRegionCache, another slot's region",
       [this](auto done) {
         SlotTables::AddSlot(*service_, 3, 1);
         service_->InvalidRegionCache(kRegion, 3, std::move(done));
       },
       -13153, "invalid region cache, get region error, region_sn=11, slot_sn=3, status=-13153"},
      {"DeleteIndex, no slot holds the region",
       [this](auto done) {
         service_->DeleteIndex(99, {{1, 1}}, kDeleteIndexMeta, std::move(done));
       },
       -13151, "DeleteIndex get iowork error, region_sn=99, slot_sn=0, error=not found iowork"},
      {"DeleteIndex, region being deleted",
       [this](auto done) {
         service_->DeleteIndex(13, {{1, 1}}, kDeleteIndexMeta, std::move(done));
       },
       -13153, "DeleteIndex, get region error, region_sn=13, slot_sn=1, status=-13157"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    test::LogCapture capture;
    std::promise<int> answer;
    r.call([&answer](common::Error err) { answer.set_value(err.Code()); });
    EXPECT_EQ(r.code, answer.get_future().get());
    const std::string logs = capture.Take();
    EXPECT_NE(std::string::npos, logs.find(r.line)) << logs;
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
