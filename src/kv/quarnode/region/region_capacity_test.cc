/*
 * Checks the capacities a region reports against a fake index backend whose counts, failures and
 * delays the tests script. The fixture puts one ready region on a real worker loop, and a fake
 * clock moves only when a test advances it. Region calls go through the loop, while the
 * computations they start finish in the background, so tests wait with Settle or a future before
 * they look at a result. The number of calls the backend has seen shows whether a query started a
 * computation or was served from the cache. The log formats are checked without a region.
 */
#include "kv/quarnode/region/region_capacity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/chunk_routine.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/fake_region_env.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/region_peer.h"
#include "kv/quarnode/testing/scripted_mem_chunk.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/wal_worker_loop.h"
#include "kv/quarnode/wal/types.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::FakeIndexBackend;
using test::RegionTestPeer;
using test::WalWorkerLoop;

constexpr int64_t kCapacityRegion = 21;
constexpr int32_t kSlot = 3;
// The fake clock is advanced in microseconds, while the region's interval and refresh times are in
// seconds.
constexpr int64_t kSecondUs = 1000000;

TEST(LbaCapcityTest, StartsEmptyAndPrintsBothCapacities) {
  LbaCapcity capacity;
  EXPECT_EQ(capacity.total_refresh_time, 0u);
  EXPECT_EQ(capacity.valid_refresh_time, 0u);
  EXPECT_TRUE(capacity.total_last_error.ok());
  EXPECT_TRUE(capacity.valid_last_error.ok());
  EXPECT_EQ(fmt::format("{}", capacity), "{total_lba_capacity(byte)=0, valid_lba_capacity(byte)=0}");

  capacity.total_lba_capacity = 12582912;
  capacity.valid_lba_capacity = 4096;
  capacity.total_refresh_time = 7;  // bookkeeping is not printed
  EXPECT_EQ(fmt::format("{}", capacity), "{total_lba_capacity(byte)=12582912, valid_lba_capacity(byte)=4096}");
}

TEST(VersionsCapacityOptionsTest, PrintsEveryFieldWithTheAddressEscaped) {
  VersionsCapacityOptions options;
  options.clone = true;
  options.slot_sn = 3;
  options.region_sn = 21;
  // Given out of order on purpose of the check: the set sorts them, so the text must read {2,5}.
  options.versions = {5, 2};
  options.clone_version = 11;
  // The trailing newline must come out as the four characters \x0a, so that an address cannot
  // break a log line in two.
  options.clone_slot_addr = "10.0.0.1:80\n";
  options.clone_slot_sn = 4;
  options.clone_region_sn = 9;
  EXPECT_EQ(fmt::format("{}", options),
            "{slot_sn=3, region_sn=21, versions={2,5}, clone=1, clone_version=11, clone_slot_addr=10.0.0.1:80\\x0a, "
            "clone_slot_sn=4, clone_region_sn=9}");
}

// A ready region over the fake index backend on one real worker, with a
// clock the test moves and plain garbage counting.
class RegionCapacityTest : public ::testing::Test {
 protected:
  RegionCapacityTest() {
    test::PublishConf({});
    loop_ = std::make_unique<WalWorkerLoop>();
    region_ = Make();
    // Make also fills backend_, a plain pointer through which the tests script the backend that
    // the index works on.
    auto index = std::make_shared<RegionIndex>(FakeIndexBackend::Make(kCapacityRegion, &backend_),
                                               test::WithProcessThreads(region::RegionIndexOptions()));
    loop_->Run([&] { ASSERT_EQ(region_->InitIndex(index), 0); });
    // The state is set directly instead of being reached through a startup. Garbage is only
    // counted in a ready region, as the partial case below shows.
    region_->core()->state.store(Region::kStateReady);
  }
  ~RegionCapacityTest() override {
    // Waits first, so that no result is still on its way to the region when it is released. The
    // release itself runs on the worker, where the region's other calls run.
    EXPECT_TRUE(Settle());
    loop_->Run([this] { region_.reset(); });
  }

  std::shared_ptr<Region> Make() {
    RegionOptions options;
    options.env = env_.env();
    // The steps below depend on this value: an age of 1200 seconds is still fresh, 1201 is due.
    options.update_capacity_interval_s = 1200;
    // With the bitmap off, the garbage figure is the plain count fed in through
    // StatisticRegionWrite.
    options.normal_gc_use_bitmap = false;
    auto r = std::make_shared<Region>(kCapacityRegion, kSlot, options);
    // Computed figures are posted to this key. It must be the loop's own, or the results would not
    // arrive there and Settle would wait in vain.
    r->set_worker_key(WalWorkerLoop::kWorkerKey);
    slotdbpb::RegionMeta meta;
    meta.set_slot_sn(kSlot);
    meta.set_region_sn(kCapacityRegion);
    meta.set_region_size(1 << 20);
    EXPECT_EQ(r->InitMeta(meta), 0);
    return r;
  }

