#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/executor/timed_executor.h"
#include "common/testing/log_capture.h"
#include "kv/quarnode/gc/mgr/idle_gc.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::gc {

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kHourS = 3600;

// Jobs wait, with their due times, until the test fires them; Cancel works
// on pending jobs as the server's timer does.
class ScriptTimer : public common::TimedExecutor {
 public:
  int Start() override { return 0; }
  void Stop() override {}
  void Join() override {}
  void Shutdown() override {}
  bool Cancel(uint64_t id) override { return jobs_.erase(id) == 1; }
  uint64_t DoExecuteAt(const std::string_view&, int, std::chrono::steady_clock::time_point when,
                       std::function<void()>&& fn) override {
    if (refuse) return 0;
    jobs_[++last_id_] = {when.time_since_epoch().count(), std::move(fn)};
    return last_id_;
  }
  // Due times (ns) of the pending jobs, by id.
  std::vector<int64_t> Dues() const {
    std::vector<int64_t> out;
    for (const auto& [id, job] : jobs_) out.push_back(job.first);
    return out;
  }
  // Runs the pending job with the earliest due time; its due time.
  int64_t FireNext() {
    auto next = jobs_.begin();
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (it->second.first < next->second.first) next = it;
    }
    auto [due, fn] = std::move(next->second);
    jobs_.erase(next);
    fn();
    return due;
  }
  size_t pending() const { return jobs_.size(); }
  bool refuse = false;

 private:
  uint64_t last_id_ = 0;
  std::map<uint64_t, std::pair<int64_t, std::function<void()>>> jobs_;
};

// Regions 1..n of slot 3 on one real I/O worker's tables; the region GC
// closures queue until the test runs them; GC starts are recorded.
class IdleGcTest : public ::testing::Test {
 protected:
  static constexpr int32_t kSlot = 3;

  void SetUp() override {
    loop_ = std::make_unique<test::WalWorkerLoop>();
    service_ = std::make_shared<SlotService>();
    service_->Open(test::WithProcessThreads(SlotService::OpenOptions{}));
    test::SlotTables::AddSlot(*service_, kSlot, 0, SlotStatus_State_READY, nullptr);
    IdleGc::Env env;
    env.timer = &timer_;
    env.now_ns = [this] { return now_s_ * kSecondNs; };
    env.perf_now_s = [this] { return static_cast<uint64_t>(now_s_); };
    env.slots = service_;
    env.schedule = [this](size_t, std::function<void()> fn) {
      worker_.push_back(std::move(fn));
      return true;
    };
    env.start_gc = [this](int32_t pool, int32_t slot, int64_t region, slotserverpb::GcLevel level,
                          const std::string& host) {
      EXPECT_EQ(5, pool);
      std::shared_ptr<region::Region> found;
      EXPECT_EQ(0, service_->GetRegion(region, slot, &found)) << "region=" << region << " slot=" << slot;
      EXPECT_EQ("", host);
      starts_.emplace_back(region, level);
      return common::Error::NoError();
    };
    env.meta_pool = [] { return 5; };
    env.space_capacity = [this](slotmasterpb::SpaceCapacityInfo* out) {
      if (!capacity_) return false;
      *out = *capacity_;
      return true;
    };
    env.set_write_rate_limit = [this](int64_t mib) { limits_.push_back(mib); };
    env.is_stopped = [this] { return stopping_; };
    env.gc_under_way = [this](int64_t region_sn) { return under_way_.count(region_sn) != 0; };
    env.store_full_appends = [this] { return store_full_; };
    idle_.SetEnv(env);
  }

  void TearDown() override {
    service_.reset();
    loop_.reset();
  }

