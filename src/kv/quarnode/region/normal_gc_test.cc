/*
 * Drives NormalGc through a fixture whose environment is three lambdas over test-owned fields: the
 * capacity to report, a list holding posted work, and a list of GC starts. A test counts garbage
 * with region writes or compactions, then calls a check. If garbage is large enough against both
 * limits, the check posts work, and the start is recorded once the test runs that work. A second
 * fixture covers the gate that holds launches back while writes of older versions are in flight,
 * noting the order in which held work runs. Conf keys and log limiters outlast a single object, so
 * they are set anew around tests and within some loops.
 */
#include "kv/quarnode/region/normal_gc.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log_limit.h"
#include "common/testing/death.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/published_conf.h"

namespace zelbo::tolm::kv::qn::gc {
namespace {

constexpr int32_t kSlot = 3;
constexpr int64_t kRegion = 41;
constexpr uint64_t kBlock = 4096;

// The arguments of one start_gc call. The host is a copy, since the call passes it by reference
// and the record is read after the call has returned.
struct StartCall {
  int32_t pool;
  int32_t slot;
  int64_t region;
  slotserverpb::GcLevel level;
  std::string host;
};

// The environment as a test drives it: a settable capacity, posts kept for
// the test to run, GC starts recorded.
class NormalGcTest : public ::testing::Test {
 protected:
  // The check threshold of 100 blocks is the figure that the garbage counts in the tests are
  // chosen around. The limiters are reset because a record used up by an earlier test would
  // otherwise be missing from this one's capture.
  void SetUp() override {
    Publish({{"qn_gc_check_threshold", "100"}});
    common::ResetLogLimiters();
  }
  // Takes the published keys away again, so that the next test does not start from this one's
  // settings.
  void TearDown() override { Publish({}); }

  // An empty map removes the keys published before. The threshold test relies on that to get from
  // its own 25 back to the default 20.
  static void Publish(const std::map<std::string, std::string>& keys) {
    test::PublishConf(keys);
    (void)Conf::GetConf();  // this thread's snapshot follows at once
  }

  // The lambdas hold the fixture's address and read its fields when called, so a test can change
  // capacity_, accept_posts_ or start_code_ after the object is made and the next call sees it.
  std::shared_ptr<const NormalGcEnv> Env() {
    NormalGcEnv env;
    env.space_capacity = [this](SpaceCapacity* out) {
      // Leaves `out` untouched when there is no capacity; the false result alone tells the caller.
      if (!capacity_) return false;
      *out = *capacity_;
      return true;
    };
    env.post = [this](std::function<void()> work) {
      // A refused post drops the work: it is not in posted_ and can not run later.
      if (!accept_posts_) return false;
      // Kept instead of run, so a test can look at the state between the decision to start and the
      // start itself.
      posted_.push_back(std::move(work));
      return true;
    };
    env.start_gc = [this](int32_t pool, int32_t slot, int64_t region, slotserverpb::GcLevel level,
                          const std::string& host) {
      starts_.push_back({pool, slot, region, level, host});
      return common::Error(start_code_);
    };
    return std::make_shared<const NormalGcEnv>(std::move(env));
  }

  // Initialised over a region of 1024 blocks, one block a bit.
  std::unique_ptr<NormalGc> Make(bool use_bitmap) {
    // Pool 2, passed to Init below, is the pool the start request is later expected to carry.
    auto gc = std::make_unique<NormalGc>(kSlot, kRegion, use_bitmap, Env());
    EXPECT_TRUE(gc->Init(2, 1024 * kBlock, kBlock).ok());
    return gc;
  }

  // Free share `free` percent of a space of 100 hundredths.
  void FreePercent(int64_t free) { capacity_ = SpaceCapacity{7, free * 1000, 100 * 1000}; }