  // Until no computation of a cached figure is on its way.
  bool Settle() {
    // The null check lets the wait end at once when there is no region to ask.
    return loop_->WaitUntil([this] { return !region_ || !RegionTestPeer::CapacityJobRunning(region_.get()); });
  }
  LbaCapcity Record() {
    LbaCapcity out;
    // Copied on the worker, since that is where finished computations write the record.
    loop_->Run([&] { out = region_->lba_capacity(); });
    return out;
  }

  test::FakeRegionEnv env_;
  std::unique_ptr<WalWorkerLoop> loop_;
  // Not owned here; it is used only while region_ and its index exist.
  FakeIndexBackend* backend_ = nullptr;
  std::shared_ptr<Region> region_;
};

TEST_F(RegionCapacityTest, TotalCapacityIsGarbagePlusTheValidCapacity) {
  struct Case {
    std::string name;
    uint32_t garbage_blocks;
    uint64_t valid;
    int state;
    uint64_t want;
  };
  // The second case is 10 * 4096 + 8192 = 49152. The third has the same garbage but a region that
  // is not ready, so only the 8192 valid bytes remain.
  const Case cases[] = {
      {"no garbage", 0, 8192, Region::kStateReady, 8192},
      {"10 garbage blocks", 10, 8192, Region::kStateReady, 49152},
      {"not ready: no garbage figure", 10, 8192, Region::kStatePartial, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    region_->core()->state.store(c.state);
    uint64_t total = 0;
    loop_->Run([&] {
      // The cases share one region, so garbage left from the case before would add to this one.
      region_->normal_gc()->ClearAll();
      region_->normal_gc()->StatisticRegionWrite(0, static_cast<int32_t>(c.garbage_blocks), false);
      region_->SetValidCapacity(c.valid);
      region_->GetTotalCapacity(&total);
    });
    EXPECT_EQ(total, c.want);
  }
}

// Both cached figures: the stored value at once; a computation when none
// ran, after the interval or after a failure; never two at a time.
TEST_F(RegionCapacityTest, CachedFiguresRefreshInTheBackground) {
  // Three stored LBAs make the total figure 3 * 4096 = 12288.
  for (uint32_t lba = 0; lba < 3; ++lba) backend_->StoreEntry(lba, 1, slotdbpb::RegionBlock());
  // Scripts 2 valid LBAs for version 3, 1 for version 5 and 4 outside them. The last argument is
  // the answer for a start/end range, which this test does not ask for.
  backend_->SetRangeValidLba({{3, 2}, {5, 1}}, 4, 0);
  struct Figure {
    std::string name;
    std::string op;
    std::function<uint64_t(Region&)> query;
    int64_t computed;
    std::function<common::Error(const LbaCapcity&)> error;
  };
  const Figure figures[] = {
      {"total", "ComputerTotalLba",
       [](Region& r) {
         // Starts at a value that is no valid answer, so the 0 expected from the first query must
         // have been written by the region.
         uint64_t out = 7;
         r.GetTotalLbaCapacity(&out);
         return out;
       },
       3 * 4096, [](const LbaCapcity& c) { return c.total_last_error; }},
      // Version 3 twice counts once: 4096 x (4 outside + 2 + 1).
      {"valid", "ComputerVersionRangeValidLba",
       [](Region& r) {
         uint64_t out = 7;
         r.GetVaidLbaCapacity({5, 3, 3}, &out);
         return out;
       },
       7 * 4096, [](const LbaCapcity& c) { return c.valid_last_error; }},
  };
  for (const Figure& f : figures) {
    SCOPED_TRACE(f.name);
    // Returns what the query itself answered, then waits for any job it started. The new result
    // therefore shows up only in the following step.
    auto query = [&] {
      uint64_t out = 0;
      loop_->Run([&] { out = f.query(*region_); });
      EXPECT_TRUE(Settle());
      return out;
    };
    const uint64_t computed = static_cast<uint64_t>(f.computed);
    // The backend counts calls over its whole life, so each figure is measured from here.
    const int before = backend_->CallCount(f.op);
    struct Step {
      const char* what;
      int64_t advance_s;
      bool fail;
      uint64_t want;
      int jobs;  // computations so far
    };
    // Seen from a first query at second 1000: at 2200 the age is exactly 1200 and no job starts,
    // at 2201 it is 1201 and one does. That job fails, so the next query, still at 2201, reads 0
    // and starts the third job because of the error alone. The last query finds its result.
    const Step steps[] = {
        {"first query: 0 and one job", 0, false, 0, 1},
        {"inside the interval: the result, no job", 1200, false, computed, 1},
        {"after the interval: a job, which fails", 1, true, computed, 2},
        {"after the failure: its 0 and a job at once", 0, false, 0, 3},
        {"settled again", 0, false, computed, 3},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      env_.AdvanceUs(s.advance_s * kSecondUs);
      // Set before the query, so that it hits the job this step starts.
      if (s.fail) backend_->FailNext(f.op, {common::Error(error::kErrorSSSlotAlreadyClosed)});
      EXPECT_EQ(query(), s.want);
      EXPECT_EQ(backend_->CallCount(f.op) - before, s.jobs);
    }
    if (f.name == "valid") {
      // Other versions inside the interval get the figure of {3, 5}.
      uint64_t other = 0;
      // Needs no Settle, as no job may start; the call count below confirms it.
      loop_->Run([&] { region_->GetVaidLbaCapacity({9}, &other); });
      EXPECT_EQ(other, computed);
      EXPECT_EQ(backend_->CallCount(f.op) - before, 3);
    }
    // A job on its way: later queries, even past the interval, start none.
    backend_->Hold(f.op);
    env_.AdvanceUs(1201 * kSecondUs);
    uint64_t out = 0;
    loop_->Run([&] { out = f.query(*region_); });
    EXPECT_EQ(out, computed);
    // The held job must have reached the backend before the clock moves again; otherwise the
    // fourth call might not be counted yet.
    ASSERT_TRUE(loop_->WaitUntil([&] { return backend_->CallCount(f.op) - before == 4; }));
    // The figure is now past its interval a second time, so only the computing flag can keep this
    // query from starting a fifth job.
    env_.AdvanceUs(1201 * kSecondUs);
    loop_->Run([&] { out = f.query(*region_); });
    EXPECT_EQ(out, computed);
    backend_->Release(f.op);
    EXPECT_TRUE(Settle());
    // Checked after the release, when a wrongly started job would have had its chance to reach the
    // backend.
    EXPECT_EQ(backend_->CallCount(f.op) - before, 4);
    EXPECT_TRUE(f.error(Record()).ok());
  }
  // The valid figure was asked for {3, 5} each time.
  EXPECT_EQ(backend_->RangeValidRequests(), (std::vector<std::map<int64_t, int64_t>>(4, {{3, 0}, {5, 0}})));
}

// A failed computation leaves its error in the record, and its 0.
TEST_F(RegionCapacityTest, FailedComputationStoresZeroAndItsError) {
  backend_->StoreEntry(1, 1, slotdbpb::RegionBlock());
  uint64_t out = 0;
  loop_->Run([&] { region_->GetTotalLbaCapacity(&out); });
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Record().total_lba_capacity, 4096);
  // One second past the interval; without it the next query would be served from the cache and the
  // scripted failure would stay unused.
  env_.AdvanceUs(1201 * kSecondUs);
  backend_->FailNext("ComputerTotalLba", {common::Error(error::kErrorSSSlotAlreadyClosed)});
  loop_->Run([&] { region_->GetTotalLbaCapacity(&out); });
  ASSERT_TRUE(Settle());
  const LbaCapcity record = Record();
  EXPECT_EQ(record.total_lba_capacity, 0);
  EXPECT_TRUE(record.total_last_error.Is(error::kErrorSSSlotAlreadyClosed));
  EXPECT_TRUE(record.valid_last_error.ok()) << "each figure on its own error";
  // The fake clock starts at second 1000. A failed run keeps its start time, so the early retry
  // comes from the stored error and not from a time reset to 0.
  EXPECT_EQ(record.total_refresh_time, 1000u + 1201u);
}

