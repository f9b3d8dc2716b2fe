// A mounted file system end to end: the facade's client against the
// stand-in fs master and metadata server and the stand-in chunk store, both
// in this process on free loopback ports, chunk calls over the RPC layer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "common/testing/wait_until.h"
#include "config/configs.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "tools/chunkstore_standin/store_client/testing/start_standin.h"
#include "tools/vantrel_standin/standin_fs.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/filesystem.h"
#include "vantrel/client/libvantrelclient.h"
#include "vantrel/client/testing/fresh_settings.h"
#include "vantrel/client/testing/scripted_file_layer_inl.h"

namespace zelbo::tolm::vantrel::client {
namespace {

constexpr uint32_t kFsId = 1;
constexpr uint32_t kDataPool = 1;  // the chunk store's replicated pool

class VtlFileSystemEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::cc::test::StartStandin();
    tools::vantrel_standin::StandinFsOptions options;
    options.listen = "127.0.0.1:0";
    options.file_systems = {{"fs1", kFsId, kDataPool}};
    options.log = [](std::string_view) {};
    mds_ = std::make_unique<tools::vantrel_standin::StandinFs>(options);
    ASSERT_EQ(mds_->Start(), "");
    mds_addr_ = mds_->listen_address().as_str();

    store::cc::ChunkClientOptions* o = ClientConfigs::GetInstance()->options;
    o->cm_addr_list = {store_->master_address().as_str()};
    o->use_brpc = true;
    o->vantrelclient_use_rdma = false;
    o->fm_addr_list = {mds_addr_};
    auto& c = *ClientConfigs::GetInstance()->configs;
    c.vtl_client_apply_id_retry_msec = 20;
    c.vtl_client_heartbeat_retry_interval_msec = 30;
    c.vtl_client_op_retry_period_ms = 5;
    c.vtl_client_chunk_alloc_num = 4;

    ASSERT_EQ(facade_.Init(), 0);
    ASSERT_EQ(facade_.MountFS(kDataPool, "fs1"), static_cast<int>(kFsId));
    client_ = facade_.client();
    fs_ = test::OnLoop(*client_, [this] {
      std::shared_ptr<FileSystem> fs;
      client_->GetMountedFS(kFsId, &fs);
      return fs;
    });
    ASSERT_TRUE(fs_);
  }
  void TearDown() override {
    fs_.reset();
    facade_.UnInit();
    mds_->Stop();
  }

  uint64_t MapVersion() {
    return test::OnLoop(*client_, [this] { return fs_->GetFsMapVersion(); });
  }

  // One free chunk id, asking the chunk store when the pool is short, as an
  // append does.
  uint64_t TakeChunk() {
    auto done = std::make_shared<std::atomic<int>>(-1);
    FileSystem::WaitChunkAllocCtx ctx;
    ctx.need_num = 1;
    ctx.cb = [done](int r) { done->store(r); };
    for (int attempt = 0; attempt < 10; ++attempt) {
      done->store(-1);
      const auto [r, id] = test::OnLoop(*client_, [&] {
        std::set<uint64_t> got;
        if (fs_->GetFreeChunk(got, 1) == 0) return std::make_pair(0, *got.begin());
        return std::make_pair(fs_->AllocChunkAsync(&ctx) == 0 ? 1 : 2, uint64_t{0});
      });
      if (r == 0) return id;
      EXPECT_EQ(r, 1) << "the allocation did not start";
      if (r != 1) return 0;
      EXPECT_TRUE(common::test::WaitUntil([&] { return done->load() >= 0; }));
      EXPECT_EQ(done->load(), 0);
    }
    ADD_FAILURE() << "no chunk after 10 allocations";
    return 0;
  }

  // Declared first, so it goes last: the registry this fixture changes is
  // reset once its client is gone.
  test::FreshClientSettings fresh_;
  std::unique_ptr<tools::chunkstore::StandinChunkStore> store_;
  std::unique_ptr<tools::vantrel_standin::StandinFs> mds_;
  std::string mds_addr_;
  store::fc::VantrelClient facade_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<FileSystem> fs_;
};

TEST_F(VtlFileSystemEndToEnd, AMountFetchesTheMapThatRoutesToTheMetadataServer) {
  EXPECT_GE(mds_->CallCount("DealGetFSMapRequest"), 1);
  EXPECT_GT(MapVersion(), 0u);
  test::OnLoop(*client_, [this] {
    PathInfo path;
    EXPECT_TRUE(fs_->PathMapping("fs1/dir/file", path));
    EXPECT_EQ(path.addr, mds_addr_);
    EXPECT_EQ(path.mds_id, tools::vantrel_standin::kMdsId);
    EXPECT_EQ(path.map_ver, fs_->GetFsMapVersion());
    std::vector<PathInfo> listing;
    EXPECT_TRUE(fs_->PathMapping("fs1/dir/", listing));
    EXPECT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing.empty() ? "" : listing[0].addr, mds_addr_);
    PathInfo inode;
    EXPECT_TRUE(fs_->InodeNumMapping((uint64_t{kFsId} << 32) | 77, inode));
    EXPECT_EQ(inode.addr, mds_addr_);
    EXPECT_FALSE(fs_->InodeNumMapping((uint64_t{kFsId + 1} << 32) | 77, inode));
    EXPECT_FALSE(fs_->PathMapping("fs2/x", path));
    return 0;
  });
}

TEST_F(VtlFileSystemEndToEnd, AReshardIsFollowedByOneRefreshFromTheHeartbeat) {
  const uint64_t before = MapVersion();
  const int64_t maps = mds_->CallCount("DealGetFSMapRequest");
  ASSERT_EQ(mds_->Reshard("fs1"), "");
  ASSERT_TRUE(common::test::WaitUntil([&] { return MapVersion() == before + 1; }));
  // Later heartbeats find the versions equal and ask for no map.
  const int64_t beats = mds_->CallCount("DealClientHeartbeatRequest");
  ASSERT_TRUE(common::test::WaitUntil([&] { return mds_->CallCount("DealClientHeartbeatRequest") >= beats + 3; }));
  EXPECT_EQ(mds_->CallCount("DealGetFSMapRequest"), maps + 1);
  EXPECT_EQ(MapVersion(), before + 1);
}

TEST_F(VtlFileSystemEndToEnd, FreeChunksComeFromTheDataPoolInBatches) {
  const int64_t allocs = store_->CallCount("alloc");
  std::set<uint64_t> ids;
  for (int i = 0; i < 8; ++i) {
    const uint64_t id = TakeChunk();
    EXPECT_EQ(id >> 56, kDataPool) << std::hex << id;
    EXPECT_TRUE(ids.insert(id).second) << "handed out twice: " << std::hex << id;
  }
  // Eight chunks, four at a time.
  EXPECT_EQ(store_->CallCount("alloc"), allocs + 2);
  EXPECT_TRUE(test::OnLoop(*client_, [this] { return fs_->free_chunks().empty(); }));
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