  // A ready region; with a bitmap it waits for the GC server's, and until
  // then every idle GC collects it; without one and without garbage it needs
  // no idle GC.
  void AddRegion(int64_t r, bool bitmap = true) {
    region::RegionOptions options;
    options.normal_gc_use_bitmap = bitmap;
    auto region = std::make_shared<region::Region>(r, kSlot, options);
    region->core()->state.store(region::Region::kStateReady);
    if (bitmap) {
      EXPECT_TRUE(region->normal_gc()->Init(1, 1 << 20, 32 * 1024).ok());
    }
    test::SlotTables::AddRegion(*service_, kSlot, r, region, 0);
  }
  void AddRegions(int64_t n) {
    for (int64_t r = 1; r <= n; ++r) AddRegion(r);
  }
  // A bitmap region whose `garbage` blocks were written twice (clusters of
  // 8 blocks); `complete`: its bitmap saw every write (a region made in this
  // run), so the count is known.
  void AddGarbageRegion(int64_t r, uint32_t garbage, bool complete) {
    AddRegion(r);
    std::shared_ptr<region::Region> region;
    ASSERT_EQ(0, service_->GetRegion(r, kSlot, &region));
    if (complete) region->normal_gc()->MarkBitmapComplete();
    for (int pass = 0; pass < 2 && garbage > 0; ++pass) region->normal_gc()->StatisticRegionWrite(0, garbage, false);
  }
  // Regions 1-4: 16 blocks of garbage, none, 8 that may be more (its bitmap
  // is not complete), 64.
  void AddMixedRegions() {
    AddGarbageRegion(1, 16, true);
    AddGarbageRegion(2, 0, true);
    AddGarbageRegion(3, 8, false);
    AddGarbageRegion(4, 64, true);
  }
  // The regions in the order a cycle takes them.
  std::vector<int64_t> Listed() {
    std::vector<int64_t> out;
    for (const auto& [slot, region] : service_->ListRegionSn()) out.push_back(region);
    return out;
  }
  // Runs the queued region GC closures (and what they queue).
  void RunWorker() {
    while (!worker_.empty()) {
      auto fn = std::move(worker_.front());
      worker_.pop_front();
      fn();
    }
  }
  // Due times of the timer jobs `arm` added, by id.
  std::vector<int64_t> DuesArmedBy(const std::function<void()>& arm) {
    const std::vector<int64_t> before = timer_.Dues();
    arm();
    std::vector<int64_t> after = timer_.Dues();
    for (int64_t due : before) after.erase(std::find(after.begin(), after.end(), due));
    return after;
  }
  std::vector<int64_t> Started() {
    std::vector<int64_t> out;
    for (const auto& s : starts_) out.push_back(s.first);
    return out;
  }
  // Fires the next job after moving the clocks to its due time.
  void FireNext() {
    int64_t due = 0;
    for (int64_t d : timer_.Dues()) due = due == 0 || d < due ? d : due;
    ASSERT_NE(0, due);
    now_s_ = due / kSecondNs;
    timer_.FireNext();
  }

  std::unique_ptr<test::WalWorkerLoop> loop_;
  std::shared_ptr<SlotService> service_;
  ScriptTimer timer_;
  int64_t now_s_ = 1000;
  std::deque<std::function<void()>> worker_;
  std::vector<std::pair<int64_t, slotserverpb::GcLevel>> starts_;
  std::unique_ptr<slotmasterpb::SpaceCapacityInfo> capacity_;
  std::vector<int64_t> limits_;
  bool stopping_ = false;
  std::set<int64_t> under_way_;  // regions whose GC the manager reports under way
  uint64_t store_full_ = 0;      // log appends the store refused for space
  IdleGc idle_;
};