TEST_F(RegionCapacityTest, VersionCapacityIsTheIndexAnswer) {
  // A count of 3 must come out as 12582912 bytes, that is 4194304 for each one. This figure is not
  // measured in the 4096-byte blocks of the LBA figures.
  backend_->SetCapacityCount(3);
  VersionsCapacityOptions options;
  options.slot_sn = kSlot;
  options.region_sn = kCapacityRegion;
  options.versions = {4, 6};
  // Both outputs start with values that the first answer must replace, so a call that left them
  // alone would fail the checks.
  slotserverpb::CapacityStatus status = slotserverpb::kError_Capacity;
  int64_t capacity = -1;
  loop_->Run([&] { EXPECT_TRUE(region_->GetVersionsCapacity(options, &status, &capacity).ok()); });
  EXPECT_EQ(status, slotserverpb::kProcessing_Capacity);
  EXPECT_EQ(capacity, 0);
  // The first call only starts the computation and answers "processing" with 0. The second call
  // has to wait for its end to get the figure.
  ASSERT_TRUE(loop_->WaitUntil([&] { return !region_->region_index()->capacity_computing(); }));
  loop_->Run([&] { EXPECT_TRUE(region_->GetVersionsCapacity(options, &status, &capacity).ok()); });
  EXPECT_EQ(status, slotserverpb::kFinish_Capacity);
  EXPECT_EQ(capacity, 12582912);
  // One request for two calls: the second was answered from the finished computation and did not
  // start another.
  EXPECT_EQ(backend_->CapacityRequests(), (std::vector<std::set<int64_t>>{{4, 6}}));

  // Without an index there is nothing to count.
  std::shared_ptr<Region> bare = Make();
  loop_->Run(
      [&] { EXPECT_TRUE(bare->GetVersionsCapacity(options, &status, &capacity).Is(error::kErrorSSRegionNotReady)); });
}

