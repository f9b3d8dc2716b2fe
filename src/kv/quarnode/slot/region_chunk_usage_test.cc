#include "kv/quarnode/slot/region_chunk_usage.h"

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
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/fake_region_env.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/region_peer.h"
#include "kv/quarnode/testing/scripted_mem_chunk.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/test_workers.h"
#include "kv/quarnode/testing/wal_worker_loop.h"
#include "kv/quarnode/wal/types.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

// The slot database of SlotDbTest behind slot 3 on worker 0, whose chunk
// client is an in-memory store (its answers delivered by the worker's chunk
// routine) where no chunk was made before the test makes one.
class RegionChunkUsageTest : public test::SlotDbTest {
 protected:
  void SetUp() override {
    test::SlotDbTest::SetUp();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
    workers_.Install();
    ASSERT_EQ(1, scheduler::GetScheduler()->SetWorkerCount(1));
    Env::get_env()->memstore = 1;
    Env::get_env()->nop = 0;
    scheduler::GetScheduler()->AddRoutineFactor([] { return std::make_unique<ChunkRoutine>(); });
    ASSERT_EQ(0, scheduler::GetScheduler()->Start().Code());
    // The executors cannot start twice in a process: the process-wide ones.
    ASSERT_TRUE(test::StartProcessExecutorsOnce());
    std::promise<void> installed;
    ASSERT_TRUE(scheduler::GetScheduler()->Schedule(0, __FILE__, __LINE__, [&] {
      chunks_ = test::ScriptedMemChunk::Install();
      installed.set_value();
    }));
    installed.get_future().wait();
    service_ = std::make_shared<SlotService>();
    service_->Open(test::WithProcessThreads(SlotService::OpenOptions{}));
    test::SlotTables::AddSlot(*service_, kSlot, 0, SlotStatus_State_READY, slotdb_);
  }
  void TearDown() override {
    workers_.Shutdown();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
    service_.reset();
    test::SlotDbTest::TearDown();
  }

  // (calls, code, usage) of one slot query, waited for.
  std::tuple<int, int, std::map<int64_t, uint64_t>> Usage(int32_t slot, std::set<int64_t> regions) {
    std::promise<std::pair<int, std::map<int64_t, uint64_t>>> p;
    std::atomic<int> calls{0};
    auto usage = std::make_shared<region::SlotRegionChunkUsage>(
        service_.get(), slot, regions, [&](int code, const std::map<int64_t, uint64_t>& bytes) {
          if (calls.fetch_add(1) == 0) p.set_value({code, bytes});
        });
    usage->Run();
    usage.reset();  // the query keeps itself alive
    auto [code, bytes] = p.get_future().get();
    return {calls.load(), code, bytes};
  }

  // Runs fn on worker 0 and waits until it returned.
  void OnWorker(const std::function<void()>& fn) {
    std::promise<void> ran;
    ASSERT_TRUE(scheduler::GetScheduler()->Schedule(0, __FILE__, __LINE__, [&] {
      fn();
      ran.set_value();
    }));
    ran.get_future().wait();
  }
  // A chunk of the worker's store holding `blocks` written blocks.
  uint64_t MakeChunk(uint32_t blocks) {
    std::vector<uint64_t> ids;
    OnWorker([&] { ASSERT_EQ(chunks_->AllocChunk(1, 1, &ids), 0); });
    EXPECT_EQ(1u, ids.size());
    if (ids.empty()) return 0;
    common::IOSlice data;
    data.append(std::string(blocks * 4096, 'd'));
    common::IOSlice meta;
    meta.append(std::string(blocks * wal::kBlockMetaSize, 'm'));
    std::promise<int> appended;
    OnWorker([&] {
      chunks_->AppendChunk(ids[0], data, meta, communal::chunk::ChunkClient::AppendOptions(),
                           [&](int r, uint32_t) { appended.set_value(r); });
    });
    EXPECT_EQ(0, appended.get_future().get());
    return ids[0];
  }
  void PutList(const std::string& key, const std::vector<uint64_t>& ids) {
    slotdbpb::ChunkList list;
    for (uint64_t id : ids) list.add_chunk_id(id);
    ASSERT_TRUE(RawPut(key, list.SerializeAsString()).ok());
  }

