// The region index's version operations: capacities, compaction, version
// listings and counts, and its printers.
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
#include "kv/quarnode/testing/region_index_fixture.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using index_testing::At;
using index_testing::IndexOnWorker;
using index_testing::kRegion;
using index_testing::kUnitBytes;
using index_testing::Text;
using index_testing::Versions;
using index_testing::WaitFor;
using test::CountOf;
using test::FakeIndexBackend;

// ------------------------------------------------------------ capacity

class RegionIndexCapacityTest : public IndexOnWorker {
 protected:
  struct Reply {
    slotserverpb::CapacityStatus status;
    int64_t capacity;
  };
  Reply Read(const std::shared_ptr<RegionIndex>& index, const VersionCapacityComputerOptions& options) {
    // Seeded with an error status and -1, so an output that the call forgets to write fails the
    // comparison instead of passing by chance.
    Reply r{slotserverpb::kError_Capacity, -1};
    loop_->Run([&] { EXPECT_TRUE(index->ReadVersionCapacity(options, &r.status, &r.capacity).ok()); });
    return r;
  }
  bool Idle(const std::shared_ptr<RegionIndex>& index) {
    // Becomes true after a failure as well as after a success, so it says that the computation
    // ended and not how.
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
  // The first request starts the work and reports the previous capacity, which is still 0.
  EXPECT_EQ(r.status, slotserverpb::kProcessing_Capacity);
  EXPECT_EQ(r.capacity, 0);
  ASSERT_TRUE(Idle(index_));
  // Put after the result is ready. It must not change the cached answer, and it later gives the
  // held flush a layer to write.
  loop_->Run([&] { index_->PutDataIndex(At(1, 3), 1); });
  r = Read(index_, Versions({3}));
  EXPECT_EQ(r.status, slotserverpb::kFinish_Capacity);
  // 3 units of 4194304 bytes each.
  EXPECT_EQ(r.capacity, 12582912);
  // From the cache: neither a flush nor a second count.
  loop_->Run([&] {
    EXPECT_TRUE(index_->immutable_layers().empty());
    // The entry is still in the mutable layer, which shows that the cached answer did not seal or
    // flush it.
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
  // Waits until the flush has reached the held write, so the computation is certain to be running
  // during the requests below.
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("WriteBlockIndex") == 1; }));
  // {3} is in the list although it had a finished result: the cache holds one set, and {3, 5} took
  // its place when it started.
  for (const auto& versions : {std::set<int64_t>{3, 7}, std::set<int64_t>{3, 5}, std::set<int64_t>{3}}) {
    r = Read(index_, Versions(versions));
    EXPECT_EQ(r.status, slotserverpb::kProcessing_Capacity);
    EXPECT_EQ(r.capacity, 12582912);
  }
  backend_->ReleaseWrites();
  ASSERT_TRUE(Idle(index_));
  r = Read(index_, Versions({3, 5}));
  EXPECT_EQ(r.status, slotserverpb::kFinish_Capacity);
  // The result of {3, 5} replaces the earlier one: 5 units are 20971520 bytes.
  EXPECT_EQ(r.capacity, 5 * kUnitBytes);

  // Once idle, {3, 7} gets its own computation.
  backend_->SetCapacityCount(0);
  // A count of 0 makes the two answers differ: the first still shows the 5 units of {3, 5}, and
  // the second shows the new result.
  r = Read(index_, Versions({3, 7}));
  EXPECT_EQ(r.status, slotserverpb::kProcessing_Capacity);
  EXPECT_EQ(r.capacity, 5 * kUnitBytes);
  ASSERT_TRUE(Idle(index_));
  r = Read(index_, Versions({3, 7}));
  EXPECT_EQ(r.status, slotserverpb::kFinish_Capacity);
  EXPECT_EQ(r.capacity, 0);

  const std::vector<std::set<int64_t>> computed = {{3}, {3, 5}, {3, 7}};
  // Three computations for all the requests above. The {3, 7} asked while {3, 5} was running left
  // no entry; the one listed here comes from the later request.
  EXPECT_EQ(backend_->CapacityRequests(), computed);
  const std::string text = logs.Take();
  EXPECT_EQ(CountOf(text, "capacity not exists,create thread to computer capacity. region=7, versions="), 3) << text;
  // The text names {3, 7} as the request, so the line for {3} would not be counted by it.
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
    // Scripts a single failure, so a later call of the same operation can succeed. The clone case
    // needs no scripted failure; it fails for want of a source address.
    if (!c.fail_op.empty()) backend->FailNext(c.fail_op, {common::Error(c.code)});
    backend->SetCapacityCount(2);
    VersionCapacityComputerOptions options = Versions({4});
    options.clone = c.clone;
    test::LogCapture logs;
    // Gives the flush a layer to write. Without an entry the scripted write error would not be
    // reached.
    loop_->Run([&] { index->PutDataIndex(At(1, 4), 1); });
    Reply r = Read(index, options);
    EXPECT_EQ(r.status, slotserverpb::kProcessing_Capacity);
    ASSERT_TRUE(Idle(index));
    EXPECT_EQ(CountOf(logs.Take(), c.log), 1) << logs.Take();