TEST_F(IdleGcTest, CycleOfFiveRegionsWithTwoInFlight) {
  AddRegions(5);
  idle_.Start();
  // The first cycle at +600 s, the free-space check one period (30 s) on.
  EXPECT_EQ((std::vector<int64_t>{1600 * kSecondNs, 1030 * kSecondNs}), timer_.Dues());
  timer_.refuse = false;
  // Drop the free-space chain from the script: fire it once, then keep
  // only the cycle's jobs in view.
  FireNext();  // JudgeReverse at 1030: re-arms at +30 s
  FireNext();  // the next JudgeReverse at 1060
  now_s_ = 1600;
  // Find and fire the cycle start (due 1600).
  while (starts_.empty() && worker_.empty()) FireNext();
  const int64_t cycle_start = now_s_;
  RunWorker();
  const std::vector<int64_t> order = Listed();
  EXPECT_EQ((std::vector<int64_t>{order[0], order[1]}), Started());
  for (const auto& s : starts_) EXPECT_EQ(slotserverpb::kIdle, s.second);

  // Each of three reports starts the next region and re-arms the watchdog
  // 2 h later.
  for (size_t next = 2; next < 5; ++next) {
    now_s_ += 60;
    idle_.ScheduleNextRegion();
    RunWorker();
    EXPECT_EQ(order[next], Started().back());
    std::vector<int64_t> d = timer_.Dues();
    EXPECT_EQ(1, std::count(d.begin(), d.end(), (now_s_ + 2 * kHourS) * kSecondNs));
  }
  EXPECT_EQ(order, Started());
  // The fourth report finds the list used up: the next cycle at start + 24 h.
  now_s_ += 60;
  idle_.ScheduleNextRegion();
  auto cycle_due = [&] {
    std::vector<int64_t> d = timer_.Dues();
    return std::count(d.begin(), d.end(), (cycle_start + 24 * kHourS) * kSecondNs);
  };
  EXPECT_EQ(1, cycle_due());
  // The fifth cancels it and arms it again for the same time.
  now_s_ += 60;
  idle_.ScheduleNextRegion();
  EXPECT_EQ(1, cycle_due());
  EXPECT_EQ(5u, starts_.size());
}

TEST_F(IdleGcTest, EmptyServerRetriesAfterTheWatchdogDelay) {
  idle_.Init();
  EXPECT_EQ(std::vector<int64_t>{(1000 + 2 * kHourS) * kSecondNs}, timer_.Dues());
  RunWorker();
  EXPECT_TRUE(starts_.empty());
}

TEST_F(IdleGcTest, CleanRegionWithItsBitmapIsSkipped) {
  // Region 1 keeps no bitmap (initialised, no garbage); region 2 waits for
  // its bitmap; region 3 follows.
  AddRegion(1, false);
  AddRegion(2);
  AddRegion(3, false);
  IdleGc::Options options;
  options.execute_limit = 1;
  idle_.SetOptions(options);
  idle_.Init();
  RunWorker();
  // The clean ones passed their place on at once, in the same closure.
  EXPECT_EQ(std::vector<int64_t>{2}, Started());
  EXPECT_EQ(1u, idle_.inflight());
}

TEST_F(IdleGcTest, FullGcBesideACycleKeepsTheWatchdogArmed) {
  AddRegions(3);
  IdleGc::Options options;
  options.execute_limit = 1;
  idle_.SetOptions(options);
  idle_.Init();
  RunWorker();
  const std::vector<int64_t> order = Listed();
  ASSERT_EQ(std::vector<int64_t>{order[0]}, Started());
  // A full GC at the idle level raises the same in-flight count.
  idle_.ScheduleRegions(500, {{kSlot, order[1]}, {kSlot, order[2]}}, slotserverpb::kIdle);
  while (idle_.inflight() < 3) FireNext();
  // Reports while the count stays at the limit arm no new start...
  idle_.ScheduleNextRegion();
  idle_.ScheduleNextRegion();
  EXPECT_EQ(1u, idle_.inflight());
  // ...but a watchdog stays armed, and later reports still go on.
  EXPECT_EQ(1u, timer_.pending());
  idle_.ScheduleNextRegion();
  RunWorker();
  EXPECT_EQ(order[1], Started().back());
}