// The snapshot figures answer once, on the general executor: the index's
// count in bytes, its error, or "closed" for a region that is gone.
TEST_F(RegionCapacityTest, SnapshotCapacitiesAnswerOnce) {
  // The final 5 answers the start/end question, the map and the 4 answer the question by versions.
  // The single and the combined snapshot figures thus get different counts from one script.
  backend_->SetRangeValidLba({{3, 2}, {5, 1}}, 4, 5);
  // Not held by any shared owner: to the job it is already gone.
  Region gone(kCapacityRegion, kSlot);
  struct Single {
    std::string name;
    Region* region;
    bool fail;
    int code;
    int64_t capacity;
  };
  // The counted case is 5 * 4096 = 20480. `gone` was never given an index either, so it has no
  // general executor: its -13156 comes straight from the refused post, on the calling thread.
  const Single singles[] = {
      {"counted", region_.get(), false, 0, 5 * 4096},
      {"index error", region_.get(), true, -13122, 0},
      {"region gone", &gone, false, -13156, 0},
  };
  for (const Single& c : singles) {
    SCOPED_TRACE(c.name);
    if (c.fail) backend_->FailNext("ComputerVersionRangeValidLba", {common::Error(error::kErrorSSSlotAlreadyClosed)});
    std::promise<std::pair<int, int64_t>> answered;
    // Counts the answers and keeps a second one from setting the promise twice, which would throw.
    // It is shared with the callback, so a late call would still find it alive.
    auto calls = std::make_shared<std::atomic<int>>(0);
    loop_->Run([&] {
      c.region->GetGetSingleSnapshotCapacity(2, 6, [&answered, calls](int code, int64_t capacity) {
        if (calls->fetch_add(1) == 0) answered.set_value({code, capacity});
      });
    });
    // Blocks until the callback has answered. The counter is raised before the promise is set, so
    // the check below sees at least that one call.
    EXPECT_EQ(answered.get_future().get(), std::make_pair(c.code, c.capacity));
    EXPECT_EQ(calls->load(), 1);
  }

  struct All {
    std::string name;
    Region* region;
    bool fail;
    int code;
    std::map<int64_t, int64_t> capacities;
  };
  // The 4 LBAs outside the versions must not appear in the counted answer: it holds 2 * 4096 for
  // version 3 and 4096 for version 5, and nothing else.
  const All alls[] = {
      {"counted", region_.get(), false, 0, {{3, 2 * 4096}, {5, 4096}}},
      // The map as the index left it: each version still maps to itself.
      {"index error", region_.get(), true, -13122, {{3, 3}, {5, 5}}},
      {"region gone", &gone, false, -13156, {}},
  };
  for (const All& c : alls) {
    SCOPED_TRACE(c.name);
    if (c.fail) backend_->FailNext("ComputerVersionRangeValidLba", {common::Error(error::kErrorSSSlotAlreadyClosed)});
    std::promise<std::pair<int, std::map<int64_t, int64_t>>> answered;
    loop_->Run([&] {
      c.region->GetGetAllSnapshotCapacity({3, 5}, [&answered](int code, const std::map<int64_t, int64_t>& m) {
        // No counter is needed here to keep out a second answer: setting the promise again would
        // throw.
        answered.set_value({code, m});
      });
    });
    EXPECT_EQ(answered.get_future().get(), std::make_pair(c.code, c.capacities));
  }
}

TEST(ChunkCapacityPrinter, CountsThenBytesPerList) {
  // Each field gets its own value, so two swapped fields would show in the text. The -1 checks
  // that capacities are printed as signed numbers.
  region::ValidChunkCapcity c;
  c.wal_chunk_capacity = -1;
  c.gc_last_chunk_capacity = 2;
  c.gc_chunk_capacity = 3;
  c.wal_chunk_size = 4;
  c.gc_last_chunk_size = 5;
  c.gc_chunk_size = 6;
  EXPECT_EQ(fmt::format("{}", c),
            "{wal_chunk_size=4, wal_chunk_capacity(byte)=-1, gc_last_chunk_size=5, gc_last_chunk_capacity(byte)=2, "
            "gc_chunk_size=6, gc_chunk_capacity(byte)=3}");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