    // Reset: the same set is not "finished", it is asked for again.
    r = Read(index, options);
    EXPECT_EQ(r.status, slotserverpb::kProcessing_Capacity);
    EXPECT_EQ(r.capacity, 0);
    // The captured text still holds the first request's line after the earlier Take, so 2 covers
    // both requests of this case.
    EXPECT_EQ(CountOf(logs.Take(), "capacity not exists,create thread to computer capacity. region=7"), 2);
    if (c.code == -5) continue;  // the retry of the layer write is seconds away
    ASSERT_TRUE(Idle(index));
    r = Read(index, options);
    if (c.fail_op == "ComputerVersionCapacity") {
      EXPECT_EQ(r.status, slotserverpb::kFinish_Capacity);
      // The one scripted error is used up, so the second computation finishes with 2 units.
      EXPECT_EQ(r.capacity, 2 * kUnitBytes);
    } else {
      // Flushing stopped for good, or a clone: answered again, never stuck.
      EXPECT_EQ(r.status, slotserverpb::kProcessing_Capacity);
      ASSERT_TRUE(Idle(index));
      // With flushing stopped the count is not reached, and a clone without an address fails
      // before it asks the backend.
      EXPECT_EQ(backend->CallCount("ComputerVersionCapacity"), 0);
    }
  }
}

// ------------------------------------------------- compaction and counts

class RegionIndexCompactionTest : public IndexOnWorker {};

TEST_F(RegionIndexCompactionTest, PrepareRegistersOnceCommitRecordsTheOutcome) {
  test::LogCapture logs;
  // The steps share one index and run in order, so each relies on what the earlier ones left
  // registered. Moving or removing a step changes what the later ones should report.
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
    // Neither a processing nor a finished status, so the steps that expect -1 prove that a new
    // task leaves the caller's value alone.
    CompactVersionStatus status = -1;
    bool new_task = false;
    EXPECT_TRUE(index_->CompactVersionPrepare(s.first, s.last, &status, &new_task).ok());
    EXPECT_EQ(new_task, s.new_task);
    EXPECT_EQ(status, s.status);
  }
  // Two commits of (2, 4), the failed one and its repeat, and one of (5, 9). Prepare does not call
  // the backend.
  EXPECT_EQ(backend_->CallCount("RegionCompactVersion"), 3);
  const std::string text = logs.Take();
  for (const auto& [line, times] : std::vector<std::pair<std::string, int>>{
           {"write region compact version success. region=7, first_version=2,last_version:4,status:processing", 2},
           {"region compact version exist. region=7, first_version=2,last_version=4,status=0", 1},
           {"region compact version exist. region=7, first_version=2,last_version=4,status=1", 1},
           {"region version compact error, erase it, will be retry next call. region=7", 1},
           {"write compact region version finish result. reigon=7, first_version=5,last_version=9", 1},
       }) {
    // The success line appears twice for (2, 4), at the first prepare and after the failed commit.
    // The (2, 5) prepare writes another last version and is not counted.
    EXPECT_EQ(CountOf(text, line), times) << line << "\n" << text;
  }
}

TEST_F(RegionIndexCompactionTest, RecoveryVersionSetsTheCheckpointVersionEvenLower) {
  // Starts the checkpoint version at 9, above the 4 that the recovery will report, so a rule that
  // kept the larger value would fail here.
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
  // The backend is also given 2 as its valid version. The checkpoint staying at 4 shows that
  // nothing is taken over from a failed recovery.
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
    // Fails the next call alone: the first call below must return the code unchanged, and the
    // second shows that no error sticks to the index.
    backend_->FailNext(c.op, {common::Error(-13115)});
    EXPECT_EQ(c.call().Code(), -13115);
    EXPECT_TRUE(c.call().ok());
  }
  const std::string text = logs.Take();
  EXPECT_EQ(CountOf(text, "computer region range valid lba err: region=7, start_version=3,end_version=5, err="), 1);
  // The asked versions are printed with their counts, which are still the zeros they were set up
  // with.
  EXPECT_EQ(CountOf(text, "computer region range valid lba err: region=7, versions={3: 0, 5: 0}, err="), 1);
  EXPECT_EQ(CountOf(text, "computer region range valid lba success: region=7, versions={3: 0, 5: 0}, current_lba="), 1);
}

