// Closing slots: admission, what a close takes down, and in which order.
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
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/testing/wait_until.h"
#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_region.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/region_peer.h"
#include "kv/quarnode/testing/slot_service_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::FakeRegions;
using test::SlotServiceTest;
using test::SlotTables;

// Notes the I/O worker each cache release ran on.
class WorkerNotingCache : public indexcache::LruCacheProxy {
 public:
  WorkerNotingCache() : LruCacheProxy(0) {}
  // Runs on whichever thread drops the cache, while the test thread polls the list, so both sides
  // take the lock. The index is noted as it stands, so a release off every I/O worker would also
  // leave an entry and fail the comparison with worker 1.
  void ReleaseCacheResource() override {
    std::lock_guard<std::mutex> l(mu);
    releases.push_back(scheduler::IoWorker::GetTlsIndex());
  }
  // Static, because the caches are made inside the factory and the test holds no pointer to them.
  // The list outlives each cache, so a test clears it before it starts.
  static inline std::mutex mu;
  static inline std::vector<int> releases;  // guarded by mu
};

// Both arguments of the close callback in one value, so that a single promise can carry them.
struct CloseAnswer {
  common::Error error;
  SlotStatus_State state;
};

// The completion of a close, waited for.
struct CloseWait {
  // The callback keeps a pointer to this object, so the object must outlive the close. The promise
  // takes one value: a callback that ran twice would throw at the second set_value.
  SlotService::CloseSlotOptions Options(bool flush_index = false, bool refuse_opening = false) {
    SlotService::CloseSlotOptions o;
    o.flush_index = flush_index;
    o.refuse_opening = refuse_opening;
    o.callback = [this](common::Error e, SlotStatus_State s) { answer.set_value({std::move(e), s}); };
    return o;
  }
  // Blocks until the close has answered. Call it once per object, since a promise hands out its
  // future only once.
  CloseAnswer Get() { return answer.get_future().get(); }
  std::promise<CloseAnswer> answer;
};

// A slot that is already closing refuses whatever the options say. refuse_opening makes a
// difference only for a slot that is UP; READY and DOWN slots close with it set.
TEST_F(SlotServiceTest, CloseAdmission) {
  struct Case {
    SlotStatus_State state;
    bool refuse_opening;
    int code;  // 0: closed
    // A refusal answers the state the slot was found in, an admitted close answers DOWN.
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
    // Each case gets its own number, 11 to 16, because a refused slot stays in the tables and
    // would meet the next case.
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
    // An admitted close has removed the slot by the time it answers; a refused one leaves it to be
    // found.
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
    // 0 and -2 fail as numbers, before any lookup matters; 99 is a valid number that no slot was
    // added under.
    EXPECT_EQ(bad < 1 ? -13000 : -13151, a.error.Code());
    EXPECT_EQ(SlotStatus_State_UNDEFINED, a.state);
    const std::string log = capture.Take();
    EXPECT_EQ(std::string::npos, log.find("start close")) << log;
  }
}

// Both closes may see the slot UP, so admission has to test the state and change it as one step.
// Fifty rounds give the two threads many chances to collide.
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
    // Let go only after both calls have returned. Earlier, the admitted close could remove the
    // slot and the other would be told that it does not exist instead of CLOSING.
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
  // Has to be set before InitCache below, so that the slot's cache is one that notes its release.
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
  // No worker has this index; the failed lookup below must leave it untouched.
  size_t worker = 9;
  EXPECT_FALSE(service_->GetSlotIoWorker(4, &worker));
  EXPECT_EQ(9u, worker);
  EXPECT_TRUE(service_->ListRegion().empty());
  // The cache may be released after the close has answered, so the test polls for it.
  ASSERT_TRUE(common::test::WaitUntil([] {
    std::lock_guard<std::mutex> l(WorkerNotingCache::mu);
    return !WorkerNotingCache::releases.empty();
  }));
  {
    std::lock_guard<std::mutex> l(WorkerNotingCache::mu);
    // One release, on worker 1, where the slot was added: the cache belongs to that worker.
    EXPECT_EQ(std::vector<int>{1}, WorkerNotingCache::releases);
  }
  const std::vector<std::string> events = FakeRegions::Get().Events();
  EXPECT_EQ(region::Region::kStateClosed, r40->state());
  EXPECT_EQ(region::Region::kStateClosed, r41->state());
  // The GC information goes last, after whatever the region closes have recorded.
  EXPECT_EQ("DelGcInfo 2", events.back());
  const std::string log = capture.Take();
  EXPECT_TRUE(test::HasRecord(log, 2, "start close region=40 slot=4")) << log;
  EXPECT_TRUE(test::HasRecord(log, 2, "start close region=41 slot=4")) << log;
  // Matches only the first digit, since the two regions may be listed in either order and both
  // numbers begin with 4.
  EXPECT_TRUE(test::HasRecord(log, 2, "start close slot=4: regions [4")) << log;
  EXPECT_TRUE(test::HasRecord(log, 2, "close slot=4: ")) << log;
  EXPECT_TRUE(Reports().empty());
}

TEST_F(SlotServiceTest, FlushIndexCloseWaitsForEveryRegionClose) {
  SlotTables::AddSlot(*service_, 4, 0);
  // Each region has a write in flight: its close waits for it.
  std::vector<std::shared_ptr<region::Region>> regions = {AddRegion(4, 40, 0), AddRegion(4, 41, 0)};
  // Region state is touched on the worker that owns it, here worker 0.
  OnWorker(0, [&regions] {
    for (auto& r : regions) {
      r->core()->object = std::make_shared<object::Object>(r->get_region_sn(), nullptr);
      test::RegionTestPeer::StartWrite(r.get());
    }
    return 0;
  });
  // Filled in by hand because the test waits on one future several times with a timeout, which
  // CloseWait::Get cannot do.
  SlotService::CloseSlotOptions o;
  o.flush_index = true;
  std::promise<CloseAnswer> p;
  o.callback = [&p](common::Error e, SlotStatus_State s) { p.set_value({std::move(e), s}); };
  auto done = p.get_future();
  service_->CloseSlot(4, o);
  // A region turns kStateClosed while its write is still in flight, so this state alone does not
  // mean that its close has finished.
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
  // One of the two writes has ended. The close must still wait, which shows that it counts regions
  // and does not go on at the first.
  EXPECT_EQ(std::future_status::timeout, done.wait_for(std::chrono::milliseconds(50)));
  EXPECT_TRUE(FakeRegions::Get().Events().empty());
  OnWorker(0, [&regions] {
    test::RegionTestPeer::EndWrite(regions[1].get());
    return 0;
  });
  EXPECT_TRUE(done.get().error.ok());
  EXPECT_EQ(std::vector<std::string>{"DelGcInfo 2"}, FakeRegions::Get().Events());
}

// When the slot writer turns the step down, the close may not hang or leave the slot in CLOSING:
// it answers success and removes the slot, and the refusal shows only in the log.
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
  // Slot 5 is refused at once because it is already closing. Slot 6 is admitted but gets stuck
  // behind the held writer.
  SlotTables::AddSlot(*service_, 5, 0, SlotStatus_State_CLOSING);
  SlotTables::AddSlot(*service_, 6, 1);
  writer_.Hold(true);
  test::LogCapture capture;
  service_->CloseAllSlots();
  EXPECT_TRUE(test::HasRecord(capture.Take(), 3, "Wait slot close timed out 100ms."));
  // Only slot 5 has an outcome when the wait gives up; slot 6 is still pending.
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
