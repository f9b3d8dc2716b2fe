// The console command "meta" over the real slot service: one slot on one
// worker with regions whose index runs for real over a FakeIndexBackend.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli.pb.h"
#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/cli/meta_tool_cmd.h"
#include "kv/quarnode/metaindex/meta_index.h"
#include "kv/quarnode/region/data_locaction.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/rpc_door_fixture.h"
#include "kv/quarnode/testing/slot_db_env.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "slotdbpb.pb.h"

namespace zelbo::tolm::kv::qn::test {

// A fresh slot-database surrounding in a temporary working directory.
inline std::shared_ptr<SlotDbTestEnv> MakeSlotDbEnv() {
  indexcache::IndexCache::SetFactory([](unsigned) { return std::make_shared<RecordingCache>(); });
  auto env = std::make_shared<SlotDbTestEnv>(SlotDbFs::kLocal);
  return std::shared_ptr<SlotDbTestEnv>(env.get(), [env](SlotDbTestEnv*) mutable {
    env.reset();
    indexcache::IndexCache::SetFactory(nullptr);
  });
}

using MetaArgs = std::vector<std::pair<std::string, std::string>>;

inline slotdbpb::RegionBlock MetaChunkBlock(uint64_t chunk_id, uint32_t chunk_lba, uint32_t crc = 0) {
  slotdbpb::RegionBlock b;
  b.mutable_chunk()->set_chunk_id(chunk_id);
  b.mutable_chunk()->set_chunk_lba(chunk_lba);
  b.mutable_chunk()->set_crc32(crc);
  return b;
}

class MetaToolTest : public RpcDoorTest {
 protected:
  static constexpr int32_t kSlot = 4;
  static constexpr int64_t kRegion = 21;
  static constexpr size_t kWorker = 1;

  MetaToolTest() : RpcDoorTest(Door{.workers = 2, .gc_service = false, .data_regions = true}) {}

  static ::cli::Command MetaCommand(const MetaArgs& args) {
    ::cli::Command c;
    c.set_cmd("meta");
    c.set_cli_name("tester");
    for (const auto& [k, v] : args) (*c.mutable_args())[k] = v;
    return c;
  }

  int Run(const MetaArgs& args, std::string* out) {
    *out = "stale";
    return cli::MetaToolCmd(scheduler::GetScheduler(), &slots_).Execute(MetaCommand(args), out);
  }

  // The slot on kWorker and region `region_sn` in it, without data; its
  // backend in *backend when asked.
  std::shared_ptr<region::Region> AddRegion(int64_t version = 3, FakeIndexBackend** backend = nullptr,
                                            int64_t region_sn = kRegion, int state = region::Region::kStateReady) {
    HoldSlot(kSlot, kWorker);
    return AddRegionOf(kSlot, region_sn, kWorker, RegionShape{.version = version, .state = state, .data = false},
                       backend);
  }

  // Puts index entries into the region's write cache, on its worker.
  void PutIndex(const std::shared_ptr<region::Region>& region, const std::vector<object::DataLocation>& locations) {
    OnWorker(kWorker, [&] {
      for (const object::DataLocation& l : locations) region->region_index()->PutDataIndex(l, 1);
      return 0;
    });
  }
};

// The same with the slot over a slot database in a temporary directory, and
// regions whose index reads and writes that database.
class MetaToolSlotDbTest : public MetaToolTest {
 protected:
  static constexpr int32_t kPool = 2;

  void SetUp() override {
    MetaToolTest::SetUp();
    env_db_ = MakeSlotDbEnv();
    handle_ = std::make_shared<MetaIndexDB>(kSlot);
    handle_->SetReportState([](SlotStatus_State) {});
    ASSERT_EQ(0, handle_->Open(kPool, "slots", nullptr).Code());
    slotdb_ = std::make_shared<SlotDB>();
    ASSERT_EQ(0, slotdb_->Open(handle_).Code());
    slotdb_->InitCache(kSlot);
    SlotTables::AddSlot(slots_, kSlot, kWorker, SlotStatus_State_READY, slotdb_);
  }
  void TearDown() override {
    MetaToolTest::TearDown();
    SlotTables::RemoveSlot(slots_, kSlot);
    if (slotdb_) slotdb_->Close();
    slotdb_.reset();
    if (handle_) handle_->Close();
    handle_.reset();
    env_db_.reset();
  }

  // Region kRegion, its index over the slot database.
  std::shared_ptr<region::Region> AddDbRegion(int64_t version) {
    return AddRegionOf(kSlot, kRegion, kWorker, RegionShape{.version = version, .data = false, .slot_db_index = true});
  }
  // Stores entries of one version as a flushed index layer would.
  void StoreEntries(int64_t version, const object::VersionBlocks& blocks) {
    auto db = slots_.NewRegionIndexBackend(kSlot, kRegion);
    ASSERT_NE(nullptr, db);
    ASSERT_EQ(0, db->WriteRegionVersionBlocks(version, blocks).Code());
  }

  std::shared_ptr<SlotDbTestEnv> env_db_;
  std::shared_ptr<MetaIndexDB> handle_;
  std::shared_ptr<SlotDB> slotdb_;
};

}  // namespace zelbo::tolm::kv::qn::test
