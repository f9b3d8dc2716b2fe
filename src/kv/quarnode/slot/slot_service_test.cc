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
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/scheduler/ioswitch.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/fake_region.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/region_peer.h"
#include "kv/quarnode/testing/slot_tables.h"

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

// One thread standing in for a slot-writer thread: runs what is queued in
// order, or keeps it while held.
class WriterThread {
 public:
  WriterThread() : thread_([this] { Loop(); }) {}
  ~WriterThread() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  int Post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (refuse_) return -4;
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
    return 0;
  }
  void Hold(bool hold) {
    {
      std::lock_guard<std::mutex> l(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  void Refuse() {
    std::lock_guard<std::mutex> l(mu_);
    refuse_ = true;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    while (true) {
      cv_.wait(l, [this] { return stop_ || (!hold_ && !queue_.empty()); });
      if (stop_) return;
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool hold_ = false;                        // guarded by mu_
  bool refuse_ = false;                      // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::thread thread_;
};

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
        *service_, [this](size_t, std::function<void()> fn) { return writer_.Post(std::move(fn)); },
        [this](std::function<void()> fn) {
          FakeRegions::Get().Record("general");
          general_.Post(std::move(fn));
          return true;
        });
  }
  void TearDown() override {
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
  WriterThread writer_;
  WriterThread general_;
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
  const Case cases[] = {
      {1, 0, -13000, false},  {1, -5, -13000, false}, {1, 99, -13153, false}, {1, 10, 0, true},
      {1, 11, -13155, true},  {1, 12, -13157, true},  {1, 13, -13157, true},  {1, 14, -13155, true},
      {2, 20, -13151, false}, {7, 10, -13151, false},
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
  FakeRegions::Get().versions = {4, 9};

  // Unassigned slot: answered before the call returns.
  int code = 1;
  service_->ListVersion(30, 8, 4096, [&code](int c, const std::vector<int64_t>& v) {
    code = c;
    EXPECT_TRUE(v.empty());
  });
  EXPECT_EQ(-13151, code);

  std::promise<std::pair<int, std::vector<int64_t>>> listed, refused;
  service_->ListVersion(30, 3, 8192, [&listed](int c, const std::vector<int64_t>& v) { listed.set_value({c, v}); });
  service_->ListVersion(31, 3, 0, [&refused](int c, const std::vector<int64_t>& v) { refused.set_value({c, v}); });
  EXPECT_EQ((std::pair<int, std::vector<int64_t>>{0, {4, 9}}), listed.get_future().get());
  EXPECT_EQ((std::pair<int, std::vector<int64_t>>{-13155, {}}), refused.get_future().get());

  service_->SetRegionCapacity(3, 30, 100);
  service_->SetRegionCapacityWithoutSnap(3, 30, 60);
  service_->SetRegionCapacity(3, 31, 1);  // not ready: dropped
  service_->SetRegionCapacity(8, 30, 1);  // no worker: dropped
  // Read on the worker, after what was posted before.
  EXPECT_EQ(100u, OnWorker(1, [&ready] { return test::RegionTestPeer::ValidCapacity(ready.get()); }));
  EXPECT_EQ(60u, OnWorker(1, [&ready] { return test::RegionTestPeer::CapacityWithoutSnap(ready.get()); }));
  EXPECT_EQ(0u, OnWorker(1, [&partial] { return test::RegionTestPeer::ValidCapacity(partial.get()); }));
  EXPECT_EQ((std::vector<std::string>{"ListVersion 30 8192 worker=1"}), FakeRegions::Get().Events());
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
      *service_, [this](size_t, std::function<void()> fn) { return writer_.Post(std::move(fn)); }, nullptr,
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
}  // namespace
}  // namespace zelbo::tolm::kv::qn