// ----------------------------------------------------- listing and counts

class RegionIndexVersionListTest : public IndexOnWorker {};

TEST_F(RegionIndexVersionListTest, WriteCacheVersionsFirstThenTheStoredOnes) {
  backend_->StoreEntry(10, 1, At(10, 1).block);
  backend_->StoreEntry(10, 3, At(10, 3).block);
  backend_->StoreEntry(11, 2, At(11, 2).block);
  RegionIndex::ListVersionFromDB from_db;
  loop_->Run([&] {
    // Of the three entries put here, version 5 belongs to the listing. Version 6 is for another
    // LBA, and 8 comes after ListVersion took its snapshot.
    index_->PutDataIndex(At(10, 5), 1);
    index_->PutDataIndex(At(9, 6), 2);
    EXPECT_TRUE(index_->ListVersion(10, &from_db).ok());
    index_->PutDataIndex(At(10, 8), 3);  // after the call: not in this listing
  });
  ASSERT_TRUE(from_db);
  std::vector<int64_t> versions;
  ASSERT_TRUE(from_db(&versions).ok());
  // 5 comes from the write cache, then 1 and 3 from the backend.
  EXPECT_EQ(versions, (std::vector<int64_t>{5, 1, 3}));

  backend_->FailNext("ListVersion", {common::Error(-13122)});
  versions.clear();
  // The same closure is called a second time; the buffered part cannot fail, so the error can come
  // only from the database read.
  EXPECT_EQ(from_db(&versions).Code(), -13122);
}

TEST_F(RegionIndexVersionListTest, LayerListingSkipsVersionsBelowOneAndFilteredOnes) {
  auto layer = std::make_shared<BlockIndexPoint>();
  // -2 and 0 lie below the lowest version that is listed, so for LBA 10 just 1, 4 and 6 remain.
  // The entry of LBA 11 checks that the scan stops at the right key.
  for (const int64_t v : {-2, 0, 1, 4, 6}) layer->blocks[{10, v}] = LayerBlock(At(10, 1).block);
  layer->blocks[{11, 3}] = LayerBlock(At(11, 3).block);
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
    // The value that was there before must still stand in front of the added ones, while the
    // returned count leaves it out.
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
    // Written straight into the layer to plant a version of 0. It must be missing both from the
    // list and from the count of 3.
    index_->mutable_layer()->blocks[{10, 0}] = LayerBlock(At(10, 1).block);
    std::vector<int64_t> got;
    EXPECT_EQ(index_->ListBufferVersion(10, &got), 3u);
    // Version 1 was sealed first and 3 second, so the queue gives 3 before 1, after the 5 of the
    // mutable layer.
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
    // LBA 10 comes from the sealed layer and 11 from the mutable one, joined under version 3.
    // Version 5 is above the limit of 4 and gets no key at all.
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
    // The sets are filled before the code is returned, so an error comes with partial counts that
    // the test can look for.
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
  // The expected counts match the successful case: what was gathered before the error is still
  // handed over along with the code.
  cases.push_back({"stored error", std::make_unique<CountingBackend>(-13116), -13116, {{1, {10}}, {3, {10, 11, 12}}}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIndexBackend* backend = nullptr;
    auto index = MakeIndex(std::move(c.backend), &backend);
    // The callback runs on another thread, so the test blocks on this promise. The thread id is
    // written before set_value, which makes it valid to read once get() has returned.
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
    // The database count must not hold up the worker that put the entries.
    EXPECT_NE(thread, worker_thread_);
  }
}

TEST(RegionIndexPrinterTest, PrintersWriteTheExactTexts) {
  VersionCapacityComputerOptions options = Versions({3, 5});
  options.clone = true;
  // A newline, an escape character and a backslash. The expected text has them as \x0a, \x1b and a
  // doubled backslash, so the printed options stay on one line.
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
  // The constructor gives all the stamps one value, which makes create_ms a fixed base for the
  // steps below.
  EXPECT_EQ(helper.create_ms, helper.finish_ms);
  // The steps grow from 1 to 6 so that each printed cost is different and a swapped pair of stamps
  // would show. The total is 2 + 3 + 4 + 5 + 6 = 20; the 1 ms of queueing is left out.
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

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