TEST_F(IdleGcTest, FullGcSpreadsTheStartsNoCloserThanTenMs) {
  struct Case {
    size_t regions;
    int64_t first_ms;
    int64_t last_ms;
  };
  // The first at once: it is the one with the most garbage.
  const Case cases[] = {{100, 0, 495'000}, {100'000, 0, 999'990}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regions);
    ScriptTimer timer;
    IdleGc::Env env;
    env.timer = &timer;
    env.now_ns = [] { return 0; };
    IdleGc idle;
    idle.SetEnv(env);
    std::vector<std::pair<int32_t, int64_t>> list;
    for (size_t i = 1; i <= c.regions; ++i) list.emplace_back(kSlot, static_cast<int64_t>(i));
    idle.ScheduleRegions(500, list, slotserverpb::kDeep);
    const std::vector<int64_t> dues = timer.Dues();
    ASSERT_EQ(c.regions, dues.size());
    EXPECT_EQ(c.first_ms * 1'000'000, dues.front());
    EXPECT_EQ(c.last_ms * 1'000'000, dues.back());
  }
}

// A full pass starts the region with the most garbage first, at once, then
// the others by their garbage, then those whose count may miss some; a
// region known to hold none is left out.
TEST_F(IdleGcTest, FullGcGoesByGarbageAndSkipsRegionsWithout) {
  AddMixedRegions();
  idle_.ScheduleRegions(500, slotserverpb::kNormal);
  EXPECT_EQ(3u, idle_.queued_full_gcs());
  std::vector<int64_t> dues = timer_.Dues();
  std::sort(dues.begin(), dues.end());
  const int64_t step_ns = int64_t{500'000 / 3} * 1'000'000;
  EXPECT_EQ((std::vector<int64_t>{1000 * kSecondNs, 1000 * kSecondNs + step_ns, 1000 * kSecondNs + 2 * step_ns}), dues);
  while (timer_.pending() > 0) FireNext();
  RunWorker();
  EXPECT_EQ((std::vector<int64_t>{4, 1, 3}), Started());
}

// An idle cycle goes by garbage too; the region without any is not listed.
TEST_F(IdleGcTest, IdleCycleGoesByGarbage) {
  AddMixedRegions();
  ::zelbo::tolm::test::ScopedCapture logs;
  idle_.Init();
  constexpr std::string_view kStarted = "init schedule idle gc.idle gc region:";
  std::vector<std::string> order;
  for (const auto& r : logs.Records()) {
    if (const size_t at = r.message.find(kStarted); at != std::string::npos) {
      order.push_back(r.message.substr(at + kStarted.size()));
    }
  }
  // Two in flight (the default), then the rest in turn.
  EXPECT_EQ((std::vector<std::string>{"4", "1"}), order);
  idle_.ScheduleNextRegion();
  const std::vector<::zelbo::tolm::test::CapturedRecord> records = logs.Records();
  EXPECT_EQ(1, std::count_if(records.begin(), records.end(), [](const auto& r) {
              return r.message.find("schedule next region idle gc.region:3") != std::string::npos;
            }));
  idle_.ScheduleNextRegion();
  idle_.ScheduleNextRegion();
  for (const auto& r : logs.Records()) EXPECT_EQ(r.message.find("region:2"), std::string::npos) << r.message;
}

// Short of free space (20 % or less by default), each free-space check
// starts GC of the regions with the most garbage, at most execute_limit
// under way, checks again a third of the period later; regions whose count
// may miss garbage take their turn once the known garbage is taken.
TEST_F(IdleGcTest, ShortOfFreeSpaceCollectsTheRegionsWithTheMostGarbage) {
  AddMixedRegions();
  capacity_ = std::make_unique<slotmasterpb::SpaceCapacityInfo>();
  capacity_->set_total_capacity(1000);
  capacity_->set_available_capacity(80);
  auto check = [&](int64_t period_s) {
    const std::vector<int64_t> before = timer_.Dues();
    idle_.JudgeReverse();
    std::vector<int64_t> after = timer_.Dues();
    for (int64_t due : before) after.erase(std::find(after.begin(), after.end(), due));
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ((now_s_ + period_s) * kSecondNs, after[0]);
  };
  check(10);
  EXPECT_EQ((std::vector<int64_t>{4, 1}), Started());
  for (const auto& s : starts_) EXPECT_EQ(slotserverpb::kNormal, s.second);
  // Both under way: nothing more.
  under_way_ = {4, 1};
  check(10);
  EXPECT_EQ(2u, starts_.size());
  // Their jobs took their garbage; what is left is the uncertain count.
  under_way_.clear();
  for (int64_t r : {4, 1}) {
    std::shared_ptr<region::Region> region;
    ASSERT_EQ(0, service_->GetRegion(r, kSlot, &region));
    region->TakeGcGarbage();
  }
  check(10);
  EXPECT_EQ((std::vector<int64_t>{4, 1, 3}), Started());
  const SpacePressure p = idle_.pressure();
  EXPECT_TRUE(p.gc);
  EXPECT_EQ(8, p.free_percent);
  EXPECT_EQ(3u, p.gc_starts);
  // Free space back: no more starts, the usual period.
  capacity_->set_available_capacity(500);
  check(30);
  EXPECT_EQ(3u, starts_.size());
  EXPECT_FALSE(idle_.pressure().gc);
  // Appends refused for space (one full disk) while the share looks fine:
  // collected all the same, until no more are refused.
  store_full_ += 5;
  check(10);
  EXPECT_EQ((std::vector<int64_t>{4, 1, 3, 3}), Started());
  EXPECT_TRUE(idle_.pressure().refusing);
  EXPECT_EQ(5u, idle_.pressure().store_refusals);
  // A check a period later without a refusal ends it (refusals a few
  // seconds apart: RefusalsSecondsApartKeepTheStoreRefusing).
  const size_t started = starts_.size();
  now_s_ += 10;
  check(30);
  EXPECT_EQ(started, starts_.size());
  EXPECT_FALSE(idle_.pressure().gc);
}

// Under pressure a slot that is not ready (read-only while it moves away,
// closing, opening) gets no GC start at every check; the places go to the
// ready slots' regions, and the slot's regions get theirs once it is ready.
TEST_F(IdleGcTest, ShortOfFreeSpaceStartsNoGcOfASlotThatIsNotReady) {
  constexpr int32_t kOtherSlot = 4;
  std::shared_ptr<Slot> other = test::SlotTables::AddSlot(*service_, kOtherSlot, 0, SlotStatus_State_READY, nullptr);
  AddGarbageRegion(1, 16, true);
  for (int64_t r : {5, 6}) {
    region::RegionOptions options;
    auto region = std::make_shared<region::Region>(r, kOtherSlot, options);
    region->core()->state.store(region::Region::kStateReady);
    ASSERT_TRUE(region->normal_gc()->Init(1, 1 << 20, 32 * 1024).ok());
    region->normal_gc()->MarkBitmapComplete();
    region->normal_gc()->StatisticRegionWrite(0, 64, false);
    region->normal_gc()->StatisticRegionWrite(0, 64, false);
    test::SlotTables::AddRegion(*service_, kOtherSlot, r, region, 0);
  }
  capacity_ = std::make_unique<slotmasterpb::SpaceCapacityInfo>();
  capacity_->set_total_capacity(1000);
  capacity_->set_available_capacity(80);
  for (SlotStatus_State state : {SlotStatus_State_READ_ONLY_DB, SlotStatus_State_CLOSING, SlotStatus_State_PRE_READY}) {
    SCOPED_TRACE(static_cast<int>(state));
    other->state.store(state);
    starts_.clear();
    for (int check = 0; check < 3; ++check) idle_.JudgeReverse();
    EXPECT_EQ((std::vector<int64_t>{1, 1, 1}), Started());
  }
  other->state.store(SlotStatus_State_READY);
  starts_.clear();
  idle_.JudgeReverse();
  std::vector<int64_t> started = Started();
  std::sort(started.begin(), started.end());
  EXPECT_EQ((std::vector<int64_t>{5, 6}), started);
}

// A log append the store refuses for space is tried again about every
// second, as often as the checks come under pressure, and a time-out's
// answer adds a back-off: on a stack two checks fell between two refusals
// while every write still failed, and health said the store was fine. The
// store counts as refusing until 3 s went by without one, also between
// checks further apart.
TEST_F(IdleGcTest, RefusalsSecondsApartKeepTheStoreRefusing) {
  AddMixedRegions();
  capacity_ = std::make_unique<slotmasterpb::SpaceCapacityInfo>();
  capacity_->set_total_capacity(1000);
  capacity_->set_available_capacity(500);
  struct Step {
    int64_t after_s;   // since the check before
    uint64_t refused;  // refusals since the check before
    bool refusing;
  };
  const Step steps[] = {{1, 0, false}, {1, 3, true}, {1, 0, true},  {1, 0, true},  {1, 1, true},
                        {1, 0, true},  {1, 0, true}, {1, 0, false}, {10, 2, true}, {10, 0, false}};
  int n = 0;
  for (const Step& s : steps) {
    now_s_ += s.after_s;
    store_full_ += s.refused;
    idle_.JudgeReverse();
    const SpacePressure p = idle_.pressure();
    EXPECT_EQ(s.refusing, p.refusing) << "check " << n;
    EXPECT_EQ(s.refusing, p.gc) << "check " << n;
    EXPECT_EQ(store_full_, p.store_refusals) << "check " << n;
    ++n;
  }
}

// Full GC requests repeated at any rate merge into the pass under way: one
// start a region, at the newest level while it is queued, none again for a
// region already started; a start that falls due while the region's GC is
// under way is dropped. Once nothing is queued, the next request starts a
// new pass.
TEST_F(IdleGcTest, RepeatedFullGcMergesIntoThePassUnderWay) {
  AddRegions(3);
  for (int i = 0; i < 1000; ++i) idle_.ScheduleRegions(500, slotserverpb::kDeep);
  EXPECT_EQ(3u, timer_.pending());
  EXPECT_EQ(3u, idle_.queued_full_gcs());
  const std::vector<int64_t> order = Listed();
  FireNext();  // the first region starts
  idle_.ScheduleRegions(500, slotserverpb::kNormal);
  EXPECT_EQ(2u, timer_.pending());  // not queued again in this pass
  under_way_ = {order[1]};
  FireNext();
  FireNext();
  RunWorker();
  EXPECT_EQ((std::vector<std::pair<int64_t, slotserverpb::GcLevel>>{{order[0], slotserverpb::kDeep},
                                                                    {order[2], slotserverpb::kNormal}}),
            starts_);
  EXPECT_EQ(0u, idle_.queued_full_gcs());
  // The pass is over: a request starts a new one, spread as before.
  idle_.ScheduleRegions(500, slotserverpb::kDeep);
  EXPECT_EQ(3u, timer_.pending());
  EXPECT_EQ(3u, idle_.queued_full_gcs());
}

TEST_F(IdleGcTest, ReversePressureFollowsTheFreeShare) {
  struct Case {
    int64_t total;
    int64_t available;
    std::vector<int64_t> applied;  // limits applied so far
  };
  // Each row runs on after the one before it.
  const Case cases[] = {
      {99, 0, {}},                      // q = 0: nothing
      {1000, 65, {100}},                // 6 %
      {1000, 70, {100, 200}},           // 7 %
      {1000, 80, {100, 200}},           // 8 %: same tier, not applied again
      {1000, 90, {100, 200, 400}},      // 9 %
      {1000, 100, {100, 200, 400}},     // 10 %
      {1000, 110, {100, 200, 400, 0}},  // 11 %: no limit
      {1000, 500, {100, 200, 400, 0}},  // still none: not applied again
      {0, 0, {100, 200, 400, 0}},       // no total capacity: unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << "/" << c.available);
    capacity_ = std::make_unique<slotmasterpb::SpaceCapacityInfo>();
    capacity_->set_total_capacity(c.total);
    capacity_->set_available_capacity(c.available);
    const size_t pending = timer_.pending();
    idle_.JudgeReverse();
    EXPECT_EQ(c.applied, limits_);
    // Every check arms the next.
    EXPECT_EQ(pending + 1, timer_.pending());
  }
}

// The first free-space check comes one check period after the start: a
// short period set for a small store holds from the start on.
TEST_F(IdleGcTest, FirstFreeSpaceCheckComesOnePeriodAfterTheStart) {
  for (int64_t period : {int64_t{3}, int64_t{45}, int64_t{0}}) {
    SCOPED_TRACE(period);
    IdleGc idle;
    IdleGc::Env env;
    env.timer = &timer_;
    env.now_ns = [this] { return now_s_ * kSecondNs; };
    idle.SetEnv(env);
    IdleGc::Options options;
    options.query_capacity_s = period;
    idle.SetOptions(options);
    // The first cycle, then the check (0 or below: the default period). The
    // jobs stay unfired: each IdleGc of the table ends with its iteration.
    EXPECT_EQ((std::vector<int64_t>{(now_s_ + 600) * kSecondNs, (now_s_ + (period > 0 ? period : 30)) * kSecondNs}),
              DuesArmedBy([&] { idle.Start(); }));
  }
}

TEST_F(IdleGcTest, CheckPeriodOfZeroOrBelowRunsEveryThirtySeconds) {
  for (int64_t period : {int64_t{0}, int64_t{-5}, int64_t{45}}) {
    SCOPED_TRACE(period);
    IdleGc::Options options;
    options.query_capacity_s = period;
    idle_.SetOptions(options);
    const std::vector<int64_t> after = DuesArmedBy([&] { idle_.JudgeReverse(); });
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ((now_s_ + (period > 0 ? period : 30)) * kSecondNs, after[0]);
  }
}

TEST_F(IdleGcTest, OverdueCycleEndAndSilentWatchdogBeginAFreshCycle) {
  AddRegions(2);
  IdleGc::Options options;
  options.execute_limit = 1;
  idle_.SetOptions(options);
  const std::vector<int64_t> order = Listed();
  idle_.Init();
  RunWorker();
  ASSERT_EQ(std::vector<int64_t>{order[0]}, Started());
  // No end reported for 2 h: the watchdog relists and starts from the front.
  FireNext();
  RunWorker();
  EXPECT_EQ((std::vector<int64_t>{order[0], order[0]}), Started());
  // Both end, the second after the cycle's 24 h: the next cycle begins in
  // the same call.
  idle_.ScheduleNextRegion();
  RunWorker();
  now_s_ += 25 * kHourS;
  idle_.ScheduleNextRegion();
  RunWorker();
  EXPECT_EQ((std::vector<int64_t>{order[0], order[0], order[1], order[0]}), Started());
  // Limit 0: nothing starts and the list stays; the watchdog still comes.
  options.execute_limit = 0;
  idle_.SetOptions(options);
  starts_.clear();
  FireNext();
  RunWorker();
  EXPECT_TRUE(Started().empty());
  EXPECT_EQ(std::vector<int64_t>{(now_s_ + 2 * kHourS) * kSecondNs}, timer_.Dues());
}

// Without fixed options the keys come from the configuration as each step
// runs: a console "config set" reaches the next free-space check and the
// next cycle. Each step runs on a fresh thread, whose first read takes the
// snapshot published last.
TEST_F(IdleGcTest, ConfigurationChangesReachTheNextStep) {
  // The snapshot before goes back, and this thread's copy with it: a later
  // case must not read these keys.
  struct Restore {
    ~Restore() {
      Conf::UpdateConf(std::move(saved));
      (void)Conf::LazyGetConf(0);
    }
    std::shared_ptr<Conf> saved = Conf::CloneConf();
  } restore;
  auto on_new_thread = [](const std::function<void()>& fn) { std::thread(fn).join(); };
  struct Case {
    std::map<std::string, std::string> keys;
    int64_t available;             // of 1000
    std::vector<int64_t> applied;  // limits applied so far
    int64_t period_s;              // of the next check
  };
  // Each row runs on after the one before it; 25 % free is above every
  // default tier.
  const Case cases[] = {
      {{}, 250, {}, 30},
      {{{"qn_gc_space_avail_rate_shift1_revpresure", "30"},
        {"qn_gc_limited_speed_shift1", "55"},
        {"qn_gc_query_capacity_period", "40"}},
       250,
       {55},
       40},
      {{{"qn_gc_space_avail_rate_shift1_revpresure", "30"}, {"qn_gc_limited_speed_shift1", "77"}}, 250, {55, 77}, 30},
      {{{"qn_gc_space_avail_rate_shift1_revpresure", "1"},
        {"qn_gc_space_avail_rate_shift2_revpresure", "2"},
        {"qn_gc_space_avail_rate_shift3_revpresure", "26"},
        {"qn_gc_limited_speed_shift3", "300"}},
       250,
       {55, 77, 300},
       10},  // at the last tier: GC under pressure, checks three times as often
      // The last tier at 30 %: limited, and GC under pressure with the next
      // check a third of the period later.
      {{{"qn_gc_space_avail_rate_shift3_revpresure", "30"}}, 250, {55, 77, 300, 400}, 10},
  };
  capacity_ = std::make_unique<slotmasterpb::SpaceCapacityInfo>();
  capacity_->set_total_capacity(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period_s);
    capacity_->set_available_capacity(c.available);
    test::PublishConf(c.keys);
    const std::vector<int64_t> before = timer_.Dues();
    on_new_thread([this] { idle_.JudgeReverse(); });
    EXPECT_EQ(c.applied, limits_);
    std::vector<int64_t> after = timer_.Dues();
    for (int64_t due : before) after.erase(std::find(after.begin(), after.end(), due));
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ((now_s_ + c.period_s) * kSecondNs, after[0]);
  }

  // A cycle: the regions in flight and the watchdog's delay.
  AddRegions(3);
  test::PublishConf({{"qn_gc_idle_execute_limit", "1"}, {"qn_gc_shreshold_idle_timeout", "5"}});
  const std::vector<int64_t> before = timer_.Dues();
  on_new_thread([this] { idle_.Init(); });
  RunWorker();
  EXPECT_EQ(1u, starts_.size());
  std::vector<int64_t> after = timer_.Dues();
  for (int64_t due : before) after.erase(std::find(after.begin(), after.end(), due));
  EXPECT_EQ(std::vector<int64_t>{(now_s_ + 5 * kHourS) * kSecondNs}, after);
}

TEST_F(IdleGcTest, StoppedTimerEndsTheChainsQuietly) {
  AddRegions(2);
  idle_.Init();
  RunWorker();
  ASSERT_EQ(2u, starts_.size());
  // Shutdown: the timer refuses jobs; reports, the cycle end and the
  // free-space check arm nothing and do not end the process.
  stopping_ = true;
  timer_.refuse = true;
  idle_.ScheduleNextRegion();
  idle_.ScheduleNextRegion();
  idle_.JudgeReverse();
  idle_.Start();
  EXPECT_EQ(0u, timer_.pending());
}

}  // namespace

}  // namespace zelbo::tolm::kv::qn::gc