  std::shared_ptr<SlotService> service_;
  std::shared_ptr<test::ScriptedMemChunk> chunks_;
  test::TestWorkers workers_;
};

// Every listed entry is asked for and counts its chunk's bytes: a chunk in
// two lists twice, a chunk the store no longer has 0, empty lists 0.
TEST_F(RegionChunkUsageTest, ListedChunksSummedPerEntry) {
  const uint64_t two_blocks = MakeChunk(2);
  const uint64_t one_block = MakeChunk(1);
  const uint64_t gone = one_block + 1000;  // never made: "chunk is not exist"
  ASSERT_TRUE(slotdb_->AppendChunkList(5, 0, 1, {two_blocks}).ok());
  PutList(communal::db::RegionGcChunkListKey(5, two_blocks), {two_blocks, one_block});
  PutList(communal::db::RegionLastGcChunkListKey(5), {gone});
  ASSERT_TRUE(slotdb_->AppendChunkList(7, 0, 1, {one_block}).ok());

  using Answer = std::tuple<int, int, std::map<int64_t, uint64_t>>;
  EXPECT_EQ(Answer(1, 0, (std::map<int64_t, uint64_t>{{5, 2 * 8192 + 4096}, {6, 0}, {7, 4096}})),
            Usage(kSlot, {5, 6, 7}));
  std::vector<uint64_t> asked = chunks_->queried();
  std::sort(asked.begin(), asked.end());
  std::vector<uint64_t> want = {two_blocks, two_blocks, one_block, one_block, gone};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, asked);
}

// A list that cannot be read answers its error with nothing gathered, and
// the regions after it are never started.
TEST_F(RegionChunkUsageTest, UnreadableListStopsTheSlotQuery) {
  const uint64_t first = MakeChunk(1);
  const uint64_t later = MakeChunk(1);
  ASSERT_TRUE(slotdb_->AppendChunkList(5, 0, 1, {first}).ok());
  ASSERT_TRUE(RawPut(communal::db::RegionLastGcChunkListKey(5), "\xff\xff").ok());
  ASSERT_TRUE(slotdb_->AppendChunkList(9, 0, 1, {later}).ok());

  using Answer = std::tuple<int, int, std::map<int64_t, uint64_t>>;
  EXPECT_EQ(Answer(1, -13004, {}), Usage(kSlot, {5, 9}));
  // The queries issued reached the worker before the answer could; region
  // 9's would have followed region 5's on the same job.
  OnWorker([] {});
  for (uint64_t id : chunks_->queried()) EXPECT_NE(later, id);
}

TEST_F(RegionChunkUsageTest, SlotQueryAnswersOncePerQuery) {
  // Regions 5 and 6 list no chunk: their usage is 0 once the lists are read.
  // Region 8's last-GC list does not parse.
  ASSERT_TRUE(RawPut(communal::db::RegionLastGcChunkListKey(8), "\xff\xff").ok());

  using Answer = std::tuple<int, int, std::map<int64_t, uint64_t>>;
  EXPECT_EQ(Answer(1, 0, (std::map<int64_t, uint64_t>{{5, 0}, {6, 0}})), Usage(kSlot, {5, 6}));
  EXPECT_EQ(Answer(1, 0, {}), Usage(kSlot, {}));
  EXPECT_EQ(Answer(1, -13151, {}), Usage(77, {5}));
  auto failed = Usage(kSlot, {8, 9});
  EXPECT_EQ(1, std::get<0>(failed));
  EXPECT_NE(0, std::get<1>(failed));
  EXPECT_TRUE(std::get<2>(failed).empty());
}

TEST_F(RegionChunkUsageTest, RunNeedsASharedOwner) {
  region::SlotRegionChunkUsage slot_usage(service_.get(), kSlot, {5}, nullptr);
  EXPECT_THROW(slot_usage.Run(), std::bad_weak_ptr);
  region::RegionChnunkUsage usage(5, kSlot, 0, slotdb_, nullptr);
  EXPECT_THROW(usage.Run(), std::bad_weak_ptr);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