  // Unset means that the environment has no capacity to give, which is how each test begins.
  std::optional<SpaceCapacity> capacity_;
  bool accept_posts_ = true;
  // Result code of the recorded GC starts; 0 is success.
  int start_code_ = 0;
  std::vector<std::function<void()>> posted_;
  std::vector<StartCall> starts_;
};

// At 20 % free the lowest threshold, 10, applies; 30 % still belongs to the middle band with 20,
// and 31 % moves up to 30. A capacity that can not be used leaves the previous answer standing,
// here 25.
TEST_F(NormalGcTest, ThresholdFollowsTheFreeShareAndKeepsTheLastGoodOne) {
  struct Case {
    const char* name;
    std::optional<SpaceCapacity> capacity;
    int32_t want;
    const char* want_log;  // null: no capacity record
  };
  const Case cases[] = {
      {"20 % free", SpaceCapacity{1, 20, 100}, 10, nullptr},
      {"30 % free", SpaceCapacity{1, 30, 100}, 20, nullptr},
      {"31 % free", SpaceCapacity{1, 31, 100}, 30, nullptr},
      {"a total under 100 keeps it silently", SpaceCapacity{1, 40, 50}, 25, nullptr},
      {"a total of 0", SpaceCapacity{7, 0, 0}, 25,
       "unavailable cache space capacity: {\"space_id\":7,\"available_capacity\":0,\"total_capacity\":0}"},
      {"a negative total", SpaceCapacity{7, 5, -100}, 25, "unavailable cache space capacity: "},
      {"no capacity", std::nullopt, 25, "can not get space capacity."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two cases expect a record with the same beginning; without the reset the limiter would
    // swallow the second one.
    common::ResetLogLimiters();
    auto gc = Make(false);
    // A last good value that the default keys cannot give.
    Publish({{"qn_gc_normal_triger_shift2", "25"}});
    // 25 of 100 free falls into the middle band, whose threshold was just published as 25. Asking
    // once makes the object remember it.
    capacity_ = SpaceCapacity{1, 25, 100};
    ASSERT_EQ(gc->GetThreshold(), 25);
    // The key goes before the case is tried, so a later 25 can come from the remembered value and
    // not from the conf.
    Publish({});
    capacity_ = c.capacity;
    // Opened after the first GetThreshold, so that the capture covers the call under test and not
    // the preparation.
    test::LogCapture log;
    EXPECT_EQ(gc->GetThreshold(), c.want);
    const std::string lines = log.Take();
    if (c.want_log == nullptr) {
      // The word occurs in both capacity records, so this one search rules out either.
      EXPECT_EQ(lines.find("capacity"), std::string::npos) << lines;
    } else {
      EXPECT_EQ(test::CountOf(lines, c.want_log), 1) << lines;
    }
  }
}

// The two records are limited independently: five calls without a capacity and five with a total
// of 0 leave one line of each kind.
TEST_F(NormalGcTest, CapacityRecordsAreLimitedToOnePerTenSeconds) {
  auto gc = Make(false);
  test::LogCapture log;
  // An object that has not yet seen a usable capacity answers 10.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gc->GetThreshold(), 10);
  capacity_ = SpaceCapacity{7, 0, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gc->GetThreshold(), 10);
  const std::string lines = log.Take();
  EXPECT_EQ(test::CountOf(lines, "can not get space capacity."), 1) << lines;
  EXPECT_EQ(test::CountOf(lines, "unavailable cache space capacity: "), 1) << lines;
}

// Two conditions must hold together: the ratio may equal its threshold, but the garbage must
// exceed the check threshold. 300 of 1000 blocks is 30 % and starts, while 100 of 100 blocks is
// 100 % and does not, because 100 is not above 100.
TEST_F(NormalGcTest, CheckGarbageStartsAtTheRatioAndAboveTheCheckThreshold) {
  struct Case {
    const char* name;
    int32_t garbage;
    uint64_t capacity_blocks;
    bool want_start;
  };
  // 31 % free: ratio 30 %; qn_gc_check_threshold 100.
  const Case cases[] = {
      {"ratio equal to the threshold", 300, 1000, true},
      {"ratio just below", 299, 1000, false},
      {"garbage equal to the check threshold", 100, 100, false},
      {"garbage one above", 101, 100, true},
      {"capacity 0", 500, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list belongs to the fixture and not to the object, so a start from the previous case
    // would be counted here.
    posted_.clear();
    FreePercent(31);
    auto gc = Make(false);
    // Without bitmap mode each written block counts as garbage, overwritten or not.
    gc->StatisticRegionWrite(0, c.garbage, false);
    // The capacity is passed in bytes; the object turns it into blocks before comparing.
    EXPECT_EQ(gc->CheckGarbage(c.capacity_blocks * kBlock), c.want_start);
    EXPECT_EQ(posted_.size(), c.want_start ? 1u : 0u);
    // A start takes the garbage out of the count. A check that does not start keeps it, so that it
    // adds up towards a later one.
    EXPECT_EQ(gc->new_garbage(), c.want_start ? 0u : static_cast<uint64_t>(c.garbage));
  }
}

TEST_F(NormalGcTest, StartAsksForANormalJobAndLogsARefusal) {
  FreePercent(31);
  auto gc = Make(false);
  gc->StatisticRegionWrite(0, 400, false);
  test::LogCapture log;
  // 400 of 1000 blocks is 40 %, above the threshold of 30 %.
  ASSERT_TRUE(gc->CheckGarbage(1000 * kBlock));
  // The text is matched exactly, including the two spaces and the doubled equals sign. It shows
  // the garbage as it was before the start cleared it.
  EXPECT_EQ(test::CountOf(log.Take(), "region=41, use_bitmap=0, garbage=400,  valid_lba==1000, threshold=30"), 1);
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_TRUE(starts_.empty()) << "the start runs on the executor";
  // Set after the check has returned true: a failing start shows up in the log when the posted
  // work runs and can no longer change that answer.
  start_code_ = -error::kErrorKvNotInitialized;
  test::LogCapture refused;
  posted_[0]();
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].pool, 2);
  EXPECT_EQ(starts_[0].slot, kSlot);
  EXPECT_EQ(starts_[0].region, kRegion);
  EXPECT_EQ(starts_[0].level, slotserverpb::kNormal);
  EXPECT_EQ(starts_[0].host, "");
  EXPECT_EQ(test::CountOf(refused.Take(), "error="), 1);
}

TEST_F(NormalGcTest, RefusedPostReturnsFalseAndStillClears) {
  FreePercent(31);
  accept_posts_ = false;
  for (bool use_bitmap : {false, true}) {
    SCOPED_TRACE(use_bitmap);
    auto gc = Make(use_bitmap);
    // It has to come before the writes. In bitmap mode the first check with a capacity sets the IO
    // count to 0, which would otherwise wipe the 400 counted below.
    gc->CheckGarbage(kBlock);  // the one IO reset happens here
    gc->StatisticRegionWrite(0, 200, false);
    gc->StatisticRegionWrite(0, 200, false);  // bitmap: garbage 200, io 400
    // Both modes are well over the limits, so false can only come from the refused post: 400 of
    // 100 blocks without the bitmap, and 200 * 100 / (100 + 400) = 40 % with it.
    EXPECT_FALSE(gc->CheckGarbage(100 * kBlock));
    uint64_t count = 0;
    bool flag = false;
    // The flag tells which count was returned: the bitmap's IO count, or the plain garbage count.
    // After the clearing these are 400 - 200 = 200 and 0.
    gc->GetGcIOCount(&count, &flag);
    EXPECT_EQ(flag, use_bitmap);
    if (use_bitmap) {
      EXPECT_EQ(gc->bitmap()->garbage_count(), 0);
      EXPECT_EQ(count, 200u) << "the cleared garbage leaves the IO count";
    } else {
      EXPECT_EQ(count, 0u);
    }
  }
  EXPECT_TRUE(posted_.empty());
}

// The reset belongs to the first check that is given a capacity, whichever method makes it. Here
// JudgeIdleGc does it, and the CheckGarbage after it leaves the new count alone.
TEST_F(NormalGcTest, FirstNonZeroCapacityResetsTheIoCountOnce) {
  auto gc = Make(true);
  gc->StatisticRegionWrite(0, 50, false);
  EXPECT_FALSE(gc->CheckGarbage(0));
  EXPECT_EQ(gc->bitmap()->io_count(), 50) << "capacity 0 resets nothing";
  EXPECT_FALSE(gc->JudgeIdleGc(10 * kBlock));
  EXPECT_EQ(gc->bitmap()->io_count(), 0);
  gc->StatisticRegionWrite(0, 10, false);
  EXPECT_FALSE(gc->CheckGarbage(10 * kBlock));
  EXPECT_EQ(gc->bitmap()->io_count(), 10);
  // A later Init keeps the one-time flag.
  ASSERT_TRUE(gc->Init(2, 1024 * kBlock, kBlock).ok());
  // Init has dropped the counts, so 7 blocks make 7. Had Init also cleared the flag, the check
  // below would bring them back to 0.
  gc->StatisticRegionWrite(0, 7, false);
  EXPECT_FALSE(gc->CheckGarbage(10 * kBlock));
  EXPECT_EQ(gc->bitmap()->io_count(), 7);
}

TEST_F(NormalGcTest, BitmapModeStartsFromTheBitmapReportAndTakesTheGarbageOut) {
  FreePercent(31);
  auto gc = Make(true);
  EXPECT_FALSE(gc->CheckGarbage(100 * kBlock));  // IO reset; base 100
  // The first write of these blocks sets their bits and makes no garbage; the second finds the
  // bits set and makes 150. Both add to the IO count.
  gc->StatisticRegionWrite(0, 150, false);
  gc->StatisticRegionWrite(0, 150, false);  // garbage 150, io 300
  EXPECT_TRUE(gc->CheckGarbage(100 * kBlock)) << "150 * 100 / (100 + 300) = 37.5 %";
  EXPECT_EQ(gc->bitmap()->garbage_count(), 0);
  // The cleared garbage leaves the IO count as well: 300 - 150.
  EXPECT_EQ(gc->bitmap()->io_count(), 150);
  gc->StatisticRegionWrite(0, 80, false);  // garbage 80, io 230: 80 since the report
  // Both limits are missed: 80 is not above 100, and 80 * 100 / (100 + 230) is about 24 %, below
  // 30 %.
  EXPECT_FALSE(gc->CheckGarbage(100 * kBlock));
  EXPECT_EQ(posted_.size(), 1u);
}

TEST_F(NormalGcTest, CompactionCountsButStartsOnlyAtTheNextCheck) {
  FreePercent(31);
  auto plain = Make(false);
  // 500 of 1000 blocks is 50 % and would be enough for a start, yet this call posts nothing; the
  // garbage waits for the CheckGarbage below.
  plain->StatisticCompaction(500, 1000 * kBlock);
  EXPECT_EQ(plain->new_garbage(), 500u);
  EXPECT_TRUE(posted_.empty());
  EXPECT_TRUE(plain->CheckGarbage(1000 * kBlock));
  EXPECT_EQ(posted_.size(), 1u);

  posted_.clear();
  auto bitmap = Make(true);
  bitmap->StatisticCompaction(40, 1000 * kBlock);  // the check after the count makes the one IO reset
  EXPECT_EQ(bitmap->bitmap()->io_count(), 0);
  // The one-time reset has been used up by the call before, so this time the 40 blocks stay
  // counted.
  bitmap->StatisticCompaction(40, 1000 * kBlock);
  EXPECT_EQ(bitmap->bitmap()->io_count(), 40);
  EXPECT_TRUE(posted_.empty());
}

// The ratio may equal the idle share: 160 * 100 / 2000 is 8 %, while 159 gives 7.95 %. No space
// capacity is set, so the normal threshold would be 10; a true at 8 % shows that the idle share is
// what decides.
TEST_F(NormalGcTest, IdleJudgementComparesWithoutConsequences) {
  struct Case {
    const char* name;
    int32_t garbage;
    uint64_t capacity_blocks;
    bool want;
  };
  // qn_gc_idle_triger 8 %.
  const Case cases[] = {
      {"ratio equal to the idle share", 160, 2000, true},
      {"ratio below", 159, 2000, false},
      {"garbage equal to the check threshold", 100, 100, false},
      {"capacity 0", 500, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gc = Make(false);
    gc->StatisticRegionWrite(0, c.garbage, false);
    EXPECT_EQ(gc->JudgeIdleGc(c.capacity_blocks * kBlock), c.want);
    // Unlike a start, a true answer leaves the garbage in place, so asking again gives the same
    // result.
    EXPECT_EQ(gc->new_garbage(), static_cast<uint64_t>(c.garbage));
  }
  EXPECT_TRUE(posted_.empty());
}

// A region smaller than one block gets no bitmap, and Init still succeeds. From then on both modes
// ignore what is counted, including the plain one.
TEST_F(NormalGcTest, WithoutABitmapNothingCountsOrStarts) {
  FreePercent(31);
  for (int64_t region_bytes : {int64_t{-1}, int64_t{0}, int64_t{4095}}) {
    SCOPED_TRACE(region_bytes);
    for (bool use_bitmap : {false, true}) {
      // Built directly, since Make would already have called Init and the state before it is under
      // test too.
      NormalGc gc(kSlot, kRegion, use_bitmap, Env());
      EXPECT_TRUE(gc.GetBitmapInitStatus()) << "before Init";
      EXPECT_FALSE(gc.CheckGarbage(1000 * kBlock)) << "before Init";
      EXPECT_TRUE(gc.Init(0, region_bytes, kBlock).ok());
      EXPECT_EQ(gc.bitmap(), nullptr);
      // 500 of the 1000 blocks would pass both limits if they were counted.
      gc.StatisticRegionWrite(0, 500, false);
      gc.SetBitmapFromIndex("1");
      // Without a bitmap there is nothing to fill from an index, and the status reads as
      // initialised. With a bitmap it is false until SetBitmapFromIndex has run.
      EXPECT_TRUE(gc.GetBitmapInitStatus());
      EXPECT_FALSE(gc.CheckGarbage(1000 * kBlock));
      EXPECT_FALSE(gc.JudgeIdleGc(1000 * kBlock));
    }
  }
  EXPECT_TRUE(posted_.empty());
}

TEST_F(NormalGcTest, NegativeWriteCountIsIgnored) {
  for (bool use_bitmap : {false, true}) {
    // Both rounds expect the same record, so the limiter must let it through again.
    common::ResetLogLimiters();
    auto gc = Make(use_bitmap);
    test::LogCapture log;
    gc->StatisticRegionWrite(0, -5, false);
    // Starts at 1 so that the 0 expected below must have been written by the call.
    uint64_t count = 1;
    bool flag = false;
    gc->GetGcIOCount(&count, &flag);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(test::CountOf(log.Take(), "negative block count -5 ignored"), 1);
  }
}

TEST_F(NormalGcTest, InitBuildsTheBitmapFromTheRegionAndCluster) {
  struct Case {
    int64_t region_bytes;
    int64_t cluster_bytes;
    uint32_t want_cluster;
  };
  // The cluster is counted in blocks: 16384 / 4096 = 4. Sizes that do not fit fall back to 1, as
  // does a region of 1022 blocks, which is 255 clusters of 4 with 2 blocks left over.
  const Case cases[] = {
      {1024 * 4096, 16384, 4},
      {1024 * 4096, 0, 1},
      {1024 * 4096, 6000, 1},
      {1022 * 4096, 16384, 1},  // no multiple of the cluster
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster_bytes);
    NormalGc gc(kSlot, kRegion, true, Env());
    test::LogCapture log;
    ASSERT_TRUE(gc.Init(5, c.region_bytes, c.cluster_bytes).ok());
    EXPECT_EQ(test::CountOf(log.Take(), "normal gc init, pool id:5 slot=3, region=41"), 1);
    ASSERT_NE(gc.bitmap(), nullptr);
    EXPECT_EQ(gc.bitmap()->cluster_size(), c.want_cluster);
    EXPECT_FALSE(gc.GetBitmapInitStatus());
    gc.StatisticRegionWrite(static_cast<uint32_t>(c.region_bytes / 4096 - 1), 1, false);
    EXPECT_EQ(gc.bitmap()->io_count(), 1) << "the last block lies inside";
  }
  // The snapshot's cluster, and a repeated Init drops the bits and counts.
  Publish({{"qn_gc_bitmap_cluster", "8192"}});
  NormalGc gc(kSlot, kRegion, true, Env());
  // With two arguments, Init takes the cluster size from the conf: 8192 / 4096 = 2 blocks.
  ASSERT_TRUE(gc.Init(0, 1024 * 4096).ok());
  EXPECT_EQ(gc.bitmap()->cluster_size(), 2u);
  gc.StatisticRegionWrite(0, 4, false);
  gc.SetBitmapFromIndex("1");
  EXPECT_TRUE(gc.GetBitmapInitStatus());
  ASSERT_TRUE(gc.Init(0, 1024 * 4096).ok());
  EXPECT_FALSE(gc.GetBitmapInitStatus());
  EXPECT_EQ(gc.bitmap()->io_count(), 0);
  EXPECT_EQ(gc.bitmap()->size(), 0u);
}

// ---- writes in flight by version ----

class NormalGcGateTest : public NormalGcTest {
 protected:
  // The name is copied into the work, which may run long after this call. The fixture must still
  // be alive then, as the work writes to ran_.
  std::function<void()> Note(std::string name) {
    return [this, name] { ran_.push_back(name); };
  }
  std::vector<std::string> Queued(const NormalGc& gc, int64_t version) {
    std::vector<std::string> out;
    auto it = gc.inflight().find(version);
    if (it == gc.inflight().end()) return {"<none>"};
    // Run copies to read their names without disturbing ran_.
    const size_t before = ran_.size();
    for (const auto& w : it->second.callbacks) w.fn();
    out.assign(ran_.begin() + static_cast<std::ptrdiff_t>(before), ran_.end());
    ran_.resize(before);
    return out;
  }
  // -1 stands for no entry, as against 0 for an entry that has drained but is still kept.
  int32_t Count(const NormalGc& gc, int64_t version) {
    auto it = gc.inflight().find(version);
    return it == gc.inflight().end() ? -1 : it->second.inflight_io_count;
  }
  std::vector<std::string> ran_;
};

// The second argument of DecreaseInflightIO is the region's present version. An entry at 0 is
// erased when its version is older than that; at the present version it stays, since more writes
// may still come under it.
TEST_F(NormalGcGateTest, CurrentVersionDrainedToZeroStaysAndCountsOn) {
  NormalGc gc(kSlot, kRegion, true, Env());
  gc.IncreaseInflightIO(5);
  gc.DecreaseInflightIO(5, 5);
  EXPECT_EQ(Count(gc, 5), 0);
  gc.IncreaseInflightIO(5);
  EXPECT_EQ(Count(gc, 5), 1);
  gc.DecreaseInflightIO(5, 6);  // now older than the region: erased
  EXPECT_EQ(Count(gc, 5), -1);
}

// Both works wait on the single write at version 3. Its completion with the region already at 5
// runs them in the order they were handed in and erases the entry.
TEST_F(NormalGcGateTest, OlderVersionDrainingRunsItsWorkInOrder) {
  NormalGc alone(kSlot, kRegion, true, Env());
  alone.IncreaseInflightIO(3);
  alone.CheckInflightIoLazyLaunchGC(3, Note("a"));
  alone.CheckInflightIoLazyLaunchGC(3, Note("b"));
  EXPECT_TRUE(ran_.empty());
  alone.DecreaseInflightIO(3, 5);
  EXPECT_EQ(ran_, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(alone.inflight().empty());
}

// The region is at version 6 and launches at 5: the work waits at the oldest
// version with writes in flight, moves to newer ones below 6 as they drain
// and runs once none is left.
TEST_F(NormalGcGateTest, LaunchWaitsOldestFirstAndMovesToNewerVersions) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int>> in_flight;  // version, writes
    const char* parked;                              // the record when it waits
    std::vector<int64_t> completions;
    size_t runs_after;   // completions before it runs
    const char* handed;  // a record of one of the completions, if any
  };
  // In the first case the work waits at 4 behind one write. That completion hands it on to 5,
  // where two writes are left, and the second of those runs it. When 5 drains first its entry just
  // goes, and the completion at 4 finds nothing more to wait for.
  const Case cases[] = {
      {"oldest drains first",
       {{5, 2}, {4, 1}},
       "version=4 already have inflightio=1",
       {4, 5, 5},
       3,
       "version=5 already have inflightio=2"},
      {"newer drains first", {{5, 2}, {4, 1}}, "version=4 already have inflightio=1", {5, 5, 4}, 3, ""},
      {"only newer than the launch", {{7, 1}}, "", {}, 0, ""},
      {"newer writes never hold it", {{4, 1}, {5, 1}, {6, 1}}, "version=4 already have inflightio=1", {5, 4}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ran_.clear();
    NormalGc gc(kSlot, kRegion, true, Env());
    for (const auto& [version, writes] : c.in_flight) {
      for (int i = 0; i < writes; ++i) gc.IncreaseInflightIO(version);
    }
    test::LogCapture log;
    gc.CheckInflightIoLazyLaunchGC(5, Note("gc"));
    const std::string parked = log.Take();
    if (*c.parked != 0) {
      EXPECT_EQ(test::CountOf(parked, c.parked), 1) << parked;
    } else {
      EXPECT_EQ(test::CountOf(parked, "already have inflightio"), 0) << parked;
    }
    for (size_t i = 0; i < c.completions.size(); ++i) {
      // Tested ahead of each completion, so the work is caught both when it runs too early and
      // when it runs too late.
      EXPECT_EQ(ran_.empty(), i < c.runs_after) << "before completion " << i;
      gc.DecreaseInflightIO(c.completions[i], 6);
    }
    EXPECT_EQ(ran_, (std::vector<std::string>{"gc"}));
    if (*c.handed != 0) {
      const std::string records = log.Take();
      EXPECT_EQ(test::CountOf(records, c.handed), 1) << records;
    }
    for (const auto& [version, writes] : c.in_flight) {
      // Entries at 6 or above are not older than the region, and their writes are still in flight.
      if (version < 6) {
        EXPECT_EQ(Count(gc, version), -1) << "drained version " << version << " stays";
      }
    }
  }
}

TEST_F(NormalGcGateTest, LazyLaunchWaitsOnlyForVersionsAtOrBelowIt) {
  NormalGc gc(kSlot, kRegion, true, Env());
  gc.IncreaseInflightIO(9);
  gc.CheckInflightIoLazyLaunchGC(5, Note("now"));
  EXPECT_EQ(ran_, (std::vector<std::string>{"now"})) << "version 9 never delays it";
  EXPECT_EQ(Count(gc, 9), 1);

  ran_.clear();
  // A write of the launch version itself does hold the work, unlike the one at 9.
  gc.IncreaseInflightIO(5);
  test::LogCapture log;
  gc.CheckInflightIoLazyLaunchGC(5, Note("held"));
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(test::CountOf(log.Take(), "version=5 already have inflightio=1"), 1);
  // Version 9 still has a write in flight and is older than the region's 10, but the work was
  // launched at 5 and does not move on to it.
  gc.DecreaseInflightIO(5, 10);
  EXPECT_EQ(ran_, (std::vector<std::string>{"held"}));
}

TEST_F(NormalGcGateTest, DrainedWorkSurvivesALazyLaunch) {
  struct Case {
    const char* name;
    bool older_in_flight;
  };
  for (const Case& c : {Case{"nothing older: runs first", false}, Case{"queued ahead behind the older", true}}) {
    SCOPED_TRACE(c.name);
    ran_.clear();
    NormalGc gc(kSlot, kRegion, true, Env());
    gc.IncreaseInflightIO(4);
    gc.CheckInflightIoLazyLaunchGC(4, Note("queued"));
    // Added after the first launch on purpose: had it been in flight before, that launch would
    // have waited at 2, the oldest version, and not at 4.
    if (c.older_in_flight) gc.IncreaseInflightIO(2);
    gc.DecreaseInflightIO(4, 4);  // the current version: stays at 0 with its work
    ASSERT_EQ(Count(gc, 4), 0);
    ASSERT_EQ(Queued(gc, 4), (std::vector<std::string>{"queued"}));
    // Finds the drained entry at 4 and must not lose its work. That work keeps its place ahead of
    // the new one, whether both run now or both wait at version 2.
    gc.CheckInflightIoLazyLaunchGC(5, Note("new"));
    EXPECT_EQ(Count(gc, 4), -1) << "the drained entry is erased";
    if (c.older_in_flight) {
      EXPECT_TRUE(ran_.empty());
      EXPECT_EQ(Queued(gc, 2), (std::vector<std::string>{"queued", "new"}));
      gc.DecreaseInflightIO(2, 6);
    }
    EXPECT_EQ(ran_, (std::vector<std::string>{"queued", "new"}));
  }
}

// Held work runs inside DecreaseInflightIO and may add versions and launches of its own there, so
// the gate must bear changes to its map while it is running work.
TEST_F(NormalGcGateTest, WorkMayReenterTheGate) {
  NormalGc gc(kSlot, kRegion, true, Env());
  gc.IncreaseInflightIO(3);
  gc.CheckInflightIoLazyLaunchGC(3, [&] {
    ran_.push_back("outer");
    gc.IncreaseInflightIO(7);
    gc.CheckInflightIoLazyLaunchGC(7, Note("inner"));
  });
  gc.DecreaseInflightIO(3, 4);
  // The inner launch waits on the write at 7 that the outer work has just added, so the first
  // completion runs the outer work alone.
  EXPECT_EQ(ran_, (std::vector<std::string>{"outer"}));
  gc.DecreaseInflightIO(7, 8);
  EXPECT_EQ(ran_, (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(NormalGcGateTest, CompletionWithoutAWriteInFlightFailsTheAssertion) {
  // In this style the death test runs the binary anew for its child and does not go on from a bare
  // fork, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NormalGc gc(kSlot, kRegion, true, Env());
  // An entry at version 3 exists, so the assertion is about the missing version 4 and not about an
  // empty map.
  gc.IncreaseInflightIO(3);
  TOLM_EXPECT_ASSERTION_FAILS(gc.DecreaseInflightIO(4, 5), "iter != mvinflight_context_\\.end\\(\\)");
}

// ---- the environment ----

TEST_F(NormalGcTest, ReadSpaceCapacityCopiesTheCachedCapacity) {
  // A fixed clock and a post that refuses all work keep the cache from changing behind the test.
  SpaceCache::Hooks hooks;
  hooks.now_ms = [] { return int64_t{1000}; };
  hooks.post = [](size_t, std::function<void()>) { return false; };
  SpaceCache cache(hooks);
  // The nines are markers: a failed read must leave them as they are.
  SpaceCapacity out{9, 9, 9};
  EXPECT_FALSE(ReadSpaceCapacity(cache, &out));
  EXPECT_EQ(out.space_id, 9);
  slotmasterpb::SpaceCapacityInfo info;
  info.set_space_id(4);
  info.set_available_capacity(300);
  info.set_total_capacity(1000);
  cache.SetSpaceCapacity(info);
  ASSERT_TRUE(ReadSpaceCapacity(cache, &out));
  EXPECT_EQ(out.space_id, 4);
  EXPECT_EQ(out.available_capacity, 300);
  EXPECT_EQ(out.total_capacity, 1000);
}

TEST_F(NormalGcTest, ObjectsTakeTheDefaultInstalledWhenTheyAreMade) {
  const std::shared_ptr<const NormalGcEnv> builtin = DefaultNormalGcEnv();
  ASSERT_TRUE(builtin->start_gc);
  EXPECT_TRUE(builtin->start_gc(0, 1, 2, slotserverpb::kNormal, "").Is(error::kErrorKvNotInitialized));
  // The built-in environment leaves this function empty, so NormalGc has to cope with an
  // environment that can not report a capacity.
  EXPECT_FALSE(builtin->space_capacity);

  int posts = 0;
  auto installed = std::make_shared<NormalGcEnv>(NormalGcEnv::Builtin());
  // Counts the post and accepts it in one expression; the work itself is dropped.
  installed->post = [&posts](std::function<void()>) { return ++posts > 0; };
  SetDefaultNormalGcEnv(installed);
  NormalGc gc(kSlot, kRegion, false);
  // Replaced before the object is used, so the post counted below proves that the object kept the
  // environment from its construction. It also takes the lambda, which refers to the local
  // counter, out of the default.
  SetDefaultNormalGcEnv(nullptr);
  ASSERT_TRUE(gc.Init(0, 1024 * kBlock, kBlock).ok());
  gc.StatisticRegionWrite(0, 1000, false);
  EXPECT_TRUE(gc.CheckGarbage(100 * kBlock));
  EXPECT_EQ(posts, 1);
  EXPECT_NE(DefaultNormalGcEnv(), installed) << "null restores the built-in one";
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::gc
